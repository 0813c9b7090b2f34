// The SCP control thread's state machine: the state step, the IOP link to the peer, the peer
// IOP's queue with the admission of the messages that start runs, the status keep-alive, the
// active time stamp, the active loop, and the starters of the protocol threads.
//
// Element states are read and changed synchronised with the transport (Iopx_RunSynchronized), so
// that the fault handler and the transport's interrupt path never see a half-made decision.
// Nothing that may wait (queue spin locks, thread creation, allocation) runs in there: a
// synchronised routine only decides and changes states and flags, and the caller acts on its
// answer afterwards.
#include "src/mon/scp/scpstate.h"

#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ps.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpinit.h"
#include "src/mon/scp/scpjoin.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "include/zicx_service.h"
#include "platform/nt/rtl.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
constexpr KPRIORITY kProtocolThreadPriority = 28;
constexpr ULONG kAllFlags = 0xFFFFFFFF;

// Event formats.
constexpr ULONG kFormatArgument1 = MON_EVENT_DECIMAL_VALUE1;  // 4: to the CEs and the NT log
constexpr ULONG kFormatShutdownRequest = 0x4403;              // not to the CEs nor the NT log, dump word 1

ULONG OvixType() { return Mon().params.OvixType; }
bool OneIopSystem() { return OvixType() == OVIX_ONE_CE_ONE_IOP || OvixType() == OVIX_TWO_CES_ONE_IOP; }

bool OutOfService(ULONG iopState) { return iopState >= IOP_STATE_FAULTED && iopState <= IOP_STATE_SHUTDOWN; }
bool LinkDown(ULONG linkState) { return linkState >= LINK_STATE_FAULTED && linkState <= LINK_STATE_OFFLINE; }
bool LinkUsable(ULONG linkState) { return linkState == LINK_STATE_ONLINE || linkState == LINK_STATE_ACTIVE; }

[[noreturn]] void InternalError(ULONG line, ULONG_PTR parameter) {
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, parameter);
}

struct StateChange {
    ULONG element;
    ULONG state;
};
BOOLEAN SetStateSynch(PVOID argument) {
    const auto& change = *static_cast<const StateChange*>(argument);
    Mon_SetElementState(change.element, change.state);
    return TRUE;
}
void SetState(ULONG element, ULONG state) {
    StateChange change{element, state};
    Iopx_RunSynchronized(SetStateSynch, &change);
}

bool DeadlineNotReached(ULONGLONG since, ULONG seconds) {
    return Scp_TickNow() < since + Scp_SecondsToTicks(seconds);
}

// ---- Sending to the peer ----

// Hands a built message to the transport. A path or route that is down drops it: the peer learns
// nothing, as if the message were lost on the link. Anything else is an inconsistency.
void SendOrDrop(IopPacketDescriptor* packet, ULONG line) {
    const NTSTATUS status = Scp_SendIopMessage(packet);
    if (NT_SUCCESS(status)) return;
    if (status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE) {
        Scp_ReleaseMessage(packet);
        return;
    }
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC, STATUS_VLX_SCP_UNEXPECTED_SEND_STATUS, static_cast<ULONG>(status));
}

IopPacketDescriptor* AllocateOrStop(ULONG code, ULONG bodyBytes, ULONG line) {
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS status = Scp_AllocateIopMessage(code, bodyBytes, &packet);
    if (!NT_SUCCESS(status)) VlxFh_BugCheck(kScpComponent, line, SCP_SRC, STATUS_VLX_NO_MEMORY, bodyBytes);
    return packet;
}

// The IOP initialisation protocol's status message: the answer to a configuration message that
// is not taken.
void AnswerIopInitStatus(NTSTATUS status) {
    IopPacketDescriptor* packet = AllocateOrStop(SCP_CODE_IOP_INIT_STATUS, kScpIopInitStatusBytes, __LINE__);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + 8, Scp().ownIopId);
    wire::StoreU32(body + 12, Mon_StateOf(Scp().ownIopId));
    wire::StoreU32(body + 16, static_cast<ULONG>(status));
    SendOrDrop(packet, __LINE__);
}

