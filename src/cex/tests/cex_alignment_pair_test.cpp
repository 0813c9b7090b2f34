// Two CEs in single-processor lockstep, each with its processor model, its guest runtime and the
// real lockstep quantum (the counter, the quantum task, the forward stepping and the alignment
// against the twin's words through the cards' metacontrol exchange), running the same seeded
// random guest code with different counter skids and no IOP traffic. Both start from one parked
// instruction with their quantum state made equal; after every aligned boundary each CE's
// processor state and the code's memory are the same on both. The stepping stress adds MOV CR3,
// the kernel's patched probe and counts one off on either CE, which the alignment's one-more and
// uncounted paths absorb.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <array>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

// The block both CEs place their code in (page aligned, at one address on both).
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
constexpr std::uint64_t kStartRetired = 1'000'000'000;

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

    // The kernel code at the block's start (parked at its HLT, started at `*start`) and the ring-3
    // code at the user page.
    void Make(Code& kernel, Code& user, ULONG* start) {
        kernel.base = block_;
        user.base = kUserLinear;
        kernel({0xBC}).d(block_ + kStackTop)({0xFA, 0xF4});  // mov esp; cli; hlt: parked
        *start = kernel.here();
        kernel({0x0F, 0x06});                                // clts
        const ULONG regs[8] = {0x11111111, 0, 0x33333333, 0x44444444, 0, 0x66666666, 0, 0};
        for (ULONG r = 0; r < 8; ++r) {
            if (r != 4) kernel({0xB8 + static_cast<int>(r)}).d(regs[r] ^ static_cast<ULONG>(rng_()));
        }
        kernel({0x68}).d(0x202)({0x9D});  // push 0x202; popfd
        const ULONG top = kernel.here();
        while (kernel.size() < 0x2C00 && user.size() < 0xB00) Group(kernel, user);
        kernel.Jmp(top);
    }

