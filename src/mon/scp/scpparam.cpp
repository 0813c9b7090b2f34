// SCP start: the SCP block and its settings, the CE platform names, the persisted element states
// and their store routines, and the installed product's version record.
#include <cstring>
#include <iterator>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"

namespace {

// Tag for the three pool buffers that Scp_ReadPlatformNames allocates.
constexpr ULONG kMonPoolTag = PoolTag("Mon_");
constexpr ULONG kScpComponent = 25;
// Used in place of the SCP's own component number when the registry write of an element state
// fails; the other bug checks here report kScpComponent.
constexpr ULONG kMonitorComponent = 18;

// The SCP key, relative to SYSTEM\CurrentControlSet\Control and absolute.
constexpr const WCHAR* kScpKey = u"Brenmoor\\SCP";
// Must name the same key as kScpKey: the settings and element states go through the relative form,
// the platform names through this one.
constexpr const WCHAR* kScpKeyAbsolute = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Brenmoor\\SCP";
constexpr const WCHAR* kProductKey = u"\\Registry\\Machine\\Software\\Brenmoor\\Corvantis";
// The trailing backslash is needed because the module name is appended directly, with no separator
// added. The text is 21 characters, 42 bytes, so with a module name of at most 40 bytes the path
// needs up to 82 bytes.
constexpr const WCHAR* kModuleDirectory = u"\\SystemRoot\\System32\\";
// CePlatformInitModule16 is read into an 80-byte work buffer, at most 40 bytes of it.
constexpr ULONG kModuleWorkBytes = 80;
// Becomes the MaximumLength of the counted string over the work buffer, so it bounds what the
// registry query may copy there.
constexpr USHORT kModuleNameBytes = 40;

// One row of the settings table. All rows are DWORDs; the order is the query's order.
struct ScpSettingRow {
    const WCHAR* name;
    // Index into the SCP block. Two rows may read the same registry value into different words, as
    // the two IopAutoInit rows do.
    ScpWord word;
    // Serves as the preset of the block word and also as the default data handed to the registry
    // query, so it must stay in static storage.
    ULONG defaultValue;
};

// The array takes its size from its rows, so the assertion after it catches a row added or dropped
// without a matching change of kScpSettingCount. The last 18 rows read the persisted element
// states into words 115 to 132, and kPersisted must agree with them.
constexpr ScpSettingRow kSettings[] = {
    {u"IopAutoStart", SCPW_IopAutoStart, 0},
    {u"IopAutoInit", SCPW_IopAutoInit, 1},
    {u"IopAutoInit", SCPW_IopAutoInitWorking, 1},
    {u"Ce1AutoBoot", SCPW_Ce1AutoBoot, 1},
    {u"Ce2AutoBoot", SCPW_Ce2AutoBoot, 1},
    {u"Ce3AutoBoot", SCPW_Ce3AutoBoot, 1},
    {u"Ce1AutoSynch", SCPW_Ce1AutoSynch, 1},
    {u"Ce2AutoSynch", SCPW_Ce2AutoSynch, 1},
    {u"Ce3AutoSynch", SCPW_Ce3AutoSynch, 1},
    {u"IopInitTimers", SCPW_IopInitTimers, 1},
    {u"IopJoinTimers", SCPW_IopJoinTimers, 1},
    {u"CeBootTimers", SCPW_CeBootTimers, 1},
    {u"CeSynchTimers", SCPW_CeSynchTimers, 1},
    {u"ActiveIopTimeStamp.LowPart", SCPW_ActiveIopTimeStampLow, 0},
    {u"ActiveIopTimeStamp.HighPart", SCPW_ActiveIopTimeStampHigh, 0},
    {u"IopResetBreakpoint", SCPW_IopResetBreakpoint, 0},
    {u"IopShutdownBreakpoint", SCPW_IopShutdownBreakpoint, 0},
    {u"Iop1BootDeviceState", SCPW_Iop1BootDeviceState, 1},
    {u"Iop2BootDeviceState", SCPW_Iop2BootDeviceState, 1},
    {u"TODEventFlag", SCPW_TODEventFlag, 0},
    {u"MultiBootFlag", SCPW_MultiBootFlag, 0},
    {u"PingPongSynch", SCPW_PingPongSynch, 0},
    {u"RequestNakRetryLimit", SCPW_RequestNakRetryLimit, 5},
    {u"Int16BootFlag", SCPW_Int16BootFlag, 1},
    {u"DisableCeSynchTimeout", SCPW_DisableCeSynchTimeout, 0},
    {u"DelayCeSynch", SCPW_DelayCeSynch, 1},
    {u"CeCpuSpeedTolerance", SCPW_CeCpuSpeedTolerance, 10},
    {u"DeconfigCeBias", SCPW_DeconfigCeBias, 1},
    {u"CeBootTimeStampFlag", SCPW_CeBootTimeStampFlag, 0},
    {u"CeSynchTimeStampFlag", SCPW_CeSynchTimeStampFlag, 1},
    {u"GenerateCeVsmServiceEvent", SCPW_GenerateCeVsmServiceEvent, 0},
    {u"IlsOverride", SCPW_IlsOverride, 0},
    {u"CeActivityTimer", SCPW_CeActivityTimer, 4000},
    {u"CeDumpCeActivityTimer", SCPW_CeDumpCeActivityTimer, 15000},
    {u"IopJoinIopMessageTimer", SCPW_IopJoinIopMessageTimer, 30},
    {u"IopJoinClientInitInterval", SCPW_IopJoinClientInitInterval, 30},
    {u"IopInitIopMessageTimer", SCPW_IopInitIopMessageTimer, 15},
    {u"IopInitInterval", SCPW_IopInitInterval, 120},
    {u"IopStartupWaitInterval", SCPW_IopStartupWaitInterval, 120},
    {u"IopInitRetryInterval", SCPW_IopInitRetryInterval, 5},
    {u"CeBootIopMessageTimer", SCPW_CeBootIopMessageTimer, 15},
    {u"CeBootIopKeepaliveInterval", SCPW_CeBootIopKeepaliveInterval, 5},
    {u"CeBootCeMessageTimer", SCPW_CeBootCeMessageTimer, 25},
    {u"CeInstallCeMessageTimer", SCPW_CeInstallCeMessageTimer, 120},
    {u"CeMultiBootWaitInterval", SCPW_CeMultiBootWaitInterval, 30},
    {u"CeBootRequestTimer", SCPW_CeBootRequestTimer, 5},
    {u"CeSynchCeMessageTimer", SCPW_CeSynchCeMessageTimer, 3},
    {u"CeSynchIopMessageTimer", SCPW_CeSynchIopMessageTimer, 15},
    {u"CeSynchIopKeepaliveInterval", SCPW_CeSynchIopKeepaliveInterval, 5},
    {u"CeSynchSynchDoneTimer", SCPW_CeSynchSynchDoneTimer, 5},
    {u"CexControlMessageTimer", SCPW_CexControlMessageTimer, 2},
    {u"CexControlSynchMessageTimer", SCPW_CexControlSynchMessageTimer, 2000},
    {u"CeEchoSynchResponseTimer", SCPW_CeEchoSynchResponseTimer, 2000},
    {u"ManagementThreadWakeupInterval", SCPW_ManagementThreadWakeupInterval, 1},
    {u"VsmThreadWakeupInterval", SCPW_VsmThreadWakeupInterval, 1},
    {u"ManagementAckTimer", SCPW_ManagementAckTimer, 15},
    {u"ControlThreadWakeupInterval", SCPW_ControlThreadWakeupInterval, 1},
    {u"ActiveIopTimeStampInterval", SCPW_ActiveIopTimeStampInterval, 60},
    {u"BootDriverBiosResponseTimer", SCPW_BootDriverBiosResponseTimer, 10},
    {u"LocalIopResetWaitInterval", SCPW_LocalIopResetWaitInterval, 20},
    {u"IopTimeOfDayTolerance", SCPW_IopTimeOfDayTolerance, 500},
    {u"IopTimeStampInterval", SCPW_IopTimeStampInterval, 60},
    {u"IopRestartInterval", SCPW_IopRestartInterval, 30},
    {u"TosShutdownIopRestartInterval", SCPW_TosShutdownIopRestartInterval, 20},
    {u"TosShutdownTimer", SCPW_TosShutdownTimer, 900},
    {u"RequestNakWaitInterval", SCPW_RequestNakWaitInterval, 2},
    {u"CeVsmServiceTimeoutInterval", SCPW_CeVsmServiceTimeoutInterval, 240},
    {u"SynchDeferredWaitTime", SCPW_SynchDeferredWaitTime, 300},
    {u"CeReadyTimeoutInterval", SCPW_CeReadyTimeoutInterval, 15},
    {u"CeInterconnectDelay", SCPW_CeInterconnectDelay, 3},
    {u"IopSynchEventTimer", SCPW_IopSynchEventTimer, 3000},
    {u"IopSynchExecResponseTimer", SCPW_IopSynchExecResponseTimer, 1500},
    {u"IopJoinWaitDelay", SCPW_IopJoinWaitDelay, 5},
    {u"TODChangeInProgressTimeout", SCPW_TODChangeInProgressTimeout, 20},
    {u"CeRemovalDelay", SCPW_CeRemovalDelay, 200},
    {u"IopXmitCompletionTimer", SCPW_IopXmitCompletionTimer, 25},
    {u"IopShutdownRequestInterval", SCPW_IopShutdownRequestInterval, 300},
    {u"DeepFreezeTimer", SCPW_DeepFreezeTimer, 2000},
    {u"DeepFreezeTimerSynch", SCPW_DeepFreezeTimerSynch, 1000},
    {u"ZicIntStatusUpdateInterval", SCPW_ZicIntStatusUpdateInterval, 1},
    {u"CeResetDelay", SCPW_CeResetDelay, 20},
    {u"CeBootFailureLimit", SCPW_CeBootFailureLimit, 3},
    {u"CE1.state", static_cast<ScpWord>(115), SCP_ELEMENT_OFFLINE},
    {u"CE2.state", static_cast<ScpWord>(116), SCP_ELEMENT_OFFLINE},
    {u"CE3.state", static_cast<ScpWord>(117), SCP_ELEMENT_OFFLINE},
    {u"IOP1.state", static_cast<ScpWord>(118), SCP_ELEMENT_OFFLINE},
    {u"IOP2.state", static_cast<ScpWord>(119), SCP_ELEMENT_OFFLINE},
    {u"IOP3.state", static_cast<ScpWord>(120), SCP_ELEMENT_OFFLINE},
    {u"CSI11.state", static_cast<ScpWord>(121), SCP_ELEMENT_OFFLINE},
    {u"CSI12.state", static_cast<ScpWord>(122), SCP_ELEMENT_OFFLINE},
    {u"CSI13.state", static_cast<ScpWord>(123), SCP_ELEMENT_OFFLINE},
    {u"CSI21.state", static_cast<ScpWord>(124), SCP_ELEMENT_OFFLINE},
    {u"CSI22.state", static_cast<ScpWord>(125), SCP_ELEMENT_OFFLINE},
    {u"CSI23.state", static_cast<ScpWord>(126), SCP_ELEMENT_OFFLINE},
    {u"CSI31.state", static_cast<ScpWord>(127), SCP_ELEMENT_OFFLINE},
    {u"CSI32.state", static_cast<ScpWord>(128), SCP_ELEMENT_OFFLINE},
    {u"CSI33.state", static_cast<ScpWord>(129), SCP_ELEMENT_OFFLINE},
    {u"IL12.state", static_cast<ScpWord>(130), SCP_ELEMENT_OFFLINE},
    {u"IL13.state", static_cast<ScpWord>(131), SCP_ELEMENT_OFFLINE},
    {u"IL23.state", static_cast<ScpWord>(132), SCP_ELEMENT_OFFLINE},
};
// Scp_ReadSettings indexes this table up to kScpSettingCount, so a shorter table would be read
// past its end and a longer one would leave rows unread.
static_assert(sizeof kSettings / sizeof kSettings[0] == kScpSettingCount);

// The elements whose state is persisted, with their value names and block words.
struct PersistedElement {
    // The key FindPersisted searches by; the table is scanned in order and the first match wins.
    ULONG elementId;
    const WCHAR* valueName;
    // Block index that both the load at start and every later store use, so the block mirrors what
    // was last written to the registry.
    ULONG word;
};

// Pointers to these rows are passed to the synchronised store routine as its argument, which works
// because the table is static. Leaving out a row would leave a null valueName at the end, and the
// compile-time check below could not evaluate it.
constexpr PersistedElement kPersisted[kScpPersistedElementCount] = {
    {ELEMENT_ID_CE1, u"CE1.state", 115},   {ELEMENT_ID_CE2, u"CE2.state", 116},   {ELEMENT_ID_CE3, u"CE3.state", 117},
    {ELEMENT_ID_IOP1, u"IOP1.state", 118}, {ELEMENT_ID_IOP2, u"IOP2.state", 119}, {ELEMENT_ID_IOP3, u"IOP3.state", 120},
    {0x1101, u"CSI11.state", 121},         {0x1102, u"CSI12.state", 122},         {0x1103, u"CSI13.state", 123},
    {0x1201, u"CSI21.state", 124},         {0x1202, u"CSI22.state", 125},         {0x1203, u"CSI23.state", 126},
    {0x1301, u"CSI31.state", 127},         {0x1302, u"CSI32.state", 128},         {0x1303, u"CSI33.state", 129},
    {0x1112, u"IL12.state", 130},          {0x1113, u"IL13.state", 131},          {0x1213, u"IL23.state", 132},
};

// Compares two zero-terminated wide strings at compile time. The loop stops at the first
// difference or at the end of `a`, and the characters at that point decide: "CE1.state" against
// "CE1.stat" stops with 'e' against 0 and answers false.
constexpr bool SameName(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

// Each persisted element's value is read by the settings row of the same name into the same word.
constexpr bool PersistedRowsAgree() {
    // A row counts only when name, word and default all match. With no such row, a state written
    // by the store routines would not come back into the same word at the next start; a repeated
    // row is refused too.
    for (const PersistedElement& e : kPersisted) {
        int rows = 0;
        for (const ScpSettingRow& row : kSettings) {
            if (SameName(row.name, e.valueName) && row.word == e.word && row.defaultValue == SCP_ELEMENT_OFFLINE) ++rows;
        }
        if (rows != 1) return false;
    }
    return true;
}
// Makes any mismatch between the two tables a build error, so adding a persisted element means
// editing both tables.
static_assert(PersistedRowsAgree());

// The elements each interconnect type declares, in loading order.
constexpr ULONG kLoadType0[] = {ELEMENT_ID_CE1, ELEMENT_ID_IOP1, 0x1101};
// Each list starts with the whole of the one before it, giving 3, 6, 9 and 18 entries. Every id
// listed must have a row in kPersisted, or Scp_LoadElementStates stops with an internal error.
constexpr ULONG kLoadType1[] = {ELEMENT_ID_CE1, ELEMENT_ID_IOP1, 0x1101, ELEMENT_ID_IOP2, 0x1201, 0x1112};
constexpr ULONG kLoadType2[] = {ELEMENT_ID_CE1, ELEMENT_ID_IOP1, 0x1101, ELEMENT_ID_IOP2, 0x1201,
                                0x1112,         ELEMENT_ID_CE2,  0x1102, 0x1202};
// Holds all 18 persisted elements; the smaller types leave the states of their undeclared elements
// unapplied, though the settings query still reads them into the block.
constexpr ULONG kLoadType3[] = {ELEMENT_ID_CE1, ELEMENT_ID_IOP1, 0x1101, ELEMENT_ID_IOP2, 0x1201, 0x1112,
                                ELEMENT_ID_CE2, 0x1102,          0x1202, ELEMENT_ID_CE3,  ELEMENT_ID_IOP3,
                                0x1103,         0x1203,          0x1303, 0x1301,          0x1302, 0x1113, 0x1213};

// Answers a pointer into the static table, valid for the life of the image, or null for an id that
// is not persisted. Callers treat null as fatal.
const PersistedElement* FindPersisted(ULONG elementId) {
    for (const PersistedElement& e : kPersisted) {
        if (e.elementId == elementId) return &e;
    }
    return nullptr;
}

// Which store routine accepts which elements.
enum class ElementKind { Ce, Iop, Link };

// Keeps each public store routine to its own class of element: a CE id given to Scp_StoreIopState
// is refused even though kPersisted has a row for it.
bool KindAccepts(ElementKind kind, ULONG elementId) {
    switch (kind) {
        case ElementKind::Ce:
            return ElementIsCe(elementId);
        case ElementKind::Iop:
            return ElementIsIop(elementId);
        case ElementKind::Link:
            return ElementIsCeIopLink(elementId) || ElementIsIopLink(elementId);
    }
    // Reached only by a value outside the enumeration; it accepts nothing, so the caller ends in
    // its bug check.
    return false;
}

// A DWORD row keeps its preset default unless the value really is a DWORD.
NTSTATUS StoreDwordSetting(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // A value of another type or too short is skipped without an error, because a failing status
    // from a query routine would end the whole registry query and leave the later rows unread.
    if (valueType == REG_DWORD && valueLength >= sizeof(ULONG)) std::memcpy(entryContext, valueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// A version string's first two characters as a letter pair, first in the high byte.
NTSTATUS StoreLetterPair(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // The context must point to a USHORT that the caller has set to 0, since a value that is not
    // REG_SZ leaves it untouched and 0 is what marks the pair as unread.
    auto* pair = static_cast<USHORT*>(entryContext);
    if (valueType != REG_SZ) return STATUS_SUCCESS;
    const auto* text = static_cast<const WCHAR*>(valueData);
    // The length is in bytes and may be short or lack a terminator, so the character count guards
    // each access to the text.
    const ULONG chars = valueLength / sizeof(WCHAR);
    const UCHAR first = chars >= 1 ? static_cast<UCHAR>(text[0]) : 0;
    // Only the low byte of each character is kept. "AB" gives 0x4142, "A" gives 0x4100, and an
    // empty string gives 0 because the second character is ignored once the first is 0.
    const UCHAR second = (chars >= 2 && first != 0) ? static_cast<UCHAR>(text[1]) : 0;
    *pair = static_cast<USHORT>((first << 8) | second);
    return STATUS_SUCCESS;
}

// Writes one element's current state to the registry and the SCP block; the caller is
// synchronised with the transport.
void StoreStateSynchronized(const PersistedElement& element) {
    // The state is read here, inside the synchronised section, and not passed in by the caller, so
    // what gets stored is the state at this moment even if it changed after the store was
    // requested.
    const ULONG state = static_cast<ULONG>(Mon_GetElementState(element.elementId, 1) & 0xFFFFFFFFu);
    const NTSTATUS status = ScpMgmt_WriteRegistryDwordSynch(kScpKey, element.valueName, state);
    // A failed write is fatal, so the block word below is updated only after the registry write
    // has been accepted.
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheckSynch(kMonitorComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                            static_cast<ULONG>(status));
    }
    Scp().block[element.word] = state;
}

// Adapter that lets Iopx_RunSynchronized call the store; the argument must be a row of kPersisted.
BOOLEAN StoreStateRoutine(PVOID argument) {
    StoreStateSynchronized(*static_cast<const PersistedElement*>(argument));
    return TRUE;
}

// For callers that are already synchronised with the transport: it stores directly and reports
// through the Synch form of the bug check. The dereference at the end relies on that bug check not
// returning.
void StoreSynch(ElementKind kind, ULONG elementId) {
    const PersistedElement* element = KindAccepts(kind, elementId) ? FindPersisted(elementId) : nullptr;
    if (element == nullptr) {
        VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_SCP_UNKNOWN_ELEMENT, elementId);
    }
    StoreStateSynchronized(*element);
}

// For callers that are not yet synchronised. The id is checked first, outside the synchronised
// section, so the ordinary bug check can be used, and only the store itself runs synchronised.
void StoreTakingTheLock(ElementKind kind, ULONG elementId) {
    const PersistedElement* element = KindAccepts(kind, elementId) ? FindPersisted(elementId) : nullptr;
    if (element == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_SCP_UNKNOWN_ELEMENT, elementId);
    }
    // The cast only satisfies the untyped argument; StoreStateRoutine turns it back into a const
    // pointer and never writes to the row.
    Iopx_RunSynchronized(StoreStateRoutine, const_cast<PersistedElement*>(element));
}

// Resets the whole string after freeing, so a second call does nothing and no stale buffer pointer
// remains. The buffer must come from pool.
void FreeString(UNICODE_STRING& string) {
    if (string.Buffer != nullptr) ExFreePool(string.Buffer);
    string = UNICODE_STRING{};
}

}  // namespace

