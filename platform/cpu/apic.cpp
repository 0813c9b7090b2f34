/*
 * Holds a local APIC's interrupts as bit sets and moves vectors between them. Raise sets a bit in
 * irr, Deliverable offers the highest request if its class beats the PPR, Accept moves it to isr,
 * and a write to 0xB0 ends it, which can lower the PPR and let a waiting request through. Read and
 * Write map register offsets onto the same state, so an interprocessor interrupt to self takes the
 * same Raise path as a device's.
 */
#include "platform/cpu/apic.h"

namespace cpu {

namespace {

constexpr std::uint32_t kVersion = 0x00040011;  // version 0x11, five LVT entries
constexpr std::uint32_t kLvtMask = 1u << 16;
constexpr std::uint32_t kEsrSendIllegal = 1u << 5;
constexpr std::uint32_t kEsrReceiveIllegal = 1u << 6;

void SetBit(std::array<std::uint32_t, 8>& bits, unsigned v) { bits[v >> 5] |= 1u << (v & 31); }
void ClearBit(std::array<std::uint32_t, 8>& bits, unsigned v) { bits[v >> 5] &= ~(1u << (v & 31)); }

}  // namespace

// Vector 65 is bit 1 of word 2: clz gives 30, so 2 * 32 + (31 - 30) = 65. The zero test also
// guards __builtin_clz, which is undefined for 0.
int LocalApic::Highest(const std::array<std::uint32_t, 8>& bits) {
    for (int w = 7; w >= 0; --w) {
        if (bits[w] != 0) return w * 32 + (31 - __builtin_clz(bits[w]));
    }
    return -1;
}

std::uint32_t LocalApic::Ppr() const {
    const int isrv = Highest(s_.isr);
    const std::uint32_t isrClass = isrv < 0 ? 0 : static_cast<std::uint32_t>(isrv) & 0xF0;
    // On equal classes the TPR wins with its low bits: TPR 0x53 with 0x51 in service gives 0x53,
    // TPR 0x35 gives 0x50.
    return (s_.tpr & 0xF0) >= isrClass ? (s_.tpr & 0xFF) : isrClass;
}

int LocalApic::Deliverable() const {
    if (!Enabled()) return -1;
    const int v = Highest(s_.irr);
    if (v < 0) return -1;
    // Strictly greater, so a vector never interrupts its own class: with 0x51 in service 0x58
    // waits and 0x61 is taken.
    return (static_cast<std::uint32_t>(v) & 0xF0) > (Ppr() & 0xF0) ? v : -1;
}

void LocalApic::Accept(std::uint8_t vector) {
    ClearBit(s_.irr, vector);
    SetBit(s_.isr, vector);
}

void LocalApic::Raise(std::uint8_t vector, bool level) {
    if (!Enabled()) return;
    if (vector < 16) {
        Error(kEsrReceiveIllegal);
        return;
    }
    SetBit(s_.irr, vector);
    if (level) {
        SetBit(s_.tmr, vector);
    } else {
        ClearBit(s_.tmr, vector);
    }
}

void LocalApic::RaisePerformanceEntry() {
    if ((s_.lvtPerf & kLvtMask) != 0) return;
    Raise(static_cast<std::uint8_t>(s_.lvtPerf & 0xFF), false);
}

std::uint32_t LocalApic::Read(std::uint32_t offset) const {
    // Registers sit 16 bytes apart: 0x214 becomes 0x210, which is irr[1], vectors 32 to 63.
    offset &= 0xFF0;
    if (offset >= 0x100 && offset < 0x180) return s_.isr[(offset - 0x100) >> 4];
    if (offset >= 0x180 && offset < 0x200) return s_.tmr[(offset - 0x180) >> 4];
    if (offset >= 0x200 && offset < 0x280) return s_.irr[(offset - 0x200) >> 4];
    switch (offset) {
    case 0x20: return s_.id;
    case 0x30: return kVersion;
    case 0x80: return s_.tpr;
    case 0xA0: return Ppr();
    case 0xD0: return s_.ldr;
    case 0xE0: return s_.dfr;
    case 0xF0: return s_.svr;
    case 0x280: return s_.esr;
    case 0x300: return s_.icrLow & ~(1u << 12);  // a send is never pending
    case 0x310: return s_.icrHigh;
    case 0x320: return s_.lvtTimer;
    case 0x340: return s_.lvtPerf;
    case 0x350: return s_.lvtLint0;
    case 0x360: return s_.lvtLint1;
    case 0x370: return s_.lvtError;
    case 0x380: return s_.timerInitial;
    case 0x390: return 0;  // the timer does not count
    case 0x3E0: return s_.timerDivide;
    default: return 0;
    }
}

void LocalApic::Write(std::uint32_t offset, std::uint32_t value) {
    offset &= 0xFF0;
    switch (offset) {
    case 0x20: s_.id = value & 0xFF000000u; break;
    case 0x80: s_.tpr = value & 0xFF; break;
    case 0xB0: {
        const int v = Highest(s_.isr);
        // The written value is ignored, and with nothing in service the write does nothing.
        if (v >= 0) ClearBit(s_.isr, static_cast<unsigned>(v));
        break;
    }
    case 0xD0: s_.ldr = value & 0xFF000000u; break;
    case 0xE0: s_.dfr = value | 0x0FFFFFFFu; break;
    // Clearing bit 8 makes Raise drop vectors and Deliverable return -1, but irr and isr keep
    // their bits.
    case 0xF0: s_.svr = value & 0x3FF; break;
    case 0x280:
        // A second write with no new error in between makes the register read 0.
        s_.esr = s_.esrPending;
        s_.esrPending = 0;
        break;
    case 0x300: {
        s_.icrLow = value & ~(1u << 12);
        const std::uint32_t mode = (value >> 8) & 7;
        const std::uint32_t shorthand = (value >> 18) & 3;
        const auto vector = static_cast<std::uint8_t>(value & 0xFF);
        // This write sends at once, so the destination must already be in 0x310.
        const bool toSelf = shorthand == 1 || shorthand == 2 ||
                            (shorthand == 0 && (s_.icrHigh >> 24) == (s_.id >> 24));
        const bool toOthers = shorthand == 2 || shorthand == 3 || (shorthand == 0 && !toSelf);
        if (mode == 0 && vector < 16) {
            Error(kEsrSendIllegal);
            break;
        }
        if (mode == 0 && toSelf) Raise(vector, false);
        if (toOthers) {
            // sentCount runs on past the array's size: the ninth message, at count 8, lands in
            // slot 0.
            s_.sent[s_.sentCount % s_.sent.size()] = ApicMessage{s_.icrLow, s_.icrHigh};
            ++s_.sentCount;
        }
        break;
    }
    case 0x310: s_.icrHigh = value & 0xFF000000u; break;
    case 0x320: s_.lvtTimer = value & 0x300FF; break;
    case 0x340: s_.lvtPerf = value & 0x107FF; break;
    case 0x350: s_.lvtLint0 = value & 0x1A7FF; break;
    case 0x360: s_.lvtLint1 = value & 0x1A7FF; break;
    case 0x370: s_.lvtError = value & 0x100FF; break;
    case 0x380: s_.timerInitial = value; break;
    case 0x3E0: s_.timerDivide = value & 0xB; break;
    default: break;  // read-only or reserved
    }
}

}  // namespace cpu
