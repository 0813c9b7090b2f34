// The event-log writer, through what it leaves in the System log of a simulated IOP (IOP 18).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "include/wire.h"
#include "src/evtp/evtp_status.h"
#include "src/evtp/tests/evtp_fixture.h"

namespace {

using namespace evtptest;
using Strings = std::vector<std::u16string>;

constexpr ULONG kContinued = static_cast<ULONG>(STATUS_VLX_EVTP_EVENT_CONTINUED);
constexpr ULONG kFieldId = 160014;

std::vector<UCHAR> Pattern(std::size_t size) {
    std::vector<UCHAR> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<UCHAR>(i * 7 + 1);
    return bytes;
}

// The dump part of an event's built data: its parameter header, the dump, the zero pad.
std::vector<UCHAR> DumpPart(const std::vector<UCHAR>& dump, ULONG builtSize) {
    std::vector<UCHAR> part(16 + ((dump.size() + 3) & ~std::size_t{3}), 0);
    wire::StoreU32(&part[0], kFieldId);
    wire::StoreU32(&part[12], builtSize - 16);
    std::copy(dump.begin(), dump.end(), part.begin() + 16);
    return part;
}

struct Entry {
    ULONG eventId;
    ULONG dumpBytes;
    Strings strings;
};

struct SplitCase {
    const char* what;
    Event event;
    ULONG nameBytes;  // posted, with the prefix
    std::vector<Entry> entries;
};

std::vector<Entry> Chunks(ULONG eventId, ULONG dumpPart, ULONG chunk, const std::u16string& name) {
    std::vector<Entry> entries;
    for (ULONG offset = 0; offset < dumpPart; offset += chunk) {
        entries.push_back({eventId, std::min(chunk, dumpPart - offset), {name}});
    }
    return entries;
}

std::vector<Entry> Join(std::vector<Entry> first, const std::vector<Entry>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

ULONG StringsBytes(const Strings& strings) {
    ULONG bytes = 0;
    for (const auto& s : strings) bytes += static_cast<ULONG>((s.size() + 1) * 2);
    return bytes;
}

class EventLogWriter : public EvtpMachine {};

TEST_F(EventLogWriter, EventsBecomeOneEntryOrAStringsEntryAndDumpChunks) {
    const std::u16string s30a(30, u'a'), s30b(30, u'b'), s30c(30, u'c');
    const SplitCase cases[] = {
        {"60-byte dump, 24-byte name: one entry",
         {.code = 0xC7E50101, .source = u"VlxMon", .dump = Pattern(60)},
         24,
         {{0xC7E50101, 76, {u"IOP2.VlxMon"}}}},
        {"400-byte dump, 26-byte name: 76-byte chunks with the event code",
         {.code = 0xC7E50102, .source = u"VlxZicx", .dump = Pattern(400)},
         26,
         Chunks(0xC7E50102, 416, 76, u"IOP2.VlxZicx")},
        {"400-byte dump, 24-byte name: 78 bytes of room give 76-byte chunks",
         {.code = 0xC7E50105, .source = u"VlxMon", .dump = Pattern(400)},
         24,
         Chunks(0xC7E50105, 416, 76, u"IOP2.VlxMon")},
        {"the same with two strings: a strings entry, then chunks with the continuation code",
         {.code = 0xC7E50103, .source = u"VlxZicx", .dump = Pattern(400), .strings = {u"alpha", u"beta"}},
         26,
         Join({{0xC7E50103, 0, {u"IOP2.VlxZicx", u"alpha", u"beta"}}}, Chunks(kContinued, 416, 76, u"IOP2.VlxZicx"))},
        {"strings past 104 bytes are cut, chunks carry the secondary code",
         {.code = 0xC7E50104, .source = u"VlxZicx", .dump = Pattern(400), .strings = {s30a, s30b, s30c},
          .secondaryCode = 0x87E50105},
         26,
         // 26 + 62 bytes, then what is left of 104 for the second string, terminated.
         Join({{0xC7E50104, 0, {u"IOP2.VlxZicx", s30a, std::u16string(7, u'b')}}},
              Chunks(0x87E50105, 416, 76, u"IOP2.VlxZicx"))},
    };
    sim::Machine& m = BootIop();
    Stats s{};
    RunOn(m, [&] {
        for (const SplitCase& c : cases) {
            Event e = c.event;
            e.postFlags = EVTP_POST_NOT_TO_CES;
            ASSERT_EQ(PostEvent(e), STATUS_SUCCESS);
        }
        WaitMs(500);
        s = Snapshot();
    });
    EXPECT_EQ(s.words[evtp::kStatLogStringsCut], 1u);
    EXPECT_EQ(s.words[evtp::kStatLogEntryNotAllocated], 0u);

    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // One event's entries are written together, in order: from its first entry on.
        const auto& all = m.systemLog().Records();
        auto first = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.eventId == c.event.code; });
        ASSERT_NE(first, all.end());
        ASSERT_GE(static_cast<std::size_t>(all.end() - first), c.entries.size());
        const std::vector<platform::EventLogRecord> records(first, first + c.entries.size());
        if (first + c.entries.size() != all.end()) {
            EXPECT_NE((first + c.entries.size())->eventId, c.entries.back().eventId);
        }
        const ULONG builtSize = (c.event.dump.empty() ? 0 : 16 + ((static_cast<ULONG>(c.event.dump.size()) + 3) & ~3u)) +
                                c.nameBytes + StringsBytes(c.event.strings) + 2;
        std::vector<UCHAR> dumpSeen;
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            const platform::EventLogRecord& r = records[i];
            EXPECT_EQ(r.source, u"VlxEvtP");
            EXPECT_EQ(r.eventId, c.entries[i].eventId);
            EXPECT_EQ(r.strings, c.entries[i].strings);
            ASSERT_EQ(r.data.size(), 40u + c.entries[i].dumpBytes);
            EXPECT_EQ(wire::LoadU16(&r.data[2]), c.entries[i].dumpBytes);               // DumpDataSize
            EXPECT_EQ(wire::LoadU16(&r.data[6]), 40u + c.entries[i].dumpBytes);         // StringOffset
            dumpSeen.insert(dumpSeen.end(), r.data.begin() + 40, r.data.end());
        }
        EXPECT_EQ(dumpSeen, DumpPart(c.event.dump, builtSize));
    }
}

