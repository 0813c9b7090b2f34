// The transport's driver object, its reach from the exports, the descriptor's wire headers, the
// list primitives by mode, address translation, hexadecimal values, counters by name and the
// debug breakpoints.
#include <array>
#include <cstddef>
#include <cstring>

#include "platform/hal/dp_lists.h"
#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/clone.h"
#include "platform/nt/dbg.h"
#include "platform/nt/kernel_state.h"
#include "src/cex/cex_state.h"

// Bug check of a call into the transport on a machine that has not loaded it.
constexpr ULONG CEX_NOT_LOADED = 0x0000CE00;

// Sets the translation routine before it looks for a machine, so the adapter has it even when
// there is none. With a machine, the adapter's context becomes a part of it under kAdapterPart,
// with callbacks to save, install and hash it. They capture `this`, so the part has to leave the
// machine before the object goes, which the destructor sees to.
VlxCexDriver::VlxCexDriver() {
    adapter_.Translate = &CexTranslateRoutine;
    // Made for a boot of its machine, entry run or not (a CE started from a snapshot).
    partMachine_ = sim::CurrentMachine();
    // Without a machine no part is added, and partMachine_ stays null, which tells the destructor
    // that there is nothing to remove.
    if (partMachine_ == nullptr) return;
    platform::clone::Part part;
    part.save = [this] {
        std::vector<std::uint8_t> copy(ZIC_CONTEXT_COPY_BYTES);
        ZicApiCopyContextOut(&adapter_, copy.data());
        return copy;
    };
    part.install = [this](const std::vector<std::uint8_t>& copy) { ZicApiCopyContextIn(&adapter_, copy.data()); };
    // Folds the bytes of a fresh context copy into 64 bits, xor before multiply (FNV-1a), so a
    // byte's position counts as well as its value.
    part.hash = [this] {
        std::uint8_t copy[ZIC_CONTEXT_COPY_BYTES];
        ZicApiCopyContextOut(&adapter_, copy);
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (std::uint8_t b : copy) h = (h ^ b) * 0x100000001B3ull;
        return h;
    };
    platform::clone::AddPart(*partMachine_, kAdapterPart, std::move(part));
}

// Goes by the machine remembered at construction, since the current machine need not be the same
// one when the object is destroyed.
VlxCexDriver::~VlxCexDriver() {
    if (partMachine_ != nullptr) platform::clone::RemovePart(*partMachine_, kAdapterPart);
}

