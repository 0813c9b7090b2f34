// The machines vlxsim cables find their ZIC card as their drivers do: on their PCI bus, by the
// card's ids, with its registers reached through the resources the HAL assigns.
#include <gtest/gtest.h>

#include "platform/hal/pci.h"
#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "tests/support/world_fixture.h"

namespace {

namespace zic = platform::zic;

class RunnerCardDiscovery : public vlxtest::WorldFixture {};

TEST_F(RunnerCardDiscovery, EachMachineFindsItsOwnCardOnItsBus) {
    std::vector<vlxsim::MachineEntry> entries;
    for (const char* name : {"IOP1", "IOP2", "CE1", "CE2"}) {
        Boot(name);
        // The flag comes from the name's first letter, so "IOP1" gives true and "CE1" gives false;
        // the adapter list stays empty.
        entries.push_back({name, {}, name[0] == 'I'});
    }
    zic::Fabric fabric(world());
    vlxsim::CableSystem(fabric, world(), entries);
    RunFor(3 * sim::kNsPerMs);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        sim::Machine& m = *world().FindMachine(e.name);
        ULONG found = 0, control = 0, ioBase = 0;
        ULONG info[4] = {};
        ULONG known = 0;
        bool done = false;
        // The thread writes its results into this iteration's locals by reference, so they mean
        // nothing until done is set, which it does last.
        Spawn(m, 12, [&] {
            for (ULONG bus = 0; bus <= 16; ++bus) {
                for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
                    // Zeroing the slot keeps the function number at 0, so only function 0 of each
                    // device is probed.
                    PCI_SLOT_NUMBER slot{};
                    slot.u.bits.DeviceNumber = device;
                    USHORT ids[2] = {};
                    // Zero means the bus does not exist, and the break leaves only the device
                    // loop, so higher buses are still tried. An empty slot on an existing bus
                    // reads vendor 0xFFFF and falls to the id check instead.
                    if (HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, ids, 4) == 0) break;
                    if (ids[0] != zic::kVendorId || ids[1] != zic::kDeviceId) continue;
                    ++found;
                    PCM_RESOURCE_LIST list = nullptr;
                    // A failure here returns from the lambda alone; done then stays false and the
                    // wait below fails too.
                    ASSERT_EQ(HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, bus, slot.u.AsULONG, &list),
                              STATUS_SUCCESS);
                    // The port base is copied out first because the list, allocated by the HAL for
                    // its caller, is freed next.
                    ioBase = static_cast<ULONG>(list->List[0].PartialResourceList.PartialDescriptors[0].u.Port.Start.QuadPart);
                    ExFreePool(list);
                }
            }
            control = READ_PORT_ULONG(reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(ioBase + zic::REG_CONTROL)));
            known = HalVlxGetPciDev(HAL_VLX_PCI_ZIC, info);
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
        EXPECT_EQ(found, 1u) << "one card per machine";
        EXPECT_TRUE(control & zic::CTL_READY) << "its registers answer through the assigned ports";
        EXPECT_EQ(known, 1u);
        EXPECT_EQ(info[2], zic::kDefaultPciBus);
        EXPECT_EQ(info[3], zic::kDefaultPciSlot);
    }
}

}  // namespace
