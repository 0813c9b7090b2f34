// The default system as vlxsim runs it, with the CEs' own operating systems and the real CE
// transport: CE1 booted by both IOPs and Active, its system-management service reporting itself,
// its device tree as the bus filter leaves it, and the orderly shutdowns of the CE operating
// system and of the CE machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "include/fherr.h"
#include "include/ids.h"
#include "include/syserr.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/cex/cex_state.h"
#include "src/mon/mon/mon.h"
#include "platform/nt/ke.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/fh_hrl_test.h"

namespace {

class RealTransport : public vlxtest::SystemFixture {
protected:
    // The default system, `edit` run on the registry of `machine` first when given; without
    // IOP2 when `oneIop`; with the lines of `ce1Model_` added to CE1's ce-model.txt. CE1 runs
    // alone: the running CE refuses the synchronisation (the HAL's hard status bit 0) and CE2
    // stays Ready (the pair's runs are lockstep_pair_system_test's).
    void Start(const char* machine = nullptr, const std::function<void(platform::Registry&)>& edit = nullptr,
               bool oneIop = false) {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            // A later line of the file holds over an earlier one.
            std::ofstream model(folder_ / ce / "ce-model.txt", std::ios::app);
            model << "SynchRefuse=0x1,0x0,0x0\n";
            ASSERT_TRUE(model.good());
        }
        if (oneIop) std::filesystem::remove_all(folder_ / "IOP2");
        if (!ce1Model_.empty()) {
            std::ofstream model(folder_ / "CE1" / "ce-model.txt", std::ios::app);
            model << ce1Model_ << "\n";
            ASSERT_TRUE(model.good());
        }
        if (machine != nullptr && edit) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / machine / "registry.reg").has_value());
            ASSERT_NO_FATAL_FAILURE(edit(reg));
            ASSERT_EQ(reg.SaveFile(folder_ / machine / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    bool Ce1LogHas(const std::string& text) {
        for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void Act(const std::string& what, const std::string& target) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", what, target, a, error)) << error;
        vlxsim_->Schedule({a});
    }
    ULONG State(const char* iop, ULONG element) {
        ULONG s = 0;
        bool read = false;
        Spawn(*world().FindMachine(iop), 8, [&] {
            s = Mon_StateOf(element);
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return s;
    }
    // Watches, on `iop`, for `count` CE time stamps taken, and sets `seen` then.
    void WatchTimeStamps(const char* iop, ULONG count, bool& seen) {
        Spawn(*world().FindMachine(iop), 8, [count, &seen] {
            while (ScpMsg().ceTimeOfDayMessages < count) {
                LARGE_INTEGER pause;
                pause.QuadPart = -10 * 1000 * 100;  // 100 ms
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
            }
            seen = true;
        });
    }
    // Timeline entries of `machine` from entry `from` on that hold `text`.
    std::size_t Count(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    // The timeline from entry `from` on, for a failure's message.
    std::string Since(std::size_t from) const {
        std::string text;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) text += t[i].machine + "  " + t[i].text + "\n";
        return text;
    }
    // Runs until CE1 is Active on both IOPs and its service has reported itself.
    void RunUntilCe1Serves() {
        ASSERT_TRUE(RunUntil([&] {
            sim::Machine* ce1 = world().FindMachine("CE1");
            return Count("IOP1", "event 0x47D4000D") >= 1 && Count("IOP2", "event 0x47D4000D") >= 1 && ce1->IsRunning() &&
                   vlxsim::CeServiceCountsOf(*ce1).reports >= 1;
        }, 90 * sim::kNsPerSec));
        for (const char* iop : {"IOP1", "IOP2"}) {
            EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
            EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_READY) << iop << ": CE2 stays Ready beside it";
        }
        EXPECT_EQ(models_[1]->firmware()->phase(), cemodel::Phase::OsOwnsCard);
    }

    std::string ce1Model_;  // lines Start adds to CE1's ce-model.txt
};

TEST_F(RealTransport, CeOneBootsWithItsOwnTransportAndItsServiceReportsItself) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    // The card's function driver, as the Plug and Play manager started it.
    std::size_t started = 0;
    for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
        started += line.find("PnP: PCI\\VEN_7A5C&DEV_0003 class 0x028000 started with VlxCex") != std::string::npos;
    }
    EXPECT_GE(started, 1u);
    EXPECT_EQ(Count("IOP1", "event 0x87D40079") + Count("IOP2", "event 0x87D40079"), 0u);
}

