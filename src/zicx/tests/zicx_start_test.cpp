// The transport's start on a simulated IOP: what it registers, what the adapter is told, and
// every way the start can fail, each leaving nothing behind.
#include <gtest/gtest.h>

#include "platform/nt/registry.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
using platform::pci::Resource;

// Code of the event a failed start posts. Its first word tells which step failed; further words,
// where there are any, carry details such as the status met, as in {26, 0xC000009A}.
constexpr ULONG kStartFailed = 0xC7EE0007;
// Code of the event posted when a parameter is brought into its range. Its words are the
// parameter's number, the value used and the default, in that order.
constexpr ULONG kAdjusted = 0x87EE000C;
// Path for the Rtl registry calls made on a running IOP. The callbacks given to BootIop write
// through platform::Registry with kParametersKey instead.
constexpr const WCHAR* kParametersPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxZicx\\Parameters";

class ZicxStart : public ZicxFixture {};

TEST_F(ZicxStart, LoadsAfterTheMonitorAndRegistersItsCardWithIopx) {
    // The second argument, true, has the driver started as part of the boot, so this test calls no
    // StartOn and finds the state through ZicxCurrent. The parameters are written in the callback
    // because they must be in the registry before the start reads them.
    sim::Machine& iop = BootIop(1, true, [](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "AckTmo", 0xFFFFFFFB);  // -5: the library's default
        reg.SetDword(kParametersKey, "CompareTmo", 0);
        reg.SetDword(kParametersKey, "FreezeTmo", 30);
        reg.SetDword(kParametersKey, "XoffTmo", 7);
        reg.SetString(kParametersKey, "InputTmo", "12");  // not a DWORD: ignored
        reg.SetDword(kParametersKey, "ZicFeatures", 0x80);
    });
    // An ASSERT inside the lambda leaves the lambda, not the test. The flag is set on its last
    // line and checked outside, so a body that did not run, or stopped half way, fails the test.
    bool checked = false;
    OnIop(iop, [&] {
        ZicxState* z = ZicxCurrent();
        ASSERT_NE(z, nullptr);
        ASSERT_NE(z->deviceObject, nullptr);
        EXPECT_EQ(z->deviceObject->DeviceType, 0x21u);
        // Name.Length counts bytes and a WCHAR has two, hence the division. The string is built
        // from pointer and length because a counted string need not end in a null.
        EXPECT_EQ(std::u16string(z->deviceObject->Name.Buffer, z->deviceObject->Name.Length / 2), u"\\Device\\VlxZicx");
        // The string value "12" was not taken over, so the parameter stays at -1. Being negative,
        // it gives the library's default, which is why Timeouts[4] below is 190 and not 12.
        EXPECT_EQ(z->params.InputTmo, -1);

        // The adapter: time-outs (a negative value the library's default, 0 as 0), features with
        // partial receive notification, interrupts 0x300037 enabled and nothing else.
        // 170 and 190 ms: the library's defaults for the acknowledgement and input time-outs.
        EXPECT_EQ(z->adapter.Timeouts[0], 170);                   // acknowledgement
        EXPECT_EQ(z->adapter.Timeouts[1], 0);                     // compare
        EXPECT_EQ(z->adapter.Timeouts[2], 30);                    // freeze
        EXPECT_EQ(z->adapter.Timeouts[3], 7);                     // XOFF
        EXPECT_EQ(z->adapter.Timeouts[4], 190);                   // input
        // 0x80 comes from ZicFeatures in the registry, 0x40000000 is added by the start. Masking
        // leaves other feature bits open, whereas the interrupt mask on the next line must match
        // exactly.
        EXPECT_EQ(z->adapter.Features & 0x40000080u, 0x40000080u);
        EXPECT_EQ(ZicApiGetInterruptMask(&z->adapter), 0x300037u);
        ASSERT_NE(z->interrupt, nullptr);
        EXPECT_EQ(z->interrupt->Mode, LevelSensitive);
        EXPECT_EQ(z->interrupt->Vector, kVector);
        EXPECT_EQ(z->interrupt->SynchronizeIrql, z->irql);

        // The registration IOPX keeps.
        const IopxState& x = Iopx();
        EXPECT_EQ(x.zicAdapterContext, z->deviceObject);
        // The address is compared, not the contents: IOPX holds a pointer into the driver's state,
        // so the table has to stay in place for as long as the registration stands.
        ASSERT_EQ(x.zicServiceTable, &z->serviceTable);
        const TransportRegistration* r = nullptr;
        // The device object is the key under which IOPX finds the port. The registration comes
        // back through the second argument, and r may be used once the port has proved to be
        // non-null.
        const TransportPortInfo* port = Iopx_FindPort(z->deviceObject, &r);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(r->routingFlags, 1u);
        EXPECT_EQ(r->transportKind, TRANSPORT_KIND_ZIC);
        EXPECT_EQ(r->version.elementId, 17u);
        EXPECT_EQ(r->version.componentId, 38u);
        EXPECT_EQ(r->version.Name(), u"VlxZicx");
        EXPECT_EQ(r->version.version, VersionStamp::Product(4, 0, 106));
        // The routines have different function types, so each is cast to a plain pointer to let
        // one loop check them all for null.
        for (const void* routine : {reinterpret_cast<const void*>(r->send), reinterpret_cast<const void*>(r->pathState),
                                    reinterpret_cast<const void*>(r->pathControl), reinterpret_cast<const void*>(r->smRequest),
                                    reinterpret_cast<const void*>(r->release), reinterpret_cast<const void*>(r->reallocateData1),
                                    reinterpret_cast<const void*>(r->reallocateData2)}) {
            EXPECT_NE(routine, nullptr);
        }
        EXPECT_EQ(port->portKind, TRANSPORT_KIND_ZIC);
        EXPECT_EQ(port->irql, z->irql);
        EXPECT_EQ(port->interrupt, z->interrupt);
        EXPECT_EQ(port->portRole, PORT_ROLE_CES);
        EXPECT_EQ(port->nodes[0], 1u);
        EXPECT_EQ(port->nodes[1], 2u);
        // One card serves nodes 1 and 2; the entry after them stays 0. The path-state copy further
        // down shows the same shape, with 0 in its third pair.
        EXPECT_EQ(port->nodes[2], 0u);
        EXPECT_EQ(port->transportWords[0], 6u);  // slot
        EXPECT_EQ(port->transportWords[1], 0u);  // bus
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(port->portName)), "IOP1 ZIC");
        // An IOP's identifier here is 16 plus its number: 17 for IOP1. The wrong-card case below
        // shows the same rule, with 18 for the card of IOP2.
        EXPECT_EQ(port->configuredIopId, 17u);
        EXPECT_EQ(port->cardVersions[2], ZICAPI_VERSION);
        // One card makes one port, so the second port entry must stay empty.
        EXPECT_EQ(r->ports[1].adapterContext, nullptr);
        EXPECT_EQ(r->ports[1].portKind, 0u);

        // The service table's head and its members.
        const ZicxServiceTable& t = z->serviceTable;
        EXPECT_EQ(t.maxPolledReceiveBytes, 1024u);
        EXPECT_EQ(t.maxPolledSendBytes, 1024u);
        EXPECT_EQ(t.maxCommandBufferSendBytes, 1024u);
        EXPECT_EQ(t.comparedMessages, 0u);
        // Reads the service table from SyserrPending onwards as an array of 19 pointers. This
        // holds as long as those members are pointers lying side by side; a routine added at the
        // end goes unchecked until the 19 is raised, and a member of another size in between would
        // break the walk.
        const void* const* member = reinterpret_cast<const void* const*>(&t.SyserrPending);
        for (int i = 0; i < 19; ++i) EXPECT_NE(member[i], nullptr) << i;

        // The port table as the path-state routine copies it.
        PathStatePair pairs[5];
        // Calls the routine through the registration, as IOPX would, and lets it fill the caller's
        // array. Both nodes read offline because no path has been opened yet.
        r->pathState(z->deviceObject, pairs);
        EXPECT_EQ(pairs[0].node, 1u);
        EXPECT_EQ(pairs[0].pathState, PATH_STATE_OFFLINE);
        EXPECT_EQ(pairs[1].node, 2u);
        EXPECT_EQ(pairs[1].pathState, PATH_STATE_OFFLINE);
        EXPECT_EQ(pairs[2].node, 0u);

        // The card's records in the monitor's revision table; the last trace point the totals.
        EXPECT_NE(Mon_FindComponentRevision(38, 17), nullptr);
        EXPECT_NE(Mon_FindComponentRevision(COMPONENT_ID_ZIC_API, 17), nullptr);
        // The trace is a ring of 1024 entries and traceIndex counts on without being wrapped, so
        // the mask picks the slot: index 1030 falls on entry 6. The index stands on the entry last
        // written, not on the next free one.
        const ZicxTraceEntry& last = z->trace[static_cast<ULONG>(z->traceIndex) & 1023];
        EXPECT_EQ(last.code, 132);
        EXPECT_EQ(last.values[0], z->contiguousBytes);
        // values[1] is the contiguous total in whole pages. It must be a multiple of 4096 and, as
        // checked below, no smaller than the byte count in values[0]: 5000 bytes would need at
        // least 8192.
        EXPECT_EQ(last.values[1] % 4096, 0u);
        EXPECT_EQ(last.values[2], z->poolBytes);
        // An upper bound and not an equality, since the machine's figure covers all contiguous
        // memory held on it and may exceed what the driver counted for itself.
        EXPECT_LE(z->contiguousBytes, platform::pci::ContiguousBytes(*sim::CurrentMachine()));
        EXPECT_GE(last.values[1], last.values[0]);

        // Credit thresholds of the defaults, pools 1 to 9.
        const ULONG thresholds[9] = {25, 25, 37, 128, 16, 8, 75, 75, 25};
        for (int i = 0; i < 9; ++i) {
            // Pool identifiers start at 1 while the array starts at 0, so credited[0] is pool 1
            // and credited[8] is pool 9.
            EXPECT_EQ(z->credited[i].poolId, static_cast<ULONG>(i + 1));
            EXPECT_EQ(z->credited[i].creditThreshold, thresholds[i]) << i;
        }
        checked = true;
    });
    EXPECT_TRUE(checked);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    // Nothing posted at start; the monitor's wait finds its ZIC transport.
    RunFor(125 * sim::kNsPerSec);
    EXPECT_TRUE(Events("IOP1", kStartFailed).empty());
    EXPECT_TRUE(Events("IOP1", 0x87D400A0).empty());
    EXPECT_FALSE(Events("IOP1", 0x87D400A1).empty());
}

