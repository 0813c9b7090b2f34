// The fault handler's start-up, parameters and fault reports on simulated IOPs: what it builds at
// start, what its parameters become, the records and blocks of every report entry (golden bytes),
// what each entry answers or stops, its events, and its bug-check callback.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/tack_list.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

// Tests write parameters under this key from the callback given to BootIop, so the values are in
// the registry before the fault handler's start reads them.
constexpr const char* kFhKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler";
// Pool tags are read lowest byte first: 0x46 is 'F', 0x68 is 'h', and the two 0x5F bytes are the
// underscores. The start-up tests count and fail allocations by this tag.
constexpr ULONG kFhTag = 0x5F5F6846;  // "Fh__"
// The bug-check code expected of every stop in ResultsAndStops, whatever status the caller passed
// in. That status has to be looked for in the shutdown report instead.
constexpr ULONG kInternalError = 0xC7D00012;

class FaultHandler : public MonFixture {};

// Expected record bytes, written field by field.
struct Bytes {
    // The buffer starts all zero, so a byte that a test does not write is still compared and must
    // be zero in the real record. The setters return the object so that one expression can lay out
    // a whole record. Offsets are not checked against the size, so a field must lie wholly within
    // n.
    std::vector<std::uint8_t> b;
    explicit Bytes(std::size_t n) : b(n, 0) {}
    Bytes& U16(std::size_t at, std::uint16_t v) { wire::StoreU16(b.data() + at, v); return *this; }
    Bytes& U32(std::size_t at, std::uint32_t v) { wire::StoreU32(b.data() + at, v); return *this; }
    Bytes& U8(std::size_t at, std::uint8_t v) { b[at] = v; return *this; }
    Bytes& Raw(std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); return *this; }
};

// Copies the record into a vector so that gtest compares it with Bytes::b by value and prints both
// sides on a mismatch. The caller must make sure that n bytes can be read.
std::vector<std::uint8_t> Got(const UCHAR* record, std::size_t n) { return {record, record + n}; }

// How many breaks into the debugger a machine's debug log shows.
int Breaks(sim::Machine& m) {
    int n = 0;
    // The comparison adds 0 or 1, so a line counts once even if it holds the phrase twice.
    for (const auto& line : m.DebugLines()) n += line.find("break into the debugger") != std::string::npos;
    return n;
}

// Counts from the debug log, which can still be read after the machine has stopped; the bug-check
// tests need that. It depends on the exact wording of the fault handler's line, so a change to
// that text must be made here too.
int ShutdownReports(sim::Machine& m) {
    int n = 0;
    for (const auto& line : m.DebugLines()) n += line.find("VLXMON: FH: shutdown record:") != std::string::npos;
    return n;
}

// ---- Start-up --------------------------------------------------------------------------------

TEST_F(FaultHandler, StartsWithTheMonitorOnBothIops) {
    sim::Machine& iop1 = BootIop("IOP1", 17);
    sim::Machine& iop2 = BootIop("IOP2", 18);
    struct Expected {
        sim::Machine* m;
        FhIopConstants constants;
    };
    // The two rows mirror each other: each IOP's peer id and peer path bit are the other's own.
    // Going from IOP 17 to IOP 18, the index goes from 0 to 1, the node from 4 to 5, the path bit
    // from 0x10 to 0x20 and the receive path from 4 to 8, while the CE link paths move up four
    // bits, from 0xE0 to 0xE00.
    const Expected expected[] = {
        {&iop1, {17, 0, 4, 0x10, 4, 0xE0, 18, 0x20, 1, true}},
        {&iop2, {18, 1, 5, 0x20, 8, 0xE00, 17, 0x10, 2, false}},
    };
    for (const Expected& e : expected) {
        // Fh() and Mon() take no machine argument; they answer for the machine on which OnIop runs
        // the lambda. State of an IOP therefore has to be read inside such a lambda.
        OnIop(*e.m, [&] {
            const FhState& fh = Fh();
            EXPECT_EQ(Mon().initialized, 1);
            // A failed ASSERT returns from the lambda, not from the test. The remaining checks on
            // this IOP are skipped, but the loop goes on to the pool figures and to the next IOP.
            ASSERT_TRUE(fh.started);
            const FhIopConstants& c = fh.iop;
            EXPECT_EQ(c.ownIopId, e.constants.ownIopId);
            EXPECT_EQ(c.ownIndex, e.constants.ownIndex);
            EXPECT_EQ(c.ownNode, e.constants.ownNode);
            EXPECT_EQ(c.ownPathBit, e.constants.ownPathBit);
            EXPECT_EQ(c.ownReceivePath, e.constants.ownReceivePath);
            EXPECT_EQ(c.ownCeLinkReceivePaths, e.constants.ownCeLinkReceivePaths);
            EXPECT_EQ(c.peerIopId, e.constants.peerIopId);
            EXPECT_EQ(c.peerPathBit, e.constants.peerPathBit);
            EXPECT_EQ(c.iopNumber, e.constants.iopNumber);
            EXPECT_EQ(c.lowerNumbered, e.constants.lowerNumbered);
            // The generation: the start's system time, the counter's low word, 1.
            EXPECT_EQ(fh.generation.systemTime, static_cast<ULONGLONG>(fh.startSystemTime));
            // The counter's value depends on when the start ran, so it can only be checked for not
            // being zero. That the two IOPs differ is checked at the end of the test.
            EXPECT_NE(fh.generation.timeStampLow, 0u);
            EXPECT_EQ(fh.generation.one, 1u);
            // The bug-check callback, the datagram client, the thread at 31 and its first work.
            EXPECT_EQ(fh.bugCheckRecord.State, 1);
            EXPECT_STREQ(reinterpret_cast<const char*>(fh.bugCheckRecord.Component), "VlxFh");
            EXPECT_EQ(fh.bugCheckRecord.Length, 256u);
            EXPECT_EQ(IopxDatagram().clients[0].datagramType, 19u);
            EXPECT_NE(IopxDatagram().clients[0].receive, nullptr);
            EXPECT_EQ(fh.threadPriority, 31);
            EXPECT_EQ(fh.threadIdle, 1);
            // Three contexts in a ring, all idle, the first current.
            EXPECT_EQ(fh.current, fh.contexts[0]);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(fh.contexts[i]->state, FHSTATE_IDLE);
                // The modulo closes the ring: context 0 points to 1, 1 to 2, and 2 back to 0.
                EXPECT_EQ(fh.contexts[i]->next, fh.contexts[(i + 1) % 3]);
            }
        });
        // Start-up allocations, tag "Fh__": two DPCs, three contexts, the eight datagram send
        // buffers, a syndrome list of 348 + 1 entries, the error-descriptor log (186 + 30 KB), the
        // datagram log (30 KB), two compare buffers.
        const auto stats = e.m->pool().StatsFor(kFhTag);
        // The eight send buffers are one allocation, so the sum is 2 DPCs + 3 contexts + 1 send
        // area + 1 syndrome list + 2 logs + 2 compare buffers = 11. A new start-up allocation
        // under this tag changes this count, the byte total below and the same count in the
        // parameter test.
        EXPECT_EQ(stats.outstanding, 11u);
        EXPECT_EQ(stats.outstandingBytes, 2 * sizeof(KDPC) + 3 * sizeof(FhEventContext) +
                                              8 * sizeof(FhDpcCommsBuffer) + 349 * sizeof(FhSyndromeEntry) +
                                              216 * 1024 + 30 * 1024 + 2 * 65584);
        EXPECT_FALSE(e.m->LastBugCheck().has_value());
    }
    // Both generations differ: each IOP read its own counter at its own time.
    FhGeneration g1{}, g2{};
    // The generations are copied out because each can be read only on its own IOP, while the
    // comparison needs both at once.
    OnIop(iop1, [&] { g1 = Fh().generation; });
    OnIop(iop2, [&] { g2 = Fh().generation; });
    EXPECT_NE(g1, g2);
}

// The IOP with id 17 runs beside the refused one to show that the stop stays on the machine with
// the bad id: it has no bug check and its monitor is still initialised.
TEST_F(FaultHandler, AnIopOtherThan17Or18StopsDuringItsStart) {
    sim::Machine& good = BootIop("IOP1", 17);
    sim::Machine& bad = BootIop("IOP3", 19);
    ASSERT_TRUE(bad.LastBugCheck().has_value());
    EXPECT_EQ(bad.LastBugCheck()->code, 0xC7D00011u);
    EXPECT_EQ(bad.BugCheckCount(), 1);
    EXPECT_FALSE(good.LastBugCheck().has_value());
    OnIop(good, [] { EXPECT_EQ(Mon().initialized, 1); });
}

