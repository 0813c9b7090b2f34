// The CE transport's traffic as the CE model sends it, besides the firmware's own messages: the
// CE pair's compared stream (or one CE's own), whose transactions spend the credits the CE holds
// per class and size and ask for more when none fits, with every Nth of them discardable; and
// priority messages. Damage told by the settings (StreamFault, PriorityFault) is made here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/cemodel/receive.h"
#include "sim/cemodel/settings.h"
#include "sim/core/world.h"

namespace cemodel {

class Host;

// Credit classes in the order of the IOPs' credit tables, and their three buffer sizes.
constexpr int kCreditClasses = 3;  // SCSI, Ethernet, general
constexpr int kCreditSizes = 3;    // small, medium, large (size selectors 1-3)
// The class of a packet's source client: 13 SCSI, 11 Ethernet, any other general.
int CreditClassOf(ULONG sourceClient);
// An uncredited message carries at most this many body bytes.
constexpr ULONG kUncreditedBodyBytes = 512;

class Traffic {
public:
    Traffic(const Settings& settings, Host& host) : settings_(settings), host_(host) {}
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // Power-on: the credits of the settings at every IOP, nothing sent yet.
    void PowerOn();
    // Credits are held per IOP (port p leads to IOP p), as the buffers they stand for are that
    // IOP's. Credits given to the CE by IOP `port` (0: by both) are added to those of that class.
    void AddCredits(int creditClass, const std::array<ULONG, kCreditSizes>& perSize) { AddCredits(0, creditClass, perSize); }
    void AddCredits(int port, int creditClass, const std::array<ULONG, kCreditSizes>& perSize);
    // An IOP leaves the CE's set: the credits it gave are void.
    void ClearCredits(int port) { credits_.at(port - 1) = {}; }
    ULONG Credits(int creditClass, int size) const { return Credits(1, creditClass, size); }
    ULONG Credits(int port, int creditClass, int size) const { return credits_.at(port - 1).at(creditClass).at(size); }
    // Whether the CE has been given credits since power-on (the data workload waits for them).
    bool HoldsCredits() const { return given_; }
    // A synchronisation's copy of the running CE's memory: this CE holds from now on the credits
    // the partner holds, at each IOP, and the ports its compared messages leave by, so that the
    // pair spends alike (pairing.cpp).
    void TakeOver(const Traffic& partner);
    // The ports a compared message leaves by (bit 0 port 1): a credited one spends a credit of
    // each. Both until told.
    void SetPortsUp(unsigned mask) { portsUp_ = mask; }
    // A message of the IOPs the CE's transport takes itself: the credits a transaction of the
    // pair carries, and the IOPs' transport control messages (kind 9; subtype 5 gives credits).
    // True when the message was the transport's (the firmware does not see it).
    bool Take(int port, const Incoming& message);
    // The data workload's slot `slot` (from 1) through `port` (0: none up): one credited
    // transaction of each class, the sizes in turn.
    void DataSlot(std::uint64_t slot, int port);

    // The stream's message of interval `slot` (from 1), through `port` (0: no port is up, and
    // nothing leaves). It is made, and its credit spent, whether or not it can leave, so that
    // twin CEs choose alike.
    void StreamSlot(std::uint64_t slot, int port, bool alone);
    // Priority messages: when the next is due (0: none), and sending those due.
    sim::TimeNs PriorityDue(sim::TimeNs now) const;
    void PriorityTick(sim::TimeNs now, const bool (&linkUp)[2]);

    // What the stream and the priority messages have made (the stream's also while no port is
    // up, when nothing leaves), for the tests.
    struct Counts {
        std::uint64_t credited = 0, uncredited = 0, discardable = 0, creditRequests = 0, priority = 0;
        std::uint64_t data = 0, creditMessages = 0, piggyBacked = 0;
        // The data workload's answers taken, by the IOP that sent them (port 1, port 2).
        std::uint64_t answered[2] = {0, 0};
    };
    const Counts& counts() const { return counts_; }

private:
    // The size selector (1-3) of a body of `bodyBytes` in class `c`, its credit spent; 0 when
    // the CE holds no credit of a size that fits.
    ULONG SpendCredit(int c, ULONG bodyBytes);
    void CreditRequest(std::uint64_t slot, ULONG sequence, int port, bool alone, ULONG source, bool priority);

    const Settings& settings_;
    Host& host_;
    std::array<std::array<std::array<ULONG, kCreditSizes>, kCreditClasses>, 2> credits_{};
    unsigned portsUp_ = 3;
    bool given_ = false;
    sim::TimeNs nextPriority_ = 0;
    Counts counts_;
    std::vector<std::uint8_t> dataBody_;  // the data workload's body buffer, kept from message to message
};

}  // namespace cemodel
