// The plugin runtime: one engine with one context running one plugin for its whole life, driven by
// its plugin thread. Every call into JavaScript, the glue's first evaluation included, goes through
// `enter`, which runs the busy clock over the call and the job queue after it, then decides stops from
// the engine's own accounts. Where the plugin stands in its life is one `Lifecycle`.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec.hpp"
#include "frame.hpp"
#include "js/bytecode.hpp"
#include "json.hpp"
#include "runtime/engine.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/loader.hpp"
#include "runtime/natives.hpp"
#include "tandril_native.h"

namespace tandril {

namespace {

using engine::Value;
using Clock = PluginRuntime::Clock;

constexpr int kRenderPasses = 4;
constexpr const char* kTopLevelWait = "a plugin's modules cannot wait at their top level; wait inside activate instead";

// Texts that leave for the kernel must be UTF-8; a JavaScript string with an unpaired surrogate half
// does not convert to it.
std::string well_formed(std::string text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (codec::decode_utf8_strict(bytes)) return text;
  return codec::decode_utf8_lenient(bytes);
}

std::string configure_text(const std::string& plugin, const LoadSpec& spec) {
  std::string out = "{\"plugin\":";
  json::append_string(out, plugin);
  out += ",\"id\":";
  json::append_string(out, spec.id);
  out += ",\"grants\":[";
  for (std::size_t i = 0; i < spec.grants.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, spec.grants[i]);
  }
  out += "],\"viewBase\":" + std::to_string(spec.viewBase) + ",\"dataDir\":";
  if (spec.dataDir) json::append_string(out, *spec.dataDir);
  else out += "null";
  out += ",\"commands\":";
  if (spec.declared.commands) {
    out += '[';
    for (std::size_t i = 0; i < spec.declared.commands->size(); ++i) {
      if (i) out += ',';
      json::append_string(out, (*spec.declared.commands)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += ",\"settings\":" + json::compact(spec.declared.settings) + "}";
  return out;
}

bool is_json_object(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// An argument of a glue call, made inside the context when the call is entered.
struct Arg {
  enum class Kind { string, view, number, integer, boolean, value, bytes, json } kind;
  std::string text{};
  double number = 0;
  std::int64_t integer = 0;
  bool flag = false;
  JSValueConst value = JS_UNDEFINED;
  std::string_view view{};
  JsonModels* models = nullptr;

  static Arg of_string(std::string text) { return {.kind = Kind::string, .text = std::move(text)}; }
  // A string made from text that outlives the call.
  static Arg of_view(std::string_view view) { return {.kind = Kind::view, .view = view}; }
  static Arg of_number(double number) { return {.kind = Kind::number, .number = number}; }
  // A whole number, made the engine's small integer where it fits one.
  static Arg of_integer(std::int64_t integer) { return {.kind = Kind::integer, .integer = integer}; }
  static Arg of_bool(bool flag) { return {.kind = Kind::boolean, .flag = flag}; }
  static Arg of_value(JSValueConst value) { return {.kind = Kind::value, .value = value}; }
  // A Uint8Array holding a copy of the bytes.
  static Arg of_bytes(std::string_view bytes) { return {.kind = Kind::bytes, .view = bytes}; }
  // The value of JSON text that outlives the call, made as JSON.parse makes it.
  static Arg of_json(std::string_view text, JsonModels& models) {
    return {.kind = Kind::json, .view = text, .models = &models};
  }

  JSValue make(JSContext* context) const {
    switch (kind) {
      case Kind::string: return JS_NewStringLen(context, text.data(), text.size());
      case Kind::view: return JS_NewStringLen(context, view.data(), view.size());
      case Kind::number: return JS_NewFloat64(context, number);
      case Kind::integer: return JS_NewInt64(context, integer);
      case Kind::boolean: return JS_NewBool(context, flag);
      case Kind::value: return JS_DupValue(context, value);
      case Kind::bytes:
        return JS_NewUint8ArrayCopy(context, reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
      case Kind::json: return read_json(context, view, models);
    }
    return JS_UNDEFINED;
  }
};

// A message's id as JSON.parse makes it: a plain integer (of at most 15 digits) or a string.
Arg id_arg(std::string_view text, const MessageDigest& digest) {
  const std::string_view id = text.substr(digest.id.at, digest.id.size);
  switch (digest.id_kind) {
    case MessageDigest::IdKind::none: return Arg::of_value(JS_UNDEFINED);
    case MessageDigest::IdKind::string: return Arg::of_view(id);
    case MessageDigest::IdKind::integer: break;
  }
  std::int64_t magnitude = 0;
  for (char c : id) {
    if (c != '-') magnitude = magnitude * 10 + (c - '0');
  }
  return Arg::of_integer(id.front() == '-' ? -magnitude : magnitude);
}

// A "stream/data" chunk as the kernel sends one: params holding `data`, a string free of escapes, once,
// and no `text`. `rest` is the params' text without `data`; the base64 is decoded here, so that the
// chunk's text never becomes a string of the engine's.
struct Base64Chunk {
  std::string rest;
  std::string_view base64;
};

std::optional<Base64Chunk> base64_chunk(std::string_view params) {
  using Kind = json::Tokens::Kind;
  json::Tokens tokens(params);
  if (tokens.next().kind != Kind::open_object) return std::nullopt;
  Base64Chunk chunk{.rest = "{", .base64 = {}};
  bool found = false;
  for (json::Tokens::Token key = tokens.next(); key.kind != Kind::close_object; key = tokens.next()) {
    if (key.kind == Kind::comma) continue;
    if (key.kind != Kind::key || key.raw.find('\\') != std::string_view::npos) return std::nullopt;
    const std::string_view name = key.raw.substr(1, key.raw.size() - 2);
    if (name == "text" || tokens.next().kind != Kind::colon) return std::nullopt;
    // The member's whole value, nested containers included.
    json::Tokens::Token token = tokens.next();
    const char* start = token.raw.data();
    for (std::size_t depth = 0;; token = tokens.next()) {
      if (token.kind == Kind::fault || token.kind == Kind::end) return std::nullopt;
      if (token.kind == Kind::open_object || token.kind == Kind::open_array) ++depth;
      if (token.kind == Kind::close_object || token.kind == Kind::close_array) --depth;
      if (depth == 0) break;
    }
    const std::string_view value(start, static_cast<std::size_t>(token.raw.data() + token.raw.size() - start));
    if (name == "data") {
      if (found || value.front() != '"' || value.find('\\') != std::string_view::npos) return std::nullopt;
      chunk.base64 = value.substr(1, value.size() - 2);
      found = true;
      continue;
    }
    if (chunk.rest.size() > 1) chunk.rest += ',';
    chunk.rest += key.raw;
    chunk.rest += ':';
    chunk.rest += value;
  }
  if (!found) return std::nullopt;
  chunk.rest += '}';
  return chunk;
}

// How the result of a glue call is read. A JSON text goes into a frame, so it must be exactly one
// JSON value: a plugin that fools the glue into making anything else fails the call.
enum class Read { nothing, int32, optional_json, json, boolean };

struct Answer {
  bool failed = false;
  bool called = false;  // false when nothing was called: stopped, or no glue
  std::int32_t number = 0;
  std::optional<std::string> text;
  bool flag = false;
};

class Runtime final : public PluginRuntime {
 public:
  Runtime(std::string name, std::unique_ptr<NativeState> native, std::unique_ptr<LoaderState> loader)
      : name_(std::move(name)), native_(std::move(native)), loader_(std::move(loader)) {}

  ~Runtime() override {
    // The glue handle and the engine's kept values go before the context that holds them.
    digested_ = Value();
    answered_ = Value();
    glue_ = Value();
    json_models_.reset();
    engine_.reset();
  }

  std::expected<void, std::string> start();

  std::optional<std::string> load(LoadSpec spec) override;
  std::optional<Clock::time_point> next_deadline() override;
  void deliver_message(std::string_view text) override;
  void deliver_digested(std::string_view text, const MessageDigest& digest) override;
  void deliver_app_state(std::string_view state) override;
  void unload(Unloading unloading) override;
  void tick() override;
  std::optional<RuntimeStop> stop() override { return lifecycle_.stop(); }

 private:
  template <typename Body>
  void enter(Body&& body);
  template <typename Body, typename JobFault>
  void enter(Body&& body, JobFault&& job_fault);
  Answer call_glue(const char* method, std::vector<Arg> args, Read read);
  // The same with the function at hand; `method` names it in failures.
  Answer call_function(const char* method, JSValueConst function, std::span<const Arg> args, Read read);
  void delivered(const Answer& answer);
  // Whether a module whose evaluation still waits at its top level may be handed to the glue.
  enum class TopLevelWait { refused, allowed };
  std::optional<std::string> evaluate_plugin_module(const std::string& name, const std::string& source,
                                                    const char* glue_method, TopLevelWait top_level_wait);
  void report_unhandled_rejections();
  void check_limits();
  void fail(std::string text, StopReason reason);
  void flush();
  void release();
  void free_old_versions();
  void announce_changes();
  Unsent send(std::string text);
  void send_made(const char* method, std::string text);
  void log(const std::string& text);

  std::string name_;
  Lifecycle lifecycle_;
  // The natives and the loader hold these by address: they must outlive the engine.
  std::unique_ptr<NativeState> native_;
  std::unique_ptr<LoaderState> loader_;
  std::unique_ptr<engine::Engine> engine_;
  Value glue_;
  Value digested_;                           // the glue's entry for digested calls, when it has one
  Value answered_;                           // the glue's entry for digested result answers, when it has one
  std::unique_ptr<JsonModels> json_models_;  // the shapes of the records read from digested messages
  std::uint64_t busy_limit_ms_ = 10000;
  std::uint64_t load_counter_ = 0;
};

std::expected<void, std::string> Runtime::start() {
  auto made = engine::Engine::create();
  if (!made) return std::unexpected("the JavaScript runtime cannot start: " + made.error());
  engine_ = std::move(*made);
  engine_->memory().count_outside(native_->outbox.queued());
  native_->memory = &engine_->memory();
  json_models_ = std::make_unique<JsonModels>(engine_->context());
  install_loader(engine_->runtime(), loader_.get());
  engine_->track_rejections();
  JSContext* context = engine_->context();

  if (auto bound = bind_natives(context, *native_); !bound) return std::unexpected(bound.error());

  // The glue is evaluated once per context, before any plugin code; a plugin's own import of
  // "tandril" finds this same instance. A job of its evaluation that throws fails the start.
  std::optional<std::string> failure;
  bool job_failed = false;
  enter(
      [&](JSContext* context) {
        JSModuleDef* glue_module = load_module(context, *loader_, "tandril");
        if (!glue_module) {
          failure = "the prelude: " + engine::take_pending_exception(context);
          return;
        }
        Value promise(context, evaluate_module(context, glue_module));
        if (promise.is_exception()) {
          failure = "the prelude: " + engine::take_pending_exception(context);
          return;
        }
        // The glue waits for nothing at its top level, so its evaluation has settled here.
        if (evaluation_state(context, promise.get()) == Evaluation::rejected) {
          engine_->forget_rejection(promise.get());
          Value reason(context, JS_PromiseResult(context, promise.get()));
          failure = "the prelude: " + engine::describe_thrown(context, reason.get());
        }
      },
      [&](JSContext*, JSValueConst) { job_failed = true; });
  if (failure) return std::unexpected(*failure);
  if (job_failed || lifecycle_.stopped()) return std::unexpected("the prelude failed");

  Value global(context, JS_GetGlobalObject(context));
  Value glue(context, JS_GetPropertyStr(context, global.get(), "__glue"));
  if (glue.is_exception())
    return std::unexpected("the prelude has no glue: " + engine::take_pending_exception(context));
  if (!JS_IsObject(glue.get())) {
    return std::unexpected("the prelude has no glue: expected an object, found " +
                           engine::short_description(context, glue.get()));
  }
  JSAtom atom = JS_NewAtom(context, "__glue");
  const int deleted = JS_DeleteProperty(context, global.get(), atom, 0);
  JS_FreeAtom(context, atom);
  if (deleted < 0) return std::unexpected(engine::take_pending_exception(context));
  for (auto [name, entry] : {std::pair{"digested", &digested_}, std::pair{"answered", &answered_}}) {
    Value function(context, JS_GetPropertyStr(context, glue.get(), name));
    if (function.is_exception()) return std::unexpected(engine::take_pending_exception(context));
    if (JS_IsFunction(context, function.get())) *entry = std::move(function);
  }
  glue_ = std::move(glue);
  return {};
}

// A job's exception is logged, unless the job passed a ceiling.
template <typename Body>
void Runtime::enter(Body&& body) {
  enter(std::forward<Body>(body), [&](JSContext* context, JSValueConst exception) {
    std::string text = engine::describe_thrown(context, exception);
    if (engine_->exceeded() == engine::Exceeded::none) log(name_ + ": " + text);
  });
}

template <typename Body, typename JobFault>
void Runtime::enter(Body&& body, JobFault&& job_fault) {
  engine::Entry entry(*engine_);
  JSContext* context = engine_->context();
  body(context);
  entry.drain([&](JSValueConst exception) { job_fault(context, exception); });
  report_unhandled_rejections();
  entry.finish();
  check_limits();
}

// Rejections are reported only once the job queue has drained, so a promise that gets its handler
// a moment later, in a job of the same drain, is never reported.
void Runtime::report_unhandled_rejections() {
  JSContext* context = engine_->context();
  for (auto& rejection : engine_->take_unhandled_rejections()) {
    if (engine_->exceeded() != engine::Exceeded::none || lifecycle_.stopped()) continue;
    std::string text = engine::describe_thrown(context, rejection.reason.get());
    if (engine_->exceeded() == engine::Exceeded::none) log("a promise failed and nothing caught it: " + text);
  }
}

void Runtime::check_limits() {
  if (lifecycle_.stopped()) return;
  switch (engine_->exceeded()) {
    case engine::Exceeded::busy:
      fail(name_ + " ran JavaScript for more than " + std::to_string(busy_limit_ms_) + " ms without a break",
           StopReason::busy);
      break;
    case engine::Exceeded::memory:
      fail(name_ + " used more than its " + std::to_string(engine_->memory().limit() / engine::kMebibyte) +
               " MiB of memory",
           StopReason::memory);
      break;
    case engine::Exceeded::none: break;
  }
}

void Runtime::fail(std::string text, StopReason reason) {
  lifecycle_.stopped(RuntimeStop{reason, std::move(text)});
  native_->timers.clear();
  native_->dirty.clear();
}

// Every message leaves through here. Bytes that would take the plugin over its memory ceiling stop
// it at once, whoever made them.
Unsent Runtime::send(std::string text) {
  const Unsent unsent = queue_message(*native_, std::move(text));
  if (unsent == Unsent::over_memory) check_limits();
  return unsent;
}

// Sends a message that a glue method made; one too large for a frame fails that method.
void Runtime::send_made(const char* method, std::string text) {
  const std::size_t frame = text.size() + native_->frame_overhead;
  if (send(std::move(text)) == Unsent::over_frame_limit && !lifecycle_.stopped()) {
    log(name_ + " failed in " + method + ": its message makes a frame of " + std::to_string(frame) +
        " bytes, over the 64 MiB limit");
  }
}

// A log text too large for a frame is dropped: nothing could carry it.
void Runtime::log(const std::string& text) {
  std::string message = R"({"jsonrpc":"2.0","method":"host/log","params":{"level":"error","message":)";
  json::append_string(message, well_formed(text));
  message += "}}";
  send(std::move(message));
}

Answer Runtime::call_glue(const char* method, std::vector<Arg> args, Read read) {
  return call_function(method, JS_UNDEFINED, args, read);
}

// Without a function at hand, the glue's member `method` is looked up inside the entry.
Answer Runtime::call_function(const char* method, JSValueConst function_at_hand, std::span<const Arg> args, Read read) {
  Answer answer;
  if (lifecycle_.stopped() || !engine_ || JS_IsUndefined(glue_.get())) return answer;
  answer.called = true;
  std::optional<std::string> error;
  enter([&](JSContext* context) {
    constexpr std::size_t kMostArgs = 4;
    if (args.size() > kMostArgs) {
      error = std::string("the glue's ") + method + " was called with too many arguments";
      return;
    }
    std::array<Value, kMostArgs> values;
    std::array<JSValueConst, kMostArgs> argv{};
    for (std::size_t i = 0; i < args.size(); ++i) {
      values[i] = Value(context, args[i].make(context));
      if (values[i].is_exception()) {
        error = engine::take_pending_exception(context);
        return;
      }
      argv[i] = values[i].get();
    }
    Value function(context, JS_UNDEFINED);
    if (JS_IsUndefined(function_at_hand)) {
      function = Value(context, JS_GetPropertyStr(context, glue_.get(), method));
      if (function.is_exception()) {
        error = engine::take_pending_exception(context);
        return;
      }
      function_at_hand = function.get();
    }
    if (!JS_IsFunction(context, function_at_hand)) {
      error = std::string("the glue has no function ") + method;
      return;
    }
    Value result(context, JS_Call(context, function_at_hand, JS_UNDEFINED, static_cast<int>(args.size()), argv.data()));
    if (result.is_exception()) {
      error = engine::take_pending_exception(context);
      return;
    }
    JSValueConst value = result.get();
    switch (read) {
      case Read::nothing: break;
      case Read::int32:
        if (!JS_IsNumber(value)) {
          error = std::string("the glue's ") + method + " answered " + engine::short_description(context, value) +
                  ", not a number";
        } else {
          JS_ToInt32(context, &answer.number, value);
        }
        break;
      case Read::optional_json:
        if (JS_IsUndefined(value) || JS_IsNull(value)) break;
        [[fallthrough]];
      case Read::json:
        if (!JS_IsString(value)) {
          error = std::string("the glue's ") + method + " answered " + engine::short_description(context, value) +
                  ", not a string";
        } else if (auto text = engine::to_string(context, value)) {
          // An optional text may be empty: the glue had nothing to say.
          if ((read == Read::optional_json && text->empty()) || json::is_valid(*text)) answer.text = std::move(*text);
          else error = std::string("the glue's ") + method + " answered text that is not JSON";
        } else {
          error = engine::take_pending_exception(context);
        }
        break;
      case Read::boolean:
        if (!JS_IsBool(value)) {
          error = std::string("the glue's ") + method + " answered " + engine::short_description(context, value) +
                  ", not a boolean";
        } else {
          answer.flag = JS_ToBool(context, value) != 0;
        }
        break;
    }
  });
  if (error) {
    answer.failed = true;
    answer.text.reset();
    if (!lifecycle_.stopped()) log(name_ + " failed in " + method + ": " + *error);
  }
  return answer;
}

std::optional<std::string> Runtime::evaluate_plugin_module(const std::string& name, const std::string& source,
                                                           const char* glue_method, TopLevelWait top_level_wait) {
  if (JS_IsUndefined(glue_.get())) return "the runtime has no glue";
  std::optional<std::string> error;
  enter([&](JSContext* context) {
    JSModuleDef* module = compile_module(context, name, source);
    if (!module) {
      error = engine::take_pending_exception(context);
      return;
    }
    Value promise(context, evaluate_module(context, module));
    if (promise.is_exception()) {
      error = engine::take_pending_exception(context);
      return;
    }
    switch (evaluation_state(context, promise.get())) {
      case Evaluation::pending:
        if (top_level_wait == TopLevelWait::refused) {
          error = kTopLevelWait;
          return;
        }
        break;
      case Evaluation::rejected: {
        // The load reports it; the tracker must not report it a second time.
        engine_->forget_rejection(promise.get());
        Value reason(context, JS_PromiseResult(context, promise.get()));
        error = engine::describe_thrown(context, reason.get());
        return;
      }
      case Evaluation::fulfilled: break;
    }
    Value ns(context, JS_GetModuleNamespace(context, module));
    if (ns.is_exception()) {
      error = engine::take_pending_exception(context);
      return;
    }
    Value function(context, JS_GetPropertyStr(context, glue_.get(), glue_method));
    if (function.is_exception()) {
      error = engine::take_pending_exception(context);
      return;
    }
    if (!JS_IsFunction(context, function.get())) {
      error = std::string("the glue has no function ") + glue_method;
      return;
    }
    JSValueConst argv[] = {ns.get()};
    Value result(context, JS_Call(context, function.get(), JS_UNDEFINED, 1, argv));
    if (result.is_exception()) error = engine::take_pending_exception(context);
  });
  if (lifecycle_.stopped()) return lifecycle_.stop()->message;
  return error;
}

std::optional<std::string> Runtime::load(LoadSpec spec) {
  if (lifecycle_.stopped()) return lifecycle_.stop()->message;
  if (lifecycle_.has_code()) unload(Unloading::for_reload);

  engine_->set_ceilings(spec.limits.memoryMb, spec.limits.busyMs);
  busy_limit_ms_ = spec.limits.busyMs;
  loader_->files = std::move(spec.files);
  ++load_counter_;

  if (auto source = seed_random_source(spec.seed)) {
    native_->random = std::move(*source);
  } else {
    native_->random.reset();
    log(name_ + ": crypto is unavailable: " + source.error());
  }

  call_glue("configure", {Arg::of_string(configure_text(name_, spec))}, Read::nothing);
  call_glue("appState", {Arg::of_string(is_json_object(spec.appState) ? json::compact(spec.appState) : "{}")},
            Read::nothing);
  const bool reloading = lifecycle_.reloading();
  if (reloading) free_old_versions();

  std::optional<std::string> error;
  const std::string entry_name = versioned_name(spec.entry, load_counter_);
  if (auto source = module_source(loader_->files, entry_name); !source) {
    error = source.error();
  } else {
    error = evaluate_plugin_module(entry_name, *source, "activate", TopLevelWait::refused);
  }

  if (!error && spec.declared.settingsView) {
    const std::string view_name = versioned_name(*spec.declared.settingsView, load_counter_);
    if (auto source = module_source(loader_->files, view_name); !source) {
      error = source.error();
    } else if (auto failed = evaluate_plugin_module(view_name, *source, "settingsView", TopLevelWait::allowed)) {
      error = lifecycle_.stopped() ? *failed : "the settings view " + *spec.declared.settingsView + ": " + *failed;
    }
  }

  if (reloading) {
    if (!error) lifecycle_.reloaded(Clock::now());
    else release();
  }
  flush();
  lifecycle_.loaded();
  return error;
}

std::optional<Clock::time_point> Runtime::next_deadline() {
  const std::optional<Clock::time_point> timer = native_->timers.first_deadline();
  const std::optional<Clock::time_point> phase = lifecycle_.next_deadline();
  if (!timer || !phase) return timer ? timer : phase;
  return std::min(*timer, *phase);
}

void Runtime::deliver_message(std::string_view text) {
  const Arg args[] = {Arg::of_view(text)};
  delivered(call_function("message", JS_UNDEFINED, args, Read::int32));
}

// Failures read as those of "message": the glue's entries are an implementation detail. The params or
// result reach the glue as a value made here, the text never a string of the engine's.
void Runtime::deliver_digested(std::string_view text, const MessageDigest& digest) {
  const bool result = digest.kind == MessageDigest::Kind::result;
  if (JS_IsUndefined((result ? answered_ : digested_).get())) return deliver_message(text);
  const std::string_view params = text.substr(digest.params.at, digest.params.size);
  const Arg params_arg = digest.params.size ? Arg::of_json(params, *json_models_) : Arg::of_value(JS_UNDEFINED);
  if (result) {
    const Arg args[] = {id_arg(text, digest), params_arg};
    delivered(call_function("message", answered_.get(), args, Read::int32));
    return;
  }
  const std::string_view method = text.substr(digest.method.at, digest.method.size);
  if (method == "stream/data" && digest.id_kind == MessageDigest::IdKind::none && digest.params.size) {
    // A chunk of bytes reaches the glue decoded; any other (text, escapes, bad base64) as it came.
    if (auto chunk = base64_chunk(params)) {
      if (auto bytes = codec::decode_base64(chunk->base64)) {
        const std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        const Arg args[] = {Arg::of_view(method), Arg::of_value(JS_UNDEFINED), Arg::of_json(chunk->rest, *json_models_),
                            Arg::of_bytes(decoded)};
        delivered(call_function("message", digested_.get(), args, Read::int32));
        return;
      }
    }
  }
  const Arg args[] = {Arg::of_view(method), id_arg(text, digest), params_arg};
  delivered(call_function("message", digested_.get(), args, Read::int32));
}

void Runtime::delivered(const Answer& answer) {
  if (answer.called && !answer.failed && !lifecycle_.stopped() && answer.number == kAgentEvent) {
    // An agent event: its renders wait, so that a burst of events costs one flush.
    lifecycle_.hold_renders(Clock::now());
    announce_changes();
    return;
  }
  flush();
}

void Runtime::deliver_app_state(std::string_view state) {
  call_glue("appState", {Arg::of_string(json::compact(state))}, Read::nothing);
  flush();
}

void Runtime::unload(Unloading unloading) {
  const bool reloading = unloading == Unloading::for_reload;
  call_glue("unload", {Arg::of_bool(reloading)}, Read::nothing);
  lifecycle_.unloaded(unloading);
  native_->dirty.clear();
  native_->changed = {};
  native_->timers.clear();
}

void Runtime::tick() {
  if (lifecycle_.stopped()) return;
  const auto now = Clock::now();
  // Only the timers due now fire in this pass; one that a callback arms again waits for the next.
  const auto due = native_->timers.take_due(now);
  for (const std::uint64_t id : due) {
    if (lifecycle_.stopped()) break;
    call_glue("timer", {Arg::of_number(static_cast<double>(id))}, Read::nothing);
  }
  if (lifecycle_.render_due(now) || !due.empty() || lifecycle_.release_due(now)) flush();
}

void Runtime::release() {
  lifecycle_.released();
  call_glue("release", {}, Read::nothing);
  free_old_versions();
}

// Each load compiles the plugin's files as new modules ("main.js?v=3") and the engine keeps a module for
// the life of its context, so without this every reload would keep the code before it, in this
// plugin's memory. When a reload has unloaded that code and again when it is released, each earlier
// load's modules are freed together if none of their code or namespaces can be reached; a load whose
// code is still kept somewhere (a function put on globalThis, a pending job) stays and is tried again.
void Runtime::free_old_versions() {
  auto group_of = [](JSContext*, const char* name, void* current) -> std::int64_t {
    const auto version = load_version(name);
    if (!version || *version == *static_cast<const std::uint64_t*>(current)) return -1;
    return static_cast<std::int64_t>(*version);
  };
  JS_FreeUnreachableModules(engine_->context(), group_of, &load_counter_);
}

void Runtime::flush() {
  lifecycle_.renders_flushed();
  if (lifecycle_.releasing()) {
    if (!lifecycle_.release_due(Clock::now())) {
      auto settled = call_glue("settled", {}, Read::boolean);
      if (settled.failed || settled.flag || lifecycle_.stopped()) release();
    } else {
      release();
    }
  }
  announce_changes();
  for (int pass = 0; pass < kRenderPasses; ++pass) {
    const auto dirty = std::exchange(native_->dirty, {});
    if (dirty.empty() || lifecycle_.stopped()) return;
    for (const std::uint64_t id : dirty) {
      if (lifecycle_.stopped()) break;
      const bool commit = lifecycle_.commits_renders();
      auto answer =
          call_glue("render", {Arg::of_number(static_cast<double>(id)), Arg::of_bool(commit)}, Read::optional_json);
      if (answer.text && !answer.text->empty()) {
        send_made("render", R"({"jsonrpc":"2.0","method":"ui/patch","params":)" + *answer.text + "}");
      }
    }
    announce_changes();
  }
}

void Runtime::announce_changes() {
  if (!lifecycle_.announces_lists()) return;
  const auto flags = std::exchange(native_->changed, {});
  if (flags == decltype(flags){}) return;  // the common case: nothing was registered or taken back
  // The lists go first, whole; then the bare notifications of what the kernel asks for again.
  for (std::size_t kind = 0; kind < kChangeKinds; ++kind) {
    const ChangeAnnouncement& list = kChangeAnnouncements[kind];
    if (!flags[kind] || !list.member) continue;
    auto answer = call_glue("list", {Arg::of_string(list.name)}, Read::json);
    if (!answer.text) continue;
    send_made("list", std::string(R"({"jsonrpc":"2.0","method":")") + list.method + R"(","params":{")" + list.member +
                          "\":" + *answer.text + "}}");
  }
  for (std::size_t kind = 0; kind < kChangeKinds; ++kind) {
    const ChangeAnnouncement& bare = kChangeAnnouncements[kind];
    if (!flags[kind] || bare.member || !lifecycle_.announces_registrations()) continue;
    send(std::string(R"({"jsonrpc":"2.0","method":")") + bare.method + R"(","params":{}})");
  }
}

}  // namespace

namespace {

std::expected<std::unique_ptr<PluginRuntime>, std::string> create_runtime(std::string plugin, Outbox outbox,
                                                                          std::unique_ptr<LoaderState> loader) {
  auto native = std::make_unique<NativeState>();
  native->outbox = std::move(outbox);
  native->frame_overhead = message_frame(plugin, "").size();
  auto runtime = std::make_unique<Runtime>(std::move(plugin), std::move(native), std::move(loader));
  if (auto started = runtime->start(); !started) return std::unexpected(started.error());
  return runtime;
}

}  // namespace

std::expected<std::unique_ptr<PluginRuntime>, std::string> PluginRuntime::create_with_glue(std::string plugin,
                                                                                           Outbox outbox,
                                                                                           std::string_view glue_text) {
  auto loader = std::make_unique<LoaderState>();
  loader->glue_text = glue_text;
  return create_runtime(std::move(plugin), std::move(outbox), std::move(loader));
}

std::expected<std::unique_ptr<PluginRuntime>, std::string> PluginRuntime::create(std::string plugin, Outbox outbox) {
  // The shipped glue was compiled at build time: no runtime parses it.
  auto loader = std::make_unique<LoaderState>();
  loader->glue_bytecode = js::glue_bytecode();
  return create_runtime(std::move(plugin), std::move(outbox), std::move(loader));
}

}  // namespace tandril
