// Code mode: one agent-written program, in an engine of its own, with the kernel's tools.
//
// The exchange, on one thread: hello out; one run frame in; then, until the program ends, the call
// frames it asked for go out and the kernel's result frames come in; one done frame ends the run.
// The prelude (sandbox/js/prelude.js) owns `tools`, `console` and the program's outcome; this file
// owns the frames, the engine's ceilings and the order of events.
#include "codemode.hpp"

#include <quickjs.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame.hpp"
#include "js/bytecode.hpp"
#include "json.hpp"
#include "runtime/engine.hpp"

namespace tandril {

namespace {

namespace od = simdjson::ondemand;
using engine::Value;

// The console's budget, in UTF-16 code units, so that a done frame stays small.
constexpr int kLogLimit = 65536;

// ---------------------------------------------------------------------------------------------
// Records

struct ToolRef {
  std::string plugin;
  std::string name;
};

struct Run {
  std::string code;
  std::vector<ToolRef> tools;
  Limits limits;
};

struct ToCodeMode {
  // The answer to one tool call.
  struct Result {
    std::uint64_t id = 0;
    std::string value = "null";        // compact JSON text
    std::optional<std::string> error;  // present: the call failed with this text
  };
  std::variant<Run, Result> frame;
};

struct Done {
  std::string value = "null";        // compact JSON text
  std::optional<std::string> error;  // present only when the program failed or was stopped
  std::string logs = "[]";           // JSON text of an array of strings
  bool dropped = false;
};


// ---------------------------------------------------------------------------------------------
// Reading records

// A refusal while reading a record: why the frame cannot be read.
using Read = std::expected<void, std::string>;

std::string json_error(simdjson::error_code code) { return std::string(simdjson::error_message(code)); }

#define TRY_JSON(expr)                                   \
  do {                                                   \
    if (auto code_ = (expr); code_ != simdjson::SUCCESS) \
      return std::unexpected(json_error(code_));         \
  } while (false)

#define TRY_READ(expr)                                  \
  do {                                                  \
    if (auto done_ = (expr); !done_)                    \
      return std::unexpected(std::move(done_.error())); \
  } while (false)

std::expected<std::string_view, std::string> raw_text(od::value value) {
  std::string_view text;
  TRY_JSON(json::raw_text(value).get(text));
  return text;
}

// The value's text without the whitespace outside its strings.
std::expected<std::string, std::string> compact_text(od::value value) {
  auto raw = raw_text(value);
  if (!raw) return std::unexpected(raw.error());
  std::string out(raw->size(), '\0');
  std::size_t length = 0;
  TRY_JSON(simdjson::minify(raw->data(), raw->size(), out.data(), length));
  out.resize(length);
  return out;
}

std::expected<std::string, std::string> read_string(od::value value, std::string_view key) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::unexpected("`" + std::string(key) + "` is not a string");
  return std::string(text);
}

// Only a JSON integer from 0 to the largest unsigned 64-bit value: no sign, fraction or exponent.
std::expected<std::uint64_t, std::string> read_unsigned(od::value value, std::string_view key) {
  auto refused = [&] { return std::unexpected("`" + std::string(key) + "` is not an unsigned integer"); };
  od::json_type type;
  TRY_JSON(value.type().get(type));
  if (type != od::json_type::number) return refused();
  for (char c : value.raw_json_token()) {
    if (c == '.' || c == 'e' || c == 'E' || c == '-') return refused();
  }
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) return refused();
  return number;
}

std::expected<od::object, std::string> as_object(od::value value, std::string_view what) {
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return std::unexpected(std::string(what) + " is not an object");
  return object;
}

