// CE control messages and priority messages as the IOPs send them: the control handler's table
// of code by path, checksums and short bodies; priority messages read whole and dispatched; the
// receive queue's dispatch by kind; port control, REMOVE_IOP and ACTIVATE_IOP with their replies
// and the merge's order; and the requests that restart the CE.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "include/celink.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr ULONG kData = PACKET_KIND_CE_CONTROL;

class CexControl : public CexIopEnds {
protected:
    // The code-48 replies IOP i has read from its priority FIFO since the last call (their status
    // words), other priority messages left out.
    std::vector<ULONG> RepliesAt(int i) {
        std::vector<ULONG> out;
        On(iop_[i], [&] {
            std::vector<std::uint8_t> b(1024);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&iop_[i].adapter, b.data(), 1024, &length) == STATUS_SUCCESS) {
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(b.data() + 4, 36), &h);
                if (h.kind != PACKET_KIND_CE_CONTROL || wire::LoadU32(b.data() + 44) != CE_CONTROL_STATUS) continue;
                EXPECT_EQ(h.length, 12u);
                EXPECT_TRUE(h.HeaderChecksumValid());
                EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(b.data() + 40, 12)));
                EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
                EXPECT_EQ(h.xrn.destinationClientId, 25u);
                out.push_back(wire::LoadU32(b.data() + 48));
            }
        });
        return out;
    }
    ULONG PortState(ULONG port) {
        ULONG state = 9;
        OnCe([&] { EXPECT_EQ(ZicApiGetPortState(&CexAdapter(), port, &state), STATUS_SUCCESS); });
        return state;
    }
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted") != std::string::npos) return e.at;
        }
        return 0;
    }
};

std::vector<std::uint8_t> LinkRequest(ULONG port, ULONG request, LONG checkSkew = 0) {
    CeLinkRequest r;
    r.iopNumber = port;
    r.request = request;
    std::vector<std::uint8_t> body(CeLinkRequest::kSize);
    EXPECT_TRUE(r.Encode(body));
    wire::StoreU32(body.data() + 24, wire::LoadU32(body.data() + 24) + static_cast<ULONG>(checkSkew));
    return ControlFrame(4, body);
}

std::vector<std::uint8_t> RemoveIop(ULONG port, ULONG flags, ULONG portComplement, ULONG flagsComplement) {
    return ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, portComplement, flags, flagsComplement, 1, 1}, 32, true));
}
std::vector<std::uint8_t> RemoveIop(ULONG port, ULONG flags) { return RemoveIop(port, flags, ~port, ~flags); }

std::vector<std::uint8_t> ActivateIop(ULONG port, std::size_t bodyBytes = CeLinkData::kSize) {
    std::vector<ULONG> words{port};
    for (ULONG i = 0; i < 18; ++i) words.push_back(0x100 + i);
    return ControlFrame(4, ControlBody(CE_CONTROL_LINK_DATA, words, bodyBytes, false));
}

