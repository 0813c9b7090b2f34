// The knothole: processor 0's state saved into the low-memory area, the other processors held in
// their hold interrupt, the restart (the platform's suspend with memory kept, or at once in
// single-processor lockstep), and the road back: the real-mode trampoline at the restart area, the
// return piece and the return path, which load the saved state and return from the save a second
// time with 1. The others are then started again from their state slots.
//
// The section's real-mode pieces lie in the CE's memory byte for byte where the restart expects
// them; the processor has no real mode, and reaching one of them (by the reset's jump, by the
// trampoline's far jump) runs the host routine bound there. What the save writes is plain values;
// what the road back reads of them only loads the processor's and its devices' state through the
// processor's own interface, never a host address or a length.
#include <array>
#include <cstring>
#include <string>

#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/cpu/restart.h"
#include "platform/hal/hal.h"
#include "platform/hal/io_apic.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/clone.h"
#include "platform/nt/dbg.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kDriverName = "VlxCex";
constexpr ULONG kPoolTag = PoolTag("VlxK");
constexpr ULONG kHoldVector = 0xE2;
constexpr KIRQL kHoldLevel = HIGH_LEVEL;  // above the quantum's gather, which a hold may find waiting
constexpr ULONG kHoldAllOthers = 0xC00E2;
constexpr ULONG kInitAssertOthers = 0xC4500, kInitDeassertOthers = 0xC0500;
constexpr ULONG kInitAssertSelf = 0x44500, kInitDeassertSelf = 0x40500;
constexpr ULONG kStartUp = 0x600;
constexpr ULONG kFixedSelf = 0x40000, kLevelTriggered = 0x8000;
constexpr ULONG kApicId = 0x20, kApicVersion = 0x30, kApicTpr = 0x80, kApicApr = 0x90, kApicPpr = 0xA0,
                kApicEoi = 0xB0, kApicLdr = 0xD0, kApicDfr = 0xE0, kApicSvr = 0xF0, kApicIsr = 0x100,
                kApicTmr = 0x180, kApicIrr = 0x200, kApicEsr = 0x280, kApicIcr = 0x300, kApicIcrHigh = 0x310,
                kApicTimer = 0x320, kApicPerf = 0x340, kApicLint0 = 0x350, kApicLint1 = 0x360, kApicError = 0x370,
                kApicInitial = 0x380, kApicCurrent = 0x390, kApicDivide = 0x3E0;
constexpr ULONG kIcrPending = 1u << 12;
constexpr ULONG kMsrTsc = 0x10, kMsrApicBase = 0x1B, kMsrPerfCtr0 = 0xC1, kMsrPerfCtr1 = 0xC2, kMsrEvtSel0 = 0x186,
                kMsrEvtSel1 = 0x187;
constexpr ULONG kModeSingleLockstep = 0x1, kModeRestarted = 0x10, kModeHangChecksOff = 0x20;
constexpr ULONG kRegionStateByte = 0xB0;
constexpr UCHAR kRegionHeld = 4, kRegionRestarted = 3;
constexpr ULONG kHoldWaitUs = 1'000'000, kStartWaitUs = 1'000'000;
constexpr ULONG kZeroedLow = 0x800, kZeroedBytes = 0x800;
constexpr ULONG kA20Spins = 50'020, kA20SpinAt = kA20Spins / 2;
constexpr ULONG kCacheBits = 0x60000000;
constexpr ULONG kGlobalPages = 0x80;
constexpr ULONG kTssBusy = 0x200;  // in a task-state descriptor's high word

// The state area's fields.
enum : ULONG {
    A_DIRECTORY = 0x000, A_VALID = 0x004, A_EBX = 0x008, A_ECX = 0x00C, A_EDX = 0x010, A_ESI = 0x014,
    A_EDI = 0x018, A_ESP = 0x01C, A_EBP = 0x020, A_RETURN = 0x024, A_SS = 0x028, A_CS = 0x02A, A_DS = 0x02C,
    A_ES = 0x02E, A_FS = 0x030, A_GS = 0x032, A_EFLAGS = 0x034, A_CR0 = 0x038, A_CR2 = 0x03C, A_CR3 = 0x040,
    A_CR4 = 0x044, A_TSC = 0x058, A_APIC_BASE = 0x060, A_MSR_2A = 0x068, A_MSR_33 = 0x070, A_PMC0 = 0x088,
    A_PMC1 = 0x090, A_EVTSEL0 = 0x0B8, A_EVTSEL1 = 0x0C0, A_DEBUGCTL = 0x0C8, A_MTRR_VAR = 0x0F8,
    A_MTRR_250 = 0x178, A_MTRR_258 = 0x180, A_MTRR_259 = 0x188, A_MTRR_268 = 0x190, A_MTRR_DEF = 0x1D0,
    A_MSR_400 = 0x1D8, A_DR = 0x278, A_GDTR = 0x290, A_LDTR = 0x296, A_IDTR = 0x298, A_TR = 0x29E, A_APIC = 0x2A0,
    A_REGION_WORD = 0x358, A_FLAGS = 0x35C, A_FLOATING = 0x360,
};
constexpr ULONG kFloatingBytes = 108;
static_assert(A_FLOATING + kFloatingBytes <= CEX_KNOTHOLE_AREA_BYTES);
// The APIC registers in the area, in order from 0x2A0.
constexpr ULONG kApicScalarsBefore[] = {kApicId, kApicVersion, kApicTpr, kApicApr, kApicPpr, kApicEoi, kApicLdr,
                                        kApicDfr, kApicSvr};
constexpr ULONG kApicScalarsAfter[] = {kApicEsr, kApicIcr, kApicIcrHigh, kApicTimer, kApicPerf, kApicLint0,
                                       kApicLint1, kApicError, kApicInitial, kApicCurrent, kApicDivide};
