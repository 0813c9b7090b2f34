// Out-of-band reception on a simulated IOP, with a polled ZIC service that hands over what a test
// queues and keeps what the fault handler sends: the FHCTL sends and the ZIC query, the poll's
// dispatch by kind and status, the sequence rules, the application of callout and decision
// messages, the wait for the peers in virtual time, excessive traffic and isolation, a reporting
// port's records and the deferred records.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "include/checksum.h"
#include "include/fhctl.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "src/mon/fh/fh.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using Bytes = std::vector<UCHAR>;

// The polled service of a test: its adapter context is the object itself.
struct FakeZic {
    struct Record {
        NTSTATUS status;
        Bytes body;
        ULONG source;
        ULONG kind;
    };
    struct Sent {
        Bytes body;
        ULONG kind, target, port;
    };
    std::deque<Record> queue;      // polled receive
    std::deque<Bytes> localQueue;  // SYSERR read at dispatch level
    bool onePerPoll = false;       // nothing pending after each record
    // Set after a record when onePerPoll is on; the next receive then answers nothing pending and
    // clears it. A poll that reads until nothing is pending thus ends after one record although
    // more are queued.
    bool gap = false;
    ULONG receives = 0;
    std::vector<Sent> sent;
    NTSTATUS sendStatus = STATUS_SUCCESS;
    ULONG linkWords[4] = {};
    NTSTATUS linkStatus = STATUS_SUCCESS;
    std::vector<ULONG> halts;
    ZicxServiceTable table{};

    // The service routines are lambdas without captures, since the table holds plain function
    // pointers. Each gets its FakeZic back from the context argument, so the adapter context must
    // point at a FakeZic whenever this table is in use.
    FakeZic() {
        table.PolledSyserrReceive = [](PVOID c, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                                       PULONG outKind) -> NTSTATUS {
            auto& z = *static_cast<FakeZic*>(c);
            // Counted before the queue is looked at, so an empty poll counts too; a test can then
            // prove that polling is off by seeing this number stand still.
            ++z.receives;
            if (z.queue.empty() || z.gap) {
                z.gap = false;
                return STATUS_VLX_NOTHING_PENDING;
            }
            Record r = z.queue.front();
            z.queue.pop_front();
            z.gap = z.onePerPoll;
            // The copy is cut to the caller's buffer, but the length handed back below is the
            // whole body's, so a receiver can tell that a record was longer than its buffer.
            const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(r.body.size()));
            if (n != 0) std::memcpy(buffer, r.body.data(), n);
            *outLength = static_cast<ULONG>(r.body.size());
            *outSource = r.source;
            *outKind = r.kind;
            return r.status;
        };
        table.CommandBufferSend9 = [](PVOID c, const void* data, ULONG length, ULONG kind, ULONG target,
                                      ULONG port) -> NTSTATUS {
            auto& z = *static_cast<FakeZic*>(c);
            const auto* p = static_cast<const UCHAR*>(data);
            z.sent.push_back({Bytes(p, p + length), kind, target, port});
            return z.sendStatus;
        };
        table.LinkStatus = [](PVOID c, ULONG out[4]) -> NTSTATUS {
            auto& z = *static_cast<FakeZic*>(c);
            std::memcpy(out, z.linkWords, sizeof z.linkWords);
            return z.linkStatus;
        };
        table.Halt = [](PVOID c, ULONG word) -> NTSTATUS {
            static_cast<FakeZic*>(c)->halts.push_back(word);
            return STATUS_SUCCESS;
        };
        table.SyserrReadDispatch = [](PVOID c, PVOID buffer, ULONG length, PULONG outLength) -> NTSTATUS {
            auto& z = *static_cast<FakeZic*>(c);
            if (z.localQueue.empty()) return STATUS_VLX_NOTHING_PENDING;
            const Bytes b = z.localQueue.front();
            z.localQueue.pop_front();
            const ULONG n = std::min<ULONG>(length, static_cast<ULONG>(b.size()));
            std::memcpy(buffer, b.data(), n);
            *outLength = n;
            return STATUS_SUCCESS;
        };
    }
    void Push(ULONG kind, const Bytes& body, ULONG source, NTSTATUS status = STATUS_SUCCESS) {
        queue.push_back({status, body, source, kind});
    }
};

// A path-control routine that keeps the commands it is given.
struct PathCommands {
    std::vector<std::pair<ULONG, ULONG>> given;  // node, command
};

// Runs fault handler code on a simulated IOP 17 whose ZIC service is a FakeZic. Tests queue
// records, call the handler inside OnIop17 and read back its log, its summary words and what it
// sent. The machine stays in iop_ so that a bug check can be looked at after the run.
class OutOfBand : public montest::MonFixture {
protected:
    // Runs `body` on IOP 17 with `zic` as its polled service and a fresh event.
    void OnIop17(FakeZic& zic, const std::function<void()>& body, sim::TimeNs ns = 100 * sim::kNsPerMs) {
        // The machine is booted at the first call and used again by later ones. Isolation::Boot
        // sets iop_ itself, so the port it registers is on the machine this runs on.
        if (iop_ == nullptr) iop_ = &BootIop("IOP1", 17);
        OnIop(*iop_, [&] {
            FhState& fh = Fh();
            fh.zicAdapterContext = &zic;
            fh.zicServiceTable = &zic.table;
            FhBeginEvent(false);
            body();
            // The FakeZic lives on the test's stack, so both pointers are taken back before the
            // run ends. A failed ASSERT inside body returns from body alone and still comes
            // through here.
            fh.zicServiceTable = nullptr;
            fh.zicAdapterContext = nullptr;
        }, ns);
    }
    sim::Machine* iop_ = nullptr;
};

// ---- Records ----

Bytes Syserr(USHORT kind, USHORT ports, std::size_t bytes = SyserrRecord::kSize) {
    // A sealed SYSERR record. It is cut to `bytes` before the seal, so a short record has a valid
    // checksum and is judged by its length. In a CE's record, ports 1 gives an ep of 0x10 in the
    // tests below and 2 gives 0x20.
    SyserrRecord r;
    r.kind = kind;
    r.argument = ports;
    const auto all = r.ToBytes();
    Bytes b(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(bytes));
    ZeroSumSeal(b, 0);
    return b;
}

// A sealed 26-byte control message: code at 4, element at 8, complement at 12, reason or mode at
// 16. An order is taken when the complement is ~element, so Control(29, 2, ~2u) removes CE2 while
// Control(29, 2, 2) is bad data. Bytes 24 and 25 stay zero; a test that sets one of them must seal
// again.
Bytes Control(ULONG code, ULONG element, ULONG complement, ULONG reason = 7) {
    Bytes b(26);
    wire::StoreU32(b.data() + 4, code);
    wire::StoreU32(b.data() + 8, element);
    wire::StoreU32(b.data() + 12, complement);
    wire::StoreU32(b.data() + 16, reason);
    ZeroSumSeal(b, 0);
    return b;
}

Bytes DecisionData(ULONG decider, ULONG callout) {
    Bytes d(kFhctlDecisionBytes);
    FhctlBuildDecisionData(FhctlDecision{decider, callout, 0, 0}, d);
    return d;
}

