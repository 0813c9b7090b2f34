// Processor 1's send path in dual-processor lockstep, on a CE with two processors: a send leaves
// processor 0 with its credit tier and goes out from processor 1 (scoreboard entries, pre-posted
// carriers, double buffers, internal packets), its send-done is taken on processor 1, and
// processor 0 completes exactly the count it is given at a boundary.
#include <gtest/gtest.h>

#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"
#include "platform/hal/dp_lists.h"
#include "platform/chipset/chipset.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

struct Client {
    TestClient lists;
    ULONG sendCalls;
    ULONG receiveCalls;
    UCHAR message[64];
    UCHAR responseMessage[64];
    UCHAR data[1024];
    UCHAR responseData[256];
};

void OnSend(ULONG context) { ++CexHost<Client>(context)->sendCalls; }
void OnReceive(ULONG context) { ++CexHost<Client>(context)->receiveCalls; }

// A kind-1 message of client `id`: `data1` message bytes and `data2` data bytes from the client's
// buffers (`data` filled from `fill` when it is not 0).
CexPacketDescriptor* Message(Client* c, UCHAR id, ULONG sequence, bool oneWay, ULONG data1, ULONG data2, UCHAR fill = 0x40) {
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    for (ULONG i = 0; i < data1; ++i) c->message[i] = static_cast<UCHAR>(fill + i);
    if (fill != 0) {
        for (ULONG i = 0; i < data2; ++i) c->data[i] = static_cast<UCHAR>(fill * 3 + i);
    }
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 36 + data1 + data2;
    h.xrn = Xrn{14, id, 0, sequence};
    h.routingWord.value = oneWay ? ROUTING_ONE_WAY : 0;
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = 2;
    t.data1Length = data1;
    t.data2Length = data2;
    t.responseData2Capacity = oneWay ? 0 : 256;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), sizeof c->message, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data), sizeof c->data, {0, 0}};
    if (!oneWay) {
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage), sizeof c->responseMessage, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData), sizeof c->responseData, {0, 0}};
    }
    return pd;
}

struct Wire {
    PacketHeader header;
    std::vector<std::uint8_t> body;  // the header's length of it, from the TransactionHeader on
};

Wire Parse(const std::vector<std::uint8_t>& m) {
    Wire w;
    EXPECT_GE(m.size(), 40u);
    if (m.size() < 40) return w;
    PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, 36), &w.header);
    const std::size_t body = std::min<std::size_t>(w.header.length, m.size() - 40);
    w.body.assign(m.begin() + 40, m.begin() + 40 + static_cast<std::ptrdiff_t>(body));
    return w;
}

// One quantum boundary's send side on processor 0: `count` completions handed over (all that
// processor 1 has finished when negative), the send-done body and the double-buffer queue.
void Boundary(LONG count = -1) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const ULONG n = count < 0 ? CexP1SendDoneCount() : static_cast<ULONG>(count);
    CexP1HandOverSendDone(n);
    CexSendDoneDpc(&CexS().SendDoneDpc, nullptr, nullptr, nullptr);
    CexP1WorkDoubleBufferQueue();
    KeLowerIrql(old);
}

class CexP1Send : public CexSystem {
protected:
    explicit CexP1Send(std::uint64_t seed = 1) : CexSystem(seed) {}

