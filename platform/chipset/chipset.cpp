// The chipset models: the host bridge and its BIOS shadow, the south bridge's functions, and the
// memory-controller families, each a function on the machine's PCI bus with registers of its own.
#include "platform/chipset/chipset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

#include "sim/core/machine.h"
#include "sim/core/physical_memory.h"

namespace platform::chipset {
namespace {

using platform::pci::Function;

// A register a model claims: kept bits and bits cleared by writing one.
struct Register {
    UCHAR offset;
    UCHAR width;
    ULONG writable;
    ULONG clearOnOne;
};
// A register's value at power-on.
struct Initial {
    UCHAR offset;
    UCHAR width;
    ULONG value;
};
// Where a family latches an error kind (width 0: the family has no such kind).
struct Latch {
    UCHAR offset = 0;
    UCHAR width = 0;
    ULONG bits = 0;
};

// One memory-controller family: its ids, registers, its ECC mode as its registers give it, and
// where each error kind latches.
struct Family {
    Chipset chipset;
    const char* name;
    USHORT vendor;
    USHORT device;
    std::vector<Initial> initial;
    std::vector<Register> registers;
    ULONG (*mode)(const Function& f);
    Latch single, multi, kind1, kind2;
};

ULONG Mode440BXGX(const Function& f) {
    static constexpr ULONG kModes[4] = {0, 3, 4, 5};
    return kModes[(f.Get(0x50, 4) >> 7) & 3];
}
ULONG Mode440LX(const Function& f) {
    static constexpr ULONG kModes[4] = {0, 3, 1, 4};
    return kModes[(f.Get(0x50, 2) >> 7) & 3];
}
ULONG Mode440FX(const Function& f) {
    static constexpr ULONG kModes[4] = {0, 2, 3, 4};
    return kModes[(f.Get(0x50, 2) >> 4) & 3];
}
ULONG Mode450NX(const Function& f) {
    const ULONG b8 = f.Get(0xB8, 1);
    return (b8 & 1) == 0 ? 0 : (b8 & 8) != 0 ? 5 : 4;
}
ULONG Mode450GX(const Function& f) { return (f.Get(0xC0, 2) & 0x400) != 0 ? 4 : 0; }
ULONG ModeRcc(const Function& f) {
    return (f.Get(0xE0, 1) & 4) == 0 ? 0 : (f.Get(0x48, 1) & 1) != 0 ? 5 : 4;
}
ULONG ModeRcc2He(const Function& f) {
    return (f.Get(0xE0, 1) & 4) == 0 ? 0 : (f.Get(0x92, 2) & 1) != 0 ? 5 : 4;
}

// The 440BX/GX host bridge: the registers the platform's routines touch, the PAM registers and
// the memory controller's. Its firmware leaves ECC checking and correcting on (0x50 bits 7-8 = 2).
const std::vector<Register> kHostBridgeRegisters = {
    {0x50, 4, 0xFFFFFFFF, 0},  // configuration: ECC mode at bits 7-8, rows without ECC at 24-31
    {0x57, 1, 0xFF, 0},        // DRAM control
    {0x59, 1, 0x30, 0},        // PAM0: 0xF0000-0xFFFFF (bits 4-5)
    {0x5A, 1, 0x33, 0}, {0x5B, 1, 0x33, 0}, {0x5C, 1, 0x33, 0},
    {0x5D, 1, 0x33, 0}, {0x5E, 1, 0x33, 0}, {0x5F, 1, 0x33, 0},  // PAM1-6: 16 KB regions from 0xC0000
    {0x60, 4, 0xFFFFFFFF, 0}, {0x64, 4, 0xFFFFFFFF, 0},            // DRAM row boundaries
    {0x7A, 1, 0xFF, 0},                                            // power management control
    {0x7C, 1, 0xFF, 0},
    {0x80, 4, 0, 0x3},             // error address; bits 0-1 error flags
    {0x90, 1, 0xFF, 0},            // error command
    {0x91, 2, 0, 0x0711},          // error status
    {0x93, 1, 0xFF, 0},
};
const std::vector<Initial> kHostBridgeInitial = {
    {0x50, 4, 0x00000100}, {0x57, 1, 0x0A}, {0x59, 1, 0x10}, {0x5A, 4, 0x11111111}, {0x5E, 2, 0x1111},
    {0x60, 4, 0x10080402}, {0x64, 4, 0x10101010}, {0x7A, 1, 0x00}, {0x90, 1, 0x05},
};

const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {Chipset::Rowanmere, "Rowanmere", kIntelVendor, kHostBridge440GX, kHostBridgeInitial, kHostBridgeRegisters,
         Mode440BXGX, {0x91, 1, 0x01}, {0x91, 1, 0x10}, {}, {}},
        {Chipset::i440BX, "440BX", kIntelVendor, kHostBridge440BX, kHostBridgeInitial, kHostBridgeRegisters, Mode440BXGX,
         {0x91, 1, 0x01}, {0x91, 1, 0x10}, {}, {}},
        {Chipset::i440LX, "440LX", kIntelVendor, 0x7180, {{0x50, 2, 0x0080}, {0x90, 1, 0x03}},
         {{0x50, 2, 0xFFFF, 0}, {0x90, 1, 0xFF, 0}, {0x91, 1, 0, 0x11}}, Mode440LX, {0x91, 1, 0x01}, {0x91, 1, 0x10}, {}, {}},
        {Chipset::i440FX, "440FX", kIntelVendor, 0x1237, {{0x50, 2, 0x0020}, {0x90, 1, 0x03}},
         {{0x50, 2, 0xFFFF, 0}, {0x90, 1, 0xFF, 0}, {0x91, 1, 0, 0x11}}, Mode440FX, {0x91, 1, 0x01}, {0x91, 1, 0x10}, {}, {}},
        {Chipset::i450NX, "450NX", kIntelVendor, 0x84CA, {{0x46, 1, 0x26}, {0xB8, 1, 0x01}, {0xA8, 2, 0x1234}, {0x80, 4, 0x00020001}},
         {{0x46, 1, 0xFF, 0}, {0xB8, 1, 0xFF, 0}, {0x44, 2, 0, 0x1C7F}, {0xB0, 4, 0xFFFFFFFF, 0}, {0xB4, 4, 0xFFFFFFFF, 0}},
         Mode450NX, {0xB0, 4, 0x00000001}, {0xB0, 4, 0x00000002}, {0x44, 2, 0x0008}, {0x44, 2, 0x0001}},
        {Chipset::i450GX, "450GX", kIntelVendor, 0x84C5, {{0xC0, 2, 0x0400}, {0xC4, 2, 0x0008}, {0x74, 4, 0x00C0FFEE}, {0xA8, 4, 0x00000012}},
         {{0xC0, 2, 0xFFFF, 0}, {0xC4, 2, 0xFFFF, 0}, {0xC2, 2, 0, 0x0003}, {0xC6, 2, 0, 0x001F}},
         Mode450GX, {0xC2, 2, 0x0002}, {0xC2, 2, 0x0001}, {0xC6, 2, 0x0004}, {0xC6, 2, 0x0001}},
        {Chipset::RCC1, "RCC1", 0x1166, 0x0005, {{0xE0, 1, 0x04}, {0x46, 1, 0x0F}, {0x94, 4, 0x00001000}, {0xE8, 1, 0x21}, {0x90, 1, 0x07}},
         {{0xE0, 1, 0xFF, 0}, {0x48, 1, 0xFF, 0}, {0x46, 1, 0xFF, 0}, {0x47, 1, 0, 0x76}},
         ModeRcc, {0x47, 1, 0x02}, {0x47, 1, 0x04}, {0x47, 1, 0x10}, {}},
        {Chipset::RCC2, "RCC2", 0x1166, 0x0007, {{0xE0, 1, 0x04}, {0x46, 1, 0x0F}, {0x94, 4, 0x00001000}, {0xE8, 1, 0x21}, {0x90, 1, 0x07}},
         {{0xE0, 1, 0xFF, 0}, {0x48, 1, 0xFF, 0}, {0x46, 1, 0xFF, 0}, {0x47, 1, 0, 0x76}},
         ModeRcc, {0x47, 1, 0x02}, {0x47, 1, 0x04}, {0x47, 1, 0x10}, {}},
        {Chipset::RCC3, "RCC3", 0x1166, 0x0009, {{0xE0, 1, 0x04}, {0x46, 1, 0x0F}, {0x94, 4, 0x00001000}, {0xE8, 1, 0x21}, {0x90, 1, 0x07}},
         {{0xE0, 1, 0xFF, 0}, {0x48, 1, 0xFF, 0}, {0x46, 1, 0xFF, 0}, {0x47, 1, 0, 0x76}},
         ModeRcc, {0x47, 1, 0x02}, {0x47, 1, 0x04}, {0x47, 1, 0x10}, {}},
        {Chipset::RCC2_HE, "RCC2_HE", 0x1166, 0x0008,
         {{0x54, 1, 0x03}, {0xE0, 1, 0x04}, {0x58, 1, 0x5A}, {0x5A, 1, 0xA5}, {0x90, 1, 0x07}, {0xE8, 1, 0x21}},
         {{0x54, 1, 0xFF, 0}, {0xE0, 1, 0xFF, 0}, {0x92, 2, 0xFFFF, 0}, {0x50, 1, 0, 0x03}, {0x94, 4, 0, 0xC0000000},
          {0x98, 4, 0, 0xC0000000}},
         ModeRcc2He, {0x50, 1, 0x01}, {0x50, 1, 0x02}, {}, {}},
    };
    return families;
}

