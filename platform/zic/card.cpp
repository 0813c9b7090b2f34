#include "platform/zic/card.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "include/checksum.h"
#include "include/packet_header.h"
#include "include/syserr.h"
#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/zic/fabric.h"
#include "platform/nt/clone.h"
#include "sim/core/costs.h"
#include "sim/core/machine.h"

namespace platform::zic {
namespace {

ULONG Load32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void Store32(std::uint8_t* p, ULONG v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
constexpr ULONG kEntryBytes = 48;
constexpr ULONG kEntryNotFilled = 1u << 27;
constexpr ULONG kCopyPort1 = 1u << 28;
constexpr ULONG kCopyPort2 = 1u << 29;
constexpr ULONG kSlot = 1024;  // messages start on 1 KB boundaries of their window
// Room kept free in a window before the card asks its sender to stop: one largest message.
constexpr ULONG kXoffRoom = 0x10000 * 4 + kSlot;
// A port keeps at most this many copies after a compare error; its sender is stopped (XOFF) at
// half of them, and a copy past them is lost as a dropped frame.
constexpr std::size_t kComparedHeldMax = 256;
// Time the bytes take at the DMA and link rate, and with a DMA's set-up.
constexpr sim::TimeNs ByteTime(std::size_t bytes) {
    return static_cast<sim::TimeNs>(static_cast<double>(bytes) / kDmaBytesPerNs);
}
constexpr sim::TimeNs DmaTime(std::size_t bytes) { return ByteTime(bytes) + sim::kNsPerUs; }
ULONG WindowBase(int q) { return q == 1 ? kWindow1Base : kWindow2Base; }
int Index(int port) { return port == 2 ? 1 : 0; }
// Compare states of a compare record, one byte per IOP (IOP1's, then IOP2's): the copies came
// and differ (2); the copy of CE1 (3) or of CE2 (4) did not come within the compare time-out; 0
// no finding (an IOP card knows only its own compare, so it fills only its own IOP's byte).
constexpr ULONG kCompareCopyThere = 2;
constexpr ULONG kCompareCe1Missing = 3;
constexpr ULONG kCompareCe2Missing = 4;
constexpr ULONG CompareStateOf(int iop, ULONG state) { return iop == 2 ? state << 8 : state; }

}  // namespace

Card::Card(Fabric& fabric, sim::Machine& machine, Role role, int number, ULONG interruptVector, ULONG pciBus,
           ULONG pciSlot)
    : fabric_(fabric), machine_(machine), world_(fabric.world()), role_(role), number_(number),
      vector_(interruptVector), pciBus_(pciBus), pciSlot_(pciSlot), memory_(kMemorySize) {
    // Found by the machine's firmware model as the machine's card; the card outlives its
    // machine's runs, as the fabric that owns it does.
    machine.SetHardware<Card>(this);
    // A CE card's machine is a CE: it has physical memory, which the card reaches by DMA.
    // Host memory a test maps for a CE card lies above the largest RAM, apart from it.
    if (role == Role::Ce) {
        machine.InstallPhysicalMemory();
        nextPhysical_ = 0x40000000;
    }
    // The card's PCI function: its header, an I/O range for the registers and a memory range
    // for the adapter memory; its interrupt is the bus level whose vector the HAL gives.
    platform::pci::Function f;
    f.bus = pciBus;
    f.slot = pciSlot;
    auto put16 = [&](ULONG at, USHORT v) {
        f.config[at] = static_cast<UCHAR>(v);
        f.config[at + 1] = static_cast<UCHAR>(v >> 8);
    };
    put16(PCI_VENDOR_ID, kVendorId);
    put16(PCI_DEVICE_ID, kDeviceId);
    f.config[0x08] = 1;     // revision
    f.config[0x0A] = 0x80;  // class: other network controller
    f.config[0x0B] = 0x02;
    f.portLength = kRegisterSpan;
    f.memoryLength = kPciMemoryRange;
    f.memorySize = kMemorySize;
    f.pageOffset = kResetPageOffset;
    f.pageLength = kResetPageBytes;
    // The expansion-ROM register: its enable (bit 0) and base (bits 11-31) read back as written.
    f.ClaimRegister(kExpansionRomRegister, 4, 0xFFFFF801);
    f.interruptLevel = interruptVector >= 0x30 ? interruptVector - 0x30 : 0;
    f.readPort = [this](ULONG offset) { return ReadRegister(offset); };
    f.writePort = [this](ULONG offset, ULONG value) { WriteRegister(offset, value); };
    f.memory = [this] { return memory_.data(); };
    f.readMemory = [this](ULONG offset, std::span<UCHAR> out) {
        if (!ReadMemory(offset, out)) std::fill(out.begin(), out.end(), 0xFF);
    };
    f.writeMemory = [this](ULONG offset, std::span<const UCHAR> in) { WriteMemory(offset, in); };
    pci_ = &platform::pci::Install(machine, std::move(f));
    ResetCard(false);
    regs_[REG_CONTROL / 4] |= CTL_READY;
}

void Card::PciError() {
    // A bus error the card took part in shows in its configuration header's status.
    const USHORT status = static_cast<USHORT>(pci_->config[PCI_STATUS] | pci_->config[PCI_STATUS + 1] << 8) |
                          PCI_STATUS_DETECTED_PARITY_ERROR;
    pci_->config[PCI_STATUS] = static_cast<UCHAR>(status);
    pci_->config[PCI_STATUS + 1] = static_cast<UCHAR>(status >> 8);
    RaiseSyserr(ZIC_PCI, 0);
}

UCHAR Card::ElementCode() const {
    return static_cast<UCHAR>(role_ == Role::Ce ? number_ : 3 + number_);
}

std::string Card::Name() const { return (role_ == Role::Ce ? "CE" : "IOP") + std::to_string(number_) + " ZIC"; }

// ---------------------------------------------------------------------------------------------
// Register and memory access

ULONG Card::ReadRegister(ULONG offset) {
    // A register read takes the reading processor's time, so a driver polling the card sees
    // time move and lets the rest of the world run.
    if (!world_.InEvent() && world_.Running().processor != nullptr) world_.Charge(sim::cost::kRead);
    if (!powered_ || offset >= kRegisterSpan || (offset & 3) != 0) return 0xFFFFFFFF;
    switch (offset) {
    case REG_STATUS: ++counters_.statusReads; return status_;
    case REG_DOORBELL: return commandBusy_ ? 2u : 0u;
    case REG_INTERRUPT_MASK: return mask_;
    default: return regs_[offset / 4];
    }
}

void Card::WriteRegister(ULONG offset, ULONG value) {
    if (!powered_ || offset >= kRegisterSpan || (offset & 3) != 0) return;
    switch (offset) {
    case REG_STATUS: {
        status_ &= ~value;
        // Records waiting in the card keep their bits up until they are read.
        if (!syserrFifo_.empty()) status_ |= ST_SYSERR_PENDING;
        if (!priorityFifo_.empty()) status_ |= ST_PRIORITY_PENDING;
        StatusChanged();
        return;
    }
    case REG_DOORBELL: RingDoorbell(value); return;
    case REG_CONTROL:
        if (value & CTL_RESET) {
            ResetCard(true);
            return;
        }
        if ((value & CTL_CAPTURE) && !(regs_[offset / 4] & CTL_CAPTURE)) ++counters_.captures;
        regs_[offset / 4] = (value & ~CTL_READY) | (regs_[offset / 4] & CTL_READY);
        return;
    case REG_INTERRUPT_MASK: {
        mask_ = value;
        UpdateLine();
        return;
    }
    case REG_SEND_DMA:
        if (value & 1) {
            StartSendDma(value & ~7u);
        } else if (value & 4) {
            WithdrawHeldSend();
        } else if (!sendBusy_) {
            regs_[offset / 4] = 0;
        }
        return;
    case REG_CH1_DMA_LIST:
    case REG_CH2_DMA_LIST: {
        const int ch = offset == REG_CH1_DMA_LIST ? 1 : 2;
        if (value & 1) {
            StartReceiveDmaList(ch, value & ~0xFu);
        } else if (!rxBusy_[ch - 1]) {
            regs_[offset / 4] = 0;
        }
        return;
    }
    case REG_RQ1_BASE:
    case REG_RQ2_BASE: {
        const int q = offset == REG_RQ1_BASE ? 1 : 2;
        const ULONG physical = value & ~0xFu;
        // On a CE card a plain write of the queue it already has (the metacontrol start makes
        // one) restarts it as bit 0 does, so that a CE's queue is reused without a restart
        // command. A write naming another queue, or before command 13 gave the entry count,
        // only names it: that is the queues' set-up.
        const bool restart = (value & 1) != 0 ||
                             (role_ == Role::Ce && queues_[q - 1].entryCount != 0 && queues_[q - 1].physical == physical);
        if (restart && (value & 1) == 0 && Gated() && (features_ & kFeatureDualLockstep) == 0) {
            // A gated card restarts with its cut: the exchange's completion replaces the queue.
            queues_[q - 1].physical = physical;
        } else if (restart) {
            RestartQueue(q, physical);
        } else {
            queues_[q - 1].physical = physical;
        }
        return;
    }
    case REG_WRITEBACK:
        if (value & 1) {
            writebackOn_ = false;
        } else {
            writebackPhysical_ = value;
            writebackOn_ = true;
            UpdateWriteback();
        }
        return;
    default: regs_[offset / 4] = value; return;
    }
}

namespace {
bool InResetPage(ULONG offset, std::size_t bytes) {
    return offset >= kResetPageOffset && offset - kResetPageOffset <= kResetPageBytes &&
           bytes <= kResetPageBytes - (offset - kResetPageOffset);
}
}  // namespace

ULONG Card::ExpansionRom() const { return pci_ != nullptr ? pci_->Get(kExpansionRomRegister, 4) : 0; }

std::array<std::uint8_t, 16> Card::ResetFetchBytes() const {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), &resetPage_[0xFF0], out.size());
    return out;
}

void Card::PciReset() {
    if (pci_ != nullptr) pci_->Set(kExpansionRomRegister, 4, 0);
    resetPage_.fill(0);
}

bool Card::ReadMemory(ULONG offset, std::span<std::uint8_t> out) {
    if (powered_ && InResetPage(offset, out.size())) {
        std::memcpy(out.data(), &resetPage_[offset - kResetPageOffset], out.size());
        return true;
    }
    if (!powered_ || offset > kMemorySize || out.size() > kMemorySize - offset) return false;
    if (HostAccessFault(offset, out.size())) {
        std::fill(out.begin(), out.end(), 0xFF);  // a read that ends in a bus error
        return true;
    }
    // Words the card keeps live: its clock, and on an IOP card the port status words; each is
    // brought up to date when a read takes it.
    const auto takes = [&](ULONG at, ULONG bytes) {
        return offset < kControlArea + at + bytes && offset + out.size() > kControlArea + at;
    };
    if (takes(CA_CLOCK, 4)) Store32(&memory_[kControlArea + CA_CLOCK], static_cast<ULONG>(world_.Now() / kAdapterClockPeriodNs));
    if (role_ == Role::Iop) {
        std::uint8_t* w = &memory_[kControlArea + CA_PORT_STATUS_WORDS];
        if (takes(CA_PORT_STATUS_WORDS, 8)) {
            const ULONG own = CableStatus() | (portState_[0] << 16) | (portState_[1] << 18);
            Store32(w, own | portState_[0]);
            Store32(w + 4, own | portState_[1]);
        }
        for (int ce = 1; ce <= 2; ++ce) {
            if (!takes(CA_PORT_STATUS_WORDS + 8 * ce, 8)) continue;
            Card* c = fabric_.CeCard(ce);
            const ULONG cable = c != nullptr && c->powered_ ? c->CableStatus() : 0;
            for (int p = 0; p < 2; ++p) {
                Store32(w + 8 * ce + 4 * p, c != nullptr && c->powered_ ? (cable | c->portState_[p]) : 0);
            }
        }
    }
    std::memcpy(out.data(), &memory_[offset], out.size());
    return true;
}

bool Card::WriteMemory(ULONG offset, std::span<const std::uint8_t> in) {
    if (powered_ && InResetPage(offset, in.size())) {
        std::memcpy(&resetPage_[offset - kResetPageOffset], in.data(), in.size());
        // In the machine's write history, beside the configuration and port writes around it.
        if (pci_ != nullptr) platform::pci::RecordMemoryWrite(machine_, pci_->memoryBase + offset, in, true);
        return true;
    }
    if (!powered_ || offset > kMemorySize || in.size() > kMemorySize - offset) return false;
    if (HostAccessFault(offset, in.size())) return true;  // the write is lost on the bus
    const ULONG end = offset + static_cast<ULONG>(in.size());
    constexpr ULONG kState = kControlArea + CA_STATE_AREA;
    constexpr ULONG kStateEnd = kState + 4 * kStateAreaWords;
    const bool modeWord = offset < kState + SA_MODE + 4 && end > kState + SA_MODE;
    const ULONG modeBefore = Load32(&memory_[kState + SA_MODE]);
    std::memcpy(&memory_[offset], in.data(), in.size());
    if (role_ == Role::Ce && offset < kStateEnd && end > kState + SA_MODE + 4) {
        // The host writes the state area back for command 12: what it wrote is what the command
        // takes, whatever the card updates meanwhile.
        restoreWords_.assign(memory_.begin() + kState, memory_.begin() + kStateEnd);
    }
    if (role_ == Role::Ce && modeWord) ModeWritten(modeBefore);
    for (int q = 1; q <= 2; ++q) {
        const ULONG at = kControlArea + (q == 1 ? CA_RQ1_READ_POINTER : CA_RQ2_READ_POINTER);
        if (offset < at + 4 && end > at) ReadPointerMoved(q);
    }
    return true;
}

bool Card::HostAccessFault(ULONG offset, std::size_t bytes) {
    // Only the packet windows: control-area accesses are not affected.
    const bool windows = offset < kWindow2Base + kWindowSize && offset + bytes > kWindow1Base;
    if (!windows || !FireFault(FAULT_PCI_HOST_ACCESS)) return false;
    PciError();
    return true;
}

ULONG Card::ReadMemory32(ULONG offset) {
    std::uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ReadMemory(offset, b);
    return Load32(b);
}

void Card::WriteMemory32(ULONG offset, ULONG value) {
    std::uint8_t b[4];
    Store32(b, value);
    WriteMemory(offset, b);
}

// ---------------------------------------------------------------------------------------------
// Host memory

ULONG Card::MapHostMemory(void* base, ULONG length) {
    if (base == nullptr || length == 0) return 0;
    const ULONG pageOffset = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(base) & 0xFFF);
    const std::uint64_t span = ((static_cast<std::uint64_t>(pageOffset) + length + 0xFFF) & ~0xFFFull) + 0x1000;
    if (nextPhysical_ + span > 0xFFF00000ull) return 0;
    const ULONG physical = nextPhysical_ + pageOffset;
    nextPhysical_ += static_cast<ULONG>(span);  // a guard page keeps ranges apart
    ranges_.push_back(HostRange{static_cast<std::uint8_t*>(base), length, physical});
    return physical;
}

void Card::UnmapHostMemory(void* base) {
    std::erase_if(ranges_, [base](const HostRange& r) { return r.base == base; });
}

ULONG Card::PhysicalAddress(const void* va) const {
    const auto* p = static_cast<const std::uint8_t*>(va);
    for (const HostRange& r : ranges_) {
        if (p >= r.base && p < r.base + r.length) return r.physical + static_cast<ULONG>(p - r.base);
    }
    return 0;
}

ULONG Card::TranslateRoutine(PVOID card, PVOID va) { return static_cast<Card*>(card)->PhysicalAddress(va); }

std::uint8_t* Card::HostPointer(ULONG physical, ULONG length) const {
    for (const HostRange& r : ranges_) {
        if (physical >= r.physical && physical - r.physical <= r.length && length <= r.length - (physical - r.physical)) {
            return r.base + (physical - r.physical);
        }
    }
    // A CE card reaches its CE's RAM and nothing else (a device range or an unbacked one is a DMA
    // error); an IOP card the machine's contiguous memory and pool pages, as its HAL hands them out.
    if (role_ == Role::Ce) {
        const sim::PhysicalMemory* memory = machine_.physicalMemory();
        return memory != nullptr && length != 0 ? memory->RamBytes(physical, length) : nullptr;
    }
    return platform::pci::ContiguousHost(machine_, physical, length);
}

bool Card::DmaRead(ULONG physical, std::span<std::uint8_t> out) const {
    std::uint8_t* p = HostPointer(physical, static_cast<ULONG>(out.size()));
    if (p == nullptr) return false;
    std::memcpy(out.data(), p, out.size());
    return true;
}

