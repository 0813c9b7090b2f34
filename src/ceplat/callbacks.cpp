// The platform callback table's routines: the DRAM control bits, the resume stub, the BIOS
// shadow opened and closed. They reach the host bridge through the configuration ports.
#include <array>
#include <cstring>
#include <span>

#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/cpu/restart.h"
#include "platform/hal/hal.h"
#include "platform/hal/map_physical.h"
#include "platform/hal/pci.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/ke.h"
#include "platform/nt/mm.h"
#include "src/ceplat/ceplat_state.h"

namespace {

constexpr ULONG kResetPointerOffset = 0xFF1;  // the operand of the reset jump in the top page
constexpr ULONG kKernelMap = 0x80000000;
constexpr ULONG kBelowOneMb = 0x100000;
constexpr ULONG kPageBytes = 4096;

void SetDramControl() { CepPortWrite(CepS().Device[CEP_HOST_BRIDGE], 0x57, 1, CepS().DramControlSet); }
void ClearDramControl() { CepPortWrite(CepS().Device[CEP_HOST_BRIDGE], 0x57, 1, CepS().DramControlCleared); }
void Nothing() {}

// Every BIOS shadow region read and written in DRAM, until slot 7 puts the PAM bytes back.
void OpenShadow() {
    CepState& s = CepS();
    const ULONG hb = s.Device[CEP_HOST_BRIDGE];
    for (ULONG i = 0; i < 7; ++i) s.SavedPam[i] = static_cast<UCHAR>(CepPortRead(hb, 0x59 + i, 1));
    s.PamSaved = TRUE;
    CepPortWrite(hb, 0x59, 1, s.SavedPam[0] | 0x30u);
    for (ULONG i = 1; i < 7; ++i) CepPortWrite(hb, 0x59 + i, 1, s.SavedPam[i] | 0x33u);
}

void CloseShadow() {
    CepState& s = CepS();
    if (!s.PamSaved) return;  // nothing was opened: the PAM bytes are as the firmware left them
    for (ULONG i = 0; i < 7; ++i) CepPortWrite(s.Device[CEP_HOST_BRIDGE], 0x59 + i, 1, s.SavedPam[i]);
}

// The stub's code from offset 22 runs at host-bound addresses with the knothole restart; until
// then its bytes are a halt loop (cli; hlt; jmp back to the hlt).
constexpr UCHAR kStubCode[] = {0xFA, 0xF4, 0xEB, 0xFD};

void PrepareResume(ULONG restartPhysical, PVOID* stub, PULONG stubLength) {
    if (stub != nullptr) *stub = nullptr;
    if (stubLength != nullptr) *stubLength = 0;
    // A restart area must be a real-mode page: page aligned and below 1 MB.
    if (stub == nullptr || stubLength == nullptr || restartPhysical % kPageBytes != 0 || restartPhysical >= kBelowOneMb) return;
    CepState& s = CepS();
    auto& b = s.Stub;
    b.fill(0);
    b[0] = 0xEB;  // short jump over the data
    b[1] = static_cast<UCHAR>(RESUME_CODE - 2);
    wire::StoreU32(&b[RESUME_HOST_BRIDGE], s.Device[CEP_HOST_BRIDGE]);
    wire::StoreU32(&b[RESUME_POWER_MANAGEMENT], s.Device[CEP_POWER_MANAGEMENT]);
    // The restart far pointer: offset 0, segment = address / 16.
    const ULONG restartPointer = restartPhysical << 12;
    wire::StoreU32(&b[RESUME_RESTART_POINTER], restartPointer);
    b[RESUME_DRAM_CONTROL] = s.DramControlCleared;
    std::memcpy(&b[RESUME_CODE], kStubCode, sizeof kStubCode);
    // The far-jump template behind the stub: byte 0xEA and the restart far pointer.
    b[RESUME_STUB_BYTES] = 0xEA;
    wire::StoreU32(&b[RESUME_STUB_BYTES + 1], restartPointer);

    s.PowerManagementControl = static_cast<UCHAR>(CepPortRead(s.Device[CEP_HOST_BRIDGE], 0x7A, 1));
    UCHAR pointer[4] = {0, 0, 0, 0};
    if (s.TopPage != 0) {
        READ_REGISTER_BUFFER_UCHAR(reinterpret_cast<volatile UCHAR*>(ULONG_PTR{s.TopPage} + kResetPointerOffset), pointer, 4);
    }
    s.ResetEntryPointer = wire::LoadU32(pointer);
    wire::StoreU32(&b[RESUME_RESET_ENTRY], s.ResetEntryPointer);
    const ULONG offset = s.ResetEntryPointer & 0xFFFF, segment = s.ResetEntryPointer >> 16;
    s.ResetEntryKernel = kKernelMap | (offset + segment * 16);
    std::memcpy(s.ResetEntryBytes, MmCeHostFromGuest(s.ResetEntryKernel, sizeof s.ResetEntryBytes), sizeof s.ResetEntryBytes);
    s.RestartPhysical = restartPhysical;
    *stub = b.data();
    *stubLength = RESUME_STUB_BYTES;
}

// ---- The restart with memory kept ------------------------------------------------------------------

constexpr ULONG kPamZero = 0x59;
constexpr ULONG kSleepType3 = 0x0C00, kSleepEnable = 0x2000;
constexpr ULONG kCardPageOffset = 0x7FF000;
constexpr ULONG kCardRomRoute = 0xFFEF0001;
constexpr ULONG kCardTemplateAt = 0xFF0;
constexpr ULONG kTailBytes = 564;

PUCHAR Port(ULONG port) { return reinterpret_cast<PUCHAR>(ULONG_PTR{port}); }
PUSHORT Port16(ULONG port) { return reinterpret_cast<PUSHORT>(ULONG_PTR{port}); }
PULONG Port32(ULONG port) { return reinterpret_cast<PULONG>(ULONG_PTR{port}); }

// Bytes at a physical address as the processor writes them: through the chipset's decoding, so
// that a BIOS shadow that is not open to writes keeps what it holds.
void WriteThroughProcessor(ULONG physical, const UCHAR* bytes, ULONG length) {
    if (cpu::Ia32* c = platform::guest::CeProcessorContext()) {
        (void)c->WritePhysical(physical, std::span(bytes, length));
    }
}

ULONG FarPointerPhysical(ULONG pointer) { return (pointer & 0xFFFF) + (pointer >> 16) * 16; }

// What the common suspend sequence takes from its caller: the slots' kept values, or the resume
// stub's own data.
struct SuspendValues {
    ULONG hostBridge;
    ULONG powerManagement;
    ULONG resetEntry;       // the reset entry's far pointer
    ULONG restartPointer;   // the restart area's far pointer
    UCHAR dramControl;      // host-bridge byte 0x57 with bits 0-2 cleared
};

// The common suspend sequence. The tail of the second-restart route clears power-management byte
// 0x4C first and opens the A20 gate's port again before its halt. Does not return: the CE
// suspends with its memory kept and comes back through its reset entry.
[[noreturn]] void Suspend(const SuspendValues& v, bool tail) {
    const ULONG hb = v.hostBridge, pm = v.powerManagement;
    CepPortWrite(hb, 0x50, 4, (CepPortRead(hb, 0x50, 4) & ~0x180u) | 0xFF000000u);
    CepPortWrite(hb, 0x7C, 1, 0);
    CepPortWrite(hb, 0x90, 4, CepPortRead(hb, 0x90, 4) | 0x1FFF00u);
    CepPortWrite(hb, 0x57, 1, v.dramControl & ~0x07u);
    const ULONG pam = CepPortRead(hb, kPamZero, 1);
    CepPortWrite(hb, kPamZero, 1, pam | 0x30u);
    UCHAR patch[5] = {0xEA, 0, 0, 0, 0};
    wire::StoreU32(patch + 1, v.restartPointer);
    WriteThroughProcessor(FarPointerPhysical(v.resetEntry), patch, sizeof patch);
    CepPortWrite(hb, kPamZero, 1, pam);
    CepPortWrite(hb, 0x7A, 1, CepPortRead(hb, 0x7A, 1) | 0x51u);
    if (tail) CepPortWrite(pm, 0x4C, 1, 0);
    const ULONG io = CepPortRead(pm, 0x40, 4) & ~1u;
    CepPortWrite(pm, 0x80, 1, 1);
    WRITE_PORT_ULONG(Port32(io + 0x10), (READ_PORT_ULONG(Port32(io + 0x10)) & 0xFFFFC5FFu) | 0x1A00u);
    WRITE_PORT_ULONG(Port32(io + 0x28), (READ_PORT_ULONG(Port32(io + 0x28)) & 0xFAFF00FEu) | 0x4000400u);
    WRITE_PORT_USHORT(Port16(io + 0x20), static_cast<USHORT>(READ_PORT_USHORT(Port16(io + 0x20)) | 0x100u));
    // Caches written back and turned off.
    platform::guest::CeWriteBackInvalidate();
    platform::guest::CeWriteCr(0, platform::guest::CeReadCr(0) | 0x60000000u);
    WRITE_PORT_UCHAR(Port(0x22), 1);
    WRITE_PORT_USHORT(Port16(io + 4), kSleepType3);
    WRITE_PORT_USHORT(Port16(io + 4), kSleepType3 | kSleepEnable);
    if (tail) WRITE_PORT_UCHAR(Port(0x92), 0);
    cpu::HaltProcessor();
}

SuspendValues KeptValues() {
    const CepState& s = CepS();
    return SuspendValues{s.Device[CEP_HOST_BRIDGE], s.Device[CEP_POWER_MANAGEMENT], s.ResetEntryPointer,
                         s.RestartPhysical << 12, s.DramControlCleared};
}

// A second restart comes through the ZIC card's page: its expansion-ROM register routes the
// processor's reset fetch there, where the far-jump template leads to the restart area.
[[noreturn]] void RestartThroughCard() {
    CepState& s = CepS();
    WRITE_PORT_UCHAR(Port(0x43), 0x72);
    WRITE_PORT_UCHAR(Port(0x41), 1);
    WRITE_PORT_UCHAR(Port(0x41), 0);
    (void)READ_PORT_UCHAR(Port(0x61));
    (void)READ_PORT_UCHAR(Port(0x61));
    CepPortWrite(s.Device[CEP_HOST_BRIDGE], 0x80, 4, 3);
    const ULONG card = s.Device[CEP_ZIC];
    if (s.CardPage == 0 && card != 0) {
        const ULONG range = CepPortRead(card, 0x14, 4) & ~0xFu;
        s.CardPage = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(HalVlxMapPhysicalMemory(ULONGLONG{range} + kCardPageOffset, kPageBytes)));
    }
    if (card != 0) {
        s.SavedExpansionRom = CepPortRead(card, 0x30, 4);
        s.ExpansionRomSaved = TRUE;
        CepPortWrite(card, 0x30, 4, kCardRomRoute);
    }
    if (s.CardPage != 0) {
        auto* page = reinterpret_cast<volatile UCHAR*>(ULONG_PTR{s.CardPage});
        UCHAR jump[RESUME_TEMPLATE_BYTES] = {};
        std::memcpy(jump, &s.Stub[RESUME_STUB_BYTES], 5);
        WRITE_REGISTER_BUFFER_UCHAR(page + kCardTemplateAt, jump, sizeof jump);
    }
    WRITE_PORT_UCHAR(Port(0x92), 2);
    WRITE_PORT_UCHAR(Port(0x64), 0xD1);
    KeStallExecutionProcessor(1000);
    WRITE_PORT_UCHAR(Port(0x60), 0xDD);
    KeStallExecutionProcessor(1000);
    // The tail's bytes go into the card's page and it runs from there: its code is the common
    // sequence below, run in place of them.
    if (s.CardPage != 0) {
        static constexpr std::array<UCHAR, kTailBytes> kTail = [] {
            std::array<UCHAR, kTailBytes> b{};
            for (auto& x : b) x = 0x90;
            b[kTailBytes - 2] = 0xF4;  // hlt
            b[kTailBytes - 1] = 0xFE;
            return b;
        }();
        WRITE_REGISTER_BUFFER_UCHAR(reinterpret_cast<volatile UCHAR*>(ULONG_PTR{s.CardPage}), kTail.data(), kTailBytes);
    }
    Suspend(KeptValues(), true);
}

