// The transport's start-up on a CE whose operating system starts it: the parameters by mode and
// registry, the boot qualifiers, phase 1's failures and the delayed restart, the Plug and Play
// manager's add and start of the card, the version report, the handshake's poll by what the boot
// IOP sends, the ports' activation, phase 2's and 3's failures and the shutdown set-power request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/kernel_state.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr sim::TimeNs kSec = sim::kNsPerSec;

// A credit block: per class {three size limits, three counts}.
std::vector<ULONG> CreditBlock(ULONG base) {
    std::vector<ULONG> w;
    // One block is 18 words. For base 100, class 0 gives the limits 1024, 2048, 4096 and the
    // counts 100, 101, 102; class 2 ends with 120, 121, 122. Since the counts differ by base,
    // class and size, a test can tell from one number which entry was stored where.
    for (ULONG c = 0; c < 3; ++c) {
        for (ULONG t = 0; t < 3; ++t) w.push_back(1024u << t);
        for (ULONG t = 0; t < 3; ++t) w.push_back(base + 10 * c + t);
    }
    return w;
}

// Builds a CeStartup frame from the port mask and two credit blocks, base 100 for port 1 and base
// 200 for port 2. The mask and 2 x 18 words make 37 words, or 148 bytes, which with the 8 bytes in
// front of a control message's data gives the default body of 156.
std::vector<std::uint8_t> Startup(ULONG mask, std::size_t bodyBytes = 156, bool sealed = true) {
    std::vector<ULONG> words{mask};
    for (ULONG base : {100u, 200u}) {
        for (ULONG w : CreditBlock(base)) words.push_back(w);
    }
    // The body is made, and if asked sealed, at its full 156 bytes and cut to bodyBytes
    // afterwards. A short frame therefore keeps the words of a full one and differs only in its
    // length.
    std::vector<std::uint8_t> body = ControlBody(CE_CONTROL_STARTUP, words, 156, sealed);
    body.resize(bodyBytes);
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.xrn = Xrn{27, 25, 0, 1};
    return Frame(4, h, body);
}

// Builds any other control message. The destination can be varied because the handshake treats a
// message to another client differently from one to 27.
std::vector<std::uint8_t> Control(ULONG code, std::vector<ULONG> data, UCHAR destination = 27, bool sealed = true) {
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.xrn = Xrn{destination, 25, 0, 1};
    // A code with a fixed body size gets that size, and another gets 8 bytes plus its data, so two
    // words make 16. The size has to be worked out before the data is moved into the body on the
    // next line.
    const std::size_t size = CeControlBodySize(code) != 0 ? CeControlBodySize(code) : 8 + 4 * data.size();
    return Frame(4, h, ControlBody(code, std::move(data), size, sealed));
}

// Splits a start at the point where the CE waits for its boot IOP. A test calls StartToHandshake,
// may send frames of its own while the CE waits, and then calls FinishStart. IOP1 is the boot IOP
// in both halves, so the valid STARTUP has to come from it.
class CexStartup : public CexIopEnds {
protected:
    explicit CexStartup(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // Boots CE1 and hands its card over; the Plug and Play manager's start then waits in the
    // handshake once the version report is out (its body, as IOP1 got it).
    std::vector<std::uint8_t> StartToHandshake(const CeStart& o = {}, ULONG iopPorts = 3) {
        // The order matters: the transport must be loaded before the card is handed over, and the
        // card must be there before the Plug and Play manager starts devices. iopPorts is a mask
        // of the IOP ends that come up, so 1 leaves IOP2's end down.
        BootCe(o);
        EXPECT_TRUE(CexLoaded());
        HandOverCard(1, true, iopPorts);
        StartDevices();
        std::vector<std::uint8_t> report = AwaitVersionReport(1);
        // A missing report is recorded as a failure but an empty vector is still returned, as a
        // function with a result cannot use the ASSERT macros. Callers that depend on the report
        // check it for emptiness themselves.
        if (report.empty()) ADD_FAILURE() << "no version report\n" << Story();
        return report;
    }
    // Formats the error records at both IOPs for a failure message. It reads them through
    // SyserrsAt, as the tests do, so it belongs behind a failing assertion, where the streamed
    // text is evaluated only on failure.
    std::string Records() {
        std::string out;
        for (int i = 1; i <= 2; ++i) {
            for (const Syserr& r : SyserrsAt(i)) {
                char line[200];
                // The layout read here is the first word at byte 0, a little-endian line number at
                // bytes 12 and 13, 14 characters of text at 14 and two context words at 28 and 32.
                // The precision of 14 bounds the text, which need not end in a NUL.
                std::snprintf(line, sizeof line, "IOP%d SYSERR kind 0x%X arg %u data %08X line %u %.14s ctx %08X %08X\n", i, r.record.kind,
                              static_cast<unsigned>(r.record.argument), wire::LoadU32(r.record.data.data()),
                              static_cast<unsigned>(r.record.data[12] | r.record.data[13] << 8),
                              reinterpret_cast<const char*>(r.record.data.data() + 14), wire::LoadU32(r.record.data.data() + 28), wire::LoadU32(r.record.data.data() + 32));
                out += line;
            }
        }
        return out;
    }
    // CE1's screen, debug log and timeline, for a failure's message.
    std::string Story() {
        // The timeline covers all machines of the simulated world, so it is filtered to CE1's
        // entries below.
        std::string log = "CE1's screen:\n" + platform::DisplayText(*ce_[1].machine) + "\nCE1's log:\n";
        for (const std::string& l : ce_[1].machine->DebugLines()) log += l + "\n";
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1") log += e.text + "\n";
        }
        return log;
    }
    // The rest of a start: CeStartup with mask 3 from the boot port, then the start's end.
    void FinishStart(ULONG mask = 3) {
        // This helper returns void because it uses ASSERT. A failed assertion ends the helper but
        // not the calling test, which goes on to its own checks.
        SendPriority(1, Startup(mask));
        ASSERT_TRUE(RunUntil([&] { return PnpDone(); }, 5 * kSec)) << Story() << Records();
        RunFor(20 * sim::kNsPerMs);  // the span is the point: no restart follows the start
        ASSERT_EQ(CeRestartedAt(), 0) << Story() << Records();
        // The IOPs then bring their own ends of the CE's links to Active.
        for (int i = 1; i <= 2; ++i) {
            // Port i is bit i - 1 of the mask, so mask 2 asks for port 2 alone. A port that was
            // not asked for, or whose CE end did not become Active, is passed over, since the
            // IOP's request to activate its own end is expected to succeed.
            if ((mask & (1u << (i - 1))) == 0 || ce_[1].card->PortState(i) != zic::PORT_ACTIVE) continue;
            On(iop_[i], [&] {
                ULONG reached = 9;
                ASSERT_EQ(ZicApiSetPortState(&iop_[i].adapter, 1, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
            });
        }
    }
    CexState Snapshot() {
        // The state is copied while running on the CE, and the test then looks at a copy that no
        // longer changes. A test that needs values from before and after a step takes two
        // snapshots.
        CexState copy{};
        OnCe([&] { copy = CexS(); });
        return copy;
    }
    // As the card holds it (the transport's own threads use the library meanwhile).
    ULONG CePortState(ULONG port) { return ce_[1].card->PortState(static_cast<int>(port)); }
};

// ---- Parameters ------------------------------------------------------------------------------------

struct ParamCase {
    // Becomes the test's name, so it must be unique within the table and hold only letters, digits
    // and underscores, as GoogleTest demands.
    const char* what;
    ULONG modeWord;
    // May be empty, in which case the CE boots without any Parameters values. The check below it
    // is called without a test for emptiness and must be given.
    std::function<void(platform::Registry&)> registry;
    std::function<void(const CexParameters&)> check;
    const char* debugLine = nullptr;
};

class CexParams : public CexStartup, public ::testing::WithParamInterface<ParamCase> {};

// No card is handed over here, so the snapshot shows the parameters as loading the transport left
// them. Limits applied later in the start, such as that on QiInterval, do not show yet.
TEST_P(CexParams, RegistryContentsGiveTheValuesInForce) {
    const ParamCase& c = GetParam();
    CeStart o;
    o.modeWord = c.modeWord;
    o.registry = c.registry;
    BootCe(o);
    ASSERT_TRUE(CexLoaded());
    const CexState s = Snapshot();
    c.check(s.Params);
    if (c.debugLine != nullptr) {
        EXPECT_TRUE(DebugLogHas(c.debugLine)) << c.debugLine;
    }
    EXPECT_NE(DisplayedAt("VlxCEX: Corvantis CE ZIC Transport 4.0.211-SP.EA is initializing"), 0);
}

const std::string kParams = std::string(kCexServiceKey) + "\\Parameters";

// Mode word 0 selects the ordinary set of names and defaults and mode word 1 the lockstep set.
// Where a case writes a name of the other set, the value expected is the one in force without it,
// which proves that the name was passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, CexParams,
    ::testing::Values(
        ParamCase{"NoParametersKey", 0, nullptr,
                  [](const CexParameters& p) {
                      const CexParameters d = CexDefaultParameters(CEX_MODE_ORDINARY);
                      EXPECT_EQ(p.Debug, 0x2102u);
                      EXPECT_EQ(p.RcvDmaChains, d.RcvDmaChains);
                      EXPECT_EQ(p.FistPollInterval, 2500u);
                      EXPECT_EQ(p.CreditRequestThrottle, 3000u);
                      EXPECT_EQ(p.Fist, 0u);
                  }},
        ParamCase{"StringValueKeepsTheDefault", 0,
                  [](platform::Registry& r) { r.SetString(kParams, "XmtDmaChains", "40"); },
                  [](const CexParameters& p) { EXPECT_EQ(p.XmtDmaChains, 16u); }},
        ParamCase{"OrdinaryTable", 0,
                  [](platform::Registry& r) {
                      // The divisor is stored in QiPacketInterval. With 7 here and 9 under the
                      // lockstep name, the expected 7 shows which of the two names was used.
                      r.SetDword(kParams, "QiDivisor", 7);
                      r.SetDword(kParams, "QiPacketInterval", 9);  // a lockstep name: not read
                      r.SetDword(kParams, "MaxNullIsrEntries", 9);
                      r.SetDword(kParams, "RcvDmaChains", 300);
                  },
                  [](const CexParameters& p) {
                      EXPECT_EQ(p.QiPacketInterval, 7u);
                      EXPECT_EQ(p.MaxNullIsrEntries, 0u);
                      EXPECT_EQ(p.RcvDmaChains, 300u);
                      EXPECT_EQ(p.XmtDmaChains, 16u);
                      EXPECT_EQ(p.QiInterval, 1000u);
                  }},
        ParamCase{"LockstepTable", 1,
                  [](platform::Registry& r) {
                      // If the ordinary name were read in this mode, QiPacketInterval would be 7
                      // and not the lockstep default of 5000.
                      r.SetDword(kParams, "QiDivisor", 7);  // an ordinary name: not read
                      r.SetDword(kParams, "MaxNullIsrEntries", 9);
                  },
                  [](const CexParameters& p) {
                      EXPECT_EQ(p.QiPacketInterval, 5000u);
                      EXPECT_EQ(p.MaxNullIsrEntries, 9u);
                      EXPECT_EQ(p.RcvDmaChains, 1012u);
                      EXPECT_EQ(p.XmtDmaChains, 64u);
                      EXPECT_EQ(p.QiInterval, 3000u);
                      EXPECT_EQ(p.FistPollInterval, 10000u);
                      EXPECT_EQ(p.CreditRequestThrottle, 30000u);
                  }},
        ParamCase{"OrDebugAndMultipliers", 0,
                  [](platform::Registry& r) {
                      // Debug replaces the default 0x2102 and OrDebug is then added to it: 0x1 |
                      // 0x40000000 = 0x40000001. The two intervals are stored at ten times their
                      // registry value, 3 becoming 30 and 4 becoming 40. A default such as 2500 is
                      // already in the stored unit.
                      r.SetDword(kParams, "Debug", 0x1);
                      r.SetDword(kParams, "OrDebug", 0x40000000);
                      r.SetDword(kParams, "FistPollInterval", 3);
                      r.SetDword(kParams, "CreditRequestThrottle", 4);
                  },
                  [](const CexParameters& p) {
                      EXPECT_EQ(p.Debug, 0x40000001u);
                      EXPECT_EQ(p.FistPollInterval, 30u);
                      EXPECT_EQ(p.CreditRequestThrottle, 40u);
                  }},
        ParamCase{"ZeroDivisorTakenAsOne", 0, [](platform::Registry& r) { r.SetDword(kParams, "QiDivisor", 0); },
                  [](const CexParameters& p) { EXPECT_EQ(p.QiPacketInterval, 1u); }, "parameter QiDivisor of 0 taken as 1"},
        ParamCase{"ZeroPollIntervalTakenAsOne", 0, [](platform::Registry& r) { r.SetDword(kParams, "FistPollInterval", 0); },
                  [](const CexParameters& p) { EXPECT_EQ(p.FistPollInterval, 1u); }, "parameter FistPollInterval of 0 taken as 1"},
        ParamCase{"ZeroCountsTakenAsOne", 0,
                  [](platform::Registry& r) {
                      // All five names are set to 0 and all five fields are checked, but a case
                      // holds a single debug line, so the log is searched for the last name alone.
                      for (const char* v : {"TimeStampInterval", "RedirScoreboardEntries", "XmtDmaChains", "RcvDmaChains",
                                            "RcvDmaListDescriptors"}) {
                          r.SetDword(kParams, v, 0);
                      }
                  },
                  [](const CexParameters& p) {
                      EXPECT_EQ(p.TimeStampInterval, 1u);
                      EXPECT_EQ(p.RedirScoreboardEntries, 1u);
                      EXPECT_EQ(p.XmtDmaChains, 1u);
                      EXPECT_EQ(p.RcvDmaChains, 1u);
                      EXPECT_EQ(p.RcvDmaListDescriptors, 1u);
                  },
                  "parameter RcvDmaListDescriptors of 0 taken as 1"}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.what); });

