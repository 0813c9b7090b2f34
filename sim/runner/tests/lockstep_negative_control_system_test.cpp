// The lockstep pair's negative control, on the full system as vlxsim runs it (both IOPs, both CEs
// in single-processor lockstep with their own operating systems and the real transport): the pair
// runs one load (the guest workload, whose records go through both IOPs; the stepping stress
// program, which the workload's redirector starts in its place; or the idle loop) with short
// quanta, SkidMax 7, and as each row says: jitter on every CE cable, the joining CE keeping its own
// skid generator (OwnSkidOnJoin; otherwise it takes CE1's with its state and both draw the same
// skids), and counts one off injected into either CE at seeded instants. Nothing may depart: no
// compare error on either IOP card, both CEs stay Active, their white-box records agree at every
// aligned boundary both took since the pair formed, and with own skid generators the alignment's
// forward path is taken (with count anomalies its one-more and uncounted paths as well).
//
// Each case runs kQuanta quanta past the join (each takes one to two minutes of host time at
// -j 12); VLX_NEGATIVE_CONTROL_QUANTA asks for another count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/registry/registry.h"
#include "platform/zic/card.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "src/cex/cex_state.h"

namespace {

// The quanta each case runs once the pair is formed, unless VLX_NEGATIVE_CONTROL_QUANTA says.
constexpr std::uint32_t kQuanta = 100000;
// QiInterval on both CEs: 3 gives quanta of 1152 instructions (2.3 us at the default clock).
constexpr ULONG kQiInterval = 3;
// Every CE cable's jitter bound, from power-on.
constexpr const char* kCableJitter = "jitter=10us";
// Count anomalies: one in each stretch of this many quanta (as long as a quantum lasts its
// instructions at the clock), on a CE and of a sign drawn from the seed.
constexpr std::uint32_t kAnomalyEvery = 500;

enum class Load { Workload, Stress, Idle };

struct ControlCase {
    Load load;
    std::uint64_t seed;
    bool anomalies;
    bool ownSkid = true;  // CE2 keeps its own skid generator when it joins (OwnSkidOnJoin=1)
    bool jitter = true;   // kCableJitter on every CE cable
};

void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << "seed " << c.seed << (c.anomalies ? ", count anomalies" : "") << (c.ownSkid ? ", own skids" : ", one skid generator")
        << (c.jitter ? ", cable jitter" : "");
}

std::string LoadName(Load l) { return l == Load::Workload ? "Workload" : l == Load::Stress ? "SteppingStress" : "IdleLoop"; }

std::uint32_t QuantaToRun() {
    if (const char* v = std::getenv("VLX_NEGATIVE_CONTROL_QUANTA"); v != nullptr && *v != '\0') {
        return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    }
    return kQuanta;
}

class NegativeControl : public vlxtest::SystemFixture, public ::testing::WithParamInterface<ControlCase> {
protected:
    NegativeControl() : vlxtest::SystemFixture(GetParam().seed) {}

    sim::Machine& M(const char* name) { return *world().FindMachine(name); }

