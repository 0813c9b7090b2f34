// The ZIC transport's system-management routine: the monitor's provider hands it every request of
// the transport's two function ranges (fault insertion from 185000, control functions from
// 185500), and the routine answers in the request packet itself. The monitor transmits the packet
// afterwards, whatever the routine returns.
//
// The request's header lies 32 bytes into data1 (behind the forwarding device's prefix); data2,
// when present, holds the request's parameter blocks, and a reply's one block goes back in it.
#include <bit>
#include <cstring>

#include "include/sm_request.h"
#include "platform/nt/rtl.h"
#include "src/zicx/zicx.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the reply blocks are written in host order");

constexpr ULONG kFaultInsertionFirst = 185000;
constexpr ULONG kFaultInsertionBound = 185500;
constexpr ULONG kReplyMessageId = 5;
// PacketHeader length of a reply without data: the TransactionHeader and the request's data1.
constexpr ULONG kReplyBaseLength = TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH;  // 168

constexpr ULONG kCountersStructure = 180061;
constexpr ULONG kCreditStatisticsStructure = 180069;
constexpr ULONG kTrafficStatisticsStructure = 180073;
constexpr ULONG kDebugStructure = 180070;
constexpr ULONG kBreakpointsStructure = 180071;
constexpr ULONG kCreditStatisticsBytes = 156;
constexpr ULONG kTrafficStatisticsBytes = 112;

// The request being answered: the transport, the packet, and the header as read from data1.
struct Request {
    ZicxState& z;
    IopPacketDescriptor* packet;
    SmRequestHeader header;
};