namespace {
// A nested field's place in CexState: the offset of `part` plus the field's offset within `type`.
// Nothing checks that a `type` lies at the start of `part`, so a wrong pair compiles and describes
// the wrong bytes.
#define CEX_FIELD(part, type, field) \
    platform::StateField { offsetof(CexState, part) + offsetof(type, field), sizeof(type::field) }
// Byte ranges of CexState, as offset and size, that CountingFields reports in every mode. Offsets
// and sizes come from the declarations, so they follow a change of layout, but a new field of this
// sort has to be added by hand.
constexpr platform::StateField kCountingFields[] = {
    CEX_FIELD(Ils, CexIlsState, AlignState),
    CEX_FIELD(Ils, CexIlsState, AlignResult),
    CEX_FIELD(Ils, CexIlsState, TwinCount),
    CEX_FIELD(Ils, CexIlsState, TwinEip),
    CEX_FIELD(Ils, CexIlsState, Counters),
    CEX_FIELD(LockstepQi, CexLockstepQiState, QuantumCount),
    CEX_FIELD(LockstepQi, CexLockstepQiState, EarlyAdvance),
    CEX_FIELD(LockstepQi, CexLockstepQiState, WrittenBack),
    CEX_FIELD(LockstepQi, CexLockstepQiState, SavedCount),
    CEX_FIELD(LockstepQi, CexLockstepQiState, Counter1Kept),
    CEX_FIELD(LockstepQi, CexLockstepQiState, TargetCount),
    CEX_FIELD(LockstepQi, CexLockstepQiState, CaptureCorrection),
    CEX_FIELD(LockstepQi, CexLockstepQiState, ReplacedAddress),
    CEX_FIELD(LockstepQi, CexLockstepQiState, ReplacedByte),
    CEX_FIELD(LockstepQi, CexLockstepQiState, BreakpointAddress),
    CEX_FIELD(LockstepQi, CexLockstepQiState, BreakpointKind),
    CEX_FIELD(LockstepQi, CexLockstepQiState, ActiveBreakpoint),
    CEX_FIELD(LockstepQi, CexLockstepQiState, StepEip),
    CEX_FIELD(LockstepQi, CexLockstepQiState, StepCs),
    CEX_FIELD(LockstepQi, CexLockstepQiState, StepCpl),
    CEX_FIELD(LockstepQi, CexLockstepQiState, GuestDr6),
    CEX_FIELD(LockstepQi, CexLockstepQiState, GuestDr3),
    CEX_FIELD(LockstepQi, CexLockstepQiState, InstructionCount),
    CEX_FIELD(LockstepQi, CexLockstepQiState, Frame),
    CEX_FIELD(LockstepQi, CexLockstepQiState, FrameInUse),
    CEX_FIELD(LockstepQi, CexLockstepQiState, Record),
    CEX_FIELD(LockstepQi, CexLockstepQiState, Counters),
    // Processor 1's send path in dual-processor lockstep: where its work stands at a boundary
    // depends on its own timing (only the handed-over counts are agreed).
    CEX_FIELD(P1Send, CexP1SendState, ReadyWanted),
    CEX_FIELD(P1Send, CexP1SendState, DoneCount),
    CEX_FIELD(P1Send, CexP1SendState, Started),
    CEX_FIELD(P1Send, CexP1SendState, Finished),
    CEX_FIELD(P1Send, CexP1SendState, EntryFailures),
    // Which way this CE came back from its knothole: the running CE's and a joining CE's differ.
    CEX_FIELD(Knothole, CexKnotholeState, Route),
};
// In dual-processor lockstep, further: what processor 1 works on between boundaries, each CE at
// instants of its own (the send path's in-flight counts, the receive side's records and cursors,
// processor 1's park report and the counters both processors count in). Processor 0 acts on none
// of it before the boundary's hand-over, which gives it what both CEs agreed on.
constexpr std::size_t kCountingCount = sizeof kCountingFields / sizeof kCountingFields[0];
// A whole direct member of CexState. For an array member such as General, sizeof takes in all its
// elements.
#define CEX_TOP(field) \
    platform::StateField { offsetof(CexState, field), sizeof(CexState::field) }
// The receive side is described as one run from FreeCount to the end of its structure. A member
// declared after FreeCount is therefore included without a new entry, and one declared before it
// is not, so the order of declaration matters there.
constexpr std::size_t kP1ReceiveFrom = offsetof(CexP1ReceiveState, FreeCount);
// Reported in dual-processor lockstep only, behind the entries of kCountingFields. Of the Clients
// table just one Sequence is listed, that of the control client, 27 entries in; the registered
// clients' own sequences are left out.
constexpr platform::StateField kDualFields[] = {
    CEX_TOP(General),
    CEX_TOP(Packet),
    CEX_TOP(InFlight),
    CEX_TOP(PacketSequence),  // stamped as each send starts, on processor 1
    platform::StateField{offsetof(CexState, Clients) + CEX_CONTROL_CLIENT * sizeof(CexClientEntry) + offsetof(CexClientEntry, Sequence),
                         sizeof(CexClientEntry::Sequence)},
    CEX_TOP(SendDmaBusy),
    CEX_TOP(PendedBecause),
    CEX_TOP(Available),
    CEX_TOP(ScoreboardInUse),
    CEX_TOP(RcvCursor),
    CEX_TOP(RcvReadPointer),
    CEX_TOP(RcvReadPointerWritten),
    CEX_TOP(RcvCurrentList),
    CEX_TOP(RcvQueuedLists),
    CEX_TOP(RcvWaitDirect),
    CEX_TOP(RcvOutstanding),
    CEX_TOP(RcvOutstandingBytes),
    CEX_FIELD(Ils, CexIlsState, OwnCodes),
    CEX_FIELD(Ils, CexIlsState, TwinCodes),
    CEX_FIELD(P1, CexP1Common, Parked),
    CEX_FIELD(P1, CexP1Common, SavedInterruptMask),
    platform::StateField{offsetof(CexState, P1Receive) + kP1ReceiveFrom, sizeof(CexP1ReceiveState) - kP1ReceiveFrom},
    CEX_FIELD(P1Send, CexP1SendState, Deferrals),
};
#undef CEX_TOP
#undef CEX_FIELD
// Joins the two tables at compile time, because a span needs its entries side by side in memory.
// With 33 counting entries and 23 dual ones the result has 56: indices 0 to 32 come from the first
// table, and kDualFields[0] lands at index 33.
constexpr auto kDualCountingFields = [] {
    std::array<platform::StateField, kCountingCount + sizeof kDualFields / sizeof kDualFields[0]> all{};
    for (std::size_t i = 0; i < kCountingCount; ++i) all[i] = kCountingFields[i];
    for (std::size_t i = 0; i < sizeof kDualFields / sizeof kDualFields[0]; ++i) all[kCountingCount + i] = kDualFields[i];
    return all;
}();
}  // namespace

