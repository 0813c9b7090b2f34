// Event log files: what we write, our reader and third-party EVT readers (evtexport and the
// libevt library under it) agree on; reopening continues; interrupted appends stay readable;
// damaged files are refused with a reason.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/nt/rtl.h"

#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/evtfile.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Utf8(std::u16string_view s) { return platform::ToUtf8(s); }

EventLogRecord MakeRecord(std::uint32_t id, std::uint16_t type, std::u16string source,
                          std::vector<std::u16string> strings, std::vector<std::uint8_t> data,
                          std::uint32_t time) {
    EventLogRecord r;
    r.eventId = id;
    r.eventType = type;
    r.category = static_cast<std::uint16_t>(id & 7);
    r.source = std::move(source);
    r.computer = u"IOP1";
    r.strings = std::move(strings);
    r.data = std::move(data);
    r.timeGenerated = time;
    r.timeWritten = time + 1;
    return r;
}

// Non-ASCII strings, odd-sized data (padding), a record with neither strings nor data, an
// empty string. Characters stay in the BMP: evtexport garbles surrogate pairs.
std::vector<EventLogRecord> SampleRecords() {
    return {
        MakeRecord(0xC7D40014, EVENTLOG_ERROR_TYPE, u"VlxMon", {u"Größe", u"日本語 ☃"},
                   {0xDE, 0xAD, 0xBE, 0xEF, 0x01}, 1000000000),
        MakeRecord(0x40000010, EVENTLOG_INFORMATION_TYPE, u"VlxEvtP", {}, {}, 1000000100),
        MakeRecord(0x87E4000E, EVENTLOG_WARNING_TYPE, u"VlxDsl", {u"", u"IOP2", u"ÆØÅ"},
                   {1, 2, 3, 4, 5, 6, 7, 8}, 1000000200),
    };
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// evtexport's text output, one map of "label" → "value" per record.
std::vector<std::map<std::string, std::string>> Evtexport(const fs::path& path, int& exitCode) {
    const std::string command = std::string(VLX_EVTEXPORT) + " -t system '" + path.string() + "' 2>&1";
    std::vector<std::map<std::string, std::string>> records;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        exitCode = -1;
        return records;
    }
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const auto tab = line.find('\t');
        const auto sep = line.find("\t: ");
        if (tab == std::string::npos || sep == std::string::npos) continue;
        const std::string label = line.substr(0, tab);
        if (label == "Event number") records.emplace_back();
        if (!records.empty()) records.back()[label] = line.substr(sep + 3);
    }
    exitCode = ::pclose(pipe);
    return records;
}

