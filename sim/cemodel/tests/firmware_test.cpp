// The CE firmware model on CE machines against scripted IOP ends on the simulated cables.
#include <gtest/gtest.h>

#include "platform/nt/driver.h"
#include "platform/nt/guest_runtime.h"
#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

using cemodel::Phase;

std::vector<std::uint8_t> Offer(ULONG iop, std::uint64_t stamp) {
    return Message(CE_CONTROL_OFFER, CE_OFFER_SIZE, {iop, 9, static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32), iop, 1});
}

// A memory write of `data` at segment:offset; `claimed` overrides the length word.
std::vector<std::uint8_t> MemoryWrite(USHORT segment, USHORT offset, std::span<const std::uint8_t> data,
                                      std::optional<ULONG> claimed = {}) {
    std::vector<std::uint8_t> body(CE_MEMORY_WRITE_HEADER + data.size(), 0);
    wire::StoreU32(body.data() + 4, CE_CONTROL_MEMORY_WRITE);
    wire::StoreU32(body.data() + 8, 3);
    wire::StoreU32(body.data() + 12, 3);
    wire::StoreU16(body.data() + CE_MEMORY_WRITE_SEGMENT, segment);
    wire::StoreU16(body.data() + CE_MEMORY_WRITE_OFFSET, offset);
    wire::StoreU32(body.data() + CE_MEMORY_WRITE_LENGTH, claimed.value_or(static_cast<ULONG>(data.size())));
    std::memcpy(body.data() + CE_MEMORY_WRITE_HEADER, data.data(), data.size());
    SealControlMessage(body);
    return body;
}

std::vector<std::uint8_t> Execute(USHORT segment, USHORT offset) {
    std::vector<std::uint8_t> body(CE_EXECUTE_SIZE, 0);
    wire::StoreU32(body.data() + 4, CE_CONTROL_EXECUTE);
    wire::StoreU32(body.data() + 12, 3);
    wire::StoreU16(body.data() + CE_EXECUTE_SEGMENT, segment);
    wire::StoreU16(body.data() + CE_EXECUTE_OFFSET, offset);
    SealControlMessage(body);
    return body;
}

// A platform module image of `size` bytes loaded at 9000:0000, entry 9000:0067.
std::vector<std::uint8_t> ModuleImage(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::memcpy(image.data(), CE_MODULE_SIGNATURE, CE_MODULE_SIGNATURE_SIZE);
    wire::StoreU16(image.data() + 9, static_cast<USHORT>(size - CE_MODULE_HEADER_SIZE));
    wire::StoreU16(image.data() + 95, 0x9000);
    wire::StoreU16(image.data() + 97, 0);
    wire::StoreU16(image.data() + 99, 0x9000);
    wire::StoreU16(image.data() + 101, 0x67);
    return image;
}

class CeFirmwareTest : public CeModelSystem {
protected:
    // CE1 running with both IOPs in its set, as a CE that was booted and runs its operating system.
    void StartRunningCe() {
        BuildSystem(1, [](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "3", error));
        });
        StartIop(1);
        StartIop(2);
        ASSERT_TRUE(RunUntil([this] {
            return DebugLinesWith(1, "port 1 up") == 1 && DebugLinesWith(1, "port 2 up") == 1;
        }));
        ASSERT_EQ(Fw(1).phase(), Phase::Running);
    }
};

// The CE machine is the hardware the model describes: its physical memory (MemorySizeKb) with the
// firmware's ROM page at the top of the 4 GB space, and its processors (ProcessorCount), both as
// the settings hold them at each power-on.
TEST_F(CeFirmwareTest, TheCeMachineHasTheModelsMemoryAndProcessorsFromEachPowerOn) {
    BuildSystem(1);
    sim::Machine& ce = *ce_[1].machine;
    // The firmware is up once its card is: its ports are Ready.
    const auto firmwareUp = [&] { return models_[1]->firmware() != nullptr && Fw(1).phase() == Phase::Waiting; };
    ASSERT_TRUE(RunUntil(firmwareUp));
    ASSERT_NE(ce.physicalMemory(), nullptr);
    sim::PhysicalMemory& memory = *ce.physicalMemory();
    EXPECT_EQ(memory.Size(), 32u << 20);
    EXPECT_EQ(ce.ProcessorCount(), 2);
    EXPECT_EQ(memory.Read8(0xFFFFFFF0), 0xEA) << "the reset vector's far jump";
    EXPECT_EQ(memory.Read32(0xFFFFFFF1), 0x00E05Bu | 0xF0u << 24);
    EXPECT_EQ(memory.Read32(0xF0000000), 0xFFFFFFFFu) << "unbacked";
    std::string error;
    ASSERT_TRUE(models_[1]->Set("MemorySizeKb", "16384", error)) << error;
    ASSERT_TRUE(models_[1]->Set("ProcessorCount", "1", error)) << error;
    EXPECT_FALSE(models_[1]->Set("MemorySizeKb", "6144", error));
    EXPECT_EQ(memory.Size(), 32u << 20) << "hardware changes at the next power-on";
    memory.Write32(0x7C00, 0x12345678);
    ce.PowerOff();
    ASSERT_TRUE(RunUntil([&] { return ce.state() == sim::MachineState::Off; }));
    ce.PowerOn();
    ASSERT_TRUE(RunUntil(firmwareUp));
    EXPECT_EQ(memory.Size(), 16u << 20);
    EXPECT_EQ(ce.ProcessorCount(), 1);
    EXPECT_EQ(memory.Read32(0x7C00), 0u) << "power-on clears the memory";
}

