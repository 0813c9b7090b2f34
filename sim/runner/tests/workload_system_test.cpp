// The guest workload on a CE that runs its own operating system and the real CE transport: its
// records reach both IOPs in order, the same on both, each answered once on the CE, in a system of
// one CE and two IOPs (OvixType 1, ordinary mode) and in the default system (single-processor
// lockstep), whose orderly shutdowns finish; an IOP lost halfway does not lose or repeat a
// record; and one seed gives one run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/guest_runtime.h"
#include "platform/zic/card.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "include/syserr.h"
#include "sim/runner/tests/fh_history.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "platform/nt/ex.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "src/cex/cex.h"
#include "src/cex/cex_state.h"
#include "src/mon/mon/mon.h"
#include "src/zicx/zicx.h"

namespace {

class Workload : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The default system with the real CE transport in `folder` (its CEs in single-processor
    // lockstep), the running CE refusing the synchronisation (the HAL's hard status bit 0), so
    // that it runs the workload alone and the other CE stays Ready (the pair's runs are
    // lockstep_pair_system_test's); with `oneCe`, the system of one CE and two IOPs in ordinary
    // mode: CE2's folder removed, OvixType 1 on both IOPs and CE1 an ordinary CE of two processors
    // (the lockstep system of one CE is single_lockstep_system_test's).
    static void Make(const std::filesystem::path& folder, bool oneCe) {
        if (oneCe) {
            ASSERT_NO_FATAL_FAILURE(vlxtest::MakeOneCeSystem(folder, "Mode=ordinary\nProcessorCount=2\n"));
            return;
        }
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            // A later line of the file holds over an earlier one.
            std::ofstream model(folder / ce / "ce-model.txt", std::ios::app);
            model << "SynchRefuse=0x1,0x0,0x0\n";
            ASSERT_TRUE(model.good());
        }
    }
    // The system as vlxsim runs it.
    void Start(bool oneCe) {
        folder_ = dir() / "sys";
        ASSERT_NO_FATAL_FAILURE(Make(folder_, oneCe));
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    void Act(const std::string& what, const std::string& target, sim::TimeNs in = sim::kNsPerMs) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + in) + "ns", what, target, a, error)) << error;
        vlxsim_->Schedule({a});
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    workload::RedirectorCounts Ce1() { return workload::RedirectorCountsOf(M("CE1")); }

    // The records an IOP's responder logged, in order: their sequence numbers, and what each said.
    std::vector<ULONG> Records(const char* iop, std::vector<std::string>* texts = nullptr) {
        std::vector<ULONG> seqs;
        for (const std::string& line : M(iop).DebugLines()) {
            const std::size_t at = line.find("workload record seq=");
            unsigned seq = 0;
            if (at == std::string::npos || std::sscanf(line.c_str() + at, "workload record seq=%u", &seq) != 1) continue;
            seqs.push_back(seq);
            if (texts != nullptr) texts->push_back(line.substr(at));
        }
        return seqs;
    }
    // Whether `seqs` runs 1, 2, 3, ... without a gap or a repeat.
    static ::testing::AssertionResult InOrder(const std::vector<ULONG>& seqs) {
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            if (seqs[i] != i + 1) {
                return ::testing::AssertionFailure() << "record " << i << " has sequence " << seqs[i];
            }
        }
        return ::testing::AssertionSuccess();
    }
    std::size_t Lines(const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].text.find(text) != std::string::npos;
        return n;
    }
    ULONG State(const char* iop, ULONG element) {
        ULONG s = 0;
        bool read = false;
        Spawn(M(iop), 8, [&] {
            s = Mon_StateOf(element);
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return s;
    }
    ULONG DiscardableAt(const char* iop) {
        ULONG n = 0;
        bool read = false;
        Spawn(M(iop), 8, [&] {
            if (ZicxState* z = ZicxCurrent()) n = z->counters.recvDiscardablePkts;
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return n;
    }
    void RunUntilWorkloadStarts() {
        ASSERT_TRUE(RunUntil([&] { return M("CE1").IsRunning() && Ce1().completed >= 1; }, 120 * sim::kNsPerSec))
            << "the workload's first record was not answered";
    }
};

// One CE and two IOPs in ordinary mode for 100 virtual seconds of records: in order and the same
// on both IOPs, each answered once on the CE, with no compare error and no SYSERR record, and the
// quantum statistics counted as discardable about once a second. The timeline notes CE1's quanta
// once, 1000 us each and 500,000 cycles of its 500 MHz processor.
TEST_F(Workload, OneCeRunsItsWorkloadAgainstBothIops) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    std::size_t quantaNotes = 0;
    for (const auto& t : world_->Timeline()) {
        quantaNotes += t.machine == "CE1" && t.text == "CE transport: ordinary quanta every 1000 us, 500000 cycles per quantum";
    }
    EXPECT_EQ(quantaNotes, 1u);
    const std::size_t from = world_->Timeline().size();
    const ULONG discardable[2] = {DiscardableAt("IOP1"), DiscardableAt("IOP2")};
    const ULONG first = Ce1().completed;
    RunFor(100 * sim::kNsPerSec);  // the span is the point: 100 virtual seconds of records
    const workload::RedirectorCounts ce = Ce1();
    // About one record every 10 ms.
    EXPECT_GE(ce.completed - first, 8000u);
    EXPECT_LE(ce.completed - first, 10100u);
    EXPECT_EQ(ce.unexpected, 0u);
    EXPECT_EQ(ce.failed, 0u);
    EXPECT_EQ(ce.refused, 0u);
    std::vector<std::string> said1, said2;
    const std::vector<ULONG> iop1 = Records("IOP1", &said1), iop2 = Records("IOP2", &said2);
    EXPECT_TRUE(InOrder(iop1));
    EXPECT_TRUE(InOrder(iop2));
    EXPECT_TRUE(said1 == said2) << "both IOPs got the same records";
    // Every record answered on the CE reached both IOPs; one more may be on its way.
    EXPECT_GE(iop1.size(), ce.completed);
    EXPECT_LE(iop1.size(), ce.completed + 1);
    EXPECT_EQ(iop1.size(), iop2.size());
    EXPECT_EQ(ce.lastSequence, ce.completed);
    EXPECT_EQ(Lines("SYSERR", from), 0u);
    EXPECT_EQ(Lines("CE transport: ordinary quanta every 1000 us, 500000 cycles per quantum"), 1u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
    }
    for (int i = 0; i < 2; ++i) {
        const ULONG got = DiscardableAt(i == 0 ? "IOP1" : "IOP2") - discardable[i];
        EXPECT_GE(got, 90u) << "IOP" << i + 1;
        EXPECT_LE(got, 110u) << "IOP" << i + 1;
    }
}

// A request to the responder too short to hold a record is answered with an error and no data;
// the workload's records go on meanwhile.
struct ShortRequester {
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    LIST_ENTRY sendList;
    KSPIN_LOCK sendLock;
    UCHAR message[4];
    UCHAR response[workload::kRecordBytes];
    ULONG answered;
    ULONG status;
    ULONG data1Length;
};
void ShortAnswered(ULONG context) {
    auto* r = static_cast<ShortRequester*>(MmCeHostFromGuest(context, sizeof(ShortRequester)));
    while (PLIST_ENTRY e = CexListRemoveHead(&r->receiveList, &r->receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const TransactionHeader t = CexGetTransactionHeader(pd);
        r->status = static_cast<ULONG>(t.status);
        r->data1Length = t.data1Length;
        ++r->answered;
        VlxCex_DeallocatePacketDescriptor(pd);
    }
}

TEST_F(Workload, ARequestTooShortForARecordIsAnsweredWithAnError) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    constexpr UCHAR kTestClient = 40;
    ShortRequester* r = nullptr;
    bool sent = false;
    Spawn(M("CE1"), 8, [&] {
        r = static_cast<ShortRequester*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ShortRequester), PoolTag("WkTs")));
        ASSERT_NE(r, nullptr);
        std::memset(r, 0, sizeof *r);
        InitializeListHead(&r->receiveList);
        InitializeListHead(&r->sendList);
        KeInitializeSpinLock(&r->receiveLock);
        KeInitializeSpinLock(&r->sendLock);
        const ULONG context = MmCeGuestAddress(r);
        ASSERT_EQ(VlxCex_RegisterClient(kTestClient, 0, &ShortAnswered, context, &r->receiveList, &r->receiveLock,
                                        [](ULONG) {}, context, &r->sendList, &r->sendLock),
                  STATUS_SUCCESS);
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        ASSERT_NE(pd, nullptr);
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = static_cast<ULONG>(TransactionHeader::kSize) + sizeof r->message;
        h.xrn = Xrn{workload::kWorkloadProviderId, kTestClient, 0, 1};
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.transactionMessageId = workload::kTransactionId;
        t.data1Length = sizeof r->message;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->message), sizeof r->message, {0, 0}};
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(r->response), sizeof r->response, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        sent = true;
    });
    ASSERT_TRUE(RunUntil([&] { return sent; }));
    const ULONG before = Ce1().completed;
    ASSERT_TRUE(RunUntil([&] { return r->answered == 1; }, 5 * sim::kNsPerSec));
    EXPECT_EQ(r->status, static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(r->data1Length, 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        std::size_t said = 0;
        for (const std::string& line : M(iop).DebugLines()) said += line.find("a request of 4 message bytes holds no record") != std::string::npos;
        EXPECT_EQ(said, 1u) << iop;
    }
    ASSERT_TRUE(RunUntil([&] { return Ce1().completed > before + 10; }));
    EXPECT_EQ(Ce1().unexpected, 0u);
    EXPECT_TRUE(InOrder(Records("IOP1")));
}

