// The boot synchronisation engine: leader agreement, the messages with the peer, the abort
// handshake, the CEs' keep-alives, and the calls into the run kinds' own parts.
#include "src/mon/scp/scpboot.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/ke.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpsvc.h"

namespace {

// Keeps two IOPs in step through a CE boot or a CE synchronisation; the kind selects message
// codes, queues, timers and the way a run ends. BootSync_AgreeLeader exchanges start requests,
// decisions and confirmations until both IOPs name the same leader. The leader contacts the CEs
// and sends the start notice, the records and the done message, while BootSync_Follow on the other
// IOP waits for those three in that order. A mask of CEs passes through the steps and loses the
// CEs that drop out. Either side can end the run with an abort, and the waits for the peer answer
// CE keep-alives meanwhile.
constexpr ULONG kScpComponent = 25;
// One bit for each CE, bit 0 for CE1 to bit 2 for CE3. Masks received from the peer are cut to
// these bits before use.
constexpr ULONG kCeMaskAll = 0x7;
// The fault handler's kind for a CE communication failure seen by the SCP, and its status.
constexpr ULONG kCeCommFailureKind = 3;
constexpr ULONG kCeCommFailureStatus = 0xC7EC0014;

// The row is the kind minus 1, the column the BootSyncMessage value. The order of that enumeration
// and of both tables must change together, or the two IOPs misread each other.
constexpr ULONG kCodes[2][kBootSyncMessageCount] = {
    {19, 20, 21, 22, 23, 24, 25, 26, 27},
    {36, 37, 38, 39, 42, 43, 40, 41, 44},
};
// Sizes include the 8 bytes in front of the message's own words: an abort carries four words, 8 +
// 4 * 4 = 24. The records acknowledgement has 0 here because its size depends on the kind;
// BootSync_BodyBytes answers it before it reads this table.
constexpr ULONG kBodyBytes[kBootSyncMessageCount] = {16, 16, 12, 20, kBootSyncRecordsBytes, 0, 24, 20, 12};

[[noreturn]] void Fatal(ULONG line, ULONG parameter) {
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC_BOOT, STATUS_VLX_SCP_INTERNAL_ERROR, parameter);
}

bool ValidKind(ULONG kind) { return kind == BOOTSYNC_KIND_BOOT || kind == BOOTSYNC_KIND_SYNCH; }
// Besides giving the table row, this is the check of the kind: several functions call it first and
// discard the result, so that an unknown kind stops the IOP before any state is touched.
ULONG KindIndex(ULONG kind) {
    if (!ValidKind(kind)) Fatal(__LINE__, kind);
    return kind - 1;
}

ULONG State(ULONG element) { return static_cast<ULONG>(Mon_GetElementState(element, 0)); }
ULONG Setting(ScpWord word) { return Scp().Word(word); }
ULONG Own() { return Scp_OwnIopId(); }
// Turns an element id into the number shown in events: 17 (0x11) becomes 1 and 18 (0x12) becomes
// 2.
ULONG NumberOf(ULONG iop) { return iop & ~0x10u; }
bool IopActive(ULONG iop) { return State(iop) >= ELEMENT_STATE_ACTIVE; }
bool OwnDown() { return Scp_IsIopDown(Own()) != FALSE; }
bool PeerDown(ULONG peer) { return Scp_IsIopDown(peer) != FALSE; }
// A CE counts as down in exactly these three states. One that is booting or synchronising is
// therefore not down, and a failure to reach it has to be reported.
bool CeDown(ULONG ce) {
    const ULONG s = State(ce);
    return s == CE_STATE_FAULTED || s == CE_STATE_DISABLED || s == CE_STATE_OFFLINE;
}
ULONG Bit(ULONG ce) { return 1u << (ce - ELEMENT_ID_CE1); }

ULONG IopMessageTimer(ULONG kind) {
    return Setting(kind == BOOTSYNC_KIND_BOOT ? SCPW_CeBootIopMessageTimer : SCPW_CeSynchIopMessageTimer);
}
ScpQueueId IopQueue(ULONG kind) {
    return kind == BOOTSYNC_KIND_BOOT ? SCP_QUEUE_BOOT_IOP_MESSAGES : SCP_QUEUE_SYNCH_IOP_MESSAGES;
}
NTSTATUS PeerFailureStatus(ULONG kind) {
    return kind == BOOTSYNC_KIND_BOOT ? STATUS_VLX_SCP_BOOT_PEER_COMM_FAILURE : STATUS_VLX_SCP_SYNCH_PEER_COMM_FAILURE;
}
NTSTATUS CeLeftStatus(ULONG kind) {
    return kind == BOOTSYNC_KIND_BOOT ? STATUS_VLX_SCP_CE_LEFT_BOOT : STATUS_VLX_SCP_CE_LEFT_SYNCH;
}

// The link statuses with which IOPX refuses a send when a path went down at this instant, before
// the fault handler has changed any element's state.
bool LinkRefusal(NTSTATUS status) {
    return status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE;
}

// The parameter tells the fault handler where the run broke off: the message code in the upper
// half, a BOOTSYNC_STEP value in the lower. Either half may be 0.
void ReportPeer(ULONG kind, ULONG parameter) {
    VlxFh_ProviderCommFailure(kScpComponent, Scp_PeerIopId(), PeerFailureStatus(kind), parameter);
}

void Post(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0, ULONG dump2 = 0,
          ULONG dump3 = 0) {
    Scp_PostEventWords(code, format, value1, value2, dump1, dump2, dump3, __LINE__);
}

// An event of an IOP that may be going down: from the reserve, dropped when none is free.
void PostIfPossible(NTSTATUS code, ULONG format, ULONG value1, ULONG dump1 = 0) {
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(code);
    record.flags = format;
    record.value1 = value1;
    record.data[0] = dump1;
    (void)ScpMgmt_QueueEvent(record);
}

void PostForEveryCe(ULONG kind, ULONG mask, ULONG format = 0x405) {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) != 0) PostIfPossible(CeLeftStatus(kind), format, ce);
    }
}

// ---- Synchronised calls ----

struct EndCall {
    ULONG kind;
    UCHAR flag;
    ULONG mask;
};

// Runs as the callback of Iopx_RunSynchronized, so the end of the run and its state changes are
// not interleaved with the transport. The counters are kept for the tests and steer nothing here.
BOOLEAN EndRunSynchronized(PVOID argument) {
    const auto* c = static_cast<const EndCall*>(argument);
    if (c->kind == BOOTSYNC_KIND_BOOT) {
        BootSyncCounts& r = BootSync().testHooks;
        ++r.bootEndRuns;
        r.lastBootEndFlag = c->flag;
        r.lastBootEndMask = c->mask;
        CeBootEnd end{c->flag, c->mask};
        (void)CeBoot_EndRun(&end);
    } else {
        BootSyncCounts& r = BootSync().testHooks;
        ++r.synchEndRuns;
        r.lastSynchEndMask = c->mask;
        CeSynch_EndRun(c->flag, c->mask);
    }
    return TRUE;
}

void RunEnd(ULONG kind, UCHAR flag, ULONG mask) {
    // The call block can live on this stack because the callback has finished when
    // Iopx_RunSynchronized returns; Complete relies on the same when it reads its result.
    EndCall call{kind, flag, mask};
    Iopx_RunSynchronized(EndRunSynchronized, &call);
}

struct RemoveCeCall {
    ULONG ce;
    ULONG reason;
};

BOOLEAN RemoveCeSynchronized(PVOID argument) {
    const auto* c = static_cast<const RemoveCeCall*>(argument);
    Scp_RemoveCe(c->ce, c->reason);
    return TRUE;
}

void RemoveCe(ULONG ce, ULONG reason) {
    RemoveCeCall call{ce, reason};
    Iopx_RunSynchronized(RemoveCeSynchronized, &call);
}

// ---- Sending to the peer ----

enum class PeerSend { Sent, NotActive, Failed };

// The status matters only for Failed. NotActive carries STATUS_SUCCESS, so callers must test the
// outcome and not the status.
struct PeerSendResult {
    PeerSend outcome;
    NTSTATUS status;
};

// Builds and sends one of the kind's messages with `words` from body offset 8; a packet that was
// not sent is released here.
PeerSendResult SendToPeer(ULONG kind, BootSyncMessage message, std::span<const ULONG> words) {
    const ULONG peer = Scp_PeerIopId();
    // Checked before the allocation, so a peer that is not active costs no packet and is told
    // apart from a send that failed.
    if (!IopActive(peer)) return {PeerSend::NotActive, STATUS_SUCCESS};
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS allocated = Scp_AllocateIopMessage(BootSync_Code(kind, message), BootSync_BodyBytes(kind, message), &packet);
    if (allocated == STATUS_VLX_NO_MEMORY) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_BOOT, STATUS_VLX_NO_MEMORY, BootSync_Code(kind, message));
    }
    if (!NT_SUCCESS(allocated)) Fatal(__LINE__, static_cast<ULONG>(allocated));
    const std::span<std::uint8_t> body = Scp_MessageBody(packet);
    // Words that would pass the end of the body are left out. With a body of 16 bytes, word 1 ends
    // at byte 16 and is stored; a word 2 would end at byte 20 and is not.
    for (std::size_t i = 0; i < words.size() && 8 + 4 * i + 4 <= body.size(); ++i) {
        wire::StoreU32(body.data() + 8 + 4 * i, words[i]);
    }
    if (message == BOOTSYNC_ABORT) packet->flags |= IOPX_PACKET_PRIORITY;
    const NTSTATUS status = Scp_SendIopMessage(packet);
    if (NT_SUCCESS(status)) return {PeerSend::Sent, status};
    // A refused send leaves the packet with this function. After a successful send it belongs to
    // IOPX and must not be touched.
    Scp_ReleaseMessage(packet);
    return {PeerSend::Failed, status};
}

