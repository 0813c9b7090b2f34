// The kernel stand-in: IRQL, spin locks, dispatcher objects and waits, timers, DPCs, interrupt
// objects, system time, processors and bug checks, on the simulated machine that is running.
#pragma once

#include "platform/nt/ntdef.h"

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PEPROCESS = void*;

// ---- IRQL ----
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();
KIRQL KeRaiseIrqlToSynchLevel();

// ---- Spin locks ----
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);

// ---- Dispatcher objects ----
enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Inserted;
    USHORT Reserved;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15 };
enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };
enum MODE { KernelModeWait = 0 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

struct KMUTEX {
    DISPATCHER_HEADER Header;
    PKTHREAD OwnerThread;
    ULONG RecursionCount;
};
using PKMUTEX = KMUTEX*;
using KMUTANT = KMUTEX;

struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID deferredContext, PVOID systemArgument1, PVOID systemArgument2);

enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance = 1, HighImportance = 2 };

struct KDPC {
    SHORT Type;
    UCHAR Number;       // target processor + 1 when set, 0 for the current processor
    UCHAR Importance;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID Machine;      // the machine whose processor runs it
    PVOID Processor;    // where it is queued, or null
};
using PKDPC = KDPC*;
using PRKDPC = KDPC*;

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LONG Period;        // milliseconds, 0 for a one-shot timer
    PKDPC Dpc;
    PVOID Machine;
    ULONGLONG EventAt;  // the world's event that expires it
    ULONGLONG EventSeq;
    PVOID SetOn;        // the processor that set it: its DPC runs there unless the DPC names one
};
using PKTIMER = KTIMER*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PKSEMAPHORE semaphore);

void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;
constexpr ULONG THREAD_WAIT_OBJECTS = 3;

struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;   // the waiting context
    PVOID Object;
    USHORT WaitKey;
    USHORT WaitType;
    KWAIT_BLOCK* NextWaitBlock;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

// Time-outs: negative is relative (100 ns units), positive is absolute system time, zero polls,
// null waits for ever. Waiting with a time-out other than zero at DISPATCH_LEVEL or above is a
// bug check.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
NTSTATUS KeWaitForMutexObject(PVOID mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                              PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
BOOLEAN KeAlertThread(PKTHREAD thread, KPROCESSOR_MODE mode);

// ---- DPCs and timers ----
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// ---- Interrupt objects ----
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT interrupt, PVOID serviceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID synchronizeContext);
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

struct KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    PKSPIN_LOCK ActualLock;
    KSPIN_LOCK SpinLock;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN Connected;
    KAFFINITY ProcessorEnableMask;
    PVOID Machine;
};

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql);

// ---- Time ----
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
void KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();
ULONGLONG KeQueryInterruptTime();

// ---- Processors ----
ULONG KeGetCurrentProcessorNumber();
CCHAR KeQueryNumberProcessors();
KAFFINITY KeQueryActiveProcessors();
// The number of processors of the running machine (a variable on the real kernel).
#define KeNumberProcessors (KeQueryNumberProcessors())

// ---- Threads ----
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---- Bug checks ----
[[noreturn]] void KeBugCheck(ULONG code);
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

using PKBUGCHECK_CALLBACK_ROUTINE = void (*)(PVOID buffer, ULONG length);
struct KBUGCHECK_CALLBACK_RECORD {
    LIST_ENTRY Entry;
    PKBUGCHECK_CALLBACK_ROUTINE CallbackRoutine;
    PVOID Buffer;
    ULONG Length;
    PUCHAR Component;
    ULONG_PTR Checksum;
    UCHAR State;
};
using PKBUGCHECK_CALLBACK_RECORD = KBUGCHECK_CALLBACK_RECORD*;
void KeInitializeCallbackRecord(PKBUGCHECK_CALLBACK_RECORD record);
BOOLEAN KeRegisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD record, PKBUGCHECK_CALLBACK_ROUTINE routine,
                                   PVOID buffer, ULONG length, PUCHAR component);
BOOLEAN KeDeregisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD record);
// The crash-dump routine of the machine (the hook a disk driver's dump path uses): called once at a
// bug check, after the bug-check callbacks and before the machine stops, in their conditions (the
// crashing processor at HIGH_LEVEL, the others frozen, the devices going on in virtual time). One
// per machine: a second registration is refused.
using PCRASH_DUMP_ROUTINE = void (*)(PVOID context);
BOOLEAN KeRegisterCrashDumpRoutine(PCRASH_DUMP_ROUTINE routine, PVOID context);

// Bug-check codes the stand-in raises itself.
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x00000009;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0000000A;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0000000F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x00000010;
constexpr ULONG INVALID_DATA_ACCESS_TRAP = 0x00000004;
constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x0000001E;
constexpr ULONG SEMAPHORE_LIMIT_EXCEEDED = 0x0000003D;  // raised instead of the status exception
constexpr ULONG MUTEX_NOT_OWNED = 0x0000003F;
constexpr ULONG BAD_POOL_CALLER = 0x000000C2;
constexpr ULONG PAGE_FAULT_IN_NONPAGED_AREA = 0x00000050;
constexpr ULONG MANUALLY_INITIATED_CRASH = 0x000000E2;
constexpr ULONG ATTEMPTED_SWITCH_FROM_DPC = 0x000000B8;

// ---- Lists guarded by a spin lock ----
// Lists guarded by a spin lock that only these calls take; callable at any IRQL.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
