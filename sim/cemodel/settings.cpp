/*
 * Turns NAME=VALUE text into the fields of a Settings and back into text. Plain settings are rows
 * of two tables, each row pairing a parser with a printer, and Apply, SettingText, IsSetting and
 * FileText work from those same rows. The lists (Bios, Relay, PciFunction) and the Fault.CODE
 * entries have no row and are handled by name after the tables have been searched. ReadFile feeds
 * a file line by line through Apply, remembers which lists the file has begun, and checks settings
 * that depend on each other only after the last line. A row's parser writes its field only when
 * the whole value is accepted.
 */
#include "sim/cemodel/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/chipset/chipset.h"
#include "platform/hal/boot_options.h"
#include "sim/core/physical_memory.h"

namespace cemodel {

namespace {

// Names and keywords are compared in this form, which makes them free of case. The cast matters:
// std::tolower is undefined for a negative char.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Keeps the half-open range from b to e. Text of blanks alone moves b up to e and gives an empty
// string, which callers test for to find an empty value.
std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A number: hexadecimal with `hex` (0x optional), else decimal or 0x-prefixed hexadecimal.
bool ParseNumber(std::string text, std::uint64_t limit, std::uint64_t& out, bool hex = false) {
    // Blanks around the number are dropped here, so list parts and file values may be spaced
    // freely. `out` is written only on success.
    text = Trim(text);
    int base = hex ? 16 : 10;
    // The prefix is cut only when something follows it: "0x1F" becomes "1F" in base 16, which is
    // 31. A bare "0x" stays whole and is refused below, where strtoull stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text = text.substr(2);
        base = 16;
    }
    // strtoull would itself accept leading blanks and a sign, and would turn "-1" into the largest
    // 64-bit number. Asking for a digit first keeps those out. A letter in a decimal number passes
    // here but is refused below as unread text.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // errno catches a number beyond 64 bits, *end catches trailing text such as the "k" of "12k",
    // and the limit catches what is too large for the caller's field.
    if (errno != 0 || *end != '\0' || v > limit) return false;
    out = v;
    return true;
}

// The limit is the largest 32-bit value, so the cast loses nothing. Rows with a narrower range
// parse into a local number and test it before they touch the setting.
bool ParseU32(const std::string& text, ULONG& out, bool hex = false) {
    std::uint64_t v = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, v, hex)) return false;
    out = static_cast<ULONG>(v);
    return true;
}

// Reads a number with an optional fraction and a unit directly behind it, and gives nanoseconds:
// "1.5ms" is 1.5 times 1e6, so 1500000. No sign is accepted; ClockOffset takes its own sign off
// before it calls this.
bool ParseDuration(std::string text, sim::TimeNs& out) {
    text = Trim(text);
    // The unit starts at the first character that is neither digit nor dot. Exponents are
    // therefore not numbers here: "1e3" splits into "1" and the unknown unit "e3". A blank before
    // the unit is refused for the same reason.
    std::size_t unitAt = 0;
    while (unitAt < text.size() && (std::isdigit(static_cast<unsigned char>(text[unitAt])) || text[unitAt] == '.')) ++unitAt;
    if (unitAt == 0) return false;
    const std::string number = text.substr(0, unitAt);
    const std::string unit = text.substr(unitAt);
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // The scan above lets several dots through; strtod stops at the second one of "1.2.3", and the
    // comparison of `end` with the number's end refuses it. A lone dot converts nothing and fails
    // in the same way.
    if (errno != 0 || end != number.c_str() + number.size() || !std::isfinite(value) || value < 0) return false;
    double scale = 0;
    // A bare number means seconds, so "2" is 2000000000 ns. Note that "m" is minutes and "ms"
    // milliseconds.
    if (unit.empty() || unit == "s") scale = 1e9;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "us") scale = 1e3;
    else if (unit == "ns") scale = 1;
    else if (unit == "m") scale = 60e9;
    else return false;
    // Tested before the rounding, because llround has no defined result for a value that does not
    // fit its type.
    if (value * scale > 1e15) return false;  // about eleven days: more than any run
    // Rounds to the nearest nanosecond instead of cutting off: "1.7ns" gives 2.
    out = static_cast<sim::TimeNs>(std::llround(value * scale));
    return true;
}

// Takes the largest of seconds and milliseconds that divides the time evenly, else microseconds.
// 2000000000 prints as "2s", 1500000000 as "1500ms" and zero as "0s". The text has no fraction and
// uses units ParseDuration knows.
std::string DurationText(sim::TimeNs t) {
    char text[32];
    if (t % sim::kNsPerSec == 0) std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(t / sim::kNsPerSec));
    else if (t % sim::kNsPerMs == 0) std::snprintf(text, sizeof text, "%llums", static_cast<unsigned long long>(t / sim::kNsPerMs));
    else std::snprintf(text, sizeof text, "%lluus", static_cast<unsigned long long>(t / sim::kNsPerUs));
    return text;
}

// Prints the 0x prefix so that the text is read back in base 16 even by rows that take decimal
// numbers by default.
std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// Takes exactly three parts, such as "5.0.2195". The bounds are those of the types cast to below:
// one byte each for major and minor, two bytes for the build. An empty part, as in "1..3", fails
// in ParseU32.
bool ParseStamp(const std::string& text, VersionStamp& out) {
    std::istringstream in(Trim(text));
    std::string part;
    std::vector<ULONG> parts;
    while (std::getline(in, part, '.')) {
        ULONG v = 0;
        if (!ParseU32(part, v)) return false;
        parts.push_back(v);
    }
    if (parts.size() != 3 || parts[0] > 255 || parts[1] > 255 || parts[2] > 65535) return false;
    out = VersionStamp::Product(static_cast<UCHAR>(parts[0]), static_cast<UCHAR>(parts[1]), static_cast<USHORT>(parts[2]));
    return true;
}

// Cuts the text at each separator and trims the parts. Empty text gives no parts at all, so
// callers that ask for a fixed count refuse it.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) out.push_back(Trim(part));
    // std::getline reports no empty field after a final separator. Adding it makes "1,2," three
    // parts with an empty last one, which the number parser then refuses, where otherwise it would
    // count as two good parts.
    if (!text.empty() && text.back() == by) out.push_back("");
    return out;
}

