// The CE's IO APIC at physical 0xFEC00000: an index register at offset 0 and a data window at
// 0x10 over its identification, version and 24 redirection entries (two words each, from
// register 0x10). An entry routes a device line to processor 0's local APIC as its vector; a
// masked entry holds the line back until it is unmasked. The HAL's calls mask an entry by its
// vector and save and restore all of them.
//
// A south bridge may number further IO APICs (1 to 15): each at physical 0xFEC00000 + n × 4 KB,
// with the same index register, data window and registers, and no device line behind it. The
// machine carries those its hardware installed (InstallFurtherIoApic); the HAL's save and
// restore cover them too.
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
    static constexpr ULONG kUnits = 16;  // the CE's own (0) and the further ones a south bridge numbers
    static constexpr char kClonePart[] = "io apic";  // its part of the CE's snapshot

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
    bool Masked(int pin) const { return (Entry(pin) & kMasked) != 0; }
    std::uint64_t Entry(int pin) const { return units_[0].entries[static_cast<std::size_t>(pin)]; }
    void SetEntry(int pin, std::uint64_t entry);

    // The registers as the processor reaches them (32-bit accesses at 0 and 0x10), of the CE's
    // own IO APIC and of unit n.
    ULONG Read(ULONG offset) const { return Read(0, offset); }
    void Write(ULONG offset, ULONG value) { Write(0, offset, value); }
    ULONG Read(ULONG unit, ULONG offset) const;
    void Write(ULONG unit, ULONG offset, ULONG value);
    // Whether unit n is on the machine in this boot, and its entries.
    bool Present(ULONG unit) const { return unit < kUnits && units_[unit].present; }
    std::uint64_t UnitEntry(ULONG unit, int pin) const;

    // Keeps and puts back every present unit's entries.
    void Save();
    void Restore();

private:
    friend void InstallFurtherIoApic(sim::Machine& machine, ULONG number);
    struct Unit {
        bool present = false;
        bool claimed = false;
        ULONG select = 0;
        ULONG id = 0;
        std::array<std::uint64_t, kPins> entries{};
        std::array<std::uint64_t, kPins> saved{};
    };
    void Claim(ULONG unit);
    void SetUnitEntry(ULONG unit, int pin, std::uint64_t entry);
    ULONG RegisterRead(const Unit& u, ULONG index) const;
    void RegisterWrite(ULONG unit, ULONG index, ULONG value);

    sim::Machine* machine_ = nullptr;
    std::array<Unit, kUnits> units_{};
};

// Puts a further IO APIC numbered `number` (1 to 15) on the machine: hardware kept across its
// boots, present from now (in a boot under way too). Other numbers are ignored.
void InstallFurtherIoApic(sim::Machine& machine, ULONG number);

}  // namespace platform::hal

// Masks the redirection entry that carries `vector` (none: nothing changes).
void HalVlxDisablePlatformInterrupts(ULONG vector);
// Keeps every redirection entry of every IO APIC, and puts the kept ones back (a line held on
// an entry that the restore unmasks is delivered then).
void HalVlxSaveIoApicState();
void HalVlxRestoreIoApicState();
