#include "src/mon/fh/fhexec.h"

#include <bit>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpremove.h"

namespace {

constexpr ULONG kCes = FH_CALLOUT_CE1 | FH_CALLOUT_CE2 | FH_CALLOUT_CE3;
constexpr ULONG kIops = FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2 | FH_CALLOUT_IOP3;
constexpr ULONG kElements = kCes | kIops;

ULONG Bit(ULONG index) { return 1u << index; }

// Any status but success from an SCP service stops the IOP with it.
void StopUnlessSuccess(NTSTATUS status) {
    if (status != STATUS_SUCCESS) KeBugCheck(static_cast<ULONG>(status));
}

// Present (from Ready on) and active (state 9 and above) elements: the error context's cache when
// the analysis filled it, else the element states now.
void PresentAndActive(const UCHAR* ec, ULONG& present, ULONG& active) {
    if (ec[kFhEcPresentValid] != 0) {
        present = wire::LoadU16(ec + kFhEcPresent);
        active = wire::LoadU16(ec + kFhEcActive);
        return;
    }
    present = 0;
    active = 0;
    for (ULONG index = 1; index <= 6; ++index) {
        const ULONG state = Mon_StateOfSynch(FhElementIdOf(index));
        const ULONG ready = index <= 3 ? CE_STATE_READY : IOP_STATE_READY;
        if (state >= ready) present |= Bit(index);
        if (state >= CE_STATE_ACTIVE) active |= Bit(index);
    }
}

// Whether a set holds exactly one element of `of`.
bool Alone(ULONG set, ULONG of) { return std::popcount(set) == 1 && (set & of) != 0; }

// The counted ids of a DU entry among the elements `n`, by its kind's count kind.
void CountEntry(ULONG entry, ULONG n, FhCalloutIds& seen, FhCalloutIds& faults, ULONG alreadyFaulted) {
    const fhdu::u16 code = FhDuEntryCode(entry);
    const fhdu::u16 kind = FhDuKind(code);
    if (kind == 0 || kind > kFhDuKindCount) return;
    auto count = [&](ULONG index) {
        if (index != 0 && (n & Bit(index)) != 0) {
            FhCountCallout(FhElementIdOf(index), seen, faults, (alreadyFaulted & Bit(index)) == 0);
        }
    };
    const ULONG first = FhDuFirst(code);
    const ULONG second = FhDuSecond(code);
    switch (kFhDuKindTable[kind].count) {
    case FhDuCountKind::Elements:
        count(first);
        count(second);
        break;
    case FhDuCountKind::Link:
        if (first != 0 && second != 0 && (n & Bit(first)) != 0 && (n & Bit(second)) != 0) {
            const ULONG link = FhLinkElementId(Bit(first) | Bit(second));
            if (link != 0) FhCountCallout(link, seen, faults, true);
        }
        break;
    case FhDuCountKind::AllCes:
        for (ULONG i = 1; i <= 3; ++i) count(i);
        break;
    case FhDuCountKind::AllIops:
        for (ULONG i = 4; i <= 6; ++i) count(i);
        break;
    case FhDuCountKind::CrossLinks:
        if (n & (FH_CALLOUT_IOP1 | FH_CALLOUT_CE2)) FhCountCallout(0x1102, seen, faults, true);
        if (n & (FH_CALLOUT_IOP2 | FH_CALLOUT_CE1)) FhCountCallout(0x1201, seen, faults, true);
        break;
    case FhDuCountKind::None:
        break;
    }
}

bool Holds(const FhCalloutIds& ids, ULONG id) {
    for (ULONG i = 0; i < ids.count; ++i) {
        if (ids.ids[i] == id) return true;
    }
    return false;
}

void Add(FhCalloutIds& ids, ULONG id) {
    if (ids.count < kFhMaxCountedIds && !Holds(ids, id)) ids.ids[ids.count++] = id;
}

}  // namespace

ULONG FhElementIdOf(ULONG elementIndex) {
    if (elementIndex >= 1 && elementIndex <= 3) return elementIndex;
    if (elementIndex >= 4 && elementIndex <= 6) return ELEMENT_ID_IOP1 + elementIndex - 4;
    return 0;
}

ULONG FhLinkElementId(ULONG pairBits) {
    pairBits &= kElements;
    if (std::popcount(pairBits) != 2) return 0;
    const ULONG low = static_cast<ULONG>(std::countr_zero(pairBits));
    const ULONG high = 31 - static_cast<ULONG>(std::countl_zero(pairBits));
    if (high <= 3) return 0;  // two CEs
    if (low <= 3) return 0x1000 | (high - 3) << 8 | low;
    return 0x1010 | (low - 3) << 8 | (high - 3);
}