constexpr ULONG A_APIC_ISR = A_APIC + 4 * 9, A_APIC_TMR = A_APIC_ISR + 32, A_APIC_IRR = A_APIC_TMR + 32,
                A_APIC_AFTER = A_APIC_IRR + 32;
static_assert(A_APIC_AFTER + 4 * std::size(kApicScalarsAfter) <= A_REGION_WORD);
constexpr ULONG ApicAfter(ULONG index) { return A_APIC_AFTER + 4 * index; }
constexpr ULONG A_APIC_PERF = ApicAfter(4), A_APIC_LINT0 = ApicAfter(5), A_APIC_LINT1 = ApicAfter(6),
                A_APIC_ERROR = ApicAfter(7);

constexpr std::array<ULONG, 8> kFixedRanges = {0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
// The second-level cache's initialisation: its control registers, as the processor documents them.
constexpr ULONG kL2Control = 0x11E, kL2Address = 0x116, kL2DataFirst = 0x88, kL2Command = 0x119;
constexpr ULONG kL2Status = 0x11A, kL2Tag = 0x11B;
constexpr ULONG kL2CacheBytes = 512 * 1024;

CexKnotholeState& K() { return CexS().Knothole; }

void DebugBreak(const char* text) {
    DbgPrint("%s", text);
    DbgBreakPoint();
}

ULONG ContextWord(ULONG offset) {
    const PUCHAR block = HalVlxGetContextBlock();
    return block != nullptr ? wire::LoadU32(block + offset) : 0;
}

void SetContextBits(ULONG offset, ULONG bits) {
    if (const PUCHAR block = HalVlxGetContextBlock()) wire::StoreU32(block + offset, wire::LoadU32(block + offset) | bits);
}

bool HangChecksOff() { return (ContextWord(platform::hal::kCtxMode) & kModeHangChecksOff) != 0; }

void CallPlatform(ULONG slot) {
    const CexState& s = CexS();
    if (slot >= s.PlatformTable.Routine.size()) return;
    if (const auto routine = reinterpret_cast<PPLATFORM_ROUTINE>(s.PlatformTable.Routine[slot])) routine();
}

// A state area by the processor it belongs to: processor 0's in the low-memory area (through the
// CE's map, bounds checked), the others' in the transport's slots. Null when there is none.
PUCHAR Area(ULONG processor) {
    const CexKnotholeState& k = K();
    if (processor == 0) {
        if (k.Installed == 0) return nullptr;
        return static_cast<PUCHAR>(MmCeTryHostFromPhysical(k.LowMemoryPhysical + CEX_KNOTHOLE_STATE_AREA, CEX_KNOTHOLE_AREA_BYTES));
    }
    return processor < CEX_KNOTHOLE_SLOTS ? CexS().Knothole.Slot[processor] : nullptr;
}

PUCHAR LowMemory(ULONG offset, ULONG bytes) {
    return static_cast<PUCHAR>(MmCeTryHostFromPhysical(K().LowMemoryPhysical + offset, bytes));
}

ULONGLONG Msr(cpu::Ia32& c, ULONG index) {
    std::uint64_t v = 0;
    (void)c.Msr(index, v);
    return v;
}

ULONG RegionWordPhysical() { return kPcrPage + kPcrWord2E0; }

// ---- The `_KNOTHOL` section ------------------------------------------------------------------------

// Its real-mode bytes: the near jump over the state area, the trampoline ending in its far jump
// (the 32-bit offset at 0x71C, selector 8 behind it), and the restart entry, which turns the video
// attribute controller off and falls into the platform's resume stub.
void LaySection(PUCHAR b) {
    std::memset(b, 0, CEX_KNOTHOLE_SECTION_BYTES);
    b[0] = 0xE9;  // jmp near 0x438
    wire::StoreU16(b + 1, static_cast<USHORT>(CEX_KNOTHOLE_TRAMPOLINE - 3));
    b[3] = 0x90;
    std::memset(b + CEX_KNOTHOLE_TRAMPOLINE, 0x90, CEX_KNOTHOLE_FAR_JUMP_FIELD - 2 - CEX_KNOTHOLE_TRAMPOLINE);
    b[CEX_KNOTHOLE_TRAMPOLINE] = 0xFA;  // cli
    b[CEX_KNOTHOLE_FAR_JUMP_FIELD - 2] = 0x66;  // jmp far dword 8:return piece
    b[CEX_KNOTHOLE_FAR_JUMP_FIELD - 1] = 0xEA;
    wire::StoreU16(b + CEX_KNOTHOLE_FAR_JUMP_FIELD + 4, kKernelCode);
    b[CEX_KNOTHOLE_FAR_JUMP_FIELD + 6] = 0x90;
    b[CEX_KNOTHOLE_FAR_JUMP_FIELD + 7] = 0x90;
    static constexpr UCHAR kRestartEntry[26] = {
        0xBA, 0xDA, 0x03,  // mov dx, 3DAh
        0xEC,              // in al, dx
        0xBA, 0xC0, 0x03,  // mov dx, 3C0h
        0x30, 0xC0,        // xor al, al
        0xEE,              // out dx, al
        0xEC,              // in al, dx
        0xBA, 0xC2, 0x03,  // mov dx, 3C2h
        0xB0, 0xD1,        // mov al, 0D1h
        0xEE,              // out dx, al
        0xBA, 0xC3, 0x03,  // mov dx, 3C3h
        0x30, 0xC0,        // xor al, al
        0xEE,              // out dx, al
        0x90, 0x90, 0x90,  // into the stub
    };
    static_assert(CEX_KNOTHOLE_RESTART_ENTRY + sizeof kRestartEntry == CEX_KNOTHOLE_STUB);
    std::memcpy(b + CEX_KNOTHOLE_RESTART_ENTRY, kRestartEntry, sizeof kRestartEntry);
}

// The return piece: CR3 from EBX, DS from CX, then the return path (host-bound where it lies).
void LayReturnPiece(PUCHAR b) {
    std::memset(b, 0x90, CEX_KNOTHOLE_RETURN_PIECE_BYTES);
    static constexpr UCHAR kHead[] = {0x0F, 0x22, 0xDB,  // mov cr3, ebx
                                      0x8E, 0xD9};       // mov ds, cx
    std::memcpy(b, kHead, sizeof kHead);
    b[CEX_KNOTHOLE_RETURN_PIECE_BYTES - 1] = 0xCF;  // iretd
}

// ---- The save ------------------------------------------------------------------------------------

void SaveApic(PUCHAR a, ULONG (*read)(ULONG)) {
    for (ULONG i = 0; i < std::size(kApicScalarsBefore); ++i) wire::StoreU32(a + A_APIC + 4 * i, read(kApicScalarsBefore[i]));
    for (ULONG i = 0; i < 8; ++i) {
        wire::StoreU32(a + A_APIC_ISR + 4 * i, read(kApicIsr + 0x10 * i));
        wire::StoreU32(a + A_APIC_TMR + 4 * i, read(kApicTmr + 0x10 * i));
        wire::StoreU32(a + A_APIC_IRR + 4 * i, read(kApicIrr + 0x10 * i));
    }
    for (ULONG i = 0; i < std::size(kApicScalarsAfter); ++i) wire::StoreU32(a + ApicAfter(i), read(kApicScalarsAfter[i]));
}

// An empty floating-point save image: the control word at its reset value, every register empty.
void SaveFloatingPoint(PUCHAR a) {
    std::memset(a + A_FLOATING, 0, kFloatingBytes);
    wire::StoreU16(a + A_FLOATING, 0x037F);
    wire::StoreU16(a + A_FLOATING + 8, 0xFFFF);
}

// Processor 0's state into its area: the caller returns to `returnAddress` with ESP `esp`.
void SaveProcessor0(cpu::Ia32& c, PUCHAR a, ULONG returnAddress, ULONG esp) {
    CexKnotholeState& k = K();
    std::memset(a, 0, CEX_KNOTHOLE_AREA_BYTES);
    wire::StoreU32(a + A_DIRECTORY, ContextWord(platform::hal::kCtxTrampolineDirectory));
    wire::StoreU32(a + A_VALID, 1);
    const cpu::Reg regs[] = {cpu::kEbx, cpu::kEcx, cpu::kEdx, cpu::kEsi, cpu::kEdi};
    for (ULONG i = 0; i < std::size(regs); ++i) wire::StoreU32(a + A_EBX + 4 * i, c.Get(regs[i]));
    wire::StoreU32(a + A_ESP, esp);
    wire::StoreU32(a + A_EBP, c.Get(cpu::kEbp));
    wire::StoreU32(a + A_RETURN, returnAddress);
    const cpu::SegReg segs[] = {cpu::kSs, cpu::kCs, cpu::kDs, cpu::kEs, cpu::kFs, cpu::kGs};
    for (ULONG i = 0; i < std::size(segs); ++i) wire::StoreU16(a + A_SS + 2 * i, c.Selector(segs[i]));
    wire::StoreU32(a + A_EFLAGS, c.Eflags());
    wire::StoreU32(a + A_CR0, c.Cr(0));
    wire::StoreU32(a + A_CR2, c.Cr(2));
    wire::StoreU32(a + A_CR3, c.Cr(3));
    wire::StoreU32(a + A_CR4, c.Cr(4) & ~kGlobalPages);
    // The time stamp and both counters start from 0 after a restart.
    wire::StoreU64(a + A_TSC, 0);
    wire::StoreU64(a + A_PMC0, 0);
    wire::StoreU64(a + A_PMC1, 0);
    wire::StoreU64(a + A_APIC_BASE, Msr(c, kMsrApicBase));
    wire::StoreU64(a + A_MSR_2A, Msr(c, 0x2A));
    wire::StoreU64(a + A_MSR_33, Msr(c, 0x33));
    wire::StoreU64(a + A_EVTSEL0, Msr(c, kMsrEvtSel0));
    wire::StoreU64(a + A_EVTSEL1, Msr(c, kMsrEvtSel1));
    wire::StoreU64(a + A_DEBUGCTL, Msr(c, 0x1D9));
    for (ULONG i = 0; i < 16; ++i) wire::StoreU64(a + A_MTRR_VAR + 8 * i, Msr(c, 0x200 + i));
    wire::StoreU64(a + A_MTRR_250, Msr(c, 0x250));
    wire::StoreU64(a + A_MTRR_258, Msr(c, 0x258));
    wire::StoreU64(a + A_MTRR_259, Msr(c, 0x259));
    for (ULONG i = 0; i < kFixedRanges.size(); ++i) wire::StoreU64(a + A_MTRR_268 + 8 * i, Msr(c, kFixedRanges[i]));
    wire::StoreU64(a + A_MTRR_DEF, Msr(c, 0x2FF));
    wire::StoreU64(a + A_MSR_400, Msr(c, 0x400));
    const ULONG drs[] = {0, 1, 2, 3, 6, 7};
    for (ULONG i = 0; i < std::size(drs); ++i) wire::StoreU32(a + A_DR + 4 * i, c.Dr(drs[i]));
    ULONG gdtBase = 0, idtBase = 0;
    USHORT gdtLimit = 0, idtLimit = 0, ldtr = 0, tr = 0;
    (void)CeDescriptorTables(&gdtBase, &gdtLimit, &idtBase, &idtLimit);
    (void)CeTaskSelectors(&ldtr, &tr);
    wire::StoreU16(a + A_GDTR, gdtLimit);
    wire::StoreU32(a + A_GDTR + 2, gdtBase);
    wire::StoreU16(a + A_LDTR, ldtr);
    wire::StoreU16(a + A_IDTR, idtLimit);
    wire::StoreU32(a + A_IDTR + 2, idtBase);
    wire::StoreU16(a + A_TR, tr);
    SaveApic(a, [](ULONG offset) { return CeApicRead(offset); });
    if (const auto* region = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(RegionWordPhysical(), 4))) {
        wire::StoreU32(a + A_REGION_WORD, wire::LoadU32(region));
    }
    wire::StoreU32(a + A_FLAGS, k.Flags);
    SaveFloatingPoint(a);
    k.CacheControl = Msr(c, kL2Control);
    k.Cr4 = c.Cr(4);
}

