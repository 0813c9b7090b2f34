// Placeholder bodies until the CE work is written.
#include "src/mon/scpce.h"

void Scp_DiscardCeReadyRecords() {}
void Scp_ScanCes() {}
void Scp_ServiceNode5Queue() {}
void Scp_ServiceCeQueue(ULONG) {}
void Scp_CheckReadyDeadlines() {}
void Scp_StartCeBoot() {}
