/*
 * Turns a change kind's name into its enum value, keeps the timers' deadlines in two synced
 * containers, and binds each area's natives onto the global object. The argument readers each
 * check for one JavaScript type, leave a TypeError pending on mismatch and otherwise convert the
 * value. Every area's table is defined through define_global, which owns the function value and
 * turns an engine failure into its pending exception's text.
 */
#include "runtime/natives.hpp"

#include "runtime/engine.hpp"

namespace tandril {

// Linear scan of the announcements table: the matching entry's index is cast straight to the enum,
// so the table's order is the enum's order.
std::optional<ChangeKind> change_kind(std::string_view name) {
  for (std::size_t kind = 0; kind < kChangeKinds; ++kind) {
    if (name == kChangeAnnouncements[kind].name) return static_cast<ChangeKind>(kind);
  }
  return std::nullopt;
}

void TimerTable::arm(std::uint64_t id, Clock::time_point deadline) {
  // Disarming first removes the old (deadline, id) pair from order_; without it the map's emplace
  // would keep the old deadline while order_ gained a second pair.
  disarm(id);
  deadlines_.emplace(id, deadline);
  order_.emplace(deadline, id);
}

void TimerTable::disarm(std::uint64_t id) {
  auto found = deadlines_.find(id);
  // An unknown or already fired id is a no-op.
  if (found == deadlines_.end()) return;
  // The stored deadline is needed to rebuild the set's key for erasing.
  order_.erase({found->second, id});
  deadlines_.erase(found);
}

void TimerTable::clear() {
  deadlines_.clear();
  order_.clear();
}

std::optional<TimerTable::Clock::time_point> TimerTable::first_deadline() const {
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::vector<std::uint64_t> TimerTable::take_due(Clock::time_point now) {
  std::vector<std::uint64_t> due;
  // A deadline equal to `now` counts as due. With ids 2 and 1 both at t=5, id 3 at t=9 and now=5,
  // the result is [1, 2] and id 3 stays armed.
  while (!order_.empty() && order_.begin()->first <= now) {
    const std::uint64_t id = order_.begin()->second;
    order_.erase(order_.begin());
    // Each due id leaves both containers, so empty() and first_deadline() agree afterwards.
    deadlines_.erase(id);
    due.push_back(id);
  }
  return due;
}

std::expected<void, std::string> bind_natives(JSContext* context, NativeState& state) {
  // Stops at the first area that fails and returns its error; globals already defined by earlier
  // areas stay on the object.
  if (auto bound = bind_message_natives(context, state); !bound) return bound;
  if (auto bound = bind_timer_natives(context, state); !bound) return bound;
  if (auto bound = bind_text_natives(context); !bound) return bound;
  if (auto bound = bind_clone_natives(context); !bound) return bound;
  if (auto bound = bind_view_natives(context); !bound) return bound;
  if (auto bound = bind_random_natives(context, state); !bound) return bound;
  if (auto bound = bind_url_natives(context); !bound) return bound;
  if (auto bound = bind_intl_natives(context); !bound) return bound;
  if (auto bound = bind_record_natives(context); !bound) return bound;
  return bind_lazy_natives(context);
}

namespace natives {

std::optional<double> number_argument(JSContext* context, JSValueConst value, const char* what) {
  if (!JS_IsNumber(value)) {
    JS_ThrowTypeError(context, "%s must be a number", what);
    return std::nullopt;
  }
  double number = 0;
  JS_ToFloat64(context, &number, value);  // cannot fail for a number
  return number;
}

std::optional<std::uint64_t> id_argument(JSContext* context, JSValueConst value, const char* what) {
  auto number = number_argument(context, value, what);
  if (!number) return std::nullopt;
  return engine::to_unsigned(*number);
}

std::optional<std::string> string_argument(JSContext* context, JSValueConst value, const char* what) {
  if (!JS_IsString(value)) {
    JS_ThrowTypeError(context, "%s must be a string", what);
    return std::nullopt;
  }
  return engine::to_string(context, value);
}

std::optional<std::span<const std::uint8_t>> bytes_argument(JSContext* context, JSValueConst value, const char* what) {
  if (JS_GetTypedArrayType(value) != JS_TYPED_ARRAY_UINT8) {
    JS_ThrowTypeError(context, "%s must be a Uint8Array", what);
    return std::nullopt;
  }
  std::size_t size = 0;
  const std::uint8_t* data = JS_GetUint8Array(context, &size, value);
  // A null pointer with an exception pending is a failure; a null pointer without one is read as
  // an empty array.
  if (!data && size == 0 && JS_HasException(context)) return std::nullopt;
  if (!data) return std::span<const std::uint8_t>{};
  return std::span<const std::uint8_t>(data, size);
}

std::optional<bool> boolean_argument(JSContext* context, JSValueConst value, const char* what) {
  // Only a real boolean passes: truthy values such as 1 or "yes" are refused, not converted.
  if (!JS_IsBool(value)) {
    JS_ThrowTypeError(context, "%s must be a boolean", what);
    return std::nullopt;
  }
  return JS_ToBool(context, value) != 0;
}

std::expected<void, std::string> define_stateful(JSContext* context, NativeState& state,
                                                 std::span<const StatefulNative> table) {
  for (const auto& native : table) {
    // Each closure gets the state's address as its opaque pointer and magic 0; the first entry
    // that fails ends the loop, leaving earlier ones defined.
    auto defined = define_global(
        context, native.name, JS_NewCClosure(context, native.function, native.name, nullptr, native.length, 0, &state));
    if (!defined) return defined;
  }
  return {};
}

std::expected<void, std::string> define_pure(JSContext* context, std::span<const PureNative> table) {
  for (const auto& native : table) {
    auto defined =
        define_global(context, native.name, JS_NewCFunction(context, native.function, native.name, native.length));
    if (!defined) return defined;
  }
  return {};
}

std::expected<void, std::string> define_global(JSContext* context, const char* name, JSValue function) {
  // A failed function creation arrives here as JS_EXCEPTION, with nothing to free and the error
  // pending.
  if (JS_IsException(function)) return std::unexpected(engine::take_pending_exception(context));
  JSValue global = JS_GetGlobalObject(context);
  // The define call consumes `function` whether or not it succeeds, which is what lets this
  // function free it in every case.
  const int defined = JS_DefinePropertyValueStr(context, global, name, function, JS_PROP_C_W_E);
  JS_FreeValue(context, global);
  if (defined < 0) return std::unexpected(engine::take_pending_exception(context));
  return {};
}

}  // namespace natives
}  // namespace tandril
