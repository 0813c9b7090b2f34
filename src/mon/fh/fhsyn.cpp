// Syndrome analysis: the syndrome table, the classification of error descriptors and the matching
// of descriptors against the syndrome-pattern tree (fhpatterns.txt).
//
// Everything here runs inside the state machine with every processor held; nothing allocates,
// waits or takes a lock.
#include <array>
#include <cstring>

#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"

namespace {

[[noreturn]] void Fatal() { KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR)); }

struct IdRange {
    USHORT first;
    USHORT last;
};

constexpr IdRange kUrgentOwnIop[] = {
    {1, 4},     {9, 11},    {13, 18},   {48, 57},   {63, 71},   {275, 275}, {277, 277}, {280, 281},
    {314, 314}, {318, 322}, {324, 324}, {326, 328}, {333, 333}, {336, 339}, {347, 347}, {351, 364},
    {366, 371}, {373, 373}, {375, 375}, {380, 382},
};
constexpr IdRange kUrgent[] = {
    {5, 5},     {8, 8},     {12, 12},   {19, 19},   {42, 42},   {129, 129}, {136, 137}, {139, 139},
    {145, 146}, {150, 151}, {279, 279}, {282, 282}, {285, 290}, {323, 323}, {350, 350}, {365, 365},
    {374, 374}, {376, 377}, {379, 379},
};
constexpr IdRange kUrgentTuple[] = {{259, 259}, {372, 372}};

struct LeastLength {
    IdRange ids;
    ULONG bytes;
};
constexpr LeastLength kLeastLengths[] = {
    {{1, 1}, 496},     {{2, 2}, 528},     {{3, 3}, 492},     {{4, 4}, 484},     {{5, 5}, 472},
    {{6, 8}, 636},     {{10, 13}, 472},   {{14, 15}, 504},   {{16, 16}, 524},   {{32, 32}, 12},
    {{40, 40}, 36},    {{42, 42}, 12},    {{56, 56}, 36},    {{57, 57}, 16},    {{58, 60}, 80},
    {{63, 63}, 36},    {{64, 64}, 12},    {{65, 65}, 20},    {{66, 70}, 48},    {{71, 71}, 80},
    {{128, 128}, 36},  {{129, 135}, 32},  {{136, 136}, 44},  {{137, 139}, 80},  {{140, 140}, 32},
    {{141, 141}, 52},  {{142, 142}, 36},  {{143, 143}, 52},  {{145, 145}, 44},  {{146, 147}, 16},
    {{148, 148}, 44},  {{149, 149}, 80},  {{151, 151}, 92},  {{152, 152}, 24},
};

// Rows with a check routine.
constexpr IdRange kChecked[] = {
    {1, 19},    {32, 32},   {40, 40},   {42, 42},   {48, 48},   {58, 60},   {66, 71},
    {128, 144}, {146, 149}, {151, 151}, {280, 281}, {351, 351}, {375, 375},
};

struct Table {
    std::array<FhSyndromeRow, kFhErrorIds> rows{};
};

Table BuildTable() {
    Table t;
    for (ULONG id = 0; id < kFhErrorIds; ++id) {
        t.rows[id].name = FhErrorName(id);
        t.rows[id].wideName = FhErrorNameW(id);
    }
    auto each = [&](const auto& ranges, auto&& apply) {
        for (const auto& r : ranges) {
            for (ULONG id = r.first; id <= r.last; ++id) apply(t.rows[id]);
        }
    };
    each(kUrgentOwnIop, [](FhSyndromeRow& r) { r.cls = FH_CLASS_URGENT | FH_CLASS_OWN_IOP; });
    each(kUrgent, [](FhSyndromeRow& r) { r.cls = FH_CLASS_URGENT; });
    each(kUrgentTuple, [](FhSyndromeRow& r) { r.cls = FH_CLASS_URGENT | FH_CLASS_TUPLE; });
    for (const IdRange& r : kChecked) {
        for (ULONG id = r.first; id <= r.last; ++id) t.rows[id].check = FhCheckRoutineOf(id);
    }
    for (const LeastLength& l : kLeastLengths) {
        for (ULONG id = l.ids.first; id <= l.ids.last; ++id) t.rows[id].leastDataBytes = l.bytes;
    }
    return t;
}

