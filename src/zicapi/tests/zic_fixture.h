// A system of ZIC cards for tests: CE and IOP machines, each with its card cabled by a fabric,
// and per machine the memory and adapter context a transport would keep.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "include/checksum.h"
#include "include/packet_header.h"
#include "platform/hal/pci.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "src/zicapi/zicapi.h"
#include "tests/support/world_fixture.h"

namespace zictest {

namespace zic = platform::zic;

constexpr ULONG kQueueBytes = 12192;
constexpr ULONG kArenaBytes = 8u << 20;
constexpr ULONG kVector = 0x35;
// Where a SYSERR record's body starts in what an IOP card delivers: behind the control word and
// the PacketHeader of the SYSERR packet.
constexpr std::size_t kIopRecordBody = 4 + PacketHeader::kSize;

// Host memory of one machine that its card may reach, carved in order.
struct Arena {
    struct Free {
        void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(4096)); }
    };
    std::unique_ptr<std::uint8_t[], Free> base{static_cast<std::uint8_t*>(::operator new[](kArenaBytes, std::align_val_t(4096)))};
    std::size_t used = 0;
    std::uint8_t* Take(std::size_t bytes, std::size_t align = 16) {
        used = (used + align - 1) & ~(align - 1);
        std::uint8_t* p = base.get() + used;
        used += bytes;
        if (used > kArenaBytes) throw std::bad_alloc();
        std::memset(p, 0, bytes);
        return p;
    }
};

struct Node {
    sim::Machine* machine = nullptr;
    zic::Card* card = nullptr;
    ZIC_ADAPTER adapter{};
    Arena arena;
    std::uint8_t* work = nullptr;
    ZIC_RECEIVE_QUEUE_MEMORY queues{};
    ULONG role = 0;
    // What a driver finds on the PCI bus: the card's ports, mapped memory and interrupt.
    ULONG ioBase = 0;
    PUCHAR memory = nullptr;
    ULONG vector = 0;
    ULONG pciBus = 0, pciSlot = 0;

    void Prepare() {
        card->MapHostMemory(arena.base.get(), kArenaBytes);
        work = arena.Take(2048, 4);
        queues.Queue1 = arena.Take(kQueueBytes);
        queues.Length1 = kQueueBytes;
        queues.Queue2 = arena.Take(kQueueBytes);
        queues.Length2 = kQueueBytes;
    }
    // Finds the card as a driver does (run on the node's machine): the first function of vendor
    // 0x7A5C, device 3 on buses 0-16, its resources claimed, translated and its memory mapped.
    NTSTATUS Discover() {
        if (ioBase != 0) return STATUS_SUCCESS;
        for (ULONG bus = 0; bus <= 16; ++bus) {
            for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
                PCI_SLOT_NUMBER slot{};
                slot.u.bits.DeviceNumber = device;
                USHORT ids[2] = {0, 0};
                if (HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, ids, 4) == 0) break;  // no such bus
                if (ids[0] != zic::kVendorId || ids[1] != zic::kDeviceId) continue;
                PCM_RESOURCE_LIST list = nullptr;
                NTSTATUS s = HalAssignSlotResources(nullptr, nullptr, nullptr, nullptr, PCIBus, bus, slot.u.AsULONG, &list);
                if (s != STATUS_SUCCESS) return s;
                const CM_PARTIAL_RESOURCE_LIST& r = list->List[0].PartialResourceList;
                for (ULONG i = 0; i < r.Count; ++i) {
                    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = r.PartialDescriptors[i];
                    ULONG space = 0;
                    PHYSICAL_ADDRESS t;
                    if (d.Type == CmResourceTypePort && HalTranslateBusAddress(PCIBus, bus, d.u.Port.Start, &space, &t)) {
                        ioBase = static_cast<ULONG>(t.QuadPart);
                    } else if (d.Type == CmResourceTypeMemory &&
                               HalTranslateBusAddress(PCIBus, bus, d.u.Memory.Start, &space, &t)) {
                        memory = static_cast<PUCHAR>(MmMapIoSpace(t, zic::kMemorySize, MmNonCached));
                    } else if (d.Type == CmResourceTypeInterrupt) {
                        KIRQL irql = 0;
                        KAFFINITY affinity = 0;
                        vector = HalGetInterruptVector(PCIBus, bus, d.u.Interrupt.Level, d.u.Interrupt.Vector, &irql, &affinity);
                    }
                }
                ExFreePool(list);
                pciBus = bus;
                pciSlot = slot.u.AsULONG;
                return ioBase != 0 && memory != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS Initialize(ULONG extraFlags = 0) {
        const NTSTATUS s = Discover();
        if (s != STATUS_SUCCESS) return s;
        return ZicApiInitializeAdapter(&adapter, role | extraFlags, ioBase, memory, work, 2048, &queues,
                                       &zic::Card::TranslateRoutine, card);
    }
    ULONG Phys(const void* p) const { return card->PhysicalAddress(p); }
};

// A message as a transport hands it to its card: control word, PacketHeader, body; the header
// and body checksums sealed.
inline std::vector<std::uint8_t> MakeMessage(ULONG command, ULONG nibble, std::size_t bodyBytes, std::uint8_t fill,
                                             ULONG flags = 0) {
    std::vector<std::uint8_t> m(4 + 36 + bodyBytes, 0);
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, command, nibble, static_cast<ULONG>(36 + bodyBytes), flags);
    std::memcpy(m.data(), &cw, 4);
    m.resize(4 + (cw & 0xFFFF) * 4, 0);
    for (std::size_t i = 0; i < bodyBytes; ++i) m[40 + i] = static_cast<std::uint8_t>(fill + i);
    const ULONG kind = 1, length = static_cast<ULONG>(bodyBytes);
    std::memcpy(&m[4], &kind, 4);
    std::memcpy(&m[8], &length, 4);
    const ULONG body = ZeroSumChecksum(std::span(m.data() + 40, bodyBytes));
    std::memcpy(&m[4 + 28], &body, 4);
    ZeroSumSeal(std::span(m.data() + 4, 36), 32);
    return m;
}

