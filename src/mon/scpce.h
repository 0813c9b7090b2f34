// The SCP's work for the CEs while the own IOP is in service: the CE-ready records, the CE scan
// that starts CE boot and CE synchronisation runs, the node-5 queue, the queue of each CE, the
// CSI link and CE activity watches.
#pragma once

#include "platform/nt/ntdef.h"

// Empties the CE-ready records of CE1-CE3 (the state step's first act).
void Scp_DiscardCeReadyRecords();
// One CE scan.
void Scp_ScanCes();
// Empties the queue of the CEs as one node (node 5).
void Scp_ServiceNode5Queue();
// Watches the CSI links, empties one CE's queue (CE 1 or 2), then watches CE activity.
void Scp_ServiceCeQueue(ULONG ce);
// Empties the CE-ready records whose deadline has passed (nothing while a CE boot or
// synchronisation runs).
void Scp_CheckReadyDeadlines();
// Sets protocol flag 0x4 under the SCP spin lock and starts the CE boot thread.
void Scp_StartCeBoot();
