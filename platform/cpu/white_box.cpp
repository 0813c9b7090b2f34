/*
 * Hashes a machine's memory, processor 0 and platform state at quantum boundaries, so that runs
 * can be compared record by record, and applies deliberate disturbances to a machine. NoteBoundary
 * only marks a boundary as pending; TakeRecord does the hashing later and hands the result to the
 * kept list, the observer and the trace. Actions can also wait for the next boundary or for a
 * count of retired instructions. An injection passes from text through ParseInjection and
 * CheckInjection to Inject, which first takes a pending record so that the change cannot show in
 * it.
 */
#include "platform/cpu/white_box.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/simcpu.h"
#include "platform/nt/clone.h"
#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "sim/core/physical_memory.h"

namespace cpu {

namespace {

// Order matters: mixing a and then b gives another result than b and then a. Changing the order of
// the calls in the hashes below changes their values, and records made before and after no longer
// compare.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
}

std::uint64_t MixSegment(std::uint64_t h, const Segment& s) {
    h = Mix(h, s.selector);
    h = Mix(h, (std::uint64_t{s.access} << 8) | s.flags);
    return Mix(Mix(h, s.base), s.limit);
}

struct RegisterName {
    const char* name;
    int reg;  // a general register, or -1 EIP, -2 EFLAGS
};
// The names are in lower case because FindRegister lowers its input before comparing. It returns
// pointers into this static table, so they stay valid.
constexpr RegisterName kRegisters[] = {{"eax", kEax}, {"ecx", kEcx}, {"edx", kEdx}, {"ebx", kEbx}, {"esp", kEsp},
                                       {"ebp", kEbp}, {"esi", kEsi}, {"edi", kEdi}, {"eip", -1}, {"eflags", -2}};

std::string Lower(std::string s) {
    // The cast to unsigned char comes first because tolower on a negative char is undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const RegisterName* FindRegister(const std::string& name) {
    const std::string n = Lower(name);
    for (const RegisterName& r : kRegisters) {
        if (n == r.name) return &r;
    }
    return nullptr;
}

// Takes decimal, or hexadecimal after 0x, and leaves out untouched on failure. A leading zero does
// not mean octal: "010" is ten. A bare "0x" is too short to count as hexadecimal and fails on its
// x.
bool ParseNumber(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Sixteen hexadecimal digits fill 64 bits exactly and sixteen decimal ones stay below 2^64, so
    // strtoull cannot overflow. Leading zeros count towards the sixteen.
    if (digits.empty() || digits.size() > 16) return false;
    for (char c : digits) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
    }
    out = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return true;
}

// "X.BIT": the part before the last '.', and the bit (at most `maxBit`).
bool SplitBit(const std::string& text, std::string& before, unsigned& bit, unsigned maxBit, std::string& error) {
    // Searching from the end keeps dots inside the target: "a.sys+0x10.3" splits into "a.sys+0x10"
    // and bit 3. An empty part before the dot passes here and is left for the caller to refuse.
    const std::size_t dot = text.rfind('.');
    std::uint64_t b = 0;
    if (dot == std::string::npos || !ParseNumber(text.substr(dot + 1), b)) {
        error = "'" + text + "' needs a bit: TARGET.BIT";
        return false;
    }
    if (b > maxBit) {
        error = "bit " + text.substr(dot + 1) + " of '" + text + "' is past bit " + std::to_string(maxBit);
        return false;
    }
    before = text.substr(0, dot);
    bit = static_cast<unsigned>(b);
    return true;
}

// Null when the machine has no CeProcessor; the injections turn that into their "processor 0 does
// not run".
SimCpu* Processor0(sim::Machine& machine) {
    CeProcessor* p = CeProcessor::Find(machine);
    return p != nullptr ? &p->cpu() : nullptr;
}

}  // namespace

