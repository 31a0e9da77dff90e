// The records a load frame carries and a stopped frame reports: shared by the frames, which read and
// write them, and the plugin runtime, which is driven by them. Data only.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandril {

struct Limits {
  std::uint64_t memoryMb = 256;
  std::uint64_t busyMs = 10000;
};

struct Declared {
  std::optional<std::vector<std::string>> commands;  // absent or null: none declared
  std::string settings = "null";                     // exact JSON text
  std::optional<std::string> settingsView;
};

struct LoadSpec {
  std::string plugin;
  std::string id;
  std::string entry;
  std::map<std::string, std::string> files;
  std::uint64_t viewBase = 0;
  std::vector<std::string> grants;
  Limits limits;
  std::string appState = "null";  // exact JSON text
  std::optional<std::string> seed;
  std::optional<std::string> dataDir;
  Declared declared;
};

// Where a kernel request's, notification's or result answer's members lie in its message text, found
// while the frame was read, so that the plugin's thread need not read the envelope again. Each span is
// an offset and a size in the text; size 0 means absent.
struct MessageDigest {
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  enum class Kind : std::uint8_t { call, result };  // call: a request or a notification
  enum class IdKind : std::uint8_t { none, integer, string };
  Kind kind = Kind::call;
  Span method;                    // a call's: the characters between the string's quotes, escape-free
  IdKind id_kind = IdKind::none;  // none: a notification (the id absent or null)
  Span id;                        // a plain integer's text, or a string's characters (escape-free)
  Span params;                    // a call's params or an answer's result: JSON text; absent when missing or null
};

enum class StopReason { memory, busy, crashed };
const char* stop_reason_name(StopReason reason);

}  // namespace tandril