const Family& FamilyOf(Chipset chipset) {
    for (const Family& f : Families()) {
        if (f.chipset == chipset) return f;
    }
    return Families().front();
}

// What the machine carries: the choice installed last.
struct ChipsetHardware : sim::Attachment {
    std::optional<Chipset> chipset;
};

Function* HostBridge(sim::Machine& machine) {
    return platform::pci::Find(machine, 0, platform::pci::SlotNumber(kHostBridgeDevice, 0));
}

bool Is440BXGX(const Function& f) {
    const ULONG id = f.Get(PCI_DEVICE_ID, 2);
    return f.Get(PCI_VENDOR_ID, 2) == kIntelVendor && (id == kHostBridge440GX || id == kHostBridge440BX || id == 0x71A2 || id == 0x7192);
}

// A function with its ids and class, and none of the resources the bus gives a card.
Function Plain(ULONG device, ULONG function, USHORT vendor, USHORT id, UCHAR revision, ULONG classCode, bool multiFunction) {
    Function f;
    f.bus = 0;
    f.slot = platform::pci::SlotNumber(device, function);
    f.Set(PCI_VENDOR_ID, 2, vendor);
    f.Set(PCI_DEVICE_ID, 2, id);
    f.Set(0x08, 1, revision);
    f.Set(0x09, 3, classCode);
    f.Set(0x0E, 1, multiFunction ? 0x80 : 0x00);
    return f;
}

