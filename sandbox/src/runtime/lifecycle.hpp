// Where a plugin runtime stands in its plugin's life, as one value with named transitions. The
// runtime asks it what may happen now (whether a render commits, whether a change is announced,
// when the next deadline falls) instead of keeping flags of its own.
//
//   fresh ──loaded──▶ running ──unloaded(for_reload)──▶ awaiting_reload ──reloaded──▶ releasing
//                       ▲                                     │                          │
//                       └────────────loaded (the reload failed)┘◀───────────released──────┘
//   running, releasing ──unloaded(for_good)──▶ unloaded          any phase ──stopped──▶ stopped
//
// A load made while code is loaded unloads it for a reload first. Beside the phase it keeps the
// render wait: after an agent event renders wait a moment, so that a burst of events costs one flush.
#pragma once
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace tandril {

class Lifecycle {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the old code's release waits for the new code to settle after a reload.
  static constexpr auto kReleaseWait = std::chrono::seconds(1);
  // How long renders wait after the first agent event of a burst.
  static constexpr auto kRenderWait = std::chrono::milliseconds(30);

  enum class Phase {
    fresh,            // created; the first load has not answered yet
    running,          // a plugin's code is loaded
    awaiting_reload,  // unloaded to make way for new code in the same runtime
    releasing,        // new code runs; the old code's release waits for it to settle, up to a deadline
    unloaded,         // unloaded for good
    stopped,          // stopped for good on its own
  };

  Phase phase() const { return phase_; }
  const std::optional<RuntimeStop>& stop() const { return stop_; }
  bool stopped() const { return phase_ == Phase::stopped; }
  // Whether a plugin's code is loaded, so that a new load must unload it first.
  bool has_code() const { return phase_ == Phase::running || phase_ == Phase::releasing; }
  bool reloading() const { return phase_ == Phase::awaiting_reload; }
  bool releasing() const { return phase_ == Phase::releasing; }
  // While the old code's release waits, renders are drawn but not committed and lists are held back.
  bool commits_renders() const { return phase_ != Phase::releasing; }
  bool announces_lists() const { return phase_ != Phase::releasing && phase_ != Phase::stopped; }
  // Tools and agents registered during the first load reach the kernel through the loaded frame.
  bool announces_registrations() const { return phase_ != Phase::fresh && phase_ != Phase::stopped; }

  bool release_due(Clock::time_point now) const { return release_deadline_ && now >= *release_deadline_; }
  bool render_due(Clock::time_point now) const { return render_wait_ && now >= *render_wait_; }
  std::optional<Clock::time_point> next_deadline() const {
    if (!release_deadline_) return render_wait_;
    if (!render_wait_) return release_deadline_;
    return std::min(*release_deadline_, *render_wait_);
  }

  // A load has answered. A reload that succeeded waits in `releasing` instead (see `reloaded`).
  void loaded() {
    if (phase_ == Phase::fresh || phase_ == Phase::awaiting_reload || phase_ == Phase::unloaded) {
      phase_ = Phase::running;
    }
  }
  // The new code of a reload is in: the old code's release waits for it to settle.
  void reloaded(Clock::time_point now) {
    if (phase_ != Phase::awaiting_reload) return;
    phase_ = Phase::releasing;
    release_deadline_ = now + kReleaseWait;
  }
  // The old code was released (the new code settled, the deadline passed, or the reload failed).
  void released() {
    if (phase_ == Phase::releasing || phase_ == Phase::awaiting_reload) phase_ = Phase::running;
    release_deadline_.reset();
  }
  void unloaded(Unloading unloading) {
    clear_deadlines();
    if (phase_ == Phase::stopped) return;
    phase_ = unloading == Unloading::for_reload ? Phase::awaiting_reload : Phase::unloaded;
  }
  // Replaces any earlier stop: the last reason is the one reported.
  void stopped(RuntimeStop stop) {
    clear_deadlines();
    phase_ = Phase::stopped;
    stop_ = std::move(stop);
  }

  // An agent event: renders wait, and a wait already set is not moved.
  void hold_renders(Clock::time_point now) {
    if (phase_ != Phase::stopped && !render_wait_) render_wait_ = now + kRenderWait;
  }
  void renders_flushed() { render_wait_.reset(); }

 private:
  void clear_deadlines() {
    release_deadline_.reset();
    render_wait_.reset();
  }

  Phase phase_ = Phase::fresh;
  std::optional<RuntimeStop> stop_;
  std::optional<Clock::time_point> release_deadline_;  // set in `releasing` only
  std::optional<Clock::time_point> render_wait_;
};

}  // namespace tandril
