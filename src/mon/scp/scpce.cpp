// The SCP's work for the CEs while the own IOP is in service: the CE-ready records, the CE scan,
// the node-5 queue, the queue of each CE with its boot and synchronisation routing, the CSI link
// and CE activity watches, and the urgent exchange.
//
// The ready records, the CE data records and the run flags change under the SCP spin lock. The
// code-2 and code-56 decisions need that lock and synchronisation with the transport both: they
// take the lock first, then synchronise (mon/mon.h gives the order). Nothing here takes the SCP
// spin lock while synchronised: a processor holding it at dispatch level can take the transport's
// interrupt, whose service would then spin on a synchronised caller spinning on the lock.
#include "src/mon/scp/scpce.h"

#include <cstring>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/version.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;

// The CE ready report version this IOP takes.
constexpr ULONG kCeReadyVersion = 2;
// The urgent notice's code and size, and the polled receive buffer.
constexpr ULONG kUrgentNoticeCode = 46;
constexpr ULONG kUrgentNoticeBytes = 12;
constexpr ULONG kUrgentReceiveBytes = 512;
// How long the urgent exchange lets the adapter work between two polls.
constexpr ULONG kUrgentPollMicroseconds = 100;
// Body layout of a diagnostic report.
constexpr std::size_t kDiagValue1 = 8;
constexpr std::size_t kDiagValue2 = 10;
constexpr std::size_t kDiagValue3 = 12;
constexpr std::size_t kDiagStatus = 20;
constexpr std::size_t kDiagText = 24;
// Layout of a relayed removal (kind 4, codes 29 and 30).
constexpr std::size_t kRemovalLocalByte = 20;   // code 30
constexpr std::size_t kRemovalCeDisable = 24;   // code 29
constexpr std::size_t kRemovalIopDisable = 25;  // code 30

// Event format words.
constexpr ULONG kFormatCeArgument = MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1;  // 5
constexpr ULONG kFormatTwoDumpWords = MON_EVENT_DUMP_DATA1 | (MON_EVENT_DUMP_DATA1 << 1);
constexpr ULONG kFormatFourDumpWords = kFormatTwoDumpWords | (MON_EVENT_DUMP_DATA1 << 2) | (MON_EVENT_DUMP_DATA1 << 3);

ULONG CeIndex(ULONG ce) { return ce - ELEMENT_ID_CE1; }

bool OutOfService(ULONG ceState) {
    return ceState == CE_STATE_FAULTED || ceState == CE_STATE_DISABLED || ceState == CE_STATE_OFFLINE;
}

// When the element's state last changed, from the element-state table.
ULONGLONG LastChange(ULONG element) {
    for (const ElementStateEntry& e : Mon().elements) {
        if (e.elementId == element) return e.tickCount;
    }
    VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_INTERNAL_ERROR, element);
}

bool AnyCeActive() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Mon_StateOf(ce) >= ELEMENT_STATE_ACTIVE) return true;
    }
    return false;
}

ULONG Setting(ScpWord word) { return Scp().block[word]; }

ULONG OwnIop() { return Scp().ownIopId; }
ULONG PeerIop() { return Scp().peerIopId; }

// The CEs of the configuration as a mask (bit 0 CE1); 0 for a type the SCP does not know.
ULONG ConfiguredCes(ULONG ovixType) {
    switch (ovixType) {
        case 0:
        case 1: return 0x1;
        case 2:
        case 18: return 0x3;
        case 3: return 0x7;
        default: return 0;
    }
}

void ReleaseIfAny(IopPacketDescriptor* packet) {
    if (packet != nullptr) Scp_ReleaseMessage(packet);
}

// Takes the packet out of a record and clears it; the caller holds the lock.
IopPacketDescriptor* ClearRecordLocked(CeReadyRecord& r) {
    IopPacketDescriptor* packet = r.packet;
    r = CeReadyRecord{};
    return packet;
}

bool RecordHoldsPacket(ULONG ce) {
    ScpCeState& s = ScpCe();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    const bool holds = s.ready[CeIndex(ce)].packet != nullptr;
    KeReleaseSpinLock(&Scp().lock, old);
    return holds;
}

ULONGLONG ReadyTime(ULONG ce) {
    ScpCeState& s = ScpCe();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    const ULONGLONG t = s.ready[CeIndex(ce)].packet != nullptr ? s.ready[CeIndex(ce)].readyTime : 0;
    KeReleaseSpinLock(&Scp().lock, old);
    return t;
}

// Fills a CE's ready record with its report. A record still holding an earlier report gives that
// packet back, so that a CE that reports twice before the scan empties its record leaks nothing.
void FillReadyRecord(ULONG ce, IopPacketDescriptor* packet) {
    ScpCeState& s = ScpCe();
    const ULONGLONG now = Scp_TickNow();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    IopPacketDescriptor* earlier = ClearRecordLocked(s.ready[CeIndex(ce)]);
    CeReadyRecord& r = s.ready[CeIndex(ce)];
    r.packet = packet;
    r.readyTime = now;
    r.deadline = now + Scp_SecondsToTicks(Setting(SCPW_CeBootCeMessageTimer));
    r.lastRefusal = 0;
    KeReleaseSpinLock(&Scp().lock, old);
    ReleaseIfAny(earlier);
}

struct SetStateCall {
    ULONG element;
    ULONG state;
};
BOOLEAN SetStateSynchronized(PVOID argument) {
    const auto* call = static_cast<SetStateCall*>(argument);
    Mon_SetElementState(call->element, call->state);
    return TRUE;
}
void SetState(ULONG element, ULONG state) {
    SetStateCall call{element, state};
    Iopx_RunSynchronized(SetStateSynchronized, &call);
}

