// The link transport's send and receive paths. The link frames, the send window and
// retransmission are not built yet: until they are, the seams below answer for them.
#include "src/etx/etx.h"

// Seam until the link's frames are built: no packet can reach the peer yet, as when its path
// is down.
NTSTATUS EtxSendPacket(PVOID, IopPacketDescriptor*) { return STATUS_VLX_IOPX_PATH_DOWN; }

// Seams until the link's frames are built: nothing is sent, so nothing completes; received
// frames are not the link's until its receive path exists.
void EtxSendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
NDIS_STATUS EtxReceive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return NDIS_STATUS_NOT_ACCEPTED; }
void EtxReceiveComplete(NDIS_HANDLE) {}
void EtxTransferDataComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
void EtxSendDpc(PKDPC, PVOID, PVOID, PVOID) {}
void EtxRetransmitDpc(PKDPC, PVOID, PVOID, PVOID) {}
void EtxAckDpc(PKDPC, PVOID, PVOID, PVOID) {}
