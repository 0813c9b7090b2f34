// Deconfigurable units (DUs): the kinds, the codes of the DU table, and the attributes of a DU
// entry, as the syndrome patterns' leaves name them and the DU evaluation uses them.
//
// DU code (u16): bits 8-15 the kind, bits 0-2 the first element index, bits 3-5 the second
// (1-3 CE1-CE3, 4-6 IOP1-IOP3, 0 none). In a pattern leaf the indexes are roles (1-3 CE roles,
// 4-6 IOP roles) that the syndrome-list entry's bindings turn into elements. DU entry (u32): the
// code in the low half, the attributes in the high half.
#pragma once

#include <cstdint>

namespace fhdu {
using u16 = std::uint16_t;
using u32 = std::uint32_t;
}  // namespace fhdu

// DU kinds (rows of the kind table, 1-32), with the names the pattern data uses.
struct FhDuKindName {
    fhdu::u16 kind;
    const char* name;
};
inline constexpr FhDuKindName kFhDuKinds[] = {
    {1, "CXII"},
    {2, "CXIC"},
    {3, "CXCI"},
    {4, "XUNIT"},
    {5, "XPROVIDER"},
    {6, "XREDIR"},
    {7, "XCEX"},
    {8, "PROVIDER"},
    {9, "REDIR"},
    {10, "CEX"},
    {11, "ZICX"},
    {12, "ETX"},
    {13, "CXB"},
    {14, "TX"},
    {15, "RX"},
    {16, "UNIT"},
    {17, "ZIC"},
    {18, "LOCAL_HW"},
    {19, "MEMORY"},
    {20, "PLATFORM"},
    {21, "USIOP"},
    {22, "USCE"},
    {23, "POWER"},
    {24, "CABLE"},
    {25, "CABLE_ID_CE"},
    {26, "CABLE_ID_IOP"},
    {27, "CXT"},
    {28, "TUPLE"},
    {29, "TPOWER"},
    {30, "XTUPLE"},
    {31, "TOS"},
    {32, "IOPOS"},
};
constexpr fhdu::u16 kFhDuKindCount = 32;

constexpr fhdu::u16 FhDuCode(fhdu::u16 kind, fhdu::u16 first, fhdu::u16 second) {
    return static_cast<fhdu::u16>(kind << 8 | (first & 7) | (second & 7) << 3);
}
constexpr fhdu::u16 FhDuKind(fhdu::u16 code) { return static_cast<fhdu::u16>(code >> 8); }
constexpr fhdu::u16 FhDuFirst(fhdu::u16 code) { return static_cast<fhdu::u16>(code & 7); }
constexpr fhdu::u16 FhDuSecond(fhdu::u16 code) { return static_cast<fhdu::u16>(code >> 3 & 7); }

// Any unit: combined with another DU it gives the other; a list holding it alone is emptied by the
// pruning, so a pattern that ends in it blames nothing.
constexpr fhdu::u16 FH_DU_ANY = 0xFF00;