// The merge protocol's status message refusing a join request; the automatic-initialisation byte
// 1 lets the peer's SCP try again by itself.
void AnswerMergeRefusal() {
    IopPacketDescriptor* packet = AllocateOrStop(SCP_CODE_MERGE_STATUS, kScpMergeStatusBytes, __LINE__);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + 8, Scp().ownIopId);
    wire::StoreU32(body + 12, Mon_StateOf(Scp().ownIopId));
    wire::StoreU32(body + 16, static_cast<ULONG>(STATUS_VLX_SCP_PROTOCOL_BUSY));
    wire::StoreU32(body + 20, 0);
    body[24] = 1;
    SendOrDrop(packet, __LINE__);
}

// ---- IOP link ----

BOOLEAN MaintainIopLinkSynch(PVOID) {
    switch (OvixType()) {
        case OVIX_ONE_CE_TWO_IOPS:
        case OVIX_TWO_CES_TWO_IOPS: break;
        case OVIX_ONE_CE_ONE_IOP:
        case OVIX_TWO_CES_ONE_IOP: return TRUE;
        default:
            VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, OvixType());
    }
    // An IOP that removed itself and waits to be restarted keeps its link down: a circuit it opened
    // now would end with its restart, and the peer, sending into it, would be left waiting on
    // frames that are never acknowledged.
    if (Mon_StateOfSynch(Scp().ownIopId) == IOP_STATE_SHUTDOWN) return TRUE;
    const ULONG link = Scp_GetLinkId(Scp().peerIopId);
    // A refusal leaves the link as it is; the next pass asks again.
    if (LinkDown(Mon_StateOfSynch(link))) Iopx_SetPathState(link, LINK_STATE_READY);
    if (Mon_StateOfSynch(link) == LINK_STATE_READY) Iopx_SetPathState(link, LINK_STATE_ONLINE);
    return TRUE;
}

// ---- Opening a run ----

struct RunOpening {
    ULONG savedOwnState;
};
BOOLEAN OpenRunSynch(PVOID argument) {
    ScpState& s = Scp();
    s.Word(SCPW_SavedOwnState) = static_cast<const RunOpening*>(argument)->savedOwnState;
    s.Word(SCPW_SavedPeerState) = Mon_StateOfSynch(s.peerIopId);
    s.Word(SCPW_InitOpened) |= 1;
    Mon_SetElementState(s.ownIopId, IOP_STATE_INITIALIZING);
    return TRUE;
}

// Opens an IOP initialisation run in the initiating role. A run still ending (its flag not yet
// cleared) or a shutdown in progress leaves it for a later pass.
void OpenRun(ULONG savedOwnState) {
    if (!Scp_TrySetProtocolFlags(SCP_PROTOCOL_IOP_INIT, SCP_PROTOCOL_IOP_INIT | SCP_PROTOCOL_IOP_SHUTTING_DOWN)) return;
    RunOpening opening{savedOwnState};
    Iopx_RunSynchronized(OpenRunSynch, &opening);
    Scp_StartIopInitThread(SCP_IOP_INIT_INITIATING);
}

// ---- Admission of the peer's messages ----

void RejectCounted(IopPacketDescriptor* packet) { Scp_RejectInvalidIopMessage(Scp().peerIopId, packet, TRUE); }

// A peer's configuration message (code 1) while no IOP initialisation runs.
struct InitAdmission {
    ULONG role = 0;
    bool accepted = false;
};
BOOLEAN AcceptInitSynch(PVOID argument) {
    auto& a = *static_cast<InitAdmission*>(argument);
    ScpState& s = Scp();
    const ULONG peerState = Mon_StateOfSynch(s.peerIopId);
    // The peer may have come back into service since the message was sorted.
    if (!OutOfService(peerState)) return TRUE;
    const ULONG ownState = Mon_StateOfSynch(s.ownIopId);
    s.Word(SCPW_SavedPeerState) = peerState;
    s.Word(SCPW_SavedOwnState) = ownState;
    Mon_SetElementState(s.peerIopId, IOP_STATE_INITIALIZING);
    if (ownState == IOP_STATE_READY || OutOfService(ownState)) {
        Mon_SetElementState(s.ownIopId, IOP_STATE_INITIALIZING);
        a.role = SCP_IOP_INIT_INITIATING;
    } else {
        a.role = SCP_IOP_INIT_ANSWERING;
    }
    a.accepted = true;
    return TRUE;
}

