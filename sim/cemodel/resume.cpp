// A CE suspended with its memory kept (the chipset's sleep of type 3) and its resume through the
// reset path: into the restart code the path reaches, or the model's power-on.
#include "sim/cemodel/resume.h"

#include <array>
#include <cstdio>

#include "platform/chipset/chipset.h"
#include "platform/zic/card.h"
#include "sim/cemodel/ce_model.h"
#include "sim/core/machine.h"

namespace cemodel {

namespace {

constexpr ULONG kResetVector = 0xFFFFFFF0;
// Bounds the walk, since a patched reset entry may jump back to itself.
constexpr int kMostJumps = 4;
constexpr std::uint8_t kFarJump = 0xEA;

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%05X", static_cast<unsigned>(v));
    return text;
}

}  // namespace

// Reads memory and the card's reset page but starts nothing: Resume decides what to do with the
// answer. The route stays at its default unless the card serves the fetch.
ResetPath FollowResetPath(sim::Machine& machine) {
    ResetPath path;
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr) {
        path.why = "the CE has no memory";
        return path;
    }
    std::array<std::uint8_t, 5> code{};
    const platform::zic::Card* card = machine.InstalledHardware<platform::zic::Card>();
    std::string where;
    if (card != nullptr && card->ServesResetFetch()) {
        const auto fetch = card->ResetFetchBytes();
        std::copy_n(fetch.begin(), code.size(), code.begin());
        path.route = cpu::RealModeRoute::kResetPage;
        where = "the card's reset page";
    } else {
        memory->Read(kResetVector, code);
        where = "the reset vector";
    }
    for (int jump = 0; jump < kMostJumps; ++jump) {
        if (code[0] != kFarJump) {
            path.why = where + " holds no far jump";
            return path;
        }
        // A far jump holds its offset first and its segment second, low byte first: EA 5B E0 00 F0
        // is F000:E05B, so `at` is 0xF0000 + 0xE05B = 0xFE05B.
        const ULONG offset = code[1] | code[2] << 8, segment = code[3] | code[4] << 8;
        const std::uint32_t at = segment * 16 + offset;
        if (cpu::RealModeBound(machine, at)) {
            path.resumes = true;
            path.entry = at;
            return path;
        }
        if (at == platform::chipset::kResetEntryPhysical) {
            // The firmware's reset entry: a patch there goes on; its own code is the power-on.
            memory->Read(at, code);
            if (code[0] != kFarJump) {
                path.why = "the reset entry holds the firmware's own code";
                return path;
            }
            where = "the reset entry";
            continue;
        }
        path.why = "no restart code at " + Hex(at);
        return path;
    }
    path.why = "far jumps without end";
    return path;
}

// Does nothing for another sleep type, a machine that is not running or a CE already suspended, so
// one suspend has one Resume scheduled.
void CeModel::Suspend(sim::Machine& machine, const std::shared_ptr<Shared>& shared, ULONG sleepType) {
    SuspendLog& log = shared->suspend;
    if (sleepType != platform::chipset::kSleepSuspend || !machine.IsRunning() || log.suspended) return;
    log.suspended = true;
    ++log.suspends;
    sim::World& world = machine.world();
    log.suspendedAt = world.Now();
    machine.Note("CE suspended with its memory kept");
    machine.DebugPrint("VlxCeModel: suspend: sleep type 3, memory and devices kept\n");
    // Resume compares this boot's number with the current one, so that a restart in the meantime
    // does not get resumed as if it were the suspended boot.
    const std::uint64_t boot = machine.bootId();
    sim::Machine* m = &machine;
    world.Schedule(world.Now() + shared->settings.suspendTime, m, [m, shared, boot] { Resume(*m, shared, boot); });
}

// Runs once suspendTime has passed. It either enters real mode on processor 0 or, when no restart
// code is reached or the entry is refused, turns the resume into a cold boot.
void CeModel::Resume(sim::Machine& machine, const std::shared_ptr<Shared>& shared, std::uint64_t boot) {
    SuspendLog& log = shared->suspend;
    if (!log.suspended) return;
    // Cleared before the boot check: the log outlives the boot, and a flag left set would make
    // Suspend ignore the next boot's suspend.
    log.suspended = false;
    if (machine.bootId() != boot || !machine.IsRunning()) return;  // it went down another way meanwhile
    log.resumedAt = machine.world().Now();
    // The reset reaches every processor: the others wait for a start-up interrupt.
    cpu::ResetHostOnlyProcessors(machine);
    const ResetPath path = FollowResetPath(machine);
    if (path.resumes && cpu::EnterRealMode(machine, 0, path.entry, path.route)) {
        ++log.resumes;
        log.lastEntry = path.entry;
        log.lastRoute = std::string("resumed through ") + cpu::RealModeRouteName(path.route) + " at " + Hex(path.entry);
        machine.Note("CE " + log.lastRoute);
        machine.DebugPrint("VlxCeModel: resume: processor 0 enters " + Hex(path.entry) + " through " +
                           cpu::RealModeRouteName(path.route) + "\n");
        return;
    }
    ++log.coldBoots;
    log.lastEntry = 0;
    log.lastRoute = "cold boot: " + path.why;
    // Taken on processor 0, whatever it runs (a halt): resetting the card is driver work.
    sim::Machine* m = &machine;
    const std::string why = "cold boot after a suspend: " + path.why;
    // The lambda holds its own copies of `shared` and `why`, because Resume has returned by the
    // time the interrupt is taken. The throw after ColdBoot keeps the handler from returning
    // normally into the code it interrupted.
    machine.world().RequestInterrupt(
        machine.processor(0), HIGH_LEVEL,
        [m, shared, why] {
            ColdBoot(*m, shared, why);
            throw sim::MachineStopped{};
        },
        true);
}

// The flag and the delay are set before Restart is called, so they are in place whatever the
// restart reads of them. The card is reset first too, while this boot still stands.
void CeModel::ColdBoot(sim::Machine& machine, const std::shared_ptr<Shared>& shared, const std::string& why) {
    machine.DebugPrint("VlxCeModel: " + why + "\n");
    shared->restartedByOs = true;  // its next power-on waits to be booted
    machine.restartDelay = shared->settings.restartTime;
    // The hook may be unset, and calling an empty std::function would throw.
    if (shared->resetCard) shared->resetCard();
    machine.Restart(why);
}

}  // namespace cemodel
