#include "runtime/typescript.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tandril_native.h"

namespace tandril::typescript {
namespace {

// --- Nesting ------------------------------------------------------------------------------------

// Words after which a "/" starts a regular expression rather than dividing. Only reserved words:
// a contextual one such as `of` may be a variable, and a wrong guess towards a regular expression
// would hide code from the count, where a wrong guess towards division only counts too much.
constexpr std::array<std::string_view, 11> kRegexAfter = {"return", "typeof", "instanceof", "in", "new", "delete",
                                                          "void",   "throw",  "case",       "do", "else"};

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  std::optional<std::size_t> run() {
    while (at_ < text_.size()) {
      if (!open_.empty() && open_.back() == Frame::template_text) {
        if (auto deep = template_text()) return deep;
      } else if (auto deep = code()) {
        return deep;
      }
    }
    return std::nullopt;
  }

 private:
  enum class Frame { bracket, template_text, substitution };

  // A template literal's text is a frame of the scan but no level of nesting: its substitutions are.
  std::optional<std::size_t> open(Frame frame, std::size_t at) {
    open_.push_back(frame);
    if (frame != Frame::template_text && ++depth_ > kDeepestNesting) return at;
    return std::nullopt;
  }

  void close_bracket() {
    if (!open_.empty() && open_.back() != Frame::template_text) {
      open_.pop_back();
      --depth_;
    }
  }

  // One piece of a template literal's text: up to its end or its next substitution.
  std::optional<std::size_t> template_text() {
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\\') {
        ++at_;
      } else if (c == '`') {
        open_.pop_back();
        ++at_;
        regex_allowed_ = false;
        return std::nullopt;
      } else if (c == '$' && at_ + 1 < text_.size() && text_[at_ + 1] == '{') {
        std::size_t start = at_;
        at_ += 2;
        regex_allowed_ = true;
        return open(Frame::substitution, start);
      }
    }
    return std::nullopt;
  }

  // One token of code.
  std::optional<std::size_t> code() {
    const std::size_t start = at_;
    const char c = text_[at_];
    const char next = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
    const bool after_dot = after_dot_;
    after_dot_ = false;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      after_dot_ = after_dot;
      ++at_;
    } else if (c == '/' && next == '/') {
      while (at_ < text_.size() && !is_line_end(text_[at_])) ++at_;
      after_dot_ = after_dot;
    } else if (c == '/' && next == '*') {
      std::size_t end = text_.find("*/", at_ + 2);
      at_ = end == std::string_view::npos ? text_.size() : end + 2;
      after_dot_ = after_dot;
    } else if (c == '/' && regex_allowed_) {
      skip_quoted('/');
      regex_allowed_ = false;
    } else if (c == '\'' || c == '"') {
      skip_quoted(c);
      regex_allowed_ = false;
    } else if (c == '`') {
      ++at_;
      return open(Frame::template_text, start);
    } else if (c == '(' || c == '[' || c == '{') {
      ++at_;
      regex_allowed_ = true;
      return open(Frame::bracket, start);
    } else if (c == ')' || c == ']') {
      ++at_;
      close_bracket();
      regex_allowed_ = false;
    } else if (c == '}') {
      ++at_;
      // The end of a substitution goes back into the template's text.
      close_bracket();
      regex_allowed_ = false;
    } else if (is_word_byte(static_cast<unsigned char>(c)) || c == '\\') {
      while (at_ < text_.size() && (is_word_byte(static_cast<unsigned char>(text_[at_])) || text_[at_] == '\\')) {
        at_ += text_[at_] == '\\' ? 2 : 1;
      }
      std::string_view word = text_.substr(start, std::min(at_, text_.size()) - start);
      regex_allowed_ = !after_dot && std::ranges::find(kRegexAfter, word) != kRegexAfter.end();
    } else if ((c == '+' || c == '-') && next == c) {
      // `a++ / b` divides: an increment leaves the operand side as it was.
      at_ += 2;
    } else if (c == '!' && !regex_allowed_ && next != '=') {
      // After an operand, "!" is TypeScript's non-null assertion, itself an operand.
      ++at_;
    } else {
      ++at_;
      after_dot_ = c == '.';
      regex_allowed_ = true;
    }
    return std::nullopt;
  }

  // A string or a regular expression, which ends at its closing mark or, unterminated, at the line's
  // end. Unterminated means the guess was wrong (the stripper would refuse such a line anyway): the
  // text after the opening mark is then read as code again, so that a misread never hides code.
  void skip_quoted(char mark) {
    const std::size_t resume = at_ + 1;
    bool in_class = false;
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\\') {
        ++at_;
      } else if (is_line_end(c)) {
        break;
      } else if (mark == '/' && c == '[') {
        in_class = true;
      } else if (mark == '/' && c == ']') {
        in_class = false;
      } else if (c == mark && !in_class) {
        ++at_;
        return;
      }
    }
    at_ = resume;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Frame> open_;
  std::size_t depth_ = 0;
  bool regex_allowed_ = true;
  bool after_dot_ = false;
};

