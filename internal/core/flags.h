// Command-line flag parsing with the syntax, messages and usage text of Go's
// flag package, ContinueOnError style: Parse returns the error and the program
// picks the exit status (0 for ErrHelp, 2 otherwise). A FlagSet is used from
// one thread: define, parse once, read. Bound variables must outlive the set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/time.h"

namespace vemo::core {

// The value behind a flag (Go's flag.Value): its text form and how to set it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual std::string String() const = 0;
  // Sets the value from its text; the error text follows "invalid value … for flag -x: ".
  virtual Error Set(std::string_view s) = 0;
  // A bool flag needs no argument: "-x" means Set("true").
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the name in usage ("string", "int", "duration");
  // ignored for bool flags, which show none.
  virtual std::string TypeName() const { return "value"; }
  // String() of the zero value of this kind: a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether a default shows quoted, as a string's does: (default "x").
  virtual bool QuoteDefault() const { return false; }
};

// A defined flag. Value points into the set (or to the caller's FlagValue).
struct Flag {
  std::string Name;
  std::string Usage;
  FlagValue* Value = nullptr;
  std::string DefValue;  // default as text
};

// Returned by Parse for -h, -help or --help when no such flag is defined.
inline const Error ErrHelp = NewError("flag: help requested");

class FlagSet {
 public:
  // name appears in the usage header "Usage of <name>:" ("Usage:" when empty).
  explicit FlagSet(std::string name = "");
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions. The variable is set to the default at once. A name defined
  // twice, beginning with '-' or containing '=' is a programming error: the
  // message goes to the output, the definition is ignored and Parse returns
  // that error.
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  // int is parsed in the range of C++ int (Go's int has 64 bits; use Int64
  // where that matters). Numbers take Go's base prefixes 0x, 0o, 0b, 0 and '_'.
  void IntVar(int* p, std::string name, int value, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage);
  // Go's float syntax ("1.5", "1e3", "0x1p-2", "inf"); defaults print as %v.
  void Float64Var(double* p, std::string name, double value, std::string usage);
  // Durations in Go's syntax ("1h30m", "250ms", "1.5s").
  void DurationVar(Duration* p, std::string name, Duration value, std::string usage);
  // Forms that own the variable; the pointer lives as long as the set.
  std::string* String(std::string name, std::string value, std::string usage);
  bool* Bool(std::string name, bool value, std::string usage);
  int* Int(std::string name, int value, std::string usage);
  int64_t* Int64(std::string name, int64_t value, std::string usage);
  uint64_t* Uint64(std::string name, uint64_t value, std::string usage);
  double* Float64(std::string name, double value, std::string usage);
  Duration* DurationFlag(std::string name, Duration value, std::string usage);
  // A flag calling fn with each value; fn's error fails the parse.
  void Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // As Func, but needing no argument ("-x" calls fn("true")).
  void BoolFunc(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // A caller-owned value; it must outlive the set.
  void Var(FlagValue* value, std::string name, std::string usage);

  // Parses arguments without the program name. Stops at the first non-flag
  // argument ("-" alone counts as one) or after "--". On error the message
  // line and the usage go to the output and the error is returned (ErrHelp
  // for an undefined -h/-help, after the usage alone).
  Error Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Args()[i], or "" when out of range.
  std::string Arg(size_t i) const;
  size_t NArg() const { return args_.size(); }
  // Number of flags that have been set.
  size_t NFlag() const { return actual_.size(); }

  // The named flag, or null.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it appeared on the command line. Unknown names give
  // "no such flag -<name>"; otherwise the value's own error.
  Error Set(std::string_view name, std::string_view value);
  // The flags that were set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every defined flag, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where messages and usage go; standard error when unset.
  void SetOutput(std::function<void(std::string_view)> out);
  // Writes text to the output.
  void Output(std::string_view text) const;
  const std::string& Name() const { return name_; }

  // Writes each flag's usage in Go's format:
  //   "  -b\tbrief mode\n", "  -target string\n    \tabsolute target (default \"x\")\n"
  // A back-quoted word in the usage text names the argument instead of the type.
  void PrintDefaults() const;
  // Called on a parse error and for help; prints "Usage of <name>:" and the
  // defaults when unset.
  std::function<void()> Usage;

 private:
  template <class V, class T>
  T* own(std::string name, T value, std::string usage);
  bool define(FlagValue* value, std::string name, std::string usage);
  Error failf(std::string msg);
  void usage() const;
  // Parses one flag; false when parsing ends (with err set on failure).
  bool parseOne(Error& err);

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> output_;
  Error definitionErr_;
};

}  // namespace vemo::core
