// The event provider driver VlxEvtp. Its entry starts the event pool and the distribution of
// posted events; its exports (vlxevtp.h) work before that, for drivers loaded earlier.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

// The service name: the driver's error-log entries, and so its events, show under this source.
constexpr char kVlxEvtpServiceName[] = "VlxEvtP";

class VlxEvtpDriver : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;

    PDRIVER_OBJECT driverObject() const { return driverObject_; }

private:
    PDRIVER_OBJECT driverObject_ = nullptr;
};
