// Routines that the IOP link transport (VlxEtx) and the datagram service (VlxDgs) share: the
// completion of a binding's open, close, reset and request, the NDIS request with its retries,
// closing a binding, the event routine and the framing of system-management replies. Each driver
// calls them with its own identity (component id, source name, event codes). They are inline so
// that both driver libraries can carry them without sharing a symbol.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "include/packet_header.h"
#include "include/sm_request.h"
#include "include/status.h"
#include "include/transaction.h"
#include "platform/ndis/ndis.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"

// Who a shared routine works for.
struct EthDriverIdentity {
    ULONG componentId;
    const WCHAR* sourceName;   // zero-terminated
    ULONG sourceNameBytes;     // terminator included
    ULONG requestFailedEvent;  // an NDIS request failed after its retries
    const char* sourceFile;    // for fatal reports
};

// What the open, close, reset and request completions of one binding report to the routine
// that waits for them.
struct EthBinding {
    NDIS_HANDLE handle = nullptr;
    KEVENT completion{};
    NDIS_STATUS completionStatus = NDIS_STATUS_SUCCESS;
};

// Attempts of an NDIS request and the pauses between them.
constexpr int kEthRequestAttempts = 20;
constexpr LONGLONG kEthRequestRetryMs = 250;
constexpr LONGLONG kEthRequestResetRetryMs = 500;

// System-management reply framing.
constexpr ULONG kEthSmReplyMessageId = 5;
constexpr ULONG kEthSmFistFlags = SM_FLAG_FIST_MODE_1 | SM_ACTION_FORCE | SM_FLAG_FIST_MODE_2;

// The completion handlers of open, close, reset and request: status stored, event set.
inline void Eth_CompleteCall(EthBinding& binding, NDIS_STATUS status) {
    binding.completionStatus = status;
    KeSetEvent(&binding.completion, 0, FALSE);
}

// The event routine: element 0, the driver's source and component, the data as dump data,
// to the event log and to the CEs. A post refused as an invalid argument is a broken event
// buffer, which stops the IOP.
inline NTSTATUS Eth_PostEvent(const EthDriverIdentity& who, ULONG code, ULONG dataBytes, const void* data) {
    PVOID body = nullptr;
    NTSTATUS status = VlxEvtP_GetEventBuffer(0, &body);
    if (!NT_SUCCESS(status) || body == nullptr) return NT_SUCCESS(status) ? STATUS_VLX_NO_MEMORY : status;
    VlxEvtP_SetRequiredEventFields(body, 0, who.sourceNameBytes, who.sourceName, who.componentId, code, 0);
    status = VlxEvtP_PostEventBuffer(0, body, 0, 0, dataBytes, dataBytes != 0 ? const_cast<void*>(data) : nullptr, 0, 0,
                                     nullptr);
    if (status == STATUS_VLX_INVALID_ARGUMENT) {
        VlxFh_BugCheck(who.componentId, __LINE__, who.sourceFile, STATUS_VLX_INTERNAL_ERROR,
                       static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT)));
    }
    return status;
}

inline NTSTATUS Eth_PostEventStatus(const EthDriverIdentity& who, ULONG code, NTSTATUS value) {
    const ULONG v = static_cast<ULONG>(value);
    return Eth_PostEvent(who, code, 4, &v);
}

// Waits at passive level for the binding's completion; a failed wait stops the IOP.
inline NDIS_STATUS Eth_WaitCompletion(const EthDriverIdentity& who, EthBinding& binding) {
    const NTSTATUS wait = KeWaitForSingleObject(&binding.completion, Executive, KernelMode, FALSE, nullptr);
    if (wait != STATUS_SUCCESS) {
        VlxFh_BugCheck(who.componentId, __LINE__, who.sourceFile, STATUS_VLX_INTERNAL_ERROR,
                       static_cast<ULONG_PTR>(static_cast<ULONG>(wait)));
    }
    return binding.completionStatus;
}

