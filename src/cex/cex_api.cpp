// The client interface: registration, packet descriptors, the send entry's checks, and the
// delivery of completions to the clients.
#include <cstring>

#include "include/status.h"
#include "platform/cpu/white_box.h"
#include "src/cex/cex_state.h"

namespace {

// Upper limit, itself allowed, for a request's second data length and for the response data
// buffer: 65536 bytes.
constexpr ULONG kMaxData = 0x10000;

// Address 0 stands for a list or lock the client did not give; the completion routines test for it
// before they queue.
ULONG GuestOrZero(const void* p) { return p == nullptr ? 0 : MmCeGuestAddress(p); }

// Both ends are tested independently because the empty range is Low 255, High 0, where the first
// id has to set both. Client 27 makes it 27 to 27, and client 40 then makes it 27 to 40.
void Widen(CexClientRange& range, ULONG clientId) {
    if (clientId < range.Low) range.Low = clientId;
    if (clientId > range.High) range.High = clientId;
}

}  // namespace

NTSTATUS VlxCex_RegisterClient(UCHAR clientId, ULONG clientClass, PCEX_COMPLETION_ROUTINE receiveCallback,
                               ULONG receiveContext, PLIST_ENTRY receiveList, PKSPIN_LOCK receiveLock,
                               PCEX_COMPLETION_ROUTINE sendCallback, ULONG sendContext, PLIST_ENTRY sendList,
                               PKSPIN_LOCK sendLock) {
    CexState& s = CexS();
    // The reported code may be more exact than the returned one: a bad client id is reported as
    // such but returned as an invalid argument. Both refusals that arise under TableLock release
    // it before they come here.
    auto refuse = [&](ULONG reported, NTSTATUS returned) {
        CexCount(CEXG_apiClientRegistrationFailures);
        CexReportApiError(reported, clientId);
        return returned;
    };
    // Comes before the lock is taken, as a spin lock may not be acquired above DISPATCH_LEVEL.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return refuse(STATUS_VLX_IRQL_ABOVE_DISPATCH, STATUS_VLX_IRQL_ABOVE_DISPATCH);
    if (clientId >= CEX_CLIENT_COUNT) return refuse(STATUS_VLX_INVALID_CLIENT_ID, STATUS_VLX_INVALID_ARGUMENT);

    KIRQL old;
    KeAcquireSpinLock(&s.TableLock, &old);
    CexClientEntry& e = s.Clients[clientId];
    if (e.Flags & CEX_CLIENT_REGISTERED) {
        KeReleaseSpinLock(&s.TableLock, old);
        return refuse(STATUS_VLX_CLIENT_ALREADY_REGISTERED, STATUS_VLX_CLIENT_ALREADY_REGISTERED);
    }
    // Both callbacks are required, while the lists are optional. A list without its lock is
    // refused, because completions are queued through primitives that may need the lock.
    if (receiveCallback == nullptr || sendCallback == nullptr || (receiveList != nullptr && receiveLock == nullptr) ||
        (sendList != nullptr && sendLock == nullptr)) {
        KeReleaseSpinLock(&s.TableLock, old);
        return refuse(STATUS_VLX_UNSUPPORTED_REQUEST, STATUS_VLX_INVALID_ARGUMENT);
    }
    CexClientLists& lists = CexClientListsOf(clientId);
    e.ClientId = clientId;
    // A class of 0 is stored as 2.
    e.Class = clientClass == 0 ? 2 : clientClass;
    e.ReceiveContext = receiveContext;
    e.ReceiveCallback = receiveCallback;
    e.ReceiveList = GuestOrZero(receiveList);
    e.ReceiveLock = GuestOrZero(receiveLock);
    e.SendContext = sendContext;
    e.SendCallback = sendCallback;
    e.SendList = GuestOrZero(sendList);
    e.SendLock = GuestOrZero(sendLock);
    e.HeldCompletionCount = 0;
    // The lists are initialised before the client is marked registered. Doing this to a client in
    // use would drop whatever is queued, which the check for an existing registration prevents.
    InitializeListHead(&lists.HeldCompletions);
    InitializeListHead(&lists.PendedSends);
    e.Sequence = 1;
    // Set after the fields above it, as VlxCex_SendPacket tests this flag without taking
    // TableLock. The plain assignment also clears any other flag left in the entry.
    e.Flags = CEX_CLIENT_REGISTERED;
    // The first registration sets the highest id whatever value was there; later ones can only
    // raise it.
    if (s.AnyClientRegistered == 0 || clientId > s.HighestClientId) s.HighestClientId = clientId;
    s.AnyClientRegistered = 1;
    KeReleaseSpinLock(&s.TableLock, old);
    CexCount(CEXG_apiClientRegistrations);
    return STATUS_SUCCESS;
}

