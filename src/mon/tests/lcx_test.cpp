// The loopback transport on a simulated IOP: two test clients on IOP 17 exchange requests,
// responses and tacks through VlxIopx_SendPacket; LCX's port, path states and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/mm.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/lcx.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::kMonitorKey;
using montest::MonFixture;

constexpr UCHAR kClientA = 40;
constexpr UCHAR kClientB = 41;
constexpr UCHAR kNobody = 50;

// One thing a test client saw.
struct Seen {
    enum What { COMPLETED, RECEIVED } what;
    UCHAR client;  // the receiving client; 0 for a completion
    ULONG kind;
    ULONG sequence;
    ULONG messageId;
    ULONG status;
    ULONG length;
    Xrn xrn;
    ULONG routing;
    ULONG word5, word6, bodyChecksum, headerChecksum;
    ULONG node;
    ULONG data1Bytes, data2Bytes;
    std::vector<UCHAR> data1, data2;
    KIRQL irql;
    KPRIORITY priority;
};

struct Clients : platform::ImageData {
    std::vector<Seen> seen;
};
Clients& Log() { return platform::CurrentImageData<Clients>(); }

Seen Snapshot(Seen::What what, UCHAR client, const IopPacketDescriptor* p) {
    Seen s{};
    s.what = what;
    s.client = client;
    s.kind = p->header.kind;
    s.sequence = p->header.xrn.sequence;
    s.messageId = p->transaction.transactionMessageId;
    s.status = p->transaction.status;
    s.length = p->header.length;
    s.xrn = p->header.xrn;
    s.routing = p->header.routingWord.value;
    s.word5 = p->header.word5;
    s.word6 = p->header.word6;
    s.bodyChecksum = p->header.bodyChecksum;
    s.headerChecksum = p->header.headerChecksum;
    s.node = p->node;
    s.data1Bytes = p->data1.lengthBytes;
    s.data2Bytes = p->data2.lengthBytes;
    if (p->data1.buffer != nullptr) {
        const auto* b = static_cast<const UCHAR*>(p->data1.buffer);
        s.data1.assign(b, b + p->data1.lengthBytes);
    }
    if (p->data2.buffer != nullptr) {
        const auto* b = static_cast<const UCHAR*>(p->data2.buffer);
        s.data2.assign(b, b + p->data2.lengthBytes);
    }
    s.irql = KeGetCurrentIrql();
    s.priority = KeQueryPriorityThread(KeGetCurrentThread());
    return s;
}

// The sender frees its request once it has completed.
void Completed(IopPacketDescriptor* p) {
    Log().seen.push_back(Snapshot(Seen::COMPLETED, 0, p));
    EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
}

// Client B answers every request in the packet it came in; everything else is freed.
void Receive(UCHAR client, IopPacketDescriptor* p) {
    Log().seen.push_back(Snapshot(Seen::RECEIVED, client, p));
    if (client == kClientB && p->header.kind == PACKET_KIND_TRANSACTION &&
        p->transaction.transactionMessageId == TRANSACTION_ID_PROVIDER_MESSAGE) {
        std::swap(p->header.xrn.destinationClientId, p->header.xrn.sourceClientId);
        p->transaction.transactionMessageId = TRANSACTION_ID_RESPONSE;
        p->header.routingWord.value &= ~ROUTING_TACK_REQUESTED;
        p->completion = nullptr;
        EXPECT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
        return;
    }
    EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// A request from client A to `destination` on this IOP: data1 of 100 bytes (60 of them in the
// message) and data2 of 300, both filled with a pattern.
IopPacketDescriptor* Request(UCHAR destination, ULONG sequence, ULONG messageId, ULONG routing) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(100, 300);
    EXPECT_NE(p, nullptr);
    p->header.kind = PACKET_KIND_TRANSACTION;
    p->header.xrn = Xrn{destination, kClientA, 0, sequence};
    p->header.routingWord.value = routing;
    // The wire transports' words: a loopback copy never carries them.
    p->header.word5 = 0x55;
    p->header.word6 = 0x66;
    p->header.bodyChecksum = 0x77;
    p->header.headerChecksum = 0x88;
    p->node = ELEMENT_ID_IOP1;
    p->transaction.transactionMessageId = messageId;
    p->transaction.data1Length = 60;
    p->transaction.data2Length = 300;
    p->header.length = 36 + 60 + 300;
    for (ULONG i = 0; i < p->data1.lengthBytes; ++i) static_cast<UCHAR*>(p->data1.buffer)[i] = static_cast<UCHAR>(i + sequence);
    for (ULONG i = 0; i < p->data2.lengthBytes; ++i) static_cast<UCHAR*>(p->data2.buffer)[i] = static_cast<UCHAR>(3 * i + sequence);
    p->completion = Completed;
    return p;
}

