// The PCI bus of a machine and the HAL's calls on it; contiguous memory.
#include "platform/hal/pci.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"

using namespace platform::kernel;
using platform::pci::Function;

namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kResourceTag = 0x20696350;  // "Pci "
// Physical addresses: contiguous memory from 1 GB, non-paged pool pages from 3 GB, device
// memory from 0xE0000000.
constexpr ULONG kPoolPhysicalBase = 0xC0000000;
constexpr ULONGLONG kPoolPhysicalEnd = 0xE0000000;

// The machine's bus and the functions on it: hardware, kept across boots.
struct PciBus : sim::Attachment {
    std::vector<std::unique_ptr<Function>> functions;
    std::uint64_t changes = 0;  // installations and removals: see PortBus's look-up cache
    ULONG nextPort = 0x1000;
    ULONG nextMemory = 0xE0000000;
};

// What one boot has done with the bus: claims, and the contiguous memory it allocated.
struct PciBoot : sim::Attachment {
    std::set<const Function*> claimed;
    // Fresh anonymous pages: zero, as the allocation promises, and committed only as they are
    // touched (the transports ask for large pools and use little of them while the system idles).
    struct Block {
        std::uint8_t* bytes = nullptr;
        ULONG length = 0;
        Block() = default;
        Block(Block&& other) noexcept : bytes(std::exchange(other.bytes, nullptr)), length(other.length) {}
        Block& operator=(Block&&) = delete;
        ~Block() {
            if (bytes != nullptr) munmap(bytes, length);
        }
    };
    std::map<ULONG, Block> contiguous;  // by physical address
    // The blocks the last look-ups by physical address found, the latest first (a card's DMA goes
    // to a few pools in turn): looked at before the map. Cleared when a block is freed.
    std::array<const std::pair<const ULONG, Block>*, 4> recent{};
    ULONG nextPhysical = 0x40000000;
    // Non-paged pool pages get a page frame when first asked for one, each with a free frame
    // on either side: pages that follow each other in the pool never follow in memory.
    std::map<std::uintptr_t, ULONG> poolFrames;  // host page -> physical page
    std::map<ULONG, std::uintptr_t> framePages;  // physical page -> host page
    ULONG nextPoolPhysical = kPoolPhysicalBase;
    // A CE's contiguous memory: runs of its RAM, by physical address, taken from the top down.
    std::map<ULONG, ULONG> guestRuns;  // physical -> length
    // A CE's mappings of device ranges that have no host memory of their own: a reserved host
    // range that nothing may touch, whose register accesses reach the device through the CE's
    // physical map.
    struct Window {
        ULONG physical = 0;
        ULONG length = 0;
        ULONG reserved = 0;
    };
    std::map<std::uintptr_t, Window> windows;  // by host address
    ~PciBoot() override {
        for (const auto& [host, w] : windows) munmap(reinterpret_cast<void*>(host & ~std::uintptr_t{kPage - 1}), w.reserved);
    }
};

// The CE's physical memory while it runs with its kernel memory in it (null on an IOP).
sim::PhysicalMemory* CeMemory(sim::Machine& machine) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    return memory != nullptr && machine.pool().HasGuestRegion() ? memory : nullptr;
}

// A mapped device window holding `p`, with the physical address of `p`.
bool WindowAt(sim::Machine& machine, const volatile void* p, ULONG* physical) {
    PciBoot& boot = machine.Attach<PciBoot>();
    if (boot.windows.empty()) return false;
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it = boot.windows.upper_bound(a);
    if (it == boot.windows.begin()) return false;
    --it;
    if (a - it->first >= it->second.length) return false;
    *physical = it->second.physical + static_cast<ULONG>(a - it->first);
    return true;
}

std::uint16_t Get16(const Function& f, ULONG at) { return static_cast<std::uint16_t>(f.config[at] | f.config[at + 1] << 8); }
void Put16(Function& f, ULONG at, std::uint16_t v) {
    f.config[at] = static_cast<UCHAR>(v);
    f.config[at + 1] = static_cast<UCHAR>(v >> 8);
}
void Put32(Function& f, ULONG at, ULONG v) {
    for (int i = 0; i < 4; ++i) f.config[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

// Injected failures: hardware-side, so that a test sets them before the machine boots.
struct ResourceFailures : sim::Attachment {
    ULONG pending[6] = {0, 0, 0, 0, 0, 0};
    ULONG skip[6] = {0, 0, 0, 0, 0, 0};
};

bool BusExists(sim::Machine& machine, ULONG bus) {
    ULONG highest = 0;
    for (const auto& f : machine.Hardware<PciBus>().functions) highest = std::max(highest, f->bus);
    return bus <= highest;
}

// The configuration space as read: a base address register being probed reads its size.
std::array<UCHAR, 256> ConfigAsRead(const Function& f) {
    std::array<UCHAR, 256> c = f.config;
    auto put = [&](ULONG at, ULONG v) {
        for (int i = 0; i < 4; ++i) c[at + i] = static_cast<UCHAR>(v >> (8 * i));
    };
    if (f.portProbe) put(PCI_BASE_ADDRESS_0, (~(f.portLength - 1) & ~3u) | 1);
    if (f.memoryProbe) put(PCI_BASE_ADDRESS_1, ~(f.memoryLength - 1) & ~0xFu);
    return c;
}

ULONG Backed(const Function& f) { return f.memorySize != 0 ? f.memorySize : f.memoryLength; }
// The model takes the access: within the bytes it backs from the start, or within its page.
bool ModelBacks(const Function& f, ULONG offset, std::size_t bytes) {
    if (offset < Backed(f) && bytes <= Backed(f) - offset) return true;
    return f.pageLength != 0 && offset >= f.pageOffset && offset - f.pageOffset < f.pageLength &&
           bytes <= f.pageLength - (offset - f.pageOffset);
}

Function* FunctionAtPort(sim::Machine& machine, ULONG port) {
    for (const auto& f : machine.Hardware<PciBus>().functions) {
        if ((Get16(*f, PCI_COMMAND) & PCI_ENABLE_IO_SPACE) && port >= f->portBase && port - f->portBase < f->portLength) {
            return f.get();
        }
    }
    return nullptr;
}

// The function whose mapped memory holds `p`, with the offset of `p` in it.
Function* FunctionAtAddress(const volatile void* p, ULONG* offset) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr) return nullptr;
    const auto* a = reinterpret_cast<const volatile UCHAR*>(p);
    for (const auto& f : machine->Hardware<PciBus>().functions) {
        if (!f->memory) continue;
        const PUCHAR base = f->memory();
        if (a >= base && a < base + Backed(*f)) {
            *offset = static_cast<ULONG>(a - base);
            return f.get();
        }
    }
    return nullptr;
}

