#include "codemode.hpp"

namespace tandril {

std::expected<void, std::string> run_code_mode(int, int, bool) {
  return std::unexpected(std::string("code mode is not built yet"));
}

}  // namespace tandril
