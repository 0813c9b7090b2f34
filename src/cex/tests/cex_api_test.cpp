// The client interface as clients and the IOPs see it: registration's checks in their order and
// the CEX_API_ERROR records its refusals send to both IOPs, packet descriptors from the pool's
// pages, VlxCex_SendPacket's checks, and completion delivery to the clients' callbacks.
#include <gtest/gtest.h>

#include <cstring>

#include "include/checksum.h"
#include "platform/nt/dbg.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

// What a client's callbacks saw; the callbacks' context is the record's guest address.
struct Calls {
    // Counts of callback calls per side. They start at zero in NewCalls and are not reset, so a
    // test that checks for 1 after a pass is also checking that no earlier pass made a call.
    ULONG receiveCalls;
    ULONG sendCalls;
    // The level seen by the latest callback of either side; a later call overwrites it.
    ULONG irql;
    ULONG receiveListLength;
};

// The context arrives as a 32-bit guest address, so it is turned back into a host pointer before
// the record can be touched. Register passes the same record to both callbacks, which is why the
// two sides have separate counters.
void OnReceive(ULONG context) {
    auto* c = CexHost<Calls>(context);
    ++c->receiveCalls;
    c->irql = KeGetCurrentIrql();
}
void OnSend(ULONG context) {
    auto* c = CexHost<Calls>(context);
    ++c->sendCalls;
    c->irql = KeGetCurrentIrql();
}

// The record comes from the CE's pool, not from the test's own heap or stack, because
// MmCeGuestAddress must be able to give it a guest address for the callback context. Pool memory
// is cleared here so that the counts start at 0.
Calls* NewCalls() {
    auto* c = static_cast<Calls*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Calls), PoolTag("CxTs")));
    std::memset(c, 0, sizeof *c);
    return c;
}

// Registers with both callbacks and, when `lists` is given, both completion lists with their
// locks. With null `lists` the client has callbacks but no lists. A list and its lock go together
// here, so the cases with one of the two missing call VlxCex_RegisterClient directly.
NTSTATUS Register(UCHAR id, Calls* calls, TestClient* lists, ULONG clientClass = 0) {
    const ULONG context = MmCeGuestAddress(calls);
    return VlxCex_RegisterClient(id, clientClass, &OnReceive, context, lists ? &lists->receiveList : nullptr,
                                 lists ? &lists->receiveLock : nullptr, &OnSend, context,
                                 lists ? &lists->sendList : nullptr, lists ? &lists->sendLock : nullptr);
}

class CexApi : public CexSystem {
protected:
    // The API-error records both IOPs received, as {status, client id}, after a few quanta.
    std::vector<std::pair<ULONG, ULONG>> ApiErrorsAtBoth() {
        // A refusal queues its record on SyserrHeld and does not send it in the caller's context,
        // so some quanta have to pass before the IOPs can hold it.
        RunQuanta();
        std::vector<std::pair<ULONG, ULONG>> at[2];
        for (int i = 1; i <= 2; ++i) {
            for (const Syserr& s : SyserrsAt(i)) {
                EXPECT_EQ(s.record.kind, CEX_API_ERROR);
                // Both values stay 0 if the record is too short to read. The 0 status then fails
                // the caller's comparison, as the expected status codes are nonzero.
                ULONG status = 0, client = 0;
                s.record.ReadU32(8, &status);
                s.record.ReadU32(12, &client);
                at[i - 1].emplace_back(status, client);
            }
        }
        EXPECT_EQ(at[0], at[1]) << "both IOPs receive every record";
        // IOP1's list stands for both, since a difference between the two has already failed the
        // test above. Callers expect just the errors made since their previous call.
        return at[0];
    }
};