// The record service reads a record only from a buffer of 16 to 64 bytes wholly in the CE's RAM,
// and sends nothing for another; the workload goes on.
TEST_F(Workload, TheRecordServiceTakesOnlyABufferWhollyInTheCesMemory) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    sim::Machine& ce = M("CE1");
    const ULONG ramEnd = platform::guest::kSystemBase + static_cast<ULONG>(ce.physicalMemory()->Size());
    struct Case {
        const char* what;
        ULONG buffer;
        ULONG length;
        NTSTATUS answer;
    };
    const Case cases[] = {
        {"too short for a record", 0, 8, STATUS_INVALID_PARAMETER},
        {"longer than a record's buffer", 0, workload::kMaxRecordBuffer + 1, STATUS_INVALID_PARAMETER},
        {"below the kernel's map", 0x7FFFF000, 16, STATUS_ACCESS_VIOLATION},
        {"running past the end of RAM", ramEnd - 8, 16, STATUS_ACCESS_VIOLATION},
        {"beyond RAM", ramEnd + 0x1000, 16, STATUS_ACCESS_VIOLATION},
        {"a good buffer while a record is out", 0, 16, platform::guest::STATUS_DEVICE_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A few instructions in the CE's pool that call the service with the case's buffer and return.
        ULONG answer = 0;
        bool done = false;
        const ULONG sentBefore = Ce1().sent;
        ASSERT_TRUE(RunUntil([&] { return platform::guest::SystemServiceWaits(ce); }));
        Spawn(ce, 8, [&] {
            auto* code = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("WkTs")));
            ASSERT_NE(code, nullptr);
            const ULONG scratch = MmCeGuestAddress(code) + 32;
            const ULONG buffer = c.buffer != 0 ? c.buffer : scratch;
            std::uint8_t* p = code;
            auto put32 = [&](std::uint8_t op, ULONG v) {
                *p++ = op;
                wire::StoreU32(p, v);
                p += 4;
            };
            put32(0xB8, workload::kRecordService);  // mov eax
            put32(0xBA, buffer);                    // mov edx
            put32(0xB9, c.length);                  // mov ecx
            *p++ = 0xCD;                            // int 0x2E
            *p++ = 0x2E;
            *p++ = 0xC3;                            // ret
            cpu::SimCpu& cpu = cpu::CeProcessor::Find(ce)->cpu();
            cpu::CpuState st = cpu.State();
            const bool halted = st.halted;
            st.halted = false;
            cpu.SetState(st);
            const cpu::CallGuestResult r =
                cpu.CallGuest(MmCeGuestAddress(code), {}, platform::guest::kSystemBase + platform::guest::kIdleCode, 10'000);
            st = cpu.State();
            st.halted = halted;
            cpu.SetState(st);
            ExFreePool(code);
            ASSERT_TRUE(r.ok);
            answer = r.eax;
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
        EXPECT_EQ(answer, static_cast<ULONG>(c.answer));
        EXPECT_EQ(Ce1().sent, sentBefore) << "nothing was sent";
    }
    const ULONG before = Ce1().completed;
    ASSERT_TRUE(RunUntil([&] { return Ce1().completed > before + 10; }));
    EXPECT_EQ(Ce1().unexpected, 0u);
    EXPECT_EQ(Ce1().failed, 0u);
    EXPECT_TRUE(InOrder(Records("IOP1")));
}

// IOP2 powered off halfway: the records go on through IOP1 alone, none lost or answered twice. The
// record out at the loss waits until IOP1 has removed IOP2 (its silence takes seconds to show)
// and the CE has acknowledged IOP1's client flush; IOP1 then answers it again, alone.
TEST_F(Workload, RecordsGoOnThroughOneIopWhenTheOtherIsPoweredOff) {
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    RunFor(20 * sim::kNsPerSec);  // the span is the point: records before the loss
    ASSERT_NO_FATAL_FAILURE(Act("power-off", "IOP2"));
    ASSERT_TRUE(RunUntil([&] { return !M("IOP2").IsRunning(); }));
    const std::size_t iop2AtLoss = Records("IOP2").size();
    ASSERT_TRUE(RunUntil([&] { return Lines("event 0x47D40010") != 0; }, 60 * sim::kNsPerSec)) << "IOP1 kept IOP2";
    const ULONG atLoss = Ce1().completed;
    RunFor(20 * sim::kNsPerSec);  // the span is the point: records after the loss
    const workload::RedirectorCounts ce = Ce1();
    const workload::WorkloadResponderCounts iop1Responder = workload::ResponderCountsOf(M("IOP1"));
    EXPECT_EQ(iop1Responder.flushes, 1u);
    EXPECT_GE(iop1Responder.answeredAgain, 1u) << "the record out at the loss";
    EXPECT_TRUE(M("CE1").IsRunning());
    EXPECT_GE(ce.completed - atLoss, 1500u) << "the records went on";
    EXPECT_EQ(ce.unexpected, 0u);
    EXPECT_EQ(ce.failed, 0u);
    EXPECT_EQ(ce.lastSequence, ce.completed);
    const std::vector<ULONG> iop1 = Records("IOP1");
    EXPECT_TRUE(InOrder(iop1));
    EXPECT_GE(iop1.size(), ce.completed);
    EXPECT_LE(iop1.size(), ce.completed + 1);
    EXPECT_LE(Records("IOP2").size(), iop2AtLoss);
    EXPECT_EQ(State("IOP1", ELEMENT_ID_CE1), CE_STATE_ACTIVE);
}

// CE1 runs the workload; the IOPs' automatic synchronisation asks CE1, which refuses it once (a
// hard refusal, which each IOP records as its reason, 0xC7D4008F), and CE2 stays Ready beside it.
TEST_F(Workload, ALockstepCeThatRefusesTheSynchronisationRunsItAlone) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    ASSERT_TRUE(RunUntil([&] { return Lines("event 0xC7D4008F") >= 2; }, 60 * sim::kNsPerSec));
    const ULONG before = Ce1().completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: no second request, records go on
    EXPECT_EQ(Lines("event 0xC7D4008F"), 2u) << "one refusal, recorded by each IOP";
    EXPECT_GE(Ce1().completed - before, 800u);
    EXPECT_EQ(Ce1().unexpected, 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_READY) << iop;
    }
}

