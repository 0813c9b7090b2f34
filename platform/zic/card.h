// The ZIC interface card (PCI vendor 0x7A5C, device 3), as a simulated device of one machine.
//
// The driver reaches the card only through this class: 32-bit registers (ReadRegister /
// WriteRegister), the adapter memory (ring windows and control area, bounds-checked byte access)
// and host memory that the driver has handed to the card for DMA (MapHostMemory). The card runs
// as timed events of the world and holds its level-sensitive interrupt line
// (platform::SetInterruptLine) while an enabled cause is set. Its
// behaviour where the library's description leaves it open is written down in card.md.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt/ntdef.h"
#include "sim/core/ring.h"
#include "sim/core/world.h"

namespace sim {
class Machine;
}
namespace platform::pci {
struct Function;
}

namespace platform::zic {

class Fabric;

constexpr USHORT kVendorId = 0x7A5C;
constexpr USHORT kDeviceId = 3;
// Where a card sits on its machine's PCI bus unless its installer says otherwise.
constexpr ULONG kDefaultPciBus = 0;
constexpr ULONG kDefaultPciSlot = 6;
constexpr ULONG kPciMemoryRange = 0x800000;  // the memory base register's range; the card backs kMemorySize of it
// Beyond kMemorySize the card backs one more page of its memory range, the reset page: while the
// expansion-ROM register (configuration dword 0x30) holds kResetRouteRom, the processor's reset
// fetch is served from it (the 16 bytes at its offset 0xFF0 stand for those at 0xFFFFFFF0).
constexpr ULONG kResetPageOffset = 0x7FF000;
constexpr ULONG kResetPageBytes = 0x1000;
constexpr ULONG kExpansionRomRegister = 0x30;
constexpr ULONG kResetRouteRom = 0xFFEF0001;

// Registers (byte offsets in the card's I/O space).
constexpr ULONG REG_RQ2_BASE = 0x04;
constexpr ULONG REG_DOORBELL = 0x08;
constexpr ULONG REG_CH1_STATUS = 0x20;
constexpr ULONG REG_CH2_STATUS = 0x24;
constexpr ULONG REG_CONTROL = 0x28;
constexpr ULONG REG_STATUS = 0x38;
constexpr ULONG REG_CH2_DMA_LIST = 0x3C;
constexpr ULONG REG_RQ1_BASE = 0x40;
constexpr ULONG REG_WRITEBACK = 0x4C;
constexpr ULONG REG_SEND_DMA = 0x6C;
constexpr ULONG REG_INTERRUPT_MASK = 0x78;
constexpr ULONG REG_CH1_DMA_LIST = 0x7C;
constexpr ULONG kRegisterSpan = 0x80;

// Status and interrupt bits.
constexpr ULONG ST_SEND_DMA_DONE = 0x1;
constexpr ULONG ST_RX_DMA_DONE_1 = 0x2;
constexpr ULONG ST_RX_DMA_DONE_2 = 0x4;
constexpr ULONG ST_SEND_COMPLETE = 0x8;
constexpr ULONG ST_PORT1_RECEIVE = 0x10;
constexpr ULONG ST_PORT2_RECEIVE = 0x20;
constexpr ULONG ST_RQ1_RESTARTED = 0x40;
constexpr ULONG ST_RQ2_RESTARTED = 0x80;
constexpr ULONG ST_META_OWN_DONE = 0x10000;
constexpr ULONG ST_COMMAND_DONE = 0x20000;
constexpr ULONG ST_META_AGREED = 0x40000;
constexpr ULONG ST_DIVERGENCE = 0x80000;
constexpr ULONG ST_SYSERR_PENDING = 0x100000;
constexpr ULONG ST_PRIORITY_PENDING = 0x200000;
constexpr ULONG ST_LOSS_OF_COMM = 0x800000;

// Control register bits.
constexpr ULONG CTL_PARTIAL_RECEIVE = 0x1;
constexpr ULONG CTL_READY = 1u << 25;
constexpr ULONG CTL_CAPTURE = 1u << 26;
constexpr ULONG CTL_RESET = 1u << 31;

// Adapter memory.
constexpr ULONG kWindow1Base = 0x200000;
constexpr ULONG kWindow2Base = 0x400000;
constexpr ULONG kWindowSize = 0x200000;
constexpr ULONG kControlArea = 0x620000;
constexpr ULONG kControlAreaSize = 0x1000;
constexpr ULONG kMemorySize = kControlArea + kControlAreaSize;

// Control-area offsets.
constexpr ULONG CA_SIGNATURE = 0x0;   // "DCTL"
constexpr ULONG CA_VERSION = 0x4;
constexpr ULONG CA_MODULE_VERSION = 12;
constexpr ULONG CA_FPGA_VERSION = 20;
constexpr ULONG CA_MICROCODE_VERSION = 28;
constexpr ULONG CA_BIOS_VERSION = 36;
constexpr ULONG CA_QI_SEQUENCE = 0x44;
constexpr ULONG CA_FIST_ARMED = 0x48;
constexpr ULONG CA_FIST_PERSISTENT = 0x50;
constexpr ULONG CA_RQ1_READ_POINTER = 0x58;
constexpr ULONG CA_RQ2_READ_POINTER = 0x5C;
constexpr ULONG CA_META_COUNTS = 0x60;
constexpr ULONG CA_META_OWN = 0x64;
constexpr ULONG CA_META_AGREED = 0x6C;
constexpr ULONG CA_DISABLED_FEATURES = 0x8C;
constexpr ULONG CA_CLOCK = 0x94;
constexpr ULONG CA_PORT_STATUS_WORDS = 168;  // six u32, IOP card only
constexpr ULONG CA_COMMAND_CODE = 0x140;
constexpr ULONG CA_COMMAND_STATUS = 0x144;
constexpr ULONG CA_COMMAND_OPERAND = 0x148;
constexpr ULONG CA_COMMAND_RESULT = 0x14C;
constexpr ULONG CA_COMMAND_DATA = 0x150;
constexpr ULONG CA_SYSERR_DATA = 0x550;
constexpr ULONG CA_ADAPTER_INFO = 0x950;
// In a CE card's information block: the platform module's area, a u16 real-mode segment and a
// u16 size in KB.
constexpr ULONG CA_INFO_MODULE_SEGMENT = 8;
constexpr ULONG CA_INFO_MODULE_KB = 10;
constexpr ULONG CA_STATE_AREA = 0x9D0;
constexpr ULONG kStateAreaWords = 163;
// Words of the state area (byte offsets in it). The adapter library writes the mode when it
// changes to or from 3; the card keeps the rest up to date, and command 12 takes them back.
constexpr ULONG SA_MODE = 0;           // the adapter mode as the library last wrote it
constexpr ULONG SA_EXCHANGE = 4;       // bit 0: a metacontrol exchange started and not completed
constexpr ULONG SA_EXCHANGE_WORDS = 8; // that exchange's own two words
constexpr ULONG SA_FEATURES = 16;      // the features commands 15 and 16 left
constexpr ULONG SA_PORTS = 20;         // port states: bits 0-1 port 1, bits 2-3 port 2
constexpr ULONG SA_TIMEOUTS = 24;      // link time-outs 1-5, u16 each (three words)
constexpr ULONG SA_EXCHANGE_PENDING = 0x1;
// A resynchronisation's run (the mode the library writes to the state area).
constexpr ULONG kAdapterModeResync = 3;
// Copy chunks: the inline descriptor's bytes and its length word's mark (words 2 and 3 name the
// chunk: its physical address, then its length | this bit).
constexpr ULONG kCopyDescriptorBytes = 20;
constexpr ULONG kCopyLengthMark = 0x80000000;
constexpr ULONG kCopyLengthMask = 0xFFFFFF;
constexpr ULONG kCommandDataSize = 1024;
constexpr ULONG kSyserrDataSize = 1024;
constexpr ULONG kControlSignature = 0x4C544344;

// The adapter clock: 10 of its ticks make one calibrated tick of one millisecond.
constexpr sim::TimeNs kAdapterClockPeriodNs = 100 * sim::kNsPerUs;

enum class Role { Ce, Iop };

// Freeze messages between an IOP card and its CE cards (the u32 of a freeze frame).
constexpr ULONG FREEZE_MSG_REQUEST = 1;   // IOP -> CE: hold your host's data stream
constexpr ULONG FREEZE_MSG_RESPONSE = 2;  // CE -> IOP: held
constexpr ULONG FREEZE_MSG_RELEASE = 3;   // IOP -> CE: go on
constexpr ULONG FREEZE_MSG_CANCEL = 4;    // IOP -> CE: go on if held (the request may never have come)
// CE -> IOP: this card came up as its twin's copy, its host's stream held as the twin's is: hold
// it in your freeze with the twin (or release it at once when you hold nothing).
constexpr ULONG FREEZE_MSG_HELD_AS_TWIN = 5;

// Fault-insertion ids the card acts on (command 20); any other id is refused.
constexpr UCHAR FAULT_CLEAR_ALL = 1;
constexpr UCHAR FAULT_HANG = 10;                   // the next command is never answered (until a reset)
constexpr UCHAR FAULT_FORCE_WARNING = 11;          // a SYSERR 14 now
constexpr UCHAR FAULT_FORCE_ERROR = 12;            // a SYSERR 15 now
constexpr UCHAR FAULT_DROP_FREEZE_REQUEST = 13;    // on a CE card: the next freeze request is lost
constexpr UCHAR FAULT_DROP_FREEZE_RESPONSE = 14;   // on an IOP card: the next response is lost
constexpr UCHAR FAULT_DROP_FREEZE_RELEASE = 15;    // on a CE card: the next release is lost
constexpr UCHAR FAULT_PRIORITY_OVERFLOW = 16;      // the next priority message or record finds its FIFO full
constexpr UCHAR FAULT_SILENT_TRANSMITTER = 17;     // on a CE card: the next compared message is not sent
constexpr UCHAR FAULT_PORT_TRANSITION = 18;        // the next change to Online or Active fails
constexpr UCHAR FAULT_PCI_RECEIVE_DMA = 30;        // the next receive DMA list ends in a PCI error
constexpr UCHAR FAULT_PCI_SEND_DMA = 31;           // the next send DMA ends in a PCI error
constexpr UCHAR FAULT_PCI_HOST_ACCESS = 32;        // the next host access to the windows ends in a PCI error
constexpr UCHAR FAULT_COMPARE = 40;                // on an IOP card: the next equal pair miscompares
constexpr UCHAR FAULT_DATA_CRC = 41;               // the next data message arrives with a damaged body
constexpr UCHAR FAULT_FRAMING = 42;                // the next data frame arrives badly framed
constexpr UCHAR FAULT_HEADER_CRC = 43;             // the next data message arrives with a damaged header
constexpr UCHAR FAULT_REFNUM = 44;                 // the next data frame's link sequence is wrong
constexpr UCHAR FAULT_CUT_TRANSMITTER = 45;        // the next data message stops after its header
constexpr UCHAR FAULT_DROP_ACK = 50;               // the next link acknowledgement is not sent
constexpr UCHAR FAULT_NO_XOFF = 51;                // the next XOFF is not sent
constexpr UCHAR FAULT_NO_XON = 52;                 // the next XON is not sent
constexpr UCHAR FAULT_SET_FIST_BIT = 80;           // parameter n: set bit n of the fault-insertion masks
constexpr UCHAR FAULT_CLEAR_FIST_BIT = 81;         // parameter n: clear bit n in both masks
constexpr UCHAR FAULT_CLEAR_FIST_ALL = 82;         // clear both masks

// Adapter port states (two bits per port).
constexpr ULONG PORT_DISABLED = 0;
constexpr ULONG PORT_ACTIVE = 1;
constexpr ULONG PORT_ONLINE = 2;
constexpr ULONG PORT_READY = 3;

// Card-level limits and timings.
constexpr sim::TimeNs kCommandTimeNs = 5 * sim::kNsPerUs;
constexpr sim::TimeNs kResetTimeNs = 2 * sim::kNsPerMs;
constexpr sim::TimeNs kRestartTimeNs = 2 * sim::kNsPerUs;
constexpr sim::TimeNs kMetaGatherNs = 50 * sim::kNsPerUs;  // an idle twin's chance to join an exchange
constexpr double kDmaBytesPerNs = 0.1;        // 100 MB/s across the card's DMA engines and its links
constexpr ULONG kDmaChunkBytes = 4096;        // a DMA, or an arriving message, moves this much at a time
constexpr ULONG kPartialPostBytes = 36;       // a partial entry is posted with this much arrived
constexpr ULONG kArrivalHeadBytes = 64;       // the first step of a partial arrival ends here
constexpr std::size_t kMaxChainElements = 1024;
constexpr std::size_t kMaxListEntries = 256;
constexpr std::size_t kMaxFifoRecords = 64;   // priority messages or SYSERR records held
constexpr std::size_t kMaxHeldMessages = 64;  // per port, waiting for window room after XOFF
// A send number more than this far ahead of the last one a gated card took is taken as corrupt.
constexpr std::uint32_t kMaxSendNumberJump = 0x10000;

// One ZIC card in one machine. Created by the fabric; keeps its address for the world's life.
// Memory that is zero from the start without a pass over it: calloc'd, so that a large block comes
// from fresh pages committed only as they are touched, and elements are left as calloc made them.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const { return true; }
};

