// WorkloadRedirectorSeam: the CE's end of the guest workload (workload.h).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "include/status.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/ke.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "sim/core/machine.h"
#include "sim/core/physical_memory.h"
#include "sim/service_parameters.h"
#include "sim/workload/stress_program.h"
#include "sim/workload/workload.h"
#include "src/cex/cex.h"
#include "src/cex/cex_state.h"

namespace workload {

namespace {

namespace guest = platform::guest;

constexpr LONGLONG kPollMs = 100;  // the transport's start-up and a refused send are looked at again this often

// What the transport reaches by guest address: the completion lists and the record's buffers.
struct RedirectorBlock {
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    LIST_ENTRY sendList;
    KSPIN_LOCK sendLock;
    UCHAR request[kRecordBytes];
    UCHAR response[kRecordBytes];
};

enum Phase : ULONG { kWaitingForTransport = 0, kStartDue = 1, kRunning = 2 };

struct RedirectorState {
    ULONG block = 0;  // guest address of the RedirectorBlock
    ULONG main = 0;   // the image's entry
    ULONG phase = kWaitingForTransport;
    ULONG recordMs = kDefaultRecordMilliseconds;
    ULONG startMs = kDefaultStartMilliseconds;
    ULONG iterations = kDefaultIterations;
    ULONG seed = kDefaultSeed;
    ULONG program = kProgramWorkload;
    // The record out: the guest's buffer it came from, and when it was first offered.
    ULONG out = 0;
    ULONG outSequence = 0;
    ULONG callerBuffer = 0;
    ULONG callerLength = 0;
    ULONGLONG lastRecordAt = 0;  // interrupt time, 100 ns
    ULONG answerStatus = 0;       // what the guest resumes with once the pace allows
    RedirectorCounts counts;
    KTIMER timer;
    KDPC dpc;
};

class Redirector final : public platform::CeDriver<RedirectorState> {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) override;
};

RedirectorState& S() { return platform::CurrentDriver<Redirector>()->state(); }
RedirectorBlock* Block(const RedirectorState& s) {
    return static_cast<RedirectorBlock*>(MmCeHostFromGuest(s.block, sizeof(RedirectorBlock)));
}

void SetTimer(RedirectorState& s, LONGLONG ticks100ns) {
    LARGE_INTEGER due;
    due.QuadPart = -std::max<LONGLONG>(ticks100ns, 1);
    KeSetTimer(&s.timer, due, &s.dpc);
}

// The guest's buffer in the kernel's map of the CE's physical memory, or null when the range
// does not lie wholly in the CE's RAM.
std::uint8_t* GuestBytes(ULONG address, ULONG length) {
    sim::PhysicalMemory* memory = sim::CurrentMachine()->physicalMemory();
    if (memory == nullptr || address < sim::PhysicalMemory::kKernelMapBase || length == 0) return nullptr;
    return memory->RamBytes(address - sim::PhysicalMemory::kKernelMapBase, length);
}

// Offers the record out to the transport; false when it did not take it (offered again later).
bool Send(RedirectorState& s) {
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    if (pd == nullptr) return false;
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(TransactionHeader::kSize) + kRecordBytes;
    h.xrn = Xrn{kWorkloadProviderId, kWorkloadClientId, 0, s.outSequence};
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = kTransactionId;
    t.data1Length = kRecordBytes;
    CexSetTransactionHeader(pd, t);
    const ULONG block = s.block;
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, block + static_cast<ULONG>(offsetof(RedirectorBlock, request)),
                                        kRecordBytes, {0, 0}};
    pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, block + static_cast<ULONG>(offsetof(RedirectorBlock, response)),
                                         kRecordBytes, {0, 0}};
    if (!NT_SUCCESS(VlxCex_SendPacket(pd))) {
        VlxCex_DeallocatePacketDescriptor(pd);
        return false;
    }
    ++s.counts.sent;
    return true;
}

