// Engine values made from JSON text in C++, as the engine's JSON.parse makes them, for the messages the
// plugin thread hands the glue: a message's params or result need not become a string first, and the
// reading skips the engine's tokenizer, which makes a string for every name and value it meets.
#pragma once
#include <quickjs.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandril {

// What the reader keeps for one context between readings: the records it has made, as models (plain
// objects whose members hold nothing), so that a record with the same members in the same order is
// made in one step, sharing the model's shape, instead of member by member; and its scratch lists.
// Must be dropped before its context.
class JsonModels {
 public:
  explicit JsonModels(JSContext* context) : context_(context) {}
  ~JsonModels();
  JsonModels(const JsonModels&) = delete;
  JsonModels& operator=(const JsonModels&) = delete;

  // At most this many models, of at most this many members each, whose names take at most this many
  // bytes together: what is kept here lies outside the plugin's memory account, and the names come from
  // the kernel's messages, where another plugin may have chosen them.
  static constexpr std::size_t kModels = 64;
  static constexpr std::size_t kMembers = 16;
  static constexpr std::size_t kNameBytes = 256;
  // Scratch lists grown past this many entries by one large record are let go after the reading.
  static constexpr std::size_t kScratchKept = 1024;

 private:
  friend class JsonReading;
  friend JSValue read_json(JSContext* context, std::string_view text, JsonModels* models);
  void trim_scratch();

  JSContext* context_;
  std::unordered_map<std::string, JSValue> models_;  // the members' names as written, quoted, in order
  std::vector<std::string_view> names_;
  std::vector<JSValue> values_;
  std::string signature_;
};

// The value of one JSON text: records (with the context's own Object.prototype, every member its own,
// "__proto__" included), lists, strings, numbers, booleans and null, as JSON.parse makes them. A text
// that is not JSON throws JSON.parse's own SyntaxError: JS_EXCEPTION with it pending, as on running out
// of memory. `models`, when given, must belong to the same context.
JSValue read_json(JSContext* context, std::string_view text, JsonModels* models = nullptr);

}  // namespace tandril
