// The fault handler's history file on a simulated IOP's disk, read back as its readers read it:
// creation, records and their pad, the ring's end and wrap, dropping the oldest records, a
// growing or shrinking ring, and files this writer cannot follow.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "include/status.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhhrl.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

class HistoryFile : public MonFixture {
protected:
    std::filesystem::path FileOf(const std::string& machine) { return dir() / machine / "Windows" / "Test.hrl"; }
};

constexpr const WCHAR* kName = u"\\SystemRoot\\Test.hrl";

// `count` descriptors of `total` bytes each, with ids from `firstId`.
std::vector<UCHAR> Descriptors(ULONG count, ULONG total, USHORT firstId) {
    std::vector<UCHAR> b(count * total, 0xA5);
    for (ULONG i = 0; i < count; ++i) {
        UCHAR* d = b.data() + i * total;
        std::memset(d, 0, 32);
        wire::StoreU32(d, total);
        wire::StoreU16(d + 4, static_cast<USHORT>(firstId + i));
        wire::StoreU32(d + 16, total - 32);
    }
    return b;
}

struct Appended {
    NTSTATUS status;
    ULONG offset;
    ULONGLONG logId, generation;
};

Appended Append(HrlHandle* h, const std::vector<UCHAR>& a, const std::vector<UCHAR>& b = {}) {
    Appended r{};
    r.status = HrlAppendRecord(h, a.data(), static_cast<ULONG>(a.size()), b.empty() ? nullptr : b.data(),
                               static_cast<ULONG>(b.size()), &r.offset, &r.logId, &r.generation);
    return r;
}

TEST_F(HistoryFile, IsCreatedAtItsSizeAndKeptWhenValid) {
    sim::Machine& iop = BootIop("IOP1", 17);
    ULONGLONG logId = 0;
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1000, kHrlVersion), STATUS_SUCCESS);  // raised to 1008
        EXPECT_EQ(h->header.ringSize, 1008u);
        logId = h->header.logId;
        EXPECT_NE(logId, 0u);
        EXPECT_EQ(Append(h, Descriptors(1, 68, 280)).status, STATUS_SUCCESS);
        HrlClose(h);
    });
    montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.fileBytes, 1008u + 56);
    ASSERT_EQ(f.records.size(), 1u);
    // 100 bytes of descriptors (two of 50) give a 128-byte record with 12 bytes of pad.
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1008, kHrlVersion), STATUS_SUCCESS);
        EXPECT_EQ(h->header.logId, logId);
        const Appended a = Append(h, Descriptors(2, 50, 300));
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.offset, 96u);  // after the first record: 16 + 68 + 12
        EXPECT_EQ(a.logId, logId);
        EXPECT_EQ(a.generation, 0u);
        HrlClose(h);
    });
    f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[1].length, 128u);
    EXPECT_EQ(f.records[1].pad, 12);
    EXPECT_EQ(f.records[1].ids, (std::vector<uint16_t>{300, 301}));
    EXPECT_EQ(f.next, 224u);
}

TEST_F(HistoryFile, TheRingWrapsAndDropsItsOldestRecordsFirst) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS);
        // Four records of 256 bytes fill the ring exactly: the next offset equals the ring size.
        for (USHORT i = 0; i < 4; ++i) ASSERT_EQ(Append(h, Descriptors(1, 240, 100 + i)).status, STATUS_SUCCESS);
        EXPECT_EQ(h->header.next, 1024u);
        EXPECT_EQ(h->header.generation, 0u);
        // The next one starts at 0 with the generation incremented before it is written, after
        // the oldest record made room.
        Appended a = Append(h, Descriptors(1, 240, 104));
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.offset, 0u);
        EXPECT_EQ(a.generation, 1u);
        EXPECT_EQ(h->header.oldest, 256u);
        // A record of 400 bytes drops two more and crosses the ring end: header and first part
        // at the end, the rest at 0.
        a = Append(h, Descriptors(1, 240, 105));
        EXPECT_EQ(a.offset, 256u);
        a = Append(h, Descriptors(2, 192, 106));  // 400 bytes: 16 + 384
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.offset, 512u);
        EXPECT_EQ(h->header.generation, 1u);
        EXPECT_EQ(h->header.next, 912u);
        Appended c = Append(h, Descriptors(2, 192, 108));
        EXPECT_EQ(c.offset, 912u);
        EXPECT_EQ(c.generation, 1u);
        EXPECT_EQ(h->header.generation, 2u);
        EXPECT_EQ(h->header.next, 288u);  // 912 + 400 - 1024
        HrlClose(h);
    });
    const montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[0].offset, 512u);
    EXPECT_EQ(f.records[0].ids, (std::vector<uint16_t>{106, 107}));
    EXPECT_EQ(f.records[1].ids, (std::vector<uint16_t>{108, 109}));
    EXPECT_EQ(f.oldest, 512u);
}

TEST_F(HistoryFile, ARecordOfTwoPiecesIsOneRecord) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS);
        EXPECT_EQ(Append(h, Descriptors(1, 40, 1), Descriptors(2, 36, 2)).status, STATUS_SUCCESS);
        HrlClose(h);
    });
    const montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].ids, (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(f.records[0].length, 128u);
}

