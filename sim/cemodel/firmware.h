// The CE's ZIC firmware as a model: what a CE's BIOS does from power-on until the CE runs, and
// what a running CE's firmware and transport answer of the IOPs' firmware messages. The model is
// port-agnostic: a host moves messages between it and the CE's card (or a test's stand-in),
// tells it when a link comes up or goes down, and calls Tick as time passes. Everything runs in
// the host's context; nothing here waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "include/ce_firmware.h"
#include "sim/cemodel/settings.h"
#include "sim/cemodel/traffic.h"
#include "sim/core/physical_memory.h"
#include "sim/core/world.h"

namespace cemodel {

constexpr std::size_t kMemoryBytes = 1u << 20;  // the part of the CE's memory real-mode addresses reach
constexpr int kPorts = 2;                       // port p leads to IOP p (element id 16 + p)
// How often a new CE given its CeSynchResume asks its host again to start at the restart entry.
constexpr sim::TimeNs kRestartEntryPoll = sim::kNsPerMs;

// A message the firmware sends: a control message body in a packet of `kind` from `sourceClient`
// to client 25 (the SCP), through `port`, as data or as a priority message.
struct Outgoing {
    int port = 1;
    ULONG kind = 5;
    UCHAR sourceClient = CLIENT_ID_CE_FIRMWARE;
    bool priority = false;
    std::vector<std::uint8_t> body;
    // The compared stream: destination nibble 8 (every active port), the TransactionHeader in
    // front of the body, the client and the sequence word.
    bool compared = false;
    UCHAR destinationClient = 25;
    ULONG sequence = 0;
    ULONG xrnSequence = 0;  // the Xrn's sequence word
    // Damage the host makes once the header is sealed: a header byte changed, a wrong body
    // checksum, a header length past the message.
    bool badHeader = false, badBody = false, longHeader = false;
    // The traffic of the CE transport (traffic.cpp): control-word flags beside the transaction
    // bit (0x2 discardable, bits 2-3 the size selector); a command or nibble in place of the
    // usual (0 / -1: the usual); a priority message that is its control word alone.
    ULONG controlFlags = 0;
    ULONG command = 0;
    int nibble = -1;
    bool controlWordOnly = false;
};

class Firmware;

// What a new CE's host made of the running CE's adapter identity (message 51): its own card now
// has that configuration (or had it already), the slot is not its card's, or the configuration
// differs in what the host cannot change.
enum class AdapterIdentity { Taken, NoSuchSlot, Mismatch };
constexpr std::size_t kAdapterConfigBytes = 256;

class Host {
public:
    virtual ~Host() = default;
    virtual sim::TimeNs Now() = 0;
    virtual void Transmit(const Outgoing& message) = 0;
    // The CE restarts: its card resets (the IOPs see its ports go down) until the next PowerOn.
    virtual void ResetCard() = 0;
    // The CE's card stops carrying its host's messages on `port` (an IOP left the set), or
    // carries them again as a merge brings that IOP's link back (the card's port Ready, then
    // Active); a port the card has taken down since is left to the link check.
    virtual void DisablePort(int) {}
    virtual void EnablePort(int, bool active) { (void)active; }
    // A line of the CE's debug log, and a line of the system's timeline.
    virtual void Log(const std::string& line) = 0;
    virtual void Note(const std::string& text) = 0;
    // The firmware of the other CE of the pair, whose memory a synchronisation copies into this
    // one (null: none is known, or that CE is off).
    virtual const Firmware* Partner() { return nullptr; }
    // The CE's physical memory, where memory writes and BIOS replies land (in its first 1 MB).
    virtual sim::PhysicalMemory& Memory() = 0;
    // The firmware's memory test when it restarts the CE (a cold boot; the machine's power-on
    // has cleared the memory before the firmware's first start, and a resume through a patched
    // reset entry keeps it): the CE's whole memory is cleared, all but what the firmware's own
    // host holds while it runs.
    virtual void ClearMemory() = 0;
    // The firmware plays no more part of the CE (the new CE of a synchronisation starts at the
    // restart entry): the host's own buffers in the CE's memory are cleared, as on the running
    // CE when the firmware gave its card to the operating system.
    virtual void ReleaseFirmwareBuffers() {}
    // Whether the CE's own operating system runs on its processors (its HAL has started): the
    // firmware then plays no part of it, and its HAL is the one that reports and makes the CE's
    // resets.
    virtual bool OperatingSystemRuns() { return false; }
    // Without the scripted transport: the firmware bound to its boot IOP through `port` (the
    // card's information block names it), and its boot script has ended: the host gives the
    // card back and starts the CE's operating system, which owns the card from then on.
    virtual void BootPortChosen(int port) { (void)port; }
    virtual void StartOperatingSystem() {}
    // Without the scripted transport, the new CE of a synchronisation given its CeSynchResume:
    // the host starts the CE's processor 0 at the restart entry (segment, offset) the message
    // carries once it can (true: started; the firmware then plays no part of the CE); a cancel
    // drops that start.
    virtual bool StartAtRestartEntry(USHORT segment, USHORT offset) {
        (void)segment;
        (void)offset;
        return false;
    }
    // The new CE of a synchronisation given the running CE's adapter identity: its card's PCI
    // slot and configuration space. The host gives its own card, when it sits in that slot, the
    // configuration's registers it can write and answers whether the two now agree.
    virtual AdapterIdentity TakeAdapterIdentity(ULONG slot, std::span<const std::uint8_t, kAdapterConfigBytes> config) {
        (void)slot;
        (void)config;
        return AdapterIdentity::NoSuchSlot;
    }
};

// OsOwnsCard: the boot script ended without the scripted transport; the CE's own operating
// system runs and owns the card, and the firmware keeps only the links' path opens.
enum class Phase { Off, Waiting, Booting, Reporting, Running, Restarting, Stopped, OsOwnsCard };
const char* PhaseName(Phase phase);

// The name a message code has ("CeReady"; "code 99" for one without a name).
std::string MessageName(ULONG code);

class Firmware {
public:
    Firmware(int ce, const Settings& settings, Host& host);
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    // The host calls these in the CE's own context.
    void PowerOn();
    void LinkUp(int port);
    void LinkDown(int port);
    void Receive(int port, ULONG kind, const std::uint8_t* body, std::size_t length);
    void Tick();
    // One keep-alive through `port` now, as the interval sends them (a scripting host's use).
    void Keepalive(int port);
    // When the next timed step is due (0: none).
    sim::TimeNs NextDue() const;
    // True once a restart's time has passed: the host brings the card up again and calls PowerOn.
    bool PowerOnDue() const;

