// The Plug and Play manager's device tree: the PCI bus's functions, an upper filter the registry
// names but that is not loaded, a function driver found by the device id and a child's driver by
// its hardware id, the class code in a PCI function's line, a function's identifiers and
// configuration reads, and a bus whose children change after its start (the gone child removed,
// the new one started).
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/hal/pci.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/io.h"
#include "platform/nt/pnp.h"
#include "platform/registry/registry.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// What each of the test driver's device objects carries.
struct Extension {
    // AddDevice tags its devices Bus or OtherFunction and MakeChild tags its own Child; Pnp
    // chooses its answer by this tag.
    enum Kind { Bus, OtherFunction, Child } kind;
    // Both identifiers are borrowed pointers, so the text must outlive the device; the test passes
    // string literals.
    const char16_t* id;  // a child's
    const char16_t* hardwareId;
};

// A bus driver of test children: its first device's bus relations are the children of
// `current`; a child answers its device and hardware identifiers.
class TestBusDriver final : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) override {
        driverObject->MajorFunction[IRP_MJ_PNP] = &Pnp;
        driverObject->MajorFunction[IRP_MJ_POWER] = &Power;
        driverObject->DriverExtension->AddDevice = &AddDevice;
        driver_ = driverObject;
        return STATUS_SUCCESS;
    }
    // Set by DriverEntry, which must therefore have run before MakeChild can create a device.
    DRIVER_OBJECT* driver_ = nullptr;
    // Set by the first AddDevice call, so exactly one device gets the Bus kind.
    bool busAdded = false;
    std::vector<PDEVICE_OBJECT> children;  // all it ever made
    std::vector<PDEVICE_OBJECT> current;   // what its bus relations answer now

    // Makes a child's physical device without reporting it: the manager learns of it only once the
    // test puts it in `current` and the bus is asked for its relations.
    PDEVICE_OBJECT MakeChild(const char16_t* id, const char16_t* hardwareId) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        // The device extension is raw memory of the size asked for, so the object is built in
        // place. Extension has nothing to destroy, so no destructor call is owed when the device
        // goes.
        new (device->DeviceExtension) Extension{Extension::Child, id, hardwareId};
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        children.push_back(device);
        return device;
    }

private:
    // The dispatch routines are static and get no `this`; they reach the driver's state through
    // the instance of the driver now running.
    static TestBusDriver& Self() { return *platform::CurrentDriver<TestBusDriver>(); }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT device = nullptr;
        const NTSTATUS s = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
        if (s != STATUS_SUCCESS) return s;
        // TEST\C is served by this driver too. Its device must not be a second Bus, or it would
        // answer a relations query with `current` and report the same children, itself among them,
        // below itself.
        new (device->DeviceExtension) Extension{Self().busAdded ? Extension::OtherFunction : Extension::Bus, nullptr, nullptr};
        Self().busAdded = true;
        // The returned lower device is not kept, because this driver completes each request itself
        // and passes none down.
        IoAttachDeviceToDeviceStack(device, pdo);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    // Returns its own copy of the status, since the IRP may be gone once it is completed.
    static NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // Builds an identifier in pool, which the asker frees. A single string gets one NUL, a list a
    // second one to end it: TEST\A takes 6 + 1 = 7 characters (14 bytes), TEST\A_HW as a list 9 +
    // 2 = 11 (22 bytes).
    static PWSTR Text(const char16_t* text, bool list) {
        const std::size_t length = std::char_traits<char16_t>::length(text);
        const std::size_t chars = length + (list ? 2 : 1);
        auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * 2, kTag));
        for (std::size_t i = 0; i < chars; ++i) out[i] = i < length ? static_cast<WCHAR>(text[i]) : 0;
        return out;
    }

    static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
        const auto* ext = static_cast<const Extension*>(device->DeviceExtension);
        PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
        if (l->MinorFunction == IRP_MN_START_DEVICE) return Finish(irp, STATUS_SUCCESS, 0);
        if (ext->kind == Extension::Bus && l->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
            l->Parameters.QueryDeviceRelations.Type == BusRelations) {
            // Read afresh at each query, so changing `current` shows only when the manager asks
            // again.
            const auto& now = Self().current;
            auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(static_cast<ULONG>(now.size())), kTag));
            list->Count = static_cast<ULONG>(now.size());
            for (std::size_t i = 0; i < now.size(); ++i) list->Objects[i] = now[i];
            return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
        }
        if (ext->kind == Extension::Child && l->MinorFunction == IRP_MN_QUERY_ID) {
            if (l->Parameters.QueryId.IdType == BusQueryDeviceID) return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(Text(ext->id, false)));
            if (l->Parameters.QueryId.IdType == BusQueryHardwareIDs) {
                return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(Text(ext->hardwareId, true)));
            }
        }
        // A request not handled above keeps the status it came with. That status is read before
        // completion, after which the IRP must not be touched.
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static NTSTATUS Power(PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS, 0); }
};