// An FHCTL message from `sender` carrying the running generation and the IOPs' records as this
// IOP holds them, the sender's own record at `sequence`.
Bytes Fhctl(UCHAR type, const Bytes& data, ULONG sequence, ULONG sender = 18) {
    // The generation and sequences come from Fh(), so this must be called on the IOP, inside
    // OnIop17, and the message fits the state at that moment. A test that changes either one must
    // do so before it builds the message.
    const FhState& fh = Fh();
    FhctlHeader h;
    h.type = type;
    h.senderIopId = static_cast<UCHAR>(sender);
    wire::StoreU64(h.generation.data(), fh.generation.systemTime);
    wire::StoreU32(h.generation.data() + 8, fh.generation.timeStampLow);
    wire::StoreU32(h.generation.data() + 12, fh.generation.one);
    for (int i = 0; i < 3; ++i) {
        h.sequences[i].sequence[0] = fh.sequences[i].sequence[0];
        h.sequences[i].sequence[1] = fh.sequences[i].sequence[1];
        h.sequences[i].exchangeState = fh.sequences[i].exchangeState;
    }
    // Comes after the copy loop, which would otherwise overwrite it. The index is the IOP id less
    // 17, so sender 18 sets entry 1; the three entries serve ids 17 to 19.
    h.sequences[sender - 17].sequence[0] = sequence;
    h.sequences[sender - 17].sequence[1] = 0;
    Bytes out(kFhctlMaxBytes);
    out.resize(FhctlBuild(h, data, out));
    return out;
}

// ---- What the log holds ----

struct Seen {
    // The descriptor fields the tests compare. CE1 and CE2 are elements 1 and 2, IOPs 17 and 18
    // are 4 and 5. ep holds bits, so IOP 18 is 0x20, while rp holds a number: an element, or a
    // receive path such as 9.
    USHORT id, rp, ep, initialId;
    UCHAR flags, entry;
    ULONG data0;
};

std::vector<Seen> LoggedSince(ULONG from) {
    const FhState& fh = Fh();
    std::vector<Seen> seen;
    for (ULONG at = from; at < fh.edNext;) {
        const UCHAR* d = fh.edLog + at;
        const ULONG total = wire::LoadU32(d);
        // A length below the head's size ends the walk; a length of 0 would otherwise keep it at
        // the same offset for good.
        if (total < kFhEdHeadBytes) break;
        // The first data word lies behind the 32-byte head, so it is read when the descriptor has
        // at least 36 bytes and reported as 0 for a shorter one.
        seen.push_back({wire::LoadU16(d + 4), wire::LoadU16(d + 6), wire::LoadU16(d + 8), wire::LoadU16(d + 10), d[21],
                        d[20], total >= 36 ? wire::LoadU32(d + 32) : 0});
        at += total;
    }
    return seen;
}

// The tests name summary fields by offsets that start at kFhSummaryBase, not at 0, so the base is
// taken off before the buffer is indexed. A smaller offset would point in front of the buffer.
USHORT Summary16(ULONG offset) { return wire::LoadU16(Fh().run.summary + offset - kFhSummaryBase); }
ULONG Summary32(ULONG offset) { return wire::LoadU32(Fh().run.summary + offset - kFhSummaryBase); }
void SetSummary16(ULONG offset, USHORT v) { wire::StoreU16(Fh().run.summary + offset - kFhSummaryBase, v); }
void SetSummary32(ULONG offset, ULONG v) { wire::StoreU32(Fh().run.summary + offset - kFhSummaryBase, v); }

// Virtual time a call takes on this processor, by the performance counter.
ULONGLONG NsSpentIn(const std::function<void()>& call) {
    // Stalls count with their virtual length, so the host's speed does not matter. The product
    // with 10^9 fits 64 bits up to about 1.8e10 counter ticks; at 10 MHz, 50,000 ticks come out as
    // 5,000,000 ns.
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    call();
    const LONGLONG end = KeQueryPerformanceCounter(nullptr).QuadPart;
    return static_cast<ULONGLONG>(end - start) * 1'000'000'000ull / static_cast<ULONGLONG>(frequency.QuadPart);
}

// ---- Sending ----------------------------------------------------------------------------------------