// One scalar setting: how to set it from text and how to print it.
struct Scalar {
    // Matched without regard to case, but printed as spelled here. It must be unique over both
    // tables, since the search stops at the first match.
    const char* name;
    // Serves twice: FileText writes it as the line above the setting, and Apply puts it into the
    // message for a bad value. It has to stay on one line, because only its start gets the comment
    // sign.
    const char* comment;
    // Returns false for a value it refuses and leaves the setting as it was; Apply turns that into
    // the error text.
    std::function<bool(Settings&, const std::string&)> set;
    // Prints the value in the notation that `set` reads, because FileText writes it into a file
    // meant to be read again.
    std::function<std::string(const Settings&)> get;
};

// `hex` decides only how the value is printed. The parser is called without it, so an unprefixed
// number is decimal even for such a row: Flags=10 stores ten and prints as 0xA, which reads back
// as ten.
Scalar U32(const char* name, const char* comment, ULONG Settings::*field, bool hex = false) {
    return Scalar{name, comment, [field](Settings& s, const std::string& v) { return ParseU32(v, s.*field); },
                  [field, hex](const Settings& s) { return hex ? Hex(s.*field) : std::to_string(s.*field); }};
}
// The field holds nanoseconds whatever unit the text used, so a value may come back in another
// unit: "1000ms" prints as "1s".
Scalar Time(const char* name, const char* comment, sim::TimeNs Settings::*field) {
    return Scalar{name, comment, [field](Settings& s, const std::string& v) { return ParseDuration(v, s.*field); },
                  [field](const Settings& s) { return DurationText(s.*field); }};
}
// Makes a row for a three-part version. StampText prints the parts in decimal, in the order
// ParseStamp expects them.
Scalar Stamp(const char* name, const char* comment, VersionStamp Settings::*field) {
    return Scalar{name, comment, [field](Settings& s, const std::string& v) { return ParseStamp(v, s.*field); },
                  [field](const Settings& s) { return StampText(s.*field); }};
}

