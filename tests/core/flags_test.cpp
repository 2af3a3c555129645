/*
 * Checks how a FlagSet turns command-line arguments into typed variables, and the exact text it
 * prints when it cannot. Flags are defined first, either bound to a caller's variable or to one
 * the set provides; Parse then writes through those pointers until it meets the first positional
 * argument or an error. Errors come back from Parse and also go to the output callback, followed
 * by the usage text. Most tests are tables whose rows each start from a new Prog, so that no flag
 * value carries over.
 */
#include "internal/core/flags.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::core {
namespace {

// The flags of a small program, with everything it prints captured.
struct Prog {
  FlagSet fs{"prog"};
  std::string out;
  bool backup = false;
  bool brief = false;
  std::string restore;
  std::string target;
  int n = 0;
  int64_t big = 0;
  // Has no initializer of its own; DurationVar writes the default into it in the constructor.
  Duration wait;

  Prog() {
    // The callback captures this and the flags below keep pointers to the members, so a Prog has
    // to stay where it was built: a copy would still write to the first object.
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.BoolVar(&backup, "backup", false, "make a backup");
    fs.BoolVar(&brief, "b", false, "brief mode");
    // The back-quoted word names the value in the usage text, which shows "-restore file" and
    // drops the quotes.
    fs.StringVar(&restore, "restore", "", "restore from `file`");
    fs.StringVar(&target, "target", "", "absolute target");
    fs.IntVar(&n, "n", 0, "count");
    fs.Int64Var(&big, "big", 0, "big count");
    fs.DurationVar(&wait, "wait", Duration(0), "how long");
  }
  // Takes the arguments only, without a program name in front.
  Error parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool backup;
    std::string restore;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-backup"}, true, "", {}},
      {{"--backup"}, true, "", {}},
      {{"-backup=false"}, false, "", {}},
      {{"-backup=0"}, false, "", {}},
      {{"--backup=T"}, true, "", {}},
      {{"-backup=True", "-backup=F"}, false, "", {}},
      // A bool flag takes no separate value: "false" is the first positional.
      {{"-backup", "false", "-restore", "x"}, true, "", {"false", "-restore", "x"}},
      {{"-restore", "x"}, false, "x", {}},
      {{"-restore=x"}, false, "x", {}},
      {{"--restore=x=y"}, false, "x=y", {}},
      {{"--restore", "x"}, false, "x", {}},
      // A non-bool flag takes the next argument even when it looks like a flag.
      {{"-restore", "-backup"}, false, "-backup", {}},
      {{"-restore", "--"}, false, "--", {}},
      // Repeated flags: the last wins; "-restore=" is an empty value.
      {{"-restore=a", "-restore", "b"}, false, "b", {}},
      {{"-restore=a", "-restore="}, false, "", {}},
      // Parsing stops at the first non-flag, a lone "-", or after "--".
      {{"a", "-backup"}, false, "", {"a", "-backup"}},
      {{"-backup", "-", "-restore=x"}, true, "", {"-", "-restore=x"}},
      {{"-backup", "--", "-restore=x"}, true, "", {"-restore=x"}},
      {{"--", "--"}, false, "", {"--"}},
      {{""}, false, "", {""}},
      {{}, false, "", {}},
  };
  for (const Case& c : cases) {
    Prog p;
    std::string name = ::testing::PrintToString(c.args);
    Error err = p.parse(c.args);
    ASSERT_OK(err) << name;
    // A successful parse prints nothing, so any output here means an error was reported but not
    // returned.
    EXPECT_TRUE(p.out.empty()) << name;
    EXPECT_EQ(p.backup, c.backup) << name;
    EXPECT_EQ(p.restore, c.restore) << name;
    EXPECT_EQ(p.fs.Args(), c.rest) << name;
    EXPECT_EQ(p.fs.NArg(), c.rest.size()) << name;
    EXPECT_TRUE(p.fs.Parsed());
  }
}