const WCHAR* FhCalloutThresholdName(ULONG elementId) {
    if (elementId >= 1 && elementId <= 5) return u"Callout CE";
    if (elementId >= 17 && elementId <= 21) return u"Callout IOP";
    if (elementId == 0x1112 || elementId == 0x1113 || elementId == 0x1213) return u"Callout IOP-IOP Interconnect";
    const ULONG iop = elementId >> 8 & 0xF;
    const ULONG ce = elementId & 0xFF;
    if ((elementId & 0xF000) == 0x1000 && iop >= 1 && iop <= 3 && ce >= 1 && ce <= 3) {
        return u"Callout IOP-CE Interconnect";
    }
    return nullptr;
}

void FhCountCallout(ULONG elementId, FhCalloutIds& seen, FhCalloutIds& faults, bool faultAllowed) {
    if (Holds(seen, elementId)) return;
    Add(seen, elementId);
    const WCHAR* name = FhCalloutThresholdName(elementId);
    if (name == nullptr) return;
    const NTSTATUS status = FhThreshCountAtHighLevel(kFhComponentId, name, elementId, 0, 1);
    if (status == STATUS_VLX_FH_THRESHOLD_EXCEEDED && faultAllowed) Add(faults, elementId);
}

void FhCountCallouts(const FhDuList& dus, ULONG elements, ULONG alreadyHandled, ULONG alreadyFaulted,
                     FhCalloutIds& faults) {
    const ULONG n = elements & kElements & ~alreadyHandled;
    if (n == 0) return;
    FhCalloutIds seen;
    const ULONG entries = dus.count < FH_MAX_CALLOUT_LIST ? dus.count : FH_MAX_CALLOUT_LIST;
    for (ULONG i = 0; i < entries; ++i) CountEntry(dus.entries[i], n, seen, faults, alreadyFaulted);
}

