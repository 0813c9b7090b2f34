// The crash-dump transport against two scripted IOP ends: a dump client's writes sent and answered
// with interrupts off (from a bug check, through the kernel's crash-dump routine), the fatal
// checks, the matching of answers, the credit waits, the lists taken on first use, and the start's
// preparation of the dump path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "include/checksum.h"
#include "include/tack_list.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr UCHAR kDumpClient = 13;
constexpr ULONG kData1 = 8;
constexpr ULONG kResponseData = 16;
constexpr ULONG kWriteBytes = 65536;
constexpr ULONG kWindow = 4;
constexpr ULONG kLimits[3] = {512, 4096, 70000};
constexpr ULONG kRequestHead = 36 + kData1 + 4;

// The dump client's record in the CE's memory: its lists, its descriptors and their buffers, and
// what its writer and callback saw.
struct DumpRun {
    TestClient lists;
    ULONG writes;
    ULONG callbacks;
    ULONG sent, verified, polls, stuck;
    ULONG violations;  // a callback count that does not match the poll's completions
    ULONG wrongData;
    ULONG highLevel, afterCallbacks;
    CexPacketDescriptor* pds[kWindow];
    UCHAR message[kWindow][64];
    UCHAR responseMessage[kWindow][64];
    UCHAR responseData[kWindow][kResponseData + 16];
    UCHAR data[kWindow][kWriteBytes + 4];  // a slot's data stays until its request completes
};

// What the writer leaves with the CE's hardware, so that it outlives the stop.
struct DumpResult : sim::Attachment {
    bool ran = false;
    ULONG sent = 0, verified = 0, polls = 0, stuck = 0, violations = 0, wrongData = 0, callbacks = 0;
    ULONG highLevel = 0, afterCallbacks = 0, listed = 0, refusals = 0;
};

void OnDumpReceive(ULONG context) { ++CexHost<DumpRun>(context)->callbacks; }
void Nothing(ULONG) {}

UCHAR FillOf(ULONG sequence) { return static_cast<UCHAR>(sequence * 7); }

// A write of `sequence` in the descriptor of `slot`.
void FillWrite(DumpRun* r, ULONG slot, ULONG sequence, ULONG data2 = kWriteBytes) {
    CexPacketDescriptor* pd = r->pds[slot];
    std::memset(pd, 0, sizeof *pd);
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 36 + kData1 + data2;
    h.xrn = Xrn{14, kDumpClient, 0, sequence};
    h.bodyChecksum = 0xB0D00000u + sequence;
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.data1Length = kData1;
    t.data2Length = data2;
    t.responseData2Capacity = kResponseData;
    CexSetTransactionHeader(pd, t);
    wire::StoreU32(r->data[slot], sequence);
    std::memset(r->responseData[slot], 0xEE, sizeof r->responseData[slot]);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->message[slot]), 64, {0, 0}};
    pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->responseMessage[slot]), 64, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->data[slot]), kWriteBytes + 4, {0, 0}};
    pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->responseData[slot]), kResponseData, {0, 0}};
}

// One poll: its completions and its callbacks agree (one callback for a poll that completed any).
void Poll(DumpRun* r) {
    const ULONG before = CexS().Dump.Completions, calls = r->callbacks;
    VlxCex_DumpPollResponse();
    ++r->polls;
    const ULONG expected = CexS().Dump.Completions > before ? calls + 1 : calls;
    if (r->callbacks != expected) ++r->violations;
}

// A completed write: status 0, the complete bit, the answer's frame and data, and on the client's
// list (taken off it here).
void Verify(DumpRun* r, ULONG slot, ULONG sequence) {
    CexPacketDescriptor* pd = r->pds[slot];
    const PacketHeader h = CexGetPacketHeader(pd);
    bool ok = pd->TransportStatus == 0 && (pd->ScoreboardEntry & CEX_DUMP_COMPLETE) != 0 &&
              h.xrn.sequence == sequence && (h.routingWord.value & 0x30000) != 0 &&
              h.length == 36 + kData1 + kResponseData;
    for (ULONG k = 0; k < kResponseData; ++k) ok = ok && r->responseData[slot][k] == static_cast<UCHAR>(FillOf(sequence) + kData1 + k);
    for (ULONG k = 0; k < kData1; ++k) ok = ok && r->responseMessage[slot][k] == static_cast<UCHAR>(FillOf(sequence) + k);
    ok = ok && r->responseData[slot][kResponseData] == 0xEE;
    bool listed = false;
    for (PLIST_ENTRY e = ListFlink(&r->lists.receiveList); e != &r->lists.receiveList; e = ListFlink(e)) {
        listed = listed || e == &pd->CompletionLinks;
    }
    if (listed) RemoveEntryList(&pd->CompletionLinks);
    if (!ok || !listed) ++r->wrongData;
    ++r->verified;
}

// The dump client's writer, the CE's crash-dump routine: `writes` writes, at most kWindow of them
// outstanding, each waited for by polling.
void DumpWriter(PVOID context) {
    auto* r = static_cast<DumpRun*>(context);
    r->highLevel = KeGetCurrentIrql() == HIGH_LEVEL;
    r->afterCallbacks = CexS().ShutdownAnnounced;
    constexpr ULONG kMostPolls = 200000;
    auto waitFor = [&](ULONG slot) {
        for (ULONG n = 0; r->pds[slot]->TransportStatus != 0 && n < kMostPolls; ++n) Poll(r);
        return r->pds[slot]->TransportStatus == 0;
    };
    for (ULONG i = 0; i < r->writes; ++i) {
        const ULONG slot = i % kWindow;
        if (i >= kWindow) {
            if (!waitFor(slot)) {
                r->stuck = 1;
                break;
            }
            Verify(r, slot, i - kWindow + 1);
        }
        FillWrite(r, slot, i + 1);
        VlxCex_DumpSendPacket(r->pds[slot]);
        ++r->sent;
    }
    for (ULONG i = r->sent > kWindow ? r->sent - kWindow : 0; i < r->sent && r->stuck == 0; ++i) {
        if (!waitFor(i % kWindow)) {
            r->stuck = 1;
            break;
        }
        Verify(r, i % kWindow, i + 1);
    }
    DumpResult& out = sim::CurrentMachine()->Hardware<DumpResult>();
    out.ran = true;
    out.sent = r->sent;
    out.verified = r->verified;
    out.polls = r->polls;
    out.stuck = r->stuck;
    out.violations = r->violations;
    out.wrongData = r->wrongData;
    out.callbacks = r->callbacks;
    out.highLevel = r->highLevel;
    out.afterCallbacks = r->afterCallbacks;
    out.listed = ListLength(&r->lists.receiveList);
    out.refusals = CexS().Credit[CEX_CREDIT_SCSI].Stats[2].Refused[1];
}

