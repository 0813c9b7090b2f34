// The SCP's removals and element state changes on a simulated IOP 17 whose CEs are the scripted
// model, with the ZIC transport's polled sends, link and role status and freeze commands scripted
// here: CE removal, the end of the CE operating system, local and peer removal, the take-over and
// its answers, the deep freeze, the choices, fault and disable, and the small queries.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/errorlog.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/vlxmon.h"

namespace {

using montest::CeBody;
using montest::CeModel;
using montest::kScpKey;

constexpr ULONG kOffline = 3;
// Ready for a CE. The same number on an IOP means Shutdown, so the tests use IOP_STATE_READY for
// IOPs.
constexpr ULONG kReady = 4;
constexpr ULONG kActive = 9;
constexpr ULONG kOnline = 5;
constexpr ULONG kIl = 0x1112;
// Also the index of this client's row in Mon().clients, through which the tests set and read its
// registration state.
constexpr UCHAR kClient = 40;

ULONG State(ULONG element) { return static_cast<ULONG>(Mon_GetElementState(element, 0)); }

// A file that cannot be opened gives an empty string; the caller's search for the registry section
// then fails.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using montest::Wait;
// Virtual time of the running processor, in microseconds (the interrupt time moves in clock ticks).
ULONGLONG NowUs() { return static_cast<ULONGLONG>(sim::World::Current()->Now()) / 1000; }

using montest::Synch;

// What the clients, the DSL and the IOP link's path control saw on this IOP.
struct Seen : platform::ImageData {
    // Pairs of client id and removed element, in the order of the callbacks.
    std::vector<std::pair<UCHAR, ULONG>> ceRemoved, iopRemoved;
    ULONG osStopped = 0;
    ULONG dslNotifications = 0;
    std::vector<ULONG> ilCommands;
};
// The callbacks are plain functions without a context argument, so they find their record through
// the image data of the machine they run on.
Seen& Saw() { return platform::CurrentImageData<Seen>(); }

// The packet's content is of no interest here, but its resources still have to be given back.
void ClientReceive(UCHAR, IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }
NTSTATUS ClientJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS ClientMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }
void ClientIopRemoved(UCHAR id, ULONG iop) { Saw().iopRemoved.emplace_back(id, iop); }
void ClientCeRemoved(UCHAR id, ULONG ce) { Saw().ceRemoved.emplace_back(id, ce); }
void ClientOsStopped(UCHAR) { ++Saw().osStopped; }
// Fills the first and third slots of the DSL's callback table; the tests count calls to the second
// one.
void DslNothing() {}
void DslNotification() { ++Saw().dslNotifications; }
// Records the command and reports success at once. It does not touch the link's state in the
// element table.
NTSTATUS IlPathControl(PVOID, ULONG, ULONG command) {
    Saw().ilCommands.push_back(command);
    return STATUS_SUCCESS;
}

// The scripted CE pair with the rest of the polled service the removals use.
class RemovalModel : public CeModel {
public:
    // How a CE reacts to CeIopNotActive when that asks for an answer. Silent queues nothing,
    // BadChecksum and TooLarge deliver a failing status without a body, and OtherSource delivers a
    // good body under IOP 17's id instead of a CE port's.
    enum class Answer { Good, Silent, BadChecksum, TooLarge, OtherSource };
    struct Sent {
        // Taken from bytes 4 to 7 of the message, or 0 for a message shorter than 8 bytes.
        ULONG code;
        ULONG kind;
        ULONG xrnLow;
        ULONG flags;
        std::vector<std::uint8_t> body;
    };
    std::vector<Sent> sends;
    std::vector<ULONG> commands;   // adapter commands 7, 8 and 10, in order
    bool confirmFreeze = true;     // the card reports frozen once command 7 came
    bool linksFrozen = false;      // link status word 2, bit 8
    bool cardFrozen = false;       // what the role status shows
    ULONG roleQueries = 0;
    // Runs after roleQueries was raised and before the answer is formed, so a test can change the
    // card's state for that very query.
    std::function<void()> onRoleQuery;
    // Indexed by port minus one: entry 0 answers for CE1, entry 1 for CE2.
    Answer answer[2] = {Answer::Good, Answer::Good};

    // After Attach: the members Attach does not fill.
    void Install() {
        table.PolledPrioritySend = PrioritySend;
        table.PolledPriorityReceive = PriorityReceive;
        table.LinkStatus = LinkStatus;
        table.RoleStatus = RoleStatus;
        // The lambdas capture nothing, so they convert to the plain function pointers of the
        // table; the model reaches them through the context argument.
        table.Command7 = [](PVOID c) { return Of(c).Command(7); };
        table.Command8 = [](PVOID c) { return Of(c).Command(8); };
        table.Command10 = [](PVOID c) { return Of(c).Command(10); };
    }
    // Returns copies, which stay valid when later sends make the vector grow or a test clears it.
    std::vector<Sent> SentWithCode(ULONG code) const {
        std::vector<Sent> out;
        for (const Sent& s : sends) {
            if (s.code == code) out.push_back(s);
        }
        return out;
    }

private:
    struct Polled {
        // Interrupt time, in units of 100 ns, before which the answer is not delivered.
        ULONGLONG at;
        NTSTATUS status;
        ULONG source;
        std::vector<std::uint8_t> body;
    };
    std::deque<Polled> polled_;
    // True from command 7 until another command comes. With an unconfirmed freeze it makes the
    // role status 8.
    bool asked_ = false;

    // The context was stored as a CeModel pointer. It therefore goes back to that type first and
    // from there down to this class; a direct cast from PVOID to the derived class would not be
    // sure to give the right address.
    static RemovalModel& Of(PVOID context) { return static_cast<RemovalModel&>(*static_cast<CeModel*>(context)); }