bool Card::DmaWrite(ULONG physical, std::span<const std::uint8_t> in) {
    std::uint8_t* p = HostPointer(physical, static_cast<ULONG>(in.size()));
    if (p == nullptr) return false;
    std::memcpy(p, in.data(), in.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Status, interrupts, reset, power

void Card::SetStatus(ULONG bits) {
    status_ |= bits;
    StatusChanged();
}

void Card::ClearStatus(ULONG bits) {
    if ((status_ & bits) == 0) return;
    status_ &= ~bits;
    StatusChanged();
}

void Card::StatusChanged() {
    UpdateWriteback();
    UpdateLine();
}

void Card::UpdateWriteback() {
    if (!writebackOn_) return;
    std::uint8_t b[4];
    Store32(b, status_);
    DmaWrite(writebackPhysical_, b);
}

void Card::UpdateLine() {
    // Level-sensitive: the line is held while an enabled cause is set. The kernel hears of it only
    // when it changes: telling it the level it has again does nothing there (its lines are the
    // machine's for one boot, so a new boot is told afresh).
    const bool held = powered_ && (status_ & mask_) != 0;
    if (lineTold_ && lineHeld_ == held && lineBoot_ == machine_.bootId()) return;
    platform::SetInterruptLine(machine_, vector_, this, held);
    lineTold_ = machine_.IsRunning();
    lineHeld_ = held;
    lineBoot_ = machine_.bootId();
}

void Card::ResetCard(bool notifyPeers) {
    ++epoch_;
    lastReport_ = {};
    status_ = 0;
    mask_ = 0;
    features_ = 0;
    commandBusy_ = sendBusy_ = sendPacing_ = false;
    rxBusy_[0] = rxBusy_[1] = false;
    pendingList_[0] = pendingList_[1] = 0;
    writebackOn_ = false;
    regs_.fill(0);
    portState_ = {PORT_DISABLED, PORT_DISABLED};
    timeouts_ = {170, 40, 225, 225, 190};
    windows_ = {};
    queues_ = {};
    for (PortLink& l : links_) {
        l.xoffFromPeer = l.xoffSent = false;
        l.unacknowledged.clear();
        ++l.ackGeneration;
    }
    priorityFifo_.clear();
    syserrFifo_.clear();
    DropCompared();
    sendChain_.clear();
    sendPos_ = sendTotal_ = 0;
    rxDma_ = {};
    freeze_ = FreezeState{};
    syncMaster_ = 0;
    syncJoining_ = 0;
    relayUnacked_.clear();
    relayLost_ = false;
    restoreWords_.clear();
    armedFaults_.clear();
    metaPending_ = false;
    ++metaSerial_;
    metaCompletedAt_ = world_.Now();
    metaCarry_ = 0;
    gate_ = {};
    cutPriorityLeft_ = 0;
    sendSnapshotOn_ = false;
    sendSnapshot_.clear();
    UpdateLine();
    std::fill(memory_.begin() + kControlArea, memory_.end(), 0);
    std::uint8_t* ca = &memory_[kControlArea];
    Store32(ca + CA_SIGNATURE, kControlSignature);
    ca[CA_VERSION] = 0;
    // Version stamps of the card's module, FPGA, microcode and BIOS: {major, minor, u16 build, "SP", "EA"}.
    const ULONG stamps[4][2] = {{CA_MODULE_VERSION, 0x00070102}, {CA_FPGA_VERSION, 0x00030301},
                                {CA_MICROCODE_VERSION, 0x00110205}, {CA_BIOS_VERSION, 0x00020104}};
    for (const auto& s : stamps) {
        Store32(ca + s[0], s[1]);
        Store32(ca + s[0] + 4, 0x45415350);
    }
    std::uint8_t* info = ca + CA_ADAPTER_INFO;
    Store32(info, 1);  // the boot IOP's port
    info[4] = role_ == Role::Ce ? 1 : 0;
    if (role_ == Role::Ce) {
        // Where the card's firmware puts the 16-bit platform module: segment 0x9000, 64 KB.
        static_assert(CA_INFO_MODULE_KB == CA_INFO_MODULE_SEGMENT + 2);
        Store32(info + CA_INFO_MODULE_SEGMENT, 64u << 16 | 0x9000);
    }
    Store32(info + 24, 0x00010103);
    Store32(info + 28, 0x45415350);
    WriteStateArea();
    // The card comes ready again a little after a reset.
    const std::uint64_t e = epoch_;
    world_.ScheduleAfter(kResetTimeNs, nullptr, [this, e] {
        if (e != epoch_ || !powered_) return;
        regs_[REG_CONTROL / 4] |= CTL_READY;
    });
    for (int port = 1; notifyPeers && port <= 2; ++port) {
        auto [peer, peerPort] = fabric_.Peer(*this, port);
        if (peer == nullptr || !peer->powered_) continue;
        peer->links_[Index(peerPort)].peerReset = true;
        peer->links_[Index(peerPort)].xoffSent = false;  // nor does it hold for an XOFF it was sent
        peer->FreezeHolderLost(peerPort);  // a reset card has forgotten the freeze it was in
    }
    FirmwareLinksChanged();  // both ports are disabled now
}

void Card::PowerLoss() {
    if (!powered_) return;
    ++epoch_;
    lastReport_ = {};
    powered_ = false;
    priorityFifo_.clear();
    syserrFifo_.clear();
    status_ = 0;
    UpdateLine();
    FirmwareLinksChanged();
}

void Card::PowerRestore() {
    if (powered_) return;
    powered_ = true;
    ResetCard(false);
}

// ---------------------------------------------------------------------------------------------
// Command channel

void Card::RingDoorbell(ULONG value) {
    if (value & 1) StartMetacontrol();
    if ((value & 2) && !commandBusy_) {
        commandBusy_ = true;
        const std::uint64_t e = epoch_;
        world_.ScheduleAfter(kCommandTimeNs, nullptr, [this, e] {
            if (e != epoch_ || !powered_) return;
            ExecuteCommand();
        });
    }
}

ULONG Card::StatusWord(ULONG n) const {
    switch (n) {
    // The card identity in the low three bits, with the power-good and port bits of its status
    // blocks' second word: the IOP builds its own status block from this word.
    case 1: return ElementCode() | CableStatus();
    case 2: {
        // Port states, freeze active per port, and the freeze role: bit 7 a freeze asked for and
        // not yet answered by every CE, bit 8 the links frozen.
        const bool frozen = role_ == Role::Iop ? freeze_.frozen : freeze_.waiting != 0;
        return (portState_[0] << 16) | (portState_[1] << 18) | (static_cast<ULONG>(freeze_.active) << 22) |
               (freeze_.pending ? 0x80u : 0u) | (frozen ? 0x100u : 0u);
    }
    case 3: return FreezeFields();
    case 4: {
        // Bits 9-11: the peers held by the freeze (an IOP card's frozen CEs, a CE card's holders).
        const UCHAR held = role_ == Role::Iop ? (freeze_.frozen ? freeze_.answered : 0) : freeze_.answered;
        return static_cast<ULONG>(held & 7) << 9;
    }
    case 5: return CableStatus();
    case 6: {
        ULONG connected = 0;
        for (int p = 1; p <= 2; ++p) {
            if (fabric_.Peer(*this, p).first != nullptr && !links_[Index(p)].cableGone) connected |= static_cast<ULONG>(p);
        }
        return connected;
    }
    case 7: return links_[0].linkErrors;
    case 8: return links_[1].linkErrors;
    case 9: return static_cast<ULONG>(counters_.syserrs);
    case 10:
        // The copy relay of the synchronisation under way (IOP card): bit 0 a chunk relayed to the
        // joining CE was lost, bit 1 relayed chunks still wait for their acknowledgement.
        return (relayLost_ ? 1u : 0u) | (relayUnacked_.seqs.empty() ? 0u : 2u);
    default: return 0;
    }
}

ULONG Card::FreezeFields() const {
    return static_cast<ULONG>(freeze_.requested) << ZIC_FREEZE_REQUEST |
           static_cast<ULONG>(freeze_.answered) << ZIC_FREEZE_RESPONSE |
           static_cast<ULONG>(freeze_.released) << ZIC_FREEZE_RELEASE |
           static_cast<ULONG>(freeze_.waiting) << ZIC_FREEZE_STALL;
}

ULONG Card::CommandReadFifo(std::deque<std::vector<std::uint8_t>>& fifo, ULONG area, ULONG* result) {
    *result = 0;
    if (fifo.empty()) return 1;
    std::vector<std::uint8_t> record = std::move(fifo.front());
    fifo.pop_front();
    const std::size_t n = std::min<std::size_t>(record.size(), kCommandDataSize);
    std::memcpy(&memory_[kControlArea + area], record.data(), n);
    *result = static_cast<ULONG>(record.size() / 4);
    const ULONG bit = &fifo == &syserrFifo_ ? ST_SYSERR_PENDING : ST_PRIORITY_PENDING;
    if (fifo.empty()) ClearStatus(bit);
    // On a gated card the exchange shows complete once its host has read the cut's priority
    // messages: each of them pre-empted the exchange once.
    if (&fifo == &priorityFifo_ && cutPriorityLeft_ > 0 && --cutPriorityLeft_ == 0) SetStatus(ST_META_OWN_DONE);
    return 1;
}

ULONG Card::CommandSendPriority() {
    const std::uint8_t* data = &memory_[kControlArea + CA_COMMAND_DATA];
    const ULONG cw = Load32(data);
    const ULONG bytes = ((cw & 0xFFFF) + 1) * 4;
    if (bytes > kCommandDataSize) return 4;
    const ULONG command = cw >> 28;
    ULONG nibble = (cw >> 24) & 0xF;
    if (command != 3 && command != 4 && command != 9) return 4;
    const PortList ports = PortsFor(nibble);
    if (ports.empty()) return 5;
    std::span<const std::uint8_t> message(data, bytes);
    return SendTraffic(ports, FRAME_PRIORITY, message) ? 1 : 5;
}

void Card::ExecuteCommand() {
    // A hung card never answers: the command stays in progress until a reset.
    if (FireFault(FAULT_HANG)) return;
    std::uint8_t* ca = &memory_[kControlArea];
    const ULONG code = Load32(ca + CA_COMMAND_CODE);
    const ULONG operand = Load32(ca + CA_COMMAND_OPERAND);
    ULONG status = 1;
    ULONG result = 0;
    const bool iop = role_ == Role::Iop;
    bool refused = false;
    if (refusal_.armed && refusal_.code == code) {
        if (refusal_.after == 0) {
            refusal_.armed = false;
            refused = true;
            status = refusal_.statusWord;
        } else {
            --refusal_.after;
        }
    }
    if (!refused) switch (code) {
    case 1: status = CommandSendPriority(); break;
    case 2:
        status = iop ? CommandReadFifo(syserrFifo_, CA_SYSERR_DATA, &result)
                     : CommandReadFifo(priorityFifo_, CA_COMMAND_DATA, &result);
        break;
    case 3:
        status = iop ? CommandReadFifo(priorityFifo_, CA_COMMAND_DATA, &result)
                     : CommandReadFifo(syserrFifo_, CA_SYSERR_DATA, &result);
        break;
    case 4:
        if (operand == 0 || operand > 10) status = 4;
        else result = StatusWord(operand);
        break;
    case 5:
        if (iop && operand != 0x201 && operand != 0x102) status = 4;
        else if (iop) StartSync(operand);
        break;
    case 6: case 7: case 8: case 9: case 10:
        if (!iop) {
            status = 4;
        } else if (code == 6) {
            syncMaster_ = 0;  // the synchronisation ended: both active CEs are compared again
            syncJoining_ = 0;
            relayUnacked_.clear();
            relayLost_ = false;
        } else if (code == 7) {
            status = CommandFreeze();
        } else if (code == 8 || code == 10) {
            status = CommandRelease(code == 8);
        } else {
            // The compare starts afresh: messages waiting for their twin, or held since a compare
            // error, are dropped unreported.
            DropCompared();
        }
        break;
    case 11: status = CommandSetPortState(operand, &result); break;
    case 12:
        if (!iop) status = CommandRestoreState();
        break;
    case 18: break;
    case 13:
        if (operand == 0 || operand > 4096) {
            status = 4;
            break;
        }
        for (int q = 1; q <= 2; ++q) {
            queues_[q - 1].entryCount = operand;
            queues_[q - 1].nextEntry = 0;
            MarkQueueEmpty(q);
            // A gated card posts again, from the first entry, the cut it placed and the host has
            // not handed back: the host set its queues up anew (the adapter's restore after a
            // resynchronisation's restart clears the queue memory), and the next completion,
            // which hands back all the queue held, would otherwise lose what that cut delivered.
            if (Gated() && (features_ & kFeatureDualLockstep) == 0) {
                for (Placed& m : windows_[q - 1].placed) {
                    m.entry = ~0u;
                    (void)PostEntry(q, m);
                }
            }
        }
        break;
    case 14: {
        const ULONG n = operand & 0xFFFF;
        if (n < 1 || n > 5) status = 4;
        else timeouts_[n - 1] = static_cast<USHORT>(operand >> 16);
        break;
    }
    case 15: SetFeatures(features_ | operand); break;
    case 16: SetFeatures(features_ & ~operand); break;
    case 19: {
        std::uint8_t* d = ca + CA_COMMAND_DATA;
        std::memset(d, 0, 100);
        const std::string name = Name();
        std::memcpy(d + 16, name.data(), std::min<std::size_t>(name.size(), 15));
        break;
    }
    case 20: status = InsertFault(operand); break;
    case 24: case 25: case 26: case 27: case 28: break;
    default: status = 4; break;
    }
    Store32(ca + CA_COMMAND_STATUS, status);
    Store32(ca + CA_COMMAND_RESULT, result);
    WriteStateArea();
    if (commands_.size() == kCommandRecordLength) commands_.pop_front();
    commands_.push_back(CommandRecord{code, operand, status, world_.Now()});
    commandBusy_ = false;
    SetStatus(ST_COMMAND_DONE);
}

void Card::SetFeatures(ULONG features) {
    const bool wasGated = Gated();
    features_ = features;
    if (!wasGated && Gated()) {
        // Messages an ungated card held for window room are held for the first cut instead:
        // that cut replaces the window.
        for (int port = 1; port <= 2; ++port) {
            Window& w = windows_[Index(port)];
            GatePort& g = gate_[Index(port)];
            for (Held& h : w.held) {
                Pending m;
                m.digest = 0;
                m.slotBytes = (static_cast<ULONG>(h.message.size()) + kSlot - 1) & ~(kSlot - 1);
                m.message = std::move(h.message);
                ++g.data;
                g.dataBytes += m.slotBytes;
                g.held.push_back(std::move(m));
            }
            w.held.clear();
        }
    } else if (wasGated && !Gated()) {
        // A card that stops gating hands what it held to its host as an ungated card would.
        for (int port = 1; port <= 2; ++port) {
            GatePort& g = gate_[Index(port)];
            std::deque<Pending> held = std::move(g.held);
            g = GatePort{};
            for (Pending& m : held) {
                if (m.priority) {
                    if (priorityFifo_.size() < kMaxFifoRecords) priorityFifo_.push_back(std::move(m.message));
                    else ++counters_.framesDropped;
                } else {
                    Place(port, std::move(m.message), port == 1 ? kCopyPort1 : kCopyPort2);
                }
            }
        }
        if (!priorityFifo_.empty()) SetStatus(ST_PRIORITY_PENDING);
    }
}

// ---------------------------------------------------------------------------------------------
// The state area (control area 0x9D0): the host's adapter library writes the mode there when it
// changes to or from 3 (a resynchronisation's run) and reads the whole area into its save area;
// the card keeps there what a card restored from it needs to go on as this one stands: an
// exchange started and not completed, the features, the port states and the time-outs. Command
// 12 takes them back, so that a joining CE's card, restored from the running CE's save area,
// continues as the running CE's card.

bool Card::InResyncMode() const {
    return role_ == Role::Ce && Load32(&memory_[kControlArea + CA_STATE_AREA + SA_MODE]) == kAdapterModeResync;
}

void Card::WriteStateArea() {
    std::uint8_t* sa = &memory_[kControlArea + CA_STATE_AREA];
    Store32(sa + SA_EXCHANGE, metaPending_ ? SA_EXCHANGE_PENDING : 0);
    Store32(sa + SA_EXCHANGE_WORDS, metaPending_ ? metaWords_[0] : 0);
    Store32(sa + SA_EXCHANGE_WORDS + 4, metaPending_ ? metaWords_[1] : 0);
    Store32(sa + SA_FEATURES, features_);
    Store32(sa + SA_PORTS, portState_[0] | portState_[1] << 2);
    Store32(sa + SA_TIMEOUTS, timeouts_[0] | static_cast<ULONG>(timeouts_[1]) << 16);
    Store32(sa + SA_TIMEOUTS + 4, timeouts_[2] | static_cast<ULONG>(timeouts_[3]) << 16);
    Store32(sa + SA_TIMEOUTS + 8, timeouts_[4]);
}

void Card::ModeWritten(ULONG before) {
    const bool was = before == kAdapterModeResync, now = InResyncMode();
    if (!was && now) {
        // The run begins: an exchange under way is not completed (its completion already
        // scheduled lapses), and priority messages reach the host as they arrive, for only a
        // priority message ends a wait on the exchange now. A gated card's held priority
        // messages go to the host first, in their order; data stays held for the next cut.
        ++metaSerial_;
        bool any = false;
        for (GatePort& g : gate_) {
            std::deque<Pending> kept;
            std::size_t keptAtStart = 0;
            for (std::size_t x = 0; x < g.held.size(); ++x) {
                Pending& m = g.held[x];
                if (m.priority && priorityFifo_.size() < kMaxFifoRecords) {
                    priorityFifo_.push_back(std::move(m.message));
                    --g.priority;
                    any = true;
                    continue;
                }
                if (x < g.atStart) ++keptAtStart;
                kept.push_back(std::move(m));
            }
            g.held = std::move(kept);
            g.atStart = keptAtStart;
        }
        if (any) SetStatus(ST_PRIORITY_PENDING);
    } else if (was && !now) {
        // The run is over, and the CE exchanges again at its next quantum, with the twin that came
        // out of the run beside it: its card counts as having exchanged now, so that the twin's
        // card waits for it at that exchange (the last exchange before the run is older than
        // time-out 2 by the run's length, and the two cards would each take the other for idle
        // and complete alone, a quantum apart). An exchange the run left open completes as one
        // started now would.
        metaSeen_ = true;
        if (world_.Now() > metaLastAt_) metaLastAt_ = world_.Now();
        if (metaPending_) ScheduleMetacontrol();
    }
}

ULONG Card::CommandRestoreState() {
    std::vector<std::uint8_t> sa = std::move(restoreWords_);
    restoreWords_.clear();
    if (sa.size() != 4 * kStateAreaWords) {
        sa.assign(memory_.begin() + kControlArea + CA_STATE_AREA, memory_.begin() + kControlArea + CA_STATE_AREA + 4 * kStateAreaWords);
    }
    SetFeatures(Load32(&sa[SA_FEATURES]));
    const ULONG t0 = Load32(&sa[SA_TIMEOUTS]), t1 = Load32(&sa[SA_TIMEOUTS + 4]), t2 = Load32(&sa[SA_TIMEOUTS + 8]);
    timeouts_ = {static_cast<USHORT>(t0), static_cast<USHORT>(t0 >> 16), static_cast<USHORT>(t1),
                 static_cast<USHORT>(t1 >> 16), static_cast<USHORT>(t2)};
    // Each port as command 11 would bring it there: Online or Active only over a link that can
    // carry it.
    const ULONG ports = Load32(&sa[SA_PORTS]);
    for (ULONG p = 1; p <= 2; ++p) {
        const ULONG state = (ports >> (2 * (p - 1))) & 3;
        ULONG reached = 0;
        if (state != portState_[p - 1]) (void)CommandSetPortState(p << 8 | state, &reached);
    }
    if (Load32(&sa[SA_EXCHANGE]) & SA_EXCHANGE_PENDING) {
        const ULONG words[2] = {Load32(&sa[SA_EXCHANGE_WORDS]), Load32(&sa[SA_EXCHANGE_WORDS + 4])};
        // The exchange the saved card had started, unless this card has that one under way.
        if (!metaPending_ || metaWords_[0] != words[0] || metaWords_[1] != words[1]) {
            std::uint8_t* ca = &memory_[kControlArea];
            Store32(ca + CA_META_OWN, words[0]);
            Store32(ca + CA_META_OWN + 4, words[1]);
            metaWords_[0] = words[0];
            metaWords_[1] = words[1];
            metaPending_ = true;
            metaSeen_ = true;
            metaLastAt_ = world_.Now();
            for (GatePort& g : gate_) g.atStart = g.held.size();
            cutPriorityLeft_ = 0;
            ++metaSerial_;
            if (!InResyncMode()) ScheduleMetacontrol();
        }
    }
    return 1;
}

// Command 11: (port << 8) | state. A port goes Online or Active only over a link that can carry
// it: the cable in, the peer card powered and the peer's port on that cable not disabled;
// otherwise it stays Ready (3) and the answer names the state reached. While the card is still
// coming out of a reset the command is refused (5, busy) and nothing changes.
ULONG Card::CommandSetPortState(ULONG operand, ULONG* result) {
    const ULONG port = (operand >> 8) & 0xFF;
    const ULONG state = operand & 0xFF;
    if ((port != 1 && port != 2) || state > 3) return 4;
    if (!(regs_[REG_CONTROL / 4] & CTL_READY)) return 5;
    ULONG reached = state;
    bool transitionFault = false;
    if (state == PORT_ONLINE || state == PORT_ACTIVE) {
        if (!LinkCanCarry(static_cast<int>(port))) {
            reached = PORT_READY;
        } else if (FireFault(FAULT_PORT_TRANSITION)) {
            reached = PORT_READY;
            transitionFault = true;
        }
    }
    const bool leftCompare = role_ == Role::Iop && portState_[port - 1] == PORT_ACTIVE && reached != PORT_ACTIVE;
    const bool disabledNow = portState_[port - 1] != PORT_DISABLED && reached == PORT_DISABLED;
    portState_[port - 1] = reached;
    links_[port - 1].peerReset = false;  // the driver has taken note of the peer's reset
    *result = reached;
    if (leftCompare && syncMaster_ == 0 && portState_[2 - port] == PORT_ACTIVE) {
        // The CE on this port leaves the compared stream: what the other CE sent and was held
        // (after a compare error) or waits for a twin goes on as that CE's own stream.
        ReleaseCompared(3 - static_cast<int>(port));
    } else if (leftCompare) {
        DropCompared();  // no compared stream is left
    } else if (reached == PORT_DISABLED) {
        compareQueue_[port - 1].clear();
        compareHeld_[port - 1].clear();
        compareHeldBytes_[port - 1] = 0;
    }
    // The port carries traffic again: its channel's "port failed" bit goes off.
    if (reached == PORT_ONLINE || reached == PORT_ACTIVE) regs_[(port == 1 ? REG_CH1_STATUS : REG_CH2_STATUS) / 4] &= ~(1u << 30);
    if (transitionFault) RaiseSyserr(ZIC_PORT_TRANSITION_ERROR, static_cast<UCHAR>(port));
    TrySendHeld();
    // The port's link, and its peer's, as the firmwares see them.
    FirmwareLinksChanged();
    if (auto [peer, peerPort] = fabric_.Peer(*this, static_cast<int>(port)); peer != nullptr) {
        peer->FirmwareLinksChanged();
        if (role_ == Role::Iop && disabledNow && peer->Powered()) peer->PeerPortDisabled(peerPort);
    }
    return 1;
}

bool Card::EveryPortInUseLost() const {
    bool inUse = false;
    for (int p = 1; p <= 2; ++p) {
        if (portState_[Index(p)] == PORT_DISABLED) continue;
        inUse = true;
        auto [peer, peerPort] = fabric_.Peer(*this, p);
        (void)peerPort;
        const PortLink& l = links_[Index(p)];
        if (peer != nullptr && !l.cableGone && peer->powered_ && !l.peerPowerGone && !l.peerReset) return false;
    }
    return inUse;
}

bool Card::PortLinkLost(int port) const {
    const PortLink& l = links_[Index(port)];
    return l.cableGone || l.peerPowerGone || l.peerReset;
}

void Card::PeerPortDisabled(int port) {
    // An IOP takes a CE out by disabling its ports to it and sending it a reset message. A gated
    // card holds that message for its next cut, which a CE stuck in its quantum never reaches
    // (a processor halted in a quantum of retired instructions retires none): so the card itself
    // signals the loss of communication once neither IOP carries its traffic, and the transport's
    // interrupt resets the CE.
    if (role_ != Role::Ce || !Gated() || (status_ & ST_LOSS_OF_COMM) != 0) return;
    (void)port;
    bool inUse = false;
    for (int p = 1; p <= 2; ++p) {
        if (portState_[Index(p)] == PORT_DISABLED) continue;
        inUse = true;
        if (LinkCanCarry(p)) return;
    }
    if (inUse) SetStatus(ST_LOSS_OF_COMM);
}

bool Card::LinkCanCarry(int port) const {
    auto [peer, peerPort] = fabric_.Peer(*this, port);
    return peer != nullptr && !links_[Index(port)].cableGone && peer->powered_ &&
           peer->portState_[Index(peerPort)] != PORT_DISABLED;
}

// ---------------------------------------------------------------------------------------------
// DMA engines

bool Card::ReadChain(ULONG chainPhysical, std::vector<ChainElement>* out, ULONG limit) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < kMaxChainElements; ++i) {
        std::uint8_t element[8];
        if (!DmaRead(chainPhysical + static_cast<ULONG>(8 * i), element)) return false;
        const ULONG address = Load32(element);
        const ULONG word = Load32(element + 4);
        const ULONG length = word & 0xFFFFFF;
        total += length;
        // Every byte the chain names must lie in memory given to the card before any moves.
        if (total > limit || HostPointer(address, length) == nullptr) return false;
        out->push_back(ChainElement{address, length});
        if (word & 0x80000000u) return true;
    }
    return false;  // a chain without an end
}

