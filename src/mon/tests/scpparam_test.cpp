// SCP settings, CE platform names, persisted element states and the product version record on
// simulated IOPs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::kMonitorKey;
using montest::kScpKey;
using montest::MonFixture;

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\Brenmoor\\Corvantis\\CurrentSetup";

// The SCP block as the peer reads it: every setting's name, word and default.
struct Setting {
    // The value's name under the SCP key. Names repeat where one value fills more than one word,
    // as IopAutoInit does.
    const char* name;
    // Index into Scp().block, so it has to stay below kScpBlockWords. The value test stores 1000
    // plus this index, which makes a setting that is read into a wrong word visible.
    int word;
    ULONG defaultValue;
};
// IopAutoInit has two rows because the one registry value fills words 1 and 2. Word numbers found
// neither here nor in kPersisted are expected to be zero by the defaults test, word 51 excepted. A
// setting added to the SCP with a nonzero default needs a row here, or that test fails at its
// word.
const std::vector<Setting> kSettings = {
    {"IopAutoStart", 0, 0}, {"IopAutoInit", 1, 1}, {"IopAutoInit", 2, 1}, {"Ce1AutoBoot", 3, 1},
    {"Ce2AutoBoot", 4, 1}, {"Ce3AutoBoot", 5, 1}, {"Ce1AutoSynch", 6, 1}, {"Ce2AutoSynch", 7, 1},
    {"Ce3AutoSynch", 8, 1}, {"IopInitTimers", 9, 1}, {"IopJoinTimers", 10, 1}, {"CeBootTimers", 11, 1},
    {"CeSynchTimers", 12, 1}, {"ActiveIopTimeStamp.LowPart", 14, 0}, {"ActiveIopTimeStamp.HighPart", 15, 0},
    {"IopResetBreakpoint", 18, 0}, {"IopShutdownBreakpoint", 19, 0}, {"Iop1BootDeviceState", 20, 1},
    {"Iop2BootDeviceState", 21, 1}, {"MultiBootFlag", 31, 0}, {"PingPongSynch", 32, 0}, {"TODEventFlag", 33, 0},
    {"Int16BootFlag", 36, 1}, {"IopShutdownRequestInterval", 45, 300}, {"RequestNakRetryLimit", 50, 5},
    {"DelayCeSynch", 52, 1}, {"CeCpuSpeedTolerance", 53, 10}, {"DisableCeSynchTimeout", 54, 0},
    {"DeconfigCeBias", 55, 1}, {"CeBootTimeStampFlag", 57, 0}, {"CeSynchTimeStampFlag", 58, 1},
    {"GenerateCeVsmServiceEvent", 64, 0}, {"IlsOverride", 66, 0}, {"CeActivityTimer", 67, 4000},
    {"CeDumpCeActivityTimer", 68, 15000}, {"IopJoinIopMessageTimer", 69, 30}, {"IopJoinClientInitInterval", 70, 30},
    {"IopInitIopMessageTimer", 71, 15}, {"IopInitInterval", 72, 120}, {"IopStartupWaitInterval", 73, 120},
    {"IopInitRetryInterval", 74, 5}, {"CeBootIopMessageTimer", 75, 15}, {"CeBootIopKeepaliveInterval", 76, 5},
    {"CeBootCeMessageTimer", 77, 25}, {"CeInstallCeMessageTimer", 78, 120}, {"CeMultiBootWaitInterval", 79, 30},
    {"CeBootRequestTimer", 80, 5}, {"CexControlMessageTimer", 81, 2}, {"CeSynchCeMessageTimer", 82, 3},
    {"CeSynchIopMessageTimer", 83, 15}, {"CeSynchIopKeepaliveInterval", 84, 5}, {"CeSynchSynchDoneTimer", 85, 5},
    {"CexControlSynchMessageTimer", 86, 2000}, {"CeEchoSynchResponseTimer", 87, 2000},
    {"ManagementThreadWakeupInterval", 88, 1}, {"VsmThreadWakeupInterval", 89, 1}, {"ManagementAckTimer", 90, 15},
    {"ControlThreadWakeupInterval", 91, 1}, {"ActiveIopTimeStampInterval", 92, 60},
    {"BootDriverBiosResponseTimer", 93, 10}, {"LocalIopResetWaitInterval", 94, 20}, {"IopTimeOfDayTolerance", 95, 500},
    {"IopTimeStampInterval", 96, 60}, {"IopRestartInterval", 97, 30}, {"TosShutdownIopRestartInterval", 98, 20},
    {"TosShutdownTimer", 99, 900}, {"RequestNakWaitInterval", 100, 2}, {"CeVsmServiceTimeoutInterval", 101, 240},
    {"SynchDeferredWaitTime", 102, 300}, {"CeReadyTimeoutInterval", 103, 15}, {"CeInterconnectDelay", 104, 3},
    {"IopSynchEventTimer", 105, 3000}, {"IopSynchExecResponseTimer", 106, 1500}, {"IopJoinWaitDelay", 107, 5},
    {"TODChangeInProgressTimeout", 108, 20}, {"CeRemovalDelay", 109, 200}, {"IopXmitCompletionTimer", 110, 25},
    {"DeepFreezeTimer", 111, 2000}, {"DeepFreezeTimerSynch", 112, 1000}, {"ZicIntStatusUpdateInterval", 113, 1},
    {"CeResetDelay", 114, 20}, {"CeBootFailureLimit", 133, 3},
};

