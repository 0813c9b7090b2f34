// A ZIC card for the monitor's tests of frozen removals: its freeze completes at once (or never),
// and a priority message sent through a CE's card comes back to this IOP from that port (or does
// not), as the CE's card hands it to every active IOP. Per machine: each IOP has its own card.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "include/zicx_service.h"
#include "platform/nt/driver.h"
#include "src/mon/iopx/iopx.h"

namespace montest {

struct EchoCard : platform::ImageData {
    ZicxServiceTable table{};
    bool freezes = true;  // the freeze completes once asked for
    bool echoes = true;   // a sent priority message comes back
    bool frozen = false;
    ULONG commands[11]{};  // adapter commands 7, 8, 10 issued, by number
    struct Sent {
        std::vector<std::uint8_t> body;
        ULONG kind, target, portFlags;
    };
    std::vector<Sent> sent;
    std::deque<Sent> echo;

    static EchoCard& Of() { return platform::CurrentImageData<EchoCard>(); }

    static NTSTATUS Command7(PVOID) {
        EchoCard& c = Of();
        ++c.commands[7];
        c.frozen = c.freezes;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Command8(PVOID) {
        ++Of().commands[8];
        return STATUS_SUCCESS;
    }
    static NTSTATUS Command10(PVOID) {
        EchoCard& c = Of();
        ++c.commands[10];
        c.frozen = false;
        return STATUS_SUCCESS;
    }
    static ULONG RoleStatus(PVOID) { return Of().frozen ? 0x4 : 0; }
    static NTSTATUS Send4(PVOID, const void* data, ULONG length, ULONG kind, ULONG target, ULONG portFlags) {
        EchoCard& c = Of();
        const auto* b = static_cast<const std::uint8_t*>(data);
        c.sent.push_back(Sent{std::vector<std::uint8_t>(b, b + length), kind, target, portFlags});
        if (c.echoes) c.echo.push_back(c.sent.back());
        return STATUS_SUCCESS;
    }
    static NTSTATUS Receive(PVOID, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource, PULONG outKind,
                            PBOOLEAN outSyserrPending) {
        EchoCard& c = Of();
        if (outSyserrPending != nullptr) *outSyserrPending = FALSE;
        if (c.echo.empty()) return static_cast<NTSTATUS>(0xC7D0000C);  // nothing yet
        const Sent s = c.echo.front();
        c.echo.pop_front();
        const ULONG n = s.body.size() < length ? static_cast<ULONG>(s.body.size()) : length;
        std::memcpy(buffer, s.body.data(), n);
        *outLength = n;
        *outSource = s.target == 0x2 ? 2 : 1;
        *outKind = s.kind;
        return STATUS_SUCCESS;
    }

    // The card's service table, for a ZIC port's registration.
    ZicxServiceTable* Table() {
        table = ZicxServiceTable{};
        table.Command7 = Command7;
        table.Command8 = Command8;
        table.Command10 = Command10;
        table.RoleStatus = RoleStatus;
        table.CommandBufferSend4 = Send4;
        table.PolledPriorityReceive = Receive;
        return &table;
    }
};

}  // namespace montest
