// The CE's processors as host code drives them across a restart: processor 0's host events in
// the machine's write history, interrupt commands that reach the host-only processors (a fixed
// vector, INIT, a start-up interrupt), halts, and real-mode code at host-bound addresses.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/hal/pci.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "tests/support/world_fixture.h"

namespace {

using namespace platform::guest;
namespace pci = platform::pci;

constexpr std::uint32_t kStartPage = 0x9F000;
struct Started {};

class CeRestart : public vlxtest::WorldFixture {
protected:
    sim::Machine& StartCe(int processors) {
        sim::Machine& m = AddMachine("CE1", processors);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(32u << 20));
        EXPECT_TRUE(PowerOnAndBoot(m));
        NTSTATUS status = STATUS_PENDING;
        Spawn(m, 8, [&status] { status = CeStartOperatingSystem({}); });
        EXPECT_TRUE(RunUntil([&] { return status != STATUS_PENDING; }));
        EXPECT_EQ(status, STATUS_SUCCESS);
        return m;
    }
    // Runs `body` on processor `n` of the CE as an interrupt's service and waits for it.
    void OnProcessor(sim::Machine& m, ULONG n, const std::function<void()>& body) {
        bool done = false;
        world().RequestInterrupt(m.processor(n), 28, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
};

// What host code does to processor 0 takes its place among the bus writes, in order.
TEST_F(CeRestart, ProcessorZerosHostEventsGoIntoTheWriteHistory) {
    sim::Machine& m = StartCe(1);
    OnProcessor(m, 0, [&] {
        pci::ClearWriteHistory(m);
        CeWriteMsr(0x11E, 0x1'00000002ull);
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x22), 1);
        CeWriteBackInvalidate();
        CeWriteCr(4, CeReadCr(4));
        CeApicWrite(0x300, 0x44500);  // INIT to itself: taken by nothing, recorded all the same
    });
    const auto h = pci::WriteHistory(m);
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].kind, pci::WriteKind::Msr);
    EXPECT_EQ(h[0].address, 0x11Eu);
    EXPECT_EQ(h[0].value, 2u);
    EXPECT_EQ(h[0].high, 1u);
    EXPECT_EQ(h[1].kind, pci::WriteKind::Port);
    EXPECT_EQ(h[2].kind, pci::WriteKind::Wbinvd);
    EXPECT_EQ(h[3].kind, pci::WriteKind::ControlRegister);
    EXPECT_EQ(h[3].address, 4u);
    EXPECT_EQ(h[4].kind, pci::WriteKind::InterruptCommand);
    EXPECT_EQ(h[4].value, 0x44500u);
}

// Processor 1 held by a fixed interrupt that processor 0's command sends, halted there; a
// start-up interrupt reaches it only after INIT, and enters the real-mode code bound at the
// vector's page on it, which leaves the halt; its local APIC answers its identifier.
TEST_F(CeRestart, AStartUpInterruptReachesAHaltedProcessorOnlyAfterInit) {
    sim::Machine& m = StartCe(2);
    std::optional<cpu::RealModeEntry> entered;
    ULONG id = 0;
    bool held = false, started = false;
    ASSERT_TRUE(cpu::BindRealMode(m, kStartPage, [&](const cpu::RealModeEntry& e) {
        entered = e;
        // Real-mode code goes on in the next piece, on the same processor, and comes back.
        EXPECT_TRUE(cpu::JumpRealMode(kStartPage + 0x724));
        EXPECT_FALSE(cpu::JumpRealMode(kStartPage + 0x800));
        throw Started{};
    }));
    int jumps = 0;
    ASSERT_TRUE(cpu::BindRealMode(m, kStartPage + 0x724, [&](const cpu::RealModeEntry& e) {
        EXPECT_EQ(e.route, cpu::RealModeRoute::kJump);
        EXPECT_EQ(e.processor, 1u);
        ++jumps;
    }));
    EXPECT_FALSE(cpu::BindRealMode(m, 0x200000, [](const cpu::RealModeEntry&) {})) << "above real mode's reach";
    OnProcessor(m, 0, [&] {
        const ULONG handler = BindGateRoutine("RestartTest", 29, [&](cpu::Ia32*) {
            id = CeApicRead(0x20);
            held = true;
            try {
                cpu::HaltProcessor();
            } catch (const Started&) {
                started = true;
            }
        });
        ASSERT_EQ(SetInterruptGate(0xE2, handler), STATUS_SUCCESS);
        CeApicWrite(0x300, 0xC00E2);  // every other processor
    });
    ASSERT_TRUE(RunUntil([&] { return held; }));
    EXPECT_EQ(id, 1u << 24);
    EXPECT_TRUE(cpu::ProcessorHalted(m, 1));
    const ULONG page = kStartPage >> 12;
    OnProcessor(m, 0, [&] {
        CeApicWrite(0x310, 1u << 24);
        CeApicWrite(0x300, 0x600 | page);  // not waiting: lost
    });
    RunFor(sim::kNsPerMs);  // the span is the point: a start-up taken would show within it
    EXPECT_FALSE(entered.has_value());
    OnProcessor(m, 0, [&] {
        CeApicWrite(0x300, 0xC4500);  // INIT asserted, to all others
        CeApicWrite(0x300, 0xC0500);  // de-asserted
    });
    EXPECT_TRUE(cpu::WaitingForStartUp(m, 1));
    OnProcessor(m, 0, [&] {
        CeApicWrite(0x310, 1u << 24);
        CeApicWrite(0x300, 0x600 | page);
    });
    ASSERT_TRUE(RunUntil([&] { return started; }));
    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(entered->processor, 1u);
    EXPECT_EQ(entered->physical, kStartPage);
    EXPECT_EQ(entered->route, cpu::RealModeRoute::kStartUp);
    EXPECT_EQ(jumps, 1);
    EXPECT_FALSE(cpu::WaitingForStartUp(m, 1));
    EXPECT_FALSE(cpu::ProcessorHalted(m, 1));
    EXPECT_EQ(m.processor(1).irql, PASSIVE_LEVEL) << "the held interrupt ended";
}

}  // namespace