// Persisted elements: value name, element, word.
struct Persisted {
    const char* name;
    ULONG element;
    // Word of the SCP block that keeps the stored state. It can differ from the element table: a
    // state set there does not reach this word until it is stored.
    int word;
};
// A link's id packs the element ids of its two ends, the IOP in the high byte. CSI21 is 0x1201,
// IOP 18 (0x12) and CE 1; IL13 is 0x1113, IOPs 17 and 19. The rows take words 115 to 132 without a
// gap.
const std::vector<Persisted> kPersisted = {
    {"CE1.state", 1, 115},        {"CE2.state", 2, 116},        {"CE3.state", 3, 117},
    {"IOP1.state", 17, 118},      {"IOP2.state", 18, 119},      {"IOP3.state", 19, 120},
    {"CSI11.state", 0x1101, 121}, {"CSI12.state", 0x1102, 122}, {"CSI13.state", 0x1103, 123},
    {"CSI21.state", 0x1201, 124}, {"CSI22.state", 0x1202, 125}, {"CSI23.state", 0x1203, 126},
    {"CSI31.state", 0x1301, 127}, {"CSI32.state", 0x1302, 128}, {"CSI33.state", 0x1303, 129},
    {"IL12.state", 0x1112, 130},  {"IL13.state", 0x1113, 131},  {"IL23.state", 0x1213, 132},
};

// Keeps the low 32 bits of what the element table returns, so that states compare as plain ULONGs.
ULONG StateOf(ULONG element) { return static_cast<ULONG>(Mon_GetElementState(element, 0) & 0xFFFFFFFFu); }

class ScpParams : public MonFixture {
protected:
    // Boots a machine as element 17 whatever its name: "IOP7" is still IOP 17. Tests that run
    // several cases give each its own name, so a case starts from a fresh registry and can be
    // looked up in the log by that name.
    sim::Machine& BootScp(const std::string& name, ULONG ovixType,
                          const std::function<void(platform::Registry&)>& edit = nullptr) {
        return BootIop(name, 17, [&](platform::Registry& reg) {
            // The type is written before the edit runs, so an edit has the last word on the
            // registry and may also delete what the installation put there.
            reg.SetDword(kMonitorKey, "OvixType", ovixType);
            if (edit) edit(reg);
        });
    }
    // Tells whether the start went through. The flag is shared with the body instead of captured
    // by reference, so it stays valid however late the body runs, and a body that does not run
    // leaves it false.
    bool Started(sim::Machine& iop) {
        auto started = std::make_shared<bool>(false);
        OnIop(iop, [started] { *started = Mon().initialized != 0 && Scp().initialized; });
        return *started;
    }
};