// The DU table's codes, in table order (row index = bit number in the cover sets).
constexpr USHORT FH_DU_UNIT_CE1 = 0x1001;
constexpr USHORT FH_DU_UNIT_CE2 = 0x1002;
constexpr USHORT FH_DU_UNIT_IOP1 = 0x1004;
constexpr USHORT FH_DU_UNIT_IOP2 = 0x1005;
constexpr USHORT FH_DU_LOCAL_HW_IOP1 = 0x1204;
constexpr USHORT FH_DU_LOCAL_HW_IOP2 = 0x1205;
constexpr USHORT FH_DU_MEMORY_CE1 = 0x1301;
constexpr USHORT FH_DU_MEMORY_CE2 = 0x1302;
constexpr USHORT FH_DU_PLATFORM_CE1 = 0x1401;
constexpr USHORT FH_DU_PLATFORM_CE2 = 0x1402;
constexpr USHORT FH_DU_CXT_IOP1_IOP2 = 0x1B2C;
constexpr USHORT FH_DU_CXB_IOP1_CE1 = 0x0D0C;
constexpr USHORT FH_DU_CXB_IOP1_CE2 = 0x0D14;
constexpr USHORT FH_DU_CXB_IOP2_CE1 = 0x0D0D;
constexpr USHORT FH_DU_CXB_IOP2_CE2 = 0x0D15;
constexpr USHORT FH_DU_ETX_IOP1 = 0x0C04;
constexpr USHORT FH_DU_ETX_IOP2 = 0x0C05;
constexpr USHORT FH_DU_CXII_IOP1_IOP2 = 0x012C;
constexpr USHORT FH_DU_CXIC_IOP1_CE1 = 0x020C;
constexpr USHORT FH_DU_CXIC_IOP1_CE2 = 0x0214;
constexpr USHORT FH_DU_CXIC_IOP2_CE1 = 0x020D;
constexpr USHORT FH_DU_CXIC_IOP2_CE2 = 0x0215;
constexpr USHORT FH_DU_CXCI_IOP1_CE1 = 0x030C;
constexpr USHORT FH_DU_CXCI_IOP1_CE2 = 0x0314;
constexpr USHORT FH_DU_CXCI_IOP2_CE1 = 0x030D;
constexpr USHORT FH_DU_CXCI_IOP2_CE2 = 0x0315;
constexpr USHORT FH_DU_TX_IOP1 = 0x0E04;
constexpr USHORT FH_DU_TX_IOP2 = 0x0E05;
constexpr USHORT FH_DU_TX_CE1 = 0x0E01;
constexpr USHORT FH_DU_TX_CE2 = 0x0E02;
constexpr USHORT FH_DU_RX_IOP1 = 0x0F04;
constexpr USHORT FH_DU_RX_IOP2 = 0x0F05;
constexpr USHORT FH_DU_RX_CE1 = 0x0F01;
constexpr USHORT FH_DU_RX_CE2 = 0x0F02;
constexpr USHORT FH_DU_ZIC_IOP1 = 0x1104;
constexpr USHORT FH_DU_ZIC_IOP2 = 0x1105;
constexpr USHORT FH_DU_ZIC_CE1 = 0x1101;
constexpr USHORT FH_DU_ZIC_CE2 = 0x1102;
constexpr USHORT FH_DU_POWER_IOP1 = 0x1704;
constexpr USHORT FH_DU_POWER_IOP2 = 0x1705;
constexpr USHORT FH_DU_POWER_CE1 = 0x1701;
constexpr USHORT FH_DU_POWER_CE2 = 0x1702;
constexpr USHORT FH_DU_CABLE_IOP1_CE1 = 0x180C;
constexpr USHORT FH_DU_CABLE_IOP1_CE2 = 0x1814;
constexpr USHORT FH_DU_CABLE_IOP2_CE1 = 0x180D;
constexpr USHORT FH_DU_CABLE_IOP2_CE2 = 0x1815;
constexpr USHORT FH_DU_TPOWER_IOP1 = 0x1D04;
constexpr USHORT FH_DU_TPOWER_IOP2 = 0x1D05;
constexpr USHORT FH_DU_PROVIDER_IOP1 = 0x0804;
constexpr USHORT FH_DU_PROVIDER_IOP2 = 0x0805;
constexpr USHORT FH_DU_XPROVIDER_IOP1_IOP2 = 0x052C;
constexpr USHORT FH_DU_REDIR_CE1 = 0x0901;
constexpr USHORT FH_DU_REDIR_CE2 = 0x0902;
constexpr USHORT FH_DU_XREDIR_CE1_CE2 = 0x0611;
constexpr USHORT FH_DU_ZICX_IOP1 = 0x0B04;
constexpr USHORT FH_DU_ZICX_IOP2 = 0x0B05;
constexpr USHORT FH_DU_CEX_CE1 = 0x0A01;
constexpr USHORT FH_DU_CEX_CE2 = 0x0A02;
constexpr USHORT FH_DU_XCEX_CE1_CE2 = 0x0711;
constexpr USHORT FH_DU_XUNIT_IOP1_IOP2 = 0x042C;
constexpr USHORT FH_DU_XUNIT_CE1_CE2 = 0x0411;
constexpr USHORT FH_DU_TUPLE_IOP1_CE1 = 0x1C0C;
constexpr USHORT FH_DU_TUPLE_IOP2_CE2 = 0x1C15;
constexpr USHORT FH_DU_XTUPLE_IOP1_CE2 = 0x1E14;
constexpr USHORT FH_DU_XTUPLE_IOP2_CE1 = 0x1E0D;
constexpr USHORT FH_DU_CABLE_ID_CE_IOP1_CE1 = 0x190C;
constexpr USHORT FH_DU_CABLE_ID_CE_IOP1_CE2 = 0x1914;
constexpr USHORT FH_DU_CABLE_ID_CE_IOP2_CE1 = 0x190D;
constexpr USHORT FH_DU_CABLE_ID_CE_IOP2_CE2 = 0x1915;
constexpr USHORT FH_DU_CABLE_ID_IOP_IOP1_CE1 = 0x1A0C;
constexpr USHORT FH_DU_CABLE_ID_IOP_IOP1_CE2 = 0x1A14;
constexpr USHORT FH_DU_CABLE_ID_IOP_IOP2_CE1 = 0x1A0D;
constexpr USHORT FH_DU_CABLE_ID_IOP_IOP2_CE2 = 0x1A15;
constexpr USHORT FH_DU_USIOP = 0x1500;
constexpr USHORT FH_DU_USCE = 0x1600;
constexpr USHORT FH_DU_TOS = 0x1F00;
constexpr USHORT FH_DU_IOPOS = 0x2000;
constexpr fhdu::u16 kFhDuTableRows = 77;
inline constexpr fhdu::u16 kFhDuTableCodes[kFhDuTableRows] = {
    FH_DU_UNIT_CE1,
    FH_DU_UNIT_CE2,
    FH_DU_UNIT_IOP1,
    FH_DU_UNIT_IOP2,
    FH_DU_LOCAL_HW_IOP1,
    FH_DU_LOCAL_HW_IOP2,
    FH_DU_MEMORY_CE1,
    FH_DU_MEMORY_CE2,
    FH_DU_PLATFORM_CE1,
    FH_DU_PLATFORM_CE2,
    FH_DU_CXT_IOP1_IOP2,
    FH_DU_CXB_IOP1_CE1,
    FH_DU_CXB_IOP1_CE2,
    FH_DU_CXB_IOP2_CE1,
    FH_DU_CXB_IOP2_CE2,
    FH_DU_ETX_IOP1,
    FH_DU_ETX_IOP2,
    FH_DU_CXII_IOP1_IOP2,
    FH_DU_CXIC_IOP1_CE1,
    FH_DU_CXIC_IOP1_CE2,
    FH_DU_CXIC_IOP2_CE1,
    FH_DU_CXIC_IOP2_CE2,
    FH_DU_CXCI_IOP1_CE1,
    FH_DU_CXCI_IOP1_CE2,
    FH_DU_CXCI_IOP2_CE1,
    FH_DU_CXCI_IOP2_CE2,
    FH_DU_TX_IOP1,
    FH_DU_TX_IOP2,
    FH_DU_TX_CE1,
    FH_DU_TX_CE2,
    FH_DU_RX_IOP1,
    FH_DU_RX_IOP2,
    FH_DU_RX_CE1,
    FH_DU_RX_CE2,
    FH_DU_ZIC_IOP1,
    FH_DU_ZIC_IOP2,
    FH_DU_ZIC_CE1,
    FH_DU_ZIC_CE2,
    FH_DU_POWER_IOP1,
    FH_DU_POWER_IOP2,
    FH_DU_POWER_CE1,
    FH_DU_POWER_CE2,
    FH_DU_CABLE_IOP1_CE1,
    FH_DU_CABLE_IOP1_CE2,
    FH_DU_CABLE_IOP2_CE1,
    FH_DU_CABLE_IOP2_CE2,
    FH_DU_TPOWER_IOP1,
    FH_DU_TPOWER_IOP2,
    FH_DU_PROVIDER_IOP1,
    FH_DU_PROVIDER_IOP2,
    FH_DU_XPROVIDER_IOP1_IOP2,
    FH_DU_REDIR_CE1,
    FH_DU_REDIR_CE2,
    FH_DU_XREDIR_CE1_CE2,
    FH_DU_ZICX_IOP1,
    FH_DU_ZICX_IOP2,
    FH_DU_CEX_CE1,
    FH_DU_CEX_CE2,
    FH_DU_XCEX_CE1_CE2,
    FH_DU_XUNIT_IOP1_IOP2,
    FH_DU_XUNIT_CE1_CE2,
    FH_DU_TUPLE_IOP1_CE1,
    FH_DU_TUPLE_IOP2_CE2,
    FH_DU_XTUPLE_IOP1_CE2,
    FH_DU_XTUPLE_IOP2_CE1,
    FH_DU_CABLE_ID_CE_IOP1_CE1,
    FH_DU_CABLE_ID_CE_IOP1_CE2,
    FH_DU_CABLE_ID_CE_IOP2_CE1,
    FH_DU_CABLE_ID_CE_IOP2_CE2,
    FH_DU_CABLE_ID_IOP_IOP1_CE1,
    FH_DU_CABLE_ID_IOP_IOP1_CE2,
    FH_DU_CABLE_ID_IOP_IOP2_CE1,
    FH_DU_CABLE_ID_IOP_IOP2_CE2,
    FH_DU_USIOP,
    FH_DU_USCE,
    FH_DU_TOS,
    FH_DU_IOPOS,
};

