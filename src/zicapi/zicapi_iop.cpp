// Operations of the IOP's card: port commands, role and link status, card information, fault
// insertion on the adapter.
#include <cstring>

#include "platform/zic/card.h"
#include "src/zicapi/zicapi.h"

namespace zic = platform::zic;

namespace {
void Store32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}
NTSTATUS Command(ZIC_ADAPTER* a, ULONG code, ULONG operand) {
    ULONG result = 0;
    return ZicApiExecuteCommand(a, code, operand, nullptr, 0, &result, nullptr, 0);
}
}  // namespace

NTSTATUS ZicApiReadPortStatusWords(ZIC_ADAPTER* a, ULONG words[6]) {
    if (words == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    for (ULONG i = 0; i < 6; ++i) words[i] = zicapi::ReadMem32(a, zic::kControlArea + zic::CA_PORT_STATUS_WORDS + 4 * i);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiPortCommand5(ZIC_ADAPTER* a, ULONG port) {
    if (port != 1 && port != 2) return STATUS_ZICAPI_INVALID_ARGUMENT;
    return Command(a, 5, port == 1 ? 0x201 : 0x102);
}

NTSTATUS ZicApiAdapterCommand(ZIC_ADAPTER* a, ULONG code) {
    if (code != 6 && code != 9 && code != 10) return STATUS_ZICAPI_INVALID_ARGUMENT;
    return Command(a, code, 0);
}

ULONG ZicApiGetStatusWord(ZIC_ADAPTER* a, ULONG n) {
    ULONG v = 0;
    return ZicApiReadStatusWord(a, n, &v) == STATUS_SUCCESS ? v : 0;
}

ULONG ZicApiRoleStatusFromWords(ULONG w2, ULONG w4) {
    const ULONG bit8 = (w2 >> 8) & 1;
    if (w2 & 0x80) return 8 + bit8;
    if (((w4 >> 9) & 7) == 0) return bit8;
    if (bit8) return 5;
    return 0;
}

ULONG ZicApiGetRoleStatus(ZIC_ADAPTER* a) {
    const ULONG w2 = ZicApiGetStatusWord(a, 2);
    const ULONG w4 = ZicApiGetStatusWord(a, 4);
    return ZicApiRoleStatusFromWords(w2, w4);
}

NTSTATUS ZicApiCommand7(ZIC_ADAPTER* a) {
    const ULONG w2 = ZicApiGetStatusWord(a, 2);
    if (((w2 >> 16) & 3) != 1 && ((w2 >> 18) & 3) != 1) return STATUS_ZICAPI_NO_ACTIVE_PORT;
    if (ZicApiGetRoleStatus(a) & 0xC) return STATUS_ZICAPI_WRONG_STATE;
    return Command(a, 7, 0);
}

NTSTATUS ZicApiCommand8(ZIC_ADAPTER* a) {
    if (!(ZicApiGetRoleStatus(a) & 0x8)) return STATUS_ZICAPI_WRONG_STATE;
    return Command(a, 8, 0);
}

NTSTATUS ZicApiInsertAdapterFault(ZIC_ADAPTER* a, ULONG action, ULONG id, ULONG flags, ULONG count) {
    const ULONG w2 = ZicApiGetStatusWord(a, 2);
    const ULONG p1 = (w2 >> 16) & 3;
    const ULONG p2 = (w2 >> 18) & 3;
    if (((flags & 1) && (p1 == 0 || p1 == 3)) || ((flags & 2) && (p2 == 0 || p2 == 3))) {
        return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
    return Command(a, 20, (id & 0xFF) | (action & 0xFF) << 8 | (count & 0xFF) << 16 | (flags & 0xFF) << 24);
}

ZIC_CONTROL_WORD_FIELDS ZicApiDecodeControlWord(ULONG cw) {
    ZIC_CONTROL_WORD_FIELDS f{};
    f.Command = cw >> 28;
    f.Nibble = (cw >> 24) & 0xF;
    f.Port = (f.Command == 4 || f.Command == 9) ? ((cw & (1u << 23)) ? 2 : 1) : 0;
    f.ByteLength = (cw & 0xFFFF) * 4;
    f.Flags = (cw >> 16) & 0xFF;
    return f;
}

void ZicApiReleaseAdapter(ZIC_ADAPTER* a) {
    ZicApiDisableStatusWriteback(a);
    a->Flags = 0;
}

NTSTATUS ZicApiGetCardInformation(ZIC_ADAPTER* a, PUCHAR record) {
    if (record == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    std::memset(record, 0, 68);
    UCHAR answer[100] = {};
    ULONG result = 0;
    const NTSTATUS s = ZicApiExecuteCommand(a, 19, 0, nullptr, 0, &result, answer, sizeof answer);
    if (s != STATUS_SUCCESS) return s;
    std::memcpy(record, answer + 16, 16);
    const ULONG identity = ZicApiGetStatusWord(a, 1) & 7;
    ULONG side = 0, element = 0;
    switch (identity) {
    case 1: side = 1; element = 1; break;
    case 2: side = 2; element = 2; break;
    case 4: side = 1; element = 17; break;
    case 5: side = 2; element = 18; break;
    default: break;
    }
    Store32(record + 16, side != 0 ? 2 : 0);
    Store32(record + 20, side);
    Store32(record + 24, element);
    const ULONG stamps[4][2] = {{28, zic::CA_MODULE_VERSION}, {36, zic::CA_BIOS_VERSION},
                                {44, zic::CA_MICROCODE_VERSION}, {52, zic::CA_FPGA_VERSION}};
    for (const auto& st : stamps) {
        zicapi::ReadMem(a, zic::kControlArea + st[1], record + st[0], 8);
    }
    ZICAPI_VERSION.Encode(std::span(record + 60, 8));
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiReadLinkStatusWords(ZIC_ADAPTER* a, ULONG words[8], ULONG* count) {
    if (words == nullptr || count == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const ULONG identity = ZicApiGetStatusWord(a, 1) & 7;
    static constexpr ULONG kCe[] = {1, 2, 4};
    static constexpr ULONG kIop[] = {1, 2, 3, 5, 7, 8, 9};
    const bool ce = identity == 1 || identity == 2;
    const ULONG* which = ce ? kCe : kIop;
    *count = ce ? 3 : 7;
    for (ULONG i = 0; i < *count; ++i) words[i] = ZicApiGetStatusWord(a, which[i]);
    return STATUS_SUCCESS;
}
