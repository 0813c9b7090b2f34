/*
 * Backs a simulated machine's RAM with one private host mapping and routes physical accesses to
 * RAM, to a claimed device range or to the unbacked counters. The sized accessors go through Read
 * and Write, which work byte by byte where the gate touches RAM. The first Hash write-protects the
 * memory if it can; from then on a SIGSEGV, or a marking call made ahead of a write, records a
 * page and opens it. The next Hash rehashes the recorded pages and closes them again. Remapping or
 * wholly clearing RAM ends the watch first, so kept shares never describe replaced contents.
 */
#include "sim/core/physical_memory.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace sim {

namespace {

// The memories whose write watch is on, for the fault handler (host machinery, not a machine's
// state: the handler has only the faulting address to go by). A memory that finds no free slot
// hashes in full each time instead.
constexpr int kWatchSlots = 64;
// Atomic because the fault handler reads the slots without taking watchedLock, which the
// interrupted thread might hold.
std::atomic<PhysicalMemory*> watched[kWatchSlots];
std::mutex watchedLock;  // between memories taking and leaving slots
struct sigaction previousAction {};

// Returning after a taken fault reruns the faulting instruction, which now finds its page
// writable.
void OnWriteFault(int signal, siginfo_t* info, void* context) {
    if (PhysicalMemory::TakeWriteFault(info->si_addr)) return;
    // Not a watched page: the handler that was there before takes it.
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    // SIG_DFL and SIG_IGN are marker values, not functions, so they must not be called.
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN && previousAction.sa_handler != nullptr) {
        previousAction.sa_handler(signal);
        return;
    }
    sigaction(SIGSEGV, &previousAction, nullptr);  // the fault repeats and takes its default course
}

// Installs once per process. A second installation would save OnWriteFault as its own
// previousAction, and a fault that is not the watch's would then call itself without end.
void InstallWriteFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &OnWriteFault;
        sigemptyset(&action.sa_mask);
        // SA_ONSTACK uses the thread's alternate signal stack if it has one; SA_NODEFER leaves
        // SIGSEGV unblocked while the handler runs.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigaction(SIGSEGV, &action, &previousAction);
    });
}

// The two arguments are not interchangeable. PageShare relies on that to tie a page's contents to
// its number, so two different pages that swap contents change the sum.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

}  // namespace

// A size that ValidSize refuses silently becomes kDefaultBytes, so the object starts with a valid
// mapping or throws std::bad_alloc.
PhysicalMemory::PhysicalMemory(ULONGLONG bytes) : nextSize_(ValidSize(bytes) ? bytes : kDefaultBytes) { Map(nextSize_); }

PhysicalMemory::~PhysicalMemory() {
    StopWatch();
    if (ram_ != nullptr) munmap(ram_, size_);
}

// Replaces the mapping, which makes every host pointer into the old RAM stale. An unchanged size
// returns early and keeps the contents.
void PhysicalMemory::Map(ULONGLONG bytes) {
    if (ram_ != nullptr && size_ == bytes) return;
    // The watch ends while the old mapping still exists, because StopWatch changes the protection
    // of ram_ and size_.
    StopWatch();
    shares_ = {};
    writtenBits_ = {};
    written_ = {};
    pageWrites_ = {};
    if (ram_ != nullptr) munmap(ram_, size_);
    // Emptied before mmap, so that if it fails the object has no RAM and the destructor does not
    // unmap the old range twice.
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

// With the size unchanged, ram_ keeps its address and RAM pointers stay usable; a new size moves
// the memory. Both ways end the watch, so the next Hash is a full one.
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
    // The length is cut to the end of RAM; physical is below size_ here, so the subtraction cannot
    // wrap.
    length = std::min(length, size_ - physical);
    // Clearing all of it starts the record afresh; pages given back to the host are written
    // without a fault, so they are marked here.
    if (physical == 0 && length == size_) {
        StopWatch();
    } else {
        MarkWritten(physical, length);
    }
    // Whole pages go back to the host (zero when next touched); the edges are written.
    const ULONGLONG first = (physical + kPageBytes - 1) & ~ULONGLONG{kPageBytes - 1};
    // For physical 0x1800 and length 0x3000, first is 0x2000, end is 0x4800 and last is 0x4000:
    // 0x800 bytes are zeroed at each edge and the two pages between are given back.
    const ULONGLONG end = physical + length;
    const ULONGLONG last = end & ~ULONGLONG{kPageBytes - 1};
    // No whole page lies inside the range, so the bytes are zeroed directly.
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
        // Half-open ranges: a device that begins exactly where another ends does not overlap it.
        if (device.base < d.base + d.length && d.base < device.base + device.length) return false;
    }
    devices_.push_back(std::move(device));
    return true;
}

void PhysicalMemory::Release(ULONGLONG base) {
    std::erase_if(devices_, [base](const Device& d) { return d.base == base; });
}

