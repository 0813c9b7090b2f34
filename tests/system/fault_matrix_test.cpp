// The fault matrix: an IOP crashes, is powered off (and on again), restarts or is removed by the
// operator, at each step of the system's start and in steady state, under several seeds. Each
// case runs vlxsim on the default system and judges what the system decided by what an operator
// sees on the timeline: which machines stopped, which element was removed, whether the other
// IOP goes on serving both CEs, and whether a returning IOP is active again in time. The CEs are
// the lockstep pair, both running their operating systems, on the pair's seed; on the other
// seeds, and on every seed for the rows that need it, they are the scripted CE model, which
// plays the CEs' side of the IOPs' protocols by script (its synchronisation steps, its compared
// stream and its data workload). The pair's own rows run on the pair on every seed: a divergence
// injected on either CE must be caught by the IOP cards' compare and take out the CE the rules
// pick.
//
// A case is data: its actions and what it expects. A new fault is one more row of Rows() (or one
// more value of the generated product), not more code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "include/status.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "tests/support/vlxsim_run.h"

namespace {

using Seconds = double;

// The default system's start, the same on every seed (vlxsim --until 20s). Both monitors wait for
// their transports and the system's nodes; INIT_IOP_STATE at 3.010. IOP1 has found both CEs ready
// at 4.010 and CE1's firmware is bound to it; IOP2 joins at 5.010 (JOIN_IOP_JOINED on both IOPs),
// and CE1 is booted (CE_BOOTING on IOP1 at 5.010). Events are posted up to a second after what
// they report: the initialisation ends at 2.011 and IOP2's join at 4.011 s, and CE1's boot starts
// at 4.014 s: the scripted model's join instant, 4.5 s, falls after the join there too, with CE1's
// boot. From there the scripted model and the pair differ, and so do the instants of the rows'
// faults.
struct Instants {
    Seconds iopInit = 1.5;  // the monitors' initialisation
    Seconds join = 4.5;     // IOP2's join
    Seconds ce1Boot;        // CE1's boot
    Seconds ce2Sync;        // CE2's synchronisation into CE1
    Seconds steady;         // both IOPs serve the CE pair
};
// The scripted model: CE1 booted (BOOTED_BY_PEER on IOP1 at 5.020, on IOP2 at 5.040); CE2
// synchronised with a memory copy, SYNC_SLAVE at 7.010, SYNCHED_BY_PEER at 9.010.
constexpr Instants kScriptedTimes = {.ce1Boot = 5.02, .ce2Sync = 8.0, .steady = 60.0};
// The pair: CE1's firmware hands the card to its operating system at 4.034 s, its transport goes
// into lockstep at 5.038 and CE1 is booted (BOOTED_BY_PEER) at 6.010. Once CE1's system-management
// service has reported, the IOPs synchronise CE2 into it: on the pair's seed CE2's firmware is
// bound to IOP1 at 11.414 s and runs the platform module until 11.434; CE1 copies its memory to
// CE2 through IOP1 from 11.435 to 11.488, when IOP1 asks both CEs to resume; CE1 leaves through
// its knothole at 11.489, CE2 resumes from it at 11.494, and the run completes with CE2 in
// lockstep at 11.494 (SYNCHED_BY_PEER at 12.010). The faults fall in the middle of the copy; the
// instant is checked (JoinHit), so that a fault meant for the join that misses it fails its row
// rather than test something else. Steady state is 18 s after the
// pair is announced, sooner than the scripted model's 60 s: the pair costs some 0.1 s of host time
// for each virtual second, the scripted model a twentieth of that. IOP2's join runs from the end of
// the IOPs' initialisation (2.011 s; INIT_IOP_STATE is posted at 3.010) to 4.011 s (its clients'
// join preparation takes the last second; JOIN_IOP_JOINED is posted at 5.010), and CE1's boot by
// IOP1 from 4.014 s, when CE1's firmware is bound, to 5.04 s, when CE1's transport has reported
// its versions: the join's instant is 3.5 s, checked too (IopJoinHit).
constexpr Instants kPairTimes = {.join = 3.5, .ce1Boot = 5.5, .ce2Sync = 11.460, .steady = 30.0};
// The seed the rows that run on both kinds of CE run on the pair.
constexpr int kPairSeed = 1;
// The pair's own rows, an injected divergence in steady state at 60 s.
constexpr Seconds kSteadyState = 60.0;

// How long after its return (the restart, the removal with restart, the power-on) an IOP may take
// to be active again. A cold start takes about 1 s to power on and boot (a restart waits 1 s
// before powering on), 3 s for the monitor's initialisation and 2 s to join; before that the
// survivor may still be finding out that the IOP's old incarnation is gone (link and heartbeat
// timeouts, some 10 s) and may make the joining IOP wait while it synchronises a CE (about 25 s).
// 60 s covers all of these with room, and is half the 120 s the monitor waits for its nodes: a
// join that needed that wait has failed.
constexpr Seconds kRejoinAllowance = 60.0;
// The latest return (power-on 90 s after a fault in steady state), its allowance, and a margin.
constexpr Seconds kRunUntil = kSteadyState + 90.0 + kRejoinAllowance + 10.0;
// How long a row's end state is held before its run ends (RunEnd): long enough for the removals a
// fault leads to (link and heartbeat time-outs, some 10 s), for a CE taken out to restart and be
// synchronised again, and for a later decision that should not be made to show.
constexpr Seconds kHeld = 40.0;
constexpr int kSeeds[] = {1, 2, 3};

// ---- The timeline as records ----

// One line "   SECONDS  MACHINE  text"; an event line also gives its code and its strings after
// the source ("IOP1.VlxMon").
struct Line {
    Seconds at = 0;
    std::string machine, text, raw;
    NTSTATUS code = 0;  // 0 for a line that is not an event
    std::vector<std::string> strings;
};

struct Timeline {
    std::vector<Line> lines;
    std::map<std::string, std::string> endState;  // per machine, what follows "at the end: "
};

Timeline Parse(const std::string& out) {
    Timeline t;
    std::istringstream in(out);
    for (std::string raw; std::getline(in, raw);) {
        Line l;
        l.raw = raw;
        std::istringstream fields(raw);
        if (!(fields >> l.at >> l.machine)) continue;  // the trace hash
        std::getline(fields >> std::ws, l.text);
        if (l.text.rfind("at the end: ", 0) == 0) t.endState[l.machine] = l.text.substr(12);
        if (l.text.rfind("event 0x", 0) == 0) {
            l.code = static_cast<NTSTATUS>(std::strtoul(l.text.c_str() + 6, nullptr, 16));
            for (std::size_t open = l.text.find('"', l.text.find(" from ")); open != std::string::npos;) {
                const std::size_t close = l.text.find('"', open + 1);
                if (close == std::string::npos) break;
                l.strings.push_back(l.text.substr(open + 1, close - open - 1));
                open = l.text.find('"', close + 1);
            }
            if (!l.strings.empty()) l.strings.erase(l.strings.begin());  // the source
        }
        t.lines.push_back(std::move(l));
    }
    return t;
}

// ---- Cases as data ----

// An IOP that must be active again: after it is next powered on at or after `from`, and no later
// than `by`, each serving IOP posts JOIN_IOP_JOINED (naming it, or naming the serving IOP when the
// returned IOP formed the system and the other joined it).
struct Return {
    std::string iop;
    Seconds from, by;
};

// What a case expects. A machine the case neither removes nor lets stop runs throughout: it
// never stops, is never restarted by its system-management service and (a CE) never restarts.
struct Expect {
    // Elements ("IOP2", "CE1") that each serving IOP (an IOP not named here) removes at or after
    // the fault; a serving IOP removes nothing else, and no IOP ever removes a serving IOP.
    std::vector<std::string> removed = {};
    std::vector<std::string> mayStop = {};  // machines allowed a "*** STOP" line
    // CEs that may be reset and start again (a CE not yet in service whose run was cut short).
    std::vector<std::string> mayRestart = {};
    // Removed IOPs that come back; one removed and not named here must never be said to join.
    std::vector<Return> returns = {};
    // The start of the "at the end:" text of machines that do not end running.
    std::map<std::string, std::string> endStates = {};
    // Whether the serving IOPs must post the removal; not for an IOP that was never a member (one
    // that fails before the IOPs first meet), though a removal posted must still name it.
    bool removalPosted = true;
    // CEs that each serving IOP marks Faulted at or after the fault (and that stay out: neither
    // IOP boots or synchronises them afterwards); no other CE is ever Faulted.
    std::vector<std::string> faulted = {};
    // CEs that may be marked Faulted, but need not be (a CE taken out again and again on a lossy
    // cable, until its callouts pass their threshold).
    std::vector<std::string> mayFault = {};
    // Whether the serving IOPs settle once the removals are posted: each then makes at most
    // kSettledDecisions more fault-handler decisions (what is still reported of the gone element),
    // not one for every time-out of a link nothing should use any more.
    bool settles = false;
    // With the lockstep pair, the IOP cards' compare of the two CEs' streams: unset, not judged;
    // false, no compare error (ZIC SYSERR 6 or 7) on any IOP; true, none before the fault and
    // from the fault on at least one on each serving IOP's card.
    std::optional<bool> compareError = std::nullopt;
};

constexpr std::size_t kSettledDecisions = 2;
// The timeline's resolution: its instants are printed to the microsecond.
constexpr Seconds kTimelineResolution = 1e-6;

struct Case {
    std::string name;  // letters, digits and '_' (it names the test)
    std::vector<std::string> acts;  // --at arguments
    Seconds faultAt;  // removals and joins are looked for from here on
    Expect expect;
    // What the system still gets wrong in this case, while it is being mended: the case runs and
    // is reported as skipped with this text when it fails as expected, and fails once it passes,
    // so that the mark is taken off.
    std::string open = {};
    // Whether the row is one of the pair's own: it runs on the lockstep pair (both CEs running
    // their operating systems in single-processor lockstep with the real CE transport, the IOPs
    // synchronising CE2 into CE1 by the memory copy and the knothole) on every seed.
    bool pair = false;
    // Why the row needs the scripted CE model, which it then runs on on every seed; a row with
    // neither runs on the pair on kPairSeed and on the scripted model on the other seeds.
    std::string scripted = {};
    // Whether the fault is meant for CE2's join into CE1 on the pair (checked: JoinHit).
    bool duringPairJoin = false;
    // Whether the fault is meant for IOP2's join into the system on the pair (checked: IopJoinHit).
    bool duringIopJoin = false;
};

std::string At(Seconds t) { return std::to_string(std::lround(t * 1000)) + "ms"; }

std::string Other(const std::string& iop) { return iop == "IOP1" ? "IOP2" : "IOP1"; }

enum class What { Crash, PowerOff, PowerCycle10s, PowerCycle90s, Restart, RemoveWithRestart };

// The generated part: what happens to which IOP when.
Case FaultRow(const std::string& iop, What what, const char* whenName, Seconds t, bool member) {
    static const std::map<What, const char*> kWhatNames = {
        {What::Crash, "Crash"},     {What::PowerOff, "PowerOff"}, {What::PowerCycle10s, "PowerCycle10s"},
        {What::PowerCycle90s, "PowerCycle90s"}, {What::Restart, "Restart"}, {What::RemoveWithRestart, "RemoveWithRestart"}};
    Case c{.name = iop + "_" + kWhatNames.at(what) + "_" + whenName,
           .acts = {},
           .faultAt = t,
           .expect = {.removed = {iop}, .mayStop = {iop}, .removalPosted = member}};
    const std::string phy = iop == "IOP1" ? "17" : "18";
    Seconds returnAt = t;
    switch (what) {
        case What::Crash:
            c.acts = {At(t) + ":crash:" + iop};
            c.expect.endStates[iop] = "stopped: crashed at the operator's request";
            return c;
        case What::PowerOff:
            c.acts = {At(t) + ":power-off:" + iop};
            c.expect.endStates[iop] = "powered off";
            return c;
        case What::PowerCycle10s:
        case What::PowerCycle90s:
            returnAt = t + (what == What::PowerCycle10s ? 10.0 : 90.0);
            c.acts = {At(t) + ":power-off:" + iop, At(returnAt) + ":power-on:" + iop};
            break;
        case What::Restart: c.acts = {At(t) + ":restart:" + iop}; break;
        case What::RemoveWithRestart:
            // The operator asks the other IOP to remove this one and restart it.
            c.acts = {At(t) + ":request=181001,flags=0x40,phy=" + phy + ":" + Other(iop)};
            break;
    }
    c.expect.returns = {{iop, returnAt, returnAt + kRejoinAllowance}};
    return c;
}

// The rows, with the instants of one kind of CE (kScriptedTimes or kPairTimes): each kind gives the
// same rows in the same order.
std::vector<Case> Rows(const Instants& at) {
    const bool onPair = &at == &kPairTimes;
    const Seconds steady = at.steady;
    std::vector<Case> rows;
    struct When {
        const char* name;
        Seconds at;
        bool member;  // whether the IOPs have met, so that the failed one is a member to remove
    };
    const When whens[] = {{"DuringIopInit", at.iopInit, false},
                          {"DuringJoin", at.join, true},
                          {"DuringCe1Boot", at.ce1Boot, true},
                          {"DuringCe2Sync", at.ce2Sync, true},
                          {"SteadyState", steady, true}};
    for (const char* iop : {"IOP1", "IOP2"}) {
        for (What what : {What::Crash, What::PowerOff, What::PowerCycle10s, What::PowerCycle90s, What::Restart,
                          What::RemoveWithRestart}) {
            for (const When& w : whens) {
                Case c = FaultRow(iop, what, w.name, w.at, w.member);
                // CE2 is not yet in service while the active IOP synchronises it: with that IOP
                // gone, the run is given up and CE2 is reset (reason 6) to be synchronised again.
                if (w.at == at.ce2Sync && std::string(iop) == "IOP1") c.expect.mayRestart = {"CE2"};
                c.duringPairJoin = w.at == at.ce2Sync;
                c.duringIopJoin = w.at == at.join;
                // On the pair the join's instant falls in IOP2's join (on the scripted model, 4.5 s
                // is past it): the operator's request to the joining IOP2 to remove the active IOP1
                // is refused (0x87D40082, an active IOP is not removed by one that is not), nothing
                // is removed and the join completes.
                if (onPair && w.at == at.join && std::string(iop) == "IOP1" && what == What::RemoveWithRestart) {
                    c.expect = {};
                }
                // Scripted: before the IOPs meet the CEs only wait to be booted, in the CE firmware
                // model on either kind; the pair formed by the IOP left is the DuringJoin and
                // DuringCe1Boot rows' (and the pair would cost a minute of host time more).
                if (!w.member) c.scripted = "the IOPs' start, before the CEs' operating systems run";
                rows.push_back(std::move(c));
            }
        }
    }
    // Hand-written rows: their own actions and expectations. A row names its actions (as
    // vlxsim's --at takes them), the instant from which removals and joins count, and what it
    // expects; what it leaves out is the default (nothing removed, nothing stops, all running).
    const std::vector<Case> extra = {
        {.name = "NoFault_NothingRemoved", .acts = {}, .faultAt = 0.0, .expect = {}},
        {.name = "IOP2_CrashRepairedAfter40s",
         .acts = {At(steady) + ":crash:IOP2", At(steady + 40) + ":power-on:IOP2"},
         .faultAt = steady,
         .expect = {.removed = {"IOP2"}, .mayStop = {"IOP2"},
                    .returns = {{"IOP2", steady + 40, steady + 40 + kRejoinAllowance}}}},
        // CE ready reports in a version the IOPs do not take: the CEs stay out, no IOP goes.
        {.name = "BothCes_ReadyVersion3", .acts = {"0s:model.ReadyVersion=3:CE1", "0s:model.ReadyVersion=3:CE2"},
         .faultAt = 0.0, .expect = {}},
        {.name = "CE2_ReadyVersion3", .acts = {"0s:model.ReadyVersion=3:CE2"}, .faultAt = 0.0, .expect = {}},
        // The CE pair sends 200 transactions a second in each class to the IOPs' data client
        // (the default registries' stand-in answers each): nothing is removed.
        // Scripted: the model's workload is the scripted transport's traffic.
        {.name = "BothCes_DataWorkload",
         .acts = {"0s:model.DataWorkload=200:CE1", "0s:model.DataWorkload=200:CE2"},
         .faultAt = 0.0,
         .expect = {},
         .scripted = "the model's data workload (the scripted transport's traffic)"},
        // A CE restarted: both IOPs remove it on its card's reset, and synchronise it again.
        {.name = "CE2_Restart_SteadyState",
         .acts = {At(steady) + ":restart:CE2"},
         .faultAt = steady,
         .expect = {.removed = {"CE2"}, .mayRestart = {"CE2"}}},
        // A CE crashed: its card is reset with it, both IOPs remove it and go on with its twin.
        {.name = "CE1_Crash_SteadyState",
         .acts = {At(steady) + ":crash:CE1"},
         .faultAt = steady,
         .expect = {.removed = {"CE1"}, .mayStop = {"CE1"},
                    .endStates = {{"CE1", "stopped: crashed at the operator's request"}}}},
        // Both IOPs power-cycled: the CEs lose every link and start again; the IOPs come back,
        // join, boot CE1 and synchronise CE2.
        {.name = "BothIops_PowerCycle10s_SteadyState",
         .acts = {At(steady) + ":power-off:IOP1", At(steady) + ":power-off:IOP2", At(steady + 10) + ":power-on:IOP1",
                  At(steady + 10) + ":power-on:IOP2"},
         .faultAt = steady,
         .expect = {.mayStop = {"IOP1", "IOP2"},
                    .mayRestart = {"CE1", "CE2"},
                    .returns = {{"IOP2", steady + 10, steady + 10 + kRejoinAllowance}}}},
        // IOP2 crashes and comes back; IOP1's clock is then set back an hour, and a CE cable is
        // cut: the removals the fault handlers remember are not moved by the clock, so the cable's
        // CE goes (as for a cut cable without the clock change) and both IOPs stay.
        {.name = "IOP1_ClockBack1h_ThenCe1Iop2CableCut",
         .acts = {"30s:crash:IOP2", "40s:power-on:IOP2", "80s:clock=-1h:IOP1", "90s:cut:CE1-IOP2"},
         .faultAt = 30.0,
         .expect = {.removed = {"IOP2", "CE1"}, .mayStop = {"IOP2"}, .mayRestart = {"CE1"},
                    .returns = {{"IOP2", 40.0, 40.0 + kRejoinAllowance}}}},
        // CE1's platform module always fails: each boot of CE1 ends with its removal, and after
        // CeBootFailureLimit (3) boots in a row both IOPs mark it Faulted and boot CE2 instead.
        // CE2's module fails in each of its synchronisations: after the limit it is Faulted and
        // CE1 runs on.
        {.name = "CE2_ModuleFails_Synch",
         .acts = {"0s:model.ModuleStatus=5:CE2"},
         .faultAt = 0.0,
         .expect = {.removed = {"CE2"}, .mayRestart = {"CE2"}, .faulted = {"CE2"}}},
        {.name = "CE1_ModuleFails_Boot",
         .acts = {"0s:model.ModuleStatus=5:CE1"},
         .faultAt = 0.0,
         .expect = {.removed = {"CE1"}, .mayRestart = {"CE1"}, .faulted = {"CE1"}}},
        // A cut CE cable makes both fault handlers agree and confirm with datagrams; IOP1 crashes
        // in the middle of that exchange. IOP2 takes out the cable's CE and IOP1, and goes on.
        {.name = "IOP1_CrashDuringDatagramExchange",
         .acts = {At(steady) + ":cut:CE2-IOP2", At(steady + 0.36) + ":crash:IOP1"},
         .faultAt = steady,
         .expect = {.removed = {"CE2", "IOP1"}, .mayStop = {"IOP1"}, .mayRestart = {"CE2"},
                    .endStates = {{"IOP1", "stopped: crashed at the operator's request"}}}},
        // An operator action that changes nothing (no loss on the LAN) during CE2's synchronisation.
        {.name = "LanLoss0_DuringCe2Sync",
         .acts = {At(onPair ? 11.430 : at.ce2Sync) + ":loss=0:LAN"},
         .faultAt = onPair ? 11.430 : at.ce2Sync,
         .expect = {},
         .duringPairJoin = true},
        {.name = "CE1_PowerOff_SteadyState",
         .acts = {At(steady) + ":power-off:CE1"},
         .faultAt = steady,
         .expect = {.removed = {"CE1"}, .endStates = {{"CE1", "powered off"}}}},
    };
    rows.insert(rows.end(), extra.begin(), extra.end());
    // The leader of CE2's synchronisation (IOP1) lost at each of its steps: as CE2 is bound (6.5 s),
    // during the copy (7.5 s) and at the resume (8.9 s). IOP2 removes it and goes on with CE1;
    // CE2 may be reset to be synchronised again. Scripted: the steps are the scripted new CE's,
    // spread over 2.5 s by its memory copy; the pair's join lasts some 80 ms (its copy of CE1's
    // 32 MB some 55 ms), and its rows are the DuringCe2Sync ones.
    for (const auto& [step, t] : {std::pair<const char*, Seconds>{"Bound", 6.5}, {"Copy", 7.5}, {"Resume", 8.9}}) {
        Case c = FaultRow("IOP1", What::Crash, (std::string("Ce2Synch") + step).c_str(), t, true);
        c.expect.mayRestart = {"CE2"};
        c.scripted = "the scripted synchronisation's steps";
        rows.push_back(std::move(c));
    }

    // Faults between the CEs and the IOPs, with the CEs' traffic (the scripted model's time of day
    // every second; on the pair, the guest workload's records, some every 10 ms, to both IOPs):
    // each in steady state and while CE2 is being synchronised. A cut, lossy or corrupted CE cable
    // takes out its CE (the link's units leave the callout the CE or the IOP, and the SCP's choice
    // keeps the IOP while both CEs run); the IOP link cut takes out IOP2; a CE that goes is taken
    // out and the other runs on. The CE of a cable cut while it runs alone (CE1 during CE2's
    // synchronisation) is not among them: there the IOP goes, as the only running CE costs more.
    const std::vector<std::string> modelTraffic = {"0s:model.TimeOfDayInterval=1s:CE1", "0s:model.TimeOfDayInterval=1s:CE2"};
    const std::vector<std::string> traffic = onPair ? std::vector<std::string>{} : modelTraffic;
    const std::vector<std::string> stream = {"0s:model.StreamInterval=1s:CE1", "0s:model.StreamInterval=1s:CE2"};
    struct CeSide {
        std::string name;
        std::vector<std::string> acts;  // at the fault's instant, or that many seconds later ("+30s")
        Expect expect;
    };
    auto ceGoes = [](const std::string& ce) { return Expect{.removed = {ce}, .mayRestart = {ce}}; };
    const std::vector<CeSide> ceSides = {
        {"Ce1Iop1_CableCut", {"cut:CE1-IOP1"}, ceGoes("CE1")},
        {"Ce1Iop2_CableCut", {"cut:CE1-IOP2"}, ceGoes("CE1")},
        {"Ce2Iop1_CableCut", {"cut:CE2-IOP1"}, ceGoes("CE2")},
        {"Ce2Iop2_CableCut", {"cut:CE2-IOP2"}, ceGoes("CE2")},
        {"Ce2Iop1_CableCutRestored30s", {"cut:CE2-IOP1", "+30s:restore:CE2-IOP1"}, ceGoes("CE2")},
        {"Ce2Iop1_Loss30", {"loss=30:CE2-IOP1"}, Expect{.removed = {"CE2"}, .mayRestart = {"CE2"}, .mayFault = {"CE2"}}},
        {"Ce2Iop2_Corrupt", {"corrupt:CE2-IOP2"}, ceGoes("CE2")},
        // The same cut with half the frames on both Ethernet segments lost while the fault
        // handlers agree: their datagrams are sent again and the decision is the same.
        {"Ce1Iop2_CableCutWithLossyEthernet",
         {"loss=50:IL12", "loss=50:LAN", "cut:CE1-IOP2", "+10s:loss=0:IL12", "+10s:loss=0:LAN"}, ceGoes("CE1")},
        // Both CE cables of one IOP cut at once: that IOP takes itself out (no single cable
        // explains both), and the other serves both CEs. IOP1 leads CE2's synchronisation: CE2
        // may be reset to be synchronised again by IOP2.
        {"Iop2_BothCeCablesCut", {"cut:CE1-IOP2", "cut:CE2-IOP2"}, Expect{.removed = {"IOP2"}}},
        {"Iop1_BothCeCablesCut", {"cut:CE1-IOP1", "cut:CE2-IOP1"}, Expect{.removed = {"IOP1"}, .mayRestart = {"CE2"}}},
        {"IopLink_Cut", {"cut:IL12"}, Expect{.removed = {"IOP2"}, .mayStop = {"IOP2"}}},
        {"Iop1IopLinkAdapter_CableCut", {"cut:IOP1-IL12"}, Expect{.removed = {"IOP2"}, .mayStop = {"IOP2"}}},
        {"Iop2LanAdapter_CableCut", {"cut:IOP2-LAN"}, Expect{}},
        {"CE2_PowerCycle30s", {"power-off:CE2", "+30s:power-on:CE2"}, ceGoes("CE2")},
        {"CE2_Crash", {"crash:CE2"},
         Expect{.removed = {"CE2"}, .mayStop = {"CE2"}, .endStates = {{"CE2", "stopped: crashed at the operator's request"}}}},
        {"CE2_Restart", {"restart:CE2"}, ceGoes("CE2")},
    };
    auto shifted = [](Seconds at, const std::string& act) {
        if (act.rfind("+", 0) != 0) return At(at) + ":" + act;
        const std::size_t colon = act.find(':');
        return At(at + std::stod(act.substr(1, colon - 2))) + act.substr(colon);
    };
    for (const auto& [when, t] : {std::pair<const char*, Seconds>{"SteadyState", steady}, {"DuringCe2Sync", at.ce2Sync}}) {
        for (const CeSide& f : ceSides) {
            if (t == at.ce2Sync && f.name.rfind("Ce1", 0) == 0) continue;
            Case c{.name = f.name + "_" + when + "_WithTraffic", .acts = traffic, .faultAt = t, .expect = f.expect};
            for (const std::string& act : f.acts) c.acts.push_back(shifted(t, act));
            c.duringPairJoin = t == at.ce2Sync;
            // Frames lost on the leading IOP's cable to CE2 while the copy runs are chunks of CE2's
            // memory that the copy does not send again: the leading IOP, which knows each chunk its
            // card relayed and whether CE2's card took it, fails the join before the CEs resume.
            // CE1 goes on alone and Active; CE2 is taken out and synchronised again.
            rows.push_back(std::move(c));
        }
    }
    // A cable of CE1's cut in steady state with traffic, for each of CE1's cables.
    rows.push_back({.name = "Ce1Iop2_Loss30_SteadyState_WithTraffic",
                    .acts = [&] {
                        std::vector<std::string> acts = traffic;
                        acts.push_back(At(steady) + ":loss=30:CE1-IOP2");
                        return acts;
                    }(),
                    .faultAt = steady,
                    .expect = {.removed = {"CE1"}, .mayRestart = {"CE1"}, .mayFault = {"CE1"}}});
    // An IOP crashed while the pair's workload runs: the other IOP's client answers alone, and
    // only the crashed IOP goes. Scripted: the model's data workload; on the pair the guest
    // workload's records are the traffic of every row, IOP2_Crash_SteadyState among them.
    rows.push_back({.name = "IOP2_Crash_SteadyState_WithDataWorkload",
                    .acts = {"0s:model.DataWorkload=200:CE1", "0s:model.DataWorkload=200:CE2", "60s:crash:IOP2"},
                    .faultAt = kScriptedTimes.steady,
                    .expect = {.removed = {"IOP2"}, .mayStop = {"IOP2"},
                               .endStates = {{"IOP2", "stopped: crashed at the operator's request"}},
                               .settles = true},
                    .scripted = "the model's data workload (the scripted transport's traffic)"});
    // A compare error on the pair's compared stream: CE1's copy of one transaction damaged. The
    // twins diverged: the CE activated last (CE2) goes, and both IOPs stay. Scripted: the damage
    // is the model's compared stream's; on the pair the Pair_ rows make the twins depart.
    rows.push_back({.name = "CompareError_Ce1Copy_SteadyState_WithTraffic",
                    .acts = {stream[0], stream[1], modelTraffic[0], modelTraffic[1], "60s:model.StreamFault=bad-body:CE1",
                             "60500ms:model.StreamFault=none:CE1"},
                    .faultAt = kScriptedTimes.steady,
                    .expect = {.removed = {"CE2"}, .mayRestart = {"CE2"}},
                    .scripted = "the model's compared stream and its injected damage"});

    // The lockstep pair: CE2 joins CE1 (about 11.5 s) and both IOPs announce the pair
    // (0x47D40062, about 12 s). One instruction passed over on either CE makes the twins depart:
    // the CE that skipped it falls silent (its instruction stream runs into the idle loop's halt,
    // a quantum that never ends), so the IOP cards' compare times out on its copy (SYSERR 7). A
    // compare time-out names the CE whose copy did not come, and the fault handlers take out that
    // CE's transmitter: the CE injected goes (not the CE activated last, the rule for a compare
    // error, where both copies came and the handlers cannot tell which twin is wrong), restarts
    // and joins the other again, and both IOPs stay. In steady state, and while IOP2, restarted by
    // the operator, joins IOP1 again (it is back on at 61 s; its monitor starts at 64 s).
    rows.push_back({.name = "Pair_NoFault", .acts = {}, .faultAt = 0.0, .expect = {.compareError = false}, .pair = true});
    constexpr Seconds kDuringIop2Rejoin = kSteadyState + 5.0;
    for (const char* ce : {"CE1", "CE2"}) {
        const std::string skip = std::string(":skip-insn:") + ce;
        rows.push_back({.name = std::string("Pair_SkipInsn_") + ce + "_SteadyState",
                        .acts = {At(kSteadyState) + skip},
                        .faultAt = kSteadyState,
                        .expect = {.removed = {ce}, .mayRestart = {ce}, .compareError = true},
                        .pair = true});
        Case join = FaultRow("IOP2", What::Restart, "DuringRejoin", kSteadyState, true);
        join.name = std::string("Pair_SkipInsn_") + ce + "_DuringIop2Rejoin";
        join.acts.push_back(At(kDuringIop2Rejoin) + skip);
        join.expect.removed.push_back(ce);
        join.expect.mayRestart = {ce};
        join.pair = true;
        rows.push_back(std::move(join));
    }

    // An IOP restarted with the pair running, no injection: it joins again and both CEs stay.
    {
        Case c = FaultRow("IOP2", What::Restart, "SteadyState", kSteadyState, true);
        c.name = "Pair_IOP2_Restart_SteadyState";
        c.expect.compareError = false;
        c.pair = true;
        rows.push_back(std::move(c));
    }

    // Cases the system does not yet decide as expected, by name, with what is wrong.
    std::map<std::string, std::string> open;
    for (Case& c : rows) {
        const auto it = open.find(c.name);
        if (it != open.end()) c.open = it->second;
    }
    // Rows the pair does not yet decide as expected (the scripted model's runs of them pass).
    std::map<std::string, std::string> openOnPair = {};
    for (Case& c : rows) {
        const auto it = openOnPair.find(c.name);
        if (onPair && it != openOnPair.end()) c.open = it->second;
    }
    return rows;
}

struct CaseRun {
    Case c;
    int seed;
    bool pair;  // on the lockstep pair, else on the scripted CE model
    bool dual = false;  // the pair's CEs in dual-processor lockstep (processor 1 serving the card)
};

const char* SystemName(const CaseRun& r) {
    return r.dual ? ", the dual-processor pair" : r.pair ? ", the pair" : ", the scripted CE model";
}

void PrintTo(const CaseRun& r, std::ostream* os) { *os << r.c.name << ", seed " << r.seed << SystemName(r); }

// The rows that run on the dual-processor pair too, on kPairSeed, with the pair's instants and
// expectations: a CE, an IOP and a CE's cable lost in steady state, and a skipped instruction on CE1
// (one CE taken out, the other going on).
const char* const kDualRows[] = {"CE1_Crash_SteadyState", "IOP1_Crash_SteadyState", "Ce1Iop2_CableCut_SteadyState_WithTraffic",
                                 "Pair_SkipInsn_CE1_SteadyState"};

// Each row on kPairSeed on the pair, with the pair's instants, and on the other seeds on the
// scripted model with its instants; a row that needs the scripted model on it alone, and the
// pair's own rows on the pair alone.
std::vector<CaseRun> Runs() {
    const std::vector<Case> scripted = Rows(kScriptedTimes);
    const std::vector<Case> pair = Rows(kPairTimes);
    std::vector<CaseRun> runs;
    if (scripted.size() != pair.size()) return runs;  // the test then has no cases, and fails
    for (std::size_t i = 0; i < scripted.size(); ++i) {
        if (scripted[i].name != pair[i].name) return {};
        for (int seed : kSeeds) {
            if (pair[i].pair) {
                runs.push_back({pair[i], seed, true});
            } else if (seed == kPairSeed && scripted[i].scripted.empty()) {
                runs.push_back({pair[i], seed, true});
            } else {
                runs.push_back({scripted[i], seed, false});
            }
        }
        if (std::find(std::begin(kDualRows), std::end(kDualRows), pair[i].name) != std::end(kDualRows)) {
            runs.push_back({pair[i], kPairSeed, true, true});
        }
    }
    return runs;
}

// Where a run ends. On the pair, for a row that runs on both kinds: once its faults' end state has
// been held for kHeld and a returning IOP's deadline has passed (the pair costs some twenty times
// the scripted model's host time). The pair's own rows and the scripted model run to kRunUntil.
Seconds RunEnd(const CaseRun& r) {
    const Case& c = r.c;
    if (!r.pair || c.pair) return kRunUntil;
    Seconds end = c.faultAt + kHeld;
    for (const Return& r : c.expect.returns) end = std::max(end, r.by + 2.0);
    return std::min(end, kRunUntil);
}

// ---- The checks ----

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string Seconds3(Seconds t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t);
    return text;
}

