/*
 * Interprets 32-bit protected-mode x86 code one instruction at a time. Run settles stops, counters
 * and interrupts at each boundary, then RunSteps calls Step up to a limit; Step finds the bytes
 * and Execute carries them out. A guest fault travels as a C++ exception, caught either in
 * RunSteps, which delivers it through the guest's IDT, or at a host call, which returns it as a
 * record. Arithmetic flags, address translations, time and performance counts are cached or
 * deferred, so code that changes what they depend on must first settle or flush them.
 */
#include "platform/cpu/simcpu.h"

#include "platform/cpu/insn_length.h"

#include <algorithm>
#include <cstring>

#include "sim/core/world.h"

// The interpreter's helpers on every instruction's path, inlined into it.
#define HOT [[gnu::always_inline]] inline

namespace cpu {

namespace {

// The performance counters are 40 bits wide; a sum above this mask is an overflow and wraps.
constexpr std::uint64_t kMask40 = (1ull << 40) - 1;
// The six flags that may be pending in the lazy fields. The other bits of `s_.eflags` are exact at
// any time, which is why DF, IF, TF and RF are read from it directly elsewhere.
constexpr std::uint32_t kArithFlags = kFlagCf | kFlagPf | kFlagAf | kFlagZf | kFlagSf | kFlagOf;
// The last byte of a 32-bit task-state segment: 26 dwords are 104 bytes, 0 to 0x67.
constexpr std::uint32_t kTssMinLimit = 0x67;
constexpr std::uint32_t kEvtSelUsr = 1u << 16, kEvtSelOs = 1u << 17, kEvtSelInt = 1u << 20, kEvtSelEn = 1u << 22;
constexpr std::uint8_t kEventRetired = 0xC0, kEventClocks = 0x79;
// Each nested CallGuest runs another Run on the host's stack, so the nesting has a bound.
constexpr unsigned kMaxCallDepth = 8;

// Says which operation the saved operands and result belong to. With kLazyNone the flags in
// `s_.eflags` are complete and the saved values mean nothing.
enum LazyOp : std::uint8_t { kLazyNone, kLazyAdd, kLazySub, kLazyLogic, kLazyInc, kLazyDec };

// Size 4 has its own case because shifting a 32-bit value by 32 is undefined in C++.
constexpr std::uint32_t SizeMask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
constexpr std::uint32_t SignBit(unsigned size) { return 1u << (8 * size - 1); }

// Boils a descriptor's access byte down to the rights tested on each memory access. 0x93, writable
// data, gives read and write; 0x9B, readable code, gives execute and read; 0x8B, a busy task
// segment, gives none.
std::uint8_t RightsOf(std::uint8_t access) {
    if ((access & 0x10) == 0) return 0;  // a system descriptor is no data or code segment
    if ((access & 0x08) != 0) return static_cast<std::uint8_t>(kRightExec | ((access & 2) != 0 ? kRightRead : 0));
    return static_cast<std::uint8_t>(kRightRead | ((access & 2) != 0 ? kRightWrite : 0) |
                                     ((access & 4) != 0 ? kRightExpandDown : 0));
}

// Host-memory loads and stores of 1, 2 or 4 bytes, each a single access.
inline std::uint32_t LoadHost(const std::uint8_t* p, unsigned size) {
    // Guest addresses need no alignment, so the bytes go through memcpy, which has no alignment
    // requirement. The value is taken in the host's byte order, so the host has to be
    // little-endian like the guest.
    if (size == 4) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    if (size == 2) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return *p;
}

inline void StoreHost(std::uint8_t* p, unsigned size, std::uint32_t value) {
    if (size == 4) {
        std::memcpy(p, &value, 4);
    } else if (size == 2) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = static_cast<std::uint8_t>(value);
    }
}

// The limit is held already expanded to bytes, so a flat segment ends at 0xFFFFFFFF. Bit 0x40 of
// the flags marks a 32-bit segment.
Segment Flat(std::uint16_t selector, std::uint8_t access) {
    Segment s;
    s.selector = selector;
    s.access = access;
    s.flags = 0xC0;
    s.base = 0;
    s.limit = 0xFFFFFFFFu;
    s.rights = RightsOf(access);
    return s;
}

// FNV-1a over values fed one field at a time.
struct Mixer {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void Add(std::uint64_t v) {
        // Each value is fed as eight bytes, lowest first, whatever its own width, so the result
        // does not depend on the host's byte order.
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    }
    void Add(const Segment& s) {
        Add(s.selector);
        Add(s.access);
        Add(s.flags);
        Add(s.base);
        Add(s.limit);
        Add(s.rights);
    }
};

}  // namespace

SimCpu::SimCpu(PhysicalMemory& memory, PortSpace& ports, TimeBase& time, SimCpuConfig config)
    : memory_(memory), ports_(ports), time_(time), config_(config), tlb_(2 * 2 * kTlbSize) {
    // Both values are used as divisors, the clock rate by FlushTime and the clocks per instruction
    // by ComputeDeadline, so zero is replaced by 1.
    if (config_.clockMhz == 0) config_.clockMhz = 1;
    if (config_.cpi == 0) config_.cpi = 1;
    // Protected mode from the start: flat ring-0 code and data in the caches until the guest's
    // own GDT is loaded.
    s_.seg[kCs] = Flat(0x08, 0x9B);
    for (unsigned s : {kEs, kSs, kDs, kFs, kGs}) s_.seg[s] = Flat(0x10, 0x93);
    s_.tr.access = 0x8B;
    // Too short for any use: until a guest loads a task register, a task switch or an entry to an
    // inner ring raises an invalid-TSS fault.
    s_.tr.limit = 0;
    s_.skidRng = config_.skidSeed;
    // Passing the state to itself copies nothing but rebuilds what is derived from it: privilege,
    // APIC enable, breakpoints, deadline and an empty TLB.
    SetState(s_);
}

// ---------------------------------------------------------------------------------------------
// Faults

void SimCpu::Raise(std::uint8_t vector, std::uint32_t error, std::uint32_t cr2) { throw GuestFault{vector, error, cr2}; }

// The exceptions for which the processor pushes an error code. DeliverException asks this so that
// the frame has the shape the guest's handler expects.
bool SimCpu::HasErrorCode(std::uint8_t v) { return v == 8 || (v >= 10 && v <= 14) || v == 17; }

FaultRecord SimCpu::Record(const GuestFault& f) { return FaultRecord{true, f.vector, f.error, f.cr2}; }

// ---------------------------------------------------------------------------------------------
// State

const CpuState& SimCpu::State() {
    // Pending flags are folded in first so that the reader sees a complete EFLAGS. The reference
    // is to the live state and changes as the processor runs; a caller that wants a snapshot
    // copies it.
    s_.eflags = Eflags();
    lazyOp_ = kLazyNone;
    return s_;
}

void SimCpu::SetState(const CpuState& state) {
    if (&state != &s_) s_ = state;
    lazyOp_ = kLazyNone;
    // Reserved bits are brought to their fixed values: bit 1 is one, and bits 3, 5, 15 and 22 to
    // 31 are zero. VM is cleared too, as there is no virtual-8086 mode here.
    s_.eflags = (s_.eflags | 2) & ~(kFlagVm | 0xFFC08028u);
    cpl_ = s_.seg[kCs].selector & 3;
    user_ = cpl_ == 3 ? 1 : 0;
    apic_.SetGloballyEnabled((s_.apicBase & (1u << 11)) != 0);
    // The loaded state's past instructions and iterations count as charged already; otherwise the
    // next FlushTime would bill the time base for all of them.
    flushedRetired_ = s_.retired;
    flushedIterations_ = s_.iterations;
    UpdateBreakpoints();
    FlushTlb(false);
    ComputeDeadline();
    Poke();
}

// State is called first so that two processors in the same state hash alike even when one still
// has its flags pending. The TLB and the fractional clock carries are left out. The order of the
// fields is part of the result.
std::uint64_t SimCpu::Hash() {
    const CpuState& s = State();
    Mixer m;
    for (auto v : s.gpr) m.Add(v);
    m.Add(s.eip);
    m.Add(s.eflags);
    for (const Segment& g : s.seg) m.Add(g);
    m.Add(s.ldtr);
    m.Add(s.tr);
    m.Add(s.gdtBase);
    m.Add(s.gdtLimit);
    m.Add(s.idtBase);
    m.Add(s.idtLimit);
    m.Add(s.cr0);
    m.Add(s.cr2);
    m.Add(s.cr3);
    m.Add(s.cr4);
    for (auto v : s.dr) m.Add(v);
    m.Add(s.tscOffset);
    m.Add(s.apicBase);
    for (auto v : s.pmc) m.Add(v);
    for (auto v : s.evtsel) m.Add(v);
    for (auto v : s.kept) m.Add(v);
    const ApicState& a = s.apic;
    for (std::uint32_t v : {a.id, a.tpr, a.ldr, a.dfr, a.svr, a.esr, a.esrPending, a.icrLow, a.icrHigh, a.lvtTimer,
                            a.lvtPerf, a.lvtLint0, a.lvtLint1, a.lvtError, a.timerInitial, a.timerDivide, a.sentCount})
        m.Add(v);
    for (unsigned i = 0; i < 8; ++i) {
        m.Add(a.isr[i]);
        m.Add(a.tmr[i]);
        m.Add(a.irr[i]);
        m.Add(a.sent[i].icrLow);
        m.Add(a.sent[i].icrHigh);
    }
    m.Add(s.retired);
    m.Add(s.hostClocks);
    m.Add(s.counterRetired);
    m.Add(s.counterHostClocks);
    m.Add(s.halted);
    m.Add(static_cast<std::uint64_t>(s.stop));
    m.Add(s.shadow);
    m.Add(s.iterations);
    m.Add(s.counterIterations);
    m.Add(s.skidRng);
    m.Add(s.skidAt);
    // Signed values are widened to 64 bits with their sign before mixing, so -1 becomes all ones.
    m.Add(static_cast<std::uint64_t>(static_cast<std::int64_t>(s.miscount)));
    for (std::int32_t v : s.miscounted) m.Add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    return m.h;
}

void SimCpu::Stop(StopReason reason) {
    // The first reason is kept; a later stop does not hide what came first.
    if (s_.stop == StopReason::kNone) s_.stop = reason;
    Poke();
}

void SimCpu::TripleFault() { Stop(StopReason::kTripleFault); }

void SimCpu::SetCpl(unsigned cpl) {
    if (cpl == cpl_) return;
    // The counters may count per privilege level, so what has retired is counted under the old
    // level before it changes. The instruction doing the change has not retired yet and falls to
    // the new level.
    SyncCounters(s_.retired);
    cpl_ = cpl;
    user_ = cpl == 3 ? 1 : 0;
    fetchTag_ = 0;  // the code page's rights were the old privilege's
    ComputeDeadline();
    Poke();
}

// ---------------------------------------------------------------------------------------------
// Flags

std::uint32_t SimCpu::LazyFlags() const {
    // Rebuilds the six arithmetic flags from the saved operands and result of the last operation.
    // Operands are masked here because Alu and IncDec save them unmasked.
    const unsigned size = lazySize_;
    const std::uint32_t mask = SizeMask(size), sign = SignBit(size);
    const std::uint32_t a = lazyA_ & mask, b = lazyB_ & mask, r = lazyRes_ & mask;
    std::uint32_t f = 0;
    if (r == 0) f |= kFlagZf;
    if ((r & sign) != 0) f |= kFlagSf;
    if ((__builtin_popcount(r & 0xFF) & 1) == 0) f |= kFlagPf;
    switch (lazyOp_) {
    case kLazyAdd:
        // A carry shows as a result that wrapped below an operand. With a carry in, equality
        // counts too: 0xFF + 0xFF + 1 in bytes gives 0xFF, which is not below `a` and yet carried.
        if (lazyCarryIn_ ? r <= a : r < a) f |= kFlagCf;
        // Signed overflow: both operands differ in sign from the result, as in 0x7F + 0x01 = 0x80.
        if (((a ^ r) & (b ^ r) & sign) != 0) f |= kFlagOf;
        // The exclusive-or of both operands and the result leaves the carries into each bit; bit 4
        // is the auxiliary carry.
        f |= (a ^ b ^ r) & kFlagAf;
        break;
    case kLazySub:
        // A borrow means `a` was the smaller; with a borrow in, equal operands borrow as well, as
        // 5 - 5 - 1 does.
        if (lazyCarryIn_ ? a <= b : a < b) f |= kFlagCf;
        if (((a ^ b) & (a ^ r) & sign) != 0) f |= kFlagOf;
        f |= (a ^ b ^ r) & kFlagAf;
        break;
    case kLazyInc:
        // INC and DEC leave CF alone, so for them `lazyCarryIn_` holds the carry from before the
        // operation.
        if (lazyCarryIn_) f |= kFlagCf;
        // INC overflows when it arrives at the sign bit alone (0x7F to 0x80), DEC when it starts
        // from it (0x80 to 0x7F).
        if (r == sign) f |= kFlagOf;
        f |= (a ^ 1 ^ r) & kFlagAf;
        break;
    case kLazyDec:
        if (lazyCarryIn_) f |= kFlagCf;
        if (a == sign) f |= kFlagOf;
        f |= (a ^ 1 ^ r) & kFlagAf;
        break;
    default: break;  // logic: CF, OF and AF clear
    }
    return f;
}

// Works out CF alone, with the same comparisons as LazyFlags, for ADC, SBB, INC, DEC and the
// rotates through carry, which need no other flag.
HOT bool SimCpu::Carry() const {
    const std::uint32_t mask = SizeMask(lazySize_);
    switch (lazyOp_) {
    case kLazyNone: return (s_.eflags & kFlagCf) != 0;
    case kLazyAdd: {
        const std::uint32_t a = lazyA_ & mask, r = lazyRes_ & mask;
        return lazyCarryIn_ ? r <= a : r < a;
    }
    case kLazySub: {
        const std::uint32_t a = lazyA_ & mask, b = lazyB_ & mask;
        return lazyCarryIn_ ? a <= b : a < b;
    }
    case kLazyLogic: return false;
    default: return lazyCarryIn_;  // INC and DEC keep it
    }
}

// Merges the pending flags into the returned value without storing them, so it can be const; State
// and SetEflags are what settle them.
std::uint32_t SimCpu::Eflags() const {
    if (lazyOp_ == kLazyNone) return s_.eflags;
    return (s_.eflags & ~kArithFlags) | LazyFlags();
}

void SimCpu::SetEflags(std::uint32_t eflags) {
    // The stored arithmetic bits may be out of date here, but the comparison below looks only at
    // IF, TF and RF, which are kept current.
    const std::uint32_t old = s_.eflags;
    lazyOp_ = kLazyNone;
    s_.eflags = (eflags | 2) & ~(kFlagVm | 0xFFC08028u);
    // Interrupts newly allowed, or the stepping checks turned on or off: the run loop looks again.
    if (((~old & s_.eflags) & kFlagIf) != 0 || ((old ^ s_.eflags) & (kFlagTf | kFlagRf)) != 0) Poke();
}

// Bits outside `changeable` keep their present value without a fault, which is how POPF and IRET
// treat flags the current privilege may not touch.
void SimCpu::WriteFlags(std::uint32_t value, std::uint32_t changeable) {
    SetEflags((Eflags() & ~changeable) | (value & changeable));
}

HOT bool SimCpu::Condition(unsigned cc) const {
    std::uint32_t f;
    // Equal and not-equal need ZF alone, which is read off the saved result without building the
    // other flags.
    if (lazyOp_ != kLazyNone && (cc & ~1u) == 4) {
        f = (lazyRes_ & SizeMask(lazySize_)) == 0 ? kFlagZf : 0;
    } else {
        f = Eflags();
    }
    const bool cf = (f & kFlagCf) != 0, zf = (f & kFlagZf) != 0, sf = (f & kFlagSf) != 0, of = (f & kFlagOf) != 0,
               pf = (f & kFlagPf) != 0;
    bool r;
    // Conditions come in pairs that share a test, and the low bit inverts it. Code 0xF, "greater",
    // is the negation of the last case: ZF clear and SF equal to OF.
    switch (cc >> 1) {
    case 0: r = of; break;
    case 1: r = cf; break;
    case 2: r = zf; break;
    case 3: r = cf || zf; break;
    case 4: r = sf; break;
    case 5: r = pf; break;
    case 6: r = sf != of; break;
    default: r = zf || sf != of; break;
    }
    return (cc & 1) != 0 ? !r : r;
}

// `op` is the number the instruction set uses in opcode bits 3 to 5 and in the ModRM reg field of
// group 1. The flags are not computed but left as saved operands. CMP returns its difference like
// SUB, and the caller drops it.
HOT std::uint32_t SimCpu::Alu(unsigned op, std::uint32_t a, std::uint32_t b, unsigned size) {
    const std::uint32_t mask = SizeMask(size);
    std::uint32_t r;
    switch (op) {
    case 0:  // ADD
        r = a + b;
        lazyOp_ = kLazyAdd;
        lazyCarryIn_ = false;
        break;
    case 2: {  // ADC
        // The incoming carry has to be read before the lazy fields are overwritten, since it may
        // itself still be pending in them.
        const bool c = Carry();
        r = a + b + (c ? 1 : 0);
        lazyOp_ = kLazyAdd;
        lazyCarryIn_ = c;
        break;
    }
    case 3: {  // SBB
        const bool c = Carry();
        r = a - b - (c ? 1 : 0);
        lazyOp_ = kLazySub;
        lazyCarryIn_ = c;
        break;
    }
    case 5:  // SUB
    case 7:  // CMP
        r = a - b;
        lazyOp_ = kLazySub;
        lazyCarryIn_ = false;
        break;
    case 1: r = a | b; lazyOp_ = kLazyLogic; break;
    case 4: r = a & b; lazyOp_ = kLazyLogic; break;
    default: r = a ^ b; lazyOp_ = kLazyLogic; break;  // XOR
    }
    lazyA_ = a;
    lazyB_ = b;
    lazyRes_ = r & mask;
    lazySize_ = static_cast<std::uint8_t>(size);
    return r & mask;
}