// Built at the first call and kept for the rest of the run, so pointers to its rows stay valid.
// The order of the rows is the order of the lines FileText writes.
const std::vector<Scalar>& Scalars() {
    static const std::vector<Scalar> table = {
        U32("ReadyVersion", "report version of the ready message (CeReady word 2, the ready record's BIOS word)", &Settings::readyVersion),
        Time("KeepaliveInterval", "keep-alive interval while the CE waits to be booted", &Settings::keepaliveInterval),
        Time("StreamInterval", "compared stream: a transaction from the CE pair every interval (0: none)", &Settings::streamInterval),
        U32("StreamBytes", "compared stream: data1 bytes of each transaction", &Settings::streamBytes),
        U32("StreamClient", "compared stream: the IOPs' client the transactions are for", &Settings::streamClient),
        Scalar{"StreamPort", "stream: 0 the CE pair's compared stream; 1 or 2 this CE alone through that port",
               [](Settings& s, const std::string& v) {
                   // Parsed into a local first, so that an out-of-range port such as 3 leaves the
                   // old one in place. The other bounded rows work the same way.
                   ULONG port = 0;
                   if (!ParseU32(v, port) || port > 2) return false;
                   s.streamPort = port;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.streamPort); }},
        Scalar{"StreamFault", "compared stream: damage while set (none, bad-header, bad-body, skip, repeat, kind-N, "
                              "long-header, bad-lengths, short, too-large, no-credit, wrong-nibble, wrong-command, priority-request)",
               [](Settings& s, const std::string& v) {
                   const bool ok = IsStreamFault(v);
                   if (ok) s.streamFault = v;
                   return ok;
               },
               [](const Settings& s) { return s.streamFault; }},
        Time("TimeOfDayInterval", "the CEs' time of day (code 49) every interval while the CE runs (0: none)",
             &Settings::timeOfDayInterval),
        Time("CeDataInterval", "the processor statistics (code 64) every interval while the CE runs (0: none)",
             &Settings::ceDataInterval),
        Scalar{"ServiceReportDelay", "the CEs' system-management service reports (181026) this long after the CE "
                                     "operating system starts (never: it does not report)",
               [](Settings& s, const std::string& v) {
                   // "never" is kept as a flag beside the delay and leaves the delay alone. A
                   // duration sets the delay and clears the flag, so the later of two values wins
                   // whichever kind it is.
                   if (Trim(v) == "never") {
                       s.serviceNeverReports = true;
                       return true;
                   }
                   sim::TimeNs t = 0;
                   if (!ParseDuration(v, t)) return false;
                   s.serviceReportDelay = t;
                   s.serviceNeverReports = false;
                   return true;
               },
               [](const Settings& s) { return s.serviceNeverReports ? std::string("never") : DurationText(s.serviceReportDelay); }},
        Time("ServiceReportInterval", "the CEs' system-management service reports again every interval (0: only once)",
             &Settings::serviceReportInterval),
        Scalar{"HalResetDelay", "after an orderly shutdown of the CE operating system (code 56) the HAL sends its "
                                "HAL_RESET record (reset kind 2) and restarts the CE this long after (never: the CE "
                                "stays silent)",
               [](Settings& s, const std::string& v) {
                   // The flag is needed because zero is a valid delay. ArmHalReset looks at it
                   // first and leaves the reset unarmed when it is set, without reading the delay.
                   if (Trim(v) == "never") {
                       s.halResetNever = true;
                       return true;
                   }
                   sim::TimeNs t = 0;
                   if (!ParseDuration(v, t)) return false;
                   s.halResetDelay = t;
                   s.halResetNever = false;
                   return true;
               },
               [](const Settings& s) { return s.halResetNever ? std::string("never") : DurationText(s.halResetDelay); }},
        Scalar{"ClockOffset", "the CE's clock apart from the IOPs': +DURATION or -DURATION (0: none)",
               [](Settings& s, const std::string& v) {
                   // The sign is noted and cut off, since ParseDuration knows none: "-250ms"
                   // parses as 250000000 and is stored as -250000000. Only one sign is removed, so
                   // "+-5s" is refused, and a sign alone leaves empty text, which is refused too.
                   const std::string t = Trim(v);
                   const bool back = !t.empty() && t[0] == '-';
                   sim::TimeNs amount = 0;
                   if (!ParseDuration(!t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t, amount)) return false;
                   s.clockOffsetNs = back ? -static_cast<std::int64_t>(amount) : static_cast<std::int64_t>(amount);
                   return true;
               },
               [](const Settings& s) {
                   const std::int64_t o = s.clockOffsetNs;
                   // The magnitude is printed behind a sign of its own, as DurationText has no
                   // notation for negative times. Zero comes out as "+0s", which the parser above
                   // accepts.
                   return (o < 0 ? "-" : "+") + DurationText(static_cast<sim::TimeNs>(o < 0 ? -o : o));
               }},
        U32("Flags", "ready record: flags word", &Settings::flags, true),
        Scalar{"MemorySizeKb", "ready record: memory size in KB as the BIOS counts it, and the size of the CE's "
                               "physical memory from its next power-on (a multiple of 4096 from 8192 to 1048576)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   // Widened to 64 bits before the multiplication: 4194304 KB times 1024 is 2 to
                   // the power 32, which would wrap to 0 in 32 bits and be judged as another size.
                   // PhysicalMemory has the say on which sizes are valid.
                   if (!ParseU32(v, n) || !sim::PhysicalMemory::ValidSize(ULONGLONG{n} * 1024)) return false;
                   s.memorySizeKb = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.memorySizeKb); }},
        Scalar{"Chipset", "the CE machine's chipset from its next power-on: Rowanmere (440GX host bridge, PIIX4 "
                          "south bridge and the card), or in the host bridge's place the memory controller 440BX, "
                          "440LX, 440FX, 450NX, 450GX, RCC1, RCC2, RCC3 or RCC2_HE (platform/chipset/chipset.md)",
               [](Settings& s, const std::string& v) {
                   // The lookup gives an empty optional for an unknown name, and the chipset set
                   // before then stays.
                   const auto chipset = platform::chipset::ChipsetByName(Trim(v));
                   if (chipset) s.chipset = *chipset;
                   return chipset.has_value();
               },
               [](const Settings& s) { return std::string(platform::chipset::ChipsetName(s.chipset)); }},
        U32("ConfigurationWord", "ready record: configuration word", &Settings::configurationWord, true),
        Stamp("ZicModuleVersion", "ready record: version of the ZIC module (major.minor.build)", &Settings::zicModuleVersion),
        Stamp("FpgaVersion", "ready record: version of the ZIC card's FPGA", &Settings::fpgaVersion),
        Stamp("BiosVersion", "ready record: version of the ZIC BIOS", &Settings::biosVersion),
        Stamp("MicrocodeVersion", "ready record: version of the ZIC card's microcode", &Settings::microcodeVersion),
        Stamp("ZicApiVersion", "ready record: version of the ZIC adapter library", &Settings::zicApiVersion),
        U32("W92", "ready record: hardware word W92", &Settings::w92, true),
        Scalar{"W96", "ready record: hardware words W96-W116, six hexadecimal numbers",
               [](Settings& s, const std::string& v) {
                   // Each part is read as hexadecimal with or without 0x, unlike the rows made by
                   // U32: here "10" is sixteen.
                   const auto parts = Split(v, ',');
                   if (parts.size() != 6) return false;
                   // Gathered in a local array and copied at the end, so that a bad sixth number
                   // does not leave the first five changed.
                   std::array<ULONG, 6> w{};
                   for (std::size_t i = 0; i < 6; ++i) {
                       if (!ParseU32(parts[i], w[i], true)) return false;
                   }
                   s.w96 = w;
                   return true;
               },
               [](const Settings& s) {
                   std::string out;
                   // `out` is empty only before the first word, so commas go between the words and
                   // none leads or trails.
                   for (ULONG w : s.w96) out += (out.empty() ? "" : ",") + Hex(w);
                   return out;
               }},
        U32("W120", "ready record: hardware word W120", &Settings::w120, true),
        U32("W124", "ready record: hardware word W124", &Settings::w124, true),
        Scalar{"ProcessorCount", "ready record: processor count (1-4; one entry each), and the CE machine's "
                                 "processors from its next power-on",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   // Bounded by the entries the ready record has room for, because each processor
                   // gets one; zero processors are refused as well.
                   if (!ParseU32(v, n) || n < 1 || n > CeReadyReport::kProcessorEntries) return false;
                   s.processorCount = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.processorCount); }},
        U32("ProcessorSignature", "ready record: each processor's signature", &Settings::processorSignature, true),
        U32("ProcessorFeatures", "ready record: each processor's feature flags", &Settings::processorFeatures, true),
        U32("ProcessorSpeed", "ready record: each processor's speed in MHz; the CE processor's clock rate",
            &Settings::processorSpeedMhz),
        Scalar{"Cpi", "the CE processor's clocks per guest instruction (1-16)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   if (!ParseU32(v, n) || n < 1 || n > 16) return false;
                   s.cpi = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.cpi); }},
        Scalar{"IdleCallUs", "the guest idle routine's step in microseconds (0-1000; 0: to the next event)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   if (!ParseU32(v, n) || n > 1000) return false;
                   s.idleCallUs = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.idleCallUs); }},
        Scalar{"Mode", "the CE's mode as its HAL gives it: ordinary, single (single-processor lockstep) or dual "
                       "(dual-processor lockstep)",
               [](Settings& s, const std::string& v) {
                   const std::string m = Lower(Trim(v));
                   // Stored as 0, 1 or 2, and the printer below must keep the same mapping. A word
                   // outside the three leaves the mode unchanged.
                   if (m == "ordinary") s.mode = 0;
                   else if (m == "single") s.mode = 1;
                   else if (m == "dual") s.mode = 2;
                   else return false;
                   return true;
               },
               [](const Settings& s) { return std::string(s.mode == 1 ? "single" : s.mode == 2 ? "dual" : "ordinary"); }},
        Scalar{"BootOptions", "the CE's boot options, NAME or NAME=VALUE separated by spaces (empty: none)",
               [](Settings& s, const std::string& v) {
                   std::string why;
                   const std::string line = Trim(v);
                   // The reason in `why` is lost here, because a row's parser can answer only yes
                   // or no. Apply asks the same check again to get the reason for its message.
                   if (!platform::hal::ValidBootOptions(line, why)) return false;
                   s.bootOptions = line;
                   return true;
               },
               [](const Settings& s) { return s.bootOptions; }},
        U32("QiDebugFlags", "the quantum debug flags the CE's HAL hands out (HalVlxGetQiDebugParms)", &Settings::qiDebugFlags,
            true),
        Scalar{"SkidMax", "the most instructions the CE processor retires between a counter's overflow and "
                          "its interrupt entry (0-63)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   if (!ParseU32(v, n) || n > 63) return false;
                   s.skidMax = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.skidMax); }},
        Scalar{"OwnSkidOnJoin", "1: a CE that joins its twin, taking the twin's software state, keeps its own skid generator; 0: it "
                                "takes the twin's, and both draw the same skids from then on",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   if (!ParseU32(v, n) || n > 1) return false;
                   s.ownSkidOnJoin = n == 1;
                   return true;
               },
               [](const Settings& s) { return std::string(s.ownSkidOnJoin ? "1" : "0"); }},
        Scalar{"Bmc", "the CE's management controller behind its SMIC interface: on or off (absent)",
               [](Settings& s, const std::string& v) {
                   const std::string m = Lower(Trim(v));
                   if (m != "on" && m != "off") return false;
                   // Bmc, BmcFault and BmcFaultCommand set different members of the one `bmc`
                   // structure. None of them resets the others, so their lines may come in any
                   // order.
                   s.bmc.present = m == "on";
                   return true;
               },
               [](const Settings& s) { return std::string(s.bmc.present ? "on" : "off"); }},
        Scalar{"BmcFault", "the management controller's fault: none, busy, slow-N (N polls), cc-XX, short, long-N "
                           "(N bytes), netfn-XX, write-fails",
               [](Settings& s, const std::string& v) { return ParseBmcFault(v, s.bmc); },
               [](const Settings& s) { return BmcFaultText(s.bmc); }},
        Scalar{"BmcFaultCommand", "the one command the management controller's fault strikes (hex; 0: every command)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   // Read as hexadecimal even without 0x, so "20" means 0x20. The bound keeps it
                   // to one byte.
                   if (!ParseU32(v, n, true) || n > 0xFF) return false;
                   s.bmc.command = n;
                   return true;
               },
               [](const Settings& s) { return Hex(s.bmc.command); }},
        U32("OsMemorySizeKb", "version report: memory size in KB as the CE's operating system counts it",
            &Settings::osMemorySizeKb),
        U32("OsProcessorCount", "version report: processor count", &Settings::osProcessorCount),
        Scalar{"ScriptedTransport", "0: the CE runs its own operating system and drivers once booted; 1: the model plays "
                                    "the CE transport (client 27) as a script and starts no operating system",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   if (!ParseU32(v, n) || n > 1) return false;
                   s.scriptedTransport = n == 1;
                   return true;
               },
               [](const Settings& s) { return std::string(s.scriptedTransport ? "1" : "0"); }},
        Scalar{"RunningIops", "0: power on and wait to be booted; 1, 2 or 3: start running with that set of IOPs "
                              "(ScriptedTransport=1 only)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   // Only the range is checked here. Whether ScriptedTransport allows a value
                   // other than 0 is left to ConsistentStart, since in a file the two lines may
                   // stand in either order.
                   if (!ParseU32(v, n) || n > 3) return false;
                   s.runningIops = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.runningIops); }},
        Time("RestartTime", "time from a restart of the CE to its next power-on", &Settings::restartTime),
        Time("SuspendTime", "time a CE suspended with its memory kept stays down before it resumes through its reset path",
             &Settings::suspendTime),
        Time("ModuleRunTime", "time an executed platform module runs before its status goes out", &Settings::moduleRunTime),
        Time("StartupTimeout", "wait for CeStartup after the version report; then the CE restarts", &Settings::startupTimeout),
        U32("ModuleStatus", "result the CeModuleStatus of an executed module carries (0 success)", &Settings::moduleStatus,
            true),
        U32("LinkRequestResult", "result answered to each CeLinkRequest of a merging IOP (0 accepted)",
            &Settings::linkRequestResult, true),
        U32("LinkDataResult", "result answered to CeLinkData, the joining IOP's credits (0 accepted)",
            &Settings::linkDataResult, true),
        U32("OfferBoundIop", "0: answer offers as the binding says; else answer every offer bound to this IOP id",
            &Settings::offerBoundIop),
        Scalar{"SynchRefuse", "the running CE's answer to CeSynchRequest: HARD,DEFERRAL,RETRY (0,0,0 answers ready)",
               [](Settings& s, const std::string& v) {
                   const auto parts = Split(v, ',');
                   if (parts.size() != 3) return false;
                   // Collected first and stored whole, as for W96, so a refused list leaves the
                   // earlier answer intact.
                   std::array<ULONG, 3> w{};
                   for (std::size_t i = 0; i < 3; ++i) {
                       if (!ParseU32(parts[i], w[i], true)) return false;
                   }
                   s.synchRefuse = w;
                   return true;
               },
               [](const Settings& s) {
                   std::string out;
                   for (ULONG w : s.synchRefuse) out += (out.empty() ? "" : ",") + Hex(w);
                   return out;
               }},
        Time("SynchProgressInterval", "a synchronisation's CeSynchProgress interval", &Settings::synchProgressInterval),
        Time("SynchTimePerGb", "a synchronisation's copy time per GB of the operating system's memory",
             &Settings::synchTimePerGb),
        Scalar{"OfferBoundStamp", "the time stamp of the scripted bound answer (64 bits)",
               [](Settings& s, const std::string& v) { return ParseNumber(v, ~0ull, s.offerBoundStamp); },
               [](const Settings& s) { return std::to_string(s.offerBoundStamp); }},
    };
    return table;
}

