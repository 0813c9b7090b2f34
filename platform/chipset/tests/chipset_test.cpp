// The chipset models on a CE machine's PCI bus and port bus: the configuration ports and the
// bus-data services on the same bytes, registers kept, read-only and cleared by writing one, the
// history of writes, the power-management I/O block, the shadow's firmware bytes and the ECC
// modes in which a memory controller latches an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/chipset/chipset.h"
#include "platform/hal/pci.h"
#include "platform/nt/kernel_state.h"
#include "sim/core/physical_memory.h"
#include "tests/support/world_fixture.h"

namespace {

namespace chipset = platform::chipset;
namespace pci = platform::pci;

constexpr ULONG kHostBridge = 0x80000000;

class Chipset : public vlxtest::WorldFixture {
protected:
    sim::Machine& Start(chipset::Chipset choice = chipset::Chipset::Rowanmere) {
        sim::Machine& m = AddMachine("CE1");
        m.InstallPhysicalMemory();
        chipset::Install(m, choice);
        m.PowerOn();
        RunFor(sim::kNsPerMs);  // a machine without drivers has booted within it, as the fixture's Boot
        chipset::ShadowFirmware(m);
        machine_ = &m;
        return m;
    }
    void On(const std::function<void()>& body) {
        bool done = false;
        Spawn(*machine_, 8, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
    // Through the configuration ports, as the platform's routines reach it.
    ULONG PortConfigRead(ULONG offset, ULONG width) {
        pci::PortWrite(*machine_, 0xCF8, 4, kHostBridge | (offset & 0xFC));
        return pci::PortRead(*machine_, 0xCFC + (offset & 3), width);
    }
    void PortConfigWrite(ULONG offset, ULONG width, ULONG value) {
        pci::PortWrite(*machine_, 0xCF8, 4, kHostBridge | (offset & 0xFC));
        pci::PortWrite(*machine_, 0xCFC + (offset & 3), width, value);
    }
    ULONG BusRead(ULONG offset, ULONG width) {
        ULONG v = 0;
        On([&] { EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 0, &v, offset, width), width); });
        return v;
    }
    void BusWrite(ULONG offset, ULONG width, ULONG value) {
        On([&] { EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, 0, &value, offset, width), width); });
    }
    sim::Machine* machine_ = nullptr;
};

TEST_F(Chipset, PortsAndBusDataReachTheSameRegistersAtEachWidth) {
    sim::Machine& m = Start();
    // The ids, by port and by bus data.
    EXPECT_EQ(PortConfigRead(0, 4), 0x71A08086u);
    EXPECT_EQ(PortConfigRead(2, 2), 0x71A0u);
    EXPECT_EQ(BusRead(0, 4), 0x71A08086u);
    // A dword written by port reads back by bus data, byte by byte; and the other way.
    PortConfigWrite(0x64, 4, 0x44332211);
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(BusRead(0x64 + i, 1), 0x11u * (i + 1)) << i;
    BusWrite(0x62, 2, 0xBEEF);
    EXPECT_EQ(PortConfigRead(0x62, 2), 0xBEEFu);
    EXPECT_EQ(PortConfigRead(0x60, 4) >> 16, 0xBEEFu);
    // Bytes no model claims stay read-only; so do the controller's error address bits.
    const ULONG before = BusRead(0x40, 4);
    PortConfigWrite(0x40, 4, 0xFFFFFFFF);
    EXPECT_EQ(BusRead(0x40, 4), before);
    // Error status: a write of one clears its bit, a zero leaves it.
    ASSERT_TRUE(chipset::InjectMemoryError(m, 0x10));
    ASSERT_TRUE(chipset::InjectMemoryError(m, 0x20));
    EXPECT_EQ(PortConfigRead(0x91, 1), 0x11u);
    PortConfigWrite(0x91, 1, 0x00);
    EXPECT_EQ(BusRead(0x91, 2), 0x11u);
    BusWrite(0x91, 2, 0x0001);
    EXPECT_EQ(PortConfigRead(0x91, 2), 0x10u);
    PortConfigWrite(0x90, 4, 0x001FFF00);  // the suspend's write: its ones clear the status too
    EXPECT_EQ(BusRead(0x91, 2), 0x0u);
    // Without the enable bit the data port answers nothing.
    pci::PortWrite(m, 0xCF8, 4, 0x00000000);
    EXPECT_EQ(pci::PortRead(m, 0xCFC, 4), 0xFFFFFFFFu);
    // A slot with nothing in it reads all ones through the ports.
    pci::PortWrite(m, 0xCF8, 4, pci::ConfigAddress(0, 30, 0));
    EXPECT_EQ(pci::PortRead(m, 0xCFC, 2), 0xFFFFu);
}