TEST_F(CeFirmwareTest, ReadyOncePerLinkThenKeepalivesAndTheOffers) {
    BuildSystem(1);
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    EXPECT_FALSE(Fw(1).LinkIsUp(1));
    StartIop(1);
    RunFor(50 * sim::kNsPerMs);
    StartIop(2);
    RunFor(50 * sim::kNsPerMs);
    const cemodel::Settings defaults;
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const auto got = Take(i);
        ASSERT_EQ(got.size(), 1u) << "one ready message when the port came up";
        const FromCe& ready = got[0];
        EXPECT_EQ(ready.ce, 1);
        EXPECT_EQ(ready.Code(), CE_CONTROL_READY);
        EXPECT_EQ(ready.body.size(), CE_READY_SIZE);
        EXPECT_EQ(ready.header.kind, PACKET_KIND_CE_CONTROL);
        EXPECT_EQ(ready.header.xrn.sourceClientId, CLIENT_ID_CE_FIRMWARE);
        EXPECT_EQ(CeControlVerifyChecksum(ready.body), STATUS_SUCCESS);
        EXPECT_EQ(ready.Word(8), 2u) << "report version";
        CeReadyReport r;
        ASSERT_EQ(CeReadyReport::Decode(std::span(ready.body).subspan(8), &r), STATUS_SUCCESS);
        EXPECT_EQ(r.memorySizeKb, defaults.memorySizeKb);
        EXPECT_EQ(r.ceNumber, 0u) << "left for the IOP";
        EXPECT_EQ(r.bios, defaults.biosVersion);
        EXPECT_EQ(r.w96, defaults.w96);
        EXPECT_EQ(r.processorCount, 2u);
        EXPECT_EQ(r.processors[1][0], 1u << 24);
        EXPECT_EQ(r.processors[1][3], defaults.processorSpeedMhz);
        EXPECT_EQ(r.processors[2][0], 0u) << "no third processor";
    }
    // Keep-alives every 5 s on both links while the CE waits.
    RunFor(10 * sim::kNsPerSec);
    for (int i = 1; i <= 2; ++i) {
        const auto got = Take(i);
        const auto keepalives = Only(got, CE_CONTROL_KEEPALIVE);
        EXPECT_EQ(keepalives.size(), 2u) << "IOP" << i;
        EXPECT_EQ(got.size(), keepalives.size());
        for (const FromCe& k : keepalives) EXPECT_EQ(k.body.size(), CE_KEEPALIVE_SIZE);
    }
    // IOP1's offer binds the CE; IOP2's is answered bound to IOP1 with IOP1's stamp.
    ToCe(1, 1, Offer(17, 0x0000000500000007ull));
    RunFor(20 * sim::kNsPerMs);
    ToCe(2, 1, Offer(18, 0x99));
    RunFor(20 * sim::kNsPerMs);
    const auto a1 = Take(1);
    ASSERT_EQ(Only(a1, CE_CONTROL_OFFER_ACCEPT).size(), 1u);
    EXPECT_EQ(Only(a1, CE_CONTROL_OFFER_ACCEPT)[0].body.size(), CE_OFFER_ACCEPT_SIZE);
    const auto a2 = Only(Take(2), CE_CONTROL_OFFER_BOUND);
    ASSERT_EQ(a2.size(), 1u);
    EXPECT_EQ(a2[0].body.size(), CE_OFFER_BOUND_SIZE);
    EXPECT_EQ(a2[0].Word(CE_OFFER_BOUND_IOP), 17u);
    EXPECT_EQ(a2[0].Word(CE_OFFER_BOUND_STAMP_LOW), 7u);
    EXPECT_EQ(a2[0].Word(CE_OFFER_BOUND_STAMP_HIGH), 5u);
    EXPECT_EQ(Fw(1).bootIop(), 17u);
    EXPECT_EQ(Fw(1).phase(), Phase::Booting);
    EXPECT_EQ(DebugLinesWith(1, "tx CeReady code=26 port=1"), 1u);
    EXPECT_EQ(DebugLinesWith(1, "tx CeReady code=26 port=2"), 1u);
    EXPECT_EQ(DebugLinesWith(1, "rx CeOffer code=43 port=2 iop=18"), 1u);
}

