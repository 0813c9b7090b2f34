// The syndrome table's check routines on a simulated IOP: what each makes of a record, which
// records are bogus and why, duplicates, and what the routines keep for the event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "include/checksum.h"
#include "include/fherr.h"
#include "include/ids.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhoob.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

class CheckRoutines : public montest::MonFixture {};

// A descriptor with a 636-byte data area.
struct Ed {
    UCHAR b[kFhEdHeadBytes + SyserrRecord::kSize]{};
    Ed(USHORT id, USHORT rp, USHORT ep, std::vector<std::pair<ULONG, ULONG>> words = {}) {
        wire::StoreU32(b, sizeof b);
        wire::StoreU16(b + 4, id);
        wire::StoreU16(b + 6, rp);
        wire::StoreU16(b + 8, ep);
        wire::StoreU32(b + 16, SyserrRecord::kSize);
        for (const auto& [offset, value] : words) wire::StoreU32(b + kFhEdHeadBytes + offset, value);
    }
    USHORT Run() {
        const FhCheckRoutine check = FhCheckRoutineOf(wire::LoadU16(b + 4));
        EXPECT_NE(check, nullptr);
        return check == nullptr ? 0 : check(b);
    }
    USHORT Id() const { return wire::LoadU16(b + 4); }
    USHORT EpBits() const { return wire::LoadU16(b + 8); }
    USHORT Reason() const { return wire::LoadU16(b + 22); }
    bool LogOnly() const { return (b[21] & FH_ED_LOG_ONLY) != 0; }
};

constexpr ULONG kNone = 0xFFFFFFFF;

TEST_F(CheckRoutines, EveryRowOfTheCheckTable) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            const char* name;
            USHORT id, rp, ep;
            std::vector<std::pair<ULONG, ULONG>> data;
            USHORT answer;  // the bogus path, 0 for none
            USHORT reason;
            USHORT id2, ep2;  // what the descriptor becomes
        };
        const Case cases[] = {
            {"HAL internal error from CE1", HAL_INTERNAL_ERROR, 1, 0x10, {}, 0, 0, FHERR_CE_FATAL_CONDITION, 0x02},
            {"CE transport API error from CE2", CEX_API_ERROR, 2, 0, {}, 0, 0, FHERR_CE_FATAL_CONDITION, 0x04},
            {"BIOS CE driver start from CE1", BIOS_CEXDRIVER_INITIALIZATION, 1, 0, {}, 0, 0, FHERR_CEX_FATAL_CONDITION,
             0x02},
            {"no scoreboard space from CE2", CEX_NO_FLUSH_SCOREBOARD_SPACE, 2, 0x20, {}, 0, 0,
             FHERR_CEX_FATAL_CONDITION, 0x04},
            {"CE transport internal error from CE1", CEX_INTERNAL_ERROR, 1, 0, {}, 0, 0, FHERR_CEX_FATAL_CONDITION,
             0x02},
            {"a CE-only kind in the peer's entry message", HAL_INTERNAL_ERROR, 9, 0, {}, 0x22, FH_BOGUS_NOT_IN_TABLE,
             HAL_INTERNAL_ERROR, 0},
            {"fatal memory error", CEX_CE_PLATFORM_ERROR, 1, 0, {{16, 0x00120000}}, 0, 0, FHERR_FATAL_CE_MEMORY_ERROR, 0},
            {"fatal platform error", CEX_CE_PLATFORM_ERROR, 1, 0, {{16, 0x00020000}}, 0, 0,
             FHERR_FATAL_CE_PLATFORM_ERROR, 0},
            {"recoverable memory error", CEX_CE_PLATFORM_ERROR, 1, 0, {{16, 0x00100000}}, 0, 0, CEX_CE_PLATFORM_ERROR, 0},
            {"invalid command naming one IOP", CEX_INVALID_COMMAND, 1, 0x10, {}, 0, 0, CEX_INVALID_COMMAND, 0x10},
            {"invalid command naming two IOPs", CEX_INVALID_COMMAND, 1, 0x30, {}, 0x02, FH_BOGUS_NOT_ONE_IOP,
             CEX_INVALID_COMMAND, 0x30},
            {"invalid checksum naming none", CEX_INVALID_CHECKSUM, 2, 0, {}, 0x04, FH_BOGUS_NOT_ONE_IOP,
             CEX_INVALID_CHECKSUM, 0},
            {"duplicate response from one IOP", CEX_DUPLICATE_RESPONSE, 1, 0x20, {}, 0, 0, FHERR_XPORT_RESPONSE_ERROR,
             0x20},
            {"invalid request naming IOP3 and IOP1", CEX_INVALID_REQUEST, 1, 0x50, {}, 0x02, FH_BOGUS_NOT_ONE_IOP,
             CEX_INVALID_REQUEST, 0x50},
            {"data miscompare between the answers", CEX_RESPONSE_DATA_MISCOMPARE, 1, 0, {{16, 0x11000}, {20, 0x22000}},
             0, 0, CEX_RESPONSE_DATA_MISCOMPARE, 0x30},
            {"data miscompare with equal answers", CEX_RESPONSE_DATA_MISCOMPARE, 1, 0, {{16, 7}, {20, 7}}, 0x02,
             FH_BOGUS_NOT_TWO_IOPS, CEX_RESPONSE_DATA_MISCOMPARE, 0},
            {"data miscompare with one answer", CEX_RESPONSE_DATA_MISCOMPARE, 2, 0, {{16, kNone}, {20, 7}}, 0x04,
             FH_BOGUS_NOT_TWO_IOPS, CEX_RESPONSE_DATA_MISCOMPARE, 0},
            {"truncation with responders", CEX_TRUNCATION_ERROR, 1, 0, {{16, 0x00031000}}, 0, 0,
             FHERR_XPORT_RESPONSE_ERROR, 0x30},
            {"truncation without responders", CEX_TRUNCATION_ERROR, 1, 0, {{16, 0x00001000}}, 0x02,
             FH_BOGUS_NO_RESPONDERS, CEX_TRUNCATION_ERROR, 0},
            {"header only", CEX_ALL_HEADER_ONLY, 1, 0, {{16, 5}, {20, 0}}, 0, 0, FHERR_XPORT_RESPONSE_ERROR, 0x10},
            {"wrong response mode from an answering IOP", CEX_WRONG_RESPONSE_MODE, 1, 0x10, {{16, 5}}, 0, 0,
             FHERR_XPORT_RESPONSE_ERROR, 0x10},
            {"wrong response mode from a silent IOP", CEX_WRONG_RESPONSE_MODE, 1, 0x20, {{16, 5}}, 0x02,
             FH_BOGUS_NOT_RESPONDING_IOPS, CEX_WRONG_RESPONSE_MODE, 0x20},
            {"unexpected response naming none", CEX_UNEXPECTED_RESPONSE, 1, 0, {{16, 5}}, 0x02,
             FH_BOGUS_NOT_RESPONDING_IOPS, CEX_UNEXPECTED_RESPONSE, 0},
            {"responding mismatch", CEX_IOP_RESPONDING_MISMATCH, 2, 0, {{16, 1}, {20, 2}}, 0, 0, FHERR_CEX_SB_MISMATCH,
             0x30},
            {"unrequested response from one IOP", CEX_UNREQUESTED_RESPONSE, 1, 0, {{20, 9}}, 0, 0,
             FHERR_XPORT_RESPONSE_ERROR, 0x20},
            {"unrequested response from both", CEX_UNREQUESTED_RESPONSE, 1, 0, {{16, 8}, {20, 9}}, 0x02,
             FH_BOGUS_NOT_ONE_IOP, CEX_UNREQUESTED_RESPONSE, 0},
            {"unrecognized packet of type 1", CEX_UNRECOGNIZED_PACKET, 1, 0x20, {{8, 1}}, 0, 0, CEX_UNRECOGNIZED_PACKET,
             0x20},
            {"unrecognized packet of type 2 naming two IOPs", CEX_UNRECOGNIZED_PACKET, 1, 0x30, {{8, 2}}, 0x02,
             FH_BOGUS_NOT_ZERO_OR_ONE_IOP, CEX_UNRECOGNIZED_PACKET, 0x30},
            {"unrecognized packet of type 3", CEX_UNRECOGNIZED_PACKET, 1, 0, {{8, 3}}, 0x02, FH_BOGUS_UNRECOGNIZED_TYPE,
             CEX_UNRECOGNIZED_PACKET, 0},
            {"flush response mismatch", CEX_FLUSH_RESPONSE_MISMATCH, 1, 0, {{16, kNone}, {20, 0}}, 0, 0,
             FHERR_CEX_SB_MISMATCH, 0x20},
            {"port transition failed on IOP2", CEX_PORT_STATE_TRANSITION, 1, 0, {{8, 3}, {12, 0x1}}, 0, 0,
             CEX_PORT_STATE_TRANSITION, 0x20},
            {"port transition to IOP3", CEX_PORT_STATE_TRANSITION, 1, 0, {{8, 4}, {12, 0}}, 0x02, FH_BOGUS_ACTIVATE_IOP3,
             CEX_PORT_STATE_TRANSITION, 0},
            {"port transition that did not fail", CEX_PORT_STATE_TRANSITION, 1, 0, {{8, 1}, {12, 1}}, 0x02,
             FH_BOGUS_NO_FAILED_PORTS, CEX_PORT_STATE_TRANSITION, 0},
            {"heartbeat of IOP2 lost", ETX_HEARTBEAT_TMO, 4, 0x20, {}, 0, 0, ETX_HEARTBEAT_TMO, 0x20},
            {"heartbeat of IOP3 lost", ETX_HEARTBEAT_TMO, 4, 0x40, {}, 0x10, FH_BOGUS_NOT_BOGUS, ETX_HEARTBEAT_TMO, 0x40},
            {"provider link to IOP3", FHERR_PROV_COMM_FAIL, 4, 0x40, {}, 0x10, FH_BOGUS_OVIX3_ERROR_PATH,
             FHERR_PROV_COMM_FAIL, 0x40},
            {"provider link to IOP2", FHERR_PROV_COMM_FAIL, 4, 0x20, {}, 0, 0, FHERR_PROV_COMM_FAIL, 0x20},
            {"invalid command about an absent CE", ZICX_INVALID_COMMAND, 4, 0x02, {}, 0, 0, FHERR_ZICX_RESPONSE_ERROR,
             0x02},
            {"invalid command, normal response", ZICX_INVALID_CHECKSUM, 4, 0, {{8, 0x50000000}}, 0, 0,
             FHERR_ZICX_RESPONSE_ERROR_NORMAL, 0},
            {"invalid command, other response", ZICX_INVALID_COMMAND_SOURCE, 4, 0, {{8, 0x70000000}}, 0, 0,
             FHERR_ZICX_RESPONSE_ERROR, 0},
            {"invalid command naming an IOP", ZICX_INVALID_COMMAND, 4, 0x10, {}, 0x10, FH_BOGUS_NOT_ALL_OR_ONE_CE,
             ZICX_INVALID_COMMAND, 0x10},
            {"invalid command sent by a CE", ZICX_INVALID_COMMAND, 1, 0x20, {}, 0x10, FH_BOGUS_NOT_ALL_OR_ONE_CE,
             ZICX_INVALID_COMMAND, 0x20},
            {"flow control", ZICX_CREDIT_MISMATCH, 4, 0x02, {}, 0, 0, ZICX_CREDIT_MISMATCH, 0x02},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            Ed ed(c.id, c.rp, c.ep, c.data);
            EXPECT_EQ(ed.Run(), c.answer) << c.name;
            if (c.answer != 0) {
                EXPECT_EQ(ed.Reason(), c.reason) << c.name;
            }
            EXPECT_EQ(ed.Id(), c.id2) << c.name;
            EXPECT_EQ(ed.EpBits(), c.ep2) << c.name;
            EXPECT_FALSE(ed.LogOnly()) << c.name;
        }
        // An invalid command about a CE that is there is bogus.
        const ULONG saved = Mon_StateOfSynch(ELEMENT_ID_CE1);
        Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_READY);
        Ed present(ZICX_INVALID_COMMAND, 4, 0x02);
        EXPECT_EQ(present.Run(), 0x10);
        EXPECT_EQ(present.Reason(), FH_BOGUS_NOT_ALL_OR_ONE_CE);
        Mon_SetElementState(ELEMENT_ID_CE1, saved);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// An event that begins while a CE operating-system shutdown is announced to the SCP carries the
