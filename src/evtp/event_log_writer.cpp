// The event-log writer.
#include "src/evtp/event_log_writer.h"

#include <cstring>

#include "include/status.h"
#include "platform/nt/errorlog.h"
#include "platform/nt/rtl.h"
#include "src/evtp/evtp_status.h"
#include "src/evtp/vlxevtp_driver.h"

namespace evtp {

namespace {

static_assert(kLogEntryMaxBytes <= ERROR_LOG_MAXIMUM_SIZE);
static_assert(kLogEntryFixedBytes == platform::kErrorLogPacketFixedSize);

constexpr char16_t kOwnName[] = u"VlxEvtP";
static_assert(kLogEntryFixedBytes + sizeof kOwnName <= kLogOwnStatusEntryBytes);

// Room for the source name beside a dump chunk: 102 - name length, in whole words.
constexpr ULONG kChunkBudgetBytes = 102;

PVOID LogObject() {
    const VlxEvtpDriver* driver = platform::CurrentDriver<VlxEvtpDriver>();
    return driver != nullptr ? driver->driverObject() : nullptr;
}

void CountNotAllocated(EvtpState& state) {
    InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.statistics[kStatLogEntryNotAllocated]));
}

// An entry of `sizeBytes` with the fields the writer always clears; null (counted) when none.
PIO_ERROR_LOG_PACKET AllocateEntry(EvtpState& state, ULONG sizeBytes) {
    PVOID object = LogObject();
    PVOID entry = nullptr;
    if (object != nullptr && sizeBytes <= kLogEntryMaxBytes) {
        entry = IoAllocateErrorLogEntry(object, static_cast<UCHAR>(sizeBytes));
    }
    if (entry == nullptr) {
        CountNotAllocated(state);
        return nullptr;
    }
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(entry);
    packet->MajorFunctionCode = 0;
    packet->RetryCount = 0;
    packet->DumpDataSize = 0;
    packet->UniqueErrorValue = 0;
    packet->FinalStatus = 0;
    packet->SequenceNumber = 0;
    return packet;
}

UCHAR* EntryBytes(PIO_ERROR_LOG_PACKET packet) { return reinterpret_cast<UCHAR*>(packet); }

// Strings cut at `lengthBytes` (even): the last character becomes a terminator, and only the
// strings that end inside the cut are announced, so the entry never points past itself.
USHORT TerminatedStrings(UCHAR* strings, ULONG lengthBytes, ULONG announced) {
    if (lengthBytes < sizeof(WCHAR)) return 0;
    strings[lengthBytes - 2] = 0;
    strings[lengthBytes - 1] = 0;
    ULONG found = 0;
    for (ULONG i = 0; i + 1 < lengthBytes; i += 2) {
        if (strings[i] == 0 && strings[i + 1] == 0) ++found;
    }
    return static_cast<USHORT>(found < announced ? found : announced);
}

}  // namespace

