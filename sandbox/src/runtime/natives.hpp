// The native functions through which a plugin's JavaScript reaches anything outside its engine
// context, and the state they fill for the runtime. The glue takes them off the global object
// before any plugin code runs, so only the glue ever calls them.
//
// The natives are split by what they touch, one file and one bind function per area:
//   message_natives.cpp  __send, __respond, __respond_structured, __request, __request_service, __notify,
//                        __write_json, __mark_dirty, __changed
//                        (the outbox, dirty set, change flags)
//   timer_natives.cpp    __timer_set, __timer_clear, __now    (the timer table, the start instant)
//   text_natives.cpp     __utf8_encode/decode, __b64_encode/decode   (nothing: pure)
//   clone_natives.cpp    __clone, __clone_member, __clone_remember   (a clone's memory, while it runs)
//   view_natives.cpp     __view_create, __view_same   (nothing: the view diff's props loop)
//   random_natives.cpp   __random_bytes                       (the random source)
//   url_natives.cpp      __url_parse, __url_update            (nothing: the URL parser)
//   lazy_natives.cpp     __lazy_part                          (nothing: the glue's lazy parts)
//   record_natives.cpp   __record_like                        (nothing: records on a model's shape)
//   intl_natives.cpp     __intl_*                             (ICU's formatters, cached per thread)
// None of them calls back into JavaScript (__lazy_part evaluates a script that only makes a function),
// so none can be re-entered while it works on the state; the clone and view natives, which read the
// plugin's members (getters included), keep no state beyond the call under way.
#pragma once
#include <quickjs.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glue_contract.hpp"
#include "runtime/engine.hpp"
#include "runtime/random.hpp"
#include "runtime/outbox.hpp"

namespace tandril {

// ChangeKind, the natives' names and the rest of what the glue shares come from glue_contract.hpp,
// written at build time from the glue's contract.js.
// The kind named exactly by `name` ("tool_renderers"), or nothing.
std::optional<ChangeKind> change_kind(std::string_view name);

// Deadlines of armed timers. The ordered set gives the firing order: earlier deadline first, equal
// deadlines by smaller id.
class TimerTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Arming an armed id moves it to the new deadline.
  void arm(std::uint64_t id, Clock::time_point deadline);
  void disarm(std::uint64_t id);
  void clear();
  std::optional<Clock::time_point> first_deadline() const;
  // Takes out every timer due at `now`, in firing order.
  std::vector<std::uint64_t> take_due(Clock::time_point now);
  bool empty() const { return deadlines_.empty(); }

 private:
  std::unordered_map<std::uint64_t, Clock::time_point> deadlines_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> order_;
};

// Shared between the runtime and the natives of one context, all on the plugin's thread. The
// runtime takes what it needs out of it before it calls into JavaScript and never holds a part of
// it while JavaScript runs.
struct NativeState {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::set<std::uint64_t> dirty;
  std::array<bool, kChangeKinds> changed{};
  TimerTable timers;
  std::optional<RandomSource> random;
  Outbox outbox;
  // What a message frame adds to its text: the braces, the two keys and the plugin's quoted key.
  std::size_t frame_overhead = 0;
  // The engine's account, once the engine exists: a message's frame counts against its ceiling
  // from the moment it is queued until the writer is done with it.
  engine::MemoryAccount* memory = nullptr;
};

// Why `queue_message` did not queue a message.
enum class Unsent { none, over_frame_limit, over_memory };

// Hands one message text, which must be one JSON value, to the outbox, unless its frame would be
// over the 64 MiB limit, or its bytes would take the plugin over its memory ceiling (the account is
// then exceeded, and the runtime stops the plugin with the memory reason). Every message of a
// plugin runtime leaves through here.
Unsent queue_message(NativeState& state, std::string text);

// Binds the natives as ordinary writable, configurable properties of the global object.
// The state must outlive the context. The error is the engine's text.
std::expected<void, std::string> bind_natives(JSContext* context, NativeState& state);

// One bind function per area; bind_natives calls them in this order.
std::expected<void, std::string> bind_message_natives(JSContext* context, NativeState& state);
std::expected<void, std::string> bind_timer_natives(JSContext* context, NativeState& state);
std::expected<void, std::string> bind_text_natives(JSContext* context);
std::expected<void, std::string> bind_clone_natives(JSContext* context);
std::expected<void, std::string> bind_view_natives(JSContext* context);
std::expected<void, std::string> bind_random_natives(JSContext* context, NativeState& state);
std::expected<void, std::string> bind_url_natives(JSContext* context);
std::expected<void, std::string> bind_lazy_natives(JSContext* context);
std::expected<void, std::string> bind_record_natives(JSContext* context);
std::expected<void, std::string> bind_intl_natives(JSContext* context);

