// The settings file of a CE's firmware model: its lines, its lists, its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "sim/cemodel/settings.h"

namespace cemodel {
namespace {

// Checks how settings text becomes a Settings value and back: ReadFile takes a whole file, Apply
// one name and value, and SettingText writes one setting out again. The fixture's Write puts text
// into a temporary file and returns its path for ReadFile, which either fills the Settings or
// returns false with a message that starts with path and line number. The tests cover the
// defaults, replacing and adding lines, refused values with settings that depend on each other,
// and the spelling of what is read back. The last test goes through Apply alone and needs no file.
class SettingsFile : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        // The stream is a temporary that closes at the semicolon, so the text is on disk before
        // ReadFile opens it. Opening also truncates, so a second Write in one test leaves nothing
        // of the first.
        std::ofstream(path_) << text;
        return path_.string();
    }
    ~SettingsFile() override { std::filesystem::remove(path_); }
    // The process id keeps test processes running at the same time out of each other's file. Tests
    // within one process share the name, which is why the destructor removes it.
    std::filesystem::path path_ = std::filesystem::temp_directory_path() / ("ce-model-" + std::to_string(::getpid()) + ".txt");
};

TEST_F(SettingsFile, TheDefaultTextReadsBackAsTheDefaults) {
    Settings read;
    read.readyVersion = 9;
    read.bios.clear();
    // With the list emptied here, the three default functions compared below can only have come
    // from the text.
    read.pciFunctions.clear();
    std::string error;
    ASSERT_TRUE(ReadFile(Write(DefaultFileText()), read, error)) << error;
    const Settings d;
    EXPECT_EQ(read.readyVersion, d.readyVersion);
    EXPECT_EQ(read.pciFunctions, d.pciFunctions);
    // Guards the comparison above, which two empty lists would also pass.
    EXPECT_EQ(d.pciFunctions.size(), 3u);
    EXPECT_EQ(read.bios, d.bios);
    EXPECT_EQ(read.w96, d.w96);
    EXPECT_EQ(read.biosVersion, d.biosVersion);
    EXPECT_EQ(read.offerBoundStamp, d.offerBoundStamp);
    EXPECT_EQ(read.startupTimeout, d.startupTimeout);
    EXPECT_EQ(read.creditSizes, d.creditSizes);
    EXPECT_EQ(read.priorityKind, d.priorityKind);
    EXPECT_TRUE(read.faults.empty());
}

TEST_F(SettingsFile, LaterLinesReplaceAndListLinesAddInOrder) {
    Settings s;
    std::string error;
    ASSERT_TRUE(ReadFile(Write("# comment\n\nReadyVersion=3\n  readyversion = 4  # again\n"
                               "Bios=13,0201,7C00,1,80\nBios=0x99,0x300,0,0,0x1234\nRelay=1,2,3,4\n"
                               "Fault.26=late-250ms\nFault.47=silent\nFault.47=none\nKeepaliveInterval=1.5s\n"
                               "credits.general=3,2,1\nCreditSizes.Scsi=1,2,3\nStreamFault=kind-0\nPriorityFault=zero-length\n"
                               "chipset=rcc2_he\nPciFunction=0x020000,0x1234,0x0001\npcifunction=010802,8086,2\n"),
                         s, error))
        << error;
    EXPECT_EQ(s.readyVersion, 4u);
    ASSERT_EQ(s.bios.size(), 2u) << "the file's list replaces the default script";
    // Bios fields are hexadecimal with or without 0x: 13,0201,7C00,1,80 gives 0x13, 0x201, 0x7C00,
    // 1 and 0x80. The sixth field, not written in the line, is 0.
    EXPECT_EQ(s.bios[0], (BiosStep{0x13, 0x201, 0x7C00, 1, 0x80, 0}));
    EXPECT_EQ(s.bios[1].dx, 0x1234u);
    ASSERT_EQ(s.relays.size(), 1u);
    EXPECT_EQ(s.relays[0][3], 4u);
    // Counted before it is indexed, because [] on a map would create a missing entry.
    ASSERT_EQ(s.faults.count(26), 1u);
    EXPECT_EQ(s.faults[26].kind, FaultKind::Late);
    EXPECT_EQ(s.faults[26].late, 250 * sim::kNsPerMs);
    // Fault.47 was set to silent and then to none: the later line takes the entry out of the map
    // instead of storing a kind for it.
    EXPECT_EQ(s.faults.count(47), 0u);
    EXPECT_EQ(s.keepaliveInterval, 1500 * sim::kNsPerMs);
    EXPECT_EQ(s.chipset, platform::chipset::Chipset::RCC2_HE);
    // The second function is written without prefixes, and 010802,8086,2 still reads as 0x010802,
    // 0x8086, 2.
    EXPECT_EQ(s.pciFunctions, (std::vector<PciFunctionSpec>{{0x020000, 0x1234, 1}, {0x010802, 0x8086, 2}}))
        << "the file's functions replace the default three";
    EXPECT_EQ(SettingText(s, "Chipset"), "Chipset=RCC2_HE");
    // The row numbers are those CreditClassOf returns: 0 for the SCSI redirector's client, 1 for
    // the Ethernet redirector's, 2 for any other source. Credits.General therefore fills row 2,
    // and CreditSizes.Scsi below fills row 0.
    EXPECT_EQ(s.credits[2], (std::array<ULONG, 3>{3, 2, 1}));
    EXPECT_EQ(s.creditSizes[0], (std::array<ULONG, 3>{1, 2, 3}));
    // The fault is kept as text. Traffic takes the number after "kind-" from it only when it
    // builds a message.
    EXPECT_EQ(s.streamFault, "kind-0");
    EXPECT_EQ(s.priorityFault, "zero-length");
    // Outside a file a list setting is one value: the list becomes that line, or empty.
    ASSERT_TRUE(Apply(s, "Bios", "16,0,0,0,0", error));
    // One entry, not three: Apply drops the two steps read from the file, where a further Bios
    // line in that file would have been added to them.
    EXPECT_EQ(s.bios.size(), 1u);
    ASSERT_TRUE(Apply(s, "Bios", "", error));
    EXPECT_TRUE(s.bios.empty());
}

