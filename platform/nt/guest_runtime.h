// The guest side of a CE's kernel: what the kernel lays out in the CE's memory when its operating
// system starts (descriptor tables, page tables, the processor control region, the interrupt
// table and its host-bound handlers), the idle loop the guest runs when nothing else does, user
// programs at ring 3 with their system calls, the road of a device's interrupt through the
// guest's interrupt table into the kernel's dispatch, the clock once only delivered clock ticks
// move it, and the lockstep rule that nothing from outside starts work on processor 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cpu/ia32.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace platform::guest {

// Status values of the runtime's calls that the platform's table has no name for yet.
inline constexpr NTSTATUS STATUS_INVALID_SYSTEM_SERVICE = static_cast<NTSTATUS>(0xC000001C);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = static_cast<NTSTATUS>(0xC000007B);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);

// ---- The layout (physical addresses; the kernel sees each at 0x80000000 plus it) ----
inline constexpr ULONG kSystemPageDirectory = 0x30000;  // the system CR3
inline constexpr ULONG kHighPageTable = 0x31000;        // linear 0xFFC00000-0xFFFFFFFF
inline constexpr ULONG kPcrPage = 0x32000;
inline constexpr ULONG kGdtPage = 0x33000;
inline constexpr ULONG kTss = 0x33800;                  // the kernel task-state segment
inline constexpr ULONG kIdtPage = 0x34000;
inline constexpr ULONG kVectorStubs = 0x35000;          // 256 host-bound handlers, 16 bytes apart
inline constexpr ULONG kKernelRoutines = 0x36000;       // host-bound kernel routines (the idle routine)
inline constexpr ULONG kIdleCode = 0x37000;             // the guest idle loop
inline constexpr ULONG kImageTables = 0x38000;          // spare page tables (two)
inline constexpr ULONG kWindowPageTable = 0x3A000;      // linear 0xFF800000-0xFFBFFFFF
inline constexpr ULONG kUserPageTable = 0x3B000;        // linear 0x00400000-0x007FFFFF
inline constexpr ULONG kKernelStackBase = 0x3C000, kKernelStackTop = 0x40000;

inline constexpr ULONG kPageBytes = 4096;
inline constexpr ULONG kSystemBase = 0x80000000;        // physical memory, large pages
inline constexpr ULONG kPageTablesLinear = 0xC0000000;  // the page tables, by the self-map
inline constexpr ULONG kPageDirectoryLinear = 0xC0300000;
inline constexpr ULONG kPcrLinear = 0xFFDFF000;
inline constexpr ULONG kWindowLinear = 0xFF800000;      // HalVlxMapPhysicalMemory's window
inline constexpr ULONG kWindowPages = 1024;
inline constexpr ULONG kUserBase = 0x00400000, kUserLimit = 0x00800000;
inline constexpr ULONG kUserStackBytes = 0x4000;

// Selectors.
inline constexpr USHORT kKernelCode = 0x08, kKernelData = 0x10, kUserCode = 0x1B, kUserData = 0x23,
                        kKernelTss = 0x28, kPcrSelector = 0x30, kLdtSelector = 0x48, kTransportTss = 0x58;
inline constexpr USHORT kGdtLimit = 0x3FF, kIdtLimit = 0x7FF;

// The processor control region's fields.
inline constexpr ULONG kPcrProcessorNumber = 0x94;  // byte
inline constexpr ULONG kPcrClockRate = 0xA4;        // Hz
inline constexpr ULONG kPcrProcessorState = 0xB0;   // byte
inline constexpr ULONG kPcrWord2E0 = 0x2E0;
inline constexpr ULONG kPcrWord5C8 = 0x5C8;
inline constexpr ULONG kPcrIdleRoutine = 0x878;

// Vectors.
inline constexpr ULONG kSystemCallVector = 0x2E, kClockVector = 0xA1;
inline constexpr ULONG kFirstDeviceVector = 0x30;

// System services of the 0x2E gate: EAX the number, EDX and ECX its arguments, EAX the result.
inline constexpr ULONG kServiceDebugPrint = 0;  // EDX the text's address, ECX its length
inline constexpr ULONG kServiceEndProgram = 1;  // EDX the exit code
inline constexpr ULONG kMaxSystemServices = 32;
inline constexpr ULONG kMaxDebugPrintBytes = 256;

// The bug check of a lockstep CE that something from outside entered ("nondeterministic
// entry"): parameter 1 the cause's number below.
inline constexpr ULONG NONDETERMINISTIC_ENTRY = 0x0000C10F;
// A fault in ring-0 guest code that nothing handles: the vector, EIP, CR2 and error code.
inline constexpr ULONG GUEST_KERNEL_TRAP = 0x0000007F;