    NTSTATUS Command(ULONG code) {
        commands.push_back(code);
        // Command 7 asks for the freeze, and 8 and 10 both end it: each of them clears the request
        // and the frozen state. With confirmFreeze false, command 7 sets only the request.
        asked_ = code == 7;
        cardFrozen = code == 7 && confirmFreeze;
        return STATUS_SUCCESS;
    }
    static ULONG RoleStatus(PVOID context) {
        RemovalModel& m = Of(context);
        ++m.roleQueries;
        if (m.onRoleQuery) m.onRoleQuery();
        // Gives 5 when frozen, 8 when asked but not confirmed, otherwise 0. Frozen wins, and a
        // test can set cardFrozen without any command having been sent.
        return m.cardFrozen ? 5 : (m.asked_ ? 8 : 0);
    }
    static NTSTATUS LinkStatus(PVOID context, ULONG out[4]) {
        out[0] = 4;
        out[1] = 0;
        out[2] = Of(context).linksFrozen ? 0x100 : 0;
        out[3] = 0;
        return STATUS_SUCCESS;
    }
    static NTSTATUS PrioritySend(PVOID context, const void* data, ULONG length, ULONG kind, ULONG xrnLow, ULONG,
                                 ULONG flags) {
        RemovalModel& m = Of(context);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        const ULONG code = length >= 8 ? wire::LoadU32(bytes + 4) : 0;
        // Recorded before the message takes effect, so a message that the model does not react to
        // is seen by the tests as well.
        m.sends.push_back(Sent{code, kind, xrnLow, flags, std::vector<std::uint8_t>(bytes, bytes + length)});
        // A reset reaches the firmware of the CE behind the port it names, on that CE's link to
        // this IOP (IOP 17: the CE's port 1).
        if (code == CE_CONTROL_RESET && (flags == 0x1 || flags == 0x2)) m.Firmware(flags).Receive(1, kind, bytes, length);
        // Bytes 16 to 19 hold the notice's flags, hence the minimum of 20 bytes. Without bit 0x4
        // no answer is queued: that is the notice sent after a failed freeze, with flags 0x1.
        if (code == CE_CONTROL_IOP_NOT_ACTIVE && length >= 20 && (wire::LoadU32(bytes + 16) & 0x4) != 0) {
            const ULONGLONG at = KeQueryInterruptTime() + 10'000;  // 1 ms
            for (ULONG port = 1; port <= 2; ++port) {
                // Both answers get the same due time, port 1 queued ahead of port 2. The failing
                // ones need no body because the receiver returns their status before it copies
                // anything.
                switch (m.answer[port - 1]) {
                    case Answer::Good: m.polled_.push_back({at, STATUS_SUCCESS, port, CeBody(48, {0})}); break;
                    case Answer::BadChecksum: m.polled_.push_back({at, STATUS_VLX_HEADER_CHECKSUM, port, {}}); break;
                    case Answer::TooLarge: m.polled_.push_back({at, STATUS_VLX_BUFFER_TOO_SMALL, port, {}}); break;
                    case Answer::OtherSource: m.polled_.push_back({at, STATUS_SUCCESS, ELEMENT_ID_IOP1, CeBody(48, {0})}); break;
                    case Answer::Silent: break;
                }
            }
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS PriorityReceive(PVOID context, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                                    PULONG outKind, PBOOLEAN outSyserrPending) {
        RemovalModel& m = Of(context);
        *outSyserrPending = FALSE;
        // Only the front of the queue is looked at. That is enough because answers are added with
        // due times that do not decrease.
        if (m.polled_.empty() || KeQueryInterruptTime() < m.polled_.front().at) return STATUS_VLX_NOTHING_PENDING;
        const Polled p = m.polled_.front();
        m.polled_.pop_front();
        *outSource = p.source;
        *outKind = PACKET_KIND_CE_CONTROL;
        // Source and kind are already set here, so the caller can tell which CE port a failing
        // answer came through. The length is left as it was.
        if (p.status != STATUS_SUCCESS) return p.status;
        // The message has left the queue by now, so a buffer that is too small loses it.
        if (p.body.size() > length) return STATUS_VLX_BUFFER_TOO_SMALL;
        std::memcpy(buffer, p.body.data(), p.body.size());
        *outLength = static_cast<ULONG>(p.body.size());
        return STATUS_SUCCESS;
    }
};

class ScpRemove : public montest::MonFixture {
protected:
    // Boots IOP 17 and sets the scene in one body. Install comes after Attach, which fills the
    // rest of the transport table. A test calls this before On, which uses iop_.
    sim::Machine& Start(const std::function<void(platform::Registry&)>& edit = nullptr) {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, edit);
        OnIop(*iop_, [this] {
            model_.Attach();
            model_.Install();
            Fh().testHooks.decideNothing = true;  // the SCP's reports are looked at, not the fault handler's decisions
            // The IOP link's transport answers path commands.
            for (RouteEntry& row : Iopx().routes) {
                // Replaces the path control of the rows that lead to the peer, so commands to the
                // IOP link end in Seen::ilCommands.
                if (row.node == ELEMENT_ID_IOP2) row.pathControl = IlPathControl;
            }
            ASSERT_EQ(VlxMon_RegisterClient(kClient, ClientReceive, ClientJoin, ClientMerge, ClientIopRemoved,
                                            ClientCeRemoved, nullptr, ClientOsStopped),
                      STATUS_SUCCESS);
            const VlxScpDslCallback dsl[3] = {DslNothing, DslNotification, DslNothing};
            VlxScp_RegisterDsl(dsl);
        }, sim::kNsPerMs);
        return *iop_;
    }
    // Runs `body` on the IOP and lets the world run `seconds` for it.
    void On(const std::function<void()>& body, ULONG seconds = 1) {
        // The span has to cover the waits inside the body. The CE removal test waits 1.1 s for
        // each of five rows, 5.5 s together, and asks for 8; the fault test waits 9.9 s and asks
        // for 12.
        OnIop(*iop_, [this, body] {
            body();
            model_.Silence();
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
    }
public:
    // Both IOPs active with this one the active IOP, CE1 and CE2 active, every link up.
    static void RunningSystemForTests() { RunningSystem(); }

protected:
    // Sets states and words directly, without a join or a boot. It leaves protocol flags, removal
    // state and everything recorded as they are, so a test that calls it again clears what it
    // wants to count afresh.
    static void RunningSystem() {
        Synch([] {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1, ELEMENT_ID_CE2}) Mon_SetElementState(e, kActive);
            for (ULONG l : {0x1101u, 0x1102u, 0x1201u, 0x1202u}) Mon_SetElementState(l, kOnline);
            Mon_SetElementState(kIl, kOnline);
        });
        Scp().activeIopId = ELEMENT_ID_IOP1;
        // Boot device word 2 is the usable state. With a 1 in this IOP's word the peer's removal
        // takes the CEs out instead of taking them over.
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
        Scp().block[SCPW_Iop2BootDeviceState] = 2;
    }
    // The comparison adds 1 for a matching record and 0 for another one.
    ULONG Count(NTSTATUS code) {
        ULONG n = 0;
        for (const auto& r : SystemLog("IOP1")) n += r.eventId == static_cast<ULONG>(code);
        return n;
    }
    // The codes of the management messages sent to the peer IOP.
    std::vector<IopPacketDescriptor*> ToPeer(ULONG code) {
        // The sent list keeps growing during a test, so callers compare its size before and after
        // a step or look at the last entry.
        std::vector<IopPacketDescriptor*> out;
        for (IopPacketDescriptor* p : model_.etx.sent) {
            if (Scp_MessageCode(p) == code) out.push_back(p);
        }
        return out;
    }

    RemovalModel model_;
    // Null until Start has run.
    sim::Machine* iop_ = nullptr;
};

// ---- Removing a CE ------------------------------------------------------------------------------

TEST_F(ScpRemove, ACeRemovalResetsTheCeThroughItsOwnPortTakesItsLinksOfflineAndTellsThePeer) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        ULONG ce;
        ULONG state;   // before
        ULONG reason;
        ULONG port;    // CeReset's port flags, 0: none sent
        bool inService;
    };
    // Each row switches off one part of the removal. Reason 7 and CE3 send no reset; a CE that is
    // already Offline still gets one, but causes no client callback and no event. The links go
    // Offline and the peer gets its report in all five rows.
    const Case cases[] = {
        {"CE1 by the fault handler", 1, kActive, 1, 0x1, true},
        {"CE2 without a boot device", 2, kActive, 5, 0x2, true},
        {"CE1 with reason 7", 1, kActive, 7, 0, true},
        {"CE2 already Offline", 2, kOffline, 3, 0x2, false},
        {"CE3: no port of its own", 3, kActive, 3, 0, true},
    };
    ULONG events = 0;
    On([&] {
        for (const Case& c : cases) {
            // A link id is the IOP in the high byte and the CE in the low one: for CE2 this gives
            // 0x1102 from IOP 17 and 0x1202 from the peer.
            const ULONG ownLink = 0x1100 | c.ce, peerLink = 0x1200 | c.ce;
            Synch([&] {
                Mon_SetElementState(c.ce, c.state);
                // No transport of this IOP reaches CE3: its link is never up.
                Mon_SetElementState(ownLink, c.ce == 3 ? kOffline : kOnline);
                Mon_SetElementState(peerLink, kOnline);
            });
            const std::size_t sendsBefore = model_.sends.size();
            // A CE whose firmware restarts already ignores a second reset.
            const bool restarting = c.port != 0 && model_.Firmware(c.port).phase() == cemodel::Phase::Restarting;
            // The fourth row resets CE2 while its firmware still restarts from the second row. The
            // message is expected on the port, but the restart count must stay where it was.
            const ULONG restarts = c.port != 0 ? model_.Firmware(c.port).restarts() : 0;
            const std::size_t callbacks = Saw().ceRemoved.size();
            const std::size_t reports = ToPeer(28).size();
            const std::size_t paths = model_.pathCommands.size();
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            const ULONGLONG t0 = NowUs();
            Synch([&] { status = Scp_RemoveCe(c.ce, c.reason); });
            const ULONGLONG tookUs = NowUs() - t0;
            EXPECT_EQ(status, STATUS_SUCCESS) << c.name;
            if (c.port != 0) {
                ASSERT_EQ(model_.sends.size(), sendsBefore + 1) << c.name;
                const auto& s = model_.sends.back();
                EXPECT_EQ(s.code, 19u) << c.name;
                EXPECT_EQ(s.flags, c.port) << c.name;
                EXPECT_EQ(s.kind, 5u) << c.name;
                // The shift binds first, so the expected value is 0x1927.
                EXPECT_EQ(s.xrnLow, 39u | 25u << 8) << c.name;
                // The reason follows the code directly, in bytes 8 to 11 of the message.
                EXPECT_EQ(wire::LoadU32(s.body.data() + 8), c.reason) << c.name;
                EXPECT_EQ(model_.Firmware(c.port).restarts(), restarts + (restarting ? 0 : 1)) << c.name;
                // The removal itself waits out the 20 ms default of CeResetDelay after a reset.
                // Rows without a reset must not pay for it and end within 1 ms.
                EXPECT_GE(tookUs, 20'000u) << c.name;  // CeResetDelay
            } else {
                EXPECT_EQ(model_.sends.size(), sendsBefore) << c.name;
                EXPECT_LT(tookUs, 1'000u) << c.name;
            }
            EXPECT_EQ(State(ownLink), kOffline) << c.name;
            if (c.ce != 3) {
                // One path command although two links go Offline: only this IOP's own link has a
                // path here. CE3 is left out because its link was never up.
                ASSERT_EQ(model_.pathCommands.size(), paths + 1) << c.name;
                EXPECT_EQ(model_.pathCommands.back(), std::make_pair(c.ce, PATH_STATE_OFFLINE)) << c.name;
            }
            EXPECT_EQ(State(peerLink), kOffline) << c.name;
            EXPECT_EQ(State(c.ce), kOffline) << c.name;
            EXPECT_EQ(Saw().ceRemoved.size(), callbacks + (c.inService ? 1 : 0)) << c.name;
            if (c.inService) {
                EXPECT_EQ(Saw().ceRemoved.back(), std::make_pair(kClient, c.ce)) << c.name;
            }
            events += c.inService;
            Wait(1100);  // the management thread's wake-up
            const auto sent = ToPeer(28);
            // One more report for each row, and it names this IOP's link; the peer's link went
            // Offline too but is not reported.
            ASSERT_EQ(sent.size(), reports + 1) << c.name;
            const auto body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(sent.back()));
            EXPECT_EQ(wire::LoadU32(body.data() + 24), ownLink) << c.name;
            EXPECT_EQ(wire::LoadU32(body.data() + 32), kOffline) << c.name;
        }
        // Ids that pass a range test of 1-5 and 17-21 but are no elements change nothing.
        const std::size_t sends = model_.sends.size();
        // The results start as success, so a call that did not run would fail the check for the
        // refusal.
        NTSTATUS ce4 = 0, iop20 = 0, ce5 = 0, iop21 = 0;
        Synch([&] {
            ce4 = Scp_RemoveCe(4, 3);
            ce5 = Scp_RemoveCe(5, 1);
            iop20 = Scp_RemoveIop(20, 0, 0, 0);
            iop21 = Scp_RemoveIop(21, 1, 0, 0);
        });
        for (NTSTATUS s : {ce4, ce5, iop20, iop21}) EXPECT_EQ(s, STATUS_VLX_SCP_UNKNOWN_ELEMENT);
        EXPECT_EQ(model_.sends.size(), sends);
        // A refused id has to be turned away before the removal time is stamped.
        EXPECT_EQ(Scp_BlockTicks(SCPW_IopRemovalTime), 0u);
    }, 8);
    // Four of the five rows count: the CE that was Offline beforehand posts no event.
    EXPECT_EQ(Count(STATUS_VLX_SCP_CE_REMOVED), events);
    EXPECT_FALSE(iop.LastBugCheck().has_value()) << montest::StopCauseOf(iop).code << " "
                                                 << montest::StopCauseOf(iop).parameter;
    // The firmware of each reset CE restarts.
    OnIop(iop, [this] {
        EXPECT_EQ(model_.Firmware(1).phase(), cemodel::Phase::Restarting);
        EXPECT_EQ(model_.Firmware(2).phase(), cemodel::Phase::Restarting);
    }, sim::kNsPerMs);
}

