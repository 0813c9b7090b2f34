// Debug output of the kernel stand-in: each machine's debug.log, with virtual time stamps.
#pragma once

#include <functional>
#include <string>

#include "platform/nt/ntdef.h"

// printf formats plus the wide forms %ws, %wZ, %Z and %I64.
ULONG DbgPrint(const char* format, ...);
// A break into the debugger writes a line to the debug log and calls the machine's break hook;
// it never stops the machine.
void DbgBreakPoint();

#define KdPrint(args) DbgPrint args

namespace platform {
// Tests watch breaks into the debugger through this hook (per machine).
void SetBreakHook(std::function<void(const std::string& where)> hook);
}  // namespace platform
