// The polled service table on simulated IOPs whose cards are cabled to two CE cards: what each
// member answers at its IRQL, within its limits and port rules, what the card gets and gives,
// the IOP-to-IOP messages the CE cards relay, and the SCP's urgent exchange between two IOPs.
#include <gtest/gtest.h>

#include <set>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/control_message.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpce.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr NTSTATUS S(ULONG v) { return static_cast<NTSTATUS>(v); }

BOOLEAN RunBody(PVOID context) {
    (*static_cast<const std::function<void()>*>(context))();
    return TRUE;
}

// A message as a CE's card sends it: control word (command, nibble), PacketHeader, body.
struct Raw {
    ULONG command = 9;
    ULONG nibble = 1;
    ULONG kind = PACKET_KIND_FH_COMMS;
    ULONG bodyBytes = 100;
    ULONG headerLength = ~0u;  // ~0: the body's length
    bool breakHeader = false;
    ULONG wordsAfterControl = ~0u;  // ~0: as the bytes need
    ULONG understatedWords = 0;     // the card keeps the record with a control word naming this many words fewer
};
std::vector<std::uint8_t> Bytes(const Raw& r) {
    std::vector<std::uint8_t> m(4 + 36 + r.bodyBytes, 0);
    for (ULONG i = 0; i < r.bodyBytes; ++i) m[40 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    PacketHeader h;
    h.kind = r.kind;
    h.length = r.headerLength == ~0u ? r.bodyBytes : r.headerLength;
    h.SealHeaderChecksum();
    h.Encode(std::span(m.data() + 4, 36));
    if (r.breakHeader) m[4 + 12] ^= 0x10;
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, r.command, r.nibble, 36 + r.bodyBytes, 0);
    if (r.wordsAfterControl != ~0u) {
        cw = (cw & 0xFFFF0000) | r.wordsAfterControl;
        m.resize(4 + 4 * r.wordsAfterControl);
    } else {
        m.resize(4 + (cw & 0xFFFF) * 4, 0);
    }
    std::memcpy(m.data(), &cw, 4);
    return m;
}

class ZicxService : public ZicxFixture {
protected:
    explicit ZicxService(std::uint64_t seed = 1) : ZicxFixture(seed) {}

    // IOPs 1 to `iops` with the transport, the two CEs' cards; every card port Active where it
    // has a peer, every IOP path Active; two IOPs with one fault-handler generation.
    void Build(int iops = 1, int processors = 1) {
        for (int i = 1; i <= iops; ++i) iop_[i] = &BootIop(i, true, nullptr, -1, processors);
        for (int c = 1; c <= 2; ++c) {
            BootCeCard(ce_[c], c);
        }
        for (int i = 1; i <= iops; ++i) {
            Do(*iop_[i], [&] {
                z_[i] = ZicxCurrent();
                ASSERT_NE(z_[i], nullptr);
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_READY, nullptr);
            });
        }
        for (int c = 1; c <= 2; ++c) {
            Do(*ce_[c].machine, [&] {
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&ce_[c].adapter, p, zic::PORT_ACTIVE, nullptr);
            });
        }
        for (int i = 1; i <= iops; ++i) {
            Do(*iop_[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 0;
                    ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_ACTIVE, &reached);
                    EXPECT_EQ(reached, zic::PORT_ACTIVE);
                }
                Paths(i, PATH_STATE_ACTIVE, PATH_STATE_ACTIVE);
            });
        }
        if (iops == 2) ShareFhGeneration(*iop_[1], *iop_[2]);
    }
    void Paths(int i, ULONG port1, ULONG port2) {
        z_[i]->ports[0].pathState = port1;
        z_[i]->ports[1].pathState = port2;
    }
    const ZicxServiceTable& T(int i = 1) { return z_[i]->serviceTable; }
    PVOID C(int i = 1) { return z_[i]->deviceObject; }

    // Runs `body` in a system thread of `m` until it returns (virtual time only). A report made
    // on a hung card opens a fault-handler run each of whose messages waits for the card's
    // command time-out: the better part of half a minute.
    void Do(sim::Machine& m, const std::function<void()>& body) { OnUntilDone(m, body, 60000); }
    // The same at the card's IRQL, synchronised with its interrupt, as the monitor calls the table.
    void Synch(int i, const std::function<void()>& body) {
        Do(*iop_[i], [&] { KeSynchronizeExecution(z_[i]->interrupt, RunBody, const_cast<std::function<void()>*>(&body)); });
    }
    // CE c's card sends a priority message (its control word names the port).
    void CeSends(int c, const std::vector<std::uint8_t>& bytes) {
        Do(*ce_[c].machine, [&] {
            EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[c].adapter, bytes.data(), static_cast<ULONG>(bytes.size())),
                      STATUS_SUCCESS);
        });
        RunFor(sim::kNsPerMs);
    }
    // Trace entries of `code` written since `from` (a trace index).
    std::vector<ZicxTraceEntry> Traces(int i, LONG from, USHORT code) {
        std::vector<ZicxTraceEntry> out;
        for (LONG t = from + 1; t <= z_[i]->traceIndex; ++t) {
            const ZicxTraceEntry& e = z_[i]->trace[static_cast<ULONG>(t) % kZicxTraceEntries];
            if (e.code == code) out.push_back(e);
        }
        return out;
    }

    sim::Machine* iop_[3] = {};
    ZicxState* z_[3] = {};
    zictest::Node ce_[3];
};

// ---- Tables ------------------------------------------------------------------------------------

