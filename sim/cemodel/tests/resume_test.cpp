// A running CE suspended with its memory kept through its chipset's power-management control
// word, and where its reset leads SuspendTime later: the real-mode restart code that the patched
// reset entry or the ZIC card's reset page names, with memory, card and links as they were; or,
// when the path ends in the firmware's own code, the model's power-on.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/chipset/chipset.h"
#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/hal/pci.h"
#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

namespace chipset = platform::chipset;
namespace pci = platform::pci;
using cemodel::Phase;

constexpr std::uint32_t kRestartArea = 0x9F000;
constexpr ULONG kMarker = 0x50000;  // a guest page the test fills before the suspend
constexpr ULONG kControl = chipset::kPowerManagementIoBase + chipset::kPmControl;
// A real-mode far jump to offset 0 of the restart area.
constexpr std::uint8_t kPatch[5] = {0xEA, 0x00, 0x00, static_cast<std::uint8_t>((kRestartArea >> 4) & 0xFF),
                                    static_cast<std::uint8_t>(kRestartArea >> 12)};

// How the restart code leaves the halt it was entered on: the test's own exception.
struct Resumed {};

enum class Patch { WithPamOpen, WithPamClosed, None, CardPage };

class CeResume : public CeModelSystem {
protected:
    explicit CeResume(std::uint64_t seed = 1) : CeModelSystem(seed) {}
    void StartCe(ULONG processors) {
        BuildSystem(1, [processors](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "3", error));
            ASSERT_TRUE(m.Set("RestartTime", "100ms", error));
            ASSERT_TRUE(m.Set("ProcessorCount", std::to_string(processors), error));
        });
        StartIop(1);
        StartIop(2);
        ASSERT_TRUE(RunUntil([this] { return Fw(1).LinkIsUp(1) && Fw(1).LinkIsUp(2); }));
        (void)Take(1);
        (void)Take(2);
    }
    sim::Machine& Ce() { return *ce_[1].machine; }
    sim::PhysicalMemory& Memory() { return *Ce().physicalMemory(); }
    void HostBridge(ULONG offset, ULONG value) { pci::ConfigWrite(Ce(), 0, 0, offset, 1, value); }

    // On processor 0 of the CE, as the platform's restart routine runs: the restart code bound,
    // the patch written as `patch` says, the sleep asked for, the processor halted. Answers once
    // the restart code has left the halt or the CE has gone down.
    void Suspend(Patch patch, bool bind = true) {
        sim::Machine& m = Ce();
        if (bind) {
            ASSERT_TRUE(cpu::BindRealMode(m, kRestartArea, [this](const cpu::RealModeEntry& e) {
                entry_ = e;
                hashAtEntry_ = Memory().Hash();
                throw Resumed{};
            }));
        }
        // The other processors held first, as the software that suspends its CE holds them.
        for (ULONG n = 1; n < m.processors().size(); ++n) {
            if (cpu::ProcessorHalted(m, n)) continue;
            world().RequestInterrupt(m.processor(n), 28, [] { cpu::HaltProcessor(); });
            ASSERT_TRUE(RunUntil([&] { return cpu::ProcessorHalted(m, n); }));
        }
        std::vector<std::uint8_t> marker(4096);
        for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<std::uint8_t>(i * 13 + 1);
        Memory().Write(kMarker, marker);
        bool done = false;
        world().RequestInterrupt(m.processor(0), 28, [&, patch] {
            try {
                if (patch == Patch::WithPamOpen) HostBridge(0x59, 0x30);
                if (patch == Patch::WithPamOpen || patch == Patch::WithPamClosed) Memory().Write(chipset::kResetEntryPhysical, kPatch);
                if (patch == Patch::WithPamOpen) HostBridge(0x59, 0x10);
                if (patch == Patch::CardPage) {
                    const platform::pci::Function* card = pci::Find(m, 0, zic::kDefaultPciSlot);
                    pci::ConfigWrite(m, 0, zic::kDefaultPciSlot, zic::kExpansionRomRegister, 4, zic::kResetRouteRom);
                    Memory().Write(card->memoryBase + zic::kResetPageOffset + 0xFF0, kPatch);
                }
                hashBefore_ = Memory().Hash();
                suspendedAt_ = world().Now();
                pci::ClearWriteHistory(m);
                pci::PortWrite(m, kControl, 2, 0x0C00);
                pci::PortWrite(m, kControl, 2, 0x2C00);
                cpu::HaltProcessor();
            } catch (const Resumed&) {
                resumedAt_ = world().Now();
                irqlAfter_ = m.processor(0).irql;
            }
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done || !m.IsRunning(); }));
    }

    std::optional<cpu::RealModeEntry> entry_;
    std::uint64_t hashBefore_ = 0, hashAtEntry_ = 0;
    sim::TimeNs suspendedAt_ = 0, resumedAt_ = 0;
    KIRQL irqlAfter_ = 0;
};

