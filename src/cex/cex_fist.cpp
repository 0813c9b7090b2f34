// Fault insertion: the armed and persistent arrays, the code-31 requests that set their upper
// 128 bits, the quantum's poll of the card's masks into their first 64, and the test each point
// makes. Nothing an IOP sends indexes past the arrays: conditions and operations outside their
// ranges are ignored.
#include "platform/hal/hal.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kDisarm = 0;
constexpr ULONG kArmOnce = 1;
constexpr ULONG kArmForGood = 2;
// Operation 0 on this condition clears the code-31 part of both arrays whole.
constexpr ULONG kClearAllCondition = 187501;

LONG BitOf(ULONG bit) { return static_cast<LONG>(1u << (bit % 32)); }

void Set(LONG* words, ULONG bit) { InterlockedOr(&words[bit / 32], BitOf(bit)); }
void Clear(LONG* words, ULONG bit) { InterlockedAnd(&words[bit / 32], ~BitOf(bit)); }
bool Has(const LONG* words, ULONG bit) { return (words[bit / 32] & BitOf(bit)) != 0; }

}  // namespace

// The one test of the flag: start-up's phase 1 sets the same parameter when the CEXFIST boot
// qualifier is given, so that the qualifier alone turns fault insertion on.
bool CexFistOn() { return CexS().Params.Fist != 0; }

bool CexFistFires(ULONG bit) {
    CexState& s = CexS();
    if (!CexFistOn() || bit >= CEX_FIST_BITS) return false;
    CexFistState& f = s.FaultInsertion;
    if (!Has(f.Armed, bit)) return false;
    if (Has(f.Persistent, bit)) return true;
    // Of two points racing for a one-shot bit, the one that cleared it fires.
    const LONG before = InterlockedAnd(&f.Armed[bit / 32], ~BitOf(bit));
    if ((before & BitOf(bit)) == 0) return false;
    if (bit < CEX_FIST_ADAPTER_BITS) ZicApiClearFistPoints(&CexAdapter(), 1ull << bit);
    return true;
}

void CexFistSendStall() {
    if (CexFistFires(CEX_FIST_SEND_STALL)) KeStallExecutionProcessor(120000);
}

void CexFaultInsertionControl(ULONG condition, ULONG operation) {
    CexState& s = CexS();
    if (!CexFistOn()) return;
    if (condition < CEX_FIST_FIRST_CONDITION || condition > CEX_FIST_LAST_CONDITION || operation > kArmForGood) return;
    CexFistState& f = s.FaultInsertion;
    // 187500 is the last bit of the card's part; the others follow it.
    const ULONG bit = CEX_FIST_ADAPTER_BITS - 1 + (condition - CEX_FIST_FIRST_CONDITION);
    switch (operation) {
    case kDisarm:
        if (condition == kClearAllCondition) {
            for (ULONG w = CEX_FIST_ADAPTER_BITS / 32; w < CEX_FIST_WORDS; ++w) {
                InterlockedExchange(&f.Armed[w], 0);
                InterlockedExchange(&f.Persistent[w], 0);
            }
            return;
        }
        Clear(f.Armed, bit);
        Clear(f.Persistent, bit);
        return;
    case kArmOnce:
        Clear(f.Persistent, bit);
        Set(f.Armed, bit);
        return;
    case kArmForGood:
        Set(f.Persistent, bit);
        Set(f.Armed, bit);
        return;
    default:
        return;
    }
}

void CexFistQuantum() {
    CexState& s = CexS();
    if (!CexFistOn()) return;
    CexFistState& f = s.FaultInsertion;
    if (++f.QuantaSincePoll < s.Params.FistPollInterval) return;
    f.QuantaSincePoll = 0;
    CexFistPollMasks();
}

void CexFistPollMasks() {
    CexState& s = CexS();
    if (!CexFistOn()) return;
    CexFistState& f = s.FaultInsertion;
    ULONGLONG persistent = 0, armed = 0;
    if (ZicApiReadFistMasks(&CexAdapter(), &persistent, &armed) != STATUS_SUCCESS) return;
    InterlockedExchange(&f.Armed[0], static_cast<LONG>(armed & 0xFFFFFFFF));
    InterlockedExchange(&f.Armed[1], static_cast<LONG>(armed >> 32));
    InterlockedExchange(&f.Persistent[0], static_cast<LONG>(persistent & 0xFFFFFFFF));
    InterlockedExchange(&f.Persistent[1], static_cast<LONG>(persistent >> 32));
    ++f.Polls;
}