// Every start-up allocation, the datagram registration and the thread can fail; the monitor's start
// then fails with event 0xC7D40014 and the IOP stays up, uninitialised.
TEST_F(FaultHandler, EachStartFailureFailsTheMonitorStart) {
    struct Case {
        std::string name;
        // Applied to the machine before power-on, so that the failure is already waiting when the
        // start reaches the step concerned.
        std::function<void(sim::Machine&)> arrange;
    };
    std::vector<Case> cases;
    for (int k = 1; k <= 10; ++k) {
        cases.push_back({"allocation " + std::to_string(k), [k](sim::Machine& m) {
                             // The count lives on the heap because the predicate stays in the pool
                             // after this function has returned, and a shared pointer keeps one
                             // count even if the predicate is copied. The tag is tested first, so
                             // allocations with other tags do not advance it. With k = 3 the first
                             // two fault-handler allocations succeed, the third fails and later
                             // ones succeed again.
                             auto seen = std::make_shared<int>(0);
                             m.pool().SetFailurePredicate(
                                 [k, seen](ULONG tag, std::size_t) { return tag == kFhTag && ++*seen == k; });
                         }});
    }
    cases.push_back({"thread", [](sim::Machine& m) { m.FailNextThreadCreations(1); }});
    // The threshold memory has a tag of its own, which the predicate above does not match, so it
    // needs a separate case.
    cases.push_back({"threshold memory", [](sim::Machine& m) { m.pool().FailNext(1, kFhThreshPoolTag); }});
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh machine with its own name. Logged looks events up by that name,
        // so an event left by an earlier case cannot satisfy a later one.
        const std::string name = "IOP" + std::to_string(++n);
        // MakeIop leaves the machine switched off, which gives room to arrange the failure before
        // PowerOn starts the drivers.
        sim::Machine& iop = MakeIop(name, 17);
        c.arrange(iop);
        iop.PowerOn();
        RunFor(200 * sim::kNsPerMs);
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        OnIop(iop, [&] { EXPECT_EQ(Mon().initialized, 0) << c.name; });
        EXPECT_NE(Logged(name, 0xC7D40014), nullptr) << c.name;
    }

    // The datagram client: all ten entries taken before the monitor starts.
    sim::Machine& iop = MakeIop("IOPD", 17);
    // With the event driver alone in the list the monitor does not start at power-on. The test can
    // then fill the client table first and call Mon_Initialize itself.
    iop.SetDrivers({{"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    OnIop(iop, [&] {
        // Types from 101 up keep clear of the fault handler's own type 19. Its registration then
        // fails for want of a free entry and not because of a duplicate type.
        for (ULONG type = 1; type <= kIopxDatagramClients; ++type) {
            ASSERT_EQ(VlxIopx_RegisterDatagramClient(type + 100, nullptr, FhDpcCommsReceive), STATUS_SUCCESS);
        }
        EXPECT_FALSE(Mon_Initialize());
    });
    EXPECT_NE(Logged("IOPD", 0xC7D40014), nullptr);
}

// ---- Parameters ------------------------------------------------------------------------------

TEST_F(FaultHandler, ParametersAreClampedAndConverted) {
    struct Case {
        const char* name;
        // A pointer to member ties each registry name to its field, so one loop can check them all
        // with fh.params.*c.variable.
        ULONG FhParameters::*variable;
        ULONG expected;
    };
    const Case cases[] = {
        {"LOG FILE KB", &FhParameters::LogFileKb, 256},                  // 100 raised to the minimum
        {"TICK INCREMENT", &FhParameters::TickIncrement, 1000},          // 5000 lowered to the maximum
        {"DPC COMMS ENABLED", &FhParameters::DpcCommsEnabled, 1},        // 7 lowered to 1
        {"MAX CALLOUT LIST", &FhParameters::MaxCalloutList, 32},         // 4096: no list holds more than 32
        {"MAX OOB RECEIVE PATH COUNT", &FhParameters::MaxOobReceivePathCount, 10},  // 3 raised to 10
        {"IOP RESET FLAG", &FhParameters::IopResetFlag, 2},              // 0x80000000 lowered (unsigned)
        {"JOIN WAIT TMO", &FhParameters::JoinWaitTmo, 5000},             // a string: the default
        {"RESYNCH BIAS TIME", &FhParameters::ResynchBiasTime, 0xFFFFFFFF},
        {"SYNDROME LIST MIN", &FhParameters::SyndromeListMin, 400},
    };
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& r) {
        r.SetDword(kFhKey, "LOG FILE KB", 100);
        r.SetDword(kFhKey, "TICK INCREMENT", 5000);
        r.SetDword(kFhKey, "DPC COMMS ENABLED", 7);
        r.SetDword(kFhKey, "MAX CALLOUT LIST", 4096);
        r.SetDword(kFhKey, "MAX OOB RECEIVE PATH COUNT", 3);
        r.SetDword(kFhKey, "IOP RESET FLAG", 0x80000000);
        // The value has the wrong registry type on purpose. Had the text been converted, the
        // result would follow from 9; the expected 5000 shows that the whole value was passed
        // over.
        r.SetString(kFhKey, "JOIN WAIT TMO", "9");
        r.SetDword(kFhKey, "RESYNCH BIAS TIME", 0xFFFFFFFF);
        r.SetDword(kFhKey, "SYNDROME LIST MIN", 400);
        // Not a multiple of the tick, to show how the conversion rounds: 375500 / 1000 is 375.5
        // and the tick count must be 375. The 1000 is the lowered TICK INCREMENT, so conversions
        // have to work from the clamped parameters.
        r.SetDword(kFhKey, "MAX TIME ENTRY", 375500);
    });
    OnIop(iop, [&] {
        const FhState& fh = Fh();
        for (const Case& c : cases) EXPECT_EQ(fh.params.*c.variable, c.expected) << c.name;
        // Conversions: ticks of 1000 us, intervals, due times; "never" stays all-ones.
        EXPECT_EQ(fh.converted.maxTicksEntry, 375u);
        // All-ones in 32 bits must become all-ones in 64 bits. Scaled like an ordinary value,
        // 0xFFFFFFFF ms times 10000 would be a long but finite interval.
        EXPECT_EQ(fh.converted.resynchBias, -1);
        // NT takes a negative due time as relative to now, in units of 100 ns. 5000 ms times 10000
        // gives 50,000,000 units, or five seconds from the call.
        EXPECT_EQ(fh.converted.joinWaitDue, -5000LL * 10000);
        // max(10 * 16 + 28, 400) entries and the spare one.
        EXPECT_EQ(fh.syndromeCapacity, 400u);
        EXPECT_EQ(fh.edLogBytes, 216u * 1024);
    });
    // Other parameter values change the size of some allocations but not their number, so the
    // count is the same as in a default start.
    EXPECT_EQ(iop.pool().StatsFor(kFhTag).outstanding, 11u);
}

TEST_F(FaultHandler, DefaultsAndTheirConversions) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        const FhState& fh = Fh();
        const FhParameters& p = fh.params;
        EXPECT_EQ(p.LogFileKb, 8192u);
        EXPECT_EQ(p.MaxCalloutList, 32u);
        EXPECT_EQ(p.DebugFlags, 0xFFFD6FFFu);
        EXPECT_EQ(p.MaxThresholdWritebackInitTime, 1000u);
        const FhConverted& c = fh.converted;
        // Negative values here are relative due times and positive ones are plain intervals, both
        // in 100 ns units. Milliseconds are scaled by 10,000 and seconds by 10,000,000, so 120
        // seconds become 1,200,000,000. A wrong sign would turn a relative wait into an absolute
        // time.
        EXPECT_EQ(c.missingPacketTmoDue, -6000LL * 10000);  // 2 x 4 x 750 ms
        EXPECT_EQ(c.packetTmoDue, -750LL * 10000);
        EXPECT_EQ(c.recheckDue, -1200LL * 10000);
        EXPECT_EQ(c.resynchBias, 10000LL * 10000);
        EXPECT_EQ(c.deconfigCeLong, 8000LL * 10000);
        EXPECT_EQ(c.badSourceInterval, 120LL * 10'000'000);
        EXPECT_EQ(c.recoverableErrorInterval, 7200LL * 10'000'000);
        EXPECT_EQ(c.waitTicksEntry, 700u);  // 350000 / 500
        EXPECT_EQ(c.maxTicksCallout, 770u);
        EXPECT_EQ(c.deadTicksDu, 0u);
        EXPECT_EQ(fh.syndromeCapacity, 348u);
    });
}

