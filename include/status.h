// Status codes of the system: 32-bit NT status values.
//
// Bits 31-30 severity (3 error 0xC..., 2 warning 0x8..., 1 informational 0x4..., 0 success),
// bits 29-28 clear, bits 27-16 the facility, bits 15-0 the code. The product's facilities run
// from 2000 to 2043, one or more per component; the same 32-bit value is the event id of the
// event or error-log entry that reports it.
//
// Each component adds its own codes here, grouped under its facility.
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

enum class StatusSeverity : std::uint8_t {
    Success = 0,
    Informational = 1,
    Warning = 2,
    Error = 3,
};

constexpr StatusSeverity StatusSeverityOf(NTSTATUS status) {
    return static_cast<StatusSeverity>(static_cast<ULONG>(status) >> 30);
}

constexpr ULONG StatusFacility(NTSTATUS status) { return (static_cast<ULONG>(status) >> 16) & 0xFFF; }

constexpr USHORT StatusCodeNumber(NTSTATUS status) { return static_cast<USHORT>(static_cast<ULONG>(status) & 0xFFFF); }

constexpr NTSTATUS MakeStatus(StatusSeverity severity, ULONG facility, USHORT code) {
    return static_cast<NTSTATUS>((static_cast<ULONG>(severity) << 30) | ((facility & 0xFFF) << 16) | code);
}

// Facilities. Names in comments are those of the message-file table where it gives one.
constexpr ULONG FACILITY_VLX_FIRST = 2000;
constexpr ULONG FACILITY_VLX_LAST = 2043;

constexpr ULONG FACILITY_VLX_COMMON = 2000;             // COMMON
constexpr ULONG FACILITY_VLX_CEX = 2001;                // CEX: CE transport
constexpr ULONG FACILITY_VLX_IOPX = 2002;               // IOPX
constexpr ULONG FACILITY_VLX_IPIX = 2003;               // IPIX
constexpr ULONG FACILITY_VLX_MON = 2004;                // MON: monitor
constexpr ULONG FACILITY_VLX_PROV = 2005;               // PROV: DSL
constexpr ULONG FACILITY_VLX_SCSIR = 2006;              // SCSIR: SCSI redirector
constexpr ULONG FACILITY_VLX_SCSIP = 2007;              // SCSIP: SCSI provider
constexpr ULONG FACILITY_VLX_SERR = 2008;               // SERR
constexpr ULONG FACILITY_VLX_SERP = 2009;               // SERP
constexpr ULONG FACILITY_VLX_PARR = 2010;               // PARR
constexpr ULONG FACILITY_VLX_PARP = 2011;               // PARP
constexpr ULONG FACILITY_VLX_FLOR = 2012;               // FLOR
constexpr ULONG FACILITY_VLX_FLOP = 2013;               // FLOP
constexpr ULONG FACILITY_VLX_ETX = 2014;                // ETX: Ethernet link transport
constexpr ULONG FACILITY_VLX_ETHR = 2015;               // ETHR
constexpr ULONG FACILITY_VLX_ETHP = 2016;               // ETHP: Ethernet provider
constexpr ULONG FACILITY_VLX_KMR = 2017;                // KMR: keyboard-mouse redirector
constexpr ULONG FACILITY_VLX_KMP = 2018;                // KMP: keyboard-mouse provider
constexpr ULONG FACILITY_VLX_VSMR = 2019;               // VSMR: system-management redirector
constexpr ULONG FACILITY_VLX_EVTP = 2020;               // EVTP: event provider
constexpr ULONG FACILITY_VLX_VSM = 2021;                // VSM: system-management interface
constexpr ULONG FACILITY_VLX_FHC = 2022;                // FHC: fault handler
constexpr ULONG FACILITY_VLX_IPI = 2023;                // IPI: ZIC adapter and ZIC transport groups
constexpr ULONG FACILITY_VLX_FH = 2024;                 // FH: fault handler
constexpr ULONG FACILITY_VLX_LCX = 2025;                // LCX: loopback transport
constexpr ULONG FACILITY_VLX_FRU = 2027;                // FRU: field-replaceable units
constexpr ULONG FACILITY_VLX_SCP = 2028;                // SCP: client and merge status
constexpr ULONG FACILITY_VLX_DGS = 2029;                // datagram service
constexpr ULONG FACILITY_VLX_ZICX = 2030;               // ZICX: ZIC transport
constexpr ULONG FACILITY_VLX_ZIC_API = 2031;            // ZIC adapter library
constexpr ULONG FACILITY_VLX_VIRTUAL_NETWORK = 2034;    // virtual network
constexpr ULONG FACILITY_VLX_VIDR = 2035;               // video redirector
constexpr ULONG FACILITY_VLX_VIDP = 2036;               // video provider
constexpr ULONG FACILITY_VLX_MANAGER = 2039;            // system manager
constexpr ULONG FACILITY_VLX_CE_PLATFORM = 2040;        // CE platform interface
constexpr ULONG FACILITY_VLX_IOPDM = 2041;              // IOPDM: IOP disk monitor
constexpr ULONG FACILITY_VLX_IVP = 2043;                // installation verification
constexpr ULONG FACILITY_VLX_EVLS = 1928;               // event-log library (outside the product range)

