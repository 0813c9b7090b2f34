// The default system's IOPs load the Ethernet transports from their registries and exchange
// datagrams: a client of type 19 on one IOP (standing in for the fault handler) hears what the
// other broadcasts, once per segment.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "platform/ndis/tests/test_protocol.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"

namespace {

// The datagram type of the tests' own client: one no driver of the IOP registers (the fault
// handler is the first client of type 19).
constexpr ULONG kTestClientType = 13;

class DefaultDatagrams : public ndistest::NetFixture {};

struct Heard {
    std::vector<std::pair<ndistest::Bytes, ULONG>> got;
};
NTSTATUS Receive(PVOID context, ULONG lengthBytes, const void* data, ULONG source) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<Heard*>(context)->got.push_back({ndistest::Bytes(bytes, bytes + lengthBytes), source});
    return STATUS_SUCCESS;
}

TEST_F(DefaultDatagrams, TheIopsLoadBothTransportsAndHearEachOthersDatagrams) {
    ASSERT_NO_FATAL_FAILURE(vlxtest::StartDefaultIops(world(), net_, dir() / "sys"));
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    sim::Machine& iop2 = *world().FindMachine("IOP2");
    // Until both IOPs have their Ethernet transport and their datagram driver registered.
    auto loaded = std::make_shared<std::array<bool, 2>>();
    ASSERT_TRUE(RunUntil([&] {
        if ((*loaded)[0] && (*loaded)[1]) return true;
        for (int i = 0; i < 2; ++i) {
            Spawn(i == 0 ? iop1 : iop2, 8, [loaded, i] {
                (*loaded)[i] = Iopx().etxAdapterContext != nullptr && Iopx_DatagramDriverRegistered();
            });
        }
        return false;
    }, 10 * sim::kNsPerSec));
    Heard heard;
    for (sim::Machine* m : {&iop1, &iop2}) {
        On(*m, [m, &heard] {
            EXPECT_NE(Iopx().etxAdapterContext, nullptr) << m->name();
            EXPECT_TRUE(Iopx_DatagramDriverRegistered()) << m->name();
            if (m->name() == "IOP2") {
                EXPECT_EQ(VlxIopx_RegisterDatagramClient(kTestClientType, &heard, Receive), STATUS_SUCCESS);
            }
        });
    }
    const ndistest::Bytes data = {1, 2, 3, 4, 5};
    auto sent = std::make_shared<NTSTATUS>(STATUS_PENDING);
    On(iop1, [sent, &data] {
        *sent = VlxIopx_BroadcastDatagram(kTestClientType, 18, static_cast<ULONG>(data.size()), data.data());
    });
    ASSERT_TRUE(RunUntil([&] { return heard.got.size() >= 2; }));
    RunFor(10 * sim::kNsPerMs);  // time for a copy too many to come
    EXPECT_EQ(*sent, STATUS_SUCCESS);
    ASSERT_EQ(heard.got.size(), 2u);  // over the IOP link and over the LAN
    for (const auto& [bytes, source] : heard.got) {
        EXPECT_EQ(bytes, data);
        EXPECT_EQ(source, 17u);
    }
}

}  // namespace
