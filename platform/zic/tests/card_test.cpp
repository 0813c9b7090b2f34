// The card at register level: reset and power, the command channel, the DMA boundary, and its
// interrupt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/io.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "tests/support/world_fixture.h"

namespace {

namespace zic = platform::zic;

class CardTest : public vlxtest::WorldFixture {
protected:
    CardTest() : fabric_(world()) {}
    void SetUp() override {
        iop_ = &Boot("IOP1");
        card_ = &fabric_.AddIopCard(*iop_, 1, 0x35);
        RunFor(3 * sim::kNsPerMs);  // the span is the point: both cards finish their power-on reset
    }
    // Runs one command through the control area and the doorbell; answers {status, result}.
    std::pair<ULONG, ULONG> Command(ULONG code, ULONG operand) {
        card_->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, code);
        card_->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_OPERAND, operand);
        card_->WriteRegister(zic::REG_STATUS, zic::ST_COMMAND_DONE);
        card_->WriteRegister(zic::REG_DOORBELL, 2);
        EXPECT_EQ(card_->ReadRegister(zic::REG_DOORBELL), 2u);  // in progress
        RunFor(zic::kCommandTimeNs);  // the span is the point: the card answers a command in this time
        EXPECT_EQ(card_->ReadRegister(zic::REG_DOORBELL), 0u);
        EXPECT_TRUE(card_->ReadRegister(zic::REG_STATUS) & zic::ST_COMMAND_DONE);
        return {card_->ReadMemory32(zic::kControlArea + zic::CA_COMMAND_STATUS),
                card_->ReadMemory32(zic::kControlArea + zic::CA_COMMAND_RESULT)};
    }

    zic::Fabric fabric_;
    sim::Machine* iop_ = nullptr;
    zic::Card* card_ = nullptr;
};

TEST_F(CardTest, ResetPowerAndBounds) {
    EXPECT_TRUE(card_->ReadRegister(zic::REG_CONTROL) & zic::CTL_READY);
    EXPECT_EQ(card_->ReadMemory32(zic::kControlArea), zic::kControlSignature);
    card_->WriteRegister(zic::REG_CONTROL, zic::CTL_RESET);
    EXPECT_FALSE(card_->ReadRegister(zic::REG_CONTROL) & zic::CTL_READY);
    RunFor(zic::kResetTimeNs);
    EXPECT_TRUE(card_->ReadRegister(zic::REG_CONTROL) & zic::CTL_READY);
    // The clock moves with virtual time, ten ticks a millisecond.
    const ULONG c0 = card_->ReadMemory32(zic::kControlArea + zic::CA_CLOCK);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(card_->ReadMemory32(zic::kControlArea + zic::CA_CLOCK) - c0, 10u);

    std::uint8_t b[8];
    EXPECT_FALSE(card_->ReadMemory(zic::kMemorySize - 4, b));
    EXPECT_FALSE(card_->WriteMemory(0xFFFFFFFC, b));
    EXPECT_EQ(card_->ReadRegister(zic::kRegisterSpan), 0xFFFFFFFFu);
    EXPECT_EQ(card_->ReadRegister(2), 0xFFFFFFFFu);

    fabric_.PowerLoss(*card_);
    EXPECT_EQ(card_->ReadRegister(zic::REG_STATUS), 0xFFFFFFFFu);
    fabric_.PowerRestore(*card_);
    RunFor(zic::kResetTimeNs);
    EXPECT_EQ(card_->ReadRegister(zic::REG_STATUS), 0u);
    EXPECT_TRUE(card_->ReadRegister(zic::REG_CONTROL) & zic::CTL_READY);
}

