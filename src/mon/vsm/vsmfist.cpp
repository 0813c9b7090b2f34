// Fault insertion in the ZIC adapters, the CE transport, the CE operating system and the fault
// handler, and the monitor's debug print masks.
#include <cstring>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/fh/fh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmfunc.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kLogDevIopCard = 24;
constexpr ULONG kLogDevCeCard = 25;
constexpr ULONG kTargetCe = 10;
constexpr ULONG kTargetCeOs = 22;
// The adapter functions that set, clear and clear all bits of a CE card's CE transport mask.
constexpr ULONG kCexMaskSet = 182022;
constexpr ULONG kCexMaskClear = 182023;
constexpr ULONG kCexMaskClearAll = 182024;
// 187001 itself clears the whole mask. Each later code names one mask position by its distance
// from 187001, so 187002 gives 1 and 187065 gives 64.
constexpr ULONG kCexFirst = 187001;
constexpr ULONG kCexLast = 187065;

// The mode the action bits give the ZIC adapter, the CE transport and the CE operating system:
// clear first, then the second fault type, then the first. False without any of them.
bool FistMode(const SmRequestHeader& h, ULONG* mode) {
    // The order of the tests decides when several bits are set: mode 2's flag together with
    // SM_ACTION_FORCE gives 0, not 1.
    if (h.messageFlags & SM_FLAG_FIST_MODE_2) {
        *mode = 0;
    } else if (h.messageFlags & SM_FLAG_FIST_MODE_1) {
        *mode = 2;
    } else if (h.messageFlags & SM_ACTION_FORCE) {
        *mode = 1;
    } else {
        // *mode is left as the caller had it, so the return value has to be checked before the
        // mode is used.
        return false;
    }
    return true;
}

// Iopx_RunSynchronized hands its routine a single pointer, so the arguments travel in this record
// and the adapter's answer comes back in status. The record lives on the caller's stack and is
// read as soon as the run returns.
struct FaultCall {
    const ZicxServiceTable* table;
    PVOID context;
    ULONG mode;
    ULONG code;
    ULONG target;
    ULONG parameter;
    NTSTATUS status;
};
BOOLEAN FaultSynchronized(PVOID argument) {
    auto& c = *static_cast<FaultCall*>(argument);
    c.status = c.table->FaultInsertion(c.context, c.mode, c.code, c.target, c.parameter);
    // TRUE says nothing about the outcome; the adapter's result is in c.status alone.
    return TRUE;
}

// The ZIC transport's adapter fault insertion; false when the transport has not registered it.
bool ZicFaultInsertion(ULONG mode, ULONG code, ULONG target, ULONG parameter, NTSTATUS* status) {
    const IopxState& x = Iopx();
    // A registered context and table are not enough: the table's FaultInsertion entry may still be
    // null, and that counts as not registered too.
    if (x.zicAdapterContext == nullptr || x.zicServiceTable == nullptr || x.zicServiceTable->FaultInsertion == nullptr) {
        return false;
    }
    FaultCall call{x.zicServiceTable, x.zicAdapterContext, mode, code, target, parameter, STATUS_SUCCESS};
    Iopx_RunSynchronized(FaultSynchronized, &call);
    *status = call.status;
    // True means that the adapter was called, not that it accepted the fault. Callers must still
    // look at *status, which is not written when false is returned.
    return true;
}

// Only STATUS_SUCCESS itself gets the success reply. Any other value, even one NT_SUCCESS would
// accept, goes back as an error carrying that code.
void ReplyStatus(IopPacketDescriptor* packet, NTSTATUS status) {
    if (status == STATUS_SUCCESS) {
        Vsm_ReplySuccess(packet);
    } else {
        MonVsm_ReplyError(packet, status);
    }
}

