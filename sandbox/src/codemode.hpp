// Code mode: one agent-written program with the kernel's tools, over frames on one thread.
#pragma once
#include <expected>
#include <string>

namespace tandril {

std::expected<void, std::string> run_code_mode(int input_fd, int output_fd, bool sandboxed);

}  // namespace tandril