// What an IOP end saw of one message on its data stream.
struct Seen {
    ULONG controlWord = 0;
    PacketHeader header;
    bool headerValid = false;
    std::vector<std::uint8_t> body;  // messages other than the dump's requests
};

// How an IOP end answers a dump request, by its sequence.
struct Answer {
    bool silent = false;
    bool headerOnly = false;
    ULONG answers = 0x30000;  // the responding set it names
    bool twice = false;
    UCHAR requester = kDumpClient;
};
using Script = std::function<Answer(ULONG sequence)>;

std::vector<std::uint8_t> AnswerFrame(const Xrn& xrn, const Answer& a, ULONG word5) {
    TransactionHeader t;
    std::vector<std::uint8_t> body;
    if (!a.headerOnly) {
        t.data1Length = kData1;
        t.data2Length = kResponseData;
    }
    const auto th = t.ToBytes();
    body.assign(th.begin(), th.end());
    if (!a.headerOnly) {
        for (ULONG k = 0; k < kData1 + kResponseData; ++k) body.push_back(static_cast<std::uint8_t>(FillOf(xrn.sequence) + k));
    }
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.xrn = Xrn{xrn.destinationClientId, a.requester, xrn.middle, xrn.sequence};
    h.routingWord.value = 0x3000 | a.answers;
    h.word5 = word5;
    h.bodyChecksum = a.headerOnly ? 0 : ZeroSumChecksum(body);
    return Frame(6, h, body);
}

class CexDump : public CexIopEnds {
protected:
    explicit CexDump(std::uint64_t seed = 1) : CexIopEnds(seed) {}
    ~CexDump() override { stop_ = true; }