TEST_F(ScpParams, SettingsTakeDefaultsOrDwordValuesAtTheirWords) {
    // No values: every setting at its default, every persisted state Offline, working words zero
    // except the low byte of word 51.
    sim::Machine& plain = BootScp("IOP1", 2);
    OnIop(plain, [&] {
        // The expectation is built in layers: zero everywhere, then the defaults, the Offline
        // states and word 51. Comparing the whole block also catches a write to a word that no
        // table row names.
        std::vector<ULONG> expected(kScpBlockWords, 0);
        for (const Setting& s : kSettings) expected[s.word] = s.defaultValue;
        for (const Persisted& p : kPersisted) expected[p.word] = 3;
        expected[51] = 1;
        for (int w = 0; w < kScpBlockWords; ++w) EXPECT_EQ(Scp().block[w], expected[w]) << "word " << w;
        for (const Persisted& p : kPersisted) EXPECT_EQ(StateOf(p.element), 3u) << p.name;

        // Without the key the defaults stand again, whatever the block held.
        for (ULONG& word : Scp().block) word = 0xDEAD;
        // The 0xDEAD put into the block is neither a default nor a state of the tables, so a word
        // that the second read skips fails below. The working words are not compared this time.
        ASSERT_EQ(plain.registry().DeleteKeyTree(kScpKey), STATUS_SUCCESS);
        // A missing key is no error for this call. A start without the key fails as well, but over
        // the platform names, as CePlatformNamesAreRequiredAndBounded shows.
        EXPECT_EQ(Scp_ReadSettings(), STATUS_SUCCESS);
        for (const Setting& s : kSettings) EXPECT_EQ(Scp().block[s.word], s.defaultValue) << s.name;
        for (const Persisted& p : kPersisted) EXPECT_EQ(Scp().block[p.word], 3u) << p.name;
    });

    // Every value present as a DWORD lands in its own word (IopAutoInit in both of its words);
    // a value of another type leaves the default.
    sim::Machine& valued = BootScp("IOP2", 2, [](platform::Registry& reg) {
        // No setting's default equals 1000 plus its word, so a value that was ignored cannot pass
        // for one that was read.
        for (const Setting& s : kSettings) reg.SetDword(kScpKey, s.name, 1000 + s.word);
        // Gives states 1 to 3 in turn, for example 2 for word 115 (115 % 3 is 1) and 1 for word
        // 117, so none is out of range and replaced by Offline.
        for (const Persisted& p : kPersisted) reg.SetDword(kScpKey, p.name, 1 + p.word % 3);
        // The loop above wrote this name twice, 1001 and then 1002. One fixed value replaces both,
        // and words 1 and 2 are both expected to show it.
        reg.SetDword(kScpKey, "IopAutoInit", 7);
        reg.SetString(kScpKey, "CeActivityTimer", "9000");
        // Four bytes, as long as a DWORD: if the type were ignored this would read as 1. The
        // expected value is the default, 900.
        reg.SetBinary(kScpKey, "TosShutdownTimer", {1, 0, 0, 0});
    });
    OnIop(valued, [&] {
        for (const Setting& s : kSettings) {
            const std::string name = s.name;
            ULONG expected = 1000 + s.word;
            if (name == "IopAutoInit") expected = 7;
            if (name == "CeActivityTimer" || name == "TosShutdownTimer") expected = s.defaultValue;
            EXPECT_EQ(Scp().block[s.word], expected) << s.name;
        }
        for (const Persisted& p : kPersisted) EXPECT_EQ(Scp().block[p.word], 1u + p.word % 3) << p.name;
    });
}

TEST_F(ScpParams, ClsModeFollowsProductFlagsUnlessOverridden) {
    struct Case {
        ULONG productFlags;
        ULONG ilsOverride;
        ULONG clsMode;
    };
    // Both conditions count: 0x10 and 0x13 without the override give mode 1, 0x10 with the
    // override gives 0, and 0x0F, which has the four lower bits but not 0x10, gives 0 too.
    const std::vector<Case> cases = {{0x10, 0, 1}, {0x13, 0, 1}, {0x10, 1, 0}, {0x0F, 0, 0}, {0, 0, 0}};
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootScp("IOP" + std::to_string(++n), 2, [&](platform::Registry& reg) {
            reg.SetDword(kMonitorKey, "ProductFlags", c.productFlags);
            reg.SetDword(kScpKey, "IlsOverride", c.ilsOverride);
        });
        // 99 is not an expected mode, so a body that did not run cannot pass.
        ULONG cls = 99;
        OnIop(iop, [&] { cls = Scp().Word(SCPW_ClsMode); });
        EXPECT_EQ(cls, c.clsMode) << "flags " << c.productFlags << " override " << c.ilsOverride;
    }
}

