// Time fields, interlocked operations and memory calls.
#include <gtest/gtest.h>

#include "platform/nt/rtl.h"

namespace {

TIME_FIELDS Fields(int y, int mo, int d, int h, int mi, int s, int ms, int weekday = 0) {
    return TIME_FIELDS{static_cast<CSHORT>(y),  static_cast<CSHORT>(mo), static_cast<CSHORT>(d),
                       static_cast<CSHORT>(h),  static_cast<CSHORT>(mi), static_cast<CSHORT>(s),
                       static_cast<CSHORT>(ms), static_cast<CSHORT>(weekday)};
}

bool SameFields(const TIME_FIELDS& a, const TIME_FIELDS& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second && a.Milliseconds == b.Milliseconds && a.Weekday == b.Weekday;
}

TEST(RtlTime, KnownInstantsBothWays) {
    struct Case {
        LONGLONG ticks;
        TIME_FIELDS fields;
    };
    const Case cases[] = {
        {0, Fields(1601, 1, 1, 0, 0, 0, 0, 1)},                                  // a Monday
        {116444736000000000LL, Fields(1970, 1, 1, 0, 0, 0, 0, 4)},               // the Unix epoch, a Thursday
        {133444736000000000LL, Fields(2023, 11, 14, 22, 13, 20, 0, 2)},          // Unix 1700000000
        {125963012967890000LL, Fields(2000, 2, 29, 12, 34, 56, 789, 2)},
        {5049215999990000LL, Fields(1616, 12, 31, 23, 59, 59, 999, 6)},
        {9223149887999990000LL, Fields(30827, 12, 31, 23, 59, 59, 999, 5)},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER time;
        time.QuadPart = c.ticks;
        TIME_FIELDS fields{};
        RtlTimeToTimeFields(&time, &fields);
        EXPECT_TRUE(SameFields(fields, c.fields)) << c.ticks << " gave " << fields.Year << "-" << fields.Month << "-"
                                                  << fields.Day << " wd " << fields.Weekday;
        TIME_FIELDS input = c.fields;
        input.Weekday = 5;  // ignored
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&input, &back)) << c.ticks;
        EXPECT_EQ(back.QuadPart, c.ticks);
    }
}

TEST(RtlTime, FieldsOutOfRangeAreRefused) {
    const TIME_FIELDS bad[] = {
        Fields(1900, 2, 29, 0, 0, 0, 0), Fields(1600, 12, 31, 0, 0, 0, 0), Fields(30828, 1, 1, 0, 0, 0, 0),
        Fields(2000, 13, 1, 0, 0, 0, 0), Fields(2000, 0, 1, 0, 0, 0, 0),   Fields(2000, 4, 31, 0, 0, 0, 0),
        Fields(2000, 1, 0, 0, 0, 0, 0),  Fields(2000, 1, 1, 24, 0, 0, 0),  Fields(2000, 1, 1, 0, 60, 0, 0),
        Fields(2000, 1, 1, 0, 0, 60, 0), Fields(2000, 1, 1, 0, 0, 0, 1000), Fields(2000, 1, 1, -1, 0, 0, 0),
    };
    for (TIME_FIELDS f : bad) {
        LARGE_INTEGER time;
        time.QuadPart = 77;
        EXPECT_FALSE(RtlTimeFieldsToTime(&f, &time)) << f.Year << "-" << f.Month << "-" << f.Day << " " << f.Hour;
        EXPECT_EQ(time.QuadPart, 77);
    }
    TIME_FIELDS leap = Fields(2000, 2, 29, 0, 0, 0, 0);
    LARGE_INTEGER time;
    EXPECT_TRUE(RtlTimeFieldsToTime(&leap, &time));
}

TEST(Interlocked, AnswersAsTheKernelDoes) {
    volatile LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(InterlockedExchange(&value, -1), 15);
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, 99), -1) << "no exchange: answers the current value";
    EXPECT_EQ(value, -1);
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, -1), -1);
    EXPECT_EQ(value, 7);

    int a = 0;
    int b = 0;
    PVOID volatile slot = &a;
    EXPECT_EQ(InterlockedExchangePointer(&slot, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &a), &b);
    EXPECT_EQ(slot, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &b), &b);
    EXPECT_EQ(slot, nullptr);
}

TEST(RtlMemory, CompareCountsLeadingEqualBytes) {
    EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
    EXPECT_EQ(RtlCompareMemory("abcd", "abcd", 4), 4u);
    EXPECT_EQ(RtlCompareMemory("abcd", "Xbcd", 0), 0u);
    EXPECT_TRUE(RtlEqualMemory("abc", "abd", 2));
    EXPECT_FALSE(RtlEqualMemory("abc", "abd", 3));
    char overlap[] = "abcdef";
    RtlMoveMemory(overlap + 1, overlap, 4);
    EXPECT_STREQ(overlap, "aabcdf");
}

}  // namespace
