/*
 * Checks how a configured rule becomes an engine rule: defaults, action names, exact error texts,
 * and rules built without NewConfig. The table of cases goes through NewConfig, so it covers
 * parsing, regex compilation and validation in one pass, and the expected text belongs to the
 * first check that fails.
 */
#include "scrape/relabel/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::relabel {
namespace {

using labels::Configuration;

// Sets the three members that the cases vary most. A replacement left out stays absent and so
// becomes "$1", which is what lets Rule("lowercase", "t") pass validation.
Configuration Rule(std::optional<std::string> action, std::string target = "",
                   std::optional<std::string> replacement = std::nullopt) {
  Configuration c;
  c.action = std::move(action);
  c.target_label = std::move(target);
  c.replacement = std::move(replacement);
  return c;
}

TEST(RelabelConfigTest, DefaultsOfAnEmptyRecord) {
  Configuration c;
  // The default action is replace, which requires a target, so without this NewConfig would return
  // an error and there would be no defaults to look at.
  c.target_label = "t";
  Result<Config> r = NewConfig(c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->action, Action::kReplace);
  EXPECT_EQ(r->separator, ";");
  EXPECT_EQ(r->regex.String(), "(.*)");
  EXPECT_EQ(r->replacement, "$1");
  EXPECT_EQ(r->modulus, 0u);
  EXPECT_FALSE(r->source_labels.has_value());

  // Explicit empty texts take the defaults too: an empty replacement cannot be expressed.
  c.separator = "";
  c.replacement = "";
  c.regex = "";
  c.action = "";
  // The record still carries target "t" from above, so the empty texts are the only change between
  // the two calls.
  r = NewConfig(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->separator, ";");
  EXPECT_EQ(r->replacement, "$1");
  EXPECT_EQ(r->regex.String(), "(.*)");
  EXPECT_EQ(r->action, Action::kReplace);
}

TEST(RelabelConfigTest, ActionsInAnyCase) {
  for (std::string_view name : {"replace", "keep", "drop", "keepequal", "dropequal", "hashmod", "labelmap", "labeldrop",
                                "labelkeep", "lowercase", "uppercase"}) {
    Result<Action> a = ParseAction(name);
    ASSERT_TRUE(a) << name;
    // The round trip through both functions fails if the name table and the enum ever get out of
    // step for a name listed here.
    EXPECT_EQ(ActionName(*a), name);
  }
  EXPECT_EQ(ParseAction("LabelDrop"), Action::kLabelDrop);
  EXPECT_EQ(ParseAction("KEEP"), Action::kKeep);
  EXPECT_EQ(ParseAction("").error().Message(), "relabel action cannot be empty");
  EXPECT_EQ(ParseAction("delete").error().Message(), "unknown relabel action \"delete\"");
}

TEST(RelabelConfigTest, ValidationTexts) {
  // Takes the record by value and returns the edited copy, so a case can set members that Rule has
  // no parameter for within the table's initialiser.
  auto with = [](Configuration c, auto edit) {
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    Configuration c;
    const char* error;  // nullptr: valid
  };
  // Cases that expect an error mostly break one thing, so that no earlier check answers first.
  // "hashmod without target" sets modulus 8 for this reason: with modulus 0 it would get the
  // modulus error instead. "labelkeep empty source list" has a list with no names in it, which is
  // refused because validation asks whether the list is present and not whether it is empty.
  const Case cases[] = {
      {"empty record", Configuration{}, "relabel configuration for replace action requires 'target_label' value"},
      {"unknown action", Rule("explode", "t"), "unknown relabel action \"explode\""},
      {"capitalised action", Rule("Replace", "t"), nullptr},
      {"hashmod without modulus", Rule("hashmod", "t"), "relabel configuration for hashmod requires non-zero modulus"},
      {"hashmod without target", with(Rule("hashmod"), [](auto& c) { c.modulus = 8; }),
       "relabel configuration for hashmod action requires 'target_label' value"},
      {"lowercase without target", Rule("lowercase"),
       "relabel configuration for lowercase action requires 'target_label' value"},
      {"uppercase without target", Rule("uppercase"),
       "relabel configuration for uppercase action requires 'target_label' value"},
      {"replace template target", Rule("replace", "${1}_total"), nullptr},
      {"replace bad target", Rule("replace", "1abc"), "\"1abc\" is invalid 'target_label' for replace action"},
      {"lowercase bad target", Rule("lowercase", "a-b"), "\"a-b\" is invalid 'target_label' for lowercase action"},
      {"lowercase default replacement", Rule("lowercase", "t", "$1"), nullptr},
      {"lowercase replacement", Rule("lowercase", "t", "x"), "'replacement' can not be set for lowercase action"},
      {"uppercase replacement", Rule("uppercase", "t", "${1}"), "'replacement' can not be set for uppercase action"},
      {"labelmap template", Rule("labelmap", "", "k8s_$1"), nullptr},
      {"labelmap bad replacement", Rule("labelmap", "", "a.b"), "\"a.b\" is invalid 'replacement' for labelmap action"},
      {"hashmod template target", with(Rule("hashmod", "${1}"), [](auto& c) { c.modulus = 8; }),
       "\"${1}\" is invalid 'target_label' for hashmod action"},
      {"hashmod valid", with(Rule("hashmod", "shard"), [](auto& c) { c.modulus = 8; }), nullptr},
      {"labeldrop regex only", with(Rule("labeldrop"), [](auto& c) { c.regex = "tmp_.*"; }), nullptr},
      {"labeldrop separator", with(Rule("labeldrop"), [](auto& c) { c.separator = ","; }),
       "labeldrop action requires only 'regex', and no other fields"},
      {"labelkeep empty source list", with(Rule("labelkeep"), [](auto& c) { c.source_labels.emplace(); }),
       "labelkeep action requires only 'regex', and no other fields"},
      {"labelkeep target", Rule("labelkeep", "t"), "labelkeep action requires only 'regex', and no other fields"},
      {"labelkeep modulus", with(Rule("labelkeep"), [](auto& c) { c.modulus = 1; }),
       "labelkeep action requires only 'regex', and no other fields"},
      {"labeldrop replacement", Rule("labeldrop", "", "x"),
       "labeldrop action requires only 'regex', and no other fields"},
      {"keepequal", Rule("keepequal"), nullptr},
      {"dropequal", Rule("dropequal"), nullptr},
      {"keep", Rule("keep"), nullptr},
      {"bad regex", with(Rule("keep"), [](auto& c) { c.regex = "(x"; }),
       "error parsing regexp: missing closing ): `^(?s:(x)$`"},
      {"empty source label name",
       with(Rule("keep"),
            [](auto& c) {
              c.source_labels = {{"a", ""}};
            }),
       "\"\" is not a valid label name"},
  };
  for (const Case& c : cases) {
    Result<Config> r = NewConfig(c.c);
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which a
      // wrongly accepted rule does not have. It ends the whole test, so later cases do not run
      // then.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(RelabelConfigTest, ValidateRulesBuiltByHand) {
  // Starts from the defaults in the struct, so changing the action alone already gives a valid
  // labeldrop rule.
  Config c;
  c.action = Action::kLabelDrop;
  EXPECT_TRUE(ValidateRelabelConfig(c));
  // Present but empty: SourceLabels() would return the same empty list as before, yet validation
  // now refuses the rule.
  c.source_labels = std::vector<std::string>{};
  EXPECT_FALSE(ValidateRelabelConfig(c));
  // Read as the letters "a_", the reference ${1}, the letter "b" and the reference $name. A lone
  // "$" names no group, and the empty text fails because the pattern needs at least one element.
  EXPECT_TRUE(IsValidTargetTemplate("a_${1}b$name"));
  EXPECT_FALSE(IsValidTargetTemplate("$"));
  EXPECT_FALSE(IsValidTargetTemplate(""));
}

}  // namespace
}  // namespace quorv::relabel