class ZicSystem : public vlxtest::WorldFixture {
protected:
    explicit ZicSystem(std::uint64_t seed = 1) : WorldFixture(seed), fabric_(world()) {}
    // The machines go first: a CE firmware's driver lets go of its card as it is destroyed.
    ~ZicSystem() override { DestroyWorld(); }

    // Nothing is on any cable, either way: every frame sent has arrived or was dropped.
    bool CablesQuiet() const {
        for (int ce = 1; ce <= 2; ++ce) {
            for (int iop = 1; iop <= 2; ++iop) {
                const sim::Link* l = fabric_.Cable(ce, iop);
                if (l == nullptr || l->IsCut()) continue;
                for (int end = 0; end <= 1; ++end) {
                    const sim::Link::Counters& c = l->counters(end);
                    if (c.sent + c.duplicated != c.delivered + c.dropped) return false;
                }
            }
        }
        return true;
    }

    // Boots IOP1-IOP2 and CE1-CE2 (or fewer) with their cards.
    void Build(int ces = 2, int iops = 2, int iopProcessors = 1) {
        for (int i = 1; i <= iops; ++i) {
            Node& n = iop_[i];
            n.machine = &Boot("IOP" + std::to_string(i), iopProcessors);
            n.card = &fabric_.AddIopCard(*n.machine, i, kVector);
            n.role = ZIC_ROLE_IOP;
            n.Prepare();
        }
        for (int c = 1; c <= ces; ++c) {
            Node& n = ce_[c];
            // A CE machine has its physical memory from its power-on: its kernel memory is there.
            n.machine = &AddMachine("CE" + std::to_string(c));
            n.machine->InstallPhysicalMemory();
            n.machine->PowerOn();
            RunFor(sim::kNsPerMs);  // as Boot: a machine without drivers has booted within it
            n.card = &fabric_.AddCeCard(*n.machine, c, kVector);
            n.role = ZIC_ROLE_CE;
            n.Prepare();
        }
    }

    // Runs `body` in a system thread of the node's machine until it returns (virtual time only).
    void On(Node& n, const std::function<void()>& body, sim::TimeNs limit = 120 * sim::kNsPerSec) {
        bool done = false;
        Spawn(*n.machine, 12, [&] {
            body();
            done = true;
        });
        const sim::TimeNs until = Now() + limit;
        while (!done && Now() < until) RunFor(sim::kNsPerMs);
        ASSERT_TRUE(done) << "the body did not finish in virtual time";
    }

    // Every SYSERR record the node's card holds, control word first.
    std::vector<std::vector<std::uint8_t>> Syserrs(Node& n) {
        std::vector<std::vector<std::uint8_t>> out;
        On(n, [&] {
            std::vector<std::uint8_t> buf(1024);
            ULONG length = 0;
            while (ZicApiReadSyserr(&n.adapter, buf.data(), static_cast<ULONG>(buf.size()), &length) == STATUS_SUCCESS) {
                out.emplace_back(buf.begin(), buf.begin() + 4 + length);
            }
        });
        return out;
    }

