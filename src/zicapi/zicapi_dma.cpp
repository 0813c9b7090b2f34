// DMA lists, DMA chains and receive queues.
#include <cstring>

#include "platform/zic/card.h"
#include "src/zicapi/zicapi.h"

namespace zic = platform::zic;

namespace {

constexpr ULONG kPage = 4096;
// Bit tests on word 0 of a receive entry. ZicApiGetReceiveEntry makes both of them before it uses
// any other part of an entry.
constexpr ULONG kEntryNotFilled = 1u << 27;
constexpr ULONG kEntryPartial = 1u << 31;

// Builds the value byte by byte, low byte first, so p needs no alignment. The cast on the top byte
// keeps its shift out of the sign bit of int.
ULONG Load32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void Store32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}

// What differs between the two channels. DMA channel n and receive queue n share row n - 1, so a
// number must be checked to be 1 or 2 before it is used as an index.
struct Channel {
    ULONG statusRegister, listRegister, baseRegister, windowBase, dmaDoneBit, queueBit;
};
// Each window is ZIC_WINDOW_SIZE long and starts at a multiple of that size. The address
// arithmetic below relies on this: masking with the size less one strips the base and wraps at
// once.
constexpr Channel kChannels[2] = {
    {0x20, 0x7C, 0x40, 0x200000, 0x2, 0x40},
    {0x24, 0x3C, 0x04, 0x400000, 0x4, 0x80},
};

// Entry word 0's flag bits as the 4-bit code: bit 31 → 1, 30 → 2, 28 → 4, 29 → 8.
ULONG SourceBits(ULONG w) { return (w >> 31 & 1) | (w >> 30 & 1) << 1 | (w >> 28 & 1) << 2 | (w >> 29 & 1) << 3; }

bool IsIop(const ZIC_ADAPTER* a) { return (a->Role & ZIC_ROLE_IOP) != 0; }

// Appends one chain element; false when no element is free.
bool PutElement(PUCHAR* cursor, ULONG* remaining, ULONG physical, ULONG length) {
    // Tested before anything is written, so a full chain leaves the cursor and the count as they
    // were.
    if (*remaining == 0) return false;
    Store32(*cursor, physical);
    // The top byte stays clear because bit 31 of this word is the end mark, set later by
    // ZicApiBuildDmaEntries.
    Store32(*cursor + 4, length & 0xFFFFFF);
    *cursor += 8;
    --*remaining;
    return true;
}

}  // namespace