// Binds CE c to IOP1 after both IOPs' ends are up, and forgets what the IOPs received so far.
class BoundCe : public CeModelSystem {
protected:
    void Bind(int ces = 1) {
        StartIop(1);
        StartIop(2);
        RunFor(50 * sim::kNsPerMs);
        for (int c = 1; c <= ces; ++c) ToCe(1, c, Offer(17, 0x1234));
        RunFor(20 * sim::kNsPerMs);
        Take(1);
        Take(2);
    }
    std::vector<FromCe> After(int iop, sim::TimeNs ns) {
        RunFor(ns);
        return Take(iop);
    }
};

TEST_F(BoundCe, MemoryWritesLandAndTheModuleRunsAtItsEntry) {
    BuildSystem(1);
    Bind();
    const std::vector<std::uint8_t> image = ModuleImage(1000);
    // As the IOP loads a 1000-byte image: 512 bytes at 9000:0000, 488 at 9020:0000.
    ToCe(1, 1, MemoryWrite(0x9000, 0, std::span(image).first(512)));
    ToCe(1, 1, MemoryWrite(0x9020, 0, std::span(image).subspan(512)));
    RunFor(5 * sim::kNsPerMs);
    const std::uint8_t* mem = Fw(1).memory().RamBytes(0, cemodel::kMemoryBytes);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), mem + 0x90000));
    EXPECT_EQ(mem[0x90000 + 1000], 0) << "nothing past the image";
    EXPECT_EQ(DebugLinesWith(1, "rx CeMemoryWrite code=32 port=1 segment=0x9020 offset=0x0000 length=488"), 1u);
    ToCe(1, 1, Execute(0x9000, 0x67));
    EXPECT_TRUE(Only(After(1, 10 * sim::kNsPerMs), CE_CONTROL_STATUS).empty()) << "the module runs for a while";
    const auto status = Only(After(1, 20 * sim::kNsPerMs), CE_CONTROL_STATUS);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].body.size(), CE_MODULE_STATUS_SIZE);
    EXPECT_EQ(status[0].Word(CE_MODULE_STATUS_RESULT), 0u);
    EXPECT_FALSE(status[0].priority);
    EXPECT_EQ(Fw(1).RefusedCount(), 0u);
    // A write of 60 KB in one message lands whole.
    std::vector<std::uint8_t> large(60000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    ToCe(1, 1, MemoryWrite(0x1000, 0x8, large));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), Fw(1).memory().RamBytes(0x10008, large.size())));
}

// More messages than the CE card's receive queue has entries: the queue starts again from its
// first entry and nothing is lost.
TEST_F(BoundCe, MoreMessagesThanQueueEntriesAllLand) {
    BuildSystem(1);
    Bind();
    constexpr int kWrites = 600;
    for (int batch = 0; batch < kWrites / 100; ++batch) {
        std::vector<std::vector<std::uint8_t>> frames;
        for (int i = batch * 100; i < (batch + 1) * 100; ++i) {
            const std::uint8_t data[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A, 0xA5};
            frames.push_back(Frame(1, MemoryWrite(0x3000, static_cast<USHORT>(4 * i), data), false));
        }
        On(iop_[1], [&] { ASSERT_EQ(Send(iop_[1], frames), STATUS_SUCCESS); });
        RunFor(10 * sim::kNsPerMs);
    }
    RunFor(50 * sim::kNsPerMs);
    const std::uint8_t* mem = Fw(1).memory().RamBytes(0, cemodel::kMemoryBytes);
    int landed = 0;
    for (int i = 0; i < kWrites; ++i) {
        landed += mem[0x30000 + 4 * i] == static_cast<std::uint8_t>(i) && mem[0x30000 + 4 * i + 3] == 0xA5;
    }
    EXPECT_EQ(landed, kWrites);
    EXPECT_EQ(DebugLinesWith(1, "rx CeMemoryWrite"), static_cast<std::size_t>(kWrites));
}

