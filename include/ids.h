// Element ids, client ids and component ids.
//
// An element id names a node, link or group of the system and is also a packet's node. Client
// and component ids share one number space: ids 0-254 can be monitor clients (255 is none), ids
// from 256 name components without a client slot. A redirector on the CE has its provider on the
// IOP at the id one above it.
#pragma once

#include "platform/nt/ntdef.h"

using ElementId = ULONG;

constexpr ElementId ELEMENT_ID_CE1 = 1;
constexpr ElementId ELEMENT_ID_CE2 = 2;
constexpr ElementId ELEMENT_ID_CE3 = 3;
constexpr ElementId ELEMENT_ID_ALL_CES = 4;
// The active CEs; in packets, the CE pair as one node.
constexpr ElementId ELEMENT_ID_ACTIVE_CES = 5;
constexpr ElementId ELEMENT_ID_IOP1 = 17;
constexpr ElementId ELEMENT_ID_IOP2 = 18;
constexpr ElementId ELEMENT_ID_IOP3 = 19;
constexpr ElementId ELEMENT_ID_ALL_IOPS = 20;
constexpr ElementId ELEMENT_ID_ACTIVE_IOPS = 21;
constexpr ElementId ELEMENT_ID_TUPLE1 = 0x2001;  // IOP 17 with CE1
constexpr ElementId ELEMENT_ID_TUPLE2 = 0x2002;  // IOP 18 with CE2
constexpr ElementId ELEMENT_ID_TUPLE3 = 0x2003;
// Element targets of system-management requests to the monitor.
constexpr ElementId ELEMENT_ID_SERVER = 0x4000;
constexpr ElementId ELEMENT_ID_CE_OPERATING_SYSTEM = 0x8000;
constexpr ElementId ELEMENT_ID_NONE = 0xFFFF;

// Element types, as system-management requests carry them in logDevId and the target type.
constexpr ULONG ELEMENT_TYPE_CE = 10;
constexpr ULONG ELEMENT_TYPE_IOP = 11;
constexpr ULONG ELEMENT_TYPE_CE_IOP_LINK = 13;  // CSI
constexpr ULONG ELEMENT_TYPE_IOP_LINK = 14;     // IL
constexpr ULONG ELEMENT_TYPE_TUPLE = 15;
constexpr ULONG ELEMENT_TYPE_SERVER = 21;
constexpr ULONG ELEMENT_TYPE_CE_OPERATING_SYSTEM = 22;
constexpr ULONG ELEMENT_TYPE_IOP_ZIC_CARD = 24;
constexpr ULONG ELEMENT_TYPE_CE_ZIC_CARD = 25;

constexpr bool ElementIsCe(ElementId id) { return id >= ELEMENT_ID_CE1 && id <= ELEMENT_ID_CE3; }

constexpr bool ElementIsIop(ElementId id) { return id >= ELEMENT_ID_IOP1 && id <= ELEMENT_ID_IOP3; }

// A link between a CE and an IOP: 0x100 * IOP id + CE id (0x1101 to 0x1303).
constexpr bool ElementIsCeIopLink(ElementId id) {
    return ElementIsIop(id >> 8) && ElementIsCe(id & 0xFF);
}

// A link between two IOPs: 0x100 * lower IOP id + higher IOP id (0x1112, 0x1113, 0x1213).
constexpr bool ElementIsIopLink(ElementId id) {
    const ElementId low = id >> 8;
    const ElementId high = id & 0xFF;
    return ElementIsIop(low) && ElementIsIop(high) && low < high;
}

constexpr bool ElementIsTuple(ElementId id) { return id >= ELEMENT_ID_TUPLE1 && id <= ELEMENT_ID_TUPLE3; }

// The link id of a CE-IOP pair; 0 unless both ids are what they claim.
constexpr ElementId CeIopLinkId(ElementId iop, ElementId ce) {
    return (ElementIsIop(iop) && ElementIsCe(ce)) ? 0x100 * iop + ce : 0;
}

// The link id of two IOPs in either order; 0 unless both are IOPs and differ.
constexpr ElementId IopLinkId(ElementId a, ElementId b) {
    if (!ElementIsIop(a) || !ElementIsIop(b) || a == b) return 0;
    return a < b ? 0x100 * a + b : 0x100 * b + a;
}

// The IOP and the CE of a CE-IOP link; 0 for anything else.
constexpr ElementId LinkIop(ElementId link) { return ElementIsCeIopLink(link) ? link >> 8 : 0; }
constexpr ElementId LinkCe(ElementId link) { return ElementIsCeIopLink(link) ? link & 0xFF : 0; }

// The IOP number of an IOP element id (17 -> 1): the id with bit 4 cleared. Events and several
// messages give an IOP as its number.
constexpr ULONG IopNumber(ElementId iop) { return iop & ~0x10u; }
constexpr ElementId IopIdFromNumber(ULONG number) { return number | 0x10u; }

// Index of an IOP (0, 1, 2 for 17, 18, 19), as routing marks and per-IOP arrays use it.
constexpr ULONG IopIndex(ElementId iop) { return iop - ELEMENT_ID_IOP1; }

// CE masks: bit 0 CE1, bit 1 CE2, bit 2 CE3.
constexpr ULONG CeMaskBit(ElementId ce) { return ElementIsCe(ce) ? 1u << (ce - 1) : 0; }

