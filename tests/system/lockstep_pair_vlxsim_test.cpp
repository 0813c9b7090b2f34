// The lockstep pair in vlxsim as an operator runs it: the system forms the pair (IOP1 boots CE1,
// the IOPs synchronise CE2 into it through CE1's memory copy and knothole), and CE2 joins again
// after a restart; without the video redirector every synchronisation is refused, unless
// SynchOverride is set; an instruction skipped on CE2 once both CEs are Active is caught as a
// compare error and CE2 is taken out while CE1 goes on alone; the same scenario run twice prints
// one trace hash; the IOP leading CE2's join lost in the middle of it goes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/vlxsim_pair.h"
#include "tests/support/vlxsim_run.h"

namespace {

using vlxtest::Vlxsim;

// The default system with both CEs in single-processor lockstep, running their own operating
// system, answering the IOPs' synchronisation.
class VlxsimPair : public vlxtest::VlxsimPairFixture {
protected:
    std::string PairSystem(const std::string& name) { return VlxsimPairFixture::PairSystem(name, "single"); }
};

// The pair forms (both CEs Active on both IOPs by 12 s of virtual time); the instruction CE2
// skips at 13 s leaves its twin's stream unmatched: both IOP cards report the compare (SYSERR 6 or
// 7), both fault handlers take CE2 out, CE1 goes on without being taken out, and CE2 (halted in a
// quantum that never ends, reset by its card's loss of communication) restarts and joins CE1
// again. Twice: one trace hash. (At 13 s: in a fresh default system the pair left alone departs
// by itself at 17.1 s, a compare error that takes CE2 out; CE2 rejoins and the same recurs every
// few seconds.)
TEST_F(VlxsimPair, ASkippedInstructionOnCe2IsCaughtAndCe1GoesOnAlone) {
    std::string traceHash[2];
    for (int run = 0; run < 2; ++run) {
        const auto out = Vlxsim(PairSystem("pair" + std::to_string(run)) + " --until 40s --at 13s:skip-insn:CE2");
        ASSERT_EQ(out.exitCode, 0) << out.err;
        const double joined = At(out.out, "CE2 joined CE1 in lockstep at quantum sequence ");
        ASSERT_GE(joined, 0) << out.out;
        for (const char* iop : {"IOP1 ", "IOP2 "}) {
            const double active = At(out.out, std::string(iop) + " event 0x47D40062");
            ASSERT_GE(active, joined) << iop << "\n" << out.out;
            EXPECT_LT(active, 13) << "both CEs Active before the injection\n" << out.out;
        }
        EXPECT_EQ(Lines(out.out, "CE2   injected skip-insn at quantum sequence "), 1u) << out.out;
        for (const char* iop : {"IOP1", "IOP2"}) {
            const double compare = std::max(At(out.out, std::string(iop) + "  ZIC SYSERR 6"), At(out.out, std::string(iop) + "  ZIC SYSERR 7"));
            EXPECT_GE(compare, 13) << iop << "\n" << out.out;
            EXPECT_EQ(Lines(out.out, std::string(iop) + "  event 0xC7E60001 STATUS_VLX_FH_EVENT_CALLOUT from VlxEvtP: \"" + iop +
                                         ".VlxMon\", \"CE2\" -- fault handler's decision: take out CE2"),
                      1u)
                << out.out;
            EXPECT_EQ(Lines(out.out, std::string(iop) + "  event 0x47D4000E STATUS_VLX_SCP_CE_REMOVED from VlxEvtP: \"" + iop +
                                         ".VlxMon\", \"2\" -- CE2 removed from service"),
                      1u)
                << out.out;
        }
        EXPECT_EQ(Lines(out.out, "take out CE1"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
        // CE2 restarts after its removal and joins CE1 again; at the end both are Active.
        EXPECT_GE(Lines(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 2u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
        traceHash[run] = out.LastLine();
    }
    EXPECT_EQ(traceHash[0].rfind("trace-hash ", 0), 0u) << traceHash[0];
    EXPECT_EQ(traceHash[0], traceHash[1]);
}

// IOP1, which leads CE2's synchronisation, powered off just after CE2 has joined CE1 (its first
// aligned boundary after the restart) and before the run completes: both CEs' cards report the freeze IOP1 held them in timed
// out, CE2's as CE1's twin, which is no divergence. IOP2 takes out IOP1 alone; CE1 goes on, and
// CE2, not yet in service, may be reset to join again. (The instant is found from a run without
// the fault, so that it falls in the join whatever the join's timing.)
TEST_F(VlxsimPair, TheLeaderLostJustAfterTheJoiningCeStartsTakesOutTheLeaderAlone) {
    const auto clean = Vlxsim(PairSystem("leader-clean") + " --until 12500ms");
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    const double joined = At(clean.out, "CE2 joined CE1 in lockstep at quantum sequence ");
    const double complete = At(clean.out, "IOP2  event 0x47D40062");
    ASSERT_GE(joined, 0) << clean.out;
    const long offMs = static_cast<long>(joined * 1000) + 2;
    ASSERT_LT(offMs, complete * 1000) << "the fault falls before the run completes\n" << clean.out;
    const auto out = Vlxsim(PairSystem("leader-lost") + " --until 40s --at " + std::to_string(offMs) + "ms:power-off:IOP1");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    ASSERT_GE(At(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 0) << out.out;
    ASSERT_LT(At(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), offMs / 1000.0) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP1 removed from service"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out CE1"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   restarted"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2  at the end: running"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   at the end: running"), 1u) << out.out;
    EXPECT_GE(Lines(out.out, "CE1   in the system: Active"), 1u) << out.out;
}

// A count one off on CE2 (counter 0 counting one instruction more in its quantum) is absorbed by
// the pair's alignment: nothing is detected and both CEs stay Active.
TEST_F(VlxsimPair, ACountAnomalyOnCe2IsAbsorbed) {
    const auto out = Vlxsim(PairSystem("anomaly") + " --until 40s --at 13s:count-anomaly=+1:CE2");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(Lines(out.out, "CE2   injected count-anomaly=+1 at quantum sequence "), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "ZIC SYSERR"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
}

// ---- The whole join ------------------------------------------------------------------------------

// The CE registries' keys the cases change.
constexpr const char* kVideoRedirectorKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VideoRedirectorSeam";
constexpr const char* kCexParametersKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VlxCex\\Parameters";

struct WholeJoinCase {
    const char* name;
    bool videoRedirector;  // the CEs load the stand-in video redirector (the default system's)
    bool synchOverride;    // SynchOverride 1 in both CEs' VlxCex parameters
    bool joins;
};

class VlxsimWholeJoin : public VlxsimPair, public ::testing::WithParamInterface<WholeJoinCase> {
protected:
    // The lines of `file` that hold "CESYNCH: ", in order.
    static std::vector<std::string> SynchLines(const std::filesystem::path& file) {
        std::vector<std::string> lines;
        std::istringstream in(vlxtest::ReadAll(file));
        for (std::string line; std::getline(in, line);) {
            if (line.find("CESYNCH: ") != std::string::npos) lines.push_back(line.substr(line.find("CESYNCH: ") + 9));
        }
        return lines;
    }
    static std::size_t Index(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    }
    // The quantum sequence that ends the first timeline line from `from` on holding `text`.
    static long SequenceAfter(const std::string& out, const std::string& text, std::size_t from = 0) {
        const std::size_t at = out.find(text, from);
        if (at == std::string::npos) return -1;
        return std::stol(out.substr(at + text.size()));
    }
};

// The default system: IOP1 boots CE1, and the IOP that leads the synchronisation sees CE1's 50
// (sub-code 8), its 16s during the copy and its 12, sends 11 to both CEs and takes 13 from each,
// then sends 14; the timeline notes CE2's start at CE1's restart entry and CE1's knothole
// restart, both CEs back at one quantum sequence, and both end Active on both IOPs (0x47D40062).
// Restarted by the operator, CE2 joins again. Without the stand-in video redirector CE1 refuses
// every synchronisation with word 0 bit 7 (0xC7D400DA at both IOPs) and CE2 never joins; with
// SynchOverride as well, the same system joins.
TEST_P(VlxsimWholeJoin, TheSecondCeJoinsThroughTheCopyAndTheKnothole) {
    const WholeJoinCase& c = GetParam();
    const std::string system = PairSystem(c.name);
    for (const char* ce : {"CE1", "CE2"}) {
        platform::Registry reg;
        const std::filesystem::path file = folder_ / ce / "registry.reg";
        ASSERT_FALSE(reg.LoadFile(file).has_value()) << file;
        ASSERT_TRUE(reg.KeyExists(kVideoRedirectorKey));
        if (!c.videoRedirector) {
            ASSERT_EQ(reg.SetDword(kVideoRedirectorKey, "Start", 4), STATUS_SUCCESS);
        }
        if (c.synchOverride) {
            ASSERT_EQ(reg.SetDword(kCexParametersKey, "SynchOverride", 1), STATUS_SUCCESS);
        }
        ASSERT_EQ(reg.SaveFile(file), STATUS_SUCCESS) << file;
    }
    constexpr double kRestartAt = 25;
    const auto out = Vlxsim(system + " --until 60s --at " + std::to_string(static_cast<int>(kRestartAt)) + "s:restart:CE2");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    if (!c.joins) {
        // The hard refusal's reason event for bit 7, at both IOPs.
        for (const char* iop : {"IOP1", "IOP2"}) {
            EXPECT_GE(Lines(out.out, std::string(iop) + "  event 0xC7D400DA"), 1u) << iop << "\n" << out.out;
        }
        EXPECT_EQ(Lines(out.out, "CE2 starts at"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE2 joined CE1"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "knothole"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "0x47D40062"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE1   in the system: Active"), 1u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE2   in the system: Active"), 0u) << out.out;
        return;
    }
    EXPECT_EQ(Lines(out.out, "0xC7D400DA"), 0u) << out.out;
    // The leading IOP's run, in its debug log.
    std::vector<std::string> lead;
    for (const char* iop : {"IOP1", "IOP2"}) {
        std::vector<std::string> lines = SynchLines(folder_ / iop / "debug.log");
        if (!lines.empty()) {
            EXPECT_TRUE(lead.empty()) << "one IOP leads";
            lead = std::move(lines);
        }
    }
    std::string all;
    for (const std::string& l : lead) all += l + "\n";
    std::size_t at = 0;
    for (int join = 0; join < 2; ++join) {
        const std::size_t ready = Index(lead, "CE1 ready to be copied (CeSynchReady, sub-code 8)", at);
        const std::size_t done = Index(lead, "CE1's copy done after ", ready);
        const std::size_t resume = Index(lead, "CeSynchResume to CE1 and CE2", done);
        const std::size_t resumed1 = Index(lead, "CE1 resumed (CeSynchResumed)", resume);
        const std::size_t resumed2 = Index(lead, "CE2 resumed (CeSynchResumed)", resume);
        const std::size_t complete = Index(lead, "CeSynchComplete to the pair", std::max(resumed1, resumed2));
        ASSERT_LT(complete, lead.size()) << "join " << join << ":\n" << all;
        EXPECT_EQ(done, ready + 1) << all;
        EXPECT_EQ(resume, done + 1) << all;
        EXPECT_EQ(std::max(resumed1, resumed2), resume + 2) << all;
        EXPECT_EQ(complete, resume + 3) << all;
        const std::string& copy = lead[done];
        EXPECT_GE(std::stol(copy.substr(copy.find("after ") + 6)), 1) << "16s during the copy: " << copy;
        at = complete + 1;
    }
    // The first join on the timeline: CE2 starts at CE1's restart entry, CE1 restarts through its
    // knothole, and both go on from one quantum sequence; both IOPs then have CE2 synchronised.
    const double start = At(out.out, "CE2   CE2 starts at CE1's restart entry ");
    const double knothole = At(out.out, "CE1   CE1 is back from its knothole restart at quantum sequence ");
    const double joined = At(out.out, "CE2   CE2 joined CE1 in lockstep at quantum sequence ");
    ASSERT_GE(start, 0) << out.out;
    ASSERT_GE(knothole, start) << out.out;
    ASSERT_GE(joined, start) << out.out;
    EXPECT_EQ(SequenceAfter(out.out, "CE1 is back from its knothole restart at quantum sequence "),
              SequenceAfter(out.out, "CE2 joined CE1 in lockstep at quantum sequence "))
        << out.out;
    for (const char* iop : {"IOP1 ", "IOP2 "}) {
        const double active = At(out.out, std::string(iop) + " event 0x47D40062");
        EXPECT_GE(active, joined) << iop << "\n" << out.out;
        EXPECT_LT(active, kRestartAt) << iop << "\n" << out.out;
    }
    // CE2 restarted (the IOPs take it out, as a CE that went silent) joins again: two joins, two
    // knothole restarts of CE1, and at the end both CEs are Active, one of the pair, CE1 and the
    // IOPs never taken out.
    EXPECT_EQ(Lines(out.out, "CE2   restart by the operator"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2 starts at CE1's restart entry "), 2u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1 is back from its knothole restart at quantum sequence "), 2u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 2u) << out.out;
    const std::size_t second = out.out.find("CE2   restart by the operator");
    ASSERT_NE(second, std::string::npos) << out.out;
    EXPECT_EQ(SequenceAfter(out.out, "CE1 is back from its knothole restart at quantum sequence ", second),
              SequenceAfter(out.out, "CE2 joined CE1 in lockstep at quantum sequence ", second))
        << out.out;
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Lines(out.out, std::string(iop) + "  event 0x47D40062"), 2u) << iop << "\n" << out.out;
    }
    EXPECT_EQ(Lines(out.out, "take out CE1"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out IOP"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "ZIC SYSERR 6"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, VlxsimWholeJoin,
                         ::testing::Values(WholeJoinCase{"DefaultSystem", true, false, true},
                                           WholeJoinCase{"WithoutTheVideoRedirector", false, false, false},
                                           WholeJoinCase{"WithoutTheVideoRedirectorWithSynchOverride", false, true, true}),
                         [](const ::testing::TestParamInfo<WholeJoinCase>& i) { return std::string(i.param.name); });

}  // namespace
