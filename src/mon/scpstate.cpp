// Placeholder bodies until the state machine is written.
#include "src/mon/scp.h"
#include "src/mon/scpstate.h"

void Scp_StateStep() {
    // Counted before the wait, so the total includes a step that has not yet returned.
    ++Scp().stateStepRuns;
    Scp_WaitOnWakeEvent();
}
void Scp_ActiveLoop() {
    ++Scp().activeLoopRuns;
    // Without a wait in both functions, the control thread that alternates them would spin.
    Scp_WaitOnWakeEvent();
}
void Scp_ServicePeerQueue() {}
void Scp_StartIopInitThread(ULONG) {}
void Scp_StartJoinThread() {}
void Scp_StartMergeThread() {}
void Scp_StartCeBootThread() {}
void Scp_StartCeSynchThread() {}