bool CeActive(ULONG ce) { return Mon_StateOf(ce) >= CE_STATE_ACTIVE; }

// A restart interval counts from a removal or a stop that happened; a time of 0 means none did.
bool WithinRestartInterval(ScpWord since, ScpWord intervalSeconds) {
    const ULONGLONG at = Scp_BlockTicks(since);
    return at != 0 && DeadlineNotReached(at, Scp().Word(intervalSeconds));
}

void HandleInitRequest(IopPacketDescriptor* packet) {
    ScpState& s = Scp();
    ScpStateMachine& sm = ScpSm();
    if (!OutOfService(Mon_StateOf(s.peerIopId))) return RejectCounted(packet);

    NTSTATUS answer = STATUS_SUCCESS;
    if (Scp_ProtocolFlags() != 0) {
        answer = STATUS_VLX_SCP_PROTOCOL_BUSY;
    } else if (Mon_StateOf(s.ownIopId) == IOP_STATE_READY && s.Word(SCPW_IopAutoInit) == 0) {
        answer = STATUS_VLX_SCP_IOP_INIT_REFUSED;
    } else if ((CeActive(ELEMENT_ID_CE1) || CeActive(ELEMENT_ID_CE2)) &&
               WithinRestartInterval(SCPW_IopRemovalTime, SCPW_IopRestartInterval)) {
        answer = STATUS_VLX_SCP_PROTOCOL_BUSY;
    } else if (WithinRestartInterval(SCPW_CeOsStopTime, SCPW_TosShutdownIopRestartInterval)) {
        answer = STATUS_VLX_SCP_PROTOCOL_BUSY;
    } else if (!Scp_TrySetProtocolFlags(SCP_PROTOCOL_IOP_INIT, kAllFlags)) {
        // Another protocol started since the flags were read.
        answer = STATUS_VLX_SCP_PROTOCOL_BUSY;
    }
    if (answer == STATUS_SUCCESS) {
        InitAdmission admission;
        Iopx_RunSynchronized(AcceptInitSynch, &admission);
        if (!admission.accepted) {
            Scp_ClearProtocolFlags(SCP_PROTOCOL_IOP_INIT);
            return RejectCounted(packet);
        }
        Scp_InsertQueue(SCP_QUEUE_IOP_INIT, packet);
        Scp_StartIopInitThread(admission.role);
        return;
    }
    Scp_ReleaseMessage(packet);
    if (answer == STATUS_VLX_SCP_IOP_INIT_REFUSED) {
        ++sm.refusedAnswers;
    } else {
        ++sm.busyAnswers;
    }
    AnswerIopInitStatus(answer);
}

// A peer's join request (code 5) while no join or merge runs.
void HandleJoinRequest(IopPacketDescriptor* packet) {
    ScpState& s = Scp();
    const ULONG peerState = Mon_StateOf(s.peerIopId);
    if (peerState != IOP_STATE_INITIALIZED && peerState != IOP_STATE_READY) return RejectCounted(packet);
    Scp_ReleaseMessage(packet);
    // The merge runs alone: the flags become exactly 0x2, and only from none.
    if (Scp_TrySetProtocolFlags(SCP_PROTOCOL_JOIN_MERGE, kAllFlags)) {
        SetState(s.peerIopId, IOP_STATE_JOINING);
        Scp_StartMergeThread();
        return;
    }
    ++ScpSm().mergeRefusals;
    AnswerMergeRefusal();
    SetState(s.peerIopId, IOP_STATE_OFFLINE);
}