// Every failure of the start: the status it answers, the words it posts, and nothing left behind
// (its pool, device object, interrupt object, resource claim and contiguous memory given back, so
// that the next start on the same machine finds the card free).
TEST_F(ZicxStart, EachStartFailureAnswersItsStatusPostsItsWordsAndLeavesNothing) {
    struct Case {
        const char* name;
        std::function<void(sim::Machine&)> arm;  // on the IOP, before the start
        NTSTATUS status;
        std::vector<ULONG> words;  // empty: no event
    };
    // Fails the nth allocation, counted from 1, that carries the driver's tag. The tag is tested
    // first, so allocations under other tags do not move the count.
    auto failPool = [](ULONG nth) {
        return [nth](sim::Machine& m) {
            // The counter is made when the case is armed, so it starts at 0 for each start. It is
            // shared because the predicate may be copied, and the copies must go on counting
            // together.
            auto count = std::make_shared<ULONG>(0);
            m.pool().SetFailurePredicate([count, nth](ULONG tag, std::size_t) { return tag == kZicxPoolTag && ++*count == nth; });
        };
    };
    // A parameter written for one start only.
    auto set = [](const WCHAR* name, ULONG value) {
        // Has to run on the IOP, where the Rtl calls reach that machine's registry. The local copy
        // is needed because the captured value is const and the call takes a pointer to non-const
        // data.
        return [name, value](sim::Machine&) {
            ULONG v = value;
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersPath, name, REG_DWORD, &v, 4), STATUS_SUCCESS);
        };
    };
    // Lets the given number of requests succeed and fails the one after them. Thus 0 fails the
    // first, and BusTranslation with 1 passes the port and fails the memory. Unlike failPool, the
    // number counts from 0.
    auto fail = [](Resource r, ULONG after = 0) { return [r, after](sim::Machine& m) { platform::pci::FailNext(m, r, 1, after); }; };
    // The numbers follow the order in which the start allocates. For contiguous memory, 0 to 8 are
    // the credited pools, 9 the working block, 11 the second receive queue, 12 to 15 the rest; an
    // allocation added or moved shifts the numbers after it. In the oversized cases a size worked
    // out in 32 bits could wrap and look small: 0x20000000 entries of 8 bytes come to exactly
    // 2^32. The expected status demands that such a request be refused.
    const std::vector<Case> cases = {
        {"slot refused", fail(Resource::SlotResources), STATUS_UNSUCCESSFUL, {21}},
        {"no interrupt level", fail(Resource::InterruptVector), STATUS_INSUFFICIENT_RESOURCES, {30, 0}},
        {"port not translated", fail(Resource::BusTranslation), STATUS_UNSUCCESSFUL, {25}},
        {"memory not translated", fail(Resource::BusTranslation, 1), STATUS_UNSUCCESSFUL, {25}},
        {"not mapped", fail(Resource::IoSpaceMapping), STATUS_INSUFFICIENT_RESOURCES, {24}},
        {"interrupt not connected", fail(Resource::InterruptConnection), STATUS_INSUFFICIENT_RESOURCES, {26, 0xC000009A}},
        // Contiguous memory: the nine credited pools (nothing posted), then the others in turn.
        {"largest credited pool", fail(Resource::ContiguousMemory), STATUS_INSUFFICIENT_RESOURCES, {}},
        {"smallest credited pool", fail(Resource::ContiguousMemory, 8), STATUS_INSUFFICIENT_RESOURCES, {}},
        {"working block", fail(Resource::ContiguousMemory, 9), STATUS_INSUFFICIENT_RESOURCES, {11}},
        {"second receive queue", fail(Resource::ContiguousMemory, 11), STATUS_INSUFFICIENT_RESOURCES, {11}},
        {"uncredited pool", fail(Resource::ContiguousMemory, 12), STATUS_INSUFFICIENT_RESOURCES, {32}},
        {"send pages", fail(Resource::ContiguousMemory, 13), STATUS_INSUFFICIENT_RESOURCES, {34}},
        {"receive lists", fail(Resource::ContiguousMemory, 14), STATUS_INSUFFICIENT_RESOURCES, {33}},
        {"priority pool", fail(Resource::ContiguousMemory, 15), STATUS_INSUFFICIENT_RESOURCES, {35}},
        // Non-paged pool, in turn.
        {"send page nodes", failPool(1), STATUS_INSUFFICIENT_RESOURCES, {34}},
        {"receive list records", failPool(2), STATUS_INSUFFICIENT_RESOURCES, {33}},
        {"scan contexts", failPool(3), STATUS_INSUFFICIENT_RESOURCES, {33}},
        {"SYSERR records", failPool(4), STATUS_INSUFFICIENT_RESOURCES, {36}},
        {"polled priority buffer", failPool(7), STATUS_INSUFFICIENT_RESOURCES, {36}},
        {"bounce buffer list", failPool(8), STATUS_INSUFFICIENT_RESOURCES, {10}},
        {"last bounce buffer", failPool(11), STATUS_INSUFFICIENT_RESOURCES, {10}},
        // Counts and sizes no allocation can hold fail as memory that cannot be had.
        {"buffer size beyond any allocation", set(u"GenLargeSize", 0xFFFFFE00), STATUS_INSUFFICIENT_RESOURCES, {}},
        {"buffer count beyond any allocation", set(u"EtherSmallPool", 0x7FFFFFFF), STATUS_INSUFFICIENT_RESOURCES, {}},
        {"receive lists beyond any allocation", set(u"DmaListDescs", 0x20000000), STATUS_INSUFFICIENT_RESOURCES, {33}},
        {"send pages beyond any allocation", set(u"DynamicDmaDescs", 0x01000000), STATUS_INSUFFICIENT_RESOURCES, {34}},
    };
    // The machine boots without the driver, since StartOn performs each start. The key is created
    // beforehand so that the cases which set a parameter have a place to write it.
    sim::Machine& iop = BootIop(1, false, [](platform::Registry& reg) { reg.CreateKey(kParametersKey); });
    // Events pile up on this one machine from case to case, so a new one is recognised by the
    // count rising by one over this tally.
    std::size_t posted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run run;
        OnIop(iop, [&] {
            c.arm(iop);
            StartOn(run);
            // Armed failures are cleared straight after the start, on the IOP, so that one which
            // was not reached cannot strike the next case.
            iop.pool().ClearFailures();
            platform::pci::ClearFailures(iop);
            // All four values are deleted whichever case ran, so the next start finds its defaults
            // again. Deleting a value that is not there does no harm, and the status is ignored.
            RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersPath, u"GenLargeSize");
            RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersPath, u"EtherSmallPool");
            RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersPath, u"DmaListDescs");
            RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParametersPath, u"DynamicDmaDescs");
        });
        EXPECT_EQ(run.status, c.status);
        // The amounts are compared with those taken before the start rather than with 0, so
        // whatever the machine held already does not count against the driver.
        EXPECT_EQ(run.heldAfter, run.heldBefore);
        EXPECT_EQ(run.contiguousAfter, run.contiguousBefore);
        EXPECT_EQ(run.driver->state.deviceObject, nullptr);
        RunFor(sim::kNsPerSec);
        const auto events = Events("IOP1", kStartFailed);
        // A case without words must add no event. When the first such case, the largest credited
        // pool, is reached, the six cases before it have posted one each, so the count has to stay
        // at 6.
        if (c.words.empty()) {
            EXPECT_TRUE(events.empty() || events.size() == posted);
        } else {
            // The count is asserted because back() below needs an event to exist.
            ASSERT_EQ(events.size(), posted + 1);
            EXPECT_EQ(std::vector<ULONG>(events.back().begin(), events.back().begin() + c.words.size()), c.words);
            EXPECT_EQ(events.back().size(), c.words.size());
            posted = events.size();
        }
    }
    // Nothing was left claimed or connected: a start now succeeds on the same card.
    Run last;
    OnIop(iop, [&] { StartOn(last); });
    EXPECT_EQ(last.status, STATUS_SUCCESS);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The failures that depend on the machine: no card at all, the other IOP's card, a registration