// Registration's checks in their order, each failure reported to both IOPs; a further registration
// succeeds after each, also from the other processor (the table lock is free again).
TEST_F(CexApi, RegistrationRefusalsAreReportedAndLeaveTheTableUsable) {
    // The registrations after the refusals alternate between processors 0 and 1, so this CE needs
    // both of them.
    BuildCex(CEX_MODE_ORDINARY, true, {}, 2);
    Calls* calls = nullptr;
    TestClient* lists = nullptr;
    OnCe([&] {
        calls = NewCalls();
        lists = NewTestClient();
        // Client 7 is the entry the refusals must not disturb: the duplicate case below tries to
        // register it again, and the end of the test checks its entry and its callback.
        ASSERT_EQ(Register(7, calls, lists), STATUS_SUCCESS);
    });
    // Not the address of a Calls record. It serves for registrations that must be refused, so no
    // callback should ever receive it.
    const ULONG ctx = 0x1234;
    struct Case {
        const char* what;
        std::function<NTSTATUS()> call;
        NTSTATUS returned;
        // The status and client id in the record sent to the IOPs. The status is finer than the
        // returned one: id 255 and a missing callback both return STATUS_VLX_INVALID_ARGUMENT but
        // are reported as 0xC7D0001C and 0xC7D00002.
        std::pair<ULONG, ULONG> reported;
    } const cases[] = {
        {"above DISPATCH_LEVEL",
         [&] {
             // The level is raised just around the call and lowered before the result is compared,
             // so that the expectations and the later quanta run at the normal level.
             KIRQL old;
             KeRaiseIrql(PROFILE_LEVEL, &old);
             const NTSTATUS s = Register(5, calls, lists);
             KeLowerIrql(old);
             return s;
         },
         STATUS_VLX_IRQL_ABOVE_DISPATCH, {0xC7D00015, 5}},
        {"id 255", [&] { return Register(255, calls, lists); }, STATUS_VLX_INVALID_ARGUMENT, {0xC7D0001C, 255}},
        {"already registered", [&] { return Register(7, calls, nullptr); }, STATUS_VLX_CLIENT_ALREADY_REGISTERED,
         {0xC7D10001, 7}},
        {"no receive callback",
         [&] { return VlxCex_RegisterClient(6, 0, nullptr, ctx, nullptr, nullptr, &OnSend, ctx, nullptr, nullptr); },
         STATUS_VLX_INVALID_ARGUMENT, {0xC7D00002, 6}},
        {"no send callback",
         [&] { return VlxCex_RegisterClient(6, 0, &OnReceive, ctx, nullptr, nullptr, nullptr, ctx, nullptr, nullptr); },
         STATUS_VLX_INVALID_ARGUMENT, {0xC7D00002, 6}},
        {"receive list without its lock",
         [&] {
             return VlxCex_RegisterClient(6, 0, &OnReceive, ctx, &lists->receiveList, nullptr, &OnSend, ctx, nullptr, nullptr);
         },
         STATUS_VLX_INVALID_ARGUMENT, {0xC7D00002, 6}},
        {"send list without its lock",
         [&] {
             return VlxCex_RegisterClient(6, 0, &OnReceive, ctx, nullptr, nullptr, &OnSend, ctx, &lists->sendList, nullptr);
         },
         STATUS_VLX_INVALID_ARGUMENT, {0xC7D00002, 6}},
    };
    // Starts above the ids the table uses, apart from the refused 255, so each good registration
    // takes a fresh id and becomes the highest one. Seven cases use 40 to 46.
    UCHAR next = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnCe([&] {
            // Run on the CE, since the call reads and changes that CE's state. The held list is
            // looked at before any quantum runs; afterwards the record would already have gone
            // out.
            EXPECT_EQ(c.call(), c.returned);
            EXPECT_FALSE(IsListEmpty(&CexHeads().SyserrHeld)) << "queued, not sent in the caller's context";
        });
        EXPECT_EQ(ApiErrorsAtBoth(), (std::vector<std::pair<ULONG, ULONG>>{c.reported}));
        // A further registration, alternately from either processor.
        const UCHAR id = next++;
        // Even ids register on processor 0 and odd ids on processor 1. If a refusal left the table
        // lock held, the registration that follows it could not complete.
        OnCeProcessor(id % 2, [&] { EXPECT_EQ(Register(id, calls, nullptr), STATUS_SUCCESS); });
    }
    OnCe([&] {
        const CexState& s = CexS();
        const CexClientEntry& e = s.Clients[7];
        EXPECT_EQ(e.Class, 2u) << "class 0 is recorded as 2";
        EXPECT_EQ(e.Sequence, 1u);
        EXPECT_EQ(e.Flags, static_cast<LONG>(CEX_CLIENT_REGISTERED));
        // The refused duplicate passed null lists, so a list address still in place shows that the
        // refusal came before the entry was written.
        EXPECT_EQ(e.ReceiveList, MmCeGuestAddress(&lists->receiveList)) << "the first registration intact";
        // `next` is one past the last id used, so 46 is expected here. The refused id 255 must not
        // have raised the highest id.
        EXPECT_EQ(s.HighestClientId, next - 1u);
        EXPECT_FALSE(s.Clients[6].Flags & CEX_CLIENT_REGISTERED);
        // Still called with the first registration's context.
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        // The source client id decides whose completion this is. CexCompleteRequest holds the
        // descriptor for that client, and the callback pass then puts it on the client's list and
        // calls the client.
        h.xrn.sourceClientId = 7;
        CexSetPacketHeader(pd, h);
        CexCompleteRequest(pd);
        CexCallReceiveCompleteCallbacks();
        EXPECT_EQ(calls->receiveCalls, 1u);
        EXPECT_EQ(ListLength(&lists->receiveList), 1u);
    });
    // One failure for each of the seven cases.
    EXPECT_EQ(Counter("apiClientRegistrationFailures"), 7u);
    // Client 7 and the seven ids from 40 to 46.
    EXPECT_EQ(Counter("apiClientRegistrations"), 8u);
}

