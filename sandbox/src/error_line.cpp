/*
 * Writes each line to standard error from one buffer holding the line and its line feed, resuming
 * after partial or interrupted writes.
 */
#include "error_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tandril {

void write_error_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure, or a write that takes nothing, drops the rest of the line without a
    // report.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void report_error(std::string_view message) {
  std::string line = "tandril-plugin-host: ";
  line += message;
  write_error_line(line);
}

}  // namespace tandril
