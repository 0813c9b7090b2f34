#include "sim/workload/stress_program.h"

#include <cstring>

#include "include/wire.h"

namespace workload::stress {

namespace {
constexpr int kScratch[3] = {0, 3, 2};  // EAX EBX EDX
}

int Generator::Scratch() { return kScratch[R(3)]; }

void Generator::Make(Code& kernel, Code& user, ULONG* start) {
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

// A few arithmetic instructions on the scratch registers, some stored.
void Generator::Alu(Code& c, ULONG n, bool user) {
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
void Generator::RandomCount(Code& c, ULONG mask) {
    c({0xA1}).d(block_ + kRng);                          // mov eax, [rng]
    c({0x89, 0xC3})({0xC1, 0xE3, 13})({0x31, 0xD8});     // ebx = eax << 13; eax ^= ebx
    c({0x89, 0xC3})({0xC1, 0xEB, 17})({0x31, 0xD8});     // ebx = eax >> 17; eax ^= ebx
    c({0x89, 0xC3})({0xC1, 0xE3, 5})({0x31, 0xD8});      // ebx = eax << 5; eax ^= ebx
    c({0xA3}).d(block_ + kRng);                          // mov [rng], eax
    c({0x89, 0xC1})({0x81, 0xE1}).d(mask);               // mov ecx, eax; and ecx, mask
    if (R(4) != 0) c({0x41});                            // inc ecx (mostly at least 1)
}
void Generator::Rep(Code& c) {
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
void Generator::Loop(Code& c) {
    RandomCount(c, 31);
    c({0x41});  // at least 1
    switch (mix_.shortLoops ? R(3) : 2) {
    case 0: c({0xE2, 0xFE}); break;               // L: loop L
    case 1: c({0x43, 0xE2, 0xFD}); break;         // L: inc ebx; loop L
    default: c({0x43, 0x42, 0xE2, 0xFC}); break;  // L: inc ebx; inc edx; loop L
    }
}
void Generator::Flags(Code& c, bool user) {
    const ULONG slot = user ? kUserLinear + (kUserData - kUserPage) + 4 * R(64) : Slot();
    switch (R(3)) {
    case 0: c({0x9C, 0x8F, 0x05}).d(slot); break;  // pushfd; pop [slot]
    case 1: c({0x9C, 0x81, 0x34, 0x24}).d(0x8D5 & static_cast<ULONG>(rng_()))({0x9D}); break;  // flip arithmetic flags
    default: c({0x9C, 0x9D}); break;
    }
}
void Generator::InterruptsOff(Code& c) {
    c({0xFA});
    Alu(c, 1 + R(12), false);
    if (R(3) == 0) Loop(c);
    c({0xFB});
}
// CR0.TS set, then x87 or MMX instructions: the first takes the device-not-available fault.
// With CR0.MP clear the task-switched flag is the quantum task's (a forward step's return
// clears it), so the code uses its own with interrupts off, where no quantum ends.
void Generator::Media(Code& c) {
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
void Generator::PageFault(Code& c, bool user) {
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
void Generator::Cr3(Code& c) {
    if (R(2) == 0) {
        c({0x0F, 0x20, 0xD8})({0x0F, 0x22, 0xD8});  // mov eax, cr3; mov cr3, eax
    } else {
        const ULONG tssCr3 = guest::kSystemBase + guest::kTss + 0x1C;
        c({0xB8}).d(block_ - guest::kSystemBase + kDirectoryCopy)({0xA3}).d(tssCr3)({0x0F, 0x22, 0xD8});
        Alu(c, R(4), false);
        c({0xB8}).d(guest::kSystemPageDirectory)({0xA3}).d(tssCr3)({0x0F, 0x22, 0xD8});
    }
}
void Generator::Probe(Code& c) {
    // ProbeForWrite(range, length, 4): the patched loop entry's breakpoint and back.
    c({0x6A, 0x04})({0x68}).d(R(3) == 0 ? 0 : 4 + 4 * R(8))({0x68}).d(block_ + kProbed + (R(4) == 0 ? 2 : 0));
    c({0xFF, 0x15}).d(block_ + kProbe);  // call [probe]
    c({0xA3}).d(Slot());
}
// To ring 3 at a code piece of the user page, which comes back by the return vector.
void Generator::Ring3(Code& k, Code& u) {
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
    if (k.here() != back) ok_ = false;
}
void Generator::Group(Code& k, Code& u) {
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

bool MakeProgram(std::uint64_t seed, ULONG block, const Mix& mix, Program& out) {
    Generator g(seed, block, mix);
    g.Make(out.kernel, out.user, &out.start);
    out.handlers = Handlers(block);
    return g.Ok() && out.kernel.size() <= kUserPage && out.user.size() <= kUserData - kUserPage &&
           out.handlers.here() <= block + kBlockBytes;
}

void LayOut(const Program& program, std::uint8_t* host, ULONG rngSeed, ULONG probeRoutine, const std::uint8_t* directory) {
    // A part may be empty (a program with no user code), whose bytes then have no address.
    auto place = [host](ULONG at, const std::vector<std::uint8_t>& bytes) {
        if (!bytes.empty()) std::memcpy(host + at, bytes.data(), bytes.size());
    };
    place(0, program.kernel.b);
    place(kUserPage, program.user.b);
    place(kHandlers, program.handlers.b);
    for (ULONG i = 0; i < 0x100; ++i) host[kSource + i] = static_cast<std::uint8_t>(0x30 + i * 7);
    wire::StoreU32(host + kRng, rngSeed);
    wire::StoreU32(host + kProbe, probeRoutine);
    std::memcpy(host + kDirectoryCopy, directory, 4096);
}

}  // namespace workload::stress
