// Name parsing and confined lookup behind MachineFiles.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/machine_files.h"

namespace platform::files_internal {

constexpr std::size_t kMaxComponentUnits = 255;

// Splits a name into the components below the drive root (`\SystemRoot` contributes
// "Windows"), or below the directory a relative name starts from, checking each one.
NTSTATUS ParseName(std::u16string_view name, NameSyntax syntax, bool relative, std::vector<std::u16string>& components);

// The outcome of walking components from a directory without following symbolic links.
struct Resolved {
    UniqueFd parent;       // the directory that holds (or would hold) the last component
    UniqueFd self;         // the start directory itself, when there are no components
    std::string hostName;  // the last component as named on the host
    bool exists = false;
    struct stat status {};
    std::filesystem::path relative;  // from the start directory, with the case found on the host
};

NTSTATUS Resolve(int startFd, const std::vector<std::u16string>& components, Resolved& out);

NTSTATUS StatusFromErrno(int error);

// A listing of the directory `directoryFd` names, on a descriptor of its own (closedir releases
// it); `directoryFd` stays open and keeps its position.
NTSTATUS OpenDirectoryListing(int directoryFd, DIR** listing);

}  // namespace platform::files_internal