HOT std::uint32_t SimCpu::IncDec(std::uint32_t a, bool dec, unsigned size) {
    // Taken before the lazy fields change, as this operation must hand the old carry on.
    const bool c = Carry();
    const std::uint32_t r = (dec ? a - 1 : a + 1) & SizeMask(size);
    lazyOp_ = dec ? kLazyDec : kLazyInc;
    lazyCarryIn_ = c;
    lazyA_ = a;
    lazyB_ = 1;
    lazyRes_ = r;
    lazySize_ = static_cast<std::uint8_t>(size);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Time and counters

std::uint64_t SimCpu::Tsc() const {
    // Clocks of work done but not yet charged to the time base are added here, so that reading the
    // counter needs no flush.
    const std::uint64_t pending = (s_.retired - flushedRetired_ + s_.iterations - flushedIterations_) * config_.cpi;
    // Nanoseconds times megahertz are thousandths of a clock. Adding the remainder FlushTime left
    // keeps the count from slipping back on a flush: at 733 MHz one clock charges 1 ns and leaves
    // 267, and (1 × 733 + 267) / 1000 is 1 clock again.
    return (time_.NowNs() * config_.clockMhz + carryMilli_) / 1000 + pending + s_.tscOffset;
}

void SimCpu::FlushTime() {
    const std::uint64_t clocks = (s_.retired - flushedRetired_ + s_.iterations - flushedIterations_) * config_.cpi;
    // The marks move before the time base is called, so a charge that led back here would find
    // nothing left to charge.
    flushedRetired_ = s_.retired;
    flushedIterations_ = s_.iterations;
    if (clocks == 0) return;
    // The time base takes whole nanoseconds; what does not fill one is kept as thousandths of a
    // clock for the next flush, so no time is lost to rounding.
    const std::uint64_t total = clocks * 1000 + carryMilli_;
    carryMilli_ = total % config_.clockMhz;
    time_.ChargeNs(total / config_.clockMhz);
}

void SimCpu::RetireInPlace(std::uint64_t instructions) {
    if (instructions == 0) return;
    // The first flush charges the work before this point; the second, below, charges the added
    // instructions at the normal clocks each.
    FlushTime();
    s_.retired += instructions;
    SyncCounters(s_.retired);
    ComputeDeadline();
    FlushTime();
    Poke();
}

void SimCpu::TakeOffRetired(std::uint64_t instructions) {
    // After these two calls the counts and their marks agree, so lowering them together leaves
    // every difference at zero: neither the time nor the counters notice.
    FlushTime();
    SyncCounters(s_.retired);
    // Counters and clocks are up to date here: all three counts move together.
    instructions = std::min(instructions, s_.retired);
    // The subtraction is bounded above by the count itself, so it cannot wrap.
    s_.retired -= instructions;
    s_.counterRetired -= instructions;
    flushedRetired_ -= instructions;
    // A counter entry still owed is set at a retired count, so it moves down as well and stays
    // equally many instructions away.
    if (s_.skidAt != ~0ull) s_.skidAt -= instructions;
    ComputeDeadline();
    Poke();
}

void SimCpu::ChargeNs(std::uint64_t ns) {
    FlushTime();
    time_.ChargeNs(ns);
    // The time is also turned into clocks for the counters, with the thousandths carried over: 5
    // ns at 733 MHz is 3665, so 3 clocks now and 665 kept.
    const std::uint64_t total = ns * config_.clockMhz + hostCarry_;
    hostCarry_ = total % 1000;
    s_.hostClocks += total / 1000;
    SyncCounters(s_.retired);
}

bool SimCpu::Counting(unsigned i) const {
    // The enable bit of the first event-select register governs both counters.
    if ((s_.evtsel[0] & kEvtSelEn) == 0) return false;
    const std::uint64_t sel = s_.evtsel[i];
    const std::uint8_t event = static_cast<std::uint8_t>(sel & 0xFF);
    if (event != kEventRetired && event != kEventClocks) return false;
    // Privilege level 0 is matched against the OS bit, and levels 1 to 3 against the user bit.
    return (sel & (cpl_ == 0 ? kEvtSelOs : kEvtSelUsr)) != 0;
}

void SimCpu::SyncCounters(std::uint64_t atRetired) {
    // Brings the counters up to `atRetired` under the settings now in force. Whatever alters the
    // event selection, the privilege level or a counter has to call this first, or the stretch
    // already run would be counted by the new rules.
    const std::uint64_t instructions = atRetired - s_.counterRetired;
    const std::uint64_t host = s_.hostClocks - s_.counterHostClocks;
    const std::uint64_t iterationClocks = (s_.iterations - s_.counterIterations) * config_.cpi;
    bool overflow = false;
    // An owed miscount goes with the first instruction counted in an armed quantum.
    const std::int64_t miscount = instructions != 0 && MiscountApplies() ? s_.miscount : 0;
    if (miscount != 0) s_.miscount = 0;
    for (unsigned i = 0; i < 2; ++i) {
        if (!Counting(i)) continue;
        const bool retiredEvent = (s_.evtsel[i] & 0xFF) == kEventRetired;
        // The sum is signed because the owed miscount can be -1; with a single instruction the
        // counter may then not move at all.
        const std::uint64_t add = retiredEvent ? static_cast<std::uint64_t>(static_cast<std::int64_t>(instructions) + miscount)
                                               : instructions * config_.cpi + iterationClocks + host;
        if (retiredEvent) s_.miscounted[i] += static_cast<std::int32_t>(miscount);
        const std::uint64_t sum = s_.pmc[i] + add;
        // A counter at 0xFFFFFFFFFF that takes one more exceeds the mask, wraps to 0 and, if its
        // interrupt bit is set, owes an entry.
        if (sum > kMask40 && (s_.evtsel[i] & kEvtSelInt) != 0) overflow = true;
        s_.pmc[i] = sum & kMask40;
    }
    // The marks advance even when neither counter was counting, so a stretch that was not counted
    // is dropped and not made up later.
    s_.counterRetired = atRetired;
    s_.counterHostClocks = s_.hostClocks;
    s_.counterIterations = s_.iterations;
    // An overflow raises the entry S retired instructions later; one while an entry is still
    // owed is taken by that entry.
    if (overflow && s_.skidAt == ~0ull) {
        std::uint64_t skid = 0;
        if (config_.skidMax > 0) {
            // The generator is rebuilt from a word of the processor state and its new state stored
            // back, so a saved state replays the same skids. The skid lies between 0 and
            // `skidMax`, both included.
            sim::Rng rng(s_.skidRng);
            skid = rng.Below(config_.skidMax + 1ull);
            s_.skidRng = rng.State();
        }
        s_.skidAt = atRetired + skid;
    }
    // Run calls in here once the deadline is reached, and the owed entry is raised then. It is
    // cleared first so that a later overflow can owe a new one.
    if (s_.skidAt != ~0ull && s_.retired >= s_.skidAt) {
        s_.skidAt = ~0ull;
        apic_.RaisePerformanceEntry();
        Poke();
    }
    ComputeDeadline();
}

void SimCpu::ComputeDeadline() {
    // Finds the retired count at which the run loop must come back for the counters: the earliest
    // overflow of a counter with its interrupt on, or an entry still owed by an earlier overflow.
    counterDeadline_ = ~0ull;
    for (unsigned i = 0; i < 2; ++i) {
        if (!Counting(i) || (s_.evtsel[i] & kEvtSelInt) == 0) continue;
        // The number of events until the counter passes its top: a counter at 2^40 - 100 has 100
        // to go.
        std::uint64_t remaining = (kMask40 + 1) - s_.pmc[i];
        const bool retiredEvent = (s_.evtsel[i] & 0xFF) == kEventRetired;
        if (retiredEvent && s_.miscount != 0 && MiscountApplies()) {
            // The owed miscount comes with the first instruction counted: never before it.
            remaining = std::max<std::int64_t>(1, static_cast<std::int64_t>(remaining) - s_.miscount);
        }
        const std::uint64_t rate = retiredEvent ? 1 : config_.cpi;
        // Rounded up to whole instructions, so the overflow has happened when the loop stops: 100
        // clocks at 3 per instruction are 34 instructions.
        const std::uint64_t at = s_.counterRetired + (remaining + rate - 1) / rate;
        if (at < counterDeadline_) counterDeadline_ = at;
    }
    counterDeadline_ = std::min(counterDeadline_, s_.skidAt);
    // The limit of the loop now running was taken from the old deadline, so the loop has to take
    // it again.
    Poke();
}

// ---------------------------------------------------------------------------------------------
// Registers

std::uint32_t SimCpu::Cr(unsigned n) const {
    switch (n) {
    case 0: return s_.cr0;
    case 2: return s_.cr2;
    case 3: return s_.cr3;
    case 4: return s_.cr4;
    default: return 0;
    }
}

FaultRecord SimCpu::SetCr(unsigned n, std::uint32_t value) {
    switch (n) {
    case 0:
        // Protected mode only: clearing PE is refused; paging needs it.
        if ((value & kCr0Pe) == 0) return FaultRecord{true, kGeneralProtection, 0, 0};
        // Of the bits in CR0, paging and write protection decide how Walk translates and checks,
        // so only a change of these empties the TLB.
        if (((s_.cr0 ^ value) & (kCr0Pg | kCr0Wp)) != 0) FlushTlb(false);
        s_.cr0 = value | kCr0Et;
        return {};
    case 2: s_.cr2 = value; return {};
    case 3:
        // Keeps the directory's page address and bits 3 and 4, the cache controls.
        s_.cr3 = value & 0xFFFFF018u;
        // A CR3 load keeps global translations, while a CR0 or CR4 change above and below drops
        // them as well.
        FlushTlb(true);
        return {};
    case 4: {
        constexpr std::uint32_t kAllowed = 0x1DF & ~(1u << 5);  // VME..PCE, without PAE
        if ((value & ~kAllowed) != 0) return FaultRecord{true, kGeneralProtection, 0, 0};
        s_.cr4 = value;
        FlushTlb(false);
        return {};
    }
    default: return FaultRecord{true, kInvalidOpcode, 0, 0};
    }
}

FaultRecord SimCpu::Msr(std::uint32_t index, std::uint64_t& value) {
    switch (index) {
    case kMsrTsc: value = Tsc(); return {};
    case kMsrApicBase: value = s_.apicBase; return {};
    case kMsrPerfCtr0:
    case kMsrPerfCtr1:
        // The stored counters lag behind the run, so a read brings them up to date first.
        SyncCounters(s_.retired);
        value = s_.pmc[index - kMsrPerfCtr0];
        return {};
    case kMsrEvtSel0:
    case kMsrEvtSel1: value = s_.evtsel[index - kMsrEvtSel0]; return {};
    default:
        for (std::size_t i = 0; i < kKeptMsrs.size(); ++i) {
            // These registers hold what was written and have no other effect; an index that is in
            // neither list is a general-protection fault.
            if (kKeptMsrs[i] == index) {
                value = s_.kept[i];
                return {};
            }
        }
        return FaultRecord{true, kGeneralProtection, 0, 0};
    }
}

FaultRecord SimCpu::SetMsr(std::uint32_t index, std::uint64_t value) {
    // A WRMSR is itself counted under the settings it replaces.
    const std::uint64_t at = s_.retired + (guestMsrWrite_ ? 1 : 0);
    switch (index) {
    case kMsrTsc: {
        // The offset is chosen so that the counter reads `value` at this moment; unsigned
        // wrap-around takes care of a value below the running count.
        const std::uint64_t now = Tsc() - s_.tscOffset;
        s_.tscOffset = value - now;
        return {};
    }
    case kMsrApicBase: {
        // Keeps the page address, the global enable in bit 11 and the boot-processor mark in bit
        // 8.
        s_.apicBase = value & 0xFFFFF900ull;
        apic_.SetGloballyEnabled((value & (1u << 11)) != 0);
        // A TLB entry remembers whether its page has a host pointer, and the APIC's page has none;
        // moving or disabling the APIC makes such entries wrong.
        FlushTlb(false);
        Poke();
        return {};
    }
    case kMsrPerfCtr0:
    case kMsrPerfCtr1: {
        SyncCounters(at);
        const std::uint64_t low = value & 0xFFFFFFFFull;
        // A counter is written with 32 bits and extended by its sign to 40. Writing 0xFFFFFF9C,
        // which is -100, stores 0xFFFFFFFF9C, and the counter overflows after 100 events.
        s_.pmc[index - kMsrPerfCtr0] = ((low & 0x80000000ull) != 0 ? low | 0xFF00000000ull : low) & kMask40;
        s_.miscounted[index - kMsrPerfCtr0] = 0;
        ComputeDeadline();
        return {};
    }
    case kMsrEvtSel0:
    case kMsrEvtSel1:
        SyncCounters(at);
        s_.evtsel[index - kMsrEvtSel0] = value & 0xFFFFFFFFull;
        ComputeDeadline();
        return {};
    default:
        for (std::size_t i = 0; i < kKeptMsrs.size(); ++i) {
            if (kKeptMsrs[i] == index) {
                s_.kept[i] = value;
                return {};
            }
        }
        return FaultRecord{true, kGeneralProtection, 0, 0};
    }
}

std::uint32_t SimCpu::ApicRead(std::uint32_t offset) { return apic_.Read(offset); }

void SimCpu::ApicWrite(std::uint32_t offset, std::uint32_t value) {
    apic_.Write(offset, value);
    // A write can make a waiting interrupt deliverable, for instance by lowering the task
    // priority, so the run loop is made to look again.
    Poke();
}

void SimCpu::RaiseInterrupt(std::uint8_t vector, bool level) {
    apic_.Raise(vector, level);
    Poke();
}

void SimCpu::LoadGdt(std::uint32_t base, std::uint16_t limit) {
    // Segments already loaded keep their cached descriptors; the new table is used from the next
    // selector load on.
    s_.gdtBase = base;
    s_.gdtLimit = limit;
}

void SimCpu::LoadIdt(std::uint32_t base, std::uint16_t limit) {
    s_.idtBase = base;
    s_.idtLimit = limit;
}

FaultRecord SimCpu::LoadTr(std::uint16_t selector) {
    return Guarded([&] { DoLtr(selector); });
}

FaultRecord SimCpu::LoadLdtr(std::uint16_t selector) {
    return Guarded([&] { DoLldt(selector); });
}

FaultRecord SimCpu::LoadSegment(SegReg s, std::uint16_t selector) {
    try {
        if (s == kCs) {
            Descriptor d;
            if ((selector & ~3u) == 0) Raise(kGeneralProtection, 0);
            if (!FetchDescriptor(selector, d) || !d.code()) Raise(kGeneralProtection, selector & ~3u);
            if (!d.present()) Raise(kSegmentNotPresent, selector & ~3u);
            // The new privilege level is the selector's low two bits, so host code can change
            // rings by this load.
            LoadCode(selector, d, selector & 3);
        } else if (s == kSs) {
            LoadStackSegment(selector);
        } else {
            LoadDataSegment(s, selector);
        }
    } catch (const GuestFault& f) {
        return Record(f);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Memory

void SimCpu::FlushTlb(bool keepGlobal) {
    // The code page is remembered outside the TLB by Step, so each flush has to forget it as well.
    fetchTag_ = 0;
    // Only the entries filled since they were last emptied can hold a translation: a flush walks
    // those (a task switch flushes on every quantum of a lockstep CE), the whole array only when
    // the list has grown as long as it.
    if (tlbFilled_.size() >= tlb_.size()) {
        // The list is rebuilt from the array, which also removes repeated indexes.
        tlbFilled_.clear();
        for (std::size_t i = 0; i < tlb_.size(); ++i) {
            TlbEntry& e = tlb_[i];
            if (!keepGlobal || !e.global) e = TlbEntry{};
            if (e.tag != 0) tlbFilled_.push_back(static_cast<std::uint32_t>(i));
        }
        return;
    }
    std::size_t kept = 0;
    for (const std::uint32_t i : tlbFilled_) {
        TlbEntry& e = tlb_[i];
        // An index may be listed twice: FlushPage empties an entry but leaves its index here, and
        // Walk lists it again on the next fill. An entry found empty is simply dropped.
        if (e.tag == 0) continue;
        if (keepGlobal && e.global) {
            tlbFilled_[kept++] = i;
        } else {
            e = TlbEntry{};
        }
    }
    tlbFilled_.resize(kept);
}

void SimCpu::FlushPage(std::uint32_t linear) {
    fetchTag_ = 0;
    const std::uint32_t page = linear >> 12;
    // A page can be cached in four places, for reads and writes by user and supervisor. Global
    // entries go too.
    for (unsigned k = 0; k < 4; ++k) {
        TlbEntry& e = tlb_[k * kTlbSize + (page & (kTlbSize - 1))];
        if (e.tag == page + 1) e = TlbEntry{};
    }
}

std::uint8_t* SimCpu::HostPage(std::uint32_t page) {
    // The APIC's page is denied a host pointer even where RAM lies beneath it, so that accesses
    // take the route through PhysRead and PhysWrite to the APIC's registers.
    if (page == static_cast<std::uint32_t>(s_.apicBase >> 12) && (s_.apicBase & (1u << 11)) != 0) return nullptr;
    return memory_.Page(page);
}

// The TLB is split into sections by access kind and privilege, so a hit already means that this
// kind of access passed its checks when Walk filled the entry. Tags hold the page number plus one,
// which leaves 0 for an empty entry.
HOT const SimCpu::TlbEntry& SimCpu::Translate(std::uint32_t linear, bool write, bool user) {
    const std::uint32_t page = linear >> 12;
    const TlbEntry& e = tlb_[((write ? 2u : 0u) + (user ? 1u : 0u)) * kTlbSize + (page & (kTlbSize - 1))];
    if (e.tag == page + 1) [[likely]]
        return e;
    return Walk(linear, write, user);
}

const SimCpu::TlbEntry& SimCpu::Walk(std::uint32_t linear, bool write, bool user) {
    // Translates through the two-level page tables and fills the TLB entry. Linear 0x00403004 uses
    // directory entry 1 and table entry 3, with offset 4 in the page.
    const std::uint32_t page = linear >> 12;
    TlbEntry& e = tlb_[((write ? 2u : 0u) + (user ? 1u : 0u)) * kTlbSize + (page & (kTlbSize - 1))];
    std::uint32_t phys;
    bool global = false;
    if ((s_.cr0 & kCr0Pg) == 0) {
        phys = linear & ~0xFFFu;
    } else {
        // The page-fault error code: bit 1 for a write, bit 2 for user mode. Bit 0 is added below
        // when the page was present and the rights refused the access.
        const std::uint32_t error = (write ? 2u : 0u) | (user ? 4u : 0u);
        const bool wp = (s_.cr0 & kCr0Wp) != 0;
        const std::uint32_t pdeAddress = (s_.cr3 & ~0xFFFu) + ((linear >> 22) << 2);
        std::uint32_t pde = PhysRead(pdeAddress, 4);
        if ((pde & 1) == 0) Raise(kPageFault, error, linear);
        const bool large = (pde & 0x80) != 0 && (s_.cr4 & kCr4Pse) != 0;
        // Directory and table rights are combined by AND, so an access needs the permission of
        // both levels.
        std::uint32_t rights = pde;  // the combined user and write bits
        std::uint32_t pte = 0, pteAddress = 0;
        if (!large) {
            pteAddress = (pde & ~0xFFFu) + (((linear >> 12) & 0x3FF) << 2);
            pte = PhysRead(pteAddress, 4);
            if ((pte & 1) == 0) Raise(kPageFault, error, linear);
            rights &= pte;
        }
        // User code needs the user bit, and the write bit for a write. Supervisor code may read
        // any present page, and write a read-only one unless CR0.WP is set.
        if (user) {
            if ((rights & 4) == 0 || (write && (rights & 2) == 0)) Raise(kPageFault, error | 1, linear);
        } else if (write && wp && (rights & 2) == 0) {
            Raise(kPageFault, error | 1, linear);
        }
        // Accessed bits on the way down, dirty on the last level for a write, as the processor sets them.
        if ((pde & 0x20) == 0 || (large && write && (pde & 0x40) == 0)) {
            // Written only after every check has passed, so an access that faults leaves the
            // tables as they were.
            pde |= 0x20 | (large && write ? 0x40u : 0u);
            PhysWrite(pdeAddress, 4, pde);
        }
        if (large) {
            // A 4 MB page takes its top 10 address bits from the directory entry and the next 10
            // from the linear address.
            phys = (pde & 0xFFC00000u) | (linear & 0x003FF000u);
            global = (pde & 0x100) != 0 && (s_.cr4 & kCr4Pge) != 0;
        } else {
            if ((pte & 0x20) == 0 || (write && (pte & 0x40) == 0)) {
                pte |= 0x20 | (write ? 0x40u : 0u);
                PhysWrite(pteAddress, 4, pte);
            }
            phys = pte & ~0xFFFu;
            global = (pte & 0x100) != 0 && (s_.cr4 & kCr4Pge) != 0;
        }
    }
    // An entry that replaces a live one is in the list already; only one filled from empty is
    // added.
    if (e.tag == 0) tlbFilled_.push_back(static_cast<std::uint32_t>(&e - tlb_.data()));
    e.tag = page + 1;
    e.phys = phys;
    e.host = HostPage(phys >> 12);
    e.global = global;
    // Marks a page that holds at least one host-bound address, which keeps Step off its fast path
    // there.
    e.bound = boundPages_.count(phys >> 12) != 0;
    return e;
}

std::uint32_t SimCpu::PhysRead(std::uint32_t address, unsigned size) {
    // Three kinds of target are tried in order: the enabled APIC's page, RAM with a host pointer,
    // and whatever else answers at the address.
    if ((address >> 12) == static_cast<std::uint32_t>(s_.apicBase >> 12) && (s_.apicBase & (1u << 11)) != 0) {
        // The APIC answers aligned 32-bit reads of its registers; anything else reads its low bytes.
        const std::uint32_t v = ApicRead(address & 0xFF0);
        return (v >> (8 * (address & 3))) & SizeMask(size);
    }
    if (std::uint8_t* host = memory_.Page(address >> 12)) {
        std::uint32_t v = 0;
        // Copies straight from the host page, so the caller must not pass a range that crosses a
        // page.
        std::memcpy(&v, host + (address & 0xFFF), size);
        return v;
    }
    std::uint32_t v = 0xFFFFFFFFu;  // a hole reads all ones
    if (!memory_.Read(address, size, v)) v = 0xFFFFFFFFu;
    return v & SizeMask(size);
}

void SimCpu::PhysWrite(std::uint32_t address, unsigned size, std::uint32_t value) {
    if ((address >> 12) == static_cast<std::uint32_t>(s_.apicBase >> 12) && (s_.apicBase & (1u << 11)) != 0) {
        // The APIC takes aligned 32-bit writes alone; narrower or misaligned ones are dropped.
        if (size == 4 && (address & 0xF) == 0) ApicWrite(address & 0xFF0, value);
        return;
    }
    if (std::uint8_t* host = memory_.Page(address >> 12)) {
        std::memcpy(host + (address & 0xFFF), &value, size);
        return;
    }
    memory_.Write(address, size, value);  // a hole ignores it
}

HOT std::uint32_t SimCpu::ReadLin(std::uint32_t linear, unsigned size, bool user) {
    // The common case is an access within one page: one TLB lookup and one host load. Pages
    // without a host pointer go through PhysRead.
    const std::uint32_t offset = linear & 0xFFF;
    if (offset <= kPageBytes - size) [[likely]] {
        const TlbEntry& e = Translate(linear, false, user);
        if (e.host != nullptr) [[likely]]
            return LoadHost(e.host + offset, size);
        return PhysRead(e.phys | offset, size);
    }
    return ReadAcross(linear, size, user);
}

// Across a page boundary: both pages translated before anything is read.
std::uint32_t SimCpu::ReadAcross(std::uint32_t linear, unsigned size, bool user) {
    // Looks up the last byte's page ahead; the first page is translated by the first byte's own
    // read below, which comes before any data is taken.
    Translate(linear + size - 1, false, user);
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= ReadLin(linear + i, 1, user) << (8 * i);
    return v;
}

HOT void SimCpu::WriteLin(std::uint32_t linear, unsigned size, std::uint32_t value, bool user) {
    const std::uint32_t offset = linear & 0xFFF;
    if (offset <= kPageBytes - size) [[likely]] {
        const TlbEntry& e = Translate(linear, true, user);
        if (e.host != nullptr) [[likely]] {
            StoreHost(e.host + offset, size, value);
            return;
        }
        PhysWrite(e.phys | offset, size, value);
        return;
    }
    WriteAcross(linear, size, value, user);
}

void SimCpu::WriteAcross(std::uint32_t linear, unsigned size, std::uint32_t value, bool user) {
    // Both pages have to prove writable before the first byte is stored, so that a fault on the
    // second page leaves no half-written value and the instruction can be restarted.
    Translate(linear, true, user);
    Translate(linear + size - 1, true, user);
    for (unsigned i = 0; i < size; ++i) WriteLin(linear + i, 1, (value >> (8 * i)) & 0xFF, user);
}

HOT std::uint32_t SimCpu::Linear(unsigned seg, std::uint32_t offset, unsigned size, bool write) {
    const Segment& s = s_.seg[seg];
    const std::uint8_t need = write ? kRightWrite : kRightRead;
    // Violations through SS are reported as stack faults, through the other segments as general
    // protection.
    const std::uint8_t vector = seg == kSs ? kStackFault : kGeneralProtection;
    if ((s.rights & need) == 0) [[unlikely]]
        Raise(vector, 0);
    if ((s.rights & kRightExpandDown) == 0) [[likely]] {
        // Written as a subtraction because `offset + size` could wrap. With limit 0xFFFF, a 4-byte
        // access at 0xFFFD has 2 bytes beyond its first where it needs 3, and faults.
        if (offset > s.limit || s.limit - offset < size - 1) [[unlikely]]
            Raise(vector, 0);
    } else {
        // An expand-down segment is valid above its limit instead of below it, up to 4 GB or 64 KB
        // by its size bit.
        const std::uint32_t upper = (s.flags & 0x40) != 0 ? 0xFFFFFFFFu : 0xFFFFu;
        if (offset <= s.limit || offset > upper || upper - offset < size - 1) Raise(vector, 0);
    }
    return s.base + offset;
}

void SimCpu::StackCheck(const Segment& ss, std::uint32_t esp, unsigned size, std::uint32_t error) {
    // The same limit test for a whole frame at once, on a stack segment that need not be loaded
    // yet and with the error code the event needs.
    if ((ss.rights & kRightWrite) == 0) Raise(kStackFault, error);
    if ((ss.rights & kRightExpandDown) == 0) {
        if (esp > ss.limit || ss.limit - esp < size - 1) Raise(kStackFault, error);
    } else {
        const std::uint32_t upper = (ss.flags & 0x40) != 0 ? 0xFFFFFFFFu : 0xFFFFu;
        if (esp <= ss.limit || esp > upper || upper - esp < size - 1) Raise(kStackFault, error);
    }
}

HOT void SimCpu::Push(std::uint32_t value, unsigned size) {
    // ESP moves after the store, so a push that faults leaves it where it was.
    const std::uint32_t esp = s_.gpr[kEsp] - size;
    WriteSeg(kSs, esp, size, value);
    s_.gpr[kEsp] = esp;
}

HOT std::uint32_t SimCpu::Pop(unsigned size) {
    // Read before ESP moves, for the same reason as in Push.
    const std::uint32_t v = ReadSeg(kSs, s_.gpr[kEsp], size);
    s_.gpr[kEsp] += size;
    return v;
}

bool SimCpu::SkipInstruction() {
    const Segment& cs = s_.seg[kCs];
    std::uint8_t bytes[15];
    std::size_t have = 0;
    for (; have < sizeof bytes; ++have) {
        // Bytes are gathered one by one up to the first that cannot be read, so an instruction
        // that ends just before an unmapped page can still be measured.
        if (ReadLinear(cs.base + s_.eip + static_cast<std::uint32_t>(have), std::span(bytes + have, 1)).faulted) break;
    }
    const unsigned length = InstructionLength(std::span<const std::uint8_t>(bytes, have), (cs.flags & 0x40) != 0);
    if (length == 0) return false;
    // EIP moves past the instruction and nothing else changes; it does not count as retired.
    s_.eip += length;
    return true;
}

bool SimCpu::MiscountApplies() const {
    // An owed miscount applies only while the first counter counts retired instructions with its
    // interrupt on.
    return Counting(0) && (s_.evtsel[0] & 0xFF) == kEventRetired && (s_.evtsel[0] & kEvtSelInt) != 0;
}

void SimCpu::MiscountNextInstruction(int delta) {
    // What has already retired is counted first, so that the miscount goes to an instruction still
    // to come. A new value replaces one still owed, limited to one either way.
    SyncCounters(s_.retired);
    s_.miscount = static_cast<std::int8_t>(std::clamp(delta, -1, 1));
    ComputeDeadline();
}

FaultRecord SimCpu::ReadLinear(std::uint32_t linear, std::span<std::uint8_t> out) {
    return Guarded([&] {
        // Goes byte by byte, so on a fault `out` already holds the bytes before the failing
        // address.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(ReadSuper(linear + static_cast<std::uint32_t>(i), 1));
    });
}

FaultRecord SimCpu::WriteLinear(std::uint32_t linear, std::span<const std::uint8_t> in) {
    return Guarded([&] {
        // Every page first, so that a fault leaves memory as it was.
        for (std::size_t i = 0; i < in.size(); i += kPageBytes) Translate(linear + static_cast<std::uint32_t>(i), true, false);
        if (!in.empty()) Translate(linear + static_cast<std::uint32_t>(in.size() - 1), true, false);
        for (std::size_t i = 0; i < in.size(); ++i) WriteSuper(linear + static_cast<std::uint32_t>(i), 1, in[i]);
    });
}

bool SimCpu::ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) {
    bool backed = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        const bool apic = (a >> 12) == static_cast<std::uint32_t>(s_.apicBase >> 12);
        // Stays 0xFF when nothing answers, so an unbacked byte reads as all ones while the bytes
        // around it are still read.
        std::uint32_t v = 0xFF;
        if (!apic && memory_.Page(a >> 12) == nullptr && !memory_.Read(a, 1, v)) backed = false;
        out[i] = static_cast<std::uint8_t>(apic || memory_.Page(a >> 12) != nullptr ? PhysRead(a, 1) : v);
    }
    return backed;
}

bool SimCpu::WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in) {
    bool backed = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        const bool apic = (a >> 12) == static_cast<std::uint32_t>(s_.apicBase >> 12);
        if (apic || memory_.Page(a >> 12) != nullptr) {
            PhysWrite(a, 1, in[i]);
        } else if (!memory_.Write(a, 1, in[i])) {
            // An unbacked byte makes the answer false but does not stop the loop, so the backed
            // bytes of the range are written even then.
            backed = false;
        }
    }
    return backed;
}

