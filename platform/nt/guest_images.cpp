// The CE kernel's image loader: the loader's area, guest images and their exports, host
// drivers' ranges with their host-bound routines, and the image-load notification.
#include "platform/nt/guest_images.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/cpu/ce_processor.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/clone.h"
#include "platform/nt/ex.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/mm.h"
#include "platform/nt/io.h"

namespace platform::guest::images {

// The bytes of the "\Ntoskrnl" image, assembled at build time.
extern const std::uint8_t kNtoskrnlImage[];
extern const std::size_t kNtoskrnlImageSize;

namespace {

constexpr ULONG kLoaderTag = 0x2072644C;  // "Ldr "

struct Export {
    std::string name;
    ULONG address = 0;
};

struct DriverRange {
    std::string name;
    ULONG base = 0;
    ULONG used = 0;  // bytes of bound slots handed out
};

// A host-bound routine a driver bound through the loader, at its physical address.
struct Binding {
    ULONG physical = 0;
    cpu::BoundKind kind = cpu::BoundKind::kCall;
    cpu::BoundRoutine routine;
};

struct Loader final : sim::Attachment {
    std::uint8_t* area = nullptr;  // host view of the area's first byte
    ULONG areaGuest = 0;           // its guest address
    std::vector<LoadedImage> images;
    std::vector<Export> exports;
    std::vector<DriverRange> drivers;
    std::vector<Binding> bindings;
    std::map<ULONG, cpu::RealModeRoutine> realMode;
    std::map<ULONG, HostOnlyGate> hostOnlyGates;  // by the gate's bound linear address
};

struct LoaderRoutines {
    std::vector<Binding> bindings;
    std::map<ULONG, cpu::RealModeRoutine> realMode;
    std::map<ULONG, HostOnlyGate> hostOnlyGates;
};

// The loader's lists join the CE's snapshot: the images, exports and host drivers' ranges as
// values, the routines bound in those ranges (and elsewhere through BindAt) as routines, bound
// again at their addresses on the joining CE.
constexpr char kLoaderPart[] = "guest images";
constexpr std::size_t kMaxListed = 4096;
constexpr std::size_t kMaxNameBytes = 256;

std::vector<std::uint8_t> SaveLoader(const Loader& loader) {
    platform::clone::PartWriter w;
    w.U32(loader.areaGuest);
    w.U32(static_cast<std::uint32_t>(loader.images.size()));
    for (const LoadedImage& i : loader.images) {
        w.Text(i.name);
        w.U32(i.base);
        w.U32(i.size);
        w.U8(i.hostDriver);
    }
    w.U32(static_cast<std::uint32_t>(loader.exports.size()));
    for (const Export& e : loader.exports) {
        w.Text(e.name);
        w.U32(e.address);
    }
    w.U32(static_cast<std::uint32_t>(loader.drivers.size()));
    for (const DriverRange& d : loader.drivers) {
        w.Text(d.name);
        w.U32(d.base);
        w.U32(d.used);
    }
    w.U32(static_cast<std::uint32_t>(loader.bindings.size()));
    for (const Binding& b : loader.bindings) {
        w.U32(b.physical);
        w.U8(static_cast<std::uint8_t>(b.kind));
    }
    w.U32(static_cast<std::uint32_t>(loader.realMode.size()));
    for (const auto& [physical, routine] : loader.realMode) w.U32(physical);
    return w.Take();
}

// The lists the bytes give (the bindings' places and kinds, without their routines); false for
// bytes that are no such part, or a loader's area elsewhere than `areaGuest`.
bool ReadLoader(const std::vector<std::uint8_t>& bytes, ULONG areaGuest, Loader& out) {
    platform::clone::PartReader r(bytes);
    std::uint32_t area = 0, n = 0;
    if (!r.U32(area) || area != areaGuest || !r.U32(n) || n > kMaxListed) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
        LoadedImage i;
        std::uint8_t host = 0;
        if (!r.Text(i.name, kMaxNameBytes) || !r.U32(i.base) || !r.U32(i.size) || !r.U8(host)) return false;
        i.hostDriver = host != 0;
        out.images.push_back(std::move(i));
    }
    if (!r.U32(n) || n > kMaxListed) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
        Export e;
        if (!r.Text(e.name, kMaxExportNameBytes) || !r.U32(e.address)) return false;
        out.exports.push_back(std::move(e));
    }
    if (!r.U32(n) || n > kMaxListed) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
        DriverRange d;
        if (!r.Text(d.name, kMaxNameBytes) || !r.U32(d.base) || !r.U32(d.used) || d.used > kDriverImageBytes) return false;
        out.drivers.push_back(std::move(d));
    }
    if (!r.U32(n) || n > kMaxListed * 64) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
        Binding b;
        std::uint8_t kind = 0;
        if (!r.U32(b.physical) || !r.U8(kind) || kind > static_cast<std::uint8_t>(cpu::BoundKind::kTask)) return false;
        b.kind = static_cast<cpu::BoundKind>(kind);
        out.bindings.push_back(std::move(b));
    }
    if (!r.U32(n) || n > kMaxListed) return false;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t physical = 0;
        if (!r.U32(physical) || physical >= 0x110000) return false;
        out.realMode[physical] = nullptr;
    }
    return r.AtEnd();
}

