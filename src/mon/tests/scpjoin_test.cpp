// The IOP join and merge on simulated IOPs with the SCP bench: the active IOP's merge against a
// scripted joining IOP (every failure ending as the joining IOP and the operator see it), two real
// IOPs joining, and the checked reading of the join's messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpjoin.h"
#include "src/mon/scp/scpmerge.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/scp/scptod.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/scp_bench.h"

namespace {

using namespace scpbench;
using montest::SetState;
using montest::StateOf;

constexpr ULONG kIop1 = ELEMENT_ID_IOP1;
constexpr ULONG kIop2 = ELEMENT_ID_IOP2;
const std::string kScp = montest::kScpKey;

constexpr ULONG kJoined = static_cast<ULONG>(STATUS_VLX_JOIN_IOP_JOINED);
constexpr ULONG kRunEnded = static_cast<ULONG>(STATUS_VLX_JOIN_RUN_ENDED);
constexpr ULONG kAck = static_cast<ULONG>(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);
constexpr ULONG kProtocolError = static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR);

// ---- Reading received messages --------------------------------------------------------------------

// Each code is read only with its size whole; the threshold message only with the export length
// it names inside the packet.
TEST(JoinMessages, ACodeIsReadOnlyWithItsSizeWhole) {
    struct Case {
        ULONG code;
        ULONG bytes;
        ULONG exportLength;  // word 4 of a threshold message
        bool read;
    };
    const Case cases[] = {
        {JOIN_CODE_FH_READY, 16, 0, true},           {JOIN_CODE_FH_READY, 15, 0, false},
        {JOIN_CODE_JOIN_STATUS, 25, 0, true},        {JOIN_CODE_JOIN_STATUS, 24, 0, false},
        {JOIN_CODE_TRANSFER, 5122, 0, true},         {JOIN_CODE_TRANSFER, 5121, 0, false},
        {JOIN_CODE_REVISIONS, 1288, 0, true},        {JOIN_CODE_REVISIONS, 1200, 0, false},
        {JOIN_CODE_THRESHOLDS, 20, 0, true},         {JOIN_CODE_THRESHOLDS, 120, 100, true},
        {JOIN_CODE_THRESHOLDS, 120, 101, false},     {JOIN_CODE_THRESHOLDS, 19, 0, false},
        {JOIN_CODE_THRESHOLDS, 20, 0xFFFFFFFF, false}, {4, 16, 0, false},
        {19, 16, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> body(c.bytes);
        wire::StoreU32(body.data() + 4, c.code);
        if (c.bytes >= 20) wire::StoreU32(body.data() + 16, c.exportLength);
        IopPacketDescriptor p{};
        p.data1.kind = BUFFER_KIND_CALLER;
        p.data1.addressingType = BUFFER_ADDRESS_SYSTEM_VIRTUAL;
        p.data1.buffer = body.data();
        p.data1.lengthBytes = c.bytes;
        p.header.length = c.bytes;
        EXPECT_EQ(JoinMsg_Code(&p), c.read ? c.code : 0u) << c.code << " " << c.bytes << " " << c.exportLength;
    }
}

TEST(JoinMessages, ACreditClassWithAZeroCreditWordIsPacked) {
    CeLinkCredits block{};
    for (ULONG& w : block) w = 8;
    EXPECT_EQ(Merge_CreditClassValue(block, 0), 0u);
    // Ethernet: small 5, medium 0, large 3.
    block[9] = 5, block[10] = 0, block[11] = 3;
    EXPECT_EQ(Merge_CreditClassValue(block, 1), ((3u | 0xFFFFF800u) << 20) | (0u << 10) | 5u);
    EXPECT_EQ(Merge_CreditClassValue(block, 2), 0u);
}

// ---- The active IOP's merge against a scripted joining IOP --------------------------------------


// A message cut short (`bytes` below its header) keeps only the words that fit.
std::vector<std::uint8_t> Message(ULONG code, ULONG bytes, std::initializer_list<ULONG> words = {}) {
    std::vector<std::uint8_t> body(bytes);
    auto put = [&body](std::size_t at, ULONG w) {
        if (at + 4 <= body.size()) wire::StoreU32(body.data() + at, w);
    };
    put(4, code);
    put(8, kIop2);
    put(12, IOP_STATE_JOINING);
    std::size_t at = 16;
    for (ULONG w : words) {
        put(at, w);
        at += 4;
    }
    return body;
}
std::vector<std::uint8_t> Step(ULONG code) { return Message(code, kJoinStepBytes); }
std::vector<std::uint8_t> JoinStatus(NTSTATUS status, ULONG extra = 0) {
    return Message(JOIN_CODE_JOIN_STATUS, kJoinStatusBytes, {static_cast<ULONG>(status), extra});
}
// J's revision message: one own record, a credit block of 8s with `zeroWord` (when not 0) zero.
std::vector<std::uint8_t> Revisions(ULONG zeroWord = 0) {
    std::vector<std::uint8_t> body = Message(JOIN_CODE_REVISIONS, kJoinRevisionBytes);
    ComponentVersionRecord r;
    r.elementId = kIop2;
    r.componentId = 250;
    r.SetNameAscii("JoinTest");
    r.version = VersionStamp::Product(4, 0, 7);
    (void)r.Encode(std::span<std::uint8_t>(body.data() + JOINREV_RECORDS, 80));
    for (ULONG i = 0; i < CE_LINK_CREDIT_WORDS; ++i) wire::StoreU32(body.data() + JOINREV_CREDITS + 4 * i, 8);
    if (zeroWord != 0) wire::StoreU32(body.data() + JOINREV_CREDITS + 4 * zeroWord, 0);
    return body;
}

struct ScriptStep {
    std::vector<std::uint8_t> body;
    std::function<void()> before = nullptr;  // on the active IOP just before the body arrives
    std::function<void()> after = nullptr;   // and just after it was handed over
};

struct MergeCase {
    const char* name;
    std::function<std::vector<ScriptStep>()> script;  // what J sends after its join request
    ULONG joiningAfter;                                // J in the active IOP's table at the end
    std::vector<ULONG> statuses;                       // code-8 statuses the active IOP sent
    bool removal;                                      // J's removal with a shutdown asked
    std::vector<std::pair<ULONG, int>> events;
    std::function<void(platform::Registry&)> edit = nullptr;
    std::function<void()> setup = nullptr;  // on the active IOP before the request
    std::function<void(const std::vector<platform::EventLogRecord>&)> log = nullptr;  // the active IOP's log
};

std::ostream& operator<<(std::ostream& os, const MergeCase& c) { return os << c.name; }

using Script = std::vector<ScriptStep>;
constexpr ULONG kLinkEvent = static_cast<ULONG>(STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE);
constexpr ULONG kHandshake = static_cast<ULONG>(STATUS_VLX_JOIN_FH_HANDSHAKE_FAILED);
constexpr ULONG kExport = static_cast<ULONG>(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED);
constexpr ULONG kChanged = static_cast<ULONG>(STATUS_VLX_JOIN_THRESHOLDS_CHANGED);
constexpr ULONG kClient = static_cast<ULONG>(STATUS_VLX_JOIN_CLIENT_FAILED);
constexpr ULONG kCredit = static_cast<ULONG>(STATUS_VLX_SCP_ZIC_CREDIT_ERROR);
constexpr ULONG kLoad = static_cast<ULONG>(STATUS_VLX_JOIN_THRESHOLD_LOAD_FAILED);

const MergeCase kMergeCases[] = {
    {"Completes",
     [] { return Script{{Step(9)}, {Step(11)}, {Step(14)}, {Revisions()}, {Step(18)}}; },
     IOP_STATE_ACTIVE, {}, false, {{kJoined, 1}, {kRunEnded, 0}}},
    {"JoiningIopsCeLinkFaulted", [] { return Script{{JoinStatus(kAck)}}; }, IOP_STATE_OFFLINE,
     {kLinkEvent}, false, {{kLinkEvent, 1}, {kRunEnded, 1}}, nullptr,
     [] {
         SetState(ELEMENT_ID_CE1, CE_STATE_READY);
         SetState(CeIopLinkId(kIop2, ELEMENT_ID_CE1), LINK_STATE_FAULTED);
     }},
    {"HandshakeRefused", [] { return Script{{Step(9)}, {JoinStatus(kAck)}}; }, IOP_STATE_FAULTED, {kHandshake},
     true, {{kHandshake, 1}, {kRunEnded, 1}}, nullptr, [] { TheBench().fhJoinAnswer = STATUS_VLX_IO_FAILURE; }},
    {"ThresholdExportWithoutMemory",
     [] {
         return Script{{Step(9)},
                       {Step(11),
                        [] {
                            // The export's own buffer fails, once.
                            ULONG bytes = 0;
                            ASSERT_EQ(FhThreshExport(nullptr, &bytes, 1), STATUS_SUCCESS);
                            auto once = std::make_shared<bool>(true);
                            sim::CurrentMachine()->pool().SetFailurePredicate([bytes, once](ULONG tag, std::size_t size) {
                                if (!*once || tag != PoolTag("Mon_") || size != bytes) return false;
                                *once = false;
                                return true;
                            });
                        }},
                       {JoinStatus(kAck)}};
     },
     IOP_STATE_OFFLINE, {kExport}, false, {{kExport, 1}, {kRunEnded, 1}}},
    {"ThresholdsChangedBeforeTheAcknowledgement",
     [] {
         return Script{{Step(9)},
                       {Step(11)},
                       {Step(14), [] { VlxFh_ThresholdEventLog(25, u"JoinTestCount", 3, 0, 1); }},
                       {JoinStatus(kAck)}};
     },
     IOP_STATE_OFFLINE, {kChanged}, false, {{kChanged, 1}, {kRunEnded, 1}, {kProtocolError, 0}},
     [](platform::Registry& reg) {
         montest::AddThreshold(reg, 25, "JoinTestCount", 5, 3600000, 1);
         // Not a protocol error: J stays Offline even where one such error would fault it.
         montest::AddThreshold(reg, 25, "JoinProtocolError", 1, 3600000, 1);
     }},
    // J's own failures come as code 7: acknowledged, J asked to shut down, counted.
    {"JoiningIopsClientFailed", [] { return Script{{Step(9)}, {JoinStatus(STATUS_VLX_JOIN_CLIENT_FAILED, 40)}}; },
     IOP_STATE_OFFLINE, {kAck}, true, {{kClient, 1}, {kRunEnded, 1}}},
    {"JoiningIopsClientFailedPastTheThreshold",
     [] { return Script{{Step(9)}, {JoinStatus(STATUS_VLX_JOIN_CLIENT_FAILED, 40)}}; }, IOP_STATE_FAULTED, {kAck},
     true, {{kClient, 1}, {kRunEnded, 1}},
     [](platform::Registry& reg) { montest::AddThreshold(reg, 25, "JoinProviderInitFailure", 1, 3600000, 1); }},
    {"JoiningIopFailedToLoadTheThresholds",
     [] { return Script{{Step(9)}, {Step(11)}, {JoinStatus(STATUS_VLX_JOIN_THRESHOLD_LOAD_FAILED, 5)}}; },
     IOP_STATE_OFFLINE, {kAck}, true, {{kLoad, 1}, {kRunEnded, 1}}},
    // A step message too short for its code is a protocol error, never read past its end.
    {"ShortStepMessage", [] { return Script{{Message(9, 12)}, {JoinStatus(kAck)}}; }, IOP_STATE_OFFLINE,
     {kProtocolError}, true, {{kProtocolError, 1}, {kRunEnded, 1}}},
    {"UnexpectedCode", [] { return Script{{Step(11)}, {JoinStatus(kAck)}}; }, IOP_STATE_OFFLINE, {kProtocolError},
     true, {{kProtocolError, 1}, {kRunEnded, 1}}},
    // A CE Active and no freeze of its links: the transfer does not begin.
    {"CesNotHeldStill",
     [] { return Script{{Step(9)}, {Step(11)}, {Step(14)}, {JoinStatus(kAck)}}; }, IOP_STATE_OFFLINE,
     {static_cast<ULONG>(STATUS_VLX_JOIN_CES_NOT_HELD)}, false,
     {{static_cast<ULONG>(STATUS_VLX_JOIN_CES_NOT_HELD), 1}, {kRunEnded, 1}}, nullptr,
     [] { SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE); }},
    // With the CE operating system up, a zero Ethernet credit word is a credit error.
    {"CreditErrorWhileTheCeOsRuns",
     [] { return Script{{Step(9)}, {Step(11)}, {Step(14)}, {Revisions(10)}, {JoinStatus(kAck)}}; },
     IOP_STATE_OFFLINE, {kCredit}, true, {{kCredit, 1}, {kRunEnded, 1}, {kJoined, 0}}, nullptr,
     [] { ScpRemoval().ceOsUp = true; },
     [](const std::vector<platform::EventLogRecord>& log) {
         // The dump words: SCSI sound, Ethernet's packed value (medium credit 0), general sound.
         CeLinkCredits credits{};
         for (ULONG& w : credits) w = 8;
         credits[10] = 0;
         const ULONG ethernet = Merge_CreditClassValue(credits, 1);
         bool found = false;
         for (const auto& r : log) {
             if (r.eventId != kCredit || r.data.size() < 12) continue;
             const std::uint8_t* end = r.data.data() + r.data.size();
             EXPECT_EQ(wire::LoadU32(end - 12), 0u);
             EXPECT_EQ(wire::LoadU32(end - 8), ethernet);
             EXPECT_EQ(wire::LoadU32(end - 4), 0u);
             found = true;
         }
         EXPECT_TRUE(found);
     }},
    {"CreditErrorPastTheThreshold",
     [] { return Script{{Step(9)}, {Step(11)}, {Step(14)}, {Revisions(10)}, {JoinStatus(kAck)}}; },
     IOP_STATE_FAULTED, {kCredit}, true, {{kCredit, 1}, {kRunEnded, 1}},
     [](platform::Registry& reg) { montest::AddThreshold(reg, 25, "ZicxCreditError", 1, 3600000, 1); },
     [] { ScpRemoval().ceOsUp = true; }},
};

