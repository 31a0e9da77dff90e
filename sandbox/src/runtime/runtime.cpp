#include "runtime/runtime.hpp"

namespace tandril {

std::expected<std::unique_ptr<PluginRuntime>, std::string> PluginRuntime::create(std::string, Outbox) {
  return std::unexpected(std::string("the plugin runtime is not built yet"));
}

}  // namespace tandril
