// A small NDIS protocol for the tests: it registers, opens an adapter, makes requests and sends
// from a system thread of its machine (waiting at passive level for what pends), and records
// what its handlers see, with the virtual time they saw it. A received frame longer than the
// lookahead, or any frame when the adapter's MAC options do not allow copying the lookahead, is
// fetched whole with NdisTransferData.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "sim/net/network.h"
#include "tests/support/world_fixture.h"

namespace ndistest {

using Bytes = std::vector<std::uint8_t>;
constexpr NDIS_STATUS kTimedOut = STATUS_TIMEOUT;  // a wait for a completion that did not come

struct Rx {
    sim::TimeNs at = 0;
    Bytes frame;          // header and data as the protocol got them
    UINT lookahead = 0;   // bytes of lookahead indicated
    UINT packetSize = 0;  // data bytes after the header, as indicated
    bool transferred = false;
    UINT asked = 0;
    UINT got = 0;
    bool done = false;    // a pended transfer has completed
};

struct Event {
    sim::TimeNs at;
    NDIS_STATUS status;
};

// One binding of the test protocol; its address is the protocol binding context.
struct TestBinding {
    NDIS_HANDLE protocol = nullptr;
    NDIS_HANDLE handle = nullptr;
    KEVENT done{};
    NDIS_STATUS doneStatus = NDIS_STATUS_SUCCESS;
    NDIS_HANDLE packetPool = nullptr;
    NDIS_HANDLE bufferPool = nullptr;
    ULONG macOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA;
    NDIS_STATUS answer = NDIS_STATUS_SUCCESS;  // what Receive answers when it takes a frame
    NDIS_STATUS immediate = NDIS_STATUS_SUCCESS;  // what the last waited call answered at once
    std::vector<Rx> rx;
    std::vector<Event> statuses;
    std::vector<std::pair<UINT, NDIS_STATUS>> sends;  // send number, final status, in completion order
    UINT nextSend = 0;
    int receiveCompletes = 0;
    int resources = 0;  // frames refused for want of a packet
    std::vector<std::unique_ptr<NDIS_REQUEST>> requests;
    KIRQL handlerIrql = PASSIVE_LEVEL;
    bool handlerOutsideDpc = false;
};

inline sim::TimeNs Now() { return sim::World::Current()->Now(); }

inline void NoteHandler(TestBinding& b) {
    const KIRQL irql = KeGetCurrentIrql();
    b.handlerIrql = irql;
    if (irql != DISPATCH_LEVEL) b.handlerOutsideDpc = true;
}

inline TestBinding& Of(NDIS_HANDLE context) { return *static_cast<TestBinding*>(context); }

inline void Complete(NDIS_HANDLE context, NDIS_STATUS status) {
    TestBinding& b = Of(context);
    NoteHandler(b);
    b.doneStatus = status;
    KeSetEvent(&b.done, 0, FALSE);
}

struct Reserved {
    UINT index;  // the send's number, or the receive's slot
    PVOID memory;
    UINT length;
};

inline void FreePacket(PNDIS_PACKET p) {
    auto* r = reinterpret_cast<Reserved*>(p->ProtocolReserved);
    PNDIS_BUFFER buffer = nullptr;
    NdisUnchainBufferAtFront(p, &buffer);
    if (buffer != nullptr) NdisFreeBuffer(buffer);
    if (r->memory != nullptr) NdisFreeMemory(r->memory, r->length, 0);
    NdisFreePacket(p);
}

inline void FinishTransfer(TestBinding& b, PNDIS_PACKET p, UINT got) {
    auto* r = reinterpret_cast<Reserved*>(p->ProtocolReserved);
    Rx& rx = b.rx[r->index];
    rx.got = got;
    rx.frame.resize(14);
    const auto* data = static_cast<const std::uint8_t*>(r->memory);
    rx.frame.insert(rx.frame.end(), data, data + got);
    rx.done = true;
    FreePacket(p);
}

inline void OnOpen(NDIS_HANDLE c, NDIS_STATUS s, NDIS_STATUS) { Complete(c, s); }
inline void OnClose(NDIS_HANDLE c, NDIS_STATUS s) { Complete(c, s); }
inline void OnReset(NDIS_HANDLE c, NDIS_STATUS s) { Complete(c, s); }
inline void OnRequest(NDIS_HANDLE c, PNDIS_REQUEST, NDIS_STATUS s) { Complete(c, s); }
inline void OnSend(NDIS_HANDLE c, PNDIS_PACKET p, NDIS_STATUS s) {
    TestBinding& b = Of(c);
    NoteHandler(b);
    b.sends.push_back({reinterpret_cast<Reserved*>(p->ProtocolReserved)->index, s});
    FreePacket(p);
}
inline void OnTransfer(NDIS_HANDLE c, PNDIS_PACKET p, NDIS_STATUS, UINT got) {
    NoteHandler(Of(c));
    FinishTransfer(Of(c), p, got);
}
inline NDIS_STATUS OnReceive(NDIS_HANDLE c, NDIS_HANDLE receiveContext, PVOID header, UINT headerSize, PVOID lookahead,
                             UINT lookaheadSize, UINT packetSize) {
    TestBinding& b = Of(c);
    NoteHandler(b);
    if (b.answer != NDIS_STATUS_SUCCESS) return b.answer;
    Rx rx;
    rx.at = Now();
    rx.lookahead = lookaheadSize;
    rx.packetSize = packetSize;
    const auto* h = static_cast<const std::uint8_t*>(header);
    const auto* l = static_cast<const std::uint8_t*>(lookahead);
    rx.frame.assign(h, h + headerSize);
    const bool mayCopy = (b.macOptions & NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA) != 0;
    if (packetSize <= lookaheadSize && mayCopy) {
        rx.frame.insert(rx.frame.end(), l, l + lookaheadSize);
        rx.done = true;
        b.rx.push_back(rx);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS s;
    PNDIS_PACKET p = nullptr;
    NdisAllocatePacket(&s, &p, b.packetPool);
    if (s != NDIS_STATUS_SUCCESS) {
        ++b.resources;
        return NDIS_STATUS_RESOURCES;
    }
    auto* r = reinterpret_cast<Reserved*>(p->ProtocolReserved);
    r->length = packetSize == 0 ? 1 : packetSize;
    NdisAllocateMemory(&r->memory, r->length, 0, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1));
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&s, &buffer, b.bufferPool, r->memory, packetSize);
    NdisChainBufferAtFront(p, buffer);
    rx.transferred = true;
    rx.asked = packetSize;
    r->index = static_cast<UINT>(b.rx.size());
    b.rx.push_back(rx);
    UINT got = 0;
    NdisTransferData(&s, b.handle, receiveContext, 0, packetSize, p, &got);
    if (s != NDIS_STATUS_PENDING) FinishTransfer(b, p, got);
    return NDIS_STATUS_SUCCESS;
}
inline void OnReceiveComplete(NDIS_HANDLE c) { ++Of(c).receiveCompletes; }
inline void OnStatus(NDIS_HANDLE c, NDIS_STATUS s, PVOID, UINT) {
    NoteHandler(Of(c));
    Of(c).statuses.push_back({Now(), s});
}
inline void OnStatusComplete(NDIS_HANDLE) {}