private:
    ULONG R(ULONG n) { return static_cast<ULONG>(rng_() % n); }
    ULONG Slot() { return block_ + kSlots + 4 * R(256); }
    static constexpr int kScratch[3] = {0, 3, 2};  // EAX EBX EDX
    int Scratch() { return kScratch[R(3)]; }

    // A few arithmetic instructions on the scratch registers, some stored.
    void Alu(Code& c, ULONG n, bool user) {
        for (ULONG i = 0; i < n; ++i) {
            const int r = Scratch();
            switch (R(7)) {
            case 0: c({0x40 + r}); break;                                      // inc
            case 1: c({0x48 + r}); break;                                      // dec
            case 2: c({0x81, 0xC0 + r}).d(static_cast<ULONG>(rng_())); break;  // add imm
            case 3: c({0x81, 0xF0 + r}).d(static_cast<ULONG>(rng_())); break;  // xor imm
            case 4: c({0xC1, 0xE0 + r, 1 + static_cast<int>(R(7))}); break;     // shl
            case 5: c({0x01, 0xC0 | (Scratch() << 3) | r}); break;             // add r, r
            default:                                                           // mov [slot], r
                c({0x89, 0x05 | (r << 3)}).d(user ? kUserLinear + (kUserData - kUserPage) + 4 * R(64) : Slot());
                break;
            }
        }
    }
    // ECX = 1 + the next random value of the code's own generator (xorshift in memory) & mask.
    void RandomCount(Code& c, ULONG mask) {
        c({0xA1}).d(block_ + kRng);                          // mov eax, [rng]
        c({0x89, 0xC3})({0xC1, 0xE3, 13})({0x31, 0xD8});     // ebx = eax << 13; eax ^= ebx
        c({0x89, 0xC3})({0xC1, 0xEB, 17})({0x31, 0xD8});     // ebx = eax >> 17; eax ^= ebx
        c({0x89, 0xC3})({0xC1, 0xE3, 5})({0x31, 0xD8});      // ebx = eax << 5; eax ^= ebx
        c({0xA3}).d(block_ + kRng);                          // mov [rng], eax
        c({0x89, 0xC1})({0x81, 0xE1}).d(mask);               // mov ecx, eax; and ecx, mask
        if (R(4) != 0) c({0x41});                            // inc ecx (mostly at least 1)
    }
    void Rep(Code& c) {
        RandomCount(c, 63);
        const bool down = R(5) == 0;
        c({0xBE}).d(block_ + kSource + (down ? 0xFC : 0));
        c({0xBF}).d(block_ + kDestination + (down ? 0x2FC : 0));
        c({down ? 0xFD : 0xFC});
        static constexpr std::uint8_t kOps[][2] = {{0xF3, 0xA4}, {0xF3, 0xA5}, {0xF3, 0xAA}, {0xF3, 0xAB},
                                                   {0xF3, 0xA6}, {0xF2, 0xAE}, {0xF3, 0xAC}, {0xF3, 0xA7}};
        const auto& op = kOps[R(8)];
        c({op[0], op[1]});
        if (down) c({0xFC});
    }
    void Loop(Code& c) {
        RandomCount(c, 31);
        c({0x41});  // at least 1
        switch (mix_.shortLoops ? R(3) : 2) {
        case 0: c({0xE2, 0xFE}); break;               // L: loop L
        case 1: c({0x43, 0xE2, 0xFD}); break;         // L: inc ebx; loop L
        default: c({0x43, 0x42, 0xE2, 0xFC}); break;  // L: inc ebx; inc edx; loop L
        }
    }
    void Flags(Code& c, bool user) {
        const ULONG slot = user ? kUserLinear + (kUserData - kUserPage) + 4 * R(64) : Slot();
        switch (R(3)) {
        case 0: c({0x9C, 0x8F, 0x05}).d(slot); break;  // pushfd; pop [slot]
        case 1: c({0x9C, 0x81, 0x34, 0x24}).d(0x8D5 & static_cast<ULONG>(rng_()))({0x9D}); break;  // flip arithmetic flags
        default: c({0x9C, 0x9D}); break;
        }
    }
    void InterruptsOff(Code& c) {
        c({0xFA});
        Alu(c, 1 + R(12), false);
        if (R(3) == 0) Loop(c);
        c({0xFB});
    }
    // CR0.TS set, then x87 or MMX instructions: the first takes the device-not-available fault.
    // With CR0.MP clear the task-switched flag is the quantum task's (a forward step's return
    // clears it), so the code uses its own with interrupts off, where no quantum ends.
    void Media(Code& c) {
        static constexpr std::uint8_t kOps[][3] = {{0xDB, 0xE3, 0}, {0xD9, 0xE8, 0}, {0xD9, 0xD0, 0}, {0x0F, 0x77, 0},
                                                   {0x0F, 0x6E, 0xC0}, {0x0F, 0xEF, 0xC0}, {0x0F, 0xFC, 0xC1}, {0xDD, 0xD8, 0}};
        if (R(3) == 0) {
            // Without the flag: a step over these is the emulated one.
            for (ULONG n = 1 + R(4); n > 0; --n) {
                const auto& op = kOps[R(8)];
                c({op[0], op[1]});
                if (op[2] != 0) c({op[2]});
                Alu(c, R(2), false);
            }
            return;
        }
        c({0xFA});
        c({0x0F, 0x20, 0xC0})({0x83, 0xC8, 0x08})({0x0F, 0x22, 0xC0});  // mov eax, cr0; or eax, 8; mov cr0, eax
        Alu(c, R(4), false);
        for (ULONG n = 1 + R(2); n > 0; --n) {
            const auto& op = kOps[R(8)];
            c({op[0], op[1]});
            if (op[2] != 0) c({op[2]});
        }
        if (R(2) == 0) c({0x0F, 0x20, 0xC0})({0xA3}).d(Slot());  // mov eax, cr0; mov [slot], eax
        c({0xFB});
    }
    void PageFault(Code& c, bool user) {
        const ULONG at = kFaultLinear + 4 * R(1024);
        if (!user) {
            c({0xC7, 0x05}).d(kFaultPte).d(0);          // the page not present
            c({0x0F, 0x01, 0x3D}).d(kFaultLinear);       // invlpg
        }
        if (R(2) == 0) {
            c({0xA1}).d(at);  // mov eax, [at]
        } else {
            c({0x89, 0x05 | (Scratch() << 3)}).d(at);  // mov [at], r
        }
    }
    // A directory switch as the kernel's process switch makes it: the kernel task-state segment's
    // CR3 first (a task switch back into the kernel's task loads CR3 from there), then CR3.
    void Cr3(Code& c) {
        if (R(2) == 0) {
            c({0x0F, 0x20, 0xD8})({0x0F, 0x22, 0xD8});  // mov eax, cr3; mov cr3, eax
        } else {
            const ULONG tssCr3 = guest::kSystemBase + guest::kTss + 0x1C;
            c({0xB8}).d(block_ - guest::kSystemBase + kDirectoryCopy)({0xA3}).d(tssCr3)({0x0F, 0x22, 0xD8});
            Alu(c, R(4), false);
            c({0xB8}).d(guest::kSystemPageDirectory)({0xA3}).d(tssCr3)({0x0F, 0x22, 0xD8});
        }
    }
    void Probe(Code& c) {
        // ProbeForWrite(range, length, 4): the patched loop entry's breakpoint and back.
        c({0x6A, 0x04})({0x68}).d(R(3) == 0 ? 0 : 4 + 4 * R(8))({0x68}).d(block_ + kProbed + (R(4) == 0 ? 2 : 0));
        c({0xFF, 0x15}).d(block_ + kProbe);  // call [probe]
        c({0xA3}).d(Slot());
    }
    // To ring 3 at a code piece of the user page, which comes back by the return vector.
    void Ring3(Code& k, Code& u) {
        const ULONG entry = u.here();
        for (ULONG n = 1 + R(5); n > 0; --n) {
            switch (R(6)) {
            case 0:
                u({0x0F, 0x31});  // rdtsc
                u({0xA3}).d(kUserLinear + (kUserData - kUserPage) + 8 * R(32));
                u({0x89, 0x15}).d(kUserLinear + (kUserData - kUserPage) + 8 * R(32) + 4);
                break;
            case 1: Flags(u, true); break;
            case 2:
                u({0xB9}).d(1 + R(20));  // mov ecx, n
                if (mix_.shortLoops) {
                    u({0xE2, 0xFE});  // L: loop L
                } else {
                    u({0x43, 0x4A, 0xE2, 0xFC});  // L: inc ebx; dec edx; loop L
                }
                break;
            case 3:
                u({0xBF}).d(kUserLinear + (kUserData - kUserPage))({0xB9}).d(R(200))({0xFC, 0xF3, 0xAA});  // rep stosb
                break;
            case 4: PageFault(u, true); break;
            default: Alu(u, 1 + R(6), true); break;
            }
        }
        u({0xCD, static_cast<int>(kReturnVector)});
        const ULONG back = k.here() + 10 + 6 + 2 + 5 + 5 + 2 + 5 + 1;
        k({0xC7, 0x05}).d(block_ + kContinue).d(back);
        k({0x6A, 0x23, 0x1F, 0x6A, 0x23, 0x07});  // DS, ES: the user data segment
        k({0x6A, 0x23})({0x68}).d(kUserLinear + (kUserStackTop - kUserPage))({0x68}).d(0x202)({0x6A, 0x1B})({0x68}).d(entry)({0xCF});
        EXPECT_EQ(k.here(), back);
    }
    void Group(Code& k, Code& u) {
        const ULONG kinds = 9 + (mix_.cr3 ? 1 : 0) + (mix_.probe ? 1 : 0);
        ULONG kind = R(kinds);
        if (kind >= 9 && !mix_.cr3) ++kind;
        switch (kind) {
        case 0: case 1: Alu(k, 1 + R(8), false); break;
        case 2: Rep(k); break;
        case 3: Loop(k); break;
        case 4: Flags(k, false); break;
        case 5: InterruptsOff(k); break;
        case 6: Media(k); break;
        case 7: Ring3(k, u); break;
        case 8: PageFault(k, false); break;
        case 9: Cr3(k); break;
        default: Probe(k); break;
        }
        k({0xBC}).d(block_ + kStackTop);  // the stack back at its top
    }

    std::mt19937_64 rng_;
    ULONG block_;
    Mix mix_;
};

