// The SCP control thread on simulated IOPs: its start, the NOVLX boot option, the processor lock,
// and when the start-up wait lets the IOP come into service for each interconnect type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/zicx_service.h"
#include "platform/hal/hal_image.h"
#include "platform/nt/errorlog.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/scp/scp.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::kMonitorKey;
using montest::kScpKey;

constexpr ULONG kNoZic = static_cast<ULONG>(STATUS_VLX_SCP_NO_ZIC_TRANSPORT);
constexpr ULONG kNoEtx = static_cast<ULONG>(STATUS_VLX_SCP_NO_ETHERNET_TRANSPORT);
constexpr ULONG kNoDgs = static_cast<ULONG>(STATUS_VLX_SCP_NO_DATAGRAM_DRIVER);
constexpr ULONG kUnreachable = static_cast<ULONG>(STATUS_VLX_SCP_NODES_UNREACHABLE);
constexpr ULONG kNoVlx = static_cast<ULONG>(STATUS_VLX_SCP_NOVLX_OFFLINE);
// System time at virtual time zero (1 January 2027), in the log's seconds since 1970.
constexpr std::uint32_t kBootSeconds = 1798761600;

// A transport port whose path states the test sets; its address is its adapter context.
struct FakePort {
    PathStatePair states[kIopxPathPairs]{};
    ZicxServiceTable table{};  // a ZIC port's service table, with no routines
};
NTSTATUS FakeSend(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
void FakePathState(PVOID context, PathStatePair* pairs) {
    std::memcpy(pairs, static_cast<FakePort*>(context)->states, sizeof(PathStatePair) * kIopxPathPairs);
}
NTSTATUS FakePathControl(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }
NTSTATUS FakeSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
void FakeRelease(PVOID, IopPacketDescriptor*) {}
NTSTATUS FakeRealloc(PVOID, IopPacketDescriptor*, ULONG, ULONG, PVOID) { return STATUS_VLX_IOPX_LEFT_TO_MONITOR; }
NTSTATUS FakeDgSend(PVOID, ULONG, ULONG, ULONG, const void*, ULONG) { return STATUS_SUCCESS; }
NTSTATUS FakeDgSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }

TransportRegistration Transport(ULONG kind, ULONG componentId, const char* name, FakePort& port, ULONG role,
                                std::initializer_list<ULONG> nodes) {
    TransportRegistration r{};
    r.transportKind = kind;
    r.version.elementId = ELEMENT_ID_IOP1;
    r.version.componentId = componentId;
    r.version.SetNameAscii(name);
    r.version.version = VersionStamp::Product(4, 0, 1);
    r.send = FakeSend;
    r.pathState = FakePathState;
    r.pathControl = FakePathControl;
    r.smRequest = FakeSm;
    TransportPortInfo& p = r.ports[0];
    p.portKind = kind;
    p.adapterContext = &port;
    p.portRole = role;
    int i = 0;
    for (ULONG n : nodes) {
        p.nodes[i] = n;
        port.states[i] = PathStatePair{n, PATH_STATE_ONLINE};
        ++i;
    }
    if (kind == TRANSPORT_KIND_ZIC) {
        r.routingFlags = TRANSPORT_ROUTES_CE_NODES;
        r.release = FakeRelease;
        r.reallocateData1 = FakeRealloc;
        r.reallocateData2 = FakeRealloc;
        p.serviceTable = &port.table;
        p.configuredIopId = ELEMENT_ID_IOP1;
    }
    return r;
}

class ScpControl : public montest::MonFixture {
protected:
    // IOP1 of `ovixType` whose start-up wait ends `waitSeconds` after its start.
    sim::Machine& BootScpIop(const std::string& name, ULONG ovixType, ULONG waitSeconds,
                             const std::function<void(platform::Registry&)>& edit = nullptr) {
        return BootIop(name, ELEMENT_ID_IOP1, [&](platform::Registry& reg) {
            reg.SetDword(kMonitorKey, "OvixType", ovixType);
            reg.SetDword(kScpKey, "IopStartupWaitInterval", waitSeconds);
            if (edit) edit(reg);
        });
    }