    // A dual-processor lockstep CE of two processors (its firmware's mode, the product HAL started
    // with it), its ports active, the card's interrupt on processor 1 with the send-done interrupt
    // enabled, and processor 1's send path set up.
    void BuildDual(const std::function<void(CexParameters&)>& tune = {}) {
        Build(0, 2);
        AddDualCexOnline(tune, &CexP1SendInitialize, 0x1);
    }
    // Runs `body` on processor 1, as the transport's own work runs there.
    void OnP1(const std::function<void()>& body) {
        struct Work {
            KDPC dpc;
            const std::function<void()>* body;
            ULONG ranOn;
            ULONG done;
        };
        Work* w = nullptr;
        OnCe([&] {
            w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CxP1")));
            std::memset(static_cast<void*>(w), 0, sizeof *w);
            w->body = &body;
            KeInitializeDpc(&w->dpc, [](KDPC* dpc, PVOID, PVOID, PVOID) {
                Work* work = CONTAINING_RECORD(dpc, Work, dpc);
                work->ranOn = KeGetCurrentProcessorNumber();
                (*work->body)();
                work->done = 1;
            }, nullptr);
            CexP1QueueDpc(&w->dpc, nullptr, nullptr);
        });
        ASSERT_TRUE(RunUntil([&] { return w->done != 0; }));
        EXPECT_EQ(w->ranOn, 1u);
        OnCe([&] { ExFreePool(w); });
    }
    Client* NewClient(UCHAR id) {
        Client* c = nullptr;
        OnCe([&] { c = NewRegisteredClient<Client>(id, &OnReceive, &OnSend); });
        return c;
    }
    template <class T>
    T OnCeValue(const std::function<T()>& f) {
        T v{};
        OnCe([&] { v = f(); });
        return v;
    }
    // Processor 0's side of a test: in a DPC there, at DISPATCH_LEVEL as the quantum's DPC runs.
    void OnP0(const std::function<void()>& body) { OnCeProcessor(0, body); }
    ULONG DoneCount() { return OnCeValue<ULONG>([] { return CexP1SendDoneCount(); }); }
    // Two one-way sends with the send-done interrupt off: once the first has left, its done is
    // taken by hand on processor 1 (the status bits `ack` acknowledged) as a done without the
    // adapter ready for the next, which then waits.
    void SecondSendWaitsForTheAdapter(Client* c, ULONG ack) {
        OnP0([&] {
            ZicApiDisableInterrupts(&CexAdapter(), 0x1);
            for (ULONG i = 1; i <= 2; ++i) ASSERT_EQ(VlxCex_SendPacket(Message(c, 10, i, true, 8, 64)), STATUS_SUCCESS);
        });
        std::size_t seen = 0;
        ASSERT_TRUE(RunUntil([&] {
            seen += ReceivedAt(1).size();
            return seen != 0;
        }));
        EXPECT_EQ(seen, 1u) << "the second waits behind the first's done";
        OnP1([&] {
            ZicApiAckInterrupts(&CexAdapter(), ack);
            CexHandleSendDmaDoneIntr(0x1);
            EXPECT_EQ(CexS().P1Send.ReadyWanted, 1);
        });
    }
    // Until processor 1 has nothing in flight and `done` sends are on its send-done list.
    void AwaitDone(ULONG done) {
        ASSERT_TRUE(RunUntil([&] {
            return OnCeValue<bool>([&] { return (CexS().InFlight & 0x3FFFFFFF) == 0 && CexP1SendDoneCount() == done; });
        })) << "done " << DoneCount();
        ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    }
};

