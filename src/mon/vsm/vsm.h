// The monitor's system-management (VSM) provider: the monitor registers as provider 18 of the
// device synchronisation layer, takes the system-management requests addressed to it in its VSM
// thread, serves its own functions and hands the IOP transports' function codes to the routines
// they registered. The reply is the request packet itself, turned round.
//
// The provider framework's calls (VlxPapi_*) belong to the DSL, which this build does not have
// yet: the seams at the end of this header stand in for them, one each, and are the road by which
// an operator's request (vlxsim) or a test reaches the monitor and its reply comes back.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "include/sm_request.h"
#include "include/version.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"

#define VSM_SRC "src\\mon\\vsm"

constexpr UCHAR MON_VSM_PROVIDER_ID = 18;
constexpr KPRIORITY kMonVsmThreadPriority = 21;

// ---- The provider framework's records, as far as the monitor uses them ----

constexpr int kProviderCallbackSlots = 7;
constexpr ULONG PROVIDER_RUN_IN_DPC = 0;
constexpr ULONG PROVIDER_RUN_IN_WORKER = 1;

using ProviderPacketCallback = void (*)(PVOID providerContext, PVOID logicalDeviceContext, IopPacketDescriptor* packet);
using ProviderResetCallback = void (*)(PVOID providerContext, PVOID logicalDeviceContext);

struct ProviderCallbackEntry {
    PVOID callback;  // a ProviderPacketCallback, or for slot 6 a ProviderResetCallback
    ULONG runMode;   // PROVIDER_RUN_*
};

struct ProviderCallbackTable {
    ProviderCallbackEntry entries[kProviderCallbackSlots];
    PVOID tackTimeoutCallback;
};

constexpr int kProviderNameChars = 32;

// One logical-device record of the provider's registry tree.
struct ProviderLogicalDeviceRecord {
    LIST_ENTRY listLinks;
    WCHAR name[kProviderNameChars];  // the subkey's name, terminated
    ULONG logicalDeviceType;
    ULONG logicalDeviceInstance;
};

struct ProviderRegistryInfo {
    UCHAR clientId;
    WCHAR clientName[kProviderNameChars];
    LIST_ENTRY logicalDevices;  // ProviderLogicalDeviceRecord
};

// ---- The provider's state on one IOP ----

struct MonVsmState : platform::ImageData {
    bool registered = false;
    PVOID providerHandle = nullptr;
    PVOID logicalDeviceHandle = nullptr;
    ProviderRegistryInfo* registryInfo = nullptr;
    ProviderLogicalDeviceRecord* logicalDevice = nullptr;

    // The request queue: packets linked through their list links, in arrival order.
    KSPIN_LOCK queueLock = 0;
    LIST_ENTRY queue{};
    KEVENT queueEvent{};
    // Element removal's completion events (element control).
    KEVENT removalEvents[2]{};
    // CE operating-system control's busy word (CE operating-system control).
    volatile LONG ceOsControlBusy = 0;

    // For the operator's and the tests' view.
    KPRIORITY threadPriority = 0;
    ULONG requestsServed = 0;
    ULONG lastFunctionServed = 0;
    ULONG requestsDropped = 0;  // data1 too short for a request header: nothing to answer
    ULONG repliesReleased = 0;  // one-way, or not transmitted
};

MonVsmState& MonVsm();

// Called by the SCP control thread at its start: TRUE once the provider is registered, its one
// logical device registered and the provider activated; FALSE when the registry tree does not
// hold exactly one logical device.
BOOLEAN MonVsm_Register();
void MonVsm_Thread(PVOID context);
// Serves one request packet: finds the handler of its function code; every path replies or
// releases the packet.
void MonVsm_Dispatch(IopPacketDescriptor* packet);
void MonVsm_ReplyError(IopPacketDescriptor* packet, NTSTATUS status);
void MonVsm_TransmitReply(IopPacketDescriptor* packet);

// ---- Seams: the provider framework's calls, until the DSL exists ------------------------------
//
// RegisterProvider reads the provider's key (ClientId, ClientName, LogicalDeviceList and each
// listed logical device's type and instance) into a ProviderRegistryInfo from pool; a key that
// cannot be read or a ClientId other than the id stops the IOP as the DSL would.
// ActivateProvider registers the provider as a monitor client under its id; the receive routine
// hands system-management requests (transaction id 4) to slot 0 and anything else to slot 1.
// TransmitPacket takes the reply: recorded, shown to the reply observer, and released.
PVOID VlxPapi_RegisterProviderSeam(UCHAR providerId, PCWSTR registryPath, PVOID userContext, const VersionStamp* stamp,
                                   const ProviderCallbackTable* callbacks, ProviderRegistryInfo** registryInfo);
PVOID VlxPapi_RegisterLogicalDeviceSeam(PVOID logicalDeviceContext, ProviderLogicalDeviceRecord* record,
                                        ULONG logicalDeviceId, ULONG secondValue, ULONG initialState,
                                        PVOID logicalDeviceCallback, PVOID* physicalDevice);
void VlxPapi_ActivateProviderSeam(PVOID providerHandle);
NTSTATUS VlxPapi_TransmitPacketSeam(PVOID providerHandle, PVOID logicalDeviceHandle, IopPacketDescriptor* packet,
                                    ULONG timeout);

// A reply as the seam took it.
struct VsmReplyRecord {
    SmRequestHeader header;
    ULONG transactionMessageId = 0;
    ULONG packetLength = 0;
    ULONG data1Length = 0;
    std::vector<std::uint8_t> data2;
};

struct PapiSeamState : platform::ImageData {
    UCHAR providerId = 0;
    std::u16string registryPath;
    ProviderCallbackTable callbacks{};
    PVOID userContext = nullptr;
    bool activated = false;
    ULONG logicalDeviceId = 0;
    ULONG logicalDeviceSecond = 0;
    ULONG logicalDeviceState = 0;
    bool logicalDeviceRegistered = false;
    ULONG handle = 0;  // what the handles point at

    std::vector<VsmReplyRecord> replies;
    // What TransmitPacket answers (a failure leaves the packet with the monitor).
    NTSTATUS transmitAnswer = STATUS_SUCCESS;
    ULONG transmitRefusals = 0;
    // Told of each reply taken (the runner prints it on the timeline).
    std::function<void(const VsmReplyRecord&)> replyObserver;
};

PapiSeamState& PapiSeam();

// A system-management request as the DSL would hand it to the monitor: a packet with data1 of
// 132 bytes (a zero prefix, the header, 4 bytes) and the blocks as data2, given to the provider's
// slot-0 callback from the calling thread (passive level, a thread of the IOP). STATUS_VLX_NO_MEMORY
// when no packet is free; STATUS_VLX_NOT_ACTIVE before the provider is activated.
// `node` is the node the request came from: this IOP when 0 (the CEs' service sends from node 5).
NTSTATUS VlxPapi_SubmitVsmRequestSeam(const SmRequestHeader& header, std::span<const std::uint8_t> blocks,
                                      BOOLEAN oneWay = FALSE, ULONG node = 0);
// The same with a packet the caller built (which the monitor then owns).
NTSTATUS VlxPapi_SubmitVsmPacketSeam(IopPacketDescriptor* packet);
