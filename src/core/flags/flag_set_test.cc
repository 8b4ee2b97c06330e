/*
 * Pins the flag set's behaviour through its public interface: the usage layout, the accepted value
 * forms, the errors with their output, and the refused definitions. The tables pair arguments with
 * the values and leftovers, or the message and exit code, that must come out. Each row gets a
 * fresh set, since values and the record of given flags live in it and would carry over.
 */
#include "core/flags/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorv::flags {
namespace {

std::vector<std::string> Args(std::initializer_list<const char*> a) { return {a.begin(), a.end()}; }

TEST(FlagSetTest, DefaultsInGoLayout) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  // Defined out of lexical order, while the expected text is sorted: b, c, name, on, quoted, x.
  ASSERT_TRUE(fs.Bool("x", false, "a switch").has_value());
  ASSERT_TRUE(fs.String("name", "gopher", "a name").has_value());
  // The newline at the end must show up as an escape inside the quoted default, not as a line
  // break.
  ASSERT_TRUE(fs.String("quoted", "say \"hi\"\n", "escaped default").has_value());
  ASSERT_TRUE(fs.String("c", "", "a `file` to read").has_value());
  ASSERT_TRUE(fs.Bool("on", true, "first line\nsecond line").has_value());
  // Without a closing back quote nothing is named, so the kind's name "string" is shown.
  ASSERT_TRUE(fs.String("b", "", "only one ` back quote").has_value());
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -b string\n"
            "    \tonly one ` back quote\n"
            "  -c file\n"
            "    \ta file to read\n"
            "  -name string\n"
            "    \ta name (default \"gopher\")\n"
            "  -on\n"
            "    \tfirst line\n"
            "    \tsecond line (default true)\n"
            "  -quoted string\n"
            "    \tescaped default (default \"say \\\"hi\\\"\\n\")\n"
            "  -x\ta switch\n");

  std::ostringstream anon_out;
  // An empty name shortens the heading, and a set without flags prints nothing after it.
  FlagSet anon("", anon_out);
  anon.Usage();
  EXPECT_EQ(anon_out.str(), "Usage:\n");
}

TEST(FlagSetTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool v;
    std::vector<std::string> rest;
  };
  // A flag that is not given keeps its default, "" or false. With a repeated switch the last one
  // wins: "-v=false -v" ends true and "-v -v=0" ends false. "--" is missing from the leftovers,
  // whereas a lone "-" is kept there along with what follows.
  const Case cases[] = {
      {Args({"-s", "a.yaml"}), "a.yaml", false, {}},
      {Args({"-s=a.yaml"}), "a.yaml", false, {}},
      {Args({"--s", "a.yaml", "--v"}), "a.yaml", true, {}},
      {Args({"-s="}), "", false, {}},
      {Args({"-s=a=b"}), "a=b", false, {}},
      {Args({"-s", "-v"}), "-v", false, {}},  // a value may look like a flag
      {Args({"-v=false", "-v"}), "", true, {}},
      {Args({"-v", "-v=0"}), "", false, {}},
      {Args({"-v", "false"}), "", true, {"false"}},  // a switch takes no separate value
      {Args({"run", "-v"}), "", false, {"run", "-v"}},
      {Args({"-v", "--", "-s", "x"}), "", true, {"-s", "x"}},
      {Args({"-", "-v"}), "", false, {"-", "-v"}},
      {Args({}), "", false, {}},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("prog", out);
    // The outer * unwraps the Result; what remains points at the live value, so reading it after
    // Parse gives the parsed text.
    const std::string* s = *fs.String("s", "", "text");
    const bool* v = *fs.Bool("v", false, "switch");
    ASSERT_TRUE(fs.Parse(c.args).has_value()) << out.str();
    EXPECT_EQ(*s, c.s);
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(std::vector<std::string>(fs.Args().begin(), fs.Args().end()), c.rest);
    // A successful parse must write nothing.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSetTest, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: a help request
    int exit_code;
  };
  // The message shows one dash and no value even for "--x=1", since it is built from the bare
  // name. In the last row parsing stops at -h, so the undefined -x behind it is never reported.
  const Case cases[] = {
      {Args({"-x"}), "flag provided but not defined: -x", 2},
      {Args({"--x=1"}), "flag provided but not defined: -x", 2},
      {Args({"-s"}), "flag needs an argument: -s", 2},
      {Args({"-v=maybe"}), "invalid boolean value \"maybe\" for -v: parse error", 2},
      {Args({"-v="}), "invalid boolean value \"\" for -v: parse error", 2},
      {Args({"---v"}), "bad flag syntax: ---v", 2},
      {Args({"-=v"}), "bad flag syntax: -=v", 2},
      {Args({"-h"}), "", 0},
      {Args({"-help"}), "", 0},
      {Args({"--help"}), "", 0},
      {Args({"-v", "-h", "-x"}), "", 0},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("prog", out);
    ASSERT_TRUE(fs.String("s", "", "text").has_value());
    ASSERT_TRUE(fs.Bool("v", false, "switch").has_value());
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.args[0];
    EXPECT_EQ(ExitCodeFor(r.error()), c.exit_code) << c.args[0];
    // -s carries the kind's name and so wraps, while "  -v" is 4 characters wide and keeps its
    // text on the line.
    const std::string usage = "Usage of prog:\n  -s string\n    \ttext\n  -v\tswitch\n";
    if (c.message.empty()) {
      EXPECT_TRUE(errors::Is(r.error(), ErrHelp()));
      // A help request prints the usage alone, with no message line before it.
      EXPECT_EQ(out.str(), usage);
    } else {
      EXPECT_EQ(r.error().Message(), c.message);
      EXPECT_EQ(out.str(), c.message + "\n" + usage);
    }
  }
}

TEST(FlagSetTest, HelpCanBeAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  // The lookup finds this flag before the built-in help handling is tried, so -h sets it and Parse
  // succeeds.
  const bool* h = *fs.Bool("h", false, "mine");
  ASSERT_TRUE(fs.Parse(Args({"-h"})).has_value());
  EXPECT_TRUE(*h);
  EXPECT_TRUE(fs.IsSet("h"));
  EXPECT_FALSE(fs.IsSet("help"));
}

TEST(FlagSetTest, BadDefinitionsAreRefused) {
  std::ostringstream out;
  FlagSet fs("prog", out);
  ASSERT_TRUE(fs.String("f", "", "file").has_value());
  // All kinds share one set of names, so a switch cannot reuse the name of a string flag.
  auto dup = fs.Bool("f", false, "again");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "prog flag redefined: f");
  EXPECT_EQ(fs.Bool("-g", false, "").error().Message(), "flag \"-g\" begins with -");
  EXPECT_EQ(fs.Bool("a=b", false, "").error().Message(), "flag \"a=b\" contains =");
  EXPECT_FALSE(fs.Bool("", false, "").has_value());
  EXPECT_EQ(fs.Lookup("f")->usage, "file");  // the first definition stands
}

}  // namespace
}  // namespace quorv::flags