// The element a removal or join event names ("IOP2" for IOP_REMOVED "2"), empty for other lines.
std::string Named(const Line& l) {
    if (l.strings.empty()) return "";
    if (l.code == STATUS_VLX_SCP_IOP_REMOVED || l.code == STATUS_VLX_JOIN_IOP_JOINED) return "IOP" + l.strings[0];
    if (l.code == STATUS_VLX_SCP_CE_REMOVED) return "CE" + l.strings[0];
    return "";
}

bool IsRemoval(const Line& l) { return l.code == STATUS_VLX_SCP_IOP_REMOVED || l.code == STATUS_VLX_SCP_CE_REMOVED; }

// Lines an operator would read for what happened: not the load messages nor the transports'
// routine reports.
bool Notable(const Line& l) {
    for (const char* noise : {"driver ", "boot complete", "not in this build", "display: "}) {
        if (l.text.rfind(noise, 0) == 0) return false;
    }
    if (l.code == 0) return true;
    if (StatusSeverityOf(l.code) == StatusSeverity::Error) return true;
    return l.text.find("(unnamed)") == std::string::npos && l.text.find("STATUS_VLX_ETX_") == std::string::npos;
}

struct Failure {
    std::string check, reason;
    std::vector<const Line*> lines;  // the lines that show it
};

