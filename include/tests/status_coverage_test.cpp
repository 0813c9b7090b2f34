// Every status or event code that the system's sources write as a number has its row in
// include/status_codes.def, so that the timeline and the reports name it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "include/status.h"

namespace fs = std::filesystem;

namespace {

// A code of this system: severity success, informational, warning or error, bits 29-28 clear and
// a facility of the product's range. Other 32-bit constants (registers, tags, masks) do not have
// that form, or lie outside that range.
bool LooksLikeProductStatus(ULONG value) {
    const ULONG top = value >> 28;
    return (top == 0x0 || top == 0x4 || top == 0x8 || top == 0xC) &&
           IsProductFacility(StatusFacility(static_cast<NTSTATUS>(value)));
}

bool IsTestSource(const fs::path& file) {
    for (const auto& part : file) {
        if (part == "tests") return true;
    }
    return file.filename().string().ends_with("_test.cpp");
}

// The literals of one source that look like codes and that the table does not name, as
// "file:line 0x...".
void CollectUnnamed(const fs::path& root, const fs::path& file, std::vector<std::string>& unnamed) {
    static const std::regex kLiteral(R"((^|[^0-9A-Za-z_])0[xX]([0-9A-Fa-f]{8})(?![0-9A-Fa-f']))");
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        for (std::sregex_iterator it(line.begin(), line.end(), kLiteral), end; it != end; ++it) {
            const ULONG value = static_cast<ULONG>(std::stoul((*it)[2].str(), nullptr, 16));
            if (!LooksLikeProductStatus(value) || StatusName(static_cast<NTSTATUS>(value)) != nullptr) continue;
            unnamed.push_back(fs::relative(file, root).string() + ":" + std::to_string(number) + " " + (*it)[0].str());
        }
    }
}

std::vector<std::string> UnnamedCodesUnder(const fs::path& root, std::initializer_list<const char*> folders) {
    std::vector<std::string> unnamed;
    for (const char* folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const fs::path& file = entry.path();
            const std::string ext = file.extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h") || IsTestSource(fs::relative(file, root))) continue;
            CollectUnnamed(root, file, unnamed);
        }
    }
    return unnamed;
}

TEST(StatusCoverage, EveryCodeTheSourcesPostOrReturnIsNamed) {
    const fs::path root = VLX_SOURCE_DIR;
    ASSERT_TRUE(fs::exists(root / "include/status_codes.def")) << root;
    const std::vector<std::string> unnamed = UnnamedCodesUnder(root, {"src", "platform", "sim", "include"});
    std::string list;
    for (const std::string& u : unnamed) list += "\n  " + u;
    EXPECT_TRUE(unnamed.empty()) << "codes without a row in include/status_codes.def:" << list;
}

// The scan itself: a code the table lacks is found with its place, a named one and constants of
// other forms are not.
TEST(StatusCoverage, ScanFindsOnlyUnnamedCodes) {
    const fs::path root = fs::temp_directory_path() / ("vlx_status_scan_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "src/x/tests");
    {
        std::ofstream out(root / "src/x/x.cpp");
        out << "Post(0xC7D4FFFE);  // unnamed\n"
               "Post(0x87D400A0, 0xC7D00012u);  // named\n"
               "constexpr ULONG kTag = 0x676F4C45, kReg = 0xC0000188, kMask = 0x7FFFFFFF, kLong = 0xC7D4000011;\n"
               "x = k0xC7D4FFFD;\n";
        std::ofstream(root / "src/x/tests/x_test.cpp") << "Post(0xC7D4FFFC);\n";
    }
    const std::vector<std::string> unnamed = UnnamedCodesUnder(root, {"src"});
    fs::remove_all(root);
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_NE(unnamed[0].find("src/x/x.cpp:1"), std::string::npos) << unnamed[0];
    EXPECT_NE(unnamed[0].find("0xC7D4FFFE"), std::string::npos) << unnamed[0];
}

}  // namespace
