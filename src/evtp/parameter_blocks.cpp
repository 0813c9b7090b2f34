// Helpers for walking and building the parameter blocks of system-management messages: each
// block is a 16-byte SmParameterHeader {code, flags, pad bytes, length}, its data and its pad
// bytes.
//
// The helpers take raw pointers and no length: they work on memory the caller owns and has
// checked. The caller's duty: the area holds every block the walk steps over (headers, data
// and pad bytes as their headers say) and, for the block asked for, its header and, where a
// helper writes them, its pad bytes. Blocks that arrived from elsewhere are first checked
// against their buffer (SmCheckParameterArea) before any of these helpers is used on them.
// Headers are read and written byte-wise, so a block at an unaligned address is no fault.
#include <cstring>

#include "include/sm_request.h"
#include "include/wire.h"
#include "src/evtp/vlxevtp.h"

namespace {

constexpr std::size_t kFlags = 4;
constexpr std::size_t kPadBytes = 8;
constexpr std::size_t kLength = 12;

UCHAR* Bytes(SmParameterHeader* header) { return reinterpret_cast<UCHAR*>(header); }

ULONG Field(SmParameterHeader* header, std::size_t offset) { return wire::LoadU32(Bytes(header) + offset); }

// Block n (from 1) of the area that begins with `first`; null for n = 0 or no area.
UCHAR* BlockAt(SmParameterHeader* first, ULONG n) {
    if (first == nullptr || n == 0) return nullptr;
    UCHAR* block = Bytes(first);
    for (ULONG i = 1; i < n; ++i) {
        auto* header = reinterpret_cast<SmParameterHeader*>(block);
        block += SmParameterHeader::kSize + Field(header, kPadBytes) + Field(header, kLength);
    }
    return block;
}

UCHAR* NextBlock(UCHAR* block) {
    auto* header = reinterpret_cast<SmParameterHeader*>(block);
    return block + SmParameterHeader::kSize + Field(header, kPadBytes) + Field(header, kLength);
}

}  // namespace

PVOID VlxEvtP_GetParameterDataPointer(SmParameterHeader* first, ULONG n, SmParameterHeader** header,
                                      SmParameterHeader** next) {
    UCHAR* block = BlockAt(first, n);
    auto* found = reinterpret_cast<SmParameterHeader*>(block);
    if (header != nullptr) *header = found;
    if (next != nullptr) {
        *next = block != nullptr && (Field(found, kFlags) & SM_PARAMETER_NEXT) != 0
                    ? reinterpret_cast<SmParameterHeader*>(NextBlock(block))
                    : nullptr;
    }
    return block != nullptr ? block + SmParameterHeader::kSize : nullptr;
}

PVOID VlxEvtP_GetNewParameterBlock(SmParameterHeader* first, ULONG n, SmParameterHeader** header) {
    UCHAR* block = BlockAt(first, n);
    if (header != nullptr) *header = reinterpret_cast<SmParameterHeader*>(block);
    if (block == nullptr) return nullptr;
    std::memset(block, 0, SmParameterHeader::kSize);
    return block + SmParameterHeader::kSize;
}

SmParameterHeader* VlxEvtP_SetParameterPadBytes(SmParameterHeader* first, ULONG n) {
    auto* header = reinterpret_cast<SmParameterHeader*>(BlockAt(first, n));
    if (header != nullptr) VlxEvtP_SetThisParametersPadBytes(header);
    return header;
}

PVOID VlxEvtP_SetThisParametersPadBytes(SmParameterHeader* header) {
    if (header == nullptr) return nullptr;
    UCHAR* block = Bytes(header);
    const ULONG length = Field(header, kLength);
    // From 16 + length: the header keeps the block aligned as the block itself is.
    const ULONG pad = SmPadBytes(0, length);
    wire::StoreU32(block + kPadBytes, pad);
    wire::StoreU32(block + kFlags, Field(header, kFlags) | SM_PARAMETER_NEXT);
    std::memset(block + SmParameterHeader::kSize + length, 0, pad);
    return block + SmParameterHeader::kSize + length + pad;
}
