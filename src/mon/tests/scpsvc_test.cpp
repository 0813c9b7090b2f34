// The SCP's services to other drivers on simulated IOPs: the boot-driver table, the DSL callbacks,
// the shutdown notification, the disk provider's boot-device reports (also from a caller that
// holds a spin lock), the monitor's configuration service for a booting CE, and the calls that
// stop the IOP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/registry.h"
#include "src/evtp/event_record.h"
#include "src/evtp/evtp_state.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/echo_card.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::kMonitorKey;
using montest::kScpKey;
using montest::MonFixture;
using montest::Wire;

// Simulated time is in nanoseconds, so this is 1000 simulated milliseconds and no wait on the
// host's clock.
constexpr sim::TimeNs kSecond = 1000 * sim::kNsPerMs;

using montest::SetState;
using montest::StateOf;

using montest::QueuedForCes;

// ---- Callbacks that record their calls on the machine ------------------------------------------

struct Calls : platform::ImageData {
    std::vector<std::pair<int, KIRQL>> dsl;  // callback number, level
};
// The DSL callbacks take no argument, so they find their record through the image data of the
// machine they run on instead of through a captured variable.
Calls& Called() { return platform::CurrentImageData<Calls>(); }
// The level is kept with the number because it tells a direct call, made at the caller's level,
// from one made out of a DPC.
void Dsl1() { Called().dsl.emplace_back(1, KeGetCurrentIrql()); }
void Dsl2() { Called().dsl.emplace_back(2, KeGetCurrentIrql()); }
void Dsl3() { Called().dsl.emplace_back(3, KeGetCurrentIrql()); }
// Callback numbers count from 1 while the array counts from 0: Scp_CallDslCallback(3) has to reach
// Dsl3, which is kDslTable[2].
constexpr VlxScpDslCallback kDslTable[3] = {Dsl1, Dsl2, Dsl3};

// The registration checks compare these functions by address, so their bodies hold no behaviour
// that a test relies on.
void StartA() {}
void EndA(BOOLEAN) {}
NTSTATUS RequestA(IopPacketDescriptor*) { return STATUS_SUCCESS; }
NTSTATUS RequestB(IopPacketDescriptor*) { return STATUS_VLX_RETRY_LATER; }

class ScpSvcRegistration : public MonFixture {};

