// The scoreboard: the CE's record of every request that still owes responses. It finds a
// response's request by its Xrn, checks that the set of responses is consistent, lets the body of
// a data response be received into the client's buffers, completes the request when every IOP it
// was sent to has answered, and reports every inconsistency to the IOPs' fault handler.
#include <cstring>
#include <exception>

#include "include/syserr.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexsb.c";
// Offset of a record's data area within its Frame: the 4-byte control word, the packet header,
// then the place where SyserrRecord starts its data.
constexpr std::size_t kRecordData = 4 + PacketHeader::kSize + SyserrRecord::kDataOffset;
// Length after the header of a header-only response (a TransactionHeader alone) and more.
constexpr ULONG kHeaderOnlyMax = 72;

// Outside the lockstep modes spin locks guard the scoreboard; in them only the transport's
// serialised paths work it.
struct SbLock {
    // Null in the lockstep modes; constructor and destructor then both do nothing.
    PKSPIN_LOCK lock;
    // The IRQL to go back to. With two locks nested, the destructors run in reverse order, so the
    // inner one restores DISPATCH_LEVEL and the outer one the caller's level.
    KIRQL old = 0;
    explicit SbLock(PKSPIN_LOCK l) : lock(CexS().Lockstep ? nullptr : l) {
        if (lock) KeAcquireSpinLock(lock, &old);
    }
    // A stop of the machine unwinds through here from any platform call: the stopped machine's
    // lock is left as it is.
    ~SbLock() noexcept(false) {
        if (lock && std::uncaught_exceptions() == 0) KeReleaseSpinLock(lock, old);
    }
    // A copy would release the same lock a second time.
    SbLock(const SbLock&) = delete;
    SbLock& operator=(const SbLock&) = delete;
};

// Picks the chain for a sequence by its low bits, so HashBucketCount has to be a power of two:
// with 64 buckets, sequence 0x1234 gives bucket 0x34. A bucket head is itself a
// CexScoreboardEntry, which CexScoreboardLookupLocked relies on.
CexScoreboardEntry* Bucket(ULONG sequence) {
    const CexState& s = CexS();
    return CexHost<CexScoreboardEntry>(s.ScoreboardBuckets) + (sequence & (s.HashBucketCount - 1));
}

// Entries that may still be handed out. Until a flush has taken the reserve, it is withheld from
// requests and flushes alike.
ULONG FreeForUse() {
    const CexState& s = CexS();
    const ULONG held = s.ScoreboardReserveTaken ? 0 : CEX_SCOREBOARD_RESERVE;
    const ULONG used = s.ScoreboardInUse + s.ScoreboardFlushInUse;
    // Compared before subtracting, because the values are unsigned: 100 entries with 95 used and
    // 16 held would otherwise wrap to a huge count instead of giving 0.
    return s.ScoreboardEntryCount > used + held ? s.ScoreboardEntryCount - used - held : 0;
}

// Moves an entry from the free list to the active list and into its hash bucket; the caller holds
// the scoreboard lock and raises the matching in-use count. Flags are not set here:
// CexScoreboardReleaseLocked leaves the entry cleared for its next user.
CexScoreboardEntry* TakeFree(const Xrn& key) {
    CexListHeads& h = CexHeads();
    if (IsListEmpty(&h.ScoreboardFree)) return nullptr;
    auto* e = CONTAINING_RECORD(RemoveHeadList(&h.ScoreboardFree), CexScoreboardEntry, ListLinks);
    e->Key[0] = key.Word0();
    e->Key[1] = key.sequence;
    InsertTailList(&h.ScoreboardActive, &e->ListLinks);
    InsertTailList(&Bucket(key.sequence)->BucketLinks, &e->BucketLinks);
    return e;
}

// Two 2-bit fields hold the ports in order of arrival: bits 16-17 for the first answer, 18-19 for
// the second, 0 for an empty slot. Port 2 answering before port 1 gives 0x60000, read as 2 for
// slot 0 and 1 for slot 1.
ULONG PortOfSlot(ULONG flags, int slot) { return (flags >> (slot == 0 ? 16 : 18)) & 3; }

PUCHAR DataOf(CexSyserrBuffer* record) { return record->Frame + kRecordData; }

// The response layout: both ports' recorded RoutingWords and body checksums, unrecorded ones
// 0xFFFFFFFF.
void Report(CexScoreboardEntry* e, USHORT kind, UCHAR argument) {
    CexSyserrBuffer* record = CexTakeSyserr();
    // Without a buffer the report is dropped and the caller carries on as if it had been sent.
    if (record == nullptr) return;
    SyserrRecord r;
    SyserrResponseLayout layout;
    layout.xrn = Xrn::FromWords(e->Key[0], e->Key[1]);
    for (int port = 0; port < 2; ++port) {
        layout.routing[port].value = SYSERR_NOT_RECORDED;
        layout.bodyChecksum[port] = SYSERR_NOT_RECORDED;
    }
    // Slots are in order of arrival but the layout is by port, so each filled slot is placed under
    // the port it names.
    for (int slot = 0; slot < 2; ++slot) {
        const ULONG port = PortOfSlot(e->Flags, slot);
        if (port != 1 && port != 2) continue;
        layout.routing[port - 1].value = e->Routing[slot];
        layout.bodyChecksum[port - 1] = e->Checksum[slot];
    }
    layout.WriteTo(r);
    std::memcpy(DataOf(record), r.data.data(), SyserrResponseLayout::kSize);
    CexQueueSyserr(record, kind, argument);
}

