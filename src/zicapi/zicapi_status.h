// Status codes of the ZIC adapter library.
#pragma once

#include "platform/nt/ntdef.h"

constexpr NTSTATUS STATUS_ZICAPI_WRONG_STATE = static_cast<NTSTATUS>(0xC7D00002);
constexpr NTSTATUS STATUS_ZICAPI_REFUSED = static_cast<NTSTATUS>(0xC7D00004);
constexpr NTSTATUS STATUS_ZICAPI_TIMEOUT = static_cast<NTSTATUS>(0xC7D00008);
// Command 7: neither port is in adapter state 1.
constexpr NTSTATUS STATUS_ZICAPI_NO_ACTIVE_PORT = static_cast<NTSTATUS>(0xC7D0000B);
constexpr NTSTATUS STATUS_ZICAPI_NOTHING_THERE = static_cast<NTSTATUS>(0xC7D0000C);
constexpr NTSTATUS STATUS_ZICAPI_ADAPTER_FAILURE = static_cast<NTSTATUS>(0xC7D0000F);
constexpr NTSTATUS STATUS_ZICAPI_INVALID_ARGUMENT = static_cast<NTSTATUS>(0xC7D00011);
constexpr NTSTATUS STATUS_ZICAPI_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC7D00013);
constexpr NTSTATUS STATUS_ZICAPI_CONTROL_AREA = static_cast<NTSTATUS>(0xC7E70002);
// Metacontrol exchange: pre-empted by a priority message; exchange complete.
constexpr NTSTATUS STATUS_ZICAPI_EXCHANGE_PREEMPTED = static_cast<NTSTATUS>(0xC7EF0001);
constexpr NTSTATUS STATUS_ZICAPI_EXCHANGE_DONE = static_cast<NTSTATUS>(0xC7EF0002);
// Informational: a halted wait returned with other bits than those awaited.
constexpr NTSTATUS STATUS_ZICAPI_OTHER_BITS = static_cast<NTSTATUS>(0x47D00024);