    // The CE with both ports' credit for three writes at once, the dump path prepared, the dump
    // client registered and, with `answerers`, the IOP ends answering by their scripts.
    void BuildDump(bool answerers = true, ULONG tier3Credit = 3, int processors = 1) {
        BuildCex(CEX_MODE_ORDINARY, true, {}, processors);
        OnCe([&] {
            CexState& s = CexS();
            s.StartupComplete = 1;
            for (ULONG port = 1; port <= 2; ++port) CexActivatePortCredit(port, CreditBlock(tier3Credit).data());
            ASSERT_EQ(CexDumpPrepare(), STATUS_SUCCESS);
            run_ = NewRegisteredClient<DumpRun>(kDumpClient, &OnDumpReceive, &Nothing);
            for (ULONG k = 0; k < kWindow; ++k) run_->pds[k] = VlxCex_AllocatePacketDescriptor();
            other_ = NewTestClient();
            ASSERT_EQ(VlxCex_RegisterClient(10, 0, &Nothing, 0, &other_->receiveList, &other_->receiveLock, &Nothing, 0,
                                            nullptr, nullptr),
                      STATUS_SUCCESS);
        });
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            copy_[i] = n.arena.Take(2048);
            chain_[i] = n.arena.Take(64, 8);
            entries_[i] = n.arena.Take(64);
            if (answerers) StartAnswerer(i);
        }
    }

    static std::vector<std::uint8_t> CreditBlock(ULONG tier3) {
        std::vector<std::uint8_t> b(CEX_CREDIT_BLOCK_BYTES, 0);
        for (ULONG c = 0; c < 3; ++c) {
            for (ULONG t = 0; t < 3; ++t) {
                wire::StoreU32(b.data() + 24 * c + 4 * t, kLimits[t]);
                wire::StoreU32(b.data() + 24 * c + 12 + 4 * t, t == 2 ? tier3 : 20);
            }
        }
        return b;
    }

    // What the CE's transport and adapter are at a bug check once the callback has run: the
    // quantum and the normal paths stopped, the adapter polled, interrupts off.
    void EnterDumpConditions() {
        OnCe([] {
            CexState& s = CexS();
            s.Stopping = 1;
            StopTestQuanta();
            ZicApiClearInterruptMask(&CexAdapter());
            ZicApiDisableFeatures(&CexAdapter(), ZIC_FEATURE_INTERRUPT_MODE);
        });
    }

    // Runs `body` on the CE at HIGH_LEVEL, as the dump path runs.
    void AtHigh(const std::function<void()>& body) { OnCeAtIrql(HIGH_LEVEL, body); }
    // The same for a body that ends in a fatal report: the CE's thread ends with its machine.
    void SpawnAtHigh(std::function<void()> body) {
        Spawn(Ce(), 12, [body = std::move(body)] {
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            body();
            KeLowerIrql(old);
        });
    }

    // An IOP end's loop: every message its card took from CE1 is recorded; a dump request is
    // answered as the script says, with one credit of the request's tier piggy-backed.
    void StartAnswerer(int i) {
        Spawn(*iop_[i].machine, 12, [this, i] {
            LARGE_INTEGER pause = Ms(0);
            pause.QuadPart = -200;  // 20 us
            while (!stop_) {
                if (ScanOnce(i) == 0) KeDelayExecutionThread(KernelMode, FALSE, &pause);
            }
        }, "answerer");
    }

    // Copies `bytes` of the message at `packet` out of IOP i's window.
    void CopyOut(int i, ULONG packet, ULONG bytes) {
        Node& n = iop_[i];
        PUCHAR c = chain_[i];
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(copy_[i]), bytes, ZIC_DMA_VIRTUAL, &c, &room,
                                        ZIC_DMA_ANY_ALIGNMENT, TRUE),
                  STATUS_SUCCESS);
        ZicDmaList list;
        ZicApiInitDmaList(&n.adapter, &list, 1, entries_[i], 64);
        ASSERT_EQ(ZicApiAddDmaSegment(&list, n.Phys(chain_[i]), packet, 0, 0, bytes, nullptr), STATUS_SUCCESS);
        ZicApiAckInterrupts(&n.adapter, 0x2);
        ASSERT_EQ(ZicApiStartDmaList(&n.adapter, &list), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(&n.adapter, 8, 100), STATUS_SUCCESS);
        ZicApiAckInterrupts(&n.adapter, 0x2);
    }

    // One pass over IOP i's queue from CE1 (port 1): the messages taken are handed back and the
    // queue restarted from its start. Returns the messages taken.
    ULONG ScanOnce(int i) {
        Node& n = iop_[i];
        ZIC_ADAPTER* a = &n.adapter;
        PUCHAR cursor = nullptr;
        ULONG last = 0, taken = 0;
        std::vector<std::vector<std::uint8_t>> answers;
        for (;;) {
            ULONG packet = 0, end = 0, bits = 0;
            PULONG entry = nullptr;
            if (ZicApiGetReceiveEntry(a, 1, &cursor, &packet, &end, &entry, &bits) != STATUS_SUCCESS) break;
            last = end;
            ++taken;
            Seen s;
            s.controlWord = entry[0];
            const auto* e = reinterpret_cast<const std::uint8_t*>(entry);
            s.headerValid = PacketHeaderChecksumValid(std::span<const std::uint8_t>(e + 4, PacketHeader::kSize));
            PacketHeader::Decode(std::span<const std::uint8_t>(e + 4, PacketHeader::kSize), &s.header);
            const bool request = s.header.kind == PACKET_KIND_TRANSACTION && s.header.xrn.sourceClientId != CEX_CONTROL_CLIENT;
            if (!request && s.header.length <= 1024) {
                const ULONG bytes = 40 + ((s.header.length + 3) & ~3u);
                CopyOut(i, packet, bytes);
                s.body.assign(copy_[i] + 40, copy_[i] + 40 + s.header.length);
            } else if (request && s.header.length >= kRequestHead) {
                // A request's TransactionHeader, data 1 and the first word of data 2.
                CopyOut(i, packet, 40 + kRequestHead);
                s.body.assign(copy_[i] + 40, copy_[i] + 40 + kRequestHead);
            }
            if (request && script_[i]) {
                const Answer ans = script_[i](s.header.xrn.sequence);
                const ULONG tier = (ZicApiDecodeControlWord(s.controlWord).Flags >> 2) & 3;
                const ULONG word5 = tier == 0 ? 0 : 1u << (8 * tier);
                if (!ans.silent) {
                    answers.push_back(AnswerFrame(s.header.xrn, ans, word5));
                    if (ans.twice) answers.push_back(AnswerFrame(s.header.xrn, ans, 0));
                }
            }
            seen_[i].push_back(std::move(s));
        }
        if (taken == 0) return 0;
        EXPECT_EQ(ZicApiSetReceiveQueueReadPointer(a, 1, last), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiRestartReceiveQueue(a, 1), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiWaitConditionPolled(a, 11, 100), STATUS_SUCCESS);
        if (!answers.empty()) {
            if (lateMs_[i] != 0) {
                LARGE_INTEGER late = Ms(lateMs_[i]);
                KeDelayExecutionThread(KernelMode, FALSE, &late);
            }
            EXPECT_EQ(Send(n, answers), STATUS_SUCCESS);
        }
        return taken;
    }

    // The dump requests IOP i saw.
    std::vector<const Seen*> Requests(int i) const {
        std::vector<const Seen*> out;
        for (const Seen& s : seen_[i]) {
            if (s.header.kind == PACKET_KIND_TRANSACTION && s.header.xrn.sourceClientId != CEX_CONTROL_CLIENT) out.push_back(&s);
        }
        return out;
    }
    std::vector<const Seen*> OfKind(int i, ULONG kind) const {
        std::vector<const Seen*> out;
        for (const Seen& s : seen_[i]) {
            if (s.header.kind == kind) out.push_back(&s);
        }
        return out;
    }

    // A fatal report of the dump path at both IOPs: kind 0x94 with its status and the file's tail.
    void ExpectFatal(ULONG status) {
        ASSERT_TRUE(RunUntil([&] { return TimelineHas("CE1", "restarted by its own request") || !Ce().IsRunning(); }));
        RunQuanta();
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE(i);
            const std::vector<Syserr> got = SyserrsAt(i);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
            const SyserrFatalLayout f = SyserrFatalLayout::From(got[0].record);
            EXPECT_EQ(f.status, status);
            EXPECT_EQ(std::string(f.sourceFile.data()), "cexdumpio.c");
            EXPECT_NE(f.sourceLine, 0);
        }
    }

    DumpRun* run_ = nullptr;
    TestClient* other_ = nullptr;
    Script script_[3];
    ULONG lateMs_[3] = {0, 0, 0};
    std::vector<Seen> seen_[3];
    PUCHAR copy_[3] = {}, chain_[3] = {}, entries_[3] = {};
    bool stop_ = false;
};

// ---- A dump ------------------------------------------------------------------------------------

// Several hundred 64 KB writes from a bug check or the operator's crash, on one and on two
// processors under several seeds, through the kernel's crash-dump routine after the bug-check
// callback: each leaves once on both ports with its stamps and is answered by
// both IOP ends (data from both, or data from one and a header from the other, IOP2 late, IOP1
// sometimes twice), completed once with the answer's frame and data, acknowledged by a one-entry
// tack list, and handed to the client's list; three writes' credit makes the writer wait for
// credit the answers bring back.
struct DumpRow {
    bool operatorCrash;
    int processors;
    std::uint64_t seed;
};