// The handlers the code's faults and its return from ring 3 reach (guest code).
Code Handlers(ULONG block) {
    Code c;
    c.base = block + kHandlers;
    c({0x0F, 0x06})({0xFF, 0x05}).d(block + kNoDevices)({0xCF});  // #NM: clts; inc [count]; iretd
    while (c.here() < block + kPageFaultHandler) c({0x90});
    // #PF: the page present again, the error code dropped.
    c({0xC7, 0x05}).d(kFaultPte).d((block - guest::kSystemBase + kFaultPage) | 7)({0xFF, 0x05}).d(block + kFaults);
    c({0x83, 0xC4, 0x04})({0xCF});
    while (c.here() < block + kReturnHandler) c({0x90});
    // From ring 3: the kernel's data segments and the block's stack, then where the code goes on.
    c({0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8, 0x8E, 0xC0})({0xBC}).d(block + kStackTop)({0xFB})({0xFF, 0x25}).d(block + kContinue);
    return c;
}

// One CE's look at each aligned boundary: the code's context (where the quantum task left it)
// and the white box's hashes.
struct Boundary {
    ULONG sequence = 0;
    std::array<ULONG, 8> gpr{};
    ULONG eip = 0, eflags = 0, cr0 = 0, cr3 = 0;
    std::array<ULONG, 8> dr{};
    std::uint64_t retired = 0;    // the processor's true count
    std::uint64_t processor = 0;  // the white box's hash of the architectural state
    std::uint64_t code = 0;       // the block's memory and the fault page's entry
    std::uint64_t memory = 0;     // the CE's whole memory, as the white box hashes it
    std::uint64_t state = 0;      // the drivers' canonical States
    LONGLONG counted = 0;         // the 64-bit instruction count's low word less the true count
    std::vector<std::uint8_t> bytes;  // the block, for the report of a difference
    bool Guest(const Boundary& o) const {
        return sequence == o.sequence && gpr == o.gpr && eip == o.eip && eflags == o.eflags && cr0 == o.cr0 &&
               cr3 == o.cr3 && dr == o.dr && retired == o.retired && processor == o.processor && code == o.code;
    }
};

