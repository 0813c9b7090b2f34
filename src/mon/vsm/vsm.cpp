// The monitor's system-management provider: registration with the provider framework, the VSM
// thread and its queue, the dispatch through the group and function tables, the reply forms, and
// the transports' groups. The monitor's own functions are in vsmfunc.cpp (status, counters and
// revisions), vsmscp.cpp (SCP settings) and vsmfist.cpp (fault insertion, debug masks).
#include "src/mon/vsm/vsm.h"

#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/vsm/vsmfunc.h"

namespace {

// Carries a system-management request from its arrival to its reply. The request callback queues
// the packet, the VSM thread takes it off, and the dispatcher picks a handler by function code;
// that handler turns the same packet into the reply and gives it up to MonVsm_TransmitReply. The
// queue, its event and the counters live in the state MonVsm() returns, so MonVsm_Register must
// set them up before a packet can arrive. The second half plays the provider framework: it reads
// the provider's registry tree, joins the monitor as a client, and keeps a record of each reply it
// accepts.
constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kScpComponent = 25;
constexpr ULONG kDslComponent = 17;
constexpr ULONG kDslPoolTag = PoolTag("Dsl_");
// Packet length of a reply without data2: the transaction header and the whole request-sized
// data1. Vsm_ReplyData adds the size of data2 to it.
constexpr ULONG kReplyHeaderLength = static_cast<ULONG>(TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH);

// ---- The provider's callbacks ----

// Slot 0, in a DSL worker thread: only queues.
void VsmRequestCallback(PVOID, PVOID, IopPacketDescriptor* packet) {
    // The packet is linked through its own listLinks, so it must not be on another list. The event
    // is set after the insert, so the thread it wakes finds the packet. If the thread has already
    // taken the packet by then, the late signal costs one pass over an empty queue.
    MonVsmState& v = MonVsm();
    KIRQL old;
    KeAcquireSpinLock(&v.queueLock, &old);
    InsertTailList(&v.queue, &packet->listLinks);
    KeReleaseSpinLock(&v.queueLock, old);
    KeSetEvent(&v.queueEvent, 0, FALSE);
}

// Slot 1, in a DSL DPC: the monitor's logical device takes no ordinary requests.
void RequestCallback(PVOID, PVOID, IopPacketDescriptor* packet) {
    // A packet here means the routing went wrong, so the monitor stops with the packet's kind as
    // the parameter, or 0 when there is no packet.
    VlxFh_BugCheck(kMonitorComponent, __LINE__, VSM_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                   packet != nullptr ? packet->header.kind : 0);
}

void ResetCallback(PVOID, PVOID) {}

// ---- Groups ----

using GroupHandler = void (*)(IopPacketDescriptor* packet, const SmRequestHeader& header);

// One range of function codes and the handler that serves it. A row whose lowest is 0 ends the
// table.
struct GroupRow {
    ULONG lowest;
    ULONG bound;  // exclusive
    GroupHandler handler;
    const char* title;
};

// Second step of the lookup: the group's range has matched, but a code inside it may still have no
// row in the function table. Such a code gets an error reply. Otherwise the row's handler takes
// over the packet and has to reply.
void ServeFunctionTable(IopPacketDescriptor* packet, const SmRequestHeader& header) {
    const VsmFunctionRow* row = Vsm_FindFunction(header.messageFunctionCode);
    if (row == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    row->handler(packet, header);
}

// A transport's routine answers in the packet; the monitor sends it on unchanged.
void ServeTransport(IopPacketDescriptor* packet, TransportSmRequestRoutine routine, PVOID context) {
    // Both the routine and its context must be there before the call. Either one missing is
    // answered as a transport that is not loaded.
    if (routine == nullptr || context == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    // The reply goes out as soon as the routine returns, so the routine must have finished its
    // answer by then and must neither keep nor free the packet.
    routine(context, packet);
    MonVsm_TransmitReply(packet);
}

void ServeZicx(IopPacketDescriptor* packet, const SmRequestHeader&) {
    ServeTransport(packet, Iopx().zicSmRequest, Iopx().zicAdapterContext);
}
void ServeEtx(IopPacketDescriptor* packet, const SmRequestHeader&) {
    ServeTransport(packet, Iopx().etxSmRequest, Iopx().etxAdapterContext);
}
void ServeDgs(IopPacketDescriptor* packet, const SmRequestHeader&) {
    ServeTransport(packet, IopxDatagram().dgsSmRequest, IopxDatagram().dgsDriverContext);
}
// Gives the answer that a code outside the table would get; the row only names the range 180000 to
// 180999.
void ServeMonitorFist(IopPacketDescriptor* packet, const SmRequestHeader&) {
    MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
}

// The ranges do not overlap, so the order of the rows does not change the result. Bounds are
// exclusive: 181999 goes to the function table, while 182000 goes to Vsm_ZicAdapterFist. A code in
// a gap, such as 182600, matches no row and is answered as unsupported. A new row must go before
// the zero row, where the search stops.
constexpr GroupRow kGroups[] = {
    {100, 10100, ServeFunctionTable, "Monitor VSM Common Control Functions"},
    {181000, 182000, ServeFunctionTable, "Monitor Control Functions"},
    {182000, 182500, Vsm_ZicAdapterFist, "ZIC Adapter FIST Faults"},
    {185000, 185500, ServeZicx, "ZICX FIST Faults"},
    {187000, 187500, Vsm_CexFist, "CEX FIST Faults"},
    {184000, 184500, ServeEtx, "ETX FIST Faults"},
    {186000, 186500, ServeDgs, "DGS FIST Faults"},
    {183500, 184000, Vsm_FaultHandlerFist, "Fault Handler FIST Faults"},
    {180000, 181000, ServeMonitorFist, "Monitor FIST Faults"},
    {184500, 185000, ServeEtx, "ETX Control Functions"},
    {186500, 187000, ServeDgs, "DGS Control Functions"},
    {185500, 186000, ServeZicx, "ZICX Control Functions"},
    {188000, 188500, Vsm_CeOsControl, "CE O/S Control Functions"},
    {187500, 188000, Vsm_CeOsFist, "CE O/S FIST Faults"},
    {0, 0, nullptr, nullptr},
};

// ---- Reading and writing the request header ----

std::uint8_t* HeaderBytes(IopPacketDescriptor* packet) {
    // Does no checking of its own: the caller must know that data1 is present and long enough to
    // hold the header at this offset.
    return static_cast<std::uint8_t*>(packet->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
}

// data1 must be the 132 bytes of a request before its header is read.
bool Data1Whole(const IopPacketDescriptor* packet) {
    // The buffer may be larger than a request, but the length the transaction states must match
    // exactly. The addressing type matters because the header is read through the buffer pointer
    // directly.
    return packet->data1.buffer != nullptr && packet->data1.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL &&
           packet->data1.lengthBytes >= SM_REQUEST_DATA1_LENGTH &&
           packet->transaction.data1Length == SM_REQUEST_DATA1_LENGTH;
}

// The header in the packet changed by `change`.
template <class Change>
void EditHeader(IopPacketDescriptor* packet, Change&& change) {
    // Works on a decoded copy and writes it back whole, so fields that `change` leaves alone, such
    // as the function code, return to the sender in the reply. Bytes of data1 outside the header
    // are not touched.
    SmRequestHeader header;
    SmRequestHeader::Decode(std::span<const std::uint8_t>(HeaderBytes(packet), SmRequestHeader::kSize), &header);
    change(header);
    header.Encode(std::span<std::uint8_t>(HeaderBytes(packet), SmRequestHeader::kSize));
}

void ReleaseData2(IopPacketDescriptor* packet) {
    // Either sign of data2, a buffer or a stated length, leads to the release. The length is then
    // set to 0 whatever the reallocation answered, so the reply never claims data it does not
    // carry.
    if (packet->data2.buffer != nullptr || packet->transaction.data2Length != 0) {
        VlxIopx_ReallocateData2Buffer(packet, 0, BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr);
    }
    packet->transaction.data2Length = 0;
}

// ---- The VSM thread's queue ----

IopPacketDescriptor* TakeRequest() {
    // Answers null when the queue is empty. The caller owns the packet it gets.
    MonVsmState& v = MonVsm();
    IopPacketDescriptor* packet = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&v.queueLock, &old);
    if (IsListEmpty(&v.queue)) {
        // The event is a notification event and stays set until cleared here; left set, it would
        // end each wait of the thread at once. Clearing it under the queue lock loses no wake-up:
        // a packet inserted before the lock was taken is seen by the check, and one inserted later
        // sets the event again.
        KeClearEvent(&v.queueEvent);
    } else {
        packet = CONTAINING_RECORD(RemoveHeadList(&v.queue), IopPacketDescriptor, listLinks);
    }
    KeReleaseSpinLock(&v.queueLock, old);
    return packet;
}

}  // namespace

MonVsmState& MonVsm() { return platform::CurrentImageData<MonVsmState>(); }

// Sets up the queue, registers the provider, claims its logical device, starts the thread and
// activates, in that order. FALSE means that the registry did not name exactly one logical device;
// in that case no thread has been started and the provider is not activated.
BOOLEAN MonVsm_Register() {
    MonVsmState& v = MonVsm();
    KeInitializeSpinLock(&v.queueLock);
    InitializeListHead(&v.queue);
    KeInitializeEvent(&v.queueEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&v.removalEvents[0], NotificationEvent, FALSE);
    KeInitializeEvent(&v.removalEvents[1], NotificationEvent, FALSE);

    // Slots not filled here stay null. Entries hold plain pointers, so each function must have the
    // signature the framework casts its slot back to.
    ProviderCallbackTable table{};
    table.entries[0] = {reinterpret_cast<PVOID>(&VsmRequestCallback), PROVIDER_RUN_IN_WORKER};
    table.entries[1] = {reinterpret_cast<PVOID>(&RequestCallback), PROVIDER_RUN_IN_DPC};
    table.entries[6] = {reinterpret_cast<PVOID>(&ResetCallback), PROVIDER_RUN_IN_WORKER};
    ProviderRegistryInfo* info = nullptr;
    v.providerHandle = VlxPapi_RegisterProviderSeam(
        MON_VSM_PROVIDER_ID, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Brenmoor\\Providers\\Monitor",
        nullptr, &Mon().ownRecord.version, &table, &info);
    v.registryInfo = info;

    // Exactly one logical device.
    if (info == nullptr || IsListEmpty(&info->logicalDevices)) return FALSE;
    // The record leaves the list for good when it is the sole one, and v.logicalDevice holds it
    // from then on. If another follows, it goes back to the head, so the list is left as it was
    // found.
    auto* record = CONTAINING_RECORD(RemoveHeadList(&info->logicalDevices), ProviderLogicalDeviceRecord, listLinks);
    if (!IsListEmpty(&info->logicalDevices)) {
        InsertHeadList(&info->logicalDevices, &record->listLinks);
        return FALSE;
    }
    v.logicalDevice = record;

    // The thread starts before activation, so the queue already has a consumer when the first
    // request arrives.
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, MonVsm_Thread, nullptr))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, VSM_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    // Closing the handle does not end the thread; it only drops a reference that nothing here
    // needs.
    ZwClose(thread);