TEST_F(OutOfBand, FhctlMessagesAndTheZicQueryGoThroughTheCommandBuffer) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        // FH_SEND_OWN_IOP adds bit 1 to the port word, turning 2 into 3. FH_SEND_COMPARED_PAIR
        // replaces the other IOP's 2 by 8 and the target 3 by 8; flags of 3 give port 8 + 1 = 9.
        struct Case {
            ULONG flags, target, port;
        };
        // IOP 17's bit is 1, the other IOP's 2; the compared pair is 8.
        const Case cases[] = {{0, 3, 2}, {FH_SEND_COMPARED_PAIR, 8, 8}, {FH_SEND_OWN_IOP, 3, 3}, {3, 8, 9}};
        const Bytes decision = DecisionData(4, 0x22);
        for (const Case& c : cases) {
            zic.sent.clear();
            ASSERT_EQ(FhSendFhctl(FHCTL_DU1, decision.data(), 16, c.flags), STATUS_SUCCESS);
            ASSERT_EQ(zic.sent.size(), 1u);
            const auto& s = zic.sent[0];
            EXPECT_EQ(s.kind, PACKET_KIND_FH_COMMS);
            EXPECT_EQ(s.target, c.target) << c.flags;
            EXPECT_EQ(s.port, c.port) << c.flags;
            ASSERT_EQ(s.body.size(), 120u);
            FhctlMessage m;
            ASSERT_EQ(FhctlDecode(s.body, &m), FhctlVerdict::Ok);
            EXPECT_EQ(m.header.senderIopId, 17);
            EXPECT_EQ(wire::LoadU64(m.header.generation.data()), fh.generation.systemTime);
            EXPECT_EQ(m.header.sequences[0].sequence[0], fh.sequences[0].sequence[0]);
            EXPECT_EQ(m.decision.calloutSet, 0x22u);
        }
        // A send the service fails is a transport error with its status; one that finds no path
        // to its destination (no port that can carry it) is lost with the link, and blames no one.
        ULONG logFrom = fh.edNext;
        zic.sendStatus = STATUS_VLX_INVALID_ARGUMENT;
        EXPECT_EQ(FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0), STATUS_VLX_INVALID_ARGUMENT);
        auto seen = LoggedSince(logFrom);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, FHERR_ZIC_XPORT_ERROR);
        EXPECT_EQ(seen[0].rp, 4);
        EXPECT_EQ(seen[0].ep, 0x10);
        EXPECT_EQ(seen[0].data0, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
        logFrom = fh.edNext;
        zic.sendStatus = STATUS_VLX_IOPX_TRANSPORT_HALTED;
        EXPECT_EQ(FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0), STATUS_VLX_IOPX_TRANSPORT_HALTED);
        EXPECT_EQ(FhSendZicQuery(), STATUS_VLX_IOPX_TRANSPORT_HALTED);
        // Other descriptors may be logged here; what must not appear is a transport error that
        // carries the halted status, from the FHCTL send or from the query.
        for (const auto& d : LoggedSince(logFrom)) {
            EXPECT_FALSE(d.id == FHERR_ZIC_XPORT_ERROR && d.data0 == static_cast<ULONG>(STATUS_VLX_IOPX_TRANSPORT_HALTED));
        }
        zic.sendStatus = STATUS_SUCCESS;

        // The ZIC query: a 636-byte kind-5 record to both IOPs with the link status as block.
        zic.sent.clear();
        zic.linkWords[0] = ZIC_ELEMENT_IOP1 | 0x8 | 0x20 | 0x80;  // own power good, both peers powered
        zic.linkWords[1] = 0x1234;
        zic.linkWords[2] = 0x1u << 16;                             // port 1 Active
        ASSERT_EQ(FhSendZicQuery(), STATUS_SUCCESS);
        ASSERT_EQ(zic.sent.size(), 1u);
        const auto& q = zic.sent[0];
        EXPECT_EQ(q.kind, PACKET_KIND_SYSERR);
        EXPECT_EQ(q.target, 3u);
        EXPECT_EQ(q.port, 3u);
        ASSERT_EQ(q.body.size(), 636u);
        EXPECT_TRUE(ZeroSumValid(q.body));
        EXPECT_EQ(wire::LoadU16(q.body.data() + 4), ZIC_FH_QUERY);
        // The status block starts at byte 8 of the record, and the link words change places in it:
        // word 0 goes to 4, word 2 to 8 and word 1 to 12. The distinct values set above would show
        // a mix-up.
        EXPECT_EQ(wire::LoadU32(q.body.data() + 8 + 4), zic.linkWords[0]);
        EXPECT_EQ(wire::LoadU32(q.body.data() + 8 + 12), zic.linkWords[1]);
        EXPECT_EQ(wire::LoadU32(q.body.data() + 8 + 8), zic.linkWords[2]);
        // The own element's port states joined the event's masks: CE1's port Active on IOP1.
        EXPECT_EQ(Summary16(422 + 2 * 4), 0x02);
        // A status that does not decode is a transport error 0xC7D00011.
        zic.linkWords[0] = ZIC_ELEMENT_IOP2 | 0x8;
        const ULONG before = fh.edNext;
        UCHAR block[ZicStatusBlock::kSize];
        EXPECT_EQ(FhQueryAdapterStatus(block), STATUS_VLX_INVALID_ARGUMENT);
        seen = LoggedSince(before);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].data0, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));

        // Without the service nothing is sent.
        fh.zicServiceTable = nullptr;
        zic.sent.clear();
        // A missing service table is no error to the callers: both sends report success and leave
        // the FakeZic's list empty. OnIop17 sets the table again at its next call.
        EXPECT_EQ(FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(FhSendZicQuery(), STATUS_SUCCESS);
        EXPECT_TRUE(zic.sent.empty());
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

// ---- The poll -------------------------------------------------------------------------------------

TEST_F(OutOfBand, ThePollDispatchesByKindAndStatus) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        constexpr ULONG kNothing = 0xFFFF;
        // A rejected record is logged as FHERR_BOGUS_SYSERR with its reason in initialId; an
        // accepted one has the same value in both. rp 4 is this IOP, which reports the rejected
        // ones, and ep is a mask of elements.
        struct Case {
            const char* name;
            ULONG kind;
            Bytes body;
            ULONG source;
            NTSTATUS status;
            USHORT id, initialId, rp, ep;  // the descriptor logged; id kNothing: none
            bool logOnly;
        };
        // Sealed at 100 bytes, so the length is what is wrong with it. The two messages below are
        // damaged the other way, by one bit flipped after the seal.
        Bytes shortFlow = Syserr(ZIC_GENERAL_PROTOCOL, 1, 100);
        Bytes badChecksum = Syserr(CEX_INVALID_COMMAND, 1);
        badChecksum[20] ^= 1;
        Bytes badFhctl = Fhctl(FHCTL_SYNC, {}, 5);
        badFhctl[50] ^= 1;
        const Case cases[] = {
            {"a CE's record", 7, Syserr(CEX_INVALID_COMMAND, 1), 1, 0, CEX_INVALID_COMMAND, CEX_INVALID_COMMAND, 1, 0x10,
             false},
            {"an own adapter's record", 7, Syserr(ZICX_DMA_ERROR, 0), 17, 0, ZICX_DMA_ERROR, ZICX_DMA_ERROR, 4, 0, false},
            {"a bad header checksum", 7, Syserr(CEX_INVALID_COMMAND, 1), 1, STATUS_VLX_HEADER_CHECKSUM,
             FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_HEADER_CHECKSUM, 4, 0x02, false},
            {"a record from CE3", 7, Syserr(CEX_INVALID_COMMAND, 1), 3, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_SOURCE, 4,
             0x10, false},
            {"a record whose checksum fails", 7, badChecksum, 2, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_DATA_CHECKSUM, 4,
             0x04, false},
            {"SYSERR kind 200", 7, Syserr(200, 0), 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_SYSERR_ID, 4, 0x02, false},
            {"kind 1 of 100 bytes", 7, shortFlow, 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_SYSERR_LENGTH, 4, 0x02, false},
            {"kind 41", 7, Syserr(SYSERR_KIND_IGNORED, 0), 1, 0, kNothing, 0, 0, 0, false},
            {"an FHCTL message with a wrong checksum", 6, badFhctl, 2, 0, FHERR_BOGUS_SYSERR,
             FHERR_OOB_BAD_DATA_CHECKSUM, 4, 0x04, false},
            {"remove CE2", 4, Control(29, 2, ~2u), 1, 0, FHERR_IOPCTL_REMOVE_CE, FHERR_IOPCTL_REMOVE_CE, 1, 0x04, true},
            {"remove IOP 18", 4, Control(30, 18, ~18u), 2, 0, FHERR_IOPCTL_REMOVE_IOP, FHERR_IOPCTL_REMOVE_IOP, 2, 0x20,
             true},
            {"remove CE2 without its complement", 4, Control(29, 2, 2), 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_DATA, 4,
             0x02, false},
            {"remove IOP 20", 4, Control(30, 20, ~20u), 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_DATA, 4, 0x02, false},
            {"another control code", 4, Control(31, 2, ~2u), 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_DATA, 4, 0x02,
             false},
            {"a short control message", 4, Bytes(8), 1, 0, FHERR_BOGUS_SYSERR, FHERR_OOB_BAD_DATA_CHECKSUM, 4, 0x02,
             false},
            {"a packet of kind 9", 9, Bytes(40), 2, 0, FHERR_OOB_NOT_FH_PACKET, FHERR_OOB_NOT_FH_PACKET, 2, 0, true},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            const ULONG from = fh.edNext;
            zic.Push(c.kind, c.body, c.source, c.status);
            // The poll reports a record as received whether it was accepted, rejected or ignored;
            // false is left for nothing pending and for a failed receive, as the end of this test
            // shows.
            EXPECT_TRUE(FhPollReceive()) << c.name;
            EXPECT_TRUE(zic.queue.empty()) << c.name;
            const auto seen = LoggedSince(from);
            if (c.id == kNothing) {
                EXPECT_TRUE(seen.empty()) << c.name;
                continue;
            }
            ASSERT_EQ(seen.size(), 1u) << c.name;
            EXPECT_EQ(seen[0].id, c.id) << c.name;
            EXPECT_EQ(seen[0].initialId, c.initialId) << c.name;
            EXPECT_EQ(seen[0].rp, c.rp) << c.name;
            if (c.initialId != FHERR_OOB_BAD_SOURCE) { EXPECT_EQ(seen[0].ep, c.ep) << c.name; }
            EXPECT_EQ((seen[0].flags & FH_ED_LOG_ONLY) != 0, c.logOnly) << c.name;
            // What is analysed sits in the syndrome list; what is only logged does not.
            EXPECT_EQ(seen[0].entry != 0, !c.logOnly) << c.name;
        }
        // Compare-error data goes to the CE's compare buffer, unless its checksum fails.
        FhBeginEvent(false);
        ULONG from = fh.edNext;
        Bytes chunk = Syserr(SYSERR_COMPARE_ERROR_DATA, 0);
        wire::StoreU32(chunk.data() + 16, 40);  // chunk 0 of 40 bytes
        ZeroSumSeal(chunk, 0);
        zic.Push(7, chunk, ELEMENT_ID_CE2);
        FhPollReceive();
        EXPECT_TRUE(LoggedSince(from).empty());
        // CE2's buffer is entry 1. Its word at 44 takes the chunk's 40 bytes, and it must still
        // read 40 after the damaged chunk, which leaves a descriptor instead.
        EXPECT_EQ(wire::LoadU32(fh.compareBuffers[1] + 44), 40u);
        chunk[30] ^= 1;
        zic.Push(7, chunk, ELEMENT_ID_CE2);
        FhPollReceive();
        auto compareSeen = LoggedSince(from);
        ASSERT_EQ(compareSeen.size(), 1u);
        EXPECT_EQ(compareSeen[0].initialId, FHERR_OOB_BAD_DATA_CHECKSUM);
        EXPECT_EQ(wire::LoadU32(fh.compareBuffers[1] + 44), 40u);
        fh.compareCollecting = 0;

        // A removal order is remembered for the execution: the element, the CE's removal reason or
        // the IOP's removal mode, and the disable flag at its place in each order.
        struct Order {
            // word16 is the message's word at offset 16, and disableAt the byte that holds the
            // disable flag: 24 in a CE order (29), 25 in an IOP order (30). callout is the
            // element's bit, so CE1 is 0x02, CE2 0x04 and IOP 18 0x20.
            ULONG code, element, word16;
            std::size_t disableAt;
            UCHAR disable;
            ULONG flag, callout;
        };
        for (const Order& o : {Order{29, 1, 3, 24, 1, SYSFLAGS_IOPCTL_REMOVE_CE, 0x02},
                               Order{29, 2, 5, 24, 0, SYSFLAGS_IOPCTL_REMOVE_CE, 0x04},
                               Order{30, 18, 0, 25, 1, SYSFLAGS_IOPCTL_REMOVE_IOP, 0x20}}) {
            FhBeginEvent(false);
            Bytes order = Control(o.code, o.element, ~o.element, o.word16);
            order[o.disableAt] = o.disable;
            ZeroSumSeal(order, 0);
            zic.Push(4, order, 2);
            FhPollReceive();
            EXPECT_EQ(fh.oob.event.iopctlCallout, o.callout) << o.code;
            EXPECT_EQ(fh.oob.event.iopctlReason, o.word16) << o.code;
            EXPECT_TRUE(FhErrorFlags() & o.flag) << o.code;
            EXPECT_EQ(o.code == 29 ? fh.exec.oobCeReason : fh.exec.oobIopResetWord, o.word16) << o.code;
            EXPECT_EQ(fh.exec.oobDisable, o.disable == 1) << o.code;
        }
        fh.exec.oobDisable = false;

        // Nothing pending: nothing received. Any other status ends the poll with a transport
        // error; the record behind it waits for the next poll.
        FhBeginEvent(false);
        EXPECT_FALSE(FhPollReceive());
        from = fh.edNext;
        // A status the poll has no record handling for is logged, and the poll stops at once. It
        // returns false although an entry was taken off the queue, and the good record behind it
        // is still there.
        zic.Push(7, {}, 1, static_cast<NTSTATUS>(0xC7D00008));
        zic.Push(7, Syserr(CEX_INVALID_COMMAND, 1), 1);
        EXPECT_FALSE(FhPollReceive());
        const auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, FHERR_ZIC_XPORT_ERROR);
        EXPECT_EQ(seen[0].data0, 0xC7D00008u);
        EXPECT_EQ(zic.queue.size(), 1u);
        zic.queue.clear();
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

