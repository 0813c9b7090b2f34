// The ZIC fabric of a system: the cables between the CE cards and the IOP cards. CE c's port i
// is cabled to IOP i's port c. Each cable is a sim::Link with its own latency and faults. The
// fabric belongs to whoever builds the system (the runner, a test), never to a machine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/zic/card.h"
#include "sim/core/link.h"

namespace platform::zic {

// Frames on a cable: one type byte, three bytes of link sequence (data, priority and
// acknowledgement frames; zero in the others), then the payload.
enum FrameType : std::uint8_t {
    FRAME_DATA = 1,      // a DMA message: control word and what follows
    FRAME_PRIORITY = 2,  // a priority message or SYSERR record (by its control word's command)
    FRAME_XOFF = 3,      // stop sending data to me
    FRAME_XON = 4,       // go on
    FRAME_ACK = 5,       // the data or priority frame of this sequence was taken; no payload
    FRAME_FREEZE = 6,    // a freeze message: u32 FREEZE_MSG_*
    FRAME_FAULT = 7,     // a fault insertion forwarded by the IOP card: u32 command-20 operand
    FRAME_DATA_CUT = 8,  // a data message whose sender failed after its header: the rest never comes
    // An IOP card's send to both CEs: a u32 send number (never 0) between the header and the
    // message, the same in both frames of one send, one higher for each such send.
    FRAME_PAIR_DATA = 9,
    FRAME_PAIR_PRIORITY = 10,
    // A resynchronisation's copy chunk: the 20-byte inline descriptor (words 2 and 3 the chunk's
    // physical address and length | 0x80000000) and the chunk's bytes.
    FRAME_COPY = 11,
};
constexpr std::size_t kFrameHeader = 4;

class Fabric {
public:
    explicit Fabric(sim::World& world, sim::TimeNs latency = 2 * sim::kNsPerUs);
    Fabric(const Fabric&) = delete;
    Fabric& operator=(const Fabric&) = delete;

    sim::World& world() const { return world_; }

    // Installs a card in a machine: CE 1-3 or IOP 1-3. One card per machine, in a PCI slot of
    // its bus (drivers find it there). The interrupt vector is what the machine's HAL gives for
    // the card's bus level.
    Card& AddCeCard(sim::Machine& machine, int ce, ULONG interruptVector, ULONG pciBus = kDefaultPciBus,
                    ULONG pciSlot = kDefaultPciSlot);
    Card& AddIopCard(sim::Machine& machine, int iop, ULONG interruptVector, ULONG pciBus = kDefaultPciBus,
                     ULONG pciSlot = kDefaultPciSlot);
    // The card of a machine (for tests of the card itself; drivers find theirs on the PCI bus),
    // null when it has none.
    Card* Find(const sim::Machine& machine) const;
    Card* CeCard(int ce) const;
    Card* IopCard(int iop) const;

    // The cable between CE `ce` and IOP `iop` (null until both cards exist). Link end 0 is the
    // CE card, end 1 the IOP card; Link::SetFaults(0, ...) acts on what the CE sends.
    sim::Link* Cable(int ce, int iop) const;
    void SetLatency(sim::TimeNs latency) { latency_ = latency; }
    // Jitter of up to `bound` on every cable, each way (0 ends it): the link setting.
    void SetJitter(sim::TimeNs bound);
    sim::TimeNs latency() const { return latency_; }

    // Cables by the names operators use: "CE1-IOP2" is CE 1's port 2 to IOP 2's port 1.
    static std::string CableName(int ce, int iop);
    // An operator's fault on a named cable: cut it, plug it back, corrupt or duplicate the next
    // frame in each direction, drop `lossRate` (0-1) of the frames in each direction from now
    // on, add `delay` to every frame's latency from now on, or add to every frame a seeded delay
    // of up to `delay` (jitter; 0 ends it). False when there is no such cable.
    enum class CableAction { Cut, Restore, CorruptNext, DuplicateNext, Loss, Delay, Jitter };
    bool ActOnCable(const std::string& name, CableAction action, double lossRate = 0, sim::TimeNs delay = 0);

    // Faults from the world.
    void PullCable(int ce, int iop);
    void PlugCable(int ce, int iop);
    void PowerLoss(Card& card);
    void PowerRestore(Card& card);
    // The card's machine was reset: the card resets as it does for control bit 31, and the cards
    // cabled to it note the peer's reset.
    void HostReset(Card& card);

private:
    friend class Card;
    // The card and port at the far end of `card`'s port.
    std::pair<Card*, int> Peer(const Card& card, int port) const;
    bool Send(const Card& card, int port, std::vector<std::uint8_t> frame);
    void Connect(int ce, int iop);
    // Frame buffers kept for reuse: a message's bytes, once the receiving card has placed them,
    // hold the next frame a card sends, so that large messages cost no fresh allocation (and no
    // fresh pages) each. A few are kept; an empty one comes when none is.
    // A spare frame buffer, empty, with room for `bytes` where one has it (the smallest such),
    // else the roomiest: acknowledgements and messages share the spares.
    std::vector<std::uint8_t> TakeFrameBuffer(std::size_t bytes = 0);
    void GiveFrameBuffer(std::vector<std::uint8_t>&& buffer);
    static constexpr std::size_t kSpareFrames = 32;
    std::vector<std::vector<std::uint8_t>> spareFrames_;

    sim::World& world_;
    sim::TimeNs latency_;
    std::map<int, std::unique_ptr<Card>> ce_;
    std::map<int, std::unique_ptr<Card>> iop_;
    // The cards of the usual numbers by number, for the look-ups every register read makes.
    static constexpr int kIndexed = 4;
    Card* ceIndex_[kIndexed]{};
    Card* iopIndex_[kIndexed]{};
    std::map<std::pair<int, int>, std::unique_ptr<sim::Link>> cables_;
};

}  // namespace platform::zic