void AddLoaderPart(sim::Machine& m) {
    platform::clone::Part part;
    part.save = [&m] { return SaveLoader(m.Attach<Loader>()); };
    part.accepts = [&m](const std::vector<std::uint8_t>& bytes) {
        Loader probe;
        return ReadLoader(bytes, m.Attach<Loader>().areaGuest, probe);
    };
    part.install = [&m](const std::vector<std::uint8_t>& bytes) {
        Loader& loader = m.Attach<Loader>();
        Loader taken;
        if (!ReadLoader(bytes, loader.areaGuest, taken)) return;  // refused before the install began
        loader.images = std::move(taken.images);
        loader.exports = std::move(taken.exports);
        loader.drivers = std::move(taken.drivers);
    };
    part.hash = [&m] {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (std::uint8_t b : SaveLoader(m.Attach<Loader>())) h = (h ^ b) * 0x100000001B3ull;
        return h;
    };
    part.saveRoutines = [&m] {
        const Loader& loader = m.Attach<Loader>();
        return std::any(LoaderRoutines{loader.bindings, loader.realMode, loader.hostOnlyGates});
    };
    part.installRoutines = [&m](const std::any& routines) {
        const auto* r = std::any_cast<LoaderRoutines>(&routines);
        cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
        if (r == nullptr || ce == nullptr) return;
        Loader& loader = m.Attach<Loader>();
        loader.bindings = r->bindings;
        for (const Binding& b : loader.bindings) ce->cpu().Bind(b.physical, b.kind, b.routine);
        loader.realMode = r->realMode;
        for (const auto& [physical, routine] : loader.realMode) (void)cpu::BindRealMode(m, physical, routine);
        loader.hostOnlyGates = r->hostOnlyGates;
    };
    platform::clone::AddPart(m, kLoaderPart, std::move(part));
}

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

ULONG Get32(const std::uint8_t* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

bool Overlaps(const Loader& loader, ULONG base, ULONG size) {
    for (const LoadedImage& image : loader.images) {
        if (base < image.base + image.size && image.base < base + size) return true;
    }
    return false;
}

void Announce(sim::Machine& m, Loader& loader, const LoadedImage& image) {
    loader.images.push_back(image);
    m.DebugPrint("image loaded: " + image.name + " at " + Hex(image.base) + ", " + std::to_string(image.size) + " bytes\n");
    IMAGE_INFO info{};
    info.Properties = IMAGE_INFO_SYSTEM_MODE;
    info.ImageBase = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(image.base));
    info.ImageSize = image.size;
    kernel::NotifyImageLoad(m, image.name, info);
}

