// Syndrome analysis: the syndrome table, the pattern tree built into the monitor, the matching
// rules, the classification of descriptors on a simulated IOP, and the syndrome-list numbers the
// history file keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/ids.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhdu.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

FhIopConstants Iop(ULONG id) {
    FhIopConstants c{};
    EXPECT_TRUE(FhIopConstantsOf(id, c));
    return c;
}

const FhPatternTree& BuiltInTree() {
    static const FhPatternTree tree = [] {
        FhPatternTree t;
        EXPECT_TRUE(FhBuildPatternTree(kFhPatternWords, kFhPatternWordCount, t));
        return t;
    }();
    return tree;
}

// The leaf a pattern ends in: its node, or the leaf its first (end) branch leads to; null while the
// pattern cannot end yet.
const ULONG* EndingLeaf(const FhPatternTree& tree, const ULONG* node) {
    if (node == nullptr) return nullptr;
    if (node[0] & FH_PATTERN_LEAF) return node;
    if (node[0] == 0 || FhBranchId(node[1]) != 0) return nullptr;
    return tree.words + node[2];
}

std::vector<USHORT> LeafDus(const ULONG* leaf) {
    std::vector<USHORT> out;
    for (ULONG i = 0; i < (leaf[0] & ~FH_PATTERN_LEAF); ++i) out.push_back(static_cast<USHORT>(leaf[2 + i]));
    return out;
}

// ---- The syndrome table ------------------------------------------------------------------------------

TEST(SyndromeTable, NamesClassesLengthsAndCheckRoutines) {
    const FhSyndromeRow* t = FhSyndromeTable();
    struct Case {
        USHORT id;
        const char* name;
        ULONG cls;
        ULONG least;
        bool checked;
    };
    const Case cases[] = {
        {0, nullptr, 0, 0, false},
        {ZIC_GENERAL_PROTOCOL, "ZIC_GENERAL_PROTOCOL", 0x21, 496, true},
        {ZIC_FH_QUERY, "ZIC_FH_QUERY", 0x20, 472, true},
        {ZIC_COMPARE, "ZIC_COMPARE", 0, 636, true},
        {ZIC_HARDWARE_XOFF_TMO, "ZIC_HARDWARE_XOFF_TMO", 0x21, 0, true},
        {ZIC_PORT_TRANSITION_ERROR, "ZIC_PORT_TRANSITION_ERROR", 0x20, 0, true},
        {20, nullptr, 0, 0, false},
        {BIOS_CEXDRIVER_INITIALIZATION, "BIOS_CEXDRIVER_INITIALIZATION", 0, 12, true},
        {SYSERR_KIND_IGNORED, nullptr, 0, 0, false},
        {HAL_RESET, "HAL_RESET", 0x20, 12, true},
        {ETX_HEARTBEAT_TMO, "ETX_HEARTBEAT_TMO", 0x21, 0, true},
        {ZICX_UNRECOGNIZED_PACKET, "ZICX_UNRECOGNIZED_PACKET", 0x21, 16, false},
        {ZICX_INVALID_COMMAND, "ZICX_INVALID_COMMAND", 0, 80, true},
        {61, nullptr, 0, 0, false},
        {ZICX_OUT_OF_SEQUENCE_PKT, "ZICX_OUT_OF_SEQUENCE_PKT", 0x21, 80, true},
        {SYSERR_COMPARE_ERROR_DATA, nullptr, 0, 0, false},
        {CEX_TRUNCATION_ERROR, "CEX_TRUNCATION_ERROR", 0, 36, true},
        {CEX_RESPONSE_DATA_MISCOMPARE, "CEX_RESPONSE_DATA_MISCOMPARE", 0x20, 32, true},
        {CEX_NO_FLUSH_SCOREBOARD_SPACE, "CEX_NO_FLUSH_SCOREBOARD_SPACE", 0, 0, true},
        {CEX_ZIC_MALFUNCTION, "CEX_ZIC_MALFUNCTION", 0x20, 44, false},
        {CEX_BUGCHECK_NOTIFICATION, "CEX_BUGCHECK_NOTIFICATION", 0x20, 0, false},
        {CEX_CE_PLATFORM_ERROR, "CEX_CE_PLATFORM_ERROR", 0x20, 92, true},
        {CEX_CE_DEVICE_REMOVAL, "CEX_CE_DEVICE_REMOVAL", 0, 24, false},
        {257, nullptr, 0, 0, false},
        {FHERR_ENTRY, "FHERR_ENTRY", 0x22, 0, false},
        {FHERR_BOGUS_SYSERR, "FHERR_BOGUS_SYSERR", 0x21, 0, false},
        {291, nullptr, 0, 0, false},
        {FHERR_FREEZE_NO_FRQ_RECVD, "FHERR_FREEZE_NO_FRQ_RECVD", 0x20, 0, false},
        {FHERR_LATE_ECHO_ZIC_SYSERR, "FHERR_LATE_ECHO_ZIC_SYSERR", 0x21, 0, false},
        {FHERR_PROV_COMM_FAIL, "FHERR_PROV_COMM_FAIL", 0x21, 0, true},
        {FHERR_SYNDROME_SPACE_EXHAUSTED, "FHERR_SYNDROME_SPACE_EXHAUSTED", 0x21, 0, false},
        {FHERR_XPORT_RESPONSE_ERROR, "FHERR_XPORT_RESPONSE_ERROR", 0x22, 0, false},
        {FHERR_FORCE_LOCAL_IOP_SHUTDOWN, "FHERR_FORCE_LOCAL_IOP_SHUTDOWN", 0x21, 0, true},
        {FHERR_COMPARE_ERROR_DATA, "FHERR_COMPARE_ERROR_DATA", 0, 0, false},
        {FHERR_FREEZE_PATH_ERROR_FRL, "FHERR_FREEZE_PATH_ERROR_FRL", 0x21, 0, false},
    };
    for (const Case& c : cases) {
        const FhSyndromeRow& r = t[c.id];
        EXPECT_EQ(r.cls, c.cls) << c.id;
        EXPECT_EQ(r.leastDataBytes, c.least) << c.id;
        EXPECT_EQ(r.check != nullptr, c.checked) << c.id;
        if (c.name == nullptr) {
            EXPECT_EQ(r.name, nullptr) << c.id;
            EXPECT_EQ(r.wideName, nullptr) << c.id;
            continue;
        }
        ASSERT_NE(r.name, nullptr) << c.id;
        EXPECT_STREQ(r.name, c.name);
        EXPECT_EQ(std::u16string(r.wideName), std::u16string(c.name, c.name + std::strlen(c.name)));
    }
    // 61 kinds of SYSERR records, 8 Ethernet link faults, 104 errors of the fault handler; no row
    // is deferrable; a check routine's row has a name.
    int named = 0;
    for (ULONG id = 0; id < kFhErrorIds; ++id) {
        if (t[id].name != nullptr) ++named;
        EXPECT_EQ(t[id].cls & FH_CLASS_DEFERRABLE, 0u) << id;
        if (t[id].check != nullptr) {
            EXPECT_NE(t[id].name, nullptr) << id;
        }
    }
    EXPECT_EQ(named, 173);
    EXPECT_EQ(FhErrorName(kFhErrorIds), nullptr);

    EXPECT_STREQ(FhBogusReasonText(0), "Not Bogus");
    EXPECT_STREQ(FhBogusReasonText(FH_BOGUS_NOT_IN_TABLE), "Error not in syndrome table");
    EXPECT_STREQ(FhBogusReasonText(FH_BOGUS_OVIX3_ERROR_PATH), "OVIX3 error path");
    EXPECT_STREQ(FhBogusReasonText(FH_BOGUS_OVIX3_RECEIVE_PATH), "OVIX3 receive path");
    EXPECT_STREQ(FhBogusReasonText(34), "Max entry");
    EXPECT_EQ(FhBogusReasonText(35), nullptr);
}

