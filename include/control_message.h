// The control-message envelope: the body of packet kinds 4 (between the IOPs' SCPs) and 5
// (between an SCP and the CEs).
//
//   offset 0  u32 checksum
//   offset 4  u32 message code
//   offset 8  code-specific data, to the end of the body
//
// The packet header's length is the body length; it need not be a multiple of 4. The checksum
// is the zero sum of the body with word 0 taken as 0 while it is computed; some senders leave it
// 0. What each code's data holds belongs to the protocol that uses the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/nt/ntdef.h"

struct ControlMessage {
    static constexpr std::size_t kHeaderSize = 8;  // checksum and code
    static constexpr std::size_t kChecksumOffset = 0;
    static constexpr std::size_t kCodeOffset = 4;

    ULONG checksum = 0;
    ULONG code = 0;
    std::span<const std::uint8_t> data;  // the body from offset 8, a view into the decoded bytes

    // STATUS_BUFFER_TOO_SMALL for a body shorter than 8 bytes.
    static NTSTATUS Decode(std::span<const std::uint8_t> body, ControlMessage* out);

    // Writes checksum 0, the code and the data into out; the written size is 8 + data size.
    // STATUS_BUFFER_TOO_SMALL when out cannot hold it.
    static NTSTATUS Encode(std::span<std::uint8_t> out, ULONG code, std::span<const std::uint8_t> data,
                           std::size_t* written);
};

// The checksum a sender stores in word 0 of this body (word 0 counted as 0).
ULONG ControlMessageChecksum(std::span<const std::uint8_t> body);

// Stores the checksum in word 0. False for a body shorter than 8 bytes.
bool SealControlMessage(std::span<std::uint8_t> body);

// True when the seed plus every word of the body (a trailing partial word by its bytes) is 0.
bool ControlMessageChecksumValid(std::span<const std::uint8_t> body);

// The code of a body, or 0 when the body is too short to hold one.
ULONG ControlMessageCode(std::span<const std::uint8_t> body);