constexpr bool IsProductFacility(ULONG facility) {
    return facility >= FACILITY_VLX_FIRST && facility <= FACILITY_VLX_LAST;
}

// ---- Facility 2000, common: codes with one meaning everywhere --------------------------------

// Status word of a packet while a transport holds it queued.
constexpr NTSTATUS STATUS_VLX_PACKET_QUEUED = 0x07D00001;
// An unsolicited slot that an IOP returns unused.
// A fault-insertion or management request code that is not served.
constexpr NTSTATUS STATUS_VLX_UNSUPPORTED_REQUEST = static_cast<NTSTATUS>(0xC7D00002);
constexpr NTSTATUS STATUS_VLX_UNSOLICITED_UNUSED = static_cast<NTSTATUS>(0xC7D0000A);
// A request refused because its logical device is held exclusively.
constexpr NTSTATUS STATUS_VLX_DEVICE_EXCLUSIVE = static_cast<NTSTATUS>(0xC7D0000B);
// Nothing pending (an adapter read with no message waiting).
constexpr NTSTATUS STATUS_VLX_NOTHING_PENDING = static_cast<NTSTATUS>(0xC7D0000C);
// Temporarily out of resources: the item is retried later. Also the preset status of a CE
// request until its response arrives.
constexpr NTSTATUS STATUS_VLX_RETRY_LATER = static_cast<NTSTATUS>(0xC7D0000E);
// I/O, wait or registry failure.
constexpr NTSTATUS STATUS_VLX_IO_FAILURE = static_cast<NTSTATUS>(0xC7D0000F);
constexpr NTSTATUS STATUS_VLX_NO_MEMORY = static_cast<NTSTATUS>(0xC7D00010);
constexpr NTSTATUS STATUS_VLX_INVALID_ARGUMENT = static_cast<NTSTATUS>(0xC7D00011);
// Internal error; also the bug-check code of a fatal internal inconsistency.
constexpr NTSTATUS STATUS_VLX_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC7D00012);
// A message longer than the buffer given to read it.
constexpr NTSTATUS STATUS_VLX_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC7D00013);
// A wait that ran out of time (adapter conditions, CE answers).
constexpr NTSTATUS STATUS_VLX_TIMEOUT = static_cast<NTSTATUS>(0xC7D00008);
// Client id 255, which names no client.
constexpr NTSTATUS STATUS_VLX_INVALID_CLIENT_ID = static_cast<NTSTATUS>(0xC7D0001C);

// ---- Facility 2021, system-management interface ---------------------------------------------