class CeResumeBy : public CeResume, public ::testing::WithParamInterface<std::tuple<Patch, std::uint64_t>> {
protected:
    CeResumeBy() : CeResume(std::get<1>(GetParam())) {}
};

// The patch written with PAM0 open leads to the restart area; so does the card's reset page,
// whatever the reset entry holds. Memory, card, links and firmware are as they were: no restart,
// no card reset, no CeReady. The other processors wait for a start-up interrupt.
TEST_P(CeResumeBy, APatchedResetEntryOrTheCardsResetPageResumesAtTheRestartAreaWithMemoryKept) {
    const Patch patch = std::get<0>(GetParam());
    const cpu::RealModeRoute route = patch == Patch::CardPage ? cpu::RealModeRoute::kResetPage : cpu::RealModeRoute::kResetEntry;
    ASSERT_NO_FATAL_FAILURE(StartCe(2));
    ASSERT_NO_FATAL_FAILURE(Suspend(patch));
    ASSERT_TRUE(entry_.has_value());
    EXPECT_EQ(entry_->processor, 0u);
    EXPECT_EQ(entry_->physical, kRestartArea);
    EXPECT_EQ(entry_->route, route);
    EXPECT_EQ(hashAtEntry_, hashBefore_) << "memory is kept across the suspend";
    EXPECT_GE(resumedAt_ - suspendedAt_, models_[1]->settings().suspendTime);
    EXPECT_EQ(irqlAfter_, 28) << "the halt puts back the level it raised";
    const cemodel::SuspendLog& log = models_[1]->suspendLog();
    EXPECT_EQ(log.suspends, 1u);
    EXPECT_EQ(log.resumes, 1u);
    EXPECT_EQ(log.coldBoots, 0u);
    EXPECT_FALSE(log.suspended);
    EXPECT_TRUE(cpu::WaitingForStartUp(Ce(), 1));
    EXPECT_TRUE(cpu::ProcessorHalted(Ce(), 1));
    // Processor 0 came back from a reset: its state is the reset's.
    cpu::SimCpu& c = cpu::CeProcessor::Find(Ce())->cpu();
    EXPECT_TRUE(c.State().halted);
    EXPECT_EQ(c.State().cr3, 0u);
    EXPECT_LT(c.Tsc(), 1000000u);
    // The history holds the two control writes and the halt, in order.
    const auto h = pci::WriteHistory(Ce());
    ASSERT_GE(h.size(), 3u);
    EXPECT_EQ(h[0].kind, pci::WriteKind::Port);
    EXPECT_EQ(h[0].value, 0x0C00u);
    EXPECT_EQ(h[1].value, 0x2C00u);
    EXPECT_EQ(h[2].kind, pci::WriteKind::Halt);
    RunFor(50 * sim::kNsPerMs);  // the span is the point: a card reset or a CeReady would show within it
    EXPECT_TRUE(Ce().IsRunning());
    EXPECT_EQ(Fw(1).restarts(), 0u);
    EXPECT_EQ(Fw(1).phase(), Phase::Running);
    EXPECT_TRUE(Fw(1).LinkIsUp(1) && Fw(1).LinkIsUp(2));
    EXPECT_EQ(DebugLinesWith(1, "port 1 down") + DebugLinesWith(1, "port 2 down"), 0u);
    EXPECT_TRUE(Only(Take(1), CE_CONTROL_READY).empty());
    EXPECT_TRUE(Only(Take(2), CE_CONTROL_READY).empty());
    std::vector<std::uint8_t> marker(4096);
    Memory().Read(kMarker, marker);
    EXPECT_EQ(marker[1], 14u);
    // A CE suspends and resumes as often as it is asked.
    entry_.reset();
    ASSERT_NO_FATAL_FAILURE(Suspend(patch));
    ASSERT_TRUE(entry_.has_value());
    EXPECT_EQ(entry_->route, route);
    EXPECT_EQ(log.suspends, 2u);
    EXPECT_EQ(log.resumes, 2u);
}
// Two processors, the second held in its halt: under several seeds.
INSTANTIATE_TEST_SUITE_P(Route, CeResumeBy,
                         ::testing::Combine(::testing::Values(Patch::WithPamOpen, Patch::CardPage),
                                            ::testing::Values(std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{4242})));

