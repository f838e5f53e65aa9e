#!/usr/bin/env python3
"""Every word the grammars accept has an effect.

Usage: word_effect.py OVR CASES [--jobs N] [--show]
  OVR    the ovr program
  CASES  the table of base programs (word_effect.cases beside this script)

Each base program names its procedure, a data set and slots {rule} or
{rule|default}. For every slot, every alternative of that grammar rule that
begins with a word is one row: the base program with the alternative written
out (its remaining symbols by their shortest derivation) in that slot and the
default (or nothing) in every other slot. Both programs run through ovr; the
row fails when the listing, the saved tables, the output data sets and the log
(without the program's echo and the step times) are byte-identical, unless the
word is in the known list of the cases file. A known word that now has an
effect fails too, so that the list is kept short. Rows whose program stops at a
syntax error are counted as not exercised.
"""
import concurrent.futures, os, pathlib, re, shutil, subprocess, sys, tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
GRAMMARS = {"korvel": ROOT / "korvel/driver/grammar/korvel.grm",
            "peltrax": ROOT / "peltrax/driver/grammar/peltrax.grm"}
TOKEN = re.compile(r'"[^"]*"|<"[^"]*">|@\d+(?:\([^)]*\))?|[A-Za-z_][A-Za-z0-9_$]*|[:|;]')
VALUES = {"INT": "1", "NBR": "0.5", "QS": "'x'", "MISSING": ".", "VLITERAL": "'x'n"}


def read_grammar(path):
    """Rules as {name: [[symbol, ...], ...]}, in file order."""
    text = "\n".join(l.split("#", 1)[0] if not l.lstrip().startswith('"#') else l
                     for l in path.read_text().splitlines() if not l.startswith("%"))
    rules, name, alts, cur = {}, None, [], []
    tokens = TOKEN.findall(text)
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if name is None:
            name = t
            i += 1
            while tokens[i] != ":":
                i += 1
        elif t == "|":
            alts.append(cur); cur = []
        elif t == ";":
            alts.append(cur)
            rules[name] = alts
            name, alts, cur = None, [], []
        else:
            cur.append(t)
        i += 1
    return rules


def word(sym):
    w = sym[1:-1].rstrip()
    return w.replace("$", "") or w


class Renderer:
    def __init__(self, rules):
        self.rules = rules
        inf = float("inf")
        self.short = {n: inf for n in rules}
        changed = True
        while changed:
            changed = False
            for n, alts in rules.items():
                for a in alts:
                    l = sum(self.length(s) for s in a)
                    if l < self.short[n]:
                        self.short[n] = l
                        changed = True

    def length(self, s):
        if s.startswith("@"):
            return 0
        if s in self.rules:
            return self.short[s]
        return 1

    def render(self, symbols, base):
        out, pending = [], None
        for s in symbols:
            if s.startswith("@"):
                code = s[1:].split("(")[0]
                pending = {"17": base["data"], "18": "wout"}.get(code, pending)
            elif s.startswith('"'):
                out.append(word(s))
            elif s in self.rules:
                alt = min(self.rules[s], key=lambda a: sum(self.length(x) for x in a))
                out.append(self.render(alt, base))
            elif s == "NAMEX":
                out.append(pending or base["var"])
                pending = None
            else:
                out.append(VALUES.get(s, base["var"]))
        return " ".join(x for x in out if x)


def read_cases(path):
    bases, known = [], {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        kind, rest = line.split(None, 1)
        if kind == "base":
            head, program = rest.split(":", 1)
            name, proc, data, var = head.split()
            bases.append({"name": name, "proc": proc, "data": data, "var": var, "program": program.strip()})
        elif kind in ("known", "none"):
            proc, rule, w, why = rest.split(None, 3)
            known[(proc, rule, w.rstrip(":").upper())] = (kind, why)
    return bases, known


SLOT = re.compile(r"\{([a-z_0-9]+)(?:\|([^}]*))?\}")


def fill(program, rule=None, text=None):
    return SLOT.sub(lambda m: text if m.group(1) == rule else (m.group(2) or ""), program)


def rows(bases):
    out = []
    for b in bases:
        rules = read_grammar(GRAMMARS[b["proc"]])
        r = Renderer(rules)
        for m in SLOT.finditer(b["program"]):
            rule = m.group(1)
            seen = set()
            for alt in rules[rule]:
                syms = [s for s in alt if not s.startswith("@")]
                if not syms or not syms[0].startswith('"'):
                    continue
                w = word(syms[0]).upper()
                if w in seen:
                    continue
                seen.add(w)
                out.append((b, rule, w, fill(b["program"], rule, r.render(alt, b))))
    return out


ECHO = re.compile(r"^\d+\s{2,}")
STEP = re.compile(r"^(\d+\s+\S+\s+\d+\s+)[\d.]+$")


def run(ovr, data, program, work):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    subprocess.run([ovr, str(d / "p.ovr"), "--data", data, "--out", str(d / "out"), "--save-tables",
                    "--no-html", "--fixed-clock", "0", "--quiet"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    files = {}
    for f in sorted((d / "out").iterdir()):
        if f.name == "p.log":
            lines = [STEP.sub(r"\1", l) for l in f.read_text(errors="replace").splitlines()
                     if STEP.match(l) or not ECHO.match(l)]
            files[f.name] = "\n".join(lines)
        else:
            files[f.name] = f.read_bytes()
    shutil.rmtree(d)
    return files


def main():
    ovr, cases = sys.argv[1], pathlib.Path(sys.argv[2])
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 4
    show = "--show" in sys.argv
    bases, known = read_cases(cases)
    data = str(ROOT / "examples/data")
    work = tempfile.mkdtemp(prefix="word-effect-")
    table = rows(bases)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        base_out = dict(zip([b["name"] for b in bases],
                            pool.map(lambda b: run(ovr, data, fill(b["program"]), work), bases)))
        outs = list(pool.map(lambda r: run(ovr, data, r[3], work), table))
    shutil.rmtree(work, ignore_errors=True)
    failures, unexercised, ignored = [], [], []
    for (b, rule, w, program), out in zip(table, outs):
        log = out.get("p.log", "")
        key = (b["proc"], rule, w)
        if "Expected one of" in log or "Syntax error" in log:
            unexercised.append(key)
            continue
        same = out == base_out[b["name"]]
        listed = known.get(key)
        if same:
            ignored.append(key)
        if same and not listed:
            failures.append(f"{b['proc']} {rule} {w}: accepted and without effect in base {b['name']}:\n    {program}")
        elif not same and listed and listed[0] == "known":
            failures.append(f"{b['proc']} {rule} {w}: has an effect now; take it off the known list")
        if show:
            print(f"{'same' if same else 'differs':8} {b['proc']} {rule} {w}")
    print(f"{len(table)} words run, {len(ignored)} without effect ({sum(1 for k in ignored if k not in known)} unlisted),"
          f" {len(unexercised)} not exercised (syntax)")
    if show:
        for k in unexercised:
            print("not exercised:", *k)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
