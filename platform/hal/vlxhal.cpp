// The product HAL of a CE.
#include "platform/hal/vlxhal.h"

#include <cstdio>
#include <memory>
#include <new>

#include "include/ids.h"
#include "include/status.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"
#include "sim/core/physical_memory.h"

using namespace platform::kernel;
using platform::hal::VlxHalState;

namespace {

constexpr ULONG kPagePresentWritable = 0x3;
// The trampoline's entries are laid out accessed (and its pages dirty): a processor's walk through
// them then writes nothing, so that a joining CE's restart leaves its memory as the running CE's.
constexpr ULONG kTrampolineDirectoryBits = kPagePresentWritable | 0x20, kTrampolinePageBits = kPagePresentWritable | 0x60;
// An inter-processor call that has not run on every processor within this is a HAL fault.
constexpr ULONG kCallProcessorsLimitUs = 1'000'000;

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

[[noreturn]] void HalFault(platform::hal::HalCall call, const char* name) {
    TheMachine().DebugPrint(std::string("HalVlx: ") + name + " cannot be served by this HAL\n");
    KeBugCheckEx(platform::hal::HAL_INITIALIZATION_FAILED, static_cast<ULONG_PTR>(call), 0, 0, 0);
}

// The state of the started HAL of the running CE; a driver that calls the product HAL before it
// has started (or on an IOP) is a fault of that machine.
VlxHalState& Hal(const char* name) {
    VlxHalState* s = platform::hal::StartedHal(TheMachine());
    if (s == nullptr) HalFault(platform::hal::HalCall::NotStarted, name);
    return *s;
}

// The DPC names no context: the watchdog is found in the machine the DPC runs on.
void WatchdogExpired(KDPC*, PVOID, PVOID, PVOID) {
    auto* host = TheMachine().FindAttachment<platform::hal::VlxHalHost>();
    if (host == nullptr || platform::hal::StartedHal(TheMachine()) == nullptr) return;
    const PHAL_WATCHDOG_ROUTINE routine = host->watchdogRoutine;
    host->watchdogRoutine = nullptr;
    if (routine != nullptr) routine();
}

// This machine's watchdog, its objects made on first use (a CE that started from a snapshot never
// ran the HAL's start).
platform::hal::VlxHalHost& Watchdog() {
    auto& host = TheMachine().Attach<platform::hal::VlxHalHost>();
    if (!host.initialized) {
        KeInitializeTimer(&host.watchdog);
        InitializeOwnDpc(&host.watchdogDpc, &WatchdogExpired, nullptr);
        host.initialized = true;
    }
    return host;
}

// The trampoline's page directory: the low megabyte one to one and again at the kernel's map of
// physical memory, through one page table, so that the trampoline runs at its physical address
// and the return piece at its linear one.
void LayOutTrampolineTables(sim::PhysicalMemory& memory) {
    memory.Clear(platform::hal::kTrampolineDirectoryPhysical, 2 * sim::PhysicalMemory::kPageBytes);
    const ULONG pde = platform::hal::kTrampolineTablePhysical | kTrampolineDirectoryBits;
    memory.Write32(platform::hal::kTrampolineDirectoryPhysical, pde);
    memory.Write32(platform::hal::kTrampolineDirectoryPhysical + (platform::hal::kLinearOfPhysical >> 22) * 4, pde);
    for (ULONG page = 0; page < platform::hal::kTrampolineMappedBytes / sim::PhysicalMemory::kPageBytes; ++page) {
        memory.Write32(platform::hal::kTrampolineTablePhysical + page * 4,
                       page * sim::PhysicalMemory::kPageBytes | kTrampolinePageBits);
    }
}

}  // namespace

