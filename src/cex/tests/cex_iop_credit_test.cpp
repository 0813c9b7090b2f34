// Credit flow control against the IOPs' own ZIC transport: the CE starts with the credit blocks
// the IOPs' service table fetches, and a long run of requests of the three classes and of every
// size up to the tier-3 limit spends each class's credits and gets them back many times over with
// no flow-control record and no stop on either IOP; afterwards the CE's counts are each IOP's
// free buffers less the credits it has not yet sent; a credit request of each class is answered
// by a grant from each IOP.
#include <gtest/gtest.h>

#include <cstring>

#include "src/cex/tests/cex_iop_fixture.h"

namespace {

using namespace cextest;

constexpr ULONG kSlots = 4;
constexpr ULONG kMessage = 16;
constexpr UCHAR kClients[3] = {13, 11, 10};

struct SizedClient {
    TestClient lists;
    ULONG total;
    ULONG issued;
    ULONG completed;
    ULONG refused;
    ULONG wrong;
    UCHAR id;
    ULONG sizes[6];
    ULONG data[kSlots];  // guest addresses of the data buffers
    UCHAR message[kSlots][kMessage];
    UCHAR response[kSlots][kMessage];
    CexPacketDescriptor* pd[kSlots];
};

void Issue(SizedClient* c, ULONG slot) {
    const ULONG sequence = ++c->issued;
    CexPacketDescriptor* pd = c->pd[slot];
    std::memset(pd, 0, sizeof *pd);
    const ULONG size = c->sizes[sequence % 6];
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(TransactionHeader::kSize) + size;
    h.xrn = Xrn{kIopTestClient, c->id, 0, sequence};
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = 2;
    t.data1Length = kMessage;
    t.data2Length = size - kMessage;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message[slot]), kMessage, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, c->data[slot], size - kMessage, {0, 0}};
    pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->response[slot]), kMessage, {0, 0}};
    wire::StoreU32(pd->ClientArea, slot);
    if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) ++c->refused;
}

void OnReceive(ULONG context) {
    auto* c = CexHost<SizedClient>(context);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.receiveList, &c->lists.receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const ULONG slot = wire::LoadU32(pd->ClientArea);
        if (slot >= kSlots || pd->TransportStatus != 0) {
            ++c->wrong;
            continue;
        }
        ++c->completed;
        if (c->issued < c->total) Issue(c, slot);
    }
}

// Under several seeds (the links' timing), on a CE of two processors: the clients' callbacks and
// their next sends run on either, while the receive pass and its receive-done routines keep to
// processor 0.
class CexIopCredit : public CexIopSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    CexIopCredit() : CexIopSystem(GetParam()) {}
};

