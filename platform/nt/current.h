// What the kernel stand-in's calls reach on the machine whose context is running.
// The world implements these; the pure parts of the platform (registry, event log, files)
// are written against explicit objects and reach them only through here.
#pragma once

#include "platform/nt/ntdef.h"

namespace platform {

class Registry;
class HandleTable;
class EventLog;
class MachineFiles;

Registry& CurrentRegistry();
HandleTable& CurrentHandles();
EventLog& CurrentSystemLog();
MachineFiles& CurrentFiles();

}  // namespace platform