    // What the control thread has done so far, read on the machine.
    struct Seen {
        bool startupComplete = false;
        ULONG passes = 0;
        ULONG stateStepRuns = 0;
        KPRIORITY priority = 0;
    };
    Seen Look(sim::Machine& m) {
        auto seen = std::make_shared<Seen>();
        OnIop(m, [seen] {
            const ScpState& s = Scp();
            *seen = Seen{s.startupComplete, s.startupPasses, s.stateStepRuns, s.controlThreadPriority};
        }, sim::kNsPerMs);
        return *seen;
    }

    int Count(const std::string& name, ULONG eventId) {
        int n = 0;
        for (const platform::EventLogRecord& r : SystemLog(name)) n += r.eventId == eventId ? 1 : 0;
        return n;
    }
    std::vector<ULONG> DumpWords(const platform::EventLogRecord& r, int count) {
        std::vector<ULONG> words(count);
        if (r.data.size() < platform::kErrorLogPacketFixedSize + 16 + count * sizeof(ULONG)) return {};
        std::memcpy(words.data(), r.data.data() + platform::kErrorLogPacketFixedSize + 16, count * sizeof(ULONG));
        return words;
    }
};

// NOVLX keeps either IOP in the start-up wait for good: one event with its number, OfflineMode 1,
// no readiness events however long it runs, and no state step. Without NOVLX, OfflineMode is 0.
TEST_F(ScpControl, NovlxKeepsTheIopOfflineForGood) {
    auto novlx = [](platform::Registry& reg) {
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX");
        reg.SetDword(kScpKey, "IopStartupWaitInterval", 2);
    };
    sim::Machine& iop1 = BootIop("IOP1", ELEMENT_ID_IOP1, novlx);
    sim::Machine& iop2 = BootIop("IOP2", ELEMENT_ID_IOP2, novlx);
    sim::Machine& plain = BootScpIop("IOP3", 2, 2);
    RunFor(30 * sim::kNsPerSec);  // the span is the point: the wait goes on for good

    for (auto [m, number] : {std::pair{&iop1, u"1"}, std::pair{&iop2, u"2"}}) {
        const std::string name = m->name();
        EXPECT_EQ(Count(name, kNoVlx), 1) << name;
        const platform::EventLogRecord* event = Logged(name, kNoVlx);
        ASSERT_NE(event, nullptr) << name;
        ASSERT_EQ(event->strings.size(), 2u) << name;
        EXPECT_EQ(event->strings[1], number) << name;
        EXPECT_EQ(m->registry().GetDword(kMonitorKey, "OfflineMode"), 1u) << name;
        for (ULONG code : {kNoZic, kNoEtx, kNoDgs, kUnreachable}) EXPECT_EQ(Count(name, code), 0) << name;
        const Seen seen = Look(*m);
        EXPECT_FALSE(seen.startupComplete) << name;
        EXPECT_EQ(seen.stateStepRuns, 0u) << name;
        EXPECT_GE(seen.passes, 25u) << name;  // still waiting, a pass a second
        EXPECT_FALSE(m->LastBugCheck().has_value()) << name;
    }
    EXPECT_EQ(plain.registry().GetDword(kMonitorKey, "OfflineMode"), 0u);
    EXPECT_EQ(Count("IOP3", kNoVlx), 0);
}