class MergeScripted : public ScpBenchFixture, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeScripted, TheActiveIopEndsTheMergeAsTheJoiningIopSeesIt) {
    const MergeCase& c = GetParam();
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr, [&](platform::Registry& reg) {
        reg.SetDword(kScp, "IopAutoInit", 0);
        reg.SetDword(kScp, "IopJoinIopMessageTimer", 5);
        // The scripted IOP 18 acknowledges no management request: the merge's endings wait for it briefly.
        reg.SetDword(kScp, "ManagementAckTimer", 1);
        if (c.edit) c.edit(reg);
    });
    On(iop, [&] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        SetState(kIop2, IOP_STATE_READY);
        if (c.setup) c.setup();
        TheBench().sent.clear();
        Deliver(Step(JOIN_CODE_REQUEST));
    }, 500 * sim::kNsPerMs);
    Script script;
    On(iop, [&] { script = c.script(); }, sim::kNsPerMs);
    for (const ScriptStep& step : script) {
        On(iop, [&step] {
            if (step.before) step.before();
            Deliver(step.body);
            if (step.after) step.after();
        }, 500 * sim::kNsPerMs);
    }
    // Until the merge has ended: its flag cleared, the joining IOP in its state after it and each
    // merge status sent.
    auto ended = std::make_shared<bool>(false);
    ASSERT_TRUE(RunUntil([&] {
        Spawn(iop, 8, [ended, &c] {
            *ended = (Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE) == 0 && StateOf(kIop2) == c.joiningAfter &&
                     SentWithCode(JOIN_CODE_MERGE_STATUS).size() >= c.statuses.size() &&
                     JoinMerg().lastMergeRemovalAsked == c.removal;
        });
        RunFor(sim::kNsPerMs);
        if (!*ended) return false;
        for (const auto& [id, n] : c.events) {
            if (Count("IOP1", id) < n) return false;
        }
        return true;
    }, 30 * kSecond));
    On(iop, [&] {
        EXPECT_EQ(StateOf(kIop2), c.joiningAfter);
        EXPECT_EQ(StateOf(kIop1), IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE, 0u);
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_MERGE), 0u);
        std::vector<ULONG> statuses;
        for (const auto& body : SentWithCode(JOIN_CODE_MERGE_STATUS)) statuses.push_back(Word(body, 4));
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(JoinMerg().lastMergeRemovalAsked, c.removal);
        if (c.removal) {
            EXPECT_EQ(VsmElement().lastIopRemoval.iop, kIop2);
            EXPECT_EQ(VsmElement().lastIopRemoval.removalMode, 1u);
        }
        // The mutex is free again: a system-management element request can take it.
        EXPECT_TRUE(ExTryToAcquireFastMutex(&Scp().elementOperationMutex));
        ExReleaseFastMutex(&Scp().elementOperationMutex);
    }, sim::kNsPerMs);
    for (const auto& [id, n] : c.events) EXPECT_EQ(Count("IOP1", id), n) << std::hex << "0x" << id;
    if (c.log) c.log(SystemLog("IOP1"));
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Runs, MergeScripted, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// A completed merge answers J step by step in the protocol's order and hands over the transfer.
TEST_F(MergeScripted, ACompletedMergeAnswersInOrderWithTheTransfer) {
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScp, "IopAutoInit", 0); });
    On(iop, [] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        SetState(kIop2, IOP_STATE_READY);
        TheBench().sent.clear();
        Deliver(Step(JOIN_CODE_REQUEST));
    }, 500 * sim::kNsPerMs);
    for (auto body : {Step(9), Step(11), Step(14), Revisions(), Step(18)}) {
        On(iop, [body] { Deliver(body); }, 500 * sim::kNsPerMs);
    }
    On(iop, [] {
        std::vector<ULONG> codes;
        for (const auto& body : TheBench().sent) {
            if (Word(body, 1) >= JOIN_CODE_REQUEST && Word(body, 1) <= JOIN_CODE_JOINED) codes.push_back(Word(body, 1));
        }
        EXPECT_EQ(codes, (std::vector<ULONG>{6, 10, 12, 13, 15, 17}));
        const auto transfer = SentWithCode(JOIN_CODE_TRANSFER);
        ASSERT_EQ(transfer.size(), 1u);
        ASSERT_EQ(transfer[0].size(), kJoinTransferBytes);
        // The element-state table as it stood, J Joining in it.
        bool joining = false;
        for (ULONG i = 0; i < kJoinElementEntries; ++i) {
            const std::uint8_t* e = transfer[0].data() + JOINX_ELEMENTS + 16 * i;
            if (wire::LoadU32(e) == kIop2) joining = wire::LoadU32(e + 4) == IOP_STATE_JOINING;
        }
        EXPECT_TRUE(joining);
        // J's own revision is registered.
        EXPECT_NE(Mon_FindComponentRevision(250, kIop2), nullptr);
        EXPECT_EQ(StateOf(kIop2), IOP_STATE_ACTIVE);
    }, sim::kNsPerMs);
    EXPECT_EQ(Count("IOP1", kJoined), 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE's CeModuleStatus as the SCP queues it for the merge.
void CeAnswer(ULONG ce, ULONG result) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(12, 0);
    ASSERT_NE(p, nullptr);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, 12);
    wire::StoreU32(body + 4, CE_CONTROL_STATUS);
    wire::StoreU32(body + 8, result);
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = 12;
    p->node = ce;
    Scp_InsertQueue(SCP_QUEUE_CE_CODE48, p);
}

