#!/usr/bin/env python3
"""Writes the Unicode 15.0 table sources of internal/core from the Unicode
Character Database files (Debian's unicode-data, /usr/share/unicode).

    python3 tools/unicode/gen_tables.py [--ucd DIR] [--out DIR]

Outputs (into --out, by default internal/core of this checkout):
  unicode_tables.cpp  general-category ranges, White_Space, Script=Cyrillic
                      and Script=Latin ranges, simple case mappings and the
                      simple case-folding orbits;
  nfc_data.cpp        the canonical normalisation table "VNFC01", gzip
                      compressed and base64 encoded.

The output depends only on the data files, so a second run reproduces the
committed sources byte for byte (the gzip member carries no file name and a
zero modification time).
"""

import argparse
import base64
import gzip
import os
import struct
import sys

CATEGORIES = [
    "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
    "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
    "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
]

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def data_lines(path):
    """Yields the fields of each non-comment line, split at ';' and stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    if ".." in text:
        lo, hi = text.split("..")
        return int(lo, 16), int(hi, 16)
    return int(text, 16), int(text, 16)


class Char:
    __slots__ = ("category", "ccc", "decomposition", "upper", "lower", "title")

    def __init__(self, fields):
        self.category = fields[2]
        self.ccc = int(fields[3])
        decomposition = fields[5]
        self.decomposition = None
        if decomposition and not decomposition.startswith("<"):
            self.decomposition = [int(x, 16) for x in decomposition.split()]
        self.upper = int(fields[12], 16) if fields[12] else None
        self.lower = int(fields[13], 16) if fields[13] else None
        self.title = int(fields[14], 16) if fields[14] else None


def read_unicode_data(ucd):
    chars = {}
    first = None
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        name = fields[1]
        if name.endswith(", First>"):
            first = cp
            continue
        if name.endswith(", Last>"):
            c = Char(fields)
            for r in range(first, cp + 1):
                chars[r] = c
            first = None
            continue
        chars[cp] = Char(fields)
    return chars


def read_property(path, name):
    """The code points listed with the given property value, as a set."""
    out = set()
    for fields in data_lines(path):
        if fields[1] == name:
            lo, hi = parse_range(fields[0])
            out.update(range(lo, hi + 1))
    return out


def ranges_of(points):
    """Sorted (lo, hi) runs of consecutive code points."""
    out = []
    for cp in sorted(points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def category_ranges(chars):
    """(lo, hi, category index) runs of equal assigned category."""
    out = []
    for cp in sorted(chars):
        cat = CATEGORIES.index(chars[cp].category)
        if out and out[-1][1] == cp - 1 and out[-1][2] == cat:
            out[-1][1] = cp
        else:
            out.append([cp, cp, cat])
    return out


def case_mappings(chars):
    """(cp, lower, upper, title) for every code point with a mapping."""
    out = []
    for cp in sorted(chars):
        c = chars[cp]
        lower = c.lower if c.lower is not None else cp
        upper = c.upper if c.upper is not None else cp
        # An empty title field means the title mapping is the upper one.
        title = c.title if c.title is not None else upper
        if (lower, upper, title) != (cp, cp, cp):
            out.append((cp, lower, upper, title))
    return out


def fold_orbits(ucd):
    """(cp, next) pairs: the next code point, upward with wrap-around, in the
    code point's class of equivalence under simple case folding (C + S)."""
    classes = {}
    for fields in data_lines(os.path.join(ucd, "CaseFolding.txt")):
        if fields[1] not in ("C", "S"):
            continue
        src, dst = int(fields[0], 16), int(fields[2], 16)
        classes.setdefault(dst, {dst}).add(src)
    out = []
    for members in classes.values():
        orbit = sorted(members)
        for i, cp in enumerate(orbit):
            out.append((cp, orbit[(i + 1) % len(orbit)]))
    out.sort()
    return out


def nfc_table(ucd, chars):
    """The "VNFC01" table bytes."""
    def full(cp):
        c = chars.get(cp)
        if c is None or c.decomposition is None:
            return [cp]
        out = []
        for d in c.decomposition:
            out.extend(full(d))
        return out

    decompositions = []
    for cp in sorted(chars):
        c = chars[cp]
        if c.decomposition is not None and not HANGUL_FIRST <= cp <= HANGUL_LAST:
            decompositions.append((cp, full(cp)))

    classes = [(cp, chars[cp].ccc) for cp in sorted(chars) if chars[cp].ccc != 0]

    excluded = read_property(os.path.join(ucd, "DerivedNormalizationProps.txt"),
                             "Full_Composition_Exclusion")
    compositions = []
    for cp in sorted(chars):
        c = chars[cp]
        if c.decomposition is None or len(c.decomposition) != 2 or cp in excluded:
            continue
        if HANGUL_FIRST <= cp <= HANGUL_LAST:
            continue
        compositions.append((c.decomposition[0], c.decomposition[1], cp))
    compositions.sort()

    out = bytearray(b"VNFC01")
    out += struct.pack(">I", len(decompositions))
    for cp, d in decompositions:
        out += struct.pack(">IH", cp, len(d))
        for x in d:
            out += struct.pack(">I", x)
    out += struct.pack(">I", len(classes))
    for cp, ccc in classes:
        out += struct.pack(">IB", cp, ccc)
    out += struct.pack(">I", len(compositions))
    for first, second, composite in compositions:
        out += struct.pack(">III", first, second, composite)
    return bytes(out), len(decompositions), len(classes), len(compositions)


