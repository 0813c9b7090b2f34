// The CE PCI bus filter's version export, its driver entry and its parameters.
#include "src/cebusfilter/cebf.h"

#include <cstring>
#include <iterator>
#include <string>

#include "platform/hal/vlxhal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "src/cebusfilter/cebf_driver.h"

// Sets the filter up and shares its settings with the rest of the driver. The driver entry resets
// the state to defaults, lets ReadParameters overwrite them from the registry, adds the boot
// option and then hooks up the dispatch and add-device routines. CeBfS hands that same state to
// the Plug and Play code, or the defaults where the driver is not loaded. The version export
// stands apart and touches none of it.
void VlxCeBf_GetVersion(ComponentVersionRecord* record) {
    if (record == nullptr) return;
    *record = ComponentVersionRecord{};
    record->elementId = VLXCEBF_ELEMENT;
    record->componentId = VLXCEBF_COMPONENT;
    record->SetNameAscii("VlxCeBf");
    record->version = VLXCEBF_VERSION;
}

namespace {

// Only a REG_DWORD value of four bytes is taken; anything else leaves the default.
NTSTATUS StoreDword(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID variable) {
    if (type == REG_DWORD && length == sizeof(ULONG) && data != nullptr) std::memcpy(variable, data, sizeof(ULONG));
    // Success even for a rejected value: a failure returned from a query routine would end the
    // whole table walk and lose the rows after it.
    return STATUS_SUCCESS;
}

NTSTATUS ReadParameters(CeBfState& s, PUNICODE_STRING registryPath) {
    struct Row {
        const WCHAR* name;
        ULONG* variable;
    };
    const Row rows[] = {
        {u"InitialBreakpoint", &s.InitialBreakpoint},
        {u"ErrorBreak", &s.ErrorBreak},
        {u"DebugMask", &s.DebugMask},
        {u"InhibitDeviceFilter", &s.InhibitDeviceFilter},
        {u"InhibitDeviceSpoofing", &s.InhibitDeviceSpoofing},
    };
    // One entry more than there are rows: the zeroed last entry, with neither routine nor name, is
    // what ends the query.
    RTL_QUERY_REGISTRY_TABLE table[std::size(rows) + 1];
    std::memset(table, 0, sizeof table);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        table[i].QueryRoutine = StoreDword;
        table[i].Name = const_cast<PWSTR>(rows[i].name);
        table[i].EntryContext = rows[i].variable;
        table[i].DefaultType = REG_NONE;
    }
    std::u16string path;
    // Length counts bytes and the buffer need not end in a NUL, so the character count is worked
    // out here.
    if (registryPath != nullptr && registryPath->Buffer != nullptr) path.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    path += u"\\Parameters";
    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;  // no key: every default
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

const CeBfState& CeBfS() {
    static constexpr CeBfState kDefaults{0, 0, CEBF_DEFAULT_DEBUG_MASK, 0, 0, 0};
    VlxCeBfDriver* d = platform::CurrentDriver<VlxCeBfDriver>();
    return d != nullptr ? d->state() : kDefaults;
}

NTSTATUS VlxCeBfDriver::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    CeBfState& s = state();
    s = CeBfState{0, 0, CEBF_DEFAULT_DEBUG_MASK, 0, 0, 0};
    const NTSTATUS status = ReadParameters(s, registryPath);
    // The mask tested may already be the registry's, since values stored before a failure stay in
    // force.
    if (status != STATUS_SUCCESS && (s.DebugMask & CEBF_DEBUG_ERRORS) != 0) {
        DbgPrint("VlxCeBf: parameters could not be read, status 0x%08X\n", static_cast<unsigned>(status));
    }
    if (s.InitialBreakpoint != 0) {
        DbgPrint("VlxCeBf: initial breakpoint\n");
        DbgBreakPoint();
    }
    s.BaseVideo = HalVlxGetFlexBootQualifier("BASEVIDEO", nullptr) != 0 ? 1 : 0;
    driverObject->MajorFunction[IRP_MJ_PNP] = &CeBfDispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = &CeBfDispatchPower;
    driverObject->DriverExtension->AddDevice = &CeBfAddDevice;
    driverObject->DriverUnload = &Unload;
    return STATUS_SUCCESS;
}