TEST_F(CardTest, CommandChannel) {
    struct Case {
        ULONG code, operand, status, result;
    } cases[] = {
        {4, 1, 1, 4 | 0x8 | 3u << 4 | 3u << 6},  // identity of IOP1's card, power good, no cables
        {4, 10, 1, 0},          // the copy relay: no synchronisation, nothing lost or waiting
        {4, 11, 4, 0},          // no such status word
        {11, 0x201, 1, 3},      // port 2 to Active: no CE card to carry it, it stays Ready
        {4, 2, 1, 3u << 18},
        {11, 0x200, 1, 0},      // disabled again
        {11, 0x304, 4, 0},      // no port 3, no state 4
        {14, 2 | (55u << 16), 1, 0},
        {14, 6, 4, 0},
        {5, 0x201, 1, 0},
        {5, 0x202, 4, 0},
        {2, 0, 1, 0},           // no SYSERR record held
        {3, 0, 1, 0},           // no priority message held
        {99, 0, 4, 0},
    };
    for (const Case& c : cases) {
        const auto [status, result] = Command(c.code, c.operand);
        EXPECT_EQ(status, c.status) << "command " << c.code << " operand " << c.operand;
        EXPECT_EQ(result, c.result) << "command " << c.code << " operand " << c.operand;
    }
    EXPECT_EQ(card_->Timeout(2), 55);
    EXPECT_EQ(card_->PortState(2), zic::PORT_DISABLED);
}

TEST_F(CardTest, DmaStaysInsideMappedMemory) {
    std::vector<std::uint8_t> a(10000), b(100);
    const ULONG pa = card_->MapHostMemory(a.data(), static_cast<ULONG>(a.size()));
    const ULONG pb = card_->MapHostMemory(b.data(), static_cast<ULONG>(b.size()));
    ASSERT_NE(pa, 0u);
    EXPECT_EQ(pa & 0xFFF, reinterpret_cast<std::uintptr_t>(a.data()) & 0xFFF);
    EXPECT_EQ(card_->PhysicalAddress(a.data() + 9999), pa + 9999);
    EXPECT_GE(pb, pa + 10000 + 4096);  // a guard page apart
    std::uint8_t outside = 0;
    EXPECT_EQ(card_->PhysicalAddress(&outside), 0u);

    // A send chain whose one element runs one byte past its range: refused, nothing sent.
    ULONG element[2] = {pa + 9000, 1001 | 0x80000000u};
    std::memcpy(a.data(), element, 8);
    card_->WriteRegister(zic::REG_SEND_DMA, pa | 1);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(card_->ReadRegister(zic::REG_SEND_DMA) & 7, 2u);
    EXPECT_TRUE(card_->ReadRegister(zic::REG_STATUS) & zic::ST_SEND_DMA_DONE);
    EXPECT_EQ(card_->counters().framesSent, 0u);
    EXPECT_EQ(card_->counters().dmaErrors, 1u);

    card_->UnmapHostMemory(b.data());
    EXPECT_EQ(card_->PhysicalAddress(b.data()), 0u);
}

struct IsrContext {
    zic::Card* card;
    int interrupts = 0;
};
BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    auto* c = static_cast<IsrContext*>(context);
    const ULONG status = c->card->ReadRegister(zic::REG_STATUS) & c->card->ReadRegister(zic::REG_INTERRUPT_MASK);
    if (status == 0) return FALSE;
    ++c->interrupts;
    c->card->WriteRegister(zic::REG_STATUS, status);
    return TRUE;
}

TEST_F(CardTest, InterruptFollowsTheMask) {
    IsrContext isr{card_};
    PKINTERRUPT object = nullptr;
    bool connected = false;
    Spawn(*iop_, 12, [&] {
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        const ULONG vector = HalGetInterruptVector(PCIBus, 0, 5, 5, &irql, &affinity);
        ASSERT_EQ(vector, card_->InterruptVector());
        connected = IoConnectInterrupt(&object, &Isr, &isr, nullptr, vector, irql, irql, LevelSensitive, TRUE,
                                       affinity, FALSE) == STATUS_SUCCESS;
    });
    RunFor(sim::kNsPerMs);
    ASSERT_TRUE(connected);
    Command(4, 1);  // command done while masked: no interrupt
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(isr.interrupts, 0);
    // Enabling a bit that is already set interrupts at once.
    card_->WriteRegister(zic::REG_INTERRUPT_MASK, zic::ST_COMMAND_DONE);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(isr.interrupts, 1);
    card_->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 4);
    card_->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_OPERAND, 2);
    card_->WriteRegister(zic::REG_DOORBELL, 2);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(isr.interrupts, 2);
}

}  // namespace

