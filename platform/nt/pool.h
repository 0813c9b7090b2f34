// Pool allocation as drivers call it. The machine owns the pool: allocations are tagged,
// counted per machine and can be made to fail; the definitions live with the machine.
#pragma once

#include "platform/nt/ntdef.h"

// A pool tag is four characters stored so that a memory dump shows them in reading order.
constexpr ULONG PoolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

// Answers nullptr when the machine's pool cannot satisfy the request.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePool(PVOID P);
