#include "sim/cemodel/firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/control_message.h"
#include "include/packet_header.h"
#include "include/wire.h"
#include "sim/core/machine.h"

namespace cemodel {

namespace {

constexpr sim::TimeNs kLastIopRestartDelay = 60 * sim::kNsPerSec;
// The CE clock at the world's instant 0: 2020-01-01 in 100-ns units since 1601.
constexpr std::uint64_t kCeEpoch = 132223104000000000ull;
constexpr ULONG kBootSectorAddress = 0x7C00;
constexpr std::size_t kModuleImageMax = CE_MODULE_HEADER_SIZE + 65409;
// The CE operating system's fault that stops it with a bug check, and the modes that arm a fault.
constexpr ULONG kFistOsBugCheck = 187567;
constexpr ULONG kOsShutdownBugCheck = 3;

std::string Hex(ULONG v, int digits = 0) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

ULONG U32At(const std::uint8_t* body, std::size_t length, std::size_t offset) {
    return offset + 4 <= length ? wire::LoadU32(body + offset) : 0;
}
USHORT U16At(const std::uint8_t* body, std::size_t length, std::size_t offset) {
    return offset + 2 <= length ? wire::LoadU16(body + offset) : 0;
}

std::vector<std::uint8_t> Body(std::size_t size, ULONG code) {
    std::vector<std::uint8_t> body(size, 0);
    wire::StoreU32(body.data() + 4, code);
    return body;
}

bool IsBcd(UCHAR v, UCHAR max) { return (v & 0xF) <= 9 && (v >> 4) <= 9 && ((v >> 4) * 10 + (v & 0xF)) <= max; }

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Off: return "off";
        case Phase::Waiting: return "waiting to be booted";
        case Phase::Booting: return "booting";
        case Phase::Reporting: return "waiting for its start-up message";
        case Phase::Running: return "running";
        case Phase::Restarting: return "restarting";
        case Phase::Stopped: return "its operating system stopped";
        case Phase::OsOwnsCard: return "its own operating system runs";
    }
    return "?";
}

std::string MessageName(ULONG code) {
    switch (code) {
        case CE_CONTROL_VERSION_REPORT: return "CeVersionReport";
        case CE_CONTROL_RELAY_MESSAGE: return "CeRelayMessage";
        case CE_CONTROL_RESET: return "CeReset";
        case CE_CONTROL_IOP_NOT_ACTIVE: return "CeIopNotActive";
        case CE_CONTROL_LINK_REQUEST: return "CeLinkRequest";
        case CE_CONTROL_LINK_DATA: return "CeLinkData";
        case CE_CONTROL_READY: return "CeReady";
        case CE_CONTROL_EXECUTE: return "CeExecute";
        case CE_CONTROL_TIME_OF_DAY_SET: return "CeTimeOfDay";
        case CE_CONTROL_TIME_OF_DAY: return "CeTimeOfDayReport";
        case CE_CONTROL_MEMORY_WRITE: return "CeMemoryWrite";
        case CE_CONTROL_BIOS_REQUEST: return "CeBiosRequest";
        case CE_CONTROL_BIOS_REPLY: return "CeBiosReply";
        case CE_CONTROL_STARTUP: return "CeStartup";
        case CE_CONTROL_OFFER: return "CeOffer";
        case CE_CONTROL_OFFER_BOUND: return "CeOfferBound";
        case CE_CONTROL_OFFER_ACCEPT: return "CeOfferAccept";
        case CE_CONTROL_KEEPALIVE: return "CeKeepalive";
        case CE_CONTROL_STATUS: return "CeModuleStatus";
        case CE_CONTROL_FAULT_INSERTION: return "CeFaultInsertion";
        case CE_CONTROL_OS_SHUTDOWN: return "CeOsShutdown";
        case CE_CONTROL_OS_STOPPED: return "CeOsStopped";
        default: return "code" + std::to_string(code);
    }
}

Firmware::Firmware(int ce, const Settings& settings, Host& host)
    : ce_(ce), settings_(settings), host_(host), traffic_(settings, host) {}

ULONG Firmware::RefusedCount() const {
    ULONG n = 0;
    for (const auto& [why, count] : refused_) n += count;
    return n;
}

// ---- Bodies --------------------------------------------------------------------------------------

std::vector<std::uint8_t> Firmware::ReadyBody() const {
    std::vector<std::uint8_t> body = Body(CE_READY_SIZE, CE_CONTROL_READY);
    CeReadyReport r;
    r.biosWord = settings_.readyVersion;
    r.flags = settings_.flags;
    r.memorySizeKb = settings_.memorySizeKb;
    r.configurationWord = settings_.configurationWord;
    r.zicModule = settings_.zicModuleVersion;
    r.fpga = settings_.fpgaVersion;
    r.bios = settings_.biosVersion;
    r.microcode = settings_.microcodeVersion;
    r.adapterLibrary = settings_.zicApiVersion;
    r.w92 = settings_.w92;
    r.w96 = settings_.w96;
    r.w120 = settings_.w120;
    r.w124 = settings_.w124;
    r.processorCount = std::min<ULONG>(settings_.processorCount, CeReadyReport::kProcessorEntries);
    for (ULONG i = 0; i < r.processorCount; ++i) {
        auto& e = r.processors[i];
        e[0] = i << 24;  // the processor's number in the high byte
        e[1] = settings_.processorSignature;
        e[2] = settings_.processorFeatures;
        e[3] = settings_.processorSpeedMhz;
    }
    r.Encode(std::span(body).subspan(CeReadyReport::kBodyOffset));
    SealCeControlMessage(body, CE_CONTROL_READY);
    return body;
}

std::vector<std::uint8_t> Firmware::VersionReportBody() const {
    CeVersionReport report;
    report.memorySizeKb = settings_.osMemorySizeKb;
    report.processorCount = settings_.osProcessorCount;
    struct Component {
        ULONG id;
        const char* name;
        VersionStamp version;
    } const components[CeVersionReport::kRecordCount] = {
        {260, "VlxCex", VersionStamp::Product(4, 0, 159)},   {261, "VlxHal", VersionStamp::Product(4, 0, 159)},
        {264, "ZIC API", settings_.zicApiVersion},           {274, "VlxCep16", VersionStamp::Product(4, 0, 159)},
        // The platform driver's record as VlxPlatform32_GetVersion gives it.
        {275, "Rowanmere", VersionStamp::Product(4, 0, 12)}, {276, "VlxCeBf", VersionStamp::Product(4, 0, 159)},
    };
    for (std::size_t i = 0; i < CeVersionReport::kRecordCount; ++i) {
        ComponentVersionRecord& rec = report.records[i];
        // The CEs' operating system reports as the CE pair: twins send the same report.
        rec.elementId = ELEMENT_ID_ACTIVE_CES;
        rec.componentId = components[i].id;
        rec.SetNameAscii(components[i].name);
        rec.version = components[i].version;
    }
    std::vector<std::uint8_t> body(CeVersionReport::kSize, 0);
    report.Encode(body);
    SealCeControlMessage(body, CE_CONTROL_VERSION_REPORT);
    return body;
}

