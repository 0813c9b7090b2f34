// The stepping stress program: seeded random guest code over what makes the lockstep alignment's
// stepping hard (REP and LOOP with random counts, PUSHF and POPF, CLI ... STI, x87 and MMX with
// CR0.TS set, page faults, ring-3 RDTSC and, in the stress mix, MOV CR3 and the kernel's patched
// probe routine). It runs at ring 0 from a block of the CE's memory with its own stack, its
// handlers for the device-not-available and page faults and a return gate from ring 3, and it
// never ends. The alignment test of two CEs lays it out by hand; the guest workload's redirector
// starts it in place of the workload (its Program parameter) for the pair on the full system.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "platform/nt/guest_runtime.h"
#include "platform/nt/ntdef.h"

namespace workload::stress {

namespace guest = platform::guest;

// The block the program lies in (page aligned; on a pair, at one address on both CEs) and the
// places in it, as offsets from its start.
constexpr ULONG kBlockBytes = 0xA000;
constexpr ULONG kUserPage = 0x3000;       // mapped at kUserLinear for ring 3
constexpr ULONG kUserData = kUserPage + 0xC00;
constexpr ULONG kUserStackTop = kUserPage + 0xFF0;
constexpr ULONG kData = 0x4000;           // kernel data
constexpr ULONG kSource = kData, kDestination = kData + 0x100;
constexpr ULONG kRng = kData + 0x800, kContinue = kData + 0x804, kFaults = kData + 0x808, kNoDevices = kData + 0x80C,
                kProbe = kData + 0x810;
constexpr ULONG kSlots = kData + 0x900;   // 256 words the code stores into
constexpr ULONG kProbed = kData + 0xE00;  // the probe's range
constexpr ULONG kFaultPage = 0x5000;      // mapped at kFaultLinear only while the code leaves it so
constexpr ULONG kStackTop = 0x6FF0;
constexpr ULONG kHandlers = 0x7000;
constexpr ULONG kNoDeviceHandler = kHandlers, kPageFaultHandler = kHandlers + 0x40, kReturnHandler = kHandlers + 0x80;
constexpr ULONG kDirectoryCopy = 0x9000;
constexpr ULONG kUserLinear = guest::kUserBase, kFaultLinear = guest::kUserBase + 0x1000;
constexpr ULONG kFaultPte = guest::kSystemBase + guest::kUserPageTable + 4;  // the fault page's entry
constexpr ULONG kReturnVector = 0x60;    // ring 3 back to the kernel

// Guest code by hand.
struct Code {
    std::vector<std::uint8_t> b;
    ULONG base = 0;  // the linear address of b[0]
    Code& operator()(std::initializer_list<int> bytes) {
        for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    Code& d(ULONG v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    ULONG here() const { return base + size(); }
    ULONG size() const { return static_cast<ULONG>(b.size()); }
    // JMP rel32 to `to`.
    Code& Jmp(ULONG to) {
        (*this)({0xE9});
        return d(to - (here() + 4));
    }
};

// What the code may do (the stepping stress adds the last two).
struct Mix {
    bool cr3 = false;
    bool probe = false;
    // Loops of one or two instructions: left out where counts may be one off, for there a stop
    // at the twin's EIP one count apart is taken for a miscount of one, whether it is that or an
    // iteration besides.
    bool shortLoops = true;
};

// The seeded random code. Registers: EAX, EBX, EDX scratch; ECX counts; ESI, EDI strings; ESP the
// block's stack between groups; EBP kept.
class Generator {
public:
    Generator(std::uint64_t seed, ULONG block, Mix mix) : rng_(seed), block_(block), mix_(mix) {}

    // False when a piece of code did not come out at the length it was laid out for.
    bool Ok() const { return ok_; }
    // The kernel code at the block's start (parked at its HLT, started at `*start`) and the ring-3
    // code at the user page.
    void Make(Code& kernel, Code& user, ULONG* start);

private:
    ULONG R(ULONG n) { return static_cast<ULONG>(rng_() % n); }
    ULONG Slot() { return block_ + kSlots + 4 * R(256); }
    int Scratch();
    void Alu(Code& c, ULONG n, bool user);
    void RandomCount(Code& c, ULONG mask);
    void Rep(Code& c);
    void Loop(Code& c);
    void Flags(Code& c, bool user);
    void InterruptsOff(Code& c);
    void Media(Code& c);
    void PageFault(Code& c, bool user);
    void Cr3(Code& c);
    void Probe(Code& c);
    void Ring3(Code& k, Code& u);
    void Group(Code& k, Code& u);

    std::mt19937_64 rng_;
    ULONG block_;
    Mix mix_;
    bool ok_ = true;
};

// The handlers the code's faults and its return from ring 3 reach (guest code).
Code Handlers(ULONG block);

// The program for the block at linear address `block`, from `seed`: its kernel code, ring-3 code
// and handlers, and where it starts (past the parking HLT at the block's start).
struct Program {
    Code kernel, user, handlers;
    ULONG start = 0;
};
// False when the generator's code did not fit the block's layout.
bool MakeProgram(std::uint64_t seed, ULONG block, const Mix& mix, Program& out);
// Lays `program` out in the block's bytes (kBlockBytes of them, zero before): the code, the
// handlers, the string source, the code's own generator from `rngSeed`, the probe routine's
// address and a copy of the system page directory (kDirectoryCopy, 4096 bytes from `directory`).
void LayOut(const Program& program, std::uint8_t* blockBytes, ULONG rngSeed, ULONG probeRoutine, const std::uint8_t* directory);
// The user page table's entries the code uses: the user page mapped at kUserLinear, the fault page
// not present at kFaultLinear (entry 0 and entry 1's values).
inline ULONG UserPageEntry(ULONG block) { return (block - guest::kSystemBase + kUserPage) | 7; }

}  // namespace workload::stress
