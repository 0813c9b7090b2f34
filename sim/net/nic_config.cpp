/*
 * Turns lines of text that describe adapters into NicConfig records and back. ParseNicLine cuts a
 * line into words, takes the first as the name, lays the key=value words over a freshly defaulted
 * record, then checks what depends on the line as a whole. ReadNicsFile runs it line by line and
 * adds the checks between adapters; WriteNicsFile writes what FormatNicLine makes, in the same
 * syntax. A failure is a false return with its reason in the caller's error string, which each
 * layer may extend.
 */
#include "sim/net/nic_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace sim::net {

namespace {

// Base 0 lets the prefix choose, so 0x80 gives 128. `out` is written on success alone, so a
// refused number leaves the field as it was.
bool ParseNumber(const std::string& text, std::uint32_t& out) {
    // strtoull would read empty text as 0, and it accepts a sign by wrapping:
    // -18446744073709551615 would come out as 1. Both are refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Text left over, as in 12ab, stops `end` short of the terminator. 0x100000000 fits strtoull's
    // result, so the comparison is what refuses it.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool ParseYesNo(const std::string& text, bool& out) {
    if (text == "yes") out = true;
    else if (text == "no") out = false;
    else return false;
    return true;
}

// Empty text gives no parts at all, and a,,b gives an empty middle part, which the callers then
// refuse as a number or a word.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

// Shared by the parser and the formatter, so a word added here is both read and written. Its order
// is the order FormatNicLine writes the words in.
constexpr struct {
    const char* word;
    std::uint32_t flag;
} kPendWords[] = {{"open", PEND_OPEN},   {"close", PEND_CLOSE}, {"request", PEND_REQUEST},
                  {"reset", PEND_RESET}, {"send", PEND_SEND},   {"transfer", PEND_TRANSFER}};

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

bool IsName(const std::string& text) {
    if (text.empty()) return false;
    // isalnum is undefined for negative values, hence unsigned char.
    for (unsigned char c : text) {
        if (!std::isalnum(c)) return false;
    }
    return true;
}

// Byte i has its digits at 3i and 3i+1 and its separator at 3i+2; six pairs and five separators
// make the 17 characters, so no index runs past the end. A bad later byte returns false with the
// earlier ones already in `out`.
bool ParseMac(const std::string& text, MacAddress& out) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        const char hi = text[3 * i];
        const char lo = text[3 * i + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo))) return false;
        if (i < 5 && text[3 * i + 2] != '-' && text[3 * i + 2] != ':') return false;
        out[i] = static_cast<std::uint8_t>(std::stoul(text.substr(3 * i, 2), nullptr, 16));
    }
    return true;
}

std::string FormatMac(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// After a false return `out` may be partly filled, so callers must not use it.
bool ParseNicLine(const std::string& rawLine, NicConfig& out, std::string& error) {
    std::string line = rawLine;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    // Reset before anything can return, so a record used again keeps nothing from an earlier line
    // and a blank line shows as an empty name.
    out = NicConfig{};
    if (parts.empty()) return true;
    if (!IsName(parts[0])) {
        error = "adapter name '" + parts[0] + "' is not letters and digits";
        return false;
    }
    out.name = parts[0];
    bool haveAddress = false;
    bool haveCurrent = false;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::size_t eq = parts[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value, found '" + parts[i] + "'";
            return false;
        }
        const std::string key = parts[i].substr(0, eq);
        const std::string value = parts[i].substr(eq + 1);
        if (!seen.insert(key).second) {
            error = "'" + key + "' given twice";
            return false;
        }
        bool ok = true;
        if (key == "segment") {
            ok = IsName(value);
            out.segment = value;
        } else if (key == "address") {
            ok = ParseMac(value, out.permanent);
            haveAddress = ok;
        } else if (key == "current") {
            ok = ParseMac(value, out.current);
            haveCurrent = ok;
        } else if (key == "frame") {
            ok = ParseNumber(value, out.maxFrameSize);
        } else if (key == "total") {
            ok = ParseNumber(value, out.maxTotalSize);
        } else if (key == "lookahead") {
            ok = ParseNumber(value, out.lookaheadSize);
        } else if (key == "macoptions") {
            ok = ParseNumber(value, out.macOptions);
        } else if (key == "multicast") {
            ok = ParseNumber(value, out.multicastListSize);
        } else if (key == "not-supported" || key == "invalid-oid") {
            // Parsing goes on after a bad element, but `ok` stays false, so the 0 stored in its
            // place goes no further than a refused record. An empty list is refused too.
            auto& list = key == "not-supported" ? out.notSupported : out.invalidOid;
            for (const std::string& oid : SplitCommas(value)) {
                std::uint32_t v = 0;
                if (!ParseNumber(oid, v)) ok = false;
                list.push_back(v);
            }
            ok = ok && !list.empty();
        } else if (key == "cable") {
            ok = value == "in" || value == "out";
            out.cableIn = value == "in";
        } else if (key == "hear-own") {
            ok = ParseYesNo(value, out.hearOwn);
        } else if (key == "resettable") {
            ok = ParseYesNo(value, out.resettable);
        } else if (key == "pend") {
            // The default already holds send and reset; clearing it makes pend=open mean open
            // alone.
            out.pend = 0;
            if (value != "none") {
                for (const std::string& word : SplitCommas(value)) {
                    bool known = false;
                    for (const auto& p : kPendWords) {
                        if (word == p.word) {
                            out.pend |= p.flag;
                            known = true;
                        }
                    }
                    ok = ok && known;
                }
            }
        } else {
            error = "unknown key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad " + key + " '" + value + "'";
            return false;
        }
    }
    // The keys come in any order, so what is missing can be told only after the last word.
    if (out.segment.empty()) {
        error = "adapter " + out.name + " names no segment (segment=NAME)";
        return false;
    }
    if (!haveAddress) {
        error = "adapter " + out.name + " has no address (address=MAC)";
        return false;
    }
    // Filled in here rather than at the address key, because current= may stand before or after
    // it.
    if (!haveCurrent) out.current = out.permanent;
    if (out.maxTotalSize < 14) {
        error = "adapter " + out.name + ": a total size below the 14-byte header";
        return false;
    }
    return true;
}

