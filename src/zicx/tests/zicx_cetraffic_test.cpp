// Two IOPs on two-processor machines and two CEs running their firmware model, which sends the
// CE transport's traffic: what each IOP's client gets of it, and what each damaged message gives
// instead (its local SYSERR record, and no delivery). The test brings the IOPs' ports up and
// hands the credits over, as the monitor's path commands and credit fetch would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sim/cemodel/ce_model.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/tests/zicx_fixture.h"
#include "sim/dataclient/data_client.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr UCHAR kClient = 40;
constexpr sim::TimeNs kInterval = 50 * sim::kNsPerMs;

// What a client of an IOP got of one packet.
struct Got {
    ULONG node, flags, kind, word6, poolWord, data1Length;
};

// The machines run in one process: the record is the test's, reached through this pointer.
std::map<const sim::Machine*, std::vector<Got>>* g_got = nullptr;

void TrafficReceive(UCHAR, IopPacketDescriptor* p) {
    if (g_got != nullptr) {
        (*g_got)[sim::CurrentMachine()].push_back(Got{p->node, p->flags, p->header.kind, p->header.word6,
                                                      static_cast<ULONG>(p->holderWords[ZICX_HOLDER_POOL_WORD]),
                                                      p->data1.lengthBytes});
    }
    VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS TrafficJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS TrafficMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }

class ZicxCeTraffic : public ZicxFixture, public ::testing::WithParamInterface<int> {
protected:
    ZicxCeTraffic() : ZicxFixture(static_cast<std::uint64_t>(GetParam())) { g_got = &got_; }
    ~ZicxCeTraffic() override { g_got = nullptr; }

    // IOP1 and IOP2 with a client, CE1 and CE2 with the model (`prepare` sets both before power-on);
    // every IOP port Active once the CEs' links are up; the IOPs with one fault-handler generation.
    void Build(const std::function<void(cemodel::CeModel&)>& prepare) {
        for (int i = 1; i <= 2; ++i) iops_[i] = &MakeIop(i, true, nullptr, -1, 2);
        for (int c = 1; c <= 2; ++c) {
            AddModelCe(c, models_[c], prepare);
        }
        for (int i = 1; i <= 2; ++i) iops_[i]->PowerOn();
        RunFor(300 * sim::kNsPerMs);
        for (int i = 1; i <= 2; ++i) {
            OnIop(*iops_[i], [&] {
                z_[i] = ZicxCurrent();
                ASSERT_NE(z_[i], nullptr);
                ASSERT_EQ(VlxMon_RegisterClient(kClient, TrafficReceive, TrafficJoin, TrafficMerge, nullptr, nullptr, nullptr,
                                                nullptr),
                          STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_READY, nullptr);
            }, sim::kNsPerMs);
        }
        world().FindMachine("CE1")->PowerOn();
        world().FindMachine("CE2")->PowerOn();
        RunFor(300 * sim::kNsPerMs);
        for (int i = 1; i <= 2; ++i) {
            OnIop(*iops_[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 0;
                    ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_ACTIVE, &reached);
                    EXPECT_EQ(reached, zic::PORT_ACTIVE);
                    z_[i]->ports[p - 1].pathState = PATH_STATE_ACTIVE;
                }
            }, sim::kNsPerMs);
        }
        for (int i = 1; i <= 2; ++i) traceSeen_[i] = z_[i]->traceIndex;
        ShareFhGeneration(*iops_[1], *iops_[2]);
    }

    // Both CEs: one setting at the same instant.
    void SetBoth(const std::string& name, const std::string& value) {
        std::string error;
        for (int c = 1; c <= 2; ++c) ASSERT_TRUE(models_[c]->Set(name, value, error)) << error;
    }
    // To the middle of the next stream interval: what a change made there touches starts with the
    // next slot, on both CEs.
    void ToMidSlot() { RunFor(kInterval - Now() % kInterval + kInterval / 2); }

    // The local SYSERR records IOP i made since the last look: kind and argument byte, as its trace
    // ring notes each record queued for the fault handler.
    std::vector<std::pair<USHORT, UCHAR>> Records(int i) {
        std::vector<std::pair<USHORT, UCHAR>> kinds;
        const LONG last = z_[i]->traceIndex;
        for (LONG t = traceSeen_[i] + 1; t <= last; ++t) {
            const ZicxTraceEntry& e = z_[i]->trace[static_cast<ULONG>(t) % kZicxTraceEntries];
            if (e.code == 36) kinds.emplace_back(static_cast<USHORT>(e.values[0]), static_cast<UCHAR>(e.values[2]));
        }
        traceSeen_[i] = last;
        return kinds;
    }

    sim::Machine* iops_[3] = {};
    ZicxState* z_[3] = {};
    std::unique_ptr<cemodel::CeModel> models_[3];
    std::map<const sim::Machine*, std::vector<Got>> got_;
    LONG traceSeen_[3] = {-1, -1, -1};
};