struct NoRoomCase {
    const char* what;
    Event event;
    int failingEntry;  // which error-log allocation finds no room (1 = the first)
    std::size_t entriesAt50Ms;
    std::size_t entriesAtEnd;
};

TEST_F(EventLogWriter, WithNoRoomInTheLogEventsWaitTenPassesOrAreGivenUp) {
    const NoRoomCase cases[] = {
        {"a small event is written after the back-off, once", {.code = 0xC7E50201, .dump = Pattern(8)}, 1, 0, 1},
        {"a large event whose strings entry finds no room is given up",
         {.code = 0xC7E50202, .dump = Pattern(400), .strings = {u"lost"}},
         1,
         0,
         0},
        {"a large event is written again from its beginning",
         {.code = 0xC7E50203, .dump = Pattern(400)},
         3,
         2,
         2 + 6},
    };
    for (const NoRoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine& m = AddIop(std::string("IOP2-") + std::to_string(c.event.code & 0xF));
        m.SetDrivers({{kVlxEvtpServiceName, [] { return std::make_unique<VlxEvtpDriver>(); }}});
        m.PowerOn();
        RunFor(sim::kNsPerMs);
        int allocations = 0;
        m.pool().SetFailurePredicate([&allocations, &c](ULONG tag, std::size_t) {
            return tag == kErrorLogEntryTag && ++allocations == c.failingEntry;
        });
        Stats s{};
        RunOn(
            m,
            [&] {
                Event e = c.event;
                e.postFlags = EVTP_POST_NOT_TO_CES;
                ASSERT_EQ(PostEvent(e), STATUS_SUCCESS);
            },
            50 * sim::kNsPerMs);
        EXPECT_EQ(LogRecords(m, c.event.code).size(), c.entriesAt50Ms);
        RunOn(m, [&] {
            WaitMs(500);
            s = Snapshot();
        });
        EXPECT_EQ(LogRecords(m, c.event.code).size(), c.entriesAtEnd);
        EXPECT_EQ(s.words[evtp::kStatLogEntryNotAllocated], 1u);
        EXPECT_EQ(s.words[evtp::kStatQueuedForNtLog], 0u);
        EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 0u);
        m.pool().SetFailurePredicate(nullptr);
    }
}

}  // namespace
