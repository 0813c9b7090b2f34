/*
 * Reads a machine's current firmware settings, and tells the transport of a restart by passing a
 * checksummed HAL_RESET body to its registered relay slot.
 */
#include "platform/hal/vlxhal_state.h"

#include <vector>

#include "include/checksum.h"
#include "include/syserr.h"
#include "include/wire.h"

namespace platform::hal {

namespace {
// The body's argument word at offset 8: the firmware re-entry routine of the restart.
constexpr std::size_t kResetRoutineOffset = SyserrRecord::kDataOffset;
}  // namespace

FirmwareSettings FirmwareSettingsOf(sim::Machine& machine) {
    const CeFirmware& firmware = machine.Hardware<CeFirmware>();
    // Calling an empty std::function would throw, so a machine with none installed gets mode 0,
    // empty boot options and 500 MHz.
    return firmware.settings ? firmware.settings() : FirmwareSettings{};
}

void RelayHalReset(sim::Machine& machine, ULONG routine) {
    VlxHalState* hal = StartedHal(machine);
    if (hal == nullptr || !hal->Lockstep() || !hal->tableRegistered) return;
    const auto relay = hal->SlotAs<PCEX_RELAY_SYSERR>(kSlotRelaySyserr);
    if (relay == nullptr) return;
    std::vector<std::uint8_t> body(SyserrRecord::kSize, 0);
    wire::StoreU16(body.data() + 4, HAL_RESET);
    wire::StoreU32(body.data() + kResetRoutineOffset, routine);
    // The seal follows both stores, because the checksum has to cover the finished body.
    ZeroSumSeal(body, 0);
    relay(body.data(), 0);
    machine.DebugPrint("HalVlx: HAL_RESET routine=" + std::to_string(routine) + " relayed\n");
}

}  // namespace platform::hal