namespace {

// Frames of the control kinds whose size or sequence breaks the frame rules are counted and
// change nothing: no freeze state, no fault armed, no SYSERR, nothing queued.
TEST_F(CardTest, MalformedControlFramesAreCountedAndChangeNothing) {
    sim::Machine& ce = Boot("CE1");
    zic::Card& ceCard = fabric_.AddCeCard(ce, 1, 0x35);
    RunFor(3 * sim::kNsPerMs);  // the span is the point: both cards finish their power-on reset
    EXPECT_EQ(Command(11, 0x101).first, 1u);  // IOP1's port 1 up (Ready: CE1's port is disabled)
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    auto frame = [](std::uint8_t type, std::uint32_t seq, std::size_t payload, std::uint32_t first = 0) {
        std::vector<std::uint8_t> f(zic::kFrameHeader + payload, 0);
        f[0] = type;
        f[1] = static_cast<std::uint8_t>(seq);
        if (payload >= 4) std::memcpy(f.data() + zic::kFrameHeader, &first, 4);
        return f;
    };
    const ULONG badLengthCw = (6u << 28) | (1u << 24) | 9;  // says 36 bytes follow, 4 do
    const Case cases[] = {
        {"freeze without its word", frame(zic::FRAME_FREEZE, 0, 0)},
        {"freeze with a word too many", frame(zic::FRAME_FREEZE, 0, 8, zic::FREEZE_MSG_RESPONSE)},
        {"freeze with a sequence", frame(zic::FRAME_FREEZE, 7, 4, zic::FREEZE_MSG_RESPONSE)},
        {"fault insertion sent to an IOP card", frame(zic::FRAME_FAULT, 0, 4, zic::FAULT_FORCE_ERROR)},
        {"cut data without a sequence", frame(zic::FRAME_DATA_CUT, 0, 8, badLengthCw)},
        {"cut data whose length disagrees", frame(zic::FRAME_DATA_CUT, 3, 8, badLengthCw)},
        {"an unknown type", frame(9, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bad = card_->counters().framesBad;
        fabric_.Cable(1, 1)->Send(0, c.frame);
        RunFor(sim::kNsPerMs);
        EXPECT_EQ(card_->counters().framesBad, bad + 1);
    }
    EXPECT_EQ(card_->counters().syserrs, 0u);
    EXPECT_EQ(card_->Freeze().requested | card_->Freeze().got, 0);
    EXPECT_EQ(card_->ReadRegister(zic::REG_STATUS) & (zic::ST_SYSERR_PENDING | zic::ST_PORT1_RECEIVE), 0u);
    EXPECT_EQ(ceCard.counters().framesReceived, 0u);
    // Status words 7 and 8 count each port's link errors.
    EXPECT_EQ(Command(4, 7).second, static_cast<ULONG>(std::size(cases)));
    EXPECT_EQ(Command(4, 8).second, 0u);
}

}  // namespace

namespace {

class CardPciTest : public vlxtest::WorldFixture {
protected:
    CardPciTest() : fabric_(world()) {}
    void Run(sim::Machine& m, const std::function<void()>& body) {
        bool done = false;
        Spawn(m, 12, [&] {
            body();
            done = true;
        });
        for (int i = 0; i < 100 && !done; ++i) RunFor(sim::kNsPerMs);
        ASSERT_TRUE(done);
    }
    zic::Fabric fabric_;
};

// The card is a PCI function of its machine: a driver finds it by its ids, claims its
// resources, translates and maps them, and reaches its registers and memory through them.
TEST_F(CardPciTest, FoundClaimedMappedAndReleasedThroughTheHal) {
    sim::Machine& iop = Boot("IOP1");
    PCI_SLOT_NUMBER slot{};
    slot.u.bits.DeviceNumber = 5;
    zic::Card& card = fabric_.AddIopCard(iop, 1, 0x35, 2, slot.u.AsULONG);
    RunFor(3 * sim::kNsPerMs);  // the span is the point: both cards finish their power-on reset
    Run(iop, [&] {
        // Buses 0-2 exist (the card's is the highest); an empty slot answers vendor 0xFFFF.
        std::uint8_t header[64] = {};
        EXPECT_EQ(HalGetBusData(PCIConfiguration, 0, 0, header, 64), 2u);
        EXPECT_EQ(header[0] | header[1] << 8, PCI_INVALID_VENDORID);
        EXPECT_EQ(HalGetBusData(PCIConfiguration, 3, 0, header, 64), 0u);
        ASSERT_EQ(HalGetBusData(PCIConfiguration, 2, slot.u.AsULONG, header, 64), 64u);
        auto u16 = [&](int at) { return header[at] | header[at + 1] << 8; };
        auto u32 = [&](int at) { return static_cast<ULONG>(u16(at) | u16(at + 2) << 16); };
        EXPECT_EQ(u16(PCI_VENDOR_ID), zic::kVendorId);
        EXPECT_EQ(u16(PCI_DEVICE_ID), zic::kDeviceId);
        EXPECT_EQ(u16(PCI_COMMAND), 0) << "nothing decoded before the resources are claimed";
        EXPECT_EQ(header[PCI_INTERRUPT_LINE], 5);
        const ULONG portBar = u32(PCI_BASE_ADDRESS_0);
        const ULONG memoryBar = u32(PCI_BASE_ADDRESS_1);
        EXPECT_EQ(portBar & 1, 1u);
        // A base register written with all ones reads back its size.
        const ULONG ones = 0xFFFFFFFF;
        HalSetBusDataByOffset(PCIConfiguration, 2, slot.u.AsULONG, const_cast<ULONG*>(&ones), PCI_BASE_ADDRESS_1, 4);
        ULONG size = 0;
        HalGetBusDataByOffset(PCIConfiguration, 2, slot.u.AsULONG, &size, PCI_BASE_ADDRESS_1, 4);
        EXPECT_EQ(size, ~(zic::kPciMemoryRange - 1));
        HalSetBusDataByOffset(PCIConfiguration, 2, slot.u.AsULONG, const_cast<ULONG*>(&memoryBar), PCI_BASE_ADDRESS_1, 4);

        PCM_RESOURCE_LIST list = nullptr;
        ASSERT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, 2, slot.u.AsULONG, &list), STATUS_SUCCESS);
        const CM_PARTIAL_RESOURCE_LIST& r = list->List[0].PartialResourceList;
        ASSERT_EQ(r.Count, 3u);
        EXPECT_EQ(r.PartialDescriptors[0].Type, CmResourceTypePort);
        EXPECT_EQ(r.PartialDescriptors[0].u.Port.Start.QuadPart, static_cast<LONGLONG>(portBar & ~3u));
        EXPECT_EQ(r.PartialDescriptors[1].Type, CmResourceTypeInterrupt);
        EXPECT_EQ(r.PartialDescriptors[2].Type, CmResourceTypeMemory);
        EXPECT_EQ(r.PartialDescriptors[2].u.Memory.Start.QuadPart, static_cast<LONGLONG>(memoryBar));
        PCM_RESOURCE_LIST again = nullptr;
        EXPECT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, 2, slot.u.AsULONG, &again),
                  STATUS_CONFLICTING_ADDRESSES);
        KIRQL irql = 0;
        KAFFINITY affinity = 0;
        EXPECT_EQ(HalGetInterruptVector(PCIBus, 2, r.PartialDescriptors[1].u.Interrupt.Level,
                                        r.PartialDescriptors[1].u.Interrupt.Vector, &irql, &affinity),
                  card.InterruptVector());
        ULONG space = 9;
        PHYSICAL_ADDRESS port, memory, nowhere;
        ASSERT_TRUE(HalTranslateBusAddress(PCIBus, 2, r.PartialDescriptors[0].u.Port.Start, &space, &port));
        EXPECT_EQ(space, 1u);
        ASSERT_TRUE(HalTranslateBusAddress(PCIBus, 2, r.PartialDescriptors[2].u.Memory.Start, &space, &memory));
        EXPECT_EQ(space, 0u);
        nowhere.QuadPart = 0x12345678;
        EXPECT_FALSE(HalTranslateBusAddress(PCIBus, 2, nowhere, &space, &port));
        ExFreePool(list);

        // Registers through the ports, memory through the mapping; live words stay live.
        auto* regs = reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(port.QuadPart));
        EXPECT_TRUE(READ_PORT_ULONG(regs + zic::REG_CONTROL / 4) & zic::CTL_READY);
        auto* mapped = static_cast<PUCHAR>(MmMapIoSpace(memory, zic::kMemorySize, MmNonCached));
        ASSERT_EQ(mapped, card.MemoryAddress(0));
        EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(mapped + zic::kControlArea)), zic::kControlSignature);
        const ULONG clock = READ_REGISTER_ULONG(reinterpret_cast<PULONG>(mapped + zic::kControlArea + zic::CA_CLOCK));
        KeStallExecutionProcessor(1000);
        EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<PULONG>(mapped + zic::kControlArea + zic::CA_CLOCK)) - clock, 10u);
        PHYSICAL_ADDRESS past = memory;
        past.QuadPart += zic::kMemorySize;
        EXPECT_EQ(MmMapIoSpace(past, 4, MmNonCached), nullptr) << "the range past the card's memory backs nothing";

        // Contiguous memory the card reaches by DMA: its status write-back word.
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFF;
        auto* block = static_cast<volatile ULONG*>(MmAllocateContiguousMemory(10000, highest));
        ASSERT_NE(block, nullptr);
        const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(const_cast<ULONG*>(block));
        EXPECT_EQ(physical.QuadPart & 0xFFF, 0);
        EXPECT_EQ(MmGetPhysicalAddress(const_cast<ULONG*>(block) + 1000).QuadPart, physical.QuadPart + 4000);
        WRITE_PORT_ULONG(regs + zic::REG_INTERRUPT_MASK / 4, 0);
        WRITE_PORT_ULONG(regs + zic::REG_STATUS / 4, 0xFFFFFFFF);
        WRITE_PORT_ULONG(regs + zic::REG_WRITEBACK / 4, static_cast<ULONG>(physical.QuadPart));
        card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 4);
        card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_OPERAND, 1);
        WRITE_PORT_ULONG(regs + zic::REG_DOORBELL / 4, 2);
        KeStallExecutionProcessor(20);
        EXPECT_EQ(block[0], zic::ST_COMMAND_DONE);
        MmFreeContiguousMemory(const_cast<ULONG*>(block));

        // The product HAL names the adapter's bus and slot.
        ULONG info[4] = {};
        ASSERT_NE(HalVlxGetPciDev(HAL_VLX_PCI_ZIC, info), 0u);
        EXPECT_EQ(info[2], 2u);
        EXPECT_EQ(info[3], slot.u.AsULONG);

        // Released: the ports decode nothing until claimed again.
        EXPECT_EQ(HalReleaseSlotResources(PCIBus, 2, slot.u.AsULONG), STATUS_SUCCESS);
        EXPECT_EQ(HalReleaseSlotResources(PCIBus, 2, slot.u.AsULONG), STATUS_NOT_FOUND);
        EXPECT_EQ(READ_PORT_ULONG(regs + zic::REG_CONTROL / 4), 0xFFFFFFFFu);
        ASSERT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, 2, slot.u.AsULONG, &list), STATUS_SUCCESS);
        ExFreePool(list);
    });
}