class Loopback : public MonFixture {
protected:
    sim::Machine& BootWithClients(const std::string& name, const std::function<void(platform::Registry&)>& edit = nullptr) {
        sim::Machine& iop = BootIop(name, ELEMENT_ID_IOP1, edit);
        OnIop(iop, [&] {
            for (UCHAR id : {kClientA, kClientB}) {
                ASSERT_EQ(VlxMon_RegisterClient(id, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr),
                          STATUS_SUCCESS);
            }
        });
        return iop;
    }
};

TEST_F(Loopback, TwoClientsExchangeRequestsResponsesAndTacks) {
    sim::Machine& iop = BootWithClients("IOP1");
    std::vector<Seen> seen;
    std::vector<UCHAR> sentData1, sentData2;
    ULONG inUse = 0;
    OnIop(iop, [&] {
        inUse = Iopx().descriptors.inUseCount;
        // Both requests are queued before LCX runs: it takes them in the order they were sent.
        // The first asks for a tack and claims to have reached the other IOPs too.
        IopPacketDescriptor* first = Request(kClientB, 1, TRANSACTION_ID_PROVIDER_MESSAGE, 0x6100 | ROUTING_TACK_REQUESTED);
        IopPacketDescriptor* second = Request(kClientB, 2, TRANSACTION_ID_PROVIDER_MESSAGE, 0);
        sentData1.assign(static_cast<UCHAR*>(first->data1.buffer), static_cast<UCHAR*>(first->data1.buffer) + 256);
        sentData2.assign(static_cast<UCHAR*>(first->data2.buffer), static_cast<UCHAR*>(first->data2.buffer) + 512);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(VlxIopx_SendPacket(first), STATUS_SUCCESS);
        EXPECT_EQ(VlxIopx_SendPacket(second), STATUS_SUCCESS);
        KeLowerIrql(old);
    });
    OnIop(iop, [&] {
        seen = Log().seen;
        EXPECT_EQ(Iopx().descriptors.inUseCount, inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());

    // Sender's completion, the tack, the request; then the second request; then the responses,
    // which client B sent while LCX was delivering to it.
    struct Step {
        Seen::What what;
        UCHAR client;
        ULONG kind;
        ULONG sequence;
        ULONG messageId;
    };
    const Step expected[] = {
        {Seen::COMPLETED, 0, 1, 1, 2},   {Seen::RECEIVED, kClientA, 2, 1, 0}, {Seen::RECEIVED, kClientB, 1, 1, 2},
        {Seen::COMPLETED, 0, 1, 2, 2},   {Seen::RECEIVED, kClientB, 1, 2, 2}, {Seen::RECEIVED, kClientA, 1, 1, 3},
        {Seen::RECEIVED, kClientA, 1, 2, 3},
    };
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].what, expected[i].what) << i;
        EXPECT_EQ(seen[i].client, expected[i].client) << i;
        EXPECT_EQ(seen[i].kind, expected[i].kind) << i;
        EXPECT_EQ(seen[i].sequence, expected[i].sequence) << i;
        if (seen[i].kind == PACKET_KIND_TRANSACTION) {
            EXPECT_EQ(seen[i].messageId, expected[i].messageId) << i;
        }
        // Every completion and delivery runs in LCX's thread at passive level.
        EXPECT_EQ(seen[i].irql, PASSIVE_LEVEL) << i;
        EXPECT_EQ(seen[i].priority, LCX_THREAD_PRIORITY) << i;
    }

    // The tack: kind 2, a 4-byte body holding 1, the request's Xrn and its routing word as LCX
    // sent it (only this IOP's mark among the IOPs reached).
    const Seen& tack = seen[1];
    EXPECT_EQ(tack.length, 4u);
    EXPECT_EQ(tack.node, ELEMENT_ID_IOP1);
    EXPECT_EQ(tack.xrn, (Xrn{kClientB, kClientA, 0, 1}));
    EXPECT_EQ(tack.routing, 0x1100u);
    ASSERT_GE(tack.data1.size(), 4u);
    ULONG word = 0;
    std::memcpy(&word, tack.data1.data(), sizeof word);
    EXPECT_EQ(word, 1u);

    // The copy: the sent buffers' lengths and contents whatever the lengths in its message, the
    // wire words cleared.
    const Seen& copy = seen[2];
    EXPECT_EQ(copy.routing, 0x1100u);
    EXPECT_EQ(copy.length, 36u + 60 + 300);
    EXPECT_EQ(copy.node, ELEMENT_ID_IOP1);
    EXPECT_EQ(copy.data1Bytes, 256u);
    EXPECT_EQ(copy.data2Bytes, 512u);
    EXPECT_EQ(copy.data1, sentData1);
    EXPECT_EQ(copy.data2, sentData2);
    EXPECT_EQ(copy.word5, 0u);
    EXPECT_EQ(copy.word6, 0u);
    EXPECT_EQ(copy.bodyChecksum, 0u);
    EXPECT_EQ(copy.headerChecksum, 0u);

    // The response came back to client A without a tack.
    EXPECT_EQ(seen[5].xrn, (Xrn{kClientA, kClientB, 0, 1}));
    EXPECT_EQ(seen[5].routing, 0x1000u);
}

