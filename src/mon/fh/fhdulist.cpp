/*
 * Works out which units can explain a fault by intersecting the cover sets of the DU table, then
 * narrows the resulting list. FhCombineDus reduces one pair of DUs to their narrowest common
 * explanations, and FhCombineDuLists applies it across two lists. Filtering and pruning then
 * shrink a list in place, using callouts expanded to element bits to see which DUs overlap.
 * FhConfirmDuList combines again with recorded DUs and accepts the result only if no wanted
 * element is lost. Nothing is kept between calls: all state is in the caller's lists and flags.
 */
#include "src/mon/fh/fhdulist.h"

#include <bit>

namespace {

// A code outside the table yields callout 0, which adds no element to a union and counts as nested
// in every other callout.
ULONG CalloutOf(ULONG entry) {
    const int row = FhDuRowOf(FhDuEntryCode(entry));
    return row < 0 ? 0 : kFhDuTable[row].callout;
}

constexpr ULONG kCes = FH_CALLOUT_CE1 | FH_CALLOUT_CE2 | FH_CALLOUT_CE3;
constexpr ULONG kIops = FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2 | FH_CALLOUT_IOP3;
// Every bit above the six element bits, so a callout that meets this mask is a tuple, a cross link
// or an all-CEs or all-IOPs group.
constexpr ULONG kGroups = ~(kCes | kIops);

}  // namespace

NTSTATUS FhDuListAdd(FhDuList& list, ULONG entry) {
    for (ULONG i = 0; i < list.count; ++i) {
        if (FhDuEntryCode(list.entries[i]) == FhDuEntryCode(entry)) {
            // The codes are equal here, so ORing the whole entry changes only the attribute half.
            list.entries[i] |= entry;
            return STATUS_SUCCESS;
        }
    }
    // Checked after the search, so a repeated code still merges into a full list.
    if (list.count >= FH_MAX_CALLOUT_LIST) return STATUS_VLX_BUFFER_TOO_SMALL;
    list.entries[list.count++] = entry;
    return STATUS_SUCCESS;
}