// A peer's start of a CE boot (19) or a CE synchronisation (36), decided synchronised.
enum class CeStart { Queue, Start, Refuse };
struct CeStartAdmission {
    ULONG code;
    ULONG runFlag;
    ULONG ceMask;
    CeStart outcome = CeStart::Refuse;
    ULONG refusedCe = 0;
    ULONG refusedState = 0;
};
BOOLEAN AdmitCeStartSynch(PVOID argument) {
    auto& a = *static_cast<CeStartAdmission*>(argument);
    const ULONG flags = Scp_ProtocolFlags();
    if ((flags & a.runFlag) != 0) {
        a.outcome = CeStart::Queue;  // the run has started since the message was sorted
        return TRUE;
    }
    // A synchronisation needs every protocol idle; a boot only needs the CEs free.
    if (a.code == SCP_CODE_CE_SYNCH_START && flags != 0) return TRUE;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((a.ceMask & CeMaskBit(ce)) == 0) continue;
        const ULONG state = Mon_StateOfSynch(ce);
        if (state != CE_STATE_OFFLINE && state != CE_STATE_READY) {
            a.refusedCe = ce;
            a.refusedState = state;
            return TRUE;
        }
    }
    Scp_SetProtocolFlags(a.runFlag);
    a.outcome = CeStart::Start;
    return TRUE;
}

void HandleCeStart(IopPacketDescriptor* packet, ULONG code) {
    const bool boot = code == SCP_CODE_CE_BOOT_START;
    CeStartAdmission a{code, boot ? SCP_PROTOCOL_CE_BOOT : SCP_PROTOCOL_CE_SYNCH, 0};
    // A start too short to name its CEs names none that could take part.
    const bool named = Scp_MessageWord(packet, 2, &a.ceMask);
    if (named) Iopx_RunSynchronized(AdmitCeStartSynch, &a);
    const ScpQueueId queue = boot ? SCP_QUEUE_BOOT_IOP_MESSAGES : SCP_QUEUE_SYNCH_IOP_MESSAGES;
    switch (a.outcome) {
        case CeStart::Queue: Scp_InsertQueue(queue, packet); return;
        case CeStart::Start:
            Scp_InsertQueue(queue, packet);
            if (boot) {
                Scp_StartCeBootThread();
            } else {
                Scp_StartCeSynchThread();
            }
            return;
        case CeStart::Refuse: break;
    }
    // A peer that asks for a CE this IOP holds busy or out of reach disagrees with this IOP's
    // view of the CEs: the fault handler judges the peer, and no run starts here.
    if (boot) {
        ++ScpSm().ceStartRefusals;
        DbgPrint("VLXMON: SCP: peer's CE boot names CE%u in state %u; refused\n", a.refusedCe, a.refusedState);
    }
    Scp_ReleaseMessage(packet);
    VlxFh_ProviderCommFailureEx(kScpComponent, Scp().peerIopId, STATUS_VLX_MON_INVALID_IOP_MESSAGE, code, 0);
}

void ReceiveKeepAlive(IopPacketDescriptor* packet) {
    ScpStateMachine& sm = ScpSm();
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(packet));
    bool replyRequested = false;
    // Words the body does not hold whole keep their last values.
    if (body.size() >= 8 + kScpKeepAliveCounters * 4) {
        for (ULONG i = 0; i < kScpKeepAliveCounters; ++i) sm.peerCounters[i] = wire::LoadU32(body.data() + 8 + 4 * i);
    }
    if (body.size() > kScpKeepAliveReplyOffset) replyRequested = body[kScpKeepAliveReplyOffset] != 0;
    sm.peerCountersTicks = Scp_TickNow();
    ++sm.keepAlivesReceived;
    Scp_ReleaseMessage(packet);
    if (replyRequested) Scp_SendKeepAlive(FALSE);
}

struct CounterRead {
    ULONG counters[kScpKeepAliveCounters];
    NTSTATUS status;
};
BOOLEAN ReadCountersSynch(PVOID argument) {
    auto& read = *static_cast<CounterRead*>(argument);
    const IopxState& x = Iopx();
    if (x.zicAdapterContext == nullptr) {
        for (ULONG& c : read.counters) c = 0xFFFFFFFF;
        read.status = STATUS_SUCCESS;
        return TRUE;
    }
    const ZicxServiceTable* table = x.zicServiceTable;
    read.status = table == nullptr || table->PortStatusWords == nullptr
                      ? STATUS_VLX_INVALID_ARGUMENT
                      : table->PortStatusWords(x.zicAdapterContext, read.counters);
    return TRUE;
}

