// The memory sweep on a CE that runs its own operating system and the real CE transport, in a
// system of one CE of 8 MB and two IOPs as vlxsim runs it: in single-processor lockstep and in
// ordinary mode, turned on by the transport's parameters or by the operator's Enable through the
// monitor, every slice reaches both IOPs as a compared discardable message (counted, checked and
// dropped), no flow-control record is made, the workload's records go on without a gap, and a
// whole pass goes by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/registry/registry.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "src/cex/cex_state.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "platform/zic/card.h"
#include "sim/core/physical_memory.h"
#include "src/zicx/zicx.h"

namespace {

constexpr ULONG kInterval = 4;  // quanta between steps
constexpr ULONG kOnTheirWay = 4;

// The CE's memory: the least a lockstep CE's pools and guest leave room in is 16 MB.
constexpr ULONG MemoryBytes(bool lockstep) { return lockstep ? 16u << 20 : 8u << 20; }
// A pass's slices: memory less the 448 KB passed over, in 64 KB slices.
constexpr ULONG SlicesPerPass(bool lockstep) { return (MemoryBytes(lockstep) - 0x70000) / 0x10000; }

class MemorySweep : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // One CE of 8 MB and two IOPs with the real CE transport; CE1 in single-processor lockstep
    // or in ordinary mode; with `byParameter` its transport's parameters turn the sweep on, a step
    // every kInterval quanta.
    void Start(bool lockstep, bool byParameter) {
        folder_ = dir() / "sys";
        ASSERT_NO_FATAL_FAILURE(vlxtest::MakeOneCeSystem(
            folder_, "MemorySizeKb=" + std::to_string(MemoryBytes(lockstep) / 1024) + "\n" +
                         (lockstep ? "Mode=single\nProcessorCount=1\n" : "Mode=ordinary\nProcessorCount=2\n")));
        if (byParameter) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / "CE1" / "registry.reg").has_value());
            const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxCex\\Parameters";
            ASSERT_EQ(reg.SetDword(key, "MemorySweepState", 2), STATUS_SUCCESS);
            ASSERT_EQ(reg.SetDword(key, "MemorySweepInterval", kInterval), STATUS_SUCCESS);
            ASSERT_EQ(reg.SaveFile(folder_ / "CE1" / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        ASSERT_TRUE(RunUntil([&] { return M("CE1").IsRunning() && Ce1().completed >= 2; }, 120 * sim::kNsPerSec))
            << "the workload's first records were not answered" << Story();
    }
    std::string Story() const {
        std::string out;
        for (const auto& e : world_->Timeline()) {
            if (e.machine == "CE1") out += std::to_string(e.at) + " " + e.text + "\n";
        }
        return out;
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    workload::RedirectorCounts Ce1() { return workload::RedirectorCountsOf(M("CE1")); }
    const CexState* Cex() {
        auto* cex = dynamic_cast<VlxCexDriver*>(M("CE1").FindDriver("VlxCex"));
        return cex != nullptr ? &cex->state() : nullptr;
    }
    // The compared discardable messages CE1 has sent: its slices and its quantum statistics.
    ULONG SentDiscardable() {
        const CexState* s = Cex();
        if (s == nullptr) return 0;
        return s->Sweep.Slices + static_cast<ULONG>(s->General[CEXG_qiPacketsSent]);
    }
    ULONG DiscardableAt(const char* iop) {
        ULONG n = 0;
        bool read = false;
        Spawn(M(iop), 8, [&] {
            if (ZicxState* z = ZicxCurrent()) n = static_cast<ULONG>(z->counters.recvDiscardablePkts);
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return n;
    }
    // The operator's "--at TIME:request=...:IOP1" a millisecond from now.
    void Request(const std::string& what) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", what, "IOP1", a, error)) << error;
        vlxsim_->Schedule({a});
    }
    std::vector<ULONG> Records(const char* iop) {
        std::vector<ULONG> seqs;
        for (const std::string& line : M(iop).DebugLines()) {
            const std::size_t at = line.find("workload record seq=");
            unsigned seq = 0;
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "workload record seq=%u", &seq) == 1) seqs.push_back(seq);
        }
        return seqs;
    }
    std::size_t Lines(const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].text.find(text) != std::string::npos;
        return n;
    }
    // The records of a kind in an IOP's fault-handler history.
    std::size_t HistoryRecordsOf(const char* iop, USHORT kind) {
        const montest::HrlFileSeen seen = montest::ReadHrlFile(folder_ / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl");
        std::size_t n = 0;
        for (const montest::HrlRecordSeen& r : seen.records) {
            for (std::size_t d = 0; d + 32 <= r.data.size(); d += wire::LoadU32(&r.data[d])) {
                if (wire::LoadU32(&r.data[d]) == 0) break;
                n += wire::LoadU16(&r.data[d + 10]) == kind;
            }
        }
        return n;
    }

    // The sweep running from now until a whole pass has gone by and `more` further slices: each
    // slice and each statistics packet counted as discardable on both IOPs, no flow-control
    // record, no SYSERR and no compare error, and the workload's records on both IOPs in order
    // while they go on.
    void ExpectPassGoesBy() {
        const CexState* s = Cex();
        ASSERT_NE(s, nullptr);
        const std::size_t from = world_->Timeline().size();
        const ULONG sent = SentDiscardable();
        const ULONG at[2] = {DiscardableAt("IOP1"), DiscardableAt("IOP2")};
        const ULONG records = Ce1().completed;
        const ULONG passes = s->Sweep.PassesEnded;
        const ULONG slices = s->Sweep.Slices;
        ASSERT_TRUE(RunUntil([&] { return !M("CE1").IsRunning() || Cex()->Sweep.PassesEnded >= passes + 2; }, 60 * sim::kNsPerSec))
            << "slices sent: " << Cex()->Sweep.Slices - slices;
        ASSERT_TRUE(M("CE1").IsRunning());
        // At least one whole pass.
        EXPECT_GE(Cex()->Sweep.Slices - slices, SlicesPerPass(s->Lockstep));
        EXPECT_EQ(Cex()->Sweep.NoPacket, 0u);
        // The IOPs' counts first, then the CE's: what the CE has sent bounds what they have taken,
        // and only the few on their way at either end may be missing.
        const ULONG got[2] = {DiscardableAt("IOP1") - at[0], DiscardableAt("IOP2") - at[1]};
        const ULONG sentNow = SentDiscardable() - sent;
        for (int i = 0; i < 2; ++i) {
            const char* iop = i == 0 ? "IOP1" : "IOP2";
            EXPECT_LE(got[i], sentNow) << iop;
            EXPECT_GE(got[i] + kOnTheirWay, sentNow) << iop;
            EXPECT_EQ(HistoryRecordsOf(iop, ZICX_INVALID_FLOW_CTL), 0u) << iop;
            EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
        }
        EXPECT_EQ(Lines("SYSERR", from), 0u);
        EXPECT_EQ(Lines("take out CE1", from), 0u);
        EXPECT_GT(Ce1().completed, records) << "the records went on";
        EXPECT_EQ(Ce1().failed, 0u);
        EXPECT_EQ(Ce1().unexpected, 0u);
        EXPECT_EQ(Ce1().lastSequence, Ce1().completed);
        for (const char* iop : {"IOP1", "IOP2"}) {
            const std::vector<ULONG> seqs = Records(iop);
            for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k + 1) << iop << " record " << k;
            EXPECT_GE(seqs.size(), Ce1().completed) << iop;
        }
    }
};