CexPacketDescriptor* VlxCex_AllocatePacketDescriptor() {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        CexCount(CEXG_apiPDAllocFailures);
        CexReportApiError(STATUS_VLX_IRQL_ABOVE_DISPATCH, 0);
        return nullptr;
    }
    CexListHeads& h = CexHeads();
    CexPacketDescriptor* pd = nullptr;
    if (PLIST_ENTRY e = CexListRemoveHead(&h.PdFree, &h.PdFreeLock)) {
        pd = CONTAINING_RECORD(e, CexPacketDescriptor, PoolLinks);
    } else {
        // A new page: its first descriptor to the caller, the rest to the free list.
        constexpr ULONG kPageBytes = 4096;
        // Whole descriptors only. With 8-byte list entries a descriptor takes 304 bytes, so 13 fit
        // and the page's last 144 bytes go unused.
        constexpr ULONG kPerPage = kPageBytes / sizeof(CexPacketDescriptor);
        auto* page = static_cast<CexPacketDescriptor*>(ExAllocatePoolWithTag(NonPagedPool, kPageBytes, CEX_POOL_TAG));
        if (page == nullptr) {
            CexCount(CEXG_apiPDAllocFailures);
            return nullptr;
        }
        std::memset(page, 0, kPageBytes);
        CexCount(CEXG_nonPagedPoolBytes, kPageBytes);
        CexCount(CEXG_apiPDsAllocated, kPerPage);
        // Starts at 1 because descriptor 0 goes to the caller; on the free list as well, it would
        // be handed out twice.
        for (ULONG i = 1; i < kPerPage; ++i) CexListInsertTail(&h.PdFree, &page[i].PoolLinks, &h.PdFreeLock);
        pd = &page[0];
    }
    // Needed for a descriptor from the free list, which still holds its last user's contents and
    // its old pool links.
    std::memset(pd, 0, sizeof *pd);
    CexCount(CEXG_apiPDAllocs);
    return pd;
}

// The descriptor goes to the tail while allocation takes from the head, so it is reused last; its
// page is not given back to the pool. It must not be freed twice or still be in use: a second
// insertion of the same links would corrupt the free list.
void VlxCex_DeallocatePacketDescriptor(CexPacketDescriptor* pd) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        CexReportApiError(STATUS_VLX_IRQL_ABOVE_DISPATCH, 0);
        return;
    }
    if (pd == nullptr) return;
    CexListHeads& h = CexHeads();
    CexListInsertTail(&h.PdFree, &pd->PoolLinks, &h.PdFreeLock);
    CexCount(CEXG_apiPDDeallocs);
}

