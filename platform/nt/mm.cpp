// Memory descriptor lists of the kernel stand-in.
#include "platform/nt/mm.h"

#include <cstring>

#include "platform/hal/pci.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/pool.h"

namespace {
// Builds MDLs over caller buffers and converts between host pointers, 32-bit guest addresses and
// physical addresses of a CE's RAM. IoAllocateMdl records the buffer, then
// MmBuildMdlForNonPagedPool fills in the page frames that follow the header. Addresses and links
// pass through the Encode functions when stored and through a decoder when read. Guest addresses
// are decoded by MmCeHostFromGuest, which bug checks the machine when the range is not in its RAM.
constexpr ULONG kMdlTag = 0x206C644D;  // "Mdl "
// The most pages one MDL describes: its size must fit its SHORT size word.
constexpr ULONG kMostPages = (0x7FFF - sizeof(MDL)) / sizeof(PFN_NUMBER);
}  // namespace

// A buffer at page offset 0xF00 with length 0x200 spans two pages, so two frame slots follow the
// header. The last three parameters are ignored.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
    if (length == 0) return nullptr;
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(virtualAddress, length);
    // Keeps the later cast to SHORT from overflowing: with a 40-byte MDL the limit is 8181 pages,
    // giving a size of 32764.
    if (pages > kMostPages) return nullptr;
    const ULONG size = static_cast<ULONG>(sizeof(MDL) + pages * sizeof(PFN_NUMBER));
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
    if (mdl == nullptr) return nullptr;
    // Clears the link, the flags and the frames; MmGetSystemAddressForMdlSafe relies on clear
    // flags to know that MappedSystemVa is not set yet.
    std::memset(static_cast<void*>(mdl), 0, size);
    const auto address = reinterpret_cast<ULONG_PTR>(virtualAddress);
    mdl->Size = static_cast<SHORT>(size);
    mdl->StartVa = platform::mdl::Encode(reinterpret_cast<PVOID>(address & ~static_cast<ULONG_PTR>(MDL_PAGE_BYTES - 1)));
    mdl->ByteOffset = static_cast<ULONG>(address & (MDL_PAGE_BYTES - 1));
    mdl->ByteCount = length;
    return mdl;
}

// Frees this MDL alone: neither the buffer nor the MDLs chained after it, so a caller must read
// Next first.
void IoFreeMdl(PMDL mdl) { ExFreePool(mdl); }

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
    auto* va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    for (ULONG i = 0; i < pages; ++i) {
        // The first page from the buffer's first byte, the others from their own first byte.
        PUCHAR at = i == 0 ? va : static_cast<PUCHAR>(platform::mdl::Decode(mdl->StartVa)) + i * MDL_PAGE_BYTES;
        // Dividing by the page size drops the offset within the page, so the unaligned first
        // address still yields its page's frame number.
        frames[i] = static_cast<PFN_NUMBER>(MmGetPhysicalAddress(at).QuadPart / MDL_PAGE_BYTES);
    }
    mdl->MappedSystemVa = platform::mdl::Encode(va);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY) {
    // Either flag means MappedSystemVa is already filled, so repeated calls return the same
    // address.
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        mdl->MappedSystemVa = platform::mdl::Encode(MmGetMdlVirtualAddress(mdl));
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return platform::mdl::Decode(mdl->MappedSystemVa);
}

namespace {
// The call number becomes the last bug check parameter, telling which conversion failed.
sim::PhysicalMemory& CeMemoryOrBugCheck(ULONG_PTR address, ULONG call) {
    sim::PhysicalMemory* memory = platform::kernel::TheMachine().physicalMemory();
    if (memory == nullptr) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, address, 0, 0, call);
    return *memory;
}
}  // namespace

ULONG MmCeGuestAddress(const void* p) {
    sim::PhysicalMemory& memory = CeMemoryOrBugCheck(reinterpret_cast<ULONG_PTR>(p), 1);
    if (!memory.Holds(p)) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(p), 0, 0, 1);
    return sim::PhysicalMemory::kKernelMapBase + memory.PhysicalOf(p);
}

ULONG MmCePhysicalAddress(const void* p) {
    sim::PhysicalMemory& memory = CeMemoryOrBugCheck(reinterpret_cast<ULONG_PTR>(p), 2);
    if (!memory.Holds(p)) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, reinterpret_cast<ULONG_PTR>(p), 0, 0, 2);
    return memory.PhysicalOf(p);
}