// The CEX_API_ERROR frame as the IOPs' cards keep it: control word (command 9, selector 8 with a
// port active, 3 with none, 168 words), the SYSERR header, both checksums, byte 7 zero.
TEST_F(CexApi, ApiErrorFrameAsTheIopsReadIt) {
    BuildCex(CEX_MODE_ORDINARY);
    // Port mask 3 has both ports active and 0 has none; the mask decides which selector the
    // control word must carry, 8 or 3.
    for (const ULONG ports : {3u, 0u}) {
        SCOPED_TRACE(ports);
        OnCe([&] {
            // The mask is set directly, right before the report, so that the selector can be
            // tested without changing the real state of the ports.
            CexS().ActivePortMask = ports;
            CexReportApiError(0xC7D00015, 0);
        });
        RunQuanta();
        ULONG cw = 0;
        // The expected word is built by the same card routine from 672 bytes, and its low 16 bits
        // must then hold 672 / 4 = 168 words.
        ASSERT_EQ(ZicApiMakeControlWord(&cw, 9, ports != 0 ? 8 : 3, 672, 0), STATUS_SUCCESS);
        EXPECT_EQ(cw & 0xFFFF, 168u);
        for (int i = 1; i <= 2; ++i) {
            const std::vector<Syserr> got = SyserrsAt(i);
            // One record per pass of the loop: the second pass must not see the first one's record
            // again.
            ASSERT_EQ(got.size(), 1u) << "IOP" << i;
            const Syserr& s = got[0];
            EXPECT_EQ(s.bytes.size(), 676u);
            EXPECT_EQ(s.controlWord, cw);
            EXPECT_EQ(s.header.kind, PACKET_KIND_SYSERR);
            EXPECT_EQ(s.header.length, 636u);
            EXPECT_EQ(s.header.xrn, (Xrn{19, 27, 0, 0}));
            EXPECT_EQ(s.header.routingWord.value, 0u);
            EXPECT_EQ(s.header.bodyChecksum, 0u);
            EXPECT_TRUE(s.header.HeaderChecksumValid());
            // The checksum covers the 636 body bytes that header.length announces, and the sum
            // over all of them, the stored checksum included, must come out as zero.
            EXPECT_TRUE(ZeroSumValid(std::span(s.bytes.data() + kIopRecordBody, 636)));
            EXPECT_EQ(s.bytes[kIopRecordBody + 7], 0);
            EXPECT_EQ(s.record.kind, CEX_API_ERROR);
            EXPECT_EQ(s.record.argument, 0u);
            // `client` starts at 9 because the expected value is 0: a read that left the variable
            // alone would otherwise pass unnoticed.
            ULONG status = 0, client = 9;
            EXPECT_TRUE(s.record.ReadU32(8, &status));
            EXPECT_TRUE(s.record.ReadU32(12, &client));
            EXPECT_EQ(status, 0xC7D00015u);
            EXPECT_EQ(client, 0u);
        }
    }
}

