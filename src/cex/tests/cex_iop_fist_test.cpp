// Fault insertion against the IOPs' own monitor and ZIC transport: a CE card's masks set through
// IOP1's ZIC transport (the adapter fault insertion the monitor's management functions call) and
// code 31 as the monitor sends it reach the CE's transport; the faults the send and tack points
// force are caught by the IOPs' own checks, once when armed once, and the next message goes
// through clean.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/wire.h"
#include "src/cex/tests/cex_iop_fixture.h"

namespace {

using namespace cextest;

constexpr UCHAR kClient = 10;
// The ZIC transport's adapter functions that set and clear a bit of a CE card's masks.
constexpr ULONG kCexMaskSet = 182022;
constexpr ULONG kCexMaskClear = 182023;

struct Client {
    TestClient lists;
    UCHAR area[64];
};

BOOLEAN RunFunction(PVOID f) {
    (*static_cast<std::function<void()>*>(f))();
    return TRUE;
}

class CexIopFist : public CexIopSystem {
protected:
    void Build() {
        BuildCexWithIops(CEX_MODE_ORDINARY, [](CexParameters& p) {
            p.Fist = 1;
            p.FistPollInterval = 1;
        });
        // IOP1's tables as a running system's with CE1: its messages to the CEs go to CE1.
        OnIop(1, [] {
            std::function<void()> f = [] {
                for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1}) Mon_SetElementState(e, CE_STATE_ACTIVE);
                for (ULONG l : {0x1101u, 0x1201u}) Mon_SetElementState(l, LINK_STATE_ONLINE);
            };
            Iopx_RunSynchronized(&RunFunction, &f);
        });
        OnCe([&] { c_ = NewRegisteredClient<Client>(kClient, [](ULONG) {}, [](ULONG) {}); });
        RunQuanta();
    }

    bool Armed(ULONG bit) {
        bool armed = false;
        OnCe([&] { armed = (CexS().FaultInsertion.Armed[bit / 32] >> (bit % 32)) & 1; });
        return armed;
    }

    // Sets or clears a bit of CE1's card masks through IOP1's ZIC transport, as the monitor's
    // CE transport fault insertion does (mode 1 once, 2 for good, 0 clear).
    void CardPoint(ULONG bit, ULONG mode) {
        OnIop(1, [&] {
            const IopxState& x = Iopx();
            ASSERT_NE(x.zicServiceTable, nullptr);
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            std::function<void()> f = [&] {
                status = x.zicServiceTable->FaultInsertion(x.zicAdapterContext, mode, mode == 0 ? kCexMaskClear : kCexMaskSet,
                                                           ELEMENT_ID_CE1, bit);
            };
            Iopx_RunSynchronized(&RunFunction, &f);
            EXPECT_EQ(status, STATUS_SUCCESS);
        });
    }
    // Code 31 to the active CEs as the monitor's CE operating-system fault insertion sends it.
    void Code31(ULONG condition, ULONG mode) {
        OnIop(1, [&] {
            const ULONG bodyBytes = CeControlBodySize(CE_CONTROL_FAULT_INSERTION);
            IopPacketDescriptor* message = VlxIopx_AllocatePacketResources(bodyBytes, 0);
            ASSERT_NE(message, nullptr);
            auto* body = static_cast<std::uint8_t*>(message->data1.buffer);
            std::memset(body, 0, bodyBytes);
            wire::StoreU32(body + 8, condition);
            wire::StoreU32(body + 12, mode);
            SealCeControlMessage(std::span<std::uint8_t>(body, bodyBytes), CE_CONTROL_FAULT_INSERTION);
            message->header.kind = PACKET_KIND_CE_CONTROL;
            message->header.length = bodyBytes;
            message->header.xrn.destinationClientId = CLIENT_ID_CEX_CONTROL;
            message->header.xrn.sourceClientId = CLIENT_ID_MONITOR;
            message->header.SealHeaderChecksum();
            message->node = ELEMENT_ID_ACTIVE_CES;
            ASSERT_TRUE(NT_SUCCESS(VlxIopx_SendPacket(message)));
        });
    }
    void Arm(ULONG bit) {
        if (bit < CEX_FIST_ADAPTER_BITS) {
            CardPoint(bit, 1);
        } else {
            Code31(187501 + bit - 64, 1);
        }
        ASSERT_TRUE(RunUntil([&] { return Armed(bit); }));
    }

    // One-way messages of the CE's client to the IOPs' test client.
    void SendOneWay(ULONG sequence) {
        OnCe([&] {
            CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
            ASSERT_NE(pd, nullptr);
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = 36 + 16;
            h.xrn = Xrn{kIopTestClient, kClient, 0, sequence};
            h.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.data1Length = 16;
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c_->area), 16, {0, 0}};
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        });
    }
    // A finished request that asked for its tack: the next receive pass sends a tack list.
    void TackDue(ULONG sequence) {
        OnCeAtIrql(DISPATCH_LEVEL, [&] {
            CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
            EXPECT_NE(QueueFinishedForTack(pd, kIopTestClient, kClient, sequence), nullptr);
            VlxCex_DeallocatePacketDescriptor(pd);
        });
    }

    Client* c_ = nullptr;
};

struct LandedPoint {
    const char* name;
    ULONG bit;
    bool tack;        // the pass is a tack list; else a one-way message
    USHORT record;    // what each IOP's ZIC transport records of the forced fault, 0 none
    bool delivered;   // the forced message still reaches the IOPs' client
};

