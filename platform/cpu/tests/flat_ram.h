// A CE's physical memory for the processor's tests and benchmark: flat RAM from address 0, with
// an optional device range (reads give a pattern, writes are counted) and a hole above the RAM.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/cpu/phys.h"

namespace cpu::test {

// Backs a processor with a plain byte vector that starts at address 0. Read() and Write() test the
// device range first, so a device laid over RAM hides the bytes beneath it, and then the RAM's
// end, past which they return false. Page() gives a direct pointer into the vector, or null for a
// page that starts in the device range or doesn't fit in RAM. Get32(), Put32() and Put() skip both
// tests, so their callers must stay inside the vector.
class FlatRam final : public PhysicalMemory {
public:
    static constexpr std::uint32_t kDevicePattern = 0x5A5A5A5Au;

    explicit FlatRam(std::uint32_t bytes) : bytes_(bytes, 0) {}

    void SetDevice(std::uint32_t base, std::uint32_t size) {
        deviceBase_ = base;
        deviceEnd_ = base + size;
    }
    std::uint64_t deviceWrites() const { return deviceWrites_; }

    std::uint8_t* Page(std::uint32_t page) override {
        const std::uint64_t at = static_cast<std::uint64_t>(page) * kPageBytes;
        // The sum is 64 bits wide because page 0xFFFFF ends at 0x100000000, which would wrap to 0
        // in 32 bits and pass the test.
        if (at + kPageBytes > bytes_.size() || InDevice(static_cast<std::uint32_t>(at))) return nullptr;
        return bytes_.data() + at;
    }
    bool Read(std::uint32_t address, unsigned size, std::uint32_t& value) override {
        if (InDevice(address)) {
            value = kDevicePattern;
            return true;
        }
        if (static_cast<std::uint64_t>(address) + size > bytes_.size()) return false;
        // Cleared first so that a read of 1 or 2 bytes comes back zero-extended.
        value = 0;
        std::memcpy(&value, bytes_.data() + address, size);
        return true;
    }
    bool Write(std::uint32_t address, unsigned size, std::uint32_t value) override {
        if (InDevice(address)) {
            ++deviceWrites_;
            return true;
        }
        if (static_cast<std::uint64_t>(address) + size > bytes_.size()) return false;
        std::memcpy(bytes_.data() + address, &value, size);
        return true;
    }

    std::uint32_t Get32(std::uint32_t address) const {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes_.data() + address, 4);
        return v;
    }
    void Put32(std::uint32_t address, std::uint32_t v) { std::memcpy(bytes_.data() + address, &v, 4); }
    void Put(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        std::memcpy(bytes_.data() + address, data.data(), data.size());
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    bool InDevice(std::uint32_t address) const { return address >= deviceBase_ && address < deviceEnd_; }

    std::vector<std::uint8_t> bytes_;
    std::uint32_t deviceBase_ = 0, deviceEnd_ = 0;
    std::uint64_t deviceWrites_ = 0;
};

}  // namespace cpu::test
