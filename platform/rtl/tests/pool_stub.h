// A stand-in for the machine's pool in the run-time library's tests: each block carries a
// header with its tag so that a test can check what a call allocated.
#pragma once

#include "platform/nt/pool.h"

ULONG StubPoolTagOf(const void* block);