struct ColdCase {
    Patch patch;
    bool bound;
    const char* route;
};
class CeColdBootBy : public CeResume, public ::testing::WithParamInterface<ColdCase> {};

// Negative controls: a patch written while PAM0 keeps the shadow write-protected does not reach
// DRAM, and a reset entry never patched holds the firmware's own code; a patch that names an area
// where no restart code is bound leads nowhere the CE can run. Each resume is the model's
// power-on (no restart code runs, memory cleared, the CE ready again on its links).
TEST_P(CeColdBootBy, AResetPathThatReachesNoRestartCodeColdBoots) {
    ASSERT_NO_FATAL_FAILURE(StartCe(1));
    ASSERT_NO_FATAL_FAILURE(Suspend(GetParam().patch, GetParam().bound));
    EXPECT_FALSE(entry_.has_value());
    const cemodel::SuspendLog& log = models_[1]->suspendLog();
    EXPECT_EQ(log.coldBoots, 1u);
    EXPECT_EQ(log.resumes, 0u);
    EXPECT_EQ(log.lastRoute, GetParam().route);
    // After RestartTime it powers on, its memory cleared, and reports itself ready.
    std::vector<FromCe> ready;
    ASSERT_TRUE(RunUntil([&] {
        for (const FromCe& f : Only(Take(1), CE_CONTROL_READY)) ready.push_back(f);
        for (const FromCe& f : Only(Take(2), CE_CONTROL_READY)) ready.push_back(f);
        return !ready.empty();
    }, 2 * sim::kNsPerSec)) << [&] {
        std::string all;
        for (const auto& l : Ce().DebugLines()) all += l;
        for (const auto& t : world().Timeline()) all += t.machine + ": " + t.text + "\n";
        return all;
    }();
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    std::vector<std::uint8_t> marker(4096, 0xFF);
    Memory().Read(kMarker, marker);
    EXPECT_EQ(marker, std::vector<std::uint8_t>(4096, 0));
    EXPECT_FALSE(cpu::RealModeBound(Ce(), kRestartArea)) << "the cold boot drops what the last boot bound";
}
INSTANTIATE_TEST_SUITE_P(Control, CeColdBootBy,
                         ::testing::Values(ColdCase{Patch::WithPamClosed, true, "cold boot: the reset entry holds the firmware's own code"},
                                           ColdCase{Patch::None, true, "cold boot: the reset entry holds the firmware's own code"},
                                           ColdCase{Patch::WithPamOpen, false, "cold boot: no restart code at 0x9F000"}));

}  // namespace
}  // namespace cemodeltest