// The statuses with which a request is not tried again.
inline bool Eth_RequestStatusIsFinal(NDIS_STATUS status) {
    switch (status) {
        case NDIS_STATUS_SUCCESS:
        case NDIS_STATUS_INVALID_LENGTH:
        case NDIS_STATUS_INVALID_DATA:
        case NDIS_STATUS_BUFFER_TOO_SHORT:
        case NDIS_STATUS_INVALID_OID:
        case NDIS_STATUS_NOT_SUPPORTED:
        case NDIS_STATUS_MULTICAST_FULL:
            return true;
        default:
            return false;
    }
}

// Issues a request, waiting for it when it pends; statuses other than the final ones are tried
// again after 250 ms (500 ms while the adapter resets), 20 attempts in all. A failure left after
// them is posted with the driver's request-failed event.
inline NDIS_STATUS Eth_NdisRequest(const EthDriverIdentity& who, EthBinding& binding, NDIS_REQUEST* request) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    for (int attempt = 1; attempt <= kEthRequestAttempts; ++attempt) {
        KeClearEvent(&binding.completion);
        NdisRequest(&status, binding.handle, request);
        if (status == NDIS_STATUS_PENDING) status = Eth_WaitCompletion(who, binding);
        if (Eth_RequestStatusIsFinal(status)) break;
        if (attempt == kEthRequestAttempts) break;
        LARGE_INTEGER pause;
        pause.QuadPart = -(status == NDIS_STATUS_RESET_IN_PROGRESS ? kEthRequestResetRetryMs : kEthRequestRetryMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    if (status != NDIS_STATUS_SUCCESS) Eth_PostEventStatus(who, who.requestFailedEvent, status);
    return status;
}

inline NDIS_STATUS Eth_Query(const EthDriverIdentity& who, EthBinding& binding, NDIS_OID oid, void* buffer,
                             UINT lengthBytes, UINT* writtenBytes = nullptr) {
    NDIS_REQUEST request{};
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = oid;
    request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = lengthBytes;
    const NDIS_STATUS status = Eth_NdisRequest(who, binding, &request);
    if (writtenBytes != nullptr) *writtenBytes = request.DATA.QUERY_INFORMATION.BytesWritten;
    return status;
}

inline NDIS_STATUS Eth_Set(const EthDriverIdentity& who, EthBinding& binding, NDIS_OID oid, void* buffer,
                           UINT lengthBytes) {
    NDIS_REQUEST request{};
    request.RequestType = NdisRequestSetInformation;
    request.DATA.SET_INFORMATION.Oid = oid;
    request.DATA.SET_INFORMATION.InformationBuffer = buffer;
    request.DATA.SET_INFORMATION.InformationBufferLength = lengthBytes;
    return Eth_NdisRequest(who, binding, &request);
}

// ---- Linkage names, read from the registry ----

// Copies one `Bind` name (a REG_SZ whose length counts the terminator the registry delivers) into
// a zero-terminated string of the driver's pool.
inline NTSTATUS Eth_CopyBindName(const void* data, ULONG lengthBytes, ULONG poolTag, UNICODE_STRING& name) {
    ULONG chars = lengthBytes / sizeof(WCHAR);
    const auto* text = static_cast<const WCHAR*>(data);
    while (chars > 0 && text[chars - 1] == 0) --chars;
    const ULONG bytes = chars * sizeof(WCHAR);
    auto* copy = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), poolTag));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, text, bytes);
    copy[chars] = 0;
    name = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(WCHAR)), copy};
    return STATUS_SUCCESS;
}

inline void Eth_FreeName(UNICODE_STRING& name, ULONG poolTag) {
    if (name.Buffer != nullptr) ExFreePoolWithTag(name.Buffer, poolTag);
    name = UNICODE_STRING{};
}