TEST_F(BoundCe, NothingFromAMessageReachesPastItsBodyOrTheMemory) {
    BuildSystem(1);
    Bind();
    const std::vector<std::uint8_t> image = ModuleImage(1000);
    ToCe(1, 1, MemoryWrite(0x9000, 0, image));
    RunFor(5 * sim::kNsPerMs);
    const std::uint8_t* low = Fw(1).memory().RamBytes(0, cemodel::kMemoryBytes);
    const std::vector<std::uint8_t> before(low, low + cemodel::kMemoryBytes);
    std::vector<std::uint8_t> data(512, 0xEE);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> body;
        const char* reason;
    } const cases[] = {
        {"a write past 1 MB", MemoryWrite(0xFFFF, 0x0100, data), "CeMemoryWrite past 1 MB"},
        {"a length past the data", MemoryWrite(0x1000, 0, std::span(data).first(16), 4096), "CeMemoryWrite length 4096"},
        {"a length that wraps", MemoryWrite(0x1000, 0, std::span(data).first(16), 0xFFFFFFF0), "CeMemoryWrite length"},
        {"an execute outside the image", Execute(0x9000, 1000), "CeExecute entry 0x90"},
        {"an execute where nothing was written", Execute(0x5000, 0), "CeExecute entry"},
        {"a short body", [] { auto b = Execute(0x9000, 0x67); b.resize(16); SealControlMessage(b); return b; }(), "CeExecute short"},
        {"a bad checksum", [] { auto b = Execute(0x9000, 0x67); b[0] ^= 1; return b; }(), "CeExecute bad checksum"},
    };
    ULONG refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToCe(1, 1, c.body);
        RunFor(50 * sim::kNsPerMs);
        EXPECT_EQ(Fw(1).RefusedCount(), ++refused);
        bool named = false;
        for (const auto& [why, n] : Fw(1).refused()) named |= why.rfind(c.reason, 0) == 0;
        EXPECT_TRUE(named) << c.reason;
        EXPECT_TRUE(Only(Take(1), CE_CONTROL_STATUS).empty()) << "nothing ran";
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), low));
    EXPECT_GE(DebugLinesWith(1, "refused: past 1 MB"), 1u);
}

TEST_F(BoundCe, BootScriptOneRequestAtATimeThenVersionReportAndStartup) {
    BuildSystem(1, [](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("Relay", "0x11,0x22,0x33,0x44", error)) << error;
    });
    Bind();
    std::vector<std::uint8_t> sector(512, 0x90);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    ToCe(1, 1, MemoryWrite(0, 0x7C00, sector));
    ToCe(1, 1, Execute(0, 0x7C00));
    const cemodel::Settings defaults;
    for (std::size_t step = 0; step < defaults.bios.size(); ++step) {
        SCOPED_TRACE(step);
        const auto got = After(1, 200 * sim::kNsPerMs);
        const auto requests = Only(got, CE_CONTROL_BIOS_REQUEST);
        ASSERT_EQ(requests.size(), 1u) << "one request, and the next only after its reply";
        EXPECT_EQ(requests[0].body.size(), CE_BIOS_REQUEST_SIZE);
        EXPECT_EQ(requests[0].Word(CE_BIOS_INT), defaults.bios[step].interrupt);
        EXPECT_EQ(requests[0].Word(CE_BIOS_AX), defaults.bios[step].ax);
        EXPECT_EQ(requests[0].Word(CE_BIOS_CX), defaults.bios[step].cx);
        EXPECT_TRUE(Only(got, CE_CONTROL_VERSION_REPORT).empty());
        // The reply: the request's registers and 512 bytes of data for where BX points.
        std::vector<std::uint8_t> reply = requests[0].body;
        wire::StoreU32(reply.data() + 4, CE_CONTROL_BIOS_REPLY);
        reply.resize(CE_BIOS_DATA + 512, static_cast<std::uint8_t>(0xA0 + step));
        SealControlMessage(reply);
        ToCe(1, 1, reply);
    }
    const auto got = After(1, 100 * sim::kNsPerMs);
    EXPECT_TRUE(Only(got, CE_CONTROL_BIOS_REQUEST).empty());
    const auto relays = Only(got, CE_CONTROL_RELAY_MESSAGE);
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].body.size(), CE_RELAY_SIZE);
    EXPECT_EQ(relays[0].Word(8), 0x11u);
    EXPECT_EQ(relays[0].Word(20), 0x44u);
    const auto reports = Only(got, CE_CONTROL_VERSION_REPORT);
    ASSERT_EQ(reports.size(), 1u);
    CeVersionReport report;
    ASSERT_EQ(CeVersionReport::Decode(reports[0].body, &report), STATUS_SUCCESS);
    EXPECT_EQ(reports[0].body.size(), CeVersionReport::kSize);
    EXPECT_EQ(reports[0].header.xrn.sourceClientId, CLIENT_ID_CE_TRANSPORT);
    EXPECT_EQ(report.memorySizeKb, defaults.osMemorySizeKb);
    EXPECT_EQ(report.processorCount, defaults.osProcessorCount);
    EXPECT_EQ(report.records[0].componentId, 260u);
    EXPECT_EQ(report.records[5].componentId, 276u);
    EXPECT_TRUE(Take(2).empty()) << "the version report goes to the boot IOP only";
    // The data of each reply lies where its request pointed: the first sector over the boot
    // sector at 0000:7C00, the configuration tree at 2000:0000.
    EXPECT_EQ(Fw(1).memory().Read8(0x7C00), 0xA0);
    EXPECT_EQ(Fw(1).memory().Read8(0x7E00), 0xA1);
    EXPECT_EQ(Fw(1).memory().Read8(0x20000), 0xA4);
    EXPECT_EQ(Fw(1).phase(), Phase::Reporting);
    // The start-up message from another IOP is illegal: the CE restarts.
    CeStartup s;
    s.code = CE_CONTROL_STARTUP;
    s.iopSet = 3;
    s.credits[0][0] = 7;
    std::vector<std::uint8_t> startup(CeStartup::kSize);
    s.Encode(startup);
    SealControlMessage(startup);
    ToCe(1, 1, startup, true);
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).phase(), Phase::Running);
    EXPECT_EQ(Fw(1).iopSet(), 3u);
    EXPECT_EQ(Fw(1).startup().credits[0][0], 7);
    EXPECT_EQ(DebugLinesWith(1, "rx CeStartup code=42 port=1 iopset=3"), 1u);
    // A running CE sends no more keep-alives.
    EXPECT_TRUE(Only(After(1, 11 * sim::kNsPerSec), CE_CONTROL_KEEPALIVE).empty());
}

