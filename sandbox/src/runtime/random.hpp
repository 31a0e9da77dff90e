// The random source behind `crypto.getRandomValues`: the ChaCha20 keystream (20 rounds, 64-bit nonce
// and 64-bit block counter, the original construction) for a 32-byte key, with the nonce fixed at 0.
// Two sources made from the same key hand out the same bytes for the same sequence of requests.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandril {

// Fills `out` with the keystream blocks `counter`, `counter + 1`, ... for `key` and `nonce`, each
// 16 words in the order of its little-endian bytes. Exposed for the published test vectors.
void chacha20_blocks(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, std::uint64_t counter,
                     std::span<std::uint32_t> out);

class RandomSource {
 public:
  static constexpr std::size_t kMaxRequest = 65536;

  explicit RandomSource(const std::array<std::uint8_t, 32>& key) : key_(key) {}

  // Fills `out` from the keystream. Whole words are handed out as their four little-endian bytes;
  // a request ending inside a word takes the bytes it needs and skips the rest of that word.
  void fill(std::span<std::uint8_t> out);

 private:
  static constexpr std::size_t kWords = 64;  // four 64-byte blocks at a time

  std::array<std::uint8_t, 32> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, kWords> buffer_{};
  std::size_t index_ = kWords;
};

// A fresh source from a load's seed: 64 hexadecimal digits, or 32 bytes of the operating system's
// randomness when the load carries none. The error is the refusal sentence.
std::expected<RandomSource, std::string> seed_random_source(const std::optional<std::string>& seed);

}  // namespace tandril