// KB values that would pass 32 bits fail the start instead of wrapping into a tiny log or ring;
// the failed start names the fault handler and the invalid-argument status.
TEST_F(FaultHandler, HugeLogSizesFailTheStart) {
    // Neither value fits in 32 bits once multiplied by 1024. The start must notice this before it
    // allocates anything for the log, which is why edLog is expected to be null below.
    sim::Machine& big = BootIop("IOP1", 17, [](platform::Registry& r) {
        r.SetDword(kFhKey, "MIN ED LOG KB", 0xFFFFFFF0);
        r.SetDword(kFhKey, "LOG FILE KB", 0xFFFFFFFF);
    });
    EXPECT_FALSE(big.LastBugCheck().has_value());
    OnIop(big, [] {
        EXPECT_EQ(Mon().initialized, 0);
        // LOG FILE KB is lowered to the largest count whose byte size still fits: 4194303 * 1024
        // is 0xFFFFFC00, while 4194304 * 1024 would be exactly 2^32.
        EXPECT_EQ(Fh().params.LogFileKb, 4194303u);
        EXPECT_EQ(Fh().edLog, nullptr);
        EXPECT_EQ(FhStartFailure(), STATUS_VLX_INVALID_ARGUMENT);
    });
    const platform::EventLogRecord* failed = Logged("IOP1", 0xC7D40014);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->strings, (std::vector<std::u16string>{u"fault handler start-up", u"0xC7D00011"}));
}

// ---- Report records (golden bytes) -----------------------------------------------------------

TEST_F(FaultHandler, ShutdownRecords) {
    // Run on IOP 18, so the own path bit in these records is 0x20. A builder with IOP 17's 0x10
    // fixed in it would fail here.
    sim::Machine& iop = BootIop("IOP2", 18);
    OnIop(iop, [&] {
        const VersionStamp stamp = VersionStamp::Product(4, 0, 159);
        const auto stampBytes = stamp.ToBytes();
        UCHAR data[200];
        // Each byte differs from its neighbours and none is zero (1 to 200). A shifted copy or one
        // cut short therefore cannot pass for the zero filling.
        for (int i = 0; i < 200; ++i) data[i] = static_cast<UCHAR>(i + 1);
        struct Case {
            const char* name;
            const char* path;
            ULONG dataBytes;
            ULONG flags;
            const char* tail;  // with its zero
            std::size_t tailBytes;
            ULONG ecbFlags;
            ULONG merge;
            USHORT implicated;
        };
        // The name field keeps 13 characters and a zero, counted from the end of the path: of
        // "src\\mon\\scp\\scpstate.cpp" the last 13 are "\\scpstate.cpp". The rows also pair flags
        // with block fields. Those with FORCE_SHUTDOWN_BUGCHECK expect merge flags 16, while the
        // one with FORCE_SHUTDOWN_FAULT expects 0 and the own path bit as implicated.
        const Case cases[] = {
            {"short path kept whole", "zicxerr.c", 16, FORCE_SHUTDOWN_BUGCHECK, "zicxerr.c", 10, 0x001, 16, 0},
            {"long path keeps its last 13", "src\\mon\\scp\\scpstate.cpp", 200,
             FORCE_SHUTDOWN_FAULT | FORCE_SHUTDOWN_SYNCH | FORCE_SHUTDOWN_NO_IPI, "\\scpstate.cpp", 14, 0x101, 0, 0x20},
            {"exactly 13", "abcdefghijklm", 0, FORCE_SHUTDOWN_BUGCHECK | FORCE_SHUTDOWN_FH_SPLK, "abcdefghijklm", 14,
             0x001, 16, 0},
        };
        for (const Case& c : cases) {
            UCHAR record[kFhShutdownRecordBytes];
            FhEcb ecb{};
            FhBuildShutdown(record, ecb, 38, 321, c.path, &stamp, static_cast<NTSTATUS>(0xC7EE000D), 0x1234,
                            c.dataBytes, data, c.flags);
            // The record has room for 128 bytes of caller data: 52 + 128 = 180, its full size. Of
            // 200 bytes the first 128 are kept, and the length field at 48 holds 128 and not 200.
            const ULONG kept = c.dataBytes > 128 ? 128 : c.dataBytes;
            Bytes e(180);
            e.U16(0, 375).U16(2, 0x20).U32(4, 38).U32(8, 0xC7EE000D).U32(12, 0x1234).Raw(16, stampBytes.data(), 8);
            e.U32(24, 321).Raw(28, c.tail, c.tailBytes).U32(44, c.flags).U32(48, kept).Raw(52, data, kept);
            EXPECT_EQ(Got(record, 180), e.b) << c.name;
            // The block points at the caller's buffer and holds no copy, so the record must live
            // as long as the block built on it is in use.
            EXPECT_EQ(ecb.record, record) << c.name;
            EXPECT_EQ(ecb.recordLength, 180) << c.name;
            EXPECT_EQ(ecb.flags, c.ecbFlags) << c.name;
            EXPECT_EQ(ecb.mergeFlags, c.merge) << c.name;
            EXPECT_EQ(ecb.syncTimeUs, 0u) << c.name;  // SYNC TIME BUGCHECK
            EXPECT_EQ(ecb.implicated, c.implicated) << c.name;
            EXPECT_EQ(ecb.portBlock, nullptr) << c.name;
        }
    });
}

TEST_F(FaultHandler, IllegalMessageRecords) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            ULONG node;
            USHORT id;
            USHORT path;
        };
        // The path bit follows from the node: 1 << node for nodes 1 to 3, so node 3 gives 0x08,
        // and 0x10 << (node - 17) for 17 to 19, so node 19 gives 0x40. Node 5 is a known sender
        // without a path bit. Nodes 0, 4 and 20 lie just outside the known ones and get error 327
        // in place of 326.
        const Case cases[] = {{1, 326, 0x02}, {2, 326, 0x04}, {3, 326, 0x08}, {5, 326, 0},  {17, 326, 0x10},
                              {18, 326, 0x20}, {19, 326, 0x40}, {4, 327, 0},   {0, 327, 0}, {20, 327, 0}};
        const VersionStamp stamp = VersionStamp::Product(4, 0, 159);
        for (const Case& c : cases) {
            IopPacketDescriptor packet{};
            packet.node = c.node;
            packet.header.kind = PACKET_KIND_TRANSACTION;
            packet.header.length = 0x44;
            packet.header.xrn = Xrn{7, 27, 0, 0xABCD};
            packet.transaction.transactionMessageId = 0x55;
            UCHAR record[kFhIllegalMessageRecordBytes];
            FhEcb ecb{};
            FhBuildIllegalMessage(record, ecb, 77, "src\\mon\\dsp", &stamp, &packet);
            // The source name starts at 16 with its 11 characters and a zero; the rest of that
            // field, up to the node at 32, stays zero. The packet header and the transaction part
            // follow at 36 and 72 with 36 bytes each, which ends the record at 108.
            Bytes e(108);
            e.U16(0, c.id).U16(2, c.path).Raw(4, stamp.ToBytes().data(), 8).U32(12, 77).Raw(16, "src\\mon\\dsp", 12);
            e.U32(32, c.node).Raw(36, packet.header.ToBytes().data(), 36).Raw(72, packet.transaction.ToBytes().data(), 36);
            EXPECT_EQ(Got(record, 108), e.b) << c.node;
            EXPECT_EQ(ecb.syncTimeUs, 500000u) << c.node;
            EXPECT_EQ(ecb.mergeFlags, 0u) << c.node;
        }
    });
}

