// The protocol side of the NDIS stand-in, over the machine's network adapters. Each adapter has a
// queue of work for its protocols (received frames, completions, status indications) that one
// DPC of the machine empties in order: protocol handlers never run in a timed event. Sends that
// pend leave the adapter one after the other at 100 Mbit/s; those of one binding complete in the
// order they were made.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/rtl.h"
#include "sim/net/network.h"

using platform::kernel::Point;
using sim::net::FramePtr;
using sim::net::MacAddress;
using sim::net::Nic;

namespace {

constexpr sim::TimeNs kOpenTime = 100 * sim::kNsPerUs;
constexpr sim::TimeNs kCloseTime = 100 * sim::kNsPerUs;
constexpr sim::TimeNs kRequestTime = 50 * sim::kNsPerUs;
constexpr sim::TimeNs kTransferTime = 10 * sim::kNsPerUs;
// One byte is 8 bits and 100 Mbit/s is 10 ns per bit, hence 80. StartTx multiplies it by the frame
// size plus the overhead: a 1514-byte frame takes (1514 + 24) * 80 = 123040 ns.
constexpr sim::TimeNs kNsPerByte = 80;   // 100 Mbit/s
constexpr UINT kWireOverhead = 24;       // preamble, check sequence and gap, in bytes
constexpr std::size_t kMaxQueuedFrames = 1024;  // the adapter's receive ring; beyond, frames are lost
// Ethernet header: two 6-byte addresses and a 2-byte type. Offsets given to NdisTransferData count
// from the end of it, so kHeaderSize is added before the frame is read.
constexpr UINT kHeaderSize = 14;
// NdisRequest refuses a filter with a bit outside this mask, so Passes needs to know these four
// kinds and no others.
constexpr ULONG kSupportedFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                    NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr char kVendorDescription[] = "VLX simulated Ethernet adapter";

struct Adapter;

struct Protocol {
    NDIS_PROTOCOL_CHARACTERISTICS chars;
    std::u16string name;
    // Cleared by NdisDeregisterProtocol. The Protocol itself stays allocated, so NdisOpenAdapter
    // can still read this through an old handle and refuse the open.
    bool registered = true;
};

// A binding moves forward through these states. It may skip Opening's wait when the open does not
// pend, and may go from Opening straight to Closing when it is closed before its open completes.
// Frames, status indications, requests and sends need Open.
enum class BindingState { Opening, Open, Closing, Closed };

// One protocol's open of one adapter; the binding handle given to the protocol is a raw pointer to
// it. NdisState owns it and nothing here erases it, so queued items and timed events may hold the
// pointer after the binding has closed.
struct Binding {
    Protocol* protocol = nullptr;
    Adapter* adapter = nullptr;
    NDIS_HANDLE context = nullptr;
    BindingState state = BindingState::Opening;
    // Starts at 0, which lets no frame through Passes: a new binding receives nothing until it
    // sets a filter.
    ULONG filter = 0;
    std::vector<MacAddress> multicast;
    ULONG lookahead = 0;
    // Goes up once for each operation answered with NDIS_STATUS_PENDING, except a close that
    // merely waits for other work, and down in Settle after the completion handler has run. A
    // pending close may not finish while it is above 0, so a path that pends without counting, or
    // counts without completing, breaks closing.
    UINT outstanding = 0;   // completions it is owed
    // Part of outstanding, counted apart because NdisSend may take its direct path only when no
    // earlier send of the binding is still waiting.
    UINT pendingSends = 0;  // sends not yet completed
    // These still count in outstanding. NdisCloseAdapter completes them as aborted, without which
    // the close could not reach zero.
    std::vector<PNDIS_REQUEST> stuck;  // requests the adapter never answers
    bool closePending = false;
    // Keeps the binding from entering the pass's list twice, so three frames in one pass give it
    // three ReceiveHandler calls but one ReceiveCompleteHandler call.
    bool indicated = false;  // received an indication in the current DPC pass
    const NDIS_PROTOCOL_CHARACTERISTICS& chars() const { return protocol->chars; }
};

enum class ItemKind { Receive, OpenComplete, CloseComplete, SendComplete, RequestComplete, TransferComplete, ResetComplete, Status };

// One entry of an adapter's work queue. Which fields matter depends on kind: Receive has a frame
// and no binding, TransferComplete has a frame, packet, offset and bytes, and the others need a
// binding and, except for CloseComplete, a status.
struct Item {
    explicit Item(ItemKind k, Binding* b = nullptr, NDIS_STATUS s = NDIS_STATUS_SUCCESS, PNDIS_PACKET p = nullptr,
                  PNDIS_REQUEST r = nullptr, FramePtr f = nullptr, UINT o = 0, UINT n = 0)
        : kind(k), binding(b), status(s), packet(p), request(r), frame(std::move(f)), offset(o), bytes(n) {}
    ItemKind kind;
    Binding* binding;
    NDIS_STATUS status;
    PNDIS_PACKET packet;
    PNDIS_REQUEST request;
    FramePtr frame;
    UINT offset;
    UINT bytes;
};

struct TxEntry {
    Binding* binding;
    PNDIS_PACKET packet;
    // The bytes as they were at the call. Transmission uses this copy and does not go back to the
    // packet's buffers.
    sim::net::Frame frame;
    NDIS_STATUS status;  // decided when it was sent, unless success
};

// What MacReceiveContext names: the frame being indicated, while it is.
struct ReceiveContext {
    FramePtr frame;
    Binding* binding = nullptr;
    bool valid = false;
};

// Per-adapter state shared by the protocol calls, the timed events and the DPC. Lambdas and
// handles keep its address, which is why NdisState holds it through a unique_ptr: growing the
// vector must not move it.
struct Adapter {
    Nic* nic = nullptr;
    sim::Machine* machine = nullptr;
    std::vector<Binding*> bindings;
    std::deque<Item> items;
    // Receive items now in items. OnFrame raises it and Deliver lowers it before the frame is
    // looked at, so frames that Indicate then drops are still counted off.
    std::size_t queuedFrames = 0;
    bool dpcQueued = false;
    // True from NdisReset until EndReset. Meanwhile received frames are dropped, requests and
    // further resets are refused, and sends get NDIS_STATUS_RESET_IN_PROGRESS unless the packet is
    // too large.
    bool resetting = false;
    std::deque<TxEntry> tx;
    // Valid while the head of tx is on the wire. StartTx relies on it to have one send under way
    // at a time.
    sim::EventHandle txEvent;
    // The address of this member is what protocols get as MacReceiveContext. It is filled for the
    // length of one ReceiveHandler call and cleared after it.
    ReceiveContext receiving;
};

struct NdisState : sim::Attachment {
    std::vector<std::unique_ptr<Protocol>> protocols;
    std::vector<std::unique_ptr<Adapter>> adapters;
    std::vector<std::unique_ptr<Binding>> bindings;
    // The adapters' sinks outlive this boot's state (and the state may outlive the adapters when
    // the world ends): they act only while the token lives.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

NdisState& State() { return platform::kernel::TheMachine().Attach<NdisState>(); }

sim::World& WorldOf(const Adapter& a) { return a.machine->world(); }

void RunDpc(Adapter& a);

// However much work is added before the DPC runs, one DPC is queued: the flag stays set until
// RunDpc starts. The mask of all ones leaves the choice of processor open.
void KickDpc(Adapter& a) {
    if (a.dpcQueued) return;
    a.dpcQueued = true;
    sim::World& world = WorldOf(a);
    sim::Processor& p = world.ChooseProcessor(*a.machine, ~KAFFINITY{0});
    world.QueueDpc(p, &a, [&a] { RunDpc(a); }, false);
}

void QueueWork(Adapter& a, Item item) {
    a.items.push_back(std::move(item));
    KickDpc(a);
}

// Queues `item` after `delay` of the machine's time (a timed event of the machine: gone if it
// stops first).
void Later(Adapter& a, sim::TimeNs delay, Item item) {
    sim::World& world = WorldOf(a);
    world.Schedule(world.Now() + delay, a.machine, [&a, item] { QueueWork(a, item); });
}

// Queues one item for each open binding instead of calling handlers here, so it can be used from
// timed events and from the adapter's sink. Deliver checks the state again, because a binding may
// have begun to close in between.
void IndicateStatus(Adapter& a, NDIS_STATUS status) {
    for (Binding* b : a.bindings) {
        if (b->state == BindingState::Open) QueueWork(a, Item{ItemKind::Status, b, status});
    }
}

// Reads the first 6 bytes of the frame, so the caller must have checked its length; Indicate does
// so against kHeaderSize.
bool Passes(const Binding& b, const sim::net::Frame& frame) {
    if (b.filter & NDIS_PACKET_TYPE_PROMISCUOUS) return true;
    MacAddress dest;
    std::copy_n(frame.begin(), 6, dest.begin());
    // The lowest bit of the first byte marks a group address. With it clear, the frame is for one
    // station and must match the adapter's current address.
    if ((dest[0] & 1) == 0) {
        return (b.filter & NDIS_PACKET_TYPE_DIRECTED) != 0 && dest == b.adapter->nic->config().current;
    }
    // Must come before the multicast test, since the broadcast address has the group bit set too.
    // A binding with just the multicast filter does not get broadcasts.
    if (std::all_of(dest.begin(), dest.end(), [](std::uint8_t x) { return x == 0xFF; })) {
        return (b.filter & NDIS_PACKET_TYPE_BROADCAST) != 0;
    }
    return (b.filter & NDIS_PACKET_TYPE_MULTICAST) != 0 &&
           std::find(b.multicast.begin(), b.multicast.end(), dest) != b.multicast.end();
}

// Offers one frame to each open binding whose filter accepts it, and adds those bindings to
// received so that RunDpc can call their ReceiveCompleteHandler at the end of the pass.
void Indicate(Adapter& a, const FramePtr& frame, std::vector<Binding*>& received) {
    const sim::net::NicConfig& c = a.nic->config();
    // The lower limit also keeps dataSize from wrapping below zero and makes the address bytes
    // read by Passes present.
    if (frame->size() < kHeaderSize || frame->size() > c.maxTotalSize || a.resetting) return;
    const UINT dataSize = static_cast<UINT>(frame->size()) - kHeaderSize;
    // The bindings are handed this same memory one after another, not copies, so a handler that
    // wrote to it would change what the next binding sees.
    auto* bytes = const_cast<std::uint8_t*>(frame->data());
    // By index: a handler may open another binding.
    for (std::size_t i = 0; i < a.bindings.size(); ++i) {
        Binding* b = a.bindings[i];
        if (b->state != BindingState::Open || !Passes(*b, *frame)) continue;
        // The look-ahead is bounded by the data, the binding's setting and the adapter's limit.
        // With 1500 bytes of data, a setting of 256 and a limit of 1500, the handler sees 256 and
        // fetches the rest with NdisTransferData; with 46 bytes of data it sees all 46.
        const UINT look = std::min({dataSize, static_cast<UINT>(b->lookahead), c.lookaheadSize});
        // Set just before the handler, as NdisTransferData accepts this context from the named
        // binding while valid is true, and cleared right after, so a context kept for later is
        // refused.
        a.receiving = ReceiveContext{frame, b, true};
        b->chars().ReceiveHandler(b->context, &a.receiving, bytes, kHeaderSize, bytes + kHeaderSize, look, dataSize);
        a.receiving = ReceiveContext{};
        if (!b->indicated) {
            b->indicated = true;
            received.push_back(b);
        }
    }
}

// Copies up to `count` bytes of `frame` from `from` into the packet's buffers; answers how many.
UINT CopyToPacket(PNDIS_PACKET packet, const sim::net::Frame& frame, std::size_t from, UINT count) {
    UINT done = 0;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr && done < count; b = b->Next) {
        // Takes what fits in this buffer or what is still wanted, whichever is less. For a count
        // of 25 and buffers of 10 and 20 bytes, it copies 10 and then 15.
        const UINT n = std::min(b->Length, count - done);
        // A piece that would run past the end of the frame is left out whole, and the answer is
        // the bytes copied so far.
        if (from + done + n > frame.size()) break;
        std::memcpy(b->VirtualAddress, frame.data() + from + done, n);
        done += n;
    }
    return done;
}

// Called after each completion. The close handler runs once the close has pended and nothing more
// is owed; the state becomes Closed first, so the handler finds the binding already closed and a
// second call of this function does nothing.
void FinishCloseIfDone(Binding& b) {
    if (b.state != BindingState::Closing || !b.closePending || b.outstanding != 0) return;
    b.state = BindingState::Closed;
    b.closePending = false;
    b.chars().CloseAdapterCompleteHandler(b.context, NDIS_STATUS_SUCCESS);
}

void Settle(Binding& b) {
    if (b.outstanding > 0) --b.outstanding;
    FinishCloseIfDone(b);
}

// Runs one item's handler and then settles what the binding was owed. Receive and Status return
// early: they were never counted in outstanding, and a Receive item has no binding to settle.
void Deliver(Adapter& a, Item& it, std::vector<Binding*>& received) {
    Binding* b = it.binding;
    switch (it.kind) {
        case ItemKind::Receive:
            --a.queuedFrames;
            Indicate(a, it.frame, received);
            return;
        case ItemKind::OpenComplete:
            // A binding closed while its open was pending is in Closing and must stay there. Its
            // open completion is still delivered, ahead of the end of the close.
            if (b->state == BindingState::Opening) b->state = BindingState::Open;
            b->chars().OpenAdapterCompleteHandler(b->context, it.status, NDIS_STATUS_SUCCESS);
            break;
        // There is no handler to call here: Settle takes off the count that the close itself added
        // and calls the close handler once the other completions are done.
        case ItemKind::CloseComplete:
            break;
        case ItemKind::SendComplete:
            // Lowered before the handler runs, so that a send made from inside it can take the
            // direct path if this was the last one pending.
            if (b->pendingSends > 0) --b->pendingSends;
            b->chars().SendCompleteHandler(b->context, it.packet, it.status);
            break;
        case ItemKind::RequestComplete:
            b->chars().RequestCompleteHandler(b->context, it.request, it.status);
            break;
        case ItemKind::TransferComplete: {
            // The copy is made now and not when the transfer was asked for, so the packet's
            // buffers must stay in place until this completion.
            const UINT done = CopyToPacket(it.packet, *it.frame, kHeaderSize + std::size_t{it.offset}, it.bytes);
            b->chars().TransferDataCompleteHandler(b->context, it.packet, NDIS_STATUS_SUCCESS, done);
            break;
        }
        case ItemKind::ResetComplete:
            b->chars().ResetCompleteHandler(b->context, it.status);
            break;
        case ItemKind::Status:
            if (b->state == BindingState::Open) {
                b->chars().StatusHandler(b->context, it.status, nullptr, 0);
                b->chars().StatusCompleteHandler(b->context);
            }
            return;
    }
    // Comes after the handler on purpose. If the handler closes the binding, its own completion
    // still counts, so the close pends and is finished here, after the handler has returned.
    Settle(*b);
}

void RunDpc(Adapter& a) {
    // Cleared before any handler runs: work added during the pass can then queue another DPC,
    // where a flag still set would make KickDpc ignore it.
    a.dpcQueued = false;
    std::vector<Binding*> received;
    // Only the work present now: what the handlers add waits for the next pass.
    for (std::size_t budget = a.items.size(); budget > 0 && !a.items.empty(); --budget) {
        // Taken off the queue before delivery, because handlers may add to items, and a reference
        // into the deque would not be safe to keep.
        Item it = std::move(a.items.front());
        a.items.pop_front();
        Deliver(a, it, received);
    }
    for (Binding* b : received) {
        // Cleared even for a binding that closed during the pass; the handler is called just for
        // those still open.
        b->indicated = false;
        if (b->state == BindingState::Open) b->chars().ReceiveCompleteHandler(b->context);
    }
    if (!a.items.empty()) KickDpc(a);
}

// The limit counts waiting frames and not other work. When it is reached the newest frame is
// dropped, while completions and status items are still accepted.
void OnFrame(Adapter& a, FramePtr frame) {
    if (a.queuedFrames >= kMaxQueuedFrames) return;
    ++a.queuedFrames;
    QueueWork(a, Item{ItemKind::Receive, nullptr, NDIS_STATUS_SUCCESS, nullptr, nullptr, std::move(frame)});
}

// Finds the adapter for this card or makes it at the first open, which is when the card's sink is
// set. Later opens share the same queue, transmit line and reset state.
Adapter& AdapterFor(NdisState& state, Nic& nic) {
    for (auto& a : state.adapters) {
        if (a->nic == &nic) return *a;
    }
    auto adapter = std::make_unique<Adapter>();
    Adapter* a = adapter.get();
    a->nic = &nic;
    a->machine = &nic.machine();
    state.adapters.push_back(std::move(adapter));
    // The sinks hold a weak pointer: a strong one would keep the token alive, and the expired()
    // tests would never stop them from using an Adapter that is gone.
    std::weak_ptr<int> alive = state.alive;
    nic.SetSink(Nic::Sink{[a, alive](FramePtr f) {
                              if (!alive.expired()) OnFrame(*a, std::move(f));
                          },
                          [a, alive](bool connected) {
                              if (alive.expired()) return;
                              IndicateStatus(*a, connected ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT);
                          }});
    return *a;
}

// Puts the head of tx on the wire if the line is free. The event then pops it, transmits it,
// queues the completion and calls StartTx again, so the queue empties itself one frame at a time.
void StartTx(Adapter& a) {
    if (a.txEvent.Valid() || a.tx.empty()) return;
    const TxEntry& head = a.tx.front();
    const Nic::Behaviour& behaviour = a.nic->behaviour;
    // A send already decided as a failure uses no wire time but still waits its turn behind
    // earlier entries, so its completion is queued from the same place as a good one.
    const sim::TimeNs wire = head.status == NDIS_STATUS_SUCCESS
                                 ? (head.frame.size() + kWireOverhead) * kNsPerByte + behaviour.sendHoldTime
                                 : 0;
    sim::World& world = WorldOf(a);
    a.txEvent = world.Schedule(world.Now() + wire, a.machine, [&a] {
        // Reset first, since the StartTx at the end of this event returns at once while the handle
        // is valid.
        a.txEvent = sim::EventHandle{};
        TxEntry e = std::move(a.tx.front());
        a.tx.pop_front();
        NDIS_STATUS s = e.status;
        if (s == NDIS_STATUS_SUCCESS && !a.nic->Transmit(std::move(e.frame))) s = NDIS_STATUS_NO_CABLE;
        Item done{ItemKind::SendComplete, e.binding, s, e.packet};
        // Delays the report to the protocol, not the line: the next frame starts without waiting
        // for it.
        const sim::TimeNs late = a.nic->behaviour.sendCompleteDelay;
        if (late > 0) {
            Later(a, late, done);
        } else {
            QueueWork(a, done);
        }
        StartTx(a);
    });
}

// Takes the queued sends (of one binding, or all) off the wire and completes them aborted.
void AbortSends(Adapter& a, const Binding* only) {
    // The event pops whatever is at the front when it fires, so it must not survive a change to
    // the queue. It is set up again below for the entries that stay.
    WorldOf(a).Cancel(a.txEvent);
    std::deque<TxEntry> kept;
    for (TxEntry& e : a.tx) {
        if (only != nullptr && e.binding != only) {
            kept.push_back(std::move(e));
            continue;
        }
        // Replaces any status decided earlier: a send that was waiting to report
        // NDIS_STATUS_NO_CABLE now reports the abort. The item also brings the binding's two
        // counts down through Deliver.
        QueueWork(a, Item{ItemKind::SendComplete, e.binding, NDIS_STATUS_REQUEST_ABORTED, e.packet});
    }
    a.tx = std::move(kept);
    StartTx(a);
}

// Shared by resets that finish within the call and those that pend. The end indication is queued
// before ResetComplete, so the requester's StatusHandler runs first. A null requester means that
// the result is returned from NdisReset itself.
void EndReset(Adapter& a, Binding* requester, NDIS_STATUS status) {
    a.resetting = false;
    IndicateStatus(a, NDIS_STATUS_RESET_END);
    if (requester != nullptr) QueueWork(a, Item{ItemKind::ResetComplete, requester, status});
}

bool Contains(const std::vector<ULONG>& list, ULONG oid) { return std::find(list.begin(), list.end(), oid) != list.end(); }

// Builds the whole answer in out first, so that a single length check serves every OID and the
// caller's buffer is untouched on failure.
NDIS_STATUS Query(Binding& b, NDIS_REQUEST& r) {
    auto& q = r.DATA.QUERY_INFORMATION;
    const sim::net::NicConfig& c = b.adapter->nic->config();
    std::vector<std::uint8_t> out;
    auto u32 = [&out](ULONG v) {
        out.resize(4);
        std::memcpy(out.data(), &v, 4);
    };
    switch (q.Oid) {
        case OID_802_3_PERMANENT_ADDRESS: out.assign(c.permanent.begin(), c.permanent.end()); break;
        case OID_802_3_CURRENT_ADDRESS: out.assign(c.current.begin(), c.current.end()); break;
        case OID_802_3_MULTICAST_LIST:
            // An empty list gives an empty answer, which succeeds with 0 bytes written.
            for (const MacAddress& m : b.multicast) out.insert(out.end(), m.begin(), m.end());
            break;
        case OID_802_3_MAXIMUM_LIST_SIZE: u32(c.multicastListSize); break;
        case OID_GEN_CURRENT_PACKET_FILTER: u32(b.filter); break;
        case OID_GEN_MAXIMUM_LOOKAHEAD: u32(c.lookaheadSize); break;
        case OID_GEN_CURRENT_LOOKAHEAD: u32(b.lookahead); break;
        case OID_GEN_MAXIMUM_TOTAL_SIZE: u32(c.maxTotalSize); break;
        case OID_GEN_MAXIMUM_FRAME_SIZE: u32(c.maxFrameSize); break;
        case OID_GEN_MAC_OPTIONS: u32(c.macOptions); break;
        // sizeof includes the closing zero, so it is part of the answer and of the length asked
        // for.
        case OID_GEN_VENDOR_DESCRIPTION: out.assign(kVendorDescription, kVendorDescription + sizeof kVendorDescription); break;
        default: return NDIS_STATUS_INVALID_OID;
    }
    // Asking for a 6-byte address with a 4-byte buffer fails with BytesWritten 0 and BytesNeeded
    // 6; the caller can then repeat the request with enough room.
    if (q.InformationBufferLength < out.size()) {
        q.BytesWritten = 0;
        q.BytesNeeded = static_cast<UINT>(out.size());
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!out.empty()) std::memcpy(q.InformationBuffer, out.data(), out.size());
    q.BytesWritten = static_cast<UINT>(out.size());
    q.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

// Each case checks its value fully before changing the binding, so a refused request leaves the
// old setting in force.
NDIS_STATUS Set(Binding& b, NDIS_REQUEST& r) {
    auto& s = r.DATA.SET_INFORMATION;
    const sim::net::NicConfig& c = b.adapter->nic->config();
    s.BytesRead = 0;
    s.BytesNeeded = 0;
    const auto* in = static_cast<const std::uint8_t*>(s.InformationBuffer);
    // Accepts exactly 4 bytes, neither fewer nor more, and reads the buffer after that check.
    auto u32 = [&](ULONG& v) {
        if (s.InformationBufferLength != 4) {
            s.BytesNeeded = 4;
            return false;
        }
        std::memcpy(&v, in, 4);
        return true;
    };
    ULONG v = 0;
    switch (s.Oid) {
        case OID_802_3_MULTICAST_LIST: {
            // Addresses are packed without gaps, so 12 bytes are two and 13 are an error. Length 0
            // is valid and clears the list.
            if (s.InformationBufferLength % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
            std::vector<MacAddress> list(s.InformationBufferLength / 6);
            for (std::size_t i = 0; i < list.size(); ++i) std::copy_n(in + 6 * i, 6, list[i].begin());
            // The adapter holds one list for all its bindings.
            std::vector<MacAddress> all = list;
            for (Binding* other : b.adapter->bindings) {
                // The binding's old list is left out because the new one replaces it; bindings
                // that are not open no longer take up room.
                if (other == &b || other->state != BindingState::Open) continue;
                for (const MacAddress& m : other->multicast) {
                    if (std::find(all.begin(), all.end(), m) == all.end()) all.push_back(m);
                }
            }
            std::sort(all.begin(), all.end());
            // The merge above does not remove repeats inside the caller's own list; this does, so
            // they do not count towards the limit.
            all.erase(std::unique(all.begin(), all.end()), all.end());
            // The limit applies to the union. With a limit of 4, another binding holding 3
            // addresses and a new list of 2, the set succeeds if one address is shared (4) and
            // fails if none is (5).
            if (all.size() > c.multicastListSize) return NDIS_STATUS_MULTICAST_FULL;
            b.multicast = std::move(list);
            break;
        }
        case OID_GEN_CURRENT_PACKET_FILTER:
            if (!u32(v)) return NDIS_STATUS_INVALID_LENGTH;
            // One unsupported bit refuses the whole value. A filter of 0 is accepted and stops
            // reception.
            if ((v & ~kSupportedFilters) != 0) return NDIS_STATUS_NOT_SUPPORTED;
            b.filter = v;
            break;
        case OID_GEN_CURRENT_LOOKAHEAD:
            if (!u32(v)) return NDIS_STATUS_INVALID_LENGTH;
            if (v > c.lookaheadSize) return NDIS_STATUS_INVALID_DATA;
            b.lookahead = v;
            break;
        // OIDs that Query answers but that cannot be changed get a different status from unknown
        // ones.
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS:
        case OID_802_3_MAXIMUM_LIST_SIZE:
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_MAC_OPTIONS:
        case OID_GEN_VENDOR_DESCRIPTION:
            return NDIS_STATUS_NOT_SUPPORTED;
        default:
            return NDIS_STATUS_INVALID_OID;
    }
    s.BytesRead = s.InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
}

// The adapter's configured refusals come before the real answer and hold for queries and sets
// alike. An OID in both lists is reported as invalid.
NDIS_STATUS Answer(Binding& b, NDIS_REQUEST& r) {
    const sim::net::NicConfig& c = b.adapter->nic->config();
    const NDIS_OID oid = r.DATA.QUERY_INFORMATION.Oid;  // the same place in both forms
    if (Contains(c.invalidOid, oid)) return NDIS_STATUS_INVALID_OID;
    if (Contains(c.notSupported, oid)) return NDIS_STATUS_NOT_SUPPORTED;
    if (r.RequestType == NdisRequestQueryInformation) return Query(b, r);
    if (r.RequestType == NdisRequestSetInformation) return Set(b, r);
    return NDIS_STATUS_NOT_SUPPORTED;
}

}  // namespace

// Checks the characteristics and keeps a copy. The handle is a pointer to that copy's Protocol and
// stays null when registration fails.
void NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                          PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics, UINT CharacteristicsLength) {
    Point();
    *NdisProtocolHandle = nullptr;
    const NDIS_PROTOCOL_CHARACTERISTICS* c = ProtocolCharacteristics;
    if (c == nullptr || CharacteristicsLength < sizeof(NDIS_PROTOCOL_CHARACTERISTICS)) {
        *Status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    if ((c->MajorNdisVersion != 3 && c->MajorNdisVersion != 4) || c->MinorNdisVersion != 0) {
        *Status = NDIS_STATUS_BAD_VERSION;
        return;
    }
    // The handlers are called later without a null test, so each must be present here.
    if (c->OpenAdapterCompleteHandler == nullptr || c->CloseAdapterCompleteHandler == nullptr ||
        c->SendCompleteHandler == nullptr || c->TransferDataCompleteHandler == nullptr ||
        c->ResetCompleteHandler == nullptr || c->RequestCompleteHandler == nullptr || c->ReceiveHandler == nullptr ||
        c->ReceiveCompleteHandler == nullptr || c->StatusHandler == nullptr || c->StatusCompleteHandler == nullptr) {
        *Status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    auto protocol = std::make_unique<Protocol>();
    protocol->chars = *c;
    protocol->name = std::u16string(platform::UnicodeView(&c->Name));
    // The name has been copied into protocol->name; clearing this one avoids keeping a pointer
    // into the caller's string.
    protocol->chars.Name = NDIS_STRING{};
    *NdisProtocolHandle = protocol.get();
    State().protocols.push_back(std::move(protocol));
    *Status = NDIS_STATUS_SUCCESS;
}

// Fails while a binding of the protocol is in any state but Closed, since its handlers may still
// be called.
void NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle) {
    Point();
    auto* protocol = static_cast<Protocol*>(NdisProtocolHandle);
    for (const auto& b : State().bindings) {
        if (b->protocol == protocol && b->state != BindingState::Closed) {
            *Status = NDIS_STATUS_FAILURE;
            return;
        }
    }
    protocol->registered = false;
    *Status = NDIS_STATUS_SUCCESS;
}

// Matches the medium and then the device name to a card, and links a new binding to both the state
// and the adapter. The handle is filled in even when the open pends, but sends and requests are
// refused until OpenComplete is delivered.
void NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                     PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                     NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext, PNDIS_STRING AdapterName,
                     UINT, ANSI_STRING*) {
    Point();
    *NdisBindingHandle = nullptr;
    *OpenErrorStatus = NDIS_STATUS_SUCCESS;
    auto* protocol = static_cast<Protocol*>(NdisProtocolHandle);
    if (protocol == nullptr || !protocol->registered) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    UINT medium = 0;
    while (medium < MediumArraySize && MediumArray[medium] != NdisMedium802_3) ++medium;
    // Also the case for an empty array, where both are 0.
    if (medium == MediumArraySize) {
        *Status = NDIS_STATUS_UNSUPPORTED_MEDIA;
        return;
    }
    const std::u16string_view name = platform::UnicodeView(AdapterName);
    constexpr std::u16string_view kPrefix = u"\\Device\\";
    const sim::net::MachineNics* nics = platform::kernel::TheMachine().InstalledHardware<sim::net::MachineNics>();
    Nic* nic = nullptr;
    if (nics != nullptr && name.size() > kPrefix.size() && platform::EqualsIgnoreCase(name.substr(0, kPrefix.size()), kPrefix)) {
        nic = nics->Find(platform::ToUtf8(name.substr(kPrefix.size())));
    }
    if (nic == nullptr) {
        *Status = NDIS_STATUS_OPEN_FAILED;
        *OpenErrorStatus = NDIS_STATUS_ADAPTER_NOT_FOUND;
        return;
    }
    NdisState& state = State();
    Adapter& a = AdapterFor(state, *nic);
    auto binding = std::make_unique<Binding>();
    Binding* b = binding.get();
    b->protocol = protocol;
    b->adapter = &a;
    b->context = ProtocolBindingContext;
    b->lookahead = nic->config().lookaheadSize;
    state.bindings.push_back(std::move(binding));
    a.bindings.push_back(b);
    *SelectedMediumIndex = medium;
    *NdisBindingHandle = b;
    if (nic->behaviour.pend & sim::net::PEND_OPEN) {
        ++b->outstanding;
        Later(a, kOpenTime, Item{ItemKind::OpenComplete, b, NDIS_STATUS_SUCCESS});
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    b->state = BindingState::Open;
    *Status = NDIS_STATUS_SUCCESS;
}

// Stops new work, turns waiting sends and stuck requests into aborted completions, and closes at
// once if nothing is owed. With two queued sends and PEND_CLOSE, outstanding is 3, and the close
// handler runs when the third item has settled.
void NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle) {
    Point();
    auto* b = static_cast<Binding*>(NdisBindingHandle);
    if (b->state == BindingState::Closing || b->state == BindingState::Closed) {
        *Status = NDIS_STATUS_CLOSING;
        return;
    }
    Adapter& a = *b->adapter;
    // Set before any completion is queued, so that a handler which runs afterwards cannot start
    // new sends or requests on this binding.
    b->state = BindingState::Closing;
    AbortSends(a, b);
    for (PNDIS_REQUEST r : b->stuck) QueueWork(a, Item{ItemKind::RequestComplete, b, NDIS_STATUS_REQUEST_ABORTED, nullptr, r});
    b->stuck.clear();
    if (a.nic->behaviour.pend & sim::net::PEND_CLOSE) {
        ++b->outstanding;
        b->closePending = true;
        Later(a, kCloseTime, Item{ItemKind::CloseComplete, b});
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    // Even without PEND_CLOSE, the close must wait for completions still owed. No item of its own
    // is needed: the last Settle finishes it.
    if (b->outstanding > 0) {
        b->closePending = true;
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    b->state = BindingState::Closed;
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisRequest(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_REQUEST NdisRequest) {
    Point();
    auto* b = static_cast<Binding*>(NdisBindingHandle);
    Adapter& a = *b->adapter;
    if (b->state != BindingState::Open) {
        *Status = NDIS_STATUS_CLOSING;
        return;
    }
    if (a.resetting) {
        *Status = NDIS_STATUS_RESET_IN_PROGRESS;
        return;
    }
    Nic::Behaviour& behaviour = a.nic->behaviour;
    // Such a request is not carried out at all: it skips Answer, so a set changes nothing, and it
    // waits in stuck until the binding closes.
    if (behaviour.requestsNeverComplete > 0) {
        --behaviour.requestsNeverComplete;
        ++b->outstanding;
        b->stuck.push_back(NdisRequest);
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    // Carried out now even if the completion pends, so a new filter already applies before
    // RequestCompleteHandler is called. The request must stay in place until then, as the queued
    // item keeps its pointer.
    const NDIS_STATUS result = Answer(*b, *NdisRequest);
    if (behaviour.pend & sim::net::PEND_REQUEST) {
        ++b->outstanding;
        Later(a, kRequestTime, Item{ItemKind::RequestComplete, b, result, nullptr, NdisRequest});
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    *Status = result;
}

// Marks the adapter as resetting, announces it, aborts the queued sends of all its bindings and
// ends through EndReset, either before returning or from a timed event.
void NdisReset(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle) {
    Point();
    auto* b = static_cast<Binding*>(NdisBindingHandle);
    Adapter& a = *b->adapter;
    if (!a.nic->config().resettable) {
        *Status = NDIS_STATUS_NOT_RESETTABLE;
        return;
    }
    if (a.resetting) {
        *Status = NDIS_STATUS_RESET_IN_PROGRESS;
        return;
    }
    a.resetting = true;
    // Queued before the aborted sends, so protocols hear of the reset before those completions
    // arrive.
    IndicateStatus(a, NDIS_STATUS_RESET_START);
    AbortSends(a, nullptr);
    Nic::Behaviour& behaviour = a.nic->behaviour;
    // A reset that fails has still taken the queued sends off the wire.
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    if (behaviour.resetFailures > 0) {
        --behaviour.resetFailures;
        result = static_cast<NDIS_STATUS>(behaviour.resetStatus);
    }
    if ((behaviour.pend & sim::net::PEND_RESET) == 0) {
        EndReset(a, nullptr, result);
        *Status = result;
        return;
    }
    ++b->outstanding;
    // When the reset never ends, no event is set: resetting stays true and the count added above
    // is never settled, so a close of this binding stays pending too.
    if (!behaviour.resetNeverEnds) {
        sim::World& world = WorldOf(a);
        world.Schedule(world.Now() + behaviour.resetTime, a.machine, [&a, b, result] { EndReset(a, b, result); });
    }
    *Status = NDIS_STATUS_PENDING;
}

// Copies the packet into one frame and either transmits it within the call or queues it on tx.
// Errors found here are returned directly on the first path and through SendCompleteHandler on the
// second.
void NdisSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_PACKET Packet) {
    Point();
    auto* b = static_cast<Binding*>(NdisBindingHandle);
    Adapter& a = *b->adapter;
    if (b->state != BindingState::Open) {
        *Status = b->state == BindingState::Opening ? NDIS_STATUS_FAILURE : NDIS_STATUS_CLOSING;
        return;
    }
    // Summed in 64 bits so that large buffer lengths cannot wrap to a small total and pass the
    // size check.
    std::uint64_t total = 0;
    for (PNDIS_BUFFER buf = Packet->Private.Head; buf != nullptr; buf = buf->Next) total += buf->Length;
    NDIS_STATUS preset = NDIS_STATUS_SUCCESS;
    sim::net::Frame frame;
    if (total > a.nic->config().maxTotalSize) {
        preset = NDIS_STATUS_INVALID_PACKET;
    } else {
        frame.resize(total);
        std::size_t at = 0;
        for (PNDIS_BUFFER buf = Packet->Private.Head; buf != nullptr; buf = buf->Next) {
            if (buf->Length > 0) std::memcpy(frame.data() + at, buf->VirtualAddress, buf->Length);
            at += buf->Length;
        }
        if (a.resetting) preset = NDIS_STATUS_RESET_IN_PROGRESS;
        else if (!a.nic->HasMedium()) preset = NDIS_STATUS_NO_CABLE;
    }
    // The direct path is closed while an earlier send of this binding is waiting, even when the
    // card does not pend sends; otherwise this one would overtake it.
    if ((a.nic->behaviour.pend & sim::net::PEND_SEND) == 0 && b->pendingSends == 0) {
        if (preset == NDIS_STATUS_SUCCESS && !a.nic->Transmit(std::move(frame))) preset = NDIS_STATUS_NO_CABLE;
        *Status = preset;
        return;
    }
    ++b->pendingSends;
    ++b->outstanding;
    a.tx.push_back(TxEntry{b, Packet, std::move(frame), preset});
    StartTx(a);
    *Status = NDIS_STATUS_PENDING;
}

void NdisTransferData(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE MacReceiveContext,
                      UINT ByteOffset, UINT BytesToTransfer, PNDIS_PACKET Packet, PUINT BytesTransferred) {
    Point();
    auto* b = static_cast<Binding*>(NdisBindingHandle);
    Adapter& a = *b->adapter;
    auto* rc = static_cast<ReceiveContext*>(MacReceiveContext);
    *BytesTransferred = 0;
    // The pointer is compared before it is used, so a foreign or null context is refused without
    // being read. The context must also belong to this binding and to a ReceiveHandler call still
    // running.
    if (rc != &a.receiving || !rc->valid || rc->binding != b) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    const UINT available = static_cast<UINT>(rc->frame->size()) - kHeaderSize;
    // An offset at or past the end gives 0, which keeps the subtraction from wrapping. A 60-byte
    // frame has 46 bytes of data: offset 40 with 100 wanted gives 6.
    UINT count = ByteOffset >= available ? 0 : std::min(BytesToTransfer, available - ByteOffset);
    Nic::Behaviour& behaviour = a.nic->behaviour;
    if (behaviour.shortTransfers > 0) {
        --behaviour.shortTransfers;
        // Shortened but still reported as a success, so the protocol has to look at the byte
        // count. A shortBy at or above the count gives 0.
        count = count > behaviour.shortBy ? count - behaviour.shortBy : 0;
    }
    if (behaviour.pend & sim::net::PEND_TRANSFER) {
        ++b->outstanding;
        // Carries its own FramePtr, because receiving is cleared as soon as the handler returns,
        // well before the delayed copy is made.
        Item item{ItemKind::TransferComplete, b, NDIS_STATUS_SUCCESS, Packet, nullptr, rc->frame, ByteOffset, count};
        Later(a, kTransferTime, std::move(item));
        *Status = NDIS_STATUS_PENDING;
        return;
    }
    *BytesTransferred = CopyToPacket(Packet, *rc->frame, kHeaderSize + std::size_t{ByteOffset}, count);
    *Status = NDIS_STATUS_SUCCESS;
}
