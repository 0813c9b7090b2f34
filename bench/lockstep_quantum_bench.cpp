// Host time per aligned quantum of two CEs in single-processor lockstep: each CE runs the CE
// transport's state over its gated card, and a scripted quantum task on each CE stops at the same
// position every quantum with nothing to deliver (the exchange, the alignment and the quantum DPC
// on both CEs). IOP1 and IOP2 are cards whose ports test code brought up. Reports host
// microseconds per CE per aligned quantum.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "bench/ce_card.h"
#include "bench/smoke.h"
#include "include/qi_context.h"
#include "platform/hal/pci.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "src/cex/cex_state.h"
#include "src/zicapi/zicapi.h"

namespace {

namespace zic = platform::zic;
constexpr ULONG kVector = 0x35;
constexpr ULONG kSpacingUs = 60;  // virtual time between two stops

// Two CEs and two IOP cards on one fabric. The constructor brings both ends of each port to ready
// before it activates any, IOPs first and then CEs, and sets ready only when both CEs have
// finished. Start then launches the scripted tasks, and On runs short pieces of work on one
// machine.
struct Pair {
    std::filesystem::path dir;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<zic::Fabric> fabric;
    sim::Machine* iop[2] = {};
    sim::Machine* ce[2] = {};
    // The IOP cards' memory: what an IOP's transport would give its card.
    std::array<std::unique_ptr<std::uint8_t[]>, 2> iopMemory;
    // One adapter state per IOP, held here because no IOP transport is loaded; the CEs use their
    // own through CexAdapter().
    ZIC_ADAPTER iopAdapter[2] = {};
    bool ready = false;

