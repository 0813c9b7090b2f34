#include "sim/runner/vsm_service_seam.h"

#include <memory>

#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "platform/nt/smevents.h"

namespace vlxsim {

namespace {

constexpr ULONG kTodDelta = 0x47D4009D;
constexpr ULONG kTodStamp = 0x47D4004E;
constexpr ULONG kFieldDelta = 180051;
constexpr ULONG kFieldStamp = 180044;

void SetClock(LONGLONG time, const char* why) {
    LARGE_INTEGER now;
    LARGE_INTEGER old;
    now.QuadPart = time;
    KeSetSystemTime(&now, &old);
    DbgPrint("IopVsmServiceSeam: system time set from %lld to %lld (%s)\n", static_cast<long long>(old.QuadPart),
             static_cast<long long>(time), why);
}

void Read(const platform::SmEvent& event) {
    if (event.eventCode == kTodDelta && event.dumpFieldId == kFieldDelta && event.dump.size() >= 8) {
        const auto delta = static_cast<LONGLONG>(wire::LoadU64(event.dump.data()));
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        SetClock(now.QuadPart + delta, "time-change event 0x47D4009D");
        return;
    }
    if (event.eventCode == kTodStamp && event.dumpFieldId == kFieldStamp && event.dump.size() >= 16) {
        // SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
        auto field = [&](int i) { return static_cast<CSHORT>(wire::LoadU16(event.dump.data() + 2 * i)); };
        TIME_FIELDS fields{field(0), field(1), field(3), field(4), field(5), field(6), field(7), field(2)};
        LARGE_INTEGER time;
        if (!RtlTimeFieldsToTime(&fields, &time)) return;
        SetClock(time.QuadPart, "time-change event 0x47D4004E");
    }
}

class ServiceSeam : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        platform::SetSmEventReader(Read);
        return STATUS_SUCCESS;
    }
};

}  // namespace

sim::DriverSpec IopVsmServiceSeam() {
    return {"IopVsmServiceSeam", [] { return std::make_unique<ServiceSeam>(); }};
}

}  // namespace vlxsim
