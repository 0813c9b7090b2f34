// What a CE shows of itself to the tests and the runner, beside what the system sees: a record at
// each aligned quantum boundary of a lockstep CE (a hash of its memory, of processor 0's
// architectural state and of its drivers' canonical States, under the quantum sequence number),
// optionally traced to a file, and the faults injected into one CE of a pair to make it depart from
// its twin (a memory, register or State bit flipped, an instruction skipped, one more clock tick,
// image-load notification cut, counter 0 one off). The white box is hardware of the CE machine:
// it is kept across boots and owns nothing of the CE's software.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/core/machine.h"

namespace sim {
class PhysicalMemory;
}

namespace cpu {

class SimCpu;

struct BoundaryRecord {
    std::uint32_t sequence = 0;  // the quantum sequence number of the boundary
    std::uint64_t hash = 0;      // the three below, mixed
    std::uint64_t memory = 0;
    std::uint64_t processor = 0;
    std::uint64_t state = 0;
    std::uint64_t retired = 0;   // processor 0's retired instructions there
};

// Processor 0's architectural state: general registers, EIP, EFLAGS, segments, descriptor tables,
// control and debug registers and the true retired count; not the counters, the APIC or what the
// model keeps for its own pacing, which two CEs in lockstep need not share between boundaries.
std::uint64_t ArchitecturalHash(SimCpu& cpu);

// A hash of a CE's RAM as two CEs in lockstep share it: every page that is not zero, without the
// host addresses (of its own machine) that the kernel's stand-in keeps in objects there.
std::uint64_t CanonicalMemoryHash(const sim::PhysicalMemory& memory);

class WhiteBox final : public sim::Attachment {
public:
    static WhiteBox& Of(sim::Machine& machine) { return machine.Hardware<WhiteBox>(); }
    ~WhiteBox() override;

    // Records are taken (and kept, for the tests) while on; off by default, as a record costs a
    // pass over the drivers' States.
    void KeepRecords(bool on) { keep_ = on; }
    const std::vector<BoundaryRecord>& Records() const { return records_; }
    // The trace of every record whose sequence is a multiple of `every`, one line each
    // ("SEQUENCE HASH", decimal and 16 hex digits), to `path`; false with `error` when the file
    // cannot be made.
    bool TraceTo(const std::string& path, std::uint32_t every, std::string& error);
    // The latest aligned boundary noted (0: none since power-on), recorded or not.
    std::uint32_t LastSequence() const { return lastSequence_; }
    // A test's look at processor 0 as each record is taken (the record as made), beside the hashes.
    using RecordObserver = std::function<void(const BoundaryRecord& record, SimCpu& cpu)>;
    void ObserveRecords(RecordObserver observer) { observer_ = std::move(observer); }

    // From the CE transport: processor 0 has finished a quantum's processing at `sequence`; the
    // record is taken at the instant the guest goes on.
    void NoteBoundary(std::uint32_t sequence);
    bool BoundaryPending() const { return pending_; }
    // `action` once, with the sequence, at the next aligned boundary noted (recorded or not).
    void AtNextBoundary(std::function<void(std::uint32_t sequence)> action) { atNext_.push_back(std::move(action)); }
    // From processor 0, before a slice of guest code while a boundary is pending.
    void TakeRecord(sim::Machine& machine, SimCpu& cpu);

    // The CE transport's calls of its clients' completion callbacks, each under the quantum
    // sequence the CE had given its card when it made the call (kept, for the tests, while
    // records are): the two CEs of a pair call each at the same quantum.
    struct Callback {
        std::uint32_t sequence = 0;
        std::uint32_t client = 0;
        bool send = false;  // the send-complete callback, else the receive-complete one
        bool operator==(const Callback&) const = default;
    };
    void NoteCallback(const Callback& callback) {
        if (keep_) callbacks_.push_back(callback);
    }
    const std::vector<Callback>& Callbacks() const { return callbacks_; }

