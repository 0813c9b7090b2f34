// SimCpu: the CE's processor. An i386 interpreter in protected mode with paging, the IDT's
// interrupt, trap and task gates, hardware task switches, the model-specific registers, the
// performance counters and time-stamp counter of the P6 family, and its local APIC; guest code
// at host-bound physical addresses calls host routines instead of being decoded.
//
// The processor reaches memory only through PhysicalMemory and ports only through PortSpace;
// every guest-supplied address (descriptor, gate, task-state segment, page table) is checked at
// its use and ends in a guest fault or the processor's stop, never in a host access outside
// what those interfaces answer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/cpu/apic.h"
#include "platform/cpu/ia32.h"
#include "platform/cpu/phys.h"

namespace cpu {

// A segment register's hidden part, as loaded from its descriptor.
struct Segment {
    std::uint16_t selector = 0;
    std::uint8_t access = 0;  // descriptor byte 5: type, S, DPL, P
    std::uint8_t flags = 0;   // descriptor byte 6, high nibble: G, D/B
    std::uint32_t base = 0;
    std::uint32_t limit = 0;  // in bytes, granularity applied
    std::uint8_t rights = 0;  // kRight* below, derived from access
};

inline constexpr std::uint8_t kRightRead = 1, kRightWrite = 2, kRightExec = 4, kRightExpandDown = 8;

// The model-specific registers kept as written (beyond the counters, the TSC and the APIC base).
inline constexpr std::array<std::uint32_t, 42> kKeptMsrs = {
    0x2A, 0x33, 0x88, 0x89, 0x8A, 0x8B, 0x116, 0x119, 0x11A, 0x11B, 0x11E, 0x15B, 0x1D9, 0x200,
    0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x207, 0x208, 0x209, 0x20A, 0x20B, 0x20C, 0x20D, 0x20E,
    0x20F, 0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F, 0x2FF, 0x400,
};

inline constexpr std::uint32_t kMsrTsc = 0x10, kMsrApicBase = 0x1B, kMsrPerfCtr0 = 0xC1, kMsrPerfCtr1 = 0xC2,
                               kMsrEvtSel0 = 0x186, kMsrEvtSel1 = 0x187;

// Everything the processor is, as plain values: copied with a CE's memory it makes an equal
// processor, and hashed field by field.
struct CpuState {
    std::array<std::uint32_t, 8> gpr{};
    std::uint32_t eip = 0;
    std::uint32_t eflags = 2;
    std::array<Segment, 6> seg{};
    Segment ldtr{};
    Segment tr{};
    std::uint32_t gdtBase = 0, idtBase = 0;
    std::uint16_t gdtLimit = 0xFFFF, idtLimit = 0xFFFF;
    std::uint32_t cr0 = kCr0Pe | kCr0Et, cr2 = 0, cr3 = 0, cr4 = 0;
    std::array<std::uint32_t, 8> dr{};
    std::uint64_t tscOffset = 0;
    std::uint64_t apicBase = kApicDefaultBase | 0x900;  // bootstrap processor, globally enabled
    std::array<std::uint64_t, 2> pmc{};
    std::array<std::uint64_t, 2> evtsel{};
    std::array<std::uint64_t, kKeptMsrs.size()> kept{};
    ApicState apic{};
    std::uint64_t retired = 0;
    std::uint64_t hostClocks = 0;      // non-halted clocks that host code charged
    std::uint64_t counterRetired = 0;  // where the counters were last brought up to date
    std::uint64_t counterHostClocks = 0;
    bool halted = false;
    StopReason stop = StopReason::kNone;
    // Interrupts (after MOV SS and POP SS debug traps too) held back until the next instruction
    // has completed: kShadow* below.
    std::uint8_t shadow = 0;
    // Iterations of repeated string instructions that did not complete their instruction: they
    // take clocks though they retire nothing.
    std::uint64_t iterations = 0;
    std::uint64_t counterIterations = 0;
    // Counter skid: the generator that draws each overflow's delay, and the retired count at
    // which the owed performance-counter entry is raised (~0: none owed).
    std::uint64_t skidRng = 0;
    std::uint64_t skidAt = ~0ull;
    // A miscount owed by the counters of retired instructions: the next instruction they count
    // in an armed quantum (counter 0 counting with its overflow interrupt) counts 1 + this.
    std::int8_t miscount = 0;
    // What each counter of retired instructions has counted more (+) or fewer (-) than retired
    // since it was last written.
    std::array<std::int32_t, 2> miscounted{};
};

inline constexpr std::uint8_t kShadowSti = 1, kShadowSs = 2;
inline constexpr std::uint32_t kDr6Bs = 1u << 14;

struct SimCpuConfig {
    std::uint32_t clockMhz = 500;
    std::uint32_t cpi = 1;  // clocks per retired instruction
    std::uint32_t skidMax = 0;  // a counter's overflow entry comes 0 to skidMax instructions late
    std::uint64_t skidSeed = 0;  // the skid generator's seed at power-on
};

class SimCpu final : public Ia32 {
public:
    SimCpu(PhysicalMemory& memory, PortSpace& ports, TimeBase& time, SimCpuConfig config = {});
    SimCpu(const SimCpu&) = delete;
    SimCpu& operator=(const SimCpu&) = delete;