TEST(Flags, Numbers) {
  struct Case {
    std::string arg;
    int64_t want;  // for -big; -n gets the same text
    // False when the value needs more than 32 bits; -big then accepts it and -n must refuse it.
    bool fitsInt;
  };
  // The prefix picks the base, so "010" is octal 8 and "0x1F" is 31. An underscore may stand
  // between digits or right after the prefix. The limits are tested from both sides: 2147483647
  // fits an int, 2147483648 does not.
  const Case cases[] = {
      {"0", 0, true},
      {"7", 7, true},
      {"+3", 3, true},
      {"-1", -1, true},
      {"0x1F", 31, true},
      {"0X1f", 31, true},
      {"010", 8, true},
      {"0o17", 15, true},
      {"0b101", 5, true},
      {"1_000", 1000, true},
      {"0x_1", 1, true},
      {"-0b11", -3, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", -2147483648LL, true},
      {"2147483648", 2147483648LL, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
  };
  for (const Case& c : cases) {
    Prog p;
    // The value is a separate argument here and joined with = for -n below, so both forms are
    // covered. "-1" is still taken as the value of -big, not as a flag.
    Error err = p.parse({"-big", c.arg});
    ASSERT_OK(err) << c.arg;
    EXPECT_EQ(p.big, c.want) << c.arg;
    Prog q;
    err = q.parse({"-n=" + c.arg});
    if (c.fitsInt) {
      ASSERT_OK(err) << c.arg;
      EXPECT_EQ(q.n, c.want) << c.arg;
    } else {
      EXPECT_EQ(err.message(), "invalid value \"" + c.arg + "\" for flag -n: value out of range") << c.arg;
    }
  }
}

TEST(Flags, UnsignedAndFloat) {
  FlagSet fs("p");
  fs.SetOutput([](std::string_view) {});
  // Uint64 and Float64 return pointers to variables that later Parse calls write again, so the
  // same u and f are read after both parses.
  uint64_t* u = fs.Uint64("u", 0, "");
  double* f = fs.Float64("f", 0, "");
  ASSERT_OK(fs.Parse({"-u", "0xffffffffffffffff", "-f", "1_000.5"}));
  EXPECT_EQ(*u, UINT64_MAX);
  EXPECT_EQ(*f, 1000.5);
  // A hexadecimal float has a binary exponent: 0x1p-2 is 1 times 2 to the power -2, or 0.25.
  ASSERT_OK(fs.Parse({"-f=0x1p-2", "-u=0b11"}));
  EXPECT_EQ(*f, 0.25);
  EXPECT_EQ(*u, 3u);
  EXPECT_EQ(fs.Lookup("f")->Value->String(), "0.25");
  // A sign is malformed text for an unsigned flag, hence a parse error. The next value,
  // 18446744073709551616, is well formed but one above UINT64_MAX, hence out of range.
  EXPECT_EQ(fs.Parse({"-u", "-1"}).message(), "invalid value \"-1\" for flag -u: parse error");
  EXPECT_EQ(fs.Parse({"-u", "18446744073709551616"}).message(),
            "invalid value \"18446744073709551616\" for flag -u: value out of range");
  EXPECT_EQ(fs.Parse({"-f", "1e400"}).message(), "invalid value \"1e400\" for flag -f: value out of range");
  EXPECT_EQ(fs.Parse({"-f", "1.2.3"}).message(), "invalid value \"1.2.3\" for flag -f: parse error");
}

TEST(Flags, Durations) {
  struct Case {
    std::string arg;
    // The marker cannot clash with a real result, as no accepted row comes to -1 ns.
    int64_t ns;  // -1: refused
  };
  // A unit is required except for a bare "0", so "3" is refused. Units add up: 1h1m1s is 3661 s,
  // and 1ms1us1ns adds 1001001 ns. The negative limit reaches one further than the positive one,
  // so 9223372036854775808ns is accepted only with a minus sign. 3000000h would be about 1.08e19
  // ns, above INT64_MAX.
  const Case cases[] = {
      {"0", 0},
      {"1h30m", (90LL * 60) * 1000000000},
      {"250ms", 250000000},
      {"1.5s", 1500000000},
      {"-1.5s", -1500000000},
      {"+2m", 120LL * 1000000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"3us", 3000},
      {"3\u00b5s", 3000},
      {"3\u03bcs", 3000},
      {"10ns", 10},
      {"1h1m1s1ms1us1ns", 3661001001001LL},
      {"0.3333333333333333333h", 1200000000000LL},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036854775808ns", -1},
      {"", -1},
      {"3", -1},
      {"-", -1},
      {"s", -1},
      {".s", -1},
      {"1d", -1},
      {"1.5.s", -1},
      {"1 s", -1},
      {"3000000h", -1},
  };
  for (const Case& c : cases) {
    Prog p;
    Error err = p.parse({"-wait", c.arg});
    if (c.ns == -1) {
      // Overflow is reported as a parse error too, unlike the integer flags, which say "value out
      // of range".
      EXPECT_EQ(err.message(), "invalid value \"" + c.arg + "\" for flag -wait: parse error") << c.arg;
      continue;
    }
    ASSERT_OK(err) << c.arg;
    EXPECT_EQ(p.wait.Nanoseconds(), c.ns) << c.arg;
  }
}

TEST(Flags, ErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Messages name the flag with a single dash however it was typed, and without its =value. "08"
  // fails because the leading 0 selects octal, which has no digit 8. Unprintable bytes in a value
  // are shown as escapes.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--repair"}, "flag provided but not defined: -repair"},
      {{"--repair=1"}, "flag provided but not defined: -repair"},
      {{"-restore"}, "flag needs an argument: -restore"},
      {{"-backup", "--restore"}, "flag needs an argument: -restore"},
      {{"-backup=maybe"}, "invalid boolean value \"maybe\" for -backup: parse error"},
      {{"-backup="}, "invalid boolean value \"\" for -backup: parse error"},
      {{"-n", "x"}, "invalid value \"x\" for flag -n: parse error"},
      {{"-n=1.0"}, "invalid value \"1.0\" for flag -n: parse error"},
      {{"-n", " 1"}, "invalid value \" 1\" for flag -n: parse error"},
      {{"-n", ""}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-big", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -big: value out of range"},
      {{"-n", "\t\xff"}, "invalid value \"\\t\\xff\" for flag -n: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    Prog p;
    std::string name = ::testing::PrintToString(c.args);
    Error err = p.parse(c.args);
    ASSERT_ERR(err) << name;
    EXPECT_EQ(err.message(), c.want) << name;
    EXPECT_FALSE(err == ErrHelp);
    // The usage text starts with -b because flags are listed by name, not in the order they were
    // defined. Comparing only the start keeps the rows independent of the other flags.
    EXPECT_TRUE(p.out.starts_with(c.want + "\nUsage of prog:\n  -b\tbrief mode\n")) << name << "\n" << p.out;
  }
}

TEST(Flags, Help) {
  // The first element spells out its type so that the compiler can deduce the element type of the
  // list; the others are then converted to it. The last row shows that help is also recognized
  // after another flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-backup", "-help", "x"}}) {
    Prog p;
    Error err = p.parse(args);
    EXPECT_TRUE(err == ErrHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(err.message(), "flag: help requested");
    // Unlike other errors, a help request prints no message line: the output begins with the usage
    // text itself.
    EXPECT_TRUE(p.out.starts_with("Usage of prog:\n  -b\tbrief mode\n")) << p.out;
  }
  // A defined -help is an ordinary flag.
  FlagSet fs("x");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  bool* help = fs.Bool("help", false, "show help");
  EXPECT_OK(fs.Parse({"-help"}));
  EXPECT_TRUE(*help);
  EXPECT_TRUE(out.empty());
  // A custom Usage replaces the default one.
  Prog p;
  int calls = 0;
  // Usage is called for the help request and for the unknown flag, which makes two calls. The
  // error message is still printed by the set, so a replacement need not print it.
  p.fs.Usage = [&] { ++calls; };
  EXPECT_TRUE(p.parse({"-h"}) == ErrHelp);
  EXPECT_EQ(p.parse({"-nope"}).message(), "flag provided but not defined: -nope");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p.out, "flag provided but not defined: -nope\n");
}

TEST(Flags, UsageText) {
  FlagSet fs("prog");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  fs.Bool("b", false, "brief mode");
  fs.Bool("dry-run", false, "check only");
  fs.String("target", "", "absolute target");
  // The returned ErrHelp is ignored, since -h serves here only to trigger the usage text.
  fs.Parse({"-h"});
  EXPECT_EQ(out,
            "Usage of prog:\n"
            "  -b\tbrief mode\n"
            "  -dry-run\n    \tcheck only\n"
            "  -target string\n    \tabsolute target\n");
}

TEST(Flags, PrintDefaults) {
  // With an empty name the heading is "Usage:" instead of "Usage of prog:".
  FlagSet fs("");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  fs.Bool("A", true, "for bootstrapping, allow 'any' type");
  fs.Bool("Alongflagname", false, "disable bounds checking");
  fs.Bool("C", false, "a boolean defaulting to false");
  fs.Int("N", 27, "a non-zero int");
  fs.Int("Z", 0, "an int that defaults to zero");
  fs.Int64("I", -5, "an int64");
  // Each further line of a help text gets the same indent as the first.
  fs.String("M", "", "a multiline\nhelp\nstring");
  fs.String("G", "x\ty", "a string with a tab default");
  fs.String("F", "", "a `path` to a file");
  // A single back quote names nothing, so it stays in the text and the placeholder remains
  // "string".
  fs.String("S", "", "one back`quote only");
  fs.DurationFlag("D", Duration(30LL * 1000000000), "a duration");
  // A default equal to the type's zero value is left out, so this line has no "(default ...)"
  // while -D shows 30s.
  fs.DurationFlag("E", Duration(0), "zero duration");
  fs.Float64("H", 2.7, "a non-zero `number`");
  fs.Float64("J", 0, "a float that defaults to zero");
  fs.Uint64("U", 7, "a uint");
  // Func flags have no known type and print "value" as placeholder; a BoolFunc prints none, like a
  // bool flag.
  fs.Func("Q", "a func", [](std::string_view) { return Error(); });
  fs.BoolFunc("R", "a bool func", [](std::string_view) { return Error(); });
  fs.Parse({"-help"});
  // Only a one-letter flag without a placeholder has its help on the same line; the others
  // continue on the next. String defaults are quoted and escaped, numbers are not.
  EXPECT_EQ(out,
            "Usage:\n"
            "  -A\tfor bootstrapping, allow 'any' type (default true)\n"
            "  -Alongflagname\n    \tdisable bounds checking\n"
            "  -C\ta boolean defaulting to false\n"
            "  -D duration\n    \ta duration (default 30s)\n"
            "  -E duration\n    \tzero duration\n"
            "  -F path\n    \ta path to a file\n"
            "  -G string\n    \ta string with a tab default (default \"x\\ty\")\n"
            "  -H number\n    \ta non-zero number (default 2.7)\n"
            "  -I int\n    \tan int64 (default -5)\n"
            "  -J float\n    \ta float that defaults to zero\n"
            "  -M string\n    \ta multiline\n    \thelp\n    \tstring\n"
            "  -N int\n    \ta non-zero int (default 27)\n"
            "  -Q value\n    \ta func\n"
            "  -R\ta bool func\n"
            "  -S string\n    \tone back`quote only\n"
            "  -U uint\n    \ta uint (default 7)\n"
            "  -Z int\n    \tan int that defaults to zero\n");
}

TEST(Flags, VisitLookupSetAndArgs) {
  Prog p;
  // Parsing stops at pos1, so -x is kept as a positional argument although no such flag is
  // defined.
  ASSERT_OK(p.parse({"-b", "-restore=r", "-restore", "s", "--n=4", "pos1", "-x", "pos3"}));
  std::vector<std::string> set;
  p.fs.Visit([&](const Flag& f) { set.push_back(f.Name + "=" + f.Value->String()); });
  // Visit reports only flags that were set, sorted by name. -restore was given twice but appears
  // once, with its last value, so NFlag is 3.
  EXPECT_EQ(set, (std::vector<std::string>{"b=true", "n=4", "restore=s"}));
  EXPECT_EQ(p.fs.NFlag(), 3u);
  std::vector<std::string> all;
  p.fs.VisitAll([&](const Flag& f) { all.push_back(f.Name); });
  EXPECT_EQ(all, (std::vector<std::string>{"b", "backup", "big", "n", "restore", "target", "wait"}));

  const Flag* f = p.fs.Lookup("restore");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DefValue, "");
  EXPECT_EQ(f->Usage, "restore from `file`");
  EXPECT_EQ(p.fs.Lookup("nope"), nullptr);

  EXPECT_EQ(p.fs.Args(), (std::vector<std::string>{"pos1", "-x", "pos3"}));
  EXPECT_EQ(p.fs.Arg(1), "-x");
  // An index past the last argument gives an empty string, not a failure.
  EXPECT_EQ(p.fs.Arg(3), "");

  EXPECT_OK(p.fs.Set("target", "/t"));
  EXPECT_EQ(p.target, "/t");
  // Set marks the flag as set just as Parse does, so the count goes from 3 to 4.
  EXPECT_EQ(p.fs.NFlag(), 4u);
  EXPECT_EQ(p.fs.Set("nope", "1").message(), "no such flag -nope");
  // Set returns the bare value error; the "invalid value ... for flag" wording is added by Parse.
  EXPECT_EQ(p.fs.Set("n", "x").message(), "parse error");
}

