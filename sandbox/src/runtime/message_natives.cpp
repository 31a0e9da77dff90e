// __send, __respond, __mark_dirty and __changed: what a plugin says to the kernel and what the runtime must
// render or announce at its next flush.
#include <unistd.h>

#include <string_view>

#include "error_line.hpp"
#include "frame.hpp"
#include "json.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

// What an answer's text holds before its result: the envelope and a short id.
constexpr std::size_t kAnswerRoom = 64;

NativeState& state_of(void* opaque) { return *static_cast<NativeState*>(opaque); }

JSValue over_frame_limit(JSContext* context, std::size_t frame) {
  return JS_ThrowRangeError(context, "the message makes a frame of %zu bytes, over the 64 MiB limit", frame);
}

JSValue send(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  JSValueConst value = argument(argc, argv, 0);
  if (!JS_IsString(value)) return JS_ThrowTypeError(context, "json must be a string");
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(context, &length, value);
  if (!chars) return JS_EXCEPTION;
  NativeState& state = state_of(opaque);
  // A message too large for a frame is refused before the check reads all of it.
  if (length + state.frame_overhead > kFrameLimit) {
    JS_FreeCString(context, chars);
    return over_frame_limit(context, length + state.frame_overhead);
  }
  // Room for the JSON reader's padding, so the check reads the text where it is.
  std::string text;
  text.reserve(length + json::kReaderPadding);
  text.assign(chars, length);
  JS_FreeCString(context, chars);
  if (!json::is_valid_in_place(text)) {
    write_error_line("a plugin runtime made a message that is not JSON; it was dropped");
    return JS_UNDEFINED;
  }
  switch (queue_message(state, std::move(text))) {
    case Unsent::none: break;
    case Unsent::over_frame_limit: return over_frame_limit(context, length + state.frame_overhead);
    case Unsent::over_memory: return JS_ThrowOutOfMemory(context);
  }
  return JS_UNDEFINED;
}

// Whether the object has an own member `name` (1), not (0), or reading failed (-1); runs nothing.
int owns(JSContext* context, JSValueConst object, const char* name) {
  const JSAtom atom = JS_NewAtom(context, name);
  if (atom == JS_ATOM_NULL) return -1;
  const int found = JS_GetOwnProperty(context, nullptr, object, atom);
  JS_FreeAtom(context, atom);
  return found;
}

// __respond(id, result): answers one of the kernel's requests with `result`, its text written here as
// the glue's `stringify` writes it (no JSON check: the writer makes nothing else). False, with nothing
// sent, when the writer leaves the id or the result to the glue, when the result may be a thenable (a
// function, or an object with an own `then`), or when the answer is too large for a frame: the glue
// then decides, writes and sends it, and fails as it always did. So a result answered here is one the
// glue would have answered at once.
JSValue respond(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  NativeState& state = state_of(opaque);
  PlainPrototypes prototypes(context);
  JsonWriter json(context, prototypes.object(), prototypes.array());
  json.text.reserve(kAnswerRoom);
  json.text = R"({"jsonrpc":"2.0","id":)";
  JSValueConst result = argument(argc, argv, 1);
  if (JS_IsFunction(context, result)) return JS_FALSE;
  if (JS_IsObject(result)) {
    const int thenable = owns(context, result, "then");
    if (thenable != 0) return thenable < 0 ? JS_EXCEPTION : JS_FALSE;
  }
  JsonWriter::Kind kind = json.primitive(argument(argc, argv, 0));
  if (kind == JsonWriter::Kind::written) {
    json.text += R"(,"result":)";
    kind = json.plain(result);
    if (kind == JsonWriter::Kind::skipped) {
      json.text += "null";
      kind = JsonWriter::Kind::written;
    }
  }
  if (kind == JsonWriter::Kind::failed) return JS_EXCEPTION;
  if (kind != JsonWriter::Kind::written) return JS_FALSE;
  json.text += '}';
  switch (queue_message(state, std::move(json.text))) {
    case Unsent::none: return JS_TRUE;
    case Unsent::over_frame_limit: return JS_FALSE;
    case Unsent::over_memory: return JS_ThrowOutOfMemory(context);
  }
  return JS_TRUE;
}

JSValue mark_dirty(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  natives::Arguments read(context, argc, argv);
  auto id = read.id("viewId");
  if (read.failed()) return JS_EXCEPTION;
  state_of(opaque).dirty.insert(*id);
  return JS_UNDEFINED;
}

JSValue changed(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  natives::Arguments read(context, argc, argv);
  auto name = read.string("kind");
  if (read.failed()) return JS_EXCEPTION;
  if (auto kind = change_kind(*name)) state_of(opaque).changed[static_cast<std::size_t>(*kind)] = true;
  return JS_UNDEFINED;
}

}  // namespace

Unsent queue_message(NativeState& state, std::string text) {
  const std::size_t frame = text.size() + state.frame_overhead;
  if (frame > kFrameLimit) return Unsent::over_frame_limit;
  if (state.outbox.queued() && state.memory && !state.memory->admit(frame)) return Unsent::over_memory;
  state.outbox(std::move(text));
  return Unsent::none;
}

std::expected<void, std::string> bind_message_natives(JSContext* context, NativeState& state) {
  static constexpr natives::StatefulNative kNatives[] = {
      {native_names::send, natives::guarded<send>, 1},
      {native_names::respond, natives::guarded<respond>, 2},
      {native_names::mark_dirty, natives::guarded<mark_dirty>, 1},
      {native_names::changed, natives::guarded<changed>, 1},
  };
  return natives::define_stateful(context, state, kNatives);
}

}  // namespace tandril
