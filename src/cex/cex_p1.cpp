// Processor 1 of a dual-processor lockstep CE: its set-up, its park and release, the DPCs the
// transport gives it, and processor 0's own internal descriptors. Processor 1 runs only what the
// transport queues to it through the HAL; processor 0 and processor 1 share no spin lock, only
// lists through the HAL's services and interlocked words.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "include/status.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexp1.c";
// The card's interrupts processor 1 serves, which a park disables.
constexpr ULONG kProcessor1Interrupts = 0x3F;
constexpr ULONG kParkPollMs = 10;
constexpr ULONG kParkSpinUs = 100;
// A park of this mode holds processor 1 with its interrupts off.
constexpr ULONG kParkInterruptsOff = 1;

PVOID Value(ULONG v) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(v)); }
ULONG FromValue(PVOID v) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(v)); }

// Processor 1: the port's receive scan (mode 1 a rescan from the saved cursor). The DPC names its
// port by which of the two it is (a context must lie in the transport's state).
void ReceiveDpc(KDPC* dpc, PVOID, PVOID mode, PVOID) {
    const ULONG port = dpc == &CexS().P1.ReceiveDpc[0] ? 1 : 2;
    CexP1ReceiveProcessingDpc(port, FromValue(mode));
}

// Processor 1: the adapter's interrupt mask recorded and its interrupts off, then held until
// processor 0 clears the report.
void ParkDpc(KDPC*, PVOID, PVOID mode, PVOID) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    KIRQL old = 0;
    if (FromValue(mode) == kParkInterruptsOff) KeRaiseIrql(HIGH_LEVEL, &old);
    s.P1.SavedInterruptMask = ZicApiGetInterruptMask(a);
    ZicApiDisableInterrupts(a, kProcessor1Interrupts);
    InterlockedExchange(&s.P1.Parked, 1);
    // Held as long as processor 0 wants it (a resynchronisation runs for minutes): no bound.
    while (InterlockedCompareExchange(&s.P1.Parked, 0, 0) != 0) KeStallExecutionProcessor(kParkSpinUs);
    if (FromValue(mode) == kParkInterruptsOff) KeLowerIrql(old);
}

}  // namespace

NTSTATUS CexProcessor1Setup() {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    if (!s.DualProcessor) return STATUS_SUCCESS;
    if (p.SetupDone != 0) return STATUS_INVALID_DEVICE_STATE;
    // Processor 0's own internal descriptors come with the pools.
    if (s.InternalBlocks[1] == 0 || s.InternalCount[1] == 0) return STATUS_INSUFFICIENT_RESOURCES;
    auto* credit = reinterpret_cast<CexCreditRecord*>(CexTakePoolMemory(CEX_CREDIT_CLASSES * sizeof(CexCreditRecord)));
    if (credit == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) KeInitializeSpinLock(&credit[c].Lock);
    p.CreditCopies = MmCeGuestAddress(credit);
    KeInitializeDpc(&p.ParkDpc, &ParkDpc, nullptr);
    for (ULONG port = 1; port <= 2; ++port) {
        KeInitializeDpc(&p.ReceiveDpc[port - 1], &ReceiveDpc, nullptr);
        KeSetImportanceDpc(&p.ReceiveDpc[port - 1], HighImportance);
    }
    NTSTATUS st = CexP1SendInitialize();
    if (st != STATUS_SUCCESS) return st;
    st = CexP1ReceiveInitialize();
    if (st != STATUS_SUCCESS) return st;
    p.SetupDone = 1;
    return STATUS_SUCCESS;
}

CexCreditRecord* CexP1CreditCopies() { return CexHost<CexCreditRecord>(CexS().P1.CreditCopies); }

void CexP1QueueDpc(PKDPC dpc, PVOID value1, PVOID value2) { (void)HalVlxDpInsertQueueDpc(dpc, value1, value2); }

void CexP1QueueReceive(ULONG port, ULONG mode) {
    if (port != 1 && port != 2) return;
    CexP1QueueDpc(&CexS().P1.ReceiveDpc[port - 1], Value(mode), nullptr);
}

void CexParkP1(ULONG reason) {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || KeGetCurrentProcessorNumber() != 0) return;
    if (InterlockedCompareExchange(&p.Parked, 0, 0) != 0) return;  // parked already
    ++p.Parks;
    p.ParkReason = reason;
    ZIC_ADAPTER* a = &CexAdapter();
    // A bug check has frozen every other processor: processor 1 runs nothing more and cannot
    // report, so processor 0 records the mask and turns processor 1's interrupts off itself.
    if (reason == CEX_PARK_BUGCHECK) {
        p.SavedInterruptMask = ZicApiGetInterruptMask(a);
        ZicApiDisableInterrupts(a, kProcessor1Interrupts);
        InterlockedExchange(&p.Parked, 1);
        return;
    }
    CexP1QueueDpc(&p.ParkDpc, Value(0), nullptr);
    const ULONG limitMs = s.Params.P1IdleWaitTime;
    for (ULONG waitedMs = 0; InterlockedCompareExchange(&p.Parked, 0, 0) == 0; waitedMs += kParkPollMs) {
        if (waitedMs >= limitMs) {
            CexInternalError(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_TIMEOUT), reason, waitedMs);
        }
        KeStallExecutionProcessor(kParkPollMs * 1000);
    }
}

