/*
 * Implements the engine's memory account, the owning Value handle, engine setup with its ceilings,
 * interrupt and rejection hooks, the Entry scope, and the text given to thrown values. Every
 * engine allocation goes through the kFunctions trampolines to a MemoryAccount, which puts an
 * 8-byte size header in front of each block so that release and usable_size can read the size
 * back. The interrupt handler reads the busy clock that Entry starts and stops, and the account's
 * exceeded flag; interrupted lets natives ask the same question. create stores the Engine as the
 * runtime's opaque pointer, and interrupted depends on that. The describe functions take any
 * exception raised by getters along the way, so none is left pending.
 */
#include "runtime/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tandril::engine {

namespace {

// Saturates at UINT64_MAX instead of wrapping, so a huge request or outside count compares as over
// any finite limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Clamps at zero, e.g. 16 - 24 gives 0 rather than a value near UINT64_MAX.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The request rounded up to a multiple of 8, or nothing when the block and its header cannot be
// represented at all.
std::optional<std::size_t> block_size(std::size_t request) {
  // Keeps request + 7 + kHeader within size_t for the later malloc; SIZE_MAX - 15 is the largest
  // request accepted.
  if (request > SIZE_MAX - MemoryAccount::kHeader - 7) return std::nullopt;
  // Rounds up to a multiple of 8: 13 gives 16, 16 stays 16, 0 stays 0.
  return (request + 7) & ~std::size_t{7};
}

// Reads the size that block_of wrote into the 8 bytes just before the pointer handed out, so the
// block must come from this account.
std::uint64_t& header_of(void* block) {
  return *reinterpret_cast<std::uint64_t*>(static_cast<unsigned char*>(block) - MemoryAccount::kHeader);
}

// Writes the rounded size at the start of the raw allocation and returns the address just past it.
void* block_of(void* raw, std::size_t size) {
  *static_cast<std::uint64_t*>(raw) = size;
  return static_cast<unsigned char*>(raw) + MemoryAccount::kHeader;
}

// Each trampoline casts the opaque pointer, which create passes as the engine's account, back to
// the MemoryAccount.
void* engine_calloc(void* opaque, std::size_t count, std::size_t size) {
  return static_cast<MemoryAccount*>(opaque)->allocate_zeroed(count, size);
}
void* engine_malloc(void* opaque, std::size_t size) { return static_cast<MemoryAccount*>(opaque)->allocate(size); }
void engine_free(void* opaque, void* block) { static_cast<MemoryAccount*>(opaque)->release(block); }
void* engine_realloc(void* opaque, void* block, std::size_t size) {
  return static_cast<MemoryAccount*>(opaque)->reallocate(block, size);
}
std::size_t engine_usable_size(const void* block) { return MemoryAccount::usable_size(block); }

}  // namespace

const JSMallocFunctions MemoryAccount::kFunctions = {
    engine_calloc, engine_malloc, engine_free, engine_realloc, engine_usable_size,
};

// Example: limit 100, used 60, outside 30; 10 more bytes reach 100 exactly and pass, while 11 go
// over.
bool MemoryAccount::over(std::uint64_t used, std::uint64_t bytes) const noexcept {
  const std::uint64_t outside = outside_ ? outside_->load(std::memory_order_relaxed) : 0;
  return saturating_add(saturating_add(used, outside), bytes) > limit_;
}

bool MemoryAccount::admit(std::uint64_t bytes) noexcept {
  // exceeded_ is never cleared, so once set, admit returns false even for 0 bytes.
  if (over(used_, bytes)) exceeded_ = true;
  return !exceeded_;
}

void* MemoryAccount::allocate(std::size_t size) noexcept {
  if (over(used_, size)) {
    exceeded_ = true;
    return nullptr;
  }
  auto rounded = block_size(size);
  // An unrepresentable size or a failed malloc returns null without marking the account exceeded.
  if (!rounded) return nullptr;
  void* raw = std::malloc(kHeader + *rounded);
  if (!raw) return nullptr;
  // Only the rounded size is counted; the header is not.
  used_ = saturating_add(used_, *rounded);
  return block_of(raw, *rounded);
}

void* MemoryAccount::allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t total;
  // An overflowing count × size fails without marking the account exceeded.
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  if (over(used_, total)) {
    exceeded_ = true;
    return nullptr;
  }
  auto rounded = block_size(total);
  if (!rounded) return nullptr;
  void* raw = std::calloc(1, kHeader + *rounded);
  if (!raw) return nullptr;
  used_ = saturating_add(used_, *rounded);
  return block_of(raw, *rounded);
}

