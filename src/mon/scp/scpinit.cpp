// The IOP initialisation protocol (codes 1-4 between the two SCPs).
//
// A run is a straight sequence of sends and waits. Every received message is read only after its
// body has been found to hold its code's size whole: the peer's configuration message is 11028
// bytes of its SCP block, client table and platform name, and codes 1-4 carry no body checksum,
// so a short one is a protocol error rather than a read past its buffer.
//
// Element states and the events of a run's end change synchronised with the transport, through
// reserved management requests; the events of the run's steps go through ordinary requests.
#include "src/mon/scp/scpinit.h"

#include <cstring>
#include <initializer_list>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"

namespace {

constexpr ULONG kScpComponent = 25;
// Named only when a registry write cannot be submitted; the other stops and the threshold counts
// here go under component 25.
constexpr ULONG kMonitorComponent = 18;

// Event flags: not to the CEs (0x1), argument 1 and 2 in decimal (0x4, 0x8), dump words (0x400 on).
constexpr ULONG kFlagsElement = 0x5;
// 0x1 + 0x4 + 0x8: both arguments are shown in decimal and the event stays away from the CEs. The
// answering variants drop 0x1, so 0xC is the same event let through to them.
constexpr ULONG kFlagsTwoElements = 0xD;
constexpr ULONG kFlagsTwoElementsAnswering = 0xC;
constexpr ULONG kFlagsElementAnswering = 0x4;
// 0x400 adds one dump word, so an event posted with these flags carries one entry in its data
// list.
constexpr ULONG kFlagsOwnRun = 0x405;
constexpr ULONG kFlagsPeerRun = 0x404;
constexpr ULONG kFlagsProductFlags = 0xC05;
// Four dump words (0x400, 0x800, 0x1000 and 0x2000) and no decimal argument, which is why the
// decision events pass 0 for both values.
constexpr ULONG kFlagsDecision = 0x3C01;

ULONG Own() { return Scp().ownIopId; }
ULONG Peer() { return Scp().peerIopId; }
ULONG Number(ULONG iop) { return IopNumber(iop); }
ULONG Setting(ScpWord word) { return Scp().block[word]; }
bool OwnDown() { return Scp_IsIopDown(Own()) != FALSE; }

// A range test: it relies on the link states from Faulted to Offline being numbered without a gap
// that holds a working state. A new link state placed between them would count as down.
bool LinkDown(ULONG state) { return state >= LINK_STATE_FAULTED && state <= LINK_STATE_OFFLINE; }

// For code outside synchronised execution. The line passed on is this helper's own, so a stop
// reported from here does not tell which caller posted the event.
void Post(NTSTATUS code, ULONG flags, ULONG value1, ULONG value2 = 0, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventOrStop(Scp_Event(code, flags, value1, value2, data), __LINE__);
}

// From synchronised code: a reserved request; none free skips the event, not the state change.
void PostSynch(NTSTATUS code, ULONG flags, ULONG value1, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventSynchOrStop(Scp_Event(code, flags, value1, 0, data), __LINE__, SCP_SRC_INIT);
}

// Submits one value under the SCP key as a management request. A refused submission stops the IOP,
// but the outcome of the write itself is not looked at here. The copy of the key includes its
// terminator; the value name is cut at kMgmtRegistryNameChars - 1 characters and then terminated.
void WriteScpDword(const char16_t* name, ULONG value) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    constexpr char16_t kKey[] = u"Brenmoor\\SCP";
    std::memcpy(d.keyPath, kKey, sizeof kKey);
    int i = 0;
    for (; name[i] != 0 && i < kMgmtRegistryNameChars - 1; ++i) d.valueName[i] = name[i];
    d.valueName[i] = 0;
    d.value = value;
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_INIT, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
}

// Enters synchronised execution for one state change. Code that is already inside a synchronised
// block calls Mon_SetElementState directly instead, so that several changes and their event form
// one step.
void SetStateSynch(ULONG element, ULONG state) {
    Scp_RunSynchronized([&] { Mon_SetElementState(element, state); });
}

// ---- Messages ----

IopPacketDescriptor* NewMessage(ULONG code, ULONG bytes) {
    // Never answers null: a failed allocation stops the IOP, so callers use the packet unchecked.
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS status = Scp_AllocateIopMessage(code, bytes, &packet);
    if (!NT_SUCCESS(status) || packet == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_INIT, STATUS_VLX_NO_MEMORY, bytes);
    }
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + 8, Own());
    // The sender's state at the moment of building. The answering side reads this word from the
    // code-3 reply's counterpart when it reports a disagreement; BuildConfig overwrites it with
    // the saved state.
    wire::StoreU32(body + 12, Mon_StateOf(Own()));
    return packet;
}

// The smallest body a code may have. 0 marks a code that is not part of this protocol, which
// IopInit_MessageCode turns into an invalid message.
ULONG SizeOf(ULONG code) {
    switch (code) {
        case IOPINIT_CODE_CONFIG: return kIopInitConfigBytes;
        case IOPINIT_CODE_STATUS: return kIopInitStatusBytes;
        case IOPINIT_CODE_ACTIVE: return kIopInitActiveBytes;
        case IOPINIT_CODE_DONE: return kIopInitDoneBytes;
        default: return 0;
    }
}

// Does no length check. Use it only on a packet whose code came from IopInit_MessageCode, because
// that is what proves the body long enough for the offset.
ULONG WordOf(const IopPacketDescriptor* packet, ULONG offset) {
    return wire::LoadU32(Scp_MessageBody(packet).data() + offset);
}

// Sends a built message: 0 when sent; the refusing status when the path or route is down (the
// packet released). Any other answer stops the IOP.
NTSTATUS Send(IopPacketDescriptor* packet) {
    // The packet belongs to this function from the call on, whether it is sent or refused. Callers
    // must neither touch nor release it afterwards.
    const NTSTATUS status = Scp_SendIopMessage(packet);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    if (status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE) {
        Scp_ReleaseMessage(packet);
        return status;
    }
    VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_INIT, STATUS_VLX_SCP_UNEXPECTED_SEND_STATUS,
                   static_cast<ULONG>(status));
}