// The header the bus writes at install (base address registers, interrupt line and pin) does
// not belong to these functions.
void ClearCardHeader(Function& f) {
    f.Set(PCI_BASE_ADDRESS_0, 4, 0);
    f.Set(PCI_BASE_ADDRESS_1, 4, 0);
    f.Set(PCI_INTERRUPT_LINE, 2, 0);
}

// A power-management function's I/O block follows its base register (0x40) and its enable (0x80
// bit 0): 64 bytes of registers that keep what is written. Each function has its own, by bus and slot.
struct PowerManagementIo : sim::Attachment {
    struct Block {
        std::array<UCHAR, kPowerManagementIoBytes> bytes{};
        ULONG claimedBase = 0;
    };
    std::map<ULONG, Block> blocks;  // by bus << 8 | slot
};

struct SleepHook : sim::Attachment {
    std::function<void(ULONG sleepType)> hook;
};

void PlacePowerManagementIo(sim::Machine& machine, ULONG bus, ULONG slot) {
    const ULONG key = bus << 8 | slot;
    PowerManagementIo::Block& io = machine.Hardware<PowerManagementIo>().blocks[key];
    if (io.claimedBase != 0) platform::pci::ReleasePorts(machine, io.claimedBase);
    io.claimedBase = 0;
    Function* pm = platform::pci::Find(machine, bus, slot);
    if (pm == nullptr) return;
    const ULONG base = pm->Get(0x40, 4) & 0xFFC0;
    if (base == 0 || (pm->Get(0x80, 1) & 1) == 0) return;
    sim::Machine* m = &machine;
    platform::pci::PortRange range;
    range.name = "power-management I/O";
    range.base = base;
    range.length = kPowerManagementIoBytes;
    range.read = [m, key](ULONG offset, ULONG width) {
        const auto& b = m->Hardware<PowerManagementIo>().blocks[key].bytes;
        ULONG v = 0;
        for (ULONG i = 0; i < width && offset + i < b.size(); ++i) v |= static_cast<ULONG>(b[offset + i]) << (8 * i);
        return v;
    };
    range.write = [m, key](ULONG offset, ULONG width, ULONG value) {
        auto& b = m->Hardware<PowerManagementIo>().blocks[key].bytes;
        for (ULONG i = 0; i < width && offset + i < b.size(); ++i) b[offset + i] = static_cast<UCHAR>(value >> (8 * i));
        // The sleep enable of the control word: the machine sleeps with the type the word names.
        if (offset <= kPmControl + 1 && offset + width > kPmControl + 1 && (b[kPmControl + 1] & (kSleepEnable >> 8)) != 0) {
            const ULONG type = (b[kPmControl + 1] >> (kSleepTypeShift - 8)) & 7;
            const std::function<void(ULONG)> hook = m->Hardware<SleepHook>().hook;
            if (hook) hook(type);
        }
    };
    if (platform::pci::ClaimPorts(machine, std::move(range))) io.claimedBase = base;
}

