// The end of an orderly shutdown of the CE operating system: once the pair has said that its
// system stopped (code 56), each CE's HAL restarts the CE and says so to the IOPs' fault handler
// first, with a HAL_RESET record of reset kind 2 (the restart by which a CE leaves the system).
// The fault handlers take it as the end of the CE operating system's shutdown and remove the CE
// that sent it; the CE that the active IOP already removed at code 56 is no longer heard (its
// links are offline). The CE then restarts as on any reset: its card resets, and after
// RestartTime it powers on and waits to be booted. This stands for the HAL only while the model
// plays the CE's operating system (ScriptedTransport=1): with the CE's own operating system the
// model sends no record and restarts nothing here.
#include <string>
#include <vector>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace cemodel {

namespace {

constexpr ULONG kResetKindRestart = 2;  // the HAL's restart: the CE leaves the system
constexpr ULONG kSyserrCommand = 9;     // control-word command of a SYSERR packet
constexpr int kBothPorts = 3;           // destination nibble: every port not disabled

}  // namespace

// Only the model that plays the CE's operating system (ScriptedTransport=1) stands for its HAL:
// with the CE's own operating system, its HAL reports and makes the CE's restarts, one sender per
// restart.
bool Firmware::PlaysTheHal() { return settings_.scriptedTransport && !host_.OperatingSystemRuns(); }

void Firmware::ArmHalReset() {
    halResetAt_ = settings_.halResetNever || !PlaysTheHal() ? 0 : host_.Now() + settings_.halResetDelay;
}

void Firmware::HalResetTick(sim::TimeNs now) {
    if (halResetAt_ == 0 || now < halResetAt_) return;
    halResetAt_ = 0;
    if (!PlaysTheHal()) return;
    std::vector<std::uint8_t> record(SyserrRecord::kSize, 0);
    wire::StoreU16(record.data() + 4, HAL_RESET);
    wire::StoreU32(record.data() + SyserrRecord::kDataOffset, kResetKindRestart);
    ZeroSumSeal(record, 0);
    Outgoing m{0, PACKET_KIND_SYSERR, CLIENT_ID_CE_TRANSPORT, true, std::move(record)};
    m.destinationClient = CLIENT_ID_FAULT_HANDLER;
    m.command = kSyserrCommand;
    m.nibble = kBothPorts;
    for (int p = kPorts; p >= 1; --p) {
        if (linkUp_[p - 1]) m.port = p;
    }
    const std::string line = "tx HalReset syserr kind=" + std::to_string(HAL_RESET) +
                             " reset=" + std::to_string(kResetKindRestart);
    if (m.port == 0) {
        host_.Log(line + " not sent: no link is up");
    } else {
        host_.Log(line + " ports=3");
        host_.Note("CE operating system: its HAL reset the CE (HAL_RESET, reset kind " +
                   std::to_string(kResetKindRestart) + ")");
        host_.Transmit(m);
    }
    Restart("its HAL reset the CE at the end of the operating system's shutdown");
}

}  // namespace cemodel