// A request to a client that is not registered comes back from the own IOP in its IOP form, and
// only once: the answer finds its sender.
TEST_F(Loopback, RequestsForNobodyAreAnsweredFromTheOwnIop) {
    sim::Machine& iop = BootWithClients("IOP1");
    std::vector<Seen> seen;
    OnIop(iop, [&] {
        EXPECT_EQ(VlxIopx_SendPacket(Request(kNobody, 7, TRANSACTION_ID_VSM_REQUEST, 0)), STATUS_SUCCESS);
        EXPECT_EQ(VlxIopx_SendPacket(Request(kNobody, 8, TRANSACTION_ID_PROVIDER_MESSAGE, 0)), STATUS_SUCCESS);
    });
    OnIop(iop, [&] { seen = Log().seen; });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    std::vector<const Seen*> answers;
    for (const Seen& s : seen) {
        if (s.what == Seen::RECEIVED) answers.push_back(&s);
    }
    ASSERT_EQ(answers.size(), 2u);
    const ULONG expectedId[] = {TRANSACTION_ID_VSM_RESPONSE, TRANSACTION_ID_PROVIDER_MESSAGE};
    for (int i = 0; i < 2; ++i) {
        const Seen& a = *answers[i];
        EXPECT_EQ(a.client, kClientA) << i;
        EXPECT_EQ(a.xrn, (Xrn{kClientA, kNobody, 0, static_cast<ULONG>(7 + i)})) << i;
        EXPECT_EQ(a.messageId, expectedId[i]) << i;
        EXPECT_EQ(a.status, static_cast<ULONG>(STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE)) << i;
        EXPECT_EQ(a.length, 36u) << i;
        // Reached this IOP, answered by this IOP.
        EXPECT_EQ(a.routing, 0x11000u) << i;
    }
}

