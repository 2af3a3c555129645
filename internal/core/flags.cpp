/*
 * Parses command-line arguments into typed variables. Each definition method wraps a target
 * variable in a FlagValue, which writes the default at once, and registers it by name through
 * define. Parse then calls parseOne repeatedly, taking arguments off the front of args_ until a
 * non-flag, "--" or an error; what is left in args_ is the positional arguments. Flags must be
 * defined before Parse, which returns the first definition error instead of parsing. formal_ holds
 * the defined flags and actual_ points at those that were successfully set.
 */
#include "internal/core/flags.h"

#include <cstdio>
#include <limits>
#include <optional>

#include "internal/core/quote.h"
#include "internal/core/strconv.h"

namespace vemo::core {

namespace {

// Errors of the built-in values; Go prints them after "invalid value … : ".
const Error errParse = NewError("parse error");
const Error errRange = NewError("value out of range");

// The value Go's ParseInt leaves on failure: 0 for bad syntax, the nearest
// limit when out of range; err becomes errParse or errRange.
template <class T>
T parseIntFlag(std::string_view s, Error& err) {
  // The width comes from T, so a 32-bit int given "3000000000" fails here instead of being cut by
  // the cast below, and ends up as 2147483647 with errRange.
  Result<int64_t> v = ParseInt(s, 0, static_cast<int>(sizeof(T) * 8));
  if (v) {
    err = Error();
    return static_cast<T>(*v);
  }
  if (v.error().Is(ErrRange)) {
    err = errRange;
    return s.starts_with("-") ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  }
  err = errParse;
  return 0;
}

// Accepts every text, so Set cannot fail; an empty value as in "-o=" is stored as "".
class StringValue : public FlagValue {
 public:
  // With a null p the value lives in own_. p_ may then point into this object, so the object must
  // not be copied or moved; the FlagSet keeps it behind a unique_ptr for that reason. The other
  // typed values follow the same scheme.
  StringValue(std::string* p, std::string v) : p_(p ? p : &own_) { *p_ = std::move(v); }
  std::string String() const override { return *p_; }
  Error Set(std::string_view s) override {
    *p_ = std::string(s);
    return Error();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return p_; }

 private:
  std::string own_;
  std::string* p_;
};

// IsBoolFlag makes parseOne accept the flag without a value and keeps it from taking the next
// argument. A failed Set leaves false in the target, not its former value.
class BoolValue : public FlagValue {
 public:
  BoolValue(bool* p, bool v) : p_(p ? p : &own_) { *p_ = v; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view s) override {
    Result<bool> v = ParseBool(s);
    *p_ = v.value_or(false);
    return v ? Error() : errParse;
  }
  bool IsBoolFlag() const override { return true; }
  std::string ZeroString() const override { return "false"; }
  bool* ptr() { return p_; }

 private:
  bool own_ = false;
  bool* p_;
};

template <class T>
class IntValue : public FlagValue {
 public:
  IntValue(T* p, T v) : p_(p ? p : &own_) { *p_ = v; }
  std::string String() const override { return std::to_string(*p_); }
  // The target is written even on failure, so the default does not survive a bad argument.
  Error Set(std::string_view s) override {
    Error err;
    *p_ = parseIntFlag<T>(s, err);
    return err;
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }
  T* ptr() { return p_; }

 private:
  T own_ = 0;
  T* p_;
};

class Uint64Value : public FlagValue {
 public:
  Uint64Value(uint64_t* p, uint64_t v) : p_(p ? p : &own_) { *p_ = v; }
  std::string String() const override { return FormatUint(*p_); }
  Error Set(std::string_view s) override {
    Result<uint64_t> v = ParseUint(s, 0, 64);
    if (v) {
      *p_ = *v;
      return Error();
    }
    // Above the range the target gets the maximum: "18446744073709551616" leaves
    // 18446744073709551615. Other failures leave 0.
    bool range = v.error().Is(ErrRange);
    *p_ = range ? std::numeric_limits<uint64_t>::max() : 0;
    return range ? errRange : errParse;
  }
  std::string TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }
  uint64_t* ptr() { return p_; }

 private:
  uint64_t own_ = 0;
  uint64_t* p_;
};

class Float64Value : public FlagValue {
 public:
  Float64Value(double* p, double v) : p_(p ? p : &own_) { *p_ = v; }
  std::string String() const override { return FormatFloat(*p_, 'g', -1, 64); }
  Error Set(std::string_view s) override {
    Result<double> v = ParseFloat(s, 64);
    if (v) {
      *p_ = *v;
      return Error();
    }
    // As Go: an out-of-range value leaves the signed infinity, bad syntax 0.
    bool range = v.error().Is(ErrRange);
    *p_ = !range               ? 0
          : s.starts_with("-") ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
    return range ? errRange : errParse;
  }
  std::string TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }
  double* ptr() { return p_; }

