#include "sim/runner/options.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/zic/fabric.h"

namespace vlxsim {

const char* Usage() {
    return "usage: vlxsim [--system DIR] [--seed N] [--until DURATION] [--at TIME:ACTION:MACHINE]...\n"
           "  --system DIR   run the system in DIR (made as the default system when DIR does not exist);\n"
           "                 without it, a default system in a temporary folder\n"
           "  --seed N       seed of every choice the world makes by chance (default 1)\n"
           "  --until T      virtual time to run to (default 150s); units ns, us, ms, s, m\n"
           "  --at T:A:M     at virtual time T do A to machine M; A is power-off, power-on, restart or crash\n";
}

bool ParseDuration(const std::string& text, sim::TimeNs& out) {
    if (text.empty()) return false;
    std::size_t unitAt = 0;
    while (unitAt < text.size() && (std::isdigit(static_cast<unsigned char>(text[unitAt])) || text[unitAt] == '.')) ++unitAt;
    if (unitAt == 0) return false;
    const std::string number = text.substr(0, unitAt);
    const std::string unit = text.substr(unitAt);
    if (number.find('.') != number.rfind('.')) return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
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
    if (ns > 1e18) return false;
    out = static_cast<sim::TimeNs>(std::llround(ns));
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
            const std::size_t first = v.find(':');
            const std::size_t second = first == std::string::npos ? std::string::npos : v.find(':', first + 1);
            if (second == std::string::npos) {
                error = "bad --at '" + v + "': expected TIME:ACTION:MACHINE";
                return false;
            }
            Action action;
            action.what = v.substr(first + 1, second - first - 1);
            action.machine = v.substr(second + 1);
            if (!ParseDuration(v.substr(0, first), action.at)) {
                error = "bad time in --at '" + v + "'";
                return false;
            }
            if (action.what != "power-off" && action.what != "power-on" && action.what != "restart" && action.what != "crash") {
                error = "unknown action '" + action.what + "' (power-off, power-on, restart, crash)";
                return false;
            }
            if (action.machine.empty()) {
                error = "--at '" + v + "' names no machine";
                return false;
            }
            options.actions.push_back(action);
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

void Apply(sim::Machine& machine, const Action& action) {
    if (action.what == "power-off") {
        machine.PowerOff("power off by the operator");
    } else if (action.what == "power-on") {
        machine.PowerOn();
    } else if (action.what == "restart") {
        machine.Restart("restart by the operator");
    } else if (action.what == "crash") {
        machine.Crash();
    }
}

void ApplyToCard(platform::zic::Fabric& fabric, sim::Machine& machine, const Action& action) {
    platform::zic::Card* card = fabric.Find(machine);
    if (card == nullptr) return;
    if (action.what == "power-off") fabric.PowerLoss(*card);
    else if (action.what == "power-on") fabric.PowerRestore(*card);
    else if (action.what == "restart") fabric.HostReset(*card);
}

}  // namespace vlxsim
