/*
 * Carries each frame from one end's machine to the other as an event in the world's timeline. Send
 * applies the sending end's faults and fixes the arrival time; Deliver schedules the arrival,
 * where the cut and the receiver are checked again. Faults and counters are kept by sending end,
 * arrival times by receiving end.
 */
#include "sim/core/link.h"

#include "sim/core/machine.h"

namespace sim {

Link::Link(World& world, std::string name, TimeNs latency) : world_(world), name_(std::move(name)), latency_(latency) {}

void Link::Attach(int end, Machine* machine, Receiver receiver) {
    ends_[end & 1].machine = machine;
    ends_[end & 1].receiver = std::move(receiver);
}

void Link::Detach(int end) { ends_[end & 1] = End{}; }

bool Link::Chance(double rate) {
    // Rates at or beyond the bounds draw nothing, so switched-off faults leave the world's random
    // sequence unchanged.
    if (rate <= 0) return false;
    if (rate >= 1) return true;
    // The top 53 bits, scaled by 2^-53, give an exact double in [0, 1).
    return static_cast<double>(world_.Random().Next() >> 11) * 0x1.0p-53 < rate;
}

bool Link::Send(int end, Frame frame) {
    const int from = end & 1;
    const int to = from ^ 1;
    Machine* sender = ends_[from].machine;
    if (sender == nullptr || !sender->IsRunning()) return false;
    Counters& counters = counters_[from];
    if (cut_) {
        ++counters.cutOff;
        return false;
    }
    Faults& faults = faults_[from];
    ++counters.sent;
    if (faults.dropNext > 0) {
        --faults.dropNext;
        ++counters.dropped;
        // A lost frame still answers true: the sender cannot tell.
        return true;
    }
    if (Chance(faults.dropRate)) {
        ++counters.dropped;
        return true;
    }
    // An empty frame has no bit to flip and leaves corruptNext unspent.
    if ((faults.corruptNext > 0 || Chance(faults.corruptRate)) && !frame.empty()) {
        if (faults.corruptNext > 0) --faults.corruptNext;
        const std::uint64_t bit = world_.Random().Below(frame.size() * 8);
        // Bit 19, for example, is bit 3 of byte 2.
        frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ++counters.corrupted;
    }
    // Jitter: a seeded draw for each frame, up to the bound.
    const TimeNs jitter = faults.jitter > 0 ? static_cast<TimeNs>(world_.Random().Below(static_cast<std::uint64_t>(faults.jitter) + 1)) : 0;
    if (faults.extraDelay > 0 || jitter > 0) ++counters.delayed;
    // Frames keep their order on the wire even when a delay changes between them.
    TimeNs at = world_.Now() + latency_ + faults.extraDelay + jitter;
    // After an arrival set for 1500, a frame computed for 1100 also waits until 1500.
    if (at < lastArrival_[to]) at = lastArrival_[to];
    lastArrival_[to] = at;
    const bool twice = faults.duplicateNext > 0 || Chance(faults.duplicateRate);
    if (faults.duplicateNext > 0) --faults.duplicateNext;
    if (twice) {
        ++counters.duplicated;
        Deliver(to, frame, at);
        Deliver(to, std::move(frame), at);
    } else {
        Deliver(to, std::move(frame), at);
    }
    return true;
}

void Link::Deliver(int to, Frame frame, TimeNs at) {
    Machine* receiver = ends_[to].machine;
    if (receiver == nullptr) return;
    const int from = to ^ 1;
    // The frame travels with the arrival and is handed over, not copied again.
    world_.Schedule(at, receiver, [this, to, from, frame = std::move(frame)]() mutable {
        // A cut made in flight loses the frame, though it was counted as sent.
        if (cut_) ++counters_[from].cutOff;
        if (cut_ || !ends_[to].receiver) return;
        // Counted per copy, so duplicates can lift delivered above sent.
        ++counters_[from].delivered;
        world_.Trace().Mix(frame.size());
        ends_[to].receiver(std::move(frame));
    });
}

}  // namespace sim