    PVOID physical = nullptr;
    // Activation comes last of the framework calls, since requests may arrive from that moment on.
    v.logicalDeviceHandle = VlxPapi_RegisterLogicalDeviceSeam(nullptr, record, 1, 1, 2, nullptr, &physical);
    VlxPapi_ActivateProviderSeam(v.providerHandle);
    v.registered = true;
    return TRUE;
}

// Loops without an exit. Each pass waits for the event or the time-out and then drains the queue
// in either case, so the result of the wait is not looked at. The interval is read again on each
// pass, so a changed setting takes effect from the next wait.
void MonVsm_Thread(PVOID) {
    MonVsmState& v = MonVsm();
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kMonVsmThreadPriority);
    v.threadPriority = KeQueryPriorityThread(KeGetCurrentThread());
    for (;;) {
        // A wake-up interval of 0 would keep the thread running at priority 21: one second at least.
        const ULONG seconds = Scp().block[SCPW_VsmThreadWakeupInterval];
        // A negative value is a relative time in units of 100 ns: 5 seconds become -50,000,000.
        // The cast comes before the minus because negating a ULONG would wrap to a large positive
        // number.
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(seconds != 0 ? seconds : 1) * 10'000'000LL;
        KeWaitForSingleObject(&v.queueEvent, Executive, KernelMode, FALSE, &timeout);
        while (IopPacketDescriptor* packet = TakeRequest()) MonVsm_Dispatch(packet);
    }
}

