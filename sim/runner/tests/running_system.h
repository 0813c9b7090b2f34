// The default system as vlxsim runs it, 20 s in (both IOPs and the CE pair Active), for tests that
// look at what the fault handlers did from then on: the operator's timed actions, the element
// states, the timeline since then and each IOP's history events since then.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "sim/runner/options.h"
#include "sim/runner/tests/fh_history.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/mon/mon.h"

namespace vlxtest {

class RunningSystem : public SystemFixture {
protected:
    static constexpr const char* kIopName[2] = {"IOP1", "IOP2"};

    explicit RunningSystem(std::uint64_t seed) : SystemFixture(seed) {}

    // Starts the system and runs it until both IOPs hold both IOPs and both CEs Active and the
    // start-up's fault events are written; what each history holds by then is left out. `edit`
    // changes an IOP's registry before the run.
    void StartRunning(const std::function<void(const std::string&, platform::Registry&)>& edit = nullptr) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem(edit));
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        RunFor(20 * sim::kNsPerSec);
        for (int i = 0; i < 2; ++i) {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) ASSERT_EQ(State(i, e), IOP_STATE_ACTIVE) << kIopName[i];
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) ASSERT_EQ(State(i, e), CE_STATE_ACTIVE) << kIopName[i];
            historyBefore_[i] = History(i).size();
        }
        timelineFrom_ = world().Timeline().size();
    }

    // The operator's action `in` from now, scheduled as vlxsim schedules it.
    void Act(const std::string& what, const std::string& target, sim::TimeNs in = sim::kNsPerMs) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + in) + "ns", what, target, a, error)) << error;
        vlxsim_->Schedule({a});
    }

    ULONG State(int iop, ULONG element) {
        ULONG s = 0;
        Spawn(*world().FindMachine(kIopName[iop]), 8, [&] { s = Mon_StateOf(element); });
        RunFor(sim::kNsPerMs);
        return s;
    }

    // Lines of the timeline since the start, of `machine`, holding `text`.
    std::size_t Lines(const std::string& machine, const std::string& text) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = timelineFrom_; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }

    std::vector<FhEvent> History(int iop) const { return IopHistory(folder_, kIopName[iop]); }

    std::size_t historyBefore_[2] = {0, 0};
    std::size_t timelineFrom_ = 0;
};

}  // namespace vlxtest
