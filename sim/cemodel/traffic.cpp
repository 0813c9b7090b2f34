#include "sim/cemodel/traffic.h"

#include <cstdlib>

#include "include/ids.h"
#include "include/packet_header.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace cemodel {

namespace {

constexpr ULONG kSubtypeCreditRequest = 4;
constexpr std::size_t kCreditRequestBytes = 9;

// The body bytes an IOP counts for a message: what follows the headers, in whole words.
ULONG BodyBytes(ULONG bytes) { return (bytes + 3) & ~3u; }

ULONG Sequence(std::uint64_t number) { return static_cast<ULONG>((number - 1) % 0xFFFFFFFFull) + 1; }

bool KindFault(const std::string& fault, ULONG& kind) {
    if (fault.rfind("kind-", 0) != 0) return false;
    kind = static_cast<ULONG>(std::strtoul(fault.c_str() + 5, nullptr, 0));
    return true;
}

}  // namespace

int CreditClassOf(ULONG sourceClient) {
    if (sourceClient == CLIENT_ID_SCSI_REDIR) return 0;
    if (sourceClient == CLIENT_ID_ETHERNET_REDIR) return 1;
    return 2;
}

void Traffic::PowerOn() {
    credits_ = settings_.credits;
    nextPriority_ = 0;
}

void Traffic::AddCredits(int creditClass, const std::array<ULONG, kCreditSizes>& perSize) {
    if (creditClass < 0 || creditClass >= kCreditClasses) return;
    for (int s = 0; s < kCreditSizes; ++s) {
        ULONG& held = credits_[static_cast<std::size_t>(creditClass)][static_cast<std::size_t>(s)];
        const ULONG add = perSize[static_cast<std::size_t>(s)];
        held = held > 0xFFFFFFFFu - add ? 0xFFFFFFFFu : held + add;
    }
}

ULONG Traffic::SpendCredit(int c, ULONG bodyBytes) {
    auto& held = credits_[static_cast<std::size_t>(c)];
    const auto& sizes = settings_.creditSizes[static_cast<std::size_t>(c)];
    for (std::size_t s = 0; s < kCreditSizes; ++s) {
        if (held[s] == 0 || bodyBytes > sizes[s]) continue;
        --held[s];
        return static_cast<ULONG>(s + 1);
    }
    return 0;
}

void Traffic::StreamSlot(std::uint64_t slot, int port, bool alone) {
    const std::string& fault = settings_.streamFault;
    std::uint64_t number = slot;
    if (fault == "skip") number = slot + 1;
    if (fault == "repeat" && slot > 1) number = slot - 1;
    const ULONG sequence = Sequence(number);
    const int c = CreditClassOf(settings_.streamSource);
    ULONG data1 = settings_.streamBytes;
    ULONG flags = 0;
    ULONG selector = 0;
    const bool discardable = !alone && settings_.streamDiscardEvery != 0 && slot % settings_.streamDiscardEvery == 0;
    if (fault == "too-large") {
        // The small size's selector on a body past its buffers.
        selector = 1;
        data1 = settings_.creditSizes[static_cast<std::size_t>(c)][0] + 64;
    } else if (fault == "no-credit") {
        selector = 1;
    } else if (discardable) {
        flags |= 0x2;
    } else if (!alone) {
        selector = SpendCredit(c, BodyBytes(data1));
        if (selector == 0 && BodyBytes(data1) > kUncreditedBodyBytes) {
            // No credit fits: the slot asks the IOPs for credits of the class instead.
            CreditRequest(slot, sequence, port, alone);
            return;
        }
    }
    flags |= selector << 2;
    if (discardable) ++counts_.discardable;
    else if (selector != 0) ++counts_.credited;
    else ++counts_.uncredited;

    Outgoing m;
    m.badHeader = fault == "bad-header";
    m.badBody = fault == "bad-body";
    m.longHeader = fault == "long-header";
    m.port = port;
    m.kind = PACKET_KIND_TRANSACTION;
    ULONG kind = 0;
    if (KindFault(fault, kind)) m.kind = kind;
    m.sourceClient = static_cast<UCHAR>(settings_.streamSource);
    m.compared = !alone;
    m.destinationClient = static_cast<UCHAR>(settings_.streamClient);
    m.sequence = sequence;
    m.controlFlags = flags;
    if (fault == "wrong-nibble") m.nibble = 1;
    if (fault == "wrong-command") m.command = 7;
    if (fault == "short") data1 = 0;  // a transaction of fewer bytes than its two headers
    const std::size_t headerBytes = fault == "short" ? 8 : TransactionHeader::kSize;
    m.body.assign(headerBytes + data1, 0);
    if (fault != "short") {
        // The lengths of the TransactionHeader; "bad-lengths" claims more than the body holds.
        wire::StoreU32(m.body.data() + 12, fault == "bad-lengths" ? data1 + 8 : data1);
    }
    for (ULONG i = 0; i < data1; ++i) m.body[headerBytes + i] = static_cast<std::uint8_t>(sequence + i);
    if (port == 0) return;
    if (fault != "none") host_.Log("tx stream sequence=" + std::to_string(sequence) + " fault " + fault);
    host_.Transmit(m);
}

