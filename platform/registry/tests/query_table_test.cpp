// RtlQueryRegistryValues: the table-driven parameter reader the drivers build on it, and the
// row forms (direct, subkey, enumeration, defaults, multi-strings) they use.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/registry/registry_api.h"
#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

PWSTR W(const char16_t* s) { return const_cast<PWSTR>(s); }

constexpr const char* kBrenmoor = "HKLM\\System\\CurrentControlSet\\Control\\Brenmoor";
constexpr const char* kMonitor = "HKLM\\System\\CurrentControlSet\\Control\\Brenmoor\\Monitor";

// A parameter table as the drivers keep it: one row per value, the row itself being the query
// entry's context, each with a store routine.
struct ParameterRow {
    const char16_t* name;
    ULONG* variable;
    ULONG defaultType;
    ULONG defaultValue;
    ULONG defaultLength;
    PRTL_QUERY_REGISTRY_ROUTINE store;
};

// Stores the value only when it is a REG_DWORD; any other type leaves the variable as it was.
NTSTATUS StoreDword(PWSTR, ULONG type, PVOID data, ULONG length, PVOID, PVOID entryContext) {
    auto* row = static_cast<ParameterRow*>(entryContext);
    if (type == REG_DWORD && length == sizeof(ULONG)) std::memcpy(row->variable, data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// A list of one byte per client; the driver refuses 256 or more.
NTSTATUS StoreClientList(PWSTR, ULONG, PVOID, ULONG length, PVOID, PVOID entryContext) {
    auto* row = static_cast<ParameterRow*>(entryContext);
    if (length >= 256) return STATUS_UNSUCCESSFUL;
    *row->variable = length;
    return STATUS_SUCCESS;
}

// Reads a table from a subkey of the product's key below the control set, as one query; a missing
// key is success with every variable left alone.
NTSTATUS ReadParameterTable(Registry& registry, const char16_t* subkey, std::vector<ParameterRow>& rows) {
    std::vector<RTL_QUERY_REGISTRY_TABLE> table;
    table.push_back({nullptr, RTL_QUERY_REGISTRY_SUBKEY, W(subkey), nullptr, REG_NONE, nullptr, 0});
    for (ParameterRow& row : rows) {
        table.push_back({row.store, 0, W(row.name), &row, row.defaultType, &row.defaultValue, row.defaultLength});
    }
    table.push_back({});
    const NTSTATUS status =
        QueryRegistryValues(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor", table.data(), nullptr, nullptr);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

struct MonitorTable : ::testing::Test {
    static constexpr ULONG kUntouched = 0xDEADBEEF;
    ULONG ovixType = 0, iopId = kUntouched, bufferSizeTiny = kUntouched, clientCount = kUntouched,
          validate = kUntouched;
    std::vector<ParameterRow> rows{
        {u"OvixType", &ovixType, REG_DWORD, 1, 4, StoreDword},
        {u"IopId", &iopId, REG_DWORD, 17, 4, StoreDword},
        {u"ClientList", &clientCount, REG_BINARY, 0, 0, StoreClientList},
        {u"ValidateRegistration", &validate, REG_DWORD, 1, 4, StoreDword},
        {u"BufferSizeTiny", &bufferSizeTiny, REG_DWORD, 64, 4, StoreDword},
    };
    Registry registry;
};

TEST_F(MonitorTable, PresentValuesOfTheRightTypeAreStoredOthersKeepTheVariableAbsentOnesTakeTheDefault) {
    ASSERT_EQ(registry.SetString(kMonitor, "OvixType", "2"), STATUS_SUCCESS);  // wrong type
    ASSERT_EQ(registry.SetDword(kMonitor, "IOPID", 18), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetBinary(kMonitor, "ClientList", {16, 17, 18}), STATUS_SUCCESS);

    ASSERT_EQ(ReadParameterTable(registry, u"Monitor", rows), STATUS_SUCCESS);
    EXPECT_EQ(ovixType, 0u);  // the string left the load-time value
    EXPECT_EQ(iopId, 18u);
    EXPECT_EQ(clientCount, 3u);
    EXPECT_EQ(validate, 1u);  // absent: defaults
    EXPECT_EQ(bufferSizeTiny, 64u);
}

TEST_F(MonitorTable, MissingKeyIsSuccessAndStoresNothing) {
    ASSERT_EQ(registry.CreateKey(kBrenmoor), STATUS_SUCCESS);
    ASSERT_EQ(ReadParameterTable(registry, u"Monitor", rows), STATUS_SUCCESS);
    EXPECT_EQ(iopId, kUntouched);
    EXPECT_EQ(clientCount, kUntouched);

    Registry empty;  // no Brenmoor key at all
    ASSERT_EQ(ReadParameterTable(empty, u"Monitor", rows), STATUS_SUCCESS);
    EXPECT_EQ(iopId, kUntouched);
}

TEST_F(MonitorTable, EmptyBinaryDefaultStillCallsTheRoutineWithLengthZero) {
    ASSERT_EQ(registry.SetDword(kMonitor, "IopId", 17), STATUS_SUCCESS);
    ASSERT_EQ(ReadParameterTable(registry, u"Monitor", rows), STATUS_SUCCESS);
    EXPECT_EQ(clientCount, 0u);
}

TEST_F(MonitorTable, FailingStoreRoutineAbortsTheReadWithItsStatus) {
    ASSERT_EQ(registry.SetBinary(kMonitor, "ClientList", std::vector<std::uint8_t>(256, 16)), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword(kMonitor, "ValidateRegistration", 0), STATUS_SUCCESS);
    EXPECT_EQ(ReadParameterTable(registry, u"Monitor", rows), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(iopId, 17u);          // rows before the failure were read
    EXPECT_EQ(validate, kUntouched);  // rows after it were not
}

// ---- Row forms ------------------------------------------------------------------------------

struct Delivery {
    std::u16string name;
    ULONG type;
    std::vector<std::uint8_t> data;
};

NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    auto* seen = static_cast<std::vector<Delivery>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    seen->push_back({name ? std::u16string(name) : u"<null>", type, std::vector<std::uint8_t>(bytes, bytes + length)});
    return STATUS_SUCCESS;
}

std::vector<std::uint8_t> Sz(const char* s) { return StringToRegSz(s); }

struct QueryRows : ::testing::Test {
    static constexpr const char* kDriver = "HKLM\\System\\CurrentControlSet\\Services\\VlxCex";
    void SetUp() override {
        ASSERT_EQ(registry.SetDword(kDriver, "Start", 1), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetString(kDriver, "Name", "abcd"), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetMultiString(kDriver, "List", {"\\Epipe1", "\\Epipe2"}), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetExpandString(kDriver, "Image", "%SystemRoot%\\x%Missing%"), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetBinary(kDriver, "Blob", {1, 2, 3, 4, 5, 6}), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetDword(std::string(kDriver) + "\\Parameters", "HashBuckets", 100), STATUS_SUCCESS);
    }
    NTSTATUS Query(std::vector<RTL_QUERY_REGISTRY_TABLE> table, PVOID environment = nullptr,
                   ULONG relativeTo = RTL_REGISTRY_SERVICES, const char16_t* path = u"VlxCex") {
        table.push_back({});
        return QueryRegistryValues(registry, nullptr, relativeTo, path, table.data(), &seen, environment);
    }
    Registry registry;
    std::vector<Delivery> seen;
};

TEST_F(QueryRows, DirectStringNeedsRoomForTextAndTerminator) {
    struct Case {
        USHORT maximumLength;
        NTSTATUS status;
    };
    for (const Case& c : {Case{10, STATUS_SUCCESS}, Case{9, STATUS_BUFFER_TOO_SMALL}, Case{8, STATUS_BUFFER_TOO_SMALL}}) {
        WCHAR buffer[8] = {u'?', u'?', u'?', u'?', u'?', u'?', u'?', u'?'};
        UNICODE_STRING target{0, c.maximumLength, buffer};
        EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Name"), &target, REG_NONE, nullptr, 0}}), c.status)
            << "MaximumLength " << c.maximumLength;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(target.Length, 8);
            EXPECT_EQ(std::u16string(buffer), u"abcd");
        } else {
            EXPECT_EQ(target.Length, 0);
            EXPECT_EQ(buffer[0], u'?');
        }
    }
}

TEST_F(QueryRows, DirectNumbersAndBinaryBuffers) {
    ULONG start = 0xFFFF, missing = 7;
    LONG dataOnly[3] = {-8, 0, 0};   // room for 8 bytes of data
    LONG tooSmall[2] = {-5, 0};
    LONG withHeader[4] = {16, 0, 0, 0};  // length, type, then data
    EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Start"), &start, REG_NONE, nullptr, 0},
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Absent"), &missing, REG_NONE, nullptr, 0},
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Blob"), dataOnly, REG_NONE, nullptr, 0},
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Blob"), withHeader, REG_NONE, nullptr, 0}}),
              STATUS_SUCCESS);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(missing, 7u);  // absent without a default: the built-in value stays
    EXPECT_EQ(std::memcmp(dataOnly, "\1\2\3\4\5\6", 6), 0);
    EXPECT_EQ(withHeader[0], 6);
    EXPECT_EQ(withHeader[1], static_cast<LONG>(REG_BINARY));
    EXPECT_EQ(std::memcmp(&withHeader[2], "\1\2\3\4\5\6", 6), 0);
    EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Blob"), tooSmall, REG_NONE, nullptr, 0}}),
              STATUS_BUFFER_TOO_SMALL);

    // A type check row refuses a value whose type would not fit the variable.
    ULONG number = 3;
    EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, W(u"Name"), &number,
                      REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, nullptr, 0}}),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(number, 3u);
}

