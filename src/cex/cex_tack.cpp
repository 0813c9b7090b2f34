// Tack lists: the CE confirms to the IOPs' device synchronisation layer, in batches, the requests
// it has finished and the flushes it has taken into account, so that the IOPs can drop them from
// their own lists. A list is one internal packet of kind 10 whose body is a run of entries.
#include <exception>

#include "include/tack_list.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cextack.c";
constexpr UCHAR kDslClient = 17;

// The scoreboard's lock outside the lockstep modes, as the scoreboard takes it.
class BoardLock {
public:
    BoardLock() : lock_(CexS().Lockstep ? nullptr : CexScoreboardLock()) { Acquire(); }
    ~BoardLock() noexcept(false) {
        if (std::uncaught_exceptions() == 0) Release();
    }
    void Release() {
        if (lock_ && held_) KeReleaseSpinLock(lock_, old_);
        held_ = false;
    }
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;

private:
    void Acquire() {
        if (lock_) KeAcquireSpinLock(lock_, &old_);
        held_ = true;
    }
    PKSPIN_LOCK lock_;
    KIRQL old_ = 0;
    bool held_ = false;
};

CexScoreboardEntry* EntryOf(PLIST_ENTRY l) { return CONTAINING_RECORD(l, CexScoreboardEntry, ListLinks); }

// The ports the entry went to that are still in service.
ULONG MarksOf(const CexScoreboardEntry* e) {
    const ULONG ports = (e->Flags >> 9) & 3 & CexS().ActivePortMask;
    return ((ports & 1) ? TACK_MARK_IOP17 : 0) | ((ports & 2) ? TACK_MARK_IOP18 : 0);
}

TackListEntry RequestEntry(const CexScoreboardEntry* e) {
    TackListEntry t;
    t.type = TACK_ENTRY_REQUEST;
    t.marks = MarksOf(e);
    t.xrn = Xrn::FromWords(e->Key[0], e->Key[1]);
    return t;
}

bool Waiting(const CexScoreboardEntry* e) {
    return (e->Flags & CEX_SB_DATA_ACCEPTED) && (e->Flags & CEX_SB_DATA_RECEIVED) == 0;
}

// A flush of `provider` (and, for a sub-provider flush, of `subProvider`) is ready when every
// active request it concerns could be re-armed and no finished request it concerns still waits
// for its data. The active requests are re-armed one by one up to the first that is busy.
bool FlushReady(ULONG provider, bool bySubProvider, ULONG subProvider) {
    CexListHeads& h = CexHeads();
    auto concerns = [&](const CexScoreboardEntry* e) {
        if ((e->Flags & CEX_SB_FLUSH) || Xrn::FromWords(e->Key[0], e->Key[1]).destinationClientId != provider) {
            return false;
        }
        return !bySubProvider || (e->Routing[0] & ROUTING_SUB_PROVIDER_MASK) == subProvider;
    };
    for (PLIST_ENTRY l = ListFlink(&h.ScoreboardActive); l != &h.ScoreboardActive; l = ListFlink(l)) {
        CexScoreboardEntry* e = EntryOf(l);
        if (concerns(e) && !CexScoreboardRearm(e)) return false;
    }
    for (PLIST_ENTRY l = ListFlink(&h.ScoreboardTackPending); l != &h.ScoreboardTackPending; l = ListFlink(l)) {
        const CexScoreboardEntry* e = EntryOf(l);
        if (concerns(e) && Waiting(e)) return false;
    }
    return true;
}

enum class Fill { Done, Full };

// Type-1 entries for ready flushes of `list` in order; a flush that is not ready goes back to the
// head of its list and ends the build.
Fill ReadyFlushes(PLIST_ENTRY list, bool bySubProvider, TackListWriter& w, bool* stop) {
    while (!IsListEmpty(list)) {
        CexScoreboardEntry* e = EntryOf(ListFlink(list));
        const Xrn key = Xrn::FromWords(e->Key[0], e->Key[1]);
        if (!FlushReady(key.destinationClientId, bySubProvider, key.middle & ROUTING_SUB_PROVIDER_MASK)) {
            *stop = true;
            return Fill::Done;
        }
        if (w.Append(RequestEntry(e)) != STATUS_SUCCESS) return Fill::Full;
        CexScoreboardReleaseLocked(e);
        if (w.Full()) return Fill::Full;
    }
    return Fill::Done;
}