// A one-way message, a request and an internal packet leave from processor 1 as built; the request
// stays with its scoreboard entry; the one-way message and the internal packet wait on processor
// 1's send-done list until processor 0 takes them, and only as many as it is given complete.
TEST_F(CexP1Send, SendsLeaveFromProcessor1AndCompleteOnlyInTheGivenCount) {
    BuildDual();
    Client* c = NewClient(10);
    CexPacketDescriptor* oneWay[2] = {};
    CexPacketDescriptor* request = nullptr;
    ULONG quantumPool = 0;
    const platform::hal::DpListCalls before = platform::hal::DpListCallCount(Ce());
    OnP0([&] {
        EXPECT_EQ(KeGetCurrentProcessorNumber(), 0u);
        oneWay[0] = Message(c, 10, 1, true, 8, 40);
        request = Message(c, 10, 2, false, 8, 0);
        oneWay[1] = Message(c, 10, 3, true, 0, 16);
        for (CexPacketDescriptor* pd : {oneWay[0], request, oneWay[1]}) {
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
            EXPECT_EQ(pd->TransportStatus, 0x07D00001u);
        }
        CexPacketDescriptor* internal = CexTakeInternalPD();
        ASSERT_NE(internal, nullptr);
        std::memset(internal->Transaction, 0, 16);
        wire::StoreU32(internal->Transaction + 4, 49);
        internal->SendState = CEX_SEND_ALL_ACTIVE;
        CexSendCeControlMessageByDma(internal, 16);
        quantumPool = ListLength(&CexHeads().QuantumPool);
        const UCHAR record[CEX_QUANTUM_RECORD_SIZE] = {};
        CexQueueQiStatistics(record);
        EXPECT_EQ(ListLength(&CexHeads().QuantumPool), quantumPool - 1);
    });
    AwaitDone(4);
    EXPECT_GT(platform::hal::DpListCallCount(Ce()).insertTail, before.insertTail) << "the shared lists are the HAL's";
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 5u) << "IOP" << i;
        ULONG sequence = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const Wire w = Parse(got[k]);
            EXPECT_EQ(w.header.kind, k < 3 ? PACKET_KIND_TRANSACTION : PACKET_KIND_CE_CONTROL) << k;
            if (k < 3) {
                EXPECT_EQ(w.header.xrn.sequence, k + 1);
                EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body)) << k;
            }
            EXPECT_TRUE(w.header.HeaderChecksumValid()) << k;
            if (sequence != 0) {
                EXPECT_EQ(w.header.word6, sequence + 1);
            }
            sequence = w.header.word6;
        }
    }
    OnP0([&] {
        EXPECT_NE(request->ScoreboardEntry, 0u) << "the request waits for its response";
        EXPECT_EQ(c->sendCalls, 0u) << "nothing completes before a boundary";
        const LONG released = CexS().Packet[CEXP_internalPDDeallocs];
        Boundary(0);
        EXPECT_EQ(c->sendCalls, 0u) << "an agreed count of 0 completes nothing";
        Boundary(1);
        EXPECT_EQ(oneWay[0]->TransportStatus, 0u);
        EXPECT_EQ(oneWay[1]->TransportStatus, 0x07D00001u);
        EXPECT_EQ(ListLength(&c->lists.sendList), 1u);
        EXPECT_EQ(c->sendCalls, 1u);
        EXPECT_EQ(CexP1SendDoneCount(), 3u);
        Boundary(3);
        EXPECT_EQ(oneWay[1]->TransportStatus, 0u);
        EXPECT_EQ(ListLength(&c->lists.sendList), 2u);
        EXPECT_EQ(c->sendCalls, 2u);
        EXPECT_EQ(CexS().Packet[CEXP_internalPDDeallocs], released + 1) << "the internal packet back to its pool";
        EXPECT_EQ(ListLength(&CexHeads().QuantumPool), quantumPool) << "the statistics packet back to its pool";
        EXPECT_EQ(request->TransportStatus, 0x07D00001u);
        EXPECT_EQ(CexP1SendDoneCount(), 0u);
    });
}

