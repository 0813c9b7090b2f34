// Two CEs in single-processor lockstep against two scripted IOP ends: each CE runs the
// transport's state with its pools built and its card gated (the lockstep feature), both ports
// active, cable jitter on; and a scripted quantum task per CE that takes its stops from a scripted
// instruction stream and carries out the alignment's results on it.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/qi_context.h"
#include "src/cex/tests/cex_receive_support.h"

namespace cextest {

// The instruction stream both CEs run: per position the EIP before the instruction there and
// whether completing it retires one (an iteration of a repeated-string instruction that leaves
// EIP in place retires nothing; its last iteration retires it).
struct ScriptedStream {
    std::vector<ULONG> eip;
    std::vector<bool> retires;
    static ScriptedStream Linear(ULONG length) {
        ScriptedStream s;
        for (ULONG i = 0; i < length; ++i) {
            s.eip.push_back(0x401000 + 4 * i);
            s.retires.push_back(true);
        }
        return s;
    }
    // From position `at` a repeated-string instruction of `iterations` iterations.
    void PutRepeat(ULONG at, ULONG iterations) {
        for (ULONG i = 0; i < iterations; ++i) {
            eip[at + i] = eip[at];
            retires[at + i] = i + 1 == iterations;
        }
    }
};

// One CE's stop: its position in the stream and the count its counter shows there.
struct ScriptedStop {
    ULONG position = 0;
    ULONG count = 0;
};

// What one CE's task saw at one aligned quantum.
struct AlignedQuantum {
    ULONG position = 0;
    ULONG count = 0;
    std::vector<LONG> results;  // every nonzero result carried out, in order
    ULONG ticksOut = 0;
    ULONG ticksByDpc = 0;      // the clock-tick DPC's deliveries up to the end of this quantum
    ULONG observed = 0;        // the test's probe after the quantum DPC ran
};

class CexPair : public CexIopEnds {
protected:
    explicit CexPair(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    static constexpr sim::TimeNs kJitter = 20 * sim::kNsPerUs;

    Node& CeNode(int c) { return ce_[c]; }
    void OnCeN(int c, const std::function<void()>& body) { On(ce_[c], body); }

    // IOP1-IOP2 and CE1-CE2 in single-processor lockstep, everything up.
    void BuildPair(const std::function<void(CexParameters&)>& tune = {}) {
        Build(0, 2);
        for (int c = 1; c <= 2; ++c) AddCe(c, tune);
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            });
        }
        for (int c = 1; c <= 2; ++c) InitializeCe(c);
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
                }
            });
        }
        for (int c = 1; c <= 2; ++c) {
            OnCeN(c, [&] {
                ASSERT_NO_FATAL_FAILURE(ActivateCePorts(false));
                ASSERT_EQ(ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
                // One tick per millisecond: a tick every few quanta.
                CexS().TimeIncrement = 10000;
                CexS().TickCarry = 0;
                CexIlsInitialize();
            });
            ASSERT_TRUE(ce_[c].card->Gated());
        }
        fabric_.SetJitter(kJitter);
    }

    // Runs `quanta` stops on both CEs at once; stops(q, c) gives CE c's stop of quantum q, and
    // probe(c) is read on CE c after each quantum's DPC has run.
    void RunPair(ULONG quanta, const ScriptedStream& stream, const std::function<ScriptedStop(ULONG, int)>& stops,
                 const std::function<ULONG(int)>& probe = {}, ULONG spacingUs = 60) {
        StartPair(quanta, stream, stops, probe, spacingUs);
        WaitPair();
    }
    // The same, started; WaitPair waits for both tasks' last quantum. The tasks keep their own
    // copies of the stream, the stops and the probe: they run on after the caller returns.
    void StartPair(ULONG quanta, const ScriptedStream& stream, const std::function<ScriptedStop(ULONG, int)>& stops,
                   const std::function<ULONG(int)>& probe = {}, ULONG spacingUs = 60) {
        done_[1] = done_[2] = false;
        for (int c = 1; c <= 2; ++c) {
            seen_[c].clear();
            Spawn(*ce_[c].machine, 12, [this, c, quanta, stream, stops, probe, spacingUs] {
                for (ULONG q = 0; q < quanta && CexS().Stopping == 0; ++q) {
                    seen_[c].push_back(Quantum(stream, stops(q, c), probe ? [&] { return probe(c); } : std::function<ULONG()>{}));
                    KeStallExecutionProcessor(spacingUs);
                }
                done_[c] = true;
            }, "quantum task");
        }
    }
    void WaitPair() { ASSERT_TRUE(RunUntil([&] { return done_[1] && done_[2]; }, 60 * sim::kNsPerSec)); }

    // One stop of the scripted quantum task, until the processing answers 0; then the quantum
    // DPC runs as the level drops.
    static AlignedQuantum Quantum(const ScriptedStream& stream, ScriptedStop at, const std::function<ULONG()>& probe) {
        AlignedQuantum a;
        ULONG position = at.position;
        ULONG count = at.count;
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        for (int n = 0; n < 1000; ++n) {
            QiContextRecord r;
            r.quantumCount = count;
            r.eip = stream.eip[position];
            r.instructionCount = position;
            UCHAR bytes[QiContextRecord::kSize];
            r.Encode(std::span<std::uint8_t, QiContextRecord::kSize>(bytes, QiContextRecord::kSize));
            ULONG ticks = 0;
            const LONG result = CexIlsProcessQiEvent(bytes, &ticks);
            if (result == CEX_ILS_ALIGNED) {
                a.ticksOut = ticks;
                break;
            }
            a.results.push_back(result);
            if (result == CEX_ILS_RUN_FORWARD) {
                if (stream.retires[position]) ++count;
                ++position;
            } else if (result == CEX_ILS_COUNT_ONE_MORE) {
                ++count;
            } else if (result == CEX_ILS_EXECUTE_UNCOUNTED) {
                ++position;
            }
        }
        KeLowerIrql(old);
        a.position = position;
        a.count = count;
        a.ticksByDpc = CexS().Ils.Counters.TicksByDpc;
        if (probe) a.observed = probe();
        return a;
    }

    // A frame of the IOP's to both CEs (destination nibble 3), its command 6 for the data stream,
    // 4 for a priority message.
    static std::vector<std::uint8_t> ToBothCes(std::vector<std::uint8_t> frame) {
        const ULONG cw = wire::LoadU32(frame.data());
        wire::StoreU32(frame.data(), (cw & ~0x0F000000u) | (3u << 24));
        return frame;
    }

    std::vector<AlignedQuantum> seen_[3];
    bool done_[3] = {};

private:
    void AddCe(int c, const std::function<void(CexParameters&)>& tune) {
        PowerOnCe(c);
        OnCeN(c, [&] {
            CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
    }

    void InitializeCe(int c) {
        Node& ce = ce_[c];
        OnCeN(c, [&] { InitializeAdapterOn(ce); });
    }
};

}  // namespace cextest