// The data of every record as libevt (the library under evtexport) reads it; evtexport itself
// does not print data. Declarations of the few calls used are our own.
std::vector<std::vector<std::uint8_t>> LibevtData(const fs::path& path, std::string& error) {
    std::vector<std::vector<std::uint8_t>> out;
    void* lib = ::dlopen("libevt.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        error = std::string("libevt.so.1 (Debian's libevt1, installed with libevt-utils): ") + ::dlerror();
        return out;
    }
    using Err = void*;
    auto sym = [&](const char* name) { return ::dlsym(lib, name); };
    auto initialize = reinterpret_cast<int (*)(void**, Err*)>(sym("libevt_file_initialize"));
    auto accessRead = reinterpret_cast<int (*)()>(sym("libevt_get_access_flags_read"));
    auto open = reinterpret_cast<int (*)(void*, const char*, int, Err*)>(sym("libevt_file_open"));
    auto count = reinterpret_cast<int (*)(void*, int*, Err*)>(sym("libevt_file_get_number_of_records"));
    auto record = reinterpret_cast<int (*)(void*, int, void**, Err*)>(sym("libevt_file_get_record_by_index"));
    auto dataSize = reinterpret_cast<int (*)(void*, std::size_t*, Err*)>(sym("libevt_record_get_data_size"));
    auto data = reinterpret_cast<int (*)(void*, std::uint8_t*, std::size_t, Err*)>(sym("libevt_record_get_data"));
    auto freeRecord = reinterpret_cast<int (*)(void**, Err*)>(sym("libevt_record_free"));
    auto close = reinterpret_cast<int (*)(void*, Err*)>(sym("libevt_file_close"));
    auto freeFile = reinterpret_cast<int (*)(void**, Err*)>(sym("libevt_file_free"));
    auto freeError = reinterpret_cast<void (*)(Err*)>(sym("libevt_error_free"));
    if (!initialize || !accessRead || !open || !count || !record || !dataSize || !data ||
        !freeRecord || !close || !freeFile || !freeError) {
        error = "libevt.so.1 lacks an expected call";
        ::dlclose(lib);
        return out;
    }
    Err err = nullptr;
    void* file = nullptr;
    int n = 0;
    if (initialize(&file, &err) != 1 || open(file, path.c_str(), accessRead(), &err) != 1 ||
        count(file, &n, &err) != 1) {
        error = "libevt cannot open " + path.string();
    }
    for (int i = 0; i < n; ++i) {
        void* rec = nullptr;
        std::size_t size = 0;
        out.emplace_back();
        if (record(file, i, &rec, &err) != 1) {
            error = "libevt cannot read record index " + std::to_string(i);
            break;
        }
        // libevt answers an error, not size 0, for a record without data.
        if (dataSize(rec, &size, &err) == 1 && size > 0) {
            out.back().resize(size);
            if (data(rec, out.back().data(), size, &err) != 1) error = "libevt cannot read data";
        }
        if (err != nullptr) freeError(&err);
        freeRecord(&rec, &err);
    }
    if (err != nullptr) freeError(&err);
    if (file != nullptr) {
        close(file, &err);
        freeFile(&file, &err);
    }
    if (err != nullptr) freeError(&err);
    ::dlclose(lib);
    return out;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = fs::temp_directory_path() / ("vlx-eventlog-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        path_ = dir_ / "eventlog" / "System.evt";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<EventLog> OpenLog(const EventLogOptions& options = {}) {
        std::unique_ptr<EventLog> log;
        std::string error;
        EXPECT_EQ(EventLog::Open(path_, options, log, error), STATUS_SUCCESS) << error;
        return log;
    }

    // Appends `records` to the log, giving each the number the log assigned.
    void AppendAll(EventLog& log, std::vector<EventLogRecord>& records) {
        for (auto& r : records) ASSERT_EQ(log.Append(r), STATUS_SUCCESS) << log.LastError();
    }

    EventLogFileContents ReadOk(const fs::path& path) {
        EventLogFileContents contents;
        std::string error;
        EXPECT_EQ(ReadEventLogFile(path, contents, error), STATUS_SUCCESS) << error;
        return contents;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(EventLogTest, WrittenLogReadsBackWithOurReader) {
    auto records = SampleRecords();
    auto log = OpenLog();
    ASSERT_TRUE(log);
    AppendAll(*log, records);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].recordNumber, i + 1);
    EXPECT_EQ(log->Records(), records);
    EXPECT_EQ(log->NextRecordNumber(), records.size() + 1);

    const auto contents = ReadOk(path_);
    EXPECT_EQ(contents.records, records);
    EXPECT_EQ(contents.oldestRecordNumber, 1u);
    EXPECT_EQ(contents.nextRecordNumber, records.size() + 1);
    EXPECT_FALSE(contents.recoveredFromDirtyHeader);
    EXPECT_EQ(contents.flags, 0u);
    EXPECT_EQ(fs::file_size(path_), log->SizeBytes());
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

TEST_F(EventLogTest, ThirdPartyReadersSeeEveryRecord) {
    ASSERT_STRNE(VLX_EVTEXPORT, "") << "evtexport not found at configure time; tools/bootstrap installs libevt-utils";
    auto log = OpenLog();
    ASSERT_TRUE(log);
    int exitCode = 0;
    EXPECT_TRUE(Evtexport(path_, exitCode).empty());
    EXPECT_EQ(exitCode, 0) << "evtexport refuses an empty log";

    auto records = SampleRecords();
    AppendAll(*log, records);
    const auto exported = Evtexport(path_, exitCode);
    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(exported.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        auto field = [&](const std::string& label) {
            auto it = exported[i].find(label);
            return it == exported[i].end() ? std::string("<missing>") : it->second;
        };
        SCOPED_TRACE("record " + std::to_string(r.recordNumber));
        char id[64];
        std::snprintf(id, sizeof id, "0x%08x (%u)", r.eventId, r.eventId);
        char when[64];
        const std::time_t t = r.timeGenerated;
        std::strftime(when, sizeof when, "%b %d, %Y %H:%M:%S UTC", std::gmtime(&t));
        EXPECT_EQ(field("Event number"), std::to_string(r.recordNumber));
        EXPECT_EQ(field("Source name"), Utf8(r.source));
        EXPECT_EQ(field("Computer name"), Utf8(r.computer));
        EXPECT_EQ(field("Event identifier"), id);
        EXPECT_EQ(field("Creation time"), when);
        EXPECT_NE(field("Event type").find("(" + std::to_string(r.eventType) + ")"), std::string::npos)
            << field("Event type");
        EXPECT_EQ(field("Event category"), std::to_string(r.category));
        EXPECT_EQ(field("Number of strings"), std::to_string(r.strings.size()));
        for (std::size_t s = 0; s < r.strings.size(); ++s)
            EXPECT_EQ(field("String: " + std::to_string(s + 1)), Utf8(r.strings[s]));
    }

    std::string error;
    const auto data = LibevtData(path_, error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(data.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(data[i], records[i].data) << "record " << i + 1;
}

TEST_F(EventLogTest, ReopeningContinuesNumbering) {
    auto first = SampleRecords();
    {
        auto log = OpenLog();
        ASSERT_TRUE(log);
        AppendAll(*log, first);
    }
    auto log = OpenLog();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->Records(), first);
    EXPECT_EQ(log->NextRecordNumber(), first.size() + 1);

    // A character outside the BMP travels as a surrogate pair and comes back whole.
    EventLogRecord more = MakeRecord(0x47D00016, EVENTLOG_INFORMATION_TYPE, u"VlxEvtP", {u"a😀b"}, {9}, 7);
    ASSERT_EQ(log->Append(more), STATUS_SUCCESS) << log->LastError();
    EXPECT_EQ(more.recordNumber, first.size() + 1);

    const auto contents = ReadOk(path_);
    ASSERT_EQ(contents.records.size(), first.size() + 1);
    EXPECT_EQ(contents.records.back(), more);
    for (std::size_t i = 0; i < contents.records.size(); ++i) EXPECT_EQ(contents.records[i].recordNumber, i + 1);
}

TEST_F(EventLogTest, AppendRefusesWhatTheFileCannotHold) {
    auto records = SampleRecords();
    EventLogOptions small;
    // Room for the first two sample records and no more.
    {
        std::vector<std::uint8_t> a, b;
        std::string error;
        ASSERT_EQ(EncodeEventLogRecord(records[0], a, error), STATUS_SUCCESS);
        ASSERT_EQ(EncodeEventLogRecord(records[1], b, error), STATUS_SUCCESS);
        small.maxSizeBytes = static_cast<std::uint32_t>(evt::kHeaderSize + a.size() + b.size() + evt::kCursorSize);
    }
    auto log = OpenLog(small);
    ASSERT_TRUE(log);

    EventLogRecord withNul = records[0];
    withNul.strings[1] = std::u16string(u"a\0b", 3);
    EXPECT_EQ(log->Append(withNul), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(withNul.recordNumber, 0u);
    EXPECT_NE(log->LastError().find("string 2"), std::string::npos) << log->LastError();

    ASSERT_EQ(log->Append(records[0]), STATUS_SUCCESS);
    ASSERT_EQ(log->Append(records[1]), STATUS_SUCCESS);
    EXPECT_EQ(log->Append(records[2]), STATUS_LOG_FILE_FULL);
    EXPECT_EQ(records[2].recordNumber, 0u);
    EXPECT_NE(log->LastError().find("log full"), std::string::npos) << log->LastError();
    EXPECT_EQ(log->NextRecordNumber(), 3u);

    const auto contents = ReadOk(path_);
    EXPECT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.flags, evt::kFlagLogFull);
    EXPECT_EQ(contents.maxSizeBytes, small.maxSizeBytes);
    EXPECT_EQ(fs::file_size(path_), small.maxSizeBytes);
}

// A write that fails part-way (here: the file may not grow past a limit, as on a full disk)
// must leave the log as it was before the append, and the log must go on working.
TEST_F(EventLogTest, FailedWriteLeavesTheLogAsItWas) {
    auto records = SampleRecords();
    auto log = OpenLog();
    ASSERT_TRUE(log);
    ASSERT_EQ(log->Append(records[0]), STATUS_SUCCESS);
    const auto before = ReadBytes(path_);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = before.size() + 16;  // the new record starts landing, then the write stops
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const NTSTATUS status = log->Append(records[2]);
    const std::string why = log->LastError();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(why.find("write of"), std::string::npos) << why;
    EXPECT_EQ(records[2].recordNumber, 0u);
    auto after = ReadBytes(path_);
    after.resize(before.size());  // bytes past the old end may stay behind; readers stop at the cursor
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadOk(path_).records.size(), 1u);

    ASSERT_EQ(log->Append(records[2]), STATUS_SUCCESS) << log->LastError();
    EXPECT_EQ(records[2].recordNumber, 2u);
    const auto contents = ReadOk(path_);
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[1], records[2]);
}

// The states a stop between the writes of an append can leave: the header marked dirty with
// the old numbers, and either the old tail (record not yet written) or the new record and
// cursor in place. Both read as a whole log, and opening continues after what is there.
TEST_F(EventLogTest, InterruptedAppendLeavesReadableLog) {
    ASSERT_STRNE(VLX_EVTEXPORT, "") << "evtexport not found at configure time; tools/bootstrap installs libevt-utils";
    auto records = SampleRecords();
    std::vector<std::uint8_t> before, after;
    {
        auto log = OpenLog();
        ASSERT_TRUE(log);
        ASSERT_EQ(log->Append(records[0]), STATUS_SUCCESS);
        ASSERT_EQ(log->Append(records[1]), STATUS_SUCCESS);
        before = ReadBytes(path_);
        ASSERT_EQ(log->Append(records[2]), STATUS_SUCCESS);
        after = ReadBytes(path_);
    }
    auto dirtyOldHeader = [&](std::vector<std::uint8_t> image) {
        std::copy(before.begin(), before.begin() + evt::kHeaderSize, image.begin());
        evt::PutU32(image.data() + 36, evt::GetU32(image.data() + 36) | evt::kFlagDirty);
        return image;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::size_t records;
    };
    const Case cases[] = {
        {"stopped before the record was written", dirtyOldHeader(before), 2},
        {"stopped before the clean header was written", dirtyOldHeader(after), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path_, c.image);
        const auto contents = ReadOk(path_);
        EXPECT_EQ(contents.records.size(), c.records);
        EXPECT_EQ(contents.recoveredFromDirtyHeader, c.records == 3);
        int exitCode = 0;
        EXPECT_EQ(Evtexport(path_, exitCode).size(), c.records) << "evtexport reads the dirty log too";

        auto log = OpenLog();
        ASSERT_TRUE(log);
        EventLogRecord next = MakeRecord(0x40000001, EVENTLOG_INFORMATION_TYPE, u"VlxMon", {u"again"}, {}, 5);
        ASSERT_EQ(log->Append(next), STATUS_SUCCESS);
        EXPECT_EQ(next.recordNumber, c.records + 1);
        log.reset();
        const auto reopened = ReadOk(path_);
        EXPECT_EQ(reopened.records.size(), c.records + 1);
        EXPECT_EQ(reopened.flags & evt::kFlagDirty, 0u);
        EXPECT_FALSE(reopened.recoveredFromDirtyHeader);
    }
}

class CorruptFileTest : public EventLogTest {
protected:
    // A good three-record log; the tests damage a copy of it.
    void SetUp() override {
        EventLogTest::SetUp();
        auto records = SampleRecords();
        auto log = OpenLog();
        ASSERT_TRUE(log);
        AppendAll(*log, records);
        log.reset();
        good_ = ReadBytes(path_);
        rec1_ = evt::kHeaderSize;
        rec2_ = rec1_ + evt::GetU32(good_.data() + rec1_);
        rec3_ = rec2_ + evt::GetU32(good_.data() + rec2_);
        cursor_ = good_.size() - evt::kCursorSize;
    }

    std::vector<std::uint8_t> good_;
    std::size_t rec1_ = 0, rec2_ = 0, rec3_ = 0, cursor_ = 0;
};

TEST_F(CorruptFileTest, DamagedFilesAreRefusedWithAReason) {
    using Bytes = std::vector<std::uint8_t>;
    auto put = [](Bytes& b, std::size_t at, std::uint32_t v) { evt::PutU32(b.data() + at, v); };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        NTSTATUS status;
        const char* reason;
    };
    const std::uint32_t len1 = evt::GetU32(good_.data() + rec1_);
    const Case cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }, STATUS_EVENTLOG_FILE_CORRUPT, "shorter than the 48-byte header"},
        {"header cut short", [](Bytes& b) { b.resize(47); }, STATUS_EVENTLOG_FILE_CORRUPT, "shorter than"},
        {"cursor cut off", [&](Bytes& b) { b.resize(cursor_); }, STATUS_EVENTLOG_FILE_CORRUPT, "without an end-of-file record"},
        {"last record cut", [&](Bytes& b) { b.resize(rec3_ + 20); }, STATUS_EVENTLOG_FILE_CORRUPT, "only 20 remain"},
        {"header signature", [](Bytes& b) { b[4] = 'X'; }, STATUS_EVENTLOG_FILE_CORRUPT, "signature"},
        {"header version", [&](Bytes& b) { put(b, 8, 2); }, STATUS_EVENTLOG_FILE_CORRUPT, "version 2.1"},
        {"first record offset past the end", [&](Bytes& b) { put(b, 16, static_cast<std::uint32_t>(b.size() + 4)); },
         STATUS_EVENTLOG_FILE_CORRUPT, "outside the file"},
        {"wrapped log", [&](Bytes& b) { put(b, 36, evt::kFlagWrapped); }, STATUS_NOT_SUPPORTED, "wrapped"},
        {"record length huge", [&](Bytes& b) { put(b, rec1_, 0xFFFFFFF0u); }, STATUS_EVENTLOG_FILE_CORRUPT, "remain"},
        {"record length unaligned", [&](Bytes& b) { put(b, rec1_, len1 + 2); }, STATUS_EVENTLOG_FILE_CORRUPT, "invalid length"},
        {"record length tiny", [&](Bytes& b) { put(b, rec1_, 8); }, STATUS_EVENTLOG_FILE_CORRUPT, "invalid length"},
        {"record signature", [&](Bytes& b) { b[rec2_ + 4] = 0; }, STATUS_EVENTLOG_FILE_CORRUPT, "no LfLe signature"},
        {"trailing length", [&](Bytes& b) { put(b, rec2_ - 4, len1 - 4); }, STATUS_EVENTLOG_FILE_CORRUPT, "trailing length"},
        {"string offset outside", [&](Bytes& b) { put(b, rec1_ + evt::kRecStringOffset, len1); },
         STATUS_EVENTLOG_FILE_CORRUPT, "string offset"},
        {"more strings than stored", [&](Bytes& b) { evt::PutU16(b.data() + rec1_ + evt::kRecNumStrings, 500); },
         STATUS_EVENTLOG_FILE_CORRUPT, "runs past the record"},
        {"data outside", [&](Bytes& b) { put(b, rec1_ + evt::kRecDataLength, 0xFFFFFFF0u); },
         STATUS_EVENTLOG_FILE_CORRUPT, "data ("},
        {"names unterminated",
         [&](Bytes& b) { std::fill(b.begin() + rec1_ + evt::kRecordFixedSize, b.begin() + rec2_ - 4, 0x41); },
         STATUS_EVENTLOG_FILE_CORRUPT, "source name runs past"},
        {"record number gap", [&](Bytes& b) { put(b, rec2_ + evt::kRecNumber, 7); }, STATUS_EVENTLOG_FILE_CORRUPT,
         "number 7 after 1"},
        {"cursor numbers", [&](Bytes& b) { put(b, cursor_ + 28, 99); }, STATUS_EVENTLOG_FILE_CORRUPT,
         "end-of-file record at offset"},
        {"cursor marker", [&](Bytes& b) { b[cursor_ + 8] ^= 1; }, STATUS_EVENTLOG_FILE_CORRUPT, "invalid length of 40"},
        {"clean header disagrees", [&](Bytes& b) { put(b, 20, evt::kHeaderSize); }, STATUS_EVENTLOG_FILE_CORRUPT,
         "header names the end-of-file record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good_;
        c.damage(bytes);
        WriteBytes(path_, bytes);
        EventLogFileContents contents;
        std::string error;
        EXPECT_EQ(ReadEventLogFile(path_, contents, error), c.status);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(path_.string()), std::string::npos) << error;

        // Opening for append refuses the same file and leaves it as it was.
        std::unique_ptr<EventLog> log;
        EXPECT_EQ(EventLog::Open(path_, {}, log, error), c.status);
        EXPECT_FALSE(log);
        EXPECT_EQ(ReadBytes(path_), bytes);
    }
}

TEST_F(CorruptFileTest, EveryTruncationIsRefused) {
    for (std::size_t size = 0; size < good_.size(); ++size) {
        EventLogFileContents contents;
        std::string error;
        EXPECT_EQ(ParseEventLog(std::span(good_.data(), size), contents, error), STATUS_EVENTLOG_FILE_CORRUPT)
            << "prefix of " << size << " bytes";
        EXPECT_FALSE(error.empty());
    }
}

// No single flipped byte may make the reader read outside the image (the sanitizer build
// watches) or accept a file it cannot explain.
TEST_F(CorruptFileTest, ByteFlipsNeverEscapeTheImage) {
    for (std::size_t at = 0; at < good_.size(); ++at) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            auto bytes = good_;
            bytes[at] ^= mask;
            EventLogFileContents contents;
            std::string error;
            const NTSTATUS status = ParseEventLog(bytes, contents, error);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(contents.records.size(), 3u) << "offset " << at;
            } else {
                EXPECT_FALSE(error.empty()) << "offset " << at;
            }
        }
    }
}

}  // namespace
}  // namespace platform
