// The CE platform driver on CE machines with their firmware model, card, chipset and HAL: the
// chipset scan and the callback table by platform, the routines of the table, the version, the
// SMI set-up's memory-controller search and the memory-error poll against every family model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <memory>
#include <tuple>
#include <vector>

#include "include/status.h"
#include "include/wire.h"
#include "platform/chipset/bmc.h"
#include "platform/chipset/chipset.h"
#include "platform/chipset/smi_devices.h"
#include "platform/cpu/restart.h"
#include "platform/hal/io_apic.h"
#include "platform/nt/dbg.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "src/ceplat/ceplat_state.h"
#include "tests/support/world_fixture.h"

namespace {

namespace chipset = platform::chipset;
namespace pci = platform::pci;
using platform::kernel::TheMachine;

// Starts the CE's operating system and its product HAL at boot, before the platform driver loads, and changes the machine's
// hardware after its power-on (a device pulled, a second controller) as the test asks.
class HalStarter final : public platform::Driver {
public:
    explicit HalStarter(std::function<void(sim::Machine&)> hardware, bool skipPlatformEntry)
        : hardware_(std::move(hardware)), skip_(skipPlatformEntry) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        if (hardware_) hardware_(TheMachine());
        // Tests that run the initialisation themselves leave the platform driver's entry out.
        TheMachine().SetSkipDriverEntries(skip_);
        // The operating system's start lays out its page tables and starts the product HAL.
        return platform::guest::CeStartOperatingSystem(platform::guest::OsStartOptions{});
    }

private:
    std::function<void(sim::Machine&)> hardware_;
    bool skip_;
};

constexpr ULONG kHostBridgeAddress = 0x80000000;  // bus 0, device 0
constexpr ULONG kIsaAddress = 0x80003800;         // bus 0, device 7, function 0
constexpr ULONG kPmAddress = 0x80003B00;          // bus 0, device 7, function 3
constexpr ULONG kCardAddress = 0x80003000;        // bus 0, device 6

struct Options {
    const char* chipset = "Rowanmere";
    bool card = true;
    bool entryRuns = true;  // the platform driver's entry runs Initialize at boot
    bool refuse = false;    // the HAL refuses the table
    std::function<void(sim::Machine&)> hardware;
};

class Platform : public vlxtest::WorldFixture {
protected:
    // Whether `m` has booted since `from`: its HAL has started, its boot thread has loaded every
    // driver and, on a CE with its card, the firmware's power-on has shadowed it into the memory
    // the power-on cleared.
    bool Booted(sim::Machine& m, sim::TimeNs from, bool card = true) const {
        if (!platform::hal::OperatingSystemRuns(m)) return false;
        std::uint8_t entry[sizeof chipset::kResetEntryBytes] = {};
        m.physicalMemory()->Read(chipset::kResetEntryPhysical, entry);
        if (card && std::memcmp(entry, chipset::kResetEntryBytes, sizeof entry) != 0) return false;
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == m.name() && e.at >= from && e.text.rfind("boot complete", 0) == 0) return true;
        }
        return false;
    }
    void StartCe(const Options& o = {}) {
        model_ = std::make_unique<cemodel::CeModel>(1);
        std::string error;
        ASSERT_TRUE(model_->Set("Chipset", o.chipset, error)) << error;
        sim::Machine& m = AddMachine("CE1", 2);
        ce_ = &m;
        auto hardware = o.hardware;
        const bool skip = !o.entryRuns;
        m.SetDrivers({model_->Driver(m), {"HalStart", [hardware, skip] { return std::make_unique<HalStarter>(hardware, skip); }},
                      {"VlxCep32", [] { return std::make_unique<VlxCep32Driver>(); }}});
        if (o.card) fabric_.AddCeCard(m, 1, 0x35);
        platform::hal::TestHookRefusePlatformCallbacks(m, o.refuse);
        const sim::TimeNs from = Now();
        m.PowerOn();
        ASSERT_TRUE(RunUntil([&] { return Booted(m, from, o.card); }));
        OnCe([] { TheMachine().SetSkipDriverEntries(false); });
    }
    void OnCe(const std::function<void()>& body) {
        bool done = false;
        Spawn(*ce_, 12, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
    // Runs `body` in a DPC on processor 0, where the platform's slots run.
    void OnProcessor0(const std::function<void()>& body) {
        struct Work {
            KDPC dpc;
            const std::function<void()>* body;
            ULONG done;
        };
        Work* w = nullptr;
        OnCe([&] {
            w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CeTP")));
            std::memset(static_cast<void*>(w), 0, sizeof *w);
            w->body = &body;
            KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
                auto* work = static_cast<Work*>(c);
                (*work->body)();
                work->done = 1;
            }, w);
            KeSetTargetProcessorDpc(&w->dpc, 0);
            KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
        });
        ASSERT_TRUE(RunUntil([&] { return w->done != 0; }));
    }
    // Configuration space as a driver reads it through the bus-data services.
    ULONG Config(ULONG address, ULONG offset, ULONG width) {
        ULONG v = 0;
        OnCe([&] { v = CepBusRead(address, offset, width); });
        return v;
    }
    void SetConfig(ULONG address, ULONG offset, ULONG width, ULONG value) {
        OnCe([&] { CepBusWrite(address, offset, width, value); });
    }
    template <class F>
    static F Slot(const PlatformCallbackTable* t, ULONG slot) {
        return reinterpret_cast<F>(t->Routine[slot]);
    }
    sim::PhysicalMemory& Memory() { return *ce_->physicalMemory(); }

    platform::zic::Fabric fabric_{world()};
    std::unique_ptr<cemodel::CeModel> model_;
    sim::Machine* ce_ = nullptr;
};

// ---- Initialisation -----------------------------------------------------------------------------

TEST_F(Platform, InitializeOnTheDefaultPlatformFindsTheDevicesAndHandsTheHalItsTable) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    ULONGLONG reads = 0;
    NTSTATUS status = -1;
    OnCe([&] {
        // The driver's entry ran it at boot: this call returns what it kept, reading nothing.
        reads = pci::ConfigReads(TheMachine());
        status = VlxPlatform32_Initialize(&table);
        reads = pci::ConfigReads(TheMachine()) - reads;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(reads, 0u);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Size, 36u);
    for (PVOID r : table->Routine) EXPECT_NE(r, nullptr);
    OnCe([&] {
        const CepState& s = CepS();
        EXPECT_EQ(s.Device[CEP_HOST_BRIDGE], kHostBridgeAddress);
        EXPECT_EQ(s.Device[CEP_ISA], kIsaAddress);
        EXPECT_EQ(s.Device[CEP_POWER_MANAGEMENT], kPmAddress);
        EXPECT_EQ(s.Device[CEP_ZIC], kCardAddress);
        // The top page is mapped: its reset jump reads through the mapping.
        ASSERT_NE(s.TopPage, 0u);
        UCHAR jump[5] = {};
        READ_REGISTER_BUFFER_UCHAR(reinterpret_cast<volatile UCHAR*>(ULONG_PTR{s.TopPage} + 0xFF0), jump, 5);
        EXPECT_EQ(std::vector<UCHAR>(jump, jump + 5), std::vector<UCHAR>(std::begin(chipset::kResetJump), std::end(chipset::kResetJump)));
    });
    // The HAL keeps the table.
    EXPECT_EQ(platform::hal::StartedHal(*ce_)->platformCallbacks, table);
    // Byte 0x57 kept both ways; dword 0x50 with ECC off and every row without ECC.
    EXPECT_EQ(Config(kHostBridgeAddress, 0x50, 4), 0xFF000000u);
    OnCe([&] {
        EXPECT_EQ(CepS().DramControlCleared, 0x08);
        EXPECT_EQ(CepS().DramControlSet, 0x0F);
    });
    // Slots 0 and 1 write 0x57 through the configuration ports; slot 5 does nothing.
    OnCe([&] {
        pci::ClearWriteHistory(TheMachine());
        Slot<PPLATFORM_ROUTINE>(table, PLATFORM_SET_DRAM_CONTROL)();
        EXPECT_EQ(CepBusRead(kHostBridgeAddress, 0x57, 1), 0x0Fu);
        Slot<PPLATFORM_ROUTINE>(table, PLATFORM_CLEAR_DRAM_CONTROL)();
        EXPECT_EQ(CepBusRead(kHostBridgeAddress, 0x57, 1), 0x08u);
        const auto before = pci::WriteHistory(TheMachine()).size();
        Slot<PPLATFORM_ROUTINE>(table, PLATFORM_NOTHING)();
        EXPECT_EQ(pci::WriteHistory(TheMachine()).size(), before);
        const auto h = pci::WriteHistory(TheMachine());
        ASSERT_EQ(h.size(), 6u);  // address, data, and the configuration write itself, twice
        EXPECT_EQ(h[0].kind, pci::WriteKind::Port);
        EXPECT_EQ(h[0].address, 0xCF8u);
        EXPECT_EQ(h[0].value, kHostBridgeAddress | 0x54);
        EXPECT_EQ(h[1].address, 0xCFFu);
        EXPECT_EQ(h[1].width, 1u);
        EXPECT_EQ(h[2].kind, pci::WriteKind::Config);
        EXPECT_EQ(h[2].address, kHostBridgeAddress | 0x57);
        EXPECT_EQ(h[2].value, 0x0Fu);
        EXPECT_EQ(h[5].value, 0x08u);
    });
}

