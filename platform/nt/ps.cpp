// System threads, thread objects and handles of the kernel stand-in.
#include "platform/nt/ps.h"

#include "platform/nt/clone.h"
#include "platform/nt/handles.h"
#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

namespace {

struct ThreadHandleObject : platform::HandleObject {
    explicit ThreadHandleObject(PKTHREAD t) : thread(t) {}
    PKTHREAD thread;
};

// Signals a thread's object when it ends on its own, waking whoever waits for it.
void InstallExitHook(sim::World& world) {
    world.SetThreadExitHook([](sim::Context& c) {
        PKTHREAD thread = ThreadObjectOf(c);
        thread->Header.SignalState = 1;
        WakeWaiters(&thread->Header);
    });
}

}  // namespace

sim::Context& platform::kernel::StartSystemThread(sim::Machine& machine, PKSTART_ROUTINE startRoutine, PVOID startContext) {
    sim::World& world = machine.world();
    InstallExitHook(world);
    return world.CreateThreadContext(machine, "system thread", [startRoutine, startContext] { startRoutine(startContext); }, 8);
}

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
    sim::Machine& machine = TheMachine();
    if (machine.TakeThreadCreationFailure()) {
        Point();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    platform::clone::Check(platform::clone::kCreateSystemThread, startContext);
    sim::Context& c = StartSystemThread(machine, startRoutine, startContext);
    PKTHREAD thread = ThreadObjectOf(c);
    platform::clone::NoteThread(c.id(), startRoutine, startContext);
    if (threadHandle != nullptr) *threadHandle = machine.handles().Insert(std::make_unique<ThreadHandleObject>(thread));
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(c.id() * 4));
    }
    Point();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    sim::Context* self = TheWorld().Self();
    if (self == nullptr || self->kind() != sim::ContextKind::Thread) Fatal("PsTerminateSystemThread outside a system thread");
    ThreadObjectOf(*self)->ExitStatus = exitStatus;
    self->unwinding = true;
    throw sim::ThreadExit{exitStatus};
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

HANDLE PsGetCurrentThreadId() {
    sim::Context* c = TheWorld().Running().thread;
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(c == nullptr ? 0 : c->id() * 4));
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID* object, PVOID) {
    auto* h = TheMachine().handles().Lookup<ThreadHandleObject>(handle);
    if (h == nullptr) return STATUS_INVALID_HANDLE;
    *object = h->thread;
    return STATUS_SUCCESS;
}

// Thread objects live as long as the world: references need no counting.
void ObReferenceObject(PVOID) {}
void ObDereferenceObject(PVOID) {}

NTSTATUS ZwClose(HANDLE handle) { return TheMachine().handles().Close(handle); }