// With both CEs running the merge holds them still and asks them to prepare and to activate J's
// links. What was queued before a request answers nothing; a CE that answers twice, that refuses
// where its partner accepted, or that is silent while Active is reported to the fault handler,
// and the merge goes on with the answers it has.
TEST_F(MergeScripted, TheCesAnswersAreTakenPerRequestAndStrayOnesReported) {
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScp, "IopAutoInit", 0); });
    On(iop, [] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        SetState(kIop2, IOP_STATE_READY);
        SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        SetState(ELEMENT_ID_CE2, CE_STATE_ACTIVE);
        TheBench().table.RoleStatus = [](PVOID) -> ULONG { return 0x4; };  // the links hold still
        Deliver(Step(JOIN_CODE_REQUEST));
    }, 500 * sim::kNsPerMs);
    std::size_t reportsBefore = 0;
    On(iop, [] { Deliver(Step(9)); }, 500 * sim::kNsPerMs);
    On(iop, [&] {
        reportsBefore = montest::CeCommFailures().size();
        CeAnswer(ELEMENT_ID_CE1, 7);  // a late answer to something else
        Deliver(Step(11));
    }, 500 * sim::kNsPerMs);
    On(iop, [] { Deliver(Step(14)); }, 200 * sim::kNsPerMs);
    On(iop, [] {
        CeAnswer(ELEMENT_ID_CE1, 0);
        CeAnswer(ELEMENT_ID_CE1, 0);
        CeAnswer(ELEMENT_ID_CE2, 5);
    }, 2 * kSecond);
    On(iop, [] { Deliver(Revisions()); }, 3 * kSecond);
    On(iop, [] { Deliver(Step(18)); }, kSecond);
    On(iop, [&] {
        const JoinMergState& st = JoinMerg();
        EXPECT_EQ(st.freezes, 1u);
        EXPECT_EQ(st.staleAnswersReleased, 1u);
        EXPECT_EQ(st.ceLinkRequests[CE_LINK_REQUEST_PREPARE], 1u);
        EXPECT_EQ(st.ceLinkRequests[CE_LINK_REQUEST_ACTIVATE], 1u);
        EXPECT_EQ(st.ceLinkDataSent, 0u);  // nobody answered the activation
        EXPECT_EQ(StateOf(kIop2), IOP_STATE_ACTIVE);
        const std::vector<montest::CeCommFailureReport> reports = montest::CeCommFailures();
        ASSERT_GE(reports.size(), reportsBefore);
        std::vector<ULONG> targets;
        for (std::size_t i = reportsBefore; i < reports.size(); ++i) {
            // The SCP's CE activity watch reports the silent pair (node 5) on its own.
            if (reports[i].word1 == static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR)) targets.push_back(reports[i].target);
        }
        // CE1's second answer, CE2's refusal where CE1 accepted, then both silent at the activation.
        EXPECT_EQ(targets, (std::vector<ULONG>{1, 2, 1, 2}));
    }, sim::kNsPerMs);
    EXPECT_EQ(Count("IOP1", kJoined), 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A client that records the IOP-removed calls it gets.
struct RemovedCalls : platform::ImageData {
    std::vector<ULONG> iops;
};
void NoReceive(UCHAR, IopPacketDescriptor*) {}
void RecordRemoved(UCHAR, ULONG iop) { platform::CurrentImageData<RemovedCalls>().iops.push_back(iop); }

// A credit error after the transfer has begun: the CEs are told to undo (and answer), the links'
// freeze is released, and the clients hear that J is gone.
TEST_F(MergeScripted, AnUndoTellsTheCesReleasesTheFreezeAndTellsTheClients) {
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr, [](platform::Registry& reg) {
        reg.SetDword(kScp, "IopAutoInit", 0);
        reg.SetDword(kScp, "ManagementAckTimer", 1);  // the scripted IOP 18 acknowledges nothing
    });
    On(iop, [] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        SetState(kIop2, IOP_STATE_READY);
        SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        ScpRemoval().ceOsUp = true;
        MonitorClientEntry& c = Mon().clients[40];
        c.receive = NoReceive;
        c.iopRemoved = RecordRemoved;
        c.registrationState = MON_CLIENT_REGISTERED;
        TheBench().table.RoleStatus = [](PVOID) -> ULONG { return 0x4; };
        TheBench().table.LinkStatus = [](PVOID, ULONG out[4]) -> NTSTATUS {
            out[0] = out[1] = out[3] = 0;
            out[2] = 0x100;  // the links are frozen
            return STATUS_SUCCESS;
        };
        Deliver(Step(JOIN_CODE_REQUEST));
    }, 500 * sim::kNsPerMs);
    On(iop, [] { Deliver(Step(9)); }, 500 * sim::kNsPerMs);
    On(iop, [] { Deliver(Step(11)); }, 500 * sim::kNsPerMs);
    On(iop, [] { Deliver(Step(14)); }, 200 * sim::kNsPerMs);
    On(iop, [] { CeAnswer(ELEMENT_ID_CE1, 0); }, kSecond);    // prepared
    On(iop, [] { Deliver(Revisions(10)); }, 300 * sim::kNsPerMs);  // an Ethernet credit word zero
    On(iop, [] { Deliver(JoinStatus(kAck)); }, 300 * sim::kNsPerMs);
    // The undo is answered once the merge has asked for it.
    for (int i = 0; i < 200; ++i) {
        ULONG undos = 0;
        On(iop, [&undos] { undos = JoinMerg().ceLinkRequests[CE_LINK_REQUEST_UNDO]; }, 100 * sim::kNsPerMs);
        if (undos != 0) break;
    }
    On(iop, [] { CeAnswer(ELEMENT_ID_CE1, 0); }, 3 * kSecond);  // the undo taken
    On(iop, [] {
        const JoinMergState& st = JoinMerg();
        EXPECT_EQ(st.lastMergeFailure, STATUS_VLX_SCP_ZIC_CREDIT_ERROR);
        EXPECT_EQ(st.ceLinkRequests[CE_LINK_REQUEST_UNDO], 1u);
        EXPECT_EQ(st.ceLinkRequests[CE_LINK_REQUEST_ACTIVATE], 0u);
        EXPECT_EQ(st.freezeReleases, 1u);
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);
        EXPECT_EQ(platform::CurrentImageData<RemovedCalls>().iops, (std::vector<ULONG>{kIop2}));
        EXPECT_TRUE(ExTryToAcquireFastMutex(&Scp().elementOperationMutex));
        ExReleaseFastMutex(&Scp().elementOperationMutex);
    }, sim::kNsPerMs);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- The joining IOP against a scripted active IOP ------------------------------------------------