// The pair's stream spends the credits the CEs were given, smallest fitting size first; without
// one it asks for credits in the slot's place; with small bodies it goes uncredited, every second
// transaction discardable. Priority messages come from one CE, then from both. Each IOP gets every
// message once, nothing is recorded, and every credit is owed back.
TEST_P(ZicxCeTraffic, TheCePairsTrafficReachesEachIop) {
    Build([](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("StreamInterval", "50ms", error)) << error;
        ASSERT_TRUE(m.Set("StreamBytes", "600", error)) << error;
    });
    // The credits handed over: the IOPs owe none, the CEs hold one small and two medium buffers.
    ToMidSlot();
    ULONG requestsBefore[3] = {};
    ULONGLONG messagesBefore[3] = {};
    for (int i = 1; i <= 2; ++i) {
        z_[i]->creditsReset = false;
        for (ZicxBufferPool& pool : z_[i]->credited) *pool.unsentCredits = 0;
        requestsBefore[i] = z_[i]->classes[ZICX_CLASS_GENERAL - 1].creditRequests;
        messagesBefore[i] = z_[i]->credit.messages;
        got_[iops_[i]].clear();
    }
    for (int c = 1; c <= 2; ++c) models_[c]->firmware()->traffic().AddCredits(cemodel::CreditClassOf(39), {1, 2, 0});
    RunFor(6 * kInterval);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<Got>& got = got_[iops_[i]];
        // Each slot's transaction came credited (first the small, then the medium ones), or the
        // slot asked for credits and the answer brought back those the client had released.
        const ZicxPoolClass& general = z_[i]->classes[ZICX_CLASS_GENERAL - 1];
        const ULONG requests = general.creditRequests - requestsBefore[i];
        EXPECT_GE(requests, 1u);
        EXPECT_EQ(got.size() + requests, 6u);
        EXPECT_EQ(z_[i]->credit.messages - messagesBefore[i], requests);
        ASSERT_GE(got.size(), 3u);
        const ULONG sizes[3] = {ZICX_POOL_SMALL, ZICX_POOL_MEDIUM, ZICX_POOL_MEDIUM};
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].node, 5u);
            EXPECT_EQ(got[k].kind, PACKET_KIND_TRANSACTION);
            EXPECT_EQ(got[k].data1Length, 600u);
            if (k < 3) { EXPECT_EQ(got[k].poolWord & (ZICX_POOL_SMALL | ZICX_POOL_MEDIUM | ZICX_POOL_LARGE), sizes[k]) << k; }
            if (k > 0) { EXPECT_GT(got[k].word6, got[k - 1].word6); }
        }
        // Nothing made, nothing lost: what the CEs hold of IOP i and what it owes are the three lent.
        for (int c = 1; c <= 2; ++c) {
            const cemodel::Traffic& t = models_[c]->firmware()->traffic();
            const int k = cemodel::CreditClassOf(39);
            EXPECT_EQ(t.Credits(i, k, 0) + general.unsentCredits[0], 1u) << "CE" << c;
            EXPECT_EQ(t.Credits(i, k, 1) + general.unsentCredits[1], 2u) << "CE" << c;
        }
        EXPECT_TRUE(Records(i).empty());
    }

    // Small bodies go in the smallest buffer a credit is held for, else uncredited; every second one
    // is discardable, dropped after it has moved the sequence on.
    SetBoth("StreamBytes", "100");
    SetBoth("StreamDiscardEvery", "2");
    ULONGLONG discardedBefore[3] = {};
    for (int i = 1; i <= 2; ++i) {
        got_[iops_[i]].clear();
        discardedBefore[i] = z_[i]->discardable;
    }
    RunFor(8 * kInterval);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<Got>& got = got_[iops_[i]];
        ASSERT_EQ(got.size(), 4u);
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_NE(got[k].poolWord & (ZICX_POOL_UNCREDITED | ZICX_POOL_SMALL | ZICX_POOL_MEDIUM), 0u);
            EXPECT_EQ(got[k].data1Length, 100u);
            EXPECT_EQ(got[k].word6 % 2, 1u);
            if (k > 0) { EXPECT_EQ(got[k].word6, got[k - 1].word6 + 2); }
        }
        EXPECT_EQ(z_[i]->discardable - discardedBefore[i], 4u);
        EXPECT_TRUE(Records(i).empty());
    }

    // Priority messages: from CE1 alone each IOP hears node 1; from both, nodes 1 and 2.
    SetBoth("StreamInterval", "0");
    std::string error;
    ASSERT_TRUE(models_[1]->Set("PriorityInterval", "100ms", error)) << error;
    RunFor(150 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) got_[iops_[i]].clear();
    RunFor(300 * sim::kNsPerMs);
    ASSERT_TRUE(models_[2]->Set("PriorityInterval", "100ms", error)) << error;
    RunFor(300 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        ULONG fromNode[3] = {};
        for (const Got& g : got_[iops_[i]]) {
            EXPECT_EQ(g.flags & IOPX_PACKET_PRIORITY, IOPX_PACKET_PRIORITY);
            EXPECT_EQ(g.kind, PACKET_KIND_TACK);
            EXPECT_EQ(g.poolWord & ZICX_POOL_PRIORITY, ZICX_POOL_PRIORITY);
            ASSERT_TRUE(g.node == 1 || g.node == 2);
            ++fromNode[g.node];
        }
        EXPECT_EQ(fromNode[1], 6u);
        EXPECT_EQ(fromNode[2], 3u);
        EXPECT_TRUE(Records(i).empty());
        EXPECT_TRUE(iops_[i]->IsRunning());
    }
}

