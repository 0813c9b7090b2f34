// A one-IOP system (OvixType 18) as vlxsim runs it: IOP1 with its drivers, two CEs with their
// firmware models. The CE links come up as the SCP's CSI link watch and the CEs' path opens
// bring them, and what the SCP sends reaches the CEs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <tuple>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/net/network.h"
#include "sim/bootdrv/boot_drivers.h"
#include "sim/cemodel/ce_model.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scptod.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/zicx.h"
#include "sim/runner/tests/system_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;

class RunnerOneIop : public vlxtest::SystemFixture {
protected:
    // `edit` changes IOP1's registry; without one the CEs are not booted (auto-boot off).
    // `ceSettings` are CE model settings {CE, name, value}; `service` loads the stand-in of the
    // IOP's system-management service.
    void Build(const std::function<void(platform::Registry&)>& edit = nullptr,
               const std::vector<CeSetting>& ceSettings = {}, bool service = false) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem(
            [&](const std::string&, platform::Registry& reg) {
                ASSERT_NO_FATAL_FAILURE(SetOneIop(reg));
                if (edit) {
                    edit(reg);
                } else {
                    LeaveCesUnbooted(reg);
                }
            },
            {"IOP1"}));
        fs::remove_all(folder_ / "IOP2");
        StartSystem(ceSettings, service ? std::optional<sim::DriverSpec>(vlxsim::IopVsmServiceSeam()) : std::nullopt,
                    true, beforePowerOn_);
        iop_ = world().FindMachine("IOP1");
    }
    // The monitor's state of CE c's link on IOP1.
    ULONG LinkState(int c) { return StateOf(CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c))); }
    // The monitor's state of `element` on IOP1; kNotRead when the thread that reads it has not run.
    static constexpr ULONG kNotRead = 0xFFFFFFFF;
    ULONG StateOf(ULONG element) {
        auto seen = std::make_shared<ULONG>(kNotRead);
        Spawn(*iop_, 8, [seen, element] { *seen = Mon_StateOf(element); });
        RunFor(sim::kNsPerMs);
        return *seen;
    }
    std::vector<std::vector<std::u16string>> Events(ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<std::vector<std::u16string>> found;
        if (platform::ReadEventLogFile(folder_ / "IOP1" / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r.strings);
        }
        return found;
    }

    std::function<void()> beforePowerOn_;  // changes to the system's files
    sim::Machine* iop_ = nullptr;
};

// The SCP's control message setting a CE's clock, sent from IOP1 to CE c as the SCP sends its
// own (client 25 to the CE firmware), answered by what the CE's transport and firmware took.
void SendTimeOfDay(ULONG ce) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(CE_TIME_OF_DAY_SIZE, 0);
    ASSERT_NE(p, nullptr);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, CE_TIME_OF_DAY_SIZE);
    const USHORT fields[8] = {0x20, 0x26, 0x12, 0x18, 0x05, 0x03, 0x30, 0x00};
    for (int i = 0; i < 8; ++i) wire::StoreU16(body + CE_TIME_OF_DAY_FIELDS + 2 * i, fields[i]);
    ASSERT_TRUE(SealCeControlMessage(std::span(body, CE_TIME_OF_DAY_SIZE), CE_CONTROL_TIME_OF_DAY_SET));
    p->node = ce;
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = CE_TIME_OF_DAY_SIZE;
    p->header.xrn.sourceClientId = 25;
    p->header.xrn.destinationClientId = CLIENT_ID_CE_FIRMWARE;
    if (VlxIopx_SendPacket(p) != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
}