    // --- Ia32 ---
    std::uint32_t Get(Reg r) const override { return s_.gpr[r]; }
    void Set(Reg r, std::uint32_t value) override { s_.gpr[r] = value; }
    std::uint32_t Eip() const override { return s_.eip; }
    void SetEip(std::uint32_t eip) override { s_.eip = eip; }
    std::uint32_t Eflags() const override;
    void SetEflags(std::uint32_t eflags) override;
    std::uint16_t Selector(SegReg s) const override { return s_.seg[s].selector; }
    unsigned Cpl() const override { return cpl_; }
    std::uint32_t Cr(unsigned n) const override;
    FaultRecord SetCr(unsigned n, std::uint32_t value) override;
    std::uint32_t Dr(unsigned n) const override { return s_.dr[n & 7]; }
    void SetDr(unsigned n, std::uint32_t value) override;
    FaultRecord Msr(std::uint32_t index, std::uint64_t& value) override;
    FaultRecord SetMsr(std::uint32_t index, std::uint64_t value) override;
    std::uint32_t ApicRead(std::uint32_t offset) override;
    void ApicWrite(std::uint32_t offset, std::uint32_t value) override;
    void RaiseInterrupt(std::uint8_t vector, bool level) override;
    void LoadGdt(std::uint32_t base, std::uint16_t limit) override;
    void LoadIdt(std::uint32_t base, std::uint16_t limit) override;
    FaultRecord LoadTr(std::uint16_t selector) override;
    FaultRecord LoadLdtr(std::uint16_t selector) override;
    FaultRecord LoadSegment(SegReg s, std::uint16_t selector) override;
    FaultRecord ReadLinear(std::uint32_t linear, std::span<std::uint8_t> out) override;
    FaultRecord WriteLinear(std::uint32_t linear, std::span<const std::uint8_t> in) override;
    bool ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) override;
    bool WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in) override;
    FaultRecord Ret(std::uint16_t bytes) override;
    FaultRecord Iret() override;
    FaultRecord TaskReturn() override;
    void ChargeNs(std::uint64_t ns) override;
    void RetireInPlace(std::uint64_t instructions) override;
    void TakeOffRetired(std::uint64_t instructions) override;
    void Bind(std::uint32_t address, BoundKind kind, BoundRoutine routine) override;
    RunEnd Run(std::uint64_t budget) override;
    CallGuestResult CallGuest(std::uint32_t address, std::span<const std::uint32_t> args,
                              std::uint32_t returnAddress, std::uint64_t maxInstructions) override;
    std::uint64_t Retired() const override { return s_.retired; }
    std::uint32_t ClockMhz() const override { return config_.clockMhz; }

    // --- the rest ---
    // The whole state (flags brought up to date); SetState takes one, from this processor or
    // from another CE's, and drops every cache of the old one.
    const CpuState& State();
    void SetState(const CpuState& state);
    std::uint64_t Hash();
    // The time-stamp counter as RDTSC would read it now.
    std::uint64_t Tsc() const;
    StopReason Stopped() const { return s_.stop; }
    bool Halted() const { return s_.halted; }
    // A host-bound routine is running (host code called from the guest is on the host's stack).
    bool InBoundRoutine() const { return boundKind_ >= 0; }
    // An interrupt would be taken at the next boundary (IF set and one above the APIC's priority).
    bool InterruptWaiting() const { return (Eflags() & kFlagIf) != 0 && apic_.Deliverable() >= 0; }
    // Stops the processor from outside (a crash of its machine); Run returns kStopped.
    void Stop(StopReason reason);
    // Charges the clocks of the instructions retired so far to the time base.
    void FlushTime();
    const SimCpuConfig& config() const { return config_; }
    // White-box injections, outside Run: the next instruction passed over without effect or count
    // (false, nothing changed, when its bytes cannot be read or decoded), and the counters of
    // retired instructions counting the next instruction of an armed quantum 1 + `delta` times
    // (`delta` -1 or +1: that quantum's overflow comes one instruction later or earlier).
    bool SkipInstruction();
    void MiscountNextInstruction(int delta);
    // Instructions counter `i` counted more (+) or fewer (-) than retired since it was last
    // written: what the miscounts took it off the true count.
    std::int64_t Miscounted(unsigned i) const { return i < 2 ? s_.miscounted[i] : 0; }

