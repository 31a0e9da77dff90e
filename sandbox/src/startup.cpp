/*
 * Turns the command line into one Mode and runs it. parse_mode chooses usage, self-test, code mode
 * or a plugin group, and run_program dispatches on that choice. A usage message is written as one
 * error line with exit status 64. The self-test goes straight to run_self_test. Group and code
 * mode go through run_sandboxed, which calls prepare_intl, applies the sandbox, and then serves
 * standard input and output. It exits with 71 when the sandbox fails, 74 when the run returns an
 * error, and otherwise 0.
 */
#include "startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "codemode.hpp"
#include "error_line.hpp"
#include "helper.hpp"
#include "runtime/natives.hpp"
#include "sandbox.hpp"
#include "selftest.hpp"

namespace tandril {
namespace {

// Compares whole arguments only, so "--self-test=1" does not count as the flag.
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The argument after the flag's first occurrence; none when the flag is absent or last.
std::optional<std::string> value_of(const std::vector<std::string>& args, std::string_view flag) {
  auto at = std::find(args.begin(), args.end(), flag);
  // With args {"--port"} the flag is last, so the result is none. With {"--port", "--socket"} the
  // value is "--socket", because the next argument is taken even when it is itself a flag.
  if (at == args.end() || std::next(at) == args.end()) return std::nullopt;
  return *std::next(at);
}

// Accepts one optional '+' followed by decimal digits only. "+8080" and "0080" both give 8080 and
// 80. "", "+", "-1", "8o" and "65536" give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps value at or below 65535 * 10 + 9, so the uint32 never
    // wraps, however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Only --port is validated, and a bad one turns the whole command line into a usage error naming
// the text. --socket and --plugin-file are taken as they stand, empty strings included.
Mode parse_self_test(const std::vector<std::string>& args) {
  mode::SelfTest self_test;
  if (auto port = value_of(args, "--port")) {
    auto parsed = parse_port(*port);
    if (!parsed) return mode::Usage{"not a port: " + *port};
    self_test.port = parsed;
  }
  self_test.socket = value_of(args, "--socket");
  self_test.plugin_file = value_of(args, "--plugin-file");
  return self_test;
}

int run_sandboxed(const Mode& chosen) {
  bool sandboxed = false;
  prepare_intl();
  SandboxOutcome outcome = apply_sandbox();
  // A failed sandbox stops here with status 71, before any plugin or code runs.
  if (auto* failed = std::get_if<SandboxFailed>(&outcome)) {
    report_error("the sandbox cannot be applied, so no plugin runs: " + failed->error);
    return 71;
  }
  // An unavailable sandbox is reported but does not stop the run; sandboxed stays false and is
  // passed on to the mode.
  if (auto* unavailable = std::get_if<SandboxUnavailable>(&outcome)) {
    report_error("plugins run without a sandbox: " + unavailable->reason);
  } else {
    sandboxed = true;
  }
  std::expected<void, std::string> result;
  bool threads_left = false;
  // run_program sends only Group and CodeMode here, so anything that is not a Group is code mode.
  // A Group without a folder is the official group.
  if (auto* group = std::get_if<mode::Group>(&chosen)) {
    HelperEnd end = run_helper(STDIN_FILENO, STDOUT_FILENO, group->plugin_folder, sandboxed);
    result = std::move(end.result);
    threads_left = end.threads_left;
  } else {
    result = run_code_mode(STDIN_FILENO, STDOUT_FILENO, sandboxed);
  }
  int status = 0;
  if (!result) {
    report_error(result.error());
    status = 74;
  }
  // A thread left running may still use what the normal exit would destroy.
  if (threads_left) std::_Exit(status);
  return status;
}

}  // namespace

// The checks run in order: --self-test anywhere wins over --code-mode, which wins over --group. So
// "--code-mode --group official" gives CodeMode. A --group value other than "official" or "plugin"
// is a usage error.
Mode parse_mode(const std::vector<std::string>& args) {
  if (args.empty()) return mode::Usage{kUsage};
  if (has_flag(args, "--self-test")) return parse_self_test(args);
  if (has_flag(args, "--code-mode")) return mode::CodeMode{};
  auto group = value_of(args, "--group");
  if (!group) return mode::Usage{kUsage};
  if (*group == "official") return mode::Group{};
  if (*group == "plugin") {
    auto folder = value_of(args, "--plugin");
    // "--plugin" with an empty argument is refused just like a missing one.
    if (!folder || folder->empty()) return mode::Usage{"--group plugin needs --plugin <folder>"};
    return mode::Group{*folder};
  }
  return mode::Usage{kUsage};
}

int run_program(int argc, char** argv) {
  // A closed standard output must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Drops argv[0]. With argc 0, min(argc, 1) is 0, so the range is empty instead of starting past
  // the end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Mode chosen = parse_mode(args);
  if (auto* usage = std::get_if<mode::Usage>(&chosen)) {
    write_error_line(usage->message);
    return 64;
  }
  if (auto* self_test = std::get_if<mode::SelfTest>(&chosen)) return run_self_test(*self_test);
  return run_sandboxed(chosen);
}

}  // namespace tandril