namespace {

// One page's part of the canonical hash; false for a page of zeros, which adds nothing.
bool CanonicalPageShare(const std::uint8_t* bytes, std::uint64_t page, std::uint64_t& share) {
    if (bytes == nullptr) return false;
    std::uint64_t words[kPageBytes / 8];
    std::memcpy(words, bytes, sizeof words);
    // The test for zeros uses the words as they are, before host addresses are blanked. A page
    // holding nothing but such addresses therefore still gives a share.
    std::uint64_t any = 0;
    for (std::uint64_t w : words) any |= w;
    if (any == 0) return false;
    // Starting from the page number makes equal contents on different pages give different shares.
    std::uint64_t p = page;
    // Words from 2^40 to 2^47 - 1 are hashed as zero, because host addresses differ from one run
    // to the next. A change from one value in that range to another does not move the hash.
    for (std::uint64_t w : words) {
        // A host address that the kernel's stand-in keeps in an object in guest memory.
        if ((w >> 40) != 0 && (w >> 47) == 0) w = 0;
        p = (p ^ w) * 0x9E3779B97F4A7C15ull;
        p ^= p >> 29;
    }
    share = p;
    return true;
}

}  // namespace

// Reads every page without a cache. It mixes the shares of the nonzero pages in page order, as
// MemoryHash does, so both follow the same scheme when nothing is left out.
std::uint64_t CanonicalMemoryHash(const sim::PhysicalMemory& memory) {
    const std::uint64_t pages = memory.Size() / kPageBytes;
    std::uint64_t h = 0;
    for (std::uint64_t page = 0; page < pages; ++page) {
        std::uint64_t share = 0;
        if (CanonicalPageShare(memory.RamBytes(page * kPageBytes, kPageBytes), page, share)) h = Mix(h, share);
    }
    return h;
}

std::uint64_t WhiteBox::MemoryHash(sim::PhysicalMemory& memory, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& leftOut) {
    MemoryCache& c = memoryCache_;
    const std::uint64_t pages = memory.Size() / kPageBytes;
    // Cached shares count only while writes are being watched, and only for the same memory, the
    // same watch generation and the same number of pages. Otherwise an unseen write could leave an
    // old share in the hash.
    const bool fresh = !memory.Watching() || c.memory != &memory || c.generation != memory.WatchGeneration() || c.pages != pages;
    if (fresh) {
        c.memory = &memory;
        c.pages = pages;
        c.writes.assign(pages, 0);
        c.share.assign(pages, 0);
        c.nonzero.assign(pages, 0);
    }
    // The pages wholly left out add nothing; a page a range leaves out in part is read with those
    // bytes as zero, and its share is not kept (the next record reads it again).
    std::vector<std::uint8_t> whole(leftOut.empty() ? 0 : pages, 0);
    // One mask for each page that is left out in part: 0xFF keeps a byte, 0 drops it.
    std::map<std::uint64_t, std::vector<std::uint8_t>> masked;
    for (const auto& [start, bytes] : leftOut) {
        // The range is cut at the end of memory, then walked page by page. With 4096-byte pages,
        // 0x1000 bytes from 0x1800 become the upper half of page 1 and the lower half of page 2.
        const std::uint64_t end = std::min<std::uint64_t>(start + bytes, pages * kPageBytes);
        for (std::uint64_t at = start; at < end;) {
            const std::uint64_t page = at / kPageBytes;
            const std::uint64_t upTo = std::min<std::uint64_t>(end, (page + 1) * kPageBytes);
            if (at == page * kPageBytes && upTo == (page + 1) * kPageBytes) {
                whole[page] = 1;
            } else {
                // Several ranges may touch one page, so only the first fills the mask with 0xFF
                // and later ones clear more of it. If together they clear all of it, the copy is
                // zero and adds nothing, just like a page left out whole.
                auto [it, added] = masked.try_emplace(page);
                if (added) it->second.assign(kPageBytes, 0xFF);
                std::fill(it->second.begin() + static_cast<std::ptrdiff_t>(at - page * kPageBytes),
                          it->second.begin() + static_cast<std::ptrdiff_t>(upTo - page * kPageBytes), 0);
            }
            at = upTo;
        }
    }
    std::uint64_t h = 0;
    for (std::uint64_t page = 0; page < pages; ++page) {
        const ULONG n = static_cast<ULONG>(page);
        if (!whole.empty() && whole[page] != 0) continue;
        if (const auto it = masked.find(page); it != masked.end()) {
            const std::uint8_t* bytes = memory.RamBytes(page * kPageBytes, kPageBytes);
            std::uint8_t copy[kPageBytes];
            for (std::uint64_t i = 0; i < kPageBytes; ++i) copy[i] = bytes != nullptr ? bytes[i] & it->second[i] : 0;
            std::uint64_t share = 0;
            if (CanonicalPageShare(copy, page, share)) h = Mix(h, share);
            // This value stands for no usable count, so the comparison below fails and the page is
            // read in full once no range masks it.
            c.writes[page] = ~std::uint32_t{0};  // read again next time
            continue;
        }
        // Both tests are needed: while a page is open, further writes do not move its count, so
        // PageWritten catches those, and the count catches writes since the page was last closed.
        if (fresh || memory.PageWritten(page * kPageBytes) || c.writes[page] != memory.PageWrites(n)) {
            c.nonzero[page] = CanonicalPageShare(memory.RamBytes(page * kPageBytes, kPageBytes), page, c.share[page]) ? 1 : 0;
            c.writes[page] = memory.PageWrites(n);
        }
        if (c.nonzero[page] != 0) h = Mix(h, c.share[page]);
    }
    // The pages read open are closed again, so that a later write moves their count (the memory's
    // own hash does that); a watch that starts or ends here changes the generation, and the next
    // record reads every page afresh. Without a watch it is tried once for each generation.
    c.generation = memory.WatchGeneration();
    // The generation was stored before this call, so a change made by Hash shows up as a mismatch
    // next time. triedOnce covers the first record, when the initial value of tried could happen
    // to equal the generation.
    if (memory.Watching() || c.tried != c.generation || !c.triedOnce) {
        c.tried = c.generation;
        c.triedOnce = true;
        (void)memory.Hash();
    }
    return h;
}