// pending shutdown in its error flags; once the announcement is over the next event does not.
TEST_F(CheckRoutines, AnAnnouncedCeOperatingSystemShutdownMarksTheEventsThatBeginMeanwhile) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        Scp_ProtocolFlags() = Scp_ProtocolFlags() | SCP_PROTOCOL_CE_OS_SHUTDOWN;
        FhBeginEvent(false);
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_TOS_SHUTDOWN_PENDING, 0u);
        Scp_ProtocolFlags() = Scp_ProtocolFlags() & ~SCP_PROTOCOL_CE_OS_SHUTDOWN;
        FhBeginEvent(false);
        EXPECT_EQ(FhErrorFlags() & SYSFLAGS_TOS_SHUTDOWN_PENDING, 0u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// What the routines keep for the event: the heartbeat-lost IOPs and their flags, a pending CE
// removal, the provider's error path, the shutdown report, the own transport error.
TEST_F(CheckRoutines, WhatTheEventKeeps) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhBeginEvent(false);
        Ed heartbeat(ETX_HEARTBEAT_TMO, 4, 0x20);
        heartbeat.Run();
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcHeartbeatLost), 0x20);
        EXPECT_EQ(FhErrorFlags() & 0x21800000u, 0x21800000u);

        Ed reset(HAL_RESET, 1, 0, {{8, 1}});
        reset.Run();
        EXPECT_EQ(FhErrorFlags() & SYSFLAGS_CE_REMOVAL_PENDING, 0u);
        Ed removal(HAL_RESET, 1, 0, {{8, 2}});
        removal.Run();
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_CE_REMOVAL_PENDING, 0u);

        Ed provider(FHERR_PROV_COMM_FAIL, 4, 0x20);
        provider.Run();
        EXPECT_EQ(wire::LoadU16(fh.run.summary + (150 - kFhSummaryBase)), 0x20);

        // A shutdown report from the own receive path with the bug-check flag (data offsets are
        // the record's less its head).
        auto shutdown = [](USHORT rp, ULONG flags) {
            Ed ed(FHERR_FORCE_LOCAL_IOP_SHUTDOWN, rp, 0x10,
                  {{4, 0xC0000005}, {8, 0x1234}, {12, 0x01020304}, {20, 812}, {40, flags}});
            std::memcpy(ed.b + kFhEdHeadBytes + 24, "n\\zicxsend.cpp", 14);
            return ed;
        };
        Ed notStopping = shutdown(4, 0);
        notStopping.Run();
        EXPECT_FALSE(fh.run.checks.shutdownKept);
        EXPECT_EQ(FhErrorFlags() & SYSFLAGS_BUGCHECKEX, 0u);
        Ed fromPeer = shutdown(9, FORCE_SHUTDOWN_BUGCHECK);
        fromPeer.Run();
        EXPECT_FALSE(fh.run.checks.shutdownKept);
        Ed stopping = shutdown(4, FORCE_SHUTDOWN_BUGCHECK);
        stopping.Run();
        const FhCheckEvent& c = fh.run.checks;
        ASSERT_TRUE(c.shutdownKept);
        EXPECT_EQ(c.shutdownStatus, 0xC0000005u);
        EXPECT_EQ(c.shutdownParameter, 0x1234u);
        EXPECT_EQ(c.shutdownStamp, 0x01020304u);
        EXPECT_EQ(c.shutdownLine, 812u);
        EXPECT_STREQ(c.shutdownFile, "zicxse");
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_BUGCHECKEX, 0u);

        // The own transport's error is kept (as it became); a CE's is not.
        EXPECT_FALSE(c.transportErrorKept);
        Ed fromCe(ZICX_OUT_OF_CONTEXT_PKT, 1, 0x10);
        fromCe.Run();
        EXPECT_FALSE(c.transportErrorKept);
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_SYNC_WITH_OTHER_FH, 0u);
        Ed own(ZICX_INVALID_COMMAND, 4, 0x04);
        own.Run();
        ASSERT_TRUE(c.transportErrorKept);
        EXPECT_EQ(c.transportErrorId, FHERR_ZICX_RESPONSE_ERROR);
        EXPECT_EQ(c.transportErrorPath, 0x04);

        // A new event forgets all of it.
        FhBeginEvent(false);
        EXPECT_FALSE(fh.run.checks.shutdownKept);
        EXPECT_FALSE(fh.run.checks.transportErrorKept);
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcHeartbeatLost), 0);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Two CEX_ALL_HEADER_ONLY records from CE1 naming the same IOP in one event: the first becomes
// 372, the second stays 130 and is only logged; another CE, another IOP or another event is not a
// duplicate.
TEST_F(CheckRoutines, DuplicatesOfIdCeAndPathAreOnlyLogged) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhBeginEvent(false);
        auto headerOnly = [](USHORT ce, ULONG iop1Word, ULONG iop2Word) {
            Ed ed(CEX_ALL_HEADER_ONLY, ce, 0, {{16, iop1Word}, {20, iop2Word}});
            FhClassifyEd(ed.b, false);
            return ed;
        };
        const Ed first = headerOnly(1, 5, 0);
        EXPECT_EQ(first.Id(), FHERR_XPORT_RESPONSE_ERROR);
        EXPECT_EQ(first.b[20], 1);
        const Ed second = headerOnly(1, 5, 0);
        EXPECT_EQ(second.Id(), CEX_ALL_HEADER_ONLY);
        EXPECT_EQ(second.EpBits(), 0);
        EXPECT_TRUE(second.LogOnly());
        EXPECT_EQ(second.b[20], 0);
        EXPECT_EQ(headerOnly(2, 5, 0).Id(), FHERR_XPORT_RESPONSE_ERROR);
        EXPECT_EQ(headerOnly(1, 0, 5).Id(), FHERR_XPORT_RESPONSE_ERROR);
        // A data miscompare's duplicate stays as it came.
        Ed miscompare(CEX_RESPONSE_DATA_MISCOMPARE, 1, 0x10, {{16, 1}, {20, 2}});
        EXPECT_EQ(miscompare.Run(), 0);
        EXPECT_EQ(miscompare.EpBits(), 0x30);
        Ed again(CEX_RESPONSE_DATA_MISCOMPARE, 1, 0x10, {{16, 1}, {20, 2}});
        EXPECT_EQ(again.Run(), 0);
        EXPECT_EQ(again.EpBits(), 0x10);
        EXPECT_TRUE(again.LogOnly());
        FhBeginEvent(false);
        EXPECT_EQ(headerOnly(1, 5, 0).Id(), FHERR_XPORT_RESPONSE_ERROR);
        (void)fh;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace

