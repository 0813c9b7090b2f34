// The end-of-run line's reading of a bug check's parameters.
#include "sim/runner/bugcheck_origin.h"

#include <gtest/gtest.h>

namespace {

// The parameters a fatal report stops its IOP with: parameter, stamp word, then the file's first
// six characters and the line.
void StopForm(ULONG_PTR out[4], ULONG_PTR parameter, const char* file, ULONG line) {
    char c[6] = {};
    for (int i = 0; i < 6 && file[i] != 0; ++i) c[i] = file[i];
    auto b = [&](int i) { return static_cast<ULONG_PTR>(static_cast<unsigned char>(c[i])); };
    out[0] = parameter;
    out[1] = 0x009F0004;
    out[2] = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    out[3] = b(4) | b(5) << 8 | static_cast<ULONG_PTR>(line) << 16;
}

TEST(BugCheckOrigin, TheSourceFileNamesTheComponent) {
    struct Case {
        const char* file;
        ULONG line;
        const char* expected;
    };
    const Case cases[] = {
        {"etx", 303, "ETX (IOP Ethernet link) (component 259), file etx line 303, parameter 0x00000032"},
        {"zicxse", 88, "ZICX (the IOP ZIC transport) (component 38), file zicxse line 88, parameter 0x00000032"},
        {"fhcomm", 56, "Fault Handler (component 19), file fhcomm line 56, parameter 0x00000032"},
        {"scpboo", 1200, "SCP (component 25), file scpboo line 1200, parameter 0x00000032"},
        {"iopx", 7, "IOPX (component 256), file iopx line 7, parameter 0x00000032"},
        {"dgs", 9, "DGS (datagram service) (component 272), file dgs line 9, parameter 0x00000032"},
        // A file of no known component still tells where.
        {"other", 5, "file other line 5, parameter 0x00000032"},
    };
    for (const Case& c : cases) {
        ULONG_PTR p[4];
        StopForm(p, 50, c.file, c.line);
        EXPECT_EQ(vlxsim::BugCheckOrigin(p), c.expected) << c.file;
    }
}

// Parameters of other forms (a kernel's own bug check, a bare stop) name no origin.
TEST(BugCheckOrigin, OtherParametersNameNone) {
    const ULONG_PTR none[4] = {0, 0, 0, 0};
    const ULONG_PTR kernel[4] = {0x2, 0x1, 0xFFFF8000'00001000ull, 0};
    const ULONG_PTR gap[4] = {0, 0, 'e' | 0 << 8 | 'x' << 16, 0};
    EXPECT_EQ(vlxsim::BugCheckOrigin(none), "");
    EXPECT_EQ(vlxsim::BugCheckOrigin(kernel), "");
    EXPECT_EQ(vlxsim::BugCheckOrigin(gap), "");
}

}  // namespace
