// IOPX's datagram relay: unacknowledged datagrams between the IOPs. A datagram driver registers
// the destinations it reaches and the routine that sends to each; monitor modules register as
// clients of a datagram type, broadcast through IOPX and receive what the driver hands back.
// IOPX neither queues nor copies a datagram: the data belongs to the caller for the length of
// the call. Datagram drivers include this header for the records they hand over.
#pragma once

#include <cstdint>

#include "include/version.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

constexpr int kIopxDatagramDriverSlots = 2;
constexpr int kIopxDatagramEntries = 10;
constexpr int kIopxDatagramClients = 10;

// DatagramDriverRegistration driver kinds; one driver of each kind.
constexpr ULONG DATAGRAM_DRIVER_KIND_1 = 1;
constexpr ULONG DATAGRAM_DRIVER_KIND_DGS = 2;  // the datagram service on the IOP Ethernet

// DatagramEntry modes; only broadcast entries serve VlxIopx_BroadcastDatagram.
constexpr ULONG DATAGRAM_MODE_DIRECT = 1;
constexpr ULONG DATAGRAM_MODE_BROADCAST = 2;

// A driver's send routine for one of its entries: (driver context, the entry's datagram type,
// the client's datagram type, length, data, destination node).
using DatagramSendRoutine = NTSTATUS (*)(PVOID driverContext, ULONG entryType, ULONG clientType, ULONG lengthBytes,
                                         const void* data, ULONG destinationNode);
// A driver's system-management routine: answers the request in the packet itself; the answer is
// not used.
using DatagramSmRequestRoutine = NTSTATUS (*)(PVOID driverContext, IopPacketDescriptor* packet);
// A client's receive routine: (client context, length, data, source IOP id). The data is valid
// only during the call. Its answer goes back to the datagram driver.
using DatagramReceiveRoutine = NTSTATUS (*)(PVOID clientContext, ULONG lengthBytes, const void* data,
                                            ULONG sourceIopId);

struct DatagramEntry {
    ULONG datagramType;     // non-zero and unique within the record; the first zero ends the list
    ULONG destinationNode;  // 1, 2, 5, 17 or 18
    ULONG mode;             // DATAGRAM_MODE_*
    DatagramSendRoutine send;
};

struct DatagramDriverRegistration {
    ULONG zero;
    ULONG driverKind;    // DATAGRAM_DRIVER_KIND_*
    PVOID driverContext; // non-null; passed back to the driver's routines
    ComponentVersionRecord version;
    DatagramSmRequestRoutine smRequest;  // required
    DatagramEntry entries[kIopxDatagramEntries];
};

struct DatagramClientEntry {
    ULONG datagramType;
    PVOID clientContext;
    DatagramReceiveRoutine receive;  // null while the entry is free
};

// The relay's state on one IOP. Clients register before the monitor starts (the fault handler,
// during the start), so nothing here is cleared by the monitor's start-up: the image data is
// fresh at each boot.
struct IopxDatagramState : platform::ImageData {
    // Serialises registrations only; broadcasts and receives take no lock. A slot is published by
    // writing its driver context last, a client entry by writing its receive routine last, and
    // neither is ever taken back.
    KSPIN_LOCK registrationLock = 0;
    DatagramDriverRegistration slots[kIopxDatagramDriverSlots]{};  // free while driverContext is null
    DatagramClientEntry clients[kIopxDatagramClients]{};

    // Of the kind-2 driver, for the system-management provider. A non-null context also tells the
    // SCP's start-up check that the datagram driver has registered.
    PVOID dgsDriverContext = nullptr;
    DatagramSmRequestRoutine dgsSmRequest = nullptr;
};

IopxDatagramState& IopxDatagram();

// ---- Exports ----

NTSTATUS VlxIopx_RegisterDatagramDriver(const DatagramDriverRegistration* registration);
// Works before the monitor is initialised.
NTSTATUS VlxIopx_RegisterDatagramClient(ULONG datagramType, PVOID clientContext, DatagramReceiveRoutine receive);
NTSTATUS VlxIopx_BroadcastDatagram(ULONG datagramType, ULONG destinationNode, ULONG lengthBytes, const void* data);
// Not supported: answers STATUS_VLX_IO_FAILURE once the monitor is initialised.
NTSTATUS VlxIopx_SendDatagram(ULONG datagramType, ULONG destinationNode, ULONG lengthBytes, const void* data);
// Called by a datagram driver for every datagram it receives; answers what the client answers,
// success when no client takes the type.
NTSTATUS VlxIopx_ReceiveDatagram(ULONG datagramType, ULONG lengthBytes, const void* data, ULONG sourceIopId);