bool Card::ChainCopy(const std::vector<ChainElement>& chain, std::size_t offset, std::span<std::uint8_t> read,
                     std::span<const std::uint8_t> write) {
    // Moves between the chain's bytes [offset, offset + n) and `read` (host to card) or `write`
    // (card to host); bytes past the chain's end are not moved. False when host memory the
    // chain names is no longer given to the card.
    const std::size_t n = read.empty() ? write.size() : read.size();
    std::size_t done = 0;
    for (const ChainElement& el : chain) {
        if (done == n) break;
        if (offset >= el.length) {
            offset -= el.length;
            continue;
        }
        const std::size_t take = std::min<std::size_t>(el.length - offset, n - done);
        const ULONG at = el.physical + static_cast<ULONG>(offset);
        if (!read.empty()) {
            if (!DmaRead(at, read.subspan(done, take))) return false;
        } else if (!DmaWrite(at, write.subspan(done, take))) {
            return false;
        }
        done += take;
        offset = 0;
    }
    return read.empty() || done == n;
}

void Card::StartSendDma(ULONG chainPhysical) {
    ULONG& reg = regs_[REG_SEND_DMA / 4];
    if (sendBusy_) {
        ++counters_.sendWhileBusy;
        reg |= 2;
        return;
    }
    // "Send complete" names the send under way: a new send takes it back.
    ClearStatus(ST_SEND_COMPLETE);
    std::vector<ChainElement> chain = std::move(spareChain_);
    chain.clear();
    bool ok = ReadChain(chainPhysical, &chain, 4 * kWindowSize);
    const bool pciError = ok && FireFault(FAULT_PCI_SEND_DMA);
    if (pciError) {
        ok = false;
        PciError();
    }
    sendBusy_ = true;
    reg = 1;
    // A gated card reads the chain's bytes whole now, at the point of its host's stream where
    // the send started: what leaves does not depend on how far the host ran meanwhile.
    sendSnapshotOn_ = false;
    if (ok && Gated()) {
        std::size_t total = 0;
        for (const ChainElement& el : chain) total += el.length;
        sendSnapshot_.resize(total);
        ok = ChainCopy(chain, 0, sendSnapshot_, {});
        sendSnapshotOn_ = ok;
    }
    const std::uint64_t e = epoch_;
    if (!ok) {
        world_.ScheduleAfter(DmaTime(0), nullptr, [this, e] {
            if (e != epoch_ || !powered_) return;
            SendDmaError();
        });
        return;
    }
    // Otherwise the chain's bytes are read as they are sent, message by message: a buffer the
    // host changes before "send done" goes out changed.
    world_.ScheduleAfter(DmaTime(0), nullptr, [this, e, c = std::move(chain)]() mutable {
        if (e != epoch_ || !powered_) return;
        sendChain_.swap(c);
        spareChain_ = std::move(c);
        sendTotal_ = 0;
        for (const ChainElement& el : sendChain_) sendTotal_ += el.length;
        sendPos_ = 0;
        TrySendHeld();
    });
}

bool Card::SendRead(std::size_t offset, std::span<std::uint8_t> out) {
    if (!sendSnapshotOn_) return ChainCopy(sendChain_, offset, out, {});
    if (offset > sendSnapshot_.size() || out.size() > sendSnapshot_.size() - offset) return false;
    std::memcpy(out.data(), sendSnapshot_.data() + offset, out.size());
    return true;
}

std::span<const std::uint8_t> Card::SendView(std::size_t offset, std::size_t length) const {
    if (length == 0) return {};
    if (sendSnapshotOn_) {
        if (offset > sendSnapshot_.size() || length > sendSnapshot_.size() - offset) return {};
        return std::span(sendSnapshot_.data() + offset, length);
    }
    for (const ChainElement& el : sendChain_) {
        if (offset >= el.length) {
            offset -= el.length;
            continue;
        }
        if (length > el.length - offset) return {};  // it spans elements: read piece by piece
        const std::uint8_t* p = HostPointer(el.physical + static_cast<ULONG>(offset), static_cast<ULONG>(length));
        return p != nullptr ? std::span(p, length) : std::span<const std::uint8_t>{};
    }
    return {};
}

void Card::SendDmaError() {
    ++counters_.dmaErrors;
    sendBusy_ = false;
    sendSnapshotOn_ = false;
    sendChain_.clear();
    sendPos_ = sendTotal_ = 0;
    regs_[REG_SEND_DMA / 4] = 2;
    SetStatus(ST_SEND_DMA_DONE);
}

void Card::WithdrawHeldSend() {
    // Only a send that a freeze holds before its first message left goes back: the host starts
    // it again as it stands, and nothing of it is sent twice.
    if (!sendBusy_ || sendPacing_ || sendChain_.empty() || sendPos_ != 0 || role_ != Role::Ce || freeze_.waiting == 0) {
        return;
    }
    ++counters_.sendsWithdrawn;
    sendBusy_ = false;
    sendSnapshotOn_ = false;
    sendChain_.clear();
    sendPos_ = sendTotal_ = 0;
    regs_[REG_SEND_DMA / 4] = 0;
}

void Card::TrySendHeld() {
    if (!sendBusy_ || sendPacing_ || (regs_[REG_SEND_DMA / 4] & 1) == 0 || sendChain_.empty()) return;
    if (sendPos_ == sendTotal_) {
        sendBusy_ = false;
        sendSnapshotOn_ = false;
        sendChain_.clear();
        regs_[REG_SEND_DMA / 4] = 0;
        SetStatus(ST_SEND_DMA_DONE | ST_SEND_COMPLETE);
        return;
    }
    // The next message: its control word says how much of the chain it takes. Bytes that do
    // not split into whole messages end the send in a DMA error there.
    std::uint8_t cwBytes[4];
    if (sendTotal_ - sendPos_ < 4 || !SendRead(sendPos_, cwBytes)) {
        SendDmaError();
        return;
    }
    const ULONG cw = Load32(cwBytes);
    const ULONG command = cw >> 28;
    std::size_t length = ((cw & 0xFFFF) + 1) * 4;
    if (command == 3 && sendTotal_ - sendPos_ >= kCopyDescriptorBytes) {
        // A copy chunk's descriptor is followed by the chunk its words 2 and 3 name: the message
        // is the descriptor and the chunk's length, whatever its control words count.
        std::uint8_t lengthWord[4];
        if (!SendRead(sendPos_ + 12, lengthWord)) {
            SendDmaError();
            return;
        }
        const ULONG marked = Load32(lengthWord);
        if (marked & kCopyLengthMark) length = kCopyDescriptorBytes + (marked & kCopyLengthMask);
    }
    if (length > sendTotal_ - sendPos_) {
        SendDmaError();
        return;
    }
    const bool priority = command == 3 || command == 4 || command == 9;
    // A frozen CE card holds its host's data stream; priority traffic still passes.
    if (!priority && role_ == Role::Ce && freeze_.waiting != 0) return;
    if (!priority) {
        for (int p : PortsFor((cw >> 24) & 0xF)) {
            if (links_[Index(p)].xoffFromPeer) {
                XoffWatch(p);
                return;  // held until the peer sends XON
            }
        }
    }
    // The message goes out as a view of the bytes where they lie (the gated card's snapshot, or
    // one chain element's host memory: nothing runs on the host while it is framed), else it is
    // read from the host into the card's own buffer, kept from message to message.
    std::span<const std::uint8_t> m = SendView(sendPos_, length);
    if (m.empty()) {
        if (sendScratch_.size() < length) sendScratch_.resize(length);
        const std::span<std::uint8_t> read(sendScratch_.data(), length);
        if (!SendRead(sendPos_, read)) {
            SendDmaError();
            return;
        }
        m = read;
    }
    SendMessage(m, priority);
    sendPos_ += length;
    // The next message leaves when this one is on the wire: an XOFF can stop the rest.
    sendPacing_ = true;
    const std::uint64_t e = epoch_;
    world_.ScheduleAfter(DmaTime(length), nullptr, [this, e] {
        if (e != epoch_ || !powered_) return;
        sendPacing_ = false;
        TrySendHeld();
    });
}

void Card::SendMessage(std::span<const std::uint8_t> message, bool priority) {
    const ULONG cw = Load32(message.data());
    const ULONG nibble = (cw >> 24) & 0xF;
    const PortList ports = PortsFor(nibble);
    if (ports.empty()) ++counters_.framesDropped;
    if ((cw >> 28) == 3 && message.size() >= kCopyDescriptorBytes && (Load32(message.data() + 12) & kCopyLengthMark)) {
        for (int p : ports) SendFrame(p, FRAME_COPY, message);
        return;
    }
    std::uint8_t type = priority ? FRAME_PRIORITY : FRAME_DATA;
    if (!priority && !ports.empty()) {
        if (role_ == Role::Ce && nibble == 8 && FireFault(FAULT_SILENT_TRANSMITTER)) {
            ++counters_.framesDropped;
            return;
        }
        if (FireFault(FAULT_CUT_TRANSMITTER)) type = FRAME_DATA_CUT;
    }
    SendTraffic(ports, type, message);
}

bool Card::SendTraffic(const PortList& ports, std::uint8_t type, std::span<const std::uint8_t> message) {
    // An IOP card's send to both CEs carries a number of its own, the same on both cables, so
    // that gated CE cards can tell which of the messages they hold are the same one.
    std::uint32_t number = 0;
    if (role_ == Role::Iop && ports.size() == 2 && (type == FRAME_DATA || type == FRAME_PRIORITY)) {
        pairSendNumber_ = pairSendNumber_ == 0xFFFFFFFFu ? 1 : pairSendNumber_ + 1;
        number = pairSendNumber_;
        type = type == FRAME_DATA ? FRAME_PAIR_DATA : FRAME_PAIR_PRIORITY;
    }
    bool any = false;
    for (int p : ports) any |= SendFrame(p, type, message, number);
    return any;
}

Card::PortList Card::PortsFor(ULONG nibble) const {
    PortList ports;
    for (int p = 1; p <= 2; ++p) {
        const ULONG state = portState_[p - 1];
        bool wanted = false;
        // The compared pair: the active ports, and a port whose CE card came up as the copy of a
        // CE this card's freeze holds. Until its port is made active (the synchronisation's end)
        // that CE already runs as its twin: a message to the pair that reached the twin alone
        // would set the two apart.
        if (nibble == 8) wanted = state == PORT_ACTIVE || (state != PORT_DISABLED && (freeze_.twins & p) != 0);
        else wanted = (nibble & static_cast<ULONG>(p)) != 0 && state != PORT_DISABLED;
        if (wanted) ports.push_back(p);
    }
    return ports;
}

bool Card::SendFrame(int port, std::uint8_t type, std::span<const std::uint8_t> payload, std::uint32_t sendNumber) {
    // Over a pulled cable or to a peer without power nothing leaves: the card has seen the loss of
    // communication on that port and expects no acknowledgement from it.
    {
        auto [peer, peerPort] = fabric_.Peer(*this, port);
        if (peer == nullptr || links_[Index(port)].cableGone || !peer->powered_) {
            ++counters_.framesDropped;
            return false;
        }
    }
    const std::size_t numberBytes = sendNumber != 0 ? 4 : 0;
    std::vector<std::uint8_t> frame = fabric_.TakeFrameBuffer(kFrameHeader + numberBytes + payload.size());
    frame.reserve(kFrameHeader + numberBytes + payload.size());
    frame.resize(kFrameHeader + numberBytes, 0);
    frame[0] = type;
    if (sendNumber != 0) Store32(&frame[kFrameHeader], sendNumber);
    frame.insert(frame.end(), payload.begin(), payload.end());
    PortLink& l = links_[Index(port)];
    const bool acknowledged = type == FRAME_DATA || type == FRAME_PRIORITY || type == FRAME_DATA_CUT ||
                              type == FRAME_PAIR_DATA || type == FRAME_PAIR_PRIORITY || type == FRAME_COPY;
    std::uint32_t seq = 0;
    if (acknowledged) {
        seq = l.nextSeq;
        l.nextSeq = (l.nextSeq & 0xFFFFFF) == 0xFFFFFF ? 1 : l.nextSeq + 1;  // 24 bits, never 0
        frame[1] = static_cast<std::uint8_t>(seq);
        frame[2] = static_cast<std::uint8_t>(seq >> 8);
        frame[3] = static_cast<std::uint8_t>(seq >> 16);
    }
    const bool sent = fabric_.Send(*this, port, std::move(frame));
    if (sent) ++counters_.framesSent;
    else ++counters_.framesDropped;
    // Time-out 0 switches the acknowledgement check off.
    if (sent && acknowledged && timeouts_[0] != 0) {
        l.unacknowledged.insert(seq);
        const std::uint64_t e = epoch_;
        const std::uint64_t generation = l.ackGeneration;
        world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[0]) * sim::kNsPerMs, nullptr,
                             [this, e, port, seq, generation] {
                                 if (e != epoch_ || !powered_) return;
                                 AckTimeout(port, seq, generation);
                             });
    }
    return sent;
}

void Card::AckTimeout(int port, std::uint32_t seq, std::uint64_t generation) {
    PortLink& l = links_[Index(port)];
    if (l.ackGeneration != generation || l.unacknowledged.erase(seq) == 0) return;
    ++counters_.ackTimeouts;
    ++l.linkErrors;
    // One report per loss: what else is outstanding on the port is part of it.
    ForgetUnacknowledged(port);
    RaiseSyserr(ZIC_ACK_TMO, static_cast<UCHAR>(port));
}

void Card::ForgetUnacknowledged(int port) {
    PortLink& l = links_[Index(port)];
    // A relayed chunk forgotten unacknowledged is a chunk the joining CE may lack.
    if (port == syncJoining_ && !relayUnacked_.seqs.empty()) {
        relayLost_ = true;
        relayUnacked_.clear();
    }
    l.unacknowledged.clear();
    ++l.ackGeneration;
}

void Card::XoffWatch(int port) {
    PortLink& l = links_[Index(port)];
    if (!l.xoffFromPeer) return;
    const std::uint64_t e = epoch_;
    const sim::TimeNs since = l.xoffSince;
    world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[3]) * sim::kNsPerMs, nullptr, [this, e, port, since] {
        if (e != epoch_ || !powered_) return;
        PortLink& link = links_[Index(port)];
        if (link.xoffFromPeer && link.xoffSince == since && !link.xoffTimeoutReported) {
            link.xoffTimeoutReported = true;
            RaiseSyserr(ZIC_HARDWARE_XOFF_TMO, static_cast<UCHAR>(port));
        }
    });
}

void Card::StartReceiveDmaList(int ch, ULONG listPhysical) {
    ULONG& reg = regs_[(ch == 1 ? REG_CH1_DMA_LIST : REG_CH2_DMA_LIST) / 4];
    if (rxBusy_[ch - 1]) {
        reg |= 2;
        return;
    }
    if (WaitsForPartial(ch, listPhysical)) {
        // The list copies a message still arriving: it runs when the message is complete.
        rxBusy_[ch - 1] = true;
        reg = 1;
        pendingList_[ch - 1] = listPhysical;
        return;
    }
    const ULONG base = WindowBase(ch);
    // The whole list is checked before a byte moves: a range outside the channel's window, a
    // chain outside mapped memory or a chain more than 7 bytes short of its range ends the list
    // with nothing written.
    bool ok = true;
    std::vector<RxCopy> copies = std::move(rxSpare_[ch - 1]);
    std::size_t used = 0;
    if (FireFault(FAULT_PCI_RECEIVE_DMA)) {
        ok = false;
        PciError();
    }
    for (std::size_t i = 0; ok && i < kMaxListEntries; ++i) {
        std::uint8_t entry[16];
        if (!DmaRead(listPhysical + static_cast<ULONG>(16 * i), entry)) {
            ok = false;
            break;
        }
        const ULONG start = Load32(entry + 8) & 0x7FFFFF;
        const ULONG endWord = Load32(entry + 12);
        const ULONG end = endWord & 0x7FFFFF;
        if (start < base || start >= base + kWindowSize || end < base || end >= base + kWindowSize) {
            ok = false;
            break;
        }
        if (used == copies.size()) {
            if (!rxExtra_[ch - 1].empty()) {
                copies.push_back(std::move(rxExtra_[ch - 1].back()));
                rxExtra_[ch - 1].pop_back();
            } else {
                copies.emplace_back();
            }
        }
        RxCopy& c = copies[used];
        c.chain.clear();
        c.bytes.clear();
        c.start = start;
        c.length = (end - start) & (kWindowSize - 1);
        std::size_t capacity = 0;
        if (!ReadChain(Load32(entry), &c.chain, 0xFFFFFFFF)) {
            ok = false;
            break;
        }
        for (const ChainElement& el : c.chain) capacity += el.length;
        // The range is rounded up to 8 bytes: a chain may end up to 7 bytes short of it.
        if (capacity + 8 <= c.length) {
            ok = false;
            break;
        }
        if (Gated()) {
            // A gated card replaces its window at each completion: the list takes the range as
            // it is now, so a list still running then copies what it was started on.
            c.bytes.resize(c.length);
            const ULONG from = c.start - base;
            const ULONG first = std::min<ULONG>(c.length, kWindowSize - from);
            std::memcpy(c.bytes.data(), &memory_[base + from], first);
            if (first < c.length) std::memcpy(c.bytes.data() + first, &memory_[base], c.length - first);
        }
        ++used;
        if (endWord & 0x80000000u) break;
        if (i + 1 == kMaxListEntries) ok = false;
    }
    rxBusy_[ch - 1] = true;
    reg = ok ? 1 : 3;
    const std::uint64_t e = epoch_;
    if (!ok) {
        rxSpare_[ch - 1] = std::move(copies);
        ++counters_.dmaErrors;
        world_.ScheduleAfter(DmaTime(0), nullptr, [this, e, ch] {
            if (e != epoch_ || !powered_) return;
            FinishReceiveDma(ch, false);
        });
        return;
    }
    while (copies.size() > used) {
        rxExtra_[ch - 1].push_back(std::move(copies.back()));
        copies.pop_back();
    }
    // The host's buffers fill as the bytes move, a chunk at a time at the DMA rate: a driver
    // that reads them before "done" sees old bytes.
    RxDma& dma = rxDma_[ch - 1];
    dma = RxDma{};
    dma.copies = std::move(copies);
    world_.ScheduleAfter(DmaTime(0), nullptr, [this, e, ch] {
        if (e != epoch_ || !powered_) return;
        ReceiveDmaStep(ch);
    });
}