// Reads the default locale (LC_ALL, else LANG) and time zone (TZ) from the environment and keeps ICU
// from opening data files; called once at start, before the sandbox.
void prepare_intl();

namespace natives {

// Argument conversions shared by the areas. Each returns nothing with a TypeError pending when the
// value is not of the one accepted type.
std::optional<double> number_argument(JSContext* context, JSValueConst value, const char* what);
// A number made an unsigned 64-bit id: the fraction cut, NaN and negatives 0, above the largest
// value the largest value.
std::optional<std::uint64_t> id_argument(JSContext* context, JSValueConst value, const char* what);
std::optional<std::string> string_argument(JSContext* context, JSValueConst value, const char* what);
// The bytes a Uint8Array views, where they lie: valid until JavaScript runs again.
std::optional<std::span<const std::uint8_t>> bytes_argument(JSContext* context, JSValueConst value, const char* what);
std::optional<bool> boolean_argument(JSContext* context, JSValueConst value, const char* what);

inline JSValueConst argument(int argc, JSValueConst* argv, int index) {
  return index < argc ? argv[index] : JS_UNDEFINED;
}

// Reads a native's arguments in order, each with one of the conversions above (or an area's own of
// the same shape). The first that fails leaves its TypeError pending and every later read empty, so a
// native reads what it takes, then asks once:
//   natives::Arguments read(context, argc, argv);
//   auto text = read.string("text");
//   auto fatal = read.boolean("fatal");
//   if (read.failed()) return JS_EXCEPTION;
class Arguments {
 public:
  Arguments(JSContext* context, int argc, JSValueConst* argv) : context_(context), argc_(argc), argv_(argv) {}

  template <typename T>
  using Conversion = std::optional<T> (*)(JSContext*, JSValueConst, const char*);

  // One named result on every path, so that it is built where the caller keeps it, never moved.
  template <typename T>
  std::optional<T> next(Conversion<T> convert, const char* what) {
    std::optional<T> read = failed_ ? std::nullopt : convert(context_, argument(argc_, argv_, index_++), what);
    failed_ = !read;
    return read;
  }
  std::optional<double> number(const char* what) { return next(number_argument, what); }
  std::optional<std::uint64_t> id(const char* what) { return next(id_argument, what); }
  std::optional<std::string> string(const char* what) { return next(string_argument, what); }
  std::optional<std::span<const std::uint8_t>> bytes(const char* what) { return next(bytes_argument, what); }
  std::optional<bool> boolean(const char* what) { return next(boolean_argument, what); }
  // The next argument as it is, for a native that reads it its own way.
  JSValueConst value() { return argument(argc_, argv_, index_++); }

  bool failed() const { return failed_; }

 private:
  JSContext* context_;
  int argc_;
  JSValueConst* argv_;
  int index_ = 0;
  bool failed_ = false;
};

// A C++ exception must not unwind through the engine's C frames: a native that runs out of the
// program's own memory throws the engine's out-of-memory error instead.
template <JSCClosure* Native>
JSValue guarded(JSContext* context, JSValueConst self, int argc, JSValueConst* argv, int magic, void* opaque) noexcept {
  try {
    return Native(context, self, argc, argv, magic, opaque);
  } catch (const std::bad_alloc&) {
    return JS_ThrowOutOfMemory(context);
  }
}
template <JSCFunction* Native>
JSValue guarded(JSContext* context, JSValueConst self, int argc, JSValueConst* argv) noexcept {
  try {
    return Native(context, self, argc, argv);
  } catch (const std::bad_alloc&) {
    return JS_ThrowOutOfMemory(context);
  }
}

// Defines `function` on the global object under `name`; frees it in every case.
std::expected<void, std::string> define_global(JSContext* context, const char* name, JSValue function);

// One area's table of natives that capture the runtime's NativeState.
struct StatefulNative {
  const char* name;
  JSCClosure* function;
  int length;
};
std::expected<void, std::string> define_stateful(JSContext* context, NativeState& state,
                                                 std::span<const StatefulNative> table);

// One area's table of natives that hold nothing.
struct PureNative {
  const char* name;
  JSCFunction* function;
  int length;
};
std::expected<void, std::string> define_pure(JSContext* context, std::span<const PureNative> table);

}  // namespace natives
}  // namespace tandril
