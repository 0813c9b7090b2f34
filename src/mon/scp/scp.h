// The SCP's state on one IOP: the SCP block of settings and working words, the CE platform names,
// the product version record, and the routines that read and persist them.
#pragma once

#include <initializer_list>
#include <type_traits>

#include "include/version.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

// Source file names the SCP's fatal reports carry.
#define SCP_SRC_PARAM "src\\mon\\scpparam"
#define SCP_SRC "src\\mon\\scp"

// Word positions in the SCP block. The block travels to the peer IOP whole, so the positions are
// part of that message's format. Words without a name here are working words of the CE boot,
// CE synchronisation and removal code (13, 22-27, 37, 39, 42-44, 59-63).
enum ScpWord : ULONG {
    SCPW_IopAutoStart = 0,
    SCPW_IopAutoInitWorking = 1,  // working copy of IopAutoInit, renewed by every state step
    SCPW_IopAutoInit = 2,
    SCPW_Ce1AutoBoot = 3,
    SCPW_Ce2AutoBoot = 4,
    SCPW_Ce3AutoBoot = 5,
    SCPW_Ce1AutoSynch = 6,
    SCPW_Ce2AutoSynch = 7,
    SCPW_Ce3AutoSynch = 8,
    SCPW_IopInitTimers = 9,
    SCPW_IopJoinTimers = 10,
    SCPW_CeBootTimers = 11,
    SCPW_CeSynchTimers = 12,
    SCPW_ActiveIopTimeStampLow = 14,
    SCPW_ActiveIopTimeStampHigh = 15,
    SCPW_LastTimeStampTime = 16,  // u64, words 16-17
    SCPW_IopResetBreakpoint = 18,
    SCPW_IopShutdownBreakpoint = 19,
    SCPW_Iop1BootDeviceState = 20,
    SCPW_Iop2BootDeviceState = 21,
    SCPW_SavedOwnState = 28,
    SCPW_SavedPeerState = 29,
    SCPW_InitOpened = 30,  // low byte
    SCPW_MultiBootFlag = 31,
    SCPW_PingPongSynch = 32,
    SCPW_TODEventFlag = 33,
    SCPW_IopRemovalTime = 34,  // u64, words 34-35
    SCPW_Int16BootFlag = 36,
    SCPW_PendingCeShutdownKind = 38,
    SCPW_CeOsStopTime = 40,  // u64, words 40-41
    SCPW_IopShutdownRequestInterval = 45,
    SCPW_NextShutdownRequestTime = 46,  // u64, words 46-47
    SCPW_ShutdownKind = 48,
    SCPW_VsmServiceActive = 49,  // low byte
    SCPW_RequestNakRetryLimit = 50,
    SCPW_CeWork51 = 51,  // working word of the CE code; its low byte starts at 1
    SCPW_DelayCeSynch = 52,
    SCPW_CeCpuSpeedTolerance = 53,
    SCPW_DisableCeSynchTimeout = 54,
    SCPW_DeconfigCeBias = 55,
    SCPW_TakeoverIopId = 56,  // changed by interlocked exchange only
    SCPW_CeBootTimeStampFlag = 57,
    SCPW_CeSynchTimeStampFlag = 58,
    SCPW_GenerateCeVsmServiceEvent = 64,
    SCPW_ClsMode = 65,
    SCPW_IlsOverride = 66,
    SCPW_CeActivityTimer = 67,
    SCPW_CeDumpCeActivityTimer = 68,
    SCPW_IopJoinIopMessageTimer = 69,
    SCPW_IopJoinClientInitInterval = 70,
    SCPW_IopInitIopMessageTimer = 71,
    SCPW_IopInitInterval = 72,
    SCPW_IopStartupWaitInterval = 73,
    SCPW_IopInitRetryInterval = 74,
    SCPW_CeBootIopMessageTimer = 75,
    SCPW_CeBootIopKeepaliveInterval = 76,
    SCPW_CeBootCeMessageTimer = 77,
    SCPW_CeInstallCeMessageTimer = 78,
    SCPW_CeMultiBootWaitInterval = 79,
    SCPW_CeBootRequestTimer = 80,
    SCPW_CexControlMessageTimer = 81,
    SCPW_CeSynchCeMessageTimer = 82,
    SCPW_CeSynchIopMessageTimer = 83,
    SCPW_CeSynchIopKeepaliveInterval = 84,
    SCPW_CeSynchSynchDoneTimer = 85,
    SCPW_CexControlSynchMessageTimer = 86,
    SCPW_CeEchoSynchResponseTimer = 87,
    SCPW_ManagementThreadWakeupInterval = 88,
    SCPW_VsmThreadWakeupInterval = 89,
    SCPW_ManagementAckTimer = 90,
    SCPW_ControlThreadWakeupInterval = 91,
    SCPW_ActiveIopTimeStampInterval = 92,
    SCPW_BootDriverBiosResponseTimer = 93,
    SCPW_LocalIopResetWaitInterval = 94,
    SCPW_IopTimeOfDayTolerance = 95,
    SCPW_IopTimeStampInterval = 96,
    SCPW_IopRestartInterval = 97,
    SCPW_TosShutdownIopRestartInterval = 98,
    SCPW_TosShutdownTimer = 99,
    SCPW_RequestNakWaitInterval = 100,
    SCPW_CeVsmServiceTimeoutInterval = 101,
    SCPW_SynchDeferredWaitTime = 102,
    SCPW_CeReadyTimeoutInterval = 103,
    SCPW_CeInterconnectDelay = 104,
    SCPW_IopSynchEventTimer = 105,
    SCPW_IopSynchExecResponseTimer = 106,
    SCPW_IopJoinWaitDelay = 107,
    SCPW_TODChangeInProgressTimeout = 108,
    SCPW_CeRemovalDelay = 109,
    SCPW_IopXmitCompletionTimer = 110,
    SCPW_DeepFreezeTimer = 111,
    SCPW_DeepFreezeTimerSynch = 112,
    SCPW_ZicIntStatusUpdateInterval = 113,
    SCPW_CeResetDelay = 114,
    // How many boots in a row a CE may fail before the boot leaves it Faulted (0: no limit). The
    // peer does not read this word: the IOP that leads a boot decides and tells the peer.
    SCPW_CeBootFailureLimit = 133,
    // Persisted element states: CE1-CE3, IOP1-IOP3, CSI11-CSI33 (IOP digit first), IL12, IL13, IL23.
    SCPW_Ce1State = 115,
    SCPW_Iop1State = 118,
    SCPW_Csi11State = 121,
    SCPW_Il12State = 130,
    SCPW_Il23State = 132,
};

