// What the VSM provider's handlers share: the function table, the reply forms and the checked
// reads of a request's parameter blocks.
#pragma once

#include <span>

#include "include/sm_request.h"
#include "src/mon/iopx/iopx.h"

using VsmHandler = void (*)(IopPacketDescriptor* packet, const SmRequestHeader& header);

struct VsmFunctionRow {
    ULONG code;
    VsmHandler handler;
    const char* title;
};

// The row of the monitor's function table for `code`, or null.
const VsmFunctionRow* Vsm_FindFunction(ULONG code);

// Reply forms (each transmits or releases the packet).
void Vsm_ReplySuccess(IopPacketDescriptor* packet);
void Vsm_ReplyData(IopPacketDescriptor* packet, ULONG code, ULONG flags, std::span<const std::uint8_t> data);
// A single value: field id as code, flags 0, length 4 or 1.
void Vsm_ReplyValue(IopPacketDescriptor* packet, ULONG fieldId, ULONG value, ULONG lengthBytes);

// The request's header as it stands in data1.
SmRequestHeader Vsm_Header(IopPacketDescriptor* packet);
// The request's parameter area when it is whole: data2 present, messageBlockSize within it and
// each announced block's header and data within messageBlockSize. Empty otherwise, and empty for
// a request without blocks.
std::span<const std::uint8_t> Vsm_CheckedArea(IopPacketDescriptor* packet, const SmRequestHeader& header);
// The first `words` data words of the first block, read only when the area is whole and the
// block holds them.
bool Vsm_FirstWords(IopPacketDescriptor* packet, const SmRequestHeader& header, ULONG words, ULONG* out);

// Groups served outside the function table (vsmfist.cpp).
void Vsm_ZicAdapterFist(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_CexFist(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_CeOsFist(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_FaultHandlerFist(IopPacketDescriptor* packet, const SmRequestHeader& header);
// Debug masks, rows of the function table.
void Vsm_DebugMask(IopPacketDescriptor* packet, const SmRequestHeader& header);
// SCP settings, rows of the function table (vsmscp.cpp).
void Vsm_IopInitInterval(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_IopAutoStart(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_IopAutoInit(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_IlsOverride(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_ClsMode(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_CeAutoBoot(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_CeAutoSynch(IopPacketDescriptor* packet, const SmRequestHeader& header);
void Vsm_CeParameters(IopPacketDescriptor* packet, const SmRequestHeader& header);

// Submits a registry write of a DWORD under `key` (relative to the Control key); a submission
// that fails stops the IOP.
void Vsm_WriteRegistry(const char16_t* key, const char16_t* valueName, ULONG value, ULONG line);