// The combined entry carries the attributes of both, as a repeated code does.
NTSTATUS FhCombineDus(ULONG x, ULONG y, FhDuList& out) {
    const fhdu::u16 cx = FhDuEntryCode(x);
    const fhdu::u16 cy = FhDuEntryCode(y);
    const ULONG attributes = (x | y) & 0xFFFF0000u;
    if (cx == FH_DU_ANY) return FhDuListAdd(out, y | attributes);
    if (cy == FH_DU_ANY || cx == cy) return FhDuListAdd(out, x | attributes);
    const int rx = FhDuRowOf(cx);
    const int ry = FhDuRowOf(cy);
    if (rx < 0 || ry < 0) return STATUS_SUCCESS;  // a code outside the table explains nothing else
    // Row x covering y means y is the broader unit and already explains both: MEMORY CE1 with UNIT
    // CE1 gives UNIT CE1.
    if (FhDuCovers(kFhDuTable[rx], ry)) return FhDuListAdd(out, cy | attributes);
    if (FhDuCovers(kFhDuTable[ry], rx)) return FhDuListAdd(out, cx | attributes);
    ULONG both[3];
    for (int w = 0; w < 3; ++w) both[w] = kFhDuTable[rx].cover[w] & kFhDuTable[ry].cover[w];
    auto inBoth = [&](int bit) { return (both[bit / 32] >> (bit % 32) & 1) != 0; };
    // Keeps only the narrowest common covers: d is dropped when another common DU e has d in its
    // own cover set. UNIT CE1 and UNIT IOP1 share rows 46, 61 and 76; row 61 (TUPLE IOP1 CE1)
    // covers the other two, so it alone is added. Without any common cover, nothing is added.
    for (int d = 0; d < kFhDuTableRows; ++d) {
        if (!inBoth(d)) continue;
        bool coversAnother = false;
        for (int e = 0; e < kFhDuTableRows && !coversAnother; ++e) {
            coversAnother = e != d && inBoth(e) && FhDuCovers(kFhDuTable[e], d);
        }
        if (coversAnother) continue;
        const NTSTATUS status = FhDuListAdd(out, kFhDuTable[d].code | attributes);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FhCombineDuLists(FhDuList& destination, const FhDuList& entries) {
    if (destination.count == 0) {
        for (ULONG i = 0; i < entries.count; ++i) {
            const NTSTATUS status = FhDuListAdd(destination, entries.entries[i]);
            if (status != STATUS_SUCCESS) return status;
        }
        return STATUS_SUCCESS;
    }
    // Gathered apart because the destination is read again for each new entry.
    FhDuList combined{};
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < entries.count && status == STATUS_SUCCESS; ++i) {
        for (ULONG j = 0; j < destination.count && status == STATUS_SUCCESS; ++j) {
            status = FhCombineDus(entries.entries[i], destination.entries[j], combined);
        }
    }
    destination = combined;
    return status;
}

ULONG FhCalloutElements(ULONG callout) {
    struct Group {
        ULONG bit;
        ULONG elements;
    };
    constexpr Group groups[] = {
        {FH_CALLOUT_TUPLE1, FH_CALLOUT_CE1 | FH_CALLOUT_IOP1},
        {FH_CALLOUT_TUPLE2, FH_CALLOUT_CE2 | FH_CALLOUT_IOP2},
        {FH_CALLOUT_TUPLE3, FH_CALLOUT_CE3 | FH_CALLOUT_IOP3},
        {FH_CALLOUT_LINK_IOP1_CE2, FH_CALLOUT_IOP1 | FH_CALLOUT_CE2},
        {FH_CALLOUT_LINK_IOP1_CE3, FH_CALLOUT_IOP1 | FH_CALLOUT_CE3},
        {FH_CALLOUT_LINK_IOP2_CE1, FH_CALLOUT_IOP2 | FH_CALLOUT_CE1},
        {FH_CALLOUT_LINK_IOP2_CE3, FH_CALLOUT_IOP2 | FH_CALLOUT_CE3},
        {FH_CALLOUT_LINK_IOP3_CE1, FH_CALLOUT_IOP3 | FH_CALLOUT_CE1},
        {FH_CALLOUT_LINK_IOP3_CE2, FH_CALLOUT_IOP3 | FH_CALLOUT_CE2},
        {FH_CALLOUT_ALL_CES, kCes},
        {FH_CALLOUT_ALL_IOPS, kIops},
    };
    // Element bits pass through and group bits are replaced by their members: CXT's 0x180 (tuples
    // 1 and 2) becomes 0x36.
    ULONG out = callout & (kCes | kIops);
    for (const Group& g : groups) {
        if (callout & g.bit) out |= g.elements;
    }
    return out;
}

void FhFilterDuList(FhDuList& list, bool& notRemovalLong, bool& notRemoval) {
    if (!notRemovalLong) return;
    // Both marks must be present when notRemoval is set, since the test below compares with the
    // full mask.
    const ULONG mask = ULONG{notRemoval ? static_cast<fhdu::u16>(FH_DU_APPLIES | FH_DU_APPLIES_NEWLY) : FH_DU_APPLIES}
                       << 16;
    FhDuList kept{};
    for (ULONG i = 0; i < list.count; ++i) {
        if ((list.entries[i] & mask) == mask) kept.entries[kept.count++] = list.entries[i];
    }
    if (kept.count == 0) {
        notRemovalLong = true;
        notRemoval = true;
        return;
    }
    list = kept;
}

namespace {

// The predicate receives an index into the unchanged list; survivors are copied back only at the
// end, in their old order.
template <typename Keep>
void KeepOnly(FhDuList& list, Keep keep) {
    FhDuList kept{};
    for (ULONG i = 0; i < list.count; ++i) {
        if (keep(i)) kept.entries[kept.count++] = list.entries[i];
    }
    list = kept;
}

// Lower wins. The level dominates and the preferred attribute only breaks ties: level 3 gives 6
// when preferred and 7 otherwise, still below level 4's 8. The kind must be a row of the kind
// table.
ULONG PreferenceKey(ULONG entry) {
    const ULONG level = kFhDuKindTable[FhDuKind(FhDuEntryCode(entry))].preference;
    return level * 2 + ((FhDuEntryAttributes(entry) & FH_DU_PREFERRED) ? 0 : 1);
}

// u is the union of the raw callouts, with groups not expanded, so a group never blocks itself
// through its own bit. The tuple 1 and 2 pair tolerates callouts on one side, but not on both.
bool GroupStays(ULONG callout, ULONG u, bool allCesWithCes) {
    const ULONG side1 = FH_CALLOUT_CE1 | FH_CALLOUT_IOP1;
    const ULONG side2 = FH_CALLOUT_CE2 | FH_CALLOUT_IOP2;
    const ULONG side3 = FH_CALLOUT_CE3 | FH_CALLOUT_IOP3;
    if (callout == FH_CALLOUT_ALL_CES) return allCesWithCes || (u & kCes) == 0;
    if (callout == FH_CALLOUT_ALL_IOPS) return u == FH_CALLOUT_ALL_IOPS;
    if (callout == (FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2)) return !((u & side1) && (u & side2));
    if (callout == (FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE3)) return (u & (side1 | side3)) == 0;
    if (callout == (FH_CALLOUT_TUPLE2 | FH_CALLOUT_TUPLE3)) return (u & (side2 | side3)) == 0;
    return (FhCalloutElements(callout) & u) == 0;
}

}  // namespace

void FhPruneDuList(FhDuList& list, bool allCesWithCes) {
    // Must come first: the any-unit code has kind 0xFF, which PreferenceKey could not look up.
    for (ULONG i = 0; i < list.count; ++i) {
        if (FhDuEntryCode(list.entries[i]) == FH_DU_ANY) {
            list.count = 0;
            return;
        }
    }
    bool anyExclusive = false;
    for (ULONG i = 0; i < list.count; ++i) anyExclusive |= (FhDuEntryAttributes(list.entries[i]) & FH_DU_EXCLUSIVE) != 0;
    if (anyExclusive) {
        KeepOnly(list, [&](ULONG i) { return (FhDuEntryAttributes(list.entries[i]) & FH_DU_EXCLUSIVE) != 0; });
    }
    // Nesting: every pair is judged on the list as it came in, so the order of the entries does
    // not matter.
    bool dropped[FH_MAX_CALLOUT_LIST] = {};
    for (ULONG i = 0; i < list.count; ++i) {
        for (ULONG j = i + 1; j < list.count; ++j) {
            const ULONG a = FhCalloutElements(CalloutOf(list.entries[i]));
            const ULONG b = FhCalloutElements(CalloutOf(list.entries[j]));
            // Only pairs where one element set contains the other compete. TUPLE IOP1 CE1 (0x12)
            // contains UNIT CE1 (0x2) and loses at level 7 against 3; equal keys keep both.
            if ((a & b) != a && (a & b) != b) continue;
            const ULONG ka = PreferenceKey(list.entries[i]);
            const ULONG kb = PreferenceKey(list.entries[j]);
            if (ka > kb) dropped[i] = true;
            if (kb > ka) dropped[j] = true;
        }
    }
    KeepOnly(list, [&](ULONG i) { return !dropped[i]; });
    // Built after the nesting step, so DUs dropped there no longer push out a group.
    ULONG u = 0;
    for (ULONG i = 0; i < list.count; ++i) u |= CalloutOf(list.entries[i]);
    KeepOnly(list, [&](ULONG i) {
        const ULONG callout = CalloutOf(list.entries[i]);
        return (callout & kGroups) == 0 || GroupStays(callout, u, allCesWithCes);
    });
    ULONG preferred = 0;
    for (ULONG i = 0; i < list.count; ++i) preferred += (FhDuEntryAttributes(list.entries[i]) & FH_DU_PREFERRED) ? 1 : 0;
    if (preferred != 0 && preferred != list.count) {
        KeepOnly(list, [&](ULONG i) { return (FhDuEntryAttributes(list.entries[i]) & FH_DU_PREFERRED) != 0; });
    }
}

NTSTATUS FhConfigurationClasses(ULONG mask, ULONG present, ULONG active, fhdu::u16& classes) {
    const ULONG all = mask | present;
    const int ces = std::popcount(all & kCes);
    const int iops = std::popcount(all & kIops);
    const int activeCes = std::popcount(all & active & kCes);
    const int activeIops = std::popcount(all & active & kIops);
    // Has to precede the lookup, as classOf has rows for zero to two CEs only; classes is left
    // untouched.
    if (ces >= 3) return STATUS_VLX_INTERNAL_ERROR;
    // Row: CE count; column: at most one IOP, two or more.
    constexpr fhdu::u16 classOf[3][2] = {
        {FH_DU_CONFIG_NO_CE_ONE_IOP, FH_DU_CONFIG_NO_CE_TWO_IOPS},
        {FH_DU_CONFIG_ONE_CE_ONE_IOP, FH_DU_CONFIG_ONE_CE_TWO_IOPS},
        {FH_DU_CONFIG_TWO_CES_ONE_IOP, FH_DU_CONFIG_TWO_CES_TWO_IOPS},
    };
    classes = 0;
    // With CE1 and IOP1 active and both pairs present, the counts run from 1 to 2 on each side,
    // giving 0x40, 0x20, 0x10 and 0x08, together 0x78.
    for (int c = activeCes; c <= ces; ++c) {
        for (int i = activeIops; i <= iops; ++i) classes |= classOf[c][i >= 2 ? 1 : 0];
    }
    return STATUS_SUCCESS;
}

// Works on a copy, so the list is unchanged whenever the answer is false, including when combining
// overflows. With nothing recorded, the combination is the list itself.
bool FhConfirmDuList(FhDuList& list, const FhDuList& recorded, ULONG calloutSet) {
    FhDuList combined = recorded;
    if (FhCombineDuLists(combined, list) != STATUS_SUCCESS) return false;
    ULONG covered = 0;
    for (ULONG i = 0; i < combined.count; ++i) covered |= FhCalloutElements(CalloutOf(combined.entries[i]));
    const ULONG wanted = FhCalloutElements(calloutSet);
    if (combined.count == 0 || (covered & wanted) != wanted) return false;
    list = combined;
    return true;
}
