// Credited requests through the CE transport and one IOP's whole ZIC road: CE1 runs the CE
// transport (its pools, card, interrupt routine, credit flow and tack lists), a client on it sends
// credited 4 KB requests at a fixed rate, IOP1 runs the monitor and the ZIC transport with a
// client that answers each request with its message alone (the credits ride home on it). Runs a
// fixed virtual time and reports host time per completed request and virtual seconds per host
// second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bench/ce_card.h"
#include "bench/iop_road.h"
#include "bench/smoke.h"
#include "include/wire.h"
#include "src/cex/tests/cex_test_quanta.h"
#include "platform/hal/pci.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "src/cex/cex_state.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vlxmon.h"
#include "src/zicapi/zicapi.h"
#include "src/zicx/zicx.h"

namespace {

namespace zic = platform::zic;
constexpr UCHAR kIopClient = 41;
constexpr UCHAR kCeClient = 10;
constexpr ULONG kVector = 0x35;
// Bounds the requests in flight: at 1000 requests per second, 16 slots hold 16 ms of unanswered
// traffic before Tick finds none free.
constexpr ULONG kSlots = 16;
constexpr ULONG kMessage = 16;
constexpr ULONG kData = 4096;

// Turns the received packet itself into the reply, so no second descriptor is needed. Clearing
// data2Length and shortening header.length drop the 4096 data bytes: what goes back is the
// transaction header plus the 16 message bytes. A packet whose send is refused is still held here,
// so its resources are given back at once.
void Answer(UCHAR, IopPacketDescriptor* p) {
    p->completion = nullptr;
    p->transaction.data2Length = 0;
    p->transaction.status = STATUS_SUCCESS;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize) + p->transaction.data1Length;
    p->header.routingWord = p->header.routingWord.ForReply();
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// The CE's client, in the CE's memory: a timer issues one request per tick into a free slot.
struct Client {
    // Completed descriptors arrive on this list under receiveLock. Both were handed to
    // VlxCex_RegisterClient, so the structure must stay in place for as long as the client is
    // registered.
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    LIST_ENTRY sendList;
    KSPIN_LOCK sendLock;
    KTIMER timer;
    KDPC dpc;
    ULONG sequence;
    ULONG completed;
    ULONG refused;
    // Nonzero from just before a slot's send until OnReceive sees its descriptor again, or until
    // the send is refused. While it is set, the slot's descriptor and buffers belong to the
    // request in flight.
    ULONG busy[kSlots];
    // Allocated once by Road, one per slot, then cleared and filled anew for each request.
    CexPacketDescriptor* pd[kSlots];
    UCHAR message[kSlots][kMessage];
    UCHAR response[kSlots][kMessage];
    UCHAR data[kSlots][kData];
};

// Timer DPC that takes the lowest free slot, builds one request in it and returns, whether or not
// the send is accepted. With all 16 slots busy the loop runs out and the tick sends nothing, so
// the completed rate can fall below the timer's rate.
void Tick(KDPC*, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<Client*>(context);
    for (ULONG slot = 0; slot < kSlots; ++slot) {
        if (c->busy[slot]) continue;
        CexPacketDescriptor* pd = c->pd[slot];
        // The descriptor still holds its previous request, so it is wiped before any field is set;
        // a later wipe would also lose the slot number put in ClientArea.
        std::memset(pd, 0, sizeof *pd);
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        // Must agree with the two lengths in the transaction header below: the header's size plus
        // 16 plus 4096.
        h.length = static_cast<ULONG>(TransactionHeader::kSize) + kMessage + kData;
        h.xrn = Xrn{kIopClient, kCeClient, 0, ++c->sequence};
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.transactionMessageId = 2;
        t.data1Length = kMessage;
        t.data2Length = kData;
        CexSetTransactionHeader(pd, t);
        // The transport is given guest addresses, which is why the message, data and response
        // arrays live inside the pool-allocated Client and not in ordinary host storage.
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message[slot]), kMessage, {0, 0}};
        pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data[slot]), kData, {0, 0}};
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->response[slot]), kMessage, {0, 0}};
        // Carries the slot number through the transport, so that OnReceive can tell which slot to
        // free.
        wire::StoreU32(pd->ClientArea, slot);
        // Set before the send: setting it afterwards could overwrite the zero from a completion
        // that had already been handled, and the slot would never be used again.
        c->busy[slot] = 1;
        if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) {
            c->busy[slot] = 0;
            ++c->refused;
        }
        return;
    }
}

