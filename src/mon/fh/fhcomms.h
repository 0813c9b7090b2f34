// The fault handlers' join handshake (fhcomms.cpp). When a second IOP is merged into a running
// system, the merge thread on the active IOP asks the joining IOP's fault handler to join: the
// joining side clears its fault sequence records, moves its generation one on and answers with
// it; the active side adopts that generation. Both then take each other's datagrams.
//
// The two messages travel as packets of kind 6 from client 19 to client 19 through IOPX, the
// message as the packet's data1. Little-endian; offsets in bytes:
//
//   0    u32 checksum: 0x12669999 plus every word of header and data (a trailing partial word
//        with its bytes in little-endian order) is 0
//   4    u32 version, 16
//   8    u8  message type (FHCOMMS_JOIN_*)
//   9    u8  the sender's fault-handler node (4 for IOP 17, 5 for IOP 18)
//   10   u16 data length
//   12   u32 0
//   16   16 bytes: the sender's generation when it sent
//   32   72 bytes of 0
//   104  data
//
// Data by type:
//   8 join request  u64 the sender's system time (100-ns units)
//   9 join reply    u32 status (0 accepted), u32 0, 16 bytes the replying side's generation
//
// Everything but FhCommsJoinPeer runs at dispatch level in the dispatcher's context. The
// handshake state and the peer-communication flag are guarded by the fault handler's spin lock;
// the generation and the fault sequence records change only synchronised with IOPX, so that no
// fault report interleaves with the change.
#pragma once

#include <cstddef>

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

struct FhGeneration;
struct IopPacketDescriptor;

constexpr UCHAR FHCOMMS_JOIN_REQUEST = 8;
constexpr UCHAR FHCOMMS_JOIN_REPLY = 9;

constexpr ULONG kFhCommsVersion = 16;
constexpr ULONG kFhCommsClient = 19;
constexpr ULONG kFhCommsHeaderBytes = 104;
constexpr ULONG kFhCommsRequestDataBytes = 8;
constexpr ULONG kFhCommsReplyDataBytes = 24;
constexpr ULONG kFhCommsMaxBytes = kFhCommsHeaderBytes + kFhCommsReplyDataBytes;

// Why a received kind-6 packet was not taken (the code of event 0xC7E60012), in the order the
// checks run.
constexpr ULONG FHCOMMS_NOT_FROM_PEER = 1;     // another node than the peer IOP sent it
constexpr ULONG FHCOMMS_NO_HEADER = 2;         // no data1 of at least 104 bytes
constexpr ULONG FHCOMMS_SHORT = 5;             // fewer bytes than 104 + the data length (or than its type's data)
constexpr ULONG FHCOMMS_BAD_CHECKSUM = 3;      // the words do not sum to zero
constexpr ULONG FHCOMMS_BAD_VERSION = 4;       // not version 16
constexpr ULONG FHCOMMS_BAD_TYPE = 6;          // neither a join request nor a join reply
constexpr ULONG FHCOMMS_REPLY_UNEXPECTED = 7;  // a reply while no join waits for one

// The handshake's state on one IOP.
struct FhCommsState {
    // Set by FhCommsJoinPeer while it waits; the reply's arrival and status.
    UCHAR joinInProgress = 0;
    UCHAR replyReceived = 0;
    NTSTATUS replyStatus = 0;
    KEVENT replyEvent{};
    // Requests answered (accepted or refused), replies taken, packets failed by code.
    ULONG requestsAnswered = 0;
    ULONG repliesTaken = 0;
    ULONG failures[8]{};
};

// From the fault handler's start: the reply event.
void FhCommsInitialize();

// Builds a message of `type` with `dataBytes` of `data` into `out` (at least 104 + dataBytes
// bytes), its checksum sealed; answers its length.
ULONG FhCommsBuildMessage(UCHAR* out, UCHAR type, UCHAR senderNode, const FhGeneration& generation, const void* data,
                          USHORT dataBytes);
// Checks 2 to 6 of a received message of `lengthBytes` bytes: 0 when it may be read (its type's
// data is there), else the failure code.
ULONG FhCommsCheckMessage(const UCHAR* message, ULONG lengthBytes);

// The merge thread's handshake with the joining IOP's fault handler, at passive level: 0 when it
// accepted, its refusal, 0xC7E60015 when no reply came within "JOIN WAIT TMO", or the status of
// a send that failed.
NTSTATUS FhCommsJoinPeer(ULONG joiningIopId);

// The dispatcher's receive routine for kind-6 packets; it always releases the descriptor.
void FhCommsReceive(IopPacketDescriptor* packet);