TEST(ZicxServiceTables, SyserrBreakpointsFollowTheKindAndBits24To31) {
    const std::set<ULONG> onBit25 = {1, 10, 11, 14, 15, 16};
    const std::set<ULONG> onBit26 = {2, 3, 4, 6, 7, 8, 9, 12, 13};
    std::set<ULONG> always = {149};
    for (ULONG k = 128; k <= 144; ++k) always.insert(k);
    int mismatches = 0;
    for (ULONG bits = 0; bits < 256; ++bits) {
        const ULONG breakpoints = bits << 24 | 0x00FFFFFF;  // the low bits never take part
        const bool b25 = (bits & 0x2) != 0, b26 = (bits & 0x4) != 0;
        for (ULONG kind = 0; kind < 256; ++kind) {
            bool expected = false;
            if (bits != 0) {
                if (onBit25.count(kind)) expected = b25;
                else if (onBit26.count(kind)) expected = b26 && !b25;
                else expected = always.count(kind) != 0;
            }
            const char* name = nullptr;
            if (ZicxSyserrBreakDecision(kind, breakpoints, &name) != expected && ++mismatches <= 5) {
                ADD_FAILURE() << "kind " << kind << " bits 24-31 " << bits;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    const char* name = nullptr;
    ZicxSyserrBreakDecision(15, 0x2000000, &name);
    EXPECT_STREQ(name, "ZIC_INTERNAL_ERROR");
    ZicxSyserrBreakDecision(149, 0x1000000, &name);
    EXPECT_STREQ(name, "CEX_INVALID_REQUEST");
}

TEST(ZicxServiceTables, AdapterFaultCodesAndRoleStatusWords) {
    const ULONG ids[] = {80, 81, 82, 1, 10, 11, 12, 13, 14, 15, 30, 31, 32, 16, 40, 41, 42, 43, 44, 50, 51, 52, 17, 45, 18};
    for (ULONG i = 0; i < std::size(ids); ++i) {
        ULONG id = 0;
        EXPECT_TRUE(ZicxAdapterFaultId(182022 + i, &id)) << 182022 + i;
        EXPECT_EQ(id, ids[i]) << 182022 + i;
    }
    for (ULONG code : {0u, 182021u, 182047u, 185041u}) {
        ULONG id = 99;
        EXPECT_FALSE(ZicxAdapterFaultId(code, &id)) << code;
    }
    struct Case {
        ULONG word2, word4, role;
    };
    const Case cases[] = {
        {0, 0, 0},                 // nothing asked for or held
        {0x80, 0, 8},              // a freeze asked for, not yet answered
        {0x180, 0x200, 9},         // asked for while frozen
        {0x100, 0x200, 5},         // frozen, the port-1 CE held
        {0x100, 0xE00, 5},         // frozen, every peer held
        {0x100, 0, 1},             // frozen, no peer held
        {0, 0x400, 0},             // a peer shown held, nothing frozen
        {0x5000F, 0xFFFFF1FF, 0},  // other bits of both words take no part
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZicApiRoleStatusFromWords(c.word2, c.word4), c.role) << std::hex << c.word2 << " " << c.word4;
    }
}

// ---- One IOP -----------------------------------------------------------------------------------

TEST_F(ZicxService, InterruptLevelMembersRefuseBelowTheCardsIrqlAndTheFetchAboveDispatch) {
    Build();
    const ZicxServiceTable& t = T();
    UCHAR buffer[1024] = {};
    ULONG length = 0, source = 0, kind = 0;
    Do(*iop_[1], [&] {
        // A record of the card held back from the interrupt, so that the answers can name it.
        ZicApiDisableInterrupts(&z_[1]->adapter, 0x100000);
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182027, 0, 0), STATUS_SUCCESS);
        EXPECT_TRUE(t.SyserrPending(C()));
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 1024, &length, &source, &kind), S(0xC7D00023));
        BOOLEAN pending = FALSE;
        EXPECT_EQ(t.PolledPriorityReceive(C(), buffer, 1024, &length, &source, &kind, &pending), S(0xC7D00023));
        EXPECT_TRUE(pending);
        EXPECT_EQ(t.PolledPrioritySend(C(), buffer, 10, 6, 0, 0, 1), S(0xC7D00023));
        EXPECT_EQ(t.CommandBufferSend9(C(), buffer, 10, 6, 1, 2), S(0xC7D00023));
        EXPECT_EQ(t.CommandBufferSend4(C(), buffer, 10, 6, 1, 2), S(0xC7D00023));
        // Handed back to the interrupt: the fault handler's run reads it.
        ZicApiEnableInterrupts(&z_[1]->adapter, 0x100000);
    });
    RunFor(10 * sim::kNsPerMs);
    Synch(1, [&] {
        EXPECT_FALSE(t.SyserrPending(C()));
        ULONG credits[18];
        EXPECT_EQ(t.CreditFetch(C(), credits), S(0xC7D00023));
    });
    EXPECT_TRUE(iop_[1]->IsRunning());
}