class PnpManager : public vlxtest::WorldFixture {
protected:
    // Runs the body on a thread of the machine and advances the simulation until it ends, so what
    // the body captures by reference stays alive. m_ must be set first. A failed wait returns from
    // this helper only, not from the test.
    void OnMachine(const std::function<void()>& body) {
        bool done = false;
        Spawn(*m_, 12, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
    // Matches part of any line, so it proves neither the order of messages nor how often one came.
    bool LogHas(const std::string& text) const {
        const auto lines = m_->DebugLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    sim::Machine* m_ = nullptr;
};

TEST_F(PnpManager, GrowsTheTreeFromBusRelationsAndFollowsTheirChanges) {
    sim::Machine& m = AddMachine("CE1");
    m_ = &m;
    m.SetDrivers({sim::DriverSpec{"TestBusDrv", [] { return std::make_unique<TestBusDriver>(); }}});
    platform::pci::Function f;
    f.slot = platform::pci::SlotNumber(3, 0);
    f.Set(PCI_VENDOR_ID, 2, 0x1111);
    f.Set(PCI_DEVICE_ID, 2, 0x2222);
    // The class code takes three bytes, low byte first: 0x00 at 0x09, 0x80 at 0x0A and the base
    // class 0x08 at 0x0B.
    f.Set(0x09, 3, 0x088000);
    platform::pci::Install(m, f);
    // The same structure is used again, so the vendor id stays 0x1111 and the second function
    // becomes VEN_1111&DEV_3333.
    f.slot = platform::pci::SlotNumber(4, 0);
    f.Set(PCI_DEVICE_ID, 2, 0x3333);
    f.Set(0x09, 3, 0x0C0500);
    platform::pci::Install(m, f);
    EXPECT_TRUE(PowerOnAndBoot(m));
    m.registry().SetString(platform::pnp::EnumKey("PCI\\VEN_1111&DEV_2222"), "Service", "TestBusDrv");
    // Only C's hardware id gets a service; A and B have none and stay without a driver.
    m.registry().SetString(platform::pnp::EnumKey("TEST\\C_HW"), "Service", "TestBusDrv");
    m.registry().SetMultiString(platform::pnp::EnumKey(platform::pnp::kPciBusId), "UpperFilters", {"MissingFilter"});
    // The cast holds because the factory given to SetDrivers under this name makes a
    // TestBusDriver.
    auto* driver = m.FindDriver("TestBusDrv") != nullptr ? static_cast<TestBusDriver*>(m.FindDriver("TestBusDrv")) : nullptr;
    ASSERT_NE(driver, nullptr);
    PDEVICE_OBJECT a = nullptr, b = nullptr, c = nullptr;
    OnMachine([&] {
        a = driver->MakeChild(u"TEST\\A", u"TEST\\A_HW");
        b = driver->MakeChild(u"TEST\\B", u"TEST\\B_HW");
        c = driver->MakeChild(u"TEST\\C", u"TEST\\C_HW");
    });
    // Must be set before the devices start, as starting the bus leads to the relations query. C
    // exists already but is held back.
    driver->current = {a, b};
    // One device counts: DEV_2222. DEV_3333 and the children A and B find no driver.
    OnMachine([&] { EXPECT_EQ(platform::pnp::PnpStartDevices(m, m.registry()), 1u); });
    EXPECT_TRUE(LogHas("PnP: Root\\PCI upper filter MissingFilter is not loaded"));
    EXPECT_TRUE(LogHas("PnP: PCI\\VEN_1111&DEV_2222 class 0x088000 started with TestBusDrv"));
    EXPECT_TRUE(LogHas("PnP: PCI\\VEN_1111&DEV_3333 class 0x0C0500 has no driver"));
    EXPECT_TRUE(LogHas("PnP: TEST\\A has no driver"));
    // Children without a driver are still in the tree, in the order the bus listed them.
    EXPECT_EQ(platform::pnp::Children(m, "PCI\\VEN_1111&DEV_2222"), (std::vector<std::string>{"TEST\\A", "TEST\\B"}));

    // The function's own answers on the bus: its identifiers and its configuration space, read
    // no further than its 256 bytes.
    OnMachine([&] {
        // This function has no driver, so there is no function driver above it to answer in its
        // place.
        PDEVICE_OBJECT function = platform::pnp::PhysicalDevice(m, "PCI\\VEN_1111&DEV_3333");
        ASSERT_NE(function, nullptr);
        struct IdCase {
            BUS_QUERY_ID_TYPE type;
            NTSTATUS status;
            std::u16string text;  // with its NULs
        };
        // Building a string from a literal drops its terminator, so each NUL is added by hand.
        // Lists run from the most specific identifier to the least.
        const IdCase ids[] = {
            {BusQueryDeviceID, STATUS_SUCCESS, std::u16string(u"PCI\\VEN_1111&DEV_3333") + u'\0'},
            {BusQueryHardwareIDs, STATUS_SUCCESS,
             std::u16string(u"PCI\\VEN_1111&DEV_3333&CC_0C0500") + u'\0' + u"PCI\\VEN_1111&DEV_3333" + u'\0' + u'\0'},
            {BusQueryCompatibleIDs, STATUS_SUCCESS, std::u16string(u"PCI\\CC_0C0500") + u'\0' + u"PCI\\CC_0C05" + u'\0' + u'\0'},
            {BusQueryInstanceID, STATUS_SUCCESS, std::u16string(u"0004") + u'\0'},
            {BusQueryContainerID, STATUS_NOT_SUPPORTED, {}},
        };
        for (const IdCase& c : ids) {
            ULONG_PTR answer = 0;
            EXPECT_EQ(platform::pnp::SendRequest(function, IRP_MJ_PNP, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = c.type; },
                                                 &answer),
                      c.status)
                << c.type;
            // A refused query leaves no text to compare or free.
            if (c.status != STATUS_SUCCESS) continue;
            const auto* text = reinterpret_cast<const char16_t*>(answer);
            // Compares the closing NULs as well, so a list ended by only one would fail.
            EXPECT_EQ(std::u16string(text, text + c.text.size()), c.text) << c.type;
            ExFreePool(reinterpret_cast<PVOID>(answer));
        }
        struct ReadCase {
            ULONG offset, length;
            NTSTATUS status;
            ULONG read;
        };
        // A read is cut at the end of the space: 16 bytes from offset 250 give 256 - 250 = 6 and
        // still succeed, while one starting at 256 is refused.
        for (const ReadCase& c : {ReadCase{0, 256, STATUS_SUCCESS, 256}, ReadCase{250, 16, STATUS_SUCCESS, 6}, ReadCase{256, 4, STATUS_INVALID_PARAMETER, 0}}) {
            // The 16 spare bytes keep buffer[c.read] inside the buffer even when the full length
            // is read, as with 256 of 272.
            std::vector<UCHAR> buffer(16 + c.length, 0xEE);
            ULONG_PTR read = 0;
            EXPECT_EQ(platform::pnp::SendRequest(function, IRP_MJ_PNP, IRP_MN_READ_CONFIG, [&](PIO_STACK_LOCATION l) {
                          l->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
                          l->Parameters.ReadWriteConfig.Buffer = buffer.data();
                          l->Parameters.ReadWriteConfig.Offset = c.offset;
                          l->Parameters.ReadWriteConfig.Length = c.length;
                      }, &read),
                      c.status)
                << c.offset;
            EXPECT_EQ(read, c.read) << c.offset;
            EXPECT_EQ(buffer[c.read], 0xEE) << "nothing past what was read";
            if (c.offset == 0) {
                // The top byte of class 0x0C0500, written from 0x09 upwards, lands at 0x0B.
                EXPECT_EQ(buffer[0x0B], 0x0C);
            }
        }
    });

    // B leaves the bus and C comes: the bus says so, and the manager asks again.
    driver->current = {a, c};
    OnMachine([&] { IoInvalidateDeviceRelations(platform::pnp::PhysicalDevice(m, "PCI\\VEN_1111&DEV_2222"), BusRelations); });
    // The call above need not have finished the work when it returns, so the test waits for C, the
    // last effect it looks for, before checking the rest.
    ASSERT_TRUE(RunUntil([&] { return platform::pnp::Started(m, "TEST\\C"); }));
    EXPECT_EQ(platform::pnp::Children(m, "PCI\\VEN_1111&DEV_2222"), (std::vector<std::string>{"TEST\\A", "TEST\\C"}));
    EXPECT_TRUE(LogHas("PnP: TEST\\B removed"));
    EXPECT_TRUE(LogHas("PnP: TEST\\C started with TestBusDrv"));
    // A removed child can no longer be found by its name, although the driver's `children` still
    // lists the pointer.
    EXPECT_EQ(platform::pnp::PhysicalDevice(m, "TEST\\B"), nullptr);
}

}  // namespace