TEST_F(RunnerOneIop, TheCeLinksComeOnlineAndTheScpsMessagesReachTheCes) {
    Build();
    ASSERT_TRUE(RunUntil([&] {
        for (int c = 1; c <= 2; ++c) {
            if (LinkState(c) != LINK_STATE_ONLINE || models_[c]->firmware() == nullptr ||
                !models_[c]->firmware()->LinkIsUp(1)) {
                return false;
            }
        }
        return Events(0x47D4009B).size() >= 2;
    }, 30 * sim::kNsPerSec));
    // The SCP's link watch made the links Ready; each CE's path open brought its own Online.
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(LinkState(c), LINK_STATE_ONLINE) << "CE" << c;
        ASSERT_NE(models_[c]->firmware(), nullptr);
        EXPECT_TRUE(models_[c]->firmware()->LinkIsUp(1));
    }
    // Both CEs reported ready to the one IOP.
    EXPECT_EQ(Events(0x47D4009B).size(), 2u);
    Spawn(*iop_, 8, [] {
        SendTimeOfDay(ELEMENT_ID_CE1);
        SendTimeOfDay(ELEMENT_ID_CE2);
    });
    ASSERT_TRUE(RunUntil([&] { return models_[1]->firmware()->clockSet() && models_[2]->firmware()->clockSet(); }));
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("CE" + std::to_string(c));
        EXPECT_TRUE(models_[c]->firmware()->clockSet());
        EXPECT_GE(models_[c]->received().accepted, 1u);
        EXPECT_TRUE(models_[c]->received().refused.empty());
    }

    // CE2 powered off by the operator stops nothing: CE1 still hears the IOP.
    std::vector<vlxsim::Action> actions(1);
    std::string error;
    ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", "power-off", "CE2", actions[0], error))
        << error;
    vlxsim::ScheduleActions(world(), *fabric_, actions);
    ASSERT_TRUE(RunUntil([&] { return !world().FindMachine("CE2")->IsRunning(); }));
    RunFor(sim::kNsPerSec);  // a second in which CE2's loss stops nothing
    EXPECT_FALSE(world().FindMachine("CE2")->IsRunning());
    EXPECT_TRUE(iop_->IsRunning());
    const ULONG before = models_[1]->received().accepted;
    Spawn(*iop_, 8, [] { SendTimeOfDay(ELEMENT_ID_CE1); });
    ASSERT_TRUE(RunUntil([&] { return models_[1]->received().accepted > before; }));
    EXPECT_EQ(models_[1]->received().accepted, before + 1);

    // CE2's link taken out (as the fault handler's removal will): its drain ends.
    NTSTATUS status = STATUS_PENDING;
    Spawn(*iop_, 8, [&] {
        VlxIopx_SynchronizeExecution(nullptr, [](PVOID s) -> BOOLEAN {
            *static_cast<NTSTATUS*>(s) = Iopx_SetPathState(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE2), LINK_STATE_OFFLINE);
            return TRUE;
        }, &status);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(LinkState(2), LINK_STATE_OFFLINE);
    ZicxState* z = nullptr;
    Spawn(*iop_, 8, [&] { z = ZicxCurrent(); });
    RunFor(sim::kNsPerMs);
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(RunUntil([&] { return !z->drainUnderWay[1] && z->drainsEnded != 0; }, 10 * sim::kNsPerSec));
    EXPECT_FALSE(z->drainUnderWay[1]);
    EXPECT_GE(z->drainsEnded, 1u);
    EXPECT_TRUE(iop_->IsRunning());
}


// A client of IOP1 that watches for the CEs' activity.
struct ActivityWatch : platform::ImageData {
    ULONG calls = 0;
};
void ClientReceive(UCHAR, IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }
void ClientCeActivity(UCHAR) { ++platform::CurrentImageData<ActivityWatch>().calls; }
NTSTATUS ClientJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS ClientMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }

