// Deconfigurable units: the constant tables of DU kinds, FRUs and DUs.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "src/mon/fh/fhdutab.h"

namespace {

USHORT MirrorIndex(USHORT e) {
    switch (e) {
        case 1: return 2;
        case 2: return 1;
        case 4: return 5;
        case 5: return 4;
        default: return e;
    }
}

// The same unit on the other side: CE1<->CE2 and IOP1<->IOP2. A pair of elements of one kind is
// written lower index first, so the mirror of such a pair is put back in that order.
USHORT MirrorCode(USHORT code) {
    USHORT a = MirrorIndex(FhDuFirst(code));
    USHORT b = MirrorIndex(FhDuSecond(code));
    if (b != 0 && (a <= 3) == (b <= 3) && b < a) std::swap(a, b);
    return FhDuCode(FhDuKind(code), a, b);
}

ULONG MirrorCallout(ULONG c) {
    constexpr ULONG pairs[][2] = {{FH_CALLOUT_CE1, FH_CALLOUT_CE2},
                                  {FH_CALLOUT_IOP1, FH_CALLOUT_IOP2},
                                  {FH_CALLOUT_TUPLE1, FH_CALLOUT_TUPLE2},
                                  {FH_CALLOUT_LINK_IOP1_CE2, FH_CALLOUT_LINK_IOP2_CE1}};
    ULONG out = c;
    for (const auto& p : pairs) {
        out &= ~(p[0] | p[1]);
        if (c & p[0]) out |= p[1];
        if (c & p[1]) out |= p[0];
    }
    return out;
}

TEST(FhDuTables, RowsAreTheNamedCodesAndEachDuCoversItself) {
    for (int i = 0; i < kFhDuTableRows; ++i) {
        const FhDuRow& r = kFhDuTable[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.code, kFhDuTableCodes[i]);
        EXPECT_GE(FhDuKind(r.code), 1);
        EXPECT_LE(FhDuKind(r.code), kFhDuKindCount);
        EXPECT_TRUE(FhDuCovers(r, i));
        EXPECT_GE(FhFruIndex(r.fru), 1);
        EXPECT_LE(FhFruIndex(r.fru), kFhFruCount);
        EXPECT_NE(r.callout, 0u);
        // No cover bit beyond the table's last row.
        EXPECT_EQ(r.cover[2] >> (kFhDuTableRows - 64), 0u);
    }
    EXPECT_EQ(FhDuRowOf(FH_DU_ANY), -1);
    // Every kind the pattern data names has a row in the kind table, which ranks it.
    for (const FhDuKindName& k : kFhDuKinds) {
        EXPECT_GE(kFhDuKindTable[k.kind].preference, 1) << k.name;
    }
    // Every FRU index has its own event code.
    for (int i = 1; i <= kFhFruCount; ++i) {
        for (int j = i + 1; j <= kFhFruCount; ++j) EXPECT_NE(kFhFruTable[i].eventCode, kFhFruTable[j].eventCode);
    }
}

// A fault on one side of the system must be judged like the same fault on the other side: the
// table maps onto itself when CE1<->CE2 and IOP1<->IOP2 are swapped, codes, FRUs, callouts and
// cover sets alike.
TEST(FhDuTables, TableMapsOntoItselfUnderSideSwap) {
    for (int i = 0; i < kFhDuTableRows; ++i) {
        const FhDuRow& r = kFhDuTable[i];
        SCOPED_TRACE(::testing::Message() << "row " << i << " code 0x" << std::hex << r.code);
        const int m = FhDuRowOf(MirrorCode(r.code));
        ASSERT_GE(m, 0);
        const FhDuRow& mr = kFhDuTable[m];
        EXPECT_EQ(mr.fru, MirrorCode(r.fru));
        EXPECT_EQ(mr.callout, MirrorCallout(r.callout));
        for (int bit = 0; bit < kFhDuTableRows; ++bit) {
            const int mirrorBit = FhDuRowOf(MirrorCode(kFhDuTable[bit].code));
            EXPECT_EQ(FhDuCovers(r, bit), FhDuCovers(mr, mirrorBit)) << "cover bit " << bit;
        }
    }
}

// An Ethernet fault of IOP2 is explained by IOP2's ETX unit and by IOP2 itself, exactly as IOP1's
// is by IOP1's, so combined with another DU it still blames a unit.
TEST(FhDuTables, EtxIop2IsCoveredLikeEtxIop1) {
    const FhDuRow& etx1 = kFhDuTable[FhDuRowOf(FH_DU_ETX_IOP1)];
    const FhDuRow& etx2 = kFhDuTable[FhDuRowOf(FH_DU_ETX_IOP2)];
    EXPECT_TRUE(FhDuCovers(etx1, FhDuRowOf(FH_DU_UNIT_IOP1)));
    EXPECT_TRUE(FhDuCovers(etx2, FhDuRowOf(FH_DU_UNIT_IOP2)));
    EXPECT_TRUE(FhDuCovers(etx2, FhDuRowOf(FH_DU_POWER_IOP2)));
    EXPECT_FALSE(FhDuCovers(etx2, FhDuRowOf(FH_DU_UNIT_IOP1)));
    const ULONG expected[3] = {0x00010008, 0x40008080, 0x00001001};
    EXPECT_EQ(std::memcmp(etx2.cover, expected, sizeof expected), 0);
}

}  // namespace
