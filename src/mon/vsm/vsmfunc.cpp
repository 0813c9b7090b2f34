// The monitor's function table and its status functions: revisions, client status, parameters,
// the VSM service's revision records, the pools' counters and the ZIC interconnects' status.
#include <cstring>
#include <vector>

#include "include/status.h"
#include "include/wire.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/vsm/vsmfunc.h"
#include "include/zicx_service.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
// The link whose state decides whether the peer's port words are reported in the interconnect
// status.
constexpr ULONG kIl12 = 0x1112;

// ---- 101: revisions ----

void Revisions(IopPacketDescriptor* packet, const SmRequestHeader&) {
    std::vector<std::uint8_t> data;
    auto add = [&data](const ComponentVersionRecord& r) {
        // The old size is the new record's offset. The pointer is formed only after the resize,
        // because growing the vector may move its storage.
        const std::size_t at = data.size();
        data.resize(at + ComponentVersionRecord::kSize);
        r.Encode(std::span<std::uint8_t>(data.data() + at, ComponentVersionRecord::kSize));
    };
    // The product version comes first when it could be read. Otherwise the list simply starts with
    // the component records, so a reader cannot rely on its position.
    if (Scp_ProductVersionRead()) add(Scp().productVersion);
    for (const ComponentVersionRecord& r : Mon().revisions) {
        // A component id of 0 marks an unused slot in the revision table.
        if (r.componentId != 0) add(r);
    }
    Vsm_ReplyData(packet, 117, SM_PARAMETER_LIST, data);
}

// ---- 181005: required clients ----

void ClientStatus(IopPacketDescriptor* packet, const SmRequestHeader&) {
    std::vector<std::uint8_t> data;
    for (const MonitorClientEntry& c : Mon().clients) {
        if (!c.required) continue;
        // Twelve bytes per client: the id, the registered flag, two bytes left zero, then the
        // registration state at 4 and the client status at 8.
        std::uint8_t entry[12] = {};
        entry[0] = c.clientId;
        // A client counts as registered here once it has a receive routine, whatever its
        // registrationState says.
        entry[1] = c.receive != nullptr ? 1 : 0;
        wire::StoreU32(entry + 4, c.registrationState);
        wire::StoreU32(entry + 8, c.clientStatus);
        data.insert(data.end(), entry, entry + sizeof entry);
    }
    // No required client at all is answered as an error, not as an empty list.
    if (data.empty()) {
        MonVsm_ReplyError(packet, STATUS_VLX_MON_NO_REQUIRED_CLIENTS);
        return;
    }
    Vsm_ReplyData(packet, 180041, SM_PARAMETER_LIST, data);
}

// ---- 181007: parameters ----

void Parameters(IopPacketDescriptor* packet, const SmRequestHeader&) {
    // Zeroed because bytes 4, 5, 7 and 21 to 23 are never stored and go out as they are.
    std::uint8_t data[24] = {};
    wire::StoreU32(data, Mon().params.OvixType);
    data[6] = static_cast<std::uint8_t>(Scp().block[SCPW_IopAutoStart]);
    wire::StoreU32(data + 8, Scp().block[SCPW_IopInitInterval]);
    const ULONG flags = Scp_ProtocolFlags();
    // Each byte carries the flag's own bit value, not 0 or 1: with flag 3 set, byte 15 is 8. This
    // works only for the low eight flags; 0x100 would be cut to 0 by the cast, so byte 20 is
    // reduced to 0 or 1 instead.
    for (int i = 0; i < 8; ++i) data[12 + i] = static_cast<std::uint8_t>(flags & (1u << i));
    // Byte 20: the shutdown of this IOP under way, which the SCP keeps as protocol flag 0x100.
    data[20] = (flags & SCP_PROTOCOL_IOP_SHUTTING_DOWN) != 0 ? 1 : 0;
    Vsm_ReplyData(packet, 180042, SM_PARAMETER_STRUCTURE, data);
}

// ---- 181036: the VSM service's revision records ----

