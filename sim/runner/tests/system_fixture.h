// A system folder's machines in the world as vlxsim starts them, with the CEs' firmware models in
// reach of the test: the runner's whole-system tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "include/wire.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/wire_transport.h"
#include "tests/support/world_fixture.h"

namespace vlxtest {

// The test's IOP-to-IOP link on one IOP: it carries the SCPs' messages in place of the Ethernet
// transports.
struct IopTestLink : platform::ImageData {
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;
    ULONG selfId = 0;
    TransportRegistration record{};
    bool pumping = true;  // the test thread does the control thread's queue work while set
    ULONG sent = 0;       // the SCPs' messages; the management service's CSI link reports do not count
};
inline IopTestLink& TestLink() { return platform::CurrentImageData<IopTestLink>(); }

inline NTSTATUS TestLinkSend(PVOID context, IopPacketDescriptor* packet) {
    constexpr sim::TimeNs kLinkDelay = 2 * sim::kNsPerMs;
    IopTestLink& l = TestLink();
    if (packet->header.length < 8 ||
        wire::LoadU32(static_cast<const std::uint8_t*>(packet->data1.buffer) + 4) != MGMT_CODE_CSI_LINK_REPORT) {
        ++l.sent;
    }
    montest::CompleteSendSoon(l.self, context, packet);
    montest::DeliverToPeer(l.peer, kLinkDelay, l.selfId, packet->header.kind, *packet,
                           [] { return &TestLink().record; });
    return STATUS_SUCCESS;
}

// Writes into `folder` the default system with the real CE transport less CE2: a system of one CE
// (OvixType 1 on both IOPs), with `ceModel` added to CE1's ce-model.txt, whose later lines hold
// over the earlier ones (for example "Mode=single\nProcessorCount=1\n").
inline void MakeOneCeSystem(const std::filesystem::path& folder, const std::string& ceModel) {
    std::string error;
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Real)) << error;
    std::filesystem::remove_all(folder / "CE2");
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(folder / iop / "registry.reg").has_value());
        ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 1),
                  STATUS_SUCCESS);
        ASSERT_EQ(reg.SaveFile(folder / iop / "registry.reg"), STATUS_SUCCESS);
    }
    std::ofstream model(folder / "CE1" / "ce-model.txt", std::ios::app);
    model << ceModel;
    ASSERT_TRUE(model.good());
}

// Writes the default system into `folder` and adds its IOPs alone (two processors each, the drivers
// their registries name) to `world`, on `net`, powered on.
inline void StartDefaultIops(sim::World& world, sim::net::Network& net, const std::filesystem::path& folder) {
    std::string error;
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Scripted)) << error;
    std::vector<vlxsim::MachineEntry> entries;
    ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
    for (const auto& e : entries) {
        if (!e.isIop) continue;
        sim::Machine& m = world.AddMachine(e.name, e.folder.string(), 2);
        std::vector<std::string> missing;
        m.SetDrivers(vlxsim::DriversToLoad(e.folder / "registry.reg", missing));
    }
    vlxsim::NetworkSystem(net, world, entries);
    for (const char* iop : {"IOP1", "IOP2"}) world.FindMachine(iop)->PowerOn();
}

class SystemFixture : public WorldFixture {
protected:
    using WorldFixture::WorldFixture;
    // The world goes first: its events and its machines' stop hooks refer to the models, the
    // fabric and the network.
    ~SystemFixture() override { world_.reset(); }