// The NoParametersKey case is the counterpart: without this boot option, and without the
// parameter, Fist stays 0.
TEST_F(CexStartup, CexfistTurnsFaultInsertionOnWithoutTheParameter) {
    CeStart o;
    o.bootOptions = "CEXFIST";
    BootCe(o);
    ASSERT_TRUE(CexLoaded());
    EXPECT_EQ(Snapshot().Params.Fist, 1u);
}

// The highest page as phase 3 keeps it.
TEST(CexHighestPageTest, RaisedToItsBlockAndReplacedByAnEvenMemSize) {
    // The first argument is the highest page found and the second is MemSize, with 0 for none.
    // Page 65535 already ends its block and stays. Page 65000 goes up to 65535; rounding to a
    // whole megabyte of 256 pages would have stopped at 65023, so the block is larger than that.
    EXPECT_EQ(CexHighestPage(65535, 0), 65535u);
    EXPECT_EQ(CexHighestPage(65000, 0), 65535u);
    // MemSize counts megabytes of 256 pages: 512 x 256 - 1 = 131071. The odd 511 on the next line
    // would give 130815 but is passed over, and the page found stays in force.
    EXPECT_EQ(CexHighestPage(65535, 512), 131071u);
    EXPECT_EQ(CexHighestPage(65535, 511), 65535u);
}

// ---- Phase 1's failures --------------------------------------------------------------------------------

struct Phase1Case {
    // Names the generated test, under the same rules as in the parameter table.
    const char* what;
    CeStart start;
    const char* text;
};

class CexPhase1Failure : public CexStartup, public ::testing::WithParamInterface<Phase1Case> {};

// These failures come while the transport loads, so the card is not handed over and there is no
// check that the transport loaded.
TEST_P(CexPhase1Failure, ShowsItsTextAndRestartsTheCeAMinuteLater) {
    const Phase1Case& c = GetParam();
    BootCe(c.start);
    const sim::TimeNs shown = DisplayedAt(c.text);
    ASSERT_NE(shown, 0) << c.text;
    // The condition asks for a restart later than the text, not just for any restart. The 70
    // seconds leave room beyond the expected minute, and the two bounds below then hold the delay
    // to at least 60 and less than 61 seconds.
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 70 * kSec));
    const sim::TimeNs waited = CeRestartedAt() - shown;
    EXPECT_GE(waited, 60 * kSec);
    EXPECT_LT(waited, 61 * kSec);
}

CeStart WithChipset(platform::chipset::Chipset c) {
    CeStart o;
    o.chipset = c;
    return o;
}
CeStart ShortPlatformTable() {
    CeStart o;
    // The hook runs on the CE before the transport loads, so the transport finds the platform
    // table as it is left here.
    o.beforeTransport = [] {
        PlatformCallbackTable* t = nullptr;
        ASSERT_EQ(VlxPlatform32_Initialize(&t), STATUS_SUCCESS);
        // This changes the table that the call returned and not a copy. The size is the one field
        // altered, so the failure that follows comes from the compatibility check and not from an
        // entry that does not work.
        t->Size = 32;
    };
    return o;
}
// Mode word 2 asks for dual-processor lockstep while the number of processors stays at the
// default, which is one, as the ordinary start's report shows.
CeStart DualOnOneProcessor() {
    CeStart o;
    o.modeWord = 2;
    return o;
}
CeStart RegistryFails() {
    CeStart o;
    o.registry = [](platform::Registry& r) {
        // Gives the transport's key a value, so that there is something for the failing query to
        // be asked about.
        r.SetDword(kParams, "Debug", 1);
        r.SetCallFault([](platform::RegistryCall call, std::u16string_view key, std::u16string_view) {
            // The fault is confined to value queries on keys whose path contains VlxCex. Other
            // registry calls get STATUS_SUCCESS from this function, so the rest of the boot is not
            // disturbed and the transport itself reports the error.
            return call == platform::RegistryCall::QueryValue && key.find(u"VlxCex") != std::u16string_view::npos
                       ? STATUS_REGISTRY_CORRUPT
                       : STATUS_SUCCESS;
        });
    };
    return o;
}

// The texts are searched for as parts of what the screen shows. The registry case stops at "0x"
// and so leaves the status digits open, while the host bridge case pins its status.
INSTANTIATE_TEST_SUITE_P(
    Table, CexPhase1Failure,
    ::testing::Values(
        Phase1Case{"OtherHostBridge", WithChipset(platform::chipset::Chipset::i440BX),
                   "VlxCEX: 32-bit platform-specific initialization failed. Status = 0xC7F80001"},
        Phase1Case{"ShortPlatformTable", ShortPlatformTable(), "VlxCEX: 32-bit platform-specific compatibility failure"},
        Phase1Case{"DualProcessorModeOnOne", DualOnOneProcessor(),
                   "VlxCEX: Expected dual-processor boot, only one processor started"},
        Phase1Case{"RegistryRead", RegistryFails(), "VlxCEX: Unable to read the Windows NT registry. Status = 0x"}),
    [](const ::testing::TestParamInfo<Phase1Case>& i) { return std::string(i.param.what); });

