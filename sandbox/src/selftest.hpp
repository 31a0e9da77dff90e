// The sandbox self-test: gathers targets, applies the sandbox, tries twelve forbidden operations.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandril {

// What the command line gives the self-test.
struct SelfTestOptions {
  std::optional<std::string> socket;
  std::optional<std::string> plugin_file;
  std::optional<std::uint16_t> port;
};

// Prints one JSON line per attempt and returns the exit status (0, or 2 without a sandbox).
int run_self_test(const SelfTestOptions& options);

// The targets, gathered before the sandbox is applied, while the helper can still look around.
struct ProbeContext {
  std::optional<std::string> home_folder;
  std::optional<std::string> home_file;  // the first readable regular file of the home folder
  std::string temp_file;
  std::optional<std::string> home_write_file;
  std::optional<std::string> socket;
  std::optional<std::string> plugin_file;
  std::optional<std::uint16_t> port;
  pid_t process_number = 0;  // whose /proc entry read_process_info reads: the parent's
};

// One attempt's verdict: `error` is set exactly when the attempt was blocked.
struct AttemptRecord {
  std::string attempt;
  std::optional<std::string> error;
};

ProbeContext gather_probe_context(const SelfTestOptions& options);
// The twelve attempts in their fixed order, each made completely before the next.
std::vector<AttemptRecord> make_attempts(const ProbeContext& context);
// The compact JSON line of one record, newline included.
std::string attempt_line(const AttemptRecord& record);

}  // namespace tandril