struct PlatformCase {
    const char* name;
    Options options;
    NTSTATUS status;
};

class Platforms : public Platform, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(Platforms, AMissingDeviceOrARefusalLeavesTheHalWithoutRoutines) {
    const PlatformCase& c = GetParam();
    StartCe(c.options);
    // The driver's entry succeeded whatever the initialisation reported.
    EXPECT_NE(ce_->FindDriver("VlxCep32"), nullptr);
    PlatformCallbackTable* table = nullptr;
    NTSTATUS status = 0;
    OnCe([&] { status = VlxPlatform32_Initialize(&table); });
    EXPECT_EQ(static_cast<ULONG>(status), static_cast<ULONG>(c.status));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Size, 36u);
    EXPECT_EQ(platform::hal::StartedHal(*ce_)->platformCallbacks, nullptr);
    if (c.status == STATUS_VLX_PLATFORM_DEVICE_MISSING) {
        // No routine filled, the host bridge left alone.
        for (PVOID r : table->Routine) EXPECT_EQ(r, nullptr);
        for (const pci::BusWrite& w : pci::WriteHistory(*ce_)) EXPECT_NE(w.address & 0xFFFFFF00u, kHostBridgeAddress) << std::hex << w.address;
    } else {
        for (PVOID r : table->Routine) EXPECT_NE(r, nullptr);
    }
    // A second call gives the kept status again without scanning.
    ULONGLONG reads = 0;
    OnCe([&] {
        reads = pci::ConfigReads(TheMachine());
        PlatformCallbackTable* again = nullptr;
        EXPECT_EQ(VlxPlatform32_Initialize(&again), status);
        EXPECT_EQ(again, table);
        reads = pci::ConfigReads(TheMachine()) - reads;
    });
    EXPECT_EQ(reads, 0u);
}

Options Without(ULONG slot) {
    Options o;
    o.hardware = [slot](sim::Machine& m) { pci::Remove(m, 0, slot); };
    return o;
}
Options NoCard() {
    Options o;
    o.card = false;
    return o;
}
Options Chipset(const char* name) {
    Options o;
    o.chipset = name;
    return o;
}
Options Refusing() {
    Options o;
    o.refuse = true;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    ByPlatform, Platforms,
    ::testing::Values(PlatformCase{"NoHostBridge", Without(pci::SlotNumber(0, 0)), STATUS_VLX_PLATFORM_DEVICE_MISSING},
                      PlatformCase{"NoIsaFunction", Without(pci::SlotNumber(7, 0)), STATUS_VLX_PLATFORM_DEVICE_MISSING},
                      PlatformCase{"NoPowerManagement", Without(pci::SlotNumber(7, 3)), STATUS_VLX_PLATFORM_DEVICE_MISSING},
                      PlatformCase{"NoCard", NoCard(), STATUS_VLX_PLATFORM_DEVICE_MISSING},
                      PlatformCase{"HostBridge440BX", Chipset("440BX"), STATUS_VLX_PLATFORM_DEVICE_MISSING},
                      PlatformCase{"HalRefuses", Refusing(), STATUS_VLX_PLATFORM_CALLBACKS_REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

// Devices on the second bus are found; the scan ends at the first bus that does not answer; a
// second device with the ids of an entry already filled leaves the entry alone.
TEST_F(Platform, TheScanStopsAtTheFirstBusThatDoesNotAnswerAndKeepsTheFirstMatch) {
    Options o;
    o.entryRuns = false;
    o.hardware = [](sim::Machine& m) {
        pci::Function* isa = pci::Find(m, 0, pci::SlotNumber(7, 0));
        pci::Function moved = *isa;
        pci::Remove(m, 0, pci::SlotNumber(7, 0));
        moved.bus = 1;
        moved.slot = pci::SlotNumber(2, 0);
        pci::Install(m, moved);
        pci::Function second = *pci::Find(m, 0, pci::SlotNumber(7, 3));
        second.bus = 1;
        second.slot = pci::SlotNumber(1, 3);
        pci::Install(m, second);
    };
    StartCe(o);
    ULONGLONG reads = 0;
    OnCe([&] {
        reads = pci::ConfigReads(TheMachine());
        EXPECT_EQ(VlxPlatform32_Initialize(nullptr), STATUS_SUCCESS);
        reads = pci::ConfigReads(TheMachine()) - reads;
        EXPECT_EQ(CepS().Device[CEP_ISA], 0x80011000u);
        EXPECT_EQ(CepS().Device[CEP_POWER_MANAGEMENT], kPmAddress);
    });
    // Two buses of 256 functions with their probes, the probe of bus 2, then the two reads of the
    // host bridge (0x57, 0x50).
    EXPECT_EQ(reads, 2u * (1 + 256) + 1 + 2);
}

TEST_F(Platform, TheVersionIsRowanmere4012WidenedWithATerminator) {
    StartCe();
    ComponentVersionRecord r;
    r.name.fill(u'x');
    OnCe([&] { VlxPlatform32_GetVersion(&r); });
    EXPECT_EQ(r.elementId, 5u);
    EXPECT_EQ(r.componentId, 275u);
    EXPECT_EQ(r.Name(), u"Rowanmere");
    EXPECT_EQ(r.name[9], u'\0');
    EXPECT_EQ(r.name[31], u'\0');
    EXPECT_EQ(r.version, VersionStamp::Product(4, 0, 12));
}

// The setting is hardware from the next power-on: the running CE keeps its chipset until then,
// and the new one comes up with its registers at their power-on values and the firmware shadowed.
TEST_F(Platform, AChangedChipsetHoldsFromTheNextPowerOn) {
    StartCe();
    std::string error;
    ASSERT_TRUE(model_->Set("Chipset", "450gx", error)) << error;
    EXPECT_EQ(pci::Find(*ce_, 0, 0)->Get(PCI_DEVICE_ID, 2), 0x71A0u);
    ce_->PowerOff();
    ASSERT_TRUE(RunUntil([&] { return ce_->state() == sim::MachineState::Off; }));
    const sim::TimeNs from = Now();
    ce_->PowerOn();
    ASSERT_TRUE(RunUntil([&] { return Booted(*ce_, from); }));
    EXPECT_EQ(pci::Find(*ce_, 0, 0)->Get(PCI_DEVICE_ID, 2), 0x84C5u);
    EXPECT_EQ(chipset::Installed(*ce_), chipset::Chipset::i450GX);
    EXPECT_EQ(chipset::EccMode(*ce_), 4u);
    EXPECT_NE(pci::Find(*ce_, 0, pci::SlotNumber(7, 3)), nullptr) << "the south bridge stays";
    EXPECT_EQ(Memory().Read8(chipset::kResetEntryPhysical), chipset::kResetEntryBytes[0]);
}

// ---- The shadow and the resume stub --------------------------------------------------------------

TEST_F(Platform, SlotsSixAndSevenOpenTheShadowForWritesAndPutThePamBytesBack) {
    StartCe();
    const std::uint8_t patch[4] = {0xEA, 0x00, 0x00, 0x9F};
    auto entryBytes = [&] {
        std::vector<std::uint8_t> b(4);
        Memory().Read(chipset::kResetEntryPhysical, b);
        return b;
    };
    const std::vector<std::uint8_t> firmware(std::begin(chipset::kResetEntryBytes), std::begin(chipset::kResetEntryBytes) + 4);
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    // Write-protected as the firmware left it.
    Memory().Write(chipset::kResetEntryPhysical, patch);
    EXPECT_EQ(entryBytes(), firmware);
    OnCe([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_OPEN_SHADOW)(); });
    EXPECT_EQ(Config(kHostBridgeAddress, 0x59, 1), 0x30u);
    for (ULONG r = 0x5A; r <= 0x5F; ++r) EXPECT_EQ(Config(kHostBridgeAddress, r, 1), 0x33u) << r;
    Memory().Write(chipset::kResetEntryPhysical, patch);
    EXPECT_EQ(entryBytes(), std::vector<std::uint8_t>(std::begin(patch), std::end(patch)));
    OnCe([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_CLOSE_SHADOW)(); });
    EXPECT_EQ(Config(kHostBridgeAddress, 0x59, 1), 0x10u);
    for (ULONG r = 0x5A; r <= 0x5F; ++r) EXPECT_EQ(Config(kHostBridgeAddress, r, 1), 0x11u) << r;
    // The firmware's bytes go back while it is open; closed, a write no longer reaches DRAM.
    OnCe([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_OPEN_SHADOW)(); });
    Memory().Write(chipset::kResetEntryPhysical, firmware);
    OnCe([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_CLOSE_SHADOW)(); });
    Memory().Write(chipset::kResetEntryPhysical, patch);
    EXPECT_EQ(entryBytes(), firmware);
    // With the read enable cleared the region reads the firmware image, not DRAM.
    SetConfig(kHostBridgeAddress, 0x59, 1, 0x30);
    Memory().Write(chipset::kResetEntryPhysical, patch);
    SetConfig(kHostBridgeAddress, 0x59, 1, 0x00);
    EXPECT_EQ(entryBytes(), firmware);
    SetConfig(kHostBridgeAddress, 0x59, 1, 0x10);
    EXPECT_EQ(entryBytes(), std::vector<std::uint8_t>(std::begin(patch), std::end(patch)));
}