// An inconsistency is recorded only over a smaller kind, so that the report carries the largest.
void Record(CexScoreboardEntry* e, ULONG kind, ULONG argument) {
    // An equal kind is turned away as well, so the argument of its first occurrence stays.
    if ((e->Flags & CEX_SB_INCONSISTENT) && e->InconsistencyKind >= kind) return;
    e->Flags |= CEX_SB_INCONSISTENT;
    e->InconsistencyKind = kind;
    e->InconsistencyArgument = argument;
}

// The report has to come first: rearming clears the kind, the argument, the RoutingWords and the
// checksums it is built from.
void ReportAndRearm(CexScoreboardEntry* e) {
    Report(e, static_cast<USHORT>(e->InconsistencyKind), static_cast<UCHAR>(e->InconsistencyArgument));
    CexScoreboardRearm(e);
}

// Moves a fully answered request from the active list to the tack-pending list; the caller holds
// the scoreboard lock. The entry stays in its hash bucket, so a late response still finds it and
// is reported as a duplicate.
void MarkComplete(CexScoreboardEntry* e) {
    CexListHeads& h = CexHeads();
    e->Flags |= CEX_SB_ALL_IN;
    // Slot 0 speaks for both ports here: differing RoutingWords are recorded as an inconsistency,
    // and such an entry is not marked complete.
    if (e->Routing[0] & ROUTING_TACK_REQUESTED) e->Flags |= CEX_SB_TACK_REQUESTED;
    CexS().TackListDue = 1;
    InterlockedOr(&CexS().WorkFlags, CEX_WORK_TACK_LIST);
    RemoveEntryList(&e->ListLinks);
    InsertTailList(&h.ScoreboardTackPending, &e->ListLinks);
}

// Hands the request back once all answers are in and its body has arrived. Either can come last,
// so both CexMatchResponse and CexCompleteResponse call this, with the scoreboard's and the
// entry's locks taken outside lockstep.
void Deliver(CexScoreboardEntry* e) {
    auto* pd = CexHost<CexPacketDescriptor>(e->Descriptor);
    e->Flags |= CEX_SB_DELIVERED;
    // The links between entry and descriptor are cut on both sides before CexCompleteRequest, so
    // neither still points at the other when the request is completed.
    e->Descriptor = 0;
    if (pd == nullptr) return;
    pd->ScoreboardEntry = 0;
    CexCompleteRequest(pd);
}

// Lets a data response's body be received and returns the descriptor whose buffers take it. When
// it is the last answer and the set is inconsistent, the set is reported and rearmed instead, and
// null tells the caller to leave the body alone.
CexPacketDescriptor* Accept(CexScoreboardEntry* e, bool allIn) {
    if (allIn) {
        if (e->Flags & CEX_SB_INCONSISTENT) {
            ReportAndRearm(e);
            return nullptr;
        }
        MarkComplete(e);
    }
    // From here until the body has arrived CexScoreboardRearm refuses the entry, since a copy into
    // the client's buffers may be under way.
    e->Flags |= CEX_SB_DATA_ACCEPTED;
    return CexHost<CexPacketDescriptor>(e->Descriptor);
}

}  // namespace

// ---- Entries -------------------------------------------------------------------------------------

CexScoreboardEntry* CexScoreboardTake(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    SbLock lock(&h.ScoreboardLock);
    // Two limits apply: the configured number of request entries, and what is left of the whole
    // table after flushes and the reserve. Null leaves the packet without an entry and changes no
    // count.
    if (s.ScoreboardInUse >= s.Params.RedirScoreboardEntries || FreeForUse() == 0) return nullptr;
    const Xrn key = CexGetPacketHeader(pd).xrn;
    CexScoreboardEntry* e = TakeFree(key);
    if (e == nullptr) return nullptr;
    // Entry and descriptor point at each other; the receive path gets from a finished body back to
    // its entry through pd->ScoreboardEntry.
    e->Descriptor = MmCeGuestAddress(pd);
    pd->ScoreboardEntry = MmCeGuestAddress(e);
    ++s.ScoreboardInUse;
    return e;
}

CexScoreboardEntry* CexScoreboardTakeFlush(const Xrn& key) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    SbLock lock(&h.ScoreboardLock);
    // Flush entries grow once, into the reserve made at start.
    if (FreeForUse() == 0 && s.ScoreboardReserveTaken == 0) s.ScoreboardReserveTaken = 1;
    // Checked again because taking the reserve may have made room; if it is already in use, the
    // flush gets no entry.
    if (FreeForUse() == 0) return nullptr;
    CexScoreboardEntry* e = TakeFree(key);
    if (e == nullptr) return nullptr;
    // Marks the entry as a flush, which has no packet descriptor. The flag also decides which
    // in-use count is lowered at release.
    e->Flags = CEX_SB_FLUSH;
    ++s.ScoreboardFlushInUse;
    return e;
}

void CexScoreboardRelease(CexScoreboardEntry* e) {
    SbLock lock(&CexHeads().ScoreboardLock);
    CexScoreboardReleaseLocked(e);
}

