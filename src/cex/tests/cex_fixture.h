// A CE running the transport's state against two scripted IOP ends: the pools built from the
// defaults of a chosen mode, the mode flags set, the adapter brought up through the library with
// both ports active and the fixture's quanta running (cex_test_quanta.h; what start-up does), and
// IOP1 and IOP2 as test code that reads what reaches their cards.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/chipset/chipset.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/mm.h"
#include "platform/nt/pnp.h"
#include "platform/registry/registry.h"
#include "src/ceplat/ceplat_state.h"
#include "src/cex/cex_state.h"
#include "src/cex/tests/cex_test_quanta.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace cextest {

using namespace zictest;

// A SYSERR frame as an IOP card delivered it: control word, PacketHeader, body.
struct Syserr {
    ULONG controlWord = 0;
    PacketHeader header;
    SyserrRecord record;
    std::vector<std::uint8_t> bytes;
};

// A driver that runs test code in its entry, at its place in the CE's load order (before the
// platform driver: the machine's chipset and HAL as the operating system's start brings them).
class CexTestStep final : public platform::Driver {
public:
    explicit CexTestStep(std::function<void()> step) : step_(std::move(step)) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        if (step_) step_();
        return STATUS_SUCCESS;
    }

private:
    std::function<void()> step_;
};

// How a CE boots into the transport's start-up.
struct CeStart {
    ULONG modeWord = 0;  // the firmware's mode: bit 0 single-, bit 1 dual-processor lockstep
    int processors = 1;
    std::string bootOptions;
    platform::chipset::Chipset chipset = platform::chipset::Chipset::Rowanmere;
    std::function<void(platform::Registry&)> registry;   // the CE's registry before its power-on
    std::function<void()> beforeTransport;               // on the CE, just before the transport loads
};

inline constexpr const char* kCexServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxCex";
inline const std::string kCardDeviceId = "PCI\\VEN_7A5C&DEV_0003";

class CexSystem : public ZicSystem {
protected:
    explicit CexSystem(std::uint64_t seed = 1) : ZicSystem(seed) {}

    sim::Machine& Ce() { return *ce_[1].machine; }

    // IOP1-IOP2 and CE1 (of `processors`) with the transport's state for `mode`, its parameters
    // changed by `tune`. With `bringUp` the adapter is up with both ports active and the quantum
    // runs; without, the pools are built and nothing touches the card.
    void BuildCex(CexMode mode, bool bringUp = true, const std::function<void(CexParameters&)>& tune = {},
                  int processors = 1) {
        Build(0, 2);
        AddCex(mode, tune, processors);
        if (bringUp) BringUpCex();
    }

