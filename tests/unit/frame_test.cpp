// Framing and the classification of incoming payloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include "frame.hpp"

using namespace tandril;

namespace {

// Every test goes through this wrapper, so each result is a ToHelper variant that the tests
// inspect as a MessageFrame, a Control or a BadFrame.
ToHelper classify(std::string text) { return parse_to_helper(text); }

// Gives the placeholder "<not bad>" for any other alternative, so a reason comparison fails with a
// readable value instead of dereferencing null, and assertions can stream it as context.
std::string bad_reason(const ToHelper& result) {
  auto* bad = std::get_if<BadFrame>(&result);
  return bad ? bad->reason : "<not bad>";
}

// On a non-control result this records a non-fatal failure and returns a static Shutdown; the
// static keeps the returned reference valid, and a following std::get for another alternative
// throws, which gtest reports as a failure.
const Control& as_control(const ToHelper& result) {
  static const Control none = control::Shutdown{};
  auto* control = std::get_if<Control>(&result);
  EXPECT_NE(control, nullptr) << bad_reason(result);
  return control ? *control : none;
}

// The closing brace is left off so a test can append "}" or further keys; it carries only the keys
// a load requires, with viewBase 7.
constexpr const char* kMinimalLoad =
    R"({"control":"load","plugin":"p","id":"i","entry":"main.js","files":{"main.js":"x"},"viewBase":7)";

}  // namespace

TEST(Frame, MessageKeepsItsExactText) {
  // A frame with "control":null plus plugin and message is classified as a message, and its
  // message text is kept byte for byte, spaces and newline included, rather than re-serialized.
  auto result = classify(R"({"control":null,"plugin":"p","message":{ "a" : 1,
 "b":[1, 2] }})");
  auto* message = std::get_if<MessageFrame>(&result);
  ASSERT_NE(message, nullptr) << bad_reason(result);
  EXPECT_EQ(message->plugin, "p");
  EXPECT_EQ(message->text, "{ \"a\" : 1,\n \"b\":[1, 2] }");

  // A scalar message keeps its escapes as written, while the spaces after it, outside the value,
  // are not part of the text.
  auto scalar = classify(R"({"plugin":"p","message":"x\"y"  })");
  ASSERT_TRUE(std::holds_alternative<MessageFrame>(scalar));
  EXPECT_EQ(std::get<MessageFrame>(scalar).text, R"("x\"y")");
}

TEST(Frame, RefusalsSayWhy) {
  struct Case {
    const char* payload;
    const char* reason;
  };
  // Reasons carry one of three prefixes: unreadable JSON or wrong field types, a valid object with
  // neither a control nor a plugin-and-message shape, and errors inside a control frame. A
  // duplicate key is refused at any level, and viewBase refuses -1, 1.5 and 1e2 alike.
  const Case cases[] = {
      {"", "a frame that cannot be read: Empty: no JSON found"},
      {R"({"plugin":"p"})", "a frame of unknown shape"},
      {R"({"message":1})", "a frame of unknown shape"},
      {"{}", "a frame of unknown shape"},
      {"[1]", "a frame that cannot be read: the frame is not a JSON object"},
      {R"({"plugin":"p","message":1} x)",
       "a frame that cannot be read: The JSON document has an improper structure: missing or superfluous commas, "
       "braces, missing keys, etc."},
      {"{\"plugin\":\"p\",\"message\":\"\xff\"}", "a frame that cannot be read: The input is not valid UTF-8"},
      {R"({"plugin":"p","message":"x)", "a frame that cannot be read: A string is opened, but never closed."},
      {"{\"plugin\":\"p\",\"message\":\"\x01\"}",
       "a frame that cannot be read: Within strings, some characters must be escaped, we found unescaped characters"},
      {R"({"plugin":"p","message":tru})",
       "a frame that cannot be read: Problem while parsing an atom starting with the letter 't'"},
      {R"({"plugin":1,"message":1})", "a frame that cannot be read: `plugin` is not a string"},
      {R"({"plugin":"p","message":1,"message":2})", "a frame that cannot be read: the key `message` is given twice"},
      {R"({"control":"app_state"})", "a control frame: missing `state`"},
      {R"({"control":"reboot"})", "a control frame: unknown control `reboot`"},
      {R"({"control":"unload"})", "a control frame: missing `plugin`"},
      {R"({"control":"unload","plugin":"p","reloading":1})", "a control frame: `reloading` is not a boolean"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{}})", "a control frame: missing `viewBase`"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{"a":1},"viewBase":1})",
       "a control frame: the file `a` is not a string"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":-1})",
       "a control frame: `viewBase` is not an unsigned integer"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":1.5})",
       "a control frame: `viewBase` is not an unsigned integer"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":1e2})",
       "a control frame: `viewBase` is not an unsigned integer"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":1,"grants":null})",
       "a control frame: `grants` is not an array of strings"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":1,"limits":{"memoryMb":64}})",
       "a control frame: `limits` is missing `busyMs`"},
      {R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":1,"id":"j"})",
       "a control frame: the key `id` is given twice"},
  };
  // The payload is streamed with the failure so the case that broke can be told apart.
  for (const auto& c : cases) {
    auto reason = bad_reason(classify(c.payload));
    EXPECT_EQ(reason, c.reason) << c.payload;
  }
}

