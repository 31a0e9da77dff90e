#include "frame.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cstring>

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json.hpp"

namespace tandril {

namespace od = simdjson::ondemand;
// A key with a lone surrogate escape is not silently replaced by U+FFFD: it is refused, or decoded from its
// token where the record allows it.
constexpr bool kReplaceLoneSurrogates = false;

const char* stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::memory: return "memory";
    case StopReason::busy: return "busy";
    case StopReason::crashed: return "crashed";
  }
  return "crashed";
}

const char* platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// ---------------------------------------------------------------------------------------------
// Framing

std::string over_limit_error(std::uint64_t length) {
  return "a frame of " + std::to_string(length) + " bytes is over the 64 MiB limit";
}

namespace {

using Fill = FrameInput::Fill;

std::string read_error() { return std::string("cannot read from the host: ") + std::strerror(errno); }

// Reads exactly `size` bytes straight from `fd`, repeating reads the operating system interrupted.
Fill read_exactly(int fd, char* data, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return done == 0 ? Fill::ended_at_start : Fill::ended_inside;
    } else if (errno != EINTR) {
      error = read_error();
      return Fill::failed;
    }
  }
  return Fill::full;
}

template <typename ReadExactly>
ReadResult decode_frame(ReadExactly read_exactly) {
  unsigned char prefix[4];
  std::string error;
  switch (read_exactly(reinterpret_cast<char*>(prefix), 4, error)) {
    case Fill::ended_at_start: return EndOfInput{};
    case Fill::ended_inside: return std::unexpected(std::string("the input ended inside a frame's length"));
    case Fill::failed: return std::unexpected(error);
    case Fill::full: break;
  }
  const std::uint32_t length = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                               std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
  if (length > kFrameLimit) return std::unexpected(over_limit_error(length));
  Payload payload;
  // The spare capacity lets the JSON reader scan the payload in place.
  payload.reserve(length + simdjson::SIMDJSON_PADDING);
  payload.resize(length);
  switch (read_exactly(payload.data(), length, error)) {
    case Fill::ended_at_start:
    case Fill::ended_inside: return std::unexpected(std::string("the input ended inside a frame"));
    case Fill::failed: return std::unexpected(error);
    case Fill::full: break;
  }
  return payload;
}

}  // namespace

FrameInput::Fill FrameInput::read_exactly(char* data, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    if (start_ == end_) {
      // A large payload is read straight into place rather than through the buffer.
      if (size - done >= kBufferSize) {
        Fill rest = tandril::read_exactly(fd_, data + done, size - done, error);
        return rest == Fill::ended_at_start && done > 0 ? Fill::ended_inside : rest;
      }
      ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
      if (n == 0) return done == 0 ? Fill::ended_at_start : Fill::ended_inside;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = read_error();
        return Fill::failed;
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size - done, end_ - start_);
    std::memcpy(data + done, buffer_.get() + start_, take);
    start_ += take;
    done += take;
  }
  return Fill::full;
}

ReadResult read_frame(FrameInput& input) {
  return decode_frame(
      [&](char* data, std::size_t size, std::string& error) { return input.read_exactly(data, size, error); });
}

ReadResult read_frame(int fd) {
  return decode_frame(
      [&](char* data, std::size_t size, std::string& error) { return read_exactly(fd, data, size, error); });
}

namespace {

void put_length(unsigned char* prefix, std::size_t length) {
  prefix[0] = static_cast<unsigned char>(length & 0xff);
  prefix[1] = static_cast<unsigned char>(length >> 8 & 0xff);
  prefix[2] = static_cast<unsigned char>(length >> 16 & 0xff);
  prefix[3] = static_cast<unsigned char>(length >> 24 & 0xff);
}

// Writes the whole of every buffer, continuing after partial writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, pieces.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> encode_frame(std::string_view payload) {
  if (payload.size() > kFrameLimit) return std::unexpected(over_limit_error(payload.size()));
  std::string frame;
  frame.resize(4 + payload.size());
  put_length(reinterpret_cast<unsigned char*>(frame.data()), payload.size());
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}