TEST_F(Platform, PrepareResumeFillsTheStubFromTheRestartAreaAndKeepsTheResetEntry) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    for (ULONG area : {0x9F000u, 0x1000u, 0xFF000u}) {
        PVOID stub = nullptr;
        ULONG length = 0;
        OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(area, &stub, &length); });
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(length, 668u);
        const auto* b = static_cast<const std::uint8_t*>(stub);
        EXPECT_EQ(b[0], 0xEB);
        EXPECT_EQ(b[1], 20);  // to offset 22
        EXPECT_EQ(wire::LoadU32(b + 2), kHostBridgeAddress);
        EXPECT_EQ(wire::LoadU32(b + 6), kPmAddress);
        EXPECT_EQ(wire::LoadU32(b + 10), 0xF000E05Bu);  // the reset jump's operand
        EXPECT_EQ(wire::LoadU32(b + 14), area * 4096);
        EXPECT_EQ(wire::LoadU16(b + 14), 0u);           // the patch's offset
        EXPECT_EQ(wire::LoadU16(b + 16), area / 16);    // and segment
        EXPECT_EQ(b[18], 0x08);
        EXPECT_EQ(b[668], 0xEA);
        EXPECT_EQ(wire::LoadU32(b + 669), area * 4096);
        OnCe([&] {
            const CepState& s = CepS();
            EXPECT_EQ(s.ResetEntryKernel, 0x80000000u | chipset::kResetEntryPhysical);
            EXPECT_EQ(std::memcmp(s.ResetEntryBytes, chipset::kResetEntryBytes, 8), 0);
            EXPECT_EQ(s.PowerManagementControl, CepBusRead(kHostBridgeAddress, 0x7A, 1));
            EXPECT_EQ(s.RestartPhysical, area);
        });
    }
    // A restart area that is no real-mode page is refused.
    for (ULONG area : {0x9F010u, 0x100000u, 0xFFFFF000u}) {
        PVOID stub = reinterpret_cast<PVOID>(1);
        ULONG length = 1;
        OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(area, &stub, &length); });
        EXPECT_EQ(stub, nullptr) << std::hex << area;
        EXPECT_EQ(length, 0u);
    }
}

// Slot 4 after a restart: the reset entry's own 8 bytes back in the shadow (those slot 2 read),
// PAM0 as it was, byte 0x7A as slot 2 found it with bit 4, the restart counted.
TEST_F(Platform, RestoreResetPathPutsTheResetEntryBackAndCountsTheRestart) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    PVOID stub = nullptr;
    ULONG length = 0;
    OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(0x13000, &stub, &length); });
    const ULONG pam = Config(kHostBridgeAddress, 0x59, 1);
    const ULONG kept = Config(kHostBridgeAddress, 0x7A, 1);
    // The patch a suspend leaves, written with the shadow open.
    SetConfig(kHostBridgeAddress, 0x59, 1, pam | 0x30);
    const std::uint8_t patch[5] = {0xEA, 0x00, 0x00, 0x00, 0x13};
    Memory().Write(chipset::kResetEntryPhysical, patch);
    SetConfig(kHostBridgeAddress, 0x59, 1, pam);
    OnProcessor0([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_RESTORE_RESET_PATH)(); });
    std::uint8_t entry[8] = {};
    Memory().Read(chipset::kResetEntryPhysical, entry);
    EXPECT_EQ(std::memcmp(entry, chipset::kResetEntryBytes, 8), 0);
    EXPECT_EQ(Config(kHostBridgeAddress, 0x59, 1), pam);
    EXPECT_EQ(Config(kHostBridgeAddress, 0x7A, 1), kept | 0x10u);
    OnCe([&] { EXPECT_EQ(CepS().RestartCount, 1u); });
}

// The history's writes a platform sequence is compared with: the configuration-address port's
// own writes left out.
std::vector<pci::BusWrite> Steps(sim::Machine& m) {
    std::vector<pci::BusWrite> out;
    for (pci::BusWrite w : pci::WriteHistory(m)) {
        if (w.kind == pci::WriteKind::Port && w.address >= pci::kConfigAddressPort && w.address < pci::kConfigDataPort + 4) continue;
        w.sequence = 0;
        out.push_back(w);
    }
    return out;
}