// CE1's device tree: the card with its driver, the transport's three children without theirs,
// and none of the CE's own network adapter, SCSI controller and display controller, which the
// bus filter hides; with BASEVIDEO the display controller is seen.
struct TreeCase {
    const char* what;
    std::string model;
    bool display;
};

class RealTransportTree : public RealTransport, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(RealTransportTree, CeOneSeesTheCardAndTheTransportsChildrenButNotTheRedirectedDevices) {
    const TreeCase& c = GetParam();
    ce1Model_ = c.model;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    EXPECT_TRUE(Ce1LogHas("PnP: PCI\\VEN_7A5C&DEV_0003 class 0x028000 started with VlxCex"));
    // The video child has the video redirector's stand-in; the others no driver yet.
    EXPECT_TRUE(Ce1LogHas("\"Corvantis Video Redirector\" started with VideoRedirectorSeam"));
    for (const char* child : {"Keyboard", "Mouse"}) {
        EXPECT_TRUE(Ce1LogHas(std::string("\"Corvantis ") + child + " Redirector\" has no driver")) << child;
    }
    EXPECT_FALSE(Ce1LogHas("class 0x020000"));
    EXPECT_FALSE(Ce1LogHas("class 0x010000"));
    EXPECT_EQ(Ce1LogHas("PnP: PCI\\VEN_5643&DEV_0301 class 0x030000 has no driver"), c.display);
}

INSTANTIATE_TEST_SUITE_P(Table, RealTransportTree,
                         ::testing::Values(TreeCase{"Default", "", false}, TreeCase{"BaseVideo", "BootOptions=BASEVIDEO", true}),
                         [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.what); });

// First boot with both IOPs: CE1 is booted once and stays up, its time stamps reaching both IOPs,
// whatever the order in which its processors take the card's interrupts (the seeds).
class RealTransportSeeds : public RealTransport, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RealTransportSeeds, CeOneIsBootedOnceAndStaysUp) {
    Reseed(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    // Two time stamps on each IOP: CE1 ran on for a minute.
    bool seen1 = false, seen2 = false;
    WatchTimeStamps("IOP1", 2, seen1);
    WatchTimeStamps("IOP2", 2, seen2);
    ASSERT_TRUE(RunUntil([&] { return seen1 && seen2; }, 90 * sim::kNsPerSec));
    EXPECT_EQ(Count("CE1", "power on"), 1u);
    EXPECT_EQ(Count("CE1", "restart"), 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "event 0x47D4000D"), 1u) << iop;
        EXPECT_EQ(Count(iop, "event 0x47D4000E"), 0u) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RealTransportSeeds, ::testing::Values(1u, 2u, 3u));