// ---------------------------------------------------------------------------------------------
// Descriptors and segments

bool SimCpu::FetchDescriptor(std::uint16_t selector, Descriptor& d) {
    // The selector without its low three bits is the descriptor's byte offset. Selector 0x1B means
    // offset 0x18 in the GDT with requested privilege 3.
    const std::uint32_t index = selector & ~7u;
    std::uint32_t base, limit;
    if ((selector & 4) != 0) {
        if ((s_.ldtr.selector & ~3u) == 0 || s_.ldtr.access == 0) return false;
        base = s_.ldtr.base;
        limit = s_.ldtr.limit;
    } else {
        base = s_.gdtBase;
        limit = s_.gdtLimit;
    }
    // All eight bytes have to lie within the limit. False is returned instead of a fault because
    // the right vector and error code depend on who asks.
    if (index > limit || limit - index < 7) return false;
    d.lo = ReadSuper(base + index, 4);
    d.hi = ReadSuper(base + index + 4, 4);
    return true;
}

void SimCpu::SetAccessed(std::uint16_t selector, Descriptor& d) {
    // The table is written only when the bit is still clear. `d` is updated along with it, so that
    // the segment built from it afterwards carries the bit.
    if ((d.hi & 0x100) != 0) return;
    d.hi |= 0x100;
    const std::uint32_t base = (selector & 4) != 0 ? s_.ldtr.base : s_.gdtBase;
    WriteSuper(base + (selector & ~7u) + 5, 1, d.access());
}

Segment SimCpu::FromDescriptor(std::uint16_t selector, const Descriptor& d) {
    Segment s;
    s.selector = selector;
    s.access = d.access();
    s.flags = d.flags();
    s.base = d.base();
    s.limit = d.limit();
    s.rights = RightsOf(s.access);
    return s;
}

void SimCpu::LoadDataSegment(unsigned seg, std::uint16_t selector) {
    // A null selector loads without a fault; the register is left with an empty segment that
    // remembers the selector.
    if ((selector & ~3u) == 0) {
        s_.seg[seg] = Segment{};
        s_.seg[seg].selector = selector;
        return;
    }
    const std::uint32_t error = selector & ~3u;
    Descriptor d;
    if (!FetchDescriptor(selector, d)) Raise(kGeneralProtection, error);
    if (d.system() || (d.code() && (d.type() & 2) == 0)) Raise(kGeneralProtection, error);
    const bool conformingCode = d.code() && (d.type() & 4) != 0;
    // The weaker of current and requested privilege counts: at level 0 a selector asking for level
    // 3 is refused a descriptor of level 0. Conforming code is exempt.
    if (!conformingCode && d.dpl() < std::max<unsigned>(cpl_, selector & 3)) Raise(kGeneralProtection, error);
    if (!d.present()) Raise(kSegmentNotPresent, error);
    SetAccessed(selector, d);
    // The register changes as the last step, so a fault in any check above keeps the old segment.
    s_.seg[seg] = FromDescriptor(selector, d);
}

void SimCpu::LoadStackSegment(std::uint16_t selector) {
    if ((selector & ~3u) == 0) Raise(kGeneralProtection, 0);
    const std::uint32_t error = selector & ~3u;
    Descriptor d;
    if (!FetchDescriptor(selector, d)) Raise(kGeneralProtection, error);
    // Stricter than a data segment: the selector's privilege, the descriptor's and the current one
    // must be equal, and the segment must be writable data.
    if ((selector & 3) != cpl_ || d.system() || d.code() || (d.type() & 2) == 0 || d.dpl() != cpl_)
        Raise(kGeneralProtection, error);
    if (!d.present()) Raise(kStackFault, error);
    SetAccessed(selector, d);
    s_.seg[kSs] = FromDescriptor(selector, d);
}

void SimCpu::LoadCode(std::uint16_t selector, const Descriptor& d, unsigned cpl) {
    // The selector's low two bits are replaced by the level the code will run at, since CS carries
    // the current privilege there. Checks of the descriptor are the caller's work, and the
    // accessed bit is set in the cached copy alone.
    Segment s = FromDescriptor(static_cast<std::uint16_t>((selector & ~3u) | cpl), d);
    s.access |= 1;
    s_.seg[kCs] = s;
    SetCpl(cpl);
}

// Data segments the new, outer ring may not use are emptied on a return to it.
void SimCpu::NullifyOuterData() {
    for (unsigned seg : {kEs, kDs, kFs, kGs}) {
        const Segment& s = s_.seg[seg];
        if (s.rights == 0) continue;
        const bool conformingCode = (s.rights & kRightExec) != 0 && (s.access & 4) != 0;
        if (!conformingCode && ((s.access >> 5) & 3) < cpl_) {
            s_.seg[seg] = Segment{};
        }
    }
}

void SimCpu::DoLtr(std::uint16_t selector) {
    if ((selector & ~3u) == 0) Raise(kGeneralProtection, 0);
    const std::uint32_t error = selector & ~3u;
    Descriptor d;
    if ((selector & 4) != 0 || !FetchDescriptor(selector, d)) Raise(kGeneralProtection, error);
    // Type 9 is an available 32-bit task-state segment. A busy one is refused, as a task cannot be
    // loaded twice.
    if (!d.system() || d.type() != 9) Raise(kGeneralProtection, error);
    if (!d.present()) Raise(kSegmentNotPresent, error);
    // The table's descriptor is marked busy, and then the cached copy in the same way. TR is set
    // last, so a fault in the table write leaves it unchanged.
    SetBusy(selector, true);
    d.hi |= 0x200;
    s_.tr = FromDescriptor(selector, d);
}

void SimCpu::DoLldt(std::uint16_t selector) {
    // A null selector leaves the processor without a local table; later selectors that name one
    // then fail in FetchDescriptor.
    if ((selector & ~3u) == 0) {
        s_.ldtr = Segment{};
        s_.ldtr.selector = selector;
        return;
    }
    const std::uint32_t error = selector & ~3u;
    Descriptor d;
    if ((selector & 4) != 0 || !FetchDescriptor(selector, d)) Raise(kGeneralProtection, error);
    if (!d.system() || d.type() != 2) Raise(kGeneralProtection, error);
    if (!d.present()) Raise(kSegmentNotPresent, error);
    s_.ldtr = FromDescriptor(selector, d);
}

