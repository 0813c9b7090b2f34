// The CE's ZIC card on its PCI bus as the CE's start-up finds it: its port base and its mapped
// memory window, for benches that drive the card through the adapter library themselves.
#pragma once

#include "platform/hal/pci.h"
#include "platform/zic/card.h"

namespace bench {

inline bool DiscoverCeCard(ULONG* ioBase, PUCHAR* memory) {
    for (ULONG bus = 0; bus <= 16; ++bus) {
        for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
            PCI_SLOT_NUMBER slot{};
            slot.u.bits.DeviceNumber = device;
            USHORT ids[2] = {0, 0};
            if (HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, ids, 4) == 0) break;
            if (ids[0] != platform::zic::kVendorId || ids[1] != platform::zic::kDeviceId) continue;
            PCM_RESOURCE_LIST list = nullptr;
            if (HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, bus, slot.u.AsULONG, &list) != STATUS_SUCCESS) {
                return false;
            }
            const CM_PARTIAL_RESOURCE_LIST& r = list->List[0].PartialResourceList;
            for (ULONG i = 0; i < r.Count; ++i) {
                const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = r.PartialDescriptors[i];
                ULONG space = 0;
                PHYSICAL_ADDRESS t;
                if (d.Type == CmResourceTypePort && HalTranslateBusAddress(PCIBus, bus, d.u.Port.Start, &space, &t)) {
                    *ioBase = static_cast<ULONG>(t.QuadPart);
                } else if (d.Type == CmResourceTypeMemory && HalTranslateBusAddress(PCIBus, bus, d.u.Memory.Start, &space, &t)) {
                    *memory = static_cast<PUCHAR>(MmMapIoSpace(t, platform::zic::kMemorySize, MmNonCached));
                }
            }
            ExFreePool(list);
            return *ioBase != 0 && *memory != nullptr;
        }
    }
    return false;
}

}  // namespace bench
