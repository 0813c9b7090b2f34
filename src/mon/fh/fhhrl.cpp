// The history file. The file is outside input: every header read from it is checked before its
// offsets or lengths are used, and a file this writer cannot follow is reinitialised rather than
// written outside its ring or walked forever.
#include "src/mon/fh/fhhrl.h"

#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/files.h"
#include "platform/nt/ps.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"

namespace {

constexpr ULONG kHrlPoolTag = PoolTag("FhLg");
constexpr UCHAR kGrowFill = 0x39;

// A read or write has failed unless both the call and its I/O status succeed and it moved every
// byte.
NTSTATUS ReadAt(HANDLE file, ULONGLONG offset, void* buffer, ULONG length) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    // The handle is opened for synchronous I/O, so the status block is final when the call
    // returns. A short read, such as from a newly created empty file, counts as a failure, and
    // HrlOpen relies on that to start a new log.
    const NTSTATUS status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, length, &at, nullptr);
    if (!NT_SUCCESS(status) || !NT_SUCCESS(io.Status) || io.Information != length) return STATUS_VLX_IO_FAILURE;
    return STATUS_SUCCESS;
}

NTSTATUS WriteAt(HANDLE file, ULONGLONG offset, const void* buffer, ULONG length) {
    // Nothing to write is a success, not a call with a length of 0.
    if (length == 0) return STATUS_SUCCESS;
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    const NTSTATUS status =
        ZwWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<void*>(buffer), length, &at, nullptr);
    if (!NT_SUCCESS(status) || !NT_SUCCESS(io.Status) || io.Information != length) return STATUS_VLX_IO_FAILURE;
    return STATUS_SUCCESS;
}

NTSTATUS WriteRing(HrlHandle* h, ULONG ringOffset, const void* data, ULONG length) {
    // Ring offset 0 lies just after the file header. There is no wrapping here: the caller must
    // keep offset and length inside the ring.
    return WriteAt(h->file, static_cast<ULONGLONG>(kHrlHeaderBytes) + ringOffset, data, length);
}

NTSTATUS WriteHeader(HrlHandle* h) {
    UCHAR bytes[kHrlHeaderBytes];
    HrlHeaderBytes(h->header, bytes);
    return WriteAt(h->file, 0, bytes, kHrlHeaderBytes);
}

NTSTATUS SetEndOfFile(HANDLE file, ULONGLONG size) {
    IO_STATUS_BLOCK io{};
    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    const NTSTATUS status = ZwSetInformationFile(file, &io, &eof, sizeof eof, FileEndOfFileInformation);
    return NT_SUCCESS(status) && NT_SUCCESS(io.Status) ? STATUS_SUCCESS : STATUS_VLX_IO_FAILURE;
}

NTSTATUS FileSize(HANDLE file, ULONGLONG* size) {
    IO_STATUS_BLOCK io{};
    FILE_STANDARD_INFORMATION info{};
    const NTSTATUS status = ZwQueryInformationFile(file, &io, &info, sizeof info, FileStandardInformation);
    if (!NT_SUCCESS(status) || !NT_SUCCESS(io.Status)) return STATUS_VLX_IO_FAILURE;
    *size = static_cast<ULONGLONG>(info.EndOfFile.QuadPart);
    return STATUS_SUCCESS;
}

// 17 becomes 32 and 32 stays 32. Sizes above 0xFFFFFFF0 are held there, because adding 15 to them
// would overflow to a small number.
ULONG RoundUp16(ULONG size) { return size > 0xFFFFFFF0u ? 0xFFFFFFF0u : (size + 15) & ~15u; }

