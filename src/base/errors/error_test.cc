/*
 * Pins how errors behave once wrapped: when a stack trace is added, how texts join, how identity
 * survives the wrapping and which HTTP status a gRPC code becomes. Most cases start from Plain,
 * which adds no trace, so a trace found later must come from the wrapping step under test. The
 * collection tests check order, text and adding from several threads. The last test resolves real
 * frames to function names in the test binary.
 */
#include "base/errors/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/errors/multi_error.h"

namespace quorv::errors {
namespace {

TEST(ErrorTest, PropagateAddsOneStackTrace) {
  Error made = New("boom");
  // Errors compare by node pointer, so equality here proves that no new node was put around the
  // error.
  EXPECT_EQ(Propagate(made), made) << "an error with a stack trace passes unchanged";

  Error plain = Plain("x");
  Error wrapped = Propagate(plain);
  EXPECT_NE(wrapped, plain);
  EXPECT_EQ(wrapped.Message(), "x");
  EXPECT_NE(ErrStackTrace(wrapped), nullptr);
  EXPECT_EQ(Propagate(wrapped), wrapped);

  Error quiet = NoTrace(plain);
  EXPECT_EQ(Propagate(quiet), quiet);
  EXPECT_EQ(ErrStackTrace(quiet), nullptr);
  EXPECT_FALSE(Propagate(Error()));
}

TEST(ErrorTest, WithMessageJoinsContextAndCause) {
  EXPECT_FALSE(WithMessage(Error(), "ctx"));
  Error e = WithMessage(Plain("x"), "ctx");
  EXPECT_EQ(e.Message(), "ctx: x");
  EXPECT_NE(ErrStackTrace(e), nullptr) << "a trace is added when the cause has none";
  EXPECT_EQ(WithMessagef(e, "outer {}", 2).Message(), "outer 2: ctx: x");
}

TEST(ErrorTest, RootCauseAndIdentity) {
  Error sentinel = Plain("sentinel");
  // Three layers lie over the sentinel or pass it on: the NoTrace mark, Propagate, which leaves a
  // marked error alone, and the context.
  Error chain = WithMessage(Propagate(NoTrace(sentinel)), "a");
  EXPECT_EQ(RootCause(chain), sentinel);
  EXPECT_TRUE(Is(chain, sentinel));
  // A second error with the same text is another node, hence not the sentinel.
  EXPECT_FALSE(Is(chain, Plain("sentinel")));
  EXPECT_EQ(RootCause(sentinel), sentinel);
}

TEST(ErrorTest, StatusCodeMapsToHTTP) {
  Error e = WithMessage(WithStatusCode(14, "unavailable"), "send");
  ASSERT_TRUE(StatusCode(e).has_value());
  EXPECT_EQ(HTTPStatusFromStatusCode(*StatusCode(e)), 503);
  struct Case {
    int code, http;
  } cases[] = {{0, 200}, {1, 499},  {2, 500},  {3, 400},  {4, 504},  {5, 404},  {6, 409},  {7, 403},  {8, 429},
               {9, 400}, {10, 409}, {11, 400}, {12, 501}, {13, 500}, {14, 503}, {15, 500}, {16, 401}, {99, 500}};
  // The gRPC codes end at 16; 99 stands for an unknown code, which must give 500.
  for (auto c : cases) EXPECT_EQ(HTTPStatusFromStatusCode(c.code), c.http) << c.code;
}

TEST(MultiErrorTest, OrderAndText) {
  Error a = Plain("A"), b = Plain("B"), c = Plain("C");
  MultiError m;
  EXPECT_FALSE(m.FinalError());
  // Add returns a new value and leaves its object alone, so the result has to be assigned. The
  // absent error in the middle is skipped and not counted.
  m = m.Add(a).Add(Error()).Add(b).Add(c);
  EXPECT_EQ(m.Message(), "A\nB\nC");
  auto all = m.Errors();
  ASSERT_EQ(all.size(), 3u);
  // The list starts with the newest, then goes on from the oldest: C, A, B. The text keeps the
  // order of adding: A, B, C.
  EXPECT_EQ(all[0], c);
  EXPECT_EQ(all[1], a);
  EXPECT_EQ(all[2], b);
  EXPECT_EQ(m.LastError(), c);
  EXPECT_EQ(m.NumErrors(), 3);
  EXPECT_TRUE(m.Contains(b));
  EXPECT_EQ(m.FinalError().Message(), "A\nB\nC");
  EXPECT_NE(ErrStackTrace(m.FinalError()), nullptr);
}

TEST(MultiErrorTest, SyncCollectsFromThreads) {
  SyncMultiError s;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 100; ++j) s.Add(Plain("e"));
    });
  }
  for (auto& t : ts) t.join();
  std::string text = s.FinalError().Message();
  // 8 threads with 100 errors each give 800 one-line texts, joined by 799 newlines; a lost Add
  // would lower the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 799);
}

// Functions of the executable are named from its own symbol table, static ones included, though it exports none.
[[gnu::noinline]] Error MadeInAStaticFunction() { return New("deep"); }

TEST(ErrorTest, StackTracesNameTheExecutablesOwnFunctions) {
  const std::string verbose = MadeInAStaticFunction().Verbose();
  EXPECT_NE(verbose.find("MadeInAStaticFunction()"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("ErrorTest_StackTracesNameTheExecutablesOwnFunctions_Test::TestBody()"), std::string::npos)
      << verbose;
}

}  // namespace
}  // namespace quorv::errors