    // What a test may read.
    int ce() const { return ce_; }
    Phase phase() const { return phase_; }
    ULONG bootIop() const { return bootIop_; }  // element id, 0 while not bound
    ULONG iopSet() const { return iopSet_; }    // bit 0 IOP1, bit 1 IOP2
    // The CE's memory (the host's).
    sim::PhysicalMemory& memory() const { return host_.Memory(); }
    bool LinkIsUp(int port) const { return port >= 1 && port <= kPorts && linkUp_[port - 1]; }
    // Refused messages by reason ("CeMemoryWrite past 1 MB", ...), and their total.
    const std::map<std::string, ULONG>& refused() const { return refused_; }
    ULONG RefusedCount() const;
    // Messages the firmware has finished with, whatever it made of them (taken, refused, ignored).
    ULONG handled() const { return handled_; }
    ULONG breaks() const { return breaks_; }
    ULONG restarts() const { return restarts_; }
    ULONG iopNotInSet() const { return iopNotInSet_; }
    // IOPs whose link activation a merge asked for and the CE accepted (bit 0 IOP1).
    ULONG linksActivated() const { return linksActivated_; }
    bool clockSet() const { return clockSet_; }
    const std::array<UCHAR, 8>& clock() const { return clock_; }  // century .. second, as BCD
    const CeStartup& startup() const { return startup_; }
    std::string LastLog() const { return lastLog_; }
    // The synchronisation: the new CE resumed and runs as one of the pair; the running CE's copies.
    bool synchResumed() const { return synchResumed_; }
    // Synchronisations this CE, as the new one, found it could not take part in (the running
    // CE's adapter configuration differed in what its card cannot change); it then stays silent
    // for the rest of that synchronisation.
    ULONG synchFailures() const { return synchFailures_; }
    ULONG synchCopies() const { return synchCopies_; }
    bool pairedAfterSynch() const { return paired_; }
    // The CE transport's traffic: its credits and what it has sent.
    Traffic& traffic() { return traffic_; }
    const Traffic& traffic() const { return traffic_; }

    // The operating system shut down by its system-management service: code 2 (an orderly
    // shutdown), code 56 (counters.cpp), then after HalResetDelay the HAL's reset record and the
    // CE's restart (halreset.cpp).
    void ShutDownOs(const std::string& why);
    bool OsRunning() const { return phase_ == Phase::Running; }
    // The CE's operating system restarted the CE (its HAL): this power-on waits to be booted
    // whatever RunningIops says, as after any restart of the firmware.
    void RestartedByOperatingSystem() { osRestarted_ = true; }
    // Starts of the operating system since the model began (each CeStartup taken).
    ULONG osStarts() const { return osStarts_; }