std::vector<std::uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Logged(const fs::path& debugLog, const std::string& text) {
    std::ifstream in(debugLog);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A cold boot of both CEs on the one IOP (MultiBootFlag 1, CeInstallPending 1): the module and
// the boot sector in each CE's memory, the boot script's requests served (one disk read left
// pending by its driver and completed later), the relay passed on, the version report in the
// records, the CEs, their links and the IOP Active, the clients told, CeStartup with IOP set 1,
// and CeInstallPending written back as 0. CE2's BIOS counts more memory than its operating system.
TEST_F(RunnerOneIop, ACeBootTakesBothCesToActive) {
    const std::string services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
    Build(
        [&](platform::Registry& reg) {
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "MultiBootFlag", 1);
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "CeInstallPending", 1);
            reg.SetDword(services + bootdrv::kDiskServiceName + "\\Parameters", "PendRequest", 3);
        },
        {{1, "Relay", "11,22,33,44"}, {2, "Relay", "11,22,33,44"}, {2, "MemorySizeKb", "1048576"}});
    Spawn(*iop_, 8, [] {
        ASSERT_EQ(VlxMon_RegisterClient(40, ClientReceive, ClientJoin, ClientMerge, nullptr, nullptr, ClientCeActivity, nullptr),
                  STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] {
        for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            if (StateOf(e) != ELEMENT_STATE_ACTIVE || StateOf(CeIopLinkId(ELEMENT_ID_IOP1, e)) != LINK_STATE_ACTIVE) return false;
        }
        if (StateOf(ELEMENT_ID_IOP1) != IOP_STATE_ACTIVE || Events(0x47D4000D).size() < 2 || Events(0x87D400CD).empty() ||
            Events(0x87D40085).empty()) {
            return false;
        }
        platform::Registry written;
        return !written.LoadFile(folder_ / "IOP1" / "registry.reg").has_value() &&
               written.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "CeInstallPending") == 0u;
    }, 60 * sim::kNsPerSec));

    ULONG states[3]{}, links[2]{}, registration = 0, activityCalls = 0, osMemory[2]{}, processors = 0;
    ULONGLONG activated[2]{};
    bool transportRevision = false;
    bootdrv::BootDriverRecord disk, keyboard;
    Spawn(*iop_, 8, [&] {
        states[0] = Mon_StateOf(ELEMENT_ID_CE1);
        states[1] = Mon_StateOf(ELEMENT_ID_CE2);
        states[2] = Mon_StateOf(ELEMENT_ID_IOP1);
        for (ULONG c = 1; c <= 2; ++c) {
            links[c - 1] = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1, c));
            osMemory[c - 1] = CeRecord_Word(c, CEREC_OS_MEMORY_KB);
            activated[c - 1] = Scp_GetCeTimeStamp(c);
        }
        registration = Mon().clients[40].registrationState;
        activityCalls = platform::CurrentImageData<ActivityWatch>().calls;
        processors = CeBoot_ProcessorCount();
        // CE1's five firmware records, then the six of the version report, in that order.
        const std::pair<ULONG, ULONG> order[] = {{262, 1}, {263, 1}, {265, 1}, {39, 1}, {264, 1}, {260, 5},
                                                 {261, 5}, {264, 5}, {274, 5}, {275, 5}, {276, 5}};
        int last = -1;
        transportRevision = true;
        for (const auto& [component, element] : order) {
            int at = -1;
            for (int i = 0; i < kMonRevisionCount; ++i) {
                const ComponentVersionRecord& r = Mon().revisions[i];
                if (r.componentId == component && r.elementId == element) at = i;
            }
            transportRevision = transportRevision && at > last;
            last = at;
        }
        transportRevision = transportRevision && Mon_FindComponentRevision(262, ELEMENT_ID_CE2) != nullptr;
        const bootdrv::BootDriverState& b = bootdrv::BootDrivers();
        disk.requests = b.disk.requests;
        disk.pended = b.disk.pended;
        disk.completedLater = b.disk.completedLater;
        disk.starts = b.disk.starts;
        disk.ends = b.disk.ends;
        disk.lastEndArgument = b.disk.lastEndArgument;
        keyboard.requests = b.keyboard.requests;
        keyboard.ends = b.keyboard.ends;
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(states[0], ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(states[1], ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(states[2], IOP_STATE_ACTIVE);
    EXPECT_EQ(links[0], LINK_STATE_ACTIVE);
    EXPECT_EQ(links[1], LINK_STATE_ACTIVE);
    EXPECT_NE(activated[0], 0u);
    EXPECT_NE(activated[1], 0u);
    EXPECT_EQ(registration, static_cast<ULONG>(MON_CLIENT_REGISTERED_CE_ACTIVE));
    EXPECT_EQ(activityCalls, 1u);
    // The CE machines are the hardware their models describe: two processors each.
    for (const char* ce : {"CE1", "CE2"}) EXPECT_EQ(world().FindMachine(ce)->ProcessorCount(), 2) << ce;
    EXPECT_EQ(world().FindMachine("CE2")->physicalMemory()->Size(), 1ull << 30);
    EXPECT_EQ(osMemory[0], 32768u);
    EXPECT_EQ(osMemory[1], 32768u);
    EXPECT_EQ(processors, 2u);
    EXPECT_TRUE(transportRevision);
    // The boot sector, then the script's two reads, the second left pending and completed later.
    EXPECT_EQ(disk.requests, 3u);
    EXPECT_EQ(disk.pended, 1u);
    EXPECT_EQ(disk.completedLater, 1u);
    EXPECT_EQ(disk.starts, 1u);
    EXPECT_EQ(disk.ends, 1u);
    EXPECT_EQ(disk.lastEndArgument, 1u);
    EXPECT_EQ(keyboard.requests, 1u);
    EXPECT_EQ(keyboard.ends, 1u);

    // Each CE's memory holds the module at its load address and the disk's first sector at 7C00.
    const std::vector<std::uint8_t> module = FileBytes(folder_ / "IOP1" / "Windows" / "System32" / "VlxCeP16.bin");
    const std::vector<std::uint8_t> disk0 = FileBytes(folder_ / "IOP1" / "disks" / "boot.img");
    ASSERT_GT(module.size(), 103u);
    ASSERT_GE(disk0.size(), 512u);
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("CE" + std::to_string(c));
        // Physical addresses of the CE's memory: 9000:0000 and 0000:7C00.
        const std::uint8_t* memory = models_[c]->firmware()->memory().RamBytes(0, 0x100000);
        EXPECT_TRUE(std::equal(module.begin(), module.end(), memory + 0x90000));
        EXPECT_TRUE(std::equal(disk0.begin(), disk0.begin() + 512, memory + 0x7C00));
        EXPECT_EQ(models_[c]->firmware()->iopSet(), 1u);
        const fs::path log = folder_ / ("CE" + std::to_string(c)) / "debug.log";
        EXPECT_TRUE(Logged(log, "rx CeStartup code=42 port=1 iopset=1"));
        EXPECT_TRUE(Logged(log, "rx CeBiosReply code=35 port=1 int=0x16"));
        EXPECT_TRUE(Logged(log, "rx CeBiosReply code=35 port=1 int=0x99 ax=0x0200"));
        EXPECT_TRUE(Logged(log, "rx CeRelayMessage code=17 port=1"));
    }
    EXPECT_EQ(Events(0x47D4000B).size(), 2u);  // Booting
    EXPECT_EQ(Events(0x47D4000D).size(), 2u);  // booted
    EXPECT_EQ(Events(0xC7D4000C).size(), 0u);
    EXPECT_EQ(Events(0x87D400CD).size(), 1u);  // the BIOS memory sizes differ: a warning
    EXPECT_EQ(Events(0x87D40085).size(), 1u);  // CE2's two memory sizes differ
    EXPECT_EQ(Events(0x87D40084).size(), 0u);
    platform::Registry reg;
    ASSERT_FALSE(reg.LoadFile(folder_ / "IOP1" / "registry.reg").has_value());
    EXPECT_EQ(reg.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "CeInstallPending"), 0u);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}