// A driver of the CE's operating system that notes it was loaded while the operating system ran.
class OsProbe final : public platform::Driver {
public:
    explicit OsProbe(int* loadedWithOs) : loadedWithOs_(loadedWithOs) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        if (platform::guest::OperatingSystemRuns(*sim::CurrentMachine())) ++*loadedWithOs_;
        return STATUS_SUCCESS;
    }

private:
    int* loadedWithOs_;
};

// Without the scripted transport the boot script ends in the CE's own operating system: the card
// handed back with its links Online and the boot port in its information block, the operating
// system started and its drivers loaded; from then on the firmware keeps only the path opens,
// through the card's firmware side, and a restart brings the firmware back.
TEST_F(BoundCe, WithoutTheScriptedTransportTheBootScriptEndsInTheCesOwnOperatingSystem) {
    int loadedWithOs = 0;
    BuildSystem(1, [&loadedWithOs](cemodel::CeModel& m) {
        m.settings().scriptedTransport = false;
        m.SetOperatingSystemStart([&loadedWithOs](sim::Machine& ce) {
            ce.LoadDriversNow({{"OsProbe", [&loadedWithOs] { return std::make_unique<OsProbe>(&loadedWithOs); }}});
        });
    });
    StartIop(1);
    StartIop(2);
    zic::Card& card = *ce_[1].card;
    ASSERT_TRUE(RunUntil([&] { return card.PortState(1) == zic::PORT_ONLINE && card.PortState(2) == zic::PORT_ONLINE; }));
    for (int p = 1; p <= 2; ++p) EXPECT_EQ(card.PortState(p), zic::PORT_ONLINE) << "port " << p;
    EXPECT_EQ(pathOpens_[1][1] + pathOpens_[2][1], 0);
    Take(1);
    Take(2);
    EXPECT_EQ(pathOpens_[1][1], 1);
    EXPECT_EQ(pathOpens_[2][1], 1);
    // Bound to IOP2: the information block names port 2.
    ToCe(2, 1, Offer(18, 0x1234));
    ASSERT_TRUE(RunUntil([&] { return card.ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO) != 0; }));
    EXPECT_EQ(card.ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO), 2u);
    EXPECT_EQ(card.ReadMemory32(zic::kControlArea + zic::CA_ADAPTER_INFO + 4) & 1, 1u);
    std::vector<std::uint8_t> sector(512, 0x90);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    ToCe(2, 1, MemoryWrite(0, 0x7C00, sector));
    ToCe(2, 1, Execute(0, 0x7C00));
    for (std::size_t step = 0; step < cemodel::Settings{}.bios.size(); ++step) {
        const auto requests = Only(After(2, 200 * sim::kNsPerMs), CE_CONTROL_BIOS_REQUEST);
        ASSERT_EQ(requests.size(), 1u) << step;
        std::vector<std::uint8_t> reply = requests[0].body;
        wire::StoreU32(reply.data() + 4, CE_CONTROL_BIOS_REPLY);
        SealControlMessage(reply);
        ToCe(2, 1, reply);
    }
    ASSERT_TRUE(RunUntil([&] { return loadedWithOs != 0; }));
    EXPECT_TRUE(Only(Take(2), CE_CONTROL_VERSION_REPORT).empty()) << "the version report is the transport's";
    EXPECT_EQ(Fw(1).phase(), Phase::OsOwnsCard);
    EXPECT_TRUE(platform::guest::OperatingSystemRuns(*ce_[1].machine));
    EXPECT_EQ(loadedWithOs, 1);
    EXPECT_EQ(card.ReadRegister(zic::REG_INTERRUPT_MASK), 0u);
    for (int p = 1; p <= 2; ++p) EXPECT_EQ(card.PortState(p), zic::PORT_ONLINE) << "port " << p;

    // The links as the card's firmware side tells them: a cable back in gets its path open as a
    // priority message of the card's own; nothing else comes from the firmware.
    const std::size_t commands = card.Commands().size();
    fabric_.PullCable(1, 1);
    EXPECT_TRUE(RunUntil([&] { return !Fw(1).LinkIsUp(1); }));
    fabric_.PlugCable(1, 1);
    EXPECT_TRUE(RunUntil([&] { return Fw(1).LinkIsUp(1); }));
    const auto after = After(1, 11 * sim::kNsPerSec);
    EXPECT_TRUE(after.empty()) << "no ready message, no keep-alives from a CE whose operating system runs";
    EXPECT_EQ(pathOpens_[1][1], 2);
    EXPECT_EQ(card.Commands().size(), commands) << "the firmware gives the card no command";

    // A restart brings the firmware back, and the CE reports itself ready again (the IOP ends
    // here never take their port back after the CE card's reset, so the CE's log says it).
    ce_[1].machine->Restart();
    ASSERT_TRUE(RunUntil([&] { return DebugLinesWith(1, "tx CeReady code=26 port=1") == 2; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    EXPECT_FALSE(platform::guest::OperatingSystemRuns(*ce_[1].machine));
}

// The start-up handshake's failures all restart the CE, which comes back with a new ready message.
TEST_F(BoundCe, StartupMissingOrIllegalRestartsTheCe) {
    struct Case {
        const char* what;
        int fromIop;  // 0: none comes
        ULONG iopSet;
    } const cases[] = {{"none within the time", 0, 0}, {"from the other IOP", 2, 3}, {"with IOP set 0", 1, 0}};
    BuildSystem(1, [](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("StartupTimeout", "3s", error));
        ASSERT_TRUE(m.Set("Bios", "", error));
    });
    Bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToCe(1, 1, Offer(17, 0x1234));
        RunFor(20 * sim::kNsPerMs);
        ASSERT_EQ(Fw(1).bootIop(), 17u);
        Take(1);
        std::vector<std::uint8_t> sector(512, 0);
        sector[510] = 0x55;
        sector[511] = 0xAA;
        ToCe(1, 1, MemoryWrite(0, 0x7C00, sector));
        ToCe(1, 1, Execute(0, 0x7C00));
        ASSERT_EQ(Only(After(1, 50 * sim::kNsPerMs), CE_CONTROL_VERSION_REPORT).size(), 1u);
        if (c.fromIop != 0) {
            std::vector<std::uint8_t> startup = Message(CE_CONTROL_STARTUP, CeStartup::kSize, {c.iopSet});
            ToCe(c.fromIop, 1, startup, true);
            RunFor(20 * sim::kNsPerMs);
        } else {
            RunFor(2900 * sim::kNsPerMs);
            EXPECT_EQ(Fw(1).phase(), Phase::Reporting);
            RunFor(200 * sim::kNsPerMs);
        }
        EXPECT_EQ(Fw(1).phase(), Phase::Restarting);
        EXPECT_EQ(Fw(1).bootIop(), 0u) << "the binding is dropped";
        EXPECT_EQ(Fw(1).memory().Read8(0x7C00 + 510), 0) << "memory cleared";
        Take(1);
        // After the restart time (5 s) the CE powers on and reports ready again.
        const auto ready = Only(After(1, 5100 * sim::kNsPerMs), CE_CONTROL_READY);
        EXPECT_EQ(ready.size(), 1u);
        EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    }
}

