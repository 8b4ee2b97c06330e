#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// Command-line flags that read, fail and print exactly as Go's flag package does: "-name value", "-name=value",
// "--name" alike, switches that take no value ("-version", "-version=false"), parsing stopped by the first
// argument that is not a flag or by "--".
namespace quorv::flags {

// What a flag holds.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the text given on the command line; the error's message follows "invalid value ...: ".
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A switch: given alone it means "true".
  virtual bool IsBoolFlag() const { return false; }
  // The kind's name in the usage text ("string"); empty for switches.
  virtual std::string_view TypeName() const { return "value"; }
  // The text of the kind's zero value; a default equal to it is left out of the usage text.
  virtual std::string ZeroString() const { return ""; }
  // Whether the usage text shows the default quoted.
  virtual bool QuoteDefault() const { return false; }
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  Result<void> Set(std::string_view text) override;
  std::string String() const override { return v_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  const std::string& value() const { return v_; }

 private:
  std::string v_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  Result<void> Set(std::string_view text) override;
  std::string String() const override { return v_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }
  const bool& value() const { return v_; }

 private:
  bool v_;
};

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;  // the default in text form
};

// What Parse returns when -h or -help was asked for (and not defined as flags): the usage has been printed.
const Error& ErrHelp();

// The exit code for an error of Parse, as the command line's set uses them: 0 after a help request, 2 after a
// parse error.
int ExitCodeFor(const Error& parse_error);

class FlagSet {
 public:
  // name: the program in the usage heading "Usage of <name>:" ("Usage:" when empty). output: where parse errors
  // and the usage text go; it must outlive the set.
  explicit FlagSet(std::string name, std::ostream& output);

  // Defines a flag; the pointer stays valid for the life of the set. Fails for a name already defined, a name
  // that is empty, begins with '-' or holds '='.
  Result<const std::string*> String(std::string name, std::string def, std::string usage);
  Result<const bool*> Bool(std::string name, bool def, std::string usage);
  Result<void> Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parses the arguments (without the program name). On an error the message has been written to the output,
  // followed by the usage; -h/-help print the usage and give ErrHelp().
  Result<void> Parse(std::span<const std::string> arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  std::span<const std::string> Args() const { return std::span<const std::string>(args_).subspan(next_); }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const Flag* Lookup(std::string_view name) const;

  // The flags in lexical order, each with its kind, help text and a default that is not the zero value.
  std::string Defaults() const;
  void PrintDefaults() const;
  // The heading, then the defaults; or what SetUsage installed.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  const std::string& name() const { return name_; }
  std::ostream& output() const { return output_; }

 private:
  // Parses one flag at the front of the rest; false when there is none (or on the error).
  Result<bool> ParseOne();
  // Writes the message and the usage; the message becomes the error.
  Error Failf(std::string message);

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  size_t next_ = 0;
  bool parsed_ = false;
  std::function<void()> usage_;
};

}  // namespace quorv::flags