// Three numbers, one per size (small, medium, large).
Scalar Sizes(const char* name, const char* comment, int classIndex, std::array<std::array<ULONG, 3>, 3> Settings::*field) {
    // Makes a row for one credit class out of a table of three: classIndex 0 is SCSI, 1 Ethernet
    // and 2 general. The member pointer chooses between the credits and the buffer sizes, so the
    // six rows share this code. Credits.Ethernet=4,2,1 replaces credits[1] with small 4, medium 2
    // and large 1 and leaves the other two classes alone.
    return Scalar{name, comment,
                  [classIndex, field](Settings& s, const std::string& v) {
                      const auto parts = Split(v, ',');
                      if (parts.size() != 3) return false;
                      std::array<ULONG, 3> n{};
                      for (std::size_t i = 0; i < 3; ++i) {
                          if (!ParseU32(parts[i], n[i])) return false;
                      }
                      (s.*field)[static_cast<std::size_t>(classIndex)] = n;
                      return true;
                  },
                  [classIndex, field](const Settings& s) {
                      const auto& n = (s.*field)[static_cast<std::size_t>(classIndex)];
                      return std::to_string(n[0]) + "," + std::to_string(n[1]) + "," + std::to_string(n[2]);
                  }};
}

// The CE transport's traffic beyond the stream's rate and size.
const std::vector<Scalar>& TrafficScalars() {
    // Kept and searched like the first table, and searched after it. Its rows therefore follow the
    // first table's in the text that FileText writes.
    static const std::vector<Scalar> table = {
        U32("StreamSource", "stream: source client of its transactions, naming their credit class (13 SCSI, 11 Ethernet, "
                            "other general)", &Settings::streamSource),
        U32("StreamDiscardEvery", "compared stream: every Nth transaction goes discardable (0: none)",
            &Settings::streamDiscardEvery),
        U32("DataWorkload", "credited transactions of the CE pair per second in each class, in turn small, medium and "
                            "large (0: none)", &Settings::dataWorkload),
        Sizes("Credits.Scsi", "credits the CE holds from power-on: SCSI class, small,medium,large", 0, &Settings::credits),
        Sizes("Credits.Ethernet", "credits the CE holds from power-on: Ethernet class, small,medium,large", 1,
              &Settings::credits),
        Sizes("Credits.General", "credits the CE holds from power-on: general class, small,medium,large", 2,
              &Settings::credits),
        Sizes("CreditSizes.Scsi", "body bytes of the IOPs' SCSI buffers, small,medium,large", 0, &Settings::creditSizes),
        Sizes("CreditSizes.Ethernet", "body bytes of the IOPs' Ethernet buffers, small,medium,large", 1,
              &Settings::creditSizes),
        Sizes("CreditSizes.General", "body bytes of the IOPs' general buffers, small,medium,large", 2, &Settings::creditSizes),
        Time("PriorityInterval", "priority messages: one every interval (0: none)", &Settings::priorityInterval),
        Scalar{"PriorityPort", "priority messages: 0 through every port that is up; 1 or 2 through that port alone",
               [](Settings& s, const std::string& v) {
                   ULONG port = 0;
                   if (!ParseU32(v, port) || port > 2) return false;
                   s.priorityPort = port;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.priorityPort); }},
        U32("PriorityKind", "priority messages: packet kind", &Settings::priorityKind),
        Scalar{"PriorityBytes", "priority messages: body bytes (at most 984)",
               [](Settings& s, const std::string& v) {
                   ULONG n = 0;
                   // The same bound that CheckIncoming in receive.cpp puts on the body of a
                   // priority message; there it is a constant of its own, so a change here does
                   // not reach it.
                   if (!ParseU32(v, n) || n > 984) return false;
                   s.priorityBytes = n;
                   return true;
               },
               [](const Settings& s) { return std::to_string(s.priorityBytes); }},
        U32("PriorityClient", "priority messages: the IOPs' client they are for", &Settings::priorityClient),
        Scalar{"PriorityFault", "priority messages: damage while set (none, bad-header, long-header, kind-N, zero-length)",
               [](Settings& s, const std::string& v) {
                   const bool ok = IsPriorityFault(v);
                   if (ok) s.priorityFault = v;
                   return ok;
               },
               [](const Settings& s) { return s.priorityFault; }},
    };
    return table;
}

