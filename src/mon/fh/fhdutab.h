// The constant tables of the deconfigurable units: what each DU kind is worth in the callout
// choice, the field-replaceable units (FRUs) and their events, and the DU table with each DU's FRU,
// callout group and cover set (the DUs that would also explain its symptoms: itself and every
// broader unit that contains it).
#pragma once

#include <cstdint>

#include "include/fherr.h"
#include "src/mon/fh/fhdu.h"

// What a callout of a DU kind counts against in the callout thresholds.
enum class FhDuCountKind : std::uint8_t { None, Elements, Link, CrossLinks, AllCes, AllIops };

// One row of the DU kind table (indexed by kind, row 0 empty). A lower preference level wins
// when two DUs' callouts nest; the recheck mark makes the state machine's recheck timer look at
// the DU again.
struct FhDuKindInfo {
    fhdu::u16 preference;
    FhDuCountKind count;
    bool recheck;
};
inline constexpr FhDuKindInfo kFhDuKindTable[kFhDuKindCount + 1] = {
    {0, FhDuCountKind::None, false},
    {1, FhDuCountKind::Link, true},         // CXII
    {1, FhDuCountKind::Link, true},         // CXIC
    {1, FhDuCountKind::Link, true},         // CXCI
    {1, FhDuCountKind::Elements, true},     // XUNIT
    {1, FhDuCountKind::Elements, true},     // XPROVIDER
    {1, FhDuCountKind::Elements, true},     // XREDIR
    {1, FhDuCountKind::Elements, true},     // XCEX
    {2, FhDuCountKind::Elements, true},     // PROVIDER
    {2, FhDuCountKind::Elements, true},     // REDIR
    {2, FhDuCountKind::Elements, true},     // CEX
    {2, FhDuCountKind::Elements, true},     // ZICX
    {2, FhDuCountKind::Elements, false},    // ETX
    {2, FhDuCountKind::Link, true},         // CXB
    {3, FhDuCountKind::Elements, true},     // TX
    {3, FhDuCountKind::Elements, true},     // RX
    {3, FhDuCountKind::Elements, true},     // UNIT
    {3, FhDuCountKind::Elements, true},     // ZIC
    {3, FhDuCountKind::Elements, true},     // LOCAL_HW
    {3, FhDuCountKind::Elements, false},    // MEMORY
    {3, FhDuCountKind::Elements, false},    // PLATFORM
    {4, FhDuCountKind::Elements, true},     // USIOP
    {4, FhDuCountKind::Elements, true},     // USCE
    {5, FhDuCountKind::Elements, false},    // POWER
    {5, FhDuCountKind::Link, true},         // CABLE
    {5, FhDuCountKind::Elements, false},    // CABLE_ID_CE
    {5, FhDuCountKind::Link, false},        // CABLE_ID_IOP
    {6, FhDuCountKind::CrossLinks, false},  // CXT
    {7, FhDuCountKind::Elements, true},     // TUPLE
    {7, FhDuCountKind::Elements, false},    // TPOWER
    {9, FhDuCountKind::Elements, false},    // XTUPLE
    {10, FhDuCountKind::AllCes, false},     // TOS
    {10, FhDuCountKind::AllIops, false},    // IOPOS
};

// FRU code (u16): bits 8-15 the FRU index, the element indexes as in a DU code.
struct FhFruInfo {
    ULONG eventCode;  // posted once per distinct FRU of a completed event
    const char* name;
};
constexpr fhdu::u16 kFhFruCount = 21;
inline constexpr FhFruInfo kFhFruTable[kFhFruCount + 1] = {
    {0, ""},
    {0xC7EB0001, "TOS"},
    {0xC7EB0002, "IOPOS"},
    {0xC7EB0003, "TUPLE_POWER"},
    {0xC7EB0004, "TUPLE_CABLE"},
    {0xC7EB0005, "POWER"},
    {0xC7EB000D, "USIOP"},
    {0xC7EB000E, "USCE"},
    {0xC7EB0006, "CAPABILITY"},
    {0xC7EB0014, "ZIC"},
    {0xC7EB0009, "DEVICE"},
    {0xC7EB000A, "NETCARD"},
    {0xC7EB000B, "INTERCX"},
    {0xC7EB0012, "ETX"},
    {0xC7EB000C, "DIVERGENT"},
    {0xC7EB0011, "TUPLE"},
    {0xC7EB0007, "CROSS_TUPLE"},
    {0xC7EB0015, "CABLE_IDENT_CE"},
    {0xC7EB0016, "CABLE_IDENT_IOP"},
    {0xC7EB0017, "LOCAL_HW"},
    {0xC7EB0018, "MEMORY"},
    {0xC7EB0019, "PLATFORM"},
};
constexpr fhdu::u16 FhFruIndex(fhdu::u16 fruCode) { return static_cast<fhdu::u16>(fruCode >> 8); }

