// A driver's error-log entry reaches the machine's System log, which a third-party EVT reader
// (evtexport) can read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/nt/driver.h"
#include "platform/nt/errorlog.h"
#include "platform/nt/io.h"
#include "tests/support/world_fixture.h"

namespace {

class LoggingDriver : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driver, PUNICODE_STRING) override {
        const char16_t text[] = u"disk 3";
        const UCHAR size = static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET) + 4 + sizeof text);
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, size));
        if (packet == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        packet->ErrorCode = static_cast<NTSTATUS>(0xC7D40014);
        packet->DumpDataSize = 8;
        packet->DumpData[0] = 0x11223344;
        packet->DumpData[1] = 0x55667788;
        packet->NumberOfStrings = 1;
        packet->StringOffset = static_cast<USHORT>(sizeof(IO_ERROR_LOG_PACKET) + 4);
        std::memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, text, sizeof text);
        IoWriteErrorLogEntry(packet);
        // Entries outside the allowed sizes are refused.
        return IoAllocateErrorLogEntry(driver, 8) == nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
};

class ErrorLog : public vlxtest::WorldFixture {};

TEST_F(ErrorLog, EntryBecomesAnEventThatEvtexportReads) {
    sim::Machine& m = AddMachine("IOP1");
    m.SetDrivers({{"VlxTest", [] { return std::make_unique<LoggingDriver>(); }}});
    m.PowerOn();
    RunFor(sim::kNsPerSec);
    ASSERT_NE(m.FindDriver("VlxTest"), nullptr);
    ASSERT_EQ(m.systemLog().Records().size(), 1u);
    const platform::EventLogRecord& record = m.systemLog().Records()[0];
    EXPECT_EQ(record.source, u"VlxTest");
    EXPECT_EQ(record.computer, u"IOP1");
    EXPECT_EQ(record.eventId, 0xC7D40014u);
    EXPECT_EQ(record.eventType, 1);
    ASSERT_EQ(record.strings.size(), 1u);
    EXPECT_EQ(record.strings[0], u"disk 3");
    ASSERT_EQ(record.data.size(), platform::kErrorLogPacketFixedSize + 8);
    EXPECT_EQ(record.data[platform::kErrorLogPacketFixedSize], 0x44);

    ASSERT_STRNE(VLX_EVTEXPORT, "") << "evtexport not found at configure time; tools/bootstrap installs libevt-utils";
    const std::string path = (dir() / "IOP1" / "eventlog" / "System.evt").string();
    const std::string command = std::string(VLX_EVTEXPORT) + " -t system '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("VlxTest"), std::string::npos) << out;
    EXPECT_NE(out.find("IOP1"), std::string::npos) << out;
    EXPECT_NE(out.find("0xc7d40014"), std::string::npos) << out;
    EXPECT_NE(out.find("disk 3"), std::string::npos) << out;
}

}  // namespace