// The retired count is part of the hash, so two processors with equal registers still differ if
// one has executed an instruction more.
std::uint64_t ArchitecturalHash(SimCpu& cpu) {
    const CpuState& s = cpu.State();
    std::uint64_t h = 0;
    for (std::uint32_t v : s.gpr) h = Mix(h, v);
    h = Mix(Mix(h, s.eip), s.eflags);
    for (const Segment& g : s.seg) h = MixSegment(h, g);
    h = MixSegment(MixSegment(h, s.ldtr), s.tr);
    h = Mix(Mix(Mix(Mix(h, s.gdtBase), s.gdtLimit), s.idtBase), s.idtLimit);
    for (std::uint32_t v : {s.cr0, s.cr2, s.cr3, s.cr4}) h = Mix(h, v);
    for (std::uint32_t v : s.dr) h = Mix(h, v);
    return Mix(h, s.retired);
}

WhiteBox::~WhiteBox() {
    if (trace_ != nullptr) std::fclose(trace_);
}

// The new file is opened before the old one is closed, so a path that cannot be opened leaves the
// current trace and its interval in force. Zero is refused because the interval is used as a
// divisor.
bool WhiteBox::TraceTo(const std::string& path, std::uint32_t every, std::string& error) {
    if (every == 0) {
        error = "a trace of every 0th record";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    if (trace_ != nullptr) std::fclose(trace_);
    trace_ = f;
    every_ = every;
    return true;
}

void WhiteBox::NoteBoundary(std::uint32_t sequence) {
    lastSequence_ = sequence;
    if (!atNext_.empty()) {
        // The list is moved out before it runs, so an action may register another one: that goes
        // into the emptied atNext_ and waits for the following boundary.
        std::vector<std::function<void(std::uint32_t)>> due = std::move(atNext_);
        atNext_.clear();
        for (auto& action : due) action(sequence);
    }
    // A kept list wants every boundary, a trace alone only multiples of every_. There is one
    // pending slot, so a second boundary noted before TakeRecord replaces the first.
    if (!keep_ && (trace_ == nullptr || sequence % every_ != 0)) return;
    pending_ = true;
    pendingSequence_ = sequence;
}

void WhiteBox::TakeRecord(sim::Machine& machine, SimCpu& cpu) {
    pending_ = false;
    BoundaryRecord r;
    r.sequence = pendingSequence_;
    sim::PhysicalMemory* memory = machine.physicalMemory();
    // What a host-only processor works on between boundaries, each CE at instants of its own, is
    // left out: it reaches processor 0 only through the hand-over at a boundary, in the counts both
    // CEs agreed, and what processor 0 then has of it is in the record again.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> leftOut;
    // Drivers that are not CeDriverBase are passed over; the others add their ranges to the shared
    // list that MemoryHash masks.
    for (const auto& [name, driver] : machine.LoadedDrivers()) {
        if (auto* ce = dynamic_cast<platform::CeDriverBase*>(driver)) ce->HostOnlyMemory(leftOut);
    }
    r.memory = memory != nullptr ? MemoryHash(*memory, leftOut) : 0;
    r.processor = ArchitecturalHash(cpu);
    r.state = platform::clone::CanonicalStateHash(machine);
    r.retired = cpu.Retired();
    r.hash = Mix(Mix(Mix(0, r.memory), r.processor), r.state);
    if (keep_) records_.push_back(r);
    if (observer_) observer_(r, cpu);
    // The interval is tested again because a kept list records every boundary. With an interval of
    // 8, record 12 is kept but not printed, and record 16 is both.
    if (trace_ != nullptr && r.sequence % every_ == 0) {
        std::fprintf(trace_, "%" PRIu32 " %016" PRIx64 "\n", r.sequence, r.hash);
    }
}

// Keeps the list sorted by count, and by order of registration within a count. Actions added for
// 100, 50 and 100 run as 50, then the first 100, then the second.
void WhiteBox::AtRetired(std::uint64_t count, std::function<void()> action) {
    Counted c{count, nextOrder_++, std::move(action)};
    auto at = std::upper_bound(counted_.begin(), counted_.end(), c, [](const Counted& a, const Counted& b) {
        return a.count != b.count ? a.count < b.count : a.order < b.order;
    });
    counted_.insert(at, std::move(c));
}

// With nothing waiting the answer is the largest 64-bit value, which compares as later than any
// real count.
std::uint64_t WhiteBox::NextCount() const { return counted_.empty() ? ~0ull : counted_.front().count; }

// The action is moved out and erased before it is called, since it may call AtRetired and change
// the list. The front is looked at afresh each time, so an action added for a count already
// reached runs in this same call.
void WhiteBox::RunDue(std::uint64_t retired) {
    while (!counted_.empty() && counted_.front().count <= retired) {
        std::function<void()> action = std::move(counted_.front().action);
        counted_.erase(counted_.begin());
        action();
    }
}

// Does nothing when no world is current or no machine is running in it, so callers need not check.
// The running machine's WhiteBox gets the boundary.
void NoteAlignedBoundary(std::uint32_t sequence) {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    if (machine != nullptr) WhiteBox::Of(*machine).NoteBoundary(sequence);
}

void NoteClientCallback(std::uint32_t sequence, std::uint32_t client, bool send) {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    if (machine != nullptr) WhiteBox::Of(*machine).NoteCallback({sequence, client, send});
}

bool IsRegisterName(const std::string& name) { return FindRegister(name) != nullptr; }

// Like the other injections it returns an empty string on success and the reason otherwise. Bit 3
// of a byte holding 0x41 turns it into 0x49.
std::string FlipMemory(sim::Machine& machine, std::uint64_t address, unsigned bit) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr || bit > 7) return "no such bit of the CE's memory";
    if (address >= memory->Size()) return "address past the CE's memory";
    std::uint8_t byte = 0;
    if (!memory->Read(address, std::span(&byte, 1))) return "address past the CE's memory";
    byte ^= static_cast<std::uint8_t>(1u << bit);
    if (!memory->Write(address, std::span<const std::uint8_t>(&byte, 1))) return "address past the CE's memory";
    return {};
}

