// A property that must hold for every input; a failure stops the fuzzer with the input saved.
#pragma once

#define FUZZ_CHECK(condition)          \
    do {                               \
        if (!(condition)) __builtin_trap(); \
    } while (0)