class Judge {
public:
    Judge(const Case& c, const vlxtest::VlxsimOutcome& run, bool pair)
        : c_(c), run_(run), pair_(pair), t_(Parse(run.out)) {
        for (const auto& end : t_.endState) {
            if (end.first.rfind("IOP", 0) == 0 && !Has(c.expect.removed, end.first)) serving_.push_back(end.first);
        }
    }

    std::vector<Failure> Check() {
        if (!RunEndsNormally()) return failures_;
        JoinHit();
        IopJoinHit();
        NothingElseStops();
        Removals();
        Faults();
        Returns();
        Settles();
        Compares();
        EndStates();
        return failures_;
    }

    // The notable lines from the fault on: the first and last ones if there are many.
    std::string Digest() const {
        std::vector<const Line*> shown;
        for (const Line& l : t_.lines) {
            if (l.at >= c_.faultAt && Notable(l)) shown.push_back(&l);
        }
        constexpr std::size_t kHalf = 30;
        std::string text = "timeline from " + Seconds3(c_.faultAt) + " (notable lines):\n";
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown.size() > 2 * kHalf && i == kHalf) {
                text += "      ... " + std::to_string(shown.size() - 2 * kHalf) + " lines ...\n";
                i = shown.size() - kHalf;
            }
            text += shown[i]->raw + "\n";
        }
        return text;
    }