// The PAM register and bits of a shadow address: read enable, write enable.
struct PamBits {
    ULONG reg;
    UCHAR read;
    UCHAR write;
};
PamBits PamOf(ULONG physical) {
    if (physical >= 0xF0000) return {0x59, 0x10, 0x20};
    const ULONG region = (physical - kShadowBase) / 0x4000;  // 0..11
    const bool high = (region & 1) != 0;
    return {0x5A + region / 2, static_cast<UCHAR>(high ? 0x10 : 0x01), static_cast<UCHAR>(high ? 0x20 : 0x02)};
}

void InstallShadowGate(sim::Machine& machine) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr) return;
    sim::Machine* m = &machine;
    sim::PhysicalMemory::Gate gate;
    gate.base = kShadowBase;
    gate.length = kShadowEnd - kShadowBase;
    // A machine whose host bridge has no PAM registers reaches plain DRAM there.
    gate.toRam = [m](ULONGLONG physical, bool write) {
        const Function* hb = HostBridge(*m);
        if (hb == nullptr || !Is440BXGX(*hb)) return true;
        const PamBits pam = PamOf(static_cast<ULONG>(physical));
        return (hb->config[pam.reg] & (write ? pam.write : pam.read)) != 0;
    };
    gate.image = [](ULONGLONG physical) { return FirmwareImageByte(static_cast<ULONG>(physical)); };
    // In the machine's write history between the PAM writes that open and close the shadow.
    gate.written = [m](ULONGLONG physical, std::span<const std::uint8_t> in, bool reached) {
        platform::pci::RecordMemoryWrite(*m, static_cast<ULONG>(physical), in, reached);
    };
    memory->SetGate(std::move(gate));
}

}  // namespace

std::optional<Chipset> ChipsetByName(std::string_view name) {
    for (const Family& f : Families()) {
        const std::string_view n = f.name;
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return f.chipset;
        }
    }
    return std::nullopt;
}

const char* ChipsetName(Chipset chipset) { return FamilyOf(chipset).name; }

std::string ChipsetNames() {
    std::string out;
    for (const Family& f : Families()) out += (out.empty() ? "" : ", ") + std::string(f.name);
    return out;
}

std::uint8_t FirmwareImageByte(ULONG physical) {
    if (physical >= 0xFFFF0 && physical < 0xFFFF0 + sizeof kResetJump) return kResetJump[physical - 0xFFFF0];
    if (physical >= kResetEntryPhysical && physical < kResetEntryPhysical + sizeof kResetEntryBytes) {
        return kResetEntryBytes[physical - kResetEntryPhysical];
    }
    return 0;
}

Function& InstallPowerManagementFunction(sim::Machine& machine, ULONG bus, ULONG device, ULONG function, ULONG ioBase,
                                         UCHAR revision) {
    Function pm = Plain(device, function, kIntelVendor, kPowerManagement, revision, 0x068000, true);
    pm.bus = bus;
    pm.ClaimRegister(0x40, 4, 0x0000FFC0);  // I/O base; bit 0 reads one (I/O space)
    pm.ClaimRegister(0x4C, 1, 0xFF);
    pm.ClaimRegister(0x80, 1, 0xFF);        // bit 0: the I/O block decodes
    pm.Set(0x40, 4, (ioBase & 0xFFC0) | 1);
    pm.Set(0x80, 1, 0x01);
    sim::Machine* m = &machine;
    const ULONG slot = pm.slot;
    pm.writeConfig = [m, bus, slot](ULONG offset, ULONG width, ULONG) {
        if ((offset < 0x44 && offset + width > 0x40) || offset == 0x80) PlacePowerManagementIo(*m, bus, slot);
    };
    Function& installed = platform::pci::Install(machine, std::move(pm));
    ClearCardHeader(installed);
    machine.Hardware<PowerManagementIo>().blocks[bus << 8 | slot].bytes = {};
    PlacePowerManagementIo(machine, bus, slot);
    return installed;
}