bool IsCeElement(ULONG e) { return e >= 1 && e <= 3; }

// Binds element e to role r, and with the tuple pairing CE n / role r to IOP n + 3 / role r + 3
// (and the reverse). False, with the entry possibly half changed, when a binding conflicts; the
// caller restores the entry.
bool Bind(FhSyndromeEntry& entry, ULONG e, ULONG r, bool pairing = true) {
    if (e == 0 || e > 6 || r == 0 || r > 6 || r == 3 || r == 6) return false;
    if (IsCeElement(e) != IsCeElement(r)) return false;
    if (entry.elementRole[e] != 0 && entry.elementRole[e] != r) return false;
    if (entry.roleElement[r] != 0 && entry.roleElement[r] != e) return false;
    const bool already = entry.elementRole[e] == r;
    entry.elementRole[e] = static_cast<UCHAR>(r);
    entry.roleElement[r] = static_cast<UCHAR>(e);
    if (already || !pairing || (entry.marks & FH_CLASS_TUPLE) == 0) return true;
    return IsCeElement(e) ? Bind(entry, e + 3, r + 3, false) : Bind(entry, e - 3, r - 3, false);
}

bool CanBind(const FhSyndromeEntry& entry, ULONG e, ULONG r) {
    FhSyndromeEntry trial = entry;
    return Bind(trial, e, r);
}

bool MatchReceivePath(FhSyndromeEntry& entry, UCHAR pattern, USHORT receivePath) {
    if (pattern > 15 || receivePath > 15) return pattern == receivePath;
    const ULONG ceRole = pattern & 3;
    const ULONG iopRole = pattern >> 2 & 3;
    const ULONG ce = receivePath & 3;
    const ULONG iop = receivePath >> 2 & 3;
    if ((ceRole == 0) != (ce == 0) || (iopRole == 0) != (iop == 0)) return false;
    if (ceRole != 0 && !Bind(entry, ce, ceRole)) return false;
    if (iopRole != 0 && !Bind(entry, 3 + iop, 3 + iopRole)) return false;
    return true;
}

// Every role of the pattern takes a distinct element of the path, lowest role first, each the
// lowest element that can take it; no role and no element may be left over.
bool MatchErrorPath(FhSyndromeEntry& entry, UCHAR pattern, USHORT errorPath) {
    ULONG left = errorPath;
    for (ULONG r = 1; r <= 6; ++r) {
        if ((pattern & (1u << r)) == 0) continue;
        ULONG taken = 0;
        for (ULONG e = 1; e <= 6 && taken == 0; ++e) {
            if ((left & (1u << e)) && CanBind(entry, e, r)) taken = e;
        }
        if (taken == 0 || !Bind(entry, taken, r)) return false;
        left &= ~(1u << taken);
    }
    return left == 0 && (pattern & ~0x76u) == 0;
}

bool TryBranches(const FhPatternTree& tree, const ULONG* branch, ULONG count, USHORT id, USHORT receivePath,
                 USHORT errorPath, FhSyndromeEntry& entry) {
    for (ULONG i = 0; i < count; ++i, branch += 2) {
        if (FhMatchPatternNode(id, receivePath, errorPath, entry, branch)) {
            if (branch[1] >= tree.wordCount) Fatal();  // the tree is wrong
            entry.node = tree.words + branch[1];
            return true;
        }
    }
    return false;
}

