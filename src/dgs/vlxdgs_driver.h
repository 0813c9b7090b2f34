// The datagram service driver VlxDgs, as a machine loads it.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

class VlxDgsDriver : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;

    PDRIVER_OBJECT driverObject() const { return driverObject_; }

private:
    PDRIVER_OBJECT driverObject_ = nullptr;
};
