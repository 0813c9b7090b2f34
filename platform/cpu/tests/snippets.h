// The stepping image's snippets on a guest machine: each snippet's start and the list written
// beside it in the image, and host-bound handlers that record what reaches them.
#pragma once

#include <functional>
#include <vector>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {

// The snippets, in the order of the image's table.
enum Snippet : unsigned {
    kRep3, kLoop3, kFlags, kStiIrq, kMovSs, kFaulting, kX87, kMixed, kDr3Rep, kEmulated, kRing3One, kMix,
    kRepLong, kPfMovsd, kFDe, kFIdiv, kFInt3, kFUd, kFLock, kFNm, kFCli, kFHlt, kFRdtsc, kFPfRep, kFPfFetch,
    kFPfGate, kFGpSel, kFNp, kFSs, kFTs, kFDf,
};

inline constexpr std::uint32_t kSteppingBase = 0x60000;
inline constexpr std::uint32_t kSrc = 0x6100, kDst = 0x6200;
// Host-bound handlers: one per vector, 16 bytes apart.
inline constexpr std::uint32_t kHandlers = 0x38000;

inline const std::vector<std::uint8_t>& SteppingImage() {
    static const std::vector<std::uint8_t> image = [] {
        std::ifstream in(VLX_GUEST_STEPPING, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return image;
}

struct SnippetMachine : GuestMachine {
    explicit SnippetMachine(SimCpuConfig config = {}) : GuestMachine(config) {
        EXPECT_GT(SteppingImage().size(), 64u) << "stepping image missing: " << VLX_GUEST_STEPPING;
        ram.Put(kSteppingBase, SteppingImage());
    }

    std::uint32_t Start(Snippet s) const { return ram.Get32(kSteppingBase + 8 * s); }
    // The snippet's list: its count first.
    std::vector<std::uint32_t> List(Snippet s) const {
        const std::uint32_t at = ram.Get32(kSteppingBase + 8 * s + 4);
        std::vector<std::uint32_t> out(ram.Get32(at));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = ram.Get32(at + 4 + 4 * static_cast<std::uint32_t>(i));
        return out;
    }
    void Begin(Snippet s) { cpu.SetEip(Start(s)); }

    static std::uint32_t Read32(Ia32& c, std::uint32_t linear) {
        std::uint8_t b[4] = {};
        EXPECT_FALSE(c.ReadLinear(linear, b).faulted);
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    static void Write32(Ia32& c, std::uint32_t linear, std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        EXPECT_FALSE(c.WriteLinear(linear, b).faulted);
    }
    static bool HasError(unsigned v) { return v == 8 || (v >= 10 && v <= 14) || v == 17; }

    // What reached a handler: its vector, error code (0 without one), the frame's EIP and CS,
    // CR2, DR6, ECX and the retired count at the time.
    struct Seen {
        unsigned vector;
        std::uint32_t error, eip, cs, cr2, dr6, ecx;
        std::uint64_t retired;
    };
    std::vector<Seen> seen;

    // Vector `v` reaches a host-bound interrupt gate that records it and then does what `then`
    // says (by default it returns to the frame).
    void Handle(unsigned v, std::function<void(Ia32&, const Seen&)> then = nullptr) {
        const std::uint32_t at = kHandlers + 16 * v;
        Gate(v, at, 0xE, 0);
        cpu.Bind(at, BoundKind::kGate, [this, v, then](Ia32& c) {
            const std::uint32_t esp = c.Get(kEsp);
            const unsigned frame = HasError(v) ? 4 : 0;
            Seen s{v, HasError(v) ? Read32(c, esp) : 0, Read32(c, esp + frame), Read32(c, esp + frame + 4), c.Cr(2),
                   c.Dr(6), c.Get(kEcx), c.Retired()};
            seen.push_back(s);
            c.SetDr(6, 0);
            if (then) {
                then(c, s);
            } else {
                if (HasError(v)) c.Set(kEsp, esp + 4);
                EXPECT_FALSE(c.Iret().faulted);
            }
        });
    }
    // The handler's way to stop the snippet: a HLT in ring 0.
    void Stop(Ia32& c) { c.SetEip(At(kHltOnly)); }
    // Moves the frame's return EIP on by `bytes` (past a faulting instruction) and returns.
    static void Skip(Ia32& c, std::uint32_t bytes) {
        Write32(c, c.Get(kEsp), Read32(c, c.Get(kEsp)) + bytes);
        EXPECT_FALSE(c.Iret().faulted);
    }
    std::vector<std::uint32_t> Eips(unsigned vector) const {
        std::vector<std::uint32_t> out;
        for (const Seen& s : seen) {
            if (s.vector == vector) out.push_back(s.eip);
        }
        return out;
    }
};

}  // namespace cpu::test