TEST_F(FaultHandler, CeCommunicationFailureRecords) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            ULONG target, kind;
            bool valid;
            USHORT id, path;
            ULONG sync;
            UCHAR directed;
        };
        // The kind decides the error and the waiting time: kind 1 gives 280 with 1.2 s, kind 2
        // gives 280 without a wait, and kind 3 gives 281 with the directed byte set. Target 5 is
        // accepted but has no path bit. The last four rows step outside the accepted targets or
        // kinds, and the builder must answer false.
        const Case cases[] = {
            {1, 1, true, 280, 0x02, 1200000, 0}, {2, 2, true, 280, 0x04, 0, 0}, {3, 3, true, 281, 0x08, 0, 1},
            {5, 1, true, 280, 0, 1200000, 0},    {5, 3, true, 281, 0, 0, 1},    {4, 1, false, 0, 0, 0, 0},
            {17, 2, false, 0, 0, 0, 0},          {1, 0, false, 0, 0, 0, 0},     {1, 4, false, 0, 0, 0, 0},
        };
        for (const Case& c : cases) {
            UCHAR record[kFhCeCommFailureRecordBytes];
            FhEcb ecb{};
            const bool built = FhBuildCeCommFailure(record, ecb, c.target, c.kind, 0xC7EC0017, 46u << 16 | 1);
            EXPECT_EQ(built, c.valid) << c.target << "/" << c.kind;
            // After a refusal there is nothing to compare: record is an uninitialised local array,
            // and its contents mean nothing unless the builder has filled it.
            if (!built) continue;
            Bytes e(20);
            // The shift binds tighter than the OR, so the word at 12 is 0x002E0001. Bytes 5 to 7
            // and 17 to 19 are not set here and must be zero in the record.
            e.U16(0, c.id).U16(2, c.path).U8(4, 25).U32(8, 0xC7EC0017).U32(12, 46u << 16 | 1).U8(16, c.directed);
            EXPECT_EQ(Got(record, 20), e.b) << c.target << "/" << c.kind;
            EXPECT_EQ(ecb.syncTimeUs, c.sync) << c.target << "/" << c.kind;
            EXPECT_EQ(ecb.flags, FH_ECB_RECORD);
        }
    });
}

// The acknowledgement-timeout cases on IOP 17 (own path bit 0x10, own response word first).
TEST_F(FaultHandler, AcknowledgementTimeoutRecords) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        // The source client is the second-lowest byte of the word: 0x1B is 27 in kReq and 0 in
        // kFlush. That byte alone decides whether a row expects a request error or a flush error.
        constexpr ULONG kReq = 0x00001B11;    // source client 27: a request
        constexpr ULONG kFlush = 0x00030011;  // source client 0: a flush
        constexpr ULONG kU = 0xFFFFFFFF;
        struct Case {
            const char* name;
            ULONG w0, timeoutCase;
            bool state;
            ULONG r0, r1;
            USHORT id, path;
            ULONG sync;
        };
        // r0 is IOP 17's response word and r1 IOP 18's. In 0x13000 the 0x3000 part says the
        // response was sent to both IOPs and 0x10000 that IOP 17 answered, so IOP 18 is still
        // waited for and the path is 0x20. 0x11000 was sent to IOP 17 alone and is complete, hence
        // error 352 without a path. All-ones stands for a response that is not known.
        const Case cases[] = {
            {"completed", kReq, 1, true, 1, 1, 353, 0x10, 500000},
            {"unknown request", kReq, 2, true, kU, kU, 363, 0x10, 500000},
            {"flush request lost", kFlush, 2, true, 0x3000, 0, 354, 0x10, 500000},
            {"request lost", kReq, 2, true, 0x3000, 0, 358, 0x10, 500000},
            {"I/O pending 3", kReq, 3, true, 0, 0, 356, 0x10, 500000},
            {"I/O pending 4", kReq, 4, true, 0, 0, 356, 0x10, 500000},
            {"tack lost", kReq, 5, true, kU, kU, 361, 0x10, 500000},
            {"flush answered by IOP1", kFlush, 5, true, 0x13000, 0, 355, 0x10, 500000},
            {"flush answered by both", kFlush, 6, true, 0x13000, 0x23000, 355, 0x30, 500000},
            {"own response lost", kReq, 6, true, 0, 0x23000, 359, 0x10, 500000},
            {"own answered, IOP2 waited for", kReq, 5, true, 0x13000, 0, 360, 0x20, 500000},
            {"own answered, sent to itself only", kReq, 5, true, 0x11000, kU, 352, 0, 500000},
            {"own answered, both answered", kReq, 5, true, 0x13000, 0x23000, 352, 0, 500000},
            {"case 7 ignores the state", kReq, 7, true, 1, 1, 362, 0x10, 2000000},
            {"case 8 path error", kReq, 8, true, 1, 1, 357, 0x10, 2000000},
            {"no state, case 3", kReq, 3, false, 0, 0, 362, 0x10, 2000000},
        };
        for (const Case& c : cases) {
            UCHAR state[16];
            wire::StoreU32(state, c.r0);
            wire::StoreU32(state + 4, c.r1);
            // The last two words are fillers. They must arrive unchanged in the record, but they
            // are the same in each row, so the expected error and path follow from the first two
            // words alone.
            wire::StoreU32(state + 8, 0x11111111);
            wire::StoreU32(state + 12, 0x22222222);
            UCHAR record[kFhSwtackTimeoutRecordBytes];
            FhEcb ecb{};
            ASSERT_TRUE(FhBuildSwtackTimeout(record, ecb, c.w0, 0x1234, c.state ? state : nullptr, c.timeoutCase))
                << c.name;
            // Cases 7 and 8 do not use the state, and a null state has nothing to copy. In both
            // situations bytes 12 to 27 of the record must stay zero, and the Bytes object already
            // has them so.
            const bool stateKept = c.state && c.timeoutCase < 7;
            Bytes e(32);
            e.U16(0, c.id).U16(2, c.path).U32(4, c.w0).U32(8, 0x1234).U32(28, c.timeoutCase);
            if (stateKept) e.Raw(12, state, 16);
            EXPECT_EQ(Got(record, 32), e.b) << c.name;
            EXPECT_EQ(ecb.syncTimeUs, c.sync) << c.name;
            EXPECT_EQ(ecb.mergeFlags, 16u) << c.name;
        }
        UCHAR record[kFhSwtackTimeoutRecordBytes];
        FhEcb ecb{};
        // 0 and 9 are the neighbours of the accepted range 1 to 8. The builder answers false for
        // them, and it is up to the calling entry to deal with that.
        EXPECT_FALSE(FhBuildSwtackTimeout(record, ecb, kReq, 0, nullptr, 0));
        EXPECT_FALSE(FhBuildSwtackTimeout(record, ecb, kReq, 0, nullptr, 9));

        // The DSL's state is the last 16 bytes of a CE tack-list entry of type 2: IOP 17's
        // response went to both IOPs and was answered by IOP 17 only, so IOP 18 is waited for.
        TackListEntry entry;
        entry.type = TACK_ENTRY_TARGETED_FLUSH;
        entry.marks = TACK_MARK_IOP17 | TACK_MARK_IOP18;
        entry.xrn = Xrn{7, 27, 0, 99};
        entry.responseRouting = {RoutingWord{0x00013000}, RoutingWord{0}};
        entry.responseChecksum = {0xAAAA5555, 0x5555AAAA};
        std::array<std::uint8_t, TackListWriter::kBufferSize> body{};
        TackListWriter writer(body);
        ASSERT_EQ(writer.Append(entry), STATUS_SUCCESS);
        // With a 32-byte entry the last 16 bytes start at offset 16, which is the offset passed to
        // the builder below. If the entry's layout grows, this check fails first and points to the
        // cause.
        ASSERT_EQ(writer.size(), 32u);
        FhEcb fromTack{};
        ASSERT_TRUE(FhBuildSwtackTimeout(record, fromTack, entry.xrn.Word0(), entry.xrn.sequence, body.data() + 16, 5));
        EXPECT_EQ(wire::LoadU16(record), FHERR_SWTACK_TMO_RESPONSE_WAITING);
        EXPECT_EQ(wire::LoadU16(record + 2), 0x20);
        EXPECT_EQ(Got(record + 12, 16), Got(body.data() + 16, 16));
    });
}