// The control handler, called as the receive path calls it, by code and path: what each acts on,
// the work flags it sets, and what it refuses (records at both IOPs with the message as it
// arrived, at most what arrived).
TEST_F(CexControl, CodesByPathActOrAreRefused) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Row {
        const char* what;
        std::vector<std::uint8_t> frame;
        ULONG path;
        const UCHAR* acceptable;
        LONG flagsBefore;
        USHORT record;  // 0: none
        std::function<void()> check;
        ULONG maskBefore = 3;
        ULONG arrived = 0;  // bytes given to the handler (0: the whole frame)
    };
    auto body = [](ULONG code, std::vector<ULONG> data, std::size_t bytes = 0, bool sealed = false) {
        return ControlFrame(4, ControlBody(code, std::move(data), bytes, sealed));
    };
    std::vector<std::uint8_t> badSum = body(8, {}, 8, true);
    wire::StoreU32(badSum.data() + 40, wire::LoadU32(badSum.data() + 40) + 1);
    // Code 23 sealed over its 84 bytes, with 16 more bytes of anything behind them.
    std::vector<std::uint8_t> longActivate = ControlBody(CE_CONTROL_LINK_DATA, {2}, 84, true);
    longActivate.resize(100, 0x5A);
    std::vector<std::uint8_t> code70 = ControlBody(70, {1, 2, 3}, 21, true);
    std::vector<std::uint8_t> code70Bad = code70;
    code70Bad[20] ^= 1;
    const UCHAR* const quantum = CEX_CODES_IN_QUANTUM;
    const UCHAR* const outside = CEX_CODES_OUTSIDE_QUANTUM;
    auto flags = [](LONG bits) { return [bits] { EXPECT_EQ(CexS().WorkFlags & bits, bits); }; };
    const std::vector<Row> rows = {
        {"8 sets bit 3 with its port", body(8, {}), CEX_PATH_QUEUE, outside, 0, 0,
         [] { EXPECT_EQ(CexS().WorkFlags, LONG{CEX_WORK_SYNCH_REQUEST}); EXPECT_EQ(CexS().SynchRequestPort, 2u); }},
        {"8 by priority in the quantum", body(8, {}), CEX_PATH_PRIORITY, quantum, 0, 0, flags(CEX_WORK_SYNCH_REQUEST)},
        {"10 sets bit 5", body(10, {}), CEX_PATH_QUEUE, outside, 0, 0, flags(CEX_WORK_SYNCH_NOTICE)},
        {"14 sets bit 5", body(14, {}), CEX_PATH_QUEUE, outside, 0, 0, flags(CEX_WORK_SYNCH_NOTICE)},
        {"15 sets bit 6 with its port", body(15, {}), CEX_PATH_QUEUE, outside, 0, 0,
         [] { EXPECT_EQ(CexS().WorkFlags, LONG{CEX_WORK_SYNCH_CANCEL}); EXPECT_EQ(CexS().SynchCancelPort, 2u); }},
        {"59 by priority while the list is {19}", body(59, {2}), CEX_PATH_PRIORITY, outside, 0, CEX_INVALID_COMMAND, {}},
        {"59 by priority after a 15: ignored", body(59, {2}), CEX_PATH_PRIORITY, outside, CEX_WORK_SYNCH_CANCEL, 0,
         [] { EXPECT_EQ(CexS().Packet[CEXP_sendNormalPriorityCeControlPktsSent], 0); }},
        {"59 by priority in the quantum", body(59, {2}), CEX_PATH_PRIORITY, quantum, 0, 0,
         [] { EXPECT_EQ(CexS().Packet[CEXP_sendNormalPriorityCeControlPktsSent], 1); }},
        {"61 through the queue", body(61, {2}), CEX_PATH_QUEUE, outside, 0, 0,
         [] { EXPECT_EQ(CexS().Packet[CEXP_sendNormalPriorityCeControlPktsSent], 2); }},
        {"61 by priority", body(61, {1}), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND, {}},
        {"20 through the queue", LinkRequest(2, 2), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"22 through the queue", RemoveIop(2, 0), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().ActivePortMask, 3u); }},
        {"23 through the queue", ActivateIop(2), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"29 keeps the sweep settings", body(29, {2, 64, 300}, 24), CEX_PATH_QUEUE, outside, 0, 0, [] {
             EXPECT_EQ(CexS().Params.MemorySweepState, 2u);
             EXPECT_EQ(CexS().Params.MemorySweepSize, 64u * 1024);
             EXPECT_EQ(CexS().Params.MemorySweepInterval, 300u);
         }},
        {"31 with fault insertion off arms nothing", body(31, {187501, 1}, 24), CEX_PATH_QUEUE, outside, 0, 0, [] {
             for (LONG w : CexS().FaultInsertion.Armed) EXPECT_EQ(w, 0);
         }},
        {"a code without a handler", body(50, {1}, 28), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"a nonzero checksum that fails", badSum, CEX_PATH_QUEUE, outside, 0, CEX_INVALID_CHECKSUM,
         [] { EXPECT_EQ(CexS().WorkFlags, 0); }},
        {"a sealed 8", body(8, {}, 8, true), CEX_PATH_QUEUE, outside, 0, 0, flags(CEX_WORK_SYNCH_REQUEST)},
        {"23 checked over 84 bytes of a longer packet", ControlFrame(4, longActivate), CEX_PATH_PRIORITY, quantum, 0, 0,
         [] { EXPECT_EQ(CexS().ActivePortMask, 3u); }, 1},
        {"a code above the table, sealed over its body", ControlFrame(4, code70), CEX_PATH_QUEUE, outside, 0,
         CEX_INVALID_COMMAND, {}},
        {"a code above the table, its checksum wrong", ControlFrame(4, code70Bad), CEX_PATH_QUEUE, outside, 0,
         CEX_INVALID_CHECKSUM, {}},
        {"23 shorter than its 84 bytes", body(23, {2}, 40), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().ActivePortMask, 1u); }, 1},
        {"20 of 16 bytes", body(20, {2, 1}, 16), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND, {}},
        {"59 without its request word", body(59, {}, 8), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().Packet[CEXP_sendNormalPriorityCeControlPktsSent], 2); }},
        {"61 without its request word", body(61, {}, 8), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().Packet[CEXP_sendNormalPriorityCeControlPktsSent], 2); }},
        {"a length beyond what arrived", ActivateIop(2), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().ActivePortMask, 1u); }, 1, 60},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexState& s = CexS();
            s.WorkFlags = r.flagsBefore;
            s.Seams = CexSeamCalls{};
            s.ActivePortMask = r.maskBefore;
            CexSetAcceptableCodes(r.acceptable);
            const ULONG bytes = r.arrived != 0 ? r.arrived : static_cast<ULONG>(r.frame.size());
            CexProcessCeControlPkt(r.frame.data(), bytes, 2, r.path);
            if (r.check) r.check();
            s.ActivePortMask = 3;
            s.WorkFlags = 0;
            CexSetAcceptableCodes(outside);
            KeLowerIrql(old);
        });
        const std::vector<Syserr> reports = Reports();
        RepliesAt(2);
        if (r.record == 0) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].record.kind, r.record);
        EXPECT_EQ(reports[0].record.argument, 2u);
        // The message as it arrived, its control word first, and nothing beyond it.
        const ULONG arrived = r.arrived != 0 ? r.arrived : static_cast<ULONG>(r.frame.size());
        EXPECT_EQ(std::memcmp(reports[0].record.data.data(), r.frame.data(), std::min<ULONG>(arrived, 40)), 0);
        for (std::size_t i = arrived; i < reports[0].record.data.size(); ++i) ASSERT_EQ(reports[0].record.data[i], 0) << i;
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// Priority messages, read in a loop into the 1024-byte buffer at the quantum: a header that fails
// its checksum is reported and skipped, kind 5 goes to the control handler, kind 9 (a credit
// message by priority) and other kinds are refused; a 984-byte body, the most the card's data
// area holds, is read whole and handled.
TEST_F(CexControl, PriorityMessagesAreReadWholeAndDispatched) {
    BuildCex(CEX_MODE_ORDINARY);
    const std::uint64_t captures = ce_[1].card->counters().captures;
    std::vector<std::uint8_t> bad = ControlFrame(4, ControlBody(8, {}));
    bad[4 + 20] ^= 0x40;  // a header byte, after the seal
    std::vector<std::uint8_t> credit = ControlFrame(4, ControlBody(5, {1, 2, 3}), PACKET_KIND_TRANSPORT_CONTROL);
    std::vector<std::uint8_t> other = ControlFrame(4, ControlBody(8, {}), 12);
    std::vector<std::uint8_t> largest = ControlFrame(4, ControlBody(59, {4}, 984));
    ASSERT_EQ(largest.size(), 1024u);
    for (const auto& f : {bad, credit, other, ControlFrame(4, ControlBody(8, {})), largest}) SendPriority(1, f);
    // Code 8 asks for a resynchronisation, which the quantum refuses (message 53) beside the
    // reply to code 59.
    ASSERT_TRUE(RunUntil([&] {
        bool seen = false;
        OnCe([&] {
            seen = CexS().Resync.Requests == 1 && CexS().Packet[CEXP_sendHighPriorityCeControlPktsSent] == 2;
        });
        return seen;
    }));
    OnCe([&] { EXPECT_EQ(CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST, 0); });
    OnCe([&] { EXPECT_EQ(CexS().SynchRequestPort, 1u); });
    const std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].record.kind, CEX_INVALID_CHECKSUM);
    EXPECT_EQ(std::memcmp(reports[0].record.data.data(), bad.data(), bad.size()), 0);
    EXPECT_EQ(reports[1].record.kind, CEX_INVALID_COMMAND);
    EXPECT_EQ(reports[2].record.kind, CEX_INVALID_COMMAND);
    for (const Syserr& r : reports) EXPECT_EQ(r.record.argument, 1u);
    EXPECT_EQ(ce_[1].card->counters().captures - captures, 1u);
    EXPECT_EQ(Counter("rcvHighPriorityMsgs"), 5u);
    EXPECT_TRUE(Ce().IsRunning());
}

