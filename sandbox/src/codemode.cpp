// Code mode: one agent-written program, in an engine of its own, with the kernel's tools.
//
// The exchange, on one thread: hello out; one run frame in; then, until the program ends, the call
// frames it asked for go out and the kernel's result frames come in; one done frame ends the run.
// The prelude (sandbox/js/prelude.js) owns `tools`, `console` and the program's outcome; this file
// owns the frames, the engine's ceilings and the order of events.
#include "codemode.hpp"

#include <quickjs.h>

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

using engine::Value;

// The console's budget, in UTF-16 code units, so that a done frame stays small.
constexpr int kLogLimit = 65536;

// ---------------------------------------------------------------------------------------------
// Writing records

Done failed(std::string error) {
  Done done;
  done.error = std::move(error);
  return done;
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
  std::string out =
      "a result frame {id: " + std::to_string(result.id) + ", value: " + shown(result.value) + ", error: ";
  out += result.error ? shown(json::quote(*result.error)) : "none";
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// The program's engine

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
  // A tool call's answer: its value's JSON text when it succeeded, its error text when it failed.
  enum class Answer { value, error };
  std::optional<std::string> settle(std::uint64_t id, Answer answer, const std::string& text);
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
  program->engine_->set_ceilings(run.limits.memoryMb, run.limits.busyMs);
  JSContext* context = program->context();
  JS_SetContextOpaque(context, program.get());

  // The prelude is evaluated and called here, not through `enter`: a failure now ends the run without a
  // done frame, so the busy clock starts with the program itself (a short busy ceiling and a long tool
  // list still end in a done frame), and the prelude's function queues no job to drain. The memory
  // ceiling holds from here on: one too small for the prelude ends the run here, with its text.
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
    failure = engine::describe_thrown(context, exception.get());
  } else if (!JS_IsFunction(context, prelude.get())) {
    failure = "the prelude is not a function";
  } else {
    std::array<JSValueConst, 3> args{list.get(), call.get(), JS_NewInt32(context, kLogLimit)};
    control = Value(context, JS_Call(context, prelude.get(), JS_UNDEFINED, args.size(), args.data()));
    if (control.is_exception()) {
      Value exception(context, JS_GetException(context));
      failure = engine::describe_thrown(context, exception.get());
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
    if (engine_->exceeded() == engine::Exceeded::none) failure = engine::describe_thrown(context, exception.get());
  } else if (result_text) {
    if (!JS_IsString(result.get())) {
      failure = "the prelude's state is not a text";
    } else if (auto text = engine::to_string(context, result.get())) {
      *result_text = std::move(*text);
    } else {
      Value exception(context, JS_GetException(context));
      failure = engine::describe_thrown(context, exception.get());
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
    return ceiling_text(engine_->exceeded()).value_or(engine::describe_thrown(context(), exception.get()));
  }
  return enter(control().start.get(), {text.get()}, nullptr);
}

std::optional<std::string> Program::settle(std::uint64_t id, Answer answer, const std::string& text) {
  Value argument(context(), JS_NewStringLen(context(), text.data(), text.size()));
  if (argument.is_exception()) {
    Value exception(context(), JS_GetException(context()));
    return ceiling_text(engine_->exceeded()).value_or(engine::describe_thrown(context(), exception.get()));
  }
  return enter(control().settle.get(),
               {JS_NewFloat64(context(), static_cast<double>(id)), JS_NewBool(context(), answer == Answer::value),
                argument.get()},
               nullptr);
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
  std::string frame = R"({"call":{"id":)" + std::to_string(engine::to_unsigned(numbers[0])) + R"(,"tool":)" +
                      std::to_string(engine::to_unsigned(numbers[1])) + R"(,"input":)";
  const bool is_json = input && json::is_valid(*input);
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
    if (failure) return write(done_frame(failed(std::move(*failure))));
    for (const QueuedCall& call : program.take_calls()) {
      if (auto written = write(call.payload()); !written) return written;
    }
    auto state = program.state();
    if (!state) return write(done_frame(failed(std::move(state.error()))));
    if (!state->empty()) {
      auto done = parse_done(*state);
      if (!done) return write(done_frame(failed("the program's end cannot be read: " + done.error())));
      return write(done_frame(std::move(*done)));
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
      failure = program.settle(result->id, Program::Answer::error, *result->error);
    } else {
      failure = program.settle(result->id, Program::Answer::value, result->value);
    }
  }
}

}  // namespace

std::expected<void, std::string> run_code_mode(int input_fd, int output_fd, bool sandboxed) {
  return Runner(input_fd, output_fd).run(sandboxed);
}

}  // namespace tandril