// The orderly shutdowns with the workload running: of the CE operating system (181030), and of
// the whole system with the IOPs restarting (181029) or powering off (181040). Each ends the CE
// operating system on both IOPs with no bug-check stop, and the whole system's stops its IOPs.
struct ShutdownCase {
    const char* request;
    const char* iopLine;  // what each IOP's timeline says at its end; null: the IOPs stay up
};

class WorkloadShutdown : public Workload, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(WorkloadShutdown, Finishes) {
    const ShutdownCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act(std::string("request=") + c.request + ",flags=0", "IOP1"));
    ASSERT_TRUE(RunUntil([&] {
        std::size_t down = 0;
        for (const auto& t : world_->Timeline()) down += t.text.find("event 0x87D40019") != std::string::npos;
        return down >= 2;
    }, 30 * sim::kNsPerSec)) << "the CE operating system did not end on both IOPs";
    if (c.iopLine != nullptr) {
        ASSERT_TRUE(RunUntil([&] {
            for (const char* iop : {"IOP1", "IOP2"}) {
                bool said = false;
                for (std::size_t i = from; i < world_->Timeline().size(); ++i) {
                    said |= world_->Timeline()[i].machine == iop && world_->Timeline()[i].text.find(c.iopLine) != std::string::npos;
                }
                if (!said) return false;
            }
            return true;
        }, 30 * sim::kNsPerSec));
    }
    EXPECT_EQ(Lines("event 0x87D40079", from), 0u);
    for (const char* m : {"IOP1", "IOP2", "CE1"}) EXPECT_FALSE(M(m).LastBugCheck().has_value()) << m;
    // The default CE ran in lockstep, where the shutdown reached it through its transport alone.
    EXPECT_GE(Lines("CE transport: lockstep quanta of 1152000 instructions"), 1u);
    EXPECT_EQ(Lines("nondeterministic entry"), 0u);
}