TEST(Frame, TrailingWhitespaceIsAccepted) {
  // Space, newline, tab and carriage return may follow the object, whereas any other trailing byte
  // is a structural error, as in the refusal cases.
  EXPECT_TRUE(std::holds_alternative<MessageFrame>(classify("{\"plugin\":\"p\",\"message\":1} \n\t\r")));
}

TEST(Frame, LoadDefaultsAndValues) {
  // With only the required keys present, limits default to 256 MB and 10000 ms, appState and
  // declared.settings hold the JSON text "null", and seed and declared.commands stay empty.
  auto minimal = std::get<control::Load>(as_control(classify(std::string(kMinimalLoad) + "}"))).spec;
  EXPECT_EQ(minimal.plugin, "p");
  EXPECT_EQ(minimal.viewBase, 7u);
  EXPECT_EQ(minimal.limits.memoryMb, 256u);
  EXPECT_EQ(minimal.limits.busyMs, 10000u);
  EXPECT_EQ(minimal.appState, "null");
  EXPECT_FALSE(minimal.seed);
  EXPECT_FALSE(minimal.declared.commands);
  EXPECT_EQ(minimal.declared.settings, "null");

  // A repeated key inside files keeps the later value "2" instead of being refused, viewBase takes
  // the largest 64-bit unsigned value, and the unknown key "extra" is ignored.
  auto full = std::get<control::Load>(
                  as_control(classify(
                      R"({"control":"load","plugin":"p","id":"i","entry":"main.js",)"
                      R"("files":{"a.js":"1","a.js":"2"},"viewBase":18446744073709551615,"grants":["fs.read:/x","net"],
          "limits":{"memoryMb":64,"busyMs":5},"appState":{"k":[1,2]},"seed":null,"dataDir":"/d",
          "declared":{"commands":["c"],"settings":{"s":true},"settingsView":null},"extra":[1]})")))
                  .spec;
  EXPECT_EQ(full.files.at("a.js"), "2");
  EXPECT_EQ(full.viewBase, 18446744073709551615u);
  EXPECT_EQ(full.grants, (std::vector<std::string>{"fs.read:/x", "net"}));
  EXPECT_EQ(full.limits.memoryMb, 64u);
  EXPECT_EQ(full.appState, R"({"k":[1,2]})");
  EXPECT_EQ(full.dataDir, "/d");
  EXPECT_EQ(full.declared.commands, (std::vector<std::string>{"c"}));
  EXPECT_EQ(full.declared.settings, R"({"s":true})");
  EXPECT_FALSE(full.declared.settingsView);
}

TEST(Frame, ControlVariants) {
  // reloading defaults to false when absent, and a null state is kept as the text "null".
  auto unload = std::get<control::Unload>(as_control(classify(R"({"control":"unload","plugin":"p"})")));
  EXPECT_EQ(unload.plugin, "p");
  EXPECT_FALSE(unload.reloading);
  auto state = std::get<control::AppState>(as_control(classify(R"({"control":"app_state","state":null})")));
  EXPECT_EQ(state.state, "null");
  // Once "control" names shutdown, the extra plugin and message keys are ignored rather than
  // making the frame a message or an error.
  EXPECT_TRUE(std::holds_alternative<control::Shutdown>(
      as_control(classify(R"({"control":"shutdown","plugin":"x","message":1})"))));
}

TEST(Frame, OutgoingPayloadsAreCompactAndOrdered) {
  // Fields come out in a fixed order with no spaces. A missing error becomes null, a quote and a
  // newline are escaped, and the message text is spliced in raw while the non-ASCII plugin name
  // stays as UTF-8.
  EXPECT_EQ(hello_frame({false, "windows", "0.1.3"}),
            R"({"hello":{"sandboxed":false,"platform":"windows","version":"0.1.3"}})");
  EXPECT_EQ(loaded_frame("p", std::nullopt), R"({"loaded":"p","error":null})");
  EXPECT_EQ(loaded_frame("p", "bad \"x\"\n"), R"({"loaded":"p","error":"bad \"x\"\n"})");
  EXPECT_EQ(stopped_frame("p", StopReason::busy, "m"), R"({"stopped":"p","reason":"busy","message":"m"})");
  EXPECT_EQ(message_frame("p\u00e9", "{ \"a\": 1 }"), "{\"plugin\":\"p\u00e9\",\"message\":{ \"a\": 1 }}");
}