TEST_F(OutOfBand, ARecordFromAnotherIopThanTheOwnStopsTheIop) {
    FakeZic zic;
    OnIop17(zic, [&] {
        // Kind 7 from source 18 on IOP 17 bug checks the IOP, where the same kind from CE3 in the
        // table above is logged as a bad source. The stop is read from the machine after the run,
        // outside the lambda.
        zic.Push(7, Syserr(CEX_INVALID_COMMAND, 1), 18);
        FhPollReceive();
    });
    ASSERT_TRUE(iop_->LastBugCheck().has_value());
    EXPECT_EQ(iop_->LastBugCheck()->code, 0xC7D20004u);
}

// ---- The sequence rules ---------------------------------------------------------------------------

TEST_F(OutOfBand, TheSequenceRulesDecideWhatAPeersMessageBecomes) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        constexpr ULONG kLast = 50;  // the last sequence seen from IOP 18
        constexpr ULONG kPath = 9;   // IOP 18's messages over CE1
        // The first fields set up the state the sequence rules look at, type and sequence describe
        // the one message sent, and the last three what must come of it. The letters in the names
        // group the cases by rule. markedIn is a summary offset, so 158 expects IOP 18's bit in
        // the mask there.
        struct Case {
            const char* name;
            ULONG ownState;
            bool synchronised;     // IOP 18 already sent a message of this event
            ULONG pathTypes;       // the types path 9 already brought in this event
            ULONG typesFromPeer;   // the types received from IOP 18 in this event (any path)
            bool removed;          // IOP 18 was removed in this event
            UCHAR type;
            ULONG sequence;
            USHORT id;             // what the message becomes (277: initial id 340)
            bool applied;
            USHORT markedIn;       // a summary mask the sender joins, 0 for none
        };
        const Case cases[] = {
            {"a sync of a new sequence", FH_STATE_INIT, false, 0, 0, false, 1, 51, FHERR_SYNC, true, 158},
            {"a: from an IOP removed in this event", FH_STATE_INIT, false, 0, 0, true, 1, 51, FHERR_FH_COMMS_LATE, false,
             0},
            {"b: the same sequence before it synchronised", FH_STATE_INIT, false, 0, 0, false, 1, kLast,
             FHERR_FH_COMMS_LATE, false, 0},
            {"b: but an entry of the same sequence is taken", FH_STATE_SYNC, false, 0, 0, false, 2, kLast,
             FHERR_ENTRY, true, 156},
            {"c: an older sequence", FH_STATE_ENTRY, false, 0, 0, false, 1, kLast - 1, FHERR_BOGUS_SYSERR, false, 0},
            {"c: the same type again on the same path", FH_STATE_DU1, true, 1u << 5, 1u << 5, false, 5, kLast,
             FHERR_BOGUS_SYSERR, false, 0},
            {"c: a lower type than the path brought", FH_STATE_DU1, true, 1u << 6, 1u << 6, false, 5, kLast,
             FHERR_BOGUS_SYSERR, false, 0},
            {"d: a new sequence in DU2 defers a sync", FH_STATE_DU2, true, 0, 0, false, 1, 51, FHERR_DEFERRED_FHCTL,
             false, 0},
            {"d: a new sequence otherwise is fatally out of sequence", FH_STATE_ENTRY, true, 0, 0, false, 3, 51,
             FHERR_FH_COMMS_OUT_OF_SYNC_FATAL, false, 254},
            {"e: the copy over the other link", FH_STATE_DU1, true, 0, 1u << 5, false, 5, kLast, FHERR_DU1, false, 0},
            {"e: entries may repeat", FH_STATE_ENTRY, true, 0, 1u << 2, false, 2, kLast, FHERR_ENTRY, true, 156},
            {"e: a DU1 while the event is open", FH_STATE_INIT, false, 0, 0, false, 5, 51,
             FHERR_FH_COMMS_OUT_OF_SYNC_FATAL, false, 254},
            {"e: a DU2 in the entry phase", FH_STATE_ENTRY, true, 0, 0, false, 6, kLast, FHERR_FH_COMMS_OUT_OF_SYNC,
             false, 252},
            {"e: a DU1 in the callout phase", FH_STATE_CALLOUT1, true, 1u << 3, 1u << 3, false, 5, kLast, FHERR_DU1,
             true, 280},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            FhFaultSequence& own = fh.sequences[0];
            FhFaultSequence& peer = fh.sequences[1];
            // IOP 18 starts each case at sequence 50 in FH_STATE_INIT, so 51 is a new sequence, 50
            // the current one and 49 an old one.
            peer = FhFaultSequence{{kLast, 0}, FH_STATE_INIT, {}};
            own.exchangeState = c.ownState;
            own.receivedMasks[1] = c.typesFromPeer;
            // 0x20 in the mask at 146 says that IOP 18 has synchronised in this event. The words
            // at 188 hold one mask of received types per path: path 9 is at 188 + 36 = 224, and 1u
            // << 5 there means a DU1 came over it.
            if (c.synchronised) SetSummary16(146, 0x20);
            SetSummary32(188 + 4 * kPath, c.pathTypes);
            if (c.removed) fh.current->removed |= 0x20;
            Bytes data;
            if (c.type == 2) data = Bytes(kFhctlEntryHeadBytes);
            if (c.type == 3) data = Bytes(kFhctlCalloutBytes);
            if (c.type == 5 || c.type == 6) data = DecisionData(4, 0x24);
            const ULONG from = fh.edNext;
            // Sent over CE1, which makes the receive path 9, the one whose types were set above.
            // The message is built after the state, because Fhctl() copies the sequences as they
            // stand.
            zic.Push(PACKET_KIND_FH_COMMS, Fhctl(c.type, data, c.sequence), ELEMENT_ID_CE1);
            FhPollReceive();
            fh.current->removed &= ~0x20u;
            const auto seen = LoggedSince(from);
            ASSERT_EQ(seen.size(), 1u) << c.name;
            EXPECT_EQ(seen[0].id, c.id) << c.name;
            // A message refused as bad data has FHERR_OOB_BAD_DATA as its initial id. The others
            // have the receive path in rp, so a late or out-of-sync message can be traced to a
            // link.
            if (c.id == FHERR_BOGUS_SYSERR) {
                EXPECT_EQ(seen[0].initialId, FHERR_OOB_BAD_DATA) << c.name;
            } else {
                EXPECT_EQ(seen[0].rp, kPath) << c.name;
            }
            // An applied message synchronises its sender and is the last sequence seen from it.
            EXPECT_EQ((Summary16(146) & 0x20) != 0, c.applied || c.synchronised) << c.name;
            // peer refers to the live record, so this reads what the poll left. A message that is
            // logged but not applied must leave the number at 50; had it moved to 51, a good
            // message 51 still to come would look like a repeat.
            EXPECT_EQ(peer.sequence[0], c.applied ? c.sequence : kLast) << c.name;
            if (c.markedIn != 0) { EXPECT_EQ(Summary16(c.markedIn), 0x20) << c.name; }
            if (c.id == FHERR_DEFERRED_FHCTL) { EXPECT_TRUE(FhErrorFlags() & SYSFLAGS_DEFERRED_EDS_ON_LIST); }
        }
        // A message of another generation is rejected as bad data.
        FhBeginEvent(false);
        fh.generation.timeStampLow ^= 1;
        // The generation is changed by one bit for the build and changed back with the same XOR,
        // so the message is whole and sealed but belongs to another generation than the running
        // one.
        Bytes other = Fhctl(FHCTL_SYNC, {}, 51);
        fh.generation.timeStampLow ^= 1;
        const ULONG from = fh.edNext;
        zic.Push(PACKET_KIND_FH_COMMS, other, ELEMENT_ID_CE2);
        FhPollReceive();
        const auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].initialId, FHERR_OOB_BAD_DATA);
        EXPECT_EQ(seen[0].ep, 0x04);
        EXPECT_EQ(Summary16(146), 0);
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

