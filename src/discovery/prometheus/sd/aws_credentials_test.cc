/*
 * Tests how an AWSSession finds credentials, how long it keeps them and what its errors say. Each
 * test writes its token, config or script files into a temporary directory, gives the session a
 * map in place of the process environment and sends its HTTP requests to a handler inside the
 * test. The STS and container handlers record what they were asked, so a test can check both the
 * keys that come back and the calls made to get them. Sessions refer to the fake, the recordings
 * and the clock, so these are declared first and outlive them.
 */
#include "discovery/prometheus/sd/aws_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "discovery/prometheus/sd/testing/cloud_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Positional arguments let the action name four tags: with AssumeRole the document opens with
// AssumeRoleResponse and nests AssumeRoleResult.
constexpr std::string_view kStsAnswer =
    R"(<{0}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{0}Result><Credentials><AccessKeyId>{1}</AccessKeyId><SecretAccessKey>{2}</SecretAccessKey><SessionToken>{3}</SessionToken><Expiration>{4}</Expiration></Credentials></{0}Result></{0}Response>)";

std::string StsAnswer(std::string_view action, std::string_view key, std::string_view secret, std::string_view token,
                      std::string_view expiration = "2099-01-01T00:00:00Z") {
  // fmt::runtime skips the compile-time check of the format, so a wrong placeholder index would
  // show only as an exception when a test runs.
  return fmt::format(fmt::runtime(kStsAnswer), action, key, secret, token, expiration);
}

// Owns one temporary directory. It is emptied on construction and deleted with its files on
// destruction, so the paths that Write returns hold only while the object lives.
class Dir {
 public:
  // Per process and test: ctest runs the tests of this binary in parallel processes.
  Dir()
      : path_(::testing::TempDir() + "/aws_credentials_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(counter_++)) {
    // A run that crashed may have left the same path behind if its process id is used again, and
    // its files would mix with this test's.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string Write(std::string_view name, std::string_view content, bool executable = false) const {
    const std::string p = path_ + "/" + std::string(name);
    // Writing the same name again truncates the file, which is how a test rotates a token. The
    // unnamed stream closes at the end of this statement, so the content is flushed before the
    // mode changes and before a caller reads or runs the file.
    std::ofstream(p) << content;
    if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

 private:
  // Keeps two directories of one test apart; with the same path, the second would wipe the first.
  static inline int counter_ = 0;
  std::string path_;
};

using Env = std::map<std::string, std::string>;

// The closure owns its own map, so later changes to the caller's map do not reach the session. An
// absent name gives an empty string, the same answer as a variable set to nothing.
EnvFunc EnvOf(Env env) {
  return [env = std::move(env)](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  };
}

// An STS and credentials endpoint on the session's configured endpoint: AssumeRole must be signed with the keys of
// known_secrets, AssumeRoleWithWebIdentity must not be signed at all.
struct FakeSTS {
  // Access key id to secret. Handle does not add the keys it hands out, so a test that chains
  // roles must list those here as well.
  std::map<std::string, std::string> known_secrets;
  // Broken expectations that Handle met; a test compares this with an empty list after the session
  // has run.
  std::vector<std::string> problems;
  std::vector<std::map<std::string, std::string>> calls;  // the form of each call
  // Goes into each successful answer. The far default keeps credentials from falling due in tests
  // that set no clock.
  std::string expiration = "2099-01-01T00:00:00Z";