// Writes a piece of data at a ring offset, wrapping at the ring's end.
NTSTATUS WriteWrapped(HrlHandle* h, ULONG& at, const UCHAR* data, ULONG length) {
    if (length == 0) return STATUS_SUCCESS;
    HrlFileHeader& hd = h->header;
    // An append can still reach the old end here although HrlAppendRecord tested for growth
    // earlier, because dropping records may have carried the oldest offset past the end since.
    // Taking on the larger ring now lets the data run on without wrapping.
    if (static_cast<ULONGLONG>(at) + length > hd.ringSize && h->pendingRingSize > hd.ringSize) {
        hd.ringSize = h->pendingRingSize;
        h->pendingRingSize = 0;
    }
    // The previous piece may have ended exactly at the ring's end, leaving the offset equal to the
    // ring size.
    if (at >= hd.ringSize) at -= hd.ringSize;
    // With a ring of 64, an offset of 56 and 20 bytes, 8 go to offset 56 and 12 to offset 0, and
    // the offset becomes 12.
    const ULONG first = std::min(length, hd.ringSize - at);
    NTSTATUS status = WriteRing(h, at, data, first);
    if (!NT_SUCCESS(status)) return status;
    if (first < length) {
        status = WriteRing(h, 0, data + first, length - first);
        if (!NT_SUCCESS(status)) return status;
        at = length - first;
    } else {
        at += first;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The field offsets must stay in step with HrlParseHeader, which reads them back. The buffer is
// cleared first so unused bytes are written as zeros.
void HrlHeaderBytes(const HrlFileHeader& h, UCHAR (&out)[kHrlHeaderBytes]) {
    std::memset(out, 0, sizeof out);
    out[0] = 'V';
    out[1] = 'L';
    out[2] = 'X';
    out[3] = 0x1A;
    wire::StoreU32(out + 4, kHrlMagic1);
    wire::StoreU32(out + 8, 1);
    wire::StoreU32(out + 12, h.version);
    wire::StoreU64(out + 16, h.logId);
    wire::StoreU64(out + 24, h.generation);
    wire::StoreU32(out + 32, h.ringSize);
    wire::StoreU32(out + 36, h.oldest);
    wire::StoreU32(out + 40, h.next);
    wire::StoreU32(out + 44, kHrlMagic2);
    wire::StoreU32(out + 48, kHrlMagic3);
}

// The output is written when all checks pass and is otherwise left alone. A different version is
// refused like a damaged header, which makes HrlOpen start the log again.
bool HrlParseHeader(const UCHAR* b, ULONG version, HrlFileHeader& out) {
    if (b[0] != 'V' || b[1] != 'L' || b[2] != 'X' || b[3] != 0x1A) return false;
    if (wire::LoadU32(b + 4) != kHrlMagic1 || wire::LoadU32(b + 44) != kHrlMagic2 ||
        wire::LoadU32(b + 48) != kHrlMagic3 || wire::LoadU32(b + 12) != version) {
        return false;
    }
    HrlFileHeader h;
    h.version = version;
    h.logId = wire::LoadU64(b + 16);
    h.generation = wire::LoadU64(b + 24);
    h.ringSize = wire::LoadU32(b + 32);
    h.oldest = wire::LoadU32(b + 36);
    h.next = wire::LoadU32(b + 40);
    // Offsets this writer would follow out of the ring, or records it could not find, are refused.
    if (h.ringSize == 0 || h.ringSize % 16 != 0 || h.ringSize > 0xFFFFFFFFu - kHrlHeaderBytes) return false;
    // The next offset may equal the ring size, which is how HrlAppendRecord leaves a ring filled
    // exactly to its end. The oldest offset may not, since a record is read there. Multiples of 16
    // keep record headers from straddling the end.
    if (h.oldest % 16 != 0 || h.next % 16 != 0 || h.oldest >= h.ringSize || h.next > h.ringSize) return false;
    // Generation 0 means the writer has not wrapped yet, so the oldest record cannot lie after the
    // next free place.
    if (h.generation == 0 && h.oldest > h.next) return false;
    out = h;
    return true;
}

// Starts an empty log. The ring's old bytes need no clearing, because both offsets are 0 and
// nothing is read before it is written. The log id is the current time, which sets references to
// this log apart from those to its predecessor. A pending growth is cancelled, as the file is cut
// to the given size.
NTSTATUS HrlInitHeader(HrlHandle* h, ULONG ringSize, ULONG version) {
    NTSTATUS status = SetEndOfFile(h->file, static_cast<ULONGLONG>(ringSize) + kHrlHeaderBytes);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    h->header = HrlFileHeader{version, static_cast<ULONGLONG>(now.QuadPart), 0, ringSize, 0, 0};
    h->pendingRingSize = 0;
    return WriteHeader(h);
}

NTSTATUS HrlOpen(HrlHandle** out, PCWSTR fileName, ULONG ringSize, ULONG version) {
    *out = nullptr;
    auto* h = static_cast<HrlHandle*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HrlHandle), kHrlPoolTag));
    if (h == nullptr) return STATUS_VLX_NO_MEMORY;
    *h = HrlHandle{};
    ringSize = RoundUp16(ringSize);
    // Zero and sizes that would take the file beyond 32 bits both become the largest ring allowed.
    if (ringSize == 0 || ringSize > 0xFFFFFFFFu - kHrlHeaderBytes) ringSize = 0xFFFFFFF0u - kHrlHeaderBytes;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, fileName);
    OBJECT_ATTRIBUTES oa;
    // A kernel handle stays valid whichever process a later append runs in.
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER allocation;
    allocation.QuadPart = static_cast<LONGLONG>(ringSize) + kHrlHeaderBytes;
    NTSTATUS status = ZwCreateFile(&h->file, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &oa, &io, &allocation,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                                   FILE_WRITE_THROUGH | FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS |
                                       FILE_NON_DIRECTORY_FILE,
                                   nullptr, 0);
    if (!NT_SUCCESS(status) || !NT_SUCCESS(io.Status)) {
        ExFreePool(h);
        return STATUS_VLX_IO_FAILURE;
    }

    UCHAR bytes[kHrlHeaderBytes];
    HrlFileHeader kept;
    ULONGLONG size = 0;
    // The order matters: the parsed header is usable once the two earlier tests have passed, and
    // any failure leads to a new log and not to an error.
    bool keep = NT_SUCCESS(ReadAt(h->file, 0, bytes, kHrlHeaderBytes)) && HrlParseHeader(bytes, version, kept) &&
                NT_SUCCESS(FileSize(h->file, &size));
    if (keep) {
        h->header = kept;
        // A file shorter than its ring is brought to its size (the missing records read as
        // zeros, which the writer treats as an inconsistent ring).
        const ULONGLONG fileBytes = static_cast<ULONGLONG>(kept.ringSize) + kHrlHeaderBytes;
        if (size < fileBytes) keep = NT_SUCCESS(SetEndOfFile(h->file, fileBytes));
    }
    if (keep) {
        status = STATUS_SUCCESS;
        // Writing the last 16 bytes of the larger ring extends the file now, so a lack of space
        // shows at open. The ring itself keeps its old size until the writer reaches its end. A
        // request smaller than the existing ring is ignored.
        if (ringSize > h->header.ringSize) {
            UCHAR fill[16];
            std::memset(fill, kGrowFill, sizeof fill);
            status = WriteRing(h, ringSize - 16, fill, sizeof fill);
            if (NT_SUCCESS(status)) h->pendingRingSize = ringSize;
        }
    } else {
        status = HrlInitHeader(h, ringSize, version);
    }
    if (!NT_SUCCESS(status)) {
        ZwClose(h->file);
        ExFreePool(h);
        return STATUS_VLX_IO_FAILURE;
    }
    *out = h;
    return STATUS_SUCCESS;
}

