// Who raised a bug check, read from its parameters, for the operator's end-of-run line.
#pragma once

#include <string>

#include "platform/nt/ntdef.h"

namespace vlxsim {

// A fatal report of the product stops its IOP with the reporter's status and its own parameter,
// then the first word of its version stamp, then the first six characters of its source file's
// base name (four in the third parameter, two in the fourth) and its source line (the fourth's
// high half). Read in that form, the file names the component:
// "ETX (component 259), file etx line 303, parameter 0x00000032". Empty when the parameters are
// not of that form or name no source file.
std::string BugCheckOrigin(const ULONG_PTR parameters[4]);

}  // namespace vlxsim
