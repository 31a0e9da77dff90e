// Plugin mode: the dispatcher (the only reader of standard input), the writer thread (the only
// writer of standard output) and one thread per plugin.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/runtime.hpp"

namespace tandril {

namespace to_plugin {
struct Load {
  LoadSpec spec;
};
struct Unload {
  bool reloading = false;
};
struct Message {
  std::string text;
  std::optional<MessageDigest> digest;
};
struct AppState {
  std::string state;
};
struct Shutdown {};
}  // namespace to_plugin
using ToPlugin =
    std::variant<to_plugin::Load, to_plugin::Unload, to_plugin::Message, to_plugin::AppState, to_plugin::Shutdown>;

using RuntimeFactory =
    std::function<std::expected<std::unique_ptr<PluginRuntime>, std::string>(std::string plugin, Outbox outbox)>;

// How long plugin mode waits, once its input has ended, for the plugin threads to end, and then for
// the writer to write out what is queued. Nothing waits longer: a thread still running is left behind.
inline constexpr std::chrono::seconds kPluginEndBound{3};
inline constexpr std::chrono::seconds kWriterEndBound{2};

struct HelperEnd {
  // The input error that ended plugin mode, if one did.
  std::expected<void, std::string> result;
  // A plugin thread or the writer was still running when its bound passed. It may still use anything
  // the process would free on a normal exit, so the caller must end the process at once (`_Exit`).
  bool threads_left = false;
};

// `plugin_folder` is set for the plugin group: then only that plugin may be loaded.
HelperEnd run_helper(int input_fd, int output_fd, const std::optional<std::string>& plugin_folder, bool sandboxed,
                     RuntimeFactory factory = PluginRuntime::create);

}  // namespace tandril