// Descriptors come zero-filled from 4 KB pages carved whole; freed ones are reused first and the
// pool never shrinks; a page that cannot be had gives null; calls above DISPATCH_LEVEL are
// reported.
TEST_F(CexApi, DescriptorsComeFromWholePagesAndAreReused) {
    BuildCex(CEX_MODE_ORDINARY);
    // Whole descriptors that fit in a page; the division drops the remainder, so no descriptor
    // crosses a page boundary.
    constexpr ULONG kPerPage = 4096 / sizeof(CexPacketDescriptor);
    OnCe([&] {
        sim::Pool& pool = Ce().pool();
        // Building the CE has already taken pool memory, so the test measures growth from here and
        // not absolute totals.
        const auto before = pool.OutstandingBytes();
        std::vector<CexPacketDescriptor*> pds;
        for (ULONG i = 0; i < kPerPage; ++i) pds.push_back(VlxCex_AllocatePacketDescriptor());
        EXPECT_EQ(pool.OutstandingBytes() - before, 4096u) << "one page for the first " << kPerPage;
        const ULONG page = MmCeGuestAddress(pds[0]);
        EXPECT_EQ(page % 4096, 0u);
        // Descriptors are handed out in rising address order from the page's start, without gaps.
        for (ULONG i = 0; i < kPerPage; ++i) EXPECT_EQ(MmCeGuestAddress(pds[i]), page + i * sizeof(CexPacketDescriptor));
        // Dirtied and given back, then taken again: the same descriptor, zero-filled, no new page.
        std::memset(pds[3], 0xA5, sizeof(CexPacketDescriptor));
        // The descriptor goes back filled with 0xA5, so the zero check below can pass only if the
        // pool clears it.
        VlxCex_DeallocatePacketDescriptor(pds[3]);
        CexPacketDescriptor* again = VlxCex_AllocatePacketDescriptor();
        EXPECT_EQ(again, pds[3]);
        const std::vector<std::uint8_t> zero(sizeof(CexPacketDescriptor), 0);
        EXPECT_EQ(std::memcmp(again, zero.data(), zero.size()), 0);
        EXPECT_EQ(pool.OutstandingBytes() - before, 4096u);
        // The next takes a second page; with the pool failing, none.
        pool.FailNext(1, CEX_POOL_TAG);
        // All of the first page's descriptors are out again, so this call needs a new page, and
        // the one failure set up above hits that request.
        EXPECT_EQ(VlxCex_AllocatePacketDescriptor(), nullptr);
        // Just one failure was set up, so the next call gets its page: a failed allocation must
        // leave the pool usable.
        CexPacketDescriptor* second = VlxCex_AllocatePacketDescriptor();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(pool.OutstandingBytes() - before, 8192u);
        // `again` is the same descriptor as pds[3], so the loop already gives it back and it must
        // not be freed a second time.
        for (CexPacketDescriptor* pd : pds) VlxCex_DeallocatePacketDescriptor(pd);
        VlxCex_DeallocatePacketDescriptor(second);
        // A null descriptor is accepted and must change nothing.
        VlxCex_DeallocatePacketDescriptor(nullptr);
        EXPECT_EQ(pool.OutstandingBytes() - before, 8192u) << "the pool never shrinks";
        ULONG v = 0;
        CexReadCounter("apiPDsAllocated", &v);
        // Expected to count the descriptors carved from pages, two pages' worth, and not the
        // calls, of which far fewer succeeded.
        EXPECT_EQ(v, 2 * kPerPage);
        CexReadCounter("apiPDAllocFailures", &v);
        EXPECT_EQ(v, 1u);
    });
    // Above DISPATCH_LEVEL: allocation gives null, deallocation is ignored; both reported.
    CexPacketDescriptor* kept = nullptr;
    // Taken at a permitted level, so that the refused deallocation below is given a descriptor
    // that really is in use.
    OnCe([&] { kept = VlxCex_AllocatePacketDescriptor(); });
    OnCeAtIrql(PROFILE_LEVEL, [&] {
        EXPECT_EQ(VlxCex_AllocatePacketDescriptor(), nullptr);
        VlxCex_DeallocatePacketDescriptor(kept);
    });
    OnCe([&] {
        // Descriptors given back are handed out again, so finding `kept` among these would mean
        // that the refused deallocation had freed it after all.
        for (int i = 0; i < 40; ++i) EXPECT_NE(VlxCex_AllocatePacketDescriptor(), kept) << "never given back";
    });
    // One record for the allocation and one for the deallocation. Neither call names a client, so
    // the id is reported as 0.
    EXPECT_EQ(ApiErrorsAtBoth(), (std::vector<std::pair<ULONG, ULONG>>{{0xC7D00015, 0}, {0xC7D00015, 0}}));
}