void* MemoryAccount::reallocate(void* block, std::size_t size) noexcept {
  // A null block is a plain allocation.
  if (!block) return allocate(size);
  const std::uint64_t old = header_of(block);
  // The old block's size is removed before the check, e.g. used 96, old 32, new 48, limit 100: 64
  // + 48 = 112 is over.
  if (over(floored_sub(used_, old), size)) {
    exceeded_ = true;
    return nullptr;
  }
  auto rounded = block_size(size);
  if (!rounded) return nullptr;
  void* raw = std::realloc(static_cast<unsigned char*>(block) - kHeader, kHeader + *rounded);
  // When std::realloc fails, the old block, its header and used_ are left as they were.
  if (!raw) return nullptr;
  used_ = saturating_add(floored_sub(used_, old), *rounded);
  // The header is rewritten because the block may have moved and changed size.
  return block_of(raw, *rounded);
}

void MemoryAccount::release(void* block) noexcept {
  if (!block) return;
  used_ = floored_sub(used_, header_of(block));
  std::free(static_cast<unsigned char*>(block) - kHeader);
}

std::size_t MemoryAccount::usable_size(const void* block) noexcept {
  // Reports the rounded size, e.g. 16 for a request of 13.
  if (!block) return 0;
  return static_cast<std::size_t>(header_of(const_cast<void*>(block)));
}

Value::Value(Value&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), value_(std::exchange(other.value_, JS_UNDEFINED)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps this from freeing the very value it would keep.
    if (context_) JS_FreeValue(context_, value_);
    context_ = std::exchange(other.context_, nullptr);
    value_ = std::exchange(other.value_, JS_UNDEFINED);
  }
  return *this;
}

Value::~Value() {
  if (context_) JS_FreeValue(context_, value_);
}

JSValue Value::release() {
  // Without a context, the destructor no longer frees the value handed out.
  context_ = nullptr;
  return std::exchange(value_, JS_UNDEFINED);
}

void Engine::set_ceilings(std::uint64_t memory_mb, std::uint64_t busy_ms) {
  std::uint64_t bytes;
  // A figure of 2^44 mebibytes or more overflows and becomes UINT64_MAX, which is no ceiling.
  if (__builtin_mul_overflow(memory_mb, kMebibyte, &bytes)) bytes = UINT64_MAX;
  // With a 4 MiB ceiling, the collection threshold below becomes at most 1 MiB.
  memory_.set_limit(bytes);
  // A plugin's allocation past its ceiling stops it even where a collection would have made room, so the
  // first collection comes well before the ceiling however small it is.
  if (runtime_) JS_SetGCThreshold(runtime_, std::min<std::uint64_t>(JS_GetGCThreshold(runtime_), bytes / 4));
  // Figures at or above the clock's longest duration in milliseconds become that maximum, so
  // milliseconds(busy_ms) never overflows the clock's duration type.
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(BusyClock::Clock::duration::max()).count();
  busy_.limit = busy_ms >= static_cast<std::uint64_t>(longest) ? BusyClock::Clock::duration::max()
                                                               : std::chrono::milliseconds(busy_ms);
}

