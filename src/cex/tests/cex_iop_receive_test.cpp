// The receive path against the IOPs' own monitor and ZIC transport: a long run of requests, each
// answered by both IOPs' test client in the request's own buffer, comes back whole, once each,
// with no record and no flow control on either side, and runs the same way twice.
#include <gtest/gtest.h>

#include <cstring>

#include "src/cex/tests/cex_iop_fixture.h"

namespace {

using namespace cextest;

constexpr UCHAR kClient = 10;
constexpr ULONG kSlots = 32;        // requests outstanding at a time
constexpr ULONG kMessage = 400;     // request message bytes (an uncredited body stays within 512), carried back
constexpr ULONG kMaxRequests = 2600;

UCHAR Pattern(ULONG sequence, ULONG i) { return static_cast<UCHAR>(sequence * 7 + i * 13); }

// The CE's client: its slots and what its callback checked.
struct RequestClient {
    TestClient lists;
    ULONG total;
    ULONG issued;
    ULONG completed;
    ULONG twice;
    ULONG wrong;
    ULONG refused;
    UCHAR seen[kMaxRequests + 1];
    UCHAR message[kSlots][kMessage];
    UCHAR response[kSlots][kMessage];
    CexPacketDescriptor* pd[kSlots];
};

void Issue(RequestClient* c, ULONG slot) {
    const ULONG sequence = ++c->issued;
    CexPacketDescriptor* pd = c->pd[slot];
    std::memset(pd, 0, sizeof *pd);
    for (ULONG i = 0; i < kMessage; ++i) c->message[slot][i] = Pattern(sequence, i);
    std::memset(c->response[slot], 0, kMessage);
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(TransactionHeader::kSize) + kMessage;
    h.xrn = Xrn{kIopTestClient, kClient, 0, sequence};
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = 2;
    t.data1Length = kMessage;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message[slot]), kMessage, {0, 0}};
    pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->response[slot]), kMessage, {0, 0}};
    wire::StoreU32(pd->ClientArea, slot);
    if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) ++c->refused;
}

// Each completed request is checked and its slot sent again until the run is done.
void OnReceive(ULONG context) {
    auto* c = CexHost<RequestClient>(context);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.receiveList, &c->lists.receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const ULONG slot = wire::LoadU32(pd->ClientArea);
        const ULONG sequence = CexGetPacketHeader(pd).xrn.sequence;
        if (sequence == 0 || sequence > kMaxRequests || slot >= kSlots) {
            ++c->wrong;
            continue;
        }
        if (c->seen[sequence]++ != 0) ++c->twice;
        ++c->completed;
        const TransactionHeader t = CexGetTransactionHeader(pd);
        bool same = pd->TransportStatus == 0 && t.data1Length == kMessage;
        for (ULONG i = 0; same && i < kMessage; ++i) same = c->response[slot][i] == Pattern(sequence, i);
        if (!same) ++c->wrong;
        if (c->issued < c->total) Issue(c, slot);
    }
}

class CexIopReceive : public CexIopSystem {
public:
    void TestBody() override {}

    // `requests` requests answered by both IOPs; what the run shows, and its trace value.
    std::uint64_t Run(ULONG requests) {
        BuildCexWithIops();
        for (int i = 1; i <= 2; ++i) SetIopHandler(i, &AnswerWithMessage);
        RequestClient* c = nullptr;
        OnCe([&] {
            c = NewRegisteredClient<RequestClient>(kClient, &OnReceive, [](ULONG) {});
            c->total = requests;
            for (ULONG k = 0; k < kSlots; ++k) {
                c->pd[k] = VlxCex_AllocatePacketDescriptor();
                ASSERT_NE(c->pd[k], nullptr);
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            for (ULONG k = 0; k < kSlots; ++k) Issue(c, k);
            KeLowerIrql(old);
        });
        EXPECT_TRUE(RunUntil([&] { return c->completed == requests || !Ce().IsRunning(); }, 60 * sim::kNsPerSec));
        RunQuanta();
        EXPECT_EQ(c->completed, requests);
        EXPECT_EQ(c->twice, 0u);
        EXPECT_EQ(c->wrong, 0u);
        EXPECT_EQ(c->refused, 0u);
        EXPECT_TRUE(Ce().IsRunning());
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE("IOP" + std::to_string(i));
            EXPECT_EQ(IopClient(i).got.size(), requests);
            EXPECT_TRUE(RecordsAt(i).Empty());
            EXPECT_TRUE(Iop(i).IsRunning());
            EXPECT_EQ(iop_[i].card->counters().xoffSent, 0u);
        }
        // The CE's card never held or refused a message.
        EXPECT_EQ(ce_[1].card->counters().xoffSent, 0u);
        EXPECT_EQ(ce_[1].card->counters().syserrs, 0u);
        EXPECT_EQ(ce_[1].card->counters().framesDropped, 0u);
        EXPECT_TRUE(SyserrsAt(1).empty());
        return world().TraceValue();
    }
};

// Well past a receive queue's 253 entries and a window's 2 MB (each answer takes 1 KB of it on
// each port): nothing lost, nothing twice, the same run twice.
TEST(CexIopReceiveRun, ThousandsOfAnsweredRequestsComeBackOnceEach) {
    constexpr ULONG kRequests = 2500;
    static_assert(kRequests * 1024 > 2 * 1024 * 1024 && kRequests <= kMaxRequests);
    std::uint64_t first = 0, second = 0;
    {
        CexIopReceive run;
        first = run.Run(kRequests);
    }
    {
        CexIopReceive run;
        second = run.Run(kRequests);
    }
    EXPECT_EQ(first, second);
}

}  // namespace