TEST_F(ScpParams, CePlatformNamesAreRequiredAndBounded) {
    struct Case {
        const char* what;
        std::function<void(platform::Registry&)> edit;
        bool starts;
        std::u16string name;
        std::u16string path;
    };
    const std::string module19(15, 'M');  // with ".bin": 19 characters, 38 bytes and a terminator
    // One character past the limit: 16 and the 4 of ".bin" make 20 characters, 40 bytes before the
    // terminator.
    const std::string module20(16, 'M');
    const std::string name65(65, 'N');
    // 66 characters are refused although their 132 bytes would fit into the 264-byte name buffer:
    // the limit on the registry value is tighter than the buffer.
    const std::string name66(66, 'N');
    // The path is expected to be a fixed system directory followed by the module value. Rows that
    // do not start leave name and path empty because the loop ends before comparing them.
    const std::vector<Case> cases = {
        {"as installed", nullptr, true, u"Corvantis CE Platform", u"\\SystemRoot\\System32\\VlxCePi.bin"},
        {"longest module", [&](platform::Registry& r) { r.SetString(kScpKey, "CePlatformInitModule16", module19 + ".bin"); },
         true, u"Corvantis CE Platform", u"\\SystemRoot\\System32\\" + std::u16string(15, u'M') + u".bin"},
        {"longest name", [&](platform::Registry& r) { r.SetString(kScpKey, "CePlatformName", name65); }, true,
         std::u16string(65, u'N'), u"\\SystemRoot\\System32\\VlxCePi.bin"},
        {"empty module", [](platform::Registry& r) { r.SetString(kScpKey, "CePlatformInitModule16", ""); }, false, u"", u""},
        {"no module", [](platform::Registry& r) { r.DeleteValue(kScpKey, "CePlatformInitModule16"); }, false, u"", u""},
        {"no name", [](platform::Registry& r) { r.DeleteValue(kScpKey, "CePlatformName"); }, false, u"", u""},
        {"no SCP key", [](platform::Registry& r) { r.DeleteKeyTree(kScpKey); }, false, u"", u""},
        {"module too long", [&](platform::Registry& r) { r.SetString(kScpKey, "CePlatformInitModule16", module20 + ".bin"); },
         false, u"", u""},
        {"name too long", [&](platform::Registry& r) { r.SetString(kScpKey, "CePlatformName", name66); }, false, u"", u""},
        {"name not a string", [](platform::Registry& r) { r.SetDword(kScpKey, "CePlatformName", 0x00080008); }, false,
         u"", u""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string machine = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootScp(machine, 2, c.edit);
        EXPECT_EQ(Started(iop), c.starts) << c.what;
        // A start refused for its names is no bug check: the machine stays up and the refusal
        // shows in the log and in the initialized flags.
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.what;
        if (!c.starts) {
            // Two events are expected, one for the cause and one for the failed monitor start, so
            // that the log tells why the start ended.
            EXPECT_NE(Logged(machine, static_cast<ULONG>(STATUS_VLX_SCP_NO_CE_PLATFORM_NAMES)), nullptr) << c.what;
            EXPECT_NE(Logged(machine, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED)), nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(Logged(machine, static_cast<ULONG>(STATUS_VLX_SCP_NO_CE_PLATFORM_NAMES)), nullptr) << c.what;
        OnIop(iop, [&] {
            const ScpState& s = Scp();
            // Length counts bytes, hence the division by two; the text is built from the length
            // and not from a terminator.
            EXPECT_EQ(std::u16string(s.cePlatformName.Buffer, s.cePlatformName.Length / 2), c.name) << c.what;
            EXPECT_EQ(std::u16string(s.cePlatformModulePath.Buffer, s.cePlatformModulePath.Length / 2), c.path) << c.what;
            // The name buffer goes to the peer whole: zero after the name, to 264 bytes.
            const auto* bytes = reinterpret_cast<const UCHAR*>(s.cePlatformName.Buffer);
            // The scan starts at Length, so it covers the terminator too. For the installed name
            // of 21 characters it runs from byte 42 to byte 263. The assertion leaves at the first
            // nonzero byte instead of reporting all that follow.
            for (ULONG i = s.cePlatformName.Length; i < kScpPlatformBufferBytes; ++i) ASSERT_EQ(bytes[i], 0) << c.what << " byte " << i;
        });
    }
}

TEST_F(ScpParams, PersistedStatesLoadForTheElementsOfTheInterconnectType) {
    struct Case {
        ULONG ovixType;
        std::set<ULONG> loaded;
    };
    // The sets grow from type to type: 3, 6, 9 and then 18 elements, the last being the whole of
    // kPersisted.
    const std::set<ULONG> type0 = {1, 17, 0x1101};
    std::set<ULONG> type1 = type0;
    type1.insert({18, 0x1201, 0x1112});
    std::set<ULONG> type2 = type1;
    type2.insert({2, 0x1102, 0x1202});
    std::set<ULONG> type3 = type2;
    type3.insert({3, 19, 0x1103, 0x1203, 0x1303, 0x1301, 0x1302, 0x1113, 0x1213});
    // Type 18 is 2 with bit 0x10 added and is expected to load the same elements as 2.
    const std::vector<Case> cases = {{0, type0}, {1, type1}, {2, type2}, {18, type2}, {3, type3}};
    int n = 0;
    for (const Case& c : cases) {
        // Every element stored as Faulted: exactly the declared ones start Faulted.
        sim::Machine& iop = BootScp("IOP" + std::to_string(++n), c.ovixType, [](platform::Registry& reg) {
            for (const Persisted& p : kPersisted) reg.SetDword(kScpKey, p.name, 1);
        });
        ASSERT_TRUE(Started(iop)) << "type " << c.ovixType;
        OnIop(iop, [&] {
            for (const Persisted& p : kPersisted) {
                EXPECT_EQ(StateOf(p.element), c.loaded.count(p.element) ? 1u : 3u) << "type " << c.ovixType << " " << p.name;
            }
        });
    }
}

TEST_F(ScpParams, OutOfRangeStatesStartOfflineAndAreWrittenBack) {
    // Type 1 declares IOP 18, link 0x1112 and the CSI links 0x1101 and 0x1201, but not CE2. The
    // valid states are 1 to 3, so 9, 5 and 0 are replaced while 2 and 1 stand.
    sim::Machine& iop = BootScp("IOP1", 1, [](platform::Registry& reg) {
        reg.SetDword(kScpKey, "IOP2.state", 9);
        reg.SetDword(kScpKey, "IL12.state", 5);
        reg.SetDword(kScpKey, "CSI11.state", 0);
        reg.SetDword(kScpKey, "CE1.state", 2);
        reg.SetDword(kScpKey, "CSI21.state", 1);
        reg.SetDword(kScpKey, "CE2.state", 7);  // not an element of type 1: left alone
    });
    ASSERT_TRUE(Started(iop));
    OnIop(iop, [&] {
        EXPECT_EQ(StateOf(18), 3u);
        EXPECT_EQ(StateOf(0x1112), 3u);
        EXPECT_EQ(StateOf(0x1101), 3u);
        EXPECT_EQ(StateOf(1), 2u);
        EXPECT_EQ(StateOf(0x1201), 1u);
        // CE2 reads Offline because type 1 does not load it, not because its 7 was repaired: block
        // word 116 still holds the 7, and so does the registry file.
        EXPECT_EQ(StateOf(2), 3u);
        EXPECT_EQ(Scp().block[119], 3u);
        EXPECT_EQ(Scp().block[130], 3u);
        EXPECT_EQ(Scp().block[121], 3u);
        EXPECT_EQ(Scp().block[116], 7u);
    });
    // The repaired values are in the machine's registry file, as the next boot reads it.
    platform::Registry file;
    // An empty optional means the file loaded. Parsing it into a separate registry object keeps
    // the machine's copy in memory out of the check.
    ASSERT_EQ(file.LoadFile(dir() / "IOP1" / "registry.reg"), std::nullopt);
    EXPECT_EQ(file.GetDword(kScpKey, "IOP2.state"), 3u);
    EXPECT_EQ(file.GetDword(kScpKey, "IL12.state"), 3u);
    EXPECT_EQ(file.GetDword(kScpKey, "CSI11.state"), 3u);
    EXPECT_EQ(file.GetDword(kScpKey, "CE1.state"), 2u);
    EXPECT_EQ(file.GetDword(kScpKey, "CE2.state"), 7u);
    EXPECT_EQ(file.GetDword(kScpKey, "IOP1.state"), std::nullopt);  // in range by default: never written
}

// Adapter to the signature that Iopx_RunSynchronized calls. The argument points to the link id,
// which has to live until the call is over.
BOOLEAN StoreLinkSynch(PVOID link) {
    Scp_StoreLinkStateSynch(*static_cast<ULONG*>(link));
    return TRUE;
}

TEST_F(ScpParams, StatesWrittenBeforeARestartAreReadBackAfterIt) {
    sim::Machine& iop = BootScp("IOP1", 2);
    ASSERT_TRUE(Started(iop));
    // The store calls take only an element id, so the state they save is the one in the table: the
    // new state has to be set before the store.
    OnIop(iop, [&] {
        Mon_SetElementState(18, 1);
        Scp_StoreIopState(18);
        Mon_SetElementState(2, 2);
        Scp_StoreCeState(2);
        ULONG link = 0x1202;
        Mon_SetElementState(link, 1);
        Iopx_RunSynchronized(StoreLinkSynch, &link);
        // A state the table holds but that is not persisted yet is not carried over.
        Mon_SetElementState(0x1101, 2);
        EXPECT_EQ(Scp().block[119], 1u);
        EXPECT_EQ(Scp().block[116], 2u);
        EXPECT_EQ(Scp().block[125], 1u);
        EXPECT_EQ(Scp().block[121], 3u);
    });
    // The management thread writes the saved states within its second: the span is the point.
    RunFor(1100 * sim::kNsPerMs);
    iop.Restart();
    // The boot number is tested first because the first boot, while it still runs, would also
    // count as started. Started comes last since it runs a body on the machine.
    ASSERT_TRUE(RunUntil([&] { return iop.bootId() == 2u && iop.IsRunning() && Started(iop); }, 30 * sim::kNsPerSec));
    ASSERT_EQ(iop.bootId(), 2u);
    ASSERT_TRUE(Started(iop));
    OnIop(iop, [&] {
        for (const Persisted& p : kPersisted) {
            // CSI11 belongs to the elements expected Offline: its 2 was set in the table only and
            // ended with the first boot.
            ULONG expected = 3;
            if (p.element == 18 || p.element == 0x1202) expected = 1;
            if (p.element == 2) expected = 2;
            EXPECT_EQ(StateOf(p.element), expected) << p.name;
            EXPECT_EQ(Scp().block[p.word], expected) << p.name;
        }
    });
}

TEST_F(ScpParams, UnknownElementsAndTypesStopTheIop) {
    struct Case {
        const char* what;
        ULONG ovixType;
        std::function<void()> call;  // run after a good start; null when the start itself stops
        ULONG code;
    };
    const ULONG unknown = static_cast<ULONG>(STATUS_VLX_SCP_UNKNOWN_ELEMENT);
    // The group ids 4 and 20 are refused like wrong kinds of element, because a store needs one
    // single element. The second start is the row with a code of its own.
    const std::vector<Case> cases = {
        {"interconnect type 4", 4, nullptr, unknown},
        {"an IOP as a CE", 2, [] { Scp_StoreCeState(17); }, unknown},
        {"all CEs", 2, [] { Scp_StoreCeStateSynch(4); }, unknown},
        {"all IOPs", 2, [] { Scp_StoreIopState(20); }, unknown},
        {"a tuple as a link", 2, [] { Scp_StoreLinkState(0x2001); }, unknown},
        {"a CE as a link", 2, [] { Scp_StoreLinkStateSynch(1); }, unknown},
        {"second SCP start", 2, [] { Scp_Initialize(); }, static_cast<ULONG>(STATUS_VLX_SCP_INTERNAL_ERROR)},
    };
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootScp("IOP" + std::to_string(++n), c.ovixType);
        if (c.call) {
            // Separates the two ways to stop: a row with a call must have started well, otherwise
            // a stop during the start could be taken for the one its call should cause.
            ASSERT_FALSE(iop.LastBugCheck().has_value()) << c.what;
            OnIop(iop, c.call);
        }
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.what;
        EXPECT_EQ(montest::StopCauseOf(iop).code, c.code) << c.what;
    }
}

TEST_F(ScpParams, ProductVersionRecordIsReadOnlyWhenComplete) {
    struct Case {
        const char* what;
        std::function<void(platform::Registry&)> edit;
        VersionStamp stamp;  // all zero: unread
    };
    // The values are wider than what is kept. Minor 0x102 is expected as 2, its low byte, and Edit
    // 0x1234F as 0x234F, its low 16 bits. The strings become two letters in one word, the first
    // one high: "SP" gives 0x5350.
    auto full = [](platform::Registry& r) {
        r.SetDword(kProductKey, "Major", 4);
        r.SetDword(kProductKey, "Minor", 0x102);
        r.SetDword(kProductKey, "Edit", 0x1234F);
        r.SetString(kProductKey, "StreamSz", "SP");
        r.SetString(kProductKey, "LanguageSz", "EA");
    };
    // The order of the rows matters, since they share one machine. "complete again" shows that a
    // read recovers after failed ones, and "gone after a read" that a failed read clears an
    // earlier stamp. A single letter leaves the low byte zero: "X" gives 0x5800.
    const std::vector<Case> cases = {
        {"no key", [](platform::Registry&) {}, {}},
        {"complete", full, {4, 2, 0x234F, 0x5350, 0x4541}},
        {"one-letter stream", [&](platform::Registry& r) { full(r); r.SetString(kProductKey, "StreamSz", "X"); },
         {4, 2, 0x234F, 0x5800, 0x4541}},
        {"major with a zero low byte", [&](platform::Registry& r) { full(r); r.SetDword(kProductKey, "Major", 0x100); }, {}},
        {"major as a string", [&](platform::Registry& r) { full(r); r.SetString(kProductKey, "Major", "4"); }, {}},
        {"no stream", [&](platform::Registry& r) { full(r); r.DeleteValue(kProductKey, "StreamSz"); }, {}},
        {"empty language", [&](platform::Registry& r) { full(r); r.SetString(kProductKey, "LanguageSz", ""); }, {}},
        {"complete again", full, {4, 2, 0x234F, 0x5350, 0x4541}},
        {"gone after a read", [](platform::Registry&) {}, {}},
    };
    // Booted as IOP 18, unlike the other tests, so the element id in the record has to come from
    // the running IOP.
    sim::Machine& iop = BootIop("IOP2", 18);
    ASSERT_TRUE(Started(iop));
    OnIop(iop, [&] {
        // Nothing reads it before the SCP's control thread runs.
        EXPECT_FALSE(Scp_ProductVersionRead());
        EXPECT_EQ(Scp().productVersion.componentId, 261u);
        EXPECT_EQ(Scp().productVersion.Name(), u"Corvantis");
    });
    for (const Case& c : cases) {
        // Clears what the previous row left. Without it, "no key" and "gone after a read" would
        // not test a missing key.
        iop.registry().DeleteKeyTree("HKLM\\SOFTWARE\\Brenmoor");
        c.edit(iop.registry());
        OnIop(iop, [&] {
            Scp_ReadProductVersion();
            const ComponentVersionRecord& r = Scp().productVersion;
            EXPECT_EQ(r.version, c.stamp) << c.what;
            // A zero major version marks the record as unread. That is why Major 0x100, whose low
            // byte is 0, is expected to leave the whole stamp zero although the value exists.
            EXPECT_EQ(Scp_ProductVersionRead() != 0, c.stamp.majorVersion != 0) << c.what;
            EXPECT_EQ(r.componentId, 261u) << c.what;
            if (c.stamp.majorVersion != 0) {
                EXPECT_EQ(r.elementId, 18u) << c.what;
            }
        });
    }
}

}  // namespace