// A carrier of pre-posted requests: in this mode the handle is the descriptor; processor 1 takes
// an entry per record when it sends the carrier, and the record's handle word leaves as 0. When
// the scoreboard cannot give every record its entry, the entries taken go back, the descriptors
// lose their pre-post flag, the records name their descriptors again and the carrier waits; it
// leaves once entries are free.
TEST_F(CexP1Send, PrePostingCarrierTakesAnEntryPerRecordOrNone) {
    BuildDual();
    Client* c = NewClient(10);
    constexpr int kSlots = 3;
    CexPacketDescriptor* slots[kSlots] = {};
    ULONG handles[kSlots] = {};
    OnP0([&] {
        for (int i = 0; i < kSlots; ++i) {
            slots[i] = Message(c, 10, 60 + i, false, 8, 0);
            TransactionHeader t = CexGetTransactionHeader(slots[i]);
            t.flags = TRANSACTION_FLAG_UNSOLICITED_SLOT;
            CexSetTransactionHeader(slots[i], t);
            ASSERT_EQ(VlxCex_PrePostUnsolicitedRequest(slots[i], &handles[i]), STATUS_SUCCESS);
            EXPECT_EQ(handles[i], MmCeGuestAddress(slots[i]));
            EXPECT_EQ(slots[i]->DescriptorFlags & CEX_PD_PREPOSTED, 0u);
        }
        // Room for two entries only.
        CexS().Params.RedirScoreboardEntries = 2;
        CexPacketDescriptor* carrier = Message(c, 10, 70, true, 0, 12 * kSlots, 0);
        TransactionHeader ct = CexGetTransactionHeader(carrier);
        ct.flags = TRANSACTION_FLAG_UNSOLICITED_CONTAINER;
        CexSetTransactionHeader(carrier, ct);
        for (int i = 0; i < kSlots; ++i) {
            wire::StoreU32(c->data + 12 * i, Xrn{14, 10, 0, 60u + i}.Word0());
            wire::StoreU32(c->data + 12 * i + 4, 60u + i);
            wire::StoreU32(c->data + 12 * i + 8, handles[i]);
        }
        ASSERT_EQ(VlxCex_SendPacket(carrier), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return OnCeValue<ULONG>([] { return CexS().P1Send.EntryFailures; }) != 0; }));
    RunFor(sim::kNsPerMs);  // the span is the point: the carrier, its entries given back, stays unsent
    EXPECT_TRUE(ReceivedAt(1).empty()) << "the carrier waits";
    OnP0([&] {
        EXPECT_EQ(CexS().ScoreboardInUse, 0u) << "the entries taken went back";
        EXPECT_EQ(ListLength(&CexHeads().SendWait), 1u);
        for (int i = 0; i < kSlots; ++i) {
            EXPECT_EQ(slots[i]->DescriptorFlags & CEX_PD_PREPOSTED, 0u) << i;
            EXPECT_EQ(slots[i]->ScoreboardEntry, 0u) << i;
            EXPECT_EQ(wire::LoadU32(c->data + 12 * i + 8), handles[i]) << i;
        }
        CexS().Params.RedirScoreboardEntries = 8;
    });
    OnP1([] { CexP1RestartSendWaitDpc(nullptr, nullptr, nullptr, nullptr); });
    AwaitDone(1);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u);
        const Wire w = Parse(got[0]);
        for (int k = 0; k < kSlots; ++k) EXPECT_EQ(wire::LoadU32(w.body.data() + 36 + 12 * k + 8), 0u) << k;
        EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body));
    }
    OnP0([&] {
        EXPECT_EQ(CexS().ScoreboardInUse, static_cast<ULONG>(kSlots));
        for (int i = 0; i < kSlots; ++i) {
            EXPECT_EQ(slots[i]->DescriptorFlags & CEX_PD_PREPOSTED, CEX_PD_PREPOSTED) << i;
            CexScoreboardEntry* e = CexScoreboardLookup(Xrn{14, 10, 0, 60u + i}.Word0(), 60u + i);
            ASSERT_NE(e, nullptr) << i;
            EXPECT_EQ(e->Descriptor, handles[i]);
            EXPECT_EQ(e->Flags & 0x1E00u, 0x1E00u) << "armed for both ports";
        }
    });
}

