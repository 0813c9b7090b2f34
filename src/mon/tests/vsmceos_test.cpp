// CE operating-system control on one IOP: the counter read in its worker (answers, silence, a
// wrong answer, a read already running), the reset with breakpoint, the memory sweep, the
// services' reports with the boot drivers told once per start, the watch for a CEs' service that
// does not report, and the shutdown of the CE operating system.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/vlxmon.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::SetState;

std::pair<ULONG, ULONG> Msg(ULONG code, ULONG word) { return {code, word}; }

struct Notified : platform::ImageData {
    std::vector<NTSTATUS> statuses;
};
void RecordNotify(NTSTATUS status) { platform::CurrentImageData<Notified>().statuses.push_back(status); }
NTSTATUS AnswerNothing(IopPacketDescriptor*) { return STATUS_SUCCESS; }

class VsmCeOs : public montest::MonFixture {
protected:
    sim::Machine& Start() {
        sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(iop, [this] {
            montest::RegisterCeAndPeerWires(zic_, etx_);
            SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
            SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        });
        return iop;
    }
    // Hands the request over from `node` (0: this IOP); the reply after `ms`, if any.
    VsmReplyRecord Ask(sim::Machine& iop, ULONG code, ULONG flags, ULONG ms = 100, ULONG node = 0,
                       std::vector<std::uint8_t> blocks = {}, ULONG phy = ELEMENT_ID_CE1) {
        std::size_t before = 0;
        VsmReplyRecord r;
        OnIop(iop, [&] {
            before = PapiSeam().replies.size();
            SmRequestHeader h;
            h.destinationClientId = 18;
            h.messageFunctionCode = code;
            h.messageFlags = flags;
            h.phyDevId = phy;
            h.messageParameterCount = blocks.empty() ? 0 : 1;
            h.messageBlockSize = static_cast<ULONG>(blocks.size());
            ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, blocks, FALSE, node), STATUS_SUCCESS);
        }, static_cast<sim::TimeNs>(ms) * sim::kNsPerMs);
        OnIop(iop, [&] {
            if (PapiSeam().replies.size() > before) r = PapiSeam().replies.back();
        }, sim::kNsPerMs);
        return r;
    }
    static ULONG Response(const VsmReplyRecord& r) { return r.header.messageResponseCode; }
    // Hands a Show request for the counters `code` to the provider, from the calling IOP thread.
    static void SubmitShow(ULONG code) {
        SmRequestHeader h;
        h.destinationClientId = 18;
        h.messageFunctionCode = code;
        h.messageFlags = SM_ACTION_SHOW;
        ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, {}), STATUS_SUCCESS);
    }
    // The CE control messages sent so far: code and first body word.
    std::vector<std::pair<ULONG, ULONG>> CeMessages(sim::Machine& iop) {
        std::vector<std::pair<ULONG, ULONG>> out;
        OnIop(iop, [&] {
            for (IopPacketDescriptor* p : zic_.sent) {
                const auto b = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(p));
                if (p->header.kind == PACKET_KIND_CE_CONTROL && b.size() >= 12) {
                    out.emplace_back(wire::LoadU32(b.data() + 4), wire::LoadU32(b.data() + 8));
                }
            }
        }, sim::kNsPerMs);
        return out;
    }
    // An answer of the CE pair as the SCP queues it for the read.
    static void Answer(ULONG code, ULONG firstDataWord) {
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(480, 0);
        std::vector<std::uint8_t> body(480, 0);
        wire::StoreU32(body.data() + 4, code);
        wire::StoreU32(body.data() + 8, ELEMENT_ID_IOP1);
        wire::StoreU32(body.data() + 12, firstDataWord);
        std::memcpy(p->data1.buffer, body.data(), body.size());
        p->header.kind = PACKET_KIND_CE_CONTROL;
        p->header.length = 480;
        p->node = ELEMENT_ID_ACTIVE_CES;
        Scp_InsertQueue(SCP_QUEUE_CE_OS_CONTROL, p);
    }
    bool LoggedCode(NTSTATUS code) { return Logged("IOP1", static_cast<ULONG>(code)) != nullptr; }

    montest::Wire zic_, etx_;
};