class Card {
public:
    // Installs the card in a PCI slot of the machine (bus, slot as PCI_SLOT_NUMBER).
    Card(Fabric& fabric, sim::Machine& machine, Role role, int number, ULONG interruptVector,
         ULONG pciBus = kDefaultPciBus, ULONG pciSlot = kDefaultPciSlot);
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    sim::Machine& machine() const { return machine_; }
    Role role() const { return role_; }
    int number() const { return number_; }  // CE 1-3, or IOP 1-3 (element 17-19)
    ULONG InterruptVector() const { return vector_; }
    ULONG PciBus() const { return pciBus_; }
    ULONG PciSlot() const { return pciSlot_; }
    // Status-block element code: 1 CE1, 2 CE2, 4 IOP1, 5 IOP2 (3 CE3, 6 IOP3).
    UCHAR ElementCode() const;
    std::string Name() const;

    // ---- Register and memory access, as the driver makes it. ----
    ULONG ReadRegister(ULONG offset);
    void WriteRegister(ULONG offset, ULONG value);
    // Adapter memory; false (nothing moved) when the range leaves the card's memory (its first
    // kMemorySize bytes, or the reset page, taken whole).
    bool ReadMemory(ULONG offset, std::span<std::uint8_t> out);
    bool WriteMemory(ULONG offset, std::span<const std::uint8_t> in);
    ULONG ReadMemory32(ULONG offset);
    // The card's memory as the driver's mapping of it shows it: null when `offset` lies past it.
    std::uint8_t* MemoryAddress(ULONG offset) { return offset < memory_.size() ? &memory_[offset] : nullptr; }
    void WriteMemory32(ULONG offset, ULONG value);
    // The expansion-ROM register as written (0 from each reset of the card's machine), and whether
    // it routes the processor's reset fetch to the reset page: the 16 bytes it serves then.
    ULONG ExpansionRom() const;
    bool ServesResetFetch() const { return powered_ && ExpansionRom() == kResetRouteRom; }
    std::array<std::uint8_t, 16> ResetFetchBytes() const;
    // A reset of the card's machine (the PCI bus's reset): the expansion-ROM register and the
    // reset page cleared. A reset through the card's control register keeps both.
    void PciReset();

