// The IOP end of the benches' ZIC roads: IOP1 running the monitor, the ZIC transport and the
// event transport, its card on the fabric.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vsm/vsmkey.h"
#include "src/zicx/zicx.h"

namespace vlxbench {

// Adds IOP1 to `world`, its registry (the monitor's settings, the CE platform's names) saved
// under `dir`/IOP1, with VlxMon, VlxZicx and VlxEvtP to load and its card at `vector`. Not yet
// powered on.
inline sim::Machine* AddIop(sim::World& world, platform::zic::Fabric& fabric, const std::filesystem::path& dir, ULONG vector) {
    constexpr const char* kMonitorKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
    platform::Registry reg;
    reg.SetDword(kMonitorKey, "OvixType", 2);
    reg.SetDword(kMonitorKey, "IopId", 17);
    reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT");
    reg.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx");
    reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformName", "Corvantis CE Platform");
    reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformInitModule16", "VlxCePi.bin");
    VsmWriteProviderKey(reg);
    std::filesystem::create_directories(dir / "IOP1");
    reg.SaveFile(dir / "IOP1" / "registry.reg");
    sim::Machine* iop = &world.AddMachine("IOP1", (dir / "IOP1").string(), 1);
    iop->SetDrivers({{"VlxMon", [] { return std::make_unique<VlxMon>(); }},
                     {"VlxZicx", [] { return std::make_unique<VlxZicx>(); }},
                     {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
    fabric.AddIopCard(*iop, 1, vector);
    return iop;
}

}  // namespace vlxbench