// Client 13's copied requests: with the one double buffer in use the next waits on processor 0,
// and client 13's later send (one that needs no copy) keeps its place behind it; the buffer comes
// back with the boundary's completions, and what leaves is what the client gave.
TEST_F(CexP1Send, Client13WaitsForADoubleBufferInItsOrder) {
    BuildDual([](CexParameters& p) {
        p.ScsiDoubleBuffer = 1;
        p.ScsiDoubleBufferCount = 1;
    });
    Client* c = NewClient(13);
    CexPacketDescriptor* pds[3] = {};
    OnP0([&] {
        pds[0] = Message(c, 13, 1, true, 4, 300, 0x10);
        ASSERT_EQ(VlxCex_SendPacket(pds[0]), STATUS_SUCCESS);
        EXPECT_NE(pds[0]->DoubleBuffer, 0u);
        // The copy has left the client's buffer free for the next message.
        pds[1] = Message(c, 13, 2, true, 4, 300, 0x30);
        ASSERT_EQ(VlxCex_SendPacket(pds[1]), STATUS_SUCCESS);
        EXPECT_EQ(pds[1]->DoubleBuffer, 0u) << "waits for the buffer";
        pds[2] = Message(c, 13, 3, true, 4, 0, 0x20);
        ASSERT_EQ(VlxCex_SendPacket(pds[2]), STATUS_SUCCESS);
        EXPECT_EQ(ListLength(&CexP1SendLists().DoubleBufferWait), 2u);
    });
    AwaitDone(2);  // the message and its double buffer
    EXPECT_EQ(ReceivedAt(1).size(), 1u);
    OnP0([&] {
        EXPECT_EQ(pds[0]->Buffers[CEX_REQUEST_DATA].Address, MmCeGuestAddress(c->data)) << "the client's pointer is back";
        Boundary();
        EXPECT_TRUE(IsListEmpty(&CexP1SendLists().DoubleBufferWait));
        EXPECT_NE(pds[1]->DoubleBuffer, 0u);
    });
    AwaitDone(3);
    OnP0([&] {
        Boundary();
        EXPECT_EQ(ListLength(&CexHeads().DoubleBuffers), 1u) << "the buffer is back in its pool";
        EXPECT_EQ(ListLength(&c->lists.sendList), 3u);
    });
    const auto got = ReceivedAt(1);
    ASSERT_EQ(got.size(), 2u);
    std::vector<Wire> all = {Parse(got[0]), Parse(got[1])};
    EXPECT_EQ(all[0].header.xrn.sequence, 2u);
    EXPECT_EQ(all[1].header.xrn.sequence, 3u);
    for (ULONG k = 0; k < 300; ++k) ASSERT_EQ(all[0].body[36 + 4 + k], static_cast<UCHAR>(0x30 * 3 + k)) << k;
    EXPECT_EQ(all[0].header.bodyChecksum, ZeroSumChecksum(all[0].body));
    EXPECT_EQ(all[1].header.bodyChecksum, ZeroSumChecksum(all[1].body));
}

// A send done while the adapter cannot yet take the next DMA: the next waits for the adapter's
// ready interrupt (8), which processor 1 takes, turns off, and answers by starting it.
TEST_F(CexP1Send, NextDmaWaitsForTheAdapterReadyInterrupt) {
    BuildDual();
    SecondSendWaitsForTheAdapter(NewClient(10), 0x1);
    OnP0([] { ZicApiEnableInterrupts(&CexAdapter(), 0x1); });
    AwaitDone(2);
    EXPECT_EQ(ReceivedAt(1).size(), 1u);
    EXPECT_EQ(ReceivedAt(2).size(), 2u);
    OnP0([] {
        EXPECT_EQ(CexS().Packet[CEXP_sendDmaNotReady], 1);
        EXPECT_EQ(CexS().Packet[CEXP_isrSendDmaReadyInterrupts], 1);
        EXPECT_EQ(CexS().P1Send.ReadyWanted, 0);
        EXPECT_EQ(ZicApiGetInterruptMask(&CexAdapter()) & 0x8u, 0u) << "the ready interrupt is off again";
    });
}