// The result points into devices_, so a later Claim or Release can leave it dangling.
const PhysicalMemory::Device* PhysicalMemory::DeviceAt(ULONGLONG physical) const {
    for (const Device& d : devices_) {
        // Comparing the distance from the base, once physical is known not to be below it, avoids
        // a sum that could wrap.
        if (physical >= d.base && physical - d.base < d.length) return &d;
    }
    return nullptr;
}

std::uint8_t* PhysicalMemory::RamBytes(ULONGLONG physical, ULONGLONG length) const {
    return IsRam(physical, length) ? ram_ + physical : nullptr;
}

bool PhysicalMemory::Read(ULONGLONG physical, std::span<std::uint8_t> out) {
    // A gate matters only for a range wholly in RAM; other ranges go on to the device lookup
    // below.
    if (Gated(physical, out.size()) && IsRam(physical, out.size())) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const ULONGLONG at = physical + i;
            const bool gated = at >= gate_.base && at - gate_.base < gate_.length;
            // toRam is called unchecked, so a gate with a nonzero length must set it. A missing
            // image reads as 0xFF.
            out[i] = !gated || gate_.toRam(at, false) ? ram_[at] : (gate_.image ? gate_.image(at) : 0xFF);
        }
        return true;
    }
    if (std::uint8_t* p = RamBytes(physical, out.size())) {
        std::memcpy(out.data(), p, out.size());
        return true;
    }
    const Device* d = DeviceAt(physical);
    // The access must end within the device that holds its first byte; one that runs past the end
    // is unbacked as a whole.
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

// True means the range was backed, not that the bytes changed: the gate may drop them, and a
// device without a write handler ignores them.
bool PhysicalMemory::Write(ULONGLONG physical, std::span<const std::uint8_t> in) {
    if (Gated(physical, in.size()) && IsRam(physical, in.size())) {
        bool reached = true;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const ULONGLONG at = physical + i;
            const bool gated = at >= gate_.base && at - gate_.base < gate_.length;
            if (gated && !gate_.toRam(at, true)) {
                reached = false;
                continue;  // the write goes to the ROM side
            }
            // Marking precedes the store so that the page is already open. Further bytes in the
            // same page return early on its bit.
            MarkWritten(at, 1);
            ram_[at] = in[i];
        }
        if (gate_.written) gate_.written(physical, in, reached);
        return true;
    }
    if (std::uint8_t* p = RamBytes(physical, in.size())) {
        MarkWritten(physical, in.size());  // marked here rather than by a fault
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
    // Lowest address is the lowest byte: 78 56 34 12 reads as 0x12345678. The top byte is widened
    // to ULONG first, since as an int its high bit would be shifted into the sign.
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

std::vector<ULONG> PhysicalMemory::NonZeroPages() const {
    // Only pages the host holds can be other than zero.
    const std::size_t pages = static_cast<std::size_t>(size_ / kPageBytes);
    std::vector<unsigned char> resident(pages, 1);
    // If mincore fails, every page counts as resident, so none is skipped.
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

// Gives 0 for a page of zeros, which is why callers may leave out pages that NonZeroPages does not
// list.
std::uint64_t PhysicalMemory::PageShare(ULONG page) const {
    const std::uint8_t* bytes = ram_ + std::size_t{page} * kPageBytes;
    std::uint64_t ph = 0, any = 0;
    for (std::size_t i = 0; i < kPageBytes / 8; ++i) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i * 8, 8);
        any |= w;
        ph = (ph ^ w) * 0x100000001B3ull + i;
    }
    return any == 0 ? 0 : Mix(Mix(0x5BD1E995, page), ph);
}

// Uses the same shares and the same final Mix as Hash, and addition does not depend on order, so
// both give one value for the same contents.
std::uint64_t PhysicalMemory::FullHash() const {
    std::uint64_t sum = 0;
    for (ULONG page : NonZeroPages()) sum += PageShare(page);
    return Mix(sum, size_);
}

std::size_t PhysicalMemory::WrittenPages() const { return watching_ ? writtenCount_ : static_cast<std::size_t>(size_ / kPageBytes); }

void PhysicalMemory::StartWatch() {
    const std::size_t pages = static_cast<std::size_t>(size_ / kPageBytes);
    shares_.assign(pages, 0);
    writtenBits_.assign((pages + 63) / 64, 0);
    // One entry for each page. MarkWritten lists a page once at most between hashes, so the list
    // cannot overflow.
    written_.assign(pages, 0);
    pageWrites_.assign(pages, 0);
    writtenCount_ = 0;
    sum_ = 0;
    for (ULONG page : NonZeroPages()) sum_ += shares_[page] = PageShare(page);
    {
        std::lock_guard<std::mutex> hold(watchedLock);
        // A watch that MarkWritten ended still has its slot, since the handler may not take the
        // lock; the loop then does nothing and the slot is used again.
        for (int i = 0; i < kWatchSlots && watchSlot_ < 0; ++i) {
            if (watched[i].load() == nullptr) {
                watched[i].store(this);
                watchSlot_ = i;
            }
        }
    }
    if (watchSlot_ < 0) return;
    InstallWriteFaultHandler();
    watching_ = true;
    ++watchGeneration_;
    // Protection comes last: the slot, the handler and watching_ must be in place before the first
    // write can fault.
    if (mprotect(ram_, size_, PROT_READ) != 0) StopWatch();
}