// refused, an adapter that cannot be initialised.
TEST_F(ZicxStart, NoCardTheWrongCardARefusedRegistrationAndADeadAdapterFailTheStart) {
    struct Case {
        const char* name;
        // Whose card is put into the machine: 0 for none, 1 for its own, 2 for that of the other
        // IOP.
        int cardOf;
        std::function<void(sim::Machine&)> arm;
        NTSTATUS status;
        std::vector<ULONG> words;
    };
    // Declared ahead of the table because a case captures it by reference and registers its
    // address, which has to remain valid while that case's machine runs.
    int otherContext = 0;  // the other transport's adapter context: only its address matters
    // RefuseCommand names a command and the status the card answers. Status 5 becomes 0xC7D00004
    // whichever command it meets, so the first word of the event tells the steps apart: 29
    // initialisation, 27 card information, 28 features. In the features case the extra argument 1
    // lets the first command 15 pass and refuses the second, so initialisation succeeds and the
    // following step fails.
    const std::vector<Case> cases = {
        {"no card", 0, nullptr, STATUS_NO_SUCH_DEVICE, {23}},
        {"card of IOP2", 2, nullptr, STATUS_UNSUCCESSFUL, {15, 18, 17}},
        {"nodes 1 and 2 routed already", 1,
         [&otherContext](sim::Machine&) {
             TransportRegistration other{};
             // This registration claims the routing of the CE nodes, and its port names nodes 1
             // and 2 as the driver's own does. The driver's later registration is therefore
             // refused, and the refusal's status becomes the second word of the event.
             other.routingFlags = TRANSPORT_ROUTES_CE_NODES;
             other.transportKind = TRANSPORT_KIND_ZIC;
             other.version.componentId = 99;
             other.version.elementId = 17;
             other.send = [](PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; };
             other.ports[0].portKind = TRANSPORT_KIND_ZIC;
             other.ports[0].adapterContext = &otherContext;
             other.ports[0].portRole = PORT_ROLE_CES;
             other.ports[0].nodes[0] = 1;
             other.ports[0].nodes[1] = 2;
             other.ports[0].configuredIopId = 17;
             // The rival has to be accepted first; otherwise the driver would meet no conflict and
             // the case would test nothing.
             ASSERT_EQ(VlxIopx_RegisterTransportDriver(&other), STATUS_SUCCESS);
         },
         STATUS_UNSUCCESSFUL, {20, 0xC7D00011}},
        {"adapter without power", 1, [this](sim::Machine& m) { fabric_.PowerLoss(*fabric_.Find(m)); }, STATUS_UNSUCCESSFUL,
         {29, 0xC7D00008}},
        {"initialisation refused", 1, [this](sim::Machine& m) { fabric_.Find(m)->RefuseCommand(15, 5); }, STATUS_UNSUCCESSFUL,
         {29, 0xC7D00004}},
        {"initialisation given a bad operand", 1, [this](sim::Machine& m) { fabric_.Find(m)->RefuseCommand(15, 4); },
         STATUS_UNSUCCESSFUL, {29, 0xC7D00011}},
        {"initialisation failing in the card", 1, [this](sim::Machine& m) { fabric_.Find(m)->RefuseCommand(15, 9); },
         STATUS_UNSUCCESSFUL, {29, 0xC7D0000F}},
        {"card information not read", 1, [this](sim::Machine& m) { fabric_.Find(m)->RefuseCommand(19, 5); },
         STATUS_UNSUCCESSFUL, {27, 0xC7D00004}},
        {"features refused", 1, [this](sim::Machine& m) { fabric_.Find(m)->RefuseCommand(15, 5, 1); }, STATUS_UNSUCCESSFUL,
         {28, 0xC7D00004}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case boots a machine under its own name, so exactly one event is expected and no
        // tally is kept. The first argument of BootIop stays 1, so the driver still expects the
        // card of identifier 17, whatever the name says.
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootIop(1, false, nullptr, c.cardOf, 1, name);
        Run run;
        OnIop(iop, [&] {
            // The first two cases have no arm, and calling an empty std::function throws.
            if (c.arm) c.arm(iop);
            // An adapter that does not answer can hold the start in its waits, so the call is
            // given 200 simulated seconds to return.
            StartOn(run);
        }, 200 * sim::kNsPerSec);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.heldAfter, run.heldBefore);
        EXPECT_EQ(run.contiguousAfter, run.contiguousBefore);
        RunFor(sim::kNsPerSec);
        const auto events = Events(name, kStartFailed);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.words);
        EXPECT_FALSE(iop.LastBugCheck().has_value());
    }
}