void SimCpu::SetBusy(std::uint16_t selector, bool busy) {
    // Byte 5 of a descriptor holds its type, and bit 1 of it is the busy mark: 9 becomes 0xB.
    const std::uint32_t at = s_.gdtBase + (selector & ~7u) + 5;
    std::uint32_t access = ReadSuper(at, 1);
    access = busy ? access | 2 : access & ~2u;
    WriteSuper(at, 1, access);
}

// ---------------------------------------------------------------------------------------------
// Far transfers, interrupts, task switches

void SimCpu::FarTransfer(std::uint16_t selector, std::uint32_t offset, bool call, unsigned opSize, std::uint32_t next) {
    if ((selector & ~3u) == 0) Raise(kGeneralProtection, 0);
    const std::uint32_t error = selector & ~3u;
    const unsigned rpl = selector & 3;
    Descriptor d;
    if (!FetchDescriptor(selector, d)) Raise(kGeneralProtection, error);
    if (d.code()) {
        // Conforming code may be entered from its own level or a less privileged one; other code
        // needs exactly the current level. Either way the level does not change here.
        if ((d.type() & 4) != 0) {
            if (d.dpl() > cpl_) Raise(kGeneralProtection, error);
        } else if (rpl > cpl_ || d.dpl() != cpl_) {
            Raise(kGeneralProtection, error);
        }
        if (!d.present()) Raise(kSegmentNotPresent, error);
        if (offset > d.limit()) Raise(kGeneralProtection, 0);
        // The return address is written before CS and EIP change. If the second push faults, the
        // first is undone, so the instruction can be run again.
        if (call) {
            const std::uint32_t esp = s_.gpr[kEsp];
            Push(s_.seg[kCs].selector, opSize);
            try {
                Push(next, opSize);
            } catch (const GuestFault&) {
                s_.gpr[kEsp] = esp;
                throw;
            }
        }
        LoadCode(selector, d, cpl_);
        s_.eip = offset;
        return;
    }
    if (!d.system()) Raise(kGeneralProtection, error);
    switch (d.type()) {
    case 9:  // an available 32-bit task-state segment
        if (d.dpl() < cpl_ || d.dpl() < rpl) Raise(kGeneralProtection, error);
        if (!d.present()) Raise(kSegmentNotPresent, error);
        // For a task switch nothing is pushed; `next` is saved in the outgoing task's segment as
        // the EIP it will resume at.
        TaskSwitch(selector, call ? SwitchKind::kCall : SwitchKind::kJmp, next, 0);
        return;
    case 5: {  // a task gate
        if (d.dpl() < cpl_ || d.dpl() < rpl) Raise(kGeneralProtection, error);
        if (!d.present()) Raise(kSegmentNotPresent, error);
        TaskSwitch(static_cast<std::uint16_t>(d.lo >> 16), call ? SwitchKind::kCall : SwitchKind::kJmp, next, 0);
        return;
    }
    default: Raise(kGeneralProtection, error);  // a busy task, a call gate or any other
    }
}

void SimCpu::DeliverEvent(std::uint8_t vector, EventKind kind, bool hasError, std::uint32_t error,
                          std::uint32_t returnEip) {
    // DebugStep compares this count around an instruction to learn whether an event or a task
    // switch took place in it.
    ++events_;
    s_.shadow = 0;  // a delivered event ends an interrupt shadow
    const std::uint32_t ext = kind == EventKind::kSoftware ? 0 : 1;
    // The error code for a faulty gate: its byte offset in the IDT, the IDT mark in bit 1, and bit
    // 0 when the event came from outside the program. External vector 0x20 gives 0x103.
    const std::uint32_t gateError = vector * 8u + 2 + ext;
    // The whole 8-byte gate must lie in the table: vector 14 needs a limit of at least 0x77.
    if (vector * 8u + 7 > s_.idtLimit) Raise(kGeneralProtection, gateError);
    const std::uint32_t lo = ReadSuper(s_.idtBase + vector * 8u, 4);
    const std::uint32_t hi = ReadSuper(s_.idtBase + vector * 8u + 4, 4);
    const unsigned type = (hi >> 8) & 0x1F;  // with the S bit, which a gate has clear
    const unsigned gateDpl = (hi >> 13) & 3;
    // Accepted are a task gate (5), a 32-bit interrupt gate (0xE) and a 32-bit trap gate (0xF).
    if (type != 5 && type != 0xE && type != 0xF) Raise(kGeneralProtection, gateError);
    // Only software interrupts are held to the gate's privilege, so a program cannot call handlers
    // meant for faults and devices.
    if (kind == EventKind::kSoftware && gateDpl < cpl_) Raise(kGeneralProtection, gateError);
    if ((hi & 0x8000) == 0) Raise(kSegmentNotPresent, gateError);
    const auto selector = static_cast<std::uint16_t>(lo >> 16);

    if (type == 5) {
        TaskSwitch(selector, SwitchKind::kInt, returnEip, ext);
        // The error code goes on the new task's stack, since ESP and SS are the new task's by now.
        if (hasError) Push(error, 4);
        espStart_ = s_.gpr[kEsp];
        return;
    }

    const std::uint32_t offset = (lo & 0xFFFF) | (hi & 0xFFFF0000u);
    if ((selector & ~3u) == 0) Raise(kGeneralProtection, ext);
    const std::uint32_t selError = (selector & ~3u) | ext;
    Descriptor d;
    if (!FetchDescriptor(selector, d) || !d.code() || d.dpl() > cpl_) Raise(kGeneralProtection, selError);
    if (!d.present()) Raise(kSegmentNotPresent, selError);
    if (offset > d.limit()) Raise(kGeneralProtection, ext);
    const std::uint32_t flags = Eflags();
    const std::uint16_t oldCs = s_.seg[kCs].selector;
    // A non-conforming handler in a more privileged ring needs a stack switch, which adds the old
    // SS and ESP to the frame.
    const bool inner = (d.type() & 4) == 0 && d.dpl() < cpl_;
    const unsigned frame = (inner ? 5 : 3) + (hasError ? 1 : 0);
    std::array<std::uint32_t, 6> words{};
    // Filled from the lowest address upwards: error code, EIP, CS, EFLAGS, then ESP and SS. The
    // largest frame is six dwords, 24 bytes.
    unsigned n = 0;
    if (hasError) words[n++] = error;
    words[n++] = returnEip;
    words[n++] = oldCs;
    words[n++] = flags;
    if (inner) {
        const unsigned ring = d.dpl();
        // The inner stack from the current task-state segment.
        const std::uint32_t at = 4 + 8 * ring;
        if (s_.tr.limit < at + 5) Raise(kInvalidTss, (s_.tr.selector & ~3u) | ext);
        const std::uint32_t esp = ReadSuper(s_.tr.base + at, 4);
        const auto ssSel = static_cast<std::uint16_t>(ReadSuper(s_.tr.base + at + 4, 2));
        const std::uint32_t ssError = (ssSel & ~3u) | ext;
        if ((ssSel & ~3u) == 0) Raise(kInvalidTss, ext);
        Descriptor sd;
        if ((ssSel & 3) != ring || !FetchDescriptor(ssSel, sd) || sd.system() || sd.code() || (sd.type() & 2) == 0 ||
            sd.dpl() != ring)
            Raise(kInvalidTss, ssError);
        if (!sd.present()) Raise(kStackFault, ssError);
        const Segment ss = FromDescriptor(ssSel, sd);
        words[n++] = s_.gpr[kEsp];
        words[n++] = s_.seg[kSs].selector;
        const std::uint32_t newEsp = esp - frame * 4;
        // The frame is checked and written on the new stack while SS, ESP and CS still hold the
        // old context, so a fault in it is reported from the interrupted code's state.
        StackCheck(ss, newEsp, frame * 4, ext);
        for (unsigned i = 0; i < n; ++i) WriteSuper(ss.base + newEsp + 4 * i, 4, words[i]);
        SetAccessed(ssSel, sd);
        s_.seg[kSs] = FromDescriptor(ssSel, sd);
        s_.gpr[kEsp] = newEsp;
        LoadCode(selector, d, ring);
    } else {
        // A conforming handler runs at the interrupted code's level.
        const unsigned ring = (d.type() & 4) != 0 ? cpl_ : d.dpl();
        const std::uint32_t newEsp = s_.gpr[kEsp] - frame * 4;
        StackCheck(s_.seg[kSs], newEsp, frame * 4, ext);
        for (unsigned i = 0; i < n; ++i) WriteSuper(s_.seg[kSs].base + newEsp + 4 * i, 4, words[i]);
        s_.gpr[kEsp] = newEsp;
        LoadCode(selector, d, ring);
    }
    std::uint32_t cleared = kFlagTf | kFlagNt | kFlagRf | kFlagVm;
    // An interrupt gate masks further interrupts on entry; a trap gate leaves IF as it was. The
    // saved copy of the flags in the frame is unaffected.
    if (type == 0xE) cleared |= kFlagIf;
    SetEflags(flags & ~cleared);
    s_.eip = offset;
    // Marks the delivery as done: a later rollback of ESP must not go behind the new frame.
    espStart_ = s_.gpr[kEsp];
}

namespace {
// The divide error and vectors 10 to 13, which pair up into a double fault.
bool Contributory(std::uint8_t v) { return v == 0 || (v >= 10 && v <= 13); }
}  // namespace

void SimCpu::DeliverException(const GuestFault& first) {
    GuestFault f = first;
    // Faults met while delivering: benign ones are delivered in turn, a contributory one or a
    // page fault after a contributory one or a page fault makes a double fault, and a fault
    // while delivering the double fault stops the processor.
    for (unsigned depth = 0; depth < 4; ++depth) {
        if (f.vector == kPageFault) s_.cr2 = f.cr2;
        try {
            // Execute moves EIP as its final step, so at a fault `s_.eip` is still the faulting
            // instruction, and the handler's return runs it again.
            DeliverEvent(f.vector, EventKind::kException, HasErrorCode(f.vector), f.error, s_.eip);
            return;
        } catch (const GuestFault& g) {
            if (f.vector == kDoubleFault) {
                TripleFault();
                return;
            }
            // The pair decides. A general-protection fault met while delivering a
            // segment-not-present fault is a double fault, while a page fault met there is
            // delivered in its place.
            const bool doubleFault = (Contributory(f.vector) && Contributory(g.vector)) ||
                                     (f.vector == kPageFault && (Contributory(g.vector) || g.vector == kPageFault));
            if (doubleFault) {
                if (g.vector == kPageFault) s_.cr2 = g.cr2;
                f = GuestFault{kDoubleFault, 0, 0};
            } else {
                f = g;
            }
        }
    }
    // Reached after four attempts without a delivery; the processor stops then as on a triple
    // fault.
    TripleFault();
}

void SimCpu::TaskSwitch(std::uint16_t selector, SwitchKind kind, std::uint32_t returnEip, std::uint32_t ext) {
    ++events_;
    const bool iret = kind == SwitchKind::kIret;
    // A bad target means a bad selector for a call, jump or interrupt, but a bad back link when
    // returning, hence the different vector.
    const std::uint8_t badVector = iret ? kInvalidTss : kGeneralProtection;
    const std::uint32_t error = (selector & ~3u) | ext;
    Descriptor d;
    if ((selector & 4) != 0 || (selector & ~3u) == 0 || !FetchDescriptor(selector, d)) Raise(badVector, error);
    // A return goes to a task still marked busy (0xB), since it was left nested; any other switch
    // needs an available one (9).
    if (!d.system() || d.type() != (iret ? 0xBu : 0x9u)) Raise(badVector, error);
    if (!d.present()) Raise(kSegmentNotPresent, error);
    if (d.limit() < kTssMinLimit) Raise(kInvalidTss, error);
    // The current task needs a full-sized segment too, because its registers are about to be saved
    // in it.
    if (s_.tr.limit < kTssMinLimit || (s_.tr.selector & ~3u) == 0) Raise(kInvalidTss, (s_.tr.selector & ~3u) | ext);

    // The new segment's image, read before anything changes.
    const std::uint32_t nb = d.base();
    std::array<std::uint32_t, 26> img{};
    // The index into the image is the field's offset divided by four: 7 is CR3 at 0x1C, 8 is EIP,
    // 9 is EFLAGS, 10 to 17 are the general registers, 18 to 23 the selectors and 24 the LDT
    // selector.
    for (unsigned i = 0; i < img.size(); ++i) img[i] = ReadSuper(nb + 4 * i, 4);

    // The old task's state into its segment.
    const std::uint32_t ob = s_.tr.base;
    std::uint32_t flags = Eflags();
    // A task that returns is no longer nested, so its saved flags must not say so at its next
    // entry.
    if (iret) flags &= ~kFlagNt;
    WriteSuper(ob + 0x20, 4, returnEip);
    WriteSuper(ob + 0x24, 4, flags);
    for (unsigned r = 0; r < 8; ++r) WriteSuper(ob + 0x28 + 4 * r, 4, s_.gpr[r]);
    for (unsigned s = 0; s < 6; ++s) WriteSuper(ob + 0x48 + 4 * s, 2, s_.seg[s].selector);
    // A jump or a return frees the outgoing task. After a call or an interrupt it stays busy,
    // because the new task will return to it.
    if (kind == SwitchKind::kJmp || iret) SetBusy(s_.tr.selector, false);
    if (!iret) SetBusy(selector, true);
    std::uint32_t newFlags = img[9];
    if (kind == SwitchKind::kCall || kind == SwitchKind::kInt) {
        // The back link and NT together are what DoIret uses to find the way back.
        WriteSuper(nb, 2, s_.tr.selector);
        newFlags |= kFlagNt;
    }

    // The new task's state: from here on a fault belongs to the new task.
    d.hi |= 0x200;
    s_.tr = FromDescriptor(selector, d);
    // Set on each switch, so that the first floating-point or media instruction of the new task
    // raises a device-not-available fault through NoDevice.
    s_.cr0 |= kCr0Ts;
    if ((s_.cr0 & kCr0Pg) != 0) {
        s_.cr3 = img[7] & 0xFFFFF018u;
        FlushTlb(true);
    } else {
        // With paging off, linear addresses are physical ones and no cached translation depends on
        // CR3.
        s_.cr3 = img[7] & 0xFFFFF018u;
    }
    s_.eip = img[8];
    SetEflags(newFlags);
    // Tells DebugStep that RF came in with the new flags and is meant for the next instruction,
    // not left over from this one.
    if ((newFlags & kFlagRf) != 0) rfLoaded_ = true;
    for (unsigned r = 0; r < 8; ++r) s_.gpr[r] = img[10 + r];
    // From here a fault is delivered on the new task's stack, so the rollback point becomes the
    // new ESP.
    espStart_ = s_.gpr[kEsp];
    std::array<std::uint16_t, 6> sel{};
    // The selectors are in place with empty descriptors before any is checked. A fault in the
    // checks below then finds the new task's selectors, and nothing of the old task's segments can
    // still be used.
    for (unsigned s = 0; s < 6; ++s) {
        sel[s] = static_cast<std::uint16_t>(img[18 + s]);
        s_.seg[s] = Segment{};
        s_.seg[s].selector = sel[s];
    }
    const auto ldt = static_cast<std::uint16_t>(img[24]);
    s_.ldtr = Segment{};
    s_.ldtr.selector = ldt;
    SetCpl(sel[kCs] & 3);

    if ((ldt & ~3u) != 0) {
        Descriptor ld;
        if ((ldt & 4) != 0 || !FetchDescriptor(ldt, ld) || !ld.system() || ld.type() != 2)
            Raise(kInvalidTss, (ldt & ~3u) | ext);
        if (!ld.present()) Raise(kInvalidTss, (ldt & ~3u) | ext);
        s_.ldtr = FromDescriptor(ldt, ld);
    }
    // Code first: it gives the privilege the other segments are checked against.
    {
        const std::uint16_t cs = sel[kCs];
        Descriptor cd;
        if ((cs & ~3u) == 0 || !FetchDescriptor(cs, cd) || !cd.code()) Raise(kInvalidTss, (cs & ~3u) | ext);
        if ((cd.type() & 4) != 0 ? cd.dpl() > (cs & 3u) : cd.dpl() != (cs & 3u)) Raise(kInvalidTss, (cs & ~3u) | ext);
        if (!cd.present()) Raise(kSegmentNotPresent, (cs & ~3u) | ext);
        s_.seg[kCs] = FromDescriptor(cs, cd);
    }
    {
        const std::uint16_t ss = sel[kSs];
        Descriptor sd;
        if ((ss & ~3u) == 0 || (ss & 3) != cpl_ || !FetchDescriptor(ss, sd) || sd.system() || sd.code() ||
            (sd.type() & 2) == 0 || sd.dpl() != cpl_)
            Raise(kInvalidTss, (ss & ~3u) | ext);
        if (!sd.present()) Raise(kStackFault, (ss & ~3u) | ext);
        s_.seg[kSs] = FromDescriptor(ss, sd);
    }
    for (unsigned s : {kEs, kDs, kFs, kGs}) {
        const std::uint16_t ds = sel[s];
        // A null data selector is allowed and leaves its register empty.
        if ((ds & ~3u) == 0) continue;
        Descriptor dd;
        if (!FetchDescriptor(ds, dd) || dd.system() || (dd.code() && (dd.type() & 2) == 0)) Raise(kInvalidTss, (ds & ~3u) | ext);
        const bool conformingCode = dd.code() && (dd.type() & 4) != 0;
        if (!conformingCode && dd.dpl() < std::max<unsigned>(cpl_, ds & 3u)) Raise(kInvalidTss, (ds & ~3u) | ext);
        if (!dd.present()) Raise(kSegmentNotPresent, (ds & ~3u) | ext);
        s_.seg[s] = FromDescriptor(ds, dd);
    }
}

