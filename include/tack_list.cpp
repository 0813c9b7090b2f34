#include "include/tack_list.h"

#include "include/wire.h"

NTSTATUS TackListReader::Next(TackListEntry* entry) {
    if (entry == nullptr) return STATUS_INVALID_PARAMETER;
    if (failed_) return STATUS_DATA_ERROR;
    if (offset_ == body_.size()) return STATUS_NO_MORE_ENTRIES;

    const std::span<const std::uint8_t> rest = body_.subspan(offset_);
    const ULONG type = rest.size() >= 4 ? wire::LoadU32(rest.data()) : 0;
    const std::size_t size = TackListEntry::SizeOfType(type);
    if (size == 0 || size > rest.size()) {
        failed_ = true;
        return STATUS_DATA_ERROR;
    }

    wire::Reader r(rest.first(size));
    TackListEntry e;
    e.type = r.U32();
    e.marks = r.U32();
    const ULONG word0 = r.U32();
    e.xrn = Xrn::FromWords(word0, r.U32());
    if (type == TACK_ENTRY_TARGETED_FLUSH) {
        e.responseRouting[0].value = r.U32();
        e.responseRouting[1].value = r.U32();
        e.responseChecksum[0] = r.U32();
        e.responseChecksum[1] = r.U32();
    }
    *entry = e;
    offset_ += size;
    return STATUS_SUCCESS;
}

NTSTATUS ValidateTackList(std::span<const std::uint8_t> body, ULONG* entryCount) {
    TackListReader reader(body);
    TackListEntry entry;
    ULONG count = 0;
    NTSTATUS status;
    while ((status = reader.Next(&entry)) == STATUS_SUCCESS) ++count;
    if (status != STATUS_NO_MORE_ENTRIES || count == 0) return STATUS_DATA_ERROR;
    if (entryCount != nullptr) *entryCount = count;
    return STATUS_SUCCESS;
}

NTSTATUS TackListWriter::Append(const TackListEntry& entry) {
    const std::size_t size = TackListEntry::SizeOfType(entry.type);
    if (size == 0) return STATUS_INVALID_PARAMETER;
    if (Full() || size > Room()) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(buffer_.subspan(used_, size));
    w.U32(entry.type);
    w.U32(entry.marks);
    w.U32(entry.xrn.Word0());
    w.U32(entry.xrn.sequence);
    if (entry.type == TACK_ENTRY_TARGETED_FLUSH) {
        w.U32(entry.responseRouting[0].value);
        w.U32(entry.responseRouting[1].value);
        w.U32(entry.responseChecksum[0]);
        w.U32(entry.responseChecksum[1]);
    }
    used_ += size;
    return STATUS_SUCCESS;
}