// Returns an entry to the free list; the caller already holds the scoreboard lock.
void CexScoreboardReleaseLocked(CexScoreboardEntry* e) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    // Read now, because the clearing below may wipe Flags and the choice of counter depends on it.
    const bool flush = (e->Flags & CEX_SB_FLUSH) != 0;
    // Both unlinks come before the clearing, so the neighbours in the state list and the hash
    // bucket are joined while the links are still intact.
    RemoveEntryList(&e->ListLinks);
    RemoveEntryList(&e->BucketLinks);
    // Clears from Key to the end of the entry; whatever is laid out before Key is kept.
    std::memset(&e->Key, 0, sizeof(CexScoreboardEntry) - offsetof(CexScoreboardEntry, Key));
    InsertTailList(&h.ScoreboardFree, &e->ListLinks);
    if (flush) {
        --s.ScoreboardFlushInUse;
    } else {
        --s.ScoreboardInUse;
    }
    // Bit 0 says that an entry has become free. CexReceiveDoneDpc tests it before it retries sends
    // that were pended for want of scoreboard space.
    InterlockedOr(&s.Available, 1);
}

// The lock covers the search alone. CexMatchResponse and ProcessFlush take it again before they
// change the entry's answer state.
CexScoreboardEntry* CexScoreboardLookup(ULONG word0, ULONG sequence) {
    SbLock lock(&CexHeads().ScoreboardLock);
    return CexScoreboardLookupLocked(word0, sequence);
}

PKSPIN_LOCK CexScoreboardLock() { return &CexHeads().ScoreboardLock; }

// Searches with a sentinel: the bucket head is given the wanted key, so the loop needs no test for
// the end of the chain. This writes to the head even for a lookup, so the caller must hold the
// lock.
CexScoreboardEntry* CexScoreboardLookupLocked(ULONG word0, ULONG sequence) {
    CexScoreboardEntry* head = Bucket(sequence);
    head->Key[0] = word0;
    head->Key[1] = sequence;
    CexScoreboardEntry* e = head;
    // The chain is circular. In an empty bucket the first link leads straight back to the head,
    // whose key matches, and the result is null.
    for (PLIST_ENTRY l = ListFlink(&head->BucketLinks);; l = ListFlink(l)) {
        e = CONTAINING_RECORD(l, CexScoreboardEntry, BucketLinks);
        if (e->Key[0] == word0 && e->Key[1] == sequence) break;
    }
    // The head's key is wiped so that no stale key remains in it between searches.
    head->Key[0] = 0;
    head->Key[1] = 0;
    return e == head ? nullptr : e;
}

// Notes the ports a request goes to and that each of them owes an answer. Sent bits start at bit
// 9, owed bits at bit 11: with both ports active the mask 3 sets 0x600 and 0x1800, with port 2
// alone 0x400 and 0x1000.
void CexScoreboardArm(CexScoreboardEntry* e) {
    const ULONG mask = CexS().ActivePortMask & 3;
    e->Flags = (e->Flags & ~(CEX_SB_SENT_1 | CEX_SB_SENT_2 | CEX_SB_OWED_1 | CEX_SB_OWED_2)) | (mask << 9) | (mask << 11);
}

bool CexScoreboardRearm(CexScoreboardEntry* e) {
    // A body was accepted but its copy has not ended. Clearing the state now would lose the
    // answers that CexCompleteResponse still needs, so the entry is left as it is and false is
    // returned.
    if ((e->Flags & CEX_SB_DATA_ACCEPTED) && (e->Flags & CEX_SB_DATA_RECEIVED) == 0) return false;
    // What survives a rearm. Bits 16-19 are absent, so both answer slots become empty; the top
    // twelve bits stay, and with them a flush's type bit.
    constexpr ULONG kKept = (1u << 3) | (1u << 6) | (1u << 7) | (1u << 8) | CEX_SB_SENT_1 | CEX_SB_SENT_2 | (1u << 15) |
                            0xFFF00000u;
    e->Routing[0] = e->Routing[1] = 0;
    e->Checksum[0] = e->Checksum[1] = 0;
    e->InconsistencyKind = 0;
    e->InconsistencyArgument = 0;
    e->Flags &= kKept;
    // Every port still marked as sent owes an answer again: 0x600 shifted by two gives 0x1800. A
    // removed port has lost its sent bit and is not waited for.
    e->Flags |= (e->Flags & (CEX_SB_SENT_1 | CEX_SB_SENT_2)) << 2;
    return true;
}

// ---- Responses -------------------------------------------------------------------------------------