// An SCP event from a synchronised caller, from the management reserve; an event that cannot be
// submitted stops the IOP.
void QueueEventSynch(const MonitorEventRecord& record, ULONG line) {
    const NTSTATUS status = ScpMgmt_QueueEventSynch(record);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheckSynch(kMonitorComponent, line, SCP_SRC_CE, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                            static_cast<ULONG>(status));
    }
}

// ---- Ready records and the scan ----

void StartCeSynch() {
    // The starter sets flag 0x8 itself before it creates the thread.
    Scp_StartCeSynchThread();
}

// The CE boot with MultiBootFlag: every CE of the configuration that may boot is waited for,
// but no longer than CeMultiBootWaitInterval after the latest ready report.
void ScanMultiBoot(const ULONG (&states)[kScpCeCount]) {
    const ULONG configured = ConfiguredCes(Mon().params.OvixType);
    if (configured == 0) {
        VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT,
                            Mon().params.OvixType);
    }
    ULONG expected = 0;
    ULONG readySet = 0;
    LONGLONG latest = 0;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const ULONG state = states[CeIndex(ce)];
        const bool mayBoot = (configured & CeMaskBit(ce)) != 0 || state == CE_STATE_READY;
        if (!mayBoot || !CeBoot_CheckAdmission(ce)) continue;
        if ((configured & CeMaskBit(ce)) != 0 && (state == CE_STATE_OFFLINE || state == CE_STATE_READY)) {
            expected |= CeMaskBit(ce);
        }
        if (state == CE_STATE_READY) {
            readySet |= CeMaskBit(ce);
            const LONGLONG readyTime = static_cast<LONGLONG>(ReadyTime(ce));
            if (readyTime > latest) latest = readyTime;
        }
    }
    if (readySet != 0 && readySet == expected) {
        Scp_StartCeBoot();
        return;
    }
    const ULONGLONG wait = Scp_SecondsToTicks(Setting(SCPW_CeMultiBootWaitInterval));
    if (latest != 0 && Scp_TickNow() > static_cast<ULONGLONG>(latest) + wait) {
        Scp_StartCeBoot();
        return;
    }
    Scp_CheckReadyDeadlines();
}

// ---- Node-5 queue ----

struct FlagCall {
    ULONG kind;          // in: code-2 shutdown kind
    bool set = false;    // out (code 56): this call set flag 0x80
};

// Code 2: the CE operating system begins to shut down. The caller holds the SCP spin lock.
BOOLEAN ShutdownBeginsSynchronized(PVOID argument) {
    auto* call = static_cast<FlagCall*>(argument);
    bool active = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) active = active || Mon_StateOfSynch(ce) >= ELEMENT_STATE_ACTIVE;
    if (active) {
        Scp_SetProtocolFlags(SCP_PROTOCOL_CE_OS_SHUTDOWN);
        Scp().block[SCPW_PendingCeShutdownKind] = call->kind;
    }
    return TRUE;
}

// Code 56: the CE operating system stopped. Only the first notice while a CE is active acts. The
// caller holds the SCP spin lock.
BOOLEAN OsStoppedSynchronized(PVOID argument) {
    auto* call = static_cast<FlagCall*>(argument);
    bool active = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) active = active || Mon_StateOfSynch(ce) >= ELEMENT_STATE_ACTIVE;
    if (active && Scp_TrySetProtocolFlags(SCP_PROTOCOL_TELL_DSL_SHUTDOWN, SCP_PROTOCOL_TELL_DSL_SHUTDOWN)) {
        if ((Scp_SetProtocolFlags(SCP_PROTOCOL_CE_OS_SHUTDOWN) & SCP_PROTOCOL_CE_OS_SHUTDOWN) == 0) {
            Scp().block[SCPW_PendingCeShutdownKind] = 3;
        }
        call->set = true;
    }
    if (call->set) {
        MonitorEventRecord event{};
        event.eventCode = static_cast<ULONG>(STATUS_VLX_SCP_CE_OS_STOPPED);
        event.flags = OwnIop() != Scp().activeIopId ? MON_EVENT_NOT_TO_CES : 0;
        QueueEventSynch(event, __LINE__);
    }
    return TRUE;
}

// A decision made under the SCP spin lock and synchronised with the transport: the lock first,
// then the synchronisation (the monitor's lock order), never the other way round.
void RunUnderScpLockSynchronized(PKSYNCHRONIZE_ROUTINE routine, FlagCall* call) {
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    Iopx_RunSynchronized(routine, call);
    KeReleaseSpinLock(&Scp().lock, old);
}

void OsStopped(IopPacketDescriptor* packet) {
    FlagCall call{0};
    RunUnderScpLockSynchronized(OsStoppedSynchronized, &call);
    Scp_ReleaseMessage(packet);
    if (!call.set || !AnyCeActive()) return;
    Scp_CallDslCallback(1);
    Scp_CallDslCallback(3);
    if (OwnIop() != Scp().activeIopId || Mon_StateOf(ELEMENT_ID_CE1) < ELEMENT_STATE_ACTIVE ||
        Mon_StateOf(ELEMENT_ID_CE2) < ELEMENT_STATE_ACTIVE) {
        return;
    }
    // The CEs' operating system is gone: one CE of the pair goes, as an operator's removal would
    // take it, so that the other can be booted again alone.
    const ULONG ce = Scp_SelectElementToRemoveSynchronized(ELEMENT_ID_CE1, ELEMENT_ID_CE2, 0);
    Scp_PostEvent(STATUS_VLX_SCP_CE_OS_STOPPED_REMOVING_CE, MON_EVENT_DECIMAL_VALUE1, ce, __LINE__);
    MonVsm_RemoveCe(MonVsmCeRemoval{ce, 1, 0});
}