PVOID MmCeHostFromGuest(ULONG guestAddress, ULONG length) {
    sim::PhysicalMemory& memory = CeMemoryOrBugCheck(guestAddress, 3);
    // Tested before subtracting, since an unsigned address below the map base would wrap to a
    // large physical one. With the base at 0x80000000, guest 0x80001000 becomes physical 0x1000.
    std::uint8_t* p = guestAddress >= sim::PhysicalMemory::kKernelMapBase
                          ? memory.RamBytes(guestAddress - sim::PhysicalMemory::kKernelMapBase, length)
                          : nullptr;
    if (p == nullptr || length == 0) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, guestAddress, 0, 0, 3);
    return p;
}

PVOID MmCeHostFromPhysical(ULONG physicalAddress, ULONG length) {
    sim::PhysicalMemory& memory = CeMemoryOrBugCheck(physicalAddress, 4);
    std::uint8_t* p = memory.RamBytes(physicalAddress, length);
    if (p == nullptr || length == 0) KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, physicalAddress, 0, 0, 4);
    return p;
}

PVOID MmCeTryHostFromPhysical(ULONG physicalAddress, ULONG length) {
    // Asks for the current machine directly, because TheMachine does not return when there is
    // none, and this call must answer null instead.
    const sim::Machine* machine = sim::CurrentMachine();
    sim::PhysicalMemory* memory = machine != nullptr ? machine->physicalMemory() : nullptr;
    if (memory == nullptr || length == 0) return nullptr;
    return memory->RamBytes(physicalAddress, length);
}

// The result is a value to store, not to dereference: for an entry in CE memory it is a guest
// address held in a pointer type.
LIST_ENTRY* platform::lists::Encode(LIST_ENTRY* target) {
    const sim::Machine* machine = sim::CurrentMachine();
    const sim::PhysicalMemory* memory = machine != nullptr ? machine->physicalMemory() : nullptr;
    if (memory == nullptr || !memory->Holds(target)) return target;
    return reinterpret_cast<LIST_ENTRY*>(static_cast<ULONG_PTR>(sim::PhysicalMemory::kKernelMapBase + memory->PhysicalOf(target)));
}

LIST_ENTRY* platform::lists::DecodeGuest(ULONG_PTR guest) {
    return static_cast<LIST_ENTRY*>(MmCeHostFromGuest(static_cast<ULONG>(guest), sizeof(LIST_ENTRY)));
}

// A linked entry never holds an empty link: one read from an entry in a CE's memory is what that
// memory was made to hold by something else (a copy that missed parts of it, a stray write), and is
// a bug check of the CE rather than followed. Host pointers stay as they are (a wait block of the
// host's linked into an object in the CE's memory).
LIST_ENTRY* platform::lists::DecodeHost(const LIST_ENTRY* entry, LIST_ENTRY* stored) {
    if (stored != nullptr) return stored;
    const sim::Machine* machine = sim::CurrentMachine();
    const sim::PhysicalMemory* memory = machine != nullptr ? machine->physicalMemory() : nullptr;
    if (memory != nullptr && memory->Holds(entry)) {
        // Reports the guest address of the entry holding the empty link, with call number 5 to set
        // it apart from the conversions numbered 1 to 4.
        KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, sim::PhysicalMemory::kKernelMapBase + memory->PhysicalOf(entry), 0, 0, 5);
    }
    return stored;
}

// The cast to LIST_ENTRY only borrows the encoder, which uses the address and never reads the
// target as a list entry.
MdlLink& MdlLink::operator=(MDL* next) {
    stored_ = reinterpret_cast<ULONG_PTR>(platform::lists::Encode(reinterpret_cast<LIST_ENTRY*>(next)));
    return *this;
}

// Zero ends the chain and reads as null, and values above 32 bits are host pointers. For a guest
// address the whole MDL header must lie in RAM, though its frame array is not checked.
MdlLink::operator MDL*() const {
    if (stored_ == 0 || stored_ > 0xFFFFFFFFu) return reinterpret_cast<MDL*>(stored_);
    return static_cast<MDL*>(MmCeHostFromGuest(static_cast<ULONG>(stored_), sizeof(MDL)));
}

PVOID platform::mdl::Encode(PVOID va) { return platform::lists::Encode(static_cast<LIST_ENTRY*>(va)); }

// Values below the map base, null included, come back unchanged, unlike in MdlLink, which treats
// every nonzero 32-bit value as a guest address. Only the first byte is checked against RAM, not
// the buffer's full length.
PVOID platform::mdl::Decode(PVOID stored) {
    const auto v = reinterpret_cast<ULONG_PTR>(stored);
    return v >= sim::PhysicalMemory::kKernelMapBase && v <= 0xFFFFFFFFu ? MmCeHostFromGuest(static_cast<ULONG>(v), 1) : stored;
}