void CexReleaseP1() {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_P1_PARKED));
    if (InterlockedCompareExchange(&p.Parked, 0, 0) == 0) return;
    ZicApiEnableInterrupts(&CexAdapter(), p.SavedInterruptMask & kProcessor1Interrupts);
    ++p.Releases;
    InterlockedExchange(&p.Parked, 0);
}

void CexP1ReleaseAtQuantum() {
    const CexState& s = CexS();
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || !CexP1Parked()) return;
    if ((s.WorkFlags & CEX_WORK_P1_PARKED) == 0 || (s.WorkFlags & CEX_WORK_PORT_REMOVAL) != 0) return;
    CexReleaseP1();
    DbgPrint("VLXCEX: processor 1 released at the first quantum after the resynchronization\n");
}

void CexP1HoldWhileParked() {
    CexState& s = CexS();
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || KeGetCurrentProcessorNumber() != 1) return;
    while (InterlockedCompareExchange(&s.P1.Parked, 0, 0) != 0) KeStallExecutionProcessor(kParkSpinUs);
}

BOOLEAN CexP1Parked() { return InterlockedCompareExchange(&CexS().P1.Parked, 0, 0) != 0 ? TRUE : FALSE; }

CexPacketDescriptor* CexAllocateP0InternalPd() { return CexTakeInternalPD(true); }

void CexFreeP0InternalPd(CexPacketDescriptor* pd) {
    if (pd != nullptr) CexReleaseInternalPD(pd);
}

// ---- What processor 1 has in hand at a boundary ----------------------------------------------------

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Guest addresses of the CE's RAM: the kernel's map of physical memory.
constexpr ULONG kKernelMap = 0x80000000u;
// The most entries a walk of one list takes: every list here is bounded by the pools behind it,
// and a walk that reads a list processor 1 is changing must end all the same.
constexpr ULONG kWalkLimit = 1u << 16;

struct MemoryWalk {
    Ranges& out;
    std::uint8_t* ram = nullptr;  // where the CE's physical address 0 lies in the kernel's map
    // The range [p, p + bytes) of the CE's RAM, or false.
    bool Physical(const void* p, std::uint64_t bytes, ULONG& physical) const {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto base = reinterpret_cast<std::uintptr_t>(ram);
        if (ram == nullptr || at < base || bytes > 0xFFFFFFFFull || at - base > 0xFFFFFFFFull) return false;
        physical = static_cast<ULONG>(at - base);
        return MmCeTryHostFromPhysical(physical, static_cast<ULONG>(bytes)) == p;
    }
    void Host(const void* p, std::uint64_t bytes) {
        ULONG physical = 0;
        if (bytes != 0 && Physical(p, bytes, physical)) out.emplace_back(physical, bytes);
    }
    void Guest(ULONG guest, std::uint64_t bytes) {
        if (guest < kKernelMap || bytes == 0) return;
        if (MmCeTryHostFromPhysical(guest - kKernelMap, static_cast<ULONG>(bytes)) != nullptr) out.emplace_back(guest - kKernelMap, bytes);
    }
    // A block the pools built, by its first byte: its whole allocation.
    void Allocation(ULONG guest) {
        const CexState& s = CexS();
        for (ULONG i = 0; i < s.AllocationCount && i < CEX_MAX_ALLOCATIONS; ++i) {
            const CexAllocation& a = s.Allocations[i];
            if (guest != 0 && guest >= a.Address && guest - a.Address < a.Bytes) Guest(a.Address, a.Bytes);
        }
    }
    // A descriptor processor 1 works on: the descriptor and the response buffers its receive
    // DMA writes.
    void Descriptor(const CexPacketDescriptor* pd) {
        if (pd == nullptr) return;
        Host(pd, sizeof *pd);
        ULONG physical = 0;
        if (!Physical(pd, sizeof *pd, physical)) return;
        for (ULONG b : {CEX_RESPONSE_MESSAGE, CEX_RESPONSE_DATA}) {
            if (pd->Buffers[b].Kind == CEX_BUFFER_VIRTUAL) Guest(pd->Buffers[b].Address, pd->Buffers[b].Length);
        }
    }
    // The entry after `l` (a link in the CE's memory is stored as a guest address), or null for
    // a link outside the CE's RAM.
    const LIST_ENTRY* Next(const LIST_ENTRY* l) const {
        const auto stored = reinterpret_cast<std::uintptr_t>(l->Flink);
        if (stored != 0 && stored <= 0xFFFFFFFFu) {
            return stored >= kKernelMap ? static_cast<const LIST_ENTRY*>(MmCeTryHostFromPhysical(
                                              static_cast<ULONG>(stored - kKernelMap), sizeof(LIST_ENTRY)))
                                        : nullptr;
        }
        ULONG physical = 0;
        return Physical(l->Flink, sizeof(LIST_ENTRY), physical) ? l->Flink : nullptr;
    }
    // Each entry of the list at `head`, through the links at `offset` in its record.
    template <class F>
    void List(const LIST_ENTRY* head, std::size_t offset, std::size_t recordBytes, F each) {
        ULONG physical = 0;
        if (!Physical(head, sizeof *head, physical)) return;
        const LIST_ENTRY* l = Next(head);
        for (ULONG n = 0; l != nullptr && l != head && n < kWalkLimit; ++n) {
            const auto* record = reinterpret_cast<const std::uint8_t*>(l) - offset;
            if (!Physical(record, recordBytes, physical)) return;
            each(record);
            l = Next(l);
        }
    }
    void Descriptors(const LIST_ENTRY* head) {
        List(head, offsetof(CexPacketDescriptor, QueueLinks), sizeof(CexPacketDescriptor),
             [this](const std::uint8_t* r) { Descriptor(reinterpret_cast<const CexPacketDescriptor*>(r)); });
    }
};

}  // namespace

