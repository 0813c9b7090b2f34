// The transport's system-management routine, called through IOPX's record of the registration
// with request packets as the monitor's provider hands them over (data1: the forwarding device's
// 32-byte prefix, the header, 4 more bytes; data2: the parameter blocks), on simulated IOPs whose
// cards are cabled to two CE cards the test drives.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "include/sm_request.h"
#include "include/status.h"
#include "platform/nt/mm.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr UCHAR kClient = 40;

// The machines run in one process: what the test client got, per IOP, is the test's.
std::map<const sim::Machine*, int>* g_delivered = nullptr;
void Receive(UCHAR, IopPacketDescriptor* p) {
    if (g_delivered != nullptr) ++(*g_delivered)[sim::CurrentMachine()];
    VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }
void Completed(IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }

// A message as a CE transport hands it to its card: command 6 (the IOP card makes what is not for
// nibble 8 command 5), `flags` bit 0 transaction, bit 1 discardable, bits 2-3 size selector.
struct Msg {
    ULONG nibble = 1;
    ULONG kind = PACKET_KIND_TRANSACTION;
    ULONG flags = 0;
    ULONG data1 = 16;
    ULONG word6 = 0;
    ULONG command = 6;
    UCHAR source = 30;
};
std::vector<std::uint8_t> Wire(const Msg& m) {
    const bool transaction = m.kind == PACKET_KIND_TRANSACTION;
    const ULONG body = transaction ? 36 + m.data1 : m.data1;
    std::vector<std::uint8_t> out(4 + 36 + body, 0);
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, m.command, m.nibble, 36 + body, m.flags | (transaction ? 1 : 0));
    std::memcpy(out.data(), &cw, 4);
    out.resize(4 + (cw & 0xFFFF) * 4, 0);
    if (transaction) std::memcpy(&out[40 + 12], &m.data1, 4);
    for (ULONG i = transaction ? 36 : 0; i < body; ++i) out[40 + i] = static_cast<std::uint8_t>(i);
    PacketHeader h;
    h.kind = m.kind;
    h.length = body;
    h.xrn.destinationClientId = kClient;
    h.xrn.sourceClientId = m.source;
    h.word6 = m.word6;
    h.SealHeaderChecksum();
    h.Encode(std::span(out.data() + 4, PacketHeader::kSize));
    return out;
}

// What the routine made of a request.
struct Reply {
    SmRequestHeader header;
    NTSTATUS returned = 0;
    ULONG messageId = 0, packetLength = 0, data2Length = 0;
    SmParameterHeader block;
    std::vector<std::uint8_t> data;  // the block's data
    ULONG U32(std::size_t at) const {
        ULONG v = 0;
        if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
        return v;
    }
    ULONGLONG U64(std::size_t at) const {
        ULONGLONG v = 0;
        if (at + 8 <= data.size()) std::memcpy(&v, data.data() + at, 8);
        return v;
    }
};

// A request: its header's function and flags, and the data of its parameter blocks.
struct Ask {
    Ask(ULONG f, ULONG fl = SM_ACTION_SHOW, std::vector<ULONG> v = {}, std::optional<ULONG> count = {},
        std::optional<ULONG> bytes = {}, bool callers = false)
        : function(f), flags(fl), values(std::move(v)), parameterCount(count), data2Bytes(bytes), callersData2(callers) {}
    ULONG function;
    ULONG flags;
    std::vector<ULONG> values;  // one u32 block each
    // Damage to what the header announces or data2 holds.
    std::optional<ULONG> parameterCount;
    std::optional<ULONG> data2Bytes;  // data2 cut to this length
    bool callersData2;               // data2 is a buffer of the caller's (cannot be resized)
};

class ZicxSm : public ZicxFixture {
protected:
    explicit ZicxSm(std::uint64_t seed = 1) : ZicxFixture(seed) { g_delivered = &delivered_; }
    ~ZicxSm() override { g_delivered = nullptr; }

