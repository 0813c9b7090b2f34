// CE machines running the firmware model, against scripted IOP ends: test code on IOP machines
// that drives their cards through the adapter library, with no monitor.
#pragma once

#include <memory>
#include <optional>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/control_message.h"
#include "include/wire.h"
#include "sim/cemodel/ce_model.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace cemodeltest {

using namespace zictest;

// A message as an IOP's card received it from a CE.
struct FromCe {
    int ce = 0;
    bool priority = false;
    PacketHeader header;
    std::vector<std::uint8_t> body;
    sim::TimeNs at = 0;
    ULONG Code() const { return ControlMessageCode(body); }
    ULONG Word(std::size_t offset) const { return offset + 4 <= body.size() ? wire::LoadU32(body.data() + offset) : 0; }
};

// A control message body of `size` bytes with `code` and words from offset 8, sealed.
inline std::vector<std::uint8_t> Message(ULONG code, std::size_t size, std::initializer_list<ULONG> words = {}) {
    std::vector<std::uint8_t> body(size, 0);
    wire::StoreU32(body.data() + 4, code);
    std::size_t at = 8;
    for (ULONG w : words) {
        wire::StoreU32(body.data() + at, w);
        at += 4;
    }
    SealControlMessage(body);
    return body;
}

// CeIopNotActive: IOP k leaves the CE's set, as `sender` says.
inline std::vector<std::uint8_t> IopNotActive(ULONG k, ULONG flags, ULONG sender, bool goodComplement = true) {
    return Message(CE_CONTROL_IOP_NOT_ACTIVE, CE_IOP_NOT_ACTIVE_SIZE,
                   {k, goodComplement ? ~k : k, flags, ~flags, sender, sender});
}

class CeModelSystem : public ZicSystem {
protected:
    explicit CeModelSystem(std::uint64_t seed = 1) : ZicSystem(seed) {}
    // IOP1-IOP2 with their cards (not yet started) and CE1..`ces` with the model; `prepare` may
    // change a CE's settings before it powers on.
    void BuildSystem(int ces = 1, const std::function<void(cemodel::CeModel&)>& prepare = {}) {
        Build(0, 2);
        for (int c = 1; c <= ces; ++c) {
            models_[c] = std::make_unique<cemodel::CeModel>(c);
            models_[c]->settings().scriptedTransport = true;  // the tests here script the IOP ends
            if (prepare) prepare(*models_[c]);
            sim::Machine& m = AddMachine("CE" + std::to_string(c));
            m.SetDrivers({models_[c]->Driver(m)});
            ce_[c].machine = &m;
            ce_[c].card = &fabric_.AddCeCard(m, c, kVector);
            m.PowerOn();
        }
        RunFor(20 * sim::kNsPerMs);
    }
    cemodel::Firmware& Fw(int c) {
        cemodel::Firmware* f = models_[c]->firmware();
        EXPECT_NE(f, nullptr);
        return *f;
    }

    // The IOP's end: its card set up and both ports Ready, so that the CEs' links come up.
    void StartIop(int i) {
        Node& n = iop_[i];
        On(n, [&] {
            ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
        });
        cursor_[i][0] = cursor_[i][1] = nullptr;
    }

    // Sends a control message from IOP i to CE c (kind 5, client 25 to 39).
    void ToCe(int i, int c, const std::vector<std::uint8_t>& body, bool priority = false) {
        Node& n = iop_[i];
        const std::vector<std::uint8_t> m = Frame(c, body, priority);
        On(n, [&] {
            if (priority) {
                ASSERT_EQ(ZicApiSendPriorityMessage(&n.adapter, m.data(), static_cast<ULONG>(m.size())), STATUS_SUCCESS);
            } else {
                ASSERT_EQ(Send(n, {m}), STATUS_SUCCESS);
            }
        });
    }
    // The message as an IOP's card sends it to CE c: control word, packet header, body.
    static std::vector<std::uint8_t> Frame(int c, const std::vector<std::uint8_t>& body, bool priority) {
        std::vector<std::uint8_t> m(4 + PacketHeader::kSize + body.size(), 0);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, priority ? 4 : 5, static_cast<ULONG>(c), static_cast<ULONG>(PacketHeader::kSize + body.size()), 0);
        m.resize(4 + (cw & 0xFFFF) * 4, 0);
        wire::StoreU32(m.data(), cw);
        PacketHeader h;
        h.kind = PACKET_KIND_CE_CONTROL;
        h.length = static_cast<ULONG>(body.size());
        h.xrn.destinationClientId = CLIENT_ID_CE_FIRMWARE;
        h.xrn.sourceClientId = 25;
        h.SealHeaderChecksum();
        h.Encode(std::span(m.data() + 4, PacketHeader::kSize));
        std::memcpy(m.data() + 4 + PacketHeader::kSize, body.data(), body.size());
        return m;
    }

    // Everything IOP i's card has received from the CEs since the last call, data and priority.
    std::vector<FromCe> Take(int i) {
        Node& n = iop_[i];
        std::vector<FromCe> out;
        auto add = [&](int ce, bool priority, const std::uint8_t* m, std::size_t bytes) {
            FromCe f;
            f.ce = ce;
            f.priority = priority;
            f.at = Now();
            if (bytes < 4 + PacketHeader::kSize) return;
            PacketHeader::Decode(std::span<const std::uint8_t>(m + 4, PacketHeader::kSize), &f.header);
            const std::size_t length = std::min<std::size_t>(f.header.length, bytes - 4 - PacketHeader::kSize);
            f.body.assign(m + 4 + PacketHeader::kSize, m + 4 + PacketHeader::kSize + length);
            // The CE transport's path-open requests are counted apart from the firmware's messages.
            if (f.header.kind == PACKET_KIND_TRANSPORT_CONTROL) {
                ++pathOpens_[i][ce];
                return;
            }
            out.push_back(std::move(f));
        };
        for (ULONG q = 1; q <= 2; ++q) {
            std::vector<Received> got;
            On(n, [&] { got = Drain(n, q, &cursor_[i][q - 1]); });
            for (const Received& r : got) add(static_cast<int>(q), false, r.message.data(), r.message.size());
        }
        On(n, [&] {
            std::vector<std::uint8_t> buf(4096);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&n.adapter, buf.data(), static_cast<ULONG>(buf.size()), &length) == STATUS_SUCCESS) {
                add(static_cast<int>(ZicApiMessagePort(buf.data())), true, buf.data(), length + 4);
            }
        });
        return out;
    }
    // Runs `ns` and collects what IOP i received, with the codes of interest only.
    static std::vector<FromCe> Only(const std::vector<FromCe>& all, ULONG code) {
        std::vector<FromCe> out;
        for (const FromCe& f : all) {
            if (f.Code() == code) out.push_back(f);
        }
        return out;
    }
    std::size_t DebugLinesWith(int c, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& l : ce_[c].machine->DebugLines()) n += l.find(text) != std::string::npos;
        return n;
    }

    std::unique_ptr<cemodel::CeModel> models_[4];
    PUCHAR cursor_[3][2] = {};
    int pathOpens_[3][3] = {};  // by IOP and port
};

}  // namespace cemodeltest
