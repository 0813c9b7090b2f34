// The platform callback table's routines: the DRAM control bits, the resume stub, the BIOS
// shadow opened and closed. They reach the host bridge through the configuration ports.
#include <cstring>

#include "include/wire.h"
#include "platform/hal/pci.h"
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

// Slots 3 and 4 (the restart with memory kept and the reset path put back) come with the
// knothole restart; until then a call stops the CE, naming the slot.
[[noreturn]] void RestartPreservedSeam() { KeBugCheckEx(CEP_SLOT_NOT_BUILT, PLATFORM_RESTART_PRESERVED, 0, 0, 0); }
void RestoreResetPathSeam() { KeBugCheckEx(CEP_SLOT_NOT_BUILT, PLATFORM_RESTORE_RESET_PATH, 0, 0, 0); }

}  // namespace

void CepFillCallbacks(PlatformCallbackTable& table) {
    table.Routine[PLATFORM_SET_DRAM_CONTROL] = reinterpret_cast<PVOID>(&SetDramControl);
    table.Routine[PLATFORM_CLEAR_DRAM_CONTROL] = reinterpret_cast<PVOID>(&ClearDramControl);
    table.Routine[PLATFORM_PREPARE_RESUME] = reinterpret_cast<PVOID>(&PrepareResume);
    table.Routine[PLATFORM_RESTART_PRESERVED] = reinterpret_cast<PVOID>(&RestartPreservedSeam);
    table.Routine[PLATFORM_RESTORE_RESET_PATH] = reinterpret_cast<PVOID>(&RestoreResetPathSeam);
    table.Routine[PLATFORM_NOTHING] = reinterpret_cast<PVOID>(&Nothing);
    table.Routine[PLATFORM_OPEN_SHADOW] = reinterpret_cast<PVOID>(&OpenShadow);
    table.Routine[PLATFORM_CLOSE_SHADOW] = reinterpret_cast<PVOID>(&CloseShadow);
}