void FhExecuteCallouts(ULONG callout, ULONG cePartner, FhDuList& dus, UCHAR* ec, ULONG agreeingIops) {
    FhState& fh = Fh();
    FhEventContext& ctx = *fh.current;
    FhExecState& x = fh.exec;
    ++x.executions;
    const ULONG own = fh.iop.ownPathBit;
    const ULONG peer = fh.iop.peerPathBit;
    const ULONG errorFlags = wire::LoadU32(ec + kFhEcErrorFlags);
    const ULONG analysisFlags = wire::LoadU32(ec + kFhEcAnalysisFlags);
    const bool tupleMode = (ctx.contextFlags & SCB_TUPLES_PARTITIONED) != 0;
    ULONG present = 0;
    ULONG active = 0;
    PresentAndActive(ec, present, active);

    // A condemned IOP removes nothing more.
    if (fh.localIopCondemned != 0) {
        dus.count = 0;
        ctx.reportFlags |= RF_CLEARED_CALLOUTS;
        callout = 0;
        cePartner = 0;
    }

    // The present elements called out; a callout of the own IOP that no IOP agreed to while
    // the peer is active takes out the own IOP alone.
    ULONG f = FhCalloutElements(callout) & present;
    // The own IOP called out alone while it joins the active peer, with no IOP agreeing: the rules
    // pick it for being present but not yet active. When the peer fell silent on the IOP link (the
    // link transport's report), answering neither there nor through the CEs, the peer is what
    // went (it crashed, lost its power or restarted), and the own IOP, which serves nothing yet,
    // was the only one left to blame; once the peer is out, the joining IOP's join ends and it goes
    // on as a Ready IOP whose peer cannot be reached (`IopAutoStart` decides whether it goes on
    // alone). Taking itself out left no IOP at all and blamed the one that stayed.
    if ((f & own) != 0 && agreeingIops == 0 && !tupleMode && fh.localIopCondemned == 0 &&
        Mon_StateOfSynch(fh.iop.ownIopId) == IOP_STATE_JOINING) {
        if (Scp_IsIopDown(fh.iop.peerIopId) != FALSE) {
            f &= ~own;
        } else if (f == own && (active & peer) != 0 && fh.run.checks.linkFaultOfPeerDuringOwnJoin) {
            f = peer;
        }
    }
    if (f & own) {
        x.peerCommsSwitchedOff = true;
        fh.dpcComms.peerCommsEnabled = false;
    }
    if ((f & own) && !tupleMode && (active & peer) && agreeingIops == 0) {
        f = own;
        cePartner = 0;
        ctx.reportFlags |= RF_ISOLATED_IOP_DU;
    }
    // (A peer called out while no CE is active and no IOP agreed does not take the own IOP with
    // it: a peer that answers nothing is most often one that crashed, lost its power or restarted,
    // and taking the survivor too left the system with no IOP. The own IOP goes where the
    // evidence names it.)
    //
    // The link transport's report of the IOP link's silence or unanswered frames while the peer is
    // not present (it has not come into service yet, or it is gone): the link's DUs name both ends,
    // and with the peer absent only the own end was left to blame. The peer that crashed, lost its
    // power or restarted before it came into service is what went; the own IOP stays, and the link
    // is closed for the peer's return.
    if (f == own && (present & peer) == 0 && fh.localIopCondemned == 0 && fh.run.checks.linkFaultOfAbsentPeer) {
        f = 0;
        Scp_CloseIopLink();
    }
    // A peer called out that is no longer present was removed before; what is left of it is its end
    // of the IOP link, which its silence or its unanswered frames have just reported. The link is
    // closed so that the transport ends the circuit instead of waiting on a peer that is gone, and
    // so that the peer finds a new circuit when it returns.
    if ((FhCalloutElements(callout) & peer & ~present) != 0 && fh.localIopCondemned == 0) Scp_CloseIopLink();
    const ULONG removedBefore = ctx.removed;
    ctx.removed |= f;

    // In tuple-removal mode the other tuple's CE and IOP went with the peer's tuple.
    ULONG executed = f;
    if (tupleMode) {
        executed &= fh.iop.ownIopId == ELEMENT_ID_IOP1 ? ~(FH_CALLOUT_CE2 | FH_CALLOUT_IOP2)
                                                        : ~(FH_CALLOUT_CE1 | FH_CALLOUT_IOP1);
    }
    ctx.calledOut |= executed;

    // Removal modes.
    ULONG mode = fh.params.IopResetFlag == kFhIopResetRemoveOnly ? SCP_IOP_REMOVE_ONLY : SCP_IOP_REMOVE_SHUTDOWN;
    UCHAR localRemoval = 0;
    const ULONG staying = active & kCes & ~f;
    const ULONG divergent = wire::LoadU16(ec + kFhEcDivergentCes);
    if (staying != 0 && (staying & ~divergent) == 0) {
        localRemoval = 1;
        wire::StoreU16(ec + kFhEcDivergentCes, 0);
    }
    if (errorFlags & SYSFLAGS_IOPCTL_REMOVE_IOP) {
        mode = x.oobIopResetWord;
        localRemoval = 0;
    }
    const ULONG ceReason = (errorFlags & SYSFLAGS_IOPCTL_REMOVE_CE) ? x.oobCeReason : SCP_REMOVE_BY_FAULT_HANDLER;
    // Only the element the request named is disabled.
    const ULONG disable = (errorFlags & (SYSFLAGS_IOPCTL_REMOVE_IOP | SYSFLAGS_IOPCTL_REMOVE_CE)) != 0 && x.oobDisable
                              ? FhCalloutElements(callout)
                              : 0;
    const bool removeAlways = (errorFlags & SYSFLAGS_REMOVE_ALWAYS) != 0;
    const ULONG implicated = wire::LoadU16(ec + kFhEcImplicated);

    // Each element, lowest first. Removal times are interrupt time: an operator setting the
    // clock must not make a recent removal look old or an old one recent.
    const ULONGLONG now = KeQueryInterruptTime();
    bool iopDown = false;
    ULONG faultedHere = 0;
    for (ULONG index = 1; index <= 6; ++index) {
        const ULONG bit = Bit(index);
        if ((executed & bit) == 0) continue;
        const ULONG id = FhElementIdOf(index);
        const bool already = (removedBefore & bit) != 0;
        ULONG result = REM_ALREADY_REMOVED;
        if (index <= 3) {
            if (!already || removeAlways) {
                StopUnlessSuccess(Scp_RemoveCe(id, ceReason));
                result = REM_REMOVED;
            }
        } else {
            const bool down = Scp_IsIopDown(id) != FALSE;
            if ((analysisFlags & (SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_IOP_SHUTDOWN)) !=
                    (SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_IOP_SHUTDOWN) &&
                down) {
                iopDown = true;
            }
            // Removing again a peer that this event removed and that is still out of service
            // would change nothing but the IOP link: it would take down the circuit the peer,
            // returning, has since opened, and the peer would find itself cut off once more.
            const bool removeAgain = removeAlways && !(already && bit != own && down);
            if (!already || removeAgain || (bit == own && fh.localIopCondemned == 0)) {
                StopUnlessSuccess(Scp_RemoveIop(id, mode, localRemoval, 0));
                result = REM_REMOVED;
                if (mode == SCP_IOP_REMOVE_SHUTDOWN) result |= REM_SHUTDOWN;
                if (localRemoval != 0) result |= REM_TOS_FROZEN;
                if (bit == own && mode == SCP_IOP_REMOVE_SHUTDOWN) InterlockedExchange(&fh.localIopCondemned, 1);
            }
        }
        fh.removalTimes[index - 1] = static_cast<LONGLONG>(now);
        fh.run.remResults[index] = result;
        DbgPrint("VLXMON: FH: callout of element %lu: result 0x%02lX\n", id, result);
        if (disable & bit) {
            StopUnlessSuccess(Scp_DisableElement(id));
            faultedHere |= bit;
        }
        if (implicated & bit) {
            StopUnlessSuccess(Scp_FaultElement(id));
            faultedHere |= bit;
        }
    }

    // A CE with compare errors stays in service: the card is given adapter command 9.
    const ULONG compareCes = wire::LoadU16(ec + kFhEcCompareErrorCes) & kCes;
    if ((compareCes & ~f) != 0 && fh.zicServiceTable != nullptr && fh.zicServiceTable->Command9 != nullptr) {
        StopUnlessSuccess(fh.zicServiceTable->Command9(fh.zicAdapterContext));
    }

    // The DU work: callout thresholds and the CEs' callout times.
    const ULONG filter = wire::LoadU16(ec + kFhEcRemovalFilter);
    const bool skip =
        ((errorFlags & SYSFLAGS_TOS_SHUTDOWN_PENDING) && (analysisFlags & SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT) == 0) ||
        ((errorFlags & SYSFLAGS_CE_REMOVAL_PENDING) && (analysisFlags & SYNFLAGS_NOT_CE_REMOVAL_EVENT) == 0 &&
         (f == FH_CALLOUT_CE1 || f == FH_CALLOUT_CE2)) ||
        ((analysisFlags & SYNFLAGS_NOT_REMOVAL_EVENT) == 0 && (f & ~filter) == 0) || (Alone(f, kIops) && iopDown);
    if (!skip) {
        FhCalloutIds faults;
        FhCountCallouts(dus, f, ctx.thresholdCounted, faultedHere, faults);
        for (ULONG i = 0; i < faults.count; ++i) {
            DbgPrint("VLXMON: FH: element %lu called out too often: Faulted\n", faults.ids[i]);
            StopUnlessSuccess(Scp_FaultElement(faults.ids[i]));
        }
        const ULONGLONG interruptNow = KeQueryInterruptTime();
        if (f & FH_CALLOUT_CE1) fh.ceErrorTimes[0][5] = interruptNow;
        if (f & FH_CALLOUT_CE2) fh.ceErrorTimes[1][5] = interruptNow;
    }

    // The context keeps what was counted, the CE partner and its own DU list.
    ctx.thresholdCounted |= f;
    ctx.cePartners |= cePartner & kCes;
    if (errorFlags & SYSFLAGS_MERGED_SCB_CALLOUT_LIST) ctx.duCount = 0;
    if (!skip) {
        const ULONG entries = dus.count < FH_MAX_CALLOUT_LIST ? dus.count : FH_MAX_CALLOUT_LIST;
        for (ULONG i = 0; i < entries; ++i) {
            bool there = false;
            for (ULONG j = 0; j < ctx.duCount && !there; ++j) {
                there = FhDuEntryCode(ctx.du[j]) == FhDuEntryCode(dus.entries[i]);
            }
            if (!there && ctx.duCount < kFhMaxDuEntries) ctx.du[ctx.duCount++] = dus.entries[i];
        }
    }

    // A fatal event that condemned the own IOP stops it, with the stopping caller's own words
    // when its shutdown report was analysed.
    if (fh.localIopCondemned == 0 || (FhErrorFlags() & SYSFLAGS_BUGCHECK_IMMEDIATE) == 0) return;
    const FhCheckEvent& c = fh.run.checks;
    if ((FhErrorFlags() & SYSFLAGS_BUGCHECKEX) == 0) {
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    }
    const auto ch = [&](int i) { return static_cast<ULONG>(static_cast<UCHAR>(c.shutdownFile[i])); };
    KeBugCheckEx(c.shutdownStatus, c.shutdownParameter, c.shutdownStamp,
                 ch(0) | ch(1) << 8 | ch(2) << 16 | ch(3) << 24, ch(4) | ch(5) << 8 | c.shutdownLine << 16);
}

void FhExecuteDecision() {
    FhRunData& run = Fh().run;
    FhExecuteCallouts(run.decisionCallout, run.decisionCePartner, run.decisionDus, run.errorContext,
                      run.decisionAgreeingIops);
    run.decisionDus = FhDuList{};
    run.decisionCallout = 0;
    run.decisionCePartner = 0;
    run.decisionAgreeingIops = 0;
}

void FhCollectFrus(const ULONG* duEntries, ULONG duCount, ULONG& count, USHORT* frus) {
    count = 0;
    for (ULONG i = 0; i < duCount && i < kFhMaxDuEntries; ++i) {
        const int row = FhDuRowOf(FhDuEntryCode(duEntries[i]));
        if (row < 0) continue;
        const USHORT fru = kFhDuTable[row].fru;
        bool there = false;
        for (ULONG j = 0; j < count && !there; ++j) there = frus[j] == fru;
        if (!there) frus[count++] = fru;
    }
}
