// The management controller behind the SMIC interface: its handshake, the commands it answers and
// the faults its settings inject.
#include "platform/chipset/bmc.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/hal/pci.h"
#include "sim/core/machine.h"

namespace platform::chipset {
namespace {

constexpr UCHAR kNetFnApp = 0x06;
constexpr UCHAR kGetEnables = 0x2F, kSetEnables = 0x2E, kGet1D = 0x1D, kSet1C = 0x1C;
constexpr UCHAR kCcInvalidCommand = 0xC1, kCcLength = 0xC7, kCcCannotExecute = 0xD5;

enum class Phase { Idle, Writing, Responding, Reading };

struct Bmc : sim::Attachment {
    bool installed = false;
    std::function<BmcSettings()> settings;
    ULONG dataPort = kSmicDataPort;
    bool claimed = false;
    UCHAR enables = kBmcEnablesAtPowerOn;
    UCHAR byte1D = kBmcByte1DAtPowerOn;
    // The interface's registers and the exchange under way.
    UCHAR dataIn = 0, dataOut = 0, control = 0, status = kSmicReady;
    Phase phase = Phase::Idle;
    std::vector<UCHAR> request;
    std::vector<UCHAR> response;
    std::size_t readAt = 0;
    ULONG pollsLeft = 0;  // flags polls before the response is ready
};

BmcSettings SettingsOf(const Bmc& b) { return b.settings ? b.settings() : BmcSettings{}; }

std::string Hex(UCHAR v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}
std::string Bytes(const std::vector<UCHAR>& bytes, std::size_t from) {
    if (from >= bytes.size()) return "-";
    std::string out;
    for (std::size_t i = from; i < bytes.size(); ++i) out += (i == from ? "" : ",") + Hex(bytes[i]);
    return out;
}

bool Strikes(const BmcSettings& s, UCHAR command) { return s.command == 0 || s.command == command; }

// Carries out a whole request and makes its response.
void Execute(sim::Machine& machine, Bmc& b) {
    const BmcSettings s = SettingsOf(b);
    const std::vector<UCHAR>& rq = b.request;
    machine.DebugPrint("bmc rx netfn=" + Hex(rq[0]) + " cmd=" + (rq.size() > 1 ? Hex(rq[1]) : std::string("-")) +
                       " data=" + Bytes(rq, 2) + "\n");
    const UCHAR netFn = static_cast<UCHAR>(rq[0] >> 2);
    const UCHAR command = rq.size() > 1 ? rq[1] : 0;
    std::vector<UCHAR> rs = {static_cast<UCHAR>(((netFn | 1) << 2) | (rq[0] & 3)), command};
    const bool write = command == kSetEnables || command == kSet1C;
    const bool struck = Strikes(s, command);
    if (rq.size() < 2) {
        rs.push_back(kCcLength);
    } else if (netFn != kNetFnApp || (command != kGetEnables && command != kSetEnables && command != kGet1D && command != kSet1C)) {
        rs.push_back(kCcInvalidCommand);
    } else if (struck && s.fault == BmcFault::CompletionCode) {
        rs.push_back(static_cast<UCHAR>(s.value));
    } else if (struck && s.fault == BmcFault::WriteFails && write) {
        rs.push_back(kCcCannotExecute);
    } else if (write && rq.size() != 3) {
        rs.push_back(kCcLength);
    } else {
        rs.push_back(0);
        if (command == kGetEnables) rs.push_back(b.enables);
        if (command == kGet1D) rs.push_back(b.byte1D);
        if (command == kSetEnables) b.enables = rq[2];
        if (command == kSet1C) b.byte1D = rq[2];
    }
    if (struck && s.fault == BmcFault::Short) rs.pop_back();
    if (struck && s.fault == BmcFault::Long) rs.resize(std::max<std::size_t>(rs.size(), std::min<ULONG>(s.value, kBmcMessageBytes)), 0);
    if (struck && s.fault == BmcFault::NetFn) rs[0] = static_cast<UCHAR>(s.value);
    machine.DebugPrint("bmc tx netfn=" + Hex(rs[0]) + " cmd=" + (rs.size() > 1 ? Hex(rs[1]) : std::string("-")) +
                       " cc=" + (rs.size() > 2 ? Hex(rs[2]) : std::string("-")) + " data=" + Bytes(rs, 3) + "\n");
    b.response = std::move(rs);
    b.readAt = 0;
    b.phase = Phase::Responding;
    b.pollsLeft = struck && s.fault == BmcFault::Slow ? s.value : 0;
}

// The host set the busy flag: the control code and data byte it wrote are taken.
void Step(sim::Machine& machine, Bmc& b) {
    switch (b.control) {
    case kSmicGetStatus:
        b.status = b.phase == Phase::Idle ? kSmicReady : kSmicError;
        break;
    case kSmicWriteStart:
        // A new request ends whatever exchange was under way.
        b.request.assign(1, b.dataIn);
        b.phase = Phase::Writing;
        b.status = kSmicWroteStart;
        break;
    case kSmicWriteNext:
    case kSmicWriteEnd:
        if (b.phase != Phase::Writing || b.request.size() >= kBmcMessageBytes) {
            b.phase = Phase::Idle;
            b.status = kSmicError;
            break;
        }
        b.request.push_back(b.dataIn);
        b.status = b.control == kSmicWriteNext ? kSmicWroteNext : kSmicWroteEnd;
        if (b.control == kSmicWriteEnd) Execute(machine, b);
        break;
    case kSmicReadStart:
    case kSmicReadNext:
        if (!(b.phase == Phase::Reading || (b.phase == Phase::Responding && b.pollsLeft == 0)) ||
            (b.control == kSmicReadStart) != (b.phase == Phase::Responding) || b.readAt >= b.response.size()) {
            b.phase = Phase::Idle;
            b.status = kSmicError;
            break;
        }
        b.phase = Phase::Reading;
        b.dataOut = b.response[b.readAt++];
        b.status = b.readAt == b.response.size() ? kSmicReadingEnd : b.control == kSmicReadStart ? kSmicReadingStart : kSmicReadingNext;
        break;
    case kSmicReadEnd:
        b.phase = Phase::Idle;
        b.status = kSmicReady;
        break;
    default:
        b.status = kSmicError;
        break;
    }
}

ULONG Read(sim::Machine& machine, ULONG offset) {
    Bmc& b = machine.Hardware<Bmc>();
    const BmcSettings s = SettingsOf(b);
    if (!s.present) return 0xFF;
    if (offset == 0) return b.dataOut;
    if (offset == 1) return b.status;
    if (s.fault == BmcFault::Busy) return kSmicBusy;
    // Ready for a request's byte at any time: a new request ends the exchange under way.
    UCHAR flags = kSmicTxDataReady;
    if (b.phase == Phase::Responding) {
        if (b.pollsLeft > 0) {
            --b.pollsLeft;
        } else {
            flags |= kSmicRxDataReady;
        }
    }
    if (b.phase == Phase::Reading) flags |= kSmicRxDataReady;
    return flags;
}

void Write(sim::Machine& machine, ULONG offset, ULONG value) {
    Bmc& b = machine.Hardware<Bmc>();
    const BmcSettings s = SettingsOf(b);
    if (!s.present) return;
    const UCHAR v = static_cast<UCHAR>(value);
    if (offset == 0) b.dataIn = v;
    if (offset == 1) b.control = v;
    if (offset != 2 || (v & kSmicBusy) == 0) return;
    // A busy controller never takes the step: its busy flag stays.
    if (s.fault == BmcFault::Busy) return;
    // The controller takes each step at once and clears its busy flag.
    Step(machine, b);
}

void Claim(sim::Machine& machine, Bmc& b) {
    if (b.claimed) platform::pci::ReleasePorts(machine, b.dataPort);
    b.claimed = false;
    sim::Machine* m = &machine;
    platform::pci::PortRange range;
    range.name = "management controller (SMIC)";
    range.base = b.dataPort;
    range.length = 3;
    range.read = [m](ULONG offset, ULONG) { return Read(*m, offset); };
    range.write = [m](ULONG offset, ULONG, ULONG value) { Write(*m, offset, value); };
    b.claimed = platform::pci::ClaimPorts(machine, std::move(range));
}

}  // namespace

void InstallBmc(sim::Machine& machine, std::function<BmcSettings()> settings) {
    Bmc& b = machine.Hardware<Bmc>();
    if (b.claimed) platform::pci::ReleasePorts(machine, b.dataPort);
    b = Bmc{};
    b.installed = true;
    b.settings = std::move(settings);
    Claim(machine, b);
}

void MoveBmc(sim::Machine& machine, ULONG dataPort) {
    Bmc& b = machine.Hardware<Bmc>();
    if (!b.installed) return;
    if (b.claimed) platform::pci::ReleasePorts(machine, b.dataPort);
    b.claimed = false;
    b.dataPort = dataPort;
    Claim(machine, b);
}

bool ReadBmc(sim::Machine& machine, BmcView& view) {
    const Bmc& b = machine.Hardware<Bmc>();
    if (!b.installed) return false;
    view.enables = b.enables;
    view.byte1D = b.byte1D;
    view.dataPort = b.dataPort;
    return true;
}

}  // namespace platform::chipset