    // `iops` IOPs with the transport and a client, the two CEs' cards; every port Active; two
    // IOPs with one fault-handler generation.
    void Build(const std::function<void(platform::Registry&)>& edit = nullptr, int iops = 1, int processors = 1) {
        for (int i = 1; i <= iops; ++i) iop_[i] = &BootIop(i, true, edit, -1, processors);
        for (int c = 1; c <= 2; ++c) {
            BootCeCard(ce_[c], c);
        }
        for (int i = 1; i <= iops; ++i) {
            OnIop(*iop_[i], [&] {
                z_[i] = ZicxCurrent();
                ASSERT_NE(z_[i], nullptr);
                ASSERT_EQ(VlxMon_RegisterClient(kClient, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_READY, nullptr);
            });
        }
        for (int c = 1; c <= 2; ++c) {
            OnCe(c, [&] {
                for (ULONG p = 1; p <= static_cast<ULONG>(iops); ++p) ZicApiSetPortState(&ce_[c].adapter, p, zic::PORT_ACTIVE, nullptr);
            });
        }
        for (int i = 1; i <= iops; ++i) {
            OnIop(*iop_[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 0;
                    ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_ACTIVE, &reached);
                    EXPECT_EQ(reached, zic::PORT_ACTIVE);
                    z_[i]->ports[p - 1].pathState = PATH_STATE_ACTIVE;
                }
            });
        }
        if (iops == 2) ShareFhGeneration(*iop_[1], *iop_[2]);
    }

    void OnCe(int c, const std::function<void()>& body) { OnUntilDone(*ce_[c].machine, body); }

    // CE c sends the messages back to back; the world runs `ns` after.
    void Send(int c, const std::vector<std::vector<std::uint8_t>>& messages, sim::TimeNs ns = 20 * sim::kNsPerMs) {
        SendFromCe(ce_[c], messages, ns);
    }
    void SendPair(const std::vector<std::vector<std::uint8_t>>& messages, sim::TimeNs ns = 20 * sim::kNsPerMs) {
        Send(1, messages, 0);
        Send(2, messages, ns);
    }
    void Priority(int c, const Msg& m) {
        Msg p = m;
        p.command = 4;
        SendPriorityFromCe(ce_[c], Wire(p), 10 * sim::kNsPerMs);
    }

    // The request handed to the transport's routine as the monitor's provider hands it; runs on
    // the IOP's thread.
    static Reply Call(const Ask& a) {
        Reply r;
        std::vector<std::uint8_t> blocks;
        for (ULONG v : a.values) {
            std::vector<std::uint8_t> area(blocks);
            area.resize(blocks.size() + 64);
            std::size_t used = blocks.size();
            std::uint8_t data[4];
            std::memcpy(data, &v, 4);
            EXPECT_EQ(SmAppendParameter(area, &used, 1, 0, data), STATUS_SUCCESS);
            area.resize(used);
            blocks = area;
        }
        const ULONG data2 = a.data2Bytes.value_or(static_cast<ULONG>(blocks.size()));
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(SM_REQUEST_DATA1_LENGTH, a.callersData2 ? 0 : data2);
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return r;
        std::vector<std::uint8_t> own(std::max<std::size_t>(data2, 1));
        if (a.callersData2) {
            EXPECT_EQ(VlxIopx_ReallocateData2Buffer(p, data2, BUFFER_ADDRESS_SYSTEM_VIRTUAL, own.data()), STATUS_SUCCESS);
        }
        if (data2 != 0 && !blocks.empty()) std::memcpy(p->data2.buffer, blocks.data(), std::min<std::size_t>(data2, blocks.size()));
        p->header.kind = PACKET_KIND_TRANSACTION;
        p->header.length = TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH + data2;
        p->transaction.transactionMessageId = 1;
        p->transaction.data1Length = SM_REQUEST_DATA1_LENGTH;
        p->transaction.data2Length = data2;
        p->transaction.responseData2Capacity = SM_MAX_REPLY_SIZE;
        std::memset(p->data1.buffer, 0x5A, SM_REQUEST_HEADER_OFFSET);  // the forwarding device's prefix
        SmRequestHeader h;
        h.destinationClientId = 18;
        h.messageFunctionCode = a.function;
        h.messageFlags = a.flags;
        h.messageParameterCount = a.parameterCount.value_or(static_cast<ULONG>(a.values.size()));
        h.messageBlockSize = static_cast<ULONG>(blocks.size());
        h.apiMajorVersion = SM_API_MAJOR_VERSION;
        h.headerSize = SM_HEADER_SIZE;
        auto* bytes = static_cast<std::uint8_t*>(p->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
        h.Encode(std::span<std::uint8_t>(bytes, SmRequestHeader::kSize));

        IopxState& s = Iopx();
        EXPECT_NE(s.zicSmRequest, nullptr);
        r.returned = s.zicSmRequest(s.zicAdapterContext, p);

        SmRequestHeader::Decode(std::span<const std::uint8_t>(bytes, SmRequestHeader::kSize), &r.header);
        EXPECT_EQ(static_cast<const std::uint8_t*>(p->data1.buffer)[SM_REQUEST_HEADER_OFFSET - 1], 0x5A);
        r.messageId = p->transaction.transactionMessageId;
        r.packetLength = p->header.length;
        r.data2Length = p->transaction.data2Length;
        if (r.data2Length >= SmParameterHeader::kSize && p->data2.buffer != nullptr) {
            const auto* out = static_cast<const std::uint8_t*>(p->data2.buffer);
            SmParameterHeader::Decode(std::span<const std::uint8_t>(out, SmParameterHeader::kSize), &r.block);
            r.data.assign(out + SmParameterHeader::kSize, out + r.data2Length);
        }
        if (a.callersData2) p->data2 = BufferDescriptor{};
        VlxIopx_DeallocatePacketResources(p);
        return r;
    }
    Reply Request(int i, const Ask& a) {
        Reply r;
        OnIop(*iop_[i], [&] { r = Call(a); }, sim::kNsPerMs);
        return r;
    }

    int CountLines(int i, const std::string& text) {
        int n = 0;
        for (const std::string& line : iop_[i]->DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // The local SYSERR records IOP i made since the last look, as its trace ring notes them.
    std::vector<USHORT> Records(int i) {
        std::vector<USHORT> kinds;
        const LONG last = z_[i]->traceIndex;
        for (LONG t = traceSeen_[i] + 1; t <= last; ++t) {
            const ZicxTraceEntry& e = z_[i]->trace[static_cast<ULONG>(t) % kZicxTraceEntries];
            if (e.code == 36) kinds.push_back(static_cast<USHORT>(e.values[0]));
        }
        traceSeen_[i] = last;
        return kinds;
    }

    sim::Machine* iop_[3] = {};
    ZicxState* z_[3] = {};
    zictest::Node ce_[3];
    LONG traceSeen_[3] = {-1, -1, -1};
    std::map<const sim::Machine*, int> delivered_;
};

constexpr ULONG kOk = SM_FLAG_SUCCESS_REPLY, kError = SM_FLAG_ERROR_REPLY;
constexpr ULONG kSolid = SM_FLAG_FIST_MODE_1, kTransient = SM_ACTION_FORCE, kClear = SM_FLAG_FIST_MODE_2;

// Every function and action: which reply form, with what block, and what the packet says of it.
TEST_F(ZicxSm, RequestsAreDispatchedAndAnsweredInTheirReplyForm) {
    Build();
    struct Case {
        const char* name;
        Ask ask;
        ULONG reply;  // kOk or kError
        NTSTATUS response;
        ULONG structure = 0, blockFlags = 0, dataBytes = 0;  // of a reply with data
    };
    const NTSTATUS unsupported = static_cast<NTSTATUS>(0xC7D00002);
    const Case cases[] = {
        {"counters", {185503, SM_ACTION_SHOW}, kOk, 0, 180061, SM_PARAMETER_STRUCTURE, 328},
        {"counters, reset", {185503, SM_ACTION_RESET}, kOk, 0},
        {"counters, set", {185503, SM_ACTION_SET, {7}}, kError, unsupported},
        {"credit statistics", {185504, SM_ACTION_SHOW}, kOk, 0, 180069, SM_PARAMETER_STRUCTURE, 156},
        {"credit statistics, reset", {185504, SM_ACTION_RESET}, kError, unsupported},
        {"traffic statistics", {185510, SM_ACTION_SHOW}, kOk, 0, 180073, SM_PARAMETER_STRUCTURE, 112},
        {"traffic statistics, set", {185510, SM_ACTION_SET, {1}}, kError, unsupported},
        {"debug word", {185507, SM_ACTION_SHOW}, kOk, 0, 180070, 0, 4},
        {"breakpoint word", {185508, SM_ACTION_SHOW}, kOk, 0, 180071, 0, 4},
        {"debug word, no action", {185507, SM_ACTION_ENABLE}, kError, unsupported},
        {"a control function not in the table", {185509, SM_ACTION_SHOW}, kError, unsupported},
        {"beyond the control functions", {185999, SM_ACTION_SHOW}, kError, unsupported},
        {"another transport's range", {184501, SM_ACTION_SHOW}, kError, unsupported},
        {"fault insertion", {185041, kTransient}, kOk, 0},
        {"fault insertion, cleared", {185041, kClear}, kOk, 0},
        {"fault insertion without a mode", {185041, SM_ACTION_SHOW}, kError, unsupported},
        {"fault insertion not in the table", {185000, kSolid}, kError, unsupported},
        {"fault insertion's last code not in the table", {185499, kTransient}, kError, unsupported},
        // The reply's data2 cannot be had: the reallocation's status is the answer.
        {"counters into a caller's data2", {185503, SM_ACTION_SHOW, {1}, {}, {}, true}, kError, STATUS_VLX_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = Request(1, c.ask);
        EXPECT_EQ(r.header.messageFlags & (kOk | kError), c.reply);
        EXPECT_EQ(r.header.messageFlags & ~(kOk | kError), c.ask.flags);
        EXPECT_EQ(r.header.messageResponseCode, static_cast<ULONG>(c.response));
        EXPECT_EQ(r.returned, c.response);
        EXPECT_EQ(r.header.messageFunctionCode, c.reply == kOk ? SM_FUNCTION_REPLY : c.ask.function);
        EXPECT_EQ(r.messageId, 5u);
        const ULONG n = c.dataBytes != 0 ? 16 + c.dataBytes : 0;
        EXPECT_EQ(r.header.messageParameterCount, n != 0 ? 1u : 0u);
        EXPECT_EQ(r.header.messageBlockSize, n);
        EXPECT_EQ(r.data2Length, n);
        EXPECT_EQ(r.packetLength, 168 + n);
        EXPECT_EQ(r.block.code, c.structure);
        EXPECT_EQ(r.block.flags, c.blockFlags);
        EXPECT_EQ(r.block.padBytes, 0u);
        EXPECT_EQ(r.block.length, c.dataBytes);
        // The rest of the header is the request's.
        EXPECT_EQ(r.header.destinationClientId, 18u);
        EXPECT_EQ(r.header.headerSize, SM_HEADER_SIZE);
    }
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// The counters' names at their offsets, as the system-management client's dictionary lays them
// out; 8-byte ones are u64.
struct CounterField {
    ULONG offset, bytes;
    const char* name;
};
constexpr CounterField kCounterFields[] = {
    {0, 8, "zicInterrupts"}, {8, 8, "nonZicSharedInterrupts"}, {16, 4, "ZicOutOfBandInterrupts"},
    {20, 4, "zicHiPrioAvailableInterrupts"}, {24, 4, "zicSendDoneInterrupts"}, {28, 4, "zicSendReadyInterrupts"},
    {32, 4, "recv1DmaDoneInterrupts"}, {36, 4, "recv2DmaDoneInterrupts"}, {40, 8, "recv1MsgAvailableInterrupts"},
    {48, 8, "recv2MsgAvailableInterrupts"}, {56, 8, "recv1MsgsProcessed"}, {64, 8, "recv2MsgsProcessed"},
    {72, 4, "recv1PartialMsgsProcessed"}, {76, 4, "recv2PartialMsgsProcessed"}, {80, 4, "recvPartialMsgErrors"},
    {84, 4, "recvPartialHdrScanRestarts"}, {88, 4, "recv1PortErrors"}, {92, 4, "recv2PortErrors"},
    {96, 8, "recvHdrScanBfrRuns"}, {104, 4, "recvDmaDoneRuns"}, {108, 4, "(zero 108)"}, {112, 8, "recvNormalBytes"},
    {120, 4, "recvNormalRequests"}, {124, 4, "recvNormalMsgsDispatched"}, {128, 4, "recvDiscardablePkts"},
    {132, 4, "recvDiscardablePartialPkts"}, {136, 8, "recvNormalXacts"}, {144, 4, "recvNormalXportControl"},
    {148, 4, "recvPriorityPkts"}, {152, 4, "recvPriorityXportControl"}, {156, 4, "recvHighPrioMsgsDispatched"},
    {160, 4, "recvHighestMsgsPerDma"}, {164, 4, "recvMultiPacketDmaLists"}, {168, 8, "recvSinglePacketDmaLists"},
    {176, 4, "recvLargestAvailableMsgsCount"}, {180, 4, "(zero 180)"}, {184, 8, "recvDmaListPostProcessed"},
    {192, 4, "recvDmaListQueueEmpty"}, {196, 4, "recvHdrScanNoWorkToDo"}, {200, 4, "recvExtdHdrScanCtxtBlocks"},
    {204, 4, "recvSplitScanBuffer"}, {208, 8, "sendNormalBytes"}, {216, 8, "sendNormalRequests"},
    {224, 4, "sendNormalPktsErrored"}, {228, 4, "sendPriorityRequests"}, {232, 4, "sendPriorityPktsErrored"},
    {236, 4, "(zero 236)"}, {240, 8, "sendsRequested"}, {248, 4, "sendsCompleted"}, {252, 4, "(zero 252)"},
    {256, 8, "sendDoneDpcRuns"}, {264, 4, "sendReadyToStart"}, {268, 4, "sendDmaInProgress"},
    {272, 4, "sendReadyInDmaDone"}, {276, 4, "sendNoSendPendingInDmaDone"}, {280, 4, "sendMaxPendingInDmaDone"},
    {284, 4, "sendNonMegaPdBufferUsed"}, {288, 4, "sendMegaPdUsed"}, {292, 4, "additionalMustSucceedBfrs"},
    {296, 4, "newPktsPlacedOnWaitQueue"}, {300, 4, "subsequentPktsOnWaitQueue"}, {304, 4, "insufficientDmaDescs"},
    {308, 4, "sendsDoubleBuffered"}, {312, 4, "insufficientBuildDmaDescRes"}, {316, 4, "noHiPrioBufferAvail"},
    {320, 4, "dmaListsAllocated"}, {324, 4, "(zero 324)"},
};

using CounterValues = std::map<std::string, ULONGLONG>;

// The counters a Show reply carries that are not zero, by name.
CounterValues NonZero(const Reply& r) {
    CounterValues v;
    EXPECT_EQ(r.data.size(), 328u);
    for (const CounterField& f : kCounterFields) {
        const ULONGLONG value = f.bytes == 8 ? r.U64(f.offset) : r.U32(f.offset);
        if (value != 0) v[f.name] = value;
    }
    return v;
}

std::string Describe(const CounterValues& v) {
    std::string out;
    for (const auto& [name, value] : v) out += "{\"" + name + "\", " + std::to_string(value) + "}, ";
    return out;
}

// Debug and Breakpoints: shown, set from the first parameter block, reset. A set without a first
// block to read leaves the word and answers 0xC7D00011.
TEST_F(ZicxSm, DebugAndBreakpointWordsAreShownSetAndReset) {
    Build();
    struct Word {
        ULONG function;
        ULONG ZicxParameters::*field;
    };
    for (const Word w : {Word{185507, &ZicxParameters::Debug}, Word{185508, &ZicxParameters::Breakpoints}}) {
        SCOPED_TRACE(w.function);
        ULONG& word = z_[1]->params.*w.field;
        struct Case {
            const char* name;
            Ask ask;
            NTSTATUS response;
            ULONG after;
        };
        const Case cases[] = {
            {"set", {w.function, SM_ACTION_SET, {0x12345678, 9}}, 0, 0x12345678},
            {"set with no parameter block", {w.function, SM_ACTION_SET}, STATUS_ZICX_BAD_PACKET, 0x12345678},
            {"set with a count of 0", {w.function, SM_ACTION_SET, {0x11}, 0u}, STATUS_ZICX_BAD_PACKET, 0x12345678},
            {"set with data2 short of the word", {w.function, SM_ACTION_SET, {0x22}, {}, 19u}, STATUS_ZICX_BAD_PACKET, 0x12345678},
            {"set with the word's last byte", {w.function, SM_ACTION_SET, {0xAB}, {}, 20u}, 0, 0xAB},
            {"reset", {w.function, SM_ACTION_RESET}, 0, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Reply r = Request(1, c.ask);
            EXPECT_EQ(r.header.messageResponseCode, static_cast<ULONG>(c.response));
            EXPECT_EQ(r.header.messageFlags & (kOk | kError), c.response == 0 ? kOk : kError);
            EXPECT_EQ(r.data2Length, 0u);
            EXPECT_EQ(r.packetLength, 168u);
            EXPECT_EQ(word, c.after);
            const Reply shown = Request(1, {w.function, SM_ACTION_SHOW});
            EXPECT_EQ(shown.U32(0), c.after);
        }
    }
}

// With Breakpoints 0x10 every scan DPC writes its break line and goes on: the messages arrive.
TEST_F(ZicxSm, BreakpointsOnScansBreakAtEachScanAndGoOn) {
    Build();
    EXPECT_EQ(Request(1, {185508, SM_ACTION_SET, {0x10}}).header.messageResponseCode, 0u);
    for (int i = 0; i < 3; ++i) Send(1, {Wire(Msg{})});
    EXPECT_EQ(delivered_[iop_[1]], 3);
    // One line per scan DPC queued by a message-available interrupt (a message's arrival, and
    // the interrupt its queue's restart leaves behind).
    const ULONGLONG scans = z_[1]->queues[0].interrupts + z_[1]->queues[1].interrupts;
    EXPECT_GE(scans, 3u);
    EXPECT_EQ(CountLines(1, "VLXZICX: break: scan"), static_cast<int>(scans));
    EXPECT_EQ(CountLines(1, "break into the debugger"), static_cast<int>(scans));
    // Reset: no more breaks.
    EXPECT_EQ(Request(1, {185508, SM_ACTION_RESET}).header.messageResponseCode, 0u);
    Send(1, {Wire(Msg{})});
    EXPECT_EQ(delivered_[iop_[1]], 4);
    EXPECT_EQ(CountLines(1, "VLXZICX: break: scan"), static_cast<int>(scans));
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// A transient point fires once, a solid one until cleared; clearing takes both bits; the points
// that are only recorded set their bits and nothing else.
TEST_F(ZicxSm, FaultPointsArmFireAndClearByMode) {
    Build();
    ZicxState& z = *z_[1];
    struct Case {
        ULONG code, bit;
    };
    const Case points[] = {{185022, 3}, {185024, 4}, {185043, 23}, {185048, 30}, {185044, 26},
                           {185045, 27}, {185041, 21}, {185042, 22}};
    for (const Case& p : points) {
        SCOPED_TRACE(p.code);
        const ULONG bit = 1u << (p.bit - 1);
        ASSERT_EQ(Request(1, {p.code, kTransient}).header.messageResponseCode, 0u);
        EXPECT_EQ(static_cast<ULONG>(z.faults.armed), bit);
        EXPECT_EQ(z.faults.solid, 0);
        EXPECT_TRUE(ZicxFaultFires(z, bit));
        EXPECT_FALSE(ZicxFaultFires(z, bit));
        ASSERT_EQ(Request(1, {p.code, kSolid}).header.messageResponseCode, 0u);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(ZicxFaultFires(z, bit));
        EXPECT_EQ(static_cast<ULONG>(z.faults.solid), bit);
        // Clear wins over the other modes given with it.
        ASSERT_EQ(Request(1, {p.code, kClear | kSolid | kTransient}).header.messageResponseCode, 0u);
        EXPECT_EQ(z.faults.armed, 0);
        EXPECT_EQ(z.faults.solid, 0);
        EXPECT_FALSE(ZicxFaultFires(z, bit));
    }
    // The recorded-only points change nothing on the road.
    for (ULONG code : {185043u, 185048u, 185044u, 185045u}) EXPECT_EQ(Request(1, {code, kSolid}).header.messageResponseCode, 0u);
    SendPair({Wire(Msg{.nibble = 8, .word6 = 1})});
    Send(1, {Wire(Msg{})});
    EXPECT_EQ(delivered_[iop_[1]], 2);
    EXPECT_TRUE(Records(1).empty());
}

// The scan-time points: the next message examined fails its check on the IOP whose point was
// armed, and is dropped there only; the other IOP delivers it.
TEST_F(ZicxSm, ScanTimeFaultsDropTheNextMessageOnTheirIopOnly) {
    Build(nullptr, 2);
    struct Case {
        ULONG code;
        USHORT kind;
    };
    for (const Case c : {Case{185022, ZICX_INVALID_FLOW_CTL}, Case{185024, ZICX_INVALID_CHECKSUM}}) {
        SCOPED_TRACE(c.code);
        Records(1);
        Records(2);
        delivered_.clear();
        ASSERT_EQ(Request(1, {c.code, kTransient}).header.messageResponseCode, 0u);
        SendPair({Wire(Msg{.nibble = 8})});
        EXPECT_EQ(delivered_[iop_[1]], 0);
        EXPECT_EQ(delivered_[iop_[2]], 1);
        EXPECT_EQ(Records(1), std::vector<USHORT>{c.kind});
        EXPECT_TRUE(Records(2).empty());
        // Spent: the next message passes, on both.
        SendPair({Wire(Msg{.nibble = 8})});
        EXPECT_EQ(delivered_[iop_[1]], 1);
        EXPECT_EQ(delivered_[iop_[2]], 2);
        // The failed source's mark is cleared with the run that read the record.
        for (int i = 1; i <= 2; ++i) ZicxClearFailedSources(*z_[i]);
    }
    EXPECT_TRUE(iop_[1]->IsRunning());
    EXPECT_TRUE(iop_[2]->IsRunning());
}

// A packet for the send road from a thread of the IOP: a CE control message of `bytes` to `node`,
// or a transaction whose data2 is `pieces` scattered MDL pieces of 100 bytes.
IopPacketDescriptor* Outgoing(ULONG node, ULONG bytes, ULONG pieces = 0, bool priority = false) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bytes, 0);
    if (p == nullptr) return nullptr;
    p->node = node;
    p->completion = Completed;
    p->header.kind = pieces == 0 ? PACKET_KIND_CE_CONTROL : PACKET_KIND_TRANSACTION;
    p->header.length = bytes;
    if (priority) p->flags |= IOPX_PACKET_PRIORITY;
    if (pieces != 0) {
        PMDL head = nullptr, tail = nullptr;
        for (ULONG i = 0; i < pieces; ++i) {
            auto* piece = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 100, PoolTag("Test")));
            PMDL mdl = IoAllocateMdl(piece, 100, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            if (tail == nullptr) {
                head = mdl;
            } else {
                tail->Next = mdl;
            }
            tail = mdl;
        }
        p->data2 = BufferDescriptor{BUFFER_KIND_CALLER, BUFFER_ADDRESS_MDL, head, pieces * 100, 0};
        p->transaction.data1Length = bytes;
        p->transaction.data2Length = pieces * 100;
        p->header.length = 36 + bytes + pieces * 100;
    }
    return p;
}

// A scripted run: each step starts from a reset, and its Show has every counter at its offset
// counting what happened in the step, and nothing else.
TEST_F(ZicxSm, CountersCountTheTrafficOfEachStep) {
    Build([](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "DmaListDescs", 3);
        reg.SetDword(kParametersKey, "HeaderScanContextBlocks", 1);
        reg.SetDword(kParametersKey, "MaxMsgCount", 3);
        reg.SetDword(kParametersKey, "MaxBytesPerDma", 800);
        reg.SetDword(kParametersKey, "MustSucceedBuffers", 2);
        reg.SetDword(kParametersKey, "DynamicDmaDescs", 2);
        reg.SetDword(kParametersKey, "DoubleBufferResources", 1);
        reg.SetDword(kParametersKey, "PriorityPoolBuffers", 0);
    });
    ZicxState& z = *z_[1];
    // The receive DMA list records made at start.
    EXPECT_EQ(Request(1, {185503, SM_ACTION_SHOW}).U32(320), 3u);
    auto step = [&](const std::function<void()>& act) {
        const Reply reset = Request(1, {185503, SM_ACTION_RESET});
        EXPECT_EQ(reset.header.messageFlags & kOk, kOk);
        act();
        return NonZero(Request(1, {185503, SM_ACTION_SHOW}));
    };
    auto waiting = [&](const std::vector<std::vector<std::uint8_t>>& q1, const std::vector<std::vector<std::uint8_t>>& q2) {
        // The messages wait in their queues before the transport hears of them.
        const ULONG bits = (q1.empty() ? 0 : 0x10) | (q2.empty() ? 0 : 0x20);
        OnIop(*iop_[1], [&] { ZicApiDisableInterrupts(&z.adapter, bits); }, sim::kNsPerMs);
        if (!q1.empty()) Send(1, q1, 0);
        if (!q2.empty()) Send(2, q2);
        OnIop(*iop_[1], [&] { ZicApiEnableInterrupts(&z.adapter, bits); });
    };
    // Reset zeroes all 328 bytes, the start's count of list records too.
    EXPECT_EQ(step([] {}), CounterValues{});

    // Five 44-byte transactions on each queue: lists of three and two; queue 1 takes two of the
    // three list records, queue 2 the third and parks (its scan block made beyond the start's
    // one); nine buffers out at once grow the uncredited pool of two twice. Queue 1 hears its
    // restart's leftover interrupt once more; ISR runs take several bits at a time.
    const std::vector<std::vector<std::uint8_t>> five(5, Wire(Msg{.nibble = 1, .data1 = 8}));
    CounterValues v = step([&] { waiting(five, five); });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 6}, {"recv1MsgAvailableInterrupts", 2}, {"recv2MsgAvailableInterrupts", 1},
                                {"recv1DmaDoneInterrupts", 2}, {"recv2DmaDoneInterrupts", 2}, {"recv1MsgsProcessed", 5},
                                {"recv2MsgsProcessed", 5}, {"recvHdrScanBfrRuns", 8}, {"recvDmaDoneRuns", 4},
                                {"recvNormalBytes", 440}, {"recvNormalRequests", 10}, {"recvNormalMsgsDispatched", 10},
                                {"recvNormalXacts", 10}, {"recvHighestMsgsPerDma", 3}, {"recvMultiPacketDmaLists", 4},
                                {"recvLargestAvailableMsgsCount", 5}, {"recvDmaListPostProcessed", 4},
                                {"recvDmaListQueueEmpty", 1}, {"recvHdrScanNoWorkToDo", 3}, {"recvExtdHdrScanCtxtBlocks", 1},
                                {"additionalMustSucceedBfrs", 2}}))
        << Describe(v);

    // Two 436-byte bodies pass MaxBytesPerDma (800) and end their list; the third goes alone.
    v = step([&] {
        waiting({Wire(Msg{.nibble = 1, .data1 = 400}), Wire(Msg{.nibble = 1, .data1 = 400}), Wire(Msg{.nibble = 1, .data1 = 8})},
                {});
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 4}, {"recv1MsgAvailableInterrupts", 2}, {"recv1DmaDoneInterrupts", 2},
                                {"recv1MsgsProcessed", 3}, {"recvHdrScanBfrRuns", 4}, {"recvDmaDoneRuns", 2},
                                {"recvNormalBytes", 436 * 2 + 44}, {"recvNormalRequests", 3}, {"recvNormalMsgsDispatched", 3},
                                {"recvNormalXacts", 3}, {"recvHighestMsgsPerDma", 2}, {"recvMultiPacketDmaLists", 1},
                                {"recvSinglePacketDmaLists", 1}, {"recvLargestAvailableMsgsCount", 3},
                                {"recvDmaListPostProcessed", 2}, {"recvHdrScanNoWorkToDo", 2}, {"recvSplitScanBuffer", 1}}))
        << Describe(v);

    // The pair's stream: a transaction, a discardable one (sequence-checked, dropped) and a
    // transport control message (to the credit flow); one list of three. The control message's
    // subtype is none the flow knows: its record opens a fault-handler run, which exchanges its
    // own messages through the card and reads them polled, so that the card's line for them falls
    // before a processor takes it and no interrupt entry runs for it.
    v = step([&] {
        SendPair({Wire(Msg{.nibble = 8, .word6 = 1}), Wire(Msg{.nibble = 8, .flags = 2, .word6 = 2}),
                  Wire(Msg{.nibble = 8, .kind = PACKET_KIND_TRANSPORT_CONTROL, .data1 = 8, .word6 = 3})});
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 3}, {"recv1MsgAvailableInterrupts", 2},
                                {"recv1DmaDoneInterrupts", 1},
                                {"recv1MsgsProcessed", 3}, {"recvHdrScanBfrRuns", 3}, {"recvDmaDoneRuns", 1},
                                {"recvNormalBytes", 52}, {"recvNormalRequests", 3}, {"recvNormalMsgsDispatched", 1},
                                {"recvDiscardablePkts", 1}, {"recvNormalXacts", 1}, {"recvNormalXportControl", 1},
                                {"recvHighestMsgsPerDma", 3}, {"recvMultiPacketDmaLists", 1},
                                {"recvLargestAvailableMsgsCount", 3}, {"recvDmaListPostProcessed", 1},
                                {"recvHdrScanNoWorkToDo", 2}}))
        << Describe(v);

    // Priority messages: one delivered, one transport control; the priority pool is empty, so
    // the first takes a buffer from non-paged pool, which then serves the second. The control
    // message's record opens a fault-handler run, as above.
    v = step([&] {
        Priority(1, Msg{.kind = PACKET_KIND_TACK, .data1 = 20});
        Priority(2, Msg{.kind = PACKET_KIND_TRANSPORT_CONTROL, .data1 = 8});
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 2}, {"zicHiPrioAvailableInterrupts", 2},
                                {"recvPriorityPkts", 2},
                                {"recvPriorityXportControl", 1}, {"recvHighPrioMsgsDispatched", 1}, {"noHiPrioBufferAvail", 1}}))
        << Describe(v);

    // An interrupt of another device on the shared line.
    v = step([&] {
        OnIop(*iop_[1], [&] {
            KeSynchronizeExecution(z.interrupt, [](PVOID c) -> BOOLEAN {
                auto* z = static_cast<ZicxState*>(c);
                return ZicxInterruptService(z->interrupt, z);
            }, &z);
        }, sim::kNsPerMs);
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 1}, {"nonZicSharedInterrupts", 1}})) << Describe(v);

    // Sends with two send pages and one bounce buffer: A (600 bytes) starts at once; B (data2 of
    // 300 scattered pieces, through the bounce buffer) queues behind it; C (the same) finds no
    // page and waits, D behind it; the send DPC then finds C without a bounce buffer, starts it
    // once B is done, and D after it. A response in its own receive buffer goes through the
    // inline list. Two priority sends: one to port 2, one to both ports (never up).
    v = step([&] {
        OnIop(*iop_[1], [&] {
            for (IopPacketDescriptor* p : {Outgoing(1, 600), Outgoing(1, 16, 300), Outgoing(1, 16, 300), Outgoing(2, 40)}) {
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(ZicxSend(z.deviceObject, p), STATUS_SUCCESS);
            }
            IopPacketDescriptor* up = Outgoing(2, 30, 0, true);
            IopPacketDescriptor* neither = Outgoing(4, 30, 0, true);
            EXPECT_EQ(ZicxSend(z.deviceObject, up), STATUS_SUCCESS);
            EXPECT_EQ(ZicxSend(z.deviceObject, neither), STATUS_ZICX_SEND_NOT_BUILT);
            VlxIopx_DeallocatePacketResources(neither);
        }, 50 * sim::kNsPerMs);
        OnIop(*iop_[1], [&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.uncredited.freeList, z.uncredited.lock);
            KeLowerIrql(old);
            ASSERT_NE(e, nullptr);
            auto* d = CONTAINING_RECORD(e, IopPacketDescriptor, listLinks);
            auto* area = reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor);
            d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, 32, 0};
            d->data2 = BufferDescriptor{};
            d->node = 2;
            d->header = PacketHeader{};
            d->header.kind = PACKET_KIND_CE_CONTROL;
            d->header.length = 32;
            d->completion = nullptr;
            EXPECT_EQ(ZicxSend(z.deviceObject, d), STATUS_SUCCESS);
        }, 10 * sim::kNsPerMs);
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 5}, {"zicSendDoneInterrupts", 5}, {"sendNormalBytes", 600 + 2 * 30052 + 40 + 32},
                                {"sendNormalRequests", 5}, {"sendPriorityRequests", 2}, {"sendPriorityPktsErrored", 1},
                                {"sendsRequested", 7}, {"sendsCompleted", 5}, {"sendDoneDpcRuns", 5}, {"sendReadyToStart", 2},
                                {"sendDmaInProgress", 1}, {"sendReadyInDmaDone", 2}, {"sendNoSendPendingInDmaDone", 2},
                                {"sendNonMegaPdBufferUsed", 4}, {"sendMegaPdUsed", 1}, {"newPktsPlacedOnWaitQueue", 1},
                                {"subsequentPktsOnWaitQueue", 1}, {"insufficientDmaDescs", 1}, {"sendsDoubleBuffered", 2},
                                {"insufficientBuildDmaDescRes", 1}}))
        << Describe(v);

    // A send whose "send done" comes without "send complete" waits for the send-complete
    // interrupt, which the card raises later.
    v = step([&] {
        OnIop(*iop_[1], [&] {
            ZicApiDisableInterrupts(&z.adapter, 0x1);
            EXPECT_EQ(ZicxSend(z.deviceObject, Outgoing(1, 16)), STATUS_SUCCESS);
        }, sim::kNsPerMs);
        OnIop(*iop_[1], [&] {
            ZicApiAckInterrupts(&z.adapter, 0x8);
            ZicApiEnableInterrupts(&z.adapter, 0x1);
        }, sim::kNsPerMs);
        fabric_.IopCard(1)->RaiseStatus(0x8);
        RunFor(sim::kNsPerMs);
    });
    EXPECT_EQ(v, (CounterValues{{"zicInterrupts", 2}, {"zicSendDoneInterrupts", 1}, {"zicSendReadyInterrupts", 1},
                                {"sendNormalBytes", 16}, {"sendNormalRequests", 1}, {"sendsRequested", 1}, {"sendsCompleted", 1},
                                {"sendDoneDpcRuns", 1}, {"sendReadyToStart", 1}, {"sendNoSendPendingInDmaDone", 1},
                                {"sendNonMegaPdBufferUsed", 1}}))
        << Describe(v);

    // The counts of waiting for a message's tail: a partial entry is counted each time a scan
    // meets it, and while fewer than 40 bytes are in, the scan ends and is restarted by the
    // queue's interrupt; the last meeting takes it.
    auto partialWaits = [](CounterValues& v) {
        auto at = [&](const char* name) -> ULONGLONG { return v.count(name) != 0 ? v.at(name) : 0; };
        const ULONGLONG restarts = at("recvPartialHdrScanRestarts");
        EXPECT_GE(restarts, 1u);
        EXPECT_EQ(at("recv1PartialMsgsProcessed"), restarts + 1);
        const ULONGLONG scans = at("recv1MsgAvailableInterrupts");
        EXPECT_GE(scans, restarts + 1);
        EXPECT_EQ(at("recvHdrScanNoWorkToDo"), scans);
        EXPECT_EQ(at("recvHdrScanBfrRuns"), scans + 1);
        EXPECT_EQ(at("zicInterrupts"), scans + at("recv1DmaDoneInterrupts") + at("ZicOutOfBandInterrupts"));
        for (const char* name : {"recvPartialHdrScanRestarts", "recv1PartialMsgsProcessed", "recv1MsgAvailableInterrupts",
                                 "recvHdrScanNoWorkToDo", "recvHdrScanBfrRuns", "zicInterrupts"}) {
            v.erase(name);
        }
    };
    // A credited 20000-byte message from one CE (port 2 no longer Active: no compare) arrives
    // while the scan has taken it; its link stalls behind its first 36 bytes for a while, so
    // that scans meet it with too few bytes in.
    v = step([&] {
        z.creditsReset = false;
        for (ZicxBufferPool& pool : z.credited) *pool.unsentCredits = 0;
        OnIop(*iop_[1], [&] {
            ZicApiSetPortState(&z.adapter, 2, zic::PORT_ONLINE, nullptr);
            z.ports[1].pathState = PATH_STATE_ONLINE;
        });
        fabric_.IopCard(1)->StallNextArrival(20 * sim::kNsPerUs);
        Send(1, {Wire(Msg{.nibble = 8, .flags = 3 << 2, .data1 = 20000, .word6 = 4})});
    });
    partialWaits(v);
    EXPECT_EQ(v, (CounterValues{{"recv1DmaDoneInterrupts", 1}, {"recv1MsgsProcessed", 1}, {"recvDmaDoneRuns", 1},
                                {"recvNormalBytes", 20036}, {"recvNormalRequests", 1}, {"recvNormalMsgsDispatched", 1},
                                {"recvNormalXacts", 1}, {"recvHighestMsgsPerDma", 1}, {"recvSinglePacketDmaLists", 1},
                                {"recvLargestAvailableMsgsCount", 1}, {"recvDmaListPostProcessed", 1}}))
        << Describe(v);

    // The cable pulled while a 60000-byte message arrives: the card raises a SYSERR, the entry
    // completes with the packet error (passed over by the next scan) and the message already in
    // the list is a partial message whose port failed.
    v = step([&] {
        auto bytes = Wire(Msg{.nibble = 8, .flags = 3 << 2, .data1 = 60000, .word6 = 5});
        zictest::Node& n = ce_[1];
        fabric_.IopCard(1)->StallNextArrival(20 * sim::kNsPerUs);
        Spawn(*n.machine, 12, [&] { StartCeDma(n, {bytes}, false); });
        RunFor(300 * sim::kNsPerUs);
        fabric_.PullCable(1, 1);
        RunFor(50 * sim::kNsPerMs);
        Settle(*iop_[1]);
    });
    partialWaits(v);
    EXPECT_EQ(v, (CounterValues{{"ZicOutOfBandInterrupts", 1}, {"recv1DmaDoneInterrupts", 1}, {"recv1MsgsProcessed", 1},
                                {"recvPartialMsgErrors", 1}, {"recv1PortErrors", 1}, {"recvDmaDoneRuns", 1},
                                {"recvNormalRequests", 1}, {"recvHighestMsgsPerDma", 1}, {"recvSinglePacketDmaLists", 1},
                                {"recvLargestAvailableMsgsCount", 1}, {"recvDmaListPostProcessed", 1}}))
        << Describe(v);

    // A u64 counter carries into its high word.
    OnIop(*iop_[1], [&] {
        z.counters.sendsRequested = 0xFFFFFFFF;
        IopPacketDescriptor* p = Outgoing(4, 30, 0, true);
        EXPECT_EQ(ZicxSend(z.deviceObject, p), STATUS_ZICX_SEND_NOT_BUILT);
        VlxIopx_DeallocatePacketResources(p);
    }, sim::kNsPerMs);
    const Reply r = Request(1, {185503, SM_ACTION_SHOW});
    EXPECT_EQ(r.U32(240), 0u);
    EXPECT_EQ(r.U32(244), 1u);
    EXPECT_TRUE(iop_[1]->IsRunning());
}

