// The CE PCI bus filter's exports. Its version record is what the CE transport's version report
// carries for it.
#pragma once

#include "include/version.h"
#include "platform/nt/ntdef.h"

constexpr ULONG VLXCEBF_ELEMENT = 5;
constexpr ULONG VLXCEBF_COMPONENT = 276;
constexpr VersionStamp VLXCEBF_VERSION = VersionStamp::Product(4, 0, 3);

// Fills the 80-byte record: element 5, component 276, "VlxCeBf", 4.0.3. A null record is left alone.
void VlxCeBf_GetVersion(ComponentVersionRecord* record);
