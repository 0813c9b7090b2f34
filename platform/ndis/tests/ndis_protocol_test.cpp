// The NDIS protocol interface as two machines' test protocols use it over one segment: opening
// by name, requests, per-binding filters and multicast lists, lookahead indications and
// transfer data.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/ndis/tests/test_protocol.h"

namespace {

using namespace ndistest;
using sim::kNsPerMs;
using sim::kNsPerUs;

// Checks what a bound protocol is told and which bytes it receives. A test builds stations on a
// simulated segment, sets adapter traits through NicConfig, and runs its NDIS calls in a lambda
// handed to On, which executes it on one machine. Handlers record what they see in a TestBinding,
// and the test compares that record with a table of expected results once On has returned.
// Bindings must be open, with filter, list and lookahead set, before the first frame is sent,
// because those settings decide what gets recorded.
class NdisProtocol : public NetFixture {};

// Statuses are collected inside the lambda and compared after it, so a refused registration does
// not keep the later cases from being tried.
TEST_F(NdisProtocol, RegistrationTakesVersions3And4WithEveryHandler) {
    sim::Machine& a = Station("A", 1);
    struct Case {
        UCHAR major, minor;
        bool dropHandler;
        NDIS_STATUS expected;
    };
    // Both halves of the version count: 3.0 and 4.0 pass, while 3.1 fails on its minor number
    // alone. The last row has a good version, so its refusal can only come from the missing
    // handler.
    const Case cases[] = {
        {3, 0, false, NDIS_STATUS_SUCCESS},
        {4, 0, false, NDIS_STATUS_SUCCESS},
        {5, 0, false, NDIS_STATUS_BAD_VERSION},
        {3, 1, false, NDIS_STATUS_BAD_VERSION},
        {3, 0, true, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    std::vector<NDIS_STATUS> got;
    On(a, [&] {
        for (const Case& c : cases) {
            // Zeroed afresh for each case, so no handler or version carries over from the one
            // before.
            NDIS_PROTOCOL_CHARACTERISTICS ch{};
            ch.MajorNdisVersion = c.major;
            ch.MinorNdisVersion = c.minor;
            ch.OpenAdapterCompleteHandler = OnOpen;
            ch.CloseAdapterCompleteHandler = OnClose;
            ch.SendCompleteHandler = OnSend;
            ch.TransferDataCompleteHandler = OnTransfer;
            ch.ResetCompleteHandler = OnReset;
            ch.RequestCompleteHandler = OnRequest;
            // The one handler that varies; the other nine are set in each case.
            ch.ReceiveHandler = c.dropHandler ? nullptr : OnReceive;
            ch.ReceiveCompleteHandler = OnReceiveComplete;
            ch.StatusHandler = OnStatus;
            ch.StatusCompleteHandler = OnStatusComplete;
            NDIS_STATUS s;
            NDIS_HANDLE h;
            NdisRegisterProtocol(&s, &h, &ch, sizeof ch);
            got.push_back(s);
        }
    });
    // Must stop the test on a mismatch, since the loop below indexes cases by position in got.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].expected) << "case " << i;
}

// An adapter whose open, close and requests pend, with a current address of its own, a small
// multicast list, a lookahead of 128 and two OIDs it will not answer.
TEST_F(NdisProtocol, OpenRequestsAndCloseAnswerAsTheAdapterIsDescribed) {
    // Differs from the permanent address Mac(1), so a query that returned the wrong one of the two
    // would show.
    const sim::net::MacAddress current = {0x02, 0x56, 0x4C, 0, 9, 9};
    sim::Machine& a = Station("A", 1, "S1", [&](sim::net::NicConfig& c) {
        // With these flags open, close and requests first answer NDIS_STATUS_PENDING and give
        // their real result through a completion handler. The test checks both answers.
        c.pend = sim::net::PEND_OPEN | sim::net::PEND_CLOSE | sim::net::PEND_REQUEST;
        c.current = current;
        c.lookaheadSize = 128;
        // Two entries, so that the three-address set below overflows the list and the two-address
        // set just fills it.
        c.multicastListSize = 2;
        c.notSupported = {OID_GEN_MAC_OPTIONS};
        c.invalidOid = {OID_GEN_VENDOR_DESCRIPTION};
    });
    TestBinding b;
    NDIS_STATUS unknownStatus = 0, unknownError = 0, openImmediate = 0, openStatus = 0, deregisterOpen = 0,
                closeImmediate = 0, closeStatus = 0, deregisterClosed = 0;
    struct Query {
        NDIS_OID oid;
        NDIS_STATUS expected;
        Bytes value;
    };
    // Lays a ULONG out in little-endian order, as the adapter returns it: 1514 is 0x05EA and
    // becomes EA 05 00 00.
    auto u32 = [](ULONG v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; };
    const sim::net::MacAddress permanent = Mac(1);
    // Asked before any set, which is why the packet filter is expected to be 0 and the current
    // lookahead still equals the adapter's maximum of 128. Rows that expect an error carry an
    // empty value.
    const std::vector<Query> queries = {
        {OID_802_3_PERMANENT_ADDRESS, NDIS_STATUS_SUCCESS, Bytes(permanent.begin(), permanent.end())},
        {OID_802_3_CURRENT_ADDRESS, NDIS_STATUS_SUCCESS, Bytes(current.begin(), current.end())},
        {OID_GEN_MAXIMUM_LOOKAHEAD, NDIS_STATUS_SUCCESS, u32(128)},
        {OID_GEN_CURRENT_LOOKAHEAD, NDIS_STATUS_SUCCESS, u32(128)},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, NDIS_STATUS_SUCCESS, u32(1514)},
        {OID_GEN_MAXIMUM_FRAME_SIZE, NDIS_STATUS_SUCCESS, u32(1500)},
        {OID_802_3_MAXIMUM_LIST_SIZE, NDIS_STATUS_SUCCESS, u32(2)},
        {OID_GEN_CURRENT_PACKET_FILTER, NDIS_STATUS_SUCCESS, u32(0)},
        {OID_GEN_MAC_OPTIONS, NDIS_STATUS_NOT_SUPPORTED, {}},
        {OID_GEN_VENDOR_DESCRIPTION, NDIS_STATUS_INVALID_OID, {}},
        {0x00010199, NDIS_STATUS_INVALID_OID, {}},
    };
    std::vector<std::pair<NDIS_STATUS, Bytes>> answers;
    std::vector<NDIS_STATUS> immediates;
    struct Set {
        NDIS_OID oid;
        Bytes value;
        NDIS_STATUS expected;
    };
    const sim::net::MacAddress g1 = Group(1), g2 = Group(2), g3 = Group(3);
    // Joins the addresses end to end, six bytes each, which is the form the multicast list OID
    // takes: two addresses make 12 bytes.
    auto list = [](std::initializer_list<sim::net::MacAddress> l) {
        Bytes out;
        for (const auto& m : l) out.insert(out.end(), m.begin(), m.end());
        return out;
    };
    // Applied in this order to one binding. Seven bytes is no multiple of six, 129 is one over the
    // adapter's lookahead of 128, and two bytes are too few for a ULONG filter. The accepted list
    // {g1, g2} and lookahead 64 are the last successful sets of their OIDs, so the queries
    // afterwards must return them.
    const std::vector<Set> sets = {
        {OID_802_3_MULTICAST_LIST, list({g1, g2, g3}), NDIS_STATUS_MULTICAST_FULL},
        {OID_802_3_MULTICAST_LIST, Bytes(7, 1), NDIS_STATUS_INVALID_LENGTH},
        {OID_802_3_MULTICAST_LIST, list({g1, g2}), NDIS_STATUS_SUCCESS},
        {OID_GEN_CURRENT_LOOKAHEAD, u32(129), NDIS_STATUS_INVALID_DATA},
        {OID_GEN_CURRENT_LOOKAHEAD, u32(64), NDIS_STATUS_SUCCESS},
        {OID_GEN_CURRENT_PACKET_FILTER, u32(0x10), NDIS_STATUS_NOT_SUPPORTED},
        {OID_GEN_CURRENT_PACKET_FILTER, Bytes(2, 0), NDIS_STATUS_INVALID_LENGTH},
        {OID_GEN_CURRENT_PACKET_FILTER, u32(3), NDIS_STATUS_SUCCESS},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, u32(9000), NDIS_STATUS_NOT_SUPPORTED},
    };
    std::vector<NDIS_STATUS> setAnswers;
    NDIS_STATUS shortBuffer = 0;
    UINT needed = 0;
    Bytes listAfter, lookaheadAfter;
    On(a, [&] {
        NDIS_HANDLE h = Register(u"Test");
        // A binding of its own for the open that fails, so that b is untouched when it is opened
        // next.
        TestBinding nowhere;
        unknownStatus = Open(nowhere, h, u"\\Device\\Nope", &unknownError);
        openStatus = Open(b, h, u"\\device\\eth");  // device names match without regard to case
        // Open returns the final status, while immediate holds what the call itself answered. It
        // has to be copied now, because the next request on b overwrites it.
        openImmediate = b.immediate;
        NDIS_STATUS s;
        // Tried while b is still open and expected to fail. The handle must survive this, since
        // the same h is deregistered successfully after the close.
        NdisDeregisterProtocol(&s, h);
        deregisterOpen = s;
        for (const Query& q : queries) {
            // The filler makes a byte that was counted as written but never stored show up as EE
            // in the comparison.
            Bytes buf(32, 0xEE);
            UINT written = 0;
            const NDIS_STATUS st = Request(b, NdisRequestQueryInformation, q.oid, buf.data(), 32, &written);
            // Cut to the reported length, or to nothing on an error, so that it compares directly
            // with the expected value.
            buf.resize(st == NDIS_STATUS_SUCCESS ? written : 0);
            answers.push_back({st, buf});
            immediates.push_back(b.immediate);
        }
        Bytes four(4);
        // Four bytes cannot hold a six-byte address, so the request must fail and report through
        // needed that 6 are required.
        shortBuffer = Request(b, NdisRequestQueryInformation, OID_802_3_CURRENT_ADDRESS, four.data(), 4, nullptr, &needed);
        // Taken by value because the elements of sets are const and the request is given a pointer
        // to writable data.
        for (Set set : sets) {
            setAnswers.push_back(Request(b, NdisRequestSetInformation, set.oid, set.value.data(), static_cast<UINT>(set.value.size())));
        }
        listAfter.assign(32, 0);
        UINT n = 0;
        Request(b, NdisRequestQueryInformation, OID_802_3_MULTICAST_LIST, listAfter.data(), 32, &n);
        listAfter.resize(n);
        lookaheadAfter.assign(4, 0);
        Request(b, NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, lookaheadAfter.data(), 4);
        closeStatus = Close(b);
        closeImmediate = b.immediate;
        NdisDeregisterProtocol(&s, h);
        deregisterClosed = s;
    }, 50 * kNsPerMs);
    EXPECT_EQ(unknownStatus, NDIS_STATUS_OPEN_FAILED);
    EXPECT_EQ(unknownError, NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(openImmediate, NDIS_STATUS_PENDING);
    EXPECT_EQ(openStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(deregisterOpen, NDIS_STATUS_FAILURE);
    ASSERT_EQ(answers.size(), queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(answers[i].first, queries[i].expected) << std::hex << queries[i].oid;
        EXPECT_EQ(answers[i].second, queries[i].value) << std::hex << queries[i].oid;
        // Even the refused OIDs must pend first; their error arrives with the completion.
        EXPECT_EQ(immediates[i], NDIS_STATUS_PENDING) << std::hex << queries[i].oid;
    }
    EXPECT_EQ(shortBuffer, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 6u);
    ASSERT_EQ(setAnswers.size(), sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(setAnswers[i], sets[i].expected) << "set " << i;
    EXPECT_EQ(listAfter, list({g1, g2}));
    EXPECT_EQ(lookaheadAfter, u32(64));
    EXPECT_EQ(closeImmediate, NDIS_STATUS_PENDING);
    EXPECT_EQ(closeStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(deregisterClosed, NDIS_STATUS_SUCCESS);
    // Covers the completion handlers of the pended calls, which must run from a DPC at
    // DISPATCH_LEVEL.
    EXPECT_FALSE(b.handlerOutsideDpc);
    EXPECT_EQ(b.handlerIrql, DISPATCH_LEVEL);
}

// Five protocols bound to B's one adapter, each with its own filter and list, and A's own
// binding on an adapter that hears its group frames: each sees exactly its frames.
TEST_F(NdisProtocol, EachBindingHearsWhatItsFilterAndListLetThrough) {
    sim::Machine& a = Station("A", 1, "S1", [](sim::net::NicConfig& c) { c.hearOwn = true; });
    sim::Machine& b = Station("B", 2);
    const sim::net::MacAddress g1 = Group(1), g2 = Group(2), g3 = Group(3);
    struct Frame {
        const char* name;
        sim::net::MacAddress to;
    };
    // No binding lists G3 and no station has C's address, so only the promiscuous listener should
    // hear those two frames.
    const Frame frames[] = {
        {"to B", Mac(2)}, {"to G1", g1}, {"to G2", g2}, {"to G3", g3}, {"broadcast", kBroadcast}, {"to C", Mac(3)},
    };
    struct Listener {
        const char* name;
        ULONG filter;
        std::vector<sim::net::MacAddress> list;
        std::set<std::string> hears;
    };
    // The filter decides first: the listener with filter 0 hears nothing although G1 is on its
    // list. The broadcast frame needs its own filter bit and does not reach the multicast
    // listeners.
    const Listener listeners[] = {
        {"multicast G1", NDIS_PACKET_TYPE_MULTICAST, {g1}, {"to G1"}},
        {"directed and multicast G2", NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST, {g2}, {"to B", "to G2"}},
        {"nothing", 0, {g1}, {}},
        {"promiscuous", NDIS_PACKET_TYPE_PROMISCUOUS, {}, {"to B", "to G1", "to G2", "to G3", "broadcast", "to C"}},
        {"broadcast", NDIS_PACKET_TYPE_BROADCAST, {}, {"broadcast"}},
    };
    // Held by pointer so that each binding keeps its address while the vector grows; handlers go
    // on recording into it after Bind.
    std::vector<std::unique_ptr<TestBinding>> bs;
    for (std::size_t i = 0; i < std::size(listeners); ++i) {
        bs.push_back(std::make_unique<TestBinding>());
        // Gives each protocol a distinct name, Listener0 to Listener4. The single digit works for
        // up to ten listeners.
        const std::u16string name = u"Listener" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        Bind(b, *bs.back(), listeners[i].filter, listeners[i].list, u"\\Device\\Eth", name.c_str());
    }
    TestBinding own;
    Bind(a, own, NDIS_PACKET_TYPE_MULTICAST, {g1});
    On(a, [&] {
        for (std::size_t i = 0; i < std::size(frames); ++i) Send(own, MakeFrame(frames[i].to, Mac(1), 60, static_cast<int>(i)));
    });
    auto heard = [&](const TestBinding& t) {
        std::set<std::string> names;
        for (const Rx& rx : t.rx) {
            for (const Frame& f : frames) {
                // Names a frame by its first six bytes, the destination address, which is unique
                // within frames.
                if (std::equal(f.to.begin(), f.to.end(), rx.frame.begin())) names.insert(f.name);
            }
        }
        return names;
    };
    for (std::size_t i = 0; i < std::size(listeners); ++i) {
        EXPECT_EQ(heard(*bs[i]), listeners[i].hears) << listeners[i].name;
        // heard returns a set, which would hide a frame indicated twice; the count catches that.
        EXPECT_EQ(bs[i]->rx.size(), listeners[i].hears.size()) << listeners[i].name;
        EXPECT_EQ(bs[i]->receiveCompletes > 0, !listeners[i].hears.empty()) << listeners[i].name;
        EXPECT_FALSE(bs[i]->handlerOutsideDpc) << listeners[i].name;
    }
    EXPECT_EQ(heard(own), std::set<std::string>{"to G1"});
}

// A's frames reach B with the lookahead of B's adapter, never more than B's binding set, and
// the rest by transfer; pended and short transfers; frames too short or too long for B are
// never indicated.
TEST_F(NdisProtocol, LookaheadIndicationsAndTransfers) {
    // size counts the whole frame, while lookahead and got leave out the 14-byte Ethernet header.
    struct Case {
        const char* name;
        std::size_t size;             // whole frame
        UINT nicLookahead = 256;
        ULONG bindingLookahead = 0;   // 0: as the adapter's
        ULONG macOptions = 1;
        std::uint32_t pend = 0;
        std::uint32_t shortBy = 0;
        bool indicated = true;
        UINT lookahead = 0;           // expected lookahead
        bool transferred = false;
        UINT got = 0;                 // bytes transferred
    };
    // A 100-byte frame carries 86 bytes after its header, which fit a lookahead of 256, so no
    // transfer is needed. With the binding's lookahead at 64, or with macOptions 0, the same 86
    // bytes must be transferred. A 1000-byte frame whose transfer falls 10 short yields 1000 - 14
    // - 10 = 976.
    const Case cases[] = {
        {"fits the lookahead", 100, 256, 0, 1, 0, 0, true, 86, false, 0},
        {"longer than the lookahead", 600, 256, 0, 1, 0, 0, true, 256, true, 586},
        {"binding's lookahead set lower", 100, 256, 64, 1, 0, 0, true, 64, true, 86},
        {"lookahead may not be copied", 100, 256, 0, 0, 0, 0, true, 86, true, 86},
        {"transfer pends", 1514, 128, 0, 1, sim::net::PEND_TRANSFER, 0, true, 128, true, 1500},
        {"short transfer", 1000, 128, 0, 1, 0, 10, true, 128, true, 976},
        {"short pended transfer", 1000, 128, 0, 1, sim::net::PEND_TRANSFER, 10, true, 128, true, 976},
        {"shorter than a header", 10, 256, 0, 1, 0, 0, false},
        {"longer than B takes", 1600, 256, 0, 1, 0, 0, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i);
        const std::string segment = "S" + n;
        // Raised above B's default of 1514 so that the 1600-byte frame can leave A and it is B
        // that drops it.
        sim::Machine& a = Station("A" + n, 1, segment, [](sim::net::NicConfig& cfg) { cfg.maxTotalSize = 2014; });
        sim::Machine& b = Station("B" + n, 2, segment, [&](sim::net::NicConfig& cfg) {
            cfg.lookaheadSize = c.nicLookahead;
            cfg.macOptions = c.macOptions;
            cfg.pend = c.pend;
        });
        if (c.shortBy != 0) {
            NicOf(b).behaviour.shortTransfers = 1;
            NicOf(b).behaviour.shortBy = c.shortBy;
        }
        TestBinding sender, receiver;
        // The receiver must hold the same options as its adapter, because they decide whether it
        // may keep the lookahead bytes or has to transfer even a frame that fits.
        receiver.macOptions = c.macOptions;
        Bind(a, sender, 0);
        Bind(b, receiver, NDIS_PACKET_TYPE_DIRECTED);
        if (c.bindingLookahead != 0) {
            // A failed ASSERT here leaves only the lambda; the case itself carries on.
            On(b, [&] { ASSERT_EQ(SetUlong(receiver, OID_GEN_CURRENT_LOOKAHEAD, c.bindingLookahead), NDIS_STATUS_SUCCESS); });
        }
        const Bytes frame = MakeFrame(Mac(2), Mac(1), c.size, i);
        NDIS_STATUS sent = 0;
        On(a, [&] { sent = Send(sender, frame); });
        EXPECT_EQ(sent, NDIS_STATUS_SUCCESS);
        if (!c.indicated) {
            EXPECT_TRUE(receiver.rx.empty());
        } else if (receiver.rx.size() != 1) {
            // Reported without leaving the test, so the remaining cases still run and rx[0] is not
            // read when nothing arrived.
            ADD_FAILURE() << "received " << receiver.rx.size() << " frames";
        } else {
            const Rx& rx = receiver.rx[0];
            EXPECT_EQ(rx.lookahead, c.lookahead);
            EXPECT_EQ(rx.packetSize, c.size - 14);
            EXPECT_EQ(rx.transferred, c.transferred);
            // For a pended transfer this holds only once its completion has come in.
            EXPECT_TRUE(rx.done);
            if (c.transferred) {
                EXPECT_EQ(rx.got, c.got);
                // The transfer asks for everything after the header, not just what the lookahead
                // lacked: 586 bytes for the 600-byte frame, although 256 were already indicated.
                EXPECT_EQ(rx.asked, c.size - 14);
            }
            // After a short transfer only a prefix can match: 14 + 976 = 990 of the 1000 bytes
            // sent.
            const std::size_t have = c.transferred ? 14 + c.got : c.size;
            EXPECT_EQ(rx.frame, Bytes(frame.begin(), frame.begin() + have));
        }
        // Advanced only here because i names the stations and is also the seed of the frame.
        ++i;
    }
}

}  // namespace