// Walks a record's members: members the record does not know are skipped, a known one given twice
// is refused, and `on_member` sees each known member once.
template <typename OnMember>
Read each_member(od::object object, std::initializer_list<std::string_view> known, OnMember on_member) {
  std::uint32_t seen = 0;  // one bit per known member; records know only a few
  for (auto field_result : object) {
    od::field field;
    TRY_JSON(std::move(field_result).get(field));
    std::string_view key;
    TRY_JSON(field.unescaped_key().get(key));
    std::uint32_t bit = 1;
    for (auto name : known) {
      if (name == key) break;
      bit <<= 1;
    }
    if (bit >> known.size()) continue;
    if (seen & bit) return std::unexpected("the member `" + std::string(key) + "` is given twice");
    seen |= bit;
    TRY_READ(on_member(key, field.value()));
  }
  return {};
}

Read require(std::initializer_list<std::pair<bool, std::string_view>> members, std::string_view record) {
  for (auto [present, name] : members) {
    if (!present) return std::unexpected(std::string(record) + " is missing `" + std::string(name) + "`");
  }
  return {};
}

std::expected<Limits, std::string> read_limits(od::value value) {
  auto object = as_object(value, "`limits`");
  if (!object) return std::unexpected(object.error());
  std::optional<std::uint64_t> memory, busy;
  TRY_READ(each_member(*object, {"memoryMb", "busyMs"}, [&](std::string_view key, od::value item) -> Read {
    auto number = read_unsigned(item, key);
    if (!number) return std::unexpected(number.error());
    (key == "memoryMb" ? memory : busy) = *number;
    return {};
  }));
  TRY_READ(require({{memory.has_value(), "memoryMb"}, {busy.has_value(), "busyMs"}}, "`limits`"));
  return Limits{*memory, *busy};
}

std::expected<ToolRef, std::string> read_tool(od::value value) {
  auto object = as_object(value, "a tool");
  if (!object) return std::unexpected(object.error());
  ToolRef tool;
  bool has_plugin = false, has_name = false;
  TRY_READ(each_member(*object, {"plugin", "name"}, [&](std::string_view key, od::value item) -> Read {
    auto text = read_string(item, key);
    if (!text) return std::unexpected(text.error());
    (key == "plugin" ? tool.plugin : tool.name) = std::move(*text);
    (key == "plugin" ? has_plugin : has_name) = true;
    return {};
  }));
  TRY_READ(require({{has_plugin, "plugin"}, {has_name, "name"}}, "a tool"));
  return tool;
}

std::expected<std::vector<ToolRef>, std::string> read_tools(od::value value) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return std::unexpected("`tools` is not an array");
  std::vector<ToolRef> tools;
  for (auto element : array) {
    od::value item;
    TRY_JSON(std::move(element).get(item));
    auto tool = read_tool(item);
    if (!tool) return std::unexpected(tool.error());
    tools.push_back(std::move(*tool));
  }
  return tools;
}

std::expected<Run, std::string> read_run(od::value value) {
  auto object = as_object(value, "`run`");
  if (!object) return std::unexpected(object.error());
  Run run;
  bool has_code = false, has_tools = false;
  TRY_READ(each_member(*object, {"code", "tools", "limits"}, [&](std::string_view key, od::value item) -> Read {
    if (key == "code") {
      auto code = read_string(item, key);
      if (!code) return std::unexpected(code.error());
      run.code = std::move(*code);
      has_code = true;
    } else if (key == "tools") {
      auto tools = read_tools(item);
      if (!tools) return std::unexpected(tools.error());
      run.tools = std::move(*tools);
      has_tools = true;
    } else {
      auto limits = read_limits(item);
      if (!limits) return std::unexpected(limits.error());
      run.limits = *limits;
    }
    return {};
  }));
  TRY_READ(require({{has_code, "code"}, {has_tools, "tools"}}, "`run`"));
  return run;
}