void SimCpu::DoIret(std::uint32_t next, unsigned opSize) {
    // With NT set this is a return from a nested task: nothing is popped, the back link names the
    // task to resume, and `next` is where the current one would go on.
    if ((Eflags() & kFlagNt) != 0) {
        if (s_.tr.limit < 2) Raise(kInvalidTss, s_.tr.selector & ~3u);
        const auto link = static_cast<std::uint16_t>(ReadSuper(s_.tr.base, 2));
        TaskSwitch(link, SwitchKind::kIret, next, 0);
        return;
    }
    // The frame is read without moving ESP, so a fault in any check below leaves the stack as it
    // was.
    const std::uint32_t esp = s_.gpr[kEsp];
    const std::uint32_t eip = ReadSeg(kSs, esp, opSize);
    const auto cs = static_cast<std::uint16_t>(ReadSeg(kSs, esp + opSize, opSize));
    std::uint32_t flags = ReadSeg(kSs, esp + 2 * opSize, opSize);
    // A 16-bit return carries only the low half of the flags, so the upper half keeps its present
    // value.
    if (opSize == 2) flags = (Eflags() & 0xFFFF0000u) | flags;
    if ((cs & ~3u) == 0) Raise(kGeneralProtection, 0);
    const std::uint32_t error = cs & ~3u;
    const unsigned rpl = cs & 3;
    Descriptor d;
    // A return may stay at the same level or go to a less privileged one, not inward.
    if (!FetchDescriptor(cs, d) || !d.code() || rpl < cpl_) Raise(kGeneralProtection, error);
    if ((d.type() & 4) != 0 ? d.dpl() > rpl : d.dpl() != rpl) Raise(kGeneralProtection, error);
    if (!d.present()) Raise(kSegmentNotPresent, error);
    if (eip > d.limit()) Raise(kGeneralProtection, 0);
    // What the old privilege may change.
    std::uint32_t changeable = kArithFlags | kFlagTf | kFlagDf | kFlagNt | kFlagRf | (1u << 18) | (1u << 21);
    if (cpl_ == 0) changeable |= kFlagIopl;
    if (cpl_ <= ((Eflags() >> 12) & 3)) changeable |= kFlagIf;
    if (rpl == cpl_) {
        s_.gpr[kEsp] = esp + 3 * opSize;
        LoadCode(cs, d, rpl);
    } else {
        // A return to an outer ring has two more values in its frame, at offsets 12 and 16 with
        // 32-bit operands: the outer ESP and SS.
        const std::uint32_t newEsp = ReadSeg(kSs, esp + 3 * opSize, opSize);
        const auto ss = static_cast<std::uint16_t>(ReadSeg(kSs, esp + 4 * opSize, opSize));
        const std::uint32_t ssError = ss & ~3u;
        if ((ss & ~3u) == 0) Raise(kGeneralProtection, 0);
        Descriptor sd;
        if ((ss & 3) != rpl || !FetchDescriptor(ss, sd) || sd.system() || sd.code() || (sd.type() & 2) == 0 ||
            sd.dpl() != rpl)
            Raise(kGeneralProtection, ssError);
        if (!sd.present()) Raise(kStackFault, ssError);
        SetAccessed(ss, sd);
        // The reads and checks are finished; what follows installs CS, SS and ESP together. The
        // data segments come after the level has changed, because they are judged by the new one.
        LoadCode(cs, d, rpl);
        s_.seg[kSs] = FromDescriptor(ss, sd);
        s_.gpr[kEsp] = opSize == 2 ? (s_.gpr[kEsp] & 0xFFFF0000u) | newEsp : newEsp;
        NullifyOuterData();
    }
    WriteFlags(flags, changeable);
    if ((flags & kFlagRf) != 0) rfLoaded_ = true;
    s_.eip = eip;
}

// ---------------------------------------------------------------------------------------------
// Running

void SimCpu::CheckInterrupts(bool& taken) {
    taken = false;
    if ((Eflags() & kFlagIf) == 0 || s_.shadow != 0) return;
    const int v = apic_.Deliverable();
    if (v < 0) return;
    // The vector is accepted before its delivery is tried. If delivery faults, the exception is
    // delivered instead and the interrupt is not offered again here.
    apic_.Accept(static_cast<std::uint8_t>(v));
    s_.halted = false;
    // An interrupt arrives between instructions, so the rollback point for a failed delivery is
    // the present ESP.
    espStart_ = s_.gpr[kEsp];
    try {
        DeliverEvent(static_cast<std::uint8_t>(v), EventKind::kExternal, false, 0, s_.eip);
    } catch (const GuestFault& f) {
        s_.gpr[kEsp] = espStart_;
        DeliverException(f);
    }
    interruptTaken_ = true;
    taken = true;
}

RunEnd SimCpu::Run(std::uint64_t budget) {
    // A budget that would pass the largest count is cut there instead of wrapping to a small one.
    const std::uint64_t end = budget > ~0ull - s_.retired ? ~0ull : s_.retired + budget;
    // A repeated string instruction's unfinished iterations count against the budget as
    // instructions would, so that a guest-chosen count never holds one Run for long.
    iterAllowance_ = budget;
    for (;;) {
        // The order of these tests matters. Results of the last batch are reported first; then the
        // counters are settled, since they may raise an interrupt; interrupts come before the halt
        // test, as one of them ends a halt; and the budget comes last.
        if (s_.stop != StopReason::kNone) {
            FlushTime();
            return RunEnd::kStopped;
        }
        // A nested call has reached its return address. The flag is left for CallGuest, which puts
        // the outer call's value back.
        if (callDepth_ > 0 && guestReturned_) return RunEnd::kHostBound;
        if (boundRan_) {
            boundRan_ = false;
            FlushTime();
            return RunEnd::kHostBound;
        }
        if (interruptTaken_) {
            interruptTaken_ = false;
            FlushTime();
            return RunEnd::kInterrupt;
        }
        // Done before interrupts are looked at, so that a counter's entry falling due now is taken
        // at this very boundary.
        if (s_.retired >= counterDeadline_) SyncCounters(s_.retired);
        bool taken;
        CheckInterrupts(taken);
        if (taken) continue;
        if (s_.halted) {
            FlushTime();
            return RunEnd::kHalted;
        }
        if (s_.retired >= end || iterAllowance_ == 0) {
            FlushTime();
            return RunEnd::kBudget;
        }
        // The plain loop compares against this single number, which covers both the budget and the
        // next counter event.
        limit_ = std::min(end, counterDeadline_);
        RunSteps();
    }
}

void SimCpu::RunSteps() {
    try {
        if (callDepth_ == 0 && !Debugging()) [[likely]] {
            while (s_.retired < limit_) Step();
        } else {
            RunStepsChecked();
        }
    } catch (const GuestFault& f) {
        stepTrap_ = false;
        // The faulting instruction may have moved ESP; putting it back makes the instruction
        // restartable. It also did not reach the retired count, which Step raises only after
        // Execute.
        s_.gpr[kEsp] = espStart_;
        DeliverException(f);
    }
}

// The loop with a guest routine's return to watch for or the stepping checks on, kept out of
// the plain loop so that it stays as tight as it was. Anything that turns the checks on or off
// pokes the limit, so the loop is chosen again.
[[gnu::noinline]] void SimCpu::RunStepsChecked() {
    const bool debugging = Debugging();
    while (s_.retired < limit_) {
        // Tested before the step, so the instruction at the return address is not run. Any arrival
        // at that EIP counts as the return.
        if (callDepth_ > 0 && s_.eip == guestReturnAddress_) {
            guestReturned_ = true;
            Poke();
            break;
        }
        if (debugging) {
            DebugStep();
        } else {
            Step();
        }
    }
}

// One instruction (or one iteration of a repeated string instruction) with the debug checks: an
// instruction breakpoint at its first byte is a fault; the trap flag as it stood at the start
// makes a single-step trap after it, unless it delivered an event or switched tasks (the new
// context's flags go on from there) or loaded SS (the trap waits for the next instruction).
void SimCpu::DebugStep() {
    const bool tf = (s_.eflags & kFlagTf) != 0;
    const bool rf = (s_.eflags & kFlagRf) != 0;
    const bool shadowed = s_.shadow != 0;
    espStart_ = s_.gpr[kEsp];
    // RF holds instruction breakpoints off for one instruction, so that a handler can return to
    // the one that hit without hitting again.
    if (breakpoints_ && !rf) {
        const std::uint32_t linear = s_.seg[kCs].base + s_.eip;
        const std::uint32_t dr7 = s_.dr[7];
        std::uint32_t hit = 0;
        for (unsigned i = 0; i < 4; ++i) {
            // Each breakpoint has two enable bits at the bottom of DR7 and a type field from bit
            // 16 on, where 0 means execution. For breakpoint 1 these are bits 2 to 3 and 20 to 21.
            const bool enabled = ((dr7 >> (2 * i)) & 3) != 0;
            const bool execute = ((dr7 >> (16 + 4 * i)) & 3) == 0;
            if (enabled && execute && s_.dr[i] == linear) hit |= 1u << i;
        }
        if (hit != 0) {
            // DR6 tells the handler which breakpoints matched. Raising before the step makes it a
            // fault, with EIP still on the instruction.
            s_.dr[6] |= hit;
            Raise(kDebug);
        }
    }
    // The shadow of the previous instruction ends here; the step below may set a new one, which
    // must survive.
    s_.shadow = 0;
    const std::uint32_t events = events_;
    stepTrap_ = tf;
    rfLoaded_ = false;
    Step();
    stepTrap_ = false;
    if (shadowed) Poke();  // the held-back interrupts may be taken now
    if (boundRan_) return;  // host code ran, not an instruction
    if (rf && !rfLoaded_) s_.eflags &= ~kFlagRf;
    if (!tf || events_ != events || s_.shadow == kShadowSs || s_.halted) return;
    s_.dr[6] |= kDr6Bs;
    // The instruction has completed, so the trap is delivered from the state it left, with EIP on
    // the next instruction.
    espStart_ = s_.gpr[kEsp];
    DeliverException(GuestFault{kDebug, 0, 0});
}

void SimCpu::SetDr(unsigned n, std::uint32_t value) {
    s_.dr[n & 7] = value;
    UpdateBreakpoints();
}

void SimCpu::UpdateBreakpoints() {
    // Reduces DR7 to one question, whether any execution breakpoint is on, so that the registers
    // need not be searched when none is. Breakpoints of another type do not count.
    bool any = false;
    for (unsigned i = 0; i < 4; ++i) {
        const bool enabled = ((s_.dr[7] >> (2 * i)) & 3) != 0;
        const bool execute = ((s_.dr[7] >> (16 + 4 * i)) & 3) == 0;
        any = any || (enabled && execute);
    }
    if (any != breakpoints_) Poke();
    breakpoints_ = any;
}

HOT void SimCpu::Step() {
    // The ESP to return to if this instruction faults half-way.
    espStart_ = s_.gpr[kEsp];
    const Segment& cs = s_.seg[kCs];
    const std::uint32_t eip = s_.eip;
    const std::uint32_t linear = cs.base + eip;
    const std::uint32_t page = linear >> 12;
    const std::uint32_t offset = linear & 0xFFF;
    // Fifteen bytes, the longest instruction, must lie in both the page and the segment. Then
    // decoding can read ahead without a check per byte, and other cases go to SlowFetch.
    const bool inLimit = offset <= kPageBytes - 15 && eip <= cs.limit && cs.limit - eip >= 14;
    // The shortest path: still on the code page of the last instruction, so not even the TLB is
    // looked at.
    if (page + 1 == fetchTag_ && inLimit) [[likely]] {
        ip_ = fetchHost_ + offset;
        ipEnd_ = ip_ + 15;
        slowFetch_ = false;
    } else if (const TlbEntry& e = tlb_[user_ * kTlbSize + (page & (kTlbSize - 1))];
               e.tag == page + 1 && e.host != nullptr && !e.bound && inLimit) {
        // A page is remembered only if it is plain RAM without bound addresses, so the shortest
        // path can skip those questions.
        fetchTag_ = page + 1;
        fetchHost_ = e.host;
        ip_ = e.host + offset;
        ipEnd_ = ip_ + 15;
        slowFetch_ = false;
    } else if (!SlowFetch(linear)) {
        // The bound routine is not an instruction, so nothing is added to the retired count.
        return;  // a host-bound routine ran in place of the instruction
    }
    ipStart_ = ip_;
    segOverride_ = -1;
    Execute();
    // Not reached when Execute throws, so a faulting instruction does not count.
    ++s_.retired;
}

bool SimCpu::SlowFetch(std::uint32_t linear) {
    const Segment& cs = s_.seg[kCs];
    if (s_.eip > cs.limit) Raise(kGeneralProtection, 0);
    // Faults here if the first byte's page is not readable at this privilege. Bindings are matched
    // by physical address, so any linear address that maps there enters the routine.
    const TlbEntry& e = Translate(linear, false, user_ != 0);
    const std::uint32_t phys = e.phys | (linear & 0xFFF);
    if (e.bound && bindings_.count(phys) != 0) {
        EnterBound(phys);
        return false;
    }
    // Computed in 64 bits, since a full 4 GB segment from EIP 0 has 2^32 bytes left.
    const std::uint64_t room = static_cast<std::uint64_t>(cs.limit) - s_.eip + 1;
    const unsigned available = room < 15 ? static_cast<unsigned>(room) : 15;
    fetchFault_ = GuestFault{kGeneralProtection, 0, 0};  // past the limit, or longer than 15 bytes
    unsigned n = 0;
    for (; n < available; ++n) {
        try {
            fetchBuffer_[n] = static_cast<std::uint8_t>(ReadLin(linear + n, 1, user_ != 0));
        } catch (const GuestFault& f) {
            // The fault is kept instead of thrown, because the instruction may end before the
            // unreadable byte. A one-byte RET at the end of a page runs although the next page is
            // absent; FetchPastEnd throws it if the decoder does ask for more.
            fetchFault_ = f;
            break;
        }
    }
    ip_ = fetchBuffer_.data();
    ipEnd_ = ip_ + n;
    slowFetch_ = true;
    return true;
}

void SimCpu::FetchPastEnd() {
    if (slowFetch_) throw fetchFault_;
    Raise(kGeneralProtection, 0);
}

std::uint16_t SimCpu::Imm16() {
    // Taken in one load when enough bytes are left; otherwise byte by byte, so that the fault
    // comes at the first byte missing.
    if (ipEnd_ - ip_ >= 2) {
        std::uint16_t v;
        std::memcpy(&v, ip_, 2);
        ip_ += 2;
        return v;
    }
    const std::uint16_t lo = Imm8();
    return static_cast<std::uint16_t>(lo | (Imm8() << 8));
}

std::uint32_t SimCpu::Imm32() {
    if (ipEnd_ - ip_ >= 4) [[likely]] {
        std::uint32_t v;
        std::memcpy(&v, ip_, 4);
        ip_ += 4;
        return v;
    }
    const std::uint32_t lo = Imm16();
    return lo | (static_cast<std::uint32_t>(Imm16()) << 16);
}

void SimCpu::EnterBound(std::uint32_t phys) {
    const Binding& b = bindings_.at(phys);
    const BoundRoutine routine = b.routine;  // the routine may bind again
    const int kind = static_cast<int>(b.kind);
    // The routine may read the time, so earlier instructions are charged before it starts.
    FlushTime();
    const std::uint32_t eip = s_.eip;
    const std::uint16_t cs = s_.seg[kCs].selector;
    // A routine may call guest code that enters another bound routine, so the outer one's exit
    // state is kept aside and put back.
    const bool outerExited = boundExited_;
    const int outerKind = boundKind_;
    boundExited_ = false;
    boundKind_ = kind;
    bool replaced = false;
    try {
        routine(*this);
    } catch (const ProcessorStateReplaced&) {
        replaced = true;  // the state as it stands is where the processor goes on
    }
    const bool exited = boundExited_ || replaced;
    boundExited_ = outerExited;
    boundKind_ = outerKind;
    boundRan_ = true;
    Poke();
    // A routine that neither left, moved EIP or CS, nor halted would be entered again without end,
    // so the processor is stopped.
    if (!exited && s_.eip == eip && s_.seg[kCs].selector == cs && !s_.halted) Stop(StopReason::kBoundNoExit);
}

void SimCpu::Bind(std::uint32_t address, BoundKind kind, BoundRoutine routine) {
    const bool fresh = bindings_.count(address) == 0;
    bindings_[address] = Binding{kind, std::move(routine)};
    // Counts the bound addresses in each page; replacing a routine at the same address does not
    // count again.
    if (fresh) ++boundPages_[address >> 12];
    // TLB entries carry the bound mark from the time they were filled, so they have to be filled
    // anew.
    FlushTlb(false);
}

// A routine leaves only as its kind says: another exit is refused and changes nothing.
FaultRecord SimCpu::Ret(std::uint16_t bytes) {
    if (WrongExit(BoundKind::kCall)) return FaultRecord{true, kGeneralProtection, 0, 0};
    const FaultRecord fault = Guarded([&] {
        const std::uint32_t eip = ReadSeg(kSs, s_.gpr[kEsp], 4);
        // Drops the return address and `bytes` of arguments, as RET n does, once the address has
        // been read.
        s_.gpr[kEsp] += 4 + bytes;
        s_.eip = eip;
    });
    if (!fault.faulted) boundExited_ = true;
    return fault;
}

FaultRecord SimCpu::Iret() {
    if (WrongExit(BoundKind::kGate)) return FaultRecord{true, kGeneralProtection, 0, 0};
    return BoundIret();
}

FaultRecord SimCpu::TaskReturn() {
    if (WrongExit(BoundKind::kTask) || (Eflags() & kFlagNt) == 0) return FaultRecord{true, kGeneralProtection, 0, 0};
    // The task's saved EIP stays the bound address: its next entry runs the routine again.
    return BoundIret();
}

// A bound routine's IRET, the exit of a gate handler and of a task's entry alike.
FaultRecord SimCpu::BoundIret() {
    const FaultRecord fault = Guarded([&] { DoIret(s_.eip, 4); });
    if (!fault.faulted) boundExited_ = true;
    return fault;
}