// A model's own registers see each access at its width, whichever path it comes by, and may
// answer reads themselves.
TEST_F(Chipset, AModelSeesEachAccessAtItsWidthByEitherPath) {
    sim::Machine& m = Start();
    std::vector<std::pair<ULONG, ULONG>> seen;  // (offset, width) of each write
    pci::Function f;
    f.bus = 0;
    f.slot = pci::SlotNumber(12, 0);
    f.Set(0, 4, 0x12345678);
    f.ClaimRegister(0xE0, 4, 0xFFFFFFFF);
    f.readConfig = [](ULONG offset, ULONG width, ULONG* value) {
        if (offset != 0xF0 || width != 4) return false;
        *value = 0xCAFEF00D;  // a live register of the model
        return true;
    };
    f.writeConfig = [&](ULONG offset, ULONG width, ULONG) { seen.emplace_back(offset, width); };
    pci::Install(m, f);
    const ULONG address = pci::ConfigAddress(0, 12, 0);
    pci::PortWrite(m, 0xCF8, 4, address | 0xE0);
    pci::PortWrite(m, 0xCFD, 2, 0xBBAA);
    ULONG value = 0;
    ULONG live = 0;
    On([&] {
        ULONG word = 0xDDCC;
        HalSetBusDataByOffset(PCIConfiguration, 0, pci::SlotNumber(12, 0), &word, 0xE3, 2);  // two dwords: two pieces
        HalGetBusDataByOffset(PCIConfiguration, 0, pci::SlotNumber(12, 0), &value, 0xE0, 4);
        HalGetBusDataByOffset(PCIConfiguration, 0, pci::SlotNumber(12, 0), &live, 0xF0, 4);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<ULONG, ULONG>>{{0xE1, 2}, {0xE3, 1}, {0xE4, 1}}));
    EXPECT_EQ(value, 0xCCBBAA00u);
    EXPECT_EQ(live, 0xCAFEF00Du);
    pci::PortWrite(m, 0xCF8, 4, address | 0xF0);
    EXPECT_EQ(pci::PortRead(m, 0xCFC, 4), 0xCAFEF00Du);
    EXPECT_EQ(pci::PortRead(m, 0xCFC, 1), 0u) << "a byte of it is the stored one";
}

TEST_F(Chipset, TheWriteHistoryKeepsConfigurationAndPortWritesInOrder) {
    sim::Machine& m = Start();
    pci::ClearWriteHistory(m);
    BusWrite(0x57, 1, 0x07);
    PortConfigWrite(0x7A, 1, 0x51);
    pci::PortWrite(m, 0x80, 1, 0x42);  // a port nothing answers still counts as written
    const auto h = pci::WriteHistory(m);
    ASSERT_EQ(h.size(), 5u);
    const std::vector<std::pair<pci::WriteKind, ULONG>> expected = {
        {pci::WriteKind::Config, kHostBridge | 0x57}, {pci::WriteKind::Port, 0xCF8}, {pci::WriteKind::Port, 0xCFE},
        {pci::WriteKind::Config, kHostBridge | 0x7A}, {pci::WriteKind::Port, 0x80}};
    for (std::size_t i = 0; i < h.size(); ++i) {
        EXPECT_EQ(h[i].kind, expected[i].first) << i;
        EXPECT_EQ(h[i].address, expected[i].second) << i;
        if (i > 0) {
            EXPECT_EQ(h[i].sequence, h[i - 1].sequence + 1);
        }
    }
    EXPECT_EQ(h[3].value, 0x51u);
    EXPECT_EQ(h[3].width, 1u);
    // It keeps the newest writes, up to its bound.
    for (ULONG i = 0; i < pci::kWriteHistoryLength + 10; ++i) pci::PortWrite(m, 0x80, 1, i & 0xFF);
    const auto full = pci::WriteHistory(m);
    ASSERT_EQ(full.size(), pci::kWriteHistoryLength);
    EXPECT_EQ(full.back().value, (pci::kWriteHistoryLength + 9) & 0xFF);
    // Oldest first, in sequence, however often the bound has been passed; a clear starts anew.
    EXPECT_EQ(full.front().value, 10u);
    for (std::size_t i = 1; i < full.size(); ++i) EXPECT_EQ(full[i].sequence, full[i - 1].sequence + 1) << i;
    pci::ClearWriteHistory(m);
    pci::PortWrite(m, 0x80, 1, 0x5A);
    const auto fresh = pci::WriteHistory(m);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].value, 0x5Au);
    EXPECT_EQ(fresh[0].sequence, full.back().sequence + 1);
}

