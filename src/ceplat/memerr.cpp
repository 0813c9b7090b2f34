// The memory-controller families: the set-up of the first matching controller (its error
// reporting prepared, its ECC mode and scrubbing read) and the poll that reads, copies and clears
// its error status.
#include <cstring>

#include "src/ceplat/ceplat_state.h"

namespace {

// Two entry points share this code. The set-up turns the ids of a found controller into a family,
// prepares its registers and keeps ids, location and ECC mode in the caller's state record; the
// poll derives the family again from that record, collects the status, copies registers to the
// error record and then clears what it read. Register access takes its address from the record's
// Bus and DeviceFunction, so both must be filled first. Nothing is kept here between calls.
enum class Family { None, I440BXGX, I440LX, I440FX, I450NX, I450GX, Rcc, Rcc2He };

// Only exact id pairs match. These ids repeat the memory-controller rows of the SMI device table:
// a row without a family here is still found on the bus, but its set-up returns before it claims
// the state record.
Family FamilyOf(USHORT vendor, USHORT device) {
    if (vendor == 0x8086) {
        switch (device) {
            case 0x7190: case 0x7192: case 0x71A0: case 0x71A2: return Family::I440BXGX;
            case 0x7180: return Family::I440LX;
            case 0x1237: return Family::I440FX;
            case 0x84CA: return Family::I450NX;
            case 0x84C5: return Family::I450GX;
            default: return Family::None;
        }
    }
    if (vendor == 0x1166) {
        switch (device) {
            case 0x0005: case 0x0007: case 0x0009: return Family::Rcc;
            case 0x0008: return Family::Rcc2He;
            default: return Family::None;
        }
    }
    return Family::None;
}

// The controller's configuration address from the state record.
ULONG AddressOf(const PlatformStateRecord& s) { return 0x80000000u | static_cast<ULONG>(s.Bus & 0xFF) << 16 | (s.DeviceFunction & 0xFF) << 8; }

// For bus 1 and device-function 0x10 (device 2, function 0) the address is 0x80011000.
ULONG Read(const PlatformStateRecord& s, ULONG offset, ULONG width) { return CepBusRead(AddressOf(s), offset, width); }
void Write(const PlatformStateRecord& s, ULONG offset, ULONG width, ULONG value) { CepBusWrite(AddressOf(s), offset, width, value); }

// The family's ECC mode (0-5) as its registers give it now.
USHORT ReadMode(const PlatformStateRecord& s, Family family) {
    switch (family) {
        case Family::I440BXGX: {
            // Bits 7-8 index the table: a register value of 0x100 gives field 2 and so mode 4.
            static constexpr USHORT kModes[4] = {0, 3, 4, 5};
            return kModes[(Read(s, 0x50, 4) >> 7) & 3];
        }
        case Family::I440LX: {
            // Same bits as the 440BX/GX but another meaning: field 2 is mode 1, which the poll
            // ignores, and no field gives mode 5.
            static constexpr USHORT kModes[4] = {0, 3, 1, 4};
            return kModes[(Read(s, 0x50, 2) >> 7) & 3];
        }
        case Family::I440FX: {
            static constexpr USHORT kModes[4] = {0, 2, 3, 4};
            return kModes[(Read(s, 0x50, 2) >> 4) & 3];
        }
        case Family::I450NX: {
            const ULONG b8 = Read(s, 0xB8, 1);
            // Bit 0 decides first, so 0x08 is mode 0, 0x01 mode 4 and 0x09 mode 5.
            return (b8 & 1) == 0 ? 0 : (b8 & 8) != 0 ? 5 : 4;
        }
        case Family::I450GX: return (Read(s, 0xC0, 2) & 0x400) != 0 ? 4 : 0;
        case Family::Rcc: return (Read(s, 0xE0, 1) & 4) == 0 ? 0 : (Read(s, 0x48, 1) & 1) != 0 ? 5 : 4;
        case Family::Rcc2He: return (Read(s, 0xE0, 1) & 4) == 0 ? 0 : (Read(s, 0x92, 2) & 1) != 0 ? 5 : 4;
        case Family::None: break;
    }
    return 0;
}

// Error reporting as the family wants it before the CEs run in lockstep.
void PrepareReporting(const PlatformStateRecord& s, Family family) {
    switch (family) {
        case Family::I440BXGX: {
            // Keeps bit 2 alone and clears the rest of the byte, where the next two families clear
            // just bits 0 and 1.
            Write(s, 0x90, 1, Read(s, 0x90, 1) & 0x04);
            const ULONG v = Read(s, 0x50, 4);
            // Field 2 (mode 4) is raised to 3 (mode 5): 0x100 becomes 0x180. Other modes stay as
            // they were found.
            if (((v >> 7) & 3) == 2) Write(s, 0x50, 4, v | 0x180);
            break;
        }
        case Family::I440LX: {
            Write(s, 0x90, 1, Read(s, 0x90, 1) & ~0x03u);
            const ULONG v = Read(s, 0x50, 2);
            // Field 1 (check-only) becomes 3 (check and correct): 0x080 becomes 0x180. Field 2 is
            // left alone.
            if (((v >> 7) & 3) == 1) Write(s, 0x50, 2, v | 0x180);
            break;
        }
        case Family::I440FX: {
            Write(s, 0x90, 1, Read(s, 0x90, 1) & ~0x03u);
            const ULONG v = Read(s, 0x50, 2);
            // The field lies at bits 4-5 here; 0x20 (mode 3) becomes 0x30 (mode 4).
            if (((v >> 4) & 3) == 2) Write(s, 0x50, 2, v | 0x30);
            break;
        }
        case Family::I450NX: {
            const ULONG v46 = Read(s, 0x46, 1);
            if ((v46 & 0x26) != 0) Write(s, 0x46, 1, v46 & ~0x26u);
            const ULONG b8 = Read(s, 0xB8, 1);
            // Needs ECC on in bit 0; 0x01 becomes 0x67. Bit 3 is not touched, so mode 5 results
            // only where scrubbing was already on.
            if ((b8 & 1) != 0 && (b8 & 0x66) != 0x66) Write(s, 0xB8, 1, b8 | 0x66);
            break;
        }
        case Family::I450GX:
            Write(s, 0xC4, 2, Read(s, 0xC4, 2) & ~0x08u);
            // Sets bits 0 and 1 and keeps bit 10, from which the mode is read.
            Write(s, 0xC0, 2, Read(s, 0xC0, 2) | 0x03);
            break;
        case Family::Rcc: {
            Write(s, 0x46, 1, 0);
            const ULONG v48 = Read(s, 0x48, 1);
            // Scrubbing is switched on only where ECC is on already; ECC itself is never enabled
            // here.
            if ((Read(s, 0xE0, 1) & 4) != 0 && (v48 & 1) == 0) Write(s, 0x48, 1, v48 | 1);
            break;
        }
        case Family::Rcc2He: {
            Write(s, 0x54, 1, Read(s, 0x54, 1) & ~0x03u);
            const ULONG v92 = Read(s, 0x92, 2);
            if ((Read(s, 0xE0, 1) & 4) != 0 && (v92 & 1) == 0) Write(s, 0x92, 2, v92 | 1);
            break;
        }
        case Family::None: break;
    }
}

// Copies `width` bytes of the controller's register at `offset` to record offset `at`.
void Copy(const PlatformStateRecord& s, PlatformErrorRecord* e, ULONG at, ULONG offset, ULONG width) {
    // A fresh read, separate from the one that gave the status bits, so it must come before the
    // status is cleared.
    const ULONG v = Read(s, offset, width);
    // Low byte first, one byte at a time, since record offsets such as 13 and 15 are unaligned.
    // Offset 13 with width 2 fills Registers[1] and [2]. Nothing checks the range: `at` must be at
    // least 12 and `at` + `width` at most 76.
    for (ULONG i = 0; i < width; ++i) e->Registers[at - PLATFORM_ERROR_REGISTERS + i] = static_cast<UCHAR>(v >> (8 * i));
}

// A status register's value: what it held when read, kept to write back.
struct Status {
    USHORT bits = 0;
    // Which register each slot holds depends on the family; the reading and the clearing switch
    // must agree on it.
    ULONG w[4] = {0, 0, 0, 0};
};

// Registers are copied before the caller looks at the bits, so the error record's register bytes
// change even when the poll reports nothing. Bytes that a family does not copy keep their old
// contents.
Status ReadStatus(const PlatformStateRecord& s, Family family, PlatformErrorRecord* e) {
    Status st;
    auto bit = [&](bool set, USHORT b) {
        if (set) st.bits |= b;
    };
    switch (family) {
        case Family::I440BXGX: {
            st.w[0] = Read(s, 0x91, 2);
            st.w[1] = Read(s, 0x80, 4);
            // Either register is enough to report the error.
            bit((st.w[0] & 0x01) != 0 || (st.w[1] & 1) != 0, PLATFORM_ERROR_SINGLE_BIT);
            bit((st.w[0] & 0x10) != 0 || (st.w[1] & 2) != 0, PLATFORM_ERROR_MULTI_BIT);
            Copy(s, e, 12, 0x90, 1);
            Copy(s, e, 13, 0x91, 2);
            Copy(s, e, 15, 0x80, 4);
            Copy(s, e, 19, 0x57, 1);
            for (ULONG i = 0; i < 8; ++i) Copy(s, e, 20 + i, 0x60 + i, 1);
            break;
        }
        case Family::I440LX:
        case Family::I440FX:
            st.w[0] = Read(s, 0x91, 1);
            bit((st.w[0] & 0x01) != 0, PLATFORM_ERROR_SINGLE_BIT);
            bit((st.w[0] & 0x10) != 0, PLATFORM_ERROR_MULTI_BIT);
            Copy(s, e, 12, 0x90, 1);
            Copy(s, e, 13, 0x91, 1);
            break;
        case Family::I450NX:
            st.w[0] = Read(s, 0x44, 2);
            st.w[1] = Read(s, 0xB4, 4);
            st.w[2] = Read(s, 0xB0, 4);
            bit((st.w[0] & 0x48) != 0 || (st.w[1] & 0x10001) != 0, PLATFORM_ERROR_KIND1);
            // The two masks on 0x44 together make 0x1C7F, the mask that decides whether it is
            // written back.
            bit((st.w[0] & 0x1C37) != 0 || (st.w[1] & 0x20002) != 0, PLATFORM_ERROR_KIND2);
            bit((st.w[2] & 0x10001) != 0, PLATFORM_ERROR_SINGLE_BIT);
            bit((st.w[2] & 0x20002) != 0, PLATFORM_ERROR_MULTI_BIT);
            Copy(s, e, 12, 0xB8, 1);
            Copy(s, e, 14, 0x44, 2);
            Copy(s, e, 16, 0xB4, 4);
            Copy(s, e, 20, 0xB0, 4);
            Copy(s, e, 24, 0xA8, 2);
            // Sixteen words from 0x80-0x9E go to record offsets 26-57.
            for (ULONG i = 0; i < 16; ++i) Copy(s, e, 26 + 2 * i, 0x80 + 2 * i, 2);
            break;
        case Family::I450GX:
            st.w[0] = Read(s, 0xC6, 2);
            st.w[1] = Read(s, 0xC2, 2);
            bit((st.w[0] & 0x1B) != 0, PLATFORM_ERROR_KIND2);
            bit((st.w[0] & 0x04) != 0, PLATFORM_ERROR_KIND1);
            // Bit 0 is the multi-bit error and bit 1 the single-bit one, the reverse of the other
            // families' order.
            bit((st.w[1] & 0x01) != 0, PLATFORM_ERROR_MULTI_BIT);
            bit((st.w[1] & 0x02) != 0, PLATFORM_ERROR_SINGLE_BIT);
            Copy(s, e, 12, 0xC0, 2);
            Copy(s, e, 14, 0xC4, 2);
            Copy(s, e, 16, 0xC2, 2);
            Copy(s, e, 18, 0xC6, 2);
            Copy(s, e, 20, 0x74, 4);
            Copy(s, e, 24, 0xA8, 4);
            break;
        case Family::Rcc:
            st.w[0] = Read(s, 0x47, 1);
            bit((st.w[0] & 0x02) != 0, PLATFORM_ERROR_SINGLE_BIT);
            bit((st.w[0] & 0x04) != 0, PLATFORM_ERROR_MULTI_BIT);
            bit((st.w[0] & 0x70) != 0, PLATFORM_ERROR_KIND1);
            Copy(s, e, 12, 0xE0, 1);
            Copy(s, e, 13, 0x46, 1);
            Copy(s, e, 14, 0x47, 1);
            Copy(s, e, 15, 0x94, 4);
            Copy(s, e, 19, 0xE8, 1);
            Copy(s, e, 20, 0x90, 1);
            break;
        case Family::Rcc2He:
            st.w[0] = Read(s, 0x50, 1);
            // The dwords at 0x94 and 0x98 are kept for clearing only; they do not add to the
            // reported bits.
            st.w[1] = Read(s, 0x94, 4);
            st.w[2] = Read(s, 0x98, 4);
            bit((st.w[0] & 0x01) != 0, PLATFORM_ERROR_SINGLE_BIT);
            bit((st.w[0] & 0x02) != 0, PLATFORM_ERROR_MULTI_BIT);
            Copy(s, e, 12, 0x50, 1);
            Copy(s, e, 13, 0x54, 1);
            Copy(s, e, 14, 0x58, 1);
            Copy(s, e, 15, 0x5A, 1);
            Copy(s, e, 16, 0x90, 1);
            Copy(s, e, 17, 0x92, 2);
            Copy(s, e, 19, 0x94, 4);
            Copy(s, e, 23, 0x98, 4);
            Copy(s, e, 27, 0xE0, 1);
            Copy(s, e, 28, 0xE8, 1);
            break;
        case Family::None: break;
    }
    return st;
}

// The status bits that were read are written back (write one to clear).
void ClearStatus(const PlatformStateRecord& s, Family family, const Status& st) {
    switch (family) {
        case Family::I440BXGX:
            // The mask is wider than the two bits reported: bits 8-10 also cause the write.
            if ((st.w[0] & 0x711) != 0) Write(s, 0x91, 2, st.w[0]);
            // Read as a dword but written as one byte, as both flags lie in the low byte; the
            // upper three bytes are not written.
            if ((st.w[1] & 0x3) != 0) Write(s, 0x80, 1, st.w[1] & 0xFF);
            break;
        case Family::I440LX:
        case Family::I440FX:
            if ((st.w[0] & 0x11) != 0) Write(s, 0x91, 1, st.w[0]);
            break;
        case Family::I450NX:
            if ((st.w[0] & 0x1C7F) != 0) Write(s, 0x44, 2, st.w[0]);
            // Unlike the other status registers, these two are written with zero, whatever was
            // read.
            Write(s, 0xB4, 4, 0);
            Write(s, 0xB0, 4, 0);
            break;
        case Family::I450GX:
            if ((st.w[1] & 0x03) != 0) Write(s, 0xC2, 2, st.w[1]);
            if ((st.w[0] & 0x1F) != 0) Write(s, 0xC6, 2, st.w[0]);
            break;
        case Family::Rcc:
            if ((st.w[0] & 0x76) != 0) Write(s, 0x47, 1, st.w[0]);
            break;
        case Family::Rcc2He:
            if ((st.w[0] & 0x03) != 0) Write(s, 0x50, 1, st.w[0]);
            if ((st.w[1] & 0xC0000000u) != 0) Write(s, 0x94, 4, st.w[1]);
            if ((st.w[2] & 0xC0000000u) != 0) Write(s, 0x98, 4, st.w[2]);
            break;
        case Family::None: break;
    }
}

}  // namespace