struct InvalidPacketCall {
    ULONG code;
};
BOOLEAN InvalidActivePacketEventSynchronized(PVOID argument) {
    const auto* call = static_cast<InvalidPacketCall*>(argument);
    MonitorEventRecord event{};
    event.eventCode = static_cast<ULONG>(STATUS_VLX_SCP_INVALID_ACTIVE_CE_PACKETS);
    event.flags = kFormatTwoDumpWords;
    event.data[0] = ELEMENT_ID_ACTIVE_CES;
    event.data[1] = call->code;
    QueueEventSynch(event, __LINE__);
    return TRUE;
}

void CountInvalidActivePacket(ULONG code) {
    if (VlxFh_ThresholdEventLog(kScpComponent, u"InvalidActiveCePackets", 0, 0, 1) != STATUS_VLX_FH_THRESHOLD_EXCEEDED) {
        return;
    }
    InvalidPacketCall call{code};
    Iopx_RunSynchronized(InvalidActivePacketEventSynchronized, &call);
    FhReportCeCommFailure(ELEMENT_ID_ACTIVE_CES, 1, static_cast<ULONG>(STATUS_VLX_SCP_INVALID_ACTIVE_CE_PACKETS), 0);
}

void CeDataRecord(IopPacketDescriptor* packet);

void ServiceNode5Message(IopPacketDescriptor* packet) {
    const ULONG code = Scp_MessageCode(packet);
    if (!AnyCeActive()) CountInvalidActivePacket(code);
    ULONG word2 = 0;
    switch (code) {
        case CE_CONTROL_OS_SHUTDOWN: {
            Scp_MessageWord(packet, 2, &word2);
            FlagCall call{word2};
            RunUnderScpLockSynchronized(ShutdownBeginsSynchronized, &call);
            Scp_ReleaseMessage(packet);
            return;
        }
        case CE_CONTROL_MEMORY_SWEEP: Scp_ReleaseMessage(packet); return;
        case CE_CONTROL_COMPONENT_VERSION: {
            const std::span<const std::uint8_t> body = Scp_MessageBody(packet);
            ComponentVersionRecord record;
            if (body.size() < 8 ||
                !NT_SUCCESS(ComponentVersionRecord::Decode(body.subspan(8), &record))) {
                Scp_ReportIllegalCeMessage(packet, __LINE__);
                return;
            }
            Mon_StoreComponentRevision(record);
            Scp_ReleaseMessage(packet);
            return;
        }
        case CE_CONTROL_OS_STOPPED: OsStopped(packet); return;
        case CE_CONTROL_CE_DATA: CeDataRecord(packet); return;
        case CE_CONTROL_COUNTERS:
        case CE_CONTROL_CREDIT_STATS:
            if (Scp_MessageWord(packet, 2, &word2) && word2 == OwnIop()) {
                Scp_InsertQueue(SCP_QUEUE_CE_OS_CONTROL, packet);
            } else {
                Scp_ReleaseMessage(packet);
            }
            return;
        default: Scp_ReportIllegalCeMessage(packet, __LINE__); return;
    }
}

// ---- One CE's queue ----

bool IsSynchRunCode(ULONG code) {
    return (code >= 8 && code <= 17) || code == 26 || code == 43 || code == 44 || code == 45 || code == 50 ||
           code == 51 || code == 53;
}

bool IsBootRunCode(ULONG code) {
    return code == 1 || code == 17 || code == 20 || code == 21 || code == 26 || code == 27 || code == 28 ||
           code == 32 || (code >= 34 && code <= 39) || (code >= 42 && code <= 46);
}

ScpQueueId CeQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1 + CeIndex(ce)); }
ScpQueueId BootQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1_BOOT + CeIndex(ce)); }
ScpQueueId SynchQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1_SYNCH + CeIndex(ce)); }

bool LinkOutOfService(ULONG ce) { return Mon_StateOf(Scp_GetLinkId(ce)) <= LINK_STATE_OFFLINE; }

// A keep-alive (code 47): a Ready CE's record lives on and the engine hears of it; otherwise it
// waits in the code-47 queue for the run that asked for it.
void Keepalive(ULONG ce, IopPacketDescriptor* packet) {
    if (Mon_StateOf(ce) != CE_STATE_READY) {
        Scp_InsertQueue(SCP_QUEUE_CE_CODE47, packet);
        return;
    }
    ScpCeState& s = ScpCe();
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_CeBootCeMessageTimer));
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    s.ready[CeIndex(ce)].deadline = deadline;
    KeReleaseSpinLock(&Scp().lock, old);
    BootSync_AnswerCeKeepalive(ce, packet);
}

// Takes a ready report: the CE records get it, the record holds the packet, the CE is Ready.
void TakeReadyReport(ULONG ce, IopPacketDescriptor* packet) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(packet));
    // Only a whole ready record describes the CE; a shorter report is a malformed message.
    if (body.size() < CE_READY_SIZE) {
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return;
    }
    (void)CeRecord_Store(ce, body.subspan(CeReadyReport::kBodyOffset, kCeReadyRecordBytes));
    FillReadyRecord(ce, packet);
    SetState(ce, CE_STATE_READY);
    Scp_PostEvent(STATUS_VLX_SCP_CE_READY, kFormatCeArgument, ce, __LINE__);
}