// Processor 1 works between boundaries, at instants of each CE's own, on: its receive records and
// their lists, its send lists, its copies of the credit records, the DMA chains and receive lists
// and queues of both directions, the internal descriptors (processor 1 copies control messages
// into processor 0's and sends from its own), the transport's list heads, the quantum, sweep and
// double-buffer blocks it sends, the scoreboard's active entries (their data claims) with their
// descriptors and the response buffers its receive DMA fills, and the descriptors on the send
// path. Processor 0 reads none of it before the boundary's hand-over, which gives it what both
// CEs agreed on (the hand-over runs while processor 0 waits); from then on what it has of it (the
// completions on the clients' lists, the responses delivered, the credit added) is compared.
// Leaving these areas out rather than taking the record when processor 1 is idle: processor 1
// takes the card's interrupt and the sends processor 0 queues at any instant, so there is no
// instant at which both CEs' processors 1 are reliably idle, and a record that waited for one
// would no longer stand at the boundary.
void CexP1HostOnlyMemory(Ranges& out) {
    const CexState& s = CexS();
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || s.P1Receive.Lists == 0 || s.P1Send.Block == 0 || s.Heads == 0) return;
    // The kernel maps the CE's RAM as one range: its base from the transport's own list heads.
    MemoryWalk w{out, reinterpret_cast<std::uint8_t*>(CexHost<CexListHeads>(s.Heads)) - (s.Heads - kKernelMap)};
    w.Guest(s.P1Receive.Lists, sizeof(CexP1ReceiveLists));
    w.Guest(s.P1Receive.Records, std::uint64_t{s.P1Receive.RecordCount} * sizeof(CexP1ReceiveRecord));
    w.Guest(s.P1Send.Block, sizeof(CexP1SendBlock));
    w.Guest(s.P1.CreditCopies, std::uint64_t{CEX_CREDIT_CLASSES} * sizeof(CexCreditRecord));
    w.Guest(s.Heads, sizeof(CexListHeads));
    for (ULONG block : {s.XmtChainRecords, s.XmtChainArea, s.OversizedChainRecords, s.OversizedChainArea, s.RcvChainRecords,
                        s.RcvChainArea, s.RcvListRecords[0], s.RcvListRecords[1], s.RcvListPages[0], s.RcvListPages[1],
                        s.ReceiveQueues[0], s.ReceiveQueues[1], s.InternalBlocks[0], s.InternalBlocks[1], s.QuantumBlocks,
                        s.DoubleBufferBlocks, s.Sweep.Blocks}) {
        w.Allocation(block);
    }
    const auto* heads = CexHost<CexListHeads>(s.Heads);
    w.List(&heads->ScoreboardActive, offsetof(CexScoreboardEntry, ListLinks), sizeof(CexScoreboardEntry), [&w](const std::uint8_t* r) {
        const auto* e = reinterpret_cast<const CexScoreboardEntry*>(r);
        w.Host(e, sizeof *e);
        if (e->Descriptor >= kKernelMap) {
            w.Descriptor(static_cast<const CexPacketDescriptor*>(
                MmCeTryHostFromPhysical(e->Descriptor - kKernelMap, sizeof(CexPacketDescriptor))));
        }
    });
    for (const LIST_ENTRY* list : {&heads->SendWait, &heads->DmaReady, &heads->SendDone}) w.Descriptors(list);
    const auto* send = CexHost<CexP1SendBlock>(s.P1Send.Block);
    for (const LIST_ENTRY* list : {&send->SendQueue, &send->SendDone, &send->Deferred, &send->DoubleBufferWait}) w.Descriptors(list);
}