// Slot 3 before any restart: the common suspend sequence, write by write, ending in the halt.
TEST_F(Platform, RestartPreservedRunsTheSuspendSequence) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    PVOID stub = nullptr;
    ULONG length = 0;
    OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(0x13000, &stub, &length); });
    const ULONG hb = kHostBridgeAddress, pm = kPmAddress;
    const ULONG v50 = Config(hb, 0x50, 4), v90 = Config(hb, 0x90, 4), v7a = Config(hb, 0x7A, 1), pam = Config(hb, 0x59, 1);
    const ULONG io = Config(pm, 0x40, 4) & ~1u;
    ULONG v10 = 0, v28 = 0, v20 = 0, dram = 0;
    OnCe([&] {
        v10 = READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR{io + 0x10}));
        v28 = READ_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR{io + 0x28}));
        v20 = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(ULONG_PTR{io + 0x20}));
        dram = CepS().DramControlCleared;
    });
    pci::ClearWriteHistory(*ce_);
    struct Work {
        KDPC dpc;
        PlatformCallbackTable* table;
        ULONG started;
    };
    Work* w = nullptr;
    OnCe([&] {
        w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CeTP")));
        std::memset(static_cast<void*>(w), 0, sizeof *w);
        w->table = table;
        KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
            auto* work = static_cast<Work*>(c);
            work->started = 1;
            Slot<PPLATFORM_ROUTINE>(work->table, PLATFORM_RESTART_PRESERVED)();
        }, w);
        KeSetTargetProcessorDpc(&w->dpc, 0);
        KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return cpu::ProcessorHalted(*ce_, 0); }));
    std::vector<pci::BusWrite> got = Steps(*ce_);
    using K = pci::WriteKind;
    ULONG cr0 = 0;
    for (const pci::BusWrite& x : got) {
        if (x.kind == K::ControlRegister) cr0 = x.value;
    }
    EXPECT_EQ(cr0 & 0x60000000u, 0x60000000u);
    const std::vector<pci::BusWrite> expected = {
        {0, K::Config, hb | 0x50, 4, (v50 & ~0x180u) | 0xFF000000u},
        {0, K::Config, hb | 0x7C, 1, 0},
        {0, K::Config, hb | 0x90, 4, v90 | 0x1FFF00u},
        {0, K::Config, hb | 0x57, 1, dram & ~7u},
        {0, K::Config, hb | 0x59, 1, pam | 0x30},
        // The reset-entry patch, stored byte by byte by processor 0: a far jump to 1300:0000.
        {0, K::Memory, chipset::kResetEntryPhysical, 1, 0xEA},
        {0, K::Memory, chipset::kResetEntryPhysical + 1, 1, 0},
        {0, K::Memory, chipset::kResetEntryPhysical + 2, 1, 0},
        {0, K::Memory, chipset::kResetEntryPhysical + 3, 1, 0},
        {0, K::Memory, chipset::kResetEntryPhysical + 4, 1, 0x13},
        {0, K::Config, hb | 0x59, 1, pam},
        {0, K::Config, hb | 0x7A, 1, v7a | 0x51},
        {0, K::Config, pm | 0x80, 1, 1},
        {0, K::Port, io + 0x10, 4, (v10 & 0xFFFFC5FFu) | 0x1A00u},
        {0, K::Port, io + 0x28, 4, (v28 & 0xFAFF00FEu) | 0x4000400u},
        {0, K::Port, io + 0x20, 2, v20 | 0x100u},
        {0, K::Wbinvd, 0, 0, 0},
        {0, K::ControlRegister, 0, 4, cr0},
        {0, K::Port, 0x22, 1, 1},
        {0, K::Port, io + 4, 2, 0x0C00},
        {0, K::Port, io + 4, 2, 0x2C00},
        {0, K::Halt, 0, 0, 0},
    };
    // Up to the halt: what the CE's other processor does meanwhile is not the slot's.
    const auto halt = std::find_if(got.begin(), got.end(), [](const pci::BusWrite& x) { return x.kind == pci::WriteKind::Halt; });
    ASSERT_NE(halt, got.end());
    got.erase(halt + 1, got.end());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

// Slot 3 after a restart takes the route through the ZIC card's page: timer 1 and port 0x61,
// host-bridge dword 0x80, the card's expansion ROM routed to its reset page with the far jump
// at 0xFF0 of it, the A20 and keyboard-controller writes, then the common sequence with byte 0x4C
// cleared before the power-management step and port 0x92 cleared before the halt; the CE comes
// back through the card's page.
TEST_F(Platform, ASecondRestartGoesThroughTheCardsPage) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    PVOID stub = nullptr;
    ULONG length = 0;
    OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(0x13000, &stub, &length); });
    OnProcessor0([&] { Slot<PPLATFORM_ROUTINE>(table, PLATFORM_RESTORE_RESET_PATH)(); });  // one restart counted
    std::vector<cpu::RealModeEntry> entered;
    ASSERT_TRUE(cpu::BindRealMode(*ce_, 0x13000, [&](const cpu::RealModeEntry& e) { entered.push_back(e); }));
    pci::ClearWriteHistory(*ce_);
    struct Work {
        KDPC dpc;
        PlatformCallbackTable* table;
    };
    Work* w = nullptr;
    OnCe([&] {
        w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CeTP")));
        std::memset(static_cast<void*>(w), 0, sizeof *w);
        w->table = table;
        KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
            Slot<PPLATFORM_ROUTINE>(static_cast<Work*>(c)->table, PLATFORM_RESTART_PRESERVED)();
        }, w);
        KeSetTargetProcessorDpc(&w->dpc, 0);
        KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return cpu::ProcessorHalted(*ce_, 0); }));
    const ULONG hb = kHostBridgeAddress, pm = kPmAddress, card = kCardAddress;
    using K = pci::WriteKind;
    // In this order among the slot's writes (the tail's bytes in the page and the other steps
    // between them).
    const std::vector<std::tuple<K, ULONG, ULONG>> order = {
        {K::Port, 0x43, 0x72}, {K::Port, 0x41, 1}, {K::Port, 0x41, 0}, {K::Config, hb | 0x80, 3},
        {K::Config, card | 0x30, 0xFFEF0001}, {K::Port, 0x92, 2}, {K::Port, 0x64, 0xD1}, {K::Port, 0x60, 0xDD},
        {K::Config, hb | 0x50, ~0u}, {K::Config, pm | 0x4C, 0}, {K::Config, pm | 0x80, 1}, {K::Port, 0x22, 1},
        {K::Port, 0x92, 0}, {K::Halt, 0, 0},
    };
    const std::vector<pci::BusWrite> got = Steps(*ce_);
    std::size_t at = 0;
    for (const auto& [kind, address, value] : order) {
        while (at < got.size() && !(got[at].kind == kind && got[at].address == address && (value == ~0u || got[at].value == value))) ++at;
        ASSERT_LT(at, got.size()) << "missing or out of order: kind " << static_cast<int>(kind) << " at 0x" << std::hex << address;
        ++at;
    }
    // The far jump to the restart area at 0xFF0 of the card's page: what its reset fetch serves now.
    const auto* zic = fabric_.Find(*ce_);
    ASSERT_NE(zic, nullptr);
    EXPECT_TRUE(zic->ServesResetFetch());
    const std::array<std::uint8_t, 16> fetch = zic->ResetFetchBytes();
    EXPECT_EQ(fetch[0], 0xEA);
    EXPECT_EQ(wire::LoadU32(fetch.data() + 1), 0x13000u << 12);
    EXPECT_EQ(fetch[5], 0);
    ASSERT_TRUE(RunUntil([&] { return !entered.empty(); }));
    EXPECT_EQ(entered[0].route, cpu::RealModeRoute::kResetPage);
}

// The resume stub run where it was copied (as a joining CE enters it): the RTC's and timer 0's
// writes, then the suspend sequence from the stub's own data; the CE comes back at the restart
// area the stub was prepared for, here not the area it was copied into.
TEST_F(Platform, TheResumeStubSuspendsAndComesBackAtItsOwnRestartArea) {
    StartCe();
    PlatformCallbackTable* table = nullptr;
    OnCe([&] { VlxPlatform32_Initialize(&table); });
    constexpr ULONG kCopiedAt = 0x1373E, kPreparedFor = 0x18000;
    PVOID stub = nullptr;
    ULONG length = 0;
    OnCe([&] { Slot<PPLATFORM_PREPARE_RESUME>(table, PLATFORM_PREPARE_RESUME)(kPreparedFor, &stub, &length); });
    ASSERT_EQ(length, 668u);
    Memory().Write(kCopiedAt, std::span(static_cast<const std::uint8_t*>(stub), length));
    std::vector<cpu::RealModeEntry> entered;
    ASSERT_TRUE(cpu::BindRealMode(*ce_, kPreparedFor, [&](const cpu::RealModeEntry& e) { entered.push_back(e); }));
    ASSERT_TRUE(cpu::BindRealMode(*ce_, 0x13000, [&](const cpu::RealModeEntry& e) { entered.push_back(e); }));
    pci::ClearWriteHistory(*ce_);
    struct Work {
        KDPC dpc;
        ULONG started;
    };
    Work* w = nullptr;
    OnCe([&] {
        w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CeTP")));
        std::memset(static_cast<void*>(w), 0, sizeof *w);
        KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
            static_cast<Work*>(c)->started = 1;
            VlxPlatform32ResumeStubCode(kCopiedAt);
        }, w);
        KeSetTargetProcessorDpc(&w->dpc, 0);
        KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return !entered.empty(); }));
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].physical, kPreparedFor);
    EXPECT_EQ(entered[0].processor, 0u);
    EXPECT_EQ(entered[0].route, cpu::RealModeRoute::kResetEntry);
    const std::vector<pci::BusWrite> got = Steps(*ce_);
    using K = pci::WriteKind;
    ASSERT_GE(got.size(), 9u);
    const std::vector<std::pair<ULONG, ULONG>> head = {{0x70, 0x0B}, {0x70, 0x0B}, {0x71, 0x80}, {0x70, 0x0C},
                                                       {0x70, 0x0D}, {0x43, 0x38}, {0x40, 1}, {0x40, 0}};
    for (std::size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(got[i].kind, K::Port) << i;
        EXPECT_EQ(got[i].address, head[i].first) << i;
        if (i != 2) {
            EXPECT_EQ(got[i].value, head[i].second) << i;
        }
    }
    EXPECT_EQ(got[2].value & ~1u, 0x80u);
    EXPECT_EQ(got[8].kind, K::Config);
    EXPECT_EQ(got[8].address, kHostBridgeAddress | 0x50);
    // The patch names the area the stub was prepared for.
    bool patched = false;
    for (const pci::BusWrite& x : got) patched = patched || (x.kind == K::Memory && x.address == chipset::kResetEntryPhysical + 4 && x.value == (kPreparedFor >> 12));
    EXPECT_TRUE(patched);
}

