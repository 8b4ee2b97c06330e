/*
 * Compares encoded entries with the exact text expected, for the settings of the encoderConfig
 * section, the kinds of fields, and the JSON and console layouts. The zone is set in each test
 * that prints a time, because times are written in the local zone and the results would otherwise
 * depend on the machine.
 */
#include "core/log/encoder.h"

#include <gtest/gtest.h>

#include "core/log/testing/log_test_util.h"

namespace quorv::log {
namespace {

using testing::At;
using testing::ScopedTimeZone;

// The milliseconds, microseconds and nanoseconds all have different digits (123, 456, 789), so the
// expected text shows where a format cuts off.
constexpr int64_t kT = 1700000000123456789;  // 2023-11-14T22:13:20.123456789Z

// Encodes one fixed entry under the given section, so that two results differ only by the settings
// and the logger name.
std::string EncodeWith(const EncoderConfiguration& section, std::string_view name = "") {
  ScopedTimeZone utc("UTC");
  EncoderConfig cfg = NewEncoderConfig(section);
  Entry entry{Level::kInfo, At(kT), name, "m"};
  // 1500 ms tells the duration encoders apart: 1.5, "1.5s", 1500 and 1500000000.
  const Field fields[] = {Duration("d", std::chrono::milliseconds(1500))};
  std::string out;
  EncodeJSONEntry(cfg, entry, "", {}, fields, out);
  return out;
}

// One row per setting of the encoderConfig section: the word, and the line it gives.
TEST(EncoderConfigTest, SettingsTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*set)(EncoderConfiguration&);
    const char* want;
  };
  // The epoch rows show the precision of a double. Near 1.7e9 neighbouring values lie about 2.4e-7
  // apart, so .123456789 seconds prints as .1234567; near 1.7e12 the gap is about 2.4e-4, and the
  // milliseconds end in .4568. The nanos row is an integer and keeps every digit.
  const Case cases[] = {
      {"defaults", [](EncoderConfiguration&) {},
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"keys",
       [](EncoderConfiguration& c) {
         c.message_key = "message";
         c.level_key = "severity";
         c.time_key = "time";
       },
       R"({"severity":"info","time":"2023-11-14T22:13:20.123456789Z","message":"m","d":1.5})"
       "\n"},
      {"lineEnding", [](EncoderConfiguration& c) { c.line_ending = "\r\n"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\r\n"},
      {"capital", [](EncoderConfiguration& c) { c.level_encoder = "capital"; },
       R"({"level":"INFO","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"capitalColor", [](EncoderConfiguration& c) { c.level_encoder = "capitalColor"; },
       R"({"level":"\u001b[34mINFO\u001b[0m","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"color", [](EncoderConfiguration& c) { c.level_encoder = "color"; },
       R"({"level":"\u001b[34minfo\u001b[0m","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"unknown level word", [](EncoderConfiguration& c) { c.level_encoder = "CAPITAL"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"RFC3339Nano", [](EncoderConfiguration& c) { c.time_encoder = "RFC3339Nano"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      {"rfc3339", [](EncoderConfiguration& c) { c.time_encoder = "rfc3339"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20Z","msg":"m","d":1.5})"
       "\n"},
      {"ISO8601", [](EncoderConfiguration& c) { c.time_encoder = "ISO8601"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123Z","msg":"m","d":1.5})"
       "\n"},
      {"millis", [](EncoderConfiguration& c) { c.time_encoder = "millis"; },
       R"({"level":"info","ts":1700000000123.4568,"msg":"m","d":1.5})"
       "\n"},
      {"nanos", [](EncoderConfiguration& c) { c.time_encoder = "nanos"; },
       R"({"level":"info","ts":1700000000123456789,"msg":"m","d":1.5})"
       "\n"},
      {"epoch", [](EncoderConfiguration& c) { c.time_encoder = "epoch"; },
       R"({"level":"info","ts":1700000000.1234567,"msg":"m","d":1.5})"
       "\n"},
      {"duration string", [](EncoderConfiguration& c) { c.duration_encoder = "string"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":"1.5s"})"
       "\n"},
      {"duration nanos", [](EncoderConfiguration& c) { c.duration_encoder = "nanos"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1500000000})"
       "\n"},
      {"duration ms", [](EncoderConfiguration& c) { c.duration_encoder = "ms"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1500})"
       "\n"},
      {"duration other", [](EncoderConfiguration& c) { c.duration_encoder = "seconds"; },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
      // Callers are never reported, so neither the caller key nor its encoder shows.
      {"caller settings",
       [](EncoderConfiguration& c) {
         c.caller_key = "where";
         c.caller_encoder = "full";
         // These two leave the line alone as well: no function element is written, and
         // NewEncoderConfig does not read the name encoder word.
         c.function_key = "func";
         c.name_encoder = "short";
       },
       R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","msg":"m","d":1.5})"
       "\n"},
  };
  for (const auto& c : cases) {
    // A new section for each row keeps one row's settings out of the next.
    EncoderConfiguration section;
    c.set(section);
    EXPECT_EQ(EncodeWith(section), c.want) << c.name;
  }
}

TEST(EncoderConfigTest, NameKeyShowsOnlyForNamedLoggers) {
  EncoderConfiguration section;
  section.name_key = "component_path";
  EXPECT_EQ(EncodeWith(section, "a.b"),
            R"({"level":"info","ts":"2023-11-14T22:13:20.123456789Z","component_path":"a.b","msg":"m","d":1.5})"
            "\n");
  // With an empty section the defaults of EncoderConfig have to come through unchanged.
  EXPECT_EQ(NewEncoderConfig({}).name_key, "logger");
  EXPECT_EQ(NewEncoderConfig({}).stacktrace_key, "stacktrace");
  EXPECT_EQ(NewEncoderConfig({}).caller_key, "caller");
  EXPECT_EQ(NewEncoderConfig({}).function_key, "");
}

// Pins the order of a full JSON line: level, time, name, message, initial fields, context, entry
// fields in the order given, and the stack last.
TEST(EncoderTest, FieldKindsAndOrder) {
  ScopedTimeZone utc("UTC");
  EncoderConfig cfg;
  std::vector<OwnedField> context = {OwnedField::From(String("component", "scrape")), OwnedField::From(Int("a", 1))};
  const std::vector<std::string> list = {"x", "y\"z"};
  const Error absent;
  // The number is the largest 64-bit unsigned value, which would come out as -1 if it were printed
  // as signed. The empty JSON text has to become null, the absent error must leave no member and
  // no stray comma between "s" and the next key, and the last key checks that keys are escaped
  // like values.
  const Field fields[] = {
      Uint("u", 18446744073709551615ull),
      Float("f", 0.25),
      Bool("b", false),
      JSON("j", R"({"k":[1]})"),
      JSON("empty", ""),
      Strings("s", list),
      Err(absent),
      String("\"key\"", "v"),
  };
  // The line feed in the stack has to appear as \n in the output, so that the entry stays on one
  // line.
  Entry entry{Level::kWarn, At(kT), "svc", "hi \"there\"", "stack\nframes"};
  std::string out;
  EncodeJSONEntry(cfg, entry, R"("init":true)", context, fields, out);
  EXPECT_EQ(out, R"({"level":"warn","ts":"2023-11-14T22:13:20.123456789Z","logger":"svc","msg":"hi \"there\"",)"
                 R"("init":true,"component":"scrape","a":1,"u":18446744073709551615,"f":0.25,"b":false,"j":{"k":[1]},)"
                 R"("empty":null,"s":["x","y\"z"],"\"key\"":"v","stacktrace":"stack\nframes"})"
                 "\n");
}

// A time field is written as the entry's time is, in the JSON and the console layout alike, and keeps its
// nanoseconds.
TEST(EncoderTest, TimeFieldsFollowTheTimeEncoder) {
  // POSIX zone strings count westward, so CET-1 is one hour east of UTC, and 22:13:21Z is written
  // as 23:13:21+01:00.
  ScopedTimeZone zone("CET-1");
  // One second later than the entry itself, so the field's time cannot be confused with the
  // entry's: 21 seconds against 20.
  const Field fields[] = {Time("t", At(kT + 1'000'000'000))};
  struct Case {
    const char* time_encoder;
    const char* want;
  };
  // The empty word leaves the default encoder in place, while "epoch" is unknown and falls back to
  // seconds.
  for (const Case& c : std::vector<Case>{
           {"", R"("t":"2023-11-14T23:13:21.123456789+01:00")"},
           {"rfc3339", R"("t":"2023-11-14T23:13:21+01:00")"},
           {"ISO8601", R"("t":"2023-11-14T23:13:21.123+0100")"},
           {"nanos", R"("t":1700000001123456789)"},
           {"epoch", R"("t":1700000001.1234567)"},
       }) {
    EncoderConfiguration section;
    section.time_encoder = c.time_encoder;
    const EncoderConfig cfg = NewEncoderConfig(section);
    const Entry entry{Level::kWarn, At(kT), "", "m"};
    std::string json, console;
    EncodeJSONEntry(cfg, entry, "", {}, fields, json);
    EncodeConsoleEntry(cfg, entry, "", {}, fields, console);
    // The field is the last member in both layouts, but in JSON it follows the message and so a
    // comma, whereas in the console object it is the only member and follows the brace.
    EXPECT_NE(json.find(std::string(",") + c.want + "}"), std::string::npos) << c.time_encoder << ": " << json;
    EXPECT_NE(console.find(std::string("{") + c.want + "}"), std::string::npos) << c.time_encoder << ": " << console;
  }
}

TEST(EncoderTest, InitialFieldsSortedByName) {
  // Names are ordered by byte value, so "Alpha" comes before "alpha" and both before "zeta". A
  // null value is kept as a member.
  std::map<std::string, nlohmann::json> fields = {{"zeta", 1}, {"Alpha", "x"}, {"alpha", nullptr}};
  EXPECT_EQ(EncodeInitialFields(fields), R"("Alpha":"x","alpha":null,"zeta":1)");
  EXPECT_EQ(EncodeInitialFields({}), "");
}

// Checks the console line with and without its optional parts. Quotes in the message stay bare,
// while those in a field are escaped, because only the fields are JSON.
TEST(EncoderTest, ConsoleLayoutWithEventLogSettings) {
  ScopedTimeZone utc("UTC");
  EncoderConfig cfg = EventLogEncoderConfig();
  std::vector<OwnedField> context = {OwnedField::From(String("component", "x"))};
  const Field fields[] = {Duration("d", std::chrono::milliseconds(1500)), String("q", "a\"b")};
  struct Case {
    Entry entry;
    bool with_context;
    bool with_fields;
    const char* want;
  };
  // The second row has no fields and must end right after the message, with neither a tab nor
  // empty braces. In the third the trace follows the object after a line feed, and the CRLF line
  // ending comes after the trace.
  const Case cases[] = {
      {{Level::kInfo, At(kT), "svc", "hello world"},
       true,
       true,
       "2023-11-14T22:13:20.123Z\tINFO\tsvc\thello world\t{\"component\":\"x\",\"d\":\"1.5s\",\"q\":\"a\\\"b\"}\r\n"},
      {{Level::kError, At(kT), "", "plain \"text\""},
       false,
       false,
       "2023-11-14T22:13:20.123Z\tERROR\tplain \"text\"\r\n"},
      {{Level::kDebug, At(kT), "", "m", "trace"},
       true,
       false,
       "2023-11-14T22:13:20.123Z\tDEBUG\tm\t{\"component\":\"x\"}\ntrace\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Both branches are spelled out as spans because the conditional operator needs one common
    // type.
    EncodeConsoleEntry(cfg, c.entry, "",
                       c.with_context ? std::span<const OwnedField>(context) : std::span<const OwnedField>(),
                       c.with_fields ? std::span<const Field>(fields) : std::span<const Field>(), out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace quorv::log
