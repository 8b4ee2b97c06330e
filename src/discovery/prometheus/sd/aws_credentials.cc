/*
 * Finds AWS credentials and a region for one service and sends POST requests signed with them. A
 * request resolves the region, then walks a chain of sources (static keys, environment, web
 * identity, shared profiles, container endpoint, instance role) and may trade the result for a
 * role's credentials at STS. Sources that need a network call or a child process go through one
 * cache keyed by source, which renews an entry shortly before it expires. The mutex covers that
 * cache and the remembered region, and is never held while something is being fetched. The XML and
 * JSON helpers read credentials and AWS error answers.
 */
#include "discovery/prometheus/sd/aws_credentials.h"

#include <expat.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "absl/strings/ascii.h"

// Handed to posix_spawn, so a credential_process inherits this process's real environment,
// whatever options_.env returns.
extern char** environ;

namespace quorv::discovery::prometheus::sd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultMetadataBase = "http://169.254.169.254";
// Temporary credentials are renewed this long before they expire.
constexpr auto kExpiryWindow = 1min;
// Applies to the token request and to the read after it separately, so one MetadataGet may wait
// for two of these.
constexpr auto kMetadataTimeout = std::chrono::seconds(1);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Just these four spellings count as true: "yes", "on" or an empty value leave the setting off.
bool Truthy(std::string_view v) { return v == "true" || v == "TRUE" || v == "True" || v == "1"; }

// "2099-01-01T00:00:00Z" (fractions and offsets other than Z are not sent by these services).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  // Six converted fields are required, so a bare date such as "2030-01-02" gives nullopt. Whatever
  // follows the seconds is not looked at.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  // A tm counts years from 1900 and months from 0: "2030-01-02T03:04:05Z" becomes tm_year 130 and
  // tm_mon 0. timegm then reads the fields as UTC, where mktime would apply the host's time zone
  // and shift the expiry.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string FormEncode(std::string_view s) { return URIEncode(s); }

// The ECS agent's credentials endpoint, which AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is a path of.
constexpr std::string_view kContainerBase = "http://169.254.170.2";
constexpr auto kContainerTimeout = std::chrono::seconds(5);
constexpr size_t kMaxTokenFile = 1 << 20;
constexpr size_t kMaxCredentialsAnswer = 1 << 20;
// What a credential_process may print on its standard output.
constexpr size_t kMaxProcessOutput = 1 << 20;

// At most max bytes of a file; more is an error.
Result<std::string> ReadCapped(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  // The one extra byte tells a file of exactly max bytes, which is accepted, from a longer one.
  // With a max of 1048576, reading 1048577 bytes means the file is too large, and no more than
  // that is ever held in memory.
  std::string data(max + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A shorter file ends the read early and sets the stream's fail state, which is expected here;
  // gcount still says how many bytes arrived.
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > max) return Fail(errors::Errorf("{} is larger than {} bytes", path, max));
  return data;
}

// AWS_CONTAINER_CREDENTIALS_FULL_URI: any https URL; plain http only to this host (loopback) or to the ECS and
// EKS agents' link-local addresses, since the answer holds credentials.
Result<void> CheckContainerURL(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return Fail(errors::New("AWS_CONTAINER_CREDENTIALS_FULL_URI is not an absolute URL"));
  }
  std::string scheme(url.substr(0, scheme_end));
  absl::AsciiStrToLower(&scheme);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Checked before the host is cut out, and for https too. In "localhost:80@other" the text before
  // the first colon is localhost while the host is really "other", so the loopback test below
  // would judge the wrong name.
  if (authority.find('@') != std::string_view::npos) {
    return Fail(errors::New("AWS_CONTAINER_CREDENTIALS_FULL_URI must not hold user information"));
  }
  if (scheme == "https") return {};
  if (scheme != "http")
    return Fail(errors::Errorf("AWS_CONTAINER_CREDENTIALS_FULL_URI: unsupported scheme {:?}", scheme));
  std::string host;
  if (authority.starts_with('[')) {
    // "[host]:80" gives "host", since an IPv6 literal holds colons itself and cannot be cut at the
    // first one. Without a closing bracket the host is empty, which matches nothing below and is
    // refused.
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? 0 : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  absl::AsciiStrToLower(&host);
  bool loopback = host == "localhost" || host == "::1" || host == "169.254.170.2" || host == "169.254.170.23" ||
                  host == "fd00:ec2::23";
  if (!loopback && host.starts_with("127.")) {
    int a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    // The result must be exactly 4: the trailing %c makes it 5 when anything follows the fourth
    // number. A DNS name such as "127.0.0.1.example" passes the prefix test but is refused here.
    // The first number needs no range check because the prefix already fixed it.
    loopback = std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) == 4 && b >= 0 && b < 256 && c >= 0 &&
               c < 256 && d >= 0 && d < 256;
  }
  if (!loopback) {
    return Fail(errors::Errorf(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI: plain http is allowed only to a loopback host or to 169.254.170.2, "
        "169.254.170.23 or fd00:ec2::23, not {:?}",
        host));
  }
  return {};
}

