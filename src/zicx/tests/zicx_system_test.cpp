// One IOP with the monitor and the transport, and two CEs running their firmware model: what
// the CEs' firmware sends reaches the IOP's SCP through the receive road, from the node of each
// CE, without a record or a stop. The test brings the IOP's ports up, as path control will.
#include <gtest/gtest.h>

#include <map>

#include "sim/cemodel/ce_model.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

constexpr UCHAR kClient = 40;

// The sequence words of the compared transactions each IOP's client received, by machine. The
// machines run in one process: the record is the test's, reached through this pointer.
std::map<const sim::Machine*, std::vector<ULONG>>* g_stream = nullptr;

ULONG g_streamNode = 5;

void StreamReceive(UCHAR, IopPacketDescriptor* p) {
    if (g_stream != nullptr && p->node == g_streamNode && p->data1.lengthBytes == 64) {
        (*g_stream)[sim::CurrentMachine()].push_back(p->header.word6);
    }
    VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS StreamJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS StreamMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }

using namespace zicxtest;
namespace zic = platform::zic;

class ZicxSystem : public ZicxFixture, public ::testing::WithParamInterface<int> {
protected:
    ZicxSystem() : ZicxFixture(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(ZicxSystem, TheCeModelsMessagesReachTheMonitorFromEachCe) {
    sim::Machine& iop = MakeIop(1, true, [](platform::Registry& reg) { reg.SetDword(kMonitorKey, "OvixType", 18); },
                                -1, 2);
    std::unique_ptr<cemodel::CeModel> models[3];
    for (int c = 1; c <= 2; ++c) {
        AddModelCe(c, models[c]);
    }
    iop.PowerOn();
    world().FindMachine("CE1")->PowerOn();
    world().FindMachine("CE2")->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    ZicxState* z = nullptr;
    OnIop(iop, [&] {
        z = ZicxCurrent();
        ASSERT_NE(z, nullptr);
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
    });
    ASSERT_NE(z, nullptr);
    RunFor(11 * sim::kNsPerSec);
    // A ready report and the keep-alives of each CE (one each 5 s), each with its node.
    EXPECT_GE(z->deliveredFrom[1], 3u);
    EXPECT_GE(z->deliveredFrom[2], 3u);
    EXPECT_EQ(z->deliveredFrom[5], 0u);
    EXPECT_FALSE(z->halted);
    // No local SYSERR record (trace 36 notes each one queued).
    ULONG records = 0;
    for (LONG i = 0; i <= z->traceIndex && i < static_cast<LONG>(kZicxTraceEntries); ++i) records += z->trace[i].code == 36;
    EXPECT_EQ(records, 0u);
    EXPECT_TRUE(iop.IsRunning());
}

// The CE pair's compared stream: each IOP's card compares the twins into one entry, and each
// IOP's client gets every transaction once, from node 5, in sequence.
TEST_P(ZicxSystem, TheCePairsComparedStreamReachesAClientOnEachIopOnce) {
    std::map<const sim::Machine*, std::vector<ULONG>> stream;
    g_stream = &stream;
    sim::Machine* iops[3] = {nullptr, &MakeIop(1, true, nullptr, -1, 2), &MakeIop(2, true, nullptr, -1, 2)};
    std::unique_ptr<cemodel::CeModel> models[3];
    for (int c = 1; c <= 2; ++c) {
        AddModelCe(c, models[c], [](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("StreamInterval", "50ms", error)) << error;
        });
    }
    for (int i = 1; i <= 2; ++i) iops[i]->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    ZicxState* z[3] = {};
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops[i], [&] {
            z[i] = ZicxCurrent();
            ASSERT_NE(z[i], nullptr);
            ASSERT_EQ(VlxMon_RegisterClient(kClient, StreamReceive, StreamJoin, StreamMerge, nullptr, nullptr, nullptr, nullptr),
                      STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z[i]->adapter, p, zic::PORT_READY, nullptr);
        }, sim::kNsPerMs);
    }
    world().FindMachine("CE1")->PowerOn();
    world().FindMachine("CE2")->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    // The CEs' ports are up: both IOPs' ports go Active, and the cards compare.
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops[i], [&] {
            for (ULONG p = 1; p <= 2; ++p) {
                ULONG reached = 0;
                ZicApiSetPortState(&z[i]->adapter, p, zic::PORT_ACTIVE, &reached);
                EXPECT_EQ(reached, zic::PORT_ACTIVE);
            }
        }, sim::kNsPerMs);
    }
    ShareFhGeneration(*iops[1], *iops[2]);
    RunFor(2 * sim::kNsPerSec);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<ULONG>& words = stream[iops[i]];
        ASSERT_GE(words.size(), 30u);
        for (std::size_t k = 1; k < words.size(); ++k) EXPECT_EQ(words[k], words[k - 1] + 1);
        EXPECT_EQ(z[i]->deliveredFrom[5], words.size());
        ULONG records = 0;
        for (LONG t = 0; t <= z[i]->traceIndex && t < static_cast<LONG>(kZicxTraceEntries); ++t) records += z[i]->trace[t].code == 36;
        EXPECT_EQ(records, 0u);
        EXPECT_TRUE(iops[i]->IsRunning());
        stream[iops[i]].clear();
    }

    // Damage told to both CEs for one transaction: each IOP drops it with its record, and the
    // stream goes on. After the skipped number every value is accepted, so that the messages lost
    // at scan time (whose numbers the sequence then misses) give no further record.
    struct Case {
        const char* fault;
        USHORT kind;
    };
    const Case cases[] = {{"bad-body", ZICX_INVALID_CHECKSUM}, {"kind-11", ZICX_INVALID_COMMAND},
                          {"skip", ZICX_OUT_OF_SEQUENCE_PKT}, {"bad-header", ZICX_INVALID_CHECKSUM},
                          {"long-header", ZICX_UNRECOGNIZED_PACKET}};
    LONG seenTrace[3] = {-1, z[1]->traceIndex, z[2]->traceIndex};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Midway between two transactions, so that both twins carry the damage.
        const sim::TimeNs interval = 50 * sim::kNsPerMs;
        RunFor(interval - Now() % interval + interval / 2);
        std::string error;
        for (int ce = 1; ce <= 2; ++ce) ASSERT_TRUE(models[ce]->Set("StreamFault", c.fault, error)) << error;
        RunFor(interval);
        for (int ce = 1; ce <= 2; ++ce) ASSERT_TRUE(models[ce]->Set("StreamFault", "none", error)) << error;
        RunFor(4 * interval);
        // The records' fault-handler runs hold the IOPs a while; the stream is heard again after.
        SettleAll();
        RunUntil([&] { return stream[iops[1]].size() >= 3 && stream[iops[2]].size() >= 3; });
        for (int i = 1; i <= 2; ++i) {
            std::vector<USHORT> kinds;
            for (LONG t = seenTrace[i] + 1; t <= z[i]->traceIndex; ++t) {
                const ZicxTraceEntry& e = z[i]->trace[static_cast<ULONG>(t) % kZicxTraceEntries];
                if (e.code == 36) kinds.push_back(static_cast<USHORT>(e.values[0]));
            }
            seenTrace[i] = z[i]->traceIndex;
            EXPECT_EQ(kinds, std::vector<USHORT>{c.kind}) << "IOP" << i;
            EXPECT_GE(stream[iops[i]].size(), 3u) << "IOP" << i;
            stream[iops[i]].clear();
            EXPECT_TRUE(iops[i]->IsRunning());
        }
    }
    g_stream = nullptr;
}