// Callout groups: the element bits (0x2-0x8 CE1-CE3, 0x10-0x40 IOP1-IOP3) extended by the tuples,
// the IOP-CE links of different numbers, and the all-CEs and all-IOPs groups.
constexpr ULONG FH_CALLOUT_CE1 = 0x2;
constexpr ULONG FH_CALLOUT_CE2 = 0x4;
constexpr ULONG FH_CALLOUT_CE3 = 0x8;
constexpr ULONG FH_CALLOUT_IOP1 = 0x10;
constexpr ULONG FH_CALLOUT_IOP2 = 0x20;
constexpr ULONG FH_CALLOUT_IOP3 = 0x40;
constexpr ULONG FH_CALLOUT_TUPLE1 = 0x80;
constexpr ULONG FH_CALLOUT_TUPLE2 = 0x100;
constexpr ULONG FH_CALLOUT_TUPLE3 = 0x200;
constexpr ULONG FH_CALLOUT_LINK_IOP1_CE2 = 0x400;
constexpr ULONG FH_CALLOUT_LINK_IOP1_CE3 = 0x800;
constexpr ULONG FH_CALLOUT_LINK_IOP2_CE1 = 0x1000;
constexpr ULONG FH_CALLOUT_LINK_IOP2_CE3 = 0x2000;
constexpr ULONG FH_CALLOUT_LINK_IOP3_CE1 = 0x4000;
constexpr ULONG FH_CALLOUT_LINK_IOP3_CE2 = 0x8000;
constexpr ULONG FH_CALLOUT_ALL_CES = 0x10000;
constexpr ULONG FH_CALLOUT_ALL_IOPS = 0x20000;

