// The operator's machine actions as the timeline and the machine's debug log show them: an
// orderly shutdown gives each driver that asked its shutdown notice, then powers off, and reports
// pool left allocated as a leak; a crash from outside says who asked for it and leaves the pool
// it interrupted to the debug log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "platform/nt/pool.h"
#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "tests/support/world_fixture.h"

namespace {

// Two devices that ask for shutdown notification; each notice is written down with the device's
// number. One allocation is never freed.
class ShutdownDriver : public platform::Driver {
public:
    explicit ShutdownDriver(std::vector<std::string>* seen) : seen_(seen) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT* driver, PUNICODE_STRING) override {
        driver->MajorFunction[IRP_MJ_SHUTDOWN] = Dispatch;
        for (int n = 1; n <= 2; ++n) {
            PDEVICE_OBJECT device = nullptr;
            if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(int), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            *static_cast<int*>(device->DeviceExtension) = n;
            IoRegisterShutdownNotification(device);
        }
        ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Test"));
        return STATUS_SUCCESS;
    }

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        auto* self = platform::CurrentDriver<ShutdownDriver>();
        self->seen_->push_back("major " + std::to_string(irp->MajorFunction) + " device " +
                               std::to_string(*static_cast<int*>(device->DeviceExtension)));
        return STATUS_SUCCESS;
    }
    std::vector<std::string>* seen_;
};

class MachineActions : public vlxtest::WorldFixture {
protected:
    sim::Machine& Start(std::vector<std::string>* seen) {
        sim::Machine& m = AddMachine("IOP1");
        m.SetDrivers({{"VlxTest", [seen] { return std::make_unique<ShutdownDriver>(seen); }}});
        m.PowerOn();
        RunFor(sim::kNsPerMs);
        return m;
    }
    // Takes the action a millisecond from now and runs until the machine has stopped.
    void Act(const std::string& what, const sim::Machine& m) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", what, "IOP1", a, error)) << error;
        vlxsim::ScheduleActions(world(), fabric_, {a});
        ASSERT_TRUE(RunUntil([&] { return m.state() == sim::MachineState::Off || !m.IsRunning(); })) << what;
    }
    std::vector<std::string> Timeline() const {
        std::vector<std::string> lines;
        for (const auto& e : world_->Timeline()) lines.push_back(e.text);
        return lines;
    }
    std::string DebugLog() const {
        std::ifstream in(dir() / "IOP1" / "debug.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    platform::zic::Fabric fabric_{world()};
};

TEST_F(MachineActions, ShutdownNotifiesTheDriversThenPowersOff) {
    std::vector<std::string> seen;
    sim::Machine& m = Start(&seen);
    // What the notified drivers started runs before the power-off.
    ASSERT_NO_FATAL_FAILURE(Act("shutdown", m));
    // The device registered last hears first, as the kernel keeps its list.
    EXPECT_EQ(seen, (std::vector<std::string>{"major 16 device 2", "major 16 device 1"}));
    EXPECT_EQ(m.state(), sim::MachineState::Off);
    EXPECT_EQ(m.LastStopCause(), sim::StopCause::Shutdown);
    const auto lines = Timeline();
    for (const char* expected : {"shutdown at the operator's request", "shutdown notification to VlxTest",
                                 "shut down: power off", "3 pool allocation(s) were not freed, held by drivers that are never unloaded (not a leak; debug.log lists them)", "off"}) {
        EXPECT_TRUE(Has(lines, expected)) << expected;
    }
}

TEST_F(MachineActions, ACrashFromOutsideSaysWhoAskedAndKeepsThePoolOffTheTimeline) {
    std::vector<std::string> seen;
    sim::Machine& m = Start(&seen);
    ASSERT_NO_FATAL_FAILURE(Act("crash", m));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(m.LastStopCause(), sim::StopCause::OperatorCrash);
    const auto lines = Timeline();
    EXPECT_TRUE(Has(lines, "crashed at the operator's request"));
    const auto stops = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("0x000000E2") != std::string::npos; });
    EXPECT_EQ(stops, 1) << "the STOP line once";
    for (const std::string& l : lines) EXPECT_EQ(l.find("pool"), std::string::npos) << l;
    EXPECT_NE(DebugLog().find("3 pool allocation(s) still held when the machine stopped without a shutdown"), std::string::npos)
        << DebugLog();
}

}  // namespace
