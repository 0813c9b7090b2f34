// The event record pool and the post, on a simulated IOP (IOP 18) with VlxEvtP loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/wire.h"
#include "platform/nt/driver.h"
#include "platform/nt/pool.h"
#include "src/evtp/evtp_status.h"
#include "src/evtp/tests/evtp_fixture.h"

namespace {

using namespace evtptest;
using evtp::BodyU32;

class EventPool : public EvtpMachine {};

TEST_F(EventPool, RefillsBelowTheLowWaterMarkAndNeverHandsOutTheLastFreeRecord) {
    sim::Machine& m = BootIop();
    ULONG freeAtEnd = 0;
    RunOn(m, [&] {
        std::vector<PVOID> taken;
        auto take = [&](int count, ULONG options) {
            for (int i = 0; i < count; ++i) {
                PVOID body = nullptr;
                ASSERT_EQ(VlxEvtP_GetEventBuffer(options, &body), STATUS_SUCCESS);
                taken.push_back(body);
            }
        };
        Stats s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatFreeRecords], 25u);
        EXPECT_EQ(s.words[evtp::kStatPoolRefills], 0u);  // the start's refill is cleared with the statistics

        take(14, EVTP_GET_NO_REFRESH);  // 11 free: below the low-water mark
        EXPECT_EQ(VlxEvtP_RefreshEventBufferPool(), STATUS_SUCCESS);
        s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatFreeRecords], 25u);
        EXPECT_EQ(s.words[evtp::kStatPoolRefills], 1u);

        take(13, EVTP_GET_NO_REFRESH);  // 12 free: at the mark, nothing to do
        EXPECT_EQ(VlxEvtP_RefreshEventBufferPool(), STATUS_SUCCESS);
        s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatFreeRecords], 12u);
        EXPECT_EQ(s.words[evtp::kStatPoolRefills], 1u);

        take(11, EVTP_GET_NO_REFRESH);  // 1 free: never handed out
        PVOID body = &body;
        EXPECT_EQ(VlxEvtP_GetEventBuffer(EVTP_GET_NO_REFRESH, &body), STATUS_VLX_NO_MEMORY);
        EXPECT_EQ(body, nullptr);
        EXPECT_EQ(Snapshot().words[evtp::kStatFreeRecords], 1u);

        take(1, 0);  // refreshes first
        s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatFreeRecords], 24u);
        EXPECT_EQ(s.words[evtp::kStatPoolRefills], 2u);

        take(1, EVTP_GET_FRESH_RECORD);  // leaves the free list alone
        s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatFreeRecords], 24u);
        EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 40u);

        for (PVOID b : taken) VlxEvtP_ReturnEventBuffer(b);
        s = Snapshot();
        EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 0u);
        freeAtEnd = s.words[evtp::kStatFreeRecords];
    });
    // A returned record stays on the free list while 25 or more are in use (the refill target);
    // after that, with 25 or more free, it goes back to the system, as the fresh one always does.
    // 40 were in use and 24 free: the first 16 returned stay, the other 24 go.
    EXPECT_EQ(freeAtEnd, 24u + 16u);
    EXPECT_EQ(m.pool().StatsFor(evtp::kRecordTag).outstanding, freeAtEnd);
}

