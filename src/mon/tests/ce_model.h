// The scripted CE pair as an IOP's monitor sees it, for the monitor's tests, until the ZIC
// transport delivers CE messages: a harness that stands for that transport inside the IOP. Each
// CE's firmware messages (ready reports, keep-alives) come from that CE's firmware model
// (sim/cemodel), whose link to this IOP the harness stands for; other scripted traffic
// (diagnostic reports, node-5 traffic, wrong bodies) is handed over as given. Everything arrives
// in virtual time through a DPC of the IOP, as the ZIC transport's receive path delivers it; the
// transport's polled service table and path control answer as the script says. The harness can
// be late (a later time), silent (nothing, or no urgent answer) or wrong (a bad version, a short
// or unterminated body, a wrong answer).
//
// Everything is created and scripted from a thread of the IOP; the harness must outlive the run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "sim/cemodel/firmware.h"
#include "platform/nt/ke.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"


namespace montest {

// A CE control message body: `bytes` long (at least room for the words), code in word 1, the
// words from word 2 on, sealed with its checksum.
inline std::vector<std::uint8_t> CeBody(ULONG code, const std::vector<ULONG>& words, std::size_t bytes = 0) {
    const std::size_t needed = 8 + 4 * words.size();
    std::vector<std::uint8_t> body(bytes > needed ? bytes : needed, 0);
    wire::StoreU32(body.data() + 4, code);
    std::size_t at = 8;
    for (ULONG w : words) {
        wire::StoreU32(body.data() + at, w);
        at += 4;
    }
    SealControlMessage(body);
    return body;
}

// A diagnostic report (code 65): values at bytes 8, 10, 12, status at 20, text from 24; the text
// is followed by a zero only when `terminated`.
inline std::vector<std::uint8_t> DiagnosticBody(USHORT v1, USHORT v2, USHORT v3, ULONG status, std::string_view text,
                                                bool terminated = true) {
    std::vector<std::uint8_t> body(24 + text.size() + (terminated ? 1 : 0), 0);
    wire::StoreU32(body.data() + 4, CE_CONTROL_DIAGNOSTIC_REPORT);
    wire::StoreU16(body.data() + 8, v1);
    wire::StoreU16(body.data() + 10, v2);
    wire::StoreU16(body.data() + 12, v3);
    wire::StoreU32(body.data() + 20, status);
    std::memcpy(body.data() + 24, text.data(), text.size());
    SealControlMessage(body);
    return body;
}

class CeModel {
public:
    // What the IOP's urgent notice gets back through the polled priority receive.
    enum class UrgentAnswer { Keepalive, OtherCode, OtherKind, Silent };
    struct Notice {
        std::vector<std::uint8_t> body;
        ULONG kind;
        ULONG target;
        ULONG port;
    };

    CeModel() = default;
    CeModel(const CeModel&) = delete;
    CeModel& operator=(const CeModel&) = delete;
    // A model that goes before the world has its timers cancelled (Silence) by the test; the
    // world never runs again once the test body has ended.
    ~CeModel() = default;