// Two CEs given the same allocations hand out the same guest addresses.
TEST_F(CexApi, TwoCesHandOutTheSameAddresses) {
    std::vector<ULONG> addresses[2];
    for (int run = 0; run < 2; ++run) {
        // The first run builds CE1 through the fixture. The second powers on CE2 alone, which then
        // sets its mode and builds its pools itself, below.
        if (run == 1) {
            // A second CE beside the first, from its own power-on.
            PowerOnCe(2);
        } else {
            BuildCex(CEX_MODE_ORDINARY, false);
        }
        On(ce_[run + 1], [&] {
            if (run == 1) {
                CexSetMode(CEX_MODE_ORDINARY);
                ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
            }
            std::vector<CexPacketDescriptor*> pds;
            for (int i = 0; i < 30; ++i) pds.push_back(VlxCex_AllocatePacketDescriptor());
            // Frees ten of the thirty, every third one. The twenty allocations that follow
            // outnumber them, so the comparison covers reused descriptors as well as ones not
            // handed out before.
            for (int i = 0; i < 30; i += 3) VlxCex_DeallocatePacketDescriptor(pds[i]);
            for (int i = 0; i < 20; ++i) pds.push_back(VlxCex_AllocatePacketDescriptor());
            // The freed descriptors are still in `pds`, but here just their addresses are taken,
            // not their contents.
            for (CexPacketDescriptor* pd : pds) addresses[run].push_back(MmCeGuestAddress(pd));
            addresses[run].push_back(CexS().Heads);
            addresses[run].push_back(CexS().InternalBlocks[0]);
        });
    }
    EXPECT_EQ(addresses[0], addresses[1]);
}

// A valid request of a registered client and the descriptors VlxCex_SendPacket refuses, each left
// byte for byte as it was.
class CexSendPacket : public CexApi {
protected:
    // Fills in a request that passes every check, with each length exactly at its limit, so that a
    // change of one byte in a test case is enough to break one rule. Fields it does not set must
    // already be zero.
    static void Valid(CexPacketDescriptor* pd, PUCHAR buffers) {
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        // The length must equal 36 plus both data lengths: 36 + 64 + 128 = 228. A case that
        // changes data2 has to change this as well.
        h.length = 36 + 64 + 128;
        // The source is client 13, which the test registers; 14 is not registered.
        h.xrn = Xrn{14, 13, 0, 5};
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.transactionMessageId = 2;
        t.data1Length = 64;
        t.data2Length = 128;
        t.responseData2Capacity = 256;
        CexSetTransactionHeader(pd, t);
        const ULONG lengths[4] = {64, 64, 128, 256};
        for (ULONG b = 0; b < 4; ++b) {
            // Buffers lie 0x200 apart and the longest is 256 bytes, so they do not overlap, and
            // four of them fill the 0x800 bytes the test allocates.
            pd->Buffers[b] = CexBufferDescriptor{CEX_BUFFER_VIRTUAL, MmCeGuestAddress(buffers + b * 0x200), lengths[b], {0, 0}};
        }
    }
};