void Offer(RedirectorState& s) {
    if (Send(s)) return;
    ++s.counts.refused;
    SetTimer(s, kPollMs * 10'000);
}

// The guest goes on with the answer's status, once RecordMilliseconds have passed since its record.
void Resume(RedirectorState& s) {
    const ULONGLONG due = s.lastRecordAt + static_cast<ULONGLONG>(s.recordMs) * 10'000;
    const ULONGLONG now = KeQueryInterruptTime();
    if (now < due) {
        SetTimer(s, static_cast<LONGLONG>(due - now));
        return;
    }
    s.out = 0;
    (void)guest::CompleteSystemService(*sim::CurrentMachine(), s.answerStatus);
}

void ReceivesDone(ULONG);
void SendsDone(ULONG);

void Tick(PKDPC, PVOID, PVOID, PVOID) {
    RedirectorState& s = S();
    switch (s.phase) {
    case kWaitingForTransport: {
        VlxCexDriver* cex = platform::CurrentDriver<VlxCexDriver>();
        if (cex != nullptr && cex->state().StartupComplete != 0) {
            // The transport takes clients once its pools exist, which its start builds.
            RedirectorBlock* b = Block(s);
            const NTSTATUS status = VlxCex_RegisterClient(kWorkloadClientId, 0, &ReceivesDone, s.block, &b->receiveList,
                                                          &b->receiveLock, &SendsDone, s.block, &b->sendList, &b->sendLock);
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s: not started, status 0x%08X\n", kRedirectorServiceName, static_cast<unsigned>(status));
                return;
            }
            s.phase = kStartDue;
            SetTimer(s, static_cast<LONGLONG>(s.startMs) * 10'000);
        } else {
            SetTimer(s, kPollMs * 10'000);
        }
        return;
    }
    case kStartDue:
        if (!NT_SUCCESS(guest::RunInPlaceOfIdle(*sim::CurrentMachine(), s.main))) {
            SetTimer(s, kPollMs * 10'000);
            return;
        }
        s.phase = kRunning;
        s.counts.started = 1;
        DbgPrint(s.program == kProgramSteppingStress ? "%s: the stepping stress program starts\n" : "%s: the workload starts\n",
                 kRedirectorServiceName);
        return;
    default:
        if (s.out == 0) return;
        if (s.answerStatus == static_cast<ULONG>(STATUS_PENDING)) {
            Offer(s);
        } else {
            Resume(s);
        }
        return;
    }
}

// Answers come back on the receive list: the answer into the guest's buffer, within the length it gave.
void ReceivesDone(ULONG) {
    RedirectorState& s = S();
    RedirectorBlock* b = Block(s);
    while (PLIST_ENTRY e = CexListRemoveHead(&b->receiveList, &b->receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const TransactionHeader t = CexGetTransactionHeader(pd);
        const ULONG sequence = CexGetPacketHeader(pd).xrn.sequence;
        VlxCex_DeallocatePacketDescriptor(pd);
        if (s.out == 0 || s.answerStatus != static_cast<ULONG>(STATUS_PENDING) || sequence != s.outSequence) {
            ++s.counts.unexpected;
            continue;
        }
        if (t.status != STATUS_SUCCESS) {
            ++s.counts.failed;
            s.answerStatus = static_cast<ULONG>(t.status);
        } else {
            const ULONG length = std::min<ULONG>({t.data1Length, kRecordBytes, s.callerLength});
            if (std::uint8_t* to = GuestBytes(s.callerBuffer, s.callerLength); to != nullptr && length != 0) {
                std::memcpy(to, b->response, length);
            }
            ++s.counts.completed;
            s.counts.lastSequence = sequence;
            s.answerStatus = static_cast<ULONG>(STATUS_SUCCESS);
        }
        Resume(s);
    }
}
// The requests are answered, never one-way: nothing comes back on the send list but what the
// transport hands back unsent.
void SendsDone(ULONG) {
    RedirectorBlock* b = Block(S());
    while (PLIST_ENTRY e = CexListRemoveHead(&b->sendList, &b->sendLock)) {
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

// The record service: EDX the guest's buffer (the record at its start, the answer written back
// into it), ECX its length.
ULONG RecordService(cpu::Ia32& c) {
    RedirectorState& s = S();
    const ULONG buffer = c.Get(cpu::kEdx);
    const ULONG length = c.Get(cpu::kEcx);
    if (length < kRecordBytes || length > kMaxRecordBuffer) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    const std::uint8_t* from = GuestBytes(buffer, length);
    if (from == nullptr) return static_cast<ULONG>(STATUS_ACCESS_VIOLATION);
    if (s.phase != kRunning) return static_cast<ULONG>(guest::STATUS_INVALID_DEVICE_STATE);
    if (s.out != 0) return static_cast<ULONG>(guest::STATUS_DEVICE_BUSY);
    RedirectorBlock* b = Block(s);
    std::memcpy(b->request, from, kRecordBytes);
    s.out = 1;
    s.outSequence = wire::LoadU32(b->request);
    s.callerBuffer = buffer;
    s.callerLength = length;
    s.lastRecordAt = KeQueryInterruptTime();
    s.answerStatus = static_cast<ULONG>(STATUS_PENDING);
    Offer(s);
    return static_cast<ULONG>(STATUS_PENDING);
}

void PutImageWord(const char* name, ULONG value) {
    const ULONG at = guest::images::KernelExport(*sim::CurrentMachine(), name);
    if (at != 0) wire::StoreU32(static_cast<UCHAR*>(MmCeHostFromGuest(at, 4)), value);
}

// The stepping stress program in place of the workload: its block in the CE's pool, its fault and
// return gates, and the user page table's entries it uses; it starts as the workload would, past
// its parking HLT, on the idle loop's stack until its first group sets its own. The gates go in
// before the transport's lockstep quanta copy the interrupt table's privileges.
NTSTATUS LayOutStressProgram(sim::Machine& m, RedirectorState& s) {
    namespace stress = workload::stress;
    void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * stress::kBlockBytes, PoolTag("WkSt"));
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG block = (MmCeGuestAddress(p) + guest::kPageBytes - 1) & ~(guest::kPageBytes - 1);
    stress::Program program;
    if (!stress::MakeProgram(s.seed * 7919ull + 17, block, stress::Mix{true, true, false}, program)) return STATUS_UNSUCCESSFUL;
    auto* host = static_cast<std::uint8_t*>(MmCeHostFromGuest(block, stress::kBlockBytes));
    const auto* directory = static_cast<const std::uint8_t*>(MmCeHostFromPhysical(guest::kSystemPageDirectory, guest::kPageBytes));
    const ULONG probe = guest::CeKernelExport("ProbeForWrite");
    if (host == nullptr || directory == nullptr || probe == 0) return STATUS_UNSUCCESSFUL;
    std::memset(host, 0, stress::kBlockBytes);
    stress::LayOut(program, host, 0x2545F491u ^ s.seed, probe, directory);
    NTSTATUS status = guest::SetInterruptGate(7, block + stress::kNoDeviceHandler);
    if (NT_SUCCESS(status)) status = guest::SetInterruptGate(14, block + stress::kPageFaultHandler);
    if (NT_SUCCESS(status)) {
        const ULONG handler = block + stress::kReturnHandler;
        const ULONG gate[2] = {(handler & 0xFFFF) | (static_cast<ULONG>(guest::kKernelCode) << 16), (handler & 0xFFFF0000u) | 0xEE00};
        status = guest::WriteInterruptGateWords(stress::kReturnVector, gate);
    }
    if (!NT_SUCCESS(status)) return status;
    m.physicalMemory()->Write32(guest::kUserPageTable, stress::UserPageEntry(block));
    m.physicalMemory()->Write32(guest::kUserPageTable + 4, 0);
    s.main = program.start;
    return STATUS_SUCCESS;
}

NTSTATUS Redirector::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) {
    sim::Machine& m = *sim::CurrentMachine();
    // The stand-in imports the transport and runs on the CE's guest runtime.
    if (platform::CurrentDriver<VlxCexDriver>() == nullptr || !guest::OperatingSystemRuns(m)) return STATUS_NO_SUCH_DEVICE;
    RedirectorState& s = state();
    simsvc::ReadServiceParameters(registryPath, {{u"RecordMilliseconds", &s.recordMs},
                                                 {u"StartMilliseconds", &s.startMs},
                                                 {u"Iterations", &s.iterations},
                                                 {u"Seed", &s.seed},
                                                 {u"Program", &s.program}});
    if (s.iterations == 0) s.iterations = kDefaultIterations;
    NTSTATUS status = guest::images::LoadGuestImage(m, kImageName, Image());
    if (!NT_SUCCESS(status)) return status;
    s.main = guest::images::KernelExport(m, "main");
    PutImageWord("seed", s.seed);
    PutImageWord("service", kRecordService);
    PutImageWord("iterations", s.iterations);
    if (s.program == kProgramSteppingStress) {
        status = LayOutStressProgram(m, s);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s: the stepping stress program not laid out, status 0x%08X\n", kRedirectorServiceName, static_cast<unsigned>(status));
            return status;
        }
    } else if (s.program != kProgramWorkload) {
        DbgPrint("%s: no program %u\n", kRedirectorServiceName, static_cast<unsigned>(s.program));
        return STATUS_INVALID_PARAMETER;
    }
    auto* b = static_cast<RedirectorBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RedirectorBlock), PoolTag("WkRd")));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(b, 0, sizeof *b);
    InitializeListHead(&b->receiveList);
    InitializeListHead(&b->sendList);
    KeInitializeSpinLock(&b->receiveLock);
    KeInitializeSpinLock(&b->sendLock);
    s.block = MmCeGuestAddress(b);
    status = guest::RegisterSystemService(m, kRecordService, &RecordService);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s: not started, status 0x%08X\n", kRedirectorServiceName, static_cast<unsigned>(status));
        return status;
    }
    KeInitializeTimer(&s.timer);
    KeInitializeDpc(&s.dpc, &Tick, nullptr);
    SetTimer(s, kPollMs * 10'000);
    return STATUS_SUCCESS;
}

}  // namespace

std::unique_ptr<platform::Driver> MakeRedirector() { return std::make_unique<Redirector>(); }

RedirectorCounts RedirectorCountsOf(sim::Machine& ce) {
    for (const auto& [name, driver] : ce.LoadedDrivers()) {
        if (auto* d = dynamic_cast<Redirector*>(driver)) return d->state().counts;
    }
    return {};
}

}  // namespace workload