// Takes ownership of the packet: it is either freed here or passed to a handler or reply routine
// that disposes of it.
void MonVsm_Dispatch(IopPacketDescriptor* packet) {
    MonVsmState& v = MonVsm();
    if (!Data1Whole(packet)) {
        // No header to answer in: the request cannot be replied to.
        ++v.requestsDropped;
        VlxIopx_DeallocatePacketResources(packet);
        return;
    }
    // Handlers get this decoded copy, so later edits to the packet's header do not change what
    // they read from it.
    SmRequestHeader header;
    SmRequestHeader::Decode(std::span<const std::uint8_t>(HeaderBytes(packet), SmRequestHeader::kSize), &header);
    // Counted before the lookup, so requests for unsupported functions are included. The function
    // code is stored before its handler runs and so names the request in progress.
    ++v.requestsServed;
    v.lastFunctionServed = header.messageFunctionCode;
    const ULONG code = header.messageFunctionCode;
    // After the handler returns, the packet may already have been sent or freed, so nothing here
    // touches it again.
    for (const GroupRow* row = kGroups; row->lowest != 0; ++row) {
        if (code >= row->lowest && code < row->bound) {
            row->handler(packet, header);
            return;
        }
    }
    MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
}

// Turns the request into an error reply and sends it. Parameter count, block size and data2 are
// all cleared together, so the header does not describe data that is gone. data1 must have passed
// Data1Whole, since the header is edited in place, and the caller must not use the packet
// afterwards.
void MonVsm_ReplyError(IopPacketDescriptor* packet, NTSTATUS status) {
    packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_RESPONSE;
    EditHeader(packet, [status](SmRequestHeader& h) {
        h.messageFlags |= SM_FLAG_ERROR_REPLY;
        h.messageResponseCode = static_cast<ULONG>(status);
        h.messageParameterCount = 0;
        h.messageBlockSize = 0;
    });
    ReleaseData2(packet);
    packet->header.length = kReplyHeaderLength;
    MonVsm_TransmitReply(packet);
}

