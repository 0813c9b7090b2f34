#include "sim/core/fiber.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "sim/core/physical_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define VLX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VLX_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLX_FIBER_TSAN 1
#endif
#endif

#if VLX_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
// For the routines that leave a fiber that ends or overflows: the sanitizer frees the fiber's fake
// stack (where the locals of an instrumented frame live when stack-use-after-return is detected)
// as the switch begins, and the routine still uses its frame after that.
#define VLX_FIBER_SWITCH __attribute__((no_sanitize_address))
#else
#define VLX_FIBER_SWITCH
#endif
#if VLX_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#if VLX_FIBER_ASAN
// Every switch hands the sanitizer the fake stack of the fiber left and of the one entered, so
// stack-use-after-return (a frame's local used once the frame has returned, such as a report that
// a deferred DPC reads) is detected in every program that runs fibers. ASAN_OPTIONS still decides.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace sim {

namespace ctx = boost::context::detail;

namespace {
// The fiber running on this host thread (null while the host's own stack runs and no fiber has
// been entered). Read by the fault handler, so that a fault in a guard area is known as one.
thread_local Fiber* tlsRunning = nullptr;
// The stack the fault handler runs on: the faulting stack has no room left.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
thread_local void* tlsSignalStack = nullptr;
#if VLX_FIBER_TSAN
// The thread sanitizer's fiber an overflowed fiber left, destroyed once the fiber runs on its
// successor: the old one may be inside a signal handler that never returns, and the sanitizer
// would take everything the fiber does from then on as done in that handler.
thread_local void* tlsTsanSpent = nullptr;
#endif

std::size_t PageBytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "simulator: %s\n", what);
    std::abort();
}
}  // namespace

// What a switch hands to the fiber it enters: who left (to keep its registers) and who arrives.
struct FiberAccess {
    struct Hop {
        Fiber* from;
        Fiber* to;
    };

    static void Arrive(Fiber* self, ctx::transfer_t t) {
#if VLX_FIBER_ASAN
        const void* bottom = nullptr;
        std::size_t size = 0;
        __sanitizer_finish_switch_fiber(self->fakeStack_, &bottom, &size);
        self->fakeStack_ = nullptr;
#endif
        auto* hop = static_cast<Hop*>(t.data);
        if (hop->from != nullptr) {
            hop->from->context_ = t.fctx;
#if VLX_FIBER_ASAN
            if (!hop->from->HasStack()) {
                hop->from->stackBottom_ = bottom;
                hop->from->stackBytes_ = size;
            }
#endif
        }
        tlsRunning = self;
    }

    static void Begin(ctx::transfer_t t) {
        Fiber* self = static_cast<Hop*>(t.data)->to;
        Arrive(self, t);
        self->entry_(self->arg_);
        Fatal("a fiber's routine returned");
    }

    static void BeginOverflow(ctx::transfer_t t) {
        Fiber* self = static_cast<Hop*>(t.data)->to;
        Arrive(self, t);
#if VLX_FIBER_TSAN
        if (tlsTsanSpent != nullptr) __tsan_destroy_fiber(tlsTsanSpent);
        tlsTsanSpent = nullptr;
#endif
        self->UnmapSpent();
        self->overflow_(self->arg_);
        Fatal("a fiber's overflow routine returned");
    }

    VLX_FIBER_SWITCH static void Jump(Fiber* from, Fiber& to) {
#if VLX_FIBER_ASAN
        __sanitizer_start_switch_fiber(from != nullptr ? &from->fakeStack_ : nullptr, to.stackBottom_, to.stackBytes_);
#endif
#if VLX_FIBER_TSAN
        if (from != nullptr && from->tsanFiber_ == nullptr) from->tsanFiber_ = __tsan_get_current_fiber();
        __tsan_switch_to_fiber(to.tsanFiber_, 0);
#endif
        Hop hop{from, &to};
        void* target = to.context_;
        to.context_ = nullptr;
        ctx::transfer_t t = ctx::jump_fcontext(target, &hop);
        // Back on `from`'s stack: someone switched to it.
        Arrive(from, t);
    }

    // Runs on the signal stack, or on the fiber's own stack near its guard. The fiber's stack is
    // spent: it is freed once the fiber has left it, and the fiber begins again on a new one at
    // its overflow routine.
    [[noreturn]] VLX_FIBER_SWITCH static void RestartAfterOverflow(Fiber& f) {
        f.UnmapSpent();
        f.spent_ = f.mapping_;
        f.spentBytes_ = f.mappingBytes_;
        f.mapping_ = nullptr;
        f.mappingBytes_ = 0;
        if (!f.MapStack()) Fatal("no memory for a stack after a stack overflow");
        f.context_ = ctx::make_fcontext(f.mapping_ + f.mappingBytes_, f.mappingBytes_ - kStackGuardBytes, &BeginOverflow);
#if VLX_FIBER_ASAN
        __sanitizer_start_switch_fiber(nullptr, f.stackBottom_, f.stackBytes_);
#endif
#if VLX_FIBER_TSAN
        tlsTsanSpent = f.tsanFiber_;
        f.tsanFiber_ = __tsan_create_fiber(0);
        __tsan_switch_to_fiber(f.tsanFiber_, 0);
#endif
        Hop hop{nullptr, &f};
        void* target = f.context_;
        f.context_ = nullptr;
        ctx::jump_fcontext(target, &hop);
        Fatal("an overflowed fiber was resumed");
    }