// A message from the active IOP 17 (the joining IOP's bench peer) as its transport delivers it.
void DeliverFromActive(std::vector<std::uint8_t> body) {
    wire::StoreU32(body.data() + 8, kIop1);
    wire::StoreU32(body.data() + 12, IOP_STATE_ACTIVE);
    Deliver(body);
}

std::vector<std::uint8_t> MergeStatus(NTSTATUS status, ULONG extra = 0, UCHAR autoInit = 0) {
    std::vector<std::uint8_t> body = Message(JOIN_CODE_MERGE_STATUS, kJoinStatusBytes, {static_cast<ULONG>(status), extra});
    body[JOINSTAT_AUTO_INIT] = autoInit;
    return body;
}

// The active IOP's threshold export, made on the joining IOP itself (run there); `extraLength`
// is added to the length word only.
std::vector<std::uint8_t> Thresholds(ULONG extraLength = 0) {
    ULONG bytes = 0;
    EXPECT_EQ(FhThreshExport(nullptr, &bytes, 1), STATUS_SUCCESS);
    std::vector<std::uint8_t> body = Message(JOIN_CODE_THRESHOLDS, kJoinThresholdHeaderBytes + bytes, {bytes + extraLength});
    EXPECT_EQ(FhThreshExport(body.data() + JOINTH_EXPORT, &bytes, 1), STATUS_SUCCESS);
    return body;
}

