// The CE transport's traffic as the firmware model makes it, against a host that keeps what it
// is given to send: which size selector each stream transaction takes from the credits held, when
// a credit request takes a slot instead, and what each kind of damage changes.
#include <gtest/gtest.h>

#include <functional>

#include "include/packet_header.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace {

using cemodel::Outgoing;

class KeepingHost : public cemodel::Host {
public:
    sim::TimeNs Now() override { return now; }
    void Transmit(const Outgoing& m) override { sent.push_back(m); }
    void ResetCard() override {}
    void Log(const std::string&) override {}
    void Note(const std::string&) override {}
    sim::PhysicalMemory& Memory() override { return memory; }
    void ClearMemory() override {}
    sim::PhysicalMemory memory;
    sim::TimeNs now = 0;
    std::vector<Outgoing> sent;
};

constexpr sim::TimeNs kInterval = 10 * sim::kNsPerMs;

// A running CE with both links up, its stream every 10 ms; `slots` slots sent.
std::vector<Outgoing> Stream(const cemodel::Settings& settings, int slots) {
    KeepingHost host;
    cemodel::Firmware fw(1, settings, host);
    fw.PowerOn();
    fw.LinkUp(1);
    fw.LinkUp(2);
    host.sent.clear();
    for (int k = 1; k <= slots; ++k) {
        host.now = k * kInterval;
        fw.Tick();
    }
    return host.sent;
}

ULONG Selector(const Outgoing& m) { return m.controlFlags >> 2 & 3; }

TEST(CeTraffic, SizeSelectorsFollowTheCreditsHeldAndARequestTakesTheSlotOfOneWithout) {
    struct Case {
        const char* name;
        ULONG bytes;
        ULONG source;
        std::array<ULONG, 3> credits;  // of the source's class
        ULONG port;                    // StreamPort
        std::vector<int> expected;     // per slot: selector 0-3, or -1 for a credit request
    };
    const Case cases[] = {
        {"smallest size that fits, then a request", 600, 39, {1, 1, 0}, 0, {1, 2, -1, -1}},
        {"a body too big for the small size", 1000, 39, {3, 1, 1}, 0, {2, 3, -1}},
        {"uncredited when it fits 512 bytes", 100, 39, {0, 0, 0}, 0, {0, 0}},
        {"a credit held is used even for a small body", 100, 39, {0, 0, 1}, 0, {3, 0}},
        {"SCSI credits for the SCSI redirector", 600, 13, {1, 0, 0}, 0, {1, -1}},
        {"one CE's own stream is never credited", 100, 39, {5, 5, 5}, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cemodel::Settings s;
        s.runningIops = 3;
        s.scriptedTransport = true;  // the traffic is the scripted transport's
        s.streamInterval = kInterval;
        s.streamBytes = c.bytes;
        s.streamSource = c.source;
        s.streamPort = c.port;
        s.credits[static_cast<std::size_t>(cemodel::CreditClassOf(c.source))] = c.credits;
        const auto sent = Stream(s, static_cast<int>(c.expected.size()));
        ASSERT_EQ(sent.size(), c.expected.size());
        for (std::size_t k = 0; k < sent.size(); ++k) {
            const Outgoing& m = sent[k];
            EXPECT_EQ(m.sequence, k + 1);
            EXPECT_EQ(m.compared, c.port == 0);
            if (c.expected[k] < 0) {
                EXPECT_EQ(m.kind, PACKET_KIND_TRANSPORT_CONTROL) << k;
                ASSERT_EQ(m.body.size(), 9u);
                EXPECT_EQ(wire::LoadU32(m.body.data() + 4), 4u);
                EXPECT_EQ(m.body[8], c.source);
                EXPECT_EQ(m.destinationClient, 38);
                EXPECT_EQ(Selector(m), 0u);
            } else {
                EXPECT_EQ(m.kind, PACKET_KIND_TRANSACTION) << k;
                EXPECT_EQ(static_cast<int>(Selector(m)), c.expected[k]) << k;
                EXPECT_EQ(wire::LoadU32(m.body.data() + 12), c.bytes);
            }
        }
    }
}

TEST(CeTraffic, EveryNthTransactionIsDiscardableAndSpendsNoCredit) {
    cemodel::Settings s;
    s.runningIops = 3;
    s.scriptedTransport = true;  // the traffic is the scripted transport's
    s.streamInterval = kInterval;
    s.streamBytes = 100;
    s.streamDiscardEvery = 2;
    s.credits[2] = {1, 0, 0};
    const auto sent = Stream(s, 4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].controlFlags, 1u << 2);  // the small credit
    EXPECT_EQ(sent[1].controlFlags, 0x2u);     // discardable, uncredited
    EXPECT_EQ(sent[2].controlFlags, 0u);
    EXPECT_EQ(sent[3].controlFlags, 0x2u);
}