void BootRouting(ULONG ce, IopPacketDescriptor* packet, ULONG code) {
    const ULONG state = Mon_StateOf(ce);
    if (code == CE_CONTROL_READY && OutOfService(state)) {
        if (LinkOutOfService(ce) || state != CE_STATE_OFFLINE) {
            Scp_ReleaseMessage(packet);
            return;
        }
        // A report too short to carry its version is no report of the version this IOP takes.
        ULONG version = 0;
        Scp_MessageWord(packet, 2, &version);
        if (version != kCeReadyVersion) {
            MonitorEventRecord event{};
            event.eventCode = static_cast<ULONG>(STATUS_VLX_SCP_CE_READY_BAD_VERSION);
            event.flags = kFormatCeArgument | kFormatTwoDumpWords;
            event.value1 = ce;
            event.data[0] = kCeReadyVersion;
            event.data[1] = version;
            Scp_QueueEventOrStop(event, __LINE__);
            ScpCe().readyRefused[ce - ELEMENT_ID_CE1] = true;
            // The report is refused and the CE stays Offline; it is not reported to the fault
            // handler as a communication failure: the version is the CE's software, not a fault of
            // its link or of an IOP, and with both CEs reporting it the directed failures of all
            // their links took out an IOP.
            Scp_ReleaseMessage(packet);
            return;
        }
        TakeReadyReport(ce, packet);
        return;
    }
    if (code == CE_CONTROL_KEEPALIVE && state == CE_STATE_READY) {
        Keepalive(ce, packet);
        return;
    }
    if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_BOOT) != 0) {
        Scp_InsertQueue(BootQueue(ce), packet);
        return;
    }
    Scp_ReportIllegalCeMessage(packet, __LINE__);
}

void SynchRouting(ULONG ce, IopPacketDescriptor* packet, ULONG code) {
    const ULONG state = Mon_StateOf(ce);
    if (code == CE_CONTROL_READY && OutOfService(state)) {
        if (state != CE_STATE_OFFLINE) {
            Scp_ReleaseMessage(packet);
            return;
        }
        TakeReadyReport(ce, packet);
        return;
    }
    if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_SYNCH) != 0) {
        Scp_InsertQueue(SynchQueue(ce), packet);
        return;
    }
    Scp_ReportIllegalCeMessage(packet, __LINE__);
}

// Appends the hexadecimal digits of `value` (no leading zeros) while room is left.
void AppendHex(WCHAR* out, ULONG& used, ULONG room, ULONG value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    WCHAR digits[8];
    ULONG n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (n != 0 && used < room) out[used++] = digits[--n];
}

// The diagnostic report's insertion strings: the CE's number, "Y" or "N", then the text with its
// placeholders filled, then two zero characters. The text is taken only up to the end of the
// body and only as far as the strings' buffer holds it. Answers the string count.
ULONG BuildDiagStrings(ULONG ce, NTSTATUS status, const ULONG (&values)[3], std::span<const std::uint8_t> text,
                       WCHAR (&out)[kScpDiagStringChars], ULONG* usedChars) {
    ULONG used = 0;
    out[used++] = static_cast<WCHAR>(u'0' + ce);
    out[used++] = 0;
    out[used++] = status == STATUS_VLX_DIAG_NOT_AVAILABLE ? u'N' : u'Y';
    out[used++] = 0;
    // Room for the text; three zero characters always follow it.
    const ULONG room = kScpDiagStringChars - 3;
    ULONG counter = 0;
    std::size_t i = 0;
    while (i < text.size() && text[i] != 0 && used < room) {
        const std::uint8_t c = text[i];
        if (c == '?' && i + 1 < text.size() && text[i + 1] != 0) {
            if (counter <= 2) AppendHex(out, used, room, values[counter]);
            ++counter;
            i += 2;
            continue;
        }
        if (c == '|') {
            ++counter;
            out[used++] = counter == 1 ? u' ' : 0;
            ++i;
            continue;
        }
        // Also a "?" with nothing after it: a literal question mark.
        out[used++] = static_cast<WCHAR>(c);
        ++i;
    }
    for (int z = 0; z < 3; ++z) out[used++] = 0;
    // Every "?" counts without making a string; empty strings fill up to the count the event is
    // given, as far as the buffer goes, so that the event keeps its strings.
    ULONG count = counter + 3;
    ULONG terminated = 0;
    for (ULONG k = 0; k < used; ++k) terminated += out[k] == 0 ? 1 : 0;
    while (terminated < count && used < kScpDiagStringChars) {
        out[used++] = 0;
        ++terminated;
    }
    if (terminated < count) count = terminated;
    *usedChars = used;
    return count;
}

void DiagnosticReport(ULONG ce, IopPacketDescriptor* packet) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(packet);
    if (body.size() < kDiagText) {
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return;
    }
    const ULONG values[3] = {wire::LoadU16(body.data() + kDiagValue1), wire::LoadU16(body.data() + kDiagValue2),
                             wire::LoadU16(body.data() + kDiagValue3)};
    const auto status = static_cast<NTSTATUS>(wire::LoadU32(body.data() + kDiagStatus));
    if (values[0] == 0 && values[1] == 0 && values[2] == 0) {
        Scp_PostEvent(STATUS_VLX_SCP_CE_DIAG_EMPTY, kFormatCeArgument, ce, __LINE__);
    } else {
        WCHAR strings[kScpDiagStringChars];
        ULONG used = 0;
        const ULONG count = BuildDiagStrings(ce, status, values, body.subspan(kDiagText), strings, &used);
        const NTSTATUS code = values[2] != 0 ? STATUS_VLX_SCP_CE_DIAG_INFORMATION : STATUS_VLX_SCP_CE_DIAG_WARNING;
        ULONG dump[4] = {values[0], values[1], values[2], static_cast<ULONG>(status)};
        PVOID event = nullptr;
        if (NT_SUCCESS(VlxEvtP_GetEventBuffer(0, &event)) && event != nullptr) {
            VlxEvtP_SetRequiredEventFields(event, OwnIop(), 14, u"VlxMon", kMonitorComponent, static_cast<ULONG>(code), 0);
            VlxEvtP_PostEventBuffer(EVTP_POST_NOT_TO_CES, event, 0, 0, sizeof dump, dump, count,
                                    used * static_cast<ULONG>(sizeof(WCHAR)), strings);
        }
    }
    if (status == STATUS_VLX_IO_FAILURE) {
        MonitorEventRecord event{};
        event.eventCode = static_cast<ULONG>(STATUS_VLX_SCP_CE_DIAG_IO_FAILURE);
        event.flags = kFormatCeArgument | kFormatFourDumpWords;
        event.value1 = ce;
        event.data[0] = values[0];
        event.data[1] = values[1];
        event.data[2] = values[2];
        event.data[3] = static_cast<ULONG>(status);
        Scp_QueueEventOrStop(event, __LINE__);
    }
    Scp_ReleaseMessage(packet);
}

