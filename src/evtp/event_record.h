// The event body that callers fill and post (136 bytes, little-endian, read and written field by
// field), the pool record that carries it with the provider's bookkeeping, and the layout of an
// event's built data (what clients, the CEs and the NT event log receive besides the body).
#pragma once

#include <cstddef>
#include <span>

#include "include/wire.h"
#include "platform/nt/ntdef.h"

namespace evtp {

// ---- EventBuffer body ------------------------------------------------------------------------

constexpr std::size_t kBodySize = 136;

// Byte offsets of the body's fields; u32 unless noted.
constexpr std::size_t kBodySequenceNumber = 0;
constexpr std::size_t kBodyReserved4 = 4;
constexpr std::size_t kBodyPostTime = 8;  // u64, system time (100 ns since 1601)
constexpr std::size_t kBodyEventCode = 16;
constexpr std::size_t kBodySecondaryCode = 20;
constexpr std::size_t kBodyComponentId = 24;
constexpr std::size_t kBodyIopId = 28;
constexpr std::size_t kBodyElementId = 32;
constexpr std::size_t kBodyLogicalDeviceId = 36;
constexpr std::size_t kBodyPhysicalDeviceId = 40;
constexpr std::size_t kBodyReserved44 = 44;
constexpr std::size_t kBodyPostFlags = 48;
constexpr std::size_t kBodySourceNameLength = 52;  // bytes, terminator included
constexpr std::size_t kBodySourceName = 56;        // wide characters
constexpr std::size_t kBodySourceNameField = 64;   // bytes the name field holds
constexpr std::size_t kBodyDumpLength = 120;
constexpr std::size_t kBodyStringCount = 124;
constexpr std::size_t kBodyStringsLength = 128;
constexpr std::size_t kBodyReserved132 = 132;
static_assert(kBodySourceName + kBodySourceNameField == kBodyDumpLength);
static_assert(kBodyReserved132 + 4 == kBodySize);

// Source names as callers give them: at most 22 bytes, terminator included. The post moves the
// name behind a five-character prefix naming the IOP ("IOP2."), so a posted name is at most 32.
constexpr ULONG kMaxSourceNameBytes = 22;
constexpr ULONG kIopPrefixBytes = 10;
constexpr ULONG kMaxPostedNameBytes = kIopPrefixBytes + kMaxSourceNameBytes;
static_assert(kMaxPostedNameBytes <= kBodySourceNameField);

inline ULONG BodyU32(const UCHAR* body, std::size_t offset) { return wire::LoadU32(body + offset); }
inline void SetBodyU32(UCHAR* body, std::size_t offset, ULONG value) { wire::StoreU32(body + offset, value); }

// The posted name's length as the built data and the log writer use it: never more than the
// name field holds, whatever the body says.
inline ULONG BodyNameBytes(const UCHAR* body) {
    const ULONG length = BodyU32(body, kBodySourceNameLength);
    return length < kBodySourceNameField ? length : static_cast<ULONG>(kBodySourceNameField);
}

// ---- Event record ----------------------------------------------------------------------------

// Record flags: the data flags of the post (as given) and the queue flags of the distribution.
constexpr ULONG kRecordDumpHandedOver = 0x02;     // = EVTP_DATA_DUMP_HANDED_OVER
constexpr ULONG kRecordStringsHandedOver = 0x04;  // = EVTP_DATA_STRINGS_HANDED_OVER
constexpr ULONG kRecordDataFlagsMask = kRecordDumpHandedOver | kRecordStringsHandedOver;
constexpr ULONG kRecordToClients = 0x0100;
constexpr ULONG kRecordToCes = 0x0200;
constexpr ULONG kRecordToNtLog = 0x0400;
constexpr ULONG kRecordDataBuilt = 0x0800;
constexpr ULONG kRecordNotificationSent = 0x1000;
constexpr ULONG kRecordOutsidePool = 0x2000;
// Set while a caller or the distribution holds the record (taken, not yet released): lets the
// post and the release tell a live record from a free or foreign one.
constexpr ULONG kRecordTaken = 0x8000;

// One pool record. The caller's EventBuffer pointer is `body`; the record is found from it by
// the fixed offset of `body`. Nothing here is ever seen by the caller.
struct EventRecord {
    LIST_ENTRY link;                // free list, or the posted queue
    LIST_ENTRY clientsLink;         // SmRP_ClientEvents
    LIST_ENTRY ceEventsLink;        // SmRP_RedirEvents
    LIST_ENTRY ceNotificationLink;  // SmRP_NotificationQueue
    LIST_ENTRY ntLogLink;           // SmRP_NtEvents
    LONG referenceCount;
    ULONG flags;  // kRecord*
    UCHAR body[kBodySize];
    ULONG postFlags;
    PVOID dumpBuffer;
    ULONG dumpFieldId;
    ULONG dumpLengthBytes;
    PVOID stringsBuffer;  // the caller's strings; once built, the name counts as the first one
    ULONG stringsLengthBytes;
    PUCHAR builtData;
    ULONG builtSizeBytes;      // the buffer is two bytes longer
    ULONG builtDumpPartBytes;  // 0 without a dump
    ULONG builtStringsOffset;  // of the caller's strings: dump part + name length
};

inline EventRecord* RecordFromBody(PVOID body) {
    return reinterpret_cast<EventRecord*>(static_cast<UCHAR*>(body) - offsetof(EventRecord, body));
}

// ---- Built data ------------------------------------------------------------------------------

// In order: (a) with a dump, a 16-byte SmParameterHeader {dump field id, 0, 0, built size - 16}
// and the dump padded with zeros to a multiple of 4; (b) the source name; (c) the insertion
// strings; (d) four zero bytes. Built size counts (a)-(c) and two of the zero bytes.
struct BuiltLayout {
    ULONG dumpPartBytes = 0;
    ULONG nameBytes = 0;
    ULONG stringsBytes = 0;
    ULONG builtSizeBytes = 0;
    ULONG bufferBytes = 0;  // built size + 2
};

constexpr ULONG kDumpHeaderBytes = 16;

// False when the sizes add up past what a 32-bit length can carry.
bool ComputeBuiltLayout(ULONG dumpLengthBytes, ULONG nameBytes, ULONG stringsLengthBytes, BuiltLayout* layout);

// Writes the built data into `out` (exactly layout.bufferBytes long); dump, name and strings
// must be as long as the layout says (dump may be empty when the layout has no dump part).
void FillBuiltData(std::span<UCHAR> out, const BuiltLayout& layout, ULONG dumpFieldId,
                   std::span<const UCHAR> dump, std::span<const UCHAR> name, std::span<const UCHAR> strings);

}  // namespace evtp