// The small records, each built and queued by its entry.
TEST_F(FaultHandler, QueuedReportRecords) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            const char* name;
            std::function<void()> call;
            std::vector<std::uint8_t> record;
            ULONG sync, merge, flags;
        };
        // Two rows carry wider numbers into a one-byte field, where the low byte remains: 0x1234
        // becomes 0x34, and 272, which is 0x110, becomes 0x10. The two provider rows show that the
        // fatal-allowed argument changes the merge flags, 0 without it and 16 with it, while the
        // record looks the same apart from the values passed in.
        const Case cases[] = {
            {"invalid message", [] { VlxFh_InvalidMessage(0x1234, 9); }, Bytes(5).U16(0, 328).U16(2, 0x10).U8(4, 0x34).b,
             500000, 16, 0x001},
            {"bad tack reference", [] { EXPECT_EQ(VlxFh_BadSwtackXrn(0x1B11, 0x77), 1u); },
             Bytes(12).U16(0, 275).U16(2, 0x10).U32(4, 0x1B11).U32(8, 0x77).b, 500000, 0, 0x001},
            {"provider failure", [] { EXPECT_EQ(VlxFh_ProviderCommFailureEx(272, 18, 0xC7D40007, 19, 0), 1u); },
             Bytes(16).U16(0, 351).U16(2, 0x20).U8(4, 0x10).U32(8, 0xC7D40007).U32(12, 19).b, 0, 0, 0x001},
            {"provider failure, fatal allowed", [] { EXPECT_EQ(VlxFh_ProviderCommFailure(25, 19, 0xC7D40007, 1), 1u); },
             Bytes(16).U16(0, 351).U16(2, 0x40).U8(4, 25).U32(8, 0xC7D40007).U32(12, 1).b, 0, 16, 0x001},
            {"unknown client", [] { EXPECT_TRUE(FhReportUnknownIopClient(0x0D11, 0xABCD)); },
             Bytes(108).U16(0, 371).U32(4, 0x0D11).U32(8, 0xABCD).b, 500000, 0, 0x001},
        };
        for (const Case& c : cases) {
            const ULONG before = Fh().testHooks.submitted;
            c.call();
            // The case's block; the run it starts may also bring the datagram agreement's block.
            std::vector<const FhSubmittedBlock*> blocks;
            for (ULONG k = before; k < Fh().testHooks.submitted; ++k) {
                // submitted counts upwards without end while kept is a ring, so block number k is
                // found at k modulo the ring's size. A block must be read before that many newer
                // ones have followed it.
                const FhSubmittedBlock& x = Fh().testHooks.kept[k % kFhKeptBlocks];
                if ((x.ecb.flags & FH_ECB_DPC_DU_LIST) == 0) blocks.push_back(&x);
            }
            ASSERT_EQ(blocks.size(), 1u) << c.name;
            const FhSubmittedBlock& b = *blocks[0];
            EXPECT_EQ(Got(b.record, c.record.size()), c.record) << c.name;
            EXPECT_EQ(b.ecb.recordLength, c.record.size()) << c.name;
            EXPECT_EQ(b.ecb.syncTimeUs, c.sync) << c.name;
            EXPECT_EQ(b.ecb.mergeFlags, c.merge) << c.name;
            EXPECT_EQ(b.ecb.flags, c.flags) << c.name;
            EXPECT_EQ(b.path, FhSubmission::Queued) << c.name;
            EXPECT_EQ(b.irql, DISPATCH_LEVEL) << c.name;  // under the fault-handler spin lock
        }
    });
}

// Local IOP hardware faults: the timeouts are passed on from MAX LOCAL DEVICE TMO errors on;
// only the bytes the caller's length covers are taken.
TEST_F(FaultHandler, HardwareFaultFilter) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            USHORT type, count;
            ULONG length;
            bool reported;
        };
        // Types 1 and 3 are counted timeouts: 19 errors are held back and 20 are reported. Types 2
        // and 4 pass at any count. In the last row the length of 6 ends before the count at offset
        // 8, so the 30 stored there must not be seen and no report may follow.
        const Case cases[] = {{1, 19, 12, false}, {1, 20, 12, true}, {3, 19, 12, false}, {3, 25, 40, true},
                              {2, 0, 12, true},   {4, 1, 12, true},  {1, 30, 6, false}};
        for (const Case& c : cases) {
            UCHAR fault[40] = {};
            wire::StoreU32(fault, c.length);
            wire::StoreU16(fault + 4, c.type);
            wire::StoreU16(fault + 6, 3);
            wire::StoreU16(fault + 8, c.count);
            // The tail gets distinct bytes, from 0xAC at offset 12 upwards. A record that took
            // more than the given length would show them where zeros are expected.
            for (int i = 12; i < 40; ++i) fault[i] = static_cast<UCHAR>(0xA0 + i);
            const ULONG before = montest::FhReports({FHERR_IOP_HARDWARE_FAULT});
            VlxFh_LocalIopHardwareFault(fault);
            EXPECT_EQ(montest::FhReports({FHERR_IOP_HARDWARE_FAULT}), before + c.reported) << c.type << "/" << c.count;
            if (!c.reported) continue;
            const FhSubmittedBlock* b = montest::LastFhReport({FHERR_IOP_HARDWARE_FAULT});
            ASSERT_NE(b, nullptr) << c.type << "/" << c.count;
            // The 28-byte record has 24 bytes left after its first four. A fault of 12 bytes is
            // copied whole and the rest stays zero; one of 40 bytes is cut to 24.
            const ULONG taken = c.length < 24 ? c.length : 24;
            Bytes e(28);
            e.U16(0, 373).U16(2, 0x10).Raw(4, fault, taken);
            EXPECT_EQ(Got(b->record, 28), e.b) << c.type << "/" << c.count;
            EXPECT_EQ(b->ecb.syncTimeUs, 0u);
            EXPECT_EQ(b->ecb.mergeFlags, 0u);
        }
        // A condemned local IOP reports nothing more, nor does an IOP run with NOVLX.
        Fh().localIopCondemned = 1;
        const ULONG before = Fh().testHooks.submitted;
        // Length 12 and type 2, which the table above shows is reported at count 0. The silence
        // can therefore come only from the condemned flag.
        UCHAR fault[12] = {12, 0, 0, 0, 2, 0};
        VlxFh_LocalIopHardwareFault(fault);
        EXPECT_EQ(Fh().testHooks.submitted, before);
        Fh().localIopCondemned = 0;
    });
}

TEST_F(FaultHandler, NoHardwareFaultReportsUnderNoVlx) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& r) {
        r.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX");
    });
    OnIop(iop, [&] {
        // The same fault is reported on an IOP started without NOVLX, so an unchanged submission
        // count shows that the start option alone holds it back.
        const ULONG before = Fh().testHooks.submitted;
        UCHAR fault[12] = {12, 0, 0, 0, 2, 0};
        VlxFh_LocalIopHardwareFault(fault);
        EXPECT_EQ(Fh().testHooks.submitted, before);
    });
}

// The shutdown report's flags choose its submission: at once, without the spin lock, or queued;
// once the local IOP is condemned a report without FORCE_SHUTDOWN_BUGCHECK returns.
TEST_F(FaultHandler, ShutdownFlagsChooseTheSubmission) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        struct Case {
            ULONG flags;
            FhSubmission path;
            ULONG ecbFlags;
            KIRQL irql;
        };
        const Case cases[] = {
            {0, FhSubmission::Queued, 0x001, DISPATCH_LEVEL},
            {FORCE_SHUTDOWN_FH_SPLK, FhSubmission::Submitted, 0x001, PASSIVE_LEVEL},
            {FORCE_SHUTDOWN_SYNCH, FhSubmission::Run, 0x001, PASSIVE_LEVEL},
            {FORCE_SHUTDOWN_SYNCH | FORCE_SHUTDOWN_NO_IPI, FhSubmission::Run, 0x101, PASSIVE_LEVEL},
        };
        // With the local IOP marked as condemned, and without FORCE_SHUTDOWN_BUGCHECK in these
        // rows, the entry submits its report and returns. That lets one machine go through the
        // whole table.
        Fh().localIopCondemned = 1;
        for (const Case& c : cases) {
            const ULONG before = Fh().testHooks.submitted;
            VlxFh_ForceLocalIopShutdown(25, 9, "x", nullptr, 0xC7EC0015, 0, 0, nullptr, c.flags);
            ASSERT_EQ(Fh().testHooks.submitted, before + 1) << c.flags;
            // before is the number of blocks submitted so far, and so also the number of the next
            // block. That makes it the right index for the block this call has just added.
            const FhSubmittedBlock& b = Fh().testHooks.kept[before % kFhKeptBlocks];
            EXPECT_EQ(b.path, c.path) << c.flags;
            EXPECT_EQ(b.ecb.flags, c.ecbFlags) << c.flags;
            EXPECT_EQ(b.irql, c.irql) << c.flags;
        }
        Fh().localIopCondemned = 0;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Two thresholds of component 19: "Device Error System" (instance 0, Level 2) and "Device Error