TEST_F(ZicxService, PolledSendsKeepTheirLimitsAndPortRules) {
    Build();
    const ZicxServiceTable& t = T();
    enum Member { SEND, CB9, CB4 };
    const ULONG kActive = PATH_STATE_ACTIVE, kOnline = PATH_STATE_ONLINE, kReady = PATH_STATE_READY,
                kOffline = PATH_STATE_OFFLINE;
    struct Case {
        const char* name;
        Member member;
        ULONG length, flags;
        ULONG path1, path2;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"priority send of 985 bytes", SEND, 985, 1, kActive, kActive, S(0xC7D00011)},
        {"priority send of 984 bytes", SEND, 984, 1, kActive, kActive, STATUS_SUCCESS},
        {"priority send to port 1 Ready", SEND, 16, 1, kReady, kActive, S(0xC7D2000A)},
        {"priority send to port 2 Offline", SEND, 16, 2, kActive, kOffline, S(0xC7D2000A)},
        {"priority send to port 2 Online", SEND, 16, 2, kActive, kOnline, STATUS_SUCCESS},
        {"priority send to the pair, no port Active", SEND, 16, 8, kOnline, kOnline, S(0xC7D2000A)},
        {"command 9 of 969 bytes", CB9, 969, 1, kActive, kActive, S(0xC7D00011)},
        {"command 4 of 969 bytes", CB4, 969, 1, kActive, kActive, S(0xC7D00011)},
        {"command 4 of 968 bytes", CB4, 968, 1, kActive, kActive, STATUS_SUCCESS},
        {"command 9 of 636 bytes", CB9, 636, 8, kActive, kActive, STATUS_SUCCESS},
        {"command 4 to port 1 Ready", CB4, 12, 1, kReady, kActive, S(0xC7D2000A)},
        {"command 9 to port 2 Offline", CB9, 12, 2, kActive, kOffline, S(0xC7D2000A)},
        {"command 9 to the pair, no port Active", CB9, 12, 8, kOnline, kReady, S(0xC7D2000A)},
        {"command 9 to both ports, both Ready", CB9, 12, 3, kReady, kReady, STATUS_SUCCESS},
    };
    std::vector<std::uint8_t> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    for (const Case& c : cases) {
        Synch(1, [&] {
            Paths(1, c.path1, c.path2);
            NTSTATUS s = 0;
            switch (c.member) {
            case SEND: s = t.PolledPrioritySend(C(), data.data(), c.length, 6, 0x1B26, 77, c.flags); break;
            case CB9: s = t.CommandBufferSend9(C(), data.data(), c.length, 6, c.flags, 2); break;
            case CB4: s = t.CommandBufferSend4(C(), data.data(), c.length, 6, c.flags, 2); break;
            }
            EXPECT_EQ(s, c.expected) << c.name;
        });
        RunFor(sim::kNsPerMs);
        // What CE1's card got of a priority send: control word, the header with its Xrn, the body.
        if (c.member == SEND && c.expected == STATUS_SUCCESS && c.flags == 1) {
            Do(*ce_[1].machine, [&] {
                std::vector<std::uint8_t> got(1024);
                ULONG read = 0;
                ASSERT_EQ(ZicApiReadPriorityMessage(&ce_[1].adapter, got.data(), 1024, &read), STATUS_SUCCESS) << c.name;
                ULONG cw;
                std::memcpy(&cw, got.data(), 4);
                EXPECT_EQ(cw >> 28, 4u) << c.name;
                EXPECT_EQ((cw >> 24) & 0xF, 1u) << c.name;
                EXPECT_EQ((cw & 0xFFFF) * 4, (36 + c.length + 3) / 4 * 4) << c.name;
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(got.data() + 4, 36), &h);
                EXPECT_TRUE(h.HeaderChecksumValid()) << c.name;
                EXPECT_EQ(h.kind, 6u);
                EXPECT_EQ(h.length, c.length);
                EXPECT_EQ(h.xrn, Xrn::FromWords(0x1B26, 77));
                EXPECT_EQ(0, std::memcmp(got.data() + 40, data.data(), c.length)) << c.name;
            });
        }
    }
    // A command-buffer send the card refuses (no port it names can carry it: ports the monitor has
    // not yet opened) finds no path, as a named port whose path is down does.
    fabric_.IopCard(1)->RefuseCommand(1, 5);
    Synch(1, [&] {
        Paths(1, kReady, kReady);
        EXPECT_EQ(t.CommandBufferSend9(C(), data.data(), 12, 6, 3, 2), S(0xC7D2000A));
    });
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// The own card's records (no port: the IOP's id), a local record first, the breakpoints.
TEST_F(ZicxService, PolledSyserrReceiveTakesLocalRecordsFirstThenTheCardsWithTheirBreakpoints) {
    Build();
    const ZicxServiceTable& t = T();
    std::vector<std::string> breaks;
    Do(*iop_[1], [&] { platform::SetBreakHook([&](const std::string& where) { breaks.push_back(where); }); });
    const LONG mark = z_[1]->traceIndex;
    Synch(1, [&] {
        ZicxState& z = *z_[1];
        z.params.Breakpoints = 0x2000000;
        UCHAR buffer[1024];
        ULONG length = 0, source = 0, kind = 0;
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 1024, &length, &source, &kind), S(0xC7D0000C));
        // A record of the card (SYSERR 14, the forced warning), then one of the transport's own.
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182027, 0, 0), STATUS_SUCCESS);
        ZicxSyserrRecord* r = ZicxTakeSyserr(z);
        ZicxFinishBody(r->body, ZICX_DMA_ERROR, 0);
        ExInterlockedInsertTailList(&z.syserrInterruptList, &r->links, &z.syserrInterruptLock);
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 1024, &length, &source, &kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, 7u);
        EXPECT_EQ(source, 17u);
        EXPECT_EQ(buffer[4], ZICX_DMA_ERROR);
        EXPECT_TRUE(breaks.empty());  // the transport's own records do not break
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 1024, &length, &source, &kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, PACKET_KIND_SYSERR);
        EXPECT_EQ(length, 636u);
        EXPECT_EQ(source, 17u);
        EXPECT_EQ(buffer[4], 14);
        EXPECT_EQ(breaks.size(), 1u);
        // Bit 26 alone does not break on a bit-25 kind; a short buffer cuts the body.
        z.params.Breakpoints = 0x4000000;
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182028, 0, 0), STATUS_SUCCESS);
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 100, &length, &source, &kind), S(0xC7D00013));
        EXPECT_EQ(length, 636u);
        EXPECT_EQ(buffer[4], 15);
        EXPECT_EQ(buffer[100], 0xEE);
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 1024, &length, &source, &kind), S(0xC7D0000C));
        z.params.Breakpoints = 0;
    });
    EXPECT_EQ(breaks.size(), 1u);
    EXPECT_TRUE(DebugHas(*iop_[1], "VLXZICX: Breakpointed due to ZIC_INTERNAL_WARNING SYSERR!"));
    EXPECT_FALSE(DebugHas(*iop_[1], "ZIC_INTERNAL_ERROR SYSERR"));
    const auto t43 = Traces(1, mark, 43);
    ASSERT_EQ(t43.size(), 2u);
    EXPECT_EQ(t43[0].values[0], 14u);
    EXPECT_EQ(t43[0].values[1], 1u);
    EXPECT_EQ(t43[1].values[0], 15u);
    EXPECT_EQ(t43[1].values[1], 0u);
    EXPECT_EQ(t43[1].values[2], 100u);
    EXPECT_TRUE(iop_[1]->IsRunning());
    Do(*iop_[1], [] { platform::SetBreakHook(nullptr); });
}

