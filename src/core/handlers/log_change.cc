/*
 * Changes a shared log level on request and arms a timer that puts the old one back. A request is
 * decoded and checked in full before the lock is taken; then the level, the announcements, the
 * request id and the timer change together under it. Each timer callback carries the id of its own
 * change and does nothing once a newer change or Stop has moved the id on.
 */
#include "core/handlers/log_change.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/handlers/router_handler.h"

namespace quorv::handlers {

// Lives apart from the handler in a shared_ptr, so that a timer callback can hold a weak reference
// and find out whether the state still exists.
struct LogChangeHandler::State {
  State(log::AtomicLevel l, std::vector<log::Logger> ls, std::shared_ptr<Clock> c)
      : level(std::move(l)), loggers(std::move(ls)), original_level(level.Get()), clock(std::move(c)) {}

  // Must stay declared before original_level, whose initialiser reads it; members are initialised
  // in declaration order.
  log::AtomicLevel level;
  std::vector<log::Logger> loggers;
  const log::Level original_level;
  std::shared_ptr<Clock> clock;

  absl::Mutex mu;
  uint64_t request_id ABSL_GUARDED_BY(mu) = 0;  // of the latest accepted change
  std::unique_ptr<Timer> pending ABSL_GUARDED_BY(mu);

  // Stopping a timer cannot recall a callback that has already started and may be waiting for mu.
  // The id settles that case: after changes 1 and 2, the callback of change 1 finds request_id at
  // 2 and returns.
  void ResetIfLatest(uint64_t id) {
    absl::MutexLock lock(&mu);
    if (id != request_id) return;
    level.Set(original_level);
    for (const auto& logger : loggers) {
      logger.Info("reset log level back to original level", {log::String("level", log::LevelName(original_level))});
    }
  }
};

namespace {

struct ChangeRequest {
  std::string log_level;
  std::optional<int64_t> duration_seconds;
};

std::string_view TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// One JSON value from the front of the body; what follows it is not read.
Result<ChangeRequest> DecodeChangeRequest(const std::string& body) {
  nlohmann::json value;
  try {
    // Stream extraction stops after the first value, where json::parse on the whole string would
    // reject trailing text.
    std::istringstream in(body);
    in >> value;
  } catch (const nlohmann::json::parse_error& e) {
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail(errors::Plain("EOF"));
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] "); msg.starts_with("[json.exception") && close != std::string::npos) {
      msg = msg.substr(close + 2);
    }
    return Fail(errors::Plain("json: " + msg));
  }
  if (!value.is_object()) {
    return Fail(errors::Plain(fmt::format("json: cannot unmarshal {} into a log change request", TypeName(value))));
  }
  ChangeRequest out;
  for (const auto& [key, member] : value.items()) {
    if (key == "log_level") {
      // A null counts as an absent field: here the word stays empty and is refused later as an
      // unknown level, while a null duration takes the default.
      if (member.is_null()) continue;
      if (!member.is_string()) {
        return Fail(errors::Plain(
            fmt::format("json: cannot unmarshal {} into field \"log_level\" of type string", TypeName(member))));
      }
      out.log_level = member.get<std::string>();
    } else if (key == "duration") {
      if (member.is_null()) continue;
      // Must come before the is_number_integer test, which is true for unsigned values as well;
      // 18446744073709551615 read as int64_t would turn into -1.
      if (member.is_number_unsigned()) {
        // Anything this large is clamped later; keep it out of signed overflow here.
        auto u = member.get<uint64_t>();
        out.duration_seconds = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
      } else if (member.is_number_integer()) {
        out.duration_seconds = member.get<int64_t>();
      } else {
        // Floating-point values end up here, 2.0 included, since the parser does not store them as
        // integers.
        std::string shown = member.is_number() ? "number " + member.dump() : std::string(TypeName(member));
        return Fail(errors::Plain(fmt::format("json: cannot unmarshal {} into field \"duration\" of type int", shown)));
      }
    } else {
      return Fail(errors::Plain(fmt::format("json: unknown field \"{}\"", key)));
    }
  }
  return out;
}

// The match is exact and case-sensitive, so "INFO" and the empty word give nothing.
std::optional<log::Level> LevelFromWord(std::string_view word) {
  if (word == "debug") return log::Level::kDebug;
  if (word == "info") return log::Level::kInfo;
  if (word == "warn") return log::Level::kWarn;
  if (word == "error") return log::Level::kError;
  if (word == "panic") return log::Level::kPanic;
  if (word == "fatal") return log::Level::kFatal;
  return std::nullopt;
}

}  // namespace

