#include "platform/cpu/ce_processor.h"

#include "platform/cpu/white_box.h"

#include "platform/hal/vlxhal_state.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/hal/pci.h"
#include "platform/nt/clone.h"

namespace cpu {

namespace {
// The bug check of a CE whose processor stopped: a trap the kernel did not expect, the double
// fault's vector as its first parameter, the stop's reason as its second.
constexpr ULONG kUnexpectedTrap = 0x7F;
}  // namespace

bool MachineMemory::Read(std::uint32_t address, unsigned size, std::uint32_t& value) {
    std::uint32_t v = 0;
    const bool backed = memory_.Read(address, std::span(reinterpret_cast<std::uint8_t*>(&v), size));
    if (backed) value = v;
    return backed;
}

bool MachineMemory::Write(std::uint32_t address, unsigned size, std::uint32_t value) {
    return memory_.Write(address, std::span(reinterpret_cast<const std::uint8_t*>(&value), size));
}

CeProcessor& CeProcessor::Start(sim::Machine& machine, std::uint32_t clockMhz, std::uint32_t cpi,
                                std::uint32_t skidMax, int ce) {
    CeProcessor& c = machine.Attach<CeProcessor>();
    if (c.cpu_) return c;
    c.machine_ = &machine;
    c.processor_ = &machine.processor(0);
    c.physical_ = &machine.InstallPhysicalMemory();
    c.view_ = std::make_unique<MachineMemory>(*c.physical_);
    // The local APIC's page is the processor's: claimed in the map so that no device model takes
    // it, and answered there for anyone else who reaches it by physical address.
    sim::PhysicalMemory::Device apic;
    apic.name = "local APIC";
    apic.base = kApicDefaultBase;
    apic.length = kPageBytes;
    apic.read = [m = &machine](ULONG offset, std::span<std::uint8_t> out) {
        CeProcessor* self = Find(*m);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const ULONG at = offset + static_cast<ULONG>(i);
            const std::uint32_t v = self != nullptr && self->cpu_ ? self->cpu_->ApicRead(at & 0xFF0) : 0;
            out[i] = static_cast<std::uint8_t>(v >> (8 * (at & 3)));
        }
    };
    apic.write = [m = &machine](ULONG offset, std::span<const std::uint8_t> in) {
        CeProcessor* self = Find(*m);
        if (self == nullptr || !self->cpu_ || in.size() != 4 || (offset & 0xF) != 0) return;
        std::uint32_t v = 0;
        std::memcpy(&v, in.data(), 4);
        self->cpu_->ApicWrite(offset, v);
    };
    c.apicClaimed_ = c.physical_->Claim(std::move(apic));
    // The skid generator is the CE's own: its draws never move the world's or another CE's.
    sim::Rng seeder(machine.world().Seed() ^ (0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(ce) + 1)));
    SimCpuConfig config;
    config.clockMhz = std::max<std::uint32_t>(clockMhz, 1);
    config.cpi = std::clamp<std::uint32_t>(cpi, 1, 16);
    config.skidMax = std::min<std::uint32_t>(skidMax, 63);
    config.skidSeed = seeder.Next();
    c.cpu_ = std::make_unique<SimCpu>(*c.view_, static_cast<PortSpace&>(c), static_cast<TimeBase&>(c), config);
    c.whiteBox_ = &WhiteBox::Of(machine);
    // Halted with interrupts off: the guest takes no time until something starts it.
    CpuState s = c.cpu_->State();
    s.halted = true;
    s.eflags &= ~kFlagIf;
    c.cpu_->SetState(s);
    c.processor_->guest = &c;
    // The CE's time-stamp counter for host code: processor 0's counter, read on another
    // processor at that processor's time.
    platform::hal::CeTimeStamp& stamp = machine.Attach<platform::hal::CeTimeStamp>();
    stamp.frequency = ULONGLONG{c.cpu_->ClockMhz()} * 1'000'000;
    stamp.read = [&c](const sim::Processor& reader) {
        const std::uint64_t own = c.cpu_->Tsc();
        if (&reader == c.processor_) return own;
        const std::uint64_t mhz = c.cpu_->ClockMhz();
        return reader.time >= c.processor_->time ? own + (reader.time - c.processor_->time) * mhz / 1000
                                                 : own - (c.processor_->time - reader.time) * mhz / 1000;
    };
    // The processor's state joins the CE's snapshot and State hash: plain values, copied whole.
    static_assert(std::is_trivially_copyable_v<CpuState>);
    platform::clone::Part part;
    part.save = [m = &machine] {
        const CpuState& state = Find(*m)->cpu_->State();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&state);
        return std::vector<std::uint8_t>(bytes, bytes + sizeof state);
    };
    // With the skid generator kept (SetOwnSkidOnInstall), all but it: a CE that joins its twin
    // from the twin's state otherwise draws the same skid at every overflow as the twin, and the
    // two CEs of the pair never stop apart.
    part.install = [m = &machine](const std::vector<std::uint8_t>& bytes) {
        CpuState state;
        std::memcpy(&state, bytes.data(), sizeof state);
        CeProcessor& ce = *Find(*m);
        if (ce.ownSkidOnInstall_) state.skidRng = ce.cpu_->State().skidRng;
        ce.cpu_->SetState(state);
    };
    part.hash = [m = &machine] { return Find(*m)->cpu_->Hash(); };
    platform::clone::AddPart(machine, kSnapshotPart, std::move(part));
    return c;
}