// The destination client is not registered (or filtered out).
constexpr NTSTATUS STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE = static_cast<NTSTATUS>(0xC7E5000A);
// No request record, or a record shorter than its parameter blocks.
constexpr NTSTATUS STATUS_VLX_VSM_BAD_REQUEST_RECORD = static_cast<NTSTATUS>(0xC7E5000B);
// Reply buffer too small; messageBlockSize carries the size needed.
constexpr NTSTATUS STATUS_VLX_VSM_REPLY_TOO_SMALL = static_cast<NTSTATUS>(0xC7E50016);
// Help text was shown instead of executing a command.
constexpr NTSTATUS STATUS_VLX_VSM_HELP_SHOWN = 0x47E50017;
// destinationIop is neither 17 nor 18.
constexpr NTSTATUS STATUS_VLX_VSM_BAD_DESTINATION_IOP = static_cast<NTSTATUS>(0xC7E50022);
// messageBlockSize above the device's maximum.
constexpr NTSTATUS STATUS_VLX_VSM_BLOCK_SIZE_TOO_LARGE = static_cast<NTSTATUS>(0xC7E50024);
// A management function sent where it cannot be executed.
constexpr NTSTATUS STATUS_VLX_VSM_MANAGEMENT_FUNCTION = static_cast<NTSTATUS>(0xC7E5002A);
// An action other than Show on a public channel, or access denied.
constexpr NTSTATUS STATUS_VLX_VSM_ACCESS_DENIED = static_cast<NTSTATUS>(0xC7E5002B);
// Answer of the privileged device to the privileged-access probe.
constexpr NTSTATUS STATUS_VLX_VSM_PRIVILEGED = 0x47E5002C;

// ---- Facility 2023, ZIC adapter and ZIC transport groups -------------------------------------

// The adapter's control area does not show the expected signature and version.
constexpr NTSTATUS STATUS_VLX_ZIC_CONTROL_AREA_MISMATCH = static_cast<NTSTATUS>(0xC7E70002);
// The transport that serves a system-management group is not loaded.
constexpr NTSTATUS STATUS_VLX_TRANSPORT_NOT_LOADED = 0x47E70003;

// ---- Facility 2002 and 2004, the IOP monitor -------------------------------------------------

// A client registration refused: the id is not in the required list, or is registered already.
constexpr NTSTATUS STATUS_VLX_MON_CLIENT_REFUSED = static_cast<NTSTATUS>(0xC7D20002);
// A management request could not be submitted (fatal).
constexpr NTSTATUS STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED = static_cast<NTSTATUS>(0xC7D4000F);
// The monitor failed to start (event; and the stop of a call that needs it).
constexpr NTSTATUS STATUS_VLX_MON_INIT_FAILED = static_cast<NTSTATUS>(0xC7D40014);
// Event: a client registration was refused.
constexpr NTSTATUS STATUS_VLX_MON_CLIENT_REFUSED_EVENT = static_cast<NTSTATUS>(0xC7D40015);
// Event: the ClientList parameter is invalid.
constexpr NTSTATUS STATUS_VLX_MON_INVALID_CLIENT_LIST = static_cast<NTSTATUS>(0xC7D40016);
// Event: required clients have not registered.
constexpr NTSTATUS STATUS_VLX_MON_REQUIRED_CLIENTS_MISSING = static_cast<NTSTATUS>(0x87D40018);
// The IOP id is not 17, 18 or 19 (bug check).
constexpr NTSTATUS STATUS_VLX_MON_INVALID_IOP_ID = static_cast<NTSTATUS>(0xC7D400A7);

// ---- Facility 2024, monitor exports ------------------------------------------------------------

// An export that needs the monitor was called before it was initialised.
constexpr NTSTATUS STATUS_VLX_MON_NOT_INITIALIZED = static_cast<NTSTATUS>(0xC7E80004);

// ---- Facility 2004, the processor lock -------------------------------------------------------

// Event: more processors than the processor lock can hold (strings: the count and the limit).
constexpr NTSTATUS STATUS_VLX_MON_LOCK_TOO_MANY_PROCESSORS = static_cast<NTSTATUS>(0xC7D400A8);
// Event: the HAL's generic-call routine was not found (dump: the address or addresses tried).
constexpr NTSTATUS STATUS_VLX_MON_LOCK_GENERIC_CALL_NOT_FOUND = static_cast<NTSTATUS>(0xC7D400A9);

// ---- Facility 2002 and 2004, IOPX: descriptors, registration, routes and paths -----------------