// The last active CE ends the CE operating system: clients back to registration 2 and told, the
// event by the announced shutdown kind, the flags and words cleared, the DSL told when it asked;
// a Ready CE's wait for a multi-CE boot counts from the removal.
TEST_F(ScpRemove, TheLastActiveCeEndsTheCeOperatingSystemWithTheEventOfTheAnnouncedShutdown) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        bool announced;
        ULONG kind;
        bool tellDsl;
        NTSTATUS event;
    };
    const Case cases[] = {
        {"none announced", false, 0, false, STATUS_VLX_SCP_CE_OS_LOST},
        {"kind 2", true, 2, true, STATUS_VLX_SCP_CE_OS_SHUTDOWN_COMPLETE},
        {"kind 3", true, 3, false, STATUS_VLX_SCP_CE_OS_CRASH_STOPPED},
        {"kind 1", true, 1, true, STATUS_VLX_SCP_CE_OS_SHUTDOWN_OTHER},
    };
    for (const Case& c : cases) {
        On([&] {
            RunningSystem();
            // Leaves CE1 as the only active CE, so its removal ends the operating system, while
            // CE2 in Ready provides the waiting CE.
            Synch([] { Mon_SetElementState(ELEMENT_ID_CE2, kReady); });
            // An old time at CE2's index. The removal has to replace it, or the wait for a
            // multi-CE boot would count from long before.
            ScpCe().ready[1].readyTime = 1;
            ScpRemovalState& r = ScpRemoval();
            r.ceOsUp = true;
            r.ceOsStartTicks = 5;
            r.bootDriverCallbacksRun = r.ceServiceActive = true;
            Scp().block[SCPW_TakeoverIopId] = ELEMENT_ID_IOP1;
            Scp().block[SCPW_PendingCeShutdownKind] = c.kind;
            Scp_ProtocolFlags() = (c.announced ? SCP_PROTOCOL_CE_OS_SHUTDOWN : 0) | (c.tellDsl ? SCP_PROTOCOL_TELL_DSL_SHUTDOWN : 0);
            // Starts the client in the state that the end of the operating system must take back.
            Mon().clients[kClient].registrationState = MON_CLIENT_REGISTERED_CE_ACTIVE;
            const ULONG stopped = Saw().osStopped, dsl = Saw().dslNotifications;
            ULONGLONG removedAt = 0;
            Synch([&] {
                // Taken right before the removal and inside the same synchronized run, so the
                // times the removal stamps cannot be earlier.
                removedAt = Scp_TickNow();
                Scp_RemoveCe(ELEMENT_ID_CE1, 1);
            });
            Wait(10);
            EXPECT_EQ(Mon().clients[kClient].registrationState, static_cast<ULONG>(MON_CLIENT_REGISTERED)) << c.name;
            EXPECT_EQ(Saw().osStopped, stopped + 1) << c.name;
            EXPECT_EQ(Scp_ProtocolFlags(), 0u) << c.name;
            // All four rows expect 0 here: an announced kind is cleared, and the row without an
            // announcement started with 0.
            EXPECT_EQ(Scp().block[SCPW_PendingCeShutdownKind], c.announced ? 0u : c.kind) << c.name;
            EXPECT_FALSE(r.ceOsUp || r.bootDriverCallbacksRun || r.ceServiceActive) << c.name;
            EXPECT_EQ(r.ceOsStartTicks, 0u) << c.name;
            EXPECT_GE(Scp_BlockTicks(SCPW_CeOsStopTime), removedAt) << c.name;
            EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u) << c.name;
            EXPECT_EQ(Saw().dslNotifications, dsl + (c.tellDsl ? 1 : 0)) << c.name;
            EXPECT_GE(ScpCe().ready[1].readyTime, removedAt) << c.name;
            // A second removal with the CE O/S down changes none of it.
            Synch([] { Scp_RemoveCe(ELEMENT_ID_CE2, 1); });
            EXPECT_EQ(Saw().osStopped, stopped + 1) << c.name;
        });
        EXPECT_EQ(Count(c.event), 1u) << c.name;
    }
    // With another CE still active, the operating system goes on.
    On([&] {
        // CE2 is Active this time, so removing CE1 leaves a CE that carries the operating system
        // and ceOsUp has to stay set.
        RunningSystem();
        ScpRemoval().ceOsUp = true;
        Synch([] { Scp_RemoveCe(ELEMENT_ID_CE1, 1); });
        EXPECT_TRUE(ScpRemoval().ceOsUp);
        ScpRemoval().ceOsUp = false;
    });
    // Two removals in each of the four rows and one at the end make nine events.
    EXPECT_EQ(Count(STATUS_VLX_SCP_CE_REMOVED), 2 * std::size(cases) + 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Removing this IOP ----------------------------------------------------------------------------

TEST_F(ScpRemove, ALocalRemovalTakesTheCesPeerAndLinksOutAndShutsDownOnlyOnce) {
    sim::Machine& iop = Start();
    On([&] {
        // With the peer active the CEs are removed without a reset.
        RunningSystem();
        Mon().clients[kClient].registrationState = MON_CLIENT_REGISTERED_CE_ACTIVE;
        Synch([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_ONLY, 0); });
        // The CEs go on with the active peer, so this IOP takes them out of its own table without
        // resetting them.
        EXPECT_TRUE(model_.SentWithCode(19).empty());
        EXPECT_EQ(State(ELEMENT_ID_CE1), kOffline);
        EXPECT_EQ(State(ELEMENT_ID_CE2), kOffline);
        EXPECT_EQ(State(ELEMENT_ID_IOP1), kOffline);
        EXPECT_EQ(State(ELEMENT_ID_IOP2), kOffline);
        EXPECT_EQ(Scp().block[SCPW_Iop2BootDeviceState], 1u);
        for (ULONG l : {0x1101u, 0x1102u, 0x1201u, 0x1202u}) EXPECT_EQ(State(l), kOffline) << l;
        ASSERT_EQ(Saw().iopRemoved.size(), 1u);
        EXPECT_EQ(Saw().iopRemoved[0], std::make_pair(kClient, static_cast<ULONG>(ELEMENT_ID_IOP1)));
        EXPECT_EQ(Mon().clients[kClient].registrationState, static_cast<ULONG>(MON_CLIENT_REGISTERED));
        // Mode 0: the IOP link is asked Online; the IOP stays Offline for the state step.
        ASSERT_FALSE(Saw().ilCommands.empty());
        EXPECT_EQ(Saw().ilCommands.back(), PATH_STATE_ONLINE);
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_SHUTTING_DOWN, 0u);

        // With the peer not active the CEs get CeReset with reason 3; mode 1 twice shuts down once.
        RunningSystem();
        // A peer that is not active cannot carry the CEs, which is why this time each of them gets
        // a reset.
        Synch([] { Mon_SetElementState(ELEMENT_ID_IOP2, IOP_STATE_READY); });
        Scp().block[SCPW_VsmServiceActive] = 1;
        Saw().ilCommands.clear();
        Synch([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_SHUTDOWN, 0); });
        const auto resets = model_.SentWithCode(19);
        ASSERT_EQ(resets.size(), 2u);
        EXPECT_EQ(wire::LoadU32(resets[0].body.data() + 8), 3u);
        // The count runs on from the first removal: one callback from each of the two.
        EXPECT_EQ(Saw().iopRemoved.size(), 2u);
        EXPECT_EQ(State(ELEMENT_ID_IOP1), 4u);  // Shutdown
        EXPECT_EQ(Saw().ilCommands, std::vector<ULONG>{PATH_STATE_OFFLINE});
        EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_SHUTTING_DOWN, 0u);
        EXPECT_EQ(Scp().block[SCPW_ShutdownKind], 1u);
        EXPECT_NE(Scp_BlockTicks(SCPW_NextShutdownRequestTime), 0u);
        // The repeat finds the shutting-down flag set. It must add no shutdown request and no
        // removed event, which the counts of 1 and 2 below verify.
        Synch([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_SHUTDOWN, 0); });
        EXPECT_EQ(State(ELEMENT_ID_IOP1), 4u);
    });
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST), 1u);
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_REMOVED), 2u);
    // Mode 2 (a fresh flag word): the event of a shutdown without restart.
    On([&] {
        RunningSystem();
        Scp_ProtocolFlags() = 0;
        // Goes through the general entry with this IOP's own id, which must lead to the local
        // removal and stamp the removal time.
        Synch([] { Scp_RemoveIop(ELEMENT_ID_IOP1, SCP_IOP_REMOVE_SHUTDOWN_NO_RESTART, 0, 0); });
        EXPECT_NE(Scp_BlockTicks(SCPW_IopRemovalTime), 0u);
    });
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST_NO_RESTART), 1u);
    const auto& shutdown = SystemLog("IOP1");
    for (const auto& r : shutdown) {
        if (r.eventId != static_cast<ULONG>(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST)) continue;
        // The fixed part of the log packet comes first, then the event's data; offset 16 in that
        // data is its fifth ULONG. The size is checked before the word is read.
        const std::size_t at = platform::kErrorLogPacketFixedSize + 16;
        ASSERT_GE(r.data.size(), at + 4);
        EXPECT_EQ(wire::LoadU32(r.data.data() + at), 300u);  // IopShutdownRequestInterval's default
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpRemove, AfterALocalRemovalThatKeepsTheIopTheStateStepBringsItBackThroughReady) {
    Start();
    On([&] {
        RunningSystem();
        // Mode 0 leaves the IOP Offline and not in Shutdown, which is the state the step below
        // needs to bring it back.
        Synch([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_ONLY, 0); });
        EXPECT_EQ(State(ELEMENT_ID_IOP1), kOffline);
        EXPECT_EQ(Scp_ProtocolFlags(), 0u);
    });
    // The control thread's state step, as it runs once the removal has returned.
    OnIop(*iop_, [] { Scp_StateStep(); }, 3 * sim::kNsPerSec);
    // Offline becomes Ready at the step's first pass; Ready's row then opens the initialisation
    // run with the peer, which holds the IOP Initializing.
    On([&] { EXPECT_EQ(State(ELEMENT_ID_IOP1), IOP_STATE_INITIALIZING); });
    EXPECT_TRUE(iop_->IsRunning());
}

