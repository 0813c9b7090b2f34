// The operator's system-management requests: "request=CODE,..." handed to an IOP's monitor at a
// virtual instant, as the system-management service hands a request to the monitor's provider,
// and each reply printed on the timeline.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "include/sm_request.h"
#include "include/status.h"
#include "include/wire.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/options.h"
#include "src/mon/vlxmon.h"
#include "src/mon/vsm/vsm.h"

namespace vlxsim {

namespace {

// Decimal or 0x-hexadecimal, within 32 bits.
bool ParseNumber(const std::string& text, std::uint32_t& out) {
    // The size test makes a bare "0x" count as decimal, and its 'x' then fails the digit check
    // below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    for (char c : digits) {
        // strtoull would skip leading blanks and take a sign, wrapping "-1" to a huge value, so
        // only digits may reach it. The cast keeps a negative char out of the ctype functions,
        // where it is undefined.
        if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    // strtoull sets errno on overflow but never clears it, so a stale value would reject a good
    // number. The base is explicit, so "010" is ten, not octal; 4294967295 passes and 4294967296
    // fails.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

std::string Hex8(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The reply as the operator reads it: one line, then one line per parameter block.
void ShowReply(sim::Machine& machine, const VsmReplyRecord& r) {
    const SmRequestHeader& h = r.header;
    // The response is a status: its name tells the operator what it says.
    const NTSTATUS response = static_cast<NTSTATUS>(h.messageResponseCode);
    // StatusName may give null for a code it doesn't know; the line then says "(unnamed)" beside
    // the hex value.
    const char* name = response == STATUS_SUCCESS ? "STATUS_SUCCESS" : StatusName(response);
    machine.Note("reply to request " + std::to_string(h.clientAppRequestId) + " on " + machine.name() + ": response " +
                 Hex8(h.messageResponseCode) + " " + (name != nullptr ? name : "(unnamed)") + " flags " + Hex8(h.messageFlags));
    // The header's block size is a claim of the reply: the smaller of it and the bytes present
    // bounds the parsing.
    const std::span<const std::uint8_t> area(r.data2.data(), r.data2.size() < h.messageBlockSize ? r.data2.size() : h.messageBlockSize);
    // Parameter blocks are numbered from 1. The first one that can't be found ends the listing,
    // the later ones included.
    for (ULONG n = 1; n <= h.messageParameterCount && n <= SM_MAX_PARAMETER_COUNT; ++n) {
        SmParameterBlock block;
        if (!NT_SUCCESS(SmFindParameter(area, n, &block))) {
            machine.Note("  parameter block " + std::to_string(n) + ": not within the reply");
            return;
        }
        // The element list: one line per row, its name and state.
        if (block.header.code == 180038) {
            constexpr std::size_t kRow = 172;
            // Only whole rows are read: 400 bytes give the rows at 0 and 172, and the 56 bytes
            // left are ignored. Within a row the name is 32 two-byte units from offset 2, and the
            // state is a u32 at offset 160.
            for (std::size_t at = 0; at + kRow <= block.data.size(); at += kRow) {
                std::string name;
                for (std::size_t i = 0; i < 32; ++i) {
                    const std::uint16_t c = wire::LoadU16(block.data.data() + at + 2 + 2 * i);
                    // A name that fills all 32 units has no terminator; the loop bound ends it.
                    if (c == 0) break;
                    name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
                }
                machine.Note("row " + name + " state " + std::to_string(wire::LoadU32(block.data.data() + at + 160)));
            }
            continue;
        }
        std::string value;
        // Unflagged values of four or one bytes print as decimal numbers; everything else prints
        // as hex bytes, such as "0A FF".
        if (block.header.flags == 0 && block.header.length == 4) {
            value = std::to_string(wire::LoadU32(block.data.data()));
        } else if (block.header.flags == 0 && block.header.length == 1) {
            value = std::to_string(block.data[0]);
        } else {
            for (std::size_t i = 0; i < block.data.size(); ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02X", block.data[i]);
                value += (i == 0 ? "" : " ") + std::string(byte);
            }
        }
        machine.Note("  field " + std::to_string(block.header.code) + " length " + std::to_string(block.header.length) +
                     ": " + value);
    }
}

}  // namespace

// The text must start with "request=", which is cut off by length and not checked here. For
// "request=5,flags=0x10,value=7,value=9" the code is 5, the flags 16 and the values 7 and 9 in
// that order. On failure `action` may be partly filled.
bool ParseRequest(const std::string& what, Action& action, std::string& error) {
    action.what = "request";
    std::vector<std::string> items;
    // Empty items are kept, so a doubled or trailing comma is refused below as an item without
    // '='.
    for (std::size_t at = 0;;) {
        const std::size_t comma = what.find(',', at);
        items.push_back(what.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    const std::string code = items[0].substr(8);  // after "request="
    if (!ParseNumber(code, action.requestCode)) {
        error = "bad request '" + what + "': the function code '" + code + "' is not a number";
        return false;
    }
    // Tracked apart from the fields, since zero is both their default and a value that may be
    // given.
    bool given[4] = {false, false, false, false};
    static const char* const kNames[4] = {"flags", "phy", "log", "type"};
    // Same order as kNames: one index serves the name, the field and its `given` mark.
    std::uint32_t* const fields[4] = {&action.requestFlags, &action.requestPhy, &action.requestLog, &action.requestType};
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::size_t eq = items[i].find('=');
        const std::string name = items[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : items[i].substr(eq + 1);
        std::uint32_t number = 0;
        if (eq == std::string::npos || !ParseNumber(value, number)) {
            error = "bad request '" + what + "': '" + items[i] + "' is not NAME=N with N a number";
            return false;
        }
        // The one name that may repeat: each adds a parameter block, up to the protocol's limit.
        if (name == "value") {
            if (action.requestValues.size() == SM_MAX_PARAMETER_COUNT) {
                error = "bad request '" + what + "': more than " + std::to_string(SM_MAX_PARAMETER_COUNT) + " values";
                return false;
            }
            action.requestValues.push_back(number);
            continue;
        }
        int field = -1;
        for (int f = 0; f < 4; ++f) {
            if (name == kNames[f]) field = f;
        }
        if (field < 0) {
            error = "bad request '" + what + "': unknown '" + name + "' (flags, phy, log, type, value)";
            return false;
        }
        if (given[field]) {
            error = "bad request '" + what + "': " + name + " given twice";
            return false;
        }
        given[field] = true;
        *fields[field] = number;
    }
    return true;
}

// Each callback holds its own copy of the action, so the list may go away before the time comes;
// the world is held by reference and must outlive the callbacks.
void ScheduleRequestActions(sim::World& world, const std::vector<Action>& actions) {
    for (const Action& action : actions) {
        if (!action.OnRequest()) continue;
        world.Schedule(action.at, nullptr, [&world, action] {
            // The machine is looked up and its state tested when the request falls due, because
            // earlier actions may have stopped it. An unknown name is passed over silently.
            sim::Machine* m = world.FindMachine(action.target);
            if (m == nullptr) return;
            if (!m->IsRunning()) {
                m->Note("request " + std::to_string(action.requestCode) + " not sent: " + m->name() + " is not running");
                return;
            }
            world.CreateThreadContext(*m, "operator request", [m, action] {
                SmRequestHeader h;
                h.destinationClientId = MON_VSM_PROVIDER_ID;
                h.destinationIop = VlxScp_GetIopId();
                h.messageFunctionCode = action.requestCode;
                h.messageFlags = action.requestFlags;
                h.phyDevId = action.requestPhy;
                h.logDevId = action.requestLog;
                h.targetType = action.requestType;
                // Being the function code, this can't tell apart the replies to two requests with
                // the same code.
                h.clientAppRequestId = action.requestCode;  // comes back with the reply
                h.apiMajorVersion = SM_API_MAJOR_VERSION;
                h.apiMinorVersion = SM_API_MINOR_VERSION;
                h.headerSize = SM_HEADER_SIZE;
                std::vector<std::uint8_t> blocks;
                // Each value becomes a 20-byte block: its length, 4, at offset 12, the value at
                // 16, and zeros elsewhere. Two values make 40 bytes and a count of 2.
                for (std::uint32_t v : action.requestValues) {
                    std::uint8_t block[20] = {};
                    wire::StoreU32(block + 12, 4);
                    wire::StoreU32(block + 16, v);
                    blocks.insert(blocks.end(), block, block + sizeof block);
                }
                h.messageParameterCount = static_cast<ULONG>(action.requestValues.size());
                h.messageBlockSize = static_cast<ULONG>(blocks.size());
                m->Note("request " + std::to_string(action.requestCode) + " to the monitor by the operator");
                // Set before submitting, so that a reply given during the call is not lost. It
                // stays set after this thread ends and holds a plain pointer to the machine.
                PapiSeam().replyObserver = [m](const VsmReplyRecord& r) { ShowReply(*m, r); };
                const NTSTATUS status = VlxPapi_SubmitVsmRequestSeam(h, blocks);
                // A refusal is only noted on the timeline; nothing retries the request.
                if (!NT_SUCCESS(status)) {
                    m->Note("request " + std::to_string(action.requestCode) + " not taken: the monitor's provider answers " +
                            Hex8(static_cast<std::uint32_t>(status)));
                }
            }, 8);
        });
    }
}

}  // namespace vlxsim
