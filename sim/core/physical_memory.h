// The physical memory of a CE machine and its physical map: RAM from 0 to the memory's size,
// device ranges that device models claim, and nothing else (reads all ones, writes ignored, both
// counted). Everyone who touches a CE's memory by physical address (the processor, the ZIC card,
// the firmware model, the kernel stand-in, tests) goes through this one access path, which checks
// every range against the map before a byte moves.
//
// RAM is one anonymous host mapping: its pages are committed as they are first written, so a
// large CE costs little until it is used, and a range wholly in RAM has one host address.
//
// The memory's hash is incremental: from the first hash on, the pages not written since the last
// hash are write-protected, and the first write to one (by any path: the access path, the card's
// DMA, a page view, the processor, host code through a pointer into RAM) marks it written and
// opens it again; the next hash hashes again only the marked pages. Each page's share of the hash
// is kept, and the hash is their sum, so it equals the hash of the whole memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"

namespace sim {

class PhysicalMemory {
public:
    static constexpr ULONG kPageBytes = 4096;
    // The size a CE machine gets unless its model says otherwise: 32 MB.
    static constexpr ULONGLONG kDefaultBytes = ULONGLONG{32} << 20;
    // RAM sizes a CE can have: whole 4 MB steps from 8 MB to 1 GB (the kernel's map of physical
    // memory at 0x80000000 ends where the page tables' window begins, at 0xC0000000).
    static constexpr ULONGLONG kSizeStepBytes = ULONGLONG{4} << 20;
    static constexpr ULONGLONG kSmallestBytes = ULONGLONG{8} << 20;
    static constexpr ULONGLONG kLargestBytes = ULONGLONG{1} << 30;
    static bool ValidSize(ULONGLONG bytes) {
        return bytes >= kSmallestBytes && bytes <= kLargestBytes && bytes % kSizeStepBytes == 0;
    }
    // The guest's address of a physical address in the kernel's map of physical memory.
    static constexpr ULONG kKernelMapBase = 0x80000000;

    // A device model's range: `read` fills `out` from the device at `offset` in the range,
    // `write` hands it bytes. A range without `write` ignores writes (a ROM).
    struct Device {
        std::string name;
        ULONGLONG base = 0;
        ULONGLONG length = 0;
        std::function<void(ULONG offset, std::span<std::uint8_t> out)> read;
        std::function<void(ULONG offset, std::span<const std::uint8_t> in)> write;
    };

    explicit PhysicalMemory(ULONGLONG bytes = kDefaultBytes);
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // RAM size in bytes, and the size the next power-on gives (a hardware setting that takes
    // effect then). SetNextSize refuses a size that ValidSize refuses.
    ULONGLONG Size() const { return size_; }
    bool SetNextSize(ULONGLONG bytes);
    ULONGLONG NextSize() const { return nextSize_; }
    // Power-on: the next size taken and the whole memory cleared.
    void PowerOn();
    // Clears [physical, physical + length) of RAM (the part of it that lies in RAM).
    void Clear(ULONGLONG physical, ULONGLONG length);

    // Device ranges. A claim that overlaps RAM or another claim is refused (false).
    bool Claim(Device device);
    void Release(ULONGLONG base);
    const Device* DeviceAt(ULONGLONG physical) const;

    // A range of RAM whose accesses a chipset steers (the BIOS shadow, as its PAM registers say):
    // on the access path a byte whose `toRam(physical, false)` is false reads `image(physical)`
    // instead, and a write to one whose `toRam(physical, true)` is false is dropped. Host views of
    // RAM (RamBytes, page views) see the RAM as it is; the processor reaches the range through the
    // access path (its page views leave the range out). One gate a machine; a new one replaces it.
    // A write on the access path that touches the range is taken byte by byte (all of it).
    struct Gate {
        ULONGLONG base = 0;
        ULONGLONG length = 0;
        std::function<bool(ULONGLONG physical, bool write)> toRam;
        std::function<std::uint8_t(ULONGLONG physical)> image;
        // Told of each write on the access path that touches the range, once the bytes have
        // moved: `reached` false when some of them were dropped.
        std::function<void(ULONGLONG physical, std::span<const std::uint8_t> in, bool reached)> written;
    };
    void SetGate(Gate gate) { gate_ = std::move(gate); }
    void ClearGate() { gate_ = Gate{}; }
    bool Gated(ULONGLONG physical, ULONGLONG length) const {
        return gate_.length != 0 && physical < gate_.base + gate_.length && gate_.base < physical + length;
    }