std::string FlipRegister(sim::Machine& machine, const std::string& name, unsigned bit) {
    const RegisterName* r = FindRegister(name);
    SimCpu* cpu = Processor0(machine);
    if (r == nullptr) return "no register " + name;
    if (cpu == nullptr) return "processor 0 does not run";
    // Must come before the shift below, which is undefined for 32 or more.
    if (bit > 31) return "no such bit of a register";
    const std::uint32_t mask = 1u << bit;
    if (r->reg >= 0) {
        cpu->Set(static_cast<Reg>(r->reg), cpu->Get(static_cast<Reg>(r->reg)) ^ mask);
    } else if (r->reg == -1) {
        cpu->SetEip(cpu->Eip() ^ mask);
    } else {
        cpu->SetEflags(cpu->Eflags() ^ mask);
    }
    return {};
}

std::string FlipState(sim::Machine& machine, const std::string& driver, std::uint64_t offset, unsigned bit) {
    // The span is the driver's own storage, not a copy, so the XOR below takes effect at once. An
    // empty span means no such driver.
    const std::span<std::uint8_t> state = platform::clone::DriverState(machine, driver);
    if (state.empty()) return "no CE driver " + driver + " runs";
    if (offset >= state.size()) return "offset past " + driver + "'s State";
    if (bit > 7) return "no such bit of a byte";
    state[offset] ^= static_cast<std::uint8_t>(1u << bit);
    return {};
}