// Step 2: the other processors held in their hold interrupt, each after saving what it has.
void HoldOthers() {
    CexKnotholeState& k = K();
    const ULONG others = ContextWord(platform::hal::kCtxProcessorMask) & ~1u & ((1u << CEX_KNOTHOLE_SLOTS) - 1);
    InterlockedExchange(&k.HoldMask, static_cast<LONG>(others));
    if (others == 0) return;
    CeApicWrite(kApicIcrHigh, 0);
    CeApicWrite(kApicIcr, kHoldAllOthers);
    ULONG waited = 0;
    while (k.HoldMask != 0) {
        if (waited == kHoldWaitUs) {
            ++k.HoldTimeouts;
            if (!HangChecksOff()) DebugBreak("\n\nVLXCEX: processors did not answer the knothole hold\n\n");
        }
        KeStallExecutionProcessor(1);
        if (waited <= kHoldWaitUs) ++waited;
    }
}

// The save's body on processor 0, entered by a call: [ESP] the return address, [ESP+4] the flags.
void SaveEntry(cpu::Ia32& c) {
    CexKnotholeState& k = K();
    const ULONG esp = c.Get(cpu::kEsp);
    ULONG frame[2] = {};
    PUCHAR area = Area(0);
    if (area == nullptr || c.ReadLinear(esp, std::span(reinterpret_cast<std::uint8_t*>(frame), sizeof frame)).faulted) {
        c.Set(cpu::kEax, 0xFFFFFFFFu);
        (void)c.Ret(4);
        return;
    }
    ULONG flags = frame[1];
    if ((ContextWord(platform::hal::kCtxMode) & kModeSingleLockstep) == 0) flags |= CEX_KNOTHOLE_ORDINARY;
    k.Flags = flags;
    k.Route = CEX_KNOTHOLE_ROUTE_NONE;
    HoldOthers();
    SetContextBits(platform::hal::kCtxMode, kModeRestarted);
    HalVlxSaveIoApicState();
    SaveProcessor0(c, area, frame[0], esp + 8);
    if ((flags & CEX_KNOTHOLE_ORDINARY) != 0) CexOrdinaryQiRebuildAlias();
    k.Saved = 1;
    ++k.Saves;
    c.Set(cpu::kEax, 0);
    (void)c.Ret(4);
}

