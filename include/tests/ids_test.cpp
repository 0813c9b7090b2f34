#include "include/ids.h"

#include <gtest/gtest.h>

namespace {

TEST(ElementId, Classification) {
    struct Case {
        ElementId id;
        bool ce, iop, ceIopLink, iopLink, tuple;
    };
    const Case cases[] = {
        {0, false, false, false, false, false},
        {1, true, false, false, false, false},
        {3, true, false, false, false, false},
        {4, false, false, false, false, false},  // all CEs: a group, not a CE
        {5, false, false, false, false, false},
        {16, false, false, false, false, false},
        {17, false, true, false, false, false},
        {19, false, true, false, false, false},
        {20, false, false, false, false, false},
        {0x1101, false, false, true, false, false},
        {0x1303, false, false, true, false, false},
        {0x1100, false, false, false, false, false},
        {0x1104, false, false, false, false, false},
        {0x1401, false, false, false, false, false},
        {0x1112, false, false, false, true, false},
        {0x1213, false, false, false, true, false},
        {0x1211, false, false, false, false, false},  // higher IOP first
        {0x1111, false, false, false, false, false},
        {0x2001, false, false, false, false, true},
        {0x2003, false, false, false, false, true},
        {0x2004, false, false, false, false, false},
        {0xFFFF, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ElementIsCe(c.id), c.ce) << std::hex << c.id;
        EXPECT_EQ(ElementIsIop(c.id), c.iop) << std::hex << c.id;
        EXPECT_EQ(ElementIsCeIopLink(c.id), c.ceIopLink) << std::hex << c.id;
        EXPECT_EQ(ElementIsIopLink(c.id), c.iopLink) << std::hex << c.id;
        EXPECT_EQ(ElementIsTuple(c.id), c.tuple) << std::hex << c.id;
    }
}

TEST(ElementId, LinksOfPairs) {
    EXPECT_EQ(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE1), 0x1101u);
    EXPECT_EQ(CeIopLinkId(ELEMENT_ID_IOP3, ELEMENT_ID_CE2), 0x1302u);
    EXPECT_EQ(CeIopLinkId(ELEMENT_ID_CE1, ELEMENT_ID_IOP1), 0u);  // arguments swapped
    EXPECT_EQ(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_ACTIVE_CES), 0u);

    EXPECT_EQ(IopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_IOP2), 0x1112u);
    EXPECT_EQ(IopLinkId(ELEMENT_ID_IOP3, ELEMENT_ID_IOP2), 0x1213u);
    EXPECT_EQ(IopLinkId(ELEMENT_ID_IOP2, ELEMENT_ID_IOP2), 0u);

    EXPECT_EQ(LinkIop(0x1203), ELEMENT_ID_IOP2);
    EXPECT_EQ(LinkCe(0x1203), ELEMENT_ID_CE3);
    EXPECT_EQ(LinkIop(0x1213), 0u);
}

TEST(ElementId, IopNumbersIndicesAndCeMasks) {
    EXPECT_EQ(IopNumber(ELEMENT_ID_IOP1), 1u);
    EXPECT_EQ(IopNumber(ELEMENT_ID_IOP3), 3u);
    EXPECT_EQ(IopIdFromNumber(2), ELEMENT_ID_IOP2);
    EXPECT_EQ(IopIndex(ELEMENT_ID_IOP2), 1u);
    EXPECT_EQ(CeMaskBit(ELEMENT_ID_CE1) | CeMaskBit(ELEMENT_ID_CE3), 0x5u);
    EXPECT_EQ(CeMaskBit(ELEMENT_ID_ACTIVE_CES), 0u);
    EXPECT_EQ(ProviderOfRedirector(CLIENT_ID_SCSI_REDIR), CLIENT_ID_SCSI_PROV);
    EXPECT_EQ(ProviderOfRedirector(CLIENT_ID_VIRTUAL_NETWORK_REDIR), CLIENT_ID_VIRTUAL_NETWORK_PROV);
    EXPECT_TRUE(ClientIdIsValid(254));
    EXPECT_FALSE(ClientIdIsValid(CLIENT_ID_INVALID));
}

}  // namespace
