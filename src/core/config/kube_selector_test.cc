/*
 * Checks both selector parsers with fixed texts and the results or messages they must give. Label
 * selectors go through two tables: accepted texts are compared by number of requirements, refused
 * ones by their whole error message. The table loops stop at the first text whose outcome is of
 * the wrong kind, so a result is read only after it is known to hold a value or an error. Field
 * selectors, which have a smaller syntax plus escapes, are checked one text at a time.
 */
#include "core/config/kube_selector.h"

#include <gtest/gtest.h>

namespace quorv::config {
namespace {

using LOp = LabelRequirement::Operator;

TEST(ParseLabelSelector, Accepts) {
  struct Case {
    std::string in;
    // Counts requirements, not values: the comma inside "app in (web, api)" separates two values
    // of one requirement, while the last comma of "app notin (web,api),tier" starts a second one.
    size_t requirements;
  };
  // Blank text gives no requirement at all, but "app=" gives one with an empty value, and "env in
  // ()" is accepted with nothing between the parentheses.
  const Case cases[] = {
      {"", 0},
      {"   ", 0},
      {"app=web", 1},
      {"app==web", 1},
      {"app!=web", 1},
      {"app=", 1},
      {"app", 1},
      {"!app", 1},
      {"app in (web, api)", 1},
      {"app notin (web,api),tier", 2},
      {"env in ()", 1},
      {"example.com/app=web,kubernetes.io/os=linux", 2},
      {"replicas>2,replicas<10", 2},
      {" app = web , tier != cache ", 2},
  };
  for (const auto& c : cases) {
    auto got = ParseLabelSelector(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.requirements) << c.in;
  }
  // The table sees only counts, so the operator and values are checked here. The space after the
  // comma must not end up in "api".
  auto set = ParseLabelSelector("app notin (web, api)");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->at(0).op, LOp::kNotIn);
  EXPECT_EQ(set->at(0).values, (std::vector<std::string>{"web", "api"}));
  auto missing = ParseLabelSelector("!app");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at(0).op, LOp::kDoesNotExist);
}

TEST(ParseLabelSelector, Refuses) {
  struct Case {
    std::string in;
    std::string error;
  };
  // A trailing comma is refused although empty text is accepted: after a comma another key must
  // follow. A space ends a key or value, so "a b=c" fails at 'b', where an operator is due.
  const Case cases[] = {
      {"app=web,", "unable to parse requirement: found '', expected: identifier after ','"},
      {"app web", "unable to parse requirement: found 'web', expected: '=', '!=', '==', 'in', notin'"},
      {"app in web", "unable to parse requirement: found 'web', expected: '('"},
      {"app in (web", "unable to parse requirement: found '', expected: ',', ')' or identifier"},
      {"=web", "unable to parse requirement: found '=', expected: identifier"},
      {"!", "unable to parse requirement: found '', expected: identifier after '!'"},
      {"!app=web", "unable to parse requirement: found '=', expected: ',' or 'end of string'"},
      {"a b=c", "unable to parse requirement: found 'b', expected: '=', '!=', '==', 'in', notin'"},
      {"replicas>two",
       "unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer, got \"two\""},
      {"-app=web",
       "unable to parse requirement: invalid label key \"-app\": name part must consist of at most 63 "
       "alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character"},
      {"Example.com/app=x",
       "unable to parse requirement: invalid label key \"Example.com/app\": prefix part must be a "
       "lowercase RFC 1123 subdomain of at most 253 characters"},
      {"app=we b", "unable to parse requirement: found 'b', expected: ',' or 'end of string'"},
      {"app=-web",
       "unable to parse requirement: invalid label value: \"-web\": must be 63 characters or less and must "
       "be empty or consist of alphanumeric characters, '-', '_' or '.', starting and ending with an "
       "alphanumeric character"},
  };
  for (const auto& c : cases) {
    auto got = ParseLabelSelector(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
  }
  // One character over the limit of 63 for a label value.
  EXPECT_FALSE(ParseLabelSelector("app=" + std::string(64, 'v')));
}

TEST(ParseFieldSelector, AcceptsAndRefuses) {
  auto node = ParseFieldSelector("spec.nodeName=");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->size(), 1u);
  EXPECT_EQ(node->at(0).field, "spec.nodeName");
  EXPECT_EQ(node->at(0).value, "");

  // The C++ literal doubles each backslash, so the parser reads a\,b\=c. The escaped comma does
  // not split the text, which leaves three requirements instead of four.
  auto several = ParseFieldSelector("metadata.namespace!=kube-system,status.phase==Running,metadata.name=a\\,b\\=c");
  ASSERT_TRUE(several);
  ASSERT_EQ(several->size(), 3u);
  EXPECT_EQ(several->at(0).op, FieldRequirement::Operator::kNotEquals);
  EXPECT_EQ(several->at(1).op, FieldRequirement::Operator::kDoubleEquals);
  EXPECT_EQ(several->at(2).value, "a,b=c");

  EXPECT_TRUE(ParseFieldSelector(""));
  // A field needs an operator; the bare form that tests for existence belongs to label selectors
  // only.
  auto bad = ParseFieldSelector("spec.nodeName");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid selector: 'spec.nodeName'; can't understand 'spec.nodeName'");
  // The message quotes the whole selector first and then just the term that failed.
  auto second = ParseFieldSelector("a=b,c");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "invalid selector: 'a=b,c'; can't understand 'c'");
  // The letter x cannot be escaped. This message quotes the raw value, without the field name.
  auto escape = ParseFieldSelector("a=b\\x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Message(), "invalid field selector: invalid escape sequence in 'b\\x'");
}

}  // namespace
}  // namespace quorv::config
