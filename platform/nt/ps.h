// System threads of the kernel stand-in.
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

using PKSTART_ROUTINE = void (*)(PVOID startContext);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// The kernel's thread object: a dispatcher object signalled when the thread ends.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    PVOID Context;  // the world's context that runs it
    NTSTATUS ExitStatus;
};

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();

// Object references by handle, for the thread objects that handles name.
using POBJECT_TYPE = PVOID;
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