// Runs a guest routine to completion inside a host call. The return address, the returned mark and
// the bound-routine mark of an enclosing call are saved and restored, so that calls can nest.
CallGuestResult SimCpu::CallGuest(std::uint32_t address, std::span<const std::uint32_t> args,
                                  std::uint32_t returnAddress, std::uint64_t maxInstructions) {
    if (callDepth_ >= kMaxCallDepth || s_.stop != StopReason::kNone) return {};
    const std::uint32_t eip = s_.eip, esp = s_.gpr[kEsp];
    const std::uint32_t outerReturn = guestReturnAddress_;
    const bool outerReturned = guestReturned_;
    const bool outerBoundRan = boundRan_;
    try {
        // The last argument goes first, so that the first one ends up next to the return address.
        for (std::size_t i = args.size(); i-- > 0;) Push(args[i], 4);
        Push(returnAddress, 4);
    } catch (const GuestFault&) {
        s_.gpr[kEsp] = esp;
        return {};
    }
    s_.eip = address;
    ++callDepth_;
    guestReturnAddress_ = returnAddress;
    guestReturned_ = false;
    // The routine's work is bounded by its budget: instructions retired and the iterations of
    // repeated string instructions under way alike.
    const std::uint64_t start = s_.retired + s_.iterations;
    bool ok = false;
    try {
        while (s_.retired + s_.iterations - start < maxInstructions) {
            // Run also comes back for interrupts and bound routines; those do not end the call,
            // and the loop goes on with what is left of the allowance.
            const RunEnd end = Run(maxInstructions - (s_.retired + s_.iterations - start));
            if (guestReturned_) {
                ok = true;
                break;
            }
            // A halted processor will not reach the return address by itself, so the call fails.
            if (end == RunEnd::kStopped || end == RunEnd::kHalted) break;
        }
    } catch (const ProcessorStateReplaced&) {
        // The call's frame ends with the host code that replaced the state: EIP and ESP stay.
        --callDepth_;
        guestReturnAddress_ = outerReturn;
        guestReturned_ = outerReturned;
        boundRan_ = outerBoundRan;
        throw;
    }
    --callDepth_;
    CallGuestResult result{ok, s_.gpr[kEax]};
    guestReturnAddress_ = outerReturn;
    guestReturned_ = outerReturned;
    boundRan_ = outerBoundRan;
    // After a stop the registers stay as the stop left them. Otherwise only EIP and ESP go back,
    // and the other registers keep what the routine left.
    if (s_.stop == StopReason::kNone) {
        s_.eip = eip;
        s_.gpr[kEsp] = esp;
    }
    FlushTime();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Decoding and executing

HOT void SimCpu::DecodeModRm(ModRm& m) {
    const std::uint8_t b = Imm8();
    m.mod = b >> 6;
    m.reg = (b >> 3) & 7;
    m.rm = b & 7;
    // A register operand has no address; `offset` and `seg` are not set then.
    if (m.mod == 3) return;
    unsigned seg = kDs;
    std::uint32_t a;
    if (m.rm == 4) {
        const std::uint8_t sib = Imm8();
        const unsigned scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
        // Base 5 in mode 0 means a 32-bit displacement and no base register, and the default
        // segment stays DS.
        if (base == 5 && m.mod == 0) {
            a = Imm32();
        } else {
            a = s_.gpr[base];
            if (base == kEsp || base == kEbp) seg = kSs;
            // POP to memory needs to know this, because it forms its address with the ESP after
            // the pop.
            m.espBase = base == kEsp;
        }
        // Index 4 stands for no index.
        if (index != 4) a += s_.gpr[index] << scale;
    } else if (m.rm == 5 && m.mod == 0) {
        a = Imm32();
    } else {
        a = s_.gpr[m.rm];
        // Addresses based on EBP or ESP go to the stack segment by default; an explicit override,
        // applied at the end, wins over it.
        if (m.rm == kEbp) seg = kSs;
    }
    if (m.mod == 1) {
        a += static_cast<std::uint32_t>(static_cast<std::int8_t>(Imm8()));
    } else if (m.mod == 2) {
        a += Imm32();
    }
    m.offset = a;
    m.seg = segOverride_ >= 0 ? static_cast<unsigned>(segOverride_) : seg;
}

HOT std::uint32_t SimCpu::GetReg(unsigned r, unsigned size) const {
    if (size == 4) return s_.gpr[r];
    if (size == 2) return s_.gpr[r] & 0xFFFF;
    // Byte registers 4 to 7 are the second bytes of the first four registers: number 5 is CH, bits
    // 8 to 15 of ECX.
    return r < 4 ? s_.gpr[r] & 0xFF : (s_.gpr[r - 4] >> 8) & 0xFF;
}

HOT void SimCpu::SetReg(unsigned r, unsigned size, std::uint32_t v) {
    if (size == 4) {
        s_.gpr[r] = v;
    } else if (size == 2) {
        // Narrow writes keep the rest of the register.
        s_.gpr[r] = (s_.gpr[r] & 0xFFFF0000u) | (v & 0xFFFF);
    } else if (r < 4) {
        s_.gpr[r] = (s_.gpr[r] & 0xFFFFFF00u) | (v & 0xFF);
    } else {
        s_.gpr[r - 4] = (s_.gpr[r - 4] & 0xFFFF00FFu) | ((v & 0xFF) << 8);
    }
}

// Above IOPL a port is allowed when the task-state segment's permission bitmap, inside the
// segment's limit, has a clear bit for each of its bytes.
void SimCpu::CheckIoBitmap(std::uint16_t port, unsigned size) {
    const Segment& tr = s_.tr;
    if (tr.limit < 0x67) Raise(kGeneralProtection, 0);
    // The word at 0x66 gives the bitmap's offset from the segment's start.
    const std::uint32_t base = ReadSuper(tr.base + 0x66, 2);
    const std::uint32_t first = base + port / 8u;
    const std::uint32_t last = base + (port + size - 1) / 8u;
    if (last > tr.limit) Raise(kGeneralProtection, 0);
    std::uint32_t bits = ReadSuper(tr.base + first, 1);
    // An access can straddle two bitmap bytes: port 0x3FF with size 2 uses bytes 127 and 128, and
    // the mask 3 << 7 covers the last bit of one and the first of the other.
    if (last != first) bits |= ReadSuper(tr.base + last, 1) << 8;
    const std::uint32_t mask = ((1u << size) - 1) << (port % 8u);
    if ((bits & mask) != 0) Raise(kGeneralProtection, 0);
}

void SimCpu::Privileged() const {
    if (cpl_ != 0) Raise(kGeneralProtection, 0);
}

namespace {
std::uint32_t SignExtend8(std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<std::int8_t>(v)); }
std::uint32_t SignExtend16(std::uint32_t v) { return static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); }

// The prefixes: segment overrides, the operand size, LOCK, REPNE and REP.
constexpr std::array<bool, 256> kPrefix = [] {
    std::array<bool, 256> p{};
    // The address-size prefix 0x67 is not in this set; it is looked up as an opcode and ends as an
    // invalid-opcode fault, so addresses are formed with 32 bits throughout.
    for (unsigned b : {0x26u, 0x2Eu, 0x36u, 0x3Eu, 0x64u, 0x65u, 0x66u, 0xF0u, 0xF2u, 0xF3u}) p[b] = true;
    return p;
}();

// The two-byte opcodes of the MMX, SSE and other floating-point instructions: decoded for their
// length and the device-not-available fault, and otherwise without effect.
constexpr std::array<bool, 256> kMediaOpcode = [] {
    std::array<bool, 256> t{};
    auto span = [&](unsigned from, unsigned to) {
        for (unsigned b = from; b <= to; ++b) t[b] = true;
    };
    span(0x10, 0x17);
    span(0x28, 0x2F);
    span(0x50, 0x7F);
    span(0xAE, 0xAE);
    span(0xC2, 0xC3);
    span(0xC5, 0xC7);
    span(0xD0, 0xFF);
    return t;
}();

std::uint32_t Parity(std::uint32_t r) { return (__builtin_popcount(r & 0xFF) & 1) == 0 ? kFlagPf : 0; }

// ZF, SF and PF of a result of `size` bytes.
std::uint32_t ResultFlags(std::uint32_t r, unsigned size) {
    r &= SizeMask(size);
    return (r == 0 ? kFlagZf : 0) | ((r & SignBit(size)) != 0 ? kFlagSf : 0) | Parity(r);
}

// Returns 64 bits so that the product of two 32-bit operands fits.
std::int64_t SignedOf(std::uint32_t v, unsigned size) {
    return size == 4 ? static_cast<std::int32_t>(v) : size == 2 ? static_cast<std::int16_t>(v) : static_cast<std::int8_t>(v);
}
}  // namespace

void SimCpu::Execute() {
    // Decodes and performs one instruction. EIP is moved as the last act, either at the common end
    // or by a case that returns, so a fault thrown earlier leaves it on the instruction.
    unsigned opSize = 4;
    unsigned rep = 0;
    bool lock = false;
    std::uint8_t op = Imm8();
    // Prefixes may come in any order and repeat; of several segment overrides the last one counts.
    while (kPrefix[op]) [[unlikely]] {
        switch (op) {
        case 0x26: segOverride_ = kEs; break;
        case 0x2E: segOverride_ = kCs; break;
        case 0x36: segOverride_ = kSs; break;
        case 0x3E: segOverride_ = kDs; break;
        case 0x64: segOverride_ = kFs; break;
        case 0x65: segOverride_ = kGs; break;
        case 0xF0: lock = true; break;
        case 0xF2:
        case 0xF3: rep = op; break;
        default: opSize = 2; break;  // 0x66
        }
        op = Imm8();
    }
    if (lock) [[unlikely]]
        CheckLock(op);
    // A branch with a 16-bit operand size clears the upper half of EIP.
    const std::uint32_t ipMask = opSize == 2 ? 0xFFFFu : 0xFFFFFFFFu;

    // The regular arithmetic block: bits 3 to 5 of the opcode name the operation, the low three
    // bits the operand form. 0x2B is operation 5, SUB, in form 3: register minus register or
    // memory, into the register.
    if ((op & 0xC0) == 0 && (op & 7) < 6) {
        const unsigned alu = op >> 3;
        const unsigned size = (op & 1) != 0 ? opSize : 1;
        switch (op & 7) {
        case 0:
        case 1: {
            ModRm m;
            DecodeModRm(m);
            const std::uint32_t r = Alu(alu, ReadRm(m, size), GetReg(m.reg, size), size);
            // CMP sets flags and stores nothing; the same test recurs in the other forms.
            if (alu != 7) WriteRm(m, size, r);
            break;
        }
        case 2:
        case 3: {
            ModRm m;
            DecodeModRm(m);
            const std::uint32_t r = Alu(alu, GetReg(m.reg, size), ReadRm(m, size), size);
            if (alu != 7) SetReg(m.reg, size, r);
            break;
        }
        case 4: {
            const std::uint32_t r = Alu(alu, GetReg(kEax, 1), Imm8(), 1);
            if (alu != 7) SetReg(kEax, 1, r);
            break;
        }
        default: {
            const std::uint32_t r = Alu(alu, GetReg(kEax, opSize), Imm(opSize), opSize);
            if (alu != 7) SetReg(kEax, opSize, r);
            break;
        }
        }
        s_.eip = NextEip();
        return;
    }

    switch (op) {
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF:
        ExecuteString(op, rep, opSize);
        return;
    case 0x06: Push(s_.seg[kEs].selector, opSize); break;
    case 0x0E: Push(s_.seg[kCs].selector, opSize); break;
    case 0x16: Push(s_.seg[kSs].selector, opSize); break;
    case 0x1E: Push(s_.seg[kDs].selector, opSize); break;
    case 0x07:
    case 0x17:
    case 0x1F: {
        // The opcode's upper bits are the segment number: 0x07 is ES, 0x17 SS, 0x1F DS.
        const unsigned seg = op >> 3;
        const auto sel = static_cast<std::uint16_t>(ReadSeg(kSs, s_.gpr[kEsp], opSize));
        if (seg == kSs) {
            LoadStackSegment(sel);
            // Holds interrupts back for one instruction, so that a guest can load SS and then ESP
            // without an interrupt using the mismatched pair.
            s_.shadow = kShadowSs;
            Poke();
        } else {
            LoadDataSegment(seg, sel);
        }
        // ESP moves only once the selector has loaded.
        s_.gpr[kEsp] += opSize;
        break;
    }
    case 0x0F: ExecuteTwoByte(opSize); return;
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
        SetReg(op & 7, opSize, IncDec(GetReg(op & 7, opSize), false, opSize));
        break;
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F:
        SetReg(op & 7, opSize, IncDec(GetReg(op & 7, opSize), true, opSize));
        break;
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
        Push(GetReg(op & 7, opSize), opSize);
        break;
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F: {
        const std::uint32_t v = Pop(opSize);
        // Written after Pop has moved ESP, so POP ESP ends with the popped value.
        SetReg(op & 7, opSize, v);
        break;
    }
    case 0x60: {  // PUSHAD
        const std::uint32_t esp = s_.gpr[kEsp];
        // The eight stores use the original ESP, which is also the value saved for ESP itself; the
        // register moves after the last of them.
        for (unsigned r = 0; r < 8; ++r) WriteSeg(kSs, esp - opSize * (r + 1), opSize, GetReg(r, opSize));
        s_.gpr[kEsp] = esp - 8 * opSize;
        break;
    }
    case 0x61: {  // POPAD
        const std::uint32_t esp = s_.gpr[kEsp];
        std::array<std::uint32_t, 8> v{};
        // Everything is read before any register changes, so a fault midway leaves them whole. The
        // slot of ESP is read and ignored.
        for (unsigned r = 0; r < 8; ++r) v[r] = ReadSeg(kSs, esp + opSize * (7 - r), opSize);
        for (unsigned r = 0; r < 8; ++r) {
            if (r != kEsp) SetReg(r, opSize, v[r]);
        }
        s_.gpr[kEsp] = esp + 8 * opSize;
        break;
    }
    case 0x68: Push(Imm(opSize), opSize); break;
    case 0x6A: Push(SignExtend8(Imm8()) & SizeMask(opSize), opSize); break;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: case 0x76: case 0x77:
    case 0x78: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D: case 0x7E: case 0x7F: {
        const std::uint32_t d = SignExtend8(Imm8());
        const std::uint32_t next = NextEip();
        s_.eip = Condition(op & 0xF) ? (next + d) & ipMask : next;
        return;
    }
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83: {
        const unsigned size = op == 0x81 || op == 0x83 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        // 0x83 widens a byte immediate by its sign, so 0xFF stands for -1 at either operand size.
        // The immediate is decoded before the operand is read.
        const std::uint32_t imm = op == 0x81 ? Imm(opSize) : op == 0x83 ? SignExtend8(Imm8()) & SizeMask(size) : Imm8();
        const std::uint32_t r = Alu(m.reg, ReadRm(m, size), imm, size);
        if (m.reg != 7) WriteRm(m, size, r);
        break;
    }
    case 0x84:
    case 0x85: {
        const unsigned size = op == 0x85 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        Alu(4, ReadRm(m, size), GetReg(m.reg, size), size);
        break;
    }
    case 0x86:
    case 0x87: {
        const unsigned size = op == 0x87 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t a = ReadRm(m, size);
        // Memory is written before the register, so a fault on the write loses neither value.
        WriteRm(m, size, GetReg(m.reg, size));
        SetReg(m.reg, size, a);
        break;
    }
    case 0x88:
    case 0x89: {
        const unsigned size = op == 0x89 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        WriteRm(m, size, GetReg(m.reg, size));
        break;
    }
    case 0x8A:
    case 0x8B: {
        const unsigned size = op == 0x8B ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        SetReg(m.reg, size, ReadRm(m, size));
        break;
    }
    case 0x8C: {
        ModRm m;
        DecodeModRm(m);
        if (m.reg > 5) Raise(kInvalidOpcode);
        // A register destination is written at the operand size, a memory one with two bytes at
        // any size.
        if (m.isReg()) {
            SetReg(m.rm, opSize, s_.seg[m.reg].selector);
        } else {
            WriteSeg(m.seg, m.offset, 2, s_.seg[m.reg].selector);
        }
        break;
    }
    case 0x8D: {
        ModRm m;
        DecodeModRm(m);
        if (m.isReg()) Raise(kInvalidOpcode);
        // Stores the computed offset alone; neither the segment nor the memory is touched.
        SetReg(m.reg, opSize, m.offset);
        break;
    }
    case 0x8E: {
        ModRm m;
        DecodeModRm(m);
        // CS cannot be loaded by a move, and there are six segment registers.
        if (m.reg == kCs || m.reg > 5) Raise(kInvalidOpcode);
        const auto sel = static_cast<std::uint16_t>(ReadRm(m, 2));
        if (m.reg == kSs) {
            LoadStackSegment(sel);
            s_.shadow = kShadowSs;
            Poke();
        } else {
            LoadDataSegment(m.reg, sel);
        }
        break;
    }
    case 0x8F: {
        ModRm m;
        DecodeModRm(m);
        if (m.reg != 0) Raise(kInvalidOpcode);
        const std::uint32_t v = Pop(opSize);
        if (m.espBase) m.offset += opSize;  // the address is formed after the pop
        WriteRm(m, opSize, v);
        break;
    }
    case 0xE0:
    case 0xE1:
    case 0xE2:
    case 0xE3: {
        const std::uint32_t d = SignExtend8(Imm8());
        const std::uint32_t next = NextEip();
        bool taken;
        if (op == 0xE3) {
            taken = s_.gpr[kEcx] == 0;
        } else {
            // The counter goes down without touching the flags. LOOP asks only that it is not
            // zero, LOOPE also for ZF set and LOOPNE for ZF clear.
            const std::uint32_t ecx = --s_.gpr[kEcx];
            taken = ecx != 0 && (op == 0xE2 || Condition(4) == (op == 0xE1));
        }
        s_.eip = taken ? (next + d) & ipMask : next;
        return;
    }
    case 0x90: break;
    case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: {
        const std::uint32_t a = GetReg(kEax, opSize);
        SetReg(kEax, opSize, GetReg(op & 7, opSize));
        SetReg(op & 7, opSize, a);
        break;
    }
    case 0x9A: {
        const std::uint32_t offset = Imm(opSize);
        const std::uint16_t sel = Imm16();
        FarTransfer(sel, offset, true, opSize, NextEip());
        return;
    }
    // The pushed image shows VM and RF as clear.
    case 0x9C: Push(Eflags() & ~(kFlagVm | kFlagRf) & SizeMask(opSize), opSize); break;
    case 0x9D: {
        const std::uint32_t v = ReadSeg(kSs, s_.gpr[kEsp], opSize);
        // Unlike IRET, POPF cannot set RF. IOPL and IF change only with sufficient privilege and
        // are otherwise left alone without a fault.
        std::uint32_t changeable = kArithFlags | kFlagTf | kFlagDf | kFlagNt | (1u << 18) | (1u << 21);
        if (cpl_ == 0) changeable |= kFlagIopl;
        if (cpl_ <= ((Eflags() >> 12) & 3)) changeable |= kFlagIf;
        changeable &= SizeMask(opSize);
        s_.gpr[kEsp] += opSize;
        WriteFlags(v, changeable);
        break;
    }
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3: {
        const unsigned size = (op & 1) != 0 ? opSize : 1;
        const std::uint32_t offset = Imm32();
        const unsigned seg = segOverride_ >= 0 ? static_cast<unsigned>(segOverride_) : kDs;
        if (op < 0xA2) {
            SetReg(kEax, size, ReadSeg(seg, offset, size));
        } else {
            WriteSeg(seg, offset, size, GetReg(kEax, size));
        }
        break;
    }
    case 0xA8: Alu(4, GetReg(kEax, 1), Imm8(), 1); break;
    case 0xA9: Alu(4, GetReg(kEax, opSize), Imm(opSize), opSize); break;
    case 0xB0: case 0xB1: case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xB6: case 0xB7:
        SetReg(op & 7, 1, Imm8());
        break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF:
        SetReg(op & 7, opSize, Imm(opSize));
        break;
    case 0xC2:
    case 0xC3: {
        const std::uint16_t bytes = op == 0xC2 ? Imm16() : 0;
        const std::uint32_t eip = Pop(opSize);
        s_.gpr[kEsp] += bytes;
        s_.eip = eip & ipMask;
        return;
    }
    case 0xC6:
    case 0xC7: {
        const unsigned size = op == 0xC7 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        if (m.reg != 0) Raise(kInvalidOpcode);
        WriteRm(m, size, Imm(size));
        break;
    }
    case 0xC9: {
        // The saved EBP is read from where EBP points before either register changes.
        const std::uint32_t v = ReadSeg(kSs, s_.gpr[kEbp], opSize);
        s_.gpr[kEsp] = s_.gpr[kEbp] + opSize;
        SetReg(kEbp, opSize, v);
        break;
    }
    // The saved EIP is that of the next instruction, so the handler's return goes on behind it.
    // DeliverEvent sets EIP itself.
    case 0xCC: DeliverEvent(kBreakpoint, EventKind::kSoftware, false, 0, NextEip()); return;
    case 0xCD: {
        const std::uint8_t vector = Imm8();
        DeliverEvent(vector, EventKind::kSoftware, false, 0, NextEip());
        return;
    }
    case 0xCF: DoIret(NextEip(), opSize); return;
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF: {
        const unsigned size = (op & 1) != 0 ? opSize : 1;
        // The port is a byte in the instruction for the lower four opcodes and DX for the others.
        const std::uint16_t port = op < 0xEC ? Imm8() : static_cast<std::uint16_t>(s_.gpr[kEdx]);
        // Code no weaker than IOPL may use any port; other code is checked against the bitmap.
        if (cpl_ > ((Eflags() >> 12) & 3)) CheckIoBitmap(port, size);
        FlushTime();  // the port's device sees the processor's time at this instruction
        if ((op & 2) == 0) {
            SetReg(kEax, size, ports_.In(port, size) & SizeMask(size));
        } else {
            ports_.Out(port, size, GetReg(kEax, size));
        }
        break;
    }
    case 0xE8: {
        const std::uint32_t d = opSize == 2 ? SignExtend16(Imm16()) : Imm32();
        const std::uint32_t next = NextEip();
        Push(next, opSize);
        s_.eip = (next + d) & ipMask;
        return;
    }
    case 0xE9: {
        const std::uint32_t d = opSize == 2 ? SignExtend16(Imm16()) : Imm32();
        s_.eip = (NextEip() + d) & ipMask;
        return;
    }
    case 0xEA: {
        const std::uint32_t offset = Imm(opSize);
        const std::uint16_t sel = Imm16();
        FarTransfer(sel, offset, false, opSize, NextEip());
        return;
    }
    case 0xEB: {
        const std::uint32_t d = SignExtend8(Imm8());
        s_.eip = (NextEip() + d) & ipMask;
        return;
    }
    case 0xF4:
        Privileged();
        // EIP still moves past the HLT, so an interrupt that ends the halt returns to the
        // instruction after it.
        s_.halted = true;
        Poke();
        break;
    case 0xF6:
    case 0xF7: {
        const unsigned size = op == 0xF7 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        switch (m.reg) {
        case 0:
        case 1: Alu(4, ReadRm(m, size), Imm(size), size); break;
        case 2: WriteRm(m, size, ~ReadRm(m, size) & SizeMask(size)); break;
        case 3: {
            const std::uint32_t a = ReadRm(m, size);
            // NEG is a subtraction from zero, which gives its flags as well: CF is set unless the
            // operand was 0.
            const std::uint32_t r = Alu(5, 0, a, size);
            WriteRm(m, size, r);
            break;
        }
        default: MulDiv(m.reg, m, size); break;
        }
        break;
    }
    case 0xFA:
    case 0xFB:
        if (cpl_ > ((Eflags() >> 12) & 3)) Raise(kGeneralProtection, 0);
        // An STI that sets IF lets the next instruction complete before any interrupt.
        if (op == 0xFB && (s_.eflags & kFlagIf) == 0) {
            s_.shadow = kShadowSti;
            Poke();
        }
        SetEflags(op == 0xFA ? Eflags() & ~kFlagIf : Eflags() | kFlagIf);
        break;
    case 0xFE: {
        ModRm m;
        DecodeModRm(m);
        if (m.reg > 1) Raise(kInvalidOpcode);
        WriteRm(m, 1, IncDec(ReadRm(m, 1), m.reg == 1, 1));
        break;
    }
    case 0xFF: {
        ModRm m;
        DecodeModRm(m);
        switch (m.reg) {
        case 0:
        case 1: WriteRm(m, opSize, IncDec(ReadRm(m, opSize), m.reg == 1, opSize)); break;
        case 2: {
            // The target is read before the push, since its address may be formed from ESP.
            const std::uint32_t target = ReadRm(m, opSize);
            Push(NextEip(), opSize);
            s_.eip = target & ipMask;
            return;
        }
        case 3:
        case 5: {
            if (m.isReg()) Raise(kInvalidOpcode);
            // A far pointer in memory has its offset first and the 2-byte selector behind it.
            const std::uint32_t offset = ReadSeg(m.seg, m.offset, opSize);
            const auto sel = static_cast<std::uint16_t>(ReadSeg(m.seg, m.offset + opSize, 2));
            FarTransfer(sel, offset, m.reg == 3, opSize, NextEip());
            return;
        }
        case 4: s_.eip = ReadRm(m, opSize) & ipMask; return;
        case 6: Push(ReadRm(m, opSize), opSize); break;
        default: Raise(kInvalidOpcode);
        }
        break;
    }
    default: ExecuteRare(op, opSize); return;
    }
    s_.eip = NextEip();
}