// After a message to the peer was not sent in a step that goes on without the peer: false when
// this IOP is down; true when the peer is down or a path refused the send at this instant (then
// reported against the peer); anything else stops the IOP.
bool PeerSendGoesOn(ULONG kind, BootSyncMessage message, const PeerSendResult& r) {
    // This IOP's own state is looked at first: when it is down itself, a failed send says nothing
    // about the peer, and the run must end without accusing it.
    if (OwnDown()) return false;
    const ULONG peer = Scp_PeerIopId();
    if (r.outcome == PeerSend::NotActive || PeerDown(peer)) return true;
    if (LinkRefusal(r.status)) {
        ReportPeer(kind, BootSync_Code(kind, message) << 16);
        return true;
    }
    Fatal(__LINE__, static_cast<ULONG>(r.status));
}

ULONG Word(const IopPacketDescriptor* packet, ULONG offset) {
    // Takes a byte offset, as the message layouts are described, and reads the 32-bit word there.
    // The preset 0 stands when the helper writes no value.
    ULONG value = 0;
    (void)Scp_MessageWord(packet, offset / 4, &value);
    return value;
}

// ---- Pruning by the seen masks ----

ULONG SeenRefusal(ULONG kind) {
    return kind == BOOTSYNC_KIND_BOOT ? static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_BOOT)
                                      : static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_SYNCH);
}

// All four refusals count, of either kind. A ready record that already carries one of them is not
// reported again by the pruning, even when the next run is of the other kind.
bool IsEngineRefusal(ULONG code) {
    return code == static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_BOOT) ||
           code == static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_SYNCH) ||
           code == static_cast<ULONG>(STATUS_VLX_SCP_CE_LINK_REFUSED_BOOT) ||
           code == static_cast<ULONG>(STATUS_VLX_SCP_CE_LINK_REFUSED_SYNCH);
}

// Removes from both candidate masks every CE that only one IOP has seen; posts the refusal once
// per ready record for this IOP's own candidates. Answers whether the own candidate mask lost its
// last CE for a CE that held a ready report.
bool PruneMasks(ULONG kind, ULONG& ownCandidates, ULONG ownSeen, ULONG& peerCandidates, ULONG peerSeen) {
    // The exclusive-or leaves the CEs seen by just one IOP. With 0x3 seen here and 0x1 at the peer
    // it is 0x2, so CE2 leaves both candidate masks. If CE2 was the only own candidate and had a
    // ready report, the answer is true.
    const ULONG differ = (ownSeen ^ peerSeen) & kCeMaskAll;
    bool emptiedForReadyCe = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const ULONG bit = Bit(ce);
        if ((differ & bit) == 0) continue;
        const bool wasOwn = (ownCandidates & bit) != 0;
        peerCandidates &= ~bit;
        if (!wasOwn) continue;
        bool held = false;
        bool post = false;
        KIRQL old;
        // The refusal is decided and recorded under the lock, but posted only after its release,
        // because the lock raises the interrupt level and should not be held during an event
        // submission.
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        CeReadyRecord& record = ScpCe().ready[ce - ELEMENT_ID_CE1];
        if (record.packet != nullptr) {
            held = true;
            if (!IsEngineRefusal(record.lastRefusal)) {
                record.lastRefusal = SeenRefusal(kind);
                post = true;
            }
        }
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
        if (post) {
            Post(static_cast<NTSTATUS>(SeenRefusal(kind)), kind == BOOTSYNC_KIND_BOOT ? 0xD : 0xC, ce,
                 NumberOf(Scp_PeerIopId()));
        }
        ownCandidates &= ~bit;
        // True only if the CE that emptied the mask held a ready report. A mask that was empty
        // from the start does not count, because such CEs were skipped above.
        if (ownCandidates == 0 && held) emptiedForReadyCe = true;
    }
    return emptiedForReadyCe;
}

// The synchronisation's failure path as the engine takes it.
void FailFromEngine(ULONG mask) {
    ++BootSync().testHooks.synchFailures;
    CeSynch_FailFromEngine(mask);
}

}  // namespace

bool BootSync_PruneMasks(ULONG kind, PULONG ownCandidates, ULONG ownSeen, PULONG peerCandidates, ULONG peerSeen) {
    return PruneMasks(kind, *ownCandidates, ownSeen, *peerCandidates, peerSeen);
}


BootSyncState& BootSync() { return platform::CurrentImageData<BootSyncState>(); }

// The range check comes before the table access, and KindIndex checks the kind, so neither index
// can leave kCodes.
ULONG BootSync_Code(ULONG kind, BootSyncMessage message) {
    if (message >= kBootSyncMessageCount) Fatal(__LINE__, message);
    return kCodes[KindIndex(kind)][message];
}

ULONG BootSync_BodyBytes(ULONG kind, BootSyncMessage message) {
    if (message >= kBootSyncMessageCount) Fatal(__LINE__, message);
    if (message == BOOTSYNC_RECORDS_ACK) {
        return KindIndex(kind) == 0 ? kBootSyncBootAckBytes : kBootSyncRecordsBytes;
    }
    return kBodyBytes[message];
}

// Translates a packet into its message for this kind. Null, another packet kind, an unknown code
// and a body that is too short all give kBootSyncMessageCount, which equals no message. Callers
// can therefore compare the result without testing the packet for null first.
ULONG BootSync_MessageOf(ULONG kind, const IopPacketDescriptor* packet) {
    if (packet == nullptr || packet->header.kind != PACKET_KIND_IOP_CONTROL) return kBootSyncMessageCount;
    const ULONG code = Scp_MessageCode(packet);
    for (ULONG m = 0; m < kBootSyncMessageCount; ++m) {
        if (kCodes[KindIndex(kind)][m] != code) continue;
        // Read only what the body holds: a message shorter than its code's size is another code.
        return Scp_MessageBody(packet).size() >= BootSync_BodyBytes(kind, static_cast<BootSyncMessage>(m))
                   ? m
                   : kBootSyncMessageCount;
    }
    return kBootSyncMessageCount;
}

// ---- Leader agreement ----

BootSyncDecision BootSync_DecideBootMasks(ULONG ownId, ULONG activeId, ULONG ownCandidates, ULONG peerCandidates) {
    // Both IOPs run these rules on the same two masks with own and peer exchanged, so every branch
    // must pick the same leader from either side. A change that favours "own" without its mirror
    // branch would give two leaders or none. The result also needs both IOPs to agree on the
    // active one.
    const ULONG peerId = ownId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
    BootSyncDecision d;
    auto lead = [&](ULONG leader, ULONG mask) {
        d.go = true;
        d.leader = leader;
        d.mask = mask;
        d.follower = leader == ownId ? peerId : ownId;
    };
    // No candidates on either side: the decision is returned without go set, and the caller ends
    // the agreement.
    if (ownCandidates == 0 && peerCandidates == 0) return d;
    if (ownCandidates == peerCandidates) {
        // Equal masks with a single CE go to the IOP of the same number: CE1 to IOP1, CE2 to IOP2.
        // Other equal masks, such as 0x3, go to the active IOP.
        if (ownCandidates == 0x1) {
            lead(ELEMENT_ID_IOP1, ownCandidates);
        } else if (ownCandidates == 0x2) {
            lead(ELEMENT_ID_IOP2, ownCandidates);
        } else {
            lead(activeId, ownCandidates);
        }
    } else if (ownCandidates == 0x3) {
        // An IOP that can take both CEs leads before one with a single CE, whichever IOP is
        // active: own 0x3 against peer 0x1 makes this IOP the leader with 0x3.
        lead(ownId, ownCandidates);
    } else if (peerCandidates == 0x3) {
        lead(peerId, peerCandidates);
    } else if (ownCandidates == 0) {
        lead(peerId, peerCandidates);
    } else if (peerCandidates == 0) {
        // Reached only when both masks are non-empty, differ and are not 0x3 once this test fails
        // too, for example own 0x1 and peer 0x2. Then the active IOP decides, with its own mask.
        lead(ownId, ownCandidates);
    } else if (activeId == ownId) {
        lead(ownId, ownCandidates);
    } else {
        lead(peerId, peerCandidates);
    }
    return d;
}

BootSyncDecision BootSync_DecideBoot(ULONG ownCandidates, ULONG ownSeen, ULONG peerCandidates, ULONG peerSeen) {
    const ULONG own = Own();
    const ULONG peer = Scp_PeerIopId();
    // Remembered before PruneMasks changes the mask, to tell a peer that lost its candidates now
    // from one that had none at the start.
    const bool peerHadCandidates = peerCandidates != 0;
    if (ownSeen != peerSeen && PruneMasks(BOOTSYNC_KIND_BOOT, ownCandidates, ownSeen, peerCandidates, peerSeen)) {
        // Both IOPs prune the same four masks. When the peer's boot emptied too, both would remove
        // each other and the system would lose both IOPs: only the active IOP removes its peer.
        const bool peerEmptiedToo = peerHadCandidates && peerCandidates == 0;
        // Example: each IOP has seen only its own CE, masks 0x1 and 0x2. Pruning empties both, so
        // the IOP that is not active skips the removal. If the peer came without candidates, this
        // IOP removes it whether active or not.
        if (!peerEmptiedToo || Scp_GetActiveIopId() == own) {
            if (MonVsm_RemoveIop(MonVsmIopRemoval{peer, 1, 0, 1}) == STATUS_SUCCESS) {
                Post(STATUS_VLX_SCP_PEER_REMOVED_NO_CE, 5, NumberOf(peer));
            }
        }
    }
    return BootSync_DecideBootMasks(own, Scp_GetActiveIopId(), ownCandidates, peerCandidates);
}

// Makes this IOP the leader of the given CEs with no follower. An empty mask has nothing to run,
// so the run is ended at once; the outputs are then left unwritten.
BOOLEAN BootSync_GoAlone(ULONG kind, ULONG mask, PULONG leaderId, PULONG outMask) {
    if (mask == 0) {
        RunEnd(kind, kind == BOOTSYNC_KIND_BOOT ? 1 : 0, mask);
        return FALSE;
    }
    *leaderId = Own();
    *outMask = mask;
    return TRUE;
}