// A priority read the card fails is an adapter malfunction: the record, then the reset.
TEST_F(CexControl, APriorityReadTheCardFailsResetsTheCe) {
    BuildCex(CEX_MODE_ORDINARY);
    ce_[1].card->RefuseCommand(2, 6);
    SendPriority(1, ControlFrame(4, ControlBody(8, {})));
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_ZIC_MALFUNCTION);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, 0xC7D0000Fu);
}

// The receive queue's entries by kind: a header that fails its checksum (the card damages one)
// is reported with the control word and the nine header words and the next entry is still
// processed; kind 9 with a zero header checksum word, a code-5 grant, another code; a kind
// without a handler with its first 18 words; a flush read from the window.
TEST_F(CexControl, QueueEntriesDispatchByKind) {
    BuildCex(CEX_MODE_ORDINARY);
    const std::uint64_t captures = ce_[1].card->counters().captures;
    // The next data message the CE's card receives has a PacketHeader byte damaged.
    OnCe([&] { ASSERT_EQ(ZicApiInsertAdapterFault(&CexAdapter(), 0, 43, 0, 0), STATUS_SUCCESS); });
    std::vector<std::uint8_t> damaged = ControlFrame(6, ControlBody(14, {}));
    // A credit message whose header sums to zero with its checksum word 0.
    PacketHeader zero;
    zero.kind = PACKET_KIND_TRANSPORT_CONTROL;
    zero.xrn = Xrn{27, 38, 0, 1};
    zero.length = 12;
    zero.word5 = 0;
    zero.word5 = zero.ComputeHeaderChecksum();
    ASSERT_EQ(zero.ComputeHeaderChecksum(), 0u);
    const std::vector<std::uint8_t> zeroBody = ControlBody(5, {0});
    std::vector<std::uint8_t> unchecked = Frame(6, zero, zeroBody, false);
    std::vector<std::uint8_t> grant = ControlFrame(
        6, ControlBody(5, {0, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), PACKET_KIND_TRANSPORT_CONTROL);
    std::vector<std::uint8_t> other = ControlFrame(6, ControlBody(7, {0}), PACKET_KIND_TRANSPORT_CONTROL);
    std::vector<std::uint8_t> kind12 = ControlFrame(6, ControlBody(8, {1, 2, 3, 4, 5, 6, 7, 8}, 64), 12);
    // A flush of a type that is none: the flush processing takes it from the window.
    std::vector<std::uint8_t> flushBody(20, 0);
    wire::StoreU32(flushBody.data(), 9);
    std::vector<std::uint8_t> flush = ControlFrame(6, flushBody, PACKET_KIND_FLUSH);
    SendData(1, {damaged, ControlFrame(6, ControlBody(8, {})), unchecked, grant, other, kind12, flush});
    ASSERT_TRUE(RunUntil([&] {
        ULONG grants = 0;
        OnCe([&] { grants = CexS().Credit[CEX_CREDIT_SCSI].Count[0][1]; });
        return grants == 4;
    }));
    OnCe([&] {
        EXPECT_EQ(CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST, LONG{CEX_WORK_SYNCH_REQUEST});
        EXPECT_EQ(CexS().WorkFlags & CEX_WORK_SYNCH_NOTICE, 0);
    });
    const std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[4].record.kind, CEX_INVALID_FLUSH_RESPONSE);
    EXPECT_EQ(reports[0].record.kind, CEX_INVALID_CHECKSUM);
    for (std::size_t i = 40; i < reports[0].record.data.size(); ++i) ASSERT_EQ(reports[0].record.data[i], 0) << i;
    EXPECT_EQ(reports[1].record.kind, CEX_INVALID_CHECKSUM);
    EXPECT_EQ(reports[2].record.kind, CEX_INVALID_COMMAND);
    EXPECT_EQ(reports[3].record.kind, CEX_INVALID_COMMAND);
    EXPECT_EQ(std::memcmp(reports[3].record.data.data() + 4, kind12.data() + 4, 68), 0);
    for (std::size_t i = 72; i < reports[3].record.data.size(); ++i) ASSERT_EQ(reports[3].record.data[i], 0) << i;
    EXPECT_EQ(ce_[1].card->counters().captures - captures, 1u);
}

