// Error-log entries: a driver allocates an entry, fills it and writes it; the entry becomes an
// event of the machine's System log under the driver's name.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "include/event_meaning.h"
#include "include/status.h"
#include "platform/nt/errorlog.h"
#include "platform/nt/io.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/rtl.h"

using namespace platform::kernel;

namespace {

constexpr ULONG kErrorLogTag = 0x676F4C45;  // "ELog"
constexpr std::size_t kMaxSourceChars = 63;

// Kept in front of each entry: what the log needs that the packet does not carry.
struct alignas(8) EntryPrefix {
    ULONG sizeBytes;
    USHORT sourceChars;
    WCHAR source[kMaxSourceChars + 1];
};

// "\Driver\VlxMon" names the source "VlxMon".
std::u16string SourceOf(PVOID ioObject) {
    if (ioObject == nullptr) return u"System";
    PDRIVER_OBJECT driver = nullptr;
    const SHORT type = *static_cast<const SHORT*>(ioObject);
    if (type == 3) {
        driver = static_cast<PDEVICE_OBJECT>(ioObject)->DriverObject;
    } else if (type == 4) {
        driver = static_cast<PDRIVER_OBJECT>(ioObject);
    }
    if (driver == nullptr || driver->DriverName.Buffer == nullptr) return u"System";
    std::u16string name(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
    const std::size_t slash = name.rfind(u'\\');
    if (slash != std::u16string::npos) name.erase(0, slash + 1);
    return name.substr(0, kMaxSourceChars);
}

}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
    if (!platform::IsValidErrorLogEntrySize(entrySize)) return nullptr;
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EntryPrefix) + entrySize, kErrorLogTag));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, sizeof(EntryPrefix) + entrySize);
    auto* prefix = reinterpret_cast<EntryPrefix*>(block);
    prefix->sizeBytes = entrySize;
    const std::u16string source = SourceOf(ioObject);
    prefix->sourceChars = static_cast<USHORT>(source.size());
    std::memcpy(prefix->source, source.data(), source.size() * sizeof(WCHAR));
    return block + sizeof(EntryPrefix);
}

void IoWriteErrorLogEntry(PVOID elEntry) {
    auto* entry = static_cast<UCHAR*>(elEntry);
    auto* prefix = reinterpret_cast<EntryPrefix*>(entry - sizeof(EntryPrefix));
    sim::Machine& machine = TheMachine();
    // Stamped with the machine's clock to the instant, not to its last tick, so that the log and the
    // timeline name the same second.
    const LONGLONG unixSeconds = machine.PreciseSystemTime() / 10000000LL - 11644473600LL;
    platform::EventLogRecord record;
    std::string error;
    const std::u16string computer = platform::FromUtf8(machine.name());
    const NTSTATUS status = platform::ErrorLogEntryToEventRecord(
        std::span<const std::uint8_t>(entry, prefix->sizeBytes), std::u16string_view(prefix->source, prefix->sourceChars),
        computer, static_cast<std::uint32_t>(unixSeconds), record, error);
    if (NT_SUCCESS(status)) {
        if (!NT_SUCCESS(machine.systemLog().Append(record))) {
            machine.DebugPrint("error log: event not written: " + machine.systemLog().LastError() + "\n");
        } else {
            // The operator's timeline shows each event the System log takes: its code, the code's
            // name, its source and its strings.
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", record.eventId);
            const char* name = StatusName(static_cast<NTSTATUS>(record.eventId));
            std::string line = std::string("event ") + code + " " + (name != nullptr ? name : "(unnamed)") + " from " +
                               platform::ToUtf8(record.source);
            std::vector<std::string> strings;
            for (std::size_t i = 0; i < record.strings.size(); ++i) {
                strings.push_back(platform::ToUtf8(record.strings[i]));
                line += (i == 0 ? ": \"" : ", \"") + strings.back() + "\"";
            }
            // An event the operator acts on also says what it means.
            const std::string meaning = EventMeaning(static_cast<NTSTATUS>(record.eventId), strings);
            if (!meaning.empty()) line += " -- " + meaning;
            machine.Note(line);
        }
    } else {
        machine.DebugPrint("error log: entry refused: " + error + "\n");
    }
    ExFreePool(prefix);
    Point();
}
