// Control words, priority messages, SYSERR records, the metacontrol exchange, checksums and the
// decoding of the card's SYSERR records.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "include/checksum.h"
#include "include/packet_header.h"
#include "include/syserr.h"
#include "platform/nt/dbg.h"
#include "platform/zic/card.h"
#include "src/zicapi/zicapi.h"

namespace zic = platform::zic;

namespace {

ULONG Load32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
bool IsIop(const ZIC_ADAPTER* a) { return (a->Role & ZIC_ROLE_IOP) != 0; }

const char* const kSyserrNames[] = {
    "GENERAL PROTOCOL ERROR", "ACK TIMEOUT", "EXCESSIVE NAK ERROR", "PCI BUS ERROR", "FAULT HANDLER QUERY",
    "COMPARE ERROR", "COMPARE TIMEOUT", "COMPARE ERROR DUMP", "XOFF TIMEOUT", "FREEZE RESPONSE TIMEOUT",
    "FREEZE RELEASE TIMEOUT", "CE FREEZE PROTOCOL ERROR", "IOP FREEZE PROTOCOL ERROR", "MICROCODE WARNING",
    "MICROCODE ERROR", "RECEIVE QUEUE OVERRUN ERROR", "CABLE IDENT ERROR", "FH ATTENTION",
};
const char* const kCeSets[] = {"No CE ZICs", "CE1 ZIC", "CE2 ZIC", "CE1 & CE2 ZICs", "CE3 ZIC", "CE1 & CE3 ZICs",
                               "CE2 & CE3 ZICs", "CE1 & CE2 & CE3 ZICs"};
const char* const kIopSets[] = {"No IOP ZICs", "IOP1 ZIC", "IOP2 ZIC", "IOP1 & IOP2 ZICs", "IOP3 ZIC",
                                "IOP1 & IOP3 ZICs", "IOP2 & IOP3 ZICs", "IOP1 & IOP2 & IOP3 ZICs"};

void Print(ZIC_ADAPTER* a, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(ZIC_ADAPTER* a, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(a->Text, sizeof a->Text, format, args);
    va_end(args);
    DbgPrint("%s", a->Text);
}

}  // namespace

NTSTATUS ZicApiMakeControlWord(PULONG out, ULONG command, ULONG port, ULONG byteLength, ULONG flags) {
    if (out == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    *out = ((command << 4 | (port & 0xF)) & 0xFF) << 24 | (flags & 0xFF) << 16 | (((byteLength + 3) / 4) & 0xFFFF);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiMakeControlWord10(PULONG out, ULONG port, ULONG byteLength, ULONG flags) {
    return ZicApiMakeControlWord(out, 10, port, byteLength, flags);
}

NTSTATUS ZicApiInitInlineDescriptor(PULONG d, ULONG command, ULONG selector, ULONG port, ULONG byteLength, ULONG flags) {
    if (d == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    ULONG inner = 0;
    ZicApiMakeControlWord(&inner, command, port, byteLength, flags);
    d[0] = (0x30 | (selector & 0xF)) << 24 | (((inner & 0xFFFF) + 4) & 0xFFFF);
    d[1] = 1;
    d[2] = 0;
    d[3] = 0;
    d[4] = inner;
    return STATUS_SUCCESS;
}

ULONG ZicApiControlWordLength(const void* message) { return (Load32(static_cast<const UCHAR*>(message)) & 0xFFFF) * 4; }

ULONG ZicApiMessagePort(const void* message) {
    return (Load32(static_cast<const UCHAR*>(message)) & (1u << 23)) ? 2 : 1;
}

NTSTATUS ZicApiSendPriorityMessage(ZIC_ADAPTER* a, const void* message, ULONG bufferLength) {
    if (message == nullptr || bufferLength < 4) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const ULONG bytes = ZicApiControlWordLength(message) + 4;
    // The control word's length must lie inside the caller's buffer and the card's data area.
    if (bytes > bufferLength || bytes > zic::kCommandDataSize) return STATUS_ZICAPI_INVALID_ARGUMENT;
    ULONG result = 0;
    return ZicApiExecuteCommand(a, 1, 0, message, bytes, &result, nullptr, 0);
}

NTSTATUS ZicApiReadMessageList(ZIC_ADAPTER* a, BOOLEAN priority, PVOID buffer, ULONG size, ULONG* length) {
    if (length == nullptr || (buffer == nullptr && size != 0)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    *length = 0;
    if (!ZicApiTestCondition(a, priority ? ZIC_COND_PRIORITY : ZIC_COND_SYSERR)) return STATUS_ZICAPI_NOTHING_THERE;
    const ULONG code = priority ? (IsIop(a) ? 3 : 2) : (IsIop(a) ? 2 : 3);
    ULONG words = 0;
    const NTSTATUS s = ZicApiExecuteCommand(a, code, 0, nullptr, 0, &words, buffer, size);
    if (s != STATUS_SUCCESS) return s;
    if (words == 0) return STATUS_ZICAPI_NOTHING_THERE;
    *length = words * 4 - 4;
    if (size < words * 4) return STATUS_ZICAPI_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiReadPriorityMessage(ZIC_ADAPTER* a, PVOID buffer, ULONG size, ULONG* length) {
    return ZicApiReadMessageList(a, TRUE, buffer, size, length);
}

NTSTATUS ZicApiReadSyserr(ZIC_ADAPTER* a, PVOID buffer, ULONG size, ULONG* length) {
    return ZicApiReadMessageList(a, FALSE, buffer, size, length);
}

// ---- Metacontrol exchange ----------------------------------------------------------------------

NTSTATUS ZicApiStartMetacontrolExchange(ZIC_ADAPTER* a, const ULONG* words) {
    if ((a->Features & ZIC_FEATURE_MODE2_ONLY) && a->Mode != 2) return STATUS_ZICAPI_WRONG_STATE;
    if (words != nullptr) {
        zicapi::WriteMem32(a, zic::kControlArea + zic::CA_META_OWN, words[0]);
        zicapi::WriteMem32(a, zic::kControlArea + zic::CA_META_OWN + 4, words[1]);
        a->OwnMeta[0] = words[0];
        a->OwnMeta[1] = words[1];
    }
    zicapi::WriteReg(a, zic::REG_DOORBELL, 1);
    if (!(a->Features & ZIC_FEATURE_DUAL_LOCKSTEP)) {
        zicapi::WriteReg(a, zic::REG_RQ1_BASE, a->Queues[0].Physical & ~0xFu);
        zicapi::WriteReg(a, zic::REG_RQ2_BASE, a->Queues[1].Physical & ~0xFu);
    }
    ZicApiAckInterrupts(a, 0x50000);
    a->State = (a->State | ZIC_STATE_META_STARTED) & ~(ZIC_STATE_META_AGREED | ZIC_STATE_META_OWN_DONE);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiPollMetacontrolExchange(ZIC_ADAPTER* a, ULONG* words) {
    if (!(a->State & ZIC_STATE_META_STARTED) || words == nullptr) return STATUS_ZICAPI_WRONG_STATE;
    // The exchange already gave its words: nothing is waited for again.
    if (a->State & (ZIC_STATE_META_AGREED | ZIC_STATE_META_OWN_DONE)) return STATUS_SUCCESS;
    const ULONG found = ZicApiWaitStatus(a, 0x10000 | 0x40000 | 0x200000, 0);
    if (found & 0x10000) {
        a->State |= ZIC_STATE_META_OWN_DONE;
        if (!(a->State & ZIC_STATE_META_AGREED)) {
            words[0] = a->OwnMeta[0];
            words[1] = a->OwnMeta[1];
        }
    }
    if (found & 0x40000) {
        a->State |= ZIC_STATE_META_AGREED;
        words[0] = zicapi::ReadMem32(a, zic::kControlArea + zic::CA_META_AGREED);
        words[1] = zicapi::ReadMem32(a, zic::kControlArea + zic::CA_META_AGREED + 4);
    }
    if (!(found & (0x10000 | 0x40000)) && (found & 0x200000)) return STATUS_ZICAPI_EXCHANGE_PREEMPTED;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiCompleteMetacontrolExchange(ZIC_ADAPTER* a) {
    if ((a->Features & ZIC_FEATURE_MODE2_ONLY) && a->Mode != 3 && a->Mode != 4) return STATUS_ZICAPI_WRONG_STATE;
    if (!(a->State & ZIC_STATE_META_STARTED)) return STATUS_ZICAPI_WRONG_STATE;
    if (a->State & ZIC_STATE_META_OWN_DONE) {
        a->State &= ~(ZIC_STATE_META_STARTED | ZIC_STATE_META_AGREED | ZIC_STATE_META_OWN_DONE);
        return STATUS_ZICAPI_EXCHANGE_DONE;
    }
    // Ordinary mode halts for the card's interrupt; the halt may also bring bits outside the two.
    const ULONG found = (a->Features & ZIC_FEATURE_INTERRUPT_MODE) ? ZicApiHaltForInterrupt(a, 0x10000 | 0x200000)
                                                                   : ZicApiWaitStatus(a, 0x10000 | 0x200000, 0);
    if (found & 0x10000) {
        a->State &= ~ZIC_STATE_META_STARTED;
        return STATUS_ZICAPI_EXCHANGE_DONE;
    }
    if (found & 0x200000) return STATUS_ZICAPI_EXCHANGE_PREEMPTED;
    return found != 0 ? STATUS_ZICAPI_OTHER_BITS : STATUS_ZICAPI_ADAPTER_FAILURE;
}

NTSTATUS ZicApiGetMetacontrolCounts(ZIC_ADAPTER* a, ULONG* four) {
    if (four == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if ((a->Features & ZIC_FEATURE_MODE2_ONLY) && a->Mode != 4) return STATUS_ZICAPI_WRONG_STATE;
    const ULONG v = zicapi::ReadMem32(a, zic::kControlArea + zic::CA_META_COUNTS);
    four[0] = (v >> 15) & 0xFFFF;
    four[1] = v & 0x1F;
    four[2] = (v >> 5) & 0x1F;
    four[3] = (v >> 10) & 0x1F;
    return STATUS_SUCCESS;
}

// ---- Checksum ----------------------------------------------------------------------------------

ULONG ZicApiChecksum(const void* b1, ULONG l1, const void* b2, ULONG l2, const void* b3, ULONG l3) {
    auto span = [](const void* b, ULONG l) {
        return b == nullptr ? std::span<const std::uint8_t>() : std::span(static_cast<const std::uint8_t*>(b), l);
    };
    return ZeroSumChecksum({span(b1, l1), span(b2, l2), span(b3, l3)});
}

ULONG ZicApiChecksumAdd(const void* buffer, ULONG length, ULONG* running) {
    if (running == nullptr) return 0;
    const std::span<const std::uint8_t> bytes =
        buffer == nullptr ? std::span<const std::uint8_t>() : std::span(static_cast<const std::uint8_t*>(buffer), length);
    *running = ZeroSumChecksumAdd(*running, bytes);
    return *running;
}

// ---- SYSERR decoding --------------------------------------------------------------------------

const char* ZicApiSyserrName(ULONG kind) {
    if (kind >= 1 && kind <= 18) return kSyserrNames[kind - 1];
    return "Unidentified SYSERR";
}

void ZicApiDecodeSyserr(ZIC_ADAPTER* a, const void* record, ULONG length) {
    // Offsets below are those of the record's body, behind its control word; a field beyond the
    // delivered length reads as zero.
    const auto* bytes = static_cast<const UCHAR*>(record);
    // An IOP card keeps its records as SYSERR packets: a sound PacketHeader of kind 7 lies between
    // the control word and the body.
    ULONG base = 4;
    if (record != nullptr && length >= 4 + PacketHeader::kSize &&
        (Load32(bytes) & 0xFFFF) * 4 == PacketHeader::kSize + SyserrRecord::kSize &&
        PacketHeaderChecksumValid(std::span(bytes + 4, PacketHeader::kSize)) && Load32(bytes + 4) == PACKET_KIND_SYSERR) {
        base = 4 + PacketHeader::kSize;
    }
    auto u8 = [&](ULONG off) -> ULONG { return record != nullptr && base + off < length ? bytes[base + off] : 0; };
    auto u32 = [&](ULONG off) -> ULONG {
        return record != nullptr && base + off + 4 <= length ? Load32(bytes + base + off) : 0;
    };
    const ULONG kind = u8(4) | u8(5) << 8;
    const ULONG involved = u8(6) & 7;
    const ULONG detector = u8(12) & 7;
    const char* name = detector == 1 ? "CE1 ZIC" : detector == 2 ? "CE2 ZIC" : detector == 4 ? "IOP1 ZIC"
                     : detector == 5 ? "IOP2 ZIC" : "Unidentified ZIC";
    const bool ceDetected = detector == 1 || detector == 2;
    if (involved != 0) {
        Print(a, "ZICAPI: %s detected by %s involving %s\n", ZicApiSyserrName(kind), name,
              ceDetected ? kIopSets[involved] : kCeSets[involved]);
    } else {
        Print(a, "ZICAPI: %s detected by %s\n", ZicApiSyserrName(kind), name);
    }
    if (kind == 14 || kind == 15) {
        char module[17] = {};
        for (ULONG i = 0; i < 16; ++i) module[i] = static_cast<char>(u8(480 + i));
        Print(a, "    Detected in module %s (source line %u)\n", module, static_cast<unsigned>(u32(476)));
        Print(a, "    Context Info: %08lX %08lX\n", static_cast<unsigned long>(u32(496)), static_cast<unsigned long>(u32(500)));
        return;
    }
    if (kind == 18) {
        const ULONG cable = u32(12);
        Print(a, "    Cable Status VR: %08lX %s\n", static_cast<unsigned long>(cable), (cable & 0x8) ? "" : "*LocalPowerLow*");
        if ((cable & 0x130) != 0x20) {
            Print(a, "          Port1:%s%s%s\n", (cable & 0x10) ? " CableGone" : "", (cable & 0x20) ? "" : " PowerGone",
                  (cable & 0x100) ? " Reset" : "");
        }
        if ((cable & 0x2C0) != 0x80) {
            Print(a, "          Port2:%s%s%s\n", (cable & 0x40) ? " CableGone" : "", (cable & 0x80) ? "" : " PowerGone",
                  (cable & 0x200) ? " Reset" : "");
        }
        Print(a, "    Transmitter Connection Status: %08lX\n", static_cast<unsigned long>(u32(24)));
        return;
    }
    char line[64];
    std::size_t used = 0;
    for (ULONG i = 0; i < 40; ++i) {
        if (i % 4 == 0) used = static_cast<std::size_t>(std::snprintf(line, sizeof line, "    "));
        used += static_cast<std::size_t>(std::snprintf(line + used, sizeof line - used, " %08lX",
                                                       static_cast<unsigned long>(u32(476 + 4 * i))));
        if (i % 4 == 3 || i == 39) Print(a, "%s\n", line);
    }
}