// ---- The start, the version report and the handshake ----------------------------------------------------

TEST_F(CexStartup, OrdinaryStartReportsTheVersionAndActivatesBothPorts) {
    // Follows a whole ordinary start in two halves. What is checked before FinishStart holds while
    // the CE still waits, and what comes after it holds once STARTUP was accepted.
    const std::vector<std::uint8_t> report = StartToHandshake();
    ASSERT_EQ(report.size(), CeVersionReport::kSize);
    EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(report.data(), report.size())));
    CeVersionReport r;
    ASSERT_EQ(CeVersionReport::Decode(report, &r), STATUS_SUCCESS);
    CexState s = Snapshot();
    // Page numbers start at 0 and a page is 4 KB, so a highest page of 65535 would be reported as
    // 65536 x 4 = 262144 KB.
    EXPECT_EQ(r.memorySizeKb, (s.HighestPage + 1) * 4);
    EXPECT_EQ(r.processorCount, 1u);
    // The second identifier is taken from the report itself, so the loop pins the other five and
    // leaves that one open.
    const ULONG components[] = {260, r.records[1].componentId, 264, 274, 275, 276};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.records[i].componentId, components[i]) << i;
    EXPECT_EQ(r.records[0].Name(), u"VlxCex");
    EXPECT_EQ(r.records[0].version, VersionStamp::Product(4, 0, 211));
    EXPECT_EQ(r.records[2].Name(), u"ZIC API");
    EXPECT_EQ(r.records[3].Name(), u"VlxCep16");
    EXPECT_EQ(r.records[3].version, VersionStamp::Product(4, 0, 7));
    EXPECT_EQ(r.records[4].Name(), u"Rowanmere");
    EXPECT_EQ(r.records[5].Name(), u"VlxCeBf");
    EXPECT_EQ(r.records[5].version, VersionStamp::Product(4, 0, 3));
    // Waiting: nothing is active yet.
    EXPECT_FALSE(PnpDone());
    // Together with the unfinished Plug and Play start, this shows that the version report goes
    // out before the start is complete, so the IOP may not take the report as a sign that the CE
    // is running.
    EXPECT_EQ(Snapshot().StartupComplete, 0u);

    FinishStart();
    // A new copy is needed, since the one taken above still holds the values from the wait.
    s = Snapshot();
    EXPECT_EQ(s.StartupComplete, 1u);
    EXPECT_EQ(s.ActivePortMask, 3u);
    EXPECT_EQ(CePortState(1), zic::PORT_ACTIVE);
    EXPECT_EQ(CePortState(2), zic::PORT_ACTIVE);
    // Each port's block applied.
    EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Count[0][1], 100u);
    // The second index of Count is the port and the first is the size. Port 2's block has base
    // 200, so the last class and last size give 200 + 10 x 2 + 2 = 222. The 100 above is port 1's
    // first count, 100 + 0 + 0.
    EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Count[2][2], 222u);
    // The ordinary quantum set-up.
    EXPECT_EQ(s.QiSetupDone, 1u);
    EXPECT_EQ(s.QuantumRunning, 1u);
    EXPECT_EQ(s.TimeStampRunning, 1u);
    EXPECT_EQ(s.CallbacksRegistered, 1u);
    EXPECT_EQ(s.OrdinaryQi.Interval, 1000u);
    EXPECT_NE(s.Sweep.Blocks, 0u);
    EXPECT_NE(s.Copy.Block, 0u);
    ZIC_ADAPTER a{};
    // The adapter structure is copied on the CE for the same reason as in Snapshot. The fields
    // below are then compared from the copy.
    OnCe([&] { a = CexAdapter(); });
    EXPECT_EQ(a.Mode, 2u);
    EXPECT_EQ(a.Features & (ZIC_FEATURE_PORTS_CHOSEN | ZIC_FEATURE_INTERRUPT_MODE),
              ZIC_FEATURE_PORTS_CHOSEN | ZIC_FEATURE_INTERRUPT_MODE);
    EXPECT_EQ(a.InterruptMask, 0x800007u);
    // Time-outs 1 and 2 at the library's defaults.
    EXPECT_EQ(ce_[1].card->Timeout(1), 170);
    EXPECT_EQ(ce_[1].card->Timeout(2), 40);
    EXPECT_TRUE(DebugLogHas("PnP: " + kCardDeviceId + " class 0x028000 started with VlxCex"));
    EXPECT_TRUE(DebugLogHas("has no driver"));  // the chipset's functions
    // The banner's line, then a dot for each step of phases 2 and 3.
    EXPECT_NE(platform::DisplayText(*ce_[1].machine).find("is initializing\n.\n......"), std::string::npos);
    EXPECT_EQ(CeRestartedAt(), 0);
}

// On a two-processor CE the start's threads, the card's interrupt and the quantum's DPC run side
// by side: the start ends the same way under every seed.
class CexStartupTwoProcessors : public CexStartup, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // The seed is needed by the base constructor, before the parameter interface has been
    // constructed. This works because GoogleTest's GetParam is static and the parameter is set
    // before the fixture is created.
    CexStartupTwoProcessors() : CexStartup(GetParam()) {}
};