constexpr int kScpBlockWords = 134;
constexpr int kScpSettingCount = 100;
constexpr int kScpPersistedElementCount = 18;

// The states an element is persisted in; a stored value outside them is repaired to Offline.
constexpr ULONG SCP_ELEMENT_FAULTED = 1;
constexpr ULONG SCP_ELEMENT_DISABLED = 2;
constexpr ULONG SCP_ELEMENT_OFFLINE = 3;

// Sizes of the CE platform name buffers: each holds a counted string of at most 132 bytes
// (terminator included) in a zero-filled buffer of 264 bytes, which the IOP initialisation
// message carries whole.
constexpr USHORT kScpPlatformBufferBytes = 264;
constexpr USHORT kScpPlatformStringBytes = 132;

// The SCP's data on one IOP.
struct ScpState : platform::ImageData {
    bool initialized = false;
    ULONG block[kScpBlockWords]{};

    // CE platform names, from pool, kept for the life of the driver once read.
    UNICODE_STRING cePlatformName{};        // the CePlatformName value
    UNICODE_STRING cePlatformModulePath{};  // "\SystemRoot\System32\" + CePlatformInitModule16

    // The installed product's version: component 261, "Corvantis"; read when its major byte is not 0.
    ComponentVersionRecord productVersion{};

