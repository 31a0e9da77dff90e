// Start-up: the command line chooses a mode; plugin mode and code mode run inside the sandbox.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "selftest.hpp"

namespace tandril {

inline constexpr const char* kUsage =
    "usage: tandril-plugin-host --group official | --group plugin --plugin <folder> | --self-test "
    "[--port <port>] [--socket <path>] [--plugin-file <path>] | --code-mode";

namespace mode {
struct Group {
  std::optional<std::string> plugin_folder;  // none: the official group
};
using SelfTest = SelfTestOptions;
struct CodeMode {};
struct Usage {
  std::string message;
};
}  // namespace mode
using Mode = std::variant<mode::Group, mode::SelfTest, mode::CodeMode, mode::Usage>;

Mode parse_mode(const std::vector<std::string>& args);
int run_program(int argc, char** argv);

}  // namespace tandril