// A transport control message of subtype 4 from the CE transport to the IOPs' transport, naming
// the class by its client id; it takes the slot's place in the stream and its number.
void Traffic::CreditRequest(std::uint64_t slot, ULONG sequence, int port, bool alone) {
    ++counts_.creditRequests;
    Outgoing m;
    m.port = port;
    m.kind = PACKET_KIND_TRANSPORT_CONTROL;
    m.sourceClient = CLIENT_ID_CEX_CONTROL;
    m.destinationClient = CLIENT_ID_ZICX;
    m.compared = !alone;
    m.sequence = sequence;
    m.body.assign(kCreditRequestBytes, 0);
    wire::StoreU32(m.body.data() + 4, kSubtypeCreditRequest);
    m.body[8] = static_cast<std::uint8_t>(settings_.streamSource);
    if (port == 0) return;
    host_.Log("tx credit request class=" + std::to_string(settings_.streamSource) + " sequence=" + std::to_string(sequence) +
              " slot=" + std::to_string(slot));
    host_.Transmit(m);
}

sim::TimeNs Traffic::PriorityDue(sim::TimeNs now) const {
    if (settings_.priorityInterval == 0) return 0;
    return nextPriority_ != 0 ? nextPriority_ : now;
}

void Traffic::PriorityTick(sim::TimeNs now, const bool (&linkUp)[2]) {
    const sim::TimeNs interval = settings_.priorityInterval;
    if (interval == 0 || now < nextPriority_) return;
    const std::uint64_t slot = static_cast<std::uint64_t>(now / interval);
    nextPriority_ = static_cast<sim::TimeNs>((slot + 1) * interval);
    if (slot == 0) return;
    const std::string& fault = settings_.priorityFault;
    for (int p = 1; p <= 2; ++p) {
        if (!linkUp[p - 1] || (settings_.priorityPort != 0 && static_cast<ULONG>(p) != settings_.priorityPort)) continue;
        Outgoing m;
        m.priority = true;
        m.port = p;
        m.kind = settings_.priorityKind;
        ULONG kind = 0;
        if (KindFault(fault, kind)) m.kind = kind;
        m.sourceClient = CLIENT_ID_CEX_CONTROL;
        m.destinationClient = static_cast<UCHAR>(settings_.priorityClient);
        m.sequence = Sequence(slot);
        m.badHeader = fault == "bad-header";
        m.longHeader = fault == "long-header";
        m.controlWordOnly = fault == "zero-length";
        m.body.assign(settings_.priorityBytes, 0);
        for (ULONG i = 0; i < settings_.priorityBytes; ++i) m.body[i] = static_cast<std::uint8_t>(slot + i);
        ++counts_.priority;
        if (fault != "none") host_.Log("tx priority port=" + std::to_string(p) + " fault " + fault);
        host_.Transmit(m);
    }
}

}  // namespace cemodel