// The transmit DPC processor 0 queues at each boundary: while the adapter has not taken back the
// send whose done came without it, it starts nothing and leaves the next send to the ready
// interrupt; once the adapter is ready, it starts the send that nothing else would start.
TEST_F(CexP1Send, TheBoundarysTransmitDpcStartsTheNextDmaOnlyOnceTheAdapterIsReady) {
    BuildDual();
    SecondSendWaitsForTheAdapter(NewClient(10), 0x1 | 0x8);  // the adapter not ready yet
    OnP0([] {
        ZicApiEnableInterrupts(&CexAdapter(), 0x1);
        CexP1QueueTransmitDpc();
    });
    OnP1([] {
        // The transmit DPC has run before this one.
        EXPECT_EQ(CexS().P1Send.ReadyWanted, 1);
        EXPECT_EQ(CexS().SendDmaBusy, 0u);
        EXPECT_EQ(CexS().InFlight, 1);
        // The adapter ready with its interrupt off: only the boundary's DPC starts the send.
        ZicApiDisableInterrupts(&CexAdapter(), 0x8);
    });
    Spawn(Ce(), 12, [this] { ce_[1].card->RaiseStatus(0x8); });
    ASSERT_TRUE(RunUntil([&] { return OnCeValue<bool>([] { return ZicApiTestCondition(&CexAdapter(), ZIC_COND_SEND_COMPLETE) != 0; }); }));
    OnP0([] { CexP1QueueTransmitDpc(); });
    AwaitDone(2);
    EXPECT_EQ(ReceivedAt(1).size(), 1u);
    EXPECT_EQ(ReceivedAt(2).size(), 2u);
    OnP0([] {
        EXPECT_EQ(CexS().P1Send.ReadyWanted, 0);
    });
}

// What processor 1 submits itself (a control message built there) goes to processor 0, which
// submits it again at the boundary: nothing of it leaves before.
TEST_F(CexP1Send, SendsSubmittedOnProcessor1AreDeferredToProcessor0) {
    BuildDual();
    OnP1([] {
        CexPacketDescriptor* pd = CexTakeInternalPD();
        ASSERT_NE(pd, nullptr);
        std::memset(pd->Transaction, 0, 16);
        wire::StoreU32(pd->Transaction + 4, 49);
        pd->SendState = CEX_SEND_ALL_ACTIVE;
        CexSendCeControlMessageByDma(pd, 16);
    });
    ASSERT_TRUE(RunUntil([&] { return OnCeValue<LONG>([] { return CexS().Packet[CEXP_sendDivergentSendsDeferred]; }) != 0; }));
    EXPECT_TRUE(ReceivedAt(1).empty());
    OnP0([] {
        EXPECT_EQ(CexS().Packet[CEXP_sendDivergentSendsDeferred], 1);
        EXPECT_EQ(CexS().Packet[CEXP_sendRequestTransmitAttempts], 0);
        CexP1ResubmitDeferredSends();
        EXPECT_TRUE(IsListEmpty(&CexP1SendLists().Deferred));
    });
    AwaitDone(1);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Parse(got[0]).header.kind, PACKET_KIND_CE_CONTROL);
    }
}

// A copied request of client 13: its double buffer comes back with the boundary's completions
// though the request itself waits for its response.
TEST_F(CexP1Send, RequestsDoubleBufferComesBackBeforeItsResponse) {
    BuildDual([](CexParameters& p) {
        p.ScsiDoubleBuffer = 1;
        p.ScsiDoubleBufferCount = 1;
    });
    Client* c = NewClient(13);
    CexPacketDescriptor* pd = nullptr;
    OnP0([&] {
        pd = Message(c, 13, 1, false, 4, 100, 0x10);
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        EXPECT_TRUE(IsListEmpty(&CexHeads().DoubleBuffers));
    });
    AwaitDone(1);
    OnP0([&] {
        EXPECT_EQ(pd->DoubleBuffer, 0u);
        EXPECT_EQ(pd->Buffers[CEX_REQUEST_DATA].Address, MmCeGuestAddress(c->data));
        Boundary();
        EXPECT_EQ(ListLength(&CexHeads().DoubleBuffers), 1u);
        EXPECT_EQ(pd->TransportStatus, 0x07D00001u);
        EXPECT_NE(pd->ScoreboardEntry, 0u);
        EXPECT_EQ(c->sendCalls, 0u);
    });
}