NTSTATUS platform::hal::StartCeHal() {
    sim::Machine& machine = TheMachine();
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (StartedHal(machine) != nullptr) return STATUS_INVALID_DEVICE_STATE;
    const FirmwareSettings settings = FirmwareSettingsOf(machine);
    memory->Clear(kContextBlockPhysical, kHalPagesEnd - kContextBlockPhysical);
    std::uint8_t* place = memory->RamBytes(kHalStatePhysical, sizeof(VlxHalState));
    if (place == nullptr) return STATUS_NO_SUCH_DEVICE;
    VlxHalState& s = *new (place) VlxHalState{};

    // The firmware's settings refuse a line the HAL cannot keep; one that comes through all the
    // same is dropped whole, never cut.
    std::string error;
    if (!s.bootOptions.Parse(settings.bootOptions, error)) {
        machine.DebugPrint("HalVlx: boot options dropped: " + error + "\n");
        s.bootOptions.Parse("", error);
    }
    s.mode = settings.mode & (kModeSingleLockstep | kModeDualLockstep);
    s.qiDebugFlags = settings.qiDebugFlags;
    const int processors = machine.ProcessorCount();
    s.processorMask = processors >= 32 ? 0xFFFFFFFFu : (1u << processors) - 1;
    s.timeIncrement = sim::Machine::kTimeIncrement;

    LayOutTrampolineTables(*memory);
    const ULONG block = kContextBlockPhysical;
    memory->Write32(block + kCtxTrampolineDirectory, kTrampolineDirectoryPhysical);
    memory->Write32(block + kCtxProcessorMask, s.processorMask);
    memory->Write32(block + kCtxMode, s.mode);
    memory->Write32(block + kCtxLowMemoryLinear, kLinearOfPhysical + kLowMemoryPhysical);
    memory->Write32(block + kCtxLowMemoryPhysical, kLowMemoryPhysical);
    memory->Write32(block + kCtxProcessorTable, kLinearOfPhysical + block + kProcessorTableOffset);
    memory->Write32(block + kCtxSecondArea, kLinearOfPhysical + kSecondAreaPhysical);
    memory->Write32(block + kCtxClockCarry, 0);
    // Indexed by processor number, ended by a zero entry: processor 0's entry, then one for each
    // processor the restart starts again.
    for (int n = 0; n < processors; ++n) {
        memory->Write32(block + kProcessorTableOffset + static_cast<ULONG>(n) * 4,
                        kProcessorEntryPresent | static_cast<ULONG>(n));
    }
    s.contextBlock = block;

    // In lockstep a time-stamp read outside ring 0 faults, so that the kernel can answer it with
    // virtual time.
    if (IsLockstep(s.mode)) {
        if (cpu::CeProcessor* cp = cpu::CeProcessor::Find(machine)) {
            cpu::SimCpu& c = cp->cpu();
            c.SetCr(4, c.Cr(4) | cpu::kCr4Tsd);
        }
    }
    s.magic = kHalStateMagic;
    MarkHalStarted(machine);
    // In dual-processor lockstep processor 1 is the transport's alone.
    if ((s.mode & kModeDualLockstep) != 0) TakeProcessor1FromKernel(machine);
    // The kernel's interrupt and clock roads follow the mode.
    platform::guest::SetModeWord(machine, s.mode);
    // The clock the CE's processor runs at in this boot (the setting as it was at power-on).
    ULONGLONG clockMhz = settings.processorSpeedMhz;
    if (cpu::CeProcessor* cp = cpu::CeProcessor::Find(machine)) clockMhz = cp->cpu().ClockMhz();
    machine.DebugPrint("HalVlx: mode=" + Hex(s.mode) + " processors=" + Hex(s.processorMask) +
                       " highest-page=" + std::to_string(HalVlxGetMaxMemoryPage()) +
                       " clock-hz=" + std::to_string(clockMhz * 1'000'000) +
                       " low-memory=" + Hex(kLowMemoryPhysical) + " second-area=" + Hex(kLinearOfPhysical + kSecondAreaPhysical) +
                       " boot-options=\"" + std::string(s.bootOptions.text()) + "\"\n");
    return STATUS_SUCCESS;
}

PUCHAR HalVlxGetContextBlock() {
    sim::Machine& machine = TheMachine();
    VlxHalState* s = platform::hal::StartedHal(machine);
    Point();
    if (s == nullptr) return nullptr;
    return machine.physicalMemory()->RamBytes(s->contextBlock, platform::hal::kContextBlockBytes);
}

NTSTATUS HalVlxSetQiMode() {
    const VlxHalState& s = Hal("HalVlxSetQiMode");
    Point();
    if ((s.mode & platform::hal::kModeDualLockstep) != 0 && TheMachine().ProcessorCount() < 2) {
        return STATUS_VLX_HAL_ONE_PROCESSOR_STARTED;
    }
    return STATUS_SUCCESS;
}