// A status message; one that cannot be sent is dropped.
void SendStatus(NTSTATUS status) {
    // The status lies at offset 16, behind the sender's id and state. A lost path is not reported
    // to the caller, so failure handling goes on even when the peer cannot be told.
    IopPacketDescriptor* packet = NewMessage(IOPINIT_CODE_STATUS, kIopInitStatusBytes);
    wire::StoreU32(Scp_MessageBody(packet).data() + 16, static_cast<ULONG>(status));
    (void)Send(packet);
}

// Builds this side's configuration in the layout that ReadConfig and Check read back on the peer.
// An offset changed here must change there too, and on both IOPs at once.
IopPacketDescriptor* BuildConfig(ULONG role) {
    IopPacketDescriptor* packet = NewMessage(IOPINIT_CODE_CONFIG, kIopInitConfigBytes);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    const ScpState& s = Scp();
    // Replaces the current state that NewMessage stored. The current state may already have been
    // changed for the run, while the peer's decision and reconciliation need the saved one.
    wire::StoreU32(body + 12, s.block[SCPW_SavedOwnState]);
    wire::StoreU32(body + 16, s.block[SCPW_SavedPeerState]);
    wire::StoreU32(body + 20, role);
    for (int i = 0; i < kScpBlockWords; ++i) wire::StoreU32(body + kIopInitBlockOffset + 4 * i, s.block[i]);
    const MonState& mon = Mon();
    for (int n = 0; n < kMonClientCount; ++n) {
        const MonitorClientEntry& c = mon.clients[n];
        std::uint8_t* e = body + kIopInitClientsOffset + kIopInitClientEntryBytes * n;
        // Byte 0 holds the client number and byte 1 its required flag; words follow at 4 and 8,
        // then seven flags at 12, 16 and so on up to 36. The flag at 12 is the receive callback,
        // the one Check compares.
        e[0] = static_cast<std::uint8_t>(n);
        e[1] = c.required;
        wire::StoreU32(e + 4, c.registrationState);
        wire::StoreU32(e + 8, c.clientStatus);
        // The callbacks are addresses of this IOP; the peer learns only which are set.
        const bool set[7] = {c.receive != nullptr,    c.join != nullptr,      c.merge != nullptr,
                             c.iopRemoved != nullptr, c.ceRemoved != nullptr, c.ceActivity != nullptr,
                             c.ceOsStopped != nullptr};
        for (int k = 0; k < 7; ++k) wire::StoreU32(e + 12 + 4 * k, set[k] ? 1 : 0);
    }
    if (s.cePlatformName.Buffer != nullptr) {
        // Length counts bytes, not characters. A name longer than the field is cut without a
        // terminator, so two names that differ only past the field compare equal.
        const std::size_t bytes = s.cePlatformName.Length < kIopInitPlatformBytes ? s.cePlatformName.Length
                                                                                  : kIopInitPlatformBytes;
        std::memcpy(body + kIopInitPlatformOffset, s.cePlatformName.Buffer, bytes);
    }
    wire::StoreU32(body + kIopInitProductFlagsOffset, mon.params.ProductFlags);
    return packet;
}

// ---- Waiting ----

// The next message from the peer, or null when the wait ends: the deadline passed (never with
// IopInitTimers 0) or this IOP left service.
IopPacketDescriptor* WaitPeer(ULONG seconds) {
    // Waits in slices of a second so that leaving service is noticed soon even when no message
    // comes. The deadline is tested after a slice, so the wait can overrun: with 5 seconds it may
    // end close to 6.
    const bool timed = Setting(SCPW_IopInitTimers) != 0;
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(seconds);
    for (;;) {
        // The queue is looked at before the service state, so a message that has already arrived
        // is still handed out when this IOP has gone down. The caller then owns the packet.
        if (IopPacketDescriptor* packet = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_IOP_INIT)) return packet;
        if (OwnDown()) return nullptr;
        LARGE_INTEGER second;
        // Negative means relative, in units of 100 ns: 10,000,000 units are one second.
        second.QuadPart = -10'000'000LL;
        KeWaitForSingleObject(Scp_QueueEvent(SCP_QUEUE_IOP_INIT), Executive, KernelMode, FALSE, &second);
        if (timed && Scp_TickNow() > deadline) return nullptr;
    }
}

ULONG MessageTimer() { return Setting(SCPW_IopInitIopMessageTimer); }

bool IopLinkDown() { return LinkDown(Mon_StateOf(Scp_GetLinkId(Peer()))); }

// ---- The run ----

enum class End { Done, Busy };

// The peer's configuration as the peer sees it: savedOwnState is the peer's state, and
// savedPeerState is what the peer has saved about this IOP. Mixing up the two would apply a held
// fault to the wrong IOP.
struct PeerConfig {
    ULONG id = 0;
    ULONG savedOwnState = 0;
    ULONG savedPeerState = 0;
    ULONG role = 0;
    ULONG block[kScpBlockWords]{};
    ULONG productFlags = 0;
};

// One initialisation run as seen from one side. Initiate opens with this IOP's configuration and
// may be called again after Busy; Answer starts from a configuration already queued. Both then
// exchange the active IOP's id and a done message. The progress that outlives the run, such as
// initiator and peerRole, is kept in IopInit(), and the failure helpers choose their behaviour
// from it.
class Run {
public:
    explicit Run(ULONG role) : role_(role) {}
    End Initiate();
    void Answer();

private:
    void Fail(NTSTATUS status, bool faultSelf);
    void FailAnswering(NTSTATUS status, bool faultPeer);
    void ProtocolError(IopPacketDescriptor* packet);
    // The run ends on a lost send path: the event, states as they are.
    void SendLost(NTSTATUS status);
    // The configuration checks; 0 when they pass. Posts the failing check's event.
    NTSTATUS Check(const IopPacketDescriptor* packet);
    void ReadConfig(const IopPacketDescriptor* packet);
    bool Reconcile();
    void Adopt();
    NTSTATUS AwaitStatusAfterFailure();
    // A wait for `code` after which a status in `failures` is handled by the caller; silence
    // or anything else is handled here (protocol error or, with the link down, the run's end
    // with `silenceData`). Null when the run has ended.
    IopPacketDescriptor* Await(ULONG code, ULONG silenceData);
    // The two differ in bit 0x1 only: a run started by this IOP is kept from the CEs, one started
    // by the peer is not.
    ULONG OwnFlags() const { return IopInit().initiator == Own() ? kFlagsOwnRun : kFlagsPeerRun; }
    void RestoreOwn() { SetStateSynch(Own(), Setting(SCPW_SavedOwnState)); }