    // ---- Host memory the card may reach by DMA. ----
    // Hands `length` bytes at `base` to the card; answers their physical address (its low 12
    // bits equal those of `base`, and the range is physically contiguous), 0 when refused.
    ULONG MapHostMemory(void* base, ULONG length);
    void UnmapHostMemory(void* base);
    // The physical address of a mapped host byte, 0 when not mapped.
    ULONG PhysicalAddress(const void* va) const;
    // The translation routine the adapter library takes: context is the card.
    static ULONG TranslateRoutine(PVOID card, PVOID va);

    // ---- Seen from the world (tests, fabric). ----
    // Told from outside: after `after` more commands of `code` have been answered as usual, the
    // next one is refused with `statusWord` (the command status word: 3, 4, 5 or another) and
    // changes nothing. Kept across resets until used.
    void RefuseCommand(ULONG code, ULONG statusWord, ULONG after = 0) { refusal_ = Refusal{code, statusWord, after, true}; }
    // Told from outside: the next restart of receive queue `queue` (1 or 2) never finishes, as on
    // a card that fails it: its restart-done bit never comes, nothing is posted again, until a reset.
    void StallQueueRestart(int queue) { stallRestart_[queue == 2 ? 1 : 0] = true; }
    // Told from outside: the next message posted as a partial entry stops for `ns` after its
    // first 36 bytes, as on a link that stalls behind a header, and then arrives as usual.
    void StallNextArrival(sim::TimeNs ns) { arrivalStall_ = ns; }
    // Told from outside: the next message placed in a receive window is posted with the control
    // word and copy bits (entry word 0 bits 28-29) that `change` leaves, as by a card that garbles
    // an entry; the message in the window stays as it came.
    void GarbleNextEntry(std::function<void(ULONG& controlWord, ULONG& copyBits)> change) { garble_ = std::move(change); }
    // Told from outside: the next record that arrives for the priority or SYSERR FIFO is kept
    // with the control word `change` leaves, as by a card that garbles it; the record's bytes
    // stay as they came.
    void GarbleNextFifoRecord(std::function<void(ULONG& controlWord)> change) { garbleFifo_ = std::move(change); }
    bool Powered() const { return powered_; }
    // The cable status (status word 5) as the card's own firmware reads it, without a command.
    ULONG FirmwareCableStatus() const { return CableStatus(); }
    ULONG PortState(int port) const { return portState_[port & 1 ? 0 : 1]; }
    struct Counters {
        std::uint64_t framesSent = 0, framesReceived = 0, framesBad = 0, framesDropped = 0;
        std::uint64_t messagesPosted = 0, compared = 0, compareErrors = 0, compareTimeouts = 0;
        std::uint64_t xoffSent = 0, xonSent = 0, dmaErrors = 0, syserrs = 0, relayed = 0;
        std::uint64_t statusReads = 0;  // reads of the status register by the host: its bus load
        std::uint64_t ackTimeouts = 0;
        std::uint64_t captures = 0;  // rises of control bit 26, the host's error capture
        std::uint64_t inputTimeouts = 0, metaTwin = 0, metaAlone = 0, divergences = 0;
        std::uint64_t sendWhileBusy = 0;  // send DMAs started while one was under way
        std::uint64_t sendsWithdrawn = 0;  // held sends the host took back (send register bit 2)
        // Gated CE cards: pair messages dropped because only this card of the pair held them,
        // and messages dropped for a send number that repeated, went back or jumped.
        std::uint64_t cutDropped = 0, numberRejected = 0;
        // Resynchronisation copy chunks: written into this CE's memory (and their bytes), and
        // dropped (also counted as bad frames): out of RAM, for a CE not joining, or relayed
        // by an IOP card outside a synchronisation's run.
        std::uint64_t chunksWritten = 0, chunkBytes = 0, chunksDropped = 0;
    };
    const Counters& counters() const { return counters_; }
    // SYSERR reports that repeated the last one noted on the timeline for their port (0: the
    // card itself) and were counted instead of noted again, by port and kind. A port's run of
    // repeats ends when the port hears an acknowledgement or the card resets.
    const std::map<std::pair<int, USHORT>, std::uint64_t>& RepeatedReports() const { return repeatedReports_; }
    // Raises status bits as the card's own events do (tests that need a bit at a chosen moment).
    void RaiseStatus(ULONG bits) { SetStatus(bits); }
    // Link time-out n (1-5) as the card holds it, in calibrated ticks (milliseconds).
    USHORT Timeout(int n) const { return timeouts_.at(static_cast<std::size_t>(n - 1)); }
    // Fault-insertion operands given by command 20, in order (also those a peer forwarded).
    const std::vector<ULONG>& FaultInsertions() const { return faultIds_; }
    // The commands the card answered, oldest first (the last kCommandRecordLength of them; kept
    // across resets): its code, operand, status word and the instant it was answered.
    struct CommandRecord {
        ULONG code = 0, operand = 0, status = 0;
        sim::TimeNs at = 0;
    };
    static constexpr std::size_t kCommandRecordLength = 4096;
    const std::deque<CommandRecord>& Commands() const { return commands_; }
    // Freeze state, as status words 2-4 and the status blocks show it. Port sets: bit 0 port 1,
    // bit 1 port 2. On an IOP card: requested = request sent, answered = response received
    // (shown once all have come), waiting = message-wait; on a CE card: request received,
    // response sent, host-wait (its data stream is held).
    struct FreezeState {
        UCHAR active = 0, requested = 0, answered = 0, released = 0, waiting = 0;
        UCHAR got = 0;          // IOP: responses in, published as `answered` when complete
        // IOP: ports whose CE card joined the freeze as its held twin's copy (freeze message 5):
        // that CE runs as the twin's copy, so what goes to the compared pair goes to it too.
        UCHAR twins = 0;
        bool pending = false;   // IOP: command 7 given, not all responses in
        bool frozen = false;    // IOP: every asked CE answered
        bool releasing = false; // IOP: command 10 (or 8) given, a release could not leave yet
        bool cancelled = false; // IOP: that release is a cancel (command 8)
        std::uint64_t serial = 0;
    };
    const FreezeState& Freeze() const { return freeze_; }
    // The port of the master CE while a CE synchronisation runs (command 5), else 0; and the
    // joining CE's port then.
    int SyncMaster() const { return syncMaster_; }
    int SyncJoining() const { return syncJoining_; }
    bool CopyRelayLost() const { return relayLost_; }
    // A CE card whose host runs a resynchronisation: the state area's mode word reads 3.
    bool InResyncMode() const;
    // A metacontrol exchange started and not completed.
    bool ExchangePending() const { return metaPending_; }
    // A CE card with the lockstep feature (4): what arrives reaches its host only at the
    // completion of a metacontrol exchange, as the cut agreed with its twin.
    bool Gated() const { return role_ == Role::Ce && (features_ & kFeatureLockstep) != 0; }
    static constexpr ULONG kFeatureLockstep = 0x4;
    // Test hook: a CE card alone hands its host, as its twin's words, what `twin` makes of its own
    // (a reference run's stop that the test computes); empty, its own words as they were sent.
    void SetScriptedTwinForTest(std::function<void(const ULONG own[2], ULONG twin[2])> twin) {
        scriptedTwinForTest_ = std::move(twin);
    }
    // Test hook: each data message as the card places it in receive window `queue` (1 or 2),
    // control word first, before its bytes go in; empty, nothing is watched.
    void SetPlacedWatchForTest(std::function<void(int queue, std::span<const std::uint8_t> message)> watch) {
        placedWatchForTest_ = std::move(watch);
    }
    static constexpr ULONG kFeatureDualLockstep = 0x1000;
    // Messages a gated card holds for the next cut, on port 1 or 2 (data and priority).
    std::size_t HeldForCut(int port) const { return gate_[port == 2 ? 1 : 0].held.size(); }
    // Priority messages that have reached the card and wait for its host: in its FIFO, and those
    // a gated card holds for the next cut.
    std::size_t PriorityWaiting() const { return priorityFifo_.size() + gate_[0].priority + gate_[1].priority; }

