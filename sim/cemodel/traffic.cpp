#include "sim/cemodel/traffic.h"

#include <algorithm>
#include <cstdlib>

#include "include/ids.h"
#include "include/packet_header.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "sim/cemodel/firmware.h"

namespace cemodel {

namespace {

constexpr ULONG kSubtypeCreditRequest = 4, kSubtypeCredits = 5;
constexpr UCHAR kDataClient = 41;  // the IOPs' answering client (or the dispatcher, where none is registered)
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
    credits_[0] = credits_[1] = settings_.credits;
    given_ = false;
    for (const auto& c : settings_.credits) {
        for (ULONG n : c) given_ = given_ || n != 0;
    }
    nextPriority_ = 0;
}

void Traffic::AddCredits(int port, int creditClass, const std::array<ULONG, kCreditSizes>& perSize) {
    if (creditClass < 0 || creditClass >= kCreditClasses || port < 0 || port > 2) return;
    for (int p = 1; p <= 2; ++p) {
        if (port != 0 && port != p) continue;
        for (int s = 0; s < kCreditSizes; ++s) {
            ULONG& held = credits_[static_cast<std::size_t>(p - 1)][static_cast<std::size_t>(creditClass)][static_cast<std::size_t>(s)];
            const ULONG add = perSize[static_cast<std::size_t>(s)];
            held = held > 0xFFFFFFFFu - add ? 0xFFFFFFFFu : held + add;
            given_ = given_ || add != 0;
        }
    }
}

// The smallest size that fits and of which every port the message leaves by holds a credit.
ULONG Traffic::SpendCredit(int c, ULONG bodyBytes) {
    const auto& sizes = settings_.creditSizes[static_cast<std::size_t>(c)];
    for (std::size_t s = 0; s < kCreditSizes; ++s) {
        if (bodyBytes > sizes[s]) continue;
        bool held = true;
        for (std::size_t p = 0; p < 2; ++p) {
            if ((portsUp_ >> p & 1) != 0 && credits_[p][static_cast<std::size_t>(c)][s] == 0) held = false;
        }
        if (!held) continue;
        for (std::size_t p = 0; p < 2; ++p) {
            if ((portsUp_ >> p & 1) != 0) --credits_[p][static_cast<std::size_t>(c)][s];
        }
        return static_cast<ULONG>(s + 1);
    }
    return 0;
}

bool Traffic::Take(int port, const Incoming& m) {
    if (port < 1 || port > 2) return false;
    if (m.header.kind == PACKET_KIND_TRANSACTION) {
        // Credits ride on the pair's transactions for the class of the request's source client.
        if (m.credits[0] != 0 || m.credits[1] != 0 || m.credits[2] != 0) {
            ++counts_.piggyBacked;
            AddCredits(port, CreditClassOf(m.header.xrn.sourceClientId), {m.credits[0], m.credits[1], m.credits[2]});
        }
        // The answers to the data workload are the transport's; any other is the firmware's.
        if (m.header.xrn.destinationClientId != kDataClient) return false;
        ++counts_.answered[port - 1];
        return true;
    }
    if (m.header.kind != PACKET_KIND_TRANSPORT_CONTROL) return false;
    if (m.body.size() >= 80 && wire::LoadU32(m.body.data() + 4) == kSubtypeCredits) {
        ++counts_.creditMessages;
        for (int c = 0; c < kCreditClasses; ++c) {
            std::array<ULONG, kCreditSizes> add{};
            for (int s = 0; s < kCreditSizes; ++s) add[static_cast<std::size_t>(s)] = wire::LoadU32(m.body.data() + 8 + c * 24 + 12 + s * 4);
            AddCredits(port, c, add);
        }
    }
    return true;
}

void Traffic::DataSlot(std::uint64_t slot, int port) {
    static constexpr ULONG kSources[kCreditClasses] = {CLIENT_ID_SCSI_REDIR, CLIENT_ID_ETHERNET_REDIR, CLIENT_ID_CE_FIRMWARE};
    for (int c = 0; c < kCreditClasses; ++c) {
        const auto& sizes = settings_.creditSizes[static_cast<std::size_t>(c)];
        // In turn a body for each size: a small one, one just past the small size, one past the medium.
        const std::size_t turn = static_cast<std::size_t>((slot + static_cast<std::uint64_t>(c)) % kCreditSizes);
        ULONG data1 = turn == 0 ? 64 : sizes[turn - 1] - TransactionHeader::kSize + 64;
        data1 = std::min<ULONG>(data1, sizes[kCreditSizes - 1] - TransactionHeader::kSize);
        const ULONG selector = SpendCredit(c, BodyBytes(TransactionHeader::kSize + data1) - TransactionHeader::kSize);
        if (selector == 0) {
            CreditRequest(slot, 0, port, false, kSources[c], false);
            continue;
        }
        ++counts_.data;
        Outgoing m;
        m.port = port;
        m.kind = PACKET_KIND_TRANSACTION;
        m.sourceClient = static_cast<UCHAR>(kSources[c]);
        m.compared = true;
        m.destinationClient = kDataClient;
        m.sequence = 0;  // outside the stream's numbering: its check passes it by
        m.xrnSequence = static_cast<ULONG>(slot * kCreditClasses + static_cast<std::uint64_t>(c));
        m.controlFlags = selector << 2;
        // The kept buffer is all zero between messages: only the bytes a body sets are written,
        // and cleared again once it is sent.
        m.body = std::move(dataBody_);
        m.body.resize(TransactionHeader::kSize + data1);
        wire::StoreU32(m.body.data() + 12, data1);
        for (ULONG i = 0; i < data1; i += 64) m.body[TransactionHeader::kSize + i] = static_cast<std::uint8_t>(slot + i);
        if (port != 0) host_.Transmit(m);
        wire::StoreU32(m.body.data() + 12, 0);
        for (ULONG i = 0; i < data1; i += 64) m.body[TransactionHeader::kSize + i] = 0;
        dataBody_ = std::move(m.body);
    }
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
    if (fault == "priority-request") {
        // The slot's credit request goes as a priority message (which the IOPs refuse).
        CreditRequest(slot, sequence, port, alone, settings_.streamSource, true);
        return;
    }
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
            CreditRequest(slot, sequence, port, alone, settings_.streamSource, false);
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
void Traffic::CreditRequest(std::uint64_t slot, ULONG sequence, int port, bool alone, ULONG source, bool priority) {
    ++counts_.creditRequests;
    Outgoing m;
    m.port = port;
    m.priority = priority;
    m.kind = PACKET_KIND_TRANSPORT_CONTROL;
    m.sourceClient = CLIENT_ID_CEX_CONTROL;
    m.destinationClient = CLIENT_ID_ZICX;
    m.compared = !alone && !priority;
    m.sequence = sequence;
    m.body.assign(kCreditRequestBytes, 0);
    wire::StoreU32(m.body.data() + 4, kSubtypeCreditRequest);
    m.body[8] = static_cast<std::uint8_t>(source);
    if (port == 0) return;
    host_.Log(std::string("tx credit request") + (priority ? " priority" : "") + " class=" + std::to_string(source) +
              " sequence=" + std::to_string(sequence) + " slot=" + std::to_string(slot));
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