// Leaves out what the parser restores by itself: a current address equal to the permanent one, and
// empty OID lists.
std::string FormatNicLine(const NicConfig& nic) {
    std::string line = nic.name + " segment=" + nic.segment + " address=" + FormatMac(nic.permanent);
    if (nic.current != nic.permanent) line += " current=" + FormatMac(nic.current);
    line += " frame=" + std::to_string(nic.maxFrameSize) + " total=" + std::to_string(nic.maxTotalSize) +
            " lookahead=" + std::to_string(nic.lookaheadSize) + " macoptions=" + Hex(nic.macOptions) +
            " multicast=" + std::to_string(nic.multicastListSize);
    auto list = [&](const char* key, const std::vector<std::uint32_t>& oids) {
        // The key must go too: ParseNicLine refuses a list key with no value.
        if (oids.empty()) return;
        line += std::string(" ") + key + "=";
        for (std::size_t i = 0; i < oids.size(); ++i) line += (i ? "," : "") + Hex(oids[i]);
    };
    list("not-supported", nic.notSupported);
    list("invalid-oid", nic.invalidOid);
    line += std::string(" cable=") + (nic.cableIn ? "in" : "out");
    line += std::string(" hear-own=") + (nic.hearOwn ? "yes" : "no");
    line += std::string(" resettable=") + (nic.resettable ? "yes" : "no");
    std::string pend;
    for (const auto& p : kPendWords) {
        if (nic.pend & p.flag) pend += (pend.empty() ? "" : ",") + std::string(p.word);
    }
    // An adapter with no pending calls needs the word none, since a line without the key would
    // read back as send and reset.
    line += " pend=" + (pend.empty() ? std::string("none") : pend);
    return line;
}

// `nics` is untouched when the file cannot be opened; after a bad line it holds the adapters read
// before it.
bool ReadNicsFile(const std::filesystem::path& file, std::vector<NicConfig>& nics, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read " + file.string();
        return false;
    }
    nics.clear();
    std::string line;
    // Blank and comment lines count as well, so the number matches what an editor shows.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string where = file.string() + ":" + std::to_string(number) + ": ";
        NicConfig nic;
        if (!ParseNicLine(line, nic, error)) {
            error = where + error;
            return false;
        }
        if (nic.name.empty()) continue;
        for (const NicConfig& other : nics) {
            if (other.name == nic.name) {
                error = where + "a second adapter named " + nic.name;
                return false;
            }
            if (other.segment == nic.segment) {
                error = where + "a second adapter on segment " + nic.segment + " (one cable per machine and segment)";
                return false;
            }
        }
        nics.push_back(nic);
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells the
    // second.
    if (in.bad()) {
        error = "cannot read " + file.string();
        return false;
    }
    return true;
}

bool WriteNicsFile(const std::filesystem::path& file, const std::vector<NicConfig>& nics, std::string& error) {
    std::ofstream out(file, std::ios::trunc);
    out << "# This machine's network adapters, one a line: NAME key=value ... (vlxsim --help tells the keys).\n";
    for (const NicConfig& nic : nics) out << FormatNicLine(nic) << "\n";
    // Pushes buffered text out first, so a failed write shows in the test below. A file that did
    // not open fails there as well, its writes having done nothing.
    out.flush();
    if (!out) {
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

}  // namespace sim::net