void Card::ReceiveDmaStep(int ch) {
    RxDma& dma = rxDma_[ch - 1];
    const ULONG base = WindowBase(ch);
    std::size_t moved = 0;
    while (dma.index < dma.copies.size() && moved == 0) {
        const RxCopy& c = dma.copies[dma.index];
        const ULONG n = std::min<ULONG>(kDmaChunkBytes, c.length - dma.done);
        // The bytes as they lie in the card's window, which wraps at its end, or as the card kept
        // them: one run goes to the host as it lies, two are joined first in the card's own buffer.
        std::span<const std::uint8_t> bytes;
        if (!c.bytes.empty()) {
            bytes = std::span<const std::uint8_t>(c.bytes.data() + dma.done, n);
        } else {
            const ULONG from = (c.start - base + dma.done) & (kWindowSize - 1);
            const ULONG first = std::min<ULONG>(n, kWindowSize - from);
            if (first == n) {
                bytes = std::span<const std::uint8_t>(&memory_[base + from], n);
            } else {
                if (rxScratch_.size() < n) rxScratch_.resize(n);
                std::memcpy(rxScratch_.data(), &memory_[base + from], first);
                std::memcpy(rxScratch_.data() + first, &memory_[base], n - first);
                bytes = std::span<const std::uint8_t>(rxScratch_.data(), n);
            }
        }
        ChainCopy(c.chain, dma.done, {}, bytes);
        dma.done += n;
        moved = n;
        if (dma.done == c.length) {
            ++dma.index;
            dma.done = 0;
        }
    }
    const std::uint64_t e = epoch_;
    const bool last = dma.index == dma.copies.size();
    world_.ScheduleAfter(ByteTime(moved), nullptr, [this, e, ch, last] {
        if (e != epoch_ || !powered_) return;
        if (last) {
            FinishReceiveDma(ch, true);
        } else {
            ReceiveDmaStep(ch);
        }
    });
}

void Card::FinishReceiveDma(int ch, bool ok) {
    if (!rxDma_[ch - 1].copies.empty()) rxSpare_[ch - 1] = std::move(rxDma_[ch - 1].copies);
    rxDma_[ch - 1] = RxDma{};
    rxBusy_[ch - 1] = false;
    regs_[(ch == 1 ? REG_CH1_DMA_LIST : REG_CH2_DMA_LIST) / 4] = ok ? 0 : 2;
    SetStatus(ch == 1 ? ST_RX_DMA_DONE_1 : ST_RX_DMA_DONE_2);
}

bool Card::WaitsForPartial(int ch, ULONG listPhysical) const {
    const Window& w = windows_[ch - 1];
    const ULONG base = WindowBase(ch);
    for (std::size_t i = 0; i < kMaxListEntries; ++i) {
        std::uint8_t entry[16];
        if (!DmaRead(listPhysical + static_cast<ULONG>(16 * i), entry)) return false;
        const ULONG start = (Load32(entry + 8) & 0x7FFFFF) - base;
        const ULONG end = (Load32(entry + 12) & 0x7FFFFF) - base;
        const ULONG span = (end - start) & (kWindowSize - 1);
        for (const Placed& p : w.placed) {
            if (p.partial && ((p.offset - start) & (kWindowSize - 1)) < span) return true;
        }
        if (Load32(entry + 12) & 0x80000000u) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Receive side

void Card::MarkQueueEmpty(int q) {
    Queue& Q = queues_[q - 1];
    if (Q.physical == 0 || Q.entryCount == 0) return;
    std::uint8_t word[4];
    Store32(word, kEntryNotFilled);
    // Every usable entry and the one behind the last read as not filled. The queue is one block
    // of host memory as a rule: it is looked up once; else each entry on its own.
    const ULONGLONG span = ULONGLONG{Q.entryCount} * kEntryBytes + sizeof word;
    if (span <= 0xFFFFFFFFull) {
        if (std::uint8_t* p = HostPointer(Q.physical, static_cast<ULONG>(span))) {
            // One store an entry: each restart marks the whole queue, and an IOP restarts its
            // queue at every message interrupt.
            const std::uint8_t* const end = p + std::size_t{Q.entryCount} * kEntryBytes;
            for (std::uint8_t* at = p; at <= end; at += kEntryBytes) std::memcpy(at, word, sizeof word);
            return;
        }
    }
    for (ULONG i = 0; i <= Q.entryCount; ++i) DmaWrite(Q.physical + i * kEntryBytes, word);
}

void Card::RestartQueue(int q, ULONG physical) {
    Queue& Q = queues_[q - 1];
    Q.physical = physical;
    Q.restarting = true;
    if (stallRestart_[q - 1]) {
        stallRestart_[q - 1] = false;
        return;  // the restart never finishes: the queue stays restarting until a reset
    }
    const std::uint64_t e = epoch_;
    world_.ScheduleAfter(kRestartTimeNs, nullptr, [this, e, q] {
        if (e != epoch_ || !powered_) return;
        Queue& queue = queues_[q - 1];
        queue.restarting = false;
        queue.nextEntry = 0;
        MarkQueueEmpty(q);
        // Every message still in the window is posted again, oldest first, from the first entry.
        bool posted = false;
        for (Placed& m : windows_[q - 1].placed) {
            m.entry = ~0u;
            posted |= PostEntry(q, m);
        }
        // With nothing left to scan the port's receive bit goes off: re-enabling it does not
        // interrupt for entries already taken.
        const ULONG receiveBit = q == 1 ? ST_PORT1_RECEIVE : ST_PORT2_RECEIVE;
        if (!posted) status_ &= ~receiveBit;
        SetStatus((q == 1 ? ST_RQ1_RESTARTED : ST_RQ2_RESTARTED) | (posted ? receiveBit : 0));
    });
}

bool Card::PostEntry(int q, Placed& m) {
    Queue& Q = queues_[q - 1];
    if (Q.physical == 0 || Q.restarting || Q.nextEntry >= Q.entryCount) return false;
    std::uint8_t entry[kEntryBytes] = {};
    std::memcpy(entry + 8, m.head.data(), m.head.size());
    // The entry's status word goes last: the driver sees it filled only when the rest is there.
    if (!DmaWrite(Q.physical + Q.nextEntry * kEntryBytes + 8, std::span(entry + 8, kEntryBytes - 8))) return false;
    m.entry = Q.nextEntry++;
    WriteEntryStatus(q, m);
    ++counters_.messagesPosted;
    SetStatus(q == 1 ? ST_PORT1_RECEIVE : ST_PORT2_RECEIVE);
    return true;
}

void Card::WriteEntryStatus(int q, const Placed& m) {
    const Queue& Q = queues_[q - 1];
    if (m.entry == ~0u || Q.physical == 0) return;
    const ULONG base = WindowBase(q);
    std::uint8_t words[8];
    // Word 1 of a partial entry: the window address of the last word that has arrived.
    Store32(words + 4, m.partial ? base + ((m.offset + m.arrived - 4) & (kWindowSize - 1)) : 0);
    Store32(words, ((base + m.offset) & 0x7FFC00) | m.copyBits | (m.partial ? 0x80000000u : 0) | (m.failed ? 0x40000000u : 0));
    DmaWrite(Q.physical + m.entry * kEntryBytes + 4, std::span(words + 4, 4));
    DmaWrite(Q.physical + m.entry * kEntryBytes, std::span(words, 4));
}

void Card::Arrive(int port, std::vector<std::uint8_t> frame) {
    if (!powered_) return;
    ++counters_.framesReceived;
    PortLink& link = links_[Index(port)];
    auto bad = [&] {
        ++counters_.framesBad;
        ++link.linkErrors;
    };
    if (frame.size() < kFrameHeader) {
        bad();
        return;
    }
    std::uint8_t type = frame[0];
    const std::uint32_t seq = frame[1] | (frame[2] << 8) | (static_cast<std::uint32_t>(frame[3]) << 16);
    const bool sequenced = type == FRAME_DATA || type == FRAME_PRIORITY || type == FRAME_ACK || type == FRAME_DATA_CUT ||
                           type == FRAME_PAIR_DATA || type == FRAME_PAIR_PRIORITY || type == FRAME_COPY;
    if (sequenced ? seq == 0 : seq != 0) {
        bad();
        return;
    }
    if (type == FRAME_ACK) {
        if (frame.size() != kFrameHeader) {
            bad();
            return;
        }
        link.unacknowledged.erase(seq);  // a late or repeated acknowledgement finds nothing
        if (port == syncJoining_) relayUnacked_.erase(seq);
        lastReport_[static_cast<std::size_t>(port)] = 0;
        fabric_.GiveFrameBuffer(std::move(frame));
        return;
    }
    if (type == FRAME_XOFF || type == FRAME_XON) {
        if (frame.size() != kFrameHeader) {
            bad();
            return;
        }
        link.xoffFromPeer = type == FRAME_XOFF;
        if (link.xoffFromPeer) {
            link.xoffSince = world_.Now();
            link.xoffTimeoutReported = false;
        } else {
            TrySendHeld();
        }
        return;
    }
    if (type == FRAME_FREEZE || type == FRAME_FAULT) {
        if (frame.size() != kFrameHeader + 4) {
            bad();
            return;
        }
        const ULONG word = Load32(frame.data() + kFrameHeader);
        if (type == FRAME_FAULT) {
            // Only an IOP card forwards fault insertions, and only to a CE card.
            if (role_ == Role::Ce) ArmFault(word);
            else bad();
            return;
        }
        if (portState_[Index(port)] == PORT_DISABLED) {
            ++counters_.framesDropped;
            return;
        }
        FreezeArrival(port, word);
        return;
    }
    auto acknowledge = [&] {
        if (FireFault(FAULT_DROP_ACK)) return;
        std::vector<std::uint8_t> ack = fabric_.TakeFrameBuffer(kFrameHeader);
        ack.assign(kFrameHeader, 0);
        ack[0] = FRAME_ACK;
        ack[1] = static_cast<std::uint8_t>(seq);
        ack[2] = static_cast<std::uint8_t>(seq >> 8);
        ack[3] = static_cast<std::uint8_t>(seq >> 16);
        if (fabric_.Send(*this, port, std::move(ack))) ++counters_.framesSent;
    };
    if (type == FRAME_COPY) {
        // A copy chunk: its descriptor (command 3, words 2 and 3 its address and marked length)
        // and exactly that many bytes behind it.
        const std::span<const std::uint8_t> payload(frame.data() + kFrameHeader, frame.size() - kFrameHeader);
        const bool sound = payload.size() >= kCopyDescriptorBytes && (Load32(payload.data()) >> 28) == 3 &&
                           (Load32(payload.data() + 12) & kCopyLengthMark) != 0 &&
                           (Load32(payload.data() + 12) & kCopyLengthMask) != 0 &&
                           payload.size() - kCopyDescriptorBytes == (Load32(payload.data() + 12) & kCopyLengthMask);
        if (!sound) {
            bad();
            return;
        }
        acknowledge();
        if (portState_[Index(port)] == PORT_DISABLED) {
            ++counters_.framesDropped;
            return;
        }
        ArriveCopy(port, payload);
        return;
    }
    // A send to both CEs carries the IOP card's send number; only an IOP card sends one.
    std::uint32_t sendNumber = 0;
    std::size_t headerBytes = kFrameHeader;
    if (type == FRAME_PAIR_DATA || type == FRAME_PAIR_PRIORITY) {
        if (role_ != Role::Ce || frame.size() < kFrameHeader + 4 || Load32(frame.data() + kFrameHeader) == 0) {
            bad();
            return;
        }
        sendNumber = Load32(frame.data() + kFrameHeader);
        headerBytes += 4;
        type = type == FRAME_PAIR_DATA ? FRAME_DATA : FRAME_PRIORITY;
    }
    if (type != FRAME_DATA && type != FRAME_PRIORITY && type != FRAME_DATA_CUT) {
        bad();
        return;
    }
    // The message is the frame without its header, which stays in front of it in the frame's
    // buffer: a data message goes on where it lies.
    Arrived message(std::move(frame), headerBytes);
    if (message.size() < 4 || ((Load32(message.data()) & 0xFFFF) + 1) * 4 != message.size()) {
        bad();
        return;
    }
    const bool data = type == FRAME_DATA || type == FRAME_DATA_CUT;
    if (data && FireFault(FAULT_REFNUM)) {
        bad();  // a sequence out of place: not taken, not acknowledged
        return;
    }
    if (data && FireFault(FAULT_FRAMING)) {
        bad();
        RaiseSyserr(ZIC_GENERAL_PROTOCOL, static_cast<UCHAR>(port));
        return;
    }
    // Damage the link check lets through: the host's checksums find it.
    if (data && message.size() > 40 && FireFault(FAULT_DATA_CRC)) message[40] ^= 0x01;
    if (data && message.size() >= 40 && FireFault(FAULT_HEADER_CRC)) message[4 + 16] ^= 0x01;
    // The link takes the frame whatever becomes of the message: acknowledge it.
    acknowledge();
    if (portState_[Index(port)] == PORT_DISABLED) {
        ++counters_.framesDropped;
        return;
    }
    if (type != FRAME_PRIORITY && Gated()) {
        if (type == FRAME_DATA_CUT) {
            // A message whose rest never comes is never part of a cut.
            ++counters_.framesDropped;
            InputTimeout(port, port, 0);
            return;
        }
        Store32(message.data(), (Load32(message.data()) & ~(1u << 23)) | (port == 2 ? 1u << 23 : 0u));
        GateHold(port, message.Take(), sendNumber, false);
        return;
    }
    if (type != FRAME_PRIORITY) {
        ArriveData(port, std::move(message), type == FRAME_DATA_CUT);
        return;
    }
    ArrivePriority(port, message.Take(), sendNumber);
}

void Card::ArrivePriority(int port, std::vector<std::uint8_t> message, std::uint32_t sendNumber) {
    auto bad = [&] {
        ++counters_.framesBad;
        ++links_[Index(port)].linkErrors;
    };
    ULONG cw = Load32(message.data());
    const ULONG command = cw >> 28;
    if (command == 3) {
        // An inline message for another port of this card: relay what follows the prefix.
        if (message.size() < 24) {
            bad();
            return;
        }
        std::span<const std::uint8_t> inner(message.data() + 16, message.size() - 16);
        const ULONG innerCw = Load32(inner.data());
        const std::size_t innerBytes = ((innerCw & 0xFFFF) + 1) * 4;
        if (innerBytes > inner.size()) {
            bad();
            return;
        }
        ++counters_.relayed;
        // A card record an IOP sends to the IOPs through a CE card carries that card's block.
        std::vector<std::uint8_t> relayed(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(innerBytes));
        if (role_ == Role::Ce && (innerCw >> 28) == 9) AddOwnBlock(relayed, ZicStatusBlock::kCeAdapter);
        for (int p : PortsFor((innerCw >> 24) & 0xF)) {
            SendFrame(p, FRAME_PRIORITY, relayed);
        }
        return;
    }
    cw = port == 2 ? (cw | (1u << 23)) : (cw & ~(1u << 23));
    Store32(message.data(), cw);
    if (command == 9 && role_ == Role::Iop) AddOwnBlock(message, ZicStatusBlock::kReceivingIop);
    // In a resynchronisation's run priority messages reach the host as they arrive (only they end
    // the run's waits on its open exchange); otherwise a gated card holds them for its next cut.
    if (command != 9 && Gated() && !InResyncMode()) {
        if (garbleFifo_) {
            ULONG garbled = Load32(message.data());
            garbleFifo_(garbled);
            Store32(message.data(), garbled);
            garbleFifo_ = nullptr;
        }
        GateHold(port, std::move(message), sendNumber, true);
        return;
    }
    auto& fifo = command == 9 ? syserrFifo_ : priorityFifo_;
    if (FireFault(FAULT_PRIORITY_OVERFLOW) || fifo.size() >= kMaxFifoRecords) {
        // Lost, and reported as an overrun of the port's queue; a full SYSERR FIFO has no room
        // for the report.
        ++counters_.framesDropped;
        if (command != 9 || syserrFifo_.size() < kMaxFifoRecords) RaiseSyserr(ZIC_RECEIVE_QUEUE_OVERRUN, static_cast<UCHAR>(port));
        return;
    }
    if (garbleFifo_) {
        ULONG garbled = Load32(message.data());
        garbleFifo_(garbled);
        Store32(message.data(), garbled);
        garbleFifo_ = nullptr;
    }
    fifo.push_back(std::move(message));
    SetStatus(command == 9 ? ST_SYSERR_PENDING : ST_PRIORITY_PENDING);
}

// A resynchronisation's copy chunk. An IOP card relays it, descriptor and all, to the joining CE
// of the synchronisation it runs (command 5), only from the master's port and only to ports its
// inner control word names that are the joining CE's; the joining CE's card writes it into its
// CE's memory at the descriptor's address, only when it lies wholly in that CE's RAM and the
// card is not in a run of its own. Anything else is dropped and counted as a bad frame.
void Card::ArriveCopy(int port, std::span<const std::uint8_t> payload) {
    auto drop = [&] {
        ++counters_.framesBad;
        ++counters_.chunksDropped;
        ++links_[Index(port)].linkErrors;
    };
    if (role_ == Role::Iop) {
        if (syncMaster_ == 0 || syncJoining_ == 0 || port != syncMaster_) {
            drop();
            return;
        }
        const ULONG inner = Load32(payload.data() + 16);
        const PortList ports = PortsFor((inner >> 24) & 0xF);
        bool relayed = false;
        for (int p : ports) {
            if (p != syncJoining_) continue;  // the master's own copy, or a CE not joining
            relayed = true;
            ++counters_.relayed;
            // The chunk's link sequence, kept until the joining CE's card acknowledges it: a chunk
            // not sent, or not acknowledged, is lost to the joining CE's memory.
            const std::uint32_t seq = links_[Index(p)].nextSeq;
            if (!SendFrame(p, FRAME_COPY, payload)) relayLost_ = true;
            else if (timeouts_[0] != 0) relayUnacked_.insert(seq);
        }
        if (!relayed) drop();
        return;
    }
    const ULONG physical = Load32(payload.data() + 8);
    const ULONG length = Load32(payload.data() + 12) & kCopyLengthMask;
    const sim::PhysicalMemory* memory = machine_.physicalMemory();
    std::uint8_t* target = memory != nullptr && !InResyncMode() ? memory->RamBytes(physical, length) : nullptr;
    if (target == nullptr) {
        drop();
        return;
    }
    std::memcpy(target, payload.data() + kCopyDescriptorBytes, length);
    ++counters_.chunksWritten;
    counters_.chunkBytes += length;
}

void Card::ArriveData(int port, Arrived message, bool cut) {
    ULONG cw = Load32(message.data());
    const ULONG nibble = (cw >> 24) & 0xF;
    if (role_ == Role::Iop && nibble == 8) {
        if (portState_[Index(port)] != PORT_ACTIVE || (syncMaster_ != 0 && port != syncMaster_)) {
            // Not part of the compared stream: a CE not active, or the CE joining a synchronisation.
            ++counters_.framesDropped;
            return;
        }
        if (cut) {
            // A message that never completes cannot be compared; its twin times out.
            InputTimeout(port, 0, 0);
            return;
        }
        const int other = 3 - port;
        if (syncMaster_ == 0 && portState_[Index(other)] == PORT_ACTIVE && PortLinkLost(port)) {
            // A copy still on the cable when its CE's card lost power (or its cable or reset took
            // the link) comes after the loss was reported and its waiting copies dropped: it is
            // that CE's last words as well, which its twin never sends, and kept it would time out
            // as the twin's silence. Dropped as they were; the twin's copies wait on and name the
            // lost CE.
            ++counters_.framesDropped;
            return;
        }
        if (syncMaster_ == 0 && portState_[Index(other)] == PORT_ACTIVE) {
            CompareArrival(port, std::move(message));
            return;
        }
        cw = (cw & 0x0F7FFFFF) | (6u << 28);  // the single active CE's stream, not compared
    } else if (role_ == Role::Iop) {
        cw = (cw & 0x0F7FFFFF) | (5u << 28);  // one CE's own message
    } else {
        cw &= ~(1u << 23);
    }
    if (port == 2) cw |= 1u << 23;
    Store32(message.data(), cw);
    Place(port, std::move(message), port == 1 ? kCopyPort1 : kCopyPort2, cut);
}

void Card::Place(int q, Arrived message, ULONG copyBits, bool cut) {
    if (placedWatchForTest_) placedWatchForTest_(q, std::span<const std::uint8_t>(message.data(), message.size()));
    Window& w = windows_[q - 1];
    if (cut && !w.held.empty()) {
        InputTimeout(q, q, 0);  // it cannot wait for room: it never completes
        return;
    }
    if (!w.held.empty() || !PlaceInWindow(q, message, copyBits, cut)) {
        if (cut) {
            InputTimeout(q, q, 0);
            return;
        }
        if (w.held.size() >= kMaxHeldMessages) {
            ++counters_.framesDropped;
            RaiseSyserr(ZIC_RECEIVE_QUEUE_OVERRUN, static_cast<UCHAR>(q));
            return;
        }
        w.held.push_back(Held{message.Take(), copyBits});
    }
    FlowCheck(q);
    fabric_.GiveFrameBuffer(std::move(message.frame));  // placed: its bytes are in the window
}

bool Card::PlaceInWindow(int q, Arrived& message, ULONG copyBits, bool cut) {
    Window& w = windows_[q - 1];
    // A message whose rest never comes is posted only as a partial entry, and only when partial
    // receive notification is on; otherwise nothing of it reaches the queue.
    if (cut && !((features_ & 0x40000000u) != 0 && message.size() > kSlot)) {
        InputTimeout(q, q, 0);
        return true;
    }
    const ULONG size = (static_cast<ULONG>(message.size()) + kSlot - 1) & ~(kSlot - 1);
    if (w.used + size > kWindowSize) return false;
    Placed p;
    p.offset = w.writePos;
    p.size = size;
    p.copyBits = copyBits;
    p.length = static_cast<ULONG>(message.size());
    p.id = w.nextId++;
    std::copy_n(message.data(), std::min<std::size_t>(message.size(), p.head.size()), p.head.begin());
    if (garble_) {
        ULONG cw = Load32(p.head.data());
        garble_(cw, p.copyBits);
        Store32(p.head.data(), cw);
        garble_ = nullptr;
    }
    // With partial receive notification a message longer than one slot is posted as soon as its
    // first 36 bytes are in (the control word and all but the header's last word); the rest
    // follows at the link's rate.
    p.partial = (features_ & 0x40000000u) != 0 && message.size() > kSlot;
    p.arrived = p.partial ? kPartialPostBytes : p.length;
    WindowCopy(q, p.offset, std::span(message.data(), p.arrived));
    w.writePos = (w.writePos + size) & (kWindowSize - 1);
    w.used += size;
    const std::uint64_t id = p.id;
    const bool arriving = !cut && p.partial;
    // The rest comes from the frame's own buffer, which the placed message keeps until it is in.
    if (arriving) p.arriving = std::move(message);
    w.placed.push_back(std::move(p));
    PostEntry(q, w.placed.back());
    if (cut) {
        InputTimeout(q, q, id);
    } else if (arriving) {
        const Placed& placed = w.placed.back();
        ArriveStep(q, id, std::min<ULONG>(kArrivalHeadBytes, placed.length) - placed.arrived, std::exchange(arrivalStall_, 0));
    }
    return true;
}

// A partial message arrives a step at a time at the link's rate: the window fills and the
// entry's word 1 follows; the entry completes when the last byte is in. The first step ends at
// byte kArrivalHeadBytes, so that the header is seen complete as soon as the link has carried it;
// each later step moves up to kDmaChunkBytes.
void Card::ArriveStep(int q, std::uint64_t id, ULONG bytes, sim::TimeNs stall) {
    const std::uint64_t e = epoch_;
    world_.ScheduleAfter(stall + ByteTime(bytes), nullptr, [this, e, q, id, bytes] {
        if (e != epoch_ || !powered_) return;
        for (Placed& p : windows_[q - 1].placed) {
            if (p.id != id) continue;
            if (!p.partial) return;  // it failed meanwhile
            const ULONG n = std::min<ULONG>(bytes, p.length - p.arrived);
            WindowCopy(q, (p.offset + p.arrived) & (kWindowSize - 1), std::span(p.arriving.data() + p.arrived, n));
            p.arrived += n;
            if (p.arrived == p.length) {
                CompletePartial(q, id, false);
            } else {
                WriteEntryStatus(q, p);
                ArriveStep(q, id, std::min<ULONG>(kDmaChunkBytes, p.length - p.arrived));
            }
            return;
        }
    });
}

void Card::WindowCopy(int q, ULONG offset, std::span<const std::uint8_t> bytes) {
    const ULONG base = WindowBase(q);
    const ULONG first = std::min<ULONG>(static_cast<ULONG>(bytes.size()), kWindowSize - offset);
    std::memcpy(&memory_[base + offset], bytes.data(), first);
    std::memcpy(&memory_[base], bytes.data() + first, bytes.size() - first);
}

void Card::CompletePartial(int q, std::uint64_t id, bool failed) {
    Window& w = windows_[q - 1];
    for (Placed& p : w.placed) {
        if (p.id != id || !p.partial) continue;
        p.partial = false;
        p.failed = failed;
        if (failed) regs_[(q == 1 ? REG_CH1_STATUS : REG_CH2_STATUS) / 4] |= 1u << 30;
        WriteEntryStatus(q, p);
        // Its bytes are in the window, or never will be: the frame's buffer goes back for the next frame.
        fabric_.GiveFrameBuffer(std::move(p.arriving.frame));
        p.arriving = {};
        break;
    }
    if (pendingList_[q - 1] != 0 && !WaitsForPartial(q, pendingList_[q - 1])) {
        const ULONG list = pendingList_[q - 1];
        pendingList_[q - 1] = 0;
        rxBusy_[q - 1] = false;
        StartReceiveDmaList(q, list);
    }
}

void Card::FailPartials(int q) {
    std::vector<std::uint64_t> ids;
    for (const Placed& p : windows_[q - 1].placed) {
        if (p.partial) ids.push_back(p.id);
    }
    for (std::uint64_t id : ids) CompletePartial(q, id, true);
}

// The ports whose senders fill window q: on a comparing IOP card window 1 takes both CEs' stream.
Card::PortList Card::SendersOf(int q) const {
    PortList ports;
    ports.push_back(q);
    if (role_ == Role::Iop && q == 1 && portState_[0] == PORT_ACTIVE && portState_[1] == PORT_ACTIVE) ports.push_back(2);
    return ports;
}

void Card::FlowCheck(int q) {
    Window& w = windows_[q - 1];
    bool low = !w.held.empty() || kWindowSize - w.used < kXoffRoom;
    bool plenty = w.held.empty() && kWindowSize - w.used >= 2 * kXoffRoom;
    if (Gated()) {
        // What the card holds for its cuts must fit one window and its held-message limit; with
        // the queues restarted at each exchange (no feature 0x1000) only that counts.
        const GatePort& g = gate_[q - 1];
        const bool heldLow = g.data >= kMaxHeldMessages / 2 || g.dataBytes + 2 * kXoffRoom > kWindowSize;
        const bool heldPlenty = g.data < kMaxHeldMessages / 4 && g.dataBytes + 4 * kXoffRoom <= kWindowSize;
        if ((features_ & kFeatureDualLockstep) == 0) {
            low = heldLow;
            plenty = heldPlenty;
        } else {
            low = low || heldLow;
            plenty = plenty && heldPlenty;
        }
    }
    if (role_ == Role::Iop && q == 1) {
        // The copies held since a compare error are bound for a window (the staying CE's, in its
        // port's): each port's must fit one, with room to spare, and within the held limit.
        for (int i = 0; i < 2; ++i) {
            const std::size_t n = compareHeld_[i].size();
            const std::size_t bytes = compareHeldBytes_[i];
            low = low || n >= kComparedHeldMax / 2 || bytes + 2 * kXoffRoom > kWindowSize;
            plenty = plenty && n < kComparedHeldMax / 4 && bytes + 4 * kXoffRoom <= kWindowSize;
        }
    }
    for (int p : SendersOf(q)) {
        PortLink& l = links_[Index(p)];
        if (low && !l.xoffSent) {
            if (FireFault(FAULT_NO_XOFF)) continue;
            l.xoffSent = true;
            ++counters_.xoffSent;
            SendFrame(p, FRAME_XOFF, {});
        } else if (plenty && l.xoffSent) {
            if (FireFault(FAULT_NO_XON)) continue;
            l.xoffSent = false;
            ++counters_.xonSent;
            SendFrame(p, FRAME_XON, {});
        }
    }
}

void Card::ReadPointerMoved(int q) {
    Window& w = windows_[q - 1];
    const ULONG pointer = Load32(&memory_[kControlArea + (q == 1 ? CA_RQ1_READ_POINTER : CA_RQ2_READ_POINTER)]);
    const ULONG base = WindowBase(q);
    if (pointer < base || pointer >= base + kWindowSize) {
        ++counters_.framesBad;  // a read pointer outside the window moves nothing
        return;
    }
    const ULONG offset = (pointer - base) & (kWindowSize - 1);
    const ULONG consumed = (offset - w.readPos) & (kWindowSize - 1);
    while (!w.placed.empty()) {
        const Placed& p = w.placed.front();
        const ULONG at = (p.offset - w.readPos) & (kWindowSize - 1);
        if (consumed == 0 || at >= consumed) break;
        w.used -= p.size;
        w.placed.pop_front();
    }
    w.readPos = w.placed.empty() ? w.writePos : w.placed.front().offset;
    while (!w.held.empty()) {
        Arrived m(std::move(w.held.front().message));
        if (!PlaceInWindow(q, m, w.held.front().copyBits)) {
            w.held.front().message = std::move(m.frame);  // still no room: it stays first
            break;
        }
        w.held.pop_front();
    }
    FlowCheck(q);
}

void Card::CompareArrival(int port, Arrived message) {
    const int other = 3 - port;
    auto& mine = compareQueue_[Index(port)];
    auto& theirs = compareQueue_[Index(other)];
    if (theirs.empty()) {
        const std::uint64_t serial = ++compareSerial_[Index(port)];
        mine.push_back(Compared{std::move(message), serial});
        const std::uint64_t e = epoch_;
        world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[1]) * sim::kNsPerMs, nullptr, [this, e, port, serial] {
            if (e != epoch_ || !powered_) return;
            CompareTimeout(port, serial);
        });
        return;
    }
    Compared twin = std::move(theirs.front());
    theirs.pop_front();
    if (compareHalted_) {
        // After a compare error or time-out nothing more of the compared stream is entered until
        // the fault handler decides: the pair's copies wait behind their ports' discarded ones, so
        // that the CE that stays goes on in the order it sent (entered ahead of the discarded
        // copy, a later message reached the transport out of sequence and was lost). The pairing
        // goes on, so that a compare started afresh (command 9) pairs the two streams as before.
        HoldCompared(port, message.Take());
        HoldCompared(other, twin.message.Take());
        return;
    }
    Arrived& first = port == 1 ? message : twin.message;
    const Arrived& second = port == 1 ? twin.message : message;
    if (first.SameBytes(second) && !FireFault(FAULT_COMPARE)) {
        ++counters_.compared;
        Arrived m = std::move(first);
        Store32(m.data(), (Load32(m.data()) & 0x0F7FFFFF) | (6u << 28));
        Place(1, std::move(m), kCopyPort1 | kCopyPort2);
        fabric_.GiveFrameBuffer(std::move(port == 1 ? twin.message.frame : message.frame));  // the other copy's buffer
        return;
    }
    ++counters_.compareErrors;
    // Which copies fail their own header sum: the card marks them for the fault handler.
    UCHAR checksumBits = 0;
    const Arrived* copies[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const auto& c = *copies[i];
        if (c.size() >= 40 && !ZeroSumValid(std::span(c.data() + 4, 36))) checksumBits |= static_cast<UCHAR>(1 << i);
    }
    // Both copies are held, not lost: the fault handler's removal of one CE lets the other's go on.
    std::vector<std::uint8_t> firstCopy = first.Take();
    std::vector<std::uint8_t> secondCopy = port == 1 ? twin.message.Take() : message.Take();
    HoldCompared(1, std::move(firstCopy));
    HoldCompared(2, std::move(secondCopy));
    compareHalted_ = true;
    RaiseSyserr(ZIC_COMPARE, 3, CompareStateOf(number_, kCompareCopyThere), checksumBits, 1);
}