// A bus error the card takes part in sets "detected parity error" in its header's status, which
// a 1 written there clears.
TEST_F(CardPciTest, PciErrorShowsInTheConfigurationStatus) {
    sim::Machine& iop = Boot("IOP1");
    zic::Card& card = fabric_.AddIopCard(iop, 1, 0x35);
    RunFor(3 * sim::kNsPerMs);  // the span is the point: both cards finish their power-on reset
    card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 20);
    card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_OPERAND, zic::FAULT_PCI_HOST_ACCESS);
    card.WriteRegister(zic::REG_DOORBELL, 2);
    RunFor(sim::kNsPerMs);
    std::uint8_t b[4];
    card.ReadMemory(zic::kWindow1Base, b);
    Run(iop, [&] {
        USHORT status = 0;
        HalGetBusDataByOffset(PCIConfiguration, zic::kDefaultPciBus, zic::kDefaultPciSlot, &status, PCI_STATUS, 2);
        EXPECT_EQ(status, PCI_STATUS_DETECTED_PARITY_ERROR);
        HalSetBusDataByOffset(PCIConfiguration, zic::kDefaultPciBus, zic::kDefaultPciSlot, &status, PCI_STATUS, 2);
        HalGetBusDataByOffset(PCIConfiguration, zic::kDefaultPciBus, zic::kDefaultPciSlot, &status, PCI_STATUS, 2);
        EXPECT_EQ(status, 0);
    });
}