    // ---- The card's firmware side (a CE card): what the card and its own firmware (the CE
    // model) say to each other once the host's side belongs to the CE's operating system. ----
    // A port's link as the firmware sees it: up while the port is not disabled by its host, the
    // cable is in, the peer card has power and the peer's port on that cable is not disabled (a
    // peer reset disables it). False on an IOP card.
    bool FirmwareLinkUp(int port) const;
    // Called, in the world's context, each time a port's link as FirmwareLinkUp sees it comes up
    // or goes down (null: nobody is told). The card holds no other state for it.
    void SetFirmwareLinkNotify(std::function<void(int port, bool up)> notify);
    // Sends `message` (control word first, command 4, the length its control word names) through
    // `port` as a priority frame of the card's own, framed, numbered and acknowledged as any
    // priority frame, without the host's registers, command area, send DMA, queues or FIFOs.
    // False (nothing sent) on an IOP card, for a port disabled or a link that cannot carry it,
    // or a message the command data area could not hold.
    bool FirmwareSendPriority(int port, std::span<const std::uint8_t> message);
    // Word 0 of the information block (the boot IOP's port, 1 or 2), as the firmware writes it
    // when it binds to its boot IOP; the card writes the rest at its reset.
    void FirmwareSetBootPort(ULONG port);

