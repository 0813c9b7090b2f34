// The history file: a fixed-size ring of records on the IOP's system disk, each record holding
// one completed fault event's error descriptors, behind a 56-byte header. Only the fault-handler
// thread touches it.
#pragma once

#include "platform/nt/ntdef.h"

constexpr ULONG kHrlHeaderBytes = 56;
constexpr ULONG kHrlRecordHeaderBytes = 16;
constexpr ULONG kHrlVersion = 1;
constexpr ULONG kHrlMagic1 = 0x12669999;
constexpr ULONG kHrlMagic2 = 0x5555AAAA;
constexpr ULONG kHrlMagic3 = 0x80013333;
constexpr USHORT kHrlRecordFormat = 0x800E;
constexpr ULONG kHrlXrefBytes = 24;

// The file header as kept in memory.
struct HrlFileHeader {
    ULONG version = kHrlVersion;
    ULONGLONG logId = 0;
    ULONGLONG generation = 0;
    ULONG ringSize = 0;
    ULONG oldest = 0;
    ULONG next = 0;
};

struct HrlHandle {
    HANDLE file = nullptr;
    HrlFileHeader header{};
    ULONG pendingRingSize = 0;  // a larger ring, taken on when the writer reaches the old end
};

// The header's 56 bytes, and back; Parse answers false for anything this writer cannot trust
// (magic, constants, version, ring size and offsets).
void HrlHeaderBytes(const HrlFileHeader& h, UCHAR (&out)[kHrlHeaderBytes]);
bool HrlParseHeader(const UCHAR* bytes, ULONG version, HrlFileHeader& out);

NTSTATUS HrlOpen(HrlHandle** out, PCWSTR fileName, ULONG ringSize, ULONG version);
NTSTATUS HrlInitHeader(HrlHandle* h, ULONG ringSize, ULONG version);
// Appends one record of one or two pieces; hands back its ring offset, the log id and the
// generation it was written at.
NTSTATUS HrlAppendRecord(HrlHandle* h, const void* data1, ULONG length1, const void* data2, ULONG length2,
                         ULONG* ringOffset, ULONGLONG* logId, ULONGLONG* generation);
void HrlClose(HrlHandle* h);
// The 24 bytes that point at a record: log id, generation, ring offset, 4 bytes of padding.
void HrlXref(ULONGLONG logId, ULONGLONG generation, ULONG ringOffset, UCHAR (&out)[kHrlXrefBytes]);