// The one-byte instructions off the hot path, kept out of Execute so that its own stay tight.
void SimCpu::ExecuteRare(std::uint8_t op, unsigned opSize) {
    // Reached from Execute's default case with the prefixes consumed and the opcode read. An
    // opcode with no case here is an invalid-opcode fault.
    switch (op) {
    case 0x69:
    case 0x6B: {
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t a = ReadRm(m, opSize);
        const std::uint32_t b = op == 0x69 ? Imm(opSize) : SignExtend8(Imm8()) & SizeMask(opSize);
        SetReg(m.reg, opSize, Imul(a, b, opSize));
        break;
    }
    case 0x98:
        if (opSize == 2) {
            SetReg(kEax, 2, SignExtend8(s_.gpr[kEax] & 0xFF));
        } else {
            s_.gpr[kEax] = SignExtend16(s_.gpr[kEax] & 0xFFFF);
        }
        break;
    case 0x99:
        if (opSize == 2) {
            SetReg(kEdx, 2, (s_.gpr[kEax] & 0x8000) != 0 ? 0xFFFF : 0);
        } else {
            s_.gpr[kEdx] = (s_.gpr[kEax] & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0;
        }
        break;
    case 0x9E: {  // SAHF
        constexpr std::uint32_t kLow = kFlagSf | kFlagZf | kFlagAf | kFlagPf | kFlagCf;
        SetArith((s_.gpr[kEax] >> 8) & kLow, kLow);
        break;
    }
    // The mask keeps SF, ZF, AF, PF and CF; bit 1 reads as one.
    case 0x9F: SetReg(4, 1, (Eflags() & 0xD5) | 2); break;  // LAHF into AH
    case 0xC0:
    case 0xC1:
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
        const unsigned size = (op & 1) != 0 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        const unsigned count = op <= 0xC1 ? Imm8() : op <= 0xD1 ? 1 : s_.gpr[kEcx] & 0xFF;
        const std::uint32_t v = ReadRm(m, size);
        // A count whose low five bits are zero changes neither operand nor flags, though the
        // operand has been read and may have faulted.
        if ((count & 31) != 0) WriteRm(m, size, Shift(m.reg, v, count, size));
        break;
    }
    case 0xC8: {
        const std::uint16_t bytes = Imm16();
        const std::uint8_t level = Imm8();
        Enter(bytes, level, opSize);
        break;
    }
    case 0xD7: {  // XLAT
        const unsigned seg = segOverride_ >= 0 ? static_cast<unsigned>(segOverride_) : kDs;
        SetReg(kEax, 1, ReadSeg(seg, s_.gpr[kEbx] + (s_.gpr[kEax] & 0xFF), 1));
        break;
    }
    case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
        SkipModRm();
        NoDevice(true);
        break;
    case 0xF5: SetArith(Carry() ? 0 : kFlagCf, kFlagCf); break;
    case 0xF8: SetArith(0, kFlagCf); break;
    case 0xF9: SetArith(kFlagCf, kFlagCf); break;
    // DF is not among the lazily kept flags, so it is written in place.
    case 0xFC: s_.eflags &= ~kFlagDf; break;
    case 0xFD: s_.eflags |= kFlagDf; break;
    default: Raise(kInvalidOpcode);
    }
    s_.eip = NextEip();
}

void SimCpu::ExecuteTwoByte(unsigned opSize) {
    // Works like Execute for opcodes behind 0x0F: cases that break move on to the next instruction
    // at the end.
    const std::uint8_t op = Imm8();
    if (kMediaOpcode[op]) [[unlikely]] {
        if (op != 0x77) SkipModRm();  // EMMS has no operand
        // These media opcodes have an immediate byte after the operand, which has to be consumed
        // for the length to come out right.
        if ((op >= 0x70 && op <= 0x73) || op == 0xC2 || (op >= 0xC4 && op <= 0xC6)) Imm8();
        NoDevice(false);
        s_.eip = NextEip();
        return;
    }
    switch (op) {
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x46: case 0x47:
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0x4D: case 0x4E: case 0x4F: {
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t v = ReadRm(m, opSize);  // read (and faulting) whatever the condition
        if (Condition(op & 0xF)) SetReg(m.reg, opSize, v);
        break;
    }
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97:
    case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C: case 0x9D: case 0x9E: case 0x9F: {
        ModRm m;
        DecodeModRm(m);
        WriteRm(m, 1, Condition(op & 0xF) ? 1 : 0);
        break;
    }
    case 0xA3:
    case 0xAB:
    case 0xB3:
    case 0xBB: {
        ModRm m;
        DecodeModRm(m);
        // Bits 3 and 4 of the opcode are the operation: 0xA3 gives 0 for BT, 0xAB 1 for BTS, 0xB3
        // 2 for BTR and 0xBB 3 for BTC.
        BitTest((op >> 3) & 3, m, GetReg(m.reg, opSize), false, opSize);
        break;
    }
    case 0xBA: {
        ModRm m;
        DecodeModRm(m);
        if (m.reg < 4) Raise(kInvalidOpcode);
        BitTest(m.reg - 4, m, Imm8(), true, opSize);
        break;
    }
    case 0xA4:
    case 0xA5:
    case 0xAC:
    case 0xAD: {
        ModRm m;
        DecodeModRm(m);
        const unsigned count = (op & 1) == 0 ? Imm8() : s_.gpr[kEcx] & 0xFF;
        const std::uint32_t v = ReadRm(m, opSize);
        if ((count & 31) != 0) WriteRm(m, opSize, DoubleShift(op < 0xA8, v, GetReg(m.reg, opSize), count, opSize));
        break;
    }
    case 0xAF: {
        ModRm m;
        DecodeModRm(m);
        SetReg(m.reg, opSize, Imul(GetReg(m.reg, opSize), ReadRm(m, opSize), opSize));
        break;
    }
    case 0xB0:
    case 0xB1: {  // CMPXCHG: the destination is written either way, as the processor's locked cycle does
        const unsigned size = op == 0xB1 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t dst = ReadRm(m, size);
        // Compares the accumulator with the destination for the flags. The accumulator is loaded
        // after the write, so a fault there leaves it as it was.
        Alu(7, GetReg(kEax, size), dst, size);
        if (dst == GetReg(kEax, size)) {
            WriteRm(m, size, GetReg(m.reg, size));
        } else {
            WriteRm(m, size, dst);
            SetReg(kEax, size, dst);
        }
        break;
    }
    case 0xBC:
    case 0xBD: {  // BSF, BSR: a zero source sets ZF and leaves the destination
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t v = ReadRm(m, opSize);
        if (v == 0) {
            SetArith(kFlagZf, kArithFlags);
        } else {
            SetReg(m.reg, opSize, op == 0xBC ? static_cast<std::uint32_t>(__builtin_ctz(v))
                                             : 31u - static_cast<std::uint32_t>(__builtin_clz(v)));
            SetArith(0, kArithFlags);
        }
        break;
    }
    case 0xC0:
    case 0xC1: {  // XADD
        const unsigned size = op == 0xC1 ? opSize : 1;
        ModRm m;
        DecodeModRm(m);
        const std::uint32_t dst = ReadRm(m, size), src = GetReg(m.reg, size);
        const std::uint32_t sum = Alu(0, dst, src, size);
        WriteRm(m, size, sum);
        // When both operands are the same register the sum stays; writing the old value back would
        // undo the addition.
        if (!m.isReg() || m.rm != m.reg) SetReg(m.reg, size, dst);
        break;
    }
    case 0xC8: case 0xC9: case 0xCA: case 0xCB: case 0xCC: case 0xCD: case 0xCE: case 0xCF:
        s_.gpr[op & 7] = __builtin_bswap32(s_.gpr[op & 7]);
        break;
    case 0x00: {
        ModRm m;
        DecodeModRm(m);
        switch (m.reg) {
        case 0:
        case 1: {
            const std::uint16_t sel = m.reg == 0 ? s_.ldtr.selector : s_.tr.selector;
            if (m.isReg()) {
                SetReg(m.rm, opSize, sel);
            } else {
                WriteSeg(m.seg, m.offset, 2, sel);
            }
            break;
        }
        case 2:
        case 3: {
            Privileged();
            const auto sel = static_cast<std::uint16_t>(ReadRm(m, 2));
            if (m.reg == 2) {
                DoLldt(sel);
            } else {
                DoLtr(sel);
            }
            break;
        }
        default: Raise(kInvalidOpcode);
        }
        break;
    }
    case 0x01: {
        ModRm m;
        DecodeModRm(m);
        if (m.isReg()) Raise(kInvalidOpcode);
        switch (m.reg) {
        case 0:
        case 1: {
            const bool gdt = m.reg == 0;
            const std::uint32_t base = (gdt ? s_.gdtBase : s_.idtBase) & (opSize == 2 ? 0x00FFFFFFu : 0xFFFFFFFFu);
            // The limit and rights are checked for all six bytes first, so a segment violation
            // leaves nothing written.
            Linear(m.seg, m.offset, 6, true);
            WriteSeg(m.seg, m.offset, 2, gdt ? s_.gdtLimit : s_.idtLimit);
            WriteSeg(m.seg, m.offset + 2, 4, base);
            break;
        }
        case 2:
        case 3: {
            Privileged();
            const auto limit = static_cast<std::uint16_t>(ReadSeg(m.seg, m.offset, 2));
            std::uint32_t base = ReadSeg(m.seg, m.offset + 2, 4);
            // With a 16-bit operand size the table's base has 24 bits.
            if (opSize == 2) base &= 0x00FFFFFF;
            if (m.reg == 2) {
                LoadGdt(base, limit);
            } else {
                LoadIdt(base, limit);
            }
            break;
        }
        case 7:
            Privileged();
            // INVLPG uses its operand as an address alone: nothing is read, and no limit is
            // checked.
            FlushPage(s_.seg[m.seg].base + m.offset);
            break;
        default: Raise(kInvalidOpcode);
        }
        break;
    }
    case 0x06:
        Privileged();
        s_.cr0 &= ~kCr0Ts;
        break;
    case 0x09: Privileged(); break;
    case 0x20:
    case 0x22: {
        const std::uint8_t b = Imm8();
        // Only the two register fields of this byte are used; its mode bits are not looked at.
        const unsigned cr = (b >> 3) & 7, r = b & 7;
        if (cr == 1 || cr > 4) Raise(kInvalidOpcode);
        Privileged();
        if (op == 0x20) {
            s_.gpr[r] = Cr(cr);
        } else {
            const FaultRecord f = SetCr(cr, s_.gpr[r]);
            // SetCr reports a refused value as a record, since host code calls it too; for the
            // guest it becomes an exception.
            if (f.faulted) Raise(f.vector, f.errorCode);
        }
        break;
    }
    case 0x21:
    case 0x23: {
        const std::uint8_t b = Imm8();
        unsigned dr = (b >> 3) & 7;
        const unsigned r = b & 7;
        Privileged();
        // DR4 and DR5 are other names for DR6 and DR7.
        if (dr == 4 || dr == 5) dr += 2;
        if (op == 0x21) {
            s_.gpr[r] = s_.dr[dr];
        } else {
            SetDr(dr, s_.gpr[r]);
        }
        break;
    }
    case 0x30: {
        Privileged();
        guestMsrWrite_ = true;
        const FaultRecord f = SetMsr(s_.gpr[kEcx], (static_cast<std::uint64_t>(s_.gpr[kEdx]) << 32) | s_.gpr[kEax]);
        // Reset before the fault is raised, so that a refused write does not leave host calls to
        // SetMsr counted as the guest's.
        guestMsrWrite_ = false;
        if (f.faulted) Raise(f.vector, f.errorCode);
        break;
    }
    case 0x31: {
        if ((s_.cr4 & kCr4Tsd) != 0 && cpl_ != 0) Raise(kGeneralProtection, 0);
        const std::uint64_t tsc = Tsc();
        s_.gpr[kEax] = static_cast<std::uint32_t>(tsc);
        s_.gpr[kEdx] = static_cast<std::uint32_t>(tsc >> 32);
        break;
    }
    case 0x32: {
        Privileged();
        std::uint64_t v = 0;
        const FaultRecord f = Msr(s_.gpr[kEcx], v);
        if (f.faulted) Raise(f.vector, f.errorCode);
        // EAX and EDX are written only after the register has been read without a fault.
        s_.gpr[kEax] = static_cast<std::uint32_t>(v);
        s_.gpr[kEdx] = static_cast<std::uint32_t>(v >> 32);
        break;
    }
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x8F: {
        const std::uint32_t d = opSize == 2 ? SignExtend16(Imm16()) : Imm32();
        const std::uint32_t next = NextEip();
        s_.eip = Condition(op & 0xF) ? (next + d) & (opSize == 2 ? 0xFFFFu : 0xFFFFFFFFu) : next;
        return;
    }
    case 0xA0: Push(s_.seg[kFs].selector, opSize); break;
    case 0xA8: Push(s_.seg[kGs].selector, opSize); break;
    case 0xA1:
    case 0xA9: {
        const auto sel = static_cast<std::uint16_t>(ReadSeg(kSs, s_.gpr[kEsp], opSize));
        LoadDataSegment(op == 0xA1 ? kFs : kGs, sel);
        s_.gpr[kEsp] += opSize;
        break;
    }
    case 0xB6:
    case 0xB7:
    case 0xBE:
    case 0xBF: {
        ModRm m;
        DecodeModRm(m);
        // The low opcode bit gives the source width, a word or a byte; 0xBE and 0xBF extend by
        // sign, the others with zeros.
        const unsigned from = (op & 1) != 0 ? 2 : 1;
        std::uint32_t v = ReadRm(m, from);
        if (op >= 0xBE) v = from == 1 ? SignExtend8(v) : SignExtend16(v);
        SetReg(m.reg, opSize, v & SizeMask(opSize));
        break;
    }
    default: Raise(kInvalidOpcode);
    }
    s_.eip = NextEip();
}