// A second DU1 of the same sequence does not change the stored decision: over the same link it
// is bad data, over the other link it is logged and not applied.
TEST_F(OutOfBand, ARepeatedFirstDecisionLeavesTheStoredOne) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        fh.sequences[1] = FhFaultSequence{{70, 0}, FH_STATE_INIT, {}};
        fh.sequences[0].exchangeState = FH_STATE_CALLOUT1;
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_DU1, DecisionData(4, 0x24), 71), ELEMENT_ID_CE1);
        // The repeats carry another decision, 5 and 0x10, than the first with 4 and 0x24, so an
        // overwritten one would show. All three are queued before one poll, which reads until
        // nothing is pending.
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_DU1, DecisionData(5, 0x10), 71), ELEMENT_ID_CE1);
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_DU1, DecisionData(5, 0x10), 71), ELEMENT_ID_CE2);
        const ULONG from = fh.edNext;
        FhPollReceive();
        const auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].id, FHERR_DU1);
        EXPECT_EQ(seen[1].initialId, FHERR_OOB_BAD_DATA);
        EXPECT_EQ(seen[2].id, FHERR_DU1);
        EXPECT_EQ(seen[2].rp, 10);
        EXPECT_EQ(Summary32(284 + 16), 4u);  // IOP 18's first decision: decider 4, set 0x24
        EXPECT_EQ(Summary32(288 + 16), 0x24u);
        EXPECT_EQ(Summary32(256 + 4), 0x24u);
        EXPECT_EQ(Summary16(280), 0x20);
    });
}

// ---- What accepted messages do ------------------------------------------------------------------------