// ---- The SMI set-up's memory-controller search ----------------------------------------------------

TEST_F(Platform, TheSearchSetsUpTheFirstControllerOnlyAndEndsDevicesAsItShould) {
    Options o;
    o.entryRuns = false;
    o.hardware = [](sim::Machine& m) {
        auto controller = [&](ULONG bus, ULONG device, ULONG function, USHORT vendor, USHORT id) {
            pci::Function f;
            f.bus = bus;
            f.slot = pci::SlotNumber(device, function);
            f.Set(0, 2, vendor);
            f.Set(2, 2, id);
            f.Set(0xE0, 1, 0x04);
            pci::Install(m, f);
        };
        // A later 440GX on bus 3 leaves the first alone.
        controller(3, 1, 0, 0x8086, 0x71A0);
        // A single-function RCC1 answering on every function counts once.
        for (ULONG fn = 0; fn < 8; ++fn) controller(2, 5, fn, 0x1166, 0x0005);
        // An RCC2 behind an absent function 0 is not seen.
        controller(2, 9, 1, 0x1166, 0x0007);
    };
    StartCe(o);
    PlatformStateRecord state;
    std::memset(&state, 0xAB, sizeof state);
    OnCe([&] { EXPECT_TRUE(VlxPlatform32_SetupSmi(&state)); });  // the power-management function
    EXPECT_EQ(state.MemoryControllerFound, 1);
    EXPECT_EQ(state.VendorId, 0x8086);
    EXPECT_EQ(state.DeviceId, 0x71A0);
    EXPECT_EQ(state.Bus, 0);
    EXPECT_EQ(state.DeviceFunction, 0u);
    EXPECT_EQ(state.SmiVendorId, 0x8086);
    EXPECT_EQ(state.SmiDeviceId, 0x7113);
    EXPECT_EQ(state.ManagementControllerResult, 0u);
    for (UCHAR b : state.Reserved2) EXPECT_EQ(b, 0);
    OnCe([&] {
        const auto& e = CepS().Entries;
        auto entry = [&](USHORT vendor, USHORT id) -> const CepDeviceEntry& {
            for (const CepDeviceEntry& x : e) {
                if (x.VendorId == vendor && x.DeviceId == id) return x;
            }
            return e.back();
        };
        EXPECT_EQ(entry(0x8086, 0x71A0).InstanceCount, 2);
        EXPECT_EQ(wire::LoadU16(entry(0x8086, 0x71A0).Config + 2), 0x71A0);
        EXPECT_EQ(entry(0x1166, 0x0005).InstanceCount, 1);
        EXPECT_EQ(entry(0x1166, 0x0007).InstanceCount, 0);
        EXPECT_EQ(entry(0x8086, 0x7190).InstanceCount, 0);
    });
}

// ---- Memory-error polling against every family model ----------------------------------------------

struct FamilyCase {
    const char* chipset;
    USHORT device;
    USHORT eccMode;  // after set-up
    USHORT scrubbing;
    std::vector<USHORT> kinds;  // the error kinds the family reports
    ULONG statusAt;             // record offset of a copied status register
};

class Families : public Platform, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(Families, APolledErrorIsReportedCopiedAndClearedAsTheFamilysRowSays) {
    const FamilyCase& c = GetParam();
    Options o;
    o.chipset = c.chipset;
    o.entryRuns = false;  // the controller as its firmware left it, ECC on
    StartCe(o);
    PlatformStateRecord state{};
    OnCe([&] { VlxPlatform32_SetupSmi(&state); });
    ASSERT_EQ(state.MemoryControllerFound, 1);
    EXPECT_EQ(state.DeviceId, c.device);
    EXPECT_EQ(state.EccMode, c.eccMode);
    EXPECT_EQ(state.Scrubbing, c.scrubbing);
    EXPECT_EQ(chipset::EccMode(*ce_), c.eccMode);  // the model agrees with the driver

    PlatformErrorRecord e{};
    auto poll = [&](BOOLEAN inhibit = FALSE) {
        BOOLEAN found = FALSE;
        std::memset(&e, 0xCD, sizeof e);
        OnCe([&] { found = VlxPlatform32_PollForErrors(&state, inhibit, &e); });
        return found;
    };
    EXPECT_FALSE(poll());
    EXPECT_EQ(e.ErrorBits, 0);
    EXPECT_EQ(e.VendorId, 0xCDCD);  // the header only when an error is reported
    for (USHORT kind : c.kinds) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(chipset::InjectMemoryError(*ce_, kind));
        ASSERT_TRUE(poll());
        EXPECT_EQ(e.ErrorBits, kind);
        EXPECT_EQ(e.Scrubbing, c.scrubbing);
        EXPECT_EQ(e.VendorId, state.VendorId);
        EXPECT_EQ(e.DeviceId, c.device);
        EXPECT_EQ(e.Bus, 0);
        EXPECT_EQ(e.DeviceFunction, 0);
        EXPECT_FALSE(poll()) << "the status was cleared";
        EXPECT_EQ(e.ErrorBits, 0);
    }
    // A kind the family does not have latches nothing.
    for (USHORT kind : {PLATFORM_ERROR_KIND1, PLATFORM_ERROR_KIND2}) {
        if (std::find(c.kinds.begin(), c.kinds.end(), kind) == c.kinds.end()) {
            EXPECT_FALSE(chipset::InjectMemoryError(*ce_, kind));
        }
    }
    // The single-bit status register is copied at its record offset.
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_SINGLE_BIT));
    ASSERT_TRUE(poll());
    EXPECT_NE(e.Registers[c.statusAt - PLATFORM_ERROR_REGISTERS], 0);
    // Both kinds at once report both.
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_SINGLE_BIT));
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_MULTI_BIT));
    ASSERT_TRUE(poll());
    EXPECT_EQ(e.ErrorBits, PLATFORM_ERROR_SINGLE_BIT | PLATFORM_ERROR_MULTI_BIT);
    // The inhibit flag silences a single-bit error alone on RCC3 only; a multi-bit one still shows.
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_SINGLE_BIT));
    const bool rcc3 = c.device == 0x0009;
    EXPECT_EQ(poll(TRUE), !rcc3);
    if (rcc3) {
        EXPECT_EQ(e.ErrorBits, 0);
        EXPECT_FALSE(poll()) << "cleared, not kept for later";
    }
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_MULTI_BIT));
    EXPECT_TRUE(poll(TRUE));
    EXPECT_EQ(e.ErrorBits, PLATFORM_ERROR_MULTI_BIT);
}