CexPacketDescriptor* CexMatchResponse(ULONG port, const PacketHeader& header, CexScoreboardEntry* e) {
    if (port != 1 && port != 2) CexInternalError(__LINE__, kFile, CEX_STATUS_SCOREBOARD_STATE, port, 0);
    // Credit is taken before the entry is looked at, so it also counts when the response turns out
    // to be a duplicate or belongs to a request that lost a port.
    if (header.word5 != 0) CexAddPiggybackedCredit(port, header);
    if (e->Flags & CEX_SB_PORT_REMOVED) return nullptr;
    // The scoreboard lock before the entry's: completing moves the entry between lists.
    SbLock board(&CexHeads().ScoreboardLock);
    SbLock lock(&e->Lock);
    const ULONG owed = port == 1 ? CEX_SB_OWED_1 : CEX_SB_OWED_2;
    const ULONG sent = port == 1 ? CEX_SB_SENT_1 : CEX_SB_SENT_2;
    // Fault insertion: the response as a second one of its port, or as one never asked of it.
    if (CexFistFires(CEX_FIST_MATCH_OWED)) e->Flags &= ~owed;
    if (CexFistFires(CEX_FIST_MATCH_SENT_OWED)) e->Flags &= ~(owed | sent);
    // Nothing owed by this port: if the request was sent to it, this is a second answer, otherwise
    // one that was not asked for.
    if ((e->Flags & owed) == 0) {
        if (e->Flags & sent) {
            // The earlier response of this port and this one.
            CexSyserrBuffer* record = CexTakeSyserr();
            if (record == nullptr) return nullptr;
            // Stays at not recorded when no slot names this port, as can happen when fault
            // insertion cleared the owed bit.
            ULONG earlierRouting = SYSERR_NOT_RECORDED, earlierChecksum = SYSERR_NOT_RECORDED;
            for (int slot = 0; slot < 2; ++slot) {
                if (PortOfSlot(e->Flags, slot) == port) {
                    earlierRouting = e->Routing[slot];
                    earlierChecksum = e->Checksum[slot];
                }
            }
            PUCHAR d = DataOf(record);
            const ULONG words[6] = {e->Key[0], e->Key[1], earlierRouting, header.routingWord.value, earlierChecksum,
                                    header.bodyChecksum};
            for (int i = 0; i < 6; ++i) wire::StoreU32(d + 4 * i, words[i]);
            CexQueueSyserr(record, CEX_DUPLICATE_RESPONSE, static_cast<UCHAR>(port));
        } else {
            Report(e, CEX_UNEXPECTED_RESPONSE, static_cast<UCHAR>(port));
        }
        return nullptr;
    }
    // Cleared before allIn is worked out, so that this answer counts itself.
    e->Flags &= ~owed;
    const bool allIn = (e->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2)) == 0;
    // Bits 16 and 17 of the RoutingWord name the responding IOPs for ports 1 and 2; 0x30000 names
    // both. An IOP not named should answer with headers alone.
    const ULONG responding = port == 1 ? 0x10000u : 0x20000u;
    const bool isResponding = (header.routingWord.value & responding) != 0;
    // First answer for the entry. It is stored whether or not it is consistent, since the second
    // is compared with it.
    if (PortOfSlot(e->Flags, 0) == 0) {
        e->Routing[0] = header.routingWord.value;
        e->Flags |= port << 16;
        if (isResponding) {
            e->Checksum[0] = header.bodyChecksum;
            // Another responding IOP named in the response that still owes its answer: the body
            // of the last data response is the one received.
            const ULONG otherOwed = ((header.routingWord.value & 0x10000u) ? CEX_SB_OWED_1 : 0) |
                                    ((header.routingWord.value & 0x20000u) ? CEX_SB_OWED_2 : 0);
            // This port's owed bit is already clear, so only the other port can match. With
            // 0x30000 and port 1 first, port 2 still owes and this body is skipped; port 2's is
            // then accepted. With 0x10000 the body from port 1 is accepted at once.
            if (e->Flags & otherOwed) return nullptr;
            return Accept(e, allIn);
        }
        // Data from an IOP that was not named as responding. The report waits until all answers
        // are in, so that a larger kind found later can replace this one.
        if (header.length > kHeaderOnlyMax) {
            Record(e, CEX_WRONG_RESPONSE_MODE, port);
            if (allIn) ReportAndRearm(e);
            return nullptr;
        }
        // This was the sole answer expected and it brought no data, so the request cannot be
        // completed.
        if (allIn) {
            Record(e, CEX_ALL_HEADER_ONLY, 0);
            ReportAndRearm(e);
        }
        return nullptr;
    }
    // Both slots are filled although this port still owed an answer; the bookkeeping contradicts
    // itself and the machine is stopped.
    if (PortOfSlot(e->Flags, 1) != 0) CexInternalError(__LINE__, kFile, CEX_STATUS_SCOREBOARD_STATE, e->Flags, port);
    e->Routing[1] = header.routingWord.value;
    e->Flags |= port << 18;
    // The whole RoutingWords must agree. If they differ, it is unclear whose data counts, and this
    // body is not received.
    if (e->Routing[1] != e->Routing[0]) {
        Record(e, CEX_IOP_RESPONDING_MISMATCH, 0);
        if (allIn) ReportAndRearm(e);
        return nullptr;
    }
    if (isResponding) {
        e->Checksum[1] = header.bodyChecksum;
        return Accept(e, allIn);
    }
    if (header.length > kHeaderOnlyMax) {
        Record(e, CEX_WRONG_RESPONSE_MODE, port);
        if (allIn) ReportAndRearm(e);
        return nullptr;
    }
    if (allIn) {
        // The last answer is header-only, so the data must have come with the first one; if no
        // body was accepted, neither IOP sent any.
        if ((e->Flags & CEX_SB_DATA_ACCEPTED) == 0) {
            Record(e, CEX_ALL_HEADER_ONLY, 0);
            ReportAndRearm(e);
        } else if (e->Flags & CEX_SB_INCONSISTENT) {
            ReportAndRearm(e);
        } else {
            MarkComplete(e);
            // The body's copy ended before this answer came. If it is still running,
            // CexCompleteResponse delivers the request when it ends.
            if (e->Flags & CEX_SB_DATA_RECEIVED) Deliver(e);
        }
    }
    return nullptr;
}

