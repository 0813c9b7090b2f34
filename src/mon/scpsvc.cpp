// Placeholder bodies until the services are written.
#include "src/mon/scpsvc.h"

NTSTATUS Scp_RegisterOwnBootDriver() { return STATUS_SUCCESS; }
void Scp_CallDslCallback(ULONG) {}