TEST_P(CexStartupTwoProcessors, StartsAndReportsBothProcessors) {
    CeStart o;
    o.processors = 2;
    const std::vector<std::uint8_t> report = StartToHandshake(o);
    ASSERT_EQ(report.size(), CeVersionReport::kSize);
    CeVersionReport r;
    ASSERT_EQ(CeVersionReport::Decode(report, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.processorCount, 2u);
    FinishStart();
    const CexState s = Snapshot();
    EXPECT_EQ(s.StartupComplete, 1u);
    EXPECT_EQ(s.ActivePortMask, 3u);
    RunFor(200 * sim::kNsPerMs);  // the span is the point: no restart comes in it
    EXPECT_EQ(CeRestartedAt(), 0);
}

// The parameter is the seed of the simulated world and so picks the interleaving of threads,
// interrupt and DPC. Another interleaving is tried by adding a number here.
INSTANTIATE_TEST_SUITE_P(Seeds, CexStartupTwoProcessors, ::testing::Values(1u, 2u, 3u, 4u));

// The boot qualifiers and the parameters phase 3 reads: in force once the start is done.
TEST_F(CexStartup, BootQualifiersAndPhase3ParametersTakeEffect) {
    CeStart o;
    // The number after CEXFLAGS is hexadecimal and is added to the Debug default: 0x2102 | 0x1F =
    // 0x211F. QIFLAGS goes to a separate field, QiDebug, and NOCHK is seen in ChecksumsOff.
    o.bootOptions = "SYNCHOVERRIDE CEXFLAGS=1F QIFLAGS=3 NOCHK";
    o.registry = [](platform::Registry& r) {
        r.SetDword(kParams, "LocalCeSyserr", 1);
        // With 512 MB the highest page becomes 512 x 256 - 1 = 131071, whatever memory the
        // simulated machine has.
        r.SetDword(kParams, "MemSize", 512);
        r.SetDword(kParams, "QiInterval", 20000);
        r.SetDword(kParams, "ZicFreezeTmo", 77);
    };
    ASSERT_FALSE(StartToHandshake(o).empty());
    FinishStart();
    const CexState s = Snapshot();
    EXPECT_EQ(s.Params.SynchOverride, 1u);
    EXPECT_EQ(s.Params.Debug, 0x2102u | 0x1F);
    EXPECT_EQ(s.Params.QiDebug, 3u);
    EXPECT_EQ(s.Params.BptOnDivergence, 1u);
    EXPECT_EQ(s.ChecksumsOff, 1u);
    EXPECT_EQ(s.HighestPage, 131071u);
    // The registry asked for 20000 and phase 3 brought it down to 10000. This is why the parameter
    // is checked after the whole start and not after loading.
    EXPECT_EQ(s.Params.QiInterval, 10000u);
    ZIC_ADAPTER a{};
    OnCe([&] { a = CexAdapter(); });
    EXPECT_EQ(a.Features & (ZIC_FEATURE_STOP_ON_DIVERGENCE | ZIC_FEATURE_LOCAL_SYSERR),
              ZIC_FEATURE_STOP_ON_DIVERGENCE | ZIC_FEATURE_LOCAL_SYSERR);
    // The first term is the mask of the ordinary start. The two added bits come with the two
    // features checked just above, which that start does not have.
    EXPECT_EQ(a.InterruptMask, 0x800007u | 0x100000 | 0x80000);
    EXPECT_EQ(ce_[1].card->Timeout(3), 77);
}

// What the boot IOP's end sends before a valid STARTUP: each is reported as its row says and the
// wait goes on; the valid STARTUP then completes the start.
struct PollCase {
    // Names the generated test.
    const char* what;
    // A function and not a finished frame, so that the frame is built inside the running test.
    std::function<std::vector<std::uint8_t>()> frame;
    // Serves twice: as the IOP that sends the frame and as the argument expected in the error
    // record.
    int fromIop;
    USHORT kind;  // 0: no record
    const char* text;
};

class CexHandshakePoll : public CexStartup, public ::testing::WithParamInterface<PollCase> {};

TEST_P(CexHandshakePoll, ReportsAndKeepsWaiting) {
    const PollCase& c = GetParam();
    ASSERT_FALSE(StartToHandshake().empty());
    // These two calls take whatever records the start has left at the IOPs. Without them the count
    // of exactly one record below could include an older one.
    SyserrsAt(1);
    SyserrsAt(2);
    // The frame is kept, because the bytes in the error record are compared with it further down.
    const std::vector<std::uint8_t> frame = c.frame();
    SendPriority(c.fromIop, frame);
    RunFor(50 * sim::kNsPerMs);  // the span is the point: the wait goes on
    EXPECT_FALSE(PnpDone());
    // Before the ports are chosen a record goes to both IOPs.
    const std::vector<Syserr> got = SyserrsAt(1);
    // Both IOPs must have the same number of records, including none at all for a case whose kind
    // is 0.
    EXPECT_EQ(SyserrsAt(2).size(), got.size());
    if (c.kind == 0) {
        EXPECT_TRUE(got.empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, c.kind);
        EXPECT_EQ(got[0].record.argument, static_cast<ULONG>(c.fromIop));
        // The control word, the header and at most 32 bytes of the body, as they arrived.
        // (The control word's port bits are the receiving card's.)
        const std::size_t copied = std::min<std::size_t>(frame.size(), 4 + 36 + 32);
        // The copy is at most 4 + 36 + 32 = 72 bytes. A full STARTUP frame of 196 bytes is cut to
        // 72, while a frame without a body ends at 40. The comparison starts at byte 4 to leave
        // out the control word.
        EXPECT_TRUE(std::equal(frame.begin() + 4, frame.begin() + copied, got[0].record.data.begin() + 4));
        // The byte behind the copied part must be zero, so a short frame does not carry older
        // buffer contents into the record.
        EXPECT_EQ(got[0].record.data[copied], 0);
    }
    if (c.text != nullptr) {
        EXPECT_NE(DisplayedAt(c.text), 0) << c.text;
    }
    // A valid STARTUP must still succeed after the bad frame, which proves that the frame neither
    // ended the wait nor left anything behind that spoils the next message.
    FinishStart();
    EXPECT_EQ(Snapshot().StartupComplete, 1u);
}

// The body starts at byte 40 of the frame and its data words at byte 8 of the body. Byte 20 of the
// body is therefore in the fourth word, port 1's third size limit, which turns from 4096 into
// 4097. Code, mask and length stay valid, so the checksum alone gives the frame away.
std::vector<std::uint8_t> BadChecksum() {
    std::vector<std::uint8_t> f = Startup(3);
    f[40 + 20] ^= 1;
    return f;
}
// The body is a sealed STARTUP and only the header's kind is different, so the refusal has to come
// from the kind.
std::vector<std::uint8_t> OtherKind() {
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.xrn = Xrn{27, 25, 0, 1};
    return Frame(4, h, ControlBody(CE_CONTROL_STARTUP, {3}, 156, true));
}
// The header names a control message but no body follows, so there is neither a code nor a
// checksum to read.
std::vector<std::uint8_t> HeaderOnly() {
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.xrn = Xrn{27, 25, 0, 1};
    return Frame(4, h, std::vector<std::uint8_t>{});
}

// Mask 4 sets the bit of a third port, which a CE with ports 1 and 2 does not have. The other
// port's case sends a frame that would be accepted from IOP1, so the source alone is wrong. The
// last rows send the same code to 39 and to 27: the first is passed over without a record and the
// second is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, CexHandshakePoll,
    ::testing::Values(
        PollCase{"MaskZero", [] { return Startup(0); }, 1, CEX_INVALID_COMMAND,
                 "VlxCEX: Received illegal STARTUP request from boot IOP"},
        PollCase{"MaskWithoutAPort", [] { return Startup(4); }, 1, CEX_INVALID_COMMAND,
                 "VlxCEX: Received illegal STARTUP request from boot IOP"},
        PollCase{"FromTheOtherPort", [] { return Startup(3); }, 2, CEX_INVALID_COMMAND_SOURCE,
                 "VlxCEX: Received illegal communication from non-boot IOP"},
        PollCase{"OtherKind", OtherKind, 1, CEX_INVALID_COMMAND, "VlxCEX: Received illegal transport packet"},
        PollCase{"NoBody", HeaderOnly, 1, CEX_INVALID_COMMAND, "VlxCEX: Received illegal CE Control packet"},
        PollCase{"BadChecksum", BadChecksum, 1, CEX_INVALID_CHECKSUM, nullptr},
        // Unchecked with its checksum word 0, a short body would lend its credit blocks from
        // whatever the buffer held before.
        PollCase{"ShortStartupUnchecked", [] { return Startup(3, 100, false); }, 1, CEX_INVALID_COMMAND,
                 "VlxCEX: Received illegal CE Control packet"},
        PollCase{"ToClient39", [] { return Control(CE_CONTROL_SYNCH_REQUEST, {}, 39); }, 1, 0, nullptr},
        PollCase{"OtherCode", [] { return Control(CE_CONTROL_SYNCH_REQUEST, {}); }, 1, CEX_INVALID_COMMAND,
                 "VlxCEX: Received illegal CE Control packet"}),
    [](const ::testing::TestParamInfo<PollCase>& i) { return std::string(i.param.what); });

// The two data words are the condition and how often it is to fire. The start is finished at the
// end to show that a fault-insertion message is served within the wait and does not end it.
TEST_F(CexStartup, FaultInsertionDuringTheWaitIsCarriedOut) {
    CeStart o;
    o.bootOptions = "CEXFIST";
    ASSERT_FALSE(StartToHandshake(o).empty());
    // Condition 187501 armed once: the first of the transport's own points (bit 64).
    SendPriority(1, Control(CE_CONTROL_FAULT_INSERTION, {187501, 1}));
    RunFor(50 * sim::kNsPerMs);  // the span is the point: the start must still be waiting after it
    // The armed conditions are kept as bits in 32-bit words, so bit 64 is bit 0 of word 2.
    EXPECT_NE(Snapshot().FaultInsertion.Armed[2] & 1, 0);
    EXPECT_FALSE(PnpDone());
    FinishStart();
}

// Unlike the loss of the boot IOP in the next test, a requested reset waits the full minute after
// the text. The time is measured from the text on the screen and not from the sending of the
// message.
TEST_F(CexStartup, ResetRequestRestartsTheCeAMinuteLater) {
    ASSERT_FALSE(StartToHandshake().empty());
    SendPriority(1, Control(CE_CONTROL_RESET, {1}));
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt("VlxCEX: Received RESET request from boot IOP") != 0; }));
    const sim::TimeNs shown = DisplayedAt("VlxCEX: Received RESET request from boot IOP");
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 70 * kSec));
    EXPECT_GE(CeRestartedAt() - shown, 60 * kSec);
}

TEST_F(CexStartup, LosingTheBootIopRestartsAfterFifteenSeconds) {
    ASSERT_FALSE(StartToHandshake().empty());
    // The card reports the loss of communication once no port reaches its IOP.
    fabric_.PullCable(1, 1);
    fabric_.PullCable(1, 2);
    // The time of detection is left to the card, so the test waits for the text and starts its 15
    // seconds there.
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt("VlxCEX: Lost communications with boot IOP") != 0; }))
        << "port 1 " << CePortState(1) << "\n" << Story();
    const sim::TimeNs shown = DisplayedAt("VlxCEX: Lost communications with boot IOP");
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 20 * kSec));
    EXPECT_GE(CeRestartedAt() - shown, 15 * kSec);
    EXPECT_LT(CeRestartedAt() - shown, 16 * kSec);
}

// The card is handed over with boot port 3. The start goes the same way as with a lost boot IOP,
// including the delay of 15 seconds, and does not wait for a handshake.
TEST_F(CexStartup, ABootPortTheCardCannotNameIsNoBootIop) {
    BootCe();
    HandOverCard(3);
    StartDevices();
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt("VlxCEX: Lost communications with boot IOP") != 0; }));
    const sim::TimeNs shown = DisplayedAt("VlxCEX: Lost communications with boot IOP");
    // Neither IOP may have received a priority message: without a usable boot port, no version
    // report is sent to some other port instead.
    EXPECT_TRUE(PriorityAt(1).empty());
    EXPECT_TRUE(PriorityAt(2).empty());
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 20 * kSec));
    EXPECT_GE(CeRestartedAt() - shown, 15 * kSec);
}

// The start asks for both ports, and one that fails is not fatal as long as the other becomes
// Active. The CE then runs with the smaller mask and tells the remaining IOP about the failure.
TEST_F(CexStartup, APortThatWillNotActivateLeavesTheCeOnTheOther) {
    // IOP2's end never comes up: CE1's port 2 cannot become Active.
    ASSERT_FALSE(StartToHandshake({}, 1).empty());
    SyserrsAt(1);
    FinishStart();
    const CexState s = Snapshot();
    EXPECT_EQ(s.ActivePortMask, 1u);
    EXPECT_EQ(s.StartupComplete, 1u);
    EXPECT_NE(DisplayedAt("VlxCEX: Could not transition IOP2 ZIC port to ACTIVE"), 0);
    EXPECT_EQ(CePortState(2), zic::PORT_DISABLED);
    // The records were taken before FinishStart, so this list holds just what the activation
    // produced. IOP1 is asked because its link is the one that works.
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_PORT_STATE_TRANSITION);
    EXPECT_EQ(got[0].record.argument, 2u);
    EXPECT_EQ(wire::LoadU32(got[0].record.data.data()), 2u);
    // (port 2's state << 2) | port 1's, read after the failed activation.
    const ULONG states = wire::LoadU32(got[0].record.data.data() + 4);
    // The low two bits are port 1's state. Port 2's part in the bits above is not compared.
    EXPECT_EQ(states & 3, zic::PORT_ACTIVE);
    EXPECT_EQ(CeRestartedAt(), 0);
}