TEST_F(Chipset, ThePowerManagementBlockFollowsItsBaseAndEnable) {
    sim::Machine& m = Start();
    const ULONG pm = pci::SlotNumber(chipset::kSouthBridgeDevice, chipset::kPowerManagementFunction);
    auto pmConfig = [&](ULONG offset, ULONG width, ULONG value) {
        pci::PortWrite(m, 0xCF8, 4, pci::ConfigAddress(0, 7, 3) | (offset & 0xFC));
        pci::PortWrite(m, 0xCFC + (offset & 3), width, value);
    };
    EXPECT_EQ(pci::Find(m, 0, pm)->Get(0x40, 4), chipset::kPowerManagementIoBase | 1);
    // Each width reads back what was written, little-endian.
    pci::PortWrite(m, chipset::kPowerManagementIoBase + 0x28, 4, 0x01020304);
    EXPECT_EQ(pci::PortRead(m, chipset::kPowerManagementIoBase + 0x28, 2), 0x0304u);
    EXPECT_EQ(pci::PortRead(m, chipset::kPowerManagementIoBase + 0x2B, 1), 0x01u);
    pci::PortWrite(m, chipset::kPowerManagementIoBase + 0x04, 2, 0x0C00);
    EXPECT_EQ(pci::PortRead(m, chipset::kPowerManagementIoBase + 0x04, 2), 0x0C00u);
    // A new base moves the block (bit 0 stays one); the enable bit off takes it off the bus.
    pmConfig(0x40, 4, 0x0000F000);
    EXPECT_EQ(pci::Find(m, 0, pm)->Get(0x40, 4), 0xF001u);
    EXPECT_EQ(pci::PortRead(m, chipset::kPowerManagementIoBase + 0x04, 2), 0xFFFFu);
    EXPECT_EQ(pci::PortRead(m, 0xF004, 2), 0x0C00u);
    pmConfig(0x80, 1, 0x00);
    EXPECT_EQ(pci::PortRead(m, 0xF004, 2), 0xFFFFu);
    pmConfig(0x80, 1, 0x01);
    EXPECT_EQ(pci::PortRead(m, 0xF004, 2), 0x0C00u);
}

TEST_F(Chipset, TheShadowHoldsTheFirmwaresResetJumpAndEntry) {
    sim::Machine& m = Start();
    sim::PhysicalMemory& memory = *m.physicalMemory();
    std::vector<std::uint8_t> jump(5);
    memory.Read(0xFFFF0, jump);
    EXPECT_EQ(jump, std::vector<std::uint8_t>(std::begin(chipset::kResetJump), std::end(chipset::kResetJump)));
    // The jump names the reset entry, whose first bytes are the firmware's own.
    const ULONG entry = (jump[3] | jump[4] << 8) * 16u + (jump[1] | jump[2] << 8);
    EXPECT_EQ(entry, chipset::kResetEntryPhysical);
    std::vector<std::uint8_t> bytes(8);
    memory.Read(entry, bytes);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(std::begin(chipset::kResetEntryBytes), std::end(chipset::kResetEntryBytes)));
    // A region opened for writes only by its own PAM nibble: 0xC4000 is PAM1's high half.
    const std::uint8_t one[1] = {0x5A};
    memory.Write(0xC4000, one);
    EXPECT_EQ(memory.Read8(0xC4000), 0);
    PortConfigWrite(0x5A, 1, 0x02 | 0x11);  // the low half writable, not the high
    memory.Write(0xC4000, one);
    EXPECT_EQ(memory.Read8(0xC4000), 0);
    memory.Write(0xC0000, one);
    EXPECT_EQ(memory.Read8(0xC0000), 0x5A);
    // Below the shadow, RAM is plain.
    memory.Write(0xBFFFF, one);
    EXPECT_EQ(memory.Read8(0xBFFFF), 0x5A);
}