// ---- The hold interrupt (the other processors) ----------------------------------------------------

// A host-only processor started again at the restart area: it goes on in its hold interrupt.
struct HoldStarted {};

void HoldInterrupt(cpu::Ia32*) {
    CexKnotholeState& k = K();
    CexOrdinaryQiState& q = CexS().OrdinaryQi;
    const ULONG number = KeGetCurrentProcessorNumber();
    CeApicWrite(kApicEoi, 0);
    HalVlxCancelWatchdogTimer(1);
    // A host-only processor has no interrupted guest context whose EIP could be moved back.
    if (number == 0 || number >= CEX_KNOTHOLE_SLOTS) return;
    PUCHAR a = k.Slot[number];
    std::memset(a, 0, CEX_KNOTHOLE_AREA_BYTES);
    wire::StoreU32(a + A_DIRECTORY, ContextWord(platform::hal::kCtxTrampolineDirectory));
    wire::StoreU32(a + A_VALID, 1);
    SaveApic(a, [](ULONG offset) { return CeApicRead(offset); });
    // Its APIC ID is its processor-table entry's: the start-up interrupt is addressed by it.
    const ULONG table = ContextWord(platform::hal::kCtxProcessorTable);
    if (const auto* entry = table != 0 ? static_cast<const UCHAR*>(MmCeTryHostFromPhysical(table - kSystemBase + 4 * number, 4)) : nullptr) {
        wire::StoreU32(a + A_APIC, (wire::LoadU32(entry) & 0xFF) << 24);
    }
    wire::StoreU32(a + A_FLAGS, k.Flags);
    SaveFloatingPoint(a);
    q.RegionByte[number] = kRegionHeld;
    CeWriteBackInvalidate();
    InterlockedAnd(&k.HoldMask, ~static_cast<LONG>(1u << number));
    // Halted for good; a start-up interrupt at the restart area is the save's second return.
    try {
        cpu::HaltProcessor();
    } catch (const HoldStarted&) {
        ++k.StartCount[number];
    }
    q.RegionByte[number] = kRegionRestarted;
}

// ---- The road back ----------------------------------------------------------------------------------

// The saved task's descriptor loses its busy bit, so that loading TR again succeeds. Cleared here
// rather than at the save: the task runs on between the two, and its task switches expect it busy.
void ClearTaskBusy(cpu::Ia32& c, const PUCHAR a) {
    const ULONG tr = wire::LoadU16(a + A_TR) & ~7u;
    const ULONG gdtBase = wire::LoadU32(a + A_GDTR + 2), gdtLimit = wire::LoadU16(a + A_GDTR);
    if (tr == 0 || tr + 7 > gdtLimit) return;
    ULONG high = 0;
    const ULONG at = gdtBase + tr + 4;
    if (c.ReadLinear(at, std::span(reinterpret_cast<std::uint8_t*>(&high), 4)).faulted) return;
    high &= ~kTssBusy;
    (void)c.WriteLinear(at, std::span(reinterpret_cast<const std::uint8_t*>(&high), 4));
}