ULONG HalVlxGetFlexBootQualifier(const char* name, PCHAR* value) {
    const VlxHalState& s = Hal("HalVlxGetFlexBootQualifier");
    Point();
    if (name == nullptr) return 0;
    const char* found = s.bootOptions.Find(name);
    if (found == nullptr) return 0;
    if (value != nullptr) *value = const_cast<PCHAR>(found);
    return 1;
}

NTSTATUS HalVlxRegisterCbt(const platform::hal::CexHalCallbackTable* table, ULONG) {
    using namespace platform::hal;
    VlxHalState& s = Hal("HalVlxRegisterCbt");
    Point();
    if (table == nullptr) return STATUS_INVALID_PARAMETER;
    if (s.tableRegistered) return STATUS_INVALID_DEVICE_STATE;
    s.table = *table;
    s.tableRegistered = TRUE;
    // From now on the transport delivers the clock's ticks to the running operating system.
    if (platform::guest::OperatingSystemRuns(TheMachine())) platform::guest::SetCallbackTableRegistered(TheMachine(), true);
    if (!s.Lockstep()) return STATUS_SUCCESS;
    // The clock's increment goes to the transport, which hands it back to every reader; the card
    // must write nothing into a lockstep CE's memory at instants of its own.
    if (const auto set = s.SlotAs<PCEX_SET_TIME_INCREMENT>(kSlotSetTimeIncrement)) set(sim::Machine::kTimeIncrement);
    if (const auto get = s.SlotAs<PCEX_TIME_INCREMENT>(kSlotTimeIncrement)) s.timeIncrement = get();
    if (const auto off = s.SlotAs<PCEX_DISABLE_STATUS_WRITEBACK>(kSlotDisableWriteback)) {
        const NTSTATUS status = off();
        if (status != STATUS_SUCCESS) {
            TheMachine().DebugPrint("HalVlx: the card's status write-back stays on: status " + Hex(static_cast<ULONG>(status)) + "\n");
        }
    }
    return STATUS_SUCCESS;
}

void HalVlxSynchStatus(PULONG words) {
    Hal("HalVlxSynchStatus");
    Point();
    if (words == nullptr) return;
    const platform::hal::FirmwareSettings settings = platform::hal::FirmwareSettingsOf(TheMachine());
    for (std::size_t i = 0; i < 3; ++i) words[i] = settings.synchRefuse[i];
}

ULONG HalVlxGetMaxMemoryPage() {
    const sim::PhysicalMemory* memory = TheMachine().physicalMemory();
    Point();
    return memory == nullptr ? 0 : static_cast<ULONG>(memory->Size() / sim::PhysicalMemory::kPageBytes - 1);
}

void HalVlxGetHalRevisionInfo(ComponentVersionRecord* record) {
    Point();
    if (record == nullptr) return;
    *record = ComponentVersionRecord{};
    record->elementId = ELEMENT_ID_ACTIVE_CES;
    record->componentId = COMPONENT_ID_HALX86;
    record->SetNameAscii("halvlx");
    record->version = VersionStamp::Product(4, 0, 159);
}

void HalVlxCallProcessors(PHAL_GENERIC_CALL_ROUTINE routine, ULONG context, KAFFINITY mask) {
    Hal("HalVlxCallProcessors");
    sim::World& world = TheWorld();
    sim::Machine& machine = TheMachine();
    sim::Processor& self = TheProcessor();
    if (routine == nullptr) return;
    auto left = std::make_shared<ULONG>(0);
    for (int n = 0; n < machine.ProcessorCount(); ++n) {
        if ((mask & (KAFFINITY{1} << n)) == 0 || static_cast<ULONG>(n) == self.number) continue;
        ++*left;
        world.RequestInterrupt(machine.processor(static_cast<ULONG>(n)), IPI_LEVEL, [routine, context, left] {
            routine(context);
            --*left;
        });
    }
    if ((mask & (KAFFINITY{1} << self.number)) != 0) {
        world.RunOnProcessor(self, self.irql > IPI_LEVEL ? self.irql : IPI_LEVEL, [routine, context] { routine(context); });
    }
    for (ULONG waited = 0; *left > 0; ++waited) {
        if (waited == kCallProcessorsLimitUs) HalFault(platform::hal::HalCall::CallProcessorsTimeout, "HalVlxCallProcessors");
        KeStallExecutionProcessor(1);
    }
    Point();
}