void CeDataRecord(IopPacketDescriptor* packet) {
    const ULONG source = packet->node;
    ULONG words[kScpCeDataWords];
    // Word 2, then words 4-14: the record is taken only whole.
    bool whole = Scp_MessageWord(packet, 2, &words[0]);
    for (ULONG i = 1; i < kScpCeDataWords && whole; ++i) whole = Scp_MessageWord(packet, 3 + i, &words[i]);
    // A CE pair in lockstep sends it compared (from node 5): the record of each of its active CEs.
    const bool pair = source == ELEMENT_ID_ACTIVE_CES;
    if (whole && (source == ELEMENT_ID_CE1 || source == ELEMENT_ID_CE2 || pair)) {
        bool takes[2];
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            takes[CeIndex(ce)] = pair ? Mon_StateOf(ce) >= ELEMENT_STATE_ACTIVE : source == ce;
        }
        ScpCeState& s = ScpCe();
        KIRQL old;
        KeAcquireSpinLock(&Scp().lock, &old);
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            if (takes[CeIndex(ce)]) std::memcpy(s.ceData[CeIndex(ce)], words, sizeof words);
        }
        KeReleaseSpinLock(&Scp().lock, old);
    }
    Scp_ReleaseMessage(packet);
}

struct RemovalCall {
    ULONG code;
    ULONG element;
    ULONG modeOrReason;
    ULONG localRemoval;
    bool disable;
    NTSTATUS status;
};

BOOLEAN RelayedRemovalSynchronized(PVOID argument) {
    auto* call = static_cast<RemovalCall*>(argument);
    call->status = call->code == MGMT_CODE_REMOVE_IOP
                       ? Scp_RemoveIop(call->element, call->modeOrReason, static_cast<UCHAR>(call->localRemoval), 0)
                       : Scp_RemoveCe(call->element, call->modeOrReason);
    if (call->status == STATUS_SUCCESS && call->disable) Scp_DisableElement(call->element);
    return TRUE;
}

// A management order a CE relays (kind 4): remove an IOP (30) or a CE (29), guarded by the
// complement of the element word.
void RelayedRemoval(IopPacketDescriptor* packet) {
    const ULONG code = Scp_MessageCode(packet);
    const std::span<const std::uint8_t> body = Scp_MessageBody(packet);
    ULONG element = 0, complement = 0, word4 = 0;
    const ULONG needed = code == MGMT_CODE_REMOVE_IOP ? kMgmtBodyRemoveIop : kMgmtBodyRemoveCe;
    if ((code != MGMT_CODE_REMOVE_IOP && code != MGMT_CODE_REMOVE_CE) || body.size() < needed ||
        !Scp_MessageWord(packet, 2, &element) || !Scp_MessageWord(packet, 3, &complement) ||
        !Scp_MessageWord(packet, 4, &word4) || complement != ~element) {
        Scp_ReleaseMessage(packet);
        return;
    }
    RemovalCall call{code, element, word4, 0, false, STATUS_SUCCESS};
    if (code == MGMT_CODE_REMOVE_IOP) {
        call.localRemoval = body[kRemovalLocalByte];
        call.disable = body[kRemovalIopDisable] == 1;
    } else {
        call.disable = body[kRemovalCeDisable] == 1;
    }
    // Only an element of the element-state table can be removed: a CE message naming another
    // (the CE or IOP groups, an unknown id) is a fault of the sender, not of this IOP.
    const bool known = code == MGMT_CODE_REMOVE_IOP ? ElementIsIop(element) : ElementIsCe(element);
    if (!known) {
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return;
    }
    Iopx_RunSynchronized(RelayedRemovalSynchronized, &call);
    if (!NT_SUCCESS(call.status)) {
        // A removal that a CE's message cannot bring about leaves this IOP as it is.
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return;
    }
    Scp_ReleaseMessage(packet);
}

// Serves one packet of a CE's queue; false when the rest of the queue waits for the next pass.
bool ServiceCeMessage(ULONG ce, IopPacketDescriptor* packet) {
    const ULONG kind = packet->header.kind;
    if (kind == PACKET_KIND_IOP_CONTROL) {
        RelayedRemoval(packet);
        return true;
    }
    if (kind != PACKET_KIND_CE_CONTROL) {
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return false;
    }
    if (LinkOutOfService(ce)) {
        Scp_ReleaseMessage(packet);
        return true;
    }
    const ULONG code = Scp_MessageCode(packet);
    if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_SYNCH) != 0 && IsSynchRunCode(code)) {
        SynchRouting(ce, packet, code);
        return true;
    }
    if (IsBootRunCode(code)) {
        BootRouting(ce, packet, code);
        return true;
    }
    switch (code) {
        case CE_CONTROL_DIAGNOSTIC_REPORT: DiagnosticReport(ce, packet); break;
        case CE_CONTROL_STATUS: Scp_InsertQueue(SCP_QUEUE_CE_CODE48, packet); break;
        case CE_CONTROL_KEEPALIVE: Keepalive(ce, packet); break;
        case CE_CONTROL_DIVERGENT_COUNTERS: Scp_InsertQueue(SCP_QUEUE_CE_OS_CONTROL, packet); break;
        case CE_CONTROL_CE_DATA: CeDataRecord(packet); break;
        default: Scp_ReleaseMessage(packet); break;
    }
    return true;
}