    static struct sigaction& Previous() {
        static struct sigaction previous {};
        return previous;
    }

    static void OnFault(int, siginfo_t* info, void* uctx) {
        // A first write to a CE's watched page: marked and opened, the write goes on.
        if (PhysicalMemory::TakeWriteFault(info->si_addr)) return;
        Fiber* f = tlsRunning;
        if (f != nullptr && f->overflow_ != nullptr && f->InGuard(info->si_addr)) {
            // The handler is left by a jump, so the signal mask it was entered with stays unless
            // put back here; a wrapper around it (the thread sanitizer's) blocks every signal,
            // SIGSEGV included, and the next overflow would end the process.
            pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t*>(uctx)->uc_sigmask, nullptr);
            RestartAfterOverflow(*f);
        }
        // Not a guard area: the handler that was there before takes the fault when it repeats.
        sigaction(SIGSEGV, &Previous(), nullptr);
    }

    static void InstallFaultHandler() {
        static std::once_flag once;
        std::call_once(once, [] {
            struct sigaction action {};
            action.sa_sigaction = &OnFault;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
            sigaction(SIGSEGV, &action, &Previous());
        });
        if (tlsSignalStack == nullptr) {
            // Kept for the host thread's life (a fault may come at any later switch), and mapped
            // rather than taken from the heap, which a sanitizer may free at the thread's end.
            void* p = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return;
            tlsSignalStack = p;
            stack_t alt{};
            alt.ss_sp = p;
            alt.ss_size = kSignalStackBytes;
            sigaltstack(&alt, nullptr);
        }
    }
};

Fiber::~Fiber() {
    if (tlsRunning == this) tlsRunning = nullptr;
    Release();
}

bool Fiber::MapStack() {
    const std::size_t bytes = kStackGuardBytes + kContextStackBytes;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    if (mprotect(p, kStackGuardBytes, PROT_NONE) != 0) {
        munmap(p, bytes);
        return false;
    }
    mapping_ = static_cast<char*>(p);
    mappingBytes_ = bytes;
    floor_ = mapping_ + kStackGuardBytes + kStackReserveBytes;
    stackBottom_ = mapping_ + kStackGuardBytes;
    stackBytes_ = kContextStackBytes;
    return true;
}

namespace {
void Unmap(char* mapping, std::size_t bytes) {
#if VLX_FIBER_ASAN
    // Frames abandoned on this stack (an overflow, an ended fiber) may leave poisoned shadow
    // behind, which a later mapping at the same address would inherit.
    __asan_unpoison_memory_region(mapping + kStackGuardBytes, bytes - kStackGuardBytes);
#endif
    munmap(mapping, bytes);
}
}  // namespace

void Fiber::UnmapStack() {
    UnmapSpent();
    if (mapping_ == nullptr) return;
    Unmap(mapping_, mappingBytes_);
    mapping_ = nullptr;
    mappingBytes_ = 0;
    floor_ = nullptr;
    stackBottom_ = nullptr;
    stackBytes_ = 0;
}

void Fiber::UnmapSpent() {
    if (spent_ == nullptr) return;
    Unmap(spent_, spentBytes_);
    spent_ = nullptr;
    spentBytes_ = 0;
}

void Fiber::Overflow() {
    if (tlsRunning != this || overflow_ == nullptr) Fatal("an overflow of a fiber that is not running");
    FiberAccess::RestartAfterOverflow(*this);
}

bool Fiber::Create(Routine entry, Routine overflow, void* arg) {
    if (mapping_ != nullptr) Fatal("a fiber was created twice");
    FiberAccess::InstallFaultHandler();
    if (!MapStack()) return false;
    entry_ = entry;
    overflow_ = overflow;
    arg_ = arg;
    context_ = ctx::make_fcontext(mapping_ + mappingBytes_, mappingBytes_ - kStackGuardBytes, &FiberAccess::Begin);
#if VLX_FIBER_TSAN
    tsanFiber_ = __tsan_create_fiber(0);
    tsanOwned_ = true;
#endif
    return true;
}

void Fiber::Release() {
    if (tlsRunning == this && mapping_ != nullptr) Fatal("a running fiber's stack was released");
    UnmapStack();
    context_ = nullptr;
    fakeStack_ = nullptr;
#if VLX_FIBER_TSAN
    // An ended fiber's sanitizer state goes with its stack: the sanitizer counts live fibers as
    // threads, and a world that runs long makes more than it allows.
    if (tsanOwned_ && tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
    if (tsanOwned_) tsanFiber_ = nullptr;
    tsanOwned_ = false;
#endif
}

bool Fiber::InGuard(const void* address) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    return mapping_ != nullptr && a >= base && a < base + kStackGuardBytes;
}

std::size_t Fiber::DeepestBytes() const {
    if (mapping_ == nullptr) return 0;
    const std::size_t page = PageBytes();
    const std::size_t pages = (mappingBytes_ - kStackGuardBytes) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(mapping_ + kStackGuardBytes, pages * page, resident.data()) != 0) return 0;
    for (std::size_t i = 0; i < pages; ++i) {
        if ((resident[i] & 1) != 0) return (pages - i) * page;
    }
    return 0;
}

void Fiber::Switch(Fiber* from, Fiber& to) {
    if (&to == from) return;
    if (to.context_ == nullptr) Fatal("a switch to a fiber that is running or has ended");
    FiberAccess::Jump(from, to);
}

}  // namespace sim
