// Frames between two machines over a segment through the NDIS stand-in: IOP1's protocol keeps
// sixteen full-size frames queued on an adapter that sends at 100 Mbit/s, IOP2's takes each with
// a lookahead indication and a transfer. Reports simulated frames per second of the host's time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/smoke.h"
#include "platform/ndis/ndis.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/net/network.h"

namespace {

// The largest Ethernet frame without its check sequence: 14 bytes of header and 1500 of payload.
// At 100 Mbit/s its 12,112 bits take about 121 us on the wire.
constexpr UINT kFrameSize = 1514;
constexpr int kQueued = 16;

// One machine's end of the link. Its address is the binding context given to NdisOpenAdapter,
// which is how the handlers get back to it through Of.
struct Station {
    NDIS_HANDLE binding = nullptr;
    NDIS_HANDLE packets = nullptr;
    NDIS_HANDLE buffers = nullptr;
    // Free send slots: the sender takes one before each frame and OnSend gives it back.
    KSEMAPHORE room{};
    // One frame's worth of memory shared by all of the station's buffers: the sender sends every
    // frame from it, and each received frame overwrites the one before.
    PVOID data = nullptr;
    std::uint64_t received = 0;
};

Station* Of(NDIS_HANDLE c) { return static_cast<Station*>(c); }
void Ignore(NDIS_HANDLE, NDIS_STATUS) {}
void OnOpen(NDIS_HANDLE, NDIS_STATUS, NDIS_STATUS) {}
void OnRequest(NDIS_HANDLE, PNDIS_REQUEST, NDIS_STATUS) {}
// Runs once per frame, called by NDIS for a pended send and by the sender's loop for one that
// finished at once. The descriptors return to their pools before the slot is released, so a sender
// woken by it finds them there. The frame's bytes stay, since the buffer only describes them.
void OnSend(NDIS_HANDLE c, PNDIS_PACKET p, NDIS_STATUS) {
    PNDIS_BUFFER b;
    NdisUnchainBufferAtFront(p, &b);
    NdisFreeBuffer(b);
    NdisFreePacket(p);
    KeReleaseSemaphore(&Of(c)->room, 0, 1, FALSE);
}
void FreeReceived(PNDIS_PACKET p) {
    PNDIS_BUFFER b;
    NdisUnchainBufferAtFront(p, &b);
    NdisFreeBuffer(b);
    NdisFreePacket(p);
}
void OnTransfer(NDIS_HANDLE c, PNDIS_PACKET p, NDIS_STATUS, UINT) {
    ++Of(c)->received;
    FreeReceived(p);
}
// Takes the whole frame by a transfer and leaves the lookahead unread. NDIS gives the size without
// the header, so a 1514-byte frame asks for 1500 bytes, which fit in the station's data.
NDIS_STATUS OnReceive(NDIS_HANDLE c, NDIS_HANDLE context, PVOID, UINT, PVOID, UINT, UINT size) {
    Station& s = *Of(c);
    NDIS_STATUS st;
    PNDIS_PACKET p;
    NdisAllocatePacket(&st, &p, s.packets);
    // With no packet descriptor left the frame is declined and does not count as received.
    if (st != NDIS_STATUS_SUCCESS) return NDIS_STATUS_RESOURCES;
    PNDIS_BUFFER b;
    NdisAllocateBuffer(&st, &b, s.buffers, s.data, size);
    NdisChainBufferAtFront(p, b);
    UINT got = 0;
    NdisTransferData(&st, s.binding, context, 0, size, p, &got);
    // NDIS calls the completion handler only for a pended transfer. One that ends at once must be
    // completed here, or its descriptors would never return to the pools and the frame would not
    // be counted.
    if (st != NDIS_STATUS_PENDING) OnTransfer(c, p, st, got);
    return NDIS_STATUS_SUCCESS;
}
void Nothing(NDIS_HANDLE) {}
void OnStatus(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}

// Binds the station to its machine's adapter, on a thread of that machine. Pools, memory and
// semaphore come before NdisOpenAdapter because the handlers use them once the binding exists. The
// packet filter is set last: 0 asks for no frames, which suits a station that only sends.
void Open(Station& s, ULONG filter) {
    NDIS_PROTOCOL_CHARACTERISTICS c{};
    c.MajorNdisVersion = 4;
    c.OpenAdapterCompleteHandler = OnOpen;
    c.CloseAdapterCompleteHandler = Ignore;
    c.SendCompleteHandler = OnSend;
    c.TransferDataCompleteHandler = OnTransfer;
    c.ResetCompleteHandler = Ignore;
    c.RequestCompleteHandler = OnRequest;
    c.ReceiveHandler = OnReceive;
    c.ReceiveCompleteHandler = Nothing;
    c.StatusHandler = OnStatus;
    c.StatusCompleteHandler = Nothing;
    NDIS_STATUS st, error;
    NDIS_HANDLE protocol;
    NdisRegisterProtocol(&st, &protocol, &c, sizeof c);
    // 64 descriptors leave headroom over the sixteen sends that can be outstanding; the 16 is the
    // bytes reserved for the protocol in each packet.
    NdisAllocatePacketPool(&st, &s.packets, 64, 16);
    NdisAllocateBufferPool(&st, &s.buffers, 64);
    NdisAllocateMemory(&s.data, kFrameSize, 0, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1));
    std::memset(s.data, 0x5A, kFrameSize);
    // Count and limit are equal, so the first sixteen waits pass at once and later ones need a
    // completed send. A release beyond the limit raises an exception, so each wait must be matched
    // by just one release.
    KeInitializeSemaphore(&s.room, kQueued, kQueued);
    NDIS_MEDIUM medium = NdisMedium802_3;
    UINT selected;
    NDIS_STRING name;
    // The last part must match the name Run gives the NIC.
    RtlInitUnicodeString(&name, u"\\Device\\IopLink");
    NdisOpenAdapter(&st, &error, &s.binding, &selected, &medium, 1, protocol, &s, &name, 0, nullptr);
    NDIS_REQUEST r{};
    r.RequestType = NdisRequestSetInformation;
    r.DATA.SET_INFORMATION.Oid = OID_GEN_CURRENT_PACKET_FILTER;
    r.DATA.SET_INFORMATION.InformationBuffer = &filter;
    r.DATA.SET_INFORMATION.InformationBufferLength = sizeof filter;
    NdisRequest(&st, s.binding, &r);
}

