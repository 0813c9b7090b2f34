// The HAL's code image.
#include "platform/hal/hal_image.h"

#include "platform/nt/kernel_state.h"

namespace platform {

namespace {

// Bytes of the image that belong to no routine a driver looks for.
constexpr UCHAR kFiller = 0xCC;

struct HalImageState : sim::Attachment {
    HalImage image;
};

}  // namespace

HalImage::HalImage() { Place(kDefaultPlace); }

void HalImage::WriteWord(ULONG offset, ULONG word) {
    for (ULONG i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<UCHAR>(word >> (8 * i));
}

void HalImage::Place(GenericCallPlace place) {
    bytes_.fill(kFiller);
    place_ = place;
    entry_ = 0;
    const ULONG initializeProcessor = kInitializeProcessorOffset;
    const ULONG requestIpi = kRequestIpiOffset;
    ULONG pattern = 0;
    ULONG entry = 0;
    switch (place) {
    case GenericCallPlace::None:
        return;
    case GenericCallPlace::PatternAtInitializeProcessor996:
        pattern = initializeProcessor + 996;
        entry = pattern + 4;
        break;
    case GenericCallPlace::PatternAtRequestIpiMinus792:
        pattern = entry = requestIpi - 792;
        break;
    case GenericCallPlace::PatternAtInitializeProcessor1072:
        pattern = entry = initializeProcessor + 1072;
        break;
    case GenericCallPlace::PatternAtRequestIpiMinus828:
        pattern = entry = requestIpi - 828;
        break;
    }
    WriteWord(pattern, kPatternFirstWord);
    WriteWord(pattern + 4, 0x00000000);
    WriteWord(pattern + 8, 0x8B000000);
    WriteWord(pattern + kPatternLastWordOffset, kPatternLastWord);
    entry_ = kBase + entry;
}

ULONG HalImage::ExportAddress(HalExport which) const {
    return kBase + (which == HalExport::HalInitializeProcessor ? kInitializeProcessorOffset : kRequestIpiOffset);
}

bool HalImage::ReadWord(ULONG address, ULONG* word) const {
    if (address < kBase) return false;
    const ULONG offset = address - kBase;
    if (offset > kSizeBytes - 4) return false;
    ULONG value = 0;
    for (ULONG i = 0; i < 4; ++i) value |= static_cast<ULONG>(bytes_[offset + i]) << (8 * i);
    *word = value;
    return true;
}

PHALP_GENERIC_CALL HalImage::GenericCallAt(ULONG address) const {
    return entry_ != 0 && address == entry_ ? &HalpGenericCall : nullptr;
}

HalImage& CurrentHalImage() { return kernel::TheMachine().Attach<HalImageState>().image; }

HalImage& HalImageOf(sim::Machine& machine) { return machine.Attach<HalImageState>().image; }

}  // namespace platform

// Every place the routine may sit lies inside the image.
static_assert(platform::HalImage::kRequestIpiOffset >= 828);
static_assert(platform::HalImage::kInitializeProcessorOffset + 1072 + 16 <= platform::HalImage::kSizeBytes);