    // Identity words, set once by the SCP's start.
    ULONG ownIopId = 0;
    ULONG peerIopId = 0;
    ULONG activeIopId = 0;    // the own id at start; moved by IOP initialisation and removals
    LONGLONG oneSecond = 0;  // relative interval of one second, in 100-ns units (negative)

    // The control thread's start-up wait.
    KPRIORITY controlThreadPriority = 0;  // what the thread runs at after its start
    ULONGLONG startupDeadlineTicks = 0;
    ULONG startupPasses = 0;
    bool timedOutPassDone = false;   // the one pass that posts the readiness failures has run
    bool noVlxReported = false;      // event and OfflineMode = 1, once
    bool onlineModeWritten = false;  // OfflineMode = 0, once
    bool startupComplete = false;

    // Runs of the state step and the active loop, for the operator's and the tests' view.
    ULONG stateStepRuns = 0;
    ULONG activeLoopRuns = 0;

    // The SCP spin lock and the element-operation fast mutex: second and first in the monitor's
    // lock order (mon/mon.h). Code that needs the SCP spin lock and synchronisation with the
    // transport takes the lock first; nothing synchronised takes it.
    KSPIN_LOCK lock = 0;
    FAST_MUTEX elementOperationMutex{};

    ULONG& Word(ScpWord word) { return block[word]; }
};

ScpState& Scp();

// SCP start, run once by the monitor's start-up: block, settings, CE platform names, persisted
// element states, CLS mode, the SCP locks; then identity words, the monitor's boot driver, the
// management service and the control thread (Scp_StartControl). A second call stops the IOP.
NTSTATUS Scp_Initialize();

// The settings query of Brenmoor\SCP: every setting preset to its default, then read; a missing
// key or a value of another type than REG_DWORD leaves the default.
NTSTATUS Scp_ReadSettings();
// Reads CePlatformName and CePlatformInitModule16; a missing or unusable one posts the event and
// answers STATUS_UNSUCCESSFUL.
NTSTATUS Scp_ReadPlatformNames();
// Sets the element-state table from the persisted states of the elements OvixType declares;
// a stored value outside Faulted..Offline becomes Offline and is written back.
void Scp_LoadElementStates();

// Persist an element's current state (from the element-state table) to its registry value and
// its word of the SCP block. The plain forms run synchronised with the transport themselves; the
// Synch forms are for callers that already are. An element the routine does not know stops the IOP.
void Scp_StoreCeState(ULONG ce);
void Scp_StoreIopState(ULONG iop);
void Scp_StoreLinkState(ULONG link);
void Scp_StoreCeStateSynch(ULONG ce);
void Scp_StoreIopStateSynch(ULONG iop);
void Scp_StoreLinkStateSynch(ULONG link);

// Fills the product version record from SOFTWARE\Brenmoor\Corvantis\CurrentSetup, or clears its
// stamp when the installed version cannot be read. Called until the record reads as read.
void Scp_ReadProductVersion();
BOOLEAN Scp_ProductVersionRead();

// ---- The SCP control thread -----------------------------------------------------------------

// The thread part of the SCP's start, after the settings: identity words and protocol flags, the
// monitor's own boot driver, the management service, then the control thread. A thread that
// cannot be created stops the IOP.
NTSTATUS Scp_StartControl();

// The control thread: priority, the system-management provider's registration (MonVsm_Register;
// FALSE stops the IOP), the start-up wait, then the state step
// and the active loop for ever.
void Scp_ControlThread(PVOID context);

// One pass of the start-up wait; true when the IOP may come into service.
BOOLEAN Scp_StartupPass(ULONGLONG nowTicks);

// Readiness of the nodes and transports the IOP needs, by OvixType. `timedOut` posts, once, what
// is missing. OvixType 3 is never ready; a type the SCP does not know stops the IOP.
BOOLEAN Scp_CheckStartupReady(BOOLEAN timedOut);
// The ZIC transport, the Ethernet transport and the datagram driver have registered; with
// `postEvents`, an event for each that has not.
BOOLEAN Scp_CheckTransports(BOOLEAN postEvents);