// Damage told to both CEs for one slot of the pair's stream: each IOP makes the damaged message's
// record and never delivers it, and the stream goes on. A message lost before its sequence check
// leaves a gap that the next one's check finds. Before each case the sequence check restarts, as
// the credit reset restarts it.
TEST_P(ZicxCeTraffic, EachDamagedMessageFromTheCesGivesItsRecordAndIsNotDelivered) {
    Build([](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("StreamInterval", "50ms", error)) << error;
    });
    struct Case {
        const char* fault;
        std::vector<USHORT> kinds;
        int argument = -1;  // of the first record, when it says something
    };
    const Case cases[] = {
        {"repeat", {ZICX_OUT_OF_SEQUENCE_PKT}},
        {"skip", {ZICX_OUT_OF_SEQUENCE_PKT}},
        {"bad-body", {ZICX_INVALID_CHECKSUM}, 0},
        {"kind-0", {ZICX_INVALID_COMMAND}},
        {"kind-11", {ZICX_INVALID_COMMAND}},
        {"bad-lengths", {ZICX_UNRECOGNIZED_PACKET}, 0},
        {"bad-header", {ZICX_INVALID_CHECKSUM, ZICX_OUT_OF_SEQUENCE_PKT}, 0},
        {"long-header", {ZICX_UNRECOGNIZED_PACKET, ZICX_OUT_OF_SEQUENCE_PKT}, 0},
        {"short", {ZICX_UNRECOGNIZED_PACKET, ZICX_OUT_OF_SEQUENCE_PKT}, 0},
        {"too-large", {ZICX_INVALID_FLOW_CTL, ZICX_OUT_OF_SEQUENCE_PKT}, 1},
        {"no-credit", {ZICX_OUT_OF_CONTEXT_PKT, ZICX_OUT_OF_SEQUENCE_PKT}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ToMidSlot();
        for (int i = 1; i <= 2; ++i) {
            z_[i]->resyncMode = 1;
            Records(i);
        }
        RunFor(kInterval);  // one good message: the sequence's new start
        SetBoth("StreamFault", c.fault);
        size_t before[3] = {0, got_[iops_[1]].size(), got_[iops_[2]].size()};
        RunFor(kInterval);
        SetBoth("StreamFault", "none");
        for (int i = 1; i <= 2; ++i) EXPECT_EQ(got_[iops_[i]].size(), before[i]) << "IOP" << i << " delivered it";
        RunFor(4 * kInterval);
        // The records' fault-handler runs hold the IOPs a while; the stream is heard again after.
        SettleAll();
        RunUntil([&] { return got_[iops_[1]].size() >= before[1] + 2 && got_[iops_[2]].size() >= before[2] + 2; });
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE("IOP" + std::to_string(i));
            const auto records = Records(i);
            std::vector<USHORT> kinds;
            for (const auto& r : records) kinds.push_back(r.first);
            EXPECT_EQ(kinds, c.kinds);
            if (c.argument >= 0 && !records.empty()) { EXPECT_EQ(records[0].second, c.argument); }
            // Heard again once the fault handler's run has cleared the source's mark.
            EXPECT_GE(got_[iops_[i]].size() - before[i], 2u);
            EXPECT_TRUE(iops_[i]->IsRunning());
        }
    }

    // Damaged priority messages from CE1 are dropped with their records, and the next good one is
    // still read by interrupt.
    SetBoth("StreamInterval", "0");
    std::string error;
    ASSERT_TRUE(models_[1]->Set("PriorityInterval", "100ms", error)) << error;
    RunFor(150 * sim::kNsPerMs);
    const sim::TimeNs every = 100 * sim::kNsPerMs;
    const Case priorityCases[] = {{"bad-header", {ZICX_INVALID_CHECKSUM}},
                                  {"long-header", {ZICX_UNRECOGNIZED_PACKET}},
                                  {"kind-11", {ZICX_INVALID_COMMAND}}};
    for (const Case& c : priorityCases) {
        SCOPED_TRACE(std::string("priority ") + c.fault);
        RunFor(every - Now() % every + every / 2);
        for (int i = 1; i <= 2; ++i) {
            Records(i);
            got_[iops_[i]].clear();
        }
        ASSERT_TRUE(models_[1]->Set("PriorityFault", c.fault, error)) << error;
        RunFor(every);
        ASSERT_TRUE(models_[1]->Set("PriorityFault", "none", error)) << error;
        for (int i = 1; i <= 2; ++i) EXPECT_TRUE(got_[iops_[i]].empty()) << "IOP" << i;
        // The record's fault-handler run holds the IOPs a while; the next two are read after it.
        SettleAll();
        RunFor(every - Now() % every + every / 2);
        for (int i = 1; i <= 2; ++i) got_[iops_[i]].clear();
        RunFor(2 * every);
        for (int i = 1; i <= 2; ++i) {
            SCOPED_TRACE("IOP" + std::to_string(i));
            std::vector<USHORT> kinds;
            for (const auto& r : Records(i)) kinds.push_back(r.first);
            EXPECT_EQ(kinds, c.kinds);
            EXPECT_EQ(got_[iops_[i]].size(), 2u);
            EXPECT_TRUE(iops_[i]->IsRunning());
        }
    }
}

