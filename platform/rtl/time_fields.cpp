// Conversion between system time (100 ns units since 1 January 1601) and calendar fields.
#include "platform/nt/rtl.h"

namespace {

constexpr LONGLONG kTicksPerMillisecond = 10'000;
constexpr LONGLONG kTicksPerDay = 86'400LL * 1000 * kTicksPerMillisecond;
// Days from 1 January 1601 (a Monday) to 1 January 1970.
constexpr LONGLONG kDays1601To1970 = 134'774;
constexpr CSHORT kFirstYear = 1601;
constexpr CSHORT kLastYear = 30827;

// Proleptic Gregorian calendar on days since 1 January 1970 (era-based, exact for all dates).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    z += 719468;
    const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<LONGLONG>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    const LONGLONG t = Time->QuadPart;
    if (t < 0) {
        *TimeFields = TIME_FIELDS{};
        return;
    }
    const LONGLONG days = t / kTicksPerDay;
    LONGLONG rest = t % kTicksPerDay;
    LONGLONG year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days - kDays1601To1970, year, month, day);
    TimeFields->Year = static_cast<CSHORT>(year);
    TimeFields->Month = static_cast<CSHORT>(month);
    TimeFields->Day = static_cast<CSHORT>(day);
    TimeFields->Weekday = static_cast<CSHORT>((days + 1) % 7);
    const LONGLONG milliseconds = rest / kTicksPerMillisecond;
    TimeFields->Milliseconds = static_cast<CSHORT>(milliseconds % 1000);
    TimeFields->Second = static_cast<CSHORT>(milliseconds / 1000 % 60);
    TimeFields->Minute = static_cast<CSHORT>(milliseconds / 60'000 % 60);
    TimeFields->Hour = static_cast<CSHORT>(milliseconds / 3'600'000);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time) {
    const TIME_FIELDS& f = *TimeFields;
    if (f.Year < kFirstYear || f.Year > kLastYear || f.Month < 1 || f.Month > 12) return FALSE;
    if (f.Day < 1 || f.Day > DaysInMonth(f.Year, f.Month)) return FALSE;
    if (f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59) return FALSE;
    if (f.Milliseconds < 0 || f.Milliseconds > 999) return FALSE;
    const LONGLONG days = DaysFromCivil(f.Year, static_cast<unsigned>(f.Month), static_cast<unsigned>(f.Day)) +
                          kDays1601To1970;
    const LONGLONG milliseconds = ((f.Hour * 60LL + f.Minute) * 60 + f.Second) * 1000 + f.Milliseconds;
    Time->QuadPart = days * kTicksPerDay + milliseconds * kTicksPerMillisecond;
    return TRUE;
}