// The boot's ways out as the operator sees them on the one IOP.
struct BootFailure {
    const char* name;
    std::vector<std::tuple<int, std::string, std::string>> ceSettings;
    ULONG pendMilliseconds;  // the disk driver's second request left pending this long (0: none)
    bool emptyDisk;          // disks/boot.img holds no sector
    bool iopStops;
    std::vector<std::pair<ULONG, int>> events;  // code, count (negative: at least its magnitude)
    std::vector<std::pair<int, std::string>> ceLogs;  // CE, a line its debug log holds
    ULONG activeCes;                                  // mask of the CEs Active at the end
};

void PrintTo(const BootFailure& c, std::ostream* os) { *os << c.name; }

class RunnerOneIopBootFailure : public RunnerOneIop, public ::testing::WithParamInterface<BootFailure> {};

TEST_P(RunnerOneIopBootFailure, EndsAsTheOperatorSeesIt) {
    const BootFailure& c = GetParam();
    const std::string services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
    if (c.emptyDisk) beforePowerOn_ = [this] { fs::resize_file(folder_ / "IOP1" / "disks" / "boot.img", 0); };
    Build(
        [&](platform::Registry& reg) {
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "MultiBootFlag", 1);
            // The boot alone: a CE left out waits for its service before any synchronisation.
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "DelayCeSynch", 1);
            if (c.pendMilliseconds != 0) {
                reg.SetDword(services + bootdrv::kDiskServiceName + "\\Parameters", "PendRequest", 2);
                reg.SetDword(services + bootdrv::kDiskServiceName + "\\Parameters", "PendMilliseconds", c.pendMilliseconds);
            }
        },
        c.ceSettings);
    const auto activeMask = [&] {
        ULONG active = 0;
        for (ULONG ce = 1; ce <= 2; ++ce) active |= StateOf(ce) >= ELEMENT_STATE_ACTIVE ? 1u << (ce - 1) : 0u;
        return active;
    };
    // Until the IOP stops, or the events, the CEs' lines and the CEs Active are as the case ends.
    ASSERT_TRUE(RunUntil([&] {
        if (c.iopStops || iop_->LastBugCheck().has_value()) return iop_->LastBugCheck().has_value();
        for (const auto& [code, count] : c.events) {
            if (static_cast<int>(Events(code).size()) < (count >= 0 ? count : -count)) return false;
        }
        for (const auto& [ce, line] : c.ceLogs) {
            if (!Logged(folder_ / ("CE" + std::to_string(ce)) / "debug.log", line)) return false;
        }
        return activeMask() == c.activeCes;
    }, 60 * sim::kNsPerSec));
    EXPECT_EQ(iop_->LastBugCheck().has_value(), c.iopStops);
    if (c.iopStops) {
        // The boot stopped it: the SCP's internal error in the boot's wait for its driver.
        EXPECT_TRUE(Logged(folder_ / "IOP1" / "debug.log", "reported by component 25 at src\\mon\\ceboot"));
        EXPECT_TRUE(Logged(folder_ / "IOP1" / "debug.log", "status 0xC7EC0015"));
        return;
    }
    for (const auto& [code, count] : c.events) {
        const int seen = static_cast<int>(Events(code).size());
        if (count >= 0) {
            EXPECT_EQ(seen, count) << std::hex << code;
        } else {
            EXPECT_GE(seen, -count) << std::hex << code;
        }
    }
    for (const auto& [ce, line] : c.ceLogs) {
        EXPECT_TRUE(Logged(folder_ / ("CE" + std::to_string(ce)) / "debug.log", line)) << "CE" << ce << ": " << line;
    }
    EXPECT_EQ(activeMask(), c.activeCes);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RunnerOneIopBootFailure,
    ::testing::Values(
        // The CE's BIOS reports a boot failure: the run ends on the IOP, the CEs are taken out
        // (reason 6), and once they report ready again no boot admits them, each refusal once.
        BootFailure{"BiosBootFailure",
                    {{1, "Bios", "99,0300,0,0,1234"}, {2, "Bios", "99,0300,0,0,1234"}},
                    0,
                    false,
                    false,
                    {{0xC7D4006F, 1}, {0xC7D4000C, 2}, {0xC7D40070, 2}, {0x47D4000D, 0}},
                    {{1, "rx CeReset code=19 port=1 reason=6"}, {2, "rx CeReset code=19 port=1 reason=6"}},
                    0},
        // A service no boot driver gives ends the boot the same way, without stopping the IOP.
        BootFailure{"UnservedInterrupt",
                    {{1, "Bios", "21,0100,0,0,0"}, {2, "Bios", "21,0100,0,0,0"}},
                    0,
                    false,
                    false,
                    {{0x47D4000D, 0}},
                    {{1, "rx CeReset code=19 port=1 reason=6"}, {2, "rx CeReset code=19 port=1 reason=6"}},
                    0},
        // A disk read that fails leaves no boot sector to start: the run ends, nothing is read
        // past the reply.
        BootFailure{"BootSectorUnreadable",
                    {},
                    0,
                    true,
                    false,
                    {{0xC7D4000C, -2}, {0x47D4000D, 0}},
                    {{1, "rx CeReset code=19 port=1 reason=6"}},
                    0},
        // CE1 has no BIOS request left where CE2 asks the keyboard: conflicting answers; IOP1
        // keeps CE1, removes CE2, and boots CE1.
        BootFailure{"CesAskDifferently",
                    {{1, "Bios", ""}, {2, "Bios", "16,0100,0,0,0"}},
                    0,
                    false,
                    false,
                    {{0xC7D40052, 1}, {0x47D4000D, 1}},
                    {{2, "rx CeReset code=19 port=1 reason=1"}, {1, "rx CeStartup code=42 port=1 iopset=1"}},
                    0x1},
        // A boot driver that does not complete within BootDriverBiosResponseTimer stops the IOP.
        BootFailure{"BootDriverNeverCompletes", {}, 15000, false, true, {}, {}, 0}),
    [](const ::testing::TestParamInfo<BootFailure>& info) { return std::string(info.param.name); });