// The trampoline, entered in place of real-mode code at offset 0 (or 0x438) of the restart area:
// the time stamp and counters from 0, 0x800-0xFFF cleared, the memory-type ranges with caches
// off, then protected mode with paging through the trampoline's directory and the far jump to the
// return piece.
void Trampoline(cpu::Ia32& c) {
    // A joining CE comes here from the restart entry with the running CE's memory and with drivers
    // that never ran: the running CE's software state, offered as it left through its knothole,
    // goes into them first (waited for while it is not there yet); nothing offered, or the
    // synchronisation over, and the processor stays where the reset left it.
    if (platform::clone::AwaitsSoftwareState()) {
        const std::string why = platform::clone::InstallOfferedSoftwareState();
        if (!why.empty()) {
            DbgPrint("VLXCEX: the running CE's software state was not installed: %s\n", why.c_str());
            cpu::HaltProcessor();
        }
        const NTSTATUS st = CexTakeOverAdapterAfterJoin();
        if (st != STATUS_SUCCESS) {
            DbgPrint("VLXCEX: the adapter was not taken over after the join: status 0x%08X\n", static_cast<unsigned>(st));
            cpu::HaltProcessor();
        }
        DbgPrint("VLXCEX: the running CE's software state installed at the restart area\n");
    }
    CexKnotholeState& k = K();
    const PUCHAR a = Area(0);
    if (a == nullptr || wire::LoadU32(a + A_VALID) != 1) {
        // Nothing saved to come back to: the processor stays where the reset left it.
        cpu::HaltProcessor();
    }
    c.SetEflags(c.Eflags() & ~cpu::kFlagIf);
    CeWriteMsr(kMsrTsc, wire::LoadU64(a + A_TSC));
    CeWriteMsr(kMsrPerfCtr0, wire::LoadU64(a + A_PMC0));
    CeWriteMsr(kMsrPerfCtr1, wire::LoadU64(a + A_PMC1));
    static constexpr std::array<std::uint8_t, 256> kZeros{};
    for (ULONG at = 0; at < kZeroedBytes; at += kZeros.size()) (void)c.WritePhysical(kZeroedLow + at, kZeros);
    CeWriteBackInvalidate();
    CeWriteCr(0, c.Cr(0) | kCacheBits);
    CeWriteMsr(0x33, wire::LoadU64(a + A_MSR_33));
    for (ULONG i = 0; i < 16; ++i) CeWriteMsr(0x200 + i, wire::LoadU64(a + A_MTRR_VAR + 8 * i));
    CeWriteMsr(0x250, wire::LoadU64(a + A_MTRR_250));
    CeWriteMsr(0x258, wire::LoadU64(a + A_MTRR_258));
    CeWriteMsr(0x259, wire::LoadU64(a + A_MTRR_259));
    for (ULONG i = 0; i < kFixedRanges.size(); ++i) CeWriteMsr(kFixedRanges[i], wire::LoadU64(a + A_MTRR_268 + 8 * i));
    CeWriteMsr(0x2FF, wire::LoadU64(a + A_MTRR_DEF));
    const ULONG flags = wire::LoadU32(a + A_FLAGS);
    if ((flags & CEX_KNOTHOLE_ORDINARY) != 0) {
        CeWriteCr(0, c.Cr(0) & ~kCacheBits);
        // The spin's iterations, the A20 gate opened half way.
        const ULONG mhz = c.ClockMhz() != 0 ? c.ClockMhz() : 1;
        c.ChargeNs(ULONGLONG{kA20SpinAt} * 1000 / mhz);
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{0x92}), 2);
        c.ChargeNs(ULONGLONG{kA20Spins - kA20SpinAt} * 1000 / mhz);
    }
    CeWriteCr(3, wire::LoadU32(a + A_DIRECTORY));
    CeWriteCr(2, wire::LoadU32(a + A_CR2));
    CeWriteCr(4, wire::LoadU32(a + A_CR4));
    c.Set(cpu::kEbx, wire::LoadU32(a + A_CR3));
    c.Set(cpu::kEcx, (c.Get(cpu::kEcx) & 0xFFFF0000u) | wire::LoadU16(a + A_DS));
    c.LoadGdt(wire::LoadU32(a + A_GDTR + 2), wire::LoadU16(a + A_GDTR));
    c.LoadIdt(wire::LoadU32(a + A_IDTR + 2), wire::LoadU16(a + A_IDTR));
    CeWriteCr(0, wire::LoadU32(a + A_CR0));
    // The far jump through the field the install wrote.
    const PUCHAR field = LowMemory(CEX_KNOTHOLE_FAR_JUMP_FIELD, 6);
    const ULONG target = field != nullptr ? wire::LoadU32(field) : k.SecondArea;
    (void)c.LoadSegment(cpu::kCs, kKernelCode);
    c.SetEip(target);
    k.Route = CEX_KNOTHOLE_ROUTE_TRAMPOLINE;
    CeLeaveHalt();
    throw cpu::ProcessorStateReplaced{};
}

// A host-only processor started at the restart area with no hold interrupt of its own to go back
// to: a joining CE's, whose software state is the running CE's as it stood with that processor
// held. It goes on from where the running CE's goes on: the hold interrupt's end, then what the
// hold interrupted (processor 1 of a dual-processor lockstep CE parked by the run, until the
// quantum after it releases it).
void StartedWithoutHold(ULONG number) {
    if (number == 0 || number >= CEX_KNOTHOLE_SLOTS) return;
    ++K().StartCount[number];
    CexS().OrdinaryQi.RegionByte[number] = kRegionRestarted;
    CexP1HoldWhileParked();
}

