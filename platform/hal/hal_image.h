// The HAL's code image as a driver can look at it: a small byte image per machine at a fixed
// 32-bit base, with the exports HalInitializeProcessor and HalRequestIpi at fixed offsets and the
// internal generic-call routine somewhere near them. A driver that needs the generic-call routine
// finds it by its code signature next to those exports; the address it finds maps back to our
// HalpGenericCall.
#pragma once

#include <array>

#include "platform/hal/hal.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

// The HAL's internal routine that runs `routine(context)` on every processor of a mask.
using PHALP_GENERIC_CALL = void (*)(PHAL_GENERIC_CALL_ROUTINE routine, ULONG context, KAFFINITY processors);

namespace platform {

enum class HalExport { HalInitializeProcessor, HalRequestIpi };

// Where an image carries the generic-call routine. Its code begins with a 16-byte pattern: the
// word 0x00011BE8, two words of other code, the word 0x75000000.
enum class GenericCallPlace {
    None,                             // this HAL has no such routine
    PatternAtInitializeProcessor996,  // pattern at HalInitializeProcessor + 996, entry 4 bytes on
    PatternAtRequestIpiMinus792,      // entry = pattern at HalRequestIpi - 792
    PatternAtInitializeProcessor1072, // entry = pattern at HalInitializeProcessor + 1072
    PatternAtRequestIpiMinus828,      // entry = pattern at HalRequestIpi - 828
};

class HalImage {
public:
    static constexpr ULONG kBase = 0x80A40000;
    static constexpr ULONG kSizeBytes = 0x2000;
    static constexpr ULONG kRequestIpiOffset = 0x0400;
    static constexpr ULONG kInitializeProcessorOffset = 0x0800;
    static constexpr ULONG kPatternFirstWord = 0x00011BE8;
    static constexpr ULONG kPatternLastWord = 0x75000000;
    static constexpr ULONG kPatternLastWordOffset = 12;
    // Where a machine's HAL keeps the routine unless a test chooses otherwise.
    static constexpr GenericCallPlace kDefaultPlace = GenericCallPlace::PatternAtInitializeProcessor996;

    HalImage();

    // Rebuilds the image with the routine at `place` (or without it).
    void Place(GenericCallPlace place);
    GenericCallPlace place() const { return place_; }

    ULONG ExportAddress(HalExport which) const;
    // The little-endian word at `address`; false (and `*word` untouched) when any of its four
    // bytes lies outside the image.
    bool ReadWord(ULONG address, ULONG* word) const;
    // Our generic-call routine when `address` is its entry in this image, else null.
    PHALP_GENERIC_CALL GenericCallAt(ULONG address) const;
    // The routine's entry address, 0 when the image has none.
    ULONG GenericCallEntry() const { return entry_; }

private:
    void WriteWord(ULONG offset, ULONG word);

    std::array<UCHAR, kSizeBytes> bytes_{};
    GenericCallPlace place_ = GenericCallPlace::None;
    ULONG entry_ = 0;
};

// The HAL image of the machine whose code is running.
HalImage& CurrentHalImage();
// A machine's HAL image. Chosen before power-on it holds for that boot; a stop drops it and the
// next boot starts from the default image.
HalImage& HalImageOf(sim::Machine& machine);

}  // namespace platform