std::expected<ToCodeMode::Result, std::string> read_result(od::value value) {
  auto object = as_object(value, "`result`");
  if (!object) return std::unexpected(object.error());
  ToCodeMode::Result result;
  bool has_id = false;
  TRY_READ(each_member(*object, {"id", "value", "error"}, [&](std::string_view key, od::value item) -> Read {
    if (key == "id") {
      auto id = read_unsigned(item, key);
      if (!id) return std::unexpected(id.error());
      result.id = *id;
      has_id = true;
    } else if (key == "value") {
      auto text = compact_text(item);
      if (!text) return std::unexpected(text.error());
      result.value = std::move(*text);
    } else {
      bool null = false;
      TRY_JSON(item.is_null().get(null));
      if (null) return {};
      auto text = read_string(item, "error");
      if (!text) return std::unexpected("`error` is neither a string nor null");
      result.error = std::move(*text);
    }
    return {};
  }));
  TRY_READ(require({{has_id, "id"}}, "`result`"));
  return result;
}

// A frame from the kernel: an object with exactly one member, named for its variant.
std::expected<ToCodeMode, std::string> parse_to_code_mode(const Payload& payload) {
  if (auto fault = json::grammar_fault(payload)) return std::unexpected(*fault);
  json::PaddedInput input(payload);
  thread_local od::parser parser;
  od::document document;
  TRY_JSON(parser.iterate(input.view()).get(document));
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return std::unexpected("the frame is not an object");
  std::optional<ToCodeMode> frame;
  std::size_t members = 0;
  for (auto field_result : object) {
    od::field field;
    TRY_JSON(std::move(field_result).get(field));
    if (++members > 1) return std::unexpected("the frame has more than one member");
    std::string_view key;
    TRY_JSON(field.unescaped_key().get(key));
    if (key == "run") {
      auto run = read_run(field.value());
      if (!run) return std::unexpected(run.error());
      frame = ToCodeMode{std::move(*run)};
    } else if (key == "result") {
      auto result = read_result(field.value());
      if (!result) return std::unexpected(result.error());
      frame = ToCodeMode{std::move(*result)};
    } else {
      return std::unexpected("the frame's variant `" + std::string(key) + "` is neither `run` nor `result`");
    }
  }
  if (!frame) return std::unexpected("the frame is empty");
  return std::move(*frame);
}

// The prelude's record of the program's end, as `state` returns it.
std::expected<Done, std::string> parse_done(const std::string& text) {
  if (auto fault = json::grammar_fault(text)) return std::unexpected(*fault);
  json::PaddedInput input(text);
  thread_local od::parser parser;
  od::document document;
  TRY_JSON(parser.iterate(input.view()).get(document));
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return std::unexpected("the record is not an object");
  Done done;
  bool has_logs = false, has_dropped = false;
  TRY_READ(each_member(object, {"value", "error", "logs", "dropped"}, [&](std::string_view key, od::value item) -> Read {
    if (key == "value") {
      auto value = compact_text(item);
      if (!value) return std::unexpected(value.error());
      done.value = std::move(*value);
    } else if (key == "error") {
      bool null = false;
      TRY_JSON(item.is_null().get(null));
      if (null) return {};
      auto error = read_string(item, key);
      if (!error) return std::unexpected(error.error());
      done.error = std::move(*error);
    } else if (key == "logs") {
      od::array lines;
      if (item.get_array().get(lines) != simdjson::SUCCESS) return std::unexpected("`logs` is not an array of strings");
      std::string_view raw;
      TRY_JSON(lines.raw_json().get(raw));
      std::string_view line;
      for (auto element : lines) {
        if (element.get_string().get(line) != simdjson::SUCCESS) return std::unexpected("`logs` is not an array of strings");
      }
      done.logs = std::string(raw);
      has_logs = true;
    } else {
      if (item.get_bool().get(done.dropped) != simdjson::SUCCESS) return std::unexpected("`dropped` is not a boolean");
      has_dropped = true;
    }
    return {};
  }));
  TRY_READ(require({{has_logs, "logs"}, {has_dropped, "dropped"}}, "the record"));
  return done;
}

#undef TRY_READ
#undef TRY_JSON

// ---------------------------------------------------------------------------------------------
// Writing records