// The memory sweep: processor 0's steps hand a pass's message 29 and the slices to processor 1,
// which sends them in that order in the compared stream (sequence 0); they complete on processor
// 0 only in the count a boundary gives, the slices back in the sweep's pool.
TEST_F(CexP1Send, SweepPacketsLeaveFromProcessor1AndCompleteInTheGivenCount) {
    constexpr ULONG kSlice = 256;
    BuildDual([](CexParameters& p) {
        p.MemorySweepState = 2;
        p.MemorySweepSize = kSlice;
    });
    // The sweep goes over a block of its own, filled with a pattern.
    ULONG start = 0;
    LONG released = 0;
    OnCe([&] {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0x7FFFFFFF;
        auto* block = static_cast<PUCHAR>(MmAllocateContiguousMemory(2 * kSlice, highest));
        ASSERT_NE(block, nullptr);
        for (ULONG i = 0; i < 2 * kSlice; ++i) block[i] = static_cast<UCHAR>(i * 7 + 3);
        start = CexTranslateAddress(block);
        CexS().HighestPage = HalVlxGetMaxMemoryPage();
        CexS().Params.MemorySweepStartAddr = start;
        CexS().Params.MemorySweepEndAddr = start + 2 * kSlice - 1;
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
    });
    OnP0([&] {
        released = CexS().Packet[CEXP_internalPDDeallocs];
        EXPECT_TRUE(CexSweepStep());
        EXPECT_TRUE(CexSweepStep());
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), CEX_SWEEP_PACKETS - 2);
    });
    AwaitDone(3);
    EXPECT_EQ(OnCeValue<ULONG>([] { return CexS().P1Send.Started; }), 3u);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 3u) << "IOP" << i;
        ULONG sequence = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const Wire w = Parse(got[k]);
            EXPECT_EQ(w.header.kind, PACKET_KIND_CE_CONTROL) << k;
            EXPECT_EQ(w.header.xrn.sequence, 0u) << k;
            EXPECT_TRUE(w.header.HeaderChecksumValid()) << k;
            if (sequence != 0) {
                EXPECT_EQ(w.header.word6, sequence + 1) << k;
            }
            sequence = w.header.word6;
            ASSERT_GE(w.body.size(), 16u);
            EXPECT_EQ(wire::LoadU32(w.body.data() + 4), k == 0 ? 29u : 30u) << k;
            if (k == 0) continue;
            const ULONG first = start + static_cast<ULONG>(k - 1) * kSlice;
            EXPECT_EQ(wire::LoadU32(w.body.data() + 8), first);
            EXPECT_EQ(wire::LoadU32(w.body.data() + 12), kSlice);
            ASSERT_EQ(w.body.size(), 16u + kSlice);
            for (ULONG b = 0; b < kSlice; ++b) {
                ASSERT_EQ(w.body[16 + b], static_cast<UCHAR>((first - start + b) * 7 + 3)) << k << " " << b;
            }
        }
    }
    OnP0([&] {
        Boundary(1);
        EXPECT_EQ(CexS().Packet[CEXP_internalPDDeallocs], released + 1) << "message 29's descriptor first";
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), CEX_SWEEP_PACKETS - 2);
        Boundary(2);
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), CEX_SWEEP_PACKETS);
        EXPECT_EQ(CexP1SendDoneCount(), 0u);
    });
}

