#include "sim/core/physical_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace sim {

PhysicalMemory::PhysicalMemory(ULONGLONG bytes) : nextSize_(ValidSize(bytes) ? bytes : kDefaultBytes) { Map(nextSize_); }

PhysicalMemory::~PhysicalMemory() {
    if (ram_ != nullptr) munmap(ram_, size_);
}

void PhysicalMemory::Map(ULONGLONG bytes) {
    if (ram_ != nullptr && size_ == bytes) return;
    if (ram_ != nullptr) munmap(ram_, size_);
    ram_ = nullptr;
    size_ = 0;
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    ram_ = static_cast<std::uint8_t*>(at);
    size_ = bytes;
}

bool PhysicalMemory::SetNextSize(ULONGLONG bytes) {
    if (!ValidSize(bytes)) return false;
    nextSize_ = bytes;
    return true;
}

void PhysicalMemory::PowerOn() {
    if (size_ != nextSize_) {
        Map(nextSize_);  // fresh pages: zero
    } else {
        Clear(0, size_);
    }
    unbackedReads_ = 0;
    unbackedWrites_ = 0;
}

void PhysicalMemory::Clear(ULONGLONG physical, ULONGLONG length) {
    if (physical >= size_) return;
    length = std::min(length, size_ - physical);
    // Whole pages go back to the host (zero when next touched); the edges are written.
    const ULONGLONG first = (physical + kPageBytes - 1) & ~ULONGLONG{kPageBytes - 1};
    const ULONGLONG end = physical + length;
    const ULONGLONG last = end & ~ULONGLONG{kPageBytes - 1};
    if (first >= last) {
        std::memset(ram_ + physical, 0, length);
        return;
    }
    std::memset(ram_ + physical, 0, first - physical);
    madvise(ram_ + first, last - first, MADV_DONTNEED);
    std::memset(ram_ + last, 0, end - last);
}

bool PhysicalMemory::Claim(Device device) {
    if (device.length == 0 || device.base + device.length > (ULONGLONG{1} << 32) || device.base < size_) return false;
    for (const Device& d : devices_) {
        if (device.base < d.base + d.length && d.base < device.base + device.length) return false;
    }
    devices_.push_back(std::move(device));
    return true;
}

void PhysicalMemory::Release(ULONGLONG base) {
    std::erase_if(devices_, [base](const Device& d) { return d.base == base; });
}

const PhysicalMemory::Device* PhysicalMemory::DeviceAt(ULONGLONG physical) const {
    for (const Device& d : devices_) {
        if (physical >= d.base && physical - d.base < d.length) return &d;
    }
    return nullptr;
}

std::uint8_t* PhysicalMemory::RamBytes(ULONGLONG physical, ULONGLONG length) const {
    return IsRam(physical, length) ? ram_ + physical : nullptr;
}

bool PhysicalMemory::Read(ULONGLONG physical, std::span<std::uint8_t> out) {
    if (std::uint8_t* p = RamBytes(physical, out.size())) {
        std::memcpy(out.data(), p, out.size());
        return true;
    }
    const Device* d = DeviceAt(physical);
    if (d != nullptr && out.size() <= d->length - (physical - d->base)) {
        if (d->read) {
            d->read(static_cast<ULONG>(physical - d->base), out);
        } else {
            std::memset(out.data(), 0xFF, out.size());
        }
        return true;
    }
    ++unbackedReads_;
    std::memset(out.data(), 0xFF, out.size());
    return false;
}

bool PhysicalMemory::Write(ULONGLONG physical, std::span<const std::uint8_t> in) {
    if (std::uint8_t* p = RamBytes(physical, in.size())) {
        std::memcpy(p, in.data(), in.size());
        return true;
    }
    const Device* d = DeviceAt(physical);
    if (d != nullptr && in.size() <= d->length - (physical - d->base)) {
        if (d->write) d->write(static_cast<ULONG>(physical - d->base), in);
        return true;
    }
    ++unbackedWrites_;
    return false;
}

std::uint8_t PhysicalMemory::Read8(ULONGLONG physical) {
    std::uint8_t b = 0;
    Read(physical, std::span(&b, 1));
    return b;
}

USHORT PhysicalMemory::Read16(ULONGLONG physical) {
    std::uint8_t b[2];
    Read(physical, b);
    return static_cast<USHORT>(b[0] | b[1] << 8);
}

ULONG PhysicalMemory::Read32(ULONGLONG physical) {
    std::uint8_t b[4];
    Read(physical, b);
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<ULONG>(b[3]) << 24;
}

void PhysicalMemory::Write8(ULONGLONG physical, std::uint8_t value) { Write(physical, std::span(&value, 1)); }

void PhysicalMemory::Write16(ULONGLONG physical, USHORT value) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    Write(physical, b);
}

void PhysicalMemory::Write32(ULONGLONG physical, ULONG value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    Write(physical, b);
}

namespace {
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}
}  // namespace

std::vector<ULONG> PhysicalMemory::NonZeroPages() const {
    // Only pages the host holds can be other than zero.
    const std::size_t pages = static_cast<std::size_t>(size_ / kPageBytes);
    std::vector<unsigned char> resident(pages, 1);
    if (mincore(ram_, size_, resident.data()) != 0) std::fill(resident.begin(), resident.end(), 1);
    std::vector<ULONG> out;
    for (std::size_t page = 0; page < pages; ++page) {
        if ((resident[page] & 1) == 0) continue;
        const auto* words = reinterpret_cast<const std::uint64_t*>(ram_ + page * kPageBytes);
        for (std::size_t i = 0; i < kPageBytes / 8; ++i) {
            std::uint64_t w;
            std::memcpy(&w, words + i, 8);
            if (w != 0) {
                out.push_back(static_cast<ULONG>(page));
                break;
            }
        }
    }
    return out;
}

std::uint64_t PhysicalMemory::Hash() const {
    // Zero pages add nothing, so that a page written with zeros hashes as one never touched.
    std::uint64_t h = Mix(0, size_);
    for (ULONG page : NonZeroPages()) {
        const auto* words = reinterpret_cast<const std::uint64_t*>(ram_ + std::size_t{page} * kPageBytes);
        std::uint64_t ph = 0;
        for (std::size_t i = 0; i < kPageBytes / 8; ++i) {
            std::uint64_t w;
            std::memcpy(&w, words + i, 8);
            ph = (ph ^ w) * 0x100000001B3ull + i;
        }
        h = Mix(Mix(h, page), ph);
    }
    return h;
}

}  // namespace sim