// Looks at the mode on each call, so the answer changes with it. The tables are constants, and the
// returned span stays valid after the call. The const_cast is there only to reach state(); Mode is
// read and nothing is written.
std::span<const platform::StateField> VlxCexDriver::CountingFields() const {
    if (const_cast<VlxCexDriver*>(this)->state().Mode == CEX_MODE_DUAL_LOCKSTEP) return kDualCountingFields;
    return kCountingFields;
}

void VlxCexDriver::HostOnlyMemory(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) { CexP1HostOnlyMemory(out); }

// A failure of phase 1 is answered by CexDelayedReset and not by a status: the one value returned
// here is STATUS_SUCCESS.
NTSTATUS VlxCexDriver::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    if (CexInitPhase1(driverObject, registryPath) != STATUS_SUCCESS) CexDelayedReset();
    HalDisplayString(const_cast<PCHAR>(".\n"));
    // The stall is given in microseconds, so this keeps the processor busy for one second.
    KeStallExecutionProcessor(1000000);
    return STATUS_SUCCESS;
}

// Never returns without a driver: a missing one ends in the bug check. Its first parameter tells
// the lookups apart: 0 for no driver, 1 for no list heads (CexHeads), 2 for the client lists
// (CexClientListsOf).
VlxCexDriver& CexDriver() {
    VlxCexDriver* d = platform::CurrentDriver<VlxCexDriver>();
    if (d == nullptr) KeBugCheckEx(CEX_NOT_LOADED, 0, 0, 0, 0);
    return *d;
}

CexState& CexS() { return CexDriver().state(); }

// The state holds the heads as a 32-bit address, which CexHost turns into a usable pointer on each
// call. An address of 0 means that the heads are not there yet.
CexListHeads& CexHeads() {
    const ULONG heads = CexS().Heads;
    if (heads == 0) KeBugCheckEx(CEX_NOT_LOADED, 1, 0, 0, 0);
    return *CexHost<CexListHeads>(heads);
}

// The client's lists are found by plain offset from the first client's, so an id of 255 or above
// would reach past the table and is stopped here. The bug check carries the id as its second
// parameter: an id below 255 there means that the lists themselves were absent.
CexClientLists& CexClientListsOf(ULONG clientId) {
    const ULONG lists = CexS().ClientLists;
    if (lists == 0 || clientId >= CEX_CLIENT_COUNT) KeBugCheckEx(CEX_NOT_LOADED, 2, clientId, 0, 0);
    return CexHost<CexClientLists>(lists + clientId * static_cast<ULONG>(sizeof(CexClientLists)))[0];
}

// ---- The descriptor's wire headers ------------------------------------------------------------

PacketHeader CexGetPacketHeader(const CexPacketDescriptor* pd) {
    // The result is a decoded copy. Changes to it reach the descriptor only when
    // CexSetPacketHeader stores it back.
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(pd->Header, PacketHeader::kSize), &h);
    return h;
}

