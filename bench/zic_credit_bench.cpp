// The CE pair's credited data workload through one IOP's whole ZIC road: the CE cards, the IOP
// card, the transport's receive road and credits, the monitor's dispatch to a client that sends
// each request back in its own buffer (the credits ride home on it), the send road. Runs a fixed
// virtual time and reports host time per message, messages per host second and virtual seconds
// per host second. An idle road is measured too: the same time with the workload off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>

#include "bench/iop_road.h"
#include "bench/smoke.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vlxmon.h"
#include "src/zicapi/zicapi.h"
#include "src/zicx/zicx.h"

// Heap allocations of the whole program, counted so that the run can report them per message.
namespace {
std::atomic<std::uint64_t> heapAllocations{0};
}  // namespace
void* operator new(std::size_t bytes) {
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its memory from malloc: free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace zic = platform::zic;
constexpr UCHAR kClient = 41;  // where the CE model's data workload goes
constexpr ULONG kVector = 0x35;

// The client answers each request in its own buffer: the TransactionHeader alone goes back.
void Answer(UCHAR, IopPacketDescriptor* p) {
    p->node = 5;
    p->transaction.data1Length = 0;
    p->transaction.data2Length = 0;
    p->header.length = TransactionHeader::kSize;
    p->data1 = BufferDescriptor{};
    p->data2 = BufferDescriptor{};
    p->completion = nullptr;
    if (VlxIopx_SendPacket(p) != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

struct Road {
    std::filesystem::path dir;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<zic::Fabric> fabric;
    std::unique_ptr<cemodel::CeModel> models[3];
    sim::Machine* iop = nullptr;
    ZicxState* z = nullptr;

    // `creditSizes` (when given) is the CE models' view of the IOP's buffer sizes for every class
    // (CreditSizes.*), which picks the bodies the workload sends.
    explicit Road(ULONG perSecond, const char* creditSizes = nullptr) {
        dir = std::filesystem::temp_directory_path() / ("vlx-zic-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        world = std::make_unique<sim::World>(1);
        fabric = std::make_unique<zic::Fabric>(*world);
        iop = vlxbench::AddIop(*world, *fabric, dir, kVector);
        for (int c = 1; c <= 2; ++c) {
            models[c] = std::make_unique<cemodel::CeModel>(c);
            models[c]->settings().scriptedTransport = true;  // its data workload is the scripted transport's
            std::string error;
            models[c]->Set("DataWorkload", std::to_string(perSecond), error);
            if (creditSizes != nullptr) {
                for (const char* cls : {"CreditSizes.Scsi", "CreditSizes.Ethernet", "CreditSizes.General"}) {
                    models[c]->Set(cls, creditSizes, error);
                }
            }
            sim::Machine& ce = world->AddMachine("CE" + std::to_string(c), (dir / ("CE" + std::to_string(c))).string(), 1);
            ce.SetDrivers({models[c]->Driver(ce)});
            fabric->AddCeCard(ce, c, kVector);
        }
        iop->PowerOn();
        world->RunFor(300 * sim::kNsPerMs);
        OnIop([&] {
            z = ZicxCurrent();
            VlxMon_RegisterClient(kClient, Answer, Join, Merge, nullptr, nullptr, nullptr, nullptr);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
        });
        world->FindMachine("CE1")->PowerOn();
        world->FindMachine("CE2")->PowerOn();
        world->RunFor(300 * sim::kNsPerMs);
        // Both ports Active, the credits fetched and handed to the CEs for port 1 (IOP1).
        OnIop([&] {
            for (ULONG p = 1; p <= 2; ++p) {
                ZicApiSetPortState(&z->adapter, p, zic::PORT_ACTIVE, nullptr);
                z->ports[p - 1].pathState = PATH_STATE_ACTIVE;
            }
            ULONG out[18];
            z->serviceTable.CreditFetch(z->deviceObject, out);
            for (int c = 1; c <= 2; ++c) {
                for (int k = 0; k < 3; ++k) models[c]->firmware()->traffic().AddCredits(1, k, {out[k * 6 + 3], out[k * 6 + 4], out[k * 6 + 5]});
            }
        });
    }
    ~Road() {
        world.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void OnIop(std::function<void()> body) {
        world->CreateThreadContext(*iop, "bench", std::move(body), 8);
        world->RunFor(sim::kNsPerMs);
    }
};

void Run(benchmark::State& state, ULONG perSecond, const char* creditSizes = nullptr) {
    const sim::TimeNs runFor = vlxbench::VirtualTime(5 * sim::kNsPerSec, 500 * sim::kNsPerMs);
    double messages = 0, host = 0, switches = 0, events = 0, allocations = 0, passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto road = std::make_unique<Road>(perSecond, creditSizes);
        const ULONGLONG before = road->z->packetsDelivered;
        const std::uint64_t switchesBefore = road->world->SwitchCount(), eventsBefore = road->world->EventsScheduled();
        const std::uint64_t passesBefore = road->world->SchedulerPasses();
        const std::uint64_t allocationsBefore = heapAllocations.load(std::memory_order_relaxed);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        road->world->RunFor(runFor);
        host += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        messages += static_cast<double>(road->z->packetsDelivered - before);
        switches += static_cast<double>(road->world->SwitchCount() - switchesBefore);
        events += static_cast<double>(road->world->EventsScheduled() - eventsBefore);
        passes += static_cast<double>(road->world->SchedulerPasses() - passesBefore);
        allocations += static_cast<double>(heapAllocations.load(std::memory_order_relaxed) - allocationsBefore);
        state.PauseTiming();
        if (!road->iop->IsRunning()) state.SkipWithError("the IOP stopped");
        road.reset();
        state.ResumeTiming();
    }
    if (perSecond > 0 && messages == 0) state.SkipWithError("no message came through");
    const double runs = static_cast<double>(state.iterations());
    state.counters["messages"] = messages / runs;
    state.counters["host_us_per_message"] = messages > 0 ? host * 1e6 / messages : 0;
    state.counters["messages_per_host_s"] = host > 0 ? messages / host : 0;
    if (messages > 0) {
        state.counters["switches_per_message"] = switches / messages;
        state.counters["events_per_message"] = events / messages;
        state.counters["passes_per_message"] = passes / messages;
        state.counters["allocations_per_message"] = allocations / messages;
    }
    state.counters["virtual_s_per_host_s"] =
        host > 0 ? static_cast<double>(runFor) / static_cast<double>(sim::kNsPerSec) * runs / host : 0;
}

void BM_CreditedWorkload(benchmark::State& state) { Run(state, static_cast<ULONG>(state.range(0))); }
BENCHMARK(BM_CreditedWorkload)
    ->Arg(0)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Apply(vlxbench::Short);

// One body size at a time: in each class's turn a 64-byte body, then two just past the sizes below,
// each sent on a large credit (the IOP's large buffers, 66,048 bytes, take them): about 4 KB at
// 1,000 transactions a second in each class, or about 64 KB at 200 (what the link carries).
void BM_CreditedWorkload4K(benchmark::State& state) { Run(state, 1000, "4000,4004,66048"); }
void BM_CreditedWorkload64K(benchmark::State& state) { Run(state, 200, "64960,64964,66048"); }
BENCHMARK(BM_CreditedWorkload4K)->Unit(benchmark::kMillisecond)->Iterations(2)->Apply(vlxbench::Short);
BENCHMARK(BM_CreditedWorkload64K)->Unit(benchmark::kMillisecond)->Iterations(2)->Apply(vlxbench::Short);

}  // namespace