TEST_F(QueryRows, MultiStringsExpansionAndStringDefaults) {
    const char16_t environment[] = u"SystemRoot=C:\\WINNT\0Other=1\0";
    ASSERT_EQ(Query({{Record, 0, W(u"List"), nullptr, REG_NONE, nullptr, 0},
                     {Record, RTL_QUERY_REGISTRY_NOEXPAND, W(u"List"), nullptr, REG_NONE, nullptr, 0},
                     {Record, 0, W(u"Image"), nullptr, REG_NONE, nullptr, 0},
                     {Record, RTL_QUERY_REGISTRY_NOEXPAND, W(u"Image"), nullptr, REG_NONE, nullptr, 0},
                     {Record, 0, W(u"LogName"), nullptr, REG_SZ, W(u"VlxFh.hrl"), 0}},
                    const_cast<char16_t*>(environment)),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].type, REG_SZ);
    EXPECT_EQ(seen[0].data, Sz("\\Epipe1"));
    EXPECT_EQ(seen[1].data, Sz("\\Epipe2"));
    EXPECT_EQ(seen[2].type, REG_MULTI_SZ);
    EXPECT_EQ(seen[2].data, StringsToRegMultiSz({"\\Epipe1", "\\Epipe2"}));
    EXPECT_EQ(seen[3].type, REG_SZ);
    EXPECT_EQ(seen[3].data, Sz("C:\\WINNT\\x%Missing%"));
    EXPECT_EQ(seen[4].type, REG_EXPAND_SZ);
    EXPECT_EQ(seen[4].data, Sz("%SystemRoot%\\x%Missing%"));
    EXPECT_EQ(seen[5].name, u"LogName");  // a string default of length 0 runs to its terminator
    EXPECT_EQ(seen[5].data, Sz("VlxFh.hrl"));
}