// One row of the DU table; the row index is the DU's bit in every cover set.
struct FhDuRow {
    fhdu::u16 code;
    fhdu::u16 fru;
    ULONG callout;
    ULONG cover[3];
};
// Row 16 (ETX IOP2) is the mirror of row 15 (ETX IOP1): an Ethernet fault of either IOP is
// explained by its own ETX unit and by the IOP containing it, so it combines with other DUs alike.
inline constexpr FhDuRow kFhDuTable[kFhDuTableRows] = {
    {0x1001, 0x0801, 0x2, {0x00000001, 0x20004100, 0x00001801}},  // 0 UNIT CE1
    {0x1002, 0x0802, 0x4, {0x00000002, 0xC0008200, 0x00001800}},  // 1 UNIT CE2
    {0x1004, 0x0804, 0x10, {0x00000004, 0xA0004040, 0x00001000}},  // 2 UNIT IOP1
    {0x1005, 0x0805, 0x20, {0x00000008, 0x40008080, 0x00001001}},  // 3 UNIT IOP2
    {0x1204, 0x1304, 0x10, {0x00000014, 0xA0004040, 0x00001000}},  // 4 LOCAL_HW IOP1
    {0x1205, 0x1305, 0x20, {0x00000028, 0x40008080, 0x00001001}},  // 5 LOCAL_HW IOP2
    {0x1301, 0x1401, 0x2, {0x00000141, 0x20004100, 0x00001801}},  // 6 MEMORY CE1
    {0x1302, 0x1402, 0x4, {0x00000282, 0xC0008200, 0x00001800}},  // 7 MEMORY CE2
    {0x1401, 0x1501, 0x2, {0x00000101, 0x20004100, 0x00001801}},  // 8 PLATFORM CE1
    {0x1402, 0x1502, 0x4, {0x00000202, 0xC0008200, 0x00001800}},  // 9 PLATFORM CE2
    {0x1B2C, 0x042C, 0x180, {0x00000400, 0x00000000, 0x00000000}},  // 10 CXT IOP1 IOP2
    {0x0D0C, 0x0C0C, 0x12, {0x00000805, 0xA0004554, 0x00001801}},  // 11 CXB IOP1 CE1
    {0x0D14, 0x0C14, 0x14, {0x00001406, 0xE000CA64, 0x00001800}},  // 12 CXB IOP1 CE2
    {0x0D0D, 0x0C0D, 0x22, {0x00002409, 0x6000D198, 0x00001801}},  // 13 CXB IOP2 CE1
    {0x0D15, 0x0C15, 0x24, {0x0000400A, 0xC000A2A8, 0x00001801}},  // 14 CXB IOP2 CE2
    {0x0C04, 0x0D04, 0x10, {0x00008004, 0xA0004040, 0x00001000}},  // 15 ETX IOP1
    {0x0C05, 0x0D05, 0x20, {0x00010008, 0x40008080, 0x00001001}},  // 16 ETX IOP2
    {0x012C, 0x0C2C, 0x30, {0x0002000C, 0xE000C0C0, 0x00001001}},  // 17 CXII IOP1 IOP2
    {0x020C, 0x0C0C, 0x12, {0x04040805, 0xA0004555, 0x00001801}},  // 18 CXIC IOP1 CE1
    {0x0214, 0x0C14, 0x14, {0x04081406, 0xE000CA66, 0x00001800}},  // 19 CXIC IOP1 CE2
    {0x020D, 0x0C0D, 0x22, {0x08102409, 0x6000D199, 0x00001801}},  // 20 CXIC IOP2 CE1
    {0x0215, 0x0C15, 0x24, {0x0820400A, 0xC000A2AA, 0x00001801}},  // 21 CXIC IOP2 CE2
    {0x030C, 0x0C0C, 0x12, {0x50400805, 0xA0004554, 0x00001801}},  // 22 CXCI IOP1 CE1
    {0x0314, 0x0C14, 0x14, {0x60801406, 0xE000CA64, 0x00001800}},  // 23 CXCI IOP1 CE2
    {0x030D, 0x0C0D, 0x22, {0x91002409, 0x6000D198, 0x00001801}},  // 24 CXCI IOP2 CE1
    {0x0315, 0x0C15, 0x24, {0xA200400A, 0xC000A2A8, 0x00001801}},  // 25 CXCI IOP2 CE2
    {0x0E04, 0x0904, 0x10, {0x04000004, 0xA0004044, 0x00001000}},  // 26 TX IOP1
    {0x0E05, 0x0905, 0x20, {0x08000008, 0x40008088, 0x00001001}},  // 27 TX IOP2
    {0x0E01, 0x0901, 0x2, {0x10000001, 0x20004110, 0x00001801}},  // 28 TX CE1
    {0x0E02, 0x0902, 0x4, {0x20000002, 0xC0008220, 0x00001800}},  // 29 TX CE2
    {0x0F04, 0x0904, 0x10, {0x40000004, 0xA0004044, 0x00001000}},  // 30 RX IOP1
    {0x0F05, 0x0905, 0x20, {0x80000008, 0x40008088, 0x00001001}},  // 31 RX IOP2
    {0x0F01, 0x0901, 0x2, {0x00000001, 0x20004111, 0x00001801}},  // 32 RX CE1
    {0x0F02, 0x0902, 0x4, {0x00000002, 0xC0008222, 0x00001800}},  // 33 RX CE2
    {0x1104, 0x0904, 0x10, {0x00000004, 0xA0004044, 0x00001000}},  // 34 ZIC IOP1
    {0x1105, 0x0905, 0x20, {0x00000008, 0x40008088, 0x00001001}},  // 35 ZIC IOP2
    {0x1101, 0x0901, 0x2, {0x00000001, 0x20004110, 0x00001801}},  // 36 ZIC CE1
    {0x1102, 0x0902, 0x4, {0x00000002, 0xC0008220, 0x00001800}},  // 37 ZIC CE2
    {0x1704, 0x0504, 0x10, {0x00000000, 0x80004040, 0x00001000}},  // 38 POWER IOP1
    {0x1705, 0x0505, 0x20, {0x00000000, 0x00008080, 0x00001001}},  // 39 POWER IOP2
    {0x1701, 0x0501, 0x2, {0x00000000, 0x00004100, 0x00001801}},  // 40 POWER CE1
    {0x1702, 0x0502, 0x4, {0x00000000, 0x80008200, 0x00001800}},  // 41 POWER CE2
    {0x180C, 0x0C0C, 0x12, {0x00000000, 0x00000400, 0x00000000}},  // 42 CABLE IOP1 CE1
    {0x1814, 0x0C14, 0x14, {0x00000000, 0x00000800, 0x00000000}},  // 43 CABLE IOP1 CE2
    {0x180D, 0x0C0D, 0x22, {0x00000000, 0x00001000, 0x00000000}},  // 44 CABLE IOP2 CE1
    {0x1815, 0x0C15, 0x24, {0x00000000, 0x00002000, 0x00000000}},  // 45 CABLE IOP2 CE2
    {0x1D04, 0x030C, 0x80, {0x00000000, 0x00004000, 0x00000000}},  // 46 TPOWER IOP1
    {0x1D05, 0x0315, 0x100, {0x00000000, 0x00008000, 0x00000000}},  // 47 TPOWER IOP2
    {0x0804, 0x0804, 0x10, {0x00000004, 0xA0014040, 0x00001000}},  // 48 PROVIDER IOP1
    {0x0805, 0x0805, 0x20, {0x00000008, 0x40028080, 0x00001001}},  // 49 PROVIDER IOP2
    {0x052C, 0x0E2C, 0x30, {0x00000000, 0x00040000, 0x00000000}},  // 50 XPROVIDER IOP1 IOP2
    {0x0901, 0x0801, 0x2, {0x00000001, 0x20084100, 0x00001801}},  // 51 REDIR CE1
    {0x0902, 0x0802, 0x4, {0x00000002, 0xC0108200, 0x00001800}},  // 52 REDIR CE2
    {0x0611, 0x0E11, 0x6, {0x00000000, 0x00200000, 0x00000000}},  // 53 XREDIR CE1 CE2
    {0x0B04, 0x0804, 0x10, {0x00000004, 0xA0404040, 0x00001000}},  // 54 ZICX IOP1
    {0x0B05, 0x0805, 0x20, {0x00000008, 0x40808080, 0x00001001}},  // 55 ZICX IOP2
    {0x0A01, 0x0801, 0x2, {0x00000001, 0x21004100, 0x00001801}},  // 56 CEX CE1
    {0x0A02, 0x0802, 0x4, {0x00000002, 0xC2008200, 0x00001800}},  // 57 CEX CE2
    {0x0711, 0x0E11, 0x6, {0x00000000, 0x04000000, 0x00000000}},  // 58 XCEX CE1 CE2
    {0x042C, 0x0E2C, 0x30, {0x00000000, 0x08000000, 0x00000000}},  // 59 XUNIT IOP1 IOP2
    {0x0411, 0x0E11, 0x6, {0x00000000, 0x10000000, 0x00000000}},  // 60 XUNIT CE1 CE2
    {0x1C0C, 0x0F0C, 0x80, {0x00000000, 0x20004000, 0x00001000}},  // 61 TUPLE IOP1 CE1
    {0x1C15, 0x0F15, 0x100, {0x00000000, 0x40008000, 0x00001000}},  // 62 TUPLE IOP2 CE2
    {0x1E14, 0x1014, 0x400, {0x00000000, 0x80000000, 0x00000000}},  // 63 XTUPLE IOP1 CE2
    {0x1E0D, 0x100D, 0x1000, {0x00000000, 0x00000000, 0x00000001}},  // 64 XTUPLE IOP2 CE1
    {0x190C, 0x110C, 0x2, {0x00000000, 0x00000000, 0x00000002}},  // 65 CABLE_ID_CE IOP1 CE1
    {0x1914, 0x1114, 0x4, {0x00000000, 0x00000000, 0x00000004}},  // 66 CABLE_ID_CE IOP1 CE2
    {0x190D, 0x110D, 0x2, {0x00000000, 0x00000000, 0x00000008}},  // 67 CABLE_ID_CE IOP2 CE1
    {0x1915, 0x1115, 0x4, {0x00000000, 0x00000000, 0x00000010}},  // 68 CABLE_ID_CE IOP2 CE2
    {0x1A0C, 0x120C, 0x12, {0x00000000, 0x00000000, 0x00000020}},  // 69 CABLE_ID_IOP IOP1 CE1
    {0x1A14, 0x1214, 0x14, {0x00000000, 0x00000000, 0x00000040}},  // 70 CABLE_ID_IOP IOP1 CE2
    {0x1A0D, 0x120D, 0x22, {0x00000000, 0x00000000, 0x00000080}},  // 71 CABLE_ID_IOP IOP2 CE1
    {0x1A15, 0x1215, 0x24, {0x00000000, 0x00000000, 0x00000100}},  // 72 CABLE_ID_IOP IOP2 CE2
    {0x1500, 0x0600, 0x30, {0x0000000C, 0xE000C0C0, 0x00001201}},  // 73 USIOP
    {0x1600, 0x0700, 0x6, {0x00000003, 0xE000C300, 0x00001C01}},  // 74 USCE
    {0x1F00, 0x0100, 0x10000, {0x00000000, 0x00000000, 0x00000800}},  // 75 TOS
    {0x2000, 0x0200, 0x20000, {0x00000000, 0x00000000, 0x00001000}},  // 76 IOPOS
};

// The row of a DU code, or -1 when the code is not in the table.
constexpr int FhDuRowOf(fhdu::u16 code) {
    for (int i = 0; i < kFhDuTableRows; ++i) {
        if (kFhDuTable[i].code == code) return i;
    }
    return -1;
}
constexpr bool FhDuCovers(const FhDuRow& row, int bit) {
    return (row.cover[bit / 32] >> (bit % 32) & 1) != 0;
}
