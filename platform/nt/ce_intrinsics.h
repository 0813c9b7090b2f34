// What CE kernel code reaches of the processor it runs on, as the compiler's intrinsics and a
// driver's own gates give it on the real machine: model-specific registers, control registers,
// the local APIC, gates in the guest's interrupt table whose handlers are host routines, and
// interrupts sent to another processor.
//
// Processor 0 of a CE is the CE processor (platform/cpu); every other processor is host-only: it
// has no registers of its own, so reads there give 0 and writes are dropped, and an interrupt sent
// to it runs the host routine of the vector's gate at the gate's level on that processor.
#pragma once

#include <functional>
#include <string>

#include "platform/cpu/ia32.h"
#include "platform/nt/ntdef.h"

namespace platform::guest {

// On the calling processor (processor 0's CE processor; 0 or nothing elsewhere, and on a CE
// machine whose processor model has not started).
ULONGLONG CeReadMsr(ULONG index);
void CeWriteMsr(ULONG index, ULONGLONG value);
ULONG CeReadCr(ULONG n);
void CeWriteCr(ULONG n, ULONG value);
ULONG CeApicRead(ULONG offset);
void CeApicWrite(ULONG offset, ULONG value);
// Linear memory as processor 0 at ring 0 sees it through the guest's page tables, a fault
// answering false (nothing written then); the descriptor-table registers and their loads.
bool CeReadLinear(ULONG linear, void* out, ULONG bytes);
bool CeWriteLinear(ULONG linear, const void* in, ULONG bytes);
bool CeDescriptorTables(ULONG* gdtBase, USHORT* gdtLimit, ULONG* idtBase, USHORT* idtLimit);
void CeLoadGdt(ULONG base, USHORT limit);
void CeLoadIdt(ULONG base, USHORT limit);
// After kernel code armed a quantum of retired instructions: the idle loop, when it halted
// before, goes on (ResumeIdleForQuantum of the guest runtime on the calling CE).
void CeResumeIdleForQuantum();
// Whether the calling processor is the CE processor (processor 0 with its model started).
bool CeProcessorPresent();
// Whether the calling CE runs its guest runtime (its tables, page directory and processor region
// laid out).
bool CeGuestRuns();

// A host routine as an interrupt handler: bound in `driver`'s range of guest addresses (its
// linear address is returned; 0 when the range is full or the CE has no processor model). Entered
// through a gate on processor 0 it runs there at `level` with the interrupted context (its
// registers, its stack holding EIP, CS and EFLAGS) and leaves by IRET; sent to a host-only
// processor it runs there at `level` with none. The routine ends the interrupt itself (EOI).
using GateRoutine = std::function<void(cpu::Ia32* interrupted)>;
ULONG BindGateRoutine(const std::string& driver, KIRQL level, GateRoutine routine);
// A host routine entered by a call (leaves by Ret), at a bound address in the driver's range.
ULONG BindCallRoutine(const std::string& driver, std::function<void(cpu::Ia32&)> routine);
// A host routine bound as `kind` in `driver`'s range (0 when full or without a processor model),
// run on processor 0 at the level the processor stands at, with the processor's context; it
// leaves as its kind says, or by moving EIP itself.
ULONG BindProcessorRoutine(const std::string& driver, cpu::BoundKind kind, std::function<void(cpu::Ia32&)> routine);
// The same at a system address of RAM (0x80000000 plus the physical address) that the driver laid
// out itself, its bytes its own (a stub table in its pool); false outside RAM or without a model.
bool BindProcessorRoutineAt(ULONG linear, cpu::BoundKind kind, std::function<void(cpu::Ia32&)> routine);
// Writes an interrupt gate (ring 0) to `handler` into the interrupt table the CE processor has
// loaded; STATUS_INVALID_DEVICE_STATE without one.
NTSTATUS SetInterruptGate(ULONG vector, ULONG handler);
// The handler the gate of `vector` names (0: none, or not an interrupt gate).
ULONG InterruptGateHandler(ULONG vector);
// A host routine as a gate's handler that leaves as it decides: by Iret, or by going on at another
// handler with the frame as it stands (SetEip, the jump of a hook that chains). It runs on
// processor 0 at the higher of its level and `level`. 0 when the range is full.
ULONG BindGateHook(const std::string& driver, KIRQL level, std::function<void(cpu::Ia32&)> routine);
// The two words of the gate of `vector` in the interrupt table the CE processor has loaded, read
// or written whole; STATUS_INVALID_DEVICE_STATE without a table that holds the vector.
NTSTATUS ReadInterruptGateWords(ULONG vector, ULONG words[2]);
NTSTATUS WriteInterruptGateWords(ULONG vector, const ULONG words[2]);
// The guest address of an export of the CE's kernel image by name (0: none).
ULONG CeKernelExport(const char* name);
// The guest address of the first byte of a host driver's image (its range of guest addresses,
// made on the first call for the name as the loader makes it); 0 when the ranges are used up or
// the CE runs no guest runtime. A host driver's routines have no guest addresses of their own:
// the image's base stands for them.
ULONG CeDriverImageBase(const std::string& driver);
// Calls the ring-0 guest routine at `address` on processor 0 from where the guest stands (its
// stack, its interrupt flag), `count` stack arguments pushed last first, and runs it until it
// returns (at most `maxInstructions`, interrupts taken on the way); its EAX into *result. The
// guest made no call: its registers and flags are as they were after it, and a halted guest is
// woken for the call and halted again after it. False, with nothing run, when the
// calling processor is not processor 0 with its model or the guest is not at ring 0; false when
// the routine did not return within its budget.
bool CeCallGuest(ULONG address, const ULONG* args, ULONG count, ULONG maxInstructions, ULONG* result);
// Sends a fixed interrupt of `vector` to processor `number` of the calling CE: to processor 0
// through its local APIC (a halted guest wakes), to a host-only processor as above. An interrupt
// to a host-only processor whose gate names no bound routine is dropped.
void SendProcessorInterrupt(ULONG number, ULONG vector);

}  // namespace platform::guest