// Ties a request's function code to its slot in the mask array and to the registry value that
// keeps it. The slot is not the row's position: the Join mask stands fifth in the table but uses
// slot 8.
struct DebugMaskRow {
    ULONG code;
    int index;  // in the Monitor parameters' mask array
    const char16_t* valueName;
};
constexpr DebugMaskRow kDebugMasks[] = {
    {181008, 0, u"DbgPrintMaskBoot"},       {181009, 1, u"DbgPrintMaskDeepFreeze"},
    {181010, 2, u"DbgPrintMaskDsp"},        {181011, 3, u"DbgPrintMaskFru"},
    {181012, 8, u"DbgPrintMaskJoin"},       {181013, 4, u"DbgPrintMaskIopInit"},
    {181014, 5, u"DbgPrintMaskIopx"},       {181015, 6, u"DbgPrintMaskIopxFs"},
    {181039, 7, u"DbgPrintMaskIopxDg"},     {181016, 9, u"DbgPrintMaskLcx"},
    {181017, 10, u"DbgPrintMaskMerge"},     {181018, 11, u"DbgPrintMaskMgmnt"},
    {181019, 12, u"DbgPrintMaskMon"},       {181020, 13, u"DbgPrintMaskVsm"},
    {181021, 14, u"DbgPrintMaskScp"},       {181022, 15, u"DbgPrintMaskState"},
    {181023, 16, u"DbgPrintMaskSynch"},     {181033, 17, u"DbgPrintMaskMemorySweep"},
    {181034, 18, u"DbgPrintMaskQiFixup"},   {181035, 19, u"DbgPrintMaskSynchIop"},
    {181046, 20, u"DbgPrintMaskPool"},
};
constexpr ULONG kDebugMaskLimit = 16;

}  // namespace

