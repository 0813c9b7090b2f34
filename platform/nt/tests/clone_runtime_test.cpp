// A lockstep CE's snapshot carries what its kernel holds outside its memory and drivers' States:
// the clock that delivered ticks drive and the timers armed on them, the guest runtime's mode,
// registration and system services, the loader's images (a host driver's range made by its entry
// included), the routines the drivers bound at host-bound addresses and in real mode. CE B, whose runtime started
// as A's did and whose driver was made without its entry, takes A's snapshot and then goes on
// tick by tick as A does. The Plug and Play tree comes too: B's device stack, made of B's own
// device objects, gets the shutdown's set-power request as A's does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/hal/pci.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/clone.h"
#include "platform/nt/driver.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/mm.h"
#include "platform/nt/pnp.h"
#include "platform/registry/registry.h"
#include "platform/nt/pool.h"
#include "tests/support/world_fixture.h"

namespace {

using platform::clone::Snapshot;
using namespace platform::guest;
namespace img = platform::guest::images;

constexpr ULONG kTag = PoolTag("Tick");
constexpr ULONG kService = 7;
constexpr char kHostRange[] = "TickerHost";
constexpr ULONG kRealModeEntry = 0x7000;

struct TickerState {
    KTIMER timer;
    KDPC dpc;
    ULONG expiries;
    ULONG lastTick;  // the tick count the last expiry saw
    ULONG buffer;    // guest address of a pool block the DPC writes
    ULONG routine;   // the host-bound routine's guest address
    ULONG calls;
    ULONG services;
};

class Ticker final : public platform::CeDriver<TickerState> {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        TickerState& s = state();
        sim::Machine& m = *sim::CurrentMachine();
        auto* block = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, 64 * sizeof(ULONG), kTag));
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.buffer = MmCeGuestAddress(block);
        // A range of its own beside its image, as the transport has one for its bound routines.
        s.routine = BindCallRoutine(kHostRange, [](cpu::Ia32& c) {
            ++platform::CurrentDriver<Ticker>()->state().calls;
            (void)c.Ret(0);
        });
        if (s.routine == 0) return STATUS_INSUFFICIENT_RESOURCES;
        if (!BindRealModeRoutine(kRealModeEntry, [](const cpu::RealModeEntry&) {})) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = RegisterSystemService(m, kService, [](cpu::Ia32&) {
            return ++platform::CurrentDriver<Ticker>()->state().services;
        });
        if (!NT_SUCCESS(status)) return status;
        KeInitializeTimer(&s.timer);
        KeInitializeDpc(&s.dpc, &Ticker::Expired, &s);
        // Every third tick, from the registration on (the clock is tick-driven then).
        SetCallbackTableRegistered(m, true);
        LARGE_INTEGER due;
        due.QuadPart = -3 * static_cast<LONGLONG>(sim::Machine::kTimeIncrement);
        KeSetTimerEx(&s.timer, due, 30, &s.dpc);
        return STATUS_SUCCESS;
    }

private:
    static void Expired(KDPC*, PVOID context, PVOID, PVOID) {
        auto& s = *static_cast<TickerState*>(context);
        LARGE_INTEGER t;
        KeQueryTickCount(&t);
        s.lastTick = static_cast<ULONG>(t.QuadPart);
        auto* block = static_cast<PULONG>(MmCeHostFromGuest(s.buffer, 64 * sizeof(ULONG)));
        block[s.expiries % 64] = s.lastTick * 2654435761u;
        ++s.expiries;
    }
};

// A function driver of one PCI function: its device attaches to the function's physical device
// object and counts the shutdown's set-power requests, noting whether its stack is its machine's.
constexpr char kFunctionId[] = "PCI\\VEN_1234&DEV_5678";

struct PowerFnState {
    ULONG shutdowns;
    ULONG ownStack;  // of those, the ones that came down a stack of this machine's own objects
};
struct PowerFnExtension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
};