// Pool may grow up to the lowest run of contiguous memory.
void LimitGuestPool(sim::Machine& machine) {
    const auto& runs = machine.Attach<PciBoot>().guestRuns;
    const ULONGLONG end = runs.empty() ? machine.physicalMemory()->Size() : runs.begin()->first;
    machine.pool().SetGuestLimit(static_cast<std::size_t>(end - sim::Machine::kKernelMemoryStart));
}

// A run of `length` bytes of a CE's RAM for contiguous memory: the highest free run that ends at
// or below the highest acceptable address and lies above what pool has used, so that the same
// requests give the same addresses on every run and every CE. Zero when it comes (its pages are
// cleared: a freed run may be taken again).
PVOID AllocateGuestRun(sim::Machine& machine, sim::PhysicalMemory& memory, ULONG length, PHYSICAL_ADDRESS highest) {
    PciBoot& boot = machine.Attach<PciBoot>();
    sim::Pool& pool = machine.pool();
    const ULONGLONG floor = (sim::Machine::kKernelMemoryStart + pool.GuestUsed() + kPage - 1) & ~ULONGLONG{kPage - 1};
    if (highest.QuadPart < 0) return nullptr;
    ULONGLONG top = std::min<ULONGLONG>(memory.Size(), static_cast<ULONGLONG>(highest.QuadPart) + 1) & ~ULONGLONG{kPage - 1};
    // Walk the runs from the highest down; the gap above each is a candidate.
    for (auto it = boot.guestRuns.rbegin();; ++it) {
        ULONGLONG below = floor;
        if (it != boot.guestRuns.rend()) {
            if (it->first >= top) continue;  // wholly above the acceptable addresses
            below = std::max<ULONGLONG>(floor, static_cast<ULONGLONG>(it->first) + it->second);
        }
        if (top >= below + length) {
            const auto physical = static_cast<ULONG>(top - length);
            boot.guestRuns.emplace(physical, length);
            LimitGuestPool(machine);
            memory.Clear(physical, length);
            return memory.RamBytes(physical, length);
        }
        if (it == boot.guestRuns.rend()) return nullptr;
        top = it->first;
        if (top <= floor) return nullptr;
    }
}

}  // namespace

Function& platform::pci::Install(sim::Machine& machine, Function function) {
    PciBus& bus = machine.Hardware<PciBus>();
    auto f = std::make_unique<Function>(std::move(function));
    // Ranges aligned to their (power of two) size, as base address registers require.
    auto place = [](ULONG& next, ULONG length) {
        const ULONG align = std::max<ULONG>(length, 16);
        next = (next + align - 1) & ~(align - 1);
        const ULONG at = next;
        next += length;
        return at;
    };
    if (f->portLength != 0) f->portBase = place(bus.nextPort, f->portLength);
    if (f->memoryLength != 0) f->memoryBase = place(bus.nextMemory, f->memoryLength);
    // On a CE the function's memory is part of the physical map, reached through its model.
    if (sim::PhysicalMemory* physical = machine.physicalMemory(); physical != nullptr && f->memoryLength != 0) {
        for (const auto& g : bus.functions) {
            if (g->bus == f->bus && g->slot == f->slot && g->memoryLength != 0) physical->Release(g->memoryBase);
        }
        Function* self = f.get();
        sim::PhysicalMemory::Device device;
        device.name = "PCI " + std::to_string(f->bus) + "/" + std::to_string(f->slot);
        device.base = f->memoryBase;
        device.length = f->memoryLength;
        device.read = [self](ULONG offset, std::span<std::uint8_t> out) {
            if (self->readMemory && ModelBacks(*self, offset, out.size())) {
                self->readMemory(offset, out);
            } else {
                std::memset(out.data(), 0xFF, out.size());
            }
        };
        device.write = [self](ULONG offset, std::span<const std::uint8_t> in) {
            if (self->writeMemory && ModelBacks(*self, offset, in.size())) self->writeMemory(offset, in);
        };
        physical->Claim(std::move(device));
    }
    Put32(*f, PCI_BASE_ADDRESS_0, f->portBase | 1);
    Put32(*f, PCI_BASE_ADDRESS_1, f->memoryBase);
    f->config[PCI_INTERRUPT_LINE] = static_cast<UCHAR>(f->interruptLevel);
    f->config[PCI_INTERRUPT_PIN] = 1;
    // A card put in an occupied slot replaces what was there.
    std::erase_if(bus.functions, [&](const auto& g) { return g->bus == f->bus && g->slot == f->slot; });
    bus.functions.push_back(std::move(f));
    ++bus.changes;
    return *bus.functions.back();
}