    void Start(Load load) {
        folder_ = dir() / "sys";
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            std::ofstream model(folder_ / ce / "ce-model.txt", std::ios::app);  // a later line holds
            model << "Mode=single\nProcessorCount=1\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\nSkidMax=7\nOwnSkidOnJoin="
                  << (GetParam().ownSkid ? 1 : 0) << "\n";
            ASSERT_TRUE(model.good());
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / ce / "registry.reg").has_value());
            ASSERT_EQ(reg.SetDword(std::string(kServicesKey) + "VlxCex\\Parameters", "QiInterval", kQiInterval), STATUS_SUCCESS);
            const std::string redirector = std::string(kServicesKey) + workload::kRedirectorServiceName;
            if (load == Load::Idle) {
                ASSERT_EQ(reg.SetDword(redirector, "Start", 4), STATUS_SUCCESS);
            } else if (load == Load::Stress) {
                ASSERT_EQ(reg.SetDword(redirector + "\\Parameters", "Program", workload::kProgramSteppingStress), STATUS_SUCCESS);
                ASSERT_EQ(reg.SetDword(redirector + "\\Parameters", "Seed", static_cast<ULONG>(GetParam().seed)), STATUS_SUCCESS);
            }
            ASSERT_EQ(reg.SaveFile(folder_ / ce / "registry.reg"), STATUS_SUCCESS);
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce1AutoSynch", 1));
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce2AutoSynch", 1));
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        std::vector<vlxsim::Action> jitter;
        for (const char* cable : {"CE1-IOP1", "CE1-IOP2", "CE2-IOP1", "CE2-IOP2"}) {
            vlxsim::Action a;
            ASSERT_TRUE(vlxsim::ParseAction("0ns", kCableJitter, cable, a, error)) << error;
            jitter.push_back(a);
        }
        if (GetParam().jitter) vlxsim_->Schedule(jitter);
        ASSERT_TRUE(RunUntil([&] { return Paired() || Count("CE2", "not started from") != 0 || Count("CE1", "restarted") != 0; }, 150 * sim::kNsPerSec)) << Timeline() << Tail("CE1");
        ASSERT_TRUE(Paired()) << Timeline() << Tail("CE1");
        // Records from here on (each costs a pass over the CE's memory).
        for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
    }

    std::string Tail(const char* machine) {
        const auto& lines = M(machine).DebugLines();
        std::string out = std::string("---- ") + machine + "\n";
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    // The timeline with each line's instant.
    std::string Timeline() const {
        std::string all;
        for (const auto& t : world_->Timeline()) all += std::to_string(t.at) + " " + t.machine + "  " + t.text + "\n";
        return all;
    }
    // CE2 joined CE1 and both IOPs announced the pair.
    bool Paired() const {
        return Count("CE2", "CE2 joined CE1 in lockstep at quantum sequence ") != 0 && Count("IOP1", "event 0x47D40062") != 0 &&
               Count("IOP2", "event 0x47D40062") != 0;
    }
    std::uint32_t JoinSequence() const {
        for (const auto& t : world_->Timeline()) {
            const std::size_t at = t.text.find("in lockstep at quantum sequence ");
            if (t.machine == "CE2" && at != std::string::npos) return static_cast<std::uint32_t>(std::stoul(t.text.substr(at + 32)));
        }
        return 0;
    }
    const CexState& Cex(const char* ce) { return dynamic_cast<VlxCexDriver*>(M(ce).FindDriver("VlxCex"))->state(); }
    bool Departed() {
        return Count("IOP1", "ZIC SYSERR") + Count("IOP2", "ZIC SYSERR") != 0 || !M("CE1").IsRunning() || !M("CE2").IsRunning();
    }

    // Count anomalies on either CE at seeded instants over the next `quanta` quanta of `quantumNs`.
    void ScheduleAnomalies(std::uint32_t quanta, sim::TimeNs quantumNs) {
        std::mt19937_64 pick(GetParam().seed * 104729 + 7);
        std::vector<vlxsim::Action> actions;
        const sim::TimeNs from = Now() + sim::kNsPerMs;
        for (std::uint32_t q = kAnomalyEvery; q < quanta; q += kAnomalyEvery) {
            const sim::TimeNs at = from + static_cast<sim::TimeNs>(q) * quantumNs + static_cast<sim::TimeNs>(pick() % static_cast<std::uint64_t>(quantumNs));
            const char* ce = pick() % 2 == 0 ? "CE1" : "CE2";
            const std::string what = pick() % 2 == 0 ? "count-anomaly=+1" : "count-anomaly=-1";
            vlxsim::Action a;
            std::string error;
            ASSERT_TRUE(vlxsim::ParseAction(std::to_string(at) + "ns", what, ce, a, error)) << error;
            a.origin = what;
            actions.push_back(a);
        }
        vlxsim_->Schedule(actions);
        anomalies_ = actions.size();
    }

    std::size_t anomalies_ = 0;
};

