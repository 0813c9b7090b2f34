#include "sim/cemodel/ce_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "include/packet_header.h"
#include "include/wire.h"
#include "platform/chipset/bmc.h"
#include "platform/chipset/chipset.h"
#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/cpu/simcpu.h"
#include "platform/cpu/white_box.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/driver.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/ps.h"
#include "platform/zic/card.h"
#include "src/zicapi/zicapi.h"

namespace cemodel {

namespace zic = platform::zic;

namespace {

constexpr ULONG kQueueBytes = 12192;
constexpr ULONG kWorkBytes = 2048;
// The largest message the firmware takes: a memory write or BIOS reply of up to 64 KB of data.
constexpr ULONG kMessageBytes = 4 + PacketHeader::kSize + 65536 + 64;
constexpr ULONG kChainBytes = 8 * 64;
// The card interrupts for what arrives and for a lost link; the rest (an IOP's end coming up,
// an IOP card's reset) shows only in the cable status, read every 10 ms while a link is down
// and every 100 ms while both are up.
constexpr ULONG kInterruptBits = 0x10 | 0x20 | 0x200000 | 0x800000;
constexpr sim::TimeNs kLinkCheckDown = 10 * sim::kNsPerMs;
constexpr sim::TimeNs kLinkCheckUp = 100 * sim::kNsPerMs;
constexpr sim::TimeNs kRestartPoll = 10 * sim::kNsPerMs;
// A joining CE waits at its restart area for the running CE's software state at most this long,
// looking again at each poll.
constexpr sim::TimeNs kSoftwareStateWait = 30 * sim::kNsPerSec;
constexpr sim::TimeNs kSoftwareStatePoll = 100 * sim::kNsPerUs;
// The messages of one queue the firmware takes in one pass of its loop.
constexpr int kPassShare = 64;
// The card's send-complete status bit, and how long a send may take (a port held by XOFF).
constexpr ULONG kSendDoneBit = 0x1;
constexpr sim::TimeNs kSendLimit = sim::kNsPerSec;
// The card's receive-copy done bits (queue 1, queue 2), and how long a copy may take.
constexpr ULONG kCopyDoneBits = 0x2 | 0x4;
constexpr sim::TimeNs kCopyLimit = 100 * sim::kNsPerMs;

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

ULONG Translate(PVOID, PVOID va) { return static_cast<ULONG>(MmGetPhysicalAddress(va).QuadPart); }

}  // namespace

// The firmware of one boot of a CE machine: a driver whose system thread brings the card up,
// watches its links, moves messages between the card and the firmware and keeps its time.
class CardHost final : public platform::Driver, public Host {
public:
    CardHost(int ce, std::shared_ptr<CeModel::Shared> shared) : ce_(ce), shared_(std::move(shared)) {}
    ~CardHost() override {
        if (handedOver_) {
            if (platform::zic::Card* card = Card(); card != nullptr) card->SetFirmwareLinkNotify(nullptr);
        }
        if (shared_->firmware == firmware_.get()) {
            shared_->firmware = nullptr;
            shared_->resetCard = nullptr;
            shared_->machine = nullptr;
            shared_->software.reset();
        }
    }

    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        machine_ = sim::CurrentMachine();
        physical_ = &machine_->InstallPhysicalMemory();
        // Processor 0's guest, halted with interrupts off until a guest runtime starts it.
        cpu::CeProcessor::Start(*machine_, shared_->settings.processorSpeedMhz, shared_->settings.cpi,
                                shared_->settings.skidMax, ce_)
            .SetOwnSkidOnInstall(shared_->settings.ownSkidOnJoin);
        // The card's host side belongs to the CE's software: a snapshot of the CE carries it.
        platform::zic::AddClonePart(*machine_);
        firmware_ = std::make_unique<Firmware>(ce_, shared_->settings, *this);
        shared_->firmware = firmware_.get();
        shared_->machine = machine_;
        ++shared_->bootGeneration;
        shared_->software.reset();
        platform::clone::SetJoinHooks(*machine_, platform::clone::JoinHooks{OfferHook(), nullptr});
        if (shared_->restartedByOs) {
            shared_->restartedByOs = false;
            firmware_->RestartedByOperatingSystem();
        }
        shared_->resetCard = [this] {
            // Once the operating system has the card, the firmware resets it as the card's own
            // (the slot's decoding is the operating system's to give).
            if (handedOver_) {
                if (platform::zic::Card* card = Card(); card != nullptr) card->WriteRegister(zic::REG_CONTROL, zic::CTL_RESET);
            } else if (adapter_.IoBase != 0) {
                ZicApiSetControlBit31(&adapter_);
            }
        };
        HANDLE thread = nullptr;
        return PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &CardHost::Run, this);
    }

    // The CE's firmware, not software of the CE: never part of its clonable state.
    bool IsFirmware() const override { return true; }
    std::span<const std::uint8_t> FirmwareObject() const override {
        return {reinterpret_cast<const std::uint8_t*>(this), sizeof *this};
    }

    // Host.
    sim::TimeNs Now() override { return machine_->world().Now(); }
    void Log(const std::string& line) override { machine_->DebugPrint("VlxCeModel: " + line + "\n"); }
    void Note(const std::string& text) override { machine_->Note(text); }
    void ResetCard() override { resetAsked_ = true; }
    void DisablePort(int port) override {
        ZicApiSetPortState(&adapter_, static_cast<ULONG>(port), zic::PORT_DISABLED, nullptr);
        disabled_ |= 1u << (port - 1);
    }
    void EnablePort(int port, bool active) override {
        const unsigned bit = 1u << (port - 1);
        if ((disabled_ & bit) == 0 || !firmware_->LinkIsUp(port)) return;
        ZicApiSetPortState(&adapter_, static_cast<ULONG>(port), active ? zic::PORT_ACTIVE : zic::PORT_READY, nullptr);
        if (active) disabled_ &= ~bit;
    }
    sim::PhysicalMemory& Memory() override { return *physical_; }
    // The whole of RAM but the kernel's pool blocks in use (the firmware's own host runs on the
    // CE's kernel): what the firmware and its boot script wrote, the buffers of this host (each
    // set up again before it is used), and whatever an earlier boot left. The resynchronisation's
    // copy sends nothing for zero blocks, so a joining CE must hold zero wherever the running CE
    // does. The firmware shadows itself again into the cleared memory.
    void ClearMemory() override {
        if (OperatingSystemRuns()) {
            // The CE's own operating system lies in its memory beside the firmware: only what the
            // firmware itself writes, below 1 MB.
            physical_->Clear(0, kMemoryBytes);
            platform::chipset::ShadowFirmware(*machine_);
            return;
        }
        const ULONGLONG size = physical_->Size();
        ULONGLONG from = 0;
        const sim::Pool::GuestBookkeeping pool = machine_->pool().ExportGuest();
        std::vector<std::pair<ULONGLONG, ULONGLONG>> kept;
        for (const auto& block : pool.live) kept.emplace_back(sim::Machine::kKernelMemoryStart + block.offset, block.span);
        std::sort(kept.begin(), kept.end());
        for (const auto& [at, span] : kept) {
            if (at > from) physical_->Clear(from, at - from);
            from = std::max(from, at + span);
        }
        if (from < size) physical_->Clear(from, size - from);
        LeaveStaleBytes();
        platform::chipset::ShadowFirmware(*machine_);
    }
    void LeaveStaleBytes() {
        const CeModel::Shared::Stale& stale = shared_->staleForTest;
        if (!stale.bytes.empty()) physical_->Write(stale.physical, stale.bytes);
    }
    void ReleaseFirmwareBuffers() override { ClearOwnBuffers(); }
    void ClearOwnBuffers() {
        if (work_ != nullptr) std::memset(work_, 0, kWorkBytes);
        if (queues_.Queue1 != nullptr) std::memset(queues_.Queue1, 0, kQueueBytes);
        if (queues_.Queue2 != nullptr) std::memset(queues_.Queue2, 0, kQueueBytes);
        if (rx_ != nullptr) std::memset(rx_, 0, kMessageBytes + 8);
        if (tx_ != nullptr) std::memset(tx_, 0, kMessageBytes);
        if (chain_ != nullptr) std::memset(chain_, 0, kChainBytes * 2);
    }
    bool OperatingSystemRuns() override { return platform::hal::OperatingSystemRuns(*machine_); }
    const platform::zic::Card* TheCard() const { return machine_->InstalledHardware<platform::zic::Card>(); }
    platform::zic::Card* Card() const { return machine_->InstalledHardware<platform::zic::Card>(); }
    void BootPortChosen(int port) override {
        if (platform::zic::Card* card = Card(); card != nullptr) card->FirmwareSetBootPort(static_cast<ULONG>(port));
    }
    // Done by the thread once the pass that ended the boot script is over.
    void StartOperatingSystem() override { handOver_ = true; }
    bool StartAtRestartEntry(USHORT segment, USHORT offset) override { return StartFromCopy(ULONG{segment} * 16 + offset); }
    // The running CE's adapter identity: only for the slot this card sits in. What places and
    // names the card (ids, class, header type, interrupt pin, the base registers behind which the
    // firmware reaches it) must already agree; the registers that place nothing (command, the
    // expansion ROM, the interrupt line) are written as the running CE's; the rest is not looked at.
    AdapterIdentity TakeAdapterIdentity(ULONG slot, std::span<const std::uint8_t, kAdapterConfigBytes> config) override {
        const platform::zic::Card* card = TheCard();
        if (card == nullptr || slot != card->PciSlot()) return AdapterIdentity::NoSuchSlot;
        const ULONG bus = card->PciBus();
        std::array<std::uint8_t, kAdapterConfigBytes> own{};
        if (HalGetBusData(PCIConfiguration, bus, slot, own.data(), kAdapterConfigBytes) != kAdapterConfigBytes) {
            return AdapterIdentity::NoSuchSlot;
        }
        struct Range {
            ULONG offset, length;
        };
        constexpr Range kFixed[] = {{0x00, 4}, {0x08, 4}, {0x0E, 1}, {0x10, 8}, {0x3D, 1}};
        constexpr Range kWritten[] = {{0x04, 2}, {0x30, 4}, {0x3C, 1}};
        auto same = [&](const Range& r) {
            return std::memcmp(own.data() + r.offset, config.data() + r.offset, r.length) == 0;
        };
        for (const Range& r : kFixed) {
            if (!same(r)) return AdapterIdentity::Mismatch;
        }
        for (const Range& r : kWritten) {
            if (same(r)) continue;
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), config.data() + r.offset, r.length);
            HalSetBusDataByOffset(PCIConfiguration, bus, slot, bytes.data(), r.offset, r.length);
        }
        if (HalGetBusData(PCIConfiguration, bus, slot, own.data(), kAdapterConfigBytes) != kAdapterConfigBytes) {
            return AdapterIdentity::Mismatch;
        }
        for (const Range& r : kWritten) {
            if (!same(r)) return AdapterIdentity::Mismatch;
        }
        return AdapterIdentity::Taken;
    }
    const Firmware* Partner() override {
        const std::shared_ptr<CeModel::Shared> partner = shared_->partner.lock();
        return partner != nullptr ? partner->firmware : nullptr;
    }
    void Transmit(const Outgoing& m) override {
        const ULONG bytes = m.controlWordOnly ? 0 : static_cast<ULONG>(PacketHeader::kSize + m.body.size());
        if (4 + bytes > kMessageBytes) return;
        ULONG cw = 0;
        const ULONG command = m.command != 0 ? m.command : (m.priority ? 4 : 6);
        const ULONG nibble = m.nibble >= 0 ? static_cast<ULONG>(m.nibble) : (m.compared ? 8 : static_cast<ULONG>(m.port));
        ZicApiMakeControlWord(&cw, command, nibble, bytes, (m.kind == PACKET_KIND_TRANSACTION ? 1 : 0) | m.controlFlags);
        const ULONG total = 4 + (cw & 0xFFFF) * 4;
        // Zero what the control word, the header and the body do not cover: the body is copied
        // over its bytes below, not cleared first.
        const ULONG covered = m.controlWordOnly ? total : std::min<ULONG>(total, 4 + PacketHeader::kSize);
        std::memset(tx_, 0, covered);
        if (!m.controlWordOnly && 4 + bytes < total) std::memset(tx_ + 4 + bytes, 0, total - 4 - bytes);
        wire::StoreU32(tx_, cw);
        if (m.controlWordOnly) {
            if (ZicApiSendPriorityMessage(&adapter_, tx_, total) != STATUS_SUCCESS) Log("priority send failed");
            return;
        }
        PacketHeader h;
        h.kind = m.kind;
        h.length = static_cast<ULONG>(m.body.size());
        h.xrn.destinationClientId = m.destinationClient;
        h.xrn.sourceClientId = m.sourceClient;
        h.word6 = m.sequence;
        h.xrn.sequence = m.xrnSequence;
        if (m.badBody) h.bodyChecksum = 0x5A5A5A5A;
        if (m.longHeader) h.length += 8;
        h.SealHeaderChecksum();
        h.Encode(std::span(tx_ + 4, PacketHeader::kSize));
        if (m.badHeader) tx_[4 + 20] ^= 0x40;
        std::memcpy(tx_ + 4 + PacketHeader::kSize, m.body.data(), m.body.size());
        if (m.priority) {
            if (ZicApiSendPriorityMessage(&adapter_, tx_, total) != STATUS_SUCCESS) Log("priority send failed");
            return;
        }
        PUCHAR cursor = chain_;
        ULONG room = kChainBytes / 8;
        if (ZicApiBuildDmaEntries(&adapter_, reinterpret_cast<ULONG_PTR>(tx_), total, ZIC_DMA_VIRTUAL, &cursor, &room,
                                  ZIC_DMA_ANY_ALIGNMENT, TRUE) != STATUS_SUCCESS) {
            Log("send failed: no DMA chain");
            return;
        }
        ZicApiAckInterrupts(&adapter_, 0x9);
        ZicApiStartSendDma(&adapter_, static_cast<ULONG>(MmGetPhysicalAddress(chain_).QuadPart));
        // Send complete ends the wait; a port held by XOFF ends it at the limit.
        const bool done = WaitSendDone();
        SetMask(ZicApiGetInterruptMask(&adapter_) & ~kSendDoneBit);
        if (!done) Log("send did not complete");
        ZicApiAckInterrupts(&adapter_, 0x9);
    }