// {"AccessKeyId", "SecretAccessKey", <token_key>, "Expiration"}: the answer of the metadata service, a container
// endpoint or a credential_process. Errors never quote the answer, which holds secrets.
Result<AWSSession::Expiring> ParseCredentialsJSON(std::string_view body, std::string_view token_key,
                                                  std::string_view what) {
  AWSSession::Expiring e;
  std::string expiration;
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail(errors::Errorf("{}: the answer is not a JSON object", what));
    // A key that is missing and one whose value is not a string both read as empty, so a null or
    // numeric AccessKeyId is reported below as absent instead of raising a type error.
    auto str = [&](std::string_view key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    e.credentials.access_key_id = str("AccessKeyId");
    e.credentials.secret_access_key = str("SecretAccessKey");
    e.credentials.session_token = str(token_key);
    expiration = str("Expiration");
  } catch (const std::exception&) {
    return Fail(errors::Errorf("{}: the answer is not JSON", what));
  }
  if (e.credentials.access_key_id.empty() || e.credentials.secret_access_key.empty()) {
    return Fail(errors::Errorf("{}: no AccessKeyId or SecretAccessKey in the answer", what));
  }
  // Without an Expiration, expires keeps the value an Expiring starts with. FromInstanceRole and
  // Cached both test for time_point::max(), which stands for no known end.
  if (!expiration.empty()) {
    auto t = ParseRFC3339(expiration);
    if (!t) return Fail(errors::Errorf("{}: malformed Expiration {:?}", what, expiration));
    e.expires = *t;
  }
  return e;
}