// Both IOPs run this at the same time; each sends its message first and then waits for the peer's,
// so neither blocks the other. TRUE comes with leader and mask filled in; after FALSE the outputs
// must not be read. When the peer is absent or answers wrongly, this IOP normally goes on alone,
// unless it is down itself.
BOOLEAN BootSync_AgreeLeader(ULONG kind, ULONG candidateMask, ULONG secondMask, PULONG leaderId, PULONG mask) {
    (void)KindIndex(kind);
    const ULONG peer = Scp_PeerIopId();
    const ULONG timer = IopMessageTimer(kind);
    if (!IopActive(peer)) return BootSync_GoAlone(kind, candidateMask, leaderId, mask);

    // The two start requests.
    const ULONG request[] = {candidateMask, secondMask};
    PeerSendResult sent = SendToPeer(kind, BOOTSYNC_START_REQUEST, request);
    if (sent.outcome != PeerSend::Sent) {
        if (!PeerSendGoesOn(kind, BOOTSYNC_START_REQUEST, sent)) return FALSE;
        return BootSync_GoAlone(kind, candidateMask, leaderId, mask);
    }
    // The start request is expected as the first message on this kind's queue. Null after the time
    // limit and a message of another code are reported with different step values.
    IopPacketDescriptor* m = BootSync_WaitIopMessage(kind, timer);
    if (BootSync_MessageOf(kind, m) != BOOTSYNC_START_REQUEST) {
        if (m == nullptr) {
            if (!PeerDown(peer)) ReportPeer(kind, BOOTSYNC_STEP_NO_START_REQUEST);
        } else {
            ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_START_REQUEST);
            Scp_ReleaseMessage(m);
        }
        if (OwnDown()) return FALSE;
        return BootSync_GoAlone(kind, candidateMask, leaderId, mask);
    }
    // The two words start at body offset 8, in the order the peer put them into its own request:
    // candidates, then the second mask. For a boot the second mask is the set of CEs the peer has
    // seen.
    const ULONG peerCandidates = Word(m, 8) & kCeMaskAll;
    const ULONG peerSecond = Word(m, 12) & kCeMaskAll;
    Scp_ReleaseMessage(m);

    const BootSyncDecision d = kind == BOOTSYNC_KIND_BOOT
                                   ? BootSync_DecideBoot(candidateMask, secondMask, peerCandidates, peerSecond)
                                   : CeSynch_Decide(candidateMask, secondMask, peerCandidates, peerSecond);
    if (!d.go) return FALSE;
    // A decision without a follower needs no agreement with the peer, so the remaining two
    // exchanges are skipped.
    if (d.follower == 0) {
        *leaderId = d.leader;
        *mask = d.mask;
        return TRUE;
    }

    // The decision and its confirmation prove that both IOPs reached the same leader.
    const ULONG decision[] = {d.leader, d.mask};
    sent = SendToPeer(kind, BOOTSYNC_DECISION, decision);
    if (sent.outcome != PeerSend::Sent) {
        if (!PeerSendGoesOn(kind, BOOTSYNC_DECISION, sent)) return FALSE;
        return BootSync_GoAlone(kind, d.mask, leaderId, mask);
    }
    m = BootSync_WaitIopMessage(kind, timer);
    const bool isDecision = BootSync_MessageOf(kind, m) == BOOTSYNC_DECISION;
    // The leader word is read only when the message is a decision, which also means that the
    // packet is not null.
    if (!isDecision || Word(m, 8) != d.leader) {
        if (m == nullptr) {
            if (!PeerDown(peer)) ReportPeer(kind, BOOTSYNC_STEP_NO_DECISION);
        } else if (!isDecision) {
            ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_DECISION);
        } else {
            ReportPeer(kind, BOOTSYNC_STEP_OTHER_LEADER);
        }
        if (m != nullptr) Scp_ReleaseMessage(m);
        if (OwnDown()) return FALSE;
        return BootSync_GoAlone(kind, candidateMask, leaderId, mask);
    }
    Scp_ReleaseMessage(m);

    const ULONG confirm[] = {Own()};
    sent = SendToPeer(kind, BOOTSYNC_CONFIRM, confirm);
    if (sent.outcome != PeerSend::Sent) {
        if (!PeerSendGoesOn(kind, BOOTSYNC_CONFIRM, sent)) return FALSE;
        return BootSync_GoAlone(kind, d.mask, leaderId, mask);
    }
    // The third exchange shows each IOP that the other accepted the decision. Only after it are
    // leader and mask handed out as agreed.
    m = BootSync_WaitIopMessage(kind, timer);
    if (BootSync_MessageOf(kind, m) == BOOTSYNC_CONFIRM) {
        Scp_ReleaseMessage(m);
        *leaderId = d.leader;
        *mask = d.mask;
        return TRUE;
    }
    if (m == nullptr) {
        if (!PeerDown(peer)) ReportPeer(kind, BOOTSYNC_STEP_NO_CONFIRM);
    } else {
        ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_CONFIRM);
        Scp_ReleaseMessage(m);
    }
    if (OwnDown()) return FALSE;
    return BootSync_GoAlone(kind, candidateMask, leaderId, mask);
}

// ---- Messages with the peer ----

IopPacketDescriptor* BootSync_WaitIopMessage(ULONG kind, ULONG seconds) {
    // Returns the first packet on the kind's queue, whatever its code, or null when the time is
    // up. The caller owns the packet and must release it.
    const ScpQueueId queue = IopQueue(kind);
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(seconds);
    for (;;) {
        IopPacketDescriptor* packet = Scp_RemoveQueueOrClearEvent(queue);
        if (packet != nullptr) return packet;
        // CEs keep sending keep-alives while the IOPs talk to each other. They are serviced on
        // each turn, which is why the wait is cut into slices of one second.
        BootSync_ServiceCeKeepalives(kind);
        // Tested after the queue, so a message already there is taken even at the deadline, and a
        // time of 0 still looks at the queue once.
        if (Scp_TickNow() > deadline) return nullptr;
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeWaitForSingleObject(Scp_QueueEvent(queue), Executive, KernelMode, FALSE, &oneSecond);
    }
}

namespace {

// The shared rule of the keep-alive and the done message: false only when the send failed and
// this IOP is down.
BOOLEAN SendStatusMessage(ULONG kind, BootSyncMessage message, std::span<const ULONG> words) {
    const PeerSendResult r = SendToPeer(kind, message, words);
    if (r.outcome != PeerSend::Failed) {
        // Counts only messages that were sent. A peer that is not active also gives TRUE, but
        // nothing went out.
        if (r.outcome == PeerSend::Sent && message == BOOTSYNC_KEEPALIVE) ++BootSync().peerKeepalivesSent;
        return TRUE;
    }
    if (!LinkRefusal(r.status)) Fatal(__LINE__, static_cast<ULONG>(r.status));
    if (OwnDown()) return FALSE;
    // A path that went down at this instant, before the fault handler marked anything: the run
    // goes on as it does when the peer is down, and the peer is reported.
    if (!PeerDown(Scp_PeerIopId())) ReportPeer(kind, BootSync_Code(kind, message) << 16);
    return TRUE;
}

}  // namespace

BOOLEAN BootSync_SendKeepalive(ULONG kind, ULONG peer, ULONG mask) {
    (void)peer;
    // The words land at body offsets 8, 12 and 16. The follower reads the mask at 16, the same
    // place it has in the records message, and so learns which CEs are still in the run.
    const ULONG words[] = {Own(), State(Own()), mask};
    return SendStatusMessage(kind, BOOTSYNC_KEEPALIVE, words);
}

BOOLEAN BootSync_SendDone(ULONG kind, ULONG mask, ULONG peer) {
    (void)peer;
    const ULONG words[] = {mask};
    return SendStatusMessage(kind, BOOTSYNC_DONE, words);
}

// Ends a run from the leader's side: sends the abort, waits for the peer's answer, removes the
// peer when the parameter asks for it, then ends the run here. With runEnd FALSE the local run is
// left open, so a caller can shed its follower and go on alone.
BOOLEAN BootSync_Abort(ULONG kind, ULONG mask, ULONG peer, BOOLEAN runEnd, NTSTATUS status, ULONG parameter) {
    // For a synchronisation only the lower half asks for the reset; bits 16 and 17 name a CE. So
    // 0x10001 means reset and CE1, while 0x20000 names CE2 without a reset. For a boot any
    // non-zero parameter asks for it.
    const bool resetRequested = kind == BOOTSYNC_KIND_BOOT ? parameter != 0 : (parameter & 0xFFFF) != 0;
    // A run's abort tells the follower which CEs the leader takes out for their failed boots (or
    // failed synchronisations of a new CE) and the leader's counts, in the message's two words
    // that carry nothing else; both IOPs then fault the same CEs and hold the same counts for the
    // next run, whichever IOP leads it.
    ULONG faulted = 0;
    ULONG counts = 0;
    CeBoot_CountFailedBoots(&faulted, &counts);
    const ULONG words[] = {faulted, counts, static_cast<ULONG>(status), parameter};
    const PeerSendResult sent = SendToPeer(kind, BOOTSYNC_ABORT, words);
    // Without a peer to answer, the handshake and the removal are skipped and the run ends
    // locally. FALSE tells the caller that this IOP is down itself.
    if (sent.outcome != PeerSend::Sent) {
        if (runEnd) RunEnd(kind, 1, mask);
        CeBoot_FaultFailedCes(faulted);
        return OwnDown() ? FALSE : TRUE;
    }
    IopPacketDescriptor* m = BootSync_WaitIopMessage(kind, IopMessageTimer(kind));
    // The first packet may be one the peer sent before it saw the abort. One such packet is
    // discarded and the answer gets a second wait of full length.
    if (m != nullptr && BootSync_MessageOf(kind, m) != BOOTSYNC_ABORT) {
        Scp_ReleaseMessage(m);
        m = BootSync_WaitIopMessage(kind, IopMessageTimer(kind));
    }
    if (BootSync_MessageOf(kind, m) == BOOTSYNC_ABORT) {
        // The peer's answer carries its own view of the run's end; it is taken for the record.
        (void)Word(m, 16);
    } else if (parameter == 0 && !PeerDown(peer)) {
        // A missing answer is reported only with parameter 0 and a peer that is up. With a
        // non-zero parameter the silence is accepted.
        ReportPeer(kind, BOOTSYNC_STEP_NO_ABORT_ANSWER);
    }
    if (m != nullptr) Scp_ReleaseMessage(m);
    // The peer is removed before the run's end and the faulting of the CEs, so that both work with
    // the peer's new state.
    if (resetRequested) (void)MonVsm_RemoveIop(MonVsmIopRemoval{peer, 1, 0, 1});
    if (runEnd) RunEnd(kind, 1, mask);
    CeBoot_FaultFailedCes(faulted);
    return TRUE;
}

