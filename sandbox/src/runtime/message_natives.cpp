// __send, __respond, __respond_structured, __request, __request_service, __notify, __write_json, __mark_dirty and
// __changed: what a plugin says to the kernel and what the runtime must render or announce at its next flush.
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

// What a message's text holds before its params or result: the envelope, a short id and method.
constexpr std::size_t kEnvelopeRoom = 96;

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

// One JSON-RPC message written here, each member as the glue's `json` writes it (nothing written:
// null), so it needs no JSON check: the writer makes nothing else. When the writer leaves a value to
// the glue (a getter, a class instance, text the glue wrote...), or the message is too large for a
// frame, nothing is sent and the native answers false: the glue then writes and sends the message
// itself, and fails as it always did.
class Envelope {
 public:
  explicit Envelope(JSContext* context)
      : prototypes_(context), json_(context, prototypes_.object(), prototypes_.array()) {
    json_.text.reserve(kEnvelopeRoom);
    json_.text = R"({"jsonrpc":"2.0")";
  }

  // `name` is the member's key between its comma and colon: R"(,"id":)".
  void add(const char* name, JSValueConst value) {
    if (kind_ != JsonWriter::Kind::written) return;
    json_.text += name;
    kind_ = json_.plain(value);
    if (kind_ == JsonWriter::Kind::skipped) {
      json_.text += "null";
      kind_ = JsonWriter::Kind::written;
    }
  }

  // A record's member: left out when JSON leaves the value out (undefined, a function, a symbol).
  void add_member(const char* name, JSValueConst value) {
    if (kind_ != JsonWriter::Kind::written) return;
    const std::size_t start = json_.text.size();
    json_.text += name;
    kind_ = json_.plain(value);
    if (kind_ == JsonWriter::Kind::skipped) {
      json_.text.resize(start);
      kind_ = JsonWriter::Kind::written;
    }
  }

  // Text of the writer's own between members: a closing bracket, a key.
  void add_text(const char* text) {
    if (kind_ == JsonWriter::Kind::written) json_.text += text;
  }

  // The result of one text item holding the value's JSON text, and the value itself as
  // `structuredContent`: the value is walked once and its text written twice.
  void add_structured(JSValueConst value) {
    if (kind_ != JsonWriter::Kind::written) return;
    const std::size_t start = json_.text.size();
    kind_ = json_.plain(value);
    if (kind_ != JsonWriter::Kind::written) return;
    const std::string value_text = json_.text.substr(start);
    json_.text.resize(start);
    json_.text += R"(,"result":{"content":[{"type":"text","text":)";
    json::append_string(json_.text, value_text);
    json_.text += R"(}],"structuredContent":)";
    json_.text += value_text;
    json_.text += '}';
  }

  JSValue send(JSContext* context, NativeState& state) {
    if (kind_ == JsonWriter::Kind::failed) return JS_EXCEPTION;
    if (kind_ != JsonWriter::Kind::written) return JS_FALSE;
    json_.text += '}';
    switch (queue_message(state, std::move(json_.text))) {
      case Unsent::none: return JS_TRUE;
      case Unsent::over_frame_limit: return JS_FALSE;
      case Unsent::over_memory: return JS_ThrowOutOfMemory(context);
    }
    return JS_TRUE;
  }

 private:
  PlainPrototypes prototypes_;  // before the writer, which holds them
  JsonWriter json_;
  JsonWriter::Kind kind_ = JsonWriter::Kind::written;
};

// __respond(id, result): answers one of the kernel's requests. A result that may be a thenable (a
// function, or an object with an own `then`) is left to the glue too, so a result answered here is one
// the glue would have answered at once.
JSValue respond(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  JSValueConst result = argument(argc, argv, 1);
  if (JS_IsFunction(context, result)) return JS_FALSE;
  if (JS_IsObject(result)) {
    const int thenable = JS_GetOwnProperty(context, nullptr, result, then_atom(context));
    if (thenable != 0) return thenable < 0 ? JS_EXCEPTION : JS_FALSE;
  }
  Envelope envelope(context);
  envelope.add(R"(,"id":)", argument(argc, argv, 0));
  envelope.add(R"(,"result":)", result);
  return envelope.send(context, state_of(opaque));
}