// Without MultiBootFlag one CE of the pair is booted: with equal memory sizes IOP1 boots CE1;
// otherwise (lockstep off) the CE with less memory.
class RunnerOneIopSingleBoot : public RunnerOneIop, public ::testing::WithParamInterface<int> {};

TEST_P(RunnerOneIopSingleBoot, BootsOneCeByTheMemoryRule) {
    const bool ce1Larger = GetParam() == 1;
    std::vector<std::tuple<int, std::string, std::string>> settings;
    if (ce1Larger) settings.emplace_back(1, "MemorySizeKb", "1048576");
    // The boot alone: the CE left Ready waits for its service before any synchronisation.
    Build([](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "DelayCeSynch", 1);
    }, settings);
    const ULONG booted = ce1Larger ? 1 : 0;
    ASSERT_TRUE(RunUntil([&] {
        return StateOf(booted + 1) == ELEMENT_STATE_ACTIVE && StateOf(2 - booted) == CE_STATE_READY &&
               !Events(0x47D4000D).empty() && models_[booted + 1]->firmware()->iopSet() == 1u;
    }, 60 * sim::kNsPerSec));
    const ULONG states[2] = {StateOf(ELEMENT_ID_CE1), StateOf(ELEMENT_ID_CE2)};
    EXPECT_EQ(states[booted], ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(states[1 - booted], CE_STATE_READY);
    EXPECT_EQ(Events(0x47D4000D).size(), 1u);
    EXPECT_EQ(Events(0x47D4000B).size(), 1u);
    EXPECT_EQ(models_[booted + 1]->firmware()->iopSet(), 1u);
    EXPECT_EQ(models_[2 - booted]->firmware()->iopSet(), 0u);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Memory, RunnerOneIopSingleBoot, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "EqualSizes" : "Ce1Larger");
                         });