// The receiving side of an abort: answers it with the same status and parameter, ends the run here
// and, when the leader asked for it, waits for this IOP's own removal. The packet stays with the
// caller.
void BootSync_HandleAbort(ULONG kind, ULONG mask, ULONG masterCe, NTSTATUS status, ULONG parameter) {
    const ULONG peer = Scp_PeerIopId();
    const ULONG resetPart = kind == BOOTSYNC_KIND_BOOT ? parameter : (parameter & 0xFFFF);
    // The first two words are 0 in an answer; the failed-boot verdict and counts travel only from
    // the IOP that sends the abort of its own accord.
    const ULONG words[] = {0, 0, static_cast<ULONG>(status), parameter};
    const PeerSendResult sent = SendToPeer(kind, BOOTSYNC_ABORT, words);
    if (sent.outcome != PeerSend::Sent) {
        if (OwnDown()) {
            PostForEveryCe(kind, mask);
            return;
        }
        if (!PeerDown(peer)) ReportPeer(kind, BOOTSYNC_STEP_ABORT_ANSWER_NOT_SENT);
    }
    if (kind == BOOTSYNC_KIND_SYNCH) {
        if (OwnDown()) {
            PostForEveryCe(kind, mask);
            return;
        }
        if (PeerDown(peer)) {
            // With the peer gone, the active IOP takes the synchronisation's failure path; an IOP
            // that is not active leaves the run as it is.
            if (Scp_GetActiveIopId() == Own()) FailFromEngine(mask);
        } else {
            // Bit 16 names CE1, bit 17 names CE2, and neither bit means CE3. If both are set, CE1
            // is taken.
            const ULONG ce = (parameter & 0x10000) != 0 ? ELEMENT_ID_CE1
                             : (parameter & 0x20000) != 0 ? ELEMENT_ID_CE2
                                                          : ELEMENT_ID_CE3;
            // A CE that is still up is removed. One that is already down needs no second removal,
            // so only the run is ended.
            if (!CeDown(ce)) {
                RemoveCe(ce, 1);
            } else {
                RunEnd(kind, 1, mask);
            }
        }
        ++BootSync().testHooks.synchAbortsHandled;
        (void)masterCe;
    } else {
        RunEnd(kind, 1, mask);
    }
    // Without a reset request the handling ends here; the rest only waits for the state of this
    // IOP to change.
    if (resetPart == 0) return;
    // The peer asked this IOP to expect its own reset: wait for the removal.
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_LocalIopResetWaitInterval));
    while (Scp_TickNow() <= deadline) {
        if (OwnDown()) {
            Post(STATUS_VLX_SCP_RESET_BY_PEER, 0xC0C, NumberOf(Own()), NumberOf(peer), static_cast<ULONG>(status),
                 parameter);
            PostForEveryCe(kind, mask);
            return;
        }
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
    }
    // The loop may end during its last one-second delay. This further look keeps a removal in that
    // second from being reported as one that did not happen.
    if (OwnDown()) {
        Post(STATUS_VLX_SCP_RESET_BY_PEER, 0xC0C, NumberOf(Own()), NumberOf(peer), static_cast<ULONG>(status), parameter);
        PostForEveryCe(kind, mask);
        return;
    }
    ReportPeer(kind, BOOTSYNC_STEP_RESET_NOT_DONE);
    if (kind == BOOTSYNC_KIND_SYNCH && PeerDown(peer)) FailFromEngine(mask);
}

// ---- The start and the CEs ----

namespace {

struct CeStatesCall {
    ULONG kind;
    ULONG mask;
    ULONG masterCe;
};

// Runs synchronised, so the transport sees the master and the other CEs change together. The
// master is set only in a synchronisation and only if it is still at least active; a CE that
// failed meanwhile is not raised again.
BOOLEAN SetCeStatesSynchronized(PVOID argument) {
    const auto* c = static_cast<const CeStatesCall*>(argument);
    if (c->kind == BOOTSYNC_KIND_SYNCH && c->masterCe >= ELEMENT_ID_CE1 && c->masterCe <= ELEMENT_ID_CE3 &&
        State(c->masterCe) >= ELEMENT_STATE_ACTIVE) {
        Mon_SetElementState(c->masterCe, CE_STATE_SYNC_MASTER);
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((c->mask & Bit(ce)) == 0) continue;
        Mon_SetElementState(ce, c->kind == BOOTSYNC_KIND_BOOT ? CE_STATE_BOOTING : CE_STATE_SYNC_SLAVE);
    }
    return TRUE;
}

}  // namespace

void BootSync_SetCeStates(ULONG kind, ULONG mask, ULONG masterCe, BOOLEAN fromPeer) {
    (void)KindIndex(kind);
    mask &= kCeMaskAll;
    CeStatesCall call{kind, mask, masterCe};
    // All states are changed before the first event is posted; posting happens outside the
    // synchronised section.
    Iopx_RunSynchronized(SetCeStatesSynchronized, &call);
    const ULONG format = 0x404 | (fromPeer ? MON_EVENT_NOT_TO_CES : 0);
    const ULONG iop = fromPeer ? Scp_PeerIopId() : Own();
    const NTSTATUS code = kind == BOOTSYNC_KIND_BOOT ? STATUS_VLX_SCP_CE_BOOTING : STATUS_VLX_SCP_CE_SYNC_SLAVE;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) == 0) continue;
        Post(code, format, ce, 0, iop);
        // The ready report has served its purpose once the CE is in a run. Emptying the record
        // keeps it from starting another run with the same report.
        Scp_EmptyCeReadyRecord(ce);
    }
}

BOOLEAN BootSync_AnnounceStart(ULONG kind, PULONG mask, ULONG masterCe) {
    // The local states change before the peer is told, so the follower's matching change in
    // FollowStart comes after this one.
    BootSync_SetCeStates(kind, *mask, masterCe, FALSE);
    // The mask lies at body offset 12, where the follower reads it. The master's word is 0 for a
    // boot, which has no master.
    const ULONG words[] = {Own(), *mask, kind == BOOTSYNC_KIND_SYNCH ? masterCe : 0};
    const PeerSendResult r = SendToPeer(kind, BOOTSYNC_STARTED, words);
    // NotActive counts as success here: a leader without a follower has nobody to notify.
    if (r.outcome != PeerSend::Failed) return TRUE;
    if (OwnDown()) return FALSE;
    if (PeerDown(Scp_PeerIopId())) return TRUE;
    if (LinkRefusal(r.status)) {
        ReportPeer(kind, BootSync_Code(kind, BOOTSYNC_STARTED) << 16);
        return TRUE;
    }
    Fatal(__LINE__, static_cast<ULONG>(r.status));
}

namespace {

// A copy of a CE control message: its own descriptor and buffer, the header and flags copied.
IopPacketDescriptor* CopyCeMessage(const IopPacketDescriptor* packet) {
    // Each CE needs a packet of its own, because a sent packet belongs to the transport and its
    // node and checksum differ from CE to CE. The caller has checked that the body is as long as
    // header.length, which bounds the copy.
    const ULONG bytes = packet->header.length;
    IopPacketDescriptor* copy = VlxIopx_AllocatePacketResources(bytes, 0);
    if (copy == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_BOOT, STATUS_VLX_NO_MEMORY, bytes);
    copy->flags = packet->flags;
    copy->header = packet->header;
    std::memcpy(copy->data1.buffer, packet->data1.buffer, bytes);
    return copy;
}

}  // namespace

BOOLEAN BootSync_SendToCes(ULONG kind, PULONG mask, IopPacketDescriptor* packet) {
    (void)KindIndex(kind);
    *mask &= kCeMaskAll;
    // The body must lie within the buffer before it is copied or sent.
    if (packet == nullptr || Scp_MessageBody(packet).size() != packet->header.length) Fatal(__LINE__, 0);
    const ULONG code = Scp_MessageCode(packet);
    // The loop works on a copy because it clears bits in *mask when a CE cannot be reached. The
    // search for the last CE must use the set it started with.
    const ULONG sendTo = *mask;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((sendTo & Bit(ce)) == 0) continue;
        // True when no higher CE follows. With sendTo 0x3, CE1 leaves 0x2 and gets a copy; CE2
        // leaves 0 and gets the original packet, so nothing remains to be released after it.
        const bool last = (sendTo & ~((Bit(ce) << 1) - 1)) == 0;
        IopPacketDescriptor* p = last ? packet : CopyCeMessage(packet);
        p->node = ce;
        // The checksum is sealed after the header is complete and before the send.
        p->header.SealHeaderChecksum();
        const NTSTATUS status = VlxIopx_SendPacket(p);
        if (NT_SUCCESS(status)) continue;
        // The refused packet is still owned here. It may be a copy or the original; either way the
        // loop does not use it again.
        Scp_ReleaseMessage(p);
        if (!CeDown(ce)) {
            // A path refused at the instant it failed: the CE leaves as one that is down does,
            // reported as not answering.
            if (!LinkRefusal(status)) Fatal(__LINE__, static_cast<ULONG>(status));
            FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus,
                                  (code << 16) | 0x11);
        }
        *mask &= ~Bit(ce);
        Post(STATUS_VLX_SCP_CE_LEFT_BOOT, 0x404, ce, 0, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
    }
    if (*mask != 0) return TRUE;
    // No CE could be reached, so the whole run is aborted with an empty mask. FALSE tells the
    // caller that the run has ended and needs no second abort.
    BootSync_Abort(kind, 0, Scp_PeerIopId(), TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, 0);
    return FALSE;
}