// Reads the export table of an image placed at its base (names and addresses inside the image,
// names bounded), keeping what it finds.
bool ReadExports(Loader& loader, const std::vector<std::uint8_t>& image, const ImageHeader& header) {
    if (header.exports == 0) return true;
    auto offset = [&](ULONG address, ULONG length, ULONG& out) {
        if (address < header.base || address - header.base > image.size() || image.size() - (address - header.base) < length) {
            return false;
        }
        out = address - header.base;
        return true;
    };
    ULONG at = 0;
    if (!offset(header.exports, 8, at)) return false;
    std::vector<Export> found;
    for (ULONG n = 0;; ++n, at += 8) {
        if (n > kMaxExports || image.size() - at < 8) return false;
        const ULONG nameAddress = Get32(image.data() + at);
        const ULONG address = Get32(image.data() + at + 4);
        if (nameAddress == 0) break;
        ULONG name = 0, target = 0;
        if (!offset(nameAddress, 1, name) || !offset(address, 1, target)) return false;
        const std::size_t room = std::min<std::size_t>(image.size() - name, kMaxExportNameBytes);
        const auto* text = reinterpret_cast<const char*>(image.data() + name);
        const std::size_t length = strnlen(text, room);
        if (length == 0 || length == room) return false;
        found.push_back(Export{std::string(text, length), address});
    }
    loader.exports.insert(loader.exports.end(), found.begin(), found.end());
    return true;
}

NTSTATUS Place(sim::Machine& m, Loader& loader, const std::string& name, const std::vector<std::uint8_t>& image,
               ULONG low, ULONG high) {
    ImageHeader header;
    if (!ReadHeader(image, header)) return STATUS_INVALID_IMAGE_FORMAT;
    if (header.base < low || header.base >= high || high - header.base < header.size || Overlaps(loader, header.base, header.size)) {
        return STATUS_CONFLICTING_ADDRESSES;
    }
    std::vector<Export> before = loader.exports;
    if (!ReadExports(loader, image, header)) {
        loader.exports = std::move(before);
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    std::memcpy(loader.area + (header.base - loader.areaGuest), image.data(), image.size());
    Announce(m, loader, LoadedImage{name, header.base, header.size, false});
    return STATUS_SUCCESS;
}

}  // namespace

bool ReadHeader(const std::vector<std::uint8_t>& image, ImageHeader& header) {
    if (image.size() < kImageHeaderBytes || std::memcmp(image.data(), "VXIM", 4) != 0) return false;
    header.base = Get32(image.data() + 4);
    header.size = Get32(image.data() + 8);
    header.exports = Get32(image.data() + 12);
    header.entry = Get32(image.data() + 16);
    return header.size == image.size();
}