// Port control as the merge builds it: actions 1-4 set the CE card's port to 0, 3, 2, 1 and are
// answered with a code-48 reply to the port they came on; action 5 and a wrong check word change
// nothing.
TEST_F(CexControl, PortControlSetsThePortAndReplies) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Row {
        ULONG request;
        LONG skew;
        ULONG state;  // afterwards
        USHORT record;
    };
    const Row rows[] = {
        {CE_LINK_REQUEST_PREPARE, 0, 3, 0}, {3, 0, 2, 0}, {CE_LINK_REQUEST_ACTIVATE, 0, 1, 0},
        {5, 0, 1, CEX_INVALID_COMMAND},   {CE_LINK_REQUEST_UNDO, 1, 1, CEX_INVALID_CHECKSUM},
        {CE_LINK_REQUEST_UNDO, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "request " << r.request << " skew " << r.skew);
        SendPriority(1, LinkRequest(2, r.request, r.skew));
        ASSERT_TRUE(RunUntil([&] { return Counter("rcvHighPriorityCeControlMsgs") != 0; }));
        const std::vector<Syserr> reports = Reports();
        EXPECT_EQ(PortState(2), r.state);
        const std::vector<ULONG> replies = RepliesAt(1);
        if (r.record == 0) {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(replies, std::vector<ULONG>{0});
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].record.kind, r.record);
            EXPECT_TRUE(replies.empty());
        }
        EXPECT_TRUE(RepliesAt(2).empty());
        OnCe([&] { CexS().Packet[CEXP_rcvHighPriorityCeControlMsgs] = 0; });
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// A request that disables the port it came on is carried out without a reply: nothing could carry
// it, and the CE goes on.
TEST_F(CexControl, DisablingThePortARequestCameOnSendsNoReply) {
    BuildCex(CEX_MODE_ORDINARY);
    SendPriority(1, LinkRequest(1, CE_LINK_REQUEST_UNDO));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvHighPriorityCeControlMsgs") == 1; }));
    RunQuanta();
    EXPECT_EQ(PortState(1), 0u);
    EXPECT_TRUE(RepliesAt(1).empty());
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(Ce().IsRunning());
}

