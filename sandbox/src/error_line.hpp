// Lines on standard error. Each line is written in one piece, so lines from different threads never
// mix, and interrupted writes are resumed.
#pragma once
#include <string_view>

namespace tandril {

// The line as given, with its line feed.
void write_error_line(std::string_view line);
// The line with the program's name in front: how every line after the command line was accepted reads.
void report_error(std::string_view message);

}  // namespace tandril