void PhysicalMemory::StopWatch() {
    // Pages are opened before the slot is given up; otherwise a write in between would fault with
    // no memory to claim it.
    if (watching_) mprotect(ram_, size_, PROT_READ | PROT_WRITE);
    if (watching_) ++watchGeneration_;
    watching_ = false;
    if (watchSlot_ >= 0) {
        std::lock_guard<std::mutex> hold(watchedLock);
        watched[watchSlot_].store(nullptr);
        watchSlot_ = -1;
    }
}

// Also run in the fault handler: no allocation, no lock.
void PhysicalMemory::MarkWritten(ULONG page) {
    if (!watching_ || page >= written_.size()) return;
    std::uint64_t& bits = writtenBits_[page / 64];
    const std::uint64_t bit = std::uint64_t{1} << (page % 64);
    if ((bits & bit) != 0) return;
    bits |= bit;
    written_[writtenCount_++] = page;
    ++pageWrites_[page];
    // A mapping split too often (the host's limit on mappings) ends the watch: every page is
    // open, and the next hash starts afresh.
    if (mprotect(ram_ + std::size_t{page} * kPageBytes, kPageBytes, PROT_READ | PROT_WRITE) != 0) {
        mprotect(ram_, size_, PROT_READ | PROT_WRITE);
        watching_ = false;
        ++watchGeneration_;
    }
}

void PhysicalMemory::MarkWritten(ULONGLONG physical, ULONGLONG length) {
    if (!watching_ || length == 0 || !IsRam(physical, length)) return;
    // Both end pages count: two bytes at 0xFFF mark pages 0 and 1.
    for (ULONGLONG page = physical / kPageBytes; page <= (physical + length - 1) / kPageBytes; ++page) {
        MarkWritten(static_cast<ULONG>(page));
    }
}

std::uint64_t PhysicalMemory::Hash() {
    if (!watching_) {
        StartWatch();
        // Without a watch (no slot, or the host refused the protection) every hash is a full one.
        return watching_ ? Mix(sum_, size_) : FullHash();
    }
    // Sorted so that neighbouring pages form runs for the protection loop below.
    std::sort(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(writtenCount_));
    for (std::size_t i = 0; i < writtenCount_; ++i) {
        const ULONG page = written_[i];
        // The old share leaves the sum before the new one enters. Unsigned arithmetic wraps, so
        // the subtraction is exact even after an overflow.
        sum_ -= shares_[page];
        shares_[page] = PageShare(page);
        sum_ += shares_[page];
        // Clearing the whole word is fine, because every marked page in it is also in the list
        // being processed.
        writtenBits_[page / 64] = 0;
    }
    // The pages hashed are protected again, run by run.
    bool closed = true;
    // Written pages 3, 4, 5 and 9 take two mprotect calls, one for 3 to 5 and one for 9.
    for (std::size_t i = 0; i < writtenCount_ && closed;) {
        std::size_t j = i + 1;
        while (j < writtenCount_ && written_[j] == written_[j - 1] + 1) ++j;
        closed = mprotect(ram_ + std::size_t{written_[i]} * kPageBytes, (j - i) * kPageBytes, PROT_READ) == 0;
        i = j;
    }
    writtenCount_ = 0;
    const std::uint64_t hash = Mix(sum_, size_);
    // Some hashed pages may still be open and unmarked, so the watch cannot go on; the next Hash
    // starts a new one.
    if (!closed) StopWatch();
    return hash;
}

// Runs in a signal handler, so it takes no lock and allocates nothing.
bool PhysicalMemory::TakeWriteFault(const void* address) {
    for (auto& slot : watched) {
        PhysicalMemory* memory = slot.load(std::memory_order_relaxed);
        if (memory == nullptr || !memory->watching_ || !memory->Holds(address)) continue;
        const ULONG page = memory->PhysicalOf(address) / kPageBytes;
        // Claiming a fault on a page that is already open would rerun the same instruction
        // forever; false passes it to the earlier handler.
        if ((memory->writtenBits_[page / 64] >> (page % 64) & 1) != 0) return false;  // open already: not the watch's
        memory->MarkWritten(page);
        return true;
    }
    return false;
}

// A system call that meets a protected page fails with an error such as EFAULT instead of raising
// SIGSEGV, so the pages must be opened beforehand.
void PhysicalMemory::BeforeHostWrite(const void* p, std::size_t bytes) {
    for (auto& slot : watched) {
        PhysicalMemory* memory = slot.load(std::memory_order_relaxed);
        if (memory == nullptr || !memory->Holds(p)) continue;
        const ULONG physical = memory->PhysicalOf(p);
        // Cut at the end of RAM: with 32 MB and p at 0x1FFFF00, a 0x200-byte write marks just the
        // last 0x100 bytes.
        memory->MarkWritten(physical, std::min<ULONGLONG>(bytes, memory->size_ - physical));
        return;
    }
}

}  // namespace sim