TEST_F(EventPool, ThePostStampsSequenceTimeIopAndPrefixedName) {
    struct NameCase {
        const char16_t* given;
        ULONG givenBytes;
        std::u16string posted;
        ULONG postedBytes;
    };
    const NameCase cases[] = {
        {u"VlxVnP", 14, u"IOP2.VlxVnP", 24},
        {u"VlxZicx", 16, u"IOP2.VlxZicx", 26},
        // Only 22 bytes of a longer name are kept, the last of them a terminator.
        {u"VlxLongSourceName", 36, u"IOP2.VlxLongSou", 32},
    };
    sim::Machine& m = BootIop();
    RunOn(m, [&] {
        ULONG expectedSequence = 2;  // the machine's first event
        for (const NameCase& c : cases) {
            SCOPED_TRACE(std::string(c.posted.begin(), c.posted.end()));
            PVOID body = nullptr;
            ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
            VlxEvtP_SetRequiredEventFields(body, 0x2001, c.givenBytes, c.given, 259, 0x47E50001, 0);
            LARGE_INTEGER before;
            KeQuerySystemTime(&before);
            // Clients only: nothing keeps the event once distributed, and this thread runs on
            // (above the distribution) until it waits, so the body can be read after the post.
            ASSERT_EQ(VlxEvtP_PostEventBuffer(EVTP_POST_NOT_TO_NT_LOG | EVTP_POST_NOT_TO_CES, body, 0, 0, 0, nullptr,
                                              0, 0, nullptr),
                      STATUS_SUCCESS);
            LARGE_INTEGER after;
            KeQuerySystemTime(&after);
            const auto* b = static_cast<const UCHAR*>(body);
            EXPECT_EQ(BodyU32(b, 0), expectedSequence++);
            EXPECT_GE(static_cast<LONGLONG>(wire::LoadU64(b + 8)), before.QuadPart);
            EXPECT_LE(static_cast<LONGLONG>(wire::LoadU64(b + 8)), after.QuadPart);
            EXPECT_EQ(BodyU32(b, 28), 18u);
            EXPECT_EQ(BodyU32(b, 48), EVTP_POST_NOT_TO_NT_LOG | EVTP_POST_NOT_TO_CES);
            EXPECT_EQ(BodyU32(b, 52), c.postedBytes);
            std::u16string name;
            for (ULONG i = 0; i + 2 < c.postedBytes; i += 2) name.push_back(wire::LoadU16(b + 56 + i));
            EXPECT_EQ(name, c.posted);
            EXPECT_EQ(wire::LoadU16(b + 56 + c.postedBytes - 2), 0);
        }
        EXPECT_EQ(VlxEvtP_PostEventBuffer(0, nullptr, 0, 0, 0, nullptr, 0, 0, nullptr), STATUS_VLX_INVALID_ARGUMENT);
    });
}

TEST_F(EventPool, PostFlagsChooseTheDestinations) {
    struct FlagCase {
        ULONG postFlags;
        ULONG code;
        bool inNtLog;
        bool heldForCes;
    };
    const FlagCase cases[] = {
        {0, 0x47E50010, true, true},
        {EVTP_POST_NOT_TO_NT_LOG, 0x47E50011, false, true},
        {EVTP_POST_NOT_TO_CES, 0x47E50014, true, false},
        {EVTP_POST_NOT_TO_NT_LOG | EVTP_POST_NOT_TO_CES, 0x47E50015, false, false},
    };
    sim::Machine& m = BootIop();
    Stats s{};
    RunOn(m, [&] {
        for (const FlagCase& c : cases) ASSERT_EQ(PostEvent({.code = c.code, .postFlags = c.postFlags}), STATUS_SUCCESS);
        WaitMs(500);
        s = Snapshot();
    });
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.postFlags);
        EXPECT_EQ(LogRecords(m, c.code).size(), c.inNtLog ? 1u : 0u);
    }
    EXPECT_EQ(s.words[evtp::kStatRouted], 4u);
    // Nothing reads the CE queues here: the events for the CEs wait there.
    EXPECT_EQ(s.words[evtp::kStatQueuedForCes], 2u);
    EXPECT_EQ(s.words[evtp::kStatQueuedForNotification], 2u);
    EXPECT_EQ(s.words[evtp::kStatQueuedForClients], 0u);
    EXPECT_EQ(s.words[evtp::kStatQueuedForNtLog], 0u);
    EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 2u);
}