TEST_F(OutOfBand, EntryCalloutDecisionsAndRemovalAreApplied) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        FhFaultSequence& own = fh.sequences[0];
        fh.sequences[1] = FhFaultSequence{{90, 0}, FH_STATE_INIT, {}};
        own.exchangeState = FH_STATE_ENTRY;

        // The entry: two error flags kept, the sender entered, its record classified with its
        // receive path (IOP 18 itself, 8).
        Bytes record(20);
        wire::StoreU16(record.data(), FHERR_CE_COMM_FAIL);
        wire::StoreU16(record.data() + 2, 0x04);
        Bytes entry(kFhctlEntryHeadBytes + record.size());
        // All flag bits are offered, so the check below shows which ones a peer's entry may set.
        // The XOFF flag is masked out of that comparison and may be set or not.
        FhctlBuildEntryData(0xFFFFFFFF, record, entry);
        ULONG from = fh.edNext;
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_ENTRY, entry, 91), ELEMENT_ID_CE2);
        FhPollReceive();
        auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].id, FHERR_ENTRY);
        EXPECT_NE(seen[0].entry, 0);  // classified
        EXPECT_EQ(seen[1].id, FHERR_CE_COMM_FAIL);
        EXPECT_EQ(seen[1].rp, 8);
        EXPECT_EQ(seen[1].ep, 0x04);
        EXPECT_EQ(FhErrorFlags() & ~SYSFLAGS_CE_XOFF_TMO_EXPECTED,
                  SYSFLAGS_TOS_SHUTDOWN_PENDING | SYSFLAGS_CE_REMOVAL_PENDING);
        EXPECT_EQ(Summary16(156), 0x20);
        EXPECT_EQ(Summary16(160), 0x20);
        EXPECT_EQ(Summary32(176), 1u << 10);
        EXPECT_EQ(Summary32(184), 1u << 2);

        // The callout: the error context merged, the DU list kept for the agreement.
        UCHAR context[kFhctlErrorContextBytes]{};
        // Two flags are sent so that the merge can be told from a copy: the divergence flag is
        // taken over, while SYSFLAGS_BUGCHECK_IMMEDIATE must not pass from a peer to this IOP.
        wire::StoreU32(context, SYSFLAGS_CES_DIVERGENT | SYSFLAGS_BUGCHECK_IMMEDIATE);
        wire::StoreU32(context + kFhEcAnalysisFlags, 0x12);
        wire::StoreU16(context + kFhEcIsolated, 0x02);
        wire::StoreU16(context + kFhEcPresent, 0x36);
        wire::StoreU16(context + kFhEcActive, 0x26);
        wire::StoreU16(context + kFhEcRemoved, 0x40);
        wire::StoreU32(context + kFhEcCeRecords, 9);             // CE1's first count
        wire::StoreU64(context + kFhEcCeRecords + 32, 0x777);    // a rate-limit time: not merged
        wire::StoreU64(context + kFhEcCeRecords + 64 + 16, 5);   // CE2's memory-error time
        // The local count is set above the peer's 9 before the message arrives. The merge keeps
        // the larger of the two, 11, so a copy (9) or a sum (20) would fail the check.
        wire::StoreU32(Fh().run.errorContext + kFhEcCeRecords, 11);
        // The entry takes its code from the DU table itself, since a list with a code outside the
        // table is refused, as the second callout below shows.
        const ULONG dus[] = {FhDuEntry(kFhDuTable[3].code, 0x02FC)};
        Bytes callout(kFhctlCalloutBytes);
        FhctlBuildCalloutData(std::span<const UCHAR>(context, sizeof context), dus, callout);
        own.exchangeState = FH_STATE_CALLOUT1;
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_CALLOUT1, callout, 91), ELEMENT_ID_CE2);
        FhPollReceive();
        const UCHAR* ec = fh.run.errorContext;
        EXPECT_TRUE(FhErrorFlags() & SYSFLAGS_CES_DIVERGENT);
        EXPECT_FALSE(FhErrorFlags() & SYSFLAGS_BUGCHECK_IMMEDIATE);
        EXPECT_EQ(wire::LoadU32(ec + kFhEcAnalysisFlags), 0x12u);
        EXPECT_EQ(fh.oob.event.peerAnalysisFlags, 0x12u);
        EXPECT_EQ(wire::LoadU16(ec + kFhEcRemoved) & 0x40, 0x40);
        EXPECT_EQ(Summary16(132 + 2 * 5), 0x02);  // isolated elements IOP 18 reported
        EXPECT_EQ(Summary16(180), 0x36);
        EXPECT_EQ(Summary16(154), 0x26);
        EXPECT_EQ(wire::LoadU32(ec + kFhEcCeRecords), 11u);  // the larger count stays
        EXPECT_EQ(wire::LoadU64(ec + kFhEcCeRecords + 32), 0u);
        EXPECT_EQ(wire::LoadU64(ec + kFhEcCeRecords + 64 + 16), 5u);
        ASSERT_EQ(fh.oob.event.peerDus.count, 1u);
        EXPECT_EQ(fh.oob.event.peerDus.entries[0], dus[0]);
        EXPECT_EQ(fh.oob.event.calloutFrom, 0x20);
        // A DU list naming a code outside the DU table is bad data.
        const ULONG unknown[] = {FhDuEntry(0x7777, 0)};
        FhctlBuildCalloutData(std::span<const UCHAR>(context, sizeof context), unknown, callout);
        from = fh.edNext;
        // Goes over CE1 because the first callout came over CE2: a second one of the same type on
        // path 10 would be bad data for being a repeat, and the DU list would not be tested.
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_CALLOUT1, callout, 91), ELEMENT_ID_CE1);
        FhPollReceive();
        seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].initialId, FHERR_OOB_BAD_DATA);

        // A second decision counts only when made with the own first one.
        own.exchangeState = FH_STATE_DU2;
        from = fh.edNext;
        // Built without the bit that says IOP 18 has received the own DU1, so the decision is
        // refused: the mask at 282 stays empty, though the set 0x10 is noted at 268 + 4.
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_DU2, DecisionData(4, 0x10), 91), ELEMENT_ID_CE2);
        FhPollReceive();
        seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, FHERR_PACKET_REJECTED);
        EXPECT_EQ(Summary16(282), 0);
        EXPECT_EQ(Summary32(268 + 4), 0x10u);  // its set is still noted
        // In the next event, one carrying the own sequence and knowing the own DU1 is stored.
        FhBeginEvent(false);
        own.exchangeState = FH_STATE_DU2;
        Bytes du2 = Fhctl(FHCTL_DU2, DecisionData(4, 0x20), 92);
        // Writes into the finished message: 32 bytes come before the sequence records, 24 are IOP
        // 17's record, and 12 bytes into IOP 18's lies its mask of types received from IOP 17. The
        // seal must follow. Sequence 92 is new, as this is the next event.
        wire::StoreU32(du2.data() + 32 + 24 + 12, 1u << FHCTL_DU1);  // IOP 18's mask from IOP 17
        ZeroSumSeal(du2, 0);
        zic.Push(PACKET_KIND_FH_COMMS, du2, ELEMENT_ID_CE1);
        FhPollReceive();
        EXPECT_EQ(Summary16(282), 0x20);
        EXPECT_EQ(Summary32(332 + 16 + 4), 0x20u);
        EXPECT_EQ(Summary32(268 + 4), 0x20u);

        // A removal: IOP 18 is removed once; an index outside 4-6 removes nothing.
        const ULONG removals = ScpRemoval().iopRemovals;
        Bytes bad(4);
        wire::StoreU32(bad.data(), 2);
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_REMOVE_IOP, bad, 92), ELEMENT_ID_CE1);
        Bytes remove(4);
        // Elements 4 to 6 are IOPs, so 5 names IOP 18, the sender itself, while the 2 above would
        // be a CE. The good message comes over both links, and the second copy must not raise the
        // removal count again.
        wire::StoreU32(remove.data(), 5);
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_REMOVE_IOP, remove, 92), ELEMENT_ID_CE1);
        zic.Push(PACKET_KIND_FH_COMMS, Fhctl(FHCTL_REMOVE_IOP, remove, 92), ELEMENT_ID_CE2);
        from = fh.edNext;
        FhPollReceive();
        seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].initialId, FHERR_OOB_BAD_DATA);
        EXPECT_EQ(seen[1].id, FHERR_REMOVE_IOP);
        EXPECT_EQ(seen[1].ep, 0x20);
        EXPECT_EQ(ScpRemoval().iopRemovals, removals + 1);
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcRemovedOutOfBand), 0x20);
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

// ---- The wait for the peers -----------------------------------------------------------------------

