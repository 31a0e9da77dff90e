// __send, __mark_dirty and __changed: what a plugin says to the kernel and what the runtime must
// render or announce at its next flush.
#include <unistd.h>

#include <string_view>

#include "error_line.hpp"
#include "json.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

NativeState& state_of(void* opaque) { return *static_cast<NativeState*>(opaque); }

JSValue send(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  JSValueConst value = argument(argc, argv, 0);
  if (!JS_IsString(value)) return JS_ThrowTypeError(context, "json must be a string");
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(context, &length, value);
  if (!chars) return JS_EXCEPTION;
  // Room for the JSON reader's padding, so the check reads the text where it is.
  std::string text;
  text.reserve(length + json::kReaderPadding);
  text.assign(chars, length);
  JS_FreeCString(context, chars);
  if (!json::is_valid_in_place(text)) {
    write_error_line("a plugin runtime made a message that is not JSON; it was dropped");
    return JS_UNDEFINED;
  }
  state_of(opaque).outbox(std::move(text));
  return JS_UNDEFINED;
}

JSValue mark_dirty(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  auto id = natives::id_argument(context, argument(argc, argv, 0), "viewId");
  if (!id) return JS_EXCEPTION;
  state_of(opaque).dirty.insert(*id);
  return JS_UNDEFINED;
}

JSValue changed(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  auto name = natives::string_argument(context, argument(argc, argv, 0), "kind");
  if (!name) return JS_EXCEPTION;
  if (auto kind = change_kind(*name)) state_of(opaque).changed[static_cast<std::size_t>(*kind)] = true;
  return JS_UNDEFINED;
}

}  // namespace

std::expected<void, std::string> bind_message_natives(JSContext* context, NativeState& state) {
  static constexpr natives::StatefulNative kNatives[] = {
      {"__send", natives::guarded<send>, 1},
      {"__mark_dirty", natives::guarded<mark_dirty>, 1},
      {"__changed", natives::guarded<changed>, 1},
  };
  return natives::define_stateful(context, state, kNatives);
}

}  // namespace tandril