// The element bits of a receive path's IOP and CE (IOP 1-2, CE 1-2).
USHORT ReceivePathBits(USHORT receivePath) {
    if (receivePath > 15) return 0;
    USHORT bits = 0;
    const ULONG iop = receivePath >> 2 & 3;
    const ULONG ce = receivePath & 3;
    if (iop == 1 || iop == 2) bits |= static_cast<USHORT>(1u << (3 + iop));
    if (ce == 1 || ce == 2) bits |= static_cast<USHORT>(1u << ce);
    return bits;
}

struct EdFields {
    USHORT id;
    USHORT receivePath;
    USHORT errorPath;
};

EdFields Fields(const UCHAR* ed) { return {wire::LoadU16(ed + 4), wire::LoadU16(ed + 6), wire::LoadU16(ed + 8)}; }

void MakeBogus(UCHAR* ed, USHORT reason, USHORT errorPath) {
    wire::StoreU16(ed + 4, FHERR_BOGUS_SYSERR);
    wire::StoreU16(ed + 6, static_cast<USHORT>(Fh().iop.ownReceivePath));
    wire::StoreU16(ed + 8, errorPath);
    wire::StoreU16(ed + 22, reason);
}

ULONG ClassOf(USHORT id) {
    const FhSyndromeRow* table = Fh().syndromeTable;
    return id < kFhErrorIds && table != nullptr ? table[id].cls : 0;
}

void Take(UCHAR* ed, ULONG index) {
    FhState& fh = Fh();
    // The number is a byte in which 0 means none and 0xFF a full list: entries past the 254th
    // (the list holds 348 by default) are all numbered 0xFE.
    ed[20] = static_cast<UCHAR>(index + 1 < 0xFE ? index + 1 : 0xFE);
    const ULONG marks = fh.syndromeList[index].marks;
    if (marks & FH_CLASS_DEFERRABLE) fh.run.deferrable = true;
    if (marks & FH_CLASS_URGENT) fh.run.urgent = true;
}

// Step 5: offers the descriptor to the entries, or opens a new one; a descriptor no pattern takes
// is turned into 333 or 277 and offered again. Each turn leaves paths the next turn's patterns
// hold, so three turns always suffice; a fourth means the tree is wrong.
void Place(UCHAR* ed) {
    FhState& fh = Fh();
    FhRunData& run = fh.run;
    if (fh.syndromeList == nullptr) return;  // before the fault handler has started
    for (int turn = 0; turn < 4; ++turn) {
        EdFields f = Fields(ed);
        for (ULONG i = 0; i < run.syndromeCount; ++i) {
            if (FhAdvancePattern(fh.patterns, f.id, f.receivePath, f.errorPath, fh.syndromeList[i])) {
                Take(ed, i);
                return;
            }
        }
        ULONG index = run.syndromeCount;
        if (index > fh.syndromeCapacity) {
            ed[20] = 0xFF;  // even the spare entry is used: left unanalysed
            return;
        }
        if (index == fh.syndromeCapacity) {
            wire::StoreU16(ed + 4, FHERR_SYNDROME_SPACE_EXHAUSTED);
            wire::StoreU16(ed + 6, static_cast<USHORT>(fh.iop.ownReceivePath));
            wire::StoreU16(ed + 8, 0);
            f = Fields(ed);
        }
        FhSyndromeEntry& entry = fh.syndromeList[index];
        FhOpenSyndromeEntry(entry, ClassOf(f.id), fh.iop);
        if (FhStartPattern(fh.patterns, f.id, f.receivePath, f.errorPath, entry)) {
            run.syndromeCount = index + 1;
            Take(ed, index);
            return;
        }
        const USHORT initialId = wire::LoadU16(ed + 10);
        const bool overOwnCeLink =
            f.receivePath < 16 && (fh.iop.ownCeLinkReceivePaths & (1u << f.receivePath)) != 0;
        if (initialId >= ZIC_GENERAL_PROTOCOL && initialId <= ZIC_PORT_TRANSITION_ERROR && overOwnCeLink &&
            f.id != FHERR_LATE_ECHO_ZIC_SYSERR && f.id != FHERR_BOGUS_SYSERR && f.id != FHERR_SYNDROME_SPACE_EXHAUSTED) {
            wire::StoreU16(ed + 4, FHERR_LATE_ECHO_ZIC_SYSERR);
            wire::StoreU16(ed + 8, 0);
            continue;
        }
        // Every 277 and 364 whose paths a pattern can bind has a catch-all pattern: none taking
        // it means the tree is wrong. Paths no pattern can bind (a peer's record may name any
        // bits) are rebuilt below like an unknown error.
        if ((f.id == FHERR_BOGUS_SYSERR || f.id == FHERR_SYNDROME_SPACE_EXHAUSTED) &&
            FhPathsBindable(f.receivePath, f.errorPath)) {
            DbgPrint("VLXMON: FH: no pattern takes error %u (receive path %u, error path 0x%02X)\n", f.id,
                     f.receivePath, f.errorPath);
            Fatal();
        }
        MakeBogus(ed, FH_BOGUS_NOT_IN_TABLE, ReceivePathBits(f.receivePath));
    }
    Fatal();
}

}  // namespace