std::ostream& operator<<(std::ostream& os, const Boundary& b) {
    std::ostringstream s;
    s << "sequence " << b.sequence << std::hex << " eip " << b.eip << " eflags " << b.eflags << " cr0 " << b.cr0 << " cr3 " << b.cr3
      << " eax..edi";
    for (ULONG r : b.gpr) s << ' ' << r;
    s << " dr";
    for (ULONG r : b.dr) s << ' ' << r;
    s << std::dec << " retired " << b.retired << " counted " << b.counted << std::hex << " code " << b.code << " memory "
      << b.memory << " state " << b.state;
    return os << s.str();
}

std::uint64_t HashBytes(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct PairCase {
    std::uint64_t seed;
    Mix mix;
    ULONG anomalies;  // count anomalies, spread over the run on either CE
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << "seed " << c.seed; }

class CexAlignmentPair : public CexIopEnds, public testing::WithParamInterface<PairCase> {
protected:
    CexAlignmentPair() : CexIopEnds(GetParam().seed) {}

    static constexpr ULONG kSkidMax = 7;

    cpu::SimCpu& Cpu(int c) { return cpu::CeProcessor::Find(*ce_[c].machine)->cpu(); }

    // IOP1-IOP2 as scripted ends and CE1-CE2, each with its processor (skid up to kSkidMax, its
    // own generator), its guest runtime, the transport's state, its card gated, and the lockstep
    // quantum initialised and stopped again before the guest went on.
    void BuildPair(ULONG qiInterval) {
        // Small CEs: every boundary's record hashes the whole memory.
        ceMemoryBytes_ = 16ull << 20;
        Build(0, 2);
        for (int c = 1; c <= 2; ++c) {
            PowerOnCe(c);
            On(ce_[c], [&] {
                cpu::CeProcessor::Start(*sim::CurrentMachine(), 500, 1, kSkidMax, c);
                ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
                void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * kBlockBytes, PoolTag("QiAl"));
                ASSERT_NE(p, nullptr);
                block_[c] = (MmCeGuestAddress(p) + 0xFFF) & ~0xFFFu;
                std::memset(MmCeHostFromGuest(block_[c], kBlockBytes), 0, kBlockBytes);
                CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
                CexS().Params.QiInterval = qiInterval;
                ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
            });
        }
        ASSERT_EQ(block_[1], block_[2]) << "both CEs' blocks at one address";
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            });
        }
        for (int c = 1; c <= 2; ++c) On(ce_[c], [&] { InitializeAdapterOn(ce_[c]); });
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
                }
            });
        }
        for (int c = 1; c <= 2; ++c) {
            On(ce_[c], [&] {
                ASSERT_NO_FATAL_FAILURE(ActivateCePorts(false));
                ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
                CexS().TimeIncrement = 10000;
                CexS().TickCarry = 0;
                CexIlsInitialize();
                ASSERT_EQ(ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
                InstallGates(block_[c]);
                ASSERT_EQ(CexLockstepQiInitialize(0), STATUS_SUCCESS);
                CexQiStop();
            });
            ASSERT_TRUE(ce_[c].card->Gated());
        }
    }

    // The handlers' gates (before the quantum's private table copies their privileges), and
    // time-stamp reads outside ring 0 faulting, as the product HAL leaves them in lockstep.
    void InstallGates(ULONG block) {
        ASSERT_EQ(guest::SetInterruptGate(7, block + kNoDeviceHandler), STATUS_SUCCESS);
        ASSERT_EQ(guest::SetInterruptGate(14, block + kPageFaultHandler), STATUS_SUCCESS);
        const ULONG handler = block + kReturnHandler;
        const ULONG gate[2] = {(handler & 0xFFFF) | (static_cast<ULONG>(guest::kKernelCode) << 16), (handler & 0xFFFF0000u) | 0xEE00};
        ASSERT_EQ(guest::WriteInterruptGateWords(kReturnVector, gate), STATUS_SUCCESS);
        cpu::Ia32* c = guest::CeProcessorContext();
        ASSERT_NE(c, nullptr);
        ASSERT_FALSE(c->SetCr(4, c->Cr(4) | cpu::kCr4Tsd).faulted);
    }

    // The same code on both CEs, each parked at its HLT; then both made equal where they may
    // differ (the instructions each retired before, the quantum's counts and sequence) and
    // started at one instant with their first quantum armed.
    void StartCode(const Mix& mix) {
        const ULONG block = block_[1];
        Code kernel, user;
        Generator(GetParam().seed * 7919 + 17, block, mix).Make(kernel, user, &start_);
        ASSERT_LE(kernel.size(), kUserPage);
        const Code handlers = Handlers(block);
        for (int c = 1; c <= 2; ++c) {
            sim::Machine& m = *ce_[c].machine;
            On(ce_[c], [&] {
                PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block, kBlockBytes));
                std::memcpy(host, kernel.b.data(), kernel.size());
                std::memcpy(host + kUserPage, user.b.data(), user.size());
                std::memcpy(host + kHandlers, handlers.b.data(), handlers.size());
                for (ULONG i = 0; i < 0x100; ++i) host[kSource + i] = static_cast<UCHAR>(0x30 + i * 7);
                wire::StoreU32(host + kRng, 0x2545F491u ^ static_cast<ULONG>(GetParam().seed));
                wire::StoreU32(host + kProbe, guest::CeKernelExport("ProbeForWrite"));
                std::memcpy(host + kDirectoryCopy, MmCeHostFromPhysical(guest::kSystemPageDirectory, 4096), 4096);
                m.physicalMemory()->Write32(guest::kUserPageTable, (block - guest::kSystemBase + kUserPage) | 7);
                m.physicalMemory()->Write32(guest::kUserPageTable + 4, 0);
                ASSERT_EQ(guest::RunInPlaceOfIdle(m, block), STATUS_SUCCESS);
            });
        }
        ASSERT_TRUE(RunUntil([&] { return Cpu(1).Halted() && Cpu(1).Eip() == start_ && Cpu(2).Halted() && Cpu(2).Eip() == start_; },
                             sim::kNsPerSec));
        for (int c = 1; c <= 2; ++c) {
            cpu::WhiteBox& box = cpu::WhiteBox::Of(*ce_[c].machine);
            box.KeepRecords(true);
            box.ObserveRecords([this, c](const cpu::BoundaryRecord& r, cpu::SimCpu& cpu) { Observe(c, r, cpu); });
            On(ce_[c], [&] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                // Instructions retired before: the same count on both.
                cpu::CpuState s = Cpu(c).State();
                const std::uint64_t shift = kStartRetired - s.retired;
                s.retired += shift;
                s.counterRetired += shift;
                if (s.skidAt != ~0ull) s.skidAt += shift;
                Cpu(c).SetState(s);
                CexS().LockstepQi.SavedCount = 0;
                CexS().QiSequence = 0;
                ZicApiSetQiSequence(&CexAdapter(), 0);
                CexQiArm();
                KeLowerIrql(old);
            });
        }
        for (int c = 1; c <= 2; ++c) cpu::CeProcessor::Find(*ce_[c].machine)->StartGuest(start_);
    }

    void Observe(int c, const cpu::BoundaryRecord& r, cpu::SimCpu& cpu) {
        Boundary b;
        b.sequence = r.sequence;
        sim::PhysicalMemory& m = *ce_[c].machine->physicalMemory();
        const CexLockstepQiState& q = CexS().LockstepQi;
        if (cpu.State().tr.selector == guest::kTransportTss) {
            // In the quantum task: the code's context is in the kernel's task-state segment.
            for (ULONG i = 0; i < 8; ++i) b.gpr[i] = m.Read32(guest::kTss + 0x28 + 4 * i);
            b.eip = m.Read32(guest::kTss + 0x20);
            b.eflags = m.Read32(guest::kTss + 0x24);
            b.cr3 = m.Read32(guest::kTss + 0x1C);
        } else {
            for (ULONG i = 0; i < 8; ++i) b.gpr[i] = cpu.Get(static_cast<cpu::Reg>(i));
            b.eip = cpu.Eip();
            b.eflags = cpu.Eflags();
            b.cr3 = cpu.Cr(3);
            // At the trampoline the task left it at: EIP, flags and stack are in its frame.
            if (q.FrameInUse != 0 && (b.eip == q.KernelTrampoline || b.eip == q.UserTrampoline)) {
                b.eip = q.Frame[1];
                b.eflags = q.Frame[3];
                b.gpr[cpu::kEsp] = q.Frame[4];
            }
        }
        b.cr0 = cpu.Cr(0);
        for (ULONG i = 0; i < 8; ++i) b.dr[i] = cpu.Dr(i);
        b.retired = r.retired;
        b.processor = r.processor;
        b.memory = r.memory;
        b.state = r.state;
        b.counted = static_cast<LONGLONG>(CexS().QiHooks.InstructionCountLow) - static_cast<LONGLONG>((r.retired - kStartRetired) & 0xFFFFFFFFu);
        b.bytes.resize(kBlockBytes);
        (void)m.Read(block_[c] - guest::kSystemBase, b.bytes);
        b.code = HashBytes(b.bytes.data(), b.bytes.size(), m.Read32(guest::kUserPageTable + 4));
        seen_[c].push_back(std::move(b));
    }

    // Runs until both CEs have `quanta` boundaries, or one stops.
    void RunQuanta(ULONG quanta) {
        RunUntil([&] { return (seen_[1].size() >= quanta && seen_[2].size() >= quanta) || !ce_[1].machine->IsRunning() ||
                              !ce_[2].machine->IsRunning(); },
                 600 * sim::kNsPerSec);
    }

    // The first boundary, sequence by sequence, at which `differ` holds (-1: none).
    long First(const std::function<bool(const Boundary&, const Boundary&)>& differ) const {
        const std::size_t n = std::min(seen_[1].size(), seen_[2].size());
        for (std::size_t i = 0; i < n; ++i) {
            if (differ(seen_[1][i], seen_[2][i])) return static_cast<long>(i);
        }
        return -1;
    }
    // Both CEs' boundary `i` and the bytes of the block where they differ, for the report.
    std::string Report(long i) const {
        std::ostringstream s;
        s << "seed " << GetParam().seed << ", boundary " << i << " (block at 0x" << std::hex << block_[1] << ")\n  CE1 "
          << seen_[1][i] << "\n  CE2 " << seen_[2][i];
        for (std::size_t b = 0, shown = 0; b < kBlockBytes && shown < 16; ++b) {
            if (seen_[1][i].bytes[b] != seen_[2][i].bytes[b]) {
                s << "\n  block+0x" << std::hex << b << ": " << int(seen_[1][i].bytes[b]) << " / " << int(seen_[2][i].bytes[b]);
                ++shown;
            }
        }
        return s.str();
    }

    ULONG block_[3] = {};
    ULONG start_ = 0;
    std::vector<Boundary> seen_[3];
};

