// Processor 0 of CE machines in one world: the guest's virtual duration, a halted guest woken
// by a device, busy guests taking turns within the machine lookahead, messages between them
// never reaching a machine in its past, a crash stopping the guest, one trace per seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/cpu/tests/guest_machine.h"
#include "platform/hal/pci.h"
#include "sim/core/costs.h"
#include "tests/support/world_fixture.h"

namespace cpu::test {
namespace {

// Flat code and data, and an IDT whose vectors reach the image's recording stubs.
CeProcessor& StartCe(sim::Machine& m, std::uint32_t mhz, std::uint32_t cpi) {
    CeProcessor& c = CeProcessor::Start(m, mhz, cpi);
    sim::PhysicalMemory& ram = c.memory();
    EXPECT_TRUE(ram.Write(kImageBase, GuestImage()));
    auto put32 = [&](std::uint32_t at, std::uint32_t v) { ram.Write32(at, v); };
    auto get32 = [&](std::uint32_t at) { return ram.Read32(at); };
    const std::uint32_t stubs = get32(kImageBase + 4 * kStubs);
    for (std::uint32_t v = 0; v < 256; ++v) {
        const std::uint32_t offset = stubs + 16 * v;
        put32(kIdt + 8 * v, (offset & 0xFFFF) | (static_cast<std::uint32_t>(kCode0) << 16));
        put32(kIdt + 8 * v + 4, (offset & 0xFFFF0000u) | 0x8E00);
    }
    const std::uint64_t code = Descriptor(0, 0xFFFFF, 0x9A, 0xC), data = Descriptor(0, 0xFFFFF, 0x92, 0xC);
    put32(kGdt + 8, static_cast<std::uint32_t>(code));
    put32(kGdt + 12, static_cast<std::uint32_t>(code >> 32));
    put32(kGdt + 16, static_cast<std::uint32_t>(data));
    put32(kGdt + 20, static_cast<std::uint32_t>(data >> 32));
    c.cpu().LoadGdt(kGdt, 3 * 8 - 1);
    c.cpu().LoadIdt(kIdt, 256 * 8 - 1);
    c.cpu().Set(kEsp, kStack0);
    return c;
}

std::uint32_t EntryOf(Entry e) {
    std::uint32_t v;
    std::memcpy(&v, GuestImage().data() + 4 * e, 4);
    return v;
}

std::uint32_t Word(CeProcessor& c, std::uint32_t at) { return c.memory().Read32(at); }

class CeProcessorWorld : public vlxtest::WorldFixture {};

TEST_F(CeProcessorWorld, VirtualDurationFollowsProcessorSpeedAndCpi) {
    struct Case {
        std::uint32_t mhz, cpi;
    };
    for (const Case c : {Case{500, 1}, Case{250, 4}, Case{333, 3}}) {
        sim::Machine& m = Boot("CE1");
        CeProcessor& ce = StartCe(m, c.mhz, c.cpi);
        sim::Processor& p0 = m.processor(0);
        ce.StartGuest(EntryOf(kLoop4002));
        const sim::TimeNs start = p0.time;
        const std::uint64_t tscStart = ce.cpu().Tsc();
        ASSERT_TRUE(RunUntil([&] { return ce.cpu().Halted(); }, 10 * sim::kNsPerMs));
        EXPECT_EQ(ce.cpu().Retired(), 4002u);
        const sim::TimeNs expected = 4002ull * c.cpi * 1000 / c.mhz;
        EXPECT_GE(p0.time - start, expected);
        EXPECT_LE(p0.time - start, expected + 1);
        EXPECT_LE(ce.cpu().Tsc() - tscStart - 4002ull * c.cpi, 1u);
        EXPECT_EQ(GuestInstructionsRetired(m), 4002u);
        Reseed(1);
    }
}


// The white box's injections on a running CE: an action at an instruction count runs with exactly
// that many retired; each flip changes its one bit and nothing else, and a target outside the CE's
// memory, a register that does not exist or a driver the CE does not run is refused, noted on the
// timeline, with nothing changed.
TEST_F(CeProcessorWorld, InjectionsActAtTheirCountAndStayWithinTheCe) {
    sim::Machine& m = Boot("CE1");
    CeProcessor& ce = StartCe(m, 500, 1);
    ce.StartGuest(EntryOf(kLoopN));
    ce.cpu().Set(kEcx, 0);  // endless
    std::uint64_t firedAt = 0;
    WhiteBox::Of(m).AtRetired(100'000, [&] { firedAt = ce.cpu().Retired(); });
    ASSERT_TRUE(RunUntil([&] { return firedAt != 0; }, 10 * sim::kNsPerMs));
    EXPECT_EQ(firedAt, 100'000u);

    const std::uint32_t before = Word(ce, 0x5000);
    EXPECT_EQ(FlipMemory(m, 0x5000, 3), "");
    EXPECT_EQ(Word(ce, 0x5000), before ^ 8u);
    const std::uint64_t memory = CanonicalMemoryHash(ce.memory());
    EXPECT_NE(FlipMemory(m, ce.memory().Size(), 0), "");
    EXPECT_NE(FlipMemory(m, 0x5000, 8), "");
    EXPECT_EQ(CanonicalMemoryHash(ce.memory()), memory);

    const std::uint32_t ebx = ce.cpu().Get(kEbx);
    EXPECT_EQ(FlipRegister(m, "EBX", 31), "");
    EXPECT_EQ(ce.cpu().Get(kEbx), ebx ^ 0x80000000u);
    const std::uint64_t processor = ArchitecturalHash(ce.cpu());
    EXPECT_NE(FlipRegister(m, "cr9", 1), "");
    EXPECT_NE(FlipRegister(m, "eax", 32), "");
    EXPECT_NE(FlipState(m, "VlxCex", 0, 0), "");  // no CE driver runs here
    EXPECT_EQ(ArchitecturalHash(ce.cpu()), processor);

    Injection bad;
    std::string error;
    ASSERT_TRUE(ParseInjection("flip=state:VlxCex+8.1", bad, error)) << error;
    Inject(m, bad);
    EXPECT_EQ(world().Timeline().back().text,
              "not injected flip=state:VlxCex+8.1 at quantum sequence 0: no CE driver VlxCex runs");
}

TEST_F(CeProcessorWorld, HaltedGuestLetsOthersRunAndADeviceInterruptWakesIt) {
    sim::Machine& a = Boot("CE1");
    sim::Machine& b = Boot("CE2");
    CeProcessor& ca = StartCe(a, 500, 1);
    CeProcessor& cb = StartCe(b, 500, 1);
    // CE1: halted with interrupts on, its device's vector handled by the APIC handler.
    const std::uint32_t handler = EntryOf(kApicHandler);
    ca.memory().Write16(kIdt + 8 * 0x50, static_cast<USHORT>(handler));
    ca.memory().Write32(kIdt + 8 * 0x50 + 4, (handler & 0xFFFF0000u) | 0x8E00);
    ca.cpu().ApicWrite(0xF0, 0x1FF);
    ca.StartGuest(EntryOf(kHltOnly));
    ca.cpu().SetEflags(ca.cpu().Eflags() | kFlagIf);
    // CE2: busy.
    cb.StartGuest(EntryOf(kLoopN));
    cb.cpu().Set(kEcx, 0);

    const sim::TimeNs wake = world().Now() + 2 * sim::kNsPerMs;
    sim::TimeNs wokenAt = 0;
    world().Schedule(wake, &a, [&] { ca.RaiseInterrupt(0x50); });
    ASSERT_TRUE(RunUntil([&] { return Word(ca, 0x5100) == 1; }, 10 * sim::kNsPerMs));
    wokenAt = a.processor(0).time;
    EXPECT_GE(wokenAt, wake);  // its time kept pace with the world's while it was halted
    EXPECT_LT(wokenAt, wake + 10 * sim::kNsPerUs);
    ASSERT_TRUE(RunUntil([&] { return Word(ca, kRecord + 20) == 1; }, sim::kNsPerMs));
    EXPECT_EQ(Word(ca, kRecord), kBreakpoint);  // the handler returned past the HLT into INT3
    // The busy guest ran meanwhile: two million instructions a virtual millisecond... at least.
    EXPECT_GT(cb.cpu().Retired(), 2 * 500'000u);
}

// A test device on port 0x80: each write notes how far its processor is ahead of the other
// busy one, and every thousandth becomes a message to the other machine, arriving the machine
// lookahead after the sender's time (what a link between machines takes at least).
struct Wire final : PortSpace {
    sim::World* world = nullptr;
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;
    CeProcessor* peerCe = nullptr;
    sim::TimeNs maxLead = 0;
    std::uint64_t sent = 0, arrived = 0;
    sim::TimeNs maxLate = 0;  // how far past a message's time its receiver had gone
    std::uint32_t In(std::uint16_t, unsigned) override { return 0xFFFFFFFFu; }
    void Out(std::uint16_t, unsigned, std::uint32_t value) override {
        const sim::TimeNs mine = self->processor(0).time;
        const sim::TimeNs other = peer->processor(0).time;
        if (peerCe->Runnable() && mine > other) maxLead = std::max(maxLead, mine - other);
        if (value % 1000 != 0) return;
        ++sent;
        const sim::TimeNs at = world->Now() + sim::cost::kMachineLookahead;
        world->Schedule(at, peer, [this, at] {
            ++arrived;
            const sim::TimeNs receiver = peer->processor(0).time;
            if (receiver > at) maxLate = std::max(maxLate, receiver - at);
        });
    }
};

struct PairRun {
    std::uint64_t trace = 0, hashA = 0, hashB = 0;
};

PairRun RunBusyPair(sim::World& world, Wire& wa, Wire& wb, sim::Machine& a, sim::Machine& b) {
    CeProcessor& ca = StartCe(a, 500, 1);
    CeProcessor& cb = StartCe(b, 500, 1);
    wa = Wire{};
    wb = Wire{};
    wa.world = wb.world = &world;
    wa.self = wb.peer = &a;
    wb.self = wa.peer = &b;
    wa.peerCe = &cb;
    wb.peerCe = &ca;
    ca.SetPorts(&wa);
    cb.SetPorts(&wb);
    ca.StartGuest(EntryOf(kOutLoop));
    cb.StartGuest(EntryOf(kOutLoop));
    world.RunFor(2 * sim::kNsPerMs);  // the span is the point: both runs cover the same virtual time
    return PairRun{world.TraceValue(), ca.cpu().Hash(), cb.cpu().Hash()};
}

class CeProcessorPair : public vlxtest::WorldFixture {
protected:
    PairRun Run() {
        sim::Machine& a = Boot("CE1");
        sim::Machine& b = Boot("CE2");
        return RunBusyPair(world(), wa, wb, a, b);
    }
    Wire wa, wb;
};

TEST_F(CeProcessorPair, BusyGuestsTakeTurnsWithinTheLookaheadAndMessagesNeverArriveInThePast) {
    Run();
    EXPECT_LE(wa.maxLead, sim::cost::kMachineLookahead + 2);
    EXPECT_LE(wb.maxLead, sim::cost::kMachineLookahead + 2);
    EXPECT_GT(wa.sent, 100u);
    EXPECT_GT(wb.sent, 100u);
    EXPECT_LE(std::max(wa.maxLate, wb.maxLate), 2u);  // within the instruction under way
    EXPECT_GE(wa.arrived + wb.arrived + 2, wa.sent + wb.sent);
}

TEST_F(CeProcessorPair, OneSeedGivesOneTrace) {
    const PairRun first = Run();
    Reseed(1);
    const PairRun second = Run();
    EXPECT_EQ(first.trace, second.trace);
    EXPECT_EQ(first.hashA, second.hashA);
    EXPECT_EQ(first.hashB, second.hashB);
}

TEST_F(CeProcessorWorld, PortsReachTheMachinesPciFunctionsAndAnUnclaimedPortReadsAllOnes) {
    sim::Machine& m = Boot("CE1");
    std::vector<std::pair<ULONG, ULONG>> writes;
    platform::pci::Function f;
    f.portLength = 16;
    f.readPort = [](ULONG offset) { return 0xABCD0000u | offset; };
    f.writePort = [&](ULONG offset, ULONG value) { writes.emplace_back(offset, value); };
    platform::pci::Function& installed = platform::pci::Install(m, f);
    installed.config[PCI_COMMAND] |= PCI_ENABLE_IO_SPACE;  // as its driver would
    const ULONG base = installed.portBase;
    CeProcessor& ce = StartCe(m, 500, 1);
    ce.StartGuest(EntryOf(kPorts));
    ce.cpu().Set(kEdx, base);
    ASSERT_TRUE(RunUntil([&] { return ce.cpu().Halted(); }, sim::kNsPerMs));
    EXPECT_EQ(Word(ce, kRecord), kBreakpoint);
    EXPECT_EQ(ce.cpu().Get(kEbx) & 0xFF, 0x00u);     // IN AL: the dword's low byte
    EXPECT_EQ(ce.cpu().Get(kEcx), 0xABCD0000u);      // IN EAX
    ASSERT_EQ(writes.size(), 1u);                     // OUT to the unclaimed port 0x80 reached nothing
    EXPECT_EQ(writes[0], (std::pair<ULONG, ULONG>{0, 0xA5}));
}

// IN and OUT reach a range a device model claimed on the machine's port bus at their own width.
TEST_F(CeProcessorWorld, PortsReachAClaimedRangeAtTheWidthOfEachAccess) {
    sim::Machine& m = Boot("CE1");
    std::vector<std::pair<ULONG, ULONG>> reads, writes;  // (width, offset) and (width, value)
    platform::pci::PortRange r;
    r.name = "test";
    r.base = 0x300;
    r.length = 4;
    r.read = [&](ULONG offset, ULONG width) {
        reads.emplace_back(width, offset);
        return 0x11223344u;
    };
    r.write = [&](ULONG, ULONG width, ULONG value) { writes.emplace_back(width, value); };
    ASSERT_TRUE(platform::pci::ClaimPorts(m, r));
    CeProcessor& ce = StartCe(m, 500, 1);
    ce.StartGuest(EntryOf(kPorts));
    ce.cpu().Set(kEdx, 0x300);
    ASSERT_TRUE(RunUntil([&] { return ce.cpu().Halted(); }, sim::kNsPerMs));
    EXPECT_EQ(ce.cpu().Get(kEbx) & 0xFF, 0x44u);  // IN AL: the range's byte
    EXPECT_EQ(ce.cpu().Get(kEcx), 0x11223344u);
    EXPECT_EQ(reads, (std::vector<std::pair<ULONG, ULONG>>{{1, 0}, {4, 0}}));
    EXPECT_EQ(writes, (std::vector<std::pair<ULONG, ULONG>>{{1, 0xA5}}));
    // The port bus's history holds both OUTs, the unanswered one too.
    const auto h = platform::pci::WriteHistory(m);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[h.size() - 2].address, 0x300u);
    EXPECT_EQ(h.back().address, 0x80u);
    EXPECT_EQ(h.back().width, 4u);
    EXPECT_EQ(h.back().value, 0x12345678u);
}

TEST_F(CeProcessorWorld, TheApicPageIsClaimedInTheMachinesPhysicalMap) {
    sim::Machine& m = Boot("CE1");
    CeProcessor& ce = StartCe(m, 500, 1);
    const sim::PhysicalMemory::Device* d = ce.memory().DeviceAt(kApicDefaultBase + 0x30);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, "local APIC");
    EXPECT_EQ(ce.memory().Read32(kApicDefaultBase + 0x30) & 0xFF, 0x11u);  // its version register
    ce.memory().Write32(kApicDefaultBase + 0x80, 0x40);
    EXPECT_EQ(ce.cpu().ApicRead(0x80), 0x40u);
    // A device model cannot take the page.
    sim::PhysicalMemory::Device other;
    other.name = "other";
    other.base = kApicDefaultBase;
    other.length = 0x1000;
    EXPECT_FALSE(ce.memory().Claim(other));
}

TEST_F(CeProcessorWorld, TripleFaultStopsTheCeWithABugCheckNamingIt) {
    sim::Machine& m = Boot("CE1");
    CeProcessor& ce = StartCe(m, 500, 1);
    ce.cpu().LoadIdt(kIdt, 0);  // no gate at all: the first fault ends in a triple fault
    ce.StartGuest(EntryOf(kInt3Only));
    ASSERT_TRUE(RunUntil([&] { return m.LastBugCheck().has_value(); }, sim::kNsPerMs));
    EXPECT_EQ(m.LastBugCheck()->code, 0x7Fu);
    EXPECT_EQ(m.LastBugCheck()->parameters[0], static_cast<ULONG_PTR>(kDoubleFault));
    EXPECT_EQ(m.LastBugCheck()->parameters[1], static_cast<ULONG_PTR>(StopReason::kTripleFault));
    const auto& timeline = world().Timeline();
    EXPECT_TRUE(std::any_of(timeline.begin(), timeline.end(), [](const sim::TimelineEntry& e) {
        return e.machine == "CE1" && e.text == "processor 0: triple fault in the guest";
    }));
}

TEST_F(CeProcessorWorld, CrashFromOutsideStopsTheGuestAtOnce) {
    sim::Machine& m = Boot("CE1");
    CeProcessor& ce = StartCe(m, 500, 1);
    ce.StartGuest(EntryOf(kLoopN));
    ce.cpu().Set(kEcx, 0);
    ASSERT_TRUE(RunUntil([&] { return GuestInstructionsRetired(m) > 0; }));
    const std::uint64_t before = GuestInstructionsRetired(m);
    m.Crash();
    // The span is the point: the guest, left running, would retire many slices in it.
    RunFor(100 * sim::kNsPerUs);
    EXPECT_EQ(CeProcessor::Find(m), nullptr);
    EXPECT_LE(GuestInstructionsRetired(m) - before, 5001u);  // at most the slice under way
}

}  // namespace
}  // namespace cpu::test