// A body checksum of 0 is not checked. The sum is taken through memory, so both buffers must be
// virtual; the data buffer's kind does not matter when data2Length is 0.
bool CexResponseChecksumApplies(const CexPacketDescriptor* pd) {
    const PacketHeader h = CexGetPacketHeader(pd);
    const CexBufferDescriptor& message = pd->Buffers[CEX_RESPONSE_MESSAGE];
    const CexBufferDescriptor& data = pd->Buffers[CEX_RESPONSE_DATA];
    return h.kind == PACKET_KIND_TRANSACTION && h.bodyChecksum != 0 && message.Kind == CEX_BUFFER_VIRTUAL &&
           (data.Kind == CEX_BUFFER_VIRTUAL || CexGetTransactionHeader(pd).data2Length == 0);
}

bool CexSumResponse(const CexPacketDescriptor* pd, PULONG sum) {
    const PacketHeader h = CexGetPacketHeader(pd);
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const CexBufferDescriptor& message = pd->Buffers[CEX_RESPONSE_MESSAGE];
    const CexBufferDescriptor& data = pd->Buffers[CEX_RESPONSE_DATA];
    // The lengths are the IOP's: they are summed over only when they lie within the client's
    // buffers and agree with the response's own length.
    const ULONGLONG claimed = static_cast<ULONGLONG>(TransactionHeader::kSize) + t.data1Length + t.data2Length;
    // The claimed length is added up in 64 bits, so two large 32-bit lengths cannot wrap round to
    // a small total that happens to equal h.length. On false, *sum is left untouched.
    if (t.data1Length > message.Length || t.data2Length > data.Length || claimed != h.length) return false;
    // A zero length passes null, so the address of an empty buffer is not translated.
    const void* m = t.data1Length ? MmCeHostFromGuest(message.Address, t.data1Length) : nullptr;
    const void* d = t.data2Length ? MmCeHostFromGuest(data.Address, t.data2Length) : nullptr;
    *sum = ZicApiChecksum(pd->Transaction, TransactionHeader::kSize, m, t.data1Length, d, t.data2Length);
    return true;
}

// Runs when the copy of an accepted body has ended: checks the body's sum, compares the two IOPs'
// checksums, then delivers the request or leaves that to the last answer.
void CexCompleteResponse(ULONG port, CexScoreboardEntry* e) {
    if (e == nullptr) CexInternalError(__LINE__, kFile, CEX_STATUS_SCOREBOARD_STATE, port, 0);
    SbLock board(&CexHeads().ScoreboardLock);
    SbLock lock(&e->Lock);
    auto* pd = CexHost<CexPacketDescriptor>(e->Descriptor);
    // A body arrives only for a request that still has its descriptor; a missing one means that it
    // was delivered too early.
    if (pd == nullptr) CexInternalError(__LINE__, kFile, CEX_STATUS_SCOREBOARD_STATE, port, e->Flags);
    const PacketHeader h = CexGetPacketHeader(pd);
    // In dual-processor lockstep processor 1 summed the body when its DMA ended; this only checks.
    const bool summedEarlier = CexS().Mode == CEX_MODE_DUAL_LOCKSTEP;
    const bool summed = (pd->DescriptorFlags & CEX_PD_RESPONSE_SUMMED) != 0;
    // Cleared after reading, so the mark cannot vouch for a later response received into the same
    // descriptor.
    pd->DescriptorFlags &= ~CEX_PD_RESPONSE_SUMMED;
    if (CexResponseChecksumApplies(pd)) {
        // The sum stored in the descriptor is what counts in dual-processor lockstep; in the other
        // modes CexSumResponse overwrites it.
        ULONG sum = pd->ResponseChecksum;
        const bool fits = summedEarlier ? summed : CexSumResponse(pd, &sum);
        if (fits && (CexFistFires(CEX_FIST_RESPONSE_CHECKSUM) || CexFistFires(CEX_FIST_RESPONSE_CHECKSUM_2))) ++sum;
        if (!fits || sum != h.bodyChecksum) {
            ZicApiPulseControlBit26(&CexAdapter());
            CexBreakpoint(27, "INVALID_CHECKSUM");
            // The body no longer counts as accepted, so a rearm is not refused. DATA_RECEIVED
            // stays unset and the request is not completed with this data.
            e->Flags &= ~CEX_SB_DATA_ACCEPTED;
            CexSyserrBuffer* record = CexTakeSyserr();
            if (record != nullptr) {
                PUCHAR d = DataOf(record);
                wire::StoreU32(d, pd->ControlWord);
                std::memcpy(d + 4, pd->Header, PacketHeader::kSize);
                std::memcpy(d + 4 + PacketHeader::kSize, pd->Transaction, TransactionHeader::kSize);
                CexQueueSyserr(record, CEX_INVALID_CHECKSUM, static_cast<UCHAR>(port));
            }
            return;
        }
    }
    const bool bothResponding = (h.routingWord.value & 0x30000u) == 0x30000u;
    if (CexFistFires(CEX_FIST_COMPLETE_CHECKSUM)) e->Checksum[1] += 0x11111111;
    // When both IOPs sent data, only the later body was received, so comparing their checksums is
    // what shows that the bodies differ. A first checksum of 0 gives nothing to compare.
    if ((e->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2)) == 0 && bothResponding && e->Checksum[0] != 0 &&
        e->Checksum[0] != e->Checksum[1]) {
        // Must be cleared before ReportAndRearm, as CexScoreboardRearm turns down an entry with an
        // accepted body that is not yet received.
        e->Flags &= ~CEX_SB_DATA_ACCEPTED;
        e->Flags |= CEX_SB_INCONSISTENT;
        Record(e, CEX_RESPONSE_DATA_MISCOMPARE, 3);
        ReportAndRearm(e);
        return;
    }
    e->Flags |= CEX_SB_DATA_RECEIVED;
    // If a port still owes its answer, the request waits and CexMatchResponse delivers it.
    if (e->Flags & CEX_SB_ALL_IN) Deliver(e);
}