// The expansion-ROM register reads back what is written (its reserved bits 1-10 as 0); only
// 0xFFEF0001 routes the reset fetch to the reset page, which the card backs beyond its first
// 0x621000 bytes, through its memory range, with its writes in the machine's history. A reset of
// the card's machine clears both; a suspend (nothing done to the card) keeps them.
TEST_F(CardPciTest, TheExpansionRomRegisterRoutesTheResetFetchToTheResetPage) {
    sim::Machine& ce = Boot("CE1");
    zic::Card& card = fabric_.AddCeCard(ce, 1, 0x35);
    RunFor(3 * sim::kNsPerMs);  // the span is the point: the card finishes its power-on reset
    namespace pci = platform::pci;
    const ULONG slot = zic::kDefaultPciSlot;
    const ULONG page = pci::Find(ce, zic::kDefaultPciBus, slot)->memoryBase + zic::kResetPageOffset;
    sim::PhysicalMemory& memory = *ce.physicalMemory();
    const struct {
        ULONG written, read;
        bool serves;
    } cases[] = {{0xFFEF0001, 0xFFEF0001, true}, {0xFFEF0000, 0xFFEF0000, false}, {0xFFFFFFFF, 0xFFFFF801, false},
                 {0x000F0001, 0x000F0001, false}, {0xFFEF07FF, 0xFFEF0001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        pci::ConfigWrite(ce, zic::kDefaultPciBus, slot, zic::kExpansionRomRegister, 4, c.written);
        EXPECT_EQ(pci::ConfigRead(ce, zic::kDefaultPciBus, slot, zic::kExpansionRomRegister, 4), c.read);
        EXPECT_EQ(card.ExpansionRom(), c.read);
        EXPECT_EQ(card.ServesResetFetch(), c.serves);
    }
    pci::ClearWriteHistory(ce);
    const std::uint8_t jump[5] = {0xEA, 0x00, 0x00, 0x00, 0x9F};
    EXPECT_TRUE(memory.Write(page + 0xFF0, jump));
    const auto h = pci::WriteHistory(ce);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, pci::WriteKind::Memory);
    EXPECT_EQ(h[0].address, page + 0xFF0);
    EXPECT_EQ(h[0].value, 0x000000EAu);
    EXPECT_EQ(h[1].address, page + 0xFF4);
    EXPECT_EQ(h[1].width, 1u);
    const auto fetch = card.ResetFetchBytes();
    EXPECT_TRUE(std::equal(std::begin(jump), std::end(jump), fetch.begin()));
    EXPECT_EQ(memory.Read32(page + 0xFF0), 0x000000EAu);
    // The rest of the range past the card's memory still backs nothing.
    const std::uint8_t one[1] = {0x5A};
    memory.Write(page - 4, one);
    EXPECT_EQ(memory.Read32(page - 4), 0xFFFFFFFFu);
    std::uint8_t four[4];
    EXPECT_FALSE(card.ReadMemory(zic::kResetPageOffset + 0xFFE, four)) << "an access that leaves the page is refused";

    fabric_.HostReset(card);
    EXPECT_EQ(card.ExpansionRom(), 0u);
    EXPECT_EQ(card.ResetFetchBytes()[0], 0u);
}

}  // namespace