class CexDumpRun : public CexDump, public testing::WithParamInterface<DumpRow> {
protected:
    CexDumpRun() : CexDump(GetParam().seed) {}
};

TEST_P(CexDumpRun, SeveralHundredWritesCompleteWithInterruptsOff) {
    constexpr ULONG kWrites = 300;
    const DumpRow& row = GetParam();
    BuildDump(true, 3, row.processors);
    StartUpServices();
    script_[1] = [](ULONG seq) {
        Answer a;
        a.answers = seq % 3 == 1 ? 0x20000 : seq % 3 == 2 ? 0x10000 : 0x30000;
        a.headerOnly = seq % 3 == 1;
        a.twice = seq % 5 == 0;
        return a;
    };
    script_[2] = [](ULONG seq) {
        Answer a;
        a.answers = seq % 3 == 1 ? 0x20000 : seq % 3 == 2 ? 0x10000 : 0x30000;
        a.headerOnly = seq % 3 == 2;
        return a;
    };
    lateMs_[2] = 1;
    OnCe([&] {
        run_->writes = kWrites;
        // The sequence wraps during the dump.
        CexS().PacketSequence = 0xFFFFFF00u;
        ASSERT_TRUE(KeRegisterCrashDumpRoutine(&DumpWriter, run_));
        EXPECT_FALSE(KeRegisterCrashDumpRoutine(&DumpWriter, run_));
    });
    RunQuanta();
    if (row.operatorCrash) {
        Ce().Crash();
    } else {
        Spawn(Ce(), 12, [] { KeBugCheckEx(0x000000D1, 1, 2, 3, 4); });
    }
    ASSERT_TRUE(RunUntilStopped(Ce(), 600 * sim::kNsPerSec));
    RunFor(20 * sim::kNsPerMs);  // the span is the point: the IOP ends take what was still on the cables
    stop_ = true;
    RunFor(sim::kNsPerMs);  // the span is the point: the IOP ends' answering threads see the stop

    const DumpResult& r = Ce().Hardware<DumpResult>();
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.highLevel, 1u);
    EXPECT_EQ(r.afterCallbacks, 1u);
    EXPECT_EQ(r.stuck, 0u);
    EXPECT_EQ(r.sent, kWrites);
    EXPECT_EQ(r.verified, kWrites);
    EXPECT_EQ(r.wrongData, 0u);
    EXPECT_EQ(r.violations, 0u);
    EXPECT_GE(r.callbacks, 1u);
    EXPECT_LE(r.callbacks, kWrites);
    EXPECT_EQ(r.listed, 0u);
    // The writer had to wait for credit the answers brought back.
    EXPECT_GT(r.refusals, 0u);
    EXPECT_EQ(TimelineHas("CE1", "crashed at the operator's request"), row.operatorCrash);

    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<const Seen*> requests = Requests(i);
        ASSERT_EQ(requests.size(), kWrites);
        for (ULONG k = 0; k < kWrites; ++k) {
            const Seen& s = *requests[k];
            ASSERT_EQ(s.header.xrn.sequence, k + 1);
            ASSERT_TRUE(s.headerValid) << k;
            EXPECT_EQ(s.header.routingWord.value & 0x77300u, 0x3000u) << k;
            EXPECT_EQ(s.header.bodyChecksum, 0xB0D00000u + k + 1);
            EXPECT_EQ(s.header.length, 36 + kData1 + kWriteBytes);
            ASSERT_EQ(s.body.size(), kRequestHead);
            EXPECT_EQ(wire::LoadU32(s.body.data() + 12), kData1);
            EXPECT_EQ(wire::LoadU32(s.body.data() + 16), kWriteBytes);
            EXPECT_EQ(wire::LoadU32(s.body.data() + 36 + kData1), k + 1);
            const ZIC_CONTROL_WORD_FIELDS cw = ZicApiDecodeControlWord(s.controlWord);
            EXPECT_EQ(cw.Command, 6u);
            EXPECT_EQ(cw.Flags, 1u | (3u << 2)) << k;
        }
        // One tack list per write, from client 27 to the DSL, naming it on both ports.
        std::map<ULONG, int> tacked;
        for (const Seen* s : OfKind(i, PACKET_KIND_TACK_LIST)) {
            EXPECT_EQ(s->header.xrn.sourceClientId, CEX_CONTROL_CLIENT);
            EXPECT_EQ(s->header.xrn.destinationClientId, 17u);
            ASSERT_EQ(s->body.size(), TackListEntry::kRequestSize);
            EXPECT_EQ(s->header.bodyChecksum, ZeroSumChecksum(s->body));
            TackListReader reader(s->body);
            TackListEntry e;
            ASSERT_EQ(reader.Next(&e), STATUS_SUCCESS);
            EXPECT_EQ(e.type, TACK_ENTRY_REQUEST);
            EXPECT_EQ(e.marks, 0x3000u);
            EXPECT_EQ(e.xrn.sourceClientId, kDumpClient);
            ++tacked[e.xrn.sequence];
        }
        ASSERT_EQ(tacked.size(), kWrites);
        for (const auto& [sequence, count] : tacked) EXPECT_EQ(count, 1) << sequence;
        // Word 6 numbers every message to both ports in one run, through the wrap.
        bool wrapped = false;
        for (std::size_t k = 1; k < seen_[i].size(); ++k) {
            const ULONG before = seen_[i][k - 1].header.word6;
            const ULONG expected = before == 0xFFFFFFFFu ? 1 : before + 1;
            ASSERT_EQ(seen_[i][k].header.word6, expected) << k;
            wrapped = wrapped || before == 0xFFFFFFFFu;
        }
        EXPECT_TRUE(wrapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Crashes, CexDumpRun,
                         testing::Values(DumpRow{true, 1, 1}, DumpRow{false, 1, 2}, DumpRow{true, 2, 3},
                                         DumpRow{false, 2, 4}),
                         [](const testing::TestParamInfo<DumpRow>& info) {
                             return std::string(info.param.operatorCrash ? "Operator" : "BugCheck") + "On" +
                                    std::to_string(info.param.processors) + "Seed" + std::to_string(info.param.seed);
                         });

