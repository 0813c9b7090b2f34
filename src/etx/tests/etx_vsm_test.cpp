// The link transport's system-management functions, called as the monitor's provider calls
// them: the request in data1 (header 32 bytes in), the reply space in the TransactionHeader,
// the answer framed into the same packet.
#include <gtest/gtest.h>

#include <cstring>

#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/tests/eth_fixture.h"
#include "src/mon/iopx/iopx.h"

namespace {

using namespace ethtest;

// Holds copies, not pointers into the packet, so a reply stays valid after Ask has freed the
// packet.
struct Reply {
    SmRequestHeader header;
    ULONG messageId = 0;
    ULONG packetLength = 0;
    ULONG data2Length = 0;
    SmParameterHeader parameter;
    std::vector<std::uint8_t> data;  // the parameter's data
    // Gives 0 for a word that is not wholly inside the data: with 92 bytes, word 22 ends at byte
    // 92 and is read, while word 23 would need 96. A check against 0 therefore means little unless
    // the size is checked as well. Copying with memcpy avoids any alignment demand on the byte
    // vector.
    ULONG Word(std::size_t i) const {
        ULONG w = 0;
        if (data.size() >= 4 * (i + 1)) std::memcpy(&w, data.data() + 4 * i, 4);
        return w;
    }
};

// Builds a request packet, hands it to `routine` and reads what it made of it. Runs on the IOP.
template <class Routine>
Reply Ask(Routine routine, PVOID context, ULONG function, ULONG flags, ULONG replySpace, bool oneWay = false) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(SM_REQUEST_DATA1_LENGTH, 0);
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the empty reply is returned by hand.
    EXPECT_NE(p, nullptr);
    Reply r;
    if (p == nullptr) return r;
    p->header.kind = 1;
    p->header.length = TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH;
    if (oneWay) p->header.routingWord.value |= ROUTING_ONE_WAY;
    // A request starts with message id 1. A reply carries 5, so the id alone shows whether the
    // routine turned the packet round.
    p->transaction.transactionMessageId = 1;
    p->transaction.data1Length = SM_REQUEST_DATA1_LENGTH;
    // The room the requester grants for data2, and so the limit that the reply's block size is
    // held against.
    p->transaction.responseData2Capacity = replySpace;
    SmRequestHeader h;
    h.messageFunctionCode = function;
    h.messageFlags = flags;
    h.headerSize = SM_HEADER_SIZE;
    Eth_SmWriteHeader(p, h);
    // The routine answers inside this call and in the same packet, so the results can be read from
    // p as soon as it returns. The packet still belongs to Ask, which frees it at the end.
    routine(context, p);
    EXPECT_TRUE(Eth_SmReadHeader(p, &r.header));
    r.messageId = p->transaction.transactionMessageId;
    r.packetLength = p->header.length;
    r.data2Length = p->transaction.data2Length;
    // An error reply has no data2, so this is skipped and the parameter keeps its initial zeros,
    // which is what the table of the first test expects for code and length.
    if (r.data2Length >= SmParameterHeader::kSize && p->data2.buffer != nullptr) {
        const auto* bytes = static_cast<const std::uint8_t*>(p->data2.buffer);
        SmParameterHeader::Decode(std::span<const std::uint8_t>(bytes, SmParameterHeader::kSize), &r.parameter);
        r.data.assign(bytes + SmParameterHeader::kSize, bytes + r.data2Length);
    }
    VlxIopx_DeallocatePacketResources(p);
    return r;
}

class EtxVsm : public EthFixture {};