// ---- Calls made from a system thread of the machine ----

inline NDIS_HANDLE Register(const char16_t* name, UCHAR major = 3) {
    NDIS_PROTOCOL_CHARACTERISTICS c{};
    c.MajorNdisVersion = major;
    c.OpenAdapterCompleteHandler = OnOpen;
    c.CloseAdapterCompleteHandler = OnClose;
    c.SendCompleteHandler = OnSend;
    c.TransferDataCompleteHandler = OnTransfer;
    c.ResetCompleteHandler = OnReset;
    c.RequestCompleteHandler = OnRequest;
    c.ReceiveHandler = OnReceive;
    c.ReceiveCompleteHandler = OnReceiveComplete;
    c.StatusHandler = OnStatus;
    c.StatusCompleteHandler = OnStatusComplete;
    RtlInitUnicodeString(&c.Name, name);
    NDIS_STATUS s;
    NDIS_HANDLE h = nullptr;
    NdisRegisterProtocol(&s, &h, &c, sizeof c);
    return s == NDIS_STATUS_SUCCESS ? h : nullptr;
}

// Waits in virtual time for a pended call's completion; kTimedOut when it does not come.
inline NDIS_STATUS Wait(TestBinding& b, NDIS_STATUS s, LONGLONG ms = 1000) {
    b.immediate = s;
    if (s != NDIS_STATUS_PENDING) return s;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -ms * 10000;
    if (KeWaitForSingleObject(&b.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) return kTimedOut;
    return b.doneStatus;
}

inline void Prepare(TestBinding& b) { KeClearEvent(&b.done); }

// Opens \Device\<adapter>; answers the final status (and the open error status).
inline NDIS_STATUS Open(TestBinding& b, NDIS_HANDLE protocol, const char16_t* device, NDIS_STATUS* openError = nullptr) {
    KeInitializeEvent(&b.done, NotificationEvent, FALSE);
    b.protocol = protocol;
    NDIS_STATUS s;
    NdisAllocatePacketPool(&s, &b.packetPool, 64, sizeof(Reserved));
    NdisAllocateBufferPool(&s, &b.bufferPool, 64);
    NDIS_MEDIUM media[] = {NdisMedium802_5, NdisMedium802_3};
    UINT selected = 99;
    NDIS_STATUS error = NDIS_STATUS_SUCCESS;
    NDIS_STRING name;
    RtlInitUnicodeString(&name, device);
    NdisOpenAdapter(&s, &error, &b.handle, &selected, media, 2, protocol, &b, &name, 0, nullptr);
    if (openError != nullptr) *openError = error;
    s = Wait(b, s);
    if (s == NDIS_STATUS_SUCCESS && selected != 1) return NDIS_STATUS_FAILURE;
    return s;
}

inline NDIS_STATUS Request(TestBinding& b, NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, UINT length,
                           UINT* moved = nullptr, UINT* needed = nullptr, LONGLONG waitMs = 1000) {
    Prepare(b);
    // Kept with the binding: a request that never completes must not point into a dead frame.
    b.requests.push_back(std::make_unique<NDIS_REQUEST>());
    NDIS_REQUEST* r = b.requests.back().get();
    r->RequestType = type;
    r->DATA.QUERY_INFORMATION.Oid = oid;
    r->DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    r->DATA.QUERY_INFORMATION.InformationBufferLength = length;
    NDIS_STATUS s;
    NdisRequest(&s, b.handle, r);
    s = Wait(b, s, waitMs);
    if (moved != nullptr) *moved = r->DATA.QUERY_INFORMATION.BytesWritten;
    if (needed != nullptr) *needed = r->DATA.QUERY_INFORMATION.BytesNeeded;
    return s;
}

inline NDIS_STATUS SetUlong(TestBinding& b, NDIS_OID oid, ULONG value) {
    return Request(b, NdisRequestSetInformation, oid, &value, sizeof value);
}

inline NDIS_STATUS SetMulticast(TestBinding& b, const std::vector<sim::net::MacAddress>& list) {
    Bytes bytes;
    for (const auto& m : list) bytes.insert(bytes.end(), m.begin(), m.end());
    return Request(b, NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, bytes.data(), static_cast<UINT>(bytes.size()));
}

// Sends one frame; answers the status NdisSend gave (pending or final). A send that completes
// at once is recorded as its completion would be.
inline NDIS_STATUS Send(TestBinding& b, const Bytes& frame) {
    NDIS_STATUS s;
    PNDIS_PACKET p = nullptr;
    NdisAllocatePacket(&s, &p, b.packetPool);
    if (s != NDIS_STATUS_SUCCESS) return s;
    auto* r = reinterpret_cast<Reserved*>(p->ProtocolReserved);
    r->index = b.nextSend++;
    r->length = frame.empty() ? 1 : static_cast<UINT>(frame.size());
    NdisAllocateMemory(&r->memory, r->length, 0, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1));
    if (!frame.empty()) std::memcpy(r->memory, frame.data(), frame.size());
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&s, &buffer, b.bufferPool, r->memory, static_cast<UINT>(frame.size()));
    NdisChainBufferAtFront(p, buffer);
    NdisSend(&s, b.handle, p);
    if (s != NDIS_STATUS_PENDING) {
        b.sends.push_back({r->index, s});
        FreePacket(p);
    }
    return s;
}