// ---- Flushes ---------------------------------------------------------------------------------------

namespace {

constexpr ULONG kFlushBody = 20;  // type, client, sub-provider, target Xrn

struct Flush {
    PacketHeader header;
    ULONG type;
    ULONG clientId;
    ULONG subProvider;
    Xrn target;
};

// With other null the short layout is written; with the flush's entry the extended one, which adds
// what the other port sent.
void ReportFlush(const Flush& f, USHORT kind, ULONG port, const CexScoreboardEntry* other) {
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    SyserrRecord r;
    SyserrFlushLayout l;
    l.packetKindWord = f.header.kind;
    l.clientId = static_cast<USHORT>(f.clientId);
    l.subProviderId = static_cast<USHORT>(f.subProvider);
    l.flushType = f.type;
    l.xrn = f.header.xrn;
    // Only type 4 names a target request; for other types the field is left out.
    if (f.type == 4) l.targetXrn = f.target;
    std::size_t bytes = SyserrFlushLayout::kSize;
    if (other != nullptr) {
        // The other port's recorded flush, then this one's (a flush carries no checksum).
        l.otherRouting.value = SYSERR_NOT_RECORDED;
        l.otherChecksum = SYSERR_NOT_RECORDED;
        for (int slot = 0; slot < 2; ++slot) {
            const ULONG p = PortOfSlot(other->Flags, slot);
            // Skips empty slots and this port's own, leaving the answer of the other port if one
            // was recorded.
            if (p != 0 && p != port) {
                l.otherRouting.value = other->Routing[slot];
                l.otherChecksum = other->Checksum[slot];
            }
        }
        l.thisRouting = f.header.routingWord;
        l.thisChecksum = 0;
        bytes = SyserrFlushLayout::kExtendedSize;
    }
    l.WriteTo(r);
    std::memcpy(DataOf(record), r.data.data(), bytes);
    CexQueueSyserr(record, kind, static_cast<UCHAR>(port));
}

// The type code the flush's Xrn carries in the top bits of its middle word, by flush type.
constexpr ULONG kTypeCode[5] = {0, 4, 2, 3, 1};

// Checks that the body repeats what the Xrn says. Type 2 with sub-provider 0x15 needs a middle
// word such as 0x2015; type 1 needs code 4 and no sub-provider, such as 0x4000.
bool ValidFlush(const Flush& f) {
    // Has to come first, since type is used as an index into the five entries of kTypeCode.
    if (f.type < 1 || f.type > 4) return false;
    if (f.clientId != f.header.xrn.destinationClientId || f.header.xrn.sourceClientId != 0) return false;
    const ULONG middle = f.header.xrn.middle;
    if ((middle >> 12) != kTypeCode[f.type]) return false;
    if (f.type == 2) return f.subProvider != 0 && f.subProvider == (middle & 0xFF);
    return (middle & 0xFF) == 0 && f.subProvider == 0;
}

// One bit per flush type, in bits 20-23, which a rearm keeps. The bits do not follow the numbers:
// type 3 has bit 21 and type 2 bit 22.
ULONG FlushTypeBit(ULONG type) {
    switch (type) {
    case 1: return 1u << 20;
    case 3: return 1u << 21;
    case 2: return 1u << 22;
    default: return 1u << 23;
    }
}

// Chooses the list a finished flush waits on: type 2 goes to list 1, type 4 to list 2, types 1 and
// 3 share list 0.
ULONG FlushListOf(ULONG flags) {
    if (flags & (1u << 22)) return 1;
    if (flags & (1u << 23)) return 2;
    return 0;
}

void ProcessFlush(ULONG port, const UCHAR* packet, ULONG bytes) {
    CexState& s = CexS();
    CexListHeads& lists = CexHeads();
    // A packet too short for the five body words is dropped without a report, before anything is
    // read from it.
    if (bytes < 4 + PacketHeader::kSize + kFlushBody) return;
    Flush f;
    PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &f.header);
    const UCHAR* body = packet + 4 + PacketHeader::kSize;
    f.type = wire::LoadU32(body);
    f.clientId = wire::LoadU32(body + 4);
    f.subProvider = wire::LoadU32(body + 8);
    f.target = Xrn::FromWords(wire::LoadU32(body + 12), wire::LoadU32(body + 16));
    if (!ValidFlush(f)) {
        ReportFlush(f, CEX_INVALID_FLUSH_RESPONSE, port, nullptr);
        return;
    }
    // Each port delivers its own copy of a flush. The first creates the entry below, the other
    // finds it here by the same Xrn.
    CexScoreboardEntry* e = CexScoreboardLookup(f.header.xrn.Word0(), f.header.xrn.sequence);
    if (e != nullptr && (e->Flags & CEX_SB_FLUSH) == 0) {
        // A flush never shares its Xrn with a request.
        ReportFlush(f, CEX_INVALID_FLUSH_RESPONSE, port, nullptr);
        return;
    }
    if (e == nullptr) {
        e = CexScoreboardTakeFlush(f.header.xrn);
        if (e == nullptr) {
            CexSyserrBuffer* record = CexTakeSyserr();
            if (record != nullptr) CexQueueSyserr(record, CEX_NO_FLUSH_SCOREBOARD_SPACE, 0);
            // The record goes out before the reset takes the CE away.
            CexSendHeldSyserrs();
            // The lines below use e, which is null here, so they count on this call not returning.
            CexResetSequence();
        }
        // No request of the CE announced this flush, so its first copy sets up the expectation:
        // every active port is taken as sent to and owes a copy, including the port being handled
        // now.
        const ULONG mask = s.ActivePortMask & 3;
        e->Flags |= (mask << 9) | (mask << 11) | FlushTypeBit(f.type);
        if (f.type == 4) {
            e->TargetXrn[0] = f.target.Word0();
            e->TargetXrn[1] = f.target.sequence;
        }
    }
    SbLock board(&lists.ScoreboardLock);
    SbLock lock(&e->Lock);
    const ULONG owed = port == 1 ? CEX_SB_OWED_1 : CEX_SB_OWED_2;
    const ULONG sent = port == 1 ? CEX_SB_SENT_1 : CEX_SB_SENT_2;
    if ((e->Flags & owed) == 0) {
        // A port that was not active when the entry was made has no sent bit, so its copy is
        // reported as unexpected rather than duplicate.
        ReportFlush(f, (e->Flags & sent) ? CEX_DUPLICATE_FLUSH_RESPONSE : CEX_UNEXPECTED_FLUSH_RESPONSE, port, e);
        return;
    }
    e->Flags &= ~owed;
    if (PortOfSlot(e->Flags, 0) == 0) {
        e->Routing[0] = f.header.routingWord.value;
        e->Flags |= port << 16;
    } else if (PortOfSlot(e->Flags, 1) == 0) {
        e->Routing[1] = f.header.routingWord.value;
        e->Flags |= port << 18;
        if (e->Routing[1] != e->Routing[0]) Record(e, CEX_FLUSH_RESPONSE_MISMATCH, 0);
    } else {
        return;  // a third flush for the entry
    }
    // The entry stays on the active list until the other port's copy arrives or that port is
    // removed.
    if (e->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2)) return;
    if (e->Flags & CEX_SB_INCONSISTENT) {
        Report(e, static_cast<USHORT>(e->InconsistencyKind), static_cast<UCHAR>(e->InconsistencyArgument));
        // After a mismatch nothing is owed any more, so a further copy from a port still marked as
        // sent is reported as a duplicate.
        if (e->InconsistencyKind != CEX_FLUSH_RESPONSE_MISMATCH) CexScoreboardRearm(e);
        return;
    }
    e->Flags |= CEX_SB_ALL_IN;
    s.TackListDue = 1;
    InterlockedOr(&s.WorkFlags, CEX_WORK_TACK_LIST);
    // Same hand-over as MarkComplete makes for a request, but to the list of the flush's type.
    RemoveEntryList(&e->ListLinks);
    InsertTailList(&lists.ScoreboardFlush[FlushListOf(e->Flags)], &e->ListLinks);
}

}  // namespace