std::expected<void, std::string> write_frame(int fd, std::string_view payload) {
  if (payload.size() > kFrameLimit) return std::unexpected(over_limit_error(payload.size()));
  unsigned char prefix[4];
  put_length(prefix, payload.size());
  std::vector<iovec> pieces{{prefix, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  return write_all(fd, pieces);
}

std::expected<void, std::string> write_frames(int fd, std::span<const Payload> payloads) {
  std::vector<unsigned char> prefixes(4 * payloads.size());
  std::vector<iovec> pieces;
  pieces.reserve(2 * payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Payload& payload = payloads[i];
    if (payload.size() > kFrameLimit) {
      if (auto written = write_all(fd, pieces); !written) return written;
      return std::unexpected(over_limit_error(payload.size()));
    }
    put_length(&prefixes[4 * i], payload.size());
    pieces.push_back({&prefixes[4 * i], 4});
    if (!payload.empty()) pieces.push_back({const_cast<char*>(payload.data()), payload.size()});
  }
  return write_all(fd, pieces);
}

// ---------------------------------------------------------------------------------------------
// Classifying incoming payloads

namespace {

// A refusal while reading a record: the JSON reader's description of the fault.
struct Refusal {
  std::string text;
};

template <typename T>
using Read = std::expected<T, Refusal>;

Refusal refusal(simdjson::error_code code) { return Refusal{std::string(json::fault_text(code))}; }

#define TRY_JSON(expr)                                                                           \
  do {                                                                                           \
    if (auto code_ = (expr); code_ != simdjson::SUCCESS) return std::unexpected(refusal(code_)); \
  } while (false)

Read<std::string_view> raw_text(od::value value) {
  std::string_view text;
  TRY_JSON(json::raw_text(value).get(text));
  return text;
}

Read<bool> is_null(od::value value) {
  bool null = false;
  TRY_JSON(value.is_null().get(null));
  return null;
}

// simdjson refuses a lone surrogate escape ("\ud800"), which JSON allows: such a string is decoded from
// its token instead.
Read<std::string> read_string(od::value value, std::string_view key) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  if (auto decoded = json::decode_string_token(value.raw_json_token())) return std::move(*decoded);
  return std::unexpected(Refusal{"`" + std::string(key) + "` is not a string"});
}

Read<std::uint64_t> read_unsigned(od::value value, std::string_view key) {
  auto not_unsigned = [&] { return std::unexpected(Refusal{"`" + std::string(key) + "` is not an unsigned integer"}); };
  od::json_type type;
  TRY_JSON(value.type().get(type));
  if (type != od::json_type::number) return not_unsigned();
  std::string_view token = value.raw_json_token();
  for (char c : token) {
    if (c == '.' || c == 'e' || c == 'E' || c == '-') return not_unsigned();
  }
  std::uint64_t number = 0;
  if (value.get_uint64().get(number) != simdjson::SUCCESS) return not_unsigned();
  return number;
}

Read<bool> read_bool(od::value value, std::string_view key) {
  bool flag = false;
  if (value.get_bool().get(flag) != simdjson::SUCCESS)
    return std::unexpected(Refusal{"`" + std::string(key) + "` is not a boolean"});
  return flag;
}

Read<std::vector<std::string>> read_strings(od::value value, std::string_view key) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS)
    return std::unexpected(Refusal{"`" + std::string(key) + "` is not an array of strings"});
  std::vector<std::string> items;
  for (auto element : array) {
    od::value item;
    TRY_JSON(std::move(element).get(item));
    auto text = read_string(item, std::string(key) + "` item `");
    if (!text) return std::unexpected(Refusal{"`" + std::string(key) + "` is not an array of strings"});
    items.push_back(std::move(*text));
  }
  return items;
}

// Walks a record's members: members the record does not know are skipped, a known one given twice is
// refused, and `on_member` sees each known member once.
template <typename OnMember>
Read<void> each_member(od::object object, std::initializer_list<std::string_view> known, OnMember on_member) {
  static_assert(sizeof(std::uint32_t) * CHAR_BIT >= 16, "one bit per known member");
  std::uint32_t seen = 0;  // one bit per known member: records know a dozen members at most
  for (auto field_result : object) {
    od::field field;
    TRY_JSON(std::move(field_result).get(field));
    std::string_view key;
    TRY_JSON(field.unescaped_key(kReplaceLoneSurrogates).get(key));
    std::uint32_t bit = 1;
    for (auto name : known) {
      if (name == key) break;
      bit <<= 1;
    }
    if (bit >> known.size()) continue;  // unknown: the iterator skips its value
    if (seen & bit) return std::unexpected(Refusal{"the key `" + std::string(key) + "` is given twice"});
    seen |= bit;
    if (auto done = on_member(key, field.value()); !done) return done;
  }
  return {};
}

// `what` names the value as a refusal does: "`limits`", "a tool".
Read<od::object> as_object(od::value value, std::string_view what) {
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS)
    return std::unexpected(Refusal{std::string(what) + " is not an object"});
  return object;
}

Read<void> require(std::initializer_list<std::pair<bool, std::string_view>> members, std::string_view record) {
  for (auto [present, name] : members) {
    if (!present) return std::unexpected(Refusal{std::string(record) + " is missing `" + std::string(name) + "`"});
  }
  return {};
}