NTSTATUS WriteEventToLog(EvtpState& state, EventRecord* record) {
    if ((record->flags & kRecordDataBuilt) == 0 || record->builtData == nullptr) {
        Inconsistent(kWhereWriteNotBuilt, reinterpret_cast<ULONG_PTR>(record));
    }
    UCHAR* body = record->body;
    const UCHAR* built = record->builtData;
    const ULONG builtSize = record->builtSizeBytes;
    const ULONG dumpPart = record->builtDumpPartBytes;
    const ULONG nameBytes = BodyNameBytes(body);
    const ULONG stringCount = BodyU32(body, kBodyStringCount);
    const auto eventCode = static_cast<NTSTATUS>(BodyU32(body, kBodyEventCode));
    // The name and the caller's strings, as they lie in the built data behind the dump part.
    const ULONG allStringsBytes = record->stringsLengthBytes;
    const ULONG announcedStrings = stringCount + 1;

    if (builtSize <= kLogMaxDataBytes) {
        PIO_ERROR_LOG_PACKET packet = AllocateEntry(state, builtSize + 48);
        if (packet == nullptr) return STATUS_VLX_RETRY_LATER;
        packet->ErrorCode = eventCode;
        packet->NumberOfStrings = static_cast<USHORT>(announcedStrings);
        std::memcpy(EntryBytes(packet) + kLogEntryFixedBytes, built, builtSize);
        packet->DumpDataSize = static_cast<USHORT>(dumpPart);
        packet->StringOffset = static_cast<USHORT>(kLogEntryFixedBytes + dumpPart);
        IoWriteErrorLogEntry(packet);
    } else {
        if (stringCount != 0) {
            ULONG lengthBytes = allStringsBytes;
            if (lengthBytes > kLogMaxDataBytes) {
                lengthBytes = kLogMaxDataBytes;
                InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.statistics[kStatLogStringsCut]));
            }
            PIO_ERROR_LOG_PACKET packet = AllocateEntry(state, lengthBytes + 48);
            if (packet == nullptr) return STATUS_VLX_NO_MEMORY;
            packet->ErrorCode = eventCode;
            UCHAR* strings = EntryBytes(packet) + kLogEntryFixedBytes;
            std::memcpy(strings, built + dumpPart, lengthBytes);
            packet->NumberOfStrings = lengthBytes == allStringsBytes
                                          ? static_cast<USHORT>(announcedStrings)
                                          : TerminatedStrings(strings, lengthBytes, announcedStrings);
            packet->DumpDataSize = 0;
            packet->StringOffset = static_cast<USHORT>(kLogEntryFixedBytes);
            IoWriteErrorLogEntry(packet);
        }

        NTSTATUS chunkCode = eventCode;
        if (stringCount != 0) {
            if (BodyU32(body, kBodySecondaryCode) == 0) {
                SetBodyU32(body, kBodySecondaryCode, static_cast<ULONG>(STATUS_VLX_EVTP_EVENT_CONTINUED));
            }
            chunkCode = static_cast<NTSTATUS>(BodyU32(body, kBodySecondaryCode));
        }
        const ULONG chunkBytes = (kChunkBudgetBytes - nameBytes) & ~3u;
        const UCHAR* name = built + dumpPart;
        for (ULONG offset = 0; offset < dumpPart; offset += chunkBytes) {
            const ULONG length = dumpPart - offset < chunkBytes ? dumpPart - offset : chunkBytes;
            PIO_ERROR_LOG_PACKET packet = AllocateEntry(state, nameBytes + length + 50);
            if (packet == nullptr) return STATUS_VLX_RETRY_LATER;
            packet->ErrorCode = chunkCode;
            std::memcpy(EntryBytes(packet) + kLogEntryFixedBytes, built + offset, length);
            std::memcpy(EntryBytes(packet) + kLogEntryFixedBytes + length, name, nameBytes);
            packet->DumpDataSize = static_cast<USHORT>(length);
            packet->NumberOfStrings = 1;
            packet->StringOffset = static_cast<USHORT>(kLogEntryFixedBytes + length);
            IoWriteErrorLogEntry(packet);
        }
    }
    record->flags &= ~kRecordToNtLog;
    return STATUS_SUCCESS;
}

void LogOwnStatus(EvtpState& state, NTSTATUS status) {
    PIO_ERROR_LOG_PACKET packet = AllocateEntry(state, kLogOwnStatusEntryBytes);
    if (packet == nullptr) return;
    packet->ErrorCode = status;
    packet->NumberOfStrings = 1;
    packet->DumpDataSize = 0;
    packet->StringOffset = static_cast<USHORT>(kLogEntryFixedBytes);
    std::memcpy(EntryBytes(packet) + kLogEntryFixedBytes, kOwnName, sizeof kOwnName);
    IoWriteErrorLogEntry(packet);
}

}  // namespace evtp
