// The lockstep quantum (cex_qiarm.cpp, cex_lsqinit.cpp): the quantum counter on performance
// counter 0, its interrupt through a task gate into the transport's quantum task, the task's
// alignment by single steps through a private interrupt table, the early quantum and the idle hook.
#pragma once

#include "platform/nt/ntdef.h"

namespace cpu {
class Ia32;
}

// Counter states.
constexpr ULONG CEX_QI_STOPPED = 1;
constexpr ULONG CEX_QI_ARMED = 2;
constexpr ULONG CEX_QI_POSTED = 3;     // the quantum re-posted as a self-interrupt
constexpr ULONG CEX_QI_STEPPING = 4;   // single steps towards the target
constexpr ULONG CEX_QI_BREAKPOINT = 5; // stepping over a repeated instruction with a breakpoint after it

constexpr ULONG CEX_QI_MINIMUM_QUANTUM = 1000;
constexpr ULONG CEX_QI_EARLY_THRESHOLD = 200;  // instructions left below which a quantum is not shortened
constexpr ULONG CEX_QI_NEAR_END_WINDOW = 500;
constexpr ULONG CEX_QI_VECTOR = 0xCF;
constexpr USHORT CEX_QI_TASK_SELECTOR = 0x58;
constexpr ULONG CEX_QI_TASK_SEGMENT_BYTES = 104;
constexpr ULONG CEX_QI_STUB_BYTES = 36;
constexpr ULONG CEX_QI_PRIVATE_STACK_BYTES = 8192;
constexpr ULONG CEX_QI_IDLE_EARLY_EVERY = 64;

// Instructions the task's own entry and exit add to the counters. The CE processor retires
// nothing for host-bound code, a task switch or an iteration that a trap ends, so every one is 0;
// a task body that retired instructions of its own would measure them here.
constexpr ULONG CEX_QI_ENTRY_CORRECTION = 0;        // counter 0 at entry
constexpr ULONG CEX_QI_ENTRY_WRITE_BACK = 0;        // written back to counter 0 after it
constexpr ULONG CEX_QI_COUNTER1_CORRECTION = 0;     // counter 1 at entry
constexpr ULONG CEX_QI_CAPTURE_CORRECTION = 0;      // a capture stub's entry (exceptions 0-18 but 3)
constexpr ULONG CEX_QI_CAPTURE_CORRECTION_SHORT = 0; // a capture stub's entry (3, and vectors above 18)

// Which breakpoint a state-5 step set.
constexpr ULONG CEX_QI_BP_NONE = 0, CEX_QI_BP_STRING = 1, CEX_QI_BP_LOOP = 2;

// What the quantum task counted.
struct CexLockstepQiCounters {
    ULONG Entries;           // task entries
    ULONG Quanta;            // counter overflows taken (state 2)
    ULONG Processed;         // calls of the alignment
    ULONG Aligned;           // stops aligned
    ULONGLONG StopCounts;    // instructions past the counter's overflow at the aligned stops, summed
    ULONG LastStopCount;
    ULONG MaxStopCount;
    ULONG Steps;             // single steps set
    ULONG BreakpointSteps;
    ULONG EmulatedSteps;
    ULONG Reposted;          // quanta re-posted as a self-interrupt
    ULONG Captures;          // private-table stubs entered
    ULONG TicksSent;
    ULONG EarlyRequests;     // early quanta set
    ULONG NearEndWaits;
    ULONG Arms;
    ULONG LastDivisor;
    ULONG Pauses;
    ULONG Resumes;
    ULONG ResyncRearms;      // HAL synchronisation: a trap-flag context re-armed at once
    ULONG IdleCalls;
    ULONG PushfCorrections;
    ULONG ControlRegisterCorrections;
    ULONG Cr3Loads;
    ULONG UserTrampolines;
    ULONG KernelTrampolines;
    ULONG CaptureDiverted;   // a capture delivered as a page fault (the target stack absent)
    ULONG LastCaptureVector;
    ULONG LastClockIrql;
};