// ---- The fatal checks --------------------------------------------------------------------------

struct FatalRow {
    const char* name;
    std::function<void(CexPacketDescriptor*)> spoil;
    ULONG status;
};

class CexDumpFatal : public CexDump, public testing::WithParamInterface<FatalRow> {};

TEST_P(CexDumpFatal, ReportsAndResets) {
    const FatalRow& row = GetParam();
    BuildDump(false);
    EnterDumpConditions();
    SpawnAtHigh([this, &row] {
        FillWrite(run_, 0, 1, 4096);
        row.spoil(run_->pds[0]);
        VlxCex_DumpSendPacket(run_->pds[0]);
        ADD_FAILURE() << "the send returned";
    });
    ExpectFatal(row.status);
}

PacketHeader HeaderOf(CexPacketDescriptor* pd) { return CexGetPacketHeader(pd); }
void SetSource(CexPacketDescriptor* pd, UCHAR id) {
    PacketHeader h = HeaderOf(pd);
    h.xrn.sourceClientId = id;
    CexSetPacketHeader(pd, h);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CexDumpFatal,
    testing::Values(
        FatalRow{"SourceNotRegistered", [](CexPacketDescriptor* pd) { SetSource(pd, 12); }, 0xC7D0001D},
        FatalRow{"SourceAboveTheTable", [](CexPacketDescriptor* pd) { SetSource(pd, 200); }, 0xC7D0001D},
        FatalRow{"KindNotOne",
                 [](CexPacketDescriptor* pd) {
                     PacketHeader h = HeaderOf(pd);
                     h.kind = PACKET_KIND_CE_CONTROL;
                     CexSetPacketHeader(pd, h);
                 },
                 0xC7D00002},
        FatalRow{"HeaderLengthOff",
                 [](CexPacketDescriptor* pd) {
                     PacketHeader h = HeaderOf(pd);
                     ++h.length;
                     CexSetPacketHeader(pd, h);
                 },
                 0xC7D00002},
        FatalRow{"Data1AboveItsBuffer", [](CexPacketDescriptor* pd) { pd->Buffers[CEX_REQUEST_MESSAGE].Length = kData1 - 1; },
                 0xC7D00002},
        FatalRow{"Data2AboveItsBuffer", [](CexPacketDescriptor* pd) { pd->Buffers[CEX_REQUEST_DATA].Length = 4095; },
                 0xC7D00002},
        FatalRow{"Data2Of65537",
                 [](CexPacketDescriptor* pd) {
                     PacketHeader h = HeaderOf(pd);
                     TransactionHeader t = CexGetTransactionHeader(pd);
                     t.data2Length = 65537;
                     h.length = 36 + kData1 + 65537;
                     CexSetPacketHeader(pd, h);
                     CexSetTransactionHeader(pd, t);
                 },
                 0xC7D00002},
        FatalRow{"ResponseMessageShorterThanData1",
                 [](CexPacketDescriptor* pd) { pd->Buffers[CEX_RESPONSE_MESSAGE].Length = kData1 - 1; }, 0xC7D00002}),
    [](const testing::TestParamInfo<FatalRow>& info) { return std::string(info.param.name); });

// ---- Matching answers ---------------------------------------------------------------------------

// The dump requests an IOP end has taken since the last call (the IOP's own pass).
class CexDumpDirect : public CexDump {
protected:
    // Sends write `sequence` (4 KB) from `slot` at HIGH_LEVEL; both IOPs take it.
    void SendWrite(ULONG slot, ULONG sequence, const std::function<void(CexPacketDescriptor*)>& adjust = {}) {
        AtHigh([&] {
            FillWrite(run_, slot, sequence, 4096);
            if (adjust) adjust(run_->pds[slot]);
            VlxCex_DumpSendPacket(run_->pds[slot]);
        });
        TakeAtIops();
    }
    void TakeAtIops() {
        const std::size_t before[3] = {0, Requests(1).size(), Requests(2).size()};
        ASSERT_TRUE(RunUntil([&] {
            for (int i = 1; i <= 2; ++i) On(iop_[i], [&] { ScanOnce(i); });
            return Requests(1).size() > before[1] && Requests(2).size() > before[2];
        }));
    }
    void AnswerFrom(int iop, ULONG sequence, const Answer& a, ULONG word5 = 0) {
        SendData(iop, {AnswerFrame(Xrn{14, kDumpClient, 0, sequence}, a, word5)});
    }
    void PollAtHigh() {
        AtHigh([] { VlxCex_DumpPollResponse(); });
    }
};

Answer DataAnswer(ULONG answers) {
    Answer a;
    a.answers = answers;
    return a;
}
Answer HeaderAnswer(ULONG answers) {
    Answer a;
    a.answers = answers;
    a.headerOnly = true;
    return a;
}
Answer ForRequester(UCHAR requester) {
    Answer a;
    a.requester = requester;
    return a;
}

struct MatchRow {
    const char* name;
    std::vector<std::pair<int, Answer>> answers;
    ULONG sequence = 1;         // the sequence the answers name
    ULONG maskAtSend = 3;       // the active ports when the request leaves
    bool completed = false;
    ULONG answered = 0;         // ports (bit 0 port 1) marked answered
    bool dataAccepted = false;
};

class CexDumpMatch : public CexDumpDirect, public testing::WithParamInterface<MatchRow> {};

