// The key tree: name matching, enumeration order, deletion rules and the names it refuses.
#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

constexpr const char* kScp = "HKLM\\System\\CurrentControlSet\\Control\\Brenmoor\\SCP";

KeyRef Open(const Registry& registry, std::u16string_view path) {
    KeyRef key;
    EXPECT_EQ(registry.OpenKey(nullptr, path, &key), STATUS_SUCCESS);
    return key;
}

TEST(RegistryTree, NamesMatchWithoutCaseAndKeepTheFirstWritersCase) {
    Registry registry;
    ASSERT_EQ(registry.SetDword(kScp, "CE1.state", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword("\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\CONTROL\\brenmoor\\scp", "ce1.STATE", 2),
              STATUS_SUCCESS);
    // Latin-1 letters fold too.
    ASSERT_EQ(registry.SetString(kScp, "Gr\xC3\xA4" "fin", "x"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetString(kScp, "GR\xC3\x84" "FIN", "y"), STATUS_SUCCESS);

    EXPECT_EQ(registry.GetDword(kScp, "Ce1.State"), 2u);
    EXPECT_EQ(registry.GetString(kScp, "gr\xC3\xA4" "fin"), "y");
    const KeyRef scp = Open(registry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Brenmoor\\SCP");
    ASSERT_EQ(scp->ValueCount(), 2u);
    EXPECT_EQ(scp->ValueAt(0)->name, u"CE1.state");
    EXPECT_EQ(scp->ValueAt(1)->name, u"Gr\u00E4fin");
    EXPECT_EQ(scp->FullPath(), u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\Brenmoor\\SCP");
}

TEST(RegistryTree, SubkeysEnumerateInNameOrderAndValuesInCreationOrder) {
    Registry registry;
    for (const char* name : {"zeta", "Alpha", "mid", "BETA"}) {
        ASSERT_EQ(registry.CreateKey(std::string("HKLM\\Software\\") + name), STATUS_SUCCESS);
    }
    for (const char* name : {"z", "a", "m"}) ASSERT_EQ(registry.SetDword("HKLM\\Software", name, 0), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword("HKLM\\Software", "Z", 5), STATUS_SUCCESS);  // overwriting keeps the place
    ASSERT_EQ(registry.DeleteValue("HKLM\\Software", "a"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword("HKLM\\Software", "a", 1), STATUS_SUCCESS);  // re-created values go last

    const KeyRef software = Open(registry, u"\\Registry\\Machine\\Software");
    std::vector<std::u16string> subkeys, values;
    for (std::size_t i = 0; i < software->SubkeyCount(); ++i) subkeys.push_back(software->SubkeyAt(i)->Name());
    for (std::size_t i = 0; i < software->ValueCount(); ++i) values.push_back(software->ValueAt(i)->name);
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Alpha", u"BETA", u"mid", u"zeta"}));
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"m", u"a"}));
    EXPECT_EQ(software->SubkeyAt(4), nullptr);
    EXPECT_EQ(software->ValueAt(3), nullptr);
}

TEST(RegistryTree, DeletionRules) {
    Registry registry;
    ASSERT_EQ(registry.SetDword("HKLM\\A\\B", "v", 1), STATUS_SUCCESS);
    const KeyRef a = Open(registry, u"\\Registry\\Machine\\A");
    const KeyRef b = Open(registry, u"\\Registry\\Machine\\A\\B");

    EXPECT_EQ(registry.DeleteKey(a), STATUS_CANNOT_DELETE);  // still has a subkey
    EXPECT_EQ(registry.DeleteKey(Open(registry, u"\\Registry\\Machine")), STATUS_CANNOT_DELETE);
    EXPECT_EQ(registry.DeleteKey(registry.Root()), STATUS_CANNOT_DELETE);
    EXPECT_EQ(registry.DeleteValue(b, u"missing"), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(registry.DeleteKey(b), STATUS_SUCCESS);
    EXPECT_TRUE(b->IsDeleted());
    EXPECT_EQ(registry.SetValue(b, u"v", REG_DWORD, "\1\0\0\0", 4), STATUS_KEY_DELETED);
    KeyRef again;
    EXPECT_EQ(registry.OpenKey(nullptr, u"\\Registry\\Machine\\A\\B", &again), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(registry.DeleteKey(a), STATUS_SUCCESS);

    ASSERT_EQ(registry.SetDword("HKLM\\T\\U\\V", "v", 1), STATUS_SUCCESS);
    EXPECT_EQ(registry.DeleteKeyTree("HKLM\\T"), STATUS_SUCCESS);
    EXPECT_FALSE(registry.KeyExists("HKLM\\T\\U"));
}

TEST(RegistryTree, RefusesNamesThatCannotBeStoredOrWritten) {
    Registry registry;
    const KeyRef machine = Open(registry, u"\\Registry\\Machine");
    struct Case {
        std::u16string path;
        NTSTATUS status;
    };
    const Case keyCases[] = {
        {u"A\\\\B", STATUS_OBJECT_NAME_INVALID},                   // empty component
        {u"A\\", STATUS_OBJECT_NAME_INVALID},                      // trailing backslash
        {u"\\A", STATUS_OBJECT_PATH_SYNTAX_BAD},                   // absolute below an open key
        {u"Line\nBreak", STATUS_OBJECT_NAME_INVALID},              // control character
        {std::u16string(256, u'k'), STATUS_OBJECT_NAME_INVALID},  // longer than a key name may be
        {u"Missing\\Child", STATUS_OBJECT_NAME_NOT_FOUND},         // only the last component is created
    };
    for (const Case& c : keyCases) {
        KeyRef key;
        EXPECT_EQ(registry.CreateKey(machine, c.path, REG_OPTION_NON_VOLATILE, &key, nullptr), c.status);
    }
    KeyRef key;
    EXPECT_EQ(registry.OpenKey(nullptr, u"\\Elsewhere\\Machine", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(registry.OpenKey(nullptr, u"Registry\\Machine", &key), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(registry.CreateKey(registry.Root(), u"Third", 0, &key, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(registry.SetValue(machine, u"two\nlines", REG_DWORD, "\0\0\0\0", 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registry.SetValue(machine, u"lone\xD800", REG_DWORD, "\0\0\0\0", 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registry.SetValue(machine, std::u16string(kMaxValueNameChars, u'v'), REG_NONE, nullptr, 0),
              STATUS_SUCCESS);
}

TEST(RegistryTree, VolatileKeysStayOutOfTheFileAndOnlyHoldVolatileChildren) {
    Registry registry;
    const KeyRef machine = Open(registry, u"\\Registry\\Machine");
    KeyRef hardware, devicemap;
    ULONG disposition = 0;
    ASSERT_EQ(registry.CreateKey(machine, u"Hardware", REG_OPTION_VOLATILE, &hardware, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(registry.CreateKey(hardware, u"DeviceMap", REG_OPTION_NON_VOLATILE, &devicemap, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(registry.CreateKey(hardware, u"DeviceMap", REG_OPTION_VOLATILE, &devicemap, &disposition),
              STATUS_SUCCESS);
    ASSERT_EQ(registry.SetValue(devicemap, u"Port", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(registry.CreateKey(machine, u"Hardware", REG_OPTION_NON_VOLATILE, &hardware, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(registry.SaveText(), "REGEDIT4\r\n\r\n");
}

}  // namespace
}  // namespace platform