// Called once the Linkage rows have been read: a missing Parameters key after them only means
// that every value takes its default.
inline NTSTATUS Eth_LinkageReadRoutine(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID entryContext) {
    *static_cast<bool*>(entryContext) = true;
    return STATUS_SUCCESS;
}

// Closes the binding and waits for the close to complete.
inline void Eth_CloseBinding(const EthDriverIdentity& who, EthBinding& binding) {
    if (binding.handle == nullptr) return;
    KeClearEvent(&binding.completion);
    NDIS_STATUS status;
    NdisCloseAdapter(&status, binding.handle);
    if (status == NDIS_STATUS_PENDING) Eth_WaitCompletion(who, binding);
    binding.handle = nullptr;
}

// Opens `name` for 802.3 with `context` as the binding context; the open error status stands
// for a failed open.
inline NDIS_STATUS Eth_OpenBinding(const EthDriverIdentity& who, EthBinding& binding, NDIS_HANDLE protocol,
                                   NDIS_HANDLE context, UNICODE_STRING* name) {
    KeInitializeEvent(&binding.completion, NotificationEvent, FALSE);
    NDIS_MEDIUM medium = NdisMedium802_3;
    UINT selected = 0;
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    NDIS_STATUS status;
    NdisOpenAdapter(&status, &openError, &binding.handle, &selected, &medium, 1, protocol, context, name, 0, nullptr);
    if (status == NDIS_STATUS_PENDING) status = Eth_WaitCompletion(who, binding);
    if (status == NDIS_STATUS_OPEN_FAILED) status = openError;
    if (status != NDIS_STATUS_SUCCESS) {
        if (binding.handle != nullptr) Eth_CloseBinding(who, binding);
        binding.handle = nullptr;
    }
    return status;
}

// ---- System-management replies ----

// What a driver's function asks of the framing: a data reply of `dataBytes` under `code` and
// `flags`, filled by `fill`; a reply without a parameter; or an error.
struct EthSmAnswer {
    enum Kind { Data, Empty, Error } kind = Error;
    NTSTATUS status = STATUS_VLX_INVALID_ARGUMENT;
    ULONG code = 0;
    ULONG flags = SM_PARAMETER_STRUCTURE;
    ULONG dataBytes = 0;
};

// Reads the request's header (32 bytes into data1); false when data1 cannot hold it.
inline bool Eth_SmReadHeader(const IopPacketDescriptor* packet, SmRequestHeader* header) {
    const ULONG length = packet->transaction.data1Length;
    if (packet->data1.buffer == nullptr || length < SM_REQUEST_HEADER_OFFSET + SmRequestHeader::kSize ||
        packet->data1.lengthBytes < SM_REQUEST_HEADER_OFFSET + SmRequestHeader::kSize) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
    return NT_SUCCESS(SmRequestHeader::Decode(std::span<const std::uint8_t>(bytes, SmRequestHeader::kSize), header));
}

