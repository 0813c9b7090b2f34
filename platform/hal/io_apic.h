// The CE's IO APIC at physical 0xFEC00000: an index register at offset 0 and a data window at
// 0x10 over its identification, version and 24 redirection entries (two words each, from
// register 0x10). An entry routes a device line to processor 0's local APIC as its vector; a
// masked entry holds the line back until it is unmasked. The HAL's calls mask an entry by its
// vector and save and restore all of them.
#pragma once

#include <array>
#include <cstdint>

#include "platform/nt/ntdef.h"
#include "sim/core/machine.h"

namespace platform::hal {

class IoApic final : public sim::Attachment {
public:
    static constexpr ULONG kBase = 0xFEC00000;
    static constexpr ULONG kLength = 0x1000;
    static constexpr ULONG kRegisterSelect = 0x00, kRegisterWindow = 0x10;
    static constexpr ULONG kPins = 24;
    static constexpr ULONG kVersion = ((kPins - 1) << 16) | 0x11;
    static constexpr std::uint64_t kMasked = 1u << 16, kLevel = 1u << 15, kActiveLow = 1u << 13;

    // The CE's IO APIC for this boot, its range claimed in the physical map on first use; every
    // entry masked, as after a reset.
    static IoApic& Of(sim::Machine& machine);
    static IoApic* Find(sim::Machine& machine) { return machine.FindAttachment<IoApic>(); }
    IoApic();
    ~IoApic() override;

    // Routes pin n to vector 0x30 + n, level-triggered and unmasked (the kernel's routing at start).
    void RouteDefault();
    // The pin whose entry carries `vector`, or -1.
    int PinOf(ULONG vector) const;
    bool Masked(int pin) const { return (entries_[static_cast<std::size_t>(pin)] & kMasked) != 0; }
    std::uint64_t Entry(int pin) const { return entries_[static_cast<std::size_t>(pin)]; }
    void SetEntry(int pin, std::uint64_t entry);

    // The registers as the processor reaches them (32-bit accesses at 0 and 0x10).
    ULONG Read(ULONG offset) const;
    void Write(ULONG offset, ULONG value);

    void Save() { saved_ = entries_; }
    void Restore();

private:
    ULONG RegisterRead(ULONG index) const;
    void RegisterWrite(ULONG index, ULONG value);

    sim::Machine* machine_ = nullptr;
    bool claimed_ = false;
    ULONG select_ = 0;
    ULONG id_ = 0;
    std::array<std::uint64_t, kPins> entries_{};
    std::array<std::uint64_t, kPins> saved_{};
};

}  // namespace platform::hal

// Masks the redirection entry that carries `vector` (none: nothing changes).
void HalVlxDisablePlatformInterrupts(ULONG vector);
// Keeps every redirection entry, and puts the kept ones back (a line held on an entry that the
// restore unmasks is delivered then).
void HalVlxSaveIoApicState();
void HalVlxRestoreIoApicState();