TEST_F(ScpRemove, ALocalRemovalWithTheRebootFlagRestartsTheMachine300MsLaterWithItsRegistryKept) {
    sim::Machine& iop = Start();
    const std::uint64_t boot = iop.bootId();
    sim::TimeNs calledAt = 0, stoppedAt = 0;
    // The hook runs when the machine stops, outside the body, so the two times can be compared
    // although the body does not come to an end.
    iop.SetStopHook([&](sim::StopCause) { stoppedAt = Now(); });
    OnIop(iop, [&] {
        RunningSystem();
        // Leaves a mark in the registry. After the restart CE2's state 1 shows that the registry
        // was kept and read.
        Synch([] { Scp_FaultElement(ELEMENT_ID_CE2); });
        Wait(1500);  // the registry write
        calledAt = Now();
        Synch([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_ONLY, 1); });
        // Reached only if the removal comes back. With the reboot flag it has to hold on until the
        // machine restarts.
        ADD_FAILURE() << "the removal returned";
    }, 3 * sim::kNsPerSec);
    EXPECT_EQ(iop.bootId(), boot + 1);
    EXPECT_EQ(iop.LastStopCause(), sim::StopCause::Restart);
    EXPECT_GE(stoppedAt - calledAt, 300 * sim::kNsPerMs);
    EXPECT_LT(stoppedAt - calledAt, 320 * sim::kNsPerMs);
    OnIop(iop, [] { EXPECT_EQ(State(ELEMENT_ID_CE2), 1u); });  // read back from the kept registry
}


// ---- Removing the peer IOP ----------------------------------------------------------------------

// Both IOPs and both CEs running, the peer (IOP 18) the active IOP.
void PeerActiveSystem() {
    ScpRemove::RunningSystemForTests();
    // Has to follow the call above, which names IOP 17 as the active IOP.
    Scp().activeIopId = ELEMENT_ID_IOP2;
}

