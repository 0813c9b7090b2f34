// The handle-based calls (ZwOpenKey and the rest) and the Rtl write, check and create calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/registry/registry_api.h"
#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

constexpr const char* kServices = "HKLM\\System\\CurrentControlSet\\Services";

struct KeyCalls : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(registry.SetDword(std::string(kServices) + "\\VlxScsiP", "MaxCopies", 2), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetString(std::string(kServices) + "\\VlxScsiP", "Name", "disk"), STATUS_SUCCESS);
        ASSERT_EQ(registry.CreateKey(std::string(kServices) + "\\VlxScsiP\\Parameters"), STATUS_SUCCESS);
    }

    NTSTATUS Open(const char16_t* path, ACCESS_MASK access, HANDLE* handle, HANDLE root = nullptr) {
        UNICODE_STRING name{static_cast<USHORT>(std::char_traits<char16_t>::length(path) * 2), 0,
                            const_cast<PWSTR>(path)};
        name.MaximumLength = name.Length;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
        return OpenKey(registry, handles, handle, access, &attributes);
    }
    NTSTATUS Create(const char16_t* path, HANDLE root, ACCESS_MASK access, HANDLE* handle, ULONG* disposition) {
        UNICODE_STRING name{static_cast<USHORT>(std::char_traits<char16_t>::length(path) * 2), 0,
                            const_cast<PWSTR>(path)};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
        return CreateKey(registry, handles, handle, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         disposition);
    }
    HANDLE Driver(ACCESS_MASK access = KEY_ALL_ACCESS) {
        HANDLE handle = nullptr;
        EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxScsiP", access, &handle),
                  STATUS_SUCCESS);
        return handle;
    }
    static UNICODE_STRING Name(const char16_t* s) {
        const auto bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * 2);
        return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(s)};
    }

    Registry registry;
    HandleTable handles;
};

