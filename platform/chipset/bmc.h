// A management controller behind the SMIC system interface of the published IPMI standard: data,
// control/status and flags registers at three ports (0xCA9-0xCAB unless moved), the interface's
// handshake, and network function App's Get and Set BMC Global Enables (0x2F, 0x2E) and the pair
// 0x1D/0x1C, each over one byte the controller keeps. Its faults come from the settings function
// it was installed with, read at each access, so that a change holds at once. It writes one line
// per request and one per response to the machine's debug log.
#pragma once

#include <functional>

#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace platform::chipset {

constexpr ULONG kSmicDataPort = 0xCA9;  // then control/status (+1) and flags (+2)
// The flags register's bits.
constexpr UCHAR kSmicRxDataReady = 0x80, kSmicTxDataReady = 0x40, kSmicBusy = 0x01;
// Control codes the host writes and the status codes the controller answers.
constexpr UCHAR kSmicGetStatus = 0x40, kSmicWriteStart = 0x41, kSmicWriteNext = 0x42, kSmicWriteEnd = 0x43,
                kSmicReadStart = 0x44, kSmicReadNext = 0x45, kSmicReadEnd = 0x46;
constexpr UCHAR kSmicReady = 0xC0, kSmicWroteStart = 0xC1, kSmicWroteNext = 0xC2, kSmicWroteEnd = 0xC3,
                kSmicReadingStart = 0xC4, kSmicReadingNext = 0xC5, kSmicReadingEnd = 0xC6, kSmicError = 0x80;
// The controller's bytes at each power-on: the global enables and the 0x1D/0x1C byte.
constexpr UCHAR kBmcEnablesAtPowerOn = 0x0F, kBmcByte1DAtPowerOn = 0x85;
// The longest request and response the controller handles.
constexpr ULONG kBmcMessageBytes = 32;

enum class BmcFault {
    None,
    Busy,            // the interface never accepts a request (busy, never ready to take a byte)
    Slow,            // a response is ready only after `value` polls of the flags register
    CompletionCode,  // every response carries completion code `value` and no data; nothing changes
    Short,           // every response lacks its last byte
    Long,            // every response padded with zeros to `value` bytes
    NetFn,           // every response's network-function byte is `value`
    WriteFails,      // the writes (0x2E, 0x1C) answer completion code 0xD5 and change nothing
};
struct BmcSettings {
    bool present = true;  // false: nothing answers the ports
    BmcFault fault = BmcFault::None;
    ULONG value = 0;
    ULONG command = 0;  // the fault strikes only this command (0: every command)
};

// Puts the machine's management controller at the SMIC ports, as at its power-on: its bytes at
// their power-on values. Hardware of the machine, kept across boots; a later install replaces it.
void InstallBmc(sim::Machine& machine, std::function<BmcSettings()> settings);
// Moves the SMIC registers to `dataPort` .. `dataPort` + 2 (a management-controller host's BAR).
void MoveBmc(sim::Machine& machine, ULONG dataPort);
// The controller's bytes and where it answers (false: none installed).
struct BmcView {
    UCHAR enables = 0;
    UCHAR byte1D = 0;
    ULONG dataPort = 0;
};
bool ReadBmc(sim::Machine& machine, BmcView& view);

}  // namespace platform::chipset