// Credit and traffic statistics are the pools' and classes' state at the moment of the request.
TEST_F(ZicxSm, CreditAndTrafficStatisticsShowThePoolsAsTheyStand) {
    Build();
    ZicxState& z = *z_[1];
    // Credits handed to the CEs; credited messages of three classes and sizes arrive, one of them
    // kept by the client so that its buffer is out; credit requests and credit messages counted.
    z.creditsReset = false;
    for (ZicxBufferPool& pool : z.credited) *pool.unsentCredits = 0;
    SendPair({Wire(Msg{.nibble = 8, .flags = 1 << 2, .data1 = 100, .word6 = 1, .source = 13}),
              Wire(Msg{.nibble = 8, .flags = 2 << 2, .data1 = 3000, .word6 = 2, .source = 11}),
              Wire(Msg{.nibble = 8, .flags = 3 << 2, .data1 = 5000, .word6 = 3})});
    ASSERT_EQ(delivered_[iop_[1]], 3);
    z.classes[0].creditRequests = 4;
    z.classes[2].creditRequests = 0x10007;
    z.credit.messages = 9;
    OnIop(*iop_[1], [&] {
        IopPacketDescriptor* p = Outgoing(5, 40, 0);
        p->header.kind = PACKET_KIND_TRANSACTION;
        p->transaction.data1Length = 4;
        p->header.length = 40;
        p->header.xrn.sourceClientId = 11;
        EXPECT_EQ(ZicxSend(z.deviceObject, p), STATUS_SUCCESS);
    });
    // One buffer out: taken from its pool's free list.
    OnIop(*iop_[1], [&] {
        KIRQL old;
        KeAcquireSpinLock(&z.classes[2].lock, &old);
        --z.classes[2].freeBuffers[1];
        KeReleaseSpinLock(&z.classes[2].lock, old);
    }, sim::kNsPerMs);

    const Reply credit = Request(1, {185504, SM_ACTION_SHOW});
    const Reply traffic = Request(1, {185510, SM_ACTION_SHOW});
    ASSERT_EQ(credit.data.size(), 156u);
    ASSERT_EQ(traffic.data.size(), 112u);
    for (int c = 0; c < 3; ++c) {
        const ZicxPoolClass& pc = z.classes[c];
        for (int size = 0; size < 3; ++size) {
            const std::size_t at = 4 * (3 * c + size);
            EXPECT_EQ(credit.U32(at), pc.freeBuffers[size]) << c << size;
            EXPECT_EQ(credit.U32(36 + at), pc.unsentCredits[size]) << c << size;
            EXPECT_EQ(credit.U32(72 + at), pc.bufferCount[size]) << c << size;
            EXPECT_EQ(credit.U32(108 + at), pc.capacity[size]) << c << size;
        }
        EXPECT_EQ(credit.U32(144 + 4 * c), pc.creditRequests);
        EXPECT_EQ(traffic.U64(32 * c), pc.bytesSent);
        EXPECT_EQ(traffic.U64(32 * c + 8), pc.messagesSent);
        EXPECT_EQ(traffic.U64(32 * c + 16), pc.bytesReceived);
        EXPECT_EQ(traffic.U64(32 * c + 24), pc.messagesReceived);
        EXPECT_EQ(traffic.U32(96 + 4 * c), pc.creditRequests);
    }
    EXPECT_EQ(traffic.U32(108), 9u);
    // What the run above made of them, as the defaults lay the pools out.
    EXPECT_EQ(credit.U32(0), 100u);                       // SCSI small: all back
    EXPECT_EQ(credit.U32(36), 1u);                        // and its credit owed
    EXPECT_EQ(credit.U32(36 + 4 * 4), 0u);                // Ethernet medium's: gone with the transaction
    EXPECT_EQ(credit.U32(4 * 7), 299u);                   // general medium: one out
    EXPECT_EQ(credit.U32(72 + 4 * 3), 512u);              // Ethernet small buffers
    EXPECT_EQ(credit.U32(108 + 4 * 8), 65536u + 512);     // general large capacity
    EXPECT_EQ(credit.U32(144 + 8), 0x10007u);
    EXPECT_EQ(traffic.U64(0 + 16), 100u);                 // SCSI bytes received (the transaction's data)
    EXPECT_EQ(traffic.U64(32 + 8), 1u);                   // Ethernet messages sent
    EXPECT_EQ(traffic.U64(32), 40u);                      // and their bytes
    EXPECT_EQ(traffic.U64(64 + 24), 1u);                  // general messages received
}