Function* platform::pci::Find(sim::Machine& machine, ULONG bus, ULONG slot) {
    for (const auto& f : machine.Hardware<PciBus>().functions) {
        if (f->bus == bus && f->slot == slot) return f.get();
    }
    return nullptr;
}

void platform::pci::Remove(sim::Machine& machine, ULONG bus, ULONG slot) {
    PciBus& b = machine.Hardware<PciBus>();
    sim::PhysicalMemory* physical = machine.physicalMemory();
    for (const auto& f : b.functions) {
        if (f->bus == bus && f->slot == slot && f->memoryLength != 0 && physical != nullptr) physical->Release(f->memoryBase);
    }
    std::erase_if(b.functions, [&](const auto& f) { return f->bus == bus && f->slot == slot; });
    ++b.changes;
}

std::vector<std::pair<ULONG, ULONG>> platform::pci::GuestRuns(sim::Machine& machine) {
    const auto& runs = machine.Attach<PciBoot>().guestRuns;
    return {runs.begin(), runs.end()};
}

void platform::pci::SetGuestRuns(sim::Machine& machine, const std::vector<std::pair<ULONG, ULONG>>& runs) {
    auto& mine = machine.Attach<PciBoot>().guestRuns;
    mine.clear();
    mine.insert(runs.begin(), runs.end());
    if (machine.physicalMemory() != nullptr && machine.pool().HasGuestRegion()) LimitGuestPool(machine);
}

ULONGLONG platform::pci::ContiguousBytes(sim::Machine& machine) {
    ULONGLONG total = 0;
    for (const auto& [physical, length] : machine.Attach<PciBoot>().guestRuns) total += length;
    for (const auto& [physical, block] : machine.Attach<PciBoot>().contiguous) total += block.length;
    return total;
}

void platform::pci::FailNext(sim::Machine& machine, Resource resource, ULONG count, ULONG after) {
    ResourceFailures& f = machine.Hardware<ResourceFailures>();
    f.pending[static_cast<int>(resource)] = count;
    f.skip[static_cast<int>(resource)] = after;
}

void platform::pci::ClearFailures(sim::Machine& machine) {
    machine.Hardware<ResourceFailures>() = ResourceFailures{};
}

bool platform::pci::TakeFailure(sim::Machine& machine, Resource resource) {
    ResourceFailures& f = machine.Hardware<ResourceFailures>();
    const int i = static_cast<int>(resource);
    if (f.pending[i] == 0) return false;
    if (f.skip[i] != 0) {
        --f.skip[i];
        return false;
    }
    --f.pending[i];
    return true;
}

std::uint8_t* platform::pci::ContiguousHost(sim::Machine& machine, ULONG physical, ULONG length) {
    if (!machine.IsRunning()) return nullptr;
    // A CE's memory is its RAM, all of it.
    if (sim::PhysicalMemory* memory = CeMemory(machine)) return length == 0 ? nullptr : memory->RamBytes(physical, length);
    PciBoot& boot = machine.Attach<PciBoot>();
    // Blocks lie apart (a guard page between them): a block that holds the range is the one the
    // map would find.
    for (const auto* block : boot.recent) {
        if (block == nullptr || physical < block->first) continue;
        const ULONG offset = physical - block->first;
        if (offset <= block->second.length && length <= block->second.length - offset) return block->second.bytes + offset;
    }
    auto& blocks = boot.contiguous;
    auto it = blocks.upper_bound(physical);
    if (it != blocks.begin()) {
        --it;
        const ULONG offset = physical - it->first;
        if (offset <= it->second.length && length <= it->second.length - offset) {
            std::copy_backward(boot.recent.begin(), boot.recent.end() - 1, boot.recent.end());
            boot.recent[0] = &*it;
            return it->second.bytes + offset;
        }
    }
    // A page of non-paged pool: the range stays in its page and in one allocation not yet freed.
    auto page = boot.framePages.find(physical & ~(kPage - 1));
    if (page == boot.framePages.end()) return nullptr;
    const ULONG offset = physical & (kPage - 1);
    if (length > kPage - offset) return nullptr;
    auto* host = reinterpret_cast<std::uint8_t*>(page->second) + offset;
    if (length == 0 || !machine.pool().Holds(host, length)) return nullptr;
    return host;
}