// ---- The pattern tree ------------------------------------------------------------------------------------

// Walks every path of the tree from each root branch, collecting the roles the path binds, and
// checks each leaf it reaches: flags, DU codes of the DU table (or any unit), roles the path has
// bound and one assignment of roles to elements under which every DU of the leaf is a table row.
TEST(SyndromePatterns, EveryLeafNamesDusOfTheTableWithRolesThePathBinds) {
    const FhPatternTree& tree = BuiltInTree();
    const FhSyndromeRow* table = FhSyndromeTable();
    std::set<ULONG> leavesSeen;
    std::string failures;

    auto rolesOf = [](UCHAR rp, UCHAR ep, bool pairing, ULONG bound) {
        if (rp <= 15) {
            if (rp & 3) bound |= 1u << (rp & 3);
            if (rp >> 2 & 3) bound |= 1u << (3 + (rp >> 2 & 3));
        }
        bound |= ep & 0x76u;
        if (pairing) {
            for (ULONG r = 1; r <= 2; ++r) {
                if (bound & (1u << r | 1u << (r + 3))) bound |= 1u << r | 1u << (r + 3);
            }
        }
        return bound;
    };
    auto checkLeaf = [&](const ULONG* leaf, ULONG bound, const std::string& where) {
        const ULONG at = static_cast<ULONG>(leaf - tree.words);
        leavesSeen.insert(at);
        const ULONG n = leaf[0] & ~FH_PATTERN_LEAF;
        if (n == 0 || leaf[1] > 0xF) failures += where + ": leaf without DUs or with unknown flags\n";
        // Element assignments: CE roles 1, 2 to CE1, CE2 either way; IOP roles 4, 5 to IOP1, IOP2.
        bool someAssignmentFits = false;
        for (int a = 0; a < 4 && !someAssignmentFits; ++a) {
            const ULONG element[7] = {0, a & 1 ? 2u : 1u, a & 1 ? 1u : 2u, 0, a & 2 ? 5u : 4u, a & 2 ? 4u : 5u, 0};
            bool fits = true;
            for (ULONG i = 0; i < n; ++i) {
                const USHORT code = static_cast<USHORT>(leaf[2 + i]);
                if ((leaf[2 + i] >> 16 & FH_DU_CONFIG_ALL) == 0) fits = false;
                if (code == FH_DU_ANY) continue;
                ULONG e1 = element[FhDuFirst(code)];
                ULONG e2 = element[FhDuSecond(code)];
                if ((e1 >= 4) == (e2 >= 4) && e2 != 0 && e2 < e1) std::swap(e1, e2);  // lower index first
                fits = fits && FhDuInTable(FhDuCode(FhDuKind(code), static_cast<USHORT>(e1), static_cast<USHORT>(e2)));
            }
            someAssignmentFits = fits;
        }
        if (!someAssignmentFits) failures += where + ": DUs outside the DU table\n";
        for (ULONG i = 0; i < n; ++i) {
            const USHORT code = static_cast<USHORT>(leaf[2 + i]);
            if (code == FH_DU_ANY) continue;
            // The divergence of the twin CEs names the pair: the evaluation gives each CE role the
            // path leaves free the lowest present CE without a role.
            if (code == FH_DU_XUNIT_CE1_CE2) continue;
            for (USHORT r : {FhDuFirst(code), FhDuSecond(code)}) {
                if (r != 0 && (bound & (1u << r)) == 0) {
                    failures += where + ": role " + std::to_string(r) + " of DU " + std::to_string(code) + " unbound\n";
                }
            }
        }
    };
    // Depth-first over the nodes; patterns are a few steps long. A node may lead back to itself or
    // to a node before it (a pattern that takes any number of further records about what it has
    // found): such a node must be able to end there, so that its entry is evaluated by that leaf
    // and never by walking what lies below it. Each node is walked once for each set of roles
    // that reaches it.
    std::set<std::pair<ULONG, ULONG>> onPath, walked;
    std::function<void(ULONG, ULONG, bool, int, const std::string&)> walk = [&](ULONG offset, ULONG bound, bool pairing,
                                                                                 int depth, const std::string& where) {
        ASSERT_LT(offset, tree.wordCount) << where;
        ASSERT_LT(depth, 8) << where;
        const ULONG* node = tree.words + offset;
        const std::pair<ULONG, ULONG> state{offset, bound};
        if (onPath.count(state) != 0) {
            const bool ends = (node[0] & FH_PATTERN_LEAF) == 0 && node[0] > 0 && FhBranchId(node[1]) == 0;
            if (!ends) failures += where + ": a node on a cycle that cannot end there\n";
            return;
        }
        if (!walked.insert(state).second) return;
        onPath.insert(state);
        struct Leave {
            std::set<std::pair<ULONG, ULONG>>& path;
            std::pair<ULONG, ULONG> state;
            ~Leave() { path.erase(state); }
        } leave{onPath, state};
        if (node[0] & FH_PATTERN_LEAF) {
            ASSERT_LE(offset + 2 + (node[0] & ~FH_PATTERN_LEAF), tree.wordCount) << where;
            checkLeaf(node, bound, where);
            return;
        }
        ASSERT_GT(node[0], 0u) << where;
        ASSERT_LE(offset + 1 + 2 * node[0], tree.wordCount) << where;
        for (ULONG i = 0; i < node[0]; ++i) {
            const ULONG w = node[1 + 2 * i];
            const std::string step = where + " > " + std::to_string(FhBranchId(w));
            if (FhBranchId(w) == 0) {
                ASSERT_TRUE(tree.words[node[2 + 2 * i]] & FH_PATTERN_LEAF) << step;
            }
            walk(node[2 + 2 * i], rolesOf(FhBranchReceive(w), FhBranchError(w), pairing, bound), pairing, depth + 1,
                 step);
        }
    };
    const ULONG roots = tree.words[0];
    for (ULONG i = 0; i < roots; ++i) {
        const ULONG w = tree.words[1 + 2 * i];
        const USHORT id = FhBranchId(w);
        const ULONG cls = table[id].cls;
        ULONG bound = 0;
        if (cls & FH_CLASS_OWN_IOP) bound |= 1u << 4;
        if (cls & FH_CLASS_TUPLE) bound |= 1u << 1 | 1u << 4;
        ASSERT_NE(table[id].name, nullptr) << "root branch of an unnamed row " << id;
        walk(tree.words[2 + 2 * i], rolesOf(FhBranchReceive(w), FhBranchError(w), (cls & FH_CLASS_TUPLE) != 0, bound),
             (cls & FH_CLASS_TUPLE) != 0, 0, std::string(table[id].name));
    }
    EXPECT_EQ(failures, "");
    // No leaf is left unreachable.
    ULONG leaves = 0;
    for (ULONG at = 1 + 2 * roots; at < tree.wordCount;) {
        const ULONG head = tree.words[at];
        if (head & FH_PATTERN_LEAF) {
            ++leaves;
            EXPECT_TRUE(leavesSeen.count(at)) << "leaf at word " << at;
            at += 2 + (head & ~FH_PATTERN_LEAF);
        } else {
            at += 1 + 2 * head;
        }
    }
    EXPECT_EQ(leaves, leavesSeen.size());
}

