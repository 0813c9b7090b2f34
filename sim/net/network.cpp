/*
 * Carries frames between the adapters of simulated machines over named segments and injects faults
 * on the way. Nic::Transmit hands a frame to Segment::Carry, which applies the sender's cable
 * faults, the segment's and then each receiver's, and schedules Nic::Arrive for each copy. Chance
 * decisions draw from the world's shared random source, so adding or moving a draw changes what
 * later ones yield. Network owns the segments and adapters, which refer to each other by plain
 * pointers and references, and Network::Act changes faults and cabling by name.
 */
#include "sim/net/network.h"

#include <algorithm>
#include <cctype>

#include "sim/core/machine.h"

namespace sim::net {

namespace {
// The lowest bit of the first byte marks an Ethernet group address, multicast or broadcast: 0x01
// and 0xFF have it, 0x02 does not.
bool IsGroup(const Frame& frame) { return !frame.empty() && (frame[0] & 1) != 0; }

std::string Lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// ---- Nic ----

Nic::Nic(Network& network, Machine& machine, const NicConfig& config, Segment& segment)
    : network_(network), machine_(machine), config_(config), segment_(segment), cableIn_(config.cableIn) {
    behaviour.pend = config.pend;
}

std::string Nic::CableName() const { return machine_.name() + "-" + segment_.name(); }

bool Nic::HasMedium() const { return cableIn_ && !segment_.IsCut(); }

void Nic::PlugCable(bool in) {
    // Sampled before the change so that only a real difference is reported. Plugging a cable into
    // a cut segment changes nothing, as there is no medium before or after.
    const bool had = HasMedium();
    cableIn_ = in;
    MediaMayHaveChanged(had);
}

void Nic::MediaMayHaveChanged(bool had) {
    const bool has = HasMedium();
    if (has == had || !sink_.media || !machine_.IsRunning()) return;
    sink_.media(has);
}

// True means the frame was sent, not that it will arrive: one that Carry drops still returns true.
// A stopped machine fails uncounted, a missing medium is counted as cut off.
bool Nic::Transmit(Frame frame) {
    if (!machine_.IsRunning()) return false;
    if (!HasMedium()) {
        ++counters_.cutOff;
        return false;
    }
    ++counters_.sent;
    segment_.Carry(*this, std::move(frame));
    return true;
}

void Nic::Arrive(const FramePtr& frame) {
    // The medium is checked again on arrival, so a frame already in flight is lost if the
    // receiver's cable is out or the segment cut by then.
    if (!HasMedium()) {
        ++counters_.cutOff;
        return;
    }
    ++counters_.received;
    if (sink_.receive) sink_.receive(frame);
}

// ---- Segment ----

bool Segment::Chance(double rate) {
    // Rates at or beyond either end answer without a draw, so a fault that is switched off does
    // not disturb the random sequence.
    if (rate <= 0) return false;
    if (rate >= 1) return true;
    // The shift keeps the top 53 bits of a 64-bit draw, as many as a double holds exactly; scaling
    // by 2^-53 gives a value from 0 up to but excluding 1.
    return static_cast<double>(world_.Random().Next() >> 11) * 0x1.0p-53 < rate;
}

// Applies one stage of faults and returns false if the frame is lost there. Copies and delay add
// up over the stages: 5 ms at the sender and 2 ms on the segment make 7 ms, and a duplication at
// both makes three copies, not four. A pending "next" count is used up by one frame and needs no
// draw.
template <class Tally>
bool Segment::ApplyWire(Link::Faults& f, Frame& frame, int& copies, TimeNs& delay, Tally& counters) {
    if (f.dropNext > 0) {
        --f.dropNext;
        ++counters.dropped;
        return false;
    }
    if (Chance(f.dropRate)) {
        ++counters.dropped;
        return false;
    }
    const bool corruptNext = f.corruptNext > 0;
    if (corruptNext) --f.corruptNext;
    if ((corruptNext || Chance(f.corruptRate)) && !frame.empty()) {
        // One byte changed to another value.
        const std::size_t at = world_.Random().Below(frame.size());
        // The mask lies between 1 and 255, never 0, so the byte is certain to change: 0x10 with
        // mask 0x01 becomes 0x11.
        frame[at] ^= static_cast<std::uint8_t>(1 + world_.Random().Below(255));
        ++counters.corrupted;
    }
    const bool duplicateNext = f.duplicateNext > 0;
    if (duplicateNext) --f.duplicateNext;
    if (duplicateNext || Chance(f.duplicateRate)) {
        ++copies;
        ++counters.duplicated;
    }
    // The added 1 makes the limit itself reachable: a jitter of 10 draws from 0 to 10.
    const TimeNs jitter = f.jitter > 0 ? static_cast<TimeNs>(world_.Random().Below(static_cast<std::uint64_t>(f.jitter) + 1)) : 0;
    if (f.extraDelay > 0 || jitter > 0) ++counters.delayed;
    delay += f.extraDelay + jitter;
    return true;
}

void Segment::Cut(bool cut) {
    std::vector<bool> had;
    // All adapters are sampled before cut_ changes, because HasMedium reads it. An adapter with
    // its cable out has no medium either way and is not notified.
    for (Nic* n : nics_) had.push_back(n->HasMedium());
    cut_ = cut;
    for (std::size_t i = 0; i < nics_.size(); ++i) nics_[i]->MediaMayHaveChanged(had[i]);
}

void Segment::Carry(Nic& from, Frame frame) {
    ++counters_.frames;
    int copies = 1;
    TimeNs delay = 0;
    // These two stages run once per frame, so a loss or corruption here is the same for all
    // receivers. A frame lost on the sender's cable uses up none of the segment's pending faults.
    if (!ApplyWire(from.cableFaults[0], frame, copies, delay, from.counters_)) return;
    if (!ApplyWire(faults.wire, frame, copies, delay, counters_)) return;
    bool reorder = false;
    if (faults.reorderNext > 0) {
        --faults.reorderNext;
        reorder = true;
    } else {
        reorder = Chance(faults.reorderRate);
    }
    if (reorder) {
        delay += faults.reorderDelay;
        ++counters_.reordered;
    }
    Machine* sender = &from.machine_;
    // Remembered so that a sender which has restarted by delivery time is told apart from the one
    // that sent the frame.
    const std::uint64_t senderBoot = sender->bootId();
    const bool group = IsGroup(frame);
    const FramePtr shared = std::make_shared<const Frame>(std::move(frame));
    for (Nic* to : nics_) {
        // The sender hears its own frame only if it is configured to and the frame is a group one.
        // Other adapters get every frame, whatever its address.
        if (to == &from && !(from.config_.hearOwn && group)) continue;
        Frame copy;
        FramePtr arriving = shared;
        int toCopies = copies;
        TimeNs toDelay = delay;
        Link::Faults& in = to->cableFaults[1];
        // Receivers share one immutable frame unless their own inbound faults may alter it; only
        // then is a private copy made. A new kind of fault must be added to this test, or it has
        // no effect inbound when set alone.
        if (in.dropNext > 0 || in.corruptNext > 0 || in.duplicateNext > 0 || in.dropRate > 0 || in.corruptRate > 0 ||
            in.duplicateRate > 0 || in.extraDelay > 0 || in.jitter > 0) {
            copy = *shared;
            if (!ApplyWire(in, copy, toCopies, toDelay, to->counters_)) continue;
            arriving = std::make_shared<const Frame>(std::move(copy));
        }
        // Frames keep their order at each adapter, unless this one is being reordered.
        TimeNs at = world_.Now() + latency_ + toDelay;
        // If an earlier frame is due at 10 and this one at 5, it is moved to 10. A reordered frame
        // skips this and leaves lastArrival_ alone, so later frames can overtake it.
        if (!reorder) {
            if (at < to->lastArrival_) at = to->lastArrival_;
            to->lastArrival_ = at;
        }
        for (int i = 0; i < toCopies; ++i) {
            world_.Schedule(at, &to->machine_, [this, to, arriving, sender, senderBoot] {
                // A machine that stopped loses what it had in flight.
                if (sender->bootId() != senderBoot || !sender->IsRunning()) return;
                world_.Trace().Mix(arriving->size());
                to->Arrive(arriving);
            });
        }
    }
}

// ---- MachineNics and Network ----

Nic* MachineNics::Find(const std::string& name) const {
    for (Nic* n : nics) {
        if (Lower(n->name()) == Lower(name)) return n;
    }
    return nullptr;
}

Segment& Network::AddSegment(const std::string& name) {
    auto& slot = segments_[name];
    // A new name leaves an empty slot that is filled here, while a known name returns the existing
    // segment. AddNic can therefore name a segment that was not added before.
    if (!slot) slot = std::make_unique<Segment>(world_, name, latency_);
    return *slot;
}

Nic& Network::AddNic(Machine& machine, const NicConfig& config) {
    Segment& segment = AddSegment(config.segment);
    nics_.push_back(std::make_unique<Nic>(*this, machine, config, segment));
    Nic& nic = *nics_.back();
    segment.nics_.push_back(&nic);
    auto& own = byMachine_[&machine];
    // The first adapter of a machine creates its set and installs it as hardware, where NicsOf
    // looks it up. Later adapters join the same set, which byMachine_ owns.
    if (!own) {
        own = std::make_unique<MachineNics>();
        machine.SetHardware<MachineNics>(own.get());
    }
    own->nics.push_back(&nic);
    return nic;
}

Segment* Network::FindSegment(const std::string& name) const {
    auto it = segments_.find(name);
    return it == segments_.end() ? nullptr : it->second.get();
}

Nic* Network::FindCable(const std::string& cableName) const {
    for (const auto& n : nics_) {
        if (n->CableName() == cableName) return n.get();
    }
    return nullptr;
}

std::vector<Nic*> Network::NicsOf(const Machine& machine) {
    const MachineNics* own = machine.InstalledHardware<MachineNics>();
    return own == nullptr ? std::vector<Nic*>{} : own->nics;
}

std::vector<std::string> Network::SegmentNames() const {
    std::vector<std::string> names;
    for (const auto& [name, segment] : segments_) names.push_back(name);
    return names;
}

std::vector<std::string> Network::CableNames() const {
    std::vector<std::string> names;
    for (const auto& n : nics_) names.push_back(n->CableName());
    std::sort(names.begin(), names.end());
    return names;
}

// Segments are looked up before cables, so a segment wins if both bear the name. The "next" faults
// add up over repeated calls, while loss, delay and jitter replace the earlier setting. False
// means that nothing has this name.
bool Network::Act(const std::string& name, Action action, double lossRate, TimeNs delay) {
    auto adjust = [&](Link::Faults& f) {
        switch (action) {
            case Action::CorruptNext: ++f.corruptNext; break;
            case Action::DuplicateNext: ++f.duplicateNext; break;
            case Action::Loss: f.dropRate = lossRate; break;
            case Action::Delay: f.extraDelay = delay; break;
            case Action::Jitter: f.jitter = delay; break;
            default: break;
        }
    };
    if (Segment* segment = FindSegment(name)) {
        if (action == Action::Cut || action == Action::Restore) segment->Cut(action == Action::Cut);
        else adjust(segment->faults.wire);
        return true;
    }
    if (Nic* nic = FindCable(name)) {
        if (action == Action::Cut || action == Action::Restore) {
            nic->PlugCable(action == Action::Restore);
        } else {
            // Index 0 applies to frames the adapter sends and index 1 to those it receives, so one
            // CorruptNext on a cable arms one corruption in each direction.
            adjust(nic->cableFaults[0]);
            adjust(nic->cableFaults[1]);
        }
        return true;
    }
    return false;
}

}  // namespace sim::net