namespace {

// Configuration and port writes in order, configuration reads counted, the claimed port ranges
// and the configuration address register: hardware of the machine, kept across boots.
struct PortBus : sim::Attachment {
    std::vector<platform::pci::PortRange> ranges;
    ULONG configAddress = 0;
    // The last kWriteHistoryLength writes: a ring once full, the oldest at `oldest`.
    std::vector<platform::pci::BusWrite> history;
    std::size_t oldest = 0;
    ULONGLONG sequence = 0;
    ULONGLONG configReads = 0;
    // The function the last access outside every claimed range reached, kept while no range is
    // claimed or released and no function installed or removed: a driver reads and writes the
    // same card's registers over and over, and each access searched the ranges and the bus.
    std::uint64_t rangeChanges = 0;
    const Function* lastFunction = nullptr;
    std::uint64_t lastRangeChanges = 0, lastBusChanges = 0;
};

// The history's next entry: a new one until it is full, then the oldest, which it replaces.
platform::pci::BusWrite& NextRecord(PortBus& bus) {
    if (bus.history.size() < platform::pci::kWriteHistoryLength) return bus.history.emplace_back();
    platform::pci::BusWrite& w = bus.history[bus.oldest];
    bus.oldest = bus.oldest + 1 == platform::pci::kWriteHistoryLength ? 0 : bus.oldest + 1;
    return w;
}

void Record(PortBus& bus, const platform::pci::BusWrite& write) {
    platform::pci::BusWrite& w = NextRecord(bus);
    w = write;
    w.sequence = ++bus.sequence;
}

// Filled in place: a port write is recorded at every access a driver makes.
void Record(PortBus& bus, platform::pci::WriteKind kind, ULONG address, ULONG width, ULONG value) {
    platform::pci::BusWrite& w = NextRecord(bus);
    w.sequence = ++bus.sequence;
    w.kind = kind;
    w.address = address;
    w.width = width;
    w.value = value;
    w.high = 0;
    w.reached = true;
}

// The pieces a buffer reaches a function in: the part of it within each dword.
ULONG PieceWidth(ULONG at, ULONG remaining) { return std::min<ULONG>(remaining, 4 - at % 4); }

bool ValidAccess(ULONG offset, ULONG width) { return width >= 1 && width <= 4 && offset < 256 && offset % 4 + width <= 4; }

ULONG ReadPiece(const Function& f, ULONG offset, ULONG width) {
    ULONG value = 0;
    if (f.readConfig && f.readConfig(offset, width, &value)) return value;
    const auto c = ConfigAsRead(f);
    for (ULONG i = 0; i < width; ++i) value |= static_cast<ULONG>(c[offset + i]) << (8 * i);
    return value;
}

void WritePiece(sim::Machine& machine, Function& f, ULONG offset, ULONG width, ULONG value) {
    Record(machine.Hardware<PortBus>(), platform::pci::WriteKind::Config,
           platform::pci::ConfigAddress(f.bus, f.slot & 0x1F, (f.slot >> 5) & 7) | offset, width, value);
    std::array<UCHAR, 256> written = ConfigAsRead(f);
    for (ULONG i = 0; i < width; ++i) written[offset + i] = static_cast<UCHAR>(value >> (8 * i));
    auto touched = [&](ULONG at, ULONG size) { return offset < at + size && offset + width > at; };
    auto get32 = [&](ULONG at) { return written[at] | written[at + 1] << 8 | written[at + 2] << 16 | static_cast<ULONG>(written[at + 3]) << 24; };
    for (ULONG i = 0; i < width; ++i) {
        const ULONG at = offset + i;
        const auto in = static_cast<UCHAR>(value >> (8 * i));
        if (at == PCI_COMMAND) {
            f.config[at] = in & 0x7;
        } else if (at == PCI_COMMAND + 1) {
            f.config[at] = 0;
        } else if (at == PCI_STATUS || at == PCI_STATUS + 1) {
            f.config[at] = static_cast<UCHAR>(f.config[at] & ~in);
        } else if ((at >= PCI_BASE_ADDRESS_0 && at < PCI_BASE_ADDRESS_1 + 4)) {
            // Base address registers: all ones asks for the size; anything else leaves the
            // placement the firmware made (ranges do not move here).
        } else if (at == PCI_INTERRUPT_LINE) {
            f.config[at] = in;
        } else {
            const UCHAR keep = f.writable[at];
            const UCHAR clear = f.clearOnOne[at];
            f.config[at] = static_cast<UCHAR>(((f.config[at] & ~keep) | (in & keep)) & ~(in & clear));
        }
    }
    if (touched(PCI_BASE_ADDRESS_0, 4)) f.portProbe = (get32(PCI_BASE_ADDRESS_0) | 3) == 0xFFFFFFFF;
    if (touched(PCI_BASE_ADDRESS_1, 4)) f.memoryProbe = (get32(PCI_BASE_ADDRESS_1) | 0xF) == 0xFFFFFFFF;
    if (f.writeConfig) f.writeConfig(offset, width, value);
}

}  // namespace

ULONG platform::pci::ConfigRead(sim::Machine& machine, ULONG bus, ULONG slot, ULONG offset, ULONG width) {
    ++machine.Hardware<PortBus>().configReads;
    const ULONG ones = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * std::max<ULONG>(width, 1))) - 1;
    if (!ValidAccess(offset, width)) return ones;
    const Function* f = Find(machine, bus, slot);
    return f != nullptr ? ReadPiece(*f, offset, width) : ones;
}

void platform::pci::ConfigWrite(sim::Machine& machine, ULONG bus, ULONG slot, ULONG offset, ULONG width, ULONG value) {
    if (!ValidAccess(offset, width)) return;
    Function* f = Find(machine, bus, slot);
    if (f == nullptr) {
        Record(machine.Hardware<PortBus>(), WriteKind::Config, ConfigAddress(bus, slot & 0x1F, (slot >> 5) & 7) | offset, width, value);
        return;
    }
    WritePiece(machine, *f, offset, width, value);
}

ULONGLONG platform::pci::ConfigReads(sim::Machine& machine) { return machine.Hardware<PortBus>().configReads; }

std::vector<platform::pci::BusWrite> platform::pci::WriteHistory(sim::Machine& machine) {
    const PortBus& bus = machine.Hardware<PortBus>();
    const auto from = bus.history.begin() + static_cast<std::ptrdiff_t>(bus.oldest);
    std::vector<BusWrite> writes(from, bus.history.end());
    writes.insert(writes.end(), bus.history.begin(), from);
    return writes;
}

void platform::pci::ClearWriteHistory(sim::Machine& machine) {
    PortBus& bus = machine.Hardware<PortBus>();
    bus.history.clear();
    bus.oldest = 0;
}

void platform::pci::RecordWrite(sim::Machine& machine, const BusWrite& write) { Record(machine.Hardware<PortBus>(), write); }

void platform::pci::RecordMemoryWrite(sim::Machine& machine, ULONG physical, std::span<const std::uint8_t> bytes, bool reached) {
    PortBus& bus = machine.Hardware<PortBus>();
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        const std::size_t width = std::min<std::size_t>(4, bytes.size() - at);
        ULONG value = 0;
        for (std::size_t i = 0; i < width; ++i) value |= static_cast<ULONG>(bytes[at + i]) << (8 * i);
        BusWrite w{0, WriteKind::Memory, physical + static_cast<ULONG>(at), static_cast<ULONG>(width), value};
        w.reached = reached;
        Record(bus, w);
    }
}