std::uint64_t to_unsigned(double number) {
  // The negated comparison also catches NaN, zero and -0.
  if (!(number > 0)) return 0;
  // 2^64 is the first double above the largest unsigned 64-bit integer.
  if (number >= 18446744073709551616.0) return UINT64_MAX;
  // Truncates toward zero, so 3.9 gives 3.
  return static_cast<std::uint64_t>(number);
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::create() {
  // Uses new because the constructor is private; on any failure below, the unique_ptr's destructor
  // frees what was made.
  std::unique_ptr<Engine> engine(new Engine());
  // The account lives inside the heap-allocated Engine, so the opaque pointer stays valid for the
  // runtime's life.
  engine->runtime_ = JS_NewRuntime2(&MemoryAccount::kFunctions, &engine->memory_);
  if (!engine->runtime_) return std::unexpected(std::string("the engine cannot make its runtime"));
  JS_SetMaxStackSize(engine->runtime_, kStackLimit);
  JS_SetGCThreshold(engine->runtime_, kFirstCollection);
  JS_SetInterruptHandler(engine->runtime_, &Engine::interrupt, engine.get());
  // Lets interrupted find the Engine from a context alone.
  JS_SetRuntimeOpaque(engine->runtime_, engine.get());
  engine->context_ = JS_NewContext(engine->runtime_);
  if (!engine->context_) return std::unexpected(std::string("the engine cannot make its context"));
  return engine;
}

Engine::~Engine() {
  // Values held for the tracker belong to the context and must go before it.
  rejections_.clear();
  if (context_) JS_FreeContext(context_);
  // The context is freed before the runtime it was made in.
  if (runtime_) JS_FreeRuntime(runtime_);
}

Exceeded Engine::exceeded() const {
  // Busy is checked first, so a run that passed both ceilings reports busy.
  if (busy_.exceeded) return Exceeded::busy;
  if (memory_.exceeded()) return Exceeded::memory;
  return Exceeded::none;
}

int Engine::interrupt(JSContext*, void* opaque) {
  auto& engine = *static_cast<Engine*>(opaque);
  auto& busy = engine.busy_;
  // Time only counts while start is set; returning 1 makes the engine abort the running code.
  if (busy.start && BusyClock::Clock::now() - *busy.start > busy.limit) {
    busy.exceeded = true;
    return 1;
  }
  // The memory flag interrupts too, so a script that caught an out-of-memory error stops at the
  // next check.
  return engine.memory_.exceeded() ? 1 : 0;
}

bool interrupted(JSContext* context) {
  void* engine = JS_GetRuntimeOpaque(JS_GetRuntime(context));
  // Without an engine opaque pointer, nothing is ever interrupted.
  if (engine == nullptr || Engine::interrupt(context, engine) == 0) return false;
  // Creates the error, takes it back, marks it uncatchable and throws it again, so scripts'
  // try/catch cannot hold it.
  JS_ThrowInternalError(context, "interrupted");
  JSValue error = JS_GetException(context);
  JS_SetUncatchableError(context, error);
  JS_Throw(context, error);
  return true;
}

void Engine::track_rejections() { JS_SetHostPromiseRejectionTracker(runtime_, &Engine::rejection, this); }

void Engine::rejection(JSContext* context, JSValueConst promise, JSValueConst reason, bool is_handled, void* opaque) {
  auto& engine = *static_cast<Engine*>(opaque);
  // With is_handled set, the promise got a handler after its rejection was recorded, so its entry
  // is dropped.
  if (is_handled) {
    engine.forget_rejection(promise);
    return;
  }
  // Called from inside the engine: nothing may unwind through it. A rejection that cannot be kept
  // for want of the program's own memory goes unreported.
  try {
    // Both Values hold new references from JS_DupValue, freed when the Rejection goes.
    engine.rejections_.push_back(
        Rejection{Value(context, JS_DupValue(context, promise)), Value(context, JS_DupValue(context, reason))});
  } catch (const std::bad_alloc&) {}
}

// Leaves the list empty, so each rejection is taken once.
std::vector<Rejection> Engine::take_unhandled_rejections() { return std::exchange(rejections_, {}); }

void Engine::forget_rejection(JSValueConst promise) {
  std::erase_if(rejections_, [&](const Rejection& rejection) {
    // Compares object pointers, i.e. promise identity; every entry for that promise goes.
    return JS_VALUE_GET_PTR(rejection.promise.get()) == JS_VALUE_GET_PTR(promise);
  });
}

Entry::Entry(Engine& engine) : engine_(engine) { engine_.busy().start = BusyClock::Clock::now(); }

Entry::~Entry() {
  // After finish, running_ is false and the clock is already stopped.
  if (running_) engine_.busy().start.reset();
}

void Entry::drain(const std::function<void(JSValueConst exception)>& failed) {
  JSRuntime* runtime = engine_.runtime();
  // Stops as soon as a ceiling is passed, leaving any remaining jobs queued.
  while (engine_.exceeded() == Exceeded::none) {
    JSContext* job_context = nullptr;
    // 0 means no job, a positive result a job that ran, and a negative one a job that threw, its
    // exception pending in job_context.
    const int ran = JS_ExecutePendingJob(runtime, &job_context);
    if (ran == 0) return;
    if (ran > 0) continue;
    // The taken exception is freed when this Value goes, whether or not failed sees it.
    Value exception(job_context, JS_GetException(job_context));
    // Checked again because the job may have passed a ceiling; the exception would then be the
    // interrupt's.
    if (failed && engine_.exceeded() == Exceeded::none) failed(exception.get());
  }
}

Exceeded Entry::finish() {
  running_ = false;
  engine_.busy().start.reset();
  return engine_.exceeded();
}

std::optional<std::string> to_string(JSContext* context, JSValueConst value) {
  std::size_t length = 0;
  // The length keeps embedded NUL characters in the std::string.
  const char* text = JS_ToCStringLen(context, &length, value);
  if (!text) return std::nullopt;
  std::string out(text, length);
  JS_FreeCString(context, text);
  return out;
}

namespace {

// Frees the exception a failed conversion left, so callers never have one pending.
std::string string_or(JSContext* context, JSValueConst value, const char* fallback) {
  auto text = engine::to_string(context, value);
  if (!text) {
    JS_FreeValue(context, JS_GetException(context));
    return fallback;
  }
  return *text;
}

// A stack's frames alone. The glue gives a plugin's errors V8's stacks, which start with the head
// "<name>: <message>" (as Error.prototype.toString joins the two) before the frames; a description
// names the error once, so that head is left out when the stack still starts with it.
std::string stack_frames(JSContext* context, JSValueConst error, const std::optional<std::string>& message,
                         std::string stack) {
  std::string name = "Error";
  Value name_value(context, JS_GetPropertyStr(context, error, "name"));
  if (name_value.is_exception()) {
    JS_FreeValue(context, JS_GetException(context));
  } else if (!JS_IsUndefined(name_value.get())) {
    name = string_or(context, name_value.get(), "");
  }
  const std::string text = message.value_or("");
  // Name "TypeError" and message "bad" give "TypeError: bad"; an empty name gives just the
  // message; an empty message gives just the name.
  const std::string head = name.empty() ? text : text.empty() ? name : name + ": " + text;
  // A stack holding only the head has no frames.
  if (stack == head) return "";
  if (stack.starts_with(head + "\n")) return stack.substr(head.size() + 1);
  return stack;
}

// "Error:", a space and the message when it has one, a line break and the stack's frames when it has
// any.
std::string error_object_text(JSContext* context, JSValueConst error) {
  std::string text = "Error:";
  std::optional<std::string> message_text;
  Value message(context, JS_GetPropertyStr(context, error, "message"));
  if (message.is_exception()) {
    JS_FreeValue(context, JS_GetException(context));
  } else if (!JS_IsUndefined(message.get())) {
    // A message that fails to convert still adds the space, giving "Error: ".
    message_text = string_or(context, message.get(), "");
    text += " " + *message_text;
  }
  Value stack(context, JS_GetPropertyStr(context, error, "stack"));
  if (stack.is_exception()) {
    JS_FreeValue(context, JS_GetException(context));
  } else if (JS_IsString(stack.get())) {
    std::string lines = stack_frames(context, error, message_text, string_or(context, stack.get(), ""));
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' ')) lines.pop_back();
    if (!lines.empty()) text += "\n" + lines;
  }
  return text;
}