const FhSyndromeRow* FhSyndromeTable() {
    static const Table table = BuildTable();
    return table.rows.data();
}

bool FhBuildPatternTree(const ULONG* words, ULONG wordCount, FhPatternTree& out) {
    out = FhPatternTree{};
    if (words == nullptr || wordCount == 0) return false;
    const ULONG roots = words[0];
    if (roots >= kFhErrorIds * 256 || 1 + 2ull * roots > wordCount) return false;
    out.words = words;
    out.wordCount = wordCount;
    ULONG next = 0;  // the next id whose first branch is not yet set
    for (ULONG i = 0; i < roots; ++i) {
        const ULONG id = FhBranchId(words[1 + 2 * i]);
        if (id == 0 || id >= kFhErrorIds || id + 1 < next || words[2 + 2 * i] >= wordCount) return false;
        while (next <= id) out.first[next++] = static_cast<USHORT>(i);
    }
    while (next <= kFhErrorIds) out.first[next++] = static_cast<USHORT>(roots);
    return true;
}

bool FhPathsBindable(USHORT receivePath, USHORT errorPath) {
    if (receivePath > 15 || (receivePath & 3) == 3 || (receivePath >> 2) == 3) return false;
    return (errorPath & ~0x36u) == 0;
}

void FhOpenSyndromeEntry(FhSyndromeEntry& entry, ULONG cls, const FhIopConstants& iop) {
    entry = FhSyndromeEntry{};
    entry.marks = cls;
    const ULONG ownIop = 3 + iop.iopNumber;
    if (cls & FH_CLASS_OWN_IOP) Bind(entry, ownIop, 4);
    if (cls & FH_CLASS_TUPLE) Bind(entry, iop.iopNumber, 1);  // CE1 on IOP 17, CE2 on IOP 18
}

bool FhBindRole(FhSyndromeEntry& entry, ULONG e, ULONG r) {
    FhSyndromeEntry trial = entry;
    if (!Bind(trial, e, r)) return false;
    entry = trial;
    return true;
}

bool FhMatchPatternNode(USHORT id, USHORT receivePath, USHORT errorPath, FhSyndromeEntry& entry,
                        const ULONG* branch) {
    const ULONG w = branch[0];
    if (FhBranchId(w) == 0 || FhBranchId(w) != id) return false;
    const FhSyndromeEntry before = entry;
    if (MatchReceivePath(entry, FhBranchReceive(w), receivePath) &&
        MatchErrorPath(entry, FhBranchError(w), errorPath)) {
        return true;
    }
    entry = before;
    return false;
}

