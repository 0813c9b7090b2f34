// The guest workload and its two stand-ins, for as long as the disk path does not exist.
//
// WorkloadRedirectorSeam, on a CE that runs its own operating system (loaded after VlxCex, by
// the CE's registry): loads the guest image "\Workload" (sim/workload/workload.S) and registers
// its record service; once the transport's start-up handshake is done it registers with VlxCex
// as the workload's client and, StartMilliseconds later, starts the image in place of the idle
// loop. Each record the guest writes through the record service goes to the IOPs as a
// transaction (the record as its message, 16 bytes) and the guest waits in the kernel until the
// answer's completion has run and RecordMilliseconds have passed since the record (the pace: a
// CE running the workload spends most of its time idle). A record the transport cannot take yet
// is offered again every 100 ms.
//
// WorkloadResponderSeam, on each IOP (loaded after the monitor): the workload's provider as a
// monitor client; it answers each record with {sequence, hash, kAnswerMark, 0}, the
// same on every IOP, and writes "workload record seq=N hash=0x... tsc=0x..." to its IOP's
// debug.log. Its answers ask for a tack and are kept until the CEs' tack for them reaches it
// through DslClientSeam. When another IOP is removed it sends the CEs the client flush for the
// workload's provider (type 1, Xrn {provider, 0, 0x4000 + its base, the removed IOP}) and holds
// its answers until the CEs acknowledge the flush; then every answer not yet acknowledged goes
// again, with this IOP as the only one that answers, so that a record the removed IOP still owed
// is answered once.
//
// Under the redirector's Parameters key: RecordMilliseconds (default 10), StartMilliseconds
// (default 1000), Iterations (changes per record, default 2048), Seed (the working set's, and the
// stress program's), Program (kProgramWorkload, or kProgramSteppingStress: the stepping stress
// program of stress_program.h, laid out at load and started in place of the workload).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/ids.h"
#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace workload {

constexpr char kRedirectorServiceName[] = "WorkloadRedirectorSeam";
constexpr char kResponderServiceName[] = "WorkloadResponderSeam";
constexpr char kImageName[] = "\\Workload";

// The workload's client on the CE; its provider on the IOPs is the id above it.
constexpr UCHAR kWorkloadClientId = CLIENT_ID_TEST_REDIR;
constexpr UCHAR kWorkloadProviderId = kWorkloadClientId + 1;
// The guest runtime's system service the guest writes its records through.
constexpr ULONG kRecordService = 2;
constexpr ULONG kRecordBytes = 16;  // sequence, hash, time stamp (64 bits)
constexpr ULONG kMaxRecordBuffer = 64;
constexpr ULONG kAnswerMark = 0x4B43414Bu;  // the answer's third word
constexpr ULONG kTransactionId = 1;

constexpr ULONG kDefaultRecordMilliseconds = 10;
constexpr ULONG kDefaultStartMilliseconds = 1000;
constexpr ULONG kDefaultIterations = 2048;
constexpr ULONG kDefaultSeed = 0x6A09E667;
// What the redirector starts in place of the idle loop (its Program parameter): the workload, or
// the stepping stress program (stress_program.h), which the tests of the lockstep pair run.
constexpr ULONG kProgramWorkload = 0;
constexpr ULONG kProgramSteppingStress = 1;

// The guest image's bytes, assembled at build time.
std::vector<std::uint8_t> Image();

// What the redirector of a CE has done (tests, benchmarks); zero on a CE without it.
struct RedirectorCounts {
    ULONG started = 0;     // 1 once the guest runs the workload
    ULONG sent = 0;        // records sent (a record offered again is counted again)
    ULONG completed = 0;   // records answered and handed back to the guest
    ULONG lastSequence = 0;
    ULONG unexpected = 0;  // completions with no record out, or of another sequence
    ULONG refused = 0;     // sends the transport did not take (offered again)
    ULONG failed = 0;      // answers with an error status (handed to the guest, which stops)
};
RedirectorCounts RedirectorCountsOf(sim::Machine& ce);

// What the responder of an IOP has done (tests); zero on an IOP without it.
struct WorkloadResponderCounts {
    ULONG flushes = 0;        // client flushes sent for a removed IOP
    ULONG held = 0;           // answers held back while a flush was in flight
    ULONG answeredAgain = 0;  // kept answers sent again once a flush was acknowledged
    ULONG tacked = 0;         // kept answers the CEs acknowledged
    ULONG unkept = 0;         // answers sent with no place left to keep them
};
WorkloadResponderCounts ResponderCountsOf(sim::Machine& iop);

// The drivers, for the runner's catalogue. The redirector's state is one record of plain values,
// as every CE driver's.
std::unique_ptr<platform::Driver> MakeRedirector();
std::unique_ptr<platform::Driver> MakeResponder();

}  // namespace workload