    // The bodies the firmware builds, sealed, for the host's and the tests' use.
    std::vector<std::uint8_t> ReadyBody() const;
    std::vector<std::uint8_t> VersionReportBody() const;

private:
    void ReceiveOne(int port, ULONG kind, const std::uint8_t* body, std::size_t length);
    struct Delayed {
        sim::TimeNs due;
        Outgoing message;
    };
    void Send(int port, ULONG code, std::vector<std::uint8_t> body, bool priority = false,
              UCHAR source = CLIENT_ID_CE_FIRMWARE);
    void Emit(const Outgoing& message);
    void Refuse(int port, ULONG code, const std::string& why);
    void Restart(const std::string& why);
    void Offer(int port, const std::uint8_t* body);
    void MemoryWrite(int port, const std::uint8_t* body, std::size_t length);
    void Execute(int port, const std::uint8_t* body);
    void BiosReply(int port, const std::uint8_t* body, std::size_t length);
    void TimeOfDay(int port, const std::uint8_t* body);
    void Reset(int port, const std::uint8_t* body);
    void IopNotActive(int port, const std::uint8_t* body);
    void Startup(int port, const std::uint8_t* body);
    void FaultInsertion(int port, const std::uint8_t* body);
    // A merging IOP's link request and the joining IOP's credits (merge.cpp).
    void LinkRequest(int port, const std::uint8_t* body, std::size_t length);
    void LinkData(int port, const std::uint8_t* body);
    void AnswerLink(int port, ULONG result);
    ULONG linksActivated_ = 0;  // bit k-1: IOP k's activation accepted, its credits awaited
    // counters.cpp
    void Counters(int port, ULONG code, const std::uint8_t* body);
    void MemorySweep(int port, const std::uint8_t* body);
    void SendCeData(sim::TimeNs now);
    sim::TimeNs nextCeData_ = 0;
    ULONG received_ = 0;
    ULONG handled_ = 0;
    ULONG countedSince_ = 0;
    ULONG counterResets_ = 0;
    ULONG osStarts_ = 0;
    // The HAL's reset at the end of an orderly shutdown (halreset.cpp): when it is due (0: none).
    bool PlaysTheHal();
    void ArmHalReset();
    void HalResetTick(sim::TimeNs now);
    sim::TimeNs halResetAt_ = 0;
    bool osRestarted_ = false;
    // The CE's side of a synchronisation.
    void Synch(int port, ULONG code, const std::uint8_t* body);
    // Message 51: the running CE's adapter identity, for the new CE's card.
    void AdapterIdentityMessage(int port, const std::uint8_t* body, std::size_t length);
    ULONG synchFailures_ = 0;
    bool synchFailed_ = false;  // this synchronisation cannot go on: the CE stays silent in it
    // The new CE starts as one of the pair with the state the copy of the partner's memory gave
    // it (pairing.cpp).
    void TakePartnerState();
    void SynchTick(sim::TimeNs now);
    // The CE pair's message (nibble 8) through the lowest port that is up.
    void SendFromPair(ULONG code, std::vector<std::uint8_t> body);
    void NextBootStep();
    int BootPort() const { return static_cast<int>(bootIop_) - 16; }
    std::string Words(ULONG code, const std::uint8_t* body, std::size_t length) const;

    int ce_;
    const Settings& settings_;
    Host& host_;
    Phase phase_ = Phase::Off;
    bool linkUp_[kPorts] = {false, false};
    ULONG bootIop_ = 0;
    std::uint64_t bootStamp_ = 0;
    ULONG iopSet_ = 0;
    CeStartup startup_{};
    std::map<std::string, ULONG> refused_;
    ULONG breaks_ = 0;
    ULONG restarts_ = 0;
    ULONG iopNotInSet_ = 0;
    bool clockSet_ = false;
    std::array<UCHAR, 8> clock_{};
    // The boot script: the step whose reply is awaited (-1: none under way).
    int step_ = -1;
    sim::TimeNs nextKeepalive_ = 0;
    sim::TimeNs nextStream_ = 0;
    std::uint64_t streamSent_ = 0;  // the compared stream's last number (0: none sent yet)
    void SendStream(sim::TimeNs now);

    sim::TimeNs nextData_ = 0;
    void SendData(sim::TimeNs now);
    sim::TimeNs nextTimeOfDay_ = 0;
    void SendTimeOfDay(sim::TimeNs now);
    int ComparedPort(unsigned* mask) const;
    // A running CE's traffic goes to the IOPs of its set; before it runs, to every link.
    bool ServesIop(int port) const { return phase_ != Phase::Running || iopSet_ == 0 || (iopSet_ & (1u << (port - 1))) != 0; }
    sim::TimeNs startupDeadline_ = 0;
    sim::TimeNs restartAt_ = 0;
    sim::TimeNs powerOnAt_ = 0;
    std::string pendingRestart_;
    std::vector<Delayed> delayed_;
    // A copy under way: the port it answers through, the next progress and its end (0: none).
    int synchPort_ = 0;
    sim::TimeNs synchProgressAt_ = 0;
    sim::TimeNs synchDoneAt_ = 0;
    bool synchResumed_ = false;
    // The restart entry of a CeSynchResume the host is to start processor 0 at, and when the
    // firmware next asks it to (0: none due).
    USHORT restartSegment_ = 0, restartOffset_ = 0;
    sim::TimeNs restartDueAt_ = 0;
    // The running CE is being copied into a new CE (from the start of the copy to the pair's
    // start): its operating system is held still for it, so the pair's own messages wait.
    bool copying_ = false;
    bool paired_ = false;
    ULONG synchCopies_ = 0;
    std::string lastLog_;
    Traffic traffic_;
};

}  // namespace cemodel
