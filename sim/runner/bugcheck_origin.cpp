#include "sim/runner/bugcheck_origin.h"

#include <cinttypes>
#include <cstdio>

namespace vlxsim {

namespace {

// The product's source files by the start of their base names, with the component each reports
// as: its number and its name in the system's table of client and component ids.
struct ComponentOfFile {
    const char* prefix;
    ULONG component;
    const char* name;
};

constexpr ComponentOfFile kComponents[] = {
    {"fh", 19, "Fault Handler"},
    {"mon", 18, "Monitor"},
    {"dsp", 18, "Monitor"},
    {"vsm", 18, "Monitor"},
    {"scp", 25, "SCP"},
    {"ce", 25, "SCP"},
    {"joinme", 25, "SCP"},
    {"iopx", 256, "IOPX"},
    {"lcx", 258, "LCX"},
    {"etx", 259, "ETX (IOP Ethernet link)"},
    {"dgs", 272, "DGS (datagram service)"},
    {"zicx", 38, "ZICX (the IOP ZIC transport)"},
    {"vlxzic", 38, "ZICX (the IOP ZIC transport)"},
};

bool IsFileChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string BugCheckOrigin(const ULONG_PTR parameters[4]) {
    const ULONG_PTR p3 = parameters[2];
    const ULONG_PTR p4 = parameters[3];
    if ((p3 >> 32) != 0 || (p4 >> 32) != 0) return {};
    char chars[6] = {static_cast<char>(p3), static_cast<char>(p3 >> 8), static_cast<char>(p3 >> 16), static_cast<char>(p3 >> 24),
                     static_cast<char>(p4), static_cast<char>(p4 >> 8)};
    // The name is a run of file-name characters padded with zeros.
    std::string file;
    for (char c : chars) {
        if (c == 0) break;
        if (!IsFileChar(c)) return {};
        file.push_back(c);
    }
    if (file.empty()) return {};
    for (std::size_t i = file.size(); i < 6; ++i) {
        if (chars[i] != 0) return {};
    }
    const ULONG line = static_cast<ULONG>(p4 >> 16);
    char parameter[24];
    std::snprintf(parameter, sizeof parameter, "0x%08" PRIXPTR, static_cast<std::uintptr_t>(parameters[0]));
    const std::string where = "file " + file + " line " + std::to_string(line) + ", parameter " + parameter;
    for (const ComponentOfFile& c : kComponents) {
        if (file.rfind(c.prefix, 0) == 0) return std::string(c.name) + " (component " + std::to_string(c.component) + "), " + where;
    }
    return where;
}

}  // namespace vlxsim
