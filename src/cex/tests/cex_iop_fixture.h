// The CE's transport against IOPs that run the monitor and the ZIC transport as they are: CE1 as
// the CE fixture builds it, IOP1 and IOP2 with VlxMon, VlxZicx and VlxEvtP loaded, every port
// with a peer brought to Active by test code at both ends (as path control will), and on each IOP
// a test client that takes what reaches it. What the client does with a packet is the test's
// choice: by default it records it and releases it; a handler set with SetIopHandler takes each
// packet instead (to answer it, say), after it has been recorded.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/transaction.h"
#include "platform/registry/registry.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vlxmon.h"
#include "src/mon/vsm/vsmkey.h"
#include "src/zicx/zicx.h"

namespace cextest {

// The IOPs' test client.
constexpr UCHAR kIopTestClient = 40;

// A handler for the test client: answers the request in its own packet with its message
// alone, released if the send fails.
inline void AnswerWithMessage(IopPacketDescriptor* p) {
    p->completion = nullptr;
    p->transaction.data2Length = 0;
    p->transaction.status = STATUS_SUCCESS;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize) + p->transaction.data1Length;
    p->header.routingWord = p->header.routingWord.ForReply();
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}

// What the test client of one IOP got, and what it does with each packet. Kept with the IOP's
// machine for the boot: the client's callback finds it there.
struct IopTestClient : sim::Attachment {
    struct Packet {
        ULONG node = 0;
        ULONG flags = 0;
        PacketHeader header;
        TransactionHeader transaction;  // a transaction's; zero for other kinds
        std::vector<std::uint8_t> data1, data2;
    };
    std::vector<Packet> got;
    // Takes the packet once it is recorded (it owns it then); unset: the packet is released.
    std::function<void(IopPacketDescriptor*)> handle;

    static void Receive(UCHAR, IopPacketDescriptor* p) {
        IopTestClient& c = sim::CurrentMachine()->Attach<IopTestClient>();
        Packet r;
        r.node = p->node;
        r.flags = p->flags;
        r.header = p->header;
        if (p->header.kind == PACKET_KIND_TRANSACTION) r.transaction = p->transaction;
        auto copy = [](const BufferDescriptor& b, std::vector<std::uint8_t>& to) {
            if (b.buffer != nullptr && b.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL) {
                const auto* from = static_cast<const std::uint8_t*>(b.buffer);
                to.assign(from, from + b.lengthBytes);
            }
        };
        copy(p->data1, r.data1);
        copy(p->data2, r.data2);
        c.got.push_back(std::move(r));
        if (c.handle) {
            c.handle(p);
        } else {
            VlxIopx_DeallocatePacketResources(p);
        }
    }
    static NTSTATUS Join(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
    static NTSTATUS Merge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }
};

class CexIopSystem : public CexSystem {
protected:
    explicit CexIopSystem(std::uint64_t seed = 1) : CexSystem(seed) {}

