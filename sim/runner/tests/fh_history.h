// The fault handler's history file as the runner's system tests read it: each record split into
// its error descriptors and those grouped into fault events, each closed by its fault context.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhagree.h"
#include "src/mon/tests/fh_hrl_test.h"

namespace vlxtest {

// The fault context's error flags.
constexpr ULONG kFhContextErrorFlags = 512;

// One error descriptor of a history record.
struct Ed {
    USHORT id = 0, receivePath = 0, errorPath = 0, initialId = 0;
    std::uint64_t stamp = 0;   // performance counter when it was logged
    std::vector<UCHAR> bytes;  // the whole descriptor, head included
    ULONG U16(ULONG offset) const { return offset + 2 <= bytes.size() ? wire::LoadU16(&bytes[offset]) : 0; }
    ULONG U32(ULONG offset) const { return offset + 4 <= bytes.size() ? wire::LoadU32(&bytes[offset]) : 0; }
};

// One fault event as the history holds it: its descriptors in order, its fault context last. (A
// record holds every event its event context saw: those that ran while the datagram agreement on
// the first event's decision was awaited join it.)
struct FhEvent {
    std::vector<Ed> eds;
    const Ed& Context() const { return eds.back(); }
    std::size_t Count(USHORT id, USHORT errorPath = 0) const {
        return std::count_if(eds.begin(), eds.end(),
                             [&](const Ed& d) { return d.id == id && (errorPath == 0 || d.errorPath == errorPath); });
    }
    // The first descriptor of `id` from `receivePath` at or after `from`, or -1.
    long Find(USHORT id, USHORT receivePath, std::size_t from = 0) const {
        for (std::size_t i = from; i < eds.size(); ++i) {
            if (eds[i].id == id && eds[i].receivePath == receivePath) return static_cast<long>(i);
        }
        return -1;
    }
    // Whether the event went through the agreement: its entry message was sent.
    bool Agreed() const {
        return !eds.empty() && Context().id == FHERR_FAULT_CONTEXT &&
               (Context().U32(kFhContextErrorFlags) & SYSFLAGS_ENTRY_SENT);
    }
};

// The events of the history file `file` (an IOP's VlxFh.hrl), oldest first; `error` is set when
// the file does not read as a history.
inline std::vector<FhEvent> ReadFhHistory(const std::filesystem::path& file, std::string& error) {
    const montest::HrlFileSeen f = montest::ReadHrlFile(file);
    error = f.valid ? "" : f.error.empty() ? "invalid" : f.error;
    // A record holds the events of one event context, each closed by its fault context (316).
    std::vector<FhEvent> events;
    for (const montest::HrlRecordSeen& r : f.records) {
        FhEvent e;
        for (std::size_t at = 0; at + kFhEdHeadBytes <= r.data.size();) {
            const ULONG total = wire::LoadU32(&r.data[at]);
            if (total < kFhEdHeadBytes || at + total > r.data.size()) break;
            Ed d;
            d.id = wire::LoadU16(&r.data[at + 4]);
            d.receivePath = wire::LoadU16(&r.data[at + 6]);
            d.errorPath = wire::LoadU16(&r.data[at + 8]);
            d.initialId = wire::LoadU16(&r.data[at + 10]);
            d.stamp = wire::LoadU64(&r.data[at + 24]);
            d.bytes.assign(r.data.begin() + static_cast<std::ptrdiff_t>(at),
                           r.data.begin() + static_cast<std::ptrdiff_t>(at + total));
            const bool closes = d.id == FHERR_FAULT_CONTEXT;
            e.eds.push_back(std::move(d));
            if (closes) events.push_back(std::move(e)), e = FhEvent{};
            at += total;
        }
        if (!e.eds.empty()) events.push_back(std::move(e));
    }
    return events;
}

// The events of IOP `iop`'s history file in the system folder `system`; a file that does not read
// as a history fails the test.
inline std::vector<FhEvent> IopHistory(const std::filesystem::path& system, const std::string& iop) {
    std::string error;
    std::vector<FhEvent> events = ReadFhHistory(system / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl", error);
    EXPECT_TRUE(error.empty()) << iop << ": " << error;
    return events;
}

}  // namespace vlxtest