private:
    static void Run(PVOID context) { static_cast<CardHost*>(context)->Loop(); }

    NTSTATUS Discover() {
        for (ULONG bus = 0; bus <= 16; ++bus) {
            for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
                PCI_SLOT_NUMBER slot{};
                slot.u.bits.DeviceNumber = device;
                USHORT ids[2] = {0, 0};
                if (HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, ids, 4) == 0) break;
                if (ids[0] != zic::kVendorId || ids[1] != zic::kDeviceId) continue;
                PCM_RESOURCE_LIST list = nullptr;
                const NTSTATUS s = HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, bus, slot.u.AsULONG, &list);
                if (s != STATUS_SUCCESS) return s;
                bus_ = bus;
                slot_ = slot.u.AsULONG;
                const CM_PARTIAL_RESOURCE_LIST& r = list->List[0].PartialResourceList;
                for (ULONG i = 0; i < r.Count; ++i) {
                    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = r.PartialDescriptors[i];
                    ULONG space = 0;
                    PHYSICAL_ADDRESS t;
                    if (d.Type == CmResourceTypePort && HalTranslateBusAddress(PCIBus, bus, d.u.Port.Start, &space, &t)) {
                        ioBase_ = static_cast<ULONG>(t.QuadPart);
                    } else if (d.Type == CmResourceTypeMemory && HalTranslateBusAddress(PCIBus, bus, d.u.Memory.Start, &space, &t)) {
                        memory_ = static_cast<PUCHAR>(MmMapIoSpace(t, zic::kMemorySize, MmNonCached));
                    } else if (d.Type == CmResourceTypeInterrupt) {
                        vector_ = HalGetInterruptVector(PCIBus, bus, d.u.Interrupt.Level, d.u.Interrupt.Vector, &irql_, &affinity_);
                    }
                }
                ExFreePool(list);
                return ioBase_ != 0 && memory_ != nullptr && vector_ != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        return STATUS_NO_SUCH_DEVICE;
    }

    bool Allocate() {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = 0xFFFFFFFF;
        work_ = static_cast<PUCHAR>(MmAllocateContiguousMemory(kWorkBytes, highest));
        queues_.Queue1 = MmAllocateContiguousMemory(kQueueBytes, highest);
        queues_.Queue2 = MmAllocateContiguousMemory(kQueueBytes, highest);
        queues_.Length1 = queues_.Length2 = kQueueBytes;
        rx_ = static_cast<PUCHAR>(MmAllocateContiguousMemory(kMessageBytes + 8, highest));
        tx_ = static_cast<PUCHAR>(MmAllocateContiguousMemory(kMessageBytes, highest));
        chain_ = static_cast<PUCHAR>(MmAllocateContiguousMemory(kChainBytes * 2, highest));
        return work_ && queues_.Queue1 && queues_.Queue2 && rx_ && tx_ && chain_;
    }

    // Power-on of the firmware: the card reset and set up, both ports Ready.
    bool PowerUp() {
        disabled_ = 0;
        // The machine's power-on, or the firmware's restart before this, cleared the memory.
        LeaveStaleBytes();
        std::memset(queues_.Queue1, 0, kQueueBytes);
        std::memset(queues_.Queue2, 0, kQueueBytes);
        const NTSTATUS s = ZicApiInitializeAdapter(&adapter_, ZIC_ROLE_CE, ioBase_, memory_, work_, kWorkBytes, &queues_,
                                                   &Translate, nullptr);
        if (s != STATUS_SUCCESS) {
            Log("the card did not come up: status " + std::to_string(s));
            return false;
        }
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&adapter_, p, zic::PORT_READY, nullptr);
        cursor_[0] = cursor_[1] = nullptr;
        nextLinkCheck_ = 0;
        watchAt_ = 0;
        ++watchGeneration_;  // a watch of the card's last power-on finds nothing to do
        SetMask(kInterruptBits);
        platform::chipset::ShadowFirmware(*machine_);  // into the memory the power-on cleared
        firmware_->PowerOn();
        return true;
    }

    // The interrupt: what the card asserts is masked until the thread has served it, so that
    // the level-sensitive line drops.
    static BOOLEAN Service(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<CardHost*>(context);
        const ULONG status = ZicApiReadInterruptStatusRegister(&self->adapter_);
        const ULONG enabled = status & ZicApiGetInterruptMask(&self->adapter_);
        const ULONG ours = enabled & kInterruptBits;
        const ULONG sent = enabled & kSendDoneBit;
        const ULONG copied = enabled & kCopyDoneBits;
        if ((ours | sent | copied) == 0) return FALSE;
        ZicApiDisableInterruptsNoLock(&self->adapter_, ours | sent | copied);
        if (ours != 0) KeInsertQueueDpc(&self->dpc_, nullptr, nullptr);
        if (sent != 0) KeInsertQueueDpc(&self->sentDpc_, nullptr, nullptr);
        if (copied != 0) KeInsertQueueDpc(&self->copiedDpc_, nullptr, nullptr);
        return TRUE;
    }
    static void Wake(KDPC*, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<CardHost*>(context)->wake_, 0, FALSE); }
    static void Sent(KDPC*, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<CardHost*>(context)->sent_, 0, FALSE); }
    static void Copied(KDPC*, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<CardHost*>(context)->copied_, 0, FALSE); }

    // Until the card's copy of a received message into host memory is done (`bit` of its
    // status), woken by its interrupt, or for at most kCopyLimit: the wait costs nothing while
    // the bytes move.
    bool WaitCopyDone(ULONG bit) {
        const sim::TimeNs until = Now() + kCopyLimit;
        KeClearEvent(&copied_);
        for (;;) {
            if (ZicApiReadInterruptStatusRegister(&adapter_) & bit) return true;
            const sim::TimeNs now = Now();
            if (now >= until) return false;
            SetMask(ZicApiGetInterruptMask(&adapter_) | bit);
            LARGE_INTEGER t;
            t.QuadPart = -static_cast<LONGLONG>((until - now) / 100) - 1;
            KeWaitForSingleObject(&copied_, Executive, KernelMode, FALSE, &t);
        }
    }

    // Until the card's send completes (its status bit 0x1), woken by its interrupt, or for at most
    // kSendLimit (a port held by XOFF): the wait costs nothing while the bytes move.
    bool WaitSendDone() {
        const sim::TimeNs until = Now() + kSendLimit;
        KeClearEvent(&sent_);
        for (;;) {
            if (ZicApiReadInterruptStatusRegister(&adapter_) & kSendDoneBit) return true;
            const sim::TimeNs now = Now();
            if (now >= until) return false;
            SetMask(ZicApiGetInterruptMask(&adapter_) | kSendDoneBit);
            LARGE_INTEGER t;
            t.QuadPart = -static_cast<LONGLONG>((until - now) / 100) - 1;
            KeWaitForSingleObject(&sent_, Executive, KernelMode, FALSE, &t);
        }
    }
    struct MaskChange {
        CardHost* self;
        ULONG mask;
    };
    static BOOLEAN ApplyMask(PVOID context) {
        auto* change = static_cast<MaskChange*>(context);
        ZicApiSetInterruptMask(&change->self->adapter_, change->mask);
        return TRUE;
    }
    void SetMask(ULONG mask) {
        MaskChange change{this, mask};
        KeSynchronizeExecution(interrupt_, &ApplyMask, &change);
    }

    void Loop() {
        if (Discover() != STATUS_SUCCESS || !Allocate()) {
            Log("no ZIC card: the firmware does not run");
            return;
        }
        KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
        KeInitializeDpc(&dpc_, &CardHost::Wake, this);
        KeInitializeEvent(&sent_, SynchronizationEvent, FALSE);
        KeInitializeDpc(&sentDpc_, &CardHost::Sent, this);
        KeInitializeEvent(&copied_, SynchronizationEvent, FALSE);
        KeInitializeDpc(&copiedDpc_, &CardHost::Copied, this);
        if (IoConnectInterrupt(&interrupt_, &CardHost::Service, this, nullptr, vector_, irql_, irql_, LevelSensitive, TRUE,
                               affinity_, FALSE) != STATUS_SUCCESS) {
            Log("the card's interrupt cannot be connected: the firmware does not run");
            return;
        }
        bool up = PowerUp();
        for (;;) {
            if (resetAsked_) {
                resetAsked_ = false;
                ZicApiSetControlBit31(&adapter_);
                up = false;
            }
            if (firmware_->phase() == Phase::Restarting || !up) {
                if (firmware_->PowerOnDue() || (!up && firmware_->phase() != Phase::Restarting)) up = PowerUp();
                if (!up || firmware_->phase() == Phase::Restarting) {
                    Sleep(Now() + kRestartPoll);
                    continue;
                }
            }
            // What woke the thread is served with its status bits taken back first, so that
            // what arrives meanwhile interrupts again once the mask is restored.
            // A lost link (a cable pulled, an IOP card without power) is looked at at once.
            if (ZicApiReadInterruptStatusRegister(&adapter_) & 0x800000) nextLinkCheck_ = 0;
            ZicApiAckInterrupts(&adapter_, 0x10 | 0x20 | 0x800000);
            if (Now() >= nextLinkCheck_) {
                CheckLinks();
                const bool allUp = firmware_->LinkIsUp(1) && firmware_->LinkIsUp(2);
                nextLinkCheck_ = Now() + (allUp ? kLinkCheckUp : kLinkCheckDown);
            }
            capHit_ = false;
            for (ULONG q = 1; q <= 2 && !resetAsked_ && !handOver_; ++q) DrainQueue(q);
            if (!resetAsked_ && !handOver_) DrainPriority();
            if (!resetAsked_ && !handOver_) firmware_->Tick();
            // Started at the running CE's restart entry: the operating system has the card.
            if (startedAtRestartEntry_) return;
            if (handOver_ && !resetAsked_) {
                HandOver();
                return;
            }
            if (resetAsked_) continue;
            SetMask(kInterruptBits);
            const sim::TimeNs due = firmware_->NextDue();
            if (firmware_->LinkIsUp(1) && firmware_->LinkIsUp(2) && nextLinkCheck_ > Now() &&
                (due == 0 || due > nextLinkCheck_)) {
                // Both links up: the look at them falls due before anything else. A timed event
                // makes it, and wakes the thread only when the pass would find something to do.
                Watch(nextLinkCheck_);
                Sleep(due);
                continue;
            }
            sim::TimeNs until = nextLinkCheck_;
            if (due != 0 && due < until) until = due;
            Sleep(until);
        }
    }

    // Until the card interrupts or `until` comes (0: until the card interrupts or the watch wakes
    // the thread).
    void Sleep(sim::TimeNs until) {
        if (until == 0) {
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
            return;
        }
        const sim::TimeNs now = Now();
        LARGE_INTEGER t;
        t.QuadPart = -static_cast<LONGLONG>((until > now ? until - now : 0) / 100) - 1;
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &t);
    }

    // The link check of a thread asleep with both links up, as a timed event at `at` and every
    // kLinkCheckUp after while nothing is found: a pass then would see the links as they were,
    // empty queues and nothing due, and change nothing. What it would act on (a link's cable
    // status, a queue left with entries at a pass's share, a firmware time that a setting or a
    // request from outside the loop brought forward) wakes the thread, whose pass then makes the
    // check as it always has.
    void Watch(sim::TimeNs at) {
        if (watchAt_ == at) return;
        watchAt_ = at;
        const std::uint64_t generation = ++watchGeneration_;
        machine_->world().Schedule(at, machine_, [this, generation] { WatchFires(generation); });
    }
    void WatchFires(std::uint64_t generation) {
        if (generation != watchGeneration_) return;
        const sim::TimeNs now = machine_->world().Now();
        if (PassNeeded(now)) {
            watchAt_ = 0;
            platform::kernel::QueueDpcOn(&dpc_, nullptr, nullptr);
            return;
        }
        nextLinkCheck_ = now + kLinkCheckUp;
        watchAt_ = nextLinkCheck_;
        machine_->world().Schedule(nextLinkCheck_, machine_, [this, generation] { WatchFires(generation); });
    }
    bool PassNeeded(sim::TimeNs now) const {
        if (resetAsked_ || capHit_ || !firmware_->LinkIsUp(1) || !firmware_->LinkIsUp(2)) return true;
        const platform::zic::Card* card = TheCard();
        if (card != nullptr) {
            const ULONG cable = card->FirmwareCableStatus();
            // Either cable gone, either IOP card without power or reset: CheckLinks takes the link down.
            if ((cable & (0x10u | 0x40u | 0x100u | 0x200u)) != 0 || (cable & (0x20u | 0x80u)) != (0x20u | 0x80u)) return true;
        }
        const sim::TimeNs due = firmware_->NextDue();
        return due != 0 && due <= now;
    }

    // A link is up while its cable is in, the IOP's card has power and has not been reset, and
    // the port could be made Active (the IOP's end of it is up).
    void CheckLinks() {
        // The firmware reads its own card's cable status; the command interface is the host's.
        const platform::zic::Card* card = TheCard();
        if (card == nullptr) return;
        const ULONG cable = card->FirmwareCableStatus();
        for (int p = 1; p <= kPorts; ++p) {
            const bool gone = (cable & (p == 1 ? 0x10u : 0x40u)) != 0;
            const bool power = (cable & (p == 1 ? 0x20u : 0x80u)) != 0;
            const bool reset = (cable & (p == 1 ? 0x100u : 0x200u)) != 0;
            if (firmware_->LinkIsUp(p)) {
                if (gone || !power || reset) {
                    firmware_->LinkDown(p);
                    disabled_ &= ~(1u << (p - 1));
                    ZicApiSetPortState(&adapter_, static_cast<ULONG>(p), zic::PORT_READY, nullptr);
                }
                continue;
            }
            if (gone || !power) continue;
            // The cable came back or the IOP card powered up: the loss noted then is past. The
            // scripted transport runs on an Active port; the CE's own transport wants its boot
            // port Online and makes the ports Active itself.
            const ULONG target = shared_->settings.scriptedTransport ? zic::PORT_ACTIVE : zic::PORT_ONLINE;
            ULONG reached = 0;
            if (ZicApiSetPortState(&adapter_, static_cast<ULONG>(p), target, &reached) == STATUS_SUCCESS &&
                reached == target) {
                RequestPathOpen(p);
                firmware_->LinkUp(p);
            }
        }
    }

    void Deliver(int port, const PUCHAR message, ULONG bytes, bool priority = false) {
        // One record for every message, its body's buffer kept from one to the next.
        Incoming& m = incoming_;
        const std::string why = CheckIncoming(ce_, message, bytes, priority, &m);
        if (!why.empty()) {
            ++shared_->received.refused[why];
            Log("rx message of " + std::to_string(bytes) + " bytes on port " + std::to_string(port) + " dropped: " + why);
            return;
        }
        shared_->received.Note(m);
        if (firmware_->traffic().Take(port, m)) return;
        firmware_->Receive(port, m.header.kind, message + 4 + PacketHeader::kSize, m.header.length);
    }

    // The path of a link that came up is opened by the IOP at the CE's request.
    void RequestPathOpen(int port) {
        Outgoing m;
        m.port = port;
        m.kind = PACKET_KIND_TRANSPORT_CONTROL;
        m.sourceClient = kCeTransportClient;
        m.destinationClient = kZicTransportClient;
        m.body = PathOpenBody();
        Log("tx path open port=" + std::to_string(port));
        Transmit(m);
    }

    // The end of the boot script without the scripted transport: the card goes back as the
    // operating system expects to find it (its interrupt disconnected, the slot's resources
    // released, every status bit the firmware took acknowledged; ports, queues and features as
    // they are), the firmware hears of the links from the card alone from now on, and the CE's
    // operating system starts on this thread, which then does what the operating system does as
    // it starts (its drivers, devices and services) and ends.
    void HandOver() {
        if (!GiveCardBack()) return;
        if (!StartRuntime()) return;
        if (shared_->osStart) shared_->osStart(*machine_);
    }

    // The running CE's transport offers its software state as it leaves through its knothole:
    // taken without the memory (the joining CE has the copy's) and kept for the joining CE.
    std::function<void(sim::Machine&)> OfferHook() const {
        return [weak = std::weak_ptr<CeModel::Shared>(shared_)](sim::Machine& m) {
            const std::shared_ptr<CeModel::Shared> shared = weak.lock();
            if (shared == nullptr) return;
            // The restart follows at once; the CE goes on from the first aligned boundary after it,
            // the joining CE with it.
            NoteAtNextBoundary(weak, m, m.name() + " is back from its knothole restart at quantum sequence ");
            const std::shared_ptr<CeModel::Shared> twin = shared->partner.lock();
            if (twin == nullptr || twin->machine == nullptr) return;  // no joining CE to take it
            auto state = std::make_shared<platform::clone::Snapshot>();
            const std::string why = platform::clone::TakeSoftwareState(m, state.get());
            if (!why.empty()) {
                m.Note("the software state for the joining CE was refused: " + why);
                return;
            }
            shared->software = std::move(state);
            m.Note(m.name() + " leaves through its knothole: its software state is kept for " + twin->machine->name());
        };
    }

    // The new CE of a resynchronisation starts at the running CE's restart entry, in its own
    // memory as the copy wrote it: the operating system's host side is made (the guest runtime,
    // the drivers without their entry points, the device tree) with the copy's bytes kept, the
    // running CE's host-bound and real-mode routines are bound here at their addresses, and
    // processor 0 leaves its reset at the entry. The restart area's trampoline then installs the
    // running CE's software state (JoinHooks::install, below) and takes the return path.
    bool StartFromCopy(ULONG entry) {
        const std::shared_ptr<CeModel::Shared> partner = shared_->partner.lock();
        if (partner == nullptr || partner->machine == nullptr) return false;  // asked again shortly
        sim::Machine& running = *partner->machine;
        std::string why;
        if (entry >= 0x100000) {
            why = "the restart entry " + Hex(entry) + " is no real-mode address";
        } else if (!shared_->joinStart) {
            why = "no join start is bound";
        } else {
            Log("synch: starting at the restart entry " + Hex(entry) + " with " + running.name() + "'s memory as the copy wrote it");
            std::vector<std::uint8_t> copy = SaveRam();
            if (!GiveCardBack() || !StartRuntime()) {
                why = "the CE's operating system did not start";
            } else {
                shared_->joinStart(*machine_);
                RestoreRam(copy);
                platform::clone::InstallRoutines(*machine_, platform::clone::SaveRoutines(running));
                platform::clone::SetJoinHooks(*machine_, platform::clone::JoinHooks{OfferHook(), InstallHook()});
                why = StartProcessorAt(entry);
            }
        }
        if (!why.empty()) {
            machine_->Note("not started at the restart entry: " + why);
            Log("synch: not started at the restart entry: " + why);
            resetAsked_ = true;
            return true;
        }
        startedAtRestartEntry_ = true;
        machine_->Note(machine_->name() + " starts at " + running.name() + "'s restart entry " + Hex(entry) + " in the memory the copy wrote");
        return true;
    }
    std::vector<std::uint8_t> SaveRam() const {
        const ULONGLONG size = physical_->Size();
        std::vector<std::uint8_t> bytes(size);
        for (ULONGLONG at = 0; at < size; at += sim::PhysicalMemory::kPageBytes) {
            if (const std::uint8_t* page = physical_->RamBytes(at, sim::PhysicalMemory::kPageBytes)) {
                std::memcpy(bytes.data() + at, page, sim::PhysicalMemory::kPageBytes);
            }
        }
        return bytes;
    }
    void RestoreRam(const std::vector<std::uint8_t>& bytes) const {
        for (ULONGLONG at = 0; at + sim::PhysicalMemory::kPageBytes <= bytes.size(); at += sim::PhysicalMemory::kPageBytes) {
            std::uint8_t* page = physical_->RamBytes(at, sim::PhysicalMemory::kPageBytes);
            if (page == nullptr || std::memcmp(page, bytes.data() + at, sim::PhysicalMemory::kPageBytes) == 0) continue;
            sim::PhysicalMemory::BeforeHostWrite(page, sim::PhysicalMemory::kPageBytes);
            std::memcpy(page, bytes.data() + at, sim::PhysicalMemory::kPageBytes);
        }
    }
    // Processor 0 from its reset at the real-mode entry: the code there is host-bound, and the
    // restart it leads to comes back by replacing the processor's state, which ends this call.
    std::string StartProcessorAt(ULONG entry) {
        cpu::CeProcessor* ce = cpu::CeProcessor::Find(*machine_);
        if (ce == nullptr) return "the CE has no processor";
        if (!cpu::RealModeBound(*machine_, entry)) return "nothing of the running CE's is at the restart entry " + Hex(entry);
        cpu::ResetProcessor0(*machine_);
        ce->cpu().Bind(entry, cpu::BoundKind::kCall, [entry](cpu::Ia32&) {
            (void)cpu::JumpRealMode(entry);
            cpu::HaltProcessor();
        });
        // Real-mode segments: code at the entry's segment and offset, data flat below 1 MB.
        cpu::CpuState s = ce->cpu().State();
        for (cpu::Segment& seg : s.seg) {
            seg.selector = 0;
            seg.base = 0;
            seg.limit = 0xFFFF;
            seg.access = 0x93;
            seg.rights = cpu::kRightRead | cpu::kRightWrite;
        }
        cpu::Segment& cs = s.seg[cpu::kCs];
        cs.selector = static_cast<std::uint16_t>(entry >> 4);
        cs.base = entry & ~0xFu;
        cs.access = 0x9B;
        cs.rights = cpu::kRightRead | cpu::kRightExec;
        ce->cpu().SetState(s);
        ce->StartGuest(entry & 0xFu);
        return {};
    }
    // At the joining CE's restart area: the running CE's software state, once it is offered, into
    // this CE's drivers, the processor's state apart. Waited for in virtual time while the running
    // CE has not yet left through its knothole; not installed once that CE has stopped or the
    // wait's bound has passed (the IOPs have given the synchronisation up by then).
    std::function<std::string(sim::Machine&)> InstallHook() const {
        return [weak = std::weak_ptr<CeModel::Shared>(shared_)](sim::Machine& m) -> std::string {
            const sim::TimeNs until = m.world().Now() + kSoftwareStateWait;
            for (;;) {
                const std::shared_ptr<CeModel::Shared> self = weak.lock();
                const std::shared_ptr<CeModel::Shared> twin = self != nullptr ? self->partner.lock() : nullptr;
                if (twin == nullptr || twin->machine == nullptr) return "the running CE is gone";
                if (twin->software != nullptr) {
                    const std::shared_ptr<platform::clone::Snapshot> state = std::move(twin->software);
                    const std::string why = platform::clone::InstallSoftwareState(m, *state, {cpu::CeProcessor::kSnapshotPart});
                    if (!why.empty()) return why;
                    // The restart retires nothing on either CE: both go on counting from one count.
                    for (const auto& [name, bytes] : state->parts) {
                        if (name != cpu::CeProcessor::kSnapshotPart) continue;
                        if (cpu::CeProcessor* ce = cpu::CeProcessor::Find(m); ce == nullptr || !ce->TakeCounts(bytes)) {
                            return "the running CE's processor counts do not fit";
                        }
                    }
                    m.Note(m.name() + " takes " + twin->machine->name() + "'s software state at its restart area");
                    NoteJoinAtNextBoundary(weak, m, twin->machine->name());
                    return std::string();
                }
                if (m.world().Now() >= until) return "the running CE offered no software state";
                m.world().Stall(kSoftwareStatePoll);
            }
        };
    }

    // From the restart on the joining CE is a copy of the running one: both go on in lockstep from
    // the first aligned boundary after it, which the timeline notes.
    static void NoteJoinAtNextBoundary(const std::weak_ptr<CeModel::Shared>& weak, sim::Machine& m, const std::string& running) {
        NoteAtNextBoundary(weak, m, m.name() + " joined " + running + " in lockstep at quantum sequence ");
    }
    // `text` and the sequence on the timeline at the machine's next aligned boundary, in the boot
    // that asked for it.
    static void NoteAtNextBoundary(const std::weak_ptr<CeModel::Shared>& weak, sim::Machine& m, const std::string& text) {
        const std::shared_ptr<CeModel::Shared> self = weak.lock();
        if (self == nullptr) return;
        const std::uint64_t boot = self->bootGeneration;
        cpu::WhiteBox::Of(m).AtNextBoundary([weak, boot, &m, text](std::uint32_t sequence) {
            const std::shared_ptr<CeModel::Shared> s = weak.lock();
            if (s == nullptr || s->machine != &m || s->bootGeneration != boot) return;
            m.Note(text + std::to_string(sequence));
        });
    }

    // The card goes back as the operating system expects to find it; false when the firmware
    // never had it.
    bool GiveCardBack() {
        if (interrupt_ == nullptr) return false;
        SetMask(0);
        ZicApiAckInterrupts(&adapter_, kInterruptBits | kSendDoneBit | kCopyDoneBits | 0x8 | 0x40 | 0x80);
        IoDisconnectInterrupt(interrupt_);
        interrupt_ = nullptr;
        ++watchGeneration_;  // the link watch has nothing more to wake
        HalReleaseSlotResources(PCIBus, bus_, slot_);
        handedOver_ = true;
        ClearOwnBuffers();  // the operating system finds zero there, as in memory it never used
        if (platform::zic::Card* card = Card(); card != nullptr) {
            card->SetFirmwareLinkNotify([this](int port, bool up) { FirmwareLink(port, up); });
            // What the card says of the links now holds, a link that came up since the last
            // check included.
            for (int p = 1; p <= kPorts; ++p) {
                if (card->FirmwareLinkUp(p) != firmware_->LinkIsUp(p)) FirmwareLink(p, card->FirmwareLinkUp(p));
            }
        }
        return true;
    }

    bool StartRuntime() {
        const Settings& s = shared_->settings;
        platform::guest::OsStartOptions options;
        options.clockMhz = s.processorSpeedMhz;
        options.cpi = s.cpi;
        options.idleCallUs = [shared = shared_] { return shared->settings.idleCallUs; };
        const NTSTATUS started = platform::guest::CeStartOperatingSystem(options);
        if (started != STATUS_SUCCESS) {
            Log("the CE's operating system did not start: status " + Hex(static_cast<ULONG>(started)));
            machine_->Note("the CE's operating system did not start: status " + Hex(static_cast<ULONG>(started)));
            return false;
        }
        return true;
    }

    // In the world's context, from the card: a link that came up gets its path open, as a
    // priority message of the card's own; the firmware keeps count of the links.
    void FirmwareLink(int port, bool up) {
        if (!up) {
            firmware_->LinkDown(port);
            return;
        }
        firmware_->LinkUp(port);
        platform::zic::Card* card = Card();
        if (card == nullptr) return;
        const std::vector<std::uint8_t> body = PathOpenBody();
        std::vector<std::uint8_t> message(4 + PacketHeader::kSize + body.size(), 0);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, static_cast<ULONG>(port), static_cast<ULONG>(PacketHeader::kSize + body.size()), 0);
        wire::StoreU32(message.data(), cw);
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSPORT_CONTROL;
        h.length = static_cast<ULONG>(body.size());
        h.xrn.destinationClientId = kZicTransportClient;
        h.xrn.sourceClientId = kCeTransportClient;
        h.SealHeaderChecksum();
        h.Encode(std::span(message.data() + 4, PacketHeader::kSize));
        std::memcpy(message.data() + 4 + PacketHeader::kSize, body.data(), body.size());
        const bool sent = card->FirmwareSendPriority(port, message);
        Log(std::string("tx path open port=") + std::to_string(port) + (sent ? " (the card's own)" : " not sent: the port cannot carry it"));
    }

    void DrainQueue(ULONG q) {
        ZIC_RECEIVE_QUEUE& queue = adapter_.Queues[q - 1];
        const PUCHAR lastUsable = queue.Address + ZIC_RECEIVE_ENTRY_BYTES * (queue.EntryCount - 1);
        for (int taken = 0; !resetAsked_ && !handOver_; ++taken) {
            if (taken == kPassShare) {
                capHit_ = true;  // the rest wait for the next pass
                break;
            }
            ULONG packet = 0, end = 0, bits = 0;
            PULONG entry = nullptr;
            if (ZicApiGetReceiveEntry(&adapter_, q, &cursor_[q - 1], &packet, &end, &entry, &bits) != STATUS_SUCCESS) break;
            const ULONG bytes = ZicApiControlWordLength(entry) + 4;
            if (bytes <= kMessageBytes) {
                // The receive chain in the second half of the chain memory, its list behind it.
                PUCHAR c = chain_ + kChainBytes;
                ULONG room = kChainBytes / 16;
                PUCHAR listMemory = chain_ + kChainBytes + kChainBytes / 2;
                ZicDmaList list;
                ZicApiBuildDmaEntries(&adapter_, reinterpret_cast<ULONG_PTR>(rx_), bytes + 4, ZIC_DMA_VIRTUAL, &c, &room,
                                      ZIC_DMA_ANY_ALIGNMENT, TRUE);
                ZicApiInitDmaList(&adapter_, &list, q, listMemory, 64);
                ZicApiAddDmaSegment(&list, static_cast<ULONG>(MmGetPhysicalAddress(chain_ + kChainBytes).QuadPart), packet, 0, 0, bytes, nullptr);
                ZicApiAckInterrupts(&adapter_, q == 1 ? 0x2 : 0x4);
                const ULONG copyBit = q == 1 ? 0x2 : 0x4;
                const bool copied = ZicApiStartDmaList(&adapter_, &list) == STATUS_SUCCESS && WaitCopyDone(copyBit);
                SetMask(ZicApiGetInterruptMask(&adapter_) & ~copyBit);
                ZicApiAckInterrupts(&adapter_, q == 1 ? 0x2 : 0x4);
                ZicApiSetReceiveQueueReadPointer(&adapter_, q, end);
                if (copied) Deliver(static_cast<int>(q), rx_, bytes);
                else Log("rx on port " + std::to_string(q) + ": the copy from the card failed");
            } else {
                ZicApiSetReceiveQueueReadPointer(&adapter_, q, end);
                Log("rx message of " + std::to_string(bytes) + " bytes on port " + std::to_string(q) + " dropped: too long");
            }
            if (cursor_[q - 1] == lastUsable) {
                // Every entry used: the queue starts again from its first entry.
                ZicApiRestartReceiveQueue(&adapter_, q);
                ZicApiWaitConditionPolled(&adapter_, q == 1 ? ZIC_COND_RQ1_RESTARTED : ZIC_COND_RQ2_RESTARTED, 10);
                ZicApiAckInterrupts(&adapter_, q == 1 ? 0x40 : 0x80);
                cursor_[q - 1] = nullptr;
            }
        }
    }

    void DrainPriority() {
        for (int taken = 0; !resetAsked_ && !handOver_; ++taken) {
            if (taken == kPassShare) {
                capHit_ = true;
                break;
            }
            ULONG length = 0;
            if (ZicApiReadPriorityMessage(&adapter_, rx_, kMessageBytes, &length) != STATUS_SUCCESS) return;
            Deliver(static_cast<int>(ZicApiMessagePort(rx_)), rx_, length + 4, true);
        }
    }

    int ce_;
    std::shared_ptr<CeModel::Shared> shared_;
    sim::Machine* machine_ = nullptr;
    sim::PhysicalMemory* physical_ = nullptr;
    std::unique_ptr<Firmware> firmware_;
    ZIC_ADAPTER adapter_{};
    ULONG ioBase_ = 0;
    PUCHAR memory_ = nullptr;
    PUCHAR work_ = nullptr;
    ZIC_RECEIVE_QUEUE_MEMORY queues_{};
    PUCHAR rx_ = nullptr;
    PUCHAR tx_ = nullptr;
    Incoming incoming_;  // what Deliver checks, kept from message to message
    PUCHAR chain_ = nullptr;
    PUCHAR cursor_[2] = {nullptr, nullptr};
    sim::TimeNs nextLinkCheck_ = 0;
    bool resetAsked_ = false;
    // The boot script ended without the scripted transport: the card is handed over after the
    // pass, and from then on it is the operating system's.
    bool handOver_ = false;
    bool handedOver_ = false;
    bool startedAtRestartEntry_ = false;
    ULONG bus_ = 0, slot_ = 0;
    unsigned disabled_ = 0;  // ports disabled for an IOP that left the set, by bit
    bool capHit_ = false;  // the last pass left entries in a queue at its share
    sim::TimeNs watchAt_ = 0;
    std::uint64_t watchGeneration_ = 0;
    ULONG vector_ = 0;
    KIRQL irql_ = 0;
    KAFFINITY affinity_ = 0;
    PKINTERRUPT interrupt_ = nullptr;
    KEVENT wake_{};
    KDPC dpc_{};
    KEVENT sent_{};
    KDPC sentDpc_{};
    KEVENT copied_{};
    KDPC copiedDpc_{};
};