// The card is looked for on buses 0 to 16, every slot of each.
TEST_F(ZicxStart, TheCardIsFoundOnAnyBusUpTo16) {
    // The fixture's card position has to be set before BootIop, which places the card. 16 and 31
    // are the last bus and the last slot the search covers.
    cardBus_ = 16;
    cardSlot_ = 31;
    sim::Machine& far = BootIop(1, true, nullptr, 1, 1, "FAR");
    OnIop(far, [&] {
        // The registration itself is not wanted here, so null is passed for it.
        const TransportPortInfo* port = Iopx_FindPort(ZicxCurrent()->deviceObject, nullptr);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->transportWords[0], 31u);
        EXPECT_EQ(port->transportWords[1], 16u);
    });
    // Bus 17 is the first one beyond the search. The card is present and in the first slot, yet
    // the start must answer as if there were none.
    cardBus_ = 17;
    cardSlot_ = 0;
    sim::Machine& beyond = BootIop(1, false, nullptr, 1, 1, "BEYOND");
    Run run;
    OnIop(beyond, [&] { StartOn(run); });
    EXPECT_EQ(run.status, STATUS_NO_SUCH_DEVICE);
}

// An initialisation that fails with a status the start does not expect is an internal error.
TEST_F(ZicxStart, AnUnexpectedInitialisationFailureStopsTheIop) {
    sim::Machine& iop = BootIop(1, false);
    // Statuses 4, 5 and 9 for the same command make the start fail with an event, as in the cases
    // above; 3 is one it has no answer for. The refusal is set after the boot because the card is
    // looked up by its machine.
    fabric_.Find(iop)->RefuseCommand(15, 3);  // the library's 0xC7D00002
    Run run;
    // The machine stops inside the start, which therefore does not return. The call is limited to
    // one simulated second and run.status is not looked at.
    OnIop(iop, [&] { StartOn(run); }, sim::kNsPerSec);
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00012u);
    // The text is matched up to the word "line" without the number, so edits to the driver's
    // source do not upset the test.
    EXPECT_TRUE(DebugHas(iop, "reported by component 38 at src\\zicx\\vlxzicx line"));
    EXPECT_TRUE(DebugHas(iop, "shutdown record: component 38, status 0xC7EE0001, parameter 0xC7D00002"));
}