// The firmware side of a CE card: it is told of its links and sends priority frames of its own,
// and the host's side of the card shows none of it.
class CardFirmwareTest : public vlxtest::WorldFixture {
protected:
    CardFirmwareTest() : fabric_(world()) {}
    void SetUp() override {
        iop_ = &fabric_.AddIopCard(Boot("IOP1"), 1, 0x35);
        ce_ = &fabric_.AddCeCard(Boot("CE1"), 1, 0x35);
        RunFor(3 * sim::kNsPerMs);  // the span is the point: both cards finish their power-on reset
        ce_->SetFirmwareLinkNotify([this](int port, bool up) { told_.push_back({port, up}); });
    }
    ULONG SetPort(zic::Card& card, ULONG port, ULONG state) {
        card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 11);
        card.WriteMemory32(zic::kControlArea + zic::CA_COMMAND_OPERAND, port << 8 | state);
        card.WriteRegister(zic::REG_STATUS, zic::ST_COMMAND_DONE);
        card.WriteRegister(zic::REG_DOORBELL, 2);
        RunFor(zic::kCommandTimeNs);  // the span is the point: the card answers a command in this time
        return card.ReadMemory32(zic::kControlArea + zic::CA_COMMAND_RESULT);
    }
    // A priority message of `bodyWords` words after its control word (command 4, nibble 1).
    static std::vector<std::uint8_t> Priority(ULONG bodyWords, ULONG command = 4) {
        std::vector<std::uint8_t> m(4 + 4 * bodyWords, 0x5C);
        const ULONG cw = command << 28 | 1u << 24 | bodyWords;
        std::memcpy(m.data(), &cw, 4);
        return m;
    }
    std::vector<std::pair<int, bool>> TakeTold() { return std::exchange(told_, {}); }

    zic::Fabric fabric_;
    zic::Card* iop_ = nullptr;
    zic::Card* ce_ = nullptr;
    std::vector<std::pair<int, bool>> told_;
};