// A lockstep CE's restart at the end of its operating system's shutdown: its HAL's HAL_RESET
// record (slot 2, before the restart) is the only one each IOP's fault handler receives; the CE
// model, which plays the HAL only for a scripted CE, sends none.
TEST_F(Workload, ALockstepCesRestartGivesEachIopOneHalResetRecord) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("request=181030,flags=0", "IOP1"));
    // Until CE1 is booted again, long after its record was handled.
    ASSERT_TRUE(RunUntil([&] { return Lines("event 0x47D4000D", from) >= 2; }, 60 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        std::string error;
        const std::vector<vlxtest::FhEvent> events =
            vlxtest::ReadFhHistory(folder_ / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl", error);
        ASSERT_TRUE(error.empty()) << iop << ": " << error;
        std::size_t resets = 0;
        for (const vlxtest::FhEvent& e : events) resets += e.Count(HAL_RESET);
        EXPECT_EQ(resets, 1u) << iop;
    }
    std::size_t relayed = 0, modelSent = 0;
    for (const std::string& line : M("CE1").DebugLines()) {
        relayed += line.find("HalVlx: HAL_RESET routine=2 relayed") != std::string::npos;
        modelSent += line.find("tx HalReset") != std::string::npos;
    }
    EXPECT_EQ(relayed, 1u);
    EXPECT_EQ(modelSent, 0u);
}

// The operator's shutdown of a lockstep CE from outside is refused with a line saying how its
// operating system is shut down; the CE goes on with its records, and no entry guard trips.
TEST_F(Workload, AShutdownFromOutsideOfALockstepCeIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(RunUntilWorkloadStarts());
    ASSERT_NO_FATAL_FAILURE(Act("shutdown", "CE1"));
    ASSERT_TRUE(RunUntil([&] { return Lines("shutdown refused: the CE runs in lockstep") == 1; }));
    const ULONG atRefusal = Ce1().completed;
    ASSERT_TRUE(RunUntil([&] { return Ce1().completed >= atRefusal + 5; }, 30 * sim::kNsPerSec));
    EXPECT_TRUE(M("CE1").IsRunning());
    EXPECT_FALSE(M("CE1").LastBugCheck().has_value());
    EXPECT_EQ(Lines("nondeterministic entry"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, WorkloadShutdown,
                         ::testing::Values(ShutdownCase{"181030", nullptr},
                                           ShutdownCase{"181029", "restarted by its system-management service"},
                                           ShutdownCase{"181040", "powered off by its system-management service"}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& i) { return std::string("Request") + i.param.request; });

// Two runs of one system with one seed give one trace hash, the workload's records and their
// answers included; also with IOP2 powered off while the records run, its flush and the answers
// given again included.
TEST_F(Workload, OneSeedOneRun) {
    for (const bool powerOff : {false, true}) {
        SCOPED_TRACE(powerOff ? "IOP2 powered off at 10 s" : "no fault");
        std::uint64_t hash[2] = {0, 0};
        ULONG records[2] = {0, 0};
        for (int run = 0; run < 2; ++run) {
            const std::filesystem::path folder = dir() / ("sys" + std::to_string(powerOff) + std::to_string(run));
            ASSERT_NO_FATAL_FAILURE(Make(folder, true));
            std::vector<vlxsim::MachineEntry> entries;
            std::string error;
            ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
            // The system outlives its world: the world's events refer to its models and cables.
            vlxsim::AssembledSystem system(entries);
            ASSERT_TRUE(system.LoadModels(error)) << error;
            auto world = std::make_unique<sim::World>(7);
            system.Assemble(*world);
            if (powerOff) {
                vlxsim::Action a;
                ASSERT_TRUE(vlxsim::ParseAction("10s", "power-off", "IOP2", a, error)) << error;
                system.Schedule({a});
            }
            system.PowerOn();
            // The span is the point: the runs are compared at one instant (IOP1 removes IOP2 some
            // seconds after its power-off, then flushes).
            world->RunFor((powerOff ? 30 : 25) * sim::kNsPerSec);
            records[run] = workload::RedirectorCountsOf(*world->FindMachine("CE1")).completed;
            if (powerOff) {
                EXPECT_EQ(workload::ResponderCountsOf(*world->FindMachine("IOP1")).flushes, 1u);
            }
            hash[run] = world->TraceValue();
            world.reset();
        }
        EXPECT_GT(records[0], 0u) << "the workload ran";
        EXPECT_EQ(records[0], records[1]);
        EXPECT_EQ(hash[0], hash[1]);
    }
}

}  // namespace<< "the workload's first record was not answered";