// ---- Sending, with the faults of the code ------------------------------------------------------

void Firmware::Send(int port, ULONG code, std::vector<std::uint8_t> body, bool priority, UCHAR source) {
    wire::StoreU32(body.data() + 4, code);
    SealCeControlMessage(body, code);
    Outgoing m{port, PACKET_KIND_CE_CONTROL, source, priority, std::move(body)};
    const auto f = settings_.faults.find(code);
    const Fault fault = f == settings_.faults.end() ? Fault{} : f->second;
    switch (fault.kind) {
        case FaultKind::None: break;
        case FaultKind::Late:
            host_.Log("tx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(port) +
                      " held back: fault late");
            delayed_.push_back(Delayed{host_.Now() + fault.late, std::move(m)});
            return;
        case FaultKind::Silent:
            host_.Log("tx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(port) +
                      " not sent: fault silent");
            return;
        case FaultKind::BadChecksum: wire::StoreU32(m.body.data(), wire::LoadU32(m.body.data()) + 1); break;
        case FaultKind::Short: m.body.resize(m.body.size() > 8 ? m.body.size() / 2 : 4); break;
        case FaultKind::Code:
            wire::StoreU32(m.body.data() + 4, fault.code);
            SealControlMessage(m.body);
            break;
        case FaultKind::Duplicate: Emit(m); break;
        case FaultKind::Differ:
            // One CE's body differs from its twin's in a data byte (never in its code), so the two
            // body checksums differ: the last byte, or for a message with no data past its code,
            // one more word.
            if (m.body.size() <= ControlMessage::kHeaderSize) {
                m.body.resize(ControlMessage::kHeaderSize + 4, 0);
                m.body.back() = static_cast<std::uint8_t>(0x5A + ce_);
            } else {
                m.body.back() ^= static_cast<std::uint8_t>(0x5A + ce_);
            }
            SealControlMessage(m.body);
            break;
    }
    Emit(m);
}

void Firmware::Emit(const Outgoing& m) {
    const ULONG code = ControlMessageCode(m.body);
    std::string line = "tx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(m.port);
    const std::string words = Words(code, m.body.data(), m.body.size());
    if (!words.empty()) line += " " + words;
    if (m.priority) line += " priority";
    if (!LinkIsUp(m.port)) {
        host_.Log(line + " not sent: port " + std::to_string(m.port) + " is down");
        return;
    }
    host_.Log(line);
    lastLog_ = line;
    host_.Transmit(m);
}

// The compared stream: both CEs send at the same multiples of the interval, each message
// numbered by its multiple (from 1), so that the twins carry the same bytes and the IOPs' cards
// pair them. What each slot carries is the traffic's choice.
// The port a compared message is handed to (0: none up), and the ports it leaves by.
int Firmware::ComparedPort(unsigned* mask) const {
    int port = 0;
    *mask = 0;
    for (int p = kPorts; p >= 1; --p) {
        if (linkUp_[p - 1] && ServesIop(p)) {
            port = p;
            *mask |= 1u << (p - 1);
        }
    }
    return port;
}

// The data workload: at the same multiples of its interval on both CEs, once the CE holds
// credits, one credited transaction of each class.
void Firmware::SendData(sim::TimeNs now) {
    const sim::TimeNs interval = static_cast<sim::TimeNs>(sim::kNsPerSec / settings_.dataWorkload);
    const std::uint64_t slot = static_cast<std::uint64_t>(now / interval);
    nextData_ = static_cast<sim::TimeNs>((slot + 1) * interval);
    if (slot == 0 || copying_ || !traffic_.HoldsCredits()) return;
    unsigned mask = 0;
    const int port = ComparedPort(&mask);
    traffic_.SetPortsUp(mask);
    traffic_.DataSlot(slot, port);
}

void Firmware::SendStream(sim::TimeNs now) {
    const sim::TimeNs interval = settings_.streamInterval;
    const std::uint64_t slot = static_cast<std::uint64_t>(now / interval);
    nextStream_ = static_cast<sim::TimeNs>((slot + 1) * interval);
    unsigned mask = 0;
    int port = ComparedPort(&mask);
    traffic_.SetPortsUp(mask);
    const bool alone = settings_.streamPort != 0;
    if (alone) port = LinkIsUp(static_cast<int>(settings_.streamPort)) ? static_cast<int>(settings_.streamPort) : 0;
    // Numbered in order: the slots that pass while the CE is held for a copy are not sent, and
    // the stream goes on with the next number (the new CE takes the same next slot and number).
    if (slot == 0 || copying_) return;
    streamSent_ = streamSent_ == 0 ? slot : streamSent_ + 1;
    traffic_.StreamSlot(streamSent_, port, alone);
}

// The CEs' time of day: both CEs send at the same multiples of the interval, the time read for
// that multiple from the CE's clock, so that the twins carry the same bytes.
void Firmware::SendTimeOfDay(sim::TimeNs now) {
    const sim::TimeNs interval = settings_.timeOfDayInterval;
    const std::uint64_t slot = static_cast<std::uint64_t>(now / interval);
    nextTimeOfDay_ = static_cast<sim::TimeNs>((slot + 1) * interval);
    if (slot == 0 || copying_) return;
    const auto at = static_cast<std::int64_t>(slot * interval) + settings_.clockOffsetNs;
    const auto time = static_cast<std::uint64_t>(sim::kWorldEpoch + at / 100);
    std::vector<std::uint8_t> body(CeControlBodySize(CE_CONTROL_TIME_OF_DAY), 0);
    wire::StoreU64(body.data() + 8, time);   // system time
    wire::StoreU64(body.data() + 16, time);  // local time: the CEs keep UTC
    SendFromPair(CE_CONTROL_TIME_OF_DAY, std::move(body));
}

void Firmware::Refuse(int port, ULONG code, const std::string& why) {
    ++refused_[MessageName(code) + " " + why];
    host_.Log("rx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(port) +
              " refused: " + why);
}