// Mask 2 leaves out the port whose IOP is up, so no port at all can become Active. That is fatal
// even though the boot IOP can still be reached.
TEST_F(CexStartup, NoActivePortRestartsAtOnce) {
    // Only IOP2's port asked for, and IOP2's end never came up.
    ASSERT_FALSE(StartToHandshake({}, 1).empty());
    SendPriority(1, Startup(2));
    const char* text = "VlxCEX: Could not transition any IOP ZIC port to ACTIVE";
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt(text) != 0; }));
    const sim::TimeNs shown = DisplayedAt(text);
    // The wait of up to 2 seconds is longer than the limit of one second checked next, so a late
    // restart is reported by that check with its real delay.
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 2 * kSec));
    EXPECT_LT(CeRestartedAt() - shown, kSec);
}

// ---- Phase 2's and 3's failures ----------------------------------------------------------------------------

struct StartFailureCase {
    // Names the generated test.
    const char* what;
    CeStart start;
    // Handed to HandOverCard; false gives the CE a card that is not configured for CE operation.
    bool ceOperation;
    const char* text;
    bool handshake = false;  // the failure comes after the handshake
    bool breakFirst = false;  // Debug bit 30: a break before the restart
};

class CexStartFailure : public CexStartup, public ::testing::WithParamInterface<StartFailureCase> {};

// A phase 1 failure keeps its text up for a minute, but these failures restart within a second.
// The transport must load without error first, since the faults take effect only when the device
// is started.
TEST_P(CexStartFailure, ShowsItsTextAndRestartsAtOnce) {
    const StartFailureCase& c = GetParam();
    BootCe(c.start);
    ASSERT_TRUE(CexLoaded());
    HandOverCard(1, c.ceOperation);
    StartDevices();
    // Cases with this flag fail only after the ports are chosen, so they need the version report
    // awaited and a STARTUP sent before the text can appear.
    if (c.handshake) {
        ASSERT_FALSE(AwaitVersionReport(1).empty());
        SendPriority(1, Startup(3));
    }
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt(c.text) != 0; }, 5 * kSec)) << c.text << "\n" << Story();
    const sim::TimeNs shown = DisplayedAt(c.text);
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() > shown; }, 2 * kSec));
    EXPECT_LT(CeRestartedAt() - shown, kSec);
    // Checked in both directions: the break must be logged when bit 30 of Debug is set, and must
    // be missing in the other cases.
    EXPECT_EQ(DebugLogHas("break into the debugger"), c.breakFirst);
}

CeStart LongChains() {
    CeStart o;
    o.registry = [](platform::Registry& r) {
        // A chain size of 600 is more than the transport can set up. The start then ends with
        // 0xC000009A, the status for insufficient resources.
        r.SetDword(kParams, "XmtDmaChainSize", 600);
        // 0x40000000 is 1 << 30, the bit that asks for the break. Setting it through OrDebug keeps
        // the default debug bits.
        r.SetDword(kParams, "OrDebug", 0x40000000);
    };
    return o;
}
CeStart Lockstep() {
    CeStart o;
    o.modeWord = 1;
    return o;
}
// The crash-dump path's first MDL cannot be made.
CeStart NoDumpMdl() {
    CeStart o;
    // Fails one allocation with this tag, the next after the hook. It is armed just before the
    // transport loads, so that allocations made earlier in the boot do not use it up. The tag has
    // four characters, the last a blank.
    o.beforeTransport = [] { sim::CurrentMachine()->pool().FailNext(1, PoolTag("Mdl ")); };
    return o;
}

// The resynchronisation's set-up: an excluded range's node, or the platform module area's copy,
// cannot be had.
CeStart NoResyncAllocation(std::size_t bytes) {
    CeStart o;
    o.beforeTransport = [bytes] {
        // The flag must outlive the hook, because the predicate is called long after the hook has
        // returned. Holding it by shared pointer also lets copies of the predicate share one flag,
        // so the failure happens once.
        auto failed = std::make_shared<bool>(false);
        sim::CurrentMachine()->pool().SetFailurePredicate([bytes, failed](ULONG tag, std::size_t size) {
            // The allocation is picked by the transport's tag and its exact size. If the transport
            // makes another allocation of that size earlier, that one fails in its place and the
            // case tests something else.
            if (*failed || tag != CEX_POOL_TAG || size != bytes) return false;
            *failed = true;
            return true;
        });
    };
    return o;
}

// Dual-processor lockstep on two processors: processor 1's credit copies cannot be had.
CeStart DualWithoutCreditCopies() {
    // The credit copies are one allocation holding a record for each class, so the product is the
    // size to fail. Mode and processor count are set afterwards on the returned start.
    CeStart o = NoResyncAllocation(CEX_CREDIT_CLASSES * sizeof(CexCreditRecord));
    o.modeWord = 2;
    o.processors = 2;
    return o;
}

// The two resynchronisation cases show the same text and differ in status: a missing range node
// ends as 0xC0000001, the general failure, while a missing module copy keeps 0xC000009A. The
// lockstep case alone goes through the handshake first.
INSTANTIATE_TEST_SUITE_P(
    Table, CexStartFailure,
    ::testing::Values(
        StartFailureCase{"ChainsTooLong", LongChains(), true, "VlxCEX: Unable to allocate required resources. Status = 0xC000009A", false, true},
        StartFailureCase{"NotForCeOperation", {}, false, "VlxCEX: ZIC adapter is not configured for CE operation"},
        StartFailureCase{"NoCrashDumpMdl", NoDumpMdl(), true, "VlxCEX: Unable to allocate required resources. Status = 0xC000009A"},
        StartFailureCase{"DualNoCreditCopies", DualWithoutCreditCopies(), true,
                         "VlxCEX: VlxCex: Unable to initialize ZIC adapter. Status = 0xC000009A"},
        StartFailureCase{"NoExcludedRange", NoResyncAllocation(sizeof(CexExcludedRange)), true,
                         "VlxCEX: Unable to complete synchronization-related initialization. Status = 0xC0000001"},
        StartFailureCase{"NoPlatformModuleCopy", NoResyncAllocation(0x10000), true,
                         "VlxCEX: Unable to complete synchronization-related initialization. Status = 0xC000009A"},
        // A CE without its guest's tables has no mapping for its local APIC.
        StartFailureCase{"LockstepApicNotMapped", Lockstep(), true, "VlxCEX: Unable to initialize QI mechanism. Status = 0xC000009A", true}),
    [](const ::testing::TestParamInfo<StartFailureCase>& i) { return std::string(i.param.what); });

// Dual-processor lockstep: processor 1's set-up in phase 2, the card's interrupt on processor 1
// alone, and the version report's two processors.
TEST_F(CexStartup, DualProcessorStartPutsTheInterruptOnProcessorOne) {
    // The test stops in the handshake and does not finish the start. Everything checked here must
    // therefore be in place before the CE waits for its boot IOP.
    CeStart o;
    o.modeWord = 2;
    o.processors = 2;
    const std::vector<std::uint8_t> report = StartToHandshake(o);
    ASSERT_EQ(report.size(), CeVersionReport::kSize) << Story();
    CeVersionReport r;
    ASSERT_EQ(CeVersionReport::Decode(report, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.processorCount, 2u);
    const CexState s = Snapshot();
    EXPECT_EQ(s.P1.SetupDone, 1u);
    EXPECT_NE(s.P1.CreditCopies, 0u);
    EXPECT_EQ(s.InternalCount[1], s.Params.P0InternalPDs);
    EXPECT_TRUE(ce_[1].machine->processor(1).noThreads);
    const auto* host = ce_[1].machine->FindAttachment<platform::hal::VlxHalHost>();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->dpInterrupt, nullptr);
    // The mask has a bit for each processor: 2 is 1 << 1, processor 1 without processor 0.
    EXPECT_EQ(host->dpInterrupt->ProcessorEnableMask, KAFFINITY{2});
    EXPECT_EQ(host->dpInterrupt->Vector, s.InterruptVector);
}

