// The IOP join, active side: the merge thread's run against a joining IOP's join thread
// (scpjoin.h holds the message set), the CEs' part in taking the new IOP's links and credits into
// use (CeLinkRequest, CeLinkData, celink.h), the fault decision and the failure endings.
#pragma once

#include "include/celink.h"
#include "platform/nt/ntdef.h"

// The packed value a credit class with a credit error shows in event 0xC7D400B0:
// ((large | 0xFFFFF800) << 10 | medium) << 10 | small of the class's three credit words; 0 for a
// class whose credit words are all nonzero.
ULONG Merge_CreditClassValue(const CeLinkCredits& block, ULONG classIndex);