void Card::CompareTimeout(int port, std::uint64_t serial) {
    auto& mine = compareQueue_[Index(port)];
    if (mine.empty() || mine.front().serial != serial) return;
    std::vector<std::uint8_t> message = mine.front().message.Take();
    mine.pop_front();
    if (compareHalted_) {
        HoldCompared(port, std::move(message));  // reported already: the fault handler is deciding
        return;
    }
    ++counters_.compareTimeouts;
    HoldCompared(port, std::move(message));
    compareHalted_ = true;
    // The record is about the CE whose copy did not come: its link, its card as the source, and
    // this IOP's compare state naming it, in this IOP's byte only (the other IOP's card reports
    // what it found itself). The fault handler blames this IOP's way in from that CE; with the
    // other IOP's time-out on the same CE the two ways in combine into that CE's transmitter, and a
    // copy lost on one cable stays that link's fault. The copy that came is held for its CE.
    const int silent = 3 - port;
    const ULONG missing = silent == 1 ? kCompareCe1Missing : kCompareCe2Missing;
    RaiseSyserr(ZIC_COMPARE_TMO, 3, CompareStateOf(number_, missing), 0, silent);
}

void Card::HoldCompared(int port, std::vector<std::uint8_t> message) {
    auto& held = compareHeld_[Index(port)];
    if (held.size() >= kComparedHeldMax) {
        ++counters_.framesDropped;
        fabric_.GiveFrameBuffer(std::move(message));
        return;
    }
    compareHeldBytes_[Index(port)] += (message.size() + kSlot - 1) & ~std::size_t{kSlot - 1};
    held.push_back(std::move(message));
    FlowCheck(1);  // held copies are bound for a window: their senders are stopped in time
}

void Card::DropCompared() {
    for (int i = 0; i < 2; ++i) {
        compareQueue_[i].clear();
        compareHeld_[i].clear();
        compareHeldBytes_[i] = 0;
    }
    compareHalted_ = false;
    if (role_ == Role::Iop) {
        for (int q = 1; q <= 2; ++q) FlowCheck(q);
    }
}

void Card::ReleaseCompared(int survivor) {
    std::deque<std::vector<std::uint8_t>> held = std::move(compareHeld_[Index(survivor)]);
    for (Compared& c : compareQueue_[Index(survivor)]) held.push_back(c.message.Take());
    DropCompared();
    for (std::vector<std::uint8_t>& m : held) {
        Store32(m.data(), (Load32(m.data()) & 0x0F7FFFFF) | (6u << 28) | (survivor == 2 ? 1u << 23 : 0u));
        Place(survivor, std::move(m), survivor == 1 ? kCopyPort1 : kCopyPort2);
    }
}

// ---------------------------------------------------------------------------------------------
// SYSERR records of the card

ULONG Card::CableStatus() const {
    ULONG s = powered_ ? 0x8u : 0u;
    for (int p = 1; p <= 2; ++p) {
        const PortLink& l = links_[Index(p)];
        auto [peer, peerPort] = fabric_.Peer(*this, p);
        (void)peerPort;
        const bool cabled = peer != nullptr && !l.cableGone;
        const unsigned shift = p == 1 ? 4 : 6;
        if (!cabled) {
            // Without the cable the card sees nothing of the peer: the port reads "cable gone"
            // with the power bit set and no reset, never power or reset news it cannot have.
            s |= 3u << shift;
            continue;
        }
        if (peer->powered_ && !l.peerPowerGone) s |= 1u << (shift + 1);
        if (l.peerReset) s |= 1u << (p == 1 ? 8 : 9);
    }
    return s;
}

void Card::FillStatusBlock(std::uint8_t* block) const {
    std::memset(block, 0, ZicStatusBlock::kSize);
    Store32(block + 4, ElementCode() | CableStatus());
    Store32(block + 8, (portState_[0] << 16) | (portState_[1] << 18) | (static_cast<ULONG>(freeze_.active) << 22));
    Store32(block + 12, FreezeFields());
    ULONG connected = 0;
    for (int p = 1; p <= 2; ++p) {
        if (fabric_.Peer(*this, p).first != nullptr && !links_[Index(p)].cableGone) connected |= static_cast<ULONG>(p);
    }
    Store32(block + 16, connected);
}

