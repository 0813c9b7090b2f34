// The CE transport's answers to the IOPs' control of the CE operating system: the counters
// (code 59: reads answered with code 60 from the pair or, for the divergent counters, code 63 as
// a priority message to the asking IOP; resets), the credit statistics (code 61: read answered
// with code 62; reset), the processor statistics every CeDataInterval (code 64, each CE on its
// own ports), the memory sweep (code 29), and the shutdown of the operating system asked for by
// its system-management service.
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace cemodel {

namespace {

constexpr ULONG kOsShutdownRequested = 2;  // code 2's kind: an orderly shutdown

std::vector<std::uint8_t> Sized(ULONG code) {
    std::vector<std::uint8_t> body(CeControlBodySize(code), 0);
    wire::StoreU32(body.data() + 4, code);
    return body;
}

}  // namespace

void Firmware::Counters(int port, ULONG code, const std::uint8_t* body) {
    if (phase_ != Phase::Running) {
        Refuse(port, code, "no operating system runs");
        return;
    }
    const ULONG request = wire::LoadU32(body + 8);
    const ULONG askingIop = static_cast<ULONG>(ELEMENT_ID_IOP1) + static_cast<ULONG>(port) - 1;
    const bool credit = code == CE_CONTROL_CREDIT_STATS_REQUEST;
    if (request == 1 || (!credit && request == 3)) {
        ++counterResets_;
        countedSince_ = received_;
        host_.Log(std::string(credit ? "credit statistics" : request == 3 ? "divergent counters" : "counters") + " reset");
        return;
    }
    // Word 0 of each answer's data: the messages taken since the last reset; word 1 the resets.
    if (credit && request == 2) {
        std::vector<std::uint8_t> answer = Sized(CE_CONTROL_CREDIT_STATS);
        wire::StoreU32(answer.data() + 8, askingIop);
        wire::StoreU32(answer.data() + 12, received_ - countedSince_);
        wire::StoreU32(answer.data() + 16, counterResets_);
        SendFromPair(CE_CONTROL_CREDIT_STATS, std::move(answer));
        return;
    }
    if (!credit && request == 2) {
        std::vector<std::uint8_t> answer = Sized(CE_CONTROL_COUNTERS);
        wire::StoreU32(answer.data() + 8, askingIop);
        wire::StoreU32(answer.data() + 12, received_ - countedSince_);
        wire::StoreU32(answer.data() + 16, counterResets_);
        SendFromPair(CE_CONTROL_COUNTERS, std::move(answer));
        return;
    }
    if (!credit && request == 4) {
        std::vector<std::uint8_t> answer = Sized(CE_CONTROL_DIVERGENT_COUNTERS);
        wire::StoreU32(answer.data() + 8, static_cast<ULONG>(ce_));
        wire::StoreU32(answer.data() + 12, received_ - countedSince_);
        Send(port, CE_CONTROL_DIVERGENT_COUNTERS, std::move(answer), true, CLIENT_ID_CE_TRANSPORT);
        return;
    }
    Refuse(port, code, "request " + std::to_string(request) + " unknown");
}

void Firmware::MemorySweep(int port, const std::uint8_t* body) {
    const ULONG mode = wire::LoadU32(body + 8);
    const ULONG value = wire::LoadU32(body + 16);
    (void)port;
    host_.Log(mode == 2 ? "memory sweep enabled, value " + std::to_string(value) : "memory sweep disabled");
}

void Firmware::SendCeData(sim::TimeNs now) {
    nextCeData_ = now + settings_.ceDataInterval;
    std::vector<std::uint8_t> body = Sized(CE_CONTROL_CE_DATA);
    const std::uint64_t ticks = now / 100;  // 100-ns ticks since the world began
    wire::StoreU32(body.data() + 8, 5 + static_cast<ULONG>(ce_));  // processor 0 busy, per cent
    // Record words 1-11 at body words 4-14: ticks since boot, the tick frequency, then DPC, ISR
    // and spin-lock ticks, each a u64.
    wire::StoreU64(body.data() + 20, ticks);
    wire::StoreU64(body.data() + 28, 10'000'000ULL);
    wire::StoreU64(body.data() + 36, ticks / 50);
    wire::StoreU64(body.data() + 44, ticks / 100);
    wire::StoreU64(body.data() + 52, ticks / 200);
    for (int p = 1; p <= kPorts; ++p) {
        if (linkUp_[p - 1]) Send(p, CE_CONTROL_CE_DATA, body, false, CLIENT_ID_CE_TRANSPORT);
    }
}

void Firmware::ShutDownOs(const std::string& why) {
    if (phase_ != Phase::Running) return;
    std::vector<std::uint8_t> shutdown = Sized(CE_CONTROL_OS_SHUTDOWN);
    wire::StoreU32(shutdown.data() + 8, kOsShutdownRequested);
    SendFromPair(CE_CONTROL_OS_SHUTDOWN, std::move(shutdown));
    SendFromPair(CE_CONTROL_OS_STOPPED, Sized(CE_CONTROL_OS_STOPPED));
    phase_ = Phase::Stopped;
    delayed_.clear();
    ArmHalReset();
    host_.Note("CE operating system: shut down by its system-management service (" + why + ")");
}

}  // namespace cemodel