class PowerFn final : public platform::CeDriver<PowerFnState> {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) override {
        driverObject->MajorFunction[IRP_MJ_POWER] = &Power;
        driverObject->MajorFunction[IRP_MJ_PNP] = &Pnp;
        driverObject->DriverExtension->AddDevice = &AddDevice;
        return STATUS_SUCCESS;
    }

private:
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT device = nullptr;
        const NTSTATUS s = IoCreateDevice(driver, sizeof(PowerFnExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        if (s != STATUS_SUCCESS) return s;
        auto* ext = static_cast<PowerFnExtension*>(device->DeviceExtension);
        ext->self = device;
        ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(static_cast<PowerFnExtension*>(device->DeviceExtension)->lower, irp);
    }
    static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
        const auto* ext = static_cast<PowerFnExtension*>(device->DeviceExtension);
        const PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
        if (l->MinorFunction == IRP_MN_SET_POWER && l->Parameters.Power.Type == SystemPowerState &&
            l->Parameters.Power.State.SystemState == PowerSystemShutdown) {
            PowerFnState& s = platform::CurrentDriver<PowerFn>()->state();
            ++s.shutdowns;
            sim::Machine& m = *sim::CurrentMachine();
            s.ownStack += ext->self == device && ext->lower == platform::pnp::PhysicalDevice(m, kFunctionId) &&
                          platform::pnp::PhysicalDevice(m, kFunctionId)->AttachedDevice == device;
        }
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
};

class CloneRuntime : public vlxtest::WorldFixture {
protected:
    // A lockstep CE whose operating system has started; its Ticker loaded with or without its entry.
    // With `pci`, the CE has the function PowerFn drives and loads PowerFn after the Ticker.
    sim::Machine& StartCe(const std::string& name, bool skipEntry, bool pci = false) {
        sim::Machine& m = AddMachine(name);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(32u << 20));
        if (pci) {
            platform::pci::Function f;
            f.slot = platform::pci::SlotNumber(5, 0);
            f.Set(PCI_VENDOR_ID, 2, 0x1234);
            f.Set(PCI_DEVICE_ID, 2, 0x5678);
            f.Set(0x09, 3, 0x088000);
            platform::pci::Install(m, f);
        }
        m.PowerOn();
        RunFor(sim::kNsPerMs);
        OnCe(m, [&] {
            EXPECT_EQ(CeStartOperatingSystem({}), STATUS_SUCCESS);
            SetModeWord(m, 1);
            m.SetSkipDriverEntries(skipEntry);
            std::vector<sim::DriverSpec> drivers{sim::DriverSpec{"Ticker", [] { return std::make_unique<Ticker>(); }}};
            if (pci) drivers.push_back(sim::DriverSpec{"PowerFn", [] { return std::make_unique<PowerFn>(); }});
            m.LoadDriversNow(drivers);
            m.SetSkipDriverEntries(false);
        });
        if (pci) m.registry().SetString(platform::pnp::EnumKey(kFunctionId), "Service", "PowerFn");
        return m;
    }
    void OnCe(sim::Machine& m, const std::function<void()>& body) {
        bool done = false;
        Spawn(m, 8, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done || !m.IsRunning(); }));
    }
    // One delivered clock tick.
    void Tick(sim::Machine& m) {
        const ULONGLONG before = platform::kernel::CeHooks(m)->ticks;
        OnCe(m, [&] { cpu::CeProcessor::Find(m)->RaiseInterrupt(static_cast<std::uint8_t>(kClockVector)); });
        ASSERT_TRUE(RunUntil([&] { return platform::kernel::CeHooks(m)->ticks == before + 1; }));
    }
    static TickerState& StateOf(sim::Machine& m) { return static_cast<Ticker*>(m.LoadedDrivers().at(0).second)->state(); }
    static std::vector<std::string> Images(sim::Machine& m) {
        std::vector<std::string> out;
        for (const auto& i : img::LoadedImages(m)) out.push_back(i.name + "@" + std::to_string(i.base));
        return out;
    }
};

