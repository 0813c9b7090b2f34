// Two simulated IOPs whose link transports have a circuit between them, for the tests of the
// link's data path and resets: packets sent with their completions recorded on the machine, the
// link faults the fault handler's run has read, and the IOP-link adapter's behaviour.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt/kernel_state.h"
#include "src/etx/etx.h"
#include "src/etx/tests/eth_fixture.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace ethtest {

// The send completions of a machine's test packets: status and when.
struct Completed : sim::Attachment {
    std::vector<std::pair<NTSTATUS, sim::TimeNs>> sends;
};

inline void RecordCompletion(IopPacketDescriptor* packet) {
    sim::Machine& m = platform::kernel::TheMachine();
    m.Attach<Completed>().sends.push_back({packet->completionStatus, m.world().Now()});
    VlxIopx_DeallocatePacketResources(packet);
}

// The link fault ids the fault handler's run read from a machine's port, in order.
struct FaultIdsRead : sim::Attachment {
    std::vector<ULONG> ids;
};

// Stands in the port's fault-query slot: answers as the transport does and notes each id given.
inline NTSTATUS NotingFaultQuery(PVOID adapterContext, PVOID record, PULONG node) {
    const NTSTATUS status = EtxGetFaultId(adapterContext, record, node);
    if (status == STATUS_SUCCESS) {
        const auto* bytes = static_cast<const UCHAR*>(record);
        platform::kernel::TheMachine().Attach<FaultIdsRead>().ids.push_back(bytes[4] | (ULONG{bytes[5]} << 8));
    }
    return status;
}

class EtxLink : public EthFixture {
protected:
    explicit EtxLink(std::uint64_t seed = 1) : EthFixture(seed) {}

    struct Pair {
        sim::Machine* m1;
        sim::Machine* m2;
        EtxAdapter* a1;
        EtxAdapter* a2;
    };

    EtxAdapter* Adapter(sim::Machine& m) {
        EtxAdapter* a = nullptr;
        On(m, [&a] { a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, sim::kNsPerMs);
        return a;
    }
    NTSTATUS Control(sim::Machine& m, EtxAdapter* a, ULONG state) {
        NTSTATUS status = 0;
        const ULONG peer = a->peerIopId;
        On(m, [&] { status = EtxPathControl(a, peer, state); }, sim::kNsPerMs);
        return status;
    }
    // Two IOPs on IOP-link segment `segment`, their circuit Ready and Connected, and Open when
    // `open`. `name` tells the machines of several pairs apart; `edit` changes both registries.
    // Each IOP has `processors` processors.
    Pair Start(bool open, const std::string& name = "", const std::string& segment = "IL12",
               const NicEdit& iop1Nic = nullptr, const Edit& edit = nullptr, int processors = 1) {
        auto cabled = [segment](const NicEdit& more) {
            return [segment, more](sim::net::NicConfig& c) {
                if (c.name != "IopLink") return;
                c.segment = segment;
                if (more) more(c);
            };
        };
        sim::Machine& m1 = StartIop(1, edit, cabled(iop1Nic), true, false, processors, name.empty() ? "" : name + "a");
        sim::Machine& m2 = StartIop(2, edit, cabled(nullptr), true, false, processors, name.empty() ? "" : name + "b");
        Pair p{&m1, &m2, Adapter(m1), Adapter(m2)};
        for (sim::Machine* m : {&m1, &m2}) {
            EtxAdapter* a = m == &m1 ? p.a1 : p.a2;
            On(*m, [a] { a->context->faultQuery = NotingFaultQuery; }, 0);
        }
        EXPECT_EQ(Control(m1, p.a1, PATH_STATE_READY), STATUS_SUCCESS);
        EXPECT_EQ(Control(m2, p.a2, PATH_STATE_READY), STATUS_SUCCESS);
        RunFor(4 * sim::kNsPerSec);
        if (open) {
            EXPECT_EQ(Control(m1, p.a1, PATH_STATE_ONLINE), STATUS_SUCCESS);
            EXPECT_EQ(Control(m2, p.a2, PATH_STATE_ONLINE), STATUS_SUCCESS);
        }
        return p;
    }
    // Both IOPs of a pair as a running system has them (EthFixture::InService). The test packets
    // (kind 2, client 0) are taken by a client that frees them: in service, a packet that no client
    // takes is an illegal message, for which the fault handler would call out its sender. These
    // IOPs load no datagram driver, so the fault handler's datagram agreement with the peer, which
    // follows a decision no IOP agreed to, is switched off.
    void InService(const Pair& p) {
        EthFixture::InService(*p.m1, 1);
        EthFixture::InService(*p.m2, 2);
        for (sim::Machine* m : {p.m1, p.m2}) {
            OnceRun(*m, [] {
                Fh().params.DpcCommsEnabled = 0;
                Mon().clients[0].receive = [](UCHAR, IopPacketDescriptor* packet) {
                    VlxIopx_DeallocatePacketResources(packet);
                };
            });
        }
    }
    void Send(sim::Machine& m, EtxAdapter* a, ULONG data1) {
        On(m, [&] {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(data1, 0);
            ASSERT_NE(p, nullptr);
            p->node = a->peerIopId;
            p->header.kind = 2;
            p->header.length = data1;
            p->completion = RecordCompletion;
            ASSERT_EQ(EtxSendPacket(a, p), STATUS_SUCCESS);
        }, sim::kNsPerMs);
    }
    // What a machine noted is read between runs of the world, so that a machine busy with a
    // fault handler's run does not keep it from the test.
    std::vector<std::pair<NTSTATUS, sim::TimeNs>> Completions(sim::Machine& m) { return m.Attach<Completed>().sends; }
    // Link faults the fault handler's run has read from the port.
    ULONG FaultsRead(sim::Machine& m) {
        auto n = std::make_shared<ULONG>(0);
        OnceRun(m, [n] { *n = Fh().testHooks.drainedRecords; });
        return *n;
    }
    // The ids of those faults, for IOPs made by Start.
    std::vector<ULONG> FaultIds(sim::Machine& m) { return m.Attach<FaultIdsRead>().ids; }
    sim::net::Nic::Behaviour& IopLinkOf(sim::Machine& m) { return sim::net::Network::NicsOf(m).at(0)->behaviour; }
};

}  // namespace ethtest
