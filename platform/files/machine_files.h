// A machine's files: its folder on the host is the machine's C: drive and the folder's
// `Windows` subfolder is `\SystemRoot`. Names are mapped component by component, matched
// case-insensitively against what exists, and can never reach the host outside the folder:
// `.` and `..` are refused and no symbolic link is followed.
//
// The calls mirror the kernel's file calls and keep their semantics; the NT-named calls in
// platform/nt/files.h reach the running machine's MachineFiles and handle table.
// Not thread-safe: one context of a machine runs at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/nt/files.h"
#include "platform/nt/handles.h"
#include "platform/nt/ntdef.h"

namespace platform {

// How a name is spelled. Kernel: `\SystemRoot\X`, `\??\C:\X`, `\DosDevices\C:\X`.
// UserMode: `C:\X` and `\\?\C:\X`, as the Win32 layer passes them once it has turned any
// '/' into '\'. In both, the drive root is written with its backslash (`\??\C:\`, `C:\`).
enum class NameSyntax { Kernel, UserMode };

// A host file descriptor owned by one object.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

class MachineFiles {
public:
    struct Limits {
        // Writes and end-of-file changes beyond this answer STATUS_DISK_FULL, so that a runaway
        // offset cannot fill the host's disk.
        LONGLONG maxFileBytes = LONGLONG{1} << 34;
    };

    // Creates the folder and its Windows subfolder when they are missing; throws
    // std::system_error when the folder cannot be created or opened.
    explicit MachineFiles(std::filesystem::path folder);
    MachineFiles(std::filesystem::path folder, Limits limits);
    MachineFiles(const MachineFiles&) = delete;
    MachineFiles& operator=(const MachineFiles&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }
    // Called before a host read writes into a caller's buffer (which write-watched memory, a
    // CE's, would otherwise refuse).
    std::function<void(const void* buffer, std::size_t bytes)> beforeHostWrite;

    // Where a create of `name` would land, relative to the folder: existing components with
    // their case on the host, the rest as given. STATUS_OBJECT_NAME_INVALID for a bad
    // component (`.`, `..`, NUL, '/', a character names may not hold, over 255 units),
    // STATUS_OBJECT_PATH_SYNTAX_BAD for a name outside the accepted roots (another drive, an
    // empty component, an unknown prefix), STATUS_OBJECT_PATH_NOT_FOUND when a directory on
    // the way is missing, STATUS_ACCESS_DENIED when the way runs through a symbolic link.
    NTSTATUS MapName(std::u16string_view name, NameSyntax syntax, std::filesystem::path& relativePath) const;

    // ZwCreateFile. ObjectAttributes->RootDirectory may be an open directory of this machine,
    // with ObjectName relative to it. Information: FILE_CREATED, FILE_OPENED,
    // FILE_OVERWRITTEN, FILE_SUPERSEDED; FILE_EXISTS or FILE_DOES_NOT_EXIST with the failures
    // they explain. FILE_DELETE_ON_CLOSE deletes the file when the handle closes.
    NTSTATUS Create(HandleTable& handles, PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                    ULONG CreateDisposition, ULONG CreateOptions, NameSyntax syntax = NameSyntax::Kernel);
    // ZwOpenFile: a create with FILE_OPEN.
    NTSTATUS Open(HandleTable& handles, PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                  POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess,
                  ULONG OpenOptions, NameSyntax syntax = NameSyntax::Kernel);

    // ZwReadFile / ZwWriteFile. ByteOffset null (or FILE_USE_FILE_POINTER_POSITION) uses the
    // current position, which only files opened for synchronous I/O have; those move their
    // position past what was transferred. FILE_WRITE_TO_END_OF_FILE appends. Reading at or past
    // the end answers STATUS_END_OF_FILE; a short read answers success with the count.
    NTSTATUS Read(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                  ULONG Length, PLARGE_INTEGER ByteOffset);
    NTSTATUS Write(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, const void* Buffer,
                   ULONG Length, PLARGE_INTEGER ByteOffset);

    // FileStandardInformation and FilePositionInformation; other classes answer
    // STATUS_INVALID_INFO_CLASS.
    NTSTATUS QueryInformation(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                              PVOID FileInformation, ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
    // FilePositionInformation, FileEndOfFileInformation, FileDispositionInformation (the file
    // is deleted when its handle closes).
    NTSTATUS SetInformation(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                            PVOID FileInformation, ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
    // Writes reach the host file as they are made, so nothing is held back: this checks the
    // handle and its access only.
    NTSTATUS Flush(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock);

private:
    std::filesystem::path folder_;
    Limits limits_;
    UniqueFd root_;
};

}  // namespace platform
