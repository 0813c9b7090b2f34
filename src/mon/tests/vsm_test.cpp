// The monitor's system-management provider: its registration, the dispatch through its tables and
// the reply forms, its status, setting, fault-insertion and debug-mask functions, and requests
// whose parameter blocks are not what their header says. Requests reach the monitor as the
// provider framework hands them over (the framework's seams) and are judged by their replies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"
#include "src/mon/vsm/vsm.h"

namespace {

using montest::MonFixture;

constexpr sim::TimeNs kMs = sim::kNsPerMs;
// These are compared whole with a reply's response code. The top two bits are the NTSTATUS
// severity: 0xC... is an error, 0x8... a warning and 0x4... informational. kNotLoaded therefore
// counts as a success for NT_SUCCESS although the request was not carried out, so a severity test
// alone cannot stand in for the exact comparison.
constexpr ULONG kUnsupported = 0xC7D00002;
constexpr ULONG kNotLoaded = 0x47E70003;
constexpr ULONG kInvalid = 0xC7D00011;
constexpr ULONG kNoAction = 0xC7E5000E;
constexpr ULONG kOverride = 0x87D0001F;

// What a test chooses of a request; HeaderOf and Blocks turn it into the header and parameter
// area. The cases initialise it by position, so the order of the fields matters: {182010, kArm2,
// 2, 25, 0, {9}} is code 182010, physical device 2, logical device 25, target type 0 and one
// parameter value of 9.
struct Request {
    ULONG code = 0;
    // Action bits and option flags share this one word, so a case can combine them, as in kSet |
    // kShow.
    ULONG flags = 0;
    ULONG phy = 0;
    ULONG log = 0;
    ULONG type = 0;
    std::vector<ULONG> values = {};
};

// One parameter block of one u32 for each value.
std::vector<std::uint8_t> Blocks(const std::vector<ULONG>& values) {
    std::vector<std::uint8_t> out;
    for (ULONG v : values) {
        // A block is a header of 16 bytes and its data. The length of the data stands at offset 12
        // and the data starts at 16; the remaining header words stay 0. Two values therefore make
        // 40 bytes, each with its own header.
        std::uint8_t block[20] = {};
        wire::StoreU32(block + 12, 4);
        wire::StoreU32(block + 16, v);
        out.insert(out.end(), block, block + sizeof block);
    }
    return out;
}

// The parameter count comes from r.values and the block size from the caller, so the two can
// disagree. Tests that build their own parameter area leave values empty and must set
// messageParameterCount themselves afterwards, or the header announces no blocks.
SmRequestHeader HeaderOf(const Request& r, ULONG blockBytes) {
    SmRequestHeader h;
    h.destinationClientId = 18;
    h.messageFunctionCode = r.code;
    h.messageFlags = r.flags;
    h.phyDevId = r.phy;
    h.logDevId = r.log;
    h.targetType = r.type;
    h.messageParameterCount = static_cast<ULONG>(r.values.size());
    h.messageBlockSize = blockBytes;
    return h;
}

void WaitMs(LONGLONG ms) {
    LARGE_INTEGER t;
    // A negative due time is relative and counts in units of 100 ns: 20 ms becomes -200,000.
    t.QuadPart = -ms * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// On a thread of the IOP: the request handed over, the reply it got (header code 0 when none).
VsmReplyRecord Ask(const Request& r, BOOLEAN oneWay = FALSE) {
    // The number of replies before the request tells a new reply from an old one. This works only
    // with one request outstanding at a time; tests that hand over several at once submit them
    // directly and index the reply list.
    const std::size_t before = PapiSeam().replies.size();
    const std::vector<std::uint8_t> blocks = Blocks(r.values);
    EXPECT_EQ(VlxPapi_SubmitVsmRequestSeam(HeaderOf(r, static_cast<ULONG>(blocks.size())), blocks, oneWay), STATUS_SUCCESS);
    // The sleep gives the monitor time to serve the request. Without it the list would be examined
    // before the reply could be there.
    WaitMs(20);
    // An empty record has no data2, so the block readers below return 0 for it instead of reading
    // past its end.
    if (PapiSeam().replies.size() == before) return VsmReplyRecord{};
    return PapiSeam().replies.back();
}

ULONG Response(const VsmReplyRecord& r) { return r.header.messageResponseCode; }
// The reply's first block: its code, length and first word (or byte).
ULONG BlockCode(const VsmReplyRecord& r) { return r.data2.size() >= 16 ? wire::LoadU32(r.data2.data()) : 0; }
ULONG BlockLength(const VsmReplyRecord& r) { return r.data2.size() >= 16 ? wire::LoadU32(r.data2.data() + 12) : 0; }
// Flags come back as one byte and numbers as a u32, so the announced length decides how much is
// read. A one-byte block needs 17 bytes in all, other blocks 20; anything shorter gives 0. A block
// of two one-byte flags does not fit either form and has to be read from data2 directly.
ULONG BlockValue(const VsmReplyRecord& r) {
    if (BlockLength(r) == 1 && r.data2.size() >= 17) return r.data2[16];
    return r.data2.size() >= 20 ? wire::LoadU32(r.data2.data() + 16) : 0;
}

class Vsm : public MonFixture {
protected:
    // edit receives the machine's registry, which lets a test give the monitor values that it
    // takes up while booting.
    sim::Machine& Boot(const std::function<void(platform::Registry&)>& edit = nullptr) {
        return BootIop("IOP1", ELEMENT_ID_IOP1, edit);
    }
};

TEST_F(Vsm, RegistersAsProvider18WithItsOneLogicalDeviceAndServesAtPriority21) {
    sim::Machine& iop = Boot();
    OnIop(iop, [] {
        const PapiSeamState& s = PapiSeam();
        EXPECT_EQ(s.providerId, 18);
        EXPECT_EQ(s.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Brenmoor\\Providers\\Monitor");
        // Checks the empty slots as well as the three used ones, so a callback that lands in a
        // wrong slot fails twice: once where it is missing and once where it should not be.
        for (int slot = 0; slot < kProviderCallbackSlots; ++slot) {
            const bool used = slot == 0 || slot == 1 || slot == 6;
            EXPECT_EQ(s.callbacks.entries[slot].callback != nullptr, used) << "slot " << slot;
        }
        EXPECT_EQ(s.callbacks.entries[0].runMode, PROVIDER_RUN_IN_WORKER);
        EXPECT_EQ(s.callbacks.entries[1].runMode, PROVIDER_RUN_IN_DPC);
        EXPECT_EQ(s.callbacks.entries[6].runMode, PROVIDER_RUN_IN_WORKER);
        EXPECT_EQ(s.callbacks.tackTimeoutCallback, nullptr);
        EXPECT_TRUE(s.logicalDeviceRegistered);
        EXPECT_EQ(s.logicalDeviceId, 1u);
        EXPECT_EQ(s.logicalDeviceSecond, 1u);
        EXPECT_EQ(s.logicalDeviceState, 2u);
        EXPECT_TRUE(s.activated);
        EXPECT_NE(Mon().clients[18].receive, nullptr);
        EXPECT_EQ(MonVsm().threadPriority, kMonVsmThreadPriority);
        // Served one at a time, in arrival order.
        const std::size_t before = s.replies.size();
        // The three are handed over without a wait in between, so they have to queue. A success,
        // an error and another success are chosen because their replies can be told apart: the
        // first carries function code 50, the second keeps 99, and the third is known by its block
        // code 180042.
        for (ULONG code : {101u, 99u, 181007u}) {
            const std::vector<std::uint8_t> none;
            ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(HeaderOf(Request{code}, 0), none), STATUS_SUCCESS);
        }
        // One wait covers all three requests; the count is asserted before the replies are
        // indexed.
        WaitMs(20);
        ASSERT_EQ(s.replies.size(), before + 3);
        EXPECT_EQ(s.replies[before].header.messageFunctionCode, 50u);
        EXPECT_EQ(s.replies[before + 1].header.messageFunctionCode, 99u);  // an error keeps its code
        EXPECT_EQ(BlockCode(s.replies[before + 2]), 180042u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());

    // None or two logical devices: the registration fails and the control thread stops the IOP.
    const std::vector<std::vector<std::string>> lists = {{}, {"\\Vsm", "\\Other"}};
    int n = 0;
    for (const auto& list : lists) {
        // Each bad list gets a machine of its own, BAD1 and BAD2, so the stop of the first cannot
        // be taken for that of the second.
        sim::Machine& bad = BootIop("BAD" + std::to_string(++n), ELEMENT_ID_IOP1, [&](platform::Registry& r) {
            const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Providers\\Monitor";
            r.SetMultiString(key, "LogicalDeviceList", list);
            // Gives the second device a key with an empty Extension. The list with two names then
            // refers to a device that has an entry, and the number of devices is what the case is
            // about.
            r.SetBinary(key + "\\Other", "Extension", {});
        });
        // Runs the simulation from outside, since a machine that stops cannot run a test thread to
        // its end.
        RunFor(100 * kMs);
        const montest::StopCause cause = montest::StopCauseOf(bad);
        EXPECT_EQ(cause.component, 25u) << list.size() << " devices";
        EXPECT_EQ(cause.code, 0xC7EC0015u) << list.size() << " devices";
    }
}

NTSTATUS TransportAnswer(PVOID, IopPacketDescriptor* packet) {
    // Answers in the packet as a transport does: a reply with its own mark in the response code.
    auto* at = static_cast<std::uint8_t*>(packet->data1.buffer) + SM_REQUEST_HEADER_OFFSET;
    SmRequestHeader h;
    SmRequestHeader::Decode(std::span<const std::uint8_t>(at, SmRequestHeader::kSize), &h);
    // The mark keeps the low 16 bits of the function code, so the reply shows which request
    // reached the transport. For 185000, which is 0x2D2A8, it is 0xE000D2A8. The monitor's own
    // answers in this table begin with 0xC7 or 0x47 and cannot be mistaken for it.
    h.SetErrorReply(static_cast<NTSTATUS>(0xE0000000 | (h.messageFunctionCode & 0xFFFF)));
    h.Encode(std::span<std::uint8_t>(at, SmRequestHeader::kSize));
    // The same packet travels back as the reply, so its transaction id has to change from request
    // to response; the test checks that id on the replies.
    packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_RESPONSE;
    return STATUS_SUCCESS;
}

TEST_F(Vsm, GroupsAndFunctionTableDispatchAndTheRepliesTakeTheirForms) {
    sim::Machine& iop = Boot();
    // Declared outside the thread's function because the registrations made in it refer to these
    // wires, which have to last as long as the machine may use them.
    montest::Wire zic, etx;
    // One function code and the answer expected in each of two passes, before and after the
    // drivers are registered. A 0 in withTransports means that registering them must not change
    // the answer.
    struct Case {
        ULONG code;
        ULONG withoutTransports;
        ULONG withTransports;  // 0: as without
    };
    // The forwarded groups are tested at their edges, such as 185000 and 185499, then 185500 and
    // 185999, so a range that is off by one shows here. The codes in the first rows must stay
    // unsupported in both passes, which proves that they are not handed to a driver by mistake.
    const Case cases[] = {
        {99, kUnsupported, 0},      {10100, kUnsupported, 0},   {100, kUnsupported, 0},    {180500, kUnsupported, 0},
        {102, kUnsupported, 0},     {181001, kUnsupported, 0},  {188000, kUnsupported, 0}, {181026, kUnsupported, 0},
        {185000, kNotLoaded, 0xE0000000 | (185000 & 0xFFFF)},   {185499, kNotLoaded, 0xE0000000 | (185499 & 0xFFFF)},
        {185500, kNotLoaded, 0xE0000000 | (185500 & 0xFFFF)},   {185999, kNotLoaded, 0xE0000000 | (185999 & 0xFFFF)},
        {184000, kNotLoaded, 0xE0000000 | (184000 & 0xFFFF)},   {184999, kNotLoaded, 0xE0000000 | (184999 & 0xFFFF)},
        {186000, kNotLoaded, 0xE0000000 | (186000 & 0xFFFF)},   {186999, kNotLoaded, 0xE0000000 | (186999 & 0xFFFF)},
    };
    OnIop(iop, [&] {
        for (const Case& c : cases) {
            // First pass: no driver is registered yet, so the forwarded groups have nowhere to go.
            // This loop has to come before the registrations.
            const VsmReplyRecord r = Ask(Request{c.code});
            EXPECT_EQ(Response(r), c.withoutTransports) << c.code;
            EXPECT_EQ(r.header.messageFlags, SM_FLAG_ERROR_REPLY) << c.code;
            EXPECT_EQ(r.transactionMessageId, TRANSACTION_ID_VSM_RESPONSE);
            // 168 is the 36 bytes in front of data1 and the 132 bytes of data1 itself; an error
            // reply carries no parameter data.
            EXPECT_EQ(r.packetLength, 168u);
            EXPECT_EQ(r.data1Length, 132u);
        }
        TransportRegistration zicRecord = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, zic, PORT_ROLE_CES, {1, 2});
        // The same answering function serves all three drivers. The mark proves that a request was
        // forwarded, but it does not tell which of them answered.
        zicRecord.smRequest = TransportAnswer;
        TransportRegistration etxRecord = montest::WireRecord(TRANSPORT_KIND_ETHERNET, 259, etx, PORT_ROLE_IOPS, {18});
        etxRecord.smRequest = TransportAnswer;
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&zicRecord), STATUS_SUCCESS);
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&etxRecord), STATUS_SUCCESS);
        DatagramDriverRegistration dgs{};
        dgs.driverKind = DATAGRAM_DRIVER_KIND_DGS;
        dgs.driverContext = &etx;
        dgs.version.elementId = ELEMENT_ID_IOP1;
        dgs.version.componentId = 272;
        dgs.smRequest = TransportAnswer;
        ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&dgs), STATUS_SUCCESS);
        // Second pass over the same codes, now with the drivers in place.
        for (const Case& c : cases) {
            EXPECT_EQ(Response(Ask(Request{c.code})), c.withTransports != 0 ? c.withTransports : c.withoutTransports) << c.code;
        }

        // A success reply: function code 50, the success flag, 168 bytes and the data.
        const VsmReplyRecord ok = Ask(Request{181007, SM_ACTION_SHOW});
        EXPECT_EQ(ok.header.messageFunctionCode, 50u);
        EXPECT_EQ(ok.header.messageFlags, SM_ACTION_SHOW | SM_FLAG_SUCCESS_REPLY);
        EXPECT_EQ(ok.header.messageParameterCount, 1u);
        EXPECT_EQ(ok.header.messageBlockSize, 40u);
        EXPECT_EQ(ok.packetLength, 168u + 40u);

        // One-way: served, nothing goes back. A reply the framework refuses is released.
        const ULONG held = montest::DescriptorsInUse();
        const std::size_t replies = PapiSeam().replies.size();
        const ULONG served = MonVsm().requestsServed;
        Ask(Request{181007, SM_ACTION_SHOW}, TRUE);
        // Makes the framework's seam refuse the next reply. It has to be put back to success
        // before any later request, or that request would lose its reply too.
        PapiSeam().transmitAnswer = STATUS_VLX_NO_MEMORY;
        Ask(Request{101});
        PapiSeam().transmitAnswer = STATUS_SUCCESS;
        // Serving is counted even when no reply leaves: the one-way request and the one with the
        // refused reply both count.
        EXPECT_EQ(MonVsm().requestsServed, served + 2);
        EXPECT_EQ(PapiSeam().replies.size(), replies);
        // A single refusal shows that the one-way request never tried to send; with an attempt
        // there would be two, or one more reply in the list.
        EXPECT_EQ(PapiSeam().transmitRefusals, 1u);
        // Equal counts show that the descriptors of both requests, and of the refused reply, have
        // been given back.
        EXPECT_EQ(montest::DescriptorsInUse(), held);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Vsm, StatusFunctionsReportRevisionsClientsParametersCountersAndInterconnects) {
    sim::Machine& iop = Boot();
    // Only this second machine has a client list. IOP1 covers the answers given without a list and
    // without a transport, IOP2 those given with both.
    sim::Machine& listed = BootIop("IOP2", ELEMENT_ID_IOP2, [](platform::Registry& r) {
        r.SetBinary(montest::kMonitorKey, "ClientList", {16, 17, 18});
    });
    OnIop(iop, [] {
        // 101: every used revision entry (the product version is not installed here).
        ULONG used = 0;
        // The comparison adds 1 for each entry whose component id is not 0. Taking the count from
        // the live table keeps the length check right when more components are recorded.
        for (const ComponentVersionRecord& rec : Mon().revisions) used += rec.componentId != 0;
        const VsmReplyRecord rev = Ask(Request{101});
        EXPECT_EQ(BlockCode(rev), 117u);
        EXPECT_EQ(BlockLength(rev), 80u * used);
        EXPECT_EQ(wire::LoadU32(rev.data2.data() + 16 + 4), 18u);  // the monitor's own record first

        // No client list was set on this machine, so the function answers with an informational
        // code and not with an empty table.
        EXPECT_EQ(Response(Ask(Request{181005})), 0x47D40050u);

        VsmReplyRecord p = Ask(Request{181007});
        ASSERT_EQ(BlockLength(p), 24u);
        EXPECT_EQ(wire::LoadU32(p.data2.data() + 16), 2u);               // OvixType
        EXPECT_EQ(wire::LoadU32(p.data2.data() + 16 + 8), 120u);         // IopInitInterval
        EXPECT_EQ(p.data2[16 + 20], 0);
        // Both flags are set at once: byte 14 of the data then reads 4 and byte 20 turns from 0 to
        // 1. They are cleared again afterwards so that the rest of the test does not run on a
        // monitor that believes it is shutting down.
        Scp_SetProtocolFlags(SCP_PROTOCOL_IOP_SHUTTING_DOWN | SCP_PROTOCOL_CE_BOOT);
        p = Ask(Request{181007});
        EXPECT_EQ(p.data2[16 + 12 + 2], 0x4);
        EXPECT_EQ(p.data2[16 + 20], 1);
        Scp_ClearProtocolFlags(SCP_PROTOCOL_IOP_SHUTTING_DOWN | SCP_PROTOCOL_CE_BOOT);

        // 181036: one block of 160 bytes in 176; the two records stored.
        std::vector<std::uint8_t> blocks(176, 0);
        wire::StoreU32(blocks.data() + 12, 160);
        for (int i = 0; i < 2; ++i) {
            // The two records differ only in their element id, which makes them separate entries
            // for the lookup by component and element below.
            ComponentVersionRecord rec;
            rec.elementId = ELEMENT_ID_CE1 + i;
            rec.componentId = 290;
            rec.SetNameAscii("VlxSmSrv");
            rec.version = VersionStamp::Product(4, 0, 7);
            rec.Encode(std::span<std::uint8_t>(blocks.data() + 16 + 80 * i, 80));
        }
        // No values are given, so HeaderOf announces no blocks; the count of 1 is set by hand for
        // the one block built above.
        SmRequestHeader h = HeaderOf(Request{181036}, 176);
        h.messageParameterCount = 1;
        ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, blocks), STATUS_SUCCESS);
        WaitMs(20);
        EXPECT_EQ(Response(PapiSeam().replies.back()), 0u);
        // Looks up the second record, which is found only if the whole block was stored and not
        // just its first 80 bytes.
        EXPECT_NE(Mon_FindComponentRevision(290, ELEMENT_ID_CE2), nullptr);
        // 156 bytes do not hold two whole records of 80, so the block is refused although the area
        // behind it is still 176 bytes.
        wire::StoreU32(blocks.data() + 12, 156);
        ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, blocks), STATUS_SUCCESS);
        WaitMs(20);
        EXPECT_EQ(Response(PapiSeam().replies.back()), kUnsupported);

        // Counters: the descriptor pool, nine buffer classes, four reserve pools. 600 descriptors
        // and 30 buffers of 64 KB held at once and released show in the high-water marks and the
        // allocation counts.
        std::vector<IopPacketDescriptor*> held;
        // All 600 are held before the first is freed. Allocating and freeing in turn would reuse
        // the same descriptor and leave the high-water mark low.
        for (int i = 0; i < 600; ++i) held.push_back(Iopx_AllocateDescriptor());
        for (IopPacketDescriptor* p : held) Iopx_FreeDescriptor(p);
        std::vector<BufferDescriptor> buffers(30);
        for (BufferDescriptor& b : buffers) ASSERT_TRUE(Iopx_AllocateBuffer(65536, &b));
        for (BufferDescriptor& b : buffers) Iopx_ReleaseBuffer(&b);
        const VsmReplyRecord descriptors = Ask(Request{181037});
        ASSERT_EQ(BlockLength(descriptors), 44u);
        // Word n of the block's data, which starts after the 16-byte block header. The words of
        // the descriptor pool and of a buffer class have the same order, so the same indexes serve
        // both replies.
        const auto word = [](const VsmReplyRecord& r, int n) { return wire::LoadU32(r.data2.data() + 16 + 4 * n); };
        EXPECT_EQ(word(descriptors, 5), word(descriptors, 1) * word(descriptors, 2));  // the list filled to its cap
        EXPECT_GE(word(descriptors, 7), 600u);
        EXPECT_GE(word(descriptors, 10), 600u);
        // Total allocations are those taken from the free list plus those made anew; the two parts
        // must add up exactly.
        EXPECT_EQ(word(descriptors, 8), word(descriptors, 9) + word(descriptors, 10));
        EXPECT_GT(word(descriptors, 9), 0u);  // the request's own descriptors came from the list
        const VsmReplyRecord classes = Ask(Request{181038});
        ASSERT_EQ(BlockLength(classes), 9u * 44u);
        // The last of nine classes with 11 words of 4 bytes each: class 8 starts at word 88, which
        // is byte 368 of data2.
        constexpr int k64K = 8 * 11;
        const std::vector<ULONG> largest = {word(classes, k64K), word(classes, k64K + 5), word(classes, k64K + 7),
                                            word(classes, k64K + 8), word(classes, k64K + 9), word(classes, k64K + 10)};
        // All 30 buffers were out at once and none came from the list, so the high-water mark, the
        // total and the new allocations are each 30. Of the 30 released the list keeps 16. The
        // figures are exact, so any other use of a 64 KB buffer on this machine before this point
        // would change them.
        EXPECT_EQ(largest, (std::vector<ULONG>{65536, 16, 30, 30, 0, 30}));
        const VsmReplyRecord pools = Ask(Request{181045});
        ASSERT_EQ(BlockLength(pools), 96u);
        // Each pool takes 24 bytes, block size first and limit second; four of them make the 96
        // bytes checked above.
        for (int i = 0; i < kMonReservePools; ++i) {
            EXPECT_EQ(wire::LoadU32(pools.data2.data() + 16 + 24 * i), Mon().pools[i].blockSize);
            EXPECT_EQ(wire::LoadU32(pools.data2.data() + 16 + 24 * i + 4), Mon().pools[i].limit);
        }

        // 181041 without a ZIC transport and with IL12 Offline: no status anywhere.
        const VsmReplyRecord ic = Ask(Request{181041});
        // Twelve words, six for each IOP. 0xFFFFFFFF marks a word without a status, which a
        // reading of 0 could not be told from.
        ASSERT_EQ(BlockLength(ic), 48u);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(wire::LoadU32(ic.data2.data() + 16 + 4 * i), 0xFFFFFFFFu);
    });
    montest::Wire listedZic;
    // The registration record holds a pointer to this table, so it lives outside the thread's
    // function.
    ZicxServiceTable table;
    OnIop(listed, [&] {
        // 181005: the required clients, in id order; the monitor's own entry says it has registered.
        const VsmReplyRecord r = Ask(Request{181005});
        // Three entries of 12 bytes. The third, for client 18, starts 24 bytes into the data, with
        // the id in its first byte and the registered mark in its second.
        ASSERT_EQ(BlockLength(r), 36u);
        EXPECT_EQ(r.data2[16], 16);
        EXPECT_EQ(r.data2[16 + 24], 18);
        EXPECT_EQ(r.data2[16 + 24 + 1], 1);

        // 181041 on IOP2: the own half second, the peer's from its last keep-alive while IL12 is up.
        table.PortStatusWords = [](PVOID, ULONG out[6]) -> NTSTATUS {
            for (ULONG i = 0; i < 6; ++i) out[i] = 0x200 + i;
            return STATUS_SUCCESS;
        };
        TransportRegistration rec = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, listedZic, PORT_ROLE_CES, {1, 2});
        // The driver registers on IOP2, so the element id in its record and the IOP id of its port
        // both name that machine.
        rec.version.elementId = ELEMENT_ID_IOP2;
        rec.ports[0].configuredIopId = ELEMENT_ID_IOP2;
        rec.ports[0].serviceTable = &table;
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&rec), STATUS_SUCCESS);
        for (ULONG i = 0; i < 6; ++i) ScpSm().peerCounters[i] = 0x100 + i;
        montest::SetState(0x1112, LINK_STATE_ONLINE);
        const VsmReplyRecord ic = Ask(Request{181041});
        ASSERT_EQ(BlockLength(ic), 48u);
        // The halves stand in the order of the IOPs and not with the own one first: IOP1's six
        // words start at byte 16 and IOP2's at byte 40, although IOP2 is the one answering.
        for (ULONG i = 0; i < 6; ++i) {
            EXPECT_EQ(wire::LoadU32(ic.data2.data() + 16 + 4 * i), 0x100 + i);
            EXPECT_EQ(wire::LoadU32(ic.data2.data() + 40 + 4 * i), 0x200 + i);
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_FALSE(listed.LastBugCheck().has_value());
}