TEST_F(ScpSvcRegistration, EachKindKeepsItsFirstCompleteRegistration) {
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [] {
        struct Call {
            const char* name;
            ULONG kind;
            VlxScpBootRequestCallback request;
            NTSTATUS expected;
        };
        // The rows run in order on one IOP. The first takes kind 1, so the second is refused
        // although its callback differs. Kind 4 is refused without any earlier row for it, because
        // the monitor has already registered itself there. Kinds 0 and 5 lie just outside the
        // accepted range of 1 to 4, and a missing request callback is an invalid argument even for
        // a free kind.
        const Call calls[] = {
            {"disk", 1, RequestA, STATUS_SUCCESS},
            {"disk again", 1, RequestB, STATUS_VLX_IO_FAILURE},
            {"the monitor's own kind", 4, RequestB, STATUS_VLX_IO_FAILURE},
            {"kind 0", 0, RequestB, STATUS_VLX_INVALID_ARGUMENT},
            {"kind 5", 5, RequestB, STATUS_VLX_INVALID_ARGUMENT},
            {"no request callback", 2, nullptr, STATUS_VLX_INVALID_ARGUMENT},
        };
        for (const Call& c : calls) {
            // Only the RequestA row passes start and end callbacks. If the refused second
            // registration overwrote the entry, the later checks would find null for both as well
            // as the wrong request callback.
            const bool disk = c.request == RequestA;
            EXPECT_EQ(VlxScp_RegisterBootDriver(c.kind, disk ? StartA : nullptr, disk ? EndA : nullptr, nullptr, c.request),
                      c.expected)
                << c.name;
        }
        // The keyboard with only a request callback.
        EXPECT_EQ(VlxScp_RegisterBootDriver(2, nullptr, nullptr, nullptr, RequestB), STATUS_SUCCESS);

        const ScpBootDriver* disk = Scp_GetBootDriver(1);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->kind, 1u);
        EXPECT_EQ(disk->start, StartA);
        EXPECT_EQ(disk->end, EndA);
        EXPECT_EQ(disk->request, RequestA);
        ASSERT_NE(Scp_GetBootDriver(2), nullptr);
        EXPECT_EQ(Scp_GetBootDriver(2)->request, RequestB);
        // The start callback is optional and stays null in the table, so whoever uses an entry has
        // to test it before calling.
        EXPECT_EQ(Scp_GetBootDriver(2)->start, nullptr);
        ASSERT_NE(Scp_GetBootDriver(4), nullptr);
        EXPECT_EQ(Scp_GetBootDriver(4)->request, Scp_ConfigurationRequest);
        // Kind 3 is in range but nobody registered it, while 0 and 5 are out of range; the lookup
        // answers null for both situations and stops nothing.
        for (ULONG kind : {0u, 3u, 5u}) EXPECT_EQ(Scp_GetBootDriver(kind), nullptr) << kind;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpSvcRegistration, DslCallbacksRunOnlyOnceRegisteredAndTheNotificationRunsInADpc) {
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [] {
        // Both calls come before a registration and must do nothing. A queued DPC runs later than
        // the call that queues it, so the check for an empty record stands in the next block and
        // not here.
        Scp_CallDslCallback(1);
        Scp_QueueDslNotification();
    });
    OnIop(iop, [] {
        EXPECT_TRUE(Called().dsl.empty());
        VlxScp_RegisterDsl(kDslTable);
        Scp_CallDslCallback(3);
        Scp_CallDslCallback(1);
        Scp_QueueDslNotification();
    });
    OnIop(iop, [] {
        // The two direct calls come first, in call order and at the caller's passive level. The
        // notification comes last: it is callback 2, run at DISPATCH_LEVEL by its DPC.
        const std::vector<std::pair<int, KIRQL>> expected = {{3, PASSIVE_LEVEL}, {1, PASSIVE_LEVEL}, {2, DISPATCH_LEVEL}};
        EXPECT_EQ(Called().dsl, expected);
    });
}

// Calls that stop the IOP, each on a fresh IOP.
TEST_F(ScpSvcRegistration, MisuseStopsTheIop) {
    struct Case {
        const char* name;
        std::function<void()> call;
        NTSTATUS code;
        // For the DSL case this is the client's ID; for the boot-device cases it is the argument
        // that was refused, such as 4 for state 4.
        ULONG_PTR parameter;
    };
    // Boot-device states 1 to 3 are accepted elsewhere in these tests, so 0 and 4 are the values
    // just outside. In the unit case both arguments are 2, but 2 is a valid state, which leaves
    // the unit as the reason for the stop.
    const Case cases[] = {
        {"second DSL registration",
         [] {
             // The first registration must succeed for the case to mean anything. The second stops
             // the IOP even though it brings the very same table.
             VlxScp_RegisterDsl(kDslTable);
             VlxScp_RegisterDsl(kDslTable);
         },
         STATUS_VLX_SCP_DSL_REGISTERED_TWICE, CLIENT_ID_DSL},
        {"boot-device unit 2", [] { VlxScp_UpdateBootDeviceStatus(2, 2); }, STATUS_VLX_SCP_INTERNAL_ERROR, 2},
        {"boot-device state 0", [] { VlxScp_UpdateBootDeviceStatus(1, 0); }, STATUS_VLX_SCP_INTERNAL_ERROR, 0},
        {"boot-device state 4", [] { VlxScp_UpdateBootDeviceStatus(1, 4); }, STATUS_VLX_SCP_INTERNAL_ERROR, 4},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A stopped IOP cannot serve the next case, so each gets a new machine. The names differ,
        // IOP1 to IOP4, but each machine has the element ID of IOP1.
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), ELEMENT_ID_IOP1);
        OnIop(iop, c.call);
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
        const montest::StopCause cause = montest::StopCauseOf(iop);
        EXPECT_EQ(cause.code, static_cast<ULONG>(c.code)) << c.name;
        EXPECT_EQ(cause.component, 25u) << c.name;
        EXPECT_EQ(cause.parameter, c.parameter) << c.name;
    }
}