namespace {

// A kind-96 record from a receive path: chunk number, chunk length, `chunk` bytes of data, sealed
// over `received` bytes (the record as it arrived).
struct CompareRecord {
    UCHAR b[kFhEdHeadBytes + SyserrRecord::kSize]{};
    CompareRecord(USHORT rp, ULONG number, ULONG length, ULONG chunkBytes, ULONG received, UCHAR fill) {
        wire::StoreU32(b, kFhEdHeadBytes + received);
        wire::StoreU16(b + 4, SYSERR_COMPARE_ERROR_DATA);
        wire::StoreU16(b + 6, rp);
        wire::StoreU32(b + 16, received);
        UCHAR* body = b + kFhEdHeadBytes;
        wire::StoreU16(body + 4, SYSERR_COMPARE_ERROR_DATA);
        wire::StoreU32(body + 8, number);
        wire::StoreU32(body + 16, length);
        std::memset(body + 20, fill, chunkBytes);
        ZeroSumSeal(std::span<UCHAR>(body, received), 0);
    }
};

ULONG BufferWord(int ce, ULONG offset) { return wire::LoadU32(Fh().compareBuffers[ce] + offset); }
ULONG SecondFlags() { return wire::LoadU32(Fh().run.errorContext + kFhEcSecondFlags); }

TEST_F(CheckRoutines, CompareDataIsTakenInOrderWithinWhatArrived) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "LOG FILE KB", 256);
    });
    ULONG written = 0;
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhBeginEvent(false);
        EXPECT_EQ(fh.compareCollecting, 0);
        // The first chunk of CE1: both buffers start over with their limit, CE1's takes it.
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(1, 0, 616, 616, 636, 0xA1).b));
        EXPECT_EQ(wire::LoadU16(fh.compareBuffers[1] + 4), FHERR_COMPARE_ERROR_DATA);
        EXPECT_EQ(BufferWord(0, 36), SYSERR_COMPARE_CHUNK_LIMIT);
        EXPECT_EQ(BufferWord(0, 44), 616u);
        EXPECT_EQ(BufferWord(0, 32), 1u);
        EXPECT_EQ(fh.compareBuffers[0][48 + 615], 0xA1);
        EXPECT_EQ(fh.compareCollecting, 1);
        EXPECT_EQ(SecondFlags(), SYSFLAGS2_ZICDATA_COMPARE_INPG);
        EXPECT_NE(fh.current->contextFlags & SCB_COMPARE_DATA, 0u);
        // A chunk whose length runs past what arrived is not taken (it would be read from past the
        // record); nor is one out of order; both mark the buffer incomplete.
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(1, 1, 616, 200, 220, 0xB2).b));
        EXPECT_EQ(BufferWord(0, 44), 616u);
        EXPECT_EQ(SecondFlags() & SYSFLAGS2_ZICDATA_COMPARE_SEQ, SYSFLAGS2_ZICDATA_COMPARE_SEQ);
        EXPECT_EQ(BufferWord(0, 40), 1u);
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(1, 3, 10, 10, 30, 0xB3).b));
        EXPECT_EQ(BufferWord(0, 32), 1u);
        // A damaged record is refused (the receive rejects it); another source is ignored.
        CompareRecord damaged(1, 1, 10, 10, 30, 0xC4);
        damaged.b[kFhEdHeadBytes + 25] ^= 1;
        EXPECT_FALSE(FhStoreCompareData(damaged.b));
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(4, 1, 10, 10, 30, 0xC5).b));
        EXPECT_EQ(BufferWord(0, 44), 616u);
        // The next chunk in order, exactly within what arrived; then CE2's first.
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(1, 1, 200, 200, 220, 0xD6).b));
        EXPECT_EQ(BufferWord(0, 44), 816u);
        EXPECT_EQ(fh.compareBuffers[0][48 + 816 - 1], 0xD6);
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(2, 0, 100, 100, 120, 0xE7).b));
        EXPECT_EQ(BufferWord(1, 44), 100u);
        EXPECT_EQ(BufferWord(0, 44), 816u);
        // A chunk that would pass 64 KB.
        wire::StoreU32(fh.compareBuffers[1] + 44, 65536 - 50);
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(2, 1, 100, 100, 120, 0xF8).b));
        EXPECT_EQ(SecondFlags() & SYSFLAGS2_ZICDATA_COMPARE_OVERFLOW, SYSFLAGS2_ZICDATA_COMPARE_OVERFLOW);
        EXPECT_EQ(BufferWord(1, 40), 1u);
        wire::StoreU32(fh.compareBuffers[1] + 44, 100);
        // The limit: chunk 107 is never taken.
        wire::StoreU32(fh.compareBuffers[1] + 32, SYSERR_COMPARE_CHUNK_LIMIT);
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(2, SYSERR_COMPARE_CHUNK_LIMIT, 10, 10, 30, 0x19).b));
        EXPECT_EQ(BufferWord(1, 44), 100u);
        // Until the thread has written them, a new event's data finds the buffers taken.
        FhBeginEvent(false);
        EXPECT_TRUE(FhStoreCompareData(CompareRecord(1, 2, 10, 10, 30, 0x2A).b));
        EXPECT_EQ(SecondFlags(), SYSFLAGS2_ZICDATA_COMPARE_BLOCK);
        EXPECT_EQ(BufferWord(0, 44), 816u);
        // A report completes the event; the thread writes both buffers as one record.
        written = fh.eventsWritten;
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
    }, 300 * sim::kNsPerMs);
    // The event blames the link between IOP1 and CE1, a kind marked for recheck: the thread
    // writes it after the recheck.
    ASSERT_TRUE(UntilEventsWritten(iop, written + 1));
    OnIop(iop, [&] { EXPECT_EQ(Fh().compareCollecting, 0); });
    const auto f = montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    // One history record: CE1's buffer, then CE2's, each a descriptor of what it collected (its
    // data length the collected bytes and the 16 bytes of the buffer's own words).
    int found = 0;
    for (const auto& r : f.records) {
        if (r.ids == std::vector<uint16_t>{FHERR_COMPARE_ERROR_DATA, FHERR_COMPARE_ERROR_DATA}) {
            ++found;
            ASSERT_EQ(r.data.size(), 48u + 816 + 48 + 100);
            EXPECT_EQ(wire::LoadU32(&r.data[0]), 48u + 816);
            EXPECT_EQ(wire::LoadU32(&r.data[16]), 16u + 816);
            EXPECT_EQ(wire::LoadU32(&r.data[44]), 816u);
            EXPECT_EQ(wire::LoadU32(&r.data[40]), 1u);  // CE1's incomplete mark
            EXPECT_EQ(r.data[48], 0xA1);
            EXPECT_EQ(r.data[48 + 815], 0xD6);
            const UCHAR* ce2 = &r.data[48 + 816];
            EXPECT_EQ(wire::LoadU32(ce2), 48u + 100);
            EXPECT_EQ(wire::LoadU32(ce2 + 16), 16u + 100);
            EXPECT_EQ(wire::LoadU32(ce2 + 44), 100u);
            EXPECT_EQ(ce2[48], 0xE7);
        }
    }
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(CheckRoutines, RecoverablePlatformErrorsAreRateLimited) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler",
                     "RECOVERABLE ERROR REPORTING INTERVAL", 2);
    });
    auto record = [](USHORT rp, UCHAR flags, ULONG first, ULONG second) {
        Ed ed(CEX_CE_PLATFORM_ERROR, rp, 0, {{8, first}, {12, second}, {16, ULONG{flags} << 16}});
        return ed;
    };
    OnIop(iop, [&] {
        FhState& fh = Fh();
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x10, 3, 0).b));  // recoverable memory error
        EXPECT_FALSE(FhAcceptPlatformError(record(1, 0x10, 2, 1).b));  // again within the interval
        EXPECT_EQ(fh.ceErrorCounts[0][0], 5u);
        EXPECT_EQ(fh.ceErrorCounts[0][1], 1u);
        EXPECT_NE(fh.ceErrorTimes[0][1], 0u);
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x01, 0, 4).b));  // a recoverable platform error
        EXPECT_NE(fh.ceErrorTimes[0][2], 0u);
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x12, 0, 0).b));  // fatal memory error: always
        EXPECT_EQ(fh.ceErrorCounts[0][0], 6u);
        EXPECT_TRUE(FhAcceptPlatformError(record(2, 0x02, 0, 1).b));  // fatal platform error of CE2
        EXPECT_EQ(fh.ceErrorCounts[1][1], 2u);
    });
    OnIop(iop, [&] {
        EXPECT_FALSE(FhAcceptPlatformError(record(1, 0x10, 1, 0).b));
    }, 2500 * sim::kNsPerMs);
    OnIop(iop, [&] {
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x10, 1, 0).b));  // the interval has passed
        EXPECT_EQ(Fh().ceErrorCounts[0][0], 8u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The counts of every record, the dropped ones' too, reach the operator: when an event completes
// the fault-handler thread posts each count's increase since the last post, per CE.
TEST_F(CheckRoutines, TheThreadPostsBothCountIncreases) {
    sim::Machine& iop = BootIop("IOP1", 17);
    auto record = [](USHORT rp, UCHAR flags, ULONG first, ULONG second) {
        return Ed(CEX_CE_PLATFORM_ERROR, rp, 0, {{8, first}, {12, second}, {16, ULONG{flags} << 16}});
    };
    OnIop(iop, [&] {
        FhBeginEvent(false);
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x10, 3, 2).b));
        EXPECT_FALSE(FhAcceptPlatformError(record(1, 0x10, 2, 1).b));  // dropped, counted
        EXPECT_TRUE(FhAcceptPlatformError(record(2, 0x01, 0, 4).b));
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);  // completes the event
    }, 300 * sim::kNsPerMs);
    // Each event blames a link between the IOP and a CE, a kind marked for recheck: the thread
    // writes it (and posts the increases) after the recheck, and the next report opens a new one.
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    OnIop(iop, [&] {
        EXPECT_TRUE(FhAcceptPlatformError(record(1, 0x12, 0, 0).b));  // fatal: one more in the first count
        FhReportCeCommFailure(ELEMENT_ID_CE2, 2, 0, 0);
    }, 300 * sim::kNsPerMs);
    ASSERT_TRUE(UntilEventsWritten(iop, 2));
    std::vector<std::vector<std::u16string>> posted[2];
    for (const auto& r : SystemLog("IOP1")) {
        if (r.eventId == 0x87E60017) posted[0].push_back(r.strings);
        if (r.eventId == 0x87E60018) posted[1].push_back(r.strings);
    }
    using S = std::vector<std::u16string>;
    EXPECT_EQ(posted[0], (std::vector<S>{{u"IOP1.VlxMon", u"CE1", u"5"}, {u"IOP1.VlxMon", u"CE1", u"1"}}));
    EXPECT_EQ(posted[1], (std::vector<S>{{u"IOP1.VlxMon", u"CE1", u"3"}, {u"IOP1.VlxMon", u"CE2", u"4"}}));
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace

