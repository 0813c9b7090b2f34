/*
 * Answers INT 13h disk and INT 16h keyboard requests arriving as control packets, using a disk
 * image file for the sectors. Each DriverEntry reads its parameters and registers start, end and
 * request callbacks. A request callback copies out the register words, writes the reply into the
 * same packet, then lets Answer either return it at once or hold it for a timer, whose DPC
 * completes it. Counters, the timer and the one held packet live in a record per driver, reached
 * through BootDrivers().
 */
#include "sim/bootdrv/boot_drivers.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/files.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "sim/service_parameters.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace bootdrv {

namespace {

// Answer returns this when it keeps the packet. Its top bit is set, so NT_SUCCESS treats it as a
// failure and callers must compare the value itself.
constexpr NTSTATUS kPending = static_cast<NTSTATUS>(0xC7D0000E);
constexpr ULONG kBiosBytes = 44;
constexpr ULONG kReplyCode = 35;
// Byte offsets into the 44-byte block, hence the division by 4 at each use: kAx 16 is w[4].
constexpr ULONG kAx = 16, kBx = 20, kCx = 24, kDx = 28;
constexpr const char16_t* kImage = u"\\??\\C:\\disks\\boot.img";
// The most sectors one reply carries.
constexpr ULONG kMaxSectors = 128;

struct Words {
    ULONG w[kBiosBytes / 4] = {};
};

// The request's eleven words, as far as it carries them.
Words ReadWords(const IopPacketDescriptor* p) {
    Words r;
    const BufferDescriptor& d = p->data1;
    // The smaller of the packet's stated length and the buffer's size bounds the copy. Words
    // beyond it read as zero: with 20 bytes, AX at 16 is loaded but DX at 28 is 0, which ServeDisk
    // refuses as a drive other than 0x80.
    const ULONG have = d.buffer == nullptr ? 0 : (p->header.length < d.lengthBytes ? p->header.length : d.lengthBytes);
    std::uint8_t raw[kBiosBytes] = {};
    std::memcpy(raw, d.buffer, have < kBiosBytes ? have : kBiosBytes);
    for (ULONG i = 0; i < kBiosBytes / 4; ++i) r.w[i] = wire::LoadU32(raw + 4 * i);
    return r;
}

// Turns the packet into the reply (code 35, the words, then `data`); false when its buffer could
// not be made large enough.
bool MakeReply(IopPacketDescriptor* p, Words words, std::span<const std::uint8_t> data) {
    const ULONG bytes = kBiosBytes + static_cast<ULONG>(data.size());
    BufferDescriptor& d = p->data1;
    // Reallocation happens before anything is written, so a false return leaves the header fields
    // for the caller's smaller retry. d refers into the packet, so buffer and size are read again
    // afterwards.
    if (d.buffer == nullptr || d.lengthBytes < bytes) {
        if (!NT_SUCCESS(VlxIopx_ReallocateData1Buffer(p, bytes, 0, nullptr)) || d.lengthBytes < bytes) return false;
    }
    auto* body = static_cast<std::uint8_t*>(d.buffer);
    words.w[1] = kReplyCode;
    for (ULONG i = 0; i < kBiosBytes / 4; ++i) wire::StoreU32(body + 4 * i, words.w[i]);
    if (!data.empty()) std::memcpy(body + kBiosBytes, data.data(), data.size());
    // Sealing follows the last body write and the header checksum follows the last header field; a
    // later change to either part would leave its seal stale.
    SealControlMessage(std::span<std::uint8_t>(body, bytes));
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = bytes;
    p->header.xrn.destinationClientId = CLIENT_ID_ZIC_BIOS_V3;
    p->header.xrn.sourceClientId = CLIENT_ID_SCP;
    p->header.bodyChecksum = 0;
    p->header.SealHeaderChecksum();
    return true;
}

HANDLE OpenImage() {
    // UNICODE_STRING lengths are in bytes, so the character count is doubled. Synchronous,
    // non-alertable I/O lets ServeDisk use the read's byte count as soon as ZwReadFile returns.
    UNICODE_STRING name{static_cast<USHORT>(std::char_traits<char16_t>::length(kImage) * 2),
                        static_cast<USHORT>(std::char_traits<char16_t>::length(kImage) * 2), const_cast<PWSTR>(kImage)};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    if (!NT_SUCCESS(ZwCreateFile(&file, FILE_GENERIC_READ, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                                 FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
        return nullptr;
    }
    return file;
}

// INT 13h on the image: AH 0 reset, 2 read, 8 drive parameters; anything else, and a read past
// the image, is answered with an error in AH.
void ServeDisk(IopPacketDescriptor* p, BootDriverRecord& r) {
    // The words are copied out first because MakeReply overwrites this same buffer and may replace
    // it.
    Words words = ReadWords(p);
    const ULONG ax = words.w[kAx / 4], cx = words.w[kCx / 4], dx = words.w[kDx / 4];
    const ULONG function = (ax >> 8) & 0xFF;
    std::vector<std::uint8_t> data;
    ULONG ah = 0;
    ULONG al = ax & 0xFF;
    if ((dx & 0xFF) != 0x80) {
        ah = 0x01;
    } else if (function == 0x00) {
        al = 0;
    } else if (function == 0x08) {
        // One cylinder's worth of geometry more than the stand-in ever needs.
        const ULONG cylinders = 1024;
        // The highest cylinder number, 1023 (0x3FF), is split: 0xFF goes to CH and the top two
        // bits to bits 6-7 of CL, above the sector count. DH likewise gets the highest head
        // number, not the number of heads.
        words.w[kCx / 4] = ((cylinders - 1) & 0xFF) << 8 | ((cylinders - 1) >> 8 & 0x3) << 6 | kSectorsPerTrack;
        words.w[kDx / 4] = (kHeads - 1) << 8 | 1;
        al = 0;
    } else if (function == 0x02) {
        const ULONG count = ax & 0xFF;
        const ULONG sector = cx & 0x3F;
        // CL's top two bits become cylinder bits 8-9. CX 0x0241 gives 0x02 | 0x100, cylinder 258,
        // sector 1.
        const ULONG cylinder = ((cx >> 8) & 0xFF) | ((cx & 0xC0) << 2);
        const ULONG head = (dx >> 8) & 0xFF;
        HANDLE file = OpenImage();
        if (count == 0 || count > kMaxSectors || sector == 0 || file == nullptr) {
            ah = file == nullptr ? 0xAA : 0x01;  // 0xAA: drive not ready
            al = 0;
        } else {
            // Sectors count from 1 but cylinders and heads from 0, so cylinder 0, head 1, sector 1
            // is block kSectorsPerTrack.
            const ULONG lba = (cylinder * kHeads + head) * kSectorsPerTrack + (sector - 1);
            data.resize(count * kSectorBytes);
            IO_STATUS_BLOCK io{};
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(lba) * kSectorBytes;
            const NTSTATUS status =
                ZwReadFile(file, nullptr, nullptr, nullptr, &io, data.data(), static_cast<ULONG>(data.size()), &at, nullptr);
            // A short read counts as a failure too, so a request running over the end of the image
            // returns no partial data.
            if (!NT_SUCCESS(status) || io.Information != data.size()) {
                ah = 0x04;  // sector not found
                al = 0;
                data.clear();
            } else {
                r.sectorsRead += count;
            }
        }
        // The image is opened for each read, before the arguments are checked, so this close must
        // also cover the refused requests.
        if (file != nullptr) ZwClose(file);
    } else {
        ah = 0x01;
    }
    if (ah != 0) ++r.failures;
    // The upper half of EAX is preserved. A good read of 4 sectors, AX 0x0204, comes back as
    // 0x0004: AH 0, AL the count.
    words.w[kAx / 4] = (ax & 0xFFFF0000u) | ah << 8 | (al & 0xFF);
    DbgPrint("%s: INT 13h AH=%02X CX=%04X DX=%04X: AH=%02X, %u bytes\n", kDiskServiceName, function, cx & 0xFFFF,
             dx & 0xFFFF, ah, static_cast<unsigned>(data.size()));
    // If the packet cannot grow to hold the sectors, an error reply of just the 44 bytes is tried,
    // with AH 1 and AL 0.
    if (!MakeReply(p, words, data)) {
        words.w[kAx / 4] = (ax & 0xFFFF0000u) | 0x0100;
        (void)MakeReply(p, words, {});
    }
}

// INT 16h: no key is ever pending.
void ServeKeyboard(IopPacketDescriptor* p) {
    Words words = ReadWords(p);
    const ULONG function = (words.w[kAx / 4] >> 8) & 0xFF;
    // AX is zeroed whatever the function; the other register words go back as they came.
    words.w[kAx / 4] = 0;
    DbgPrint("%s: INT 16h AH=%02X: no key\n", kKeyboardServiceName, function);
    (void)MakeReply(p, words, {});
}

void CompleteLater(KDPC*, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<BootDriverRecord*>(context);
    IopPacketDescriptor* p = r->pending;
    // The slot is emptied before the packet is handed back, so the record no longer refers to a
    // packet it has given up.
    r->pending = nullptr;
    if (p == nullptr) return;
    ++r->completedLater;
    VlxScp_CompleteBootRequest(nullptr, p);
}

// The request's answer: the reply made now, handed back at once or after the pend delay.
NTSTATUS Answer(BootDriverRecord& r, IopPacketDescriptor* p) {
    ++r.requests;
    // Only the request whose ordinal equals pendRequest is held, and 0 holds none. The packet
    // already contains its finished reply, so the DPC only has to complete it.
    if (r.pendRequest == 0 || r.requests != r.pendRequest || r.pending != nullptr) return STATUS_SUCCESS;
    ++r.pended;
    r.pending = p;
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: 50 ms becomes -500,000.
    due.QuadPart = -static_cast<LONGLONG>(r.pendMilliseconds) * 10'000;
    KeSetTimer(&r.timer, due, &r.dpc);
    return kPending;
}

NTSTATUS DiskRequest(IopPacketDescriptor* p) {
    BootDriverRecord& r = BootDrivers().disk;
    ServeDisk(p, r);
    return Answer(r, p);
}

NTSTATUS KeyboardRequest(IopPacketDescriptor* p) {
    BootDriverRecord& r = BootDrivers().keyboard;
    ServeKeyboard(p);
    return Answer(r, p);
}

void DiskStart() {
    ++BootDrivers().disk.starts;
    DbgPrint("%s: boot services start\n", kDiskServiceName);
}
void DiskEnd(BOOLEAN ceActive) {
    BootDriverRecord& r = BootDrivers().disk;
    ++r.ends;
    r.lastEndArgument = ceActive;
    DbgPrint("%s: boot services end, CE active %u\n", kDiskServiceName, static_cast<unsigned>(ceActive));
}
void KeyboardStart() {
    ++BootDrivers().keyboard.starts;
    DbgPrint("%s: boot services start\n", kKeyboardServiceName);
}
void KeyboardEnd(BOOLEAN ceActive) {
    BootDriverRecord& r = BootDrivers().keyboard;
    ++r.ends;
    r.lastEndArgument = ceActive;
    DbgPrint("%s: boot services end, CE active %u\n", kKeyboardServiceName, static_cast<unsigned>(ceActive));
}

// PendRequest and PendMilliseconds under the service's Parameters key.
void ReadParameters(PUNICODE_STRING registryPath, BootDriverRecord& r) {
    // The DPC keeps the record's address, so the record must stay in place while the timer can
    // fire.
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(&r.dpc, CompleteLater, &r);
    simsvc::ReadServiceParameters(registryPath,
                                  {{u"PendRequest", &r.pendRequest}, {u"PendMilliseconds", &r.pendMilliseconds}});
}

}  // namespace

BootDriverState& BootDrivers() { return platform::CurrentImageData<BootDriverState>(); }

NTSTATUS DiskBootDriverSeam::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) {
    BootDriverRecord& r = BootDrivers().disk;
    // This comes before registration because DiskRequest may need the timer and the pend settings.
    ReadParameters(registryPath, r);
    const NTSTATUS status = VlxScp_RegisterBootDriver(1, DiskStart, DiskEnd, nullptr, DiskRequest);
    if (!NT_SUCCESS(status)) return status;
    HANDLE image = OpenImage();
    // Opening the image here is only a probe: status 2 if it opens, 1 if not. A missing image does
    // not fail the driver; later reads try again and answer 0xAA while it cannot be opened.
    VlxScp_UpdateBootDeviceStatus(1, image != nullptr ? 2 : 1);
    if (image != nullptr) ZwClose(image);
    return STATUS_SUCCESS;
}

NTSTATUS KeyboardBootDriverSeam::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) {
    ReadParameters(registryPath, BootDrivers().keyboard);
    return VlxScp_RegisterBootDriver(2, KeyboardStart, KeyboardEnd, nullptr, KeyboardRequest);
}

}  // namespace bootdrv