// ---------------------------------------------------------------------------------------------
// The instructions off the core's path

// A string instruction, one iteration at a time. Repeated, it stops between iterations with EIP
// still on it and ECX, ESI and EDI showing the iterations done: for a trap-flag step, for an
// interrupt or anything else that pokes the run loop, and when this Run's allowance is spent.
// Such a stop, like a fault in an iteration, retires nothing; the last iteration retires it.
void SimCpu::ExecuteString(std::uint8_t op, unsigned rep, unsigned opSize) {
    const unsigned size = (op & 1) != 0 ? opSize : 1;
    const unsigned kind = (op - 0xA4u) >> 1;  // 0 MOVS, 1 CMPS, 3 STOS, 4 LODS, 5 SCAS
    const unsigned src = segOverride_ >= 0 ? static_cast<unsigned>(segOverride_) : kDs;
    // The step is negative, as a wrapped unsigned value, when DF is set.
    const std::uint32_t delta = (s_.eflags & kFlagDf) != 0 ? 0u - size : size;
    const bool compares = kind == 1 || kind == 5;
    for (;;) {
        // A repeat with ECX 0 touches no memory and still completes as one instruction.
        if (rep != 0 && s_.gpr[kEcx] == 0) break;
        switch (kind) {
        case 0: {
            // ESI and EDI move after both accesses, so an iteration that faults can be repeated
            // from the registers as they stand.
            const std::uint32_t v = ReadSeg(src, s_.gpr[kEsi], size);
            WriteSeg(kEs, s_.gpr[kEdi], size, v);
            s_.gpr[kEsi] += delta;
            s_.gpr[kEdi] += delta;
            break;
        }
        case 1: {
            const std::uint32_t a = ReadSeg(src, s_.gpr[kEsi], size);
            const std::uint32_t b = ReadSeg(kEs, s_.gpr[kEdi], size);
            Alu(7, a, b, size);
            s_.gpr[kEsi] += delta;
            s_.gpr[kEdi] += delta;
            break;
        }
        case 3:
            WriteSeg(kEs, s_.gpr[kEdi], size, GetReg(kEax, size));
            s_.gpr[kEdi] += delta;
            break;
        case 4:
            SetReg(kEax, size, ReadSeg(src, s_.gpr[kEsi], size));
            s_.gpr[kEsi] += delta;
            break;
        default: {
            const std::uint32_t b = ReadSeg(kEs, s_.gpr[kEdi], size);
            Alu(7, GetReg(kEax, size), b, size);
            s_.gpr[kEdi] += delta;
            break;
        }
        }
        if (rep == 0) break;
        if (--s_.gpr[kEcx] == 0) break;
        if (compares && Condition(4) != (rep == 0xF3)) break;  // REPE ends on a difference, REPNE on a match
        // Counts an iteration that has another after it. REP with ECX 3 adds two iterations, and
        // the last one is covered by the retired instruction, so the whole takes three times the
        // clocks of one.
        ++s_.iterations;
        const bool spent = --iterAllowance_ == 0;
        if (stepTrap_ || spent || s_.retired >= limit_) {
            if (spent) Poke();
            // A counter of clocks moves with the iterations: an overflow among them is seen here.
            if (counterDeadline_ != ~0ull) SyncCounters(s_.retired);
            // Step adds one when Execute returns, so this comes out even. EIP has not moved, and
            // the next step continues with the remaining count.
            --s_.retired;  // the caller's count of a completed instruction is taken back
            return;
        }
    }
    s_.eip = NextEip();
}

// LOCK is allowed only on a read-modify-write of memory.
void SimCpu::CheckLock(std::uint8_t op) {
    // Looks ahead without consuming, as the instruction still has to be decoded. A missing byte
    // raises the fetch fault it would raise there.
    auto peek = [&](std::ptrdiff_t at) -> std::uint8_t {
        if (ipEnd_ - ip_ <= at) FetchPastEnd();
        return ip_[at];
    };
    bool allowed = false;
    std::uint8_t modrm;
    if (op == 0x0F) {
        const std::uint8_t op2 = peek(0);
        modrm = peek(1);
        const unsigned reg = (modrm >> 3) & 7;
        allowed = op2 == 0xAB || op2 == 0xB3 || op2 == 0xBB || (op2 == 0xBA && reg >= 5) || op2 == 0xB0 ||
                  op2 == 0xB1 || op2 == 0xC0 || op2 == 0xC1;
    } else {
        modrm = peek(0);
        const unsigned reg = (modrm >> 3) & 7;
        // In order: the arithmetic forms with a memory destination other than CMP, group 1 other
        // than CMP, XCHG, NOT and NEG, INC and DEC.
        allowed = ((op & 0xC0) == 0 && (op & 7) < 2 && (op >> 3) != 7) || (op >= 0x80 && op <= 0x83 && reg != 7) ||
                  op == 0x86 || op == 0x87 || ((op == 0xF6 || op == 0xF7) && (reg == 2 || reg == 3)) ||
                  ((op == 0xFE || op == 0xFF) && reg < 2);
    }
    if (!allowed || (modrm >> 6) == 3) Raise(kInvalidOpcode);
}

void SimCpu::NoDevice(bool x87) const {
    // CR0.TS stops both kinds of instruction, CR0.EM the x87 ones alone.
    if ((s_.cr0 & kCr0Ts) != 0 || (x87 && (s_.cr0 & kCr0Em) != 0)) Raise(kNoDevice);
}

void SimCpu::SkipModRm() {
    ModRm m;
    DecodeModRm(m);
}

// The group-2 shifts and rotates (kind: ROL ROR RCL RCR SHL SHR SHL SAR) of a non-zero count.
// Flags the processor leaves undefined get defined values: OF as for a count of one, AF clear,
// CF past the operand's width clear.
std::uint32_t SimCpu::Shift(unsigned kind, std::uint32_t v, unsigned count, unsigned size) {
    // Callers pass a count whose low five bits are not zero; the shifts below rely on it when they
    // look at bit `count - 1`.
    const unsigned bits = 8 * size;
    const std::uint32_t mask = SizeMask(size), sign = SignBit(size);
    count &= 31;
    v &= mask;
    std::uint32_t r = v;
    bool cf = false, of = false;
    switch (kind) {
    case 0:
    case 1: {
        // The rotation can come out as zero for a non-zero count, as a byte rotated by 16. The
        // value then stays and CF is still set from it.
        const unsigned c = count % bits;
        if (kind == 0) {
            if (c != 0) r = ((v << c) | (v >> (bits - c))) & mask;
            cf = (r & 1) != 0;
            of = ((r & sign) != 0) != cf;
        } else {
            if (c != 0) r = ((v >> c) | (v << (bits - c))) & mask;
            cf = (r & sign) != 0;
            of = cf != ((r & (sign >> 1)) != 0);
        }
        SetArith((cf ? kFlagCf : 0) | (of ? kFlagOf : 0), kFlagCf | kFlagOf);
        return r;
    }
    case 2:
    case 3: {
        // A rotate through carry works on one bit more than the operand, so a byte returns to
        // itself after 9 places. In that case the flags stay as well.
        const unsigned c = count % (bits + 1);
        if (c == 0) return v;
        const std::uint64_t wmask = (1ull << (bits + 1)) - 1;
        // The carry sits above the operand's top bit. RCL of the byte 0x80 by one with CF clear
        // turns 0x080 into 0x100: the result is 0 and CF is set.
        std::uint64_t wide = (static_cast<std::uint64_t>(Carry() ? 1 : 0) << bits) | v;
        wide = kind == 2 ? ((wide << c) | (wide >> (bits + 1 - c))) & wmask : ((wide >> c) | (wide << (bits + 1 - c))) & wmask;
        r = static_cast<std::uint32_t>(wide) & mask;
        cf = ((wide >> bits) & 1) != 0;
        of = kind == 2 ? ((r & sign) != 0) != cf : ((r & sign) != 0) != ((r & (sign >> 1)) != 0);
        SetArith((cf ? kFlagCf : 0) | (of ? kFlagOf : 0), kFlagCf | kFlagOf);
        return r;
    }
    case 5:
        r = v >> count;
        cf = ((v >> (count - 1)) & 1) != 0;
        of = (v & sign) != 0;
        break;
    case 7: {
        // Extended to 64 bits first, so a count past the operand's width fills the result with the
        // sign.
        const std::int64_t sv = SignedOf(v, size);
        r = static_cast<std::uint32_t>(sv >> count) & mask;
        cf = ((sv >> (count - 1)) & 1) != 0;
        break;
    }
    default:  // SHL, SAL
        r = (v << count) & mask;
        // The last bit shifted out is CF; beyond the operand's width there is none, and the test
        // of `count` also keeps the host's shift in range.
        cf = count <= bits && ((v >> (bits - count)) & 1) != 0;
        of = ((r & sign) != 0) != cf;
        break;
    }
    SetArith(ResultFlags(r, size) | (cf ? kFlagCf : 0) | (of ? kFlagOf : 0), kArithFlags);
    return r;
}

// SHLD and SHRD of a non-zero count; a 16-bit operand shifted by more than 16 gets the bits of
// its 32-bit concatenation.
std::uint32_t SimCpu::DoubleShift(bool left, std::uint32_t dst, std::uint32_t src, unsigned count, unsigned size) {
    count &= 31;
    const std::uint32_t mask = SizeMask(size), sign = SignBit(size);
    dst &= mask;
    src &= mask;
    std::uint32_t r;
    bool cf;
    if (size == 4) {
        // The count is 1 to 31 here, so `32 - count` is a valid shift as well.
        r = left ? (dst << count) | (src >> (32 - count)) : (dst >> count) | (src << (32 - count));
        cf = left ? ((dst >> (32 - count)) & 1) != 0 : ((dst >> (count - 1)) & 1) != 0;
    } else {
        const std::uint64_t joined = left ? (static_cast<std::uint64_t>(dst) << 16) | src : (static_cast<std::uint64_t>(src) << 16) | dst;
        if (left) {
            // SHLD of 0x1234 by 4 with source 0xABCD: the joined 0x1234ABCD becomes 0x1234ABCD0,
            // bits 16 to 31 are the result 0x234A, and bit 32, the last one shifted out, is CF.
            const std::uint64_t w = joined << count;
            r = static_cast<std::uint32_t>(w >> 16) & mask;
            cf = ((w >> 32) & 1) != 0;
        } else {
            r = static_cast<std::uint32_t>(joined >> count) & mask;
            cf = ((joined >> (count - 1)) & 1) != 0;
        }
    }
    const bool of = ((r ^ dst) & sign) != 0;
    SetArith(ResultFlags(r, size) | (cf ? kFlagCf : 0) | (of ? kFlagOf : 0), kArithFlags);
    return r;
}

// Group 3's MUL, IMUL, DIV and IDIV on the accumulator; a zero divisor or a quotient too wide
// for its register is #DE, with nothing changed.
void SimCpu::MulDiv(unsigned kind, const ModRm& m, unsigned size) {
    const std::uint32_t src = ReadRm(m, size);
    const unsigned bits = 8 * size;
    const std::uint32_t mask = SizeMask(size);
    // The dividend is twice the operand's width: AX for a byte, otherwise the D register above the
    // A register.
    const std::uint64_t acc = size == 1 ? s_.gpr[kEax] & 0xFFFF
                                        : (static_cast<std::uint64_t>(GetReg(kEdx, size)) << bits) | GetReg(kEax, size);
    std::uint64_t lo, hi;
    if (kind == 4 || kind == 5) {
        bool wide;
        if (kind == 4) {
            const std::uint64_t p = static_cast<std::uint64_t>(GetReg(kEax, size)) * src;
            lo = p & mask;
            hi = (p >> bits) & mask;
            wide = hi != 0;
        } else {
            const std::int64_t p = SignedOf(GetReg(kEax, size), size) * SignedOf(src, size);
            lo = static_cast<std::uint64_t>(p) & mask;
            hi = (static_cast<std::uint64_t>(p) >> bits) & mask;
            // The signed product is wide when its low half, extended by sign, does not give it
            // back; CF and OF report that.
            wide = p != SignedOf(static_cast<std::uint32_t>(lo), size);
        }
        SetArith(ResultFlags(static_cast<std::uint32_t>(lo), size) | (wide ? kFlagCf | kFlagOf : 0), kArithFlags);
    } else if (kind == 6) {
        if (src == 0) Raise(kDivide);
        const std::uint64_t q = acc / src;
        // With AX 0x0100 and a byte divisor of 1 the quotient 256 does not fit in AL, so a divide
        // error is raised before any register changes.
        if (q > mask) Raise(kDivide);
        lo = q;
        hi = acc % src;
    } else {
        const std::int64_t d = SignedOf(src, size);
        if (d == 0) Raise(kDivide);
        const std::int64_t n = size == 4 ? static_cast<std::int64_t>(acc) : SignedOf(static_cast<std::uint32_t>(acc), size * 2);
        const std::int64_t limit = std::int64_t{1} << (bits - 1);
        // This one quotient does not fit in 64 bits, and the division would trap on the host, so
        // it is caught before the division.
        if (n == INT64_MIN && d == -1) Raise(kDivide);
        const std::int64_t q = n / d;
        if (q >= limit || q < -limit) Raise(kDivide);
        lo = static_cast<std::uint64_t>(q) & mask;
        hi = static_cast<std::uint64_t>(n % d) & mask;
    }
    // The byte forms return both halves in AX: quotient or low half in AL, remainder or high half
    // in AH.
    if (size == 1) {
        SetReg(kEax, 2, static_cast<std::uint32_t>((hi << 8) | lo));
    } else {
        SetReg(kEax, size, static_cast<std::uint32_t>(lo));
        SetReg(kEdx, size, static_cast<std::uint32_t>(hi));
    }
}

// The two- and three-operand IMUL: the low half, CF and OF when it is not the whole product.
std::uint32_t SimCpu::Imul(std::uint32_t a, std::uint32_t b, unsigned size) {
    const std::int64_t p = SignedOf(a, size) * SignedOf(b, size);
    const std::uint32_t r = static_cast<std::uint32_t>(p) & SizeMask(size);
    // The product is exact in 64 bits, so comparing it with its sign-extended low part shows
    // whether anything was cut off.
    const bool wide = p != SignedOf(r, size);
    SetArith(ResultFlags(r, size) | (wide ? kFlagCf | kFlagOf : 0), kArithFlags);
    return r;
}

// BT, BTS, BTR, BTC (kind 0-3). A register's bit offset into memory is signed and reaches past
// the operand; an immediate one, or one into a register, is taken modulo the operand's width.
void SimCpu::BitTest(unsigned kind, ModRm& m, std::uint32_t bit, bool immediate, unsigned size) {
    const unsigned bits = 8 * size;
    if (!immediate && !m.isReg()) {
        const std::int64_t sb = SignedOf(bit, size);
        // Moves the address by whole operands. With 32 bits, bit 37 is bit 5 of the dword at +4,
        // and bit -1 is bit 31 of the dword at -4; the arithmetic shift rounds downwards to make
        // that work.
        m.offset += static_cast<std::uint32_t>((sb >> (size == 4 ? 5 : 4)) * static_cast<std::int64_t>(size));
    }
    bit &= bits - 1;
    const std::uint32_t v = ReadRm(m, size);
    const bool cf = ((v >> bit) & 1) != 0;
    if (kind != 0) {
        const std::uint32_t b = 1u << bit;
        // Plain BT stops at the read, so it works on memory that cannot be written.
        WriteRm(m, size, kind == 1 ? v | b : kind == 2 ? v & ~b : v ^ b);
    }
    SetArith(cf ? kFlagCf : 0, kFlagCf);
}

// ENTER: the nesting level is taken modulo 32, as the processor does, so its copies are bounded.
void SimCpu::Enter(std::uint16_t bytes, std::uint8_t level, unsigned opSize) {
    level &= 31;
    Push(GetReg(kEbp, opSize), opSize);
    // The stack position after the saved EBP becomes the new frame pointer. EBP itself is changed
    // after the last push, so a fault on the way leaves it intact.
    const std::uint32_t frame = s_.gpr[kEsp];
    if (level > 0) {
        std::uint32_t ebp = s_.gpr[kEbp];
        // Copies `level - 1` frame pointers of the enclosing procedures, going down from the old
        // EBP, and the new frame's own follows them.
        for (unsigned i = 1; i < level; ++i) {
            ebp -= opSize;
            Push(ReadSeg(kSs, ebp, opSize), opSize);
        }
        Push(frame, opSize);
    }
    SetReg(kEbp, opSize, frame);
    // Room for the local variables, reserved without touching the memory.
    s_.gpr[kEsp] -= bytes;
}

}  // namespace cpu
