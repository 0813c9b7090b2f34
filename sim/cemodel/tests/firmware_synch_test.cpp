// The new CE's firmware in a resynchronisation: the running CE's adapter identity (message 51)
// taken by its card, refused or failing the synchronisation; the restart entry's bound; and the
// firmware's memory test, which leaves a joining CE zero wherever the copy sends nothing.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

using cemodel::Phase;

class CeSynchFirmware : public CeModelSystem {
protected:
    // CE1 waits to be booted: a new CE for a synchronisation.
    void Start(bool scripted = true) {
        BuildSystem(1, [&](cemodel::CeModel& m) { m.settings().scriptedTransport = scripted; });
        StartIop(1);
        StartIop(2);
        ASSERT_TRUE(RunUntil([&] { return Fw(1).phase() == Phase::Waiting; }, 50 * sim::kNsPerMs));
        (void)Take(1);
        (void)Take(2);
    }
    platform::pci::Function& Config() {
        platform::pci::Function* f = platform::pci::Find(*ce_[1].machine, ce_[1].card->PciBus(), ce_[1].card->PciSlot());
        EXPECT_NE(f, nullptr);
        return *f;
    }
    // Message 51 as the running CE sends it: its card's slot and 256 bytes of configuration.
    static std::vector<std::uint8_t> Identity(ULONG slot, const std::array<UCHAR, 256>& config) {
        std::vector<std::uint8_t> body = Message(CE_CONTROL_SYNCH_ADAPTER_IDENTITY, 8 + 4 + 256, {slot});
        std::memcpy(body.data() + 12, config.data(), config.size());
        wire::StoreU32(body.data(), 0);
        SealControlMessage(body);
        return body;
    }
};

struct IdentityCase {
    const char* name;
    bool otherSlot;        // the message names a slot the card is not in
    ULONG offset, value;   // one configuration byte of the running CE's that differs
    bool taken, failed;
};

class CeSynchIdentity : public CeSynchFirmware, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(CeSynchIdentity, IsTakenRefusedOrFailsTheSynchronisation) {
    const IdentityCase& c = GetParam();
    Start();
    std::array<UCHAR, 256> config = Config().config;
    if (c.offset != 0) config[c.offset] = static_cast<UCHAR>(c.value);
    const ULONG slot = ce_[1].card->PciSlot() + (c.otherSlot ? 1 : 0);
    ToCe(1, 1, Identity(slot, config), true);
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).RefusedCount(), c.otherSlot ? 1u : 0u);
    EXPECT_EQ(Fw(1).synchFailures(), c.failed ? 1u : 0u);
    if (c.taken) {
        EXPECT_EQ(Config().config[c.offset], config[c.offset]) << "the card took the running CE's value";
    }
    // The resume: a CE whose synchronisation failed stays silent in it, so that the IOPs drop it.
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_RESUME, 16), true);
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(Only(Take(1), CE_CONTROL_SYNCH_RESUMED).size(), c.failed ? 0u : 1u);
    EXPECT_EQ(Fw(1).synchResumed(), !c.failed);
    // A new synchronisation starts afresh.
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_REQUEST, 8), true);
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_RESUME, 16), true);
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(Only(Take(1), CE_CONTROL_SYNCH_RESUMED).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CeSynchIdentity,
    ::testing::Values(IdentityCase{"TheSameConfiguration", false, 0, 0, true, false},
                      IdentityCase{"AnInterruptLineIsWritten", false, 0x3C, 0x0B, true, false},
                      IdentityCase{"AnotherSlotIsRefused", true, 0, 0, false, false},
                      IdentityCase{"AnotherDeviceIdFails", false, 0x02, 0x44, false, true},
                      IdentityCase{"AnotherMemoryBaseFails", false, 0x17, 0x7F, false, true}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// A processor starts only at a real-mode address: an entry at or past 1 MB is refused.
TEST_F(CeSynchFirmware, ARestartEntryPastOneMegabyteStartsNothing) {
    Start(false);
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_RESUME, 16, {0, 0x0010FFFF}), true);  // FFFF:0010
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).RefusedCount(), 1u);
    EXPECT_EQ(DebugLinesWith(1, "synch: start at the restart entry"), 0u);
    EXPECT_FALSE(Fw(1).synchResumed());
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_RESUME, 16, {0, 0x0000FFFF}), true);  // FFFF:0000, below 1 MB
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(DebugLinesWith(1, "synch: start at the restart entry 0xFFFF:0x0"), 1u);
}