    // The IOP's events of `code` for CE `number`.
    std::size_t CeEvents(const char* iop, const char* code, const char* number) const {
        std::size_t n = 0;
        const std::string ce = std::string("\"") + number + "\"";
        for (const auto& t : world_->Timeline()) {
            n += t.machine == iop && t.text.find(code) != std::string::npos && t.text.find(ce) != std::string::npos;
        }
        return n;
    }
    // How many of `machine`'s timeline lines hold `text`, and the whole timeline for a failure's
    // message.
    std::size_t Count(const std::string& machine, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& t : world_->Timeline()) n += t.machine == machine && t.text.find(text) != std::string::npos;
        return n;
    }
    std::string Timeline() const {
        std::string all;
        for (const auto& t : world_->Timeline()) all += t.machine + "  " + t.text + "\n";
        return all;
    }

    // A CE model setting: the CE (1 or 2; 0 for both), its name and value.
    using CeSetting = std::tuple<int, std::string, std::string>;

    static constexpr const char* kScpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
    static constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

    // Writes the default system with the scripted CE transport (the tests here script the CE
    // side) into `folder_` (the test's folder "sys") and runs `edit` on the registry of each IOP
    // named in `iops`.
    void MakeSystem(const std::function<void(const std::string& iop, platform::Registry&)>& edit = nullptr,
                    std::initializer_list<const char*> iops = {"IOP1", "IOP2"}) {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Scripted)) << error;
        for (const char* iop : iops) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            if (edit) { ASSERT_NO_FATAL_FAILURE(edit(iop, reg)); }
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
    }

    // Registry edits the tests share: a DWORD of the SCP's settings; the one-IOP system (OvixType
    // 18); the CEs left unbooted (auto-boot off); services kept from starting.
    static void SetScp(platform::Registry& reg, const char* name, ULONG value) {
        ASSERT_EQ(reg.SetDword(kScpKey, name, value), STATUS_SUCCESS);
    }
    static void SetOneIop(platform::Registry& reg) {
        ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 18),
                  STATUS_SUCCESS);
    }
    static void LeaveCesUnbooted(platform::Registry& reg) {
        for (const char* autoBoot : {"Ce1AutoBoot", "Ce2AutoBoot"}) ASSERT_NO_FATAL_FAILURE(SetScp(reg, autoBoot, 0));
    }
    static void StopServices(platform::Registry& reg, std::initializer_list<const char*> services) {
        for (const char* service : services) {
            ASSERT_EQ(reg.SetDword(std::string(kServicesKey) + service, "Start", 4), STATUS_SUCCESS);
        }
    }

    // Starts on IOP1 (and on IOP2 with `iopCount` 2) a test thread that registers the test link to
    // the other IOP, runs `setUp`, then does the control thread's queue work every 5 ms (the peer's
    // messages, CE1's and CE2's queues) until the IOP's link stops pumping.
    void StartTestLinks(int iopCount, void (*setUp)()) {
        for (int i = 0; i < iopCount; ++i) {
            sim::Machine* m = world().FindMachine(i == 0 ? "IOP1" : "IOP2");
            sim::Machine* peer = world().FindMachine(i == 0 ? "IOP2" : "IOP1");
            const ULONG id = ELEMENT_ID_IOP1 + static_cast<ULONG>(i);
            Spawn(*m, 8, [m, peer, id, setUp] {
                IopTestLink& l = TestLink();
                l.self = m;
                l.peer = peer;
                l.selfId = id;
                montest::FillIopLinkRecord(l.record, id, TestLinkSend);
                ASSERT_EQ(VlxIopx_RegisterTransportDriver(&l.record), STATUS_SUCCESS);
                if (setUp != nullptr) setUp();
                while (TestLink().pumping) {
                    while (Scp_DispatchPeerMessage([](IopPacketDescriptor* packet) { Scp_ReleaseMessage(packet); })) {
                    }
                    Scp_ServiceCeQueue(ELEMENT_ID_CE1);
                    Scp_ServiceCeQueue(ELEMENT_ID_CE2);
                    LARGE_INTEGER fiveMs;
                    fiveMs.QuadPart = -5 * 10'000;
                    KeDelayExecutionThread(KernelMode, FALSE, &fiveMs);
                }
            });
        }
    }

    // On an IOP's test thread: IOP1 Active and the active IOP, IOP2 at `iop2State`.
    static void SetIop1Active(ULONG iop2State) {
        VlxIopx_SynchronizeExecution(nullptr, [](PVOID state) -> BOOLEAN {
            Mon_SetElementState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
            Mon_SetElementState(ELEMENT_ID_IOP2, *static_cast<const ULONG*>(state));
            return TRUE;
        }, &iop2State);
        Scp().activeIopId = ELEMENT_ID_IOP1;
    }

    // The default system with the SCPs' messages on test links in place of the Ethernet transports
    // (and, with `ownDsl`, without the DSL's stand-in, for a test that registers its own DSL) and
    // MultiBootFlag 1, started with `ceSettings`; then the test links of `iopCount` IOPs (see
    // StartTestLinks).
    void StartOnTestLinks(const std::vector<CeSetting>& ceSettings, bool ownDsl, int iopCount, void (*setUp)()) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem([ownDsl](const std::string&, platform::Registry& reg) {
            StopServices(reg, {"VlxEtx", "VlxDgs"});
            if (ownDsl) StopServices(reg, {"DslClientSeam"});
            SetScp(reg, "MultiBootFlag", 1);
        }));
        StartSystem(ceSettings, std::nullopt, false);
        RunFor(100 * sim::kNsPerMs);
        StartTestLinks(iopCount, setUp);
    }

    // Reads the system in `folder_` and adds its machines with the drivers their registries name,
    // each CE's firmware model first (given `ceSettings`) and `iopDriver`, when there is one, last
    // on each IOP; cables them, puts them on the network when `network` is set, runs
    // `beforePowerOn` and powers every machine on.
    void StartSystem(const std::vector<CeSetting>& ceSettings = {}, const std::optional<sim::DriverSpec>& iopDriver = {},
                     bool network = true, const std::function<void()>& beforePowerOn = nullptr) {
        std::string error;
        ASSERT_TRUE(vlxsim::ReadSystem(folder_, entries_, error)) << error;
        for (const auto& e : entries_) {
            sim::Machine& m = world().AddMachine(e.name, e.folder.string());
            std::vector<std::string> missing;
            std::vector<sim::DriverSpec> drivers = vlxsim::DriversToLoad(e.folder / "registry.reg", missing);
            if (!e.isIop) {
                const int ce = e.name[2] - '0';
                ownModels_[ce] = std::make_unique<cemodel::CeModel>(ce);
                models_[ce] = ownModels_[ce].get();
                ASSERT_TRUE(models_[ce]->Load(e.folder.string(), error)) << error;
                for (const auto& [which, name, value] : ceSettings) {
                    if (which == 0 || which == ce) {
                        ASSERT_TRUE(models_[ce]->Set(name, value, error)) << error;
                    }
                }
                models_[ce]->SetOperatingSystemStart(vlxsim::CeOperatingSystemStart(std::move(drivers)));
                drivers = {models_[ce]->Driver(m)};
            }
            if (e.isIop && iopDriver) drivers.push_back(*iopDriver);
            m.SetDrivers(std::move(drivers));
        }
        // The two CEs are a pair: a synchronisation copies the running one's state into the other.
        if (models_[1] != nullptr && models_[2] != nullptr) cemodel::CeModel::Pair(*models_[1], *models_[2]);
        ownFabric_ = std::make_unique<platform::zic::Fabric>(world());
        fabric_ = ownFabric_.get();
        vlxsim::CableSystem(*fabric_, world(), entries_);
        if (network) {
            ownNetwork_ = std::make_unique<sim::net::Network>(world());
            network_ = ownNetwork_.get();
            vlxsim::NetworkSystem(*network_, world(), entries_);
        }
        if (beforePowerOn) beforePowerOn();
        for (const auto& e : entries_) {
            if (e.name != leaveOff_) world().FindMachine(e.name)->PowerOn();
        }
    }

    // The system in `folder_` as vlxsim starts it: the runner's own assembly, with the stand-ins
    // of the system-management services, powered on.
    void StartAsVlxsim() {
        std::string error;
        ASSERT_TRUE(vlxsim::ReadSystem(folder_, entries_, error)) << error;
        vlxsim_ = std::make_unique<vlxsim::AssembledSystem>(entries_);
        ASSERT_TRUE(vlxsim_->LoadModels(error)) << error;
        vlxsim_->Assemble(world());
        for (int ce = 1; ce <= 2; ++ce) models_[ce] = vlxsim_->model(ce);
        fabric_ = &vlxsim_->fabric();
        network_ = &vlxsim_->network();
        vlxsim_->PowerOn();
    }

    std::string leaveOff_;  // a machine StartSystem leaves powered off, for the test to power on
    std::filesystem::path folder_;
    std::vector<vlxsim::MachineEntry> entries_;
    // What the test reaches of the system started, StartSystem's own or vlxsim's.
    cemodel::CeModel* models_[3] = {nullptr, nullptr, nullptr};
    platform::zic::Fabric* fabric_ = nullptr;
    sim::net::Network* network_ = nullptr;
    // Their owners, which outlive the world (see ~SystemFixture).
    std::unique_ptr<cemodel::CeModel> ownModels_[3];
    std::unique_ptr<platform::zic::Fabric> ownFabric_;
    std::unique_ptr<sim::net::Network> ownNetwork_;
    std::unique_ptr<vlxsim::AssembledSystem> vlxsim_;
};

}  // namespace vlxtest