// The reply for a function that has nothing to return: no parameters and no data2, so the length
// is the fixed part alone. The packet is given up here.
void Vsm_ReplySuccess(IopPacketDescriptor* packet) {
    packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_RESPONSE;
    ReleaseData2(packet);
    EditHeader(packet, [](SmRequestHeader& h) { h.SetSuccessReply(0, 0); });
    packet->header.length = kReplyHeaderLength;
    MonVsm_TransmitReply(packet);
}

// Sends one parameter as the reply's data2. With 4 bytes of data the size is 16 + 4 = 20; this
// goes into data2Length and the header's block size, and adds 20 to the packet length. `data` must
// not point into the packet's own data2, which is reallocated before the copy. Any parameters
// still needed from the request must be read before this call.
void Vsm_ReplyData(IopPacketDescriptor* packet, ULONG code, ULONG flags, std::span<const std::uint8_t> data) {
    // One parameter header (pad bytes 0 in a reply) and the data: 16 + the data's length.
    const std::size_t size = SmParameterHeader::kSize + data.size();
    // The limit is checked on the full size_t, before the size is narrowed to a ULONG. Too much
    // data and a failed allocation get the same answer, an error reply without data.
    if (size > IOPX_MAX_DATA2_REALLOCATION ||
        !NT_SUCCESS(VlxIopx_ReallocateData2Buffer(packet, static_cast<ULONG>(size), BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr)) ||
        packet->data2.buffer == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
        return;
    }
    auto* out = static_cast<std::uint8_t*>(packet->data2.buffer);
    std::memset(out, 0, size);
    SmParameterHeader parameter;
    parameter.code = code;
    parameter.flags = flags;
    parameter.padBytes = 0;
    parameter.length = static_cast<ULONG>(data.size());
    parameter.Encode(std::span<std::uint8_t>(out, SmParameterHeader::kSize));
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // 0.
    if (!data.empty()) std::memcpy(out + SmParameterHeader::kSize, data.data(), data.size());
    packet->transaction.data2Length = static_cast<ULONG>(size);
    packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_RESPONSE;
    EditHeader(packet, [size](SmRequestHeader& h) { h.SetSuccessReply(1, static_cast<ULONG>(size)); });
    packet->header.length = kReplyHeaderLength + static_cast<ULONG>(size);
    MonVsm_TransmitReply(packet);
}