// Runs command through /bin/sh -c exactly as configured (as the Go SDK does), stdin from /dev/null and stderr
// dropped (it is neither logged nor kept, since such tools may print secrets there), in its own process group so
// that a timeout kills whatever it started. Its standard output, at most kMaxProcessOutput bytes.
Result<std::string> RunCredentialProcess(const core::Context& ctx, const std::string& command,
                                         std::chrono::milliseconds timeout) {
  int out[2];
  // O_CLOEXEC keeps both ends of the pipe out of the child. The dup2 action below gives it a copy
  // of the write end as its standard output, and that copy does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(errors::Errorf("credential_process: pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With a process group of 0 the shell leads a new group whose id equals its pid. The kill
  // further down relies on that to reach the shell's children as well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write end, or read would never report end of output even after
  // the child has exited.
  close(out[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    close(out[0]);
    return Fail(errors::Errorf("credential_process: cannot start /bin/sh: {}", std::strerror(rc)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  std::string failure;
  char buf[16384];
  while (true) {
    if (ctx.Done()) {
      failure = "cancelled";
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = fmt::format("did not finish within {}ms", timeout.count());
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time so that a cancelled context is noticed soon. With 250 ms left
    // the waits are about 100, 100 and 50 ms.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) {
      failure = fmt::format("poll: {}", std::strerror(errno));
      break;
    }
    // A timed-out or interrupted wait goes back to the top, where cancellation and the deadline
    // are checked again before the next poll.
    if (n <= 0) continue;
    const ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output
    output.append(buf, static_cast<size_t>(got));
    // Checked after each read of at most 16 KiB, so output overshoots the cap by less than one
    // buffer before the command is given up and killed.
    if (output.size() > kMaxProcessOutput) {
      failure = fmt::format("printed more than {} bytes", kMaxProcessOutput);
      break;
    }
  }
  close(out[0]);
  int status = 0;
  // The output is closed: the shell has still to exit before the deadline.
  while (failure.empty()) {
    // Does not block, so the deadline still holds for a command that closes its output and keeps
    // running. The loop looks again every 10 ms, and is skipped when reading has already failed.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = fmt::format("did not finish within {}ms", timeout.count());
    } else {
      usleep(10000);
    }
  }
  if (!failure.empty()) {
    // The negative pid addresses the whole process group, so tools the shell started die with it.
    kill(-pid, SIGKILL);
    // Reaps the killed shell, which would otherwise stay behind as a zombie. An interrupted wait
    // is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!failure.empty()) return Fail(errors::Errorf("credential_process: {}", failure));
  // Reached when the command ended by itself; after a kill from here the recorded failure has
  // already been returned instead of the signal. Output printed before a non-zero exit is
  // discarded.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(errors::Errorf("credential_process: exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Fail(errors::Errorf("credential_process: killed by signal {}", strsignal(WTERMSIG(status))));
  }
  return output;
}

// The open elements' names live in path[0, depth): the strings stay allocated from one element to the next, so a
// long document costs no allocation per element.
struct XMLState {
  // Borrowed from ParseXML's caller, which is enough because expat calls the handlers while
  // ParseXML is still running.
  const XMLEndFunc* on_end;
  std::vector<std::string> path;
  size_t depth = 0;
  std::string text;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* st = static_cast<XMLState*>(data);
  // Grows path just when the document nests deeper than it has so far; otherwise the slot left by
  // an earlier element is overwritten.
  if (st->depth == st->path.size()) st->path.emplace_back();
  st->path[st->depth++].assign(name);
  // Text is dropped at each start tag and each end tag, so a handler sees the characters since the
  // last tag. For <a>x<b>y</b>z</a>, b is reported with "y" and a with "z". Leaf elements, which
  // the callers here read, get their full text.
  st->text.clear();
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto* st = static_cast<XMLState*>(data);
  if (st->depth == 0) return;
  // Popping first leaves the element's own name intact in path[depth], while the span passed on
  // holds just its ancestors, with the parent last.
  --st->depth;
  (*st->on_end)(st->path[st->depth], std::span<const std::string>(st->path.data(), st->depth), st->text);
  st->text.clear();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  // Expat may deliver one run of text in several calls, for example around entities or line ends,
  // so the pieces are appended.
  static_cast<XMLState*>(data)->text.append(s, static_cast<size_t>(len));
}

// Takes the error code and message out of either style of AWS error body: JSON if the body starts
// with a brace, XML otherwise. A body that cannot be parsed is not an error here; whatever was
// found before the parser stopped is returned, possibly two empty strings.
std::pair<std::string, std::string> ErrorParts(const HTTPResponse& r) {
  std::string code, message;
  if (!r.body.empty() && r.body.front() == '{') {
    try {
      const auto j = nlohmann::json::parse(r.body);
      code = j.value("__type", std::string());
      // Drops a namespace in front of the name: "some.prefix#ThrottlingException" becomes
      // "ThrottlingException". Without a # the whole value is the code.
      if (auto p = code.rfind('#'); p != std::string::npos) code.erase(0, p + 1);
      message = j.contains("message") ? j.value("message", std::string()) : j.value("Message", std::string());
    } catch (const std::exception&) {
    }
    return {code, message};
  }
  (void)ParseXML(r.body, [&](std::string_view name, std::span<const std::string>, std::string_view text) {
    // The first non-empty Code and Message win, at any depth, so the position of the error element
    // in the answer does not matter.
    if (name == "Code" && code.empty()) code = text;
    if (name == "Message" && message.empty()) message = text;
  });
  return {code, message};
}

}  // namespace

std::string AWSErrorCode(const HTTPResponse& r) { return ErrorParts(r).first; }

// With no code to report, falls back to the status and an excerpt of the body, so that an answer
// from something other than AWS, such as a proxy's HTML page, can still be recognized.
std::string AWSErrorMessage(const HTTPResponse& r) {
  auto [code, message] = ErrorParts(r);
  if (!code.empty()) return fmt::format("{}: {} (status code {})", code, message, r.status);
  return fmt::format("status code {}: {}", r.status, BodyExcerpt(r.body));
}

// Calls on_end for each element as it closes, children before their parents. The callback runs
// during the parse, so it may already have stored values when an error is returned; callers must
// check the result before using what they collected.
Result<void> ParseXML(std::string_view body, const XMLEndFunc& on_end) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return Fail(errors::New("cannot create an XML parser"));
  XMLState st{&on_end, {}, 0, {}};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  // The final argument marks this as the whole document, so an element left open is reported as an
  // error instead of waiting for more input.
  const bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  Result<void> result;
  if (!ok) {
    result = Fail(errors::Errorf("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p),
                                 XML_ErrorString(XML_GetErrorCode(p))));
  }
  // Comes after the error text is built, because the line number and error code are read from the
  // parser.
  XML_ParserFree(p);
  return result;
}

AWSSession::AWSSession(AWSSessionOptions options) : options_(std::move(options)) {}

std::string AWSSession::Endpoint(std::string_view region) const {
  const std::string& e = options_.config.endpoint;
  // A configured endpoint is used for any region. One without a scheme gets https, so "host:8443"
  // turns into an https URL on that port.
  if (!e.empty()) return e.find("://") == std::string::npos ? "https://" + e : e;
  const std::string_view suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return fmt::format("https://{}.{}{}", options_.service, region, suffix);
}

// Forgets credentials so that the next call fetches them again; a region that has been found is
// kept.
void AWSSession::Reset() {
  absl::MutexLock lock(&mu_);
  cached_.clear();
}

// Trailing slashes are removed because callers append paths that begin with one.
std::string AWSSession::MetadataBase() const {
  std::string base = options_.env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kDefaultMetadataBase;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Asks for a session token with PUT, then reads path with it. Each call gets a token of its own
// and none is kept between calls, so fetching the role name and then its credentials takes four
// requests.
Result<std::string> AWSSession::MetadataGet(const core::Context& ctx, std::string_view path) {
  if (Truthy(options_.env("AWS_EC2_METADATA_DISABLED"))) return Fail(errors::New("EC2 IMDS access disabled"));
  const std::string base = MetadataBase();
  HTTPRequest token_req{.method = "PUT",
                        .url = base + "/latest/api/token",
                        .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                        .timeout = kMetadataTimeout,
                        .max_body = 4096};
  auto token = options_.request(ctx, token_req);
  if (!token) return Fail(errors::WithMessage(token.error(), "EC2 IMDS token"));
  HTTPRequest req{.method = "GET", .url = base + std::string(path), .timeout = kMetadataTimeout, .max_body = 1 << 20};
  // A status of 403, 404 or 405 means the token request was refused or is unknown to this service,
  // and the read goes on without a token. Other statuses end the lookup.
  if (token->status == 200) {
    req.headers.emplace_back("X-aws-ec2-metadata-token", std::string(Trim(token->body)));
  } else if (token->status != 403 && token->status != 404 && token->status != 405) {
    return Fail(errors::Errorf("EC2 IMDS token: status code {}", token->status));
  }
  auto r = options_.request(ctx, req);
  if (!r) return Fail(errors::WithMessagef(r.error(), "EC2 IMDS {}", path));
  if (r->status != 200) return Fail(errors::Errorf("EC2 IMDS {}: status code {}", path, r->status));
  return std::move(r->body);
}

// The configured region wins, then AWS_REGION, then the instance identity document. The first
// success is remembered for the life of the session; a failure is not stored, so the next call
// tries again.
Result<std::string> AWSSession::Region(const core::Context& ctx) {
  {
    absl::MutexLock lock(&mu_);
    if (!region_.empty()) return region_;
  }
  std::string region = options_.config.region;
  if (region.empty()) region = options_.env("AWS_REGION");
  if (region.empty()) {
    auto doc = MetadataGet(ctx, "/latest/dynamic/instance-identity/document");
    if (!doc) return Fail(doc.error());
    try {
      const auto j = nlohmann::json::parse(*doc);
      if (j.contains("region") && j["region"].is_string()) region = j["region"].get<std::string>();
    } catch (const std::exception& e) {
      return Fail(errors::Errorf("EC2 IMDS instance identity document: {}", e.what()));
    }
    if (region.empty()) return Fail(errors::New("no region in the EC2 IMDS instance identity document"));
  }
  // Locked again only now, since the metadata requests ran without the mutex. Callers arriving
  // together may each do the lookup, and the last one's result stays.
  absl::MutexLock lock(&mu_);
  region_ = region;
  return region;
}

// Returns the entry under key while it is fresh, otherwise runs fetch and stores what it gives.
// The key must name everything that decides whose credentials come back, since two sources under
// one key would receive each other's. An error from fetch is returned and leaves the old entry in
// place, though that entry is not used as a fallback.
Result<AWSCredentials> AWSSession::Cached(const std::string& key, const Fetch& fetch) {
  {
    absl::MutexLock lock(&mu_);
    auto it = cached_.find(key);
    // Credentials that expire at 12:00 are reused until just before 11:59 and fetched anew from
    // 11:59 on. Those with no known end, marked by max(), stay until Reset.
    if (it != cached_.end() && (it->second.expires == std::chrono::system_clock::time_point::max() ||
                                it->second.expires - kExpiryWindow > options_.now())) {
      return it->second.credentials;
    }
  }
  // Must run without the mutex: fetching may reach Region through CallSTS, which locks mu_ itself,
  // and absl::Mutex is not reentrant. The price is that concurrent callers may fetch the same key
  // twice; the last result is kept.
  auto e = fetch();
  if (!e) return Fail(e.error());
  absl::MutexLock lock(&mu_);
  cached_[key] = *e;
  return e->credentials;
}

// The clock's nanoseconds since the epoch as decimal text, for roles that have no configured
// session name.
std::string AWSSession::SessionName() const {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.now().time_since_epoch()).count());
}

