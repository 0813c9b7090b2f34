// The ZIC transport's polled service table: routines that work on the adapter directly and
// synchronously, for callers that cannot wait for interrupts and DPCs (the fault handler at raised
// IRQL, the SCP's urgent exchange and keep-alives). The transport hands its address to the monitor
// when it registers its port (the port's service-table word) and keeps it valid while registered.
//
// Every routine takes the adapter context the monitor got with the table as its first argument.
// Routines that run at the card's interrupt level refuse with 0xC7D00023 when called below it.
#pragma once

#include "platform/nt/ntdef.h"

struct ZicxServiceTable {
    // Largest polled message in bytes (control word, packet header and body) for polled receive,
    // polled send and command-buffer send; 1024 each.
    ULONG maxPolledReceiveBytes = 1024;
    ULONG maxPolledSendBytes = 1024;
    ULONG maxCommandBufferSendBytes = 1024;
    ULONG reserved = 0;
    // Messages received from the compared CE pair (node 5) since the transport started.
    volatile ULONGLONG comparedMessages = 0;

    // Whether the adapter shows a SYSERR record pending: its fault condition.
    BOOLEAN (*SyserrPending)(PVOID context) = nullptr;
    // Polled SYSERR receive: body into buffer (length bytes), its length, source node and kind.
    NTSTATUS (*PolledSyserrReceive)(PVOID context, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                                    PULONG outKind) = nullptr;
    // Polled priority receive; any answer but success also says whether a SYSERR is pending.
    NTSTATUS (*PolledPriorityReceive)(PVOID context, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                                      PULONG outKind, PBOOLEAN outSyserrPending) = nullptr;
    NTSTATUS (*PolledPrioritySend)(PVOID context, const void* data, ULONG length, ULONG kind, ULONG xrnLow,
                                   ULONG xrnHigh, ULONG flags) = nullptr;
    // Sends through the adapter's command buffer with command 9 and command 4. Target and port
    // flags: 0x1 port 1, 0x2 port 2, 0x8 the compared pair.
    NTSTATUS (*CommandBufferSend9)(PVOID context, const void* data, ULONG length, ULONG kind, ULONG targetFlags,
                                   ULONG portFlags) = nullptr;
    NTSTATUS (*CommandBufferSend4)(PVOID context, const void* data, ULONG length, ULONG kind, ULONG targetFlags,
                                   ULONG portFlags) = nullptr;
    NTSTATUS (*Halt)(PVOID context, ULONG reportWord) = nullptr;
    NTSTATUS (*LinkStatus)(PVOID context, ULONG out[4]) = nullptr;
    NTSTATUS (*Command5)(PVOID context, ULONG port) = nullptr;
    NTSTATUS (*Command6)(PVOID context) = nullptr;
    // The copy relay of the CE synchronisation under way (the card's status word 10): bit 0 a
    // chunk relayed to the joining CE was lost, bit 1 relayed chunks still wait for their
    // acknowledgement.
    NTSTATUS (*CopyRelayStatus)(PVOID context, PULONG out) = nullptr;
    NTSTATUS (*Command10)(PVOID context) = nullptr;
    NTSTATUS (*Command9)(PVOID context) = nullptr;
    NTSTATUS (*FaultInsertion)(PVOID context, ULONG mode, ULONG code, ULONG target, ULONG parameter) = nullptr;
    NTSTATUS (*Command7)(PVOID context) = nullptr;
    NTSTATUS (*Command8)(PVOID context) = nullptr;
    NTSTATUS (*SyserrReadDispatch)(PVOID context, PVOID buffer, ULONG length, PULONG outLength) = nullptr;
    NTSTATUS (*PoolCapacities)(PVOID context, ULONG out[9]) = nullptr;
    NTSTATUS (*CreditFetch)(PVOID context, ULONG out[18]) = nullptr;
    // The six port-status words the adapter keeps: this IOP's ports 1 and 2, CE1's ports 1 and 2,
    // CE2's ports 1 and 2 as the card sees them. They are also the interrupt-status counters the
    // SCP's keep-alive carries to the peer IOP.
    NTSTATUS (*PortStatusWords)(PVOID context, ULONG out[6]) = nullptr;
    ULONG (*RoleStatus)(PVOID context) = nullptr;
};