// A lengthBytes of 1 sends the first stored byte, for a data2 of 17 bytes; any other length sends
// all four, for 20.
void Vsm_ReplyValue(IopPacketDescriptor* packet, ULONG fieldId, ULONG value, ULONG lengthBytes) {
    std::uint8_t bytes[4];
    wire::StoreU32(bytes, value);
    Vsm_ReplyData(packet, fieldId, 0, std::span<const std::uint8_t>(bytes, lengthBytes == 1 ? 1 : 4));
}

// The packet is gone for the caller whatever happens: a one-way request has nobody waiting, so its
// reply is freed; an accepted reply belongs to the framework; a refused one is still ours and is
// freed here. repliesReleased counts the first and the last case.
void MonVsm_TransmitReply(IopPacketDescriptor* packet) {
    MonVsmState& v = MonVsm();
    if (packet->header.routingWord.OneWay()) {
        ++v.repliesReleased;
        VlxIopx_DeallocatePacketResources(packet);
        return;
    }
    if (!NT_SUCCESS(VlxPapi_TransmitPacketSeam(v.providerHandle, nullptr, packet, 0))) {
        ++v.repliesReleased;
        VlxIopx_DeallocatePacketResources(packet);
    }
}

// Decodes what the packet holds now: once a reply routine has edited the header, this would give
// the reply's fields. data1 must already have been checked.
SmRequestHeader Vsm_Header(IopPacketDescriptor* packet) {
    SmRequestHeader header;
    SmRequestHeader::Decode(std::span<const std::uint8_t>(HeaderBytes(packet), SmRequestHeader::kSize), &header);
    return header;
}

// An empty span stands both for a request without parameters and for an area that fails a check; a
// caller that must tell them apart looks at messageParameterCount. The result is a view into
// data2, so it ends when data2 is reallocated or the packet is replied to.
std::span<const std::uint8_t> Vsm_CheckedArea(IopPacketDescriptor* packet, const SmRequestHeader& header) {
    if (header.messageParameterCount == 0) return {};
    const BufferDescriptor& d2 = packet->data2;
    if (d2.buffer == nullptr || d2.addressingType != BUFFER_ADDRESS_SYSTEM_VIRTUAL) return {};
    // The smaller of the stated and the allocated length counts. With 64 stated, 48 allocated and
    // a block size of 60, only 48 bytes are there and the area is refused.
    const ULONG have = packet->transaction.data2Length < d2.lengthBytes ? packet->transaction.data2Length : d2.lengthBytes;
    if (header.messageBlockSize == 0 || header.messageBlockSize > have) return {};
    const std::span<const std::uint8_t> area(static_cast<const std::uint8_t*>(d2.buffer), header.messageBlockSize);
    if (!NT_SUCCESS(SmCheckParameterArea(header, area))) return {};
    return area;
}

// Copies the leading words of the first parameter to `out`, which needs room for `words` entries.
// The copies stay valid after the reply replaces data2. On false, `out` has not been written.
bool Vsm_FirstWords(IopPacketDescriptor* packet, const SmRequestHeader& header, ULONG words, ULONG* out) {
    const std::span<const std::uint8_t> area = Vsm_CheckedArea(packet, header);
    if (area.empty()) return false;
    // The lookup takes a pointer to non-const; the area is not written here.
    SmParameterHeader* first = reinterpret_cast<SmParameterHeader*>(const_cast<std::uint8_t*>(area.data()));
    SmParameterHeader* found = nullptr;
    // Only an area SmCheckParameterArea found whole is walked.
    const auto* data = static_cast<const std::uint8_t*>(VlxEvtP_GetParameterDataPointer(first, 1, &found, nullptr));
    if (data == nullptr || found == nullptr) return false;
    // Offset 12 in the parameter header is its data length. Two words need 8 bytes, so a parameter
    // of 7 is refused rather than read in part.
    const ULONG length = wire::LoadU32(reinterpret_cast<const std::uint8_t*>(found) + 12);
    if (length < 4 * words) return false;
    for (ULONG i = 0; i < words; ++i) out[i] = wire::LoadU32(data + 4 * i);
    return true;
}

// ---- Seams: the provider framework ---------------------------------------------------------------

PapiSeamState& PapiSeam() { return platform::CurrentImageData<PapiSeamState>(); }