TEST_F(CexSendPacket, RefusedDescriptorsAreLeftAsTheyWere) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        Calls* calls = NewCalls();
        // Client 13 is the highest id, so source 14 fails as above the highest, while source 12 is
        // below it but has no registration. The two cases reach the same status by different
        // conditions.
        ASSERT_EQ(Register(13, calls, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(Register(10, calls, nullptr), STATUS_SUCCESS);
        auto* buffers = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 0x800, PoolTag("CxTs")));
        // The header is read out, changed and written back as a whole through the accessors; the
        // test does not touch its stored form in the descriptor.
        auto header = [](CexPacketDescriptor* pd, auto change) {
            PacketHeader h = CexGetPacketHeader(pd);
            change(h);
            CexSetPacketHeader(pd, h);
        };
        auto transaction = [](CexPacketDescriptor* pd, auto change) {
            TransactionHeader t = CexGetTransactionHeader(pd);
            change(t);
            CexSetTransactionHeader(pd, t);
        };
        // Keeps the total length and the request buffer in step with the new data2, so that the
        // size limit is the one rule broken. The memory behind the buffer is much smaller than
        // 0x10001 bytes, so the refusal has to come before any data is read.
        auto bigData = [&](CexPacketDescriptor* pd, ULONG data2) {
            transaction(pd, [&](TransactionHeader& t) { t.data2Length = data2; });
            header(pd, [&](PacketHeader& h) { h.length = 36 + 64 + data2; });
            pd->Buffers[CEX_REQUEST_DATA].Length = data2;
        };
        const struct Case {
            const char* what;
            std::function<void(CexPacketDescriptor*)> change;
            NTSTATUS status;
        } cases[] = {
            {"descriptor flag bit 1", [](CexPacketDescriptor* pd) { pd->DescriptorFlags |= CEX_PD_INTERNAL; },
             STATUS_VLX_INVALID_ARGUMENT},
            {"kind 5", [&](CexPacketDescriptor* pd) { header(pd, [](PacketHeader& h) { h.kind = 5; }); },
             STATUS_VLX_INVALID_ARGUMENT},
            {"length one byte over the sum", [&](CexPacketDescriptor* pd) { header(pd, [](PacketHeader& h) { ++h.length; }); },
             STATUS_VLX_INVALID_ARGUMENT},
            {"length one byte under the sum", [&](CexPacketDescriptor* pd) { header(pd, [](PacketHeader& h) { --h.length; }); },
             STATUS_VLX_INVALID_ARGUMENT},
            {"data1 above the request message buffer",
             [](CexPacketDescriptor* pd) { pd->Buffers[CEX_REQUEST_MESSAGE].Length = 63; }, STATUS_VLX_INVALID_ARGUMENT},
            {"data2 above the request data buffer",
             [](CexPacketDescriptor* pd) { pd->Buffers[CEX_REQUEST_DATA].Length = 127; }, STATUS_VLX_INVALID_ARGUMENT},
            {"data2 of 0x10001", [&](CexPacketDescriptor* pd) { bigData(pd, 0x10001); }, STATUS_VLX_INVALID_ARGUMENT},
            {"response data buffer of 0x10001",
             [](CexPacketDescriptor* pd) { pd->Buffers[CEX_RESPONSE_DATA].Length = 0x10001; }, STATUS_VLX_INVALID_ARGUMENT},
            {"response data buffer below the response data2 capacity",
             [&](CexPacketDescriptor* pd) { transaction(pd, [](TransactionHeader& t) { t.responseData2Capacity = 257; }); },
             STATUS_VLX_INVALID_ARGUMENT},
            {"response message buffer shorter than data1",
             [](CexPacketDescriptor* pd) { pd->Buffers[CEX_RESPONSE_MESSAGE].Length = 63; }, STATUS_VLX_INVALID_ARGUMENT},
            {"source above the highest registered id",
             [&](CexPacketDescriptor* pd) { header(pd, [](PacketHeader& h) { h.xrn.sourceClientId = 14; }); },
             STATUS_VLX_CLIENT_NOT_REGISTERED},
            {"source not registered",
             [&](CexPacketDescriptor* pd) { header(pd, [](PacketHeader& h) { h.xrn.sourceClientId = 12; }); },
             STATUS_VLX_CLIENT_NOT_REGISTERED},
        };
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The same descriptor serves all cases. Without clearing it, a flag set by one case,
            // such as CEX_PD_INTERNAL, would stay and make the later ones fail for the wrong
            // reason.
            std::memset(pd, 0, sizeof *pd);
            Valid(pd, buffers);
            c.change(pd);
            // The copy is taken after the case's change, so the comparison shows what
            // VlxCex_SendPacket itself wrote.
            std::vector<std::uint8_t> before(reinterpret_cast<PUCHAR>(pd), reinterpret_cast<PUCHAR>(pd) + sizeof *pd);
            EXPECT_EQ(VlxCex_SendPacket(pd), c.status);
            EXPECT_EQ(std::memcmp(before.data(), pd, sizeof *pd), 0) << "left as it was";
        }
        EXPECT_EQ(CexS().Packet[CEXP_sendRequestTransmitAttempts], 0) << "nothing reached the send path";

        // Above DISPATCH_LEVEL.
        std::memset(pd, 0, sizeof *pd);
        // The descriptor is valid here, so the level alone can cause the refusal; the same
        // descriptor is accepted once the level is lowered.
        Valid(pd, buffers);
        KIRQL old;
        KeRaiseIrql(PROFILE_LEVEL, &old);
        EXPECT_EQ(VlxCex_SendPacket(pd), STATUS_VLX_IRQL_ABOVE_DISPATCH);
        KeLowerIrql(old);

        // Valid ones go to the send path: a request, and a one-way message without response
        // buffers.
        EXPECT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        EXPECT_EQ(pd->SendState, 0x15u);
        EXPECT_EQ(pd->TransportStatus, 0x07D00001u);
        // Needs no clearing before Valid, because the pool hands out descriptors zero-filled.
        CexPacketDescriptor* oneWay = VlxCex_AllocatePacketDescriptor();
        Valid(oneWay, buffers);
        // The one-way flag lifts the rule on the response message buffer: this message has 64
        // bytes of data1 and an empty response buffer, which would be refused in a request.
        header(oneWay, [](PacketHeader& h) { h.routingWord.value = ROUTING_ONE_WAY; });
        transaction(oneWay, [](TransactionHeader& t) { t.responseData2Capacity = 0; });
        oneWay->Buffers[CEX_RESPONSE_MESSAGE] = CexBufferDescriptor{};
        oneWay->Buffers[CEX_RESPONSE_DATA] = CexBufferDescriptor{};
        EXPECT_EQ(VlxCex_SendPacket(oneWay), STATUS_SUCCESS);
        // The request and the one-way message; the refused calls above added nothing.
        EXPECT_EQ(CexS().Packet[CEXP_sendRequestTransmitAttempts], 2);
    });
    EXPECT_EQ(Counter("apiSends"), 2u);
    // The twelve cases of the table and the call above DISPATCH_LEVEL.
    EXPECT_EQ(Counter("apiSendFailures"), 13u);
    EXPECT_TRUE(SyserrsAt(1).empty()) << "the send path's refusals are not reported";
}