// What each kind of damage changes in the slot's message (the host seals the header, then makes
// the damage it is told: a changed header byte, a wrong body checksum, a length past the message).
TEST(CeTraffic, EachStreamFaultDamagesItsMessage) {
    cemodel::Settings base;
    base.runningIops = 3;
    base.scriptedTransport = true;  // the traffic is the scripted transport's
    base.streamInterval = kInterval;
    base.streamBytes = 64;
    base.credits[2] = {5, 0, 0};
    struct Case {
        const char* fault;
        std::function<void(const Outgoing&)> check;
    };
    const Case cases[] = {
        {"skip", [](const Outgoing& m) { EXPECT_EQ(m.sequence, 3u); }},
        {"repeat", [](const Outgoing& m) { EXPECT_EQ(m.sequence, 1u); }},
        {"bad-header", [](const Outgoing& m) { EXPECT_TRUE(m.badHeader); }},
        {"bad-body", [](const Outgoing& m) { EXPECT_TRUE(m.badBody); }},
        {"long-header", [](const Outgoing& m) { EXPECT_TRUE(m.longHeader); }},
        {"kind-0", [](const Outgoing& m) { EXPECT_EQ(m.kind, 0u); }},
        {"kind-11", [](const Outgoing& m) { EXPECT_EQ(m.kind, 11u); }},
        {"bad-lengths", [](const Outgoing& m) { EXPECT_EQ(wire::LoadU32(m.body.data() + 12), 64u + 8); }},
        {"short", [](const Outgoing& m) { EXPECT_EQ(m.body.size(), 8u); }},
        {"too-large",
         [](const Outgoing& m) {
             EXPECT_EQ(Selector(m), 1u);
             EXPECT_EQ(m.body.size(), 36u + 768 + 64);
         }},
        {"no-credit", [](const Outgoing& m) { EXPECT_EQ(Selector(m), 1u); }},
        {"wrong-nibble", [](const Outgoing& m) { EXPECT_EQ(m.nibble, 1); }},
        {"wrong-command", [](const Outgoing& m) { EXPECT_EQ(m.command, 7u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        KeepingHost host;
        cemodel::Settings damaged = base;
        damaged.streamFault = c.fault;
        cemodel::Firmware dfw(1, damaged, host);
        dfw.PowerOn();
        dfw.LinkUp(1);
        host.sent.clear();
        host.now = 2 * kInterval;
        dfw.Tick();
        ASSERT_EQ(host.sent.size(), 1u);
        c.check(host.sent[0]);
        // The damaged message spends no credit.
        const bool spends = std::string(c.fault) != "too-large" && std::string(c.fault) != "no-credit";
        EXPECT_EQ(dfw.traffic().Credits(2, 0), spends ? 4u : 5u);
    }
}

TEST(CeTraffic, PriorityMessagesGoThroughEachPortUpOrTheOneNamed) {
    for (ULONG port : {0u, 2u}) {
        SCOPED_TRACE(port);
        cemodel::Settings s;
        s.runningIops = 3;
        s.scriptedTransport = true;  // the traffic is the scripted transport's
        s.priorityInterval = kInterval;
        s.priorityPort = port;
        s.priorityBytes = 20;
        KeepingHost host;
        cemodel::Firmware fw(1, s, host);
        fw.PowerOn();
        fw.LinkUp(1);
        fw.LinkUp(2);
        host.now = kInterval;
        fw.Tick();
        ASSERT_EQ(host.sent.size(), port == 0 ? 2u : 1u);
        for (const Outgoing& m : host.sent) {
            EXPECT_TRUE(m.priority);
            EXPECT_EQ(m.kind, PACKET_KIND_TACK);
            EXPECT_EQ(m.body.size(), 20u);
            EXPECT_EQ(m.destinationClient, 40);
            if (port != 0) { EXPECT_EQ(m.port, 2); }
        }
        EXPECT_EQ(fw.NextDue(), 2 * kInterval);
    }
}

}  // namespace