bool platform::pci::ClaimPorts(sim::Machine& machine, PortRange range) {
    PortBus& bus = machine.Hardware<PortBus>();
    auto& ranges = bus.ranges;
    if (range.length == 0 || range.base > 0xFFFF || range.length > 0x10000 - range.base) return false;
    std::erase_if(ranges, [&](const PortRange& r) { return r.base == range.base; });
    ++bus.rangeChanges;
    for (const PortRange& r : ranges) {
        if (range.base < r.base + r.length && r.base < range.base + range.length) return false;
    }
    ranges.push_back(std::move(range));
    return true;
}

void platform::pci::ReleasePorts(sim::Machine& machine, ULONG base) {
    PortBus& bus = machine.Hardware<PortBus>();
    std::erase_if(bus.ranges, [base](const PortRange& r) { return r.base == base; });
    ++bus.rangeChanges;
}

namespace {

bool PortIn(const Function& f, ULONG port) {
    return (Get16(f, PCI_COMMAND) & PCI_ENABLE_IO_SPACE) && port >= f.portBase && port - f.portBase < f.portLength;
}

// The function of the last access when it holds `port` still and nothing that decides an
// access's target has changed since (no range overlaps that function's ports, no other
// function's ports overlap them, as when it was kept); null otherwise.
const Function* KeptFunction(sim::Machine& machine, const PortBus& bus, ULONG port) {
    const Function* f = bus.lastFunction;
    if (f == nullptr || bus.lastRangeChanges != bus.rangeChanges || bus.lastBusChanges != machine.Hardware<PciBus>().changes) {
        return nullptr;
    }
    return PortIn(*f, port) ? f : nullptr;
}

// Keeps `f` for the next access when no claimed range and no other function overlaps its ports.
void KeepFunction(sim::Machine& machine, PortBus& bus, const Function* f) {
    bus.lastFunction = nullptr;
    if (f == nullptr) return;
    const ULONG base = f->portBase, length = f->portLength;
    for (const platform::pci::PortRange& r : bus.ranges) {
        if (r.base < base + length && base < r.base + r.length) return;
    }
    const PciBus& pci = machine.Hardware<PciBus>();
    for (const auto& g : pci.functions) {
        if (g.get() != f && g->portLength != 0 && g->portBase < base + length && base < g->portBase + g->portLength) return;
    }
    bus.lastFunction = f;
    bus.lastRangeChanges = bus.rangeChanges;
    bus.lastBusChanges = pci.changes;
}

}  // namespace

ULONG platform::pci::PortRead(sim::Machine& machine, ULONG port, ULONG width) {
    const ULONG mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    PortBus& bus = machine.Hardware<PortBus>();
    const Function* f = KeptFunction(machine, bus, port);
    if (f == nullptr) {
        for (const PortRange& r : bus.ranges) {
            if (port >= r.base && port - r.base < r.length) return r.read ? r.read(port - r.base, width) & mask : mask;
        }
        f = FunctionAtPort(machine, port);
        KeepFunction(machine, bus, f);
    }
    return (f != nullptr && f->readPort ? f->readPort(port - f->portBase) : 0xFFFFFFFF) & mask;
}

void platform::pci::PortWrite(sim::Machine& machine, ULONG port, ULONG width, ULONG value) {
    const ULONG mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    value &= mask;
    PortBus& bus = machine.Hardware<PortBus>();
    Record(bus, WriteKind::Port, port, width, value);
    const Function* f = KeptFunction(machine, bus, port);
    if (f == nullptr) {
        for (const PortRange& r : bus.ranges) {
            if (port >= r.base && port - r.base < r.length) {
                if (r.write) r.write(port - r.base, width, value);
                return;
            }
        }
        f = FunctionAtPort(machine, port);
        KeepFunction(machine, bus, f);
    }
    if (f != nullptr && f->writePort) f->writePort(port - f->portBase, value);
}

void platform::pci::ClaimConfigPorts(sim::Machine& machine) {
    sim::Machine* m = &machine;
    PortRange address;
    address.name = "PCI configuration address";
    address.base = kConfigAddressPort;
    address.length = 4;
    address.read = [m](ULONG offset, ULONG) { return m->Hardware<PortBus>().configAddress >> (8 * offset); };
    address.write = [m](ULONG offset, ULONG width, ULONG value) {
        ULONG& a = m->Hardware<PortBus>().configAddress;
        for (ULONG i = 0; i < width && offset + i < 4; ++i) {
            const ULONG shift = 8 * (offset + i);
            a = (a & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
        }
        a &= 0x80FFFFFC;  // reserved bits and the low two read as zero
    };
    ClaimPorts(machine, std::move(address));
    // The data port: the register the address names, plus the port's offset in it.
    auto target = [m](ULONG offset, ULONG* bus, ULONG* slot, ULONG* reg) {
        const ULONG a = m->Hardware<PortBus>().configAddress;
        if ((a & 0x80000000u) == 0) return false;
        *bus = (a >> 16) & 0xFF;
        *slot = SlotNumber((a >> 11) & 0x1F, (a >> 8) & 7);
        *reg = (a & 0xFC) + offset;
        return true;
    };
    PortRange data;
    data.name = "PCI configuration data";
    data.base = kConfigDataPort;
    data.length = 4;
    data.read = [m, target](ULONG offset, ULONG width) {
        ULONG bus = 0, slot = 0, reg = 0;
        if (!target(offset, &bus, &slot, &reg) || offset + width > 4) return 0xFFFFFFFFu;
        return ConfigRead(*m, bus, slot, reg, width);
    };
    data.write = [m, target](ULONG offset, ULONG width, ULONG value) {
        ULONG bus = 0, slot = 0, reg = 0;
        if (target(offset, &bus, &slot, &reg) && offset + width <= 4) ConfigWrite(*m, bus, slot, reg, width, value);
    };
    ClaimPorts(machine, std::move(data));
}

ULONG HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG offset, ULONG length) {
    sim::Machine& machine = TheMachine();
    Point();
    if (type != PCIConfiguration || buffer == nullptr) return 0;
    ++machine.Hardware<PortBus>().configReads;
    if (!BusExists(machine, busNumber)) return 0;
    const Function* f = platform::pci::Find(machine, busNumber, slotNumber);
    if (f == nullptr) {
        // An empty slot answers the invalid vendor id only.
        if (offset != 0 || length < 2) return 0;
        const USHORT invalid = PCI_INVALID_VENDORID;
        std::memcpy(buffer, &invalid, 2);
        return 2;
    }
    if (offset >= 256) return 0;
    const ULONG n = std::min<ULONG>(length, 256 - offset);
    auto* out = static_cast<UCHAR*>(buffer);
    for (ULONG done = 0; done < n;) {
        const ULONG width = PieceWidth(offset + done, n - done);
        const ULONG v = ReadPiece(*f, offset + done, width);
        for (ULONG i = 0; i < width; ++i) out[done + i] = static_cast<UCHAR>(v >> (8 * i));
        done += width;
    }
    return n;
}