TEST_F(EventPool, DumpAndStringsAreCopiedTakenOverOrDropped) {
    constexpr ULONG kCallerTag = 0x74736554;  // "Test"
    sim::Machine& m = BootIop();
    RunOn(m, [&] {
        // A copy that cannot be had drops that part only.
        m.pool().FailNext(1, evtp::kCopyTag);
        PVOID body = nullptr;
        ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
        ASSERT_EQ(FillAndPost(body, {.code = 0x47E50020, .postFlags = EVTP_POST_NOT_TO_CES, .dump = {1, 2, 3, 4},
                                     .strings = {u"kept"}}),
                  STATUS_SUCCESS);
        const auto* b = static_cast<const UCHAR*>(body);
        EXPECT_EQ(BodyU32(b, 120), 0u);
        EXPECT_EQ(BodyU32(b, 124), 1u);
        EXPECT_EQ(BodyU32(b, 128), 10u);

        // Strings that do not hold their count are not carried.
        ASSERT_EQ(PostEvent({.code = 0x47E50021, .postFlags = EVTP_POST_NOT_TO_CES, .strings = {u"one"}}),
                  STATUS_SUCCESS);
        PVOID short_ = nullptr;
        ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &short_), STATUS_SUCCESS);
        VlxEvtP_SetRequiredEventFields(short_, 0, 16, u"VlxTest", 0, 0x47E50022, 0);
        const char16_t oneString[] = u"one";
        ASSERT_EQ(VlxEvtP_PostEventBuffer(EVTP_POST_NOT_TO_CES, short_, 0, 0, 0, nullptr, 2, sizeof oneString,
                                          const_cast<char16_t*>(oneString)),
                  STATUS_SUCCESS);
        EXPECT_EQ(BodyU32(static_cast<const UCHAR*>(short_), 124), 0u);

        // Handed-over buffers become the provider's, which frees them.
        auto* dump = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 8, kCallerTag));
        auto* strings = static_cast<char16_t*>(ExAllocatePoolWithTag(NonPagedPool, 10, kCallerTag));
        std::memcpy(dump, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        std::memcpy(strings, u"gift", 10);
        ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
        VlxEvtP_SetRequiredEventFields(body, 0, 16, u"VlxTest", 0, 0x47E50023, 0);
        ASSERT_EQ(VlxEvtP_PostEventBuffer(EVTP_POST_NOT_TO_CES, body,
                                          EVTP_DATA_DUMP_HANDED_OVER | EVTP_DATA_STRINGS_HANDED_OVER, 7, 8, dump, 1,
                                          10, strings),
                  STATUS_SUCCESS);
    });
    const auto noDump = LogRecords(m, 0x47E50020);
    ASSERT_EQ(noDump.size(), 1u);
    EXPECT_EQ(noDump[0].data.size(), 40u);
    EXPECT_EQ(noDump[0].strings, (std::vector<std::u16string>{u"IOP2.VlxTest", u"kept"}));

    const auto noStrings = LogRecords(m, 0x47E50022);
    ASSERT_EQ(noStrings.size(), 1u);
    EXPECT_EQ(noStrings[0].strings, (std::vector<std::u16string>{u"IOP2.VlxTest"}));

    const auto handedOver = LogRecords(m, 0x47E50023);
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0].strings, (std::vector<std::u16string>{u"IOP2.VlxTest", u"gift"}));
    ASSERT_EQ(handedOver[0].data.size(), 40u + 16 + 8);
    EXPECT_EQ(handedOver[0].data[40 + 16], 0x11);
    EXPECT_EQ(m.pool().StatsFor(kCallerTag).outstanding, 0u);
    EXPECT_EQ(m.pool().StatsFor(evtp::kCopyTag).outstanding, 0u);
}

TEST_F(EventPool, PostingAnEventTwiceStopsTheMachine) {
    sim::Machine& m = BootIop();
    Spawn(m, kTestPriority, [] {
        PVOID body = nullptr;
        ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
        FillAndPost(body, {});
        FillAndPost(body, {});
    });
    RunFor(10 * sim::kNsPerMs);
    ASSERT_TRUE(m.LastBugCheck().has_value());
    EXPECT_EQ(m.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    EXPECT_EQ(m.LastBugCheck()->parameters[0], evtp::kWherePostNotTaken);
}

// A driver loaded before VlxEvtP posts from its entry.
class EarlyPoster : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        getStatus = VlxEvtP_GetEventBuffer(0, &body);
        if (!NT_SUCCESS(getStatus)) return STATUS_SUCCESS;
        postStatus = FillAndPost(body, {.code = 0xC7D40101, .source = u"VlxMon", .dump = {9, 8, 7, 6},
                                        .strings = {u"before the provider"}});
        return STATUS_SUCCESS;
    }
    PVOID body = nullptr;
    NTSTATUS getStatus = -1;
    NTSTATUS postStatus = -1;
};

TEST_F(EventPool, AnEventPostedBeforeTheProviderStartsReachesTheLogOnceItHas) {
    sim::Machine& m = BootIop({{"VlxEarly", [] { return std::make_unique<EarlyPoster>(); }}});
    RunFor(sim::kNsPerSec);
    auto* early = dynamic_cast<EarlyPoster*>(m.FindDriver("VlxEarly"));
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->getStatus, STATUS_SUCCESS);
    EXPECT_EQ(early->postStatus, STATUS_SUCCESS);

    const auto records = LogRecords(m, 0xC7D40101);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, u"VlxEvtP");
    EXPECT_EQ(records[0].eventType, platform::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"IOP2.VlxMon", u"before the provider"}));
    ASSERT_EQ(records[0].data.size(), 40u + 16 + 4);
    EXPECT_EQ(records[0].data[40 + 16], 9);
}