void ServiceRevisions(IopPacketDescriptor* packet, const SmRequestHeader& header) {
    // Takes exactly two version records, sent by the service in one parameter block, and adds them
    // to the monitor's revision table, from which the revision request (101) reads.
    constexpr ULONG kRecordsBytes = 2 * ComponentVersionRecord::kSize;
    const std::span<const std::uint8_t> area = Vsm_CheckedArea(packet, header);
    SmParameterBlock block;
    // The shape must match exactly: one parameter, a block size of 16 bytes plus the two records,
    // and a parameter length of the two records alone. The checks run left to right, so the
    // parameter is looked up only in a nonempty area, and the decoding below can slice the block
    // without further length tests.
    if (area.empty() || header.messageParameterCount != 1 || header.messageBlockSize != 16 + kRecordsBytes ||
        !NT_SUCCESS(SmFindParameter(area, 1, &block)) || block.header.length != kRecordsBytes) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        ComponentVersionRecord record;
        ComponentVersionRecord::Decode(block.data.subspan(i * ComponentVersionRecord::kSize, ComponentVersionRecord::kSize),
                                       &record);
        // The records are stored one by one. If the second finds no room, the first stays stored
        // although the request is answered with an error.
        if (!Mon_StoreComponentRevision(record)) {
            MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
            return;
        }
    }
    Vsm_ReplySuccess(packet);
}

// ---- 181037, 181038, 181045: counters ----

// The eleven counters of a descriptor or buffer cache.
void CacheCounters(IopxCache& cache, std::uint8_t* out) {
    KIRQL old;
    // The counters are copied under the cache's lock so that they belong to one moment; free and
    // in-use counts read separately might not fit together. Encoding waits until the lock is
    // released, which keeps the time at raised IRQL short.
    KeAcquireSpinLock(&cache.lock, &old);
    const ULONG words[11] = {cache.blockBytes,        cache.minimumQueueSize,  cache.maximumQueueSizeFactor,
                             cache.limit,             cache.freeCount,         cache.maximumFreeCount,
                             cache.inUseCount,        cache.maximumInUseCount, cache.allocations,
                             cache.allocationsFromQueue, cache.allocationsFromFreeSpace};
    KeReleaseSpinLock(&cache.lock, old);
    // Eleven words of 4 bytes fill 44 bytes, the size both callers reserve for each cache. The
    // order of the words array is the reply's layout, so a counter cannot be moved or added
    // without changing the reply.
    for (int i = 0; i < 11; ++i) wire::StoreU32(out + 4 * i, words[i]);
}

void DescriptorCounters(IopPacketDescriptor* packet, const SmRequestHeader&) {
    std::uint8_t data[44];
    CacheCounters(Iopx().descriptors, data);
    Vsm_ReplyData(packet, 180052, SM_PARAMETER_STRUCTURE, data);
}

void BufferCounters(IopPacketDescriptor* packet, const SmRequestHeader&) {
    std::uint8_t data[kIopxBufferClasses * 44];
    // Class c starts at byte 44 * c, so class 2 begins at 88. Each class is locked by itself, and
    // the classes may therefore show slightly different moments.
    for (int c = 0; c < kIopxBufferClasses; ++c) CacheCounters(Iopx().buffers[c], data + 44 * c);
    Vsm_ReplyData(packet, 180052, SM_PARAMETER_LIST, data);
}

void PoolCounters(IopPacketDescriptor* packet, const SmRequestHeader&) {
    std::uint8_t data[kMonReservePools * 24];
    MonState& mon = Mon();
    for (int i = 0; i < kMonReservePools; ++i) {
        KIRQL old;
        // Taken anew for each pool: one pool's six counters agree with each other, but another
        // pool may have changed in between.
        KeAcquireSpinLock(&mon.reserveLock, &old);
        const ReservePool& p = mon.pools[i];
        const ULONG words[6] = {p.blockSize, p.limit, p.count, p.lowWater, p.taken, p.misses};
        KeReleaseSpinLock(&mon.reserveLock, old);
        // Each pool takes 24 bytes: word 2 of pool 1, its count, lands at byte 24 + 8 = 32.
        for (int w = 0; w < 6; ++w) wire::StoreU32(data + 24 * i + 4 * w, words[w]);
    }
    Vsm_ReplyData(packet, 180076, SM_PARAMETER_LIST, data);
}

