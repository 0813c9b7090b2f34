// Processor 0 of a CE machine: the CE processor on the machine's world. Its idle context runs
// the guest whenever none of the CE's interrupts, DPCs or threads wants the processor, in slices
// that end at the next processor event, at the bound the world's scheduler gave (the next timed
// event, the machine lookahead past the other machines' busy processors) or after 10 us; the
// clocks of the instructions retired move the processor's time before anything else runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/cpu/phys.h"
#include "platform/cpu/simcpu.h"
#include "sim/core/machine.h"
#include "sim/core/physical_memory.h"
#include "sim/core/world.h"

namespace cpu {

class WhiteBox;

// The CE machine's physical memory and map as the processor reaches them.
class MachineMemory final : public PhysicalMemory {
public:
    explicit MachineMemory(sim::PhysicalMemory& memory) : memory_(memory) {}
    // A page the chipset gates (the BIOS shadow) has no view: the processor takes the access path.
    std::uint8_t* Page(std::uint32_t page) override {
        const ULONGLONG at = static_cast<ULONGLONG>(page) * kPageBytes;
        return memory_.Gated(at, kPageBytes) ? nullptr : memory_.PageView(at);
    }
    bool Read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool Write(std::uint32_t address, unsigned size, std::uint32_t value) override;

private:
    sim::PhysicalMemory& memory_;
};

// Guest instructions a CE machine's processor 0 has retired over all its boots.
struct GuestTotals final : sim::Attachment {
    std::uint64_t retired = 0;
};
inline std::uint64_t GuestInstructionsRetired(sim::Machine& machine) { return machine.Hardware<GuestTotals>().retired; }

class CeProcessor final : public sim::Attachment, public sim::GuestRunner, private TimeBase, private PortSpace {
public:
    static constexpr sim::TimeNs kSliceNs = 10 * sim::kNsPerUs;
    // The name of its state in the CE's snapshot.
    static constexpr const char* kSnapshotPart = "processor 0";
    // The interrupt level at which a device's interrupt reaches the APIC through processor 0.
    static constexpr KIRQL kDeviceLevel = 12;

    // Processor 0's guest on `machine` for this boot, on the machine's physical memory (installed
    // if it has none): halted with interrupts off until a guest runtime starts it. `cpi` is
    // clocks per instruction (1 to 16); a counter's overflow entry comes 0 to `skidMax` (at most
    // 63) instructions late, drawn by a generator of this CE's own, seeded from the world's seed
    // and `ce` (the CE's number).
    static CeProcessor& Start(sim::Machine& machine, std::uint32_t clockMhz, std::uint32_t cpi,
                              std::uint32_t skidMax = 0, int ce = 0);
    static CeProcessor* Find(const sim::Machine& machine) { return machine.FindAttachment<CeProcessor>(); }
    // Starts the guest at `eip`, out of its halt; its processor's time catches up with the
    // world's, as an idle processor's does when work arrives.
    void StartGuest(std::uint32_t eip);
    // The retired and clock counts of the processor's state in `part` (its bytes in a snapshot of
    // the twin), the rest of this processor's state kept: a CE that joins its twin through a restart
    // loads its registers there and goes on counting from the twin's counts. False for bytes that
    // are no such state.
    bool TakeCounts(const std::vector<std::uint8_t>& part);

    CeProcessor() = default;
    ~CeProcessor() override;

    SimCpu& cpu() { return *cpu_; }
    sim::PhysicalMemory& memory() { return *physical_; }
    // A port space for IN and OUT in place of the machine's (a test's device); null: the machine's.
    void SetPorts(PortSpace* ports) { ports_ = ports; }
    // Whether a snapshot installed into this CE (a CE that joins its twin) leaves its skid
    // generator its own; by default it takes the twin's with the rest of the state, and the two
    // CEs draw the same skid at every overflow.
    void SetOwnSkidOnInstall(bool own) { ownSkidOnInstall_ = own; }
    // A device of the machine raises a fixed vector: through processor 0's interrupt, as a line
    // routed to the APIC would, so that a halted guest wakes at the device's time.
    void RaiseInterrupt(std::uint8_t vector);

    bool Runnable() const override;
    void RunSlice(sim::TimeNs until) override;
    // The processor time at which the slice running now must end (the scheduler's bound): host
    // code the guest calls may spend the processor's time up to it and no further.
    sim::TimeNs SliceEndNs() const { return sliceEnd_; }

private:
    bool ownSkidOnInstall_ = false;
    std::uint64_t NowNs() const override { return processor_->time; }
    void ChargeNs(std::uint64_t ns) override { processor_->time += ns; }
    std::uint32_t In(std::uint16_t port, unsigned size) override;
    void Out(std::uint16_t port, unsigned size, std::uint32_t value) override;

    sim::Machine* machine_ = nullptr;
    sim::Processor* processor_ = nullptr;
    sim::PhysicalMemory* physical_ = nullptr;
    std::unique_ptr<MachineMemory> view_;
    bool apicClaimed_ = false;
    PortSpace* ports_ = nullptr;
    sim::TimeNs sliceEnd_ = 0;
    std::unique_ptr<SimCpu> cpu_;
    WhiteBox* whiteBox_ = nullptr;  // the machine's, kept across boots
};

}  // namespace cpu
