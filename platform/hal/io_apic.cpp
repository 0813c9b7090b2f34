// The CE's IO APIC model and the HAL's calls on it.
#include "platform/hal/io_apic.h"

#include <cstring>

#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"

namespace platform::hal {

IoApic::IoApic() { entries_.fill(kMasked); saved_ = entries_; }

IoApic& IoApic::Of(sim::Machine& machine) {
    IoApic& io = machine.Attach<IoApic>();
    if (io.machine_ != nullptr) return io;
    io.machine_ = &machine;
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr) return io;
    sim::PhysicalMemory::Device device;
    device.name = "IO APIC";
    device.base = kBase;
    device.length = kLength;
    // 32-bit accesses at the two registers; anything else reads all ones and writes nothing.
    device.read = [m = &machine](ULONG offset, std::span<std::uint8_t> out) {
        std::memset(out.data(), 0xFF, out.size());
        IoApic* self = Find(*m);
        if (self == nullptr || out.size() != 4) return;
        const ULONG v = self->Read(offset);
        std::memcpy(out.data(), &v, 4);
    };
    device.write = [m = &machine](ULONG offset, std::span<const std::uint8_t> in) {
        IoApic* self = Find(*m);
        if (self == nullptr || in.size() != 4) return;
        ULONG v = 0;
        std::memcpy(&v, in.data(), 4);
        self->Write(offset, v);
    };
    io.claimed_ = memory->Claim(std::move(device));
    return io;
}

IoApic::~IoApic() {
    if (claimed_ && machine_ != nullptr && machine_->physicalMemory() != nullptr) machine_->physicalMemory()->Release(kBase);
}

void IoApic::RouteDefault() {
    for (ULONG pin = 0; pin < kPins; ++pin) SetEntry(static_cast<int>(pin), (0x30 + pin) | kLevel | kActiveLow);
}

int IoApic::PinOf(ULONG vector) const {
    for (ULONG pin = 0; pin < kPins; ++pin) {
        if ((entries_[pin] & 0xFF) == vector) return static_cast<int>(pin);
    }
    return -1;
}

void IoApic::SetEntry(int pin, std::uint64_t entry) {
    if (pin < 0 || static_cast<ULONG>(pin) >= kPins) return;
    const bool wasMasked = Masked(pin);
    // The delivery-status and remote-IRR bits are the APIC's own.
    entries_[static_cast<std::size_t>(pin)] = entry & ~std::uint64_t{(1u << 12) | (1u << 14)};
    if (wasMasked && !Masked(pin) && machine_ != nullptr) guest::LineUnmasked(*machine_, static_cast<ULONG>(entry & 0xFF));
}

void IoApic::Restore() {
    for (ULONG pin = 0; pin < kPins; ++pin) SetEntry(static_cast<int>(pin), saved_[pin]);
}

ULONG IoApic::Read(ULONG offset) const {
    if (offset == kRegisterSelect) return select_;
    if (offset == kRegisterWindow) return RegisterRead(select_);
    return 0xFFFFFFFFu;
}

void IoApic::Write(ULONG offset, ULONG value) {
    if (offset == kRegisterSelect) {
        select_ = value & 0xFF;
    } else if (offset == kRegisterWindow) {
        RegisterWrite(select_, value);
    }
}

ULONG IoApic::RegisterRead(ULONG index) const {
    if (index == 0) return id_;
    if (index == 1) return kVersion;
    if (index == 2) return id_;
    if (index >= 0x10 && index < 0x10 + 2 * kPins) {
        const std::uint64_t e = entries_[(index - 0x10) / 2];
        return (index & 1) != 0 ? static_cast<ULONG>(e >> 32) : static_cast<ULONG>(e);
    }
    return 0;
}

void IoApic::RegisterWrite(ULONG index, ULONG value) {
    if (index == 0) {
        id_ = value & 0x0F000000u;
        return;
    }
    if (index < 0x10 || index >= 0x10 + 2 * kPins) return;
    const int pin = static_cast<int>((index - 0x10) / 2);
    std::uint64_t e = entries_[static_cast<std::size_t>(pin)];
    if ((index & 1) != 0) {
        e = (e & 0xFFFFFFFFull) | (static_cast<std::uint64_t>(value & 0xFF000000u) << 32);
    } else {
        e = (e & ~0xFFFFFFFFull) | value;
    }
    SetEntry(pin, e);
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
