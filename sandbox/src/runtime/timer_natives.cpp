// __timer_set, __timer_clear and __now: the deadlines the runtime fires at its ticks, and the clock
// the glue's `performance.now` reads.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/natives.hpp"

namespace tandril {

namespace {

NativeState& state_of(void* opaque) { return *static_cast<NativeState*>(opaque); }

// About 31.7 years: far enough to mean never, near enough that the deadline cannot overflow.
constexpr double kLongestDelayMs = 1e12;

JSValue timer_set(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  natives::Arguments read(context, argc, argv);
  auto id = read.id("id");
  auto ms = read.number("ms");
  if (read.failed()) return JS_EXCEPTION;
  // The glue never passes NaN; should it, the timer is simply due at once.
  const double delay = std::isnan(*ms) ? 0 : std::clamp(*ms, 0.0, kLongestDelayMs);
  const auto deadline = TimerTable::Clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::duration<double>(delay / 1000));
  state_of(opaque).timers.arm(*id, deadline);
  return JS_UNDEFINED;
}

JSValue timer_clear(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  natives::Arguments read(context, argc, argv);
  auto id = read.id("id");
  if (read.failed()) return JS_EXCEPTION;
  state_of(opaque).timers.disarm(*id);
  return JS_UNDEFINED;
}

JSValue now(JSContext* context, JSValueConst, int, JSValueConst*, int, void* opaque) {
  const auto elapsed = std::chrono::steady_clock::now() - state_of(opaque).start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return JS_NewFloat64(context,
                       (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000);
}

}  // namespace

std::expected<void, std::string> bind_timer_natives(JSContext* context, NativeState& state) {
  static constexpr natives::StatefulNative kNatives[] = {
      {native_names::timer_set, natives::guarded<timer_set>, 2},
      {native_names::timer_clear, natives::guarded<timer_clear>, 1},
      {native_names::now, natives::guarded<now>, 0},
  };
  return natives::define_stateful(context, state, kNatives);
}

}  // namespace tandril
