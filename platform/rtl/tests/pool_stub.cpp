#include "platform/rtl/tests/pool_stub.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr ULONG kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr ULONG kFreedMagic = 0x44454546;

struct alignas(16) Header {
    ULONG magic;
    ULONG tag;
    SIZE_T size;
};

Header* HeaderOf(const void* block) {
    return reinterpret_cast<Header*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(Header));
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + NumberOfBytes));
    if (header == nullptr) return nullptr;
    *header = Header{kLiveMagic, Tag, NumberOfBytes};
    return header + 1;
}

void ExFreePool(PVOID P) {
    Header* header = HeaderOf(P);
    if (header->magic != kLiveMagic) std::abort();  // freeing something the pool never handed out
    header->magic = kFreedMagic;
    std::free(header);
}

ULONG StubPoolTagOf(const void* block) { return HeaderOf(block)->tag; }
