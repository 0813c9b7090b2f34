// Reads DWORD values a stand-in service keeps under its Parameters key (beside its service key in
// the machine's registry), as a driver reads its own settings at DriverEntry. A value that is not
// there leaves its variable as it was.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt/registry.h"

namespace simsvc {

inline void ReadServiceParameters(PUNICODE_STRING registryPath,
                                  std::initializer_list<std::pair<const char16_t*, ULONG*>> values) {
    if (registryPath == nullptr || registryPath->Buffer == nullptr) return;
    std::u16string path(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    path += u"\\Parameters";
    std::vector<RTL_QUERY_REGISTRY_TABLE> table(values.size() + 1);  // the last entry ends it
    std::memset(table.data(), 0, table.size() * sizeof(RTL_QUERY_REGISTRY_TABLE));
    std::size_t i = 0;
    for (const auto& [name, value] : values) {
        table[i].Flags = RTL_QUERY_REGISTRY_DIRECT;
        table[i].Name = const_cast<PWSTR>(name);
        table[i].EntryContext = value;
        ++i;
    }
    (void)RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table.data(), nullptr, nullptr);
}

}  // namespace simsvc
