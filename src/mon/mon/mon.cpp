// Monitor start-up, the table-driven parameter reading, the IOP id and interconnect type, the
// NOVLX boot-option test, and direct event posting.
#include "src/mon/mon/mon.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "platform/nt/errorlog.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"

namespace {

// Mon_Initialize puts this into the monitor's own revision record, which LCX copies into its
// registration. The start-up banner there prints the same three numbers as literals, so change
// both together.
constexpr VersionStamp kMonitorVersion = VersionStamp::Product(4, 0, 159);
constexpr ULONG kMonitorComponentId = 18;
constexpr ULONG kMonPoolTag = 0x5F6E6F4D;  // "Mon_"

// One row of a parameter table.
struct MonitorParameterRow {
    // The query table built from a row points at this name and at defaultValue below without
    // copying them, so rows and names must stay in place until the query returns.
    const WCHAR* name;
    // Null for ClientList, whose store routine ignores the entry context.
    ULONG* variable;
    ULONG defaultType;
    ULONG defaultValue;
    ULONG defaultLength;
    PRTL_QUERY_REGISTRY_ROUTINE store;
};

// A DWORD row keeps its variable unless the value really is a DWORD.
NTSTATUS StoreDword(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // A value of another type is skipped with success, because a failing status would end the
    // whole registry query. The row's default does not step in here: it serves a missing value, so
    // a mistyped one leaves whatever the variable held before.
    if (valueType == REG_DWORD && valueLength >= sizeof(ULONG)) {
        std::memcpy(entryContext, valueData, sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

// The status goes back to the registry query, so a failure here ends it before the later rows and
// becomes the result of Mon_ReadParameters. A missing ClientList arrives as a length of 0.
NTSTATUS StoreClientList(PWSTR, ULONG, PVOID valueData, ULONG valueLength, PVOID, PVOID) {
    return Mon_StoreClientList(static_cast<const UCHAR*>(valueData), valueLength);
}

// Runs one parameter table as one registry query below Control\Brenmoor. A missing key counts as
// success and leaves every variable as it was.
NTSTATUS ReadParameterTable(const WCHAR* keyName, const std::vector<MonitorParameterRow>& rows) {
    // Two entries more than rows: one in front that selects the subkey and one at the end that
    // stays zero. The 59 monitor rows thus make a table of 61.
    std::vector<RTL_QUERY_REGISTRY_TABLE> table(rows.size() + 2);
    // The zeroed last entry, with neither routine nor name, is what ends the table for
    // RtlQueryRegistryValues. The flags of the value entries also rely on this clearing.
    std::memset(table.data(), 0, table.size() * sizeof(RTL_QUERY_REGISTRY_TABLE));
    // This entry has no query routine; it only moves the query to the named subkey, and the
    // entries after it are looked up there.
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(keyName);
    // The ClientList default is an empty binary value; the routine still sees it.
    static const UCHAR kEmpty[1] = {0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        RTL_QUERY_REGISTRY_TABLE& entry = table[i + 1];
        // This must stay a reference: DefaultData below takes the address of row.defaultValue, and
        // a local copy would be gone by the time the query reads it.
        const MonitorParameterRow& row = rows[i];
        entry.QueryRoutine = row.store;
        entry.Name = const_cast<PWSTR>(row.name);
        entry.EntryContext = row.variable;
        entry.DefaultType = row.defaultType;
        entry.DefaultData = row.defaultType == REG_BINARY ? static_cast<PVOID>(const_cast<UCHAR*>(kEmpty))
                                                          : static_cast<PVOID>(const_cast<ULONG*>(&row.defaultValue));
        entry.DefaultLength = row.defaultLength;
    }
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Brenmoor", table.data(), nullptr, nullptr);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
    return status;
}

// The position of a name is its index in DbgPrintMask, and the name completes the registry value's
// name: entry 15, "State", is read from DbgPrintMaskState. Adding an area means changing the array
// size, the loop in Mon_ReadParameters and the parameter array together.
const char* const kMaskAreas[21] = {"Boot", "DeepFreeze", "Dsp",  "Fru",   "IopInit",     "Iopx",    "IopxFs",
                                    "IopxDg", "Join",     "Lcx",  "Merge", "Mgmnt",       "Mon",     "Vsm",
                                    "Scp",  "State",      "Synch", "MemorySweep", "QiFixup", "SynchIop", "Pool"};
// One index serves both FistPoints and FistType. The numbering is separate from kMaskAreas: "Iopx"
// is 3 here and 5 there.
const char* const kFistAreas[11] = {"Boot", "Dsp", "Init", "Iopx", "Join", "Lcx", "Merge", "Mgmnt", "Mon", "Scp", "Synch"};

// Row names live as long as the state that owns the table.
struct RowNames {
    // Must not reallocate while rows hold pointers from Add: a short string keeps its characters
    // inside the string object, so moving the object moves them. Callers therefore reserve enough
    // room before the first Add.
    std::vector<std::u16string> names;
    const WCHAR* Add(const std::string& name) {
        names.push_back(std::u16string(name.begin(), name.end()));
        return names.back().c_str();
    }
};

// Appends the number and its terminator, so repeated calls build a list of strings: 255 in hex
// adds "FF" and a null. The longest ULONG takes 10 digits, well within the 16 characters of text.
void FormatValue(std::u16string& out, ULONG value, bool hex) {
    char text[16];
    std::snprintf(text, sizeof text, hex ? "%X" : "%u", value);
    for (const char* c = text; *c != '\0'; ++c) out.push_back(static_cast<char16_t>(*c));
    out.push_back(u'\0');
}

}  // namespace

MonState& Mon() { return platform::CurrentImageData<MonState>(); }

// May run several times before start-up completes, since VlxScp_GetIopId and
// VlxMon_GetSystemNumber call it too. Each run queries the registry again and stores over the same
// variables.
NTSTATUS Mon_ReadParameters() {
    MonState& mon = Mon();
    MonitorParameters& p = mon.params;
    RowNames names;
    // Room for the 43 names added below: 21 masks and two for each of the 11 fist areas.
    names.names.reserve(64);
    std::vector<MonitorParameterRow> rows = {
        {u"OvixType", &p.OvixType, REG_DWORD, 1, 4, StoreDword},
        {u"IopId", &p.IopId, REG_DWORD, ELEMENT_ID_IOP1, 4, StoreDword},
        {u"ClientList", nullptr, REG_BINARY, 0, 0, StoreClientList},
        {u"ValidateRegistration", &p.ValidateRegistration, REG_DWORD, 1, 4, StoreDword},
        {u"DisableRealTimeThreads", &p.DisableRealTimeThreads, REG_DWORD, 0, 4, StoreDword},
        {u"ProductFlags", &p.ProductFlags, REG_DWORD, 0, 4, StoreDword},
        {u"CeInstallPending", &p.CeInstallPending, REG_DWORD, 0, 4, StoreDword},
        {u"SystemNumber", &p.SystemNumber, REG_DWORD, 0, 4, StoreDword},
        {u"BufferSizeTiny", &p.BufferSize[0], REG_DWORD, 64, 4, StoreDword},
        {u"BufferSizeSmall", &p.BufferSize[1], REG_DWORD, 256, 4, StoreDword},
        {u"BufferSizeMedium", &p.BufferSize[2], REG_DWORD, 1024, 4, StoreDword},
        {u"BufferSizeLarge", &p.BufferSize[3], REG_DWORD, 65536, 4, StoreDword},
        {u"BufferLimitTiny", &p.BufferLimit[0], REG_DWORD, 128, 4, StoreDword},
        {u"BufferLimitSmall", &p.BufferLimit[1], REG_DWORD, 32, 4, StoreDword},
        {u"BufferLimitMedium", &p.BufferLimit[2], REG_DWORD, 32, 4, StoreDword},
        {u"BufferLimitLarge", &p.BufferLimit[3], REG_DWORD, 8, 4, StoreDword},
    };
    for (int i = 0; i < 21; ++i) {
        const std::string area = kMaskAreas[i];
        rows.push_back({names.Add("DbgPrintMask" + area), &p.DbgPrintMask[i], REG_DWORD,
                        area == "State" ? 0xFu : 0xEu, 4, StoreDword});
    }
    for (int i = 0; i < 11; ++i) {
        const std::string area = kFistAreas[i];
        rows.push_back({names.Add("FistPoints" + area), &p.FistPoints[i], REG_DWORD, 0, 4, StoreDword});
        rows.push_back({names.Add("FistType" + area), &p.FistType[i], REG_DWORD, 0, 4, StoreDword});
    }
    // While this is set, VlxScp_GetIopId and VlxMon_GetSystemNumber return the current parameter
    // instead of starting another read, so a store routine that reaches them cannot recurse. The
    // IopId row stands before ClientList so that it has been handled by the time
    // Mon_StoreClientList runs.
    mon.readingParameters = true;
    const NTSTATUS status = ReadParameterTable(u"Monitor", rows);
    mon.readingParameters = false;
    return status;
}

// The three tables below share one index with the two parameter arrays. Index 2, for example, is
// class "1K": MinimumDBQueueSize1K defaults to 32 and MaximumDBQueueSizeFactor1K to 16.
NTSTATUS Iopx_ReadParameters() {
    IopxParameters& p = Mon().iopx;
    static const char* const kClasses[9] = {"256", "512", "1K", "2K", "4K", "8K", "16K", "32K", "64K"};
    static const ULONG kMinimum[9] = {16, 16, 32, 16, 16, 8, 8, 4, 4};
    static const ULONG kFactor[9] = {8, 8, 16, 4, 4, 4, 4, 4, 4};
    RowNames names;
    // Nine classes with two names each need 18 places.
    names.names.reserve(20);
    std::vector<MonitorParameterRow> rows = {
        {u"MinimumPDQueueSize", &p.MinimumPDQueueSize, REG_DWORD, 64, 4, StoreDword},
        {u"MaximumPDQueueSizeFactor", &p.MaximumPDQueueSizeFactor, REG_DWORD, 8, 4, StoreDword},
        {u"HalpGenericCall", &p.HalpGenericCall, REG_DWORD, 0, 4, StoreDword},
    };
    for (int i = 0; i < 9; ++i) {
        rows.push_back({names.Add(std::string("MinimumDBQueueSize") + kClasses[i]), &p.MinimumDBQueueSize[i], REG_DWORD,
                        kMinimum[i], 4, StoreDword});
        rows.push_back({names.Add(std::string("MaximumDBQueueSizeFactor") + kClasses[i]),
                        &p.MaximumDBQueueSizeFactor[i], REG_DWORD, kFactor[i], 4, StoreDword});
    }
    return ReadParameterTable(u"Iopx", rows);
}

// Until the monitor is initialized each call reads the registry afresh, which lets the id be asked
// for before start-up. A failed read gives 0, which the caller must handle; an id that was read
// but names no IOP stops the system.
ULONG VlxScp_GetIopId() {
    MonState& mon = Mon();
    if (!mon.initialized && !mon.readingParameters && !NT_SUCCESS(Mon_ReadParameters())) {
        DbgPrint("VLXMON: MON: Failed to read IOP ID from registry in VlxScp_GetIopId!\n");
        return 0;
    }
    const ULONG id = mon.params.IopId;
    if (!ElementIsIop(id)) {
        DbgPrint("VLXMON: MON: Invalid IOP ID detected in VlxScp_GetIopId!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_ID));
    }
    return id;
}

// Works like VlxScp_GetIopId but without a range check. As 0 is also the registry default, the
// result alone does not tell a failed read from an unset number.
ULONG VlxMon_GetSystemNumber() {
    MonState& mon = Mon();
    if (!mon.initialized && !mon.readingParameters && !NT_SUCCESS(Mon_ReadParameters())) {
        DbgPrint("VLXMON: MON: Failed to read the system number from registry in VlxMon_GetSystemNumber!\n");
        return 0;
    }
    return mon.params.SystemNumber;
}

// Unlike the two getters above, this runs the whole monitor start-up if it has not happened yet,
// so the caller must be able to wait. It must not be called from a step of Mon_Initialize: the
// guard there would make the call wait for itself, time out and stop the system.
ULONG VlxMon_GetOvixType() {
    MonState& mon = Mon();
    if (!mon.initialized && !Mon_Initialize()) {
        DbgPrint("VLXMON: MON: Monitor initialization failed in VlxMon_GetOvixType!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    return mon.params.OvixType;
}

// The answer is worked out once and cached. A registry query that fails is cached too, as "not
// found"; only a failed allocation leaves the question open.
BOOLEAN VlxMon_CheckNoVlx() {
    MonState& mon = Mon();
    if (mon.noVlxKnown) return mon.noVlx ? TRUE : FALSE;
    auto* buffer = static_cast<WCHAR*>(VlxMon_AllocateNonPagedPoolWithTag(512, kMonPoolTag, 0));
    if (buffer == nullptr) return FALSE;  // not cached: the next call tries again
    // The lengths of a UNICODE_STRING are in bytes, so the query may store at most 128 characters.
    // Length starts at 0, so a string that was not filled in reads as empty.
    UNICODE_STRING options{0, 256, buffer};
    RTL_QUERY_REGISTRY_TABLE table[2];
    std::memset(table, 0, sizeof table);
    // DIRECT has the value stored straight into the string in EntryContext, without a routine;
    // REQUIRED turns a missing value into a failing status.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(u"SystemStartOptions");
    table[0].EntryContext = &options;
    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
                                                   table, nullptr, nullptr);
    bool found = false;
    if (NT_SUCCESS(status)) {
        // Blank-separated words; only the string's own characters are looked at.
        const std::size_t chars = options.Length / sizeof(WCHAR);
        std::size_t i = 0;
        // Each pass skips blanks, then takes one word. For " DEBUG NOVLX" the words span 1 to 6
        // and 7 to 12, and the second matches. The comparison is exact, so "novlx" or "/NOVLX"
        // does not count; trailing blanks yield an empty word, which matches nothing.
        while (i < chars) {
            while (i < chars && buffer[i] == u' ') ++i;
            const std::size_t start = i;
            while (i < chars && buffer[i] != u' ' && buffer[i] != u'\0') ++i;
            if (std::u16string_view(buffer + start, i - start) == u"NOVLX") found = true;
            // Neither inner loop steps over a null character, so without this break the outer loop
            // would stay on it forever.
            if (i < chars && buffer[i] == u'\0') break;
        }
    }
    ExFreePool(buffer);
    mon.noVlx = found;
    mon.noVlxKnown = true;
    return found ? TRUE : FALSE;
}

// Turns a record into a provider event in three steps: get a buffer, set its required fields, then
// post it with the dump words and strings that the record's flags select.
NTSTATUS Mon_PostEventRecord(const MonitorEventRecord& record) {
    PVOID body = nullptr;
    NTSTATUS status = VlxEvtP_GetEventBuffer((record.flags & MON_EVENT_FRESH_BUFFER) ? EVTP_GET_FRESH_RECORD : 0, &body);
    // Success without a buffer is reported as lack of memory, so that the caller does not take the
    // event for posted.
    if (!NT_SUCCESS(status) || body == nullptr) return NT_SUCCESS(status) ? STATUS_VLX_NO_MEMORY : status;
    MonState& mon = Mon();
    VlxEvtP_SetRequiredEventFields(body, mon.params.IopId, 14, u"VlxMon", kMonitorComponentId, record.eventCode, 0);

    // Dump: the selected data words, in order.
    ULONG dump[4];
    ULONG dumpWords = 0;
    for (int i = 0; i < 4; ++i) {
        // Selected words are packed without gaps: with data 1 and data 3 chosen, dump holds
        // data[0] and data[2], and 8 bytes are posted. The shift relies on the four dump flags
        // being consecutive bits, as do the shifts for the decimal and hex flags below.
        if (record.flags & (MON_EVENT_DUMP_DATA1 << i)) dump[dumpWords++] = record.data[i];
    }
    // Insertion strings: value 1, value 2, data 3, data 4; decimal wins over hexadecimal.
    const ULONG values[4] = {record.value1, record.value2, record.data[2], record.data[3]};
    std::u16string strings;
    ULONG stringCount = 0;
    for (int i = 0; i < 4; ++i) {
        const bool decimal = (record.flags & (MON_EVENT_DECIMAL_VALUE1 << i)) != 0;
        const bool hex = (record.flags & (MON_EVENT_HEX_VALUE1 << i)) != 0;
        if (!decimal && !hex) continue;
        FormatValue(strings, values[i], !decimal);
        ++stringCount;
    }
    // An extra null closes the list. Decimal 10 and 255 give 3 + 4 + 1 = 8 characters, posted as
    // 16 bytes with a string count of 2.
    if (stringCount != 0) strings.push_back(u'\0');
    ULONG postFlags = 0;
    if (record.flags & MON_EVENT_NOT_TO_CES) postFlags |= EVTP_POST_NOT_TO_CES;
    if (record.flags & MON_EVENT_NOT_TO_NT_LOG) postFlags |= EVTP_POST_NOT_TO_NT_LOG;
    status = VlxEvtP_PostEventBuffer(postFlags, body, 0, 0, dumpWords * 4, dumpWords != 0 ? dump : nullptr, stringCount,
                                     static_cast<ULONG>(strings.size() * sizeof(WCHAR)),
                                     stringCount != 0 ? strings.data() : nullptr);
    return status;
}

// Builds a record from plain arguments, with insertion strings always in decimal. Counts beyond
// two strings or four data words have no further effect. With stringCount 1 and dataCount 2,
// value1 becomes the one string and data1 and data2 the dump.
NTSTATUS Mon_PostEvent(ULONG eventCode, ULONG stringCount, ULONG value1, ULONG value2, ULONG dataCount, ULONG data1,
                       ULONG data2, ULONG data3, ULONG data4) {
    MonitorEventRecord record{};
    record.eventCode = eventCode;
    record.reserved = kMonitorComponentId;
    // Not to the CEs, as every direct post of the monitor.
    record.flags = MON_EVENT_NOT_TO_CES;
    if (stringCount >= 1) record.flags |= MON_EVENT_DECIMAL_VALUE1;
    if (stringCount >= 2) record.flags |= MON_EVENT_DECIMAL_VALUE1 << 1;
    for (ULONG i = 0; i < dataCount && i < 4; ++i) record.flags |= MON_EVENT_DUMP_DATA1 << i;
    record.value1 = value1;
    record.value2 = value2;
    record.data[0] = data1;
    record.data[1] = data2;
    record.data[2] = data3;
    record.data[3] = data4;
    return Mon_PostEventRecord(record);
}

NTSTATUS Mon_QueueEvent(const MonitorEventRecord& record) {
    // The management service queues events once it runs; before that (start-up, parameter reading)
    // the event goes straight to the event provider, so that a start-up failure is reported as
    // itself and not as a failed submission.
    if (!Mon().managementRunning) {
        const NTSTATUS status = Mon_PostEventRecord(record);
        // An event provider that cannot take the event yet is not a reason to stop the IOP.
        return NT_SUCCESS(status) ? status : STATUS_SUCCESS;
    }
    // From here on the caller does see a failure to queue, unlike the direct path above.
    return ScpMgmt_QueueEvent(record);
}

namespace {

// The start-up steps, named in the report of a failed start.
enum class StartStep : ULONG { Parameters = 1, Revisions, FaultHandler, Dispatcher, Iopx, Scp, ReservePools };

const WCHAR* StartStepName(StartStep step) {
    switch (step) {
        case StartStep::Parameters:
            return u"monitor parameters";
        case StartStep::Revisions:
            return u"revision table";
        case StartStep::FaultHandler:
            return u"fault handler start-up";
        case StartStep::Dispatcher:
            return u"dispatcher start-up";
        case StartStep::Iopx:
            return u"IOPX start-up";
        case StartStep::Scp:
            return u"SCP start-up";
        case StartStep::ReservePools:
            return u"reserve pools";
    }
    return u"?";
}

// A failed start is written to the System log as the monitor's own I/O error-log entry: the
// monitor loads before the event provider, and an IOP whose monitor did not start may stop before
// the provider ever runs, so an event posted through it would never arrive. The entry names the
// step and carries its status (as a string, in the dump and as the final status).
void LogStartFailure(StartStep step, NTSTATUS status) {
    const WCHAR* name = StartStepName(step);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
    std::u16string strings(name);
    strings.push_back(u'\0');
    for (const char* c = hex; *c != 0; ++c) strings.push_back(static_cast<char16_t>(*c));
    strings.push_back(u'\0');
    // The fixed part ends where DumpData begins, not at the structure's size, because the dump
    // word and the strings follow from that offset.
    constexpr ULONG kFixedBytes = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    const ULONG stringBytes = static_cast<ULONG>(strings.size() * sizeof(WCHAR));
    // Step name and status text share the limited size of a log entry, so step names must stay
    // short. "SCP start-up" and "0x" with eight digits take 13 + 11 = 24 characters, or 48 bytes,
    // after the dump word. The size is checked before it is narrowed to UCHAR.
    const ULONG entryBytes = kFixedBytes + sizeof(ULONG) + stringBytes;
    const VlxMon* driver = platform::CurrentDriver<VlxMon>();
    PVOID object = driver != nullptr ? driver->driverObject() : nullptr;
    auto* packet = entryBytes <= ERROR_LOG_MAXIMUM_SIZE
                       ? static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, static_cast<UCHAR>(entryBytes)))
                       : nullptr;
    if (packet == nullptr) {
        DbgPrint("VLXMON: MON: no error-log entry for the failed start\n");
        return;
    }
    packet->ErrorCode = STATUS_VLX_MON_INIT_FAILED;
    packet->UniqueErrorValue = static_cast<ULONG>(step);
    packet->FinalStatus = status;
    packet->DumpDataSize = sizeof(ULONG);
    packet->DumpData[0] = static_cast<ULONG>(status);
    packet->NumberOfStrings = 2;
    // The strings start right behind the single dump word; this offset, DumpDataSize and
    // entryBytes must agree.
    packet->StringOffset = static_cast<USHORT>(kFixedBytes + sizeof(ULONG));
    std::memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, strings.data(), stringBytes);
    // This hands the entry over to the system, which releases it; it must not be touched or freed
    // afterwards.
    IoWriteErrorLogEntry(packet);
}

}  // namespace

// Runs the start-up steps once per boot and returns TRUE when the monitor is usable. A failed
// start is not undone or retried: the guard stays taken and initialized stays 0, so later callers
// wait out the timeout and get FALSE.
BOOLEAN Mon_Initialize() {
    MonState& mon = Mon();
    // The exchange returns the old value, so exactly one caller sees 0 and goes on to do the work.
    if (InterlockedExchange(&mon.initGuard, 1) == 1) {
        // Another caller is initialising, or has failed: wait for it, a second at a time.
        for (int waits = 0; waits < 31; ++waits) {
            if (mon.initialized) return TRUE;
            LARGE_INTEGER second;
            // A negative time is relative and counts units of 100 ns, so ten million of them make
            // one second. After 31 such waits the flag is checked one last time.
            second.QuadPart = -10'000'000LL;
            KeDelayExecutionThread(KernelMode, FALSE, &second);
        }
        if (mon.initialized) return TRUE;
        DbgPrint("VLXMON: MON: Thread timed out waiting for Monitor initialization in Mon_Initialize!\n");
        return FALSE;
    }
    DbgPrint("\nVLXMON: MON: Monitor initializing, V%d.%d.%d\n\n", 4, 0, 159);
    Mon_BuildTables();

    // Set ahead of each step, so that after a failure it still names the step that failed; the
    // status checks skip all later ones.
    StartStep step = StartStep::Parameters;
    NTSTATUS status = Mon_ReadParameters();
    if (NT_SUCCESS(status)) {
        step = StartStep::Revisions;
        ComponentVersionRecord& own = mon.ownRecord;
        // Needs the parameters read above. As initialized is still 0, this call reads them once
        // more.
        own.elementId = VlxScp_GetIopId();
        own.componentId = kMonitorComponentId;
        own.SetNameAscii("VlxMon");
        own.version = kMonitorVersion;
        if (!Mon_StoreComponentRevision(own)) status = STATUS_VLX_NO_MEMORY;
    }
    if (NT_SUCCESS(status)) {
        step = StartStep::FaultHandler;
        if (!FhInitialize()) status = FhStartFailure();
    }
    if (NT_SUCCESS(status)) {
        step = StartStep::Dispatcher;
        // The dispatcher and the reserve pools report only success or failure, so for them the log
        // entry carries a general status and the step name tells the rest.
        if (!Dsp_Initialize()) status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        step = StartStep::Iopx;
        status = Iopx_Start();
    }
    if (NT_SUCCESS(status)) {
        step = StartStep::Scp;
        status = Scp_Initialize();
    }
    if (NT_SUCCESS(status)) {
        step = StartStep::ReservePools;
        if (!Mon_InitReservePools()) status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DbgPrint("VLXMON: MON: Monitor initialization failed at the %ws, status 0x%08X\n", StartStepName(step),
                 static_cast<unsigned>(status));
        LogStartFailure(step, status);
        // The event provider still tells its other consumers once it runs; the System log has
        // the entry above.
        MonitorEventRecord record{};
        record.eventCode = static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED);
        record.reserved = kMonitorComponentId;
        record.flags = MON_EVENT_NOT_TO_CES | MON_EVENT_NOT_TO_NT_LOG;
        Mon_PostEventRecord(record);
        return FALSE;
    }
    // Must come before LCX starts: its thread goes through VlxIopx_SendComplete and
    // VlxIopx_ReceivePacket, which stop the system while the monitor is not initialized. It also
    // releases the callers waiting at the top.
    mon.initialized = 1;
    if (!Lcx_Initialize()) {
        // Returning FALSE is no longer possible here, because other callers may already have seen
        // the monitor as initialized; the failure stops the system instead.
        VlxFh_BugCheckSynch(18, __LINE__, MON_SRC_MON, STATUS_VLX_MON_INIT_FAILED, 0);
    }
    return TRUE;
}

NTSTATUS VlxMon::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) {
    // Stored before start-up because LogStartFailure needs the driver object to allocate its log
    // entry.
    driverObject_ = driverObject;
    // The monitor may already be running, as VlxMon_GetOvixType can start it before this entry
    // point is reached.
    if (Mon().initialized || Mon_Initialize()) return STATUS_SUCCESS;
    return STATUS_UNSUCCESSFUL;
}

