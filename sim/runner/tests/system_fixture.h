// A system folder's machines in the world as vlxsim starts them, with the CEs' firmware models in
// reach of the test: the runner's whole-system tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/runner/system_folder.h"
#include "tests/support/world_fixture.h"

namespace vlxtest {

class SystemFixture : public WorldFixture {
protected:
    using WorldFixture::WorldFixture;

    // A CE model setting: the CE (1 or 2; 0 for both), its name and value.
    using CeSetting = std::tuple<int, std::string, std::string>;

    static constexpr const char* kScpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
    static constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

    // Writes the default system into `folder_` (the test's folder "sys") and runs `edit` on the
    // registry of each IOP named in `iops`.
    void MakeSystem(const std::function<void(const std::string& iop, platform::Registry&)>& edit = nullptr,
                    std::initializer_list<const char*> iops = {"IOP1", "IOP2"}) {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
        for (const char* iop : iops) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            if (edit) ASSERT_NO_FATAL_FAILURE(edit(iop, reg));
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
                models_[ce] = std::make_unique<cemodel::CeModel>(ce);
                ASSERT_TRUE(models_[ce]->Load(e.folder.string(), error)) << error;
                for (const auto& [which, name, value] : ceSettings) {
                    if (which == 0 || which == ce) {
                        ASSERT_TRUE(models_[ce]->Set(name, value, error)) << error;
                    }
                }
                drivers.insert(drivers.begin(), models_[ce]->Driver());
            }
            if (e.isIop && iopDriver) drivers.push_back(*iopDriver);
            m.SetDrivers(std::move(drivers));
        }
        fabric_ = std::make_unique<platform::zic::Fabric>(world());
        vlxsim::CableSystem(*fabric_, world(), entries_);
        if (network) {
            network_ = std::make_unique<sim::net::Network>(world());
            vlxsim::NetworkSystem(*network_, world(), entries_);
        }
        if (beforePowerOn) beforePowerOn();
        for (const auto& e : entries_) {
            if (e.name != leaveOff_) world().FindMachine(e.name)->PowerOn();
        }
    }

    std::string leaveOff_;  // a machine StartSystem leaves powered off, for the test to power on
    std::filesystem::path folder_;
    std::vector<vlxsim::MachineEntry> entries_;
    std::unique_ptr<cemodel::CeModel> models_[3];
    std::unique_ptr<platform::zic::Fabric> fabric_;
    std::unique_ptr<sim::net::Network> network_;
};

}  // namespace vlxtest