    // ---- The access path. ----
    // Each range is taken whole or not at all: a range wholly in RAM moves its bytes; one wholly
    // in one device's range reaches that device; anything else is unbacked (reads all ones,
    // writes ignored) and counted. False when the range was not wholly RAM or one device.
    bool Read(ULONGLONG physical, std::span<std::uint8_t> out);
    bool Write(ULONGLONG physical, std::span<const std::uint8_t> in);
    std::uint8_t Read8(ULONGLONG physical);
    USHORT Read16(ULONGLONG physical);
    ULONG Read32(ULONGLONG physical);
    void Write8(ULONGLONG physical, std::uint8_t value);
    void Write16(ULONGLONG physical, USHORT value);
    void Write32(ULONGLONG physical, ULONG value);
    // The host bytes of a range that lies wholly in RAM (null otherwise); what DMA and the
    // kernel's mappings use. A page view is the host bytes of the RAM page holding `physical`.
    std::uint8_t* RamBytes(ULONGLONG physical, ULONGLONG length) const;
    std::uint8_t* PageView(ULONGLONG physical) const { return RamBytes(physical & ~ULONGLONG{kPageBytes - 1}, kPageBytes); }
    bool IsRam(ULONGLONG physical, ULONGLONG length) const {
        return length <= size_ && physical <= size_ - length;
    }

    // Host pointers into RAM: whether `p` lies in it, and its physical address.
    bool Holds(const void* p) const {
        const auto* b = static_cast<const std::uint8_t*>(p);
        return ram_ != nullptr && b >= ram_ && b < ram_ + size_;
    }
    ULONG PhysicalOf(const void* p) const { return static_cast<ULONG>(static_cast<const std::uint8_t*>(p) - ram_); }

    // Unbacked accesses since power-on.
    std::uint64_t UnbackedReads() const { return unbackedReads_; }
    std::uint64_t UnbackedWrites() const { return unbackedWrites_; }

    // The hash of the whole of RAM, from the pages written since the last hash (the first hashes
    // them all). Pages of zeros add nothing, so a page written with zeros hashes as one never
    // touched.
    std::uint64_t Hash();
    // The same value computed afresh from every page the host holds, leaving the record alone.
    std::uint64_t FullHash() const;
    // Pages written since the last hash (all of them before the first).
    std::size_t WrittenPages() const;
    // Whether the page holding `physical` may have been written since the last hash: true before
    // the first and once the watch has ended.
    bool PageWritten(ULONGLONG physical) const {
        const ULONGLONG page = physical / kPageBytes;
        if (!watching_ || page >= written_.size()) return true;
        return ((writtenBits_[static_cast<std::size_t>(page / 64)] >> (page % 64)) & 1) != 0;
    }
    // Before a host call that writes into memory without faulting (a read from a file into a CE's
    // buffer): the pages of [p, p + bytes) that lie in a CE's RAM are marked written and opened.
    static void BeforeHostWrite(const void* p, std::size_t bytes);
    // The write watch's fault: true when `address` was a write-protected page of some CE's RAM,
    // now marked and open (the faulting write then goes on). Called from the SIGSEGV handlers.
    static bool TakeWriteFault(const void* address);
    // For a hash of another kind kept page by page (the white box's): the watch's generation,
    // which changes whenever a watch starts or ends, and a page's count of writes seen by the
    // watch (one for each time the page was opened). While the generation stays, a page that is
    // not open (PageWritten false) and whose count has not moved holds what it held when last
    // read closed.
    bool Watching() const { return watching_; }
    std::uint64_t WatchGeneration() const { return watchGeneration_; }
    std::uint32_t PageWrites(ULONG page) const { return page < pageWrites_.size() ? pageWrites_[page] : 0; }
    // The RAM pages that hold a byte other than zero, in order (the pages a copy must carry).
    std::vector<ULONG> NonZeroPages() const;

private:
    void Map(ULONGLONG bytes);
    // The write watch.
    std::uint64_t PageShare(ULONG page) const;
    void StartWatch();
    void StopWatch();
    void MarkWritten(ULONG page);
    void MarkWritten(ULONGLONG physical, ULONGLONG length);
    std::uint8_t* ram_ = nullptr;
    ULONGLONG size_ = 0;
    ULONGLONG nextSize_ = 0;
    std::vector<Device> devices_;
    Gate gate_;
    std::uint64_t unbackedReads_ = 0;
    std::uint64_t unbackedWrites_ = 0;
    // Each page's share of the hash and their sum, valid while `watching_`; the pages written
    // since (a bit each, and their list, sized for every page so that the fault allocates
    // nothing). `watching_`: the pages not marked are write-protected.
    std::vector<std::uint64_t> shares_;
    std::uint64_t sum_ = 0;
    std::vector<std::uint64_t> writtenBits_;
    std::vector<ULONG> written_;
    std::vector<std::uint32_t> pageWrites_;
    std::uint64_t watchGeneration_ = 0;
    std::size_t writtenCount_ = 0;
    bool watching_ = false;
    int watchSlot_ = -1;
};

}  // namespace sim