// ---- Life cycle ----------------------------------------------------------------------------------

void Firmware::PowerOn() {
    bootIop_ = 0;
    bootStamp_ = 0;
    step_ = -1;
    startupDeadline_ = 0;
    restartAt_ = 0;
    powerOnAt_ = 0;
    halResetAt_ = 0;
    delayed_.clear();
    startup_ = CeStartup{};
    // RunningIops holds for the machine's power-on; a CE its firmware restarted has lost its
    // operating system and waits to be booted.
    iopSet_ = restarts_ == 0 && !osRestarted_ && settings_.scriptedTransport ? settings_.runningIops : 0;
    linksActivated_ = 0;
    traffic_.PowerOn();
    if (iopSet_ != 0) {
        phase_ = Phase::Running;
        host_.Note("ZIC firmware: powered on, ports up, running with IOP set " + std::to_string(iopSet_));
        host_.Log("power on: ports up, waiting for the IOPs' ends; running with iopset=" + std::to_string(iopSet_));
    } else {
        phase_ = Phase::Waiting;
        nextKeepalive_ = host_.Now() + settings_.keepaliveInterval;
        host_.Note("ZIC firmware: powered on, ports up, waiting for the IOPs' ends and to be booted");
        host_.Log("power on: ports up, waiting for the IOPs' ends; waiting to be booted");
    }
}

void Firmware::LinkUp(int port) {
    if (port < 1 || port > kPorts || linkUp_[port - 1]) return;
    linkUp_[port - 1] = true;
    host_.Log("port " + std::to_string(port) + " up");
    // A CE that runs an operating system no longer reports itself ready.
    if (phase_ == Phase::Waiting || phase_ == Phase::Booting || phase_ == Phase::Reporting) {
        Send(port, CE_CONTROL_READY, ReadyBody());
    }
}

void Firmware::LinkDown(int port) {
    if (port < 1 || port > kPorts || !linkUp_[port - 1]) return;
    linkUp_[port - 1] = false;
    host_.Log("port " + std::to_string(port) + " down");
    // A running CE that has lost every IOP has lost its devices with them: its firmware starts
    // again, and reports the CE ready once an IOP's end comes up.
    bool anyUp = false;
    for (bool up : linkUp_) anyUp |= up;
    if (phase_ == Phase::Running && !anyUp) Restart("every link down");
}

void Firmware::Restart(const std::string& why) {
    ++restarts_;
    host_.Note("ZIC firmware: restarts: " + why);
    host_.Log("restart: " + why);
    phase_ = Phase::Restarting;
    host_.ClearMemory();
    bootIop_ = 0;
    bootStamp_ = 0;
    iopSet_ = 0;
    linksActivated_ = 0;
    step_ = -1;
    startupDeadline_ = 0;
    restartAt_ = 0;
    delayed_.clear();
    synchProgressAt_ = synchDoneAt_ = 0;
    synchResumed_ = false;
    synchFailed_ = false;
    copying_ = false;
    restartDueAt_ = 0;
    for (bool& up : linkUp_) up = false;
    powerOnAt_ = host_.Now() + settings_.restartTime;
    host_.ResetCard();
}

bool Firmware::PowerOnDue() const { return phase_ == Phase::Restarting && host_.Now() >= powerOnAt_; }

sim::TimeNs Firmware::NextDue() const {
    // A stopped operating system sends nothing more but, after an orderly shutdown, its HAL's reset.
    if (phase_ == Phase::Stopped) return halResetAt_;
    if (phase_ == Phase::OsOwnsCard) return 0;
    sim::TimeNs next = 0;
    auto consider = [&](sim::TimeNs t) {
        if (t != 0 && (next == 0 || t < next)) next = t;
    };
    if (phase_ == Phase::Waiting || phase_ == Phase::Booting) consider(nextKeepalive_);
    consider(restartDueAt_);
    // The transport's traffic is the scripted transport's alone.
    const bool scripted = settings_.scriptedTransport;
    if (scripted && settings_.streamInterval != 0) consider(nextStream_ != 0 ? nextStream_ : host_.Now());
    if (scripted && settings_.dataWorkload != 0) consider(nextData_ != 0 ? nextData_ : host_.Now());
    if (phase_ == Phase::Running && settings_.timeOfDayInterval != 0) {
        consider(nextTimeOfDay_ != 0 ? nextTimeOfDay_ : host_.Now());
    }
    if (phase_ == Phase::Running && settings_.ceDataInterval != 0) consider(nextCeData_ != 0 ? nextCeData_ : host_.Now());
    if (scripted) consider(traffic_.PriorityDue(host_.Now()));
    consider(startupDeadline_);
    consider(restartAt_);
    if (phase_ == Phase::Restarting) consider(powerOnAt_);
    for (const Delayed& d : delayed_) consider(d.due);
    consider(synchProgressAt_);
    consider(synchDoneAt_);
    return next;
}