LogChangeHandler::LogChangeHandler(log::AtomicLevel level, std::vector<log::Logger> loggers,
                                   std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(level), std::move(loggers), std::move(clock))) {}

LogChangeHandler::~LogChangeHandler() = default;

log::Level LogChangeHandler::original_level() const { return state_->original_level; }

void LogChangeHandler::Stop() {
  absl::MutexLock lock(&state_->mu);
  // Raising the id also disarms a callback that is already waiting for the lock, which stopping
  // the timer alone would not do.
  ++state_->request_id;  // no reset is the latest any more
  if (state_->pending) state_->pending->Stop();
  state_->pending.reset();
}

void LogChangeHandler::ServeHTTP(http::Request& request, http::Response& response) {
  if (request.method != "PUT") {
    http::PlainTextError(response, "endpoint only accepts PUT requests", 400);
    return;
  }
  auto decoded = DecodeChangeRequest(request.body);
  if (!decoded) {
    http::PlainTextError(response, decoded.error().Message(), 400);
    return;
  }
  auto level = LevelFromWord(decoded->log_level);
  if (!level) {
    http::PlainTextError(response, "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]", 400);
    return;
  }
  // A missing duration becomes 60, and a huge one is cut to 604800. A value of -5 stays -5 in the
  // log lines, but the delay is raised to 0.
  int64_t seconds = decoded->duration_seconds.value_or(kDefaultLogChangeDuration.count());
  seconds = std::min<int64_t>(seconds, kMaxLogChangeDuration.count());
  auto delay = std::chrono::seconds(std::max<int64_t>(seconds, 0));

  State& s = *state_;
  // Held until the new timer is stored. This relies on AfterFunc not calling fn from inside
  // itself: the callback takes the same mutex, which is not reentrant.
  absl::MutexLock lock(&s.mu);
  s.level.Set(*level);
  std::string shown = std::to_string(seconds);
  for (const auto& logger : s.loggers) {
    // Written after the level has changed, at a severity the new level admits. Error, panic and
    // fatal are set without a line.
    switch (*level) {
      case log::Level::kInfo: logger.Info("log Level set to Info", {log::String("duration", shown)}); break;
      case log::Level::kWarn: logger.Warn("log Level set to Warn", {log::String("duration", shown)}); break;
      case log::Level::kDebug: logger.Info("log Level set to Debug", {log::String("duration", shown)}); break;
      default: break;
    }
  }
  uint64_t id = ++s.request_id;
  if (s.pending) s.pending->Stop();
  // The state owns the timer, so a strong pointer in the callback could form a cycle that keeps
  // both alive. Once the state is gone, the callback does nothing and the level stays as it was.
  s.pending = s.clock->AfterFunc(delay, [weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock()) state->ResetIfLatest(id);
  });
}

Result<std::shared_ptr<LogChangeHandler>> RegisterLogChangeEndpoint(log::AtomicLevel level, http::Router& router,
                                                                    std::vector<log::Logger> loggers,
                                                                    std::shared_ptr<Clock> clock) {
  // ServeHTTP calls the clock unchecked, so a null one is refused here.
  if (!clock) return Fail(errors::Errorf("log change endpoint: clock is required"));
  auto handler = std::make_shared<LogChangeHandler>(std::move(level), std::move(loggers), std::move(clock));
  // Each route holds a copy of this closure, and with it a share in the handler.
  auto serve = [handler](http::Request& request, http::Response& response) { handler->ServeHTTP(request, response); };
  if (auto ok = router.POST("/set_log_level", ConvertToRouterHandler(serve)); !ok) return Fail(ok.error());
  if (auto ok = router.PUT("/set_log_level", ConvertToRouterHandler(serve)); !ok) return Fail(ok.error());
  return handler;
}

}  // namespace quorv::handlers
