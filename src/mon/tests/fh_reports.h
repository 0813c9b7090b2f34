// The fault reports an IOP's fault handler was given, read from the blocks its state-machine
// stand-in kept, decoded back into the caller's arguments (run on the IOP).
#pragma once

#include <initializer_list>
#include <vector>

#include "include/packet_header.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"

namespace montest {

// How many blocks with one of these error ids were submitted (all, or only those run at once).
inline ULONG FhReports(std::initializer_list<USHORT> ids, bool runOnly = false) {
    const FhTestHooks& s = Fh().testHooks;
    ULONG n = 0;
    for (USHORT id : ids) n += runOnly ? s.runByErrorId[id] : s.byErrorId[id];
    return n;
}

// Those that were queued (all but those run at once).
inline ULONG FhQueuedReports(std::initializer_list<USHORT> ids) { return FhReports(ids) - FhReports(ids, true); }

// The last kept block with one of these error ids, or null.
inline const FhSubmittedBlock* LastFhReport(std::initializer_list<USHORT> ids) {
    const FhTestHooks& s = Fh().testHooks;
    const ULONG kept = s.submitted < kFhKeptBlocks ? s.submitted : kFhKeptBlocks;
    for (ULONG back = 1; back <= kept; ++back) {
        const FhSubmittedBlock& b = s.kept[(s.submitted - back) % kFhKeptBlocks];
        const USHORT id = wire::LoadU16(b.record);
        for (USHORT want : ids) {
            if ((b.ecb.flags & FH_ECB_RECORD) && id == want) return &b;
        }
    }
    return nullptr;
}

inline const std::initializer_list<USHORT> kCeCommFailureIds = {FHERR_CE_COMM_FAIL, FHERR_CE_COMM_FAIL_DIRECTED};
inline const std::initializer_list<USHORT> kIllegalMessageIds = {FHERR_ILLEGAL_MESSAGE, FHERR_ILLEGAL_MESSAGE_SOURCE};

// A CE communication failure's target, kind and words.
struct CeCommFailureReport {
    ULONG target = 0;
    ULONG kind = 0;
    ULONG word1 = 0;
    ULONG word2 = 0;
};
inline CeCommFailureReport DecodeCeCommFailure(const FhSubmittedBlock& b) {
    const USHORT path = wire::LoadU16(b.record + 2);
    const ULONG target = path == 0x02 ? 1 : path == 0x04 ? 2 : path == 0x08 ? 3 : 5;
    const ULONG kind = b.record[16] == 1 ? 3 : b.ecb.syncTimeUs != 0 ? 1 : 2;
    return {target, kind, wire::LoadU32(b.record + 8), wire::LoadU32(b.record + 12)};
}
inline CeCommFailureReport LastCeCommFailure() {
    const FhSubmittedBlock* b = LastFhReport(kCeCommFailureIds);
    if (b == nullptr) return {};
    return DecodeCeCommFailure(*b);
}
// Every kept CE communication failure, oldest first.
inline std::vector<CeCommFailureReport> CeCommFailures() {
    const FhTestHooks& s = Fh().testHooks;
    const ULONG kept = s.submitted < kFhKeptBlocks ? s.submitted : kFhKeptBlocks;
    std::vector<CeCommFailureReport> out;
    for (ULONG back = kept; back >= 1; --back) {
        const FhSubmittedBlock& b = s.kept[(s.submitted - back) % kFhKeptBlocks];
        const USHORT id = wire::LoadU16(b.record);
        if ((b.ecb.flags & FH_ECB_RECORD) && (id == FHERR_CE_COMM_FAIL || id == FHERR_CE_COMM_FAIL_DIRECTED)) {
            out.push_back(DecodeCeCommFailure(b));
        }
    }
    return out;
}

// A provider communication failure's provider, IOP, status and parameter.
struct ProviderCommFailureReport {
    ULONG component = 0;
    ULONG iopId = 0;
    NTSTATUS status = 0;
    ULONG parameter = 0;
};
inline ProviderCommFailureReport LastProviderCommFailure() {
    const FhSubmittedBlock* b = LastFhReport({FHERR_PROV_COMM_FAIL});
    if (b == nullptr) return {};
    const USHORT path = wire::LoadU16(b->record + 2);
    const ULONG iop = path == 0x10 ? 17 : path == 0x20 ? 18 : path == 0x40 ? 19 : 0;
    return {b->record[4], iop, static_cast<NTSTATUS>(wire::LoadU32(b->record + 8)), wire::LoadU32(b->record + 12)};
}

// An illegal message's source node and headers.
struct IllegalMessageReport {
    ULONG line = 0;
    ULONG sourceNode = 0;
    PacketHeader header;
    TransactionHeader transaction;
};
inline IllegalMessageReport LastIllegalMessage() {
    IllegalMessageReport r;
    const FhSubmittedBlock* b = LastFhReport(kIllegalMessageIds);
    if (b == nullptr) return r;
    r.line = wire::LoadU32(b->record + 12);
    r.sourceNode = wire::LoadU32(b->record + 32);
    PacketHeader::Decode(std::span<const std::uint8_t>(b->record + 36, PacketHeader::kSize), &r.header);
    TransactionHeader::Decode(std::span<const std::uint8_t>(b->record + 72, TransactionHeader::kSize), &r.transaction);
    return r;
}

}  // namespace montest
