// IOPs with the monitor, the event provider and the Ethernet transports loaded, cabled as the
// default system cables them (IopLink on IL12, Lan on LAN), for the tests of VlxEtx and VlxDgs.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ndis/tests/test_protocol.h"
#include "platform/nt/errorlog.h"
#include "platform/registry/registry.h"
#include "src/dgs/vlxdgs_driver.h"
#include "src/etx/vlxetx_driver.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vsm/vsmkey.h"

namespace ethtest {

constexpr const char* kMonitorKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
constexpr const char* kServices = "HKLM\\SYSTEM\\CurrentControlSet\\Services";
inline std::string EtxKey(const char* sub) { return std::string(kServices) + "\\VlxEtx\\" + sub; }
inline std::string DgsKey(const char* sub) { return std::string(kServices) + "\\VlxDgs\\" + sub; }

// An event of a machine's System log: its code and the dump data it carries.
struct Logged {
    ULONG code;
    std::vector<std::uint8_t> dump;
    std::vector<std::u16string> strings;
    ULONG Word(std::size_t i) const {
        ULONG w = 0;
        if (dump.size() >= 4 * (i + 1)) std::memcpy(&w, dump.data() + 4 * i, 4);
        return w;
    }
};

class EthFixture : public ndistest::NetFixture {
protected:
    explicit EthFixture(std::uint64_t seed = 1) : NetFixture(seed) {}

    using Edit = std::function<void(platform::Registry&)>;
    using NicEdit = std::function<void(sim::net::NicConfig&)>;

    // IOP `number` (1 or 2, id 16 + number) with its registry, drivers and adapters, powered on
    // and run until its drivers are loaded. `drivers` chooses which transports it loads.
    sim::Machine& StartIop(int number, const Edit& edit = nullptr, const NicEdit& nics = nullptr,
                           bool etx = true, bool dgs = true, int processors = 1, std::string name = "") {
        if (name.empty()) name = "IOP" + std::to_string(number);
        platform::Registry reg;
        reg.SetDword(kMonitorKey, "OvixType", 2);
        reg.SetDword(kMonitorKey, "IopId", static_cast<ULONG>(16 + number));
        reg.SetDword(kMonitorKey, "SystemNumber", 1);
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT");
        reg.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformName", "Corvantis CE Platform");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformInitModule16", "VlxCePi.bin");
        VsmWriteProviderKey(reg);
        reg.SetMultiString(EtxKey("Linkage"), "Bind", {"\\Device\\IopLink"});
        reg.SetMultiString(DgsKey("Linkage"), "Bind", {"\\Device\\IopLink", "\\Device\\Lan"});
        if (edit) edit(reg);
        std::filesystem::create_directories(dir() / name);
        EXPECT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        sim::Machine& m = AddMachine(name, processors);
        std::vector<sim::DriverSpec> drivers = {{"VlxMon", [] { return std::make_unique<VlxMon>(); }},
                                                {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}};
        drivers.insert(drivers.end(), extraDrivers_.begin(), extraDrivers_.end());
        if (etx) drivers.push_back({"VlxEtx", [] { return std::make_unique<VlxEtxDriver>(); }});
        if (dgs) drivers.push_back({"VlxDgs", [] { return std::make_unique<VlxDgsDriver>(); }});
        m.SetDrivers(std::move(drivers));
        const char* names[] = {"IopLink", "Lan"};
        const char* segments[] = {"IL12", "LAN"};
        for (int i = 0; i < 2; ++i) {
            sim::net::NicConfig c;
            c.name = names[i];
            c.segment = segments[i];
            c.permanent = c.current = Mac(static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(i + 1));
                if (nics) nics(c);
            net_.AddNic(m, c);
        }
        m.PowerOn();
        RunFor(200 * sim::kNsPerMs);
        return m;
    }

    // Runs `body` on a system thread of `m` and lets the world run until it has run: a run of the
    // fault handler may hold the machine's processors for the better part of a second.
    void OnceRun(sim::Machine& m, std::function<void()> body) {
        auto ran = std::make_shared<bool>(false);
        Spawn(m, 8, [body = std::move(body), ran] {
            body();
            *ran = true;
        });
        EXPECT_TRUE(RunUntil([ran] { return *ran; }));
    }

    // Records in IOP `number`'s element-state table what a running system's SCP holds while the
    // IOP link is in service: this IOP Active, the peer IOP Ready, CE1 Active and the IOP link
    // Online (the tests open the link through the transport's path control, not through IOPX, so
    // nothing else records it). A link fault then calls out the peer IOP alone (with a CE active
    // the own IOP does not go with it), and the SCP's removal of the peer takes the IOP link
    // Offline through IOPX before the transport's report returns.
    void InService(sim::Machine& m, int number) {
        const ULONG own = static_cast<ULONG>(16 + number);
        const ULONG peer = own == 17 ? 18 : 17;
        OnceRun(m, [own, peer] {
            Mon_SetElementState(own, IOP_STATE_ACTIVE);
            Mon_SetElementState(peer, IOP_STATE_READY);
            Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
            Mon_SetElementState(0x1112, LINK_STATE_ONLINE);
        });
    }

    // The events of a machine's System log with `code` (all of them when 0), in order.
    std::vector<Logged> Events(const std::string& machine, ULONG code = 0) {
        platform::EventLogFileContents contents;
        std::string error;
        std::vector<Logged> out;
        if (platform::ReadEventLogFile(dir() / machine / "eventlog" / "System.evt", contents, error) < 0) return out;
        for (const auto& r : contents.records) {
            if (code != 0 && r.eventId != code) continue;
            Logged l{r.eventId, {}, r.strings};
            const std::size_t at = platform::kErrorLogPacketFixedSize + 16;
            if (r.data.size() > at) l.dump.assign(r.data.begin() + static_cast<std::ptrdiff_t>(at), r.data.end());
            out.push_back(std::move(l));
        }
        return out;
    }
    std::size_t Count(const std::string& machine, ULONG code) { return Events(machine, code).size(); }

    // Drivers the next IOPs load after the event provider and before the transports.
    std::vector<sim::DriverSpec> extraDrivers_;
};

}  // namespace ethtest
