#include "sim/runner/closing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "include/ids.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/image_lookup.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/cemodel/firmware.h"
#include "sim/core/machine.h"
#include "sim/dataclient/data_client.h"
#include "sim/runner/assembled_system.h"
#include "sim/workload/workload.h"
#include "sim/net/network.h"
#include "src/mon/mon/mon.h"

namespace vlxsim {

namespace {

// CE1-CE3 and IOP1-IOP3 by machine name; 0 for any other machine.
ULONG ElementOf(const std::string& name) {
    if (name.size() == 3 && name.rfind("CE", 0) == 0 && name[2] >= '1' && name[2] <= '3') {
        return ELEMENT_ID_CE1 + static_cast<ULONG>(name[2] - '1');
    }
    if (name.size() == 4 && name.rfind("IOP", 0) == 0 && name[3] >= '1' && name[3] <= '3') {
        return ELEMENT_ID_IOP1 + static_cast<ULONG>(name[3] - '1');
    }
    return 0;
}

bool IsIop(ULONG element) { return element >= ELEMENT_ID_IOP1 && element <= ELEMENT_ID_IOP3; }

const ElementStateEntry* Entry(const MonState& mon, ULONG element) {
    for (const ElementStateEntry& e : mon.elements) {
        if (e.elementId == element) return &e;
    }
    return nullptr;
}

// The monitor of a running IOP whose own state in its own table is Active.
const MonState* ActiveMonitor(const sim::Machine& m) {
    if (m.state() != sim::MachineState::Running || !IsIop(ElementOf(m.name()))) return nullptr;
    const MonState* mon = platform::FindImageData<MonState>(m);
    if (mon == nullptr || mon->initialized == 0) return nullptr;
    const ElementStateEntry* own = Entry(*mon, mon->params.IopId);
    return own != nullptr && own->state == IOP_STATE_ACTIVE ? mon : nullptr;
}

std::string Seconds(sim::TimeNs at) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(at) / 1e9);
    return text;
}

const char* IopStateName(ULONG s) {
    switch (s) {
        case IOP_STATE_FAULTED: return "Faulted";
        case IOP_STATE_DISABLED: return "Disabled";
        case IOP_STATE_OFFLINE: return "Offline";
        case IOP_STATE_SHUTDOWN: return "Shutdown";
        case IOP_STATE_READY: return "Ready";
        case IOP_STATE_INITIALIZING: return "Initializing";
        case IOP_STATE_INITIALIZED: return "Initialized";
        case IOP_STATE_JOINING: return "Joining";
        case IOP_STATE_ACTIVE: return "Active";
        default: return "unknown";
    }
}

const char* CeStateName(ULONG s) {
    switch (s) {
        case CE_STATE_FAULTED: return "Faulted";
        case CE_STATE_DISABLED: return "Disabled";
        case CE_STATE_OFFLINE: return "Offline";
        case CE_STATE_READY: return "Ready";
        case CE_STATE_INITIALIZING: return "Initializing";
        case CE_STATE_INITIALIZED: return "Initialized";
        case CE_STATE_SYNC_SLAVE: return "Sync-Slave";
        case CE_STATE_BOOTING: return "Booting";
        case CE_STATE_ACTIVE: return "Active";
        case CE_STATE_SYNC_MASTER: return "Sync-Master";
        default: return "unknown";
    }
}

std::string Count(std::uint64_t n, const char* what) { return std::to_string(n) + " " + what; }

// A CE's line ends with the guest instructions its processor 0 retired.
std::string GuestCount(sim::Machine& m) {
    const ULONG element = ElementOf(m.name());
    if (element < ELEMENT_ID_CE1 || element > ELEMENT_ID_CE3) return "";
    return ", " + std::to_string(cpu::GuestInstructionsRetired(m)) + " guest instructions retired";
}

}  // namespace