private:
    struct GuestFault {
        std::uint8_t vector;
        std::uint32_t error;
        std::uint32_t cr2;
    };
    struct TlbEntry {
        std::uint32_t tag = 0;  // linear page number + 1; 0 = empty
        std::uint32_t phys = 0;
        std::uint8_t* host = nullptr;
        bool global = false;
        bool bound = false;
    };
    struct Binding {
        BoundKind kind;
        BoundRoutine routine;
    };
    struct Descriptor {
        std::uint32_t lo = 0, hi = 0;
        std::uint32_t base() const { return (lo >> 16) | ((hi & 0xFF) << 16) | (hi & 0xFF000000u); }
        std::uint32_t limit() const {
            const std::uint32_t raw = (lo & 0xFFFF) | (hi & 0xF0000);
            return (hi & (1u << 23)) != 0 ? (raw << 12) | 0xFFF : raw;
        }
        std::uint8_t access() const { return static_cast<std::uint8_t>(hi >> 8); }
        std::uint8_t flags() const { return static_cast<std::uint8_t>((hi >> 16) & 0xF0); }
        unsigned type() const { return (hi >> 8) & 0xF; }
        bool system() const { return (hi & (1u << 12)) == 0; }
        bool code() const { return !system() && (hi & (1u << 11)) != 0; }
        unsigned dpl() const { return (hi >> 13) & 3; }
        bool present() const { return (hi & (1u << 15)) != 0; }
    };
    enum class EventKind : std::uint8_t { kSoftware, kException, kExternal };
    enum class SwitchKind : std::uint8_t { kJmp, kCall, kIret, kInt };
    static constexpr unsigned kTlbSize = 1024;

    [[noreturn]] static void Raise(std::uint8_t vector, std::uint32_t error = 0, std::uint32_t cr2 = 0);
    static FaultRecord Record(const GuestFault& f);
    // Runs `body` for a caller of the interface: the fault it raises comes back as a record, none
    // as an empty one.
    template <class Body>
    static FaultRecord Guarded(Body&& body) {
        try {
            body();
        } catch (const GuestFault& f) {
            return Record(f);
        }
        return {};
    }
    static bool HasErrorCode(std::uint8_t vector);

    // Time and counters.
    void SyncCounters(std::uint64_t atRetired);
    void ComputeDeadline();
    bool Counting(unsigned i) const;
    void Poke() { limit_ = 0; }
    void SetCpl(unsigned cpl);

    // Memory.
    void FlushTlb(bool keepGlobal);
    void FlushPage(std::uint32_t linear);
    const TlbEntry& Translate(std::uint32_t linear, bool write, bool user);
    const TlbEntry& Walk(std::uint32_t linear, bool write, bool user);
    std::uint8_t* HostPage(std::uint32_t page);
    std::uint32_t PhysRead(std::uint32_t address, unsigned size);
    void PhysWrite(std::uint32_t address, unsigned size, std::uint32_t value);
    std::uint32_t ReadLin(std::uint32_t linear, unsigned size, bool user);
    void WriteLin(std::uint32_t linear, unsigned size, std::uint32_t value, bool user);
    std::uint32_t ReadAcross(std::uint32_t linear, unsigned size, bool user);
    void WriteAcross(std::uint32_t linear, unsigned size, std::uint32_t value, bool user);
    std::uint32_t Linear(unsigned seg, std::uint32_t offset, unsigned size, bool write);
    std::uint32_t ReadSeg(unsigned seg, std::uint32_t offset, unsigned size) {
        return ReadLin(Linear(seg, offset, size, false), size, user_);
    }
    void WriteSeg(unsigned seg, std::uint32_t offset, unsigned size, std::uint32_t value) {
        WriteLin(Linear(seg, offset, size, true), size, value, user_);
    }
    std::uint32_t ReadSuper(std::uint32_t linear, unsigned size) { return ReadLin(linear, size, false); }
    void WriteSuper(std::uint32_t linear, unsigned size, std::uint32_t v) { WriteLin(linear, size, v, false); }
    void Push(std::uint32_t value, unsigned size);
    std::uint32_t Pop(unsigned size);
    void StackCheck(const Segment& ss, std::uint32_t esp, unsigned size, std::uint32_t error);

    // Descriptors and segments.
    bool FetchDescriptor(std::uint16_t selector, Descriptor& d);
    void SetAccessed(std::uint16_t selector, Descriptor& d);
    static Segment FromDescriptor(std::uint16_t selector, const Descriptor& d);
    void LoadDataSegment(unsigned seg, std::uint16_t selector);
    void LoadStackSegment(std::uint16_t selector);
    void LoadCode(std::uint16_t selector, const Descriptor& d, unsigned cpl);
    void NullifyOuterData();
    void DoLtr(std::uint16_t selector);
    void DoLldt(std::uint16_t selector);
    void SetBusy(std::uint16_t selector, bool busy);

    // Control transfers across privilege and tasks.
    void FarTransfer(std::uint16_t selector, std::uint32_t offset, bool call, unsigned opSize, std::uint32_t next);
    void DeliverEvent(std::uint8_t vector, EventKind kind, bool hasError, std::uint32_t error, std::uint32_t returnEip);
    void DeliverException(const GuestFault& f);
    void TaskSwitch(std::uint16_t selector, SwitchKind kind, std::uint32_t returnEip, std::uint32_t ext);
    void DoIret(std::uint32_t next, unsigned opSize);
    void TripleFault();
    void CheckInterrupts(bool& taken);

    // Execution.
    void RunSteps();
    void RunStepsChecked();
    void Step();
    // The stepping checks are on: the trap flag, an enabled instruction breakpoint, RF or a shadow.
    bool Debugging() const {
        return (s_.eflags & (kFlagTf | kFlagRf)) != 0 || breakpoints_ || s_.shadow != 0;
    }
    void DebugStep();
    void UpdateBreakpoints();
    void DrawSkid();
    bool MiscountApplies() const;
    bool SlowFetch(std::uint32_t linear);
    void EnterBound(std::uint32_t phys);
    FaultRecord BoundIret();
    bool WrongExit(BoundKind exit) const { return boundKind_ >= 0 && boundKind_ != static_cast<int>(exit); }
    [[noreturn]] void FetchPastEnd();
    std::uint8_t Imm8() {
        if (ip_ >= ipEnd_) [[unlikely]]
            FetchPastEnd();
        return *ip_++;
    }
    std::uint16_t Imm16();
    std::uint32_t Imm32();
    std::uint32_t Imm(unsigned size) { return size == 4 ? Imm32() : size == 2 ? Imm16() : Imm8(); }
    std::uint32_t NextEip() const { return s_.eip + static_cast<std::uint32_t>(ip_ - ipStart_); }
    void Execute();
    void ExecuteTwoByte(unsigned opSize);
    void ExecuteRare(std::uint8_t op, unsigned opSize);
    void ExecuteString(std::uint8_t op, unsigned rep, unsigned opSize);
    void CheckLock(std::uint8_t op);
    void NoDevice(bool x87) const;
    void SkipModRm();
    std::uint32_t Shift(unsigned kind, std::uint32_t v, unsigned count, unsigned size);
    std::uint32_t DoubleShift(bool left, std::uint32_t dst, std::uint32_t src, unsigned count, unsigned size);
    void Enter(std::uint16_t bytes, std::uint8_t level, unsigned opSize);
    void Privileged() const;
    void CheckIoBitmap(std::uint16_t port, unsigned size);

    // Operands and flags.
    struct ModRm {
        unsigned mod = 0, reg = 0, rm = 0;
        unsigned seg = 0;
        std::uint32_t offset = 0;
        bool espBase = false;  // ESP is the base register
        bool isReg() const { return mod == 3; }
    };
    void DecodeModRm(ModRm& m);
    void MulDiv(unsigned kind, const ModRm& m, unsigned size);
    std::uint32_t Imul(std::uint32_t a, std::uint32_t b, unsigned size);
    void BitTest(unsigned kind, ModRm& m, std::uint32_t bit, bool immediate, unsigned size);
    std::uint32_t GetReg(unsigned r, unsigned size) const;
    void SetReg(unsigned r, unsigned size, std::uint32_t v);
    std::uint32_t ReadRm(const ModRm& m, unsigned size) {
        return m.isReg() ? GetReg(m.rm, size) : ReadSeg(m.seg, m.offset, size);
    }
    void WriteRm(const ModRm& m, unsigned size, std::uint32_t v) {
        if (m.isReg()) {
            SetReg(m.rm, size, v);
        } else {
            WriteSeg(m.seg, m.offset, size, v);
        }
    }
    std::uint32_t Alu(unsigned op, std::uint32_t a, std::uint32_t b, unsigned size);
    std::uint32_t IncDec(std::uint32_t a, bool dec, unsigned size);
    std::uint32_t LazyFlags() const;
    bool Carry() const;
    bool Condition(unsigned cc) const;
    void WriteFlags(std::uint32_t value, std::uint32_t changeable);
    // The arithmetic flags in `mask` set from `flags`, the rest as they stand.
    void SetArith(std::uint32_t flags, std::uint32_t mask) {
        s_.eflags = (Eflags() & ~mask) | (flags & mask);
        lazyOp_ = 0;
    }

    PhysicalMemory& memory_;
    PortSpace& ports_;
    TimeBase& time_;
    SimCpuConfig config_;
    CpuState s_;
    LocalApic apic_{s_.apic};

    // Derived from the state; rebuilt by SetState.
    unsigned cpl_ = 0;
    unsigned user_ = 0;  // 1 at CPL 3: the paging user bit of the guest's own accesses

    // Lazy arithmetic flags: the last operation's operands, result and size.
    std::uint8_t lazyOp_ = 0;  // 0: the flags are in s_.eflags
    std::uint8_t lazySize_ = 4;
    bool lazyCarryIn_ = false;
    std::uint32_t lazyA_ = 0, lazyB_ = 0, lazyRes_ = 0;

    // Run state.
    std::uint64_t limit_ = 0;            // the inner loop runs while retired is below
    std::uint64_t counterDeadline_ = ~0ull;  // the retired count at which a counter overflows
    std::uint64_t flushedRetired_ = 0;   // retired count whose clocks are charged
    std::uint64_t carryMilli_ = 0;       // clocks × 1000 not yet a whole nanosecond
    std::uint64_t hostCarry_ = 0;
    std::uint32_t espStart_ = 0;
    bool boundRan_ = false;
    bool interruptTaken_ = false;
    bool boundExited_ = false;
    int boundKind_ = -1;  // the kind of the host-bound routine running, -1 outside one
    unsigned callDepth_ = 0;
    bool guestReturned_ = false;
    std::uint32_t guestReturnAddress_ = 0;
    bool guestMsrWrite_ = false;  // a guest's WRMSR is under way (it retires after the write)
    std::uint64_t flushedIterations_ = 0;  // string iterations whose clocks are charged
    std::uint64_t iterAllowance_ = 0;      // string iterations this Run may still do unretired
    bool stepTrap_ = false;    // the instruction under way started with the trap flag set
    bool breakpoints_ = false; // DR7 enables an instruction breakpoint
    bool rfLoaded_ = false;    // the instruction under way loaded RF (IRET, a task switch)
    std::uint32_t events_ = 0; // events delivered and tasks switched, to tell an instruction that made one

    // The code page of the last fetch (linear page + 1, 0: none) and its host view, kept until
    // the TLB is flushed or the privilege changes.
    std::uint32_t fetchTag_ = 0;
    const std::uint8_t* fetchHost_ = nullptr;

    // Decode state of the current instruction.
    const std::uint8_t* ip_ = nullptr;
    const std::uint8_t* ipEnd_ = nullptr;
    const std::uint8_t* ipStart_ = nullptr;
    bool slowFetch_ = false;
    GuestFault fetchFault_{};
    std::array<std::uint8_t, 16> fetchBuffer_{};
    int segOverride_ = -1;

    std::vector<TlbEntry> tlb_;  // [write][user][index]
    std::vector<std::uint32_t> tlbFilled_;  // indices of tlb_ filled since last emptied (may repeat)
    std::unordered_map<std::uint32_t, Binding> bindings_;
    std::unordered_map<std::uint32_t, unsigned> boundPages_;
};

}  // namespace cpu