    // On a thread of IOP `ownIopId`: registers the ZIC transport's port (CE1, CE2 and, through
    // them, the CE pair) with this model's service table and path control, and (unless the test
    // brings its own, `peerWire` false) an Ethernet port to the peer IOP. With `interrupt`, the
    // ZIC port has that interrupt at its IRQL. Both CEs' firmware powers on, its link to this IOP
    // up; their ready reports come when scripted.
    void Attach(ULONG ownIopId = ELEMENT_ID_IOP1, PKINTERRUPT interrupt = nullptr, bool peerWire = true) {
        port_ = static_cast<int>(ownIopId) - 16;
        for (int c = 1; c <= 2; ++c) {
            Ce& ce = ces_[c - 1];
            ce.model = this;
            ce.node = static_cast<ULONG>(c);
            ce.firmware = std::make_unique<cemodel::Firmware>(c, ce.settings, ce);
            ce.firmware->PowerOn();
            ce.muted = true;
            ce.firmware->LinkUp(port_);
            ce.muted = false;
        }
        table.SyserrPending = SyserrPending;
        table.PolledPriorityReceive = PolledPriorityReceive;
        table.CommandBufferSend4 = CommandBufferSend4;
        TransportRegistration zic{};
        zic.transportKind = TRANSPORT_KIND_ZIC;
        zic.routingFlags = TRANSPORT_ROUTES_CE_NODES;
        zic.version.elementId = ownIopId;
        zic.version.componentId = 38;
        zic.version.version = VersionStamp::Product(4, 0, 1);
        zic.send = Send;
        zic.pathState = PathState;
        zic.pathControl = PathControl;
        TransportPortInfo& port = zic.ports[0];
        port.portKind = TRANSPORT_KIND_ZIC;
        port.adapterContext = this;
        port.portRole = PORT_ROLE_CES;
        port.nodes[0] = ELEMENT_ID_CE1;
        port.nodes[1] = ELEMENT_ID_CE2;
        port.serviceTable = &table;
        port.configuredIopId = ownIopId;
        if (interrupt != nullptr) {
            port.interrupt = interrupt;
            port.irql = interrupt->Irql;
        }
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&zic), STATUS_SUCCESS);
        if (!peerWire) return;
        const ULONG peer = ownIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
        TransportRegistration etxRecord = WireRecord(TRANSPORT_KIND_ETHERNET, 259, etx, PORT_ROLE_IOPS, {peer});
        etxRecord.version.elementId = ownIopId;
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&etxRecord), STATUS_SUCCESS);
    }

    // ---- Scripted traffic: each arrives `afterMs` from now ----

    void Send(ULONG node, ULONG kind, std::vector<std::uint8_t> body, ULONG afterMs = 0, ULONG periodMs = 0) {
        Arm(Schedule(node, kind, std::move(body), afterMs, periodMs), afterMs, periodMs);
    }
    // The CE's link to this IOP comes up again: its firmware sends its ready report (code 26,
    // 364 bytes, the ready record of its settings with `version` as the report version).
    void SendReady(ULONG ce, ULONG afterMs = 0, ULONG version = 2) {
        Pending& p = Schedule(ce, PACKET_KIND_CE_CONTROL, {}, afterMs, 0);
        p.firmwareStep = FirmwareStep::Ready;
        p.version = version;
        Arm(p, afterMs, 0);
    }
    // The firmware's keep-alive while it waits to be booted (code 47).
    void SendKeepalive(ULONG ce, ULONG afterMs = 0) {
        Pending& p = Schedule(ce, PACKET_KIND_CE_CONTROL, {}, afterMs, 0);
        p.firmwareStep = FirmwareStep::Keepalive;
        Arm(p, afterMs, 0);
    }
    // Keep-alives every `periodMs`, as the firmware of a CE waiting to be booted sends them,
    // until Silence.
    void StartKeepalives(ULONG ce, ULONG periodMs) {
        Pending& p = Schedule(ce, PACKET_KIND_CE_CONTROL, {}, periodMs, periodMs);
        p.firmwareStep = FirmwareStep::Keepalive;
        Arm(p, periodMs, periodMs);
    }
    // The ready report CE `ce`'s firmware sends with report version `version`, for scripts that
    // hand it over themselves.
    std::vector<std::uint8_t> ReadyBody(ULONG ce, ULONG version = 2) {
        ces_[ce - 1].settings.readyVersion = version;
        return ces_[ce - 1].firmware->ReadyBody();
    }
    // CE `ce`'s firmware (1 or 2), and the settings it runs with.
    cemodel::Firmware& Firmware(ULONG ce) { return *ces_[ce - 1].firmware; }
    cemodel::Settings& FirmwareSettings(ULONG ce) { return ces_[ce - 1].settings; }
    // Traffic of the running CE pair (node 5) every `periodMs` until Silence: the transport counts
    // each message; the SCP releases them (code 29).
    void StartPairTraffic(ULONG periodMs) {
        Send(ELEMENT_ID_ACTIVE_CES, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_MEMORY_SWEEP, {}), periodMs, periodMs);
    }
    // Stops everything still to come.
    void Silence() {
        for (Pending& p : pending_) {
            if (p.armed) KeCancelTimer(&p.timer);
            p.armed = false;
        }
    }

    // ---- What the transport answers, and what it was given ----

    ZicxServiceTable table;
    Wire etx;
    UrgentAnswer urgentAnswer = UrgentAnswer::Keepalive;
    ULONG urgentAnswerAfterMs = 5;
    NTSTATUS portSendAnswer[2] = {STATUS_SUCCESS, STATUS_SUCCESS};  // command-buffer send, ports 1 and 2
    bool adapterFault = false;
    std::vector<Notice> notices;
    NTSTATUS pathAnswer = STATUS_SUCCESS;
    std::vector<std::pair<ULONG, ULONG>> pathCommands;  // node, command
    ULONG delivered = 0;
    // The firmware's own answers to what the IOP sends (an offer's acceptance, ...) reach the IOP
    // 1 ms later, as over a link; otherwise the test scripts them.
    bool firmwareAnswers = false;
    // A path to CE1 or CE2 that went down at this instant: the send path refuses with this status.
    NTSTATUS sendRefusal[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
    // What the IOP sent to CE1 and CE2 through the transport's send path.
    struct Received {
        ULONG node;
        ULONG kind;
        UCHAR client;
        ULONG flags;
        std::vector<std::uint8_t> body;
        bool headerSealed;  // its packet header's checksum holds
    };
    std::vector<Received> received;
    // The lines CE `ce`'s firmware wrote to its debug log.
    const std::vector<std::string>& DebugLog(ULONG ce) const { return ces_[ce - 1].log; }

private:
    enum class FirmwareStep { None, Ready, Keepalive };
    struct Pending {
        CeModel* model = nullptr;
        ULONG node = 0;
        ULONG kind = 0;
        std::vector<std::uint8_t> body;
        FirmwareStep firmwareStep = FirmwareStep::None;
        ULONG version = 0;
        bool periodic = false;
        bool armed = false;
        KTIMER timer{};
        KDPC dpc{};
    };
    // One CE's firmware, whose link to this IOP the harness stands for: what it transmits is
    // delivered at once (it transmits from the harness's DPC).
    struct Ce final : cemodel::Host {
        CeModel* model = nullptr;
        ULONG node = 0;
        cemodel::Settings settings;
        std::unique_ptr<cemodel::Firmware> firmware;
        bool muted = false;
        std::vector<std::string> log;
        sim::TimeNs Now() override { return static_cast<sim::TimeNs>(KeQueryInterruptTime()) * 100; }
        void Transmit(const cemodel::Outgoing& m) override {
            if (!muted) {
                model->DeliverNow(node, m.kind, m.body);
            } else if (model->firmwareAnswers) {
                model->Send(node, m.kind, m.body, 1);
            }
        }
        void ResetCard() override {}
        void Log(const std::string& line) override { log.push_back(line); }
        void Note(const std::string&) override {}
        sim::PhysicalMemory& Memory() override { return memory; }
        void ClearMemory() override { memory.Clear(0, cemodel::kMemoryBytes); }
        sim::PhysicalMemory memory{sim::PhysicalMemory::kSmallestBytes};
    };

    Pending& Schedule(ULONG node, ULONG kind, std::vector<std::uint8_t> body, ULONG, ULONG periodMs) {
        Pending& p = pending_.emplace_back();
        p.model = this;
        p.node = node;
        p.kind = kind;
        p.body = std::move(body);
        p.periodic = periodMs != 0;
        return p;
    }
    static void Arm(Pending& p, ULONG afterMs, ULONG periodMs) {
        KeInitializeTimer(&p.timer);
        KeInitializeDpc(&p.dpc, Deliver, &p);
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(afterMs) * 10'000 - 1;
        p.armed = true;
        KeSetTimerEx(&p.timer, due, static_cast<LONG>(periodMs), &p.dpc);
    }
    struct Answer {
        ULONGLONG at;  // interrupt time, 100 ns
        ULONG source;
        ULONG kind;
        std::vector<std::uint8_t> body;
    };

    static CeModel& Of(PVOID context) { return *static_cast<CeModel*>(context); }

    // The transport's receive path: the message in a pool packet, handed to the monitor.
    static void Deliver(KDPC*, PVOID context, PVOID, PVOID) {
        auto& p = *static_cast<Pending*>(context);
        if (!p.periodic) p.armed = false;
        CeModel& m = *p.model;
        if (p.firmwareStep != FirmwareStep::None && p.node >= 1 && p.node <= 2) {
            Ce& ce = m.ces_[p.node - 1];
            if (p.firmwareStep == FirmwareStep::Ready) {
                ce.settings.readyVersion = p.version;
                ce.firmware->LinkDown(m.port_);
                ce.firmware->LinkUp(m.port_);
            } else {
                ce.firmware->Keepalive(m.port_);
            }
            return;
        }
        m.DeliverNow(p.node, p.kind, p.body);
    }
    void DeliverNow(ULONG node, ULONG kind, const std::vector<std::uint8_t>& body) {
        const auto bytes = static_cast<ULONG>(body.size());
        IopPacketDescriptor* packet = VlxIopx_AllocatePacketResources(bytes, 0);
        if (packet == nullptr) return;
        // Whatever lies past the body in the receive buffer is not the CE's to say: fill it with
        // noise, so that a reader that overruns the body shows.
        std::memset(packet->data1.buffer, 'Z', packet->data1.lengthBytes);
        std::memcpy(packet->data1.buffer, body.data(), bytes);
        packet->header.kind = kind;
        packet->header.length = bytes;
        packet->header.xrn.destinationClientId = CLIENT_ID_SCP;
        packet->header.xrn.sourceClientId = 27;
        packet->node = node;
        if (node == ELEMENT_ID_ACTIVE_CES) table.comparedMessages = table.comparedMessages + 1;
        ++delivered;
        VlxIopx_ReceivePacket(this, packet);
    }

    // The transport's send path: a message to CE1 or CE2 reaches that CE's firmware (its debug log
    // shows it) and completes; the CE pair as one node has no link here.
    static NTSTATUS Send(PVOID context, IopPacketDescriptor* packet) {
        CeModel& m = Of(context);
        if (packet->node < 1 || packet->node > 2 || packet->data1.buffer == nullptr) return STATUS_VLX_IOPX_PATH_DOWN;
        if (!NT_SUCCESS(m.sendRefusal[packet->node - 1])) return m.sendRefusal[packet->node - 1];
        const ULONG length = packet->header.length <= packet->data1.lengthBytes ? packet->header.length : 0;
        Ce& ce = m.ces_[packet->node - 1];
        ce.muted = true;  // what it answers is scripted by the test, or comes later (firmwareAnswers)
        ce.firmware->Receive(m.port_, packet->header.kind, static_cast<const std::uint8_t*>(packet->data1.buffer), length);
        ce.muted = false;
        m.received.push_back(Received{packet->node, packet->header.kind, packet->header.xrn.destinationClientId,
                                      packet->flags,
                                      std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(packet->data1.buffer),
                                                                static_cast<const std::uint8_t*>(packet->data1.buffer) + length),
                                      packet->header.HeaderChecksumValid()});
        VlxIopx_SendComplete(context, packet);
        return STATUS_SUCCESS;
    }
    static void PathState(PVOID, PathStatePair* pairs) {
        pairs[0] = PathStatePair{ELEMENT_ID_CE1, PATH_STATE_ONLINE};
        pairs[1] = PathStatePair{ELEMENT_ID_CE2, PATH_STATE_ONLINE};
    }
    static NTSTATUS PathControl(PVOID context, ULONG node, ULONG command) {
        CeModel& m = Of(context);
        m.pathCommands.emplace_back(node, command);
        return m.pathAnswer;
    }

    static BOOLEAN SyserrPending(PVOID context) { return Of(context).adapterFault ? TRUE : FALSE; }

    static NTSTATUS CommandBufferSend4(PVOID context, const void* data, ULONG length, ULONG kind, ULONG target,
                                       ULONG portFlags) {
        CeModel& m = Of(context);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        m.notices.push_back(Notice{std::vector<std::uint8_t>(bytes, bytes + length), kind, target, portFlags});
        const NTSTATUS answer = m.portSendAnswer[target == 0x2 ? 1 : 0];
        if (!NT_SUCCESS(answer)) return answer;
        const ULONGLONG at = KeQueryInterruptTime() + static_cast<ULONGLONG>(m.urgentAnswerAfterMs) * 10'000;
        switch (m.urgentAnswer) {
            case UrgentAnswer::Keepalive:
                m.answers_.push_back(Answer{at, ELEMENT_ID_ACTIVE_CES, PACKET_KIND_IOP_CONTROL, CeBody(47, {})});
                break;
            case UrgentAnswer::OtherCode:
                m.answers_.push_back(Answer{at, ELEMENT_ID_ACTIVE_CES, PACKET_KIND_IOP_CONTROL, CeBody(48, {1})});
                break;
            case UrgentAnswer::OtherKind:
                m.answers_.push_back(Answer{at, ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, CeBody(47, {})});
                break;
            case UrgentAnswer::Silent: break;
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS PolledPriorityReceive(PVOID context, PVOID buffer, ULONG length, PULONG outLength,
                                          PULONG outSource, PULONG outKind, PBOOLEAN outSyserrPending) {
        CeModel& m = Of(context);
        *outSyserrPending = m.adapterFault ? TRUE : FALSE;
        if (m.adapterFault || m.answers_.empty() || KeQueryInterruptTime() < m.answers_.front().at) {
            return STATUS_VLX_NOTHING_PENDING;
        }
        const Answer a = m.answers_.front();
        m.answers_.pop_front();
        if (a.body.size() > length) return STATUS_VLX_BUFFER_TOO_SMALL;
        std::memcpy(buffer, a.body.data(), a.body.size());
        *outLength = static_cast<ULONG>(a.body.size());
        *outSource = a.source;
        *outKind = a.kind;
        return STATUS_SUCCESS;
    }

    std::list<Pending> pending_;
    std::deque<Answer> answers_;
    Ce ces_[2];
    int port_ = 1;
};

// IOP1 booted alone with the CEs' models on its ZIC port; `On` runs a step on it and lets the
// world go on, the models falling silent afterwards.
class CeModelIopFixture : public MonFixture {
protected:
    sim::Machine& Start(const std::function<void(platform::Registry&)>& edit = nullptr) {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, edit);
        OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
        return *iop_;
    }
    void On(const std::function<void()>& body, ULONG seconds = 1) {
        OnIop(*iop_, [this, body] {
            body();
            model_.Silence();
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
    }
    CeModel model_;
    sim::Machine* iop_ = nullptr;
};

}  // namespace montest