// A CE's BIOS request 30 s after the boot sector starts: with CeInstallPending the request wait
// allows CeInstallCeMessageTimer (120 s) and the CEs boot; without it the wait gives up after
// CeBootCeMessageTimer (25 s) and the CEs leave the boot.
class RunnerOneIopInstall : public RunnerOneIop, public ::testing::WithParamInterface<int> {};

TEST_P(RunnerOneIopInstall, TheRequestWaitAllowsTheInstallTimer) {
    const bool pending = GetParam() == 1;
    std::vector<std::tuple<int, std::string, std::string>> settings;
    for (int ce = 1; ce <= 2; ++ce) {
        settings.emplace_back(ce, "Bios", "16,0100,0,0,0");
        settings.emplace_back(ce, "Fault.34", "late-30s");
    }
    Build(
        [pending](platform::Registry& reg) {
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "MultiBootFlag", 1);
            reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "CeInstallPending", pending ? 1 : 0);
        },
        settings);
    // Until the CEs are booted, or have left the boot.
    ASSERT_TRUE(RunUntil([&] { return Events(pending ? 0x47D4000D : 0xC7D4000C).size() >= 2; }, 120 * sim::kNsPerSec));
    EXPECT_EQ(Events(0x47D4000D).size(), pending ? 2u : 0u);
    EXPECT_EQ(Events(0xC7D4000C).size(), pending ? 0u : 2u);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(CeInstallPending, RunnerOneIopInstall, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 1 ? "Set" : "Clear");
                         });