// Client" (the client id's low byte, Level 3), both within an hour and cleared when exceeded.
TEST_F(FaultHandler, DeviceErrorsCountTwoThresholds) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        montest::AddThreshold(reg, 19, "Device Error System", 2, 3600000, 0);
        montest::AddThreshold(reg, 19, "Device Error Client", 3, 3600000, 0);
    });
    OnIop(iop, [&] {
        struct Case {
            ULONG clientId;
            NTSTATUS result;
            std::vector<std::pair<USHORT, UCHAR>> reports;  // error id, data byte
        };
        // Traced through: the system count reaches 2 at the second, fourth and sixth error and
        // starts again each time, giving error 367 with data 0. The count of client 0x42 reaches 3
        // at the third error, that of client 0x43 at the sixth. There both thresholds are exceeded
        // at once, and the system's report comes before the client's.
        const Case cases[] = {
            {0x1242, 0, {}},
            {0x1242, 0, {{367, 0}}},
            {0x1242, 0, {{366, 0x42}}},
            {0x1243, 0, {{367, 0}}},
            {0x1243, 0, {}},
            {0x1243, 0, {{367, 0}, {366, 0x43}}},
        };
        int n = 0;
        for (const Case& c : cases) {
            ++n;
            FhTestHooks& s = Fh().testHooks;
            const ULONG before = s.submitted;
            EXPECT_EQ(VlxFh_DeviceError(c.clientId, 1, 2), c.result) << n;
            ASSERT_EQ(s.submitted - before, c.reports.size()) << n;
            for (std::size_t i = 0; i < c.reports.size(); ++i) {
                const FhSubmittedBlock& b = s.kept[(before + i) % kFhKeptBlocks];
                EXPECT_EQ(Got(b.record, 5), Bytes(5).U16(0, c.reports[i].first).U16(2, 0x10).U8(4, c.reports[i].second).b)
                    << n;
                EXPECT_EQ(b.ecb.mergeFlags, 16u);
            }
        }
        // Both client counts were exceeded by their last error, and exceeding clears them, so no
        // events may be left in either history.
        EXPECT_EQ(montest::ThresholdEvents(19, u"Device Error Client", 0x42), 0u);
        EXPECT_EQ(montest::ThresholdEvents(19, u"Device Error Client", 0x43), 0u);
    });
    // Without the definitions nothing is counted and the client count's answer comes back.
    sim::Machine& bare = BootIop("IOP2", 18);
    OnIop(bare, [&] {
        const ULONG before = Fh().testHooks.submitted;
        EXPECT_EQ(VlxFh_DeviceError(0x42, 0, 0), STATUS_VLX_FH_THRESH_NOT_FOUND);
        EXPECT_EQ(Fh().testHooks.submitted, before);
    });
}

// "Unknown IOP Client" (component 19, instance 0; Level 3 within a minute here) keeps the history
// it counts: the requests below it and the one that reaches it are reported, the rest are held
// back while they come that often, and a request after a quiet interval is reported again.
TEST_F(FaultHandler, UnknownClientReportsStopAtTheirThreshold) {
    constexpr ULONG kIntervalMs = 60000;
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        montest::AddThreshold(reg, 19, "Unknown IOP Client", 3, kIntervalMs, 0);
    });
    // Sends one request for each entry and checks whether it led to a report. The counter is read
    // before and after each call, since earlier batches have already raised it. The call itself
    // answers TRUE for held requests too, so its result does not tell them apart.
    const auto requests = [&](std::vector<bool> reported) {
        bool done = false;
        Spawn(iop, 8, [&] {
            for (std::size_t n = 0; n < reported.size(); ++n) {
                const ULONG before = Fh().testHooks.byErrorId[FHERR_UNKNOWN_IOP_CLIENT];
                EXPECT_TRUE(FhReportUnknownIopClient(0x2911, static_cast<ULONG>(n)));
                EXPECT_EQ(Fh().testHooks.byErrorId[FHERR_UNKNOWN_IOP_CLIENT] - before, reported[n] ? 1u : 0u) << n;
            }
            done = true;
        });
        // The spawned code uses this function's locals by reference, so the lambda waits for it to
        // finish before it returns.
        ASSERT_TRUE(RunUntil([&] { return done; }, 10 * sim::kNsPerSec));
    };
    // Reaching Level 3 does not clear this history, in contrast to the device errors. The third
    // request is still reported, and the fourth and fifth find the count above the level and are
    // held back.
    requests({true, true, true, false, false});
    OnIop(iop, [] { EXPECT_EQ(Fh().unknownClientHeld, 2u); });
    // The held requests were counted too: the next report comes a whole interval after the last.
    RunFor((kIntervalMs + 1000) * sim::kNsPerMs);
    // One second more than the interval has passed, so the five earlier requests have dropped out
    // of the history and the counting starts afresh: three reports, then the fourth is held back.
    requests({true, true, true, false});
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- What the entries answer and when they stop the IOP ------------------------------------------

TEST_F(FaultHandler, ResultsAndStops) {
    struct Case {
        const char* name;
        std::function<void()> call;
        bool stops;
        ULONG reportedStatus;  // the shutdown report's status when it stops
    };
    const Case cases[] = {
        {"fatal-allowed 0 keeps running when the local IOP is taken out",
         [] {
             montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
             // Returns 0 here, where the same entry returned 1 for a remote IOP in
             // QueuedReportRecords: a fatal outcome for the local IOP was not allowed, so the
             // caller is told and the IOP runs on.
             EXPECT_EQ(VlxFh_ProviderCommFailureEx(25, 17, 0xC7D40007, 1, 0), 0u);
         },
         false, 0},
        {"fatal-allowed 1 stops when the local IOP is taken out",
         [] {
             montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
             // No result is checked, because this call ends in a bug check and does not come back.
             VlxFh_ProviderCommFailure(25, 17, 0xC7D40007, 1);
         },
         true, kInternalError},
        {"VlxFh_BugCheck with the caller's status", [] { VlxFh_BugCheck(38, 10, "zicx", 0xC7EE000D, 5); }, true,
         0xC7EE000D},
        {"VlxFh_BugCheckSynch at raised IRQL",
         [] {
             KIRQL old;
             // There is no matching KeLowerIrql, since the next call stops the machine at this
             // level.
             KeRaiseIrql(PROFILE_LEVEL, &old);
             VlxFh_BugCheckSynch(25, 11, "scp", 0xC7EC0015, 6);
         },
         true, 0xC7EC0015},
        {"CE target outside the list", [] { FhReportCeCommFailure(4, 1, 0, 0); }, true, 0xC7D00011},
        {"CE kind outside the list", [] { FhReportCeCommFailureSynch(1, 7, 0, 0); }, true, 0xC7D00011},
        {"provider IOP outside the list", [] { VlxFh_ProviderCommFailureEx(25, 20, 0, 0, 0); }, true, 0xC7D00011},
        {"timeout case outside the list", [] { VlxFh_SwtackTimeout(0x1B11, 0, nullptr, 9); }, true, 0xC7D00011},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A stop is final for its machine, so each case boots one of its own.
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), 17);
        OnIop(iop, c.call);
        ASSERT_EQ(iop.LastBugCheck().has_value(), c.stops) << c.name;
        if (!c.stops) continue;
        // The code is the same for all stopping rows. What sets them apart is the status in the
        // shutdown report, which StopCauseOf reads back below.
        EXPECT_EQ(iop.LastBugCheck()->code, kInternalError) << c.name;
        EXPECT_EQ(iop.BugCheckCount(), 1) << c.name;
        if (c.reportedStatus != 0) {
            const montest::StopCause cause = montest::StopCauseOf(iop);
            EXPECT_EQ(cause.code, c.reportedStatus) << c.name;
        }
    }
}

// ---- Ports and fault conditions ----------------------------------------------------------------