BOOLEAN WatchCsiLinksSynchronized(PVOID) {
    Scp_WatchCsiLinksSynch();
    return TRUE;
}
BOOLEAN WatchCeActivitySynchronized(PVOID kind) {
    *static_cast<ULONG*>(kind) = Scp_WatchCeActivitySynch();
    return TRUE;
}

// ---- The urgent exchange ----

ULONGLONG MicrosecondsNow() {
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const ULONGLONG f = frequency.QuadPart > 0 ? static_cast<ULONGLONG>(frequency.QuadPart) : 1;
    return static_cast<ULONGLONG>(counter.QuadPart) / f * 1'000'000ULL +
           static_cast<ULONGLONG>(counter.QuadPart) % f * 1'000'000ULL / f;
}

bool AnyCeActiveSynch() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Mon_StateOfSynch(ce) >= ELEMENT_STATE_ACTIVE) return true;
    }
    return false;
}

NTSTATUS UrgentExchange(ULONG value) {
    // The ports of the active CEs: CE1's (port 1) first.
    ULONG ports[2];
    ULONG portCount = 0;
    if (Mon_StateOfSynch(ELEMENT_ID_CE1) >= ELEMENT_STATE_ACTIVE) ports[portCount++] = 1;
    if (Mon_StateOfSynch(ELEMENT_ID_CE2) >= ELEMENT_STATE_ACTIVE) ports[portCount++] = 2;
    if (portCount == 0) return STATUS_VLX_NO_ACTIVE_CE;

    const ZicxServiceTable* table = Iopx().zicServiceTable;
    PVOID context = Iopx().zicAdapterContext;
    // Without the ZIC transport's polled service there is no adapter to send through.
    if (table == nullptr || table->CommandBufferSend4 == nullptr || table->PolledPriorityReceive == nullptr) {
        return STATUS_VLX_SCP_URGENT_ADAPTER_FAULT;
    }

    std::uint8_t notice[kUrgentNoticeBytes] = {};
    wire::StoreU32(notice + 4, kUrgentNoticeCode);
    wire::StoreU32(notice + 8, value);
    SealControlMessage(notice);
    const ULONG peer = PeerIop();
    const ULONG peerNumber = peer == ELEMENT_ID_IOP1 ? 1 : 2;

    bool sent = false;
    for (ULONG i = 0; i < portCount && !sent; ++i) {
        const ULONG port = ports[i];
        // The target flags choose the own port (the CE's card it goes to), the port flags the
        // port of that card which relays it on to the peer.
        const NTSTATUS status = table->CommandBufferSend4(context, notice, kUrgentNoticeBytes, PACKET_KIND_IOP_CONTROL,
                                                          port == 1 ? 0x1 : 0x2, peerNumber);
        if (NT_SUCCESS(status)) {
            sent = true;
            break;
        }
        if (table->SyserrPending != nullptr && table->SyserrPending(context)) return STATUS_VLX_SCP_URGENT_ADAPTER_FAULT;
        FhReportCeCommFailureSynch(port, 2, static_cast<ULONG>(STATUS_VLX_SCP_CE_URGENT_SEND_FAILED),
                                       kUrgentNoticeCode << 16 | 1);
    }
    if (!sent) return STATUS_VLX_IO_FAILURE;

    const ULONG timerMs = Setting(SCPW_IopSynchEventTimer);
    const ULONGLONG deadline = MicrosecondsNow() + static_cast<ULONGLONG>(timerMs) * 1000;
    std::uint8_t answer[kUrgentReceiveBytes];
    while (MicrosecondsNow() < deadline) {
        ULONG length = 0, source = 0, kind = 0;
        BOOLEAN syserrPending = FALSE;
        const NTSTATUS status =
            table->PolledPriorityReceive(context, answer, sizeof answer, &length, &source, &kind, &syserrPending);
        if (NT_SUCCESS(status)) {
            const ULONG held = length < sizeof answer ? length : static_cast<ULONG>(sizeof answer);
            const ULONG code = ControlMessageCode(std::span<const std::uint8_t>(answer, held));
            if (kind == PACKET_KIND_IOP_CONTROL) {
                if (code == CE_CONTROL_KEEPALIVE) return STATUS_SUCCESS;
                FhProviderCommFailureSynch(kScpComponent, peer, STATUS_VLX_SCP_URGENT_BAD_ANSWER, 29);
                return Mon_StateOfSynch(OwnIop()) < ELEMENT_STATE_ACTIVE ? STATUS_VLX_NOT_ACTIVE : STATUS_SUCCESS;
            }
            FhReportCeCommFailureSynch(source, 2, static_cast<ULONG>(STATUS_VLX_SCP_CE_URGENT_SEND_FAILED),
                                           kind << 16 | 25);
            if (!AnyCeActiveSynch()) return STATUS_VLX_NO_ACTIVE_CE;
            continue;
        }
        if (syserrPending) return STATUS_VLX_SCP_URGENT_ADAPTER_FAULT;
        KeStallExecutionProcessor(kUrgentPollMicroseconds);
    }
    FhProviderCommFailureSynch(kScpComponent, peer, STATUS_VLX_SCP_URGENT_NO_ANSWER, timerMs << 16 | 30);
    return STATUS_VLX_IO_FAILURE;
}

}  // namespace

// ---- State ----

ScpCeState& ScpCe() { return platform::CurrentImageData<ScpCeState>(); }