// Running CEs send their time of day every TimeOfDayInterval as compared traffic, from a clock
// ClockOffset ahead of the IOP's: the IOP takes one message per interval, posts the difference
// once, and its system-management service moves its clock, after which the times agree.
TEST_F(RunnerOneIop, TheCesTimeOfDayMovesTheIopsClock) {
    std::vector<std::tuple<int, std::string, std::string>> settings;
    for (int ce = 1; ce <= 2; ++ce) {
        settings.emplace_back(ce, "RunningIops", "1");
        settings.emplace_back(ce, "TimeOfDayInterval", "5s");
        settings.emplace_back(ce, "ClockOffset", "+2s");
    }
    Build(nullptr, settings, true);
    ASSERT_TRUE(RunUntil([&] { return LinkState(1) == LINK_STATE_ONLINE && LinkState(2) == LINK_STATE_ONLINE; },
                         30 * sim::kNsPerSec));
    // The CE links Active, as the CEs' activation makes them: the card compares the pair's traffic.
    for (int c = 1; c <= 2; ++c) {
        ASSERT_EQ(LinkState(c), LINK_STATE_ONLINE);
        struct Arg {
            ULONG link;
            NTSTATUS status;
        } arg{CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c)), STATUS_PENDING};
        Spawn(*iop_, 8, [&arg] {
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID a) -> BOOLEAN {
                auto* x = static_cast<Arg*>(a);
                x->status = Iopx_SetPathState(x->link, LINK_STATE_ACTIVE);
                return TRUE;
            }, &arg);
        });
        RunFor(sim::kNsPerMs);
        ASSERT_EQ(arg.status, STATUS_SUCCESS);
    }
    RunFor(38 * sim::kNsPerSec);  // the span is the point: the messages of its intervals are counted
    TodState tod;
    LONGLONG clock = 0;
    Spawn(*iop_, 8, [&] {
        tod = Tod();
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        clock = now.QuadPart;
    });
    RunFor(sim::kNsPerMs);
    EXPECT_GE(tod.ceMessages, 6u);  // one per interval, the two CEs' copies compared into one
    EXPECT_LE(tod.ceMessages, 8u);
    EXPECT_EQ(tod.deltaEvents, 1u);
    EXPECT_EQ(tod.stampEvents, 0u);
    // The IOP's clock now runs ClockOffset ahead of the one it started with, within the tolerance.
    const LONGLONG apart = clock - (sim::kWorldEpoch + static_cast<LONGLONG>(Now() / 100)) - 20'000'000;
    EXPECT_LT(apart < 0 ? -apart : apart, 5'000'000);
    int set = 0;
    for (const std::string& line : iop_->DebugLines()) set += line.find("IopVsmServiceSeam: system time set") != std::string::npos;
    EXPECT_EQ(set, 1);
    int sent = 0;
    for (const std::string& line : world().FindMachine("CE2")->DebugLines()) {
        sent += line.find("tx CeTimeOfDayReport code=49") != std::string::npos;
    }
    EXPECT_GE(sent, 6);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

}  // namespace
