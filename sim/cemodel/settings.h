// The settings of one CE's firmware model, read from ce-model.txt in the CE's machine folder:
// one NAME=VALUE a line, '#' comments and blank lines; a later line for a name replaces an
// earlier one, except the list settings (Bios, Relay, PciFunction), which add a line each in file
// order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "include/ce_firmware.h"
#include "platform/chipset/bmc.h"
#include "platform/chipset/chipset.h"
#include "sim/core/world.h"

namespace cemodel {

// One BIOS request of the boot script: the interrupt and its registers; ES names the segment
// the reply's data goes to (with BX as the offset).
struct BiosStep {
    ULONG interrupt = 0;
    ULONG ax = 0, bx = 0, cx = 0, dx = 0, es = 0;
    friend bool operator==(const BiosStep&, const BiosStep&) = default;
};

// A plain function on the CE's PCI bus beside its chipset and ZIC card: its class code (base
// class, subclass, programming interface), vendor id and device id.
struct PciFunctionSpec {
    ULONG classCode = 0;
    ULONG vendorId = 0;
    ULONG deviceId = 0;
    friend bool operator==(const PciFunctionSpec&, const PciFunctionSpec&) = default;
};
// The device number on bus 0 of the first PciFunction line; the next lines take the next ones.
constexpr ULONG kFirstPciFunctionDevice = 10;
constexpr std::size_t kMaxPciFunctions = 16;

// What a fault setting does to the messages of one code.
enum class FaultKind { None, Late, Silent, BadChecksum, Short, Code, Duplicate, Differ };
struct Fault {
    FaultKind kind = FaultKind::None;
    sim::TimeNs late = 0;  // Late
    ULONG code = 0;        // Code: the code sent instead
    friend bool operator==(const Fault&, const Fault&) = default;
};

struct Settings {
    // Ready message and keep-alives. The report version is the ready record's BIOS word.
    ULONG readyVersion = CE_READY_REPORT_VERSION;
    sim::TimeNs keepaliveInterval = 5 * sim::kNsPerSec;
    // The CE's hardware as the ready record describes it.
    ULONG flags = 0;
    // The size of the CE's physical memory: whole 4 MB steps from 8 MB to 1 GB.
    ULONG memorySizeKb = 32768;
    ULONG configurationWord = 0x00000011;
    // The CE machine's chipset from its next power-on (platform/chipset/chipset.md).
    platform::chipset::Chipset chipset = platform::chipset::Chipset::Rowanmere;
    VersionStamp zicModuleVersion = VersionStamp::Product(4, 2, 17);
    VersionStamp fpgaVersion = VersionStamp::Product(3, 1, 5);
    VersionStamp biosVersion = VersionStamp::Product(4, 0, 31);
    VersionStamp microcodeVersion = VersionStamp::Product(2, 4, 9);
    VersionStamp zicApiVersion = VersionStamp::Product(4, 2, 69);
    ULONG w92 = 0x00000001;
    std::array<ULONG, 6> w96{0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    ULONG w120 = 0x00000003;
    ULONG w124 = 0x00000004;
    ULONG processorCount = 2;  // the CE machine's processors (1-4)
    ULONG processorSignature = 0x00000683;
    ULONG processorFeatures = 0x0387FBFF;
    ULONG processorSpeedMhz = 500;
    ULONG cpi = 1;  // the CE processor's clocks per guest instruction
    // The idle routine's step once the CE's operating system runs (0-1000 us; 0: to the next event).
    ULONG idleCallUs = 0;
    // What the CE's product HAL reads of its firmware: the mode word of its context block (0
    // ordinary, 1 single-processor lockstep, 2 dual-processor lockstep), the boot-option line
    // (checked when read: the HAL keeps it whole) and the quantum debug flags.
    ULONG mode = 0;
    std::string bootOptions;
    ULONG qiDebugFlags = 0;
    ULONG skidMax = 7;  // the CE processor's counter-overflow entry comes 0 to this many instructions late
    // Whether the CE keeps its own skid generator when it joins its twin, taking its software state
    // (otherwise it takes the twin's, and both draw the same skids from then on).
    bool ownSkidOnJoin = true;
    // The CE's management controller behind its SMIC interface: there or absent, and its fault
    // (the value a fault takes, and the one command it strikes, 0 every command), read at each
    // access of the interface.
    platform::chipset::BmcSettings bmc;
    // The version report of the start-up handshake.
    ULONG osMemorySizeKb = 32768;
    ULONG osProcessorCount = 2;
    // Start: 0 power on and wait to be booted; 1, 2, 3 run at once with that set of IOPs (with
    // the scripted transport only).
    ULONG runningIops = 0;
    // The model plays the CE transport (client 27) and the CE's operating system as a script, as
    // the IOP side's tests want it; otherwise, at the end of its boot script, it gives the card
    // to the CE's own operating system and drivers, which it starts.
    bool scriptedTransport = false;
    // Times the firmware takes.
    sim::TimeNs restartTime = 5 * sim::kNsPerSec;      // from a restart to the next power-on
    sim::TimeNs suspendTime = 5 * sim::kNsPerMs;       // a suspend with memory kept, to the resume
    sim::TimeNs moduleRunTime = 20 * sim::kNsPerMs;    // an executed platform module runs so long
    sim::TimeNs startupTimeout = 60 * sim::kNsPerSec;  // the version report's wait for CeStartup
    // The CE transport's compared stream: a transaction from the CE pair every interval (0: none),
    // with this many data1 bytes, to this client of the IOPs.
    sim::TimeNs streamInterval = 0;
    ULONG streamBytes = 64;
    ULONG streamClient = 40;
    ULONG streamPort = 0;  // 0: the CE pair's compared stream; 1, 2: this CE alone, through that port
    // Damage to the stream's transactions while set: "none", "bad-header" (a header byte
    // changed after sealing), "bad-body" (a wrong body checksum), "skip" (a sequence number
    // skipped), "kind-N" (kind N), "long-header" (a PacketHeader length 8 past the message).
    std::string streamFault = "none";
    // The rest of the CE transport's traffic (traffic.cpp). The stream's source client names the
    // credit class of its transactions (13 SCSI, 11 Ethernet, any other general); every Nth of
    // them goes discardable (0: none).
    ULONG streamSource = CLIENT_ID_CE_FIRMWARE;
    ULONG streamDiscardEvery = 0;
    // Credited transactions of the CE pair per second in each class (0: none), each to client 41
    // of the IOPs, their sizes in turn small, medium and large; kept going once the CE holds
    // credits.
    ULONG dataWorkload = 0;
    // Credits the CE holds from power-on, by class (SCSI, Ethernet, general) and size (small,
    // medium, large), and the capacity (body bytes) of each size's buffers at the IOPs.
    std::array<std::array<ULONG, 3>, 3> credits{};
    std::array<std::array<ULONG, 3>, 3> creditSizes{{{768, 4608, 66048}, {4608, 16896, 66048}, {768, 4608, 66048}}};
    // Priority messages every interval (0: none), through that port (0: every port that is up),
    // of that kind, body size and destination client, and their damage while set.
    sim::TimeNs priorityInterval = 0;
    ULONG priorityPort = 0;
    ULONG priorityKind = 2;
    ULONG priorityBytes = 16;
    ULONG priorityClient = 40;
    std::string priorityFault = "none";
    // The CEs' time of day (code 49) every interval while the CE runs (0: none), from the CE's
    // clock, which stands this far from the IOPs' (signed).
    sim::TimeNs timeOfDayInterval = 0;
    // The processor statistics (code 64) every interval while the CE runs (0: none).
    sim::TimeNs ceDataInterval = 0;
    // The CEs' system-management service: its first report (181026) this long after the
    // operating system starts (never: it does not report), then every interval (0: only once).
    sim::TimeNs serviceReportDelay = sim::kNsPerSec;
    bool serviceNeverReports = false;
    sim::TimeNs serviceReportInterval = 0;
    // After an orderly shutdown of the operating system (code 56), the HAL sends its HAL_RESET
    // record and restarts the CE this long after (never: the CE falls silent at code 56).
    sim::TimeNs halResetDelay = sim::kNsPerSec;
    bool halResetNever = false;
    std::int64_t clockOffsetNs = 0;
    // Scripted answers.
    ULONG moduleStatus = 0;    // result of CeModuleStatus
    ULONG linkRequestResult = 0;  // result answered to CeLinkRequest and CeLinkData (0 accepted)
    ULONG linkDataResult = 0;
    ULONG offerBoundIop = 0;   // non-zero: every offer is answered bound to this IOP id
    std::uint64_t offerBoundStamp = 0;
    // The running CE's answer to CeSynchRequest: CeSynchReady while all three words are 0, else
    // CeSynchRefused carrying them (hard reason bits, deferral reason bits, retry word).
    std::array<ULONG, 3> synchRefuse{};
    // The copy of a synchronisation: CeSynchProgress every interval, CeSynchDone after the time
    // per GB of the operating system's memory size (at least one interval).
    sim::TimeNs synchProgressInterval = 1 * sim::kNsPerSec;
    sim::TimeNs synchTimePerGb = 2 * sim::kNsPerSec;
    // The boot script and the relay messages sent after it (words 2-5 each).
    std::vector<BiosStep> bios;
    std::vector<std::array<ULONG, 4>> relays;
    // The CE's plain PCI functions from its next power-on (by default a display controller, a
    // network adapter and a SCSI controller).
    std::vector<PciFunctionSpec> pciFunctions;
    // Faults, by message code.
    std::map<ULONG, Fault> faults;

    Settings();  // the defaults, the default boot script included
};

// Applies one NAME=VALUE. `fromFile` lets a list setting add a line (a first list line in a file
// replaces the defaults' list); otherwise a list setting replaces the list with one line, or
// clears it when VALUE is empty. `listStarted` holds three flags: Bios, Relay, PciFunction.
// False with `error` saying why.
bool Apply(Settings& settings, const std::string& name, const std::string& value, std::string& error,
           bool* listStarted = nullptr);
// RunningIops other than 0 needs ScriptedTransport=1: false with `error` saying so.
bool ConsistentStart(const Settings& settings, std::string& error);
// Whether a damage setting's value is one the model knows (StreamFault, PriorityFault).
bool IsStreamFault(const std::string& value);
bool IsPriorityFault(const std::string& value);
// The management controller's fault as BmcFault writes it, and its reading.
std::string BmcFaultText(const platform::chipset::BmcSettings& bmc);
bool ParseBmcFault(const std::string& text, platform::chipset::BmcSettings& bmc);
// Whether NAME is a setting the model knows.
bool IsSetting(const std::string& name);
// The value NAME holds, as the settings file would write it (its canonical name first:
// "TimeOfDayInterval=1s", "Fault.45=differ"); empty for a name the model does not know.
std::string SettingText(const Settings& settings, const std::string& name);
// Reads a settings file; an error names the file and line. A missing file leaves the defaults.
bool ReadFile(const std::string& path, Settings& settings, std::string& error);
// The text of a settings file holding every setting at its default, each under a comment line.
std::string DefaultFileText();
// The same with the values `settings` holds (its Bios lines included).
std::string FileText(const Settings& settings);
// "4.2.69"; "late-250ms".
std::string StampText(const VersionStamp& stamp);
std::string FaultText(const Fault& fault);
bool ParseFault(const std::string& text, Fault& fault);

}  // namespace cemodel
