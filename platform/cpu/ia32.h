// The interface through which host code sees and drives a CE processor: its registers and
// flags, its control, debug and model-specific registers, its local APIC, its descriptor tables,
// linear and physical memory as the guest sees them, the exits of host-bound routines and the
// run of guest instructions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace cpu {

enum Reg : unsigned { kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi };
enum SegReg : unsigned { kEs, kCs, kSs, kDs, kFs, kGs };

enum Vector : std::uint8_t {
    kDivide = 0, kDebug = 1, kNmi = 2, kBreakpoint = 3, kOverflow = 4, kBound = 5, kInvalidOpcode = 6,
    kNoDevice = 7, kDoubleFault = 8, kInvalidTss = 10, kSegmentNotPresent = 11, kStackFault = 12,
    kGeneralProtection = 13, kPageFault = 14,
};

inline constexpr std::uint32_t kFlagCf = 1u << 0, kFlagPf = 1u << 2, kFlagAf = 1u << 4, kFlagZf = 1u << 6,
                               kFlagSf = 1u << 7, kFlagTf = 1u << 8, kFlagIf = 1u << 9, kFlagDf = 1u << 10,
                               kFlagOf = 1u << 11, kFlagIopl = 3u << 12, kFlagNt = 1u << 14, kFlagRf = 1u << 16,
                               kFlagVm = 1u << 17;

inline constexpr std::uint32_t kCr0Pe = 1u << 0, kCr0Mp = 1u << 1, kCr0Em = 1u << 2, kCr0Ts = 1u << 3, kCr0Et = 1u << 4, kCr0Wp = 1u << 16,
                               kCr0Pg = 1u << 31;
inline constexpr std::uint32_t kCr4Tsd = 1u << 2, kCr4Pse = 1u << 4, kCr4Pge = 1u << 7;

// A fault the processor would raise, returned instead of raised by the host's accesses.
struct FaultRecord {
    bool faulted = false;
    std::uint8_t vector = 0;
    std::uint32_t errorCode = 0;
    std::uint32_t cr2 = 0;  // for a page fault: the linear address
};

// Why Run came back.
enum class RunEnd : std::uint8_t {
    kBudget,        // the budget has retired
    kHalted,        // HLT with nothing pending
    kInterrupt,     // an external or APIC interrupt was taken at a boundary
    kHostBound,     // a host-bound routine ran
    kStopped,       // the processor stopped (a triple fault, a host-bound routine that did not leave)
};

// How a host-bound routine is entered, which says how it must leave.
enum class BoundKind : std::uint8_t {
    kCall,   // as a call target: leaves by Ret(n)
    kGate,   // as a gate's handler: leaves by Iret()
    kTask,   // as a task's entry: leaves by TaskReturn()
};

enum class StopReason : std::uint8_t { kNone, kTripleFault, kBoundNoExit, kHostRequest };

// Thrown by host code running on a CE processor that has replaced the processor's whole state
// (a restart's return path that resumes a saved point, a halt for good): the host frames above
// it end where the host code was entered (a host-bound routine, a DPC), and the processor goes on
// from the state as it stands. Nothing else of the frames is kept.
struct ProcessorStateReplaced {};

struct CallGuestResult {
    bool ok = false;          // the routine returned to the return address
    std::uint32_t eax = 0;
};

class Ia32;
using BoundRoutine = std::function<void(Ia32&)>;

class Ia32 {
public:
    virtual ~Ia32() = default;

    // Registers and flags (EFLAGS as the guest would push it).
    virtual std::uint32_t Get(Reg r) const = 0;
    virtual void Set(Reg r, std::uint32_t value) = 0;
    virtual std::uint32_t Eip() const = 0;
    virtual void SetEip(std::uint32_t eip) = 0;
    virtual std::uint32_t Eflags() const = 0;
    virtual void SetEflags(std::uint32_t eflags) = 0;
    virtual std::uint16_t Selector(SegReg s) const = 0;
    virtual unsigned Cpl() const = 0;

    virtual std::uint32_t Cr(unsigned n) const = 0;
    virtual FaultRecord SetCr(unsigned n, std::uint32_t value) = 0;
    virtual std::uint32_t Dr(unsigned n) const = 0;
    virtual void SetDr(unsigned n, std::uint32_t value) = 0;
    virtual FaultRecord Msr(std::uint32_t index, std::uint64_t& value) = 0;
    virtual FaultRecord SetMsr(std::uint32_t index, std::uint64_t value) = 0;

    // The local APIC's registers at their offsets in its page.
    virtual std::uint32_t ApicRead(std::uint32_t offset) = 0;
    virtual void ApicWrite(std::uint32_t offset, std::uint32_t value) = 0;
    // A device of the machine raises a fixed vector (level: it sets the trigger-mode bit).
    virtual void RaiseInterrupt(std::uint8_t vector, bool level) = 0;

    // Descriptor tables and segment loads, with the checks a guest's load would make.
    virtual void LoadGdt(std::uint32_t base, std::uint16_t limit) = 0;
    virtual void LoadIdt(std::uint32_t base, std::uint16_t limit) = 0;
    virtual FaultRecord LoadTr(std::uint16_t selector) = 0;
    virtual FaultRecord LoadLdtr(std::uint16_t selector) = 0;
    virtual FaultRecord LoadSegment(SegReg s, std::uint16_t selector) = 0;

    // Linear memory as the guest at CPL 0 sees it; a fault is returned, never raised.
    virtual FaultRecord ReadLinear(std::uint32_t linear, std::span<std::uint8_t> out) = 0;
    virtual FaultRecord WriteLinear(std::uint32_t linear, std::span<const std::uint8_t> in) = 0;
    // Physical memory as the processor reaches it (the APIC's page included). False: unbacked.
    virtual bool ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) = 0;
    virtual bool WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in) = 0;

    // The exits of host-bound routines.
    virtual FaultRecord Ret(std::uint16_t bytes) = 0;
    virtual FaultRecord Iret() = 0;
    virtual FaultRecord TaskReturn() = 0;
    // Host code spends `ns` of the processor's time (non-halted time for the counters).
    virtual void ChargeNs(std::uint64_t ns) = 0;
    // Host code that stands for `instructions` guest instructions run where the processor stands
    // (an idle loop's iterations, an instruction a fault handler emulates): they retire, count on
    // the counters and take their clocks.
    virtual void RetireInPlace(std::uint64_t instructions) = 0;
    // Instructions the processor ran that were host code's own rather than the guest's (the
    // lockstep quantum's STI before an emulated step): taken off the retired count, as the
    // quantum's corrections take them off the counters; the counters and the time stay.
    virtual void TakeOffRetired(std::uint64_t instructions) = 0;

    // A fetch at physical address `address` calls `routine` instead of decoding.
    virtual void Bind(std::uint32_t address, BoundKind kind, BoundRoutine routine) = 0;
    virtual RunEnd Run(std::uint64_t budget) = 0;
    // Calls the guest routine at `address` with `args` pushed (last first) on the current stack
    // and a return to `returnAddress` (both EIPs in the current code segment); runs until the
    // routine returns there (at most `maxInstructions`, interrupts taken on the way) and restores
    // ESP and EIP. Also from inside a bound routine.
    virtual CallGuestResult CallGuest(std::uint32_t address, std::span<const std::uint32_t> args,
                                      std::uint32_t returnAddress, std::uint64_t maxInstructions) = 0;

    // For tests: the true retired count and the clock rate.
    virtual std::uint64_t Retired() const = 0;
    virtual std::uint32_t ClockMhz() const = 0;
};

}  // namespace cpu