std::string SkipInstruction(sim::Machine& machine) {
    SimCpu* cpu = Processor0(machine);
    if (cpu == nullptr) return "processor 0 does not run";
    return cpu->SkipInstruction() ? std::string() : "the next instruction cannot be read";
}

std::string ExtraTick(sim::Machine& machine) {
    SimCpu* cpu = Processor0(machine);
    if (cpu == nullptr) return "processor 0 does not run";
    // As the transport's own tick: a fixed self-interrupt on the clock vector.
    cpu->RaiseInterrupt(0xA1, false);
    return {};
}

std::string CountAnomaly(sim::Machine& machine, int delta) {
    SimCpu* cpu = Processor0(machine);
    if (cpu == nullptr) return "processor 0 does not run";
    // A miscount of the event, retired instructions, on the next instruction of the quantum:
    // counter 1 counts that event with counter 0, so it shows on both, as the alignment's
    // corrections, which move both, take it. Owed while the counters are stopped or stepping.
    cpu->MiscountNextInstruction(delta);
    return {};
}

std::string ImagePatchingOff(sim::Machine& machine) {
    if (!machine.IsRunning()) return "the CE does not run";
    platform::kernel::CutImageLoadNotify(machine);
    return {};
}

// Looks only at the word before '=', so "flip=nonsense" is accepted here and ParseInjection then
// explains what is wrong. A new action word has to be added in both places.
bool IsInjection(const std::string& what) {
    const std::string word = what.substr(0, what.find('='));
    return word == "flip" || word == "skip-insn" || word == "extra-tick" || word == "patching" || word == "count-anomaly";
}