TEST(Frame, ReadingFramesAndTheLimit) {
  // The writer runs on its own thread so that a payload larger than the pipe buffer cannot block
  // against a reader that has not started yet. Reading stops at the first error or EndOfInput, so
  // the last element is always one of those two.
  auto read_bytes = [](const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      (void)!write(fds[1], bytes.data(), bytes.size());
      close(fds[1]);
    });
    std::vector<ReadResult> results;
    while (true) {
      results.push_back(read_frame(fds[0]));
      if (!results.back() || std::holds_alternative<EndOfInput>(*results.back())) break;
    }
    writer.join();
    close(fds[0]);
    return results;
  };
  // Two frames give three results, the third being EndOfInput, and the empty payload is a valid
  // frame of its own.
  auto two = read_bytes(*encode_frame("ab") + *encode_frame(""));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(std::get<Payload>(*two[0]), "ab");
  EXPECT_EQ(std::get<Payload>(*two[1]), "");
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(*two[2]));

  // Input that ends two bytes into the four-byte length is an error rather than a clean end of
  // input.
  auto cut = read_bytes(std::string("\x02\x00", 2));
  EXPECT_FALSE(cut.back());

  // The length is read little-endian: 0x04000001 is 67108865, one byte over 64 MiB (67108864).
  auto over = read_bytes(std::string("\x01\x00\x00\x04", 4));
  ASSERT_FALSE(over.back());
  // The size is refused from the length alone, before any body is read, since no body bytes follow
  // here.
  EXPECT_EQ(over.back().error(), "a frame of 67108865 bytes is over the 64 MiB limit");

  // The limit is inclusive: kFrameLimit bytes encode, one more is refused, and the encoder gives
  // the same message as the reader.
  EXPECT_TRUE(encode_frame(std::string(kFrameLimit, ' ')));
  auto too_big = encode_frame(std::string(kFrameLimit + 1, ' '));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "a frame of 67108865 bytes is over the 64 MiB limit");
}

// JSON allows numbers of any size; JavaScript writes some that do not fit 64 bits.
TEST(Frame, MessagesWithNumbersOfAnySizeAreRead) {
  // These values overflow int64, uint64 or double (1e400), yet message text is passed through
  // unchanged, so its numbers are never converted.
  for (const char* number : {"100000000000000000000", "-9223372036854775809", "1e400", "18446744073709551616"}) {
    auto result = classify(std::string(R"({"plugin":"p","message":[)") + number + "]}");
    auto* message = std::get_if<MessageFrame>(&result);
    ASSERT_NE(message, nullptr) << number << ": " << bad_reason(result);
    EXPECT_EQ(message->text, std::string("[") + number + "]");
  }
  // A leading zero breaks JSON number grammar, so it is refused even inside a message.
  EXPECT_EQ(bad_reason(classify(R"({"plugin":"p","message":[01]})")),
            "a frame that cannot be read: Problem while parsing a number");
  // 2^64 is one past the largest viewBase accepted in LoadDefaultsAndValues, so control fields
  // stay bound to 64 bits.
  auto load =
      classify(R"({"control":"load","plugin":"p","id":"i","entry":"e","files":{},"viewBase":18446744073709551616})");
  EXPECT_EQ(bad_reason(load), "a control frame: `viewBase` is not an unsigned integer");
}