namespace {

struct LinkCheckCall {
    ULONG kind;
    ULONG ce;
    bool usable;
};

BOOLEAN CheckCeLinksSynchronized(PVOID argument) {
    auto* c = static_cast<LinkCheckCall*>(argument);
    const ULONG refusal = c->kind == BOOTSYNC_KIND_BOOT ? static_cast<ULONG>(STATUS_VLX_SCP_CE_LINK_REFUSED_BOOT)
                                                        : static_cast<ULONG>(STATUS_VLX_SCP_CE_LINK_REFUSED_SYNCH);
    for (ULONG iop : {ULONG{ELEMENT_ID_IOP1}, ULONG{ELEMENT_ID_IOP2}}) {
        // Links of an IOP that is not active do not count, so a CE is not refused because of a
        // path nobody would use.
        if (!IopActive(iop)) continue;
        // Builds the link's element id from the IOP and the CE: IOP1 to CE2 is 0x1102, IOP2 to CE1
        // is 0x1201.
        const ULONG link = (iop == ELEMENT_ID_IOP1 ? 0x1100u : 0x1200u) + c->ce;
        const ULONG state = State(link);
        if (state != LINK_STATE_FAULTED && state != LINK_STATE_DISABLED) continue;
        c->usable = false;
        CeReadyRecord& record = ScpCe().ready[c->ce - ELEMENT_ID_CE1];
        // The link makes the CE unusable in any case; this test only limits the event. It is
        // posted for a CE with a ready report, and once for the same refusal, although the check
        // may run many times.
        if (record.packet == nullptr || record.lastRefusal == refusal) continue;
        MonitorEventRecord event{};
        event.eventCode = refusal;
        event.flags = 0xC04;
        event.value1 = c->ce;
        event.data[0] = link;
        event.data[1] = state;
        (void)ScpMgmt_QueueEventSynch(event);  // none free: dropped, the refusal still recorded
        record.lastRefusal = refusal;
    }
    return TRUE;
}

}  // namespace

BOOLEAN BootSync_CheckCeLinks(ULONG kind, ULONG ce) {
    (void)KindIndex(kind);
    if (ce < ELEMENT_ID_CE1 || ce > ELEMENT_ID_CE3) Fatal(__LINE__, ce);
    LinkCheckCall call{kind, ce, true};
    KIRQL old;
    // The records lock is taken first and the synchronised section entered inside it. Code that
    // needs both must keep this order, or two processors can wait for each other. The callback
    // needs the lock because it reads and writes the ready record.
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    Iopx_RunSynchronized(CheckCeLinksSynchronized, &call);
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    return call.usable ? TRUE : FALSE;
}

// ---- The offer ----

namespace {

ScpQueueId BootQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1_BOOT + (ce - ELEMENT_ID_CE1)); }

ULONG BodyWord(const IopPacketDescriptor* packet, ULONG offset) { return Word(packet, offset); }

// The CE's answer as the wait reads it: the slot its code and size give, 0 for anything else.
ULONG AnswerSlot(const IopPacketDescriptor* packet) {
    // Code and length must both fit: a known code with a short body gives 0 as well, so later
    // reads of the answer's words stay within a body of checked size.
    if (packet->header.kind != PACKET_KIND_CE_CONTROL) return 0;
    const std::size_t bytes = Scp_MessageBody(packet).size();
    const ULONG code = Scp_MessageCode(packet);
    if (code == BOOTSYNC_CE_OFFER_BOUND && bytes >= kBootSyncCeOfferBytes) return BOOTSYNC_SLOT_BOUND;
    if (code == BOOTSYNC_CE_OFFER_ACCEPT && bytes >= ControlMessage::kHeaderSize) return BOOTSYNC_SLOT_ACCEPT;
    return 0;
}

void ReleaseIfAny(IopPacketDescriptor*& packet) {
    if (packet != nullptr) Scp_ReleaseMessage(packet);
    // Clearing the caller's pointer lets the same slot be passed again later without releasing the
    // packet twice.
    packet = nullptr;
}

ULONGLONG OwnStamp() {
    return (static_cast<ULONGLONG>(Setting(SCPW_ActiveIopTimeStampHigh)) << 32) | Setting(SCPW_ActiveIopTimeStampLow);
}

// Compares the stamp of the IOP a CE is bound to with this IOP's own; true when the offer is to
// be made once more. Releases the answer.
bool CompareActiveStamp(IopPacketDescriptor* answer) {
    // The answer has the layout of the offer: IOP id at offset 8, time stamp at 16 (low) and 20
    // (high). The words are read before the packet is released.
    const ULONG bound = BodyWord(answer, 8);
    const ULONGLONG stamp = (static_cast<ULONGLONG>(BodyWord(answer, 20)) << 32) | BodyWord(answer, 16);
    Scp_ReleaseMessage(answer);
    const ULONGLONG own = OwnStamp();
    const ULONG boundNumber = NumberOf(bound);
    // The IOP with the higher stamp may offer again; equal stamps are settled by the lower id. At
    // equal stamps IOP 17 retries against a CE bound to 18, while IOP 18 does not against one
    // bound to 17.
    if (stamp < own || (stamp == own && Own() < bound)) {
        Post(STATUS_VLX_SCP_CE_BOUND_ELSEWHERE, 4, boundNumber);
        return true;
    }
    Post(STATUS_VLX_SCP_CE_BOUND_ELSEWHERE, 5, boundNumber);
    // Same stamp and same id: the CE says it is bound to an IOP that cannot be told apart from
    // this one. No retry follows, and two further events record the case.
    if (stamp == own && Own() == bound) {
        Post(STATUS_VLX_SCP_CE_OFFER_FAILED, 5, boundNumber);
        Post(STATUS_VLX_SCP_CE_BOUND_TO_OWN_ID, 0xD, NumberOf(Own()), boundNumber);
    }
    return false;
}

IopPacketDescriptor* BuildOffer(ULONG kind) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(kBootSyncCeOfferBytes, 0);
    if (p == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_BOOT, STATUS_VLX_NO_MEMORY, BOOTSYNC_CE_OFFER);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, kBootSyncCeOfferBytes);
    const ULONG cls = Setting(SCPW_ClsMode);
    const ULONG product = Mon().params.ProductFlags;
    // Bit 0 marks a boot, bit 1 a non-zero ClsMode; bit 2 needs ClsMode 0 and both product bits of
    // 0xA. A boot with ClsMode 0 and product flags 0xA gives 0x5; with ClsMode set it gives 0x3.
    const ULONG flags = (kind == BOOTSYNC_KIND_BOOT ? 0x1u : 0u) | (cls != 0 ? 0x2u : 0u) |
                        (cls == 0 && (product & 0xA) == 0xA ? 0x4u : 0u);
    const ULONG words[] = {BOOTSYNC_CE_OFFER, Own(), State(Own()), Setting(SCPW_ActiveIopTimeStampLow),
                           Setting(SCPW_ActiveIopTimeStampHigh), Scp_GetActiveIopId(), flags};
    // The words start at offset 4, as the first four bytes hold the checksum. Seven words reach
    // from 4 to 32, and the seal comes after them because it covers the content.
    for (ULONG i = 0; i < 7; ++i) wire::StoreU32(body + 4 + 4 * i, words[i]);
    SealControlMessage(std::span<std::uint8_t>(body, kBootSyncCeOfferBytes));
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = kBootSyncCeOfferBytes;
    p->header.xrn.destinationClientId = 27;
    p->header.xrn.sourceClientId = CLIENT_ID_SCP;
    p->flags |= IOPX_PACKET_PRIORITY;
    return p;
}

}  // namespace

void BootSync_ResolveCeConflict(PULONG mask, ULONG checksum1, ULONG checksum2) {
    Post(STATUS_VLX_SCP_CE_ANSWERS_DIFFER, 0xC0C, ELEMENT_ID_CE1, ELEMENT_ID_CE2, checksum1, checksum2);
    // This IOP keeps the CE with its own number: IOP1 keeps CE1, IOP2 keeps CE2.
    const ULONG remove = NumberOf(Own()) == ELEMENT_ID_CE1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1;
    // Removing the CE and clearing its bit go together: the caller uses the remaining bit to
    // choose which of the two answers it keeps.
    RemoveCe(remove, 1);
    *mask &= ~Bit(remove);
}