TEST_F(CloneRuntime, TheJoiningCeGoesOnTickByTickAsTheRunningOne) {
    sim::Machine& a = StartCe("CEA", false);
    sim::Machine& b = StartCe("CEB", true);
    for (int n = 0; n < 10; ++n) ASSERT_NO_FATAL_FAILURE(Tick(a));
    ASSERT_EQ(StateOf(a).expiries, 3u);
    EXPECT_NE(Images(a), Images(b)) << "A's entry made its host range";
    EXPECT_FALSE(CallbackTableRegistered(b));
    EXPECT_FALSE(cpu::RealModeBound(b, kRealModeEntry));

    Snapshot snapshot;
    ASSERT_EQ(platform::clone::Take(a, &snapshot), "");
    EXPECT_TRUE(snapshot.clock.tickDriven);
    EXPECT_EQ(snapshot.tickTimers.size(), 1u);

    // Damaged part bytes are refused before anything changes.
    Snapshot damaged = snapshot;
    for (auto& [name, bytes] : damaged.parts) {
        if (name == "guest images") bytes.resize(bytes.size() - 3);
    }
    const std::uint64_t before = b.physicalMemory()->Hash();
    EXPECT_EQ(platform::clone::InstallOverRuntime(b, damaged), "the CE's processors differ from the snapshot's");
    EXPECT_EQ(b.physicalMemory()->Hash(), before);

    ASSERT_EQ(platform::clone::InstallOverRuntime(b, snapshot), "");
    EXPECT_EQ(platform::clone::StateHash(b), platform::clone::StateHash(a));
    EXPECT_EQ(Images(b), Images(a));
    // B's pool goes on from A's bookkeeping: a block taken on both lands at one place, outside
    // A's blocks that came with the memory (the Ticker's buffer among them).
    EXPECT_EQ(b.pool().GuestUsed(), a.pool().GuestUsed());
    const sim::Pool::GuestBookkeeping bookA = a.pool().ExportGuest();
    const sim::Pool::GuestBookkeeping bookB = b.pool().ExportGuest();
    ASSERT_EQ(bookB.live.size(), bookA.live.size());
    for (std::size_t i = 0; i < bookA.live.size(); ++i) EXPECT_EQ(bookB.live[i].offset, bookA.live[i].offset) << i;
    ULONG takenA = 0, takenB = 0;
    OnCe(a, [&] { takenA = MmCeGuestAddress(ExAllocatePoolWithTag(NonPagedPool, 4096, kTag)); });
    OnCe(b, [&] { takenB = MmCeGuestAddress(ExAllocatePoolWithTag(NonPagedPool, 4096, kTag)); });
    EXPECT_NE(takenB, 0u);
    EXPECT_EQ(takenB, takenA);
    EXPECT_TRUE(takenB + 4096 <= StateOf(b).buffer || takenB >= StateOf(b).buffer + 64 * sizeof(ULONG))
        << "a new block over the Ticker's buffer";
    OnCe(a, [&] { ExFreePool(MmCeHostFromGuest(takenA, 4096)); });
    OnCe(b, [&] { ExFreePool(MmCeHostFromGuest(takenB, 4096)); });
    EXPECT_TRUE(CallbackTableRegistered(b));
    EXPECT_TRUE(cpu::RealModeBound(b, kRealModeEntry));
    EXPECT_EQ(platform::kernel::CeHooks(b)->ticks, platform::kernel::CeHooks(a)->ticks);
    EXPECT_EQ(Counts(b).clockTicks, Counts(a).clockTicks);
    OnCe(b, [&] { EXPECT_EQ(RegisterSystemService(b, kService, [](cpu::Ia32&) { return 0u; }), STATUS_OBJECT_NAME_COLLISION); });

    // Both go on alike, tick by tick: the timer expires at the same tick on both.
    for (int n = 0; n < 12; ++n) {
        ASSERT_NO_FATAL_FAILURE(Tick(a));
        ASSERT_NO_FATAL_FAILURE(Tick(b));
        ASSERT_EQ(StateOf(b).expiries, StateOf(a).expiries) << "tick " << n;
        ASSERT_EQ(StateOf(b).lastTick, StateOf(a).lastTick) << "tick " << n;
        ASSERT_EQ(b.physicalMemory()->Hash(), a.physicalMemory()->Hash()) << "tick " << n;
        ASSERT_EQ(platform::clone::StateHash(b), platform::clone::StateHash(a)) << "tick " << n;
    }
    EXPECT_EQ(StateOf(b).expiries, 7u);

    // The bound routine, entered by B's guest, runs on B with B's driver.
    bool called = false;
    OnCe(b, [&] { called = CeCallGuest(StateOf(b).routine, nullptr, 0, 1000, nullptr); });
    EXPECT_TRUE(called);
    EXPECT_EQ(StateOf(b).calls, 1u);
    EXPECT_EQ(StateOf(a).calls, 0u);
    EXPECT_TRUE(a.IsRunning());
    EXPECT_TRUE(b.IsRunning());
}

