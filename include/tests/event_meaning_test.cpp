#include "include/event_meaning.h"

#include <gtest/gtest.h>

#include "include/status.h"

namespace {

TEST(EventMeaning, NamesTheElementsOfTheEvent) {
    struct Case {
        NTSTATUS code;
        std::vector<std::string> strings;
        const char* expected;
    };
    const Case cases[] = {
        {STATUS_VLX_SCP_CE_REMOVED, {"IOP2.VlxMon", "1"}, "CE1 removed from service"},
        {STATUS_VLX_JOIN_IOP_JOINED, {"IOP1.VlxMon", "2"}, "IOP2 joined: both IOPs serve the system"},
        {STATUS_VLX_FRU_INTERCX, {"IOP1.VlxMon", "IOP2", "CE1"}, "fault handler blames the link between IOP2 and CE1"},
        {STATUS_VLX_FH_EVENT_NO_CALLOUT, {"IOP1.VlxMon", "(none)"}, "fault handler's decision: take out nothing (no unit to replace)"},
        // A string the event lacks shows as such rather than as nothing.
        {STATUS_VLX_FRU_INTERCX, {"IOP1.VlxMon", "IOP2"}, "fault handler blames the link between IOP2 and ?"},
        // Codes the operator does not act on have no text.
        {STATUS_VLX_FH_HISTORY_WRITTEN, {"IOP1.VlxMon"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EventMeaning(c.code, c.strings), c.expected) << std::hex << c.code;
}

}  // namespace
