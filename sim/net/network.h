// The IOPs' Ethernet: segments and the network adapters (NICs) cabled to them. A segment is a
// hub: a frame sent by one adapter reaches every other adapter on it after the segment's latency,
// in an order the scheduler fixes; an adapter set to hear its own group frames gets those too.
// Faults on purpose, on a segment (every frame crossing it) or on one adapter's cable (its frames
// both ways): drop, duplicate, delay, reorder, corrupt a byte, at a rate drawn from the world's
// generator or for the next few frames; cut the segment or pull the cable (the adapters lose
// their medium). A machine that is not running neither sends nor receives, and the frames it had
// in flight are lost. The network belongs to whoever builds the system (the runner, a test).
//
// This is the hardware only: what carries the frames. The adapter's driver (the NDIS stand-in
// today, a miniport later) installs a sink for each boot to receive frames and medium changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/link.h"
#include "sim/core/world.h"
#include "sim/net/nic_config.h"

namespace sim::net {

using Frame = std::vector<std::uint8_t>;
using FramePtr = std::shared_ptr<const Frame>;

class Segment;
class Network;

// Faults on a segment: those of a wire, and reordering (a frame held back long enough for the
// next ones to pass it).
struct SegmentFaults {
    Link::Faults wire;
    double reorderRate = 0;
    std::uint32_t reorderNext = 0;
    TimeNs reorderDelay = 20 * kNsPerUs;
};

class Nic {
public:
    Nic(Network& network, Machine& machine, const NicConfig& config, Segment& segment);
    Nic(const Nic&) = delete;
    Nic& operator=(const Nic&) = delete;

    const NicConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }
    Machine& machine() const { return machine_; }
    Segment& segment() const { return segment_; }
    // MACHINE-SEGMENT, the name operators use.
    std::string CableName() const;

    bool CableIn() const { return cableIn_; }
    // Its cable is in and its segment is not cut.
    bool HasMedium() const;
    void PlugCable(bool in);

    // Puts a frame on the segment now; false when it cannot leave (no medium, or the machine is
    // not running).
    bool Transmit(Frame frame);

    // What the adapter's driver does with what arrives; run in timed events with the machine
    // current, only while the machine runs.
    struct Sink {
        std::function<void(FramePtr)> receive;
        std::function<void(bool connected)> media;
    };
    void SetSink(Sink sink) { sink_ = std::move(sink); }
    void ClearSink() { sink_ = Sink{}; }

    // Faults on its cable: [0] what it sends, [1] what it receives.
    Link::Faults cableFaults[2];

    // How the adapter's driver behaves, for faults on purpose; kept across boots.
    struct Behaviour {
        std::uint32_t pend = 0;               // PendFlags: calls that complete later
        TimeNs resetTime = kNsPerMs;          // how long a reset takes
        bool resetNeverEnds = false;
        std::uint32_t requestsNeverComplete = 0;  // the next n requests pend for good
        std::uint32_t shortTransfers = 0;     // the next n transfers deliver `shortBy` bytes fewer
        std::uint32_t shortBy = 1;
        // A slow transmitter: each frame waits this long before it leaves (and its send
        // completes); a reset aborts the frames still waiting.
        TimeNs sendHoldTime = 0;
        // Late send completions: each frame leaves at once and its send completes this long
        // after it left; a reset does not hurry them.
        TimeNs sendCompleteDelay = 0;
        std::uint32_t resetFailures = 0;  // the next n resets end with `resetStatus`
        std::uint32_t resetStatus = 0;    // the (NDIS) status a failed reset ends with
    };
    Behaviour behaviour;

    struct Counters {
        std::uint64_t sent = 0, received = 0, dropped = 0;
        // What the faults on its cable did, and what it could not send or receive with the
        // cable out or the segment cut.
        std::uint64_t corrupted = 0, duplicated = 0, delayed = 0, cutOff = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    friend class Segment;
    void MediaMayHaveChanged(bool had);
    void Arrive(const FramePtr& frame);

    Network& network_;
    Machine& machine_;
    NicConfig config_;
    Segment& segment_;
    bool cableIn_;
    Sink sink_;
    TimeNs lastArrival_ = 0;
    Counters counters_;
};

class Segment {
public:
    Segment(World& world, std::string name, TimeNs latency) : world_(world), name_(std::move(name)), latency_(latency) {}
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    const std::string& name() const { return name_; }
    TimeNs latency() const { return latency_; }
    const std::vector<Nic*>& nics() const { return nics_; }

    SegmentFaults faults;
    bool IsCut() const { return cut_; }
    void Cut(bool cut);

    struct Counters {
        std::uint64_t frames = 0, dropped = 0, duplicated = 0, corrupted = 0, reordered = 0, delayed = 0;
    };
    const Counters& counters() const { return counters_; }

private:
    friend class Nic;
    friend class Network;
    bool Chance(double rate);
    // Applies one wire's faults to a frame: false when it is dropped; `copies` and `delay` grow.
    template <class Tally>
    bool ApplyWire(Link::Faults& f, Frame& frame, int& copies, TimeNs& delay, Tally& counters);
    void Carry(Nic& from, Frame frame);

    World& world_;
    std::string name_;
    TimeNs latency_;
    std::vector<Nic*> nics_;
    bool cut_ = false;
    Counters counters_;
};

// The adapters of one machine, as the machine's hardware.
struct MachineNics {
    std::vector<Nic*> nics;
    Nic* Find(const std::string& name) const;  // case-insensitive, as device names are
};

class Network {
public:
    // Segments have a latency above the world's machine lookahead, so that nothing sent reaches
    // a machine in its past.
    static constexpr TimeNs kDefaultLatency = 5 * kNsPerUs;
    explicit Network(World& world, TimeNs latency = kDefaultLatency) : world_(world), latency_(latency) {}
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    World& world() const { return world_; }
    Segment& AddSegment(const std::string& name);
    // Installs an adapter in `machine`, cabled to its segment (made when it is new).
    Nic& AddNic(Machine& machine, const NicConfig& config);

    Segment* FindSegment(const std::string& name) const;
    Nic* FindCable(const std::string& cableName) const;
    static std::vector<Nic*> NicsOf(const Machine& machine);

    std::vector<std::string> SegmentNames() const;
    std::vector<std::string> CableNames() const;

    // An operator's action on a segment (every frame crossing it; cut takes every adapter's
    // medium) or on an adapter's cable (its frames both ways; cut pulls the cable). False when
    // the network has nothing of that name.
    enum class Action { Cut, Restore, CorruptNext, DuplicateNext, Loss, Delay, Jitter };
    bool Act(const std::string& name, Action action, double lossRate = 0, TimeNs delay = 0);

private:
    World& world_;
    TimeNs latency_;
    std::map<std::string, std::unique_ptr<Segment>> segments_;
    std::vector<std::unique_ptr<Nic>> nics_;
    std::map<const Machine*, std::unique_ptr<MachineNics>> byMachine_;
};

}  // namespace sim::net