    // ---- A CE card's host side as part of its CE's clonable state. ----
    // What the card's host has given it and can see of it: registers, status and mask, features,
    // port states and time-outs, the send under way (its chain, position and, gated, its bytes),
    // receive DMA lists under way, the receive windows (what is placed there, its bytes, what is
    // held for room), the queues, what a gated card holds for its next cut, the FIFOs, the freeze
    // it is held in, the metacontrol exchange's words and times, and the control area but for
    // the information block (the card's own identity and boot port). What belongs to the card's
    // cables (link sequences and acknowledgements, XOFF, losses) and its counters stay its own.
    // Field by field, each length given before its elements.
    std::vector<std::uint8_t> SaveHostSide() const;
    // Takes a twin's saved host side at a snapshot's install: false (nothing changed) on an IOP
    // card or for bytes that do not read as one. A send, receive DMA list or queue restart under
    // way goes on from where the twin's was; a host stream held by a freeze stays held and the
    // IOP cards holding it are told (FREEZE_MSG_HELD_AS_TWIN). With `checkOnly`, only whether the
    // bytes would be taken.
    bool InstallHostSide(std::span<const std::uint8_t> bytes, bool checkOnly = false);
    std::uint64_t HostSideHash() const;

private:
    friend class Fabric;
    struct HostRange {
        std::uint8_t* base;
        ULONG length;
        ULONG physical;
    };
    // A message in the buffer of the frame it came in: its bytes from `start` on, the frame's
    // header left in front of them rather than the whole message moved over it.
    struct Arrived {
        std::vector<std::uint8_t> frame;
        std::size_t start = 0;
        Arrived() = default;
        Arrived(std::vector<std::uint8_t>&& bytes, std::size_t from = 0) : frame(std::move(bytes)), start(from) {}
        std::uint8_t* data() { return frame.data() + start; }
        const std::uint8_t* data() const { return frame.data() + start; }
        std::size_t size() const { return frame.size() - start; }
        std::uint8_t& operator[](std::size_t i) { return frame[start + i]; }
        bool SameBytes(const Arrived& other) const {
            return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
        }
        // The message in a vector of its own, for the paths that keep plain messages (held,
        // gated, priority): only then is it moved to the buffer's start.
        std::vector<std::uint8_t> Take() {
            if (start != 0) frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
            return std::move(frame);
        }
    };
    struct Placed {            // a message in a ring window
        ULONG offset = 0;          // window offset (multiple of 1024)
        ULONG size = 0;            // bytes it occupies (rounded to 1024)
        ULONG copyBits = 0;        // entry word 0 bits 28-29
        ULONG length = 0;          // bytes of the message, control word included
        bool partial = false;      // still arriving (partial receive notification on)
        ULONG arrived = 0;         // bytes of it in the window so far
        bool failed = false;       // its port failed while it arrived
        ULONG entry = ~0u;         // the queue entry it is posted in
        std::uint64_t id = 0;
        std::array<std::uint8_t, 40> head{};  // control word and PacketHeader, as the entry copies them
        Arrived arriving;          // while partial: the frame's message, whose rest is still to come in
    };
    struct Held {              // arrived while its window was full
        std::vector<std::uint8_t> message;
        ULONG copyBits = 0;
    };
    struct Pending {           // a message a gated card holds for a cut
        std::vector<std::uint8_t> message;
        std::uint32_t number = 0;  // the IOP card's send number; 0: sent to this CE only
        std::uint64_t digest = 0;  // of the message's bytes: a pair message is the same on both cards
        bool priority = false;
        ULONG slotBytes = 0;       // what it takes in the window (data), rounded to 1 KB
    };
    struct GatePort {
        std::deque<Pending> held;  // arrival order
        std::size_t atStart = 0;   // how many of them the card held when its exchange started
        std::size_t data = 0, priority = 0;
        ULONG dataBytes = 0;
        bool numbered = false;     // a send number was taken since the port's last reset
        std::uint32_t lastNumber = 0;
        bool candidate = false;    // a rejected number: the next one following it re-bases
        std::uint32_t candidateNumber = 0;
    };
    struct Compared {          // one CE's message waiting for its twin
        Arrived message;
        std::uint64_t serial = 0;
    };
    struct Window {
        ULONG writePos = 0;        // window offset of the next message
        ULONG readPos = 0;         // window offset of the oldest message not handed back
        ULONG used = 0;            // bytes of the placed messages
        sim::Ring<Placed> placed;  // oldest first
        std::deque<Held> held;
        std::uint64_t nextId = 1;
    };
    struct Queue {
        ULONG physical = 0;        // host queue memory
        ULONG entryCount = 0;
        ULONG nextEntry = 0;
        bool restarting = false;
    };
    struct PortLink {
        bool xoffFromPeer = false;   // the peer asked us to stop sending data
        bool xoffSent = false;       // we asked the peer to stop
        sim::TimeNs xoffSince = 0;
        bool xoffTimeoutReported = false;
        bool cableGone = false;
        bool peerPowerGone = false;
        bool peerReset = false;
        bool lossReported = false;
        // Link acknowledgement (time-out 1): sequences sent and not yet acknowledged, and a
        // generation that forgets them once their loss has been reported.
        std::uint32_t nextSeq = 1;
        struct Outstanding {
            // A handful at a time, acknowledged mostly in order: a vector that keeps its room.
            std::vector<std::uint32_t> seqs;
            void insert(std::uint32_t seq) { seqs.push_back(seq); }
            std::size_t erase(std::uint32_t seq) {
                for (auto it = seqs.begin(); it != seqs.end(); ++it) {
                    if (*it == seq) {
                        seqs.erase(it);
                        return 1;
                    }
                }
                return 0;
            }
            void clear() { seqs.clear(); }
        } unacknowledged;
        std::uint64_t ackGeneration = 0;
        ULONG linkErrors = 0;           // bad frames and acknowledgement time-outs (status words 7, 8)
        std::uint64_t holderLost = 0;   // CE: bumps when the freeze holder on this port is lost
    };

