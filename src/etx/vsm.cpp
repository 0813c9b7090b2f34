// The link transport's system-management functions: statistics, port information and the
// parameter values in force, answered in the request packet itself.
#include <cstring>

#include "src/etx/etx.h"

namespace {

constexpr ULONG kFunctionStatistics = 184501;
constexpr ULONG kFunctionPortInfo = 184502;
constexpr ULONG kFunctionParameters = 184503;
constexpr ULONG kCodeStatistics = 180039;
constexpr ULONG kCodePortInfo = 180040;
constexpr ULONG kCodeParameters = 180058;
constexpr ULONG kStatisticsBytes = 92;
constexpr ULONG kPortInfoBytes = 264;
constexpr ULONG kParametersBytes = 48;
constexpr std::size_t kNameChars = 50;
constexpr std::size_t kNameCopied = 48;

std::size_t WideLength(const WCHAR* text, std::size_t max) {
    std::size_t n = 0;
    while (n < max && text[n] != 0) ++n;
    return n;
}

void FillStatistics(const EtxAdapter* a, std::uint8_t* out) {
    const auto* counters = reinterpret_cast<const ULONG*>(&a->stats);
    for (ULONG i = 0; i < kEtxStatisticsCounters; ++i) Eth_PutU32(out + 4 * i, counters[i]);
}

void FillPortInfo(const EtxAdapter* a, std::uint8_t* out) {
    Eth_CopyWide(out, a->vendorDescription, WideLength(a->vendorDescription, kEtxVendorChars), kNameCopied);
    out += 2 * kNameChars;
    Eth_CopyWide(out, a->adapterName.Buffer, a->adapterName.Length / sizeof(WCHAR), kNameCopied);
    out += 2 * kNameChars;
    std::memcpy(out, a->currentAddress, 6);
    std::memcpy(out + 6, a->permanentAddress, 6);
    std::memcpy(out + 12, a->peerAddress, 6);
    out += 20;
    const ULONG words[] = {a->peerIopId, a->ownCircuitId, a->peerCircuitId, a->pathState,
                           a->circuitFlags, a->framesInWindow, a->packetNumber};
    for (ULONG w : words) {
        Eth_PutU32(out, w);
        out += 4;
    }
}

void FillParameters(const EtxAdapter* a, std::uint8_t* out) {
    const EtxDriverContext* c = a->context;
    const ULONG words[] = {a->heartbeatInterval, a->circuitTimeout,    a->maxTransmitRetries,
                           a->transmitTimeout,   a->sendWindowSize,    c->sendFrameCount,
                           c->receiveFrameCount, c->bufferDescriptorCount};
    for (ULONG w : words) {
        Eth_PutU32(out, w);
        out += 4;
    }
}

// Clears the reported counters and restarts the error check from them.
void ClearStatistics(EtxAdapter* a) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    const ULONG timerAcks = a->ackTimerSent;
    std::memset(&a->stats, 0, sizeof a->stats);
    a->ackTimerSent = timerAcks;
    for (ULONG& r : a->checkReference) r = 0;
    KeReleaseSpinLock(&a->lock, irql);
}

}  // namespace

NTSTATUS EtxVsmRequest(PVOID adapterContext, IopPacketDescriptor* packet) {
    auto* a = static_cast<EtxAdapter*>(adapterContext);
    SmRequestHeader header;
    if (a == nullptr || packet == nullptr || !Eth_SmReadHeader(packet, &header)) return STATUS_VLX_VSM_BAD_REQUEST_RECORD;

    EthSmAnswer answer;
    const NTSTATUS check = Eth_SmCheckFunction(header, kFunctionStatistics, kFunctionParameters);
    const ULONG action = header.messageFlags & SM_ACTION_MASK;
    const bool show = (action & SM_ACTION_SHOW) != 0;
    if (!NT_SUCCESS(check)) {
        answer.status = check;
    } else if (show && header.messageFunctionCode == kFunctionStatistics) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodeStatistics, SM_PARAMETER_STRUCTURE, kStatisticsBytes};
    } else if (show && header.messageFunctionCode == kFunctionPortInfo) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodePortInfo, SM_PARAMETER_STRUCTURE, kPortInfoBytes};
    } else if (show && header.messageFunctionCode == kFunctionParameters) {
        answer = EthSmAnswer{EthSmAnswer::Data, STATUS_SUCCESS, kCodeParameters, SM_PARAMETER_STRUCTURE, kParametersBytes};
    } else if ((action & SM_ACTION_RESET) != 0 && header.messageFunctionCode == kFunctionStatistics) {
        ClearStatistics(a);
        answer = EthSmAnswer{EthSmAnswer::Empty, STATUS_SUCCESS};
    } else {
        answer.status = STATUS_VLX_VSM_ACTION_NOT_SUPPORTED;
    }
    const ULONG function = header.messageFunctionCode;
    Eth_SmFrameReply(kEtxIdentity, packet, header, answer, [a, function](std::uint8_t* out) {
        if (function == kFunctionStatistics) FillStatistics(a, out);
        if (function == kFunctionPortInfo) FillPortInfo(a, out);
        if (function == kFunctionParameters) FillParameters(a, out);
    });
    return STATUS_SUCCESS;
}