// Each row: a request answered as the row says, one poll, and what became of it: completed once
// (with the data of the answer accepted) or still pending with the ports it marked; another
// client's answer clears that client's held count, one naming a client outside the table touches
// nothing, and every answer walked is walked once.
TEST_P(CexDumpMatch, AnswersAreMatchedAsTheirFieldsSay) {
    const MatchRow& row = GetParam();
    BuildDump(false);
    EnterDumpConditions();
    // What lies behind the client table, which an answer naming client 255 must not reach.
    constexpr std::size_t kBehind = 2 * sizeof(CexClientEntry);
    auto behindTable = [] {
        const auto* end = reinterpret_cast<const UCHAR*>(&CexS().Clients[0]) + sizeof CexS().Clients;
        return std::vector<UCHAR>(end, end + kBehind);
    };
    std::vector<UCHAR> before;
    OnCe([&] {
        CexS().Clients[10].HeldCompletionCount = 5;
        CexS().ActivePortMask = row.maskAtSend;
    });
    SendWrite(0, 1);
    OnCe([&] {
        CexS().ActivePortMask = 3;
        before = behindTable();
    });
    for (const auto& [iop, answer] : row.answers) {
        SendData(iop, {AnswerFrame(Xrn{14, kDumpClient, 0, row.sequence}, answer, 0)});
    }
    PollAtHigh();
    OnCe([&] {
        CexState& s = CexS();
        CexPacketDescriptor* pd = run_->pds[0];
        EXPECT_EQ((pd->ScoreboardEntry & CEX_DUMP_COMPLETE) != 0, row.completed);
        EXPECT_EQ(pd->TransportStatus, row.completed ? 0u : static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED));
        EXPECT_EQ((pd->ScoreboardEntry >> CEX_DUMP_ANSWERED_SHIFT) & 3, row.answered);
        EXPECT_EQ((pd->ScoreboardEntry & CEX_DUMP_DATA_ACCEPTED) != 0, row.dataAccepted);
        EXPECT_EQ(s.Dump.Completions, row.completed ? 1u : 0u);
        EXPECT_EQ(run_->callbacks, row.completed ? 1u : 0u);
        EXPECT_EQ(ListLength(&run_->lists.receiveList), row.completed ? 1u : 0u);
        EXPECT_EQ(IsListEmpty(&CexHost<CexDumpBlock>(s.Dump.Block)->Pending), row.completed);
        if (row.dataAccepted) {
            for (ULONG k = 0; k < kResponseData; ++k) {
                ASSERT_EQ(run_->responseData[0][k], static_cast<UCHAR>(FillOf(1) + kData1 + k)) << k;
            }
            EXPECT_EQ(run_->responseData[0][kResponseData], 0xEE);
            EXPECT_EQ(CexGetPacketHeader(pd).length, 36 + kData1 + kResponseData);
        }
        const bool other = !row.answers.empty() && row.answers[0].second.requester == 10;
        EXPECT_EQ(s.Clients[10].HeldCompletionCount, other ? 0 : 5);
        EXPECT_EQ(behindTable(), before);
        EXPECT_EQ(s.Dump.Entries, row.answers.size());
    });
    // A second poll walks nothing again.
    PollAtHigh();
    OnCe([&] { EXPECT_EQ(CexS().Dump.Entries, row.answers.size()); });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CexDumpMatch,
    testing::Values(
        MatchRow{"BothWithData", {{1, DataAnswer(0x30000)}, {2, DataAnswer(0x30000)}}, 1, 3, true, 3, true},
        MatchRow{"HeaderOnlyThenData", {{1, HeaderAnswer(0x20000)}, {2, DataAnswer(0x20000)}}, 1, 3, true, 3, true},
        MatchRow{"DataThenHeaderOnly", {{1, DataAnswer(0x10000)}, {2, HeaderAnswer(0x10000)}}, 1, 3, true, 3, true},
        MatchRow{"OneOfTwo", {{1, DataAnswer(0x30000)}}, 1, 3, false, 1, true},
        MatchRow{"AnotherRequester", {{1, ForRequester(10)}, {2, ForRequester(10)}}, 1, 3, false, 0, false},
        MatchRow{"RequesterOutsideTheTable", {{1, ForRequester(255)}, {2, ForRequester(255)}}, 1, 3, false, 0, false},
        MatchRow{"UnknownXrn", {{1, DataAnswer(0x30000)}, {2, DataAnswer(0x30000)}}, 99, 3, false, 0, false},
        MatchRow{"APortThatOwesNothing", {{2, DataAnswer(0x20000)}, {1, HeaderAnswer(0x20000)}}, 1, 1, true, 1, false}),
    [](const testing::TestParamInfo<MatchRow>& info) { return std::string(info.param.name); });

// Credits of an answer's first spare word go to its requester's class on the port it came on,
// whoever the requester, for each tier of bytes 1-3.
TEST_F(CexDumpDirect, PiggyBackedCreditsGoToTheRequestersClass) {
    BuildDump(false);
    EnterDumpConditions();
    SendWrite(0, 1);
    struct Row {
        UCHAR requester;
        CexCreditClass c;
    };
    for (const Row& r : {Row{13, CEX_CREDIT_SCSI}, Row{11, CEX_CREDIT_ETHERNET}, Row{10, CEX_CREDIT_GENERAL}}) {
        SCOPED_TRACE(r.requester);
        ULONG before[3][3] = {};
        OnCe([&] {
            for (ULONG t = 0; t < 3; ++t) {
                for (ULONG p = 1; p <= 2; ++p) before[t][p] = CexS().Credit[r.c].Count[t][p];
            }
        });
        Answer a = ForRequester(r.requester);
        a.headerOnly = true;
        SendData(2, {AnswerFrame(Xrn{14, kDumpClient, 0, 77}, a, 0x03020100)});
        PollAtHigh();
        OnCe([&] {
            for (ULONG t = 0; t < 3; ++t) {
                EXPECT_EQ(CexS().Credit[r.c].Count[t][1], before[t][1]);
                EXPECT_EQ(CexS().Credit[r.c].Count[t][2], before[t][2] + t + 1);
            }
        });
    }
}

