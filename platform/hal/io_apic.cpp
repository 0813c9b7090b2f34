// The CE's IO APIC model, the further IO APICs a south bridge numbers, and the HAL's calls on them.
#include "platform/hal/io_apic.h"

#include <cstring>
#include <string>

#include "platform/nt/clone.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"

namespace platform::hal {
namespace {

// The further IO APICs the machine's hardware carries (bit n: unit n), kept across its boots.
struct FurtherIoApics : sim::Attachment {
    std::uint16_t units = 0;
};

}  // namespace

IoApic::IoApic() {
    for (Unit& u : units_) {
        u.entries.fill(kMasked);
        u.saved = u.entries;
    }
    units_[0].present = true;
}

IoApic& IoApic::Of(sim::Machine& machine) {
    IoApic& io = machine.Attach<IoApic>();
    if (io.machine_ != nullptr) return io;
    io.machine_ = &machine;
    io.Claim(0);
    const std::uint16_t further = machine.Hardware<FurtherIoApics>().units;
    for (ULONG n = 1; n < kUnits; ++n) {
        if ((further >> n & 1) != 0) io.Claim(n);
    }
    // The entries, selects and saved entries join the CE's snapshot (which units are present is
    // the CE's own hardware).
    platform::clone::Part part;
    part.save = [&machine] {
        const IoApic& a = *Find(machine);
        platform::clone::PartWriter w;
        for (const Unit& u : a.units_) {
            w.U32(u.select);
            w.U32(u.id);
            for (std::uint64_t e : u.entries) w.U64(e);
            for (std::uint64_t e : u.saved) w.U64(e);
        }
        return w.Take();
    };
    part.install = [&machine](const std::vector<std::uint8_t>& bytes) {
        IoApic& a = *Find(machine);
        platform::clone::PartReader r(bytes);
        for (Unit& u : a.units_) {
            std::uint32_t select = 0, id = 0;
            std::array<std::uint64_t, kPins> entries{}, saved{};
            bool ok = r.U32(select) && r.U32(id);
            for (std::uint64_t& e : entries) ok = ok && r.U64(e);
            for (std::uint64_t& e : saved) ok = ok && r.U64(e);
            if (!ok) return;  // the size was checked before the install began
            u.select = select;
            u.id = id;
            u.entries = entries;
            u.saved = saved;
        }
    };
    part.hash = [&machine] {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (const Unit& u : Find(machine)->units_) {
            for (std::uint64_t e : u.entries) h = (h ^ e) * 0x100000001B3ull;
        }
        return h;
    };
    platform::clone::AddPart(machine, kClonePart, std::move(part));
    return io;
}

void IoApic::Claim(ULONG unit) {
    Unit& u = units_[unit];
    u.present = true;
    sim::PhysicalMemory* memory = machine_ != nullptr ? machine_->physicalMemory() : nullptr;
    if (memory == nullptr || u.claimed) return;
    sim::PhysicalMemory::Device device;
    device.name = unit == 0 ? "IO APIC" : "IO APIC " + std::to_string(unit);
    device.base = kBase + unit * kLength;
    device.length = kLength;
    // 32-bit accesses at the two registers; anything else reads all ones and writes nothing.
    device.read = [m = machine_, unit](ULONG offset, std::span<std::uint8_t> out) {
        std::memset(out.data(), 0xFF, out.size());
        IoApic* self = Find(*m);
        if (self == nullptr || out.size() != 4) return;
        const ULONG v = self->Read(unit, offset);
        std::memcpy(out.data(), &v, 4);
    };
    device.write = [m = machine_, unit](ULONG offset, std::span<const std::uint8_t> in) {
        IoApic* self = Find(*m);
        if (self == nullptr || in.size() != 4) return;
        ULONG v = 0;
        std::memcpy(&v, in.data(), 4);
        self->Write(unit, offset, v);
    };
    u.claimed = memory->Claim(std::move(device));
}

IoApic::~IoApic() {
    if (machine_ != nullptr) platform::clone::RemovePart(*machine_, kClonePart);
    if (machine_ == nullptr || machine_->physicalMemory() == nullptr) return;
    for (ULONG n = 0; n < kUnits; ++n) {
        if (units_[n].claimed) machine_->physicalMemory()->Release(kBase + n * kLength);
    }
}

void IoApic::RouteDefault() {
    for (ULONG pin = 0; pin < kPins; ++pin) SetEntry(static_cast<int>(pin), (0x30 + pin) | kLevel | kActiveLow);
}

int IoApic::PinOf(ULONG vector) const {
    for (ULONG pin = 0; pin < kPins; ++pin) {
        if ((units_[0].entries[pin] & 0xFF) == vector) return static_cast<int>(pin);
    }
    return -1;
}

void IoApic::SetEntry(int pin, std::uint64_t entry) { SetUnitEntry(0, pin, entry); }

std::uint64_t IoApic::UnitEntry(ULONG unit, int pin) const {
    if (unit >= kUnits || pin < 0 || static_cast<ULONG>(pin) >= kPins) return 0;
    return units_[unit].entries[static_cast<std::size_t>(pin)];
}

void IoApic::SetUnitEntry(ULONG unit, int pin, std::uint64_t entry) {
    if (unit >= kUnits || pin < 0 || static_cast<ULONG>(pin) >= kPins) return;
    std::uint64_t& e = units_[unit].entries[static_cast<std::size_t>(pin)];
    const bool wasMasked = (e & kMasked) != 0;
    // The delivery-status and remote-IRR bits are the APIC's own.
    e = entry & ~std::uint64_t{(1u << 12) | (1u << 14)};
    // Only the CE's own IO APIC has device lines behind it.
    if (unit == 0 && wasMasked && (e & kMasked) == 0 && machine_ != nullptr) {
        guest::LineUnmasked(*machine_, static_cast<ULONG>(entry & 0xFF));
    }
}

void IoApic::Save() {
    for (Unit& u : units_) u.saved = u.entries;
}

void IoApic::Restore() {
    for (ULONG n = 0; n < kUnits; ++n) {
        if (!units_[n].present) continue;
        for (ULONG pin = 0; pin < kPins; ++pin) SetUnitEntry(n, static_cast<int>(pin), units_[n].saved[pin]);
    }
}

ULONG IoApic::Read(ULONG unit, ULONG offset) const {
    if (!Present(unit)) return 0xFFFFFFFFu;
    const Unit& u = units_[unit];
    if (offset == kRegisterSelect) return u.select;
    if (offset == kRegisterWindow) return RegisterRead(u, u.select);
    return 0xFFFFFFFFu;
}

void IoApic::Write(ULONG unit, ULONG offset, ULONG value) {
    if (!Present(unit)) return;
    if (offset == kRegisterSelect) {
        units_[unit].select = value & 0xFF;
    } else if (offset == kRegisterWindow) {
        RegisterWrite(unit, units_[unit].select, value);
    }
}

ULONG IoApic::RegisterRead(const Unit& u, ULONG index) const {
    if (index == 0) return u.id;
    if (index == 1) return kVersion;
    if (index == 2) return u.id;
    if (index >= 0x10 && index < 0x10 + 2 * kPins) {
        const std::uint64_t e = u.entries[(index - 0x10) / 2];
        return (index & 1) != 0 ? static_cast<ULONG>(e >> 32) : static_cast<ULONG>(e);
    }
    return 0;
}

void IoApic::RegisterWrite(ULONG unit, ULONG index, ULONG value) {
    if (index == 0) {
        units_[unit].id = value & 0x0F000000u;
        return;
    }
    if (index < 0x10 || index >= 0x10 + 2 * kPins) return;
    const int pin = static_cast<int>((index - 0x10) / 2);
    std::uint64_t e = units_[unit].entries[static_cast<std::size_t>(pin)];
    if ((index & 1) != 0) {
        e = (e & 0xFFFFFFFFull) | (static_cast<std::uint64_t>(value & 0xFF000000u) << 32);
    } else {
        e = (e & ~0xFFFFFFFFull) | value;
    }
    SetUnitEntry(unit, pin, e);
}

void InstallFurtherIoApic(sim::Machine& machine, ULONG number) {
    if (number == 0 || number >= IoApic::kUnits) return;
    machine.Hardware<FurtherIoApics>().units |= static_cast<std::uint16_t>(1u << number);
    if (IoApic* io = IoApic::Find(machine); io != nullptr && io->machine_ != nullptr) io->Claim(number);
}

}  // namespace platform::hal

void HalVlxDisablePlatformInterrupts(ULONG vector) {
    sim::Machine& m = platform::kernel::TheMachine();
    platform::hal::IoApic& io = platform::hal::IoApic::Of(m);
    const int pin = io.PinOf(vector);
    if (pin >= 0) io.SetEntry(pin, io.Entry(pin) | platform::hal::IoApic::kMasked);
    platform::kernel::Point();
}

void HalVlxSaveIoApicState() {
    platform::hal::IoApic::Of(platform::kernel::TheMachine()).Save();
    platform::kernel::Point();
}

void HalVlxRestoreIoApicState() {
    platform::hal::IoApic::Of(platform::kernel::TheMachine()).Restore();
    platform::kernel::Point();
}