const std::vector<USHORT> kPlain = {PLATFORM_ERROR_SINGLE_BIT, PLATFORM_ERROR_MULTI_BIT};
const std::vector<USHORT> kFour = {PLATFORM_ERROR_SINGLE_BIT, PLATFORM_ERROR_MULTI_BIT, PLATFORM_ERROR_KIND1, PLATFORM_ERROR_KIND2};
const std::vector<USHORT> kRcc = {PLATFORM_ERROR_SINGLE_BIT, PLATFORM_ERROR_MULTI_BIT, PLATFORM_ERROR_KIND1};

INSTANTIATE_TEST_SUITE_P(EveryFamily, Families,
                         ::testing::Values(FamilyCase{"Rowanmere", 0x71A0, 5, 1, kPlain, 13},
                                           FamilyCase{"440BX", 0x7190, 5, 1, kPlain, 13},
                                           FamilyCase{"440LX", 0x7180, 4, 0, kPlain, 13},
                                           FamilyCase{"440FX", 0x1237, 4, 0, kPlain, 13},
                                           FamilyCase{"450NX", 0x84CA, 4, 0, kFour, 20},
                                           FamilyCase{"450GX", 0x84C5, 4, 0, kFour, 16},
                                           FamilyCase{"RCC1", 0x0005, 5, 1, kRcc, 14},
                                           FamilyCase{"RCC2", 0x0007, 5, 1, kRcc, 14},
                                           FamilyCase{"RCC3", 0x0009, 5, 1, kRcc, 14},
                                           FamilyCase{"RCC2_HE", 0x0008, 5, 1, kPlain, 12}),
                         [](const auto& info) { return std::string(info.param.chipset); });

// The 440BX/GX copy: byte 0x90 at 12, word 0x91 at 13, dword 0x80 at 15, byte 0x57 at 19 and
// bytes 0x60-0x67 at 20-27, the status as it was before the clear.
TEST_F(Platform, The440GXCopiesItsRegistersAtTheirRecordOffsets) {
    Options o;
    o.entryRuns = false;
    StartCe(o);
    PlatformStateRecord state{};
    OnCe([&] { VlxPlatform32_SetupSmi(&state); });
    ASSERT_TRUE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_MULTI_BIT));
    pci::Find(*ce_, 0, 0)->config[0x80] = 0x01;  // the error address's single-bit flag as well
    PlatformErrorRecord e{};
    BOOLEAN found = FALSE;
    OnCe([&] { found = VlxPlatform32_PollForErrors(&state, FALSE, &e); });
    ASSERT_TRUE(found);
    EXPECT_EQ(e.ErrorBits, PLATFORM_ERROR_SINGLE_BIT | PLATFORM_ERROR_MULTI_BIT);
    const auto* r = reinterpret_cast<const UCHAR*>(&e);  // by record offset
    EXPECT_EQ(r[12], 0x04);  // 0x90 as the set-up left it (AND 0x04)
    EXPECT_EQ(wire::LoadU16(r + 13), 0x0010);
    EXPECT_EQ(wire::LoadU32(r + 15), 0x00000001u);
    EXPECT_EQ(r[19], 0x0A);
    const UCHAR rows[8] = {0x02, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10};
    EXPECT_EQ(std::memcmp(r + 20, rows, 8), 0);
    // Both status registers were cleared.
    EXPECT_EQ(Config(kHostBridgeAddress, 0x91, 2), 0u);
    EXPECT_EQ(Config(kHostBridgeAddress, 0x80, 1), 0u);
}

// After the platform's initialisation the 440GX runs with ECC off: it latches nothing and the
// poll reads nothing.
TEST_F(Platform, AfterInitializationThe440GXRunsWithEccOffAndIsNeverPolled) {
    StartCe();
    PlatformStateRecord state{};
    OnCe([&] { VlxPlatform32_SetupSmi(&state); });
    ASSERT_EQ(state.MemoryControllerFound, 1);
    EXPECT_EQ(state.EccMode, 0);
    EXPECT_FALSE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_SINGLE_BIT));
    EXPECT_FALSE(chipset::InjectMemoryError(*ce_, PLATFORM_ERROR_MULTI_BIT));
    // Even a status set behind the model's back is not read while the mode says no ECC.
    pci::Find(*ce_, 0, 0)->config[0x91] = 0x11;
    PlatformErrorRecord e{};
    e.ErrorBits = 0xFFFF;
    ULONGLONG reads = 0;
    BOOLEAN found = TRUE;
    OnCe([&] {
        reads = pci::ConfigReads(TheMachine());
        found = VlxPlatform32_PollForErrors(&state, FALSE, &e);
        reads = pci::ConfigReads(TheMachine()) - reads;
    });
    EXPECT_FALSE(found);
    EXPECT_EQ(e.ErrorBits, 0);
    EXPECT_EQ(reads, 0u);
    // Mode 1 ("other") is not polled either; nor is a record with no controller found.
    state.EccMode = 1;
    OnCe([&] { EXPECT_FALSE(VlxPlatform32_PollForErrors(&state, FALSE, &e)); });
    state.EccMode = 4;
    state.MemoryControllerFound = 0;
    OnCe([&] { EXPECT_FALSE(VlxPlatform32_PollForErrors(&state, FALSE, &e)); });
    EXPECT_EQ(e.ErrorBits, 0);
}

// ---- SMI sources and the management controller ----------------------------------------------------

// A write the models saw: a configuration write by configuration address and register, or a port
// write by port.
struct Seen {
    pci::WriteKind kind;
    ULONG address;
    ULONG width;
    ULONG value;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Seen& w) {
        return os << (w.kind == pci::WriteKind::Port ? "port 0x" : "config 0x") << std::hex << w.address << " w" << w.width << " := 0x"
                  << w.value << std::dec;
    }
};
Seen Port(ULONG port, ULONG value, ULONG width = 1) { return {pci::WriteKind::Port, port, width, value}; }
Seen ConfigW(ULONG address, ULONG value) { return {pci::WriteKind::Config, address, 4, value}; }

constexpr ULONG kPlaced = 0x80011000;  // bus 1, device 2, function 0

class Smi : public Platform {
protected:
    // The SMI set-up on the CE, with the writes it made; the result and the record.
    BOOLEAN Setup(PlatformStateRecord& state) {
        BOOLEAN found = FALSE;
        std::memset(&state, 0xAB, sizeof state);
        OnCe([&] {
            pci::ClearWriteHistory(TheMachine());
            found = VlxPlatform32_SetupSmi(&state);
        });
        return found;
    }
    // The writes of the last set-up to the placed device's configuration space and to the
    // index/data pairs.
    std::vector<Seen> ScriptWrites() const {
        std::vector<Seen> out;
        for (const pci::BusWrite& w : pci::WriteHistory(*ce_)) {
            const bool placed = w.kind == pci::WriteKind::Config && (w.address & 0xFFFFF800u) == (kPlaced & 0xFFFFF800u);
            const ULONG pair = w.address & ~1u;
            const bool indexed = w.kind == pci::WriteKind::Port && (pair == 0x22 || pair == 0xCD6 || pair == 0xC50);
            if (placed || indexed) out.push_back({w.kind, w.address, w.width, w.value});
        }
        return out;
    }
    std::vector<Seen> PortWritesIn(ULONG base, ULONG length) const {
        std::vector<Seen> out;
        for (const pci::BusWrite& w : pci::WriteHistory(*ce_)) {
            if (w.kind == pci::WriteKind::Port && w.address >= base && w.address < base + length) out.push_back({w.kind, w.address, w.width, w.value});
        }
        return out;
    }
    const CepDeviceEntry& Entry(USHORT vendor, USHORT id) {
        static CepDeviceEntry none{};
        const CepDeviceEntry* found = &none;
        OnCe([&] {
            for (const CepDeviceEntry& e : CepS().Entries) {
                if (e.VendorId == vendor && e.DeviceId == id) found = &e;
            }
        });
        return *found;
    }
    std::vector<std::string> BmcLines() const {
        std::vector<std::string> out;
        for (const std::string& l : ce_->DebugLines()) {
            if (const auto at = l.find("bmc "); at != std::string::npos) out.push_back(l.substr(at));
        }
        return out;
    }
};

