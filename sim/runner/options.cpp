/*
 * Turns the words of the command line and of scenario files into Action records, checks them
 * against a system's machines and links, and puts them on the world's clock. ParseOptions sends
 * the --at text and ReadScript's lines through ParseAction into one list, which keeps the order
 * they were given in. Parsing checks only form and values; CheckTargets and CheckInjections then
 * need the system's names and memory sizes, and belong before scheduling. The scheduling functions
 * walk the same list, each picking its own kinds of action, and queue callbacks that do the work
 * when the time or instruction count comes.
 */
#include "sim/runner/options.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "platform/zic/fabric.h"
#include "sim/net/network.h"
#include "sim/cemodel/ce_model.h"
#include "platform/nt/guest_runtime.h"
#include "src/cebusfilter/cebf_driver.h"
#include "src/ceplat/ceplat_state.h"
#include "src/cex/cex_state.h"

namespace vlxsim {

namespace {

constexpr const char* kMachineActions[] = {"power-off", "power-on", "restart", "crash", "shutdown"};
constexpr const char* kLinkActions[] = {"cut", "restore", "corrupt", "duplicate", "loss", "delay", "jitter"};

// Takes the arrays above as well as a vector of names, since std::begin and std::end serve both.
// The comparison is of the text, exact and case-sensitive, so "Cut" is not "cut".
bool IsOneOf(const std::string& word, const auto& list) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Used for the name lists in error messages, where an empty list reads "none" and does not leave
// the sentence hanging.
std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

}  // namespace

// Looks at the bare action word, so it holds only after ParseAction has cut off the value: "loss"
// is a link action, "loss=5" would not match.
bool Action::OnLink() const { return IsOneOf(what, kLinkActions); }

// The actions are spelled out here, in the arrays above and in ParseAction's "unknown action"
// message, and nothing ties the three together: a new action has to be added to each. The result
// is a string literal, so the caller frees nothing.
const char* Usage() {
    return "usage: vlxsim [--system DIR] [--seed N] [--until DURATION] [--at TIME:ACTION:TARGET]...\n"
           "              [--script FILE]... [--hash-trace N] [--keep] [--list] [--help]\n"
           "  --system DIR     run the system in DIR (made as the default system when DIR does not exist);\n"
           "                   without it, a default system in a temporary folder (under $TMPDIR, else /tmp),\n"
           "                   removed when vlxsim ends\n"
           "  --keep           without --system, keep the temporary folder (the machines' registries,\n"
           "                   event logs and debug.log files) when vlxsim ends\n"
           "  --seed N         seed of every choice the world makes by chance (default 1)\n"
           "  --until DURATION virtual time to run to (default 150s)\n"
           "  --at T:A:TARGET  at virtual time T do action A to TARGET, a machine or a link:\n"
           "                     machines: power-off, power-on, restart, crash, shutdown (orderly: the\n"
           "                       drivers' shutdown notification, then power off), clock=+DURATION or\n"
           "                       clock=-DURATION (the machine's system time moved by that much, as an\n"
           "                       operator setting its clock would)\n"
           "                     links:    cut, restore, corrupt (the next message each way),\n"
           "                       duplicate (the next message each way), loss=P (P per cent of the\n"
           "                       messages dropped from then on; loss=0 ends it), delay=DURATION (added\n"
           "                       latency from then on; delay=0 ends it), jitter=DURATION (every message\n"
           "                       delayed by a seeded amount up to DURATION, never overtaking the one\n"
           "                       before it; jitter=0 ends it)\n"
           "                     CEs:      model.NAME=VALUE (one setting of the CE's firmware model, as\n"
           "                       in its ce-model.txt: model.ReadyVersion=3, model.Fault.26=late-2s)\n"
           "                     IOPs:     request=CODE[,flags=N][,phy=N][,log=N][,type=N][,value=N]...\n"
           "                       (a system-management request to the IOP's monitor: CODE the function\n"
           "                       code, flags the messageFlags word (actions, fault-insertion modes,\n"
           "                       the safeguard override 0x40000), phy and log the phyDevId and\n"
           "                       logDevId, type the target device type, each value one parameter\n"
           "                       block of one u32, in order; numbers decimal or 0x-hexadecimal, 0\n"
           "                       where not given; the reply shows in the timeline with one line per\n"
           "                       parameter block: field id, length, value)\n"
           "                     CEs:      injections that make a CE of a lockstep pair depart from its\n"
           "                       twin: flip=mem:ADDRESS.BIT (a bit of its physical memory),\n"
           "                       flip=reg:NAME.BIT (eax ecx edx ebx esp ebp esi edi eip eflags),\n"
           "                       flip=state:DRIVER+OFFSET.BIT (a bit of VlxCeBf's, VlxCep32's or\n"
           "                       VlxCex's State), skip-insn (the next instruction passed over without\n"
           "                       effect or count), extra-tick (one more clock tick), patching=off\n"
           "                       (image loads no longer reach the CE's drivers), count-anomaly=+1 or\n"
           "                       count-anomaly=-1 (counter 0 one count more or less this quantum); for\n"
           "                       these T may also be insn=N, the instant the CE's processor 0 has\n"
           "                       retired N instructions\n"
           "  --script FILE    the same actions from a file, one a line: TIME ACTION TARGET ('#' starts a\n"
           "                   comment; blank lines are skipped); actions at one instant apply in the\n"
           "                   order given, --at and --script alike\n"
           "  --hash-trace N   each CE writes every N-th lockstep boundary record (the quantum sequences\n"
           "                   that are multiples of N), SEQUENCE HASH a line, to lockstep-hashes.txt in\n"
           "                   its folder\n"
           "  --list           print the system's machines and links by name, and run nothing\n"
           "  --help           print this text\n"
           "Durations and times: a number with a unit, ns, us, ms, s, m (minutes) or h (hours), such as\n"
           "250ms, 1.5s or 2m; a bare number is seconds.\n"
           "Links are the ZIC cables, named CE<c>-IOP<i>: CE c's port i to IOP i's port c; the Ethernet\n"
           "segments, by their names (IL12, LAN), where an action acts on every frame crossing the segment\n"
           "and cut takes the medium of every adapter on it; and each network adapter's cable to its\n"
           "segment, named MACHINE-SEGMENT (IOP1-IL12), where an action acts on that adapter's frames both\n"
           "ways and cut pulls the cable.\n"
           "Network adapters: each machine folder's nics.txt, one adapter a line, NAME key=value ...:\n"
           "  segment=NAME (required; letters and digits, not a machine's name), address=MAC (required,\n"
           "  02-56-4C-00-01-01), current=MAC (default the address), frame=N (1500), total=N (1514),\n"
           "  lookahead=N (256), macoptions=N (1), multicast=N (list size, 32), not-supported=OID,...,\n"
           "  invalid-oid=OID,... (OIDs answered so), cable=in|out (in), hear-own=yes|no (its own group\n"
           "  frames, no), resettable=yes|no (yes), pend=open,close,request,reset,send,transfer|none (calls\n"
           "  that complete later; send,reset). '#' starts a comment. An adapter is opened as\n"
           "  \\Device\\NAME.\n"
           "Each CE's firmware model reads its settings from ce-model.txt in the CE's folder (written with\n"
           "the default system; without the file, the defaults).\n"
           "Exit status: 0 after a run, 1 when the system folder, a registry file, a nics.txt or a\n"
           "ce-model.txt file is unusable, 2 for a bad command line or scenario file, 3 when the world's\n"
           "watchdog ended a run that made no progress.\n";
}

// Splits the text where the digits and dots stop, then scales the number by its unit: "1.5s" is
// 1.5 times 1e9, so 1500000000. A bare number counts as seconds. On failure the output keeps the
// value it had.
bool ParseDuration(const std::string& text, sim::TimeNs& out) {
    if (text.empty()) return false;
    std::size_t unitAt = 0;
    while (unitAt < text.size() && (std::isdigit(static_cast<unsigned char>(text[unitAt])) || text[unitAt] == '.')) ++unitAt;
    // Text that starts with anything but a digit or a dot ends here, which covers a sign, a
    // leading space and a unit alone. As the number part holds only digits and dots, strtod never
    // sees an exponent or hexadecimal: "1e3" becomes 1 with the unit "e3", which is refused below.
    if (unitAt == 0) return false;
    const std::string number = text.substr(0, unitAt);
    const std::string unit = text.substr(unitAt);
    // The first and last dot differ only when there are two or more; with no dot both searches
    // give npos and the text passes.
    if (number.find('.') != number.rfind('.')) return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    // A lone "." gets through the tests above, but strtod converts nothing from it and leaves the
    // end pointer at the start, so it is refused here. The errno test catches a number outside the
    // range of a double.
    if (errno != 0 || end != number.c_str() + number.size() || !std::isfinite(value) || value < 0) return false;
    double scale = 0;
    if (unit.empty() || unit == "s") {
        scale = 1e9;
    } else if (unit == "ms") {
        scale = 1e6;
    } else if (unit == "us") {
        scale = 1e3;
    } else if (unit == "ns") {
        scale = 1;
    } else if (unit == "m") {
        scale = 60e9;
    } else if (unit == "h") {
        scale = 3600e9;
    } else {
        return false;
    }
    const double ns = value * scale;
    // 1e18 ns is a little under 32 years. The bound keeps the value well inside the 64-bit range
    // of llround, which tops out near 9.2e18.
    if (ns > 1e18) return false;
    // Fractions of a nanosecond go to the nearest whole one, halves upward: "1.5ns" gives 2 and
    // "0.4ns" gives 0.
    out = static_cast<sim::TimeNs>(std::llround(ns));
    return true;
}

// The kinds that carry their own syntax (injections, request=, model., clock=) are tried first,
// each returning by itself; what is left must be a plain machine or link word. On failure the
// action may be half filled, so a caller must drop it, as both callers here do. Whether the target
// exists is left to CheckTargets.
bool ParseAction(const std::string& time, const std::string& what, const std::string& target, Action& action,
                 std::string& error) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (time.rfind("insn=", 0) == 0) {
        // Only ScheduleInjections knows how to wait for an instruction count; the other schedulers
        // go by virtual time alone, so an instruction count on any other action is refused.
        if (!cpu::IsInjection(what)) {
            error = "a time of insn=N is for the injections into a CE only, not for '" + what + "'";
            return false;
        }
        const std::string count = time.substr(5);
        errno = 0;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(count.c_str(), &end, 10);
        // strtoull accepts a sign and would turn "-1" into the largest 64-bit value, so a leading
        // sign is refused. The errno test catches a count too large for 64 bits, and the end test
        // catches trailing characters such as "100k".
        if (count.empty() || count[0] == '-' || count[0] == '+' || errno != 0 || *end != '\0') {
            error = "bad instruction count '" + time + "': insn=N, N a decimal count";
            return false;
        }
        action.atInstruction = true;
        action.instructions = n;
        // The virtual time has no meaning for such an action; ScheduleInjections looks at
        // atInstruction first and then does not read it.
        action.at = 0;
    } else if (!ParseDuration(time, action.at)) {
        error = "bad time '" + time + "'";
        return false;
    }
    if (cpu::IsInjection(what)) {
        if (!cpu::ParseInjection(what, action.injection, error)) return false;
        // All injections share this one word; which one it is, and its operands, are held in
        // action.injection.
        action.what = "inject";
        action.target = target;
        return true;
    }
    if (what.rfind("request=", 0) == 0) {
        if (!ParseRequest(what, action, error)) return false;
        action.target = target;
        if (target.empty()) {
            error = "no target: an IOP";
            return false;
        }
        return true;
    }
    if (what.rfind("model.", 0) == 0) {
        // A setting of a CE's firmware model: known, with a value it takes.
        const std::size_t at = what.find('=');
        // The split is at the first '=', and 6 is the length of "model.": "model.Fault.26=late-2s"
        // gives the setting "Fault.26" and the value "late-2s". Without an '=' the whole rest is
        // the setting, and the action is refused just below.
        action.what = "model";
        action.setting = what.substr(6, at == std::string::npos ? std::string::npos : at - 6);
        action.settingValue = at == std::string::npos ? "" : what.substr(at + 1);
        if (at == std::string::npos) {
            error = "action '" + what + "' needs a value: model.NAME=VALUE";
            return false;
        }
        // The setting is tried on throwaway settings, so a wrong name or value stops the program
        // at the command line and not halfway through a run. No CE's model is touched here.
        cemodel::Settings scratch;
        std::string why;
        if (!cemodel::IsSetting(action.setting) || !cemodel::Apply(scratch, action.setting, action.settingValue, why)) {
            error = "action '" + what + "': " + (cemodel::IsSetting(action.setting) ? why : "unknown setting '" + action.setting + "' of the CE model");
            return false;
        }
        action.target = target;
        if (target.empty()) {
            error = "no target: a CE";
            return false;
        }
        return true;
    }
    if (what.rfind("clock=", 0) == 0) {
        // A signed amount: the sign says which way the clock moves.
        const std::string amount = what.substr(6);
        action.what = "clock";
        // The sign is taken off before ParseDuration, which refuses signs itself, so "+-2s" fails.
        // The amount is kept without sign and the direction apart: "clock=-2s" gives clockDeltaNs
        // 2000000000 with clockBack true. The size test wants at least one character after the
        // sign.
        if (amount.size() < 2 || (amount[0] != '+' && amount[0] != '-') ||
            !ParseDuration(amount.substr(1), action.clockDeltaNs)) {
            error = "bad clock change '" + amount + "': +DURATION or -DURATION";
            return false;
        }
        action.clockBack = amount[0] == '-';
        action.target = target;
        if (target.empty()) {
            error = "no target: a machine";
            return false;
        }
        return true;
    }
    const std::size_t eq = what.find('=');
    // Without an '=', eq is npos and substr returns the whole word.
    action.what = what.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : what.substr(eq + 1);
    const bool valued = action.what == "loss" || action.what == "delay" || action.what == "jitter";
    if (!IsOneOf(action.what, kMachineActions) && !IsOneOf(action.what, kLinkActions)) {
        error = "unknown action '" + what +
                "' (machines: power-off, power-on, restart, crash, shutdown, clock=+DURATION; links: cut, restore, corrupt, "
                "duplicate, loss=P, delay=DURATION, jitter=DURATION; CEs: model.NAME=VALUE; IOPs: request=CODE,...)";
        return false;
    }
    // One comparison covers both mistakes: "loss" with no value and "cut=1" with one too many.
    // "loss=" passes here, because the '=' is present, and is refused below for its empty value.
    if (valued != (eq != std::string::npos)) {
        error = valued ? "action '" + what + "' needs a value: " + action.what + (action.what == "loss" ? "=P" : "=DURATION")
                       : "action '" + action.what + "' takes no value";
        return false;
    }
    if (action.what == "loss") {
        errno = 0;
        char* end = nullptr;
        const double percent = std::strtod(value.c_str(), &end);
        // strtod also reads "nan" and "inf". Both range comparisons are false for a NaN, so
        // without the isfinite test it would be taken as a percentage.
        if (value.empty() || errno != 0 || *end != '\0' || !std::isfinite(percent) || percent < 0 || percent > 100) {
            error = "bad loss '" + value + "': a per cent from 0 to 100";
            return false;
        }
        // Kept as a percentage, for the timeline note; the ApplyToLink functions divide it by 100.
        action.lossPercent = percent;
    } else if (action.what == "delay" && !ParseDuration(value, action.delay)) {
        error = "bad delay '" + value + "'";
        return false;
    } else if (action.what == "jitter" && !ParseDuration(value, action.delay)) {
        // A jitter's upper bound goes into the same delay field as a fixed delay; the action word
        // alone tells them apart later.
        error = "bad jitter '" + value + "'";
        return false;
    }
    action.target = target;
    if (target.empty()) {
        error = "no target: a machine or a link";
        return false;
    }
    return true;
}

