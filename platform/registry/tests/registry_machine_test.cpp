// The NT-named registry calls reach the registry of the machine whose code runs: two machines in
// one world each read and write their own, and a write lands in that machine's registry file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/nt/driver.h"
#include "platform/nt/handles.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/registry/registry.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr const char* kDriverKey = "HKLM\\System\\CurrentControlSet\\Services\\VlxTest";

class RegistryReader : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) override {
        RTL_QUERY_REGISTRY_TABLE table[] = {
            {nullptr, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY, const_cast<PWSTR>(u"Parameters"),
             nullptr, REG_NONE, nullptr, 0},
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"IopId"), &iopId, REG_NONE, nullptr, 0},
            {},
        };
        queryStatus = RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"VlxTest", table, nullptr, nullptr);
        const ULONG marker = iopId + 100;
        writeStatus = RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"VlxTest", u"LastBoot", REG_DWORD,
                                            const_cast<ULONG*>(&marker), sizeof marker);

        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, registryPath, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        openStatus = ZwOpenKey(&key, KEY_READ, &attributes);
        if (NT_SUCCESS(openStatus)) {
            UNICODE_STRING name{16, 16, const_cast<PWSTR>(u"LastBoot")};
            alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
            ULONG length = 0;
            if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
                std::memcpy(&readBack, reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, sizeof readBack);
            }
            ZwClose(key);
        }
        return STATUS_SUCCESS;
    }

    ULONG iopId = 0;
    ULONG readBack = 0;
    NTSTATUS queryStatus = -1, writeStatus = -1, openStatus = -1;
};

class RegistryOnMachines : public vlxtest::WorldFixture {};

TEST_F(RegistryOnMachines, EachMachineReadsAndWritesItsOwnRegistry) {
    for (const auto& [name, iopId] : {std::pair{"IOP1", 17u}, std::pair{"IOP2", 18u}}) {
        platform::Registry seed;
        ASSERT_EQ(seed.SetDword(std::string(kDriverKey) + "\\Parameters", "IopId", iopId), STATUS_SUCCESS);
        std::filesystem::create_directories(dir() / name);
        ASSERT_EQ(seed.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
    }
    sim::Machine& iop1 = AddMachine("IOP1");
    sim::Machine& iop2 = AddMachine("IOP2");
    for (sim::Machine* m : {&iop1, &iop2}) {
        m->SetDrivers({{"VlxTest", [] { return std::make_unique<RegistryReader>(); }}});
        m->PowerOn();
    }
    RunFor(sim::kNsPerSec);

    for (const auto& [machine, iopId] : {std::pair{&iop1, 17u}, std::pair{&iop2, 18u}}) {
        auto* driver = dynamic_cast<RegistryReader*>(machine->FindDriver("VlxTest"));
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->queryStatus, STATUS_SUCCESS);
        EXPECT_EQ(driver->iopId, iopId);
        EXPECT_EQ(driver->writeStatus, STATUS_SUCCESS);
        EXPECT_EQ(driver->openStatus, STATUS_SUCCESS);
        EXPECT_EQ(driver->readBack, iopId + 100);
        EXPECT_EQ(machine->handles().OpenCount(), 0u);

        platform::Registry onDisk;
        ASSERT_EQ(onDisk.LoadFile(dir() / machine->name() / "registry.reg"), std::nullopt);
        EXPECT_EQ(onDisk.GetDword(kDriverKey, "LastBoot"), iopId + 100);
    }
}

// A machine's registry file follows its changes a little behind: not at once, but within the
// world's write-behind bound, and whenever the run returns to its caller.
TEST_F(RegistryOnMachines, AChangeReachesTheFileWithinTheWriteBehind) {
    sim::Machine& m = Boot("IOP1");
    const std::filesystem::path file = dir() / "IOP1" / "registry.reg";
    auto onDisk = [&file]() -> std::optional<ULONG> {
        platform::Registry r;
        if (r.LoadFile(file)) return std::nullopt;
        return r.GetDword(kDriverKey, "Stamp");
    };
    std::optional<ULONG> soon, later;
    const sim::TimeNs start = Now();
    auto stamp = [&m](ULONG value) { ASSERT_EQ(m.registry().SetDword(kDriverKey, "Stamp", value), STATUS_SUCCESS); };
    world().Schedule(start + sim::kNsPerMs, &m, [&] { stamp(1); });
    world().Schedule(start + sim::kNsPerSec, &m, [&] { soon = onDisk(); });
    world().Schedule(start + sim::World::kRegistryWriteBehind + sim::kNsPerSec, &m, [&] {
        later = onDisk();
        stamp(2);
    });
    // One run over the looks: each return of a run to its caller writes the file, so the lag
    // shows only inside a single run (the looks are the timed events above, not this span).
    RunFor(sim::World::kRegistryWriteBehind + 2 * sim::kNsPerSec);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(soon, std::nullopt);
    EXPECT_EQ(later, 1u);
    EXPECT_EQ(onDisk(), 2u);
}

}  // namespace