NTSTATUS VlxCex_SendPacket(CexPacketDescriptor* pd) {
    CexBreakpoint(0, "VlxCex_SendPacket");
    CexState& s = CexS();
    auto fail = [](NTSTATUS status) {
        CexCount(CEXG_apiSendFailures);
        return status;
    };
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return fail(STATUS_VLX_IRQL_ABOVE_DISPATCH);
    if (pd == nullptr) return fail(STATUS_VLX_INVALID_ARGUMENT);
    const PacketHeader h = CexGetPacketHeader(pd);
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const ULONG source = h.xrn.sourceClientId;
    // The id is tested against the table's size before it indexes Clients. The control client is
    // never registered, so its packets do not pass here.
    if (s.AnyClientRegistered == 0 || source > s.HighestClientId || source >= CEX_CLIENT_COUNT ||
        (s.Clients[source].Flags & CEX_CLIENT_REGISTERED) == 0) {
        return fail(STATUS_VLX_CLIENT_NOT_REGISTERED);
    }
    const CexBufferDescriptor* b = pd->Buffers;
    const bool oneWay = h.routingWord.OneWay();
    // Added in 64 bits so that large lengths cannot wrap: in 32 bits, 0xFFFFFFF0 and 0x10 would
    // add up to 0 and could match a small h.length.
    const ULONGLONG sum = static_cast<ULONGLONG>(t.data1Length) + t.data2Length + TransactionHeader::kSize;
    // The packet length must be exactly the TransactionHeader plus both data parts, and each part
    // must fit its buffer. The limits on the response data buffer hold for one-way messages too;
    // only the response message buffer is waived for them.
    const bool valid = (pd->DescriptorFlags & CEX_PD_INTERNAL) == 0 && h.kind == PACKET_KIND_TRANSACTION &&
                       h.length == sum && t.data1Length <= b[CEX_REQUEST_MESSAGE].Length &&
                       t.data2Length <= b[CEX_REQUEST_DATA].Length && t.data2Length <= kMaxData &&
                       b[CEX_RESPONSE_DATA].Length <= kMaxData &&
                       b[CEX_RESPONSE_DATA].Length >= t.responseData2Capacity &&
                       // The receive path copies up to data1 bytes of the response into the
                       // response message buffer: a shorter one would be overrun.
                       (oneWay || b[CEX_RESPONSE_MESSAGE].Length >= t.data1Length);
    if (!valid) return fail(STATUS_VLX_INVALID_ARGUMENT);
    // State and status are written before the hand-over, since completion sets TransportStatus to
    // 0 and a later write here could cover that up.
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
    CexCount(CEXG_apiSends);
    return CexProcessSendPacket(pd);
}

NTSTATUS VlxCex_PrePostUnsolicitedRequest(CexPacketDescriptor* pd, PULONG handle) {
    // Read ahead of the checks so that the IRQL error can name the client; a null descriptor
    // counts as client 0.
    const ULONG source = pd == nullptr ? 0 : CexGetPacketHeader(pd).xrn.sourceClientId;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        CexReportApiError(STATUS_VLX_IRQL_ABOVE_DISPATCH, source);
        return STATUS_VLX_IRQL_ABOVE_DISPATCH;
    }
    if (pd == nullptr || handle == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    // Only a request that expects an answer and is marked for an unsolicited slot may take an
    // entry in advance.
    if ((CexGetTransactionHeader(pd).flags & TRANSACTION_FLAG_UNSOLICITED_SLOT) == 0 ||
        CexGetPacketHeader(pd).routingWord.OneWay()) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    // In dual-processor lockstep the handle is the descriptor: processor 1 takes the entry when
    // it sends the carrier that names it.
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP) {
        *handle = MmCeGuestAddress(pd);
        CexCount(CEXG_apiPrePosts);
        return STATUS_SUCCESS;
    }
    // Outside dual lockstep the entry is taken now and its address is the handle. If none can be
    // had, the descriptor is not marked and *handle is left unwritten.
    CexScoreboardEntry* e = CexScoreboardTake(pd);
    if (e == nullptr) return STATUS_VLX_NO_MEMORY;
    pd->DescriptorFlags |= CEX_PD_PREPOSTED;
    *handle = MmCeGuestAddress(e);
    CexCount(CEXG_apiPrePosts);
    return STATUS_SUCCESS;
}

void VlxCex_VideoRedirectionStarted() { CexS().VideoRedirectionStarted = 1; }

// ---- Completion delivery ------------------------------------------------------------------------

