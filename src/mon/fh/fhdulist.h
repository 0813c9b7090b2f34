// DU lists: combining the DU sets of the matched patterns into their least common covers, and the
// filtering and pruning of an event's list before the callout choice. Pure functions over the DU
// table.
#pragma once

#include "include/status.h"
#include "src/mon/fh/fhdutab.h"

constexpr ULONG FH_MAX_CALLOUT_LIST = 32;

// DU entry (u32): the code in the low half, the attributes in the high half. Codes are unique; a
// repeated code ORs its attributes.
struct FhDuList {
    ULONG count;
    ULONG entries[FH_MAX_CALLOUT_LIST];
};
constexpr ULONG FhDuEntry(fhdu::u16 code, fhdu::u16 attributes) { return ULONG{code} | ULONG{attributes} << 16; }
constexpr fhdu::u16 FhDuEntryCode(ULONG e) { return static_cast<fhdu::u16>(e & 0xFFFF); }
constexpr fhdu::u16 FhDuEntryAttributes(ULONG e) { return static_cast<fhdu::u16>(e >> 16); }

// Adds an entry, or ORs its attributes into the entry of the same code; a full list answers
// STATUS_VLX_BUFFER_TOO_SMALL and is left as it was.
NTSTATUS FhDuListAdd(FhDuList& list, ULONG entry);

// The least common covers of two DU entries, added to out.
NTSTATUS FhCombineDus(ULONG x, ULONG y, FhDuList& out);

// Combines a new DU set into the destination list: copied when the list is empty, otherwise every
// new DU is combined with every listed DU. A full list ends it with STATUS_VLX_BUFFER_TOO_SMALL,
// the destination keeping what was gathered.
NTSTATUS FhCombineDuLists(FhDuList& destination, const FhDuList& entries);

// The elements a callout group stands for (element bits 0x2-0x8 CEs, 0x10-0x40 IOPs).
ULONG FhCalloutElements(ULONG callout);

// Filtering by the applicability marks. With notRemovalLong set only DUs carrying 0x0400 (0x0C00
// when notRemoval is set too) remain; when none would remain the list stays whole and both flags
// are set.
void FhFilterDuList(FhDuList& list, bool& notRemovalLong, bool& notRemoval);

// Pruning: the any-unit code empties the list; exclusive entries drop the others; of two DUs whose
// callouts nest the less preferred goes; group DUs stay only where the union of the callouts leaves
// room for them; then only the preferred entries stay when some are. allCesWithCes keeps the all-CEs
// group although single CEs are called out (the 0x1 bit of the second error word).
void FhPruneDuList(FhDuList& list, bool allCesWithCes);

// The configuration classes (DU attribute bits 0x04-0x80) that the elements of mask plus the
// present elements can be in, counting each kind from its active to its present number. Three
// CEs answer STATUS_VLX_INTERNAL_ERROR.
NTSTATUS FhConfigurationClasses(ULONG mask, ULONG present, ULONG active, fhdu::u16& classes);

// Confirmation: the list combined with the DUs recorded earlier in the event replaces the list
// when its callouts still cover every element of the callout set; answers whether it did.
bool FhConfirmDuList(FhDuList& list, const FhDuList& recorded, ULONG calloutSet);