// What a CE's card delivers to the IOP's SYSERR and priority FIFOs is checked before a byte of
// it reaches the caller: its lengths against what arrived, its header checksum.
TEST_F(ZicxService, PolledReceivesCheckWhatTheAdapterDelivered) {
    Build();
    const ZicxServiceTable& t = T();
    // The records wait for the polled reads, not for the interrupt.
    Do(*iop_[1], [&] { ZicApiDisableInterrupts(&z_[1]->adapter, 0x300000); });
    enum Via { SYSERR, PRIORITY };
    struct Case {
        const char* name;
        Via via;
        int ce;
        Raw raw;
        ULONG bufferBytes;
        NTSTATUS expected;
        ULONG length, copied, source;
    };
    const Case cases[] = {
        {"a fault-handler message from CE2's link", SYSERR, 2, Raw{.command = 9}, 1024, STATUS_SUCCESS, 100, 100, 2},
        {"a priority message from CE1's link", PRIORITY, 1, Raw{.command = 4, .kind = 4}, 1024, STATUS_SUCCESS, 100, 100, 1},
        {"a header that names more body than came", SYSERR, 1, Raw{.command = 9, .headerLength = 500}, 1024,
         S(0xC7D00013), 500, 100, 1},
        {"the same as a priority message", PRIORITY, 2, Raw{.command = 4, .headerLength = 900}, 1024, S(0xC7D00013),
         900, 100, 2},
        {"a buffer shorter than the body", PRIORITY, 1, Raw{.command = 4, .bodyBytes = 300}, 50, S(0xC7D00013), 300, 50, 1},
        {"a damaged header", PRIORITY, 1, Raw{.command = 4, .breakHeader = true}, 1024, S(0xC7D00014), ~0u, 0, 1},
        {"a damaged record header", SYSERR, 2, Raw{.command = 9, .breakHeader = true}, 1024, S(0xC7D00014), ~0u, 0, 2},
        {"shorter than a header", SYSERR, 1, Raw{.command = 9, .wordsAfterControl = 2}, 1024, S(0xC7EE000F), ~0u, 0, 0},
        {"a control word alone", PRIORITY, 1, Raw{.command = 4, .wordsAfterControl = 0}, 1024, S(0xC7EE000F), ~0u, 0, 0},
        {"more than its control word names", PRIORITY, 1, Raw{.command = 4, .understatedWords = 2}, 1024, S(0xC7EE000F),
         ~0u, 0, 0},
        {"a record the same", SYSERR, 2, Raw{.command = 9, .understatedWords = 1}, 1024, S(0xC7EE000F), ~0u, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes = Bytes(c.raw);
        if (c.raw.understatedWords != 0) {
            fabric_.IopCard(1)->GarbleNextFifoRecord([n = c.raw.understatedWords](ULONG& cw) { cw -= n; });
        }
        CeSends(c.ce, bytes);
        const ULONG captures = fabric_.IopCard(1)->counters().captures;
        Synch(1, [&] {
            std::vector<UCHAR> buffer(1024, 0xEE);
            ULONG length = ~0u, source = 0, kind = 0;
            BOOLEAN pending = TRUE;
            const NTSTATUS s =
                c.via == SYSERR ? t.PolledSyserrReceive(C(), buffer.data(), c.bufferBytes, &length, &source, &kind)
                                : t.PolledPriorityReceive(C(), buffer.data(), c.bufferBytes, &length, &source, &kind, &pending);
            EXPECT_EQ(s, c.expected) << c.name;
            if (c.length != ~0u) {
                EXPECT_EQ(length, c.length) << c.name;
                EXPECT_EQ(kind, c.raw.kind) << c.name;
                EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 40, c.copied)) << c.name;
                EXPECT_EQ(buffer[c.copied], 0xEE) << c.name;
            }
            if (c.source != 0) { EXPECT_EQ(source, c.source) << c.name; }
            if (c.via == PRIORITY && s != STATUS_SUCCESS) { EXPECT_FALSE(pending) << c.name; }
            EXPECT_FALSE(t.SyserrPending(C())) << c.name;
        });
        EXPECT_EQ(fabric_.IopCard(1)->counters().captures - captures, c.expected == S(0xC7D00014) ? 1u : 0u) << c.name;
    }
    // Nothing there; a priority read's refusal says that a record of the card is pending.
    Synch(1, [&] {
        UCHAR buffer[64];
        ULONG length = 0, source = 0, kind = 0;
        BOOLEAN pending = TRUE;
        EXPECT_EQ(t.PolledPriorityReceive(C(), buffer, 64, &length, &source, &kind, &pending), S(0xC7D0000C));
        EXPECT_FALSE(pending);
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182027, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(t.PolledPriorityReceive(C(), buffer, 64, &length, &source, &kind, &pending), S(0xC7D0000C));
        EXPECT_TRUE(pending);
        EXPECT_EQ(t.PolledSyserrReceive(C(), buffer, 64, &length, &source, &kind), S(0xC7D00013));
    });
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// Adapter commands: their traces and preconditions, the refusals that are only answered, and a
// card that fails one: a malfunction record and, below the card's IRQL, the deferred shutdown.
TEST_F(ZicxService, AdapterCommandsAnswerRefusalsAndReportACardThatFails) {
    Build();
    const ZicxServiceTable& t = T();
    zic::Card& card = *fabric_.IopCard(1);
    Do(*iop_[1], [&] { Fh().localIopCondemned = 1; });  // the forced shutdown then leaves the IOP running
    enum Member { C5, C6, C7, C8, C9, C10 };
    struct Case {
        const char* name;
        Member member;
        ULONG refuseCode, refuseWord;  // 0: the card answers as it does
        bool atCardIrql;
        NTSTATUS expected;
        USHORT trace;
        bool record, halted;
    };
    const Case cases[] = {
        {"command 6", C6, 0, 0, false, STATUS_SUCCESS, 105, false, false},
        {"command 9", C9, 0, 0, true, STATUS_SUCCESS, 109, false, false},
        {"command 10", C10, 0, 0, false, STATUS_SUCCESS, 106, false, false},
        {"command 5 for port 1", C5, 0, 0, true, STATUS_SUCCESS, 104, false, false},
        {"command 6 ends it", C6, 0, 0, true, STATUS_SUCCESS, 105, false, false},
        {"command 8 with no freeze", C8, 0, 0, false, S(0xC7D00002), 108, false, false},
        {"command 6 refused as in a wrong state", C6, 6, 3, false, S(0xC7D00002), 105, false, false},
        {"command 10 refused", C10, 10, 5, true, S(0xC7D00004), 106, false, false},
        {"command 10 with an invalid operand", C10, 10, 4, false, S(0xC7D00011), 106, false, false},
        {"command 6 failed at the card's IRQL", C6, 6, 7, true, S(0xC7D0000F), 105, true, false},
        {"command 9 failed", C9, 9, 7, false, S(0xC7D0000F), 109, true, true},
    };
    for (const Case& c : cases) {
        if (c.refuseCode != 0) card.RefuseCommand(c.refuseCode, c.refuseWord);
        const LONG mark = z_[1]->traceIndex;
        const auto body = [&] {
            NTSTATUS s = 0;
            switch (c.member) {
            case C5: s = t.Command5(C(), 1); break;
            case C6: s = t.Command6(C()); break;
            case C7: s = t.Command7(C()); break;
            case C8: s = t.Command8(C()); break;
            case C9: s = t.Command9(C()); break;
            case C10: s = t.Command10(C()); break;
            }
            EXPECT_EQ(s, c.expected) << c.name;
        };
        if (c.atCardIrql) {
            Synch(1, body);
        } else {
            Do(*iop_[1], body);
        }
        RunFor(10 * sim::kNsPerMs);
        EXPECT_EQ(Traces(1, mark, c.trace).size(), 1u) << c.name;
        const auto records = Traces(1, mark, 36);
        ASSERT_EQ(records.size(), c.record ? 1u : 0u) << c.name;
        if (c.record) {
            EXPECT_EQ(records[0].values[0], ZICX_ZIC_MALFUNCTION) << c.name;
            EXPECT_EQ(records[0].values[1], 0xC7D0000Fu) << c.name;
        }
        EXPECT_EQ(z_[1]->halted, c.halted) << c.name;
    }
    EXPECT_EQ(Events("IOP1", 0xC7EE000A), (std::vector<std::vector<ULONG>>{{0xC7D0000F}}));
    // A card that hangs: the command's wait runs out, and the time-out is a malfunction too.
    const LONG mark = z_[1]->traceIndex;
    Synch(1, [&] {
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182026, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(t.Command9(C()), S(0xC7D00008));
    });
    const auto records = Traces(1, mark, 36);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].values[0], ZICX_ZIC_MALFUNCTION);
    EXPECT_EQ(records[0].values[1], 0xC7D00008u);
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// The freeze through commands 7, 8 and 10 and the role status; port 5 is no port.
TEST_F(ZicxService, TheFreezeCommandsFollowTheRoleStatus) {
    Build();
    const ZicxServiceTable& t = T();
    Synch(1, [&] {
        EXPECT_EQ(t.RoleStatus(C()), 0u);
        EXPECT_EQ(t.Command5(C(), 5), S(0xC7D00011));
        EXPECT_EQ(t.Command7(C()), STATUS_SUCCESS);
    });
    RunFor(10 * sim::kNsPerMs);
    Synch(1, [&] {
        EXPECT_EQ(t.RoleStatus(C()), 5u);                // frozen, the CEs held
        EXPECT_EQ(t.Command7(C()), S(0xC7D00002));       // already frozen
        EXPECT_EQ(t.Command8(C()), S(0xC7D00002));       // nothing to cancel: complete
        EXPECT_EQ(t.Command10(C()), STATUS_SUCCESS);
    });
    RunFor(10 * sim::kNsPerMs);
    // CE1's card loses the next request: the freeze stays asked for, and is cancelled.
    Synch(1, [&] {
        EXPECT_EQ(t.RoleStatus(C()), 0u);
        EXPECT_EQ(t.FaultInsertion(C(), 0, 182029, 1, 0), STATUS_SUCCESS);
        EXPECT_EQ(t.Command7(C()), STATUS_SUCCESS);
    });
    RunFor(10 * sim::kNsPerMs);
    Synch(1, [&] {
        EXPECT_EQ(t.RoleStatus(C()), 8u);
        EXPECT_EQ(t.Command8(C()), STATUS_SUCCESS);
    });
    RunFor(10 * sim::kNsPerMs);
    Synch(1, [&] {
        EXPECT_EQ(t.RoleStatus(C()), 0u);
        // Without an Active port at the card there is nothing to freeze.
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[1]->adapter, p, zic::PORT_READY, nullptr);
        EXPECT_EQ(t.Command7(C()), S(0xC7D0000B));
    });
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// Fault insertion: the monitor's code becomes the card's id with the mode, parameter and target;
// a code outside the table, or a CE whose port is down, is answered and the IOP goes on.
TEST_F(ZicxService, FaultInsertionNamesTheCardsFaultIdAndTarget) {
    Build();
    const ZicxServiceTable& t = T();
    const LONG mark = z_[1]->traceIndex;
    Synch(1, [&] {
        EXPECT_EQ(t.FaultInsertion(C(), 2, 182036, 0, 0), STATUS_SUCCESS);   // compare error, kept
        EXPECT_EQ(t.FaultInsertion(C(), 1, 182022, 2, 33), STATUS_SUCCESS);  // CE2's mask bit 33
        EXPECT_EQ(t.FaultInsertion(C(), 1, 182021, 0, 0), S(0xC7D00011));
        EXPECT_EQ(t.FaultInsertion(C(), 1, 182047, 0, 0), S(0xC7D00011));
        ZicApiSetPortState(&z_[1]->adapter, 1, zic::PORT_DISABLED, nullptr);
        EXPECT_EQ(t.FaultInsertion(C(), 1, 182029, 1, 0), S(0xC7D00011));
    });
    const auto& kept = fabric_.IopCard(1)->FaultInsertions();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], 40u | 2u << 8);
    EXPECT_EQ(kept[1], 80u | 1u << 8 | 33u << 16 | 2u << 24);
    ASSERT_EQ(ce_[2].card->FaultInsertions().size(), 1u);
    EXPECT_EQ(ce_[2].card->FaultInsertions()[0], 80u | 1u << 8 | 33u << 16);
    const auto t111 = Traces(1, mark, 111);
    ASSERT_EQ(t111.size(), 3u);
    EXPECT_EQ(t111[0].values[0], 182036u);
    EXPECT_EQ(t111[0].values[1], 40u);
    EXPECT_EQ(Traces(1, mark, 36).size(), 0u);
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// Status words, port-status words, pool capacities and the credit fetch.
TEST_F(ZicxService, StatusWordsCapacitiesAndTheCreditFetch) {
    Build();
    const ZicxServiceTable& t = T();
    Synch(1, [&] {
        ZIC_ADAPTER* a = &z_[1]->adapter;
        ULONG link[4] = {9, 9, 9, 9};
        EXPECT_EQ(t.LinkStatus(C(), link), STATUS_SUCCESS);
        EXPECT_EQ(link[0] & 7, 4u);  // the card of IOP 17
        EXPECT_NE(link[0] & 0x8, 0u);  // its power good
        EXPECT_EQ(link[1], ZicApiGetStatusWord(a, 3));
        EXPECT_EQ(link[2], ZicApiGetStatusWord(a, 2));
        EXPECT_EQ((link[2] >> 16) & 0xF, 0x5u);  // both ports Active
        EXPECT_EQ(link[3], 0u);
        ULONG words[6] = {};
        EXPECT_EQ(t.PortStatusWords(C(), words), STATUS_SUCCESS);
        EXPECT_EQ(words[0] & 3, zic::PORT_ACTIVE);  // the own port 1
        EXPECT_EQ(words[1] & 3, zic::PORT_ACTIVE);
        EXPECT_EQ(words[2] & 3, zic::PORT_ACTIVE);  // CE1's port 1, towards this IOP
        EXPECT_EQ(words[4] & 3, zic::PORT_ACTIVE);  // CE2's port 1
    });
    const ULONG capacities[9] = {768, 4608, 66048, 4608, 16896, 66048, 768, 4608, 66048};
    Do(*iop_[1], [&] {
        ULONG out[9] = {};
        EXPECT_EQ(t.PoolCapacities(C(), out), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<ULONG>(out, out + 9), std::vector<ULONG>(capacities, capacities + 9));
        ULONG credits[18] = {};
        Paths(1, PATH_STATE_ONLINE, PATH_STATE_READY);
        EXPECT_EQ(t.CreditFetch(C(), credits), S(0xC7D2000A));
        Paths(1, PATH_STATE_ONLINE, PATH_STATE_ACTIVE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(t.CreditFetch(C(), credits), STATUS_SUCCESS);
        KeLowerIrql(old);
        const ULONG counts[9] = {100, 100, 150, 512, 64, 32, 300, 300, 100};
        for (int c = 0; c < 3; ++c) {
            for (int s = 0; s < 3; ++s) {
                EXPECT_EQ(credits[c * 6 + s], capacities[c * 3 + s]) << c << s;
                EXPECT_EQ(credits[c * 6 + 3 + s], counts[c * 3 + s]) << c << s;
                EXPECT_EQ(z_[1]->classes[c].unsentCredits[s], 0u) << c << s;
            }
        }
        // Nothing is owed twice.
        EXPECT_EQ(t.CreditFetch(C(), credits), STATUS_SUCCESS);
        for (int c = 0; c < 3; ++c) {
            for (int s = 0; s < 3; ++s) EXPECT_EQ(credits[c * 6 + 3 + s], 0u);
        }
    });
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// ---- Two IOPs through the CE cards ---------------------------------------------------------------

// What an IOP read through a polled receive while it waited at its card's IRQL.
struct Polled {
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> body;
    ULONG length = 0, source = 0, kind = 0;
};

// Two-processor IOPs under several seeds: the polled calls hold the card's interrupt off on
// every processor, so nothing else of the IOP takes what they wait for.
class ZicxTwoIops : public ZicxService, public ::testing::WithParamInterface<int> {
protected:
    ZicxTwoIops() : ZicxService(static_cast<std::uint64_t>(GetParam())) {}

    // IOP i waits at its card's IRQL (so that its interrupt takes nothing) for the next SYSERR
    // record or priority message, up to `limitMs`, then runs `then` still there.
    void Await(int i, bool syserr, Polled* out, bool* done, ULONG limitMs = 100,
               std::function<void(const Polled&)> then = nullptr) {
        Spawn(*iop_[i], 12, [this, i, syserr, out, done, limitMs, then] {
            const std::function<void()> body = [&] {
                const ZicxServiceTable& t = T(i);
                out->body.assign(1024, 0);
                for (ULONG waited = 0; waited < limitMs * 100; ++waited) {
                    BOOLEAN pending = FALSE;
                    out->status = syserr ? t.PolledSyserrReceive(C(i), out->body.data(), 1024, &out->length, &out->source, &out->kind)
                                         : t.PolledPriorityReceive(C(i), out->body.data(), 1024, &out->length, &out->source,
                                                                   &out->kind, &pending);
                    if (out->status != S(0xC7D0000C)) break;
                    KeStallExecutionProcessor(10);
                }
                if (then) then(*out);
            };
            KeSynchronizeExecution(z_[i]->interrupt, RunBody, const_cast<std::function<void()>*>(&body));
            *done = true;
        });
        RunFor(sim::kNsPerMs);
    }
    void Finish(const bool& done) {
        for (int i = 0; i < 10000 && !done; ++i) RunFor(sim::kNsPerMs);
        ASSERT_TRUE(done);
    }
};

// What IOP 17 sends through a CE's card reaches IOP 18's polled receives: command 9 its SYSERR
// FIFO, command 4 its priority FIFO, each from the port of that CE's card.
TEST_P(ZicxTwoIops, MessagesFromIop17ReachIop18ThroughTheCeCards) {
    Build(2, 2);
    std::vector<UCHAR> record(636);
    {
        ZicxSyserrRecord r{};
        ZicxFillMalfunction(r.body, S(0xC7D0000F), ZICX_SRC_SVC, 123);
        ZicxFinishBody(r.body, ZICX_ZIC_MALFUNCTION, 0);
        std::memcpy(record.data(), r.body, 636);
    }
    std::vector<UCHAR> message(48);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<UCHAR>(0xA0 + i);
    struct Case {
        const char* name;
        ULONG command, kind;
        const std::vector<UCHAR>* body;
        ULONG target;  // IOP 17's port: the CE whose card relays
    };
    const Case cases[] = {
        {"a fault-handler message by command 9 through CE1", 9, PACKET_KIND_FH_COMMS, &message, 1},
        {"a fault-handler message by command 4 through CE1", 4, PACKET_KIND_FH_COMMS, &message, 1},
        {"a SYSERR record by command 9 through CE2", 9, PACKET_KIND_SYSERR, &record, 2},
        {"a fault-handler message by command 4 through CE2", 4, PACKET_KIND_FH_COMMS, &message, 2},
    };
    for (const Case& c : cases) {
        Polled got;
        bool done = false;
        Await(2, c.command == 9, &got, &done);
        Synch(1, [&] {
            const ZicxServiceTable& t = T(1);
            const ULONG length = static_cast<ULONG>(c.body->size());
            // Port flags 2: the relaying card's port towards IOP 18.
            const NTSTATUS s = c.command == 9 ? t.CommandBufferSend9(C(1), c.body->data(), length, c.kind, c.target, 2)
                                              : t.CommandBufferSend4(C(1), c.body->data(), length, c.kind, c.target, 2);
            EXPECT_EQ(s, STATUS_SUCCESS) << c.name;
        });
        Finish(done);
        EXPECT_EQ(got.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.length, c.body->size()) << c.name;
        EXPECT_EQ(got.source, c.target) << c.name;  // IOP 18's port to that CE
        EXPECT_EQ(0, std::memcmp(got.body.data(), c.body->data(), c.body->size())) << c.name;
    }
    // A card record (the fault handler's ZIC query) picks up the relaying CE card's block and the
    // receiving IOP card's; the sender's block stays as it was sent.
    std::vector<UCHAR> query(636);
    wire::StoreU16(query.data() + 4, 5);  // ZIC SYSERR kind 5, the query
    wire::StoreU32(query.data() + 8 + 4, 4 | 0x8);  // IOP 17's card, its power good
    ZeroSumSeal(query, 0);
    Polled got;
    bool done = false;
    Await(2, true, &got, &done);
    Synch(1, [&] {
        EXPECT_EQ(T(1).CommandBufferSend9(C(1), query.data(), 636, PACKET_KIND_SYSERR, 1, 2), STATUS_SUCCESS);
    });
    Finish(done);
    ASSERT_EQ(got.length, 636u);
    EXPECT_EQ(0, std::memcmp(got.body.data() + 8, query.data() + 8, 152));
    EXPECT_EQ(wire::LoadU32(got.body.data() + 164 + 4) & 7, 1u);  // CE1's card
    EXPECT_EQ(wire::LoadU32(got.body.data() + 320 + 4) & 7, 5u);  // IOP 18's card
    EXPECT_TRUE(ZeroSumValid(std::span<const UCHAR>(got.body.data(), 636)));
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(iop_[i]->IsRunning());
}

// The SCP's urgent exchange: IOP 17's notice leaves by its port to the active CE, whose card
// relays it to IOP 18; IOP 18 answers with code 47 the same way back.
TEST_P(ZicxTwoIops, TheUrgentExchangeGetsItsAnswerFromThePeer) {
    Build(2, 2);
    Polled notice;
    bool done = false;
    Await(2, false, &notice, &done, 1000, [this](const Polled& n) {
        if (n.status != STATUS_SUCCESS) return;
        std::uint8_t answer[8] = {};
        answer[4] = CE_CONTROL_KEEPALIVE;
        SealControlMessage(answer);
        EXPECT_EQ(T(2).CommandBufferSend4(C(2), answer, sizeof answer, PACKET_KIND_IOP_CONTROL, n.source, 1), STATUS_SUCCESS);
    });
    NTSTATUS result = STATUS_PENDING;
    Do(*iop_[1], [&] {
        Mon_SetElementState(ELEMENT_ID_CE1, ELEMENT_STATE_ACTIVE);
        Iopx_RunSynchronized(
            [](PVOID r) {
                *static_cast<NTSTATUS*>(r) = Scp_UrgentExchange(0x5EC0DE);
                return TRUE;
            },
            &result);
    });
    Finish(done);
    ASSERT_EQ(notice.status, STATUS_SUCCESS);
    EXPECT_EQ(notice.kind, PACKET_KIND_IOP_CONTROL);
    EXPECT_EQ(notice.source, 1u);  // through CE1's card
    ASSERT_EQ(notice.length, 12u);
    const std::span<const std::uint8_t> body(notice.body.data(), 12);
    EXPECT_TRUE(ControlMessageChecksumValid(body));
    EXPECT_EQ(ControlMessageCode(body), 46u);
    EXPECT_EQ(wire::LoadU32(notice.body.data() + 8), 0x5EC0DEu);
    EXPECT_EQ(result, STATUS_SUCCESS);
    // Nothing came back to IOP 17 but the answer it took.
    Synch(1, [&] { EXPECT_FALSE(ZicApiTestCondition(&z_[1]->adapter, ZIC_COND_PRIORITY)); });
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(iop_[i]->IsRunning());
}

// A fault handler's synchronisation request goes to the other IOP through both CE cards, and that
// IOP's fault handler, woken by its card's SYSERR interrupt, takes it out of band: the first copy
// synchronises IOP 17 in IOP 18's event, the copy over the other link follows it. (A message of
// another generation would be rejected as bad data.)
TEST_P(ZicxTwoIops, AFaultHandlersRequestReachesTheOtherFaultHandlerOverBothCeCards) {
    Build(2, 2);
    ULONG sequence = 0;
    Synch(1, [&] {
        FhState& fh = Fh();
        ASSERT_EQ(fh.zicServiceTable, &T(1));
        FhBeginEvent(false);  // as a report's run opens its event
        sequence = fh.sequences[fh.iop.ownIndex].sequence[0];
        EXPECT_EQ(FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0), STATUS_SUCCESS);
        // The own card's status, as the query carries it: IOP1 with both CE ports Active.
        UCHAR block[152];  // one ZIC status block
        EXPECT_EQ(FhQueryAdapterStatus(block), STATUS_SUCCESS);
        EXPECT_EQ(wire::LoadU16(fh.run.summary + (422 - kFhSummaryBase) + 2 * 4), 0x06);
    });
    RunFor(50 * sim::kNsPerMs);
    Do(*iop_[2], [&] {
        FhState& fh = Fh();
        EXPECT_EQ(fh.sequences[0].sequence[0], sequence);  // IOP 17's record as IOP 18 holds it
        std::set<USHORT> paths;
        ULONG syncs = 0;
        for (ULONG at = 0; at + kFhEdHeadBytes <= fh.edNext;) {
            const UCHAR* d = fh.edLog + at;
            const ULONG total = wire::LoadU32(d);
            if (total < kFhEdHeadBytes) break;
            const USHORT id = wire::LoadU16(d + 4);
            if (id == FHERR_SYNC || id == FHERR_FH_COMMS_LATE) paths.insert(wire::LoadU16(d + 6));
            syncs += id == FHERR_SYNC;
            EXPECT_NE(id, FHERR_BOGUS_SYSERR) << wire::LoadU16(d + 10);
            at += total;
        }
        EXPECT_GE(syncs, 1u);
        EXPECT_EQ(paths, (std::set<USHORT>{5, 6}));  // IOP 17's links from CE1 and CE2
    });
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(iop_[i]->IsRunning());
}

// The cable CE1-IOP2 pulled: the records the cards raise reach both fault handlers out of band,
// by their cards' SYSERR interrupts, and are classified as what they are: none is bogus. The
// fault handlers then agree on the event with each other.
TEST_P(ZicxTwoIops, TheRecordsOfAPulledCableAreClassifiedNotRejected) {
    Build(2, 2);
    fabric_.PullCable(1, 2);
    RunFor(50 * sim::kNsPerMs);
    SettleAll();
    for (int i = 1; i <= 2; ++i) {
        ULONG cardRecords = 0;
        Do(*iop_[i], [&] {
            const FhState& fh = Fh();
            for (ULONG at = 0; at + kFhEdHeadBytes <= fh.edNext;) {
                const UCHAR* d = fh.edLog + at;
                const ULONG total = wire::LoadU32(d);
                if (total < kFhEdHeadBytes) break;
                const USHORT initial = wire::LoadU16(d + 10);
                cardRecords += initial >= 1 && initial <= 19;  // the kinds the cards raise
                EXPECT_NE(wire::LoadU16(d + 4), FHERR_BOGUS_SYSERR) << "IOP" << i << " initial id " << initial;
                at += total;
            }
        });
        if (i == 2) { EXPECT_GE(cardRecords, 1u); }
        EXPECT_TRUE(iop_[i]->IsRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxTwoIops, ::testing::Values(1, 2, 3), ::testing::PrintToStringParamName());

// Failures that are internal errors stop only their IOP.
TEST_F(ZicxService, ACommandAnsweredAsNoRefusalOfItsOwnStopsTheIop) {
    Build();
    fabric_.IopCard(1)->RefuseCommand(6, 4);
    Spawn(*iop_[1], 12, [&] { T().Command6(C()); });
    RunUntilStopped(*iop_[1]);
    ASSERT_TRUE(iop_[1]->LastBugCheck().has_value());
    EXPECT_EQ(iop_[1]->LastBugCheck()->code, 0xC7D00012u);
    EXPECT_TRUE(DebugHas(*iop_[1], "shutdown record: component 38, status 0xC7EE0001, parameter 0xC7D00011"));
    EXPECT_TRUE(DebugHas(*iop_[1], "reported by component 38 at src\\zicx\\zicxsvc line"));
}

TEST_F(ZicxService, MoreUnsentCreditsThanBuffersStopTheIopAtTheFetch) {
    Build();
    ++z_[1]->classes[1].unsentCredits[2];
    Spawn(*iop_[1], 12, [&] {
        ULONG credits[18];
        T().CreditFetch(C(), credits);
    });
    RunUntilStopped(*iop_[1]);
    ASSERT_TRUE(iop_[1]->LastBugCheck().has_value());
    EXPECT_TRUE(DebugHas(*iop_[1], "shutdown record: component 38, status 0xC7EE0001, parameter 0xC7EE0001"));
}

}  // namespace