// ---- Client ids ------------------------------------------------------------------------------

constexpr UCHAR CLIENT_ID_WATCHDOG_IO_FAILED = 0;
constexpr UCHAR CLIENT_ID_FLOPPY_REDIR = 1;
constexpr UCHAR CLIENT_ID_FLOPPY_PROV = 2;
constexpr UCHAR CLIENT_ID_SERIAL_REDIR = 3;
constexpr UCHAR CLIENT_ID_SERIAL_PROV = 4;
constexpr UCHAR CLIENT_ID_PARALLEL_REDIR = 5;
constexpr UCHAR CLIENT_ID_PARALLEL_PROV = 6;
constexpr UCHAR CLIENT_ID_KEYBOARD_MOUSE_REDIR = 7;
constexpr UCHAR CLIENT_ID_KEYBOARD_MOUSE_PROV = 8;
constexpr UCHAR CLIENT_ID_VIDEO_REDIR = 9;
constexpr UCHAR CLIENT_ID_VIDEO_PROV = 10;
constexpr UCHAR CLIENT_ID_ETHERNET_REDIR = 11;
constexpr UCHAR CLIENT_ID_ETHERNET_PROV = 12;
constexpr UCHAR CLIENT_ID_SCSI_REDIR = 13;
constexpr UCHAR CLIENT_ID_SCSI_PROV = 14;
constexpr UCHAR CLIENT_ID_VSM_REDIR = 15;
constexpr UCHAR CLIENT_ID_EVENT_PROV = 16;
constexpr UCHAR CLIENT_ID_DSL = 17;  // "Provider Dll"
constexpr UCHAR CLIENT_ID_MONITOR = 18;
constexpr UCHAR CLIENT_ID_FAULT_HANDLER = 19;
constexpr UCHAR CLIENT_ID_IOP_DISK_MONITOR = 20;
constexpr UCHAR CLIENT_ID_GENERIC_REDIR = 21;
constexpr UCHAR CLIENT_ID_GENERIC_PROV = 22;
constexpr UCHAR CLIENT_ID_TEST_REDIR = 23;
constexpr UCHAR CLIENT_ID_TEST_PROV = 24;
constexpr UCHAR CLIENT_ID_SCP = 25;
constexpr UCHAR CLIENT_ID_ZIC_BIOS_V21 = 26;
constexpr UCHAR CLIENT_ID_CEX_CONTROL = 27;  // the CE transport's own control client
constexpr UCHAR CLIENT_ID_SMAPI = 28;
constexpr UCHAR CLIENT_ID_SMSERVICE = 29;
constexpr UCHAR CLIENT_ID_VIRTUAL_NETWORK_REDIR = 30;
constexpr UCHAR CLIENT_ID_VIRTUAL_NETWORK_PROV = 31;
constexpr UCHAR CLIENT_ID_ZICX = 38;         // the IOP's ZIC transport
constexpr UCHAR CLIENT_ID_ZIC_BIOS_V3 = 39;  // the CE's ZIC firmware
constexpr UCHAR CLIENT_ID_INVALID = 255;

constexpr ULONG CLIENT_TABLE_SIZE = 255;  // ids 0-254

constexpr bool ClientIdIsValid(ULONG id) { return id < CLIENT_TABLE_SIZE; }

// A redirector's provider sits at the id one above it (also for the even 30/31 pair).
constexpr UCHAR ProviderOfRedirector(UCHAR redirector) { return static_cast<UCHAR>(redirector + 1); }

// ---- Component ids without a client slot -----------------------------------------------------

constexpr ULONG COMPONENT_ID_IOPX = 256;
constexpr ULONG COMPONENT_ID_ZICX = 257;
constexpr ULONG COMPONENT_ID_LCX = 258;
constexpr ULONG COMPONENT_ID_ETX = 259;  // IOP Ethernet link transport
constexpr ULONG COMPONENT_ID_CEX = 260;  // CE transport
constexpr ULONG COMPONENT_ID_OVIX = 261;
constexpr ULONG COMPONENT_ID_ZIC = 262;  // ZIC card module
constexpr ULONG COMPONENT_ID_FPGA = 263;
constexpr ULONG COMPONENT_ID_ZIC_API = 264;
constexpr ULONG COMPONENT_ID_UCODE = 265;
constexpr ULONG COMPONENT_ID_ZIDEO = 266;
constexpr ULONG COMPONENT_ID_HALX86 = 267;
constexpr ULONG COMPONENT_ID_HALVPC = 268;
constexpr ULONG COMPONENT_ID_CPU686 = 269;
constexpr ULONG COMPONENT_ID_SMSERVICE = 270;
constexpr ULONG COMPONENT_ID_SMAPI = 271;
constexpr ULONG COMPONENT_ID_DGS = 272;   // datagram service
constexpr ULONG COMPONENT_ID_VIDD = 273;  // CE display driver
constexpr ULONG COMPONENT_ID_PLATFORM16 = 274;
constexpr ULONG COMPONENT_ID_PLATFORM32 = 275;     // CE platform interface
constexpr ULONG COMPONENT_ID_CE_BUS_FILTER = 276;  // 277 stays reserved