// The active IOP's transfer as the joining IOP holds its table now (run there), with CE states
// and the CE1 record's words given.
std::vector<std::uint8_t> Transfer(std::initializer_list<std::pair<ULONG, ULONG>> states, ULONG ce1MemoryKb = 0,
                                   LONGLONG clockAheadMs = 0) {
    std::vector<std::uint8_t> body = Message(JOIN_CODE_TRANSFER, kJoinTransferBytes);
    for (ULONG i = 0; i < kJoinElementEntries; ++i) {
        std::uint8_t* e = body.data() + JOINX_ELEMENTS + 16 * i;
        const ElementStateEntry& entry = Mon().elements[i];
        ULONG state = entry.state;
        if (entry.elementId == kIop1) state = IOP_STATE_ACTIVE;
        if (entry.elementId == kIop2) state = IOP_STATE_JOINING;
        for (const auto& [id, value] : states) {
            if (id == entry.elementId) state = value;
        }
        wire::StoreU32(e, entry.elementId);
        wire::StoreU32(e + 4, state);
    }
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU64(body.data() + JOINX_SYSTEM_TIME, static_cast<ULONGLONG>(now.QuadPart + clockAheadMs * 10'000));
    if (ce1MemoryKb != 0) {
        std::uint8_t* record = body.data() + JOINX_CE_RECORDS;
        wire::StoreU32(record + CEREC_MEMORY_KB, ce1MemoryKb);
        wire::StoreU32(record + CEREC_CE_NUMBER, 1);
    }
    wire::StoreU32(body.data() + JOINX_SERVICE_TIMEOUT, Scp().block[SCPW_CeVsmServiceTimeoutInterval]);
    wire::StoreU32(body.data() + JOINX_PROCESSOR_COUNT, 2);
    return body;
}

struct JoinCase {
    const char* name;
    std::function<std::vector<std::vector<std::uint8_t>>()> script;  // run on the joining IOP
    ULONG ownAfter;                   // the joining IOP's own state in its table at the end
    NTSTATUS failure;                 // the join's failure status (0: completed)
    std::vector<ULONG> statuses;      // code-7 statuses it sent
    std::vector<std::pair<ULONG, int>> events;
    std::function<void()> check = nullptr;  // on the joining IOP at the end
};

std::ostream& operator<<(std::ostream& os, const JoinCase& c) { return os << c.name; }

using Bodies = std::vector<std::vector<std::uint8_t>>;
constexpr ULONG kTakeOver = static_cast<ULONG>(STATUS_VLX_JOIN_CE_TAKEOVER_FAILED);
constexpr NTSTATUS kBusy = STATUS_VLX_SCP_PROTOCOL_BUSY;

const JoinCase kJoinCases[] = {
    {"Completes",
     [] { return Bodies{Step(6), Step(10), Step(12), Thresholds(), Transfer({}), Step(17)}; }, IOP_STATE_ACTIVE, 0,
     {}, {{kJoined, 1}, {kRunEnded, 0}},
     [] {
         std::vector<ULONG> codes;
         for (const auto& body : TheBench().sent) {
             if (Word(body, 1) >= JOIN_CODE_REQUEST && Word(body, 1) <= JOIN_CODE_JOINED) codes.push_back(Word(body, 1));
         }
         EXPECT_EQ(codes, (std::vector<ULONG>{5, 9, 11, 14, 16, 18}));
         EXPECT_EQ(StateOf(kIop1), IOP_STATE_ACTIVE);
         EXPECT_EQ(StateOf(IopLinkId(kIop1, kIop2)), LINK_STATE_ACTIVE);
         EXPECT_EQ(CeBoot_ProcessorCount(), 2u);
     }},
    // Busy: the run ends at once with the automatic initialisation the active IOP allows, and the
    // IOP starts over from Offline.
    {"ActiveIopBusy", [] { return Bodies{MergeStatus(STATUS_VLX_SCP_PROTOCOL_BUSY, 0, 1)}; }, IOP_STATE_INITIALIZING,
     kBusy, {}, {{kRunEnded, 1}},
     [] { EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].runs, 1u); }},
    {"OwnCeLinkFaultedAtTheActiveIop",
     [] { return Bodies{MergeStatus(STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE, CeIopLinkId(kIop2, 1))}; }, IOP_STATE_READY,
     STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE, {kAck}, {{kLinkEvent, 1}, {kRunEnded, 1}}},
    // CE1 is taken over (Offline, its link Ready), CE2 comes in a state the take-over does not know:
    // the join fails naming link 22, and CE1 returns to what it was.
    {"UnknownCeStateInTheTransfer",
     [] {
         return Bodies{Step(6), Step(10), Step(12), Thresholds(),
                       Transfer({{ELEMENT_ID_CE1, CE_STATE_OFFLINE}, {ELEMENT_ID_CE2, CE_STATE_SYNC_SLAVE}}),
                       MergeStatus(kAck)};
     },
     IOP_STATE_READY, STATUS_VLX_JOIN_CE_TAKEOVER_FAILED, {kTakeOver}, {{kTakeOver, 1}, {kRunEnded, 1}},
     [] {
         EXPECT_EQ(JoinMerg().lastJoinExtra, CeIopLinkId(kIop2, ELEMENT_ID_CE2));
         EXPECT_EQ(JoinMerg().ceStatesRolledBack, 1u);
         EXPECT_EQ(StateOf(CeIopLinkId(kIop2, ELEMENT_ID_CE1)), Scp().block[SCPW_Csi11State + 3]);
     }},
    // Both CEs Active: CE1 is taken over with its link made Active, but CE2's own link cannot be
    // made Active. The join fails naming link 22; CE1 and its link return to what they were.
    {"OwnCeLinkCannotBeMadeActive",
     [] {
         TheBench().refuseActiveCe = ELEMENT_ID_CE2;
         TheBench().zicPaths.clear();
         return Bodies{Step(6), Step(10), Step(12), Thresholds(),
                       Transfer({{ELEMENT_ID_CE1, CE_STATE_ACTIVE}, {ELEMENT_ID_CE2, CE_STATE_ACTIVE}}),
                       MergeStatus(kAck)};
     },
     IOP_STATE_READY, STATUS_VLX_JOIN_CE_TAKEOVER_FAILED, {kTakeOver}, {{kTakeOver, 1}, {kRunEnded, 1}},
     [] {
         EXPECT_EQ(JoinMerg().lastJoinExtra, CeIopLinkId(kIop2, ELEMENT_ID_CE2));
         EXPECT_EQ(JoinMerg().ceStatesRolledBack, 1u);
         EXPECT_NE(StateOf(ELEMENT_ID_CE1), CE_STATE_ACTIVE);
         EXPECT_EQ(StateOf(ELEMENT_ID_CE1), Scp().block[SCPW_Ce1State]);
         EXPECT_NE(StateOf(CeIopLinkId(kIop2, ELEMENT_ID_CE1)), LINK_STATE_ACTIVE);
         EXPECT_EQ(StateOf(CeIopLinkId(kIop2, ELEMENT_ID_CE1)), Scp().block[SCPW_Csi11State + 3]);
         // CE1's path went Active and was set back; CE2's was asked once and left.
         std::vector<ULONG> ce1, ce2;
         for (const auto& [node, command] : TheBench().zicPaths) (node == ELEMENT_ID_CE1 ? ce1 : ce2).push_back(command);
         ASSERT_GE(ce1.size(), 2u);
         EXPECT_EQ(ce1.front(), static_cast<ULONG>(PATH_STATE_ACTIVE));
         EXPECT_NE(ce1.back(), static_cast<ULONG>(PATH_STATE_ACTIVE));
         ASSERT_FALSE(ce2.empty());
         EXPECT_EQ(ce2.front(), static_cast<ULONG>(PATH_STATE_ACTIVE));
     }},
    // A transfer whose CE1 record is zero leaves CE1's own record; CE1's state follows the table.
    {"ZeroCe1RecordKeepsTheOwnRecord",
     [] {
         CeRecord_SetWord(ELEMENT_ID_CE1, CEREC_MEMORY_KB, 0x1234);
         return Bodies{Step(6), Step(10), Step(12), Thresholds(), Transfer({{ELEMENT_ID_CE1, CE_STATE_FAULTED}}),
                       Step(17)};
     },
     IOP_STATE_ACTIVE, 0, {}, {{kJoined, 1}},
     [] {
         EXPECT_EQ(CeRecord_Word(ELEMENT_ID_CE1, CEREC_MEMORY_KB), 0x1234u);
         EXPECT_EQ(StateOf(ELEMENT_ID_CE1), CE_STATE_FAULTED);
     }},
    {"Ce1RecordTakenOver",
     [] { return Bodies{Step(6), Step(10), Step(12), Thresholds(), Transfer({}, 0x8000), Step(17)}; },
     IOP_STATE_ACTIVE, 0, {}, {{kJoined, 1}},
     [] { EXPECT_EQ(CeRecord_Word(ELEMENT_ID_CE1, CEREC_MEMORY_KB), 0x8000u); }},
    // The active IOP's clock five seconds ahead: the time change is posted once.
    {"ActiveIopsClockApart",
     [] { return Bodies{Step(6), Step(10), Step(12), Thresholds(), Transfer({}, 0, 5000), Step(17)}; },
     IOP_STATE_ACTIVE, 0, {}, {{kJoined, 1}}, [] { EXPECT_EQ(Tod().deltaEvents, 1u); }},
    // Messages too short for their codes, and a threshold export longer than its packet, are
    // protocol errors: never read.
    {"ShortTransfer",
     [] {
         std::vector<std::uint8_t> transfer = Transfer({});
         transfer.pop_back();
         return Bodies{Step(6), Step(10), Step(12), Thresholds(), transfer, MergeStatus(kAck)};
     },
     IOP_STATE_READY, STATUS_VLX_JOIN_PROTOCOL_ERROR, {kProtocolError}, {{kProtocolError, 1}, {kRunEnded, 1}}},
    {"ThresholdExportBeyondItsPacket",
     [] { return Bodies{Step(6), Step(10), Step(12), Thresholds(1), MergeStatus(kAck)}; }, IOP_STATE_READY,
     STATUS_VLX_JOIN_PROTOCOL_ERROR, {kProtocolError}, {{kProtocolError, 1}, {kRunEnded, 1}}},
    {"ActiveIopCouldNotExport",
     [] { return Bodies{Step(6), Step(10), Step(12), MergeStatus(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED)}; },
     IOP_STATE_READY, STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, {kAck}, {{kExport, 1}, {kRunEnded, 1}}},
};

