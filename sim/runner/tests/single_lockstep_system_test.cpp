// A CE in single-processor lockstep (Mode=single in its ce-model.txt) with its own operating
// system and the real CE transport, as vlxsim runs it in a system of one CE and two IOPs
// (OvixType 1): the CE's start-up takes the lockstep path, and its HAL alone reports the CE's
// restarts to the IOPs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "include/syserr.h"
#include "include/wire.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/tests/fh_hrl_test.h"

namespace {

// The path a CE's SYSERR record arrives on at an IOP's fault handler.
constexpr USHORT kCeRecordPath = 1;

class SingleLockstep : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The system of one CE and two IOPs with the real CE transport in `folder_`, CE1's
    // ce-model.txt given `mode`, as vlxsim runs it.
    void Start(const char* mode = "single") {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        std::filesystem::remove_all(folder_ / "CE2");
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 1),
                      STATUS_SUCCESS);
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
        {
            // A later line of the file holds over an earlier one.
            std::ofstream model(folder_ / "CE1" / "ce-model.txt", std::ios::app);
            model << "Mode=" << mode << "\n";
            ASSERT_TRUE(model.good());
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    std::size_t Count(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    std::size_t DebugLinesWith(const char* machine, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : M(machine).DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // The HAL_RESET records in `iop`'s fault-handler history that name `routine` at body offset
    // 8, the word the CE's HAL puts there (the CE model's own record has its reset kind, 2).
    std::size_t HalResetsInHistory(const char* iop, ULONG routine) {
        const montest::HrlFileSeen f = montest::ReadHrlFile(folder_ / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl");
        if (!f.valid) return 0;
        std::size_t n = 0;
        for (const montest::HrlRecordSeen& r : f.records) {
            for (std::size_t at = 0; at + 32 <= r.data.size();) {
                const std::uint32_t total = wire::LoadU32(&r.data[at]);
                if (total < 32 || at + total > r.data.size()) break;
                // The descriptor's head (32 bytes) before the record's data.
                n += wire::LoadU16(&r.data[at + 4]) == HAL_RESET && wire::LoadU16(&r.data[at + 6]) == kCeRecordPath &&
                     total >= 32 + 12 && wire::LoadU32(&r.data[at + 32 + 8]) == routine;
                at += total;
            }
        }
        return n;
    }
};

// The quantum interrupt's set-up is not built yet: a lockstep CE's transport starts on the
// lockstep path, cannot set up its quanta and resets the CE ("Unable to initialize QI mechanism").
// The restart's one report is its HAL's HAL_RESET through the transport (slot 2, the reboot
// routine at body offset 8), which both IOPs' fault handlers log; the CE's firmware model, whose
// CE runs its own operating system, sends none of its own.
TEST_F(SingleLockstep, ACeWhoseQuantaCannotStartRestartsWithItsHalsResetRecordAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return Count("CE1", "restarted by its own request") >= 1; }, 60 * sim::kNsPerSec));
    EXPECT_EQ(DebugLinesWith("CE1", "HalVlx: mode=0x1 "), 1u) << "the HAL gives the CE's mode as single-processor lockstep";
    EXPECT_EQ(Count("CE1", "display: VlxCEX: Unable to initialize QI mechanism."), 1u);
    EXPECT_EQ(DebugLinesWith("CE1", "HalVlx: HAL_RESET routine=3 relayed"), 1u);
    constexpr ULONG kRebootRoutine = 3;
    // Each fault handler's decision on the event closes its history record.
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "take out CE1") >= 1 && Count("IOP2", "take out CE1") >= 1; },
                         10 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_GE(HalResetsInHistory(iop, kRebootRoutine), 1u) << iop << " logs the HAL's record";
    EXPECT_EQ(DebugLinesWith("CE1", "tx HalReset"), 0u) << "the firmware model sends no record of its own";
    EXPECT_EQ(Count("CE1", "nondeterministic entry"), 0u);
}

}  // namespace