bool ParseInjection(const std::string& what, Injection& out, std::string& error) {
    // The result is reset and then filled step by step, so after a failure it may already hold the
    // text and a kind. Only a return of true makes it usable.
    out = Injection{};
    out.text = what;
    const std::size_t eq = what.find('=');
    const std::string word = what.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : what.substr(eq + 1);
    if (word == "skip-insn" || word == "extra-tick") {
        // Tests for the '=' itself rather than the value, so "skip-insn=" is refused too.
        if (eq != std::string::npos) {
            error = "action '" + word + "' takes no value";
            return false;
        }
        out.kind = word == "skip-insn" ? Injection::kSkipInstruction : Injection::kExtraTick;
        return true;
    }
    if (word == "patching") {
        if (value != "off") {
            error = "action '" + what + "': patching=off is the one value";
            return false;
        }
        out.kind = Injection::kPatchingOff;
        return true;
    }
    if (word == "count-anomaly") {
        if (value != "+1" && value != "-1") {
            error = "action '" + what + "': count-anomaly=+1 or count-anomaly=-1";
            return false;
        }
        out.kind = Injection::kCountAnomaly;
        out.delta = value == "+1" ? 1 : -1;
        return true;
    }
    if (word != "flip") {
        error = "unknown injection '" + what + "'";
        return false;
    }
    // "flip=mem:0x1000.3" has the value "mem:0x1000.3", so the space is "mem" and the target
    // "0x1000.3", which gives address 0x1000 and bit 3. Without a colon the target is empty and
    // SplitBit refuses it.
    const std::size_t colon = value.find(':');
    const std::string space = value.substr(0, colon);
    const std::string target = colon == std::string::npos ? "" : value.substr(colon + 1);
    std::string before;
    if (space == "mem") {
        out.kind = Injection::kFlipMemory;
        if (!SplitBit(target, before, out.bit, 7, error)) return false;
        if (!ParseNumber(before, out.at)) {
            error = "action '" + what + "': the address '" + before + "' is no number";
            return false;
        }
        return true;
    }
    if (space == "reg") {
        out.kind = Injection::kFlipRegister;
        if (!SplitBit(target, before, out.bit, 31, error)) return false;
        if (!IsRegisterName(before)) {
            error = "action '" + what + "': no register '" + before + "' (eax ecx edx ebx esp ebp esi edi eip eflags)";
            return false;
        }
        out.name = Lower(before);
        return true;
    }
    if (space == "state") {
        out.kind = Injection::kFlipState;
        if (!SplitBit(target, before, out.bit, 7, error)) return false;
        // The first '+' divides name from offset, so a driver name containing one cannot be given.
        // Whether the driver exists and the offset fits is left to CheckInjection.
        const std::size_t plus = before.find('+');
        if (plus == std::string::npos || plus == 0 || !ParseNumber(before.substr(plus + 1), out.at)) {
            error = "action '" + what + "': flip=state:DRIVER+OFFSET.BIT";
            return false;
        }
        out.name = before.substr(0, plus);
        return true;
    }
    error = "action '" + what + "': flip=mem:ADDRESS.BIT, flip=reg:NAME.BIT or flip=state:DRIVER+OFFSET.BIT";
    return false;
}

// Holds the checks that need a machine's sizes, which the text alone cannot settle. With 64 MB of
// memory, address 0x3FFFFFF passes and 0x4000000 is refused. stateBytes must return 0 for a driver
// it does not know.
std::string CheckInjection(const Injection& injection, std::uint64_t memoryBytes,
                           const std::function<std::size_t(const std::string&)>& stateBytes) {
    if (injection.kind == Injection::kFlipMemory && injection.at >= memoryBytes) {
        char text[96];
        std::snprintf(text, sizeof text, "address 0x%" PRIX64 " is past the CE's %" PRIu64 " MB of memory", injection.at,
                      memoryBytes >> 20);
        return text;
    }
    if (injection.kind == Injection::kFlipState) {
        const std::size_t bytes = stateBytes(injection.name);
        if (bytes == 0) return "no CE driver '" + injection.name + "' whose State can be flipped";
        if (injection.at >= bytes) {
            return "offset " + std::to_string(injection.at) + " is past " + injection.name + "'s State of " +
                   std::to_string(bytes) + " bytes";
        }
    }
    return {};
}

void Inject(sim::Machine& machine, const Injection& injection) {
    // A boundary whose record is still to be taken is recorded as it stood before the injection.
    WhiteBox& box = WhiteBox::Of(machine);
    if (SimCpu* cpu = Processor0(machine); cpu != nullptr && box.BoundaryPending()) box.TakeRecord(machine, *cpu);
    std::string why;
    switch (injection.kind) {
    case Injection::kFlipMemory: why = FlipMemory(machine, injection.at, injection.bit); break;
    case Injection::kFlipRegister: why = FlipRegister(machine, injection.name, injection.bit); break;
    case Injection::kFlipState: why = FlipState(machine, injection.name, injection.at, injection.bit); break;
    case Injection::kSkipInstruction: why = SkipInstruction(machine); break;
    case Injection::kExtraTick: why = ExtraTick(machine); break;
    case Injection::kPatchingOff: why = ImagePatchingOff(machine); break;
    case Injection::kCountAnomaly: why = CountAnomaly(machine, injection.delta); break;
    }
    const std::string sequence = std::to_string(WhiteBox::Of(machine).LastSequence());
    // A failure is not returned to the caller: the machine's note is the one place that tells
    // whether the injection took effect, and why not.
    machine.Note(why.empty() ? "injected " + injection.text + " at quantum sequence " + sequence
                             : "not injected " + injection.text + " at quantum sequence " + sequence + ": " + why);
}

}  // namespace cpu