void Firmware::Tick() {
    const sim::TimeNs now = host_.Now();
    if (phase_ == Phase::Stopped) {
        HalResetTick(now);
        return;
    }
    if (phase_ == Phase::OsOwnsCard) return;
    const bool scripted = settings_.scriptedTransport;
    // Held-back messages, oldest due first.
    while (!delayed_.empty()) {
        auto it = std::min_element(delayed_.begin(), delayed_.end(),
                                   [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
        if (it->due > now) break;
        Outgoing m = std::move(it->message);
        delayed_.erase(it);
        if (m.kind == 0) {  // a module run that has ended: its status goes out now
            Send(m.port, CE_CONTROL_STATUS, std::move(m.body));
            continue;
        }
        Emit(m);
    }
    if (scripted && settings_.streamInterval != 0 && now >= nextStream_) SendStream(now);
    if (scripted && settings_.dataWorkload != 0 && now >= nextData_) SendData(now);
    if (phase_ == Phase::Running && settings_.timeOfDayInterval != 0 && now >= nextTimeOfDay_) SendTimeOfDay(now);
    if (phase_ == Phase::Running && settings_.ceDataInterval != 0 && now >= nextCeData_) SendCeData(now);
    if (scripted) traffic_.PriorityTick(now, linkUp_);
    SynchTick(now);
    if ((phase_ == Phase::Waiting || phase_ == Phase::Booting) && now >= nextKeepalive_) {
        nextKeepalive_ = now + settings_.keepaliveInterval;
        for (int p = 1; p <= kPorts; ++p) {
            if (linkUp_[p - 1]) Keepalive(p);
        }
    }
    if (phase_ == Phase::Reporting && startupDeadline_ != 0 && now >= startupDeadline_) {
        Restart("no start-up message from its boot IOP");
        return;
    }
    if (restartAt_ != 0 && now >= restartAt_) {
        restartAt_ = 0;
        Restart(pendingRestart_);
    }
}

void Firmware::Keepalive(int port) { Send(port, CE_CONTROL_KEEPALIVE, Body(CE_KEEPALIVE_SIZE, CE_CONTROL_KEEPALIVE)); }

// ---- Receiving -----------------------------------------------------------------------------------

std::string Firmware::Words(ULONG code, const std::uint8_t* b, std::size_t n) const {
    auto u32 = [&](std::size_t off) { return U32At(b, n, off); };
    auto u16 = [&](std::size_t off) { return U16At(b, n, off); };
    switch (code) {
        case CE_CONTROL_READY: return "version=" + std::to_string(u32(8));
        case CE_CONTROL_OFFER:
        case CE_CONTROL_OFFER_BOUND:
            return "iop=" + std::to_string(u32(8)) + " stamp=" +
                   Hex(u32(CE_OFFER_STAMP_HIGH), 8) + Hex(u32(CE_OFFER_STAMP_LOW), 8).substr(2);
        case CE_CONTROL_MEMORY_WRITE:
            return "segment=" + Hex(u16(CE_MEMORY_WRITE_SEGMENT), 4) + " offset=" + Hex(u16(CE_MEMORY_WRITE_OFFSET), 4) +
                   " length=" + std::to_string(u32(CE_MEMORY_WRITE_LENGTH));
        case CE_CONTROL_EXECUTE:
            return "segment=" + Hex(u16(CE_EXECUTE_SEGMENT), 4) + " offset=" + Hex(u16(CE_EXECUTE_OFFSET), 4);
        case CE_CONTROL_STATUS: return "result=" + std::to_string(u32(CE_MODULE_STATUS_RESULT));
        case CE_CONTROL_BIOS_REQUEST:
        case CE_CONTROL_BIOS_REPLY: {
            std::string s = "int=" + Hex(u32(CE_BIOS_INT), 2) + " ax=" + Hex(u32(CE_BIOS_AX), 4) + " bx=" +
                            Hex(u32(CE_BIOS_BX), 4) + " cx=" + Hex(u32(CE_BIOS_CX), 4) + " dx=" + Hex(u32(CE_BIOS_DX), 4);
            if (code == CE_CONTROL_BIOS_REPLY) s += " data=" + std::to_string(n > CE_BIOS_DATA ? n - CE_BIOS_DATA : 0);
            return s;
        }
        case CE_CONTROL_RELAY_MESSAGE:
            return "words=" + Hex(u32(8)) + "," + Hex(u32(12)) + "," + Hex(u32(16)) + "," + Hex(u32(20));
        case CE_CONTROL_VERSION_REPORT:
            return "memory=" + std::to_string(u32(8)) + " processors=" + std::to_string(u32(12));
        case CE_CONTROL_STARTUP: return "iopset=" + std::to_string(u32(8));
        case CE_CONTROL_FAULT_INSERTION:
            return "function=" + std::to_string(u32(8)) + " mode=" + std::to_string(u32(12)) + " parameter1=" +
                   Hex(u32(16)) + " parameter2=" + Hex(u32(20));
        case CE_CONTROL_OS_SHUTDOWN: return "kind=" + std::to_string(u32(8));
        case CE_CONTROL_RESET: return "reason=" + std::to_string(u32(CE_RESET_REASON));
        case CE_CONTROL_IOP_NOT_ACTIVE: return "iop=" + std::to_string(u32(8)) + " flags=" + Hex(u32(16));
        case CE_CONTROL_LINK_REQUEST: return "iop=" + std::to_string(u32(16)) + " request=" + std::to_string(u32(20));
        case CE_CONTROL_LINK_DATA: return "iop=" + std::to_string(u32(8));
        case CE_CONTROL_TIME_OF_DAY_SET: {
            char text[64];
            std::snprintf(text, sizeof text, "time=%02X%02X-%02X-%02X %02X:%02X:%02X day=%X", u16(8) & 0xFF,
                          u16(10) & 0xFF, u16(12) & 0xFF, u16(14) & 0xFF, u16(18) & 0xFF, u16(20) & 0xFF, u16(22) & 0xFF,
                          u16(16) & 0xFF);
            return text;
        }
        default: return "";
    }
}

void Firmware::Receive(int port, ULONG kind, const std::uint8_t* body, std::size_t length) {
    ReceiveOne(port, kind, body, length);
    ++handled_;
}

void Firmware::ReceiveOne(int port, ULONG kind, const std::uint8_t* body, std::size_t length) {
    const ULONG code = length >= 8 ? wire::LoadU32(body + 4) : 0;
    if (phase_ == Phase::Off || phase_ == Phase::Restarting || phase_ == Phase::Stopped) {
        host_.Log("rx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(port) +
                  (phase_ == Phase::Stopped ? " ignored: the operating system has stopped" : " ignored: the CE restarts"));
        return;
    }
    std::string line = "rx " + MessageName(code) + " code=" + std::to_string(code) + " port=" + std::to_string(port);
    if (length < 8 || (kind != PACKET_KIND_CE_CONTROL && kind != PACKET_KIND_IOP_CONTROL)) {
        Refuse(port, code, "kind " + std::to_string(kind) + ", " + std::to_string(length) + " bytes: not a control message");
        return;
    }
    const ULONG needed = CeControlBodySize(code);
    if (needed != 0 && length < needed) {
        Refuse(port, code, "short: " + std::to_string(length) + " of " + std::to_string(needed) + " bytes");
        return;
    }
    // Memory writes and BIOS replies carry their data under the checksum; others the code's size.
    const std::span<const std::uint8_t> all(body, length);
    const bool sound = CeControlVerifyChecksum(all) == STATUS_SUCCESS || ZeroSumValid(all);
    if (!sound) {
        Refuse(port, code, "bad checksum");
        return;
    }
    const std::string words = Words(code, body, length);
    host_.Log(line + (words.empty() ? "" : " " + words));
    ++received_;
    const auto f = settings_.faults.find(code);
    if (f != settings_.faults.end() && f->second.kind == FaultKind::Silent) {
        host_.Log("rx " + MessageName(code) + " ignored: fault silent");
        return;
    }
    switch (code) {
        case CE_CONTROL_OFFER: Offer(port, body); break;
        case CE_CONTROL_MEMORY_WRITE: MemoryWrite(port, body, length); break;
        case CE_CONTROL_EXECUTE: Execute(port, body); break;
        case CE_CONTROL_BIOS_REPLY: BiosReply(port, body, length); break;
        case CE_CONTROL_TIME_OF_DAY_SET: TimeOfDay(port, body); break;
        case CE_CONTROL_RESET: Reset(port, body); break;
        case CE_CONTROL_IOP_NOT_ACTIVE: IopNotActive(port, body); break;
        case CE_CONTROL_STARTUP: Startup(port, body); break;
        case CE_CONTROL_KEEPALIVE: break;  // an IOP's echo of a keep-alive
        case CE_CONTROL_RELAY_MESSAGE: break;  // the boot IOP relays the CE BIOS's message to the CE's transport
        case CE_CONTROL_FAULT_INSERTION: FaultInsertion(port, body); break;
        case CE_CONTROL_LINK_REQUEST: LinkRequest(port, body, length); break;
        case CE_CONTROL_LINK_DATA: LinkData(port, body); break;
        case CE_CONTROL_COUNTERS_REQUEST:
        case CE_CONTROL_CREDIT_STATS_REQUEST: Counters(port, code, body); break;
        case CE_CONTROL_MEMORY_SWEEP: MemorySweep(port, body); break;
        case CE_CONTROL_SYNCH_REQUEST:
        case CE_CONTROL_SYNCH_START:
        case CE_CONTROL_SYNCH_RESUME:
        case CE_CONTROL_SYNCH_CANCEL:
        case CE_CONTROL_SYNCH_COMPLETE: Synch(port, code, body); break;
        case CE_CONTROL_SYNCH_ADAPTER_IDENTITY: AdapterIdentityMessage(port, body, length); break;
        default: Refuse(port, code, "not handled by the firmware"); break;
    }
}

void Firmware::Offer(int port, const std::uint8_t* body) {
    const ULONG iop = wire::LoadU32(body + CE_OFFER_IOP);
    const std::uint64_t stamp = wire::LoadU32(body + CE_OFFER_STAMP_LOW) |
                                (static_cast<std::uint64_t>(wire::LoadU32(body + CE_OFFER_STAMP_HIGH)) << 32);
    if (phase_ == Phase::Running) {
        Refuse(port, CE_CONTROL_OFFER, "the CE runs");
        return;
    }
    auto bound = [&](ULONG boundIop, std::uint64_t boundStamp) {
        std::vector<std::uint8_t> answer = Body(CE_OFFER_BOUND_SIZE, CE_CONTROL_OFFER_BOUND);
        wire::StoreU32(answer.data() + CE_OFFER_BOUND_IOP, boundIop);
        wire::StoreU32(answer.data() + CE_OFFER_BOUND_STAMP_LOW, static_cast<ULONG>(boundStamp));
        wire::StoreU32(answer.data() + CE_OFFER_BOUND_STAMP_HIGH, static_cast<ULONG>(boundStamp >> 32));
        Send(port, CE_CONTROL_OFFER_BOUND, std::move(answer));
    };
    if (settings_.offerBoundIop != 0) {
        bound(settings_.offerBoundIop, settings_.offerBoundStamp);
        return;
    }
    if (bootIop_ != 0 && bootIop_ != static_cast<ULONG>(16 + port)) {
        bound(bootIop_, bootStamp_);
        return;
    }
    // The port says which IOP offers; the offer's own id word is that IOP's to fill.
    const bool first = bootIop_ == 0;
    bootIop_ = static_cast<ULONG>(16 + port);
    bootStamp_ = stamp;
    if (phase_ == Phase::Waiting) phase_ = Phase::Booting;
    if (first) {
        host_.Note("ZIC firmware: bound to IOP" + std::to_string(port) + " (offer from " +
                   std::to_string(iop) + ")");
        if (!settings_.scriptedTransport) host_.BootPortChosen(port);
    }
    Send(port, CE_CONTROL_OFFER_ACCEPT, Body(CE_OFFER_ACCEPT_SIZE, CE_CONTROL_OFFER_ACCEPT));
}

void Firmware::MemoryWrite(int port, const std::uint8_t* body, std::size_t length) {
    const ULONG n = wire::LoadU32(body + CE_MEMORY_WRITE_LENGTH);
    if (n > length - CE_MEMORY_WRITE_HEADER) {
        Refuse(port, CE_CONTROL_MEMORY_WRITE, "length " + std::to_string(n) + " past the message's " +
                                                  std::to_string(length - CE_MEMORY_WRITE_HEADER) + " data bytes");
        return;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(wire::LoadU16(body + CE_MEMORY_WRITE_SEGMENT)) * 16 +
                             wire::LoadU16(body + CE_MEMORY_WRITE_OFFSET);
    if (!wire::Fits(kMemoryBytes, at, n)) {
        Refuse(port, CE_CONTROL_MEMORY_WRITE, "past 1 MB");
        return;
    }
    host_.Memory().Write(at, std::span(body + CE_MEMORY_WRITE_HEADER, n));
}

void Firmware::Execute(int port, const std::uint8_t* body) {
    const ULONG entry = static_cast<ULONG>(wire::LoadU16(body + CE_EXECUTE_SEGMENT)) * 16 + wire::LoadU16(body + CE_EXECUTE_OFFSET);
    // Real-mode addresses: the first 1 MB, which is RAM on every CE.
    const std::uint8_t* memory = host_.Memory().RamBytes(0, kMemoryBytes);
    if (entry == kBootSectorAddress) {
        if (memory[kBootSectorAddress + 510] != 0x55 || memory[kBootSectorAddress + 511] != 0xAA) {
            Refuse(port, CE_CONTROL_EXECUTE, "no boot sector at 0000:7C00");
            return;
        }
        if (bootIop_ == 0 || step_ >= 0 || phase_ != Phase::Booting) {
            Refuse(port, CE_CONTROL_EXECUTE, "boot sector while not booting");
            return;
        }
        host_.Log("boot sector runs: " + std::to_string(settings_.bios.size()) + " BIOS requests");
        step_ = 0;
        NextBootStep();
        return;
    }
    // A platform module: the image whose header lies at its own load address and holds the entry.
    const std::size_t lowest = entry > kModuleImageMax ? entry - kModuleImageMax : 0;
    for (std::size_t at = std::min<std::size_t>(entry, kMemoryBytes - CE_MODULE_HEADER_SIZE) + 1; at-- > lowest;) {
        if (std::memcmp(memory + at, CE_MODULE_SIGNATURE, CE_MODULE_SIGNATURE_SIZE) != 0) continue;
        const std::uint8_t* h = memory + at;
        const ULONG load = static_cast<ULONG>(wire::LoadU16(h + 95)) * 16 + wire::LoadU16(h + 97);
        const ULONG bodyLength = wire::LoadU16(h + CE_MODULE_BODY_LENGTH);
        const std::size_t size = CE_MODULE_HEADER_SIZE + (bodyLength == 0 ? 65409 : bodyLength);
        if (load != at || entry < at || entry >= at + size) continue;
        std::vector<std::uint8_t> status = Body(CE_MODULE_STATUS_SIZE, CE_CONTROL_STATUS);
        wire::StoreU32(status.data() + CE_MODULE_STATUS_RESULT, settings_.moduleStatus);
        host_.Log("platform module at " + Hex(static_cast<ULONG>(at), 5) + " runs");
        // kind 0 marks a module run: its status is sent (with the code's faults) when it ends.
        delayed_.push_back(Delayed{host_.Now() + settings_.moduleRunTime, Outgoing{port, 0, CLIENT_ID_CE_FIRMWARE, false, status}});
        return;
    }
    Refuse(port, CE_CONTROL_EXECUTE, "entry " + Hex(entry, 5) + " outside a platform module image");
}

void Firmware::NextBootStep() {
    const int port = BootPort();
    if (step_ < static_cast<int>(settings_.bios.size())) {
        const BiosStep& s = settings_.bios[static_cast<std::size_t>(step_)];
        std::vector<std::uint8_t> request = Body(CE_BIOS_REQUEST_SIZE, CE_CONTROL_BIOS_REQUEST);
        wire::StoreU32(request.data() + CE_BIOS_INT, s.interrupt);
        wire::StoreU16(request.data() + 12, static_cast<USHORT>(s.es));
        wire::StoreU32(request.data() + CE_BIOS_AX, s.ax);
        wire::StoreU32(request.data() + CE_BIOS_BX, s.bx);
        wire::StoreU32(request.data() + CE_BIOS_CX, s.cx);
        wire::StoreU32(request.data() + CE_BIOS_DX, s.dx);
        Send(port, CE_CONTROL_BIOS_REQUEST, std::move(request));
        return;
    }
    step_ = -1;
    for (const auto& words : settings_.relays) {
        std::vector<std::uint8_t> relay = Body(CE_RELAY_SIZE, CE_CONTROL_RELAY_MESSAGE);
        for (std::size_t i = 0; i < 4; ++i) wire::StoreU32(relay.data() + 8 + 4 * i, words[i]);
        Send(port, CE_CONTROL_RELAY_MESSAGE, std::move(relay), true);
    }
    if (!settings_.scriptedTransport) {
        // The CE's own operating system takes over: its transport reports to the boot IOP.
        phase_ = Phase::OsOwnsCard;
        delayed_.clear();
        host_.Note("ZIC firmware: boot script done, the card handed to the CE's operating system");
        host_.Log("boot script done: the card is handed to the CE's operating system");
        host_.StartOperatingSystem();
        return;
    }
    // The CE's operating system has loaded: its transport reports to the boot IOP and waits.
    phase_ = Phase::Reporting;
    startupDeadline_ = host_.Now() + settings_.startupTimeout;
    Send(port, CE_CONTROL_VERSION_REPORT, VersionReportBody(), true, CLIENT_ID_CE_TRANSPORT);
}

void Firmware::BiosReply(int port, const std::uint8_t* body, std::size_t length) {
    if (step_ < 0 || port != BootPort()) {
        Refuse(port, CE_CONTROL_BIOS_REPLY, "no request awaits a reply on this port");
        return;
    }
    // The script may have been changed under way: a step it no longer has ends it.
    if (static_cast<std::size_t>(step_) >= settings_.bios.size()) {
        NextBootStep();
        return;
    }
    const BiosStep& s = settings_.bios[static_cast<std::size_t>(step_)];
    const std::size_t n = length - CE_BIOS_REQUEST_SIZE;
    const std::uint64_t at = static_cast<std::uint64_t>(s.es) * 16 + s.bx;
    if (n != 0) {
        if (!wire::Fits(kMemoryBytes, at, n)) {
            Refuse(port, CE_CONTROL_BIOS_REPLY, "data past 1 MB");
            return;
        }
        host_.Memory().Write(at, std::span(body + CE_BIOS_DATA, n));
    }
    ++step_;
    NextBootStep();
}

void Firmware::TimeOfDay(int port, const std::uint8_t* body) {
    static constexpr UCHAR kMax[8] = {99, 99, 12, 31, 6, 23, 59, 59};
    std::array<UCHAR, 8> fields{};
    for (std::size_t i = 0; i < 8; ++i) {
        const USHORT v = wire::LoadU16(body + CE_TIME_OF_DAY_FIELDS + 2 * i);
        if (v > 0xFF || !IsBcd(static_cast<UCHAR>(v), kMax[i]) || ((i == 2 || i == 3) && v == 0)) {
            Refuse(port, CE_CONTROL_TIME_OF_DAY_SET, "field " + std::to_string(i) + " is not a BCD value in range");
            return;
        }
        fields[i] = static_cast<UCHAR>(v);
    }
    clock_ = fields;
    clockSet_ = true;
}

void Firmware::Reset(int port, const std::uint8_t* body) {
    const ULONG reason = wire::LoadU32(body + CE_RESET_REASON);
    (void)port;
    if (reason == CE_RESET_REASON_BREAK) {
        ++breaks_;
        host_.Log("debugger break");
        return;
    }
    Restart("CeReset reason " + std::to_string(reason));
}

void Firmware::IopNotActive(int port, const std::uint8_t* body) {
    const ULONG k = wire::LoadU32(body + 8);
    const ULONG kComplement = wire::LoadU32(body + 12);
    const ULONG flags = wire::LoadU32(body + 16);
    const ULONG flagsComplement = wire::LoadU32(body + 20);
    if (k != ~kComplement || flags != ~flagsComplement || (k != 1 && k != 2)) {
        Refuse(port, CE_CONTROL_IOP_NOT_ACTIVE, "bad complement or IOP number");
        return;
    }
    if (phase_ != Phase::Running) {
        Refuse(port, CE_CONTROL_IOP_NOT_ACTIVE, "the CE does not run");
        return;
    }
    const ULONG bit = 1u << (k - 1);
    if ((iopSet_ & bit) == 0) {
        ++iopNotInSet_;
        host_.Log("IOP" + std::to_string(k) + " is not in the set of active IOPs: counted");
        return;
    }
    iopSet_ &= ~bit;
    host_.Note("ZIC firmware: IOP" + std::to_string(k) + " leaves its IOP set (now " +
               std::to_string(iopSet_) + ")");
    // The removed IOP's port carries nothing more: the pair's messages go to every active port,
    // and one the IOP no longer takes would only time out on its acknowledgements, again and again.
    if (iopSet_ != 0) host_.DisablePort(static_cast<int>(k));
    if (iopSet_ == 0) {
        host_.Log("Last IOP removed via REMOVE_IOP command");
        restartAt_ = host_.Now() + kLastIopRestartDelay;
        pendingRestart_ = "last IOP removed";
        return;
    }
    if ((flags & CE_IOP_NOT_ACTIVE_FROZEN) != 0) {
        std::vector<std::uint8_t> answer = Body(CE_MODULE_STATUS_SIZE, CE_CONTROL_STATUS);
        Send(port, CE_CONTROL_STATUS, std::move(answer), true, CLIENT_ID_CE_TRANSPORT);
    }
}

void Firmware::Startup(int port, const std::uint8_t* body) {
    CeStartup s;
    CeStartup::Decode(std::span(body, CeStartup::kSize), &s);
    if (phase_ != Phase::Reporting) {
        Refuse(port, CE_CONTROL_STARTUP, "no start-up message awaited");
        return;
    }
    if (static_cast<ULONG>(16 + port) != bootIop_ || s.iopSet == 0 || s.iopSet > 3) {
        Restart("illegal start-up message from IOP" + std::to_string(port) + " with IOP set " + std::to_string(s.iopSet));
        return;
    }
    startup_ = s;
    iopSet_ = s.iopSet;
    // The credits the IOPs lent the CE: block i those of IOP i + 1, per class {three capacities,
    // three credits}.
    for (int i = 0; i < kPorts; ++i) {
        for (int c = 0; c < kCreditClasses; ++c) {
            std::array<ULONG, kCreditSizes> add{};
            for (int k = 0; k < kCreditSizes; ++k) add[static_cast<std::size_t>(k)] = wire::LoadU32(s.credits[static_cast<std::size_t>(i)].data() + (c * 6 + 3 + k) * 4);
            traffic_.AddCredits(i + 1, c, add);
        }
    }
    startupDeadline_ = 0;
    phase_ = Phase::Running;
    ++osStarts_;
    host_.Note("ZIC firmware: runs with IOP set " + std::to_string(iopSet_));
}

// The CE transport's handling of the IOPs' fault insertion in the CE operating system: recorded;
// the bug-check fault armed (mode 1 or 2) stops the operating system as a bug check does: the
// pair tells the IOPs a shutdown of kind 3 has begun, then that the system stopped, then nothing.
void Firmware::FaultInsertion(int port, const std::uint8_t* body) {
    if (phase_ != Phase::Running) {
        Refuse(port, CE_CONTROL_FAULT_INSERTION, "no operating system runs");
        return;
    }
    const ULONG function = wire::LoadU32(body + 8);
    const ULONG mode = wire::LoadU32(body + 12);
    host_.Log("fault insertion: function=" + std::to_string(function) + " mode=" + std::to_string(mode) +
              " parameter1=" + Hex(wire::LoadU32(body + 16)) + " parameter2=" + Hex(wire::LoadU32(body + 20)));
    if (function != kFistOsBugCheck || (mode != 1 && mode != 2)) return;
    std::vector<std::uint8_t> shutdown = Body(CeControlBodySize(CE_CONTROL_OS_SHUTDOWN), CE_CONTROL_OS_SHUTDOWN);
    wire::StoreU32(shutdown.data() + 8, kOsShutdownBugCheck);
    SendFromPair(CE_CONTROL_OS_SHUTDOWN, std::move(shutdown));
    SendFromPair(CE_CONTROL_OS_STOPPED, Body(CeControlBodySize(CE_CONTROL_OS_STOPPED), CE_CONTROL_OS_STOPPED));
    phase_ = Phase::Stopped;
    delayed_.clear();
    host_.Note("CE operating system: stopped with a bug check (fault insertion " + std::to_string(function) + ")");
}

// The running CE (client 27) answers a request with its times or its refusal, copies its state
// after a start (progress at intervals, then the two words of its done message), answers a resume
// and a cancel; after the completion it runs as one of the pair. The new CE (client 39, before it
// runs) answers a request and a resume and stops on a cancel.
void Firmware::Synch(int port, ULONG code, const std::uint8_t* body) {
    (void)body;
    const bool running = phase_ == Phase::Running;
    switch (code) {
        case CE_CONTROL_SYNCH_REQUEST: {
            if (!running) synchFailed_ = false;  // a new synchronisation
            const auto& r = settings_.synchRefuse;
            if (running && (r[0] != 0 || r[1] != 0 || r[2] != 0)) {
                std::vector<std::uint8_t> refused = Body(20, CE_CONTROL_SYNCH_REFUSED);
                for (std::size_t i = 0; i < 3; ++i) wire::StoreU32(refused.data() + 8 + 4 * i, r[i]);
                Send(port, CE_CONTROL_SYNCH_REFUSED, std::move(refused), true);
                return;
            }
            std::vector<std::uint8_t> ready = Body(28, CE_CONTROL_SYNCH_READY);
            if (running) {
                // The CE's clock: 100-ns units since 1601, from the world's instant.
                const std::uint64_t t = kCeEpoch + static_cast<std::uint64_t>(host_.Now() / 100);
                wire::StoreU32(ready.data() + 12, static_cast<ULONG>(t));
                wire::StoreU32(ready.data() + 16, static_cast<ULONG>(t >> 32));
                wire::StoreU32(ready.data() + 20, static_cast<ULONG>(t));
                wire::StoreU32(ready.data() + 24, static_cast<ULONG>(t >> 32));
            }
            Send(port, CE_CONTROL_SYNCH_READY, std::move(ready), true);
            return;
        }
        case CE_CONTROL_SYNCH_START: {
            if (!running) {
                Refuse(port, code, "the CE does not run");
                return;
            }
            const sim::TimeNs interval = std::max<sim::TimeNs>(settings_.synchProgressInterval, 1);
            const sim::TimeNs copy = std::max<sim::TimeNs>(
                interval, static_cast<sim::TimeNs>(settings_.synchTimePerGb * (settings_.osMemorySizeKb / 1048576.0)));
            synchPort_ = port;
            copying_ = true;
            synchProgressAt_ = host_.Now() + interval;
            synchDoneAt_ = host_.Now() + copy;
            ++synchCopies_;
            return;
        }
        case CE_CONTROL_SYNCH_RESUME:
            if (!running && synchFailed_) {
                // This CE could not take the running CE's adapter: it stays silent, and the
                // IOPs drop it from the synchronisation.
                host_.Log("synch: resume ignored: the running CE's adapter configuration could not be taken");
                return;
            }
            if (!running && !settings_.scriptedTransport) {
                const USHORT segment = static_cast<USHORT>(wire::LoadU16(body + 12));
                const USHORT offset = static_cast<USHORT>(wire::LoadU16(body + 14));
                // A processor starts only at a real-mode address, below 1 MB.
                if ((static_cast<ULONG>(segment) << 4) + offset >= kMemoryBytes) {
                    Refuse(port, code, "restart entry " + Hex(segment) + ":" + Hex(offset) + " not below 1 MB");
                    return;
                }
                synchResumed_ = true;
                // A CE whose operating system runs starts at the restart entry, and its own
                // transport answers from there.
                restartSegment_ = segment;
                restartOffset_ = offset;
                restartDueAt_ = host_.Now();
                host_.Log("synch: start at the restart entry " + Hex(restartSegment_) + ":" + Hex(restartOffset_));
                return;
            }
            if (!running) synchResumed_ = true;
            Send(port, CE_CONTROL_SYNCH_RESUMED, Body(8, CE_CONTROL_SYNCH_RESUMED), true);
            return;
        case CE_CONTROL_SYNCH_CANCEL:
            synchFailed_ = false;
            synchProgressAt_ = synchDoneAt_ = 0;
            synchResumed_ = false;
            copying_ = false;
            restartDueAt_ = 0;
            if (running) Send(port, CE_CONTROL_SYNCH_READY, Body(28, CE_CONTROL_SYNCH_READY), true);
            return;
        case CE_CONTROL_SYNCH_COMPLETE:
            if (!running && synchResumed_ && settings_.scriptedTransport) {
                unsigned mask = 0;
                (void)ComparedPort(&mask);
                // The pair's IOP set is part of the state the CE takes from its running twin: an
                // IOP removed while this CE waited to be synchronised stays out of it, even with
                // its link still up.
                const Firmware* partner = host_.Partner();
                const bool twinRunning = partner != nullptr && partner->phase() == Phase::Running && partner->iopSet() != 0;
                iopSet_ = twinRunning ? (mask & partner->iopSet()) : mask;
                if (iopSet_ == 0) iopSet_ = mask;
                phase_ = Phase::Running;
                TakePartnerState();
                host_.Note("ZIC firmware: synchronised, runs as one of the pair with IOP set " + std::to_string(iopSet_));
            }
            paired_ = true;
            copying_ = false;
            return;
        default: return;
    }
}

// The new CE's card takes the running CE's adapter identity: the same slot and configuration. A
// slot its card does not have is refused; a configuration it cannot make its own fails the
// synchronisation for this CE, which then stays silent so that the IOPs drop it.
void Firmware::AdapterIdentityMessage(int port, const std::uint8_t* body, std::size_t length) {
    constexpr std::size_t kBytes = 8 + 4 + kAdapterConfigBytes;
    if (phase_ == Phase::Running) {
        Refuse(port, CE_CONTROL_SYNCH_ADAPTER_IDENTITY, "the CE runs");
        return;
    }
    if (length < kBytes) {
        Refuse(port, CE_CONTROL_SYNCH_ADAPTER_IDENTITY, "short: " + std::to_string(length) + " of " + std::to_string(kBytes) + " bytes");
        return;
    }
    const ULONG slot = wire::LoadU32(body + 8);
    const std::span<const std::uint8_t, kAdapterConfigBytes> config(body + 12, kAdapterConfigBytes);
    switch (host_.TakeAdapterIdentity(slot, config)) {
        case AdapterIdentity::Taken:
            host_.Log("synch: the adapter's slot " + Hex(slot) + " and configuration taken");
            return;
        case AdapterIdentity::NoSuchSlot:
            Refuse(port, CE_CONTROL_SYNCH_ADAPTER_IDENTITY, "slot " + Hex(slot) + " is not the card's");
            return;
        case AdapterIdentity::Mismatch:
            ++synchFailures_;
            synchFailed_ = true;
            host_.Log("synch: the running CE's adapter configuration differs from the card's: the synchronisation fails");
            host_.Note("ZIC firmware: the running CE's adapter configuration cannot be taken; the CE stays out of the synchronisation");
            return;
    }
}

void Firmware::SynchTick(sim::TimeNs now) {
    if (restartDueAt_ != 0 && now >= restartDueAt_) {
        // The card is the operating system's from the start on: the firmware sends nothing more.
        const Phase before = phase_;
        phase_ = Phase::OsOwnsCard;
        if (host_.StartAtRestartEntry(restartSegment_, restartOffset_)) {
            restartDueAt_ = 0;
            host_.ReleaseFirmwareBuffers();
            return;
        }
        phase_ = before;
        // Asked again shortly: what it starts from may not be there yet.
        restartDueAt_ = now + kRestartEntryPoll;
    }
    if (synchDoneAt_ == 0) return;
    if (now >= synchDoneAt_) {
        std::vector<std::uint8_t> done = Body(16, CE_CONTROL_SYNCH_DONE);
        wire::StoreU32(done.data() + 8, 0x5EC0 + ce_);
        wire::StoreU32(done.data() + 12, synchCopies_);
        synchProgressAt_ = synchDoneAt_ = 0;
        Send(synchPort_, CE_CONTROL_SYNCH_DONE, std::move(done), true);
        return;
    }
    if (synchProgressAt_ != 0 && now >= synchProgressAt_) {
        synchProgressAt_ = now + std::max<sim::TimeNs>(settings_.synchProgressInterval, 1);
        Send(synchPort_, CE_CONTROL_SYNCH_PROGRESS, Body(8, CE_CONTROL_SYNCH_PROGRESS), true);
    }
}

void Firmware::SendFromPair(ULONG code, std::vector<std::uint8_t> body) {
    SealCeControlMessage(body, code);
    Outgoing m{0, PACKET_KIND_CE_CONTROL, CLIENT_ID_CE_TRANSPORT, false, std::move(body)};
    m.compared = true;
    for (int p = kPorts; p >= 1; --p) {
        if (linkUp_[p - 1] && ServesIop(p)) m.port = p;
    }
    Emit(m);
}

}  // namespace cemodel