void Card::RaiseSyserr(USHORT kind, UCHAR portsInvolved, ULONG compareStates, UCHAR checksumBits, int linkPort) {
    ++counters_.syserrs;
    std::vector<std::uint8_t> record(4 + SyserrRecord::kSize, 0);
    std::uint8_t* body = record.data() + 4;
    const int port = linkPort != 0 ? linkPort : ((portsInvolved & 1) ? 1 : ((portsInvolved & 2) ? 2 : 0));
    // A record about a link names that port in its control word (bit 23 for port 2), as a record
    // that came through the link would: its reader takes the link as the record's path. A record
    // about the card alone names no port and carries only the card's own block.
    ULONG cw = (9u << 28) | static_cast<ULONG>(SyserrRecord::kSize / 4);
    if (port != 0) cw |= static_cast<ULONG>(port) << 24 | (port == 2 ? 1u << 23 : 0u);
    Store32(record.data(), cw);
    body[4] = static_cast<std::uint8_t>(kind);
    body[5] = static_cast<std::uint8_t>(kind >> 8);
    body[6] = portsInvolved;
    // Blocks: the source, the CE's card and the receiving IOP's card. The compare is the CEs'
    // fault, not the card's: an IOP card's compare record has the CE card of the link as source.
    Card* peer = port != 0 ? fabric_.Peer(*this, port).first : nullptr;
    const bool compare = kind == ZIC_COMPARE || kind == ZIC_COMPARE_TMO;
    const Card* source = compare && role_ == Role::Iop ? peer : this;
    if (source != nullptr && source->powered_) source->FillStatusBlock(body + ZicStatusBlock::kBodyOffsets[0]);
    if (port == 0 && role_ == Role::Ce && powered_) {
        // A CE card's record about itself: the card is also the CE's adapter.
        FillStatusBlock(body + ZicStatusBlock::kBodyOffsets[1]);
    }
    if (port != 0) {
        const Card* ce = role_ == Role::Ce ? this : peer;
        const Card* iop = role_ == Role::Iop ? this : peer;
        if (ce != nullptr && ce->powered_) ce->FillStatusBlock(body + ZicStatusBlock::kBodyOffsets[1]);
        if (iop != nullptr && iop->powered_ && role_ == Role::Iop) {
            iop->FillStatusBlock(body + ZicStatusBlock::kBodyOffsets[2]);
        }
    }
    body[476] = static_cast<std::uint8_t>(compareStates);
    body[477] = static_cast<std::uint8_t>(compareStates >> 8);
    body[480] = checksumBits;
    ZeroSumSeal(std::span(body, SyserrRecord::kSize), 0);
    // A link that stays down raises the same report at every retry: the timeline shows the first
    // and counts the rest, for the end of the run. The line is the machine's own: it names the
    // kind and the port the record is about.
    const std::size_t reportSlot = port == 1 || port == 2 ? static_cast<std::size_t>(port) : 0;
    const bool repeat = lastReport_[reportSlot] == kind;
    lastReport_[reportSlot] = kind;
    if (repeat) {
        ++repeatedReports_[{port, kind}];
    } else {
        const char* kindName = SyserrKindName(kind);
        machine_.Note("ZIC SYSERR " + std::to_string(kind) + (kindName != nullptr ? std::string(" ") + kindName : std::string()) +
                      (port != 0 ? " on port " + std::to_string(port) : std::string(" on the card")));
    }
    if (role_ == Role::Ce) {
        // A CE card's records go to the IOPs too, as SYSERR packets through every port that can
        // carry them; each receiving IOP card adds its own block.
        std::vector<std::uint8_t> out = SyserrPacket(cw | 3u << 24, std::span(body, SyserrRecord::kSize));
        for (int p : PortsFor(3)) SendFrame(p, FRAME_PRIORITY, out);
    } else {
        // On an IOP card every record in the FIFO is a SYSERR packet, as those from the CEs are.
        record = SyserrPacket(cw, std::span(body, SyserrRecord::kSize));
    }
    if (syserrFifo_.size() >= kMaxFifoRecords) return;
    syserrFifo_.push_back(std::move(record));
    SetStatus(ST_SYSERR_PENDING);
}

std::vector<std::uint8_t> Card::SyserrPacket(ULONG cw, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> packet(4 + PacketHeader::kSize + body.size(), 0);
    cw = (cw & 0xFFFF0000u) | static_cast<ULONG>((PacketHeader::kSize + body.size()) / 4);
    Store32(packet.data(), cw);
    PacketHeader h;
    h.kind = PACKET_KIND_SYSERR;
    h.length = static_cast<ULONG>(body.size());
    h.SealHeaderChecksum();
    h.Encode(std::span(packet.data() + 4, PacketHeader::kSize));
    std::memcpy(packet.data() + 4 + PacketHeader::kSize, body.data(), body.size());
    return packet;
}

void Card::AddOwnBlock(std::vector<std::uint8_t>& record, std::size_t block) const {
    // Only a card record as a card sends it has a place for this card: a SYSERR packet with a
    // sound header, a full body of a card kind, and no body checksum in its header (which the
    // block would break).
    if (record.size() != 4 + PacketHeader::kSize + SyserrRecord::kSize) return;
    const std::span<const std::uint8_t> header(record.data() + 4, PacketHeader::kSize);
    PacketHeader h;
    if (!PacketHeaderChecksumValid(header) || PacketHeader::Decode(header, &h) != STATUS_SUCCESS ||
        h.kind != PACKET_KIND_SYSERR || h.length != SyserrRecord::kSize || h.bodyChecksum != 0) {
        return;
    }
    std::uint8_t* body = record.data() + 4 + PacketHeader::kSize;
    const USHORT kind = static_cast<USHORT>(body[4] | body[5] << 8);
    if (!SyserrKindIsZicCard(kind)) return;
    FillStatusBlock(body + ZicStatusBlock::kBodyOffsets[block]);
    ZeroSumSeal(std::span(body, SyserrRecord::kSize), 0);
}

void Card::PortEvent(int port) {
    // The loss is reported here; what was in flight on the port is not reported again.
    ForgetUnacknowledged(port);
    FailPartials(port);
    GateForget(port);
    // On an IOP card the copies that came on the lost link and still wait for their twin are
    // dropped: their CE is lost to this card, and what it sent last (a crashing CE's own last
    // message, which its twin never sends) must not time out as its twin's silence and blame the
    // CE that goes on. The survivor's copies wait on; one whose twin does not come names the lost CE.
    if (role_ == Role::Iop) compareQueue_[Index(port)].clear();
    // An IOP card loses communication with each CE it loses; a CE card only when it has no IOP
    // left, so that one IOP's loss does not stop the CE that the other IOP still serves.
    if (role_ != Role::Ce || EveryPortInUseLost()) SetStatus(ST_LOSS_OF_COMM);
    RaiseSyserr(ZIC_FH_ATTENTION, static_cast<UCHAR>(port));
    if (role_ == Role::Ce) FreezeHolderLost(port);
    FirmwareLinksChanged();
}

// ---------------------------------------------------------------------------------------------
// The card's firmware side

bool Card::FirmwareLinkUp(int port) const {
    if (role_ != Role::Ce || !powered_ || (port != 1 && port != 2) || portState_[Index(port)] == PORT_DISABLED) return false;
    return LinkCanCarry(port);
}

void Card::SetFirmwareLinkNotify(std::function<void(int, bool)> notify) {
    firmwareNotify_ = std::move(notify);
    // Told from now on of changes to what the links are now.
    for (int p = 1; p <= 2; ++p) firmwareUp_[Index(p)] = FirmwareLinkUp(p);
}

void Card::FirmwareLinksChanged() {
    for (int p = 1; p <= 2; ++p) {
        const bool up = FirmwareLinkUp(p);
        if (up == firmwareUp_[Index(p)]) continue;
        firmwareUp_[Index(p)] = up;
        // The notified firmware may change what the card holds: a copy, so that it may also
        // set another notifier or none.
        if (firmwareNotify_) {
            const std::function<void(int, bool)> notify = firmwareNotify_;
            notify(p, up);
        }
    }
}

bool Card::FirmwareSendPriority(int port, std::span<const std::uint8_t> message) {
    if (role_ != Role::Ce || !powered_ || (port != 1 && port != 2) || portState_[Index(port)] == PORT_DISABLED) return false;
    if (message.size() < 4 || message.size() > kCommandDataSize) return false;
    const ULONG cw = Load32(message.data());
    if ((cw >> 28) != 4 || ((cw & 0xFFFF) + 1) * 4 != message.size()) return false;
    return SendFrame(port, FRAME_PRIORITY, message);
}

void Card::FirmwareSetBootPort(ULONG port) {
    if (port == 1 || port == 2) Store32(&memory_[kControlArea + CA_ADAPTER_INFO], port);
}

// ---------------------------------------------------------------------------------------------
// The freeze of the CE links (IOP commands 7, 8 and 10)
//
// The IOP card asks each active CE card to hold its host's data stream; each CE card holds it at
// once (between messages) and answers. The IOP card shows the freeze complete only when every CE
// it asked has answered, so that a status block never shows part of the answers. Release (10) and
// cancel (8) tell the CE cards to go on. Time-out 3 bounds each step that waits on a peer.

void Card::ClearFreeze() {
    const std::uint64_t serial = freeze_.serial + 1;
    freeze_ = FreezeState{};
    freeze_.serial = serial;
    if (role_ == Role::Ce) TrySendHeld();  // the host's stream goes on
}

ULONG Card::CommandFreeze() {
    if (freeze_.pending || freeze_.frozen || freeze_.releasing) return 5;
    UCHAR ports = 0;
    for (int p = 1; p <= 2; ++p) {
        if (portState_[Index(p)] == PORT_ACTIVE) ports |= static_cast<UCHAR>(p);
    }
    if (ports == 0) return 5;
    ClearFreeze();
    freeze_.active = freeze_.requested = freeze_.waiting = ports;
    freeze_.pending = true;
    std::uint8_t word[4];
    Store32(word, FREEZE_MSG_REQUEST);
    for (int p = 1; p <= 2; ++p) {
        if (ports & p) SendFrame(p, FRAME_FREEZE, word);
    }
    if (timeouts_[2] != 0) {
        const std::uint64_t e = epoch_, serial = freeze_.serial;
        world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[2]) * sim::kNsPerMs, nullptr, [this, e, serial] {
            if (e != epoch_ || !powered_) return;
            FreezeResponseTimeout(serial);
        });
    }
    return 1;
}

void Card::FreezeResponseTimeout(std::uint64_t serial) {
    if (serial != freeze_.serial || !freeze_.pending) return;
    // The freeze stays asked for (the host cancels it); the CEs that did not answer are named.
    RaiseSyserr(ZIC_IOP_FREEZE_PROTOCOL, static_cast<UCHAR>(freeze_.requested & ~freeze_.got));
}

ULONG Card::CommandRelease(bool cancel) {
    if (cancel && !freeze_.pending) return 5;
    if (!freeze_.pending && !freeze_.frozen) return 1;  // nothing held: releasing is harmless
    freeze_.pending = freeze_.frozen = false;
    freeze_.waiting = 0;
    if (freeze_.answered == 0) freeze_.answered = freeze_.requested;  // a cancel releases every CE asked
    std::uint8_t word[4];
    Store32(word, cancel ? FREEZE_MSG_CANCEL : FREEZE_MSG_RELEASE);
    for (int p = 1; p <= 2; ++p) {
        if ((freeze_.answered & p) && SendFrame(p, FRAME_FREEZE, word)) freeze_.released |= static_cast<UCHAR>(p);
    }
    if (freeze_.released == freeze_.answered) {
        ClearFreeze();
        return 1;
    }
    // A release that could not leave (its link is down) is tried once more at time-out 3 and
    // then reported: that CE stays held until its own card gives up.
    freeze_.releasing = true;
    freeze_.cancelled = cancel;
    const std::uint64_t e = epoch_, serial = freeze_.serial;
    world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[2]) * sim::kNsPerMs, nullptr, [this, e, serial] {
        if (e != epoch_ || !powered_) return;
        ReleaseTimeout(serial);
    });
    return 1;
}

void Card::ReleaseTimeout(std::uint64_t serial) {
    if (serial != freeze_.serial || !freeze_.releasing) return;
    std::uint8_t word[4];
    Store32(word, freeze_.cancelled ? FREEZE_MSG_CANCEL : FREEZE_MSG_RELEASE);
    for (int p = 1; p <= 2; ++p) {
        if ((freeze_.answered & ~freeze_.released & p) && SendFrame(p, FRAME_FREEZE, word)) {
            freeze_.released |= static_cast<UCHAR>(p);
        }
    }
    const UCHAR unreleased = freeze_.answered & ~freeze_.released;
    if (unreleased != 0) RaiseSyserr(ZIC_FREEZE_RELEASE_TMO, unreleased);
    ClearFreeze();
}

void Card::FreezeArrival(int port, ULONG op) {
    const UCHAR bit = static_cast<UCHAR>(port);
    std::uint8_t word[4];
    if (role_ == Role::Ce) {
        if (op == FREEZE_MSG_REQUEST) {
            if (FireFault(FAULT_DROP_FREEZE_REQUEST)) return;
            freeze_.active |= bit;
            freeze_.requested |= bit;
            freeze_.answered |= bit;
            freeze_.waiting |= bit;
            ++links_[Index(port)].holderLost;  // a fresh hold: an earlier loss no longer applies
            Store32(word, FREEZE_MSG_RESPONSE);
            SendFrame(port, FRAME_FREEZE, word);
        } else if (op == FREEZE_MSG_RELEASE || op == FREEZE_MSG_CANCEL) {
            if (!(freeze_.requested & bit)) {
                // A release from an IOP that holds nothing; a cancel may find nothing held.
                if (op == FREEZE_MSG_RELEASE) RaiseSyserr(ZIC_CE_FREEZE_PROTOCOL, bit);
                return;
            }
            if (FireFault(FAULT_DROP_FREEZE_RELEASE)) return;
            const UCHAR keep = static_cast<UCHAR>(~bit);
            freeze_.active &= keep;
            freeze_.requested &= keep;
            freeze_.answered &= keep;
            freeze_.waiting &= keep;
            if (freeze_.waiting == 0) ClearFreeze();
        } else {
            RaiseSyserr(ZIC_CE_FREEZE_PROTOCOL, bit);
        }
        return;
    }
    if (op == FREEZE_MSG_HELD_AS_TWIN) {
        // A CE card that came up as its twin's copy, held as the twin is: this card's freeze of the
        // twin holds it too, and its release reaches both; with nothing held here it goes on now.
        const UCHAR twin = static_cast<UCHAR>(3 & ~bit);
        if ((freeze_.frozen || freeze_.pending) && !freeze_.releasing && (freeze_.requested & twin) != 0) {
            freeze_.active |= bit;
            freeze_.requested |= bit;
            freeze_.got |= bit;
            freeze_.twins |= bit;
            if (freeze_.frozen) freeze_.answered |= bit;
        } else {
            Store32(word, FREEZE_MSG_RELEASE);
            SendFrame(port, FRAME_FREEZE, word);
        }
        return;
    }
    if (op != FREEZE_MSG_RESPONSE || !freeze_.pending || !(freeze_.requested & bit) || (freeze_.got & bit)) {
        RaiseSyserr(ZIC_IOP_FREEZE_PROTOCOL, bit);  // an answer nobody asked for
        return;
    }
    if (FireFault(FAULT_DROP_FREEZE_RESPONSE)) return;
    freeze_.got |= bit;
    if (freeze_.got == freeze_.requested) {
        freeze_.answered = freeze_.requested;
        freeze_.waiting = 0;
        freeze_.pending = false;
        freeze_.frozen = true;
    }
}

void Card::FreezeHolderLost(int port) {
    if (role_ == Role::Iop) {
        // The reset CE card holds nothing any more: it leaves this card's freeze quietly.
        if (!(freeze_.requested & port)) return;
        const UCHAR keep = static_cast<UCHAR>(~port);
        freeze_.active &= keep;
        freeze_.requested &= keep;
        freeze_.answered &= keep;
        freeze_.released &= keep;
        freeze_.waiting &= keep;
        freeze_.got &= keep;
        freeze_.twins &= keep;
        if (freeze_.requested == 0) {
            ClearFreeze();
        } else if (freeze_.pending && freeze_.got == freeze_.requested) {
            freeze_.answered = freeze_.requested;
            freeze_.waiting = 0;
            freeze_.pending = false;
            freeze_.frozen = true;
        }
        return;
    }
    if (!(freeze_.requested & port)) return;
    // The IOP card holding this CE can no longer release it: after time-out 3 the card reports
    // its host's wait and lets the stream go on.
    const std::uint64_t e = epoch_, generation = ++links_[Index(port)].holderLost;
    world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[2]) * sim::kNsPerMs, nullptr, [this, e, port, generation] {
        if (e != epoch_ || !powered_) return;
        if (links_[Index(port)].holderLost != generation || !(freeze_.requested & port)) return;
        RaiseSyserr(ZIC_FREEZE_RESPONSE_TMO, freeze_.waiting);
        const UCHAR keep = static_cast<UCHAR>(~port);
        freeze_.active &= keep;
        freeze_.requested &= keep;
        freeze_.answered &= keep;
        freeze_.waiting &= keep;
        if (freeze_.waiting == 0) ClearFreeze();
    });
}

// ---------------------------------------------------------------------------------------------
// CE synchronisation (IOP command 5): operand (joining port << 8) | master port.

void Card::StartSync(ULONG operand) {
    syncMaster_ = static_cast<int>(operand & 0xFF);
    syncJoining_ = static_cast<int>((operand >> 8) & 0xFF);
    relayUnacked_.clear();
    relayLost_ = false;
    // What waits for a twin now: the master's messages go on alone, the joining CE's are dropped.
    ReleaseCompared(syncMaster_);
}

// ---------------------------------------------------------------------------------------------
// Fault insertion: operand id | mode << 8 | parameter << 16 | target << 24. On an IOP card a
// target of 1 or 2 names the CE card on that port, to which the fault is forwarded; mode 2 arms
// the fault until id 1 clears it, any other mode once. An id the card does not know, or a
// fault-mask bit above 63, is refused (4) and changes nothing.

bool Card::KnownFault(ULONG operand) {
    switch (static_cast<UCHAR>(operand)) {
    case FAULT_SET_FIST_BIT:
    case FAULT_CLEAR_FIST_BIT: return ((operand >> 16) & 0xFF) <= 63;
    case FAULT_CLEAR_ALL: case FAULT_HANG: case FAULT_FORCE_WARNING: case FAULT_FORCE_ERROR:
    case FAULT_DROP_FREEZE_REQUEST: case FAULT_DROP_FREEZE_RESPONSE: case FAULT_DROP_FREEZE_RELEASE:
    case FAULT_PRIORITY_OVERFLOW: case FAULT_SILENT_TRANSMITTER: case FAULT_PORT_TRANSITION:
    case FAULT_PCI_RECEIVE_DMA: case FAULT_PCI_SEND_DMA: case FAULT_PCI_HOST_ACCESS:
    case FAULT_COMPARE: case FAULT_DATA_CRC: case FAULT_FRAMING: case FAULT_HEADER_CRC: case FAULT_REFNUM:
    case FAULT_CUT_TRANSMITTER: case FAULT_DROP_ACK: case FAULT_NO_XOFF: case FAULT_NO_XON:
    case FAULT_CLEAR_FIST_ALL: return true;
    default: return false;
    }
}

ULONG Card::InsertFault(ULONG operand) {
    if (!KnownFault(operand)) return 4;
    faultIds_.push_back(operand);
    const UCHAR target = static_cast<UCHAR>(operand >> 24) & 3;
    if (role_ == Role::Iop && target != 0) {
        std::uint8_t word[4];
        Store32(word, operand & 0x00FFFFFF);
        for (int p = 1; p <= 2; ++p) {
            if (target & p) SendFrame(p, FRAME_FAULT, word);
        }
        return 1;
    }
    ArmFault(operand);
    return 1;
}

void Card::ArmFault(ULONG operand) {
    if (!KnownFault(operand)) return;
    if (role_ == Role::Ce && std::find(faultIds_.begin(), faultIds_.end(), operand) == faultIds_.end()) {
        faultIds_.push_back(operand);
    }
    const UCHAR id = static_cast<UCHAR>(operand);
    const ULONG mode = (operand >> 8) & 0xFF;
    const bool solid = mode == 2;
    const ULONG bit = (operand >> 16) & 0xFF;
    std::uint8_t* ca = &memory_[kControlArea];
    // The fault-insertion masks (armed at 0x48, persistent at 0x50, 64 bits each) belong to the
    // software on the card's host; the card only sets and clears their bits.
    auto maskBit = [&](ULONG at, bool set) {
        std::uint8_t* word = ca + at + (bit >= 32 ? 4 : 0);
        const ULONG b = 1u << (bit & 31);
        Store32(word, set ? (Load32(word) | b) : (Load32(word) & ~b));
    };
    switch (id) {
    case FAULT_CLEAR_ALL: armedFaults_.clear(); break;
    case FAULT_FORCE_WARNING: RaiseSyserr(ZIC_INTERNAL_WARNING, 0); break;
    case FAULT_FORCE_ERROR: RaiseSyserr(ZIC_INTERNAL_ERROR, 0); break;
    case FAULT_SET_FIST_BIT:
        maskBit(CA_FIST_ARMED, true);
        if (solid) maskBit(CA_FIST_PERSISTENT, true);
        break;
    case FAULT_CLEAR_FIST_BIT:
        maskBit(CA_FIST_ARMED, false);
        maskBit(CA_FIST_PERSISTENT, false);
        break;
    case FAULT_CLEAR_FIST_ALL:
        std::memset(ca + CA_FIST_ARMED, 0, 8);
        std::memset(ca + CA_FIST_PERSISTENT, 0, 8);
        break;
    default: armedFaults_[id] = solid; break;
    }
}