std::vector<ClosingLine> ElementStateLines(const sim::World& world) {
    const sim::Machine* holder = nullptr;
    const MonState* mon = nullptr;
    for (const auto& m : world.Machines()) {
        mon = ActiveMonitor(*m);
        if (mon != nullptr) {
            holder = m.get();
            break;
        }
    }
    std::vector<ClosingLine> lines;
    if (mon == nullptr) {
        for (const auto& m : world.Machines()) {
            if (ElementOf(m->name()) != 0) {
                lines.emplace_back(m->name(), "in the system: not known, no IOP is Active to hold it" + GuestCount(*m));
            }
        }
        return lines;
    }
    // The table's entries carry the holder's tick count when they last changed; those that never
    // changed keep the one of the table's making, the lowest of them.
    ULONGLONG madeAt = ~ULONGLONG{0};
    int activeCes = 0;
    for (const ElementStateEntry& e : mon->elements) {
        madeAt = std::min(madeAt, e.tickCount);
        if (e.elementId >= ELEMENT_ID_CE1 && e.elementId <= ELEMENT_ID_CE3 && e.state >= CE_STATE_ACTIVE) ++activeCes;
    }
    const sim::TimeNs tickNs = static_cast<sim::TimeNs>(sim::Machine::kTimeIncrement) * 100;
    for (const auto& m : world.Machines()) {
        const ULONG element = ElementOf(m->name());
        const ElementStateEntry* e = element != 0 ? Entry(*mon, element) : nullptr;
        if (e == nullptr) continue;
        const std::string since = Seconds(holder->bootTime() + e->tickCount * tickNs);
        const bool neverChanged = e->tickCount == madeAt;
        std::string text;
        if (IsIop(element)) {
            const char* name = IopStateName(e->state);
            if (m.get() == holder) text = "Active, the IOP that holds these states";
            else if (e->state == IOP_STATE_ACTIVE) text = "Active, joined at " + since;
            else if (e->state <= IOP_STATE_SHUTDOWN) text = neverChanged ? std::string(name) + ", never in service" : "removed at " + since + " (" + name + ")";
            else text = std::string(name) + " since " + since;
        } else {
            const char* name = CeStateName(e->state);
            if (e->state == CE_STATE_SYNC_MASTER) text = "Active, bringing its twin into the pair since " + since;
            else if (e->state == CE_STATE_ACTIVE) text = activeCes >= 2 ? "Active, one of the pair" : "Active since " + since + ", the only CE in service";
            else if (e->state <= CE_STATE_OFFLINE) text = neverChanged ? std::string(name) + ", never in service" : "removed at " + since + " (" + name + ")";
            else text = std::string(name) + " since " + since;
        }
        lines.emplace_back(m->name(), "in the system: " + text + " (" + holder->name() + "'s element table)" + GuestCount(*m));
    }
    return lines;
}

std::vector<ClosingLine> LinkEffectLines(const platform::zic::Fabric& fabric, const sim::net::Network* network,
                                         const std::vector<Action>& actions) {
    std::vector<std::string> targets;
    for (const Action& a : actions) {
        if (a.OnLink() && std::find(targets.begin(), targets.end(), a.target) == targets.end()) targets.push_back(a.target);
    }
    std::vector<ClosingLine> lines;
    for (const std::string& target : targets) {
        std::uint64_t dropped = 0, delayed = 0, corrupted = 0, duplicated = 0, cutOff = 0;
        bool found = false;
        for (int ce = 1; ce <= 3 && !found; ++ce) {
            for (int iop = 1; iop <= 3 && !found; ++iop) {
                const sim::Link* cable = fabric.Cable(ce, iop);
                if (cable == nullptr || platform::zic::Fabric::CableName(ce, iop) != target) continue;
                found = true;
                for (int end = 0; end < 2; ++end) {
                    const sim::Link::Counters& c = cable->counters(end);
                    dropped += c.dropped;
                    delayed += c.delayed;
                    corrupted += c.corrupted;
                    duplicated += c.duplicated;
                    cutOff += c.cutOff;
                }
            }
        }
        if (!found && network != nullptr) {
            if (const sim::net::Segment* s = network->FindSegment(target)) {
                found = true;
                const auto& c = s->counters();
                dropped = c.dropped, delayed = c.delayed, corrupted = c.corrupted, duplicated = c.duplicated;
                for (const sim::net::Nic* nic : s->nics()) cutOff += nic->counters().cutOff;
            } else if (const sim::net::Nic* nic = network->FindCable(target)) {
                found = true;
                const auto& c = nic->counters();
                dropped = c.dropped, delayed = c.delayed, corrupted = c.corrupted, duplicated = c.duplicated, cutOff = c.cutOff;
            }
        }
        if (!found) continue;
        std::string text;
        const auto add = [&text](std::uint64_t n, const char* what) {
            if (n != 0) text += (text.empty() ? "" : ", ") + Count(n, what);
        };
        add(dropped, "dropped");
        add(delayed, "delayed");
        add(corrupted, "corrupted");
        add(duplicated, "duplicated");
        add(cutOff, "lost to the cut");
        lines.emplace_back(target, "link " + target + ": by the end, " +
                                       (text.empty() ? std::string("no message was affected by the operator's actions")
                                                     : text + " message(s)"));
    }
    return lines;
}

