// The CE records: the compatibility check of two CEs' records as a table of cases, and the body
// sum of the platform module.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/scp/cerecord.h"

namespace {

using Record = std::array<std::uint8_t, kCeRecordBytes>;

// The offset counts bytes from the start of the record and is not checked against kCeRecordBytes,
// so a caller must leave room for four bytes.
void Put(Record& r, ULONG offset, ULONG value) { wire::StoreU32(r.data() + offset, value); }
// The byte offset of a 4-byte word in a processor entry: entry 1, word 3 lies at CEREC_PROCESSORS
// + CEREC_PROCESSOR_BYTES + 12.
ULONG EntryOffset(ULONG entry, ULONG word) { return CEREC_PROCESSORS + entry * CEREC_PROCESSOR_BYTES + 4 * word; }

// A CE's record as its BIOS would report it: two processors alike.
Record MakeRecord(ULONG ce, ULONG processors = 2) {
    // Zero filling makes fields not set below equal in both records. CEREC_FLAGS is one of them,
    // so the flag cases compare 1 or 2 with 0.
    Record r{};
    Put(r, CEREC_BIOS_WORD, 2);
    Put(r, CEREC_MEMORY_KB, 1048576);
    Put(r, CEREC_CONFIGURATION, 0x11);
    // The CE number is the one word that depends on the CE, which is why two unchanged records
    // must give no finding.
    Put(r, CEREC_CE_NUMBER, ce);
    // Stamps: major, minor, build.
    for (ULONG offset : {CEREC_ZIC_MODULE_STAMP, CEREC_FPGA_STAMP, CEREC_BIOS_STAMP, CEREC_MICROCODE_STAMP, CEREC_ZIC_API_STAMP}) {
        // The stamp's bytes become 04 02 11 00. Read as one little-endian word that is 0x00110204,
        // the value1 the stamp cases expect, so a change here must be carried into the table.
        r[offset] = 4;
        r[offset + 1] = 2;
        wire::StoreU16(r.data() + offset + 2, 17);
    }
    Put(r, CEREC_W92, 1);
    // Six different values, 0x10 to 0x60.
    for (ULONG i = 0; i < 6; ++i) Put(r, CEREC_W96 + 4 * i, 0x10 * (i + 1));
    Put(r, CEREC_W120, 3);
    Put(r, CEREC_W124, 4);
    Put(r, CEREC_PROCESSOR_COUNT, processors);
    for (ULONG e = 0; e < processors; ++e) {
        // Word 0 identifies the entry by its high byte, and the comparison pairs entries by it: 0
        // for the first, 1 << 24 for the second. Findings about an entry expect this word or the
        // entry's number in value1.
        Put(r, EntryOffset(e, 0), e << 24);
        Put(r, EntryOffset(e, 1), 0x683);
        Put(r, EntryOffset(e, 2), 0x387FBFF);
        Put(r, EntryOffset(e, 3), 500);
        // Each word names itself: word 6 holds 0x106 and word 7 holds 0x107, so a test can tell
        // which word a finding carried.
        for (ULONG w = 4; w < 10; ++w) Put(r, EntryOffset(e, w), 0x100 + w);
    }
    Put(r, CEREC_OS_MEMORY_KB, 1048576);
    return r;
}

// What a table row requires of one finding; the test derives the error flag from the code, so it
// needs no column.
struct Expected {
    NTSTATUS code;
    ULONG value1;
};

TEST(CeRecordCompatibility, FindingsByPartAndMode) {
    struct Case {
        const char* name;
        bool cls;
        ULONG kind;
        // The CEs whose records go in as the third and fourth arguments of the comparison. The
        // synchronisation rows use 2, 1.
        ULONG a, b;
        // The arguments stay in CE order whatever a and b say, and an empty function leaves both
        // records alike.
        std::function<void(Record&, Record&)> change;  // CE1's and CE2's records
        // In the order the comparison must return them; an empty list demands that nothing is
        // reported.
        std::vector<Expected> findings;
    };
    const auto boot = CEMOD_KIND_BOOT;
    const auto synch = CEMOD_KIND_SYNCH;
    // Most rows change CE2's record, while value1 shows CE1's unchanged word, even where a is 2.
    // With memory 1048576 in CE1 and 2097152 in CE2, both lockstep memory rows expect 1048576.
    const Case cases[] = {
        {"alike", false, boot, 1, 2, nullptr, {}},
        {"alike, CLS", true, boot, 1, 2, nullptr, {}},
        {"W92", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_W92, 9); }, {{STATUS_VLX_CEREC_W92_DIFFERS, 1}}},
        {"W124", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_W124, 9); }, {{STATUS_VLX_CEREC_W124_DIFFERS, 4}}},
        {"W96 index 3", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_W96 + 12, 9); },
         {{STATUS_VLX_CEREC_W96_DIFFERS, 3}}},
        {"W120", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_W120, 9); }, {{STATUS_VLX_CEREC_W120_DIFFERS, 3}}},
        {"ZIC module minor", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_ZIC_MODULE_STAMP + 1] = 3; },
         {{STATUS_VLX_CEREC_ZIC_MODULE_DIFFERS, 0x00110204}}},
        {"ZIC module build only", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_ZIC_MODULE_STAMP + 2] = 18; },
         {{STATUS_VLX_CEREC_ZIC_MODULE_BUILD_DIFFERS, 0x00110204}}},
        {"FPGA build", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_FPGA_STAMP + 2] = 18; },
         {{STATUS_VLX_CEREC_FPGA_DIFFERS, 0x00110204}}},
        {"FPGA tags only", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_FPGA_STAMP + 4] = 1; }, {}},
        {"BIOS word", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_BIOS_WORD, 3); },
         {{STATUS_VLX_CEREC_BIOS_DIFFERS, 0x00110204}}},
        {"BIOS build only", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_BIOS_STAMP + 2] = 18; }, {}},
        {"microcode major", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_MICROCODE_STAMP] = 5; },
         {{STATUS_VLX_CEREC_MICROCODE_DIFFERS, 0x00110204}}},
        {"microcode build only", false, boot, 1, 2, [](Record&, Record& b) { b[CEREC_MICROCODE_STAMP + 2] = 18; },
         {{STATUS_VLX_CEREC_MICROCODE_BUILD_DIFFERS, 0x00110204}}},
        // Lockstep mode.
        {"CLS speeds 500 and 511", true, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(1, 3), 511); },
         {{STATUS_VLX_CEREC_SPEED_DIFFERS, 1u << 24}}},
        {"CLS speeds 500 and 510", true, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(1, 3), 510); }, {}},
        {"CLS memory, boot", true, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_MEMORY_KB, 2097152); },
         {{STATUS_VLX_CEREC_MEMORY_DIFFERS_BOOT, 1048576}}},
        {"CLS memory, synchronisation", true, synch, 2, 1, [](Record&, Record& b) { Put(b, CEREC_MEMORY_KB, 2097152); },
         {{STATUS_VLX_CEREC_MEMORY_DIFFERS_SYNCH, 1048576}}},
        {"CLS configuration and flags bit 0", true, boot, 1, 2,
         [](Record&, Record& b) {
             Put(b, CEREC_CONFIGURATION, 0x12);
             Put(b, CEREC_FLAGS, 1);
         },
         {{STATUS_VLX_CEREC_CONFIGURATION_DIFFERS, 0}, {STATUS_VLX_CEREC_FLAGS_DIFFER, 0}}},
        {"CLS flags bit 1 only", true, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_FLAGS, 2); }, {}},
        {"CLS signature, features, words 4-9", true, boot, 1, 2,
         [](Record&, Record& b) {
             // Words 4 to 9 are reported in pairs, so changing 5, 7 and 8 touches each pair once.
             // With the signature in word 1 and the features in word 2, five changed words give
             // five findings.
             for (ULONG w : {1u, 2u, 5u, 7u, 8u}) Put(b, EntryOffset(0, w), 0xFFFF);
         },
         {{STATUS_VLX_CEREC_SIGNATURE_DIFFERS, 0},
          {STATUS_VLX_CEREC_FEATURES_DIFFER, 0},
          {STATUS_VLX_CEREC_PROCESSOR_WORDS4_DIFFER, 0},
          {STATUS_VLX_CEREC_PROCESSOR_WORDS6_DIFFER, 0},
          {STATUS_VLX_CEREC_PROCESSOR_WORDS8_DIFFER, 0}}},
        {"CLS processor counts", true, boot, 1, 2, [](Record&, Record& b) { b = MakeRecord(2, 1); },
         {{STATUS_VLX_CEREC_PROCESSORS_DIFFER, 2}}},
        {"CLS an entry without its match", true, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(1, 0), 7u << 24); },
         {{STATUS_VLX_CEREC_PROCESSORS_DIFFER, 2}}},
        // Without lockstep: the reference CE's entries only.
        {"memory sizes differ, boot", false, boot, 1, 2, [](Record&, Record& b) { Put(b, CEREC_MEMORY_KB, 2097152); },
         {{STATUS_VLX_CEREC_MEMORY_DIFFERS_WARNING, 1048576}}},
        {"two against one: CE1's second entry is not compared", false, boot, 1, 2,
         [](Record& a, Record& b) {
             // CE2 keeps only entry 0, so CE1's entry 1 has no counterpart. Its signature and
             // features are then spoilt to prove that they are ignored.
             b = MakeRecord(2, 1);
             Put(a, EntryOffset(1, 1), 0x6F0);
             Put(a, EntryOffset(1, 2), 0);
         },
         {}},
        {"two against one: the single entry's family", false, boot, 1, 2,
         [](Record& a, Record& b) {
             b = MakeRecord(2, 1);
             // This entry does have a counterpart. 0x6F3 against 0x683 differs above the lowest
             // hex digit and counts as family; 0x684 against 0x683 differs only in that digit and
             // counts as stepping.
             Put(a, EntryOffset(0, 1), 0x6F3);
         },
         {{STATUS_VLX_CEREC_FAMILY_DIFFERS, 0}}},
        {"stepping only", false, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(1, 1), 0x684); },
         {{STATUS_VLX_CEREC_STEPPING_DIFFERS, 1}}},
        {"feature bit 18 only", false, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(0, 2), 0x387FBFF ^ 0x40000); },
         {}},
        {"features beyond bit 18", false, boot, 1, 2, [](Record&, Record& b) { Put(b, EntryOffset(0, 2), 0x387FBFE); },
         {{STATUS_VLX_CEREC_FEATURES_DIFFER, 0}}},
        {"joining CE smaller than the running system", false, synch, 2, 1,
         [](Record& a, Record& b) {
             // CE1's system memory of 2097152 exceeds the 1048576 of the joining CE2, which also
             // has one processor against two, hence two findings.
             Put(a, CEREC_OS_MEMORY_KB, 2097152);
             b = MakeRecord(2, 1);
         },
         {{STATUS_VLX_CEREC_JOINING_MEMORY_SMALLER, 2097152}, {STATUS_VLX_CEREC_JOINING_PROCESSORS_FEWER, 2}}},
    };
    for (const Case& c : cases) {
        // Fresh records for each case keep one row's changes out of the next.
        Record r1 = MakeRecord(ELEMENT_ID_CE1), r2 = MakeRecord(ELEMENT_ID_CE2);
        // Calling an empty std::function would throw, so the rows with nullptr skip this step.
        if (c.change) c.change(r1, r2);
        const CeCompatInput in{c.kind, c.a, c.b, c.cls, 10, 2};
        // The comparison takes the records twice, in CE order and in a, b order. For a row with 2,
        // 1, ra is CE2's record and rb is CE1's.
        const Record& ra = c.a == 1 ? r1 : r2;
        const Record& rb = c.b == 1 ? r1 : r2;
        const std::vector<CeCompatFinding> got = CeRecord_Compare(in, r1.data(), r2.data(), ra.data(), rb.data());
        // The sizes must agree before the loop indexes c.findings by got's positions. A mismatch
        // ends the whole test, so later rows do not run.
        ASSERT_EQ(got.size(), c.findings.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, c.findings[i].code) << c.name << " #" << i;
            EXPECT_EQ(got[i].value1, c.findings[i].value1) << c.name << " #" << i;
            // Errors are those of severity 3.
            EXPECT_EQ(got[i].error, (static_cast<ULONG>(got[i].code) >> 30) == 3) << c.name;
        }
    }
}