// Looks through both tables row by row and ignores case, but does not trim; Apply and SettingText
// pass a trimmed name. The pointer stays valid because the tables are static. A null answer does
// not yet mean an unknown name: callers go on to the lists and the faults.
const Scalar* FindScalar(const std::string& name) {
    for (const auto* table : {&Scalars(), &TrafficScalars()}) {
        for (const Scalar& s : *table) {
            if (Lower(s.name) == Lower(name)) return &s;
        }
    }
    return nullptr;
}

bool IsKindFault(const std::string& v) {
    ULONG kind = 0;
    // rfind with position 0 tests for a prefix only. The digits after "kind-" must form a whole
    // 32-bit number, so "kind-9" passes while "kind-" and "kind-x" do not.
    return v.rfind("kind-", 0) == 0 && ParseU32(v.substr(5), kind);
}

// Takes INT,AX,BX,CX,DX and an optional ES, all hexadecimal with or without 0x.
// "13,0201,7C00,0001,0080" gives interrupt 0x13 with ES 0. `step` is written only when every part
// is accepted.
bool ParseBios(const std::string& value, BiosStep& step) {
    const auto parts = Split(value, ',');
    if (parts.size() != 5 && parts.size() != 6) return false;
    // The zeros stand in for an ES that was left out; the other five are always overwritten.
    ULONG v[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!ParseU32(parts[i], v[i], true)) return false;
    }
    // The interrupt must fit one byte, BX and ES 16 bits. AX, CX and DX may use all 32 bits.
    if (v[0] > 0xFF || v[2] > 0xFFFF || v[5] > 0xFFFF) return false;
    step = BiosStep{v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

// Writes the words as it goes, so after a failure some of them may already be changed. Apply
// passes a local array and adds it to the list only on success.
bool ParseRelay(const std::string& value, std::array<ULONG, 4>& words) {
    const auto parts = Split(value, ',');
    if (parts.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!ParseU32(parts[i], words[i], true)) return false;
    }
    return true;
}