// Each row goes through Ask as a request of its own against the same adapter, which is never
// connected.
TEST_F(EtxVsm, FunctionsAnswerAsTheRequestAsks) {
    sim::Machine& iop = StartIop(1, nullptr, nullptr, true, false);
    struct Case {
        const char* name;
        ULONG function, flags, space;
        NTSTATUS response;
        ULONG replyFlag, blockSize, code, dataBytes;
    };
    const ULONG ok = SM_FLAG_SUCCESS_REPLY, error = SM_FLAG_ERROR_REPLY;
    // The block size is the data plus a parameter header of 16 bytes: 92 + 16 is 108, 264 + 16 is
    // 280, 48 + 16 is 64. A space of exactly 108 is enough; with 100 the reply is an error, but
    // its block size still names the 108 needed. The other errors and a plain reset have block
    // size 0.
    const Case cases[] = {
        {"statistics", 184501, SM_ACTION_SHOW, 108, STATUS_SUCCESS, ok, 108, 180039, 92},
        {"statistics, too little space", 184501, SM_ACTION_SHOW, 100, STATUS_VLX_VSM_REPLY_TOO_SMALL, error, 108, 0, 0},
        {"port information", 184502, SM_ACTION_SHOW, 4096, STATUS_SUCCESS, ok, 280, 180040, 264},
        {"parameter values", 184503, SM_ACTION_SHOW, 64, STATUS_SUCCESS, ok, 64, 180058, 48},
        {"fault insertion", 184501, SM_ACTION_SHOW | SM_FLAG_FIST_MODE_1, 4096, STATUS_VLX_UNSUPPORTED_FUNCTION, error, 0, 0, 0},
        {"forced", 184503, SM_ACTION_SHOW | SM_ACTION_FORCE, 4096, STATUS_VLX_UNSUPPORTED_FUNCTION, error, 0, 0, 0},
        {"other action", 184502, SM_ACTION_SET, 4096, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED, error, 0, 0, 0},
        {"reset of the port information", 184502, SM_ACTION_RESET, 4096, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED, error, 0, 0, 0},
        {"other function", 184504, SM_ACTION_SHOW, 4096, STATUS_VLX_UNSUPPORTED_FUNCTION, error, 0, 0, 0},
        {"reset", 184501, SM_ACTION_RESET, 4096, STATUS_SUCCESS, ok, 0, 0, 0},
    };
    On(iop, [&] {
        auto* a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext);
        ASSERT_NE(a, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Reply r = Ask(EtxVsmRequest, a, c.function, c.flags, c.space);
            // Masks both reply flags, so an answer with the two set at once fails as well.
            EXPECT_EQ(r.header.messageFlags & (ok | error), c.replyFlag);
            EXPECT_EQ(r.header.messageResponseCode, static_cast<ULONG>(c.response));
            EXPECT_EQ(r.header.messageBlockSize, c.blockSize);
            EXPECT_EQ(r.header.messageParameterCount, c.dataBytes != 0 ? 1u : 0u);
            if (c.replyFlag == ok) {
                EXPECT_EQ(r.header.messageFunctionCode, SM_FUNCTION_REPLY);
            }
            EXPECT_EQ(r.parameter.code, c.code);
            EXPECT_EQ(r.parameter.length, c.dataBytes);
            if (c.dataBytes != 0) {
                EXPECT_EQ(r.parameter.flags, SM_PARAMETER_STRUCTURE);
            }
            // Turned into the reply: message id 5, the length of both data areas.
            EXPECT_EQ(r.messageId, 5u);
            // Follows the reply flag and not just the block size: the reply refused for lack of
            // space names 108 but carries no data.
            EXPECT_EQ(r.data2Length, c.replyFlag == ok ? c.blockSize : 0u);
            EXPECT_EQ(r.packetLength, TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH + r.data2Length);
        }
        // A one-way request is answered in place but not turned into a reply.
        const Reply oneWay = Ask(EtxVsmRequest, a, 184503, SM_ACTION_SHOW, 64, true);
        EXPECT_EQ(oneWay.header.messageFlags & ok, ok);
        EXPECT_EQ(oneWay.messageId, 1u);
        EXPECT_EQ(oneWay.packetLength, TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH);
    });
}

