// Debug output: DbgPrint to the running machine's debug log with virtual time stamps.
#include "platform/nt/dbg.h"

#include <cstdarg>
#include <cstdio>

#include "platform/nt/kernel_state.h"
#include "platform/nt/rtl.h"

using namespace platform::kernel;

ULONG DbgPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = platform::FormatDebugString(format, args);
    va_end(args);
    sim::World* world = sim::World::Current();
    sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    if (machine != nullptr) {
        machine->DebugPrint(text);
    } else {
        std::fputs(text.c_str(), stderr);
    }
    return STATUS_SUCCESS;
}

void DbgBreakPoint() {
    sim::Machine& machine = TheMachine();
    machine.DebugPrint("break into the debugger (ignored)\n");
    KernelState& state = State();
    if (state.breakHook) state.breakHook(machine.name());
}

void platform::SetBreakHook(std::function<void(const std::string& where)> hook) { State().breakHook = std::move(hook); }