 private:
  double own_ = 0;
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  DurationValue(Duration* p, Duration v) : p_(p ? p : &own_) { *p_ = v; }
  std::string String() const override { return p_->String(); }
  Error Set(std::string_view s) override {
    Result<Duration> v = ParseDuration(s);
    *p_ = v.value_or(Duration(0));
    return v ? Error() : errParse;
  }
  std::string TypeName() const override { return "duration"; }
  // ZeroString has to equal String() of the zero value, since PrintDefaults compares the two texts
  // to decide whether a default is worth showing.
  std::string ZeroString() const override { return "0s"; }
  Duration* ptr() { return p_; }

 private:
  Duration own_;
  Duration* p_;
};

// Stores no value: each Set runs the callback and its error becomes the parse error. With isBool
// set, a bare "-x" calls it with "true".
class FuncValue : public FlagValue {
 public:
  FuncValue(std::function<Error(std::string_view)> fn, bool isBool) : fn_(std::move(fn)), isBool_(isBool) {}
  std::string String() const override { return ""; }
  Error Set(std::string_view s) override { return fn_(s); }
  bool IsBoolFlag() const override { return isBool_; }

 private:
  std::function<Error(std::string_view)> fn_;
  bool isBool_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

void FlagSet::SetOutput(std::function<void(std::string_view)> out) { output_ = std::move(out); }

// Without a callback the text goes to stderr and is flushed at once.
void FlagSet::Output(std::string_view text) const {
  if (output_) {
    output_(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Registers the flag unless its name is malformed or taken. It does not take ownership of value:
// the callers put theirs in values_ whether or not this succeeds.
bool FlagSet::define(FlagValue* value, std::string name, std::string usage) {
  std::string msg;
  if (name.starts_with("-")) {
    msg = "flag " + Quote(name) + " begins with -";
  } else if (name.find('=') != std::string::npos) {
    msg = "flag " + Quote(name) + " contains =";
  } else if (formal_.contains(name)) {
    msg = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
  }
  if (!msg.empty()) {
    Output(msg + "\n");
    // Each bad definition is printed, but only the first is kept for Parse to return.
    if (!definitionErr_) definitionErr_ = NewError(std::move(msg));
    return false;
  }
  // The default is recorded as text now, before parsing can change the value. The name is copied
  // here because it is moved into the map key on the next line.
  Flag f{name, std::move(usage), value, value->String()};
  formal_.emplace(std::move(name), std::move(f));
  return true;
}

// Passing nullptr makes V use its own storage, and the returned pointer refers into it. The
// pointer stays usable even if define rejects the name, because the value is kept in values_
// regardless.
template <class V, class T>
T* FlagSet::own(std::string name, T value, std::string usage) {
  auto v = std::make_unique<V>(nullptr, std::move(value));
  T* p = v->ptr();
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
  return p;
}

// The default is written to *p immediately, even when the name is then rejected. A non-null p must
// stay valid as long as the flag can be set or printed; null selects internal storage. The other
// typed Var methods work alike.
void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  auto v = std::make_unique<StringValue>(p, std::move(value));
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  auto v = std::make_unique<BoolValue>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::IntVar(int* p, std::string name, int value, std::string usage) {
  auto v = std::make_unique<IntValue<int>>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
  auto v = std::make_unique<IntValue<int64_t>>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t value, std::string usage) {
  auto v = std::make_unique<Uint64Value>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::Float64Var(double* p, std::string name, double value, std::string usage) {
  auto v = std::make_unique<Float64Value>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::DurationVar(Duration* p, std::string name, Duration value, std::string usage) {
  auto v = std::make_unique<DurationValue>(p, value);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  return own<StringValue>(std::move(name), std::move(value), std::move(usage));
}
bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  return own<BoolValue>(std::move(name), value, std::move(usage));
}
int* FlagSet::Int(std::string name, int value, std::string usage) {
  return own<IntValue<int>>(std::move(name), value, std::move(usage));
}
int64_t* FlagSet::Int64(std::string name, int64_t value, std::string usage) {
  return own<IntValue<int64_t>>(std::move(name), value, std::move(usage));
}
uint64_t* FlagSet::Uint64(std::string name, uint64_t value, std::string usage) {
  return own<Uint64Value>(std::move(name), value, std::move(usage));
}
double* FlagSet::Float64(std::string name, double value, std::string usage) {
  return own<Float64Value>(std::move(name), value, std::move(usage));
}
Duration* FlagSet::DurationFlag(std::string name, Duration value, std::string usage) {
  return own<DurationValue>(std::move(name), value, std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn) {
  auto v = std::make_unique<FuncValue>(std::move(fn), false);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
void FlagSet::BoolFunc(std::string name, std::string usage, std::function<Error(std::string_view)> fn) {
  auto v = std::make_unique<FuncValue>(std::move(fn), true);
  define(v.get(), std::move(name), std::move(usage));
  values_.push_back(std::move(v));
}
// The caller keeps ownership, so value must outlive its use by this set. Its current String()
// becomes the default shown in the help.
void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  define(value, std::move(name), std::move(usage));
}

std::string FlagSet::Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Unlike parseOne, this prints neither message nor usage and returns the value's error unchanged.
// The flag counts as set only after its value was accepted.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return NewError("no such flag -" + std::string(name));
  if (Error err = it->second.Value->Set(value)) return err;
  // actual_ points at the entry in formal_, so that entry must stay in place. Setting a flag twice
  // reuses the same key, and Visit reports it once.
  actual_[it->first] = &it->second;
  return Error();
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// For a string flag "o" with usage "write to `file`", the heading is "  -o file" and the usage
// text loses its quotes.
void FlagSet::PrintDefaults() const {
  VisitAll([&](const Flag& flag) {
    std::string b = "  -" + flag.Name;
    // A back-quoted word in the usage names the argument; else the type does.
    std::string usage = flag.Usage;
    std::string argName;
    bool quoted = false;
    if (size_t i = usage.find('`'); i != std::string::npos) {
      // A lone back quote is left in the text and the type name is used instead.
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        argName = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + argName + usage.substr(j + 1);
        quoted = true;
      }
    }
    if (!quoted) argName = flag.Value->IsBoolFlag() ? "" : flag.Value->TypeName();
    if (!argName.empty()) b += " " + argName;
    // One-letter bool flags keep their usage on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly four characters, so any longer name or an argument name moves the usage
      // to its own line.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        // Further usage lines get the same indent as the first one.
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    // Compares the text saved at definition, so values set since then do not alter the help.
    if (flag.DefValue != flag.Value->ZeroString()) {
      b += " (default ";
      b += flag.Value->QuoteDefault() ? Quote(flag.DefValue) : flag.DefValue;
      b += ")";
    }
    b += "\n";
    Output(b);
  });
}

// A Usage callback replaces the whole text, including the defaults; it can call PrintDefaults
// itself.
void FlagSet::usage() const {
  if (Usage) {
    Usage();
    return;
  }
  Output(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

// The message and usage are already printed when the error is returned, so a caller that prints it
// again shows it twice.
Error FlagSet::failf(std::string msg) {
  Output(msg + "\n");
  usage();
  return NewError(std::move(msg));
}

// Handles one flag and returns true to continue. False with an empty err means the flags ended
// normally; false with err set means parsing failed or help was requested.
bool FlagSet::parseOne(Error& err) {
  if (args_.empty()) return false;
  // A copy, because erasing from args_ below would invalidate a reference.
  const std::string s = args_.front();
  // An empty argument, a lone "-" or a word without "-" ends the flags and stays in args_ as the
  // first positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t numMinuses = 1;
  if (s[1] == '-') {
    numMinuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(numMinuses);
  // Rejects "---x" and "-=v". The argument has not been erased yet, so it remains at the front of
  // args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=': "-o=a=b" gives name "o" and value "a=b". "-o=" counts as having a
  // value, an empty one.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when no such flag is defined, so a program's own "h" or "help" takes
    // precedence.
    if (name == "help" || name == "h") {
      usage();
      err = ErrHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second;
  // A bool takes a value only through '='. In "-v false" the flag becomes true and "false" ends
  // the flags as a positional argument.
  if (flag.Value->IsBoolFlag()) {
    if (hasValue) {
      if (Error e = flag.Value->Set(value)) {
        err = failf("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
        return false;
      }
    } else if (Error e = flag.Value->Set("true")) {
      err = failf("invalid boolean flag " + name + ": " + e.message());
      return false;
    }
  } else {
    // The value may be the next argument, whatever it looks like.
    if (!hasValue && !args_.empty()) {
      // Thus "-n -5" sets n to -5, and "-o --" stores "--" instead of ending the flags.
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) {
      err = failf("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.Value->Set(value)) {
      err = failf("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
      return false;
    }
  }
  actual_[it->first] = &flag;
  return true;
}

// Given {"-v", "-n", "5", "x", "-q"} with v a bool and n an int, this sets both and leaves {"x",
// "-q"} in args_. Flags handled before an error keep their new values, and actual_ is not cleared,
// so a second Parse adds to the first.
Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  // Returns before args_ is replaced, though parsed_ is already true.
  if (definitionErr_) return definitionErr_;
  args_ = arguments;
  Error err;
  while (parseOne(err)) {
  }
  return err;
}

}  // namespace vemo::core
