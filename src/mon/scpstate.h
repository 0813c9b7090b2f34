// The SCP control thread's state machine: the state step that brings the own IOP from Offline to
// Active, the IOP link to the peer, the peer IOP's queue (admission of the messages that start
// runs, the status keep-alive), the active time stamp, the active loop, and the starters of the
// protocol threads.
#pragma once

#include "platform/nt/ntdef.h"

// One run of the state step (the control thread alternates it with the active loop).
void Scp_StateStep();
// The active loop: runs passes until the own IOP leaves service or becomes Initialized.
void Scp_ActiveLoop();
// Empties the peer IOP's queue, then the active time stamp and the keep-alive.
void Scp_ServicePeerQueue();

// Protocol thread starters. A thread that cannot be created stops the IOP (component 25,
// 0xC7EC0015). The flag rules: the IOP initialisation starter sets 0x1 after the thread exists;
// the join and merge starters expect the caller to have set 0x2; the CE boot starter expects 0x4
// set by the caller; the CE synchronisation starter sets 0x8 before it creates the thread.
void Scp_StartIopInitThread(ULONG role);  // 1 initiating, 2 answering
void Scp_StartJoinThread();
void Scp_StartMergeThread();
void Scp_StartCeBootThread();
void Scp_StartCeSynchThread();
