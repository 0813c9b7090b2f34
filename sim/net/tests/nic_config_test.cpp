// nics.txt lines as an operator writes them: what each key gives, and the lines refused with
// what is wrong.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/net/nic_config.h"

namespace {

using sim::net::NicConfig;

// Each optional key is given a value other than its default, so a key the parser passed over would
// show. The two addresses also cover both separators and both cases of hex digit.
TEST(NicConfig, ALineGivesEveryKeyAndRoundTrips) {
    NicConfig c;
    std::string error;
    ASSERT_TRUE(sim::net::ParseNicLine(
        "IopLink segment=IL12 address=02-56-4c-00-01-01 current=02:56:4C:00:09:09 frame=1400 total=1414 "
        "lookahead=0x80 macoptions=0 multicast=4 not-supported=0x00010113 invalid-oid=0x0001010D,0x00010106 "
        "cable=out hear-own=yes resettable=no pend=open,transfer  # the IOP link",
        c, error))
        << error;
    EXPECT_EQ(c.name, "IopLink");
    EXPECT_EQ(c.segment, "IL12");
    EXPECT_EQ(c.permanent, (sim::net::MacAddress{0x02, 0x56, 0x4C, 0, 1, 1}));
    EXPECT_EQ(c.current, (sim::net::MacAddress{0x02, 0x56, 0x4C, 0, 9, 9}));
    EXPECT_EQ(c.maxFrameSize, 1400u);
    EXPECT_EQ(c.maxTotalSize, 1414u);
    // Written as 0x80 in the line, while its neighbours are decimal.
    EXPECT_EQ(c.lookaheadSize, 128u);
    EXPECT_EQ(c.macOptions, 0u);
    EXPECT_EQ(c.multicastListSize, 4u);
    EXPECT_EQ(c.notSupported, std::vector<std::uint32_t>{0x00010113});
    EXPECT_EQ(c.invalidOid, (std::vector<std::uint32_t>{0x0001010D, 0x00010106}));
    EXPECT_FALSE(c.cableIn);
    EXPECT_TRUE(c.hearOwn);
    EXPECT_FALSE(c.resettable);
    EXPECT_EQ(c.pend, sim::net::PEND_OPEN | sim::net::PEND_TRANSFER);

    // NicConfig defines no comparison, so the two records are compared through their text. That
    // text need not match the line above: the lookahead, for one, comes out as 128.
    NicConfig again;
    ASSERT_TRUE(sim::net::ParseNicLine(sim::net::FormatNicLine(c), again, error)) << error;
    EXPECT_EQ(sim::net::FormatNicLine(again), sim::net::FormatNicLine(c));

    NicConfig defaults;
    ASSERT_TRUE(sim::net::ParseNicLine("Lan segment=LAN address=02-56-4C-00-01-02", defaults, error)) << error;
    EXPECT_EQ(defaults.current, defaults.permanent);
    EXPECT_EQ(defaults.maxTotalSize, 1514u);
    EXPECT_EQ(defaults.maxFrameSize, 1500u);
    EXPECT_TRUE(defaults.cableIn);
    EXPECT_EQ(defaults.pend, sim::net::PEND_SEND | sim::net::PEND_RESET);
    // `defaults` still holds Lan from the parse before, so the empty name also shows that the
    // record is reset for a line with no adapter.
    ASSERT_TRUE(sim::net::ParseNicLine("   # only a comment", defaults, error));
    EXPECT_TRUE(defaults.name.empty());
}

// Each line is refused for one flaw, and the message must contain the given fragment, so its
// wording can change around that.
TEST(NicConfig, LinesThatCannotBeReadSayWhy) {
    struct Case {
        const char* line;
        const char* says;
    };
    // Near misses test separate checks: the five-byte address fails on length, the one ending in
    // 0G on its digits. total=0x100000000 is one past 32 bits and fails as a number, while
    // total=10 parses and is refused by the size check after all keys are read.
    const Case cases[] = {
        {"Iop-Link segment=IL12 address=02-56-4C-00-01-01", "adapter name 'Iop-Link'"},
        {"IopLink address=02-56-4C-00-01-01", "names no segment"},
        {"IopLink segment=IL12", "has no address"},
        {"IopLink segment=IL_12 address=02-56-4C-00-01-01", "bad segment"},
        {"IopLink segment=IL12 address=02-56-4C-00-01", "bad address"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-0G", "bad address"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 frame=-1", "bad frame"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 total=0x100000000", "bad total"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 total=10", "below the 14-byte header"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 cable=maybe", "bad cable"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 pend=send,later", "bad pend"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 not-supported=", "bad not-supported"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 speed=100", "unknown key 'speed'"},
        {"IopLink segment=IL12 address=02-56-4C-00-01-01 lookahead", "expected key=value"},
        {"IopLink segment=IL12 segment=LAN address=02-56-4C-00-01-01", "'segment' given twice"},
    };
    for (const Case& c : cases) {
        NicConfig nic;
        std::string error;
        EXPECT_FALSE(sim::net::ParseNicLine(c.line, nic, error)) << c.line;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << ": " << error;
    }
}

// Covers what a single line cannot show: the line number put before the parser's message, and the
// clashes between two adapters that are each valid alone.
TEST(NicConfig, AFileNamesItsBadLineAndRefusesTwoAdaptersOfOneNameOrSegment) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("vlx-nics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "nics.txt";
    struct Case {
        const char* text;
        const char* says;  // empty: read
    };
    const Case cases[] = {
        {"# adapters\n\nA segment=S1 address=02-00-00-00-00-01\nB segment=S2 address=02-00-00-00-00-02\n", ""},
        {"A segment=S1 address=02-00-00-00-00-01\nB segment=S2 address=nonsense\n", "nics.txt:2: bad address"},
        {"A segment=S1 address=02-00-00-00-00-01\nA segment=S2 address=02-00-00-00-00-02\n", "nics.txt:2: a second adapter named A"},
        {"A segment=S1 address=02-00-00-00-00-01\nB segment=S1 address=02-00-00-00-00-02\n", "nics.txt:2: a second adapter on segment S1"},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // ReadNicsFile opens it. Opening it again for the next case empties the file first.
        std::ofstream(file) << c.text;
        std::vector<NicConfig> nics;
        std::string error;
        const bool ok = sim::net::ReadNicsFile(file, nics, error);
        EXPECT_EQ(ok, std::string(c.says).empty()) << c.text;
        // Two adapters from four lines: the comment and the blank line add none.
        if (ok) EXPECT_EQ(nics.size(), 2u);
        else EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // The EXPECT checks above carry on after a failure, so a failed case does not keep the
    // directory from being removed.
    std::filesystem::remove_all(dir);
}

}  // namespace
