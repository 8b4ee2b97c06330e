/*
 * Exercises the Marathon mechanism at three levels: loading and checking its YAML, turning an apps
 * answer into target groups, and running a discoverer against a fake HTTP server. The parsing test
 * calls marathon::ParseApps directly, so it needs neither a server nor any waiting. The discovery
 * test goes the whole way: it loads YAML, resolves the token file's path, creates the discoverer
 * and then waits on predicates, because refreshes go on while the test runs.
 */
#include "discovery/prometheus/sd/marathon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "discovery/prometheus/sd/testing/fake_source.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LabelMap;

// Goes through the shared test loader, so a failure can come from an unknown key as well as from
// the config's own validation.
Result<MarathonSDConfig> Load(const std::string& yaml) { return testing::LoadSDConfig<MarathonSDConfig>(yaml); }

TEST(MarathonSDConfigTest, LoadErrors) {
  // Each message is matched as a substring, so the loader may wrap it in more context. The cases
  // about other settings name a server, because a config without one is already an error.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "marathon_sd: must contain at least one Marathon server"},
      {"{servers: [h], auth_token: a, auth_token_file: f}",
       "marathon_sd: at most one of auth_token & auth_token_file must be configured"},
      {"{servers: [h], auth_token: a, basic_auth: {username: u}}",
       "marathon_sd: at most one of basic_auth, auth_token & auth_token_file must be configured"},
      {"{servers: [h], auth_token_file: f, bearer_token: b}",
       "marathon_sd: at most one of bearer_token, bearer_token_file, auth_token & auth_token_file must be configured"},
      {"{servers: [h], auth_token: a, authorization: {credentials: c}}",
       "marathon_sd: at most one of auth_token, auth_token_file & authorization must be configured"},
      {"{servers: [h], refresh_interval: 0s}", "marathon_sd_configs: refresh_interval must be greater than 0"},
      {"{servers: [h], token: t}", "field token not found in type marathon.plain"},
  };
  for (const auto& [yaml, error] : cases) {
    auto r = Load(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(error)) << yaml;
  }
  // The interval is left out here, so the 30 seconds checked below are the struct's default.
  auto d = Load("{servers: [h], auth_token: secret-token}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->refresh_interval.get(), std::chrono::seconds(30));
  // A config written back as YAML must not reveal the token.
  EXPECT_THAT(config::ToYAML(*d).value(), ::testing::Not(HasSubstr("secret-token")));
  // Set on the struct after loading, so the rule against having both token settings does not come
  // into play; only the joining of the relative path matters here.
  d->auth_token_file = "token";
  d->SetDirectory("/etc/conf");
  EXPECT_EQ(d->auth_token_file, "/etc/conf/token");
}

// Keeps the order of the targets, so comparing the result with a vector checks their order as well
// as their content.
std::vector<std::string> Addresses(const TargetGroup& g) {
  std::vector<std::string> out;
  for (const auto& t : g.targets) out.emplace_back(t.Get("__address__"));
  return out;
}

