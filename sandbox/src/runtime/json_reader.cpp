#include "runtime/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"
#include "tandril_native.h"

namespace tandril {

namespace {

// Deeper than this, the text is left to the engine's reader and its own stack checks.
constexpr int kDeepest = 64;

}  // namespace

// One pass over the text's tokens (the grammar is `json::Tokens`'), making values as it goes. Whatever it
// does not take (text that is not JSON, deep nesting) makes it decline with nothing left behind, and the
// engine's own reader takes the whole text: its errors and its handling of those cases stay exactly
// JSON.parse's.
class JsonReading {
 public:
  JsonReading(JSContext* context, std::string_view text, JsonModels& kept)
      : context_(context), tokens_(text), kept_(kept) {}

  // The value, JS_EXCEPTION when the engine failed (out of memory), or nothing when declined.
  std::optional<JSValue> whole() {
    std::optional<JSValue> value = this->value(tokens_.next(), 0);
    if (!value || JS_IsException(*value)) return value;
    if (tokens_.next().kind != Kind::end) {
      JS_FreeValue(context_, *value);
      return std::nullopt;
    }
    return value;
  }

 private:
  using Kind = json::Tokens::Kind;

  std::optional<JSValue> value(json::Tokens::Token token, int depth) {
    switch (token.kind) {
      case Kind::open_object: return depth < kDeepest ? object(depth) : std::nullopt;
      case Kind::open_array: return depth < kDeepest ? array(depth) : std::nullopt;
      case Kind::value: break;
      default: return std::nullopt;
    }
    switch (token.raw[0]) {
      case '"': {
        auto chars = string(token.raw);
        if (!chars) return std::nullopt;
        return JS_NewStringLen(context_, chars->data(), chars->size());
      }
      case 't': return JS_TRUE;
      case 'f': return JS_FALSE;
      case 'n': return JS_NULL;
      default: return number(token.raw);
    }
  }

  // A record's members are read first, their names as written and their values on the scratch lists,
  // then the record is made: like its model, when one of the same names in the same order is kept.
  std::optional<JSValue> object(int depth) {
    json::Tokens::Token token = tokens_.next();
    if (token.kind == Kind::close_object) return JS_NewObject(context_);
    const std::size_t base = kept_.values_.size();
    for (;;) {
      if (token.kind != Kind::key || tokens_.next().kind != Kind::colon) return dropped_members(base);
      const std::string_view name = token.raw;
      std::optional<JSValue> member = value(tokens_.next(), depth + 1);
      if (!member) return dropped_members(base);
      if (JS_IsException(*member)) return failed_members(base);
      kept_.names_.push_back(name);
      kept_.values_.push_back(*member);
      token = tokens_.next();
      if (token.kind == Kind::close_object) return record(base);
      if (token.kind != Kind::comma) return dropped_members(base);
      token = tokens_.next();
    }
  }

  // The record of the members read from `base` on, which it takes off the scratch lists.
  JSValue record(std::size_t base) {
    const std::size_t count = kept_.values_.size() - base;
    std::size_t name_bytes = 0;
    for (std::size_t i = base; i < kept_.names_.size() && count <= JsonModels::kMembers; ++i)
      name_bytes += kept_.names_[i].size();
    const bool modelled = count <= JsonModels::kMembers && name_bytes <= JsonModels::kNameBytes;
    kept_.signature_.clear();
    if (modelled)
      for (std::size_t i = base; i < kept_.names_.size(); ++i) kept_.signature_ += kept_.names_[i];
    if (auto model = modelled ? kept_.models_.find(kept_.signature_) : kept_.models_.end();
        model != kept_.models_.end()) {
      JSValue made =
          JS_NewObjectLike(context_, model->second, JS_UNDEFINED, static_cast<int>(count), &kept_.values_[base]);
      free_members(base);  // the record holds its own
      return made;
    }
    JSValue object = JS_NewObject(context_);
    if (JS_IsException(object)) return failed_members(base);
    JSAtom atoms[JsonModels::kMembers];
    bool distinct = modelled;
    for (std::size_t i = base; i < kept_.values_.size(); ++i) {
      const JSAtom atom = atom_of(kept_.names_[i]);
      // Defined, not set: a setter on Object.prototype never runs, and "__proto__" is an own member.
      // The definition takes the value, even when it fails.
      const int done =
          atom == JS_ATOM_NULL ? -1 : JS_DefinePropertyValue(context_, object, atom, kept_.values_[i], JS_PROP_C_W_E);
      if (done < 0) {
        if (atom == JS_ATOM_NULL) JS_FreeValue(context_, kept_.values_[i]);
        else JS_FreeAtom(context_, atom);
        free_members(i + 1);
        pop_members(base);
        JS_FreeValue(context_, object);
        return JS_EXCEPTION;
      }
      if (distinct) {
        for (std::size_t j = base; j < i; ++j) distinct = distinct && atoms[j - base] != atom;
        atoms[i - base] = atom;
      }
      JS_FreeAtom(context_, atom);  // the record's shape holds its own
    }
    pop_members(base);
    if (distinct && kept_.models_.size() < JsonModels::kModels) keep_model(object);
    return object;
  }