TEST_F(VsmCeOs, ACounterReadRunsInItsWorkerOneAtATime) {
    sim::Machine& iop = Start();
    // The pair's answer: the counters from body byte 12.
    std::size_t before = 0;
    OnIop(iop, [&] {
        before = PapiSeam().replies.size();
        SubmitShow(188001);
    }, 20 * sim::kNsPerMs);
    // A second read while the first waits.
    EXPECT_EQ(Response(Ask(iop, 188002, SM_ACTION_SHOW, 20)), static_cast<ULONG>(STATUS_VLX_READ_BUSY));
    OnIop(iop, [] { Answer(CE_CONTROL_COUNTERS, 0x1234); }, 50 * sim::kNsPerMs);
    OnIop(iop, [&] {
        ASSERT_EQ(PapiSeam().replies.size(), before + 2);  // the busy answer came first
        const VsmReplyRecord& r = PapiSeam().replies.back();
        EXPECT_EQ(r.header.messageResponseCode, 0u);
        ASSERT_EQ(r.data2.size(), 16u + 164);
        EXPECT_EQ(wire::LoadU32(r.data2.data()), 180063u);
        EXPECT_EQ(wire::LoadU32(r.data2.data() + 16), 0x1234u);
    }, sim::kNsPerMs);
    const std::vector<std::pair<ULONG, ULONG>> sent = CeMessages(iop);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), Msg(59, 2));

    // A wrong answer, then silence: each read ends and the next is accepted.
    OnIop(iop, [&] {
        SubmitShow(188002);
    }, 20 * sim::kNsPerMs);
    OnIop(iop, [] { Answer(CE_CONTROL_COUNTERS, 1); }, 50 * sim::kNsPerMs);
    OnIop(iop, [] {
        EXPECT_EQ(PapiSeam().replies.back().header.messageResponseCode, static_cast<ULONG>(STATUS_VLX_VSM_WRONG_ANSWER));
    }, sim::kNsPerMs);
    EXPECT_EQ(Response(Ask(iop, 188001, SM_ACTION_SHOW, 2500)), static_cast<ULONG>(STATUS_VLX_NO_ANSWER));
    // While a CE synchronisation runs, a silent pair is waited for again: an answer that comes
    // after the first wait's time-out still ends the read.
    std::size_t beforeSynch = 0;
    OnIop(iop, [&] {
        Scp_ProtocolFlags() = Scp_ProtocolFlags() | SCP_PROTOCOL_CE_SYNCH;
        beforeSynch = PapiSeam().replies.size();
        SubmitShow(188001);
    }, 2500 * sim::kNsPerMs);
    OnIop(iop, [&] {
        EXPECT_EQ(PapiSeam().replies.size(), beforeSynch);  // past the first 2 s, still waiting
        Scp_ProtocolFlags() = Scp_ProtocolFlags() & ~SCP_PROTOCOL_CE_SYNCH;
        Answer(CE_CONTROL_COUNTERS, 7);
    }, 50 * sim::kNsPerMs);
    OnIop(iop, [&] {
        ASSERT_EQ(PapiSeam().replies.size(), beforeSynch + 1);
        EXPECT_EQ(PapiSeam().replies.back().header.messageResponseCode, 0u);
        ASSERT_EQ(PapiSeam().replies.back().data2.size(), 16u + 164);
        EXPECT_EQ(wire::LoadU32(PapiSeam().replies.back().data2.data() + 16), 7u);
    }, sim::kNsPerMs);
    // The divergent counters of a CE without a port of its own: refused, nothing sent.
    const std::size_t before181044 = CeMessages(iop).size();
    EXPECT_EQ(Response(Ask(iop, 181044, SM_ACTION_RESET, 100, 0, {}, ELEMENT_ID_CE3)),
              static_cast<ULONG>(STATUS_VLX_UNSUPPORTED_REQUEST));
    EXPECT_EQ(CeMessages(iop).size(), before181044);
    EXPECT_EQ(Response(Ask(iop, 181044, SM_ACTION_RESET, 100, 0, {}, ELEMENT_ID_CE2)), 0u);
    EXPECT_EQ(CeMessages(iop).back(), Msg(59, 3));
    // Reset goes out at once; no CE active: refused without a message.
    EXPECT_EQ(Response(Ask(iop, 188002, SM_ACTION_RESET)), 0u);
    EXPECT_EQ(CeMessages(iop).back(), Msg(61, 1));
    OnIop(iop, [] { SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE); }, sim::kNsPerMs);
    const std::size_t messages = CeMessages(iop).size();
    EXPECT_EQ(Response(Ask(iop, 188001, SM_ACTION_SHOW)), static_cast<ULONG>(STATUS_VLX_TRANSPORT_NOT_LOADED));
    EXPECT_EQ(CeMessages(iop).size(), messages);
}