bool Card::FireFault(UCHAR id) {
    auto it = armedFaults_.find(id);
    if (it == armedFaults_.end()) return false;
    if (!it->second) armedFaults_.erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Input time-out (time-out 5): a message whose rest never comes. Entry `id` of window q, when it
// was posted partial, ends with the packet-error bit; the card reports the port's input failure.

void Card::InputTimeout(int port, int q, std::uint64_t id) {
    if (timeouts_[4] == 0) return;  // the check is off: the message stays as it is
    const std::uint64_t e = epoch_;
    world_.ScheduleAfter(static_cast<sim::TimeNs>(timeouts_[4]) * sim::kNsPerMs, nullptr, [this, e, port, q, id] {
        if (e != epoch_ || !powered_) return;
        ++counters_.inputTimeouts;
        ++links_[Index(port)].linkErrors;
        if (id != 0) CompletePartial(q, id, true);
        RaiseSyserr(ZIC_GENERAL_PROTOCOL, static_cast<UCHAR>(port));
    });
}

// ---------------------------------------------------------------------------------------------
// Metacontrol exchange (doorbell 1). Twin CE cards swap their two words: each card's agreed words
// are its twin's words as the twin sent them. A card whose twin is not exchanging (absent,
// without power, stopped, or not exchanging within time-out 2) completes alone, with its own
// words as the agreed ones; a twin that started an exchange is waited for up to time-out 2.

bool Card::TwinExchanging(const Card& twin) const {
    if (&twin == this || !twin.powered_ || !twin.machine_.IsRunning()) return false;
    if (twin.metaPending_) return true;
    // The twin's processor may run ahead of this one's: an exchange it started at a later instant
    // than now is recent, not one time-out 2 ago (the difference taken unsigned would wrap).
    const sim::TimeNs now = world_.Now();
    return twin.metaSeen_ && (twin.metaLastAt_ >= now || now - twin.metaLastAt_ <= static_cast<sim::TimeNs>(timeouts_[1]) * sim::kNsPerMs);
}

void Card::StartMetacontrol() {
    const std::uint8_t* ca = &memory_[kControlArea];
    metaWords_[0] = Load32(ca + CA_META_OWN);
    metaWords_[1] = Load32(ca + CA_META_OWN + 4);
    metaPending_ = true;
    metaSeen_ = true;
    metaLastAt_ = world_.Now();
    // The cut of a gated card is taken from what it holds now; what arrives later waits.
    for (GatePort& g : gate_) g.atStart = g.held.size();
    cutPriorityLeft_ = 0;
    ++metaSerial_;
    WriteStateArea();
    // In a resynchronisation's run an exchange does not complete: it waits for the run's end.
    if (!InResyncMode()) ScheduleMetacontrol();
}

void Card::ScheduleMetacontrol() {
    const std::uint64_t e = epoch_, serial = metaSerial_;
    Card* waiting = nullptr;
    bool twinAround = false;
    for (int c = 1; role_ == Role::Ce && c <= 3; ++c) {
        Card* twin = fabric_.CeCard(c);
        if (twin == nullptr || !TwinExchanging(*twin)) continue;
        twinAround = true;
        // A twin still in its run is waited for: it completes with this card once its run ends.
        if (twin->metaPending_ && !twin->InResyncMode() && waiting == nullptr) waiting = twin;
    }
    if (waiting != nullptr) {
        // The words cross through the IOP cards: two cable hops.
        const std::uint64_t te = waiting->epoch_, tserial = waiting->metaSerial_;
        world_.ScheduleAfter(2 * fabric_.latency() + kCommandTimeNs, nullptr, [this, e, serial, waiting, te, tserial] {
            if (e != epoch_ || serial != metaSerial_ || !powered_ || !metaPending_ || InResyncMode()) return;
            const bool twinStill = te == waiting->epoch_ && tserial == waiting->metaSerial_ && waiting->powered_ &&
                                   waiting->metaPending_ && !waiting->InResyncMode();
            AgreeMetacontrol(twinStill ? waiting : nullptr);
        });
        return;
    }
    // A twin that has not exchanged lately is given a short while to come (twins in lockstep
    // start their exchanges microseconds apart); one that has is waited for up to time-out 2.
    bool twinIdle = false;
    for (int c = 1; !twinAround && role_ == Role::Ce && c <= 3; ++c) {
        const Card* twin = fabric_.CeCard(c);
        twinIdle |= twin != nullptr && twin != this && twin->powered_ && twin->machine_.IsRunning();
    }
    const sim::TimeNs wait = twinAround ? static_cast<sim::TimeNs>(timeouts_[1]) * sim::kNsPerMs
                                        : (twinIdle ? kMetaGatherNs : kCommandTimeNs);
    world_.ScheduleAfter(wait, nullptr, [this, e, serial] {
        if (e != epoch_ || serial != metaSerial_ || !powered_ || !metaPending_ || InResyncMode()) return;
        AgreeMetacontrol(nullptr);
    });
}

// The compressed counts of an exchange's words: send (word 1 bits 27-31), port-1 receive
// (word 0 bits 0-4) and port-2 receive (word 0 bits 5-9).
std::array<ULONG, 3> Card::MetaCounts(const ULONG words[2]) {
    return {words[1] >> 27 & 0x1F, words[0] & 0x1F, words[0] >> 5 & 0x1F};
}

void Card::AgreeMetacontrol(Card* twin) {
    bool diverged = false;
    std::array<ULONG, 3> counts = MetaCounts(metaWords_);
    if (twin != nullptr) {
        diverged = twin->metaWords_[0] != metaWords_[0] || twin->metaWords_[1] != metaWords_[1];
        // Work both CEs can deliver: the smaller of each pair of counts (an encoder's codes
        // order as the counts they stand for).
        const std::array<ULONG, 3> theirs = MetaCounts(twin->metaWords_);
        for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = std::min(counts[i], theirs[i]);
    }
    // Virtual time since the previous completion, in units of 100 us, computed once for the
    // pair: from the later of the two cards' previous completions (since its reset for the
    // first), with that card's remainder below one unit carried in; both keep the new
    // remainder, and a time past 16 bits carries the rest. So the fields add up to the time
    // that passed.
    const sim::TimeNs now = world_.Now();
    sim::TimeNs from = metaCompletedAt_, carry = metaCarry_;
    if (twin != nullptr && twin->metaCompletedAt_ > from) {
        from = twin->metaCompletedAt_;
        carry = twin->metaCarry_;
    }
    constexpr sim::TimeNs kUnit = 100 * sim::kNsPerUs;
    const sim::TimeNs total = now - from + carry;
    const sim::TimeNs units = std::min<sim::TimeNs>(total / kUnit, 0xFFFF);
    const sim::TimeNs rest = total - units * kUnit;
    // Gated cards deliver their cuts: agreed by the pair when both gate, else each alone.
    const bool pairGated = twin != nullptr && Gated() && twin->Gated();
    for (int port = 1; port <= 2; ++port) {
        if (pairGated) {
            AgreeCut(*this, twin, port);
            continue;
        }
        if (Gated()) AgreeCut(*this, nullptr, port);
        if (twin != nullptr && twin->Gated()) AgreeCut(*twin, nullptr, port);
    }
    Card* sides[2] = {this, twin};
    for (Card* c : sides) {
        if (c == nullptr) continue;
        // Each side receives the other's words as they were sent; alone, its own.
        const Card* other = twin == nullptr ? c : (c == this ? twin : this);
        c->metaPending_ = false;
        ++c->metaSerial_;
        std::uint8_t* ca = &c->memory_[kControlArea];
        ULONG agreed[2] = {other->metaWords_[0], other->metaWords_[1]};
        if (twin == nullptr && c->scriptedTwinForTest_) c->scriptedTwinForTest_(c->metaWords_, agreed);
        Store32(ca + CA_META_AGREED, agreed[0]);
        Store32(ca + CA_META_AGREED + 4, agreed[1]);
        if (twin != nullptr) ++c->counters_.metaTwin;
        else ++c->counters_.metaAlone;
        if (diverged) ++c->counters_.divergences;
        c->metaCompletedAt_ = now;
        c->metaCarry_ = rest;
        // A completion is the card's latest exchange as a start is: a twin card waits for it at
        // its next start. An exchange held open through a resynchronisation's run started long
        // before it completes, and both cards of the new pair would otherwise take each other
        // for idle at their first exchange after the run and complete it alone, a quantum apart.
        c->metaSeen_ = true;
        if (now > c->metaLastAt_) c->metaLastAt_ = now;
        Store32(ca + CA_META_COUNTS, counts[0] | counts[1] << 5 | counts[2] << 10 | static_cast<ULONG>(units) << 15);
        // The agreed words are there before the exchange shows complete: one poll returns them.
        // A gated card whose cut holds priority messages shows its own exchange complete only
        // once its host has read them (each read answers one pre-emption).
        ULONG bits = ST_META_AGREED | (diverged ? ST_DIVERGENCE : 0u);
        if (c->Gated()) c->cutPriorityLeft_ = c->priorityFifo_.size();
        if (!c->Gated() || c->cutPriorityLeft_ == 0) bits |= ST_META_OWN_DONE;
        c->WriteStateArea();
        c->SetStatus(bits);
    }
}

// ---------------------------------------------------------------------------------------------
// Gated delivery (a CE card with the lockstep feature). What arrives is held in the card; at
// each exchange's completion the card delivers the cut: per port, the messages it held when its
// exchange started that its twin held too (a message sent to both CEs carries the IOP card's
// send number, and its bytes are the same on both cards), with those sent to this CE alone.
// A pair message only one card holds is dropped once a later message of its port is delivered.

namespace {
std::uint64_t Digest(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}
}  // namespace

void Card::GateHold(int port, std::vector<std::uint8_t> message, std::uint32_t number, bool priority) {
    GatePort& g = gate_[Index(port)];
    if (number != 0 && !TakeSendNumber(port, number)) {
        // A repeated, backward or jumping number: a duplicated or damaged frame.
        ++counters_.numberRejected;
        ++counters_.framesDropped;
        return;
    }
    const ULONG slot = priority ? 0 : (static_cast<ULONG>(message.size()) + kSlot - 1) & ~(kSlot - 1);
    const bool full = priority ? g.priority >= kMaxFifoRecords
                               : g.data >= kMaxHeldMessages || g.dataBytes + slot > kWindowSize;
    if (full) {
        ++counters_.framesDropped;
        RaiseSyserr(ZIC_RECEIVE_QUEUE_OVERRUN, static_cast<UCHAR>(port));
        return;
    }
    Pending m;
    m.digest = Digest(message);
    m.message = std::move(message);
    m.number = number;
    m.priority = priority;
    m.slotBytes = slot;
    g.held.push_back(std::move(m));
    if (priority) {
        ++g.priority;
    } else {
        ++g.data;
        g.dataBytes += slot;
        FlowCheck(port);
    }
}

bool Card::TakeSendNumber(int port, std::uint32_t number) {
    GatePort& g = gate_[Index(port)];
    const std::uint32_t ahead = number - g.lastNumber;
    if (!g.numbered || (ahead != 0 && ahead <= kMaxSendNumberJump)) {
        g.numbered = true;
        g.lastNumber = number;
        g.candidate = false;
        return true;
    }
    // Two rejected numbers in a row that follow each other mean the number the card last took
    // was the damaged one: the port goes on from them, and what it holds numbered at or past
    // the new number (the damaged message among them) is dropped.
    if (g.candidate && number == g.candidateNumber + 1) {
        std::deque<Pending> kept;
        std::size_t atStart = 0;
        for (std::size_t i = 0; i < g.held.size(); ++i) {
            Pending& m = g.held[i];
            const bool stale = m.number != 0 && static_cast<std::int32_t>(m.number - number) >= 0;
            if (stale) {
                ++counters_.numberRejected;
                ++counters_.framesDropped;
                continue;
            }
            if (i < g.atStart) ++atStart;
            kept.push_back(std::move(m));
        }
        g.held = std::move(kept);
        g.atStart = atStart;
        g.data = g.priority = 0;
        g.dataBytes = 0;
        for (const Pending& m : g.held) {
            if (m.priority) ++g.priority;
            else ++g.data, g.dataBytes += m.slotBytes;
        }
        g.lastNumber = number;
        g.candidate = false;
        return true;
    }
    g.candidate = true;
    g.candidateNumber = number;
    return false;
}

void Card::GateForget(int port) {
    // The link went down: the next send number on it starts the port's numbering afresh.
    GatePort& g = gate_[Index(port)];
    g.numbered = false;
    g.candidate = false;
}

void Card::AgreeCut(Card& a, Card* b, int port) {
    const std::size_t i = Index(port);
    Card* cards[2] = {&a, b};
    const int n = b == nullptr ? 1 : 2;
    // What each card may take: data messages up to its queue's entries (unless its queues go
    // on, feature 0x1000) and one window; priority messages up to its FIFO's room.
    std::size_t entryRoom = SIZE_MAX, fifoRoom = SIZE_MAX;
    for (int k = 0; k < n; ++k) {
        const Card& c = *cards[k];
        if ((c.features_ & kFeatureDualLockstep) == 0) {
            const Queue& Q = c.queues_[i];
            entryRoom = std::min<std::size_t>(entryRoom, Q.physical == 0 ? 0 : Q.entryCount);
        }
        fifoRoom = std::min(fifoRoom, kMaxFifoRecords - std::min(kMaxFifoRecords, c.priorityFifo_.size()));
    }
    // A pair message is in the cut only when both cards held it at their starts, the same bytes
    // under the same number. Both lists are in number order, so the matched ones are the same
    // sequence on both cards.
    std::vector<bool> matched[2];
    for (int k = 0; k < n; ++k) {
        const GatePort& g = cards[k]->gate_[i];
        matched[k].assign(g.atStart, false);
        if (b == nullptr) continue;
        const GatePort& other = cards[1 - k]->gate_[i];
        for (std::size_t x = 0; x < g.atStart; ++x) {
            const Pending& m = g.held[x];
            if (m.number == 0) continue;
            for (std::size_t y = 0; y < other.atStart; ++y) {
                if (other.held[y].number == m.number && other.held[y].digest == m.digest) {
                    matched[k][x] = true;
                    break;
                }
            }
        }
    }
    auto eligible = [&](int k, std::size_t x) {
        const Pending& m = cards[k]->gate_[i].held[x];
        return m.number == 0 || b == nullptr || matched[k][x];
    };
    // How many matched messages each card can take before a limit stops it; the pair takes the
    // smaller number, so both deliver the same pair messages.
    std::size_t pairTake = SIZE_MAX;
    for (int k = 0; k < n; ++k) {
        const GatePort& g = cards[k]->gate_[i];
        std::size_t data = 0, priority = 0, taken = 0;
        ULONG bytes = 0;
        for (std::size_t x = 0; x < g.atStart; ++x) {
            if (!eligible(k, x)) continue;
            const Pending& m = g.held[x];
            const bool fits = m.priority ? priority < fifoRoom
                                         : data < entryRoom && bytes + m.slotBytes <= kWindowSize;
            if (!fits) break;
            if (m.priority) ++priority;
            else ++data, bytes += m.slotBytes;
            if (m.number != 0) ++taken;
        }
        pairTake = std::min(pairTake, taken);
    }
    for (int k = 0; k < n; ++k) {
        Card& c = *cards[k];
        GatePort& g = c.gate_[i];
        std::vector<Pending> cut;
        std::deque<Pending> kept;
        std::size_t data = 0, priority = 0, taken = 0;
        ULONG bytes = 0;
        bool stopped = false;
        std::size_t lastDelivered = SIZE_MAX;  // index of the last pair message delivered
        std::vector<char> take(g.held.size(), 0);
        for (std::size_t x = 0; x < g.atStart && !stopped; ++x) {
            if (!eligible(k, x)) continue;
            const Pending& m = g.held[x];
            if (m.number != 0 && taken == pairTake) {
                stopped = true;
                break;
            }
            const bool fits = m.priority ? priority < fifoRoom
                                         : data < entryRoom && bytes + m.slotBytes <= kWindowSize;
            if (!fits) {
                stopped = true;
                break;
            }
            if (m.priority) ++priority;
            else ++data, bytes += m.slotBytes;
            if (m.number != 0) {
                ++taken;
                lastDelivered = x;
            }
            take[x] = 1;
        }
        // A twin that cannot hear the port (its port disabled, its cable or the IOP card gone)
        // will never have what only this card holds.
        const Card* other = b == nullptr ? nullptr : cards[1 - k];
        const bool twinDeaf = other != nullptr && (other->portState_[i] == PORT_DISABLED || !other->LinkCanCarry(port));
        for (std::size_t x = 0; x < g.held.size(); ++x) {
            Pending& m = g.held[x];
            if (take[x]) {
                cut.push_back(std::move(m));
            } else if (x < g.atStart && m.number != 0 && !eligible(k, x) &&
                       (twinDeaf || (lastDelivered != SIZE_MAX && x < lastDelivered))) {
                // Only this card held it, and a later message of its port is delivered (or the
                // twin cannot hear the port): the twin will never have it.
                ++c.counters_.cutDropped;
                ++c.counters_.framesDropped;
            } else {
                kept.push_back(std::move(m));
            }
        }
        g.held = std::move(kept);
        g.atStart = 0;
        g.data = g.priority = 0;
        g.dataBytes = 0;
        for (const Pending& m : g.held) {
            if (m.priority) ++g.priority;
            else ++g.data, g.dataBytes += m.slotBytes;
        }
        c.DeliverCut(port, std::move(cut));
    }
}

void Card::DeliverCut(int port, std::vector<Pending> cut) {
    std::vector<Pending> data;
    bool priority = false;
    for (Pending& m : cut) {
        if (m.priority) {
            priorityFifo_.push_back(std::move(m.message));
            priority = true;
        } else {
            data.push_back(std::move(m));
        }
    }
    if (priority) SetStatus(ST_PRIORITY_PENDING);
    if ((features_ & kFeatureDualLockstep) != 0) {
        // The queues go on: the cut follows what the window holds, handed back by the read
        // pointers.
        for (Pending& m : data) Place(port, std::move(m.message), port == 1 ? kCopyPort1 : kCopyPort2);
    } else {
        ReplaceQueueWithCut(port, data);
    }
    FlowCheck(port);
}

void Card::ReplaceQueueWithCut(int q, std::vector<Pending>& data) {
    // Everything the queue delivered before is handed back, whatever the read pointer says; the
    // cut is written from the window's start and posted from the first entry, so both cards of
    // a pair give each message the same window address and entry.
    Window& w = windows_[q - 1];
    w.placed.clear();
    w.held.clear();
    w.used = 0;
    w.writePos = w.readPos = 0;
    Queue& Q = queues_[q - 1];
    Q.restarting = false;
    Q.nextEntry = 0;
    MarkQueueEmpty(q);
    const ULONG copyBits = q == 1 ? kCopyPort1 : kCopyPort2;
    bool posted = false;
    for (Pending& m : data) {
        Placed p;
        p.offset = w.writePos;
        p.size = m.slotBytes;
        p.copyBits = copyBits;
        p.length = static_cast<ULONG>(m.message.size());
        p.arrived = p.length;
        p.id = w.nextId++;
        std::copy_n(m.message.begin(), std::min<std::size_t>(m.message.size(), p.head.size()), p.head.begin());
        if (garble_) {
            ULONG cw = Load32(p.head.data());
            garble_(cw, p.copyBits);
            Store32(p.head.data(), cw);
            garble_ = nullptr;
        }
        WindowCopy(q, p.offset, m.message);
        w.writePos = (w.writePos + p.size) & (kWindowSize - 1);
        w.used += p.size;
        w.placed.push_back(std::move(p));
        posted |= PostEntry(q, w.placed.back());
    }
    const ULONG receiveBit = q == 1 ? ST_PORT1_RECEIVE : ST_PORT2_RECEIVE;
    if (!posted) status_ &= ~receiveBit;
    SetStatus((q == 1 ? ST_RQ1_RESTARTED : ST_RQ2_RESTARTED) | (posted ? receiveBit : 0));
}

}  // namespace platform::zic

