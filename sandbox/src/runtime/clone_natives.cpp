// __clone and __clone_member, __clone_remember: structuredClone's walk in C++ over the kinds nearly
// every clone is made of (records whose prototype is Object.prototype, arrays, primitives). Every
// other value goes to the glue's function for the rarer kinds, which copies their members through
// __clone_member and enters its copies with __clone_remember, so that one memory of copies serves the
// whole clone and shared parts and cycles survive across both.
//
// The walk reads members as the glue's walk did (own enumerable string keys listed first, then each
// read, getters included) and defines them on the copy as own data members. A clone's memory lives
// while its __clone call runs; a getter may start another clone meanwhile, which gets its own.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/engine.hpp"
#include "runtime/natives.hpp"

namespace tandril {

namespace {

using natives::argument;

// The most C stack one walk takes for its own nesting before it gives up with the engine's error.
constexpr std::uintptr_t kWalkStack = 256 * 1024;
// How many values the walk copies between two questions to the interrupt handler.
constexpr unsigned kValuesPerPoll = 4096;

class CloneMemory {
 public:
  CloneMemory(JSContext* context, JSValueConst other) : context_(context), other_(other) {
    JSValue object = JS_NewObject(context);
    if (!JS_IsException(object)) {
      object_prototype_ = JS_GetPrototype(context, object);
      plain_class_ = JS_GetClassID(object);
      JS_FreeValue(context, object);
    }
    JSValue array = JS_NewArray(context);
    if (!JS_IsException(array)) {
      array_class_ = JS_GetClassID(array);
      JS_FreeValue(context, array);
    }
  }
  ~CloneMemory() {
    for (auto& [source, entry] : entries_) {
      JS_FreeValue(context_, entry.source);
      JS_FreeValue(context_, entry.copy);
    }
    JS_FreeValue(context_, object_prototype_);
  }
  CloneMemory(const CloneMemory&) = delete;
  CloneMemory& operator=(const CloneMemory&) = delete;

  bool ready() const { return JS_IsObject(object_prototype_) && array_class_ != 0; }

  // The copy of `value`, a new reference, when one was made; JS_UNINITIALIZED when not.
  JSValue copy(JSValueConst value);
  // Both are held until the clone ends.
  void remember(JSValueConst source, JSValueConst copy);

 private:
  struct Entry {
    JSValue source;
    JSValue copy;
  };
  JSValue walk(JSValueConst value);
  JSValue members(JSValueConst value);
  JSValue fill(JSValueConst value, JSValue copy, std::int64_t length);
  JSValue elements(JSValueConst value);
  JSValue elsewhere(JSValueConst value);
  bool may_go_deeper();