TEST_F(ScpRemove, RemovingTheActivePeerTakesOverTheCesUnderTheFreezeAndTakesTheirAnswers) {
    sim::Machine& iop = Start();
    On([&] {
        PeerActiveSystem();
        Mon().clients[kClient].registrationState = MON_CLIENT_REGISTERED;
        ULONGLONG tookUs = 0;
        Synch([&] {
            const ULONGLONG t0 = NowUs();
            EXPECT_EQ(Scp_RemoveIop(ELEMENT_ID_IOP2, SCP_IOP_REMOVE_ONLY, 0, 0), STATUS_SUCCESS);
            tookUs = NowUs() - t0;
        });
        EXPECT_EQ(Scp().activeIopId, static_cast<ULONG>(ELEMENT_ID_IOP1));
        // Freeze and release, with no cancel (8) in between. The release also leaves the take-over
        // word at 0.
        EXPECT_EQ(model_.commands, (std::vector<ULONG>{7, 10}));
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);
        const auto notices = model_.SentWithCode(CE_CONTROL_IOP_NOT_ACTIVE);
        ASSERT_EQ(notices.size(), 1u);
        const auto& n = notices[0];
        // One message for both CEs, sent with flags 0x8, where a reset goes out with the flag of a
        // single port.
        EXPECT_EQ(n.flags, 0x8u);
        EXPECT_EQ(n.kind, 5u);
        EXPECT_EQ(n.xrnLow, 27u | 25u << 8);
        ASSERT_EQ(n.body.size(), 32u);
        // The words come as a value and its complement, 2 with ~2 and 0x4 with ~0x4, followed by
        // two ones. Six words from offset 8 end at byte 32, the size checked above.
        const ULONG words[] = {2, ~2u, 0x4, ~0x4u, 1, 1};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(wire::LoadU32(n.body.data() + 8 + 4 * i), words[i]) << i;
        EXPECT_EQ(ScpRemoval().takeOverAnswers, 2u);
        // Far below the 2 s that the removal takes when an answer is missing, so the wait must end
        // with the second answer.
        EXPECT_LT(tookUs, 100'000u);  // both answered within a millisecond or two
        ASSERT_EQ(Saw().iopRemoved.size(), 1u);
        EXPECT_EQ(Saw().iopRemoved[0], std::make_pair(kClient, static_cast<ULONG>(ELEMENT_ID_IOP2)));
        EXPECT_EQ(State(ELEMENT_ID_IOP2), kOffline);
        EXPECT_EQ(Scp().block[SCPW_Iop2BootDeviceState], 1u);
        EXPECT_EQ(State(0x1201), kOffline);
        EXPECT_EQ(State(0x1202), kOffline);
        EXPECT_EQ(Saw().ilCommands, std::vector<ULONG>{PATH_STATE_ONLINE});  // mode 0
        // Unlike the removal of a peer whose CEs cannot be taken over, this one must leave them
        // running.
        EXPECT_EQ(State(ELEMENT_ID_CE1), kActive);  // the CEs keep running
        EXPECT_EQ(State(ELEMENT_ID_CE2), kActive);
    });
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_REMOVED), 1u);
    EXPECT_EQ(Count(STATUS_VLX_SCP_DEEP_FREEZE_FAILED), 0u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// What the take-over does when the freeze or the answers do not come as they should. An answer
// that cannot be read, or that came through no CE's port, is reported and dropped: this IOP, the
// only one left, goes on waiting instead of stopping.
TEST_F(ScpRemove, ATakeOverOutlivesAFreezeThatNeverComesAndAnswersThatAreLostOrDamaged) {
    using Answer = RemovalModel::Answer;
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        bool confirm;
        bool linksFrozen;
        Answer ce1, ce2;
        ULONG flags;                    // of CeIopNotActive
        std::vector<ULONG> commands;
        ULONG fromMs, toMs;             // how long the removal took
        ULONG reportTarget;             // 0: no CE communication failure reported
        ULONG reportWord1;
    };
    // The first row waits about 1000 ms, DeepFreezeTimerSynch's default, and then sends flags 0x1,
    // to which the model gives no answer. With links already frozen command 7 is left out and
    // nothing has to be waited for. In the last four rows one usable answer is missing, so the
    // wait runs its full 2000 ms.
    const Case cases[] = {
        // The freeze's deadline is a tick count: it may end up to a clock tick early.
        {"the card never reports frozen", false, false, Answer::Good, Answer::Good, 0x1, {7, 8, 10, 10}, 980, 1010, 0, 0},
        {"the links were frozen already", true, true, Answer::Good, Answer::Good, 0x4, {10}, 0, 5, 0, 0},
        {"CE2 silent", true, false, Answer::Good, Answer::Silent, 0x4, {7, 10}, 2000, 2010, 0, 0},
        {"CE1's answer fails its checksum", true, false, Answer::BadChecksum, Answer::Good, 0x4, {7, 10}, 2000, 2010,
         ELEMENT_ID_CE1, 0xC7D00014},
        {"CE2's answer too large", true, false, Answer::Good, Answer::TooLarge, 0x4, {7, 10}, 2000, 2010, ELEMENT_ID_CE2,
         0xC7D00013},
        {"a code 48 from no CE port", true, false, Answer::OtherSource, Answer::Good, 0x4, {7, 10}, 2000, 2010,
         ELEMENT_ID_ACTIVE_CES, 0x87D40032},
    };
    for (const Case& c : cases) {
        On([&] {
            PeerActiveSystem();
            // What the previous row recorded is dropped, since the checks below compare whole
            // lists. Fault reports are not cleared and are compared by difference instead.
            model_.sends.clear();
            model_.commands.clear();
            model_.confirmFreeze = c.confirm;
            model_.linksFrozen = c.linksFrozen;
            model_.answer[0] = c.ce1;
            model_.answer[1] = c.ce2;
            const ULONG reports = montest::FhReports(montest::kCeCommFailureIds);
            ULONGLONG tookUs = 0;
            Synch([&] {
                // Measured inside the synchronized run, so the time covers the removal alone.
                const ULONGLONG t0 = NowUs();
                Scp_RemoveIop(ELEMENT_ID_IOP2, SCP_IOP_REMOVE_ONLY, 0, 0);
                tookUs = NowUs() - t0;
            });
            const auto notices = model_.SentWithCode(CE_CONTROL_IOP_NOT_ACTIVE);
            ASSERT_EQ(notices.size(), 1u) << c.name;
            EXPECT_EQ(wire::LoadU32(notices[0].body.data() + 16), c.flags) << c.name;
            EXPECT_EQ(model_.commands, c.commands) << c.name;
            EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u) << c.name;
            EXPECT_GE(tookUs, c.fromMs * 1000ull) << c.name;
            EXPECT_LE(tookUs, c.toMs * 1000ull) << c.name;
            EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds), reports + (c.reportTarget != 0 ? 1 : 0)) << c.name;
            if (c.reportTarget != 0) {
                EXPECT_EQ(montest::LastCeCommFailure().target, c.reportTarget) << c.name;
                EXPECT_EQ(montest::LastCeCommFailure().word1, c.reportWord1) << c.name;
            }
            EXPECT_EQ(Scp().activeIopId, static_cast<ULONG>(ELEMENT_ID_IOP1)) << c.name;
        }, 4);
    }
    // Only the first row fails to freeze. Lost or damaged answers do not count as a failed freeze.
    EXPECT_EQ(Count(STATUS_VLX_SCP_DEEP_FREEZE_FAILED), 1u);
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_REMOVED), std::size(cases));
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpRemove, WithoutAUsableBootDeviceThePeersRemovalTakesOutTheRunningCesAfterTheRemovalDelay) {
    sim::Machine& iop = Start();
    On([&] {
        PeerActiveSystem();
        // Without a usable boot device here the CEs cannot go on once the peer is gone.
        Scp().block[SCPW_Iop1BootDeviceState] = 1;
        Synch([] { Mon_SetElementState(ELEMENT_ID_CE3, 8); });  // Booting
        ULONGLONG tookUs = 0;
        Synch([&] {
            const ULONGLONG t0 = NowUs();
            Scp_RemoveIop(ELEMENT_ID_IOP2, SCP_IOP_REMOVE_SHUTDOWN, 0, 0);
            tookUs = NowUs() - t0;
        });
        // 200 ms of CeRemovalDelay and 20 ms for each of the two resets, 240 ms in all. CE3 adds
        // nothing because it gets no reset.
        EXPECT_GE(tookUs, 200'000u + 2 * 20'000u);  // CeRemovalDelay, then two resets
        // CE3 was only Booting, so the removal covers CEs that are on their way up as well as the
        // active ones.
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_CE3}) EXPECT_EQ(State(ce), kOffline) << ce;
        const auto resets = model_.SentWithCode(CE_CONTROL_RESET);
        ASSERT_EQ(resets.size(), 2u);  // CE3 has no port of its own
        for (const auto& r : resets) EXPECT_EQ(wire::LoadU32(r.body.data() + 8), 5u);
        EXPECT_TRUE(model_.commands.empty());
        EXPECT_TRUE(model_.SentWithCode(CE_CONTROL_IOP_NOT_ACTIVE).empty());
        EXPECT_EQ(Saw().iopRemoved.size(), 1u);
        EXPECT_EQ(Saw().ilCommands, std::vector<ULONG>{PATH_STATE_OFFLINE});  // a shutdown mode
    });
    EXPECT_EQ(Count(STATUS_VLX_SCP_BOOT_DEVICES_LOST), 1u);
    EXPECT_EQ(Count(STATUS_VLX_SCP_CE_REMOVED), 3u);
    // A peer that was not active: no freeze, no notice to the CEs, no callbacks.
    On([&] {
        ScpRemove::RunningSystemForTests();
        Synch([] { Mon_SetElementState(ELEMENT_ID_IOP2, IOP_STATE_READY); });
        model_.sends.clear();
        // The earlier removal already called back, so the check is that the count does not move.
        const std::size_t callbacks = Saw().iopRemoved.size();
        Synch([] { Scp_RemoveIop(ELEMENT_ID_IOP2, SCP_IOP_REMOVE_ONLY, 0, 0); });
        EXPECT_TRUE(model_.commands.empty());
        EXPECT_TRUE(model_.sends.empty());
        EXPECT_EQ(Saw().iopRemoved.size(), callbacks);
        EXPECT_EQ(State(ELEMENT_ID_IOP2), kOffline);
    });
    EXPECT_EQ(Count(STATUS_VLX_SCP_IOP_REMOVED), 2u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpRemove, RemovingThePeersTupleKeepsTheFreezeAndSilencesTheActivityWatchUntilTheIopLinkGoesOffline) {
    sim::Machine& iop = Start();
    On([&] {
        PeerActiveSystem();
        // Starts at 9, so the 0 checked below has to come from the watch.
        ULONG watch = 9;
        // The watch is called in the same synchronized run as the removal, so the removed tuple
        // must silence it from the start.
        Synch([&] {
            EXPECT_EQ(Scp_RemovePeerTuple(), STATUS_SUCCESS);
            ScpCe().activityTime = 1;  // long silent: the watch would judge the CEs
            watch = Scp_WatchCeActivitySynch();
        });
        EXPECT_EQ(watch, 0u);
        EXPECT_TRUE(Scp_PeerTupleRemoved());
        EXPECT_EQ(State(ELEMENT_ID_CE2), kOffline);
        EXPECT_TRUE(model_.SentWithCode(CE_CONTROL_RESET).empty());  // the peer's CE: reason 7
        const auto notices = model_.SentWithCode(CE_CONTROL_IOP_NOT_ACTIVE);
        ASSERT_EQ(notices.size(), 1u);
        // 0x4 as in a normal take-over, with 0x2 added because the freeze is kept.
        EXPECT_EQ(wire::LoadU32(notices[0].body.data() + 16), 0x6u);  // frozen, and the freeze stays
        EXPECT_EQ(model_.commands, std::vector<ULONG>{7});
        // This IOP's id stays in the word as long as the freeze is held. Taking the IOP link
        // Offline sends the release, command 10, and clears both the word and the tuple mark.
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], static_cast<ULONG>(ELEMENT_ID_IOP1));
        Synch([] { Scp_TakeIopLinkOffline(); });
        EXPECT_FALSE(Scp_PeerTupleRemoved());
        EXPECT_EQ(model_.commands, (std::vector<ULONG>{7, 10}));
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);
        EXPECT_EQ(Saw().ilCommands.back(), PATH_STATE_OFFLINE);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- The deep freeze ------------------------------------------------------------------------------