namespace {

// Gathers the provider key's values over several calls of ReadTreeValue. haveClientId tells a
// missing ClientId from one that is 0.
struct TreeRead {
    ULONG clientId = 0;
    bool haveClientId = false;
    WCHAR clientName[kProviderNameChars] = {};
    std::vector<std::u16string> logicalDevices;
};

// Called once for each value of the key. Unknown names and unexpected types are passed over with
// success, because an error status would end the whole query.
NTSTATUS ReadTreeValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto& t = *static_cast<TreeRead*>(context);
    const std::u16string n(name);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (n == u"ClientId" && type == REG_DWORD && length >= 4) {
        t.clientId = wire::LoadU32(bytes);
        t.haveClientId = true;
    } else if (n == u"ClientName" && type == REG_SZ) {
        // The last place of the name is never written, so it stays terminated; longer names are
        // cut. Characters are put together from byte pairs, which needs no alignment and ignores
        // an odd last byte: a length of 7 gives at most 3 characters.
        for (ULONG i = 0; i + 1 < kProviderNameChars && 2 * i + 1 < length; ++i) {
            const WCHAR c = static_cast<WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            if (c == 0) break;
            t.clientName[i] = c;
        }
    } else if (n == u"LogicalDeviceList" && type == REG_MULTI_SZ) {
        // The strings lie one after another, each ended by a zero, with an empty string at the
        // end: A, 0, B, 0, 0 gives A and B. Empty names are never stored, which the registration
        // relies on when it looks at a name's first character.
        std::u16string current;
        for (ULONG i = 0; 2 * i + 1 < length; ++i) {
            const WCHAR c = static_cast<WCHAR>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            if (c != 0) {
                current.push_back(c);
                continue;
            }
            if (current.empty()) break;
            t.logicalDevices.push_back(current);
            current.clear();
        }
        // Keeps a last string whose closing zero is missing.
        if (!current.empty()) t.logicalDevices.push_back(current);
    }
    return STATUS_SUCCESS;
}

// Fills in the record that its caller has zeroed, so a value that is missing or not a DWORD leaves
// its field at 0.
NTSTATUS ReadDeviceValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto& r = *static_cast<ProviderLogicalDeviceRecord*>(context);
    const std::u16string n(name);
    if (type != REG_DWORD || length < 4) return STATUS_SUCCESS;
    if (n == u"LogicalDeviceType") r.logicalDeviceType = wire::LoadU32(static_cast<const std::uint8_t*>(data));
    if (n == u"LogicalDeviceInstance") r.logicalDeviceInstance = wire::LoadU32(static_cast<const std::uint8_t*>(data));
    return STATUS_SUCCESS;
}

// An entry with a routine and no name has the routine called for every value of the key. The
// second entry stays all zero and ends the table.
NTSTATUS QueryAll(PCWSTR path, PRTL_QUERY_REGISTRY_ROUTINE routine, PVOID context) {
    RTL_QUERY_REGISTRY_TABLE table[2];
    std::memset(table, 0, sizeof table);
    table[0].QueryRoutine = routine;
    // Without this flag a REG_MULTI_SZ value is handed over string by string as REG_SZ, and
    // ReadTreeValue would not recognise LogicalDeviceList.
    table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, context, nullptr);
}

// Does not return, so callers go on without a further check, for instance after a null allocation.
// `line` is the caller's line, so the stop names the place that failed.
[[noreturn]] void DslStop(ULONG line, NTSTATUS status, ULONG parameter) {
    VlxFh_BugCheck(kDslComponent, line, VSM_SRC, status, parameter);
}

// The DSL's receive routine for an activated provider: system-management requests to slot 0,
// anything else to slot 1.
void SeamReceive(UCHAR, IopPacketDescriptor* packet) {
    PapiSeamState& s = PapiSeam();
    // The message id is consulted only for packets of the transaction kind.
    const bool vsm = packet->header.kind == PACKET_KIND_TRANSACTION &&
                     packet->transaction.transactionMessageId == TRANSACTION_ID_VSM_REQUEST;
    const ProviderCallbackEntry& entry = s.callbacks.entries[vsm ? 0 : 1];
    // With no callback to take the packet, it is freed here; otherwise the callback becomes its
    // owner.
    if (entry.callback == nullptr) {
        VlxIopx_DeallocatePacketResources(packet);
        return;
    }
    reinterpret_cast<ProviderPacketCallback>(entry.callback)(s.userContext, nullptr, packet);
}

// A provider without join work: nothing to do at a join or a merge.
NTSTATUS SeamJoin(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
NTSTATUS SeamMerge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }

}  // namespace