// Slot 3: the CE suspends with its memory kept and comes back at the restart area. Does not return.
[[noreturn]] void RestartPreserved() {
    if (CepS().RestartCount > 0) RestartThroughCard();
    Suspend(KeptValues(), false);
}

// Slot 4, after the CE came back: the card's expansion ROM as it was, the reset entry's own bytes
// back in the shadow, the power-management control bits as slot 2 found them, the restart counted.
void RestoreResetPath() {
    CepState& s = CepS();
    const ULONG hb = s.Device[CEP_HOST_BRIDGE];
    if (s.ExpansionRomSaved && s.Device[CEP_ZIC] != 0) {
        CepPortWrite(s.Device[CEP_ZIC], 0x30, 4, s.SavedExpansionRom);
        s.ExpansionRomSaved = FALSE;
    }
    const ULONG pam = CepPortRead(hb, kPamZero, 1);
    CepPortWrite(hb, kPamZero, 1, pam | 0x30u);
    if (s.ResetEntryPointer != 0) WriteThroughProcessor(FarPointerPhysical(s.ResetEntryPointer), s.ResetEntryBytes, sizeof s.ResetEntryBytes);
    CepPortWrite(hb, kPamZero, 1, pam);
    CepPortWrite(hb, 0x7A, 1, CepPortRead(hb, 0x7A, 1) | 0x40u);
    WRITE_PORT_UCHAR(Port(0x22), 0);
    CepPortWrite(hb, 0x7A, 1, s.PowerManagementControl | 0x10u);
    ++s.RestartCount;
}

}  // namespace

