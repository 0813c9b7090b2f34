// Evaluation of the syndrome list into the event's DU list: each entry's pattern leaf (or, for a
// pattern not yet complete, every leaf it could still reach) names DUs by role; the entry's role
// bindings turn them into elements, the configuration the system is in decides whether each
// applies, and the entries' DU sets are combined into their least common covers.
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/fh/fhcallout.h"

namespace {

// Nodes below a node: the built-in tree is a few levels deep; a walk this deep means it is wrong.
constexpr ULONG kMostTreeDepth = 64;

bool IsCe(ULONG e) { return e >= 1 && e <= 3; }

void RecordLeafFlags(FhEvaluation& ev, ULONG flags) {
    if ((flags & FH_LEAF_CE_SHUTDOWN) == 0) {
        ev.analysisFlags |= SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT | SYNFLAGS_NOT_CE_REMOVAL_EVENT;
    }
    if ((flags & (FH_LEAF_CE_SHUTDOWN | FH_LEAF_IOP_SHUTDOWN)) == 0) ev.analysisFlags |= SYNFLAGS_NOT_REMOVAL_EVENT;
    if ((flags & FH_LEAF_REMOVAL_LONG) == 0) ev.analysisFlags |= SYNFLAGS_NOT_REMOVAL_EVENT_LONG;
    if ((flags & FH_LEAF_IOP_SHUTDOWN) == 0) ev.analysisFlags |= SYNFLAGS_NOT_IOP_SHUTDOWN;
    if (flags & FH_LEAF_IOP_CE_PATH) ev.errorFlags |= SYSFLAGS_IOP_CE_PATH_ERROR;
}

// The applicability marks of a DU's attributes, or false when it applies in none of the classes.
bool Applicability(const FhEvaluation& ev, fhdu::u16 attributes, fhdu::u16& marks) {
    constexpr fhdu::u16 both = FH_DU_APPLIES | FH_DU_APPLIES_NEWLY;
    if (attributes & ev.c0) {
        marks = both;
    } else if (attributes & ev.c4) {
        marks = FH_DU_APPLIES_NEWLY;
    } else if (attributes & ev.c6) {
        marks = 0;
    } else if (attributes & ev.c2) {
        marks = both;
    } else {
        return false;
    }
    return true;
}

// A leaf DU's roles as elements: a bound role its element, an unbound one the lowest present
// element of its kind that has no role (and is not taken by the DU's other role). False when a
// role finds no element.
bool MapRoles(const FhEvaluation& ev, fhdu::u16 code, const FhSyndromeEntry& entry, fhdu::u16& mapped) {
    ULONG roles[2] = {FhDuFirst(code), FhDuSecond(code)};
    ULONG elements[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const ULONG r = roles[k];
        if (r == 0) continue;
        if (r > 6) return false;
        ULONG e = entry.roleElement[r];
        for (ULONG c = IsCe(r) ? 1 : 4; e == 0 && c <= (IsCe(r) ? 3u : 6u); ++c) {
            const bool free = (ev.present & (1u << c)) != 0 && entry.elementRole[c] == 0 && elements[0] != c;
            if (free) e = c;
        }
        if (e == 0) return false;
        elements[k] = e;
    }
    if (elements[0] != 0 && elements[1] != 0 && IsCe(elements[0]) == IsCe(elements[1]) && elements[0] > elements[1]) {
        const ULONG t = elements[0];
        elements[0] = elements[1];
        elements[1] = t;
    }
    mapped = FhDuCode(FhDuKind(code), static_cast<fhdu::u16>(elements[0]), static_cast<fhdu::u16>(elements[1]));
    return true;
}

// The node a branch leads to, or null when it points outside the tree.
const ULONG* Target(const FhPatternTree& tree, const ULONG* branch) {
    return branch[1] < tree.wordCount ? tree.words + branch[1] : nullptr;
}

// Whether a node's words lie within the tree.
bool NodeFits(const FhPatternTree& tree, const ULONG* node) {
    const ULONG at = static_cast<ULONG>(node - tree.words);
    const ULONG head = node[0];
    const ULONGLONG words = (head & FH_PATTERN_LEAF) ? 2ull + (head & ~FH_PATTERN_LEAF) : 1ull + 2ull * head;
    return at + words <= tree.wordCount;
}

// The DUs of every leaf at or below a node.
NTSTATUS AddLeavesBelow(FhEvaluation& ev, const ULONG* node, const FhSyndromeEntry& entry, FhDuList& set,
                        ULONG depth) {
    if (node == nullptr || depth > kMostTreeDepth || !NodeFits(*ev.tree, node)) {
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));  // the tree is wrong
    }
    if (node[0] & FH_PATTERN_LEAF) return FhAddLeafDus(ev, node, entry, set);
    for (ULONG b = 0; b < node[0]; ++b) {
        const NTSTATUS status = AddLeavesBelow(ev, Target(*ev.tree, node + 1 + 2 * b), entry, set, depth + 1);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

// Binds the present elements from `e` on that have no role, each to every free role of its kind
// it can take in turn; with all of them bound, the leaves below the node.
NTSTATUS Enumerate(FhEvaluation& ev, const ULONG* node, const FhSyndromeEntry& entry, FhDuList& set, ULONG e) {
    while (e <= 6 && ((ev.present & (1u << e)) == 0 || entry.elementRole[e] != 0)) ++e;
    if (e > 6) return AddLeavesBelow(ev, node, entry, set, 0);
    bool bound = false;
    const ULONG firstRole = IsCe(e) ? 1 : 4;
    for (ULONG r = firstRole; r < firstRole + 2; ++r) {
        if (entry.roleElement[r] != 0) continue;
        FhSyndromeEntry trial = entry;
        if (!FhBindRole(trial, e, r)) continue;
        bound = true;
        const NTSTATUS status = Enumerate(ev, node, trial, set, e + 1);
        if (status != STATUS_SUCCESS) return status;
    }
    // An element that can take no role leaves the others to be bound.
    return bound ? STATUS_SUCCESS : Enumerate(ev, node, entry, set, e + 1);
}

}  // namespace

