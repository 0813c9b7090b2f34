// The syndrome table and the syndrome-pattern tree: what the classification (fhsyn.cpp) checks a
// descriptor against and matches it with. The routines that work on the fault handler's state are
// declared in fh.h.
#pragma once

#include "include/fherr.h"
#include "platform/nt/ntdef.h"

// A row's check routine: works on the descriptor (it may change its id and paths) and answers 0,
// or a bogus error path (low 15 bits) after setting the bogus reason.
using FhCheckRoutine = USHORT (*)(UCHAR* ed);

// Class bits of a row, and the marks of the syndrome-list entry that the row's error opens.
constexpr ULONG FH_CLASS_OWN_IOP = 0x01;     // the own IOP takes role 4
constexpr ULONG FH_CLASS_TUPLE = 0x02;       // the own tuple's CE takes role 1, the tuple pairing applies
constexpr ULONG FH_CLASS_DEFERRABLE = 0x10;  // the event may wait for more errors
constexpr ULONG FH_CLASS_URGENT = 0x20;      // the event does not wait for more errors

struct FhSyndromeRow {
    ULONG cls;
    FhCheckRoutine check;  // null: none
    const char* name;      // null: no error assigned
    const char16_t* wideName;
    ULONG leastDataBytes;  // of a SYSERR record with this id (the whole body)
};

// The 383 rows, by error id.
const FhSyndromeRow* FhSyndromeTable();

// The built-in pattern tree (generated from fhpatterns.txt). Words: [0] the number of root
// branches R, then R root branches sorted by error id, then the nodes. A branch is two words:
// {error id | receive-path pattern << 16 | error-path pattern << 24, word offset of the next
// node}; an inner node {number of branches, branches}; a leaf {0x80000000 + n, leaf flags, n DU
// entries}. A branch with error id 0 ends the pattern; no descriptor matches it.
extern const ULONG kFhPatternWords[];
extern const ULONG kFhPatternWordCount;

constexpr ULONG FH_PATTERN_LEAF = 0x80000000;
// Leaf flags.
constexpr ULONG FH_LEAF_CE_SHUTDOWN = 0x1;    // a CE operating-system shutdown event
constexpr ULONG FH_LEAF_IOP_SHUTDOWN = 0x2;   // an IOP shutdown event
constexpr ULONG FH_LEAF_REMOVAL_LONG = 0x4;   // a removal event of the long kind
constexpr ULONG FH_LEAF_IOP_CE_PATH = 0x8;    // an IOP-CE path error

// A tree ready for matching: its words and, per error id, its range of root branches
// (first[id] up to first[id + 1]).
struct FhPatternTree {
    const ULONG* words = nullptr;
    ULONG wordCount = 0;
    USHORT first[kFhErrorIds + 1]{};
};

// Builds the first-branch table; false when the root is not sorted by error id, names an id past
// the table, or points outside the words.
bool FhBuildPatternTree(const ULONG* words, ULONG wordCount, FhPatternTree& out);

// The fields of a branch word.
constexpr USHORT FhBranchId(ULONG w) { return static_cast<USHORT>(w & 0xFFFF); }
constexpr UCHAR FhBranchReceive(ULONG w) { return static_cast<UCHAR>(w >> 16); }
constexpr UCHAR FhBranchError(ULONG w) { return static_cast<UCHAR>(w >> 24); }