// REMOVE_IOP: words that are not each other's complements are refused; a port outside 1-2 or not
// active is only counted; otherwise the port leaves the mask, its card port is disabled, the next
// pass removes it from the scoreboard (a request sent to it no longer waits for it), its credit
// state is cleared, and with flag bit 2 the reply goes to the port the command came on.
TEST_F(CexControl, RemoveIopTakesThePortOutOfService) {
    BuildCex(CEX_MODE_ORDINARY);
    SendPriority(1, RemoveIop(2, 0x4, 2, ~0x4u));
    SendPriority(1, RemoveIop(3, 0x4));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvInvalidRemoveIopRequests") == 2; }));
    std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_INVALID_COMMAND);
    EXPECT_TRUE(RepliesAt(1).empty());
    // A request sent to both IOPs and not yet answered.
    struct Client {
        TestClient lists;
        UCHAR buffers[256];
    };
    CexPacketDescriptor* pd = nullptr;
    OnCe([&] {
        Client* c = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {});
        pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36;
        h.xrn = Xrn{14, 10, 0, 77};
        CexSetPacketHeader(pd, h);
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->buffers), 128, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->buffers + 128), 128, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
    });
    RunQuanta();
    OnCe([&] {
        CexS().Credit[CEX_CREDIT_ETHERNET].Count[1][2] = 5;
        CexS().Credit[CEX_CREDIT_ETHERNET].Stats[1].Charged[2] = 3;
    });
    SendPriority(1, RemoveIop(2, 0x4));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvRemoveIopRequests") == 2; }));
    RunQuanta();
    OnCe([&] {
        const CexState& s = CexS();
        EXPECT_EQ(s.ActivePortMask, 1u);
        EXPECT_EQ(s.WorkFlags & CEX_WORK_PORT_REMOVAL, 0);
        EXPECT_EQ(s.RemovalPorts, 0u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Count[1][2], 0u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Stats[1].Charged[2], 0u);
        EXPECT_EQ(CexHost<CexScoreboardEntry>(pd->ScoreboardEntry)->Flags & CEX_SB_PORT_REMOVED, CEX_SB_PORT_REMOVED);
    });
    EXPECT_EQ(PortState(2), 0u);
    EXPECT_EQ(RepliesAt(1), std::vector<ULONG>{0});
    // Without flag bit 2 no reply; a port no longer active is only counted.
    SendPriority(1, RemoveIop(2, 0));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvInvalidRemoveIopRequests") == 3; }));
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(RepliesAt(1).empty());
    EXPECT_TRUE(Ce().IsRunning());
}