TEST_F(EtxVsm, ShowAndResetOfTheCountersAndWhatThePortReports) {
    sim::Machine& iop = StartIop(2, nullptr, nullptr, true, false);
    On(iop, [&] {
        auto* a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext);
        ASSERT_NE(a, nullptr);
        // Treats the statistics as an array of ULONGs and gives each counter a value of its own,
        // 100 upwards, so that two counters swapped in the reply would show.
        auto* counters = reinterpret_cast<ULONG*>(&a->stats);
        for (ULONG i = 0; i < kEtxStatisticsCounters; ++i) counters[i] = 100 + i;
        // Neither field is among the counters just filled; they show how far a reset reaches
        // beyond them.
        a->ackTimerSent = 7;
        a->checkReference[1] = 9;

        // Show with Reset shows and keeps.
        Reply r = Ask(EtxVsmRequest, a, 184501, SM_ACTION_SHOW | SM_ACTION_RESET, 200);
        ASSERT_EQ(r.data.size(), 92u);
        for (ULONG i = 0; i < kEtxStatisticsCounters; ++i) EXPECT_EQ(r.Word(i), 100 + i) << i;
        // The 92 bytes are 23 words: the 19 counters and four more that stay 0.
        for (ULONG i = kEtxStatisticsCounters; i < 23; ++i) EXPECT_EQ(r.Word(i), 0u);
        // The first counter still holds its 100, so Reset had no effect while Show was set with
        // it.
        EXPECT_EQ(a->stats.pduDataTransmitted, 100u);

        // Reset alone clears the 19 counters and the error check's references, not the timer's
        // acknowledgements.
        r = Ask(EtxVsmRequest, a, 184501, SM_ACTION_RESET, 200);
        EXPECT_EQ(r.header.messageFlags & SM_FLAG_SUCCESS_REPLY, SM_FLAG_SUCCESS_REPLY);
        for (ULONG i = 0; i < kEtxStatisticsCounters; ++i) EXPECT_EQ(counters[i], 0u) << i;
        EXPECT_EQ(a->ackTimerSent, 7u);
        EXPECT_EQ(a->checkReference[1], 0u);

        r = Ask(EtxVsmRequest, a, 184502, SM_ACTION_SHOW, 280);
        ASSERT_EQ(r.data.size(), 264u);
        // The description takes 30 characters, or 60 bytes, of a field that ends where the
        // binding's name starts, at byte 100.
        const std::u16string vendor(reinterpret_cast<const char16_t*>(r.data.data()), 30);
        EXPECT_EQ(vendor, u"VLX simulated Ethernet adapter");
        // 15 characters and the terminating zero make the 16 compared.
        const std::u16string name(reinterpret_cast<const char16_t*>(r.data.data() + 100), 16);
        EXPECT_EQ(name, std::u16string(u"\\Device\\IopLink") + char16_t{0});
        const sim::net::MacAddress own = Mac(2, 1);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), r.data.begin() + 200));  // current
        EXPECT_TRUE(std::equal(own.begin(), own.end(), r.data.begin() + 206));  // permanent
        // The numeric part starts at byte 220, which is word 55; the peer's id is therefore word
        // 55 and the path state word 58.
        const std::size_t words = 220 / 4;
        EXPECT_EQ(r.Word(words + 0), 17u);           // the peer
        EXPECT_EQ(r.Word(words + 1), a->ownCircuitId);  // own circuit id
        EXPECT_EQ(r.Word(words + 2), 0xFFFFFFFFu);   // peer circuit id
        EXPECT_EQ(r.Word(words + 3), PATH_STATE_OFFLINE);

        r = Ask(EtxVsmRequest, a, 184503, SM_ACTION_SHOW, 64);
        // The first five words are the heartbeat interval, circuit timeout, retransmissions,
        // transmit timeout and window, all defaults here. 178 and 130 are the sizes of the send
        // and receive pools. Twelve words make up the 48 bytes of data.
        const std::vector<ULONG> expected = {3, 12, 40, 250, 8, 178, 130, 842, 0, 0, 0, 0};
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.Word(i), expected[i]) << i;
    });
}

// IOPs configured with SendWindowSize 8 and 12 and MaxTransmitRetries 40 and 30 agree on the
// defaults when they connect; the parameter values both show are those in force.
TEST_F(EtxVsm, ParameterValuesShowWhatTheIopsAgreedOn) {
    auto configure = [](ULONG window, ULONG retries) {
        // Captures by value, because the returned edit runs after configure's own parameters are
        // gone.
        return [window, retries](platform::Registry& r) {
            r.SetDword(EtxKey("Parameters"), "SendWindowSize", window);
            r.SetDword(EtxKey("Parameters"), "MaxTransmitRetries", retries);
        };
    };
    sim::Machine* iops[2] = {&StartIop(1, configure(8, 40), nullptr, true, false),
                             &StartIop(2, configure(12, 30), nullptr, true, false)};
    // Each side is told to bring up the path to the other: 18 is IOP2 seen from IOP1, 17 the
    // reverse.
    for (int i = 0; i < 2; ++i) {
        On(*iops[i], [i] {
            auto* a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext);
            EXPECT_EQ(EtxPathControl(a, i == 0 ? 18 : 17, PATH_STATE_READY), STATUS_SUCCESS);
        }, sim::kNsPerMs);
    }
    // Longer than the default heartbeat interval of 3 s, which leaves the two sides time to find
    // each other and connect.
    RunFor(4 * sim::kNsPerSec);
    // Retransmissions end at 40 and the window at 8 on both sides. Taking the smaller value
    // throughout would give 30 retransmissions, and taking the larger a window of 12, so the
    // result separates the defaults from either rule.
    const std::vector<ULONG> agreed = {3, 12, 40, 250, 8};
    for (sim::Machine* iop : iops) {
        On(*iop, [&] {
            auto* a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext);
            // Checked first because the values below are the agreed ones only once the circuit is
            // connected.
            EXPECT_EQ(a->circuitFlags & ETX_CIRCUIT_CONNECTED, ETX_CIRCUIT_CONNECTED);
            const Reply r = Ask(EtxVsmRequest, a, 184503, SM_ACTION_SHOW, 64);
            for (std::size_t i = 0; i < agreed.size(); ++i) EXPECT_EQ(r.Word(i), agreed[i]) << iop->name() << " " << i;
        }, sim::kNsPerMs);
    }
}

}  // namespace
