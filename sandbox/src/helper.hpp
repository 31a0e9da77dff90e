// Plugin mode: the dispatcher (the only reader of standard input), the writer thread (the only
// writer of standard output) and one thread per plugin.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace tandril {

using RuntimeFactory =
    std::function<std::expected<std::unique_ptr<PluginRuntime>, std::string>(std::string plugin, Outbox outbox)>;

// `plugin_folder` is set for the plugin group: then only that plugin may be loaded.
std::expected<void, std::string> run_helper(int input_fd, int output_fd,
                                            const std::optional<std::string>& plugin_folder, bool sandboxed,
                                            RuntimeFactory factory = PluginRuntime::create);

}  // namespace tandril
