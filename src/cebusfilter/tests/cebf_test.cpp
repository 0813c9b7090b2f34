// The CE PCI bus filter on a CE whose Plug and Play manager starts its PCI bus: which functions
// the CE's Windows sees by class and boot option, the replayed answer, the parameters; and on a
// bus of test children, the classification rules, a failing bus, the add-device and the state
// table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/chipset/chipset.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/files.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/pnp.h"
#include "platform/registry/registry.h"
#include "src/cebusfilter/cebf_driver.h"
#include "tests/support/world_fixture.h"

namespace {

// Drives the filter in two settings. CeBusFilter boots a simulated CE whose first driver entry
// writes the registry, installs the PCI functions and starts the HAL before the filter's entry
// runs; the Plug and Play manager then starts the devices, and its debug log shows which functions
// survived. CeBusFilterOnTestBus boots the same CE but attaches the filter to a hand-made bus
// whose children, answers and failures the test chooses. Kernel calls go through OnCe, which runs
// them on a thread of that CE, so a test has to boot before it asks anything.
constexpr const char* kFilterKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxCeBf";

// A driver that runs test code in its entry, before the filter loads.
class Step final : public platform::Driver {
public:
    explicit Step(std::function<void()> step) : step_(std::move(step)) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        if (step_) step_();
        return STATUS_SUCCESS;
    }

private:
    std::function<void()> step_;
};

// A plain function on the CE's bus: vendor, device and class code, at a device number of its own.
void AddFunction(sim::Machine& m, ULONG device, USHORT vendor, USHORT id, ULONG classCode) {
    platform::pci::Function f;
    f.slot = platform::pci::SlotNumber(device, 0);
    f.Set(PCI_VENDOR_ID, 2, vendor);
    f.Set(PCI_DEVICE_ID, 2, id);
    // Three bytes from offset 9, so the base class lands at offset 11, where CeBfHides reads it:
    // 0x020000 puts 0x02 there.
    f.Set(0x09, 3, classCode);
    platform::pci::Install(m, std::move(f));
}

struct CeOptions {
    std::string bootOptions;
    std::function<void(platform::Registry&)> registry;
    bool filter = true;  // the registry names VlxCeBf as the PCI bus's upper filter
};