TEST(Flags, DefaultsAndOwnedVariables) {
  FlagSet fs("p");
  std::string bound = "changed";
  fs.StringVar(&bound, "s", "def", "");
  // Binding overwrites whatever the variable held, so the default is in place before Parse runs.
  EXPECT_EQ(bound, "def");
  int* n = fs.Int("n", 5, "");
  bool* b = fs.Bool("b", true, "");
  Duration* d = fs.DurationFlag("d", Duration(1500000), "");
  EXPECT_EQ(*n, 5);
  EXPECT_TRUE(*b);
  // DefValue is the default as text: 1500000 ns prints as "1.5ms".
  EXPECT_EQ(fs.Lookup("d")->DefValue, "1.5ms");
  // The bool needs the = form, because a separate "false" would end parsing as a positional
  // argument.
  ASSERT_OK(fs.Parse({"-n", "-6", "-b=false", "-d=2h", "-s", "v"}));
  EXPECT_EQ(*n, -6);
  EXPECT_FALSE(*b);
  EXPECT_EQ(d->String(), "2h0m0s");
  EXPECT_EQ(bound, "v");
}

TEST(Flags, FuncFlags) {
  FlagSet fs("p");
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  std::vector<std::string> seen;
  const Error bad = NewError("not allowed");
  fs.Func("tag", "a tag", [&](std::string_view v) -> Error {
    if (v == "no") return bad;
    seen.emplace_back(v);
    return Error();
  });
  fs.BoolFunc("v", "verbose", [&](std::string_view v) -> Error {
    seen.push_back("v:" + std::string(v));
    return v == "off" ? bad : Error();
  });
  ASSERT_OK(fs.Parse({"-tag", "a", "-v", "-tag=b", "-v=2"}));
  // Callbacks run once per occurrence, in argument order. A bare -v passes "true", while -v=2
  // passes "2" unchanged: the callback decides what is valid, not the set.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "v:true", "b", "v:2"}));

  Error err = fs.Parse({"-tag", "no"});
  EXPECT_EQ(err.message(), "invalid value \"no\" for flag -tag: not allowed");
  // The value's error is copied as text, not wrapped.
  EXPECT_FALSE(err.Is(bad));
  EXPECT_EQ(fs.Parse({"-v=off"}).message(), "invalid boolean value \"off\" for -v: not allowed");

  FlagSet strict("p");
  strict.SetOutput([](std::string_view) {});
  strict.BoolFunc("q", "", [&](std::string_view) { return bad; });
  // Without an explicit value there is none to quote, so the message names only the flag, without
  // its dash.
  EXPECT_EQ(strict.Parse({"-q"}).message(), "invalid boolean flag q: not allowed");
}

TEST(Flags, BadDefinitionsFailParse) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"dup", "p flag redefined: dup"},
      {"-dash", "flag \"-dash\" begins with -"},
      {"a=b", "flag \"a=b\" contains ="},
  };
  // A bad definition is printed at once but does not stop the program; the set remembers it and
  // Parse returns it, even with no arguments. "dup" is defined first so that the first row defines
  // it a second time.
  for (const Case& c : cases) {
    FlagSet fs("p");
    std::string out;
    fs.SetOutput([&](std::string_view s) { out += s; });
    fs.Bool("dup", false, "");
    fs.Bool(c.name, false, "");
    EXPECT_EQ(out, c.want + "\n");
    EXPECT_EQ(fs.Parse({}).message(), c.want);
  }
  // A set without a name leaves out the prefix: "flag redefined: x" instead of "p flag redefined:
  // dup".
  FlagSet unnamed;
  unnamed.SetOutput([](std::string_view) {});
  unnamed.Int("x", 0, "");
  unnamed.Int("x", 1, "");
  EXPECT_EQ(unnamed.Parse({}).message(), "flag redefined: x");
}

}  // namespace
}  // namespace vemo::core
