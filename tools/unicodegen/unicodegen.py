#!/usr/bin/env python3
"""Builds the module's Unicode 9.0 tables from the Unicode character database.

unicodegen.py UCD_DIR OUTPUT.cpp [--check]

UCD_DIR holds UnicodeData.txt and DerivedAge.txt (Debian's unicode-data package:
/usr/share/unicode). Only code points whose age is 9.0 or earlier are kept, which
rebuilds the 9.0 sets from a newer database. With --check the output is compared
with the file instead of written, and a difference fails.
"""
import os
import sys

AGE_LIMIT = (9, 0)

# Blocks of 128 code points that carry the byte-delta case tables.
CASE_BLOCKS = [0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0380, 0x0400, 0x0480,
               0x0500, 0x0580, 0x1080, 0x1E00, 0x1E80, 0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00]
# Code points left without a mapping in the byte-delta tables.
CASE_EXCLUDED = {0x0130, 0x0131, 0x2126, 0x212A}
# Georgian capitals map to the Georgian letters of the same block.
GEORGIAN_FIRST, GEORGIAN_LAST, GEORGIAN_DELTA = 0x10A0, 0x10C5, 0x30


def read_ages(path):
    ages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            cps, age = [x.strip() for x in line.split(";")]
            major, minor = (int(x) for x in age.split("."))
            if "..." in cps:
                lo, hi = cps.split("...")
            elif ".." in cps:
                lo, hi = cps.split("..")
            else:
                lo = hi = cps
            ages.append((int(lo, 16), int(hi, 16), (major, minor)))
    return ages


def read_data(path, ages):
    def old_enough(cp):
        for lo, hi, age in ages:
            if lo <= cp <= hi:
                return age <= AGE_LIMIT
        return False

    cat = {}
    upper = {}
    lower = {}
    pending_first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            name, gc = fields[1], fields[2]
            if name.endswith(", First>"):
                pending_first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(pending_first, cp + 1):
                    if old_enough(c):
                        cat[c] = gc
                pending_first = None
                continue
            if not old_enough(cp):
                continue
            cat[cp] = gc
            if fields[12] and old_enough(int(fields[12], 16)):
                upper[cp] = int(fields[12], 16)
            if fields[13] and old_enough(int(fields[13], 16)):
                lower[cp] = int(fields[13], 16)
    return cat, upper, lower


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def class_sets(cat):
    def where(pred):
        return [c for c, g in cat.items() if pred(g)]

    assigned = set(cat)
    everything = range(0, 0x110000)
    not_print = {"Zl", "Zp", "Cc", "Cf", "Cs", "Co"}
    not_graph = {"Zs", "Zl", "Zp", "Cc", "Cf", "Cs"}
    return {
        "Letter": where(lambda g: g in ("Lu", "Ll", "Lt", "Lm", "Lo")),
        "Digit": where(lambda g: g == "Nd"),
        "Lower": where(lambda g: g == "Ll"),
        "Upper": where(lambda g: g == "Lu"),
        "Print": [c for c in everything if c in assigned and cat[c] not in not_print],
        "Punct": where(lambda g: g in ("Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po")),
        "Graph": [c for c in everything if c in assigned and cat[c] not in not_graph],
        "Control": where(lambda g: g in ("Zl", "Zp", "Cc", "Cf")),
    }


def case_tables(mapping, georgian):
    deltas = []
    exceptions = []
    count = 0
    for block in CASE_BLOCKS:
        for c in range(block, block + 128):
            target = mapping.get(c)
            if georgian and GEORGIAN_FIRST <= c <= GEORGIAN_LAST and c in mapping:
                target = c + GEORGIAN_DELTA
            if target is None or c in CASE_EXCLUDED or target > 0xFFFF:
                deltas.append(0)
                continue
            count += 1
            d = target - c
            if -127 <= d <= 127:
                deltas.append(d)
            else:
                deltas.append(-128)
                exceptions.append((c, target))
    return deltas, exceptions, count


def plain_tables(mapping):
    blocks = sorted({c // 128 for c, t in mapping.items() if c <= 0xFFFF and t <= 0xFFFF})
    deltas = []
    for b in blocks:
        for c in range(b * 128, b * 128 + 128):
            t = mapping.get(c)
            deltas.append(t - c if t is not None and t <= 0xFFFF else 0)
    return blocks, deltas


def emit_array(out, decl, values, per_line, fmt):
    out.append(decl + " = {")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")


def generate(ucd):
    ages = read_ages(os.path.join(ucd, "DerivedAge.txt"))
    cat, upper, lower = read_data(os.path.join(ucd, "UnicodeData.txt"), ages)
    out = ["// Generated by tools/unicodegen/unicodegen.py from the Unicode character database,",
           "// keeping the code points of Unicode 9.0. Do not edit.",
           '#include "common/host/unicode_tables.h"', "", "namespace unicode_tables {", ""]
    for name, cps in class_sets(cat).items():
        rs = ranges(cps)
        out.append(f"const int32_t k{name}RangeCount = {len(rs)};")
        emit_array(out, f"const CodeRange k{name}Ranges[{len(rs)}]", rs, 4,
                   lambda r: f"{{0x{r[0]:04X}, 0x{r[1]:04X}}}")
        out.append("")
    index = [-1] * 512
    for i, b in enumerate(CASE_BLOCKS):
        index[b // 128] = i * 128
    emit_array(out, "const int16_t kCaseBlockIndex[512]", index, 16, str)
    for label, mapping, georgian in (("Lower", lower, True), ("Upper", upper, False)):
        deltas, exc, count = case_tables(mapping, georgian)
        out.append(f"const int32_t k{label}MappedCount = {count};")
        emit_array(out, f"const int8_t k{label}Deltas[{len(deltas)}]", deltas, 16, str)
        exc.append((0, 0))
        out.append(f"const int32_t k{label}ExceptionCount = {len(exc) - 1};")
        emit_array(out, f"const CasePair k{label}Exceptions[{len(exc)}]", exc, 4,
                   lambda p: f"{{0x{p[0]:04X}, 0x{p[1]:04X}}}")
        out.append("")
    # The plain tables share one block index built from both mappings.
    pl_blocks = sorted(set(plain_tables(lower)[0]) | set(plain_tables(upper)[0]))
    pindex = [-1] * 512
    for i, b in enumerate(pl_blocks):
        pindex[b] = i * 128
    emit_array(out, "const int32_t kPlainBlockIndex[512]", pindex, 12, str)
    for label, mapping in (("Lower", lower), ("Upper", upper)):
        deltas = []
        for b in pl_blocks:
            for c in range(b * 128, b * 128 + 128):
                t = mapping.get(c)
                deltas.append(t - c if t is not None and t <= 0xFFFF else 0)
        emit_array(out, f"const int32_t kPlain{label}Deltas[{len(deltas)}]", deltas, 12, str)
    out.append("")
    out.append("}  // namespace unicode_tables")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    text = generate(argv[1])
    if "--check" in argv[3:]:
        with open(argv[2], encoding="utf-8") as f:
            if f.read() != text:
                sys.stderr.write(f"{argv[2]} is not current; run unicodegen.py to refresh it\n")
                return 1
        return 0
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