// __respond_structured(id, value): answers a tool call whose value is data rather than a tool result,
// as the result of one text item holding the value's JSON text with the value as `structuredContent`.
// Only a number, a boolean, or a record or list the writer takes that has no own `content` (a result
// the glue passes on as it is) and no own `then` is answered here; for anything else the native
// answers false and the glue makes the result.
JSValue respond_structured(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  JSValueConst value = argument(argc, argv, 1);
  if (JS_IsObject(value)) {
    if (JS_IsFunction(context, value)) return JS_FALSE;
    for (const char* name : {"content", "then"}) {
      const int found = owns(context, value, name);
      if (found != 0) return found < 0 ? JS_EXCEPTION : JS_FALSE;
    }
  } else if (!JS_IsNumber(value) && !JS_IsBool(value)) {
    return JS_FALSE;
  }
  Envelope envelope(context);
  envelope.add(R"(,"id":)", argument(argc, argv, 0));
  envelope.add_structured(value);
  return envelope.send(context, state_of(opaque));
}

// __request(id, method, params): one of the plugin's requests to the kernel.
JSValue request(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  Envelope envelope(context);
  envelope.add(R"(,"id":)", argument(argc, argv, 0));
  envelope.add(R"(,"method":)", argument(argc, argv, 1));
  envelope.add(R"(,"params":)", argument(argc, argv, 2));
  return envelope.send(context, state_of(opaque));
}

// __request_service(id, name, method, params): a service call, the request "host/services.call" with the
// params {name, method, params}, written without that record being made in JavaScript. A name or method
// that is not a string is left to the glue, which writes the record as JSON would.
JSValue request_service(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  JSValueConst name = argument(argc, argv, 1);
  JSValueConst method = argument(argc, argv, 2);
  if (!JS_IsString(name) || !JS_IsString(method)) return JS_FALSE;
  Envelope envelope(context);
  envelope.add(R"(,"id":)", argument(argc, argv, 0));
  envelope.add(R"(,"method":"host/services.call","params":{"name":)", name);
  envelope.add(R"(,"method":)", method);
  envelope.add_member(R"(,"params":)", argument(argc, argv, 3));
  envelope.add_text("}");
  return envelope.send(context, state_of(opaque));
}

// __notify(method, params): one of the plugin's notifications to the kernel.
JSValue notify(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, void* opaque) {
  Envelope envelope(context);
  envelope.add(R"(,"method":)", argument(argc, argv, 0));
  envelope.add(R"(,"params":)", argument(argc, argv, 1));
  return envelope.send(context, state_of(opaque));
}

// __write_json(value): the JSON text of a value the writer takes; undefined when it leaves the value
// to the glue (or JSON has no text for it).
JSValue write_json(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  PlainPrototypes prototypes(context);
  JsonWriter json(context, prototypes.object(), prototypes.array());
  switch (json.plain(argument(argc, argv, 0))) {
    case JsonWriter::Kind::written: return JS_NewStringLen(context, json.text.data(), json.text.size());
    case JsonWriter::Kind::failed: return JS_EXCEPTION;
    case JsonWriter::Kind::skipped:
    case JsonWriter::Kind::other: break;
  }
  return JS_UNDEFINED;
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
      {native_names::respond_structured, natives::guarded<respond_structured>, 2},
      {native_names::request, natives::guarded<request>, 3},
      {native_names::request_service, natives::guarded<request_service>, 4},
      {native_names::notify, natives::guarded<notify>, 2},
      {native_names::mark_dirty, natives::guarded<mark_dirty>, 1},
      {native_names::changed, natives::guarded<changed>, 1},
  };
  static constexpr natives::PureNative kPure[] = {
      {native_names::write_json, natives::guarded<write_json>, 1},
  };
  if (auto defined = natives::define_pure(context, kPure); !defined) return defined;
  return natives::define_stateful(context, state, kNatives);
}

}  // namespace tandril