TEST_F(KeyCalls, QueryValueKeyFillsWhatFitsAndAlwaysReportsTheWholeSize) {
    const HANDLE key = Driver(KEY_READ);
    UNICODE_STRING name = Name(u"maxcopies");  // "MaxCopies": 9 characters, 18 bytes
    struct Case {
        KEY_VALUE_INFORMATION_CLASS infoClass;
        ULONG fixed;
        ULONG whole;
    };
    // Full: the data starts at the name's end rounded up to a ULONG, 20 + 18 = 38 -> 40.
    const Case cases[] = {{KeyValueBasicInformation, 12, 12 + 18},
                          {KeyValueFullInformation, 20, 40 + 4},
                          {KeyValuePartialInformation, 12, 12 + 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.infoClass);
        alignas(8) std::uint8_t buffer[64];
        ULONG result = 0;
        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(QueryValueKey(registry, handles, key, &name, c.infoClass, buffer, c.fixed - 1, &result),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result, c.whole);
        EXPECT_EQ(buffer[0], 0xCC);

        EXPECT_EQ(QueryValueKey(registry, handles, key, &name, c.infoClass, buffer, c.fixed, &result),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(result, c.whole);
        ULONG type;
        std::memcpy(&type, buffer + 4, sizeof type);
        EXPECT_EQ(type, REG_DWORD);  // the fixed part is filled

        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(QueryValueKey(registry, handles, key, &name, c.infoClass, buffer, sizeof buffer, &result),
                  STATUS_SUCCESS);
        EXPECT_EQ(result, c.whole);
    }

    alignas(8) std::uint8_t buffer[64];
    ULONG result = 0;
    ASSERT_EQ(QueryValueKey(registry, handles, key, &name, KeyValueFullInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    const auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->DataOffset, 40u);
    EXPECT_EQ(full->DataLength, 4u);
    EXPECT_EQ(full->NameLength, 18u);
    EXPECT_EQ(std::u16string(full->Name, 9), u"MaxCopies");
    EXPECT_EQ(buffer[40], 2);

    ASSERT_EQ(QueryValueKey(registry, handles, key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_SUCCESS);
    const auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->DataLength, 4u);
    EXPECT_EQ(partial->Data[0], 2);

    UNICODE_STRING missing = Name(u"Missing");
    EXPECT_EQ(QueryValueKey(registry, handles, key, &missing, KeyValuePartialInformation, buffer, sizeof buffer,
                            &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KeyCalls, EnumerationRunsToNoMoreEntries) {
    const HANDLE services = [&] {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services", KEY_READ, &h), STATUS_SUCCESS);
        return h;
    }();
    for (const char* name : {"VlxDsl", "Atdisk", "vlxmon"}) {
        ASSERT_EQ(registry.CreateKey(std::string(kServices) + "\\" + name), STATUS_SUCCESS);
    }
    std::vector<std::u16string> keys;
    alignas(8) std::uint8_t buffer[128];
    ULONG result = 0;
    for (ULONG i = 0;; ++i) {
        const NTSTATUS status = EnumerateKey(registry, handles, services, i, KeyBasicInformation, buffer,
                                             sizeof buffer, &result);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        const auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        keys.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Atdisk", u"VlxDsl", u"vlxmon", u"VlxScsiP"}));

    const HANDLE driver = Driver(KEY_READ);
    std::vector<std::u16string> values;
    for (ULONG i = 0;; ++i) {
        const NTSTATUS status = EnumerateValueKey(registry, handles, driver, i, KeyValueBasicInformation, buffer,
                                                  sizeof buffer, &result);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        const auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        values.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"MaxCopies", u"Name"}));

    ASSERT_EQ(QueryKey(registry, handles, driver, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    const auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 1u);
    EXPECT_EQ(full->MaxNameLen, 20u);  // "Parameters"
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 18u);
    EXPECT_EQ(full->MaxValueDataLen, 10u);  // "disk" and its terminator
}

TEST_F(KeyCalls, CreateOpenSetDeleteThroughHandles) {
    const HANDLE driver = Driver();
    HANDLE created = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(Create(u"Interrupts", driver, KEY_ALL_ACCESS, &created, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE again = nullptr;
    ASSERT_EQ(Create(u"INTERRUPTS", driver, KEY_READ, &again, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    HANDLE deep = nullptr;
    EXPECT_EQ(Create(u"A\\B", driver, KEY_ALL_ACCESS, &deep, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING hba0 = Name(u"HBA0");
    ULONG level = 11;
    ASSERT_EQ(SetValueKey(registry, handles, created, &hba0, 0, REG_DWORD, &level, sizeof level), STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword(std::string(kServices) + "\\VlxScsiP\\Interrupts", "hba0"), 11u);
    // The second handle was opened for reading only.
    EXPECT_EQ(SetValueKey(registry, handles, again, &hba0, 0, REG_DWORD, &level, sizeof level), STATUS_ACCESS_DENIED);
    EXPECT_EQ(DeleteKey(registry, handles, again), STATUS_ACCESS_DENIED);

    EXPECT_EQ(DeleteKey(registry, handles, driver), STATUS_CANNOT_DELETE);  // it has subkeys
    ASSERT_EQ(DeleteValueKey(registry, handles, created, &hba0), STATUS_SUCCESS);
    EXPECT_EQ(DeleteValueKey(registry, handles, created, &hba0), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(DeleteKey(registry, handles, created), STATUS_SUCCESS);
    // Another handle to the deleted key sees it deleted; closing it still works.
    EXPECT_EQ(SetValueKey(registry, handles, again, &hba0, 0, REG_DWORD, &level, sizeof level), STATUS_KEY_DELETED);
    EXPECT_EQ(FlushKey(registry, handles, again), STATUS_KEY_DELETED);
    EXPECT_EQ(handles.Close(again), STATUS_SUCCESS);

    HANDLE relative = nullptr;
    EXPECT_EQ(Open(u"Parameters", KEY_READ, &relative, driver), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Registry\\Machine\\Nowhere", KEY_READ, &relative), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(FlushKey(registry, handles, driver), STATUS_SUCCESS);

    // A handle of one machine names nothing in another machine's registry.
    Registry other;
    EXPECT_EQ(FlushKey(other, handles, driver), STATUS_INVALID_HANDLE);
    EXPECT_EQ(FlushKey(registry, handles, reinterpret_cast<HANDLE>(std::uintptr_t{0x4000})), STATUS_INVALID_HANDLE);
}

// The injectable failures: a key creation, a value read and a value write fail with the status the
// fault answers for the call it names, and change nothing; other calls go on.
TEST_F(KeyCalls, InjectedFailuresFailOnlyTheNamedCallsAndChangeNothing) {
    std::vector<std::pair<RegistryCall, std::u16string>> asked;
    registry.SetCallFault([&](RegistryCall call, std::u16string_view path, std::u16string_view name) {
        asked.emplace_back(call, std::u16string(path) + u"|" + std::u16string(name));
        const bool fail = (call == RegistryCall::CreateKey && path.ends_with(u"\\Interrupts")) ||
                          (call != RegistryCall::CreateKey && name == u"MaxCopies");
        return fail ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    });
    const HANDLE driver = Driver();
    HANDLE created = nullptr;
    ULONG disposition = 0;
    EXPECT_EQ(Create(u"Interrupts", driver, KEY_ALL_ACCESS, &created, &disposition), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(registry.KeyExists(std::string(kServices) + "\\VlxScsiP\\Interrupts"));
    EXPECT_EQ(asked.back().second, u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\VlxScsiP\\Interrupts|");
    EXPECT_EQ(Create(u"Other", driver, KEY_ALL_ACCESS, &created, &disposition), STATUS_SUCCESS);

    UNICODE_STRING copies = Name(u"MaxCopies");
    UNICODE_STRING other = Name(u"Name");
    UCHAR info[64];
    ULONG result = 0;
    EXPECT_EQ(QueryValueKey(registry, handles, driver, &copies, KeyValuePartialInformation, info, sizeof info, &result),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(QueryValueKey(registry, handles, driver, &other, KeyValuePartialInformation, info, sizeof info, &result),
              STATUS_SUCCESS);
    EXPECT_EQ(EnumerateValueKey(registry, handles, driver, 0, KeyValueBasicInformation, info, sizeof info, &result),
              STATUS_INSUFFICIENT_RESOURCES);  // the first value is MaxCopies
    EXPECT_EQ(EnumerateValueKey(registry, handles, driver, 1, KeyValueBasicInformation, info, sizeof info, &result),
              STATUS_SUCCESS);
    ULONG value = 7;
    EXPECT_EQ(SetValueKey(registry, handles, driver, &copies, 0, REG_DWORD, &value, sizeof value),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WriteRegistryValue(registry, &handles, RTL_REGISTRY_SERVICES, u"VlxScsiP", u"MaxCopies", REG_DWORD,
                                 &value, sizeof value),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(registry.GetDword(std::string(kServices) + "\\VlxScsiP", "MaxCopies"), 2u);
    EXPECT_EQ(SetValueKey(registry, handles, driver, &other, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);

    registry.SetCallFault(nullptr);
    EXPECT_EQ(SetValueKey(registry, handles, driver, &copies, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
}

TEST_F(KeyCalls, RtlWriteCheckCreateAndDeleteByPath) {
    ULONG state = 3;
    EXPECT_EQ(WriteRegistryValue(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor\\SCP", u"IOP2.state", REG_DWORD,
                                 &state, sizeof state),
              STATUS_OBJECT_NAME_NOT_FOUND);  // writing never creates keys
    EXPECT_EQ(CheckRegistryKey(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor\\SCP"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(CreateRegistryKey(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor\\SCP"), STATUS_SUCCESS);
    EXPECT_EQ(CheckRegistryKey(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor\\SCP"), STATUS_SUCCESS);
    ASSERT_EQ(WriteRegistryValue(registry, nullptr, RTL_REGISTRY_CONTROL, u"Brenmoor\\SCP", u"IOP2.state", REG_DWORD,
                                 &state, sizeof state),
              STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword("HKLM\\System\\CurrentControlSet\\Control\\Brenmoor\\SCP", "IOP2.state"), 3u);

    // Through a handle in place of the path.
    const HANDLE driver = Driver();
    ASSERT_EQ(WriteRegistryValue(registry, &handles, RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(driver),
                                 u"DefaultMirrorCopyBias", REG_DWORD, &state, sizeof state),
              STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword(std::string(kServices) + "\\VlxScsiP", "DefaultMirrorCopyBias"), 3u);
    ASSERT_EQ(DeleteRegistryValue(registry, &handles, RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(driver),
                                  u"DefaultMirrorCopyBias"),
              STATUS_SUCCESS);
    EXPECT_EQ(DeleteRegistryValue(registry, nullptr, RTL_REGISTRY_SERVICES, u"VlxScsiP", u"DefaultMirrorCopyBias"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace platform