// Without CE platform names the monitor cannot start: a boot driver is refused once the second
// start attempt has waited its 31 seconds; the DSL and a boot-device report stop the machine.
TEST_F(ScpSvcRegistration, CallsOnAnIopWhoseMonitorCannotStart) {
    struct Case {
        const char* name;
        // Only the boot-driver call returns a status to write through the pointer; the other two
        // ignore it, since they have no way to report failure to their caller.
        std::function<void(NTSTATUS*)> call;
        // An empty value means that the IOP must keep running and that the returned status is
        // checked instead.
        std::optional<ULONG> bugCheck;
    };
    const Case cases[] = {
        {"boot driver", [](NTSTATUS* s) { *s = VlxScp_RegisterBootDriver(1, nullptr, nullptr, nullptr, RequestA); },
         std::nullopt},
        {"DSL", [](NTSTATUS*) { VlxScp_RegisterDsl(kDslTable); }, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED)},
        {"boot-device report", [](NTSTATUS*) { VlxScp_UpdateBootDeviceStatus(1, 2); },
         static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED)},
    };
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), ELEMENT_ID_IOP1,
                                    [](platform::Registry& r) { r.DeleteValue(kScpKey, "CePlatformName"); });
        // Starting from success makes the later check fail if the call never returned, because
        // STATUS_VLX_MON_NOT_INITIALIZED can only come from the call itself.
        NTSTATUS status = STATUS_SUCCESS;
        // The 40 seconds have to exceed the 31 that the refused boot driver waits; with a shorter
        // span the status would be read before the call had written it.
        OnIop(iop, [&] { c.call(&status); }, 40 * kSecond);
        if (c.bugCheck) {
            ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
            EXPECT_EQ(iop.LastBugCheck()->code, *c.bugCheck) << c.name;
        } else {
            EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
            EXPECT_EQ(status, STATUS_VLX_MON_NOT_INITIALIZED) << c.name;
        }
    }
}

// ---- Shutdown notification ------------------------------------------------------------------

class ScpSvcShutdown : public MonFixture {};

TEST_F(ScpSvcShutdown, TheIopShutsItselfDownAndOnlyAnActiveIopTellsTheCes) {
    struct Case {
        const char* name;
        ULONG ownState;
        // Covers two results that go together: one recorded removal of this IOP and one event in
        // its log.
        bool event;
        bool toCes;
        ULONG finalState;
    };
    // An IOP already in state 4 starts no removal and logs nothing. An Offline one (3) does both
    // and ends in 4, but does not tell the CEs. Only the Active one (9) also queues the message
    // for them.
    const Case cases[] = {
        {"already Shutdown", 4, false, false, 4},
        {"Active", 9, true, true, 4},  // the removal takes it out of service
        {"Offline", 3, true, false, 4},
    };
    constexpr ULONG kCode = static_cast<ULONG>(STATUS_VLX_SCP_IOP_SHUTTING_DOWN);
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootIop(name, ELEMENT_ID_IOP1);
        OnIop(iop, [&] {
            SetState(ELEMENT_ID_IOP1, c.ownState);
            VlxScp_ShutdownNotification();
        }, 1500 * sim::kNsPerMs);
        OnIop(iop, [&] {
            // With the next check this demands exactly one flag. It is set even for the IOP that
            // was already Shutdown, and no flag of the removal may be left behind once that is
            // over.
            EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_SHUTTING_DOWN, 0u) << c.name;
            EXPECT_EQ(Scp_ProtocolFlags() & ~SCP_PROTOCOL_IOP_SHUTTING_DOWN, 0u) << c.name;
            EXPECT_EQ(QueuedForCes(kCode), c.toCes) << c.name;
            EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), c.finalState) << c.name;
            const VsmElementState& s = VsmElement();
            EXPECT_EQ(s.iopRemovals, c.event ? 1u : 0u) << c.name;
            if (c.event) {
                EXPECT_EQ(s.lastIopRemoval.iop, ELEMENT_ID_IOP1) << c.name;
                EXPECT_EQ(s.lastIopRemoval.force, 1) << c.name;
                EXPECT_EQ(s.lastIopRemoval.disable, 0) << c.name;
                EXPECT_EQ(s.lastIopRemoval.removalMode, 1u) << c.name;
            }
        });
        const platform::EventLogRecord* r = Logged(name, kCode);
        EXPECT_EQ(r != nullptr, c.event) << c.name;
        if (r != nullptr) {
            ASSERT_EQ(r->strings.size(), 2u) << c.name;
            EXPECT_EQ(r->strings[1], u"1") << c.name;
        }
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
    }
}

