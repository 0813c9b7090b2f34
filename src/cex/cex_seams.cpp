// Routines the send and receive paths, the scoreboard and the interrupt routine call whose own
// pieces of work come later: each records its call and does what the transport needs of it until then.
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {
constexpr const char* kFile = "cexseams.c";
}  // namespace

void CexProcessor1HandOverSeam(USHORT line) {
    CexInternalError(line, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), 0, 0);
}