Payload done_frame(const Done& done) {
  Payload out = R"({"done":{"value":)";
  out += done.value;
  if (done.error) {
    out += R"(,"error":)";
    json::append_string(out, *done.error);
  }
  out += R"(,"logs":)";
  out += done.logs;
  out += R"(,"dropped":)";
  out += done.dropped ? "true" : "false";
  out += "}}";
  return out;
}

Payload failed_frame(std::string error) {
  Done done;
  done.error = std::move(error);
  return done_frame(done);
}

// A value or error too large for one frame would leave the kernel without a done frame at all;
// the program's logs always fit, so it gets them and the reason instead.
Payload fitted_done_frame(Done done) {
  Payload payload = done_frame(done);
  if (payload.size() <= kFrameLimit) return payload;
  const std::size_t size = payload.size();
  done.value = "null";
  done.error = "the program's end makes a done frame of " + std::to_string(size) + " bytes, over the 64 MiB limit";
  return done_frame(done);
}

std::string tools_text(const std::vector<ToolRef>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"plugin":)";
    json::append_string(out, tools[i].plugin);
    out += R"(,"name":)";
    json::append_string(out, tools[i].name);
    out += '}';
  }
  out += ']';
  return out;
}

// A debugging description for a frame that came when none was expected.
std::string describe(const ToCodeMode::Result& result) {
  constexpr std::size_t kShown = 200;
  auto shown = [&](std::string_view text) {
    return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "…";
  };
  std::string out = "a result frame {id: " + std::to_string(result.id) + ", value: " + shown(result.value) + ", error: ";
  out += result.error ? shown(json::quote(*result.error)) : "none";
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The program's engine

// A number converted to an unsigned integer: negative or not a number gives 0, above the largest
// unsigned 64-bit value gives that value, a fraction is cut.
std::uint64_t to_unsigned(double number) {
  if (!(number > 0)) return 0;
  if (number >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(number);
}

// Drops an exception that a conversion left pending, so the next call starts clean.
void clear_exception(JSContext* context) { JS_FreeValue(context, JS_GetException(context)); }

// The text of an exception that escaped the prelude: an Error as "Error:", its message and its
// stack; anything else as the engine's string conversion.
std::string exception_text(JSContext* context, JSValueConst exception) {
  if (!JS_IsError(exception)) {
    if (auto text = engine::to_string(context, exception)) return *text;
    clear_exception(context);
    return "an exception that cannot be described";
  }
  auto property = [&](const char* name) -> std::optional<std::string> {
    Value value(context, JS_GetPropertyStr(context, exception, name));
    if (value.is_exception() || JS_IsUndefined(value.get())) {
      clear_exception(context);
      return std::nullopt;
    }
    auto text = engine::to_string(context, value.get());
    if (!text) clear_exception(context);
    return text;
  };
  std::string text = "Error:";
  if (auto message = property("message")) text += " " + *message;
  if (auto stack = property("stack")) {
    while (!stack->empty() && (stack->back() == '\n' || stack->back() == ' ')) stack->pop_back();
    if (!stack->empty()) text += "\n" + *stack;
  }
  return text;
}

// One queued call frame, its bytes charged to the program's memory account: a program that calls
// tools in a loop without waiting fills this queue, and its ceiling must cover that too.
class QueuedCall {
 public:
  QueuedCall(engine::MemoryAccount& account, void* block, std::size_t size)
      : account_(&account), block_(block), size_(size) {}
  QueuedCall(QueuedCall&& other) noexcept
      : account_(other.account_), block_(std::exchange(other.block_, nullptr)), size_(other.size_) {}
  QueuedCall& operator=(QueuedCall&&) = delete;
  ~QueuedCall() {
    if (block_) account_->release(block_);
  }
  std::string_view payload() const { return {static_cast<const char*>(block_), size_}; }

 private:
  engine::MemoryAccount* account_;
  void* block_;
  std::size_t size_;
};

// The three functions of the prelude's control object. They exist from the end of the engine's
// construction to the end of the run.
struct Control {
  Value start;
  Value settle;
  Value state;
};

class Program {
 public:
  // Builds the engine with the run's ceilings and runs the prelude; the error is the reason.
  static std::expected<std::unique_ptr<Program>, std::string> create(const Run& run);
  ~Program();

  // Each entry returns the failure text that ends the run (a ceiling passed, or an error that
  // escaped the prelude), or nothing.
  std::optional<std::string> start(const std::string& code);
  std::optional<std::string> settle(std::uint64_t id, bool ok, const std::string& text);
  // The state text: empty while the program waits for a tool, else the JSON of its Done record.
  std::expected<std::string, std::string> state();

  std::deque<QueuedCall> take_calls() { return std::exchange(calls_, {}); }

 private:
  explicit Program(Limits limits) : limits_(limits) {}
  static JSValue native_call(JSContext* context, JSValueConst self, int argc, JSValueConst* argv);
  // The one way into JavaScript: the busy clock runs from the call to the end of the job drain.
  std::optional<std::string> enter(JSValueConst function, std::initializer_list<JSValueConst> args,
                                   std::string* result_text);
  std::optional<std::string> ceiling_text(engine::Exceeded exceeded) const;
  JSContext* context() const { return engine_->context(); }
  const Control& control() const {
    if (!control_) throw std::logic_error("the glue is there while the program runs");
    return *control_;
  }

  Limits limits_;
  std::unique_ptr<engine::Engine> engine_;
  // Declared after the engine so that it goes first: its values belong to the engine's context.
  std::optional<Control> control_;
  std::deque<QueuedCall> calls_;
};

std::expected<std::unique_ptr<Program>, std::string> Program::create(const Run& run) {
  std::unique_ptr<Program> program(new Program(run.limits));
  auto engine = engine::Engine::create();
  if (!engine) return std::unexpected(engine.error());
  program->engine_ = std::move(*engine);
  std::uint64_t memory_bytes = 0;
  if (__builtin_mul_overflow(run.limits.memoryMb, engine::kMebibyte, &memory_bytes)) memory_bytes = UINT64_MAX;
  program->engine_->memory().set_limit(memory_bytes);
  // Beyond a century the ceiling is no ceiling; clamping keeps the clock's arithmetic in range.
  constexpr std::uint64_t kLongestMs = 100ull * 365 * 24 * 3600 * 1000;
  program->engine_->busy().limit = std::chrono::milliseconds(std::min(run.limits.busyMs, kLongestMs));
  JSContext* context = program->context();
  JS_SetContextOpaque(context, program.get());

  // The memory ceiling holds from here on: one too small for the prelude ends the run here, with the
  // ceiling's text as the reason. The busy clock starts with the program itself, so a short busy
  // ceiling and a long tool list still end in a done frame.
  std::optional<std::string> failure;
  const std::string list_text = tools_text(run.tools);
  Value list(context, JS_ParseJSON(context, list_text.c_str(), list_text.size(), "<tools>"));
  // The prelude was compiled at build time: reading its bytecode is several times cheaper than
  // parsing its text, and start-up is most of a short run.
  const auto prelude_bytecode = js::prelude_bytecode();
  JSValue compiled = JS_ReadObject(context, prelude_bytecode.data(), prelude_bytecode.size(), JS_READ_OBJ_BYTECODE);
  Value prelude(context, JS_IsException(compiled) ? compiled : JS_EvalFunction(context, compiled));
  Value call(context, JS_NewCFunction(context, &Program::native_call, "call", 3));
  Value control;
  if (list.is_exception() || prelude.is_exception() || call.is_exception()) {
    Value exception(context, JS_GetException(context));
    failure = exception_text(context, exception.get());
  } else if (!JS_IsFunction(context, prelude.get())) {
    failure = "the prelude is not a function";
  } else {
    std::array<JSValueConst, 3> args{list.get(), call.get(), JS_NewInt32(context, kLogLimit)};
    control = Value(context, JS_Call(context, prelude.get(), JS_UNDEFINED, args.size(), args.data()));
    if (control.is_exception()) {
      Value exception(context, JS_GetException(context));
      failure = exception_text(context, exception.get());
    }
  }
  if (!failure) {
    Control functions{Value(context, JS_GetPropertyStr(context, control.get(), "start")),
                      Value(context, JS_GetPropertyStr(context, control.get(), "settle")),
                      Value(context, JS_GetPropertyStr(context, control.get(), "state"))};
    for (const Value* function : {&functions.start, &functions.settle, &functions.state}) {
      if (!JS_IsFunction(context, function->get())) failure = "the prelude's control object lacks a function";
    }
    if (!failure) program->control_ = std::move(functions);
  }
  if (auto ceiling = program->ceiling_text(program->engine_->exceeded())) return std::unexpected(*ceiling);
  if (failure) return std::unexpected(*failure);
  return program;
}

Program::~Program() {
  // Every value goes before the engine that owns it.
  control_.reset();
  calls_.clear();
  engine_.reset();
}

std::optional<std::string> Program::ceiling_text(engine::Exceeded exceeded) const {
  switch (exceeded) {
    case engine::Exceeded::busy:
      return "the program ran JavaScript for more than " + std::to_string(limits_.busyMs) +
             " ms without waiting for a tool, and was stopped";
    case engine::Exceeded::memory:
      return "the program used more than its " + std::to_string(limits_.memoryMb) + " MiB of memory, and was stopped";
    case engine::Exceeded::none: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> Program::enter(JSValueConst function, std::initializer_list<JSValueConst> args,
                                          std::string* result_text) {
  JSContext* context = this->context();
  engine::Entry entry(*engine_);
  Value result(context, JS_Call(context, function, JS_UNDEFINED, static_cast<int>(args.size()),
                                const_cast<JSValueConst*>(args.begin())));
  std::optional<std::string> failure;
  if (result.is_exception()) {
    Value exception(context, JS_GetException(context));
    if (engine_->exceeded() == engine::Exceeded::none) failure = exception_text(context, exception.get());
  } else if (result_text) {
    if (!JS_IsString(result.get())) {
      failure = "the prelude's state is not a text";
    } else if (auto text = engine::to_string(context, result.get())) {
      *result_text = std::move(*text);
    } else {
      Value exception(context, JS_GetException(context));
      failure = exception_text(context, exception.get());
    }
  }
  // A job's exception is the program's business: its promises carry what it wants to know.
  entry.drain();
  if (auto ceiling = ceiling_text(entry.finish())) return ceiling;
  return failure;
}

std::optional<std::string> Program::start(const std::string& code) {
  Value text(context(), JS_NewStringLen(context(), code.data(), code.size()));
  if (text.is_exception()) {
    Value exception(context(), JS_GetException(context()));
    return ceiling_text(engine_->exceeded()).value_or(exception_text(context(), exception.get()));
  }
  return enter(control().start.get(), {text.get()}, nullptr);
}

std::optional<std::string> Program::settle(std::uint64_t id, bool ok, const std::string& text) {
  Value argument(context(), JS_NewStringLen(context(), text.data(), text.size()));
  if (argument.is_exception()) {
    Value exception(context(), JS_GetException(context()));
    return ceiling_text(engine_->exceeded()).value_or(exception_text(context(), exception.get()));
  }
  return enter(control().settle.get(),
               {JS_NewFloat64(context(), static_cast<double>(id)), JS_NewBool(context(), ok), argument.get()}, nullptr);
}

std::expected<std::string, std::string> Program::state() {
  std::string text;
  if (auto failure = enter(control().state.get(), {}, &text)) return std::unexpected(*failure);
  return text;
}

JSValue Program::native_call(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  auto& program = *static_cast<Program*>(JS_GetContextOpaque(context));
  double numbers[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (i < argc && JS_ToFloat64(context, &numbers[i], argv[i]) < 0) return JS_EXCEPTION;
  }
  std::optional<std::string> input;
  if (argc > 2) {
    input = engine::to_string(context, argv[2]);
    if (!input) return JS_EXCEPTION;
  }
  std::string frame = R"({"call":{"id":)" + std::to_string(to_unsigned(numbers[0])) +
                      R"(,"tool":)" + std::to_string(to_unsigned(numbers[1])) + R"(,"input":)";
  const bool is_json = input && !json::grammar_fault(*input);
  const std::size_t size = frame.size() + (is_json ? input->size() : 4) + 2;
  // A frame that could never be written fails the call, not the run: the program decides.
  if (size > kFrameLimit) {
    return JS_ThrowRangeError(context, "the input makes a call frame of %zu bytes, over the 64 MiB limit", size);
  }
  frame.reserve(size);
  frame += is_json ? *input : std::string_view("null");
  frame += "}}";
  auto& account = program.engine_->memory();
  void* block = account.allocate(frame.size());
  if (!block) return JS_ThrowOutOfMemory(context);
  std::memcpy(block, frame.data(), frame.size());
  program.calls_.emplace_back(account, block, frame.size());
  return JS_UNDEFINED;
}

// ---------------------------------------------------------------------------------------------
// The runner

class Runner {
 public:
  Runner(int input, int output) : input_(input), output_(output) {}
  std::expected<void, std::string> run(bool sandboxed);

 private:
  std::expected<void, std::string> write(std::string_view payload) { return write_frame(output_, payload); }
  std::expected<void, std::string> drive(Program& program, const std::string& code);

  // The only reader of the input for the whole run, buffered: one read call can bring several frames.
  FrameInput input_;
  int output_;
};

std::expected<void, std::string> Runner::run(bool sandboxed) {
  if (auto written = write(hello_frame(Hello{sandboxed, platform_name(), kVersion})); !written) return written;

  auto first = read_frame(input_);
  if (!first) return std::unexpected(first.error());
  if (std::holds_alternative<EndOfInput>(*first)) return {};
  auto frame = parse_to_code_mode(std::get<Payload>(*first));
  if (!frame) return std::unexpected("a frame that cannot be read: " + frame.error());
  if (auto* result = std::get_if<ToCodeMode::Result>(&frame->frame)) {
    return std::unexpected("code mode began with " + describe(*result));
  }
  Run run = std::move(std::get<Run>(frame->frame));

  auto program = Program::create(run);
  if (!program) return std::unexpected("the code mode runtime: " + program.error());
  return drive(**program, run.code);
}

std::expected<void, std::string> Runner::drive(Program& program, const std::string& code) {
  std::optional<std::string> failure = program.start(code);
  for (;;) {
    if (failure) return write(failed_frame(std::move(*failure)));
    for (const QueuedCall& call : program.take_calls()) {
      if (auto written = write(call.payload()); !written) return written;
    }
    auto state = program.state();
    if (!state) return write(failed_frame(std::move(state.error())));
    if (!state->empty()) {
      auto done = parse_done(*state);
      if (!done) return write(failed_frame("the program's end cannot be read: " + done.error()));
      return write(fitted_done_frame(std::move(*done)));
    }

    auto next = read_frame(input_);
    if (!next) return std::unexpected(next.error());
    if (std::holds_alternative<EndOfInput>(*next)) {
      return std::unexpected(std::string("the host went away while the program ran"));
    }
    auto frame = parse_to_code_mode(std::get<Payload>(*next));
    if (!frame) return std::unexpected("a frame that cannot be read: " + frame.error());
    auto* result = std::get_if<ToCodeMode::Result>(&frame->frame);
    if (!result) return std::unexpected(std::string("a second program"));
    if (result->error) {
      failure = program.settle(result->id, false, *result->error);
    } else {
      failure = program.settle(result->id, true, result->value);
    }
  }
}

}  // namespace

std::expected<void, std::string> run_code_mode(int input_fd, int output_fd, bool sandboxed) {
  return Runner(input_fd, output_fd).run(sandboxed);
}

}  // namespace tandril