private:
    void Fail(const std::string& check, const std::string& reason, std::vector<const Line*> lines = {}) {
        failures_.push_back({check, reason, std::move(lines)});
    }
    // One failure per reason that `what` gives for the lines, however often it shows ("IOP2
    // removed itself 9 times, at 13.010 s ... 213.093 s"), with its first and last lines.
    void FailLines(const std::string& check, const std::vector<const Line*>& lines,
                   const std::function<std::string(const Line&)>& what) {
        std::vector<std::pair<std::string, std::vector<const Line*>>> byReason;
        for (const Line* l : lines) {
            const std::string reason = what(*l);
            auto it = std::find_if(byReason.begin(), byReason.end(), [&](const auto& e) { return e.first == reason; });
            if (it == byReason.end()) it = byReason.insert(byReason.end(), {reason, {}});
            it->second.push_back(l);
        }
        for (auto& [reason, shown] : byReason) {
            const std::size_t n = shown.size();
            const std::string when = n == 1 ? " at " + Seconds3(shown[0]->at)
                                            : " " + std::to_string(n) + " times, at " + Seconds3(shown[0]->at) + " ... " +
                                                  Seconds3(shown[n - 1]->at);
            if (n > 3) shown.erase(shown.begin() + 2, shown.end() - 1);
            Fail(check, reason + when, shown);
        }
    }
    template <typename Pred>
    std::vector<const Line*> Where(Pred pred) const {
        std::vector<const Line*> found;
        for (const Line& l : t_.lines) {
            if (pred(l)) found.push_back(&l);
        }
        return found;
    }
    bool Serving(const std::string& machine) const { return Has(serving_, machine); }
    bool LeftAlone(const std::string& machine) const {
        return !Has(c_.expect.removed, machine) && !Has(c_.expect.mayStop, machine) &&
               !Has(c_.expect.mayRestart, machine);
    }

    bool RunEndsNormally() {
        const std::string check = "the run ends normally";
        if (run_.exitCode != 0) {
            Fail(check, "vlxsim exits with status " + std::to_string(run_.exitCode) + "; standard error:\n" + run_.err);
        } else if (run_.err.find("simulator:") != std::string::npos) Fail(check, "standard error:\n" + run_.err);
        if (run_.LastLine().rfind("trace-hash ", 0) != 0) Fail(check, "the last line is not the trace hash: " + run_.LastLine());
        return failures_.empty();
    }

    void NothingElseStops() {
        const std::string check = "no machine stops that the case did not stop";
        FailLines(check, Where([&](const Line& l) { return l.text.rfind("*** STOP", 0) == 0 && !Has(c_.expect.mayStop, l.machine); }),
                  [](const Line& l) { return l.machine + " stops " + l.text.substr(10, 10); });
        FailLines(check, Where([&](const Line& l) {
                      return LeftAlone(l.machine) && (l.text.find("restarted by its system-management service") != std::string::npos ||
                                                      l.text.rfind("ZIC firmware: restarts", 0) == 0);
                  }),
                  [](const Line& l) { return l.machine + " restarts (" + l.text + ")"; });
    }

    void Removals() {
        const std::string check = "the expected element is removed and the others go on serving";
        const auto who = [](const Line& l) {
            return l.machine + " removed " + (l.machine == Named(l) ? "itself" : Named(l));
        };
        FailLines(check, Where([&](const Line& l) { return IsRemoval(l) && Serving(Named(l)); }),
                  [&](const Line& l) { return who(l) + ", which should go on serving,"; });
        FailLines(check, Where([&](const Line& l) {
                      return IsRemoval(l) && !Serving(Named(l)) && Serving(l.machine) && !Has(c_.expect.removed, Named(l));
                  }),
                  [&](const Line& l) { return who(l) + ", not expected,"; });
        if (!c_.expect.removalPosted) return;
        for (const std::string& element : c_.expect.removed) {
            for (const std::string& iop : serving_) {
                const auto done = Where([&](const Line& l) {
                    return l.machine == iop && IsRemoval(l) && Named(l) == element && l.at >= c_.faultAt;
                });
                if (done.empty()) {
                    Fail(check, iop + " never removes " + element,
                         Where([&](const Line& l) { return l.machine == iop && l.at >= c_.faultAt && l.code != 0 && Notable(l); }));
                }
            }
        }
    }

    void Faults() {
        const std::string check = "the expected CE is Faulted and stays out";
        const auto named = [](const Line& l) { return l.strings.empty() ? std::string() : "CE" + l.strings[0]; };
        FailLines(check, Where([&](const Line& l) {
                      return l.code == STATUS_VLX_SCP_CE_FAULTED && !Has(c_.expect.faulted, named(l)) &&
                             !Has(c_.expect.mayFault, named(l));
                  }),
                  [&](const Line& l) { return l.machine + " marks " + named(l) + " Faulted, not expected,"; });
        for (const std::string& ce : c_.expect.faulted) {
            for (const std::string& iop : serving_) {
                const auto faulted = Where([&](const Line& l) {
                    return l.machine == iop && l.code == STATUS_VLX_SCP_CE_FAULTED && named(l) == ce && l.at >= c_.faultAt;
                });
                if (faulted.empty()) {
                    Fail(check, iop + " never marks " + ce + " Faulted",
                         Where([&](const Line& l) { return l.machine == iop && l.at >= c_.faultAt && l.code != 0 && Notable(l); }));
                    continue;
                }
                // Once Faulted, the CE is neither booted nor synchronised again.
                FailLines(check, Where([&](const Line& l) {
                              return l.machine == iop && l.at > faulted[0]->at && named(l) == ce &&
                                     (l.code == STATUS_VLX_SCP_CE_BOOTING || l.code == STATUS_VLX_SCP_CE_READY);
                          }),
                          [&](const Line&) { return iop + " takes " + ce + " in again after it was Faulted"; });
            }
        }
    }

    void Settles() {
        if (!c_.expect.settles) return;
        const std::string check = "the serving IOPs settle once the removals are posted";
        for (const std::string& iop : serving_) {
            Seconds last = c_.faultAt;
            for (const Line* l : Where([&](const Line& x) { return x.machine == iop && IsRemoval(x) && x.at >= c_.faultAt; })) {
                last = std::max(last, l->at);
            }
            const auto decisions = Where([&](const Line& l) {
                return l.machine == iop && l.at > last &&
                       (l.code == STATUS_VLX_FH_EVENT_CALLOUT || l.code == STATUS_VLX_FH_EVENT_NO_CALLOUT ||
                        l.code == STATUS_VLX_FH_EVENT_NO_CALLOUT_DEGRADED);
            });
            if (decisions.size() > kSettledDecisions) {
                Fail(check, iop + " makes " + std::to_string(decisions.size()) + " fault-handler decisions after the removals",
                     decisions);
            }
        }
    }

    void Compares() {
        if (!c_.expect.compareError.has_value()) return;
        const std::string check = "the IOP cards' compare catches the departure, and only it";
        const auto isCompareError = [](const Line& l) {
            return l.machine.rfind("IOP", 0) == 0 &&
                   (l.text.rfind("ZIC SYSERR 6 ", 0) == 0 || l.text.rfind("ZIC SYSERR 7 ", 0) == 0);
        };
        const bool expected = *c_.expect.compareError;
        FailLines(check, Where([&](const Line& l) { return isCompareError(l) && (!expected || l.at < c_.faultAt); }),
                  [](const Line& l) { return l.machine + " reports \"" + l.text + "\", not expected,"; });
        // The pair formed before the fault: each IOP announced CE2 synchronised into it.
        for (const std::string iop : {"IOP1", "IOP2"}) {
            const auto paired = Where([&](const Line& l) {
                return l.machine == iop && l.code == STATUS_VLX_SCP_CE_SYNCHED_BY_PEER && (!expected || l.at < c_.faultAt);
            });
            if (paired.empty()) Fail(check, iop + " never announces the pair (CE2 synchronised)");
        }
        if (!expected) return;
        for (const std::string& iop : serving_) {
            if (Where([&](const Line& l) { return l.machine == iop && isCompareError(l) && l.at >= c_.faultAt; }).empty()) {
                Fail(check, iop + "'s card reports no compare error after the injection",
                     Where([&](const Line& l) { return l.machine == iop && l.at >= c_.faultAt && l.code != 0 && Notable(l); }));
            }
        }
    }

    void Returns() {
        const std::string check = "a returning IOP is active again in time";
        for (const Return& r : c_.expect.returns) {
            const auto since = [&](Seconds from) {
                return Where([&, from](const Line& l) {
                    return (l.machine == r.iop || Serving(l.machine)) && l.at >= from && Notable(l) &&
                           l.text.rfind("at the end: ", 0) != 0;
                });
            };
            // The timeline gives microseconds: a power-on at the return's instant reads back as
            // that instant, which the sum of the fault's instant and the delay may pass by a bit.
            const auto on = Where([&](const Line& l) {
                return l.machine == r.iop && l.at >= r.from - kTimelineResolution && l.text == "power on";
            });
            if (on.empty()) {
                Fail(check, r.iop + " is not powered on again after " + Seconds3(r.from), since(r.from));
                continue;
            }
            for (const std::string& iop : serving_) {
                const auto joins = Where([&](const Line& l) {
                    return l.machine == iop && l.code == STATUS_VLX_JOIN_IOP_JOINED && l.at >= on[0]->at;
                });
                if (!joins.empty() && joins[0]->at <= r.by) continue;
                const std::string what = joins.empty() ? " has no join" : " has its first join only at " + Seconds3(joins[0]->at);
                Fail(check,
                     iop + what + " after " + r.iop + " is powered on again at " + Seconds3(on[0]->at) + " (deadline " +
                         Seconds3(r.by) + ")",
                     since(on[0]->at));
            }
        }
        for (const std::string& element : c_.expect.removed) {
            const bool returns = std::any_of(c_.expect.returns.begin(), c_.expect.returns.end(),
                                             [&](const Return& r) { return r.iop == element; });
            if (returns || element.rfind("IOP", 0) != 0) continue;
            // A join that was completing when the IOP failed may still be reported before its
            // removal; a join reported after the removal is one with an IOP that is gone.
            const auto removedAt = [&](const std::string& by) {
                const auto removals = Where([&](const Line& l) {
                    return l.machine == by && IsRemoval(l) && Named(l) == element && l.at >= c_.faultAt;
                });
                return removals.empty() ? c_.faultAt : removals[0]->at;
            };
            FailLines(check, Where([&](const Line& l) {
                          return l.code == STATUS_VLX_JOIN_IOP_JOINED && Named(l) == element && l.at >= removedAt(l.machine);
                      }),
                      [&](const Line& l) { return l.machine + " says " + element + ", which stays down, joined"; });
        }
    }

    void EndStates() {
        const std::string check = "machines end as expected";
        for (const auto& [machine, state] : t_.endState) {
            const auto want = c_.expect.endStates.find(machine);
            const std::string expected = want == c_.expect.endStates.end() ? "running" : want->second;
            if (state.rfind(expected, 0) != 0) {
                Fail(check, machine + " ends \"" + state + "\", expected \"" + expected + "\"",
                     Where([&](const Line& l) { return l.machine == machine && l.text.rfind("at the end: ", 0) == 0; }));
            }
        }
        if (t_.endState.empty()) Fail(check, "no \"at the end:\" lines");
    }

    // A fault meant for CE2's join into CE1 on the pair falls in it: CE2's firmware has been bound
    // to the IOP that synchronises it, and CE2 has not yet joined.
    void JoinHit() {
        if (!pair_ || !c_.duringPairJoin) return;
        const std::string check = "the fault falls in CE2's join into CE1";
        const auto before = [&](const char* text) {
            return Where([&](const Line& l) { return l.machine == "CE2" && l.at <= c_.faultAt && l.text.rfind(text, 0) == 0; });
        };
        const auto bound = before("ZIC firmware: bound to IOP");
        const auto joined = before("CE2 joined CE1 in lockstep");
        if (bound.empty() || !joined.empty()) {
            std::vector<const Line*> shown = bound;
            shown.insert(shown.end(), joined.begin(), joined.end());
            Fail(check, "at " + Seconds3(c_.faultAt) + (bound.empty() ? " CE2 is not yet bound" : " CE2 has joined already") +
                            ": the pair's instant of CE2's join (kPairTimes) no longer holds",
                 shown);
        }
    }

    // A fault meant for IOP2's join on the pair falls in it: IOP2 has completed its initialisation
    // with IOP1 (INIT_IOP_STATE, posted up to a second late), and that join never completes: no
    // JOIN_IOP_JOINED before the IOP that failed is next powered on (a join completed just before
    // the fault would still be posted after it). An operator's removal of the active IOP through
    // IOP2 shows it by its refusal instead.
    void IopJoinHit() {
        if (!pair_ || !c_.duringIopJoin) return;
        const std::string check = "the fault falls in IOP2's join";
        const std::string failed = c_.expect.removed.empty() ? "" : c_.expect.removed[0];
        Seconds back = 1e9;
        for (const Line& l : t_.lines) {
            if (l.machine == failed && l.at > c_.faultAt && l.text == "power on") {
                back = l.at;
                break;
            }
        }
        const auto initialised = Where([&](const Line& l) {
            return l.machine == "IOP2" && l.code == STATUS_VLX_SCP_INIT_IOP_STATE && !l.strings.empty() &&
                   l.strings[0] == "2" && l.at <= c_.faultAt + 1.0;
        });
        const auto joined = Where([&](const Line& l) { return l.code == STATUS_VLX_JOIN_IOP_JOINED && l.at < back; });
        // An operator's removal of the active IOP asked of IOP2 is refused while IOP2 is not yet Active.
        const auto refused = Where([&](const Line& l) {
            return l.machine == "IOP2" && l.code == STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL && l.at >= c_.faultAt;
        });
        if (initialised.empty() || (!joined.empty() && refused.empty())) {
            Fail(check, "at " + Seconds3(c_.faultAt) +
                            (initialised.empty() ? " IOP2 has not finished its initialisation with IOP1"
                                                 : " IOP2's join has completed") +
                            ": the pair's instant of IOP2's join (kPairTimes) no longer holds",
                 joined);
        }
    }

    const Case& c_;
    const vlxtest::VlxsimOutcome& run_;
    bool pair_;
    Timeline t_;
    std::vector<std::string> serving_;  // the IOPs that go on serving the CEs
    std::vector<Failure> failures_;
};

