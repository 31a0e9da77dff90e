#include "selftest.hpp"

#include <cstdio>

namespace tandril {

int run_self_test(const mode::SelfTest&) {
  std::fputs("no sandbox: the linux sandbox is not built yet\n", stderr);
  return 2;
}

}  // namespace tandril
