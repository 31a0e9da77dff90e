// Plugin mode: the dispatcher (the only reader of standard input), the writer thread (the only
// writer of standard output) and one thread per plugin.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/runtime.hpp"

namespace tandril {

namespace to_plugin {
struct Load { LoadSpec spec; };
struct Unload { bool reloading = false; };
struct Message { std::string text; };
struct AppState { std::string state; };
struct Shutdown {};
}  // namespace to_plugin
using ToPlugin = std::variant<to_plugin::Load, to_plugin::Unload, to_plugin::Message, to_plugin::AppState,
                              to_plugin::Shutdown>;

using RuntimeFactory =
    std::function<std::expected<std::unique_ptr<PluginRuntime>, std::string>(std::string plugin, Outbox outbox)>;

// `plugin_folder` is set for the plugin group: then only that plugin may be loaded.
std::expected<void, std::string> run_helper(int input_fd, int output_fd,
                                            const std::optional<std::string>& plugin_folder, bool sandboxed,
                                            RuntimeFactory factory = PluginRuntime::create);

}  // namespace tandril