    // Only Check reads it, to pick event flags. The role told to the peer is the one Initiate or
    // Answer passes to BuildConfig.
    ULONG role_;
    PeerConfig peer_;
};

// Sends nothing, since the path is gone. The lastFailure field gets the general run failure; the
// particular status appears only as the event's dump word.
void Run::SendLost(NTSTATUS status) {
    IopInit().lastFailure = STATUS_VLX_SCP_INIT_RUN_FAILED;
    Post(STATUS_VLX_SCP_INIT_RUN_FAILED, OwnFlags(), Number(IopInit().initiator), 0, {static_cast<ULONG>(status)});
}

// Ends the run after a wrong, short or missing message. It takes over the packet, which may be
// null for silence, and tells the peer before changing states. What follows depends on who started
// the run, so initiator must be set before the first call.
void Run::ProtocolError(IopPacketDescriptor* packet) {
    IopInitState& st = IopInit();
    ++st.protocolErrors;
    st.lastFailure = STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS;
    if (packet != nullptr) Scp_ReleaseMessage(packet);
    SendStatus(STATUS_VLX_SCP_INIT_PROTOCOL_ERROR);
    const ULONG savedOwn = Setting(SCPW_SavedOwnState);
    const ULONG savedPeer = Setting(SCPW_SavedPeerState);
    DbgPrint("VLXMON: SCP: IOP initialisation with IOP %u: protocol error\n", Number(Peer()));
    if (st.initiator == Own()) {
        // The saved states go back before the threshold is counted. In the other order the restore
        // would overwrite the Faulted state that an exceeded threshold sets.
        Scp_RunSynchronized([&] {
            Mon_SetElementState(Own(), savedOwn);
            Mon_SetElementState(Peer(), savedPeer);
        });
        // peerRole stays 0 until the peer's configuration has been read, so errors before that
        // point are never counted against this IOP.
        if (st.peerRole == 1 && VlxFh_ThresholdEventLog(kScpComponent, u"InitLocalProtocolError", 0, 0, 1) ==
                                    STATUS_VLX_FH_THRESHOLD_EXCEEDED) {
            Post(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS, kFlagsElement, Number(Own()));
            Scp_RunSynchronized([] { Scp_FaultElement(Own()); });
        }
        Post(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsOwnRun, Number(Own()), 0,
             {static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS)});
        return;
    }
    // On the answering side only the peer's state is put back. This IOP's own state is left alone,
    // and repeated errors are charged to the peer under a separate threshold name.
    SetStateSynch(Peer(), savedPeer);
    if (VlxFh_ThresholdEventLog(kScpComponent, u"InitRemoteProtocolError", 0, 0, 1) ==
        STATUS_VLX_FH_THRESHOLD_EXCEEDED) {
        Post(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS, kFlagsElement, Number(Own()));
        Scp_RunSynchronized([] { Scp_FaultElement(Peer()); });
    }
    Post(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsPeerRun, Number(Peer()), 0,
         {static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS)});
}

// A returned packet carries either the wanted code or a status, and the caller must tell them
// apart and release it. On null the run is already closed, with its event posted, so the caller
// just returns.
IopPacketDescriptor* Run::Await(ULONG code, ULONG silenceData) {
    IopPacketDescriptor* packet = WaitPeer(MessageTimer());
    if (packet == nullptr) {
        if (IopLinkDown()) {
            SendLost(static_cast<NTSTATUS>(silenceData));
            return nullptr;
        }
        ProtocolError(nullptr);
        return nullptr;
    }
    const ULONG got = IopInit_MessageCode(packet);
    if (got == code || got == IOPINIT_CODE_STATUS) return packet;
    // Short and unknown messages land here as well, because IopInit_MessageCode gives them code 0.
    ProtocolError(packet);
    return nullptr;
}

// The peer's status after this side sent a failure status: at most two waits, a message of another
// code released in between. Answers the status (0 for none).
NTSTATUS Run::AwaitStatusAfterFailure() {
    // A message of this run that was under way when the failure was sent may come first; it uses
    // up one of the two waits. The whole can therefore take twice the message timer. Both callers
    // ignore the status: the point is to take the peer's acknowledgement off the queue.
    for (int i = 0; i < 2; ++i) {
        IopPacketDescriptor* packet = WaitPeer(MessageTimer());
        if (packet == nullptr) return 0;
        const bool isStatus = IopInit_MessageCode(packet) == IOPINIT_CODE_STATUS;
        // Read before the release, after which the body must not be touched.
        const NTSTATUS status = isStatus ? static_cast<NTSTATUS>(WordOf(packet, 16)) : 0;
        Scp_ReleaseMessage(packet);
        if (isStatus) return status;
    }
    return 0;
}

// Ends a run that this IOP started. With faultSelf this IOP is faulted, otherwise it returns to
// its saved state; the peer returns to its saved state in either case.
void Run::Fail(NTSTATUS status, bool faultSelf) {
    IopInit().lastFailure = status;
    SendStatus(status);
    // The wait comes before this IOP is faulted, because WaitPeer gives up on an empty queue once
    // the own IOP is down.
    AwaitStatusAfterFailure();
    if (faultSelf) {
        Scp_RunSynchronized([] { Scp_FaultElement(Own()); });
    } else {
        RestoreOwn();
    }
    const ULONG savedPeer = Setting(SCPW_SavedPeerState);
    // The state change and its event are made in one synchronised step, so no other transport work
    // can come between them.
    Scp_RunSynchronized([&] {
        Mon_SetElementState(Peer(), savedPeer);
        PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsOwnRun, Number(Own()), {static_cast<ULONG>(status)});
    });
}