inline void Eth_SmWriteHeader(IopPacketDescriptor* packet, const SmRequestHeader& header) {
    auto* bytes = static_cast<std::uint8_t*>(packet->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
    header.Encode(std::span<std::uint8_t>(bytes, SmRequestHeader::kSize));
}

// Frames the answer into the packet and, unless the request is one-way, turns the packet into
// the reply. `fill` writes the data (already zeroed) of a data reply. A failed resize of data2
// stops the IOP.
template <class Fill>
void Eth_SmFrameReply(const EthDriverIdentity& who, IopPacketDescriptor* packet, SmRequestHeader& header,
                      EthSmAnswer answer, Fill&& fill) {
    if (answer.kind == EthSmAnswer::Data) {
        const ULONG blockBytes = static_cast<ULONG>(SmParameterHeader::kSize) + answer.dataBytes;
        // The reply space the request offers.
        if (packet->transaction.responseData2Capacity < blockBytes) {
            answer = EthSmAnswer{EthSmAnswer::Error, STATUS_VLX_VSM_REPLY_TOO_SMALL};
            header.messageFlags |= SM_FLAG_ERROR_REPLY;
            header.messageResponseCode = static_cast<ULONG>(answer.status);
            header.messageParameterCount = 0;
            header.messageBlockSize = blockBytes;
        } else {
            const NTSTATUS status = VlxIopx_ReallocateData2Buffer(packet, blockBytes, BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr);
            if (!NT_SUCCESS(status)) {
                VlxFh_BugCheck(who.componentId, __LINE__, who.sourceFile, status, blockBytes);
            }
            auto* out = static_cast<std::uint8_t*>(packet->data2.buffer);
            std::memset(out, 0, blockBytes);
            SmParameterHeader parameter;
            parameter.code = answer.code;
            parameter.flags = answer.flags;
            parameter.padBytes = 0;
            parameter.length = answer.dataBytes;
            parameter.Encode(std::span<std::uint8_t>(out, SmParameterHeader::kSize));
            fill(out + SmParameterHeader::kSize);
            packet->transaction.data2Length = blockBytes;
            header.messageFlags |= SM_FLAG_SUCCESS_REPLY;
            header.messageBlockSize = blockBytes;
            header.messageFunctionCode = SM_FUNCTION_REPLY;
            header.messageParameterCount = 1;
            header.messageResponseCode = 0;
        }
    } else if (answer.kind == EthSmAnswer::Empty) {
        header.messageFlags |= SM_FLAG_SUCCESS_REPLY;
        header.messageBlockSize = 0;
        header.messageFunctionCode = SM_FUNCTION_REPLY;
        header.messageParameterCount = 0;
        header.messageResponseCode = 0;
    } else {
        header.messageFlags |= SM_FLAG_ERROR_REPLY;
        header.messageResponseCode = static_cast<ULONG>(answer.status);
        header.messageParameterCount = 0;
        header.messageBlockSize = 0;
    }
    if (answer.kind != EthSmAnswer::Data) {
        // No data goes back with an error or an empty reply.
        if (packet->data2.buffer != nullptr || packet->transaction.data2Length != 0) {
            VlxIopx_ReallocateData2Buffer(packet, 0, BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr);
        }
        packet->transaction.data2Length = 0;
    }
    Eth_SmWriteHeader(packet, header);
    if (packet->header.routingWord.OneWay()) return;
    packet->transaction.transactionMessageId = kEthSmReplyMessageId;
    packet->transaction.status = 0;
    packet->header.length =
        static_cast<ULONG>(TransactionHeader::kSize) + packet->transaction.data1Length + packet->transaction.data2Length;
}

// The checks every driver's functions share: fault-insertion modes and functions outside the
// driver's range are not supported; the driver then decides the actions of its own functions.
inline NTSTATUS Eth_SmCheckFunction(const SmRequestHeader& header, ULONG firstFunction, ULONG lastFunction) {
    if (header.messageFlags & kEthSmFistFlags) return STATUS_VLX_UNSUPPORTED_FUNCTION;
    if (header.messageFunctionCode < firstFunction || header.messageFunctionCode > lastFunction) {
        return STATUS_VLX_UNSUPPORTED_FUNCTION;
    }
    return STATUS_SUCCESS;
}

// Copies a wide string of at most `maxChars` characters into `out` (room for 50, zero-filled).
inline void Eth_CopyWide(std::uint8_t* out, const WCHAR* text, std::size_t chars, std::size_t maxChars) {
    const std::size_t n = std::min(chars, maxChars);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(text[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

inline void Eth_PutU32(std::uint8_t* out, ULONG value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

inline ULONG Eth_GetU32(const std::uint8_t* in) {
    return static_cast<ULONG>(in[0]) | (static_cast<ULONG>(in[1]) << 8) | (static_cast<ULONG>(in[2]) << 16) |
           (static_cast<ULONG>(in[3]) << 24);
}