// An IOP powered off while CE1 runs: the other takes over and CE1 goes on through it; powered on
// again, the IOP joins, is merged, and CE1's time stamps reach it too. Either IOP.
TEST_F(RealTransport, AnIopPowerCycledWhileCeOneRunsIsTakenOverAndJoinsAgain) {
    struct Case {
        const char* gone;
        const char* other;
    };
    for (const Case& c : {Case{"IOP2", "IOP1"}, Case{"IOP1", "IOP2"}}) {
        SCOPED_TRACE(c.gone);
        Reseed(1);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
        const std::size_t from = world_->Timeline().size();
        ASSERT_NO_FATAL_FAILURE(Act("power-off", c.gone));
        ASSERT_TRUE(RunUntil([&] { return Count(c.other, "event 0x47D40010", from) == 1; }, 30 * sim::kNsPerSec));
        const std::size_t off = world_->Timeline().size();
        ASSERT_NO_FATAL_FAILURE(Act("power-on", c.gone));
        ASSERT_TRUE(RunUntil([&] {
            return Count("IOP1", "event 0x47D40001", off) == 1 && Count("IOP2", "event 0x47D40001", off) == 1;
        }, 90 * sim::kNsPerSec)) << Since(from);
        bool seen = false;
        WatchTimeStamps(c.gone, 1, seen);
        ASSERT_TRUE(RunUntil([&] { return seen; }, 90 * sim::kNsPerSec));
        EXPECT_EQ(Count("CE1", "restart", from), 0u);
        for (const char* iop : {"IOP1", "IOP2"}) {
            EXPECT_EQ(Count(iop, "event 0x47D4000E", from), 0u) << iop;
            EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
        }
    }
}

// The operator's counter requests reach CE1's transport through each IOP: 188001 and 188002
// answer with the CE's counter fields, 181044 with CE1's field.
TEST_F(RealTransport, TheOperatorsCounterRequestsAnswerWithTheCesFields) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    struct Case {
        const char* iop;
        const char* request;
        const char* field;
    };
    for (const Case& c : {Case{"IOP1", "188001", "field 180063"}, Case{"IOP1", "188002", "field 180064"},
                          Case{"IOP2", "188001", "field 180063"}, Case{"IOP2", "188002", "field 180064"},
                          Case{"IOP1", "181044", "field 180074"}}) {
        SCOPED_TRACE(std::string(c.iop) + " " + c.request);
        const std::size_t from = world_->Timeline().size();
        ASSERT_NO_FATAL_FAILURE(Act(std::string("request=") + c.request + ",flags=1,phy=1", c.iop));
        const std::string reply = std::string("reply to request ") + c.request + " on " + c.iop + ": response ";
        ASSERT_TRUE(RunUntil([&] { return Count(c.iop, reply, from) == 1; }, 5 * sim::kNsPerSec));
        EXPECT_EQ(Count(c.iop, reply + "0x00000000", from), 1u) << Since(from);
        EXPECT_EQ(Count(c.iop, c.field, from), 1u) << Since(from);
    }
}

// Send chains of 600 pages cannot be allocated: CE1's transport says so on the boot screen and
// restarts the CE, and no boot of CE1 ends.
TEST_F(RealTransport, AnUnallocatableSendChainSizeRestartsCeOneAndNoBootEnds) {
    ASSERT_NO_FATAL_FAILURE(Start("CE1", [](platform::Registry& reg) {
        ASSERT_EQ(reg.SetDword(std::string(kServicesKey) + "VlxCex\\Parameters", "XmtDmaChainSize", 600), STATUS_SUCCESS);
    }));
    ASSERT_TRUE(RunUntil([&] { return Count("CE1", "restarted by its own request") >= 1; }, 30 * sim::kNsPerSec));
    EXPECT_GE(Count("CE1", "display: VlxCEX: Unable to allocate required resources. Status = 0xC000009A"), 1u);
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_EQ(Count(iop, "CE1 booted and running"), 0u) << iop;
}