TEST_F(BoundCe, ResetBreaksOrRestarts) {
    BuildSystem(1);
    Bind();
    ToCe(1, 1, MemoryWrite(0x1000, 0, std::vector<std::uint8_t>(16, 0x77)));
    ToCe(1, 1, Message(CE_CONTROL_RESET, CE_RESET_SIZE, {4}));
    RunFor(50 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).breaks(), 1u);
    EXPECT_EQ(Fw(1).phase(), Phase::Booting);
    EXPECT_EQ(Fw(1).bootIop(), 17u);
    EXPECT_EQ(Fw(1).memory().Read8(0x10000), 0x77);
    EXPECT_EQ(DebugLinesWith(1, "rx CeReset code=19 port=1 reason=4"), 1u);
    ToCe(1, 1, Message(CE_CONTROL_RESET, CE_RESET_SIZE, {6}));
    RunFor(50 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).phase(), Phase::Restarting);
    EXPECT_EQ(Fw(1).memory().Read8(0x10000), 0);
    Take(1);
    Take(2);
    EXPECT_TRUE(Only(After(1, 4800 * sim::kNsPerMs), CE_CONTROL_READY).empty());
    EXPECT_EQ(Only(After(1, 300 * sim::kNsPerMs), CE_CONTROL_READY).size(), 1u) << "back after the restart time";
    EXPECT_EQ(Only(Take(2), CE_CONTROL_READY).size(), 1u);
    EXPECT_EQ(Fw(1).bootIop(), 0u);
    EXPECT_EQ(Fw(1).breaks(), 1u);
}

