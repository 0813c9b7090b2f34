// System-management (VSM) request and reply records.
//
// Every VSM operation travels as one record: the 96-byte SmRequestHeader followed by its
// parameter blocks, each a 16-byte SmParameterHeader, its data and 0 to 3 pad bytes so that the
// next block starts on a 4-byte boundary. A reply is the request's header, returned with its
// response code and a success or failure flag, followed by the reply's blocks.
//
// In a request packet that the DSL hands to a provider, data1 holds a 32-byte prefix of the
// forwarding device, the header and 4 more bytes (132 bytes); data2 holds the parameter blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/status.h"
#include "platform/nt/ntdef.h"

constexpr std::size_t SM_REQUEST_DATA1_LENGTH = 132;
constexpr std::size_t SM_REQUEST_HEADER_OFFSET = 32;  // of the header within data1

// Limits of the transports.
constexpr ULONG SM_MAX_PARAMETER_COUNT = 200;
constexpr ULONG SM_DEFAULT_MAX_REQUEST_SIZE = 20000;  // a device's default
constexpr ULONG SM_MAX_REPLY_SIZE = 65536;
constexpr ULONG SM_MAX_PIPE_REQUEST_SIZE = 1000;  // header included

// Interface versions stamped by the client library.
constexpr ULONG SM_API_MAJOR_VERSION = 4;
constexpr ULONG SM_API_MINOR_VERSION = 0;
constexpr ULONG SM_HEADER_SIZE = 96;
constexpr ULONG SM_HEADER_SIZE_V3 = 84;

// messageFlags: the action (one bit of bits 0-11) and the reply and handling flags.
constexpr ULONG SM_ACTION_SHOW = 0x1;
constexpr ULONG SM_ACTION_SET = 0x2;
constexpr ULONG SM_ACTION_RESET = 0x4;
constexpr ULONG SM_ACTION_ENABLE = 0x8;
constexpr ULONG SM_ACTION_DISABLE = 0x10;
constexpr ULONG SM_ACTION_START = 0x20;
constexpr ULONG SM_ACTION_SHUTDOWN = 0x40;
constexpr ULONG SM_ACTION_FAILOVER = 0x80;
constexpr ULONG SM_FLAG_FIST_MODE_1 = 0x100;  // fault-insertion mode bits of the IOPs' handlers
constexpr ULONG SM_ACTION_FORCE = 0x200;      // also fault-insertion mode 0 there
constexpr ULONG SM_FLAG_FIST_MODE_2 = 0x400;
constexpr ULONG SM_ACTION_REMOVE = 0x800;
constexpr ULONG SM_ACTION_MASK = 0xFFF;
constexpr ULONG SM_FLAG_MANAGEMENT_FUNCTION = 0x2000;  // executed inside the client library
constexpr ULONG SM_FLAG_REMOTE_MANAGEMENT = 0x4000;
constexpr ULONG SM_FLAG_SAFEGUARD_OVERRIDE = 0x40000;
constexpr ULONG SM_FLAG_ERROR_REPLY = 0x100000;
constexpr ULONG SM_FLAG_SUCCESS_REPLY = 0x200000;

// Function codes of the interface itself and of every provider.
constexpr ULONG SM_FUNCTION_READ_EVENT = 3;
constexpr ULONG SM_FUNCTION_REGISTER_EVENTS = 5;
constexpr ULONG SM_FUNCTION_WHO_AM_I = 36;
constexpr ULONG SM_FUNCTION_PRIVILEGE_PROBE = 37;
constexpr ULONG SM_FUNCTION_REPLY = 50;  // carried by the replies of devices and providers
constexpr ULONG SM_FUNCTION_NULL = 51;
constexpr ULONG SM_FUNCTION_REVISION = 101;
constexpr ULONG SM_FUNCTION_DISABLE = 102;
constexpr ULONG SM_FUNCTION_ENABLE = 103;

struct SmRequestHeader {
    static constexpr std::size_t kSize = 96;

