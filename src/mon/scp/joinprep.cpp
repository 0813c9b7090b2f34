// Stand-in for the clients' join and merge preparation until it is built: every client is taken
// as prepared at once (JoinPrep_ClientsSeam).
#include "src/mon/scp/joinprep.h"

#include "include/status.h"

NTSTATUS JoinMerg_PrepareClientsForJoin(ULONG, JoinPrepFailure*) { return STATUS_SUCCESS; }
NTSTATUS JoinMerg_WaitClientsJoined(JoinPrepFailure*) { return STATUS_SUCCESS; }
NTSTATUS JoinMerg_PrepareClientsForMerge(ULONG, JoinPrepFailure*) { return STATUS_SUCCESS; }
NTSTATUS JoinMerg_WaitClientsMerged(ULONG, JoinPrepFailure*) { return STATUS_SUCCESS; }
void JoinMerg_MarkClientsJoinedWithCe() {}