// ---- Boot-device status ---------------------------------------------------------------------

class ScpSvcBootDevice : public MonFixture {
protected:
    // IOP 17 with test wires to the CEs and to IOP 18, which is Active (so the management thread
    // tells it); CE1 Active, CE2 Offline.
    sim::Machine& ActivePair(const std::string& name) {
        sim::Machine& iop = BootIop(name, ELEMENT_ID_IOP1);
        OnIop(iop, [this] {
            // The CE's removal freezes the links and its message comes back at once.
            montest::RegisterCeAndPeerWires(zic_, etx_, montest::EchoCard::Of().Table());
            // These states are this IOP's own view. No second machine is booted: IOP 18 exists
            // only as a state here and as the far end of the test wire.
            SetState(ELEMENT_ID_IOP1, 9);
            SetState(ELEMENT_ID_IOP2, 9);
            SetState(ELEMENT_ID_CE1, 9);
            // A removal the peer never answers is given up after two seconds.
            Scp().block[SCPW_ManagementAckTimer] = 1;
        });
        return iop;
    }
    // The boot-device messages that left for the peer: {reporting IOP, state} each.
    std::vector<std::pair<ULONG, ULONG>> BootDeviceMessages() {
        std::vector<std::pair<ULONG, ULONG>> out;
        // The wire also carries whatever else the management thread sends, so the packets are
        // filtered by destination, length and code. The length test comes before
        // ControlMessageCode so that a short body is skipped without being read.
        for (IopPacketDescriptor* p : etx_.sent) {
            const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(p));
            if (p->node != ELEMENT_ID_IOP2 || body.size() < kMgmtBodyBootDeviceState ||
                ControlMessageCode(body) != MGMT_CODE_BOOT_DEVICE_STATE) {
                continue;
            }
            // The reporting IOP is at byte 8 of the body and its state at byte 12, so state 1
            // reported by this IOP gives {ELEMENT_ID_IOP1, 1}.
            out.emplace_back(wire::LoadU32(body.data() + 8), wire::LoadU32(body.data() + 12));
        }
        return out;
    }
    Wire zic_, etx_;
};

