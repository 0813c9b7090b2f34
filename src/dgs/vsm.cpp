// The datagram service's system-management functions: per-adapter counters and port
// information, and the parameter values, answered in the request packet itself.
#include <cstring>

#include "src/dgs/dgs.h"

namespace {

// Answers system-management requests by checking the header, choosing an answer and letting
// Eth_SmFrameReply build the reply in the same packet. The chosen answer carries the reply's code,
// kind and size, and the lambda passed along writes the body. Sizes and body are derived
// separately, so the byte constants must match what the lambda writes. Counters and port
// information are one record per adapter in list order, while the parameters are a single record
// for the whole driver.
constexpr ULONG kFunctionCounters = 186501;
constexpr ULONG kFunctionPortInfo = 186502;
constexpr ULONG kFunctionParameters = 186503;
constexpr ULONG kCodeCounters = 180055;
constexpr ULONG kCodePortInfo = 180056;
constexpr ULONG kCodeParameters = 180057;
// Both per-adapter records open with 200 bytes of names, which leaves 40 bytes here for counters
// and 12 in the port record for two 6-byte addresses.
constexpr ULONG kCountersBytes = 240;
constexpr ULONG kPortInfoBytes = 212;
constexpr ULONG kParametersBytes = 20;
constexpr std::size_t kNameChars = 50;
constexpr std::size_t kNameCopied = 48;

std::size_t WideLength(const WCHAR* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

// Vendor description and adapter name, 50 wide characters each.
std::uint8_t* FillNames(const DgsAdapter* a, std::uint8_t* out) {
    // At most 48 of the 50 characters in a field are copied. The second name therefore starts at
    // byte 100 whatever the length of the first.
    Eth_CopyWide(out, a->vendorDescription, WideLength(a->vendorDescription, kDgsVendorChars), kNameCopied);
    Eth_CopyWide(out + 2 * kNameChars, a->adapterName.Buffer, a->adapterName.Length / sizeof(WCHAR), kNameCopied);
    return out + 4 * kNameChars;
}

ULONG OpenAdapters(const DgsDriverContext* c) {
    ULONG n = 0;
    for (const DgsAdapter* a = c->adapters; a != nullptr; a = a->next) ++n;
    return n;
}

}  // namespace

// Only an unreadable request gives an error return. Once the header has been read, a refusal
// travels in answer.status and the function itself returns success.
NTSTATUS DgsVsmRequest(PVOID driverContext, IopPacketDescriptor* packet) {
    auto* c = static_cast<DgsDriverContext*>(driverContext);
    SmRequestHeader header;
    if (c == nullptr || packet == nullptr || !Eth_SmReadHeader(packet, &header)) return STATUS_VLX_VSM_BAD_REQUEST_RECORD;

    EthSmAnswer answer;
    const NTSTATUS check = Eth_SmCheckFunction(header, kFunctionCounters, kFunctionParameters);
    const ULONG action = header.messageFlags & SM_ACTION_MASK;
    const bool show = (action & SM_ACTION_SHOW) != 0;
    const ULONG adapters = OpenAdapters(c);
    const ULONG function = header.messageFunctionCode;
    if (!NT_SUCCESS(check)) {
        answer.status = check;
    } else if (show && function == kFunctionCounters) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodeCounters, SM_PARAMETER_LIST, kCountersBytes * adapters};
    } else if (show && function == kFunctionPortInfo) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodePortInfo, SM_PARAMETER_LIST, kPortInfoBytes * adapters};
    } else if (show && function == kFunctionParameters) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodeParameters, SM_PARAMETER_STRUCTURE, kParametersBytes};
    } else if ((action & SM_ACTION_RESET) != 0 && function == kFunctionCounters) {
        for (DgsAdapter* a = c->adapters; a != nullptr; a = a->next) {
            KIRQL irql;
            // The counters are cleared under the adapter's own lock, one adapter at a time, so no
            // two adapter locks are held together.
            KeAcquireSpinLock(&a->lock, &irql);
            std::memset(&a->counters, 0, sizeof a->counters);
            KeReleaseSpinLock(&a->lock, irql);
        }
        answer = EthSmAnswer{EthSmAnswer::Empty, STATUS_SUCCESS};
    } else {
        answer.status = STATUS_VLX_VSM_ACTION_NOT_SUPPORTED;
    }
    Eth_SmFrameReply(kDgsIdentity, packet, header, answer, [c, function](std::uint8_t* out) {
        if (function == kFunctionParameters) {
            // Five ULONGs make up the 20 bytes of kParametersBytes, and their order here is their
            // order in the reply.
            const ULONG words[] = {c->boundAdapters, c->openAdapters, c->maxTransmitRetries, c->sendFramesTotal,
                                   c->receiveFramesTotal};
            for (ULONG w : words) {
                Eth_PutU32(out, w);
                out += 4;
            }
            return;
        }
        for (const DgsAdapter* a = c->adapters; a != nullptr; a = a->next) {
            std::uint8_t* at = FillNames(a, out);
            if (function == kFunctionCounters) {
                // The counter structure is read as consecutive ULONGs, so its field order is the
                // reply's order.
                const auto* counters = reinterpret_cast<const ULONG*>(&a->counters);
                for (ULONG i = 0; i < kDgsCounterCount; ++i) Eth_PutU32(at + 4 * i, counters[i]);
                out += kCountersBytes;
            } else {
                std::memcpy(at, a->currentAddress, 6);
                std::memcpy(at + 6, a->permanentAddress, 6);
                out += kPortInfoBytes;
            }
        }
    });
    return STATUS_SUCCESS;
}
