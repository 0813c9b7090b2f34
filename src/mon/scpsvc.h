// The SCP's services to other IOP drivers: the boot-driver table, the DSL callbacks, shutdown
// notification, boot-device status, and the monitor's own boot driver (the configuration-tree
// service a booting CE asks for).
#pragma once

#include "platform/nt/ntdef.h"

// Registers the monitor's own boot driver (kind 4); run by the SCP's start.
NTSTATUS Scp_RegisterOwnBootDriver();

// Calls DSL callback 1, 2 or 3 when the DSL has registered; nothing otherwise.
void Scp_CallDslCallback(ULONG number);