const LandedPoint kLanded[] = {
    {"SpareWord4", CEX_FIST_SEND_SPARE_WORD, false, 0, true},
    {"HeaderChecksum30", CEX_FIST_SEND_HEADER_CHECKSUM, false, ZICX_INVALID_CHECKSUM, false},
    {"HeaderChecksum134", CEX_FIST_SEND_HEADER_CHECKSUM_2, false, ZICX_INVALID_CHECKSUM, false},
    {"BodyChecksum31", CEX_FIST_SEND_BODY_CHECKSUM, false, ZICX_INVALID_CHECKSUM, false},
    {"TackKind70", CEX_FIST_TACK_KIND_12, true, ZICX_INVALID_COMMAND, false},
};

class CexIopFistPoint : public CexIopFist, public testing::WithParamInterface<LandedPoint> {};

// Armed once (on CE1's card through IOP1's transport, or by the monitor's code 31), the point's
// message is what both IOPs' checks catch and record (or, for the spare word, reaches their
// client with it); the card's bit is cleared; the next message is clean and reaches the client.
TEST_P(CexIopFistPoint, TheLandedIopsCatchItOnce) {
    const LandedPoint& p = GetParam();
    Build();
    for (int i = 1; i <= 2; ++i) RecordsAt(i);
    Arm(p.bit);
    std::size_t before[3] = {0, IopClient(1).got.size(), IopClient(2).got.size()};
    ULONGLONG compared[3] = {0, Zicx(1).serviceTable.comparedMessages, Zicx(2).serviceTable.comparedMessages};
    Records got[3];
    auto look = [&] {
        for (int i = 1; i <= 2; ++i) {
            Records r = RecordsAt(i);
            got[i].kinds.insert(got[i].kinds.end(), r.kinds.begin(), r.kinds.end());
        }
    };
    if (p.tack) {
        TackDue(1);
    } else {
        SendOneWay(1);
    }
    ASSERT_TRUE(RunUntil([&] {
        look();
        for (int i = 1; i <= 2; ++i) {
            const bool seen = p.record != 0 ? !got[i].kinds.empty()
                                            : IopClient(i).got.size() > before[i];
            if (!seen) return false;
        }
        return true;
    }));
    RunQuanta();
    look();
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        if (p.record != 0) {
            ASSERT_EQ(got[i].kinds.size(), 1u);
            EXPECT_EQ(got[i].kinds[0].first, p.record);
        } else {
            EXPECT_TRUE(got[i].kinds.empty());
        }
        const std::vector<IopTestClient::Packet>& client = IopClient(i).got;
        EXPECT_EQ(client.size(), before[i] + (p.delivered ? 1 : 0));
        if (p.delivered && !client.empty()) {
            EXPECT_EQ(client.back().header.word5 & 0xFF, 0xFFu);
        }
    }
    EXPECT_FALSE(Armed(p.bit));
    if (p.bit < CEX_FIST_ADAPTER_BITS) {
        OnCe([&] {
            ULONGLONG persistent = 0, armed = 0;
            EXPECT_EQ(ZicApiReadFistMasks(&CexAdapter(), &persistent, &armed), STATUS_SUCCESS);
            EXPECT_EQ(armed & (1ull << p.bit), 0u);
        });
    }
    // The next message is clean: it reaches both IOPs' client and nothing is recorded.
    for (int i = 1; i <= 2; ++i) {
        before[i] = IopClient(i).got.size();
        compared[i] = Zicx(i).serviceTable.comparedMessages;
    }
    SendOneWay(2);
    ASSERT_TRUE(RunUntil([&] {
        return IopClient(1).got.size() == before[1] + 1 && IopClient(2).got.size() == before[2] + 1;
    }));
    RunQuanta();
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        EXPECT_TRUE(RecordsAt(i).Empty());
        EXPECT_EQ(IopClient(i).got.back().header.word5 & 0xFF, 0u);
        EXPECT_GT(Zicx(i).serviceTable.comparedMessages, compared[i]);
        EXPECT_TRUE(Iop(i).IsRunning());
    }
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Points, CexIopFistPoint, testing::ValuesIn(kLanded),
                         [](const testing::TestParamInfo<LandedPoint>& i) { return std::string(i.param.name); });

// A bit armed for good on the card through IOP1's transport stays armed: every message shows its
// fault at both IOPs until the transport clears it, and then the messages go through again.
TEST_F(CexIopFist, ForGoodUntilTheIopClearsIt) {
    Build();
    for (int i = 1; i <= 2; ++i) RecordsAt(i);
    CardPoint(CEX_FIST_SEND_BODY_CHECKSUM, 2);
    ASSERT_TRUE(RunUntil([&] { return Armed(CEX_FIST_SEND_BODY_CHECKSUM); }));
    const std::size_t before[3] = {0, IopClient(1).got.size(), IopClient(2).got.size()};
    ULONG records[3] = {};
    for (ULONG n = 1; n <= 3; ++n) SendOneWay(n);
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) {
            for (const auto& k : RecordsAt(i).kinds) {
                EXPECT_EQ(k.first, ZICX_INVALID_CHECKSUM);
                ++records[i];
            }
        }
        return records[1] == 3 && records[2] == 3;
    }));
    for (int i = 1; i <= 2; ++i) EXPECT_EQ(IopClient(i).got.size(), before[i]);
    CardPoint(CEX_FIST_SEND_BODY_CHECKSUM, 0);
    ASSERT_TRUE(RunUntil([&] { return !Armed(CEX_FIST_SEND_BODY_CHECKSUM); }));
    SendOneWay(4);
    ASSERT_TRUE(RunUntil([&] {
        return IopClient(1).got.size() == before[1] + 1 && IopClient(2).got.size() == before[2] + 1;
    }));
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(RecordsAt(i).Empty());
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