// ---- The protocol threads ----

ScpThreadRecord& Record(ScpProtocolThread kind) { return ScpSm().threads[kind]; }
void SeamBegins(ScpProtocolThread kind, ULONG argument);

void SeamBegins(ScpProtocolThread kind, ULONG argument);

void ProtocolThread(PVOID context) {
    const auto packed = reinterpret_cast<ULONG_PTR>(context);
    const auto kind = static_cast<ScpProtocolThread>(packed >> 8);
    const auto argument = static_cast<ULONG>(packed & 0xFF);
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kProtocolThreadPriority);
    switch (kind) {
        case SCP_THREAD_IOP_INIT:
            SeamBegins(kind, argument);
            IopInit_Thread(argument);
            ++Record(kind).ends;
            break;
        case SCP_THREAD_JOIN:
        case SCP_THREAD_MERGE:
            SeamBegins(kind, argument);
            if (kind == SCP_THREAD_JOIN) {
                JoinMerg_JoinThread();
            } else {
                JoinMerg_MergeThread();
            }
            ++Record(kind).ends;
            break;
        case SCP_THREAD_CE_BOOT:
            SeamBegins(SCP_THREAD_CE_BOOT, argument);
            CeBoot_Thread();
            ++Record(SCP_THREAD_CE_BOOT).ends;
            break;
        case SCP_THREAD_CE_SYNCH:
            SeamBegins(SCP_THREAD_CE_SYNCH, argument);
            CeSynch_Thread();
            ++Record(SCP_THREAD_CE_SYNCH).ends;
            break;
    }
}

void CreateProtocolThread(ScpProtocolThread kind, ULONG argument) {
    const ULONG_PTR packed = static_cast<ULONG_PTR>(kind) << 8 | (argument & 0xFF);
    HANDLE thread = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ProtocolThread,
                                                 reinterpret_cast<PVOID>(packed));
    if (!NT_SUCCESS(status)) InternalError(__LINE__, static_cast<ULONG>(status));
    ZwClose(thread);
    ++Record(kind).starts;
}

// What a thread body records when it starts.
void SeamBegins(ScpProtocolThread kind, ULONG argument) {
    ScpThreadRecord& r = Record(kind);
    ++r.runs;
    r.lastArgument = argument;
    r.lastPriority = KeQueryPriorityThread(KeGetCurrentThread());
    r.flagsAtRun = Scp_ProtocolFlags();
}

// ---- State step rows ----

enum class Row { Continue, Return };

// Faulted or Disabled: one run from here, when the link comes up and nothing opened one before.
void FaultedRow(ULONG ownState, ULONG link) {
    Scp_MaintainIopLink();
    const ScpState& s = Scp();
    if (Mon_StateOf(link) == LINK_STATE_ONLINE && (s.block[SCPW_InitOpened] & 0xFF) == 0 &&
        s.block[SCPW_IopAutoInitWorking] == 1) {
        OpenRun(ownState);
    }
}

struct StepLocals {
    ULONGLONG readyTicks;
    bool initIntervalPosted = false;
};

Row ReadyRow(ULONG link, StepLocals& locals) {
    Scp_MaintainIopLink();
    ScpState& s = Scp();
    if (LinkUsable(Mon_StateOf(link))) {
        // The link came up while Ready: that counts as the run this IOP opens by itself, even
        // when automatic initialisation keeps it from opening one now.
        if (s.block[SCPW_IopAutoInitWorking] == 1) {
            OpenRun(IOP_STATE_READY);
        } else {
            s.Word(SCPW_SavedOwnState) = IOP_STATE_READY;
            s.Word(SCPW_InitOpened) |= 1;
        }
        return Row::Continue;
    }
    const ULONG peerState = Mon_StateOf(s.peerIopId);
    if (peerState == IOP_STATE_FAULTED || peerState == IOP_STATE_DISABLED) return Row::Return;
    if (Scp_TickNow() >= locals.readyTicks + Scp_SecondsToTicks(s.block[SCPW_IopInitInterval])) {
        if (!locals.initIntervalPosted) {
            locals.initIntervalPosted = true;
            ++ScpSm().initIntervalEvents;
            Scp_PostEvent(STATUS_VLX_SCP_PEER_IOP_NOT_REACHED, kFormatArgument1, IopNumber(s.peerIopId), __LINE__);
        }
        if (s.block[SCPW_IopAutoStart] == 1) return Row::Return;
    }
    return Row::Continue;
}