    // Host memory through the mapping; false when the range is not wholly mapped.
    bool DmaRead(ULONG physical, std::span<std::uint8_t> out) const;
    bool DmaWrite(ULONG physical, std::span<const std::uint8_t> in);
    std::uint8_t* HostPointer(ULONG physical, ULONG length) const;

    void SetStatus(ULONG bits);
    bool HostAccessFault(ULONG offset, std::size_t bytes);
    void PciError();
    void ClearStatus(ULONG bits);   // the card itself clears a cause
    void StatusChanged();           // write-back word and interrupt line follow the status
    void UpdateWriteback();
    void UpdateLine();
    void ResetCard(bool notifyPeers);
    void PowerLoss();
    void PowerRestore();

    // Command channel.
    void RingDoorbell(ULONG value);
    void ExecuteCommand();
    ULONG CommandReadFifo(std::deque<std::vector<std::uint8_t>>& fifo, ULONG area, ULONG* result);
    ULONG StatusWord(ULONG n) const;
    ULONG CommandSendPriority();
    ULONG CommandSetPortState(ULONG operand, ULONG* result);
    // Features as command 15 or 16 leave them: a card that starts gating takes what it held for
    // window room into its first cut, one that stops hands what it held to its host.
    void SetFeatures(ULONG features);
    // Command 12: the state area as the host wrote it back.
    ULONG CommandRestoreState();
    // The state area's words the card keeps (all but the mode), from its state now.
    void WriteStateArea();
    // The host wrote the state area's mode word: was `before`.
    void ModeWritten(ULONG before);
    bool LinkCanCarry(int port) const;

    // DMA engines.
    void StartSendDma(ULONG value);
    void WithdrawHeldSend();
    void StartReceiveDmaList(int channel, ULONG value);
    struct ChainElement {
        ULONG physical = 0;
        ULONG length = 0;
    };
    // The elements of a DMA chain; false when it has no end, leaves mapped memory or names more
    // than `limit` bytes.
    bool ReadChain(ULONG chainPhysical, std::vector<ChainElement>* out, ULONG limit) const;
    bool ChainCopy(const std::vector<ChainElement>& chain, std::size_t offset, std::span<std::uint8_t> read,
                   std::span<const std::uint8_t> write);
    void SendDmaError();
    void ReceiveDmaStep(int ch);
    void FinishReceiveDma(int ch, bool ok);

    // Receive side.
    void RestartQueue(int q, ULONG value);
    void MarkQueueEmpty(int q);
    void Arrive(int port, std::vector<std::uint8_t> frame);
    void ArrivePriority(int port, std::vector<std::uint8_t> message, std::uint32_t sendNumber);
    void ArriveData(int port, Arrived message, bool cut);
    void Place(int q, Arrived message, ULONG copyBits, bool cut = false);
    // Takes `message` (leaves it moved from) only when it places it as a partial message.
    bool PlaceInWindow(int q, Arrived& message, ULONG copyBits, bool cut = false);
    bool PostEntry(int q, Placed& m);
    void WriteEntryStatus(int q, const Placed& m);
    void WindowCopy(int q, ULONG offset, std::span<const std::uint8_t> bytes);
    void CompletePartial(int q, std::uint64_t id, bool failed);
    void ArriveStep(int q, std::uint64_t id, ULONG bytes, sim::TimeNs stall = 0);
    void FailPartials(int q);
    bool WaitsForPartial(int ch, ULONG listPhysical) const;
    void ReadPointerMoved(int q);
    void FlowCheck(int q);
    void CompareArrival(int port, Arrived message);
    void CompareTimeout(int port, std::uint64_t serial);
    void HoldCompared(int port, std::vector<std::uint8_t> message);
    void DropCompared();
    void ReleaseCompared(int survivor);
    // Tells the firmware of each port whose link changed since it was last told.
    void FirmwareLinksChanged();