// Appends to the list it is given, so several scripts and --at options build up one sequence.
// Lines read before a bad one stay in the list, which does no harm as long as the caller stops on
// false, as ParseOptions does.
bool ReadScript(const std::string& path, std::vector<Action>& actions, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read scenario file " + path;
        return false;
    }
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        // The comment is cut before the line is split, so a '#' counts even in the middle of a
        // word.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string w; words >> w;) parts.push_back(w);
        // Skipped lines still advance the counter in the for statement, so the number in an error
        // message is the line's real place in the file.
        if (parts.empty()) continue;
        const std::string where = path + ":" + std::to_string(number);
        // Words are split at white space, so neither an action nor a target can contain a space.
        if (parts.size() != 3) {
            error = where + ": expected TIME ACTION TARGET";
            return false;
        }
        Action action;
        action.origin = where;
        if (!ParseAction(parts[0], parts[1], parts[2], action, error)) {
            error = where + ": " + error;
            return false;
        }
        actions.push_back(action);
    }
    // getline returns false both at the end of the file and on a read error; without this test a
    // script cut short by an error would run as if it were complete.
    if (in.bad()) {
        error = "cannot read scenario file " + path;
        return false;
    }
    return true;
}

// Reads from left to right and stops at the first mistake. A repeated --seed, --until, --system or
// --hash-trace replaces the earlier value, while --at and --script add to the actions. --help and
// --list only set a flag, so a bad option after them still fails the parse.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so the loop does not
        // read it again as an option. "--system --keep" therefore names a folder called "--keep".
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--system") {
            if (!value(options.system)) return false;
            if (options.system.empty()) {
                error = "--system needs a folder";
                return false;
            }
        } else if (arg == "--seed") {
            if (!value(v)) return false;
            errno = 0;
            char* end = nullptr;
            // Base 0 lets the prefix choose: 0x10 is 16, and a leading zero means octal, so 010 is
            // 8.
            const unsigned long long seed = std::strtoull(v.c_str(), &end, 0);
            if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0') {
                error = "bad seed '" + v + "'";
                return false;
            }
            options.seed = seed;
        } else if (arg == "--until") {
            if (!value(v)) return false;
            if (!ParseDuration(v, options.until)) {
                error = "bad duration '" + v + "'";
                return false;
            }
        } else if (arg == "--at") {
            if (!value(v)) return false;
            // The target is after the last colon: an action may hold colons of its own
            // (flip=mem:ADDRESS.BIT).
            const std::size_t first = v.find(':');
            const std::size_t second = first == std::string::npos ? std::string::npos : v.rfind(':');
            // With a single colon the first and the last are the same one, and there is no action
            // between them.
            if (second == std::string::npos || second == first) {
                error = "bad --at '" + v + "': expected TIME:ACTION:TARGET";
                return false;
            }
            Action action;
            action.origin = "--at " + v;
            // For "insn=500:flip=mem:ADDRESS.BIT:CE1" the time is "insn=500", the action
            // "flip=mem:ADDRESS.BIT" and the target "CE1". This works only while times and target
            // names contain no colon.
            if (!ParseAction(v.substr(0, first), v.substr(first + 1, second - first - 1), v.substr(second + 1), action,
                             error)) {
                error = "--at " + v + ": " + error;
                return false;
            }
            options.actions.push_back(action);
        } else if (arg == "--hash-trace") {
            if (!value(v)) return false;
            errno = 0;
            char* end = nullptr;
            const unsigned long long every = std::strtoull(v.c_str(), &end, 10);
            // Zero is refused because the option asks for multiples of N. The upper bound makes
            // the cast to 32 bits below lose nothing.
            if (v.empty() || v[0] == '-' || v[0] == '+' || errno != 0 || *end != '\0' || every == 0 || every > 0xFFFFFFFFull) {
                error = "bad --hash-trace '" + v + "': every N-th record, N from 1";
                return false;
            }
            options.hashTrace = static_cast<std::uint32_t>(every);
        } else if (arg == "--script") {
            if (!value(v)) return false;
            // No prefix is added to the error, since ReadScript has already put the path, and for
            // a bad line its number, into it.
            if (!ReadScript(v, options.actions, error)) return false;
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

// Runs once the system's names are known, and stops at the first action whose target is of the
// wrong kind. Names must match exactly, case included. Each message starts with the action's
// origin, so the user can find the option or script line it came from.
bool CheckTargets(const std::vector<Action>& actions, const std::vector<std::string>& machines,
                  const std::vector<std::string>& links, std::string& error) {
    for (const Action& a : actions) {
        const bool isMachine = IsOneOf(a.target, machines);
        if (a.OnModel()) {
            // Both tests are needed: a cable such as CE1-IOP1 also begins with "CE", and an IOP is
            // also a machine. The kind of a machine is read from the start of its name alone.
            if (!isMachine || a.target.rfind("CE", 0) != 0) {
                std::vector<std::string> ces;
                for (const std::string& m : machines) {
                    if (m.rfind("CE", 0) == 0) ces.push_back(m);
                }
                error = a.origin + ": model settings act on a CE, and " + a.target + " is not one; the CEs: " + Join(ces);
                return false;
            }
            continue;
        }
        if (a.OnInjection()) {
            if (!isMachine || a.target.rfind("CE", 0) != 0) {
                std::vector<std::string> ces;
                for (const std::string& m : machines) {
                    if (m.rfind("CE", 0) == 0) ces.push_back(m);
                }
                error = a.origin + ": an injection acts on a CE, and " + a.target + " is not one; the CEs: " + Join(ces);
                return false;
            }
            continue;
        }
        if (a.OnRequest()) {
            // The same pair of tests as for a CE, with the prefix "IOP".
            if (!isMachine || a.target.rfind("IOP", 0) != 0) {
                std::vector<std::string> iops;
                for (const std::string& m : machines) {
                    if (m.rfind("IOP", 0) == 0) iops.push_back(m);
                }
                error = a.origin + ": a request goes to an IOP's monitor, and " + a.target + " is not an IOP; the IOPs: " + Join(iops);
                return false;
            }
            continue;
        }
        const bool isLink = IsOneOf(a.target, links);
        if (a.OnLink() && !isLink) {
            error = a.origin + ": " + a.target + " is not a link of the system; its links: " + Join(links);
            // When the name exists but is of the other kind, this replaces the message above:
            // "cut" on CE1 is told that CE1 is a machine, not that the name is unknown.
            if (isMachine) error = a.origin + ": " + a.what + " acts on a link, and " + a.target + " is a machine; the links: " + Join(links);
            return false;
        }
        // The mirror case: a machine action on a name that is no machine, with a second message
        // when the name is a link.
        if (!a.OnLink() && !isMachine) {
            error = a.origin + ": " + a.target + ", which the system does not have; its machines: " + Join(machines);
            if (isLink) error = a.origin + ": " + a.what + " acts on a machine, and " + a.target + " is a link; the machines: " + Join(machines);
            return false;
        }
    }
    return true;
}

// Does the machine's part of an action; ScheduleActions calls it when the time has come. A word
// that matches no branch changes nothing.
void Apply(sim::Machine& machine, const Action& action) {
    if (action.what == "power-off") {
        machine.PowerOff("power off by the operator");
    } else if (action.what == "power-on") {
        machine.PowerOn();
    } else if (action.what == "restart") {
        machine.Restart("restart by the operator");
    } else if (action.what == "crash") {
        machine.Crash();
    } else if (action.what == "shutdown") {
        // A shutdown from outside would start the drivers' shutdown work on the CE from a world
        // event, which a lockstep CE must never run: its operating system is shut down through
        // the IOPs, whose request reaches both CEs at one quantum.
        if (platform::guest::RunsInLockstep(machine)) {
            // The refusal is a note in the timeline, not an error: the run goes on and the CE
            // stays as it was.
            machine.Note("shutdown refused: the CE runs in lockstep, where its operating system is shut down "
                         "through the IOPs (request 181030)");
            return;
        }
        machine.Shutdown();
    } else if (action.what == "clock") {
        // The system time counts in units of 100 ns, so +1.5s is 1500000000 / 100 = 15000000
        // units. What is left below 100 ns is dropped, and a change of 50ns moves nothing.
        const auto delta = static_cast<LONGLONG>(action.clockDeltaNs / 100);
        machine.SetSystemTime(machine.SystemTime() + (action.clockBack ? -delta : delta));
    }
}

// Passes on to the machine's ZIC card the two actions that start the machine again. A machine that
// has no card in the fabric is skipped, and the other machine actions do nothing to the card here.
void ApplyToCard(platform::zic::Fabric& fabric, sim::Machine& machine, const Action& action) {
    platform::zic::Card* card = fabric.Find(machine);
    if (card == nullptr) return;
    if (action.what == "power-on") fabric.PowerRestore(*card);
    else if (action.what == "restart") fabric.HostReset(*card);
}

// The result is what the fabric reports for the name, and ScheduleActions takes false as the sign
// to try the Ethernet side.
bool ApplyToLink(platform::zic::Fabric& fabric, const Action& action) {
    using CableAction = platform::zic::Fabric::CableAction;
    // The kind starts as Cut, so "cut" needs no branch of its own; the last test lets that word
    // through and turns away any other that matched nothing.
    CableAction kind = CableAction::Cut;
    if (action.what == "restore") kind = CableAction::Restore;
    else if (action.what == "corrupt") kind = CableAction::CorruptNext;
    else if (action.what == "duplicate") kind = CableAction::DuplicateNext;
    else if (action.what == "loss") kind = CableAction::Loss;
    else if (action.what == "delay") kind = CableAction::Delay;
    else if (action.what == "jitter") kind = CableAction::Jitter;
    else if (action.what != "cut") return false;
    // The percentage becomes a fraction, 25 giving 0.25. Loss and delay are both passed for every
    // kind, and the delay is also the bound of a jitter.
    return fabric.ActOnCable(action.target, kind, action.lossPercent / 100.0, action.delay);
}

// The same mapping for the Ethernet segments and the adapters' cables. The two enumerations are
// separate types, so a new link action needs a branch in both functions.
bool ApplyToLink(sim::net::Network& network, const Action& action) {
    using NetAction = sim::net::Network::Action;
    NetAction kind = NetAction::Cut;
    if (action.what == "restore") kind = NetAction::Restore;
    else if (action.what == "corrupt") kind = NetAction::CorruptNext;
    else if (action.what == "duplicate") kind = NetAction::DuplicateNext;
    else if (action.what == "loss") kind = NetAction::Loss;
    else if (action.what == "delay") kind = NetAction::Delay;
    else if (action.what == "jitter") kind = NetAction::Jitter;
    else if (action.what != "cut") return false;
    return network.Act(action.target, kind, action.lossPercent / 100.0, action.delay);
}

// The models are indexed by CE number, so slot 0 is not used and a null slot means that the action
// is passed over.
void ScheduleModelActions(sim::World& world, cemodel::CeModel* const models[4], const std::vector<Action>& actions) {
    for (const Action& action : actions) {
        if (!action.OnModel() || action.target.size() != 3) continue;
        // The third character is the number: "CE2" gives 2. The range test below keeps the index
        // inside the four slots, whatever character stands there.
        const int ce = action.target[2] - '0';
        if (ce < 1 || ce > 3 || models[ce] == nullptr) continue;
        cemodel::CeModel* model = models[ce];
        // The callback runs after this loop has ended, so it holds its own copy of the action. The
        // world is held by reference and the model by pointer, and both must still exist when it
        // runs.
        world.Schedule(action.at, nullptr, [&world, model, action] {
            const std::string text = "model." + action.setting + "=" + action.settingValue;
            std::string error;
            // ParseAction tried the value on default settings, but the model has the last word at
            // this moment; a refusal is written to the timeline and ends the callback.
            const bool taken = model->Set(action.setting, action.settingValue, error);
            world.Note(world.FindMachine(action.target),
                       "CE model: " + text + " by the operator: " +
                           (taken ? "the model took it, " + model->SettingText(action.setting) : "refused, " + error));
            if (!taken) return;
            if (sim::Machine* m = world.FindMachine(action.target)) {
                // The model takes the setting even while the CE is off; only the line in the CE's
                // debug output needs a running machine.
                if (m->IsRunning()) m->DebugPrint("VlxCeModel: setting " + text + "\n");
            }
        });
    }
}

// Gives CheckInjection the size of a driver's State, to judge the offset of a flip=state
// injection. Sizes come from the structures themselves, so they follow any change to them. Driver
// names match in any case, and 0 means that the driver is not one of these.
std::size_t CeDriverStateBytes(const std::string& driver) {
    // The CE's product drivers, whose States the injections may flip.
    struct Known {
        const char* name;
        std::size_t bytes;
    };
    static constexpr Known kKnown[] = {
        {"VlxCeBf", sizeof(CeBfState)}, {"VlxCep32", sizeof(CepState)}, {"VlxCex", sizeof(CexState)}};
    for (const Known& k : kKnown) {
        if (strcasecmp(k.name, driver.c_str()) == 0) return k.bytes;
    }
    return 0;
}

// Tests the injections' operands before the run, with the memory size asked for by each target's
// name. It does not check that the target is a CE; that is CheckTargets' work, which should come
// first.
bool CheckInjections(const std::vector<Action>& actions, const std::function<std::uint64_t(const std::string&)>& memoryBytes,
                     std::string& error) {
    for (const Action& a : actions) {
        if (!a.OnInjection()) continue;
        const std::string why = cpu::CheckInjection(a.injection, memoryBytes(a.target), CeDriverStateBytes);
        if (!why.empty()) {
            error = a.origin + ": " + why;
            return false;
        }
    }
    return true;
}

// An injection waits on one of two clocks: the count of instructions the CE has retired, or the
// world's virtual time. A target that is not found is skipped.
void ScheduleInjections(sim::World& world, const std::vector<Action>& actions) {
    for (const Action& action : actions) {
        if (!action.OnInjection()) continue;
        sim::Machine* m = world.FindMachine(action.target);
        if (m == nullptr) continue;
        if (action.atInstruction) {
            // The count belongs to the CE's own processor, so this is registered with the machine
            // and not with the world. The machine is held by pointer and must outlive the
            // registration.
            cpu::WhiteBox::Of(*m).AtRetired(action.instructions, [m, injection = action.injection] { cpu::Inject(*m, injection); });
            continue;
        }
        world.Schedule(action.at, nullptr, [m, injection = action.injection] {
            // Asked when the event fires, not when it is queued, because an earlier action may
            // have powered the CE off or crashed it in between.
            if (m->IsRunning()) {
                cpu::Inject(*m, injection);
            } else {
                m->Note("not injected " + injection.text + ": the CE does not run");
            }
        });
    }
}

void ScheduleActions(sim::World& world, platform::zic::Fabric& fabric, const std::vector<Action>& actions) {
    // For a system without Ethernet: a link name the fabric does not accept then has only its
    // timeline note.
    ScheduleActions(world, fabric, nullptr, actions);
}

void ScheduleActions(sim::World& world, platform::zic::Fabric& fabric, sim::net::Network* network,
                     const std::vector<Action>& actions) {
    for (const Action& action : actions) {
        // Apply and ApplyToCard have no branch for these three kinds. Model settings and
        // injections are queued by the two functions above.
        if (action.OnModel() || action.OnRequest() || action.OnInjection()) continue;
        // The action is copied for the same reason as in ScheduleModelActions; the fabric and the
        // network must last as long as the world may run the event.
        world.Schedule(action.at, nullptr, [&world, &fabric, network, action] {
            if (action.OnLink()) {
                std::string what = action.what;
                if (what == "corrupt" || what == "duplicate") what += " the next message each way";
                char value[48] = "";
                if (what == "loss") std::snprintf(value, sizeof value, " of %g%% of the messages each way", action.lossPercent);
                // Times are held in nanoseconds and shown in milliseconds: a delay of 1500000
                // reads "1.5 ms". At most one of these three lines fills the buffer, and for other
                // actions it stays empty.
                if (what == "delay") std::snprintf(value, sizeof value, " of %g ms each way", static_cast<double>(action.delay) / 1e6);
                if (what == "jitter") std::snprintf(value, sizeof value, " of up to %g ms each way", static_cast<double>(action.delay) / 1e6);
                what += value;
                world.Note(nullptr, "link " + action.target + ": " + what + " by the operator");
                // The fabric is asked first, and the network only when the fabric returns false,
                // so a name known to both would act on the ZIC cable. The note above is written
                // before either is asked.
                if (!ApplyToLink(fabric, action) && network != nullptr) ApplyToLink(*network, action);
                return;
            }
            sim::Machine* m = world.FindMachine(action.target);
            if (m == nullptr) return;
            // A clock change gets its note here because Apply sets the time without writing one.
            // The sign is printed from clockBack, as the stored amount has none: two seconds back
            // reads "-2 s".
            if (action.what == "clock") {
                char amount[48];
                std::snprintf(amount, sizeof amount, "%c%g s", action.clockBack ? '-' : '+',
                              static_cast<double>(action.clockDeltaNs) / 1e9);
                world.Note(m, std::string("system time moved by ") + amount + " by the operator");
            }
            // The machine is acted on first and its card second, so on power-on the machine has
            // been switched on by the time the card's power is restored.
            Apply(*m, action);
            ApplyToCard(fabric, *m, action);
        });
    }
}

}  // namespace vlxsim