// What the transport's start-up will see in the lockstep modes: on the default platform the
// record names the 440GX and the power-management function, the controller's enables are off and
// port 0xEF is 9; the power-management I/O block has its SMI and event enables off.
TEST_F(Smi, TheDefaultPlatformNamesItsControllerAndSourceAndSilencesBoth) {
    StartCe();
    const ULONG pm = chipset::kPowerManagementIoBase;
    pci::PortWrite(*ce_, pm + 0x02, 2, 0xFFFF);
    pci::PortWrite(*ce_, pm + 0x04, 2, 0xFFFF);
    pci::PortWrite(*ce_, pm + 0x0E, 2, 0xFFFF);
    pci::PortWrite(*ce_, pm + 0x20, 2, 0xFFFF);
    pci::PortWrite(*ce_, pm + 0x28, 4, 0x00FFFFFF);
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(state.MemoryControllerFound, 1);
    EXPECT_EQ(state.VendorId, 0x8086);
    EXPECT_EQ(state.DeviceId, 0x71A0);
    EXPECT_EQ(state.SmiVendorId, 0x8086);
    EXPECT_EQ(state.SmiDeviceId, 0x7113);
    EXPECT_EQ(state.ManagementControllerResult, 0u);
    EXPECT_EQ(Entry(0x8086, 0x7113).InstanceCount, 1);
    EXPECT_EQ(Entry(0x8086, 0x7110).InstanceCount, 1);  // the ISA function: counted, no script
    EXPECT_EQ(pci::PortRead(*ce_, pm + 0x02, 2), 0xFFFEu);
    EXPECT_EQ(pci::PortRead(*ce_, pm + 0x04, 2), 0xFFFEu);
    EXPECT_EQ(pci::PortRead(*ce_, pm + 0x0E, 2), 0u);
    EXPECT_EQ(pci::PortRead(*ce_, pm + 0x20, 2), 0xF2E6u);
    EXPECT_EQ(pci::PortRead(*ce_, pm + 0x28, 4), 0x01FEFFFEu);
    chipset::BmcView bmc;
    ASSERT_TRUE(chipset::ReadBmc(*ce_, bmc));
    EXPECT_EQ(bmc.enables, 0x0F & ~0xE3);
    EXPECT_EQ(bmc.byte1D, 0x85 & ~0x80);
    EXPECT_EQ(BmcLines(), (std::vector<std::string>{
                              "bmc rx netfn=0x18 cmd=0x2F data=-", "bmc tx netfn=0x1C cmd=0x2F cc=0x00 data=0x0F",
                              "bmc rx netfn=0x18 cmd=0x2E data=0x0C", "bmc tx netfn=0x1C cmd=0x2E cc=0x00 data=-",
                              "bmc rx netfn=0x18 cmd=0x1D data=-", "bmc tx netfn=0x1C cmd=0x1D cc=0x00 data=0x85",
                              "bmc rx netfn=0x18 cmd=0x1C data=0x05", "bmc tx netfn=0x1C cmd=0x1C cc=0x00 data=-"}));
    const auto history = pci::WriteHistory(*ce_);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ((Seen{history.back().kind, history.back().address, history.back().width, history.back().value}), Port(0xEF, 9));

    // With no management controller both read-modify-writes time out; the source is still reported.
    std::string error;
    ASSERT_TRUE(model_->Set("Bmc", "off", error)) << error;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(state.ManagementControllerResult, static_cast<ULONG>(STATUS_VLX_DIAG_NOT_AVAILABLE));
    EXPECT_EQ(state.SmiDeviceId, 0x7113);
    EXPECT_EQ(state.DeviceId, 0x71A0);
}