    // Send side.
    bool SendFrame(int port, std::uint8_t type, std::span<const std::uint8_t> payload, std::uint32_t sendNumber = 0);
    bool SendRead(std::size_t offset, std::span<std::uint8_t> out);
    // The chain's bytes [offset, offset + length) where they lie, when they lie in one piece the
    // card can reach; empty otherwise (SendRead then copies them).
    std::span<const std::uint8_t> SendView(std::size_t offset, std::size_t length) const;
    void SendMessage(std::span<const std::uint8_t> message, bool priority);
    // At most both ports, in order, with no allocation.
    class PortList {
    public:
        void push_back(int port) { ports_[count_++] = port; }
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        const int* begin() const { return ports_.data(); }
        const int* end() const { return ports_.data() + count_; }

    private:
        std::array<int, 2> ports_{};
        std::size_t count_ = 0;
    };
    PortList PortsFor(ULONG nibble) const;
    // Data or priority traffic of one send through `ports`; an IOP card numbers a send to both CEs.
    bool SendTraffic(const PortList& ports, std::uint8_t type, std::span<const std::uint8_t> message);
    PortList SendersOf(int q) const;
    void TrySendHeld();
    void XoffWatch(int port);

    // Freeze protocol, commands 5-10, fault insertion, metacontrol with the twin CE card.
    ULONG CommandFreeze();
    ULONG CommandRelease(bool cancel);
    void FreezeArrival(int port, ULONG op);
    void FreezeResponseTimeout(std::uint64_t serial);
    void ReleaseTimeout(std::uint64_t serial);
    void FreezeHolderLost(int port);
    void ClearFreeze();
    ULONG FreezeFields() const;
    void StartSync(ULONG operand);
    static bool KnownFault(ULONG operand);
    ULONG InsertFault(ULONG operand);
    void ArmFault(ULONG operand);
    bool FireFault(UCHAR id);
    void InputTimeout(int port, int q, std::uint64_t id);
    void StartMetacontrol();
    // Waits for the twin, or completes alone, as an exchange that started now does (not in the
    // resynchronisation mode, where an exchange does not complete).
    void ScheduleMetacontrol();
    // A copy chunk arrived on `port` (the frame's payload: descriptor and chunk).
    void ArriveCopy(int port, std::span<const std::uint8_t> payload);
    bool TwinExchanging(const Card& twin) const;
    void AgreeMetacontrol(Card* twin);
    static std::array<ULONG, 3> MetaCounts(const ULONG words[2]);
    // Gated delivery: a message taken for a later cut, the cut delivered at a completion.
    void GateHold(int port, std::vector<std::uint8_t> message, std::uint32_t number, bool priority);
    bool TakeSendNumber(int port, std::uint32_t number);
    void GateForget(int port);
    static void AgreeCut(Card& a, Card* b, int port);
    void DeliverCut(int port, std::vector<Pending> cut);
    void ReplaceQueueWithCut(int q, std::vector<Pending>& data);

    // SYSERR records the card raises.
    // `linkPort` names the link the record is about (0: the first port involved); on an IOP card
    // a compare record's source is the CE card on that link.
    void RaiseSyserr(USHORT kind, UCHAR portsInvolved, ULONG compareStates = 0, UCHAR checksumBits = 0,
                     int linkPort = 0);
    // Puts this card's status block at `block` (ZicStatusBlock::kCeAdapter or kReceivingIop) of a
    // card record passing through it.
    void AddOwnBlock(std::vector<std::uint8_t>& record, std::size_t block) const;
    // Control word (its length set here), PacketHeader (kind 7, sealed) and the record's body.
    static std::vector<std::uint8_t> SyserrPacket(ULONG controlWord, std::span<const std::uint8_t> body);
    void ForgetUnacknowledged(int port);
    void AckTimeout(int port, std::uint32_t seq, std::uint64_t generation);
    void FillStatusBlock(std::uint8_t* block) const;
    ULONG CableStatus() const;
    void PortEvent(int port);
    // A CE card's loss of communication: no port its host uses still reaches its IOP.
    bool EveryPortInUseLost() const;
    // The loss of `port`'s link this card reported still stands: its cable pulled, its peer card
    // without power, or reset and not yet taken note of by this card's host.
    bool PortLinkLost(int port) const;
    // The IOP card at the far end of `port` disabled its port: a gated CE card that can then
    // reach no IOP on any port it uses has lost communication.
    void PeerPortDisabled(int port);

    Fabric& fabric_;
    sim::Machine& machine_;
    sim::World& world_;
    Role role_;
    int number_;
    ULONG vector_;
    ULONG pciBus_, pciSlot_;
    platform::pci::Function* pci_ = nullptr;  // the card's function on its machine's bus
    std::array<std::uint8_t, kResetPageBytes> resetPage_{};
    bool powered_ = true;
    std::uint64_t epoch_ = 0;     // bumps on reset and power loss: stale events do nothing
    // The interrupt line's level as the kernel was last told it, and in which boot of the machine.
    bool lineTold_ = false;
    bool lineHeld_ = false;
    std::uint64_t lineBoot_ = 0;

