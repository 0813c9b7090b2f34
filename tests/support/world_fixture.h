// A world with machines in a temporary folder, for tests that run code on simulated machines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/nt/ke.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace vlxtest {


// Lets `world` run in steps of `step` until `done` holds, for `limit` at most; answers whether it
// held. For tests that build a world of their own; the fixture's RunUntil runs its world so.
inline bool RunWorldUntil(sim::World& world, const std::function<bool()>& done, sim::TimeNs limit,
                          sim::TimeNs step = sim::kNsPerMs) {
    for (sim::TimeNs ran = 0; !done() && ran < limit; ran += step) world.RunFor(step);
    return done();
}

class WorldFixture : public ::testing::Test {
protected:
    explicit WorldFixture(std::uint64_t seed = 1) : seed_(seed) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir_ = std::filesystem::temp_directory_path() / ("vlx-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        world_ = std::make_unique<sim::World>(seed_);
    }
    ~WorldFixture() override {
        world_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The world and its machines gone before what a fixture built beside it (a fabric, models):
    // their drivers and events refer to those. The base's destructor then has nothing to do.
    void DestroyWorld() { world_.reset(); }

    // A fresh world with another seed, for tables over seeds.
    void Reseed(std::uint64_t seed) {
        world_.reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        world_ = std::make_unique<sim::World>(seed);
    }
    sim::World& world() { return *world_; }
    const std::filesystem::path& dir() const { return dir_; }

    sim::Machine& AddMachine(const std::string& name, int processors = 1) {
        return world_->AddMachine(name, (dir_ / name).string(), processors);
    }
    // A machine powered on and run until its boot thread has finished.
    sim::Machine& Boot(const std::string& name, int processors = 1) {
        sim::Machine& m = AddMachine(name, processors);
        m.PowerOn();
        world_->RunFor(sim::kNsPerMs);
        return m;
    }
    // Powers `m` on and runs until its boot thread has loaded its drivers in this boot.
    bool PowerOnAndBoot(sim::Machine& m, sim::TimeNs limit = 3 * sim::kNsPerSec) {
        m.PowerOn();
        const sim::TimeNs since = world_->Now();
        return RunUntil([&] {
            const std::vector<sim::TimelineEntry>& timeline = world_->Timeline();
            for (auto e = timeline.rbegin(); e != timeline.rend() && e->at >= since; ++e) {
                if (e->machine == m.name() && e->text.rfind("boot complete", 0) == 0) return true;
            }
            return false;
        }, limit);
    }
    // Starts a system thread on `m` running `body`.
    sim::Context& Spawn(sim::Machine& m, KPRIORITY priority, std::function<void()> body, std::string name = "test") {
        return world_->CreateThreadContext(m, std::move(name), std::move(body), priority);
    }
    void RunFor(sim::TimeNs ns) { world_->RunFor(ns); }
    // Lets the world run in steps of a virtual millisecond until `done` holds, for `limit` at most;
    // answers whether it held.
    bool RunUntil(const std::function<bool()>& done, sim::TimeNs limit = 3 * sim::kNsPerSec) {
        return RunWorldUntil(*world_, done, limit);
    }
    // Until `m` has stopped: a stop through the fault handler waits for its agreement with the
    // peers first, the better part of a second when none answers.
    bool RunUntilStopped(const sim::Machine& m, sim::TimeNs limit = 3 * sim::kNsPerSec) {
        return RunUntil([&m] { return !m.IsRunning(); }, limit);
    }
    sim::TimeNs Now() const { return world_->Now(); }

    // Relative kernel time-out of `ms` milliseconds.
    static LARGE_INTEGER Ms(LONGLONG ms) {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10000;
        return t;
    }

    std::uint64_t seed_;
    std::filesystem::path dir_;
    std::unique_ptr<sim::World> world_;
};

}  // namespace vlxtest