// The disk provider reports from under its spin lock: the state is stored and the peer told, and
// the running CE is removed afterwards by a worker at passive level.
TEST_F(ScpSvcBootDevice, ALostBootDeviceOnBothIopsRemovesTheRunningCesOutsideTheCallersLock) {
    sim::Machine& iop = ActivePair("IOP1");
    OnIop(iop, [] {
        // State 2 is the usable one. With 3 stored for the peer and 1 reported below for this IOP,
        // neither can boot the CEs, which is the condition for removing them.
        Scp().block[SCPW_Iop2BootDeviceState] = 3;
        KSPIN_LOCK diskLock;
        KeInitializeSpinLock(&diskLock);
        KIRQL old;
        // Raises the caller to DISPATCH_LEVEL, where a thread must not wait. The report therefore
        // has to hand the CE removal, which takes a mutex, to a worker.
        KeAcquireSpinLock(&diskLock, &old);
        VlxScp_UpdateBootDeviceStatus(1, 1);
        EXPECT_EQ(VsmElement().ceRemovals, 0u);  // nothing that waits ran under the lock
        KeReleaseSpinLock(&diskLock, old);
        EXPECT_EQ(Scp().block[SCPW_Iop1BootDeviceState], 1u);
    }, 1500 * sim::kNsPerMs);
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    OnIop(iop, [] {
        const VsmElementState& s = VsmElement();
        // Fatal on a mismatch, because the fields of lastCeRemoval mean nothing unless a removal
        // has been recorded.
        ASSERT_EQ(s.ceRemovals, 1u);
        EXPECT_EQ(s.lastCeRemoval.ce, ELEMENT_ID_CE1);
        EXPECT_EQ(s.lastCeRemoval.force, 1);
        EXPECT_EQ(s.lastCeRemoval.disable, 0);
        // Below dispatch level: the element-operation mutex holds the worker at APC level.
        EXPECT_LT(s.lastCeRemovalIrql, DISPATCH_LEVEL);
    });
    EXPECT_NE(Logged("IOP1", static_cast<ULONG>(STATUS_VLX_SCP_BOOT_DEVICES_LOST)), nullptr);
    // Comparing the whole list also shows that the peer is told once, and that the later removal
    // does not repeat the report.
    const std::vector<std::pair<ULONG, ULONG>> expected = {{ELEMENT_ID_IOP1, 1}};
    EXPECT_EQ(BootDeviceMessages(), expected);
}

TEST_F(ScpSvcBootDevice, CesStayWhileSomeIopCanBootThemOrThisIopDoesNotLead) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ULONG state;
        // Counts removals asked for, not those that succeeded: the refused one counts as 1, yet
        // its row expects no event.
        ULONG removals;
        bool event;
    };
    // Each row starts from ActivePair, with CE1 Active and this IOP leading, and changes one or
    // two things. In the first row the peer's device is lost but this IOP reports 2, so nothing is
    // removed. In the second this IOP reports 3 but the peer still has 2. The last row has both
    // devices lost and two CEs to remove, hence two removals and the event.
    const Case cases[] = {
        {"this IOP's device usable", [] { Scp().block[SCPW_Iop2BootDeviceState] = 1; }, 2, 0, false},
        {"the peer's device usable", [] { Scp().block[SCPW_Iop2BootDeviceState] = 2; }, 3, 0, false},
        {"the peer is the active IOP",
         [] {
             Scp().block[SCPW_Iop2BootDeviceState] = 1;
             // Both devices are lost in this row, so leadership alone decides: the IOP that is not
             // the active one leaves the removal alone.
             Scp().activeIopId = ELEMENT_ID_IOP2;
         },
         1, 0, false},
        {"no CE running",
         [] {
             Scp().block[SCPW_Iop2BootDeviceState] = 1;
             // CE1 is the only CE that ActivePair makes Active, so taking it Offline leaves
             // nothing to remove.
             SetState(ELEMENT_ID_CE1, 3);
         },
         1, 0, false},
        {"the removal is refused",
         [] {
             Scp().block[SCPW_Iop2BootDeviceState] = 1;
             // A CE synchronisation running refuses the removal.
             Scp_SetProtocolFlags(SCP_PROTOCOL_CE_SYNCH);
         },
         1, 1, false},
        {"a booting CE and a running one",
         [] {
             Scp().block[SCPW_Iop2BootDeviceState] = 1;
             // A booting CE depends on the boot device as much as a running one, so CE2 is removed
             // along with CE1.
             SetState(ELEMENT_ID_CE2, 8);
         },
         3, 2, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = ActivePair(name);
        OnIop(iop, [&] {
            c.prepare();
            // The preparation runs in the same block just before the report, so the decision is
            // made on the prepared state. The span has to cover both removals of the last row.
            VlxScp_UpdateBootDeviceStatus(1, c.state);
        }, 3000 * sim::kNsPerMs);
        OnIop(iop, [&] {
            // Storing the state and telling the peer do not depend on the decision about the CEs:
            // they are expected in each row, including those without a removal.
            EXPECT_EQ(Scp().block[SCPW_Iop1BootDeviceState], c.state) << c.name;
            EXPECT_EQ(VsmElement().ceRemovals, c.removals) << c.name;
        });
        EXPECT_EQ(Logged(name, static_cast<ULONG>(STATUS_VLX_SCP_BOOT_DEVICES_LOST)) != nullptr, c.event) << c.name;
        const std::vector<std::pair<ULONG, ULONG>> expected = {{ELEMENT_ID_IOP1, c.state}};
        EXPECT_EQ(BootDeviceMessages(), expected) << c.name;
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
    }
}