bool CeModel::Load(const std::string& folder, std::string& error) {
    return ReadFile((std::filesystem::path(folder) / kSettingsFile).string(), shared_->settings, error);
}

bool CeModel::Set(const std::string& name, const std::string& value, std::string& error) {
    Settings changed = shared_->settings;
    if (!Apply(changed, name, value, error) || !ConsistentStart(changed, error)) return false;
    return Apply(shared_->settings, name, value, error);
}

std::string CeModel::SettingText(const std::string& name) const { return cemodel::SettingText(shared_->settings, name); }

namespace {
// The settings' plain PCI functions on bus 0 from device 10 on, each a single function with its
// class code and ids and no registers of its own; a device number they no longer hold is emptied.
void InstallPciFunctions(sim::Machine& machine, const Settings& settings) {
    for (std::size_t i = 0; i < kMaxPciFunctions; ++i) {
        const ULONG slot = platform::pci::SlotNumber(kFirstPciFunctionDevice + static_cast<ULONG>(i), 0);
        if (i >= settings.pciFunctions.size()) {
            if (platform::pci::Find(machine, 0, slot) != nullptr) platform::pci::Remove(machine, 0, slot);
            continue;
        }
        const PciFunctionSpec& spec = settings.pciFunctions[i];
        platform::pci::Function f;
        f.bus = 0;
        f.slot = slot;
        f.Set(PCI_VENDOR_ID, 2, spec.vendorId);
        f.Set(PCI_DEVICE_ID, 2, spec.deviceId);
        f.Set(0x08, 1, 1);  // revision
        f.Set(0x09, 3, spec.classCode);
        platform::pci::Install(machine, std::move(f));
    }
}
}  // namespace