NTSTATUS ZicApiInitDmaList(ZIC_ADAPTER* a, ZicDmaList* list, ULONG channel, PVOID entries, ULONG length) {
    if (list == nullptr || entries == nullptr || (channel != 1 && channel != 2)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    list->Channel = channel;
    list->Entries = static_cast<PUCHAR>(entries);
    // Entries take 16 bytes and a list holds at most 256: 40 bytes give 2 entries, and 8192 bytes
    // still give 256.
    list->Capacity = length / 16 > 256 ? 256 : length / 16;
    list->Count = 0;
    // Only the start of the list is translated, and the card later gets this single address, so
    // the entries must be physically contiguous.
    list->Physical = a->Translate(a->TranslateContext, entries);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiAppendDmaEntry(ZicDmaList* list, ULONG chain, ULONG start, ULONG end, ULONG flag) {
    if (list == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (list->Count >= list->Capacity) return STATUS_ZICAPI_ADAPTER_FAILURE;
    if (list->Count > 0) {
        const PUCHAR last = list->Entries + 16 * (list->Count - 1);
        // An end mark (word 3, bit 31) or the caller's flag (word 2, bit 30) on the last entry
        // closes the list; nothing may follow it.
        if ((Load32(last + 12) & 0x80000000u) || (Load32(last + 8) & 0x40000000u)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
    PUCHAR e = list->Entries + 16 * list->Count;
    Store32(e, chain);
    Store32(e + 4, 0);
    Store32(e + 8, ((flag & 1) << 30) | (start & 0x7FFFFF));
    Store32(e + 12, end & 0x7FFFFF);
    ++list->Count;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiAddDmaSegment(ZicDmaList* list, ULONG chain, ULONG position, ULONG flag, ULONG offset, ULONG length,
                             ULONG* room) {
    if (list == nullptr || (list->Channel != 1 && list->Channel != 2)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (list->Count >= list->Capacity) {
        if (room) *room = 0;
        return STATUS_ZICAPI_ADAPTER_FAILURE;
    }
    const ULONG base = kChannels[list->Channel - 1].windowBase;
    const ULONG mask = ZIC_WINDOW_SIZE - 1;
    // Positions wrap inside the channel's window. On channel 1, position 0x1FFFF0 with offset 0x20
    // sums to 0x200010, which wraps to 0x10 and gives card address 0x200010.
    const ULONG start = base + ((position + offset) & mask);
    // Offset plus length is rounded up to 8 before the position is added. Continuing the example
    // with length 5, 0x25 becomes 0x28 and the end is 0x200018.
    const ULONG end = base + ((position + ((offset + length + 7) & ~7u)) & mask);
    const NTSTATUS s = ZicApiAppendDmaEntry(list, chain, start, end, flag);
    if (s == STATUS_SUCCESS && room) *room = list->Capacity - list->Count;
    return s;
}

// Marking twice does no harm, and ZicApiStartDmaList does it anyway. Once marked, the list takes
// no more entries.
void ZicApiEndDmaList(ZicDmaList* list) {
    if (list == nullptr || list->Count == 0) return;
    PUCHAR last = list->Entries + 16 * (list->Count - 1);
    Store32(last + 12, Load32(last + 12) | 0x80000000u);
}

NTSTATUS ZicApiStartDmaList(ZIC_ADAPTER* a, ZicDmaList* list) {
    if (list == nullptr || (list->Channel != 1 && list->Channel != 2)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (list->Count == 0) return STATUS_ZICAPI_NOTHING_THERE;
    const Channel& ch = kChannels[list->Channel - 1];
    // Acknowledged before the start, so that an old completion is not taken for this list's. Done
    // after the start, it could wipe out the new completion.
    if (!IsIop(a)) ZicApiAckInterrupts(a, ch.dmaDoneBit);
    // The end mark must be in memory before the register write below hands the list to the card.
    ZicApiEndDmaList(list);
    // With either mask the register gets the list's address with bits 1 to 3 clear and bit 0, the
    // start bit, set: 0x12340 is written as 0x12341.
    zicapi::WriteReg(a, ch.listRegister, (list->Physical & (IsIop(a) ? ~0xFu : ~0xEu)) | 1);
    return STATUS_SUCCESS;
}

void ZicApiStartSendDma(ZIC_ADAPTER* a, ULONG chainPhysical) {
    if (IsIop(a)) {
        zicapi::WriteReg(a, zic::REG_SEND_DMA, (chainPhysical & ~7u) | 1);
    } else {
        // As with a DMA list, the old completion is cleared first, and only for a CE card.
        ZicApiAckInterrupts(a, zic::ST_SEND_DMA_DONE);
        zicapi::WriteReg(a, zic::REG_SEND_DMA, (chainPhysical & ~6u) | 1);
    }
}

ULONG ZicApiGetSendDmaStatus(ZIC_ADAPTER* a) { return zicapi::ReadReg(a, zic::REG_SEND_DMA) & 7; }

BOOLEAN ZicApiWithdrawSendDma(ZIC_ADAPTER* a) {
    if (IsIop(a)) return FALSE;
    zicapi::WriteReg(a, zic::REG_SEND_DMA, 4);
    // Bit 0 is the one a start sets. If it reads back clear after the 4 was written, the send
    // counts as withdrawn.
    return (zicapi::ReadReg(a, zic::REG_SEND_DMA) & 1) == 0 ? TRUE : FALSE;
}

// Splits the buffer into physically contiguous runs and appends one element for each. The cursor
// and the remaining count are not rolled back on failure: elements appended before the error stay,
// so a caller that wants to retry must keep its own copies.
NTSTATUS ZicApiBuildDmaEntries(ZIC_ADAPTER* a, ULONG_PTR buffer, ULONG length, ULONG kind, PUCHAR* cursor,
                               ULONG* remaining, ULONG alignment, BOOLEAN end) {
    if (cursor == nullptr || *cursor == nullptr || remaining == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const bool aligned = alignment == ZIC_DMA_ANY_ALIGNMENT;
    PUCHAR first = *cursor;
    // Element being grown: its physical end, to merge the next page when it follows on.
    ULONG openEnd = 0;
    // Starts false on each call, so an element left by an earlier call is never extended.
    bool open = false;
    auto addRun = [&](ULONG physical, ULONG bytes) -> NTSTATUS {
        if (!aligned && ((physical & 3) || (bytes & 3))) return STATUS_ZICAPI_INVALID_ARGUMENT;
        // A run that begins where the last one ended extends that element: pages at 0x5000 and
        // 0x6000 become one element at 0x5000 of length 0x2000. The cursor already stands past the
        // element, hence the step back of 8.
        if (open && physical == openEnd) {
            PUCHAR last = *cursor - 8;
            Store32(last + 4, (Load32(last + 4) & 0xFFFFFF) + bytes);
        } else {
            if (!PutElement(cursor, remaining, physical, bytes)) return STATUS_ZICAPI_BUFFER_TOO_SMALL;
            open = true;
        }
        openEnd = physical + bytes;
        return STATUS_SUCCESS;
    };
    NTSTATUS s = STATUS_SUCCESS;
    switch (kind) {
    case ZIC_DMA_PHYSICAL:
        if (!aligned && ((buffer & 3) || (length & 3))) return STATUS_ZICAPI_INVALID_ARGUMENT;
        // A physical buffer is one run and makes one element, even when the length is 0; the other
        // kinds append nothing then.
        if (!PutElement(cursor, remaining, static_cast<ULONG>(buffer), length)) return STATUS_ZICAPI_BUFFER_TOO_SMALL;
        break;
    case ZIC_DMA_VIRTUAL: {
        // Non-paged memory page by page, as a memory descriptor list would describe it.
        auto* va = reinterpret_cast<PUCHAR>(buffer);
        ULONG left = length;
        while (left > 0 && s == STATUS_SUCCESS) {
            // The first piece runs only to the page's end: 0x300 bytes from page offset 0xF00
            // split into 0x100 and 0x200. Each page is translated separately, since neighbouring
            // virtual pages may lie apart physically.
            const ULONG inPage = kPage - static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (kPage - 1));
            const ULONG n = inPage < left ? inPage : left;
            const ULONG physical = a->Translate(a->TranslateContext, va);
            if (physical == 0) return STATUS_ZICAPI_INVALID_ARGUMENT;
            s = addRun(physical, n);
            va += n;
            left -= n;
        }
        break;
    }
    case ZIC_DMA_MDL_CHAIN: {
        ULONG left = length;
        for (const ZIC_MDL* mdl = reinterpret_cast<const ZIC_MDL*>(buffer); mdl != nullptr && left > 0 && s == STATUS_SUCCESS;
             mdl = mdl->Next) {
            // The last list may be used only in part. The check counts the pages for the part
            // taken: offset 0x800 with 0x1000 bytes touches 2 pages. Its sum is 64 bits wide so
            // that it cannot wrap.
            ULONG take = mdl->ByteCount < left ? mdl->ByteCount : left;
            // The page numbers the list holds must cover what it claims.
            if (mdl->ByteOffset >= kPage || mdl->Pages == nullptr ||
                (static_cast<ULONGLONG>(mdl->ByteOffset) + take + kPage - 1) / kPage > mdl->PageCount) {
                return STATUS_ZICAPI_INVALID_ARGUMENT;
            }
            ULONG offset = mdl->ByteOffset;
            for (ULONG page = 0; take > 0 && s == STATUS_SUCCESS; ++page) {
                const ULONG n = kPage - offset < take ? kPage - offset : take;
                s = addRun(mdl->Pages[page] * kPage + offset, n);
                // Only the first page of a list starts at an offset.
                offset = 0;
                take -= n;
                left -= n;
            }
        }
        // The chain described fewer bytes than the caller asked for.
        if (s == STATUS_SUCCESS && left > 0) return STATUS_ZICAPI_INVALID_ARGUMENT;
        break;
    }
    default: return STATUS_ZICAPI_INVALID_ARGUMENT;
    }
    if (s != STATUS_SUCCESS) return s;
    // The end mark goes into the length word of the last element. If this call appended nothing,
    // no mark is set, as the word before the cursor is not this call's.
    if (end && *cursor != first) Store32(*cursor - 4, Load32(*cursor - 4) | 0x80000000u);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiInitReceiveQueue(ZIC_ADAPTER* a, ULONG queue, ZIC_RECEIVE_QUEUE* d, PVOID address, ULONG length) {
    // At least two entries, because the count below is one less than the slots that fit.
    if (d == nullptr || address == nullptr || length < 2 * ZIC_RECEIVE_ENTRY_BYTES) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const ULONG physical = a->Translate(a->TranslateContext, address);
    // The low four address bits must be clear, as the base register uses bit 0 to restart the
    // queue.
    if (physical == 0 || (physical & 0xF)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    d->Queue = queue;
    d->Address = static_cast<PUCHAR>(address);
    d->Length = length;
    d->Physical = physical;
    // Also the index of the last slot: 4800 bytes hold 100 slots and give 99, and
    // ZicApiGetReceiveEntry still reads slot 99.
    d->EntryCount = length / ZIC_RECEIVE_ENTRY_BYTES - 1;
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiSetupReceiveQueues(ZIC_ADAPTER* a, const ZIC_RECEIVE_QUEUE_MEMORY* m) {
    if (m == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    // Cleared first, so that a queue whose set-up fails keeps a null address, which
    // ZicApiGetReceiveEntry refuses.
    a->Queues[0] = ZIC_RECEIVE_QUEUE{};
    a->Queues[1] = ZIC_RECEIVE_QUEUE{};
    if (m->Queue1) std::memset(m->Queue1, 0, m->Length1);
    if (m->Queue2) std::memset(m->Queue2, 0, m->Length2);
    NTSTATUS s = ZicApiInitReceiveQueue(a, 1, &a->Queues[0], m->Queue1, m->Length1);
    if (s == STATUS_SUCCESS) s = ZicApiInitReceiveQueue(a, 2, &a->Queues[1], m->Queue2, m->Length2);
    if (s != STATUS_SUCCESS) return s;
    // The card learns where the queues lie (no restart), then how many entries each has.
    zicapi::WriteReg(a, kChannels[0].baseRegister, a->Queues[0].Physical & ~0xFu);
    zicapi::WriteReg(a, kChannels[1].baseRegister, a->Queues[1].Physical & ~0xFu);
    // Command 13 carries one count for both queues, so the smaller is sent: 99 and 49 give 49. The
    // larger would overstate the shorter queue.
    const ULONG count = a->Queues[0].EntryCount < a->Queues[1].EntryCount ? a->Queues[0].EntryCount : a->Queues[1].EntryCount;
    ULONG result = 0;
    return ZicApiExecuteCommand(a, 13, count, nullptr, 0, &result, nullptr, 0);
}

NTSTATUS ZicApiRestartReceiveQueue(ZIC_ADAPTER* a, ULONG queue) {
    if (queue != 1 && queue != 2) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (!IsIop(a) && (a->Features & ZIC_FEATURE_INTERRUPT_MODE)) return STATUS_ZICAPI_WRONG_STATE;
    const Channel& ch = kChannels[queue - 1];
    // Cleared before the restart, so that a queue bit raised after it is not lost.
    ZicApiAckInterrupts(a, ch.queueBit);
    zicapi::WriteReg(a, ch.baseRegister, (a->Queues[queue - 1].Physical & ~0xEu) | 1);
    return STATUS_SUCCESS;
}

// Steps to the entry after *cursor, or to the first when *cursor is null. The cursor and the
// outputs are written only on success, so a call that found nothing can simply be repeated.
NTSTATUS ZicApiGetReceiveEntry(ZIC_ADAPTER* a, ULONG queue, PUCHAR* cursor, ULONG* packetAddress, ULONG* endAddress,
                               PULONG* entry, ULONG* sourceBits) {
    if ((queue != 1 && queue != 2) || cursor == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const ZIC_RECEIVE_QUEUE& q = a->Queues[queue - 1];
    if (q.Address == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const PUCHAR last = q.Address + ZIC_RECEIVE_ENTRY_BYTES * q.EntryCount;
    const bool partialOn = (a->Features & ZIC_FEATURE_PARTIAL_RECEIVE) != 0;
    PUCHAR next = q.Address;
    if (*cursor != nullptr) {
        const PUCHAR c = *cursor;
        if (c < q.Address || c > last || (c - q.Address) % ZIC_RECEIVE_ENTRY_BYTES != 0) return STATUS_ZICAPI_INVALID_ARGUMENT;
        // The entry last returned may have been partial; the cursor does not leave it until it is
        // complete. Stepping back with ZicApiPreviousReceiveEntry lets the caller fetch the same
        // entry again.
        if (Load32(c) & (kEntryNotFilled | kEntryPartial)) return STATUS_ZICAPI_NOTHING_THERE;
        next = c + ZIC_RECEIVE_ENTRY_BYTES;
        // The queue does not wrap here: moving past the last slot is an error, not a return to the
        // first.
        if (next > last) return STATUS_ZICAPI_ADAPTER_FAILURE;
    }
    const ULONG w0 = Load32(next);
    if ((w0 & kEntryNotFilled) || ((w0 & kEntryPartial) && !partialOn)) return STATUS_ZICAPI_NOTHING_THERE;
    const ULONG base = kChannels[queue - 1].windowBase;
    const ULONG packet = w0 & 0x7FFC00;
    // The card's word must name a place in this queue's own window.
    if (packet < base || packet >= base + ZIC_WINDOW_SIZE) return STATUS_ZICAPI_ADAPTER_FAILURE;
    const ULONG words = Load32(next + 8) & 0xFFFF;
    if (packetAddress) *packetAddress = packet;
    // The end wraps within the window: on queue 1, a packet at 0x3FFC00 with 0xFF words sums to
    // 0x400000 and ends at 0x200000.
    if (endAddress) *endAddress = base + ((packet + words * 4 + 4) & (ZIC_WINDOW_SIZE - 1));
    // Points at the entry's third word, whose low half is the word count, not at the start of the
    // slot.
    if (entry) *entry = reinterpret_cast<PULONG>(next + 8);
    if (sourceBits) *sourceBits = SourceBits(w0);
    *cursor = next;
    return STATUS_SUCCESS;
}

void ZicApiPreviousReceiveEntry(ZIC_ADAPTER* a, ULONG queue, PUCHAR* cursor) {
    if (cursor == nullptr || *cursor == nullptr || (queue != 1 && queue != 2)) return;
    // Stepping back from the first entry gives null, which the next ZicApiGetReceiveEntry reads as
    // a start from the beginning.
    if (*cursor <= a->Queues[queue - 1].Address) {
        *cursor = nullptr;
    } else {
        *cursor -= ZIC_RECEIVE_ENTRY_BYTES;
    }
}

NTSTATUS ZicApiSetReceiveQueueReadPointer(ZIC_ADAPTER* a, ULONG queue, ULONG position) {
    if (queue != 1 && queue != 2) return STATUS_ZICAPI_INVALID_ARGUMENT;
    zicapi::WriteMem32(a, zic::kControlArea + (queue == 1 ? zic::CA_RQ1_READ_POINTER : zic::CA_RQ2_READ_POINTER), position);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiGetPortStatusBits(ZIC_ADAPTER* a, ULONG channel, ULONG* bits, BOOLEAN detail) {
    if ((channel != 1 && channel != 2) || bits == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const Channel& ch = kChannels[channel - 1];
    const ULONG r = zicapi::ReadReg(a, ch.listRegister);
    // Register bit 0, the start bit of ZicApiStartDmaList, becomes 0x20 and bit 1 becomes 0x10.
    ULONG b = (r & 1) << 5 | ((r >> 1) & 1) << 4;
    if ((a->Features & ZIC_FEATURE_PARTIAL_RECEIVE) && !(b & 0x20) && detail) {
        // Fills the low four bits, only while 0x20 is clear. A list register of 2 with a status
        // register of 0x50000000 gives 0x10 | 6 = 0x16.
        b |= SourceBits(zicapi::ReadReg(a, ch.statusRegister));
    }
    *bits = b;
    return STATUS_SUCCESS;
}
