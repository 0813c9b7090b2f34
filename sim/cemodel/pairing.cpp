// The two CEs of a pair as a synchronisation leaves them: the running CE's memory, copied into
// the new CE, holds the CE transport's state, so the new CE starts as one of the pair with the
// credits the running CE holds at each IOP. Without that the pair's credited traffic would leave
// the running CE alone (the new CE, holding no credits, sends none) and the IOPs' cards would find
// the twins' messages unmatched.
#include <string>

#include "sim/cemodel/ce_model.h"
#include "sim/cemodel/firmware.h"
#include "sim/cemodel/traffic.h"

namespace cemodel {

void CeModel::Pair(CeModel& a, CeModel& b) {
    a.shared_->partner = b.shared_;
    b.shared_->partner = a.shared_;
}

void Traffic::TakeOver(const Traffic& partner) {
    credits_ = partner.credits_;
    given_ = partner.given_;
    portsUp_ = partner.portsUp_;
}

// Taken when the new CE starts as one of the pair: the copy ended with the running CE held still,
// and from the resume on the two ran alike, so the running CE's state then is the one the copy and
// the lockstep since would have left in the new CE.
void Firmware::TakePartnerState() {
    const Firmware* partner = host_.Partner();
    if (partner == nullptr || partner->phase() != Phase::Running) {
        host_.Log("synch: no running partner to take the transport's state from");
        return;
    }
    traffic_.TakeOver(partner->traffic());
    // The pair's own messages (compared stream, data workload, time of day): the new CE goes on
    // from the running CE's next slot and stream number (the running CE sent none while it was
    // copied), so the twins send the same messages from the start.
    nextStream_ = partner->nextStream_;
    streamSent_ = partner->streamSent_;
    nextData_ = partner->nextData_;
    nextTimeOfDay_ = partner->nextTimeOfDay_;
    std::string held;
    for (int p = 1; p <= kPorts; ++p) {
        held += " iop" + std::to_string(p) + "=";
        for (int c = 0; c < kCreditClasses; ++c) {
            for (int s = 0; s < kCreditSizes; ++s) {
                held += std::to_string(traffic_.Credits(p, c, s)) + (s + 1 < kCreditSizes ? "," : "");
            }
            if (c + 1 < kCreditClasses) held += "/";
        }
    }
    host_.Log("synch: took CE" + std::to_string(partner->ce()) + "'s transport state, credits" + held);
}

}  // namespace cemodel
