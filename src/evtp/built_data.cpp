// An event's built data: one buffer with the dump (behind its parameter header), the source
// name, the insertion strings and a zero tail, made once before the event is queued.
#include <cstdint>
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/pool.h"
#include "src/evtp/evtp_state.h"

namespace evtp {

bool ComputeBuiltLayout(ULONG dumpLengthBytes, ULONG nameBytes, ULONG stringsLengthBytes, BuiltLayout* layout) {
    const std::uint64_t dumpPart =
        dumpLengthBytes == 0 ? 0 : kDumpHeaderBytes + ((static_cast<std::uint64_t>(dumpLengthBytes) + 3) & ~std::uint64_t{3});
    const std::uint64_t built = dumpPart + nameBytes + stringsLengthBytes + 2;
    if (built + 2 > 0xFFFFFFFFu) return false;
    layout->dumpPartBytes = static_cast<ULONG>(dumpPart);
    layout->nameBytes = nameBytes;
    layout->stringsBytes = stringsLengthBytes;
    layout->builtSizeBytes = static_cast<ULONG>(built);
    layout->bufferBytes = static_cast<ULONG>(built + 2);
    return true;
}

void FillBuiltData(std::span<UCHAR> out, const BuiltLayout& layout, ULONG dumpFieldId, std::span<const UCHAR> dump,
                   std::span<const UCHAR> name, std::span<const UCHAR> strings) {
    std::memset(out.data(), 0, out.size());
    UCHAR* p = out.data();
    if (layout.dumpPartBytes != 0) {
        wire::StoreU32(p + 0, dumpFieldId);
        wire::StoreU32(p + 4, 0);  // flags
        wire::StoreU32(p + 8, 0);  // pad bytes
        wire::StoreU32(p + 12, layout.builtSizeBytes - kDumpHeaderBytes);
        std::memcpy(p + kDumpHeaderBytes, dump.data(), dump.size());
        p += layout.dumpPartBytes;  // the pad up to it stays zero
    }
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    if (!strings.empty()) std::memcpy(p, strings.data(), strings.size());
    // The four zero bytes behind the strings are already there.
}

NTSTATUS BuildEventData(EventRecord* record) {
    UCHAR* body = record->body;
    const ULONG nameBytes = BodyNameBytes(body);
    BuiltLayout layout;
    if (!ComputeBuiltLayout(record->dumpLengthBytes, nameBytes, record->stringsLengthBytes, &layout)) {
        // Cannot happen for data a post could copy; should it, the event goes on without them.
        if (record->dumpBuffer != nullptr) ExFreePool(record->dumpBuffer);
        if (record->stringsBuffer != nullptr) ExFreePool(record->stringsBuffer);
        record->dumpBuffer = record->stringsBuffer = nullptr;
        record->dumpLengthBytes = record->dumpFieldId = record->stringsLengthBytes = 0;
        SetBodyU32(body, kBodyDumpLength, 0);
        SetBodyU32(body, kBodyStringCount, 0);
        SetBodyU32(body, kBodyStringsLength, 0);
        ComputeBuiltLayout(0, nameBytes, 0, &layout);
    }
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, layout.bufferBytes, kBuiltTag));
    if (buffer == nullptr) return STATUS_VLX_NO_MEMORY;

    const auto* dump = static_cast<const UCHAR*>(record->dumpBuffer);
    const auto* strings = static_cast<const UCHAR*>(record->stringsBuffer);
    FillBuiltData(std::span<UCHAR>(buffer, layout.bufferBytes), layout, record->dumpFieldId,
                  std::span<const UCHAR>(dump, dump != nullptr ? record->dumpLengthBytes : 0),
                  std::span<const UCHAR>(body + kBodySourceName, nameBytes),
                  std::span<const UCHAR>(strings, strings != nullptr ? record->stringsLengthBytes : 0));

    // The built data replaces the copies; from now on the name counts as the first string.
    if (record->dumpBuffer != nullptr) ExFreePool(record->dumpBuffer);
    if (record->stringsBuffer != nullptr) ExFreePool(record->stringsBuffer);
    record->dumpBuffer = nullptr;
    record->stringsBuffer = nullptr;
    record->builtData = buffer;
    record->builtSizeBytes = layout.builtSizeBytes;
    record->builtDumpPartBytes = layout.dumpPartBytes;
    record->builtStringsOffset = layout.dumpPartBytes + nameBytes;
    record->stringsLengthBytes += nameBytes;
    record->flags |= kRecordDataBuilt;
    return STATUS_SUCCESS;
}

}  // namespace evtp