Row InitializedRow() {
    const ScpState& s = Scp();
    if (s.ownIopId == s.activeIopId) {
        SetState(s.ownIopId, IOP_STATE_ACTIVE);
        return Row::Return;
    }
    // A join or merge still ending keeps the join for a later pass.
    if (!Scp_TrySetProtocolFlags(SCP_PROTOCOL_JOIN_MERGE, SCP_PROTOCOL_JOIN_MERGE)) return Row::Continue;
    SetState(s.ownIopId, IOP_STATE_JOINING);
    Scp_StartJoinThread();
    return Row::Continue;
}

void ShutdownRow() {
    ScpState& s = Scp();
    const ULONG kind = s.block[SCPW_ShutdownKind];
    if ((kind != 1 && kind != 2) || (s.block[SCPW_VsmServiceActive] & 0xFF) == 0) return;
    const ULONGLONG next = Scp_BlockTicks(SCPW_NextShutdownRequestTime);
    const ULONGLONG now = Scp_TickNow();
    if (next != 0 && now <= next) return;
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(kind == 1 ? STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST
                                                    : STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST_NO_RESTART);
    record.flags = kFormatShutdownRequest;
    record.data[0] = s.block[SCPW_IopShutdownRequestInterval];
    Scp_QueueEventOrStop(record, __LINE__);
    ++ScpSm().shutdownRequests[kind - 1];
    Scp_SetBlockTicks(SCPW_NextShutdownRequestTime, now + Scp_SecondsToTicks(s.block[SCPW_IopShutdownRequestInterval]));
}

// A one-IOP system has no peer to initialise with: it comes into service as soon as no protocol
// runs. An IOP held out of service (Faulted, Disabled, Shutdown) stays so until it is enabled or
// restarted; it is not brought back behind the operator's or the fault handler's back.
void StepOneIop() {
    const ScpState& s = Scp();
    for (;;) {
        const ULONG own = Mon_StateOf(s.ownIopId);
        if (Scp_ProtocolFlags() == 0 && (own == IOP_STATE_OFFLINE || own >= IOP_STATE_READY)) break;
        LARGE_INTEGER second;
        second.QuadPart = s.oneSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
    if (Mon_StateOf(s.ownIopId) < IOP_STATE_READY) SetState(s.ownIopId, IOP_STATE_READY);
    SetState(s.ownIopId, IOP_STATE_ACTIVE);
}

void WriteRegistryDword(PCWSTR valueName, ULONG value) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    constexpr char16_t kKey[] = u"Brenmoor\\SCP";
    std::memcpy(d.keyPath, kKey, sizeof kKey);
    const std::size_t chars = platform::WideLength(valueName, kMgmtRegistryNameChars - 1);
    std::memcpy(d.valueName, valueName, chars * sizeof(WCHAR));
    d.valueName[chars] = 0;
    d.value = value;
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
}

}  // namespace

ScpStateMachine& ScpSm() { return platform::CurrentImageData<ScpStateMachine>(); }

ULONGLONG Scp_BlockTicks(ScpWord word) {
    const ScpState& s = Scp();
    return static_cast<ULONGLONG>(s.block[word]) | static_cast<ULONGLONG>(s.block[word + 1]) << 32;
}

void Scp_SetBlockTicks(ScpWord word, ULONGLONG value) {
    ScpState& s = Scp();
    s.block[word] = static_cast<ULONG>(value);
    s.block[word + 1] = static_cast<ULONG>(value >> 32);
}

// ---- State step ----