// The default system with the real CE transport, both CEs in single-processor lockstep (in
// dual-processor lockstep with `dual`), the IOPs synchronising CE2 into CE1 and the CEs' HAL
// refusing no synchronisation.
void MakePairSystem(const std::filesystem::path& system, bool dual) {
    std::string error;
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(system, error, vlxsim::CeTransport::Real)) << error;
    for (const char* ce : {"CE1", "CE2"}) {
        // A later line of the file holds over an earlier one.
        std::ofstream model(system / ce / "ce-model.txt", std::ios::app);
        model << (dual ? "Mode=dual\nProcessorCount=2\n" : "Mode=single\nProcessorCount=1\n")
              << "ScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
        ASSERT_TRUE(model.good());
    }
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(system / iop / "registry.reg").has_value());
        for (const char* synch : {"Ce1AutoSynch", "Ce2AutoSynch"}) {
            ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", synch, 1), STATUS_SUCCESS);
        }
        ASSERT_EQ(reg.SaveFile(system / iop / "registry.reg"), STATUS_SUCCESS);
    }
}

class FaultMatrix : public ::testing::TestWithParam<CaseRun> {};

TEST_P(FaultMatrix, TheSystemDecidesAsAnOperatorExpects) {
    const CaseRun& r = GetParam();
    // The default system on the lockstep pair, or with the scripted CE transport, which the
    // model's traffic and faults need; a folder of its own for each run.
    const std::filesystem::path system = std::filesystem::temp_directory_path() /
        ("vlx-fault-matrix-" + std::to_string(::getpid()) + "-" + r.c.name + "-" + std::to_string(r.seed) + (r.dual ? "-dual" : ""));
    std::filesystem::remove_all(system);
    std::string error;
    if (r.pair) {
        ASSERT_NO_FATAL_FAILURE(MakePairSystem(system, r.dual));
    } else {
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(system, error, vlxsim::CeTransport::Scripted)) << error;
    }
    std::string args = "--system " + system.string() + " --seed " + std::to_string(r.seed) + " --until " + At(RunEnd(r));
    for (const std::string& a : r.c.acts) args += " --at " + a;
    const vlxtest::VlxsimOutcome run = vlxtest::Vlxsim(args);
    std::filesystem::remove_all(system);
    Judge judge(r.c, run, r.pair);
    const std::vector<Failure> failures = judge.Check();
    if (failures.empty()) {
        if (!r.c.open.empty()) ADD_FAILURE() << r.c.name << " passes now: take its open mark (\"" << r.c.open << "\") off";
        return;
    }
    std::string message = r.c.name + ", seed " + std::to_string(r.seed) + SystemName(r) +
                          " (vlxsim " + args + "):\n";
    for (const Failure& f : failures) {
        message += "FAILED " + f.check + ": " + f.reason + "\n";
        constexpr std::size_t kHead = 9, kTail = 3;  // of a long list of lines, its start and its end
        for (std::size_t i = 0; i < f.lines.size(); ++i) {
            if (f.lines.size() > kHead + kTail + 1 && i == kHead) {
                message += "          ... " + std::to_string(f.lines.size() - kHead - kTail) + " lines ...\n";
                i = f.lines.size() - kTail;
            }
            message += "    " + f.lines[i]->raw + "\n";
        }
    }
    if (!r.c.open.empty()) GTEST_SKIP() << "open: " << r.c.open << "\n" << message;
    ADD_FAILURE() << message << judge.Digest();
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<CaseRun>& info) {
                             // A row that runs on both kinds of CE says which on the seeds
                             // of the scripted model.
                             const bool both = !info.param.c.pair && info.param.c.scripted.empty();
                             return info.param.c.name + "_seed" + std::to_string(info.param.seed) +
                                    (both && !info.param.pair ? "_Scripted" : "") + (info.param.dual ? "_Dual" : "");
                         });

}  // namespace
