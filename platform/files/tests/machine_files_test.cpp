// A machine's files: name mapping and confinement, create dispositions, transfers and
// information calls, deletion.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "platform/files/machine_files.h"
#include "platform/nt/rtl.h"

namespace {

namespace fs = std::filesystem;
using platform::NameSyntax;

struct NotAFile : platform::HandleObject {};

class MachineFilesTest : public ::testing::Test {
protected:
    struct Opened {
        NTSTATUS status;
        ULONG_PTR information;
        HANDLE handle;
    };

    static constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vlx-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        temp_ = pattern;
        folder_ = temp_ / "machine";
        fs::create_directories(temp_ / "outside");
        WriteHost(temp_ / "outside" / "secret.txt", "secret");
        files_ = std::make_unique<platform::MachineFiles>(folder_);
    }

    void TearDown() override {
        handles_ = platform::HandleTable{};  // closes every file first
        files_.reset();
        fs::remove_all(temp_);
    }

    Opened Create(std::u16string_view name, ULONG disposition, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT,
                  ACCESS_MASK access = kReadWrite, NameSyntax syntax = NameSyntax::Kernel, HANDLE root = nullptr) {
        UNICODE_STRING unicode{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                               const_cast<PWSTR>(name.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        IO_STATUS_BLOCK io{-1, 99};
        HANDLE handle = reinterpret_cast<HANDLE>(0x55);
        const NTSTATUS status = files_->Create(handles_, &handle, access, &attributes, &io, nullptr,
                                               FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                                               options, syntax);
        EXPECT_EQ(io.Status, status);
        return Opened{status, io.Information, handle};
    }

    HANDLE MustCreate(std::u16string_view name, ULONG disposition = FILE_OPEN_IF,
                      ULONG options = FILE_SYNCHRONOUS_IO_NONALERT, ACCESS_MASK access = kReadWrite) {
        const Opened opened = Create(name, disposition, options, access);
        EXPECT_EQ(opened.status, STATUS_SUCCESS) << platform::ToUtf8(name);
        return opened.handle;
    }

    NTSTATUS Write(HANDLE file, std::string_view data, LARGE_INTEGER* offset, ULONG_PTR* done = nullptr) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = files_->Write(handles_, file, &io, data.data(), static_cast<ULONG>(data.size()), offset);
        if (done != nullptr) *done = io.Information;
        return status;
    }

    NTSTATUS Read(HANDLE file, std::string& data, ULONG length, LARGE_INTEGER* offset) {
        IO_STATUS_BLOCK io{};
        data.assign(length, '\0');
        const NTSTATUS status = files_->Read(handles_, file, &io, data.data(), length, offset);
        data.resize(io.Information);
        return status;
    }

    FILE_STANDARD_INFORMATION Standard(HANDLE file) {
        FILE_STANDARD_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(files_->QueryInformation(handles_, file, &io, &info, sizeof info, FileStandardInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(io.Information, sizeof info);
        return info;
    }

    LONGLONG Position(HANDLE file) {
        FILE_POSITION_INFORMATION info{};
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(files_->QueryInformation(handles_, file, &io, &info, sizeof info, FilePositionInformation),
                  STATUS_SUCCESS);
        return info.CurrentByteOffset.QuadPart;
    }

    template <class Info>
    NTSTATUS Set(HANDLE file, Info info, FILE_INFORMATION_CLASS infoClass) {
        IO_STATUS_BLOCK io{};
        return files_->SetInformation(handles_, file, &io, &info, sizeof info, infoClass);
    }

    static void WriteHost(const fs::path& path, std::string_view content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string ReadHost(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Everything under the test's temporary folder, the machine's folder and its siblings.
    std::set<std::string> Tree() const {
        std::set<std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
            entries.insert(fs::relative(entry.path(), temp_).string());
        }
        return entries;
    }

    fs::path temp_;
    fs::path folder_;
    std::unique_ptr<platform::MachineFiles> files_;
    platform::HandleTable handles_;
};

LARGE_INTEGER Offset(LONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = value;
    return offset;
}

LARGE_INTEGER Special(ULONG lowPart) {
    LARGE_INTEGER offset;
    offset.u.LowPart = lowPart;
    offset.u.HighPart = -1;
    return offset;
}

TEST_F(MachineFilesTest, FolderGetsAWindowsSubfolderAndReusesOneInAnyCase) {
    EXPECT_TRUE(fs::is_directory(folder_ / "Windows"));
    const fs::path other = temp_ / "other";
    fs::create_directories(other / "WINDOWS");
    platform::MachineFiles files(other);
    EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator{}), 1);
}

TEST_F(MachineFilesTest, NamesMapIntoTheFolderMatchingExistingComponentsInAnyCase) {
    fs::create_directories(folder_ / "Windows" / "System32" / "Config");
    fs::create_directories(folder_ / "Data");
    fs::create_directories(folder_ / "Both" / "cfg");
    fs::create_directories(folder_ / "Both" / "CFG");
    struct Case {
        std::u16string_view name;
        NameSyntax syntax;
        const char* relative;
    };
    const Case cases[] = {
        {u"\\SystemRoot", NameSyntax::Kernel, "Windows"},
        {u"\\SystemRoot\\System32\\Config\\VlxFh.hrl", NameSyntax::Kernel, "Windows/System32/Config/VlxFh.hrl"},
        {u"\\systemroot\\SYSTEM32\\config\\New.Txt", NameSyntax::Kernel, "Windows/System32/Config/New.Txt"},
        {u"\\??\\C:\\Windows\\System32", NameSyntax::Kernel, "Windows/System32"},
        {u"\\DosDevices\\c:\\data\\x", NameSyntax::Kernel, "Data/x"},
        {u"\\??\\C:\\", NameSyntax::Kernel, ""},
        {u"\\SystemRoot\\na\u00efve \u20ac", NameSyntax::Kernel, "Windows/na\xC3\xAFve \xE2\x82\xAC"},
        {u"C:\\windows\\system32", NameSyntax::UserMode, "Windows/System32"},
        {u"c:\\DATA", NameSyntax::UserMode, "Data"},
        {u"\\\\?\\C:\\Data\\y", NameSyntax::UserMode, "Data/y"},
        {u"C:\\", NameSyntax::UserMode, ""},
        {u"C:\\Both\\cfg", NameSyntax::UserMode, "Both/cfg"},  // the exact spelling wins
        {u"C:\\Both\\Cfg", NameSyntax::UserMode, "Both/CFG"},  // else the first in byte order
    };
    for (const Case& c : cases) {
        fs::path relative = "unset";
        EXPECT_EQ(files_->MapName(c.name, c.syntax, relative), STATUS_SUCCESS) << platform::ToUtf8(c.name);
        EXPECT_EQ(relative, fs::path(c.relative)) << platform::ToUtf8(c.name);
    }

    fs::path relative;
    EXPECT_EQ(files_->MapName(u"\\SystemRoot\\Missing\\x", NameSyntax::Kernel, relative), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(MachineFilesTest, RefusedNamesAreRefusedAndCreateNothing) {
    fs::create_directories(folder_ / "Windows" / "System32");
    const std::u16string withNul = std::u16string(u"\\SystemRoot\\a") + u'\0' + u"b";
    const std::u16string tooLong = u"\\SystemRoot\\" + std::u16string(256, u'n');
    struct Case {
        std::u16string_view name;
        NameSyntax syntax;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"\\SystemRoot\\..\\escape", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\System32\\..\\..\\..\\outside\\x", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\x", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\..", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {withNul, NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\a/b", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\../../outside/y", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\a:b", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\*", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\tab\there", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {tooLong, NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"", NameSyntax::Kernel, STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\D:\\x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\DosDevices\\Z:\\", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\\\x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\x\\", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRootX\\y", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\HarddiskVolume1\\x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"SystemRoot\\x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"C:\\x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"/tmp/x", NameSyntax::Kernel, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"D:\\x", NameSyntax::UserMode, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"C:x", NameSyntax::UserMode, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\SystemRoot\\x", NameSyntax::UserMode, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"/etc/passwd", NameSyntax::UserMode, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"C:\\Windows\\..\\..\\outside", NameSyntax::UserMode, STATUS_OBJECT_NAME_INVALID},
    };
    const std::set<std::string> before = Tree();
    for (const Case& c : cases) {
        const std::string shown = platform::ToUtf8(c.name);
        fs::path relative;
        EXPECT_EQ(files_->MapName(c.name, c.syntax, relative), c.status) << shown;
        const Opened file = Create(c.name, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, kReadWrite, c.syntax);
        EXPECT_EQ(file.status, c.status) << shown;
        EXPECT_EQ(file.handle, nullptr) << shown;
        EXPECT_EQ(Create(c.name, FILE_CREATE, FILE_DIRECTORY_FILE, kReadWrite, c.syntax).status, c.status) << shown;
    }
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(handles_.OpenCount(), 0u);
}

TEST_F(MachineFilesTest, SymbolicLinksAreNotFollowed) {
    fs::create_directory_symlink(temp_ / "outside", folder_ / "Windows" / "escape");
    fs::create_symlink(temp_ / "outside" / "secret.txt", folder_ / "Windows" / "secret.txt");
    const std::set<std::string> before = Tree();
    struct Case {
        std::u16string_view name;
        ULONG disposition;
        ULONG options;
    };
    const Case cases[] = {
        {u"\\SystemRoot\\escape\\secret.txt", FILE_OPEN, 0},
        {u"\\SystemRoot\\escape\\new.txt", FILE_CREATE, 0},
        {u"\\SystemRoot\\ESCAPE", FILE_OPEN, FILE_DIRECTORY_FILE},
        {u"\\SystemRoot\\secret.txt", FILE_OPEN, 0},
        {u"\\SystemRoot\\Secret.TXT", FILE_OVERWRITE_IF, 0},
        {u"\\SystemRoot\\secret.txt", FILE_SUPERSEDE, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.name, c.disposition, c.options).status, STATUS_ACCESS_DENIED) << platform::ToUtf8(c.name);
    }
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(ReadHost(temp_ / "outside" / "secret.txt"), "secret");
}

TEST_F(MachineFilesTest, CreateDispositions) {
    struct Case {
        ULONG disposition;
        NTSTATUS whenPresent;
        ULONG_PTR presentInformation;
        const char* contentAfter;
        NTSTATUS whenAbsent;
        ULONG_PTR absentInformation;
    };
    const Case cases[] = {
        {FILE_SUPERSEDE, STATUS_SUCCESS, FILE_SUPERSEDED, "", STATUS_SUCCESS, FILE_CREATED},
        {FILE_OPEN, STATUS_SUCCESS, FILE_OPENED, "old", STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
        {FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old", STATUS_SUCCESS, FILE_CREATED},
        {FILE_OPEN_IF, STATUS_SUCCESS, FILE_OPENED, "old", STATUS_SUCCESS, FILE_CREATED},
        {FILE_OVERWRITE, STATUS_SUCCESS, FILE_OVERWRITTEN, "", STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST},
        {FILE_OVERWRITE_IF, STATUS_SUCCESS, FILE_OVERWRITTEN, "", STATUS_SUCCESS, FILE_CREATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        const fs::path present = folder_ / "Windows" / "Present.dat";
        WriteHost(present, "old");
        const Opened opened = Create(u"\\SystemRoot\\present.DAT", c.disposition);
        EXPECT_EQ(opened.status, c.whenPresent);
        EXPECT_EQ(opened.information, c.presentInformation);
        EXPECT_EQ(ReadHost(present), c.contentAfter);

        const Opened fresh = Create(u"\\SystemRoot\\Fresh.dat", c.disposition);
        EXPECT_EQ(fresh.status, c.whenAbsent);
        EXPECT_EQ(fresh.information, c.absentInformation);
        EXPECT_EQ(fs::exists(folder_ / "Windows" / "Fresh.dat"), NT_SUCCESS(c.whenAbsent));

        handles_ = platform::HandleTable{};
        fs::remove(present);
        fs::remove(folder_ / "Windows" / "Fresh.dat");
        // Whatever the case, the folder never holds a second spelling of the name.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "Windows"), fs::directory_iterator{}), 0);
    }
    EXPECT_EQ(Create(u"\\SystemRoot\\x", FILE_MAXIMUM_DISPOSITION + 1).status, STATUS_INVALID_PARAMETER);
}

TEST_F(MachineFilesTest, DirectoriesAndRelativeNames) {
    const Opened dir = Create(u"\\SystemRoot\\System32", FILE_CREATE, FILE_DIRECTORY_FILE);
    ASSERT_EQ(dir.status, STATUS_SUCCESS);
    EXPECT_EQ(dir.information, FILE_CREATED);
    EXPECT_TRUE(fs::is_directory(folder_ / "Windows" / "System32"));
    EXPECT_TRUE(Standard(dir.handle).Directory);

    // An existing folder is reused whatever the case the caller writes.
    const Opened again = Create(u"\\SYSTEMROOT\\system32", FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.information, FILE_OPENED);

    const Opened child = Create(u"Config\u00e9.ini", FILE_CREATE, FILE_NON_DIRECTORY_FILE, kReadWrite,
                                NameSyntax::Kernel, dir.handle);
    ASSERT_EQ(child.status, STATUS_SUCCESS);
    EXPECT_TRUE(fs::is_regular_file(folder_ / "Windows" / "System32" / "Config\xC3\xA9.ini"));
    EXPECT_EQ(Create(u"CONFIG\u00c9.INI", FILE_OPEN, 0, kReadWrite, NameSyntax::Kernel, dir.handle).information,
              FILE_OPENED);

    struct Case {
        std::u16string_view name;
        ULONG disposition;
        ULONG options;
        HANDLE root;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\Config\u00e9.ini", FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, STATUS_NOT_A_DIRECTORY},
        {u"\\SystemRoot\\System32", FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, STATUS_FILE_IS_A_DIRECTORY},
        {u"\\SystemRoot\\System32", FILE_OVERWRITE_IF, 0, nullptr, STATUS_FILE_IS_A_DIRECTORY},
        {u"\\SystemRoot\\System32", FILE_CREATE, FILE_DIRECTORY_FILE, nullptr, STATUS_OBJECT_NAME_COLLISION},
        {u"\\SystemRoot\\New", FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE, nullptr, STATUS_INVALID_PARAMETER},
        {u"\\SystemRoot\\New", FILE_CREATE, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE, nullptr,
         STATUS_INVALID_PARAMETER},
        {u"\\SystemRoot\\Missing\\New", FILE_CREATE, 0, nullptr, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\System32\\Config\u00e9.ini\\x", FILE_CREATE, 0, nullptr, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\x", FILE_CREATE, 0, dir.handle, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"..\\x", FILE_CREATE, 0, dir.handle, STATUS_OBJECT_NAME_INVALID},
        {u"x", FILE_CREATE, 0, child.handle, STATUS_INVALID_PARAMETER},
        {u"x", FILE_CREATE, 0, reinterpret_cast<HANDLE>(0x4000), STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Create(c.name, c.disposition, c.options, kReadWrite, NameSyntax::Kernel, c.root).status, c.status)
            << platform::ToUtf8(c.name);
    }

    // The drive root and an empty relative name open the directory itself.
    const Opened root = Create(u"\\??\\C:\\", FILE_OPEN, FILE_DIRECTORY_FILE);
    ASSERT_EQ(root.status, STATUS_SUCCESS);
    const Opened self = Create(u"", FILE_OPEN, 0, kReadWrite, NameSyntax::Kernel, dir.handle);
    EXPECT_EQ(self.status, STATUS_SUCCESS);
    EXPECT_TRUE(Standard(self.handle).Directory);

    std::string data;
    EXPECT_EQ(Read(dir.handle, data, 4, nullptr), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Write(dir.handle, "x", nullptr), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(MachineFilesTest, SynchronousTransfersMoveThePositionAndStopAtTheEnd) {
    const HANDLE file = MustCreate(u"\\SystemRoot\\log.txt");
    ULONG_PTR done = 0;
    ASSERT_EQ(Write(file, "hello", nullptr, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, 5u);
    ASSERT_EQ(Write(file, " world", nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Position(file), 11);
    const FILE_STANDARD_INFORMATION info = Standard(file);
    EXPECT_EQ(info.EndOfFile.QuadPart, 11);
    EXPECT_EQ(info.AllocationSize.QuadPart, 4096);
    EXPECT_FALSE(info.Directory);
    EXPECT_FALSE(info.DeletePending);

    FILE_POSITION_INFORMATION start{};
    ASSERT_EQ(Set(file, start, FilePositionInformation), STATUS_SUCCESS);
    std::string data;
    ASSERT_EQ(Read(file, data, 5, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(data, "hello");
    LARGE_INTEGER current = Special(FILE_USE_FILE_POINTER_POSITION);
    ASSERT_EQ(Read(file, data, 100, &current), STATUS_SUCCESS);
    EXPECT_EQ(data, " world") << "a short read answers what there was";
    EXPECT_EQ(Position(file), 11);
    EXPECT_EQ(Read(file, data, 1, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(data, "");
    LARGE_INTEGER past = Offset(50);
    EXPECT_EQ(Read(file, data, 1, &past), STATUS_END_OF_FILE);
    EXPECT_EQ(Read(file, data, 0, &past), STATUS_SUCCESS);

    // Writing past the end leaves zeros in between; the end-of-file offset appends.
    LARGE_INTEGER at = Offset(14);
    ASSERT_EQ(Write(file, "!", &at), STATUS_SUCCESS);
    EXPECT_EQ(Position(file), 15);
    LARGE_INTEGER end = Special(FILE_WRITE_TO_END_OF_FILE);
    ASSERT_EQ(Write(file, "?", &end), STATUS_SUCCESS);
    EXPECT_EQ(ReadHost(folder_ / "Windows" / "log.txt"), std::string("hello world\0\0\0!?", 16));

    FILE_END_OF_FILE_INFORMATION shorter{};
    shorter.EndOfFile.QuadPart = 4;
    ASSERT_EQ(Set(file, shorter, FileEndOfFileInformation), STATUS_SUCCESS);
    EXPECT_EQ(Standard(file).EndOfFile.QuadPart, 4);
    EXPECT_EQ(Position(file), 16) << "the position stays where it was";
    EXPECT_EQ(Read(file, data, 4, nullptr), STATUS_END_OF_FILE);
    ASSERT_EQ(Read(file, data, 10, &(start.CurrentByteOffset)), STATUS_SUCCESS);
    EXPECT_EQ(data, "hell");
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(files_->Flush(handles_, file, &io), STATUS_SUCCESS);
}

TEST_F(MachineFilesTest, AsynchronousFilesNeedAnOffsetAndKeepNoPosition) {
    const HANDLE file = MustCreate(u"\\SystemRoot\\data.bin", FILE_OPEN_IF, 0);
    LARGE_INTEGER zero = Offset(0);
    ASSERT_EQ(Write(file, "abcdef", &zero), STATUS_SUCCESS);
    EXPECT_EQ(Position(file), 0);
    EXPECT_EQ(Write(file, "x", nullptr), STATUS_INVALID_PARAMETER);
    std::string data;
    EXPECT_EQ(Read(file, data, 1, nullptr), STATUS_INVALID_PARAMETER);
    LARGE_INTEGER current = Special(FILE_USE_FILE_POINTER_POSITION);
    EXPECT_EQ(Read(file, data, 1, &current), STATUS_INVALID_PARAMETER);
    LARGE_INTEGER two = Offset(2);
    ASSERT_EQ(Read(file, data, 3, &two), STATUS_SUCCESS);
    EXPECT_EQ(data, "cde");
    LARGE_INTEGER negative = Offset(-5);
    EXPECT_EQ(Read(file, data, 3, &negative), STATUS_INVALID_PARAMETER);
}

TEST_F(MachineFilesTest, AccessRightsAndHandlesAreChecked) {
    WriteHost(folder_ / "Windows" / "ro.txt", "0123456789");
    const HANDLE readOnly = MustCreate(u"\\SystemRoot\\ro.txt", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                       GENERIC_READ | SYNCHRONIZE);
    const HANDLE writeOnly = MustCreate(u"\\SystemRoot\\ro.txt", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                        FILE_WRITE_DATA | SYNCHRONIZE);
    const HANDLE appendOnly = MustCreate(u"\\SystemRoot\\ro.txt", FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
                                         FILE_APPEND_DATA | SYNCHRONIZE);
    std::string data;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(Write(readOnly, "x", nullptr), STATUS_ACCESS_DENIED);
    FILE_END_OF_FILE_INFORMATION eof{};
    EXPECT_EQ(Set(readOnly, eof, FileEndOfFileInformation), STATUS_ACCESS_DENIED);
    EXPECT_EQ(files_->Flush(handles_, readOnly, &io), STATUS_ACCESS_DENIED);
    FILE_DISPOSITION_INFORMATION remove{TRUE};
    EXPECT_EQ(Set(readOnly, remove, FileDispositionInformation), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Read(writeOnly, data, 1, nullptr), STATUS_ACCESS_DENIED);
    LARGE_INTEGER zero = Offset(0);
    ASSERT_EQ(Write(appendOnly, "A", &zero), STATUS_SUCCESS);
    EXPECT_EQ(ReadHost(folder_ / "Windows" / "ro.txt"), "0123456789A") << "append-only access always appends";

    FILE_STANDARD_INFORMATION info{};
    EXPECT_EQ(files_->QueryInformation(handles_, readOnly, &io, &info, 8, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(files_->QueryInformation(handles_, readOnly, &io, &info, sizeof info, FileBasicInformation),
              STATUS_INVALID_INFO_CLASS);

    const HANDLE other = handles_.Insert(std::make_unique<NotAFile>());
    EXPECT_EQ(Read(other, data, 1, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    ASSERT_EQ(handles_.Close(readOnly), STATUS_SUCCESS);
    char byte = 0;
    EXPECT_EQ(files_->Read(handles_, readOnly, &io, &byte, 1, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(io.Status, STATUS_INVALID_HANDLE);
}

TEST_F(MachineFilesTest, UnbufferedTransfersMustBeSectorAligned) {
    const HANDLE file = MustCreate(u"\\SystemRoot\\raw.bin", FILE_OPEN_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING);
    const std::string sector(512, 's');
    LARGE_INTEGER aligned = Offset(512);
    EXPECT_EQ(Write(file, sector, &aligned), STATUS_SUCCESS);
    LARGE_INTEGER misaligned = Offset(100);
    EXPECT_EQ(Write(file, sector, &misaligned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Write(file, "short", &aligned), STATUS_INVALID_PARAMETER);
    FILE_POSITION_INFORMATION position{};
    position.CurrentByteOffset.QuadPart = 3;
    EXPECT_EQ(Set(file, position, FilePositionInformation), STATUS_INVALID_PARAMETER);
}

TEST_F(MachineFilesTest, SizeLimitAnswersDiskFull) {
    platform::MachineFiles small(temp_ / "small", platform::MachineFiles::Limits{1024});
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\SystemRoot\\big.bin");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    ASSERT_EQ(small.Create(handles_, &file, kReadWrite, &attributes, &io, nullptr, 0, 0, FILE_CREATE, 0), STATUS_SUCCESS);
    const std::string data(100, 'd');
    LARGE_INTEGER fits = Offset(924);
    EXPECT_EQ(small.Write(handles_, file, &io, data.data(), 100, &fits), STATUS_SUCCESS);
    LARGE_INTEGER over = Offset(925);
    EXPECT_EQ(small.Write(handles_, file, &io, data.data(), 100, &over), STATUS_DISK_FULL);
    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile.QuadPart = 2048;
    EXPECT_EQ(small.SetInformation(handles_, file, &io, &eof, sizeof eof, FileEndOfFileInformation), STATUS_DISK_FULL);
    EXPECT_EQ(fs::file_size(temp_ / "small" / "Windows" / "big.bin"), 1024u);
}

TEST_F(MachineFilesTest, DeletionHappensWhenTheHandleCloses) {
    const fs::path host = folder_ / "Windows" / "gone.txt";
    WriteHost(host, "x");
    const HANDLE file = MustCreate(u"\\SystemRoot\\GONE.txt", FILE_OPEN);
    FILE_DISPOSITION_INFORMATION remove{TRUE};
    ASSERT_EQ(Set(file, remove, FileDispositionInformation), STATUS_SUCCESS);
    EXPECT_TRUE(Standard(file).DeletePending);
    EXPECT_TRUE(fs::exists(host));
    ASSERT_EQ(handles_.Close(file), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(host));

    // Taking the mark back keeps the file.
    WriteHost(host, "x");
    const HANDLE kept = MustCreate(u"\\SystemRoot\\gone.txt", FILE_OPEN);
    ASSERT_EQ(Set(kept, remove, FileDispositionInformation), STATUS_SUCCESS);
    ASSERT_EQ(Set(kept, FILE_DISPOSITION_INFORMATION{FALSE}, FileDispositionInformation), STATUS_SUCCESS);
    ASSERT_EQ(handles_.Close(kept), STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(host));

    const HANDLE onClose = MustCreate(u"\\SystemRoot\\temp.tmp", FILE_CREATE, FILE_DELETE_ON_CLOSE);
    EXPECT_TRUE(fs::exists(folder_ / "Windows" / "temp.tmp"));
    ASSERT_EQ(handles_.Close(onClose), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(folder_ / "Windows" / "temp.tmp"));
    EXPECT_EQ(Create(u"\\SystemRoot\\t2.tmp", FILE_CREATE, FILE_DELETE_ON_CLOSE, GENERIC_WRITE).status,
              STATUS_INVALID_PARAMETER);

    const HANDLE dir = MustCreate(u"\\SystemRoot\\Dir", FILE_CREATE, FILE_DIRECTORY_FILE);
    const HANDLE inside = MustCreate(u"\\SystemRoot\\Dir\\f", FILE_CREATE);
    EXPECT_EQ(Set(dir, remove, FileDispositionInformation), STATUS_DIRECTORY_NOT_EMPTY);
    ASSERT_EQ(Set(inside, remove, FileDispositionInformation), STATUS_SUCCESS);
    ASSERT_EQ(handles_.Close(inside), STATUS_SUCCESS);
    ASSERT_EQ(Set(dir, remove, FileDispositionInformation), STATUS_SUCCESS);
    ASSERT_EQ(handles_.Close(dir), STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(folder_ / "Windows" / "Dir"));

    const HANDLE root = MustCreate(u"\\??\\C:\\", FILE_OPEN, FILE_DIRECTORY_FILE);
    EXPECT_EQ(Set(root, remove, FileDispositionInformation), STATUS_CANNOT_DELETE);
}

}  // namespace
