// Images in a CE's guest memory: the loader's area, guest images (flat binaries assembled at
// build time, each linked at the address it is loaded at), the synthesized "\Ntoskrnl" with its
// exports, and the ranges of guest addresses that stand for the host drivers' images, in which
// a driver's routine that guest code enters gets a host-bound address.
//
// The loader's area is one block of the CE's pool taken when the operating system starts,
// reaching from where pool stood then up to physical 0x500000: guest images linked in
// 0x80400000-0x8047FFFF, "\Ntoskrnl" at 0x80480000 (the kernel's place, which the absolute
// addresses of its routines name), and from 0x804C0000 the host drivers' ranges in load order;
// so every image loaded at the start lies in the 4 MB below any host driver's range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cpu/ia32.h"
#include "platform/cpu/restart.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace platform::guest::images {

inline constexpr ULONG kGuestImagesBase = 0x80400000;
inline constexpr ULONG kKernelImageBase = 0x80480000;
inline constexpr ULONG kKernelImageSpan = 0x40000;
inline constexpr ULONG kDriverImagesBase = 0x804C0000;
inline constexpr ULONG kLoaderAreaEnd = 0x80500000;
inline constexpr ULONG kDriverImageBytes = 0x4000;
inline constexpr ULONG kBoundSlotBytes = 16;
inline constexpr ULONG kMaxExportNameBytes = 64;
inline constexpr ULONG kMaxExports = 64;
inline constexpr char kKernelImageName[] = "\\Ntoskrnl";

// A guest image's header at its first byte: "VXIM", the address it is linked at, its size, the
// address of its export table (pairs of name and address, ended by a zero pair; 0: none), and
// a user program's entry.
struct ImageHeader {
    ULONG base = 0;
    ULONG size = 0;
    ULONG exports = 0;
    ULONG entry = 0;
};
inline constexpr std::size_t kImageHeaderBytes = 20;
bool ReadHeader(const std::vector<std::uint8_t>& image, ImageHeader& header);

struct LoadedImage {
    std::string name;
    ULONG base = 0;
    ULONG size = 0;
    bool hostDriver = false;
};

// Takes the loader's area and loads "\Ntoskrnl" (the operating system's start calls it).
NTSTATUS StartLoader(sim::Machine& machine);
// Loads a guest image at the address it is linked at, inside the loader's guest-image part and
// clear of every image loaded before: writes "image loaded: NAME at 0xBASE, SIZE bytes" to the
// CE's debug log and calls the image-load notification routines. Run on one of the CE's
// contexts. STATUS_INVALID_IMAGE_FORMAT for a header that does not describe the bytes,
// STATUS_CONFLICTING_ADDRESSES for a place that is taken or outside the part.
NTSTATUS LoadGuestImage(sim::Machine& machine, const std::string& name, const std::vector<std::uint8_t>& image);
// The range of guest addresses of a host driver's image, made (and announced as a loaded image)
// on the first call for the name, in the order of those calls; 0 when the ranges are used up.
ULONG HostDriverImage(sim::Machine& machine, const std::string& driver);
// A host-bound address in the driver's range at which `routine` runs when guest code enters it
// (as a call target, a gate's handler or a task's entry); 0 when the range is full.
// The routine must reach what it works on only through the machine it runs on (it captures plain
// values at most): a snapshot carries it to a joining CE, where it is bound at the same address.
ULONG BindDriverRoutine(sim::Machine& machine, const std::string& driver, cpu::BoundKind kind, cpu::BoundRoutine routine);
// What a host-only processor runs when a gate's vector reaches it (it has no interrupted context
// to enter the gate with): the level and the routine a driver gave for the gate's bound address.
struct HostOnlyGate {
    KIRQL level = 0;
    std::function<void()> routine;
};
// Records `gate` for the address BindDriverRoutine gave; carried to a joining CE with the
// bindings, so that its host-only processors take the gates its drivers (which never ran there)
// set up on the running CE. False for an address no binding of the loader holds.
bool SetHostOnlyGate(sim::Machine& machine, ULONG address, HostOnlyGate gate);
// The host-only gate recorded for `address`, or null.
const HostOnlyGate* FindHostOnlyGate(sim::Machine& machine, ULONG address);
// A routine a driver binds at a physical address of its own (in its pool), carried the same way.
bool BindAt(sim::Machine& machine, ULONG physical, cpu::BoundKind kind, cpu::BoundRoutine routine);
// Real-mode host code a driver binds (cpu::BindRealMode), carried the same way.
bool BindRealModeAt(sim::Machine& machine, ULONG physical, cpu::RealModeRoutine routine);
// An export of a loaded guest image by name ("\Ntoskrnl"'s first), or 0.
ULONG KernelExport(sim::Machine& machine, const std::string& name);
std::vector<LoadedImage> LoadedImages(sim::Machine& machine);

}  // namespace platform::guest::images