// No transport port has the adapter context a transport named (fatal).
constexpr NTSTATUS STATUS_VLX_UNKNOWN_PORT = static_cast<NTSTATUS>(0xC7D0000D);
// A transport's path control: the command is not allowed from the current state.
constexpr NTSTATUS STATUS_VLX_IOPX_PATH_NOT_ALLOWED = static_cast<NTSTATUS>(0xC7D20001);
// A transport's path control: the node's path is down.
constexpr NTSTATUS STATUS_VLX_IOPX_PATH_DOWN = static_cast<NTSTATUS>(0x87D20005);
// A transport's path control: the port is busy (draining, reclaiming credits).
constexpr NTSTATUS STATUS_VLX_IOPX_PATH_BUSY = static_cast<NTSTATUS>(0xC7D20007);
// An internal inconsistency of IOPX (fatal).
constexpr NTSTATUS STATUS_VLX_IOPX_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC7D20008);
// A transport refuses because it is halted.
constexpr NTSTATUS STATUS_VLX_IOPX_TRANSPORT_HALTED = static_cast<NTSTATUS>(0xC7D2000A);
// A transport's reallocation gave its buffer up and leaves the work to the monitor.
constexpr NTSTATUS STATUS_VLX_IOPX_LEFT_TO_MONITOR = static_cast<NTSTATUS>(0x87D2000E);
// A ZIC card configured for another IOP (refused registration; also the event, with the card's
// IOP number and this IOP's number).
constexpr NTSTATUS STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH = static_cast<NTSTATUS>(0xC7D40030);

// ---- Facility 2002, 2004 and 2025, IOPX send and receive, the dispatcher, loopback -------------

// No transport routes the packet's node (also the loopback transport's answer for a packet that
// is not for its own IOP).
constexpr NTSTATUS STATUS_VLX_IOPX_NO_ROUTE = static_cast<NTSTATUS>(0xC7D20004);
// A transport failed to send a packet (fatal).
constexpr NTSTATUS STATUS_VLX_IOPX_SEND_FAILED = static_cast<NTSTATUS>(0xC7D20009);
// Event: a packet of a kind the monitor does not take (value: the kind; dump: source node,
// header length).
constexpr NTSTATUS STATUS_VLX_MON_INVALID_PACKET_KIND = static_cast<NTSTATUS>(0xC7D40011);
// Event: a packet of a kind above every known kind (same values).
constexpr NTSTATUS STATUS_VLX_MON_UNKNOWN_PACKET_KIND = static_cast<NTSTATUS>(0xC7D40012);
// A received packet names a source node that no transport can deliver from (fatal).
constexpr NTSTATUS STATUS_VLX_MON_INVALID_SOURCE_NODE = static_cast<NTSTATUS>(0x87D40032);
// The loopback transport found no memory for a tack (fatal).
constexpr NTSTATUS STATUS_VLX_LCX_NO_TACK_MEMORY = static_cast<NTSTATUS>(0xC7E90001);

// ---- Facility 2000, 2004 and 2028, SCP parameters and persisted element states -----------------

// An element, or an interconnect type, that the SCP's state code does not know (stop of the IOP).
constexpr NTSTATUS STATUS_VLX_SCP_UNKNOWN_ELEMENT = 0x47D00017;
// Event: CePlatformName or CePlatformInitModule16 is missing or unusable; the monitor does not start.
constexpr NTSTATUS STATUS_VLX_SCP_NO_CE_PLATFORM_NAMES = static_cast<NTSTATUS>(0xC7D400C0);
// An internal error of the SCP or one of its protocols (stop of the IOP).
constexpr NTSTATUS STATUS_VLX_SCP_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC7EC0015);

// ---- Facility 2004 and 2024, SCP control messages ---------------------------------------------

// Event and fault report: a control message from the peer IOP that no run expects (argument: the
// peer's IOP number; dump: the message code).
constexpr NTSTATUS STATUS_VLX_MON_INVALID_IOP_MESSAGE = static_cast<NTSTATUS>(0xC7D40007);
// The fault handler's answer to a counted event: its threshold is exceeded.
constexpr NTSTATUS STATUS_VLX_FH_THRESHOLD_EXCEEDED = static_cast<NTSTATUS>(0xC7E80005);

// ---- Facility 2002, 2004 and 2028, the SCP control thread's state machine ----------------------