bool ParsePciFunction(const std::string& value, PciFunctionSpec& f) {
    const auto parts = Split(value, ',');
    if (parts.size() != 3) return false;
    ULONG v[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!ParseU32(parts[i], v[i], true)) return false;
    }
    // A class code has three bytes and the ids two. Vendor 0xFFFF is refused because on PCI that
    // value, read from configuration space, means that no device is there.
    if (v[0] > 0xFFFFFF || v[1] > 0xFFFF || v[2] > 0xFFFF || v[1] == 0xFFFF) return false;
    f = PciFunctionSpec{v[0], v[1], v[2]};
    return true;
}

// Fixed widths give 22 characters for values within ParsePciFunction's bounds, such as
// 0x030000,0x5643,0x0301, so the buffer has room to spare.
std::string PciFunctionText(const PciFunctionSpec& f) {
    char text[40];
    std::snprintf(text, sizeof text, "0x%06X,0x%04X,0x%04X", static_cast<unsigned>(f.classCode), static_cast<unsigned>(f.vendorId),
                  static_cast<unsigned>(f.deviceId));
    return text;
}

std::string BiosText(const BiosStep& b) {
    std::string out = Hex(b.interrupt) + "," + Hex(b.ax) + "," + Hex(b.bx) + "," + Hex(b.cx) + "," + Hex(b.dx);
    // ES is printed only when it is not zero; ParseBios fills in zero for a missing one, so the
    // shorter form reads back as the same step.
    if (b.es != 0) out += "," + Hex(b.es);
    return out;
}

}  // namespace

// Gives the two lists their defaults, which the first Bios or PciFunction line of a file replaces.
// The second disk request continues where the first one ends: a sector of 512 bytes (0x200) from
// 0x7C00 fills memory up to 0x7E00.
Settings::Settings() {
    // Sector 0 of the boot disk to 0000:7C00, sectors 1-4 behind it, one keyboard call, then the
    // configuration tree's size and the tree itself to 2000:0000.
    bios = {
        {0x13, 0x0201, 0x7C00, 0x0001, 0x0080, 0},
        {0x13, 0x0204, 0x7E00, 0x0002, 0x0080, 0},
        {0x16, 0x0100, 0, 0, 0, 0},
        {0x99, 0x0100, 0, 0, 0, 0},
        {0x99, 0x0200, 0, 0, 0, 0x2000},
    };
    // A display controller, a network adapter and a SCSI controller of the project's own vendor id.
    pciFunctions = {{0x030000, 0x5643, 0x0301}, {0x020000, 0x5643, 0x0201}, {0x010000, 0x5643, 0x0101}};
}

// Prints the form ParseStamp reads, with each part in decimal and without leading zeros.
std::string StampText(const VersionStamp& s) {
    return std::to_string(s.majorVersion) + "." + std::to_string(s.minorVersion) + "." + std::to_string(s.build);
}

// Writes the words ParseFault accepts, so the two must change together. Late and Code carry an
// argument behind the hyphen: 2000000000 ns prints as "late-2s".
std::string FaultText(const Fault& f) {
    switch (f.kind) {
        case FaultKind::None: return "none";
        case FaultKind::Late: return "late-" + DurationText(f.late);
        case FaultKind::Silent: return "silent";
        case FaultKind::BadChecksum: return "bad-checksum";
        case FaultKind::Short: return "short";
        case FaultKind::Code: return "code-" + std::to_string(f.code);
        case FaultKind::Duplicate: return "duplicate";
        case FaultKind::Differ: return "differ";
    }
    // Reached only for a kind that matches none of the cases.
    return "none";
}

// Works on a local Fault and copies it out at the end, so a refused text leaves the caller's fault
// alone. The text is lowered as a whole, units included. "late-2s" gives the kind Late with
// 2000000000 ns, and "code-7" the kind Code with 7.
bool ParseFault(const std::string& raw, Fault& fault) {
    const std::string text = Lower(Trim(raw));
    Fault f;
    if (text == "none") f.kind = FaultKind::None;
    else if (text == "silent") f.kind = FaultKind::Silent;
    else if (text == "bad-checksum") f.kind = FaultKind::BadChecksum;
    else if (text == "short") f.kind = FaultKind::Short;
    else if (text == "duplicate") f.kind = FaultKind::Duplicate;
    else if (text == "differ") f.kind = FaultKind::Differ;
    else if (text.rfind("late-", 0) == 0) {
        f.kind = FaultKind::Late;
        if (!ParseDuration(text.substr(5), f.late)) return false;
    } else if (text.rfind("code-", 0) == 0) {
        f.kind = FaultKind::Code;
        // A code has to fit one byte; 256 and above are refused.
        if (!ParseU32(text.substr(5), f.code) || f.code > 255) return false;
    } else {
        return false;
    }
    fault = f;
    return true;
}

// Accepts the fixed words and any kind-N. A new word has to be added here before the StreamFault
// row takes it, and that row's comment lists the words for the user.
bool IsStreamFault(const std::string& v) {
    for (const char* known : {"none", "bad-header", "bad-body", "skip", "repeat", "long-header", "bad-lengths", "short",
                              "too-large", "no-credit", "wrong-nibble", "wrong-command", "priority-request"}) {
        if (v == known) return true;
    }
    return IsKindFault(v);
}

// A separate list, because priority messages know fewer kinds of damage than the stream.
// Zero-length occurs only here; kind-N is common to both.
bool IsPriorityFault(const std::string& v) {
    return v == "none" || v == "bad-header" || v == "long-header" || v == "zero-length" || IsKindFault(v);
}

// Answers for the name alone and looks at no value. It repeats the names that Apply handles
// outside the tables, so a new list must be entered here, in Apply and in SettingText.
bool IsSetting(const std::string& name) {
    const std::string n = Lower(name);
    if (FindScalar(name) != nullptr || n == "bios" || n == "relay" || n == "pcifunction") return true;
    ULONG code = 0;
    // Any code from 0 to 255 counts as a setting, whether or not a fault is set for it: "Fault.26"
    // passes and "Fault.256" does not.
    return n.rfind("fault.", 0) == 0 && ParseU32(n.substr(6), code) && code <= 255;
}