ScpState& Scp() { return platform::CurrentImageData<ScpState>(); }

// Fills the block from the SCP key. Every word is preset before the query, so a value that is
// absent or of the wrong type ends up with its default: CeActivityTimer stored as a string leaves
// 4000 in place. Errors other than a missing key are returned to the caller.
NTSTATUS Scp_ReadSettings() {
    ScpState& s = Scp();
    RTL_QUERY_REGISTRY_TABLE table[kScpSettingCount + 1];
    // The zeroing also makes the extra last entry the terminator that ends the query.
    std::memset(table, 0, sizeof table);
    for (int i = 0; i < kScpSettingCount; ++i) {
        const ScpSettingRow& row = kSettings[i];
        // Needed besides the default data below: when the key does not exist, or the value is not
        // a DWORD, this preset is what remains.
        s.block[row.word] = row.defaultValue;
        RTL_QUERY_REGISTRY_TABLE& entry = table[i];
        entry.QueryRoutine = StoreDwordSetting;
        entry.Name = const_cast<PWSTR>(row.name);
        entry.EntryContext = &s.block[row.word];
        entry.DefaultType = REG_DWORD;
        // Covers an absent value in a key that exists: the query then calls StoreDwordSetting with
        // this data as a REG_DWORD.
        entry.DefaultData = const_cast<ULONG*>(&row.defaultValue);
        entry.DefaultLength = sizeof(ULONG);
    }
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, kScpKey, table, nullptr, nullptr);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;  // no key: the defaults stand
    return status;
}