// The digest reads a request's, notification's or result answer's envelope as JSON.parse and the glue
// would; any other shape is left for the plugin's thread to read whole.
TEST(Frame, RequestsNotificationsAndResultsAreDigested) {
  // With the defaults, an undigested case needs only its text and false.
  struct Case {
    const char* message;
    bool digested;
    const char* method = "";
    MessageDigest::IdKind id_kind = MessageDigest::IdKind::none;
    const char* id = "";
    const char* params = "";
    MessageDigest::Kind kind = MessageDigest::Kind::call;
  };
  using enum MessageDigest::IdKind;
  constexpr auto result = MessageDigest::Kind::result;
  // When a key repeats, the last occurrence wins for method, id and result. A null params or null
  // result yields an empty span, the same as an absent one. Any escape in the method, a key or the
  // id leaves the message undigested.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", true, "initialize", integer, "7"},
      {R"({"id":-12,"method":"a","params":{"x":[1,{"y":2}]}})", true, "a", integer, "-12", R"({"x":[1,{"y":2}]})"},
      {R"({"id":"r1","method":"a/b","params":null})", true, "a/b", string, "r1"},
      {R"({"id":"","method":""})", true, "", string, ""},
      {R"({"method":"host/event","params":[1, 2] })", true, "host/event", none, "", "[1, 2]"},
      {R"({"id":null,"method":"n","params":3})", true, "n", none, "", "3"},
      {R"({"method":"first","id":1,"method":"last","id":"x"})", true, "last", string, "x"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"n":[1]}})", true, "", integer, "1", R"({"n":[1]})", result},
      {R"({"id":"r","result":null})", true, "", string, "r", "", result},
      {R"({"result":2,"id":-3,"result":"x"})", true, "", integer, "-3", R"("x")", result},
      {R"({"id":1,"error":{"code":1,"message":"m"}})", false},  // an error answer
      {R"({"id":1,"result":1,"error":null})", false},
      {R"({"result":1})", false},  // a result without an id
      {R"({"id":null,"result":1})", false},
      {R"({"id":1.5,"result":1})", false},
      {R"({"id":1})", false},                     // neither a method nor a result
      {R"({"id":1,"method":5})", false},          // a method that is not a string
      {R"({"id":1,"method":"a\u0062"})", false},  // an escaped method
      {R"({"id":1,"me\u0074hod":"a"})", false},   // an escaped key
      {R"({"id":"a\"b","method":"a"})", false},   // an escaped id
      {R"({"id":1.0,"method":"a"})", false},      // ids JSON.parse rewrites
      {R"({"id":1e3,"method":"a"})", false},
      {R"({"id":-0,"method":"a"})", false},
      {R"({"id":1234567890123456,"method":"a"})", false},
      {R"({"id":[1],"method":"a"})", false},
      {R"([{"id":1,"method":"a"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case is wrapped into a message frame, and its text must come back exact whether or not
    // it is digested.
    auto result = classify(std::string(R"({"plugin":"p","message":)") + c.message + "}");
    auto* message = std::get_if<MessageFrame>(&result);
    ASSERT_NE(message, nullptr) << bad_reason(result);
    EXPECT_EQ(message->text, c.message);
    // This is an ASSERT so the digest is only dereferenced below when it is present.
    ASSERT_EQ(message->digest.has_value(), c.digested);
    if (!c.digested) continue;
    // Digest fields are offset-and-length spans into message->text, so each expected value is
    // compared as a substring of the kept text.
    auto part = [&](MessageDigest::Span span) { return message->text.substr(span.at, span.size); };
    EXPECT_EQ(part(message->digest->method), c.method);
    EXPECT_EQ(message->digest->id_kind, c.id_kind);
    EXPECT_EQ(part(message->digest->id), c.id);
    EXPECT_EQ(part(message->digest->params), c.params);
    EXPECT_EQ(message->digest->kind, c.kind);
  }
}