// A's tree, grown by its boot, comes with its snapshot: on B, which never enumerated, the
// function's stack is B's own device object above B's own physical device object, and the
// shutdown's set-power request comes down it on B as it does on A.
TEST_F(CloneRuntime, TheJoiningCesDeviceStacksGetTheShutdownRequest) {
    sim::Machine& a = StartCe("CEA", false, true);
    sim::Machine& b = StartCe("CEB", true, true);
    OnCe(a, [&] { EXPECT_EQ(platform::pnp::PnpStartDevices(a, a.registry()), 1u); });
    ASSERT_TRUE(platform::pnp::Started(a, kFunctionId));
    ASSERT_FALSE(platform::pnp::AnyStarted(b));
    auto fn = [](sim::Machine& m) -> PowerFnState& { return static_cast<PowerFn*>(m.FindDriver("PowerFn"))->state(); };

    Snapshot snapshot;
    ASSERT_EQ(platform::clone::Take(a, &snapshot), "");
    // On B's own processor: its manager lays out B's bus as the install goes.
    OnCe(b, [&] {
        platform::pnp::PnpPrepareJoin(b, b.registry());
        EXPECT_EQ(platform::clone::InstallOverRuntime(b, snapshot), "");
    });
    EXPECT_TRUE(platform::pnp::Started(b, kFunctionId));
    EXPECT_EQ(platform::pnp::Children(b, platform::pnp::kPciBusId), platform::pnp::Children(a, platform::pnp::kPciBusId));
    EXPECT_EQ(platform::clone::StateHash(b), platform::clone::StateHash(a));
    PDEVICE_OBJECT pdoA = platform::pnp::PhysicalDevice(a, kFunctionId);
    PDEVICE_OBJECT pdoB = platform::pnp::PhysicalDevice(b, kFunctionId);
    ASSERT_NE(pdoB, nullptr);
    EXPECT_NE(pdoB, pdoA);
    ASSERT_NE(pdoB->AttachedDevice, nullptr);
    EXPECT_NE(pdoB->AttachedDevice, pdoA->AttachedDevice);
    EXPECT_EQ(pdoB->AttachedDevice->DriverObject, b.LoadedDriverObject(1));
    const auto* extB = static_cast<const PowerFnExtension*>(pdoB->AttachedDevice->DeviceExtension);
    EXPECT_EQ(extB->self, pdoB->AttachedDevice);
    EXPECT_EQ(extB->lower, pdoB);

    for (sim::Machine* m : {&a, &b}) OnCe(*m, [m] { platform::pnp::PnpShutdown(*m); });
    EXPECT_EQ(fn(a).shutdowns, 1u);
    EXPECT_EQ(fn(a).ownStack, 1u);
    EXPECT_EQ(fn(b).shutdowns, 1u) << "B's stack got the request";
    EXPECT_EQ(fn(b).ownStack, 1u) << "down B's own objects";
}

}  // namespace