// Builds the platform name and the full path of the platform module. On success the SCP state owns
// both pool buffers; on a missing or unusable name both are freed and cleared and an event is
// posted. A pool failure posts no event and leaves earlier names as they were. All failures come
// back as STATUS_UNSUCCESSFUL.
NTSTATUS Scp_ReadPlatformNames() {
    ScpState& s = Scp();
    auto* nameBuffer = static_cast<WCHAR*>(VlxMon_AllocateNonPagedPoolWithTag(kScpPlatformBufferBytes, kMonPoolTag, 0));
    auto* pathBuffer = static_cast<WCHAR*>(VlxMon_AllocateNonPagedPoolWithTag(kScpPlatformBufferBytes, kMonPoolTag, 0));
    auto* work = static_cast<WCHAR*>(VlxMon_AllocateNonPagedPoolWithTag(kModuleWorkBytes, kMonPoolTag, 0));
    if (nameBuffer == nullptr || pathBuffer == nullptr || work == nullptr) {
        // Any of the three may be the one that failed, so each is freed only if it was obtained.
        if (nameBuffer != nullptr) ExFreePool(nameBuffer);
        if (pathBuffer != nullptr) ExFreePool(pathBuffer);
        if (work != nullptr) ExFreePool(work);
        return STATUS_UNSUCCESSFUL;
    }
    // Zero-filled: the IOP initialisation message carries the whole name buffer and the peer
    // compares all of it.
    std::memset(nameBuffer, 0, kScpPlatformBufferBytes);
    std::memset(pathBuffer, 0, kScpPlatformBufferBytes);
    std::memset(work, 0, kModuleWorkBytes);
    // Earlier buffers are released only once all the new ones exist, which lets a repeated start
    // replace the names without leaking them.
    FreeString(s.cePlatformName);
    FreeString(s.cePlatformModulePath);
    // Length starts at 0 so that a value the query never fills can be told from one it did.
    s.cePlatformName = UNICODE_STRING{0, kScpPlatformStringBytes, nameBuffer};
    s.cePlatformModulePath = UNICODE_STRING{0, kScpPlatformStringBytes, pathBuffer};
    NTSTATUS status = RtlAppendUnicodeToString(&s.cePlatformModulePath, kModuleDirectory);

    // This string borrows the work buffer and must not be used after that buffer is freed below.
    UNICODE_STRING module{0, kModuleNameBytes, work};
    // Direct reads into counted strings: the type check keeps a value that is not a string from
    // being copied over the string's header.
    constexpr ULONG kStringOnly = (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    RTL_QUERY_REGISTRY_TABLE table[3];
    // Also leaves the third entry zero, which ends the table.
    std::memset(table, 0, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(u"CePlatformInitModule16");
    table[0].EntryContext = &module;
    // The REG_NONE part means there is no default: an absent value is skipped without failing the
    // query, and shows up only as a length still at 0.
    table[0].DefaultType = kStringOnly;
    table[1].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[1].Name = const_cast<PWSTR>(u"CePlatformName");
    table[1].EntryContext = &s.cePlatformName;
    table[1].DefaultType = kStringOnly;
    if (NT_SUCCESS(status)) status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kScpKeyAbsolute, table, nullptr, nullptr);

    // Query success alone is not enough, because absent values also succeed; both lengths must be
    // nonzero.
    bool usable = NT_SUCCESS(status) && module.Length != 0 && s.cePlatformName.Length != 0;
    // The append fails rather than truncating when the path does not fit, and that also counts as
    // unusable names.
    if (usable) usable = NT_SUCCESS(RtlAppendUnicodeStringToString(&s.cePlatformModulePath, &module));
    // Freed only after the append has copied the module name out of it; this covers both outcomes.
    ExFreePool(work);
    if (!usable) {
        FreeString(s.cePlatformName);
        FreeString(s.cePlatformModulePath);
        DbgPrint("VLXMON: SCP: CE platform names missing or invalid in the SCP key\n");
        Mon_PostEvent(static_cast<ULONG>(STATUS_VLX_SCP_NO_CE_PLATFORM_NAMES), 0, 0, 0, 0, 0, 0, 0, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Applies the persisted states to the elements that the configured type declares. It reads them
// from the block, so Scp_ReadSettings must have run first; an element with no registry value
// arrives as Offline by its row's default.
void Scp_LoadElementStates() {
    const ULONG ovixType = Mon().params.OvixType;
    const ULONG* elements = nullptr;
    std::size_t count = 0;
    switch (ovixType) {
        case 0:
            elements = kLoadType0;
            count = std::size(kLoadType0);
            break;
        case 1:
            elements = kLoadType1;
            count = std::size(kLoadType1);
            break;
        case 2:
        // Type 18 declares the same nine elements as type 2.
        case 18:
            elements = kLoadType2;
            count = std::size(kLoadType2);
            break;
        case 3:
            elements = kLoadType3;
            count = std::size(kLoadType3);
            break;
        default:
            // The unknown type itself is the reported parameter, although the status speaks of an
            // element.
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_SCP_UNKNOWN_ELEMENT, ovixType);
    }
    ScpState& s = Scp();
    for (std::size_t i = 0; i < count; ++i) {
        const PersistedElement* element = FindPersisted(elements[i]);
        if (element == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_SCP_INTERNAL_ERROR, elements[i]);
        const ULONG stored = s.block[element->word];
        // Both ends are included. A state in this range is applied as it stands, with no write
        // back to the registry.
        if (stored >= SCP_ELEMENT_FAULTED && stored <= SCP_ELEMENT_OFFLINE) {
            Mon_SetElementState(element->elementId, stored);
            continue;
        }
        // A value this system never stores: the element starts Offline and the value is repaired.
        DbgPrint("VLXMON: SCP: element 0x%X had persisted state %u, reset to Offline\n", element->elementId, stored);
        // Must come before the store: the store routine asks the monitor for the current state, so
        // in the other order the repair would write whatever state the element had before.
        Mon_SetElementState(element->elementId, SCP_ELEMENT_OFFLINE);
        Iopx_RunSynchronized(StoreStateRoutine, const_cast<PersistedElement*>(element));
    }
}

// These three take an element id, such as ELEMENT_ID_CE1, and stop the system if it is of the
// wrong kind or not persisted. The caller must not already be synchronised with the transport; the
// Synch forms are for that.
void Scp_StoreCeState(ULONG ce) { StoreTakingTheLock(ElementKind::Ce, ce); }
void Scp_StoreIopState(ULONG iop) { StoreTakingTheLock(ElementKind::Iop, iop); }
void Scp_StoreLinkState(ULONG link) { StoreTakingTheLock(ElementKind::Link, link); }
void Scp_StoreCeStateSynch(ULONG ce) { StoreSynch(ElementKind::Ce, ce); }
void Scp_StoreIopStateSynch(ULONG iop) { StoreSynch(ElementKind::Iop, iop); }
void Scp_StoreLinkStateSynch(ULONG link) { StoreSynch(ElementKind::Link, link); }

// Reads the product's version values into the record. The component id and name are set in any
// case, but the version is all or nothing: a failed query, or a missing major number, stream or
// language, leaves it zero. A missing minor or edit number is accepted as 0.
void Scp_ReadProductVersion() {
    ULONG major = 0;
    ULONG minor = 0;
    ULONG edit = 0;
    USHORT stream = 0;
    USHORT language = 0;
    // One entry to select the subkey, five values and the zeroed terminator.
    RTL_QUERY_REGISTRY_TABLE table[7];
    std::memset(table, 0, sizeof table);
    // Moves the query to CurrentSetup below the product key; the entries that follow are looked up
    // there, so this one must stay first.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"CurrentSetup");
    const struct {
        const WCHAR* name;
        PRTL_QUERY_REGISTRY_ROUTINE routine;
        PVOID variable;
    } rows[] = {
        {u"Major", StoreDwordSetting, &major},        {u"Minor", StoreDwordSetting, &minor},
        {u"Edit", StoreDwordSetting, &edit},          {u"StreamSz", StoreLetterPair, &stream},
        {u"LanguageSz", StoreLetterPair, &language},
    };
    // Shifted by one because entry 0 selects the subkey. No defaults are set, so an absent value
    // is skipped and its variable keeps 0.
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        table[i + 1].QueryRoutine = rows[i].routine;
        table[i + 1].Name = const_cast<PWSTR>(rows[i].name);
        table[i + 1].EntryContext = rows[i].variable;
    }
    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kProductKey, table, nullptr, nullptr);

    ComponentVersionRecord& record = Scp().productVersion;
    record.componentId = COMPONENT_ID_OVIX;
    record.SetNameAscii("Corvantis");
    // The stamp counts as read by its major byte, so a Major whose low byte is 0 stays unread.
    if (!NT_SUCCESS(status) || (major & 0xFF) == 0 || stream == 0 || language == 0) {
        record.version = VersionStamp{};
        return;
    }
    // Set only when the version is valid; the early return above leaves the element id as it was.
    record.elementId = VlxScp_GetIopId();
    // The numbers are cut to the widths of the stamp: a Major of 0x105 becomes 5, and an Edit of
    // 70000 becomes 4464.
    record.version = VersionStamp{static_cast<UCHAR>(major & 0xFF), static_cast<UCHAR>(minor & 0xFF),
                                  static_cast<USHORT>(edit & 0xFFFF), stream, language};
}

// One byte is enough to test, because Scp_ReadProductVersion leaves it nonzero only when it
// accepted the whole stamp.
BOOLEAN Scp_ProductVersionRead() { return Scp().productVersion.version.majorVersion != 0 ? TRUE : FALSE; }

// Brings the SCP up in a fixed order: block, settings, platform names, element states, locks, then
// control. The first failing status is returned and `initialized` stays unset, so the start may be
// tried again; a call after a successful start is fatal.
NTSTATUS Scp_Initialize() {
    ScpState& s = Scp();
    if (s.initialized) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_PARAM, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    std::memset(s.block, 0, sizeof s.block);
    // Must follow the clearing above, which would wipe it.
    s.block[SCPW_CeWork51] = 1;

    NTSTATUS status = Scp_ReadSettings();
    if (!NT_SUCCESS(status)) return status;
    status = Scp_ReadPlatformNames();
    if (!NT_SUCCESS(status)) return status;
    // Placed after the settings query because it takes the persisted states from the block words
    // that query filled.
    Scp_LoadElementStates();

    // CLS mode follows the product flags unless IlsOverride is set.
    const bool clsProduct = (Mon().params.ProductFlags & 0x10) != 0;
    // Also depends on the settings having been read. With flag 0x10 set and IlsOverride 0 the word
    // becomes 1; any nonzero IlsOverride, or the flag clear, gives 0.
    s.block[SCPW_ClsMode] = (clsProduct && s.block[SCPW_IlsOverride] == 0) ? 1 : 0;

    // Discards any version read earlier, so Scp_ReadProductVersion has to be called after this
    // point for its result to last.
    s.productVersion = ComponentVersionRecord{};
    s.productVersion.componentId = COMPONENT_ID_OVIX;
    s.productVersion.SetNameAscii("Corvantis");

    // The SCP spin lock guards the CE-ready records, the DSL callbacks and the flag changes made
    // outside the transport's synchronisation; the element-operation mutex serialises the changes
    // of elements that the merge and the operator's element requests make.
    KeInitializeSpinLock(&s.lock);
    // Both locks are ready before control is started below; the steps above run before they are
    // initialised and so must not take them.
    ExInitializeFastMutex(&s.elementOperationMutex);

    status = Scp_StartControl();
    // The platform name buffers stay with the SCP state on this path; a further start frees them
    // when it reads the names again.
    if (!NT_SUCCESS(status)) return status;
    // Set last, so it stands only for a start in which every step succeeded.
    s.initialized = true;
    return STATUS_SUCCESS;
}
