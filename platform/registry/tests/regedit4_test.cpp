// The registry file: REGEDIT4 text written and read back exactly, bad files refused by line with
// nothing loaded, and changes written through atomically.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/registry/registry.h"
#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

std::string Crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::uint8_t> Le(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    for (char16_t c : units) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

TEST(Regedit4, WritesThePublishedForm) {
    Registry registry;
    const std::string monitor = "HKLM\\System\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
    ASSERT_EQ(registry.SetDword(monitor, "IopId", 0x11), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetString(monitor, "Path", "C:\\dir \"q\""), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetString(monitor, "", "default"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetBinary(monitor, "ClientList", {0x10, 0x11, 0x12}), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetExpandString(monitor, "ImagePath", "%SystemRoot%\\x"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetMultiString(monitor, "Names", {"a", "b"}), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetValue(monitor, "Empty", REG_NONE, {}), STATUS_SUCCESS);
    std::vector<std::uint8_t> counting(40);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(registry.SetBinary(monitor, "Long", counting), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetString("HKU\\.Default", "Lang", "\xC3\xA9t\xC3\xA9"), STATUS_SUCCESS);

    const std::string expected = Crlf(
        "REGEDIT4\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\System]\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet]\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control]\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Brenmoor]\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Brenmoor\\Monitor]\n"
        "\"IopId\"=dword:00000011\n"
        "\"Path\"=\"C:\\\\dir \\\"q\\\"\"\n"
        "@=\"default\"\n"
        "\"ClientList\"=hex:10,11,12\n"
        "\"ImagePath\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,78,00\n"
        "\"Names\"=hex(7):61,00,62,00,00\n"
        "\"Empty\"=hex(0):\n"
        "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
        "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\n"
        "\n"
        "[HKEY_USERS\\.Default]\n"
        "\"Lang\"=\"\xC3\xA9t\xC3\xA9\"\n"
        "\n");
    EXPECT_EQ(registry.SaveText(), expected);

    Registry loaded;
    ASSERT_EQ(loaded.LoadText(expected), std::nullopt);
    EXPECT_TRUE(loaded == registry);
}

TEST(Regedit4, EveryValueFormRoundTripsExactly) {
    Registry registry;
    const std::string key = "HKLM\\Software\\Odd ]Names\\-dash \xE2\x82\xAC";
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(300);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    struct Case {
        const char* name;
        ULONG type;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"quote\" and \\ backslash = @", REG_SZ, StringToRegSz("a \"quoted\" C:\\path\\ with\ttab")},
        {"@", REG_SZ, StringToRegSz("")},                                      // not the default value
        {"", REG_DWORD, {1, 2, 3, 4}},                                         // the default value, any type
        {"non-ascii \xC3\xA9", REG_SZ, StringToRegSz("\xE2\x82\xAC \xF0\x9D\x84\x9E")},  // BMP and a pair
        {"lone surrogate", REG_SZ, Le(std::u16string(u"x\xD800y\0", 4))},
        {"no terminator", REG_SZ, Le(u"abc")},
        {"line break", REG_SZ, StringToRegSz("two\r\nlines")},
        {"embedded nul", REG_SZ, Le(std::u16string(u"a\0b\0", 4))},
        {"zero bytes", REG_SZ, {}},
        {"odd length", REG_SZ, {'a', 0, 'b'}},
        {"expand", REG_EXPAND_SZ, StringToRegSz("%SystemRoot%\\\xC3\xA9")},
        {"expand odd", REG_EXPAND_SZ, {0xFF, 0xFE, 0x00}},
        {"multi", REG_MULTI_SZ, StringsToRegMultiSz({"\\Epipe1", "", "\xF0\x9D\x84\x9E"})},
        {"multi empty", REG_MULTI_SZ, StringsToRegMultiSz({})},
        {"short dword", REG_DWORD, {1, 2, 3}},
        {"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"strange type", 0x12345, {9}},
        {"none", REG_NONE, {}},
        {"empty binary", REG_BINARY, {}},
        {"long binary", REG_BINARY, noise},
        {"long string", REG_EXPAND_SZ, StringToRegSz(std::string(200, 'x'))},
    };
    for (const Case& c : cases) ASSERT_EQ(registry.SetValue(key, c.name, c.type, c.data), STATUS_SUCCESS) << c.name;
    ASSERT_EQ(registry.SetDword("HKLM", "on the root", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry.CreateKey("HKLM\\Software\\Empty\\Leaf"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword("HKU\\S-1-5-18", "x", 0), STATUS_SUCCESS);

    const std::string text = registry.SaveText();
    Registry loaded;
    const auto error = loaded.LoadText(text);
    ASSERT_EQ(error, std::nullopt) << error->ToString();
    EXPECT_TRUE(loaded == registry);
    EXPECT_EQ(loaded.SaveText(), text);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 81u) << line;  // 80 and the '\r'
    EXPECT_NE(text.find("\"no terminator\"=hex(1):61,62,63\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"odd length\"=hex(1):61,ff,62\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"short dword\"=hex(4):01,02,03\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"strange type\"=hex(12345):09\r\n"), std::string::npos);
}

TEST(Regedit4, ReadsHandWrittenFiles) {
    Registry registry;
    const auto error = registry.LoadText(
        "\xEF\xBB\xBFREGEDIT4\n"
        "; machine IOP1\n"
        "[hkey_local_machine\\Soft\\Gone]\n"
        "\"x\"=dword:1\n"
        "[-HKEY_LOCAL_MACHINE\\Soft\\Gone]\n"
        "\n"
        "  [HKEY_LOCAL_MACHINE\\Soft]  \n"
        "\"a\" = DWORD:A\n"
        "\"b\"=HEX:1, 2 ,ff\n"
        "\"c\"=hex(7):61,00,\\\n"
        "      00\n"
        "\"d\"=dword:5\n"
        "\"d\"=-\n");
    ASSERT_EQ(error, std::nullopt) << error->ToString();
    EXPECT_FALSE(registry.KeyExists("HKLM\\Soft\\Gone"));
    EXPECT_EQ(registry.GetDword("HKLM\\Soft", "a"), 10u);
    EXPECT_EQ(registry.GetValue("HKLM\\Soft", "b")->data, (std::vector<std::uint8_t>{1, 2, 0xFF}));
    EXPECT_EQ(registry.GetMultiString("HKLM\\Soft", "c"), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(registry.GetValue("HKLM\\Soft", "d"));
}

TEST(Regedit4, BadFileNamesItsLineAndLoadsNothing) {
    struct Case {
        std::string text;
        unsigned line;
        const char* message;
    };
    const std::string head = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"ok\"=dword:1\n";  // lines 1-4
    const Case cases[] = {
        {"", 1, "REGEDIT4"},
        {"REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "REGEDIT4"},
        {"REGEDIT4\n\n\"v\"=dword:1\n", 3, "follow a key"},
        {head + "\"v\"=dword:123456789\n", 5, "dword"},
        {head + "\"v\"=dword:12g\n", 5, "dword"},
        {head + "[HKEY_CLASSES_ROOT\\A]\n", 5, "unknown root"},
        {head + "[HKEY_LOCAL_MACHINE\\A\n", 5, "]"},
        {head + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 5, "invalid key name"},
        {head + "[-HKEY_LOCAL_MACHINE]\n", 5, "root"},
        {head + "\"v\"=hex:01,02,\\\n  03,zz\n", 6, "bad hex byte 'zz'"},
        {head + "\"v\"=hex:01,02,\\\n", 5, "ends inside"},
        {head + "\"v\"=hex:01,02,\\\n\n  03\n", 5, "blank line"},
        {head + "\"v\"=hex:01,02\\\n  03\n", 5, "comma"},
        {head + "\"v\"=hex(2):c3,28,00\n", 5, "UTF-8"},
        {head + "\"v\"=hex(zz):00\n", 5, "hex(type)"},
        {head + "\"v\"=\"unterminated\n", 5, "closing quote"},
        {head + "\"v\"=\"bad \\q escape\"\n", 5, "unknown escape"},
        {head + "\"v\"=\"text\" trailing\n", 5, "after the quoted string"},
        {head + "\"v\"=something\n", 5, "unrecognised value data"},
        {head + "\"v\" dword:1\n", 5, "expected ="},
        {head + "\"\xFF\"=dword:1\n", 5, "UTF-8"},
        {head + "\"\"=dword:1\n", 5, "@"},
        {head + "\"two\nlines\"=dword:1\n", 5, "closing quote"},
        {head + "free text\n", 5, "not a key"},
        // Cut short: the last line has no line end, whether it would parse or not.
        {head + "\"v\"=dword:0000", 5, "cut short"},
        {head + "[HKEY_LOCAL_MACHINE\\B]", 5, "cut short"},
    };
    for (const Case& c : cases) {
        Registry registry;
        ASSERT_EQ(registry.SetDword("HKLM\\Before", "kept", 7), STATUS_SUCCESS);
        const std::string before = registry.SaveText();
        const auto error = registry.LoadText(c.text);
        ASSERT_TRUE(error.has_value()) << c.text;
        EXPECT_EQ(error->line, c.line) << c.text << " -> " << error->ToString();
        EXPECT_NE(error->message.find(c.message), std::string::npos) << c.text << " -> " << error->ToString();
        EXPECT_EQ(registry.SaveText(), before) << c.text;
    }
}

class RegistryFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("vlx_registry_" + std::to_string(::getpid()) + "_" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        file_ = folder_ / "registry.reg";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::filesystem::path folder_;
    std::filesystem::path file_;
};

TEST_F(RegistryFile, ChangesAreWrittenThroughAndLoadAtBoot) {
    Registry registry;
    ASSERT_EQ(registry.SetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state", 3), STATUS_SUCCESS);
    ASSERT_EQ(registry.BindFile(file_), STATUS_SUCCESS);
    EXPECT_EQ(Read(file_), registry.SaveText());

    ASSERT_EQ(registry.SetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state", 1), STATUS_SUCCESS);
    ASSERT_EQ(registry.DeleteKeyTree("HKLM\\System\\Brenmoor\\SCP"), STATUS_SUCCESS);
    ASSERT_EQ(registry.SetDword("HKLM\\System\\Brenmoor\\SCP", "IOP2.state", 2), STATUS_SUCCESS);
    EXPECT_EQ(Read(file_), registry.SaveText());
    EXPECT_FALSE(registry.HasUnsavedChanges());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "registry.reg.tmp"));

    Registry rebooted;
    ASSERT_EQ(rebooted.LoadFile(file_), std::nullopt);
    EXPECT_TRUE(rebooted == registry);
    EXPECT_EQ(rebooted.BoundFile(), file_);
    ASSERT_EQ(rebooted.SetDword("HKLM\\System\\Brenmoor\\SCP", "CE1.state", 1), STATUS_SUCCESS);
    EXPECT_EQ(Read(file_), rebooted.SaveText());
    // A key's block is written again as it now is after each change of one of its values.
    ASSERT_EQ(rebooted.SetDword("HKLM\\System\\Brenmoor\\SCP", "CE1.state", 7), STATUS_SUCCESS);
    EXPECT_NE(Read(file_).find("\"CE1.state\"=dword:00000007"), std::string::npos) << Read(file_);
    EXPECT_EQ(Read(file_).find("\"CE1.state\"=dword:00000001"), std::string::npos) << Read(file_);
    ASSERT_EQ(rebooted.DeleteValue("HKLM\\System\\Brenmoor\\SCP", "CE1.state"), STATUS_SUCCESS);
    EXPECT_EQ(Read(file_).find("CE1.state"), std::string::npos) << Read(file_);
    Registry again;
    ASSERT_EQ(again.LoadFile(file_), std::nullopt);
    EXPECT_TRUE(again == rebooted);
}

TEST_F(RegistryFile, CrashInTheMiddleOfAWriteLeavesTheOldFile) {
    Registry registry;
    ASSERT_EQ(registry.SetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state", 3), STATUS_SUCCESS);
    ASSERT_EQ(registry.BindFile(file_), STATUS_SUCCESS);
    const std::string old = Read(file_);

    std::size_t newSize = 0;
    registry.SetWriteFault([&](std::size_t bytes) -> std::optional<std::size_t> {
        newSize = bytes;
        return bytes / 2;
    });
    // The change stands in memory, as on a running machine; only the file misses it.
    ASSERT_EQ(registry.SetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state", 1), STATUS_SUCCESS);
    EXPECT_EQ(registry.GetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state"), 1u);
    EXPECT_TRUE(registry.HasUnsavedChanges());
    EXPECT_EQ(registry.Flush(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Read(file_), old);
    EXPECT_EQ(std::filesystem::file_size(folder_ / "registry.reg.tmp"), newSize / 2);

    Registry afterCrash;
    ASSERT_EQ(afterCrash.LoadFile(file_), std::nullopt);
    EXPECT_EQ(afterCrash.GetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state"), 3u);

    // Once writes work again the next flush catches the file up.
    registry.SetWriteFault(nullptr);
    EXPECT_EQ(registry.Flush(), STATUS_SUCCESS);
    EXPECT_FALSE(registry.HasUnsavedChanges());
    Registry caughtUp;
    ASSERT_EQ(caughtUp.LoadFile(file_), std::nullopt);
    EXPECT_EQ(caughtUp.GetDword("HKLM\\System\\Brenmoor\\SCP", "IOP1.state"), 1u);
}

TEST_F(RegistryFile, WriteBehindHoldsChangesUntilAFlushOrTheRegistrysEnd) {
    const std::string key = "HKLM\\System\\Brenmoor\\SCP";
    std::string written;
    int told = 0;
    {
        Registry registry;
        ASSERT_EQ(registry.SetDword(key, "IOP1.state", 3), STATUS_SUCCESS);
        ASSERT_EQ(registry.BindFile(file_), STATUS_SUCCESS);
        written = Read(file_);
        registry.SetWriteBehind([&] { ++told; });

        // Told once for the changes that wait together; the file stays as it was.
        ASSERT_EQ(registry.SetDword(key, "IOP1.state", 1), STATUS_SUCCESS);
        ASSERT_EQ(registry.SetDword(key, "IOP2.state", 2), STATUS_SUCCESS);
        EXPECT_EQ(told, 1);
        EXPECT_EQ(Read(file_), written);
        EXPECT_TRUE(registry.HasUnsavedChanges());
        EXPECT_EQ(registry.Flush(), STATUS_SUCCESS);
        EXPECT_EQ(Read(file_), registry.SaveText());
        EXPECT_FALSE(registry.HasUnsavedChanges());

        // A change after the flush is told again; a failed write leaves it told anew later.
        registry.SetWriteFault([](std::size_t) -> std::optional<std::size_t> { return 0; });
        ASSERT_EQ(registry.DeleteValue(key, "IOP2.state"), STATUS_SUCCESS);
        EXPECT_EQ(told, 2);
        EXPECT_EQ(registry.Flush(), STATUS_IO_DEVICE_ERROR);
        registry.SetWriteFault(nullptr);
        ASSERT_EQ(registry.SetDword(key, "CE1.state", 4), STATUS_SUCCESS);
        EXPECT_EQ(told, 3);
        written = registry.SaveText();
    }
    // What was still waiting when the registry went is in the file.
    EXPECT_EQ(Read(file_), written);
}

TEST_F(RegistryFile, UnsyncedWritesEachLeaveTheWholeFileAndNothingOnceUnbound) {
    const std::string key = "HKLM\\System\\Brenmoor\\SCP";
    {
        Registry registry;
        registry.SetSyncToDisk(false);
        ASSERT_EQ(registry.BindFile(file_), STATUS_SUCCESS);
        // Longer, then shorter than the file before: each write leaves exactly the new text.
        for (const std::size_t bytes : {std::size_t{4000}, std::size_t{10}, std::size_t{0}, std::size_t{2000}}) {
            ASSERT_EQ(registry.SetBinary(key, "Blob", std::vector<std::uint8_t>(bytes, 0x5A)), STATUS_SUCCESS);
            EXPECT_EQ(Read(file_), registry.SaveText()) << bytes;
        }
        ASSERT_EQ(registry.DeleteValue(key, "Blob"), STATUS_SUCCESS);
        EXPECT_EQ(Read(file_), registry.SaveText());
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "registry.reg.tmp"));
    EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(RegistryFile, BadOrMissingFileIsRefusedAndNothingIsBound) {
    {
        std::ofstream out(file_, std::ios::binary);
        out << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=dword:1\r\n\"w\"=hex:0g\r\n";
    }
    Registry registry;
    ASSERT_EQ(registry.SetDword("HKLM\\Before", "kept", 7), STATUS_SUCCESS);
    const auto error = registry.LoadFile(file_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->ToString(), "line 5: bad hex byte '0g'");
    EXPECT_EQ(registry.GetDword("HKLM\\Before", "kept"), 7u);
    EXPECT_FALSE(registry.KeyExists("HKLM\\A"));
    EXPECT_FALSE(registry.BoundFile().has_value());

    const auto missing = registry.LoadFile(folder_ / "absent.reg");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->line, 0u);
}

}  // namespace
}  // namespace platform