struct FakeZic {
    // Stands in for a ZIC adapter: its address is the context passed to the two services below.
    // Setting pending decides how many records they hand out before they answer that nothing is
    // left.
    ZicxServiceTable table;
    int pending = 0;
    int dispatchReads = 0;
    int polledReads = 0;
    KIRQL readIrql = 0;
};

NTSTATUS ReadDispatch(PVOID context, PVOID, ULONG, PULONG length) {
    auto* z = static_cast<FakeZic*>(context);
    // Counted before the check for pending records, so the final read that finds nothing counts as
    // well. Three records therefore take four reads.
    ++z->dispatchReads;
    z->readIrql = KeGetCurrentIrql();
    if (z->pending == 0) return STATUS_VLX_NOTHING_PENDING;
    --z->pending;
    *length = 636;
    return STATUS_SUCCESS;
}

// The counterpart for polling at interrupt level. It keeps a count of its own, so a test can tell
// which of the two services was used to empty the adapter.
NTSTATUS PolledReceive(PVOID context, PVOID, ULONG, PULONG length, PULONG source, PULONG kind) {
    auto* z = static_cast<FakeZic*>(context);
    ++z->polledReads;
    if (z->pending == 0) return STATUS_VLX_NOTHING_PENDING;
    --z->pending;
    *length = 636;
    *source = 1;
    *kind = 7;
    return STATUS_SUCCESS;
}

TEST_F(FaultHandler, PortsAndFaultConditions) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FakeZic zic;
        zic.table.SyserrReadDispatch = ReadDispatch;
        zic.table.PolledSyserrReceive = PolledReceive;
        ZicxServiceTable other;
        struct Case {
            ULONG kind, role;
            bool kept;
        };
        // A port is kept only if it is a ZIC port whose role includes the CEs. The first three
        // rows each miss one or both conditions. The last row leaves zic registered, and the
        // notification at the end of the test passes just a context, without a service table.
        const Case cases[] = {{TRANSPORT_KIND_ZIC, PORT_ROLE_IOPS, false}, {TRANSPORT_KIND_ETHERNET, PORT_ROLE_CES, false},
                              {TRANSPORT_KIND_LOOPBACK, PORT_ROLE_BOTH, false}, {TRANSPORT_KIND_ZIC, PORT_ROLE_CES, true},
                              {TRANSPORT_KIND_ZIC, PORT_ROLE_BOTH, true}};
        for (const Case& c : cases) {
            // Cleared for each row so that a pointer kept by an earlier port cannot make a later
            // row pass.
            Fh().zicAdapterContext = nullptr;
            Fh().zicServiceTable = nullptr;
            TransportPortInfo port{};
            port.portKind = c.kind;
            port.portRole = c.role;
            port.adapterContext = &zic;
            port.serviceTable = c.kept ? &zic.table : &other;
            FhRegisterTransportPort(port);
            EXPECT_EQ(Fh().zicAdapterContext, c.kept ? &zic : nullptr) << c.kind << "/" << c.role;
            EXPECT_EQ(Fh().zicServiceTable, c.kept ? &zic.table : nullptr) << c.kind << "/" << c.role;
        }

        // A port's fault condition: a record-less block with flag 0x080 naming the port, whose
        // records are read at dispatch level until none is pending.
        TransportPortInfo port{};
        port.portKind = TRANSPORT_KIND_ZIC;
        port.portRole = PORT_ROLE_CES;
        port.adapterContext = &zic;
        port.serviceTable = &zic.table;
        zic.pending = 3;
        const ULONG before = Fh().testHooks.submitted;
        EXPECT_TRUE(FhReportFaultCondition(IopxFaultCondition{&port, &zic}));
        ASSERT_EQ(Fh().testHooks.submitted, before + 1);
        const FhSubmittedBlock& b = Fh().testHooks.kept[before % kFhKeptBlocks];
        EXPECT_EQ(b.ecb.flags, FH_ECB_FAULT_CONDITION);
        EXPECT_EQ(b.ecb.recordLength, 0);
        // The block refers to the caller's port and context by address and does not copy them, so
        // both must outlive the run that reads the records.
        EXPECT_EQ(b.ecb.portBlock, &port);
        EXPECT_EQ(b.ecb.portWord, &zic);
        EXPECT_EQ(zic.pending, 0);
        EXPECT_EQ(zic.dispatchReads, 4);
        EXPECT_EQ(zic.readIrql, PROFILE_LEVEL);  // read inside the run
        EXPECT_EQ(Fh().testHooks.lastDrainStatus, STATUS_VLX_NOTHING_PENDING);

        // The ZIC transport's notification from its interrupt level: no port, the polled service.
        zic.pending = 2;
        KIRQL old;
        KeRaiseIrql(PROFILE_LEVEL, &old);
        EXPECT_TRUE(VlxFh_FaultNotificationSynch(&zic));
        KeLowerIrql(old);
        // The block right after the one checked above. Its number follows from before, since the
        // notification adds exactly one.
        const FhSubmittedBlock& n = Fh().testHooks.kept[(before + 1) % kFhKeptBlocks];
        EXPECT_EQ(n.ecb.flags, FH_ECB_FAULT_CONDITION);
        EXPECT_EQ(n.ecb.portBlock, nullptr);
        EXPECT_EQ(n.ecb.portWord, &zic);
        EXPECT_EQ(n.path, FhSubmission::Run);
        EXPECT_EQ(zic.pending, 0);
        // Two pending records and the final empty read make three. That dispatchReads is not
        // involved shows in this count having started from zero.
        EXPECT_EQ(zic.polledReads, 3);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Breakpoints -------------------------------------------------------------------------------

TEST_F(FaultHandler, BreakpointFlagsBreakEachEntry) {
    sim::Machine& quiet = BootIop("IOP1", 17);
    // 0x1FFF sets thirteen bits, which matches the thirteen breaks expected from this machine: one
    // at start-up and one for each of the twelve calls below.
    sim::Machine& loud = BootIop("IOP2", 17, [](platform::Registry& r) { r.SetDword(kFhKey, "BREAKPOINT FLAGS", 0x1FFF); });
    EXPECT_EQ(Breaks(quiet), 0);
    EXPECT_EQ(Breaks(loud), 1);  // the start-up
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"fault condition", [] { FhReportFaultCondition(IopxFaultCondition{nullptr, nullptr}); }},
        {"fault notification",
         [] {
             KIRQL old;
             KeRaiseIrql(PROFILE_LEVEL, &old);
             VlxFh_FaultNotificationSynch(nullptr);
             KeLowerIrql(old);
         }},
        {"illegal message",
         [] {
             IopPacketDescriptor p{};
             p.node = 1;
             FhReportIllegalMessage(1, "x", nullptr, &p);
         }},
        {"unknown client", [] { FhReportUnknownIopClient(1, 2); }},
        {"CE failure", [] { FhReportCeCommFailure(1, 2, 0, 0); }},
        {"CE failure at once", [] { FhReportCeCommFailureSynch(1, 2, 0, 0); }},
        {"device error", [] { VlxFh_DeviceError(1, 0, 0); }},
        {"invalid message", [] { VlxFh_InvalidMessage(1, 0); }},
        {"provider failure", [] { VlxFh_ProviderCommFailureEx(25, 18, 0, 0, 0); }},
        {"bad tack reference", [] { VlxFh_BadSwtackXrn(1, 2); }},
        {"acknowledgement timeout", [] { VlxFh_SwtackTimeout(0x1B11, 0, nullptr, 1); }},
        {"shutdown report",
         [] {
             // Without this flag the report would stop the machine and the remaining checks could
             // not run. It is taken back afterwards so that it does not carry over into later
             // calls.
             Fh().localIopCondemned = 1;
             VlxFh_ForceLocalIopShutdown(25, 1, "x", nullptr, 0, 0, 0, nullptr, 0);
             Fh().localIopCondemned = 0;
         }},
    };
    for (sim::Machine* m : {&quiet, &loud}) {
        OnIop(*m, [&] {
            int breaks = 0;
            // Counts breaks as they happen, so each one can be assigned to the call that caused
            // it. The hook refers to the local breaks and is therefore removed before the lambda
            // ends.
            platform::SetBreakHook([&](const std::string&) { ++breaks; });
            for (const Case& c : cases) {
                const int before = breaks;
                c.call();
                EXPECT_EQ(breaks, before + (m == &loud ? 1 : 0)) << c.name;
            }
            platform::SetBreakHook(nullptr);
        });
        EXPECT_FALSE(m->LastBugCheck().has_value());  // breaks never stop the machine
    }
}

