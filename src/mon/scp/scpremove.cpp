// The SCP's removals and element state changes (see scpremove.h). Everything here but the thread
// form of the deep freeze runs synchronised with the transport: events and CSI link reports come
// from the management service's reserve lists, and every wait is a processor stall.
#include "src/mon/scp/scpremove.h"

#include <cstdint>
#include <span>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;

// The ids of the link's two ends are its bytes: 0x11 in the high one and 0x12 in the low one,
// which is how LinkOffline tells whether this IOP is an end of it.
constexpr ULONG kIopLink12 = 0x1112;
// CeReset and CeIopNotActive.
constexpr ULONG kCeResetBytes = 12;
constexpr ULONG kCeIopNotActiveBytes = 32;
constexpr UCHAR kClientCeFirmware = 39;
constexpr UCHAR kClientCeTransport = 27;
// Port argument for a message meant for CE1 and CE2 together; Scp_SendCeReset passes 0x1 or 0x2 to
// reach one of them.
constexpr ULONG kPortFlagsPair = 0x8;
// The take-over's answer wait and the synchronised freeze wait poll in these steps.
constexpr ULONG kPollStepMicroseconds = 50;
constexpr ULONG kAnswerBufferBytes = 512;
// The thread form of the freeze polls so often.
constexpr ULONG kFreezePollMilliseconds = 250;
constexpr ULONG kRebootDelayMilliseconds = 300;
// Adapter role status: the CE links are frozen. Link status word 2: the links are frozen.
constexpr ULONG kRoleFrozen = 0x4;
constexpr ULONG kLinkStatusFrozen = 0x100;

// Event formats.
constexpr ULONG kFormatNotToCes = MON_EVENT_NOT_TO_CES;
constexpr ULONG kFormatArgument = MON_EVENT_DECIMAL_VALUE1;                            // 4
constexpr ULONG kFormatIopRemovedLocal = MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1;  // 5
constexpr ULONG kFormatShutdownRemoval = MON_EVENT_FRESH_BUFFER | MON_EVENT_DUMP_DATA1 | MON_EVENT_NOT_TO_CES;  // 0x4401

ULONG OwnIop() { return Scp().ownIopId; }
ULONG PeerIop() { return Scp().peerIopId; }
ULONG State(ULONG element) { return Mon_StateOfSynch(element); }
ULONG Setting(ScpWord word) { return Scp().block[word]; }
// 1 when this IOP is not the active IOP: events then do not go to the CEs.
ULONG OwnNotActive() { return Scp().activeIopId != OwnIop() ? 1u : 0u; }

bool CeOut(ULONG state) { return state == CE_STATE_FAULTED || state == CE_STATE_DISABLED || state == CE_STATE_OFFLINE; }
bool LinkOut(ULONG state) {
    return state == LINK_STATE_FAULTED || state == LINK_STATE_DISABLED || state == LINK_STATE_OFFLINE;
}
// A range test, so it relies on the out-of-service IOP states lying together from Faulted to
// Shutdown.
bool IopOut(ULONG state) { return state >= IOP_STATE_FAULTED && state <= IOP_STATE_SHUTDOWN; }
// States above Active count as active too. Code that needs exactly Active compares State() with
// the constant instead.
bool Active(ULONG element) { return State(element) >= ELEMENT_STATE_ACTIVE; }

bool AnyCeActive() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Active(ce)) return true;
    }
    return false;
}

// An id other than IOP1 gets IOP2's word. The value 2 is what RemovePeer and the removal choices
// look for; 1 is stored when an IOP is taken out.
ULONG& BootDeviceState(ULONG iop) {
    return Scp().block[iop == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState];
}

// The take-over IOP word changes by interlocked exchange only: the CE synchronisation and the
// operator's frozen removals read it from other processors.
void SetTakeoverIop(ULONG iop) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&Scp().block[SCPW_TakeoverIopId]), static_cast<LONG>(iop));
}

const ZicxServiceTable* Table() { return Iopx().zicServiceTable; }
PVOID Adapter() { return Iopx().zicAdapterContext; }

[[noreturn]] void Stop(ULONG component, ULONG line, NTSTATUS status, ULONG parameter) {
    VlxFh_BugCheckSynch(component, line, SCP_SRC_REMOVE, status, parameter);
}

