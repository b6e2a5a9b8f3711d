/*
 * Sleeps in short naps and checks between them whether a stop was requested. pause_for does the
 * sleeping, wait_until repeats it around a readiness test, and both see stops through one atomic
 * function pointer that set_wait_stop_source installs.
 */
#include "support/wait.h"

#include <atomic>

#include "support/env.h"

namespace {

// Longest nap between two looks at the stops.
constexpr double kLongestNap = 1.0;

std::atomic<unsigned (*)()> stop_source(nullptr);

}  // namespace

void set_wait_stop_source(unsigned (*source)()) {
  stop_source.store(source, std::memory_order_release);
}

unsigned wait_stops_requested() {
  unsigned (*source)() = stop_source.load(std::memory_order_acquire);
  return source ? source() & kEveryStop : 0;
}

unsigned stops_not_yet_requested() { return kEveryStop & ~wait_stops_requested(); }

WaitEnd pause_for(double seconds, unsigned honoured) { return pause_for(env(), seconds, honoured); }

WaitEnd pause_for(Env& e, double seconds, unsigned honoured) {
  // Without a stop to look for, the pause is one sleep.
  const bool watched = honoured != 0 && stop_source.load(std::memory_order_acquire) != nullptr;
  if (!watched) {
    e.sleep(seconds);
    return WaitEnd::kTimedOut;
  }
  if (wait_stops_requested() & honoured) return WaitEnd::kStopped;
  // A fixed target keeps the time spent between naps from adding up: 2.5 seconds are slept as
  // about 1, 1 and 0.5.
  const double target = e.now() + seconds;
  double left = seconds;
  do {
    e.sleep(left > kLongestNap ? kLongestNap : left);
    if (wait_stops_requested() & honoured) return WaitEnd::kStopped;
    left = target - e.now();
  } while (left > 0.01);
  return WaitEnd::kTimedOut;
}

WaitEnd wait_until(double limit, double interval, const std::function<bool()>& ready,
                   unsigned honoured) {
  const double deadline = env().now() + limit;
  for (;;) {
    if (ready()) return WaitEnd::kReady;
    if (pause_for(interval, honoured) == WaitEnd::kStopped) return WaitEnd::kStopped;
    // Checked after the pause: with limit 5 and interval 2, ready is asked at about 0, 2 and 4
    // seconds, and the wait times out at about 6.
    if (env().now() >= deadline) return WaitEnd::kTimedOut;
  }
}

unsigned first_stop(unsigned stops) {
  if (stops & kStopAbort) return kStopAbort;
  if (stops & kStopClientLost) return kStopClientLost;
  return stops & kStopQuit;
}