TEST_F(OutOfBand, TheWaitForPeersEndsWithinItsTickLimits) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        // TickIncrement is in microseconds. The cases below add up to 352 stalls, so the run is
        // given 2 seconds of virtual time instead of the default 100 ms.
        const ULONG tickNs = fh.params.TickIncrement * 1000;
        // The wait ends one stall after the limit that holds it: wait 10 with dead time 4 takes
        // 11, dead time 30 takes 31, and a peer still expected takes it to the max, 100 + 1. Five
        // arrivals, one per poll, put the last one at tick 4, and 4 + 20 + 1 = 25.
        struct Case {
            const char* name;
            UCHAR type;
            ULONG visible;    // receive paths heard from
            ULONG delivered;  // of them, those that brought the type
            ULONG arrivals;   // records arriving one per poll from the start
            ULONG wait, dead, max;
            ULONG ticks;      // stalls until it ends
        };
        const Case cases[] = {
            {"no peer visible: the wait, then the dead time", 2, 0, 0, 0, 10, 4, 100, 11},
            {"a long dead time", 2, 0, 0, 0, 10, 30, 100, 31},
            {"arrivals restart the dead time", 2, 0, 0, 5, 0, 20, 100, 25},
            {"a visible peer that has not answered: the max time", 3, 1u << 9, 0, 0, 10, 4, 100, 101},
            {"the peer has answered", 3, 1u << 9 | 1u << 10, 1u << 10, 0, 10, 4, 100, 11},
            {"the own links do not make a peer expected", 3, 1u << 5, 0, 0, 10, 4, 100, 11},
            {"but the own entry is expected back", 2, 1u << 5, 0, 0, 10, 4, 100, 101},
            {"a peer that has not entered on one of its links", 2, 1u << 9 | 1u << 10, 1u << 9, 0, 10, 4, 60, 61},
        };
        for (const Case& c : cases) {
            FhBeginEvent(false);
            fh.oob.event.visiblePaths = c.visible;
            for (ULONG p = 0; p < 16; ++p) {
                // Marks the type as received on path p, in the path masks the sequence rules also
                // read. With paths 9 and 10 visible and 9 alone marked, the wait for an entry goes
                // on to its max of 60.
                if (c.delivered & (1u << p)) SetSummary32(188 + 4 * p, 1u << c.type);
            }
            // Without this the first poll would take all arrivals at once, and the dead time would
            // restart once instead of five times. The records are of the ignored kind, so they
            // count as arrivals and leave nothing in the log.
            zic.onePerPoll = true;
            for (ULONG i = 0; i < c.arrivals; ++i) zic.Push(7, Syserr(SYSERR_KIND_IGNORED, 0), 1);
            const ULONGLONG waitedNs = NsSpentIn([&] { FhWaitForPeers(c.type, c.wait, c.dead, c.max); });
            // Time is checked to within one tick: at least the stalls expected and less than one
            // more, which leaves room for virtual time spent outside the stalls.
            EXPECT_GE(waitedNs, ULONGLONG{c.ticks} * tickNs) << c.name;
            EXPECT_LT(waitedNs, ULONGLONG{c.ticks + 1} * tickNs) << c.name;
            EXPECT_TRUE(zic.queue.empty()) << c.name;
        }
        // Without the service the wait ends at once.
        fh.zicServiceTable = nullptr;
        EXPECT_LT(NsSpentIn([] { FhWaitForPeers(2, 10, 4, 100); }), ULONGLONG{tickNs});
    }, 2 * sim::kNsPerSec);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

// ---- Excessive traffic and isolation ------------------------------------------------------------------

class Isolation : public OutOfBand {
protected:
    // IOP 17 with a ZIC port to CE1 and CE2 whose path commands are kept.
    void Boot() {
        iop_ = &BootIop("IOP1", 17);
        OnIop(*iop_, [&] {
            TransportRegistration r = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, wire_, PORT_ROLE_CES, {1, 2});
            r.pathControl = [](PVOID c, ULONG node, ULONG command) -> NTSTATUS {
                // The routine is a plain function pointer whose context is the registered wire;
                // owner leads from it to the fixture and its list. Therefore owner is set before
                // the registration below, after which the routine may be called.
                static_cast<Isolation*>(static_cast<OwnedWire*>(c)->owner)->paths_.given.push_back({node, command});
                return STATUS_SUCCESS;
            };
            wire_.owner = this;
            ASSERT_EQ(VlxIopx_RegisterTransportDriver(&r), STATUS_SUCCESS);
        });
    }
    // Records that fail their checksum, from `source`.
    static void Damaged(FakeZic& zic, ULONG count, ULONG source) {
        Bytes b = Syserr(CEX_INVALID_COMMAND, 1);
        b[20] ^= 1;
        for (ULONG i = 0; i < count; ++i) zic.Push(7, b, source);
    }
    static ULONG Count(const std::vector<Seen>& seen, USHORT id) {
        ULONG n = 0;
        for (const Seen& s : seen) n += s.id == id;
        return n;
    }
    struct OwnedWire : montest::Wire {
        void* owner = nullptr;
    };
    OwnedWire wire_;
    PathCommands paths_;
};

TEST_F(Isolation, AFloodOverOneCeLinkTakesThatLinkOfflineOnce) {
    Boot();
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        const ULONG from = fh.edNext;
        const ULONG limit = fh.params.MaxOobReceivePathCount;
        // One more than the limit: the first `limit` records are logged one by one, and the next
        // brings the excessive-traffic descriptor in place of its own. The ten that follow in a
        // second poll add nothing, neither descriptors nor a second path command.
        Damaged(zic, limit + 1, ELEMENT_ID_CE1);
        FhPollReceive();
        Damaged(zic, 10, ELEMENT_ID_CE1);
        FhPollReceive();
        const auto seen = LoggedSince(from);
        EXPECT_EQ(Count(seen, FHERR_BOGUS_SYSERR), limit);  // the rest are dropped
        ASSERT_EQ(Count(seen, FHERR_OOB_EXCESSIVE_TRAFFIC), 1u);
        EXPECT_EQ(seen.back().id, FHERR_OOB_EXCESSIVE_TRAFFIC);
        EXPECT_EQ(seen.back().ep, 0x02);
        EXPECT_EQ(seen.back().rp, 4);
        EXPECT_TRUE(FhErrorFlags() & SYSFLAGS_BUGCHECK_IMMEDIATE);
        // The element isolated is the CE the records came in from, 0x02. The own adapter is not
        // halted and polling goes on, unlike in the flood of own records below.
        EXPECT_EQ(fh.oob.isolated, 0x02);
        EXPECT_TRUE(zic.halts.empty());
        // CE1's link, element 0x1101, is Offline.
        EXPECT_EQ(montest::StateOf(0x1101), LINK_STATE_OFFLINE);
        EXPECT_FALSE(fh.oob.pollingOff);
    });
    ASSERT_EQ(paths_.given.size(), 1u);
    EXPECT_EQ(paths_.given[0], (std::pair<ULONG, ULONG>{1, PATH_STATE_OFFLINE}));
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

TEST_F(Isolation, AFloodOfOwnRecordsIsolatesTheOwnIopForGood) {
    Boot();
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        const ULONG from = fh.edNext;
        Damaged(zic, fh.params.MaxOobReceivePathCount + 1, ELEMENT_ID_IOP1);
        // Five records of another source behind the flood. They must stay in the queue, which
        // shows that the poll stopped when the limit was passed and did not read on.
        Damaged(zic, 5, ELEMENT_ID_CE2);
        FhPollReceive();
        const auto seen = LoggedSince(from);
        ASSERT_EQ(Count(seen, FHERR_OOB_EXCESSIVE_TRAFFIC), 1u);
        EXPECT_EQ(seen.back().ep, 0x10);
        EXPECT_EQ(zic.halts, std::vector<ULONG>{kFhIsolationReportWord});
        EXPECT_TRUE(fh.oob.pollingOff);
        // The records behind the flood stay unread, and polling, sending and waiting stay off.
        EXPECT_EQ(zic.queue.size(), 5u);
        // The count of service calls must not move through a new event, a poll and a wait that
        // would otherwise poll again and again; the send must not reach the service either.
        const ULONG receives = zic.receives;
        FhBeginEvent(false);
        EXPECT_FALSE(FhPollReceive());
        FhWaitForPeers(2, 10, 4, 100);
        zic.sent.clear();
        FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0);
        EXPECT_EQ(zic.receives, receives);
        EXPECT_TRUE(zic.sent.empty());
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcIsolated), 0x10);  // kept across events
        zic.queue.clear();
    });
    // Both own CE links went Offline.
    ASSERT_EQ(paths_.given.size(), 2u);
    EXPECT_EQ(paths_.given[0], (std::pair<ULONG, ULONG>{1, PATH_STATE_OFFLINE}));
    EXPECT_EQ(paths_.given[1], (std::pair<ULONG, ULONG>{2, PATH_STATE_OFFLINE}));
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