// The restart area reached by a processor's reset or start-up: processor 0's trampoline, a held
// processor's return into its hold interrupt, or a joining CE's processor that was never held.
void RestartArea(const cpu::RealModeEntry& e) {
    if (e.processor == 0) {
        if (cpu::Ia32* c = CeProcessorContext()) Trampoline(*c);
        return;
    }
    if (e.halted) throw HoldStarted{};
    StartedWithoutHold(e.processor);
}

// The return path from the area: everything the trampoline did not load, the interrupts that were
// requested sent again, and the save's second return (EAX 1) to its caller.
[[noreturn]] void ReturnPath(cpu::Ia32& c, const PUCHAR a) {
    CexKnotholeState& k = K();
    CeWriteCr(3, wire::LoadU32(a + A_CR3));
    // Global pages as the kernel had them at the save: the area holds CR4 with them off for the
    // trampoline's own directory, and a CE that takes this path without the trampoline still has
    // them on, so that both CEs of a join come back with one CR4.
    CeWriteCr(4, k.Cr4 != 0 ? k.Cr4 : wire::LoadU32(a + A_CR4));
    (void)c.LoadSegment(cpu::kDs, wire::LoadU16(a + A_DS));
    (void)c.LoadLdtr(wire::LoadU16(a + A_LDTR));
    ClearTaskBusy(c, a);
    (void)c.LoadTr(wire::LoadU16(a + A_TR));
    (void)c.LoadSegment(cpu::kEs, wire::LoadU16(a + A_ES));
    (void)c.LoadSegment(cpu::kFs, wire::LoadU16(a + A_FS));
    (void)c.LoadSegment(cpu::kGs, wire::LoadU16(a + A_GS));
    (void)c.LoadSegment(cpu::kSs, wire::LoadU16(a + A_SS));
    c.Set(cpu::kEsp, wire::LoadU32(a + A_ESP));
    c.Set(cpu::kEbp, wire::LoadU32(a + A_EBP));
    CeApicWrite(kApicIcrHigh, 0);
    CeApicWrite(kApicIcr, kInitAssertSelf);
    CeApicWrite(kApicIcr, kInitDeassertSelf);
    CallPlatform(PLATFORM_RESTORE_RESET_PATH);
    const ULONG flags = wire::LoadU32(a + A_FLAGS);
    if ((flags & CEX_KNOTHOLE_ORDINARY) != 0) {
        CexOrdinaryQiCacheAids();
        // The second-level cache: every line of every way cleared through its address, data and
        // command registers, then its control register as saved.
        CeWriteMsr(kL2Control, 0);
        for (ULONG i = 0; i < 4; ++i) CeWriteMsr(kL2DataFirst + i, 0);
        CeWriteMsr(kL2Address, 0);
        CeWriteMsr(kL2Tag, 0);
        CeWriteMsr(kL2Status, kL2CacheBytes / 1024);
        CeWriteMsr(kL2Command, 0x1C);
        CeWriteMsr(kL2Control, k.CacheControl);
    }
    CeWriteMsr(kMsrApicBase, wire::LoadU64(a + A_APIC_BASE));
    CeWriteMsr(0x2A, wire::LoadU64(a + A_MSR_2A));
    CeWriteMsr(kMsrEvtSel0, wire::LoadU64(a + A_EVTSEL0));
    CeWriteMsr(kMsrEvtSel1, wire::LoadU64(a + A_EVTSEL1));
    CeWriteMsr(0x1D9, wire::LoadU64(a + A_DEBUGCTL));
    CeWriteMsr(0x400, wire::LoadU64(a + A_MSR_400));
    const ULONG drs[] = {0, 1, 2, 3, 6, 7};
    for (ULONG i = 0; i < std::size(drs); ++i) c.SetDr(drs[i], wire::LoadU32(a + A_DR + 4 * i));
    CeApicWrite(kApicId, wire::LoadU32(a + A_APIC));
    CeApicWrite(kApicTpr, wire::LoadU32(a + A_APIC + 8));
    CeApicWrite(kApicLdr, wire::LoadU32(a + A_APIC + 24));
    CeApicWrite(kApicDfr, wire::LoadU32(a + A_APIC + 28));
    CeApicWrite(kApicSvr, wire::LoadU32(a + A_APIC + 32));
    CeApicWrite(kApicPerf, wire::LoadU32(a + A_APIC_PERF));
    CeApicWrite(kApicLint0, wire::LoadU32(a + A_APIC_LINT0));
    CeApicWrite(kApicLint1, wire::LoadU32(a + A_APIC_LINT1));
    CeApicWrite(kApicError, wire::LoadU32(a + A_APIC_ERROR));
    // Requested interrupts again, as fixed self-interrupts: vectors 0-15 are not interrupts and are
    // never sent.
    for (ULONG vector = 16; vector < 256; ++vector) {
        const ULONG word = vector / 32, bit = 1u << (vector % 32);
        if ((wire::LoadU32(a + A_APIC_IRR + 4 * word) & bit) == 0) continue;
        const bool level = (wire::LoadU32(a + A_APIC_TMR + 4 * word) & bit) != 0;
        CeApicWrite(kApicIcr, kFixedSelf | (level ? kLevelTriggered : 0) | vector);
    }
    if (auto* region = static_cast<PUCHAR>(MmCeTryHostFromPhysical(RegionWordPhysical(), 4))) {
        wire::StoreU32(region, wire::LoadU32(a + A_REGION_WORD));
    }
    c.Set(cpu::kEbx, wire::LoadU32(a + A_EBX));
    c.Set(cpu::kEcx, wire::LoadU32(a + A_ECX));
    c.Set(cpu::kEdx, wire::LoadU32(a + A_EDX));
    c.Set(cpu::kEsi, wire::LoadU32(a + A_ESI));
    c.Set(cpu::kEdi, wire::LoadU32(a + A_EDI));
    c.Set(cpu::kEax, 1);
    (void)c.LoadSegment(cpu::kCs, wire::LoadU16(a + A_CS));
    c.SetEip(wire::LoadU32(a + A_RETURN));
    c.SetEflags(wire::LoadU32(a + A_EFLAGS));
    CeLeaveHalt();
    k.Saved = 0;
    ++k.Restarts;
    throw cpu::ProcessorStateReplaced{};
}