HEADER = """\
// Generated by tools/unicode/gen_tables.py from the Unicode 15.0 data files.
// Do not edit; run the generator instead.
"""


def hexcp(cp):
    return "0x%04X" % cp


def emit_rows(rows, per_line):
    lines = []
    for i in range(0, len(rows), per_line):
        lines.append("    " + " ".join(rows[i:i + per_line]))
    return "\n".join(lines)


def write_unicode_tables(path, chars, ucd):
    cats = category_ranges(chars)
    white = ranges_of(read_property(os.path.join(ucd, "PropList.txt"), "White_Space"))
    scripts = os.path.join(ucd, "Scripts.txt")
    cyrillic = ranges_of(read_property(scripts, "Cyrillic"))
    latin = ranges_of(read_property(scripts, "Latin"))
    cases = case_mappings(chars)
    orbits = fold_orbits(ucd)

    def rune_ranges(name, ranges):
        rows = ["{%s, %s}," % (hexcp(lo), hexcp(hi)) for lo, hi in ranges]
        return "constexpr RuneRange k%s[] = {\n%s\n};\n" % (name, emit_rows(rows, 4))

    out = [HEADER, '#include "internal/core/unicode_tables.h"\n\n',
           "namespace vemo::core::unicode_tables {\n\n"]
    rows = ["{%s, %s, %s}," % (hexcp(lo), hexcp(hi), CATEGORIES[cat]) for lo, hi, cat in cats]
    out.append("namespace {\n\n")
    out.append("using enum Category;\n\n")
    out.append("constexpr CategoryRange kCategories[] = {\n%s\n};\n\n" % emit_rows(rows, 3))
    out.append(rune_ranges("WhiteSpace", white) + "\n")
    out.append(rune_ranges("Cyrillic", cyrillic) + "\n")
    out.append(rune_ranges("Latin", latin) + "\n")
    rows = ["{%s, %s, %s, %s}," % tuple(hexcp(x) for x in c) for c in cases]
    out.append("constexpr CaseMapping kCaseMappings[] = {\n%s\n};\n\n" % emit_rows(rows, 2))
    rows = ["{%s, %s}," % (hexcp(a), hexcp(b)) for a, b in orbits]
    out.append("constexpr FoldStep kFoldOrbits[] = {\n%s\n};\n\n" % emit_rows(rows, 4))
    out.append("}  // namespace\n\n")
    out.append("const std::span<const CategoryRange> categoryRanges{kCategories};\n")
    out.append("const std::span<const RuneRange> whiteSpaceRanges{kWhiteSpace};\n")
    out.append("const std::span<const RuneRange> cyrillicRanges{kCyrillic};\n")
    out.append("const std::span<const RuneRange> latinRanges{kLatin};\n")
    out.append("const std::span<const CaseMapping> caseMappings{kCaseMappings};\n")
    out.append("const std::span<const FoldStep> foldOrbits{kFoldOrbits};\n\n")
    out.append("}  // namespace vemo::core::unicode_tables\n")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(out))


def write_nfc_data(path, table):
    raw, d, c, p = table
    packed = gzip.compress(raw, compresslevel=9, mtime=0)
    text = base64.b64encode(packed).decode("ascii")
    lines = ['    "%s"' % text[i:i + 96] for i in range(0, len(text), 96)]
    out = [HEADER,
           "// The canonical normalisation table \"VNFC01\" (%d decompositions, %d\n"
           "// combining classes, %d compositions, %d bytes inflated): one gzip member,\n"
           "// base64 encoded.\n\n" % (d, c, p, len(raw)),
           '#include "internal/core/nfc.h"\n\n',
           "namespace vemo::core {\n\n",
           "namespace {\n\n",
           "constexpr char kCanonicalNFCData[] =\n",
           "\n".join(lines), ";\n\n",
           "}  // namespace\n\n",
           "std::string_view canonicalNFCEmbeddedData() {\n",
           "  return {kCanonicalNFCData, sizeof kCanonicalNFCData - 1};\n",
           "}\n\n",
           "}  // namespace vemo::core\n"]
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(out))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "internal", "core"))
    args = parser.parse_args()

    chars = read_unicode_data(args.ucd)
    os.makedirs(args.out, exist_ok=True)
    write_unicode_tables(os.path.join(args.out, "unicode_tables.cpp"), chars, args.ucd)
    table = nfc_table(args.ucd, chars)
    write_nfc_data(os.path.join(args.out, "nfc_data.cpp"), table)
    _, d, c, p = table
    print("VNFC01: %d decompositions, %d combining classes, %d compositions, %d bytes"
          % (d, c, p, len(table[0])), file=sys.stderr)


if __name__ == "__main__":
    main()