  // Accepted calls are recorded and numbered from 1 across both actions, and the number goes into
  // the answer: a first AssumeRole gives ASIAAssumeRole1 with secret-1 and token-1. A refused call
  // leaves a line in problems and uses up no number.
  void Handle(http::Request& q, http::Response& r) {
    const std::string action = testing::FormValue(q.body, "Action");
    std::map<std::string, std::string> form;
    for (const char* k : {"Action", "RoleArn", "RoleSessionName", "WebIdentityToken", "ExternalId", "Version"}) {
      form[k] = testing::FormValue(q.body, k);
    }
    if (action == "AssumeRoleWithWebIdentity") {
      // A signed web identity call is noted but still answered, so the session carries on and the
      // test fails on its problems list.
      if (q.headers.Has("Authorization")) problems.push_back("web identity call signed");
    } else if (action == "AssumeRole") {
      const std::string_view auth = q.headers.Get("Authorization");
      const auto at = auth.find("Credential=");
      const std::string key(auth.substr(at + 11, auth.find('/', at) - at - 11));
      // The secret is chosen by the key id the call claims, and an empty result from VerifySigV4
      // counts as a match, so a known id signed with a different secret gets the 403.
      auto it = known_secrets.find(key);
      if (at == std::string_view::npos || it == known_secrets.end() || !testing::VerifySigV4(q, it->second).empty()) {
        problems.push_back("bad AssumeRole signature by " + key);
        r.SetStatus(403);
        r.Write("<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>");
        return;
      }
      // Lets a test read back which key signed the call; web identity calls get no such entry.
      form["Signer"] = key;
    } else {
      problems.push_back("unexpected action " + action);
      r.SetStatus(400);
      return;
    }
    calls.push_back(form);
    const std::string n = std::to_string(calls.size());
    r.Write(StsAnswer(action, "ASIA" + action + n, "secret-" + n, "token-" + n, expiration));
  }
};

// Builds options for a session that talks to the fake STS. The handler refers to sts and the time
// function to the clock, so both must outlive the session. Without a clock, the now option keeps
// its default.
AWSSessionOptions Options(FakeSTS& sts, const Env& env, std::atomic<int64_t>* clock = nullptr) {
  AWSSessionOptions o{.config = {.region = "us-east-1", .endpoint = "http://sts.fake"},
                      .service = "ec2",
                      .request = testing::InProcess([&sts](http::Request& q, http::Response& r) { sts.Handle(q, r); }),
                      .env = EnvOf(env)};
  if (clock != nullptr) {
    // The clock holds whole seconds since the Unix epoch and is read at each call, so a test moves
    // time by adding to it.
    o.now = [clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock->load())); };
  }
  return o;
}

