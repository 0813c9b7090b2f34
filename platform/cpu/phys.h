// What the CE processor reaches outside itself: physical memory and the port space. The
// processor touches guest memory only through these, so that whatever a guest sets up (page
// tables, descriptors, a task-state segment) can name any physical address and the answer is a
// value or "unbacked", never a host address outside the machine's memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cpu {

inline constexpr std::uint32_t kPageBytes = 4096;

class PhysicalMemory {
public:
    virtual ~PhysicalMemory() = default;
    // A host view of the 4 KB RAM page at page number `page`, or nullptr where the page is not
    // plain RAM (a device range, a hole). The view stays valid as long as the memory does.
    virtual std::uint8_t* Page(std::uint32_t page) = 0;
    // Reads or writes `size` bytes (1, 2 or 4, not crossing a page) at `address`. False: nothing
    // answers there (a hole); a read then leaves `value` untouched.
    virtual bool Read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
    virtual bool Write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
};

class PortSpace {
public:
    virtual ~PortSpace() = default;
    // `size` is 1, 2 or 4. An unclaimed port reads all ones and ignores writes.
    virtual std::uint32_t In(std::uint16_t port, unsigned size) = 0;
    virtual void Out(std::uint16_t port, unsigned size, std::uint32_t value) = 0;
};

// The port space of a processor that nothing is connected to.
class NoPorts final : public PortSpace {
public:
    std::uint32_t In(std::uint16_t, unsigned size) override { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
    void Out(std::uint16_t, unsigned, std::uint32_t) override {}
};

// Where the processor's time comes from: virtual nanoseconds, and the charge of time it spends.
class TimeBase {
public:
    virtual ~TimeBase() = default;
    virtual std::uint64_t NowNs() const = 0;
    virtual void ChargeNs(std::uint64_t ns) = 0;
};

// A processor's own clock, for a processor that no world drives.
class LocalTime final : public TimeBase {
public:
    std::uint64_t NowNs() const override { return ns_; }
    void ChargeNs(std::uint64_t ns) override { ns_ += ns; }
    void Advance(std::uint64_t ns) { ns_ += ns; }

private:
    std::uint64_t ns_ = 0;
};

}  // namespace cpu
