// The monitor clients' preparation for a second IOP: on the joining IOP every client's join
// callback, on the active IOP every client's merge callback, each followed by a wait until every
// client has reported completion. The join and merge threads call these; a failure has already
// posted its event when it returns, and the caller runs its own failure ending with the status
// and the element it is given.
#pragma once

#include "platform/nt/ntdef.h"

struct JoinPrepFailure {
    NTSTATUS status = 0;  // 0xC7D40020 for a client's failure, 0xC7D4000A for a state change
    ULONG element = 0;    // the failing client's id, or the joining IOP
};

// Joining IOP: the join callbacks with the active IOP's number (1 for IOP 17, else 2), then the
// wait. STATUS_SUCCESS, or the failure filled in.
NTSTATUS JoinMerg_PrepareClientsForJoin(ULONG activeIopId, JoinPrepFailure* failure);
NTSTATUS JoinMerg_WaitClientsJoined(JoinPrepFailure* failure);
// Active IOP: the merge callbacks with the joining IOP's element id, then the wait.
NTSTATUS JoinMerg_PrepareClientsForMerge(ULONG joiningIopId, JoinPrepFailure* failure);
NTSTATUS JoinMerg_WaitClientsMerged(ULONG joiningIopId, JoinPrepFailure* failure);
// End of a successful join with a CE Active or Sync-Master: every client with a join callback is
// marked as prepared with a CE running.
void JoinMerg_MarkClientsJoinedWithCe();