// Passes the request's own function code to the adapter unchanged. The transport is checked before
// the request, so a bad request without a transport is answered as not loaded.
void Vsm_ZicAdapterFist(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const IopxState& x = Iopx();
    if (x.zicAdapterContext == nullptr || x.zicServiceTable == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    // Stays 0 for an IOP card; for a CE card the physical device id selects the target.
    ULONG target = 0;
    if (h.logDevId == kLogDevCeCard) {
        target = h.phyDevId;
    } else if (h.logDevId != kLogDevIopCard) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    ULONG mode = 0;
    if (!FistMode(h, &mode)) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    ULONG parameter = 0;
    // A request without parameters is valid and passes 0. One that announces parameters but whose
    // first word cannot be read is refused.
    if (h.messageParameterCount != 0 && !Vsm_FirstWords(packet, h, 1, &parameter)) {
        MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Can still fail after the check at the top, which does not look at the FaultInsertion entry.
    if (!ZicFaultInsertion(mode, h.messageFunctionCode, target, parameter, &status)) {
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    ReplyStatus(packet, status);
}

// Translates a CE transport fault code into one of the adapter's three mask functions, with the
// mask position as the parameter. The CE is the adapter's target.
void Vsm_CexFist(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const IopxState& x = Iopx();
    if (x.zicAdapterContext == nullptr || x.zicServiceTable == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    const ULONG code = h.messageFunctionCode;
    if (code < kCexFirst || code > kCexLast) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    const ULONG bit = code - kCexFirst;
    ULONG function = kCexMaskClearAll;
    ULONG mode = 0;
    // The clear-all code needs no action bits, so its mode stays 0 and FistMode is not asked.
    if (code != kCexFirst) {
        if (!FistMode(h, &mode)) {
            MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
            return;
        }
        // Modes 1 and 2 both set the position; the adapter tells them apart by the mode passed
        // along with it. For example, 187004 with mode 2 becomes function 182022 with parameter 3.
        function = mode == 0 ? kCexMaskClear : kCexMaskSet;
    }
    // Applies to the clear-all code as well: the mask belongs to one card, so a CE has to be
    // named.
    if (h.targetType != kTargetCe || (h.phyDevId != ELEMENT_ID_CE1 && h.phyDevId != ELEMENT_ID_CE2)) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!ZicFaultInsertion(mode, function, h.phyDevId, bit, &status)) {
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    ReplyStatus(packet, status);
}

// Unlike the adapter handlers, this one sends a control message to the active CEs. The success
// reply means that the message was sent, not that a CE has acted on it.
void Vsm_CeOsFist(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG mode = 0;
    if (h.targetType != kTargetCeOs || !FistMode(h, &mode)) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    // Parameter 1 is the first word of the first block; parameter 2, with two or more blocks, the
    // word after it, read only when the first block holds it.
    ULONG words[2] = {0, 0};
    if (h.messageParameterCount != 0) {
        if (!Vsm_FirstWords(packet, h, 1, words)) {
            MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
            return;
        }
        // A failed read of the second word does not refuse the request; that parameter just falls
        // back to 0.
        if (h.messageParameterCount >= 2 && !Vsm_FirstWords(packet, h, 2, words)) words[1] = 0;
    }
    const ULONG bodyBytes = CeControlBodySize(CE_CONTROL_FAULT_INSERTION);
    IopPacketDescriptor* message = VlxIopx_AllocatePacketResources(bodyBytes, 0);
    if (message == nullptr) {
        // Running out of packets here is fatal rather than answered with an error, and the lines
        // below use the message without a further test.
        VlxFh_BugCheck(kMonitorComponent, __LINE__, VSM_SRC, STATUS_VLX_NO_MEMORY, bodyBytes);
    }
    auto* body = static_cast<std::uint8_t*>(message->data1.buffer);
    std::memset(body, 0, bodyBytes);
    wire::StoreU32(body + 8, h.messageFunctionCode);
    wire::StoreU32(body + 12, mode);
    wire::StoreU32(body + 16, words[0]);
    wire::StoreU32(body + 20, words[1]);
    // Sealed only after the four words are stored, so that the seal is made over the finished
    // body.
    SealCeControlMessage(std::span<std::uint8_t>(body, bodyBytes), CE_CONTROL_FAULT_INSERTION);
    message->header.kind = PACKET_KIND_CE_CONTROL;
    message->header.length = bodyBytes;
    message->header.xrn.destinationClientId = CLIENT_ID_CEX_CONTROL;
    message->header.xrn.sourceClientId = CLIENT_ID_MONITOR;
    // The checksum has to follow the last change to the header; a field set after it would not be
    // covered.
    message->header.SealHeaderChecksum();
    message->node = ELEMENT_ID_ACTIVE_CES;
    if (!NT_SUCCESS(VlxIopx_SendPacket(message))) {
        // After a failed send the packet still belongs to this function and must be freed here.
        // After a successful one it is not touched again.
        VlxIopx_DeallocatePacketResources(message);
        MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return;
    }
    Vsm_ReplySuccess(packet);
}

// The action bits mean something different here than in FistMode: SM_ACTION_FORCE gives 0 instead
// of 1, and SM_FLAG_FIST_MODE_1 gives 1 instead of 2. FORCE wins when both are set, and
// SM_FLAG_FIST_MODE_2 alone is refused.
void Vsm_FaultHandlerFist(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG mode = 0;
    if (h.messageFlags & SM_ACTION_FORCE) {
        mode = 0;
    } else if (h.messageFlags & SM_FLAG_FIST_MODE_1) {
        mode = 1;
    } else {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    ReplyStatus(packet, FhFistRequest(h.messageFunctionCode, mode));
}

void Vsm_DebugMask(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const DebugMaskRow* row = nullptr;
    for (const DebugMaskRow& r : kDebugMasks) {
        // The loop runs on after a match, which is harmless as long as each code appears in only
        // one row.
        if (r.code == h.messageFunctionCode) row = &r;
    }
    if (row == nullptr) {
        MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_FUNCTION);
        return;
    }
    // A reference into the live parameters, so a Set takes effect in memory at once, before the
    // registry write is submitted.
    ULONG& mask = Mon().params.DbgPrintMask[row->index];
    // Set is tested before Show: a request with both bits changes the mask and gets a plain
    // success reply without the value.
    if (h.messageFlags & SM_ACTION_SET) {
        ULONG value = 0;
        // A Set without its value, or with a value of 16 or more, changes nothing.
        if (!Vsm_FirstWords(packet, h, 1, &value) || value >= kDebugMaskLimit) {
            MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
            return;
        }
        mask = value;
        Vsm_WriteRegistry(u"Brenmoor\\Monitor", row->valueName, value, __LINE__);
        Vsm_ReplySuccess(packet);
        return;
    }
    if (h.messageFlags & SM_ACTION_SHOW) {
        Vsm_ReplyValue(packet, 180043, mask, 4);
        return;
    }
    MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
}
