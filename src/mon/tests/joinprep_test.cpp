// The monitor clients' join and merge preparation on a simulated IOP: the callbacks in client-id
// order with their arguments, each answer's effect on the client's entry, the waits with reports
// that come later from a DPC, their failures and time limits, and the calls of
// VlxScp_UpdateClientStatus that stop the IOP.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/ke.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/joinprep.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/vlxmon.h"

namespace {

using montest::kScpKey;
using montest::MonFixture;
using montest::SetState;
using montest::StateOf;

constexpr sim::TimeNs kSecond = 1000 * sim::kNsPerMs;
constexpr UCHAR kFirst = 40, kSecondClient = 41, kThird = 42;

struct Call {
    UCHAR client;
    char kind;  // 'j' join, 'm' merge
    ULONG argument;
    bool synchronised;
    bool operator==(const Call&) const = default;
};

// What each test client answers and reports later, and the calls it saw; per machine.
struct TestClient {
    NTSTATUS joinAnswer = STATUS_VLX_DSL_JOIN_NOT_NEEDED;
    NTSTATUS mergeAnswer = STATUS_VLX_DSL_MERGE_NOT_NEEDED;
    NTSTATUS report = 0;  // 0: none
    bool leaveJoining = false;  // in the report's place, IOP2 is set Offline
    ULONG reportAfterMs = 0;
    UCHAR id = 0;
    KDPC armDpc{};
    KDPC reportDpc{};
    KTIMER timer{};
};
struct Clients : platform::ImageData {
    TestClient client[3];
    std::vector<Call> calls;
};
Clients& TheClients() { return platform::CurrentImageData<Clients>(); }
TestClient& ClientOf(UCHAR id) { return TheClients().client[id - kFirst]; }

void Report(KDPC*, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<TestClient*>(context);
    if (c->leaveJoining) {
        SetState(ELEMENT_ID_IOP2, IOP_STATE_OFFLINE);
    } else {
        VlxScp_UpdateClientStatus(c->id, c->report);
    }
}
// The callbacks run synchronised with the transport: the report's timer is set from a DPC.
void Arm(KDPC*, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<TestClient*>(context);
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(c->reportAfterMs) * 10'000;
    KeSetTimer(&c->timer, due, &c->reportDpc);
}

NTSTATUS Answer(UCHAR id, char kind, ULONG argument) {
    TheClients().calls.push_back(Call{id, kind, argument, KeGetCurrentIrql() >= DISPATCH_LEVEL});
    TestClient& c = ClientOf(id);
    if (c.report != 0 || c.leaveJoining) KeInsertQueueDpc(&c.armDpc, nullptr, nullptr);
    return kind == 'j' ? c.joinAnswer : c.mergeAnswer;
}
NTSTATUS Join(UCHAR id, ULONG activeIop) { return Answer(id, 'j', activeIop); }
NTSTATUS Merge(UCHAR id, ULONG joiningIop) { return Answer(id, 'm', joiningIop); }
void Receive(UCHAR, IopPacketDescriptor*) {}

// Registers the three test clients (in reverse order: the preparation goes by id, not by time).
void RegisterClients() {
    for (UCHAR id : {kThird, kSecondClient, kFirst}) {
        TestClient& c = ClientOf(id);
        c.id = id;
        KeInitializeDpc(&c.armDpc, Arm, &c);
        KeInitializeDpc(&c.reportDpc, Report, &c);
        KeInitializeTimer(&c.timer);
        ASSERT_EQ(VlxMon_RegisterClient(id, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    }
}

// IOP2 joins, IOP1 is the active IOP: the states of both sides of a join.
void SetUpJoin() {
    SetState(ELEMENT_ID_IOP2, IOP_STATE_JOINING);
    SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
}

struct Outcome {
    NTSTATUS status = 0;
    JoinPrepFailure failure{};
};

class JoinPrep : public MonFixture {
protected:
    sim::Machine& Iop(ULONG id) { return BootIop("IOP" + std::to_string(++machines_), id); }
    int machines_ = 0;
};

// Every answer of the table, for a join and for a merge: the entry's registration and status, and
// whether the preparation goes on. The callbacks run in client-id order, synchronised, with the
// active IOP's number or the joining IOP's element id; a merge with CE1 Active registers 3.
TEST_F(JoinPrep, EachCallbackAnswerSetsTheEntryAsTheTableSays) {
    struct Case {
        const char* name;
        char kind;
        NTSTATUS answer;
        ULONG ce1State;
        ULONG registration;
        ULONG clientStatus;
        bool fails;
    };
    const Case cases[] = {
        {"join later", 'j', STATUS_VLX_CLIENT_JOIN_PENDING, CE_STATE_ACTIVE, 2, 2, false},
        {"join second success", 'j', STATUS_VLX_CLIENT_JOIN_DONE_OTHER, CE_STATE_OFFLINE, 2, 4, false},
        {"join nothing to do", 'j', STATUS_VLX_DSL_JOIN_NOT_NEEDED, CE_STATE_OFFLINE, 2, 1, false},
        {"join failed", 'j', STATUS_VLX_CLIENT_JOIN_FAILED, CE_STATE_OFFLINE, 4, 1, true},
        {"merge later, CE1 Active", 'm', STATUS_VLX_CLIENT_MERGE_PENDING, CE_STATE_ACTIVE, 3, 3, false},
        {"merge later, CE1 Sync-Master", 'm', STATUS_VLX_CLIENT_MERGE_PENDING, CE_STATE_SYNC_MASTER, 3, 3, false},
        {"merge later, no CE running", 'm', STATUS_VLX_CLIENT_MERGE_PENDING, CE_STATE_BOOTING, 2, 3, false},
        {"merge second success", 'm', STATUS_VLX_CLIENT_MERGE_DONE_OTHER, CE_STATE_OFFLINE, 2, 4, false},
        {"merge nothing to do", 'm', STATUS_VLX_DSL_MERGE_NOT_NEEDED, CE_STATE_OFFLINE, 2, 1, false},
        {"merge failed", 'm', STATUS_VLX_CLIENT_MERGE_FAILED, CE_STATE_ACTIVE, 4, 1, true},
    };
    sim::Machine& iop = Iop(ELEMENT_ID_IOP2);
    OnIop(iop, [] { RegisterClients(); });
    for (const Case& c : cases) {
        Outcome out;
        OnIop(iop, [&] {
            SetUpJoin();
            SetState(ELEMENT_ID_CE1, c.ce1State);
            TheClients().calls.clear();
            ClientOf(kSecondClient).joinAnswer = c.answer;
            ClientOf(kSecondClient).mergeAnswer = c.answer;
            out.status = c.kind == 'j' ? JoinMerg_PrepareClientsForJoin(ELEMENT_ID_IOP1, &out.failure)
                                       : JoinMerg_PrepareClientsForMerge(ELEMENT_ID_IOP2, &out.failure);
            const MonitorClientEntry& e = Mon().clients[kSecondClient];
            EXPECT_EQ(e.registrationState, c.registration) << c.name;
            EXPECT_EQ(e.clientStatus, c.clientStatus) << c.name;
            const ULONG argument = c.kind == 'j' ? 1 : ELEMENT_ID_IOP2;
            std::vector<Call> expected = {{kFirst, c.kind, argument, true}, {kSecondClient, c.kind, argument, true}};
            if (!c.fails) expected.push_back({kThird, c.kind, argument, true});
            EXPECT_EQ(TheClients().calls, expected) << c.name;
        });
        if (c.fails) {
            EXPECT_EQ(out.status, STATUS_VLX_JOINPREP_CLIENT_FAILURE) << c.name;
            EXPECT_EQ(out.failure.status, STATUS_VLX_JOINPREP_CLIENT_FAILURE) << c.name;
            EXPECT_EQ(out.failure.element, kSecondClient) << c.name;
        } else {
            EXPECT_EQ(out.status, STATUS_SUCCESS) << c.name;
        }
    }
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_NE(Logged("IOP1", static_cast<ULONG>(STATUS_VLX_JOINPREP_CLIENT_FAILURE)), nullptr);
    // A failed client is reset by the removal notice of its own IOP.
    OnIop(iop, [] {
        Scp_NotifyIopRemoved(ELEMENT_ID_IOP2);
        EXPECT_EQ(Mon().clients[kSecondClient].registrationState, MON_CLIENT_REGISTERED);
        EXPECT_EQ(Mon().clients[kSecondClient].clientStatus, 1u);
    });
}

// A preparation that finds an IOP of the join out of its state calls no client.
TEST_F(JoinPrep, APreparationWithoutTheJoiningStateCallsNoClient) {
    sim::Machine& iop = Iop(ELEMENT_ID_IOP1);
    OnIop(iop, [] {
        RegisterClients();
        JoinPrepFailure failure;
        SetState(ELEMENT_ID_IOP1, IOP_STATE_READY);
        EXPECT_EQ(JoinMerg_PrepareClientsForJoin(ELEMENT_ID_IOP2, &failure), STATUS_VLX_JOINPREP_STATE_CHANGED);
        EXPECT_EQ(failure.element, ELEMENT_ID_IOP1);
        SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_READY);
        EXPECT_EQ(JoinMerg_PrepareClientsForMerge(ELEMENT_ID_IOP2, &failure), STATUS_VLX_JOINPREP_STATE_CHANGED);
        EXPECT_EQ(failure.element, ELEMENT_ID_IOP2);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_JOINING);
        SetState(ELEMENT_ID_IOP1, IOP_STATE_OFFLINE);
        EXPECT_EQ(JoinMerg_PrepareClientsForMerge(ELEMENT_ID_IOP2, &failure), STATUS_VLX_JOINPREP_STATE_CHANGED);
        EXPECT_TRUE(TheClients().calls.empty());
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The waits, with the second client outstanding and reporting from a DPC 2.5 s later: its
// report ends the wait at the next one-second poll, or fails it; a report of failure for a client
// with nothing outstanding changes nothing; an IOP leaving Joining fails the wait.
TEST_F(JoinPrep, TheWaitsEndWithTheClientsReports) {
    struct Case {
        const char* name;
        char kind;
        NTSTATUS report;  // 0: none
        bool outstanding;
        bool leaveJoining;
        NTSTATUS expected;
        ULONG element;
        ULONG clientStatus;
    };
    const Case cases[] = {
        {"join finished", 'j', STATUS_VLX_CLIENT_PREP_DONE, true, false, STATUS_SUCCESS, 0, 1},
        {"join second success", 'j', STATUS_VLX_CLIENT_PREP_DONE_OTHER, true, false, STATUS_SUCCESS, 0, 4},
        {"join failed", 'j', STATUS_VLX_CLIENT_PREP_FAILED, true, false, STATUS_VLX_JOINPREP_CLIENT_FAILURE,
         kSecondClient, 1},
        {"merge finished", 'm', STATUS_VLX_CLIENT_PREP_DONE, true, false, STATUS_SUCCESS, 0, 1},
        {"merge failed", 'm', STATUS_VLX_CLIENT_PREP_FAILED, true, false, STATUS_VLX_JOINPREP_CLIENT_FAILURE,
         kSecondClient, 1},
        {"failure with nothing outstanding", 'm', STATUS_VLX_CLIENT_PREP_FAILED, false, false, STATUS_SUCCESS, 0, 1},
        {"joining IOP leaves Joining", 'j', 0, true, true, STATUS_VLX_JOINPREP_STATE_CHANGED, ELEMENT_ID_IOP2, 2},
        {"joined IOP leaves Joining", 'm', 0, true, true, STATUS_VLX_JOINPREP_STATE_CHANGED, ELEMENT_ID_IOP2, 3},
    };
    for (const Case& c : cases) {
        sim::Machine& iop = Iop(c.kind == 'j' ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1);
        Outcome out;
        sim::TimeNs ended = 0;
        OnIop(iop, [&] {
            RegisterClients();
            SetUpJoin();
            TestClient& t = ClientOf(kSecondClient);
            t.joinAnswer = c.outstanding ? STATUS_VLX_CLIENT_JOIN_PENDING : STATUS_VLX_DSL_JOIN_NOT_NEEDED;
            t.mergeAnswer = c.outstanding ? STATUS_VLX_CLIENT_MERGE_PENDING : STATUS_VLX_DSL_MERGE_NOT_NEEDED;
            t.report = c.report;
            t.leaveJoining = c.leaveJoining;
            t.reportAfterMs = 2500;
            JoinPrepFailure failure;
            ASSERT_EQ(c.kind == 'j' ? JoinMerg_PrepareClientsForJoin(ELEMENT_ID_IOP1, &failure)
                                    : JoinMerg_PrepareClientsForMerge(ELEMENT_ID_IOP2, &failure),
                      STATUS_SUCCESS);
            const sim::TimeNs start = static_cast<sim::TimeNs>(KeQueryInterruptTime()) * 100;
            out.status = c.kind == 'j' ? JoinMerg_WaitClientsJoined(&out.failure)
                                       : JoinMerg_WaitClientsMerged(ELEMENT_ID_IOP2, &out.failure);
            ended = static_cast<sim::TimeNs>(KeQueryInterruptTime()) * 100 - start;
            EXPECT_EQ(Mon().clients[kSecondClient].clientStatus, c.clientStatus) << c.name;
        }, 6 * kSecond);
        ASSERT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        EXPECT_EQ(out.status, c.expected) << c.name;
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(out.failure.element, c.element) << c.name;
        }
        if (c.report != 0 && c.outstanding) {
            EXPECT_GE(ended, 2500 * sim::kNsPerMs) << c.name;
            EXPECT_LT(ended, 3500 * sim::kNsPerMs) << c.name;
        }
    }
}

// A report of failure fails only a preparation the client still has outstanding: for a client
// that is idle or already finished it changes nothing.
TEST_F(JoinPrep, AFailureReportCountsOnlyWhileAPreparationIsOutstanding) {
    sim::Machine& iop = Iop(ELEMENT_ID_IOP1);
    struct Case {
        const char* name;
        ULONG clientStatus;
        ULONG registration, statusAfter;
    };
    const Case cases[] = {
        {"idle", 1, MON_CLIENT_REGISTERED, 1},
        {"join outstanding", 2, MON_CLIENT_JOIN_MERGE, 1},
        {"merge outstanding", 3, MON_CLIENT_JOIN_MERGE, 1},
        {"finished with the second success", 4, MON_CLIENT_REGISTERED, 4},
    };
    OnIop(iop, [] { RegisterClients(); }, sim::kNsPerMs);
    for (const Case& c : cases) {
        ULONG registration = 0, status = 0;
        OnIop(iop, [&] {
            MonitorClientEntry& e = Mon().clients[kSecondClient];
            e.registrationState = MON_CLIENT_REGISTERED;
            e.clientStatus = c.clientStatus;
            VlxScp_UpdateClientStatus(kSecondClient, STATUS_VLX_CLIENT_PREP_FAILED);
            registration = e.registrationState;
            status = e.clientStatus;
        });
        EXPECT_EQ(registration, c.registration) << c.name;
        EXPECT_EQ(status, c.statusAfter) << c.name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A client that never reports: the joining IOP stops itself after IopJoinClientInitInterval; the
// active IOP, which serves the running CEs, fails the merge for that client instead; with
// IopJoinTimers 0 the wait goes on.
TEST_F(JoinPrep, ASilentClientStopsTheJoiningIopButOnlyFailsTheMerge) {
    struct Case {
        const char* name;
        char kind;
        ULONG timers;
        bool stops;
        NTSTATUS status;  // for the merge
    };
    const Case cases[] = {
        {"join", 'j', 1, true, 0},
        {"merge", 'm', 1, false, STATUS_VLX_JOINPREP_CLIENT_FAILURE},
        {"merge without timers", 'm', 0, false, 0},
    };
    for (const Case& c : cases) {
        sim::Machine& iop = Iop(c.kind == 'j' ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1);
        Outcome out;
        bool returned = false;
        OnIop(iop, [&] {
            RegisterClients();
            SetUpJoin();
            Scp().block[SCPW_IopJoinTimers] = c.timers;
            ClientOf(kThird).joinAnswer = STATUS_VLX_CLIENT_JOIN_PENDING;
            ClientOf(kThird).mergeAnswer = STATUS_VLX_CLIENT_MERGE_PENDING;
            JoinPrepFailure failure;
            ASSERT_EQ(c.kind == 'j' ? JoinMerg_PrepareClientsForJoin(ELEMENT_ID_IOP1, &failure)
                                    : JoinMerg_PrepareClientsForMerge(ELEMENT_ID_IOP2, &failure),
                      STATUS_SUCCESS);
            out.status = c.kind == 'j' ? JoinMerg_WaitClientsJoined(&out.failure)
                                       : JoinMerg_WaitClientsMerged(ELEMENT_ID_IOP2, &out.failure);
            returned = true;
        }, 29 * kSecond);
        EXPECT_FALSE(returned) << c.name << ": still waiting within the interval";
        RunFor(3 * kSecond);
        if (c.stops) {
            ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
            bool reported = false;
            for (const std::string& l : iop.DebugLines()) {
                reported |= l.find("shutdown record: component 25, status 0xC7D40021") != std::string::npos;
            }
            EXPECT_TRUE(reported) << c.name;
            continue;
        }
        ASSERT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        if (c.timers == 0) {
            RunFor(60 * kSecond);
            EXPECT_FALSE(returned) << c.name;
            continue;
        }
        ASSERT_TRUE(returned) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.failure.element, kThird) << c.name;
        EXPECT_NE(Logged(iop.name(), static_cast<ULONG>(STATUS_VLX_JOINPREP_CLIENT_FAILURE)), nullptr) << c.name;
    }
}

// VlxScp_UpdateClientStatus stops the IOP for a status outside its three and for a client that has
// not registered, and a callback's answer outside its table stops it too; before the monitor is
// initialised the report stops the machine after its message.
TEST_F(JoinPrep, StatusesOutsideTheTableStop) {
    struct Case {
        const char* name;
        std::function<void()> call;
        ULONG code;
        ULONG parameter;
    };
    const Case cases[] = {
        {"report of another status", [] { VlxScp_UpdateClientStatus(kFirst, STATUS_VLX_CLIENT_JOIN_PENDING); },
         static_cast<ULONG>(STATUS_VLX_CLIENT_PREP_BAD_STATUS),
         (static_cast<ULONG>(STATUS_VLX_CLIENT_JOIN_PENDING) | ULONG{kFirst} << 16)},
        {"report for a client not registered", [] { VlxScp_UpdateClientStatus(77, STATUS_VLX_CLIENT_PREP_DONE); },
         static_cast<ULONG>(STATUS_VLX_CLIENT_NOT_REGISTERED), 77},
        {"a merge status from a join callback",
         [] {
             SetUpJoin();
             ClientOf(kFirst).joinAnswer = STATUS_VLX_CLIENT_MERGE_PENDING;
             JoinPrepFailure failure;
             (void)JoinMerg_PrepareClientsForJoin(ELEMENT_ID_IOP1, &failure);
         },
         static_cast<ULONG>(STATUS_VLX_SCP_INTERNAL_ERROR), static_cast<ULONG>(STATUS_VLX_CLIENT_MERGE_PENDING)},
    };
    for (const Case& c : cases) {
        sim::Machine& iop = Iop(ELEMENT_ID_IOP2);
        OnIop(iop, [&] {
            RegisterClients();
            c.call();
        });
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
        char expected[96];
        std::snprintf(expected, sizeof expected, "shutdown record: component 25, status 0x%08lX, parameter 0x%lX",
                      static_cast<unsigned long>(c.code), static_cast<unsigned long>(c.parameter));
        bool reported = false;
        for (const std::string& l : iop.DebugLines()) reported |= l.find(expected) != std::string::npos;
        EXPECT_TRUE(reported) << c.name << ": " << expected;
    }
    sim::Machine& down = BootIop("IOP9", ELEMENT_ID_IOP1,
                                 [](platform::Registry& r) { r.DeleteValue(kScpKey, "CePlatformName"); });
    OnIop(down, [] { VlxScp_UpdateClientStatus(kFirst, STATUS_VLX_CLIENT_PREP_DONE); });
    ASSERT_TRUE(down.LastBugCheck().has_value());
    EXPECT_EQ(down.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    bool printed = false;
    for (const std::string& line : down.DebugLines()) {
        printed |= line.find("VLXMON: JOINMERG: Monitor not yet initialized in VlxScp_UpdateClientStatus!") !=
                   std::string::npos;
    }
    EXPECT_TRUE(printed);
}

}  // namespace