// An SCP event from the reserve list; none free skips it, a failed submission stops the IOP.
void PostSynch(NTSTATUS code, ULONG format, ULONG value1, ULONG line, ULONG dump1 = 0) {
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(code);
    record.flags = format;
    record.value1 = value1;
    record.data[0] = dump1;
    const NTSTATUS status = ScpMgmt_QueueEventSynch(record);
    if (!NT_SUCCESS(status)) Stop(kMonitorComponent, line, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
}

void ReportCsiLink(ULONG link, ULONG previous, ULONG now, ULONG line) {
    const ScpState& s = Scp();
    const CsiLinkReport report{s.ownIopId, State(s.ownIopId), s.activeIopId, link, previous, now};
    const NTSTATUS status = ScpMgmt_SubmitCsiLinkReportSynch(report);
    if (!NT_SUCCESS(status)) Stop(kMonitorComponent, line, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
}

// A link not already out of service goes Offline: through IOPX when it is this IOP's, in the
// element-state table when it is the peer's.
void LinkOffline(ULONG link) {
    if (LinkOut(State(link))) return;
    const ULONG own = OwnIop();
    // The high byte names the IOP of a CE link, while a link between IOPs has an IOP in either
    // byte. On IOP 0x12, 0x1201 matches by its high byte and 0x1112 by its low byte; the low byte
    // of a CE link is a CE and must not be compared.
    if ((link >> 8) == own || (ElementIsIopLink(link) && (link & 0xFF) == own)) {
        Iopx_SetPathState(link, LINK_STATE_OFFLINE);
    } else {
        Mon_SetElementState(link, LINK_STATE_OFFLINE);
    }
}

// The number events give a link: the low nibble plus ten times the low nibble of the high byte.
ULONG LinkNumber(ULONG link) { return (link & 0xF) + 10 * ((link >> 8) & 0xF); }

// ---- The end of the CE operating system ----

void CeOperatingSystemStopped() {
    // Scp_RemoveCe comes here when the CE operating system was up and the last active CE has just
    // gone. The clients fall back to plain registration, one event tells how the system ended, and
    // the state that belongs to a running system is cleared.
    ScpRemovalState& r = ScpRemoval();
    ScpState& s = Scp();
    MonState& mon = Mon();
    for (int id = 0; id < kMonClientCount; ++id) {
        MonitorClientEntry& c = mon.clients[id];
        if (c.receive == nullptr) continue;
        // Set before the callback, so a client that looks at its entry from ceOsStopped already
        // finds the CE-active registration gone.
        c.registrationState = MON_CLIENT_REGISTERED;
        if (c.ceOsStopped != nullptr) c.ceOsStopped(static_cast<UCHAR>(id));
    }
    const ULONG format = OwnNotActive();
    // With the flag set, the stop was announced and the pending kind picks the event; without it,
    // the system is reported as lost.
    if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_OS_SHUTDOWN) != 0) {
        const ULONG kind = s.block[SCPW_PendingCeShutdownKind];
        if (kind == 2) {
            // Kind 2 is kept from the CEs whatever this IOP's role; the other endings are kept
            // from them only when this IOP is not the active one.
            PostSynch(STATUS_VLX_SCP_CE_OS_SHUTDOWN_COMPLETE, kFormatNotToCes, 0, __LINE__);
        } else if (kind == 3) {
            PostSynch(STATUS_VLX_SCP_CE_OS_CRASH_STOPPED, format, 0, __LINE__);
        } else {
            PostSynch(STATUS_VLX_SCP_CE_OS_SHUTDOWN_OTHER, format, 0, __LINE__);
        }
        // Flag and kind are cleared together, otherwise the next unannounced stop would be
        // reported as a shutdown.
        Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_OS_SHUTDOWN);
        s.block[SCPW_PendingCeShutdownKind] = 0;
    } else {
        PostSynch(STATUS_VLX_SCP_CE_OS_LOST, format, 0, __LINE__);
    }
    r.ceOsUp = false;
    r.ceOsStartTicks = 0;
    r.bootDriverCallbacksRun = false;
    r.ceServiceActive = false;
    Scp_SetBlockTicks(SCPW_CeOsStopTime, Scp_TickNow());
    SetTakeoverIop(0);
    // The returned value is tested for the flag that the call clears, so the notification is
    // queued once for each time the flag was set.
    if ((Scp_ClearProtocolFlags(SCP_PROTOCOL_TELL_DSL_SHUTDOWN) & SCP_PROTOCOL_TELL_DSL_SHUTDOWN) != 0) {
        Scp_QueueDslNotification();
    }
}

// ---- The deep freeze ----

// Run synchronised.
BOOLEAN StartFreeze() {
    const ULONG own = OwnIop();
    // A freeze needs this IOP and at least one CE active. The refusal comes before the take-over
    // word or the adapter is touched, so a FALSE from here leaves nothing to undo.
    if (!Active(own) || !AnyCeActive()) return FALSE;
    // The word names this IOP before the adapter gets the command, so that a reader on another
    // processor does not find a freeze under way without its owner.
    SetTakeoverIop(own);
    Scp_ZicCommand(&ZicxServiceTable::Command7);
    ++ScpRemoval().deepFreezes;
    return TRUE;
}

// Run synchronised.
BOOLEAN QueryFreeze(PULONG iopMask) {
    // On FALSE the caller's mask is left unwritten.
    if (!Scp_ZicRegistered() || Table()->RoleStatus == nullptr) return FALSE;
    if ((Table()->RoleStatus(Adapter()) & kRoleFrozen) == 0) return FALSE;
    // The mask holds the other active IOPs, with bit 0 for IOP1. On IOP1 with only IOP2 active
    // beside it, the result is 1 << 1, or 0x2.
    ULONG mask = 0;
    for (ULONG iop = ELEMENT_ID_IOP1; iop <= ELEMENT_ID_IOP3; ++iop) {
        if (iop != OwnIop() && Active(iop)) mask |= 1u << (iop - ELEMENT_ID_IOP1);
    }
    *iopMask = mask;
    return TRUE;
}

// Carries arguments and results through the single pointer of a synchronised routine. Those
// routines return TRUE regardless, so the outcome has to be read from here.
struct FreezeCall {
    BOOLEAN result;
    ULONG mask;
    bool pairActive;  // CE1 or CE2 is active
};
BOOLEAN StartFreezeSynchronized(PVOID argument) {
    static_cast<FreezeCall*>(argument)->result = StartFreeze();
    return TRUE;
}
BOOLEAN QueryFreezeSynchronized(PVOID argument) {
    auto* call = static_cast<FreezeCall*>(argument);
    call->result = QueryFreeze(&call->mask);
    // Sampled in the same synchronised step as the freeze itself, so WaitForFreeze judges both
    // from one moment.
    call->pairActive = Active(ELEMENT_ID_CE1) || Active(ELEMENT_ID_CE2);
    return TRUE;
}
BOOLEAN CancelFreezeSynchronized(PVOID) {
    Scp_ZicCommand(&ZicxServiceTable::Command8);
    return TRUE;
}
// Command10 and the clearing of the take-over word share one synchronised step, so no other
// synchronised code sees one without the other.
BOOLEAN GiveUpFreezeSynchronized(PVOID) {
    Scp_ZicCommand(&ZicxServiceTable::Command10);
    SetTakeoverIop(0);
    return TRUE;
}