// Holds what the tests share: the boot of CE1, running code on it and reading its log. BootCe has
// to come first, because the other helpers work through ce_.
class CeBusFilter : public vlxtest::WorldFixture {
protected:
    // CE1 with its chipset, the ZIC card's function, a network adapter, a SCSI controller, a
    // display controller and a PCI-to-PCI bridge, its HAL started and VlxCeBf loaded.
    sim::Machine& BootCe(const CeOptions& o = {}) {
        sim::Machine& m = AddMachine("CE1");
        ce_ = &m;
        m.InstallPhysicalMemory();
        // Copied, along with registry and filter below, because the lambdas are stored in the
        // machine and may run after the caller's options are gone.
        const std::string boot = o.bootOptions;
        m.Hardware<platform::hal::CeFirmware>().settings = [boot] {
            platform::hal::FirmwareSettings f;
            f.bootOptions = boot;
            return f;
        };
        sim::Machine* p = &m;
        const auto registry = o.registry;
        const bool filter = o.filter;
        // The list order matters: CeStart's entry has to finish before VlxCeBf's, which reads the
        // registry parameters and asks the HAL for the boot option once, at its entry.
        m.SetDrivers({
            sim::DriverSpec{"CeStart", [p, registry, filter] {
                                return std::make_unique<Step>([p, registry, filter] {
                                    if (filter) p->registry().SetMultiString(platform::pnp::EnumKey(platform::pnp::kPciBusId), "UpperFilters", {"VlxCeBf"});
                                    if (registry) registry(p->registry());
                                    platform::chipset::Install(*p, platform::chipset::Chipset::Rowanmere);
                                    // The card has base class 0x02, one the filter hides, so it
                                    // stays visible only through the keep list's vendor prefix.
                                    AddFunction(*p, 6, 0x7A5C, 0x0003, 0x028000);
                                    AddFunction(*p, 10, 0x5643, 0x0101, 0x020000);
                                    AddFunction(*p, 11, 0x5643, 0x0102, 0x010000);
                                    AddFunction(*p, 12, 0x5643, 0x0103, 0x030000);
                                    AddFunction(*p, 13, 0x5643, 0x0104, 0x060400);
                                    EXPECT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS);
                                });
                            }},
            sim::DriverSpec{"VlxCeBf", [] { return std::make_unique<VlxCeBfDriver>(); }},
        });
        m.PowerOn();
        RunFor(sim::kNsPerMs);  // the machine has booted and loaded its drivers within it
        return m;
    }

    // Runs `body` on a thread of CE1 and waits for it.
    void OnCe(const std::function<void()>& body) {
        // The thread sets this local by reference, which holds as long as the wait below sees it
        // set before the function returns.
        bool done = false;
        Spawn(*ce_, 12, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }

    // Here the manager adds the filter named in the registry, starts the bus and asks for its
    // children, the first bus-relations request the filter sees.
    void StartDevices() {
        OnCe([this] { platform::pnp::PnpStartDevices(*ce_, ce_->registry()); });
    }

    bool LogHas(const std::string& text) const {
        for (const std::string& l : ce_->DebugLines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The class codes of the PCI functions the manager logged (those the CE's Windows sees).
    std::vector<ULONG> VisibleClasses() const {
        std::vector<ULONG> out;
        for (const std::string& l : ce_->DebugLines()) {
            const auto at = l.find(" class 0x");
            if (l.find("PnP: PCI\\") == std::string::npos || at == std::string::npos) continue;
            // The mark is nine characters with its leading space, so the six hex digits start at
            // at + 9: a line with class 0x028000 gives 0x028000.
            out.push_back(static_cast<ULONG>(std::stoul(l.substr(at + 9, 6), nullptr, 16)));
        }
        return out;
    }

    // A bus-relations request to the PCI bus's stack: its status and count.
    NTSTATUS AskBusRelations(ULONG* count) {
        NTSTATUS status = STATUS_PENDING;
        OnCe([&] {
            ULONG_PTR information = 0;
            status = platform::pnp::SendRequest(platform::pnp::PhysicalDevice(*ce_, platform::pnp::kPciBusId), IRP_MJ_PNP,
                                                IRP_MN_QUERY_DEVICE_RELATIONS,
                                                [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = BusRelations; },
                                                &information);
            auto* list = reinterpret_cast<PDEVICE_RELATIONS>(information);
            *count = list != nullptr ? list->Count : 0;
            // The list belongs to the requester; the filter's saved copy is a separate block and
            // stays intact.
            if (list != nullptr) ExFreePool(list);
        });
        return status;
    }

    sim::Machine* ce_ = nullptr;
};

// ---- Which functions the CE's Windows sees -------------------------------------------------------

struct VisibleCase {
    const char* what;
    std::string bootOptions;
    // Zero means the value is not written at all, leaving the parameter at its default.
    ULONG inhibitFilter;
    bool filterLoaded;
    std::vector<ULONG> visible;  // class codes, in bus order
};

class CeBusFilterVisible : public CeBusFilter, public ::testing::WithParamInterface<VisibleCase> {};

// The chipset's host bridge (0x060000), ISA bridge (0x060100), IDE (0x010180), USB (0x0C0300)
// and power management (0x068000); the card (0x028000); the network adapter, SCSI controller,
// display controller and the bridge.
TEST_P(CeBusFilterVisible, OnlyTheCardAndTheClassesNotRedirectedRemain) {
    const VisibleCase& c = GetParam();
    CeOptions o;
    o.bootOptions = c.bootOptions;
    o.filter = c.filterLoaded;
    const ULONG inhibit = c.inhibitFilter;
    o.registry = [inhibit](platform::Registry& r) {
        if (inhibit != 0) r.SetDword(std::string(kFilterKey) + "\\Parameters", "InhibitDeviceFilter", inhibit);
    };
    BootCe(o);
    StartDevices();
    // The whole vector is compared, so the order of the bus is checked with the contents: removal
    // must close the gaps without moving the kept functions about.
    EXPECT_EQ(VisibleClasses(), c.visible);
    // The card is one the filter always keeps, whatever its class.
    EXPECT_TRUE(LogHas("PnP: PCI\\VEN_7A5C&DEV_0003 class 0x028000 has no driver"));
}

// Base classes 0x01, 0x02, 0x03 and 0x0C drop out of the first row, taking the IDE, USB, network,
// SCSI and display functions: five of ten remain. BASEVIDEO brings back just 0x030000. With the
// filter inhibited or not loaded all ten are seen.
INSTANTIATE_TEST_SUITE_P(
    Table, CeBusFilterVisible,
    ::testing::Values(VisibleCase{"Filtered", "", 0, true, {0x060000, 0x028000, 0x060100, 0x068000, 0x060400}},
                      VisibleCase{"BaseVideo", "BASEVIDEO", 0, true, {0x060000, 0x028000, 0x060100, 0x068000, 0x030000, 0x060400}},
                      VisibleCase{"InhibitDeviceFilter", "", 1, true,
                                  {0x060000, 0x028000, 0x060100, 0x010180, 0x0C0300, 0x068000, 0x020000, 0x010000, 0x030000, 0x060400}},
                      VisibleCase{"NoFilter", "", 0, false,
                                  {0x060000, 0x028000, 0x060100, 0x010180, 0x0C0300, 0x068000, 0x020000, 0x010000, 0x030000, 0x060400}}),
    [](const ::testing::TestParamInfo<VisibleCase>& i) { return std::string(i.param.what); });

// ---- The replayed answer -------------------------------------------------------------------------

TEST_F(CeBusFilter, LaterBusRelationsAreAnsweredFromTheSavedCopy) {
    BootCe();
    StartDevices();
    EXPECT_EQ(platform::pnp::BusRelationsQueries(*ce_), 1u);
    for (int i = 0; i < 2; ++i) {
        ULONG count = 0;
        ASSERT_EQ(AskBusRelations(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 5u);
    }
    EXPECT_EQ(platform::pnp::BusRelationsQueries(*ce_), 1u) << "the bus driver was asked once";
}

TEST_F(CeBusFilter, InhibitDeviceSpoofingSendsEveryRequestDownAndFiltersItAgain) {
    CeOptions o;
    // Set before the filter loads; with it no copy is saved, so each request finds Saved null and
    // goes down.
    o.registry = [](platform::Registry& r) { r.SetDword(std::string(kFilterKey) + "\\Parameters", "InhibitDeviceSpoofing", 1); };
    BootCe(o);
    StartDevices();
    // Counts from 2 because the manager's own request at start was the first.
    for (ULONG i = 2; i <= 3; ++i) {
        ULONG count = 0;
        ASSERT_EQ(AskBusRelations(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, 5u);
        EXPECT_EQ(platform::pnp::BusRelationsQueries(*ce_), i);
    }
}

// ---- Parameters ------------------------------------------------------------------------------------

struct ParamCase {
    const char* what;
    std::function<void(platform::Registry&)> registry;
    // Filled by position in the order of CeBfState's members, so {0, 0, 5, 0, 0, 0} is the default
    // debug mask with the rest zero.
    CeBfState expected;  // BaseVideo as the boot options give it
    // Whether the log shows a debugger break at boot; ErrorBreak alone causes none, as no error is
    // reported there.
    bool breaks;
};

class CeBusFilterParams : public CeBusFilter, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(CeBusFilterParams, RegistryGivesTheValuesInForce) {
    const ParamCase& c = GetParam();
    CeOptions o;
    o.registry = c.registry;
    BootCe(o);
    CeBfState s{};
    // Copied out on a thread of the CE, as CeBfS looks up the driver of the CE it runs on.
    OnCe([&] { s = CeBfS(); });
    EXPECT_EQ(s.InitialBreakpoint, c.expected.InitialBreakpoint);
    EXPECT_EQ(s.ErrorBreak, c.expected.ErrorBreak);
    EXPECT_EQ(s.DebugMask, c.expected.DebugMask);
    EXPECT_EQ(s.InhibitDeviceFilter, c.expected.InhibitDeviceFilter);
    EXPECT_EQ(s.InhibitDeviceSpoofing, c.expected.InhibitDeviceSpoofing);
    EXPECT_EQ(LogHas("break into the debugger"), c.breaks);
}

const std::string kParams = std::string(kFilterKey) + "\\Parameters";

// EveryValue uses 2 and 3 for the inhibit switches to show that the numbers are kept as read, not
// turned into 1. It leaves InitialBreakpoint out, since that would break at entry; the last row
// covers it alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CeBusFilterParams,
    ::testing::Values(
        ParamCase{"NoKey", {}, {0, 0, 5, 0, 0, 0}, false},
        ParamCase{"EveryValue",
                  [](platform::Registry& r) {
                      r.SetDword(kParams, "ErrorBreak", 1);
                      r.SetDword(kParams, "DebugMask", 0x1F);
                      r.SetDword(kParams, "InhibitDeviceFilter", 2);
                      r.SetDword(kParams, "InhibitDeviceSpoofing", 3);
                  },
                  {0, 1, 0x1F, 2, 3, 0}, false},
        ParamCase{"NotADword",
                  [](platform::Registry& r) {
                      // Wrong type with a digit that would parse: the mask must stay 5, not become
                      // 7.
                      r.SetString(kParams, "DebugMask", "7");
                      // Four bytes long like a REG_DWORD, so the type test in StoreDword is what
                      // turns it away.
                      r.SetBinary(kParams, "InhibitDeviceFilter", {1, 0, 0, 0});
                  },
                  {0, 0, 5, 0, 0, 0}, false},
        ParamCase{"InitialBreakpoint", [](platform::Registry& r) { r.SetDword(kParams, "InitialBreakpoint", 1); }, {1, 0, 5, 0, 0, 0},
                  true}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.what); });

// An error is logged, and with ErrorBreak it breaks into the debugger.
TEST_F(CeBusFilter, AnErrorIsLoggedAndBreaksWithErrorBreak) {
    CeOptions o;
    o.registry = [](platform::Registry& r) { r.SetDword(std::string(kFilterKey) + "\\Parameters", "ErrorBreak", 1); };
    BootCe(o);
    NTSTATUS status = STATUS_PENDING;
    OnCe([&] {
        const auto loaded = ce_->LoadedDrivers();
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            // With no device to attach to, the attach yields null, and CeBfAddDevice takes its
            // error path on purpose.
            if (loaded[i].first == "VlxCeBf") status = CeBfAddDevice(ce_->LoadedDriverObject(i), nullptr);
        }
    });
    EXPECT_EQ(status, STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(LogHas("VlxCeBf: the filter could not be attached to the PCI bus, status 0xC00002B6"));
    EXPECT_TRUE(LogHas("break into the debugger"));
}

// ---- A bus of test children ------------------------------------------------------------------------

// What the test bus's device objects carry: the bus's own device, or one child.
struct TestDevice {
    bool isBus = false;
};

// A child of the test bus: how it answers its device identifier and its configuration read.
struct TestChild : TestDevice {
    std::u16string id;
    NTSTATUS idStatus = STATUS_SUCCESS;
    NTSTATUS configStatus = STATUS_SUCCESS;
    // What the read reports as its length; the buffer is filled whole whatever this says.
    ULONG configBytes = 256;
    UCHAR baseClass = 0x06;
    DEVICE_OBJECT pdo{};
};

struct TestBus : TestDevice {
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT device{};
    // Held by pointer, so that adding a child leaves the earlier ones, their pdo addresses and the
    // references AddChild returned where they were.
    std::vector<std::unique_ptr<TestChild>> children;
    NTSTATUS relationsStatus = STATUS_SUCCESS;
    ULONG relationsQueries = 0;
    std::vector<UCHAR> minors;  // what reached the bus's own device
};
NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Plays both ends: the bus's own device, which records each minor code and lists the children, and
// a child, which answers identifier and configuration reads as its fields say.
NTSTATUS TestBusPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
    if (static_cast<const TestDevice*>(device->DeviceExtension)->isBus) {
        TestBus* bus = static_cast<TestBus*>(static_cast<TestDevice*>(device->DeviceExtension));
        bus->minors.push_back(l->MinorFunction);
        if (l->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS || l->Parameters.QueryDeviceRelations.Type != BusRelations) {
            // Anything but bus relations succeeds with its information untouched, which lets the
            // state table test see plain success.
            return Finish(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        }
        ++bus->relationsQueries;
        if (bus->relationsStatus < 0) return Finish(irp, bus->relationsStatus, 0);
        const ULONG n = static_cast<ULONG>(bus->children.size());
        // Taken from the pool because whoever receives the list frees it.
        auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(n), 0x74736554));
        list->Count = n;
        for (ULONG i = 0; i < n; ++i) list->Objects[i] = &bus->children[i]->pdo;
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
    }
    const auto* child = static_cast<const TestChild*>(static_cast<const TestDevice*>(device->DeviceExtension));
    if (l->MinorFunction == IRP_MN_QUERY_ID) {
        if (child->idStatus < 0) return Finish(irp, child->idStatus, 0);
        // Two bytes a character and one character more for the NUL that the loop writes at index
        // size(); Hide frees the buffer.
        auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (child->id.size() + 1) * 2, 0x74736554));
        for (std::size_t i = 0; i <= child->id.size(); ++i) text[i] = i < child->id.size() ? child->id[i] : 0;
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    if (l->MinorFunction == IRP_MN_READ_CONFIG) {
        if (child->configStatus < 0) return Finish(irp, child->configStatus, 0);
        auto* bytes = static_cast<PUCHAR>(l->Parameters.ReadWriteConfig.Buffer);
        std::memset(bytes, 0, l->Parameters.ReadWriteConfig.Length);
        bytes[11] = child->baseClass;
        // The byte count comes from the child, not from what was written, so a short read can be
        // staged with the base class still present.
        return Finish(irp, STATUS_SUCCESS, child->configBytes);
    }
    // A request the child does not handle keeps the status it arrived with, as Plug and Play asks
    // of a driver.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS TestBusPower(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS, 0); }

class CeBusFilterOnTestBus : public CeBusFilter {
protected:
    // Wires the test bus by hand and boots without starting devices, so the filter is loaded but
    // attached nowhere until AddFilter.
    void SetUp() override {
        bus_.isBus = true;
        // Converted to TestDevice first, as a void pointer keeps no type and TestBusPnp casts back
        // to exactly that.
        bus_.device.DeviceExtension = static_cast<TestDevice*>(&bus_);
        bus_.driver.MajorFunction[IRP_MJ_PNP] = &TestBusPnp;
        bus_.driver.MajorFunction[IRP_MJ_POWER] = &TestBusPower;
        bus_.device.DriverObject = &bus_.driver;
        bus_.device.StackSize = 1;
        // Two of the three flags CeBfAddDevice copies up; DO_DIRECT_IO is not set, so the filter
        // must not show it either.
        bus_.device.Flags = DO_BUFFERED_IO | DO_POWER_PAGABLE;
        BootCe();
    }

    TestChild& AddChild(std::u16string id) {
        auto c = std::make_unique<TestChild>();
        c->id = std::move(id);
        c->pdo.DriverObject = &bus_.driver;
        c->pdo.StackSize = 1;
        c->pdo.DeviceExtension = static_cast<TestDevice*>(c.get());
        bus_.children.push_back(std::move(c));
        return *bus_.children.back();
    }
    DRIVER_OBJECT* FilterDriver() {
        const auto loaded = ce_->LoadedDrivers();
        for (std::size_t i = 0; i < loaded.size(); ++i) {
            if (loaded[i].first == "VlxCeBf") return ce_->LoadedDriverObject(i);
        }
        return nullptr;
    }
    // The filter added above the test bus: its device.
    PDEVICE_OBJECT AddFilter() {
        NTSTATUS status = STATUS_PENDING;
        OnCe([&] { status = CeBfAddDevice(FilterDriver(), &bus_.device); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The attach set this link, so it is the filter's device, or null if nothing is attached.
        return bus_.device.AttachedDevice;
    }
    // Addressed to the bus's device but delivered to the top of its stack, so an attached filter
    // sees the request first.
    NTSTATUS Send(UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = {}, ULONG_PTR* information = nullptr) {
        NTSTATUS status = STATUS_PENDING;
        OnCe([&] { status = platform::pnp::SendRequest(&bus_.device, major, minor, fill, information); });
        return status;
    }
    // The ids of the children a bus-relations answer kept; the list is freed.
    std::vector<std::u16string> Relations(NTSTATUS* status) {
        ULONG_PTR information = 0;
        *status = Send(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                       [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
        std::vector<std::u16string> ids;
        auto* list = reinterpret_cast<PDEVICE_RELATIONS>(information);
        // A failed query gives no list; an empty vector thus stands for failure as well as for a
        // list of no children, and the status tells them apart.
        if (list == nullptr) return ids;
        for (ULONG i = 0; i < list->Count; ++i) ids.push_back(static_cast<const TestChild*>(static_cast<const TestDevice*>(list->Objects[i]->DeviceExtension))->id);
        OnCe([&] { ExFreePool(list); });
        return ids;
    }

    TestBus bus_;
};

// Every rule of the classification in one bus: what stays, in order.
TEST_F(CeBusFilterOnTestBus, ChildrenAreKeptOrHiddenByIdentifierAndBaseClass) {
    AddChild(u"PCI\\VEN_1234&DEV_0001").baseClass = 0x02;                  // network: hidden
    AddChild(u"PCI\\VEN_1234&DEV_0002").baseClass = 0x06;                  // bridge: kept
    AddChild(u"pci\\ven_1234&dev_0003").baseClass = 0x0C;                  // serial bus, lower case: hidden
    AddChild(u"PCI\\VEN_1234&DEV_0004").baseClass = 0x05;                  // memory controller: kept
    AddChild(u"ACPI\\PNP0303");                                           // not PCI: hidden
    AddChild(u"VlxCEX\\Corvantis Video Redirector");                     // keep list
    AddChild(u"pci\\ven_7a5c&dev_0003").baseClass = 0x02;                  // keep list, lower case
    AddChild(u"PCI\\VEN_1234&DEV_0005").configStatus = STATUS_UNSUCCESSFUL;  // configuration unread: kept
    TestChild& shortRead = AddChild(u"PCI\\VEN_1234&DEV_0006");            // 64 bytes read: kept
    shortRead.configBytes = 64;
    // A mass-storage class that a full read would hide, so only the short count can explain why
    // the child stays.
    shortRead.baseClass = 0x01;
    AddChild(u"PCI\\VEN_1234&DEV_0007").idStatus = STATUS_NOT_SUPPORTED;   // identifier unknown: kept
    AddChild(u"PCIX\\VEN_1234").baseClass = 0x09;                         // "PCI" over three characters: input, hidden
    AddFilter();
    NTSTATUS status = STATUS_PENDING;
    const auto ids = Relations(&status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"PCI\\VEN_1234&DEV_0002", u"PCI\\VEN_1234&DEV_0004", u"VlxCEX\\Corvantis Video Redirector",
                                                 u"pci\\ven_7a5c&dev_0003", u"PCI\\VEN_1234&DEV_0005", u"PCI\\VEN_1234&DEV_0006",
                                                 u"PCI\\VEN_1234&DEV_0007"}));
    // Hidden are the children numbered 0001 and 0003, the ACPI one and the PCIX one. The line
    // appears because the default mask 5 includes the summary bit 0x4.
    EXPECT_TRUE(LogHas("VlxCeBf: 4 of 11 bus relations hidden"));
}

TEST_F(CeBusFilterOnTestBus, AFailingBusLeavesNotSupportedSavedAndIsAskedAgain) {
    AddChild(u"PCI\\VEN_1234&DEV_0001").baseClass = 0x02;
    PDEVICE_OBJECT filter = AddFilter();
    bus_.relationsStatus = STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_PENDING;
    EXPECT_TRUE(Relations(&status).empty());
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(static_cast<CeBfExtension*>(filter->DeviceExtension)->SavedStatus, STATUS_NOT_SUPPORTED);
    bus_.relationsStatus = STATUS_SUCCESS;
    // Empty this time for another reason: the bus answers, but its single child is a network
    // function and is hidden. A list of no entries is still saved and replayed.
    EXPECT_TRUE(Relations(&status).empty());
    EXPECT_EQ(status, STATUS_SUCCESS);
    // One failed query and one that succeeded; the failure did not stop the second from going
    // down.
    EXPECT_EQ(bus_.relationsQueries, 2u);
    EXPECT_EQ(static_cast<CeBfExtension*>(filter->DeviceExtension)->SavedStatus, STATUS_SUCCESS);
    // Saved now: the bus is not asked again; relations of other types still go down, untouched.
    Relations(&status);
    EXPECT_EQ(bus_.relationsQueries, 2u);
    const std::size_t before = bus_.minors.size();
    EXPECT_EQ(Send(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = RemovalRelations; }),
              STATUS_SUCCESS);
    EXPECT_EQ(bus_.minors.size(), before + 1);
    EXPECT_EQ(static_cast<CeBfExtension*>(filter->DeviceExtension)->SavedStatus, STATUS_SUCCESS);
}

TEST_F(CeBusFilterOnTestBus, AddDeviceMakesASecureExclusiveBusExtenderAboveTheBus) {
    PDEVICE_OBJECT filter = AddFilter();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->DeviceType, FILE_DEVICE_BUS_EXTENDER);
    EXPECT_EQ(filter->Name.Length, 0u);
    EXPECT_NE(filter->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
    // DO_EXCLUSIVE comes from the create call and the other two from the bus; equality also proves
    // that DO_DEVICE_INITIALIZING was cleared.
    EXPECT_EQ(filter->Flags, DO_EXCLUSIVE | DO_BUFFERED_IO | DO_POWER_PAGABLE);
    const auto* ext = static_cast<CeBfExtension*>(filter->DeviceExtension);
    EXPECT_EQ(ext->LowerDevice, &bus_.device);
    EXPECT_EQ(ext->PnpState, CEBF_NOT_STARTED);
    // One location for the bus and one for the filter above it.
    EXPECT_EQ(filter->StackSize, 2);
    // An attach that fails deletes the device.
    NTSTATUS status = STATUS_PENDING;
    OnCe([&] { status = CeBfAddDevice(FilterDriver(), nullptr); });
    EXPECT_EQ(status, STATUS_DEVICE_REMOVED);
    // The driver's device list still starts and ends with the first filter, so the second device
    // is gone.
    EXPECT_EQ(FilterDriver()->DeviceObject, filter);
    EXPECT_EQ(filter->NextDevice, nullptr);
}

// The state table: each request in turn, the state and previous state after it, and that every
// one reached the bus.
TEST_F(CeBusFilterOnTestBus, PlugAndPlayRequestsMoveTheStateAsTheTableSays) {
    PDEVICE_OBJECT filter = AddFilter();
    const auto* ext = static_cast<CeBfExtension*>(filter->DeviceExtension);
    struct Step {
        UCHAR minor;
        ULONG state, previous;
    };
    // One device runs through the rows in order, so each starts from the state the row before
    // left. A cancel restores the state without changing previous, and requests that reach only
    // the default branch change neither.
    const Step steps[] = {
        {IRP_MN_START_DEVICE, CEBF_STARTED, CEBF_NOT_STARTED},
        {IRP_MN_QUERY_STOP_DEVICE, CEBF_STOP_PENDING, CEBF_STARTED},
        {IRP_MN_CANCEL_STOP_DEVICE, CEBF_STARTED, CEBF_STARTED},
        {IRP_MN_QUERY_REMOVE_DEVICE, CEBF_REMOVE_PENDING, CEBF_STARTED},
        {IRP_MN_CANCEL_STOP_DEVICE, CEBF_REMOVE_PENDING, CEBF_STARTED},  // not stop pending: no change
        {IRP_MN_CANCEL_REMOVE_DEVICE, CEBF_STARTED, CEBF_STARTED},
        {IRP_MN_STOP_DEVICE, CEBF_STOPPED, CEBF_STARTED},
        {IRP_MN_CANCEL_REMOVE_DEVICE, CEBF_STOPPED, CEBF_STARTED},
        {IRP_MN_START_DEVICE, CEBF_STARTED, CEBF_STOPPED},
        {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, CEBF_STARTED, CEBF_STOPPED},
        {IRP_MN_QUERY_CAPABILITIES, CEBF_STARTED, CEBF_STOPPED},
        {IRP_MN_SURPRISE_REMOVAL, CEBF_SURPRISE_REMOVED, CEBF_STARTED},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("minor " + std::to_string(s.minor));
        EXPECT_EQ(Send(IRP_MJ_PNP, s.minor), STATUS_SUCCESS);
        EXPECT_EQ(ext->PnpState, s.state);
        EXPECT_EQ(ext->PreviousPnpState, s.previous);
        EXPECT_EQ(bus_.minors.back(), s.minor);
    }
    // Surprise removal does not close the device to power requests; only CEBF_REMOVED does.
    EXPECT_EQ(Send(IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_SUCCESS);
}

TEST_F(CeBusFilterOnTestBus, InTheRemovedStateEveryRequestIsDeletePending) {
    PDEVICE_OBJECT filter = AddFilter();
    // Written directly, because a real remove request deletes the device and leaves nothing to
    // ask.
    static_cast<CeBfExtension*>(filter->DeviceExtension)->PnpState = CEBF_REMOVED;
    // Even the remove request is refused, so it cannot detach or delete the filter here.
    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_ID, IRP_MN_REMOVE_DEVICE}) {
        EXPECT_EQ(Send(IRP_MJ_PNP, minor), STATUS_DELETE_PENDING) << static_cast<int>(minor);
    }
    EXPECT_EQ(Send(IRP_MJ_POWER, IRP_MN_SET_POWER), STATUS_DELETE_PENDING);
    EXPECT_TRUE(bus_.minors.empty());
    static_cast<CeBfExtension*>(filter->DeviceExtension)->PnpState = CEBF_STARTED;  // so that the fixture's end finds it whole
}

TEST_F(CeBusFilterOnTestBus, RemoveDetachesAndDeletesTheFilter) {
    AddChild(u"PCI\\VEN_1234&DEV_0002");
    AddFilter();
    NTSTATUS status = STATUS_PENDING;
    Relations(&status);  // a saved answer, freed with the filter
    const auto pool = ce_->pool().StatsFor(CEBF_POOL_TAG).outstanding;
    // Only the saved copy counts here: the configuration buffer Hide took was freed, and the
    // answer list carries the test bus's tag.
    EXPECT_EQ(pool, 1u);
    EXPECT_EQ(Send(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(bus_.device.AttachedDevice, nullptr);
    EXPECT_EQ(FilterDriver()->DeviceObject, nullptr);
    EXPECT_EQ(ce_->pool().StatsFor(CEBF_POOL_TAG).outstanding, 0u);
    EXPECT_EQ(bus_.minors.back(), IRP_MN_REMOVE_DEVICE);
}

}  // namespace