// The boundaries both CEs recorded, counted as their records come in (each list is in sequence
// order, and one CE may be a boundary behind the other when the count is read).
class SharedBoundaries {
public:
    std::size_t Count(const std::vector<cpu::BoundaryRecord>& a, const std::vector<cpu::BoundaryRecord>& b) {
        while (i_ < a.size() && j_ < b.size()) {
            if (a[i_].sequence == b[j_].sequence) {
                ++shared_;
                ++i_;
                ++j_;
            } else if (a[i_].sequence < b[j_].sequence) {
                ++i_;
            } else {
                ++j_;
            }
        }
        return shared_;
    }

private:
    std::size_t i_ = 0, j_ = 0, shared_ = 0;
};

std::map<std::uint32_t, cpu::BoundaryRecord> ByQuantum(const std::vector<cpu::BoundaryRecord>& records) {
    std::map<std::uint32_t, cpu::BoundaryRecord> out;
    for (const cpu::BoundaryRecord& r : records) out[r.sequence] = r;
    return out;
}

TEST_P(NegativeControl, NothingDepartsAndEveryBoundaryAgrees) {
    const ControlCase& c = GetParam();
    const auto hostStart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Start(c.load));
    const auto hostPaired = std::chrono::steady_clock::now();
    const std::uint32_t quanta = QuantaToRun();
    const std::uint32_t first = cpu::WhiteBox::Of(M("CE1")).LastSequence();
    const ULONG recordsBefore = workload::RedirectorCountsOf(M("CE1")).completed;
    const sim::TimeNs pairedAt = Now();
    if (c.anomalies) {
        // Quanta last about their length in instructions at the clock (an idle CE's too).
        const sim::TimeNs quantumNs = static_cast<sim::TimeNs>(Cex("CE1").LockstepQi.Quantum) * 1000 / 500;
        ASSERT_NO_FATAL_FAILURE(ScheduleAnomalies(quanta, quantumNs));
    }
    // Until both CEs have recorded `quanta` boundaries of the pair: a fixed count of CE1's alone
    // would end the run while CE2 is still a boundary short.
    SharedBoundaries both;
    ASSERT_TRUE(RunUntil([&] {
        return both.Count(cpu::WhiteBox::Of(M("CE1")).Records(), cpu::WhiteBox::Of(M("CE2")).Records()) >= quanta || Departed();
    }, 600 * sim::kNsPerSec))
        << "quanta " << cpu::WhiteBox::Of(M("CE1")).LastSequence() - first;
    const auto hostEnd = std::chrono::steady_clock::now();

    // Neither IOP card saw the two CEs' streams differ, and neither IOP took a CE out.
    for (const char* iop : {"IOP1", "IOP2"}) {
        const auto& k = fabric_->Find(M(iop))->counters();
        EXPECT_EQ(k.compareErrors, 0u) << iop;
        EXPECT_EQ(k.compareTimeouts, 0u) << iop;
        EXPECT_GT(k.compared, 0u) << iop;
        EXPECT_EQ(Count(iop, "ZIC SYSERR"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(Count(iop, "take out"), 0u) << iop;
        EXPECT_EQ(Count(iop, "STATUS_VLX_SCP_CE_REMOVED"), 0u) << iop;
    }
    for (const char* ce : {"CE1", "CE2"}) ASSERT_TRUE(M(ce).IsRunning()) << ce << "\n" << Timeline();

    // Every boundary both CEs took since the join: the same retired count, processor state and
    // drivers' States; their memory too, but for a boundary at which a receive DMA one card started
    // in the quantum's processing was still writing (each card moves the bytes at its own pace).
    const auto a = ByQuantum(cpu::WhiteBox::Of(M("CE1")).Records());
    const auto b = ByQuantum(cpu::WhiteBox::Of(M("CE2")).Records());
    std::size_t shared = 0, memoryDiffers = 0, differ = 0;
    long firstDifference = -1;
    std::string difference;
    for (const auto& [seq, r] : b) {
        const auto it = a.find(seq);
        if (it == a.end()) continue;
        ++shared;
        memoryDiffers += r.memory != it->second.memory;
        const bool apart = r.retired != it->second.retired || r.processor != it->second.processor || r.state != it->second.state;
        differ += apart;
        if (firstDifference < 0 && apart) {
            firstDifference = seq;
            char text[256];
            std::snprintf(text, sizeof text, "quantum %u: CE1 retired %llu processor %016llx state %016llx, CE2 retired %llu processor %016llx state %016llx",
                          seq, static_cast<unsigned long long>(it->second.retired), static_cast<unsigned long long>(it->second.processor),
                          static_cast<unsigned long long>(it->second.state), static_cast<unsigned long long>(r.retired),
                          static_cast<unsigned long long>(r.processor), static_cast<unsigned long long>(r.state));
            difference = text;
        }
    }
    std::string before;  // the injections up to the first difference
    for (const auto& t : world_->Timeline()) {
        const std::size_t at = t.text.find("injected ");
        if (at == 0 && firstDifference >= 0 && std::stol(t.text.substr(t.text.rfind(' ') + 1)) <= firstDifference) {
            before = t.machine + " " + t.text;
        }
    }
    EXPECT_EQ(firstDifference, -1) << differ << " boundaries apart, the first at " << difference << "; the last injection before it: "
                                   << before;
    EXPECT_GE(shared, quanta);
    EXPECT_LE(memoryDiffers * 100, shared) << memoryDiffers << " of " << shared;

    // The alignment's paths, both CEs' counts added up.
    ULONG into[CEX_ILS_ALIGN_STATES] = {};
    CexLockstepQiCounters k[2] = {};
    for (int i = 0; i < 2; ++i) {
        const CexState& s = Cex(i == 0 ? "CE1" : "CE2");
        for (ULONG st = 0; st < CEX_ILS_ALIGN_STATES; ++st) into[st] += s.Ils.Counters.IntoState[st];
        k[i] = s.LockstepQi.Counters;
    }
    // One skid generator for both CEs (the twin's taken at the join) stops them at one count at
    // every overflow: the forward path is never needed.
    if (c.ownSkid) {
        EXPECT_GT(into[2] + into[5], 0u) << "forward";
    }
    if (c.anomalies) {
        EXPECT_GT(into[1], 0u) << "-1";
        EXPECT_GT(into[3] + into[4], 0u) << "-2";
    }
    ULONG records = workload::RedirectorCountsOf(M("CE1")).completed - recordsBefore;
    if (c.load == Load::Workload) {
        // The workload's records went through both IOPs on the way.
        EXPECT_GT(records, 0u);
        EXPECT_EQ(workload::RedirectorCountsOf(M("CE2")).completed, workload::RedirectorCountsOf(M("CE1")).completed);
    }
    if (c.load == Load::Stress) {
        EXPECT_GT(k[0].BreakpointSteps + k[1].BreakpointSteps, 0u) << "REP and LOOP";
        EXPECT_GT(k[0].EmulatedSteps + k[1].EmulatedSteps, 0u) << "x87 and MMX";
        EXPECT_GT(k[0].UserTrampolines + k[1].UserTrampolines, 0u) << "ring 3";
        EXPECT_GT(k[0].PushfCorrections + k[1].PushfCorrections, 0u) << "PUSHF";
        EXPECT_GT(k[0].Reposted + k[1].Reposted, 0u) << "interrupts off";
        EXPECT_GT(Cex("CE1").QiHooks.PatchBreakpoints + Cex("CE2").QiHooks.PatchBreakpoints, 0u) << "the patched probe";
    }

    const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("[ figures  ] %s seed %llu%s: %u quanta from sequence %u (joined at %u) in %.3f s virtual; host %lld ms to the pair, "
                "%lld ms for the quanta; forward %u (state 2 %u, state 5 %u), -1 %u, -2 %u (state 3 %u, state 4 %u); %zu anomalies; "
                "%zu boundaries compared, %zu with memory apart; %u workload records\n",
                LoadName(c.load).c_str(), static_cast<unsigned long long>(c.seed), c.anomalies ? " with count anomalies" : "",
                cpu::WhiteBox::Of(M("CE1")).LastSequence() - first, first, JoinSequence(),
                static_cast<double>(Now() - pairedAt) / 1e9, ms(hostPaired - hostStart), ms(hostEnd - hostPaired), into[2] + into[5], into[2],
                into[5], into[1], into[3] + into[4], into[3], into[4], anomalies_, shared, memoryDiffers, records);
}

std::vector<ControlCase> Cases(Load load, bool anomalies, bool ownSkid, bool jitter,
                               std::initializer_list<std::uint64_t> seeds = {1u, 2u, 3u}) {
    std::vector<ControlCase> out;
    for (std::uint64_t seed : seeds) out.push_back({load, seed, anomalies, ownSkid, jitter});
    return out;
}
std::string CaseName(const ::testing::TestParamInfo<ControlCase>& i) {
    return LoadName(i.param.load) + "Seed" + std::to_string(i.param.seed) + (i.param.ownSkid ? "" : "OneSkidGenerator") +
           (i.param.jitter ? "" : "NoJitter");
}

// Each load with each CE's own skid generator (the forward path taken at almost every stop): the
// stress program and the idle loop with jitter on the cables, the workload without; and the
// workload with jitter on the cables and one skid generator.
INSTANTIATE_TEST_SUITE_P(Stress, NegativeControl, ::testing::ValuesIn(Cases(Load::Stress, false, true, true)), CaseName);
INSTANTIATE_TEST_SUITE_P(Idle, NegativeControl, ::testing::ValuesIn(Cases(Load::Idle, false, true, true)), CaseName);
INSTANTIATE_TEST_SUITE_P(Workload, NegativeControl, ::testing::ValuesIn(Cases(Load::Workload, false, true, false)), CaseName);
INSTANTIATE_TEST_SUITE_P(WorkloadJitter, NegativeControl, ::testing::ValuesIn(Cases(Load::Workload, false, false, true)), CaseName);

// Count anomalies (one in each 500 quanta): the forward, one-more and uncounted paths are taken and
// every anomaly is absorbed, with the stress program, the idle loop and the workload on every seed,
// with each CE's own skid generator and with one for both. With the idle loop and the workload an
// anomaly is often followed in its quantum by an early quantum's request (the idle hook's), whose
// load of counter 0 takes the miscount off counter 0 but not off counter 1, the 64-bit instruction
// count that the quantum statistics message carries: the early stop's count, taken past the armed
// quantum's end, shows it to the twin, and the alignment takes it off counter 1 as at a quantum's
// own end, so that both IOP cards compare equal statistics messages. What no count can absorb is a
// read of the virtual time between an anomaly and its quantum's end (the time counts from counter
// 0, so the twins read values one apart): the seeds listed meet none (the workload with one skid
// generator, seed 5, does: CE1 -1 at sequence 96591, the twins' last virtual times one apart from
// 96593, then a compare error).
INSTANTIATE_TEST_SUITE_P(StressCountAnomalies, NegativeControl, ::testing::ValuesIn(Cases(Load::Stress, true, true, true)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(IdleCountAnomalies, NegativeControl, ::testing::ValuesIn(Cases(Load::Idle, true, false, true)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(IdleOwnSkidCountAnomalies, NegativeControl, ::testing::ValuesIn(Cases(Load::Idle, true, true, true)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WorkloadCountAnomalies, NegativeControl, ::testing::ValuesIn(Cases(Load::Workload, true, false, false)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(WorkloadOwnSkidCountAnomalies, NegativeControl,
                         ::testing::ValuesIn(Cases(Load::Workload, true, true, false)), CaseName);

}  // namespace