// The wait after a start: `thread` is the passive-level form, which synchronises each step itself
// and sleeps between polls; the other form runs synchronised and stalls.
BOOLEAN WaitForFreeze(bool thread, PULONG iopMask) {
    // The two forms have separate settings, since the synchronised one keeps the processor busy
    // for the whole wait.
    const ULONG timerMs = Setting(thread ? SCPW_DeepFreezeTimer : SCPW_DeepFreezeTimerSynch);
    const ULONGLONG deadline = Scp_TickNow() + Scp_MillisecondsToTicks(timerMs);
    auto query = [&](FreezeCall& call) {
        if (thread) {
            Iopx_RunSynchronized(QueryFreezeSynchronized, &call);
        } else {
            QueryFreezeSynchronized(&call);
        }
    };
    auto run = [&](PKSYNCHRONIZE_ROUTINE routine) {
        if (thread) {
            Iopx_RunSynchronized(routine, nullptr);
        } else {
            routine(nullptr);
        }
    };
    // With a timer of 0 the loop may not run at all; the query after the cancel then decides.
    while (Scp_TickNow() < deadline) {
        FreezeCall call{FALSE, 0, false};
        query(call);
        if (call.result) {
            *iopMask = call.mask;
            return TRUE;
        }
        // Without CE1 and CE2 there is nobody left to freeze for. The start is cancelled and no
        // failure event is posted.
        if (!call.pairActive) {
            run(CancelFreezeSynchronized);
            return FALSE;
        }
        if (thread) {
            LARGE_INTEGER interval;
            // A negative interval is relative and counts units of 100 ns: 250 ms gives -2,500,000.
            interval.QuadPart = -static_cast<LONGLONG>(kFreezePollMilliseconds) * 10'000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        } else {
            KeStallExecutionProcessor(kPollStepMicroseconds);
        }
    }
    // The cancel comes before the last query, so a freeze that completed after the last poll is
    // still found and reported as a success, and one that is not found then has already been
    // called off.
    run(CancelFreezeSynchronized);
    FreezeCall call{FALSE, 0, false};
    query(call);
    if (call.result) {
        *iopMask = call.mask;
        return TRUE;
    }
    // The CEs may have gone during the wait; that is not reported as a failed freeze.
    if (!call.pairActive) return FALSE;
    // The reserve list behind PostSynch belongs to synchronised code, so the thread form posts
    // through Scp_PostEvent.
    if (thread) {
        Scp_PostEvent(STATUS_VLX_SCP_DEEP_FREEZE_FAILED, 0, 0, __LINE__);
    } else {
        PostSynch(STATUS_VLX_SCP_DEEP_FREEZE_FAILED, 0, 0, __LINE__);
    }
    run(GiveUpFreezeSynchronized);
    return FALSE;
}

// ---- The take-over ----

void SendCeIopNotActive(ULONG removedIop, ULONG flags) {
    if (!Scp_ZicRegistered() || Table()->PolledPrioritySend == nullptr) return;
    // The first four bytes stay zero until SealControlMessage; the fields begin at offset 4.
    std::uint8_t message[kCeIopNotActiveBytes] = {};
    const ULONG removed = removedIop == ELEMENT_ID_IOP1 ? 1 : 2;
    const ULONG own = OwnIop() == ELEMENT_ID_IOP1 ? 1 : 2;
    wire::StoreU32(message + 4, CE_CONTROL_IOP_NOT_ACTIVE);
    wire::StoreU32(message + 8, removed);
    // The removed IOP and the flags are each followed by their complement: removed 1 is stored
    // with 0xFFFFFFFE. The number of the sending IOP is stored twice unchanged instead.
    wire::StoreU32(message + 12, ~removed);
    wire::StoreU32(message + 16, flags);
    wire::StoreU32(message + 20, ~flags);
    wire::StoreU32(message + 24, own);
    wire::StoreU32(message + 28, own);
    // Sealing has to stay behind the last store, because a field changed afterwards would no
    // longer be the one that was sealed.
    SealControlMessage(message);
    // The client word holds the receiving client in its low byte and the SCP as sender from bit 8
    // up.
    Table()->PolledPrioritySend(Adapter(), message, kCeIopNotActiveBytes, PACKET_KIND_CE_CONTROL,
                                kClientCeTransport | (static_cast<ULONG>(CLIENT_ID_SCP) << 8), 0, kPortFlagsPair);
}

// Polls for the CEs' code-48 answers to a frozen CeIopNotActive, for at most
// CexControlSynchMessageTimer milliseconds. A message that cannot be read whole, or an answer that
// came through no CE's port, is the sender's fault: it is reported as a CE communication failure
// and dropped, and the wait goes on; this IOP may be the only one left.
void WaitForCeAnswers() {
    const ULONG limitMs = Setting(SCPW_CexControlSynchMessageTimer);
    // A setting of 0 turns the wait off, and the take-over goes on without looking for answers.
    if (limitMs == 0 || !Scp_ZicRegistered() || Table()->PolledPriorityReceive == nullptr) return;
    ScpRemovalState& r = ScpRemoval();
    // Widened before the multiplication; in 32 bits a setting above 4,294,967 ms would wrap.
    const ULONGLONG limitUs = static_cast<ULONGLONG>(limitMs) * 1000;
    bool answered[2] = {false, false};
    std::uint8_t buffer[kAnswerBufferBytes];
    // Elapsed time counts the stalls alone, not the time spent in the receive call. A limit of 1
    // ms is 1000 microseconds, giving 20 stalls of 50 and up to 21 receives, the last one made at
    // the limit itself.
    for (ULONGLONG elapsedUs = 0;;) {
        ULONG length = 0, source = 0, kind = 0;
        BOOLEAN syserrPending = FALSE;
        const NTSTATUS status =
            Table()->PolledPriorityReceive(Adapter(), buffer, sizeof buffer, &length, &source, &kind, &syserrPending);
        // A source other than 1 or 2 cannot be pinned on one CE, so the failure report names the
        // group.
        const ULONG fromCe = source == 1 || source == 2 ? source : static_cast<ULONG>(ELEMENT_ID_ACTIVE_CES);
        if (status == STATUS_SUCCESS) {
            // Bounds the span to the buffer even if the reported length is larger.
            const ULONG held = length < sizeof buffer ? length : static_cast<ULONG>(sizeof buffer);
            const ULONG code = ControlMessageCode(std::span<const std::uint8_t>(buffer, held));
            // A good message of another kind or code is taken off the queue and ignored, without a
            // report or a count.
            if (kind == PACKET_KIND_CE_CONTROL && code == CE_CONTROL_STATUS) {
                if (source == 1 || source == 2) {
                    answered[source - 1] = true;
                    ++r.takeOverAnswers;
                } else {
                    ++r.takeOverAnswersDropped;
                    // The last argument packs the source above the code: source 3 with code 48
                    // gives 0x00030030.
                    FhReportCeCommFailureSynch(ELEMENT_ID_ACTIVE_CES, 2, static_cast<ULONG>(STATUS_VLX_MON_INVALID_SOURCE_NODE),
                                               source << 16 | CE_CONTROL_STATUS);
                }
            }
        } else if (status == STATUS_VLX_HEADER_CHECKSUM || status == STATUS_VLX_BUFFER_TOO_SMALL) {
            ++r.takeOverAnswersDropped;
            FhReportCeCommFailureSynch(fromCe, 2, static_cast<ULONG>(status), CE_CONTROL_STATUS << 16 | kind);
        } else if (status != STATUS_VLX_NOTHING_PENDING) {
            // Any status not handled above means the transport itself is in a state this code does
            // not know, and the IOP stops.
            Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(status));
        }
        // The CE states are read again on every pass, so a CE that goes out during the wait is no
        // longer waited for.
        const bool done = (answered[0] || !Active(ELEMENT_ID_CE1)) && (answered[1] || !Active(ELEMENT_ID_CE2));
        if (done || elapsedUs >= limitUs) return;
        KeStallExecutionProcessor(kPollStepMicroseconds);
        elapsedUs += kPollStepMicroseconds;
    }
}