namespace {

// A status block as a card writes it: element code and cable status in word 4, port states in
// word 8.
struct Port {
    UCHAR state = 1;
    bool cableGone = false;
    bool peerPower = true;
    bool peerReset = false;
};
ZicStatusBlock Block(UCHAR code, bool powerGood = true, Port p1 = {}, Port p2 = {}) {
    ZicStatusBlock b;
    ULONG w4 = code | (powerGood ? 0x8u : 0u);
    w4 |= (p1.cableGone ? 0x10u : 0u) | (p1.peerPower ? 0x20u : 0u) | (p1.peerReset ? 0x100u : 0u);
    w4 |= (p2.cableGone ? 0x40u : 0u) | (p2.peerPower ? 0x80u : 0u) | (p2.peerReset ? 0x200u : 0u);
    wire::StoreU32(b.bytes.data() + 4, w4);
    wire::StoreU32(b.bytes.data() + 8, ULONG{p1.state} << 16 | ULONG{p2.state} << 18);
    return b;
}

TEST(ZicStatusDecode, ElementsPortStatesAndTheCableBits) {
    struct Case {
        const char* name;
        ZicStatusBlock block;
        UCHAR expected;
        bool ok;
        FhZicDecoded want;
    };
    const Case cases[] = {
        {"a CE's ports lead to the IOPs", Block(ZIC_ELEMENT_CE1, true, {1}, {3}), 0, true,
         {1, 0, 0, 0, {0, 0x10, 0, 0x20}}},
        {"an IOP's ports lead to the CEs", Block(ZIC_ELEMENT_IOP2, true, {0}, {2}), 0, true,
         {5, 0, 0, 0, {0x02, 0, 0x04, 0}}},
        {"cable gone, peer without power, peer reset",
         Block(ZIC_ELEMENT_IOP1, true, {3, true, true, false}, {1, false, false, true}), 0, true,
         {4, 0x04, 0x02, 0x04, {0, 0x04, 0, 0x02}}},
        {"own power gone: the port flags do not count",
         Block(ZIC_ELEMENT_CE2, false, {1, true, false, true}, {1}), 0, true, {2, 0x04, 0, 0, {0, 0x30, 0, 0}}},
        {"cable gone with the peer's power clear", Block(ZIC_ELEMENT_CE1, true, {1, true, false}), 0, false, {}},
        {"cable gone with the peer reset", Block(ZIC_ELEMENT_CE1, true, {}, {1, true, true, true}), 0, false, {}},
        {"element code 3", Block(3), 0, false, {}},
        {"element code 6", Block(6), 0, false, {}},
        {"another element than expected", Block(ZIC_ELEMENT_IOP1), ZIC_ELEMENT_IOP2, false, {}},
        {"the element expected", Block(ZIC_ELEMENT_IOP1), ZIC_ELEMENT_IOP1, true, {4, 0, 0, 0, {0, 0x06, 0, 0}}},
    };
    for (const Case& c : cases) {
        FhZicDecoded d{};
        EXPECT_EQ(FhDecodeZicStatus(c.block, c.expected, d), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(d.element, c.want.element) << c.name;
        EXPECT_EQ(d.powerGone, c.want.powerGone) << c.name;
        EXPECT_EQ(d.cableGone, c.want.cableGone) << c.name;
        EXPECT_EQ(d.reset, c.want.reset) << c.name;
        for (int s = 0; s < 4; ++s) EXPECT_EQ(d.portState[s], c.want.portState[s]) << c.name << " state " << s;
    }
}

// A ZIC card record with its three blocks (an absent one all zero), received over `rp`.
Ed ZicRecord(USHORT kind, USHORT rp, USHORT ep, const ZicStatusBlock& source, const ZicStatusBlock& ce,
             const ZicStatusBlock& local, ULONG dataBytes = SyserrRecord::kSize) {
    Ed ed(kind, rp, ep);
    for (std::size_t i = 0; i < 3; ++i) {
        const ZicStatusBlock& b = i == 0 ? source : i == 1 ? ce : local;
        std::memcpy(ed.b + kFhEdHeadBytes + ZicStatusBlock::kBodyOffsets[i], b.bytes.data(), ZicStatusBlock::kSize);
    }
    wire::StoreU32(ed.b + 16, dataBytes);
    return ed;
}

TEST_F(CheckRoutines, TheCommonZicCheck) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ZicStatusBlock none;
        const ZicStatusBlock own = Block(ZIC_ELEMENT_IOP1);
        const ZicStatusBlock ce1 = Block(ZIC_ELEMENT_CE1);
        const ZicStatusBlock ce2 = Block(ZIC_ELEMENT_CE2);
        struct Case {
            const char* name;
            Ed ed;
            USHORT answer, reason;
            USHORT id, rp, ep;
        };
        Ed shortRecord = ZicRecord(ZIC_HARDWARE_XOFF_TMO, 4, 0, own, ce1, ce1, 160);
        const Case cases[] = {
            {"the own card alone", ZicRecord(ZIC_PCI, 4, 0, own, none, none), 0, 0, ZIC_PCI, 4, 0},
            {"the own card with a CE block", ZicRecord(ZIC_PCI, 4, 0, own, ce1, none), 0x10, 31, ZIC_PCI, 4, 0},
            {"from the own receive path with a CE's source", ZicRecord(ZIC_NAK, 4, 0, ce1, none, none), 0x10, 31,
             ZIC_NAK, 4, 0},
            {"blocks past the record's data count as absent", shortRecord, 0, 0, ZIC_HARDWARE_XOFF_TMO, 4, 0},
            {"a CE's record", ZicRecord(ZIC_ACK_TMO, 1, 0x10, ce1, ce1, own), 0, 0, ZIC_ACK_TMO, 1, 0x10},
            {"a CE's record without the local block", ZicRecord(ZIC_ACK_TMO, 1, 0x10, ce1, ce1, none), 0x10, 31,
             ZIC_ACK_TMO, 1, 0x10},
            {"the local block of the other IOP", ZicRecord(ZIC_ACK_TMO, 2, 0x10, ce2, ce2, Block(ZIC_ELEMENT_IOP2)),
             0x10, 31, ZIC_ACK_TMO, 2, 0x10},
            {"the own card's record about a CE without power", ZicRecord(ZIC_FH_ATTENTION, 2, 0x20, own, none, own), 0,
             0, FHERR_TUPLE_LINK_ERROR, 2, 0x04},
            {"a CE block that does not decode", ZicRecord(ZIC_ACK_TMO, 1, 0x10, ce1, Block(7), own), 0x02, 32,
             ZIC_ACK_TMO, 1, 0x10},
            {"a source that does not decode", ZicRecord(ZIC_ACK_TMO, 1, 0x10, Block(3), ce1, own), 0x02, 33,
             ZIC_ACK_TMO, 1, 0x10},
            {"the own card's record through the other CE", ZicRecord(ZIC_ACK_TMO, 1, 0x10, own, ce2, own), 0x02, 32,
             ZIC_ACK_TMO, 1, 0x10},
            {"the own card's record about its link to a CE, taken as the own IOP's", ZicRecord(ZIC_ACK_TMO, 2, 0x04, own, ce2, own),
             0, 0, ZIC_ACK_TMO, 4, 0x04},
        };
        // Garbage where the short record's CE and local blocks would lie.
        std::memset(shortRecord.b + kFhEdHeadBytes + 160, 0x5A, SyserrRecord::kSize - 160);
        for (const Case& c : cases) {
            FhBeginEvent(false);
            Ed ed = c.ed;
            if (std::string(c.name).find("past") != std::string::npos) ed = shortRecord;
            EXPECT_EQ(ed.Run(), c.answer) << c.name;
            if (c.answer != 0) {
                EXPECT_EQ(ed.Reason(), c.reason) << c.name;
            }
            EXPECT_EQ(ed.Id(), c.id) << c.name;
            EXPECT_EQ(wire::LoadU16(ed.b + 6), c.rp) << c.name;
            EXPECT_EQ(ed.EpBits(), c.ep) << c.name;
        }

        // Link errors add their path to the receive path's element; collection adds each decoded
        // block's masks to its element and the element to the sources.
        // A record about a link whose far end is out of the system is kept in the log only: CE1's
        // about its link to IOP2 with IOP2 Offline, and with CE1 Offline.
        const ULONG iop2 = Mon_StateOf(ELEMENT_ID_IOP2);
        const ULONG ce1State = Mon_StateOf(ELEMENT_ID_CE1);
        struct Absent {
            const char* name;
            ULONG iop2State, ce1State;
        };
        for (const Absent& a : {Absent{"IOP2 Offline", IOP_STATE_OFFLINE, CE_STATE_ACTIVE},
                                Absent{"CE1 Offline", IOP_STATE_ACTIVE, CE_STATE_OFFLINE}}) {
            FhBeginEvent(false);
            Mon_SetElementState(ELEMENT_ID_IOP2, a.iop2State);
            Mon_SetElementState(ELEMENT_ID_CE1, a.ce1State);
            Ed dead = ZicRecord(ZIC_ACK_TMO, 1, 0x20, ce1, ce1, own);
            EXPECT_EQ(dead.Run(), 0) << a.name;
            EXPECT_NE(dead.b[21] & FH_ED_LOG_ONLY, 0) << a.name;
            EXPECT_EQ(wire::LoadU16(fh.run.summary + (478 - kFhSummaryBase) + 2 * 1), 0u) << a.name;
        }
        FhBeginEvent(false);
        Mon_SetElementState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
        Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        Ed link = ZicRecord(ZIC_GENERAL_PROTOCOL, 1, 0x20, ce1, ce1, own);
        EXPECT_EQ(link.Run(), 0);
        EXPECT_EQ(link.b[21] & FH_ED_LOG_ONLY, 0);
        EXPECT_EQ(wire::LoadU16(fh.run.summary + (478 - kFhSummaryBase) + 2 * 1), 0x20);
        Mon_SetElementState(ELEMENT_ID_IOP2, iop2);
        Mon_SetElementState(ELEMENT_ID_CE1, ce1State);
        const ZicStatusBlock lost = Block(ZIC_ELEMENT_CE1, true, {3, true, true, false}, {1, false, false, true});
        Ed collected = ZicRecord(ZIC_INTERNAL_WARNING, 1, 0, lost, lost, Block(ZIC_ELEMENT_IOP1, true, {0}, {2}));
        EXPECT_EQ(FhCheckZicSyserr(collected.b, true, nullptr, nullptr, nullptr), 0);
        auto mask = [&](ULONG offset, ULONG element) {
            return wire::LoadU16(fh.run.summary + (offset - kFhSummaryBase) + 2 * element);
        };
        EXPECT_EQ(mask(380, 1), 0x20);  // CE1 sees IOP2 without power
        EXPECT_EQ(mask(394, 1), 0x10);  // and IOP1's cable gone
        EXPECT_EQ(mask(408, 1), 0x20);
        EXPECT_EQ(mask(436, 1), 0x10);  // IOP1's port Ready
        EXPECT_EQ(mask(422, 1), 0x20);  // IOP2's Active
        EXPECT_EQ(mask(464, 4), 0x02);  // IOP1's port to CE1 disabled
        EXPECT_EQ(mask(450, 4), 0x04);  // and to CE2 Online
        EXPECT_EQ(mask(148, 0), 0x12);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE communication failure about a CE that was just removed and is out of the system (the SCP
// could not reach the CE whose synchronisation failed) is kept in the log only; about a CE that
// is present, or out without having been removed, it goes on to the analysis.
TEST_F(CheckRoutines, ACeCommunicationFailureAboutACeJustRemovedIsLoggedOnly) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ULONG ce1State = Mon_StateOf(ELEMENT_ID_CE1);
        struct Case {
            const char* name;
            ULONG state;
            bool removed, logOnly;
        };
        for (const Case& c : {Case{"removed and Offline", CE_STATE_OFFLINE, true, true},
                              Case{"removed and Ready again", CE_STATE_READY, true, false},
                              Case{"Offline, not removed", CE_STATE_OFFLINE, false, false}}) {
            for (USHORT id : {FHERR_CE_COMM_FAIL, FHERR_CE_COMM_FAIL_DIRECTED}) {
                FhBeginEvent(false);
                wire::StoreU16(fh.run.errorContext + kFhEcRemoved, c.removed ? 0x02 : 0);
                Mon_SetElementState(ELEMENT_ID_CE1, c.state);
                Ed report(id, static_cast<USHORT>(fh.iop.ownReceivePath), 0x02);
                EXPECT_EQ(report.Run(), 0) << c.name;
                EXPECT_EQ(report.Id(), id) << c.name;
                EXPECT_EQ(report.LogOnly(), c.logOnly) << c.name << " " << id;
            }
        }
        Mon_SetElementState(ELEMENT_ID_CE1, ce1State);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE card's XOFF time-out while the fault handler holds the IOP (its agreement under way), or in
// an event that began soon after the previous one, is the fault handler's own doing (283, which
// blames nothing); other XOFF time-outs, and the own card's, stay as they came.
TEST_F(CheckRoutines, ACeXoffTimeoutTheFaultHandlersHoldCausedIsItsOwnDoing) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ZicStatusBlock none;
        const ZicStatusBlock own = Block(ZIC_ELEMENT_IOP1);
        const ZicStatusBlock ce1 = Block(ZIC_ELEMENT_CE1);
        const ZicStatusBlock ce2 = Block(ZIC_ELEMENT_CE2);
        const Ed fromCe1 = ZicRecord(ZIC_HARDWARE_XOFF_TMO, 1, 0x10, ce1, ce1, own);
        const Ed fromCe2 = ZicRecord(ZIC_HARDWARE_XOFF_TMO, 2, 0x20, ce2, ce2, own);
        struct Case {
            const char* name;
            Ed ed;
            bool soonAfter;  // the event began soon after the previous one
            ULONG exchange;  // the own exchange state
            USHORT id;
        };
        const Case cases[] = {
            {"CE1's, in an event of its own", fromCe1, false, FH_STATE_INIT, ZIC_HARDWARE_XOFF_TMO},
            {"CE1's, soon after the previous event", fromCe1, true, FH_STATE_INIT, FHERR_CE_XOFF_TMO_FH_BLOCKED},
            {"CE2's, in the entry phase", fromCe2, false, FH_STATE_ENTRY, FHERR_CE_XOFF_TMO_FH_BLOCKED},
            {"CE2's, in the DU2 phase", fromCe2, false, FH_STATE_DU2, FHERR_CE_XOFF_TMO_FH_BLOCKED},
            {"CE1's, while the peer is asked to synchronise", fromCe1, false, FH_STATE_SYNC, ZIC_HARDWARE_XOFF_TMO},
            {"the own card's, soon after the previous event", ZicRecord(ZIC_HARDWARE_XOFF_TMO, 4, 0, own, none, none), true,
             FH_STATE_ENTRY, ZIC_HARDWARE_XOFF_TMO},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            const ULONG flags = FhErrorFlags() & ~SYSFLAGS_CE_XOFF_TMO_EXPECTED;
            wire::StoreU32(fh.run.errorContext + kFhEcErrorFlags, c.soonAfter ? flags | SYSFLAGS_CE_XOFF_TMO_EXPECTED : flags);
            fh.sequences[fh.iop.ownIndex].exchangeState = c.exchange;
            Ed ed = c.ed;
            EXPECT_EQ(ed.Run(), 0) << c.name;
            EXPECT_EQ(ed.Id(), c.id) << c.name;
            EXPECT_EQ(ed.EpBits(), wire::LoadU16(c.ed.b + 8)) << c.name;
        }
        FhBeginEvent(false);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(CheckRoutines, TheCompareTable) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        const ZicStatusBlock own = Block(ZIC_ELEMENT_IOP1);
        const ZicStatusBlock ce1 = Block(ZIC_ELEMENT_CE1);
        struct Row {
            UCHAR mine, other;
            USHORT id, path;
        };
        const Row rows[] = {
            {0, 2, 288, 0},    {0, 3, 289, 0x22}, {0, 4, 289, 0x24}, {1, 2, 288, 0x20}, {1, 3, 289, 0x22},
            {1, 4, 289, 0x24}, {2, 0, 288, 0},    {2, 1, 288, 0x10}, {2, 2, 288, 0},    {2, 3, 290, 0x22},
            {2, 4, 290, 0x24}, {3, 0, 289, 0x12}, {3, 1, 289, 0x12}, {3, 2, 290, 0x12}, {3, 3, 289, 0x02},
            {3, 4, 287, 0},    {4, 0, 289, 0x14}, {4, 1, 289, 0x14}, {4, 2, 290, 0x14}, {4, 3, 287, 0},
            {4, 4, 289, 0x04},
        };
        auto compare = [&](USHORT kind, const ZicStatusBlock& source, UCHAR mine, UCHAR other, UCHAR checksums) {
            Ed ed = ZicRecord(kind, 1, 0x10, source, ce1, own);
            ed.b[kFhEdHeadBytes + SYSERR_COMPARE_STATE_OFFSET] = mine;
            ed.b[kFhEdHeadBytes + SYSERR_COMPARE_STATE_OFFSET + 1] = other;
            ed.b[kFhEdHeadBytes + SYSERR_CHECKSUM_ERROR_OFFSET] = checksums;
            return ed;
        };
        for (const Row& r : rows) {
            FhBeginEvent(false);
            Ed ed = compare(ZIC_COMPARE, ce1, r.mine, r.other, 0);
            EXPECT_EQ(ed.Run(), 0) << int(r.mine) << "," << int(r.other);
            EXPECT_EQ(ed.Id(), r.id) << int(r.mine) << "," << int(r.other);
            EXPECT_EQ(ed.EpBits(), r.path) << int(r.mine) << "," << int(r.other);
            EXPECT_EQ(wire::LoadU16(Fh().run.errorContext + 30), 0x02);  // CE1 had a compare error
        }
        Ed noRow = compare(ZIC_COMPARE_TMO, ce1, 2, 5, 0);
        EXPECT_EQ(noRow.Run(), 0x02);
        EXPECT_EQ(noRow.Reason(), FH_BOGUS_ILLEGAL_COMPARE_STATE);
        Ed checksum = compare(ZIC_COMPARE, ce1, 2, 1, 0x2);
        EXPECT_EQ(checksum.Run(), 0);
        EXPECT_EQ(checksum.Id(), FHERR_CF_ERROR_CHKSUM);
        EXPECT_EQ(checksum.EpBits(), 0x10);
        Ed fromIop = compare(ZIC_COMPARE, own, 3, 4, 0);
        EXPECT_EQ(fromIop.Run(), 0x10);
        EXPECT_EQ(fromIop.Reason(), FH_BOGUS_COMPARE_NOT_FROM_CE);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace

namespace {

void InstallZicInternal(platform::Registry& reg) {
    const std::string key =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler\\Threshold\\19\\ZIC Internal";
    montest::AddThreshold(reg, 19, "ZIC Internal", 10, 60000, 0);
    for (std::uint64_t instance : {0x1ull, 0x2ull, 0x11ull, 0x12ull, 0x1101ull, 0x1102ull, 0x1201ull, 0x1202ull}) {
        char name[17];
        std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(instance));
        reg.SetBinary(key + "\\Log", name, {0, 0, 0, 1, 0, 0, 0, 0});
    }
}

TEST_F(CheckRoutines, ZicInternalWarningsPassTheLinkFilterAndCountToAnError) {
    sim::Machine& iop = BootIop("IOP1", 17, InstallZicInternal);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ZicStatusBlock own = Block(ZIC_ELEMENT_IOP1);
        const ZicStatusBlock ce1 = Block(ZIC_ELEMENT_CE1);
        auto warn = [&](USHORT rp, USHORT ep) {
            Ed ed = rp == 4 || rp == 5 || rp == 6 ? ZicRecord(ZIC_INTERNAL_WARNING, rp, ep, own, ZicStatusBlock{}, ZicStatusBlock{})
                                                  : ZicRecord(ZIC_INTERNAL_WARNING, rp, ep, ce1, ce1, own);
            EXPECT_EQ(ed.Run(), 0) << rp;
            return ed.Id();
        };
        FhBeginEvent(false);
        // CE1's warnings about its link to IOP1: the tenth within the minute is an internal error
        // (and, with the clear-history flag, empties the instance's history).
        for (int i = 1; i <= 9; ++i) EXPECT_EQ(warn(1, 0x10), ZIC_INTERNAL_WARNING) << i;
        EXPECT_GE(montest::ThresholdEvents(19, u"ZIC Internal", 0x1101), 9u);
        EXPECT_EQ(warn(1, 0x10), ZIC_INTERNAL_ERROR);
        EXPECT_EQ(montest::ThresholdEvents(19, u"ZIC Internal", 0x1101), 0u);
        EXPECT_NE(fh.zicWarningTimes[1], 0u);
        EXPECT_EQ(fh.ceErrorTimes[0][0], fh.zicWarningTimes[1]);
        EXPECT_EQ(wire::LoadU16(fh.run.summary + (170 - kFhSummaryBase)), 0x02);
        // Over the own IOP's CE link a warning is the peer's to count.
        const ULONG ownLink = montest::ThresholdEvents(19, u"ZIC Internal", 0x1102);
        EXPECT_EQ(warn(6, 0x04), ZIC_INTERNAL_WARNING);
        EXPECT_EQ(montest::ThresholdEvents(19, u"ZIC Internal", 0x1102), ownLink);
        // Over the peer's links: counted only where that CE's row is ahead of the other's.
        const ULONG peer = montest::ThresholdEvents(19, u"ZIC Internal", 0x1201);
        warn(9, 0x02);  // through CE1: row 1 leads 1 to 0
        EXPECT_EQ(montest::ThresholdEvents(19, u"ZIC Internal", 0x1201), peer + 1);
        warn(10, 0x02);  // through CE2: 1 to 1, not ahead
        EXPECT_EQ(montest::ThresholdEvents(19, u"ZIC Internal", 0x1201), peer + 1);
        warn(10, 0x02);  // 2 to 1
        EXPECT_EQ(montest::ThresholdEvents(19, u"ZIC Internal", 0x1201), peer + 2);
        EXPECT_EQ(fh.zicWarningLinks[0][1], 1u);
        EXPECT_EQ(fh.zicWarningLinks[1][1], 2u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace

namespace {

// A block with the freeze state: freeze active per port and the three-bit fields (by first bit).
ZicStatusBlock Frozen(ZicStatusBlock b, bool active1, bool active2, std::vector<std::pair<unsigned, UCHAR>> fields) {
    ULONG w8 = wire::LoadU32(b.bytes.data() + 8);
    w8 |= (active1 ? 1u << 22 : 0) | (active2 ? 1u << 23 : 0);
    wire::StoreU32(b.bytes.data() + 8, w8);
    ULONG w12 = 0;
    for (const auto& [bit, value] : fields) w12 |= ULONG{value} << bit;
    wire::StoreU32(b.bytes.data() + 12, w12);
    return b;
}

TEST_F(CheckRoutines, TheFreezeChecks) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ZicStatusBlock iop1 = Block(ZIC_ELEMENT_IOP1);
        const ZicStatusBlock iop1Ready = Block(ZIC_ELEMENT_IOP1, true, {3}, {3});
        const ZicStatusBlock ce1 = Block(ZIC_ELEMENT_CE1);
        const ZicStatusBlock ce1Ready = Block(ZIC_ELEMENT_CE1, true, {3}, {3});
        // IOP blocks: CE1 asked, answered, not released (unreleased CE1); released; with fixup;
        // CE1 frozen but only CE2 asked (unasked CE1); a field naming an unfrozen CE.
        const ZicStatusBlock unreleased =
            Frozen(iop1, true, false, {{ZIC_FREEZE_REQUEST, 1}, {ZIC_FREEZE_RESPONSE, 1}});
        const ZicStatusBlock unreleased2 =
            Frozen(iop1, false, true, {{ZIC_FREEZE_REQUEST, 2}, {ZIC_FREEZE_RESPONSE, 2}});
        const ZicStatusBlock released =
            Frozen(iop1, true, false, {{ZIC_FREEZE_REQUEST, 1}, {ZIC_FREEZE_RESPONSE, 1}, {ZIC_FREEZE_RELEASE, 1}});
        const ZicStatusBlock fixup =
            Frozen(iop1, true, false, {{ZIC_FREEZE_REQUEST, 1}, {ZIC_FREEZE_RESPONSE, 1}, {ZIC_FREEZE_FIXUP, 1}});
        const ZicStatusBlock unasked = Frozen(iop1, true, true, {{ZIC_FREEZE_REQUEST, 2}});
        const ZicStatusBlock unaskedReady = Frozen(iop1Ready, true, true, {{ZIC_FREEZE_REQUEST, 2}});
        const ZicStatusBlock iopBad = Frozen(iop1, true, false, {{ZIC_FREEZE_REQUEST, 3}});
        // CE blocks: done (asked, answered, released); IOP1's request not answered; a host-wait
        // stall; IOP2's request not answered; a request from an IOP not frozen.
        const ZicStatusBlock ceDone = Frozen(
            ce1, true, false, {{ZIC_FREEZE_REQUEST, 1}, {ZIC_FREEZE_RESPONSE, 1}, {ZIC_FREEZE_RELEASE, 1}});
        const ZicStatusBlock cePending = Frozen(ce1, true, false, {{ZIC_FREEZE_REQUEST, 1}});
        const ZicStatusBlock cePendingReady = Frozen(ce1Ready, true, false, {{ZIC_FREEZE_REQUEST, 1}});
        const ZicStatusBlock ceWait =
            Frozen(ce1, true, false, {{ZIC_FREEZE_REQUEST, 1}, {ZIC_FREEZE_RESPONSE, 1}, {ZIC_FREEZE_STALL, 1}});
        const ZicStatusBlock cePending2 = Frozen(ce1, false, true, {{ZIC_FREEZE_REQUEST, 2}});
        const ZicStatusBlock ceBad = Frozen(ce1, false, false, {{ZIC_FREEZE_REQUEST, 1}});
        struct Case {
            const char* name;
            USHORT kind, ep;
            ZicStatusBlock source, ce, local;
            USHORT answer, reason, id, path;
        };
        const Case cases[] = {
            // Freeze release time-outs at the own IOP's adapter, about its link to CE1.
            {"release late", 11, 0x02, unreleased, ceDone, released, 0, 0, FHERR_FREEZE_FRL_LATE, 0x02},
            {"release not received", 11, 0x02, unreleased, ceDone, unreleased, 0, 0, FHERR_FREEZE_NO_FRL_RECVD, 0x02},
            {"the CE never answered", 11, 0x02, unreleased, cePending, unreleased, 0, 0, FHERR_FREEZE_NO_FRS_RECVD,
             0x10},
            {"the CE never answered, its port not Active", 11, 0x02, unreleased, cePendingReady, unreleased, 0, 0,
             FHERR_FREEZE_PATH_ERROR_FRL, 0x12},
            {"about another CE", 11, 0x04, unreleased2, ceDone, unreleased2, 0, 0, ZIC_FREEZE_RELEASE_TMO, 0x04},
            {"release from a CE's adapter", 11, 0x02, ce1, ceDone, unreleased, 0x02, 16, 11, 0x02},
            {"inconsistent source", 11, 0x02, iopBad, ceDone, unreleased, 0x10, 17, 11, 0x02},
            {"path other than the unreleased", 11, 0x04, unreleased, ceDone, unreleased, 0x10, 18, 11, 0x04},
            {"nothing unreleased", 11, 0, released, ceDone, released, 0x10, 19, 11, 0},
            {"inconsistent CE", 11, 0x02, unreleased, ceBad, unreleased, 0x02, 20, 11, 0x02},
            {"inconsistent local", 11, 0x02, unreleased, ceDone, iopBad, 0x10, 21, 11, 0x02},
            // Freeze response time-outs at CE1's adapter.
            {"the own IOP found nothing", 10, 0x10, cePending, cePending, released, 0, 0, FHERR_FREEZE_NO_FRQ_RECVD_IOP,
             0x10},
            {"the own IOP never asked", 10, 0x10, cePending, cePending, unasked, 0, 0, FHERR_FREEZE_NO_FRQ_RECVD, 0x02},
            {"never asked, port not Active", 10, 0x10, cePending, cePending, unaskedReady, 0, 0,
             FHERR_FREEZE_PATH_ERROR_FRS, 0x12},
            {"unreleased with fixup", 10, 0x10, cePending, cePending, fixup, 0, 0, FHERR_FREEZE_NO_FRL_RECVD, 0x02},
            {"unreleased without fixup", 10, 0x10, cePending, cePending, unreleased, 0, 0, FHERR_FREEZE_NO_FRS_RECVD,
             0x10},
            {"host-wait stall", 10, 0x10, ceWait, ceWait, unreleased, 0, 0, FHERR_FREEZE_MESSAGE_WAIT, 0x10},
            {"about the other IOP", 10, 0x20, cePending2, cePending2, unreleased, 0, 0, ZIC_FREEZE_RESPONSE_TMO, 0x20},
            {"response from an IOP's adapter", 10, 0x10, iop1, cePending, unreleased, 0x10, 22, 10, 0x10},
            {"inconsistent CE source", 10, 0x10, ceBad, ceBad, unreleased, 0x02, 20, 10, 0x10},
            {"path other than the IOPs", 10, 0x20, cePending, cePending, unreleased, 0x02, 23, 10, 0x20},
            {"nothing pending", 10, 0, ceDone, ceDone, unreleased, 0x02, 19, 10, 0},
            {"inconsistent local IOP", 10, 0x10, cePending, cePending, iopBad, 0x10, 21, 10, 0x10},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            Ed ed = ZicRecord(c.kind, 1, c.ep, c.source, c.ce, c.local);
            EXPECT_EQ(ed.Run(), c.answer) << c.name;
            if (c.answer != 0) {
                EXPECT_EQ(ed.Reason(), c.reason) << c.name;
                continue;
            }
            EXPECT_EQ(ed.Id(), c.id) << c.name;
            EXPECT_EQ(ed.EpBits(), c.path) << c.name;
            EXPECT_NE(wire::LoadU16(fh.run.summary + (164 - kFhSummaryBase)), 0) << c.name;
        }
        // A CE found unreleased joins the event's unreleased CEs.
        FhBeginEvent(false);
        Ed fixed = ZicRecord(10, 1, 0x10, cePending, cePending, fixup);
        fixed.Run();
        EXPECT_EQ(wire::LoadU16(fh.run.summary + (166 - kFhSummaryBase)), 0x02);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace

namespace {

TEST_F(CheckRoutines, TheRecheckOfLinksPowerAndReset) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ULONG ids[] = {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2};
        ULONG saved[4];
        for (int i = 0; i < 4; ++i) saved[i] = Mon_StateOfSynch(ids[i]);
        Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        Mon_SetElementState(ELEMENT_ID_CE2, CE_STATE_ACTIVE);
        Mon_SetElementState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        Mon_SetElementState(ELEMENT_ID_IOP2, IOP_STATE_READY);
        FhBeginEvent(false);
        auto mask = [&](ULONG offset, ULONG element) {
            return fh.run.summary + (offset - kFhSummaryBase) + 2 * element;
        };
        wire::StoreU16(mask(380, 1), 0x20);         // CE1 sees IOP2 without power
        wire::StoreU16(mask(380, 2), 0x04 | 0x10);  // CE2 is without power itself
        wire::StoreU16(mask(394, 4), 0x04);         // IOP1 sees CE2's cable gone
        wire::StoreU16(mask(408, 4), 0x02 | 0x08);  // and CE1 reset (CE3 is not served)
        const ULONG from = fh.edNext;
        FhRecheckLinks();
        struct Seen {
            USHORT id, rp, ep;
            bool operator==(const Seen&) const = default;
        };
        std::vector<Seen> seen;
        for (ULONG at = from; at < fh.edNext; at += wire::LoadU32(fh.edLog + at)) {
            const UCHAR* d = fh.edLog + at;
            seen.push_back({wire::LoadU16(d + 4), wire::LoadU16(d + 6), wire::LoadU16(d + 8)});
            EXPECT_NE(d[20], 0);  // classified into the list
        }
        EXPECT_EQ(seen, (std::vector<Seen>{{FHERR_POWER_GONE, 1, 0x20},
                                           {FHERR_POWER_GONE, 2, 0x04},
                                           {FHERR_SYSTEM_RESET, 4, 0x02},
                                           {FHERR_CABLE_GONE, 4, 0x04}}));
        for (int i = 0; i < 4; ++i) Mon_SetElementState(ids[i], saved[i]);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
