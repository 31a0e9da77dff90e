#include "helper.hpp"

namespace tandril {

std::expected<void, std::string> run_helper(int, int, const std::optional<std::string>&, bool, RuntimeFactory) {
  return std::unexpected(std::string("plugin mode is not built yet"));
}

}  // namespace tandril
