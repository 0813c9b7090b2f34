// The CE processor's local APIC: its registers as plain values, fixed vectors raised into the
// request register, the priority rule that lets one be taken, and the end of interrupt. The
// timer's registers are kept as written; it does not count.
#pragma once

#include <array>
#include <cstdint>

namespace cpu {

inline constexpr std::uint32_t kApicDefaultBase = 0xFEE00000u;

// An interprocessor message the APIC sent to another processor, kept for whoever models it.
struct ApicMessage {
    std::uint32_t icrLow = 0;
    std::uint32_t icrHigh = 0;
};

struct ApicState {
    std::uint32_t id = 0;
    std::uint32_t tpr = 0;
    std::uint32_t ldr = 0;
    std::uint32_t dfr = 0xFFFFFFFFu;
    std::uint32_t svr = 0xFF;  // software-disabled at reset
    std::array<std::uint32_t, 8> isr{};
    std::array<std::uint32_t, 8> tmr{};
    std::array<std::uint32_t, 8> irr{};
    std::uint32_t esr = 0;         // the value a read gives (latched by a write)
    std::uint32_t esrPending = 0;  // errors since the last latch
    std::uint32_t icrLow = 0;
    std::uint32_t icrHigh = 0;
    std::uint32_t lvtTimer = 0x10000, lvtPerf = 0x10000, lvtLint0 = 0x10000, lvtLint1 = 0x10000, lvtError = 0x10000;
    std::uint32_t timerInitial = 0, timerDivide = 0;
    std::array<ApicMessage, 8> sent{};  // the last messages to other processors, oldest overwritten
    std::uint32_t sentCount = 0;
};

// Works on a state record it does not own (the processor's, so that it is copied with it).
class LocalApic {
public:
    explicit LocalApic(ApicState& state) : s_(state) {}
    const ApicState& state() const { return s_; }

    // `enabled`: the base MSR's global enable; the spurious-vector register's bit 8 is the other.
    void SetGloballyEnabled(bool enabled) { global_ = enabled; }
    bool Enabled() const { return global_ && (s_.svr & 0x100) != 0; }

    std::uint32_t Read(std::uint32_t offset) const;
    void Write(std::uint32_t offset, std::uint32_t value);
    // A fixed vector for this processor; ignored while the APIC is disabled.
    void Raise(std::uint8_t vector, bool level);
    // The performance-counter entry, on an overflow with its interrupt bit.
    void RaisePerformanceEntry();

    // The vector to take now (priority above the PPR's class), or -1.
    int Deliverable() const;
    // Moves `vector` from request to service.
    void Accept(std::uint8_t vector);
    std::uint32_t Ppr() const;

private:
    static int Highest(const std::array<std::uint32_t, 8>& bits);
    void Error(std::uint32_t bit) { s_.esrPending |= bit; }

    ApicState& s_;
    bool global_ = true;
};

}  // namespace cpu