// Tells the CEs that an IOP is gone and settles who ends the freeze. If the links are not frozen
// yet and the removal is not local, it tries to freeze them first; the result decides the flags of
// the message and whether answers are awaited.
void TakeOver(ULONG removedIop, bool linksFrozen, bool localRemoval, bool keepFreeze) {
    ++ScpRemoval().takeOvers;
    const bool synching = (Scp_ProtocolFlags() & SCP_PROTOCOL_CE_SYNCH) != 0;
    bool frozen = linksFrozen;
    if (linksFrozen) {
        // A CE synchronisation run that holds the freeze sends its own messages. The IOP taken
        // out joins the IOPs that its CeIopNotActive names: on the IOP that does not lead the run,
        // whose own freeze mask is empty, the CEs were otherwise never told, and CE1 kept the
        // removed IOP in its IOP set.
        if (synching && Setting(SCPW_TakeoverIopId) == OwnIop()) {
            // Same layout as the mask from QueryFreeze: IOP number 2 sets bit 1, which is 0x2. The
            // run then does the sending, and the freeze stays with it.
            CeSynch().freezeIopMask |= 1u << (IopNumber(removedIop) - 1);
            return;
        }
    } else if (!localRemoval) {
        bool ceRunning = false;
        // Exactly Active is asked for here, so a CE in a higher state does not by itself cause a
        // freeze.
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) ceRunning |= State(ce) == CE_STATE_ACTIVE;
        if (ceRunning) {
            ULONG mask = 0;
            frozen = Scp_DeepFreezeSynch(&mask) != FALSE;
            // Without a freeze the CEs are told of the removal as a local one, and no answer is
            // awaited.
            if (!frozen) localRemoval = true;
        }
    }
    const ULONG flags = (localRemoval ? SCP_NOT_ACTIVE_LOCAL_REMOVAL : 0) | (keepFreeze ? SCP_NOT_ACTIVE_KEEP_FREEZE : 0) |
                        (frozen ? SCP_NOT_ACTIVE_FROZEN : 0);
    SendCeIopNotActive(removedIop, flags);
    if (frozen) WaitForCeAnswers();
    // The freeze outlives this call when a CE synchronisation run still needs it or the caller
    // asked to keep it. In the second case Scp_TakeIopLinkOffline later issues the Command10 that
    // is skipped here.
    if ((linksFrozen && synching) || keepFreeze) return;
    if (Scp_ZicRegistered()) {
        Scp_ZicCommand(&ZicxServiceTable::Command10);
        SetTakeoverIop(0);
    }
}

// Takes the other IOP out of this one's tables, makes this IOP the active one if the peer was, and
// then either takes over the CEs or removes them, depending on this IOP's boot device state.
void RemovePeer(ULONG peer, bool linksFrozen, ULONG mode, bool localRemoval, bool keepFreeze) {
    ScpState& s = Scp();
    // Read before the state changes below; afterwards the peer would look inactive, and neither
    // the take-over nor the client callbacks would happen.
    const bool wasActive = Active(peer);
    if (!IopOut(State(peer))) {
        Mon_SetElementState(peer, IOP_STATE_OFFLINE);
        BootDeviceState(peer) = 1;
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
        const ULONG link = CeIopLinkId(peer, ce);
        if (!LinkOut(State(link))) Mon_SetElementState(link, LINK_STATE_OFFLINE);
    }
    if (!LinkOut(State(kIopLink12))) {
        // A plain removal leaves the link Online, so the peer can still be reached over it; the
        // shutdown modes close it.
        Iopx_SetPathState(kIopLink12, mode != SCP_IOP_REMOVE_ONLY ? LINK_STATE_OFFLINE : LINK_STATE_ONLINE);
    }
    // Has to precede the take-over test, and also the event at the end, whose format depends on
    // whether this IOP is the active one.
    if (s.activeIopId == peer) s.activeIopId = s.ownIopId;
    if (s.activeIopId == s.ownIopId) {
        // State 2 lets the CEs go on with this IOP. Otherwise they have lost their boot device,
        // and after the configured delay those that are booting or active are removed.
        if (BootDeviceState(s.ownIopId) == 2) {
            if (wasActive) TakeOver(peer, linksFrozen, localRemoval, keepFreeze);
        } else {
            // The setting is in milliseconds and the stall takes microseconds.
            KeStallExecutionProcessor(Setting(SCPW_CeRemovalDelay) * 1000);
            bool removed = false;
            for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
                const ULONG state = State(ce);
                if (state == CE_STATE_BOOTING || state >= ELEMENT_STATE_ACTIVE) {
                    Scp_RemoveCe(ce, SCP_REMOVE_BOOT_DEVICE_LOST);
                    removed = true;
                }
            }
            // Posted once however many CEs went, and not at all if none was booting or active.
            if (removed) PostSynch(STATUS_VLX_SCP_BOOT_DEVICES_LOST, 0, 0, __LINE__);
        }
    }
    if (wasActive) Scp_NotifyIopRemoved(peer);
    // The format is 4 on the active IOP and 4 + 1 = 5 elsewhere, which adds the bit that keeps the
    // event from the CEs.
    PostSynch(STATUS_VLX_SCP_IOP_REMOVED, kFormatArgument + OwnNotActive(), IopNumber(peer), __LINE__);
}