void Install(sim::Machine& machine, Chipset chipset) {
    const Family& family = FamilyOf(chipset);
    Function controller = Plain(kHostBridgeDevice, 0, family.vendor, family.device, 0x02,
                                chipset == Chipset::Rowanmere || chipset == Chipset::i440BX ? 0x060000 : 0x050000, false);
    for (const Register& r : family.registers) controller.ClaimRegister(r.offset, r.width, r.writable, r.clearOnOne);
    for (const Initial& i : family.initial) controller.Set(i.offset, i.width, i.value);
    // The shadow's gate reads the PAM registers at each access: a write to them acts at once.
    ClearCardHeader(platform::pci::Install(machine, std::move(controller)));

    Function isa = Plain(kSouthBridgeDevice, kIsaFunction, kIntelVendor, kIsa, 0x02, 0x060100, true);
    ClearCardHeader(platform::pci::Install(machine, std::move(isa)));
    // The IDE and USB functions between them, without registers of their own: a search that ends
    // a device at its first absent function reaches the power-management function past them.
    Function ide = Plain(kSouthBridgeDevice, kIdeFunction, kIntelVendor, kIde, 0x01, 0x010180, true);
    ClearCardHeader(platform::pci::Install(machine, std::move(ide)));
    Function usb = Plain(kSouthBridgeDevice, kUsbFunction, kIntelVendor, kUsb, 0x01, 0x0C0300, true);
    ClearCardHeader(platform::pci::Install(machine, std::move(usb)));

    InstallPowerManagementFunction(machine, 0, kSouthBridgeDevice, kPowerManagementFunction, kPowerManagementIoBase);

    platform::pci::ClaimConfigPorts(machine);
    InstallShadowGate(machine);
    machine.Hardware<ChipsetHardware>().chipset = chipset;
}

std::optional<Chipset> Installed(sim::Machine& machine) { return machine.Hardware<ChipsetHardware>().chipset; }

void SetSleepHook(sim::Machine& machine, std::function<void(ULONG sleepType)> hook) {
    machine.Hardware<SleepHook>().hook = std::move(hook);
}

void ShadowFirmware(sim::Machine& machine) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory != nullptr) {
        if (std::uint8_t* p = memory->RamBytes(0xFFFF0, sizeof kResetJump)) std::copy(std::begin(kResetJump), std::end(kResetJump), p);
        if (std::uint8_t* p = memory->RamBytes(kResetEntryPhysical, sizeof kResetEntryBytes)) {
            std::copy(std::begin(kResetEntryBytes), std::end(kResetEntryBytes), p);
        }
    }
    if (Function* hb = HostBridge(machine); hb != nullptr && Is440BXGX(*hb)) {
        hb->Set(0x59, 1, 0x10);
        for (ULONG r = 0x5A; r <= 0x5F; ++r) hb->Set(r, 1, 0x11);
    }
}

ULONG EccMode(sim::Machine& machine) {
    const std::optional<Chipset> chipset = Installed(machine);
    const Function* f = HostBridge(machine);
    if (!chipset || f == nullptr) return 0;
    return FamilyOf(*chipset).mode(*f);
}

bool InjectMemoryError(sim::Machine& machine, ULONG kind) {
    const std::optional<Chipset> chipset = Installed(machine);
    Function* f = HostBridge(machine);
    if (!chipset || f == nullptr) return false;
    const Family& family = FamilyOf(*chipset);
    const Latch* latch = kind == 0x10 ? &family.single : kind == 0x20 ? &family.multi : kind == 0x01 ? &family.kind1
                         : kind == 0x02 ? &family.kind2 : nullptr;
    if (latch == nullptr || latch->width == 0 || family.mode(*f) < 2) return false;
    f->Set(latch->offset, latch->width, f->Get(latch->offset, latch->width) | latch->bits);
    return true;
}

}  // namespace platform::chipset