// ---- Dispatch by kind --------------------------------------------------------------------------------

CexPacketDescriptor* CexDispatchReceived(ULONG port, const UCHAR* packet, ULONG bytes, CexScoreboardEntry** entry) {
    *entry = nullptr;
    if (port != 1 && port != 2) CexInternalError(__LINE__, kFile, CEX_STATUS_SCOREBOARD_STATE, port, 0);
    // Control word and packet header are the least needed to tell the kind.
    if (bytes < 4 + PacketHeader::kSize) return nullptr;
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &h);
    if (CexFistFires(CEX_FIST_DISPATCH_KIND)) h.kind = CEX_FIST_FORCED_KIND;
    switch (h.kind) {
    case PACKET_KIND_TRANSACTION: {
        CexScoreboardEntry* e =
            CexFistFires(CEX_FIST_LOOKUP) ? nullptr : CexScoreboardLookup(h.xrn.Word0(), h.xrn.sequence);
        // No request has this Xrn, so only the arriving port's fields can be filled in; the other
        // port's stay at not recorded.
        if (e == nullptr) {
            CexSyserrBuffer* record = CexTakeSyserr();
            if (record == nullptr) return nullptr;
            SyserrRecord r;
            SyserrResponseLayout layout;
            layout.xrn = h.xrn;
            for (int p = 0; p < 2; ++p) {
                layout.routing[p].value = SYSERR_NOT_RECORDED;
                layout.bodyChecksum[p] = SYSERR_NOT_RECORDED;
            }
            layout.routing[port - 1] = h.routingWord;
            layout.bodyChecksum[port - 1] = h.bodyChecksum;
            layout.WriteTo(r);
            std::memcpy(DataOf(record), r.data.data(), SyserrResponseLayout::kSize);
            CexQueueSyserr(record, CEX_UNREQUESTED_RESPONSE, static_cast<UCHAR>(port));
            return nullptr;
        }
        *entry = e;
        // The header alone is judged here. A descriptor returned makes the receive path start the
        // body's DMA.
        return CexMatchResponse(port, h, e);
    }
    case PACKET_KIND_FLUSH:
        ProcessFlush(port, packet, bytes);
        return nullptr;
    case PACKET_KIND_CE_CONTROL:
        CexProcessCeControlPkt(packet, bytes, port, CEX_PATH_QUEUE);
        return nullptr;
    case PACKET_KIND_TRANSPORT_CONTROL:
        CexProcessCreditMessage(port, packet, bytes, CEX_PATH_QUEUE);
        return nullptr;
    default: {
        CexSyserrBuffer* record = CexTakeSyserr();
        if (record == nullptr) return nullptr;
        // At most 72 bytes go into the record, and fewer when fewer arrived.
        const ULONG copy = bytes < 72 ? bytes : 72;
        std::memcpy(DataOf(record), packet, copy);
        // The kind as dispatched (a forced one included).
        wire::StoreU32(DataOf(record) + 4, h.kind);
        CexQueueSyserr(record, CEX_INVALID_COMMAND, static_cast<UCHAR>(port));
        return nullptr;
    }
    }
}

