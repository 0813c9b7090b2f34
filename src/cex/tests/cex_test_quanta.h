// Quanta for a CE that runs no guest (the transport's tests and benchmarks).
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "sim/core/machine.h"
#include "src/cex/cex_state.h"

namespace cextest {

// The cycle timer on a CE without its processor model (the fixture's CEs run no guest): a CE
// kernel timer every QiInterval (at least a millisecond) raises to the quantum's level and takes
// the quantum interrupt there, without a gather (the CE's other processors have no gates). Its
// timer and DPC lie in the CE's pool, as a driver's would.
struct TestQuantumTimer {
    KTIMER Timer;
    KDPC Dpc;
};
struct TestQuanta final : sim::Attachment {
    ULONG timer = 0;  // guest address
};
inline void TestQuantumDpc(KDPC*, PVOID, PVOID, PVOID) {
    KIRQL old;
    KeRaiseIrql(POWER_LEVEL, &old);
    CexOrdinaryQuantumInterrupt(nullptr);
    KeLowerIrql(old);
}
// On the CE: the quanta start (ordinary mode only).
inline void StartTestQuanta() {
    sim::Machine& ce = *sim::CurrentMachine();
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    if (s.Mode != CEX_MODE_ORDINARY) return;
    if (s.TimeIncrement == 0) s.TimeIncrement = KeQueryTimeIncrement();
    if (s.CallbacksRegistered == 0 && q.Running == 0) InterlockedExchange(&s.QuantumRequest, CEX_QR_MAY_START);
    q.Interval = s.Params.QiInterval;
    q.OtherMask = 0;
    q.State = CEX_RV_IDLE;
    q.Running = 1;
    s.QuantumRunning = 1;
    TestQuanta& t = ce.Attach<TestQuanta>();
    if (t.timer == 0) {
        auto* timer = static_cast<TestQuantumTimer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TestQuantumTimer), PoolTag("TQnt")));
        if (timer == nullptr) return;
        KeInitializeTimerEx(&timer->Timer, NotificationTimer);
        KeInitializeDpc(&timer->Dpc, &TestQuantumDpc, nullptr);
        KeSetTargetProcessorDpc(&timer->Dpc, 0);
        t.timer = MmCeGuestAddress(timer);
    }
    auto* timer = static_cast<TestQuantumTimer*>(MmCeHostFromGuest(t.timer, sizeof(TestQuantumTimer)));
    const ULONG intervalUs = q.Interval > 10000 ? 10000 : q.Interval;
    const LONG periodMs = intervalUs < 1000 ? 1 : static_cast<LONG>(intervalUs / 1000);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
    KeSetTimerEx(&timer->Timer, due, periodMs, &timer->Dpc);
}
// On the CE: the quanta stop.
inline void StopTestQuanta() {
    sim::Machine& ce = *sim::CurrentMachine();
    if (TestQuanta* t = ce.FindAttachment<TestQuanta>(); t != nullptr && t->timer != 0) {
        KeCancelTimer(&static_cast<TestQuantumTimer*>(MmCeHostFromGuest(t->timer, sizeof(TestQuantumTimer)))->Timer);
    }
    CexOrdinaryQiStop();
}

}  // namespace cextest