// The CE pair's data workload, in all three classes and sizes, credited against both IOPs from
// their fetch: the credits circulate (piggy-backed on the client's answers to the requests), and
// when it stops nothing has been lost or made: what each CE holds of an IOP and what that IOP
// owes are its buffers. The workload's client answers on each IOP: a request for a client that
// is not there is a fault event of its own on both IOPs (an unknown IOP client, which waits for
// the peer and then holds every processor while the IOPs agree), back to back under this load.
TEST_P(ZicxCeTraffic, TheDataWorkloadsCreditsCirculateAndAddUpWhenItStops) {
    Build(nullptr);
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops_[i], [&] {
            ASSERT_EQ(dataclient::Register(), STATUS_SUCCESS);
            ULONG out[18];
            ASSERT_EQ(z_[i]->serviceTable.CreditFetch(z_[i]->deviceObject, out), STATUS_SUCCESS);
            for (int c = 1; c <= 2; ++c) {
                for (int k = 0; k < 3; ++k) {
                    models_[c]->firmware()->traffic().AddCredits(i, k, {out[k * 6 + 3], out[k * 6 + 4], out[k * 6 + 5]});
                }
            }
        }, sim::kNsPerMs);
    }
    SetBoth("DataWorkload", "40");
    RunFor(10 * sim::kNsPerSec);
    SetBoth("DataWorkload", "0");
    RunFor(sim::kNsPerSec);
    for (int c = 1; c <= 2; ++c) {
        const cemodel::Traffic::Counts& n = models_[c]->firmware()->traffic().counts();
        EXPECT_GT(n.data, 1000u);
        EXPECT_GT(n.piggyBacked, 0u);
    }
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        EXPECT_TRUE(iops_[i]->IsRunning());
        EXPECT_TRUE(Records(i).empty());
        for (int k = 0; k < 3; ++k) {
            const ZicxPoolClass& pc = z_[i]->classes[k];
            for (int s = 0; s < 3; ++s) {
                EXPECT_EQ(pc.freeBuffers[s], pc.bufferCount[s]) << k << s;
                for (int c = 1; c <= 2; ++c) {
                    EXPECT_EQ(models_[c]->firmware()->traffic().Credits(i, k, s) + pc.unsentCredits[s], pc.freeBuffers[s])
                        << "CE" << c << " class " << k << " size " << s;
                }
            }
        }
    }
}

