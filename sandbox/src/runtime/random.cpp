/*
 * Builds a keystream generator from a 32-byte key, taken either from a 64-digit hex seed or from
 * the operating system. chacha20_blocks runs the block function over a caller's buffer of words;
 * RandomSource keeps a buffer of four blocks and a block counter, refilling when the buffer is
 * used up, and hands out its words as little-endian bytes.
 */
#include "runtime/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandril {

namespace {

// Reads four bytes as one little-endian word: bytes 01 02 03 04 give 0x04030201.
std::uint32_t load_le(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Only called with 7, 8, 12 or 16, so neither shift reaches 32.
constexpr std::uint32_t rotate(std::uint32_t value, int bits) { return value << bits | value >> (32 - bits); }

void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotate(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotate(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotate(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotate(x[b] ^ x[c], 7);
}

// Accepts both letter cases; -1 marks a character that is not a digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<void, std::string> system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is retried.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("the operating system gave no randomness: " + std::string(std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace

void chacha20_blocks(const std::array<std::uint8_t, 32>& key, std::uint64_t nonce, std::uint64_t counter,
                     std::span<std::uint32_t> out) {
  // "expand 32-byte k"
  std::uint32_t input[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Words 4 to 11 hold the key, 12 and 13 the counter, 14 and 15 the nonce.
  for (int i = 0; i < 8; ++i) input[4 + i] = load_le(key.data() + 4 * i);
  input[14] = static_cast<std::uint32_t>(nonce);
  input[15] = static_cast<std::uint32_t>(nonce >> 32);
  // Only whole 16-word blocks are written; trailing words of `out` beyond a multiple of 16 are
  // left as they were.
  for (std::size_t block = 0; block + 16 <= out.size(); block += 16, ++counter) {
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    std::uint32_t x[16];
    std::memcpy(x, input, sizeof x);
    // Ten passes of column then diagonal quarter rounds make the twenty rounds.
    for (int round = 0; round < 10; ++round) {
      quarter_round(x, 0, 4, 8, 12);
      quarter_round(x, 1, 5, 9, 13);
      quarter_round(x, 2, 6, 10, 14);
      quarter_round(x, 3, 7, 11, 15);
      quarter_round(x, 0, 5, 10, 15);
      quarter_round(x, 1, 6, 11, 12);
      quarter_round(x, 2, 7, 8, 13);
      quarter_round(x, 3, 4, 9, 14);
    }
    // Adding the input back to the mixed state gives the block's output.
    for (int i = 0; i < 16; ++i) out[block + i] = x[i] + input[i];
  }
}

void RandomSource::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // index_ starts at kWords, so the first fill generates the buffer before reading it.
    if (index_ == kWords) {
      chacha20_blocks(key_, 0, counter_, buffer_);
      // Four blocks were used, so the counter moves four ahead and no block is produced twice.
      counter_ += kWords / 16;
      index_ = 0;
    }
    const std::uint32_t word = buffer_[index_++];
    // A 6-byte request takes all of word 0 and two bytes of word 1; the next request starts at
    // word 2.
    const std::size_t take = std::min<std::size_t>(4, out.size() - done);
    for (std::size_t i = 0; i < take; ++i) out[done + i] = static_cast<std::uint8_t>(word >> (8 * i));
    done += take;
  }
}

std::expected<RandomSource, std::string> seed_random_source(const std::optional<std::string>& seed) {
  std::array<std::uint8_t, 32> key{};
  if (!seed) {
    if (auto filled = system_random(key); !filled) return std::unexpected(filled.error());
    return RandomSource(key);
  }
  // The length is checked before any digit, so a 63-digit seed is refused as the wrong size, not
  // as bad hex.
  if (seed->size() != 64) return std::unexpected(std::string("the random seed is not 32 bytes of hex"));
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_digit((*seed)[2 * i]);
    const int low = hex_digit((*seed)[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(std::string("the random seed is not hex"));
    // Each pair of digits is one byte, high digit first: "0a" gives key[i] = 10.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return RandomSource(key);
}

}  // namespace tandril