// --- The stripper on its own stack --------------------------------------------------------------

// Measured on swc's parser, the deepest recursion costs about 3.3 KiB of stack per byte of text
// (one "(" per level); 4 KiB a byte above a fixed base makes any text of up to about 240 KB safe
// whatever its shape, and deeper nesting in longer texts is what the nesting check refuses. The
// stack is only reserved: the pages a normal text never reaches are never given memory.
constexpr std::size_t kStackBase = 64u << 20;
constexpr std::size_t kStackPerByte = 4u << 10;
constexpr std::size_t kStackCeiling = 1u << 30;

struct StripJob {
  std::string_view text;
  TandrilStripResult result{};
};

void* run_strip(void* opaque) {
  auto* job = static_cast<StripJob*>(opaque);
  tandril_strip_types(reinterpret_cast<const std::uint8_t*>(job->text.data()), job->text.size(), &job->result);
  return nullptr;
}

class Stack {
 public:
  explicit Stack(std::size_t bytes) : bytes_(bytes) {
    void* memory =
        ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
      error_ = errno;
      return;
    }
    base_ = memory;
    // The lowest page stays unmapped for access, so an overflow faults instead of writing elsewhere.
    if (::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) error_ = errno;
  }
  ~Stack() {
    if (base_ != nullptr) ::munmap(base_, bytes_);
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void* base() const { return base_; }
  std::size_t bytes() const { return bytes_; }
  int error() const { return error_; }

 private:
  std::size_t bytes_;
  void* base_ = nullptr;
  int error_ = 0;
};

// --- Offsets -----------------------------------------------------------------------------------

// The bytes of the UTF-8 character led by this byte (the text is well-formed: the stripper checked it).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The stripper blanks each character it erases with one space per UTF-16 unit (its first may be a
// ";", "(" or ")" put in instead), which moves every byte after a character of more than one byte.
// The engine counts columns in bytes, so here each erased character becomes one blank per byte: the
// stripper's first byte for it, then spaces. A character the stripper kept matches the source byte
// for byte; an erased one never does, since what it puts in is ASCII.
std::string blank_per_byte(std::string_view source, std::string_view stripped) {
  if (stripped.size() == source.size()) return std::string(stripped);
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  for (std::size_t from = 0; from < source.size();) {
    const std::size_t bytes = utf8_length(static_cast<unsigned char>(source[from]));
    const std::string_view character = source.substr(from, bytes);
    if (stripped.substr(at, bytes) == character) {
      out += character;
      at += bytes;
    } else {
      if (at >= stripped.size()) return std::string(stripped);  // not the stripper's shape: left as it is
      out += stripped[at];
      out.append(bytes - 1, ' ');
      at += bytes == 4 ? 2 : 1;
    }
    from += bytes;
  }
  return out;
}

std::unexpected<StripFailure> cannot_run(int error) {
  return std::unexpected(
      StripFailure{std::string("cannot start the type-stripper: ") + std::strerror(error), false, false, std::nullopt});
}

}  // namespace

std::optional<std::size_t> nesting_too_deep(std::string_view text) { return NestingScanner(text).run(); }

std::expected<std::string, StripFailure> strip(std::string_view text) {
  if (auto deep = nesting_too_deep(text)) {
    return std::unexpected(StripFailure{"the code nests more than " + std::to_string(kDeepestNesting) + " levels deep",
                                        true, false, deep});
  }
  const std::size_t per_byte = std::min(text.size(), kStackCeiling / kStackPerByte);
  Stack stack(std::min(kStackBase + per_byte * kStackPerByte, kStackCeiling));
  if (stack.error() != 0) return cannot_run(stack.error());

  StripJob job{text};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failed = pthread_attr_setstack(&attributes, stack.base(), stack.bytes());
  pthread_t thread;
  if (failed == 0) failed = pthread_create(&thread, &attributes, run_strip, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return cannot_run(failed);
  pthread_join(thread, nullptr);

  // The stripper's text is the stripped code when it succeeded, and its message when it did not.
  const TandrilStripResult& result = job.result;
  std::string out(reinterpret_cast<const char*>(result.text), result.text_len);
  const bool ok = result.ok != 0;
  StripFailure failure{"", result.has_diagnostic != 0, result.unsupported != 0, std::nullopt};
  if (result.position >= 0 && static_cast<std::uint64_t>(result.position) <= text.size()) {
    failure.position = static_cast<std::size_t>(result.position);
  }
  tandril_strip_result_free(&job.result);
  if (ok) return blank_per_byte(text, out);
  failure.message = std::move(out);
  return std::unexpected(std::move(failure));
}

}  // namespace tandril::typescript
