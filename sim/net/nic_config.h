// A machine's network adapters as its nics.txt describes them: one adapter a line, for an
// operator to read and edit.
//
//   # comment
//   NAME segment=SEGMENT address=02-56-4C-00-01-01 [key=value]...
//
// NAME and SEGMENT are letters and digits. The keys, with their defaults:
//   segment=NAME          the segment (hub) the adapter's cable goes to (required)
//   address=MAC           permanent address, six hex bytes with '-' or ':' (required)
//   current=MAC           current address (default: the permanent one); it may equal another
//                         adapter's
//   frame=N               maximum frame size, bytes after the 14-byte header (1500)
//   total=N               maximum total size, the whole frame (1514)
//   lookahead=N           bytes of a received frame indicated with its header (256)
//   macoptions=N          MAC options the adapter reports (1: the lookahead may be copied)
//   multicast=N           multicast list size (32)
//   not-supported=OID,... OIDs answered NDIS_STATUS_NOT_SUPPORTED
//   invalid-oid=OID,...   OIDs answered NDIS_STATUS_INVALID_OID
//   cable=in|out          whether its cable is plugged in at power-on (in)
//   hear-own=yes|no       whether it receives the group frames it sends itself (no)
//   resettable=yes|no     whether a reset is possible (yes)
//   pend=WHAT,...|none    which calls complete later rather than at once: open, close, request,
//                         reset, send, transfer (send,reset)
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim::net {

using MacAddress = std::array<std::uint8_t, 6>;

// Which calls of an adapter complete later (through a completion handler) instead of at once.
enum PendFlags : std::uint32_t {
    PEND_OPEN = 0x01,
    PEND_CLOSE = 0x02,
    PEND_REQUEST = 0x04,
    PEND_RESET = 0x08,
    PEND_SEND = 0x10,
    PEND_TRANSFER = 0x20,
};

struct NicConfig {
    std::string name;
    std::string segment;
    MacAddress permanent{};
    MacAddress current{};
    std::uint32_t maxFrameSize = 1500;
    std::uint32_t maxTotalSize = 1514;
    std::uint32_t lookaheadSize = 256;
    std::uint32_t macOptions = 1;
    std::uint32_t multicastListSize = 32;
    std::vector<std::uint32_t> notSupported;
    std::vector<std::uint32_t> invalidOid;
    bool cableIn = true;
    bool hearOwn = false;
    bool resettable = true;
    std::uint32_t pend = PEND_SEND | PEND_RESET;
};

bool IsName(const std::string& text);  // letters and digits, at least one
bool ParseMac(const std::string& text, MacAddress& out);
std::string FormatMac(const MacAddress& mac);

// Parses one line (comments and blank lines answer true with an empty name).
bool ParseNicLine(const std::string& line, NicConfig& out, std::string& error);
std::string FormatNicLine(const NicConfig& nic);
// Reads a nics.txt; an error names the file and the line. Two adapters of one name, or two on
// one segment (their cables would share a name), are errors too.
bool ReadNicsFile(const std::filesystem::path& file, std::vector<NicConfig>& nics, std::string& error);
bool WriteNicsFile(const std::filesystem::path& file, const std::vector<NicConfig>& nics, std::string& error);

}  // namespace sim::net