TEST_F(ScpRemove, TheDeepFreezeStartsOnlyWithActiveElementsWaitsInItsFormsStepsAndGivesUpAtItsDeadline) {
    sim::Machine& iop = Start();
    On([&] {
        // No start unless this IOP and a CE are active.
        ScpRemove::RunningSystemForTests();
        Synch([] { Mon_SetElementState(ELEMENT_ID_IOP1, IOP_STATE_READY); });
        // Preset to TRUE, so that the refusal has to be written by the call.
        BOOLEAN started = TRUE;
        Synch([&] { started = Scp_StartDeepFreeze(); });
        EXPECT_FALSE(started);
        ScpRemove::RunningSystemForTests();
        Synch([] {
            for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) Mon_SetElementState(ce, kReady);
        });
        Synch([&] { started = Scp_StartDeepFreeze(); });
        EXPECT_FALSE(started);
        EXPECT_TRUE(model_.commands.empty());
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);

        // The query: nothing frozen leaves the mask; frozen names the other active IOPs.
        ScpRemove::RunningSystemForTests();
        Synch([] { Mon_SetElementState(ELEMENT_ID_IOP3, kActive); });
        // An arbitrary pattern that shows whether the query wrote to the mask.
        ULONG mask = 0xEE;
        BOOLEAN frozen = TRUE;
        Synch([&] { frozen = Scp_IsDeepFrozen(&mask); });
        EXPECT_FALSE(frozen);
        EXPECT_EQ(mask, 0xEEu);
        model_.cardFrozen = true;
        Synch([&] { frozen = Scp_IsDeepFrozen(&mask); });
        EXPECT_TRUE(frozen);
        // Each bit stands for an IOP, counted from IOP 17: 0x2 is IOP 18 and 0x4 is IOP 19. This
        // IOP's own bit stays clear. With IOP 19 Offline again, the later freeze gives 0x2.
        EXPECT_EQ(mask, 0x6u);
        model_.cardFrozen = false;
        Synch([] { Mon_SetElementState(ELEMENT_ID_IOP3, kOffline); });

        // The thread form: polls every 250 ms up to DeepFreezeTimer, then cancels, asks once more,
        // posts its event and releases.
        model_.confirmFreeze = false;
        model_.roleQueries = 0;
        ULONGLONG t0 = NowUs();
        // Called outside Synch, unlike Scp_DeepFreezeSynch below: this form waits between its
        // polls as a thread does.
        EXPECT_FALSE(Scp_DeepFreeze(&mask));
        ULONGLONG took = NowUs() - t0;
        EXPECT_GE(took, 2'000'000u);
        EXPECT_LT(took, 2'300'000u);
        // 2000 ms at 250 ms a step give eight intervals, so about nine queries, and one more
        // follows the cancel.
        EXPECT_GE(model_.roleQueries, 9u);
        EXPECT_LE(model_.roleQueries, 10u);
        EXPECT_EQ(model_.commands, (std::vector<ULONG>{7, 8, 10}));
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);

        // A card that confirms late: the synchronised form finds it in its 50-us steps.
        model_.commands.clear();
        model_.roleQueries = 0;
        model_.onRoleQuery = [this] {
            // The hook runs before the status is formed, so the 40th query already sees the frozen
            // card.
            if (model_.roleQueries == 40) model_.cardFrozen = true;
        };
        t0 = NowUs();
        Synch([&] { frozen = Scp_DeepFreezeSynch(&mask); });
        took = NowUs() - t0;
        EXPECT_TRUE(frozen);
        EXPECT_EQ(mask, 0x2u);
        EXPECT_EQ(model_.roleQueries, 40u);
        // The 40th query comes after 39 steps of 50 us, at least 1950 us.
        EXPECT_GE(took, 39u * 50u);
        EXPECT_LT(took, 10'000u);
        // A successful freeze is left standing, with no cancel or release. Ending it is up to the
        // caller, here through the IOP link going Offline.
        EXPECT_EQ(model_.commands, std::vector<ULONG>{7});
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], static_cast<ULONG>(ELEMENT_ID_IOP1));
        Synch([] { Scp_TakeIopLinkOffline(); });

        // The CEs stop during the wait: cancelled, false, the word as the start set it.
        model_.commands.clear();
        model_.cardFrozen = false;
        model_.onRoleQuery = [this] {
            // The first query still finds active CEs; at the second both are gone and the freeze
            // has lost its purpose.
            if (model_.roleQueries == 2) {
                Mon_SetElementState(ELEMENT_ID_CE1, kOffline);
                Mon_SetElementState(ELEMENT_ID_CE2, kOffline);
            }
        };
        model_.roleQueries = 0;
        EXPECT_FALSE(Scp_DeepFreeze(&mask));
        // The cancel is sent but not the release, and the take-over word keeps this IOP's id. This
        // end posts no failure event either, so the count below stays at the one from the
        // deadline.
        EXPECT_EQ(model_.commands, (std::vector<ULONG>{7, 8}));
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], static_cast<ULONG>(ELEMENT_ID_IOP1));
        model_.onRoleQuery = nullptr;
    }, 4);
    EXPECT_EQ(Count(STATUS_VLX_SCP_DEEP_FREEZE_FAILED), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Choices --------------------------------------------------------------------------------------

TEST_F(ScpRemove, TheChoicesFollowTheirRulesInOrder) {
    sim::Machine& iop = Start();
    // The defaults describe a system with everything running and nothing to tell the sides apart,
    // so a row states only the difference that its rule looks at.
    struct Setup {
        ULONG iop1 = kActive, iop2 = kActive, ce1 = kActive, ce2 = kActive;
        ULONG boot1 = 2, boot2 = 2, activeIop = ELEMENT_ID_IOP1;
        ULONGLONG activation1 = 0, activation2 = 0;
        ULONG bias = 0;
    };
    struct Case {
        const char* name;
        Setup setup;
        // The two candidates and an optional preferred IOP, 0 for none. The tuple rows leave q at
        // 0 because that choice takes no preference.
        ULONG a, b, q;
        ULONG expected;
    };
    auto with = [](auto change) {
        Setup s;
        change(s);
        return s;
    };
    // The expected value is the element to take out, not the one to keep. With both boot devices
    // usable a preference of 17 removes 17; without one the IOP that is not active goes. Of two
    // active CEs the later one goes: CE1 at 200 is removed before CE2 at 100. With everything
    // running, DeconfigCeBias turns the choice between an IOP and a CE from the IOP to the CE.
    const Case elementCases[] = {
        {"a out of service", with([](Setup& s) { s.ce1 = 1; }), 1, 2, 0, 1},
        {"b out of service (Shutdown IOP)", with([](Setup& s) { s.iop2 = 4; }), 17, 18, 0, 18},
        {"only IOP 17's boot device", with([](Setup& s) { s.boot2 = 1; }), 17, 18, 0, 18},
        {"only IOP 18's boot device", with([](Setup& s) { s.boot1 = 3; }), 18, 17, 0, 17},
        {"both boot devices, a preference", Setup{}, 17, 18, 17, 17},
        {"both boot devices, no preference", Setup{}, 17, 18, 0, 18},
        {"no preference, IOP 18 active", with([](Setup& s) { s.activeIop = 18; }), 17, 18, 0, 17},
        {"CEs, CE1 below Active", with([](Setup& s) { s.ce1 = kReady; }), 1, 2, 0, 1},
        {"CEs, equal below Active, IOP 17 active", with([](Setup& s) { s.ce1 = s.ce2 = kReady; }), 1, 2, 0, 2},
        {"CEs, equal below Active, IOP 18 active", with([](Setup& s) { s.ce1 = s.ce2 = kReady; s.activeIop = 18; }), 2, 1,
         0, 1},
        {"CEs active, CE1 later", with([](Setup& s) { s.activation1 = 200; s.activation2 = 100; }), 2, 1, 0, 1},
        {"CEs active, equal times", Setup{}, 2, 1, 0, 1},
        {"IOP 17 without its boot device", with([](Setup& s) { s.boot1 = 1; }), 1, 17, 0, 17},
        {"everything running, no CE bias", Setup{}, 1, 18, 0, 18},
        {"everything running, CE bias", with([](Setup& s) { s.bias = 1; }), 18, 1, 0, 1},
        {"IOPs running, CE2 Ready", with([](Setup& s) { s.ce2 = kReady; }), 1, 17, 0, 17},
        {"IOP 18 joining", with([](Setup& s) { s.iop2 = 8; }), 18, 2, 0, 2},
    };
    // The rows follow the order in which the rules decide: the active IOP, the boot devices, the
    // CE states and, with all else equal, the tuple of the IOP that is not named active.
    // Candidates are given in both orders, so the position alone cannot explain a result.
    const Case tupleCases[] = {
        {"IOP 17 alone active", with([](Setup& s) { s.iop2 = 8; }), 0x2001, 0x2002, 0, 0x2002},
        {"IOP 18 alone active", with([](Setup& s) { s.iop1 = 5; }), 0x2001, 0x2002, 0, 0x2001},
        {"IOP 17's boot device alone", with([](Setup& s) { s.boot2 = 1; }), 0x2002, 0x2001, 0, 0x2002},
        {"IOP 18's boot device alone", with([](Setup& s) { s.boot1 = 1; }), 0x2001, 0x2002, 0, 0x2001},
        {"CE2 below CE1", with([](Setup& s) { s.ce2 = kReady; }), 0x2001, 0x2002, 0, 0x2002},
        {"CE1 below CE2", with([](Setup& s) { s.ce1 = kReady; }), 0x2001, 0x2002, 0, 0x2001},
        {"all equal, IOP 17 active", Setup{}, 0x2001, 0x2002, 0, 0x2002},
        {"all equal, IOP 18 active", with([](Setup& s) { s.activeIop = 18; }), 0x2002, 0x2001, 0, 0x2001},
    };
    // Writes every field of the setup, defaults included, so no row inherits anything from the row
    // before.
    auto apply = [](const Setup& s) {
        Synch([&] {
            Mon_SetElementState(ELEMENT_ID_IOP1, s.iop1);
            Mon_SetElementState(ELEMENT_ID_IOP2, s.iop2);
            Mon_SetElementState(ELEMENT_ID_CE1, s.ce1);
            Mon_SetElementState(ELEMENT_ID_CE2, s.ce2);
        });
        Scp().block[SCPW_Iop1BootDeviceState] = s.boot1;
        Scp().block[SCPW_Iop2BootDeviceState] = s.boot2;
        Scp().block[SCPW_DeconfigCeBias] = s.bias;
        Scp().activeIopId = s.activeIop;
        ScpRemoval().activationTime[0] = s.activation1;
        ScpRemoval().activationTime[1] = s.activation2;
    };
    On([&] {
        for (const Case& c : elementCases) {
            apply(c.setup);
            // This form is called without Synch, while the tuple choice below is wrapped in it.
            EXPECT_EQ(Scp_SelectElementToRemoveSynchronized(c.a, c.b, c.q), c.expected) << c.name;
        }
        for (const Case& c : tupleCases) {
            apply(c.setup);
            ULONG tuple = 0;
            Synch([&] { tuple = Scp_SelectTupleToRemove(c.a, c.b); });
            EXPECT_EQ(tuple, c.expected) << c.name;
        }
        // The active loop's code 56 removes the CE the first choice names: the later one.
        apply(with([](Setup& s) { s.activation1 = 300; s.activation2 = 100; }));
        Scp_ProtocolFlags() = 0;
        model_.Send(ELEMENT_ID_ACTIVE_CES, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_OS_STOPPED, {}));
        Wait(10);
        // Works off the queued message here and now, so the check that follows does not depend on
        // when a thread would get to it.
        Scp_ServiceNode5Queue();
        EXPECT_EQ(VsmElement().lastCeRemoval.ce, static_cast<ULONG>(ELEMENT_ID_CE1));
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Arguments no caller may give stop the IOP, each its own machine.
TEST_F(ScpRemove, BadArgumentsOfTheChoicesAndQueriesStopTheIop) {
    struct Case {
        const char* name;
        std::function<void()> call;
        ULONG component;
        ULONG status;
        ULONG parameter;
    };
    // The output variables need no value, as the calls are expected to stop the machine before
    // anything could read them. Each row also fixes the stop's parameter, which tells apart rows
    // that share component and status.
    const Case cases[] = {
        {"a preference between CEs", [] { ULONG e; Scp_SelectElementToRemove(1, 2, 17, &e); }, 25, 0xC7EC0015, 1},
        {"a preference that is no IOP", [] { ULONG e; Scp_SelectElementToRemove(17, 18, 16, &e); }, 25, 0xC7EC0015, 17},
        {"a tuple twice", [] { Scp_SelectTupleToRemove(0x2001, 0x2001); }, 25, 0xC7EC0015, 0xC7D00011},
        {"tuples with no active IOP", [] { Scp_SelectTupleToRemove(0x2001, 0x2002); }, 25, 0xC7EC0015, 0},
        {"IOP 20 down?", [] { Scp_IsIopDown(20); }, 25, 0xC7EC0015, 0x47D00017},
        {"CE 4's time stamp", [] { Scp_GetCeTimeStamp(4); }, 25, 0xC7EC0015, 0},
        {"fault an id that is no element", [] { Scp_FaultElement(0x4000); }, 18, 0xC7D4000F, 0x4000},
    };
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& m = BootIop("IOP" + std::to_string(++n), ELEMENT_ID_IOP1);
        // The call runs synchronized, as the functions are called in the other tests, so the stop
        // comes from the argument and not from the way it was called.
        OnIop(m, [&] { Synch(c.call); });
        const montest::StopCause cause = montest::StopCauseOf(m);
        EXPECT_EQ(cause.component, c.component) << c.name;
        EXPECT_EQ(cause.code, c.status) << c.name;
        EXPECT_EQ(cause.parameter, c.parameter) << c.name;
    }
}

// ---- Fault and disable ----------------------------------------------------------------------------

TEST_F(ScpRemove, FaultAndDisableStoreTheStatePostTheirEventOnlyOnAChangeAndReportThisIopsCsiLinks) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        ULONG element;
        bool fault;
        ULONG before;
        NTSTATUS status;
        NTSTATUS event;  // 0: none
        bool report;
    };
    // The repeated fault of CE1 succeeds without an event because the state does not change. IOP
    // 18 goes from Faulted to Disabled, which is a change and posts one. The Active link, state 6,
    // is refused and keeps its state.
    const Case cases[] = {
        {"CE1 faulted", 1, true, kOffline, STATUS_SUCCESS, STATUS_VLX_SCP_CE_FAULTED, false},
        {"CE1 faulted again", 1, true, 1, STATUS_SUCCESS, 0, false},
        {"CE2 disabled", 2, false, kActive, STATUS_SUCCESS, STATUS_VLX_SCP_CE_DISABLED, false},
        {"IOP 18 faulted", 18, true, kActive, STATUS_SUCCESS, STATUS_VLX_SCP_IOP_FAULTED, false},
        {"IOP 18 disabled", 18, false, 1, STATUS_SUCCESS, STATUS_VLX_SCP_IOP_DISABLED, false},
        {"this IOP's CSI link disabled", 0x1101, false, kOnline, STATUS_SUCCESS, STATUS_VLX_SCP_CSI_LINK_DISABLED, true},
        {"the peer's CSI link faulted", 0x1202, true, kOnline, STATUS_SUCCESS, STATUS_VLX_SCP_CSI_LINK_FAULTED, false},
        {"the IOP link faulted", 0x1112, true, kOnline, STATUS_SUCCESS, STATUS_VLX_SCP_IOP_LINK_FAULTED, false},
        {"an Active link", 0x1102, true, 6, STATUS_VLX_IO_FAILURE, 0, false},
    };
    On([&] {
        for (const Case& c : cases) {
            Synch([&] { Mon_SetElementState(c.element, c.before); });
            const std::size_t reports = ToPeer(28).size();
            NTSTATUS status = 0;
            Synch([&] { status = c.fault ? Scp_FaultElement(c.element) : Scp_DisableElement(c.element); });
            EXPECT_EQ(status, c.status) << c.name;
            // Faulted is 1 and Disabled is 2; after a refusal the state from before must still be
            // there.
            EXPECT_EQ(State(c.element), c.status == STATUS_SUCCESS ? (c.fault ? 1u : 2u) : c.before) << c.name;
            Wait(1100);
            // The wait above lets the management thread send what is due. A report is expected for
            // IOP 17's own CSI link alone, neither for the peer's link nor for the one that was
            // refused.
            EXPECT_EQ(ToPeer(28).size(), reports + (c.report ? 1 : 0)) << c.name;
        }
    }, 12);
    const auto log = SystemLog("IOP1");
    for (const Case& c : cases) {
        if (c.event == 0) continue;
        ULONG n = 0;
        for (const auto& r : log) n += r.eventId == static_cast<ULONG>(c.event);
        // Exactly one, so an event posted by the repeated fault of CE1 would show as a second.
        EXPECT_EQ(n, 1u) << c.name;
    }
    const std::string reg = ReadFile(dir() / "IOP1" / "registry.reg");
    const std::size_t key = reg.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP]");
    ASSERT_NE(key, std::string::npos);
    // The search ends at the next section header, so an equal value name under another key cannot
    // satisfy it. When no header follows, the rest of the file is taken.
    const std::size_t next = reg.find("\n[", key + 1);
    const std::string scp = reg.substr(key, next == std::string::npos ? std::string::npos : next - key);
    EXPECT_NE(scp.find("\"CE1.state\"=dword:00000001"), std::string::npos);
    // IOP 18 was faulted first and disabled afterwards; the file has to hold the later state.
    EXPECT_NE(scp.find("\"IOP2.state\"=dword:00000002"), std::string::npos);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Queries --------------------------------------------------------------------------------------