// Told to, the CEs send a slot's credit request as a priority message: the IOP it reaches (each
// CE's first port leads to IOP1) refuses it as an invalid command and answers nothing; the gap
// it leaves in the pair's stream is found on both IOPs.
TEST_P(ZicxCeTraffic, ACreditRequestSentAsAPriorityMessageIsAnInvalidCommand) {
    Build([](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("StreamInterval", "50ms", error)) << error;
    });
    ToMidSlot();
    ULONGLONG messages[3] = {};
    for (int i = 1; i <= 2; ++i) {
        Records(i);
        messages[i] = z_[i]->credit.messages;
    }
    SetBoth("StreamFault", "priority-request");
    RunFor(kInterval);
    SetBoth("StreamFault", "none");
    // The refusal's fault-handler run holds the IOPs a while; the next transaction, after it,
    // finds the gap, whose record opens a run of its own.
    SettleAll();
    RunFor(2 * kInterval);
    SettleAll();
    const std::vector<std::pair<USHORT, UCHAR>> iop1 = Records(1);
    EXPECT_EQ(std::count(iop1.begin(), iop1.end(), std::pair<USHORT, UCHAR>{ZICX_INVALID_COMMAND, 1}), 1);
    EXPECT_EQ(std::count(iop1.begin(), iop1.end(), std::pair<USHORT, UCHAR>{ZICX_INVALID_COMMAND, 2}), 1);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<std::pair<USHORT, UCHAR>> records = i == 1 ? iop1 : Records(i);
        ULONG outOfSequence = 0;
        for (const auto& r : records) outOfSequence += r.first == ZICX_OUT_OF_SEQUENCE_PKT;
        EXPECT_EQ(outOfSequence, 1u);
        EXPECT_EQ(records.size(), i == 1 ? 3u : 1u);
        EXPECT_EQ(z_[i]->credit.messages, messages[i]);
        EXPECT_TRUE(iops_[i]->IsRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxCeTraffic, ::testing::Values(1, 2), ::testing::PrintToStringParamName());

}  // namespace