// DU entry attributes (the high half of an entry).
constexpr fhdu::u16 FH_DU_CONFIG_NO_CE_ONE_IOP = 0x80;
constexpr fhdu::u16 FH_DU_CONFIG_NO_CE_TWO_IOPS = 0x04;
constexpr fhdu::u16 FH_DU_CONFIG_ONE_CE_ONE_IOP = 0x40;
constexpr fhdu::u16 FH_DU_CONFIG_ONE_CE_TWO_IOPS = 0x20;
constexpr fhdu::u16 FH_DU_CONFIG_TWO_CES_ONE_IOP = 0x10;
constexpr fhdu::u16 FH_DU_CONFIG_TWO_CES_TWO_IOPS = 0x08;
constexpr fhdu::u16 FH_DU_CONFIG_ALL = 0xFC;
constexpr fhdu::u16 FH_DU_PREFERRED = 0x0200;
constexpr fhdu::u16 FH_DU_APPLIES = 0x0400;
constexpr fhdu::u16 FH_DU_APPLIES_NEWLY = 0x0800;
constexpr fhdu::u16 FH_DU_EXCLUSIVE = 0x1000;
// Preferred in every configuration: what a leaf's DU entries carry unless they say otherwise.
constexpr fhdu::u16 FH_DU_DEFAULT_ATTRIBUTES = FH_DU_PREFERRED | FH_DU_CONFIG_ALL;

constexpr bool FhDuInTable(fhdu::u16 code) {
    for (fhdu::u16 c : kFhDuTableCodes) {
        if (c == code) return true;
    }
    return false;
}
