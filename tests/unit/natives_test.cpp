// The natives as the glue sees them, the codecs behind them, and the ChaCha20 source checked
// against the published keystreams of the original 64-bit-nonce construction.
#include "runtime/natives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "runtime/engine.hpp"
#include "runtime/random.hpp"

namespace tandril {
namespace {

// Copies each char of the text into one byte with no decoding, so the ill-formed UTF-8 in the test
// strings reaches the codecs byte for byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Writes two lowercase digits per byte, high nibble first: 0xAD becomes "ad". An empty span gives
// an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

// Reads 64 hex digits as 32 key bytes in order, each pair parsed by std::stoi in base 16. Callers
// must pass at least 64 digits, or substr or stoi throws.
std::array<std::uint8_t, 32> key_of(std::string_view hex_key) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 32; ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex_key.substr(2 * i, 2)), nullptr, 16));
  return key;
}

// Fills 16 words per block from chacha20_blocks, with 0 as the third argument. It then writes each
// word lowest byte first, so the hex matches the byte order of the published vectors. For example,
// a word 0x04030201 becomes "01020304".
std::string keystream(std::string_view hex_key, std::uint64_t nonce, std::size_t blocks) {
  std::vector<std::uint32_t> words(16 * blocks);
  chacha20_blocks(key_of(hex_key), nonce, 0, words);
  std::vector<std::uint8_t> bytes;
  for (auto word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  return hex(bytes);
}

// The test vectors published for ChaCha20 with a 64-bit nonce (draft-agl-tls-chacha20poly1305, whose
// all-zero case is also the first vector of RFC 7539 A.1). The nonce is read as the eight bytes in
// order, the first in the lowest bits.
TEST(ChaCha20, MatchesThePublishedKeystreams) {
  // Sixty-four zero digits make a key of 32 zero bytes; the first case asks for two blocks so that
  // the step to the second block is checked too.
  const std::string zero(64, '0');
  EXPECT_EQ(keystream(zero, 0, 2),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f4"
            "1518a11cc387b669b2ee6586"
            "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28"
            "510afb45ace10a1f4b794d6f");
  // Sixty-three zeros then "1" make the last key byte 0x01 and leave every other byte zero.
  EXPECT_EQ(keystream(std::string(63, '0') + "1", 0, 1),
            "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1"
            "c43fea817e9ad275ae546963");
  // Because the nonce's first byte sits in the lowest bits, this value sets only the eighth nonce
  // byte to 1.
  EXPECT_EQ(keystream(zero, 0x0100000000000000ull, 1),
            "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031e85a050278a7084527214f73efc7fa5b5277062e"
            "b7a0433e445f41e31afab757");
  // The key bytes run 00 to 1f and the nonce value puts bytes 00 to 07 in order. Four blocks check
  // that each block continues from the one before.
  EXPECT_EQ(keystream("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0x0706050403020100ull, 4),
            "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c134a4547b733b46413042c9440049176905d3be59"
            "ea1c53f15916155c2be8241a38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd9a5acb1cc118be56"
            "3eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c79db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576"
            "fe064025d3ce042c566ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d70eaf46f76dad3979e5c5360c3317166a"
            "1c894c94a371876a94df7628fe4eaaf2ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9");
}

// fill hands out the stream one 32-bit word at a time. A request of three bytes consumes a whole
// word, and the word's unused byte is lost rather than saved for the next call.
TEST(RandomSource, HandsOutWholeWordsAndSkipsTheRestOfAPartialOne) {
  auto source = seed_random_source(std::string(64, '0'));
  ASSERT_TRUE(source) << source.error();
  std::vector<std::uint8_t> three(3), again(3), rest(300);
  source->fill(three);
  source->fill(again);
  EXPECT_EQ(hex(three), "76b8e0");  // keystream bytes 1 to 3; byte 4 (ad) is skipped
  EXPECT_EQ(hex(again), "a0f13d");  // bytes 5 to 7
  // 300 more bytes cross into the second buffer of four blocks: they start at byte 9 of the stream.
  source->fill(rest);
  // The two earlier calls used two words, 8 bytes, so rest starts at the ninth stream byte.
  EXPECT_EQ(hex(std::span(rest).first(4)), "405d6ae5");
  // Offset 248 in rest is 8 + 248 = 256 bytes into the stream, four 64-byte blocks. That is the
  // first byte the refilled buffer gives, so the stream continues across the refill instead of
  // restarting.
  EXPECT_EQ(hex(std::span(rest).subspan(248, 8)), "e5a688742b47c5ad");  // stream bytes 256 to 263
}

TEST(RandomSource, SeedsAreExactlySixtyFourHexDigits) {
  // A wrong length is reported before any digit is checked, both one short and one over.
  EXPECT_EQ(seed_random_source(std::string(63, 'a')).error(), "the random seed is not 32 bytes of hex");
  EXPECT_EQ(seed_random_source(std::string(65, 'a')).error(), "the random seed is not 32 bytes of hex");
  EXPECT_EQ(seed_random_source("zz" + std::string(62, '0')).error(), "the random seed is not hex");
  // A plus sign is refused even though sign-tolerant parsers such as std::stoi would accept it.
  EXPECT_EQ(seed_random_source(std::string(62, '0') + "+1").error(), "the random seed is not hex");
  // Upper- and lowercase hex digits are both accepted.
  EXPECT_TRUE(seed_random_source(std::string(32, 'A') + std::string(32, 'f')));
  // With no seed each source draws its own key, so 32 bytes from two sources should differ.
  auto a = seed_random_source(std::nullopt), b = seed_random_source(std::nullopt);
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> x(32), y(32);
  a->fill(x);
  b->fill(y);
  EXPECT_NE(x, y);  // the operating system's randomness, not a fixed key
}

TEST(Utf8, LenientDecodingReplacesEachMaximalIllFormedSubsequence) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\xC3\x28", fffd + "("},
      {"a\xF0\x9F\x98", "a" + fffd},                    // a cut-off four-byte sequence is one replacement
      {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate half is not UTF-8
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xFF", fffd},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte order mark is kept
      {"\xF0\x9F\x98\x80 ok \xC3\xA9", "\xF0\x9F\x98\x80 ok \xC3\xA9"},
      {"", ""},
  };
  // Lenient decoding leaves its input unchanged exactly when the input is well formed. So strict
  // decoding must succeed just for the cases whose expected text equals their bytes, the empty
  // case included.
  for (const auto& c : cases) {
    EXPECT_EQ(codec::decode_utf8_lenient(bytes_of(c.bytes)), c.expected) << hex(bytes_of(c.bytes));
    const bool well_formed = c.bytes == c.expected;
    EXPECT_EQ(codec::decode_utf8_strict(bytes_of(c.bytes)).has_value(), well_formed) << hex(bytes_of(c.bytes));
  }
}

// Three bytes give four symbols with no padding; one byte gives two symbols and "=="; two bytes
// give three symbols and "=".
TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(codec::encode_base64(bytes_of("abc")), "YWJj");
  EXPECT_EQ(codec::encode_base64(std::vector<std::uint8_t>{0xFF}), "/w==");
  EXPECT_EQ(codec::encode_base64(bytes_of("ab")), "YWI=");
  EXPECT_EQ(codec::encode_base64(bytes_of("")), "");
  // 0xFB 0xFF uses both the 62nd and 63rd symbols, which pins the standard alphabet of '+' and '/'
  // rather than a URL-safe one.
  EXPECT_EQ(codec::encode_base64(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, DecodesStrictlyWithOptionalPadding) {
  for (const char* text : {"YQ==", "YQ=", "YQ"}) {
    auto decoded = codec::decode_base64(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of("a")) << text;
  }
  EXPECT_EQ(*codec::decode_base64("YWJj"), bytes_of("abc"));
  EXPECT_EQ(*codec::decode_base64("YWI"), bytes_of("ab"));
  EXPECT_EQ(*codec::decode_base64(""), bytes_of(""));
  EXPECT_EQ(*codec::decode_base64("+/8="), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  // These fail in turn for: leftover bits, a space, a lone symbol, padding after a full group, too
  // much padding, a bare "=", a symbol after padding, a URL-safe '-', a trailing newline, and
  // padding after one symbol.
  for (const char* text : {"YR==", "Y Q==", "Y", "YWJj=", "YQ===", "=", "YQ=a", "YW-j", "YWJ\n", "Y===="}) {
    EXPECT_FALSE(codec::decode_base64(text)) << text;
  }
  EXPECT_EQ(codec::decode_base64("Y Q==").error(), "the symbol byte 0x20 at offset 1 is not of the alphabet");
  // 'Y' is 24 and 'R' is 17. The byte takes Y's six bits and R's top two, which leaves R's low
  // four bits 0001 unused and nonzero. 'Q', which is 16, leaves 0000 and is accepted.
  EXPECT_EQ(codec::decode_base64("YR==").error(), "the last symbol 'R' at offset 1 has bits that no byte uses");
}

// The natives bound into a real engine, called as the glue calls them.
class Natives : public ::testing::Test {
 protected:
  // Each test gets a fresh engine. The outbox appends to sent_ so that sends can be inspected, and
  // an ASSERT failing here stops the test before it runs.
  void SetUp() override {
    auto made = engine::Engine::create();
    ASSERT_TRUE(made) << made.error();
    engine_ = std::move(*made);
    state_.outbox = [this](std::string text) { sent_.push_back(std::move(text)); };
    auto bound = bind_natives(engine_->context(), state_);
    ASSERT_TRUE(bound) << bound.error();
  }
  // Ends the engine while state_ and sent_, which its natives were bound to, still exist.
  void TearDown() override { engine_.reset(); }

  // The script's value as text: a string as itself, anything else as JSON; a throw as "throws <name>: <message>".
  std::string run(const std::string& script) {
    JSContext* context = engine_->context();
    // The try/catch turns a JavaScript throw into text. A Uint8Array is made a plain array first,
    // because JSON.stringify writes a typed array as an object keyed by index.
    const std::string wrapped = "(() => { try { const v = (" + script +
                                "); return typeof v === 'string' ? v : JSON.stringify(v instanceof Uint8Array ? "
                                "Array.from(v) : v) } catch (e) { return 'throws ' + e.name + ': ' + e.message } })()";
    engine::Value value(context, JS_Eval(context, wrapped.data(), wrapped.size(), "<test>", JS_EVAL_TYPE_GLOBAL));
    // Runtime throws are already caught, so this happens only when the wrapped script fails to
    // evaluate at all, such as on a syntax error.
    if (value.is_exception()) return "exception";
    return engine::to_string(context, value.get()).value_or("?");
  }

  // The natives write into this state: sends through its outbox, dirty ids, change flags, timers,
  // the start time and the random source.
  NativeState state_;
  std::unique_ptr<engine::Engine> engine_;
  std::vector<std::string> sent_;
};

TEST_F(Natives, AreOrdinaryGlobalPropertiesTheGlueCanDelete) {
  // Exactly the natives the glue's contract names are bound.
  std::vector<std::string> names(std::begin(native_names::all), std::end(native_names::all));
  std::ranges::sort(names);
  std::string expected;
  for (const auto& name : names) expected += (expected.empty() ? "" : ",") + name;
  EXPECT_EQ(run("Object.keys(globalThis).filter(k => k.startsWith('__')).sort().join()"), expected);
  // delete yields false for a non-configurable property and gives "false". Only a successful
  // delete reaches typeof.
  EXPECT_EQ(run("delete globalThis.__send && typeof __send"), "undefined");
}

TEST_F(Natives, SendPassesOneJsonValueOnUnchangedAndDropsTheRest) {
  // The three rejected messages are each reported on stderr, which is captured for the comparison
  // below.
  testing::internal::CaptureStderr();
  // Whitespace around a single JSON value is allowed and forwarded as is. Trailing text, a cut-off
  // value and an empty string are dropped.
  run("__send('  {\"a\":1}\\n')");
  run("__send('{\"a\":1} x')");
  run("__send('{\"a\":')");
  run("__send('')");
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "  {\"a\":1}\n");
  const std::string line = "a plugin runtime made a message that is not JSON; it was dropped\n";
  EXPECT_EQ(stderr_text, line + line + line);
  EXPECT_EQ(run("__send({})"), "throws TypeError: json must be a string");
  // A hundred thousand nested brackets are dropped without a throw, since the call returns
  // undefined. Its stderr line is not captured.
  EXPECT_EQ(run("__send(String(new Array(100000).fill('[').join('')))"), "undefined");  // too deep: dropped
}

TEST_F(Natives, MarkDirtyTurnsNumbersIntoIds) {
  // 3.9 truncates to 3; -1 and NaN become 0; 1e300 clamps to UINT64_MAX. The set merges the two
  // 3s.
  run("__mark_dirty(3.9), __mark_dirty(3), __mark_dirty(-1), __mark_dirty(NaN), __mark_dirty(1e300)");
  EXPECT_EQ(state_.dirty, (std::set<std::uint64_t>{0, 3, UINT64_MAX}));
  EXPECT_EQ(run("__mark_dirty('4')"), "throws TypeError: viewId must be a number");
  // The call that threw added nothing.
  EXPECT_EQ(state_.dirty.size(), 3u);
}

TEST_F(Natives, ChangedSetsOnlyTheFlagNamedExactly) {
  // Names must match exactly: 'Views' differs by case, and unknown names are ignored without a
  // throw.
  run("__changed('Views'), __changed('nothing'), __changed('slash'), __changed('tool_renderers')");
  std::array<bool, kChangeKinds> expected{};
  expected[static_cast<std::size_t>(ChangeKind::slash)] = true;
  expected[static_cast<std::size_t>(ChangeKind::tool_renderers)] = true;
  EXPECT_EQ(state_.changed, expected);
  EXPECT_EQ(run("__changed(1)"), "throws TypeError: kind must be a string");
}

TEST_F(Natives, TimerSetKeepsTheLastDeadlineAndClampsTheDelay) {
  const auto before = std::chrono::steady_clock::now();
  // Timer 1 keeps its later 100 ms arming. -5 clamps to an immediate deadline, Infinity to a
  // finite one, and timer 4 is armed and then cleared.
  run("__timer_set(1, 60000), __timer_set(1, 100), __timer_set(2, -5), __timer_set(3, Infinity), __timer_set(4, 0)");
  // Clearing an id that was never armed is not an error.
  run("__timer_clear(4), __timer_clear(99)");
  const auto after = std::chrono::steady_clock::now();
  auto due = state_.timers.take_due(after);
  EXPECT_EQ(due, (std::vector<std::uint64_t>{2}));
  auto first = state_.timers.first_deadline();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before + std::chrono::milliseconds(100));
  EXPECT_LE(*first, after + std::chrono::milliseconds(100));
  // Twenty-four times 366 times 32 hours is more than 32 years. So the deadline clamped from
  // Infinity is within that, and the timers come out in deadline order, 1 then 3.
  EXPECT_EQ(state_.timers.take_due(after + std::chrono::hours(24 * 366 * 32)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_TRUE(state_.timers.empty());
  EXPECT_EQ(run("__timer_set(1, '5')"), "throws TypeError: ms must be a number");
}

TEST(TimerTable, FiresInDeadlineOrderAndEqualDeadlinesBySmallerIdFirst) {
  using std::chrono::milliseconds;
  TimerTable table;
  const auto at = std::chrono::steady_clock::now();
  for (std::uint64_t id : {7, 3, 5}) table.arm(id, at);
  table.arm(1, at + std::chrono::seconds(1));
  EXPECT_EQ(table.take_due(at), (std::vector<std::uint64_t>{3, 5, 7}));
  EXPECT_EQ(table.first_deadline(), at + std::chrono::seconds(1));

  // Armed latest-first: the deadlines decide, and arming again moves a timer.
  table.arm(7, at + milliseconds(2));
  table.arm(3, at + milliseconds(1));
  table.arm(5, at);
  table.arm(1, at + milliseconds(1));
  // 5 is due at +0 ms, 1 and 3 tie at +1 ms with the smaller id first, and 7 is due at +2 ms.
  // Timer 1 was moved from +1 s to +1 ms.
  EXPECT_EQ(table.take_due(at + milliseconds(2)), (std::vector<std::uint64_t>{5, 1, 3, 7}));
  EXPECT_TRUE(table.empty());
}

TEST_F(Natives, NowCountsFractionalMillisecondsFromTheStart) {
  // __now measures from state_.start, set here just before the first call.
  state_.start = std::chrono::steady_clock::now();
  const double first = std::stod(run("__now()"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const double second = std::stod(run("__now()"));
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 100);
  EXPECT_GE(second - first, 3);
  // With sub-millisecond readings, two calls are very unlikely both to land on whole milliseconds.
  EXPECT_EQ(run("Number.isInteger(__now()) && Number.isInteger(__now())"), "false");
}

TEST_F(Natives, TextCodecsConvertExactly) {
  // The JavaScript surrogate pair for U+1F600 becomes one four-byte sequence, not two encoded
  // halves.
  EXPECT_EQ(run("__utf8_encode('h\\u00e9\\u{1F600}')"), "[104,195,169,240,159,152,128]");
  EXPECT_EQ(run("__utf8_decode(new Uint8Array([0xC3, 0x28]), false)"), "\xEF\xBF\xBD(");
  EXPECT_EQ(run("__utf8_decode(new Uint8Array([0xC3, 0x28]), true)"),
            "throws TypeError: The encoded data was not valid UTF-8");
  // The byte order mark is kept as one UTF-16 unit beside 'a', so the length is 2.
  EXPECT_EQ(run("__utf8_decode(new Uint8Array([0xEF, 0xBB, 0xBF, 0x61]), true).length"), "2");
  EXPECT_EQ(run("__utf8_decode(new Uint8Array([1, 0x68, 0x69, 2]).subarray(1, 3), true)"), "hi");  // the view only
  EXPECT_EQ(run("__b64_encode(new Uint8Array([97, 98, 99]))"), "YWJj");
  EXPECT_EQ(run("__b64_encode(new Uint8Array([255]))"), "/w==");
  EXPECT_EQ(run("__b64_decode('YQ')"), "[97]");
  EXPECT_EQ(run("__b64_decode('Y Q==')"),
            "throws TypeError: not base64: the symbol byte 0x20 at offset 1 is not of the alphabet");
  // The decode throws, so .constructor.name is never reached.
  EXPECT_EQ(run("__b64_decode('YR==').constructor.name"),
            "throws TypeError: not base64: the last symbol 'R' at offset 1 has bits that no byte uses");
}

TEST_F(Natives, ConversionsAcceptOnlyTheirOneType) {
  // A Uint8ClampedArray has the same element size but is still refused, and fatal is not coerced
  // from 0.
  EXPECT_EQ(run("__utf8_decode(new Uint8ClampedArray(1), false)"), "throws TypeError: data must be a Uint8Array");
  EXPECT_EQ(run("__utf8_decode(new ArrayBuffer(1), false)"), "throws TypeError: data must be a Uint8Array");
  EXPECT_EQ(run("__utf8_decode(new Uint8Array(1), 0)"), "throws TypeError: fatal must be a boolean");
  EXPECT_EQ(run("__b64_encode([1])"), "throws TypeError: data must be a Uint8Array");
  EXPECT_EQ(run("__utf8_encode(1)"), "throws TypeError: text must be a string");
  EXPECT_EQ(run("__random_bytes('1')"), "throws TypeError: n must be a number");
  // Of several wrong arguments, the first is the one named.
  EXPECT_EQ(run("__utf8_decode(1, 0)"), "throws TypeError: data must be a Uint8Array");
  EXPECT_EQ(run("__intl_date_format('en', 1, 2, 'x', 0, 0, false)"), "throws TypeError: timeZone must be a string");
}

// The Intl natives trust the glue for meaning, not for safety: wrong types, enum numbers out of range and
// lone surrogates give an error or a clamped value, never a crash.
TEST_F(Natives, IntlNativesRefuseOrClampWhatTheGlueNeverSends) {
  EXPECT_EQ(run("__intl_segment('en', NaN, 'ab')"), "throws TypeError: granularity must be a small integer");
  EXPECT_EQ(run("__intl_segment('en', 1e300, 'ab')"), "throws TypeError: granularity must be a small integer");
  // A finite granularity outside the known range is clamped and still gives a result. NaN and
  // 1e300 are refused above.
  EXPECT_EQ(run("__intl_segment('en', 9, 'a b. c')"), "[6,100]");
  // A lone surrogate in the text is segmented without failing.
  EXPECT_EQ(run("__intl_segment('en', 0, 'a\\uD800b')"), "[1,0,2,0,3,0]");
  EXPECT_EQ(run("__intl_list('en', 0, 0, 'ab')"), "throws TypeError: items must be an array");
  EXPECT_EQ(run("__intl_list('en', 0, 0, ['a', 1])"), "throws TypeError: an item must be a string");
  // Out-of-range enum numbers are clamped, not refused.
  EXPECT_EQ(run("__intl_list('en', 99, -5, ['a', 'b'])[0]"), "a, b");
  EXPECT_EQ(run("__intl_relative_time('en', 7, true, 1, 1000)[0]"), "in 1 Sa");
  EXPECT_EQ(run("__intl_date_format('en', 'UTC', '', 200, -9, 0, false)"), "1/1/70");
  EXPECT_EQ(run("__intl_number_format('en', 'not a skeleton', 1, false)"),
            "throws RangeError: ICU cannot format numbers as not a skeleton");
  EXPECT_EQ(run("__intl_compare('en', 'a', 2)"), "throws TypeError: b must be a string");
  // An unknown key gives null rather than a throw.
  EXPECT_EQ(run("__intl_values('fruit')"), "null");
}

TEST_F(Natives, RandomBytesNeedASourceAndAreCutToSixtyFourKiB) {
  // No source is set until the next line, so the call throws.
  EXPECT_EQ(run("__random_bytes(4)"), "throws InternalError: crypto has no random source");
  state_.random = *seed_random_source(std::string(64, '0'));
  // The source seeded with zero digits gives the same first bytes as the ChaCha20 keystream for
  // that key.
  EXPECT_EQ(run("__random_bytes(8)"), "[118,184,224,173,160,241,61,144]");  // 76 b8 e0 ad a0 f1 3d 90
  // The count is capped at 65536 bytes. 0, a negative count and NaN give no bytes, and 2.9
  // truncates to 2.
  EXPECT_EQ(run("__random_bytes(100000).length"), "65536");
  EXPECT_EQ(run("__random_bytes(0).length"), "0");
  EXPECT_EQ(run("__random_bytes(-3).length"), "0");
  EXPECT_EQ(run("__random_bytes(NaN).length"), "0");
  EXPECT_EQ(run("__random_bytes(2.9).length"), "2");
}

}  // namespace
}  // namespace tandril