// The return piece, reached by the trampoline's far jump: CR3 from EBX and DS from CX are the
// return path's first loads, which it takes from the area itself.
void ReturnPiece(cpu::Ia32& c) {
    // Nothing the CE queued runs before the state is back: the level stays raised until the
    // return path leaves this routine.
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    const PUCHAR a = Area(0);
    if (a == nullptr || wire::LoadU32(a + A_VALID) != 1) cpu::HaltProcessor();
    ReturnPath(c, a);
}

// The restart entry a joining CE is started at: the video attribute controller off, then the
// platform's resume stub, whose own code runs where it was appended. It runs on a joining CE
// before the transport's state is there: the stub's place comes with the binding.
void RestartEntry(ULONG stub) {
    auto port = [](ULONG p) { return reinterpret_cast<PUCHAR>(ULONG_PTR{p}); };
    (void)READ_PORT_UCHAR(port(0x3DA));
    WRITE_PORT_UCHAR(port(0x3C0), 0);
    (void)READ_PORT_UCHAR(port(0x3C0));
    WRITE_PORT_UCHAR(port(0x3C2), 0xD1);
    WRITE_PORT_UCHAR(port(0x3C3), 0);
    // Into the stub: its short jump over its data to its code.
    if (!cpu::JumpRealMode(stub + RESUME_CODE)) cpu::HaltProcessor();
}

bool BindAtPhysical(ULONG physical, std::function<void(cpu::Ia32&)> routine) {
    return BindProcessorRoutineAt(kSystemBase + physical, cpu::BoundKind::kCall, std::move(routine));
}

void InstallHoldGate(ULONG) {
    const ULONG gate = K().HoldGate;
    if (gate != 0) (void)SetInterruptGate(kHoldVector, gate);
}

}  // namespace

void CexKnotholeInstall() {
    CexKnotholeState& k = K();
    if (k.Installed != 0) return;
    const PUCHAR block = HalVlxGetContextBlock();
    if (block == nullptr || !CeProcessorPresent()) return;
    const ULONG lowLinear = wire::LoadU32(block + platform::hal::kCtxLowMemoryLinear);
    const ULONG lowPhysical = wire::LoadU32(block + platform::hal::kCtxLowMemoryPhysical);
    const ULONG second = wire::LoadU32(block + platform::hal::kCtxSecondArea);
    // The area is a real-mode page: page aligned, below 1 MB, and wholly RAM with the stub's room.
    if (lowPhysical % kPageBytes != 0 || lowPhysical >= 0x100000 || second < kSystemBase) return;
    auto* low = static_cast<PUCHAR>(MmCeTryHostFromPhysical(lowPhysical, kPageBytes));
    auto* piece = static_cast<PUCHAR>(MmCeTryHostFromPhysical(second - kSystemBase, CEX_KNOTHOLE_RETURN_PIECE_BYTES));
    if (low == nullptr || piece == nullptr) return;
    auto* section = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, CEX_KNOTHOLE_SECTION_BYTES, kPoolTag));
    if (section == nullptr) return;
    LaySection(section);
    k.Section = MmCeGuestAddress(section);
    k.LowMemoryLinear = lowLinear;
    k.LowMemoryPhysical = lowPhysical;
    k.SecondArea = second;
    (void)CexWriteCodeDword(k.Section + CEX_KNOTHOLE_FAR_JUMP_FIELD, second);
    LayReturnPiece(piece);
    std::memcpy(low, section, CEX_KNOTHOLE_SECTION_BYTES);
    // The platform's resume stub behind the section, as long as the page has room for it.
    PVOID stub = nullptr;
    ULONG stubLength = 0;
    if (const auto prepare = reinterpret_cast<PPLATFORM_PREPARE_RESUME>(CexS().PlatformTable.Routine[PLATFORM_PREPARE_RESUME])) {
        prepare(lowPhysical, &stub, &stubLength);
    }
    if (stub != nullptr && stubLength != 0 && stubLength <= kPageBytes - CEX_KNOTHOLE_STUB) {
        std::memcpy(low + CEX_KNOTHOLE_STUB, stub, stubLength);
        k.StubLength = stubLength;
    }
    k.RestartEntry = lowPhysical + CEX_KNOTHOLE_RESTART_ENTRY;
    k.RestartSegment = static_cast<USHORT>(k.RestartEntry >> 4);
    k.RestartOffset = static_cast<USHORT>(k.RestartEntry & 15);
    k.Processor0Area = lowLinear + CEX_KNOTHOLE_STATE_AREA;
    k.SaveEntry = BindProcessorRoutine(kDriverName, cpu::BoundKind::kCall, &SaveEntry);
    // The real-mode pieces, reached by a reset, a start-up interrupt or a jump; the trampoline
    // and the return piece also by a fetch of the processor itself.
    (void)BindRealModeRoutine(lowPhysical, &RestartArea);
    (void)BindRealModeRoutine(lowPhysical + CEX_KNOTHOLE_TRAMPOLINE, &RestartArea);
    (void)BindRealModeRoutine(k.RestartEntry,
                              [stub = lowPhysical + CEX_KNOTHOLE_STUB](const cpu::RealModeEntry&) { RestartEntry(stub); });
    (void)BindAtPhysical(lowPhysical, &Trampoline);
    (void)BindAtPhysical(second - kSystemBase, &ReturnPiece);
    if (k.StubLength != 0) {
        // The stub's code runs where its bytes lie, behind its data.
        (void)BindRealModeRoutine(lowPhysical + CEX_KNOTHOLE_STUB + RESUME_CODE,
                                [stub = lowPhysical + CEX_KNOTHOLE_STUB](const cpu::RealModeEntry&) {
                                    VlxPlatform32ResumeStubCode(stub);
                                });
    }
    k.Installed = 1;
    const ULONG others = wire::LoadU32(block + platform::hal::kCtxProcessorMask) & ~1u;
    if (others != 0) {
        k.HoldGate = BindGateRoutine(kDriverName, kHoldLevel, &HoldInterrupt);
        HalVlxCallProcessors(&InstallHoldGate, 0, others);
    }
}