PKSPIN_LOCK Scp_CeRecordsLock() { return &Scp().lock; }

void Scp_ClearReadyRefusal(NTSTATUS refusal) {
    for (CeReadyRecord& r : ScpCe().ready) {
        KIRQL old;
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        if (r.lastRefusal == static_cast<ULONG>(refusal)) r.lastRefusal = 0;
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    }
}

void Scp_ActivateCeSynch(ULONG ce, ULONG link, ULONG linkBefore) {
    constexpr ULONG kCsiLinkActive = 6;
    const ScpState& scp = Scp();
    const CsiLinkReport report{scp.ownIopId, Mon_StateOfSynch(scp.ownIopId), scp.activeIopId, link, linkBefore,
                               kCsiLinkActive};
    (void)ScpMgmt_SubmitCsiLinkReportSynch(report);
    Mon_SetElementState(ce, ELEMENT_STATE_ACTIVE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    CeRecord_SetWord(ce, CEREC_ACTIVATION_TIME, static_cast<ULONG>(now.QuadPart));
    CeRecord_SetWord(ce, CEREC_ACTIVATION_TIME + 4, static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) >> 32));
    ScpRemoval().activationTime[ce - ELEMENT_ID_CE1] = static_cast<ULONGLONG>(now.QuadPart);
}

void Scp_EmptyCeReadyRecord(ULONG ce) {
    if (!ElementIsCe(ce)) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    ScpCeState& s = ScpCe();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    IopPacketDescriptor* packet = ClearRecordLocked(s.ready[CeIndex(ce)]);
    KeReleaseSpinLock(&Scp().lock, old);
    ReleaseIfAny(packet);
}

bool Scp_GetCeDataRecord(ULONG ce, ULONG (&out)[kScpCeDataWords]) {
    if (ce != ELEMENT_ID_CE1 && ce != ELEMENT_ID_CE2) return false;
    ScpCeState& s = ScpCe();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    std::memcpy(out, s.ceData[CeIndex(ce)], sizeof out);
    KeReleaseSpinLock(&Scp().lock, old);
    return true;
}

void Scp_DiscardCeReadyRecords() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) Scp_EmptyCeReadyRecord(ce);
}

void Scp_StartCeBoot() {
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
    KeReleaseSpinLock(&Scp().lock, old);
    Scp_StartCeBootThread();
}

void Scp_CheckReadyDeadlines() {
    if ((Scp_ProtocolFlags() & (SCP_PROTOCOL_CE_BOOT | SCP_PROTOCOL_CE_SYNCH)) != 0) return;
    ScpCeState& s = ScpCe();
    const ULONGLONG now = Scp_TickNow();
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        KIRQL old;
        KeAcquireSpinLock(&Scp().lock, &old);
        CeReadyRecord& r = s.ready[CeIndex(ce)];
        IopPacketDescriptor* expired = (r.packet != nullptr && now > r.deadline) ? ClearRecordLocked(r) : nullptr;
        KeReleaseSpinLock(&Scp().lock, old);
        if (expired == nullptr) continue;
        FhReportCeCommFailure(ce, 3, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_RESPONDING), 0);
        Scp_ReleaseMessage(expired);
    }
}

void Scp_ScanCes() {
    ULONG states[kScpCeCount];
    bool anyReady = false;
    bool anyActive = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const ULONG state = Mon_StateOf(ce);
        states[CeIndex(ce)] = state;
        anyReady = anyReady || state == CE_STATE_READY;
        anyActive = anyActive || state >= ELEMENT_STATE_ACTIVE;
        // A CE that left Ready either left service or was taken into a run that no longer needs
        // its report; a CE between Ready and active keeps it for the run that holds it.
        if (state != CE_STATE_READY && (OutOfService(state) || state >= ELEMENT_STATE_ACTIVE) && RecordHoldsPacket(ce)) {
            Scp_EmptyCeReadyRecord(ce);
        }
    }
    if (!anyReady) return;

    // A peer that just became Ready may be about to join: its CEs' boot waits for it.
    const ULONG peer = PeerIop();
    if (Mon_StateOf(peer) == IOP_STATE_READY &&
        Scp_TickNow() < LastChange(peer) + Scp_SecondsToTicks(Setting(SCPW_IopJoinWaitDelay))) {
        return;
    }
    if (Scp_ProtocolFlags() != 0) {
        Scp_CheckReadyDeadlines();
        return;
    }

    if (anyActive) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            const ULONG other = ce == ELEMENT_ID_CE1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1;
            if (RecordHoldsPacket(ce) && states[CeIndex(other)] >= ELEMENT_STATE_ACTIVE && CeSynch_IsEligible(ce)) {
                StartCeSynch();
                return;
            }
        }
        // No synchronisation takes CE3 into a running pair: a CE3 waiting here is a configuration
        // this IOP cannot serve.
        if (RecordHoldsPacket(ELEMENT_ID_CE3)) {
            VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, 0);
        }
        Scp_CheckReadyDeadlines();
        return;
    }

    if (Setting(SCPW_MultiBootFlag) == 0) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if (RecordHoldsPacket(ce) && CeBoot_CheckAdmission(ce)) {
                Scp_StartCeBoot();
                return;
            }
        }
        // A Ready CE that no boot admits must still be reported once its deadline passes.
        Scp_CheckReadyDeadlines();
        return;
    }
    ScanMultiBoot(states);
}

void Scp_ServiceNode5Queue() {
    while (IopPacketDescriptor* packet = Scp_RemoveQueue(SCP_QUEUE_NODE5)) ServiceNode5Message(packet);
}