TEST_P(CexIopCredit, EveryClassAndSizeSpendsAndGetsBackItsCredits) {
    BuildCexWithIops(CEX_MODE_ORDINARY, {}, 2);
    for (int i = 1; i <= 2; ++i) SetIopHandler(i, &AnswerWithMessage);
    // The credit blocks as the boot IOP fetches them for the CE's start-up.
    std::vector<std::uint8_t> blocks[3];
    ULONG granted[3][3][3] = {};  // [port][class][tier]
    for (int i = 1; i <= 2; ++i) {
        OnIop(i, [&] {
            ULONG out[18] = {};
            Zicx(i).serviceTable.CreditFetch(Zicx(i).deviceObject, out);
            blocks[i].resize(CEX_CREDIT_BLOCK_BYTES);
            for (ULONG w = 0; w < 18; ++w) {
                wire::StoreU32(blocks[i].data() + 4 * w, out[w]);
                if (w % 6 >= 3) granted[i][w / 6][w % 6 - 3] = out[w];
            }
        });
    }
    constexpr ULONG kPerClient = 3600;
    SizedClient* clients[3] = {};
    OnCe([&] {
        CexState& s = CexS();
        CexActivatePortCredit(1, blocks[1].data());
        CexActivatePortCredit(2, blocks[2].data());
        s.StartupComplete = 1;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (ULONG k = 0; k < 3; ++k) {
            SizedClient* c = NewRegisteredClient<SizedClient>(kClients[k], &OnReceive, [](ULONG) {});
            clients[k] = c;
            c->id = kClients[k];
            c->total = kPerClient;
            const CexCreditRecord& r = s.Credit[CexCreditClassOf(c->id)];
            // The largest the client interface takes (64 KB of data) when the tier-3 limit is more.
            const ULONG largest = std::min<ULONG>(r.SizeLimit[2], kMessage + 0x10000);
            const ULONG sizes[6] = {64, r.SizeLimit[0], r.SizeLimit[0] + 1, r.SizeLimit[1], r.SizeLimit[1] + 1, largest};
            std::memcpy(c->sizes, sizes, sizeof sizes);
            for (ULONG n = 0; n < kSlots; ++n) {
                void* d = ExAllocatePoolWithTag(NonPagedPool, r.SizeLimit[2], PoolTag("CxTs"));
                ASSERT_NE(d, nullptr);
                std::memset(d, 0x5A, r.SizeLimit[2]);
                c->data[n] = MmCeGuestAddress(d);
                c->pd[n] = VlxCex_AllocatePacketDescriptor();
                ASSERT_NE(c->pd[n], nullptr);
            }
        }
        for (ULONG k = 0; k < 3; ++k) {
            for (ULONG n = 0; n < kSlots; ++n) Issue(clients[k], n);
        }
        KeLowerIrql(old);
    });
    auto done = [&] {
        for (SizedClient* c : clients) {
            if (c->completed != kPerClient) return false;
        }
        return true;
    };
    const bool finished = RunUntil([&] { return done() || !Ce().IsRunning(); }, 120 * sim::kNsPerSec);
    ASSERT_TRUE(finished);
    RunQuanta(20);
    for (SizedClient* c : clients) {
        SCOPED_TRACE(static_cast<int>(c->id));
        EXPECT_EQ(c->completed, kPerClient);
        EXPECT_EQ(c->refused, 0u);
        EXPECT_EQ(c->wrong, 0u);
    }
    EXPECT_TRUE(Ce().IsRunning());
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        EXPECT_TRUE(Iop(i).IsRunning());
        EXPECT_TRUE(RecordsAt(i).Empty());
    }
    // Each class's credits were spent many times over, and every one is accounted for.
    OnCe([&] {
        const CexState& s = CexS();
        for (ULONG c = 0; c < 3; ++c) {
            for (ULONG t = 0; t < 3; ++t) {
                EXPECT_GT(s.Credit[c].Stats[t].Charged[1], 2 * granted[1][c][t]) << "class " << c << " tier " << t;
            }
        }
    });
    // A credit request of each class is answered by a grant from each IOP.
    for (ULONG k = 0; k < 3; ++k) {
        const ULONG grants = Counter("creditMsgsReceived");
        OnCeAtIrql(DISPATCH_LEVEL, [&] {
            CexS().CreditThrottle = 0;
            CexSendCreditRequest(3, kClients[k]);
        });
        ASSERT_TRUE(RunUntil([&] { return Counter("creditMsgsReceived") == grants + 2; }));
        for (int i = 1; i <= 2; ++i) {
            ULONG asked = 0;
            OnIop(i, [&] { asked = Zicx(i).classes[CexCreditClassOf(kClients[k])].creditRequests; });
            EXPECT_EQ(asked, 1u) << "IOP" << i << " class " << k;
        }
    }
    RunQuanta(5);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(RecordsAt(i).Empty());
    for (int i = 1; i <= 2; ++i) {
        ULONG expected[3][3] = {};
        OnIop(i, [&] {
            for (ULONG c = 0; c < 3; ++c) {
                for (ULONG t = 0; t < 3; ++t) {
                    const ZicxPoolClass& pc = Zicx(i).classes[c];
                    expected[c][t] = pc.freeBuffers[t] - pc.unsentCredits[t];
                }
            }
        });
        OnCe([&] {
            for (ULONG c = 0; c < 3; ++c) {
                for (ULONG t = 0; t < 3; ++t) {
                    EXPECT_EQ(CexS().Credit[c].Count[t][i], expected[c][t]) << "IOP" << i << " class " << c << " tier " << t;
                }
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexIopCredit, ::testing::Values(1u, 5u, 9u));

}  // namespace