TackListEntry TargetedFlushEntry(const CexScoreboardEntry* e) {
    TackListEntry t;
    t.type = TACK_ENTRY_TARGETED_FLUSH;
    t.marks = MarksOf(e);
    t.xrn = Xrn::FromWords(e->Key[0], e->Key[1]);
    const CexScoreboardEntry* target = nullptr;
    if (e->TargetXrn[0] != 0 || e->TargetXrn[1] != 0) target = CexScoreboardLookupLocked(e->TargetXrn[0], e->TargetXrn[1]);
    if (target == nullptr || (target->Flags & CEX_SB_FLUSH)) {
        t.responseRouting = {RoutingWord{TACK_RESPONSE_UNKNOWN}, RoutingWord{TACK_RESPONSE_UNKNOWN}};
        t.responseChecksum = {0, 0};
        return t;
    }
    for (int slot = 0; slot < 2; ++slot) {
        const ULONG port = (target->Flags >> (slot == 0 ? 16 : 18)) & 3;
        if (port != 1 && port != 2) continue;
        t.responseRouting[port - 1].value = target->Routing[slot];
        t.responseChecksum[port - 1] = target->Checksum[slot];
    }
    return t;
}

// The body in the Part's order; Full when the list filled up and another is due.
Fill FillBody(TackListWriter& w) {
    CexListHeads& h = CexHeads();
    // Finished requests whose data is in; those still receiving it stay.
    for (PLIST_ENTRY l = ListFlink(&h.ScoreboardTackPending); l != &h.ScoreboardTackPending;) {
        CexScoreboardEntry* e = EntryOf(l);
        l = ListFlink(l);
        if ((e->Flags & CEX_SB_DATA_RECEIVED) == 0) continue;
        if (e->Flags & CEX_SB_TACK_REQUESTED) {
            if (w.Append(RequestEntry(e)) != STATUS_SUCCESS) return Fill::Full;
        }
        CexScoreboardReleaseLocked(e);
        if (w.Full()) return Fill::Full;
    }
    bool stop = false;
    if (ReadyFlushes(&h.ScoreboardFlush[1], true, w, &stop) == Fill::Full) return Fill::Full;
    if (stop) return Fill::Done;
    PLIST_ENTRY targeted = &h.ScoreboardFlush[2];
    while (!IsListEmpty(targeted)) {
        CexScoreboardEntry* e = EntryOf(ListFlink(targeted));
        if (w.Append(TargetedFlushEntry(e)) != STATUS_SUCCESS) return Fill::Full;
        CexScoreboardReleaseLocked(e);
        if (w.Full()) return Fill::Full;
    }
    ReadyFlushes(&h.ScoreboardFlush[0], false, w, &stop);
    return w.Full() ? Fill::Full : Fill::Done;
}

}  // namespace

void CexBuildTackList() {
    CexState& s = CexS();
    s.TackMoreToSend = 0;
    // An idle receive pass takes no descriptor.
    CexListHeads& heads = CexHeads();
    if (IsListEmpty(&heads.ScoreboardTackPending) && IsListEmpty(&heads.ScoreboardFlush[0]) &&
        IsListEmpty(&heads.ScoreboardFlush[1]) && IsListEmpty(&heads.ScoreboardFlush[2])) {
        s.TackListDue = 0;
        return;
    }
    CexPacketDescriptor* pd = CexTakeInternalPD();
    if (pd == nullptr) return;
    TackListWriter w(std::span<std::uint8_t>(pd->Transaction, TackListWriter::kBufferSize));
    Fill fill;
    {
        BoardLock board;
        fill = FillBody(w);
        board.Release();
    }
    if (fill == Fill::Full) {
        s.TackMoreToSend = 1;
    } else {
        s.TackListDue = 0;
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_TACK_LIST));
    }
    if (w.size() == 0) {
        CexReleaseInternalPD(pd);
        return;
    }
    PacketHeader h;
    h.kind = PACKET_KIND_TACK_LIST;
    if (CexFistFires(CEX_FIST_TACK_KIND_3)) {
        h.kind = PACKET_KIND_FLUSH;
    } else if (CexFistFires(CEX_FIST_TACK_KIND_12)) {
        h.kind = CEX_FIST_FORCED_KIND;
    }
    h.length = static_cast<ULONG>(w.size());
    h.xrn = Xrn{kDslClient, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, h);
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    pd->InternalFlags |= CEX_IF_TRANSPORT_PACKET;
    const NTSTATUS st = CexStartPacketSend(pd);
    if (st != STATUS_SUCCESS) CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), h.length, 0);
}

void CexBuildTackLists() {
    CexState& s = CexS();
    // Each list takes an internal descriptor; the bound is the lists the scoreboard can fill.
    const ULONG bound = s.ScoreboardEntryCount / 30 + 2;
    for (ULONG n = 0; n < bound; ++n) {
        CexBuildTackList();
        if (s.TackMoreToSend == 0) return;
    }
}