TEST_F(ScpRemove, TheQueriesReadTheTableTheActivationTimesAndTheAnnouncedShutdown) {
    sim::Machine& iop = Start();
    On([&] {
        ScpRemove::RunningSystemForTests();
        Synch([] {
            // 4 is Shutdown on an IOP, which counts as down just as Offline does for IOP 19.
            Mon_SetElementState(ELEMENT_ID_IOP2, 4);
            Mon_SetElementState(ELEMENT_ID_CE2, kReady);
        });
        ScpRemoval().activationTime[0] = 111;
        ScpRemoval().activationTime[1] = 222;
        Synch([] {
            EXPECT_FALSE(Scp_IsIopDown(ELEMENT_ID_IOP1));
            EXPECT_TRUE(Scp_IsIopDown(ELEMENT_ID_IOP2));
            EXPECT_TRUE(Scp_IsIopDown(ELEMENT_ID_IOP3));  // Offline
            EXPECT_EQ(Scp_GetCeTimeStamp(ELEMENT_ID_CE1), 111u);
            // 222 is recorded for CE2, but a CE in Ready must give 0 and not its old activation
            // time.
            EXPECT_EQ(Scp_GetCeTimeStamp(ELEMENT_ID_CE2), 0u);  // not active
        });
        ULONG kind = 0;
        Scp().block[SCPW_PendingCeShutdownKind] = 2;
        Scp_ProtocolFlags() = 0;
        EXPECT_FALSE(Scp_GetCeShutdownState(&kind));
        // The kind is handed out even when no shutdown is announced; the return value alone tells
        // whether it counts.
        EXPECT_EQ(kind, 2u);
        Scp_ProtocolFlags() = SCP_PROTOCOL_CE_OS_SHUTDOWN;
        EXPECT_TRUE(Scp_GetCeShutdownState(&kind));
        Scp_ProtocolFlags() = 0;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