// A send's answer: no route to the node is available at the moment.
constexpr NTSTATUS STATUS_VLX_IOPX_ROUTE_UNAVAILABLE = static_cast<NTSTATUS>(0x87D20006);
// Status message to the peer IOP: a protocol runs, or a restart interval has not passed; the
// peer tries again later.
constexpr NTSTATUS STATUS_VLX_SCP_PROTOCOL_BUSY = static_cast<NTSTATUS>(0x87D4001F);
// Status message to the peer IOP (and its event there): this IOP is Ready with IopAutoInit 0 and
// refuses to initialise with it.
constexpr NTSTATUS STATUS_VLX_SCP_IOP_INIT_REFUSED = static_cast<NTSTATUS>(0x87D4003C);
// Event: IopInitInterval passed with this IOP Ready and no usable link to the peer (argument:
// the peer's IOP number).
constexpr NTSTATUS STATUS_VLX_SCP_PEER_IOP_NOT_REACHED = static_cast<NTSTATUS>(0x87D40006);
// Events repeated while this IOP waits in Shutdown for the operator: shut down and restart it
// (kind 1), shut it down for good (kind 2) (dump: IopShutdownRequestInterval).
constexpr NTSTATUS STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST = static_cast<NTSTATUS>(0x87D4001A);
constexpr NTSTATUS STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST_NO_RESTART = static_cast<NTSTATUS>(0x87D400AE);
// An interconnect type, or a CE waiting to join, that the SCP's link or CE code cannot serve
// (stop of the IOP).
constexpr NTSTATUS STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT = static_cast<NTSTATUS>(0xC7D40051);
// A send of the SCP or one of its protocols answered what no send should (stop of the IOP).
constexpr NTSTATUS STATUS_VLX_SCP_UNEXPECTED_SEND_STATUS = static_cast<NTSTATUS>(0xC7EC0012);

// ---- Facility 2004 and 2028, the management service --------------------------------------------

// A peer's acknowledgement of a remove-IOP message: the IOP to remove is the active IOP and the
// sender is not; nothing was removed (also the event the removing IOP posts).
constexpr NTSTATUS STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL = static_cast<NTSTATUS>(0x87D40082);
// Completion of a removal sent to the peer IOP that the peer never acknowledged (the send failed
// or no acknowledgement came in time): the peer has not acted.
constexpr NTSTATUS STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED = static_cast<NTSTATUS>(0xC7D400F0);
// Parameter of the fault report for a CSI link report the receiver does not accept.
constexpr NTSTATUS STATUS_VLX_SCP_CSI_REPORT_REFUSED = 0x47EC0009;
// A malformed or unexpected management message from the peer IOP (fault report).
constexpr NTSTATUS STATUS_VLX_SCP_BAD_MANAGEMENT_MESSAGE = static_cast<NTSTATUS>(0xC7EC0014);

// ---- Facility 2004, the SCP control thread's start-up wait -------------------------------------

// Event: the NOVLX boot option keeps this IOP offline (argument: the IOP number).
constexpr NTSTATUS STATUS_VLX_SCP_NOVLX_OFFLINE = static_cast<NTSTATUS>(0x87D4004D);
// Events: the start-up wait timed out and this transport has not registered with IOPX.
constexpr NTSTATUS STATUS_VLX_SCP_NO_ZIC_TRANSPORT = static_cast<NTSTATUS>(0x87D400A0);
constexpr NTSTATUS STATUS_VLX_SCP_NO_ETHERNET_TRANSPORT = static_cast<NTSTATUS>(0x87D400A1);
constexpr NTSTATUS STATUS_VLX_SCP_NO_DATAGRAM_DRIVER = static_cast<NTSTATUS>(0x87D400A2);
// Event: the start-up wait timed out with every transport registered but a node the system needs
// not reachable (dump: per node, present in bit 0 and the element id in the high half, for the
// own IOP, the peer IOP, CE1 and CE2).
constexpr NTSTATUS STATUS_VLX_SCP_NODES_UNREACHABLE = static_cast<NTSTATUS>(0xC7D40017);

// ---- Facility 2001 and 2004, the SCP's services to other drivers --------------------------------

// The DSL registered with the SCP a second time (stop of the IOP).
constexpr NTSTATUS STATUS_VLX_SCP_DSL_REGISTERED_TWICE = static_cast<NTSTATUS>(0xC7D10001);
// Event: this IOP is shutting down with the system (argument: the IOP number).
constexpr NTSTATUS STATUS_VLX_SCP_IOP_SHUTTING_DOWN = static_cast<NTSTATUS>(0x87D4003D);
// Event: no IOP has a boot device that can serve a CE boot; the running CEs were removed.
constexpr NTSTATUS STATUS_VLX_SCP_BOOT_DEVICES_LOST = static_cast<NTSTATUS>(0xC7D40073);