// Reads and checks the whole tree first and fills in the shared state last. Every failure stops
// the IOP, so a caller that gets control back has a valid handle and registry info. A providerId
// other than 0 in the state marks the place as taken.
PVOID VlxPapi_RegisterProviderSeam(UCHAR providerId, PCWSTR registryPath, PVOID userContext, const VersionStamp*,
                                   const ProviderCallbackTable* callbacks, ProviderRegistryInfo** registryInfo) {
    PapiSeamState& s = PapiSeam();
    if (s.providerId != 0) DslStop(__LINE__, STATUS_VLX_DSL_PROVIDER_REGISTERED, providerId);
    TreeRead tree;
    if (!NT_SUCCESS(QueryAll(registryPath, ReadTreeValue, &tree)) || !tree.haveClientId) {
        DslStop(__LINE__, STATUS_VLX_DSL_PROVIDER_TREE_UNREADABLE, providerId);
    }
    // The id in the registry must agree with the one in the code; the stop reports the registry's
    // value.
    if (tree.clientId != providerId) DslStop(__LINE__, STATUS_VLX_DSL_PROVIDER_ID_MISMATCH, tree.clientId);

    auto* info = static_cast<ProviderRegistryInfo*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ProviderRegistryInfo), kDslPoolTag));
    if (info == nullptr) DslStop(__LINE__, STATUS_VLX_NO_MEMORY, 0);
    // Pool memory comes uninitialised, so it is cleared before its fields and list head are set.
    std::memset(info, 0, sizeof *info);
    info->clientId = providerId;
    std::memcpy(info->clientName, tree.clientName, sizeof info->clientName);
    InitializeListHead(&info->logicalDevices);
    for (const std::u16string& name : tree.logicalDevices) {
        auto* r = static_cast<ProviderLogicalDeviceRecord*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(ProviderLogicalDeviceRecord), kDslPoolTag));
        if (r == nullptr) DslStop(__LINE__, STATUS_VLX_NO_MEMORY, 0);
        std::memset(r, 0, sizeof *r);
        // The separator is added when the path is built, so a leading backslash is dropped here to
        // avoid a double one.
        const std::u16string subkey = name[0] == u'\\' ? name.substr(1) : name;
        // Only the stored name is cut to fit, with its terminator left by the memset. The path
        // below uses the full subkey.
        for (std::size_t i = 0; i + 1 < kProviderNameChars && i < subkey.size(); ++i) r->name[i] = subkey[i];
        const std::u16string path = std::u16string(registryPath) + u"\\" + subkey;
        if (!NT_SUCCESS(QueryAll(path.c_str(), ReadDeviceValue, r))) DslStop(__LINE__, STATUS_VLX_DSL_PROVIDER_TREE_UNREADABLE, 0);
        // Adding at the tail keeps the devices in registry order.
        InsertTailList(&info->logicalDevices, &r->listLinks);
    }
    s.providerId = providerId;
    s.registryPath = registryPath;
    s.userContext = userContext;
    // Copied because the caller's table may be a local variable, as it is in MonVsm_Register.
    s.callbacks = *callbacks;
    *registryInfo = info;
    return &s.handle;
}

// Keeps the values given and answers the same address for the logical and the physical device as
// for the provider, so these handles cannot be told apart.
PVOID VlxPapi_RegisterLogicalDeviceSeam(PVOID, ProviderLogicalDeviceRecord*, ULONG logicalDeviceId, ULONG secondValue,
                                        ULONG initialState, PVOID, PVOID* physicalDevice) {
    PapiSeamState& s = PapiSeam();
    s.logicalDeviceId = logicalDeviceId;
    s.logicalDeviceSecond = secondValue;
    s.logicalDeviceState = initialState;
    s.logicalDeviceRegistered = true;
    if (physicalDevice != nullptr) *physicalDevice = &s.handle;
    return &s.handle;
}

// The provider must be registered first: its id is used here, and SeamReceive may run with the
// copied callbacks once the client registration succeeds. A refused registration stops the IOP.
void VlxPapi_ActivateProviderSeam(PVOID) {
    PapiSeamState& s = PapiSeam();
    const NTSTATUS status = VlxMon_RegisterClient(s.providerId, SeamReceive, SeamJoin, SeamMerge, nullptr, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) DslStop(__LINE__, status, s.providerId);
    s.activated = true;
}

