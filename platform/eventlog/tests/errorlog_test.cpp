// From a driver's error-log entry to the System log's record: id and type from ErrorCode, the
// packet's strings, and the fixed part of the packet before the dump as the record's data.
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

#include "platform/nt/errorlog.h"

namespace platform {
namespace {

// An entry as a driver sees it: zero-filled storage of the size it asked for.
struct Entry {
    alignas(8) std::uint8_t bytes[ERROR_LOG_MAXIMUM_SIZE + 8] = {};
    std::size_t size = 0;

    explicit Entry(std::size_t entrySize) : size(entrySize) {}
    IO_ERROR_LOG_PACKET* packet() { return reinterpret_cast<IO_ERROR_LOG_PACKET*>(bytes); }
    std::span<const std::uint8_t> span() const { return {bytes, size}; }

    // Writes terminated strings one after another from `offset`, as drivers do.
    void PutStrings(std::size_t offset, std::initializer_list<std::u16string_view> strings) {
        for (auto s : strings) {
            std::memcpy(bytes + offset, s.data(), s.size() * 2);
            offset += s.size() * 2;
            bytes[offset++] = 0;
            bytes[offset++] = 0;
        }
    }
};

NTSTATUS Convert(const Entry& entry, EventLogRecord& record, std::string& error) {
    return ErrorLogEntryToEventRecord(entry.span(), u"VlxEvtP", u"IOP1", 1234, record, error);
}

TEST(ErrorLogEntry, RecordCarriesStringsAndFixedPartBeforeDump) {
    // An event entry: 12 bytes of dump, then the source name and one insertion string.
    Entry entry(40 + 12 + 2 * 8 + 2 * 3);
    IO_ERROR_LOG_PACKET* p = entry.packet();
    p->MajorFunctionCode = 3;
    p->RetryCount = 2;
    p->DumpDataSize = 12;
    p->NumberOfStrings = 2;
    p->StringOffset = 52;
    p->EventCategory = 5;
    p->ErrorCode = static_cast<NTSTATUS>(0x87E4000E);
    p->UniqueErrorValue = 0x11223344;
    p->FinalStatus = STATUS_IO_DEVICE_ERROR;
    p->SequenceNumber = 7;
    p->IoControlCode = 0x00220004;
    p->DeviceOffset.QuadPart = 0x0102030405060708;
    const std::uint8_t dump[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    std::memcpy(p->DumpData, dump, sizeof dump);
    entry.PutStrings(52, {u"VlxEvtP", u"42"});

    EventLogRecord record;
    std::string error;
    ASSERT_EQ(Convert(entry, record, error), STATUS_SUCCESS) << error;
    EXPECT_EQ(record.eventId, 0x87E4000Eu);
    EXPECT_EQ(record.eventType, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(record.category, 5);
    EXPECT_EQ(record.source, u"VlxEvtP");
    EXPECT_EQ(record.computer, u"IOP1");
    EXPECT_EQ(record.strings, (std::vector<std::u16string>{u"VlxEvtP", u"42"}));
    EXPECT_EQ(record.timeGenerated, 1234u);
    EXPECT_EQ(record.timeWritten, 1234u);
    EXPECT_EQ(record.recordNumber, 0u);
    const std::vector<std::uint8_t> expected = {
        3,    2,    12,   0,    2,    0,    52,   0,     // major, retry, dump size, strings, string offset
        5,    0,    0,    0,                             // category, alignment gap
        0x0E, 0x00, 0xE4, 0x87,                          // ErrorCode
        0x44, 0x33, 0x22, 0x11,                          // UniqueErrorValue
        0x85, 0x01, 0x00, 0xC0,                          // FinalStatus
        7,    0,    0,    0,                             // SequenceNumber
        0x04, 0x00, 0x22, 0x00,                          // IoControlCode
        8,    7,    6,    5,    4,    3,    2,    1,     // DeviceOffset
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,  // dump
    };
    EXPECT_EQ(record.data, expected);
}

TEST(ErrorLogEntry, EventTypeFollowsSeverityBits) {
    const struct {
        std::uint32_t code;
        std::uint16_t type;
    } cases[] = {
        {0x00000001, EVENTLOG_INFORMATION_TYPE},  // success
        {0x47D00016, EVENTLOG_INFORMATION_TYPE},  // informational
        {0x87E40005, EVENTLOG_WARNING_TYPE},
        {0xC7D40014, EVENTLOG_ERROR_TYPE},
    };
    for (const auto& c : cases) {
        Entry entry(64);
        entry.packet()->ErrorCode = static_cast<NTSTATUS>(c.code);
        EventLogRecord record;
        std::string error;
        ASSERT_EQ(Convert(entry, record, error), STATUS_SUCCESS) << error;
        EXPECT_EQ(record.eventId, c.code);
        EXPECT_EQ(record.eventType, c.type) << std::hex << c.code;
    }
}

TEST(ErrorLogEntry, LayoutsDriversUse) {
    struct Case {
        const char* name;
        std::size_t entrySize;
        USHORT dumpSize;
        USHORT stringCount;
        USHORT stringOffset;
        std::vector<std::u16string> strings;
    };
    const Case cases[] = {
        // A driver's own failure: one 64-byte entry, no dump, its name as the only string.
        {"own failure", 64, 0, 1, 40, {u"VlxEvtP"}},
        // A chunk of a large dump followed by the source name.
        {"dump chunk", 40 + 76 + 16, 76, 1, 40 + 76, {u"VlxEvtP"}},
        {"unaligned strings", 64, 1, 2, 41, {u"", u"ab"}},
        {"no strings, offset ignored", 48, 8, 0, 0xFFFF, {}},
        {"largest entry", ERROR_LOG_MAXIMUM_SIZE, 92, 1, 132, {u"123456789"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Entry entry(c.entrySize);
        IO_ERROR_LOG_PACKET* p = entry.packet();
        p->ErrorCode = static_cast<NTSTATUS>(0xC7E40007);
        p->DumpDataSize = c.dumpSize;
        p->NumberOfStrings = c.stringCount;
        p->StringOffset = c.stringOffset;
        for (std::size_t i = 0; i < c.dumpSize; ++i) entry.bytes[40 + i] = static_cast<std::uint8_t>(i + 1);
        std::size_t at = c.stringOffset;
        for (const auto& s : c.strings) {
            entry.PutStrings(at, {s});
            at += (s.size() + 1) * 2;
        }
        EventLogRecord record;
        std::string error;
        ASSERT_EQ(Convert(entry, record, error), STATUS_SUCCESS) << error;
        EXPECT_EQ(record.strings, c.strings);
        ASSERT_EQ(record.data.size(), 40u + c.dumpSize);
        for (std::size_t i = 0; i < c.dumpSize; ++i) ASSERT_EQ(record.data[40 + i], i + 1);
    }
}

TEST(ErrorLogEntry, MalformedEntriesAreRefused) {
    struct Case {
        const char* name;
        std::size_t entrySize;
        USHORT dumpSize;
        USHORT stringCount;
        USHORT stringOffset;
        const char* reason;
    };
    const Case cases[] = {
        {"smaller than the fixed part", 39, 0, 0, 0, "outside 40..152"},
        {"larger than the maximum", ERROR_LOG_MAXIMUM_SIZE + 1, 0, 0, 0, "outside 40..152"},
        {"dump overruns the entry", 64, 25, 0, 0, "dump data of 25 bytes overruns"},
        {"strings start past the entry", 64, 0, 1, 64, "string 1 of 1"},
        {"last string unterminated", 64, 0, 1, 40, "not terminated"},
        {"more strings than written", 40 + 18, 0, 3, 40, "string 2 of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Entry entry(c.entrySize);
        IO_ERROR_LOG_PACKET* p = entry.packet();
        p->DumpDataSize = c.dumpSize;
        p->NumberOfStrings = c.stringCount;
        p->StringOffset = c.stringOffset;
        if (std::string_view(c.name) == "last string unterminated")
            std::memset(entry.bytes + 40, 'A', c.entrySize - 40);
        else if (c.stringCount > 1)
            entry.PutStrings(40, {u"only one"});
        EventLogRecord record;
        std::string error;
        EXPECT_EQ(Convert(entry, record, error), STATUS_INVALID_PARAMETER);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace platform