    Pair() {
        dir = std::filesystem::temp_directory_path() / ("vlx-lockstep-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        world = std::make_unique<sim::World>(1);
        fabric = std::make_unique<zic::Fabric>(*world);
        for (int i = 0; i < 2; ++i) {
            const std::string name = "IOP" + std::to_string(i + 1);
            std::filesystem::create_directories(dir / name);
            iop[i] = &world->AddMachine(name, (dir / name).string(), 1);
            iop[i]->PowerOn();
        }
        // Gives the IOPs a moment of virtual time after power-on before their cards are added.
        world->RunFor(sim::kNsPerMs);
        for (int i = 0; i < 2; ++i) fabric->AddIopCard(*iop[i], i + 1, kVector);
        for (int c = 0; c < 2; ++c) {
            const std::string name = "CE" + std::to_string(c + 1);
            std::filesystem::create_directories(dir / name);
            ce[c] = &world->AddMachine(name, (dir / name).string(), 1);
            ce[c]->InstallPhysicalMemory();
            ce[c]->SetDrivers({sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }}});
            ce[c]->SetSkipDriverEntries(true);  // the bench sets the state up, not start-up
            ce[c]->PowerOn();
            world->RunFor(sim::kNsPerMs);
            fabric->AddCeCard(*ce[c], c + 1, kVector);
        }
        for (int i = 0; i < 2; ++i) {
            bool up = false;
            // up stays false if the body fails or does not finish in time, so either case ends the
            // constructor with ready still false.
            On(*iop[i], [&] { up = UpIop(i); });
            if (!up) return;
        }
        for (int c = 0; c < 2; ++c) {
            bool up = false;
            On(*ce[c], [&] { up = UpCe(); });
            if (!up) return;
        }
        for (int i = 0; i < 2; ++i) {
            On(*iop[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    // Passed to the call to receive the state the port reached. The CE loop below
                    // compares it with PORT_ACTIVE, so the start value of 9 has to be overwritten
                    // for a CE to go on.
                    ULONG reached = 9;
                    ZicApiSetPortState(&iopAdapter[i], p, zic::PORT_ACTIVE, &reached);
                }
            });
        }
        // Counts the CEs that got through every step; an early return in the body leaves it short
        // of 2.
        int active = 0;
        for (int c = 0; c < 2; ++c) {
            On(*ce[c], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 9;
                    ZicApiSetPortState(&CexAdapter(), p, zic::PORT_ACTIVE, &reached);
                    if (reached != zic::PORT_ACTIVE) return;
                }
                // Ports 1 and 2, as bits 0 and 1: 1 + 2 = 3.
                CexS().ActivePortMask = 3;
                if (CexConnectInterrupt() != STATUS_SUCCESS) return;
                // Lockstep is switched on in the card before the transport's lockstep state is
                // initialised, and a card that refuses it keeps the pair from becoming ready.
                if (ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP) != STATUS_SUCCESS) return;
                CexS().TimeIncrement = KeQueryTimeIncrement();
                CexIlsInitialize();
                ++active;
            });
        }
        ready = active == 2;
    }
    ~Pair() {
        // Ends the machines and their threads before the fabric, the IOP adapters and the card
        // memory are destroyed, and before the folders are removed.
        world.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Plays the part of an IOP's transport. It finds the card on the current machine's bus, so it
    // must run inside On for that IOP, and gives it a zeroed block of host memory laid out as work
    // block, first queue, gap and second queue.
    bool UpIop(int i) {
        ULONG ioBase = 0;
        PUCHAR memory = nullptr;
        if (!bench::DiscoverCeCard(&ioBase, &memory)) return false;
        constexpr ULONG kQueue = 12192;
        // 2048 + 2 * 12192 + 64 = 26496 bytes. Queue 1 covers offsets 2048 to 14239, and queue 2
        // starts 16 bytes later at 14256 and ends at 26447, which leaves 48 bytes at the end.
        iopMemory[i].reset(new std::uint8_t[2048 + 2 * kQueue + 64]());
        std::uint8_t* base = iopMemory[i].get();
        zic::Card* card = fabric->IopCard(i + 1);
        // Must cover the same block and length as the allocation, and comes before the adapter is
        // initialised with pointers into it.
        card->MapHostMemory(base, 2048 + 2 * kQueue + 64);
        ZIC_RECEIVE_QUEUE_MEMORY queues{};
        queues.Queue1 = base + 2048;
        queues.Length1 = kQueue;
        queues.Queue2 = base + 2048 + kQueue + 16;
        queues.Length2 = kQueue;
        if (ZicApiInitializeAdapter(&iopAdapter[i], ZIC_ROLE_IOP, ioBase, memory, base, 2048, &queues,
                                    &zic::Card::TranslateRoutine, card) != STATUS_SUCCESS) {
            return false;
        }
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&iopAdapter[i], p, zic::PORT_READY, nullptr);
        return true;
    }

    // Needs no index: CexS() and CexAdapter() give the state of the CE whose thread is running, so
    // it must be called through On.
    static bool UpCe() {
        // The mode is set before the pools are built and the adapter is initialised.
        CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
        if (CexBuildPools() != STATUS_SUCCESS) return false;
        ULONG ioBase = 0;
        PUCHAR memory = nullptr;
        if (!bench::DiscoverCeCard(&ioBase, &memory)) return false;
        const CexState& s = CexS();
        ZIC_RECEIVE_QUEUE_MEMORY queues{};
        queues.Queue1 = MmCeHostFromGuest(s.ReceiveQueues[0], CEX_RECEIVE_QUEUE_BYTES);
        queues.Length1 = CEX_RECEIVE_QUEUE_BYTES;
        queues.Queue2 = MmCeHostFromGuest(s.ReceiveQueues[1], CEX_RECEIVE_QUEUE_BYTES);
        queues.Length2 = CEX_RECEIVE_QUEUE_BYTES;
        if (ZicApiInitializeAdapter(&CexAdapter(), ZIC_ROLE_CE, ioBase, memory, MmCeHostFromGuest(s.SaveArea, ZIC_WORK_BLOCK_MIN),
                                    ZIC_WORK_BLOCK_MIN, &queues, &CexTranslateRoutine, nullptr) != STATUS_SUCCESS) {
            return false;
        }
        // Leaves the ports at ready; the constructor activates them once both CEs have got this
        // far.
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&CexAdapter(), p, zic::PORT_READY, nullptr);
        return true;
    }

    // Waits at most 1000 steps of 1 ms for body to finish, and reports nothing itself if it does
    // not.
    void On(sim::Machine& m, std::function<void()> body) {
        bool done = false;
        world->CreateThreadContext(m, "bench", [&done, body] {
            body();
            done = true;
        }, 12);
        for (int n = 0; n < 1000 && !done; ++n) world->RunFor(sim::kNsPerMs);  // until done: a wait on its condition
    }

    // The scripted task of each CE: `quanta` stops at the same position, each aligned at once.
    void Start(ULONG quanta, bool* done) {
        for (int c = 0; c < 2; ++c) {
            // The flag is captured as a pointer by value, because c changes with the loop; the
            // caller's array must outlive both threads.
            world->CreateThreadContext(*ce[c], "quantum task", [quanta, flag = &done[c]] {
                // A CE that is stopping leaves the loop early and still sets its flag, so the flag
                // says that the task ended, not that every stop aligned.
                for (ULONG q = 0; q < quanta && CexS().Stopping == 0; ++q) {
                    QiContextRecord r;
                    r.quantumCount = q & QI_COUNT_MASK;
                    // Depends on q alone, so both CEs report the same position for the same
                    // quantum. It steps by 4 from 0x401000 to 0x4013FC at q = 255 and starts again
                    // at q = 256.
                    r.eip = 0x401000 + 4 * (q & 0xFF);
                    std::array<std::uint8_t, QiContextRecord::kSize> bytes{};
                    r.Encode(bytes);
                    KIRQL old;
                    // The event is handled at HIGH_LEVEL, which holds the quantum DPC back until
                    // the level is lowered below.
                    KeRaiseIrql(HIGH_LEVEL, &old);
                    ULONG ticks = 0;
                    CexIlsProcessQiEvent(bytes.data(), &ticks);
                    KeLowerIrql(old);  // the quantum DPC runs here
                    // Spaces the stops in virtual time: 20000 of them take at least 1.2 virtual
                    // seconds, the 200 of the short mode 12 ms.
                    KeStallExecutionProcessor(kSpacingUs);
                }
                *flag = true;
            }, 12);
        }
    }
};