NTSTATUS HalVlxStartWatchdogTimer(ULONG timeoutMs, PHAL_WATCHDOG_ROUTINE routine) {
    Hal("HalVlxStartWatchdogTimer");
    if (routine == nullptr || timeoutMs == 0) return STATUS_INVALID_PARAMETER;
    platform::hal::VlxHalHost& w = Watchdog();
    w.watchdogRoutine = routine;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10'000;
    SetOwnTimer(&w.watchdog, due, 0, &w.watchdogDpc);
    return STATUS_SUCCESS;
}

void HalVlxCancelWatchdogTimer(ULONG) {
    Hal("HalVlxCancelWatchdogTimer");
    platform::hal::VlxHalHost& w = Watchdog();
    KeCancelTimer(&w.watchdog);
    w.watchdogRoutine = nullptr;
}

void HalVlxSetPerformanceCounter(ULONGLONG value) {
    Hal("HalVlxSetPerformanceCounter");
    Point();
    if (cpu::CeProcessor* cp = cpu::CeProcessor::Find(TheMachine())) cp->cpu().SetMsr(cpu::kMsrTsc, value);
}

PULONG HalVlxGetQiDebugParms() {
    VlxHalState& s = Hal("HalVlxGetQiDebugParms");
    Point();
    return &s.qiDebugFlags;
}

void HalVlxInitSlaveDebugPort() {
    Hal("HalVlxInitSlaveDebugPort");
    TheMachine().DebugPrint("HalVlx: slave debug port: none in this build\n");
}

namespace {
struct RefusePlatformCallbacksHook final : sim::Attachment {
    bool refuse = false;
};
}  // namespace

void platform::hal::TestHookRefusePlatformCallbacks(sim::Machine& machine, bool refuse) {
    machine.Hardware<RefusePlatformCallbacksHook>().refuse = refuse;
}

ULONG HalVlxSetPlatformCallbacks(PVOID table) {
    VlxHalState& s = Hal("HalVlxSetPlatformCallbacks");
    Point();
    if (TheMachine().Hardware<RefusePlatformCallbacksHook>().refuse) return 0;
    if (table == nullptr || *static_cast<const ULONG*>(table) < platform::hal::kPlatformCallbacksMinBytes) return 0;
    s.platformCallbacks = table;
    return 1;
}

void HalVlxStoreScsiContext(PVOID context) {
    Hal("HalVlxStoreScsiContext").scsiContext = context;
    Point();
}

PVOID HalVlxGetScsiContext() {
    const VlxHalState& s = Hal("HalVlxGetScsiContext");
    Point();
    return s.scsiContext;
}

// ---- Processor 1 in dual-processor lockstep ---------------------------------------------------------

namespace {

bool DualWithProcessor1(const VlxHalState& s) {
    return (s.mode & platform::hal::kModeDualLockstep) != 0 && TheMachine().ProcessorCount() >= 2;
}

// Processor 1's cost of one piece of work, charged to it before the work runs.
void ChargeProcessor1Work() {
    sim::World& world = TheWorld();
    const sim::TimeNs ns = platform::hal::kDpWorkNs + world.Random().Below(platform::hal::kDpWorkJitterNs + 1);
    TheMachine().Attach<platform::hal::DpProcessor1Activity>().busyNs += ns;
    world.Charge(ns);
}

// The kernel's service routine of processor 1's connection: the connected routine, at its cost.
BOOLEAN DpServiceInterrupt(PKINTERRUPT interrupt, PVOID context) {
    const VlxHalState* s = platform::hal::StartedHal(TheMachine());
    if (s == nullptr || s->dpServiceRoutine == nullptr) return FALSE;
    ++TheMachine().Attach<platform::hal::DpProcessor1Activity>().interrupts;
    ChargeProcessor1Work();
    return reinterpret_cast<PKSERVICE_ROUTINE>(s->dpServiceRoutine)(interrupt, context);
}

}  // namespace

