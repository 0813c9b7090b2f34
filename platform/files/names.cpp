// Name parsing and confined lookup. Every host access goes through a directory descriptor
// and a single component opened with O_NOFOLLOW, so no name can leave the machine's folder.
#include "platform/files/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nt/rtl.h"

namespace platform::files_internal {
namespace {

bool IsDriveC(std::u16string_view text) { return text.size() == 2 && (text[0] == u'C' || text[0] == u'c') && text[1] == u':'; }
bool IsDrive(std::u16string_view text) {
    return text.size() == 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

NTSTATUS CheckComponent(std::u16string_view component) {
    if (component.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (component == u"." || component == u"..") return STATUS_OBJECT_NAME_INVALID;
    if (component.size() > kMaxComponentUnits) return STATUS_OBJECT_NAME_INVALID;
    for (const char16_t c : component) {
        if (c < 0x20) return STATUS_OBJECT_NAME_INVALID;  // NUL and the other controls
        switch (c) {
            case u'/':
            case u'<':
            case u'>':
            case u':':
            case u'"':
            case u'|':
            case u'?':
            case u'*': return STATUS_OBJECT_NAME_INVALID;
            default: break;
        }
    }
    if (!IsWellFormedUtf16(component)) return STATUS_OBJECT_NAME_INVALID;  // no host spelling
    return STATUS_SUCCESS;
}

// Splits `rest` on '\' into components, appending to `components`.
NTSTATUS SplitComponents(std::u16string_view rest, std::vector<std::u16string>& components) {
    if (rest.empty()) return STATUS_SUCCESS;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = rest.find(u'\\', start);
        const std::u16string_view component = rest.substr(start, end == std::u16string_view::npos ? rest.npos : end - start);
        const NTSTATUS status = CheckComponent(component);
        if (!NT_SUCCESS(status)) return status;
        components.emplace_back(component);
        if (end == std::u16string_view::npos) return STATUS_SUCCESS;
        start = end + 1;
    }
}

// `rest` follows a drive: it must be empty-rooted (`\` alone is the root) or `\X...`.
NTSTATUS SplitAfterDrive(std::u16string_view drive, std::u16string_view rest, std::vector<std::u16string>& components) {
    if (!IsDriveC(drive)) return STATUS_OBJECT_PATH_SYNTAX_BAD;  // another drive, or none
    if (rest.empty() || rest[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;  // the volume, or drive-relative
    return SplitComponents(rest.substr(1), components);
}

NTSTATUS ParseKernel(std::u16string_view name, std::vector<std::u16string>& components) {
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const std::u16string_view afterSlash = name.substr(1);
    const std::size_t slash = afterSlash.find(u'\\');
    const std::u16string_view root = afterSlash.substr(0, slash);
    const std::u16string_view rest = slash == std::u16string_view::npos ? std::u16string_view{} : afterSlash.substr(slash);
    if (EqualsIgnoreCase(root, u"SystemRoot")) {
        components.emplace_back(u"Windows");
        if (rest.empty()) return STATUS_SUCCESS;
        if (rest.size() == 1) return STATUS_OBJECT_PATH_SYNTAX_BAD;  // a trailing '' is an empty component
        return SplitComponents(rest.substr(1), components);
    }
    if (root == u"??" || EqualsIgnoreCase(root, u"DosDevices")) {
        if (rest.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        const std::u16string_view afterRoot = rest.substr(1);
        const std::size_t driveEnd = afterRoot.find(u'\\');
        const std::u16string_view drive = afterRoot.substr(0, driveEnd);
        if (!IsDrive(drive)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        return SplitAfterDrive(drive, afterRoot.substr(drive.size()), components);
    }
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
}

NTSTATUS ParseUserMode(std::u16string_view name, std::vector<std::u16string>& components) {
    if (name.starts_with(u"\\\\?\\")) name.remove_prefix(4);
    if (name.size() < 2 || !IsDrive(name.substr(0, 2))) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return SplitAfterDrive(name.substr(0, 2), name.substr(2), components);
}

// Finds the host entry that `component` names in `dirFd`: the exact spelling when it
// exists, else the first case-insensitive match in byte order (so that the choice does not
// depend on the order the host lists a directory in).
NTSTATUS LookupComponent(int dirFd, std::u16string_view component, std::string& hostName, bool& found,
                         struct stat& status) {
    hostName = ToUtf8(component);
    found = false;
    if (fstatat(dirFd, hostName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        found = true;
        return STATUS_SUCCESS;
    }
    if (errno != ENOENT) return StatusFromErrno(errno);

    DIR* dir = nullptr;
    if (const NTSTATUS opened = OpenDirectoryListing(dirFd, &dir); !NT_SUCCESS(opened)) return opened;
    std::string best;
    std::u16string entryName;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view entryHostName = entry->d_name;
        if (entryHostName == "." || entryHostName == "..") continue;
        if (!TryFromUtf8(entryHostName, entryName) || !EqualsIgnoreCase(entryName, component)) continue;
        if (best.empty() || entryHostName < best) best = entryHostName;
    }
    closedir(dir);
    if (best.empty()) return STATUS_SUCCESS;
    if (fstatat(dirFd, best.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return StatusFromErrno(errno);
    hostName = best;
    found = true;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenDirectoryListing(int directoryFd, DIR** listing) {
    const int listFd = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return StatusFromErrno(errno);
    *listing = fdopendir(listFd);
    if (*listing == nullptr) {
        const int error = errno;
        close(listFd);
        return StatusFromErrno(error);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StatusFromErrno(int error) {
    switch (error) {
        case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
        case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
        case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
        case EACCES:
        case EPERM:
        case ELOOP:
        case EROFS: return STATUS_ACCESS_DENIED;
        case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return STATUS_DISK_FULL;
        case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
        case EMFILE:
        case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
        case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
        case EIO: return STATUS_IO_DEVICE_ERROR;
        default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS ParseName(std::u16string_view name, NameSyntax syntax, bool relative, std::vector<std::u16string>& components) {
    components.clear();
    if (name.find(u'\0') != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    if (relative) {
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        return SplitComponents(name, components);
    }
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    return syntax == NameSyntax::Kernel ? ParseKernel(name, components) : ParseUserMode(name, components);
}

NTSTATUS Resolve(int startFd, const std::vector<std::u16string>& components, Resolved& out) {
    out = Resolved{};
    if (components.empty()) {
        out.self = UniqueFd(openat(startFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!out.self.Valid()) return StatusFromErrno(errno);
        if (fstat(out.self.Get(), &out.status) != 0) return StatusFromErrno(errno);
        out.exists = true;
        return STATUS_SUCCESS;
    }
    UniqueFd dir(openat(startFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return StatusFromErrno(errno);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        std::string hostName;
        bool found = false;
        struct stat status {};
        const NTSTATUS lookup = LookupComponent(dir.Get(), components[i], hostName, found, status);
        if (!NT_SUCCESS(lookup)) return lookup;
        if (!found) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (S_ISLNK(status.st_mode)) return STATUS_ACCESS_DENIED;
        if (!S_ISDIR(status.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
        UniqueFd next(openat(dir.Get(), hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) return errno == ELOOP ? STATUS_ACCESS_DENIED : StatusFromErrno(errno);
        dir = std::move(next);
        out.relative /= hostName;
    }
    const NTSTATUS lookup = LookupComponent(dir.Get(), components.back(), out.hostName, out.exists, out.status);
    if (!NT_SUCCESS(lookup)) return lookup;
    out.relative /= out.hostName;
    out.parent = std::move(dir);
    return STATUS_SUCCESS;
}

}  // namespace platform::files_internal