// The counterpart of Fail for a run the peer started: the own state is not touched, and the peer
// is either faulted or put back to its saved state.
void Run::FailAnswering(NTSTATUS status, bool faultPeer) {
    IopInit().lastFailure = status;
    SendStatus(status);
    AwaitStatusAfterFailure();
    const ULONG savedPeer = Setting(SCPW_SavedPeerState);
    Scp_RunSynchronized([&] {
        if (faultPeer) {
            Scp_FaultElement(Peer());
        } else {
            Mon_SetElementState(Peer(), savedPeer);
        }
        PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsPeerRun, Number(Peer()), {static_cast<ULONG>(status)});
    });
}

// Expects a packet that IopInit_MessageCode has accepted as a configuration. The client table and
// platform name are not copied, so the packet must be kept until Check has read them.
void Run::ReadConfig(const IopPacketDescriptor* packet) {
    const std::uint8_t* body = Scp_MessageBody(packet).data();
    peer_.id = wire::LoadU32(body + 8);
    peer_.savedOwnState = wire::LoadU32(body + 12);
    peer_.savedPeerState = wire::LoadU32(body + 16);
    peer_.role = wire::LoadU32(body + 20);
    for (int i = 0; i < kScpBlockWords; ++i) peer_.block[i] = wire::LoadU32(body + kIopInitBlockOffset + 4 * i);
    peer_.productFlags = wire::LoadU32(body + kIopInitProductFlagsOffset);
}

// Stops at the first difference, so one run reports one mismatch even when several exist. The
// statuses answered here are the four that the other side accepts in place of its code-3 message.
NTSTATUS Run::Check(const IopPacketDescriptor* packet) {
    const std::uint8_t* body = Scp_MessageBody(packet).data();
    const bool answering = role_ == SCP_IOP_INIT_ANSWERING;
    if (peer_.id == Own()) {
        Post(STATUS_VLX_SCP_INIT_SAME_IOP_ID, answering ? kFlagsTwoElementsAnswering : kFlagsTwoElements,
             Number(Own()), Number(peer_.id));
        return STATUS_VLX_SCP_INIT_SAME_IOP_ID;
    }
    // Only whether a client is registered counts: the first callback word set or not.
    const MonState& mon = Mon();
    for (int n = 0; n < kMonClientCount; ++n) {
        // Offset 12 of an entry is the receive flag that BuildConfig stores as 0 or 1. For client
        // 2 it lies at two entry sizes plus 12 from the start of the table.
        const bool peerRegistered =
            wire::LoadU32(body + kIopInitClientsOffset + kIopInitClientEntryBytes * n + 12) != 0;
        const bool ownRegistered = mon.clients[n].receive != nullptr;
        // A difference in either direction fails the check: a client missing here and a client
        // missing on the peer are treated alike.
        if (peerRegistered != ownRegistered) {
            Post(STATUS_VLX_SCP_INIT_CLIENTS_DIFFER, answering ? kFlagsElementAnswering : kFlagsElement, Number(Peer()));
            return STATUS_VLX_SCP_INIT_CLIENTS_DIFFER;
        }
    }
    // Starts as zeros because the whole field is compared, not just the name. A name shorter than
    // the field therefore matches only if the peer's field is zero behind it.
    std::uint8_t ownName[kIopInitPlatformBytes]{};
    const ScpState& s = Scp();
    if (s.cePlatformName.Buffer != nullptr) {
        std::memcpy(ownName, s.cePlatformName.Buffer,
                    s.cePlatformName.Length < kIopInitPlatformBytes ? s.cePlatformName.Length : kIopInitPlatformBytes);
    }
    if (std::memcmp(ownName, body + kIopInitPlatformOffset, kIopInitPlatformBytes) != 0) {
        Post(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER, kFlagsElement, Number(Peer()));
        return STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER;
    }
    if (peer_.productFlags != mon.params.ProductFlags) {
        Post(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER, kFlagsProductFlags, Number(Peer()), 0,
             {mon.params.ProductFlags, peer_.productFlags});
        return STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER;
    }
    return STATUS_SUCCESS;
}

// Reconciliation on the IOP that is not active; false when it ended the run.
bool Run::Reconcile() {
    // Called only when the decision went to the peer, so this is the peer's id.
    const ULONG active = Scp().activeIopId;
    // A peer that holds itself Faulted or Disabled does not end the run. Its state is applied
    // here, and the completion step in Initiate finds it and makes this IOP the active one
    // instead.
    if (peer_.savedOwnState == IOP_STATE_FAULTED) {
        Post(STATUS_VLX_SCP_INIT_HELD_FAULTED, kFlagsElement, Number(active));
        Scp_RunSynchronized([active] { Scp_FaultElement(active); });
    } else if (peer_.savedOwnState == IOP_STATE_DISABLED) {
        Post(STATUS_VLX_SCP_INIT_HELD_DISABLED, kFlagsElement, Number(active));
        Scp_RunSynchronized([active] { Scp_DisableElement(active); });
    }
    // Here the peer holds this IOP as Faulted or Disabled. That ends the run, and the peer learns
    // the reason from the status that Fail sends.
    if (peer_.savedPeerState == IOP_STATE_FAULTED) {
        Post(STATUS_VLX_SCP_INIT_HELD_FAULTED, kFlagsElement, Number(Own()));
        Fail(STATUS_VLX_SCP_INIT_HELD_FAULTED, true);
        return false;
    }
    if (peer_.savedPeerState == IOP_STATE_DISABLED) {
        Post(STATUS_VLX_SCP_INIT_HELD_DISABLED, kFlagsElement, Number(Own()));
        // Fail restores the own saved state, so Disabled must be set after it; set earlier, it
        // would be overwritten.
        Fail(STATUS_VLX_SCP_INIT_HELD_DISABLED, false);
        Scp_RunSynchronized([] { Scp_DisableElement(Own()); });
        return false;
    }
    const ULONG savedOwn = Setting(SCPW_SavedOwnState);
    // Reached only when the peer does not hold this IOP down, so an older Faulted or Disabled mark
    // of its own is dropped, in the block and in the registry.
    if (savedOwn == IOP_STATE_FAULTED || savedOwn == IOP_STATE_DISABLED) {
        Post(STATUS_VLX_SCP_INIT_OWN_STATE_CLEARED, kFlagsElement, Number(Own()));
        const ULONG n = Number(Own());
        // The state words of the IOPs follow one another: IOP2 uses SCPW_Iop1State + 1.
        Scp().block[SCPW_Iop1State + n - 1] = SCP_ELEMENT_OFFLINE;
        WriteScpDword(n == 1 ? u"IOP1.state" : n == 2 ? u"IOP2.state" : u"IOP3.state", SCP_ELEMENT_OFFLINE);
    }
    return true;
}