    // Initialises every adapter and brings every port to `state`: first every port to Ready, as
    // the transports do, then (a port goes Online or Active only when its peer's port is up)
    // every port to `state`.
    void BringUp(ULONG state = zic::PORT_ACTIVE) {
        for (Node* n : Nodes()) {
            On(*n, [&] {
                ASSERT_EQ(n->Initialize(), STATUS_SUCCESS);
                if (state == zic::PORT_DISABLED) return;
                for (ULONG p = 1; p <= 2; ++p) {
                    ASSERT_EQ(ZicApiSetPortState(&n->adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
                }
            });
        }
        for (Node* n : Nodes()) {
            On(*n, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    // A port without a peer card stays Ready.
                    if (Peer(*n, p) == nullptr) continue;
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&n->adapter, p, state, &reached), STATUS_SUCCESS);
                    ASSERT_EQ(reached, state) << n->card->Name() << " port " << p;
                }
            });
        }
    }
    // The card at the far end of a node's port (null when there is none).
    zic::Card* Peer(const Node& n, ULONG port) const {
        return n.card->role() == zic::Role::Ce ? fabric_.IopCard(static_cast<int>(port))
                                               : fabric_.CeCard(static_cast<int>(port));
    }

    std::vector<Node*> Nodes() {
        std::vector<Node*> all;
        for (Node& n : iop_) if (n.card) all.push_back(&n);
        for (Node& n : ce_) if (n.card) all.push_back(&n);
        return all;
    }

    // Sends the messages back to back in one send DMA chain; waits for the send to complete
    // (a zero time-out waits as long as the card holds it).
    NTSTATUS Send(Node& n, const std::vector<std::vector<std::uint8_t>>& messages, ULONG timeoutTicks = 1000) {
        std::uint8_t* chain = n.arena.Take(8 * (messages.size() * 4 + 1), 8);
        std::uint8_t* cursor = chain;
        ULONG remaining = static_cast<ULONG>(messages.size() * 4 + 1);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            std::uint8_t* copy = n.arena.Take(messages[i].size());
            std::memcpy(copy, messages[i].data(), messages[i].size());
            const NTSTATUS s = ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(copy),
                                                     static_cast<ULONG>(messages[i].size()), ZIC_DMA_VIRTUAL, &cursor,
                                                     &remaining, ZIC_DMA_ANY_ALIGNMENT, i + 1 == messages.size());
            if (s != STATUS_SUCCESS) return s;
        }
        ZicApiStartSendDma(&n.adapter, n.Phys(chain));
        return ZicApiWaitConditionPolled(&n.adapter, 10, timeoutTicks);
    }

    struct Received {
        ULONG sourceBits = 0;
        ULONG controlWord = 0;
        std::vector<std::uint8_t> message;  // control word and what follows, copied by DMA
        ULONG end = 0;
    };
    // Takes every filled entry of queue q after *cursor and copies each message out of the
    // card's window with one DMA list; hands the window back.
    std::vector<Received> Drain(Node& n, ULONG q, PUCHAR* cursor) {
        std::vector<Received> out;
        for (;;) {
            ULONG packet = 0, end = 0, bits = 0;
            PULONG entry = nullptr;
            if (ZicApiGetReceiveEntry(&n.adapter, q, cursor, &packet, &end, &entry, &bits) != STATUS_SUCCESS) break;
            Received r;
            r.sourceBits = bits;
            r.controlWord = entry[0];
            r.end = end;
            const ULONG bytes = ZicApiControlWordLength(entry) + 4;
            std::uint8_t* buffer = n.arena.Take(bytes + 8);
            std::uint8_t* chain = n.arena.Take(8 * 8, 8);
            std::uint8_t* c = chain;
            ULONG room = 8;
            EXPECT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(buffer), bytes + 4, ZIC_DMA_VIRTUAL, &c,
                                            &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
            ZicDmaList list;
            std::uint8_t* entries = n.arena.Take(64);
            ZicApiInitDmaList(&n.adapter, &list, q, entries, 64);
            EXPECT_EQ(ZicApiAddDmaSegment(&list, n.Phys(chain), packet, 0, 0, bytes, nullptr), STATUS_SUCCESS);
            // The IOP's form does not take back the done bit: a done bit left from an earlier
            // list would end the wait before this one's bytes are in.
            ZicApiAckInterrupts(&n.adapter, q == 1 ? 0x2 : 0x4);
            EXPECT_EQ(ZicApiStartDmaList(&n.adapter, &list), STATUS_SUCCESS);
            EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, q == 1 ? 8 : 9, 100), STATUS_SUCCESS);
            ZicApiAckInterrupts(&n.adapter, q == 1 ? 0x2 : 0x4);
            r.message.assign(buffer, buffer + bytes);
            ZicApiSetReceiveQueueReadPointer(&n.adapter, q, end);
            out.push_back(std::move(r));
        }
        return out;
    }

    zic::Fabric fabric_;
    Node iop_[3];
    Node ce_[3];
};

}  // namespace zictest