// ---- Choices ----

bool ElementOut(ULONG element) {
    const ULONG state = State(element);
    return ElementIsIop(element) ? IopOut(state) : CeOut(state);
}

// Picks which of two elements to give up, by rules tried in order: one already out, then boot
// devices, then state, age or role. Two IOPs, two CEs and a mixed pair each have their own branch.
ULONG SelectElement(ULONG a, ULONG b, ULONG q) {
    const ScpState& s = Scp();
    const bool bothIops = ElementIsIop(a) && ElementIsIop(b);
    // A preference is accepted for two IOPs alone; with a CE among the arguments q must be 0, or
    // the IOP stops.
    const bool argumentsHold = (ElementIsCe(a) || ElementIsIop(a)) && (ElementIsCe(b) || ElementIsIop(b)) &&
                               (bothIops ? (q == 0 || (q >= ELEMENT_ID_IOP1 && q <= ELEMENT_ID_ACTIVE_IOPS)) : q == 0);
    if (!argumentsHold) Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, a);
    // Giving up an element that is already out costs nothing, so this goes before every other
    // rule; if both are out, the first argument is returned.
    if (ElementOut(a)) return a;
    if (ElementOut(b)) return b;
    const ULONG boot1 = s.block[SCPW_Iop1BootDeviceState];
    const ULONG boot2 = s.block[SCPW_Iop2BootDeviceState];
    if (bothIops) {
        // The IOP whose boot device state is 2 stays if the other's is not, even against the
        // caller's preference.
        if (boot1 == 2 && boot2 != 2) return ELEMENT_ID_IOP2;
        if (boot2 == 2 && boot1 != 2) return ELEMENT_ID_IOP1;
        if (q != 0) return q;
        // With nothing else to separate them, the IOP that is not the active one goes.
        return s.activeIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
    }
    if (ElementIsCe(a) && ElementIsCe(b)) {
        const ULONG sa = State(a), sb = State(b);
        if (sa < ELEMENT_STATE_ACTIVE || sb < ELEMENT_STATE_ACTIVE) {
            // The CE in the lower state goes. Equal states fall to the CE with the number opposite
            // to the active IOP: CE2 when IOP1 is active.
            if (sa != sb) return sa < sb ? a : b;
            return s.activeIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1;
        }
        const ScpRemovalState& r = ScpRemoval();
        // Of two active CEs the one activated later goes and the longer-running one stays; equal
        // times give b.
        return r.activationTime[a - ELEMENT_ID_CE1] > r.activationTime[b - ELEMENT_ID_CE1] ? a : b;
    }
    const ULONG iop = ElementIsIop(a) ? a : b;
    const ULONG ce = ElementIsIop(a) ? b : a;
    // An IOP whose boot device state is not 2 is given up before any CE.
    if ((iop == ELEMENT_ID_IOP1 && boot1 != 2) || (iop == ELEMENT_ID_IOP2 && boot2 != 2)) return iop;
    const bool iopsRunning = State(ELEMENT_ID_IOP1) == IOP_STATE_ACTIVE && State(ELEMENT_ID_IOP2) == IOP_STATE_ACTIVE;
    if (State(ELEMENT_ID_CE1) == CE_STATE_ACTIVE && State(ELEMENT_ID_CE2) == CE_STATE_ACTIVE &&
        Active(ELEMENT_ID_IOP1) && Active(ELEMENT_ID_IOP2)) {
        // With both CEs and both IOPs running, either loss can be borne, and the setting decides:
        // nonzero gives up the CE, 0 the IOP.
        return s.block[SCPW_DeconfigCeBias] != 0 ? ce : iop;
    }
    // The IOP goes if both IOPs are exactly Active, so that one remains; otherwise the CE goes.
    if (iopsRunning) return iop;
    return ce;
}

struct SelectCall {
    ULONG a, b, q;
    NTSTATUS status;
    ULONG element;
};
BOOLEAN SelectSynchronized(PVOID argument) {
    auto* call = static_cast<SelectCall*>(argument);
    call->status = Scp_SelectElementToRemove(call->a, call->b, call->q, &call->element);
    return TRUE;
}

// ---- State changes ----

struct StateEvents {
    NTSTATUS faulted, disabled;
};