// The active IOP's settings: the first nine also written to the registry, in this order.
void Run::Adopt() {
    struct Adopted {
        ScpWord word;
        const char16_t* name;
    };
    static constexpr Adopted kWritten[] = {
        {SCPW_CeActivityTimer, u"CeActivityTimer"},
        {SCPW_CeDumpCeActivityTimer, u"CeDumpCeActivityTimer"},
        {SCPW_IopTimeOfDayTolerance, u"IopTimeOfDayTolerance"},
        {SCPW_Ce1AutoBoot, u"Ce1AutoBoot"},
        {SCPW_Ce2AutoBoot, u"Ce2AutoBoot"},
        {SCPW_Ce1AutoSynch, u"Ce1AutoSynch"},
        {SCPW_Ce2AutoSynch, u"Ce2AutoSynch"},
        {SCPW_PingPongSynch, u"PingPongSynch"},
        {SCPW_IlsOverride, u"IlsOverride"},
    };
    ScpState& s = Scp();
    // The block takes effect at once and the registry write keeps the value for later. Both use
    // the same table entry, so a setting added here needs its exact registry name.
    for (const Adopted& a : kWritten) {
        s.block[a.word] = peer_.block[a.word];
        WriteScpDword(a.name, s.block[a.word]);
    }
    // These two are taken over in the block only; no registry write is made for them.
    s.block[SCPW_CeInterconnectDelay] = peer_.block[SCPW_CeInterconnectDelay];
    s.block[SCPW_ClsMode] = peer_.block[SCPW_ClsMode];
}