// With `faults`, the segment loses, duplicates, delays (with jitter) and reorders about one frame
// in a hundred each, as an operator's faults on it would.
void Run(benchmark::State& state, bool faults) {
    const auto dir = std::filesystem::temp_directory_path() / ("vlx-bench-net-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    {
        // This block ends the world before the machines' folders are removed below.
        sim::World world(1);
        sim::net::Network net(world);
        sim::Machine& a = world.AddMachine("IOP1", (dir / "IOP1").string(), 2);
        sim::Machine& b = world.AddMachine("IOP2", (dir / "IOP2").string(), 2);
        a.PowerOn();
        b.PowerOn();
        world.RunFor(sim::kNsPerMs);
        // IOP2's NIC address, whose fifth byte is the n of the loop below. The two must agree, or
        // the receiver's directed filter drops every frame.
        const sim::net::MacAddress to = {2, 0x56, 0x4C, 0, 2, 1};
        for (auto [m, n] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
            sim::net::NicConfig c;
            c.name = "IopLink";
            c.segment = "IL12";
            c.permanent = c.current = {2, 0x56, 0x4C, 0, static_cast<std::uint8_t>(n), 1};
            net.AddNic(*m, c);
        }
        if (faults) {
            sim::net::SegmentFaults& f = net.FindSegment("IL12")->faults;
            f.wire.dropRate = 0.01;
            f.wire.duplicateRate = 0.01;
            f.wire.extraDelay = 20 * sim::kNsPerUs;
            f.wire.jitter = 10 * sim::kNsPerUs;
            f.reorderRate = 0.01;
        }
        Station sender, receiver;
        // This thread only opens the binding and ends; from then on the frames are handled in
        // OnReceive.
        world.CreateThreadContext(b, "receiver", [&receiver] { Open(receiver, NDIS_PACKET_TYPE_DIRECTED); }, 8);
        world.CreateThreadContext(a, "sender", [&sender, to] {
            Open(sender, 0);
            auto* bytes = static_cast<std::uint8_t*>(sender.data);
            std::memcpy(bytes, to.data(), 6);
            for (;;) {
                // Without a timeout the loop sleeps here whenever sixteen frames are outstanding.
                KeWaitForSingleObject(&sender.room, Executive, KernelMode, FALSE, nullptr);
                NDIS_STATUS st;
                PNDIS_PACKET p;
                NdisAllocatePacket(&st, &p, sender.packets);
                PNDIS_BUFFER buf;
                NdisAllocateBuffer(&st, &buf, sender.buffers, sender.data, kFrameSize);
                NdisChainBufferAtFront(p, buf);
                NdisSend(&st, sender.binding, p);
                if (st != NDIS_STATUS_PENDING) OnSend(&sender, p, st);
            }
        }, 8);
        // Opening the adapters and filling the queue stay out of the measurement.
        world.RunFor(10 * sim::kNsPerMs);
        const std::uint64_t startFrames = receiver.received;
        const sim::TimeNs startTime = world.Now();
        for (auto _ : state) world.RunFor(10 * sim::kNsPerMs);
        const std::uint64_t frames = receiver.received - startFrames;
        if (frames == 0) state.SkipWithError("no frame arrived");
        state.SetItemsProcessed(static_cast<std::int64_t>(frames));
        // These are read once at the end and not as a difference, so they include the frames of
        // the warm-up.
        if (faults) {
            const auto& c = net.FindSegment("IL12")->counters();
            state.counters["dropped"] = static_cast<double>(c.dropped);
            state.counters["duplicated"] = static_cast<double>(c.duplicated);
            state.counters["reordered"] = static_cast<double>(c.reordered);
        }
        // Frames per second of virtual time, from nanoseconds: 82 frames in 10 ms give 8,200. The
        // wire's own ceiling is about 8,256.
        state.counters["virtual_frames_per_s"] =
            static_cast<double>(frames) * 1e9 / static_cast<double>(world.Now() - startTime);
    }
    std::filesystem::remove_all(dir);
}

void FramesBetweenTwoMachines(benchmark::State& state) { Run(state, false); }
void FramesBetweenTwoMachinesFaulty(benchmark::State& state) { Run(state, true); }
// Wall-clock time, because the simulated machines' threads do work that the benchmark thread's CPU
// time would miss.
BENCHMARK(FramesBetweenTwoMachines)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vlxbench::Short);
BENCHMARK(FramesBetweenTwoMachinesFaulty)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vlxbench::Short);

}  // namespace