// ---------------------------------------------------------------------------------------------
// The host side as part of a CE's clonable state

namespace platform::zic {
namespace {

class StateWriter {
public:
    void U8(std::uint8_t v) { out_.push_back(v); }
    void U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Bytes(std::span<const std::uint8_t> b) {
        U64(b.size());
        out_.insert(out_.end(), b.begin(), b.end());
    }
    std::vector<std::uint8_t> Take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

class StateReader {
public:
    explicit StateReader(std::span<const std::uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    bool AtEnd() const { return ok_ && at_ == in_.size(); }
    std::uint8_t U8() {
        if (!Need(1)) return 0;
        return in_[at_++];
    }
    std::uint32_t U32() {
        if (!Need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in_[at_++]) << (8 * i);
        return v;
    }
    std::uint64_t U64() {
        const std::uint64_t lo = U32();
        return lo | static_cast<std::uint64_t>(U32()) << 32;
    }
    // A length read from the bytes is checked against what is left before anything is made of it.
    std::size_t Count(std::size_t elementBytes, std::size_t limit) {
        const std::uint64_t n = U64();
        if (!ok_ || n > limit || n * elementBytes > in_.size() - at_) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    template <class Vector>
    void Bytes(Vector* out, std::size_t limit) {
        const std::size_t n = Count(1, limit);
        out->assign(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
    }

private:
    bool Need(std::size_t n) {
        if (!ok_ || in_.size() - at_ < n) ok_ = false;
        return ok_;
    }
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

constexpr std::uint32_t kHostSideVersion = 1;
constexpr std::size_t kMaxMessageBytes = 4 * kWindowSize;

void Mix(std::uint64_t& h, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
}

}  // namespace

std::vector<std::uint8_t> Card::SaveHostSide() const {
    StateWriter w;
    auto chain = [&w](const std::vector<ChainElement>& elements) {
        w.U64(elements.size());
        for (const ChainElement& el : elements) {
            w.U32(el.physical);
            w.U32(el.length);
        }
    };
    w.U32(kHostSideVersion);
    for (ULONG r : regs_) w.U32(r);
    w.U32(status_);
    w.U32(mask_);
    w.U32(features_);
    w.U32(writebackPhysical_);
    w.U8(writebackOn_);
    for (ULONG p : portState_) w.U32(p);
    for (USHORT t : timeouts_) w.U32(t);
    // The send under way.
    w.U8(sendBusy_);
    chain(sendChain_);
    w.U8(sendSnapshotOn_);
    w.Bytes(sendSnapshot_);
    w.U64(sendTotal_);
    w.U64(sendPos_);
    // Receive DMA lists under way.
    for (int ch = 0; ch < 2; ++ch) {
        w.U8(rxBusy_[ch]);
        w.U32(pendingList_[ch]);
        const RxDma& d = rxDma_[static_cast<std::size_t>(ch)];
        w.U64(d.copies.size());
        for (const RxCopy& c : d.copies) {
            chain(c.chain);
            w.U32(c.start);
            w.U32(c.length);
            w.Bytes(c.bytes);
        }
        w.U64(d.index);
        w.U32(d.done);
    }
    // Windows, with the bytes of what is placed in them, and the queues.
    for (int q = 0; q < 2; ++q) {
        const Window& win = windows_[static_cast<std::size_t>(q)];
        w.U32(win.writePos);
        w.U32(win.readPos);
        w.U32(win.used);
        w.U64(win.nextId);
        w.U64(win.placed.size());
        const ULONG base = WindowBase(q + 1);
        for (const Placed& m : win.placed) {
            w.U32(m.offset);
            w.U32(m.size);
            w.U32(m.copyBits);
            w.U32(m.length);
            w.U8(m.partial);
            w.U32(m.arrived);
            w.U8(m.failed);
            w.U32(m.entry);
            w.U64(m.id);
            w.Bytes(m.head);
            std::vector<std::uint8_t> bytes(std::min<ULONG>(m.size, kWindowSize));
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = memory_[base + ((m.offset + i) & (kWindowSize - 1))];
            w.Bytes(bytes);
        }
        w.U64(win.held.size());
        for (const Held& h : win.held) {
            w.Bytes(h.message);
            w.U32(h.copyBits);
        }
        const Queue& Q = queues_[static_cast<std::size_t>(q)];
        w.U32(Q.physical);
        w.U32(Q.entryCount);
        w.U32(Q.nextEntry);
        w.U8(Q.restarting);
    }
    // What a gated card holds for its cuts.
    for (const GatePort& g : gate_) {
        w.U64(g.held.size());
        for (const Pending& m : g.held) {
            w.Bytes(m.message);
            w.U32(m.number);
            w.U64(m.digest);
            w.U8(m.priority);
            w.U32(m.slotBytes);
        }
        w.U64(g.atStart);
        w.U64(g.data);
        w.U64(g.priority);
        w.U32(g.dataBytes);
        w.U8(g.numbered);
        w.U32(g.lastNumber);
        w.U8(g.candidate);
        w.U32(g.candidateNumber);
    }
    w.U64(cutPriorityLeft_);
    for (const auto* fifo : {&priorityFifo_, &syserrFifo_}) {
        w.U64(fifo->size());
        for (const auto& record : *fifo) w.Bytes(record);
    }
    // The freeze the host's stream is held in (a CE card's fields).
    w.U8(freeze_.active);
    w.U8(freeze_.requested);
    w.U8(freeze_.answered);
    w.U8(freeze_.released);
    w.U8(freeze_.waiting);
    // The metacontrol exchange.
    w.U8(metaPending_);
    w.U32(metaWords_[0]);
    w.U32(metaWords_[1]);
    w.U8(metaSeen_);
    w.U64(static_cast<std::uint64_t>(metaLastAt_));
    w.U64(static_cast<std::uint64_t>(metaCompletedAt_));
    w.U64(static_cast<std::uint64_t>(metaCarry_));
    // The decoding the host's driver turned on in the configuration header.
    w.U8(pci_->config[PCI_COMMAND]);
    w.U8(pci_->config[PCI_COMMAND + 1]);
    // The control area but for the information block.
    w.Bytes(std::span<const std::uint8_t>(&memory_[kControlArea], CA_ADAPTER_INFO));
    w.Bytes(std::span<const std::uint8_t>(&memory_[kControlArea + CA_ADAPTER_INFO + 128], kControlAreaSize - CA_ADAPTER_INFO - 128));
    return w.Take();
}

bool Card::InstallHostSide(std::span<const std::uint8_t> bytes, bool checkOnly) {
    if (role_ != Role::Ce) return false;
    StateReader r(bytes);
    if (r.U32() != kHostSideVersion) return false;
    // Read whole into a copy first: bytes that do not read as a host side change nothing.
    struct Image {
        std::array<ULONG, kRegisterSpan / 4> regs{};
        ULONG status = 0, mask = 0, features = 0, writebackPhysical = 0;
        bool writebackOn = false;
        std::array<ULONG, 2> portState{};
        std::array<USHORT, 5> timeouts{};
        bool sendBusy = false, sendSnapshotOn = false;
        std::vector<ChainElement> sendChain;
        std::vector<std::uint8_t> sendSnapshot;
        std::size_t sendTotal = 0, sendPos = 0;
        bool rxBusy[2] = {false, false};
        ULONG pendingList[2] = {0, 0};
        std::array<RxDma, 2> rxDma{};
        std::array<Window, 2> windows{};
        std::array<std::vector<std::pair<ULONG, std::vector<std::uint8_t>>>, 2> windowBytes;
        std::array<Queue, 2> queues{};
        std::array<GatePort, 2> gate{};
        std::size_t cutPriorityLeft = 0;
        std::deque<std::vector<std::uint8_t>> priorityFifo, syserrFifo;
        FreezeState freeze;
        bool metaPending = false, metaSeen = false;
        ULONG metaWords[2] = {0, 0};
        sim::TimeNs metaLastAt = 0, metaCompletedAt = 0, metaCarry = 0;
        std::vector<std::uint8_t> control1, control2;
    } m;
    auto chain = [&r](std::vector<ChainElement>* out) {
        const std::size_t n = r.Count(8, kMaxChainElements);
        for (std::size_t i = 0; i < n; ++i) {
            ChainElement el;
            el.physical = r.U32();
            el.length = r.U32();
            out->push_back(el);
        }
    };
    for (ULONG& v : m.regs) v = r.U32();
    m.status = r.U32();
    m.mask = r.U32();
    m.features = r.U32();
    m.writebackPhysical = r.U32();
    m.writebackOn = r.U8() != 0;
    for (ULONG& p : m.portState) p = r.U32() & 3;
    for (USHORT& t : m.timeouts) t = static_cast<USHORT>(r.U32());
    m.sendBusy = r.U8() != 0;
    chain(&m.sendChain);
    m.sendSnapshotOn = r.U8() != 0;
    r.Bytes(&m.sendSnapshot, kMaxMessageBytes);
    m.sendTotal = static_cast<std::size_t>(r.U64());
    m.sendPos = static_cast<std::size_t>(r.U64());
    if (m.sendPos > m.sendTotal || m.sendTotal > kMaxMessageBytes) return false;
    for (int ch = 0; ch < 2; ++ch) {
        m.rxBusy[ch] = r.U8() != 0;
        m.pendingList[ch] = r.U32();
        RxDma& d = m.rxDma[static_cast<std::size_t>(ch)];
        const std::size_t n = r.Count(1, kMaxListEntries);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            RxCopy c;
            chain(&c.chain);
            c.start = r.U32();
            c.length = r.U32();
            r.Bytes(&c.bytes, kWindowSize);
            if (!c.bytes.empty() && c.bytes.size() < c.length) return false;
            d.copies.push_back(std::move(c));
        }
        d.index = static_cast<std::size_t>(r.U64());
        d.done = r.U32();
        if (d.index > d.copies.size()) return false;
    }
    for (int q = 0; q < 2 && r.ok(); ++q) {
        Window& win = m.windows[static_cast<std::size_t>(q)];
        win.writePos = r.U32() & (kWindowSize - 1);
        win.readPos = r.U32() & (kWindowSize - 1);
        win.used = r.U32();
        win.nextId = r.U64();
        const std::size_t n = r.Count(1, kWindowSize / kSlot);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            Placed p;
            p.offset = r.U32() & (kWindowSize - 1);
            p.size = r.U32();
            p.copyBits = r.U32();
            p.length = r.U32();
            p.partial = r.U8() != 0;
            p.arrived = r.U32();
            p.failed = r.U8() != 0;
            p.entry = r.U32();
            p.id = r.U64();
            std::vector<std::uint8_t> head;
            r.Bytes(&head, p.head.size());
            std::copy(head.begin(), head.end(), p.head.begin());
            std::vector<std::uint8_t> body;
            r.Bytes(&body, kWindowSize);
            m.windowBytes[static_cast<std::size_t>(q)].emplace_back(p.offset, std::move(body));
            win.placed.push_back(p);
        }
        const std::size_t held = r.Count(1, kMaxHeldMessages);
        for (std::size_t i = 0; i < held && r.ok(); ++i) {
            Held h;
            r.Bytes(&h.message, kMaxMessageBytes);
            h.copyBits = r.U32();
            win.held.push_back(std::move(h));
        }
        Queue& Q = m.queues[static_cast<std::size_t>(q)];
        Q.physical = r.U32();
        Q.entryCount = r.U32();
        Q.nextEntry = r.U32();
        Q.restarting = r.U8() != 0;
    }
    for (GatePort& g : m.gate) {
        const std::size_t n = r.Count(1, 4096);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            Pending p;
            r.Bytes(&p.message, kMaxMessageBytes);
            p.number = r.U32();
            p.digest = r.U64();
            p.priority = r.U8() != 0;
            p.slotBytes = r.U32();
            g.held.push_back(std::move(p));
        }
        g.atStart = static_cast<std::size_t>(r.U64());
        g.data = static_cast<std::size_t>(r.U64());
        g.priority = static_cast<std::size_t>(r.U64());
        g.dataBytes = r.U32();
        g.numbered = r.U8() != 0;
        g.lastNumber = r.U32();
        g.candidate = r.U8() != 0;
        g.candidateNumber = r.U32();
        if (g.atStart > g.held.size()) return false;
    }
    m.cutPriorityLeft = static_cast<std::size_t>(r.U64());
    for (auto* fifo : {&m.priorityFifo, &m.syserrFifo}) {
        const std::size_t n = r.Count(1, kMaxFifoRecords);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            std::vector<std::uint8_t> record;
            r.Bytes(&record, kCommandDataSize + 4);
            fifo->push_back(std::move(record));
        }
    }
    m.freeze.active = r.U8() & 3;
    m.freeze.requested = r.U8() & 3;
    m.freeze.answered = r.U8() & 3;
    m.freeze.released = r.U8() & 3;
    m.freeze.waiting = r.U8() & 3;
    m.metaPending = r.U8() != 0;
    m.metaWords[0] = r.U32();
    m.metaWords[1] = r.U32();
    m.metaSeen = r.U8() != 0;
    m.metaLastAt = static_cast<sim::TimeNs>(r.U64());
    m.metaCompletedAt = static_cast<sim::TimeNs>(r.U64());
    m.metaCarry = static_cast<sim::TimeNs>(r.U64());
    const std::uint8_t command[2] = {r.U8(), r.U8()};
    r.Bytes(&m.control1, CA_ADAPTER_INFO);
    r.Bytes(&m.control2, kControlAreaSize);
    if (!r.AtEnd() || m.control1.size() != CA_ADAPTER_INFO || m.control2.size() != kControlAreaSize - CA_ADAPTER_INFO - 128) {
        return false;
    }
    if (checkOnly) return true;

    // From here on nothing refuses. Events of the card's earlier life are stale.
    ++epoch_;
    regs_ = m.regs;
    regs_[REG_CONTROL / 4] |= CTL_READY;
    status_ = m.status;
    mask_ = m.mask;
    features_ = m.features;
    writebackPhysical_ = m.writebackPhysical;
    writebackOn_ = m.writebackOn;
    portState_ = m.portState;
    timeouts_ = m.timeouts;
    commandBusy_ = false;
    sendBusy_ = m.sendBusy;
    sendPacing_ = false;
    sendChain_ = std::move(m.sendChain);
    sendSnapshotOn_ = m.sendSnapshotOn;
    sendSnapshot_ = std::move(m.sendSnapshot);
    sendTotal_ = m.sendTotal;
    sendPos_ = m.sendPos;
    for (int ch = 0; ch < 2; ++ch) {
        rxBusy_[ch] = m.rxBusy[ch];
        pendingList_[ch] = m.pendingList[ch];
    }
    rxDma_ = std::move(m.rxDma);
    windows_ = std::move(m.windows);
    for (int q = 0; q < 2; ++q) {
        const ULONG base = WindowBase(q + 1);
        for (const auto& [offset, body] : m.windowBytes[static_cast<std::size_t>(q)]) {
            for (std::size_t i = 0; i < body.size(); ++i) memory_[base + ((offset + i) & (kWindowSize - 1))] = body[i];
        }
    }
    queues_ = m.queues;
    gate_ = std::move(m.gate);
    cutPriorityLeft_ = m.cutPriorityLeft;
    priorityFifo_ = std::move(m.priorityFifo);
    syserrFifo_ = std::move(m.syserrFifo);
    const std::uint64_t serial = freeze_.serial + 1;
    freeze_ = m.freeze;
    freeze_.serial = serial;
    metaPending_ = m.metaPending;
    metaWords_[0] = m.metaWords[0];
    metaWords_[1] = m.metaWords[1];
    metaSeen_ = m.metaSeen;
    metaLastAt_ = m.metaLastAt;
    metaCompletedAt_ = m.metaCompletedAt;
    metaCarry_ = m.metaCarry;
    pci_->config[PCI_COMMAND] = command[0];
    pci_->config[PCI_COMMAND + 1] = command[1];
    std::copy(m.control1.begin(), m.control1.end(), memory_.begin() + kControlArea);
    std::copy(m.control2.begin(), m.control2.end(), memory_.begin() + kControlArea + CA_ADAPTER_INFO + 128);
    for (PortLink& l : links_) {
        l.unacknowledged.clear();
        ++l.ackGeneration;
    }

    // What was under way goes on from where it stood.
    const std::uint64_t e = epoch_;
    for (int ch = 1; ch <= 2; ++ch) {
        if (!rxBusy_[ch - 1] || pendingList_[ch - 1] != 0) continue;
        const bool failed = (regs_[(ch == 1 ? REG_CH1_DMA_LIST : REG_CH2_DMA_LIST) / 4] & 2) != 0;
        world_.ScheduleAfter(DmaTime(0), nullptr, [this, e, ch, failed] {
            if (e != epoch_ || !powered_) return;
            if (failed || rxDma_[ch - 1].index == rxDma_[ch - 1].copies.size()) FinishReceiveDma(ch, !failed);
            else ReceiveDmaStep(ch);
        });
    }
    for (int q = 1; q <= 2; ++q) {
        if (queues_[q - 1].restarting) RestartQueue(q, queues_[q - 1].physical);
    }
    // An exchange open in a resynchronisation's run (the control area's mode word, installed
    // above, reads 3) stays open as it does on the card it came from: it completes when the run
    // ends, with its twin.
    if (metaPending_ && !InResyncMode()) {
        const std::uint64_t metaSerial = ++metaSerial_;
        world_.ScheduleAfter(kCommandTimeNs, nullptr, [this, e, metaSerial] {
            if (e != epoch_ || metaSerial != metaSerial_ || !powered_ || !metaPending_) return;
            AgreeMetacontrol(nullptr);
        });
    }
    // A held stream: the IOP cards holding the twin hold this card with it.
    if (freeze_.waiting != 0) {
        std::uint8_t word[4];
        Store32(word, FREEZE_MSG_HELD_AS_TWIN);
        for (int p = 1; p <= 2; ++p) {
            if (freeze_.requested & p) SendFrame(p, FRAME_FREEZE, word);
        }
    }
    TrySendHeld();
    StatusChanged();
    FirmwareLinksChanged();
    for (int port = 1; port <= 2; ++port) {
        if (auto [peer, peerPort] = fabric_.Peer(*this, port); peer != nullptr) peer->FirmwareLinksChanged();
    }
    return true;
}

std::uint64_t Card::HostSideHash() const {
    std::uint64_t h = 0xCBF29CE484222325ull;
    Mix(h, SaveHostSide());
    return h;
}

void AddClonePart(sim::Machine& machine) {
    Card* card = machine.InstalledHardware<Card>();
    if (card == nullptr || card->role() != Role::Ce) return;
    platform::clone::Part part;
    part.save = [card] { return card->SaveHostSide(); };
    part.install = [card](const std::vector<std::uint8_t>& bytes) { (void)card->InstallHostSide(bytes); };
    part.hash = [card] { return card->HostSideHash(); };
    part.accepts = [card](const std::vector<std::uint8_t>& bytes) { return card->InstallHostSide(bytes, true); };
    platform::clone::AddPart(machine, kClonePart, std::move(part));
}

}  // namespace platform::zic