TEST_F(CardFirmwareTest, LinkChangesReachTheFirmware) {
    using Told = std::vector<std::pair<int, bool>>;
    // Up once both ends are out of the disabled state, whichever comes last.
    SetPort(*ce_, 1, zic::PORT_READY);
    EXPECT_EQ(TakeTold(), Told{});
    SetPort(*iop_, 1, zic::PORT_READY);
    EXPECT_EQ(TakeTold(), (Told{{1, true}}));
    EXPECT_TRUE(ce_->FirmwareLinkUp(1));
    EXPECT_FALSE(ce_->FirmwareLinkUp(2));  // no IOP2
    EXPECT_FALSE(iop_->FirmwareLinkUp(1)); // an IOP card has no firmware side
    struct Case {
        const char* what;
        std::function<void()> act;
        bool up;
    } cases[] = {
        {"a change between states that carry says nothing", [&] { SetPort(*ce_, 1, zic::PORT_ONLINE); }, true},
        {"cable pulled", [&] { fabric_.PullCable(1, 1); }, false},
        {"cable plugged", [&] { fabric_.PlugCable(1, 1); }, true},
        {"the IOP's host disables its end", [&] { SetPort(*iop_, 1, zic::PORT_DISABLED); }, false},
        {"and brings it back", [&] { SetPort(*iop_, 1, zic::PORT_READY); }, true},
        {"the CE's host disables the port", [&] { SetPort(*ce_, 1, zic::PORT_DISABLED); }, false},
        {"and takes it out of the disabled state", [&] { SetPort(*ce_, 1, zic::PORT_READY); }, true},
        {"the IOP card reset", [&] { fabric_.HostReset(*iop_); RunFor(zic::kResetTimeNs); /* the span is the point: the card's reset time */ }, false},
        {"its host up again", [&] { SetPort(*iop_, 1, zic::PORT_READY); }, true},
        {"the IOP card's power lost", [&] { fabric_.PowerLoss(*iop_); }, false},
        {"power back, its port still disabled", [&] { fabric_.PowerRestore(*iop_); RunFor(zic::kResetTimeNs); /* the span is the point: the card's reset time */ }, false},
        {"its host up again", [&] { SetPort(*iop_, 1, zic::PORT_READY); }, true},
        {"the CE card reset", [&] { fabric_.HostReset(*ce_); }, false},
    };
    bool was = true;
    for (const Case& c : cases) {
        c.act();
        EXPECT_EQ(ce_->FirmwareLinkUp(1), c.up) << c.what;
        EXPECT_EQ(TakeTold(), c.up == was ? Told{} : (Told{{1, c.up}})) << c.what;
        was = c.up;
    }
}

