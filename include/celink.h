// The merge's control messages to the CE transport: CeLinkRequest (code 20) and CeLinkData
// (code 23), sent by the active IOP to the CEs as one node (kind 5, node 5, client 25 to 27)
// while an IOP joins. Each running CE answers each with CeModuleStatus (code 48, result word 2:
// 0 accepted).
//
// CeLinkRequest carries two zero-sum checksums: word 0 over words 0-3 (the envelope's, the
// 16 bytes that CeControlBodySize gives code 20) and word 6 over words 4-6. CeLinkData's word 0
// covers all 21 words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/ce_control.h"
#include "platform/nt/ntdef.h"

// CeLinkRequest's request word.
constexpr ULONG CE_LINK_REQUEST_UNDO = 1;
constexpr ULONG CE_LINK_REQUEST_PREPARE = 2;
constexpr ULONG CE_LINK_REQUEST_ACTIVATE = 4;

// A joining IOP's ZIC credit block: three class blocks (SCSI, Ethernet, general) of six words
// {small, medium, large capacity, small, medium, large credits}.
constexpr std::size_t CE_LINK_CREDIT_WORDS = 18;
constexpr std::size_t CE_LINK_CREDIT_BYTES = CE_LINK_CREDIT_WORDS * 4;
constexpr std::size_t CE_LINK_CREDIT_CLASSES = 3;
constexpr std::size_t CE_LINK_CREDIT_CLASS_WORDS = 6;
using CeLinkCredits = std::array<ULONG, CE_LINK_CREDIT_WORDS>;

// The joining IOP's number in these messages: 1 for IOP 17, else 2.
constexpr ULONG CeLinkIopNumber(ULONG iopId) { return iopId == 17 ? 1 : 2; }

// Code 20, 28 bytes.
struct CeLinkRequest {
    static constexpr std::size_t kSize = 28;
    static constexpr ULONG kWord2 = 2;
    static constexpr ULONG kWord3 = 1;

    ULONG iopNumber = 0;  // word 4: the joining IOP's number
    ULONG request = 0;    // word 5: CE_LINK_REQUEST_*

    // Writes all 28 bytes with both checksums. False when out is shorter.
    bool Encode(std::span<std::uint8_t> out) const;
    // STATUS_BUFFER_TOO_SMALL under 28 bytes; STATUS_INVALID_PARAMETER for another code;
    // STATUS_DATA_ERROR when either checksum does not sum to zero.
    static NTSTATUS Decode(std::span<const std::uint8_t> in, CeLinkRequest* out);

    friend bool operator==(const CeLinkRequest&, const CeLinkRequest&) = default;
};

// Code 23, 84 bytes.
struct CeLinkData {
    static constexpr std::size_t kSize = 84;
    static constexpr std::size_t kCreditsOffset = 12;

    ULONG iopNumber = 0;   // word 2
    CeLinkCredits credits{};  // words 3-20

    bool Encode(std::span<std::uint8_t> out) const;
    // As CeLinkRequest::Decode, the one checksum over 84 bytes.
    static NTSTATUS Decode(std::span<const std::uint8_t> in, CeLinkData* out);

    friend bool operator==(const CeLinkData&, const CeLinkData&) = default;
};
static_assert(CeLinkData::kCreditsOffset + CE_LINK_CREDIT_BYTES == CeLinkData::kSize);
