#!/usr/bin/env python3
"""List names that two source files of one test program both declare at
namespace scope.

Test programs are compiled a few files at a time in one unit, so every name a
test file declares at namespace scope (anonymous namespace, `static`, or a
named namespace) shares one scope with its neighbours' names. A clash is a
compile error at best; two functions of one name with different parameters
become overloads and a call can silently pick the other file's helper. Unit
batches shift whenever a file is added, so names must be distinct within the
whole program, not only within today's batches.

Usage: file_local_clashes.py [--root DIR] [--build DIR]
Exits 1 when a clash is found. Needs Universal Ctags.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys

# Kinds that introduce a name at namespace scope.
KINDS = {"class", "struct", "union", "enum", "enumerator", "function",
         "variable", "typedef", "alias", "prototype"}
# Names written by test macros (TEST, TEST_F, ...): ctags reports the macro.
MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P",
          "INSTANTIATE_TEST_SUITE_P", "TYPED_TEST_SUITE", "REGISTER_TYPED_TEST_SUITE_P",
          "TYPED_TEST_SUITE_P", "MATCHER", "MATCHER_P", "MATCHER_P2", "MATCHER_P3",
          "ACTION", "ACTION_P", "ACTION_P2", "FUZZ_TEST"}


def program_sources(root, build):
    """Map each test program to its source files, read from the build's
    compile_commands.json (unity units are opened to find their files)."""
    progs = {}
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    for e in entries:
        m = re.search(r"CMakeFiles/(\w+_tests)\.dir/", e.get("output", "") or e["command"])
        if not m:
            continue
        src = e["file"]
        if re.search(r"unity_\d+_cxx\.cxx$", src):
            files = re.findall(r'^#include "([^"]+)"', open(src, encoding="utf-8").read(), re.M)
        else:
            files = [src]
        for f in files:
            rel = os.path.relpath(f, root)
            if not rel.startswith(".."):
                progs.setdefault(m.group(1), set()).add(rel)
    return {k: sorted(v) for k, v in progs.items()}


def local_headers(root, cpp, seen=None):
    """Headers under tests/ that a file includes, directly or through another one."""
    seen = set() if seen is None else seen
    path = os.path.join(root, cpp)
    if not os.path.isfile(path):
        return seen
    for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(path, encoding="utf-8").read(), re.M):
        for base in (os.path.dirname(cpp), "tests", "."):
            cand = os.path.normpath(os.path.join(base, inc))
            if cand.startswith("tests/") and os.path.isfile(os.path.join(root, cand)):
                if cand not in seen:
                    seen.add(cand)
                    local_headers(root, cand, seen)
                break
    return seen


def namespace_names(root, files):
    """(name, file, line) of every namespace-scope declaration in files."""
    out = subprocess.run(
        ["ctags", "-o", "-", "--language-force=C++", "--c++-kinds=+px-l", "--fields=+sKn",
         "--extras=-q"] + files,
        cwd=root, capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        cols = line.split("\t")
        name, path = cols[0], cols[1]
        fields = dict(c.split(":", 1) for c in cols[3:] if ":" in c)
        kind = cols[3].split(":", 1)[-1] if cols[3:] and ":" not in cols[3] else fields.get("kind", "")
        if kind not in KINDS or name in MACROS or name.startswith("__anon"):
            continue
        scope = [k for k in fields if k in ("class", "struct", "union", "enum", "function")]
        if scope and kind != "enumerator":
            continue
        if kind == "enumerator" and "enum" in fields and not fields["enum"].split("::")[-1].startswith("__anon"):
            continue  # scoped or named enum: its enumerators live in the enum
        if kind == "enumerator" and "class" in fields:
            continue
        found.append((name, path, int(fields.get("line", 0))))
    return found


def source_line(root, path, line):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read().splitlines()[line - 1].strip()


def harmless(root, name, where):
    """True when the declarations cannot clash: the same type alias repeated
    word for word (a legal redeclaration), a header's declaration with its one
    definition in the matching .cpp, or explicit specializations of a template."""
    lines = [source_line(root, p, l) for p, l in where]
    if all(re.match(r"using\s+" + re.escape(name) + r"\s*=", t) for t in lines) and len(set(lines)) == 1:
        return True
    if all(re.match(r"(template\s*<>\s*)?(struct|class)\s+" + re.escape(name) + r"\s*<", t) for t in lines):
        return True
    stems = {os.path.splitext(p)[0] for p, _ in where}
    return len(where) == 2 and len(stems) == 1


def shadowed_testing(root, files):
    """Files that write an unqualified `testing::` inside `namespace vemo::x`
    while another file of the program declares `vemo::x::testing` (or a
    namespace inside it): in one unit that namespace hides both ::testing and
    vemo::testing."""
    def testing_spaces(path):
        text = open(os.path.join(root, path), encoding="utf-8").read()
        return {m.group(1) for m in re.finditer(r"namespace\s+(vemo(?:::\w+)*)::testing\b", text)}

    declared = {}
    opened = {}
    own = {}
    for f in files:
        text = open(os.path.join(root, f), encoding="utf-8").read()
        for ns in testing_spaces(f):
            declared.setdefault(ns, set()).add(f)
        # Namespaces the file sees already through its own headers.
        own[f] = set().union(testing_spaces(f), *(testing_spaces(h) for h in local_headers(root, f)))
        for ns in own[f]:
            declared.setdefault(ns, set()).add(f)
        opened[f] = (set(re.findall(r"namespace\s+(vemo(?:::\w+)*)\s*\{", text)),
                     re.search(r"(?<![:\w])testing::", text) is not None)
    found = []
    for f, (spaces, unqualified) in opened.items():
        if not unqualified:
            continue
        for ns, owners in declared.items():
            # The file's own vemo::x::testing (or one nested deeper, where the
            # file writes testing::) is found first, in a unit as alone.
            if any(o == ns or o.startswith(ns + "::") for o in own[f]):
                continue
            if owners - {f} and any(s == ns or s.startswith(ns + "::") for s in spaces):
                found.append((f, ns, sorted(owners - {f})))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=".")
    ap.add_argument("--build", default="build", help="a configured build folder")
    args = ap.parse_args()
    clashes = 0
    for prog, cpps in sorted(program_sources(os.path.abspath(args.root), args.build).items()):
        headers = set()
        for c in cpps:
            headers |= local_headers(args.root, c)
        by_name = collections.defaultdict(list)
        for name, path, line in namespace_names(args.root, cpps + sorted(headers)):
            by_name[name].append((path, line))
        for name, where in sorted(by_name.items()):
            files = {p for p, _ in where}
            if len(files) < 2:
                continue
            if harmless(args.root, name, where):
                continue
            clashes += 1
            print(f"{prog}: {name}: " + ", ".join(f"{p}:{l}" for p, l in sorted(where)))
        for f, ns, owners in shadowed_testing(args.root, [c for c in cpps if c.startswith("tests/")]):
            clashes += 1
            print(f"{prog}: unqualified testing:: in {f} (inside {ns}, where {', '.join(owners)} declare {ns}::testing)")
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main())