// Web identity from the environment: an unsigned call carrying the file's token, renewed before the answer's
// Expiration with the file read again.
TEST(AWSSession, WebIdentityFromTheEnvironment) {
  Dir dir;
  // The trailing newline must not reach STS: the check below expects the token without it.
  const std::string token_file = dir.Write("token", "jwt-one\n");
  FakeSTS sts;
  sts.expiration = "2030-01-01T00:10:00Z";
  const Env env = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                   {"AWS_ROLE_SESSION_NAME", "sd session"},
                   {"AWS_EC2_METADATA_DISABLED", "true"}};
  std::atomic<int64_t> clock{1893456000};  // 2030-01-01T00:00:00Z
  AWSSession s(Options(sts, env, &clock));
  core::Context ctx;
  auto c = s.Credentials(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->access_key_id, "ASIAAssumeRoleWithWebIdentity1");
  EXPECT_EQ(c->secret_access_key, "secret-1");
  EXPECT_EQ(c->session_token, "token-1");
  ASSERT_EQ(sts.calls.size(), 1U);
  EXPECT_EQ(sts.calls[0]["WebIdentityToken"], "jwt-one");
  EXPECT_EQ(sts.calls[0]["RoleArn"], "arn:aws:iam::1:role/web");
  EXPECT_EQ(sts.calls[0]["RoleSessionName"], "sd session");
  EXPECT_EQ(sts.calls[0]["Version"], "2011-06-15");

  // Kept while far from its expiry; renewed with the rotated token once within a minute of it.
  dir.Write("token", "jwt-two");
  // At 00:08:00 two minutes remain until the expiry at 00:10:00, so the kept credentials come back
  // without a second call.
  clock += 8 * 60;
  ASSERT_TRUE(s.Credentials(ctx));
  EXPECT_EQ(sts.calls.size(), 1U);
  // At 00:09:30 only 30 seconds remain, so the session reads the file again and calls STS once
  // more.
  clock += 90;
  c = s.Credentials(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_key_id, "ASIAAssumeRoleWithWebIdentity2");
  ASSERT_EQ(sts.calls.size(), 2U);
  EXPECT_EQ(sts.calls[1]["WebIdentityToken"], "jwt-two");
  EXPECT_EQ(sts.problems, std::vector<std::string>());

  // The environment's keys come first; half the web identity pair is an error.
  Env keys = env;
  keys["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  keys["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  // The web identity variables are still set here, so getting ENVKEY instead of an ASIA key shows
  // which source wins.
  auto from_keys = AWSSession(Options(sts, keys)).Credentials(ctx);
  ASSERT_TRUE(from_keys);
  EXPECT_EQ(from_keys->access_key_id, "ENVKEY");
  // A role without a token file has to be reported, not passed over in favour of a later source.
  const Env half = {{"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"}};
  auto failed = AWSSession(Options(sts, half)).Credentials(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must both be set"));
}

// The container endpoint: the relative URI on the ECS agent's address, a full URI only where plain http is safe,
// the authorization token (the file's before the variable's) sent as is, the answer's Expiration honoured.
TEST(AWSSession, ContainerCredentials) {
  Dir dir;
  const std::string token_file = dir.Write("auth", "file-token\n");
  struct Seen {
    std::string host, path, authorization;
  };
  std::vector<Seen> seen;
  // The handler reads the answer and the status by reference at each request, so assigning to them
  // later changes what sessions get next.
  std::string answer =
      R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"c-secret","Token":"c-token","Expiration":"2030-01-01T00:10:00Z"})";
  int status = 200;
  std::atomic<int64_t> clock{1893456000};
  // Each session starts with no credentials kept, but shares the recordings, the answer and the
  // clock with the others.
  auto session = [&](const Env& env) {
    return std::make_unique<AWSSession>(AWSSessionOptions{
        .config = {.region = "us-east-1"},
        .service = "ec2",
        .request = testing::InProcess([&](http::Request& q, http::Response& r) {
          seen.push_back({std::string(q.headers.Get("Host")), q.path, std::string(q.headers.Get("Authorization"))});
          r.SetStatus(status);
          r.Write(answer);
        }),
        .env = EnvOf(env),
        .now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); }});
  };
  core::Context ctx;

  const Env relative = {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"},
                        {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto s = session(relative);
  auto c = s->Credentials(ctx);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(c->session_token, "c-token");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].host, "169.254.170.2");
  EXPECT_EQ(seen[0].path, "/v2/credentials/abc");
  EXPECT_EQ(seen[0].authorization, "env-token");
  ASSERT_TRUE(s->Credentials(ctx));
  EXPECT_EQ(seen.size(), 1U);
  // Moves the clock to 00:09:30, 30 seconds before the answer's Expiration, so the next call has
  // to fetch again.
  clock += 9 * 60 + 30;
  ASSERT_TRUE(s->Credentials(ctx));
  EXPECT_EQ(seen.size(), 2U);

  struct Case {
    std::string full_uri;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"http://127.0.0.1:9911/creds", ""},
      {"http://localhost/creds", ""},
      {"http://[::1]:80/creds", ""},
      {"http://169.254.170.23/v1/credentials", ""},
      {"https://creds.example.com/x", ""},
      {"http://10.0.0.1/creds", "plain http is allowed only to a loopback host"},
      {"http://127.0.0.1.example.com/creds", "plain http is allowed only to a loopback host"},
      {"http://user@127.0.0.1/creds", "must not hold user information"},
      {"ftp://127.0.0.1/creds", "unsupported scheme"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.full_uri);
    // Earlier requests are still recorded, so the list is emptied to let each row count its own.
    seen.clear();
    // The clock still stands 30 seconds before the answer's expiry. A new session nevertheless
    // fetches just once and returns what it got, although that is already due for renewal.
    auto full = session({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", k.full_uri},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file},
                         {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"}});
    auto r = full->Credentials(ctx);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(seen.size(), 1U);
      EXPECT_EQ(seen[0].authorization, "file-token");
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(k.error));
      // A URI must be refused before a request goes out, so that the authorization token is not
      // sent to that host.
      EXPECT_TRUE(seen.empty());
    }
  }

  // Refusals and malformed answers fail without quoting the answer.
  struct Bad {
    int status;
    std::string answer, error;
  };
  // The first row fails on its status, the second lacks the closing brace, the third has no
  // SecretAccessKey and the last is complete but for an Expiration that is not a time. The
  // leaked-secret text stands in for what an error must not repeat.
  const Bad bad[] = {
      {403, R"({"code":"Denied","message":"no"})", "status code 403"},
      {200, R"({"AccessKeyId":"ASIA","SecretAccessKey":"leaked-secret")", "the answer is not JSON"},
      {200, R"({"AccessKeyId":"ASIA","Token":"leaked-secret"})", "no AccessKeyId or SecretAccessKey"},
      {200, R"({"AccessKeyId":"A","SecretAccessKey":"leaked-secret","Expiration":"soon"})", "malformed Expiration"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.answer);
    status = b.status;
    answer = b.answer;
    // A new session for each row, so that no kept credentials can hide the bad answer.
    auto r = session(relative)->Credentials(ctx);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(b.error));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("leaked-secret")));
  }
}