void CeProcessor::StartGuest(std::uint32_t eip) {
    const sim::TimeNs now = machine_->world().Now();
    if (processor_->time < now) processor_->time = now;
    CpuState s = cpu_->State();
    s.halted = false;
    s.eip = eip;
    cpu_->SetState(s);
}

bool CeProcessor::TakeCounts(const std::vector<std::uint8_t>& part) {
    CpuState twin;
    if (part.size() != sizeof twin) return false;
    std::memcpy(&twin, part.data(), sizeof twin);
    CpuState s = cpu_->State();
    s.retired = twin.retired;
    s.hostClocks = twin.hostClocks;
    s.counterRetired = twin.counterRetired;
    s.counterHostClocks = twin.counterHostClocks;
    s.iterations = twin.iterations;
    s.counterIterations = twin.counterIterations;
    cpu_->SetState(s);
    return true;
}

CeProcessor::~CeProcessor() {
    if (machine_ != nullptr) platform::clone::RemovePart(*machine_, kSnapshotPart);
    if (processor_ != nullptr && processor_->guest == this) processor_->guest = nullptr;
    if (apicClaimed_) physical_->Release(kApicDefaultBase);
}

void CeProcessor::RaiseInterrupt(std::uint8_t vector) {
    sim::Machine* m = machine_;
    m->world().RequestInterrupt(*processor_, kDeviceLevel, [m, vector] {
        if (CeProcessor* c = Find(*m)) c->cpu_->RaiseInterrupt(vector, false);
    });
}

bool CeProcessor::Runnable() const {
    if (!cpu_ || cpu_->Stopped() != StopReason::kNone) return false;
    return !cpu_->Halted() || cpu_->InterruptWaiting();
}

void CeProcessor::RunSlice(sim::TimeNs until) {
    const sim::TimeNs now = processor_->time;
    const sim::TimeNs end = std::min(until, now + kSliceNs);
    sliceEnd_ = until > now ? until : now;
    const std::uint64_t perUs = static_cast<std::uint64_t>(cpu_->config().clockMhz);
    const std::uint64_t cpi = cpu_->config().cpi;
    const std::uint64_t least = std::max<std::uint64_t>(1, (perUs + 1000 * cpi - 1) / (1000 * cpi));
    const std::uint64_t fits = end > now ? (end - now) * perUs / (1000 * cpi) : 0;
    const std::uint64_t before = cpu_->Retired();
    std::uint64_t budget = std::max(fits, least);
    // The guest goes on here: a lockstep boundary just passed is recorded as it stands, and an
    // action due at an instruction count ends the slice there.
    if (whiteBox_->BoundaryPending()) whiteBox_->TakeRecord(*machine_, *cpu_);
    if (whiteBox_->CountActionsWaiting()) {
        whiteBox_->RunDue(before);
        const std::uint64_t next = whiteBox_->NextCount();
        if (next != ~0ull && next > before) budget = std::min(budget, next - before);
    }
    const RunEnd result = cpu_->Run(budget);
    // The count can also fall (an instruction host code took off again, retired in an earlier slice).
    std::uint64_t& total = machine_->Hardware<GuestTotals>().retired;
    const std::uint64_t after = cpu_->Retired();
    total = after >= before ? total + (after - before) : total - std::min(total, before - after);
    if (whiteBox_->CountActionsWaiting() && result != RunEnd::kStopped) whiteBox_->RunDue(cpu_->Retired());
    if (result != RunEnd::kStopped) return;
    const StopReason why = cpu_->Stopped();
    machine_->Note(why == StopReason::kTripleFault ? "processor 0: triple fault in the guest"
                                                   : "processor 0: a host-bound routine did not leave");
    machine_->BugCheck(kUnexpectedTrap, kDoubleFault, static_cast<ULONG_PTR>(why), cpu_->Eip(), 0);
}

// Without a port space of its own the guest reaches the machine's port bus, at the width of its
// IN or OUT, as READ_PORT_* and WRITE_PORT_* do.
std::uint32_t CeProcessor::In(std::uint16_t port, unsigned size) {
    if (ports_ != nullptr) return ports_->In(port, size);
    return platform::pci::PortRead(*machine_, port, size);
}

void CeProcessor::Out(std::uint16_t port, unsigned size, std::uint32_t value) {
    if (ports_ != nullptr) {
        ports_->Out(port, size, value);
        return;
    }
    platform::pci::PortWrite(*machine_, port, size, value);
}

}  // namespace cpu