// What an error path names, relative to the IOP that classifies: fixed CE bits, the own IOP, the
// other IOP, and the CE of the receive path.
struct Ep {
    USHORT ces = 0;
    bool own = false;
    bool peer = false;
    bool rpCe = false;
};
constexpr Ep E0{};
constexpr Ep C1{0x02};
constexpr Ep C2{0x04};
constexpr Ep CC{0x06};
constexpr Ep O{0, true};
constexpr Ep P{0, false, true};
constexpr Ep OP{0, true, true};
constexpr Ep SELF{0, false, false, true};

enum Rp : unsigned { OWN = 1, CE = 2, LINK = 4, PEER = 8, PEER0 = 16 };

struct Form {
    std::vector<USHORT> ids;
    unsigned rps;
    std::vector<Ep> eps;
};

Ep Plus(Ep a, Ep b) { return {static_cast<USHORT>(a.ces | b.ces), a.own || b.own, a.peer || b.peer, a.rpCe || b.rpCe}; }

std::vector<USHORT> Range(USHORT first, USHORT last) {
    std::vector<USHORT> v;
    for (USHORT i = first; i <= last; ++i) v.push_back(i);
    return v;
}

// Every error the fault handler can meet, in each form it arrives in: from the own IOP (its
// reports and its card's and transport's records), from a CE, bound to one of the own IOP's CE
// links, and from the peer IOP's entry message (over one of its CE links or not).
std::vector<Form> Forms() {
    std::vector<Form> f;
    const std::vector<USHORT> zic = Range(1, 19);
    f.push_back({zic, OWN, {E0, C1, C2, CC}});
    f.push_back({zic, CE | LINK, {E0, O, P, OP}});
    f.push_back({{56, 57, 63, 64, 65}, OWN, {E0, C1, C2, CC}});
    std::vector<USHORT> zicx = {58, 59, 60, 66, 67, 68, 69, 70, 71};
    f.push_back({zicx, OWN, {E0, C1, C2, CC}});
    f.push_back({zicx, PEER, {E0, C1, C2}});
    f.push_back({{FHERR_ZICX_RESPONSE_ERROR, FHERR_ZICX_RESPONSE_ERROR_NORMAL}, OWN | PEER, {E0, C1, C2}});
    f.push_back({Range(48, 55), OWN, {P}});
    std::vector<USHORT> ce = Range(128, 152);
    ce.insert(ce.end(), {32, 40, 42});
    f.push_back({ce, CE, {E0, O, P, OP}});
    f.push_back({{FHERR_CE_FATAL_CONDITION, FHERR_CEX_FATAL_CONDITION}, CE, {SELF}});
    f.push_back({{FHERR_FATAL_CE_MEMORY_ERROR, FHERR_FATAL_CE_PLATFORM_ERROR, FHERR_CEX_SB_MISMATCH}, CE,
                 {E0, O, P, OP}});
    f.push_back({{FHERR_XPORT_RESPONSE_ERROR}, CE, {O, P, OP}});
    f.push_back({{FHERR_CE_XOFF_TMO_FH_BLOCKED}, CE | LINK, {O, P, OP}});
    f.push_back({{FHERR_CF_CONFLICT}, OWN | LINK | CE, {E0}});
    f.push_back({{FHERR_CF_ERROR, FHERR_CF_ERROR_CHKSUM}, OWN | LINK | CE, {E0, O, P}});
    f.push_back({{FHERR_CF_TMO, FHERR_CF_TMOERR}, OWN | LINK,
                 {C1, C2, Plus(C1, O), Plus(C1, P), Plus(C2, O), Plus(C2, P)}});
    f.push_back({{FHERR_CF_TMO, FHERR_CF_TMOERR}, CE, {SELF, Plus(SELF, O), Plus(SELF, P)}});
    f.push_back({{FHERR_FREEZE_FRL_LATE}, OWN | LINK, {C1, C2, CC}});
    f.push_back({{FHERR_FREEZE_NO_FRL_RECVD}, OWN | LINK | CE, {C1, C2, CC}});
    f.push_back({{FHERR_FREEZE_NO_FRS_RECVD}, OWN | LINK | CE, {O, P, OP}});
    f.push_back({{FHERR_FREEZE_PATH_ERROR_FRL}, OWN, {Plus(C1, O), Plus(C2, P), Plus(C1, OP)}});
    f.push_back({{FHERR_FREEZE_PATH_ERROR_FRL}, LINK | CE, {Plus(SELF, O), Plus(SELF, P), Plus(SELF, OP)}});
    f.push_back({{FHERR_FREEZE_NO_FRQ_RECVD}, CE, {C1, C2, CC}});
    f.push_back({{FHERR_FREEZE_PATH_ERROR_FRS}, CE, {Plus(C1, O), Plus(C2, O), Plus(CC, O)}});
    f.push_back({{FHERR_FREEZE_NO_FRQ_RECVD_IOP, FHERR_FREEZE_MESSAGE_WAIT}, CE, {O, P, OP}});
    f.push_back({{FHERR_TUPLE_LINK_ERROR}, OWN | LINK | CE, {E0, C1, C2}});
    f.push_back({{FHERR_POWER_GONE, FHERR_CABLE_GONE, FHERR_SYSTEM_RESET}, OWN | CE | PEER0, {C1, C2, O, P}});
    // Reports: from the own IOP, and as the record of the peer's entry message (its own bit then
    // names the peer).
    for (USHORT id : {FHERR_FORCE_LOCAL_IOP_SHUTDOWN, FHERR_TH_CLIENT, FHERR_TH_SYSTEM, FHERR_IOP_HARDWARE_FAULT,
                      FHERR_INVALID_PACKET, FHERR_BAD_SWTACK_XRN, FHERR_NOP, FHERR_SWTACK_TMO_COMPLETED,
                      FHERR_SWTACK_TMO_FLUSH_REQUEST_LOST, FHERR_SWTACK_TMO_IO_PEND, FHERR_SWTACK_TMO_PATH_ERROR,
                      FHERR_SWTACK_TMO_REQUEST_LOST, FHERR_SWTACK_TMO_RESPONSE_LOST, FHERR_SWTACK_TMO_SWTACK_LOST,
                      FHERR_SWTACK_TMO_TMO, FHERR_SWTACK_TMO_UNKNOWN}) {
        f.push_back({{id}, OWN, {O}});
        f.push_back({{id}, PEER, {P}});
    }
    f.push_back({{FHERR_ZIC_XPORT_ERROR}, OWN, {O}});
    f.push_back({{FHERR_PROV_COMM_FAIL}, OWN | PEER, {O, P}});
    f.push_back({{FHERR_SWTACK_TMO_BOGUS, FHERR_ILLEGAL_MESSAGE_SOURCE, FHERR_UNKNOWN_IOP_CLIENT}, OWN | PEER, {E0}});
    f.push_back({{FHERR_SWTACK_TMO_FLUSH_RESP_WAITING}, OWN | PEER, {E0, O, P, OP}});
    f.push_back({{FHERR_SWTACK_TMO_RESPONSE_WAITING}, OWN | PEER, {O, P, OP}});
    f.push_back({{FHERR_ILLEGAL_MESSAGE}, OWN | PEER, {C1, C2, E0, O, P}});
    f.push_back({{FHERR_CE_COMM_FAIL, FHERR_CE_COMM_FAIL_DIRECTED}, OWN | PEER, {C1, C2, E0}});
    // The fault handlers' exchanges, their own results and the datagram exchange.
    f.push_back({{FHERR_ENTRY, FHERR_SYNC, FHERR_CALLOUT1, FHERR_CALLOUT2, FHERR_DU1, FHERR_DU2, FHERR_REMOVE_IOP,
                  FHERR_FH_COMMS_LATE, FHERR_PACKET_REJECTED, FHERR_DEFERRED_FHCTL},
                 OWN | LINK | PEER, {E0}});
    f.push_back({{FHERR_REMOVE_IOP}, OWN | LINK | PEER, {O, P}});
    f.push_back({{FHERR_FH_COMMS_OUT_OF_SYNC, FHERR_FH_COMMS_OUT_OF_SYNC_FATAL}, LINK | PEER, {E0, O, P}});
    f.push_back({{FHERR_DIRECTED_REMOVAL}, OWN, {O, P}});
    f.push_back({{FHERR_FH_COMMS_PROTOCOL_VIOLATION}, OWN, {E0, P}});
    f.push_back({{FHERR_OOB_EXCESSIVE_TRAFFIC}, OWN, {C1, C2, O, P}});
    f.push_back({{FHERR_DEFERRED_IOPCTL, FHERR_IOPCTL_REMOVE_CE, FHERR_IOPCTL_REMOVE_IOP}, OWN | CE,
                 {E0, C1, C2, O, P}});
    f.push_back({{FHERR_DEFERRED_SYSERR}, OWN | CE | LINK, {E0, C1, C2, CC, O, P, OP, Plus(C1, O), Plus(CC, OP)}});
    f.push_back({{FHERR_IOP_JOIN_REQUEST, FHERR_IOP_JOIN_RESPONSE}, OWN | PEER, {E0, O, P}});
    f.push_back({{FHERR_DPC_COMMS_CALLOUT, FHERR_DPC_COMMS_DU1, FHERR_DPC_COMMS_DU2, FHERR_DPC_COMMS_DU2_ACK,
                  FHERR_DPC_COMMS_DUPLICATE, FHERR_DPC_COMMS_SEQUENCE_ERROR, FHERR_DPC_COMMS_SUMMARY,
                  FHERR_DPC_COMMS_UNRECOGNIZED_PACKET},
                 OWN | PEER0, {E0, O, P}});
    return f;
}