bool FhStartPattern(const FhPatternTree& tree, USHORT id, USHORT receivePath, USHORT errorPath,
                    FhSyndromeEntry& entry) {
    if (tree.words == nullptr || id >= kFhErrorIds) return false;
    const ULONG first = tree.first[id];
    const ULONG end = tree.first[id + 1];
    return TryBranches(tree, tree.words + 1 + 2 * first, end - first, id, receivePath, errorPath, entry);
}

bool FhAdvancePattern(const FhPatternTree& tree, USHORT id, USHORT receivePath, USHORT errorPath,
                      FhSyndromeEntry& entry) {
    if (entry.node == nullptr) return false;
    const ULONG head = entry.node[0];
    if (head & FH_PATTERN_LEAF) return false;
    const ULONG at = static_cast<ULONG>(entry.node - tree.words);
    if (at + 1 + 2ull * head > tree.wordCount) Fatal();  // the tree is wrong
    return TryBranches(tree, entry.node + 1, head, id, receivePath, errorPath, entry);
}

UCHAR* FhClassifyEd(UCHAR* ed, bool log) {
    FhState& fh = Fh();
    const USHORT own = static_cast<USHORT>(fh.iop.ownReceivePath);

    // 1. The initial fields, unless they already hold what a bogus descriptor had before.
    EdFields f = Fields(ed);
    if (!(wire::LoadU16(ed + 10) != 0 && f.id == FHERR_BOGUS_SYSERR)) {
        wire::StoreU16(ed + 10, f.id);
        wire::StoreU16(ed + 12, f.receivePath);
        wire::StoreU16(ed + 14, f.errorPath);
    }

    // 2. The row's check routine; an id past the table has no row (and so no pattern).
    if (f.id < kFhErrorIds && fh.syndromeTable != nullptr && fh.syndromeTable[f.id].check != nullptr) {
        const USHORT bogusPath = static_cast<USHORT>(fh.syndromeTable[f.id].check(ed) & 0x7FFF);
        if (bogusPath != 0) {
            wire::StoreU16(ed + 4, FHERR_BOGUS_SYSERR);
            wire::StoreU16(ed + 6, own);
            wire::StoreU16(ed + 8, bogusPath);
        }
        f = Fields(ed);
    }

    // 3. The third-generation interconnect is not served: its receive paths and error paths.
    if (f.receivePath <= 15 && ((f.receivePath >> 2) == 3 || (f.receivePath & 3) == 3)) {
        const ULONG ce = f.receivePath & 3;
        MakeBogus(ed, FH_BOGUS_OVIX3_RECEIVE_PATH,
                  ce == 1 || ce == 2 ? static_cast<USHORT>(1u << ce) : fh.iop.ownPathBit);
        f = Fields(ed);
    }
    if (f.errorPath & 0x48) {
        USHORT bits = 0;
        const ULONG iop = f.receivePath <= 15 ? (f.receivePath >> 2 & 3) : 0;
        const ULONG ce = f.receivePath <= 15 ? (f.receivePath & 3) : 0;
        if (iop == 1 || iop == 2) {
            bits = static_cast<USHORT>(1u << (3 + iop));
        } else if (ce == 1 || ce == 2) {
            bits = static_cast<USHORT>(1u << ce);
        } else {
            bits = fh.iop.ownPathBit;
        }
        MakeBogus(ed, FH_BOGUS_OVIX3_ERROR_PATH, bits);
    }

    // 4. The receive-path count; beyond the limit the path is excessive and the descriptor dropped.
    if (!FhCountEd(ed)) return nullptr;

    // 5. The syndrome list.
    if ((ed[21] & FH_ED_LOG_ONLY) == 0) Place(ed);

    // 6. The event's error paths.
    UCHAR* paths = fh.run.summary + (150 - kFhSummaryBase);
    wire::StoreU16(paths, static_cast<USHORT>(wire::LoadU16(paths) | wire::LoadU16(ed + 8)));

    // 7.
    return FhLogEd(ed, log);
}