// The settings as a table: which action reads, which writes and which wins, the guard, the
// events once per change and the registry. (The mirror to the peer: scpmgmnt_test.cpp.)
TEST_F(Vsm, SettingsAreReadWrittenGuardedPostedAndPersisted) {
    sim::Machine& iop = Boot([](platform::Registry& r) { r.SetDword(montest::kMonitorKey, "ProductFlags", 0x10); });
    constexpr ULONG kShow = SM_ACTION_SHOW, kSet = SM_ACTION_SET, kEnable = SM_ACTION_ENABLE, kDisable = SM_ACTION_DISABLE,
                    kForce = SM_FLAG_SAFEGUARD_OVERRIDE;
    // A request, its reply, and one word of the shared parameter block as it must be afterwards.
    // Refused requests name a word too, to show that they left it alone.
    struct Case {
        const char* what;
        Request request;
        ULONG response;
        ULONG field;  // the reply's field id, 0 for none
        ULONG value;  // the reply's value
        ScpWord word;
        ULONG wordAfter;
    };
    // The rows run in order on one machine and build on each other. The interval goes from 120 to
    // 0 to 45, and the two refused rows after that must still find 45. Enabling auto start or the
    // ILS override needs the safeguard flag, disabling does not. The CLS mode reads 0 while the
    // ILS override is on and 1 as soon as it is off. A row added or moved changes what the later
    // ones start from.
    const Case cases[] = {
        {"interval shown", {181002, kShow}, 0, 180001, 120, SCPW_IopInitInterval, 120},
        {"interval set to 0", {181002, kSet, 0, 0, 0, {0}}, 0, 0, 0, SCPW_IopInitInterval, 0},
        {"set wins over show", {181002, kSet | kShow, 0, 0, 0, {45}}, 0, 0, 0, SCPW_IopInitInterval, 45},
        {"set without its value", {181002, kSet}, kInvalid, 0, 0, SCPW_IopInitInterval, 45},
        {"neither action", {181002, SM_ACTION_RESET}, kNoAction, 0, 0, SCPW_IopInitInterval, 45},
        {"auto start enabled without override", {181003, kEnable}, kOverride, 0, 0, SCPW_IopAutoStart, 0},
        {"auto start enabled with override", {181003, kEnable | kForce | kShow}, 0, 0, 0, SCPW_IopAutoStart, 1},
        {"auto start enabled again", {181003, kEnable | kForce}, 0, 0, 0, SCPW_IopAutoStart, 1},
        {"auto start shown", {181003, kShow}, 0, 180002, 1, SCPW_IopAutoStart, 1},
        {"auto start disabled", {181003, kDisable}, 0, 0, 0, SCPW_IopAutoStart, 0},
        {"auto start disabled again", {181003, kDisable}, 0, 0, 0, SCPW_IopAutoStart, 0},
        {"auto init disabled", {181004, kDisable}, 0, 0, 0, SCPW_IopAutoInit, 0},
        {"auto init shown", {181004, kShow}, 0, 180002, 0, SCPW_IopAutoInitWorking, 0},
        {"ILS override enabled without override", {181042, kEnable}, kOverride, 0, 0, SCPW_IlsOverride, 0},
        {"ILS override enabled", {181042, kEnable | kForce}, 0, 0, 0, SCPW_IlsOverride, 1},
        {"CLS mode with the override", {181043, kShow}, 0, 180068, 0, SCPW_ClsMode, 0},
        {"ILS override disabled: CLS mode at once", {181042, kDisable}, 0, 0, 0, SCPW_ClsMode, 1},
        {"CLS mode without show", {181043, kSet}, kNoAction, 0, 0, SCPW_ClsMode, 1},
        {"CE2 auto boot disabled", {181024, kDisable, 2}, 0, 0, 0, SCPW_Ce2AutoBoot, 0},
        {"CE3 auto boot disabled: nothing changes", {181024, kDisable, 3}, 0, 0, 0, SCPW_Ce3AutoBoot, 1},
        {"CE auto boot of CE3 reads CE2's", {181024, kShow, 3}, 0, 180045, 0, SCPW_Ce2AutoBoot, 0},
        {"CE1 auto synch disabled", {181025, kDisable, 1}, 0, 0, 0, SCPW_Ce1AutoSynch, 0},
        {"CE auto synch of CE1 shown", {181025, kShow, 1}, 0, 180046, 0, SCPW_Ce1AutoSynch, 0},
        {"CE auto synch neither", {181025, 0, 1}, kNoAction, 0, 0, SCPW_Ce1AutoSynch, 0},
    };
    OnIop(iop, [&] {
        for (const Case& c : cases) {
            const VsmReplyRecord r = Ask(c.request);
            EXPECT_EQ(Response(r), c.response) << c.what;
            // A request that only changes a setting, or that is refused, has a reply with no
            // parameter area at all.
            if (c.field != 0) {
                EXPECT_EQ(BlockCode(r), c.field) << c.what;
                EXPECT_EQ(BlockValue(r), c.value) << c.what;
                // A single value: flags 0, pad bytes 0, the block exactly header and value.
                EXPECT_EQ(wire::LoadU32(r.data2.data() + 4), 0u) << c.what;
                EXPECT_EQ(wire::LoadU32(r.data2.data() + 8), 0u) << c.what;
                EXPECT_EQ(r.header.messageBlockSize, 16 + BlockLength(r)) << c.what;
                EXPECT_EQ(r.packetLength, 168 + 16 + BlockLength(r)) << c.what;
            } else {
                EXPECT_EQ(r.header.messageBlockSize, 0u) << c.what;
            }
            EXPECT_EQ(Scp().block[c.word], c.wordAfter) << c.what;
        }
        // 181028: CE1's two flags for CE1, CE2's for any other.
        const VsmReplyRecord ce = Ask(Request{181028, 0, 1});
        EXPECT_EQ(BlockCode(ce), 180047u);
        EXPECT_EQ(BlockLength(ce), 2u);
        EXPECT_EQ(ce.data2[16], 1);
        EXPECT_EQ(ce.data2[17], 0);
        // The registry file is read after this block ends; the wait leaves the changes time to
        // reach it.
        WaitMs(1500);
    }, 2 * sim::kNsPerSec);
    // Reads the machine's registry as stored on disk, so the checks concern what would survive a
    // restart and not what the monitor holds in memory.
    platform::Registry file;
    ASSERT_EQ(file.LoadFile(dir() / "IOP1" / "registry.reg"), std::nullopt);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "IopInitInterval"), 45u);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "IopAutoStart"), 0u);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "IlsOverride"), 0u);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "Ce2AutoBoot"), 0u);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "Ce1AutoSynch"), 0u);
    // Disabling auto boot for CE3 was answered with success but changed nothing, so no value may
    // have been written for it.
    EXPECT_FALSE(file.GetDword(montest::kScpKey, "Ce3AutoBoot").has_value());
    // Counts the entries of one event id in IOP1's system log.
    auto events = [&](ULONG id) {
        std::size_t n = 0;
        for (const auto& rec : SystemLog("IOP1")) n += rec.eventId == id;
        return n;
    };
    // The table enables auto start twice and disables it twice. A single entry for each id shows
    // that a request which leaves the value as it was posts nothing.
    EXPECT_EQ(events(0x87D400AC), 1u);
    EXPECT_EQ(events(0x87D400AD), 1u);
    EXPECT_EQ(events(0x87D400C5), 1u);
    EXPECT_EQ(events(0x87D400C6), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// What a fault-insertion request hands the ZIC transport's adapter operation: a test port whose
// adapter context is this wire.
struct FaultCallRecord {
    ULONG mode, code, target, parameter;
    // Lets a recorded call be compared in one step with the one a case expects, all four fields at
    // once.
    bool operator==(const FaultCallRecord&) const = default;
};
// A wire that also plays the adapter: RecordFault appends each call to calls and returns answer,
// which the test sets before each request.
struct FaultWire : montest::Wire {
    ZicxServiceTable table;
    std::vector<FaultCallRecord> calls;
    NTSTATUS answer = STATUS_SUCCESS;
};
NTSTATUS RecordFault(PVOID context, ULONG mode, ULONG code, ULONG target, ULONG parameter) {
    // The context was stored as a pointer to the base class, so it is turned back into that first
    // and only then into the derived type. Going from the void pointer straight to FaultWire would
    // skip the adjustment a base at another offset needs.
    auto* w = static_cast<FaultWire*>(static_cast<montest::Wire*>(context));
    w->calls.push_back(FaultCallRecord{mode, code, target, parameter});
    return w->answer;
}

TEST_F(Vsm, FaultInsertionReachesTheAdapterTheCesAndTheFaultHandler) {
    sim::Machine& iop = Boot();
    // In the calls to the adapter these become mode 1, mode 2 and mode 0. The clear flag wins when
    // it comes together with one of the others.
    constexpr ULONG kArm1 = SM_ACTION_FORCE, kArm2 = SM_FLAG_FIST_MODE_1, kClear = SM_FLAG_FIST_MODE_2;
    struct Case {
        Request request;
        ULONG response;
        // Empty when the request must be refused before the adapter is reached.
        std::optional<FaultCallRecord> call;
        NTSTATUS cardAnswer = STATUS_SUCCESS;
    };
    // For the 182xxx codes the physical device becomes the target and the first value the
    // parameter, 0 if there is none; logical devices 24 and 25 are accepted, 11 is not. Codes
    // 187001 to 187065 with target type 10 become a bit number, code minus 187001: 187010 is bit
    // 9. Arming calls 182022, clearing 182023, and 187001 without a mode 182024. 187000 and 187066
    // lie just outside the range, and device 3 and type 11 are refused.
    const Case cases[] = {
        {{182000, kArm1, 0, 24}, 0, FaultCallRecord{1, 182000, 0, 0}},
        {{182010, kArm2, 2, 25, 0, {9}}, 0, FaultCallRecord{2, 182010, 2, 9}},
        {{182010, kClear | kArm1, 0, 24}, 0, FaultCallRecord{0, 182010, 0, 0}},
        {{182499, kArm1, 0, 24}, kInvalid, FaultCallRecord{1, 182499, 0, 0}, static_cast<NTSTATUS>(kInvalid)},
        {{182000, kArm1, 0, 11}, kUnsupported, std::nullopt},
        {{182000, 0, 0, 24}, kUnsupported, std::nullopt},
        {{187001, 0, 1, 0, 10}, 0, FaultCallRecord{0, 182024, 1, 0}},
        {{187002, kArm1, 2, 0, 10}, 0, FaultCallRecord{1, 182022, 2, 1}},
        {{187010, kClear | kArm2, 1, 0, 10}, 0, FaultCallRecord{0, 182023, 1, 9}},
        // Bit 64 is passed on; the card's mask has bits 0 to 63 and refuses it.
        {{187065, kArm2, 1, 0, 10}, kInvalid, FaultCallRecord{2, 182022, 1, 64}, static_cast<NTSTATUS>(kInvalid)},
        {{187000, kArm1, 1, 0, 10}, kUnsupported, std::nullopt},
        {{187066, kArm1, 1, 0, 10}, kUnsupported, std::nullopt},
        {{187002, kArm1, 3, 0, 10}, kUnsupported, std::nullopt},
        {{187002, kArm1, 1, 0, 11}, kUnsupported, std::nullopt},
        {{187003, 0, 1, 0, 10}, kUnsupported, std::nullopt},
        {{187567, kArm1, 0, 0, 10}, kUnsupported, std::nullopt},
        {{187567, 0, 0, 0, 22}, kUnsupported, std::nullopt},
        {{183500, kArm1}, kUnsupported, std::nullopt},
        {{183507, kClear}, kUnsupported, std::nullopt},
        {{180000, kArm1}, kUnsupported, std::nullopt},
    };
    FaultWire zic;
    montest::Wire etx;
    OnIop(iop, [&] {
        // Without a ZIC transport the adapter and CE transport groups answer that it is not loaded.
        EXPECT_EQ(Response(Ask(Request{182000, kArm1, 0, 24})), kNotLoaded);
        EXPECT_EQ(Response(Ask(Request{187002, kArm1, 1, 0, 10})), kNotLoaded);

        zic.table.FaultInsertion = RecordFault;
        TransportRegistration rec = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, zic, PORT_ROLE_CES, {1, 2});
        rec.ports[0].serviceTable = &zic.table;
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&rec), STATUS_SUCCESS);
        for (const Case& c : cases) {
            // Empties the record so that exactly one call, or none, belongs to the present case.
            zic.calls.clear();
            zic.answer = c.cardAnswer;
            // The adapter's own status comes back as the response, which the two cases with a
            // failing cardAnswer show.
            EXPECT_EQ(Response(Ask(c.request)), c.response) << c.request.code;
            if (c.call) {
                ASSERT_EQ(zic.calls.size(), 1u) << c.request.code;
                EXPECT_EQ(zic.calls[0], *c.call) << c.request.code;
            } else {
                EXPECT_TRUE(zic.calls.empty()) << c.request.code;
            }
        }
        // No case so far may have sent a packet to the CEs. This also makes sure that the two
        // packets counted below come from the next two requests.
        EXPECT_TRUE(zic.sent.empty());

        // The CE operating system's fault: code 31 to both CEs, from client 18 to client 27.
        EXPECT_EQ(Response(Ask(Request{187567, kArm1, 0, 0, 22, {7}})), 0u);
        // The same fault in the second mode and without a value; the missing value must reach the
        // CEs as 0.
        EXPECT_EQ(Response(Ask(Request{187567, kArm2, 0, 0, 22})), 0u);
        ASSERT_EQ(zic.sent.size(), 2u);
        const IopPacketDescriptor* m = zic.sent[0];
        EXPECT_EQ(m->node, ELEMENT_ID_ACTIVE_CES);
        EXPECT_EQ(m->header.kind, PACKET_KIND_CE_CONTROL);
        EXPECT_EQ(m->header.length, 24u);
        EXPECT_EQ(m->header.xrn.destinationClientId, CLIENT_ID_CEX_CONTROL);
        EXPECT_EQ(m->header.xrn.sourceClientId, CLIENT_ID_MONITOR);
        EXPECT_EQ(m->flags & IOPX_PACKET_PRIORITY, 0u);
        const auto* body = static_cast<const std::uint8_t*>(m->data1.buffer);
        // The message is six words of 4 bytes, and the checksum is verified over all 24.
        const std::span<const std::uint8_t> bytes(body, 24);
        EXPECT_EQ(CeControlVerifyChecksum(bytes), STATUS_SUCCESS);
        EXPECT_NE(wire::LoadU32(body), 0u);
        // The words after the first: control code 31, the requested function code, mode 1, the
        // value 7 and a closing 0.
        const ULONG words[] = {31, 187567, 1, 7, 0};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(wire::LoadU32(body + 4 + 4 * i), words[i]) << i;
        const auto* second = static_cast<const std::uint8_t*>(zic.sent[1]->data1.buffer);
        // Offsets 12 and 16 hold the mode and the value: 2 for the second mode and 0 for the value
        // left out.
        EXPECT_EQ(wire::LoadU32(second + 12), 2u);
        EXPECT_EQ(wire::LoadU32(second + 16), 0u);
        (void)etx;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Debug masks: Set below 16 stores and persists (there after a restart); 16 changes nothing; Show
// reads; Set wins over Show; neither is refused.
TEST_F(Vsm, DebugMasksAreSetShownAndKeptAcrossARestart) {
    sim::Machine& iop = Boot();
    OnIop(iop, [] {
        EXPECT_EQ(Response(Ask(Request{181020, SM_ACTION_SET, 0, 0, 0, {15}})), 0u);
        EXPECT_EQ(Mon().params.DbgPrintMask[13], 15u);
        // 16 is the first value refused, 15 the highest accepted. The check of the mask two lines
        // on shows that neither this request nor the one without a value has touched it.
        EXPECT_EQ(Response(Ask(Request{181020, SM_ACTION_SET, 0, 0, 0, {16}})), kInvalid);
        EXPECT_EQ(Response(Ask(Request{181020, SM_ACTION_SET})), kInvalid);
        EXPECT_EQ(Mon().params.DbgPrintMask[13], 15u);
        const VsmReplyRecord shown = Ask(Request{181020, SM_ACTION_SHOW});
        EXPECT_EQ(BlockCode(shown), 180043u);
        EXPECT_EQ(BlockLength(shown), 4u);
        EXPECT_EQ(BlockValue(shown), 15u);
        EXPECT_EQ(Response(Ask(Request{181012, SM_ACTION_SHOW | SM_ACTION_SET, 0, 0, 0, {3}})), 0u);
        EXPECT_EQ(Mon().params.DbgPrintMask[8], 3u);  // Join
        EXPECT_EQ(BlockValue(Ask(Request{181022, SM_ACTION_SHOW})), 0xFu);  // State's default
        EXPECT_EQ(Response(Ask(Request{181046})), kNoAction);
        // Leaves time for the masks to reach the registry file before it is read and before the
        // machine is restarted.
        WaitMs(1500);
    }, 2 * sim::kNsPerSec);
    platform::Registry file;
    ASSERT_EQ(file.LoadFile(dir() / "IOP1" / "registry.reg"), std::nullopt);
    EXPECT_EQ(file.GetDword(montest::kMonitorKey, "DbgPrintMaskVsm"), 15u);
    EXPECT_EQ(file.GetDword(montest::kMonitorKey, "DbgPrintMaskJoin"), 3u);
    // The restart discards what the monitor held in memory, so the 15 found afterwards can only
    // have come from the registry.
    iop.Restart();
    RunFor(100 * kMs);
    OnIop(iop, [] {
        EXPECT_EQ(Mon().params.DbgPrintMask[13], 15u);
        EXPECT_EQ(BlockValue(Ask(Request{181020, SM_ACTION_SHOW})), 15u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Parameter blocks from another computer: a value is read only from an area found whole and a
// first block that holds it; otherwise the request is refused and nothing changes. data1 that
// cannot hold a request header gets no reply.
TEST_F(Vsm, ValuesAreReadOnlyFromWholeParameterAreas) {
    sim::Machine& iop = Boot();
    // count and blockSize are what the header announces, and data2 is what really arrives; the
    // cases make the two disagree.
    struct Case {
        const char* what;
        ULONG count;
        ULONG blockSize;
        std::vector<std::uint8_t> data2;
    };
    // Sound on its own: 20 bytes with the value 77. Each case spoils one thing about it, and 77
    // turning up in a setting would show that the value was read all the same.
    std::vector<std::uint8_t> good = Blocks({77});
    std::vector<std::uint8_t> shortBlock = good;
    wire::StoreU32(shortBlock.data() + 12, 2);  // a block of two bytes: no u32 in it
    std::vector<std::uint8_t> longBlock = good;
    wire::StoreU32(longBlock.data() + 12, 400);  // data past the area
    std::vector<std::uint8_t> twoAnnounced = good;  // two blocks announced, one there
    // With 20 bytes present, a size of 40 reaches past the data and a size of 12 does not even
    // cover a block header of 16. A block length of 400 runs past the 4 bytes that follow the
    // header, and a length of 2 is whole but too short for a u32. A count of 2 finds only one
    // block, and a count of 0 leaves the one there unannounced.
    const Case cases[] = {
        {"no data2", 1, 20, {}},
        {"block size past data2", 1, 40, good},
        {"block size short of the block", 1, 12, good},
        {"block longer than the area", 1, 20, longBlock},
        {"first block too short for a value", 1, 20, shortBlock},
        {"more blocks announced than there are", 2, 20, twoAnnounced},
        {"no blocks announced", 0, 20, good},
    };
    OnIop(iop, [&] {
        for (const Case& c : cases) {
            // One function that writes a setting and one that writes a debug mask, so both ways of
            // taking a value are held to the same rule.
            for (ULONG code : {181002u, 181020u}) {
                Request r{code, SM_ACTION_SET};
                SmRequestHeader h = HeaderOf(r, c.blockSize);
                // The request carries no values, so the count from HeaderOf would be 0 in every
                // case; the announced one replaces it.
                h.messageParameterCount = c.count;
                ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, c.data2), STATUS_SUCCESS);
                WaitMs(20);
                EXPECT_EQ(Response(PapiSeam().replies.back()), kInvalid) << c.what << " " << code;
            }
            // Checked after every case against the values from the boot, so a change is pinned to
            // the case that made it.
            EXPECT_EQ(Scp().block[SCPW_IopInitInterval], 120u) << c.what;
            EXPECT_EQ(Mon().params.DbgPrintMask[13], 0xEu) << c.what;
        }
        // The CE operating system's fault with an unreadable first block: refused, nothing sent.
        SmRequestHeader h = HeaderOf(Request{187567, SM_ACTION_FORCE, 0, 0, 22}, 20);
        h.messageParameterCount = 1;
        ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, shortBlock), STATUS_SUCCESS);
        WaitMs(20);
        EXPECT_EQ(Response(PapiSeam().replies.back()), kInvalid);

        // data1 shorter than a request's 132 bytes: dropped, no reply.
        const std::size_t replies = PapiSeam().replies.size();
        const ULONG held = montest::DescriptorsInUse();
        // Built by hand because the other seam takes a complete request header and cannot produce
        // a shorter one. The count of descriptors in use is taken before this allocation, so the
        // comparison at the end covers this packet as well.
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(64, 0);
        ASSERT_NE(p, nullptr);
        std::memset(p->data1.buffer, 0, 64);
        p->header.kind = PACKET_KIND_TRANSACTION;
        p->transaction.transactionMessageId = TRANSACTION_ID_VSM_REQUEST;
        p->transaction.data1Length = 64;
        // The lengths agree with each other, 36 bytes in front and 64 of data1, so the short data1
        // is the only thing wrong with the packet.
        p->header.length = 36 + 64;
        // The test does not free the packet after handing it over; the monitor has to release it
        // even though it drops the request.
        ASSERT_EQ(VlxPapi_SubmitVsmPacketSeam(p), STATUS_SUCCESS);
        WaitMs(20);
        EXPECT_EQ(PapiSeam().replies.size(), replies);
        EXPECT_EQ(MonVsm().requestsDropped, 1u);
        EXPECT_EQ(montest::DescriptorsInUse(), held);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Requests handed over on both processors of a two-processor IOP at once: every one is served and
// answered once, each submitter's in the order it handed them over, under several seeds.
class VsmTwoProcessors : public MonFixture, public ::testing::WithParamInterface<int> {
protected:
    // The test parameter is the fixture's seed, so each value gives a run of its own.
    VsmTwoProcessors() : MonFixture(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(VsmTwoProcessors, RequestsFromBothProcessorsAreAllAnsweredInOrder) {
    sim::Machine& iop = MakeIop("IOP1", ELEMENT_ID_IOP1);
    // The processor count has to be set before the power comes on, which is why the machine is
    // made and started in separate steps here and not booted in one.
    iop.SetProcessorCount(2);
    iop.PowerOn();
    // The control thread may reach the registration on the other processor before the monitor's
    // start has ended; the registration then waits for it (whole seconds).
    RunFor(3 * sim::kNsPerSec);
    constexpr ULONG kEach = 25;
    for (ULONG submitter = 1; submitter <= 2; ++submitter) {
        // submitter is captured by value because the thread runs on after the loop has moved to
        // the next number.
        Spawn(iop, 8, [submitter] {
            for (ULONG i = 0; i < kEach; ++i) {
                SmRequestHeader h = HeaderOf(Request{181002, SM_ACTION_SHOW}, 0);
                // The id carries the submitter and the position: 2007 is the eighth request of
                // submitter 2. It comes back in the reply, which is how the replies are sorted out
                // below.
                h.clientAppRequestId = submitter * 1000 + i;
                const std::vector<std::uint8_t> none;
                EXPECT_EQ(VlxPapi_SubmitVsmRequestSeam(h, none), STATUS_SUCCESS);
                // A short pause after each fifth request lets the queue drain and fill again, so
                // requests arrive both in bursts and while others are being served.
                if (i % 5 == 4) WaitMs(1);
            }
        });
    }
    RunFor(500 * kMs);
    OnIop(iop, [&] {
        // The next position expected from each submitter. The submitters count from 1, so the
        // first element stays unused.
        ULONG next[3] = {0, 0, 0};
        for (const VsmReplyRecord& r : PapiSeam().replies) {
            const ULONG submitter = r.header.clientAppRequestId / 1000;
            // Guards the index into next; a reply with a foreign id ends the check here.
            ASSERT_TRUE(submitter == 1 || submitter == 2);
            // A lost, repeated or overtaken reply breaks the sequence. Only the order within one
            // submitter is fixed; the two may interleave in any way.
            EXPECT_EQ(r.header.clientAppRequestId % 1000, next[submitter]++);
            EXPECT_EQ(BlockValue(r), 120u);
        }
        // The sequence check alone would pass if the last replies were missing, so the totals are
        // compared as well.
        EXPECT_EQ(next[1], kEach);
        EXPECT_EQ(next[2], kEach);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Four seeds give four runs, each named after its seed, so a failure can be repeated on its own.
INSTANTIATE_TEST_SUITE_P(Seeds, VsmTwoProcessors, ::testing::Values(1, 2, 3, 7), ::testing::PrintToStringParamName());

}  // namespace