// Sets one setting, or fills `error` and returns false. `listStarted` is null for a single value
// given outside a file. For a file it points to three flags, in the order Bios, Relay,
// PciFunction, which the caller clears before the first line and hands in unchanged with each
// further one.
bool Apply(Settings& settings, const std::string& rawName, const std::string& value, std::string& error,
           bool* listStarted) {
    const std::string name = Trim(rawName);
    const std::string n = Lower(name);
    if (const Scalar* s = FindScalar(name)) {
        if (!s->set(settings, value)) {
            // Names the setting as the table spells it, whatever case the user typed, and adds the
            // row's comment as a hint to what is allowed.
            error = "bad value '" + Trim(value) + "' for " + s->name + " (" + s->comment + ")";
            std::string why;
            // Calls the check a second time only to fetch its reason, which the row's parser could
            // not pass on.
            if (n == "bootoptions" && !platform::hal::ValidBootOptions(Trim(value), why)) error += ": " + why;
            return false;
        }
        return true;
    }
    if (n == "pcifunction") {
        // As the other lists: from a file the first line replaces the defaults.
        const bool add = listStarted != nullptr && listStarted[2];
        if (listStarted != nullptr) listStarted[2] = true;
        if (!add) settings.pciFunctions.clear();
        // Outside a file an empty value has now done its work: the list is cleared. In a file the
        // empty value goes on to the parser, which finds no parts and reports it.
        if (Trim(value).empty() && listStarted == nullptr) return true;
        PciFunctionSpec f;
        if (!ParsePciFunction(value, f)) {
            error = "bad value '" + Trim(value) + "' for PciFunction (CLASS,VENDOR,DEVICE in hexadecimal: class up to 0xFFFFFF, "
                    "vendor below 0xFFFF, device up to 0xFFFF)";
            return false;
        }
        // Counted after the clearing above, so the limit applies to the functions taken from the
        // file so far and the defaults use up none of it.
        if (settings.pciFunctions.size() >= kMaxPciFunctions) {
            error = "too many PciFunction lines (at most " + std::to_string(kMaxPciFunctions) + ")";
            return false;
        }
        settings.pciFunctions.push_back(f);
        return true;
    }
    if (n == "bios" || n == "relay") {
        const bool isBios = n == "bios";
        // From a file, the first line of a list replaces the defaults and the next ones add;
        // elsewhere one value replaces the list (an empty value empties it).
        bool add = listStarted != nullptr && listStarted[isBios ? 0 : 1];
        // Set at the first line, so that later ones add. With five default steps and two Bios
        // lines, the first line clears the five and leaves one step, and the second makes it two.
        // Bios and Relay have a flag each, so their lines may be mixed.
        if (listStarted != nullptr) listStarted[isBios ? 0 : 1] = true;
        if (!add) {
            if (isBios) settings.bios.clear();
            else settings.relays.clear();
        }
        // As for PciFunction: an empty value outside a file ends here with an empty list, while in
        // a file it is refused by the parser.
        if (Trim(value).empty() && listStarted == nullptr) return true;
        if (isBios) {
            BiosStep step;
            if (!ParseBios(value, step)) {
                error = "bad value '" + Trim(value) + "' for Bios (INT,AX,BX,CX,DX[,ES] in hexadecimal)";
                return false;
            }
            settings.bios.push_back(step);
        } else {
            std::array<ULONG, 4> words{};
            if (!ParseRelay(value, words)) {
                error = "bad value '" + Trim(value) + "' for Relay (four hexadecimal words)";
                return false;
            }
            settings.relays.push_back(words);
        }
        return true;
    }
    ULONG code = 0;
    // The code may be written in decimal or with 0x, and both forms reach the same entry:
    // Fault.0x1A is Fault.26.
    if (n.rfind("fault.", 0) == 0 && ParseU32(n.substr(6), code) && code <= 255) {
        Fault f;
        if (!ParseFault(value, f)) {
            error = "bad value '" + Trim(value) + "' for " + name +
                    " (one of none, late-DURATION, silent, bad-checksum, short, code-N, duplicate, differ)";
            return false;
        }
        // "none" removes the entry, so a code that is missing from the map means no fault. A later
        // line in a file can take back an earlier one this way.
        if (f.kind == FaultKind::None) settings.faults.erase(code);
        else settings.faults[code] = f;
        return true;
    }
    // Names that match nothing above end here, among them a fault code above 255 or one that is
    // not a number.
    error = "unknown setting '" + name + "'";
    return false;
}

// Checks the one rule that joins two settings. Apply cannot do it, because it sees one setting at
// a time and the other may still follow. A caller that changes either setting by way of Apply has
// to ask here afterwards.
bool ConsistentStart(const Settings& settings, std::string& error) {
    if (settings.runningIops == 0 || settings.scriptedTransport) return true;
    error = "RunningIops=" + std::to_string(settings.runningIops) +
            " needs ScriptedTransport=1: a CE that runs without being booted has no operating system of its own";
    return false;
}

// Gives NAME=VALUE for a scalar or a fault and only a count for the lists, for example "Bios=5
// step(s)", which is meant for reading and is not accepted by Apply. An unknown name gives an
// empty string.
std::string SettingText(const Settings& settings, const std::string& rawName) {
    const std::string name = Trim(rawName);
    const std::string n = Lower(name);
    if (const Scalar* s = FindScalar(name)) return std::string(s->name) + "=" + s->get(settings);
    if (n == "bios") return "Bios=" + std::to_string(settings.bios.size()) + " step(s)";
    if (n == "relay") return "Relay=" + std::to_string(settings.relays.size()) + " message(s)";
    if (n == "pcifunction") return "PciFunction=" + std::to_string(settings.pciFunctions.size()) + " function(s)";
    ULONG code = 0;
    if (n.rfind("fault.", 0) == 0 && ParseU32(n.substr(6), code) && code <= 255) {
        const auto f = settings.faults.find(code);
        // Looks the code up with find, so asking about a fault adds no entry; a missing one prints
        // as "none".
        return "Fault." + std::to_string(code) + "=" + (f == settings.faults.end() ? std::string("none") : FaultText(f->second));
    }
    return "";
}