// Shared by fault and disable: sets the state in the table, stores it, and posts an event if it
// changed. Ids that name neither a CE, an IOP nor a link stop the IOP.
NTSTATUS ChangeElementState(ULONG element, ULONG newState) {
    const ULONG own = OwnIop();
    StateEvents events{};
    ULONG argument = 0;
    const bool link = ElementIsCeIopLink(element) || ElementIsIopLink(element);
    if (!ElementIsCe(element) && !ElementIsIop(element) && !link) {
        Stop(kMonitorComponent, __LINE__, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, element);
    }
    // Kept from before the table is written, as the event at the end depends on the difference.
    const ULONG old = State(element);
    if (ElementIsCe(element)) {
        Mon_SetElementState(element, newState);
        Scp_StoreCeStateSynch(element);
        events = {STATUS_VLX_SCP_CE_FAULTED, STATUS_VLX_SCP_CE_DISABLED};
        argument = element;
    } else if (ElementIsIop(element)) {
        Mon_SetElementState(element, newState);
        Scp_StoreIopStateSynch(element);
        events = {STATUS_VLX_SCP_IOP_FAULTED, STATUS_VLX_SCP_IOP_DISABLED};
        argument = IopNumber(element);
    } else {
        // An Active link is refused before anything is changed. CEs and IOPs have no such check
        // here and change state even when active.
        if (old == LINK_STATE_ACTIVE) return STATUS_VLX_IO_FAILURE;
        Mon_SetElementState(element, newState);
        Scp_StoreLinkStateSynch(element);
        if (ElementIsCeIopLink(element)) {
            events = {STATUS_VLX_SCP_CSI_LINK_FAULTED, STATUS_VLX_SCP_CSI_LINK_DISABLED};
            if (LinkIop(element) == own) ReportCsiLink(element, State(element), newState, __LINE__);
        } else {
            events = {STATUS_VLX_SCP_IOP_LINK_FAULTED, STATUS_VLX_SCP_IOP_LINK_DISABLED};
        }
        // Link 0x1201 is reported as 1 + 10 * 2 = 21.
        argument = LinkNumber(element);
    }
    // Repeating the same state writes and stores it again but posts no second event.
    if (old != newState) {
        // One comparison serves CEs, IOPs and links, so it relies on Faulted having the same value
        // for all three, as the callers pass the CE constants for any element.
        PostSynch(newState == CE_STATE_FAULTED ? events.faulted : events.disabled, kFormatArgument + OwnNotActive(),
                  argument, __LINE__);
    }
    return STATUS_SUCCESS;
}

}  // namespace

bool Scp_ZicRegistered() { return Adapter() != nullptr && Table() != nullptr; }

// The command is a pointer to a member of the service table, so callers name the entry and this
// function supplies the registration checks and the adapter. An empty entry is skipped, and the
// routine's status is dropped.
void Scp_ZicCommand(NTSTATUS (*const ZicxServiceTable::*command)(PVOID)) {
    if (!Scp_ZicRegistered()) return;
    NTSTATUS (*routine)(PVOID) = Table()->*command;
    if (routine != nullptr) routine(Adapter());
}

ScpRemovalState& ScpRemoval() { return platform::CurrentImageData<ScpRemovalState>(); }

// ---- Removals -----------------------------------------------------------------------------------

BOOLEAN Scp_SendCeReset(ULONG ce, ULONG reason) {
    // Only CE1 and CE2 have a port of their own on this IOP's adapter; a reset meant for another
    // CE must not reach either of them.
    if (ce != ELEMENT_ID_CE1 && ce != ELEMENT_ID_CE2) return FALSE;
    if (!Scp_ZicRegistered() || Table()->PolledPrioritySend == nullptr) return FALSE;
    std::uint8_t message[kCeResetBytes] = {};
    wire::StoreU32(message + 4, CE_CONTROL_RESET);
    wire::StoreU32(message + 8, reason);
    SealControlMessage(message);
    const NTSTATUS status =
        Table()->PolledPrioritySend(Adapter(), message, kCeResetBytes, PACKET_KIND_CE_CONTROL,
                                    kClientCeFirmware | (static_cast<ULONG>(CLIENT_ID_SCP) << 8), 0,
                                    ce == ELEMENT_ID_CE1 ? 0x1 : 0x2);
    // A failed send is neither counted nor followed by the reset delay.
    if (status != STATUS_SUCCESS) return FALSE;
    ++ScpRemoval().ceResetsSent;
    KeStallExecutionProcessor(Setting(SCPW_CeResetDelay) * 1000);
    return TRUE;
}