// Runs once for each matching function, in device-table order and then bus order, so an earlier
// table row wins over a lower bus number.
void CepSetupMemoryController(PlatformStateRecord* state, const CepDeviceEntry& entry, ULONG bus, ULONG deviceFunction) {
    // Only the first matching controller is set up.
    if (state == nullptr || state->MemoryControllerFound != 0) return;
    const Family family = FamilyOf(entry.VendorId, entry.DeviceId);
    if (family == Family::None) return;
    state->MemoryControllerFound = 1;
    state->VendorId = entry.VendorId;
    state->DeviceId = entry.DeviceId;
    state->Bus = static_cast<USHORT>(bus);
    state->DeviceFunction = deviceFunction & 0xFF;
    // The location fields must be set by now, and the mode is read afterwards because this step
    // can raise it, for example from 4 to 5 on the 440BX/GX.
    PrepareReporting(*state, family);
    state->EccMode = ReadMode(*state, family);
    state->Scrubbing = state->EccMode == 5 ? 1 : 0;
}

BOOLEAN VlxPlatform32_PollForErrors(PlatformStateRecord* state, BOOLEAN inhibitRcc3SingleBit, PlatformErrorRecord* error) {
    if (error == nullptr) return FALSE;
    // Cleared before the other checks, so every return with a record leaves valid error bits.
    error->ErrorBits = 0;
    // The mode is the one kept at set-up, not read again; modes 0 and 1 are never polled.
    if (state == nullptr || state->MemoryControllerFound == 0 || state->EccMode <= 1) return FALSE;
    const Family family = FamilyOf(state->VendorId, state->DeviceId);
    if (family == Family::None) return FALSE;
    const Status st = ReadStatus(*state, family, error);
    if (st.bits == 0) return FALSE;
    // Equality, not a bit test: 0x10 alone is suppressed, while 0x11 or 0x30 is still reported.
    // The status is cleared all the same, so it does not come up again at the next poll.
    if (inhibitRcc3SingleBit && st.bits == PLATFORM_ERROR_SINGLE_BIT && state->VendorId == 0x1166 && state->DeviceId == 0x0009) {
        ClearStatus(*state, family, st);
        return FALSE;
    }
    error->ErrorBits = st.bits;
    error->Scrubbing = state->Scrubbing;
    error->VendorId = state->VendorId;
    error->DeviceId = state->DeviceId;
    error->Bus = state->Bus;
    error->DeviceFunction = static_cast<USHORT>(state->DeviceFunction);
    // Comes last, after the registers have been copied to the record.
    ClearStatus(*state, family, st);
    return TRUE;
}