class JoinScripted : public ScpBenchFixture, public ::testing::WithParamInterface<JoinCase> {
protected:
    // IOP 18 alone, Initialized with IOP 17 active: its state step starts the join.
    sim::Machine& StartJoining(const std::function<void(platform::Registry&)>& edit = nullptr) {
        sim::Machine& iop = StartIop("IOP2", kIop2, OVIX_TWO_CES_TWO_IOPS, nullptr, [&](platform::Registry& reg) {
            reg.SetDword(kScp, "IopJoinIopMessageTimer", 5);
            reg.SetDword(kScp, "IopAutoInit", 0);  // no initialisation run of its own
            if (edit) edit(reg);
        });
        On(iop, [] {
            TheBench().sent.clear();
            Scp().activeIopId = kIop1;
            SetState(kIop1, IOP_STATE_ACTIVE);
            SetState(kIop2, IOP_STATE_INITIALIZED);
            KeSetEvent(Scp_WakeEvent(), 0, FALSE);
        }, 500 * sim::kNsPerMs);
        return iop;
    }
};

TEST_P(JoinScripted, TheJoiningIopEndsAsTheActiveIopSeesIt) {
    const JoinCase& c = GetParam();
    sim::Machine& iop = StartJoining();
    On(iop, [] { EXPECT_EQ(SentWithCode(JOIN_CODE_REQUEST).size(), 1u); }, sim::kNsPerMs);
    Bodies script;
    On(iop, [&] { script = c.script(); }, sim::kNsPerMs);
    for (const auto& body : script) On(iop, [&body] { DeliverFromActive(body); }, 500 * sim::kNsPerMs);
    // Until the join has ended: its flag cleared, this IOP in its state after it, each join status
    // sent and the events posted.
    auto ended = std::make_shared<bool>(false);
    ASSERT_TRUE(RunUntil([&] {
        Spawn(iop, 8, [ended, &c] {
            *ended = (Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE) == 0 && StateOf(kIop2) == c.ownAfter &&
                     JoinMerg().joinRuns != 0 && SentWithCode(JOIN_CODE_JOIN_STATUS).size() >= c.statuses.size();
        });
        RunFor(sim::kNsPerMs);
        if (!*ended) return false;
        for (const auto& [id, n] : c.events) {
            if (Count("IOP2", id) < n) return false;
        }
        return true;
    }, 30 * kSecond));
    On(iop, [&] {
        // A failed join starts over: Offline, then Ready, where it waits for its peer.
        EXPECT_EQ(StateOf(kIop2), c.ownAfter);
        EXPECT_EQ(JoinMerg().lastJoinFailure, c.failure);
        EXPECT_EQ(JoinMerg().joinRuns, 1u);
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE, 0u);
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_JOIN), 0u);
        std::vector<ULONG> statuses;
        for (const auto& body : SentWithCode(JOIN_CODE_JOIN_STATUS)) statuses.push_back(Word(body, 4));
        EXPECT_EQ(statuses, c.statuses);
        if (c.check) c.check();
    }, sim::kNsPerMs);
    for (const auto& [id, n] : c.events) EXPECT_EQ(Count("IOP2", id), n) << std::hex << "0x" << id;
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Runs, JoinScripted, ::testing::ValuesIn(kJoinCases),
                         [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

// With IopJoinTimers 0 a silent active IOP is waited for until it leaves service.
TEST_F(JoinScripted, WithoutTimersASilentActiveIopIsAwaitedUntilItLeavesService) {
    sim::Machine& iop = StartJoining([](platform::Registry& reg) { reg.SetDword(kScp, "IopJoinTimers", 0); });
    On(iop, [] { DeliverFromActive(Step(6)); }, 60 * kSecond);
    On(iop, [] {
        EXPECT_EQ(StateOf(kIop2), IOP_STATE_JOINING);
        EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE, 0u);
        SetState(kIop1, IOP_STATE_OFFLINE);
    }, 2 * kSecond);
    On(iop, [] {
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_JOIN_MERGE, 0u);
        EXPECT_NE(StateOf(kIop2), IOP_STATE_JOINING);
        EXPECT_EQ(ScpSm().threads[SCP_THREAD_JOIN].ends, 1u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
