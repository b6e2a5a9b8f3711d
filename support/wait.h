// The one way the program waits. A pause, a retry's back-off and a wait for
// something to become ready all go through here: the time is the installed
// Env's (support/env.h), the pause is slept in naps of at most one second,
// and after each nap the wait asks whether the job is to stop (the client
// asked to quit or to abort, or the client is gone). A wait that honours the
// stop requested ends then, within about a second, and its caller takes the
// job's normal reaction to it. Main thread (the stop source is read from any).
#ifndef GK_SUPPORT_WAIT_H
#define GK_SUPPORT_WAIT_H

#include <functional>

class Env;

// Why the job is to stop: a set of these bits.
enum WaitStop : unsigned {
  kStopQuit = 1u,        // the client asked the job to quit
  kStopAbort = 2u,       // the client asked the job to abort
  kStopClientLost = 4u,  // the client is gone
};
constexpr unsigned kEveryStop = kStopQuit | kStopAbort | kStopClientLost;

// Installs the source of the stops requested now: a function giving the set
// of WaitStop bits. The runtime installs its own when it starts; nullptr (the
// state before) stops no wait.
void set_wait_stop_source(unsigned (*source)());
// The stops requested now (0: none).
unsigned wait_stops_requested();
// The stops not requested yet: what a wait honours that is itself part of the
// reaction to a stop (its command retries, the clean-up's file operations),
// so that the stop being acted on does not cut it, while a later one does.
unsigned stops_not_yet_requested();

// How a wait ended.
enum class WaitEnd {
  kReady,     // the awaited condition holds
  kTimedOut,  // the time ran out (a plain pause: it ran its whole length)
  kStopped,   // a stop among the honoured ones is requested
};

// Pauses `seconds` as measured by env().now(), in naps of at most one second:
// kTimedOut when it ran its length; kStopped at once when a stop among
// `honoured` is already requested, else after the nap in which one is.
// 0 honoured stops (or no stop source): one plain sleep that nothing ends early.
WaitEnd pause_for(double seconds, unsigned honoured = kEveryStop);
// The same, measured and slept on `clock`.
WaitEnd pause_for(Env& clock, double seconds, unsigned honoured = kEveryStop);

// Asks `ready` at once and then after each pause of `interval` seconds, while
// less than `limit` seconds have passed since the wait began: kReady when it
// answers true, kTimedOut when a pause ends at or beyond the limit (ready is
// not asked again then), kStopped as pause_for (ready is asked no more).
WaitEnd wait_until(double limit, double interval, const std::function<bool()>& ready,
                   unsigned honoured = kEveryStop);

// The stop that a caller reacts to among `stops`: an abort before a loss of
// the client before a quit (0 when none).
unsigned first_stop(unsigned stops);

#endif  // GK_SUPPORT_WAIT_H