// The active IOP's id as the SCP holds it (the own id from the SCP's start).
ULONG Scp_GetActiveIopId();

// Seconds of a setting as interrupt ticks.
ULONGLONG Scp_SecondsToTicks(ULONG seconds);

// ---- Helpers shared by the SCP's modules ----------------------------------------------------------

// The kernel's interrupt tick count.
ULONGLONG Scp_TickNow();
// Milliseconds of a setting as interrupt ticks.
ULONGLONG Scp_MillisecondsToTicks(ULONG milliseconds);
// An event record: code, format word, arguments 1 and 2, and at most four data words.
MonitorEventRecord Scp_Event(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0,
                             std::initializer_list<ULONG> data = {});
// An SCP event (a type-4 management request); a submission failure stops the IOP (component 18,
// 0xC7D4000F) with the caller's line.
void Scp_QueueEventOrStop(const MonitorEventRecord& record, ULONG line);
// The same for a caller synchronised with the transport: a reserved request, skipped when none is
// free; a submission failure stops the IOP with the caller's line and source file.
void Scp_QueueEventSynchOrStop(const MonitorEventRecord& record, ULONG line, const char* sourceFile);
// The same with only the code, the format word and argument 1.
void Scp_PostEvent(NTSTATUS code, ULONG format, ULONG value1, ULONG line);
// The same with argument 2 and up to three dump words.
void Scp_PostEventWords(NTSTATUS code, ULONG format, ULONG value1, ULONG value2, ULONG dump1, ULONG dump2,
                        ULONG dump3, ULONG line);
// Runs body synchronised with the transport. A body that answers BOOLEAN gives its answer; one that
// answers nothing gives TRUE.
template <typename F>
BOOLEAN Scp_RunSynchronized(F&& body) {
    using Body = std::remove_reference_t<F>;
    return Iopx_RunSynchronized(
        [](PVOID argument) -> BOOLEAN {
            Body& run = *static_cast<Body*>(argument);
            if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
                run();
                return TRUE;
            } else {
                return run();
            }
        },
        &body);
}
// Waits on the SCP wake-up event for at most ControlThreadWakeupInterval seconds (one second when
// that is 0), then clears it.
void Scp_WaitOnWakeEvent();
// The link between the own IOP and a CE (1-3) or another IOP (17-19); any other element stops the
// IOP (component 25, 0xC7EC0015).
ULONG Scp_GetLinkId(ULONG elementId);
// The own IOP's number (1, 2, 3) as events show it.
ULONG Scp_OwnIopNumber();

// ---- What the other modules call ----------------------------------------------------------------

struct IopPacketDescriptor;
struct CsiLinkReport;

// The dispatcher hands over every kind-4 and kind-5 packet from nodes 1-5 and 17-21; the SCP owns
// it from then on. Runs at the dispatcher's level. A kind-4 code 45 goes to the urgent DPC (and is
// dropped while an earlier one still waits there); kind-5 codes 49 and 58 of the CE pair go to
// the CE DPC; everything else from a node with a queue goes to that queue (scpmsg.cpp).
void Scp_QueueControlMessage(IopPacketDescriptor* packet);
// Queues an event through the management service: allocated at passive level, from the reserve
// list above it (the caller must not be synchronised already; ScpMgmt_QueueEventSynch is for
// those that are). An empty reserve list skips the event. Answers the submission's status
// (scpmgmnt.cpp).
NTSTATUS ScpMgmt_QueueEvent(const MonitorEventRecord& record);
// A CSI link report as a reserved type-3 management request, for a caller synchronised with the
// transports; skipped when no reserved request is free. Answers the submission's status.
NTSTATUS ScpMgmt_SubmitCsiLinkReportSynch(const CsiLinkReport& report);