TEST_F(SettingsFile, ABadLineIsNamedByFileAndLine) {
    // Several values lie just past a limit, so moving a limit means changing its case too:
    // 0x100000000 is one more than 32 bits hold, and 256 letters are one more than a BootOptions
    // line may have.
    struct Case {
        std::string line;
        const char* says;
    } const cases[] = {
        {"ReadyVersion", "expected NAME=VALUE"},
        {"Colour=blue", "unknown setting 'Colour'"},
        {"ReadyVersion=-1", "bad value '-1' for ReadyVersion"},
        {"ReadyVersion=0x100000000", "bad value"},
        {"RunningIops=4", "bad value '4' for RunningIops"},
        {"ProcessorCount=5", "bad value '5' for ProcessorCount"},
        {"ProcessorCount=0", "bad value '0' for ProcessorCount"},
        {"Cpi=0", "bad value '0' for Cpi"},
        {"Cpi=17", "bad value '17' for Cpi"},
        {"IdleCallUs=1001", "bad value '1001' for IdleCallUs"},
        {"IdleCallUs=-1", "bad value '-1' for IdleCallUs"},
        {"SkidMax=64", "bad value '64' for SkidMax"},
        {"Bmc=maybe", "bad value 'maybe' for Bmc"},
        {"BmcFault=sometimes", "bad value 'sometimes' for BmcFault"},
        {"BmcFault=slow-", "bad value 'slow-' for BmcFault"},
        {"BmcFault=cc-0x100", "bad value 'cc-0x100' for BmcFault"},
        {"BmcFault=long-33", "bad value 'long-33' for BmcFault"},
        {"BmcFaultCommand=0x100", "bad value '0x100' for BmcFaultCommand"},
        // The CE's memory: whole 4 MB steps from 8 MB to 1 GB.
        {"MemorySizeKb=6144", "bad value '6144' for MemorySizeKb"},
        {"MemorySizeKb=4096", "bad value '4096' for MemorySizeKb"},
        {"MemorySizeKb=10240", "bad value '10240' for MemorySizeKb"},
        {"MemorySizeKb=2097152", "bad value '2097152' for MemorySizeKb"},
        {"Chipset=440GXX", "bad value '440GXX' for Chipset"},
        {"Chipset=", "bad value '' for Chipset"},
        {"KeepaliveInterval=soon", "bad value 'soon'"},
        {"BiosVersion=4.0", "bad value '4.0' for BiosVersion"},
        {"W96=1,2,3", "bad value '1,2,3' for W96"},
        {"Bios=0x13,0x201", "bad value '0x13,0x201' for Bios"},
        {"Bios=0x113,0,0,0,0", "for Bios"},
        {"Relay=1,2,3,zz", "for Relay"},
        {"PciFunction=0x020000,0x1234", "bad value '0x020000,0x1234' for PciFunction"},
        {"PciFunction=0x1000000,0x1234,1", "for PciFunction"},
        {"PciFunction=0x020000,0xFFFF,1", "for PciFunction"},
        {"PciFunction=0x020000,0x1234,0x10000", "for PciFunction"},
        {"Fault.26=sometimes", "bad value 'sometimes' for Fault.26"},
        {"Fault.26=code-300", "for Fault.26"},
        {"Fault.999=silent", "unknown setting 'Fault.999'"},
        {"StreamFault=now-and-then", "bad value 'now-and-then' for StreamFault"},
        {"PriorityFault=bad-lengths", "bad value 'bad-lengths' for PriorityFault"},
        {"Credits.General=1,2", "bad value '1,2' for Credits.General"},
        {"PriorityBytes=985", "bad value '985' for PriorityBytes"},
        {"PriorityPort=3", "bad value '3' for PriorityPort"},
        {"Mode=lockstep", "bad value 'lockstep' for Mode"},
        {"QiDebugFlags=zz", "bad value 'zz' for QiDebugFlags"},
        // The boot-option line is checked whole as it is read: the HAL never cuts it.
        {"BootOptions=CEXFIST " + std::string(32, 'N'), "boot option name"},
        {"BootOptions=QIFLAGS=" + std::string(64, '1'), "value of boot option QIFLAGS longer than 63"},
        {"BootOptions=A B C D E F G H I J K L M N O P Q", "more than 16 boot options"},
        {"BootOptions=CEXFIST\tNOCHK", "not printable"},
        {"BootOptions=CEX\x7F", "not printable"},
        {"BootOptions==1F", "has no name"},
        {"BootOptions=" + std::string(256, 'A'), "longer than 255"},
        {"ScriptedTransport=2", "bad value '2' for ScriptedTransport"},
        // A CE that runs without being booted has no operating system of its own to run.
        {"RunningIops=3", "RunningIops=3 needs ScriptedTransport=1"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so nothing a refused file has already set can reach the next one.
        Settings s;
        std::string error;
        EXPECT_FALSE(ReadFile(Write("# first\nReadyVersion=2\n" + c.line + "\n"), s, error)) << c.line;
        // rfind from position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(error.rfind(path_.string() + ":3: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    Settings s;
    std::string error;
    EXPECT_TRUE(ReadFile((path_.string() + ".absent"), s, error)) << "no file: the defaults";
    EXPECT_EQ(s.memorySizeKb, 32768u);
    EXPECT_EQ(s.osMemorySizeKb, 32768u);
    // Both ends of the range are accepted: 8192 KB is 8 MB and 1048576 KB is 1 GB.
    for (const char* line : {"MemorySizeKb=8192", "MemorySizeKb=1048576"}) {
        EXPECT_TRUE(ReadFile(Write(std::string(line) + "\n"), s, error)) << error;
    }
    EXPECT_EQ(s.memorySizeKb, 1048576u);

    // The later of the two lines is the one named; together in either order they hold.
    EXPECT_FALSE(ReadFile(Write("RunningIops=1\nScriptedTransport=1\n\nScriptedTransport=0\n"), s, error));
    EXPECT_EQ(error.rfind(path_.string() + ":4: RunningIops=1 needs ScriptedTransport=1", 0), 0u) << error;
    for (const char* text : {"RunningIops=2\nscriptedtransport=1\n", "ScriptedTransport=1\nRunningIops=2\n"}) {
        // A new Settings, since one used above could already hold ScriptedTransport=1 and hide a
        // check made too early. With RunningIops first, the pair can only be judged after both
        // lines are read.
        Settings t;
        EXPECT_TRUE(ReadFile(Write(text), t, error)) << error;
        EXPECT_EQ(t.runningIops, 2u);
        EXPECT_TRUE(t.scriptedTransport);
    }
}

// A setting reads back as the file would write it, whatever spelling set it: the operator's
// echo of what the model took.
TEST(SettingText, ASettingReadsBackAsTheFileWritesIt) {
    // The value is given in the operator's spelling and the text in the file's: 1.5s comes back as
    // 1500ms, and cc-c1 as cc-0xC1, while the number in slow-100 stays decimal.
    const struct {
        const char* name;
        const char* value;
        const char* text;
    } cases[] = {
        {"timeofdayinterval", "1.5s", "TimeOfDayInterval=1500ms"},
        {"ReadyVersion", " 3 ", "ReadyVersion=3"},
        {"cpi", "16", "Cpi=16"},
        {"idlecallus", "10", "IdleCallUs=10"},
        {"Fault.45", "differ", "Fault.45=differ"},
        {"Fault.45", "none", "Fault.45=none"},
        {"mode", "DUAL", "Mode=dual"},
        {"Mode", "ordinary", "Mode=ordinary"},
        {"bootoptions", "  CEXFIST QIFLAGS=1F BASEVIDEO ", "BootOptions=CEXFIST QIFLAGS=1F BASEVIDEO"},
        {"BootOptions", "", "BootOptions="},
        {"QiDebugFlags", "0x140", "QiDebugFlags=0x140"},
        {"SynchRefuse", "1,0,0", "SynchRefuse=0x1,0x0,0x0"},
        {"bmc", "OFF", "Bmc=off"},
        {"BmcFault", "Slow-100", "BmcFault=slow-100"},
        {"BmcFault", "cc-c1", "BmcFault=cc-0xC1"},
        {"BmcFault", "netfn-0x1f", "BmcFault=netfn-0x1F"},
        {"BmcFault", "long-32", "BmcFault=long-32"},
        {"BmcFault", "write-fails", "BmcFault=write-fails"},
        {"BmcFaultCommand", "2e", "BmcFaultCommand=0x2E"},
    };
    // Shared by all the cases, so a repeated name must replace its earlier value, as Fault.45 goes
    // from differ to none.
    Settings s;
    for (const auto& c : cases) {
        std::string error;
        ASSERT_TRUE(Apply(s, c.name, c.value, error)) << c.name << ": " << error;
        // Looked up by the operator's spelling, yet the text carries the file's own. Fault.45=none
        // is still written out, though none leaves no entry in the map.
        EXPECT_EQ(SettingText(s, c.name), c.text) << c.name;
    }
    EXPECT_EQ(SettingText(s, "NoSuchSetting"), "");
}

}  // namespace
}  // namespace cemodel