// A file that does not exist is no error and leaves the settings as they were. Lines take effect
// one by one, so after a failure the settings hold what the lines before the bad one set, and a
// caller that needs all or nothing should read into a copy.
bool ReadFile(const std::string& path, Settings& settings, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return true;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    // The flags belong to this one reading. A second file read into the same settings starts its
    // lists anew instead of adding to those of the first.
    bool listStarted[3] = {false, false, false};
    // The lines that last set RunningIops and ScriptedTransport: a conflict between them is the
    // later one's.
    unsigned runningLine = 0, scriptedLine = 0;
    std::string line;
    // The number rises for skipped lines too, so messages name the line as an editor counts it.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::size_t hash = line.find('#');
        // Everything from the first # is cut, also behind a value, so a value cannot contain that
        // character.
        if (hash != std::string::npos) line.erase(hash);
        if (Trim(line).empty()) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // Splits at the first equals sign only. BootOptions needs that: in BootOptions=DEBUG=1 the
        // name ends at the first sign and the value is "DEBUG=1".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = where + "expected NAME=VALUE";
            return false;
        }
        if (!Apply(settings, line.substr(0, eq), line.substr(eq + 1), error, listStarted)) {
            error = where + error;
            return false;
        }
        const std::string name = Lower(Trim(line.substr(0, eq)));
        // Noted only after Apply took the line, and overwritten by a repeated one, so it points at
        // the line whose value is in force.
        if (name == "runningiops") runningLine = number;
        if (name == "scriptedtransport") scriptedLine = number;
    }
    // The loop ends alike at the end of the file and at a read error; bad() tells the two apart,
    // so that a file read only in part is not taken as complete.
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!ConsistentStart(settings, error)) {
        error = path + ":" + std::to_string(std::max(runningLine, scriptedLine)) + ": " + error;
        return false;
    }
    return true;
}

std::string DefaultFileText() { return FileText(Settings{}); }

// Writes text for ReadFile: explanations stand behind # and are skipped, and each scalar comes out
// under its comment, in table order. DefaultFileText passes fresh Settings to get the defaults.
std::string FileText(const Settings& d) {
    std::string out =
        "# The CE's ZIC firmware model: one NAME=VALUE a line; a later line for a name replaces an\n"
        "# earlier one; Bios and Relay lines add a step each, in order (the first replaces the defaults).\n\n";
    for (const auto* table : {&Scalars(), &TrafficScalars()}) {
        for (const Scalar& s : *table) out += std::string("# ") + s.comment + "\n" + s.name + "=" + s.get(d) + "\n";
    }
    out += "# boot script: one BIOS request a line, INT,AX,BX,CX,DX[,ES] in hexadecimal; the reply's data\n"
           "# lands at ES:BX; each goes out after the reply to the one before\n";
    // Steps are written in the order they are held, which is the order of sending. On reading, the
    // first of these lines clears the defaults, so the steps do not pile up on top of them.
    for (const BiosStep& b : d.bios) out += "Bios=" + BiosText(b) + "\n";
    out += "# the CE's plain PCI functions beside its chipset and ZIC card: one a line, CLASS,VENDOR,DEVICE in\n"
           "# hexadecimal (a class code 0xBBSSPP), on bus 0 from device 10 on\n";
    for (const PciFunctionSpec& f : d.pciFunctions) out += "PciFunction=" + PciFunctionText(f) + "\n";
    out += "# relay messages sent after the boot script: four hexadecimal words each, for example\n"
           "# Relay=0x1,0x0,0x0,0x0\n";
    out += "# faults by message code: Fault.CODE= none, late-DURATION, silent, bad-checksum, short, code-N,\n"
           "# duplicate or differ; for example\n"
           "# Fault.26=late-2s\n";
    return out;
}

// The meaning of `value` depends on the fault: polls for slow, bytes for long, and a code printed
// in hexadecimal for cc and netfn. The other faults have no number and ignore it.
std::string BmcFaultText(const platform::chipset::BmcSettings& bmc) {
    using platform::chipset::BmcFault;
    switch (bmc.fault) {
    case BmcFault::None: return "none";
    case BmcFault::Busy: return "busy";
    case BmcFault::Slow: return "slow-" + std::to_string(bmc.value);
    case BmcFault::CompletionCode: return "cc-" + Hex(bmc.value);
    case BmcFault::Short: return "short";
    case BmcFault::Long: return "long-" + std::to_string(bmc.value);
    case BmcFault::NetFn: return "netfn-" + Hex(bmc.value);
    case BmcFault::WriteFails: return "write-fails";
    }
    return "none";
}

// Changes only the fault and its number; whether the controller is present and which command is
// struck stay as set. Nothing is written when the text is refused.
bool ParseBmcFault(const std::string& text, platform::chipset::BmcSettings& bmc) {
    using platform::chipset::BmcFault;
    const std::string t = Lower(Trim(text));
    // Tries one prefix and returns false if it does not match, so the calls can be chained with
    // ||. With hexadecimal on, "cc-c1" stores 0xC1; "slow-20" is read in decimal and stores 20.
    auto with = [&](const char* prefix, BmcFault kind, ULONG limit, bool hex) {
        const std::string p = prefix;
        if (t.rfind(p, 0) != 0) return false;
        ULONG n = 0;
        if (!ParseU32(t.substr(p.size()), n, hex) || n > limit) return false;
        bmc.fault = kind;
        bmc.value = n;
        return true;
    };
    if (t == "none" || t == "busy" || t == "short" || t == "write-fails") {
        bmc.fault = t == "none" ? BmcFault::None : t == "busy" ? BmcFault::Busy : t == "short" ? BmcFault::Short : BmcFault::WriteFails;
        // Clears the number of an earlier fault, so that none is left over from, say, a slow-20
        // set before.
        bmc.value = 0;
        return true;
    }
    // No prefix here begins another, so at most one call gets past its prefix test. If its number
    // is bad, the remaining calls fail as well and the whole text is refused.
    return with("slow-", BmcFault::Slow, 10000000, false) || with("cc-", BmcFault::CompletionCode, 0xFF, true) ||
           with("long-", BmcFault::Long, platform::chipset::kBmcMessageBytes, false) || with("netfn-", BmcFault::NetFn, 0xFF, true);
}

}  // namespace cemodel