    std::array<ULONG, 4> reserved0{};
    ULONG destinationClientId = 0;  // provider class, low byte significant
    ULONG destinationIop = 0;       // 17 or 18
    ULONG logDevId = 0;
    ULONG phyDevId = 0;
    ULONG targetType = 0;
    LONG requestTimeout = 0;  // seconds; 0 the device's default, -1 accepted
    ULONG messageFunctionCode = 0;
    ULONG messageFlags = 0;
    ULONG messageParameterCount = 0;
    ULONG messageBlockSize = 0;  // bytes of all blocks, each 16 + length + padBytes
    ULONG messageResponseCode = 0;
    ULONG clientAppId = 0;
    ULONG clientAppRequestId = 0;
    ULONG clientAppLocation = 0;
    ULONG apiMajorVersion = 0;
    ULONG apiMinorVersion = 0;
    ULONG headerSize = 0;
    std::array<ULONG, 3> reserved84{};

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, SmRequestHeader* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    // Turns the header into a reply as providers make them: function code 50, the success flag,
    // response code 0, and the reply's block count and size.
    void SetSuccessReply(ULONG parameterCount, ULONG blockSize);
    // The same with the failure flag and the status; no blocks, unless blockSize reports the size
    // needed after STATUS_VLX_VSM_REPLY_TOO_SMALL.
    void SetErrorReply(NTSTATUS status, ULONG blockSize = 0);

    friend bool operator==(const SmRequestHeader&, const SmRequestHeader&) = default;
};
static_assert(sizeof(SmRequestHeader) == SmRequestHeader::kSize);
static_assert(SM_REQUEST_HEADER_OFFSET + SmRequestHeader::kSize + 4 == SM_REQUEST_DATA1_LENGTH);

// SmParameterHeader flags.
constexpr ULONG SM_PARAMETER_STRUCTURE = 0x02000000;  // one structure
constexpr ULONG SM_PARAMETER_ARRAY = 0x08000000;      // an array: count = length / structure size
constexpr ULONG SM_PARAMETER_LIST = SM_PARAMETER_STRUCTURE | SM_PARAMETER_ARRAY;  // 0x0A000000
// Set by the event provider's pad-bytes helper: another block follows this one.
constexpr ULONG SM_PARAMETER_NEXT = 0x80000000;

struct SmParameterHeader {
    static constexpr std::size_t kSize = 16;

    ULONG code = 0;  // request: the field id; reply: the dictionary structure id
    ULONG flags = 0;
    ULONG padBytes = 0;
    ULONG length = 0;  // bytes of data that follow

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, SmParameterHeader* out);

    friend bool operator==(const SmParameterHeader&, const SmParameterHeader&) = default;
};
static_assert(sizeof(SmParameterHeader) == SmParameterHeader::kSize);

// Pad bytes after a block that starts at blockOffset (from a 4-aligned base) and carries length
// bytes of data, so that the next block starts on a 4-byte boundary.
constexpr ULONG SmPadBytes(std::size_t blockOffset, ULONG length) {
    return static_cast<ULONG>((4 - ((blockOffset + SmParameterHeader::kSize + length) % 4)) % 4);
}

// One block found by the walk; offsets are from the start of the parameter area.
struct SmParameterBlock {
    SmParameterHeader header;
    std::size_t headerOffset = 0;
    std::size_t dataOffset = 0;
    std::size_t nextOffset = 0;  // where the block after it begins
    std::span<const std::uint8_t> data;
};

// Finds block n (counted from 1) of a parameter area: from the first block, n - 1 steps of
// 16 + length + padBytes. STATUS_VLX_INVALID_ARGUMENT for n of 0; STATUS_VLX_VSM_BAD_REQUEST_RECORD
// when a header, its data or its padding on the way runs past the area.
NTSTATUS SmFindParameter(std::span<const std::uint8_t> area, ULONG n, SmParameterBlock* out);

// Checks the blocks a header announces before a handler trusts them: messageParameterCount
// blocks (at most 200) that lie within both the area and messageBlockSize bytes.
// STATUS_VLX_VSM_BAD_REQUEST_RECORD otherwise.
NTSTATUS SmCheckParameterArea(const SmRequestHeader& header, std::span<const std::uint8_t> area);

// Appends a block at *used: zeroes its header, fills code, flags and length, copies the data and
// sets padBytes by the padding rule (pad bytes zeroed); *used moves past it. The caller counts
// the block in messageParameterCount and adds the block's size to messageBlockSize.
// STATUS_VLX_VSM_REPLY_TOO_SMALL, with nothing written, when the block does not fit.
NTSTATUS SmAppendParameter(std::span<std::uint8_t> area, std::size_t* used, ULONG code, ULONG flags,
                           std::span<const std::uint8_t> data);

// 16 + length + pad bytes of a block that starts at blockOffset.
constexpr std::size_t SmParameterBlockSize(std::size_t blockOffset, ULONG length) {
    return SmParameterHeader::kSize + length + SmPadBytes(blockOffset, length);
}