// Receive routine registered with the transport. The context is the Client's guest address, turned
// back into a host pointer first. The loop empties the list, so one call copes with several queued
// descriptors as well as with none.
void OnReceive(ULONG context) {
    auto* c = CexHost<Client>(context);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->receiveList, &c->receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const ULONG slot = wire::LoadU32(pd->ClientArea);
        // Keeps a slot number outside 0 to 15 from writing past busy; such a descriptor still
        // counts as completed.
        if (slot < kSlots) c->busy[slot] = 0;
        ++c->completed;
    }
}

// Builds the whole system in its constructor and leaves ready false if a checked CE step fails.
// The order is: IOP up with its ports ready, CE transport state and card up, port 1 active on the
// IOP, credit read there, then port 1 active on the CE with that credit, and last the interrupt,
// the client and its timer.
struct Road {
    std::filesystem::path dir;
    std::unique_ptr<sim::World> world;
    std::unique_ptr<zic::Fabric> fabric;
    sim::Machine* iop = nullptr;
    sim::Machine* ce = nullptr;
    ZicxState* z = nullptr;
    Client* client = nullptr;
    bool ready = false;

    explicit Road(ULONG perSecond) {
        // The process id keeps concurrent runs out of each other's folders.
        dir = std::filesystem::temp_directory_path() / ("vlx-cex-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        world = std::make_unique<sim::World>(1);
        fabric = std::make_unique<zic::Fabric>(*world);
        iop = vlxbench::AddIop(*world, *fabric, dir, kVector);
        iop->PowerOn();
        world->RunFor(300 * sim::kNsPerMs);  // as the fixture's Boot: the IOP's transport is up
        On(*iop, [&] {
            z = ZicxCurrent();
            VlxMon_RegisterClient(kIopClient, Answer, Join, Merge, nullptr, nullptr, nullptr, nullptr);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
        });
        std::filesystem::create_directories(dir / "CE1");
        ce = &world->AddMachine("CE1", (dir / "CE1").string(), 1);
        ce->InstallPhysicalMemory();
        ce->SetDrivers({sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }}});
        ce->SetSkipDriverEntries(true);  // the bench sets the state up, not start-up
        ce->PowerOn();
        world->RunFor(sim::kNsPerMs);  // as the fixture's Boot
        fabric->AddCeCard(*ce, 1, kVector);
        bool up = false;
        On(*ce, [&] {
            CexSetMode(CEX_MODE_ORDINARY);
            if (CexBuildPools() != STATUS_SUCCESS) return;
            ULONG ioBase = 0;
            PUCHAR memory = nullptr;
            if (!bench::DiscoverCeCard(&ioBase, &memory)) return;
            const CexState& s = CexS();
            ZIC_RECEIVE_QUEUE_MEMORY queues{};
            // The adapter works on host pointers while the transport's state holds guest
            // addresses, so each area is translated together with its full length.
            queues.Queue1 = MmCeHostFromGuest(s.ReceiveQueues[0], CEX_RECEIVE_QUEUE_BYTES);
            queues.Length1 = CEX_RECEIVE_QUEUE_BYTES;
            queues.Queue2 = MmCeHostFromGuest(s.ReceiveQueues[1], CEX_RECEIVE_QUEUE_BYTES);
            queues.Length2 = CEX_RECEIVE_QUEUE_BYTES;
            if (ZicApiInitializeAdapter(&CexAdapter(), ZIC_ROLE_CE, ioBase, memory,
                                        MmCeHostFromGuest(s.SaveArea, ZIC_WORK_BLOCK_MIN), ZIC_WORK_BLOCK_MIN, &queues,
                                        &CexTranslateRoutine, nullptr) != STATUS_SUCCESS) {
                return;
            }
            ZicApiSetPortState(&CexAdapter(), 1, zic::PORT_READY, nullptr);
            up = true;
        });
        if (!up) return;
        // Carries the IOP's credit block to the CE through host memory, since each On body runs on
        // one machine.
        ULONG block[18] = {};
        On(*iop, [&] {
            ULONG reached = 9;
            ZicApiSetPortState(&z->adapter, 1, zic::PORT_ACTIVE, &reached);
            // Port numbers count from 1 and this array from 0, so ports[0] is port 1.
            z->ports[0].pathState = PATH_STATE_ACTIVE;
            z->serviceTable.CreditFetch(z->deviceObject, block);
        });
        On(*ce, [&] {
            ULONG reached = 9;
            ZicApiSetPortState(&CexAdapter(), 1, zic::PORT_ACTIVE, &reached);
            CexState& s = CexS();
            // Bit 0 stands for port 1, the one port this bench activates on the CE.
            s.ActivePortMask = 1;
            UCHAR bytes[CEX_CREDIT_BLOCK_BYTES];
            // Lays the 18 words out as bytes, 72 in all, the last one at offset 68.
            for (ULONG w = 0; w < 18; ++w) wire::StoreU32(bytes + 4 * w, block[w]);
            CexActivatePortCredit(1, bytes);
            s.StartupComplete = 1;
            // The interrupt routine is connected before the adapter may raise interrupts on the
            // next line.
            if (CexConnectInterrupt() != STATUS_SUCCESS) return;
            ZicApiEnableInterrupts(&CexAdapter(), 0x7);
            cextest::StartTestQuanta();
            client = static_cast<Client*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Client), PoolTag("CxBn")));
            std::memset(client, 0, sizeof *client);
            InitializeListHead(&client->receiveList);
            InitializeListHead(&client->sendList);
            const ULONG context = MmCeGuestAddress(client);
            if (VlxCex_RegisterClient(kCeClient, 0, &OnReceive, context, &client->receiveList, &client->receiveLock,
                                      [](ULONG) {}, context, &client->sendList, &client->sendLock) != STATUS_SUCCESS) {
                return;
            }
            for (ULONG n = 0; n < kSlots; ++n) client->pd[n] = VlxCex_AllocatePacketDescriptor();
            // A rate of 0 arms no timer and gives an idle road, which Run accepts without
            // completed requests.
            if (perSecond > 0) {
                KeInitializeTimerEx(&client->timer, NotificationTimer);
                KeInitializeDpc(&client->dpc, &Tick, client);
                // Whole milliseconds: 1000 per second gives a period of 1, and 300 would give 3,
                // which is really 333 per second.
                const LONG periodMs = static_cast<LONG>(1000 / perSecond);
                LARGE_INTEGER due;
                // A negative due time is relative, in units of 100 ns: 1 ms becomes -10000.
                due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
                KeSetTimerEx(&client->timer, due, periodMs, &client->dpc);
            }
            ready = true;
        });
    }
    ~Road() {
        // The world goes first, while the fabric built on it still exists; by member order alone
        // the fabric would go before it. The folder is removed once no machine can be using it.
        world.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Runs body in a thread context of the given machine and advances virtual time in 1 ms steps
    // until it has finished, for at most 1000 steps, or one virtual second. There is no return
    // value: callers learn the outcome from variables that body sets.
    void On(sim::Machine& m, std::function<void()> body) {
        bool done = false;
        world->CreateThreadContext(m, "bench", [&done, body] {
            body();
            done = true;
        }, 12);
        for (int n = 0; n < 1000 && !done; ++n) world->RunFor(sim::kNsPerMs);  // until done: a wait on its condition
    }
};