// ---- Events -----------------------------------------------------------------------------------

TEST_F(FaultHandler, EventForms) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        // Elements are listed from the lowest bit up, whatever the order in the expression: 0x2 is
        // CE1 and 0x20 is IOP2. In the third call 0x4 is CE2 and 0x380 holds the bits of Tuple1 to
        // Tuple3. An empty mask must yield the text "(none)" and not an empty string.
        EXPECT_EQ(FhPostElementMaskEvent(0xC7E60001, 0x2 | 0x20, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(FhPostElementMaskEvent(0x47E60006, 0, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(FhPostElementMaskEvent(0xC7E60009, 0x380 | 0x4, nullptr, 0), STATUS_SUCCESS);
        // Here elements are given by number, which is the bit position used in the masks: 4 is
        // IOP1, 2 is CE2 and 7 is Tuple1. A second element of 0 adds no string to the event.
        EXPECT_EQ(FhPostElementEvent(0xC7EB0003, 4, 2), STATUS_SUCCESS);
        EXPECT_EQ(FhPostElementEvent(0xC7EB0004, 7, 0), STATUS_SUCCESS);
        // CE counters: only growth is posted, once.
        Fh().ceErrorCounts[0][0] = 3;
        Fh().ceErrorCounts[1][1] = 12;
        FhPostCeCounterEvents();
        FhPostCeCounterEvents();
        EXPECT_EQ(Fh().ceReportedCounts[0][0], 3u);
        EXPECT_EQ(Fh().ceReportedCounts[1][1], 12u);
        // A post that fails (no event buffer to be had) leaves the count to be reported again.
        std::vector<PVOID> held;
        PVOID buffer = nullptr;
        // Takes event buffers until none is left, so that the next post cannot get one. The limit
        // of 100000 ends the loop should the supply not run out.
        while (held.size() < 100000 && NT_SUCCESS(VlxEvtP_GetEventBuffer(EVTP_GET_NO_REFRESH, &buffer))) {
            held.push_back(buffer);
        }
        // Every pool allocation now fails too, so the event driver cannot make up for the buffers
        // held above.
        iop.pool().SetFailurePredicate([](ULONG, std::size_t) { return true; });
        Fh().ceErrorCounts[0][1] = 4;
        FhPostCeCounterEvents();
        // The reported count may move only after a successful post. Had it become 4 here, the
        // growth would be lost, and the second attempt below would post nothing.
        EXPECT_EQ(Fh().ceReportedCounts[0][1], 0u);
        for (PVOID b : held) VlxEvtP_ReturnEventBuffer(b);
        iop.pool().ClearFailures();
        FhPostCeCounterEvents();
        EXPECT_EQ(Fh().ceReportedCounts[0][1], 4u);
        // A bad datagram source: once per interval.
        FhReportBadDatagramSource();
        FhReportBadDatagramSource();
    });
    // The interval for bad datagram sources is 120 seconds by default. One second more lets the
    // third report through, so three calls leave two events.
    RunFor(121 * sim::kNsPerSec);
    OnIop(iop, [&] { FhReportBadDatagramSource(); }, sim::kNsPerSec);

    // The search below returns pointers into this copy of the log, so it has to stay in place
    // until the last check.
    const auto log = SystemLog("IOP1");
    auto find = [&](ULONG id) {
        std::vector<const platform::EventLogRecord*> found;
        for (const auto& r : log) {
            if (r.eventId == id) found.push_back(&r);
        }
        return found;
    };
    struct Case {
        ULONG id;
        std::vector<std::u16string> strings;
    };
    const Case cases[] = {
        {0xC7E60001, {u"CE1, IOP2"}},
        {0x47E60006, {u"(none)"}},
        {0xC7E60009, {u"CE2, Tuple1, Tuple2, Tuple3"}},
        {0xC7EB0003, {u"IOP1", u"CE2"}},
        {0xC7EB0004, {u"Tuple1"}},
        {0x87E60017, {u"CE1", u"3"}},
        {0x87E60018, {u"CE2", u"12"}},
        {0x87E60018, {u"CE1", u"4"}},
    };
    for (const Case& c : cases) {
        // The operator reads the posting source first, then the event's own strings.
        std::vector<std::u16string> expected{u"IOP1.VlxMon"};
        expected.insert(expected.end(), c.strings.begin(), c.strings.end());
        int matching = 0;
        // Counts exact matches of all strings, so an event posted twice or with a different
        // element fails the check for exactly one.
        for (const platform::EventLogRecord* r : find(c.id)) matching += r->strings == expected;
        EXPECT_EQ(matching, 1) << std::hex << c.id;
    }
    // The totals catch what the exact matches cannot: a second post of an unchanged counter with
    // other strings. Event 0x87E60018 occurs twice, once for CE2 and once for CE1 after the failed
    // post was repeated.
    EXPECT_EQ(find(0x87E60017).size(), 1u);
    EXPECT_EQ(find(0x87E60018).size(), 2u);
    const auto bad = find(0xC7E60016);
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0]->strings, (std::vector<std::u16string>{u"IOP1.VlxMon", u"TBD", u"TBD"}));
}

// ---- The bug-check callback and the forced crash ------------------------------------------------

TEST_F(FaultHandler, AStopForAnotherReasonFilesOneShutdownReport) {
    struct Case {
        const char* name;
        std::function<void(sim::Machine&)> stop;
        ULONG code;
        int reports;
    };
    const Case cases[] = {
        {"operator's crash", [](sim::Machine& m) { m.Crash(); }, 0xE2, 1},
        {"a driver's own bug check", [this](sim::Machine& m) { OnIop(m, [] { KeBugCheckEx(0x0000DEAD, 1, 2, 3, 4); }); },
         0xDEAD, 1},
        {"forced crash request", [this](sim::Machine& m) { OnIop(m, [] { FhFistRequest(FH_FIST_FORCE_CRASH, 0); }); }, 0x1E,
         1},
        {"a condemned IOP files none",
         [this](sim::Machine& m) {
             OnIop(m, [] {
                 // Set before the bug check, so the callback finds the IOP already condemned and
                 // files no report. A stop that the fault handler started itself must not be
                 // reported a second time.
                 Fh().localIopCondemned = 1;
                 KeBugCheck(0x0000BEEF);
             });
         },
         0xBEEF, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A peer with id 18 runs alongside in each case. It must still be up at the end, which
        // shows that the stop and its report stay on the one machine.
        sim::Machine& other = BootIop("IOPO" + std::to_string(++n), 18);
        sim::Machine& iop = BootIop("IOP" + std::to_string(n), 17);
        c.stop(iop);
        RunFor(100 * sim::kNsPerMs);
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
        // The first code stays, and the machine stops once.
        EXPECT_EQ(iop.LastBugCheck()->code, c.code) << c.name;
        EXPECT_EQ(iop.BugCheckCount(), 1) << c.name;
        EXPECT_EQ(ShutdownReports(iop), c.reports) << c.name;
        if (c.reports == 1) {
            bool seen = false;
            for (const auto& line : iop.DebugLines()) {
                seen |= line.find("shutdown record: component 19, status 0xC7D00012, parameter 0x0, caller data 128 "
                                  "bytes") != std::string::npos;
                // 0x101 is the flag value that ShutdownFlagsChooseTheSubmission shows for
                // FORCE_SHUTDOWN_SYNCH with FORCE_SHUTDOWN_NO_IPI. The report made while the
                // machine is going down must carry the same flags.
                if (line.find("block submitted: error 375") != std::string::npos) {
                    EXPECT_NE(line.find("flags 0x101, merge 0"), std::string::npos) << c.name << ": " << line;
                }
            }
            EXPECT_TRUE(seen) << c.name;
        }
        EXPECT_FALSE(other.LastBugCheck().has_value()) << c.name;
    }
    sim::Machine& iop = BootIop("IOPX", 17);
    // A request number that is not known is answered with a status and has no other effect, so
    // this machine must show no bug check.
    OnIop(iop, [] { EXPECT_EQ(FhFistRequest(1, 0), static_cast<NTSTATUS>(0xC7D00002)); });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
