// A point-to-point wire between two machines' devices: frames sent at one end arrive at the
// other after the link's latency, in order. Faults on purpose: drop, delay, duplicate or corrupt
// frames, at a rate drawn from the world's generator or for the next few frames; cut the wire.
// A machine that is not running neither sends nor receives: its peer sees it dead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/world.h"

namespace sim {

class Machine;

class Link {
public:
    using Frame = std::vector<std::uint8_t>;
    using Receiver = std::function<void(Frame&&)>;

    Link(World& world, std::string name, TimeNs latency);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& name() const { return name_; }
    // End 0 or 1: the machine whose device sits there and what it does with an arriving frame
    // (run as a timed event with that machine current; it raises the device's interrupt).
    void Attach(int end, Machine* machine, Receiver receiver);
    void Detach(int end);

    // Sends from `end`; answers false when the frame cannot leave (the sender's machine is not
    // running or the wire is cut), as the sending device would see it.
    bool Send(int end, Frame frame);

    struct Faults {
        double dropRate = 0;       // chance that a frame is lost
        double duplicateRate = 0;  // chance that a frame arrives twice
        double corruptRate = 0;    // chance that one bit of a frame flips
        TimeNs extraDelay = 0;     // added to every frame's latency
        TimeNs jitter = 0;         // up to this much more, drawn for each frame (never reordering them)
        std::uint32_t dropNext = 0;     // frames to lose from now on, before the rates apply
        std::uint32_t corruptNext = 0;  // frames to corrupt from now on
        std::uint32_t duplicateNext = 0;  // frames to deliver twice from now on
    };
    void SetFaults(int fromEnd, const Faults& faults) { faults_[fromEnd & 1] = faults; }
    const Faults& faults(int fromEnd) const { return faults_[fromEnd & 1]; }
    void ClearFaults() { faults_[0] = faults_[1] = Faults{}; }
    void Cut(bool cut) { cut_ = cut; }
    bool IsCut() const { return cut_; }

    struct Counters {
        std::uint64_t sent = 0, delivered = 0, dropped = 0, duplicated = 0, corrupted = 0;
        std::uint64_t delayed = 0;  // sent while a delay was added, or given a jitter above zero
        std::uint64_t cutOff = 0;   // refused while the wire was cut, or in flight when it was
    };
    const Counters& counters(int fromEnd) const { return counters_[fromEnd & 1]; }

private:
    struct End {
        Machine* machine = nullptr;
        Receiver receiver;
    };
    void Deliver(int to, Frame frame, TimeNs at);
    bool Chance(double rate);

    World& world_;
    std::string name_;
    TimeNs latency_;
    End ends_[2];
    Faults faults_[2];
    Counters counters_[2];
    TimeNs lastArrival_[2] = {0, 0};
    bool cut_ = false;
};

}  // namespace sim