TEST_F(MemorySweep, InLockstepTheParameterSweepsEveryIntervalAndTheIopsDropTheSlices) {
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    ASSERT_TRUE(Cex()->Lockstep);
    EXPECT_EQ(Cex()->Params.MemorySweepState, 2u);
    EXPECT_EQ(Cex()->Params.MemorySweepInterval, kInterval);
    ASSERT_NO_FATAL_FAILURE(ExpectPassGoesBy());
}

// At the cards, in lockstep: over one pass every byte of the CE's 16 MB outside the ranges passed
// over reaches IOP1's card once, in slices of message 30 opened by message 29, each holding the
// CE's memory of its range (compared on every page the CE has not written since the pass began).
TEST_F(MemorySweep, InLockstepAPassReachesTheIopCardAsTheCesMemoryHoldsIt) {
    ASSERT_NO_FATAL_FAILURE(Start(true, true));
    const ULONG passes = Cex()->Sweep.PassesEnded;
    ASSERT_TRUE(RunUntil([&] { return Cex()->Sweep.PassesEnded > passes; }, 60 * sim::kNsPerSec));
    sim::PhysicalMemory& memory = *M("CE1").physicalMemory();
    memory.Hash();
    struct Slice {
        ULONG first, length;
    };
    std::vector<Slice> slices;
    int opened = 0;  // messages 29 seen
    ULONG comparedPages = 0, slicePages = 0, differing = 0;
    platform::zic::Card& card = *fabric_->Find(M("IOP1"));
    card.SetPlacedWatchForTest([&](int, std::span<const std::uint8_t> m) {
        if (m.size() < 40 + 16 || wire::LoadU32(m.data() + 4) != PACKET_KIND_CE_CONTROL) return;
        const ULONG code = wire::LoadU32(m.data() + 44);
        if (code == CE_CONTROL_MEMORY_SWEEP) ++opened;
        if (code != CE_CONTROL_MEMORY_SWEEP_STEP || opened != 1) return;
        const ULONG first = wire::LoadU32(m.data() + 48), length = wire::LoadU32(m.data() + 52);
        if (m.size() < 56 + std::size_t{length}) return;
        slices.push_back({first, length});
        for (ULONG page = first; page < first + length; page += 4096) {
            ++slicePages;
            if (memory.PageWritten(page)) continue;
            ++comparedPages;
            std::vector<std::uint8_t> now(std::min<ULONG>(4096, first + length - page));
            differing += !memory.Read(page, now) || !std::equal(now.begin(), now.end(), m.begin() + 56 + (page - first));
        }
    });
    ASSERT_TRUE(RunUntil([&] { return opened >= 2 || !M("CE1").IsRunning(); }, 60 * sim::kNsPerSec));
    card.SetPlacedWatchForTest(nullptr);
    ASSERT_TRUE(M("CE1").IsRunning());
    std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return a.first < b.first; });
    ULONG at = 0;
    for (const Slice& s : slices) {
        if (at == 0x90000) at = 0x100000;
        EXPECT_EQ(s.first, at) << std::hex << "a gap or an overlap at " << at;
        at = s.first + s.length;
    }
    EXPECT_EQ(at, MemoryBytes(true));
    EXPECT_EQ(slices.size(), SlicesPerPass(true));
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(comparedPages, slicePages / 2) << "most of memory stood still and was compared";
}