TEST_F(VsmCeOs, ResetWithBreakpointAndTheMemorySweepSendTheirCodesOrRefuse) {
    sim::Machine& iop = Start();
    EXPECT_EQ(Response(Ask(iop, 181032, SM_ACTION_START)), 0u);
    EXPECT_EQ(CeMessages(iop).back(), Msg(19, 4));
    // Enable without its value: refused, nothing sent.
    const std::size_t messages = CeMessages(iop).size();
    EXPECT_EQ(Response(Ask(iop, 181031, SM_ACTION_ENABLE)), static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    EXPECT_EQ(CeMessages(iop).size(), messages);
    std::vector<std::uint8_t> block(20, 0);
    wire::StoreU32(block.data() + 12, 4);
    wire::StoreU32(block.data() + 16, 77);
    EXPECT_EQ(Response(Ask(iop, 181031, SM_ACTION_ENABLE, 100, 0, block)), 0u);
    EXPECT_EQ(CeMessages(iop).back(), Msg(29, 2));
    OnIop(iop, [] { SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE); }, sim::kNsPerMs);
    EXPECT_EQ(Response(Ask(iop, 181031, SM_ACTION_DISABLE)), static_cast<ULONG>(STATUS_VLX_IO_FAILURE));
    // The transport calls the export before the monitor is up: the machine stops.
    OnIop(iop, [] {
        Mon().initialized = 0;
        (void)VlxScp_SendCeResetWithBreakpoint();
    }, sim::kNsPerMs);
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(montest::StopCauseOf(iop).code, 0xC7D40014u);
}

// The boot drivers learn of a CE operating-system start once: from the CEs' service's report, or
// from the watch when the report does not come in time; a report after that is noted only.
TEST_F(VsmCeOs, TheBootDriversAreToldOncePerStart) {
    for (const bool reports : {true, false}) {
        sim::Machine& iop = Start();
        OnIop(iop, [] {
            ASSERT_EQ(VlxScp_RegisterBootDriver(1, nullptr, nullptr, RecordNotify, AnswerNothing), STATUS_SUCCESS);
            Scp().block[SCPW_CeVsmServiceTimeoutInterval] = 3;
            Scp().block[SCPW_GenerateCeVsmServiceEvent] = 1;
            ScpRemovalState& r = ScpRemoval();
            r.ceOsUp = true;
            r.ceOsStartTicks = Scp_TickNow();
            Mon_StartCeServiceWatch();
        }, sim::kNsPerMs);
        if (reports) { EXPECT_EQ(Response(Ask(iop, 181026, SM_ACTION_SET, 100, ELEMENT_ID_ACTIVE_CES)), 0u); }
        OnIop(iop, [] {}, 5 * sim::kNsPerSec);
        EXPECT_EQ(Response(Ask(iop, 181026, SM_ACTION_SET, 100, ELEMENT_ID_ACTIVE_CES)), 0u);
        OnIop(iop, [&] {
            const std::vector<NTSTATUS> expected = {reports ? STATUS_SUCCESS : STATUS_VLX_TIMEOUT};
            EXPECT_EQ(platform::CurrentImageData<Notified>().statuses, expected) << reports;
            EXPECT_TRUE(ScpRemoval().ceServiceActive) << reports;
        }, sim::kNsPerMs);
        EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_SERVICE_REPORTED)) << reports;
        EXPECT_EQ(LoggedCode(STATUS_VLX_MON_CE_SERVICE_LATE), !reports) << reports;
        iop.PowerOff();
    }
}