// ---- 181041: interconnect status ----

struct PortWordsRead {
    // Filled by the synchronized routine; on the way out they are valid only if status is a
    // success.
    ULONG words[6];
    NTSTATUS status;
};
// Runs through Iopx_RunSynchronized and reports through the record; its own return value is TRUE
// on every path.
BOOLEAN ReadPortWordsSynch(PVOID argument) {
    auto& read = *static_cast<PortWordsRead*>(argument);
    const IopxState& x = Iopx();
    // Without an adapter there is nothing to read, but that is no error: all six words become
    // 0xFFFFFFFF and the request still gets a normal reply. An adapter whose table or
    // PortStatusWords entry is null does fail.
    if (x.zicAdapterContext == nullptr) {
        for (ULONG& w : read.words) w = 0xFFFFFFFF;
        read.status = STATUS_SUCCESS;
        return TRUE;
    }
    const ZicxServiceTable* table = x.zicServiceTable;
    read.status = table == nullptr || table->PortStatusWords == nullptr ? STATUS_VLX_INVALID_ARGUMENT
                                                                        : table->PortStatusWords(x.zicAdapterContext, read.words);
    return TRUE;
}

// Joins this IOP's port words, read now from the adapter, with the peer's, taken from the copy the
// SCP state holds.
void InterconnectStatus(IopPacketDescriptor* packet, const SmRequestHeader&) {
    PortWordsRead own{};
    Iopx_RunSynchronized(ReadPortWordsSynch, &own);
    if (!NT_SUCCESS(own.status)) {
        MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
        return;
    }
    ULONG peer[6];
    const ULONG link = Mon_StateOf(kIl12);
    // The peer's words count only while the link is online or active. In any other state they are
    // reported as 0xFFFFFFFF, the same marker as for a missing adapter.
    const bool peerKnown = link == LINK_STATE_ONLINE || link == LINK_STATE_ACTIVE;
    for (int i = 0; i < 6; ++i) peer[i] = peerKnown ? ScpSm().peerCounters[i] : 0xFFFFFFFF;
    // The reply is ordered by IOP, not by who answers: IOP1's words fill bytes 0 to 23 and the
    // other IOP's bytes 24 to 47. Either IOP therefore gives the same layout.
    const bool ownFirst = Mon().params.IopId == ELEMENT_ID_IOP1;
    const ULONG* first = ownFirst ? own.words : peer;
    const ULONG* second = ownFirst ? peer : own.words;
    std::uint8_t data[48];
    for (int i = 0; i < 6; ++i) {
        wire::StoreU32(data + 4 * i, first[i]);
        wire::StoreU32(data + 24 + 4 * i, second[i]);
    }
    Vsm_ReplyData(packet, 180062, SM_PARAMETER_LIST, data);
}