struct Arrival {
    USHORT id, receivePath, errorPath;
};

std::vector<Arrival> Arrivals(const Form& form, const FhIopConstants& iop) {
    const USHORT own = static_cast<USHORT>(iop.ownReceivePath);
    const USHORT peer = static_cast<USHORT>(iop.iopNumber == 1 ? 8 : 4);
    std::vector<USHORT> rps;
    if (form.rps & OWN) rps.push_back(own);
    if (form.rps & CE) rps.insert(rps.end(), {1, 2});
    if (form.rps & LINK) rps.insert(rps.end(), {static_cast<USHORT>(own + 1), static_cast<USHORT>(own + 2)});
    if (form.rps & PEER) rps.insert(rps.end(), {peer, static_cast<USHORT>(peer + 1), static_cast<USHORT>(peer + 2)});
    if (form.rps & PEER0) rps.push_back(peer);
    std::vector<Arrival> out;
    for (USHORT id : form.ids) {
        for (USHORT rp : rps) {
            for (const Ep& e : form.eps) {
                USHORT ep = e.ces;
                if (e.own) ep |= iop.ownPathBit;
                if (e.peer) ep |= iop.peerPathBit;
                if (e.rpCe) ep |= static_cast<USHORT>(1u << (rp & 3));
                out.push_back({id, rp, ep});
            }
        }
    }
    return out;
}

// Every form of every error starts a pattern of its own id, on either IOP: none of them needs to
// be turned into a bogus descriptor to be analysed.
TEST(SyndromePatterns, EveryErrorInEachFormItArrivesInStartsAPatternOfItsOwn) {
    const FhPatternTree& tree = BuiltInTree();
    const FhSyndromeRow* table = FhSyndromeTable();
    std::set<USHORT> covered;
    for (ULONG iopId : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) {
        const FhIopConstants iop = Iop(iopId);
        for (const Form& form : Forms()) {
            for (const Arrival& a : Arrivals(form, iop)) {
                FhSyndromeEntry entry{};
                FhOpenSyndromeEntry(entry, table[a.id].cls, iop);
                EXPECT_TRUE(FhStartPattern(tree, a.id, a.receivePath, a.errorPath, entry))
                    << "IOP " << iopId << ": " << table[a.id].name << " receive path " << a.receivePath
                    << " error path 0x" << std::hex << a.errorPath;
                covered.insert(a.id);
            }
        }
    }
    // Every SYSERR kind the simulated card raises is among them.
    for (USHORT kind : {1, 2, 4, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19}) EXPECT_TRUE(covered.count(kind)) << kind;
}