void CexSetPacketHeader(CexPacketDescriptor* pd, const PacketHeader& header) {
    header.Encode(std::span<std::uint8_t>(pd->Header, PacketHeader::kSize));
}

TransactionHeader CexGetTransactionHeader(const CexPacketDescriptor* pd) {
    TransactionHeader t;
    TransactionHeader::Decode(std::span<const std::uint8_t>(pd->Transaction, TransactionHeader::kSize), &t);
    return t;
}

void CexSetTransactionHeader(CexPacketDescriptor* pd, const TransactionHeader& header) {
    header.Encode(std::span<std::uint8_t>(pd->Transaction, TransactionHeader::kSize));
}

// ---- List primitives ----------------------------------------------------------------------------

PLIST_ENTRY CexListInsertHead(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    // The mode picks the locking. Single lockstep works on the list directly and leaves `lock`
    // untouched, dual lockstep goes through the HAL's own routine, and the other modes use the
    // kernel's interlocked one. Users of one list must all come through these primitives, or they
    // would not exclude each other.
    switch (CexS().Mode) {
    case CEX_MODE_DUAL_LOCKSTEP:
        return HalVlxDpInterlockedInsertHeadList(head, entry, lock);
    case CEX_MODE_SINGLE_LOCKSTEP: {
        // Read before the insertion, since afterwards the head's forward link is the new entry.
        // Like the kernel's interlocked routine, this returns the former first entry, or null if
        // the list was empty.
        PLIST_ENTRY first = IsListEmpty(head) ? nullptr : ListFlink(head);
        InsertHeadList(head, entry);
        return first;
    }
    default:
        return ExInterlockedInsertHeadList(head, entry, lock);
    }
}

PLIST_ENTRY CexListInsertTail(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    switch (CexS().Mode) {
    case CEX_MODE_DUAL_LOCKSTEP:
        return HalVlxDpInterlockedInsertTailList(head, entry, lock);
    case CEX_MODE_SINGLE_LOCKSTEP: {
        // The former last entry, also read before the insertion: adding C to a list of A and B
        // returns B, and adding to an empty list returns null.
        PLIST_ENTRY last = IsListEmpty(head) ? nullptr : ListBlink(head);
        InsertTailList(head, entry);
        return last;
    }
    default:
        return ExInterlockedInsertTailList(head, entry, lock);
    }
}

PLIST_ENTRY CexListRemoveHead(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    switch (CexS().Mode) {
    case CEX_MODE_DUAL_LOCKSTEP:
        return HalVlxDpInterlockedRemoveHeadList(head, lock);
    case CEX_MODE_SINGLE_LOCKSTEP:
        // The test for empty is needed because an empty list's head links to itself:
        // RemoveHeadList would hand back the head as if it were an entry.
        return IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    default:
        return ExInterlockedRemoveHeadList(head, lock);
    }
}

// ---- Addresses and values ------------------------------------------------------------------------

ULONG CexTranslateAddress(PVOID virtualAddress) {
    // Keeps the low 32 bits, so the result is the full physical address only below 4 GB;
    // 0x123456000 would come out as 0x23456000.
    return static_cast<ULONG>(MmGetPhysicalAddress(virtualAddress).QuadPart & 0xFFFFFFFF);
}

// The same translation in the shape of the adapter's Translate callback, which the constructor
// installs. The first argument is not used.
ULONG CexTranslateRoutine(PVOID, PVOID virtualAddress) { return CexTranslateAddress(virtualAddress); }