void WriteHeader(Request& r) {
    auto* bytes = static_cast<std::uint8_t*>(r.packet->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
    r.header.Encode(std::span<std::uint8_t>(bytes, SmRequestHeader::kSize));
    r.packet->transaction.transactionMessageId = kReplyMessageId;
}

void ReleaseData2(Request& r) {
    VlxIopx_ReallocateData2Buffer(r.packet, 0, BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr);
    r.packet->transaction.data2Length = 0;
}

NTSTATUS ReplyError(Request& r, NTSTATUS status) {
    r.header.messageFlags |= SM_FLAG_ERROR_REPLY;
    r.header.messageResponseCode = static_cast<ULONG>(status);
    r.header.messageParameterCount = 0;
    r.header.messageBlockSize = 0;
    ReleaseData2(r);
    r.packet->header.length = kReplyBaseLength;
    WriteHeader(r);
    return status;
}

NTSTATUS ReplyEmpty(Request& r) {
    ReleaseData2(r);
    r.header.messageParameterCount = 0;
    r.header.messageBlockSize = 0;
    r.header.messageResponseCode = 0;
    r.header.messageFlags |= SM_FLAG_SUCCESS_REPLY;
    r.header.messageFunctionCode = SM_FUNCTION_REPLY;
    r.packet->header.length = r.packet->transaction.data1Length + TransactionHeader::kSize;
    WriteHeader(r);
    return STATUS_SUCCESS;
}

// One block {structure, flags, 0, dataBytes} and its data, which `fill` writes into zeroed bytes.
template <class Fill>
NTSTATUS ReplyData(Request& r, ULONG structure, ULONG flags, ULONG dataBytes, Fill&& fill) {
    const ULONG n = static_cast<ULONG>(SmParameterHeader::kSize) + dataBytes;
    const NTSTATUS s = VlxIopx_ReallocateData2Buffer(r.packet, n, BUFFER_ADDRESS_SYSTEM_VIRTUAL, nullptr);
    if (!NT_SUCCESS(s)) return ReplyError(r, s);
    auto* out = static_cast<std::uint8_t*>(r.packet->data2.buffer);
    std::memset(out, 0, n);
    r.packet->transaction.data2Length = n;
    SmParameterHeader block;
    block.code = structure;
    block.flags = flags;
    block.padBytes = 0;
    block.length = dataBytes;
    block.Encode(std::span<std::uint8_t>(out, SmParameterHeader::kSize));
    fill(out + SmParameterHeader::kSize);
    r.header.messageParameterCount = 1;
    r.header.messageBlockSize = n;
    r.header.messageResponseCode = 0;
    r.header.messageFlags |= SM_FLAG_SUCCESS_REPLY;
    r.header.messageFunctionCode = SM_FUNCTION_REPLY;
    r.packet->header.length = kReplyBaseLength + n;
    WriteHeader(r);
    return STATUS_SUCCESS;
}

void Put32(std::uint8_t*& at, ULONG v) {
    std::memcpy(at, &v, 4);
    at += 4;
}
void Put64(std::uint8_t*& at, ULONGLONG v) {
    std::memcpy(at, &v, 8);
    at += 8;
}

// ---- The functions ----

NTSTATUS Counters(Request& r) {
    ZicxState& z = r.z;
    if (r.header.messageFlags & SM_ACTION_SHOW) {
        return ReplyData(r, kCountersStructure, SM_PARAMETER_STRUCTURE, sizeof(ZicxCounters),
                         [&](std::uint8_t* out) { std::memcpy(out, &z.counters, sizeof z.counters); });
    }
    if (r.header.messageFlags & SM_ACTION_RESET) {
        std::memset(&z.counters, 0, sizeof z.counters);
        return ReplyEmpty(r);
    }
    return ReplyError(r, STATUS_ZICX_NOT_BUILT);
}

// The pools' state as it stands; read without their locks.
NTSTATUS CreditStatistics(Request& r) {
    const ZicxState& z = r.z;
    if ((r.header.messageFlags & SM_ACTION_SHOW) == 0) return ReplyError(r, STATUS_ZICX_NOT_BUILT);
    return ReplyData(r, kCreditStatisticsStructure, SM_PARAMETER_STRUCTURE, kCreditStatisticsBytes, [&](std::uint8_t* out) {
        for (int c = 0; c < kZicxClasses; ++c) {
            for (int s = 0; s < 3; ++s) Put32(out, z.classes[c].freeBuffers[s]);
        }
        for (int c = 0; c < kZicxClasses; ++c) {
            for (int s = 0; s < 3; ++s) Put32(out, z.classes[c].unsentCredits[s]);
        }
        for (int c = 0; c < kZicxClasses; ++c) {
            for (int s = 0; s < 3; ++s) Put32(out, z.classes[c].bufferCount[s]);
        }
        for (int c = 0; c < kZicxClasses; ++c) {
            for (int s = 0; s < 3; ++s) Put32(out, z.classes[c].capacity[s]);
        }
        for (int c = 0; c < kZicxClasses; ++c) Put32(out, z.classes[c].creditRequests);
    });
}

NTSTATUS TrafficStatistics(Request& r) {
    const ZicxState& z = r.z;
    if ((r.header.messageFlags & SM_ACTION_SHOW) == 0) return ReplyError(r, STATUS_ZICX_NOT_BUILT);
    return ReplyData(r, kTrafficStatisticsStructure, SM_PARAMETER_STRUCTURE, kTrafficStatisticsBytes, [&](std::uint8_t* out) {
        for (int c = 0; c < kZicxClasses; ++c) {
            const ZicxPoolClass& pc = z.classes[c];
            Put64(out, pc.bytesSent);
            Put64(out, pc.messagesSent);
            Put64(out, pc.bytesReceived);
            Put64(out, pc.messagesReceived);
        }
        for (int c = 0; c < kZicxClasses; ++c) Put32(out, z.classes[c].creditRequests);
        Put32(out, static_cast<ULONG>(z.credit.messages));  // credit messages sent
    });
}

// Show, set or reset one word. A set takes the first data word of the request's first parameter
// block; a request without that block is refused and the word stays as it was.
NTSTATUS Word(Request& r, ULONG& word, ULONG structure) {
    const ULONG flags = r.header.messageFlags;
    if (flags & SM_ACTION_SHOW) {
        const ULONG value = word;
        return ReplyData(r, structure, 0, sizeof(ULONG), [&](std::uint8_t* out) { Put32(out, value); });
    }
    if (flags & SM_ACTION_SET) {
        constexpr ULONG kFirstValueEnd = SmParameterHeader::kSize + sizeof(ULONG);
        const IopPacketDescriptor& p = *r.packet;
        if (r.header.messageParameterCount == 0 || p.data2.buffer == nullptr || p.transaction.data2Length < kFirstValueEnd ||
            p.data2.lengthBytes < kFirstValueEnd) {
            return ReplyError(r, STATUS_ZICX_BAD_PACKET);
        }
        std::memcpy(&word, static_cast<const std::uint8_t*>(p.data2.buffer) + SmParameterHeader::kSize, sizeof(ULONG));
        return ReplyEmpty(r);
    }
    if (flags & SM_ACTION_RESET) {
        word = 0;
        return ReplyEmpty(r);
    }
    return ReplyError(r, STATUS_ZICX_NOT_BUILT);
}

NTSTATUS Debug(Request& r) { return Word(r, r.z.params.Debug, kDebugStructure); }
NTSTATUS Breakpoints(Request& r) { return Word(r, r.z.params.Breakpoints, kBreakpointsStructure); }

struct Function {
    ULONG code;
    NTSTATUS (*handler)(Request&);
    const char* title;
};
constexpr Function kFunctions[] = {
    {185503, Counters, "Get ZICX Counters"},
    {185504, CreditStatistics, "Get ZICX Credit Statistics"},
    {185510, TrafficStatistics, "Get ZICX Performance Statistics"},
    {185507, Debug, "Get/Set ZICX debug flags"},
    {185508, Breakpoints, "Get/Set ZICX breakpoint flags"},
};

// ---- Fault insertion ----

struct FaultPoint {
    ULONG code;
    ULONG bitNumber;  // the mask bit is 1 << (bitNumber - 1); 0 stands for every bit
    const char* title;
};
constexpr FaultPoint kFaultPoints[] = {
    {185022, 3, "Simulate an unrecognized packet "},
    {185024, 4, "Simulate an invalid checksum"},
    {185043, 23, "Simulate an invalid data checksum"},
    {185048, 30, "Loses the next credit on PD deallocation"},
    {185044, 26, "Prevents enabling of the Recv 1 Msg Avail Interrupt"},
    {185045, 27, "Prevents enabling of the Recv 2 Msg Avail Interrupt"},
    {185041, 21, "Simulate receive dma error"},
    {185042, 22, "Simulate send dma error"},
};
static_assert(ZICX_FAULT_INVALID_FLOW_CTL == 1u << (3 - 1) && ZICX_FAULT_INVALID_CHECKSUM == 1u << (4 - 1));
static_assert(ZICX_FAULT_RECEIVE_DMA_ERROR == 1u << (21 - 1) && ZICX_FAULT_SEND_DMA_ERROR == 1u << (22 - 1));

NTSTATUS FaultInsertion(Request& r) {
    ZicxState& z = r.z;
    ReleaseData2(r);
    const FaultPoint* point = nullptr;
    for (const FaultPoint& f : kFaultPoints) {
        if (f.code == r.header.messageFunctionCode) point = &f;
    }
    if (point == nullptr) return ReplyError(r, STATUS_ZICX_NOT_BUILT);
    const LONG bit = point->bitNumber == 0 ? ~0 : static_cast<LONG>(1u << (point->bitNumber - 1));
    const ULONG flags = r.header.messageFlags;
    if (flags & SM_FLAG_FIST_MODE_2) {
        InterlockedAnd(&z.faults.solid, ~bit);
        InterlockedAnd(&z.faults.armed, ~bit);
    } else if (flags & SM_FLAG_FIST_MODE_1) {
        // Solid before armed: a point never fires as a transient one on its way to solid.
        InterlockedOr(&z.faults.solid, bit);
        InterlockedOr(&z.faults.armed, bit);
    } else if (flags & SM_ACTION_FORCE) {
        InterlockedOr(&z.faults.armed, bit);
    } else {
        return ReplyError(r, STATUS_ZICX_NOT_BUILT);
    }
    return ReplyEmpty(r);
}

}  // namespace