    // CE `c` (of `processors`) booted with the transport's driver loaded but its entry skipped (the
    // test sets the transport's state up itself, what start-up does), its card cabled to the IOPs'.
    Node& PowerOnCe(int c, int processors = 1) {
        Node& n = ce_[c];
        n.machine = &AddMachine("CE" + std::to_string(c), processors);
        sim::PhysicalMemory& memory = n.machine->InstallPhysicalMemory();
        if (ceMemoryBytes_ != 0) {
            EXPECT_TRUE(memory.SetNextSize(ceMemoryBytes_));
        }
        n.machine->SetDrivers({sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }}});
        n.machine->SetSkipDriverEntries(true);
        EXPECT_TRUE(PowerOnAndBoot(*n.machine));
        n.card = &fabric_.AddCeCard(*n.machine, c, kVector);
        n.role = ZIC_ROLE_CE;
        // The CE's firmware resets its card when the CE restarts (the CE model does this where it
        // runs); the IOPs' cards see the peer reset.
        n.machine->SetStopHook([this, c](sim::StopCause cause) {
            if (cause == sim::StopCause::Restart || cause == sim::StopCause::BugCheck) fabric_.HostReset(*ce_[c].card);
        });
        return n;
    }

    // CE1 (of `processors`) with the transport's state for `mode`, its parameters changed by
    // `tune`, its pools built and its card cabled to the IOPs' cards.
    void AddCex(CexMode mode, const std::function<void(CexParameters&)>& tune, int processors) {
        PowerOnCe(1, processors);
        mode_ = mode;
        OnCe([&] {
            CexSetMode(mode);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
    }

    // CE1 of two processors in dual-processor lockstep: its firmware's mode, the product HAL
    // started with it (processor 1 taken from the kernel), the transport's state for the mode,
    // its parameters changed by `tune` and its pools built.
    void AddDualCex(const std::function<void(CexParameters&)>& tune) {
        Node& n = PowerOnCe(1, 2);
        n.machine->Hardware<platform::hal::CeFirmware>().settings = [] {
            platform::hal::FirmwareSettings f;
            f.mode = platform::hal::kModeDualLockstep;
            return f;
        };
        mode_ = CEX_MODE_DUAL_LOCKSTEP;
        OnCe([&] {
            platform::chipset::Install(Ce(), platform::chipset::Chipset::Rowanmere);
            ASSERT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS);
            CexSetMode(CEX_MODE_DUAL_LOCKSTEP);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
    }

    // The same CE with its ports active at both ends, the card's interrupt on processor 1 through
    // the HAL, one of processor 1's sides set up by `initialize` and the card's interrupts `mask` on.
    void AddDualCexOnline(const std::function<void(CexParameters&)>& tune, NTSTATUS (*initialize)(), ULONG mask) {
        AddDualCex(tune);
        BringUpPorts();
        OnCe([&] {
            for (ULONG p = 1; p <= 2; ++p) {
                ULONG reached = 9;
                ASSERT_EQ(ZicApiSetPortState(&CexAdapter(), p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
            }
            CexS().ActivePortMask = 3;
            KIRQL irql = 0;
            KAFFINITY affinity = 0;
            const ULONG vector = HalGetInterruptVector(PCIBus, 0, 5, 5, &irql, &affinity);
            ASSERT_EQ(HalVlxDpConnectInterrupt(reinterpret_cast<PVOID>(&CexZicIsr), vector, 2, 0), STATUS_SUCCESS);
            ASSERT_EQ(initialize(), STATUS_SUCCESS);
            ZicApiEnableInterrupts(&CexAdapter(), mask);
        });
    }

    // What start-up phase 3 will do: the adapter initialised over the pools' queues and save
    // area, both ports active at both ends, then the quantum.
    void BringUpCex() {
        BringUpPorts();
        ActivateCe();
    }

    // The IOP ends' adapters up with both ports Ready, the CE's adapter initialised, and the IOP
    // ends' ports to the CE active: what the CE's own activation of its ports then meets.
    void BringUpPorts() {
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            });
        }
        InitializeCeAdapter();
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    if (Peer(n, p) == nullptr) continue;
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
                }
            });
        }
    }

    // The CE's adapter initialised over the pools' queues and save area, both its ports Ready.
    void InitializeCeAdapter() {
        Node& ce = ce_[1];
        OnCe([&] { InitializeAdapterOn(ce); });
    }
    // On the CE's own processor: its adapter initialised over the pools' queues and save area,
    // both its ports Ready.
    static void InitializeAdapterOn(Node& ce) {
        ASSERT_EQ(ce.Discover(), STATUS_SUCCESS);
        const CexState& s = CexS();
        ZIC_RECEIVE_QUEUE_MEMORY queues{};
        queues.Queue1 = MmCeHostFromGuest(s.ReceiveQueues[0], CEX_RECEIVE_QUEUE_BYTES);
        queues.Length1 = CEX_RECEIVE_QUEUE_BYTES;
        queues.Queue2 = MmCeHostFromGuest(s.ReceiveQueues[1], CEX_RECEIVE_QUEUE_BYTES);
        queues.Length2 = CEX_RECEIVE_QUEUE_BYTES;
        ASSERT_EQ(ZicApiInitializeAdapter(&CexAdapter(), ZIC_ROLE_CE, ce.ioBase, ce.memory,
                                          MmCeHostFromGuest(s.SaveArea, ZIC_WORK_BLOCK_MIN), ZIC_WORK_BLOCK_MIN,
                                          &queues, &CexTranslateRoutine, nullptr),
                  STATUS_SUCCESS);
        for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&CexAdapter(), p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
    }

    // Once the IOPs' ports are Active: the CE's ports Active, the interrupt connected and the
    // quantum running.
    void ActivateCe() {
        OnCe([&] {
            ActivateCePorts(mode_ == CEX_MODE_ORDINARY);
            StartTestQuanta();
        });
    }

    // On a CE whose IOPs' ports are Active: both its ports Active, and the card's interrupt to the
    // transport's routine, with the send-done and receive-done interrupts on in ordinary mode (in
    // lockstep the quantum processing polls for them).
    static void ActivateCePorts(bool ordinary) {
        for (ULONG p = 1; p <= 2; ++p) {
            ULONG reached = 9;
            ASSERT_EQ(ZicApiSetPortState(&CexAdapter(), p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
            ASSERT_EQ(reached, zic::PORT_ACTIVE);
        }
        CexS().ActivePortMask = 3;
        ASSERT_EQ(CexConnectInterrupt(), STATUS_SUCCESS);
        if (ordinary) ZicApiEnableInterrupts(&CexAdapter(), 0x7);
    }

    void OnCe(const std::function<void()>& body) { On(ce_[1], body); }

    // ---- Start-up as the CE's operating system runs it ----------------------------------------

    // IOP1-IOP2 with their cards, and CE1 powered on with its chipset and HAL, the platform
    // driver and the transport loaded (phase 1 runs in the transport's entry); its card cabled.
    void BootCe(const CeStart& o = {}) {
        Build(0, 2);
        Node& n = ce_[1];
        n.machine = &AddMachine("CE1", o.processors);
        n.machine->InstallPhysicalMemory();
        n.machine->Hardware<platform::hal::CeFirmware>().settings = [o] {
            platform::hal::FirmwareSettings f;
            f.mode = o.modeWord;
            f.bootOptions = o.bootOptions;
            return f;
        };
        sim::Machine* m = n.machine;
        const auto chipset = o.chipset;
        const auto before = o.beforeTransport;
        const auto registry = o.registry;
        n.machine->SetDrivers({
            // The registry is the machine's from its power-on: written before the transport reads it.
            sim::DriverSpec{"CeStart", [m, chipset, registry] {
                                return std::make_unique<CexTestStep>([m, chipset, registry] {
                                    m->registry().SetString(platform::pnp::EnumKey(kCardDeviceId), "Service", "VlxCex");
                                    if (registry) registry(m->registry());
                                    platform::chipset::Install(*m, chipset);
                                    EXPECT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS);
                                });
                            }},
            sim::DriverSpec{"VlxCep32", [] { return std::make_unique<VlxCep32Driver>(); }},
            sim::DriverSpec{"CeBeforeCex", [before] { return std::make_unique<CexTestStep>(before); }},
            sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }},
        });
        n.machine->PowerOn();
        n.card = &fabric_.AddCeCard(*n.machine, 1, kVector);
        n.role = ZIC_ROLE_CE;
        n.Prepare();
        mode_ = (o.modeWord & 2) != 0 ? CEX_MODE_DUAL_LOCKSTEP : (o.modeWord & 1) != 0 ? CEX_MODE_SINGLE_LOCKSTEP : CEX_MODE_ORDINARY;
        // The transport's entry ends with a one-second stall.
        RunFor(1100 * sim::kNsPerMs);  // the span is the point: past the entry's stall
    }
    bool CexLoaded() { return ce_[1].machine->FindDriver("VlxCex") != nullptr; }

    // What the CE's firmware has done when the operating system starts: the card reset, its
    // ports Online towards IOPs whose ports are Ready, the information block naming the boot
    // port (word 0), the CE role (byte 4 bit 0) and the 16-bit platform's stamp (bytes 24-31),
    // and the slot's resources given back. IOP i's ports to the CE in `iopPorts` (bit i-1).
    void HandOverCard(ULONG bootPort = 1, bool ceOperation = true, ULONG iopPorts = 3) {
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
                if ((iopPorts & (1u << (i - 1))) == 0) return;
                ASSERT_EQ(ZicApiSetPortState(&n.adapter, 1, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            });
        }
        Node& ce = ce_[1];
        On(ce, [&] {
            ASSERT_EQ(ce.Initialize(), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) {
                if ((iopPorts & (1u << (p - 1))) == 0) continue;
                ASSERT_EQ(ZicApiSetPortState(&ce.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
                ULONG reached = 9;
                ASSERT_EQ(ZicApiSetPortState(&ce.adapter, p, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
                ASSERT_EQ(reached, zic::PORT_ONLINE);
            }
            const ULONG info = zic::kControlArea + zic::CA_ADAPTER_INFO;
            zicapi::WriteMem32(&ce.adapter, info, bootPort);
            zicapi::WriteMem32(&ce.adapter, info + 4, ceOperation ? 1 : 0);
            const VersionStamp stamp = VersionStamp::Product(4, 0, 7);
            const auto bytes = stamp.ToBytes();
            zicapi::WriteMem(&ce.adapter, info + 24, bytes.data(), static_cast<ULONG>(bytes.size()));
            // The card given back as the operating system expects it: no interrupt enabled, every
            // status bit taken acknowledged.
            ZicApiDisableInterrupts(&ce.adapter, 0xFFFFFFFF);
            ZicApiAckInterrupts(&ce.adapter, 0xFFFFFFFF);
            ASSERT_EQ(HalReleaseSlotResources(PCIBus, ce.pciBus, ce.pciSlot), STATUS_SUCCESS);
        });
    }

    // The CE's Plug and Play manager starts its devices on a thread of its own: the transport's
    // start request runs phases 2 and 3 and waits in the handshake.
    void StartDevices() {
        pnpDone_ = false;
        sim::Machine* m = ce_[1].machine;
        Spawn(*m, 12, [this, m] {
            platform::pnp::PnpStartDevices(*m, m->registry());
            pnpDone_ = true;
        }, "pnp");
    }

    // Every priority message IOP i's card has taken since the last call, control word first.
    std::vector<std::vector<std::uint8_t>> PriorityAt(int i) {
        std::vector<std::vector<std::uint8_t>> out;
        On(iop_[i], [&] {
            std::vector<std::uint8_t> b(1024);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&iop_[i].adapter, b.data(), 1024, &length) == STATUS_SUCCESS) {
                out.emplace_back(b.begin(), b.begin() + std::min<ULONG>(length + 4, 1024));
            }
        });
        return out;
    }
    // Waits for CE1's version report at IOP i: its body (empty when none came).
    std::vector<std::uint8_t> AwaitVersionReport(int i = 1) {
        std::vector<std::uint8_t> report;
        RunUntil([&] {
            for (const auto& f : PriorityAt(i)) {
                if (f.size() >= 40 + 8 && wire::LoadU32(f.data() + 4) == PACKET_KIND_CE_CONTROL &&
                    wire::LoadU32(f.data() + 44) == CE_CONTROL_VERSION_REPORT) {
                    report.assign(f.begin() + 40, f.end());
                }
            }
            return !report.empty();
        }, 5 * sim::kNsPerSec);
        return report;
    }
    bool PnpDone() const { return pnpDone_; }
    // The instant CE1 last restarted (0: never).
    sim::TimeNs CeRestartedAt() const {
        sim::TimeNs at = 0;
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted") != std::string::npos) at = e.at;
        }
        return at;
    }
    sim::TimeNs DisplayedAt(const std::string& text) const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.rfind("display: ", 0) == 0 && e.text.find(text) != std::string::npos) return e.at;
        }
        return 0;
    }
    bool DebugLogHas(const std::string& text) const {
        for (const std::string& l : ce_[1].machine->DebugLines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    bool pnpDone_ = false;

    // The rest of what start-up sets up: the bug-check callback registered and the time stamps'
    // timer started.
    void StartUpServices() {
        OnCe([] {
            ASSERT_EQ(CexRegisterBugcheckCallback(), STATUS_SUCCESS);
            CexStartTimeStampTimer();
        });
    }

    // Lets the fixture's quanta run a few times (one every millisecond of virtual time, so
    // the span is the point).
    void RunQuanta(int quanta = 3) { RunFor(static_cast<sim::TimeNs>(quanta) * 1100 * sim::kNsPerUs); }

    // Every SYSERR record IOP i's card has taken from the CE's transport since the last call,
    // decoded (the card's own reports, of its links, left out).
    std::vector<Syserr> SyserrsAt(int i) {
        std::vector<Syserr> out;
        for (const std::vector<std::uint8_t>& f : Syserrs(iop_[i])) {
            Syserr s;
            s.bytes = f;
            if (f.size() < kIopRecordBody) continue;
            s.controlWord = wire::LoadU32(f.data());
            PacketHeader::Decode(std::span<const std::uint8_t>(f.data() + 4, PacketHeader::kSize), &s.header);
            SyserrRecord::Decode(std::span<const std::uint8_t>(f.data() + kIopRecordBody, f.size() - kIopRecordBody), &s.record);
            if (s.header.xrn.sourceClientId != CEX_CONTROL_CLIENT || !SyserrKindIsCex(s.record.kind)) continue;
            On(iop_[i], [&] {
                ZicApiDecodeSyserr(&iop_[i].adapter, f.data() + kIopRecordBody, static_cast<ULONG>(f.size() - kIopRecordBody));
            });
            out.push_back(std::move(s));
        }
        return out;
    }

    // Runs `body` on the CE at an IRQL above DISPATCH_LEVEL.
    void OnCeAtIrql(KIRQL irql, const std::function<void()>& body) {
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(irql, &old);
            body();
            KeLowerIrql(old);
        });
    }

    // Runs `body` in a DPC on processor `processor` of the CE (its DPC and context in the CE's
    // memory, as a CE's registrations must be).
    void OnCeProcessor(ULONG processor, const std::function<void()>& body) {
        struct Work {
            KDPC dpc;
            const std::function<void()>* body;
            ULONG ranOn;
            ULONG done;
        };
        Work* w = nullptr;
        OnCe([&] {
            w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CxTs")));
            std::memset(w, 0, sizeof *w);
            w->body = &body;
            KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
                auto* work = static_cast<Work*>(c);
                work->ranOn = KeGetCurrentProcessorNumber();
                (*work->body)();
                work->done = 1;
            }, w);
            KeSetTargetProcessorDpc(&w->dpc, static_cast<CCHAR>(processor));
            KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
        });
        ASSERT_TRUE(RunUntil([&] { return w->done != 0; }));
        EXPECT_EQ(w->ranOn, processor);
        OnCe([&] { ExFreePool(w); });
    }

    // Runs `body` in a DPC on processor 0, the CE processor's own host context, and returns once
    // it has started: `body` may end there without returning (the knothole's return path), so its
    // DPC's block stays where it is, and `body` must outlive what runs of it.
    void StartOnCeProcessor0(std::function<void()>& body) {
        struct Work {
            KDPC dpc;
            std::function<void()>* body;
            ULONG started;
        };
        Work* w = nullptr;
        OnCe([&] {
            w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CxP0")));
            std::memset(static_cast<void*>(w), 0, sizeof *w);
            w->body = &body;
            KeInitializeDpc(&w->dpc, [](KDPC*, PVOID c, PVOID, PVOID) {
                auto* work = static_cast<Work*>(c);
                work->started = 1;
                (*work->body)();
            }, w);
            KeSetTargetProcessorDpc(&w->dpc, 0);
            KeInsertQueueDpc(&w->dpc, nullptr, nullptr);
        });
        ASSERT_TRUE(RunUntil([&] { return w->started != 0; }));
    }

    // Every message IOP i's card has received from CE1 since the last call, control word first.
    std::vector<std::vector<std::uint8_t>> ReceivedAt(int i) {
        std::vector<std::vector<std::uint8_t>> out;
        On(iop_[i], [&] {
            for (Received& r : Drain(iop_[i], 1, &cursor_[i])) out.push_back(std::move(r.message));
        });
        return out;
    }

    ULONG Counter(const char* name) {
        ULONG v = 0;
        OnCe([&] { EXPECT_TRUE(CexReadCounter(name, &v)) << name; });
        return v;
    }

    bool TimelineHas(const std::string& machine, const std::string& text) const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == machine && e.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

    PUCHAR cursor_[3] = {nullptr, nullptr, nullptr};
    CexMode mode_ = CEX_MODE_ORDINARY;
    // The RAM of the CEs PowerOnCe makes (0: the machine's default).
    ULONGLONG ceMemoryBytes_ = 0;
};

