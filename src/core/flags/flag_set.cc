/*
 * Parses command-line arguments against a table of defined flags and prints the usage text from
 * the same table. Definitions go through Var into the sorted map formal_; Parse then calls
 * ParseOne until it reports an error or no further flag, with next_ marking the first unread
 * argument. A flag's text is stored straight into its Value, the same object that the pointers
 * from String and Bool refer to. Parse errors other than a help request pass through Failf, which
 * prints them before they are returned.
 */
#include "core/flags/flag_set.h"

#include <fmt/format.h>

#include <ostream>

#include "base/strconv/parse.h"
#include "base/strconv/quote.h"

namespace quorv::flags {

namespace {

// The name in back quotes in a usage text names the value ("a `file` to read"); else the kind's name.
struct UnquotedUsage {
  std::string name;
  std::string usage;
};

// "a `file` to read" gives the name "file" and the text "a file to read". A lone back quote stays
// in the text and the kind's name is used.
UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // The search resumes behind each hit in the source, so inserted text is never searched again,
  // even when it holds the searched text, as "\n    \t" does for "\n". from must not be empty, or
  // pos would never advance.
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

Result<void> StringValue::Set(std::string_view text) {
  v_ = std::string(text);
  return {};
}

Result<void> BoolValue::Set(std::string_view text) {
  const auto b = strconv::ParseBool(text);
  // Returns before the assignment, so a refused text leaves the old value in place.
  if (!b) return Fail(errors::Plain("parse error"));
  v_ = *b;
  return {};
}

const Error& ErrHelp() {
  static const Error err = errors::Plain("flag: help requested");
  return err;
}

int ExitCodeFor(const Error& parse_error) { return errors::Is(parse_error, ErrHelp()) ? 0 : 2; }

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

Result<const std::string*> FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  // The address is taken before the move and stays good after it: moving the unique_ptr hands over
  // ownership without relocating the value.
  const std::string* p = &v->value();
  if (auto r = Var(std::move(v), std::move(name), std::move(usage)); !r) return Fail(r.error());
  return p;
}

Result<const bool*> FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  const bool* p = &v->value();
  if (auto r = Var(std::move(v), std::move(name), std::move(usage)); !r) return Fail(r.error());
  return p;
}

Result<void> FlagSet::Var(std::unique_ptr<Value> value, std::string name, std::string usage) {
  if (name.empty()) return Fail(errors::New("flag name is empty"));
  if (name.front() == '-') return Fail(errors::Errorf("flag {} begins with -", strconv::Quote(name)));
  if (name.find('=') != std::string::npos) return Fail(errors::Errorf("flag {} contains =", strconv::Quote(name)));
  // Checked before emplace, which would silently drop a second flag of the same name and destroy
  // the value the caller's pointer refers to.
  if (formal_.contains(name)) {
    return Fail(name_.empty() ? errors::Errorf("flag redefined: {}", name)
                              : errors::Errorf("{} flag redefined: {}", name_, name));
  }
  Flag flag{name, std::move(usage), std::move(value), {}};
  // Captured now because parsing overwrites the value, while the usage text must go on showing the
  // original default.
  flag.def_value = flag.value->String();
  formal_.emplace(std::move(name), std::move(flag));
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;  // two spaces before the dash, as Go aligns it
    const UnquotedUsage u = UnquoteUsage(flag);
    // The kind's name counts towards the width: "  -x" has 4 characters and keeps its help text on
    // the line, "  -c file" has 9 and does not.
    if (!u.name.empty()) {
      b += ' ';
      b += u.name;
    }
    // A one-letter switch keeps its help text on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    b += ReplaceAll(u.usage, "\n", "\n    \t");
    if (flag.def_value != flag.value->ZeroString()) {
      b += " (default ";
      b += flag.value->QuoteDefault() ? strconv::Quote(flag.def_value) : flag.def_value;
      b += ')';
    }
    out += b;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const { output_ << Defaults(); }

void FlagSet::Usage() const {
  // An installed function replaces the heading as well as the list of flags, also when Failf or a
  // help request asks for the usage.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    output_ << "Usage:\n";
  } else {
    output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
  output_.flush();
}

Error FlagSet::Failf(std::string message) {
  output_ << message << '\n';
  Usage();
  return errors::Plain(std::move(message));
}

Result<void> FlagSet::Parse(std::span<const std::string> arguments) {
  parsed_ = true;
  // Copied because Args() hands out a view of the leftovers, which must not depend on the caller's
  // storage.
  args_.assign(arguments.begin(), arguments.end());
  next_ = 0;
  for (;;) {
    auto seen = ParseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return {};
  }
}

Result<bool> FlagSet::ParseOne() {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  // An ordinary word or a lone "-" ends the flags without moving next_, so it stays the first
  // entry of Args(); "--" below is skipped instead.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      ++next_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Catches forms such as "---v" and "-=v". next_ has not moved yet, so the bad argument remains
  // in Args().
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf(fmt::format("bad flag syntax: {}", s)));

  ++next_;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "s=a=b" gives the name "s" and the value "a=b". has_value keeps
  // "-s=", an empty value, apart from "-s", which still needs one.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Tested only after the lookup has failed, so a flag defined as "h" or "help" takes
    // precedence.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp());
    }
    return Fail(Failf(fmt::format("flag provided but not defined: -{}", name)));
  }
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    if (has_value) {
      if (auto r = v.Set(value); !r) {
        return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", strconv::Quote(value), name, r.error())));
      }
    } else if (auto r = v.Set("true"); !r) {
      return Fail(Failf(fmt::format("invalid boolean flag {}: {}", name, r.error())));
    }
  } else {
    // The value may be the next argument, whatever it looks like.
    if (!has_value && next_ < args_.size()) {
      has_value = true;
      value = args_[next_++];
    }
    if (!has_value) return Fail(Failf(fmt::format("flag needs an argument: -{}", name)));
    if (auto r = v.Set(value); !r) {
      return Fail(Failf(fmt::format("invalid value {} for flag -{}: {}", strconv::Quote(value), name, r.error())));
    }
  }
  // Reached only once Set has succeeded, so a refused value does not by itself mark the flag as
  // given.
  actual_[name] = true;
  return true;
}

}  // namespace quorv::flags