// ---- The configuration service -----------------------------------------------------------------

class ScpSvcConfiguration : public MonFixture {};

// Gives the bytes 3, 10, 17 and so on, wrapping at 256 (index 37 gives 262, stored as 6). As 7 is
// odd, the pattern repeats only after 256 bytes, so tree data copied from a slightly wrong offset
// does not compare equal.
std::vector<std::uint8_t> Pattern(std::size_t bytes) {
    std::vector<std::uint8_t> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

TEST_F(ScpSvcConfiguration, TheTreeOrItsSizeOrAFailureIsAnsweredInTheRequestPacket) {
    struct Case {
        const char* name;
        long valueBytes;     // -1: no value
        ULONG ax;            // 0x1xx asks for the size
        ULONG requestBytes;  // what the CE sent
        // The reply is the 44-byte record, followed by the tree when one is returned: 44 + 300 =
        // 344 and 44 + 70000 = 70044.
        ULONG replyBytes;
        ULONG cx;
        // This word tells an empty tree from a missing one. Both answer with size 0 and no data,
        // but only the missing one carries the failure status.
        ULONG statusWord;
        bool data;
    };
    constexpr ULONG kFailed = static_cast<ULONG>(STATUS_VLX_IO_FAILURE);
    const Case cases[] = {
        {"size query", 300, 0x100, 44, 44, 300, 0, false},
        {"size query with a sub-value", 300, 0x1FF, 44, 44, 300, 0, false},
        {"whole tree", 300, 0x200, 44, 344, 300, 0, true},
        {"tree larger than the largest buffer class", 70000, 0x200, 44, 70044, 70000, 0, true},
        {"empty tree", 0, 0x200, 44, 44, 0, 0, false},
        {"no tree: size query", -1, 0x100, 44, 44, 0, kFailed, false},
        {"no tree: whole tree", -1, 0x200, 44, 44, 0, kFailed, false},
        {"tree too large for a packet", 263168, 0x200, 44, 44, 0, kFailed, false},
        {"request shorter than its record", 300, 0, 8, 344, 300, 0, true},
    };
    // One IOP serves all the rows while the registry value changes between them, so the service
    // has to read the tree anew for each request; a size kept from an earlier row would fail the
    // next.
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    for (const Case& c : cases) {
        // The -1 for a missing value is caught before the cast, which would otherwise turn it into
        // an enormous size.
        const std::vector<std::uint8_t> value = Pattern(c.valueBytes < 0 ? 0 : static_cast<std::size_t>(c.valueBytes));
        OnIop(iop, [&] {
            if (c.valueBytes < 0) {
                // The result is not checked, because the second row without a tree finds the value
                // already deleted.
                RtlDeleteRegistryValue(RTL_REGISTRY_CONTROL, u"Brenmoor\\Monitor", u"ConfigurationArcTree");
            } else {
                ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Brenmoor\\Monitor", u"ConfigurationArcTree",
                                                REG_BINARY, const_cast<std::uint8_t*>(value.data()),
                                                static_cast<ULONG>(value.size())),
                          STATUS_SUCCESS);
            }
            // The CE's request as the boot run hands it over: words 2-10 set, word 8 clear.
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(44, 0);
            ASSERT_NE(p, nullptr);
            auto* req = static_cast<std::uint8_t*>(p->data1.buffer);
            std::memset(req, 0, 44);
            const ULONG words[11] = {0, SCP_CODE_BIOS_REQUEST, 0x99, 0x11112222, c.ax, 0xB0, 0xC0, 0xD0, 0, 0xE1, 0xE2};
            // All eleven words are written even when the request is only 8 bytes long. The seal
            // and the header length cover just the bytes sent, so the non-zero words behind them
            // are leftovers that the service must not echo.
            for (int i = 0; i < 11; ++i) wire::StoreU32(req + 4 * i, words[i]);
            SealControlMessage(std::span<std::uint8_t>(req, c.requestBytes));
            p->node = ELEMENT_ID_CE1;
            p->header.kind = PACKET_KIND_CE_CONTROL;
            p->header.length = c.requestBytes;
            p->header.xrn.destinationClientId = CLIENT_ID_SCP;
            p->header.xrn.sourceClientId = CLIENT_ID_ZIC_BIOS_V3;
            // A value that cannot be mistaken for a cleared field, so that the zero expected in
            // the reply shows that the service reset it.
            p->header.bodyChecksum = 0x12345678;

            const ScpBootDriver* monitor = Scp_GetBootDriver(SCP_BOOT_DRIVER_MONITOR);
            ASSERT_NE(monitor, nullptr);
            // The answer comes back in the same packet, and the call returns success even where
            // the tree is missing or too large; the CE learns of the failure from word 8. The
            // reply can outgrow the 44 bytes allocated, so its body is fetched afresh below and
            // req is not used again.
            EXPECT_EQ(monitor->request(p), STATUS_SUCCESS) << c.name;

            EXPECT_EQ(p->header.kind, PACKET_KIND_CE_CONTROL) << c.name;
            EXPECT_EQ(p->header.xrn.destinationClientId, CLIENT_ID_ZIC_BIOS_V3) << c.name;
            EXPECT_EQ(p->header.xrn.sourceClientId, CLIENT_ID_SCP) << c.name;
            EXPECT_EQ(p->header.bodyChecksum, 0u) << c.name;
            // Swapping the client IDs and changing the length alters the header, so its checksum
            // has to be computed after those changes.
            EXPECT_TRUE(p->header.HeaderChecksumValid()) << c.name;
            // Fatal on a mismatch, since the word reads and the comparison of the tree below rely
            // on a body of this length.
            ASSERT_EQ(p->header.length, c.replyBytes) << c.name;
            const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(p));
            ASSERT_EQ(body.size(), c.replyBytes) << c.name;
            EXPECT_TRUE(ControlMessageChecksumValid(body)) << c.name;
            auto word = [&](int i) { return wire::LoadU32(body.data() + 4 * i); };
            EXPECT_EQ(word(1), SCP_CODE_BIOS_REPLY) << c.name;
            EXPECT_EQ(word(6), c.cx) << c.name;
            EXPECT_EQ(word(8), c.statusWord) << c.name;
            if (c.requestBytes == 44) {
                EXPECT_EQ(word(2), 153u) << c.name;
                // The CE gets these words back unchanged. Words 6 and 8 are left out because the
                // reply puts the tree's size and the status there.
                for (int i : {3, 4, 5, 7, 9, 10}) EXPECT_EQ(word(i), words[i]) << c.name << " word " << i;
            } else {
                // Nothing past what the CE sent is taken from the request.
                for (int i : {2, 3, 4, 5, 7, 9, 10}) EXPECT_EQ(word(i), 0u) << c.name << " word " << i;
            }
            if (c.data) {
                // The tree starts at byte 44, directly behind the eleven words of the record.
                EXPECT_EQ(std::memcmp(body.data() + 44, value.data(), value.size()), 0) << c.name;
            }
            // The request callback leaves the packet with its caller, so it is freed here, once
            // for each row.
            VlxIopx_DeallocatePacketResources(p);
        });
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
