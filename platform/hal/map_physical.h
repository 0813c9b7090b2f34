// HalVlxMapPhysicalMemory: a window of the guest's own page tables (linear 0xFF800000, 4 MB) in
// which a physical range is mapped, page by page, for code that reaches it by linear address.
#pragma once

#include "platform/nt/ntdef.h"

// The linear address at which [physical, physical + length) is mapped, as a pointer-sized value
// (a guest address); NULL when the range is empty, not wholly RAM and not wholly one device's
// range, when the window is full, or before the CE's operating system has laid out its tables.
// A range mapped before gives the same address again.
PVOID HalVlxMapPhysicalMemory(ULONGLONG physical, ULONG length);
