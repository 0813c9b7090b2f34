/*
 * Joins cards in machines with simulated cables and carries frames, faults and power changes
 * between them. Adding a card cables it to the cards already present on the other side, and each
 * cable's receive callbacks hand frames straight to the card at that end. Sending goes the other
 * way: a card and port are turned into a CE and IOP pair, which selects the link and its end.
 * Cable and power changes first update the state of the link or card, then raise port events on
 * powered cards. Cards and cables are owned here, and the index arrays only point into the maps.
 */
#include "platform/zic/fabric.h"

#include "sim/core/machine.h"

namespace platform::zic {

Fabric::Fabric(sim::World& world, sim::TimeNs latency) : world_(world), latency_(latency) {}

Card& Fabric::AddCeCard(sim::Machine& machine, int ce, ULONG interruptVector, ULONG pciBus, ULONG pciSlot) {
    auto& slot = ce_[ce];
    slot = std::make_unique<Card>(*this, machine, Role::Ce, ce, interruptVector, pciBus, pciSlot);
    if (ce >= 0 && ce < kIndexed) ceIndex_[ce] = slot.get();
    // Only cards already present are cabled, so the two sides can be added in any order: the later
    // card of a pair makes the cable.
    for (auto& [iop, card] : iop_) Connect(ce, iop);
    return *slot;
}

Card& Fabric::AddIopCard(sim::Machine& machine, int iop, ULONG interruptVector, ULONG pciBus, ULONG pciSlot) {
    auto& slot = iop_[iop];
    slot = std::make_unique<Card>(*this, machine, Role::Iop, iop, interruptVector, pciBus, pciSlot);
    if (iop >= 0 && iop < kIndexed) iopIndex_[iop] = slot.get();
    for (auto& [ce, card] : ce_) Connect(ce, iop);
    return *slot;
}

void Fabric::Connect(int ce, int iop) {
    // The latency is read here, so a later SetLatency affects only cables made after it.
    auto link = std::make_unique<sim::Link>(world_, "ZIC " + CableName(ce, iop), latency_);
    Card* c = ce_.at(ce).get();
    Card* i = iop_.at(iop).get();
    // Each end reports the far card's number as the port of arrival: on the cable of CE 1 and IOP
    // 2, the CE sees port 2 and the IOP sees port 1.
    link->Attach(0, &c->machine(), [c, iop](sim::Link::Frame&& f) { c->Arrive(iop, std::move(f)); });
    link->Attach(1, &i->machine(), [i, ce](sim::Link::Frame&& f) { i->Arrive(ce, std::move(f)); });
    cables_[{ce, iop}] = std::move(link);
}

Card* Fabric::Find(const sim::Machine& machine) const {
    for (const auto* side : {&ce_, &iop_}) {
        for (const auto& [n, card] : *side) {
            if (&card->machine() == &machine) return card.get();
        }
    }
    return nullptr;
}

Card* Fabric::CeCard(int ce) const {
    if (ce >= 0 && ce < kIndexed) return ceIndex_[ce];
    auto it = ce_.find(ce);
    return it == ce_.end() ? nullptr : it->second.get();
}

Card* Fabric::IopCard(int iop) const {
    if (iop >= 0 && iop < kIndexed) return iopIndex_[iop];
    auto it = iop_.find(iop);
    return it == iop_.end() ? nullptr : it->second.get();
}

sim::Link* Fabric::Cable(int ce, int iop) const {
    auto it = cables_.find({ce, iop});
    return it == cables_.end() ? nullptr : it->second.get();
}

// A port number is the far card's number, so the far port is this card's own: CE 1's port 2 gives
// IOP 2 and port 1. The card is null when none has that number.
std::pair<Card*, int> Fabric::Peer(const Card& card, int port) const {
    if (card.role() == Role::Ce) return {IopCard(port), card.number()};
    return {CeCard(port), card.number()};
}

bool Fabric::Send(const Card& card, int port, std::vector<std::uint8_t> frame) {
    const int ce = card.role() == Role::Ce ? card.number() : port;
    const int iop = card.role() == Role::Ce ? port : card.number();
    sim::Link* link = Cable(ce, iop);
    // False covers a missing cable and an unpowered sender; otherwise the link's own result is
    // returned.
    if (link == nullptr || !card.Powered()) return false;
    return link->Send(card.role() == Role::Ce ? 0 : 1, std::move(frame));
}

std::vector<std::uint8_t> Fabric::TakeFrameBuffer(std::size_t bytes) {
    if (spareFrames_.empty()) return {};
    std::size_t pick = 0;
    for (std::size_t i = 1; i < spareFrames_.size(); ++i) {
        const std::size_t have = spareFrames_[i].capacity(), best = spareFrames_[pick].capacity();
        const bool fits = have >= bytes, bestFits = best >= bytes;
        // A fitting buffer beats one that doesn't fit, the smaller wins among fitting ones, and
        // the larger among the rest. With capacities 64, 4096 and 1500, a request for 1000 picks
        // 4096, then 1500; a request for 8000 ends on 4096.
        if (fits ? (!bestFits || have < best) : (!bestFits && have > best)) pick = i;
    }
    std::vector<std::uint8_t> buffer = std::move(spareFrames_[pick]);
    // The last spare fills the gap, so removal shifts nothing; the test avoids moving the last
    // element onto itself.
    if (pick + 1 != spareFrames_.size()) spareFrames_[pick] = std::move(spareFrames_.back());
    spareFrames_.pop_back();
    buffer.clear();
    return buffer;
}

void Fabric::GiveFrameBuffer(std::vector<std::uint8_t>&& buffer) {
    // A buffer without storage is not worth a place, and when the list is full the buffer stays
    // with the caller.
    if (buffer.capacity() == 0 || spareFrames_.size() >= kSpareFrames) return;
    spareFrames_.push_back(std::move(buffer));
}

std::string Fabric::CableName(int ce, int iop) {
    return "CE" + std::to_string(ce) + "-IOP" + std::to_string(iop);
}

bool Fabric::ActOnCable(const std::string& name, CableAction action, double lossRate, sim::TimeNs delay) {
    for (const auto& [ends, link] : cables_) {
        if (CableName(ends.first, ends.second) != name) continue;
        // Cut and Restore return true even when the cable is already in that state, since true
        // means only that the name was found.
        if (action == CableAction::Cut) {
            PullCable(ends.first, ends.second);
            return true;
        }
        if (action == CableAction::Restore) {
            PlugCable(ends.first, ends.second);
            return true;
        }
        for (int end = 0; end < 2; ++end) {
            // The current faults are read, changed in one field and written back, so the others
            // stay in force. Repeated corrupt or duplicate requests add up.
            sim::Link::Faults faults = link->faults(end);
            switch (action) {
                case CableAction::CorruptNext: ++faults.corruptNext; break;
                case CableAction::DuplicateNext: ++faults.duplicateNext; break;
                case CableAction::Loss: faults.dropRate = lossRate; break;
                case CableAction::Delay: faults.extraDelay = delay; break;
                case CableAction::Jitter: faults.jitter = delay; break;
                default: break;
            }
            link->SetFaults(end, faults);
        }
        return true;
    }
    return false;
}

// Reaches only cables that exist now; one connected later starts without this jitter.
void Fabric::SetJitter(sim::TimeNs bound) {
    for (const auto& [ends, link] : cables_) {
        for (int end = 0; end < 2; ++end) {
            sim::Link::Faults faults = link->faults(end);
            faults.jitter = bound;
            link->SetFaults(end, faults);
        }
    }
}

void Fabric::PullCable(int ce, int iop) {
    sim::Link* link = Cable(ce, iop);
    if (link == nullptr || link->IsCut()) return;
    link->Cut(true);
    Card* c = CeCard(ce);
    Card* i = IopCard(iop);
    // Both cards are marked before either gets its event, and an unpowered card is marked too,
    // though it gets no event.
    c->links_[iop == 2 ? 1 : 0].cableGone = true;
    i->links_[ce == 2 ? 1 : 0].cableGone = true;
    if (c->Powered()) c->PortEvent(iop);
    if (i->Powered()) i->PortEvent(ce);
}

void Fabric::PlugCable(int ce, int iop) {
    sim::Link* link = Cable(ce, iop);
    if (link == nullptr || !link->IsCut()) return;
    link->Cut(false);
    // Both cards exist here without a check, because a cable is made only between two installed
    // cards.
    CeCard(ce)->links_[iop == 2 ? 1 : 0].cableGone = false;
    IopCard(iop)->links_[ce == 2 ? 1 : 0].cableGone = false;
    CeCard(ce)->FirmwareLinksChanged();
}

void Fabric::PowerLoss(Card& card) {
    if (!card.Powered()) return;
    // The card goes down before its peers are told, so their event handling runs with it already
    // unpowered.
    card.PowerLoss();
    for (int port = 1; port <= 2; ++port) {
        auto [peer, peerPort] = Peer(card, port);
        if (peer == nullptr || !peer->Powered()) continue;
        peer->links_[peerPort == 2 ? 1 : 0].peerPowerGone = true;
        peer->PortEvent(peerPort);
    }
}

void Fabric::PowerRestore(Card& card) {
    if (card.Powered()) return;
    card.PowerRestore();
    for (int port = 1; port <= 2; ++port) {
        auto [peer, peerPort] = Peer(card, port);
        // The mark is cleared even on an unpowered peer, and no port event is raised.
        if (peer != nullptr) peer->links_[peerPort == 2 ? 1 : 0].peerPowerGone = false;
    }
}

void Fabric::HostReset(Card& card) {
    if (!card.Powered()) return;
    card.PciReset();
    card.ResetCard(true);
    // The reset takes the card's links down: each peer loses communication on its port and
    // reports it, its status showing the peer reset.
    for (int port = 1; port <= 2; ++port) {
        auto [peer, peerPort] = Peer(card, port);
        if (peer == nullptr || !peer->Powered()) continue;
        peer->PortEvent(peerPort);
    }
}

}  // namespace platform::zic