TEST_F(Loopback, PortPathStatesAndRefusals) {
    sim::Machine& iop = BootWithClients("IOP1");
    OnIop(iop, [&] {
        LcxState& lcx = Lcx();
        PVOID const port = &lcx.registration;
        const TransportRegistration* slot = nullptr;
        ASSERT_NE(Iopx_FindPort(port, &slot), nullptr);
        EXPECT_EQ(slot->transportKind, TRANSPORT_KIND_LOOPBACK);
        EXPECT_EQ(slot->version.componentId, 18u);
        for (const RouteEntry& row : Iopx().routes) {
            if (row.node == ELEMENT_ID_IOP1) {
                EXPECT_EQ(row.adapterContext, port);
            }
        }

        PathStatePair pairs[kIopxPathPairs];
        std::memset(pairs, 0xFF, sizeof pairs);
        Lcx_GetPathStates(port, pairs);
        EXPECT_EQ(pairs[0].node, ELEMENT_ID_IOP1);
        EXPECT_EQ(pairs[0].pathState, 4u);
        for (int i = 1; i < kIopxPathPairs; ++i) EXPECT_EQ(pairs[i].node, 0u) << i;

        const struct {
            ULONG node;
            ULONG command;
            NTSTATUS status;
        } controls[] = {{17, 1, STATUS_SUCCESS}, {17, 4, STATUS_SUCCESS}, {17, 0, STATUS_VLX_INVALID_ARGUMENT},
                        {17, 5, STATUS_VLX_INVALID_ARGUMENT}, {18, 1, STATUS_VLX_INVALID_ARGUMENT}};
        for (const auto& c : controls) EXPECT_EQ(Lcx_PathControl(port, c.node, c.command), c.status) << c.node << c.command;

        // The peer's node has no route here; handed to LCX directly it is not LCX's either.
        IopPacketDescriptor* toPeer = Request(kClientB, 1, TRANSACTION_ID_PROVIDER_MESSAGE, 0);
        toPeer->node = ELEMENT_ID_IOP2;
        EXPECT_EQ(VlxIopx_SendPacket(toPeer), STATUS_VLX_IOPX_NO_ROUTE);
        EXPECT_EQ(Lcx_SendPacket(port, toPeer), STATUS_VLX_IOPX_NO_ROUTE);
        EXPECT_EQ(VlxIopx_DeallocatePacketResources(toPeer), STATUS_SUCCESS);
    });
    OnIop(iop, [&] { EXPECT_TRUE(Log().seen.empty()); });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

constexpr ULONG kTestTag = 0x4C787374;  // the test's own pieces of non-paged pool

// The caller's own buffers given back at its completion, whatever they are.
void CompletedKeepingBuffers(IopPacketDescriptor* p) {
    Seen s{};
    s.what = Seen::COMPLETED;
    s.kind = p->header.kind;
    s.sequence = p->header.xrn.sequence;
    Log().seen.push_back(std::move(s));
    p->data1 = BufferDescriptor{};
    p->data2 = BufferDescriptor{};
    EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
}

// A caller's buffers given by MDL chains arrive copied whole, piece after piece in chain order;
// data2 described by one MDL that holds fewer bytes than its length names arrives with the
// bytes it holds and zeros after them.
TEST_F(Loopback, BuffersGivenByMdlChainsArriveCopiedWhole) {
    sim::Machine& iop = BootWithClients("IOP1");
    Clients* log = nullptr;
    std::vector<PVOID> pieces;
    std::vector<PMDL> mdls;
    OnIop(iop, [&] {
        log = &Log();
        const auto mdlOf = [&](ULONG bytes, UCHAR from) {
            auto* piece = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTestTag));
            for (ULONG i = 0; i < bytes; ++i) piece[i] = static_cast<UCHAR>(from + i);
            PMDL mdl = IoAllocateMdl(piece, bytes, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            pieces.push_back(piece);
            mdls.push_back(mdl);
            return mdl;
        };
        PMDL first = mdlOf(40, 0);
        first->Next = mdlOf(24, 40);
        PMDL short2 = mdlOf(10, 0x80);
        IopPacketDescriptor* p = VlxIopx_AllocatePacketDescriptor(64, BUFFER_ADDRESS_MDL, first, 16, BUFFER_ADDRESS_MDL, short2);
        ASSERT_NE(p, nullptr);
        p->header.kind = PACKET_KIND_TRANSACTION;
        p->header.xrn = Xrn{kClientB, kClientA, 0, 9};
        p->node = ELEMENT_ID_IOP1;
        p->transaction.transactionMessageId = TRANSACTION_ID_RESPONSE;
        p->transaction.data1Length = 64;
        p->transaction.data2Length = 16;
        p->header.length = 36 + 64 + 16;
        p->completion = CompletedKeepingBuffers;
        EXPECT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
    }, 0);
    ASSERT_TRUE(RunUntil([&] { return log != nullptr && log->seen.size() >= 2; }));
    ASSERT_EQ(log->seen.size(), 2u);
    EXPECT_EQ(log->seen[0].what, Seen::COMPLETED);
    const Seen& got = log->seen[1];
    EXPECT_EQ(got.what, Seen::RECEIVED);
    EXPECT_EQ(got.client, kClientB);
    ASSERT_GE(got.data1.size(), 64u);
    for (ULONG i = 0; i < 64; ++i) EXPECT_EQ(got.data1[i], static_cast<UCHAR>(i)) << "data1 byte " << i;
    ASSERT_GE(got.data2.size(), 16u);
    for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(got.data2[i], i < 10 ? static_cast<UCHAR>(0x80 + i) : 0) << "data2 byte " << i;
    OnIop(iop, [&] {
        for (PMDL mdl : mdls) IoFreeMdl(mdl);
        for (PVOID piece : pieces) ExFreePoolWithTag(piece, kTestTag);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Loopback, WithoutRealTimeThreadsItKeepsItsCreationPriority) {
    sim::Machine& iop = BootWithClients("IOP1", [](platform::Registry& reg) {
        reg.SetDword(kMonitorKey, "DisableRealTimeThreads", 1);
    });
    OnIop(iop, [&] { EXPECT_EQ(VlxIopx_SendPacket(Request(kClientB, 1, TRANSACTION_ID_RESPONSE, 0)), STATUS_SUCCESS); });
    OnIop(iop, [&] {
        ASSERT_EQ(Log().seen.size(), 2u);
        EXPECT_NE(Log().seen[1].priority, LCX_THREAD_PRIORITY);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
