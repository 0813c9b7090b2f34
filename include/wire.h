// Little-endian field access for wire and file records.
//
// Every record in include/ is encoded and decoded field by field through these helpers, never by
// copying a struct, so the bytes on the wire do not depend on the host's layout or byte order.
// The cursor types check their bounds on every access; a record's Decode checks the whole size
// first, so a failed access there is a bug in the record, not in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wire {

inline std::uint16_t LoadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LoadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t LoadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(LoadU32(p)) | (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32);
}

inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void StoreU64(std::uint8_t* p, std::uint64_t v) {
    StoreU32(p, static_cast<std::uint32_t>(v));
    StoreU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The bounds rule both cursors share: an access that does not fit leaves the cursor where it is
// and marks the cursor failed for good.
template <typename Byte>
class Cursor {
public:
    explicit Cursor(std::span<Byte> bytes) : bytes_(bytes) {}

    // The next n bytes as a view, the cursor moved past them; empty when they are not there.
    std::span<Byte> View(std::size_t n) {
        if (!Take(n)) return {};
        return bytes_.subspan(pos_ - n, n);
    }

    bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }

protected:
    // Moves the cursor past n bytes and answers where they start; null when they are not there.
    Byte* Take(std::size_t n) {
        if (!ok_ || n > bytes_.size() - pos_) {
            ok_ = false;
            return nullptr;
        }
        pos_ += n;
        return bytes_.data() + pos_ - n;
    }

private:
    std::span<Byte> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Sequential reader over a byte span. Reads past the end yield zeros; callers test ok() once at
// the end.
class Reader : public Cursor<const std::uint8_t> {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : Cursor(bytes) {}

    std::uint8_t U8() {
        const std::uint8_t* p = Take(1);
        return p != nullptr ? *p : 0;
    }
    std::uint16_t U16() {
        const std::uint8_t* p = Take(2);
        return p != nullptr ? LoadU16(p) : 0;
    }
    std::uint32_t U32() {
        const std::uint8_t* p = Take(4);
        return p != nullptr ? LoadU32(p) : 0;
    }
    std::uint64_t U64() {
        const std::uint8_t* p = Take(8);
        return p != nullptr ? LoadU64(p) : 0;
    }
    void Bytes(std::span<std::uint8_t> out) {
        if (out.empty()) return;
        const std::uint8_t* p = Take(out.size());
        if (p == nullptr) {
            std::memset(out.data(), 0, out.size());
            return;
        }
        std::memcpy(out.data(), p, out.size());
    }
};

// Sequential writer over a byte span, with the same failure rule as Reader: writes that do not
// fit write nothing.
class Writer : public Cursor<std::uint8_t> {
public:
    explicit Writer(std::span<std::uint8_t> bytes) : Cursor(bytes) {}

    void U8(std::uint8_t v) {
        if (std::uint8_t* p = Take(1)) *p = v;
    }
    void U16(std::uint16_t v) {
        if (std::uint8_t* p = Take(2)) StoreU16(p, v);
    }
    void U32(std::uint32_t v) {
        if (std::uint8_t* p = Take(4)) StoreU32(p, v);
    }
    void U64(std::uint64_t v) {
        if (std::uint8_t* p = Take(8)) StoreU64(p, v);
    }
    void Bytes(std::span<const std::uint8_t> in) {
        if (in.empty()) return;
        if (std::uint8_t* p = Take(in.size())) std::memcpy(p, in.data(), in.size());
    }
};

// True when [offset, offset + length) lies inside a buffer of size bytes, without overflow.
constexpr bool Fits(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace wire
