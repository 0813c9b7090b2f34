#include "include/status.h"

#include <iterator>

namespace {

constexpr StatusRow kStatusRows[] = {
#define VLX_FACILITY(name, number, text)
#define VLX_STATUS(name, value) {#name, static_cast<NTSTATUS>(value##u)},
#include "include/status_codes.def"
#undef VLX_STATUS
#undef VLX_FACILITY
};

struct FacilityRow {
    ULONG number;
    const char* text;
};

constexpr FacilityRow kFacilityRows[] = {
#define VLX_FACILITY(name, number, text) {number, text},
#define VLX_STATUS(name, value)
#include "include/status_codes.def"
#undef VLX_STATUS
#undef VLX_FACILITY
};

}  // namespace

const char* StatusName(NTSTATUS status) {
    for (const StatusRow& row : kStatusRows) {
        if (row.value == status) return row.name;
    }
    return nullptr;
}

const char* FacilityName(ULONG facility) {
    for (const FacilityRow& row : kFacilityRows) {
        if (row.number == facility) return row.text;
    }
    return nullptr;
}

const StatusRow* StatusTable(std::size_t* count) {
    *count = std::size(kStatusRows);
    return kStatusRows;
}