// A client's receive and send lists and locks in the CE's memory, and what its callbacks saw.
struct TestClient {
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    LIST_ENTRY sendList;
    KSPIN_LOCK sendLock;
};

inline void InitTestClient(TestClient* c) {
    InitializeListHead(&c->receiveList);
    InitializeListHead(&c->sendList);
    KeInitializeSpinLock(&c->receiveLock);
    KeInitializeSpinLock(&c->sendLock);
}

inline TestClient* NewTestClient() {
    auto* c = static_cast<TestClient*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TestClient), PoolTag("CxTs")));
    InitTestClient(c);
    return c;
}

// A zeroed client record T (its lists in member `lists`) in the CE's pool, registered as `id`
// with the two callbacks, whose context is the record's guest address.
template <class T>
T* NewRegisteredClient(UCHAR id, void (*onReceive)(ULONG), void (*onSend)(ULONG)) {
    auto* c = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(T), PoolTag("CxTs")));
    std::memset(c, 0, sizeof *c);
    InitTestClient(&c->lists);
    const ULONG context = MmCeGuestAddress(c);
    EXPECT_EQ(VlxCex_RegisterClient(id, 0, onReceive, context, &c->lists.receiveList, &c->lists.receiveLock, onSend,
                                    context, &c->lists.sendList, &c->lists.sendLock),
              STATUS_SUCCESS);
    return c;
}

inline ULONG ListLength(PLIST_ENTRY head) {
    ULONG n = 0;
    for (PLIST_ENTRY e = ListFlink(head); e != head; e = ListFlink(e)) ++n;
    return n;
}

// A finished request of `requester` to `client` that asked for its tack, on the list that waits
// for the next tack list; `pd` only carries its header and is free again on return. Answers the
// entry, or null when the scoreboard has none free. On the CE, at DISPATCH_LEVEL or above.
inline CexScoreboardEntry* QueueFinishedForTack(CexPacketDescriptor* pd, UCHAR requester, UCHAR client, ULONG sequence) {
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.xrn = Xrn{requester, client, 0, 0x10000 + sequence};
    CexSetPacketHeader(pd, h);
    CexScoreboardEntry* e = CexScoreboardTake(pd);
    if (e == nullptr) return nullptr;
    CexScoreboardArm(e);
    e->Descriptor = 0;
    e->Flags |= CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_ACCEPTED | CEX_SB_DATA_RECEIVED;
    RemoveEntryList(&e->ListLinks);
    InsertTailList(&CexHeads().ScoreboardTackPending, &e->ListLinks);
    pd->ScoreboardEntry = 0;
    return e;
}

}  // namespace cextest
