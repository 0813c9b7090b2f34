// File objects of a machine and the calls on them.
#include "platform/files/machine_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files/names.h"
#include "platform/nt/rtl.h"

namespace platform {

using files_internal::StatusFromErrno;
using files_internal::OpenDirectoryListing;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) close(fd_);
}

namespace {

constexpr LONGLONG kAllocationUnitBytes = 4096;
// Bound on one host transfer loop: a host that keeps answering short cannot hold us forever.
constexpr int kMaxHostRetries = 1 << 16;

// A file or directory opened by name; what a file handle names.
class FileObject final : public HandleObject {
public:
    FileObject(UniqueFd fd, UniqueFd parent, std::string hostName, bool directory, ACCESS_MASK access, ULONG options)
        : fd_(std::move(fd)),
          parent_(std::move(parent)),
          hostName_(std::move(hostName)),
          directory_(directory),
          access_(access),
          options_(options),
          deletePending_((options & FILE_DELETE_ON_CLOSE) != 0) {}

    // A file marked for deletion goes when its handle closes, as on the real file system.
    ~FileObject() override {
        if (deletePending_ && parent_.Valid()) unlinkat(parent_.Get(), hostName_.c_str(), directory_ ? AT_REMOVEDIR : 0);
    }

    int Fd() const { return fd_.Get(); }
    bool IsDirectory() const { return directory_; }
    bool CanDelete() const { return parent_.Valid(); }
    bool Allows(ACCESS_MASK rights) const { return (access_ & rights) != 0; }
    bool Synchronous() const { return (options_ & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0; }
    bool Unbuffered() const { return (options_ & FILE_NO_INTERMEDIATE_BUFFERING) != 0; }
    LONGLONG Position() const { return position_; }
    void SetPosition(LONGLONG position) { position_ = position; }
    bool DeletePending() const { return deletePending_; }
    void SetDeletePending(bool pending) { deletePending_ = pending; }

private:
    UniqueFd fd_;
    UniqueFd parent_;  // invalid for a drive root, which cannot be deleted
    std::string hostName_;
    bool directory_;
    ACCESS_MASK access_;
    ULONG options_;
    bool deletePending_;
    LONGLONG position_ = 0;
};

ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if ((access & GENERIC_READ) != 0) mapped |= FILE_GENERIC_READ;
    if ((access & GENERIC_WRITE) != 0) mapped |= FILE_GENERIC_WRITE;
    if ((access & GENERIC_EXECUTE) != 0) mapped |= FILE_GENERIC_EXECUTE;
    if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

NTSTATUS Complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information = 0) {
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

// Finds the file object behind a handle, telling a closed handle from one of another kind.
NTSTATUS LookupFile(HandleTable& handles, HANDLE handle, FileObject*& file) {
    file = handles.Lookup<FileObject>(handle);
    if (file != nullptr) return STATUS_SUCCESS;
    return handles.Lookup<HandleObject>(handle) != nullptr ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
}

bool IsSpecialOffset(const LARGE_INTEGER* offset, ULONG lowPart) {
    return offset->u.HighPart == -1 && offset->u.LowPart == lowPart;
}

NTSTATUS FileSize(const FileObject& file, LONGLONG& size) {
    struct stat status {};
    if (fstat(file.Fd(), &status) != 0) return StatusFromErrno(errno);
    size = status.st_size;
    return STATUS_SUCCESS;
}

// Chooses the byte offset of a transfer from the caller's ByteOffset and the file object.
NTSTATUS TransferOffset(const FileObject& file, const LARGE_INTEGER* byteOffset, bool write, LONGLONG& offset) {
    const bool appendOnly = write && !file.Allows(FILE_WRITE_DATA);
    if (appendOnly || (write && byteOffset != nullptr && IsSpecialOffset(byteOffset, FILE_WRITE_TO_END_OF_FILE))) {
        return FileSize(file, offset);
    }
    if (byteOffset == nullptr || IsSpecialOffset(byteOffset, FILE_USE_FILE_POINTER_POSITION)) {
        if (!file.Synchronous()) return STATUS_INVALID_PARAMETER;  // only synchronous files keep a position
        offset = file.Position();
        return STATUS_SUCCESS;
    }
    offset = byteOffset->QuadPart;
    return offset < 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

bool SectorAligned(LONGLONG value) { return value % FILE_SECTOR_SIZE == 0; }

NTSTATUS DirectoryIsEmpty(int directoryFd, bool& empty) {
    DIR* dir = nullptr;
    if (const NTSTATUS opened = OpenDirectoryListing(directoryFd, &dir); !NT_SUCCESS(opened)) return opened;
    empty = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return STATUS_SUCCESS;
}

}  // namespace

MachineFiles::MachineFiles(std::filesystem::path folder) : MachineFiles(std::move(folder), Limits{}) {}

MachineFiles::MachineFiles(std::filesystem::path folder, Limits limits) : folder_(std::move(folder)), limits_(limits) {
    std::filesystem::create_directories(folder_);
    root_ = UniqueFd(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.Valid()) throw std::system_error(errno, std::generic_category(), "open " + folder_.string());
    std::filesystem::path systemRoot;
    if (MapName(u"\\SystemRoot", NameSyntax::Kernel, systemRoot) == STATUS_SUCCESS &&
        mkdirat(root_.Get(), systemRoot.c_str(), 0777) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "create " + (folder_ / systemRoot).string());
    }
}

NTSTATUS MachineFiles::MapName(std::u16string_view name, NameSyntax syntax, std::filesystem::path& relativePath) const {
    std::vector<std::u16string> components;
    NTSTATUS status = files_internal::ParseName(name, syntax, false, components);
    if (!NT_SUCCESS(status)) return status;
    files_internal::Resolved resolved;
    status = files_internal::Resolve(root_.Get(), components, resolved);
    if (!NT_SUCCESS(status)) return status;
    relativePath = resolved.relative;
    return STATUS_SUCCESS;
}

NTSTATUS MachineFiles::Create(HandleTable& handles, PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                              PLARGE_INTEGER /*AllocationSize*/, ULONG /*FileAttributes*/, ULONG /*ShareAccess*/,
                              ULONG CreateDisposition, ULONG CreateOptions, NameSyntax syntax) {
    if (IoStatusBlock == nullptr || FileHandle == nullptr || ObjectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
    *FileHandle = nullptr;
    const ACCESS_MASK access = MapGenericAccess(DesiredAccess);
    const bool wantDirectory = (CreateOptions & FILE_DIRECTORY_FILE) != 0;
    const bool wantFile = (CreateOptions & FILE_NON_DIRECTORY_FILE) != 0;
    const ULONG synchronous = CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (CreateDisposition > FILE_MAXIMUM_DISPOSITION || (CreateOptions & ~FILE_VALID_OPTION_FLAGS) != 0 ||
        (wantDirectory && wantFile) || synchronous == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT) ||
        (wantDirectory && CreateDisposition != FILE_CREATE && CreateDisposition != FILE_OPEN &&
         CreateDisposition != FILE_OPEN_IF) ||
        ((CreateOptions & FILE_DELETE_ON_CLOSE) != 0 && (access & DELETE) == 0)) {
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
    }
    if ((CreateOptions & FILE_OPEN_BY_FILE_ID) != 0) return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED);