// ---- Classification on a simulated IOP ------------------------------------------------------------------

class Classification : public montest::MonFixture {};

// A descriptor head for the classification.
struct Ed {
    UCHAR bytes[kFhEdHeadBytes + 8]{};
    Ed(USHORT id, USHORT rp, USHORT ep, UCHAR flags = 0) {
        wire::StoreU32(bytes, sizeof bytes);
        wire::StoreU16(bytes + 4, id);
        wire::StoreU16(bytes + 6, rp);
        wire::StoreU16(bytes + 8, ep);
        wire::StoreU32(bytes + 16, 8);
        bytes[21] = flags;
    }
    USHORT Id() const { return wire::LoadU16(bytes + 4); }
    USHORT Rp() const { return wire::LoadU16(bytes + 6); }
    USHORT EpBits() const { return wire::LoadU16(bytes + 8); }
    USHORT InitialId() const { return wire::LoadU16(bytes + 10); }
    USHORT InitialRp() const { return wire::LoadU16(bytes + 12); }
    USHORT InitialEp() const { return wire::LoadU16(bytes + 14); }
    UCHAR ListNumber() const { return bytes[20]; }
    USHORT Reason() const { return wire::LoadU16(bytes + 22); }
};

// The syndrome table without its check routines: classification alone (the routines have tests
// of their own).
std::vector<FhSyndromeRow> Unchecked() {
    std::vector<FhSyndromeRow> rows(FhSyndromeTable(), FhSyndromeTable() + kFhErrorIds);
    for (FhSyndromeRow& r : rows) r.check = nullptr;
    return rows;
}

void FreshList() {
    FhState& fh = Fh();
    fh.run.syndromeCount = 0;
    fh.run.urgent = false;
    fh.run.deferrable = false;
    std::memset(fh.run.summary, 0, sizeof fh.run.summary);
}