// One CE's own stream through one port: it reaches that IOP from that CE's node, uncompared.
TEST_P(ZicxSystem, OneCesOwnStreamArrivesFromItsNode) {
    std::map<const sim::Machine*, std::vector<ULONG>> stream;
    g_stream = &stream;
    g_streamNode = 2;
    sim::Machine& iop = MakeIop(1, true, nullptr, -1, 2);
    cemodel::CeModel model(2);
    model.settings().scriptedTransport = true;
    std::string error;
    ASSERT_TRUE(model.Set("StreamInterval", "50ms", error)) << error;
    ASSERT_TRUE(model.Set("StreamPort", "1", error)) << error;
    sim::Machine& ce = AddMachine("CE2");
    ce.SetDrivers({model.Driver(ce)});
    fabric_.AddCeCard(ce, 2, kVector);
    iop.PowerOn();
    RunFor(300 * sim::kNsPerMs);
    ZicxState* z = nullptr;
    OnIop(iop, [&] {
        z = ZicxCurrent();
        ASSERT_NE(z, nullptr);
        ASSERT_EQ(VlxMon_RegisterClient(kClient, StreamReceive, StreamJoin, StreamMerge, nullptr, nullptr, nullptr, nullptr),
                  STATUS_SUCCESS);
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
    }, sim::kNsPerMs);
    ce.PowerOn();
    RunFor(sim::kNsPerSec);
    const std::vector<ULONG>& words = stream[&iop];
    EXPECT_GE(words.size(), 10u);
    for (std::size_t k = 1; k < words.size(); ++k) EXPECT_EQ(words[k], words[k - 1] + 1);
    EXPECT_EQ(z->deliveredFrom[5], 0u);
    g_stream = nullptr;
    g_streamNode = 5;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxSystem, ::testing::Values(1, 2, 3), ::testing::PrintToStringParamName());

}  // namespace
