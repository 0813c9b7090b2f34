// Stand-ins of the system-management services, for as long as those services are not built.
//
// IopVsmServiceSeam, the IOP's service: loaded last on every IOP, it is handed every event the
// IOP posts and acts on those meant for it as the service would: 0x47D4009D (dump field 180051,
// a signed delta in 100 ns) moves the IOP's clock by the delta, 0x47D4004E (field 180044, a
// SYSTEMTIME) sets it to that time, each change a line of the IOP's debug.log; 0x87D4001A
// restarts the IOP and 0x87D400AE powers it off; 0x87D40063 is the CEs' service's (below). Once
// the IOP's monitor takes requests it reports itself active to it (181026).
//
// CeVsmServiceSeam, the CEs' service. With the scripted CE transport (ScriptedTransport=1): when
// the CE operating system starts (a CE's model takes its start-up message) it reports itself
// active (181026 from node 5) to every running IOP after the CE model's ServiceReportDelay (never,
// when so set), then every ServiceReportInterval; on 0x87D40063 it shuts the CE operating system
// down (code 2 with kind 2, then code 56, from the pair; each CE's HAL then reports its reset and
// restarts it, see the CE model), writing a line to each CE's debug.log.
//
// Its watch, once a second, also notes on the timeline, once per start of a CE's own operating
// system, that the CE transport's ordinary quanta run, with their interval and cycles per quantum
// ("CE transport: ordinary quanta every 1000 us, 500000 cycles per quantum").
//
// On a CE that runs its own operating system (ScriptedTransport=0) the service is a driver of
// that CE (CeVsmServiceOnCe), loaded after the drivers of its registry, with its state in one
// record as every CE driver's: it registers with VlxCex as client 15 and, ServiceReportDelay after
// it loads and then every ServiceReportInterval, sends 181026 through VlxCex_SendPacket as a
// one-way transaction of kind 1 to client 18 (transaction id 4, the 132-byte request that
// VlxPapi_SubmitVsmRequestSeam makes). Nothing from outside runs on the CE: every second, from its
// kernel timer, it asks the IOPs' service (the event provider's client id, 16) whether the CE
// operating system is to shut down, a request the first IOP it reached answers at once with the
// event held (0x87D40063 once IopVsmServiceSeam has read it, else 0) and any other with a
// header-only answer; the answer arrives as any received message does (on a lockstep CE at a
// quantum boundary). On 0x87D40063 a system thread the CE starts asks the kernel for an orderly
// shutdown: the shutdown notifications of the drivers that asked for them and what the kernel
// runs with them, then HalReturnToFirmware(2), after which the CE powers on as firmware and waits
// to be booted.
#pragma once

#include <cstdint>

#include "sim/cemodel/ce_model.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace vlxsim {

class CeVsmServiceSeam {
public:
    CeVsmServiceSeam(sim::World& world, cemodel::CeModel* const models[4]);
    CeVsmServiceSeam(const CeVsmServiceSeam&) = delete;
    CeVsmServiceSeam& operator=(const CeVsmServiceSeam&) = delete;

    // Starts watching the CE models for operating-system starts.
    void Start();
    // The CE operating system asked to shut down (event 0x87D40063 on some IOP). A scripted CE
    // model shuts down at once; a CE that runs its own operating system is held the request until
    // its service asks for it through the transport.
    void ShutDownCeOs();
    // Whether a shutdown is held for a CE's operating system in the boot that runs now.
    bool ShutdownAsked() const;

private:
    void Watch();
    void Report(std::uint32_t start);
    cemodel::CeModel* Running() const;

    sim::World& world_;
    cemodel::CeModel* models_[4];
    std::uint32_t seenStarts_[4] = {0, 0, 0, 0};
    std::uint32_t start_ = 0;  // the operating-system start reported for (counts starts seen)
    std::uint64_t askedBoot_[4] = {0, 0, 0, 0};  // per CE: the boot whose operating system is to shut down
};

sim::DriverSpec IopVsmServiceSeam(CeVsmServiceSeam* ceService = nullptr);
// The service on a CE whose own operating system runs: its reports go `delay` after it loads
// (never with `never`), then every `interval` (0: once). Without VlxCex on the CE it does not load.
sim::DriverSpec CeVsmServiceOnCe(sim::TimeNs delay, bool never, sim::TimeNs interval);
// What a CE service on this CE has done: reports sent and refused by the transport (tests).
struct CeServiceCounts {
    ULONG reports = 0;
    ULONG refused = 0;
    ULONG queriesSent = 0;      // shutdown queries the transport took
    ULONG queriesAnswered = 0;  // of those, the ones it gave back
};
CeServiceCounts CeServiceCountsOf(sim::Machine& ce);

}  // namespace vlxsim
