// Frames as the IOPs' ends send them to CE1 (each IOP's port 1 faces it): responses to a
// request, CE control messages and other packets, with their headers sealed; and a CE fixture
// whose tests send them from the IOPs' ends.
#pragma once

#include <cstring>
#include <span>
#include <vector>

#include "include/checksum.h"
#include "include/control_message.h"
#include "include/packet_header.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/zicapi/zicapi.h"

namespace cextest {

// Control word, PacketHeader (its checksum sealed unless `seal` is false) and body, padded to
// whole words; `command` 6 for the data stream, 4 for a priority message.
inline std::vector<std::uint8_t> Frame(ULONG command, PacketHeader h, std::span<const std::uint8_t> body, bool seal = true) {
    h.length = static_cast<ULONG>(body.size());
    if (seal) h.SealHeaderChecksum();
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, command, 1, static_cast<ULONG>(PacketHeader::kSize + body.size()), 0);
    std::vector<std::uint8_t> f(4 + PacketHeader::kSize + ((body.size() + 3) & ~std::size_t{3}), 0);
    wire::StoreU32(f.data(), cw);
    h.Encode(std::span<std::uint8_t>(f.data() + 4, PacketHeader::kSize));
    if (!body.empty()) std::memcpy(f.data() + 4 + PacketHeader::kSize, body.data(), body.size());
    return f;
}

// One IOP's response: the responding set it names (0x10000 IOP1, 0x20000 IOP2), and either a
// TransactionHeader alone or data1 and data2 bytes counting up from `fill`.
struct ResponseSpec {
    ULONG answers = 0;
    bool headerOnly = false;
    ULONG data1 = 0, data2 = 0;
    UCHAR fill = 0;
    bool checksum = true;
};

inline std::vector<std::uint8_t> ResponseFrame(const Xrn& xrn, const ResponseSpec& r) {
    TransactionHeader t;
    t.transactionMessageId = 3;
    if (!r.headerOnly) {
        t.data1Length = r.data1;
        t.data2Length = r.data2;
    }
    const auto th = t.ToBytes();
    std::vector<std::uint8_t> body(th.begin(), th.end());
    if (!r.headerOnly) {
        for (ULONG i = 0; i < r.data1 + r.data2; ++i) body.push_back(static_cast<std::uint8_t>(r.fill + i));
    }
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.xrn = xrn;
    h.routingWord.value = 0x3000 | r.answers;
    h.bodyChecksum = r.checksum && !r.headerOnly ? ZeroSumChecksum(body) : 0;
    return Frame(6, h, body);
}

// A CE control message of `code` from the SCP: its data words from offset 8, its body
// `bodyBytes` long (at least the data), its checksum sealed over the whole body when asked.
inline std::vector<std::uint8_t> ControlBody(ULONG code, const std::vector<ULONG>& data, std::size_t bodyBytes = 0,
                                             bool sealed = false) {
    std::vector<std::uint8_t> body(std::max<std::size_t>(bodyBytes, 8 + 4 * data.size()), 0);
    wire::StoreU32(body.data() + 4, code);
    for (std::size_t i = 0; i < data.size(); ++i) wire::StoreU32(body.data() + 8 + 4 * i, data[i]);
    if (sealed) SealControlMessage(body);
    return body;
}

inline std::vector<std::uint8_t> ControlFrame(ULONG command, std::span<const std::uint8_t> body, ULONG kind = PACKET_KIND_CE_CONTROL) {
    PacketHeader h;
    h.kind = kind;
    h.xrn = Xrn{27, 25, 0, 1};
    return Frame(command, h, body);
}

// A CE system whose tests play the IOPs' ends: frames sent on an IOP's data stream or as a
// priority message, and the error records the IOPs got.
class CexIopEnds : public CexSystem {
protected:
    explicit CexIopEnds(std::uint64_t seed = 1) : CexSystem(seed) {}

    void SendData(int iop, const std::vector<std::vector<std::uint8_t>>& frames) {
        On(iop_[iop], [&] { ASSERT_EQ(Send(iop_[iop], frames), STATUS_SUCCESS); });
    }
    void SendPriority(int iop, const std::vector<std::uint8_t>& frame) {
        On(iop_[iop], [&] {
            ASSERT_EQ(ZicApiSendPriorityMessage(&iop_[iop].adapter, frame.data(), static_cast<ULONG>(frame.size())),
                      STATUS_SUCCESS);
        });
    }
    // The records both IOPs got once the quantum has sent what it holds; they agree.
    std::vector<Syserr> Reports() {
        RunQuanta();
        std::vector<Syserr> one = SyserrsAt(1);
        const std::vector<Syserr> two = SyserrsAt(2);
        EXPECT_EQ(one.size(), two.size());
        return one;
    }
};

}  // namespace cextest