// ---- Starting the operating system ----
struct OsStartOptions {
    // ProcessorSpeed and Cpi, for a processor 0 that the CE's firmware has not started already.
    ULONG clockMhz = 500;
    ULONG cpi = 1;
    // The idle routine's step in microseconds (0: to the next event), read at each idle call.
    std::function<ULONG()> idleCallUs;
    // Guest images the loader places at the start, after "\Ntoskrnl", by name.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> startImages;
};
// Run on one of the CE's own contexts (a system thread at PASSIVE_LEVEL): lays the runtime out in
// the CE's memory, loads "\Ntoskrnl" and the start images and starts processor 0's guest in its
// idle loop with interrupts on (a start image that cannot be placed: its status, and the guest
// is not started). STATUS_INVALID_DEVICE_STATE when the CE has no physical memory or runs its
// operating system already; STATUS_INSUFFICIENT_RESOURCES when its pool cannot give the loader's
// area.
NTSTATUS CeStartOperatingSystem(const OsStartOptions& options);
bool OperatingSystemRuns(sim::Machine& machine);

// ---- What the product HAL tells the runtime (tests that run no HAL set them directly) ----
// The HAL's mode word (bit 0 single-processor lockstep, bit 1 dual-processor lockstep), set as
// the HAL starts.
ULONG ModeWord(sim::Machine& machine);
void SetModeWord(sim::Machine& machine, ULONG mode);
// Whether the CE transport has registered its callback table (HalVlxRegisterCbt). Setting it
// hands the kernel's clock to the delivered clock ticks.
bool CallbackTableRegistered(sim::Machine& machine);
void SetCallbackTableRegistered(sim::Machine& machine, bool registered);
// The interrupt causes a device has enabled on its line, read when its interrupt is delivered to
// a lockstep CE (the ZIC card's interrupt mask).
void SetLineCausesSeam(sim::Machine& machine, ULONG vector, std::function<ULONG()> causes);
// The causes the transport enables on a lockstep CE's card: loss of communication, local SYSERR and
// divergence.
inline constexpr ULONG kLockstepCardCauses = 0x800000 | 0x100000 | 0x80000;

// ---- Services ----
// Answers from the guest's page tables whether a linear address is mapped.
BOOLEAN MmIsAddressValid(sim::Machine& machine, ULONG linear);
// A system service of the 0x2E gate (numbers above kServiceEndProgram, below
// kMaxSystemServices); the routine runs at PASSIVE_LEVEL on processor 0 and gives EAX.
using SystemService = std::function<ULONG(cpu::Ia32& cpu)>;
NTSTATUS RegisterSystemService(sim::Machine& machine, ULONG number, SystemService service);
// A service called from ring 0 that answers STATUS_PENDING keeps its caller waiting in the kernel
// (the idle loop runs meanwhile) until CompleteSystemService gives the result it goes on with
// (STATUS_INVALID_DEVICE_STATE when no caller waits). From ring 3, or with a caller waiting
// already, a pending answer is STATUS_DEVICE_BUSY.
NTSTATUS CompleteSystemService(sim::Machine& machine, ULONG result);
bool SystemServiceWaits(sim::Machine& machine);
// Runs ring-0 guest code at `eip` in place of the idle loop, from the loop's next call of the idle
// routine (a point where no interrupt is being taken); the code brings its own stack and never
// returns. STATUS_DEVICE_BUSY while a user program runs, a caller waits or a start is due.
NTSTATUS RunInPlaceOfIdle(sim::Machine& machine, ULONG eip);
// Kernel code has armed a quantum of retired instructions (counter 0's event select): when the idle
// loop halted before it was armed, the loop goes on past its halt, for the quantum ends only as
// instructions retire and, in lockstep, nothing else would wake it. Nothing otherwise.
void ResumeIdleForQuantum(sim::Machine& machine);
// Starts a guest image linked at kUserBase as a user program at ring 3 with its own stack, in
// place of the idle loop, at `entry` (0: the entry its header names); it ends by service 1 or
// by a fault, and the guest idles again. STATUS_DEVICE_BUSY while one runs;
// STATUS_INVALID_IMAGE_FORMAT when its header is not one linked there or it does not fit.
NTSTATUS StartUserProgram(sim::Machine& machine, const std::string& name, const std::vector<std::uint8_t>& image,
                          ULONG entry = 0);
bool UserProgramRuns(sim::Machine& machine);

// What the runtime has counted this boot.
struct RuntimeCounts {
    std::uint64_t idleCalls = 0;
    std::uint64_t clockTicks = 0;
    std::uint64_t deviceEntries = 0;
    std::uint64_t systemCalls = 0;
};
RuntimeCounts Counts(sim::Machine& machine);

// The IO APIC unmasked the entry of `vector`: a line still waiting there is delivered now.
void LineUnmasked(sim::Machine& machine, ULONG vector);

// Physical pages of the guest linear address's page-table entry (for the tests of the layout):
// the linear address of the entry by the self-map, as Part code computes it.
inline ULONG SelfMapEntry(ULONG linear) { return kPageTablesLinear + 4 * (linear >> 12); }
inline ULONG SelfMapDirectoryEntry(ULONG linear) { return kPageDirectoryLinear + 4 * (linear >> 22); }

}  // namespace platform::guest
