// The NDIS request routine both Ethernet transports use: which statuses end it at once, and the
// retries, 250 ms apart or 500 ms while the adapter resets, in virtual time.
#include <gtest/gtest.h>

#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/tests/eth_fixture.h"

namespace {

using namespace ethtest;

// The context is the binding's own address, because the test passes &onLink or &onLan to
// Eth_OpenBinding as the context beside the binding itself.
EthBinding& Of(NDIS_HANDLE context) { return *static_cast<EthBinding*>(context); }
// The adapter is set to pend its requests and resets, so a result can arrive here after the NDIS
// call has returned. The open, close, reset and request handlers pass the final status to
// Eth_CompleteCall for the binding concerned.
void OnOpen(NDIS_HANDLE c, NDIS_STATUS s, NDIS_STATUS) { Eth_CompleteCall(Of(c), s); }
void OnDone(NDIS_HANDLE c, NDIS_STATUS s) { Eth_CompleteCall(Of(c), s); }
void OnRequest(NDIS_HANDLE c, PNDIS_REQUEST, NDIS_STATUS s) { Eth_CompleteCall(Of(c), s); }
void OnSend(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
void OnTransfer(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
NDIS_STATUS OnReceive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return NDIS_STATUS_NOT_ACCEPTED; }
void OnQuiet(NDIS_HANDLE) {}
void OnStatus(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}

NDIS_HANDLE RegisterProtocol() {
    NDIS_PROTOCOL_CHARACTERISTICS c{};
    c.MajorNdisVersion = 3;
    c.OpenAdapterCompleteHandler = OnOpen;
    c.CloseAdapterCompleteHandler = OnDone;
    c.SendCompleteHandler = OnSend;
    c.TransferDataCompleteHandler = OnTransfer;
    c.ResetCompleteHandler = OnDone;
    c.RequestCompleteHandler = OnRequest;
    c.ReceiveHandler = OnReceive;
    c.ReceiveCompleteHandler = OnQuiet;
    c.StatusHandler = OnStatus;
    c.StatusCompleteHandler = OnQuiet;
    RtlInitUnicodeString(&c.Name, u"Probe");
    NDIS_STATUS s;
    NDIS_HANDLE h = nullptr;
    // The status is not returned. The caller tests the handle instead, which starts out null.
    NdisRegisterProtocol(&s, &h, &c, sizeof c);
    return h;
}

class EthRequest : public EthFixture {};

TEST_F(EthRequest, EndsAtOnceOrRetriesTwentyTimesInVirtualTime) {
    // Neither transport is loaded, so the requests come from the test's own protocol and bindings.
    sim::Machine& iop = StartIop(1, nullptr, [](sim::net::NicConfig& c) {
        c.notSupported = {OID_GEN_MAC_OPTIONS};
        c.pend = sim::net::PEND_REQUEST | sim::net::PEND_RESET | sim::net::PEND_SEND;
    }, false, false);
    // Adapter 0 is IopLink, the first one StartIop adds.
    sim::net::Nic& link = NicOf(iop, 0);
    struct Outcome {
        NDIS_STATUS status;
        sim::TimeNs elapsed;
    };
    std::vector<Outcome> got;
    // Declared outside the thread body because NDIS holds their addresses as contexts, and onLink
    // is still open with a reset pending when the body returns.
    EthBinding onLink, onLan;
    // The waits inside add up to about 4.75 + 1.5 + 9.5 = 15.75 s of virtual time, which fits in
    // the 20 s given.
    On(iop, [&] {
        NDIS_HANDLE protocol = RegisterProtocol();
        ASSERT_NE(protocol, nullptr);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\IopLink");
        ASSERT_EQ(Eth_OpenBinding(kEtxIdentity, onLink, protocol, &onLink, &name), NDIS_STATUS_SUCCESS);
        RtlInitUnicodeString(&name, u"\\Device\\Lan");
        ASSERT_EQ(Eth_OpenBinding(kEtxIdentity, onLan, protocol, &onLan, &name), NDIS_STATUS_SUCCESS);
        auto query = [&](EthBinding& b, NDIS_OID oid) {
            const sim::TimeNs start = Now();
            UCHAR buffer[8] = {};
            const NDIS_STATUS s = Eth_Query(kEtxIdentity, b, oid, buffer, sizeof buffer);
            got.push_back({s, Now() - start});
        };
        // A status that ends the request at once, although the adapter answers it later.
        query(onLink, OID_GEN_MAC_OPTIONS);
        // Any other failure is tried again every 250 ms: a closed binding answers CLOSING.
        const NDIS_HANDLE closed = onLan.handle;
        Eth_CloseBinding(kEtxIdentity, onLan);
        // Puts the old handle value back so that the query is made on the closed handle.
        onLan.handle = closed;
        query(onLan, OID_802_3_CURRENT_ADDRESS);
        // A reset of 1.2 s: tried every 500 ms until it has ended.
        link.behaviour.resetTime = 1200 * sim::kNsPerMs;
        NDIS_STATUS s;
        NdisReset(&s, onLink.handle);
        query(onLink, OID_802_3_CURRENT_ADDRESS);
        // A reset that never ends: 20 attempts, then the failure.
        link.behaviour.resetNeverEnds = true;
        // The first reset has ended by now, since the query before this succeeded.
        NdisReset(&s, onLink.handle);
        query(onLink, OID_802_3_CURRENT_ADDRESS);
    }, 20 * sim::kNsPerSec);
    // A failed ASSERT in the thread body leaves only that body, so the size is checked before
    // indexing.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].status, NDIS_STATUS_NOT_SUPPORTED);
    // Well under one 250 ms wait, so there was no second attempt.
    EXPECT_LT(got[0].elapsed, 10 * sim::kNsPerMs);
    EXPECT_EQ(got[1].status, NDIS_STATUS_CLOSING);
    // Twenty attempts have 19 waits between them: 19 * 250 = 4750 ms.
    EXPECT_GE(got[1].elapsed, 19 * 250 * sim::kNsPerMs);
    EXPECT_LT(got[1].elapsed, 19 * 250 * sim::kNsPerMs + 100 * sim::kNsPerMs);
    EXPECT_EQ(got[2].status, NDIS_STATUS_SUCCESS);
    // Attempts at 0, 500 and 1000 ms fall within the 1200 ms reset, and the one at 1500 ms
    // succeeds.
    EXPECT_GE(got[2].elapsed, 1500 * sim::kNsPerMs);
    EXPECT_LT(got[2].elapsed, 1600 * sim::kNsPerMs);
    EXPECT_EQ(got[3].status, NDIS_STATUS_RESET_IN_PROGRESS);
    // Again 19 waits, now of 500 ms: 9500 ms.
    EXPECT_GE(got[3].elapsed, 19 * 500 * sim::kNsPerMs);
    EXPECT_LT(got[3].elapsed, 19 * 500 * sim::kNsPerMs + 100 * sim::kNsPerMs);
    std::vector<ULONG> reported;
    for (const Logged& e : Events("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_REQUEST_FAILED))) reported.push_back(e.Word(0));
    // One event for each failed request, not for each attempt, with the final status in its first
    // dump word. The third query succeeded and so has none.
    EXPECT_EQ(reported, (std::vector<ULONG>{static_cast<ULONG>(NDIS_STATUS_NOT_SUPPORTED), static_cast<ULONG>(NDIS_STATUS_CLOSING),
                                            static_cast<ULONG>(NDIS_STATUS_RESET_IN_PROGRESS)}));
}

}  // namespace