// A reset-entry patch between the PAM0 writes that open and close the shadow: the history keeps
// the three in order and says whether the patch reached DRAM; with PAM0 closed it does not.
TEST_F(Chipset, ShadowWritesTakeTheirPlaceInTheHistoryAndSayWhetherTheyReachedDram) {
    sim::Machine& m = Start();
    sim::PhysicalMemory& memory = *m.physicalMemory();
    const std::uint8_t patch[5] = {0xEA, 0x00, 0x00, 0x00, 0x9F};
    auto entryBytes = [&] {
        std::vector<std::uint8_t> b(5);
        std::copy_n(memory.RamBytes(chipset::kResetEntryPhysical, 5), 5, b.begin());  // the DRAM itself
        return b;
    };
    const std::vector<std::uint8_t> firmware(std::begin(chipset::kResetEntryBytes), std::begin(chipset::kResetEntryBytes) + 5);
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open);
        pci::ClearWriteHistory(m);
        if (open) BusWrite(0x59, 1, 0x30);
        memory.Write(chipset::kResetEntryPhysical, patch);
        if (open) BusWrite(0x59, 1, 0x10);
        EXPECT_EQ(entryBytes(), open ? std::vector<std::uint8_t>(std::begin(patch), std::end(patch)) : firmware);
        const auto h = pci::WriteHistory(m);
        std::vector<pci::BusWrite> expected;
        if (open) expected.push_back({0, pci::WriteKind::Config, kHostBridge | 0x59, 1, 0x30});
        expected.push_back({0, pci::WriteKind::Memory, chipset::kResetEntryPhysical, 4, 0x000000EA, 0, open});
        expected.push_back({0, pci::WriteKind::Memory, chipset::kResetEntryPhysical + 4, 1, 0x9F, 0, open});
        if (open) expected.push_back({0, pci::WriteKind::Config, kHostBridge | 0x59, 1, 0x10});
        ASSERT_EQ(h.size(), expected.size());
        for (std::size_t i = 0; i < h.size(); ++i) {
            expected[i].sequence = h[i].sequence;
            EXPECT_EQ(h[i], expected[i]) << i;
        }
    }
    // RAM outside the shadow is not in the history.
    pci::ClearWriteHistory(m);
    memory.Write(0xBFFF0, patch);
    EXPECT_TRUE(pci::WriteHistory(m).empty());
}

// The control word's sleep enable asks the machine to sleep with the word's type; a write
// without it, or of another register, asks nothing.
TEST_F(Chipset, TheSleepEnableOfTheControlWordAsksTheMachineToSleep) {
    sim::Machine& m = Start();
    std::vector<ULONG> asked;
    chipset::SetSleepHook(m, [&](ULONG type) { asked.push_back(type); });
    const ULONG control = chipset::kPowerManagementIoBase + chipset::kPmControl;
    pci::PortWrite(m, control, 2, 0x0C00);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(pci::PortRead(m, control, 2), 0x0C00u);
    pci::PortWrite(m, control, 2, 0x2C00);
    EXPECT_EQ(asked, std::vector<ULONG>{3});
    pci::PortWrite(m, control + 1, 1, 0x34);  // its high byte alone: type 5
    pci::PortWrite(m, control - 4, 4, 0x20000000);  // the status dword: nothing
    EXPECT_EQ(asked, (std::vector<ULONG>{3, 5}));
    chipset::SetSleepHook(m, nullptr);
}

// The 440LX's mode bits (word 0x50 bits 7-8) give modes 0, 3, 1, 4: an error latches only in 3 and 4.
TEST_F(Chipset, AControllerLatchesErrorsOnlyWhileItsModeDetectsThem) {
    sim::Machine& m = Start(chipset::Chipset::i440LX);
    const struct {
        ULONG bits;
        ULONG mode;
    } cases[] = {{0, 0}, {1, 3}, {2, 1}, {3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        PortConfigWrite(0x50, 2, c.bits << 7);
        EXPECT_EQ(chipset::EccMode(m), c.mode);
        EXPECT_EQ(chipset::InjectMemoryError(m, 0x10), c.mode >= 2);
        EXPECT_EQ(PortConfigRead(0x91, 1), c.mode >= 2 ? 0x01u : 0x00u);
        PortConfigWrite(0x91, 1, 0xFF);
    }
    EXPECT_FALSE(chipset::InjectMemoryError(m, 0x01)) << "the 440LX has no further kinds";
}

TEST(ChipsetNames, AreTheSettingsValuesWithoutRegardToCase) {
    EXPECT_EQ(chipset::ChipsetByName("Rowanmere"), chipset::Chipset::Rowanmere);
    EXPECT_EQ(chipset::ChipsetByName("rcc2_he"), chipset::Chipset::RCC2_HE);
    EXPECT_EQ(chipset::ChipsetByName("440bx"), chipset::Chipset::i440BX);
    EXPECT_EQ(chipset::ChipsetByName("440GX"), std::nullopt);
    EXPECT_EQ(chipset::ChipsetByName(""), std::nullopt);
    for (auto c : {chipset::Chipset::Rowanmere, chipset::Chipset::i450NX, chipset::Chipset::RCC3}) {
        EXPECT_EQ(chipset::ChipsetByName(chipset::ChipsetName(c)), c);
    }
}

}  // namespace