    // IOP1 and IOP2 (of `iopProcessors`) with the monitor and the ZIC transport, each with the
    // test client; CE1 with the transport's state for `mode` (its parameters changed by `tune`),
    // its adapter up; every port with a peer Active at both ends; the quantum running.
    void BuildCexWithIops(CexMode mode = CEX_MODE_ORDINARY, const std::function<void(CexParameters&)>& tune = {},
                          int ceProcessors = 1, int iopProcessors = 2) {
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            n.machine = &MakeIop(i, iopProcessors);
            n.card = &fabric_.AddIopCard(*n.machine, i, kVector);
            n.role = ZIC_ROLE_IOP;
            n.machine->PowerOn();
        }
        // Until the IOPs' drivers have started: each IOP's boot thread has loaded them all.
        ASSERT_TRUE(RunUntil([&] {
            for (int i = 1; i <= 2; ++i) {
                bool booted = false;
                for (const sim::TimelineEntry& e : world_->Timeline()) {
                    booted |= e.machine == iop_[i].machine->name() && e.text.rfind("boot complete", 0) == 0;
                }
                if (!booted) return false;
            }
            return true;
        }));
        for (int i = 1; i <= 2; ++i) {
            OnIop(i, [&] {
                z_[i] = ZicxCurrent();
                ASSERT_NE(z_[i], nullptr);
                ASSERT_EQ(VlxMon_RegisterClient(kIopTestClient, &IopTestClient::Receive, &IopTestClient::Join,
                                                &IopTestClient::Merge, nullptr, nullptr, nullptr, nullptr),
                          STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_READY, nullptr);
            });
        }
        AddCex(mode, tune, ceProcessors);
        InitializeCeAdapter();
        for (int i = 1; i <= 2; ++i) {
            OnIop(i, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    if (Peer(iop_[i], p) == nullptr) continue;
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
                    ASSERT_EQ(reached, zic::PORT_ACTIVE);
                    z_[i]->ports[p - 1].pathState = PATH_STATE_ACTIVE;
                }
            });
        }
        ActivateCe();
        for (int i = 1; i <= 2; ++i) {
            traceSeen_[i] = z_[i]->traceIndex;
            captures_[i] = iop_[i].card->counters().captures;
        }
        ShareFhGeneration(1, 2);
    }

    sim::Machine& Iop(int i) { return *iop_[i].machine; }
    ZicxState& Zicx(int i) { return *z_[i]; }
    IopTestClient& IopClient(int i) { return Iop(i).Attach<IopTestClient>(); }
    void SetIopHandler(int i, std::function<void(IopPacketDescriptor*)> handle) { IopClient(i).handle = std::move(handle); }

    void OnIop(int i, const std::function<void()>& body) { On(iop_[i], body); }

    // The ZIC transport's local SYSERR records on IOP i since the last look (kind and argument
    // byte, as its trace ring notes each one queued), and whether its card's error capture rose
    // meanwhile (every local record pulses it). The ring holds the last 1024 entries: a test
    // looks often enough that none it has not seen was overwritten.
    struct Records {
        std::vector<std::pair<USHORT, UCHAR>> kinds;
        std::uint64_t captures = 0;
        bool overrun = false;
        bool Empty() const { return kinds.empty() && captures == 0 && !overrun; }
    };
    Records RecordsAt(int i) {
        Records r;
        const LONG last = z_[i]->traceIndex;
        r.overrun = last - traceSeen_[i] > static_cast<LONG>(kZicxTraceEntries);
        for (LONG t = std::max<LONG>(traceSeen_[i] + 1, last - static_cast<LONG>(kZicxTraceEntries) + 1); t <= last; ++t) {
            const ZicxTraceEntry& e = z_[i]->trace[static_cast<ULONG>(t) % kZicxTraceEntries];
            if (e.code == 36) r.kinds.emplace_back(static_cast<USHORT>(e.values[0]), static_cast<UCHAR>(e.values[2]));
        }
        traceSeen_[i] = last;
        const std::uint64_t now = iop_[i].card->counters().captures;
        r.captures = now - captures_[i];
        captures_[i] = now;
        return r;
    }

private:
    // IOP `iop` (1 or 2), id 16 + iop, in a system of two CEs and two IOPs, with the monitor, the
    // ZIC transport and the event provider as its drivers.
    sim::Machine& MakeIop(int iop, int processors) {
        const std::string name = "IOP" + std::to_string(iop);
        constexpr const char* kMonitor = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
        platform::Registry reg;
        reg.SetDword(kMonitor, "OvixType", 2);
        reg.SetDword(kMonitor, "IopId", 16 + static_cast<ULONG>(iop));
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT");
        reg.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformName", "Corvantis CE Platform");
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformInitModule16", "VlxCePi.bin");
        VsmWriteProviderKey(reg);
        // The fault handler's entry phase, 20 ms in place of 350: a run a record opens holds
        // every processor of the IOP while it polls.
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "WAIT TIME ENTRY", 20000);
        std::filesystem::create_directories(dir() / name);
        EXPECT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        sim::Machine& m = AddMachine(name, processors);
        m.SetDrivers({{"VlxMon", [] { return std::make_unique<VlxMon>(); }},
                      {"VlxZicx", [] { return std::make_unique<VlxZicx>(); }},
                      {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
        return m;
    }

    // IOP `to`'s fault handler takes IOP `from`'s generation, as an IOP in service does at a
    // join: the fault handlers take each other's messages only within one generation.
    void ShareFhGeneration(int from, int to) {
        FhGeneration generation;
        OnIop(from, [&] { generation = Fh().generation; });
        OnIop(to, [&] {
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID g) -> BOOLEAN {
                Fh().generation = *static_cast<const FhGeneration*>(g);
                return TRUE;
            }, &generation);
        });
    }

    ZicxState* z_[3] = {};
    LONG traceSeen_[3] = {-1, -1, -1};
    std::uint64_t captures_[3] = {};
};

}  // namespace cextest