// The function table, in its search order.
constexpr VsmFunctionRow kFunctions[] = {
    {181006, Vsm_ElementInformation, "System Element Information"},
    {102, MonVsm_RemoveElement, "Disable System Element"},
    {103, MonVsm_EnableElement, "Enable System Element"},
    {181001, MonVsm_RemoveElement, "Remove System Element"},
    {181026, Vsm_ServiceActive, "VSM service is active"},
    {181029, Vsm_Shutdown, "Shutdown entire Corvantis system"},
    {181030, Vsm_Shutdown, "Shutdown CE O/S"},
    {181040, Vsm_Shutdown, "Shutdown entire Corvantis system without IOP reboot"},
    {181031, Vsm_MemorySweep, "CE memory sweep control"},
    {181032, Vsm_ResetCesWithBreakpoint, "Reset active CEs with breakpoint"},
    {181044, Vsm_CexCounters, "Get CEX4 counters"},
    {181002, Vsm_IopInitInterval, "IOP initialization wait interval"},
    {101, Revisions, "Read Monitor revision information"},
    {181005, ClientStatus, "Read Monitor client status"},
    {181007, Parameters, "Read Monitor parameters"},
    {181003, Vsm_IopAutoStart, "IOP auto start flag"},
    {181004, Vsm_IopAutoInit, "IOP auto init flag"},
    {181042, Vsm_IlsOverride, "IOP ILS override flag"},
    {181043, Vsm_ClsMode, "IOP CLS mode"},
    {181024, Vsm_CeAutoBoot, "CE auto boot flag"},
    {181025, Vsm_CeAutoSynch, "CE auto synch flag"},
    {181028, Vsm_CeParameters, "Read Monitor-based CE parameters"},
    {181036, ServiceRevisions, "Setting VLXSMSRV revision information"},
    {181041, InterconnectStatus, "Return the status of the ZIC subsystem interconnects"},
    {181008, Vsm_DebugMask, "Debug print mask Boot"},
    {181009, Vsm_DebugMask, "Debug print mask Deep Freeze"},
    {181010, Vsm_DebugMask, "Debug print mask DSP"},
    {181011, Vsm_DebugMask, "Debug print mask FRU"},
    {181012, Vsm_DebugMask, "Debug print mask Join"},
    {181013, Vsm_DebugMask, "Debug print mask IOP Init"},
    {181014, Vsm_DebugMask, "Debug print mask IOPX"},
    {181015, Vsm_DebugMask, "Debug print mask IOPX Free Space"},
    {181039, Vsm_DebugMask, "Debug print mask IOPX Datagram Service"},
    {181016, Vsm_DebugMask, "Debug print mask LCX"},
    {181017, Vsm_DebugMask, "Debug print mask Merge"},
    {181018, Vsm_DebugMask, "Debug print mask Management"},
    {181019, Vsm_DebugMask, "Debug print mask Mon"},
    {181020, Vsm_DebugMask, "Debug print mask VSM"},
    {181021, Vsm_DebugMask, "Debug print mask SCP"},
    {181022, Vsm_DebugMask, "Debug print mask State"},
    {181023, Vsm_DebugMask, "Debug print mask Synch"},
    {181033, Vsm_DebugMask, "Debug print mask Memory Sweep"},
    {181034, Vsm_DebugMask, "Debug print mask QI Fixup"},
    {181035, Vsm_DebugMask, "Debug print mask IOP synchronized execution"},
    {181046, Vsm_DebugMask, "Debug print mask Monitor's Memory Pool"},
    {181037, DescriptorCounters, "Get IOPX P_D queue counters"},
    {181038, BufferCounters, "Get IOPX data buffer queue counters"},
    {181045, PoolCounters, "Get Monitor's Memory Pool counters"},
    {0, nullptr, nullptr},
};

}  // namespace

// Searches from the top and stops at the closing row with code 0, which must stay last. Code 0
// itself is never found. The returned row is part of the constant table, so the caller may keep
// the pointer and must not free it.
const VsmFunctionRow* Vsm_FindFunction(ULONG code) {
    for (const VsmFunctionRow* row = kFunctions; row->code != 0; ++row) {
        if (row->code == code) return row;
    }
    return nullptr;
}

// Hands the write to the SCP's management requests instead of touching the registry here. Only the
// submission is checked; the outcome of the write itself is not reported to the caller.
void Vsm_WriteRegistry(const char16_t* key, const char16_t* valueName, ULONG value, ULONG line) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    // Copies at most kMgmtRegistryNameChars - 1 characters, so a longer key or value name is cut
    // without notice. No terminator is written, so the end of each string relies on the request's
    // data being zero beforehand.
    for (int i = 0; i < kMgmtRegistryNameChars - 1 && key[i] != 0; ++i) d.keyPath[i] = key[i];
    for (int i = 0; i < kMgmtRegistryNameChars - 1 && valueName[i] != 0; ++i) d.valueName[i] = valueName[i];
    d.value = value;
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        // A request that cannot be submitted stops the system. The line is the caller's, so the
        // bug check points to the setting being written and not to this helper.
        VlxFh_BugCheck(kMonitorComponent, line, VSM_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
    }
}