// Sends the reset, takes both IOPs' links to the CE offline, and then changes the CE's state,
// tells the clients and posts the event. The removal of the last active CE also ends the CE
// operating system.
NTSTATUS Scp_RemoveCe(ULONG ce, ULONG reason) {
    // CE ids 4 and 5 pass a range test of 1-5 but name groups, not elements of the table.
    if (!ElementIsCe(ce)) return STATUS_VLX_SCP_UNKNOWN_ELEMENT;
    ++ScpRemoval().ceRemovals;
    // The reset goes out ahead of the link changes below, while the path to the CE has not yet
    // been taken down. Its failure does not stop the removal.
    if (reason != SCP_REMOVE_NO_RESET) Scp_SendCeReset(ce, reason);
    const ULONG ownLink = Scp_GetLinkId(ce);
    if (!LinkOut(State(ownLink))) Iopx_SetPathState(ownLink, LINK_STATE_OFFLINE);
    const ULONG peerLink = CeIopLinkId(PeerIop(), ce);
    if (!LinkOut(State(peerLink))) Mon_SetElementState(peerLink, LINK_STATE_OFFLINE);
    ReportCsiLink(ownLink, State(ce), State(ownLink), __LINE__);
    // For a CE already out the links have still been put in order, but the clients and the event
    // log do not hear of it again.
    if (CeOut(State(ce))) return STATUS_SUCCESS;

    Mon_SetElementState(ce, CE_STATE_OFFLINE);
    MonState& mon = Mon();
    for (int id = 0; id < kMonClientCount; ++id) {
        const MonClientCeRemoved callback = mon.clients[id].ceRemoved;
        if (callback != nullptr) callback(static_cast<UCHAR>(id), ce);
    }
    PostSynch(STATUS_VLX_SCP_CE_REMOVED, kFormatArgument + OwnNotActive(), ce, __LINE__);
    // Works only after the CE has gone Offline above; before that AnyCeActive would still count
    // it.
    if (ScpRemoval().ceOsUp && !AnyCeActive()) CeOperatingSystemStopped();
    // A CE removed restarts the wait of a multi-CE boot for the CEs that are Ready.
    const ULONGLONG now = Scp_TickNow();
    for (ULONG other = ELEMENT_ID_CE1; other <= ELEMENT_ID_CE3; ++other) {
        if (State(other) == CE_STATE_READY) ScpCe().ready[other - ELEMENT_ID_CE1].readyTime = now;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Scp_RemoveIop(ULONG iop, ULONG mode, UCHAR localRemoval, UCHAR keepFreeze) {
    bool linksFrozen = false;
    if (Scp_ZicRegistered() && Table()->LinkStatus != nullptr) {
        ULONG words[4] = {};
        // A failed status query counts as links not frozen, and TakeOver may then start a freeze
        // of its own.
        if (NT_SUCCESS(Table()->LinkStatus(Adapter(), words))) linksFrozen = (words[2] & kLinkStatusFrozen) != 0;
    }
    // IOP ids 20 and 21 pass a range test of 17-21 but name groups, not elements of the table.
    if (!ElementIsIop(iop)) return STATUS_VLX_SCP_UNKNOWN_ELEMENT;
    ++ScpRemoval().iopRemovals;
    if (iop == OwnIop()) {
        // The local-removal and keep-freeze arguments have no effect on this path; they matter to
        // the take-over from a peer.
        Scp_RemoveLocalIop(mode, 0);
    } else {
        RemovePeer(iop, linksFrozen, mode, localRemoval != 0, keepFreeze != 0);
    }
    Scp_SetBlockTicks(SCPW_IopRemovalTime, Scp_TickNow());
    return STATUS_SUCCESS;
}

void Scp_RemoveLocalIop(ULONG mode, UCHAR reboot) {
    ScpState& s = Scp();
    const ULONG own = s.ownIopId;
    const ULONG peer = s.peerIopId;
    if (AnyCeActive()) {
        // With the peer active the CEs are let go without a reset, as they can carry on with it.
        // Without it they are reset, with the operator as the reason.
        const ULONG reason = Active(peer) ? SCP_REMOVE_NO_RESET : SCP_REMOVE_BY_OPERATOR;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            if (!CeOut(State(ce))) Scp_RemoveCe(ce, reason);
        }
    }
    // The clients are told while this IOP's own state is still active; the test would fail after
    // the change below.
    if (Active(own)) Scp_NotifyIopRemoved(own);
    if (!IopOut(State(own))) {
        PostSynch(STATUS_VLX_SCP_IOP_REMOVED, kFormatIopRemovedLocal, IopNumber(own), __LINE__);
        Mon_SetElementState(own, IOP_STATE_OFFLINE);
    }
    if (!IopOut(State(peer))) {
        // This IOP's table also shows the peer as out, since after its own removal it no longer
        // takes part with it.
        Mon_SetElementState(peer, IOP_STATE_OFFLINE);
        BootDeviceState(peer) = 1;
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
        if (!CeOut(State(ce))) Mon_SetElementState(ce, CE_STATE_OFFLINE);
    }
    for (ULONG link : {0x1101u, 0x1102u, 0x1201u, 0x1202u}) LinkOffline(link);
    if (reboot == 1) {
        KeStallExecutionProcessor(kRebootDelayMilliseconds * 1000);
        // Does not return, so the shutdown and link steps below belong to the calls without a
        // reboot.
        HalReturnToFirmware(HalRebootRoutine);
    }
    if (mode != SCP_IOP_REMOVE_ONLY) {
        if (!LinkOut(State(kIopLink12))) Iopx_SetPathState(kIopLink12, LINK_STATE_OFFLINE);
        Mon_SetElementState(own, IOP_STATE_SHUTDOWN);
        // A flag that was already set means an earlier call made the shutdown request; the event,
        // the request time and the kind are left as that call set them.
        if ((Scp_SetProtocolFlags(SCP_PROTOCOL_IOP_SHUTTING_DOWN) & SCP_PROTOCOL_IOP_SHUTTING_DOWN) != 0) return;
        PostSynch(mode == SCP_IOP_REMOVE_SHUTDOWN ? STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST
                                                  : STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST_NO_RESTART,
                  kFormatShutdownRemoval, 0, __LINE__, s.block[SCPW_IopShutdownRequestInterval]);
        const bool vsm = (s.block[SCPW_VsmServiceActive] & 0xFF) != 0;
        // With the service active the next request is due one interval from now; 0 leaves no time
        // set.
        Scp_SetBlockTicks(SCPW_NextShutdownRequestTime,
                          vsm ? Scp_TickNow() + Scp_SecondsToTicks(s.block[SCPW_IopShutdownRequestInterval]) : 0);
        s.block[SCPW_ShutdownKind] = mode;
        return;
    }
    // After a plain removal a link in use falls back to Online, and one that is down or in another
    // state is not raised.
    const ULONG il = State(kIopLink12);
    if (il == LINK_STATE_READY || il == LINK_STATE_ONLINE || il == LINK_STATE_ACTIVE) {
        Iopx_SetPathState(kIopLink12, LINK_STATE_ONLINE);
    }
}

void Scp_NotifyIopRemoved(ULONG iop) {
    MonState& mon = Mon();
    const bool own = iop == OwnIop();
    for (int id = 0; id < kMonClientCount; ++id) {
        MonitorClientEntry& c = mon.clients[id];
        if (c.receive == nullptr) continue;
        const ULONG registration = c.registrationState;
        // The callback is for clients in one of the two registered states, but the reset below
        // reaches every entry with a receive routine when this IOP is the one removed.
        if ((registration == MON_CLIENT_REGISTERED || registration == MON_CLIENT_REGISTERED_CE_ACTIVE) &&
            c.iopRemoved != nullptr) {
            c.iopRemoved(static_cast<UCHAR>(id), iop);
        }
        if (own) {
            // Comes after the callback, so the client still sees its earlier registration while it
            // handles the removal.
            c.registrationState = MON_CLIENT_REGISTERED;
            c.clientStatus = 1;
        }
    }
}

// ---- The deep freeze ----------------------------------------------------------------------------

BOOLEAN Scp_StartDeepFreeze() { return StartFreeze(); }

BOOLEAN Scp_IsDeepFrozen(PULONG iopMask) { return QueryFreeze(iopMask); }

// Must already run synchronised, and stalls the processor for up to the synchronised timer. The
// mask is written only when TRUE is returned.
BOOLEAN Scp_DeepFreezeSynch(PULONG iopMask) {
    if (!StartFreeze()) return FALSE;
    return WaitForFreeze(false, iopMask);
}

// Must run at passive level and not synchronised, because it sleeps between polls and enters the
// synchronised state for each step.
BOOLEAN Scp_DeepFreeze(PULONG iopMask) {
    FreezeCall call{FALSE, 0, false};
    Iopx_RunSynchronized(StartFreezeSynchronized, &call);
    if (!call.result) return FALSE;
    return WaitForFreeze(true, iopMask);
}

// ---- Choices ------------------------------------------------------------------------------------

NTSTATUS Scp_SelectElementToRemove(ULONG first, ULONG second, ULONG preferred, PULONG element) {
    *element = SelectElement(first, second, preferred);
    // Bad arguments stop the IOP inside SelectElement, so a return to the caller is a success.
    return STATUS_SUCCESS;
}

ULONG Scp_SelectElementToRemoveSynchronized(ULONG first, ULONG second, ULONG preferred) {
    SelectCall call{first, second, preferred, STATUS_SUCCESS, 0};
    Iopx_RunSynchronized(SelectSynchronized, &call);
    if (call.status != STATUS_SUCCESS) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_REMOVE, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(call.status));
    }
    return call.element;
}