NTSTATUS StartLoader(sim::Machine& m) {
    Loader& loader = m.Attach<Loader>();
    if (loader.area != nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (!m.pool().HasGuestRegion()) return STATUS_INVALID_DEVICE_STATE;
    const ULONG start = static_cast<ULONG>((sim::Machine::kKernelMemoryStart + m.pool().GuestUsed() + kPageBytes - 1) &
                                           ~static_cast<std::size_t>(kPageBytes - 1));
    const ULONG end = kLoaderAreaEnd - kSystemBase;
    if (start > kGuestImagesBase - kSystemBase || m.physicalMemory()->Size() < end) return STATUS_INSUFFICIENT_RESOURCES;
    void* area = ExAllocatePoolWithTag(NonPagedPool, end - start, kLoaderTag);
    if (area == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG physical = MmCePhysicalAddress(area);
    if (physical > kGuestImagesBase - kSystemBase || physical + (end - start) < end) {
        ExFreePool(area);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    loader.area = static_cast<std::uint8_t*>(area);
    m.Attach<kernel::CeKernelHooks>().imagesAnnounced = true;
    loader.areaGuest = kSystemBase + physical;
    const std::vector<std::uint8_t> kernel(kNtoskrnlImage, kNtoskrnlImage + kNtoskrnlImageSize);
    const NTSTATUS placed = Place(m, loader, kKernelImageName, kernel, kKernelImageBase, kKernelImageBase + kKernelImageSpan);
    if (!NT_SUCCESS(placed)) return placed;
    // The host drivers loaded from here on get their ranges in load order.
    m.imageLoadNotify.push_back([&m](const std::string& name) { (void)HostDriverImage(m, name); });
    AddLoaderPart(m);
    return STATUS_SUCCESS;
}

NTSTATUS LoadGuestImage(sim::Machine& m, const std::string& name, const std::vector<std::uint8_t>& image) {
    Loader* loader = m.FindAttachment<Loader>();
    if (loader == nullptr || loader->area == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = Place(m, *loader, name, image, kGuestImagesBase, kKernelImageBase);
    kernel::Point();
    return status;
}

ULONG HostDriverImage(sim::Machine& m, const std::string& driver) {
    Loader* loader = m.FindAttachment<Loader>();
    if (loader == nullptr || loader->area == nullptr) return 0;
    for (const DriverRange& range : loader->drivers) {
        if (range.name == driver) return range.base;
    }
    const ULONG base = kDriverImagesBase + static_cast<ULONG>(loader->drivers.size()) * kDriverImageBytes;
    if (kLoaderAreaEnd - base < kDriverImageBytes) return 0;
    loader->drivers.push_back(DriverRange{driver, base, 0});
    Announce(m, *loader, LoadedImage{driver, base, kDriverImageBytes, true});
    return base;
}

ULONG BindDriverRoutine(sim::Machine& m, const std::string& driver, cpu::BoundKind kind, cpu::BoundRoutine routine) {
    const ULONG base = HostDriverImage(m, driver);
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
    if (base == 0 || ce == nullptr) return 0;
    Loader& loader = *m.FindAttachment<Loader>();
    for (DriverRange& range : loader.drivers) {
        if (range.name != driver) continue;
        if (range.used + kBoundSlotBytes > kDriverImageBytes) return 0;
        const ULONG address = range.base + range.used;
        range.used += kBoundSlotBytes;
        loader.bindings.push_back(Binding{address - kSystemBase, kind, routine});
        ce->cpu().Bind(address - kSystemBase, kind, std::move(routine));
        return address;
    }
    return 0;
}

bool SetHostOnlyGate(sim::Machine& m, ULONG address, HostOnlyGate gate) {
    Loader* loader = m.FindAttachment<Loader>();
    if (loader == nullptr || address < kSystemBase) return false;
    const ULONG physical = address - kSystemBase;
    const auto bound = std::find_if(loader->bindings.begin(), loader->bindings.end(),
                                    [physical](const Binding& b) { return b.physical == physical; });
    if (bound == loader->bindings.end()) return false;
    loader->hostOnlyGates[address] = std::move(gate);
    return true;
}

const HostOnlyGate* FindHostOnlyGate(sim::Machine& m, ULONG address) {
    const Loader* loader = m.FindAttachment<Loader>();
    if (loader == nullptr) return nullptr;
    const auto it = loader->hostOnlyGates.find(address);
    return it != loader->hostOnlyGates.end() ? &it->second : nullptr;
}

bool BindAt(sim::Machine& m, ULONG physical, cpu::BoundKind kind, cpu::BoundRoutine routine) {
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
    Loader* loader = m.FindAttachment<Loader>();
    if (ce == nullptr) return false;
    if (loader != nullptr && loader->area != nullptr) {
        // Bound again at the same place replaces the earlier binding.
        auto& list = loader->bindings;
        list.erase(std::remove_if(list.begin(), list.end(), [physical](const Binding& b) { return b.physical == physical; }), list.end());
        list.push_back(Binding{physical, kind, routine});
    }
    ce->cpu().Bind(physical, kind, std::move(routine));
    return true;
}

bool BindRealModeAt(sim::Machine& m, ULONG physical, cpu::RealModeRoutine routine) {
    if (!cpu::BindRealMode(m, physical, routine)) return false;
    if (Loader* loader = m.FindAttachment<Loader>(); loader != nullptr && loader->area != nullptr) loader->realMode[physical] = std::move(routine);
    return true;
}

ULONG KernelExport(sim::Machine& m, const std::string& name) {
    const Loader* loader = m.FindAttachment<Loader>();
    if (loader == nullptr) return 0;
    for (const Export& e : loader->exports) {
        if (e.name == name) return e.address;
    }
    return 0;
}

std::vector<LoadedImage> LoadedImages(sim::Machine& m) {
    const Loader* loader = m.FindAttachment<Loader>();
    return loader != nullptr ? loader->images : std::vector<LoadedImage>{};
}

}  // namespace platform::guest::images