TEST(MarathonParseTest, PortsAndAddressesFollowTheApp) {
  struct Case {
    const char* name;
    std::string app;
    std::vector<std::string> addresses;
  };
  // Each case fixes where ports and hosts come from. A docker mapping's 31000 wins over the task's
  // own port 1, and definitions win over the task's ports only with requirePorts. On a container
  // network the task's IP address and the containerPort take the place of the host and the
  // hostPort.
  const Case cases[] = {
      {"port mappings (1.5+), host ports",
       R"({"id":"/a","container":{"portMappings":[{"hostPort":31000,"containerPort":80,"labels":{"prometheus":"yes"}},{"hostPort":31001}]},"tasks":[{"id":"t","host":"mesos-slave1","ports":[31000,31001]}]})",
       {"mesos-slave1:31000", "mesos-slave1:31001"}},
      {"docker port mappings",
       R"({"id":"/a","container":{"docker":{"image":"img","portMappings":[{"hostPort":31000}]}},"tasks":[{"id":"t","host":"h","ports":[1]}]})",
       {"h:31000"}},
      {"definitions without requirePorts take the task's",
       R"({"id":"/a","portDefinitions":[{"port":31000},{"port":32000}],"tasks":[{"id":"t","host":"h","ports":[1234,5678]}]})",
       {"h:1234", "h:5678"}},
      {"definitions with requirePorts",
       R"({"id":"/a","requirePorts":true,"portDefinitions":[{"port":31000},{"port":32000}],"tasks":[{"id":"t","host":"h","ports":[1234,5678]}]})",
       {"h:31000", "h:32000"}},
      {"container network",
       R"({"id":"/a","networks":[{"mode":"container","name":"n"}],"container":{"portMappings":[{"containerPort":8080,"hostPort":0},{"containerPort":1234}]},"tasks":[{"id":"t","host":"h","ipAddresses":[{"ipAddress":"1.2.3.4"}]}]})",
       {"1.2.3.4:8080", "1.2.3.4:1234"}},
      {"no ports anywhere", R"({"id":"/a","tasks":[{"id":"t","host":"h","ports":[]}]})", {}},
      {"the first task's ports serve later tasks",
       R"({"id":"/a","tasks":[{"id":"t1","host":"h1","ports":[1]},{"id":"t2","host":"h2","ports":[2]}]})",
       {"h1:1", "h2:1"}},
  };
  for (const auto& c : cases) {
    // Each app is wrapped in a list of one, so exactly one group is due, even for the app without
    // ports, whose group has no targets.
    auto g = marathon::ParseApps(std::string(R"({"apps":[)") + c.app + "]}");
    ASSERT_TRUE(g.has_value()) << c.name << ": " << g.error().Message();
    ASSERT_EQ(g->size(), 1u) << c.name;
    EXPECT_EQ(Addresses((*g)[0]), c.addresses) << c.name;
  }

  // Labels that hold for the whole app sit on the group, and those of a task or port on the
  // target. The dot in team.name must become an underscore to give a valid label name.
  auto g = marathon::ParseApps(
      R"({"apps":[{"id":"/my/app","labels":{"team.name":"x"},"container":{"docker":{"image":"img:1"},)"
      R"("portMappings":[{"hostPort":31000,"labels":{"prometheus":"yes"}},{"hostPort":31001}]},)"
      R"("tasks":[{"id":"t1","host":"h","ports":[31000,31001]}]}]})");
  ASSERT_TRUE(g.has_value());
  const auto& app = (*g)[0];
  EXPECT_EQ(app.source, "/my/app");
  EXPECT_EQ(LabelMap(app.labels), (std::map<std::string, std::string>{{"__meta_marathon_app", "/my/app"},
                                                                      {"__meta_marathon_image", "img:1"},
                                                                      {"__meta_marathon_app_label_team_name", "x"}}));
  EXPECT_EQ(LabelMap(app.targets.at(0)),
            (std::map<std::string, std::string>{{"__address__", "h:31000"},
                                                {"__meta_marathon_task", "t1"},
                                                {"__meta_marathon_port_index", "0"},
                                                {"__meta_marathon_port_mapping_label_prometheus", "yes"}}));
  // What remains is the address, the task and the port index.
  EXPECT_EQ(LabelMap(app.targets.at(1)).size(), 3u);  // the second mapping has no labels

  // An array at the top, a numeric id, a negative port and a body that is cut short: one bad value
  // fails the whole answer instead of dropping a single app.
  for (const char* bad : {"[]", R"({"apps":[{"id":5}]})", R"({"apps":[{"tasks":[{"ports":[-1]}]}]})", "{"}) {
    EXPECT_FALSE(marathon::ParseApps(bad).has_value()) << bad;
  }
}

TEST(MarathonDiscoveryTest, SendsTheTokenAndEmptiesVanishedApps) {
  testing::FakeSource source;
  testing::TestOptions opts;
  prometheus::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // discoverer reads it. The line break must not reach the header, which is expected to be
  // "token=first".
  std::ofstream(dir.File("token")) << "first\n";
  source.Set("/v2/apps/",
             {.status = 200,
              .body = R"({"apps":[{"id":"/web","tasks":[{"id":"web.1","host":"127.0.0.1","ports":[9100]}]},)"
                      R"({"id":"/old"}]})",
              .headers = {}});
  // A short interval lets several refreshes happen within the test.
  auto c = Load("{servers: ['" + source.URL() + "'], auth_token_file: token, refresh_interval: 20ms}");
  ASSERT_TRUE(c.has_value());
  // The token file is given as a relative path, so the directory has to be set before
  // NewDiscoverer, which fails when it can't read the file.
  c->SetDirectory(dir.path().string());
  auto d = c->NewDiscoverer(opts.options);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  testing::RunningDiscoverer run(std::move(*d));
  // Once an update has arrived, at least one request has been answered, so the first request and
  // the first update can be looked up.
  ASSERT_TRUE(run.WaitFor([](const auto& u) { return !u.empty(); }));
  const auto first = source.Requests().at(0);
  EXPECT_EQ(first.query, "embed=apps.tasks");
  EXPECT_EQ(first.headers.at("authorization"), "token=first");
  EXPECT_EQ(Addresses(run.Updates()[0].at(0)), std::vector<std::string>{"127.0.0.1:9100"});

  // The file is read for every request; an app that goes gets an empty group.
  std::ofstream(dir.File("token")) << "second";
  source.Set("/v2/apps/", {.status = 200, .body = R"({"apps":[{"id":"/web"}]})", .headers = {}});
  ASSERT_TRUE(run.WaitFor([](const auto& u) {
    for (const auto& groups : u) {
      for (const auto& g : groups) {
        if (g.source == "/old" && g.targets.empty() && groups.size() == 2) return true;
      }
    }
    return false;
  }));
  // Earlier requests still carry the first token, so only the latest one is looked at, until the
  // new content shows up.
  ASSERT_TRUE(run.WaitFor([&](const auto&) {
    const auto all = source.Requests();
    return all.back().headers.at("authorization") == "token=second";
  }));

  // An unreadable token file fails creation.
  auto missing = Load("{servers: [h], auth_token_file: /nonexistent/token}");
  // Loading does not open the token file, so the bad path gets through here and only fails when
  // the discoverer is created.
  ASSERT_TRUE(missing.has_value());
  auto bad = missing->NewDiscoverer(opts.options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("unable to read auth token file /nonexistent/token"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