// A one-IOP system (OvixType 18): IOP1 boots CE1 with IOP set 1, CE1's transport leaves its
// port 2 disabled, and CE1 runs on.
TEST_F(RealTransport, InAOneIopSystemCeOneRunsOnItsFirstPortAlone) {
    ASSERT_NO_FATAL_FAILURE(Start("IOP1", [](platform::Registry& reg) { ASSERT_NO_FATAL_FAILURE(SetOneIop(reg)); }, true));
    ASSERT_TRUE(RunUntil([&] {
        sim::Machine* ce1 = world().FindMachine("CE1");
        return Count("IOP1", "CE1 booted and running") == 1 && ce1->IsRunning() && vlxsim::CeServiceCountsOf(*ce1).reports >= 1;
    }, 60 * sim::kNsPerSec));
    ULONG ports = 0xFF;
    bool read = false;
    Spawn(*world().FindMachine("CE1"), 8, [&] {
        ports = CexS().ActivePortMask;
        read = true;
    });
    ASSERT_TRUE(RunUntil([&] { return read; }));
    EXPECT_EQ(ports, 1u);
    EXPECT_EQ(State("IOP1", ELEMENT_ID_CE1), CE_STATE_ACTIVE);
    EXPECT_EQ(Count("CE1", "restart"), 0u);
}

// vlxsim's shutdown of CE1: its transport's shutdown notice (code 2, reason 2) reaches both IOPs
// before CE1 powers off, so that both remove it and note the end of the CE operating system. An
// ordinary CE: on a lockstep CE the operator's shutdown starts a thread from outside, which the
// entry guard stops (SingleLockstep's guard test).
TEST_F(RealTransport, AShutdownOfCeOneIsAnnouncedToBothIopsBeforeItPowersOff) {
    ce1Model_ = "Mode=ordinary\nProcessorCount=2";
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("shutdown", "CE1"));
    ASSERT_TRUE(RunUntil([&] {
        return Count("IOP1", "event 0x87D40019", from) == 1 && Count("IOP2", "event 0x87D40019", from) == 1;
    }, 30 * sim::kNsPerSec)) << Since(from);
    EXPECT_EQ(Count("CE1", "shut down: power off", from), 1u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "event 0x47D4000E", from), 1u) << iop;
        EXPECT_EQ(Count(iop, "event 0x87D40079", from), 0u) << iop;
        EXPECT_EQ(Count(iop, "event 0xC7D40081", from), 0u) << iop << ": not lost, announced";
    }
}

// vlxsim's crash of CE1: its bug-check callback's record reaches both IOPs first and starts each
// one's fault-handler event, which removes CE1 (its links die as it stops) before the transport reads
// the notices that follow; both IOPs note the CE operating system lost and go on.
TEST_F(RealTransport, ACrashOfCeOneRemovesItAndBothIopsGoOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("crash", "CE1"));
    ASSERT_TRUE(RunUntil([&] {
        return Count("IOP1", "event 0xC7D40081", from) == 1 && Count("IOP2", "event 0xC7D40081", from) == 1;
    }, 30 * sim::kNsPerSec)) << Since(from);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_NE(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
        EXPECT_EQ(Count(iop, "event 0x87D40019", from), 0u) << iop << ": lost, not shut down";
        EXPECT_TRUE(world().FindMachine(iop)->IsRunning()) << iop;
    }
}

// 181030: the CE operating system shuts down in order (the IOPs' 0x87D40063 reaches the CE's
// service), CE1 restarts, both IOPs remove it and end the CE operating system, and CE1 is booted
// again; no bug-check stop is reported.
TEST_F(RealTransport, AnOrderlyShutdownOfTheCeOperatingSystemFinishes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("request=181030", "IOP1"));
    ASSERT_TRUE(RunUntil([&] {
        return Count("IOP1", "event 0x87D40019", from) == 1 && Count("IOP2", "event 0x87D40019", from) == 1 &&
               Count("IOP1", "event 0x47D4006D", from) == 1;
    }, 30 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "event 0x47D4000E", from), 1u) << iop;
        EXPECT_EQ(Count(iop, "event 0x87D40079", from), 0u) << iop;
    }
    std::size_t said = 0;
    for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
        said += line.find("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    // The CE is booted again once it reports ready.
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "event 0x47D4000D", from) >= 1; }, 90 * sim::kNsPerSec));
}