// Removing the last port shows why on the boot screen and restarts the CE 60 seconds later.
TEST_F(CexControl, RemovingTheLastPortRestartsTheCeAMinuteLater) {
    BuildCex(CEX_MODE_ORDINARY);
    SendPriority(1, RemoveIop(2, 0));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvRemoveIopRequests") == 1; }));
    SendPriority(1, RemoveIop(1, 0));
    // The CE holds the text on its screen for a minute.
    ASSERT_TRUE(RunUntil([&] {
        return platform::DisplayText(Ce()).find("\n\nVlxCEX: Last IOP removed via REMOVE_IOP command\n\n") != std::string::npos;
    }));
    const sim::TimeNs removed = Now();
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }, 70 * sim::kNsPerSec));
    EXPECT_GE(RestartedAt() - removed, 59 * sim::kNsPerSec);
    EXPECT_LT(RestartedAt() - removed, 61 * sim::kNsPerSec);
}

// ACTIVATE_IOP: a port already active is refused with no reply; a port not active joins the
// mask, its credit block goes to the credit flow and the reply follows.
TEST_F(CexControl, ActivateIopBringsThePortBack) {
    BuildCex(CEX_MODE_ORDINARY);
    SendPriority(1, ActivateIop(2));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvInvalidActivateIopRequests") == 1; }));
    std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_INVALID_COMMAND);
    EXPECT_TRUE(RepliesAt(1).empty());
    OnCe([&] { CexS().ActivePortMask = 1; });
    SendPriority(1, ActivateIop(2));
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvActivateIopRequests") == 2; }));
    RunQuanta();
    OnCe([&] {
        EXPECT_EQ(CexS().ActivePortMask, 3u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_SCSI].PortSizeLimit[0][2], 0x100u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_GENERAL].Count[2][2], 0x111u);
    });
    EXPECT_EQ(RepliesAt(1), std::vector<ULONG>{0});
    EXPECT_TRUE(Reports().empty());
}