void CexCompleteRequest(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    const ULONG id = CexGetPacketHeader(pd).xrn.sourceClientId;
    CexClientEntry& e = s.Clients[id];
    pd->TransportStatus = 0;
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        // Processor 1 holds it for the boundary's hand-over, which gives it to the client.
        InsertTailList(&CexClientListsOf(id).HeldCompletions, &pd->CompletionLinks);
    } else if (e.ReceiveList != 0) {
        CexListInsertTail(CexHost<LIST_ENTRY>(e.ReceiveList), &pd->CompletionLinks, CexHost<KSPIN_LOCK>(e.ReceiveLock));
    }
    // The count marks work for CexCallReceiveCompleteCallbacks. It is raised even for a client
    // without a list, which so still gets its callback, and only after the descriptor is queued.
    InterlockedIncrement(&e.HeldCompletionCount);
    Widen(s.ReceiveRange, id);
}

void CexCallReceiveCompleteCallbacks() {
    CexState& s = CexS();
    KIRQL old;
    // Clients are promised DISPATCH_LEVEL in their callbacks. The caller must not be above it
    // already, as KeRaiseIrql cannot lower the level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const CexClientRange range = s.ReceiveRange;
    s.ReceiveRange = CexClientRange{CEX_CLIENT_COUNT, 0};
    // For an empty range, 255 to 0, the loop does not run at all. Otherwise it also passes ids
    // between the ends that have nothing waiting, which the count sorts out. Three completions for
    // one client lead to one call.
    for (ULONG id = range.Low; id <= range.High && id < CEX_CLIENT_COUNT; ++id) {
        CexClientEntry& e = s.Clients[id];
        if (e.HeldCompletionCount == 0 || e.ReceiveCallback == nullptr) continue;
        cpu::NoteClientCallback(s.QiSequence, id, false);
        e.ReceiveCallback(e.ReceiveContext);
        InterlockedExchange(&e.HeldCompletionCount, 0);
    }
    KeLowerIrql(old);
}

void CexCompleteOneWay(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    const ULONG id = CexGetPacketHeader(pd).xrn.sourceClientId;
    CexClientEntry& e = s.Clients[id];
    pd->TransportStatus = 0;
    if (e.SendList != 0) {
        CexListInsertTail(CexHost<LIST_ENTRY>(e.SendList), &pd->CompletionLinks, CexHost<KSPIN_LOCK>(e.SendLock));
    }
    CexCount(CEXP_sendClientSendsCompleted);
    // One-way messages use a flag bit where requests use a count. It is set atomically to leave
    // the registration bit in the same word intact, and after the descriptor is queued, so the
    // callback finds it on the list.
    InterlockedOr(&e.Flags, CEX_CLIENT_SEND_COMPLETIONS_DUE);
    Widen(s.SendRange, id);
}

void CexCallSendCompleteCallbacks() {
    CexState& s = CexS();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const CexClientRange range = s.SendRange;
    // Emptied before the callbacks run, so a one-way message completed during one of them widens
    // the new range and is left for the next pass.
    s.SendRange = CexClientRange{CEX_CLIENT_COUNT, 0};
    for (ULONG id = range.Low; id <= range.High && id < CEX_CLIENT_COUNT; ++id) {
        CexClientEntry& e = s.Clients[id];
        // InterlockedAnd returns the old flags, so the mark is tested and cleared in one step.
        // Clearing it before the callback matters: a completion that arrives meanwhile sets it
        // again and is not lost. A client without a callback has its mark cleared all the same.
        if ((InterlockedAnd(&e.Flags, ~static_cast<LONG>(CEX_CLIENT_SEND_COMPLETIONS_DUE)) &
             CEX_CLIENT_SEND_COMPLETIONS_DUE) == 0 ||
            e.SendCallback == nullptr) {
            continue;
        }
        CexCount(CEXP_sendClientSendCompleteCallbacks);
        cpu::NoteClientCallback(s.QiSequence, id, true);
        e.SendCallback(e.SendContext);
    }
    KeLowerIrql(old);
}