std::vector<ClosingLine> WorkloadLines(const sim::World& world, const AssembledSystem& system) {
    std::vector<ClosingLine> lines;
    for (const auto& m : world.Machines()) {
        const ULONG element = ElementOf(m->name());
        if (IsIop(element)) {
            const dataclient::DataClientCounts c = dataclient::DataClientCountsOf(*m);
            if (c.answered == 0 && c.refused == 0) continue;
            std::string text = std::string(dataclient::kServiceName) + " answered " + Count(c.answered, "request(s)");
            if (c.refused != 0) text += ", " + Count(c.refused, "answer(s) refused by the transport");
            lines.emplace_back(m->name(), text);
            continue;
        }
        if (element < ELEMENT_ID_CE1 || element > ELEMENT_ID_CE3) continue;
        const workload::RedirectorCounts w = workload::RedirectorCountsOf(*m);
        if (w.started != 0) lines.emplace_back(m->name(), "workload: " + Count(w.completed, "records answered"));
        const cemodel::CeModel* model = system.model(static_cast<int>(element - ELEMENT_ID_CE1) + 1);
        if (model == nullptr || model->firmware() == nullptr) continue;
        const cemodel::Traffic::Counts& t = model->firmware()->traffic().counts();
        if (t.data == 0) continue;
        lines.emplace_back(m->name(), "data workload: " + Count(t.data, "requests sent") + ", answered " +
                                          std::to_string(t.answered[0]) + " by IOP1 and " + std::to_string(t.answered[1]) +
                                          " by IOP2");
    }
    return lines;
}

std::vector<ClosingLine> RepeatedReportLines(const platform::zic::Fabric& fabric) {
    std::vector<ClosingLine> lines;
    for (int role = 0; role < 2; ++role) {
        for (int n = 1; n <= 3; ++n) {
            const platform::zic::Card* card = role == 0 ? fabric.CeCard(n) : fabric.IopCard(n);
            if (card == nullptr) continue;
            const std::string machine = (role == 0 ? "CE" : "IOP") + std::to_string(n);
            for (const auto& [key, count] : card->RepeatedReports()) {
                std::string text = machine + " ZIC SYSERR " + std::to_string(key.second) + " repeated " + std::to_string(count) +
                                   " more time(s)";
                if (key.first != 0) text += " on port " + std::to_string(key.first);
                lines.emplace_back(machine, text + ", shown once each time it began");
            }
        }
    }
    return lines;
}

std::string SpeedLine(sim::TimeNs virtualTime, double hostSeconds, double hostSecondsAfterStartUp) {
    const auto virtualSeconds = [](sim::TimeNs t) { return static_cast<double>(t) / static_cast<double>(sim::kNsPerSec); };
    const auto ratio = [](double v, double h) { return h > 0 ? v / h : 0.0; };
    char text[200];
    const double all = virtualSeconds(virtualTime);
    int n = std::snprintf(text, sizeof text, "host time %.3f s for %.0f s of virtual time: %.0f times real time", hostSeconds,
                          all, ratio(all, hostSeconds));
    if (hostSecondsAfterStartUp >= 0 && virtualTime > kStartUpSpan && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
        const double idle = virtualSeconds(virtualTime - kStartUpSpan);
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                      "; after the first minute %.0f times (%.3f s for %.0f s)", ratio(idle, hostSecondsAfterStartUp),
                      hostSecondsAfterStartUp, idle);
    }
    return text;
}

}  // namespace vlxsim