// The merge's order on the fixture: after a REMOVE_IOP of port 2, IOP2's card cannot bring its end
// of that link to Online or Active; after port control action 2 it can; action 4 and ACTIVATE_IOP
// make port 2 carry the CE's messages to both IOPs again; action 1 disables it again.
TEST_F(CexControl, TheMergesOrderBringsAPortBack) {
    BuildCex(CEX_MODE_ORDINARY);
    auto iop2Reaches = [&](ULONG state) {
        ULONG reached = 9;
        On(iop_[2], [&] {
            ASSERT_EQ(ZicApiSetPortState(&iop_[2].adapter, 1, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetPortState(&iop_[2].adapter, 1, state, &reached), STATUS_SUCCESS);
        });
        return reached;
    };
    auto handled = [&](const char* counter, ULONG n) { ASSERT_TRUE(RunUntil([&] { return Counter(counter) == n; })); };
    SendPriority(1, RemoveIop(2, 0x4));
    handled("rcvRemoveIopRequests", 1);
    EXPECT_EQ(iop2Reaches(zic::PORT_ACTIVE), zic::PORT_READY);
    EXPECT_EQ(iop2Reaches(zic::PORT_ONLINE), zic::PORT_READY);
    SendPriority(1, LinkRequest(2, CE_LINK_REQUEST_PREPARE));
    handled("rcvHighPriorityCeControlMsgs", 2);
    RunQuanta();
    EXPECT_EQ(PortState(2), zic::PORT_READY);
    EXPECT_EQ(iop2Reaches(zic::PORT_ACTIVE), zic::PORT_ACTIVE);
    SendPriority(1, LinkRequest(2, CE_LINK_REQUEST_ACTIVATE));
    SendPriority(1, ActivateIop(2));
    handled("rcvActivateIopRequests", 1);
    RunQuanta();
    EXPECT_EQ(PortState(2), zic::PORT_ACTIVE);
    EXPECT_EQ(RepliesAt(1), (std::vector<ULONG>{0, 0, 0, 0}));
    ReceivedAt(1);
    ReceivedAt(2);
    OnCe([&] {
        EXPECT_EQ(CexS().ActivePortMask, 3u);
        CexPacketDescriptor* pd = CexTakeInternalPD();
        ASSERT_NE(pd, nullptr);
        PacketHeader h = CexGetPacketHeader(pd);
        h.kind = PACKET_KIND_CE_CONTROL;
        h.length = 8;
        CexSetPacketHeader(pd, h);
        pd->SendState = CEX_SEND_ALL_ACTIVE;
        ASSERT_EQ(CexProcessSendPacket(pd), STATUS_SUCCESS);
    });
    std::size_t got[3] = {0, 0, 0};
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) got[i] += ReceivedAt(i).size();
        return got[1] == 1 && got[2] == 1;
    }));
    SendPriority(1, LinkRequest(2, CE_LINK_REQUEST_UNDO));
    handled("rcvHighPriorityCeControlMsgs", 5);
    RunQuanta();
    EXPECT_EQ(PortState(2), 0u);
    EXPECT_TRUE(Reports().empty());
}

