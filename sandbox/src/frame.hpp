// Frames between the kernel and the helper: a 4-byte little-endian length, then that many bytes of
// UTF-8 JSON. This file knows bytes and records only: no engine, no thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records.hpp"

namespace tandril {

inline constexpr std::size_t kFrameLimit = 64u * 1024 * 1024;  // payload bytes, inclusive
inline constexpr const char* kVersion = TANDRIL_VERSION;       // from package.json, through the build

using Payload = std::string;

namespace control {
struct Load {
  LoadSpec spec;
};
struct Unload {
  std::string plugin;
  bool reloading = false;
};
struct AppState {
  std::string state;
};  // exact JSON text
struct Shutdown {};
}  // namespace control
using Control = std::variant<control::Load, control::Unload, control::AppState, control::Shutdown>;

struct MessageFrame {
  std::string plugin;
  std::string text;  // the message's exact JSON text
  // A request or notification in the plain shape most messages have (see MessageDigest); nothing for
  // anything else, which the plugin's thread reads whole.
  std::optional<MessageDigest> digest;
};
struct BadFrame {
  std::string reason;
};
using ToHelper = std::variant<Control, MessageFrame, BadFrame>;

struct Hello {
  bool sandboxed = false;
  std::string platform;
  std::string version = kVersion;
};

// Reading and writing. Errors are one lower-case sentence.
struct EndOfInput {};
using ReadResult = std::expected<std::variant<EndOfInput, Payload>, std::string>;

// A buffered reader of one input, held by its only reader for the whole run: many small frames
// then cost one read system call per buffer, not two per frame.
class FrameInput {
 public:
  // The buffer is left as allocated: zeroing it would touch all its pages at every start, even when
  // the input is a few short frames.
  explicit FrameInput(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}
  // Fills `data` completely, or says where the input ended or why reading failed.
  enum class Fill { full, ended_at_start, ended_inside, failed };
  Fill read_exactly(char* data, std::size_t size, std::string& error);

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0, end_ = 0;
};

ReadResult read_frame(FrameInput& input);
// Unbuffered: reads exactly one frame's bytes and nothing beyond.
ReadResult read_frame(int fd);
std::expected<std::string, std::string> encode_frame(std::string_view payload);
std::expected<void, std::string> write_frame(int fd, std::string_view payload);
// Writes several frames, whole and in order, in as few system calls as the output allows. A payload
// over the limit fails like write_frame after the frames before it were written.
std::expected<void, std::string> write_frames(int fd, std::span<const Payload> payloads);
std::string over_limit_error(std::uint64_t length);

// Never fails: a refused frame is the Bad kind. Payloads read by read_frame carry spare capacity that
// lets the JSON reader work in place; others are copied first.
ToHelper parse_to_helper(const Payload& payload);

Payload hello_frame(const Hello& hello);
Payload loaded_frame(std::string_view plugin, const std::optional<std::string>& error);
Payload stopped_frame(std::string_view plugin, StopReason reason, std::string_view message);
Payload message_frame(std::string_view plugin, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Code mode's records: one run frame in, call frames out, result frames in, one done frame out.

struct ToolRef {
  std::string plugin;
  std::string name;
};

struct Run {
  std::string code;
  std::vector<ToolRef> tools;
  Limits limits;
};

struct ToCodeMode {
  // The answer to one tool call.
  struct Result {
    std::uint64_t id = 0;
    std::string value = "null";        // compact JSON text
    std::optional<std::string> error;  // present: the call failed with this text
  };
  std::variant<Run, Result> frame;
};

struct Done {
  std::string value = "null";        // compact JSON text
  std::optional<std::string> error;  // present only when the program failed or was stopped
  std::string logs = "[]";           // JSON text of an array of strings
  bool dropped = false;
};

// A frame from the kernel in code mode: an object with exactly one member, named for its variant.
// The error says why it cannot be read.
std::expected<ToCodeMode, std::string> parse_to_code_mode(const Payload& payload);
// The code-mode prelude's record of the program's end.
std::expected<Done, std::string> parse_done(const std::string& text);
// The done frame; a value or error too large for one frame gives the reason instead, with the logs
// (which always fit), so that the kernel still hears how the program ended.
Payload done_frame(Done done);

// The operating system's name in lower case, as the hello frame reports it.
const char* platform_name();

}  // namespace tandril
