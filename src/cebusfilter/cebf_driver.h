// The CE PCI bus filter driver: an upper filter on the PCI bus's device that hides the CE's own
// PCI functions of the kinds the IOPs redirect (storage, network, display, input and the like)
// from every bus-relations answer, keeps the ZIC card and the CE transport's devices, and replays
// its first filtered answer instead of asking the bus again.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

// The filter's parameters (REG_DWORD values of its service key's Parameters subkey) and what its
// entry learnt of the boot options: the driver's State on one CE.
struct CeBfState {
    ULONG InitialBreakpoint;      // non-zero: a break into the debugger at driver entry
    ULONG ErrorBreak;             // non-zero: a break at each error the filter reports
    ULONG DebugMask;              // CEBF_DEBUG_* bits of what the debug log shows
    ULONG InhibitDeviceFilter;    // non-zero: nothing is hidden
    ULONG InhibitDeviceSpoofing;  // non-zero: bus relations are never replayed
    ULONG BaseVideo;              // the boot options hold BASEVIDEO: the display controller stays
};

constexpr ULONG CEBF_DEFAULT_DEBUG_MASK = 5;
// Debug-log bits: errors, state changes, a summary of each filtered answer, each hidden child.
constexpr ULONG CEBF_DEBUG_ERRORS = 0x1, CEBF_DEBUG_STATE = 0x2, CEBF_DEBUG_SUMMARY = 0x4, CEBF_DEBUG_HIDDEN = 0x8;

// The filter's Plug and Play states.
enum CeBfPnpState : ULONG {
    CEBF_NOT_STARTED = 0,
    CEBF_STARTED = 1,
    CEBF_STOP_PENDING = 2,
    CEBF_STOPPED = 3,
    CEBF_REMOVE_PENDING = 4,
    CEBF_SURPRISE_REMOVED = 5,
    CEBF_REMOVED = 6,
};

// The filter device's extension (a kernel object's, outside the CE's memory).
struct CeBfExtension {
    PDEVICE_OBJECT LowerDevice;
    ULONG PnpState;
    ULONG PreviousPnpState;
    NTSTATUS SavedStatus;         // of the saved relations
    PDEVICE_RELATIONS Saved;      // a copy of the first filtered bus relations (paged pool), or null
};

constexpr ULONG CEBF_POOL_TAG = 0x66426543;  // "CeBf"

class VlxCeBfDriver final : public platform::CeDriver<CeBfState> {
public:
    // Reads the parameters and the boot option, sets the dispatch routines and the add-device
    // routine; succeeds even when the parameters could not be read.
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

// The filter's state on the running CE (its defaults on a CE that has not loaded it).
const CeBfState& CeBfS();

NTSTATUS CeBfAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS CeBfDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS CeBfDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
// Whether a child of the bus is hidden from the CE's Windows: by its device identifier and, for
// a PCI function, its configuration space's base class (`config` null when it could not be read).
bool CeBfHides(const WCHAR* deviceId, const UCHAR* config, const CeBfState& state);