// The reset request (code 19): 3 and any other value restart the CE through the firmware, 4 only
// breaks into the debugger; Debug bit 30 adds a break before a restart (not for 3, which clears
// it). Code 11 goes to the knothole, which does not return: should it, the internal error.
struct ResetRow {
    const char* name;
    ULONG code;
    ULONG reason;
    bool debugBit30;
    bool restarts;
    int breaks;
};
class CexReset : public CexControl, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(CexReset, RequestRestartsOrBreaks) {
    const ResetRow& r = GetParam();
    BuildCex(CEX_MODE_ORDINARY, true, [&](CexParameters& p) {
        if (r.debugBit30) p.Debug |= 1u << 30;
    });
    auto breaks = std::make_shared<int>(0);
    OnCe([&] { platform::SetBreakHook([breaks](const std::string&) { ++*breaks; }); });
    const std::vector<ULONG> data = r.code == CE_CONTROL_RESET ? std::vector<ULONG>{r.reason} : std::vector<ULONG>{};
    SendData(1, {ControlFrame(6, ControlBody(r.code, data, CeControlBodySize(r.code)))});
    if (r.restarts) {
        ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    } else {
        ASSERT_TRUE(RunUntil([&] { return *breaks != 0; }));
        RunQuanta();
        EXPECT_TRUE(Ce().IsRunning());
    }
    EXPECT_EQ(*breaks, r.breaks);
    if (r.code == CE_CONTROL_SYNCH_RESUME) {
        const std::vector<Syserr> got = SyserrsAt(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
        EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, 0xC7D10004u);
    }
}

const ResetRow kResets[] = {
    {"Reason3", CE_CONTROL_RESET, 3, true, true, 0},
    {"Reason4", CE_CONTROL_RESET, 4, true, false, 1},
    {"OtherReason", CE_CONTROL_RESET, 1, false, true, 0},
    {"OtherReasonWithDebugBit30", CE_CONTROL_RESET, 5, true, true, 1},
    {"KnotholeReturns", CE_CONTROL_SYNCH_RESUME, 0, false, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Requests, CexReset, ::testing::ValuesIn(kResets),
                         [](const ::testing::TestParamInfo<ResetRow>& info) { return std::string(info.param.name); });

// Adapter errors of a receive DMA, both fatal: a list that ends in a PCI error (the card's fault
// 30) shows in the port status, a malfunction with 0xC7D10007; a done with no list queued,
// internal error 0x07D00020.
TEST_F(CexControl, AReceiveListThatFailsIsAMalfunction) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Client {
        TestClient lists;
        UCHAR buffers[256];
    };
    OnCe([&] {
        Client* c = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {});
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36;
        h.xrn = Xrn{14, 10, 0, 78};
        CexSetPacketHeader(pd, h);
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->buffers), 128, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->buffers + 128), 128, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiInsertAdapterFault(&CexAdapter(), 0, 30, 0, 0), STATUS_SUCCESS);
    });
    RunQuanta();
    ResponseSpec data;
    data.answers = 0x10000;
    data.data1 = 0;
    data.data2 = 40;
    SendData(1, {ResponseFrame(Xrn{14, 10, 0, 78}, data)});
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().record.kind, CEX_ZIC_MALFUNCTION);
    EXPECT_EQ(SyserrFatalLayout::From(got.back().record).status, 0xC7D10007u);
}

TEST_F(CexControl, AReceiveDoneWithNoListIsAnInternalError) {
    BuildCex(CEX_MODE_ORDINARY);
    auto done = std::make_shared<bool>(false);
    Spawn(Ce(), 12, [this, done] {
        ce_[1].card->RaiseStatus(0x4);
        *done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, 0x07D00020u);
}

}  // namespace