  JSContext* context_;
  JSValueConst other_;
  JSValue object_prototype_ = JS_UNDEFINED;
  JSClassID plain_class_ = 0;
  JSClassID array_class_ = 0;
  std::uintptr_t stack_start_ = 0;
  unsigned until_poll_ = kValuesPerPoll;
  std::unordered_map<void*, Entry> entries_;
};

// The clones under way on this thread, innermost last: __clone_member and __clone_remember serve
// the innermost, whose glue function is the one running.
thread_local std::vector<CloneMemory*> clones;

struct Running {
  explicit Running(CloneMemory* memory) { clones.push_back(memory); }
  ~Running() { clones.pop_back(); }
};

void CloneMemory::remember(JSValueConst source, JSValueConst copy) {
  auto [at, added] = entries_.try_emplace(JS_VALUE_GET_PTR(source), Entry{JS_UNDEFINED, JS_UNDEFINED});
  if (!added) JS_FreeValue(context_, at->second.copy);
  else at->second.source = JS_DupValue(context_, source);
  at->second.copy = JS_DupValue(context_, copy);
}

// Each native call into the walk measures its nesting from where it starts: between two calls the
// glue's own frames run under the engine's stack check.
JSValue CloneMemory::copy(JSValueConst value) {
  const std::uintptr_t outer = stack_start_;
  stack_start_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  JSValue copied = walk(value);
  stack_start_ = outer;
  return copied;
}

bool CloneMemory::may_go_deeper() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (stack_start_ - here > kWalkStack) {
    JS_ThrowRangeError(context_, "Maximum call stack size exceeded");
    return false;
  }
  if (--until_poll_ == 0) {
    until_poll_ = kValuesPerPoll;
    if (engine::interrupted(context_)) return false;
  }
  return true;
}

JSValue CloneMemory::walk(JSValueConst value) {
  const int tag = JS_VALUE_GET_TAG(value);
  if (tag == JS_TAG_SYMBOL) return elsewhere(value);
  if (tag != JS_TAG_OBJECT) return JS_DupValue(context_, value);
  if (auto found = entries_.find(JS_VALUE_GET_PTR(value)); found != entries_.end()) {
    return JS_DupValue(context_, found->second.copy);
  }
  const JSClassID kind = JS_GetClassID(value);
  if (kind != plain_class_ && kind != array_class_) return elsewhere(value);
  if (!may_go_deeper()) return JS_EXCEPTION;
  // Neither kind runs code to give its prototype.
  JSValue prototype = JS_GetPrototype(context_, value);
  const bool plain = JS_VALUE_GET_PTR(prototype) == JS_VALUE_GET_PTR(object_prototype_) && JS_IsObject(prototype);
  JS_FreeValue(context_, prototype);
  if (plain) return members(value);
  if (kind == array_class_) return elements(value);
  return elsewhere(value);
}

JSValue CloneMemory::elsewhere(JSValueConst value) {
  JSValueConst args[] = {value};
  return JS_Call(context_, other_, JS_UNDEFINED, 1, args);
}

// Enters the new `copy` of `value` in the memory and copies the members into it; an array's copy is
// then given the length of its source (`length`, else -1). The copy, or JS_EXCEPTION.
JSValue CloneMemory::fill(JSValueConst value, JSValue copy, std::int64_t length) {
  remember(value, copy);
  JSPropertyEnum* names = nullptr;
  std::uint32_t count = 0;
  if (JS_GetOwnPropertyNames(context_, &names, &count, value, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    JS_FreeValue(context_, copy);
    return JS_EXCEPTION;
  }
  // An array's indices come first, in ascending order, so its copy stays dense while they are.
  bool copied = true;
  for (std::uint32_t i = 0; i < count && copied; ++i) {
    JSValue member = JS_GetProperty(context_, value, names[i].atom);
    JSValue copied_member = JS_IsException(member) ? JS_EXCEPTION : walk(member);
    JS_FreeValue(context_, member);
    copied = !JS_IsException(copied_member) &&
             JS_DefinePropertyValue(context_, copy, names[i].atom, copied_member, JS_PROP_C_W_E) >= 0;
  }
  JS_FreePropertyEnum(context_, names, count);
  if (copied && length >= 0) copied = JS_SetLength(context_, copy, length) >= 0;
  if (copied) return copy;
  JS_FreeValue(context_, copy);
  return JS_EXCEPTION;
}

JSValue CloneMemory::members(JSValueConst value) {
  JSValue copy = JS_NewObject(context_);
  if (JS_IsException(copy)) return copy;
  return fill(value, copy, -1);
}

// An array of the same length; holes stay holes, and members that are not indices are copied too.
JSValue CloneMemory::elements(JSValueConst value) {
  std::int64_t length = 0;
  if (JS_GetLength(context_, value, &length) < 0) return JS_EXCEPTION;
  JSValue copy = JS_NewArray(context_);
  if (JS_IsException(copy)) return copy;
  return fill(value, copy, length);
}

// __clone(value, other, sources, copies): the copy of `value`; `other(value)` copies what the walk
// does not, and the lists pair sources with the copies they already have (transferred buffers).
JSValue clone(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  JSValueConst other = argument(argc, argv, 1);
  if (!JS_IsFunction(context, other)) return JS_ThrowTypeError(context, "other must be a function");
  CloneMemory memory(context, other);
  if (!memory.ready()) return JS_EXCEPTION;
  JSValueConst sources = argument(argc, argv, 2);
  JSValueConst copies = argument(argc, argv, 3);
  std::int64_t count = 0;
  if (JS_IsArray(sources) && JS_GetLength(context, sources, &count) < 0) return JS_EXCEPTION;
  for (std::int64_t i = 0; i < count; ++i) {
    JSValue source = JS_GetPropertyInt64(context, sources, i);
    JSValue copy = JS_GetPropertyInt64(context, copies, i);
    if (JS_IsObject(source)) memory.remember(source, copy);
    JS_FreeValue(context, source);
    JS_FreeValue(context, copy);
  }
  Running running(&memory);
  return memory.copy(argument(argc, argv, 0));
}

JSValue clone_member(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (clones.empty()) return JS_ThrowTypeError(context, "no clone is under way");
  return clones.back()->copy(argument(argc, argv, 0));
}

JSValue clone_remember(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  if (clones.empty()) return JS_ThrowTypeError(context, "no clone is under way");
  JSValueConst source = argument(argc, argv, 0);
  if (!JS_IsObject(source)) return JS_ThrowTypeError(context, "source must be an object");
  clones.back()->remember(source, argument(argc, argv, 1));
  return JS_UNDEFINED;
}

}  // namespace

std::expected<void, std::string> bind_clone_natives(JSContext* context) {
  static constexpr natives::PureNative kNatives[] = {
      {native_names::clone, natives::guarded<clone>, 4},
      {native_names::clone_member, natives::guarded<clone_member>, 1},
      {native_names::clone_remember, natives::guarded<clone_remember>, 2},
  };
  return natives::define_pure(context, kNatives);
}

}  // namespace tandril
