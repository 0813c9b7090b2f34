// What the world charges, in virtual time, for the work of a processor. Every platform call costs
// its processor a little time, so that a loop that polls through the platform sees time move and
// the other processors and machines run while it does.
#pragma once

#include <cstdint>

namespace sim::cost {

using Ns = std::uint64_t;

// An ordinary kernel or HAL call (waits, events, DPC queueing, IRQL changes, spin locks).
constexpr Ns kCall = 20;
// A read of time, of the tick count, of a counter or of a device register.
constexpr Ns kRead = 100;
// Taking an interrupt or starting a DPC on a processor.
constexpr Ns kDispatch = 50;
// One probe of a contended spin lock.
constexpr Ns kSpinProbe = 100;
// How far a busy-waiting processor may run ahead of the next action another processor can take:
// the most by which an interrupt or DPC from elsewhere can reach a busy-waiting processor late.
constexpr Ns kStallLookahead = 1000;
// How far one machine's processor may run ahead of another machine's before it gives way: less
// than the shortest cable latency, so nothing sent reaches a machine in its past, and long enough
// that busy machines do not change places at every platform call.
constexpr Ns kMachineLookahead = 1000;
// The smallest step of a busy wait, when another processor is level with it.
constexpr Ns kStallMinStep = 10;

}  // namespace sim::cost