// With no transport registered (the default system today) the IOP waits; at the deadline, and
// only then, each missing transport and the missing required clients are reported once, and the
// wait goes on without repeating them.
TEST_F(ScpControl, MissingTransportsAreReportedOnceAtTheDeadline) {
    constexpr ULONG kNoClients = static_cast<ULONG>(STATUS_VLX_MON_REQUIRED_CLIENTS_MISSING);
    sim::Machine& iop = BootScpIop("IOP1", 2, 10, [](platform::Registry& reg) {
        reg.SetBinary(kMonitorKey, "ClientList", {16, 17, 18});
    });
    RunFor(9 * sim::kNsPerSec);  // the spans are the point: nothing before the deadline, nothing again after it
    for (ULONG code : {kNoZic, kNoEtx, kNoDgs, kNoClients}) EXPECT_EQ(Count("IOP1", code), 0) << std::hex << code;
    EXPECT_EQ(iop.registry().GetDword(kMonitorKey, "OfflineMode"), 0u);

    RunFor(120 * sim::kNsPerSec);
    for (ULONG code : {kNoZic, kNoEtx, kNoDgs, kNoClients}) {
        EXPECT_EQ(Count("IOP1", code), 1) << std::hex << code;
        const platform::EventLogRecord* event = Logged("IOP1", code);
        ASSERT_NE(event, nullptr);
        EXPECT_GE(event->timeGenerated, kBootSeconds + 10) << std::hex << code;
        EXPECT_LE(event->timeGenerated, kBootSeconds + 13) << std::hex << code;
    }
    // The transports are missing, so the node report is not made.
    EXPECT_EQ(Count("IOP1", kUnreachable), 0);
    const Seen seen = Look(iop);
    EXPECT_FALSE(seen.startupComplete);
    EXPECT_EQ(seen.stateStepRuns, 0u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A processor lock that cannot hold the other processors keeps the IOP waiting with no report.
TEST_F(ScpControl, UnavailableProcessorLockKeepsTheIopWaitingSilently) {
    sim::Machine& iop = MakeIop("IOP1", ELEMENT_ID_IOP1,
                                [](platform::Registry& reg) { reg.SetDword(kScpKey, "IopStartupWaitInterval", 2); });
    iop.SetProcessorCount(2);
    platform::HalImageOf(iop).Place(platform::GenericCallPlace::None);
    iop.PowerOn();
    RunFor(60 * sim::kNsPerSec);  // the span is the point: a minute of waiting, no report
    for (ULONG code : {kNoZic, kNoEtx, kNoDgs, kUnreachable}) EXPECT_EQ(Count("IOP1", code), 0) << std::hex << code;
    EXPECT_EQ(iop.registry().GetDword(kMonitorKey, "OfflineMode"), 0u);
    const Seen seen = Look(iop);
    EXPECT_FALSE(seen.startupComplete);
    EXPECT_GE(seen.passes, 50u);
}

// A wake-up interval of 0 still waits a second between passes: the thread must not hold the
// processor at priority 29.
TEST_F(ScpControl, ZeroWakeupIntervalStillWaitsASecondPerPass) {
    sim::Machine& iop = BootScpIop("IOP1", 2, 120, [](platform::Registry& reg) {
        reg.SetDword(kScpKey, "ControlThreadWakeupInterval", 0);
    });
    RunFor(10 * sim::kNsPerSec);  // the span is the point: its passes are counted
    const Seen seen = Look(iop);
    EXPECT_GE(seen.passes, 9u);
    EXPECT_LE(seen.passes, 12u);
}

// The control thread runs at 29 unless real-time threads are disabled.
TEST_F(ScpControl, ControlThreadPriority) {
    sim::Machine& realTime = BootScpIop("IOP1", 2, 120);
    sim::Machine& plain = BootScpIop("IOP2", 2, 120, [](platform::Registry& reg) {
        reg.SetDword(kMonitorKey, "DisableRealTimeThreads", 1);
    });
    EXPECT_EQ(Look(realTime).priority, 29);
    EXPECT_LT(Look(plain).priority, 29);
}

// Readiness by interconnect type: which nodes the transports must reach, and what a timed-out
// wait reports when they do not. The own IOP is reached through the loopback transport.
TEST_F(ScpControl, ReadinessFollowsTheInterconnectType) {
    constexpr ULONG kOwn = 1u | ELEMENT_ID_IOP1 << 16;
    constexpr ULONG kPeer = 1u | ELEMENT_ID_IOP2 << 16;
    constexpr ULONG kCe1 = 1u | 1u << 16;
    constexpr ULONG kCe2 = 1u | 2u << 16;
    constexpr ULONG kCe2Missing = 2u << 16;
    struct Case {
        const char* name;
        ULONG ovixType;
        std::vector<ULONG> ceNodes;  // the CEs the ZIC transport reports a path to
        bool ethernet;               // the Ethernet transport registers, reaching the peer
        bool datagram;               // the datagram driver registers
        bool ready;
        std::vector<ULONG> events;   // posted at the deadline
        std::vector<ULONG> dump;     // of the unreachable-node report
    };
    const Case cases[] = {
        {"type 2, all nodes", 2, {1, 2}, true, true, true, {}, {}},
        {"type 2 without CE2", 2, {1}, true, true, false, {kUnreachable}, {kOwn, kPeer, kCe1, kCe2Missing}},
        {"type 2, peer not reached", 2, {1, 2}, false, true, false, {kNoEtx}, {}},
        {"type 2 without the datagram driver", 2, {1, 2}, true, false, false, {kNoDgs}, {}},
        {"type 1 needs no CE2", 1, {1}, true, true, true, {}, {}},
        {"type 1 without CE1", 1, {2}, true, true, false, {kUnreachable}, {kOwn, kPeer, 1u << 16, kCe2}},
        {"type 0: own IOP and CE1", 0, {1}, false, true, false, {kNoEtx}, {}},
        {"type 0 with every transport", 0, {1}, true, true, true, {}, {}},
        {"type 18: own IOP, CE1 and CE2", 18, {1, 2}, true, true, true, {}, {}},
        {"type 18 without CE2", 18, {1}, true, true, false, {kUnreachable}, {kOwn, kPeer, kCe1, kCe2Missing}},
        {"type 18 without the Ethernet transport", 18, {1, 2}, false, true, false, {kNoEtx}, {}},
        {"type 3 never", 3, {1, 2}, true, true, false, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootScpIop(name, c.ovixType, 5);
        FakePort zic, etx;
        TransportRegistration zicRecord{}, etxRecord{};
        DatagramDriverRegistration dgsRecord{};
        OnIop(iop, [&] {
            // The port is cabled to both CEs; its path states say which of them it reaches.
            zicRecord = Transport(TRANSPORT_KIND_ZIC, 38, "VlxZicx", zic, PORT_ROLE_CES, {1, 2});
            for (std::size_t i = 0; i < kIopxPathPairs; ++i) {
                zic.states[i] = i < c.ceNodes.size() ? PathStatePair{c.ceNodes[i], PATH_STATE_ONLINE} : PathStatePair{};
            }
            ASSERT_EQ(VlxIopx_RegisterTransportDriver(&zicRecord), STATUS_SUCCESS) << c.name;
            if (c.ethernet) {
                etxRecord = Transport(TRANSPORT_KIND_ETHERNET, 259, "VlxEtx", etx, PORT_ROLE_IOPS, {ELEMENT_ID_IOP2});
                ASSERT_EQ(VlxIopx_RegisterTransportDriver(&etxRecord), STATUS_SUCCESS) << c.name;
            }
            if (c.datagram) {
                dgsRecord.driverKind = DATAGRAM_DRIVER_KIND_DGS;
                dgsRecord.driverContext = &dgsRecord;
                dgsRecord.version.elementId = ELEMENT_ID_IOP1;
                dgsRecord.version.componentId = COMPONENT_ID_DGS;
                dgsRecord.version.SetNameAscii("VlxDgs");
                dgsRecord.version.version = VersionStamp::Product(4, 0, 14);
                dgsRecord.smRequest = FakeDgSm;
                dgsRecord.entries[0] = DatagramEntry{1, ELEMENT_ID_IOP2, DATAGRAM_MODE_BROADCAST, FakeDgSend};
                ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&dgsRecord), STATUS_SUCCESS) << c.name;
            }
        });
        if (c.ready || !c.events.empty()) {
            // Until the wait has ended, or its deadline's reports are posted.
            ASSERT_TRUE(RunUntil([&] {
                if (c.ready) return Look(iop).stateStepRuns != 0;
                for (ULONG code : c.events) {
                    if (Count(name, code) == 0) return false;
                }
                return true;
            }, 30 * sim::kNsPerSec)) << c.name;
        } else {
            RunFor(30 * sim::kNsPerSec);  // the span is the point: the wait never ends and reports nothing
        }

        const Seen seen = Look(iop);
        EXPECT_EQ(seen.startupComplete, c.ready) << c.name;
        EXPECT_EQ(seen.stateStepRuns != 0, c.ready) << c.name;
        for (ULONG code : {kNoZic, kNoEtx, kNoDgs, kUnreachable}) {
            const bool expected = std::find(c.events.begin(), c.events.end(), code) != c.events.end();
            EXPECT_EQ(Count(name, code), expected ? 1 : 0) << c.name << std::hex << " event " << code;
        }
        if (!c.dump.empty()) {
            const platform::EventLogRecord* report = Logged(name, kUnreachable);
            ASSERT_NE(report, nullptr) << c.name;
            EXPECT_EQ(DumpWords(*report, 4), c.dump) << c.name;
        }
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        iop.PowerOff();
    }
}

}  // namespace