// Starts that succeed without running: NOVLX makes nothing, AbortDriver only the device object;
// counts out of their workable range are brought into it and named in an event.
TEST_F(ZicxStart, NovlxAbortDriverAndParametersBroughtIntoRange) {
    sim::Machine& novlx = BootIop(1, false, [](platform::Registry& reg) {
        // NOVLX stands beside another option, so the start has to find it within the string and
        // not compare the whole.
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX");
    }, 1, 1, "NOVLX");
    Run idle;
    OnIop(novlx, [&] { StartOn(idle); });
    EXPECT_EQ(idle.status, STATUS_SUCCESS);
    // Success alone would not tell an idle start from a full one, so the unchanged holdings and
    // the null device object carry the proof.
    EXPECT_EQ(idle.heldAfter, idle.heldBefore);
    EXPECT_EQ(idle.driver->state.deviceObject, nullptr);

    sim::Machine& abort = BootIop(1, false, [](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "AbortDriver", 1);
        // Set together with AbortDriver to show the order of steps: the parameters are read and
        // brought into range, 1000 down to 256, before AbortDriver ends the start.
        reg.SetDword(kParametersKey, "MaxMsgCount", 1000);
    }, 1, 1, "ABORT");
    Run aborted;
    OnIop(abort, [&] { StartOn(aborted); });
    EXPECT_EQ(aborted.status, STATUS_SUCCESS);
    ASSERT_NE(aborted.driver->state.deviceObject, nullptr);
    EXPECT_EQ(aborted.contiguousAfter, aborted.contiguousBefore);
    EXPECT_EQ(abort.pool().StatsFor(kZicxPoolTag).outstandingBytes, 0u);
    // Accounts for every byte that remains: the device object, an extension holding one pointer to
    // the state, and the name with its terminator, 16 characters or 32 bytes. None of it is under
    // the driver's own tag, as the line above checks.
    EXPECT_EQ(aborted.heldAfter - aborted.heldBefore, sizeof(DEVICE_OBJECT) + sizeof(ZicxState*) + sizeof(u"\\Device\\VlxZicx"));
    EXPECT_EQ(aborted.driver->state.params.MaxMsgCount, 256u);
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(Events("ABORT", kAdjusted), (std::vector<std::vector<ULONG>>{{2, 256, 8}}));

    // The event carries which, used and defaultValue, but not the value given. A value out of
    // range goes to the nearest bound and not to the default: UnsentCreditThreshold 101 becomes
    // 100 and posts {3, 100, 25}, while 0 becomes 1 and posts {3, 1, 25}.
    struct Case {
        const char* value;
        ULONG given;
        ULONG used;
        ULONG which;
        ULONG defaultValue;
    };
    const Case cases[] = {
        {"MaxMsgCount", 0, 1, 2, 8},
        {"UnsentCreditThreshold", 0, 1, 3, 25},
        {"UnsentCreditThreshold", 101, 100, 3, 25},
        {"DmaListDescs", 0, 1, 4, 60},
        {"DynamicDmaDescs", 0, 1, 5, 100},
        {"DoubleBufferResources", 0, 1, 6, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The value is part of the trace because UnsentCreditThreshold appears twice, once for
        // each end of its range.
        SCOPED_TRACE(std::string(c.value) + "=" + std::to_string(c.given));
        const std::string name = "P" + std::to_string(++n);
        sim::Machine& iop = BootIop(1, false, [&](platform::Registry& reg) {
            reg.SetDword(kParametersKey, c.value, c.given);
        }, 1, 1, name);
        Run run;
        OnIop(iop, [&] { StartOn(run); });
        // These starts run to the end, so this also shows that the driver can be started with each
        // of the counts at its lowest value, 1.
        EXPECT_EQ(run.status, STATUS_SUCCESS);
        RunFor(sim::kNsPerSec);
        // The whole list is compared, so a second adjustment event, or one for a parameter left at
        // its default, would fail the case.
        EXPECT_EQ(Events(name, kAdjusted), (std::vector<std::vector<ULONG>>{{c.which, c.used, c.defaultValue}}));
        EXPECT_FALSE(iop.LastBugCheck().has_value());
    }
}

}  // namespace