Read<Limits> read_limits(od::value value) {
  auto object = as_object(value, "`limits`");
  if (!object) return std::unexpected(object.error());
  std::optional<std::uint64_t> memory, busy;
  auto done = each_member(*object, {"memoryMb", "busyMs"}, [&](std::string_view key, od::value item) -> Read<void> {
    auto number = read_unsigned(item, key);
    if (!number) return std::unexpected(number.error());
    (key == "memoryMb" ? memory : busy) = *number;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (auto present = require({{memory.has_value(), "memoryMb"}, {busy.has_value(), "busyMs"}}, "`limits`"); !present)
    return std::unexpected(present.error());
  return Limits{*memory, *busy};
}

Read<Declared> read_declared(od::value value) {
  auto object = as_object(value, "`declared`");
  if (!object) return std::unexpected(object.error());
  Declared declared;
  auto done = each_member(*object, {"commands", "settings", "settingsView"},
                          [&](std::string_view key, od::value item) -> Read<void> {
                            if (key == "settings") {
                              auto text = raw_text(item);
                              if (!text) return std::unexpected(text.error());
                              declared.settings = std::string(*text);
                              return {};
                            }
                            auto null = is_null(item);
                            if (!null) return std::unexpected(null.error());
                            if (*null) return {};
                            if (key == "commands") {
                              auto commands = read_strings(item, key);
                              if (!commands) return std::unexpected(commands.error());
                              declared.commands = std::move(*commands);
                            } else {
                              auto view = read_string(item, key);
                              if (!view) return std::unexpected(view.error());
                              declared.settingsView = std::move(*view);
                            }
                            return {};
                          });
  if (!done) return std::unexpected(done.error());
  return declared;
}

// A member name's token, quotes included, from the reader's pointer just past its opening quote. The
// reader has checked the document, so the closing quote is there.
std::string_view key_token(const char* after_quote) {
  std::size_t length = 0;
  while (after_quote[length] != '"') length += after_quote[length] == '\\' ? 2 : 1;
  return std::string_view(after_quote - 1, length + 2);
}

Read<std::map<std::string, std::string>> read_files(od::value value) {
  auto object = as_object(value, "`files`");
  if (!object) return std::unexpected(object.error());
  std::map<std::string, std::string> files;
  for (auto field_result : *object) {
    od::field field;
    TRY_JSON(std::move(field_result).get(field));
    const char* raw_key = field.key().raw();
    std::string_view path;
    std::string owned_path;
    if (field.unescaped_key(kReplaceLoneSurrogates).get(path) == simdjson::SUCCESS) {
      owned_path = path;
    } else if (auto decoded = json::decode_string_token(key_token(raw_key))) {
      owned_path = std::move(*decoded);  // a lone surrogate escape, as read_string takes it
    } else {
      return std::unexpected(Refusal{"a file name cannot be read"});
    }
    auto text = read_string(field.value(), "files");
    if (!text) return std::unexpected(Refusal{"the file `" + owned_path + "` is not a string"});
    files[owned_path] = std::move(*text);  // a path given twice keeps its last text
  }
  return files;
}

Read<std::optional<std::string>> read_optional_string(od::value value, std::string_view key) {
  auto null = is_null(value);
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto text = read_string(value, key);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

Read<LoadSpec> read_load(od::object object) {
  LoadSpec spec;
  bool has_plugin = false, has_id = false, has_entry = false, has_files = false, has_view_base = false;
  auto done = each_member(
      object,
      {"plugin", "id", "entry", "files", "viewBase", "grants", "limits", "appState", "seed", "dataDir", "declared"},
      [&](std::string_view key, od::value item) -> Read<void> {
        auto store_string = [&](std::string& into, bool& present) -> Read<void> {
          auto text = read_string(item, key);
          if (!text) return std::unexpected(text.error());
          into = std::move(*text);
          present = true;
          return {};
        };
        if (key == "plugin") return store_string(spec.plugin, has_plugin);
        if (key == "id") return store_string(spec.id, has_id);
        if (key == "entry") return store_string(spec.entry, has_entry);
        if (key == "files") {
          auto files = read_files(item);
          if (!files) return std::unexpected(files.error());
          spec.files = std::move(*files);
          has_files = true;
        } else if (key == "viewBase") {
          auto base = read_unsigned(item, key);
          if (!base) return std::unexpected(base.error());
          spec.viewBase = *base;
          has_view_base = true;
        } else if (key == "grants") {
          auto grants = read_strings(item, key);
          if (!grants) return std::unexpected(grants.error());
          spec.grants = std::move(*grants);
        } else if (key == "limits") {
          auto limits = read_limits(item);
          if (!limits) return std::unexpected(limits.error());
          spec.limits = *limits;
        } else if (key == "appState") {
          auto text = raw_text(item);
          if (!text) return std::unexpected(text.error());
          spec.appState = std::string(*text);
        } else if (key == "seed" || key == "dataDir") {
          auto text = read_optional_string(item, key);
          if (!text) return std::unexpected(text.error());
          (key == "seed" ? spec.seed : spec.dataDir) = std::move(*text);
        } else if (key == "declared") {
          auto declared = read_declared(item);
          if (!declared) return std::unexpected(declared.error());
          spec.declared = std::move(*declared);
        }
        return {};
      });
  if (!done) return std::unexpected(done.error());
  for (auto [present, name] : {std::pair{has_plugin, "plugin"},
                               {has_id, "id"},
                               {has_entry, "entry"},
                               {has_files, "files"},
                               {has_view_base, "viewBase"}}) {
    if (!present) return std::unexpected(Refusal{"missing `" + std::string(name) + "`"});
  }
  return spec;
}

Read<Control> read_control(od::object object, std::string_view tag) {
  if (tag == "load") {
    auto spec = read_load(object);
    if (!spec) return std::unexpected(spec.error());
    return control::Load{std::move(*spec)};
  }
  if (tag == "unload") {
    control::Unload unload;
    bool has_plugin = false;
    auto done = each_member(object, {"plugin", "reloading"}, [&](std::string_view key, od::value item) -> Read<void> {
      if (key == "plugin") {
        auto text = read_string(item, key);
        if (!text) return std::unexpected(text.error());
        unload.plugin = std::move(*text);
        has_plugin = true;
      } else {
        auto flag = read_bool(item, key);
        if (!flag) return std::unexpected(flag.error());
        unload.reloading = *flag;
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!has_plugin) return std::unexpected(Refusal{"missing `plugin`"});
    return unload;
  }
  if (tag == "app_state") {
    std::optional<std::string> state;
    auto done = each_member(object, {"state"}, [&](std::string_view, od::value item) -> Read<void> {
      auto text = raw_text(item);
      if (!text) return std::unexpected(text.error());
      state = std::string(*text);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    if (!state) return std::unexpected(Refusal{"missing `state`"});
    return control::AppState{std::move(*state)};
  }
  if (tag == "shutdown") return control::Shutdown{};
  return std::unexpected(Refusal{"unknown control `" + std::string(tag) + "`"});
}

// The parts of RawToHelper: `control` and `message` as exact texts, absent when missing or null.
struct RawToHelper {
  std::optional<std::string_view> control;
  std::optional<std::string> plugin;
  std::optional<std::string_view> message;
};

Read<od::object> root_object(od::document& document) {
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS)
    return std::unexpected(Refusal{"the frame is not a JSON object"});
  return object;
}

Read<RawToHelper> read_raw(od::document& document) {
  auto object = root_object(document);
  if (!object) return std::unexpected(object.error());
  RawToHelper raw;
  auto done =
      each_member(*object, {"control", "plugin", "message"}, [&](std::string_view key, od::value item) -> Read<void> {
        auto null = is_null(item);
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        if (key == "plugin") {
          auto text = read_string(item, key);
          if (!text) return std::unexpected(text.error());
          raw.plugin = std::move(*text);
          return {};
        }
        auto text = raw_text(item);
        if (!text) return std::unexpected(text.error());
        (key == "control" ? raw.control : raw.message) = *text;
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return raw;
}

// The tag is re-read from the control's text so that an escaped tag compares by its value.
Read<Control> read_whole_control(od::document& document) {
  auto object = root_object(document);
  if (!object) return std::unexpected(object.error());
  std::optional<std::string> tag;
  auto done = each_member(*object, {"control"}, [&](std::string_view key, od::value item) -> Read<void> {
    auto text = read_string(item, key);
    if (!text) return std::unexpected(Refusal{"`control` is not a known control"});
    tag = std::move(*text);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (!tag) return std::unexpected(Refusal{"missing `control`"});
  document.rewind();
  auto again = root_object(document);
  if (!again) return std::unexpected(again.error());
  return read_control(*again, *tag);
}

// The whole-text reader of this thread, whose buffers keep the size of the largest frame it read.
simdjson::dom::parser& whole_reader() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// Whole-text validation first: the on-demand reader only checks what it visits, but a message is
// forwarded to the plugin as it stands and must be one JSON value.
Read<void> validate(simdjson::padded_string_view input) {
  simdjson::dom::parser& parser = whole_reader();
  simdjson::dom::element ignored;
  auto code = parser.parse(input.data(), input.size(), false).get(ignored);
  code = json::settle_refusal(code, std::string_view(input.data(), input.size()));
  if (code != simdjson::SUCCESS) return std::unexpected(refusal(code));
  return {};
}

// --- One pass for the common message frame ---------------------------------------------------
// A message frame is checked and taken apart in one walk over the structural characters simdjson's
// first stage finds (that stage checks UTF-8, strings' ends and their control characters): the
// walk checks the grammar, every scalar's text and the nesting, and notes where each top-level
// member's value starts and ends. It answers only a well-formed message frame with a plain
// `plugin`; anything else, faults included, goes to the reading below, which names a fault exactly.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the escape at `at` (a backslash), or 0 when JSON does not know it. A `\u` escape of a
// surrogate is left to the full reader, which pairs them.
std::size_t escape_length(const char* at, const char* end) {
  if (end - at < 2) return 0;
  if (json::is_simple_escape(at[1])) return 2;
  if (at[1] != 'u' || end - at < 6 || !is_hex(at[2]) || !is_hex(at[3]) || !is_hex(at[4]) || !is_hex(at[5])) return 0;
  if ((at[2] == 'd' || at[2] == 'D') && !(is_digit(at[3]) && at[3] < '8')) return 0;
  return 6;
}

// Every escape in the text is one JSON knows, the text copied to `copy` (when given, of its size) in
// the same pass. A backslash can only stand inside a string (anywhere else the scalar it sits in is
// refused), and the first stage has found where each string ends by the same reading of backslashes,
// so escapes are read from one backslash to the next. A large message has a few in every hundred
// bytes: sixteen bytes are compared at a time, and each backslash of a block is taken from its mask.
bool escapes_known(std::string_view text, char* copy = nullptr) {
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  const char* past_escape = at;  // a backslash before this belongs to the escape read last
#if defined(__SSE2__)
  const __m128i backslashes = _mm_set1_epi8('\\');
  for (; end - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    if (copy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(copy), bytes);
      copy += 16;
    }
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslashes)));
    while (found) {
      const char* backslash = at + std::countr_zero(found);
      found &= found - 1;
      if (backslash < past_escape) continue;
      const std::size_t length = escape_length(backslash, end);
      if (length == 0) return false;
      past_escape = backslash + length;
    }
  }
#endif
  for (; at < end; ++at) {
    if (copy) *copy++ = *at;
    if (*at != '\\' || at < past_escape) continue;
    const std::size_t length = escape_length(at, end);
    if (length == 0) return false;
    past_escape = at + length;
  }
  return true;
}

bool number_text(const char* at, const char* end) {
  if (at < end && *at == '-') ++at;
  if (at == end) return false;
  if (*at == '0') {
    ++at;
  } else if (is_digit(*at)) {
    while (at < end && is_digit(*at)) ++at;
  } else {
    return false;
  }
  if (at < end && *at == '.') {
    ++at;
    if (at == end || !is_digit(*at)) return false;
    while (at < end && is_digit(*at)) ++at;
  }
  if (at < end && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at < end && (*at == '+' || *at == '-')) ++at;
    if (at == end || !is_digit(*at)) return false;
    while (at < end && is_digit(*at)) ++at;
  }
  return at == end;
}

class StructuralWalk {
 public:
  StructuralWalk(std::string_view text, const std::uint32_t* indexes, std::uint32_t count)
      : text_(text), indexes_(indexes), count_(count) {}

  struct Member {
    std::string_view key;  // between the quotes, as written
    std::string_view value;
  };

  // The root object's members, or nothing when the text is not a well-formed JSON object. When the
  // member "message" holds an object, its own members are noted too (see `message_members`).
  // Both lists are kept by the thread and reused, so reading a frame's members allocates nothing; a
  // list that grew large is given back.
  const std::vector<Member>* root_members() {
    std::vector<Member>& members = scratch().root;
    members.clear();
    auto end = object_members(0, members, &message_members_);
    if (!end || end->first != count_) return nullptr;
    return &members;
  }

  ~StructuralWalk() {
    constexpr std::size_t kKeptMembers = 256;
    for (std::vector<Member>* list : {&scratch().root, &scratch().message}) {
      if (list->capacity() > kKeptMembers) std::vector<Member>().swap(*list);
    }
  }

  // The members of the last object read as the root's "message".
  const std::vector<Member>& message_members() const { return message_members_; }

 private:
  // The nesting the full reader accepts, with a margin: deeper texts go to it.
  static constexpr std::uint32_t kMaxDepth = 1000;

  char at(std::uint32_t i) const { return text_[indexes_[i]]; }

  // A scalar's text: up to the next structural character, without the whitespace before it.
  std::string_view token(std::uint32_t i) const {
    std::size_t end = i + 1 < count_ ? indexes_[i + 1] : text_.size();
    while (end > indexes_[i] && is_json_space(text_[end - 1])) --end;
    return text_.substr(indexes_[i], end - indexes_[i]);
  }

  // A string at `i`. The first stage found its closing quote, so the text up to the next structural
  // character is the string and whitespace; most often no whitespace, which is tested first.
  [[gnu::always_inline]] bool string_token(std::uint32_t i) const {
    const std::size_t start = indexes_[i];
    const std::size_t next = i + 1 < count_ ? indexes_[i + 1] : text_.size();
    if (next - start >= 2 && text_[next - 1] == '"') return true;
    const std::string_view text = token(i);
    return text.size() >= 2 && text.back() == '"';
  }

  bool scalar(std::uint32_t i) const {
    if (at(i) == '"') return string_token(i);  // its escapes are checked for the whole text
    std::string_view text = token(i);
    switch (text.front()) {
      case 't': return is_literal(text, "true");
      case 'f': return is_literal(text, "false");
      case 'n': return is_literal(text, "null");
      default: return number_text(text.data(), text.data() + text.size());
    }
  }

  // Compared in place: a call of memcmp for each literal costs more than the comparison.
  template <std::size_t N>
  static bool is_literal(std::string_view text, const char (&literal)[N]) {
    if (text.size() != N - 1) return false;
    for (std::size_t k = 0; k < N - 1; ++k) {
      if (text[k] != literal[k]) return false;
    }
    return true;
  }

  // One value from index `i`: the index after it and the offset where its text ends. The loop keeps
  // to one test per structural character where it can: this walk is most of the time a large
  // message takes.
  std::optional<std::pair<std::uint32_t, std::size_t>> value(std::uint32_t i) {
    const char* text = text_.data();
    const std::uint32_t* indexes = indexes_;
    char* open = open_;
    std::uint32_t depth = 0;
    while (true) {
      // A value starts at i.
      if (i >= count_) return std::nullopt;
      switch (const char c = text[indexes[i]]) {
        case '"':
          if (!string_token(i)) return std::nullopt;
          ++i;
          break;
        case '{':
        case '[':
          if (depth >= kMaxDepth || i + 1 >= count_) return std::nullopt;
          if (text[indexes[i + 1]] == (c == '{' ? '}' : ']')) {
            i += 2;
            break;
          }
          open[depth++] = c;
          ++i;
          if (c == '{' && !member_key(i)) return std::nullopt;
          continue;
        case '}':
        case ']':
        case ',':
        case ':': return std::nullopt;
        default:
          if (!scalar(i)) return std::nullopt;
          ++i;
          break;
      }
      // After a value: close what ends here, or go on to the next element or member.
      while (true) {
        if (depth == 0) return std::pair{i, end_of(i - 1)};
        if (i >= count_) return std::nullopt;
        const char next = text[indexes[i]];
        const char opener = open[depth - 1];
        if (next == ',') {
          ++i;
          if (opener == '{' && !member_key(i)) return std::nullopt;
          break;
        }
        if (next != (opener == '{' ? '}' : ']')) return std::nullopt;
        --depth;
        ++i;
      }
    }
  }

  // Where the value whose last structural character is at `i` ends: after a closing bracket, or at
  // the end of a scalar's token.
  std::size_t end_of(std::uint32_t i) const {
    const char c = at(i);
    if (c == '}' || c == ']') return indexes_[i] + std::size_t{1};
    return indexes_[i] + token(i).size();
  }

  // A member's key and colon at `i`, leaving `i` at its value.
  bool member_key(std::uint32_t& i) const {
    if (i + 1 >= count_ || at(i) != '"' || at(i + 1) != ':' || !string_token(i)) return false;
    i += 2;
    return true;
  }

  // The members of the object whose '{' stands at index `i`, added to `members`: the index after the
  // object and the offset where its text ends. With `message_members`, a member "message" that holds
  // an object has its own members noted there.
  std::optional<std::pair<std::uint32_t, std::size_t>> object_members(std::uint32_t i, std::vector<Member>& members,
                                                                      std::vector<Member>* message_members) {
    if (i >= count_ || at(i) != '{') return std::nullopt;
    ++i;
    if (i < count_ && at(i) == '}') return std::pair{i + 1, indexes_[i] + std::size_t{1}};
    while (true) {
      if (i + 2 >= count_ || at(i) != '"' || at(i + 1) != ':') return std::nullopt;
      std::string_view key = token(i);
      if (key.size() < 2 || key.back() != '"') return std::nullopt;
      key = key.substr(1, key.size() - 2);
      const std::uint32_t start = i + 2;
      std::optional<std::pair<std::uint32_t, std::size_t>> end;
      if (message_members && key == "message" && at(start) == '{') {
        message_members->clear();
        end = object_members(start, *message_members, nullptr);
      } else {
        end = value(start);
      }
      if (!end) return std::nullopt;
      members.push_back({key, text_.substr(indexes_[start], end->second - indexes_[start])});
      i = end->first;
      if (i >= count_) return std::nullopt;
      if (at(i) == '}') return std::pair{i + 1, indexes_[i] + std::size_t{1}};
      if (at(i) != ',') return std::nullopt;
      ++i;
    }
  }

  std::string_view text_;
  const std::uint32_t* indexes_;
  std::uint32_t count_;
  char open_[kMaxDepth];  // the open containers' brackets, outermost first
  struct Scratch {
    std::vector<Member> root, message;
  };
  static Scratch& scratch() {
    thread_local Scratch lists;
    return lists;
  }
  std::vector<Member>& message_members_ = scratch().message;
};

// The digest of a message whose members are `members`, as JSON.parse and the glue would read them (a
// member given twice counts with its last value), or nothing when the message is neither a request or a
// notification nor a result answer in the plain shape: an error answer, an escaped key, method or id, an
// id other than a string or a plain integer.
std::optional<MessageDigest> digest_of(std::string_view message, const std::vector<StructuralWalk::Member>& members) {
  std::optional<std::string_view> method, id, params, result;
  bool error = false;
  for (const auto& member : members) {
    if (member.key.find('\\') != std::string_view::npos) return std::nullopt;
    if (member.key == "method") method = member.value;
    else if (member.key == "id") id = member.value;
    else if (member.key == "params") params = member.value;
    else if (member.key == "result") result = member.value;
    else if (member.key == "error") error = true;
  }
  auto span = [&](std::string_view part) {
    return MessageDigest::Span{static_cast<std::uint32_t>(part.data() - message.data()),
                               static_cast<std::uint32_t>(part.size())};
  };
  auto plain_string = [](std::string_view value) {
    return value.front() == '"' && value.find('\\') == std::string_view::npos;
  };
  MessageDigest digest;
  // An id JSON.parse reads as it is written: a string, or an integer it reads exactly (-0 aside, which
  // would come back as 0).
  auto read_id = [&](std::string_view value) {
    if (plain_string(value)) {
      digest.id_kind = MessageDigest::IdKind::string;
      digest.id = span(value.substr(1, value.size() - 2));
      return true;
    }
    const std::string_view digits = value.front() == '-' ? value.substr(1) : value;
    if (digits.empty() || digits.size() > 15 || value == "-0" || !std::all_of(digits.begin(), digits.end(), is_digit))
      return false;
    digest.id_kind = MessageDigest::IdKind::integer;
    digest.id = span(value);
    return true;
  };
  if (!method) {
    // A result answer; the glue settles the request it names.
    if (error || !result || !id || *id == "null" || !read_id(*id)) return std::nullopt;
    digest.kind = MessageDigest::Kind::result;
    if (*result != "null") digest.params = span(*result);
    return digest;
  }
  if (!plain_string(*method)) return std::nullopt;
  digest.method = span(method->substr(1, method->size() - 2));
  if (id && *id != "null" && !read_id(*id)) return std::nullopt;
  if (params && *params != "null") digest.params = span(*params);
  return digest;
}

// The message frame read in one pass, or nothing when the full reading must decide.
std::optional<MessageFrame> message_in_one_pass(simdjson::padded_string_view input) {
  simdjson::dom::parser& parser = whole_reader();
  if (input.size() == 0) return std::nullopt;
  if ((!parser.implementation || parser.capacity() < input.size()) &&
      parser.allocate(input.size()) != simdjson::SUCCESS)
    return std::nullopt;
  auto& stage = *parser.implementation;
  if (stage.stage1(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), simdjson::stage1_mode::regular) !=
      simdjson::SUCCESS)
    return std::nullopt;
  const std::string_view text(input.data(), input.size());
  StructuralWalk walk(text, stage.structural_indexes.get(), stage.n_structural_indexes);
  auto members = walk.root_members();
  if (!members) return std::nullopt;
  std::optional<std::string_view> plugin, message;
  for (const auto& member : *members) {
    if (member.key.find('\\') != std::string_view::npos || member.key.find('"') != std::string_view::npos)
      return std::nullopt;
    if (member.key == "control") {
      if (member.value != "null") return std::nullopt;
    } else if (member.key == "plugin" || member.key == "message") {
      auto& slot = member.key == "plugin" ? plugin : message;
      if (slot) return std::nullopt;
      slot = member.value;
    }
  }
  if (!plugin || !message || *message == "null" || plugin->front() != '"' ||
      plugin->find('\\') != std::string_view::npos)
    return std::nullopt;
  // The message's escapes are checked as it is copied out; the rest of the text's on their own.
  const std::size_t message_at = static_cast<std::size_t>(message->data() - text.data());
  if (!escapes_known(text.substr(0, message_at)) || !escapes_known(text.substr(message_at + message->size())))
    return std::nullopt;
  std::string message_text;
  bool known = true;
  // The size is the message's own: libstdc++ 12 hands the operation the capacity instead.
  message_text.resize_and_overwrite(message->size(), [&](char* copy, std::size_t) {
    known = escapes_known(*message, copy);
    return message->size();
  });
  if (!known) return std::nullopt;
  std::optional<MessageDigest> digest;
  if (message->front() == '{') digest = digest_of(*message, walk.message_members());
  return MessageFrame{std::string(plugin->substr(1, plugin->size() - 2)), std::move(message_text), digest};
}

// The value's text without the whitespace between its tokens.
Read<std::string> compact_text(od::value value) {
  auto text = raw_text(value);
  if (!text) return std::unexpected(text.error());
  return json::compact(*text);
}

// Null or a string; null leaves `into` empty. `refused` is the text for anything else.
Read<void> read_nullable_string(od::value value, std::optional<std::string>& into, std::string_view refused) {
  auto null = is_null(value);
  if (!null) return std::unexpected(null.error());
  if (*null) return {};
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::unexpected(Refusal{std::string(refused)});
  into = std::string(text);
  return {};
}

Read<ToolRef> read_tool(od::value value) {
  auto object = as_object(value, "a tool");
  if (!object) return std::unexpected(object.error());
  ToolRef tool;
  bool has_plugin = false, has_name = false;
  auto done = each_member(*object, {"plugin", "name"}, [&](std::string_view key, od::value item) -> Read<void> {
    auto text = read_string(item, key);
    if (!text) return std::unexpected(text.error());
    (key == "plugin" ? tool.plugin : tool.name) = std::move(*text);
    (key == "plugin" ? has_plugin : has_name) = true;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (auto present = require({{has_plugin, "plugin"}, {has_name, "name"}}, "a tool"); !present)
    return std::unexpected(present.error());
  return tool;
}

Read<std::vector<ToolRef>> read_tools(od::value value) {
  od::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) return std::unexpected(Refusal{"`tools` is not an array"});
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

Read<Run> read_run(od::value value) {
  auto object = as_object(value, "`run`");
  if (!object) return std::unexpected(object.error());
  Run run;
  bool has_code = false, has_tools = false;
  auto done =
      each_member(*object, {"code", "tools", "limits"}, [&](std::string_view key, od::value item) -> Read<void> {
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
      });
  if (!done) return std::unexpected(done.error());
  if (auto present = require({{has_code, "code"}, {has_tools, "tools"}}, "`run`"); !present)
    return std::unexpected(present.error());
  return run;
}

Read<ToCodeMode::Result> read_result(od::value value) {
  auto object = as_object(value, "`result`");
  if (!object) return std::unexpected(object.error());
  ToCodeMode::Result result;
  bool has_id = false;
  auto done = each_member(*object, {"id", "value", "error"}, [&](std::string_view key, od::value item) -> Read<void> {
    if (key == "id") {
      auto id = read_unsigned(item, key);
      if (!id) return std::unexpected(id.error());
      result.id = *id;
      has_id = true;
      return {};
    }
    if (key == "value") {
      auto text = compact_text(item);
      if (!text) return std::unexpected(text.error());
      result.value = std::move(*text);
      return {};
    }
    return read_nullable_string(item, result.error, "`error` is neither a string nor null");
  });
  if (!done) return std::unexpected(done.error());
  if (auto present = require({{has_id, "id"}}, "`result`"); !present) return std::unexpected(present.error());
  return result;
}

Read<ToCodeMode> read_to_code_mode(od::document& document) {
  auto object = root_object(document);
  if (!object) return std::unexpected(object.error());
  std::optional<ToCodeMode> frame;
  std::size_t members = 0;
  for (auto field_result : *object) {
    od::field field;
    TRY_JSON(std::move(field_result).get(field));
    if (++members > 1) return std::unexpected(Refusal{"the frame has more than one member"});
    std::string_view key;
    TRY_JSON(field.unescaped_key(kReplaceLoneSurrogates).get(key));
    if (key == "run") {
      auto run = read_run(field.value());
      if (!run) return std::unexpected(run.error());
      frame = ToCodeMode{std::move(*run)};
    } else if (key == "result") {
      auto result = read_result(field.value());
      if (!result) return std::unexpected(result.error());
      frame = ToCodeMode{std::move(*result)};
    } else {
      return std::unexpected(Refusal{"the frame's variant `" + std::string(key) + "` is neither `run` nor `result`"});
    }
  }
  if (!frame) return std::unexpected(Refusal{"the frame is empty"});
  return std::move(*frame);
}

Read<Done> read_done(od::document& document) {
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS)
    return std::unexpected(Refusal{"the record is not an object"});
  Done done;
  bool has_logs = false, has_dropped = false;
  auto read = each_member(object, {"value", "error", "logs", "dropped"},
                          [&](std::string_view key, od::value item) -> Read<void> {
                            if (key == "value") {
                              auto value = compact_text(item);
                              if (!value) return std::unexpected(value.error());
                              done.value = std::move(*value);
                            } else if (key == "error") {
                              return read_nullable_string(item, done.error, "`error` is not a string");
                            } else if (key == "logs") {
                              const Refusal not_strings{"`logs` is not an array of strings"};
                              od::array lines;
                              if (item.get_array().get(lines) != simdjson::SUCCESS) return std::unexpected(not_strings);
                              std::string_view raw;
                              TRY_JSON(lines.raw_json().get(raw));
                              std::string_view line;
                              for (auto element : lines) {
                                if (element.get_string().get(line) != simdjson::SUCCESS)
                                  return std::unexpected(not_strings);
                              }
                              done.logs = std::string(raw);
                              has_logs = true;
                            } else {
                              auto flag = read_bool(item, key);
                              if (!flag) return std::unexpected(flag.error());
                              done.dropped = *flag;
                              has_dropped = true;
                            }
                            return {};
                          });
  if (!read) return std::unexpected(read.error());
  if (auto present = require({{has_logs, "logs"}, {has_dropped, "dropped"}}, "the record"); !present)
    return std::unexpected(present.error());
  return done;
}

// Validates the whole text, then reads it as one record with `read`. Code mode's values may nest
// deeper than the whole-text reader allows (a tool's result is any JSON), so the grammar check,
// which keeps its nesting on the heap, validates them.
template <typename T, typename ReadRecord>
std::expected<T, std::string> read_record(const std::string& text, ReadRecord read) {
  if (auto fault = json::grammar_fault(text)) return std::unexpected(*fault);
  json::PaddedInput input(text);
  thread_local od::parser parser;
  od::document document;
  if (auto code = parser.iterate(input.view()).get(document); code != simdjson::SUCCESS)
    return std::unexpected(refusal(code).text);
  auto record = read(document);
  if (!record) return std::unexpected(std::move(record.error().text));
  return std::move(*record);
}

}  // namespace

#undef TRY_JSON

ToHelper parse_to_helper(const Payload& payload) {
  json::PaddedInput input(payload);
  if (auto message = message_in_one_pass(input.view())) return std::move(*message);
  thread_local od::parser parser;
  if (auto valid = validate(input.view()); !valid)
    return BadFrame{"a frame that cannot be read: " + valid.error().text};
  od::document document;
  if (auto code = parser.iterate(input.view()).get(document); code != simdjson::SUCCESS)
    return BadFrame{"a frame that cannot be read: " + refusal(code).text};
  auto raw = read_raw(document);
  if (!raw) return BadFrame{"a frame that cannot be read: " + raw.error().text};
  if (raw->control) {
    od::document again;
    if (auto code = parser.iterate(input.view()).get(again); code != simdjson::SUCCESS)
      return BadFrame{"a control frame: " + refusal(code).text};
    auto control = read_whole_control(again);
    if (!control) return BadFrame{"a control frame: " + control.error().text};
    return std::move(*control);
  }
  if (raw->plugin && raw->message)
    return MessageFrame{std::move(*raw->plugin), std::string(*raw->message), std::nullopt};
  return BadFrame{"a frame of unknown shape"};
}

std::expected<ToCodeMode, std::string> parse_to_code_mode(const Payload& payload) {
  return read_record<ToCodeMode>(payload, read_to_code_mode);
}

std::expected<Done, std::string> parse_done(const std::string& text) { return read_record<Done>(text, read_done); }

// ---------------------------------------------------------------------------------------------
// Outgoing payloads

Payload hello_frame(const Hello& hello) {
  Payload out = R"({"hello":{"sandboxed":)";
  out += hello.sandboxed ? "true" : "false";
  out += R"(,"platform":)";
  json::append_string(out, hello.platform);
  out += R"(,"version":)";
  json::append_string(out, hello.version);
  out += "}}";
  return out;
}

namespace {

// A plugin chooses the size of what it throws, and a loaded or stopped frame over the limit would make
// the writer fail and silence the helper. So such a text, the frame's last member, is cut at a character
// boundary to its first MiB (less when even that might not fit with every byte escaped), and says how
// long it was.
void append_fitted_text(Payload& out, std::string_view text) {
  const std::size_t before = out.size();
  json::append_string(out, text);
  if (out.size() + 1 <= kFrameLimit) return;
  out.resize(before);
  constexpr std::size_t kKeptWhenCut = 1u << 20;
  constexpr std::size_t kWorstEscape = 6;  // "\u0001" for one byte
  constexpr std::size_t kNoteRoom = 96;
  const std::size_t room = kFrameLimit - std::min(kFrameLimit, before + 1);
  std::size_t keep = room > kNoteRoom * kWorstEscape ? std::min(kKeptWhenCut, room / kWorstEscape - kNoteRoom) : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  json::append_string(out, std::string(text.substr(0, keep)) + "... (cut: the text was " + std::to_string(text.size()) +
                               " bytes, too long for a frame)");
}

}  // namespace

Payload loaded_frame(std::string_view plugin, const std::optional<std::string>& error) {
  Payload out = R"({"loaded":)";
  json::append_string(out, plugin);
  out += R"(,"error":)";
  if (error) {
    append_fitted_text(out, *error);
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

Payload stopped_frame(std::string_view plugin, StopReason reason, std::string_view message) {
  Payload out = R"({"stopped":)";
  json::append_string(out, plugin);
  out += R"(,"reason":)";
  json::append_string(out, stop_reason_name(reason));
  out += R"(,"message":)";
  append_fitted_text(out, message);
  out += "}";
  return out;
}

Payload message_frame(std::string_view plugin, std::string_view text) {
  Payload out;
  out.reserve(plugin.size() + text.size() + 32);
  out += R"({"plugin":)";
  json::append_string(out, plugin);
  out += R"(,"message":)";
  out += text;
  out += "}";
  return out;
}

namespace {

Payload write_done_frame(const Done& done) {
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

}  // namespace

Payload done_frame(Done done) {
  Payload payload = write_done_frame(done);
  if (payload.size() <= kFrameLimit) return payload;
  const std::size_t size = payload.size();
  done.value = "null";
  done.error = "the program's end makes a done frame of " + std::to_string(size) + " bytes, over the 64 MiB limit";
  return write_done_frame(done);
}

}  // namespace tandril