void Scp_StateStep() {
    ScpState& s = Scp();
    ++s.stateStepRuns;
    Scp_DiscardCeReadyRecords();
    s.block[SCPW_IopAutoInitWorking] = s.block[SCPW_IopAutoInit];

    if (OneIopSystem()) return StepOneIop();

    const ULONG link = Scp_GetLinkId(s.peerIopId);
    // Until this run moves the IOP from Offline to Ready, the peer's interval counts from here.
    StepLocals locals{Scp_TickNow()};
    for (;;) {
        if (!Scp_ProductVersionRead()) Scp_ReadProductVersion();
        Scp_WaitOnWakeEvent();
        ULONG own = Mon_StateOf(s.ownIopId);
        if (own < IOP_STATE_FAULTED || own > IOP_STATE_ACTIVE) InternalError(__LINE__, own);

        Row row = Row::Continue;
        if (own == IOP_STATE_OFFLINE && Scp_ProtocolFlags() == 0) {
            locals.readyTicks = Scp_TickNow();
            SetState(s.ownIopId, IOP_STATE_READY);
            own = IOP_STATE_READY;
        }
        switch (own) {
            case IOP_STATE_FAULTED:
            case IOP_STATE_DISABLED: FaultedRow(own, link); break;
            case IOP_STATE_READY: row = ReadyRow(link, locals); break;
            case IOP_STATE_INITIALIZED: row = InitializedRow(); break;
            case IOP_STATE_SHUTDOWN: ShutdownRow(); break;
            case IOP_STATE_ACTIVE: row = Row::Return; break;
            default: break;  // Offline with a protocol running, Initializing, Joining: the runs move it
        }
        if (row == Row::Return) return;
        Scp_ServicePeerQueue();
    }
}

void Scp_MaintainIopLink() { Iopx_RunSynchronized(MaintainIopLinkSynch, nullptr); }

// ---- Peer queue ----

void Scp_HandlePeerControlMessage(IopPacketDescriptor* packet) {
    const ULONG code = Scp_MessageCode(packet);
    switch (code) {
        case SCP_CODE_IOP_INIT_CONFIG: return HandleInitRequest(packet);
        case SCP_CODE_JOIN_REQUEST: return HandleJoinRequest(packet);
        case SCP_CODE_CE_BOOT_START:
        case SCP_CODE_CE_SYNCH_START: return HandleCeStart(packet, code);
        case SCP_CODE_STATUS_KEEPALIVE: return ReceiveKeepAlive(packet);
        default:
            // The sorting hands over no other code.
            InternalError(__LINE__, code);
    }
}

void Scp_ServicePeerQueue() {
    ScpState& s = Scp();
    Scp_MaintainIopLink();
    while (Scp_DispatchPeerMessage(Scp_HandlePeerControlMessage)) {
    }
    if (Mon_StateOf(s.ownIopId) >= IOP_STATE_ACTIVE) Scp_UpdateActiveTimeStamp();
    if (OneIopSystem() || !LinkUsable(Mon_StateOf(Scp_GetLinkId(s.peerIopId)))) return;
    const ScpStateMachine& sm = ScpSm();
    if (Scp_TickNow() > sm.lastKeepAliveSentTicks + Scp_SecondsToTicks(s.block[SCPW_ZicIntStatusUpdateInterval])) {
        Scp_SendKeepAlive(FALSE);
    }
}

BOOLEAN Scp_SendKeepAlive(BOOLEAN replyRequested) {
    ScpStateMachine& sm = ScpSm();
    // A keep-alive that cannot go now is due again after the interval, as one that went would be:
    // no resource shortage or link outage makes the control thread send any faster.
    const ULONGLONG now = Scp_TickNow();
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS allocated = Scp_AllocateIopMessage(SCP_CODE_STATUS_KEEPALIVE, kScpKeepAliveBytes, &packet);
    if (allocated == STATUS_VLX_NO_MEMORY || allocated == STATUS_INSUFFICIENT_RESOURCES) {
        ++sm.keepAliveRetries;
        sm.lastKeepAliveSentTicks = now;
        return FALSE;
    }
    if (!NT_SUCCESS(allocated)) InternalError(__LINE__, static_cast<ULONG>(allocated));

    CounterRead read{};
    Iopx_RunSynchronized(ReadCountersSynch, &read);
    if (!NT_SUCCESS(read.status)) {
        Scp_ReleaseMessage(packet);
        sm.lastKeepAliveSentTicks = now;
        return FALSE;
    }
    std::uint8_t* body = Scp_MessageBody(packet).data();
    for (ULONG i = 0; i < kScpKeepAliveCounters; ++i) wire::StoreU32(body + 8 + 4 * i, read.counters[i]);
    body[kScpKeepAliveReplyOffset] = replyRequested ? 1 : 0;

    const NTSTATUS status = Scp_SendIopMessage(packet);
    sm.lastKeepAliveSentTicks = now;
    if (NT_SUCCESS(status)) {
        ++sm.keepAlivesSent;
        return TRUE;
    }
    if (status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE) {
        Scp_ReleaseMessage(packet);
        return FALSE;
    }
    if (status == STATUS_VLX_NO_MEMORY || status == STATUS_INSUFFICIENT_RESOURCES) {
        Scp_ReleaseMessage(packet);
        ++sm.keepAliveRetries;
        return FALSE;
    }
    InternalError(__LINE__, static_cast<ULONG>(status));
}