ULONG HalGetBusData(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length) {
    return HalGetBusDataByOffset(type, busNumber, slotNumber, buffer, 0, length);
}

ULONG HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG offset, ULONG length) {
    sim::Machine& machine = TheMachine();
    Point();
    if (type != PCIConfiguration || buffer == nullptr || offset >= 256) return 0;
    Function* f = platform::pci::Find(machine, busNumber, slotNumber);
    if (f == nullptr) return 0;
    const ULONG n = std::min<ULONG>(length, 256 - offset);
    const auto* in = static_cast<const UCHAR*>(buffer);
    for (ULONG done = 0; done < n;) {
        const ULONG width = PieceWidth(offset + done, n - done);
        ULONG v = 0;
        for (ULONG i = 0; i < width; ++i) v |= static_cast<ULONG>(in[done + i]) << (8 * i);
        WritePiece(machine, *f, offset + done, width, v);
        done += width;
    }
    return n;
}

ULONG HalSetBusData(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length) {
    return HalSetBusDataByOffset(type, busNumber, slotNumber, buffer, 0, length);
}

NTSTATUS HalAssignSlotResources(PUNICODE_STRING, PUNICODE_STRING, PDRIVER_OBJECT, PDEVICE_OBJECT, INTERFACE_TYPE busType,
                                ULONG busNumber, ULONG slotNumber, PCM_RESOURCE_LIST* allocatedResources) {
    sim::Machine& machine = TheMachine();
    Point();
    if (allocatedResources == nullptr || busType != PCIBus) return STATUS_INVALID_PARAMETER;
    *allocatedResources = nullptr;
    Function* f = platform::pci::Find(machine, busNumber, slotNumber);
    if (f == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (platform::pci::TakeFailure(machine, platform::pci::Resource::SlotResources)) return STATUS_INSUFFICIENT_RESOURCES;
    PciBoot& boot = machine.Attach<PciBoot>();
    if (boot.claimed.count(f) != 0) return STATUS_CONFLICTING_ADDRESSES;
    const SIZE_T size = sizeof(CM_RESOURCE_LIST) + 2 * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(NonPagedPool, size, kResourceTag));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(list, 0, size);
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = PCIBus;
    full.BusNumber = busNumber;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR* d = full.PartialResourceList.PartialDescriptors;
    ULONG count = 0;
    if (f->portLength != 0) {
        d[count].Type = CmResourceTypePort;
        d[count].u.Port.Start.QuadPart = f->portBase;
        d[count].u.Port.Length = f->portLength;
        ++count;
    }
    d[count].Type = CmResourceTypeInterrupt;
    d[count].u.Interrupt.Level = f->interruptLevel;
    d[count].u.Interrupt.Vector = f->interruptLevel;
    d[count].u.Interrupt.Affinity = KeQueryActiveProcessors();
    ++count;
    if (f->memoryLength != 0) {
        d[count].Type = CmResourceTypeMemory;
        d[count].u.Memory.Start.QuadPart = f->memoryBase;
        d[count].u.Memory.Length = f->memoryLength;
        ++count;
    }
    full.PartialResourceList.Count = count;
    boot.claimed.insert(f);
    // The device decodes its ranges and may master the bus from now on.
    Put16(*f, PCI_COMMAND, PCI_ENABLE_IO_SPACE | PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER);
    *allocatedResources = list;
    return STATUS_SUCCESS;
}

NTSTATUS HalReleaseSlotResources(INTERFACE_TYPE busType, ULONG busNumber, ULONG slotNumber) {
    sim::Machine& machine = TheMachine();
    Function* f = busType == PCIBus ? platform::pci::Find(machine, busNumber, slotNumber) : nullptr;
    if (f == nullptr || machine.Attach<PciBoot>().claimed.erase(f) == 0) return STATUS_NOT_FOUND;
    Put16(*f, PCI_COMMAND, 0);
    return STATUS_SUCCESS;
}

BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE busType, ULONG busNumber, PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                               PPHYSICAL_ADDRESS translatedAddress) {
    if (busType != PCIBus || addressSpace == nullptr || translatedAddress == nullptr) return FALSE;
    if (platform::pci::TakeFailure(TheMachine(), platform::pci::Resource::BusTranslation)) return FALSE;
    const ULONGLONG a = static_cast<ULONGLONG>(busAddress.QuadPart);
    for (const auto& f : TheMachine().Hardware<PciBus>().functions) {
        if (f->bus != busNumber) continue;
        const bool port = f->portLength != 0 && a >= f->portBase && a - f->portBase < f->portLength;
        const bool memory = f->memoryLength != 0 && a >= f->memoryBase && a - f->memoryBase < f->memoryLength;
        if (!port && !memory) continue;
        *addressSpace = port ? 1 : 0;
        *translatedAddress = busAddress;
        return TRUE;
    }
    return FALSE;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE) {
    const ULONGLONG a = static_cast<ULONGLONG>(physicalAddress.QuadPart);
    if (platform::pci::TakeFailure(TheMachine(), platform::pci::Resource::IoSpaceMapping)) return nullptr;
    for (const auto& f : TheMachine().Hardware<PciBus>().functions) {
        if (f->memoryLength == 0 || !f->memory || a < f->memoryBase || a - f->memoryBase >= f->memoryLength) continue;
        // Only the bytes the device backs can be mapped.
        if (a - f->memoryBase >= Backed(*f) || numberOfBytes > Backed(*f) - (a - f->memoryBase)) return nullptr;
        return f->memory() + (a - f->memoryBase);
    }
    sim::PhysicalMemory* memory = CeMemory(TheMachine());
    if (memory == nullptr || numberOfBytes == 0 || a > 0xFFFFFFFFull || numberOfBytes > 0x100000000ull - a) return nullptr;
    // RAM: its own bytes, at the place the kernel's map of physical memory gives them.
    if (std::uint8_t* ram = memory->RamBytes(a, numberOfBytes)) return ram;
    // A device's range: a window whose register accesses reach the device's model.
    const sim::PhysicalMemory::Device* device = memory->DeviceAt(a);
    if (device == nullptr || numberOfBytes > device->length - (a - device->base)) return nullptr;
    const ULONG pageOffset = static_cast<ULONG>(a & (kPage - 1));
    const ULONG reserved = static_cast<ULONG>((pageOffset + numberOfBytes + kPage - 1) & ~static_cast<SIZE_T>(kPage - 1));
    void* host = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (host == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(host) + pageOffset;
    TheMachine().Attach<PciBoot>().windows.emplace(at, PciBoot::Window{static_cast<ULONG>(a), static_cast<ULONG>(numberOfBytes), reserved});
    return reinterpret_cast<PVOID>(at);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr) return;
    auto& windows = machine->Attach<PciBoot>().windows;
    auto it = windows.find(reinterpret_cast<std::uintptr_t>(baseAddress));
    if (it == windows.end()) return;
    munmap(reinterpret_cast<void*>(it->first & ~static_cast<std::uintptr_t>(kPage - 1)), it->second.reserved);
    windows.erase(it);
}

PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress) {
    PciBoot& boot = TheMachine().Attach<PciBoot>();
    if (numberOfBytes == 0 || numberOfBytes > 0x10000000) return nullptr;
    if (platform::pci::TakeFailure(TheMachine(), platform::pci::Resource::ContiguousMemory)) return nullptr;
    const ULONG length = static_cast<ULONG>((numberOfBytes + kPage - 1) & ~static_cast<SIZE_T>(kPage - 1));
    if (sim::PhysicalMemory* memory = CeMemory(TheMachine())) return AllocateGuestRun(TheMachine(), *memory, length, highestAcceptableAddress);
    const ULONG physical = boot.nextPhysical;
    if (static_cast<ULONGLONG>(physical) + length - 1 > static_cast<ULONGLONG>(highestAcceptableAddress.QuadPart) ||
        static_cast<ULONGLONG>(physical) + length + kPage > kPoolPhysicalBase) {
        return nullptr;
    }
    // Fresh anonymous pages: zero, and committed only as they are touched (a driver's large pools
    // are mostly untouched while the system is idle).
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<std::uint8_t*>(mapped);
    PciBoot::Block block;
    block.bytes = bytes;
    block.length = length;
    boot.contiguous.emplace(physical, std::move(block));
    boot.nextPhysical = physical + length + kPage;  // a guard page between allocations
    return bytes;
}

void MmFreeContiguousMemory(PVOID baseAddress) {
    if (sim::PhysicalMemory* memory = CeMemory(TheMachine()); memory != nullptr && memory->Holds(baseAddress)) {
        TheMachine().Attach<PciBoot>().guestRuns.erase(memory->PhysicalOf(baseAddress));
        LimitGuestPool(TheMachine());
        return;
    }
    PciBoot& boot = TheMachine().Attach<PciBoot>();
    auto& blocks = boot.contiguous;
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (it->second.bytes == baseAddress) {
            boot.recent.fill(nullptr);
            blocks.erase(it);
            return;
        }
    }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress) {
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    const auto* p = static_cast<const std::uint8_t*>(baseAddress);
    // On a CE every byte of its RAM has its own physical address, whoever holds it.
    if (sim::PhysicalMemory* memory = CeMemory(TheMachine())) {
        if (memory->Holds(p)) result.QuadPart = memory->PhysicalOf(p);
        return result;
    }
    PciBoot& boot = TheMachine().Attach<PciBoot>();
    for (const auto& [physical, block] : boot.contiguous) {
        if (p >= block.bytes && p < block.bytes + block.length) {
            result.QuadPart = physical + (p - block.bytes);
            return result;
        }
    }
    if (!TheMachine().pool().Holds(p, 1)) return result;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t hostPage = address & ~static_cast<std::uintptr_t>(kPage - 1);
    auto known = boot.poolFrames.find(hostPage);
    if (known == boot.poolFrames.end()) {
        if (boot.nextPoolPhysical + 2ull * kPage > kPoolPhysicalEnd) return result;  // frames used up
        const ULONG frame = boot.nextPoolPhysical;
        boot.nextPoolPhysical += 2 * kPage;
        known = boot.poolFrames.emplace(hostPage, frame).first;
        boot.framePages.emplace(frame, hostPage);
    }
    result.QuadPart = known->second + (address - hostPage);
    return result;
}