End Run::Initiate() {
    IopInitState& st = IopInit();
    // Set before the first send, because SendLost and ProtocolError choose flags and states from
    // it. Clearing peerRole keeps a retry after Busy from using the role learned in an earlier
    // attempt.
    st.initiator = Own();
    st.peerRole = 0;
    NTSTATUS sent = Send(BuildConfig(SCP_IOP_INIT_INITIATING));
    if (sent != STATUS_SUCCESS) {
        SendLost(sent);
        return End::Done;
    }

    // The peer's configuration, or its answer to ours.
    IopPacketDescriptor* packet = WaitPeer(MessageTimer());
    // Silence is handled here rather than through Await so that a down link is reported with 0
    // instead of the protocol error status.
    if (packet == nullptr) {
        if (IopLinkDown()) {
            SendLost(0);
        } else {
            ProtocolError(nullptr);
        }
        return End::Done;
    }
    const ULONG code = IopInit_MessageCode(packet);
    if (code == IOPINIT_CODE_STATUS) {
        const auto status = static_cast<NTSTATUS>(WordOf(packet, 16));
        // Busy leaves the element states as they are; IopInit_Thread waits and calls Initiate
        // again, which sends a newly built configuration.
        if (status == STATUS_VLX_SCP_PROTOCOL_BUSY) {
            Scp_ReleaseMessage(packet);
            ++st.busyAnswers;
            return End::Busy;
        }
        if (status == STATUS_VLX_SCP_IOP_INIT_REFUSED) {
            Scp_ReleaseMessage(packet);
            st.lastFailure = status;
            RestoreOwn();
            Post(STATUS_VLX_SCP_IOP_INIT_REFUSED, kFlagsElement, Number(Peer()));
            // Cleared in the block only; no registry write is made here.
            Scp().block[SCPW_IopAutoInitWorking] = 0;
            return End::Done;
        }
    }
    // A status other than the two above also ends here, since its code is not the configuration
    // code.
    if (code != IOPINIT_CODE_CONFIG) {
        ProtocolError(packet);
        return End::Done;
    }
    ReadConfig(packet);
    // Until the run completes, the peer shows as Active only if it says it is Active. A peer that
    // saved Ready, for example, shows as Initializing.
    const ULONG peerInService = peer_.savedOwnState == IOP_STATE_ACTIVE ? IOP_STATE_ACTIVE : IOP_STATE_INITIALIZING;
    SetStateSynch(Peer(), peerInService);
    st.peerRole = peer_.role;

    const NTSTATUS mismatch = Check(packet);
    Scp_ReleaseMessage(packet);
    if (mismatch != STATUS_SUCCESS) {
        // This IOP is faulted for a mismatch unless the peer is answering; against an answering
        // peer it only goes back to its saved state.
        Fail(mismatch, st.peerRole != SCP_IOP_INIT_ANSWERING);
        return End::Done;
    }

    // Widened before the shift, because a ULONG has 32 bits and the high half would be lost. High
    // 1 and low 2 give 0x100000002.
    const ULONGLONG ownStamp = static_cast<ULONGLONG>(Setting(SCPW_ActiveIopTimeStampHigh)) << 32 |
                               Setting(SCPW_ActiveIopTimeStampLow);
    const ULONGLONG peerStamp = static_cast<ULONGLONG>(peer_.block[SCPW_ActiveIopTimeStampHigh]) << 32 |
                                peer_.block[SCPW_ActiveIopTimeStampLow];
    const ActiveIopDecision decision = IopInit_DecideActiveIop(Own(), Peer(), Mon_StateOf(Own()), peer_.savedOwnState,
                                                               ownStamp, peerStamp, st.peerRole, 1);
    st.lastDecision = decision;
    // Provisional until the peer names the same IOP. Reconcile reads it, and a disagreement below
    // sets it back to this IOP.
    Scp().activeIopId = decision.ActiveIop();

    IopPacketDescriptor* active = NewMessage(IOPINIT_CODE_ACTIVE, kIopInitActiveBytes);
    wire::StoreU32(Scp_MessageBody(active).data() + 16, decision.ActiveIop());
    sent = Send(active);
    if (sent != STATUS_SUCCESS) {
        SendLost(sent);
        return End::Done;
    }
    packet = Await(IOPINIT_CODE_ACTIVE, static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS));
    if (packet == nullptr) return End::Done;
    if (IopInit_MessageCode(packet) == IOPINIT_CODE_STATUS) {
        const auto status = static_cast<NTSTATUS>(WordOf(packet, 16));
        // These are the statuses Check can answer, so they mean that the peer refused the
        // configuration. Any other status at this point breaks the protocol.
        if (status != STATUS_VLX_SCP_INIT_SAME_IOP_ID && status != STATUS_VLX_SCP_INIT_CLIENTS_DIFFER &&
            status != STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER && status != STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER) {
            ProtocolError(packet);
            return End::Done;
        }
        Scp_ReleaseMessage(packet);
        st.lastFailure = status;
        // The failing peer waits for this in AwaitStatusAfterFailure; without it that wait would
        // run until its timer ends.
        SendStatus(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);
        RestoreOwn();
        const ULONG savedPeer = Setting(SCPW_SavedPeerState);
        Scp_RunSynchronized([&] {
            Mon_SetElementState(Peer(), savedPeer);
            PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsOwnRun, Number(Own()), {static_cast<ULONG>(status)});
        });
        return End::Done;
    }
    const ULONG named = WordOf(packet, 16);
    Scp_ReleaseMessage(packet);
    if (named != decision.ActiveIop()) {
        Post(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT, kFlagsDecision, 0, 0,
             {decision.summary, decision.ownState, decision.peerSavedState, decision.reason});
        Scp().activeIopId = Own();
        bool faultSelf = false;
        // A disagreement counts towards faulting this IOP only when the peer is initiating too.
        // Otherwise faultSelf stays false and Fail restores the saved state.
        if (st.peerRole == SCP_IOP_INIT_INITIATING) {
            faultSelf = VlxFh_ThresholdEventLog(kScpComponent, u"InitMasterIopIdError", 0, 0, 1) ==
                        STATUS_VLX_FH_THRESHOLD_EXCEEDED;
        }
        Fail(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT, faultSelf);
        return End::Done;
    }

    const bool ownActive = decision.ActiveIop() == Own();
    // Runs before the done message goes out, so the peer hears of completion only after its
    // settings have been taken over here and no held state has ended the run.
    if (!ownActive) {
        if (!Reconcile()) return End::Done;
        Adopt();
    }

    sent = Send(NewMessage(IOPINIT_CODE_DONE, kIopInitDoneBytes));
    if (sent != STATUS_SUCCESS) {
        SendLost(sent);
        return End::Done;
    }
    packet = Await(IOPINIT_CODE_DONE, static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS));
    if (packet == nullptr) return End::Done;
    if (IopInit_MessageCode(packet) == IOPINIT_CODE_STATUS) {
        const auto status = static_cast<NTSTATUS>(WordOf(packet, 16));
        // The first two come from the peer's Reconcile, the third from its comparison of the
        // active IOP's id.
        if (status != STATUS_VLX_SCP_INIT_HELD_FAULTED && status != STATUS_VLX_SCP_INIT_HELD_DISABLED &&
            status != STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT) {
            ProtocolError(packet);
            return End::Done;
        }
        Scp_ReleaseMessage(packet);
        st.lastFailure = status;
        SendStatus(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);
        const ULONG savedPeer = Setting(SCPW_SavedPeerState);
        // The IOP that is not active ends its run here. The active one reports the peer's failure
        // and goes on to completion, since it can enter service without the peer.
        if (!ownActive) {
            RestoreOwn();
            Scp_RunSynchronized([&] {
                Mon_SetElementState(Peer(), savedPeer);
                PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsOwnRun, Number(Own()), {static_cast<ULONG>(status)});
            });
            return End::Done;
        }
        Scp_RunSynchronized([&] {
            Mon_SetElementState(Peer(), savedPeer);
            PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsPeerRun, Number(Peer()), {static_cast<ULONG>(status)});
        });
    } else {
        Scp_ReleaseMessage(packet);
    }

    // Completion.
    const ULONG savedOwn = Setting(SCPW_SavedOwnState);
    const ULONG savedPeer = Setting(SCPW_SavedPeerState);
    const ULONG peerSavedOwn = peer_.savedOwnState;
    ULONG ownNew = 0, peerNew = 0;
    // The new states, the choice of active IOP and the events are settled in one synchronised
    // step, so other synchronised code never sees one IOP updated and the other not.
    Scp_RunSynchronized([&] {
        ScpState& s = Scp();
        if (ownActive) {
            // Only a saved Ready is raised to Active; another saved state is kept, so a Disabled
            // IOP stays Disabled. The peer becomes Ready unless it was saved as Faulted or
            // Disabled.
            ownNew = savedOwn == IOP_STATE_READY ? IOP_STATE_ACTIVE : savedOwn;
            peerNew = savedPeer == IOP_STATE_FAULTED || savedPeer == IOP_STATE_DISABLED ? savedPeer : IOP_STATE_READY;
            Mon_SetElementState(Own(), ownNew);
            Mon_SetElementState(Peer(), peerNew);
            const ULONG flags = ownNew == IOP_STATE_FAULTED || ownNew == IOP_STATE_DISABLED ? kFlagsOwnRun : kFlagsPeerRun;
            PostSynch(STATUS_VLX_SCP_INIT_IOP_STATE, flags, Number(Own()), {ownNew});
            PostSynch(STATUS_VLX_SCP_INIT_IOP_STATE, flags, Number(Peer()), {peerNew});
            return;
        }
        // Reads the present state, not the saved one, because Reconcile may have faulted or
        // disabled the peer during this run. In that case this IOP takes over as active and the
        // peer's state is left alone.
        const ULONG peerNow = Mon_StateOfSynch(Peer());
        if (peerNow == IOP_STATE_FAULTED || peerNow == IOP_STATE_DISABLED) {
            s.activeIopId = Own();
            ownNew = IOP_STATE_ACTIVE;
            peerNew = peerNow;
            Mon_SetElementState(Own(), ownNew);
        } else {
            ownNew = IOP_STATE_INITIALIZED;
            peerNew = IOP_STATE_ACTIVE;
            Mon_SetElementState(Own(), ownNew);
            Mon_SetElementState(Peer(), peerNew);
        }
        // Computed after activeIopId may have changed above, so a takeover is reported with the
        // flags that let the CEs see it.
        const ULONG flags = s.activeIopId != Own() ? kFlagsOwnRun : kFlagsPeerRun;
        PostSynch(STATUS_VLX_SCP_INIT_IOP_STATE, flags, Number(Own()), {ownNew});
        // No event is posted for a peer whose saved state was still Initializing.
        if (peerSavedOwn != IOP_STATE_INITIALIZING) {
            PostSynch(STATUS_VLX_SCP_INIT_IOP_STATE, flags, Number(Peer()), {peerNew});
        }
    });
    ++st.completions;
    DbgPrint("VLXMON: SCP: IOP initialisation with IOP %u complete: IOP %u %u, IOP %u %u, active IOP %u\n",
             Number(Peer()), Number(Own()), ownNew, Number(Peer()), peerNew, Number(Scp().activeIopId));
    return End::Done;
}