struct ScriptCase {
    const char* name;
    USHORT vendor, device;
    chipset::SmiDeviceOptions options;
    std::vector<Seen> writes;  // what the entry's script wrote, in order
    UCHAR instances;
    USHORT lastSource;  // the SMI source the record names: the table's last found
};
class Scripts : public Smi, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(Scripts, EachDevicesScriptWritesWhatItsRowSays) {
    const ScriptCase& c = GetParam();
    Options o;
    o.hardware = [c](sim::Machine& m) {
        ASSERT_TRUE(chipset::PlaceSmiDevice(m, c.vendor, c.device, 1, 2, 0, c.options));
        // Bits for the read-modify-writes to keep or clear.
        for (ULONG r : {0u, 2u, 3u, 4u}) chipset::SetIndexedRegister(m, chipset::kIndexPortCD6, static_cast<UCHAR>(r), 0xFF);
        chipset::SetIndexedRegister(m, chipset::kIndexPortC50, 3, 0xFF);
    };
    StartCe(o);
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(ScriptWrites(), c.writes);
    EXPECT_EQ(Entry(c.vendor, c.device).InstanceCount, c.instances);
    EXPECT_EQ(state.SmiDeviceId, c.lastSource);
    EXPECT_EQ(state.ManagementControllerResult, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ByDevice, Scripts,
    ::testing::Values(
        ScriptCase{"Id8086_122E", 0x8086, 0x122E, {}, {ConfigW(kPlaced | 0xA0, 0x00000F00)}, 1, 0x7113},
        ScriptCase{"Id8086_7000", 0x8086, 0x7000, {}, {ConfigW(kPlaced | 0xA0, 0x00000F00)}, 1, 0x7113},
        ScriptCase{"Id8086_0484Rev3", 0x8086, 0x0484, {.revision = 3}, {ConfigW(kPlaced | 0xA0, 0x00A50F00)}, 1, 0x7113},
        ScriptCase{"Id8086_0484Rev2", 0x8086, 0x0484, {.revision = 2}, {}, 0, 0x7113},
        ScriptCase{"Id8086_0482", 0x8086, 0x0482, {},
                   {Port(0x22, 2), Port(0x23, 0x0F), Port(0x22, 0xA0), Port(0x23, 8), Port(0x22, 2), Port(0x23, 0)}, 1, 0x7113},
        ScriptCase{"Id0E11_0001", 0x0E11, 0x0001, {}, {}, 1, 0x0001},
        ScriptCase{"Id0E11_A0F3", 0x0E11, 0xA0F3, {},
                   {Port(0xCD6, 0), Port(0xCD7, 0), Port(0xCD6, 2), Port(0xCD7, 0), Port(0xCD6, 3), Port(0xCD7, 0), Port(0xCD6, 4),
                    Port(0xCD7, 0), Port(0xC50, 3), Port(0xC51, 0)},
                   1, 0xA0F3},
        ScriptCase{"Id1166_0200", 0x1166, 0x0200, {.ioApic = 2},
                   {Port(0xC50, 3), Port(0xC51, 0xFD), Port(0xCD6, 0), Port(0xCD7, 0), Port(0xCD6, 4), Port(0xCD7, 0xFE)}, 1, 0x0200}),
    [](const auto& info) { return std::string(info.param.name); });

// The south bridge's IO APIC: the one its dword 0x74 numbers, found by the HAL's mapping, has its
// entry 0x3E's bit 16 cleared when 0x3E or 0x3F has it; the CE's own IO APIC is left alone; the
// HAL's save and restore cover the further one.
TEST_F(Smi, TheSouthBridgeClearsBit16OfItsNumberedIoApicsEntry) {
    Options o;
    o.hardware = [](sim::Machine& m) { ASSERT_TRUE(chipset::PlaceSmiDevice(m, 0x1166, 0x0200, 1, 2, 0, {.ioApic = 5})); };
    StartCe(o);
    sim::PhysicalMemory& mem = Memory();
    const ULONG five = platform::hal::IoApic::kBase + 5 * 0x1000;
    auto reg = [&](ULONG base, ULONG index) {
        mem.Write32(base, index);
        return mem.Read32(base + 0x10);
    };
    auto setReg = [&](ULONG base, ULONG index, ULONG value) {
        mem.Write32(base, index);
        mem.Write32(base + 0x10, value);
    };
    ASSERT_EQ(reg(five, 1), platform::hal::IoApic::kVersion);
    const ULONG ownBefore = reg(platform::hal::IoApic::kBase, 0x3E);
    PlatformStateRecord state;
    // Bit 16 clear already: nothing written; set: cleared, the other bits kept.
    setReg(five, 0x3E, 0x0000A055);
    setReg(five, 0x3F, 0x01000000);
    Setup(state);
    EXPECT_EQ(reg(five, 0x3E), 0x0000A055u);
    EXPECT_EQ(reg(five, 0x3F), 0x01000000u);
    setReg(five, 0x3E, 0x0001A055);
    Setup(state);
    EXPECT_EQ(reg(five, 0x3E), 0x0000A055u);
    EXPECT_EQ(reg(platform::hal::IoApic::kBase, 0x3E), ownBefore);
    OnCe([] { HalVlxSaveIoApicState(); });
    setReg(five, 0x10, 0x00000042);
    OnCe([] { HalVlxRestoreIoApicState(); });
    EXPECT_EQ(reg(five, 0x10), platform::hal::IoApic::kMasked);
}

// Two power-management functions: the routine runs on both, each on its own I/O block, and the
// count is 2; a third whose base register is 0 is counted and its routine touches no port.
TEST_F(Smi, EveryPowerManagementFunctionHasItsBlockTurnedOff) {
    Options o;
    o.hardware = [](sim::Machine& m) {
        ASSERT_TRUE(chipset::PlaceSmiDevice(m, 0x8086, 0x7113, 1, 4, 0, {.ioBase = 0xE800}));
        ASSERT_TRUE(chipset::PlaceSmiDevice(m, 0x8086, 0x7113, 1, 5, 0, {.ioBase = 0}));
    };
    StartCe(o);
    for (ULONG base : {chipset::kPowerManagementIoBase, 0xE800u}) pci::PortWrite(*ce_, base + 0x20, 2, 0xFFFF);
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(Entry(0x8086, 0x7113).InstanceCount, 3);
    for (ULONG base : {chipset::kPowerManagementIoBase, 0xE800u}) {
        EXPECT_EQ(pci::PortRead(*ce_, base + 0x20, 2), 0xF2E6u) << std::hex << base;
        EXPECT_EQ(PortWritesIn(base, 64).size(), 5u) << std::hex << base;
    }
    EXPECT_TRUE(PortWritesIn(0, 64).empty());
}

// A management controller's host moves the SMIC registers to its I/O BAR0 (plus 1, 2, 3), and
// leaves them where they are when its BAR0 is 0.
class SmicHost : public Smi, public ::testing::WithParamInterface<ULONG> {};

TEST_P(SmicHost, TheControllersHostMovesTheSmicPortsToItsBar) {
    const ULONG bar = GetParam();
    Options o;
    o.hardware = [bar](sim::Machine& m) { ASSERT_TRUE(chipset::PlaceSmiDevice(m, 0x103C, 0x121A, 1, 2, 0, {.ioBase = bar})); };
    StartCe(o);
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(state.ManagementControllerResult, 0u);
    EXPECT_EQ(Entry(0x103C, 0x121A).InstanceCount, 1);
    const ULONG smic = bar != 0 ? bar + 1 : 0xCA9;
    EXPECT_FALSE(PortWritesIn(smic, 3).empty());
    EXPECT_TRUE(PortWritesIn(bar != 0 ? 0xCA9 : 0xE801, 3).empty());
    chipset::BmcView bmc;
    ASSERT_TRUE(chipset::ReadBmc(*ce_, bmc));
    EXPECT_EQ(bmc.dataPort, smic);
    EXPECT_EQ(bmc.enables, 0x0C);
}

INSTANTIATE_TEST_SUITE_P(ByBar, SmicHost, ::testing::Values(0xE800u, 0u));

struct BmcCase {
    const char* name;
    const char* fault;
    const char* command;  // the one command the fault strikes ("0": all)
    ULONG result;
    UCHAR enables, byte1D;  // the controller's bytes after
};
class BmcFaults : public Smi, public ::testing::WithParamInterface<BmcCase> {};

// The controller's faults against the result word: 0 when either read-modify-write succeeded,
// 0xC7D00005 when both failed before their write, else 0xC7D0000F. A fault set while the CE runs
// holds at once.
TEST_P(BmcFaults, TheResultWordSaysHowTheReadModifyWritesEnded) {
    const BmcCase& c = GetParam();
    StartCe();
    std::string error;
    ASSERT_TRUE(model_->Set("BmcFault", c.fault, error)) << error;
    ASSERT_TRUE(model_->Set("BmcFaultCommand", c.command, error)) << error;
    int breaks = 0;
    OnCe([&] { platform::SetBreakHook([&](const std::string&) { ++breaks; }); });
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(state.ManagementControllerResult, c.result) << std::hex << state.ManagementControllerResult;
    EXPECT_EQ(state.SmiDeviceId, 0x7113);
    chipset::BmcView bmc;
    ASSERT_TRUE(chipset::ReadBmc(*ce_, bmc));
    EXPECT_EQ(bmc.enables, c.enables);
    EXPECT_EQ(bmc.byte1D, c.byte1D);
    EXPECT_EQ(breaks, 0);  // the controller's statuses are all ones the handshake expects
}

constexpr ULONG kOk = 0, kBefore = 0xC7D00005, kAfter = 0xC7D0000F;
INSTANTIATE_TEST_SUITE_P(
    ByFault, BmcFaults,
    ::testing::Values(BmcCase{"None", "none", "0", kOk, 0x0C, 0x05}, BmcCase{"Busy", "busy", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"SlowWithinTheWait", "slow-50000", "0", kOk, 0x0C, 0x05},
                      BmcCase{"SlowPastTheWait", "slow-50001", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"CompletionCode", "cc-0xC1", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"CompletionCodeOnTheFirstReadOnly", "cc-0xC1", "0x2F", kOk, 0x0F, 0x05},
                      BmcCase{"Short", "short", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"OneByteLong", "long-5", "0x1D", kOk, 0x0C, 0x85},
                      BmcCase{"LongerThanTheBuffer", "long-32", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"LunBitsIgnored", "netfn-0x1F", "0", kOk, 0x0C, 0x05},
                      BmcCase{"WrongNetFn", "netfn-0x20", "0", kBefore, 0x0F, 0x85},
                      BmcCase{"EveryWriteFails", "write-fails", "0", kAfter, 0x0F, 0x85},
                      BmcCase{"OneWriteFails", "write-fails", "0x1C", kOk, 0x0C, 0x85},
                      BmcCase{"ShortWriteAnswer", "short", "0x2E", kOk, 0x0C, 0x05}),
    [](const auto& info) { return std::string(info.param.name); });

// A device at the SMIC ports that answers every step with an unexpected status: each
// read-modify-write's first step breaks into the debugger after its debug-log line and fails
// without a retry; both failed before their write.
TEST_F(Smi, AnUnexpectedStatusBreaksAndFailsTheStep) {
    StartCe();
    chipset::MoveBmc(*ce_, 0xE801);
    pci::PortRange odd;
    odd.name = "not a management controller";
    odd.base = 0xCA9;
    odd.length = 3;
    odd.read = [](ULONG offset, ULONG) -> ULONG { return offset == 2 ? chipset::kSmicTxDataReady : offset == 1 ? 0x80 : 0; };
    odd.write = [](ULONG, ULONG, ULONG) {};
    ASSERT_TRUE(pci::ClaimPorts(*ce_, std::move(odd)));
    int breaks = 0;
    OnCe([&] { platform::SetBreakHook([&](const std::string&) { ++breaks; }); });
    PlatformStateRecord state;
    EXPECT_TRUE(Setup(state));
    EXPECT_EQ(state.ManagementControllerResult, static_cast<ULONG>(STATUS_VLX_DIAG_NOT_AVAILABLE));
    EXPECT_EQ(breaks, 2);
    int lines = 0;
    for (const std::string& l : ce_->DebugLines()) lines += l.find("SMIC control 0x41 answered status 0x80") != std::string::npos;
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(PortWritesIn(0xCA9, 3).size(), 6u);  // control, data and busy, once for each
}

}  // namespace
