// The video redirector's stand-in on a CE, until the console redirectors exist: the function
// driver of the CE transport's video child ("\Device\VlxVidR"), which tells the transport that
// video redirection started once its device has started. Without it the CE refuses every
// resynchronisation (status word 0 bit 7).
#pragma once

#include <memory>

#include "platform/nt/driver.h"

namespace videoseam {

// The service the CE registries name, and the child's hardware identifier whose Enum key names it.
inline constexpr const char* kServiceName = "VideoRedirectorSeam";
inline constexpr const char* kVideoChildId = "VlxCEX\\Corvantis Video Redirector";

std::unique_ptr<platform::Driver> MakeVideoRedirectorSeam();

}  // namespace videoseam