// The operator's Enable (181031, action 8) with a sweep value turns the sweep on at that interval
// in 64 KB slices; Disable (action 16) stops it.
TEST_F(MemorySweep, InLockstepTheOperatorsEnableAndDisableTurnItOnAndOff) {
    ASSERT_NO_FATAL_FAILURE(Start(true, false));
    // The defaults, as vlxsim's default system keeps them: off, 64 KB every 256 quanta over the
    // whole of memory.
    EXPECT_EQ(Cex()->Params.MemorySweepState, 1u);
    EXPECT_EQ(Cex()->Params.MemorySweepSize, 0x10000u);
    EXPECT_EQ(Cex()->Params.MemorySweepInterval, 256u);
    EXPECT_EQ(Cex()->Params.MemorySweepStartAddr, 0u);
    EXPECT_EQ(Cex()->Params.MemorySweepEndAddr, 0u);
    EXPECT_EQ((ULONGLONG{Cex()->HighestPage} + 1) * 4096, MemoryBytes(true)) << "the sweep ends at the last byte";
    const ULONG before = Cex()->Sweep.Slices;
    ASSERT_NO_FATAL_FAILURE(Request("request=181031,flags=0x8,value=" + std::to_string(kInterval)));
    ASSERT_TRUE(RunUntil([&] { return Cex()->Params.MemorySweepState == 2; }, 5 * sim::kNsPerSec));
    EXPECT_EQ(Cex()->Params.MemorySweepInterval, kInterval);
    EXPECT_EQ(Cex()->Params.MemorySweepSize, 0x10000u);
    EXPECT_EQ(before, 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectPassGoesBy());
    ASSERT_NO_FATAL_FAILURE(Request("request=181031,flags=0x10"));
    ASSERT_TRUE(RunUntil([&] { return Cex()->Params.MemorySweepState == 1; }, 5 * sim::kNsPerSec));
    const ULONG stopped = Cex()->Sweep.Slices;
    RunFor(sim::kNsPerSec);  // the span is the point: a second with the sweep off
    EXPECT_EQ(Cex()->Sweep.Slices, stopped);
    EXPECT_TRUE(M("CE1").IsRunning());
}

TEST_F(MemorySweep, InOrdinaryModeTheParameterSweepsEveryIntervalAndTheIopsDropTheSlices) {
    ASSERT_NO_FATAL_FAILURE(Start(false, true));
    ASSERT_FALSE(Cex()->Lockstep);
    EXPECT_EQ(Cex()->Params.MemorySweepState, 2u);
    ASSERT_NO_FATAL_FAILURE(ExpectPassGoesBy());
}

}  // namespace