TEST_F(QueryRows, SubkeyRowsTopKeyEnumerationAndNoValue) {
    ULONG buckets = 0, start = 0;
    ASSERT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY, W(u"parameters"), nullptr,
                      REG_NONE, nullptr, 0},
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"HashBuckets"), &buckets, REG_NONE, nullptr, 0},
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"Start"), &start, REG_NONE, nullptr, 0},  // not here
                     {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TOPKEY, W(u"Start"), &start, REG_NONE,
                      nullptr, 0},
                     {Record, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
                     {Record, RTL_QUERY_REGISTRY_NOVALUE, nullptr, nullptr, REG_NONE, nullptr, 0}}),
              STATUS_SUCCESS);
    EXPECT_EQ(buckets, 100u);
    EXPECT_EQ(start, 1u);
    std::vector<std::u16string> names;
    for (const Delivery& d : seen) names.push_back(d.name);
    // Every value of the top key in order, the multi-string once per string, then the bare call.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Start", u"Name", u"List", u"List", u"Image", u"Blob", u"<null>"}));
    EXPECT_EQ(seen.back().type, REG_NONE);

    EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_SUBKEY, W(u"Missing"), nullptr, REG_NONE, nullptr, 0},
                     {Record, 0, W(u"Start"), nullptr, REG_NONE, nullptr, 0}}),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(seen.size(), 7u);
}

TEST_F(QueryRows, RequiredRowsDeleteRowsAndWhereTheQueryStarts) {
    const ULONG fallback = 9;
    EXPECT_EQ(Query({{Record, RTL_QUERY_REGISTRY_REQUIRED, W(u"Absent"), nullptr, REG_NONE, nullptr, 0}}),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Query({{Record, RTL_QUERY_REGISTRY_REQUIRED, W(u"Absent"), nullptr, REG_DWORD,
                      const_cast<ULONG*>(&fallback), 4}}),
              STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, (std::vector<std::uint8_t>{9, 0, 0, 0}));

    ULONG start = 0;
    EXPECT_EQ(Query({{nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_DELETE, W(u"Start"), &start, REG_NONE,
                      nullptr, 0}}),
              STATUS_SUCCESS);
    EXPECT_EQ(start, 1u);
    EXPECT_FALSE(registry.GetValue(kDriver, "Start"));

    ULONG buckets = 0;
    const std::vector<RTL_QUERY_REGISTRY_TABLE> bucketsRow{
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, W(u"HashBuckets"), &buckets, REG_NONE, nullptr, 0}};
    EXPECT_EQ(Query(bucketsRow, nullptr, RTL_REGISTRY_ABSOLUTE,
                    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxCex\\Parameters"),
              STATUS_SUCCESS);
    EXPECT_EQ(buckets, 100u);
    EXPECT_EQ(Query(bucketsRow, nullptr, RTL_REGISTRY_SERVICES, u"Absent"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Query(bucketsRow, nullptr, RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"Absent"), STATUS_SUCCESS);
    EXPECT_EQ(Query(bucketsRow, nullptr, RTL_REGISTRY_MAXIMUM, u"VlxCex"), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform
