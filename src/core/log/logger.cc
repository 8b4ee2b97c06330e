/*
 * Filters log calls, builds entries and passes them to a core together with the logger's context
 * fields. A logger is a small value: With, Named, WithCore and WithClock each change a copy and
 * leave the original as it was. Context fields form a chain of shared nodes, joined into one list
 * when first needed. Without a core entries are dropped, though Fatal still ends the process.
 */
#include "core/log/logger.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/strconv/quote.h"

namespace quorv::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // Taking the character as unsigned matters: std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Empty text counts as info, so an unset level is not an error.
  if (lower.empty() || lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "dpanic") return Level::kDPanic;
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  return Fail(errors::Errorf("unrecognized level: {}", strconv::Quote(text)));
}

// Copies the text, the strings and the pointed-to error, so the result can outlive the call that
// supplied the field.
OwnedField OwnedField::From(const Field& f) {
  OwnedField o;
  o.key = std::string(f.key);
  o.kind = f.kind;
  o.str = std::string(f.str);
  o.num = f.num;
  if (f.err) o.err = *f.err;
  o.strings.assign(f.strings.begin(), f.strings.end());
  return o;
}

// The result points into this object, so it must not outlive it or be used after it changes.
Field OwnedField::field() const {
  Field f;
  f.key = key;
  f.kind = kind;
  f.str = str;
  f.num = num;
  f.err = kind == Field::Kind::kError ? &err : nullptr;
  f.strings = strings;
  return f;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  Log(level, msg, std::span<const Field>(fields.begin(), fields.size()));
}

std::chrono::system_clock::time_point Logger::Now() const {
  return clock_ ? clock_->Now() : std::chrono::system_clock::now();
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) const {
  // The level, then the core's own decision (sampling), before anything is built: a dropped entry costs a
  // few comparisons and allocates nothing.
  if (!core_ || !core_->Enabled(level)) return;
  Entry entry{level, Now(), name_, msg};
  if (!core_->Check(entry)) return;
  core_->Write(entry, context(), fields);
}

void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields) const {
  // A fatal entry is never sampled away: it explains why the process ends.
  if (core_) {
    Entry entry{Level::kFatal, Now(), name_, msg};
    core_->Write(entry, context(), std::span<const Field>(fields.begin(), fields.size()));
    core_->Sync();
  }
  // std::_Exit does not promise to flush stdio, so buffered output is pushed out first.
  std::fflush(nullptr);
  // Other threads keep running until the end: skip the static destructors they might still be using.
  std::_Exit(1);
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger child = *this;
  auto ctx = std::make_shared<ContextNode>();
  ctx->parent = context_;
  ctx->own.reserve(fields.size());
  for (const auto& f : fields) ctx->own.push_back(OwnedField::From(f));
  child.context_ = std::move(ctx);
  return child;
}

std::span<const OwnedField> Logger::ContextNode::Fields() const {
  if (!parent) return own;
  // Loggers on several threads may share a node, so the joined list is built exactly once. The
  // parent is flattened first and its fields come first: With(a) then With(b) gives a, b. The list
  // must stay unchanged afterwards, because returned spans point into it.
  std::call_once(flattened, [this] {
    auto inherited = parent->Fields();
    all.reserve(inherited.size() + own.size());
    all.assign(inherited.begin(), inherited.end());
    all.insert(all.end(), own.begin(), own.end());
  });
  return all;
}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  // Naming "db" under "app" gives "app.db"; an unnamed parent adds no dot.
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

Logger Logger::WithCore(std::shared_ptr<Core> core) const {
  Logger child = *this;
  child.core_ = std::move(core);
  return child;
}

Logger Logger::WithClock(std::shared_ptr<const Clock> clock) const {
  Logger child = *this;
  child.clock_ = std::move(clock);
  return child;
}

void Logger::Sync() const {
  if (core_) core_->Sync();
}

std::span<const OwnedField> Logger::context() const {
  if (!context_) return {};
  return context_->Fields();
}

Logger Nop() { return Logger(); }

}  // namespace quorv::log