struct CexLockstepQiState {
    ULONG Initialized;
    ULONG Quantum;
    ULONG HalSynch;
    ULONG State;
    ULONG Paused;
    ULONG InProcessing;
    ULONG EarlyPending;
    ULONG Divisor;            // one-shot, low 5 bits used
    ULONG QuantumCount;       // the armed length, then the count past the quantum's end
    // How far an early request moved counter 0 towards its overflow (0: none since the arm): an
    // early stop's count is taken past the armed quantum's end all the same (below zero), so that
    // what the counters counted before the request shows in it as at a quantum's own end.
    ULONG EarlyAdvance;
    ULONG WrittenBack;        // the value written back to counter 0 at entry
    ULONG SavedCount;         // counter 1's low word kept while the counter stops
    ULONG Counter1Kept;
    ULONG TargetCount;
    ULONG CaptureCorrection;
    ULONG ReplacedAddress;    // a byte an emulated step replaced by STI (0: none)
    UCHAR ReplacedByte;
    UCHAR Reserved0[3];
    ULONG BreakpointAddress;  // a breakpoint the next step sets (0: none)
    ULONG BreakpointKind;
    ULONG ActiveBreakpoint;   // the kind of the breakpoint set now
    ULONG StepEip;            // the instruction a step executes
    USHORT StepCs;
    USHORT Reserved1;
    ULONG StepCpl;
    // The guest's debug status and breakpoint 3 as the task set its step: the step's own trap and
    // breakpoint are taken off them again, so that they do not depend on how far a CE was stepped.
    ULONG GuestDr6;
    ULONG GuestDr3;
    ULONG MathPresent;        // CR0.MP noted at the exit
    ULONG SavedLevelMarker;
    ULONGLONG InstructionCount; // of the last record, 64-bit
    // Guest addresses and descriptors.
    ULONG TaskSegment;
    ULONG PrivateStack;       // its top
    ULONG PrivateIdt;
    ULONG Stubs;
    ULONG TaskEntry;
    // Test hook, unreachable from the registry and vlxsim: the next quantum that leaves its task
    // does so through the knothole (save and go), as a resynchronisation does; the save's second
    // return leaves the task at the resume entry.
    ULONG TestHookKnothole;
    ULONG KnotholeResumeTask;
    ULONG KnotholeQuanta;  // quanta that came back through the knothole
    ULONG KernelTrampoline;
    ULONG UserTrampoline;
    ULONG KernelTssBase;
    ULONG RealIdtBase;
    USHORT RealIdtLimit;
    USHORT Reserved2;
    ULONG ApicLinear;
    ULONG IdleKept;
    ULONG IdleHook;
    ULONG IdleCalls;
    // The trampoline frame: zero, EIP, CS, EFLAGS, ESP, SS, then ES, DS, FS, GS (virtual-8086).
    ULONG Frame[10];
    ULONG FrameInUse;
    UCHAR Record[92];         // the QiContextRecord of the last stop
    CexLockstepQiCounters Counters;
};

// Lockstep quantum initialisation (start-up): the idle hook and the lockstep features before the
// adapter's interrupts, then calibration, the counter's set-up and the first quantum.
NTSTATUS CexLockstepQiInstallIdleHook();
NTSTATUS CexLockstepQiInitialize(UCHAR halSynchFlag);

// The one-time set-up on processor 0 (interrupts off).
NTSTATUS CexQiInitialize(ULONG quantum, UCHAR halSynchFlag);
void CexQiReinitializeApic();
// Slots 15-21 of the callback table.
void CexQiStop();
void CexQiArm();
void CexQiPause();
void CexQiResume();
void CexQiGetStatus(PUCHAR record);
void CexQiRequestEarly();
void CexQiWaitIfNearEnd();
void CexSendClockTick();
// The quantum DPC's arming of the next quantum with the one-shot divisor (0 full length).
void CexQiArmNext(ULONG divisor);
// The kernel's idle routine's replacement.
void CexQiIdleHook(cpu::Ia32& c);
// The quantum task's entry and the capture path (bound routines; exposed for the tests' names).
void CexQiTaskEntry(cpu::Ia32& c);
void CexQiCapture(cpu::Ia32& c, ULONG vector);