// The firmware's memory test at each start of it clears the whole memory, above 1 MB too; the
// test hook leaves its bytes.
TEST_F(CeSynchFirmware, EachColdBootClearsTheWholeMemoryButTheTestHooksBytes) {
    Start();
    sim::PhysicalMemory& ram = *ce_[1].machine->physicalMemory();
    const std::vector<std::uint8_t> pattern(64, 0x5A);
    const ULONG high = static_cast<ULONG>(ram.Size() / 2), low = 0x20000;
    ASSERT_TRUE(ram.Write(high, pattern));
    ASSERT_TRUE(ram.Write(low, pattern));
    models_[1]->LeaveStaleBytesForTest(high + 0x1000, {1, 2, 3});
    ToCe(1, 1, Message(CE_CONTROL_RESET, CE_RESET_SIZE, {6}), true);
    RunFor(50 * sim::kNsPerMs);
    ASSERT_EQ(Fw(1).phase(), Phase::Restarting);
    EXPECT_EQ(ram.Read8(high), 0);
    EXPECT_EQ(ram.Read8(low), 0);
    EXPECT_EQ(ram.Read8(high + 0x1001), 2);
    ASSERT_TRUE(RunUntil([&] { return Fw(1).phase() == Phase::Waiting; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(ram.Read8(high + 0x1002), 3);
}

}  // namespace
}  // namespace cemodeltest

namespace cemodeltest {
namespace {

// The copy overwrites a joining CE's memory whole with the running CE's bytes: the firmware's
// interrupt object lies outside it, so the joining CE's card still interrupts its own firmware;
// and the running CE's HAL page, which the copy brings, starts no HAL on the joining CE, whose
// operating system does not run.
TEST_F(CeSynchFirmware, AMemoryOverwrittenWholeStillInterruptsItsOwnFirmware) {
    BuildSystem(2);
    StartIop(1);
    StartIop(2);
    ASSERT_TRUE(RunUntil([&] { return Fw(1).phase() == Phase::Waiting && Fw(2).phase() == Phase::Waiting; }, 50 * sim::kNsPerMs));
    (void)Take(1);
    On(ce_[2], [] { ASSERT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS); });
    sim::PhysicalMemory& joining = *ce_[1].machine->physicalMemory();
    sim::PhysicalMemory& running = *ce_[2].machine->physicalMemory();
    ASSERT_EQ(joining.Size(), running.Size());
    std::memcpy(joining.RamBytes(0, joining.Size()), running.RamBytes(0, running.Size()), joining.Size());
    EXPECT_FALSE(platform::hal::OperatingSystemRuns(*ce_[1].machine));
    ToCe(1, 1, Message(CE_CONTROL_SYNCH_REQUEST, 8), true);
    std::vector<FromCe> ready;
    ASSERT_TRUE(RunUntil([&] {
        for (const FromCe& f : Only(Take(1), CE_CONTROL_SYNCH_READY)) ready.push_back(f);
        return !ready.empty();
    }, 50 * sim::kNsPerMs));
    EXPECT_EQ(ready.front().ce, 1);
    const std::string request = " code=" + std::to_string(CE_CONTROL_SYNCH_REQUEST) + " port=";
    EXPECT_EQ(DebugLinesWith(1, request), 1u);
    EXPECT_EQ(DebugLinesWith(2, request), 0u);
}

// The whole way of message 51: the running CE's polled send (an inline descriptor naming the new
// CE's port on the IOP card, then the control message) through IOP1's card, whose relay hands the
// message to the new CE's card, and from its priority FIFO to the firmware, which takes it.
TEST_F(CeSynchFirmware, MessageFiftyOneReachesTheNewCesFirmwareThroughTheIopCardsRelay) {
    Start();
    // CE2, the running CE, as a bare card on its own machine: its transport is the test.
    Node& running = ce_[2];
    running.machine = &AddMachine("CE2");
    running.machine->InstallPhysicalMemory();
    running.machine->PowerOn();
    RunFor(sim::kNsPerMs);
    running.card = &fabric_.AddCeCard(*running.machine, 2, kVector);
    running.role = ZIC_ROLE_CE;
    running.Prepare();
    On(running, [&] {
        ASSERT_EQ(running.Initialize(), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetPortState(&running.adapter, 1, zic::PORT_READY, nullptr), STATUS_SUCCESS);
    });
    On(iop_[1], [&] { ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_READY, nullptr), STATUS_SUCCESS); });
    On(running, [&] {
        ULONG reached = 0;
        ASSERT_EQ(ZicApiSetPortState(&running.adapter, 1, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
        ASSERT_EQ(reached, zic::PORT_ONLINE);
    });
    std::vector<std::uint8_t> body = Identity(ce_[1].card->PciSlot(), Config().config);
    std::vector<std::uint8_t> frame(20 + PacketHeader::kSize + body.size());
    ZicApiInitInlineDescriptor(reinterpret_cast<PULONG>(frame.data()), 4, 1, 1,
                               static_cast<ULONG>(PacketHeader::kSize + body.size()), 0);
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = static_cast<ULONG>(body.size());
    h.xrn.destinationClientId = CLIENT_ID_CE_FIRMWARE;
    h.xrn.sourceClientId = 27;
    h.SealHeaderChecksum();
    h.Encode(std::span(frame.data() + 20, PacketHeader::kSize));
    std::memcpy(frame.data() + 20 + PacketHeader::kSize, body.data(), body.size());
    On(running, [&] { EXPECT_EQ(Send(running, {frame}), STATUS_SUCCESS); });
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(iop_[1].card->counters().relayed, 1u);
    EXPECT_EQ(DebugLinesWith(1, "synch: the adapter's slot"), 1u);
    EXPECT_EQ(Fw(1).RefusedCount(), 0u);
    EXPECT_EQ(Fw(1).synchFailures(), 0u);
}

}  // namespace
}  // namespace cemodeltest