// With breakpoint bit 8 each entry walked writes the scan buffer's break text.
TEST_F(CexDumpDirect, EachEntryWalkedBreaksWithBit8) {
    BuildDump(false);
    EnterDumpConditions();
    SendWrite(0, 1);
    OnCe([] { CexS().Params.BreakpointControl = 1u << 8; });
    AnswerFrom(1, 1, DataAnswer(0x30000));
    AnswerFrom(2, 1, DataAnswer(0x30000));
    PollAtHigh();
    std::size_t n = 0;
    for (const std::string& line : Ce().DebugLines()) n += line.find("VLXCEX: Stopping at scan buffer processing breakpoint") != std::string::npos;
    EXPECT_EQ(n, 2u);
}

// The first call fixes the dump client: a later request of another client goes as the dump's,
// and the answers to the first client's requests complete them.
TEST_F(CexDumpDirect, TheFirstCallFixesTheDumpClient) {
    BuildDump(false);
    EnterDumpConditions();
    SendWrite(0, 1, [](CexPacketDescriptor* pd) { SetSource(pd, 10); });
    SendWrite(1, 2);
    OnCe([] {
        const CexState& s = CexS();
        EXPECT_EQ(s.Dump.Client, 10u);
        EXPECT_EQ(s.Dump.Sends, 2u);
        // Charged on the SCSI record, whoever the dump client.
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Stats[2].Charged[1], 2u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Stats[2].Charged[1], 0u);
    });
    for (int i = 1; i <= 2; ++i) SendData(i, {AnswerFrame(Xrn{14, 10, 0, 1}, ForRequester(10), 0)});
    PollAtHigh();
    OnCe([&] {
        EXPECT_NE(run_->pds[0]->ScoreboardEntry & CEX_DUMP_COMPLETE, 0u);
        EXPECT_EQ(CexS().Dump.Completions, 1u);
    });
}

// A one-way request leaves on both ports and is never pending.
TEST_F(CexDumpDirect, AOneWayRequestIsNeverPending) {
    BuildDump(false);
    EnterDumpConditions();
    SendWrite(0, 1, [](CexPacketDescriptor* pd) {
        PacketHeader h = CexGetPacketHeader(pd);
        h.routingWord.value |= ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
    });
    OnCe([&] {
        EXPECT_TRUE(IsListEmpty(&CexHost<CexDumpBlock>(CexS().Dump.Block)->Pending));
        EXPECT_EQ(run_->pds[0]->ScoreboardEntry, 0u);
    });
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(Requests(i).back()->header.routingWord.OneWay());
}

// A response data buffer too short for the rest of an accepted answer is fatal.
TEST_F(CexDumpDirect, AResponseDataBufferTooShortIsFatal) {
    BuildDump(false);
    EnterDumpConditions();
    SendWrite(0, 1, [](CexPacketDescriptor* pd) { pd->Buffers[CEX_RESPONSE_DATA].Length = kResponseData - 4; });
    AnswerFrom(1, 1, DataAnswer(0x30000));
    SpawnAtHigh([] { VlxCex_DumpPollResponse(); });
    ExpectFatal(0xC7D00013);
}

// ---- Lists, credit, the lost link, priority messages --------------------------------------------

// Port 1's receive DMA list descriptors all in use: the first poll takes port 2's, and answers on
// port 1 are copied with it.
TEST_F(CexDumpDirect, Port2sListIsTakenWhenPort1sAreInUse) {
    BuildDump(false);
    EnterDumpConditions();
    AtHigh([] {
        while (CexTakeRcvDmaList(1) != nullptr) {
        }
    });
    SendWrite(0, 1);
    AnswerFrom(1, 1, DataAnswer(0x30000));
    AnswerFrom(2, 1, DataAnswer(0x30000));
    PollAtHigh();
    OnCe([&] {
        EXPECT_EQ(CexHost<CexRcvDmaList>(CexS().Dump.RcvList)->Port, 2u);
        EXPECT_NE(run_->pds[0]->ScoreboardEntry & CEX_DUMP_COMPLETE, 0u);
        EXPECT_EQ(run_->responseData[0][0], static_cast<UCHAR>(FillOf(1) + kData1));
    });
}

TEST_F(CexDumpDirect, NoReceiveDmaListAtAllIsFatal) {
    BuildDump(false);
    EnterDumpConditions();
    SpawnAtHigh([] {
        for (ULONG port = 1; port <= 2; ++port) {
            while (CexTakeRcvDmaList(port) != nullptr) {
            }
        }
        VlxCex_DumpPollResponse();
    });
    ExpectFatal(0xC7D00010);
}

// Without credit the sender waits for answers, whose piggy-backed credit lets it go on. With no
// answer the wait is fatal.
TEST_F(CexDumpDirect, WithoutCreditTheSenderWaitsForTheAnswers) {
    BuildDump(true, 1);
    EnterDumpConditions();
    for (int i = 1; i <= 2; ++i) script_[i] = [](ULONG) { return Answer{}; };
    AtHigh([&] {
        for (ULONG k = 0; k < 3; ++k) {
            FillWrite(run_, k, k + 1, 4096 * 8);
            VlxCex_DumpSendPacket(run_->pds[k]);
        }
        const CexCreditRecord& scsi = CexS().Credit[CEX_CREDIT_SCSI];
        EXPECT_EQ(scsi.Stats[2].Charged[1], 3u);
        EXPECT_EQ(scsi.Stats[2].Charged[2], 3u);
        EXPECT_GE(scsi.Stats[2].Refused[1], 2u);
        EXPECT_GE(CexS().Dump.Completions, 2u);
    });
}

TEST_F(CexDumpDirect, AWaitForCreditThatFailsIsFatal) {
    BuildDump(false, 1);
    EnterDumpConditions();
    SpawnAtHigh([this] {
        for (ULONG k = 0; k < 2; ++k) {
            FillWrite(run_, k, k + 1, 4096 * 8);
            VlxCex_DumpSendPacket(run_->pds[k]);
        }
    });
    ExpectFatal(0xC7D00004);
}

