// A user-level execution context with its own stack, switched by the world on one host thread.
// Each fiber's stack has a guard area below it; running into the guard restarts the fiber on a
// fresh stack at its overflow routine, so that the world can stop the fiber's machine rather than
// let it write into anything else. The sanitizers are told of every switch.
#pragma once

#include <cstddef>

namespace sim {

// The usable stack of every simulated context. The deepest path the tests take (an IOP's fault
// handler and SCP runs, under AddressSanitizer) stays well inside it; pages are committed only as
// they are touched, so a large reserve costs nothing.
constexpr std::size_t kContextStackBytes = 1024 * 1024;
// Below each stack: never mapped for access. Larger than any frame a single call makes, and the
// build probes each page of a large frame, so an overflow always lands in it.
constexpr std::size_t kStackGuardBytes = 64 * 1024;
// The stack the world keeps for itself above the guard: a platform call made with less left is
// taken as the overflow it is about to be, while the world's own state is whole (the timed events
// that run on the caller's stack, the host library's allocator).
constexpr std::size_t kStackReserveBytes = 32 * 1024;

class Fiber {
public:
    using Routine = void (*)(void* arg);

    // A fiber with no stack of its own stands for the host thread's stack (the caller of the
    // world's run), which the first switch away from it captures.
    Fiber() = default;
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Gives the fiber a stack and makes its first switch begin `entry(arg)`; `overflow(arg)` runs
    // on a fresh stack if the fiber ever runs into its guard. Neither routine may return. False
    // when no memory is left for the stack.
    bool Create(Routine entry, Routine overflow, void* arg);
    bool HasStack() const { return mapping_ != nullptr; }
    // Frees the stack. Never called on the running fiber; the fiber can be created again.
    void Release();
    // The deepest the stack has been used, to the page (what the host has committed).
    std::size_t DeepestBytes() const;
    // Whether the running fiber (this one) has less than the reserve left.
    bool NearGuard() const { return static_cast<const char*>(__builtin_frame_address(0)) < floor_; }
    // Called by the running fiber: leaves its stack as if it had run into the guard, and begins
    // again on a fresh one at its overflow routine.
    [[noreturn]] void Overflow();

    // Leaves the running fiber `from` for `to` and returns once some fiber switches back to
    // `from`. `from` is null when the running fiber has ended: it is never resumed, and its stack
    // may be released by whoever runs next.
    static void Switch(Fiber* from, Fiber& to);

private:
    friend struct FiberAccess;
    bool InGuard(const void* address) const;
    bool MapStack();
    void UnmapStack();
    void UnmapSpent();

    void* context_ = nullptr;  // the saved registers while the fiber is not running
    char* mapping_ = nullptr;  // guard, then usable stack
    std::size_t mappingBytes_ = 0;
    const char* floor_ = nullptr;  // the lowest address a platform call may begin below
    char* spent_ = nullptr;        // a stack left by an overflow, freed once the fiber is off it
    std::size_t spentBytes_ = 0;
    Routine entry_ = nullptr;
    Routine overflow_ = nullptr;
    void* arg_ = nullptr;
    // Sanitizer state: the stack's bounds (learned at the first switch away for the host), the
    // fake stack of a suspended fiber, and the thread sanitizer's fiber.
    const void* stackBottom_ = nullptr;
    std::size_t stackBytes_ = 0;
    void* fakeStack_ = nullptr;
    void* tsanFiber_ = nullptr;
    bool tsanOwned_ = false;
};

}  // namespace sim