// Chooses between the two tuples in either argument order: an inactive IOP first, then boot device
// states, then CE states, and last the active role.
ULONG Scp_SelectTupleToRemove(ULONG first, ULONG second) {
    const bool pair = (first == ELEMENT_ID_TUPLE1 && second == ELEMENT_ID_TUPLE2) ||
                      (first == ELEMENT_ID_TUPLE2 && second == ELEMENT_ID_TUPLE1);
    if (!pair) Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    const bool active1 = Active(ELEMENT_ID_IOP1), active2 = Active(ELEMENT_ID_IOP2);
    // With neither IOP active there is no tuple to keep, so the choice makes no sense and the IOP
    // stops.
    if (!active1 && !active2) Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    if (active1 && !active2) return ELEMENT_ID_TUPLE2;
    if (active2 && !active1) return ELEMENT_ID_TUPLE1;
    const ScpState& s = Scp();
    const ULONG boot1 = s.block[SCPW_Iop1BootDeviceState], boot2 = s.block[SCPW_Iop2BootDeviceState];
    if (boot1 == 2 && boot2 != 2) return ELEMENT_ID_TUPLE2;
    if (boot2 == 2 && boot1 != 2) return ELEMENT_ID_TUPLE1;
    const ULONG ce1 = State(ELEMENT_ID_CE1), ce2 = State(ELEMENT_ID_CE2);
    // The tuple with the CE in the lower state goes: CE1 Active and CE2 Offline gives tuple 2.
    if (ce2 < ce1) return ELEMENT_ID_TUPLE2;
    if (ce1 < ce2) return ELEMENT_ID_TUPLE1;
    return s.activeIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_TUPLE2 : ELEMENT_ID_TUPLE1;
}

// ---- State changes ------------------------------------------------------------------------------

NTSTATUS Scp_FaultElement(ULONG element) { return ChangeElementState(element, CE_STATE_FAULTED); }
NTSTATUS Scp_DisableElement(ULONG element) { return ChangeElementState(element, CE_STATE_DISABLED); }

// ---- Queries ------------------------------------------------------------------------------------

BOOLEAN Scp_IsIopDown(ULONG iop) {
    if (!ElementIsIop(iop)) Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(STATUS_VLX_SCP_UNKNOWN_ELEMENT));
    return IopOut(State(iop)) ? TRUE : FALSE;
}

ULONGLONG Scp_GetCeTimeStamp(ULONG ce) {
    if (!ElementIsCe(ce)) Stop(kScpComponent, __LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    // A CE that is not active reports 0, even if an earlier activation time is still held.
    return Active(ce) ? ScpRemoval().activationTime[ce - ELEMENT_ID_CE1] : 0;
}

BOOLEAN Scp_GetCeShutdownState(PULONG kind) {
    *kind = Scp().block[SCPW_PendingCeShutdownKind];
    // The kind is written in both cases but counts only with TRUE; it is back at 0 once an
    // announced stop has completed.
    return (Scp_ProtocolFlags() & SCP_PROTOCOL_CE_OS_SHUTDOWN) != 0 ? TRUE : FALSE;
}

// ---- Tuple removal ------------------------------------------------------------------------------

NTSTATUS Scp_RemovePeerTuple() {
    const ULONG peer = PeerIop();
    // The peer's tuple pairs IOP1 with CE1 and IOP2 with CE2. The CE goes first, so it is no
    // longer active when the IOP's removal looks for CEs to take over.
    Scp_RemoveCe(peer == ELEMENT_ID_IOP1 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2, SCP_REMOVE_NO_RESET);
    // Keep-freeze is set, so a take-over leaves the freeze in place until Scp_TakeIopLinkOffline
    // ends it.
    const NTSTATUS status = Scp_RemoveIop(peer, SCP_IOP_REMOVE_SHUTDOWN, 0, 1);
    ScpRemoval().peerTupleRemoved = true;
    return status;
}

void Scp_CloseIopLink() {
    if (!LinkOut(State(kIopLink12))) Iopx_SetPathState(kIopLink12, LINK_STATE_OFFLINE);
}

// Second half of a peer tuple removal: closes the link between the IOPs before ending the freeze
// that Scp_RemovePeerTuple left in place, then clears the mark it set.
void Scp_TakeIopLinkOffline() {
    Scp_CloseIopLink();
    if (Scp_ZicRegistered()) {
        Scp_ZicCommand(&ZicxServiceTable::Command10);
        SetTakeoverIop(0);
    }
    ScpRemoval().peerTupleRemoved = false;
}

BOOLEAN Scp_PeerTupleRemoved() { return ScpRemoval().peerTupleRemoved ? TRUE : FALSE; }