// Collects one answer from each CE of the mask, clears the bits of CEs that fail and returns one
// answer that stands for all. The caller owns the returned packet. When no CE is left it returns
// null with the slot set to timed out.
IopPacketDescriptor* BootSync_WaitCeReplies(ULONG kind, PULONG mask, PULONG slot) {
    (void)KindIndex(kind);
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_CeBootCeMessageTimer));
    // With CeBootTimers at 0 there is no deadline. The loop then ends when all remaining CEs have
    // answered, when none is left or when this IOP goes down.
    const bool timed = Setting(SCPW_CeBootTimers) != 0;
    const ULONGLONG keepaliveInterval = Scp_SecondsToTicks(Setting(SCPW_CeSynchIopKeepaliveInterval));
    ULONGLONG keepaliveTime = Scp_TickNow();
    ULONG slots[3] = {};
    IopPacketDescriptor* answers[3] = {};
    // Releases the answers already collected, so that an early return leaves no packet behind.
    auto giveUp = [&]() -> IopPacketDescriptor* {
        for (auto*& a : answers) ReleaseIfAny(a);
        *slot = BOOTSYNC_SLOT_TIMED_OUT;
        return nullptr;
    };
    while (!timed || Scp_TickNow() <= deadline) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            // A CE can go down while others are awaited. It leaves the mask together with its
            // answer, so a vote from a dead CE does not decide the run.
            if ((*mask & Bit(ce)) == 0 || !CeDown(ce)) continue;
            Post(CeLeftStatus(kind), 0x404, ce, 0, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
            *mask &= ~Bit(ce);
            ReleaseIfAny(answers[ce - 1]);
        }
        if (*mask == 0) return giveUp();
        // The follower restarts its timer at each keep-alive. Without them a long wait for the CEs
        // would look to it like a lost leader.
        if (Scp_TickNow() - keepaliveTime > keepaliveInterval) {
            if (!BootSync_SendKeepalive(kind, Scp_PeerIopId(), *mask)) return giveUp();
            keepaliveTime = Scp_TickNow();
        }
        // Only the queues of the CEs still in the run: a CE that left is no longer read, so what it
        // sent afterwards keeps its queue's event set, and waiting on that would spin.
        PVOID events[3];
        ULONG count = 0;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((*mask & Bit(ce)) == 0) continue;
            events[count++] = kind == BOOTSYNC_KIND_BOOT
                                  ? Scp_QueueEvent(BootQueue(ce))
                                  : Scp_QueueEvent(static_cast<ScpQueueId>(SCP_QUEUE_CE1_SYNCH + (ce - ELEMENT_ID_CE1)));
        }
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        // The one-second limit lets the loop notice CEs that went down, the keep-alive interval
        // and the deadline although no message arrives. At most three events are passed, which the
        // kernel allows without a separate wait block array.
        KeWaitForMultipleObjects(count, events, WaitAny, Executive, KernelMode, FALSE, &oneSecond, nullptr);
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((*mask & Bit(ce)) == 0) continue;
            IopPacketDescriptor* m = nullptr;
            if (kind == BOOTSYNC_KIND_BOOT) {
                m = Scp_RemoveQueueOrClearEvent(BootQueue(ce));
            } else {
                m = CeSynch_TakeCeMessage(ce);
            }
            if (m == nullptr) continue;
            const ULONG i = ce - 1;
            const ULONG answer = AnswerSlot(m);
            // Only the first valid answer is stored, and the array then owns the packet. A CE that
            // answers again falls through to the wrong-answer part below.
            if (answer != 0 && slots[i] == BOOTSYNC_SLOT_NONE) {
                slots[i] = answer;
                answers[i] = m;
                continue;
            }
            // Anything else, a second answer included, is a wrong answer: the CE leaves the run.
            *mask &= ~Bit(ce);
            if (slots[i] != BOOTSYNC_SLOT_WRONG) {
                FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, (Scp_MessageCode(m) << 16) | 0x11);
            }
            slots[i] = BOOTSYNC_SLOT_WRONG;
            Scp_ReleaseMessage(m);
            ReleaseIfAny(answers[i]);
        }
        BootSync_ServiceCeKeepalives(kind);
        // CEs that left the mask are not considered. If the last one just left, the loop ends too,
        // and the empty mask is handled after it.
        bool all = true;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((*mask & Bit(ce)) != 0 && slots[ce - 1] == BOOTSYNC_SLOT_NONE) all = false;
        }
        if (all) break;
    }
    // After the deadline the CEs still silent leave the run; those that answered go on. When the
    // loop ended with all answers in, this finds nothing.
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((*mask & Bit(ce)) == 0 || slots[ce - 1] != BOOTSYNC_SLOT_NONE) continue;
        *mask &= ~Bit(ce);
        FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, 0x12);
        slots[ce - 1] = BOOTSYNC_SLOT_TIMED_OUT;
    }
    if (*mask == 0) return giveUp();
    // CE3 may only run alone. This also leaves 0x3 as the one mask with two answers to compare
    // below.
    if ((*mask & Bit(ELEMENT_ID_CE3)) != 0 && *mask != Bit(ELEMENT_ID_CE3)) Fatal(__LINE__, *mask);
    if (*mask != 0x3) {
        const ULONG i = *mask == 0x1 ? 0 : *mask == 0x2 ? 1 : 2;
        *slot = slots[i];
        IopPacketDescriptor* a = answers[i];
        // Taking the pointer out of the array hands the packet to the caller, so it cannot be
        // released here any more.
        answers[i] = nullptr;
        return a;
    }
    // Two answers: they must say the same. Answers of different kinds, or different bodies, are
    // conflicting answers of the two CEs; the rule keeps one CE.
    const ULONG sum1 = BodyWord(answers[0], 0);
    // Offset 0 is the checksum over the message, so equal sums are taken as equal bodies, and one
    // of the two answers can stand for both.
    const ULONG sum2 = BodyWord(answers[1], 0);
    if (slots[0] == slots[1] && sum1 == sum2) {
        ReleaseIfAny(answers[1]);
        *slot = slots[0];
        IopPacketDescriptor* a = answers[0];
        answers[0] = nullptr;
        return a;
    }
    BootSync_ResolveCeConflict(mask, sum1, sum2);
    // The conflict rule has left one bit. On IOP1 that is 0x1, so answer 0 is kept and answer 1
    // released; on IOP2 it is the other way round.
    const ULONG keep = (*mask & 0x1) != 0 ? 0 : 1;
    ReleaseIfAny(answers[1 - keep]);
    *slot = slots[keep];
    IopPacketDescriptor* a = answers[keep];
    answers[keep] = nullptr;
    return a;
}

BOOLEAN BootSync_ContactCes(ULONG kind, PULONG mask) {
    const ULONG peer = Scp_PeerIopId();
    // Allows one more offer. A CE that is still bound elsewhere after the second offer ends the
    // run, so the loop makes at most two rounds.
    bool retried = false;
    for (;;) {
        // A new offer is built for each round, because the one before was given to the transport.
        // On FALSE the abort has already been made.
        if (!BootSync_SendToCes(kind, mask, BuildOffer(kind))) return FALSE;
        ULONG slot = 0;
        IopPacketDescriptor* answer = BootSync_WaitCeReplies(kind, mask, &slot);
        switch (slot) {
            case BOOTSYNC_SLOT_ACCEPT: Scp_ReleaseMessage(answer); return TRUE;
            case BOOTSYNC_SLOT_BOUND:
                if (!retried) {
                    // CompareActiveStamp releases the answer whatever it returns, so neither path
                    // out of this branch may release it again. The continue belongs to the outer
                    // loop, not to the switch.
                    if (CompareActiveStamp(answer)) {
                        retried = true;
                        continue;
                    }
                } else {
                    if (OwnDown()) {
                        Post(STATUS_VLX_SCP_CE_OFFER_FAILED, 1, 0);
                        (void)Scp_FaultElement(Own());
                    } else {
                        Post(STATUS_VLX_SCP_CE_OFFER_FAILED, 0, 0);
                    }
                    Scp_ReleaseMessage(answer);
                }
                // Reached after a lost stamp comparison and after a failed second offer. runEnd is
                // TRUE, so the run is closed here and the caller has nothing left to end.
                BootSync_Abort(kind, *mask, peer, TRUE, STATUS_VLX_SCP_CE_OFFER_FAILED, 0);
                return FALSE;
            case BOOTSYNC_SLOT_WRONG:
            case BOOTSYNC_SLOT_TIMED_OUT:
                if (answer != nullptr) Scp_ReleaseMessage(answer);
                BootSync_Abort(kind, *mask, peer, TRUE, STATUS_VLX_SCP_CE_OFFER_FAILED, 0);
                return FALSE;
            default: Fatal(__LINE__, slot);
        }
    }
}

// ---- The CEs' keep-alives ----

void BootSync_AnswerCeKeepalive(ULONG ce, IopPacketDescriptor* packet) {
    // Takes over the packet: each path either releases it or gives it to the transport. A CE below
    // Active gets its own packet back as the sign that this IOP is alive.
    BootSyncState& s = BootSync();
    if (packet == nullptr) return;
    if (ce < ELEMENT_ID_CE1 || ce > ELEMENT_ID_CE3) {
        Scp_ReleaseMessage(packet);
        return;
    }
    // The time is recorded before the state is looked at, so keep-alives that are then dropped
    // also count as heard.
    s.lastCeKeepalive[ce - ELEMENT_ID_CE1] = Scp_TickNow();
    if (State(ce) >= ELEMENT_STATE_ACTIVE) {
        ++s.ceKeepalivesDropped;
        Scp_ReleaseMessage(packet);
        return;
    }
    // The CE's own packet goes back to it, unchanged but for the header.
    packet->node = ce;
    packet->flags |= IOPX_PACKET_PRIORITY;
    packet->header.xrn.destinationClientId = kBootSyncCeFirmwareClient;
    packet->header.xrn.sourceClientId = CLIENT_ID_SCP;
    // The client ids above are part of the header, so its checksum must be sealed again after they
    // change.
    packet->header.SealHeaderChecksum();
    const NTSTATUS status = VlxIopx_SendPacket(packet);
    if (NT_SUCCESS(status)) {
        ++s.ceKeepalivesReturned;
        return;
    }
    Scp_ReleaseMessage(packet);
    ++s.ceKeepalivesDropped;
    // A CE that is already down needs no report; the failed return is only counted as dropped.
    if (CeDown(ce)) return;
    // A path to the CE that went down at this instant: the CE is reported as one that does not
    // answer, and the run goes on as it does for a CE that is down.
    if (LinkRefusal(status)) {
        FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, (BOOTSYNC_CE_KEEPALIVE << 16) | 0x11);
        return;
    }
    Fatal(__LINE__, static_cast<ULONG>(status));
}

void BootSync_ServiceCeKeepalives(ULONG kind) {
    (void)KindIndex(kind);
    // Empties the whole queue; the call that finds it empty also clears its event. The kind is
    // only checked, because keep-alives of both kinds come through this one queue.
    while (IopPacketDescriptor* packet = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE47)) {
        if (Scp_MessageCode(packet) != BOOTSYNC_CE_KEEPALIVE) Fatal(__LINE__, Scp_MessageCode(packet));
        BootSync_AnswerCeKeepalive(packet->node, packet);
    }
}

// ---- Records and the follower ----

