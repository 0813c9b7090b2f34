// The CE PCI bus filter's version export.
#include "src/cebusfilter/cebf.h"

void VlxCeBf_GetVersion(ComponentVersionRecord* record) {
    if (record == nullptr) return;
    *record = ComponentVersionRecord{};
    record->elementId = VLXCEBF_ELEMENT;
    record->componentId = VLXCEBF_COMPONENT;
    record->SetNameAscii("VlxCeBf");
    record->version = VLXCEBF_VERSION;
}
