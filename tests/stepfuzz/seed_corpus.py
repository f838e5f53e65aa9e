#!/usr/bin/env python3
"""Seeds the step fuzzer's corpus with every KORVEL and PELTRAX step of examples/*.ovr.

Usage: tests/stepfuzz/seed_corpus.py OUTDIR   (from the checkout's root)
Writes OUTDIR/korvel/<example>_<n> and OUTDIR/peltrax/<example>_<n>, each the
step's text from "proc" to its "run;". Steps too slow for the fuzzer are then
left out by hand (the plain driver's --show prints each step's time).
"""
import pathlib, re, sys

out = pathlib.Path(sys.argv[1])
step = re.compile(r"\bproc\s+(korvel|peltrax)\b.*?\brun\s*;", re.I | re.S)
for ovr in sorted(pathlib.Path("examples").glob("*.ovr")):
    text = re.sub(r"/\*.*?\*/", " ", ovr.read_text(errors="replace"), flags=re.S)
    for n, m in enumerate(step.finditer(text), 1):
        folder = out / m.group(1).lower()
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{ovr.stem}_{n}").write_text(m.group(0) + "\n")