// The transport serves a single card. The refusal must leave both the second device object and the
// state of the running card as they were.
TEST_F(CexStartup, ASecondAddDeviceIsRefusedAndLeavesTheFirst) {
    StartToHandshake();
    FinishStart();
    // Kept as a mark of the first device's set-up; an unchanged value afterwards shows that the
    // refused call did not allocate a new set over it.
    const ULONG pools = Snapshot().Heads;
    OnCe([] {
        DEVICE_OBJECT other{};
        EXPECT_EQ(CexAddDevice(platform::kernel::TheMachine().LoadedDriverObject(3), &other), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(other.AttachedDevice, nullptr);
    });
    EXPECT_EQ(Snapshot().Heads, pools);
    EXPECT_EQ(Snapshot().DeviceStarted, 1u);
}

// ---- The shutdown set-power request --------------------------------------------------------------------------

// Code 2 with reason 2 reaches both IOPs before the request completes.
TEST_F(CexStartup, TheShutdownPowerRequestSendsTheShutdownNotice) {
    StartToHandshake();
    FinishStart();
    // Puts both reading positions back, after which the two calls below read up to the present.
    // The search further down then sees only what the shutdown sent, and not messages of the
    // start.
    cursor_[1] = cursor_[2] = nullptr;
    ReceivedAt(1);
    ReceivedAt(2);
    OnCe([] { platform::pnp::PnpShutdown(platform::kernel::TheMachine()); });
    for (int i = 1; i <= 2; ++i) {
        bool notice = false;
        for (const auto& m : ReceivedAt(i)) {
            // The frame is 4 bytes of control word, 36 of header and then the body, so the kind is
            // at 4, the message code at 44 and its first data word at 48. The length test for 52
            // bytes has to come first, as the last read ends there.
            if (m.size() >= 40 + 12 && wire::LoadU32(m.data() + 4) == PACKET_KIND_CE_CONTROL &&
                wire::LoadU32(m.data() + 44) == CE_CONTROL_OS_SHUTDOWN && wire::LoadU32(m.data() + 48) == 2) {
                notice = true;
            }
        }
        EXPECT_TRUE(notice) << "IOP" << i;
    }
    // The notice sent for the power request does not set this flag, so code that reads it must not
    // take it as proof that no notice went out.
    EXPECT_EQ(Snapshot().ShutdownAnnounced, 0u);
}


// ---- The bus driver: the children and the requests to them and to the function device --------------------

const std::string kVideo = "VlxCEX\\Corvantis Video Redirector";
const std::string kKeyboard = "VlxCEX\\Corvantis Keyboard Redirector";
const std::string kMouse = "VlxCEX\\Corvantis Mouse Redirector";

// A wide string list in pool as the child answered it, each NUL kept; frees it.
std::u16string TakeWide(ULONG_PTR information, std::size_t chars) {
    auto* text = reinterpret_cast<const WCHAR*>(information);
    // The length is given and not looked for, since these lists contain NULs inside their text.
    // The caller must count the NULs in, or the comparison misses the end of the list.
    std::u16string out(text, text + chars);
    // The answer belongs to whoever sent the request. It is pool of the CE, so callers run this
    // helper there, and the text is copied before the pool is freed.
    ExFreePool(reinterpret_cast<PVOID>(information));
    return out;
}

// Adds the sending of requests to a completely started CE. Send is for requests that come back;
// SendExpectingReset is for those that end in a restart.
class CexBus : public CexStartup {
protected:
    void Start() {
        StartToHandshake();
        FinishStart();
    }
    // A request to the stack of `id`, sent on the CE and waited for.
    NTSTATUS Send(const std::string& id, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {},
                  ULONG_PTR* information = nullptr) {
        // Starts as pending, so if the device is not found and the assertion leaves the lambda
        // early, the caller's comparison fails too and does not see a success.
        NTSTATUS status = STATUS_PENDING;
        OnCe([&] {
            sim::Machine& m = platform::kernel::TheMachine();
            PDEVICE_OBJECT pdo = platform::pnp::PhysicalDevice(m, id);
            ASSERT_NE(pdo, nullptr) << id;
            status = platform::pnp::SendRequest(pdo, major, minor, fill, information);
        });
        return status;
    }
    // Sends a request that resets the CE, on a CE thread of its own: the four words of the
    // device-removal report at each IOP.
    std::vector<std::vector<ULONG>> SendExpectingReset(const std::string& id, UCHAR major, UCHAR minor,
                                                       std::function<void(PIO_STACK_LOCATION)> fill) {
        sim::Machine* m = ce_[1].machine;
        // The request is not waited for directly, because the CE restarts while it is being
        // handled. The thread gets its own copies of the values, and the end is recognised by the
        // restart.
        Spawn(*m, 12, [m, id, major, minor, fill] {
            platform::pnp::SendRequest(platform::pnp::PhysicalDevice(*m, id), major, minor, fill);
        }, "request");
        EXPECT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }, 5 * kSec)) << Story();
        std::vector<std::vector<ULONG>> out;
        for (int i = 1; i <= 2; ++i) {
            for (const Syserr& r : SyserrsAt(i)) {
                // Other error records may arrive as well and are passed over. The result lists
                // IOP1's reports before IOP2's, so one report at each gives two equal entries.
                if (r.record.kind != CEX_CE_DEVICE_REMOVAL) continue;
                std::vector<ULONG> w(4);
                // The report's four words start at byte 8 of the record. ReadU32 tells whether
                // each could be read, so a record that is too short shows up as a failure.
                for (ULONG k = 0; k < 4; ++k) EXPECT_TRUE(r.record.ReadU32(8 + 4 * k, &w[k]));
                out.push_back(w);
            }
        }
        return out;
    }
};

// The started transport creates its three children in order; the manager asks its bus relations
// and logs each with its description, without a driver.
TEST_F(CexBus, TheStartedTransportNamesItsThreeChildren) {
    Start();
    // The order is part of the contract: the relations list below is indexed by it, and it fixes
    // which child's allocations come first in the allocation tests.
    EXPECT_EQ(platform::pnp::Children(*ce_[1].machine, kCardDeviceId), (std::vector<std::string>{kVideo, kKeyboard, kMouse}));
    for (const char* d : {"Video", "Keyboard", "Mouse"}) {
        const std::string line = std::string("\"Corvantis ") + d + " Redirector\" has no driver";
        EXPECT_TRUE(DebugLogHas(line)) << line << Story();
    }
    // A later bus-relations request gets the children appended behind the entries already there.
    OnCe([&] {
        sim::Machine& m = platform::kernel::TheMachine();
        PDEVICE_OBJECT card = platform::pnp::PhysicalDevice(m, kCardDeviceId);
        ULONG_PTR information = 0;
        ASSERT_EQ(platform::pnp::SendRequest(card, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                                             [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information),
                  STATUS_SUCCESS);
        auto* list = reinterpret_cast<PDEVICE_RELATIONS>(information);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->Count, 3u);
        EXPECT_EQ(list->Objects[0], platform::pnp::PhysicalDevice(m, kVideo));
        EXPECT_EQ(list->Objects[2], platform::pnp::PhysicalDevice(m, kMouse));
        // Length counts bytes and the view counts 16-bit characters, hence the division by 2.
        EXPECT_EQ(std::u16string_view(reinterpret_cast<const char16_t*>(list->Objects[1]->Name.Buffer), list->Objects[1]->Name.Length / 2),
                  u"\\Device\\VlxKeyboard");
        // These are the Windows device types for video, keyboard and mouse.
        EXPECT_EQ(list->Objects[0]->DeviceType, 0x23u);
        EXPECT_EQ(list->Objects[1]->DeviceType, 0x0Bu);
        EXPECT_EQ(list->Objects[2]->DeviceType, 0x0Fu);
        // The sender of a relations query frees the list it gets back.
        ExFreePool(list);
    });
}

// The children's identity answers: identifiers, texts, bus information, device state, the
// target relation and the capabilities.
TEST_F(CexBus, ChildrenAnswerTheirIdentityQueries) {
    Start();
    struct IdCase {
        std::string child;
        int type;
        NTSTATUS status;
        std::u16string text;  // with its NULs
    };
    // Hardware and compatible identifiers are lists, so a second NUL ends them; device and
    // instance identifiers are single strings with one. The NULs are added by hand, as a string
    // built from a literal stops at the first NUL.
    const std::vector<IdCase> ids = {
        {kVideo, BusQueryDeviceID, STATUS_SUCCESS, std::u16string(u"VlxCEX\\Corvantis Video Redirector") + u'\0'},
        {kVideo, BusQueryHardwareIDs, STATUS_SUCCESS, std::u16string(u"VlxCEX\\Corvantis Video Redirector") + u'\0' + u'\0'},
        {kKeyboard, BusQueryCompatibleIDs, STATUS_SUCCESS, std::u16string(u"VlxCEX\\VlxKbd") + u'\0' + u'\0'},
        {kMouse, BusQueryInstanceID, STATUS_SUCCESS, std::u16string(u"VlxKmR_1") + u'\0'},
        {kMouse, BusQueryContainerID, STATUS_NOT_SUPPORTED, {}},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.child + " type " + std::to_string(c.type));
        ULONG_PTR information = 0;
        EXPECT_EQ(Send(c.child, IRP_MJ_PNP, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(c.type); },
                       &information),
                  c.status);
        // Text is taken only after a success, since a refused query leaves no list to read or
        // free.
        if (c.status == STATUS_SUCCESS) OnCe([&] { EXPECT_EQ(TakeWide(information, c.text.size()), c.text); });
    }
    const std::vector<IdCase> texts = {
        {kVideo, DeviceTextDescription, STATUS_SUCCESS, std::u16string(u"Corvantis Video Redirector") + u'\0'},
        {kKeyboard, DeviceTextLocationInformation, STATUS_SUCCESS, std::u16string(u"on the VlxCEX bus") + u'\0'},
        {kKeyboard, 2, STATUS_NOT_SUPPORTED, {}},
    };
    for (const IdCase& c : texts) {
        SCOPED_TRACE(c.child + " text " + std::to_string(c.type));
        ULONG_PTR information = 0;
        EXPECT_EQ(Send(c.child, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT,
                       [&](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(c.type); }, &information),
                  c.status);
        if (c.status == STATUS_SUCCESS) OnCe([&] { EXPECT_EQ(TakeWide(information, c.text.size()), c.text); });
    }
    ULONG_PTR information = 0;
    ASSERT_EQ(Send(kVideo, IRP_MJ_PNP, IRP_MN_QUERY_BUS_INFORMATION, {}, &information), STATUS_SUCCESS);
    OnCe([&] {
        auto* info = reinterpret_cast<PNP_BUS_INFORMATION*>(information);
        const GUID internal = {0x1530EA73, 0x086B, 0x11D1, {0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1}};
        EXPECT_TRUE(info->BusTypeGuid == internal);
        EXPECT_EQ(info->LegacyBusType, 15);
        EXPECT_EQ(info->BusNumber, 1u);
        ExFreePool(info);
    });
    EXPECT_EQ(Send(kMouse, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, PNP_DEVICE_NOT_DISABLEABLE);
    ASSERT_EQ(Send(kKeyboard, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                   [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }, &information),
              STATUS_SUCCESS);
    OnCe([&] {
        auto* list = reinterpret_cast<PDEVICE_RELATIONS>(information);
        EXPECT_EQ(list->Count, 1u);
        EXPECT_EQ(list->Objects[0], platform::pnp::PhysicalDevice(platform::kernel::TheMachine(), kKeyboard));
        ExFreePool(list);
    });
    // Other relations keep the request's status.
    EXPECT_EQ(Send(kKeyboard, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                   [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = RemovalRelations; }),
              STATUS_NOT_SUPPORTED);

    // Capabilities: only version 1 of 64 bytes; bits 15 and above kept.
    struct CapsCase {
        USHORT version, size;
        NTSTATUS status;
    };
    // One accepted form and one step away from it in each field: the wrong version with the right
    // size, and the right version with a size of 60.
    for (const CapsCase& c : {CapsCase{1, 64, STATUS_SUCCESS}, CapsCase{2, 64, STATUS_UNSUCCESSFUL}, CapsCase{1, 60, STATUS_UNSUCCESSFUL}}) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.size));
        DEVICE_CAPABILITIES caps;
        // Filling the structure with ones makes each bit that the child clears visible, and each
        // bit it leaves alone.
        std::memset(&caps, 0xFF, sizeof caps);
        caps.Version = c.version;
        caps.Size = c.size;
        EXPECT_EQ(Send(kVideo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION l) { l->Parameters.DeviceCapabilities.Capabilities = &caps; }),
                  c.status);
        if (c.status != STATUS_SUCCESS) {
            // A refused request must not have touched the structure, so the flags still hold the
            // filling.
            EXPECT_EQ(caps.Flags, 0xFFFFFFFFu);
            continue;
        }
        // Bits 15 and up keep their ones, which gives 0xFFFF8000. The 15 bits below are replaced
        // by 0x00C0, so bits 6 and 7 are set and the others cleared.
        EXPECT_EQ(caps.Flags, 0xFFFF80C0u);
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
        for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceUnspecified);
        EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
        EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
        EXPECT_EQ(caps.D1Latency + caps.D2Latency + caps.D3Latency, 0u);
    }
}

