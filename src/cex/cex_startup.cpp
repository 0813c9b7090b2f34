// The transport's start-up: phase 1 at the driver's entry (the platform driver, the mode, the
// parameters), phase 2 at the function device's add (the pools, SMI, the bug-check callback),
// phase 3 at its start request (the card's resources and bring-up, the configuration, the version
// report and the handshake with the boot IOP, the time-stamp timer and the quantum set-up).
// Nothing here stops the machine with a bug check: a failure shows a framed text on the boot
// screen and restarts the CE through its firmware, at once or after a wait.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/dbg.h"
#include "platform/zic/card.h"
#include "src/cebusfilter/cebf.h"
#include "src/cex/cex_fist.h"
#include "platform/nt/ce_intrinsics.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexinit.c";
constexpr ULONG kFrameHeader = 4 + PacketHeader::kSize;  // control word and PacketHeader
constexpr NTSTATUS kOneProcessorStarted = static_cast<NTSTATUS>(0xC7E6001B);
// Port states of the adapter library.
constexpr ULONG kPortDisabled = 0, kPortActive = 1, kPortOnline = 2;
constexpr ULONG kBootPortState = kPortOnline;
constexpr ULONG kLostCommunicationCondition = 14;
// A STARTUP message's data is the port mask word followed by one credit block for each of the two
// ports.
constexpr ULONG kStartupDataBytes = 4 + 2 * CEX_CREDIT_BLOCK_BYTES;
constexpr ULONG kInfoCeOperation = 4;     // byte 4 bit 0 of the information block
constexpr ULONG kInfoPlatform16Stamp = 24;
constexpr ULONG kIgnoredClient = 39;
constexpr ULONG kPollPauseUs = 1000;

// HalDisplayString takes a non-const string, so the cast is what lets literals be passed.
void Show(const char* text) { HalDisplayString(const_cast<PCHAR>(text)); }

// The start-up error form: the caption and the status in hexadecimal, framed by blank lines.
void ErrorForm(const char* caption, NTSTATUS status) {
    // Eight digits and the terminator fit with room to spare; STATUS_UNSUCCESSFUL, for example,
    // prints as C0000001.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(status));
    Show("\n\nVlxCEX: ");
    Show(caption);
    Show(". Status = 0x");
    Show(hex);
    Show("\n\n");
}

ZIC_ADAPTER* Adapter() { return &CexAdapter(); }

// ---- Phase 3's pieces ---------------------------------------------------------------------------

// The card's port, interrupt and memory from the start request's lists: the port base from the
// raw list, the interrupt and the memory from the translated one.
NTSTATUS TakeResources(PIRP irp) {
    CexState& s = CexS();
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const CM_RESOURCE_LIST* raw = location->Parameters.StartDevice.AllocatedResources;
    const CM_RESOURCE_LIST* translated = location->Parameters.StartDevice.AllocatedResourcesTranslated;
    // Each flag records that its kind of resource was seen. A null or empty list leaves its flags
    // false, and the test after the loops then refuses the start.
    bool port = false, interrupt = false, memory = false;
    if (raw != nullptr && raw->Count != 0) {
        const CM_PARTIAL_RESOURCE_LIST& list = raw->List[0].PartialResourceList;
        for (ULONG i = 0; i < list.Count; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
            if (d.Type != CmResourceTypePort) continue;
            // The loop does not stop at the first port descriptor, so if the list holds several,
            // the last one wins. The same goes for the interrupt and the memory below.
            s.IoBase = static_cast<ULONG>(d.u.Port.Start.QuadPart);
            port = true;
        }
    }
    if (translated != nullptr && translated->Count != 0) {
        const CM_PARTIAL_RESOURCE_LIST& list = translated->List[0].PartialResourceList;
        for (ULONG i = 0; i < list.Count; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
            if (d.Type == CmResourceTypeInterrupt) {
                s.InterruptVector = d.u.Interrupt.Vector;
                s.InterruptLevel = d.u.Interrupt.Level;
                s.InterruptAffinity = static_cast<ULONG>(d.u.Interrupt.Affinity);
                interrupt = true;
            } else if (d.Type == CmResourceTypeMemory) {
                s.MemoryPhysical = static_cast<ULONG>(d.u.Memory.Start.QuadPart);
                s.MemoryLength = d.u.Memory.Length;
                memory = true;
            }
        }
    }
    // All three resources are required, and an interrupt level of 0 is refused too, since level 0
    // is the passive level and no device interrupts there. CexState may already hold some of the
    // values when this fails.
    if (!port || !interrupt || !memory || s.InterruptLevel == 0) return STATUS_INSUFFICIENT_RESOURCES;
    PHYSICAL_ADDRESS start;
    start.QuadPart = s.MemoryPhysical;
    // The card backs the start of its range, and the library reaches no further.
    s.MemoryLength = std::min<ULONG>(s.MemoryLength, platform::zic::kMemorySize);
    // The mapping is uncached so that reads and writes reach the card itself. BringUpAdapter later
    // hands the stored address to the library, so this has to succeed before the adapter is
    // attached.
    PVOID mapped = MmMapIoSpace(start, s.MemoryLength, MmNonCached);
    if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    CexDriver().mappedMemory() = static_cast<PUCHAR>(mapped);
    return STATUS_SUCCESS;
}