// The engine's class of DOMException objects, which its header does not name: the class of one it throws.
// The glue's named errors ("AbortError", "DataCloneError"...) are DOMExceptions, described as errors.
JSClassID dom_exception_class(JSContext* context) {
  // The static is computed on the first call and reused for every later call and context; the
  // probe exception is taken and freed.
  static const JSClassID id = [context] {
    JS_ThrowDOMException(context, "Error", "a probe");
    JSValue probe = JS_GetException(context);
    const JSClassID found = JS_GetClassID(probe);
    JS_FreeValue(context, probe);
    return found;
  }();
  return id;
}

bool is_error(JSContext* context, JSValueConst value) {
  // Only objects reach JS_GetClassID.
  return JS_IsError(value) || (JS_IsObject(value) && JS_GetClassID(value) == dom_exception_class(context));
}

}  // namespace

std::string short_description(JSContext* context, JSValueConst value) {
  // Undefined, functions and symbols are named directly, because JSON gives them no string.
  if (JS_IsUndefined(value)) return "undefined";
  if (JS_IsFunction(context, value)) return "a function";
  if (JS_IsSymbol(value)) return "a symbol";
  return string_or(context, value, "a value that cannot be described");
}

std::string describe_thrown(JSContext* context, JSValueConst value) {
  // Errors first, then strings (to avoid JSON's quotes), then JSON text; a stringify that throws
  // (a cyclic object) or gives no string falls through to short_description.
  if (is_error(context, value)) return error_object_text(context, value);
  if (JS_IsString(value)) return string_or(context, value, "");
  Value json(context, JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED));
  if (json.is_exception()) {
    JS_FreeValue(context, JS_GetException(context));
  } else if (JS_IsString(json.get())) {
    return string_or(context, json.get(), "");
  }
  return short_description(context, value);
}

std::string take_pending_exception(JSContext* context) {
  Value exception(context, JS_GetException(context));
  return describe_thrown(context, exception.get());
}

}  // namespace tandril::engine