TEST_F(CexApi, VideoRedirectionFlagIsSetForGood) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        EXPECT_EQ(CexS().VideoRedirectionStarted, 0u);
        VlxCex_VideoRedirectionStarted();
        VlxCex_VideoRedirectionStarted();
        // Still 1 after two calls: the field is a flag and not a count.
        EXPECT_EQ(CexS().VideoRedirectionStarted, 1u);
    });
}

// Completions of one pass: one callback per client at DISPATCH_LEVEL with its context, the
// descriptors on the client's list, nothing for clients outside the pass.
TEST_F(CexApi, CompletionsReachEachClientOncePerPass) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        Calls* withList = NewCalls();
        Calls* withoutList = NewCalls();
        Calls* outside = NewCalls();
        TestClient* lists = NewTestClient();
        ASSERT_EQ(Register(13, withList, lists), STATUS_SUCCESS);
        ASSERT_EQ(Register(11, withoutList, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(Register(20, outside, nullptr), STATUS_SUCCESS);
        // Makes a descriptor as it would look on completion, for the given client. The one-way
        // flag is set for the send side, where CexCompleteOneWay takes it.
        auto from = [](UCHAR client, bool oneWay) {
            CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.xrn.sourceClientId = client;
            if (oneWay) h.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(pd, h);
            // A nonzero status, so that the 0 expected after delivery shows that the completion
            // pass or the completing call reset it.
            pd->TransportStatus = 0x07D00001;
            return pd;
        };
        for (const bool sendSide : {false, true}) {
            SCOPED_TRACE(sendSide ? "send side" : "receive side");
            CexPacketDescriptor* a = from(13, sendSide);
            CexPacketDescriptor* b = from(13, sendSide);
            CexPacketDescriptor* c = from(11, sendSide);
            // Completed in the order a, b, c, with two for client 13, so that both the single
            // callback per client and the order on its list can be checked.
            for (CexPacketDescriptor* pd : {a, b, c}) (sendSide ? CexCompleteOneWay : CexCompleteRequest)(pd);
            if (sendSide) {
                // The two sides keep track of pending work differently: the send side by a flag on
                // the client's entry, the receive side by a count of held completions. Both must
                // be clear after the pass.
                EXPECT_TRUE(CexS().Clients[13].Flags & CEX_CLIENT_SEND_COMPLETIONS_DUE);
                CexCallSendCompleteCallbacks();
            } else {
                EXPECT_EQ(CexS().Clients[13].HeldCompletionCount, 2);
                CexCallReceiveCompleteCallbacks();
            }
            // A pointer to member picks the counter of the side under test, so the same
            // expectations serve both. The sides share no counter and no list, so the first pass
            // leaves nothing that could upset the second.
            const ULONG Calls::*count = sendSide ? &Calls::sendCalls : &Calls::receiveCalls;
            EXPECT_EQ(withList->*count, 1u);
            EXPECT_EQ(withList->irql, DISPATCH_LEVEL);
            EXPECT_EQ(withoutList->*count, 1u) << "a client without a list is still called";
            EXPECT_EQ(outside->*count, 0u);
            PLIST_ENTRY list = sendSide ? &lists->sendList : &lists->receiveList;
            ASSERT_EQ(ListLength(list), 2u);
            // The list keeps the order of completion, a before b.
            EXPECT_EQ(ListFlink(list), &a->CompletionLinks);
            EXPECT_EQ(ListFlink(ListFlink(list)), &b->CompletionLinks);
            // Includes c, whose client has no list: its status must be reset as well.
            for (CexPacketDescriptor* pd : {a, b, c}) EXPECT_EQ(pd->TransportStatus, 0u);
            EXPECT_EQ(CexS().Clients[13].HeldCompletionCount, 0);
            EXPECT_FALSE(CexS().Clients[13].Flags & CEX_CLIENT_SEND_COMPLETIONS_DUE);
            // A pass with nothing completed calls nobody.
            (sendSide ? CexCallSendCompleteCallbacks : CexCallReceiveCompleteCallbacks)();
            // Still 1 after the empty pass, so an earlier completion does not cause a second call.
            EXPECT_EQ(withList->*count, 1u);
        }
    });
}

}  // namespace