// On a two-processor IOP both CEs send at once, each to its own queue, and both queues' scans
// meet the armed point: a transient one fires for exactly one message, and every other message
// is delivered.
class ZicxSmTwoProcessors : public ZicxSm, public ::testing::WithParamInterface<int> {
protected:
    ZicxSmTwoProcessors() : ZicxSm(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(ZicxSmTwoProcessors, ATransientPointFiresOnceWhenBothQueuesMeetIt) {
    Build(nullptr, 1, 2);
    ZicxState& z = *z_[1];
    ASSERT_EQ(Request(1, {185024, kTransient}).header.messageResponseCode, 0u);
    // Port 2 Online: queue 2 is serviced beside queue 1.
    OnIop(*iop_[1], [&] {
        ZicApiSetPortState(&z.adapter, 2, zic::PORT_ONLINE, nullptr);
        z.ports[1].pathState = PATH_STATE_ONLINE;
    }, sim::kNsPerMs);
    // Both CEs send at once: each queue's interrupt is taken on the processor the line chooses.
    OnIop(*iop_[1], [&] { ZicApiEnableInterrupts(&z.adapter, 0x30); }, sim::kNsPerMs);
    const auto message = Wire(Msg{.nibble = 1});
    for (int c = 1; c <= 2; ++c) {
        zictest::Node& n = ce_[c];
        Spawn(*n.machine, 12, [&n, &message] { StartCeDma(n, {message, message, message, message}, true); });
    }
    RunFor(20 * sim::kNsPerMs);
    Settle(*iop_[1]);  // the record's fault-handler run holds both processors a while
    EXPECT_EQ(Records(1), std::vector<USHORT>{ZICX_INVALID_CHECKSUM});
    EXPECT_EQ(delivered_[iop_[1]], 7);
    EXPECT_EQ(z.faults.armed, 0);
    EXPECT_TRUE(iop_[1]->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxSmTwoProcessors, ::testing::Values(1, 2, 3, 4, 5), ::testing::PrintToStringParamName());

// The DMA points: the next receive or send DMA completion reports a DMA error (one record), and
// the IOP leaves through the deferred shutdown with that cause; the other IOP goes on.
class ZicxSmDmaFault : public ZicxSm, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ZicxSmDmaFault, TheNextCompletionFailsAndOnlyItsIopStops) {
    const ULONG code = GetParam();
    const ULONG cause = code == 185041 ? 0xC7EE0002 : 0xC7EE0003;
    Build(nullptr, 2);
    // What IOP1's transport holds when it stops, read before the machine's drivers go.
    std::vector<USHORT> recordsAtStop;
    bool haltedAtStop = false;
    iop_[1]->SetStopHook([&](sim::StopCause) {
        recordsAtStop = Records(1);
        haltedAtStop = z_[1]->halted;
    });
    ASSERT_EQ(Request(1, {code, kTransient}).header.messageResponseCode, 0u);
    if (code == 185041) {
        SendPair({Wire(Msg{.nibble = 8})}, 100 * sim::kNsPerMs);
    } else {
        OnIop(*iop_[1], [&] {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(16, 0);
            ASSERT_NE(p, nullptr);
            p->node = 1;
            p->header.kind = PACKET_KIND_CE_CONTROL;
            p->header.length = 16;
            p->completion = Completed;
            EXPECT_EQ(ZicxSend(z_[1]->deviceObject, p), STATUS_SUCCESS);
        }, 100 * sim::kNsPerMs);
    }
    // The stop comes after the fault handler's run, which waits for the peers first.
    RunUntilStopped(*iop_[1]);
    iop_[1]->SetStopHook(nullptr);
    EXPECT_EQ(recordsAtStop, std::vector<USHORT>{ZICX_DMA_ERROR});
    EXPECT_TRUE(haltedAtStop);
    EXPECT_EQ(delivered_[iop_[1]], 0);
    char line[96];
    std::snprintf(line, sizeof line, "shutdown record: component 38, status 0xC7EE000A, parameter 0x%08X", cause);
    EXPECT_EQ(CountLines(1, line), 1);
    EXPECT_TRUE(iop_[1]->LastBugCheck().has_value());
    // IOP2 and the CEs go on. The CEs take their links to the stopped IOP down: until they do,
    // their cards try to deliver each message IOP2's fault handler sends its peer, and each
    // delivery's time-out is a record that opens IOP2's next event.
    for (int c = 1; c <= 2; ++c) OnCe(c, [&] { ZicApiSetPortState(&ce_[c].adapter, 1, zic::PORT_DISABLED, nullptr); });
    SettleAll();
    if (code != 185041) SendPair({Wire(Msg{.nibble = 8})});
    EXPECT_EQ(delivered_[iop_[2]], 1);
    SendPair({Wire(Msg{.nibble = 8})});
    EXPECT_EQ(delivered_[iop_[2]], 2);
    EXPECT_TRUE(iop_[2]->IsRunning());
    EXPECT_TRUE(Records(2).empty());
}

INSTANTIATE_TEST_SUITE_P(ReceiveAndSend, ZicxSmDmaFault, ::testing::Values(185041u, 185042u), ::testing::PrintToStringParamName());

}  // namespace