TEST_F(EventPool, AFailedRefreshAtTheStartIsLoggedAndTheStartGoesOn) {
    sim::Machine& m = AddIop();
    m.SetDrivers({{kVlxEvtpServiceName, [] { return std::make_unique<VlxEvtpDriver>(); }}});
    m.pool().FailNext(1, evtp::kRecordTag);
    m.PowerOn();
    RunFor(sim::kNsPerMs);
    ASSERT_NE(m.FindDriver(kVlxEvtpServiceName), nullptr);
    const auto records = LogRecords(m, static_cast<ULONG>(STATUS_VLX_EVTP_START_INCOMPLETE));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, u"VlxEvtP");
    EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"VlxEvtP"}));
    EXPECT_EQ(records[0].data.size(), 40u);

    RunOn(m, [&] { EXPECT_EQ(PostEvent({.code = 0x47E50030}), STATUS_SUCCESS); });
    EXPECT_EQ(LogRecords(m, 0x47E50030).size(), 1u);
}

bool QueueHolds(evtp::EventQueue& queue, ULONG code) {
    bool found = false;
    KIRQL old;
    KeAcquireSpinLock(&queue.lock, &old);
    for (LIST_ENTRY* link = queue.head.Flink; link != &queue.head; link = link->Flink) {
        auto* record = reinterpret_cast<evtp::EventRecord*>(reinterpret_cast<UCHAR*>(link) - queue.linkOffset);
        if (BodyU32(record->body, evtp::kBodyEventCode) == code) found = true;
    }
    KeReleaseSpinLock(&queue.lock, old);
    return found;
}

TEST_F(EventPool, AFullPoolPurgesQueuedEventsBySeverity) {
    constexpr ULONG kInformational = 0x47E50040;
    constexpr ULONG kWarning = 0x87E50040;
    constexpr ULONG kError = 0xC7E50040;
    constexpr auto kShutdown = static_cast<ULONG>(evtp::kNeverPurgedEventCode);
    sim::Machine& m = BootIop();
    RunOn(
        m,
        [&] {
            // Held in the CE queues (nothing reads them here), kept out of the NT log.
            auto post = [](ULONG code, int count) {
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(PostEvent({.code = code, .postFlags = EVTP_POST_NOT_TO_NT_LOG}), STATUS_SUCCESS);
                }
            };
            post(kInformational, 30);
            post(kWarning, 19);
            post(kShutdown, 1);
            post(kError, 25);
            WaitMs(1000);
            Stats s = Snapshot();
            ASSERT_EQ(s.words[evtp::kStatRecordsInUse], 75u);
            ASSERT_EQ(s.words[evtp::kStatQueuedForClients], 0u);

            // At the maximum: informational events go, and that is enough.
            PVOID body = nullptr;
            ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
            s = Snapshot();
            EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 46u);
            EXPECT_EQ(s.words[evtp::kStatQueuedForCes], 45u);
            EXPECT_EQ(s.drops[evtp::kDropInformational], 60u);  // one per queue entry, two queues each
            EXPECT_EQ(s.drops[evtp::kDropCeEvents], 30u);
            EXPECT_EQ(s.drops[evtp::kDropNotification], 30u);
            EXPECT_EQ(s.drops[evtp::kDropWarning] + s.drops[evtp::kDropError], 0u);
            VlxEvtP_ReturnEventBuffer(body);

            // Full again with no informational events left: warnings go, but never the shutdown
            // request, and errors stay.
            post(kError, 30);
            WaitMs(1000);
            ASSERT_EQ(Snapshot().words[evtp::kStatRecordsInUse], 75u);
            ASSERT_EQ(VlxEvtP_GetEventBuffer(0, &body), STATUS_SUCCESS);
            s = Snapshot();
            EXPECT_EQ(s.words[evtp::kStatRecordsInUse], 57u);
            EXPECT_EQ(s.drops[evtp::kDropWarning], 38u);
            EXPECT_EQ(s.drops[evtp::kDropError], 0u);
            EXPECT_EQ(s.drops[evtp::kDropTotal], 98u);
            EXPECT_EQ(s.words[evtp::kStatDropped], 98u);
            EXPECT_TRUE(QueueHolds(evtp::State().redirEvents, kShutdown));
            EXPECT_FALSE(QueueHolds(evtp::State().redirEvents, kWarning));
            VlxEvtP_ReturnEventBuffer(body);
        },
        3 * sim::kNsPerSec);
    const auto purged = LogRecords(m, static_cast<ULONG>(STATUS_VLX_EVTP_EVENTS_PURGED));
    ASSERT_EQ(purged.size(), 2u);
    EXPECT_EQ(purged[0].strings, (std::vector<std::u16string>{u"VlxEvtP"}));
}

}  // namespace