void Run::Answer() {
    IopInitState& st = IopInit();
    st.initiator = Peer();
    st.peerRole = 0;
    // The configuration that caused this run must be queued before the thread starts. An empty
    // queue is an internal error and stops the IOP; it is not waited for.
    IopPacketDescriptor* packet = Scp_RemoveQueue(SCP_QUEUE_IOP_INIT);
    if (packet == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_INIT, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    if (IopInit_MessageCode(packet) != IOPINIT_CODE_CONFIG) {
        ProtocolError(packet);
        return;
    }
    ReadConfig(packet);
    st.peerRole = peer_.role;
    // The own configuration goes out before the peer's is checked, so the initiator can make its
    // own comparison even when this side is about to refuse.
    NTSTATUS sent = Send(BuildConfig(SCP_IOP_INIT_ANSWERING));
    if (sent != STATUS_SUCCESS) {
        // Send released only the reply; the received configuration is still held here.
        Scp_ReleaseMessage(packet);
        SendLost(sent);
        return;
    }
    const NTSTATUS mismatch = Check(packet);
    Scp_ReleaseMessage(packet);
    if (mismatch != STATUS_SUCCESS) {
        FailAnswering(mismatch, true);
        return;
    }

    // This side decides nothing: it names the IOP it already has as active, and the initiator must
    // reach the same answer.
    const ULONG activeId = Scp().activeIopId;
    IopPacketDescriptor* active = NewMessage(IOPINIT_CODE_ACTIVE, kIopInitActiveBytes);
    wire::StoreU32(Scp_MessageBody(active).data() + 16, activeId);
    sent = Send(active);
    if (sent != STATUS_SUCCESS) {
        SendLost(sent);
        return;
    }
    packet = Await(IOPINIT_CODE_ACTIVE, static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS));
    if (packet == nullptr) return;
    const ULONG savedPeer = Setting(SCPW_SavedPeerState);
    if (IopInit_MessageCode(packet) == IOPINIT_CODE_STATUS) {
        const auto status = static_cast<NTSTATUS>(WordOf(packet, 16));
        if (status != STATUS_VLX_SCP_INIT_SAME_IOP_ID && status != STATUS_VLX_SCP_INIT_CLIENTS_DIFFER &&
            status != STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER && status != STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER) {
            ProtocolError(packet);
            return;
        }
        Scp_ReleaseMessage(packet);
        st.lastFailure = status;
        SendStatus(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);
        RestoreOwn();
        Scp_RunSynchronized([&] {
            Mon_SetElementState(Peer(), savedPeer);
            PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsPeerRun, Number(Peer()), {static_cast<ULONG>(status)});
        });
        return;
    }
    const ULONG named = WordOf(packet, 16);
    const ULONG peerState = WordOf(packet, 12);
    Scp_ReleaseMessage(packet);
    if (named != activeId) {
        // Built by hand in the layout of IopInit_DecideActiveIop, with side 2, role 1 and reason
        // 0. An active id of 2 gives 0x20201.
        const ActiveIopDecision d{(activeId << 16) | 0x201, Mon_StateOf(Own()), peerState, 0};
        st.lastDecision = d;
        Post(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT, kFlagsDecision, 0, 0,
             {d.summary, d.ownState, d.peerSavedState, d.reason});
        const bool faultPeer = VlxFh_ThresholdEventLog(kScpComponent, u"InitMasterIopIdError", 0, 0, 1) ==
                               STATUS_VLX_FH_THRESHOLD_EXCEEDED;
        // Puts the peer back at once rather than after the acknowledgement wait in FailAnswering,
        // which sets the same state again.
        if (!faultPeer) SetStateSynch(Peer(), savedPeer);
        FailAnswering(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT, faultPeer);
        return;
    }

    sent = Send(NewMessage(IOPINIT_CODE_DONE, kIopInitDoneBytes));
    if (sent != STATUS_SUCCESS) {
        SendLost(sent);
        return;
    }
    packet = Await(IOPINIT_CODE_DONE, static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS));
    if (packet == nullptr) return;
    if (IopInit_MessageCode(packet) == IOPINIT_CODE_STATUS) {
        const auto status = static_cast<NTSTATUS>(WordOf(packet, 16));
        if (status != STATUS_VLX_SCP_INIT_HELD_FAULTED && status != STATUS_VLX_SCP_INIT_HELD_DISABLED &&
            status != STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT) {
            ProtocolError(packet);
            return;
        }
        Scp_ReleaseMessage(packet);
        st.lastFailure = status;
        SendStatus(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);
        // This side holds the active IOP (a running IOP answers for itself); the initiator ends.
        Scp_RunSynchronized([&] {
            Mon_SetElementState(Peer(), savedPeer);
            PostSynch(STATUS_VLX_SCP_INIT_RUN_FAILED, kFlagsPeerRun, Number(Peer()), {static_cast<ULONG>(status)});
        });
        return;
    }
    Scp_ReleaseMessage(packet);
    // Only the peer changes state; this IOP keeps the state it had when it began to answer.
    Scp_RunSynchronized([] {
        Mon_SetElementState(Peer(), IOP_STATE_READY);
        PostSynch(STATUS_VLX_SCP_INIT_IOP_STATE, kFlagsPeerRun, Number(Peer()), {IOP_STATE_READY});
    });
    ++st.completions;
    DbgPrint("VLXMON: SCP: IOP initialisation answered for IOP %u: IOP %u Ready, active IOP %u\n", Number(Peer()),
             Number(Peer()), Number(Scp().activeIopId));
}