TEST_F(Isolation, AFloodFromThePeerRemovesItOutOfBand) {
    Boot();
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        const ULONG removals = ScpRemoval().iopRemovals;
        // Messages of another generation from IOP 18 over CE2: its link's path, 10.
        fh.generation.one ^= 0x100;
        // Built while one bit of the generation is changed, as in the sequence test, so each
        // message is refused as bad data. The loop below queues one more than the limit, and that
        // last one sets off the removal.
        const Bytes stale = Fhctl(FHCTL_SYNC, {}, 1);
        fh.generation.one ^= 0x100;
        for (ULONG i = 0; i <= fh.params.MaxOobReceivePathCount; ++i) zic.Push(6, stale, ELEMENT_ID_CE2);
        const ULONG from = fh.edNext;
        FhPollReceive();
        const auto seen = LoggedSince(from);
        ASSERT_EQ(Count(seen, FHERR_OOB_EXCESSIVE_TRAFFIC), 1u);
        EXPECT_EQ(seen.back().ep, 0x20);
        // The others are told first (type 7 for index 5), then IOP 18 is removed.
        ASSERT_EQ(zic.sent.size(), 1u);
        FhctlMessage m;
        ASSERT_EQ(FhctlDecode(zic.sent[0].body, &m), FhctlVerdict::Ok);
        EXPECT_EQ(m.header.type, FHCTL_REMOVE_IOP);
        // Index 5 is IOP 18's element. The count and the mask below show that the removal was also
        // carried out here, not just announced.
        EXPECT_EQ(m.removeIndex, 5u);
        EXPECT_EQ(ScpRemoval().iopRemovals, removals + 1);
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcRemovedOutOfBand), 0x20);
        EXPECT_FALSE(fh.oob.pollingOff);
    });
    // The CE2 link that carried the flood gets no command: the blame goes to the sender and not to
    // the CE in between.
    EXPECT_TRUE(paths_.given.empty());
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

// ---- A reporting port's records, and deferred records -----------------------------------------------

TEST_F(OutOfBand, AReportingPortsRecordsAreReadAndClassified) {
    FakeZic zic;
    struct Ethernet {
        std::deque<std::pair<USHORT, ULONG>> faults;  // id, node
    } eth;
    // Static, so the pointer itself has a lasting address: the port's service table below is the
    // address of this pointer, not the function. It hands out one fault per call and then nothing
    // pending, which ends the reading.
    static const IopxEthernetFaultQuery query = [](PVOID c, PVOID record, PULONG node) -> NTSTATUS {
        auto& e = *static_cast<Ethernet*>(c);
        if (e.faults.empty()) return STATUS_VLX_NOTHING_PENDING;
        std::memset(record, 0, 8);
        wire::StoreU16(static_cast<UCHAR*>(record) + 4, e.faults.front().first);
        *node = e.faults.front().second;
        e.faults.pop_front();
        return STATUS_SUCCESS;
    };
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        // An Ethernet port: each stored fault id a descriptor naming the peer.
        TransportPortInfo port{};
        port.portKind = TRANSPORT_KIND_ETHERNET;
        port.serviceTable = const_cast<IopxEthernetFaultQuery*>(&query);
        eth.faults = {{49, 18}, {54, 18}};
        FhEcb ecb{};
        ecb.flags = FH_ECB_FAULT_CONDITION;
        ecb.portBlock = &port;
        // The port word is the context the service routine gets, so it must be the object that
        // this kind of table expects: eth here, the FakeZic for the ZIC port below.
        ecb.portWord = &eth;
        ULONG from = fh.edNext;
        FhCollectPortRecords(ecb);
        auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].id, 49);
        EXPECT_EQ(seen[0].rp, 4);
        EXPECT_EQ(seen[0].ep, 0x20);
        EXPECT_EQ(seen[1].id, 54);
        EXPECT_EQ(ecb.syncTimeUs, 0u);

        // A ZIC port: its records read at dispatch level, checked as the own adapter's; a flow
        // control record asks for the peer and opens the event's exchange.
        FhBeginEvent(false);
        TransportPortInfo zport{};
        zport.portKind = TRANSPORT_KIND_ZIC;
        zport.serviceTable = &zic.table;
        // Goes into localQueue, not queue: a reporting port is read through SyserrReadDispatch,
        // and a record in the polled queue would not be seen here.
        zic.localQueue.push_back(Syserr(ZICX_INVALID_FLOW_CTL, 0));
        FhEcb z{};
        z.flags = FH_ECB_FAULT_CONDITION;
        z.portBlock = &zport;
        z.portWord = &zic;
        from = fh.edNext;
        FhCollectPortRecords(z);
        seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, ZICX_INVALID_FLOW_CTL);
        EXPECT_EQ(seen[0].rp, 4);
        EXPECT_EQ(z.syncTimeUs, fh.params.SyncTimeSyserr);
        // The flow control record becomes the event's own 6-byte record, with its id at both 0 and
        // 4. It is detached by hand at the end, so nothing later meets it.
        ASSERT_EQ(fh.current->recordLength, 6);
        EXPECT_EQ(wire::LoadU16(fh.current->record), ZICX_INVALID_FLOW_CTL);
        EXPECT_EQ(wire::LoadU16(fh.current->record + 4), ZICX_INVALID_FLOW_CTL);
        fh.current->record = nullptr;
        fh.current->recordLength = 0;
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

TEST_F(OutOfBand, DeferredRecordsAreCheckedAgainAfterTheEntryPhase) {
    FakeZic zic;
    OnIop17(zic, [&] {
        FhState& fh = Fh();
        // While this flag is set, a polled record is logged under a deferred id and not acted on:
        // the SYSERR gets no syndrome entry, and the removal order does not set its error flag
        // yet.
        FhSetErrorFlags(SYSFLAGS_ED_DEFER);
        const ULONG from = fh.edNext;
        zic.Push(7, Syserr(CEX_INVALID_COMMAND, 2), ELEMENT_ID_CE1);
        zic.Push(4, Control(29, 2, ~2u), ELEMENT_ID_CE1);
        FhPollReceive();
        auto seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].id, FHERR_DEFERRED_SYSERR);
        EXPECT_EQ(seen[1].id, FHERR_DEFERRED_IOPCTL);
        EXPECT_EQ(seen[0].entry, 0);
        EXPECT_TRUE(FhErrorFlags() & SYSFLAGS_DEFERRED_EDS_ON_LIST);
        EXPECT_FALSE(FhErrorFlags() & SYSFLAGS_IOPCTL_REMOVE_CE);

        // A visible peer sent no DU2: the protocol violation, then the records as they came.
        fh.current->contextFlags |= SCB_NO_DU2_ANSWER;
        FhReprocessDeferred();
        fh.current->contextFlags &= ~SCB_NO_DU2_ANSWER;
        // The same start offset gives three descriptors and not five, so the two deferred ones
        // were rewritten in place with their real ids, and the protocol violation was added behind
        // them.
        seen = LoggedSince(from);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].id, CEX_INVALID_COMMAND);
        EXPECT_EQ(seen[0].rp, 1);
        EXPECT_EQ(seen[0].ep, 0x20);
        EXPECT_NE(seen[0].entry, 0);
        EXPECT_EQ(seen[1].id, FHERR_IOPCTL_REMOVE_CE);
        EXPECT_EQ(seen[2].id, FHERR_FH_COMMS_PROTOCOL_VIOLATION);
        EXPECT_FALSE(FhErrorFlags() & SYSFLAGS_DEFERRED_EDS_ON_LIST);
        EXPECT_TRUE(FhErrorFlags() & SYSFLAGS_IOPCTL_REMOVE_CE);
    });
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

}  // namespace
