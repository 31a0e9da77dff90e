// The engine plumbing that the plugin runtime and code mode both stand on: the memory account behind
// the engine's allocator, the busy clock read by the interrupt handler, the 1 MiB stack, and the one
// path into JavaScript. Nothing here knows a plugin, a glue or a frame.
//
// An engine lives and dies on the thread that created it; none of these types is thread-safe.
#pragma once
#include <quickjs.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandril::engine {

inline constexpr std::size_t kStackLimit = 1024 * 1024;
inline constexpr std::uint64_t kMebibyte = 1024 * 1024;
// The heap size at which the collector first runs (the engine's own default is 256 KiB). A runtime with
// the glue holds about half a mebibyte and an import of effect/Effect about 1.7; below this nothing it made
// during its load is cyclic garbage worth a walk of every object. After each run the engine sets the
// next threshold at one and a half times what is left.
inline constexpr std::size_t kFirstCollection = 2 * kMebibyte;

// Every block the engine allocates, reallocates or frees is counted here against a ceiling. A block
// is the request rounded up to a multiple of 8 bytes, with an 8-byte header in front that remembers
// that size (the header is not counted). Going over the ceiling fails the allocation and sets
// `exceeded` for good; reaching it exactly is allowed.
//
// Bytes held outside the engine on its behalf (frames queued for another thread to write) can be
// counted against the same ceiling: they are read from a counter that the other thread lowers.
class MemoryAccount {
 public:
  static constexpr std::size_t kHeader = 8;

  std::uint64_t used() const noexcept { return used_; }
  std::uint64_t limit() const noexcept { return limit_; }
  bool exceeded() const noexcept { return exceeded_; }
  // The bytes already used count against the new ceiling.
  void set_limit(std::uint64_t bytes) noexcept { limit_ = bytes; }
  // From now on the bytes in `outside` count as used too; the counter must outlive the account.
  void count_outside(const std::atomic<std::uint64_t>* outside) noexcept { outside_ = outside; }
  // Whether `bytes` more, held outside the engine, stay within the ceiling; when they do not, the
  // account is exceeded, as for an allocation that failed.
  bool admit(std::uint64_t bytes) noexcept;

  void* allocate(std::size_t size) noexcept;
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
  // On failure the old block stays valid and counted.
  void* reallocate(void* block, std::size_t size) noexcept;
  void release(void* block) noexcept;
  static std::size_t usable_size(const void* block) noexcept;

  // The allocator table for JS_NewRuntime2; its opaque pointer must be the account.
  static const JSMallocFunctions kFunctions;

 private:
  // Whether `bytes` more, with what is used now and what is held outside, go over the ceiling.
  bool over(std::uint64_t used, std::uint64_t bytes) const noexcept;

  std::uint64_t used_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  bool exceeded_ = false;
  const std::atomic<std::uint64_t>* outside_ = nullptr;
};

// Measures one continuous stretch of JavaScript: `start` is set only while a call into JavaScript
// and the drain after it are under way.
struct BusyClock {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> start;
  Clock::duration limit = std::chrono::seconds(10);
  bool exceeded = false;
};

enum class Exceeded { none, busy, memory };

// Owns one JSValue of one context and frees it when dropped.
class Value {
 public:
  Value() = default;
  Value(JSContext* context, JSValue owned) : context_(context), value_(owned) {}
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  JSValueConst get() const { return value_; }
  bool is_exception() const { return JS_IsException(value_); }
  // Hands the value over to the caller, who must free it.
  JSValue release();

 private:
  JSContext* context_ = nullptr;
  JSValue value_ = JS_UNDEFINED;
};

// A promise that was rejected while nothing handled it, with its reason.
struct Rejection {
  Value promise;
  Value reason;
};

// One engine runtime with one full context, created with the memory account's allocator, the 1 MiB
// stack limit and the interrupt handler. The runtime and context are freed when this is dropped.
class Engine {
 public:
  // The error is the engine's own text (the caller frames it).
  static std::expected<std::unique_ptr<Engine>, std::string> create();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSRuntime* runtime() const { return runtime_; }
  JSContext* context() const { return context_; }
  MemoryAccount& memory() { return memory_; }
  BusyClock& busy() { return busy_; }
  // Which ceiling has been passed; busy wins when both were.
  Exceeded exceeded() const;
  // Sets both ceilings from the figures a run or a load gives: mebibytes and milliseconds, either as
  // large as an unsigned 64-bit value (too large a figure is no ceiling).
  void set_ceilings(std::uint64_t memory_mb, std::uint64_t busy_ms);

  // Installs the engine's rejection tracker. Rejections are kept until they are taken, and one whose
  // promise gets a handler before then is forgotten, so a promise caught a moment later is never
  // reported.
  void track_rejections();
  std::vector<Rejection> take_unhandled_rejections();
  // Forgets a rejection the caller reports in its own way (a module evaluation's promise).
  void forget_rejection(JSValueConst promise);

 private:
  Engine() = default;
  static int interrupt(JSContext* context, void* opaque);
  friend bool interrupted(JSContext* context);
  static void rejection(JSContext* context, JSValueConst promise, JSValueConst reason, bool is_handled, void* opaque);

  MemoryAccount memory_;
  BusyClock busy_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
  std::vector<Rejection> rejections_;
};

// The one path into JavaScript, as a scope: constructing it starts the busy clock; the caller makes
// its call, then `drain` runs the job queue one job at a time, and `finish` stops the clock and says
// whether a ceiling was passed. Stops are decided from the engine's own accounts, never from what
// JavaScript returned: an out-of-memory error can be caught by a script, the account's flag cannot.
// Dropping the scope stops the clock on every exit.
class Entry {
 public:
  explicit Entry(Engine& engine);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Runs pending jobs until none is left or a ceiling was passed. A job that throws hands its
  // exception to `failed` (when given) unless a ceiling was passed meanwhile, and the drain goes on.
  void drain(const std::function<void(JSValueConst exception)>& failed = nullptr);
  Exceeded finish();

 private:
  Engine& engine_;
  bool running_ = true;
};

// For natives that walk a plugin's data in long loops: asks the interrupt handler of the context's
// engine, as the engine itself does between bytecodes, and when a ceiling has been passed leaves the
// engine's own uncatchable "interrupted" error pending and returns true.
bool interrupted(JSContext* context);

// A JavaScript number as an unsigned integer: negative or not a number gives 0, above the largest
// unsigned 64-bit value gives that value, a fraction is cut.
std::uint64_t to_unsigned(double number);

// The value as UTF-8 text through the engine's string conversion; nothing when that throws (the
// exception is left pending).
std::optional<std::string> to_string(JSContext* context, JSValueConst value);

// The text of a thrown or rejected value, for logs and failure reports: an Error as "Error:", a
// space and its message when it has one, a line break and its stack when it has one; a string as
// itself; anything else as its JSON text, or briefly (`short_description`) when it has none.
// Describing may run the script's own code (getters, toJSON), so call it only while the busy clock
// runs. It never leaves an exception pending.
std::string describe_thrown(JSContext* context, JSValueConst value);
// The same for the exception pending in the context, which it takes.
std::string take_pending_exception(JSContext* context);
// "undefined", "a function", "a symbol", or the engine's string conversion of the value.
std::string short_description(JSContext* context, JSValueConst value);

}  // namespace tandril::engine
