#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/workload/workload.h"

// The bytes of "\Workload", embedded at build time (namespace of the embedding script).
namespace platform::guest::images {
extern const std::uint8_t kWorkloadImage[];
extern const std::size_t kWorkloadImageSize;
}  // namespace platform::guest::images

namespace workload {

std::vector<std::uint8_t> Image() {
    using platform::guest::images::kWorkloadImage;
    using platform::guest::images::kWorkloadImageSize;
    return std::vector<std::uint8_t>(kWorkloadImage, kWorkloadImage + kWorkloadImageSize);
}

}  // namespace workload