// Query interface: the video child's translator and bus interface; the other children, and an
// interface the video child does not know, keep the request's status.
TEST_F(CexBus, TheVideoChildAnswersItsTranslatorAndBusInterfaces) {
    Start();
    struct Case {
        std::string child;
        GUID guid;
        USHORT size;
        NTSTATUS status;
    };
    const GUID other = {0x12345678, 0x1, 0x2, {0, 1, 2, 3, 4, 5, 6, 7}};
    // The size one byte short must be refused with its own status and not filled in part. The
    // keyboard and mouse are asked with correct sizes, so their refusal depends on the child and
    // not on the request.
    const std::vector<Case> cases = {
        {kVideo, GUID_TRANSLATOR_INTERFACE_STANDARD, sizeof(TRANSLATOR_INTERFACE), STATUS_SUCCESS},
        {kVideo, GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), STATUS_SUCCESS},
        {kVideo, GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD) - 1, STATUS_BUFFER_TOO_SMALL},
        {kVideo, other, sizeof(BUS_INTERFACE_STANDARD), STATUS_NOT_SUPPORTED},
        {kKeyboard, GUID_TRANSLATOR_INTERFACE_STANDARD, sizeof(TRANSLATOR_INTERFACE), STATUS_NOT_SUPPORTED},
        {kMouse, GUID_BUS_INTERFACE_STANDARD, sizeof(BUS_INTERFACE_STANDARD), STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.child + " size " + std::to_string(c.size));
        union {
            TRANSLATOR_INTERFACE translator;
            BUS_INTERFACE_STANDARD bus;
        } answer;
        // The pattern makes any write visible. Both structures begin with their Size, so reading
        // it through the bus member works whichever interface was asked for.
        std::memset(&answer, 0xAB, sizeof answer);
        EXPECT_EQ(Send(c.child, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION l) {
                      l->Parameters.QueryInterface.InterfaceType = &c.guid;
                      l->Parameters.QueryInterface.Size = c.size;
                      l->Parameters.QueryInterface.Version = 1;
                      l->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&answer);
                  }),
                  c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(answer.bus.Size, 0xABABu) << "nothing written";
            continue;
        }
        PDEVICE_OBJECT video = nullptr;
        OnCe([&] { video = platform::pnp::PhysicalDevice(platform::kernel::TheMachine(), kVideo); });
        if (c.guid == GUID_TRANSLATOR_INTERFACE_STANDARD) {
            const TRANSLATOR_INTERFACE& t = answer.translator;
            // Two 16-bit fields and five 32-bit pointers make 4 + 20 = 24 bytes. The bus interface
            // has seven pointers, which gives 4 + 28 = 32.
            EXPECT_EQ(t.Size, 24u);
            EXPECT_EQ(t.Version, 0u);
            EXPECT_EQ(t.Context, video);
            OnCe([&] {
                t.InterfaceReference(t.Context);
                t.InterfaceDereference(t.Context);
                CM_PARTIAL_RESOURCE_DESCRIPTOR source{}, target{};
                source.Type = CmResourceTypePort;
                source.u.Port.Start.QuadPart = 0x1234;
                source.u.Port.Length = 16;
                // The child's resources are the same on both sides of it, so the translation hands
                // back an unchanged copy, which the byte comparison below confirms.
                EXPECT_EQ(t.TranslateResources(t.Context, &source, TranslateChildToParent, 0, nullptr, video, &target), STATUS_SUCCESS);
                EXPECT_EQ(std::memcmp(&source, &target, sizeof source), 0);
                IO_RESOURCE_DESCRIPTOR requirement{};
                requirement.Type = CmResourceTypeMemory;
                requirement.u.Memory.Length = 0x1000;
                // Starts at a value that cannot be the right answer, so the count of 1 must have
                // been written by the call.
                ULONG count = 9;
                PIO_RESOURCE_DESCRIPTOR copy = nullptr;
                EXPECT_EQ(t.TranslateResourceRequirements(t.Context, &requirement, video, &count, &copy), STATUS_TRANSLATION_COMPLETE);
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ(count, 1u);
                EXPECT_EQ(std::memcmp(copy, &requirement, sizeof requirement), 0);
                // The translated requirement comes back as a new pool allocation that the caller
                // has to free.
                ExFreePool(copy);
            });
        } else {
            const BUS_INTERFACE_STANDARD& b = answer.bus;
            EXPECT_EQ(b.Size, 32u);
            EXPECT_EQ(b.Version, 1u);
            EXPECT_EQ(b.Context, video);
            OnCe([&] {
                ULONG space = 0;
                PHYSICAL_ADDRESS bus{}, translated{};
                // There is no real bus behind the child. Its address translation and DMA adapter
                // are refused and its configuration reads and writes transfer 0 bytes, but the
                // entries must still be callable.
                EXPECT_FALSE(b.TranslateBusAddress(b.Context, bus, 4, &space, &translated));
                ULONG registers = 0;
                EXPECT_EQ(b.GetDmaAdapter(b.Context, nullptr, &registers), nullptr);
                UCHAR data[4] = {};
                EXPECT_EQ(b.GetBusData(b.Context, 0, data, 0, 4), 0u);
                EXPECT_EQ(b.SetBusData(b.Context, 0, data, 0, 4), 0u);
            });
        }
    }
}