// Builds a fresh Road for each iteration outside the timed part, then measures one fixed span of
// virtual time. Host time is also summed by hand, because the counters need it as a number.
void Run(benchmark::State& state, ULONG perSecond) {
    const sim::TimeNs runFor = vlxbench::VirtualTime(5 * sim::kNsPerSec, 500 * sim::kNsPerMs);
    double requests = 0, host = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto road = std::make_unique<Road>(perSecond);
        if (!road->ready) {
            state.SkipWithError("the road did not come up");
            break;
        }
        // The timer already runs when the constructor returns, so requests completed before the
        // span are subtracted.
        const ULONG before = road->client->completed;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        road->world->RunFor(runFor);  // the span is the point: the measured run
        host += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        requests += static_cast<double>(road->client->completed - before);
        state.PauseTiming();
        if (!road->iop->IsRunning() || !road->ce->IsRunning()) state.SkipWithError("a machine stopped");
        road.reset();
        state.ResumeTiming();
    }
    if (perSecond > 0 && requests == 0) state.SkipWithError("no request completed");
    const double runs = static_cast<double>(state.iterations());
    state.counters["requests"] = requests / runs;
    // For example, 10000 requests over 2 s of host time give 200 microseconds each.
    state.counters["host_us_per_request"] = requests > 0 ? host * 1e6 / requests : 0;
    state.counters["virtual_s_per_host_s"] =
        host > 0 ? static_cast<double>(runFor) / static_cast<double>(sim::kNsPerSec) * runs / host : 0;
}

void BM_CreditedRequests(benchmark::State& state) { Run(state, static_cast<ULONG>(state.range(0))); }
BENCHMARK(BM_CreditedRequests)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(2)->Apply(vlxbench::Short);

}  // namespace