void Scp_ServiceCeQueue(ULONG ce) {
    if (!ElementIsCe(ce)) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_INTERNAL_ERROR, ce);
    Iopx_RunSynchronized(WatchCsiLinksSynchronized, nullptr);
    while (IopPacketDescriptor* packet = Scp_RemoveQueue(CeQueue(ce))) {
        if (!ServiceCeMessage(ce, packet)) break;
    }
    // The report is queued after leaving synchronised execution: the fault handler's spin lock
    // and its own synchronised run come before it in the lock order.
    ULONG kind = 0;
    Iopx_RunSynchronized(WatchCeActivitySynchronized, &kind);
    if (kind != 0) {
        FhReportCeCommFailure(ELEMENT_ID_ACTIVE_CES, kind, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_RESPONDING), 0);
    }
}

void Scp_WatchCsiLinksSynch() {
    const ScpState& scp = Scp();
    ULONG order[kScpCeCount];
    ULONG count = 0;
    switch (Mon().params.OvixType) {
        case 3: order[count++] = ELEMENT_ID_CE3; [[fallthrough]];
        case 2:
        case 18: order[count++] = ELEMENT_ID_CE2; [[fallthrough]];
        case 0:
        case 1: order[count++] = ELEMENT_ID_CE1; break;
        default:
            VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_SCP_INTERNAL_ERROR,
                                Mon().params.OvixType);
    }
    const ULONGLONG now = Scp_TickNow();
    for (ULONG i = 0; i < count; ++i) {
        const ULONG ce = order[i];
        if (Mon_StateOfSynch(ce) != CE_STATE_OFFLINE) continue;
        const ULONG link = Scp_GetLinkId(ce);
        const ULONG linkState = Mon_StateOfSynch(link);
        const ULONGLONG changed = LastChange(link);
        if (linkState == LINK_STATE_OFFLINE &&
            now > changed + Scp_SecondsToTicks(scp.block[SCPW_CeInterconnectDelay]) &&
            NT_SUCCESS(Iopx_SetPathState(link, LINK_STATE_READY))) {
            const CsiLinkReport report{scp.ownIopId, Mon_StateOfSynch(scp.ownIopId), scp.activeIopId, link, linkState,
                                       LINK_STATE_READY};
            const NTSTATUS status = ScpMgmt_SubmitCsiLinkReportSynch(report);
            if (!NT_SUCCESS(status)) {
                VlxFh_BugCheckSynch(kMonitorComponent, __LINE__, SCP_SRC_CE, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                                    static_cast<ULONG>(status));
            }
        }
        // A CE whose ready report was refused for its version while its link was up did report;
        // its version keeps it out, not its link (reported, both CEs' links took out an IOP). The
        // mark lasts until the link goes out of service.
        bool& refused = ScpCe().readyRefused[ce - ELEMENT_ID_CE1];
        if (LinkOutOfService(ce)) refused = false;
        // One time-out is one report: the fault handler has it, and every later pass (one after
        // each CE's queue) would only repeat it, event after event, until the link changes.
        ULONGLONG& reported = ScpCe().readyTimeoutReported[ce - ELEMENT_ID_CE1];
        if (linkState == LINK_STATE_ONLINE && !refused && reported != changed + 1 &&
            now > changed + Scp_SecondsToTicks(scp.block[SCPW_CeReadyTimeoutInterval])) {
            reported = changed + 1;
            FhReportCeCommFailureSynch(ce, 3, static_cast<ULONG>(STATUS_VLX_SCP_CE_READY_TIMEOUT),
                                           scp.block[SCPW_CeReadyTimeoutInterval]);
        }
    }
}

ULONG Scp_WatchCeActivitySynch() {
    ScpCeState& s = ScpCe();
    const ZicxServiceTable* table = Iopx().zicServiceTable;
    const ULONGLONG count = table != nullptr ? table->comparedMessages : 0;
    const ULONGLONG now = Scp_TickNow();
    const ULONG flags = Scp_ProtocolFlags();
    if ((flags & SCP_PROTOCOL_CE_SYNCH) != 0 || Scp_PeerTupleRemoved()) {
        s.activityCount = count;
        s.activityTime = now;
        s.activitySilenceReported = false;
        return 0;
    }
    if (!AnyCeActiveSynch()) {
        s.activitySilenceReported = false;
        return 0;
    }
    if (count != s.activityCount || s.activityTime == 0) {
        s.activityCount = count;
        s.activityTime = now;
        s.activitySilenceReported = false;
        return 0;
    }
    const ULONG timerMs = (flags & SCP_PROTOCOL_TELL_DSL_SHUTDOWN) != 0 ? Setting(SCPW_CeDumpCeActivityTimer)
                                                                         : Setting(SCPW_CeActivityTimer);
    if (now < s.activityTime + Scp_MillisecondsToTicks(timerMs)) return 0;
    // One silence is one report: the fault handler has it, and every later pass (one after each
    // CE's queue) would only repeat it until the CEs talk again.
    if (s.activitySilenceReported) return 0;
    s.activitySilenceReported = true;
    ULONG activeIops = 0;
    for (ULONG iop = ELEMENT_ID_IOP1; iop <= ELEMENT_ID_IOP3; ++iop) activeIops += Mon_StateOfSynch(iop) >= ELEMENT_STATE_ACTIVE;
    return activeIops >= 2 ? 1 : 2;
}

NTSTATUS Scp_UrgentExchange(ULONG value) {
    ScpMessageState& msg = ScpMsg();
    ++msg.urgentExchanges;
    msg.lastUrgentValue = value;
    const NTSTATUS result = UrgentExchange(value);
    ScpCeState& s = ScpCe();
    ++s.urgentResults;
    s.lastUrgentResult = result;
    if (!NT_SUCCESS(result)) DbgPrint("VLXMON: SCP: urgent exchange ended with %08X Scp_UrgentExchange\n", result);
    return result;
}