void platform::hal::TakeProcessor1FromKernel(sim::Machine& machine) {
    if (machine.ProcessorCount() < 2) return;
    sim::Processor& p1 = machine.processor(1);
    if (p1.noThreads) return;
    machine.world().TakeFromThreads(p1);
    machine.DebugPrint("HalVlx: processor 1 taken from the kernel\n");
}

platform::hal::DpProcessor1Activity platform::hal::DpActivity(sim::Machine& machine) {
    const DpProcessor1Activity* a = machine.FindAttachment<DpProcessor1Activity>();
    return a != nullptr ? *a : DpProcessor1Activity{};
}

NTSTATUS HalVlxDpConnectInterrupt(PVOID serviceRoutine, ULONG vector, ULONG processorMask, ULONG mode) {
    VlxHalState& s = Hal("HalVlxDpConnectInterrupt");
    Point();
    if (!DualWithProcessor1(s)) return STATUS_NOT_SUPPORTED;
    if (serviceRoutine == nullptr || processorMask != 2 || mode > 1 || vector < 0x30 || vector > 0x30 + 23) {
        return STATUS_INVALID_PARAMETER;
    }
    if (s.dpServiceRoutine != nullptr) return STATUS_INVALID_DEVICE_STATE;
    platform::hal::TakeProcessor1FromKernel(TheMachine());
    // The device's level as the HAL's vector map gives it (vector 0x30 + bus level).
    const KIRQL level = static_cast<KIRQL>(26 - (vector - 0x30));
    platform::hal::VlxHalHost& host = TheMachine().Attach<platform::hal::VlxHalHost>();
    s.dpServiceRoutine = serviceRoutine;
    const NTSTATUS st = IoConnectInterrupt(&host.dpInterrupt, &DpServiceInterrupt, nullptr, nullptr, vector, level, level,
                                           mode == 0 ? LevelSensitive : Latched, FALSE, processorMask, FALSE);
    if (st != STATUS_SUCCESS) {
        s.dpServiceRoutine = nullptr;
        host.dpInterrupt = nullptr;
        return st;
    }
    ++s.dpInterruptsConnected;
    return STATUS_SUCCESS;
}

BOOLEAN HalVlxDpInsertQueueDpc(PKDPC dpc, PVOID first, PVOID second) {
    VlxHalState& s = Hal("HalVlxDpInsertQueueDpc");
    if (!DualWithProcessor1(s) || dpc == nullptr) {
        HalFault(platform::hal::HalCall::DpInsertQueueDpc, "HalVlxDpInsertQueueDpc");
    }
    sim::Machine& machine = TheMachine();
    if (TheProcessor().number == 0) ++s.dpDpcsQueued;
    if (dpc->Processor != nullptr) {
        ++machine.Attach<platform::hal::DpProcessor1Activity>().refused;
        Point();
        return FALSE;
    }
    sim::Processor& p1 = machine.processor(1);
    dpc->SystemArgument1 = first;
    dpc->SystemArgument2 = second;
    dpc->Processor = &p1;
    TheWorld().QueueDpc(p1, dpc,
                        [dpc] {
                            dpc->Processor = nullptr;
                            ++TheMachine().Attach<platform::hal::DpProcessor1Activity>().dpcs;
                            ChargeProcessor1Work();
                            dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
                        },
                        dpc->Importance == HighImportance);
    Point();
    return TRUE;
}

void HalVlxDpGetP1Stats(PULONG record) {
    VlxHalState& s = Hal("HalVlxDpGetP1Stats");
    if (!DualWithProcessor1(s)) HalFault(platform::hal::HalCall::DpGetP1Stats, "HalVlxDpGetP1Stats");
    Point();
    if (record == nullptr || record[0] != platform::hal::kDpP1StatsBytes) return;
    const ULONG words[11] = {platform::hal::kDpP1StatsBytes, s.dpDpcsQueued, s.dpInterruptsConnected, s.dpListInserts,
                             s.dpListRemoves, s.dpStatsReads, 0, 0, 0, 0, 0};
    for (ULONG i = 0; i < 11; ++i) record[i] = words[i];
    ++s.dpStatsReads;
}