  // A model of the record's shape, without its values; a record whose model cannot be made is still
  // made as it is.
  void keep_model(JSValueConst object) {
    JSValue model = JS_NewObjectLike(context_, object, JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(model)) {
      JS_FreeValue(context_, JS_GetException(context_));
      return;
    }
    kept_.models_.emplace(kept_.signature_, model);
  }

  void pop_members(std::size_t base) {
    kept_.names_.resize(base);
    kept_.values_.resize(base);
  }

  void free_members(std::size_t base) {
    for (std::size_t i = base; i < kept_.values_.size(); ++i) JS_FreeValue(context_, kept_.values_[i]);
    pop_members(base);
  }

  std::optional<JSValue> dropped_members(std::size_t base) {
    free_members(base);
    return std::nullopt;
  }

  JSValue failed_members(std::size_t base) {
    free_members(base);
    return JS_EXCEPTION;
  }

  std::optional<JSValue> array(int depth) {
    JSValue list = JS_NewArray(context_);
    if (JS_IsException(list)) return list;
    json::Tokens::Token token = tokens_.next();
    if (token.kind == Kind::close_array) return list;
    for (std::uint32_t index = 0;; ++index) {
      std::optional<JSValue> element = value(token, depth + 1);
      if (!element) return dropped(list);
      if (JS_IsException(*element)) return failed(list);
      if (JS_DefinePropertyValueUint32(context_, list, index, *element, JS_PROP_C_W_E) < 0) return failed(list);
      token = tokens_.next();
      if (token.kind == Kind::close_array) return list;
      if (token.kind != Kind::comma) return dropped(list);
      token = tokens_.next();
    }
  }

  std::optional<JSValue> dropped(JSValue partial) {
    JS_FreeValue(context_, partial);
    return std::nullopt;
  }

  std::optional<JSValue> failed(JSValue partial) {
    JS_FreeValue(context_, partial);
    return JS_EXCEPTION;
  }

  // A member's name, as written with its quotes, as the engine keys it. Only a pure ASCII name without
  // escapes goes through the engine's lookup of bytes, which reads them one character each; any other
  // is made a string first.
  JSAtom atom_of(std::string_view token) {
    bool plain = true;
    for (char c : token) plain = plain && static_cast<unsigned char>(c) < 0x80 && c != '\\';
    if (plain) return JS_NewAtomLen(context_, token.data() + 1, token.size() - 2);
    std::optional<std::string> name = json::decode_string_token(token);
    if (!name) return JS_ATOM_NULL;  // not reached: the token was read as a string
    JSValue text = JS_NewStringLen(context_, name->data(), name->size());
    if (JS_IsException(text)) return JS_ATOM_NULL;
    const JSAtom atom = JS_ValueToAtom(context_, text);
    JS_FreeValue(context_, text);
    return atom;
  }

  // The characters of a string token (its quotes included), as UTF-8: a view of the text when it has no
  // escape, else decoded into `decoded_` (a lone surrogate as the three bytes the engine reads as one).
  std::optional<std::string_view> string(std::string_view token) {
    const std::string_view inside = token.substr(1, token.size() - 2);
    if (inside.find('\\') == std::string_view::npos) return inside;
    std::optional<std::string> decoded = json::decode_string_token(token);
    if (!decoded) return std::nullopt;
    decoded_ = std::move(*decoded);
    return std::string_view(decoded_);
  }

  // A number token; a whole number that fits 32 bits becomes the engine's small integer.
  std::optional<JSValue> number(std::string_view text) {
    const bool whole = text.find_first_of(".eE") == std::string_view::npos;
    if (whole && text.size() <= 10 && text != "-0") {
      std::int64_t integer = 0;
      std::from_chars(text.data(), text.data() + text.size(), integer);
      if (integer >= INT32_MIN && integer <= INT32_MAX)
        return JS_NewInt32(context_, static_cast<std::int32_t>(integer));
    }
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Out of range (an infinity, or zero of the sign, as the engine reads it) is left to the engine.
    if (error == std::errc::result_out_of_range || end != text.data() + text.size()) return std::nullopt;
    return JS_NewFloat64(context_, number);
  }

  JSContext* context_;
  json::Tokens tokens_;
  JsonModels& kept_;
  std::string decoded_;
};

JsonModels::~JsonModels() {
  for (auto& [signature, model] : models_) JS_FreeValue(context_, model);
}

void JsonModels::trim_scratch() {
  if (names_.capacity() > kScratchKept) {
    names_ = {};
    values_ = {};
  }
}

JSValue read_json(JSContext* context, std::string_view text, JsonModels* models) {
  std::optional<JsonModels> local;
  if (models == nullptr) models = &local.emplace(context);
  std::optional<JSValue> value = JsonReading(context, text, *models).whole();
  models->trim_scratch();
  if (value) return *value;
  // The engine's reader wants the text followed by a NUL.
  const std::string copy(text);
  return JS_ParseJSON(context, copy.c_str(), copy.size(), "<input>");
}

}  // namespace tandril