TEST_F(Classification, TableOfCases) {
    sim::Machine& iop = BootIop("IOP1", 17);
    const std::vector<FhSyndromeRow> rows = Unchecked();
    OnIop(iop, [&] {
        Fh().syndromeTable = rows.data();
        struct Case {
            const char* name;
            USHORT id, rp, ep;
            USHORT initialId;  // an initial id already there (0: none)
            USHORT expectId, expectRp, expectEp, expectReason;
            USHORT expectInitialId, expectInitialRp, expectInitialEp;
        };
        const Case cases[] = {
            {"a report of the own IOP keeps its id", FHERR_CE_COMM_FAIL, 4, 0x02, 0, FHERR_CE_COMM_FAIL, 4, 0x02, 0,
             FHERR_CE_COMM_FAIL, 4, 0x02},
            {"an error path naming IOP3", FHERR_PROV_COMM_FAIL, 4, 0x40, 0, FHERR_BOGUS_SYSERR, 4, 0x10, 12,
             FHERR_PROV_COMM_FAIL, 4, 0x40},
            {"a receive path through IOP3", ZIC_ACK_TMO, 13, 0x10, 0, FHERR_BOGUS_SYSERR, 4, 0x02, 13, ZIC_ACK_TMO, 13,
             0x10},
            {"a receive path from CE3", CEX_ZIC_MALFUNCTION, 3, 0x10, 0, FHERR_BOGUS_SYSERR, 4, 0x10, 13,
             CEX_ZIC_MALFUNCTION, 3, 0x10},
            {"an unnamed row from a CE", 20, 1, 0x10, 0, FHERR_BOGUS_SYSERR, 4, 0x02, 1, 20, 1, 0x10},
            {"an id past the table from the peer", 0x1234, 9, 0, 0, FHERR_BOGUS_SYSERR, 4, 0x22, 1, 0x1234, 9, 0},
            {"a known error with a path no pattern has", CEX_ZIC_MALFUNCTION, 2, 0x06, 0, FHERR_BOGUS_SYSERR, 4, 0x04,
             1, CEX_ZIC_MALFUNCTION, 2, 0x06},
            {"a ZIC error over the own CE link with no pattern", ZIC_CABLE_IDENT_ERROR, 6, 0x06, 0,
             FHERR_LATE_ECHO_ZIC_SYSERR, 6, 0, 0, ZIC_CABLE_IDENT_ERROR, 6, 0x06},
            {"a ZIC error over the peer's CE link with no pattern", ZIC_CABLE_IDENT_ERROR, 9, 0x06, 0,
             FHERR_BOGUS_SYSERR, 4, 0x22, 1, ZIC_CABLE_IDENT_ERROR, 9, 0x06},
            {"a rejection keeps its reason as initial id", FHERR_BOGUS_SYSERR, 4, 0x02, FHERR_OOB_BAD_DATA_CHECKSUM,
             FHERR_BOGUS_SYSERR, 4, 0x02, 0, FHERR_OOB_BAD_DATA_CHECKSUM, 0, 0},
            {"a peer's 277 naming no element", FHERR_BOGUS_SYSERR, 9, 0x80, 0, FHERR_BOGUS_SYSERR, 4, 0x22, 1,
             FHERR_BOGUS_SYSERR, 9, 0x80},
            {"a peer's 364 over its link", FHERR_SYNDROME_SPACE_EXHAUSTED, 10, 0x24, 0, FHERR_SYNDROME_SPACE_EXHAUSTED,
             10, 0x24, 0, FHERR_SYNDROME_SPACE_EXHAUSTED, 10, 0x24},
            {"a 277 over the own link naming every element", FHERR_BOGUS_SYSERR, 5, 0x36, 0, FHERR_BOGUS_SYSERR, 5,
             0x36, 0, FHERR_BOGUS_SYSERR, 5, 0x36},
        };
        for (const Case& c : cases) {
            FreshList();
            Ed ed(c.id, c.rp, c.ep);
            if (c.initialId != 0) wire::StoreU16(ed.bytes + 10, c.initialId);
            FhClassifyEd(ed.bytes, false);
            EXPECT_EQ(ed.Id(), c.expectId) << c.name;
            EXPECT_EQ(ed.Rp(), c.expectRp) << c.name;
            EXPECT_EQ(ed.EpBits(), c.expectEp) << c.name;
            if (c.expectId == FHERR_BOGUS_SYSERR) {
                EXPECT_EQ(ed.Reason(), c.expectReason) << c.name;
            }
            EXPECT_EQ(ed.InitialId(), c.expectInitialId) << c.name;
            EXPECT_EQ(ed.InitialRp(), c.expectInitialRp) << c.name;
            EXPECT_EQ(ed.InitialEp(), c.expectInitialEp) << c.name;
            EXPECT_EQ(ed.ListNumber(), 1) << c.name;
            EXPECT_TRUE(Fh().run.urgent) << c.name;  // every class above is urgent
            EXPECT_EQ(wire::LoadU16(Fh().run.summary + (150 - kFhSummaryBase)), c.expectEp) << c.name;
        }
        Fh().syndromeTable = FhSyndromeTable();
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Classification, ANewEntryBindsTheOwnIopAndTheOwnTuplesCe) {
    for (const auto& [name, id] : {std::pair{"IOP1", 17u}, std::pair{"IOP2", 18u}}) {
        sim::Machine& iop = BootIop(name, id);
        OnIop(iop, [&, id = id] {
            FhState& fh = Fh();
            const UCHAR ownIop = static_cast<UCHAR>(3 + fh.iop.iopNumber);
            const UCHAR ownCe = static_cast<UCHAR>(fh.iop.iopNumber);
            FreshList();
            // Class 0x21: the own IOP is role 4; the CE the report names takes role 1.
            Ed report(FHERR_CE_COMM_FAIL, static_cast<USHORT>(fh.iop.ownReceivePath), 0x04);
            FhClassifyEd(report.bytes, false);
            const FhSyndromeEntry& a = fh.syndromeList[0];
            EXPECT_EQ(a.marks, 0x21u);
            EXPECT_EQ(a.roleElement[4], ownIop) << id;
            EXPECT_EQ(a.elementRole[ownIop], 4) << id;
            EXPECT_EQ(a.roleElement[1], 2) << id;
            // Class 0x22: the own tuple's CE is role 1 and the pairing binds the own IOP to role 4;
            // a response error from the other CE about the other IOP binds roles 2 and 5 together.
            const USHORT otherCe = ownCe == 1 ? 2 : 1;
            Ed xport(FHERR_XPORT_RESPONSE_ERROR, otherCe, fh.iop.peerPathBit);
            FhClassifyEd(xport.bytes, false);
            EXPECT_EQ(xport.ListNumber(), 2);
            const FhSyndromeEntry& b = fh.syndromeList[1];
            EXPECT_EQ(b.marks, 0x22u);
            EXPECT_EQ(b.roleElement[1], ownCe) << id;
            EXPECT_EQ(b.roleElement[4], ownIop) << id;
            EXPECT_EQ(b.roleElement[2], otherCe) << id;
            EXPECT_EQ(b.roleElement[5], static_cast<UCHAR>(3 + otherCe)) << id;
            // Roles 3 and 6 are never bound.
            for (const FhSyndromeEntry* e : {&a, &b}) {
                EXPECT_EQ(e->roleElement[3], 0);
                EXPECT_EQ(e->roleElement[6], 0);
            }
        });
        EXPECT_FALSE(iop.LastBugCheck().has_value());
    }
}

// Error-path roles are bound greedily, and a failed branch leaves no binding behind.
TEST(SyndromeMatching, GreedyBindingAndUndo) {
    const FhIopConstants iop = Iop(ELEMENT_ID_IOP2);  // own IOP2: element 5 is role 4
    auto branch = [](USHORT id, UCHAR rp, UCHAR ep) { return std::vector<ULONG>{id | ULONG{rp} << 16 | ULONG{ep} << 24, 0}; };
    struct Case {
        const char* name;
        ULONG cls;
        UCHAR rpPattern, epPattern;
        USHORT rp, ep;
        bool match;
        std::vector<std::pair<int, int>> roles;  // role -> element after a match
    };
    const Case cases[] = {
        {"role 4 taken by the own IOP, role 5 by the other", 0x01, 0x04, 0x30, 8, 0x30, true, {{4, 5}, {5, 4}}},
        {"lowest role to lowest element", 0, 0, 0x06, 0, 0x06, true, {{1, 1}, {2, 2}}},
        {"an element left over", 0, 0, 0x02, 0, 0x06, false, {}},
        {"a role left over", 0, 0, 0x06, 0, 0x02, false, {}},
        {"kinds must agree", 0, 0, 0x02, 0, 0x10, false, {}},
        {"the own IOP already holds role 4", 0x01, 0, 0x10, 0, 0x10, false, {}},
        {"receive path bound first, error path must follow", 0, 0x01, 0x02, 2, 0x04, true, {{1, 2}}},
        {"receive path CE and error path other CE", 0, 0x01, 0x02, 2, 0x02, false, {}},
        {"receive path above 15 by equality", 0, 17, 0, 17, 0, true, {}},
        {"receive path above 15 unequal", 0, 17, 0, 18, 0, false, {}},
        {"receive path without IOP against an IOP pattern", 0, 0x05, 0, 1, 0, false, {}},
        {"bits naming no element", 0, 0, 0x02, 0, 0x03, false, {}},
    };
    for (const Case& c : cases) {
        FhSyndromeEntry entry{};
        FhOpenSyndromeEntry(entry, c.cls, iop);
        const FhSyndromeEntry before = entry;
        const std::vector<ULONG> b = branch(100, c.rpPattern, c.epPattern);
        EXPECT_EQ(FhMatchPatternNode(100, c.rp, c.ep, entry, b.data()), c.match) << c.name;
        if (!c.match) {
            EXPECT_EQ(std::memcmp(&entry, &before, sizeof entry), 0) << c.name;
            continue;
        }
        for (const auto& [role, element] : c.roles) {
            EXPECT_EQ(entry.roleElement[role], element) << c.name;
            EXPECT_EQ(entry.elementRole[element], role) << c.name;
        }
    }
    // An end branch (error id 0) takes no descriptor, not even one of id 0.
    FhSyndromeEntry entry{};
    const std::vector<ULONG> end = branch(0, 0, 0);
    EXPECT_FALSE(FhMatchPatternNode(0, 0, 0, entry, end.data()));
}

// The five examples: where each pattern ends and what its leaf blames.
TEST_F(Classification, TheExamplePatterns) {
    sim::Machine& iop = BootIop("IOP1", 17);
    const std::vector<FhSyndromeRow> rows = Unchecked();
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.syndromeTable = rows.data();
        const FhPatternTree& tree = fh.patterns;
        auto classify = [](USHORT id, USHORT rp, USHORT ep) {
            Ed ed(id, rp, ep);
            FhClassifyEd(ed.bytes, false);
            EXPECT_EQ(ed.Id(), id);
            return ed.ListNumber();
        };
        auto leafOf = [&](UCHAR listNumber) { return EndingLeaf(tree, fh.syndromeList[listNumber - 1].node); };

        // Two general protocol errors, the second over the link from CE2: one pattern, two steps.
        FreshList();
        EXPECT_EQ(classify(ZIC_GENERAL_PROTOCOL, 4, 0x02), 1);
        const ULONG* one = leafOf(1);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(LeafDus(one), (std::vector<USHORT>{FhDuCode(3, 4, 1)}));  // CXCI of roles 4 and 1
        EXPECT_EQ(classify(ZIC_GENERAL_PROTOCOL, 6, 0x02), 1);
        const ULONG* two = leafOf(1);
        ASSERT_NE(two, nullptr);
        EXPECT_NE(two, one);
        EXPECT_EQ(classify(ZIC_GENERAL_PROTOCOL, 4, 0x02), 2);  // a third starts a pattern of its own

        // A lost heartbeat ends at once: flags 0x6, UNIT of role 5 and CXII of roles 4 and 5.
        FreshList();
        EXPECT_EQ(classify(ETX_HEARTBEAT_TMO, 4, 0x20), 1);
        ASSERT_TRUE(fh.syndromeList[0].node[0] & FH_PATTERN_LEAF);
        EXPECT_EQ(fh.syndromeList[0].node[1], 0x6u);
        EXPECT_EQ(LeafDus(fh.syndromeList[0].node), (std::vector<USHORT>{FH_DU_UNIT_IOP2, FH_DU_CXII_IOP1_IOP2}));
        EXPECT_EQ(fh.syndromeList[0].node[2] >> 16, FH_DU_DEFAULT_ATTRIBUTES);
        EXPECT_EQ(fh.syndromeList[0].roleElement[5], 5);

        // Power gone of the CE of role 1: flags 0x5, POWER of role 1.
        FreshList();
        EXPECT_EQ(classify(FHERR_POWER_GONE, 4, 0x02), 1);
        EXPECT_EQ(fh.syndromeList[0].node[1], 0x5u);
        EXPECT_EQ(LeafDus(fh.syndromeList[0].node), (std::vector<USHORT>{FH_DU_POWER_CE1}));

        // A compare time-out comes from the CE whose copy did not come and names it. Found by
        // this IOP's card alone (the CE and this IOP in its path): this IOP's way in from that
        // CE, an IOP-CE path error; the two IOPs' ways in combine into the CE's transmitter when
        // both cards found it. Found by both in one record (the CE alone): the transmitter at
        // once. A compare error names no CE: both CEs, for the callout's rules to choose between.
        for (USHORT ce : {1, 2}) {
            FreshList();
            EXPECT_EQ(classify(FHERR_CF_TMO, ce, static_cast<USHORT>(1u << ce | 0x10)), 1);
            EXPECT_EQ(fh.syndromeList[0].node[1], 0x8u);
            EXPECT_EQ(LeafDus(fh.syndromeList[0].node), (std::vector<USHORT>{FhDuCode(3, 4, 1)}));
            EXPECT_EQ(fh.syndromeList[0].roleElement[1], ce);
            EXPECT_EQ(fh.syndromeList[0].roleElement[4], 4);
            FreshList();
            EXPECT_EQ(classify(FHERR_CF_TMO, ce, static_cast<USHORT>(1u << ce)), 1);
            EXPECT_EQ(fh.syndromeList[0].node[1], 0x4u);
            EXPECT_EQ(LeafDus(fh.syndromeList[0].node), (std::vector<USHORT>{FH_DU_TX_CE1}));
            EXPECT_EQ(fh.syndromeList[0].roleElement[1], ce);
            FreshList();
            EXPECT_EQ(classify(FHERR_CF_ERROR, ce, 0), 1);
            EXPECT_EQ(LeafDus(fh.syndromeList[0].node), (std::vector<USHORT>{FH_DU_XUNIT_CE1_CE2}));
        }

        // A fatal memory (platform) error of CE2, its HAL reset and CE1's freeze report naming
        // CE2, in either order: one pattern, ending in the same leaf at each step.
        for (USHORT fatal : {FHERR_FATAL_CE_MEMORY_ERROR, FHERR_FATAL_CE_PLATFORM_ERROR}) {
            const USHORT blamed = fatal == FHERR_FATAL_CE_MEMORY_ERROR ? FhDuCode(19, 1, 0) : FhDuCode(20, 1, 0);
            for (bool resetFirst : {true, false}) {
                FreshList();
                EXPECT_EQ(classify(fatal, 2, 0), 1);
                const ULONG* leaf = leafOf(1);
                ASSERT_NE(leaf, nullptr);
                EXPECT_EQ(leaf[1], 0u);
                EXPECT_EQ(LeafDus(leaf), (std::vector<USHORT>{blamed}));
                if (resetFirst) {
                    EXPECT_EQ(classify(HAL_RESET, 2, 0), 1);
                }
                EXPECT_EQ(classify(FHERR_FREEZE_NO_FRQ_RECVD, 1, 0x04), 1);
                EXPECT_EQ(LeafDus(leafOf(1)), (std::vector<USHORT>{blamed}));
                if (!resetFirst) {
                    EXPECT_EQ(classify(HAL_RESET, 2, 0), 1);
                }
                EXPECT_EQ(LeafDus(leafOf(1)), (std::vector<USHORT>{blamed}));
                EXPECT_EQ(fh.syndromeList[0].roleElement[1], 2);
                EXPECT_EQ(fh.syndromeList[0].roleElement[2], 1);
                EXPECT_EQ(fh.run.syndromeCount, 1u);
            }
        }
        fh.syndromeTable = FhSyndromeTable();
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Log-only descriptors stay out of the list; a full list takes 364 in its spare entry and then
// leaves descriptors unanalysed; a receive path past its count drops them.
TEST_F(Classification, LogOnlyFullListAndExcessivePaths) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FreshList();
        Ed logOnly(FHERR_CE_COMM_FAIL, 4, 0x02, FH_ED_LOG_ONLY);
        FhClassifyEd(logOnly.bytes, false);
        EXPECT_EQ(logOnly.ListNumber(), 0);
        EXPECT_EQ(fh.run.syndromeCount, 0u);
        EXPECT_FALSE(fh.run.urgent);

        const ULONG capacity = fh.syndromeCapacity;
        ASSERT_GT(capacity, 0u);
        for (ULONG i = 0; i < capacity; ++i) {
            Ed ed(FHERR_POWER_GONE, 4, 0x02, FH_ED_NOT_COUNTED);
            FhClassifyEd(ed.bytes, false);
            // The number is a byte: past 254 it stays 0xFE, never 0 ("none") or 0xFF ("full").
            EXPECT_EQ(ed.ListNumber(), std::min<ULONG>(i + 1, 0xFE));
        }
        Ed spare(FHERR_CE_COMM_FAIL, 4, 0x02, FH_ED_NOT_COUNTED);
        FhClassifyEd(spare.bytes, false);
        EXPECT_EQ(spare.Id(), FHERR_SYNDROME_SPACE_EXHAUSTED);
        EXPECT_EQ(spare.Rp(), 4);
        EXPECT_EQ(spare.EpBits(), 0);
        EXPECT_EQ(spare.InitialId(), FHERR_CE_COMM_FAIL);
        EXPECT_EQ(spare.ListNumber(), std::min<ULONG>(capacity + 1, 0xFE));
        EXPECT_EQ(fh.run.syndromeCount, capacity + 1);
        Ed after(FHERR_CE_COMM_FAIL, 4, 0x04, FH_ED_NOT_COUNTED);
        FhClassifyEd(after.bytes, false);
        EXPECT_EQ(after.ListNumber(), 0xFF);
        EXPECT_EQ(after.Id(), FHERR_CE_COMM_FAIL);

        FreshList();
        const ULONG limit = fh.params.MaxOobReceivePathCount;
        for (ULONG i = 0; i < limit; ++i) {
            Ed ed(CEX_ZIC_MALFUNCTION, 1, 0x10);
            FhClassifyEd(ed.bytes, false);
        }
        Ed excess(CEX_ZIC_MALFUNCTION, 1, 0x10);
        EXPECT_EQ(FhClassifyEd(excess.bytes, true), nullptr);
        EXPECT_EQ(excess.ListNumber(), 0);
        EXPECT_EQ(wire::LoadU32(fh.run.summary + (124 - kFhSummaryBase)), 1u << 1);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Whatever a CE or the peer sends, classification never stops the IOP: every error id (and ids
// past the table), every receive path and every error path ends in an entry of the list, keeping
// its id or turned into another by its check routine or into 277, 333 or 364.
TEST_F(Classification, NoDescriptorFromOutsideReachesTheStop) {
    sim::Machine& iop = BootIop("IOP2", 18);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        std::vector<USHORT> ids;
        for (USHORT id = 0; id < kFhErrorIds; ++id) ids.push_back(id);
        ids.insert(ids.end(), {383, 0x7FFF, 0xFFFF});
        std::vector<USHORT> rps;
        for (USHORT rp = 0; rp < 16; ++rp) rps.push_back(rp);
        rps.insert(rps.end(), {16, 18, 0xFFFF});
        std::vector<USHORT> eps;
        for (USHORT ep = 0; ep < 0x80; ep += 2) eps.push_back(ep);
        eps.insert(eps.end(), {0x01, 0x80, 0x8000, 0xFFFF});
        ULONG kept = 0;
        ULONG turned = 0;
        for (USHORT id : ids) {
            for (USHORT rp : rps) {
                for (USHORT ep : eps) {
                    fh.run.syndromeCount = 0;
                    fh.run.checks = FhCheckEvent{};
                    Ed ed(id, rp, ep, FH_ED_NOT_COUNTED);
                    FhClassifyEd(ed.bytes, false);
                    ASSERT_EQ(ed.ListNumber(), 1) << id << " " << rp << " " << ep;
                    if (ed.Id() == id) {
                        ++kept;
                    } else {
                        ++turned;
                    }
                }
            }
        }
        EXPECT_GT(kept, 0u);
        EXPECT_GT(turned, 0u);
    }, 10 * sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The stop is kept for a tree that is wrong: one without the catch-all patterns.
TEST_F(Classification, ATreeWithoutCatchAllsStopsTheIop) {
    sim::Machine& iop = BootIop("IOP1", 17);
    // One root branch: 351 received by the own IOP naming role 5, ending in a leaf.
    static const ULONG words[] = {1, FHERR_PROV_COMM_FAIL | 0x04u << 16 | 0x20u << 24, 3, FH_PATTERN_LEAF + 1, 0,
                                  FH_DU_ANY | ULONG{FH_DU_DEFAULT_ATTRIBUTES} << 16};
    OnIop(iop, [&] {
        FhState& fh = Fh();
        ASSERT_TRUE(FhBuildPatternTree(words, sizeof words / sizeof words[0], fh.patterns));
        FreshList();
        Ed ok(FHERR_PROV_COMM_FAIL, 4, 0x20);
        FhClassifyEd(ok.bytes, false);
        EXPECT_EQ(ok.ListNumber(), 1);
        // Naming IOP3 makes it 277, which this tree has no pattern for.
        Ed ovix3(FHERR_PROV_COMM_FAIL, 4, 0x40);
        FhClassifyEd(ovix3.bytes, false);
        ADD_FAILURE() << "not stopped";
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00012u);
}

// ---- The history file --------------------------------------------------------------------------------

TEST_F(Classification, ReportsLeaveTheirSyndromeListNumbersInTheHistoryFile) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "LOG FILE KB", 256);
    });
    OnIop(iop, [&] { FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0xC7EC0010, 0); });
    // The event blames the link between IOP1 and CE1, a kind marked for recheck: it is written
    // after the recheck, and a report made before then would join it.
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    // A provider naming IOP 19 is made bogus (reason 12) and keeps its first id.
    OnIop(iop, [&] { VlxFh_ProviderCommFailureEx(7, ELEMENT_ID_IOP3, 0xC0000001, 0, 0); });
    ASSERT_TRUE(UntilEventsWritten(iop, 2));
    const auto f = montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 2u);
    struct Seen {
        USHORT id, initialId;
        UCHAR listNumber;
        USHORT reason;
    };
    auto seen = [](const montest::HrlRecordSeen& r) {
        std::vector<Seen> out;
        for (std::size_t d = 0; d < r.data.size(); d += wire::LoadU32(&r.data[d])) {
            out.push_back({wire::LoadU16(&r.data[d + 4]), wire::LoadU16(&r.data[d + 10]), r.data[d + 20],
                           wire::LoadU16(&r.data[d + 22])});
        }
        return out;
    };
    const std::vector<Seen> first = seen(f.records[0]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].id, FHERR_CE_COMM_FAIL);
    EXPECT_EQ(first[0].listNumber, 1);
    EXPECT_EQ(first[1].id, FHERR_FAULT_CONTEXT);
    EXPECT_EQ(first[1].listNumber, 0);
    const std::vector<Seen> second = seen(f.records[1]);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].id, FHERR_BOGUS_SYSERR);
    EXPECT_EQ(second[0].initialId, FHERR_PROV_COMM_FAIL);
    EXPECT_EQ(second[0].reason, FH_BOGUS_OVIX3_ERROR_PATH);
    EXPECT_EQ(second[0].listNumber, 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
