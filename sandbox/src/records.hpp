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

enum class StopReason { memory, busy, crashed };
const char* stop_reason_name(StopReason reason);

}  // namespace tandril