// ---- Removed ports ---------------------------------------------------------------------------------------

void CexScoreboardRemovePort(ULONG ports, bool alsoTackPending) {
    CexListHeads& h = CexHeads();
    SbLock lock(&h.ScoreboardLock);
    // ports is a mask, not a port number: 2 means port 2 and gives sent bit 0x400, to which the
    // next line adds owed bit 0x1000.
    const ULONG sentBits = (ports & 3) << 9;
    const ULONG bits = sentBits | ((ports & 3) << 11);
    for (PLIST_ENTRY l = ListFlink(&h.ScoreboardActive); l != &h.ScoreboardActive;) {
        auto* e = CONTAINING_RECORD(l, CexScoreboardEntry, ListLinks);
        // The next link is read before the entry can move to another list, where its own link
        // would lead out of this one.
        l = ListFlink(l);
        if ((e->Flags & sentBits) == 0) continue;
        if (e->Flags & CEX_SB_FLUSH) {
            e->Flags &= ~bits;
            // The removed port may have been the last one owing a copy; no further flush would
            // arrive to finish the entry, so that is done here.
            if ((e->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2)) == 0) {
                e->Flags |= CEX_SB_ALL_IN;
                CexS().TackListDue = 1;
                InterlockedOr(&CexS().WorkFlags, CEX_WORK_TACK_LIST);
                RemoveEntryList(&e->ListLinks);
                InsertTailList(&h.ScoreboardFlush[FlushListOf(e->Flags)], &e->ListLinks);
            }
        } else {
            // The request stays active but is marked, and CexMatchResponse ignores whatever still
            // answers it.
            e->Flags = (e->Flags | CEX_SB_PORT_REMOVED) & ~bits;
        }
    }
    if (!alsoTackPending) return;
    for (PLIST_ENTRY l = ListFlink(&h.ScoreboardTackPending); l != &h.ScoreboardTackPending;) {
        auto* e = CONTAINING_RECORD(l, CexScoreboardEntry, ListLinks);
        l = ListFlink(l);
        // A delivered request is finished for its client, so losing the port no longer matters to
        // it.
        if ((e->Flags & sentBits) == 0 || (e->Flags & CEX_SB_DELIVERED)) continue;
        // ALL_IN is taken back together with the move to the active list, so a body copy that ends
        // later does not deliver the request.
        e->Flags = (e->Flags | CEX_SB_PORT_REMOVED) & ~(bits | CEX_SB_ALL_IN);
        RemoveEntryList(&e->ListLinks);
        InsertTailList(&h.ScoreboardActive, &e->ListLinks);
    }
}

CexScoreboardEntry* CexScoreboardEntryOfHandle(ULONG handle) {
    // A handle is only trusted when it names an entry of the table, at an entry's start.
    const CexState& s = CexS();
    const ULONG size = static_cast<ULONG>(sizeof(CexScoreboardEntry));
    // Tested before the subtraction, which would wrap for a handle below the table.
    if (handle < s.ScoreboardEntries) return nullptr;
    const ULONG offset = handle - s.ScoreboardEntries;
    // The remainder must be 0 and the index below the count: an offset of three entry sizes names
    // entry 3, four bytes further names nothing.
    if (offset % size != 0 || offset / size >= s.ScoreboardEntryCount) return nullptr;
    return CexHost<CexScoreboardEntry>(handle);
}