bool ZicxFaultFires(ZicxState& z, ULONG bit) {
    const LONG b = static_cast<LONG>(bit);
    if ((z.faults.armed & b) == 0) return false;
    if (z.faults.solid & b) return true;
    // Of two processors that find a transient point armed, only the one that clears it fires.
    return (InterlockedAnd(&z.faults.armed, ~b) & b) != 0;
}

NTSTATUS ZicxSmRequest(PVOID context, IopPacketDescriptor* packet) {
    ZicxState& z = ZicxFromContext(context);
    const BufferDescriptor& d1 = packet->data1;
    constexpr ULONG kHeaderEnd = SM_REQUEST_HEADER_OFFSET + SmRequestHeader::kSize;
    // The monitor's provider always sends the whole header; anything shorter is left as it came.
    if (d1.buffer == nullptr || d1.lengthBytes < kHeaderEnd || packet->transaction.data1Length < kHeaderEnd) {
        return STATUS_ZICX_BAD_PACKET;
    }
    Request r{z, packet, {}};
    const auto* bytes = static_cast<const std::uint8_t*>(d1.buffer) + SM_REQUEST_HEADER_OFFSET;
    if (!NT_SUCCESS(SmRequestHeader::Decode(std::span<const std::uint8_t>(bytes, SmRequestHeader::kSize), &r.header))) {
        return STATUS_ZICX_BAD_PACKET;
    }
    const ULONG code = r.header.messageFunctionCode;
    if (code >= kFaultInsertionFirst && code < kFaultInsertionBound) return FaultInsertion(r);
    for (const Function& f : kFunctions) {
        if (f.code == code) return f.handler(r);
    }
    return ReplyError(r, STATUS_ZICX_NOT_BUILT);
}