// Requests that leave everything as it was: one table of device, request and answer.
TEST_F(CexBus, RequestsThatNeitherStopNorResetAnswerAsTheTableSays) {
    Start();
    struct Case {
        std::string device;
        UCHAR major, minor;
        int type, state;
        NTSTATUS status;
    };
    // The rows run in order on one CE, so the video child is started from its START_DEVICE row on.
    // The mouse must stay unstarted until its removal, because removing a started child restarts
    // the CE. Setting D3 is accepted by keyboard and mouse but is left out for the video child,
    // where it causes a restart.
    const std::vector<Case> cases = {
        {kCardDeviceId, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, 0, 0, STATUS_UNSUCCESSFUL},
        {kCardDeviceId, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, 0, 0, STATUS_UNSUCCESSFUL},
        {kCardDeviceId, IRP_MJ_POWER, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping1, STATUS_UNSUCCESSFUL},
        {kCardDeviceId, IRP_MJ_POWER, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemMaximum, STATUS_SUCCESS},
        {kCardDeviceId, IRP_MJ_POWER, IRP_MN_SET_POWER, SystemPowerState, PowerSystemMaximum, STATUS_SUCCESS},
        {kVideo, IRP_MJ_PNP, IRP_MN_START_DEVICE, 0, 0, STATUS_SUCCESS},
        {kVideo, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, 0, 0, STATUS_UNSUCCESSFUL},
        {kVideo, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, 0, 0, STATUS_UNSUCCESSFUL},
        {kVideo, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, 0, 0, STATUS_SUCCESS},
        {kVideo, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, 0, 0, STATUS_SUCCESS},
        {kVideo, IRP_MJ_PNP, IRP_MN_DEVICE_USAGE_NOTIFICATION, DeviceUsageTypePaging, 1, STATUS_SUCCESS},
        {kVideo, IRP_MJ_PNP, 0x18, 0, 0, STATUS_NOT_SUPPORTED},
        {kMouse, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, 0, 0, STATUS_SUCCESS},  // never started
        {kVideo, IRP_MJ_POWER, IRP_MN_WAIT_WAKE, 0, 0, STATUS_NOT_SUPPORTED},
        {kVideo, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE, 0, 0, STATUS_NOT_SUPPORTED},
        {kVideo, IRP_MJ_POWER, IRP_MN_SET_POWER, SystemPowerState, PowerSystemShutdown, STATUS_SUCCESS},
        {kVideo, IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, STATUS_SUCCESS},
        {kVideo, IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceMaximum, STATUS_SUCCESS},
        {kKeyboard, IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        {kMouse, IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, STATUS_SUCCESS},
        {kKeyboard, IRP_MJ_POWER, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3, STATUS_UNSUCCESSFUL},
        {kKeyboard, IRP_MJ_POWER, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceMaximum, STATUS_SUCCESS},
        {kKeyboard, IRP_MJ_POWER, IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemMaximum, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " major " + std::to_string(c.major) + " minor " + std::to_string(c.minor) + " " + std::to_string(c.type) + "/" +
                     std::to_string(c.state));
        EXPECT_EQ(Send(c.device, c.major, c.minor, [&](PIO_STACK_LOCATION l) {
                      // The request parameters share storage, so a usage notification must fill
                      // its own members and leave before the power members are written over them.
                      if (c.minor == IRP_MN_DEVICE_USAGE_NOTIFICATION && c.major == IRP_MJ_PNP) {
                          l->Parameters.UsageNotification.Type = static_cast<DEVICE_USAGE_NOTIFICATION_TYPE>(c.type);
                          l->Parameters.UsageNotification.InPath = static_cast<BOOLEAN>(c.state);
                          return;
                      }
                      l->Parameters.Power.Type = static_cast<POWER_STATE_TYPE>(c.type);
                      // System and device states share storage too. A device state such as
                      // PowerDeviceD3 can therefore be written through SystemState, and Type tells
                      // the receiver how to read it.
                      l->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(c.state);
                  }),
                  c.status);
    }
    RunFor(20 * sim::kNsPerMs);  // the span is the point: no restart comes in it
    EXPECT_EQ(CeRestartedAt(), 0) << Story();
    EXPECT_TRUE(SyserrsAt(1).empty());
}

// A child whose texts cannot all be allocated fails the start: the error form with its status,
// what that child had allocated given back, and the restart. One allocation fails at a time, each
// named by its size and its turn among the children's allocations of that size.
struct ChildAllocationCase {
    const char* what;
    // The size identifies the text, as 16-bit characters with their NULs: the video child's device
    // identifier has 33 characters and one NUL, 34 x 2 = 68. Changing a name in the transport
    // changes these numbers.
    std::size_t size;   // bytes of the text whose allocation fails
    // Needed where children share a size. The 36 bytes of the location text occur once for each
    // child, so turn 3 is the mouse's; 54 bytes occur for video and mouse, so turn 2 is the
    // mouse's description.
    int turn;           // the how-manieth allocation of that size
    // The texts are allocated in the order listed for the table below, so a failing location, the
    // sixth, has five before it, and a failing compatible-identifier list has two.
    std::uint64_t freed;  // the failing child's texts allocated before it
};

class CexBusChildAllocation : public CexBus, public ::testing::WithParamInterface<ChildAllocationCase> {};

TEST_P(CexBusChildAllocation, AChildThatCannotBeCreatedRestartsTheCe) {
    const ChildAllocationCase& c = GetParam();
    BootCe();
    HandOverCard(1, true, 3);
    sim::Machine* m = ce_[1].machine;
    StartDevices();
    ASSERT_FALSE(AwaitVersionReport(1).empty()) << Story();
    bool failed = false;
    int seen = 0;
    std::uint64_t atFailure = 0;  // the tag's live allocations then
    // Installed only once the CE waits in the handshake. The children are created after STARTUP,
    // so allocations from the earlier phases cannot be counted by mistake.
    m->pool().SetFailurePredicate([&, m](ULONG tag, std::size_t size) {
        // The order of the conditions matters: the counter is raised only when the tag and size
        // already match, so it numbers the allocations of this size and not all of them.
        if (failed || tag != CEX_POOL_TAG || size != c.size || ++seen != c.turn) return false;
        failed = true;
        // Taken before the failing allocation would count, so it includes the texts this child
        // already has and those of the children before it.
        atFailure = m->pool().StatsFor(CEX_POOL_TAG).outstanding;
        return true;
    });
    SendPriority(1, Startup(3));
    ASSERT_TRUE(RunUntil([&] { return DisplayedAt("Failed to enumerate required CE devices. Status = 0xC000009A") != 0; }, 5 * kSec))
        << Story();
    EXPECT_TRUE(failed);
    // For the mouse's location, five allocations fewer must remain than at the failure. The texts
    // of the video and keyboard children, which were completed earlier, are not part of the
    // difference.
    EXPECT_EQ(m->pool().StatsFor(CEX_POOL_TAG).outstanding + c.freed, atFailure) << "the child's texts are freed";
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }, 2 * kSec)) << Story();
}

// Text sizes: video 68 (id), 70 (hardware ids), 32, 20, 54, 36 (location); keyboard 74, 76, 30,
// 18, 60, 36; mouse 68, 70, 34, 18, 54, 36.
INSTANTIATE_TEST_SUITE_P(
    Table, CexBusChildAllocation,
    ::testing::Values(ChildAllocationCase{"VideoDeviceId", 68, 1, 0}, ChildAllocationCase{"VideoInstanceId", 20, 1, 3},
                      ChildAllocationCase{"VideoLocation", 36, 1, 5}, ChildAllocationCase{"KeyboardCompatibleIds", 30, 1, 2},
                      ChildAllocationCase{"MouseDescription", 54, 2, 4}, ChildAllocationCase{"MouseLocation", 36, 3, 5}),
    [](const ::testing::TestParamInfo<ChildAllocationCase>& i) { return std::string(i.param.what); });

// Requests that would stop or remove the adapter or a started child, or put it to sleep: the
// screen's line, the device-removal report at both IOPs and the restart.
struct ResetCase {
    const char* what;
    std::string device;
    // Starts the child first through START_DEVICE. A removal needs this to cause a restart, while
    // a stop does so for an unstarted child as well.
    bool startChild;
    UCHAR major, minor;
    int type, state;
    const char* text;
    // The expected report. The first two words are the request's major and minor codes, 27 for
    // Plug and Play and 22 for power. The fourth tells the devices apart: 0 for the card, 2 for
    // video, 3 for keyboard and 4 for mouse. In the children's Plug and Play rows the third is 2
    // if the test started the child and 1 if not.
    std::vector<ULONG> words;
};

class CexBusReset : public CexBus, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(CexBusReset, ReportsTheRemovalAndRestarts) {
    const ResetCase& c = GetParam();
    Start();
    if (c.startChild) {
        ASSERT_EQ(Send(c.device, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
    // The case is captured by value, since the function runs on a thread of the CE. As in the
    // table test above, device states are written through SystemState.
    const auto words = SendExpectingReset(c.device, c.major, c.minor, [c](PIO_STACK_LOCATION l) {
        l->Parameters.Power.Type = static_cast<POWER_STATE_TYPE>(c.type);
        l->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(c.state);
    });
    // Exactly one report at each IOP is demanded, with equal words. A second report for the same
    // request would make the list longer and fail here.
    EXPECT_EQ(words, (std::vector<std::vector<ULONG>>{c.words, c.words})) << Story() << Records();
    EXPECT_NE(DisplayedAt(c.text), 0) << Story();
}

// Sleeping1 and the unspecified state both count as unsupported system states, and the video
// child's D3 is reported with the same text, although that request carries a device state.
INSTANTIATE_TEST_SUITE_P(
    Table, CexBusReset,
    ::testing::Values(
        ResetCase{"ForcedStop", kCardDeviceId, false, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, 0, 0,
                  "VlxCEX: Resetting CEs due to STOP_DEVICE Plug and Play request", {27, 4, 0, 0}},
        ResetCase{"Remove", kCardDeviceId, false, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, 0, 0, "REMOVE_DEVICE Plug and Play request", {27, 2, 0, 0}},
        ResetCase{"SurpriseRemoval", kCardDeviceId, false, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, 0, 0, "SURPRISE_REMOVAL", {27, 23, 0, 0}},
        ResetCase{"StartedChildRemoved", kMouse, true, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, 0, 0, "REMOVE_DEVICE", {27, 2, 2, 4}},
        ResetCase{"ChildStopped", kKeyboard, false, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, 0, 0, "STOP_DEVICE", {27, 4, 1, 3}},
        ResetCase{"ChildSurpriseRemoval", kVideo, true, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, 0, 0, "SURPRISE_REMOVAL", {27, 23, 2, 2}},
        ResetCase{"SleepingSystem", kCardDeviceId, false, IRP_MJ_POWER, IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping1,
                  "VlxCEX: Unsupported system power state requested", {22, 2, 1, 0}},
        ResetCase{"UnspecifiedSystemState", kCardDeviceId, false, IRP_MJ_POWER, IRP_MN_SET_POWER, SystemPowerState, PowerSystemUnspecified,
                  "Unsupported system power state", {22, 2, 0, 0}},
        ResetCase{"VideoToD3", kVideo, false, IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3,
                  "Unsupported system power state", {22, 2, 1, 2}}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return std::string(i.param.what); });

}  // namespace