void VlxPlatform32ResumeStubCode(ULONG stubPhysical) {
    const auto* data = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(stubPhysical, RESUME_CODE));
    if (data == nullptr) cpu::HaltProcessor();
    WRITE_PORT_UCHAR(Port(0x70), 0x0B);
    const UCHAR b = READ_PORT_UCHAR(Port(0x71));
    WRITE_PORT_UCHAR(Port(0x70), 0x0B);
    WRITE_PORT_UCHAR(Port(0x71), static_cast<UCHAR>((b & 1) | 0x80));
    WRITE_PORT_UCHAR(Port(0x70), 0x0C);
    (void)READ_PORT_UCHAR(Port(0x71));
    WRITE_PORT_UCHAR(Port(0x70), 0x0D);
    (void)READ_PORT_UCHAR(Port(0x71));
    WRITE_PORT_UCHAR(Port(0x43), 0x38);
    WRITE_PORT_UCHAR(Port(0x40), 1);
    WRITE_PORT_UCHAR(Port(0x40), 0);
    // The stub's own data, as plain values: configuration addresses, far pointers and a byte.
    const SuspendValues v{wire::LoadU32(data + RESUME_HOST_BRIDGE), wire::LoadU32(data + RESUME_POWER_MANAGEMENT),
                          wire::LoadU32(data + RESUME_RESET_ENTRY), wire::LoadU32(data + RESUME_RESTART_POINTER),
                          data[RESUME_DRAM_CONTROL]};
    Suspend(v, false);
}

namespace {
}  // namespace

void CepFillCallbacks(PlatformCallbackTable& table) {
    table.Routine[PLATFORM_SET_DRAM_CONTROL] = reinterpret_cast<PVOID>(&SetDramControl);
    table.Routine[PLATFORM_CLEAR_DRAM_CONTROL] = reinterpret_cast<PVOID>(&ClearDramControl);
    table.Routine[PLATFORM_PREPARE_RESUME] = reinterpret_cast<PVOID>(&PrepareResume);
    table.Routine[PLATFORM_RESTART_PRESERVED] = reinterpret_cast<PVOID>(&RestartPreserved);
    table.Routine[PLATFORM_RESTORE_RESET_PATH] = reinterpret_cast<PVOID>(&RestoreResetPath);
    table.Routine[PLATFORM_NOTHING] = reinterpret_cast<PVOID>(&Nothing);
    table.Routine[PLATFORM_OPEN_SHADOW] = reinterpret_cast<PVOID>(&OpenShadow);
    table.Routine[PLATFORM_CLOSE_SHADOW] = reinterpret_cast<PVOID>(&CloseShadow);
}
