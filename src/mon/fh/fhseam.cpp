// What stands in for the fault handler's parts that are built later: the closing of an Ethernet
// link after its fault.
#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"

static BOOLEAN CloseIopLinkSynch(PVOID argument) {
    const ULONG node = *static_cast<const ULONG*>(argument);
    Iopx_SetPathState(Scp_GetLinkId(node), LINK_STATE_READY);
    return TRUE;
}

// The path is no longer open when the report returns, and the SCP asks for the link again.
void Fh_CloseEthernetPathSeam(ULONG node) {
    // The run collects records already synchronised with IOPX when it runs above dispatch level.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        CloseIopLinkSynch(&node);
    } else {
        Iopx_RunSynchronized(CloseIopLinkSynch, &node);
    }
}