// Platform errors that CE1's transport reports through the poll of the lockstep quanta (marked
// by fault insertion, as on a platform whose controller runs with ECC off): a correctable one is
// recorded by both IOPs' fault handlers as history id 151 and CE1 stays in service; an
// uncorrectable memory error is recorded as id 376, CE1 resets at once and both IOPs remove it.
TEST_F(RealTransport, PlatformErrorsAreRecordedAndAnUncorrectableOneRemovesTheCe) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    // The history records of `iop` holding a descriptor of `id`; the file is read again only once
    // the IOP has announced a written record.
    std::size_t written[2] = {~std::size_t{0}, ~std::size_t{0}};
    montest::HrlFileSeen history[2];
    const auto recordsWith = [&](int i, USHORT id) {
        const std::string iop = i == 0 ? "IOP1" : "IOP2";
        const std::size_t w = Count(iop, "event 0x47E6000E");
        if (w != written[i]) {
            written[i] = w;
            history[i] = montest::ReadHrlFile(folder_ / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl");
            EXPECT_TRUE(history[i].valid) << history[i].error;
        }
        std::size_t n = 0;
        for (const montest::HrlRecordSeen& r : history[i].records) n += std::count(r.ids.begin(), r.ids.end(), id) != 0;
        return n;
    };
    const auto reportWith = [&](ULONG bit) {
        Spawn(*world().FindMachine("CE1"), 8, [bit] {
            CexS().Params.Fist = 1;
            CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + bit - 64, 1);
            CexS().Ils.PlatformErrorInterval = CexS().Params.CorrectableReportDivisor;
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            CexIlsPollPlatformErrors();
            KeLowerIrql(old);
        });
    };
    std::size_t before[2] = {recordsWith(0, CEX_CE_PLATFORM_ERROR), recordsWith(1, CEX_CE_PLATFORM_ERROR)};
    const std::size_t from = world_->Timeline().size();
    reportWith(CEX_FIST_PLATFORM_CORRECTABLE);
    ASSERT_TRUE(RunUntil([&] {
        return recordsWith(0, CEX_CE_PLATFORM_ERROR) > before[0] && recordsWith(1, CEX_CE_PLATFORM_ERROR) > before[1];
    }, 10 * sim::kNsPerSec)) << Since(from);
    for (int i = 0; i < 2; ++i) {
        const char* iop = i == 0 ? "IOP1" : "IOP2";
        EXPECT_EQ(recordsWith(i, CEX_CE_PLATFORM_ERROR), before[i] + 1) << iop;
        EXPECT_EQ(recordsWith(i, FHERR_FATAL_CE_MEMORY_ERROR), 0u) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
        EXPECT_EQ(Count(iop, "event 0x47D4000E", from), 0u) << iop;
    }
    EXPECT_EQ(Count("CE1", "restart", from), 0u);

    const std::size_t fatalFrom = world_->Timeline().size();
    reportWith(CEX_FIST_PLATFORM_UNCORRECTABLE);
    ASSERT_TRUE(RunUntil([&] {
        return recordsWith(0, FHERR_FATAL_CE_MEMORY_ERROR) != 0 && recordsWith(1, FHERR_FATAL_CE_MEMORY_ERROR) != 0 &&
               Count("IOP1", "event 0x47D4000E", fatalFrom) != 0 && Count("IOP2", "event 0x47D4000E", fatalFrom) != 0;
    }, 30 * sim::kNsPerSec)) << Since(fatalFrom);
    EXPECT_GE(Count("CE1", "restart", fatalFrom), 1u) << "the CE reset itself";
    for (int i = 0; i < 2; ++i) {
        const char* iop = i == 0 ? "IOP1" : "IOP2";
        EXPECT_EQ(recordsWith(i, FHERR_FATAL_CE_MEMORY_ERROR), 1u) << iop;
        EXPECT_EQ(Count(iop, "event 0x47D4000E", fatalFrom), 1u) << iop << ": CE1 removed once";
        EXPECT_TRUE(world().FindMachine(iop)->IsRunning()) << iop;
    }
}

}  // namespace