// Cuts a 32-bit parameter down to the 16 bits a time-out field holds: 0xFFFFFFFF becomes 0xFFFF,
// and 100 stays 100.
USHORT Low16(ULONG value) { return static_cast<USHORT>(value & 0xFFFF); }

// Connects CexZicIsr in one of two ways: through the HAL for a dual-processor CE, which yields no
// interrupt object, or through IoConnectInterrupt otherwise. Either failure leaves the driver's
// interrupt pointer null and is returned as plain STATUS_UNSUCCESSFUL, so the underlying status is
// lost to the caller.
NTSTATUS ConnectInterrupt() {
    CexState& s = CexS();
    if (s.DualProcessor) {
        if (HalVlxDpConnectInterrupt(reinterpret_cast<PVOID>(&CexZicIsr), s.InterruptVector, 2, 0) != 0) {
            CexDriver().interrupt() = nullptr;
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    PKINTERRUPT& object = CexDriver().interrupt();
    const KIRQL level = static_cast<KIRQL>(s.InterruptLevel);
    // The interrupt's own level also serves as the synchronization level, and the vector is
    // level-sensitive and not shared. No context is passed, so the service routine has to find its
    // state globally.
    const NTSTATUS st = IoConnectInterrupt(&object, &CexZicIsr, nullptr, nullptr, s.InterruptVector, level, level,
                                           LevelSensitive, FALSE, s.InterruptAffinity, FALSE);
    if (st != STATUS_SUCCESS) {
        object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The order matters: the resources supply the port base and mapping, the time-outs are set before
// the attach, and the interrupt is connected only to an attached card. The information block is
// read last but for the features; Configure, the version report and the handshake all depend on
// it.
NTSTATUS BringUpAdapter(PIRP irp) {
    CexState& s = CexS();
    const CexParameters& p = s.Params;
    NTSTATUS st = TakeResources(irp);
    if (st != STATUS_SUCCESS) return st;
    ULONG location[4] = {0, 0, 0, 0};
    // A return of 0 means no card was found. The code after this block counts on CexDelayedReset
    // not coming back, because the location would still be all zeros.
    if (HalVlxGetPciDev(HAL_VLX_PCI_ZIC, location) == 0) {
        Show("\n\nVlxCEX: Unable to find the CE ZIC adapter\n\n");
        CexDelayedReset();
    }
    // Elements 2 and 3 of the location are the bus and the slot; both are kept and used at once to
    // read the card's PCI configuration space.
    s.PciBus = location[2];
    s.PciSlot = location[3];
    HalGetBusData(PCIConfiguration, s.PciBus, s.PciSlot, s.PciConfig, sizeof s.PciConfig);
    // Time-outs 1, 2, 3, 5 and 4: ack, the library's own, freeze, input and xoff; a parameter left
    // at 0xFFFFFFFF passes 0xFFFF, which the library replaces by its default.
    const ULONG first = Low16(p.ZicAckTmo) | 0xFFFFu << 16;
    // Each word packs two time-outs, the first in the low half. With an ack time-out of 100 the
    // first word is 0xFFFF0064; with freeze 5 and input 7 this one is 0x00070005.
    const ULONG second = Low16(p.ZicFreezeTmo) | static_cast<ULONG>(Low16(p.ZicInputTmo)) << 16;
    if (ZicApiSetTimeouts(Adapter(), first, second, Low16(p.ZicXoffTmo)) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ZIC_RECEIVE_QUEUE_MEMORY queues{};
    // The queues are held as guest addresses in CexState, while the library wants host pointers,
    // hence the translation over the full queue length.
    queues.Queue1 = MmCeHostFromGuest(s.ReceiveQueues[0], CEX_RECEIVE_QUEUE_BYTES);
    queues.Length1 = CEX_RECEIVE_QUEUE_BYTES;
    queues.Queue2 = MmCeHostFromGuest(s.ReceiveQueues[1], CEX_RECEIVE_QUEUE_BYTES);
    queues.Length2 = CEX_RECEIVE_QUEUE_BYTES;
    // Attached, not reset: the card keeps its links, so that the IOPs see no peer reset.
    st = ZicApiInitializeAdapter(Adapter(), ZIC_ATTACH_WITHOUT_RESET | ZIC_ROLE_CE, s.IoBase,
                                 CexDriver().mappedMemory(), MmCeHostFromGuest(s.SaveArea, ZIC_WORK_BLOCK_MIN),
                                 ZIC_WORK_BLOCK_MIN, &queues, &CexTranslateRoutine, nullptr);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Could not initialize ZIC adapter", st);
        return STATUS_UNSUCCESSFUL;
    }
    s.AdapterUp = 1;
    ZicApiSetAdapterMode(Adapter(), 1);
    // The service routine can run from the moment this succeeds, so the adapter is attached,
    // marked up and put in mode 1 beforehand.
    if (ConnectInterrupt() != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (ZicApiReadAdapterInfo(Adapter(), s.AdapterInfo) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The registry's feature set is the base; two further parameters can add a bit each but cannot
    // remove one.
    ULONG features = p.ZicFeatures;
    if (p.LocalCeSyserr != 0) features |= ZIC_FEATURE_LOCAL_SYSERR;
    if (p.BptOnDivergence != 0) features |= ZIC_FEATURE_STOP_ON_DIVERGENCE;
    // The disabling call goes first and the enabling call last, so a feature named in both masks
    // has the later call applied to it.
    if (ZicApiDisableFeatures(Adapter(), ZicApiGetDisabledFeatures(Adapter())) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (ZicApiEnableFeatures(Adapter(), features) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Fills in the state that needs the card's information block, and so runs after BringUpAdapter. It
// also has to precede the handshake, because the version report uses HighestPage and the credit
// records must be clear before ports are activated.
NTSTATUS Configure() {
    CexState& s = CexS();
    CexParameters& p = s.Params;
    KeInitializeSpinLock(&s.TableLock);
    // Cleared first so that whatever the HAL does not fill in reads as zero.
    std::memset(s.SynchStatus, 0, sizeof s.SynchStatus);
    HalVlxSynchStatus(s.SynchStatus);
    // Bit 2 of the first element becomes a plain 0 or 1, which QuantumSetup later narrows to a
    // UCHAR for the lockstep initialization without loss.
    s.SynchPending = (s.SynchStatus[0] & 0x4) != 0 ? 1 : 0;
    CexReadBootQualifiers();
    // Only these two bits change; any others already in the word are kept. In ordinary mode
    // QuantumSetup later replaces the whole word.
    s.QuantumRequest = (s.QuantumRequest | CEX_QR_DRAINED) & ~CEX_QR_SEND_IDLE;
    s.HighestPage = CexHighestPage(HalVlxGetMaxMemoryPage(), p.MemSize);
    if ((s.AdapterInfo[kInfoCeOperation] & 1) == 0) {
        Show("\n\nVlxCEX: ZIC adapter is not configured for CE operation\n\n");
        return STATUS_UNSUCCESSFUL;
    }
    s.TimeIncrement = KeQueryTimeIncrement();
    // Only the upper end is limited here: 25000 becomes 10000, and 500 stays 500.
    if (p.QiInterval > 10000) p.QiInterval = 10000;
    // Each record is zeroed before its lock is initialized, so that the lock's state comes from
    // KeInitializeSpinLock and is not overwritten afterwards.
    for (CexCreditRecord& c : s.Credit) {
        std::memset(&c, 0, sizeof c);
        KeInitializeSpinLock(&c.Lock);
    }
    // Stays 0 until CexStartupHandshake has activated the ports.
    s.StartupComplete = 0;
    return STATUS_SUCCESS;
}

// Prepares quantum interrupts along one of two paths: lockstep installs an idle hook and
// initializes the lockstep mechanism, while ordinary mode switches on the card's interrupt-mode
// feature and starts with the configured interval. In both, the card goes to mode 2 and its
// interrupts are enabled before the mechanism is initialized.
NTSTATUS QuantumSetup() {
    CexState& s = CexS();
    const CexParameters& p = s.Params;
    // Its status is not tested: a HAL that keeps no table leaves the CE's clock on its own.
    (void)CexRegisterHalCallbacks();
    if (s.Lockstep) {
        const NTSTATUS st = CexLockstepQiInstallIdleHook();
        if (st != STATUS_SUCCESS) return st;
    } else {
        const NTSTATUS st = ZicApiEnableFeatures(Adapter(), ZIC_FEATURE_INTERRUPT_MODE);
        // A time-out or an adapter failure is reported as a malfunction of the card; any other
        // failure counts as an internal error of the driver.
        if (st == STATUS_ZICAPI_TIMEOUT || st == STATUS_ZICAPI_ADAPTER_FAILURE) {
            CexZicMalfunctionAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), ZIC_FEATURE_INTERRUPT_MODE, 0);
        }
        if (st != STATUS_SUCCESS) CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), ZIC_FEATURE_INTERRUPT_MODE, 0);
    }
    ZicApiSetAdapterMode(Adapter(), 2);
    // DualProcessor has to be tested first, because Lockstep is true for a dual-processor CE as
    // well and would otherwise pick the smaller mask.
    ULONG mask = s.DualProcessor ? 0x800037 : s.Lockstep ? 0x800000 : 0x800007;
    // The two parameters add one bit each. In ordinary mode 0x800007 becomes 0x900007 with
    // LocalCeSyserr set, and 0x980007 with both.
    if (p.LocalCeSyserr != 0) mask |= 0x100000;
    // On a dual-processor CE only the exact value 1 adds the bit, while elsewhere any non-zero
    // value does. A value of 2 therefore counts in single lockstep but not in dual.
    if (p.BptOnDivergence != 0 && (!s.DualProcessor || p.BptOnDivergence == 1)) mask |= 0x80000;
    ZicApiEnableInterrupts(Adapter(), mask);
    if (s.Lockstep) {
        const NTSTATUS st = CexLockstepQiInitialize(static_cast<UCHAR>(s.SynchPending));
        if (st != STATUS_SUCCESS) return st;
        // The idle loop may have halted while this start-up waited: the first quantum runs on
        // only as instructions retire, and in lockstep nothing else would wake it.
        platform::guest::CeResumeIdleForQuantum();
    } else {
        // Nothing has been sent or received yet: the first quantum may start its exchange.
        InterlockedExchange(&s.QuantumRequest, CEX_QR_MAY_START);
        // The request word has to be set before this call, since the first quantum may start its
        // exchange once the mechanism is running.
        const NTSTATUS st = CexOrdinaryQiInitialize(p.QiInterval);
        if (st != STATUS_SUCCESS) return st;
    }
    // Set only when every step before it has succeeded; an early return leaves it untouched.
    s.QiSetupDone = 1;
    return STATUS_SUCCESS;
}

// ---- The handshake --------------------------------------------------------------------------------

PUCHAR ReportBuffer() {
    return static_cast<PUCHAR>(MmCeHostFromGuest(CexS().MessageBuffers[0], CEX_MESSAGE_BUFFER_BYTES[0]));
}
// Each poll reads into this same buffer. An accepted STARTUP stays in it until ActivatePorts has
// read the mask and credit blocks, so no other poll may come in between.
PUCHAR PollBuffer() { return static_cast<PUCHAR>(MmCeHostFromGuest(CexS().MessageBuffers[1], CEX_PRIORITY_BUFFER_BYTES)); }

// Gives the number of body bytes that may be read: the smaller of the length the header claims and
// what really arrived. A header claiming 200 with 60 bytes behind it yields 60.
ULONG BodyLength(const UCHAR* packet, ULONG bytes) {
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &h);
    // The test keeps the unsigned subtraction from wrapping to a huge length when less than a full
    // frame header arrived.
    const ULONG arrived = bytes > kFrameHeader ? bytes - kFrameHeader : 0;
    return h.length < arrived ? h.length : arrived;
}

// A poll's report: the message's control word, its PacketHeader and its first 32 body bytes, as
// far as they arrived; sent at once (no quantum runs yet).
void ReportPoll(USHORT kind, ULONG port, const UCHAR* packet, ULONG bytes) {
    const ULONG most = kFrameHeader + 32;
    CexReportReceived(kind, port, packet, bytes < most ? bytes : most);
    CexSendHeldSyserrs();
}

// Queues a record of both ports' states and sends it at once. A state that cannot be read is
// reported as 0, and if no record buffer is free nothing is sent, leaving only the text on the
// screen.
void ReportPortTransition(ULONG port, bool activating) {
    ULONG states[3] = {0, 0, 0};
    ZicApiGetPortState(Adapter(), 1, &states[1]);
    ZicApiGetPortState(Adapter(), 2, &states[2]);
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    PUCHAR data = record->Frame + 4 + PacketHeader::kSize + SyserrRecord::kDataOffset;
    wire::StoreU32(data, port);
    // The two states share one word, two bits apart, and their order depends on the direction.
    // With port 1 at 1 and port 2 at 2, activating gives 2 * 4 + 1 = 9 and disabling gives 1 * 4 +
    // 2 = 6.
    wire::StoreU32(data + 4, activating ? (states[2] << 2) | states[1] : (states[1] << 2) | states[2]);
    CexQueueSyserr(record, CEX_PORT_STATE_TRANSITION, static_cast<UCHAR>(port));
    CexSendHeldSyserrs();
}

// Ports of the STARTUP mask to Active, the others disabled; then feature 8, then each active
// port's credit block.
void ActivatePorts(const UCHAR* data) {
    CexState& s = CexS();
    const ULONG mask = wire::LoadU32(data);
    s.ActivePortMask = 0;
    for (ULONG port = 1; port <= 2; ++port) {
        // Port 1 is bit 0 and port 2 is bit 1, so a mask of 3 asks for both and a mask of 2 for
        // port 2 alone.
        const ULONG bit = 1u << (port - 1);
        // 0xFF is none of the port states, so a call that leaves this unwritten cannot be taken
        // for one that reached its goal.
        ULONG reached = 0xFF;
        char text[96];
        if (mask & bit) {
            const NTSTATUS st = ZicApiSetPortState(Adapter(), port, kPortActive, &reached);
            if (st == STATUS_SUCCESS && reached == kPortActive) {
                s.ActivePortMask |= bit;
                continue;
            }
            std::snprintf(text, sizeof text, "\n\nVlxCEX: Could not transition IOP%u ZIC port to ACTIVE\n\n", port);
            Show(text);
            ReportPortTransition(port, true);
            // A port that did not reach Active is put to Disabled instead of being left in
            // between. Its bit in ActivePortMask stays clear, so it gets no credit below.
            ZicApiSetPortState(Adapter(), port, kPortDisabled, nullptr);
        } else {
            const NTSTATUS st = ZicApiSetPortState(Adapter(), port, kPortDisabled, &reached);
            if (st == STATUS_SUCCESS && reached == kPortDisabled) {
                s.ActivePortMask &= ~bit;
                continue;
            }
            std::snprintf(text, sizeof text, "\n\nVlxCEX: Could not transition IOP%u ZIC port to DISABLED\n\n", port);
            Show(text);
            ReportPortTransition(port, false);
        }
    }
    const NTSTATUS st = ZicApiEnableFeatures(Adapter(), ZIC_FEATURE_PORTS_CHOSEN);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to initialize the ZIC adapter", st);
        CexDelayedReset();
    }
    // CexStartupPoll has already refused masks naming neither port, so this means that each
    // requested activation failed. The CE has no IOP to talk to and restarts without the wait used
    // above.
    if (s.ActivePortMask == 0) {
        Show("\n\nVlxCEX: Could not transition any IOP ZIC port to ACTIVE\n\n");
        CexResetSequence();
    }
    for (ULONG port = 1; port <= 2; ++port) {
        // The blocks have fixed places: port 1's follows the mask directly and port 2's comes one
        // block later, even if port 1 is not active. The test uses the ports that reached Active,
        // not those that were asked for.
        if (s.ActivePortMask & (1u << (port - 1))) CexActivatePortCredit(port, data + 4 + (port - 1) * CEX_CREDIT_BLOCK_BYTES);
    }
}

}  // namespace

// ---- The restarts ---------------------------------------------------------------------------------------

void CexDelayedReset(ULONG seconds) {
    // The stall takes microseconds, so each turn busy-waits for one second without giving up the
    // processor. With 0 seconds the restart follows at once.
    for (ULONG second = 0; second < seconds; ++second) KeStallExecutionProcessor(1000000);
    CexResetSequence();
}

// Returns the number of the highest page, not a count. The HAL's figure is rounded up to the end
// of its 1024-page block: 16000 gives 15 * 1024 + 1023 = 16383, and 16383 stays as it is.
ULONG CexHighestPage(ULONG halPage, ULONG memSizeMb) {
    ULONG page = halPage;
    // The CE's memory comes in whole 4 MB blocks (1024 pages).
    if ((page + 1) % 1024 != 0) page = (page / 1024) * 1024 + 1023;
    // A memory size that is even and not 0 replaces the HAL's figure altogether, at 256 pages to
    // the megabyte: 64 gives 64 * 256 - 1 = 16383. An odd size is ignored.
    if (memSizeMb != 0 && memSizeMb % 2 == 0) page = memSizeMb * 256 - 1;
    return page;
}

// ---- The version report and the handshake ----------------------------------------------------------------

void CexSendVersionReport() {
    CexState& s = CexS();
    PUCHAR body = ReportBuffer() + kFrameHeader;
    std::memset(body, 0, CeVersionReport::kSize);
    // Pages are 4 KB, so this is the memory size in kilobytes: a highest page of 16383 gives
    // 65536.
    wire::StoreU32(body + 8, (s.HighestPage + 1) * 4);
    wire::StoreU32(body + 12, s.DualProcessor ? 2 : static_cast<ULONG>(KeNumberProcessors));
    ComponentVersionRecord records[CeVersionReport::kRecordCount];
    records[CE_VERSION_RECORD_CEX].elementId = 5;
    records[CE_VERSION_RECORD_CEX].componentId = 260;
    records[CE_VERSION_RECORD_CEX].SetNameAscii("VlxCex");
    records[CE_VERSION_RECORD_CEX].version = CEX_VERSION;
    HalVlxGetHalRevisionInfo(&records[CE_VERSION_RECORD_HAL]);
    records[CE_VERSION_RECORD_ZIC_API].elementId = 5;
    records[CE_VERSION_RECORD_ZIC_API].componentId = 264;
    records[CE_VERSION_RECORD_ZIC_API].SetNameAscii("ZIC API");
    records[CE_VERSION_RECORD_ZIC_API].version = VersionStamp::Product(4, 2, 69);
    records[CE_VERSION_RECORD_PLATFORM16].elementId = 5;
    records[CE_VERSION_RECORD_PLATFORM16].componentId = 274;
    records[CE_VERSION_RECORD_PLATFORM16].SetNameAscii("VlxCep16");
    // This stamp comes from the card's information block, so BringUpAdapter must have read that
    // before the report is built.
    VersionStamp::Decode(std::span<const std::uint8_t>(s.AdapterInfo + kInfoPlatform16Stamp, VersionStamp::kSize),
                         &records[CE_VERSION_RECORD_PLATFORM16].version);
    VlxPlatform32_GetVersion(&records[CE_VERSION_RECORD_PLATFORM32]);
    VlxCeBf_GetVersion(&records[CE_VERSION_RECORD_BUS_FILTER]);
    // The index is the record constant used above, so those constants fix the order of the records
    // in the message.
    for (std::size_t i = 0; i < CeVersionReport::kRecordCount; ++i) {
        records[i].Encode(std::span<std::uint8_t>(body + CeVersionReport::kRecordsOffset + i * ComponentVersionRecord::kSize,
                                                  ComponentVersionRecord::kSize));
    }
    CexSendCeControlMessage(CE_CONTROL_VERSION_REPORT, s.BootPort, CeVersionReport::kSize);
}

// Reads at most one priority message and returns true only for a STARTUP from the boot port with a
// usable mask, which it leaves in the poll buffer. When it returns false, whether for nothing
// there, a rejected message or one handled here, the caller simply polls again.
bool CexStartupPoll() {
    CexState& s = CexS();
    PUCHAR buffer = PollBuffer();
    ULONG length = 0;
    const NTSTATUS st = ZicApiReadPriorityMessage(Adapter(), buffer, CEX_PRIORITY_BUFFER_BYTES, &length);
    if (st == STATUS_ZICAPI_NOTHING_THERE) return false;
    if (st == STATUS_ZICAPI_TIMEOUT || st == STATUS_ZICAPI_ADAPTER_FAILURE) {
        ErrorForm("ZIC adapter malfunction detected", st);
        CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
    }
    // The control word in front is not part of the length the library returns, hence the 4. The
    // cap matters for a message that was too large, because the report below must not read beyond
    // the buffer.
    ULONG bytes = length + 4;
    if (bytes > CEX_PRIORITY_BUFFER_BYTES) bytes = CEX_PRIORITY_BUFFER_BYTES;
    // Taken before the message is checked, because the reports of rejected messages name the port
    // as well.
    const ULONG port = ZicApiMessagePort(buffer);
    if (st == STATUS_ZICAPI_BUFFER_TOO_SMALL) {
        // More than the buffer holds is no message of the handshake.
        Show("\n\nVlxCEX: Received illegal transport packet\n\n");
        ReportPoll(CEX_INVALID_COMMAND, port, buffer, bytes);
        return false;
    }
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unexpected internal error detected", st);
        CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
    }
    // The length is tested first, so the packet kind is read only when a whole header has arrived.
    if (bytes < 4 + PacketHeader::kSize || wire::LoadU32(buffer + 4) != PACKET_KIND_CE_CONTROL) {
        Show("\n\nVlxCEX: Received illegal transport packet\n\n");
        ReportPoll(CEX_INVALID_COMMAND, port, buffer, bytes);
        return false;
    }
    const UCHAR* body = buffer + kFrameHeader;
    const ULONG bodyBytes = BodyLength(buffer, bytes);
    // A body too short for a control header gets code 0 here and is rejected by the length test
    // below whatever size that code has.
    const ULONG code = bodyBytes >= ControlMessage::kHeaderSize ? wire::LoadU32(body + ControlMessage::kCodeOffset) : 0;
    const ULONG size = CeControlBodySize(code);
    // Acted on only when the body holds what its code's handler reads.
    if (bodyBytes < ControlMessage::kHeaderSize || bodyBytes < size) {
        Show("\n\nVlxCEX: Received illegal CE Control packet\n\n");
        ReportPoll(CEX_INVALID_COMMAND, port, buffer, bytes);
        return false;
    }
    // A checksum field of 0 means the sender supplied none, and the test is skipped. Otherwise the
    // checksum covers the size belonging to the code, or the whole body that arrived when that
    // size is 0.
    if (wire::LoadU32(body + ControlMessage::kChecksumOffset) != 0 &&
        !ControlMessageChecksumValid(std::span<const std::uint8_t>(body, size != 0 ? size : bodyBytes))) {
        ReportPoll(CEX_INVALID_CHECKSUM, port, buffer, bytes);
        return false;
    }
    switch (code) {
    case CE_CONTROL_RESET:
        Show("\n\nVlxCEX: Received RESET request from boot IOP\n\n");
        // There is no break because CexDelayedReset ends in the restart sequence; should it ever
        // return, control would run on into the fault-insertion case.
        CexDelayedReset();
    case CE_CONTROL_FAULT_INSERTION:
        CexFaultInsertionControl(wire::LoadU32(body + 8), wire::LoadU32(body + 12));
        return false;
    case CE_CONTROL_STARTUP:
        // Only the boot IOP may start the CE. The same request from the other port is reported
        // with a code of its own, and the wait goes on.
        if (port != s.BootPort) {
            Show("\n\nVlxCEX: Received illegal communication from non-boot IOP\n");
            ReportPoll(CEX_INVALID_COMMAND_SOURCE, port, buffer, bytes);
            return false;
        }
        // A mask that names neither port would disable both and reset the CE: it is as illegal as 0.
        if ((wire::LoadU32(body + 8) & 3) == 0) {
            Show("\n\nVlxCEX: Received illegal STARTUP request from boot IOP\n\n");
            ReportPoll(CEX_INVALID_COMMAND, port, buffer, bytes);
            return false;
        }
        return true;
    default: {
        PacketHeader h;
        PacketHeader::Decode(std::span<const std::uint8_t>(buffer + 4, PacketHeader::kSize), &h);
        // Messages for this client are dropped without a text or a report; other unknown codes get
        // both.
        if (h.xrn.destinationClientId == kIgnoredClient) return false;
        Show("\n\nVlxCEX: Received illegal CE Control packet\n\n");
        ReportPoll(CEX_INVALID_COMMAND, port, buffer, bytes);
        return false;
    }
    }
}

// Sends the version report, then waits for STARTUP with no limit on the time as long as the boot
// port stays online. It returns only after the ports are activated; its failures restart the CE
// instead of returning a status. The delay between polls needs a caller below dispatch level.
void CexStartupHandshake() {
    CexState& s = CexS();
    s.BootPort = wire::LoadU32(s.AdapterInfo);
    // A boot port the card cannot name reaches no boot IOP.
    if (s.BootPort != 1 && s.BootPort != 2) {
        Show("\n\nVlxCEX: Lost communications with boot IOP\n");
        CexDelayedReset(15);
    }
    CexSendVersionReport();
    for (;;) {
        ULONG state = 0;
        const NTSTATUS st = ZicApiGetPortState(Adapter(), s.BootPort, &state);
        // A state that cannot be read, a port no longer online, or the card's own condition each
        // count as lost communication. This is checked before each poll, so a dead link ends the
        // wait.
        if (st != STATUS_SUCCESS || state != kBootPortState ||
            ZicApiCheckCondition(Adapter(), kLostCommunicationCondition, FALSE)) {
            Show("\n\nVlxCEX: Lost communications with boot IOP\n");
            CexDelayedReset(15);
        }
        if (CexStartupPoll()) break;
        // Between polls the thread gives way, so that the CE's other work goes on while it waits.
        LARGE_INTEGER pause;
        // A negative value is a relative time in units of 100 ns: 1000 microseconds * 10 = 10000
        // units, or 1 ms.
        pause.QuadPart = -static_cast<LONGLONG>(kPollPauseUs) * 10;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    static_assert(kStartupDataBytes + 8 <= CEX_PRIORITY_BUFFER_BYTES - kFrameHeader);
    // The 8 skips the control message's header, so the data starts with the same mask word that
    // CexStartupPoll tested.
    ActivatePorts(PollBuffer() + kFrameHeader + 8);
    s.StartupComplete = 1;
}

// ---- The phases -------------------------------------------------------------------------------------------

NTSTATUS CexInitPhase1(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    CexState& s = CexS();
    Show("\n\nVlxCEX: Corvantis CE ZIC Transport ");
    for (const char* piece : {"4", ".", "0", ".", "211", "-", "SP", ".", "EA"}) Show(piece);
    Show(" is initializing\n");
    PlatformCallbackTable* table = nullptr;
    NTSTATUS st = VlxPlatform32_Initialize(&table);
    if (st != STATUS_SUCCESS) {
        ErrorForm("32-bit platform-specific initialization failed", st);
        return STATUS_UNSUCCESSFUL;
    }
    // A longer table than expected is accepted, but a shorter one is refused, because the copy
    // below reads the full structure.
    if (table == nullptr || table->Size < PLATFORM_CALLBACK_TABLE_SIZE) {
        Show("\n\nVlxCEX: 32-bit platform-specific compatibility failure\n\n");
        return STATUS_UNSUCCESSFUL;
    }
    s.PlatformTable = *table;
    // Only the pointer is taken here; the mode byte is read after HalVlxSetQiMode has succeeded.
    const PUCHAR context = HalVlxGetContextBlock();
    if (context == nullptr) {
        ErrorForm("Synchronization initialization failed", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    CexKnotholeInstall();
    st = HalVlxSetQiMode();
    if (st == kOneProcessorStarted) {
        Show("\n\nVlxCEX: Expected dual-processor boot, only one processor started\n");
        return STATUS_UNSUCCESSFUL;
    }
    if (st != STATUS_SUCCESS) {
        ErrorForm("Synchronization initialization failed", st);
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR mode = context[12];
    // Bit 1 outranks bit 0: a value of 2 or 3 gives dual lockstep, 1 gives single lockstep, and 0
    // in both bits gives ordinary mode.
    s.Mode = (mode & 2) != 0 ? CEX_MODE_DUAL_LOCKSTEP : (mode & 1) != 0 ? CEX_MODE_SINGLE_LOCKSTEP : CEX_MODE_ORDINARY;
    s.Lockstep = s.Mode != CEX_MODE_ORDINARY;
    s.DualProcessor = s.Mode == CEX_MODE_DUAL_LOCKSTEP;
    st = CexReadParameters(registryPath);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to read the Windows NT registry", st);
        return st;
    }
    // Scaling comes before bounding, so that the limits are applied to the scaled values.
    CexScaleParameters();
    CexBoundParameters();
    // The boot qualifier can switch this on but not off, and it comes after the registry read so
    // that the read cannot undo it.
    if (HalVlxGetFlexBootQualifier("CEXFIST", nullptr) != 0) s.Params.Fist = 1;
    // The entry points are set last, so a failed phase 1 leaves the driver object without them.
    driverObject->MajorFunction[IRP_MJ_PNP] = &CexDispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = &CexDispatchPower;
    driverObject->DriverExtension->AddDevice = &CexAddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS CexInitPhase2(PDRIVER_OBJECT, PDEVICE_OBJECT) {
    CexState& s = CexS();
    NTSTATUS st = CexBuildPools();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to allocate required resources", st);
        return st;
    }
    // Lockstep is true in both the single and the dual mode, so this runs for either; the
    // processor 1 set-up below is for dual only.
    if (s.Lockstep) VlxPlatform32_SetupSmi(&s.PlatformState);
    Show(".");
    if (s.DualProcessor) {
        st = CexProcessor1Setup();
        if (st != STATUS_SUCCESS) {
            ErrorForm("VlxCex: Unable to initialize ZIC adapter", st);
            return st;
        }
    }
    Show(".");
    if (CexRegisterBugcheckCallback() != STATUS_SUCCESS) {
        ErrorForm("Unable to register BUGCHECK notification", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Runs the steps in the order their data requires: the card, then the state derived from its
// information block, then the handshake, and the quantum mechanism last. Each failing step shows
// its own text and returns its status, and the later steps do not run.
NTSTATUS CexInitPhase3(PDRIVER_OBJECT, PIRP irp) {
    NTSTATUS st = BringUpAdapter(irp);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to initialize the ZIC adapter", st);
        return st;
    }
    Show(".");
    st = Configure();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to complete initialization", st);
        return st;
    }
    st = CexDumpPrepare();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to allocate required resources", st);
        return st;
    }
    st = CexResyncInitialize();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to complete synchronization-related initialization", st);
        return st;
    }
    Show(".");
    // Has no status to test: when it returns, at least one IOP port is active and StartupComplete
    // is set.
    CexStartupHandshake();
    Show(".");
    st = CexSweepInitialize();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to allocate required resources", st);
        return st;
    }
    CexStartTimeStampTimer();
    // Comes after the handshake because CexStartupPoll reads and reports messages directly, on the
    // assumption that no quantum is running yet.
    st = QuantumSetup();
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to initialize QI mechanism", st);
        return st;
    }
    Show(".");
    return STATUS_SUCCESS;
}