namespace {
ULONG PortOf(const volatile void* port) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port)); }
}  // namespace

UCHAR READ_PORT_UCHAR(PUCHAR port) { return static_cast<UCHAR>(platform::pci::PortRead(TheMachine(), PortOf(port), 1)); }
USHORT READ_PORT_USHORT(PUSHORT port) { return static_cast<USHORT>(platform::pci::PortRead(TheMachine(), PortOf(port), 2)); }
ULONG READ_PORT_ULONG(PULONG port) { return platform::pci::PortRead(TheMachine(), PortOf(port), 4); }
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value) { platform::pci::PortWrite(TheMachine(), PortOf(port), 1, value); }
void WRITE_PORT_USHORT(PUSHORT port, USHORT value) { platform::pci::PortWrite(TheMachine(), PortOf(port), 2, value); }
void WRITE_PORT_ULONG(PULONG port, ULONG value) { platform::pci::PortWrite(TheMachine(), PortOf(port), 4, value); }

namespace {

// HalVlxMapPhysicalMemory's window: guest linear addresses, translated through the window's page
// table in the CE's memory to the physical map. False for an address outside the window; a page
// not mapped there reads all ones and ignores writes.
bool GuestWindowAccess(const volatile UCHAR* reg, PUCHAR read, const UCHAR* write, ULONG count) {
    sim::Machine* machine = sim::CurrentMachine();
    sim::PhysicalMemory* memory = machine != nullptr ? machine->physicalMemory() : nullptr;
    const auto a = reinterpret_cast<std::uintptr_t>(reg);
    const std::uintptr_t windowEnd = platform::guest::kWindowLinear + std::uintptr_t{platform::guest::kWindowPages} * kPage;
    if (memory == nullptr || a < platform::guest::kWindowLinear || a >= windowEnd || count > windowEnd - a) return false;
    // Each page's part in one access, at its width: a device that answers only whole registers
    // (the IO APIC's 32-bit ones) sees the access the caller made.
    for (ULONG done = 0; done < count;) {
        const std::uintptr_t linear = a + done;
        const ULONG inPage = static_cast<ULONG>(std::min<std::uintptr_t>(count - done, kPage - (linear & (kPage - 1))));
        const ULONG pte = memory->Read32(platform::guest::kWindowPageTable + 4 * ((linear - platform::guest::kWindowLinear) / kPage));
        const bool present = (pte & 1) != 0;
        const ULONGLONG physical = (pte & ~(kPage - 1)) | (linear & (kPage - 1));
        if (read != nullptr) {
            if (!present || !memory->Read(physical, std::span(read + done, inPage))) {
                std::fill_n(read + done, inPage, UCHAR{0xFF});
            }
        } else if (present) {
            memory->Write(physical, std::span(write + done, inPage));
        }
        done += inPage;
    }
    return true;
}

}  // namespace

void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count) {
    if (GuestWindowAccess(reg, buffer, nullptr, count)) return;
    ULONG physical = 0;
    if (sim::Machine* machine = sim::CurrentMachine(); machine != nullptr && WindowAt(*machine, reg, &physical)) {
        machine->physicalMemory()->Read(physical, std::span(buffer, count));
        return;
    }
    ULONG offset = 0;
    const Function* f = FunctionAtAddress(reg, &offset);
    if (f != nullptr && f->readMemory) {
        f->readMemory(offset, std::span(buffer, count));
    } else {
        for (ULONG i = 0; i < count; ++i) buffer[i] = reg[i];
    }
}

void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, const UCHAR* buffer, ULONG count) {
    if (GuestWindowAccess(reg, nullptr, buffer, count)) return;
    ULONG physical = 0;
    if (sim::Machine* machine = sim::CurrentMachine(); machine != nullptr && WindowAt(*machine, reg, &physical)) {
        machine->physicalMemory()->Write(physical, std::span(buffer, count));
        return;
    }
    ULONG offset = 0;
    const Function* f = FunctionAtAddress(reg, &offset);
    if (f != nullptr && f->writeMemory) {
        f->writeMemory(offset, std::span(buffer, count));
    } else {
        for (ULONG i = 0; i < count; ++i) reg[i] = buffer[i];
    }
}

ULONG READ_REGISTER_ULONG(volatile ULONG* reg) {
    UCHAR b[4];
    READ_REGISTER_BUFFER_UCHAR(reinterpret_cast<volatile UCHAR*>(reg), b, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<ULONG>(b[3]) << 24;
}

void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) {
    const UCHAR b[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                        static_cast<UCHAR>(value >> 24)};
    WRITE_REGISTER_BUFFER_UCHAR(reinterpret_cast<volatile UCHAR*>(reg), b, 4);
}

ULONG HalVlxGetPciDev(ULONG kind, PULONG info) {
    if (kind != HAL_VLX_PCI_ZIC || info == nullptr) return 0;
    for (const auto& f : TheMachine().Hardware<PciBus>().functions) {
        if (Get16(*f, PCI_VENDOR_ID) == 0x7A5C && Get16(*f, PCI_DEVICE_ID) == 3) {
            info[0] = 0x7A5C;
            info[1] = 3;
            info[2] = f->bus;
            info[3] = f->slot;
            return 1;
        }
    }
    return 0;
}