TEST_F(HistoryFile, ARaisedRingGrowsAtTheOldEndAndALoweredOneKeepsItsSize) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS);
        for (USHORT i = 0; i < 3; ++i) ASSERT_EQ(Append(h, Descriptors(1, 240, i)).status, STATUS_SUCCESS);
        HrlClose(h);
        ASSERT_EQ(HrlOpen(&h, kName, 2048, kHrlVersion), STATUS_SUCCESS);
        EXPECT_EQ(h->header.ringSize, 1024u);
        EXPECT_EQ(h->pendingRingSize, 2048u);
        ASSERT_EQ(Append(h, Descriptors(1, 240, 3)).status, STATUS_SUCCESS);  // up to the old end
        ASSERT_EQ(Append(h, Descriptors(1, 240, 4)).status, STATUS_SUCCESS);  // past it: the ring grows
        EXPECT_EQ(h->header.ringSize, 2048u);
        EXPECT_EQ(h->header.generation, 0u);
        EXPECT_EQ(h->header.oldest, 0u);
        HrlClose(h);
        ASSERT_EQ(HrlOpen(&h, kName, 512, kHrlVersion), STATUS_SUCCESS);
        EXPECT_EQ(h->header.ringSize, 2048u);
        HrlClose(h);
    }, 2 * sim::kNsPerSec);
    const montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.records.size(), 5u);
    EXPECT_EQ(f.fileBytes, 2048u + 56);
}

// Files this writer cannot follow are started again with a new log id; a short file is brought
// to its size; a record longer than the ring fails.
TEST_F(HistoryFile, AFileThatCannotBeFollowedIsReinitialised) {
    sim::Machine& iop = BootIop("IOP1", 17);
    struct Case {
        const char* name;
        ULONG at;     // file offset to spoil
        ULONG value;  // u32 written there
        bool keeps;   // the log id survives the open
    };
    const Case cases[] = {
        {"wrong version", 12, 2, false},
        {"wrong constant", 44, 0, false},
        {"ring size not a multiple of 16", 32, 1000, false},
        {"next offset not 16-aligned", 40, 8, false},
        {"oldest beyond the ring", 36, 4096, false},
        {"record of length 0 at the oldest offset", 56 + 0, 0, true},
        {"record longer than the ring at the oldest offset", 56 + 0, 4096, true},
        {"record length not a multiple of 16", 56 + 0, 200, true},
    };
    for (const Case& c : cases) {
        ULONGLONG logId = 0;
        OnIop(iop, [&] {
            HrlHandle* h = nullptr;
            ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS) << c.name;
            HrlInitHeader(h, 1024, kHrlVersion);
            for (USHORT i = 0; i < 4; ++i) ASSERT_EQ(Append(h, Descriptors(1, 240, i)).status, STATUS_SUCCESS);
            logId = h->header.logId;
            HrlClose(h);
        }, 10 * sim::kNsPerMs);
        {
            std::fstream io(FileOf("IOP1"), std::ios::in | std::ios::out | std::ios::binary);
            io.seekp(c.at);
            UCHAR v[4];
            wire::StoreU32(v, c.value);
            io.write(reinterpret_cast<const char*>(v), 4);
        }
        OnIop(iop, [&] {
            HrlHandle* h = nullptr;
            ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS) << c.name;
            EXPECT_EQ(h->header.logId == logId, c.keeps) << c.name;
            // The next append (the ring is full) must read the oldest record's header.
            EXPECT_EQ(Append(h, Descriptors(1, 240, 50)).status, STATUS_SUCCESS) << c.name;
            EXPECT_NE(h->header.logId, logId) << c.name;
            HrlClose(h);
        }, 10 * sim::kNsPerMs);
        const montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
        ASSERT_TRUE(f.valid) << c.name << ": " << f.error;
        ASSERT_EQ(f.records.size(), 1u) << c.name;
        EXPECT_EQ(f.records[0].ids, (std::vector<uint16_t>{50})) << c.name;
    }
    // A file cut short is brought to its size and its records are kept.
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS);
        HrlInitHeader(h, 1024, kHrlVersion);
        ASSERT_EQ(Append(h, Descriptors(1, 240, 7)).status, STATUS_SUCCESS);
        HrlClose(h);
    }, 10 * sim::kNsPerMs);
    std::filesystem::resize_file(FileOf("IOP1"), 56 + 512);
    OnIop(iop, [&] {
        HrlHandle* h = nullptr;
        ASSERT_EQ(HrlOpen(&h, kName, 1024, kHrlVersion), STATUS_SUCCESS);
        // A record longer than the ring fails instead of dropping every record.
        EXPECT_EQ(Append(h, Descriptors(1, 1024, 8)).status, STATUS_VLX_INVALID_ARGUMENT);
        HrlClose(h);
    }, 10 * sim::kNsPerMs);
    const montest::HrlFileSeen f = montest::ReadHrlFile(FileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.fileBytes, 1024u + 56);
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
