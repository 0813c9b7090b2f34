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
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr ULONG kData = PACKET_KIND_CE_CONTROL;

class CexControl : public CexSystem {
protected:
    void SendData(int iop, const std::vector<std::vector<std::uint8_t>>& frames) {
        On(iop_[iop], [&] { ASSERT_EQ(Send(iop_[iop], frames), STATUS_SUCCESS); });
    }
    void SendPriority(int iop, const std::vector<std::uint8_t>& frame) {
        On(iop_[iop], [&] {
            ASSERT_EQ(ZicApiSendPriorityMessage(&iop_[iop].adapter, frame.data(), static_cast<ULONG>(frame.size())),
                      STATUS_SUCCESS);
        });
    }
    // The records both IOPs got once the quantum has sent what it holds; they agree.
    std::vector<Syserr> Reports() {
        RunQuanta();
        std::vector<Syserr> one = SyserrsAt(1);
        const std::vector<Syserr> two = SyserrsAt(2);
        EXPECT_EQ(one.size(), two.size());
        return one;
    }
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
         [] { EXPECT_EQ(CexSeams().countersRequest, 0u); }},
        {"59 by priority in the quantum", body(59, {2}), CEX_PATH_PRIORITY, quantum, 0, 0,
         [] { EXPECT_EQ(CexSeams().countersRequest, 1u); EXPECT_EQ(CexSeams().lastRequest, 2u); }},
        {"61 through the queue", body(61, {1}), CEX_PATH_QUEUE, outside, 0, 0,
         [] { EXPECT_EQ(CexSeams().creditStatsRequest, 1u); }},
        {"61 by priority", body(61, {1}), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND, {}},
        {"20 through the queue", LinkRequest(2, 2), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"22 through the queue", RemoveIop(2, 0), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().ActivePortMask, 3u); }},
        {"23 through the queue", ActivateIop(2), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"29 keeps the sweep settings", body(29, {2, 64, 300}, 24), CEX_PATH_QUEUE, outside, 0, 0, [] {
             EXPECT_EQ(CexS().Params.MemorySweepState, 2u);
             EXPECT_EQ(CexS().Params.MemorySweepSize, 64u);
             EXPECT_EQ(CexS().Params.MemorySweepInterval, 300u);
         }},
        {"31 to fault insertion", body(31, {187501, 1}, 24), CEX_PATH_QUEUE, outside, 0, 0,
         [] { EXPECT_EQ(CexSeams().faultInsertion, 1u); }},
        {"a code without a handler", body(50, {1}, 28), CEX_PATH_QUEUE, outside, 0, CEX_INVALID_COMMAND, {}},
        {"a nonzero checksum that fails", badSum, CEX_PATH_QUEUE, outside, 0, CEX_INVALID_CHECKSUM,
         [] { EXPECT_EQ(CexS().WorkFlags, 0); }},
        {"a sealed 8", body(8, {}, 8, true), CEX_PATH_QUEUE, outside, 0, 0, flags(CEX_WORK_SYNCH_REQUEST)},
        {"23 checked over 84 bytes of a longer packet", ControlFrame(4, longActivate), CEX_PATH_PRIORITY, quantum, 0, 0,
         [] { EXPECT_EQ(CexS().ActivePortMask, 3u); EXPECT_EQ(CexSeams().portActivated[1], 1u); }, 1},
        {"a code above the table, sealed over its body", ControlFrame(4, code70), CEX_PATH_QUEUE, outside, 0,
         CEX_INVALID_COMMAND, {}},
        {"a code above the table, its checksum wrong", ControlFrame(4, code70Bad), CEX_PATH_QUEUE, outside, 0,
         CEX_INVALID_CHECKSUM, {}},
        {"23 shorter than its 84 bytes", body(23, {2}, 40), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND,
         [] { EXPECT_EQ(CexS().ActivePortMask, 1u); EXPECT_EQ(CexSeams().portActivated[1], 0u); }, 1},
        {"20 of 16 bytes", body(20, {2, 1}, 16), CEX_PATH_PRIORITY, quantum, 0, CEX_INVALID_COMMAND, {}},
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

}  // namespace