TEST_F(VsmCeOs, ACeOperatingSystemShutdown) {
    sim::Machine& iop = Start();
    // Down already: nothing to do.
    EXPECT_EQ(Response(Ask(iop, 181030, SM_ACTION_SHUTDOWN, 1000)), 0u);
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_OS_SHUTDOWN_REQUESTED));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_OS_SHUTDOWN_DONE));
    // Up, its service reported, but it never goes down: the second request finds the worker busy
    // and the first fails after TosShutdownTimer.
    OnIop(iop, [] {
        ScpRemoval().ceOsUp = true;
        ScpRemoval().ceServiceActive = true;
        Scp().block[SCPW_TosShutdownTimer] = 3;
    }, sim::kNsPerMs);
    EXPECT_EQ(Response(Ask(iop, 181030, SM_ACTION_SHUTDOWN, 1000)), 0u);
    EXPECT_EQ(Response(Ask(iop, 181030, SM_ACTION_SHUTDOWN, 1000)), static_cast<ULONG>(STATUS_VLX_IO_FAILURE));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_OS_SHUTDOWN_ASKED));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_SHUTDOWN_WORKER_BUSY));
    OnIop(iop, [] {}, 4 * sim::kNsPerSec);
    const platform::EventLogRecord* failed = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_CE_OS_SHUTDOWN_FAILED));
    ASSERT_NE(failed, nullptr);
    // A service that never reported: 0x87D40077 and the failure at once.
    OnIop(iop, [] { ScpRemoval().ceServiceActive = false; }, sim::kNsPerMs);
    EXPECT_EQ(Response(Ask(iop, 181030, SM_ACTION_SHUTDOWN, 1000)), 0u);
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_SERVICE_NEVER_REPORTED));
    OnIop(iop, [] { EXPECT_EQ(montest::StateOf(ELEMENT_ID_CE1), CE_STATE_ACTIVE); }, sim::kNsPerMs);
}

// The processor statistics from the CEs' code-64 records: CE1's busy percentage wins, a CE's bit
// only with a tick frequency, an inactive CE's record not read.
TEST_F(VsmCeOs, ProcessorStatisticsComeFromTheActiveCesRecords) {
    sim::Machine& iop = Start();
    OnIop(iop, [] {
        SetState(ELEMENT_ID_CE2, CE_STATE_ACTIVE);
        ULONG (&ce1)[kScpCeDataWords] = ScpCe().ceData[0];
        ULONG (&ce2)[kScpCeDataWords] = ScpCe().ceData[1];
        for (ULONG i = 0; i < kScpCeDataWords; ++i) {
            ce1[i] = 100 + i;
            ce2[i] = 200 + i;
        }
        ce2[4] = ce2[5] = 0;  // CE2 without a tick frequency
    }, sim::kNsPerMs);
    VsmReplyRecord r = Ask(iop, 188003, SM_ACTION_SHOW);
    ASSERT_EQ(r.data2.size(), 16u + 88);
    const std::uint8_t* d = r.data2.data() + 16;
    EXPECT_EQ(wire::LoadU32(r.data2.data()), 180075u);
    EXPECT_EQ(wire::LoadU32(d), 100u);      // CE1's busy percentage
    EXPECT_EQ(wire::LoadU32(d + 4), 0x1u);  // only CE1 valid
    EXPECT_EQ(wire::LoadU32(d + 8), 102u);  // CE1's ticks since boot, low word
    EXPECT_EQ(wire::LoadU32(d + 48), 202u);  // CE2's
    OnIop(iop, [] { SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE); }, sim::kNsPerMs);
    r = Ask(iop, 188003, SM_ACTION_SHOW);
    ASSERT_EQ(r.data2.size(), 16u + 88);
    EXPECT_EQ(wire::LoadU32(r.data2.data() + 16), 200u);
    EXPECT_EQ(wire::LoadU32(r.data2.data() + 24), 0u);  // CE1 not read
}

}  // namespace