    // An action at the instant processor 0 has retired `count` instructions (at the first
    // instruction boundary at or past it); actions at one count run in the order given.
    void AtRetired(std::uint64_t count, std::function<void()> action);
    bool CountActionsWaiting() const { return !counted_.empty(); }
    std::uint64_t NextCount() const;
    void RunDue(std::uint64_t retired);

private:
    // The canonical memory hash of a record, from the pages the memory's write watch saw written
    // since the last record (every page the first time, and whenever the watch starts or ends):
    // the same value as CanonicalMemoryHash.
    // Bytes in `leftOut` (physical address, bytes) count as zero; the pages they touch are read
    // for each record.
    std::uint64_t MemoryHash(sim::PhysicalMemory& memory, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& leftOut);
    struct MemoryCache {
        const sim::PhysicalMemory* memory = nullptr;
        std::uint64_t generation = 0;
        std::uint64_t tried = 0;
        bool triedOnce = false;
        std::uint64_t pages = 0;
        std::vector<std::uint32_t> writes;  // each page's count of writes when its share was taken
        std::vector<std::uint64_t> share;
        std::vector<std::uint8_t> nonzero;
    };
    MemoryCache memoryCache_;
    bool keep_ = false;
    bool pending_ = false;
    std::uint32_t pendingSequence_ = 0;
    std::uint32_t lastSequence_ = 0;
    std::vector<BoundaryRecord> records_;
    std::vector<Callback> callbacks_;
    RecordObserver observer_;
    std::vector<std::function<void(std::uint32_t)>> atNext_;
    std::FILE* trace_ = nullptr;
    std::uint32_t every_ = 1;
    struct Counted {
        std::uint64_t count;
        std::uint64_t order;
        std::function<void()> action;
    };
    std::vector<Counted> counted_;  // by count, then order
    std::uint64_t nextOrder_ = 0;
};

// The CE transport's note of an aligned boundary on the running machine (nothing elsewhere).
void NoteAlignedBoundary(std::uint32_t sequence);
// The CE transport's note of a client callback it calls on the running machine, at the quantum
// sequence it last gave its card.
void NoteClientCallback(std::uint32_t sequence, std::uint32_t client, bool send);

// Injections into a CE machine. Each checks its target first and answers why it cannot act
// (nothing changed) or an empty string; none writes outside the CE's memory, processor 0's
// registers or the named driver's State.
bool IsRegisterName(const std::string& name);
std::string FlipMemory(sim::Machine& machine, std::uint64_t address, unsigned bit);
std::string FlipRegister(sim::Machine& machine, const std::string& name, unsigned bit);
std::string FlipState(sim::Machine& machine, const std::string& driver, std::uint64_t offset, unsigned bit);
std::string SkipInstruction(sim::Machine& machine);
std::string ExtraTick(sim::Machine& machine);
std::string CountAnomaly(sim::Machine& machine, int delta);
std::string ImagePatchingOff(sim::Machine& machine);

// One injection as the operator names it: "flip=mem:ADDRESS.BIT", "flip=reg:NAME.BIT",
// "flip=state:DRIVER+OFFSET.BIT", "skip-insn", "extra-tick", "patching=off", "count-anomaly=+1"
// or "count-anomaly=-1" (numbers decimal or 0x hex).
struct Injection {
    enum Kind { kFlipMemory, kFlipRegister, kFlipState, kSkipInstruction, kExtraTick, kPatchingOff, kCountAnomaly } kind =
        kSkipInstruction;
    std::string text;      // as given
    std::uint64_t at = 0;  // the address, or the offset in the State
    unsigned bit = 0;
    std::string name;      // the register or the driver
    int delta = 0;
};
// Whether `what` names an injection at all (its word), and its parse; `error` says what is wrong.
bool IsInjection(const std::string& what);
bool ParseInjection(const std::string& what, Injection& out, std::string& error);
// Checks an injection against a CE of `memoryBytes` whose CE drivers' States have the sizes
// `stateBytes` gives (0: no such CE driver); an empty string when it fits.
std::string CheckInjection(const Injection& injection, std::uint64_t memoryBytes,
                           const std::function<std::size_t(const std::string&)>& stateBytes);
// Carries it out on `machine`, noting on the timeline "injected ACTION at quantum sequence Q" (or
// why it could not act).
void Inject(sim::Machine& machine, const Injection& injection);

}  // namespace cpu