// Times both tasks from their first stop to their last, with the building and tearing down of the
// pair left out of the timing.
void BM_AlignedQuantum(benchmark::State& state) {
    const ULONG quanta = vlxbench::Smoke() ? 200 : 20000;
    double host = 0, aligned = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pair = std::make_unique<Pair>();
        if (!pair->ready) {
            state.SkipWithError("the pair did not come up");
            break;
        }
        bool done[2] = {false, false};
        pair->Start(quanta, done);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Until both tasks have made their stops: a wait on that condition, in virtual time.
        for (int n = 0; n < 100000 && !(done[0] && done[1]); ++n) pair->world->RunFor(sim::kNsPerMs);
        host += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        ULONG count = 0;
        // Read on CE1 through On, since CexS() belongs to the machine whose thread is running.
        pair->On(*pair->ce[0], [&] { count = CexS().Ils.Counters.AlignedQuanta; });
        // Both conditions are needed: tasks can end early with their flags set, and the exact
        // count shows that each stop aligned once.
        if (!(done[0] && done[1]) || count != quanta) state.SkipWithError("the stops did not all align");
        aligned += count;
        pair.reset();
        state.ResumeTiming();
    }
    // Both CEs' work in the host time: per CE, half of it.
    state.counters["aligned_quanta"] = aligned / static_cast<double>(state.iterations());
    // For example, 40000 aligned quanta in 4 s of host time are 100 microseconds each, so 50 per
    // CE.
    state.counters["host_us_per_quantum_per_ce"] = aligned > 0 ? host * 1e6 / aligned / 2 : 0;
}
BENCHMARK(BM_AlignedQuantum)->Unit(benchmark::kMillisecond)->Iterations(2)->Apply(vlxbench::Short);

}  // namespace