NTSTATUS HrlAppendRecord(HrlHandle* h, const void* data1, ULONG length1, const void* data2, ULONG length2,
                         ULONG* ringOffset, ULONGLONG* logId, ULONGLONG* generation) {
    if (data2 == nullptr) length2 = 0;
    HrlFileHeader& hd = h->header;
    const ULONGLONG dataBytes = static_cast<ULONGLONG>(length1) + length2;
    // 37 data bytes leave 5 over, so the pad is 11 and the data takes 48. For 32 bytes the outer
    // remainder turns 16 into 0.
    const ULONG pad = static_cast<ULONG>((16 - dataBytes % 16) % 16);
    const ULONGLONG recordBytes = kHrlRecordHeaderBytes + dataBytes + pad;
    const ULONG largestRing = std::max(hd.ringSize, h->pendingRingSize);
    // A record longer than the ring could never be written: dropping records would not help.
    if (recordBytes > largestRing) return STATUS_VLX_INVALID_ARGUMENT;
    const ULONG record = static_cast<ULONG>(recordBytes);

    // The writer reaching the old end takes on a pending larger ring.
    if (h->pendingRingSize > hd.ringSize && (hd.generation == 0 || hd.next > hd.oldest) &&
        static_cast<ULONGLONG>(hd.next) + record > hd.ringSize) {
        hd.ringSize = h->pendingRingSize;
        h->pendingRingSize = 0;
    }

    // Equal offsets after a wrap mean a full ring, not an empty one. In a ring of 256, next 64 and
    // oldest 160 leave 96 bytes; next 160 and oldest 64 leave 256 - 160 + 64 = 160.
    ULONGLONG free = 0;
    if (hd.generation == 0) {
        free = hd.ringSize - hd.next;
    } else if (hd.oldest >= hd.next) {
        free = hd.oldest - hd.next;
    } else {
        free = static_cast<ULONGLONG>(hd.ringSize) - hd.next + hd.oldest;
    }
    bool dropped = false;
    while (free < record) {
        UCHAR rh[kHrlRecordHeaderBytes];
        NTSTATUS status = ReadAt(h->file, static_cast<ULONGLONG>(kHrlHeaderBytes) + hd.oldest, rh, sizeof rh);
        if (!NT_SUCCESS(status)) return status;
        const ULONG length = wire::LoadU32(rh);
        // A length of zero would keep the loop at the same record forever, and an unaligned one
        // would lose the record boundaries. Freeing more than the ring holds shows that the
        // lengths do not add up.
        if (length == 0 || length % 16 != 0 || length > hd.ringSize || free + length > hd.ringSize) {
            // The ring cannot be followed: start it again as for a bad header.
            status = HrlInitHeader(h, hd.ringSize, hd.version);
            if (!NT_SUCCESS(status)) return status;
            free = hd.ringSize;
            // HrlInitHeader has already written the header, so the write after the loop is not
            // needed.
            dropped = false;
            break;
        }
        hd.oldest += length;
        if (hd.oldest >= hd.ringSize) hd.oldest -= hd.ringSize;
        free += length;
        dropped = true;
    }
    if (dropped) {
        // The header must reach the file before the new record overwrites the dropped ones.
        // Otherwise an interruption would leave the stored oldest offset pointing into half
        // replaced data.
        const NTSTATUS status = WriteHeader(h);
        if (!NT_SUCCESS(status)) return status;
    }
    // The last append ended exactly at the ring's end and no larger ring is waiting, so the writer
    // wraps now and a new generation begins.
    if (hd.next == hd.ringSize && h->pendingRingSize <= hd.ringSize) {
        ++hd.generation;
        hd.next = 0;
    }

    const ULONG at = hd.next;
    UCHAR rh[kHrlRecordHeaderBytes]{};
    wire::StoreU32(rh, record);
    rh[4] = static_cast<UCHAR>(pad);
    wire::StoreU16(rh + 6, kHrlRecordFormat);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU64(rh + 8, static_cast<ULONGLONG>(now.QuadPart));
    // Written in one piece: the offset is below the ring size and both are multiples of 16, so
    // these 16 bytes fit before the end.
    NTSTATUS status = WriteRing(h, at, rh, sizeof rh);
    if (!NT_SUCCESS(status)) return status;
    ULONG cursor = at + kHrlRecordHeaderBytes;
    const UCHAR zeros[16]{};
    status = WriteWrapped(h, cursor, static_cast<const UCHAR*>(data1), length1);
    if (NT_SUCCESS(status)) status = WriteWrapped(h, cursor, static_cast<const UCHAR*>(data2), length2);
    if (NT_SUCCESS(status)) status = WriteWrapped(h, cursor, zeros, pad);
    // The next offset has not moved yet, so a half written record stays outside the live range and
    // the next append starts at the same place.
    if (!NT_SUCCESS(status)) return status;

    *ringOffset = at;
    *logId = hd.logId;
    *generation = hd.generation;
    ULONGLONG next = static_cast<ULONGLONG>(at) + record;
    // In a ring of 256, a record of 64 at 224 ends at 288, so next becomes 32 and the generation
    // goes up. The generation handed out above is the one the record started in. An end of exactly
    // 256 is kept, leaving the wrap to the next append.
    if (next > hd.ringSize) {
        ++hd.generation;
        next -= hd.ringSize;
    }
    hd.next = static_cast<ULONG>(next);
    // This write makes the record part of the stored log, so it has to come after the record's
    // data.
    return WriteHeader(h);
}

void HrlClose(HrlHandle* h) {
    // Nothing is flushed here, since a successful append has already written its header. The
    // handle's memory is gone afterwards.
    if (h == nullptr) return;
    ZwClose(h->file);
    ExFreePool(h);
}

// Packs the three values HrlAppendRecord hands out into a reference to that record. The log id
// tells a restarted log from the old one, and the generation tells one lap of the ring from
// another at the same offset.
void HrlXref(ULONGLONG logId, ULONGLONG generation, ULONG ringOffset, UCHAR (&out)[kHrlXrefBytes]) {
    std::memset(out, 0, sizeof out);
    wire::StoreU64(out, logId);
    wire::StoreU64(out + 8, generation);
    wire::StoreU32(out + 16, ringOffset);
}