void Scp_UpdateActiveTimeStamp() {
    ScpState& s = Scp();
    const ULONGLONG now = Scp_TickNow();
    if (now <= Scp_BlockTicks(SCPW_LastTimeStampTime) + Scp_SecondsToTicks(s.block[SCPW_ActiveIopTimeStampInterval])) {
        return;
    }
    Scp_SetBlockTicks(SCPW_LastTimeStampTime, now);
    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    const auto stamp = static_cast<ULONGLONG>(systemTime.QuadPart);
    s.block[SCPW_ActiveIopTimeStampLow] = static_cast<ULONG>(stamp);
    s.block[SCPW_ActiveIopTimeStampHigh] = static_cast<ULONG>(stamp >> 32);
    WriteRegistryDword(u"ActiveIopTimeStamp.LowPart", s.block[SCPW_ActiveIopTimeStampLow]);
    WriteRegistryDword(u"ActiveIopTimeStamp.HighPart", s.block[SCPW_ActiveIopTimeStampHigh]);
    ++ScpSm().activeTimeStamps;
}

// ---- Active loop ----

BOOLEAN Scp_ActivePass() {
    const ULONG own = Scp().ownIopId;
    auto leaves = [own] { return OutOfService(Mon_StateOf(own)); };
    if (Mon_StateOf(own) == IOP_STATE_INITIALIZED || leaves()) return FALSE;
    Scp_ServicePeerQueue();
    if (leaves()) return FALSE;
    Scp_ScanCes();
    if (leaves()) return FALSE;
    Scp_ServiceNode5Queue();
    if (leaves()) return FALSE;
    Scp_ServiceCeQueue(ELEMENT_ID_CE1);
    if (OvixType() == OVIX_TWO_CES_TWO_IOPS || OvixType() == OVIX_TWO_CES_ONE_IOP) {
        if (leaves()) return FALSE;
        Scp_ServiceCeQueue(ELEMENT_ID_CE2);
    }
    return TRUE;
}

void Scp_ActiveLoop() {
    ++Scp().activeLoopRuns;
    for (;;) {
        if (!Scp_ProductVersionRead()) Scp_ReadProductVersion();
        if (!Scp_ActivePass()) return;
        Scp_WaitOnWakeEvent();
    }
}

// ---- Protocol thread starters ----

void Scp_StartIopInitThread(ULONG role) {
    if (role != SCP_IOP_INIT_INITIATING && role != SCP_IOP_INIT_ANSWERING) InternalError(__LINE__, role);
    Scp_SetProtocolFlags(SCP_PROTOCOL_IOP_INIT);
    CreateProtocolThread(SCP_THREAD_IOP_INIT, role);
}

void Scp_StartJoinThread() { CreateProtocolThread(SCP_THREAD_JOIN, 0); }

void Scp_StartMergeThread() { CreateProtocolThread(SCP_THREAD_MERGE, 0); }

void Scp_StartCeBootThread() { CreateProtocolThread(SCP_THREAD_CE_BOOT, 0); }

void Scp_StartCeSynchThread() {
    Scp_SetProtocolFlags(SCP_PROTOCOL_CE_SYNCH);
    CreateProtocolThread(SCP_THREAD_CE_SYNCH, 0);
}

// ---- Seams ----