// On success the packet is consumed; on a refusal it stays with the caller, which
// MonVsm_TransmitReply relies on when it frees it. transmitAnswer decides which of the two
// happens.
NTSTATUS VlxPapi_TransmitPacketSeam(PVOID, PVOID, IopPacketDescriptor* packet, ULONG) {
    PapiSeamState& s = PapiSeam();
    if (!NT_SUCCESS(s.transmitAnswer)) {
        ++s.transmitRefusals;
        return s.transmitAnswer;
    }
    // Everything worth keeping is copied into the record before the packet is freed.
    VsmReplyRecord r;
    r.transactionMessageId = packet->transaction.transactionMessageId;
    r.packetLength = packet->header.length;
    r.data1Length = packet->transaction.data1Length;
    if (packet->data1.buffer != nullptr && packet->data1.lengthBytes >= SM_REQUEST_DATA1_LENGTH) {
        SmRequestHeader::Decode(std::span<const std::uint8_t>(HeaderBytes(packet), SmRequestHeader::kSize), &r.header);
    }
    const ULONG d2 = packet->transaction.data2Length < packet->data2.lengthBytes ? packet->transaction.data2Length
                                                                                 : packet->data2.lengthBytes;
    if (packet->data2.buffer != nullptr && d2 != 0) {
        const auto* b = static_cast<const std::uint8_t*>(packet->data2.buffer);
        r.data2.assign(b, b + d2);
    }
    VlxIopx_DeallocatePacketResources(packet);
    // The observer runs before the record is stored, so the reply it is shown is not yet in
    // `replies`.
    if (s.replyObserver) s.replyObserver(r);
    s.replies.push_back(std::move(r));
    return STATUS_SUCCESS;
}

// Delivers in the caller's own context. Success means that the callback was given the packet, not
// that a reply exists; the reply follows when the VSM thread has served the queue.
NTSTATUS VlxPapi_SubmitVsmPacketSeam(IopPacketDescriptor* packet) {
    PapiSeamState& s = PapiSeam();
    if (!s.activated || s.callbacks.entries[0].callback == nullptr) return STATUS_VLX_NOT_ACTIVE;
    SeamReceive(s.providerId, packet);
    return STATUS_SUCCESS;
}

// Builds a request as the system-management service would send it. `blocks` must already be
// encoded parameter blocks that agree with the count and block size in `header`, as neither is
// adjusted here.
NTSTATUS VlxPapi_SubmitVsmRequestSeam(const SmRequestHeader& header, std::span<const std::uint8_t> blocks,
                                      BOOLEAN oneWay, ULONG node) {
    PapiSeamState& s = PapiSeam();
    if (!s.activated) return STATUS_VLX_NOT_ACTIVE;
    IopPacketDescriptor* packet =
        VlxIopx_AllocatePacketResources(static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH), static_cast<ULONG>(blocks.size()));
    if (packet == nullptr) return STATUS_VLX_NO_MEMORY;
    auto* d1 = static_cast<std::uint8_t*>(packet->data1.buffer);
    std::memset(d1, 0, SM_REQUEST_DATA1_LENGTH);
    header.Encode(std::span<std::uint8_t>(d1 + SM_REQUEST_HEADER_OFFSET, SmRequestHeader::kSize));
    if (!blocks.empty()) std::memcpy(packet->data2.buffer, blocks.data(), blocks.size());
    packet->header.kind = PACKET_KIND_TRANSACTION;
    packet->header.xrn.destinationClientId = s.providerId;
    packet->header.xrn.sourceClientId = CLIENT_ID_SMSERVICE;
    // The request is served as usual, but MonVsm_TransmitReply then frees the reply, so none is
    // recorded.
    if (oneWay) packet->header.routingWord.value |= ROUTING_ONE_WAY;
    packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_REQUEST;
    // Must be exactly this length, or the dispatcher drops the request without a reply.
    packet->transaction.data1Length = static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH);
    packet->transaction.data2Length = static_cast<ULONG>(blocks.size());
    packet->transaction.responseData2Capacity = SM_MAX_REPLY_SIZE;
    packet->header.length = static_cast<ULONG>(TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH + blocks.size());
    // A node of 0 stands for this IOP itself.
    packet->node = node != 0 ? node : Mon().params.IopId;
    return VlxPapi_SubmitVsmPacketSeam(packet);
}