ULONG CexKnotholeRestartEntry() { return K().RestartEntry; }

ULONG CexKnotholeSaveAddress() { return K().SaveEntry; }

ULONG CexKnotholeSave(ULONG flags, ULONG resumeAt) {
    cpu::Ia32* c = CeProcessorContext();
    const ULONG entry = K().SaveEntry;
    if (c == nullptr || entry == 0) return 0xFFFFFFFFu;
    const ULONG args[1] = {flags};
    const cpu::CallGuestResult r = c->CallGuest(entry, args, resumeAt, 1000);
    return r.ok ? r.eax : 0xFFFFFFFFu;
}

void CexKnotholeGo() {
    CexKnotholeState& k = K();
    cpu::Ia32* c = CeProcessorContext();
    const PUCHAR a = Area(0);
    if (c == nullptr || a == nullptr || k.Saved == 0) return;  // nothing saved to come back to
    ++k.Gos;
    // The software state a joining CE takes at its restart area: this CE's as it leaves, the
    // processor's state apart, which the restart loads from the state area on both CEs.
    platform::clone::OfferSoftwareState();
    const ULONG others = ContextWord(platform::hal::kCtxProcessorMask) & ~1u;
    if ((ContextWord(platform::hal::kCtxMode) & kModeSingleLockstep) != 0) {
        if (others != 0) {
            CeApicWrite(kApicIcrHigh, 0);
            CeApicWrite(kApicIcr, kInitAssertOthers);
            for (ULONG us = 0; (CeApicRead(kApicIcr) & kIcrPending) != 0 && us < kStartWaitUs; ++us) KeStallExecutionProcessor(1);
        }
        k.Route = CEX_KNOTHOLE_ROUTE_IMMEDIATE;
        ReturnPath(*c, a);
    }
    if ((k.Flags & CEX_KNOTHOLE_ORDINARY) != 0) CexOrdinaryQiCacheAids();
    CallPlatform(PLATFORM_RESTART_PRESERVED);
    DebugBreak("\n\nVLXCEX: the platform's restart returned\n\n");
    cpu::HaltProcessor();
}

void CexKnotholeRestoreProcessors() {
    CexState& s = CexS();
    CexKnotholeState& k = s.Knothole;
    SetContextBits(platform::hal::kCtxMode, kModeRestarted);
    const ULONG others = ContextWord(platform::hal::kCtxProcessorMask) & ~1u;
    const ULONG table = ContextWord(platform::hal::kCtxProcessorTable);
    if (others != 0 && k.Installed != 0) {
        CeApicWrite(kApicIcrHigh, 0);
        CeApicWrite(kApicIcr, kInitAssertOthers);
        KeStallExecutionProcessor(100);
        CeApicWrite(kApicIcr, kInitDeassertOthers);
        KeStallExecutionProcessor(100);
        for (ULONG n = 1; n < CEX_KNOTHOLE_SLOTS; ++n) {
            const auto* entry = table != 0 ? static_cast<const UCHAR*>(MmCeTryHostFromPhysical(table - kSystemBase + 4 * n, 4)) : nullptr;
            if (entry == nullptr || wire::LoadU32(entry) == 0) break;
            if (PUCHAR low = LowMemory(CEX_KNOTHOLE_STATE_AREA, CEX_KNOTHOLE_AREA_BYTES)) {
                std::memcpy(low, k.Slot[n], CEX_KNOTHOLE_AREA_BYTES);
            }
            CeApicWrite(kApicIcrHigh, wire::LoadU32(k.Slot[n] + A_APIC));
            CeApicWrite(kApicIcr, kStartUp | (k.LowMemoryPhysical >> 12));
            ULONG waited = 0;
            while (s.OrdinaryQi.RegionByte[n] == kRegionHeld) {
                if (waited == kStartWaitUs) {
                    ++k.StartTimeouts;
                    if (!HangChecksOff()) DebugBreak("\n\nVLXCEX: a processor did not start after the knothole\n\n");
                }
                KeStallExecutionProcessor(1);
                if (waited <= kStartWaitUs) ++waited;
            }
        }
    }
    HalVlxRestoreIoApicState();
    if (s.OrdinaryQi.Running != 0) CexArmCycleTimer();
    ++s.OrdinaryQi.KnotholeRestarted;
    DbgPrint("VLXCEX: knothole restart %u, %s\n", k.Restarts,
             k.Route == CEX_KNOTHOLE_ROUTE_TRAMPOLINE ? "back through the restart area's trampoline"
             : k.Route == CEX_KNOTHOLE_ROUTE_IMMEDIATE ? "back by the return path at once"
                                                       : "the other processors restarted without a restart");
}