// Counts and releases what is left over. It records the raw message code, so a short message shows
// up with its real code instead of 0.
void DrainQueue() {
    ScpThreadRecord& r = ScpSm().threads[SCP_THREAD_IOP_INIT];
    while (IopPacketDescriptor* packet = Scp_RemoveQueue(SCP_QUEUE_IOP_INIT)) {
        ++r.packetsDrained;
        r.lastDrainedCode = Scp_MessageCode(packet);
        Scp_ReleaseMessage(packet);
    }
}

}  // namespace

IopInitState& IopInit() { return platform::CurrentImageData<IopInitState>(); }

// The tests run from strongest to weakest: a side in service, then the later time stamp, then the
// lower id. The own state is tested first, so if two IOPs in service both ran this, each would
// name itself, and the exchange of ids would show the disagreement.
ActiveIopDecision IopInit_DecideActiveIop(ULONG ownId, ULONG peerId, ULONG ownState, ULONG peerSavedOwnState,
                                          ULONGLONG ownStamp, ULONGLONG peerStamp, ULONG peerRole, ULONG side) {
    ULONG active = 0, reason = 0;
    // Compared as signed numbers: a stamp with its top bit set counts as negative and loses to 0.
    const auto ownValue = static_cast<LONGLONG>(ownStamp);
    const auto peerValue = static_cast<LONGLONG>(peerStamp);
    if (ownState == IOP_STATE_INITIALIZED || ownState == IOP_STATE_ACTIVE) {
        active = ownId, reason = 1;
    } else if (peerSavedOwnState == IOP_STATE_INITIALIZED || peerSavedOwnState == IOP_STATE_ACTIVE) {
        active = peerId, reason = 2;
    } else if (ownValue > peerValue) {
        active = ownId, reason = 3;
    } else if (peerValue > ownValue) {
        active = peerId, reason = 4;
    } else if (ownId < peerId) {
        active = ownId, reason = 5;
    } else {
        active = peerId, reason = 6;
    }
    // Packs the id above bit 16, the side in bits 8-15 and the peer's role in bits 0-7. With own
    // id 2, peer id 1, neither in service and equal stamps, the peer wins with reason 6; side 1
    // and role 2 then give 0x10102.
    return ActiveIopDecision{(active << 16) | ((side & 0xFF) << 8) | (peerRole & 0xFF), ownState, peerSavedOwnState,
                             reason};
}

// The gate for reading a message: a nonzero answer means the body holds the whole size of that
// code. A longer body passes; a configuration one byte short gives 0.
ULONG IopInit_MessageCode(const IopPacketDescriptor* packet) {
    const ULONG code = Scp_MessageCode(packet);
    const ULONG size = SizeOf(code);
    if (size == 0 || Scp_MessageBody(packet).size() < size) return 0;
    return code;
}

// The thread's body for either role. Whatever way the run ends, control comes back here so that
// the queue is emptied and the protocol flag is cleared.
void IopInit_Thread(ULONG role) {
    IopInitState& st = IopInit();
    ++st.runs;
    st.lastFailure = 0;
    Run run(role);
    if (role == SCP_IOP_INIT_ANSWERING) {
        run.Answer();
    } else {
        ULONG busy = 0;
        while (run.Initiate() == End::Busy) {
            // Posted once, at the second busy answer in a row: the first is passed over in
            // silence, and the third and later ones add nothing.
            if (++busy == 2) Post(STATUS_VLX_SCP_INIT_PEER_BUSY, kFlagsTwoElements, Number(Own()), Number(Peer()));
            LARGE_INTEGER wait;
            // Made signed before the negation, since a negated ULONG would wrap to a large
            // positive number. An interval of 5 gives -50,000,000, a relative wait of 5 seconds.
            wait.QuadPart = -static_cast<LONGLONG>(Setting(SCPW_IopInitRetryInterval)) * 10'000'000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            if (OwnDown()) break;
        }
    }
    // The queue is emptied while the protocol flag is still set, so that leftovers of this run are
    // not taken for the first message of a later one.
    DrainQueue();
    Scp_ClearProtocolFlags(SCP_PROTOCOL_IOP_INIT);
}