// ---- Facility 2000, 2004 and 2028, the SCP's work for the CEs -------------------------------------

// Common codes: the status a CE's diagnostic report gives for a test it could not run (shown as
// "N"); no CE is active; the own IOP is not active (ends of the urgent exchange).
constexpr NTSTATUS STATUS_VLX_DIAG_NOT_AVAILABLE = static_cast<NTSTATUS>(0xC7D00005);
constexpr NTSTATUS STATUS_VLX_NO_ACTIVE_CE = static_cast<NTSTATUS>(0xC7D00006);
constexpr NTSTATUS STATUS_VLX_NOT_ACTIVE = static_cast<NTSTATUS>(0xC7D00007);
// A CE failed to keep its word: ready but never booted, silent, or its urgent answer missing
// (first word of a CE communication failure report).
constexpr NTSTATUS STATUS_VLX_SCP_CE_NOT_RESPONDING = static_cast<NTSTATUS>(0xC7EC0010);
constexpr NTSTATUS STATUS_VLX_SCP_CE_URGENT_SEND_FAILED = static_cast<NTSTATUS>(0xC7EC0017);
// Event and report word: node-5 traffic while no CE is active exceeded its threshold (dump: 5,
// the message code).
constexpr NTSTATUS STATUS_VLX_SCP_INVALID_ACTIVE_CE_PACKETS = static_cast<NTSTATUS>(0xC7D4005C);
// Events of the CE operating system's end: it stopped (format 1 on the non-active IOP); the CE
// chosen for removal afterwards (argument: the CE).
constexpr NTSTATUS STATUS_VLX_SCP_CE_OS_STOPPED = static_cast<NTSTATUS>(0x87D40079);
constexpr NTSTATUS STATUS_VLX_SCP_CE_OS_STOPPED_REMOVING_CE = static_cast<NTSTATUS>(0x87D4007A);
// Report word: a CE stays Offline with its CSI link Online (second word: the timeout in seconds).
constexpr NTSTATUS STATUS_VLX_SCP_CE_READY_TIMEOUT = static_cast<NTSTATUS>(0xC7D40096);
// Urgent exchange: the ZIC adapter shows its fault condition; the peer's answer was not a
// keep-alive (report parameter 29); no answer in time (parameter IopSynchEventTimer << 16 | 30).
constexpr NTSTATUS STATUS_VLX_SCP_URGENT_ADAPTER_FAULT = static_cast<NTSTATUS>(0xC7D40097);
constexpr NTSTATUS STATUS_VLX_SCP_URGENT_BAD_ANSWER = static_cast<NTSTATUS>(0xC7D40099);
constexpr NTSTATUS STATUS_VLX_SCP_URGENT_NO_ANSWER = static_cast<NTSTATUS>(0xC7D4009A);
// Event: a CE reported itself ready and became Ready (argument: the CE).
constexpr NTSTATUS STATUS_VLX_SCP_CE_READY = 0x47D4009B;
// Event: a CE-ready report of a version this IOP does not take (argument: the CE; dump: the
// version expected, the version received). The report word of its CE communication failure is
// the invalid-packet code.
constexpr NTSTATUS STATUS_VLX_SCP_CE_READY_BAD_VERSION = static_cast<NTSTATUS>(0xC7D400BD);
constexpr NTSTATUS STATUS_VLX_SCP_CE_READY_REFUSED_WORD = STATUS_VLX_MON_INVALID_PACKET_KIND;
// Events of a CE's diagnostic report: all values zero; values without a third; values with a
// third; and the report of a status of I/O failure (argument: the CE; dump: values and status).
constexpr NTSTATUS STATUS_VLX_SCP_CE_DIAG_EMPTY = static_cast<NTSTATUS>(0x87D400D4);
constexpr NTSTATUS STATUS_VLX_SCP_CE_DIAG_WARNING = static_cast<NTSTATUS>(0x87D400D5);
constexpr NTSTATUS STATUS_VLX_SCP_CE_DIAG_INFORMATION = 0x47D400D6;
constexpr NTSTATUS STATUS_VLX_SCP_CE_DIAG_IO_FAILURE = static_cast<NTSTATUS>(0x87D400D7);