// The words each finding carries where its event shows them.
TEST(CeRecordCompatibility, FindingsCarryTheirWords) {
    Record r1 = MakeRecord(ELEMENT_ID_CE1), r2 = MakeRecord(ELEMENT_ID_CE2);
    Put(r2, EntryOffset(1, 3), 511);
    // Only word 6 changes, yet the finding carries the whole pair from both CEs: 0x106 and 0x66
    // for word 6, then 0x107 twice for the equal word 7.
    Put(r2, EntryOffset(0, 6), 0x66);
    const CeCompatInput cls{CEMOD_KIND_BOOT, 1, 2, true, 10, 0};
    std::vector<CeCompatFinding> got = CeRecord_Compare(cls, r1.data(), r2.data(), r1.data(), r2.data());
    // Stops the test before got[0] and got[1] are read from a shorter vector.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, STATUS_VLX_CEREC_PROCESSOR_WORDS6_DIFFER);
    EXPECT_EQ(got[0].format, 0x3C40u);
    EXPECT_EQ(got[0].data[0], 0x106u);
    EXPECT_EQ(got[0].data[1], 0x66u);
    EXPECT_EQ(got[0].data[2], 0x107u);
    EXPECT_EQ(got[0].data[3], 0x107u);
    EXPECT_EQ(got[1].code, STATUS_VLX_CEREC_SPEED_DIFFERS);
    EXPECT_EQ(got[1].format, 0x58u);
    // CE1's speed travels in value2 and CE2's in data[2].
    EXPECT_EQ(got[1].value2, 500u);
    EXPECT_EQ(got[1].data[2], 511u);

    // CE2 the reference with one processor: CE1's words are those of CE1's matching entry.
    r1 = MakeRecord(ELEMENT_ID_CE1);
    r2 = MakeRecord(ELEMENT_ID_CE2, 1);
    Put(r2, EntryOffset(0, 1), 0x6A3);
    const CeCompatInput lenient{CEMOD_KIND_BOOT, 1, 2, false, 10, 0};
    got = CeRecord_Compare(lenient, r1.data(), r2.data(), r1.data(), r2.data());
    // Without lockstep, two processors against one is no finding at boot, so only the changed
    // signature is reported.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, STATUS_VLX_CEREC_FAMILY_DIFFERS);
    EXPECT_EQ(got[0].format, 0x2D84u);
    EXPECT_EQ(got[0].value2, 0x683u);
    EXPECT_EQ(got[0].data[0], 2u);
    EXPECT_EQ(got[0].data[1], 1u);
    EXPECT_EQ(got[0].data[2], 0x6A3u);
    EXPECT_EQ(got[0].data[3], 1u);
}

// The body sum counts whole words, then the 1-3 bytes left with byte i shifted by 8 x i.
TEST(CeModuleChecksum, ZeroSumOverWordsAndTheTail) {
    const std::vector<std::uint8_t> six = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // One whole word, 0x04030201, and two bytes left, which add 0x0605 to it: the sum is
    // 0x1669A19F.
    EXPECT_EQ(CeModule_BodySum(six), 0x12669999u + 0x04030201u + 0x05u + (0x06u << 8));
    const std::vector<std::uint8_t> seven = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    // The third leftover byte adds 0x70000, giving 0x1670A19F.
    EXPECT_EQ(CeModule_BodySum(seven), 0x12669999u + 0x04030201u + 0x05u + (0x06u << 8) + (0x07u << 16));
    // An empty body yields the starting value alone.
    EXPECT_EQ(CeModule_BodySum({}), 0x12669999u);
}

}  // namespace