// A profile's credential_process: run through the shell as written, Version 1 JSON read, an answer without
// Expiration kept, failures reported without the process's output or its stderr.
TEST(AWSSession, CredentialProcess) {
  Dir dir;
  const std::string counter = dir.Write("runs", "");
  // Takes the counter file as its first argument and the mode as its second, and adds one line to
  // the counter file per run. The stderr line and the garbage and flood output all contain the
  // word secret, so one check on the error message covers both streams.
  const std::string script =
      dir.Write("creds.sh",
                "#!/bin/sh\n"
                "echo run >> \"$1\"\n"
                "echo 'stderr-secret' >&2\n"
                "case \"$2\" in\n"
                "  good) echo '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                "\"SecretAccessKey\": \"proc-secret\", \"SessionToken\": \"proc-token\", "
                "\"Expiration\": \"2099-01-01T00:00:00Z\"}' ;;\n"
                "  static) echo '{\"Version\":1,\"AccessKeyId\":\"STATIC\","
                "\"SecretAccessKey\":\"s\"}' ;;\n"
                "  v2) echo '{\"Version\":2,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"s\"}' ;;\n"
                "  garbage) echo 'out-secret not json' ;;\n"
                "  fail) exit 3 ;;\n"
                "  slow) sleep 30 ;;\n"
                "  flood) yes out-secret ;;\n"
                "esac\n",
                true);
  std::string config;
  for (const char* mode : {"good", "static", "v2", "garbage", "fail", "slow", "flood"}) {
    // For good this gives a section [profile good] whose command is the script's path, the
    // counter's path and the word good.
    config += fmt::format("[profile {0}]\ncredential_process = {1} {2} {0}\n", mode, script, counter);
  }
  // The paths lose their double and single quotes only under shell rules; splitting the command at
  // spaces would leave the quotes in the arguments.
  config += "[profile quoted]\ncredential_process = \"" + script + "\" '" + counter + "' good\n";
  const std::string config_file = dir.Write("config", config);
  // Both file locations are given, so the result does not hang on shared files in the home
  // directory of the user running the tests.
  const Env env = {{"AWS_CONFIG_FILE", config_file}, {"AWS_SHARED_CREDENTIALS_FILE", dir.Write("credentials", "")}};
  // Counts script runs by the lines in the counter file. The file is shared by all profiles and
  // keeps growing, so checks compare with a count taken just before.
  auto runs = [&] {
    std::ifstream in(counter);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  core::Context ctx;
  auto session = [&](std::string profile) {
    return std::make_unique<AWSSession>(
        AWSSessionOptions{.config = {.region = "us-east-1", .profile = std::move(profile)},
                          .service = "ec2",
                          .request = testing::InProcess([](http::Request&, http::Response& r) { r.SetStatus(500); }),
                          .env = EnvOf(env),
                          .process_timeout = 500ms});
  };

  for (const char* profile : {"good", "quoted"}) {
    SCOPED_TRACE(profile);
    auto s = session(profile);
    const int before = runs();
    auto c = s->Credentials(ctx);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->access_key_id, "PROCKEY");
    EXPECT_EQ(c->secret_access_key, "proc-secret");
    EXPECT_EQ(c->session_token, "proc-token");
    ASSERT_TRUE(s->Credentials(ctx));
    EXPECT_EQ(runs(), before + 1);  // kept until its expiry
  }
  {
    auto s = session("static");
    const int before = runs();
    ASSERT_TRUE(s->Credentials(ctx));
    ASSERT_TRUE(s->Credentials(ctx));
    EXPECT_EQ(runs(), before + 1);  // no Expiration: kept, until the service refuses them
    // Drops the kept credentials, which have no expiry to end them, so the next call must run the
    // process again.
    s->Reset();
    ASSERT_TRUE(s->Credentials(ctx));
    EXPECT_EQ(runs(), before + 2);
  }

  struct Case {
    std::string profile, error;
  };
  // The v2 answer is complete apart from its Version. The flood mode never stops printing by
  // itself, so the limit of 1048576 bytes, 1 MiB, has to end it, and slow would sleep for 30
  // seconds against a limit of 500 ms.
  const Case cases[] = {
      {"v2", "the output's Version is not 1"}, {"garbage", "the output is not JSON"},        {"fail", "exit status 3"},
      {"slow", "did not finish within 500ms"}, {"flood", "printed more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const auto start = std::chrono::steady_clock::now();
    auto r = session(c.profile)->Credentials(ctx);
    ASSERT_FALSE(r);
    // Well below the 30 seconds of the slow mode: the session must not wait for the child to
    // finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().Message(), HasSubstr(fmt::format("profile \"{}\"", c.profile)));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  }
}

// Profiles that assume a role with what another source gives, from both shared files.
TEST(AWSSession, ProfileRoleChains) {
  Dir dir;
  const std::string token_file = dir.Write("token", "profile-jwt");
  // Sections here bear the bare profile name, while the config file writes [profile name]. The
  // chained profile of the config file finds its source, base, in this file.
  const std::string credentials = dir.Write("credentials",
                                            "[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = base-secret\n"
                                            "[half]\naws_access_key_id = HALF\n");
  // The role_arn indented under s3 belongs to a nested setting and must not replace the profile's
  // own. The twice row checks this, as its first call has to ask for role/first.
  const std::string config =
      dir.Write("config",
                "[default]\nregion = us-east-1\n"
                "[profile chained]\nrole_arn = arn:aws:iam::1:role/first\nsource_profile = base\nexternal_id = ext-1\n"
                "s3 =\n  role_arn = arn:aws:iam::1:role/nested-ignored\n"
                "[profile twice]\nrole_arn = arn:aws:iam::1:role/second\nsource_profile = chained\n"
                "role_session_name = sd\n"
                "[profile from-env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n"
                "[profile from-env-missing]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n"
                "[profile web]\nrole_arn = arn:aws:iam::1:role/web\nweb_identity_token_file = " +
                    token_file +
                    "\n"
                    "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
                    "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
                    "[profile bad-source]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Somewhere\n"
                    "[profile lonely]\nrole_arn = arn:aws:iam::1:role/a\n"
                    "[profile half-source]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = half\n"
                    "[profile sso]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
                    "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n");

  struct Case {
    std::string name, profile;
    Env env;
    std::vector<std::string> signers;  // the access key signing each AssumeRole, in order
    std::string key, error;            // the credentials' key, or a part of the error
  };
  const Env with_keys = {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  // In the twice row BASEKEY signs the call for role/first, which answers ASIAAssumeRole1, and
  // that key signs the call for role/second, which answers ASIAAssumeRole2. In the loop row loop-a
  // leads to loop-b and back to loop-a, which must end in an error, not in endless recursion.
  const Case cases[] = {
      {"source profile's keys", "chained", {}, {"BASEKEY"}, "ASIAAssumeRole1", ""},
      {"a role chained on a role", "twice", {}, {"BASEKEY", "ASIAAssumeRole1"}, "ASIAAssumeRole2", ""},
      {"credential_source Environment", "from-env", with_keys, {"ENVKEY"}, "ASIAAssumeRole1", ""},
      {"web_identity_token_file", "web", {}, {}, "ASIAAssumeRoleWithWebIdentity1", ""},
      {"missing environment", "from-env-missing", {}, {}, "", "credential_source Environment: no AWS_ACCESS_KEY_ID"},
      {"a loop", "loop-a", {}, {}, "", "source_profile \"loop-a\" loops back"},
      {"an unknown source", "bad-source", {}, {}, "", "unknown credential_source \"Somewhere\""},
      {"a role without a source", "lonely", {}, {}, "", "role_arn needs source_profile"},
      {"half a key pair", "half-source", {}, {}, "", "aws_access_key_id and aws_secret_access_key must both be set"},
      {"SSO", "sso", {}, {}, "", "(SSO) credentials are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["AWS_CONFIG_FILE"] = config;
    env["AWS_SHARED_CREDENTIALS_FILE"] = credentials;
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    // A new fake for each row restarts the numbering at 1, which the expected keys rely on.
    FakeSTS sts;
    // ASIAAssumeRole1 and secret-1 are what the fake itself issues on a first AssumeRole; they are
    // listed so that the second call of a chain can be verified.
    sts.known_secrets = {{"BASEKEY", "base-secret"}, {"ENVKEY", "env-secret"}, {"ASIAAssumeRole1", "secret-1"}};
    AWSSessionOptions o = Options(sts, env);
    o.config.profile = c.profile;
    AWSSession s(std::move(o));
    core::Context ctx;
    auto r = s.Credentials(ctx);
    // Checked before the error rows leave the loop, so a failing profile must not have sent a bad
    // call either.
    EXPECT_EQ(sts.problems, std::vector<std::string>());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
      // The message names the profile that was asked for even when the fault lies in one it refers
      // to, as with half-source and half.
      EXPECT_THAT(r.error().Message(), HasSubstr(fmt::format("profile \"{}\"", c.profile)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->access_key_id, c.key);
    std::vector<std::string> signers;
    for (auto& call : sts.calls) signers.push_back(call["Signer"]);
    // The web row makes one unsigned call, and indexing its form gives an empty Signer. Its list
    // therefore holds one empty string and would not equal an empty list, so rows that expect no
    // signers skip the comparison.
    if (!c.signers.empty()) {
      EXPECT_EQ(signers, c.signers);
    }
    if (c.profile == "chained") {
      EXPECT_EQ(sts.calls[0]["ExternalId"], "ext-1");
    }
    if (c.profile == "twice") {
      EXPECT_EQ(sts.calls[0]["RoleArn"], "arn:aws:iam::1:role/first");
      EXPECT_EQ(sts.calls[1]["RoleArn"], "arn:aws:iam::1:role/second");
      EXPECT_EQ(sts.calls[1]["RoleSessionName"], "sd");
    }
    if (c.profile == "web") {
      EXPECT_EQ(sts.calls[0]["WebIdentityToken"], "profile-jwt");
    }
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
