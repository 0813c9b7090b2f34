// What an event an operator acts on means, in a few words, for the timeline.
#pragma once

#include <string>
#include <vector>

#include "platform/nt/ntdef.h"

// The meaning of the event of this code with these insertion strings ("IOP2 removed from
// service"); empty for a code that has none here. An event posted through the event provider
// carries its origin ("IOP1.VlxMon") as its first string, and the elements it names after it;
// a string the event lacks reads as "?".
std::string EventMeaning(NTSTATUS code, const std::vector<std::string>& strings);