// Loss of communication: at a send the CE resets at once, with no report; at a poll it is fatal.
class CexDumpLost : public CexDumpDirect, public testing::WithParamInterface<bool> {};

TEST_P(CexDumpLost, ResetsAtASendAndIsFatalAtAPoll) {
    const bool atSend = GetParam();
    BuildDump(false);
    EnterDumpConditions();
    bool raised = false;
    Spawn(Ce(), 12, [this, &raised] {
        ce_[1].card->RaiseStatus(0x800000);
        raised = true;
    });
    ASSERT_TRUE(RunUntil([&] { return raised; }));
    SpawnAtHigh([this, atSend] {
        if (atSend) {
            FillWrite(run_, 0, 1, 4096);
            VlxCex_DumpSendPacket(run_->pds[0]);
        } else {
            VlxCex_DumpPollResponse();
        }
    });
    if (!atSend) {
        ExpectFatal(0xC7D00004);
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return TimelineHas("CE1", "restarted by its own request"); }));
    RunQuanta();
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(SyserrsAt(i).empty());
    EXPECT_TRUE(Requests(1).empty());
}

INSTANTIATE_TEST_SUITE_P(Where, CexDumpLost, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "AtASend" : "AtAPoll"; });

// A send DMA of the normal path still busy is waited for: both requests reach both IOPs whole,
// in order, numbered one after the other.
TEST_F(CexDumpDirect, ASendOfTheNormalPathStillBusyIsWaitedFor) {
    BuildDump(false);
    EnterDumpConditions();
    OnCe([&] {
        FillWrite(run_, 1, 50, 60000);
        SetSource(run_->pds[1], 10);
        wire::StoreU32(run_->data[1], 0xAAAA5555u);
        ASSERT_EQ(VlxCex_SendPacket(run_->pds[1]), STATUS_SUCCESS);
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        EXPECT_TRUE(ZicApiTestCondition(&CexAdapter(), 7));
        FillWrite(run_, 0, 1, 4096);
        VlxCex_DumpSendPacket(run_->pds[0]);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) On(iop_[i], [&] { ScanOnce(i); });
        return Requests(1).size() == 2 && Requests(2).size() == 2;
    }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<const Seen*> r = Requests(i);
        ASSERT_TRUE(r[0]->headerValid && r[1]->headerValid);
        EXPECT_EQ(r[0]->header.xrn.sequence, 50u);
        EXPECT_EQ(wire::LoadU32(r[0]->body.data() + 36 + kData1), 0xAAAA5555u);
        EXPECT_EQ(r[1]->header.xrn.sequence, 1u);
        EXPECT_EQ(wire::LoadU32(r[1]->body.data() + 36 + kData1), 1u);
        EXPECT_EQ(r[1]->header.word6, r[0]->header.word6 + 1);
    }
}

// Pending priority messages are read and dropped before a send and before a poll.
TEST_F(CexDumpDirect, PendingPriorityMessagesAreDropped) {
    BuildDump(false);
    EnterDumpConditions();
    const ULONG handled = Counter("rcvHighPriorityMsgs");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SendPriority(1, ControlFrame(4, ControlBody(59, {2})));
        SendPriority(2, ControlFrame(4, ControlBody(59, {2})));
        RunFor(sim::kNsPerMs);  // the span is the point: two priority frames cross the cables in it
        AtHigh([&] {
            EXPECT_TRUE(ZicApiTestCondition(&CexAdapter(), ZIC_COND_PRIORITY));
            if (round == 0) {
                FillWrite(run_, 0, 1, 4096);
                VlxCex_DumpSendPacket(run_->pds[0]);
            } else {
                VlxCex_DumpPollResponse();
            }
            EXPECT_FALSE(ZicApiTestCondition(&CexAdapter(), ZIC_COND_PRIORITY));
        });
    }
    EXPECT_EQ(Counter("rcvHighPriorityMsgs"), handled);
}

// ---- The start's preparation --------------------------------------------------------------------

// Each of the preparation's three allocations failing fails it with STATUS_INSUFFICIENT_RESOURCES
// and keeps nothing; otherwise each header buffer has its MDL for non-paged pool.
TEST_F(CexDump, ThePreparationFailsWholeOrKeepsItsMdls) {
    BuildCex(CEX_MODE_ORDINARY, false);
    for (int failing = 0; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        OnCe([&] {
            sim::Pool& pool = Ce().pool();
            CexDumpRelease();
            const std::uint64_t held = pool.OutstandingCount();
            int n = 0;
            pool.SetFailurePredicate([&](ULONG, std::size_t) { return ++n == failing; });
            const NTSTATUS st = CexDumpPrepare();
            pool.ClearFailures();
            pool.SetFailurePredicate({});
            const CexDumpState& d = CexS().Dump;
            if (failing != 0) {
                EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_EQ(pool.OutstandingCount(), held);
                EXPECT_EQ(d.Prepared, 0u);
                EXPECT_EQ(d.Block, 0u);
                return;
            }
            ASSERT_EQ(st, STATUS_SUCCESS);
            EXPECT_EQ(pool.OutstandingCount(), held + 3);
            auto* block = CexHost<CexDumpBlock>(d.Block);
            EXPECT_TRUE(IsListEmpty(&block->Pending));
            const struct {
                ULONG mdl;
                const UCHAR* buffer;
            } mdls[2] = {{d.SendMdl, block->SendHeader}, {d.ReceiveMdl, block->ReceiveHeader}};
            for (const auto& m : mdls) {
                PMDL mdl = CexHost<MDL>(m.mdl);
                ASSERT_NE(mdl, nullptr);
                EXPECT_EQ(MmGetMdlByteCount(mdl), 76u);
                EXPECT_EQ(MmGetMdlVirtualAddress(mdl), static_cast<const void*>(m.buffer));
                EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
            }
            EXPECT_EQ(d.SendChain | d.RcvList | d.RcvChain | d.TackPd | d.Sends | d.Entries | d.Completions, 0u);
        });
    }
}

}  // namespace
