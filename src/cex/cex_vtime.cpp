// Virtual time in lockstep: every time-stamp read the CE's software makes is answered from what
// both CEs agree on, the elapsed time of the completed exchanges and the instruction position in
// the current quantum, so that the two instruction streams cannot part on a read of the clock.
//
// The routines run with interrupts off and may be called at any level. The elapsed total is
// written only by the quantum processing, with the counter stopped.
#include <exception>

#include "platform/nt/ce_intrinsics.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr ULONG kMsrCounter0 = 0xC1, kMsrCounter1 = 0xC2;
constexpr ULONG kTicksPerSecondPerFactor = 10000;  // the factor counts ticks per 100 us
constexpr ULONGLONG kCounterHighAllOnes = 0xFF;    // bits 32-39 of a 40-bit counter still negative

CexQiHooksState& H() { return CexS().QiHooks; }

// Interrupts off around a routine of this file.
class InterruptsOff {
public:
    InterruptsOff() { KeRaiseIrql(HIGH_LEVEL, &old_); }
    // Lowering the level is a platform call, where a stop of the machine (a CE taken out while it
    // reads a count) ends the CE's context by unwinding it: the destructor lets it through, and
    // a stop that is already unwinding leaves the stopped machine's level as it is.
    ~InterruptsOff() noexcept(false) {
        if (std::uncaught_exceptions() == 0) KeLowerIrql(old_);
    }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

ULONG RemainingLocked() {
    const ULONGLONG counter = CeReadMsr(kMsrCounter0);
    if ((counter >> 32) != kCounterHighAllOnes) return 0;
    return static_cast<ULONG>(0u - static_cast<ULONG>(counter));
}

}  // namespace

void CexSetVirtualTimeFactor(ULONG factor) { H().ScaleFactor = factor; }

ULONGLONG CexGetVirtualTime(ULONG factor, ULONGLONG* frequency) {
    InterruptsOff off;
    CexQiHooksState& h = H();
    if (h.SavedFactor == 0) h.SavedFactor = factor;
    if (factor == 0) factor = h.SavedFactor != 0 ? h.SavedFactor : 1;
    const ULONGLONG remaining = RemainingLocked();
    ULONGLONG v = static_cast<ULONGLONG>(factor) * CexS().Ils.ElapsedTotal - remaining;
    // Signed: in the first quantum the elapsed total is 0 and v is negative; taken as a huge
    // unsigned value it would become the last value and hold every later read at last + 1.
    if (static_cast<LONGLONG>(v) <= static_cast<LONGLONG>(h.LastVirtualTime)) v = h.LastVirtualTime + 1;
    h.LastVirtualTime = v;
    if (frequency != nullptr) *frequency = static_cast<ULONGLONG>(factor) * kTicksPerSecondPerFactor;
    return v;
}

ULONGLONG CexVirtualTimeStamp(ULONGLONG* frequency) { return CexGetVirtualTime(H().ScaleFactor, frequency); }

ULONG CexRemainingQuantumCount() {
    InterruptsOff off;
    return RemainingLocked();
}

ULONG CexReadQuantumInstructionCounter() { return static_cast<ULONG>(CeReadMsr(kMsrCounter1)); }

ULONGLONG CexGetInstructionCount() {
    InterruptsOff off;
    CexQiHooksState& h = H();
    const ULONG low = CexReadQuantumInstructionCounter();
    if (low < h.InstructionCountLow) ++h.InstructionCountHigh;
    h.InstructionCountLow = low;
    return (static_cast<ULONGLONG>(h.InstructionCountHigh) << 32) | low;
}