namespace {

// Indexes into the word arrays given to SendToPeer. Those arrays begin at body offset 8, hence the
// subtraction; a field at body offset 24 would be word 4.
constexpr ULONG kCeRecordsWord = (kBootSyncCeRecordsOffset - 8) / 4;
constexpr ULONG kProcessorCountWord = (kBootSyncProcessorCountOffset - 8) / 4;
// The same position as the processor count, used in the other direction: the leader's records
// carry the count there, the follower's acknowledgement its credit block.
constexpr ULONG kCreditBlockWord = (kBootSyncProcessorCountOffset - 8) / 4;

void OneSecondOn(ScpQueueId queue) {
    LARGE_INTEGER oneSecond;
    oneSecond.QuadPart = Scp().oneSecond;
    KeWaitForSingleObject(Scp_QueueEvent(queue), Executive, KernelMode, FALSE, &oneSecond);
}

// The own ZIC transport's credit block; all zero when there is none or the fetch fails.
bool FetchCredits(ULONG (&block)[kBootSyncCreditWords]) {
    std::memset(block, 0, sizeof block);
    const ZicxServiceTable* table = Iopx().zicServiceTable;
    if (table == nullptr || table->CreditFetch == nullptr) return false;
    if (NT_SUCCESS(table->CreditFetch(Iopx().zicAdapterContext, block))) return true;
    // Clears what a failed fetch may have written. The leader takes zero credits as an error, so a
    // follower without a working transport table is reported by this block of zeros.
    std::memset(block, 0, sizeof block);
    return false;
}

struct CompleteCall {
    ULONG kind;
    ULONG mask;
    BOOLEAN fromPeer;
    ULONG completed;
};

BOOLEAN CompleteSynchronized(PVOID argument) {
    auto* c = static_cast<CompleteCall*>(argument);
    if (c->kind == BOOTSYNC_KIND_BOOT) {
        ++BootSync().testHooks.bootActivations;
        ULONG activated = c->mask;
        CeBootActivation activation{&activated, c->fromPeer};
        // The activation receives the mask through a pointer and may change it, so the result is
        // the set left after the call. 0 means that the run was not completed.
        c->completed = CeBoot_Activate(&activation) ? activated : 0;
    } else {
        c->completed = CeSynch_Complete(c->mask, c->fromPeer);
    }
    return TRUE;
}

ULONG Complete(ULONG kind, ULONG mask, BOOLEAN fromPeer) {
    CompleteCall call{kind, mask, fromPeer, 0};
    Iopx_RunSynchronized(CompleteSynchronized, &call);
    return call.completed;
}

BOOLEAN FaultSynchronized(PVOID argument) {
    (void)Scp_FaultElement(*static_cast<ULONG*>(argument));
    return TRUE;
}

// One more credit error of the peer; the peer is Faulted once the threshold is exceeded.
void CountPeerCreditError(ULONG peer) {
    // The threshold service does the counting. Only when it answers that the limit is exceeded is
    // the peer Faulted, and that change runs synchronised.
    if (VlxFh_ThresholdEventLog(kScpComponent, u"ZicxCreditError", 0, 0, 1) == STATUS_VLX_FH_THRESHOLD_EXCEEDED) {
        ULONG element = peer;
        Iopx_RunSynchronized(FaultSynchronized, &element);
    }
}

// The leader's verdict on the boot's CEs, carried by its abort: its failed-boot counts, and the
// CEs it Faulted for them, which the follower faults too.
void TakeLeaderBootFailures(const IopPacketDescriptor* m) {
    // The counts are taken in any case, so that both IOPs continue from the same numbers. The
    // faulting is skipped when this IOP is down.
    CeBoot_TakeFailedBoots(Word(m, 12));
    if (!OwnDown()) CeBoot_FaultFailedCes(Word(m, 8));
}

// The follower's handling of the peer's abort at each step.
void FollowerAbort(ULONG kind, ULONG mask, ULONG masterCe, const IopPacketDescriptor* m, bool fromStartWait) {
    const auto status = static_cast<NTSTATUS>(Word(m, 16));
    const ULONG parameter = Word(m, 20);
    // An abort before the start of a synchronisation goes to the synchronisation's own handler;
    // all others use the shared one. In both cases the abort is answered first and the leader's
    // verdict on failed boots is taken afterwards.
    if (kind == BOOTSYNC_KIND_SYNCH && fromStartWait) {
        ++BootSync().testHooks.synchAbortsHandled;
        CeSynch_HandleAbort(mask, masterCe, status, parameter);
        TakeLeaderBootFailures(m);
    } else {
        BootSync_HandleAbort(kind, mask, masterCe, status, parameter);
        TakeLeaderBootFailures(m);
    }
}

// The run's end on the follower after the leader was lost: the boot's end callback, or the
// synchronisation's failure path.
void FollowerEnd(ULONG kind, ULONG mask) {
    if (kind == BOOTSYNC_KIND_BOOT) {
        RunEnd(kind, 1, mask);
    } else {
        FailFromEngine(mask);
    }
}

// Clears every CE of the mask that the leader no longer works on.
void PruneByLeader(ULONG kind, ULONG& mask, ULONG leaderMask) {
    // Bits are only taken away. With mask 0x3 and a leader mask of 0x1, CE2 is cleared and posted;
    // a CE the leader has but this IOP has not is not added.
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) == 0 || (leaderMask & Bit(ce)) != 0) continue;
        mask &= ~Bit(ce);
        Post(CeLeftStatus(kind), 0x404, ce, 0, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
    }
}

// The start wait: answers whether the start notice came; `mask` follows the leader's.
bool FollowStart(ULONG kind, ULONG& mask, ULONG masterCe) {
    const ULONG peer = Scp_PeerIopId();
    const ScpQueueId queue = IopQueue(kind);
    const ULONGLONG timer = Scp_SecondsToTicks(IopMessageTimer(kind));
    // The time limit counts from the last sign of the leader and not from the start, so the wait
    // may last as long as keep-alives arrive.
    ULONGLONG lastHeard = Scp_TickNow();
    for (;;) {
        if (PeerDown(peer)) break;
        if (IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(queue)) {
            const ULONG message = BootSync_MessageOf(kind, m);
            if (message == BOOTSYNC_KEEPALIVE) {
                // Before the start the leader's mask replaces the local one entirely, since no CE
                // state has been changed here yet. In the records wait CEs are only pruned.
                mask = Word(m, 16) & kCeMaskAll;
                lastHeard = Scp_TickNow();
                Scp_ReleaseMessage(m);
                continue;
            }
            if (message == BOOTSYNC_STARTED) {
                mask = Word(m, 12) & kCeMaskAll;
                Scp_ReleaseMessage(m);
                // The CEs take their run states on this IOP now, with the events marked as coming
                // from the peer.
                BootSync_SetCeStates(kind, mask, masterCe, TRUE);
                return true;
            }
            if (message == BOOTSYNC_ABORT) {
                // The handler reads the abort's words, so the packet is released only after it
                // returns.
                FollowerAbort(kind, mask, masterCe, m, true);
                Scp_ReleaseMessage(m);
                return false;
            }
            ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_BEFORE_START);
            Scp_ReleaseMessage(m);
            // A wrong message ends the follower's run. A synchronisation must go through its
            // failure path; a boot has nothing to undo before its start notice.
            if (kind == BOOTSYNC_KIND_SYNCH && !OwnDown()) FailFromEngine(mask);
            return false;
        }
        BootSync_ServiceCeKeepalives(kind);
        if (Scp_TickNow() > lastHeard + timer) break;
        OneSecondOn(queue);
    }
    if (PeerDown(peer)) {
        if (kind == BOOTSYNC_KIND_SYNCH) FailFromEngine(mask);
    } else {
        ReportPeer(kind, BOOTSYNC_STEP_NO_START_NOTICE);
        if (kind == BOOTSYNC_KIND_SYNCH && !OwnDown()) FailFromEngine(mask);
    }
    return false;
}

// The records wait: the leader's records, or null when the run ended here.
IopPacketDescriptor* FollowRecords(ULONG kind, ULONG& mask, ULONG masterCe) {
    const ULONG peer = Scp_PeerIopId();
    const ScpQueueId queue = IopQueue(kind);
    const ULONGLONG timer = Scp_SecondsToTicks(IopMessageTimer(kind));
    ULONGLONG lastHeard = Scp_TickNow();
    for (;;) {
        if (PeerDown(peer)) break;
        if (IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(queue)) {
            const ULONG message = BootSync_MessageOf(kind, m);
            if (message == BOOTSYNC_KEEPALIVE || message == BOOTSYNC_RECORDS) {
                // Keep-alive and records both hold the leader's mask at offset 16, so one call
                // serves both. It comes before the return, so the caller gets the mask that
                // belongs to the records.
                PruneByLeader(kind, mask, Word(m, 16));
                // The packet goes to the caller unreleased, because BootSync_Follow still needs
                // its contents after it has sent the acknowledgement.
                if (message == BOOTSYNC_RECORDS) return m;
                lastHeard = Scp_TickNow();
                Scp_ReleaseMessage(m);
                continue;
            }
            if (message == BOOTSYNC_ABORT) {
                FollowerAbort(kind, mask, masterCe, m, false);
                Scp_ReleaseMessage(m);
                return nullptr;
            }
            ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_BEFORE_RECORDS);
            Scp_ReleaseMessage(m);
            // An IOP that is down only posts that its CEs left the run. Otherwise the run is ended
            // in the way of its kind.
            if (OwnDown()) {
                PostForEveryCe(kind, mask);
            } else {
                FollowerEnd(kind, mask);
            }
            return nullptr;
        }
        BootSync_ServiceCeKeepalives(kind);
        if (Scp_TickNow() > lastHeard + timer) break;
        OneSecondOn(queue);
    }
    if (!PeerDown(peer)) {
        ReportPeer(kind, BOOTSYNC_STEP_NO_RECORDS);
        if (OwnDown()) {
            PostForEveryCe(kind, mask);
            return nullptr;
        }
    }
    // Reached when the leader is down or silent. The CEs already carry their run states here, so
    // the run must be ended and not just left.
    FollowerEnd(kind, mask);
    return nullptr;
}

}  // namespace

bool BootSync_CreditErrors(const ULONG (&block)[kBootSyncCreditWords], ULONG (&packed)[3]) {
    bool error = false;
    for (ULONG c = 0; c < 3; ++c) {
        // Each of the three groups has six words, and the last three are tested: words 3 to 5, 9
        // to 11 and 15 to 17. One zero among the three is an error for the group.
        const ULONG small = block[6 * c + 3];
        const ULONG medium = block[6 * c + 4];
        const ULONG large = block[6 * c + 5];
        packed[c] = 0;
        if (small != 0 && medium != 0 && large != 0) continue;
        // Packs large, medium and small into one word, ten bits each for the lower two. The filled
        // upper bits set bit 31, so a packed error is not 0 even if all credits are. Large 2,
        // medium 5 and small 0 give 0x80201400.
        packed[c] = ((((large | 0xFFFFF800u) << 10) | medium) << 10) | small;
        error = true;
    }
    return error;
}