inline NDIS_STATUS Reset(TestBinding& b, LONGLONG waitMs = 1000) {
    Prepare(b);
    NDIS_STATUS s;
    NdisReset(&s, b.handle);
    return Wait(b, s, waitMs);
}

inline NDIS_STATUS Close(TestBinding& b) {
    Prepare(b);
    NDIS_STATUS s;
    NdisCloseAdapter(&s, b.handle);
    return Wait(b, s);
}

// A frame: destination, source, type 88 06, then `size` - 14 bytes of a pattern from `seed`.
inline Bytes MakeFrame(const sim::net::MacAddress& to, const sim::net::MacAddress& from, std::size_t size, int seed = 0) {
    Bytes f(size);
    for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 7 + seed);
    for (std::size_t i = 0; i < 6 && i < size; ++i) f[i] = to[i];
    for (std::size_t i = 0; i < 6 && 6 + i < size; ++i) f[6 + i] = from[i];
    if (size >= 14) {
        f[12] = 0x88;
        f[13] = 0x06;
    }
    return f;
}

// Machines with adapters on segments, and a way to run code on a machine's system thread.
class NetFixture : public vlxtest::WorldFixture {
protected:
    explicit NetFixture(std::uint64_t seed = 1) : WorldFixture(seed), net_(world()) {}