// Merges the named section of both files into one map. A result of nullopt means neither file has
// the section, while a section without keys gives an empty map. A file that cannot be opened is
// skipped like one that does not exist.
Result<std::optional<AWSSession::Profile>> AWSSession::LoadProfile(std::string_view name) {
  const std::string home = options_.env("HOME");
  struct File {
    std::string path;
    bool config;  // the config file names its sections "profile <name>", but for "default"
  };
  // The order matters: keys are assigned as they are read, so the credentials file, read second,
  // overrides the same key from the config file. Within a file a later duplicate wins too.
  File files[] = {{options_.env("AWS_CONFIG_FILE"), true}, {options_.env("AWS_SHARED_CREDENTIALS_FILE"), false}};
  if (files[0].path.empty() && !home.empty()) files[0].path = home + "/.aws/config";
  if (files[1].path.empty() && !home.empty()) files[1].path = home + "/.aws/credentials";
  std::optional<Profile> profile;
  for (const File& f : files) {
    if (f.path.empty()) continue;
    std::ifstream in(f.path);
    if (!in) continue;
    std::string line;
    bool in_profile = false, nested = false;
    while (std::getline(in, line)) {
      // An indented line continues the key before it (a nested block such as "s3 =" holds none of ours).
      const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
      std::string_view l = Trim(line);
      if (l.empty() || l.front() == '#' || l.front() == ';') continue;
      if (l.front() == '[' && l.back() == ']') {
        std::string_view section = Trim(l.substr(1, l.size() - 2));
        // In the config file "[profile dev]" names dev and a plain "[dev]" is some other kind of
        // section, so its lines are ignored. In the credentials file the name stands alone.
        if (f.config && section != "default") {
          if (!section.starts_with("profile ") && !section.starts_with("profile\t")) {
            in_profile = false;
            continue;
          }
          // 8 is the length of "profile" plus the blank or tab after it; more blanks are trimmed.
          section = Trim(section.substr(8));
        }
        in_profile = section == name;
        nested = false;
        if (in_profile && !profile) profile.emplace();
        continue;
      }
      if (!in_profile || (indented && nested)) continue;
      // Splits at the first equals sign, so a value that contains one, as base64 text can, stays
      // whole.
      const auto eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(Trim(l.substr(0, eq)));
      const std::string_view value = Trim(l.substr(eq + 1));
      // An empty value may open a nested block. After "s3 =" the indented lines are skipped until
      // a line without indentation, or a new section, so a nested setting cannot replace a key of
      // the profile itself.
      nested = value.empty();
      (*profile)[key] = value;
    }
  }
  return profile;
}