    std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>> memory_;  // zero at installation
    std::array<ULONG, kRegisterSpan / 4> regs_{};
    ULONG status_ = 0;
    ULONG mask_ = 0;
    ULONG features_ = 0;
    bool commandBusy_ = false;
    bool sendBusy_ = false;
    bool sendPacing_ = false;     // a message is on the wire; the next waits for it
    bool rxBusy_[2] = {false, false};
    ULONG pendingList_[2] = {0, 0};  // a receive DMA list waiting for a message still arriving
    ULONG writebackPhysical_ = 0;
    bool writebackOn_ = false;
    std::array<ULONG, 2> portState_{PORT_DISABLED, PORT_DISABLED};
    std::array<USHORT, 5> timeouts_{170, 40, 225, 225, 190};
    std::array<Window, 2> windows_{};
    std::array<Queue, 2> queues_{};
    std::array<PortLink, 2> links_{};
    std::array<USHORT, 3> lastReport_{};  // the kind last noted per port, 0 once the run ended
    std::map<std::pair<int, USHORT>, std::uint64_t> repeatedReports_;
    std::deque<std::vector<std::uint8_t>> priorityFifo_;
    std::deque<std::vector<std::uint8_t>> syserrFifo_;
    sim::Ring<Compared> compareQueue_[2];
    std::uint64_t compareSerial_[2] = {0, 0};
    // The copies a compare error or time-out discarded from the compared stream, and every copy
    // that came after them (the compare stops until the fault handler decides), each port's in
    // arrival order: a port that leaves Active has its copies dropped and the other's go on as the
    // single CE's stream, in the order its CE sent them; command 9 drops both.
    std::deque<std::vector<std::uint8_t>> compareHeld_[2];
    std::size_t compareHeldBytes_[2] = {0, 0};
    bool compareHalted_ = false;  // a compare error or time-out was raised and is not decided yet
    std::vector<ChainElement> sendChain_;  // the send DMA's chain, read as its messages leave
    std::vector<ChainElement> spareChain_;  // the last send's chain, kept for the next one's room
    std::vector<std::uint8_t> rxScratch_;    // a receive DMA chunk that wraps at its window's end, joined
    std::vector<std::uint8_t> sendScratch_;  // the message being sent, read from the host
    bool sendSnapshotOn_ = false;            // gated card: the chain's bytes were read at the start
    std::vector<std::uint8_t> sendSnapshot_;
    std::size_t sendTotal_ = 0, sendPos_ = 0;
    struct RxCopy {              // one list entry: window range to host chain
        std::vector<ChainElement> chain;
        ULONG start = 0;
        ULONG length = 0;
        std::vector<std::uint8_t> bytes;  // gated card: the range as it was when the list started
    };
    struct RxDma {
        std::vector<RxCopy> copies;
        std::size_t index = 0;
        ULONG done = 0;
    };
    std::array<RxDma, 2> rxDma_{};
    // Each channel's last finished list, kept for the room of the next one's copies and chains.
    std::array<std::vector<RxCopy>, 2> rxSpare_{};
    // Copies a shorter list left over, kept with their chains' room for a longer one.
    std::array<std::vector<RxCopy>, 2> rxExtra_{};
    std::vector<HostRange> ranges_;
    ULONG nextPhysical_ = 0x00100000;
    std::vector<ULONG> faultIds_;
    std::deque<CommandRecord> commands_;
    std::map<UCHAR, bool> armedFaults_;  // id -> solid (stays armed until cleared)
    FreezeState freeze_;
    struct Refusal {
        ULONG code = 0, statusWord = 0, after = 0;
        bool armed = false;
    };
    Refusal refusal_;
    std::array<bool, 2> stallRestart_{false, false};
    sim::TimeNs arrivalStall_ = 0;
    std::function<void(ULONG&, ULONG&)> garble_;
    std::function<void(ULONG&)> garbleFifo_;
    std::function<void(const ULONG own[2], ULONG twin[2])> scriptedTwinForTest_;
    std::function<void(int queue, std::span<const std::uint8_t> message)> placedWatchForTest_;
    int syncMaster_ = 0;
    int syncJoining_ = 0;
    // The copy relay of the synchronisation under way (command 5 to 6): the link sequences of the
    // chunks relayed to the joining CE that its card has not yet acknowledged, and whether one of
    // them was lost (not acknowledged within time-out 1, not sent, or forgotten with its link).
    // Status word 10 shows both to the IOP's run, which fails the join rather than resume a CE
    // whose memory lacks a chunk.
    PortLink::Outstanding relayUnacked_;
    bool relayLost_ = false;
    // The state area as the host last wrote it whole (command 12's data), taken by command 12.
    std::vector<std::uint8_t> restoreWords_;
    // Metacontrol exchange with the twin CE card.
    bool metaPending_ = false;
    std::uint64_t metaSerial_ = 0;
    ULONG metaWords_[2] = {0, 0};
    bool metaSeen_ = false;
    sim::TimeNs metaLastAt_ = 0;
    sim::TimeNs metaCompletedAt_ = 0;  // the last exchange completed (or the last reset)
    sim::TimeNs metaCarry_ = 0;        // elapsed time below one count unit, carried to the next
    // Gated delivery.
    std::array<GatePort, 2> gate_{};
    std::size_t cutPriorityLeft_ = 0;  // the cut's priority messages the host has not read yet
    std::uint32_t pairSendNumber_ = 0; // IOP card: the last number given to a send to both CEs
    Counters counters_;
    std::function<void(int, bool)> firmwareNotify_;
    std::array<bool, 2> firmwareUp_{false, false};  // what the firmware was last told
};

// Makes the card of a CE part of the CE's clonable state for the machine's current boot (its
// firmware model calls it at each boot), under kClonePart; nothing on a machine without a CE card.
constexpr const char* kClonePart = "ZIC card";
void AddClonePart(sim::Machine& machine);

}  // namespace platform::zic