    static sim::net::MacAddress Mac(std::uint8_t machine, std::uint8_t nic = 1) { return {0x02, 0x56, 0x4C, 0, machine, nic}; }
    static sim::net::MacAddress Group(std::uint8_t n) { return {0x03, 0x5A, 0x31, 0, 0, n}; }
    static constexpr sim::net::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    // A booted machine with one adapter `nic` on `segment`; `tweak` changes its configuration.
    sim::Machine& Station(const std::string& name, std::uint8_t number, const std::string& segment = "S1",
                          const std::function<void(sim::net::NicConfig&)>& tweak = nullptr, const std::string& nic = "Eth") {
        sim::Machine* m = world().FindMachine(name);
        if (m == nullptr) m = &Boot(name, 2);
        sim::net::NicConfig c;
        c.name = nic;
        c.segment = segment;
        c.permanent = c.current = Mac(number, static_cast<std::uint8_t>(sim::net::Network::NicsOf(*m).size() + 1));
        c.pend = 0;
        if (tweak) tweak(c);
        net_.AddNic(*m, c);
        return *m;
    }
    sim::net::Nic& NicOf(sim::Machine& m, std::size_t i = 0) { return *sim::net::Network::NicsOf(m).at(i); }

    // Runs `body` on a system thread of `m`, then lets the world run `run` more.
    void On(sim::Machine& m, std::function<void()> body, sim::TimeNs run = 5 * sim::kNsPerMs) {
        Spawn(m, 8, std::move(body));
        RunFor(run);
    }
    // Registers a protocol on `m` and opens its adapter `device` for `b`, with filter and list.
    void Bind(sim::Machine& m, TestBinding& b, ULONG filter, std::vector<sim::net::MacAddress> multicast = {},
              const char16_t* device = u"\\Device\\Eth", const char16_t* protocol = u"Test") {
        On(m, [&b, filter, multicast, device, protocol] {
            NDIS_HANDLE h = Register(protocol);
            ASSERT_NE(h, nullptr);
            ASSERT_EQ(Open(b, h, device), NDIS_STATUS_SUCCESS);
            if (!multicast.empty()) {
                ASSERT_EQ(SetMulticast(b, multicast), NDIS_STATUS_SUCCESS);
            }
            ASSERT_EQ(SetUlong(b, OID_GEN_CURRENT_PACKET_FILTER, filter), NDIS_STATUS_SUCCESS);
        });
    }

    sim::net::Network net_;
};

}  // namespace ndistest
