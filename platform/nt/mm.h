// Memory descriptor lists for non-paged pool: what a driver that hands buffers to a device
// through page frames uses. An MDL describes one virtually contiguous buffer by its page-aligned
// start, byte offset, byte count and the page frame of each page it touches (the frames follow
// MmGetPhysicalAddress); MDLs are chained through Next.
#pragma once

#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

using PFN_NUMBER = ULONG;
using PPFN_NUMBER = PFN_NUMBER*;

constexpr ULONG MDL_PAGE_BYTES = 4096;

// MdlFlags.
constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

struct MDL;

// An MDL's link to the next MDL of its chain. It is stored as the kernel's list links are (the
// next MDL's 32-bit guest address when that MDL lies in a CE's memory, else a host pointer) and
// read and written as a PMDL, so that code walking a chain (`mdl = mdl->Next`) converts as it goes.
class MdlLink {
public:
    MdlLink() = default;
    MdlLink(MDL* next) { *this = next; }  // NOLINT: a link is set from a PMDL
    MdlLink& operator=(MDL* next);
    operator MDL*() const;  // NOLINT: and read as one
    MDL* operator->() const { return *this; }

private:
    ULONG_PTR stored_ = 0;
};

// Followed in the same allocation by the page frame array. On a CE the MDL lies in the CE's
// memory and its links and buffer addresses (Next, StartVa, MappedSystemVa) hold guest addresses,
// so that no host address is written there; the accessors below give host pointers on either kind
// of machine.
struct MDL {
    MdlLink Next;
    SHORT Size;  // bytes of the MDL with its page frame array
    SHORT MdlFlags;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page aligned
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;

enum MM_PAGE_PRIORITY { LowPagePriority, NormalPagePriority = 16, HighPagePriority = 32 };

// The pages a buffer of `size` bytes at `va` touches.
constexpr ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, ULONG size) {
    return static_cast<ULONG>(((reinterpret_cast<ULONG_PTR>(va) & (MDL_PAGE_BYTES - 1)) + size + MDL_PAGE_BYTES - 1) /
                              MDL_PAGE_BYTES);
}

// An MDL for `length` bytes at `virtualAddress` from non-paged pool (null when the pool cannot
// give it, or for a length of 0). With `secondaryBuffer` and an IRP it is appended to the IRP's
// chain; the stand-in's IRPs carry none, so the caller chains MDLs itself.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
void IoFreeMdl(PMDL mdl);
// Fills the page frames of an MDL whose buffer is non-paged pool (or contiguous memory), and
// marks it mapped at its own address.
void MmBuildMdlForNonPagedPool(PMDL mdl);

namespace platform::mdl {
// What an MDL stores for a buffer address, and back (a guest address below 4 GB on a CE).
PVOID Encode(PVOID va);
PVOID Decode(PVOID stored);
}  // namespace platform::mdl

inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) { return static_cast<PUCHAR>(platform::mdl::Decode(mdl->StartVa)) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL mdl) { return mdl->ByteOffset; }
// The buffer's system address (every buffer here is resident, so mapping one that is not yet
// mapped only marks it).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority);

// A CE's memory seen from its kernel: a host pointer into the CE's RAM, its physical address and
// its guest address (0x80000000 plus the physical one: the kernel's map of physical memory), and
// back. A pointer or an address outside the CE's RAM (a range that does not lie wholly in it), or
// any of these on a machine without physical memory, is a bug check of the machine
// (PAGE_FAULT_IN_NONPAGED_AREA with the address, 0, 0 and the call: 1-4 in the order below),
// never a wrong address.
ULONG MmCeGuestAddress(const void* p);
ULONG MmCePhysicalAddress(const void* p);
PVOID MmCeHostFromGuest(ULONG guestAddress, ULONG length = 1);
PVOID MmCeHostFromPhysical(ULONG physicalAddress, ULONG length = 1);
// The same for an address the caller does not trust (a guest's page table names it): NULL when
// the range does not lie wholly in the CE's RAM, or on a machine without physical memory.
PVOID MmCeTryHostFromPhysical(ULONG physicalAddress, ULONG length);