NTSTATUS FhAddLeafDus(FhEvaluation& ev, const ULONG* leaf, const FhSyndromeEntry& entry, FhDuList& set) {
    const ULONG n = leaf[0] & ~FH_PATTERN_LEAF;
    RecordLeafFlags(ev, leaf[1]);
    for (ULONG i = 0; i < n; ++i) {
        const ULONG du = leaf[2 + i];
        const fhdu::u16 code = FhDuEntryCode(du);
        if (code == 0) continue;
        fhdu::u16 marks = 0;
        fhdu::u16 mapped = 0;
        if (!Applicability(ev, FhDuEntryAttributes(du), marks) || !MapRoles(ev, code, entry, mapped)) continue;
        const auto attributes = static_cast<fhdu::u16>(FhDuEntryAttributes(du) | marks);
        const NTSTATUS status = FhDuListAdd(set, FhDuEntry(mapped, attributes));
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FhEnumerateRoles(FhEvaluation& ev, const ULONG* node, const FhSyndromeEntry& entry, FhDuList& set) {
    ev.analysisFlags |= SYNFLAGS_SHORT_SYNDROME;
    return Enumerate(ev, node, entry, set, 1);
}

NTSTATUS FhEvaluateLeaf(FhEvaluation& ev, const FhSyndromeEntry& entry, FhDuList& set) {
    const ULONG* node = entry.node;
    if (node == nullptr) return STATUS_SUCCESS;  // an entry no pattern took
    if (!NodeFits(*ev.tree, node)) KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    if (node[0] & FH_PATTERN_LEAF) return FhAddLeafDus(ev, node, entry, set);
    if (node[0] >= 1 && FhBranchId(node[1]) == 0) {
        const ULONG* leaf = Target(*ev.tree, node + 1);
        if (leaf == nullptr || !NodeFits(*ev.tree, leaf) || (leaf[0] & FH_PATTERN_LEAF) == 0) {
            KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
        }
        return FhAddLeafDus(ev, leaf, entry, set);
    }
    return FhEnumerateRoles(ev, node, entry, set);
}

void FhEvaluateEntries(FhEvaluation& ev, const FhSyndromeEntry* entries, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        FhDuList set{};
        NTSTATUS status = FhEvaluateLeaf(ev, entries[i], set);
        // What was gathered before the set filled still counts.
        const NTSTATUS combined = FhCombineDuLists(ev.dus, set);
        if (status == STATUS_SUCCESS) status = combined;
        if (status != STATUS_SUCCESS) ev.errorFlags |= SYSFLAGS_CALLOUT_OVERFLOW;
    }
}

void FhEvaluatePatterns(FhDuList& dus, ULONG peerAnalysisFlags) {
    FhState& fh = Fh();
    UCHAR* ec = fh.run.errorContext;
    FhSnapshotElements();
    FhEvaluation ev;
    ev.tree = &fh.patterns;
    ev.present = wire::LoadU16(ec + kFhEcPresent);
    const ULONG active = wire::LoadU16(ec + kFhEcActive);
    const ULONG errorPaths = wire::LoadU16(fh.run.summary + (150 - kFhSummaryBase));
    const ULONG masks[4] = {0, errorPaths, wire::LoadU16(ec + kFhEcNewlyRemoved), wire::LoadU16(ec + kFhEcRemoved)};
    fhdu::u16* classes[4] = {&ev.c0, &ev.c2, &ev.c4, &ev.c6};
    for (int k = 0; k < 4; ++k) {
        if (FhConfigurationClasses(masks[k], ev.present, active, *classes[k]) != STATUS_SUCCESS) {
            KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));  // three CEs
        }
    }
    ev.analysisFlags = peerAnalysisFlags;
    FhEvaluateEntries(ev, fh.syndromeList, fh.syndromeList == nullptr ? 0 : fh.run.syndromeCount);
    dus = ev.dus;
    wire::StoreU32(ec + kFhEcAnalysisFlags, ev.analysisFlags);
    FhSetErrorFlags(ev.errorFlags);
}
