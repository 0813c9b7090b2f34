// DataClientStandIn: the IOP client that the CE firmware model's data workload sends its
// credited transactions to (client 41), for as long as the CE side's real clients (disk, network,
// console) do not exist. It loads on an IOP after the monitor and answers each request at once,
// with no data, through the transport that brought it, so that the credits the IOP owes ride back
// on the answers; a request for a client that is not there would be an unknown-IOP-client fault
// event on every IOP instead. Joins and merges find nothing of it to prepare.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace dataclient {

constexpr char kServiceName[] = "DataClientStandIn";
constexpr UCHAR kClientId = 41;

// Registers the answering client on the IOP whose thread calls it.
NTSTATUS Register();

class DataClientStandIn : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;

    // Requests answered on this IOP, and answers the transport refused (their packets released).
    ULONG answered = 0;
    ULONG refused = 0;
};

// The stand-in's counts on `iop`; zero where it is not loaded.
struct DataClientCounts {
    ULONG answered = 0;
    ULONG refused = 0;
};
DataClientCounts DataClientCountsOf(sim::Machine& iop);

}  // namespace dataclient