sim::DriverSpec CeModel::Driver(sim::Machine& machine) {
    sim::PhysicalMemory& memory = machine.InstallPhysicalMemory();
    sim::PhysicalMemory::Device rom;
    rom.name = "firmware ROM";
    rom.base = kRomBase;
    rom.length = sim::PhysicalMemory::kPageBytes;
    // The reset vector at 0xFFFFFFF0: a far jump to the BIOS's entry, F000:E05B, in the shadow
    // (the same jump as at 0xFFFF0); the rest reads zero, and writes are ignored.
    rom.read = [](ULONG offset, std::span<std::uint8_t> out) {
        const auto& jump = platform::chipset::kResetJump;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const ULONG at = offset + static_cast<ULONG>(i);
            out[i] = at >= 0xFF0 && at < 0xFF0 + sizeof jump ? jump[at - 0xFF0] : 0;
        }
    };
    memory.Claim(std::move(rom));
    // The chipset the settings name, on the machine from now and again at each power-on.
    platform::chipset::Install(machine, shared_->settings.chipset);
    InstallPciFunctions(machine, shared_->settings);
    platform::chipset::ShadowFirmware(machine);
    // The management controller behind the SMIC interface, its faults read from the settings at
    // each access; its bytes at their power-on values from each power-on.
    auto bmcSettings = [shared = shared_] { return shared->settings.bmc; };
    platform::chipset::InstallBmc(machine, bmcSettings);
    // What the CE's product HAL reads of its firmware, at each of its reads; and its restart of
    // the CE, as the firmware restarts it on a reset.
    platform::hal::CeFirmware& halSide = machine.Hardware<platform::hal::CeFirmware>();
    halSide.settings = [shared = shared_] {
        const Settings& s = shared->settings;
        platform::hal::FirmwareSettings f;
        f.mode = s.mode;
        f.bootOptions = s.bootOptions;
        f.qiDebugFlags = s.qiDebugFlags;
        f.synchRefuse = s.synchRefuse;
        f.processorSpeedMhz = s.processorSpeedMhz;
        return f;
    };
    // The machine's own restart delay holds again from the power-on after such a restart.
    const sim::TimeNs usualRestartDelay = machine.restartDelay;
    halSide.restartCe = [&machine, shared = shared_] {
        shared->restartedByOs = true;
        machine.restartDelay = shared->settings.restartTime;
        if (shared->resetCard) shared->resetCard();
    };
    // A suspend with memory kept, which the chipset's power-management function asks for.
    platform::chipset::SetSleepHook(machine, [&machine, shared = shared_](ULONG type) { Suspend(machine, shared, type); });
    machine.SetPowerOnHook([&machine, shared = shared_, usualRestartDelay, bmcSettings] {
        machine.restartDelay = usualRestartDelay;
        machine.InstallPhysicalMemory().SetNextSize(ULONGLONG{shared->settings.memorySizeKb} * 1024);
        platform::chipset::Install(machine, shared->settings.chipset);
        InstallPciFunctions(machine, shared->settings);
        platform::chipset::InstallBmc(machine, bmcSettings);
        machine.SetProcessorCount(static_cast<int>(shared->settings.processorCount));
    });
    return sim::DriverSpec{kDriverName, [ce = ce_, shared = shared_] { return std::make_unique<CardHost>(ce, shared); }};
}

}  // namespace cemodel