BOOLEAN BootSync_TransferRecords(ULONG kind, PULONG mask, ULONGLONG* keepaliveTime, ULONG* creditBlock) {
    (void)keepaliveTime;
    (void)KindIndex(kind);
    // The leader's last large step: sends the CE records, judges the follower's acknowledgement
    // and then completes the run here. A follower that fails is reported or aborted while the
    // leader goes on; FALSE comes when this IOP is down or no CE could be completed.
    const ULONG peer = Scp_PeerIopId();
    std::vector<ULONG> words((kBootSyncRecordsBytes - 8) / 4, 0);
    words[0] = Own();
    words[1] = State(Own());
    words[2] = *mask;
    // Records of all three CEs are sent, also of those outside the run. Each has a fixed place, so
    // the follower finds it by the CE's number.
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        std::uint8_t record[kBootSyncCeRecordBytes] = {};
        CeRecord_Copy(ce, record);
        const ULONG first = kCeRecordsWord + (ce - ELEMENT_ID_CE1) * (kBootSyncCeRecordBytes / 4);
        for (ULONG i = 0; i < kBootSyncCeRecordBytes / 4; ++i) words[first + i] = wire::LoadU32(record + 4 * i);
    }
    if (kind == BOOTSYNC_KIND_BOOT) words[kProcessorCountWord] = CeBoot_ProcessorCount();

    const PeerSendResult sent = SendToPeer(kind, BOOTSYNC_RECORDS, words);
    if (sent.outcome != PeerSend::Sent) {
        if (!PeerSendGoesOn(kind, BOOTSYNC_RECORDS, sent)) {
            PostForEveryCe(kind, *mask, 0x404);
            return FALSE;
        }
    } else {
        IopPacketDescriptor* m = BootSync_WaitIopMessage(kind, IopMessageTimer(kind));
        bool acknowledged = false;
        ULONG followerMask = 0;
        if (m == nullptr) {
            if (!PeerDown(peer)) ReportPeer(kind, BOOTSYNC_STEP_NO_RECORDS_ACK);
        } else if (BootSync_MessageOf(kind, m) != BOOTSYNC_RECORDS_ACK) {
            ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_RECORDS_ACK);
            Scp_ReleaseMessage(m);
        } else {
            followerMask = Word(m, 16) & kCeMaskAll;
            acknowledged = true;
            if (kind == BOOTSYNC_KIND_BOOT) {
                ULONG block[kBootSyncCreditWords];
                for (ULONG i = 0; i < kBootSyncCreditWords; ++i) block[i] = Word(m, kBootSyncProcessorCountOffset + 4 * i);
                if (creditBlock != nullptr) std::memcpy(creditBlock, block, sizeof block);
                ULONG packed[3];
                if (BootSync_CreditErrors(block, packed)) {
                    // A credit error revokes the acknowledgement: the follower is asked to expect
                    // a reset through parameter 1, and its mask is not compared any more.
                    acknowledged = false;
                    Post(STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 0x1C04, NumberOf(peer), 0, packed[0], packed[1], packed[2]);
                }
            }
            Scp_ReleaseMessage(m);
            if (!acknowledged) {
                (void)BootSync_Abort(kind, *mask, peer, FALSE, STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 1);
                // Counted after the abort, so the peer receives it before this call can set it to
                // Faulted.
                CountPeerCreditError(peer);
            }
        }
        if (!acknowledged) {
            if (OwnDown()) {
                PostForEveryCe(kind, *mask, 0x404);
                return FALSE;
            }
        } else if (followerMask != *mask) {
            bool droppedUp = false;
            for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
                // A CE missing from the follower's mask matters only if it is still up here. Then
                // the two IOPs disagree about a working CE, and the follower is aborted with a
                // reset request.
                if ((*mask & Bit(ce)) != 0 && (followerMask & Bit(ce)) == 0 && !CeDown(ce)) droppedUp = true;
            }
            if (droppedUp) {
                Post(STATUS_VLX_SCP_FOLLOWER_DROPPED_UP_CE, 0xC04, NumberOf(peer), 0, *mask, followerMask);
                (void)BootSync_Abort(kind, *mask, peer, FALSE, STATUS_VLX_SCP_IOP_REMOVED, 1);
            } else {
                // Both masks go into the upper half of the parameter: follower 0x1 and own 0x3
                // give 0x0103, with the step value in the lower half.
                ReportPeer(kind, ((((followerMask << 8) | *mask) & 0xFFFF) << 16) | BOOTSYNC_STEP_FOLLOWER_DROPPED_DOWN_CES);
                if (OwnDown()) {
                    PostForEveryCe(kind, *mask, 0x404);
                    return FALSE;
                }
            }
        }
    }
    // The CEs are completed only after the follower has acknowledged or has been dealt with. If
    // none could be completed, the abort ends the run on both IOPs.
    if (Complete(kind, *mask, FALSE) == 0) {
        (void)BootSync_Abort(kind, *mask, peer, TRUE, CeLeftStatus(kind), 0);
        return FALSE;
    }
    if (kind == BOOTSYNC_KIND_BOOT) Mon_StartCeServiceWatch();
    return TRUE;
}

// The follower's side of a run: start notice, records, completion, acknowledgement, done. The
// first two waits handle their own failures, so a run that ended there needs nothing more here.
void BootSync_Follow(ULONG kind, ULONG mask, ULONG masterCe) {
    (void)KindIndex(kind);
    const ULONG peer = Scp_PeerIopId();
    mask &= kCeMaskAll;
    if (!FollowStart(kind, mask, masterCe)) return;
    IopPacketDescriptor* records = FollowRecords(kind, mask, masterCe);
    if (records == nullptr) return;

    // The leader completed its side before it sent the records: complete this side the same way.
    if (kind == BOOTSYNC_KIND_BOOT) {
        (void)Complete(kind, mask, TRUE);
        Mon_StartCeServiceWatch();
    } else {
        if (masterCe >= ELEMENT_ID_CE1 && masterCe <= ELEMENT_ID_CE3) {
            // With ping-pong synchronisation the master leaves the system at this point; otherwise
            // it returns from Sync-Master to Active. This comes before the slaves are completed.
            if (Setting(SCPW_PingPongSynch) != 0) {
                RemoveCe(masterCe, 3);
            } else {
                Mon_SetElementState(masterCe, ELEMENT_STATE_ACTIVE);
            }
        }
        (void)Complete(kind, mask, TRUE);
    }

    // Sized by the message body less the 8 bytes in front of the words: the boot's acknowledgement
    // has room for the credit block. Word 2, at offset 16, is the mask the leader compares with
    // its own.
    std::vector<ULONG> ack((BootSync_BodyBytes(kind, BOOTSYNC_RECORDS_ACK) - 8) / 4, 0);
    ack[0] = Own();
    ack[1] = State(Own());
    ack[2] = mask;
    if (kind == BOOTSYNC_KIND_BOOT) {
        ULONG block[kBootSyncCreditWords];
        (void)FetchCredits(block);
        // A failed fetch leaves zeros in the block. They are sent all the same, and the leader
        // recognises the error from them.
        for (ULONG i = 0; i < kBootSyncCreditWords; ++i) ack[kCreditBlockWord + i] = block[i];
    }
    // A packet that was not sent was released; the done wait below sees what became of the peer.
    (void)SendToPeer(kind, BOOTSYNC_RECORDS_ACK, ack);

    if (kind == BOOTSYNC_KIND_BOOT) CeBoot_SetProcessorCount(Word(records, kBootSyncProcessorCountOffset));
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(records));
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const ULONG offset = kBootSyncCeRecordsOffset + (ce - ELEMENT_ID_CE1) * kBootSyncCeRecordBytes;
        // All three records are handed over with a flag that tells whether the CE was in this run,
        // so CEs outside it can be treated differently.
        const bool inRun = (mask & Bit(ce)) != 0;
        CeRecord_TakeFromLeader(ce, body.data() + offset, inRun ? TRUE : FALSE);
        if (inRun) ++BootSync().testHooks.revisionRegistrations[ce - ELEMENT_ID_CE1];
    }
    Scp_ReleaseMessage(records);

    // The last wait of the run. The CEs are already completed on this IOP, so silence or a wrong
    // message is reported against the peer but does not undo them here.
    IopPacketDescriptor* m = BootSync_WaitIopMessage(kind, IopMessageTimer(kind));
    const ULONG message = BootSync_MessageOf(kind, m);
    if (message == BOOTSYNC_DONE) {
        Scp_ReleaseMessage(m);
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((mask & Bit(ce)) == 0) continue;
            if (kind == BOOTSYNC_KIND_BOOT) {
                Post(STATUS_VLX_SCP_CE_BOOTED_BY_PEER, 0x405, ce, 0, CeBoot_ProcessorCount());
                continue;
            }
            // The comparison needs a valid master id, as it reads the master's record. It posts a
            // warning when the master has less memory than the CE synchronised from it.
            if (masterCe >= ELEMENT_ID_CE1 && masterCe <= ELEMENT_ID_CE3 &&
                CeRecord_MemorySize(masterCe) < CeRecord_MemorySize(ce)) {
                Post(STATUS_VLX_SCP_MASTER_HAS_LESS_MEMORY, 0xC, CeRecord_MemorySize(ELEMENT_ID_CE1),
                     CeRecord_MemorySize(ELEMENT_ID_CE2));
            }
            Post(STATUS_VLX_SCP_CE_SYNCHED_BY_PEER, 5, ce);
        }
        return;
    }
    if (message == BOOTSYNC_ABORT) {
        const auto status = static_cast<NTSTATUS>(Word(m, 16));
        const ULONG parameter = Word(m, 20);
        BootSync_HandleAbort(kind, mask, masterCe, status, parameter);
        TakeLeaderBootFailures(m);
        // Parameter 0 tells this case from the leader's abort in BootSync_TransferRecords, which
        // sends 1 for an error in this IOP's own credits. Only the former is counted against the
        // peer.
        if (kind == BOOTSYNC_KIND_BOOT && status == STATUS_VLX_SCP_ZIC_CREDIT_ERROR && parameter == 0) {
            CountPeerCreditError(peer);
        }
    } else if (m != nullptr) {
        ReportPeer(kind, (Scp_MessageCode(m) << 16) | BOOTSYNC_STEP_WRONG_DONE);
    } else if (!PeerDown(peer)) {
        ReportPeer(kind, BOOTSYNC_STEP_NO_DONE);
    }
    if (m != nullptr) Scp_ReleaseMessage(m);
    // Reached after an abort, a wrong message or silence. If this IOP went down in the meantime,
    // its CEs are posted as having left the run.
    if (OwnDown()) PostForEveryCe(kind, mask);
}