// Serves the credential_source key of a profile, and BaseCredentials for its environment step. The
// environment is read on each call and not cached; the other two sources go through Cached.
Result<AWSCredentials> AWSSession::FromCredentialSource(const core::Context& ctx, std::string_view source) {
  if (source == "Environment") {
    AWSCredentials env{options_.env("AWS_ACCESS_KEY_ID"), options_.env("AWS_SECRET_ACCESS_KEY"),
                       options_.env("AWS_SESSION_TOKEN")};
    // Falls back to the shorter variable names, each half on its own, so the pair may mix the two
    // styles.
    if (env.access_key_id.empty()) env.access_key_id = options_.env("AWS_ACCESS_KEY");
    if (env.secret_access_key.empty()) env.secret_access_key = options_.env("AWS_SECRET_KEY");
    if (env.access_key_id.empty() || env.secret_access_key.empty()) {
      return Fail(errors::New("credential_source Environment: no AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
    }
    return env;
  }
  if (source == "Ec2InstanceMetadata") return FromInstanceRole(ctx);
  if (source == "EcsContainer") {
    auto c = FromContainer(ctx);
    if (!c) return Fail(c.error());
    if (!*c) {
      return Fail(errors::New(
          "credential_source EcsContainer: neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor _FULL_URI is set"));
    }
    return **c;
  }
  return Fail(errors::Errorf("unknown credential_source {:?}", source));
}

// A result of nullopt means the profile is absent or names no source, and the caller may try the
// next one; an error means the profile is there but unusable, and ends the search. The branches
// are in order of precedence: source_profile comes before the profile's own keys, which come
// before credential_source, web identity and credential_process.
Result<std::optional<AWSCredentials>> AWSSession::FromProfile(const core::Context& ctx, std::string_view name,
                                                              std::vector<std::string>& visited) {
  using Found = std::optional<AWSCredentials>;
  auto loaded = LoadProfile(name);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) return Found();
  const Profile& p = **loaded;
  auto get = [&](std::string_view key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  const std::string role_arn = get("role_arn"), source_profile = get("source_profile");
  const std::string key = get("aws_access_key_id"), secret = get("aws_secret_access_key");
  const std::string web_identity = get("web_identity_token_file"), process = get("credential_process");
  const std::string credential_source = get("credential_source");
  auto fail = [&](const Error& e) { return Fail(errors::WithMessagef(e, "profile {:?}", name)); };
  // Holds the chain of profiles being resolved. If a names b and b names a, visited is {a, b} when
  // b's source_profile is looked at, and the search ends with an error instead of recursing
  // forever.
  visited.emplace_back(name);

  std::optional<AWSCredentials> base;
  // A profile that names itself as its source is no loop: it falls through to its own keys, which
  // then serve as the base for role_arn.
  if (!source_profile.empty() && source_profile != name) {
    if (std::find(visited.begin(), visited.end(), source_profile) != visited.end()) {
      return fail(errors::Errorf("source_profile {:?} loops back", source_profile));
    }
    auto src = FromProfile(ctx, source_profile, visited);
    if (!src) return fail(src.error());
    if (!*src) return fail(errors::Errorf("source_profile {:?} gives no credentials", source_profile));
    base = std::move(*src);
  } else if (!key.empty() || !secret.empty()) {
    if (key.empty() || secret.empty()) {
      return fail(errors::New(
          "SharedCredsLoad: the profile lacks a key (aws_access_key_id and aws_secret_access_key must both be set)"));
    }
    base = AWSCredentials{key, secret, get("aws_session_token")};
  } else if (!credential_source.empty()) {
    auto src = FromCredentialSource(ctx, credential_source);
    if (!src) return fail(src.error());
    base = std::move(*src);
  } else if (!web_identity.empty()) {
    if (role_arn.empty()) return fail(errors::New("web_identity_token_file needs role_arn"));
    auto w = FromWebIdentity(ctx, web_identity, role_arn, get("role_session_name"));
    if (!w) return fail(w.error());
    // Returned at once because STS has already answered with the role's credentials. Going on
    // would assume role_arn a second time.
    return Found(std::move(*w));
  } else if (!get("sso_session").empty() || !get("sso_start_url").empty() || !get("sso_account_id").empty()) {
    return fail(
        errors::New("AWS IAM Identity Center (SSO) credentials are not supported; "
                    "use credential_process, static keys or a role"));
  } else if (!process.empty()) {
    auto pc = FromProcess(ctx, process);
    if (!pc) return fail(pc.error());
    base = std::move(*pc);
  }
  // Without a role the base is the answer, and it is empty when no branch above applied.
  if (role_arn.empty()) return base;
  if (!base) return fail(errors::New("role_arn needs source_profile, credential_source or web_identity_token_file"));
  auto assumed = AssumeRole(ctx, *base, role_arn, get("external_id"), get("role_session_name"));
  if (!assumed) return fail(assumed.error());
  return Found(std::move(*assumed));
}

// Trades a token file for role credentials at STS. No AWS keys are needed, so CallSTS gets a null
// base and sends the request unsigned.
Result<AWSCredentials> AWSSession::FromWebIdentity(const core::Context& ctx, const std::string& token_file,
                                                   const std::string& role_arn, std::string session_name) {
  return Cached("web-identity " + role_arn + " " + token_file, [&]() -> Result<Expiring> {
    // The file is read at every renewal: whoever issues the token rotates it in place.
    auto token = ReadCapped(token_file, kMaxTokenFile);
    if (!token) return Fail(errors::WithMessage(token.error(), "WebIdentityErr: cannot read the token file"));
    // Token files often end in a newline, which would otherwise be encoded into the form as part
    // of the token.
    const std::string_view t = Trim(*token);
    if (t.empty()) return Fail(errors::Errorf("WebIdentityErr: the token file {} is empty", token_file));
    if (session_name.empty()) session_name = SessionName();
    const std::string form = fmt::format("RoleArn={}&RoleSessionName={}&WebIdentityToken={}", FormEncode(role_arn),
                                         FormEncode(session_name), FormEncode(t));
    return CallSTS(ctx, "AssumeRoleWithWebIdentity", form, nullptr);
  });
}

// Returns nullopt when neither variable is set, so that the chain can go on. Once one is set, any
// failure is an error. The relative path wins if both are present.
Result<std::optional<AWSCredentials>> AWSSession::FromContainer(const core::Context& ctx) {
  const std::string relative = options_.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = options_.env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (relative.empty() && full.empty()) return std::optional<AWSCredentials>();
  std::string url;
  if (!relative.empty()) {
    // The path is appended directly to the base's host, so text without a leading slash would
    // become part of the host name.
    if (relative.front() != '/') {
      return Fail(errors::New("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must be a path starting with /"));
    }
    url = std::string(kContainerBase) + relative;
  } else {
    auto checked = CheckContainerURL(full);
    if (!checked) return Fail(checked.error());
    url = full;
  }
  auto creds = Cached("container " + url, [&]() -> Result<Expiring> {
    std::string token;
    if (const std::string file = options_.env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      auto t = ReadCapped(file, kMaxTokenFile);
      if (!t) return Fail(errors::WithMessage(t.error(), "container credentials: cannot read the authorization token"));
      token = Trim(*t);
    } else {
      token = options_.env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break inside a header value would end the header early. A token from a file has had
    // its final newline trimmed by now, while one from the environment is checked as it stands.
    if (token.find_first_of("\r\n") != std::string::npos) {
      return Fail(errors::New("container credentials: the authorization token holds a line break"));
    }
    HTTPRequest req{.method = "GET", .url = url, .timeout = kContainerTimeout, .max_body = kMaxCredentialsAnswer};
    if (!token.empty()) req.headers.emplace_back("Authorization", token);
    auto r = options_.request(ctx, req);
    if (!r) return Fail(errors::WithMessage(r.error(), "container credentials"));
    if (r->status != 200) return Fail(errors::Errorf("container credentials: status code {}", r->status));
    return ParseCredentialsJSON(r->body, "Token", "container credentials");
  });
  if (!creds) return Fail(creds.error());
  return std::optional<AWSCredentials>(std::move(*creds));
}

// Cached by the command text, so the command runs again when its credentials near expiry, not for
// each request.
Result<AWSCredentials> AWSSession::FromProcess(const core::Context& ctx, const std::string& command) {
  return Cached("process " + command, [&]() -> Result<Expiring> {
    auto out = RunCredentialProcess(ctx, command, options_.process_timeout);
    if (!out) return Fail(out.error());
    const std::string_view what = "credential_process";
    try {
      const auto j = nlohmann::json::parse(*out);
      // The order of these tests matters: reading a missing key of a const JSON object with [] is
      // undefined, so contains comes first. Version must be the number 1; the string "1" is
      // refused.
      if (!j.is_object() || !j.contains("Version") || j["Version"] != 1) {
        return Fail(errors::New("credential_process: the output's Version is not 1"));
      }
    } catch (const std::exception&) {
      // The parser's message quotes the output, which may hold a secret.
      return Fail(errors::New("credential_process: the output is not JSON"));
    }
    return ParseCredentialsJSON(*out, "SessionToken", what);
  });
}

// Asks the metadata service for the role's name and then for that role's credentials. The fixed
// cache key is enough because an entry belongs to this machine's role.
Result<AWSCredentials> AWSSession::FromInstanceRole(const core::Context& ctx) {
  return Cached("instance role", [&]() -> Result<Expiring> {
    auto roles = MetadataGet(ctx, "/latest/meta-data/iam/security-credentials/");
    if (!roles) return Fail(errors::WithMessage(roles.error(), "EC2RoleRequestError: no EC2 instance role found"));
    std::string_view role = Trim(*roles);
    // The listing may hold several lines, of which the first is used. Without a newline find gives
    // npos and the whole text is the name.
    role = role.substr(0, role.find('\n'));
    if (role.empty()) return Fail(errors::New("EC2RoleRequestError: no EC2 instance role found"));
    auto doc = MetadataGet(ctx, "/latest/meta-data/iam/security-credentials/" + std::string(Trim(role)));
    if (!doc) {
      return Fail(
          errors::WithMessage(doc.error(), "EC2RoleRequestError: failed to get the EC2 instance role's credentials"));
    }
    try {
      const auto j = nlohmann::json::parse(*doc);
      // The service can answer 200 and still report a failure in Code; a missing Code counts as
      // success. A body that does not parse is passed over here because ParseCredentialsJSON below
      // reports it.
      if (j.is_object() && j.value("Code", std::string("Success")) != "Success") {
        return Fail(errors::Errorf("EC2RoleRequestError: instance role credentials: code {:?}",
                                   j.value("Code", std::string())));
      }
    } catch (const std::exception&) {
    }
    auto e = ParseCredentialsJSON(*doc, "Token", "EC2RoleRequestError: instance role credentials");
    // These credentials rotate, so an answer without an expiry must not be kept for good. Given 5
    // minutes and the one-minute window, it is fetched again after about 4.
    if (e && e->expires == std::chrono::system_clock::time_point::max()) e->expires = options_.now() + 5min;
    return e;
  });
}

// Configured static keys come first. A configured profile then takes the place of the environment,
// web identity and AWS_PROFILE steps, which are tried just when none is configured. Container and
// instance role come last in both cases. Sources that are not set up are passed over, but one that
// is set up and fails ends the chain, so a broken setup does not quietly run under another
// identity.
Result<AWSCredentials> AWSSession::BaseCredentials(const core::Context& ctx) {
  const AWSConfig& c = options_.config;
  if (!c.access_key.empty() || !c.secret_key.empty()) {
    if (c.access_key.empty() || c.secret_key.empty()) {
      return Fail(errors::New("EmptyStaticCreds: static credentials are empty"));
    }
    return AWSCredentials{c.access_key, c.secret_key.Reveal(), ""};
  }
  std::vector<std::string> visited;
  if (!c.profile.empty()) {
    auto f = FromProfile(ctx, c.profile, visited);
    if (!f) return Fail(f.error());
    if (*f) return **f;
  } else {
    auto env = FromCredentialSource(ctx, "Environment");
    // An error here means that no complete pair of keys is set, which is normal on the way down
    // the chain, so it is dropped.
    if (env) return env;
    const std::string token_file = options_.env("AWS_WEB_IDENTITY_TOKEN_FILE");
    const std::string role_arn = options_.env("AWS_ROLE_ARN");
    if (!token_file.empty() || !role_arn.empty()) {
      if (token_file.empty() || role_arn.empty()) {
        return Fail(errors::New("WebIdentityErr: AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must both be set"));
      }
      return FromWebIdentity(ctx, token_file, role_arn, options_.env("AWS_ROLE_SESSION_NAME"));
    }
    std::string profile = options_.env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    auto f = FromProfile(ctx, profile, visited);
    if (!f) return Fail(f.error());
    if (*f) return **f;
  }
  auto container = FromContainer(ctx);
  if (!container) return Fail(container.error());
  if (*container) return **container;
  auto role = FromInstanceRole(ctx);
  if (!role) return Fail(errors::WithMessage(role.error(), "NoCredentialProviders: no valid providers in chain"));
  return role;
}

// Posts one STS action and reads the credentials from its XML answer. The form must arrive already
// encoded and without Action or Version, which are added here. A null base sends the request
// unsigned.
Result<AWSSession::Expiring> AWSSession::CallSTS(const core::Context& ctx, std::string_view action,
                                                 const std::string& form, const AWSCredentials* base) {
  auto region = Region(ctx);
  if (!region) return Fail(region.error());
  // A configured endpoint takes the STS calls too; otherwise the global endpoint, signed for us-east-1.
  const bool custom = !options_.config.endpoint.empty();
  const std::string url = custom ? Endpoint(*region) : "https://sts.amazonaws.com/";
  const std::string signing_region = custom ? *region : "us-east-1";
  const std::string body = fmt::format("Action={}&{}&Version=2011-06-15", action, form);
  const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
  HTTPRequest req{.method = "POST", .url = url, .body = body, .content_type = content_type, .max_body = 1 << 20};
  if (base != nullptr) {
    // The signature covers the URL, content type and body, so these must match what req sends;
    // both are built from the same variables.
    HeaderList headers =
        SignV4({.method = "POST", .url = url, .headers = {{"Content-Type", content_type}}, .body = body}, *base,
               signing_region, "sts", options_.now());
    for (auto& h : headers) {
      // Content-Type was passed to SignV4 so that it is signed, but req already carries it in
      // content_type.
      if (h.first != "Content-Type") req.headers.push_back(std::move(h));
    }
  }
  auto r = options_.request(ctx, req);
  if (!r) return Fail(errors::WithMessagef(r.error(), "STS {}", action));
  if (r->status != 200) return Fail(errors::Errorf("STS {}: {}", action, AWSErrorMessage(*r)));
  Expiring e;
  std::string expiration;
  auto ok = ParseXML(r->body, [&](std::string_view name, std::span<const std::string> path, std::string_view text) {
    // Accepts elements directly inside Credentials, so an element of the same name elsewhere in
    // the answer is not taken for one of them.
    if (path.empty() || path.back() != "Credentials") return;
    if (name == "AccessKeyId") e.credentials.access_key_id = text;
    if (name == "SecretAccessKey") e.credentials.secret_access_key = text;
    if (name == "SessionToken") e.credentials.session_token = text;
    if (name == "Expiration") expiration = text;
  });
  if (!ok) return Fail(errors::WithMessagef(ok.error(), "STS {}", action));
  if (e.credentials.access_key_id.empty() || e.credentials.secret_access_key.empty()) {
    return Fail(errors::Errorf("STS {}: no credentials in the answer", action));
  }
  // An absent or unreadable Expiration falls back to 15 minutes, the same span as the 900 seconds
  // AssumeRole asks for, so the entry is still renewed.
  e.expires = ParseRFC3339(expiration).value_or(options_.now() + 15min);
  return e;
}

// Trades base for the role's credentials, in a request signed with base. A session name is made up
// at fetch time if none is given, so each renewal then gets a new one.
Result<AWSCredentials> AWSSession::AssumeRole(const core::Context& ctx, const AWSCredentials& base,
                                              const std::string& role_arn, const std::string& external_id,
                                              std::string session_name) {
  // Keyed by the role alone: the base credentials may rotate (an instance role's do) while what STS gave holds.
  return Cached("assume " + role_arn + " " + external_id, [&]() -> Result<Expiring> {
    if (session_name.empty()) session_name = SessionName();
    // 900 seconds is 15 minutes; with the one-minute window of Cached the role is assumed again
    // after about 14.
    std::string form = fmt::format("DurationSeconds=900&RoleArn={}&RoleSessionName={}", FormEncode(role_arn),
                                   FormEncode(session_name));
    // ExternalId is left out altogether when empty, not sent as an empty parameter.
    if (!external_id.empty())
      form = fmt::format("DurationSeconds=900&ExternalId={}&RoleArn={}&RoleSessionName={}", FormEncode(external_id),
                         FormEncode(role_arn), FormEncode(session_name));
    return CallSTS(ctx, "AssumeRole", form, &base);
  });
}

// Resolves the base first on each call, even when the role's credentials are still cached, so a
// failing base source is reported at once. The configured role is assumed on top of whatever the
// chain gave, which may itself be a role from a profile.
Result<AWSCredentials> AWSSession::Credentials(const core::Context& ctx) {
  auto base = BaseCredentials(ctx);
  if (!base || options_.config.role_arn.empty()) return base;
  return AssumeRole(ctx, *base, options_.config.role_arn, "", "");
}

// Signs the caller's headers along with the body and sends the request. The answer is returned
// whatever its status, so callers must check it and can turn a failure into text with
// AWSErrorMessage.
Result<HTTPResponse> AWSSession::Post(const core::Context& ctx, std::string body, std::string content_type,
                                      HeaderList headers) {
  auto region = Region(ctx);
  if (!region) return Fail(region.error());
  auto creds = Credentials(ctx);
  if (!creds) return Fail(creds.error());
  const std::string url = Endpoint(*region);
  HeaderList to_sign = std::move(headers);
  to_sign.emplace_back("Content-Type", content_type);
  // Signing takes a copy of body and has to come before body is moved into the request below, or
  // the signature would cover an empty body.
  HeaderList signed_headers = SignV4({.method = "POST", .url = url, .headers = std::move(to_sign), .body = body},
                                     *creds, *region, options_.service, options_.now());
  HTTPRequest req{.method = "POST", .url = url, .body = std::move(body), .content_type = std::move(content_type)};
  for (auto& h : signed_headers) {
    // As in CallSTS, the content type is signed here but travels in req.content_type.
    if (h.first != "Content-Type") req.headers.push_back(std::move(h));
  }
  return options_.request(ctx, req);
}

}  // namespace quorv::discovery::prometheus::sd