TEST_F(CardFirmwareTest, PrioritySendsOfItsOwnLeaveTheHostSideAlone) {
    SetPort(*ce_, 1, zic::PORT_ONLINE);
    SetPort(*iop_, 1, zic::PORT_ACTIVE);
    RunFor(sim::kNsPerMs);  // the span is the point: both ends settle before the host side is read
    const ULONG status = ce_->ReadRegister(zic::REG_STATUS);
    const std::size_t commands = ce_->Commands().size();
    const auto sent = ce_->counters().framesSent;

    EXPECT_TRUE(ce_->FirmwareSendPriority(1, Priority(12)));
    RunFor(sim::kNsPerSec);  // the span is the point: past time-out 1, the frame was acknowledged
    EXPECT_TRUE(iop_->ReadRegister(zic::REG_STATUS) & zic::ST_PRIORITY_PENDING);
    EXPECT_EQ(ce_->counters().framesSent, sent + 1);
    EXPECT_EQ(ce_->counters().ackTimeouts, 0u);
    EXPECT_EQ(ce_->ReadRegister(zic::REG_STATUS), status);
    EXPECT_EQ(ce_->Commands().size(), commands);

    // Refused, nothing sent.
    EXPECT_FALSE(ce_->FirmwareSendPriority(2, Priority(12)));       // port 2 disabled
    EXPECT_FALSE(ce_->FirmwareSendPriority(1, Priority(12, 6)));    // not a priority message
    std::vector<std::uint8_t> shortened = Priority(12);
    shortened.pop_back();
    EXPECT_FALSE(ce_->FirmwareSendPriority(1, shortened));          // not the length its control word names
    EXPECT_FALSE(ce_->FirmwareSendPriority(1, Priority(256)));      // past the command data area
    EXPECT_FALSE(ce_->FirmwareSendPriority(1, std::vector<std::uint8_t>(2)));
    EXPECT_FALSE(iop_->FirmwareSendPriority(1, Priority(12)));      // an IOP card
    EXPECT_EQ(ce_->counters().framesSent, sent + 1);

    // Word 0 of the information block, the rest as the reset wrote it.
    ce_->FirmwareSetBootPort(2);
    EXPECT_EQ(ce_->ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO), 2u);
    EXPECT_EQ(ce_->ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO + 4) & 1, 1u);
    ce_->FirmwareSetBootPort(3);
    EXPECT_EQ(ce_->ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO), 2u);
}
