// Filling and posting an event.
#include <cstring>

#include "include/status.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"
#include "src/evtp/evtp_state.h"
#include "src/evtp/vlxevtp.h"

namespace evtp {

namespace {

// True when `strings` holds at least `count` terminated wide strings inside its length.
bool HoldsTerminatedStrings(const UCHAR* strings, ULONG lengthBytes, ULONG count) {
    if (lengthBytes % sizeof(WCHAR) != 0) return false;
    ULONG found = 0;
    for (ULONG i = 0; i < lengthBytes && found < count; i += 2) {
        if (strings[i] == 0 && strings[i + 1] == 0) ++found;
    }
    return found >= count;
}

// A caller's buffer for the record: taken over, or copied into the pool. Null when there is
// nothing to carry or the copy cannot be had; a handed-over buffer that is not used is freed
// here, since it is the provider's from the call on.
PVOID TakeOrCopy(PVOID data, ULONG lengthBytes, bool handedOver, bool usable) {
    if (data == nullptr) return nullptr;
    if (!usable) {
        if (handedOver) ExFreePool(data);
        return nullptr;
    }
    if (handedOver) return data;
    PVOID copy = ExAllocatePoolWithTag(NonPagedPool, lengthBytes, kCopyTag);
    if (copy != nullptr) std::memcpy(copy, data, lengthBytes);
    return copy;
}

// Moves the source name behind the prefix "IOPn." (n = the IOP id's low three bits). Of a longer
// name only the first 22 bytes are kept; the kept name always ends in a terminator, so that the
// recorded length and the text agree (for the names callers pass, 14 or 16 bytes with their
// terminator, this changes nothing but the prefix).
void PrefixSourceName(UCHAR* body, ULONG iopId) {
    UCHAR* name = body + kBodySourceName;
    ULONG kept = BodyU32(body, kBodySourceNameLength);
    if (kept > kMaxSourceNameBytes) kept = kMaxSourceNameBytes;
    kept &= ~1u;
    if (kept < sizeof(WCHAR)) kept = sizeof(WCHAR);
    std::memmove(name + kIopPrefixBytes, name, kept);
    const char16_t prefix[5] = {u'I', u'O', u'P', static_cast<char16_t>(u'0' + (iopId & 7)), u'.'};
    for (std::size_t i = 0; i < 5; ++i) wire::StoreU16(name + 2 * i, prefix[i]);
    const ULONG length = kIopPrefixBytes + kept;
    wire::StoreU16(name + length - 2, 0);
    std::memset(name + length, 0, kBodySourceNameField - length);
    SetBodyU32(body, kBodySourceNameLength, length);
}

}  // namespace

}  // namespace evtp

using namespace evtp;

ULONG VlxEvtP_SetRequiredEventFields(PVOID eventBuffer, ULONG elementId, ULONG sourceNameLengthBytes,
                                     PCWSTR sourceName, ULONG componentId, ULONG eventCode, ULONG secondaryCode) {
    if (eventBuffer == nullptr) return 0;
    auto* body = static_cast<UCHAR*>(eventBuffer);
    SetBodyU32(body, kBodyElementId, elementId);
    SetBodyU32(body, kBodySourceNameLength, sourceNameLengthBytes);
    SetBodyU32(body, kBodyComponentId, componentId);
    SetBodyU32(body, kBodyEventCode, eventCode);
    SetBodyU32(body, kBodySecondaryCode, secondaryCode);
    // Never past the name field; the post keeps at most 22 bytes of it anyway.
    std::memset(body + kBodySourceName, 0, kBodySourceNameField);
    if (sourceName != nullptr) {
        const ULONG copy = sourceNameLengthBytes < kBodySourceNameField ? sourceNameLengthBytes
                                                                        : static_cast<ULONG>(kBodySourceNameField);
        std::memcpy(body + kBodySourceName, sourceName, copy);
    }
    return sourceNameLengthBytes;
}

PVOID VlxEvtP_SetOptionalEventFields(PVOID eventBuffer, ULONG logicalDeviceId, ULONG physicalDeviceId) {
    if (eventBuffer == nullptr) return nullptr;
    auto* body = static_cast<UCHAR*>(eventBuffer);
    SetBodyU32(body, kBodyLogicalDeviceId, logicalDeviceId);
    SetBodyU32(body, kBodyPhysicalDeviceId, physicalDeviceId);
    return eventBuffer;
}

NTSTATUS VlxEvtP_PostEventBuffer(ULONG postFlags, PVOID eventBuffer, ULONG dataFlags, ULONG dumpFieldId,
                                 ULONG dumpLengthBytes, PVOID dumpData, ULONG stringCount, ULONG stringsLengthBytes,
                                 PVOID strings) {
    // A refused post takes nothing over: the caller's buffers stay the caller's.
    if (eventBuffer == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    const bool dumpHandedOver = (dataFlags & EVTP_DATA_DUMP_HANDED_OVER) != 0;
    const bool stringsHandedOver = (dataFlags & EVTP_DATA_STRINGS_HANDED_OVER) != 0;
    EvtpState& state = State();
    EventRecord* record = RecordFromBody(eventBuffer);
    // A body that is not a taken event (posted twice, returned, or not ours) is a caller's bug
    // that would corrupt the pool.
    if ((record->flags & kRecordTaken) == 0 || record->referenceCount != 0) {
        Inconsistent(kWherePostNotTaken, reinterpret_cast<ULONG_PTR>(eventBuffer));
    }
    UCHAR* body = record->body;

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU64(body + kBodyPostTime, static_cast<ULONGLONG>(now.QuadPart));
    SetBodyU32(body, kBodySequenceNumber, static_cast<ULONG>(InterlockedIncrement(&state.sequence)));
    record->postFlags = postFlags;
    SetBodyU32(body, kBodyPostFlags, postFlags);
    record->flags |= (dataFlags & kRecordDataFlagsMask) | kRecordToClients;

    const ULONG iopId = OwnIopId(state);
    SetBodyU32(body, kBodyIopId, iopId);
    PrefixSourceName(body, iopId);

    if ((postFlags & EVTP_POST_NOT_TO_CES) == 0) record->flags |= kRecordToCes;
    if ((postFlags & EVTP_POST_NOT_TO_NT_LOG) == 0) record->flags |= kRecordToNtLog;

    // A part that cannot be copied (or is not what it claims) is dropped; the event goes on.
    record->dumpBuffer = TakeOrCopy(dumpData, dumpLengthBytes, dumpHandedOver, dumpLengthBytes != 0);
    if (record->dumpBuffer != nullptr) {
        record->dumpFieldId = dumpFieldId;
        record->dumpLengthBytes = dumpLengthBytes;
    }
    SetBodyU32(body, kBodyDumpLength, record->dumpLengthBytes);

    const bool stringsUsable = stringCount != 0 && strings != nullptr &&
                               HoldsTerminatedStrings(static_cast<const UCHAR*>(strings), stringsLengthBytes, stringCount);
    record->stringsBuffer = TakeOrCopy(strings, stringsLengthBytes, stringsHandedOver, stringsUsable);
    if (record->stringsBuffer != nullptr) {
        record->stringsLengthBytes = stringsLengthBytes;
        SetBodyU32(body, kBodyStringCount, stringCount);
        SetBodyU32(body, kBodyStringsLength, stringsLengthBytes);
    } else {
        SetBodyU32(body, kBodyStringCount, 0);
        SetBodyU32(body, kBodyStringsLength, 0);
    }

    record->referenceCount = 1;
    QueueAppend(state.posted, record);
    KeSetEvent(&state.wake, 0, FALSE);
    return STATUS_SUCCESS;
}