TEST_F(CeFirmwareTest, IopNotActiveOnARunningCe) {
    ASSERT_NO_FATAL_FAILURE(StartRunningCe());
    EXPECT_TRUE(Take(1).empty()) << "a running CE reports no readiness";
    // A wrong complement, and an IOP number outside 1-2: counted, nothing changes.
    ToCe(1, 1, IopNotActive(2, 0x4, 1, false));
    ToCe(1, 1, IopNotActive(3, 0x4, 1));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).RefusedCount(), 2u);
    EXPECT_EQ(Fw(1).iopSet(), 3u);
    // IOP2 leaves; with the links frozen the answer comes back as a priority message on port 1,
    // which IOP1 sees while it polls its card at raised IRQL (the CE answers on its own).
    std::vector<std::uint8_t> answer(256);
    ULONG answerLength = 0;
    NTSTATUS polled = STATUS_UNSUCCESSFUL;
    On(iop_[1], [&] {
        ZIC_ADAPTER* a = &iop_[1].adapter;
        ASSERT_EQ(Send(iop_[1], {Frame(1, IopNotActive(2, 0x5, 1), false)}), STATUS_SUCCESS);
        KIRQL old = 0;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        polled = ZicApiWaitConditionPolled(a, ZIC_COND_PRIORITY, 50);
        if (polled == STATUS_SUCCESS) {
            ZicApiReadPriorityMessage(a, answer.data(), static_cast<ULONG>(answer.size()), &answerLength);
        }
        KeLowerIrql(old);
    });
    ASSERT_EQ(polled, STATUS_SUCCESS);
    EXPECT_EQ(Fw(1).iopSet(), 1u);
    ASSERT_EQ(answerLength, PacketHeader::kSize + CE_MODULE_STATUS_SIZE);
    EXPECT_EQ(ZicApiMessagePort(answer.data()), 1u);
    EXPECT_EQ(wire::LoadU32(answer.data() + 4 + PacketHeader::kSize + 4), CE_CONTROL_STATUS);
    EXPECT_EQ(wire::LoadU32(answer.data() + 4 + PacketHeader::kSize + 8), 0u);
    EXPECT_TRUE(Take(1).empty());
    EXPECT_TRUE(Take(2).empty());
    EXPECT_EQ(DebugLinesWith(1, "rx CeIopNotActive code=22 port=1 iop=2 flags=0x5"), 1u);
    // The removed IOP's port carries nothing more: the pair's messages, which go to every active
    // port, would only time out there.
    EXPECT_EQ(ce_[1].card->PortState(2), platform::zic::PORT_DISABLED);
    // IOP2 again: not in the set, only counted; without flag 0x4 no answer.
    ToCe(1, 1, IopNotActive(2, 0x0, 1));
    EXPECT_TRUE(RunUntil([&] { return Fw(1).iopNotInSet() == 1u; }));
    EXPECT_TRUE(Take(2).empty());
    // The last IOP: the CE says so and restarts 60 s later.
    ToCe(1, 1, IopNotActive(1, 0x4, 1));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).iopSet(), 0u);
    EXPECT_EQ(DebugLinesWith(1, "Last IOP removed via REMOVE_IOP command"), 1u);
    EXPECT_TRUE(Only(Take(1), CE_CONTROL_STATUS).empty());
    RunFor(59 * sim::kNsPerSec);
    EXPECT_EQ(Fw(1).phase(), Phase::Running);
    RunFor(1 * sim::kNsPerSec);
    EXPECT_EQ(Fw(1).restarts(), 1u);
    // Back from the restart it has no operating system: it waits to be booted.
    RunFor(5100 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    EXPECT_EQ(Fw(1).iopSet(), 0u);
}

// A running CE that loses one IOP goes on; one that loses both has lost its devices: its
// firmware restarts at once, powers on after RestartTime and reports the CE ready again as an
// IOP's end comes up.
TEST_F(CeFirmwareTest, ARunningCeThatLosesEveryLinkStartsAgainAndReportsReady) {
    ASSERT_NO_FATAL_FAILURE(StartRunningCe());
    fabric_.PowerLoss(*fabric_.IopCard(1));
    ASSERT_TRUE(RunUntil([this] { return DebugLinesWith(1, "port 1 down") == 1; }));
    EXPECT_EQ(Fw(1).phase(), Phase::Running);
    EXPECT_EQ(Fw(1).restarts(), 0u);
    fabric_.PowerLoss(*fabric_.IopCard(2));
    ASSERT_TRUE(RunUntil([this] { return Fw(1).restarts() == 1; }));
    EXPECT_EQ(DebugLinesWith(1, "restart: every link down"), 1u);
    EXPECT_EQ(Fw(1).phase(), Phase::Restarting);
    // Powered on after RestartTime (5 s), it waits; IOP2's end up again, it reports ready there.
    ASSERT_TRUE(RunUntil([this] { return Fw(1).phase() == Phase::Waiting; }, 6 * sim::kNsPerSec));
    (void)Take(2);
    fabric_.PowerRestore(*fabric_.IopCard(2));
    StartIop(2);
    std::vector<FromCe> ready;
    EXPECT_TRUE(RunUntil([&] {
        for (FromCe& m : Only(Take(2), CE_CONTROL_READY)) ready.push_back(m);
        return !ready.empty();
    }));
}