    // The directory a name starts from: the drive root, or an open directory of this machine.
    int startFd = root_.Get();
    const bool relative = ObjectAttributes->RootDirectory != nullptr;
    if (relative) {
        FileObject* directory = nullptr;
        const NTSTATUS lookup = LookupFile(handles, ObjectAttributes->RootDirectory, directory);
        if (!NT_SUCCESS(lookup)) return Complete(IoStatusBlock, lookup);
        if (!directory->IsDirectory()) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
        startFd = directory->Fd();
    } else if (ObjectAttributes->ObjectName == nullptr) {
        return Complete(IoStatusBlock, STATUS_OBJECT_NAME_INVALID);
    }
    const PUNICODE_STRING objectName = ObjectAttributes->ObjectName;
    if (objectName != nullptr && (objectName->Length % sizeof(WCHAR)) != 0) {
        return Complete(IoStatusBlock, STATUS_OBJECT_NAME_INVALID);
    }

    std::vector<std::u16string> components;
    NTSTATUS status = files_internal::ParseName(UnicodeView(objectName), syntax, relative, components);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    files_internal::Resolved target;
    status = files_internal::Resolve(startFd, components, target);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);

    const bool writable = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    UniqueFd fd;
    bool isDirectory = false;
    ULONG_PTR information = FILE_OPENED;
    if (target.exists) {
        const mode_t type = target.status.st_mode & S_IFMT;
        if (type != S_IFREG && type != S_IFDIR) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);  // links, devices
        isDirectory = type == S_IFDIR;
        if (CreateDisposition == FILE_CREATE) return Complete(IoStatusBlock, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS);
        if (isDirectory && wantFile) return Complete(IoStatusBlock, STATUS_FILE_IS_A_DIRECTORY);
        if (!isDirectory && wantDirectory) return Complete(IoStatusBlock, STATUS_NOT_A_DIRECTORY);
        const bool truncate = CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
                              CreateDisposition == FILE_OVERWRITE_IF;
        if (isDirectory && truncate) return Complete(IoStatusBlock, STATUS_FILE_IS_A_DIRECTORY);
        if (!target.parent.Valid()) {
            fd = std::move(target.self);
        } else {
            int flags = O_CLOEXEC | O_NOFOLLOW;
            if (isDirectory) {
                flags |= O_RDONLY | O_DIRECTORY;
            } else {
                flags |= (writable || truncate) ? O_RDWR : O_RDONLY;
                if (truncate) flags |= O_TRUNC;
            }
            fd = UniqueFd(openat(target.parent.Get(), target.hostName.c_str(), flags));
            if (!fd.Valid()) return Complete(IoStatusBlock, StatusFromErrno(errno));
        }
        if (truncate) information = CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    } else {
        if (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE) {
            return Complete(IoStatusBlock, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST);
        }
        const int parent = target.parent.Get();
        if (wantDirectory) {
            if (mkdirat(parent, target.hostName.c_str(), 0777) != 0) return Complete(IoStatusBlock, StatusFromErrno(errno));
            fd = UniqueFd(openat(parent, target.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            isDirectory = true;
        } else {
            fd = UniqueFd(openat(parent, target.hostName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        }
        if (!fd.Valid()) return Complete(IoStatusBlock, StatusFromErrno(errno));
        information = FILE_CREATED;
    }

    *FileHandle = handles.Insert(std::make_unique<FileObject>(std::move(fd), std::move(target.parent),
                                                              std::move(target.hostName), isDirectory, access,
                                                              CreateOptions));
    return Complete(IoStatusBlock, STATUS_SUCCESS, information);
}

NTSTATUS MachineFiles::Open(HandleTable& handles, PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess,
                            ULONG OpenOptions, NameSyntax syntax) {
    return Create(handles, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                  FILE_OPEN, OpenOptions, syntax);
}

NTSTATUS MachineFiles::Read(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                            ULONG Length, PLARGE_INTEGER ByteOffset) {
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    FileObject* file = nullptr;
    NTSTATUS status = LookupFile(handles, FileHandle, file);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (file->IsDirectory()) return Complete(IoStatusBlock, STATUS_INVALID_DEVICE_REQUEST);
    if (!file->Allows(FILE_READ_DATA)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);
    LONGLONG offset = 0;
    status = TransferOffset(*file, ByteOffset, false, offset);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (file->Unbuffered() && (!SectorAligned(offset) || !SectorAligned(Length))) {
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
    }
    if (Length == 0) return Complete(IoStatusBlock, STATUS_SUCCESS);
    LONGLONG size = 0;
    status = FileSize(*file, size);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (offset >= size) return Complete(IoStatusBlock, STATUS_END_OF_FILE);

    const auto wanted = static_cast<std::size_t>(std::min<LONGLONG>(Length, size - offset));
    std::size_t done = 0;
    // The host's read writes the buffer without a fault: its owner's memory watch is told first.
    if (beforeHostWrite) beforeHostWrite(Buffer, wanted);
    for (int attempt = 0; done < wanted && attempt < kMaxHostRetries; ++attempt) {
        const ssize_t n = pread(file->Fd(), static_cast<char*>(Buffer) + done, wanted - done,
                                static_cast<off_t>(offset + static_cast<LONGLONG>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Complete(IoStatusBlock, StatusFromErrno(errno));
        if (n == 0) break;  // the file shrank under us
        done += static_cast<std::size_t>(n);
    }
    if (file->Synchronous()) file->SetPosition(offset + static_cast<LONGLONG>(done));
    return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS MachineFiles::Write(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                             const void* Buffer, ULONG Length, PLARGE_INTEGER ByteOffset) {
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    FileObject* file = nullptr;
    NTSTATUS status = LookupFile(handles, FileHandle, file);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (file->IsDirectory()) return Complete(IoStatusBlock, STATUS_INVALID_DEVICE_REQUEST);
    if (!file->Allows(FILE_WRITE_DATA | FILE_APPEND_DATA)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);
    LONGLONG offset = 0;
    status = TransferOffset(*file, ByteOffset, true, offset);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (file->Unbuffered() && (!SectorAligned(offset) || !SectorAligned(Length))) {
        return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
    }
    if (offset > limits_.maxFileBytes - static_cast<LONGLONG>(Length)) return Complete(IoStatusBlock, STATUS_DISK_FULL);

    std::size_t done = 0;
    for (int attempt = 0; done < Length && attempt < kMaxHostRetries; ++attempt) {
        const ssize_t n = pwrite(file->Fd(), static_cast<const char*>(Buffer) + done, Length - done,
                                 static_cast<off_t>(offset + static_cast<LONGLONG>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Complete(IoStatusBlock, StatusFromErrno(errno), done);
        done += static_cast<std::size_t>(n);
    }
    if (file->Synchronous()) file->SetPosition(offset + static_cast<LONGLONG>(done));
    if (done < Length) return Complete(IoStatusBlock, STATUS_DISK_FULL, done);
    return Complete(IoStatusBlock, STATUS_SUCCESS, done);
}

NTSTATUS MachineFiles::QueryInformation(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                        PVOID FileInformation, ULONG Length,
                                        FILE_INFORMATION_CLASS FileInformationClass) {
    if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
    FileObject* file = nullptr;
    NTSTATUS status = LookupFile(handles, FileHandle, file);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    switch (FileInformationClass) {
        case FileStandardInformation: {
            if (Length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH);
            LONGLONG size = 0;
            if (!file->IsDirectory()) {
                status = FileSize(*file, size);
                if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
            }
            FILE_STANDARD_INFORMATION info{};
            info.EndOfFile.QuadPart = size;
            info.AllocationSize.QuadPart = (size + kAllocationUnitBytes - 1) / kAllocationUnitBytes * kAllocationUnitBytes;
            info.NumberOfLinks = 1;
            info.DeletePending = file->DeletePending() ? TRUE : FALSE;
            info.Directory = file->IsDirectory() ? TRUE : FALSE;
            std::memcpy(FileInformation, &info, sizeof info);
            return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
        }
        case FilePositionInformation: {
            if (Length < sizeof(FILE_POSITION_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH);
            FILE_POSITION_INFORMATION info{};
            info.CurrentByteOffset.QuadPart = file->Position();
            std::memcpy(FileInformation, &info, sizeof info);
            return Complete(IoStatusBlock, STATUS_SUCCESS, sizeof info);
        }
        default: return Complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS);
    }
}

NTSTATUS MachineFiles::SetInformation(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                      PVOID FileInformation, ULONG Length,
                                      FILE_INFORMATION_CLASS FileInformationClass) {
    if (IoStatusBlock == nullptr || FileInformation == nullptr) return STATUS_INVALID_PARAMETER;
    FileObject* file = nullptr;
    NTSTATUS status = LookupFile(handles, FileHandle, file);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    switch (FileInformationClass) {
        case FilePositionInformation: {
            if (Length < sizeof(FILE_POSITION_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH);
            FILE_POSITION_INFORMATION info;
            std::memcpy(&info, FileInformation, sizeof info);
            const LONGLONG position = info.CurrentByteOffset.QuadPart;
            if (position < 0 || (file->Unbuffered() && !SectorAligned(position))) {
                return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
            }
            file->SetPosition(position);
            return Complete(IoStatusBlock, STATUS_SUCCESS);
        }
        case FileEndOfFileInformation: {
            if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH);
            FILE_END_OF_FILE_INFORMATION info;
            std::memcpy(&info, FileInformation, sizeof info);
            const LONGLONG size = info.EndOfFile.QuadPart;
            if (file->IsDirectory() || size < 0) return Complete(IoStatusBlock, STATUS_INVALID_PARAMETER);
            if (!file->Allows(FILE_WRITE_DATA)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);
            if (size > limits_.maxFileBytes) return Complete(IoStatusBlock, STATUS_DISK_FULL);
            if (ftruncate(file->Fd(), static_cast<off_t>(size)) != 0) return Complete(IoStatusBlock, StatusFromErrno(errno));
            return Complete(IoStatusBlock, STATUS_SUCCESS);
        }
        case FileDispositionInformation: {
            if (Length < sizeof(FILE_DISPOSITION_INFORMATION)) return Complete(IoStatusBlock, STATUS_INFO_LENGTH_MISMATCH);
            FILE_DISPOSITION_INFORMATION info;
            std::memcpy(&info, FileInformation, sizeof info);
            if (!file->Allows(DELETE)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);
            if (info.DeleteFile == FALSE) {
                file->SetDeletePending(false);
                return Complete(IoStatusBlock, STATUS_SUCCESS);
            }
            if (!file->CanDelete()) return Complete(IoStatusBlock, STATUS_CANNOT_DELETE);
            if (file->IsDirectory()) {
                bool empty = false;
                status = DirectoryIsEmpty(file->Fd(), empty);
                if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
                if (!empty) return Complete(IoStatusBlock, STATUS_DIRECTORY_NOT_EMPTY);
            }
            file->SetDeletePending(true);
            return Complete(IoStatusBlock, STATUS_SUCCESS);
        }
        default: return Complete(IoStatusBlock, STATUS_INVALID_INFO_CLASS);
    }
}

NTSTATUS MachineFiles::Flush(HandleTable& handles, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
    FileObject* file = nullptr;
    const NTSTATUS status = LookupFile(handles, FileHandle, file);
    if (!NT_SUCCESS(status)) return Complete(IoStatusBlock, status);
    if (!file->Allows(FILE_WRITE_DATA | FILE_APPEND_DATA)) return Complete(IoStatusBlock, STATUS_ACCESS_DENIED);
    return Complete(IoStatusBlock, STATUS_SUCCESS);
}

}  // namespace platform