// Processor 0 given a count of completions processor 1 has not finished: the internal error
// 0x07D00020, reported and the CE reset.
TEST_F(CexP1Send, MissingSendCompletionAtHandOverIsAnInternalError) {
    BuildDual();
    Client* c = NewClient(10);
    OnP0([&] { ASSERT_EQ(VlxCex_SendPacket(Message(c, 10, 1, true, 8, 8)), STATUS_SUCCESS); });
    AwaitDone(1);
    Spawn(Ce(), 12, [] { Boundary(2); });  // the CE's threads run on processor 0 only
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, 0x07D00020u);
}

// Processor 0 sends and hands over completions while processor 1 starts sends and takes their
// send-done interrupts: every message leaves once, in each client's order with one packet
// sequence, and completes once; the double buffers all come back.
class CexP1SendRace : public CexP1Send, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexP1SendRace() : CexP1Send(GetParam()) {}
};

TEST_P(CexP1SendRace, NothingIsLostOrDoubled) {
    BuildDual([](CexParameters& p) {
        p.ScsiDoubleBuffer = 1;
        p.ScsiDoubleBufferCount = 2;
        p.XmtDmaChains = 3;
    });
    constexpr ULONG kEach = 30;
    Client* clients[2] = {NewClient(13), NewClient(20)};
    std::vector<CexPacketDescriptor*> pds[2];
    OnP0([&] {
        for (ULONG p = 0; p < 2; ++p) {
            const UCHAR id = p == 0 ? 13 : 20;
            for (ULONG i = 0; i < kEach; ++i) pds[p].push_back(Message(clients[p], id, i + 1, true, 4, 200 + 27 * i));
        }
    });
    // Bursts of sends on processor 0, each ending in a boundary, with stalls between the sends that
    // vary with the seed: processor 1 starts and finishes sends meanwhile.
    const ULONG seed = static_cast<ULONG>(GetParam());
    constexpr ULONG kBurst = 4;
    for (ULONG first = 0; first < kEach; first += kBurst) {
        OnP0([&] {
            for (ULONG i = first; i < first + kBurst && i < kEach; ++i) {
                for (ULONG p = 0; p < 2; ++p) EXPECT_EQ(VlxCex_SendPacket(pds[p][i]), STATUS_SUCCESS);
                if ((i + seed) % 3 == 0) KeStallExecutionProcessor(1 + (i * 7 + seed * 5) % 23);
            }
            Boundary();
        });
        RunFor(static_cast<sim::TimeNs>((first * seed) % 40) * sim::kNsPerUs);
    }
    ASSERT_TRUE(RunUntil([&] {
        bool all = false;
        OnP0([&] {
            Boundary();
            all = ListLength(&clients[0]->lists.sendList) == kEach && ListLength(&clients[1]->lists.sendList) == kEach;
        });
        return all;
    }));
    OnP0([&] {
        for (ULONG p = 0; p < 2; ++p) {
            EXPECT_EQ(ListLength(&clients[p]->lists.sendList), kEach) << p;
            for (CexPacketDescriptor* pd : pds[p]) EXPECT_EQ(pd->TransportStatus, 0u);
        }
        EXPECT_EQ(CexP1SendDoneCount(), 0u);
        EXPECT_EQ(ListLength(&CexHeads().DoubleBuffers), 2u);
        EXPECT_TRUE(IsListEmpty(&CexP1SendLists().DoubleBufferWait));
    });
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 2 * kEach) << "IOP" << i;
        ULONG next[2] = {1, 1};
        ULONG sequence = 0;
        for (const auto& m : got) {
            const Wire w = Parse(m);
            if (sequence != 0) {
                EXPECT_EQ(w.header.word6, sequence + 1);
            }
            sequence = w.header.word6;
            const ULONG p = w.header.xrn.sourceClientId == 13 ? 0 : 1;
            EXPECT_EQ(w.header.xrn.sequence, next[p]++);
            EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexP1SendRace, testing::Values(1u, 2u, 3u, 4u));

}  // namespace