TEST_F(BoundCe, TimeOfDayIsCheckedAndSetsTheClock) {
    BuildSystem(1);
    Bind();
    auto tod = [](std::array<USHORT, 8> f) {
        std::vector<std::uint8_t> b(CE_TIME_OF_DAY_SIZE, 0);
        wire::StoreU32(b.data() + 4, CE_CONTROL_TIME_OF_DAY_SET);
        for (std::size_t i = 0; i < 8; ++i) wire::StoreU16(b.data() + 8 + 2 * i, f[i]);
        SealControlMessage(b);
        return b;
    };
    ToCe(1, 1, tod({0x20, 0x27, 0x13, 0x01, 0x5, 0x10, 0x00, 0x00}));  // month 13
    ToCe(1, 1, tod({0x20, 0x27, 0x01, 0x1A, 0x5, 0x10, 0x00, 0x00}));  // not BCD
    RunFor(20 * sim::kNsPerMs);
    EXPECT_FALSE(Fw(1).clockSet());
    EXPECT_EQ(Fw(1).RefusedCount(), 2u);
    ToCe(1, 1, tod({0x20, 0x27, 0x01, 0x15, 0x5, 0x23, 0x59, 0x58}));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_TRUE(Fw(1).clockSet());
    EXPECT_EQ(Fw(1).clock()[1], 0x27);
    EXPECT_EQ(Fw(1).clock()[7], 0x58);
}

}  // namespace

// The IOPs' fault insertion in the CE operating system (code 31): recorded in the CE's debug log;
// the bug-check fault armed stops the operating system as a bug check does: from the pair, a
// shutdown of kind 3, then the stop, on both IOPs, then nothing; a fault not armed, or one that
// is not the bug check, only records.
TEST_F(CeFirmwareTest, OperatingSystemFaultIsRecordedAndTheBugCheckFaultStopsThePair) {
    BuildSystem(2, [](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("RunningIops", "3", error));
    });
    StartIop(1);
    StartIop(2);
    RunFor(50 * sim::kNsPerMs);
    // Both ports of each IOP's card active, so that the cards compare the pair's messages.
    for (int i = 1; i <= 2; ++i) {
        On(iop_[i], [&] {
            for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&iop_[i].adapter, p, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS);
        });
    }
    Take(1);
    Take(2);
    auto fault = [](ULONG function, ULONG mode, ULONG p1, ULONG p2) {
        return Message(CE_CONTROL_FAULT_INSERTION, 24, {function, mode, p1, p2});
    };
    for (int c = 1; c <= 2; ++c) {
        ToCe(1, c, fault(187567, 0, 0, 0));
        ToCe(1, c, fault(187500, 1, 7, 8));
    }
    RunFor(20 * sim::kNsPerMs);
    EXPECT_TRUE(Take(1).empty());
    EXPECT_TRUE(Take(2).empty());
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(Fw(c).phase(), Phase::Running);
        EXPECT_EQ(DebugLinesWith(c, "fault insertion: function=187500 mode=1 parameter1=0x7 parameter2=0x8"), 1u);
    }
    for (int c = 1; c <= 2; ++c) ToCe(1, c, fault(187567, 1, 0, 0));
    RunFor(20 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const auto got = Take(i);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].Code(), CE_CONTROL_OS_SHUTDOWN);
        EXPECT_EQ(got[0].Word(8), 3u);
        EXPECT_EQ(got[1].Code(), CE_CONTROL_OS_STOPPED);
        for (const FromCe& f : got) {
            EXPECT_EQ(f.header.kind, PACKET_KIND_CE_CONTROL);
            EXPECT_EQ(f.header.xrn.sourceClientId, CLIENT_ID_CE_TRANSPORT);
            EXPECT_EQ(CeControlVerifyChecksum(f.body), STATUS_SUCCESS);
        }
    }
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(Fw(c).phase(), Phase::Stopped);
    // Silence: nothing more, whatever the IOPs send.
    ToCe(2, 1, fault(187567, 1, 0, 0));
    RunFor(10 * sim::kNsPerSec);
    EXPECT_TRUE(Take(1).empty());
    EXPECT_TRUE(Take(2).empty());
    EXPECT_EQ(DebugLinesWith(1, "ignored: the operating system has stopped"), 1u);
}

}  // namespace cemodeltest