// The buffer's kind decides how its Address is read: a guest address made into a host pointer, an
// MDL's address, or a physical address passed on as it is. `length` is the caller's and is not
// compared with b.Length here. A kind of 0, as in a zero-filled descriptor, is refused with cursor
// and remaining unchanged.
NTSTATUS CexAddBufferDmaEntries(const CexBufferDescriptor& b, ULONG length, PUCHAR* cursor, ULONG* remaining) {
    ZIC_ADAPTER* a = &CexAdapter();
    switch (b.Kind) {
    case CEX_BUFFER_VIRTUAL:
        return ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(MmCeHostFromGuest(b.Address, length)), length,
                                     ZIC_DMA_VIRTUAL, cursor, remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    case CEX_BUFFER_MDL:
        return ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(CexHost<ZIC_MDL>(b.Address)), length,
                                     ZIC_DMA_MDL_CHAIN, cursor, remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    case CEX_BUFFER_PHYSICAL:
        return ZicApiBuildDmaEntries(a, b.Address, length, ZIC_DMA_PHYSICAL, cursor, remaining, ZIC_DMA_ANY_ALIGNMENT,
                                     FALSE);
    default:
        return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
}

// Reads hexadecimal text, so "1F" gives 31. Null text and text that fails to convert leave 0,
// which the caller cannot tell from a written "0". `value` itself must not be null.
void CexParseHexValue(const char* text, PULONG value) {
    *value = 0;
    if (text == nullptr) return;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    std::array<WCHAR, 21> buffer{};  // 20 characters and the terminator
    // The string's sizes are in bytes, not characters: length 0 and a maximum of 42 for 21
    // two-byte characters. The FALSE in the conversion below makes it use this buffer instead of
    // allocating one.
    UNICODE_STRING unicode{0, static_cast<USHORT>(sizeof buffer), buffer.data()};
    // A text longer than the buffer does not convert, and the value stays 0.
    if (RtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE) != STATUS_SUCCESS) return;
    ULONG parsed = 0;
    // The number is parsed into a local first, so a failed conversion cannot disturb the 0 already
    // in *value.
    if (RtlUnicodeStringToInteger(&unicode, 16, &parsed) == STATUS_SUCCESS) *value = parsed;
}

// ---- Counters by name ----------------------------------------------------------------------------

namespace {
// The definition file is included once for each table, with the other kind's macro expanding to
// nothing. Names therefore stand in the order of the file, and a name's index serves as the index
// into General or Packet.
constexpr std::string_view kGeneralNames[] = {
#define CEX_GENERAL_COUNTER(name) #name,
#define CEX_PACKET_COUNTER(name)
#include "src/cex/cex_counters.def"
#undef CEX_GENERAL_COUNTER
#undef CEX_PACKET_COUNTER
};
constexpr std::string_view kPacketNames[] = {
#define CEX_GENERAL_COUNTER(name)
#define CEX_PACKET_COUNTER(name) #name,
#include "src/cex/cex_counters.def"
#undef CEX_GENERAL_COUNTER
#undef CEX_PACKET_COUNTER
};
// CexReadCounter walks names and counters by one index, so the lengths must agree. This compares
// the lengths only, not the order.
static_assert(std::size(kGeneralNames) == CEX_GENERAL_COUNTERS && std::size(kPacketNames) == CEX_PACKET_COUNTERS);
}  // namespace

// General counters are searched before packet counters, so a name present in both would give the
// general one. The comparison is exact, including case.
bool CexReadCounter(std::string_view name, ULONG* value) {
    const CexState& s = CexS();
    for (ULONG i = 0; i < CEX_GENERAL_COUNTERS; ++i) {
        if (kGeneralNames[i] == name) {
            *value = static_cast<ULONG>(s.General[i]);
            return true;
        }
    }
    for (ULONG i = 0; i < CEX_PACKET_COUNTERS; ++i) {
        if (kPacketNames[i] == name) {
            *value = static_cast<ULONG>(s.Packet[i]);
            return true;
        }
    }
    *value = 0;
    // An unknown name also yields 0, so only the return value tells it from a counter that stands
    // at 0.
    return false;
}

// ---- Breakpoints ------------------------------------------------------------------------------------

void CexBreakpoint(ULONG bit, const char* routine) {
    // `bit` is a bit number, not a mask: bit 3 tests the value 8 in BreakpointControl. It must
    // stay below 32 for the shift to be defined.
    if ((CexS().Params.BreakpointControl & (1u << bit)) == 0) return;
    DbgPrint("\n\nVLXCEX: Stopping at %s breakpoint...\n\n", routine);
    DbgBreakPoint();
}