// The randomized alignment test, and with count anomalies the stepping stress: after every
// alignment both CEs stand at one instruction with the same registers, flags, control and debug
// registers, true retired count, code memory, whole memory, transport State and 64-bit instruction
// count; with anomalies the alignment's forward, one-more and uncounted paths are all taken. An
// anomaly is not absorbed where the code reads the time between it and the quantum's end (the
// virtual time counts from counter 0, one apart until the alignment), nor where the CE that
// counted one short is ahead and its twin reaches its EIP through a stretch with interrupts off
// (one count more, which no path takes off): the stress seeds meet neither.
TEST_P(CexAlignmentPair, EveryAlignedBoundaryLeavesBothCesEqual) {
    const PairCase& p = GetParam();
    const ULONG quanta = p.anomalies != 0 ? 10 * p.anomalies + 10 : 200;
    BuildPair(3);
    StartCode(p.mix);
    std::mt19937_64 pick(p.seed);
    for (ULONG i = 0; i < p.anomalies; ++i) {
        // At most one in any quantum (about ten quanta apart), on either CE: the alignment takes
        // one count off, not two.
        const int c = 1 + static_cast<int>(pick() % 2);
        const std::uint64_t at = kStartRetired + (10 * i + 2) * 1200 + pick() % 1000;
        const int delta = pick() % 2 == 0 ? 1 : -1;
        sim::Machine* m = ce_[c].machine;
        cpu::WhiteBox::Of(*m).AtRetired(at, [m, delta] { EXPECT_EQ(cpu::CountAnomaly(*m, delta), ""); });
    }
    RunQuanta(quanta);
    ASSERT_GE(seen_[1].size(), quanta);
    ASSERT_GE(seen_[2].size(), quanta);
    const long guest = First([](const Boundary& a, const Boundary& b) { return !a.Guest(b); });
    EXPECT_EQ(guest, -1) << (guest >= 0 ? Report(guest) : "");
    const long memory = First([](const Boundary& a, const Boundary& b) { return a.memory != b.memory; });
    EXPECT_EQ(memory, -1) << (memory >= 0 ? Report(memory) : "");
    const long state = First([](const Boundary& a, const Boundary& b) { return a.state != b.state || a.counted != b.counted; });
    EXPECT_EQ(state, -1) << (state >= 0 ? Report(state) : "");

    ULONG into[6] = {};
    CexLockstepQiCounters k[3] = {};
    ULONG faults = 0, noDevices = 0, probes = 0;
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] {
            for (ULONG s = 0; s < 6; ++s) into[s] += CexS().Ils.Counters.IntoState[s];
            k[c] = CexS().LockstepQi.Counters;
            const PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block_[c], kBlockBytes));
            faults += wire::LoadU32(host + kFaults);
            noDevices += wire::LoadU32(host + kNoDevices);
            probes += CexS().QiHooks.PatchBreakpoints;
        });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
        EXPECT_GT(k[c].Steps, 0u);
        EXPECT_GT(k[c].BreakpointSteps, 0u) << "REP and LOOP";
        EXPECT_GT(k[c].UserTrampolines, 0u);
    }
    EXPECT_GT(k[1].EmulatedSteps + k[2].EmulatedSteps, 0u) << "x87 and MMX";
    EXPECT_GT(k[1].Captures + k[2].Captures, 0u) << "faults in a step";
    EXPECT_GT(k[1].PushfCorrections + k[2].PushfCorrections, 0u);
    EXPECT_GT(k[1].Reposted + k[2].Reposted, 0u) << "interrupts off";
    EXPECT_GT(faults, 0u);
    EXPECT_GT(noDevices, 0u);
    EXPECT_GT(into[2] + into[5], 0u) << "forward";
    if (p.anomalies != 0) {
        EXPECT_GT(into[1], 0u) << "-1";
        EXPECT_GT(into[3] + into[4], 0u) << "-2";
        EXPECT_GT(probes, 0u) << "the kernel's patched probe";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexAlignmentPair,
                         testing::Values(PairCase{1, {}, 0}, PairCase{2, {}, 0}, PairCase{3, {}, 0},
                                         PairCase{5, {true, true, false}, 18}, PairCase{6, {true, true, false}, 18},
                                         PairCase{7, {true, true, false}, 18}),
                         [](const testing::TestParamInfo<PairCase>& i) {
                             return (i.param.anomalies != 0 ? "SteppingStress" : "Random") + std::to_string(i.param.seed);
                         });

}  // namespace
