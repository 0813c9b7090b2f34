#include "include/event_meaning.h"

#include "include/status.h"

namespace {

// The texts name the event's strings as %1 to %9 (%1 is the origin). The element events of the
// SCP carry the element's number (a CE's or an IOP's, or a link's); the fault handler's carry
// element names.
struct Meaning {
    NTSTATUS code;
    const char* text;
};

constexpr Meaning kMeanings[] = {
    // Element state changes.
    {STATUS_VLX_SCP_CE_READY, "CE%2 is ready to be booted"},
    {STATUS_VLX_SCP_CE_BOOTING, "booting CE%2"},
    {STATUS_VLX_SCP_CE_BOOTED_BY_PEER, "CE%2 booted and running"},
    {STATUS_VLX_SCP_CE_SYNC_SLAVE, "synchronising CE%2 with the running CE"},
    {STATUS_VLX_SCP_CE_SYNCHED_BY_PEER, "CE%2 synchronised: the pair runs in lockstep"},
    {STATUS_VLX_SCP_CE_REMOVED, "CE%2 removed from service"},
    {STATUS_VLX_SCP_IOP_REMOVED, "IOP%2 removed from service"},
    {STATUS_VLX_JOIN_IOP_JOINED, "IOP%2 joined: both IOPs serve the system"},
    {STATUS_VLX_SCP_CE_FAULTED, "CE%2 marked Faulted: it stays out of service until repaired"},
    {STATUS_VLX_SCP_IOP_FAULTED, "IOP%2 marked Faulted: it stays out of service until repaired"},
    {STATUS_VLX_SCP_CSI_LINK_FAULTED, "link %2 marked Faulted: it stays out of service until repaired"},
    {STATUS_VLX_SCP_IOP_LINK_FAULTED, "link %2 marked Faulted: it stays out of service until repaired"},
    {STATUS_VLX_SCP_CE_DISABLED, "CE%2 marked Disabled: it stays out of service until enabled"},
    {STATUS_VLX_SCP_IOP_DISABLED, "IOP%2 marked Disabled: it stays out of service until enabled"},
    {STATUS_VLX_SCP_CSI_LINK_DISABLED, "link %2 marked Disabled: it stays out of service until enabled"},
    {STATUS_VLX_SCP_IOP_LINK_DISABLED, "link %2 marked Disabled: it stays out of service until enabled"},
    // The fault handler's decision and the units it blames.
    {STATUS_VLX_FH_EVENT_CALLOUT, "fault handler's decision: take out %2"},
    {STATUS_VLX_FH_EVENT_CALLOUT_DEGRADED, "fault handler's decision: take out %2 (its report is incomplete)"},
    {STATUS_VLX_FH_EVENT_NO_CALLOUT, "fault handler's decision: take out %2 (no unit to replace)"},
    {STATUS_VLX_FH_EVENT_NO_CALLOUT_DEGRADED, "fault handler's decision: take out %2 (no unit to replace; its report is incomplete)"},
    {STATUS_VLX_FH_CE_PARTNERS, "fault handler: %2 go with the IOP taken out"},
    {STATUS_VLX_FRU_TOS, "fault handler blames the CE operating system"},
    {STATUS_VLX_FRU_IOPOS, "fault handler blames the IOP operating system of %2"},
    {STATUS_VLX_FRU_TUPLE_POWER, "fault handler blames the power of tuple %2"},
    {STATUS_VLX_FRU_TUPLE_CABLE, "fault handler blames the cabling of tuple %2"},
    {STATUS_VLX_FRU_POWER, "fault handler blames the power of %2"},
    {STATUS_VLX_FRU_CAPABILITY, "fault handler blames %2 itself"},
    {STATUS_VLX_FRU_CROSS_TUPLE, "fault handler blames the cross-tuple links"},
    {STATUS_VLX_FRU_DEVICE, "fault handler blames a device of %2"},
    {STATUS_VLX_FRU_NETCARD, "fault handler blames a network adapter of %2"},
    {STATUS_VLX_FRU_INTERCX, "fault handler blames the link between %2 and %3"},
    {STATUS_VLX_FRU_ETX, "fault handler blames the Ethernet link between %2 and %3"},
    {STATUS_VLX_FRU_DIVERGENT, "fault handler blames %2: it diverged from its twin"},
    {STATUS_VLX_FRU_TUPLE, "fault handler blames tuple %2"},
    {STATUS_VLX_FRU_ZIC, "fault handler blames the ZIC card of %2"},
    {STATUS_VLX_FRU_CABLE_IDENT_CE, "fault handler blames the cabling at %2 (cable identity)"},
    {STATUS_VLX_FRU_CABLE_IDENT_IOP, "fault handler blames the cabling at %2 (cable identity)"},
    {STATUS_VLX_FRU_LOCAL_HW, "fault handler blames the local hardware of %2"},
    {STATUS_VLX_FRU_MEMORY, "fault handler blames the memory of %2"},
    {STATUS_VLX_FRU_PLATFORM, "fault handler blames the platform of %2"},
};

}  // namespace

std::string EventMeaning(NTSTATUS code, const std::vector<std::string>& strings) {
    for (const Meaning& m : kMeanings) {
        if (m.code != code) continue;
        std::string text;
        for (const char* p = m.text; *p != '\0'; ++p) {
            if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
                const std::size_t i = static_cast<std::size_t>(p[1] - '1');
                // The fault handler names no element as "(none)".
                const std::string value = i < strings.size() && !strings[i].empty() ? strings[i] : "?";
                text += value == "(none)" ? "nothing" : value;
                ++p;
                continue;
            }
            text.push_back(*p);
        }
        return text;
    }
    return {};
}
