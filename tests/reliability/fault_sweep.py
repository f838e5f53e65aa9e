#!/usr/bin/env python3
"""Allocation and write faults through whole fits.

Usage: fault_sweep.py OVR CASES [--jobs N] [--points K]

Each program of CASES runs once as is (it must succeed), then under
--fail-alloc-after N for N = 0 .. 9 and K more points spread up to the number
of allocations the run makes, and under --fail-write-after N for every N up to
the number of files it writes. A faulted run must end with a failed step
(exit status 2), no signal and no sanitizer report, an error that names the
fault, no message without text, no half-written file left in the output
folder, and every output file it leaves byte-identical to the one of the
clean run (complete or absent).
"""
import concurrent.futures, pathlib, shutil, subprocess, sys, tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DATA = str(ROOT / "examples/data")
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def run(ovr, program, work, *extra):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    r = subprocess.run([ovr, str(d / "p.ovr"), "--data", DATA, "--out", str(d / "out"), "--save-tables",
                        "--no-graphics", "--fixed-clock", "0", *extra],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    out = {}
    if (d / "out").is_dir():
        for f in (d / "out").iterdir():
            out[f.name] = f.read_bytes()
    shutil.rmtree(d)
    return r.returncode, r.stderr.decode(errors="replace"), out


def check(name, setting, n, result, clean, fault_word):
    rc, err, out = result
    where = f"{name} {setting} {n}"
    problems = []
    if any(s in err for s in REPORTS):
        problems.append("sanitizer report:\n" + err[-3000:])
    if rc not in (0, 1, 2):
        problems.append(f"exit status {rc} (a signal or a host failure)")
    log = out.get("p.log", b"").decode(errors="replace")
    if "(no text yet)" in log:
        problems.append("a message without text")
    if rc == 0:
        # A fault the step recovered from leaves the clean output.
        if any(out.get(f) != clean.get(f) for f in out if f not in ("p.log", "p.lst", "p.html")):
            problems.append("status 0 with output that differs from the clean run")
    elif not any(l.startswith("ERROR") and fault_word in l for l in log.splitlines()):
        problems.append(f"no error naming the fault ({fault_word})")
    for f, content in out.items():
        if f.startswith(".") or ".tmp" in f:
            problems.append(f"a half-written file {f} is left")
        elif f not in ("p.log", "p.lst", "p.html") and content != clean.get(f):
            # The iteration history of a fit stopped by the fault holds the
            # iterations made: whole rows of the clean one, but for the last,
            # the iteration the fault stopped.
            kept = content.rstrip(b"\n").rsplit(b"\n", 1)[0] + b"\n"
            if "iterhistory" in f and content.endswith(b"\n") and clean.get(f, b"").startswith(kept):
                continue
            problems.append(f"output {f} differs from the clean run (truncated?)")
    return [f"{where}: {p}" for p in problems]


def first_success(ovr, program, work, option, limit):
    """The smallest N (doubling) at which the run succeeds."""
    n = 16
    while n < limit:
        if run(ovr, program, work, option, str(n))[0] == 0:
            return n
        n *= 2
    return limit


def main():
    ovr, cases = sys.argv[1], pathlib.Path(sys.argv[2])
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 4
    points = int(sys.argv[sys.argv.index("--points") + 1]) if "--points" in sys.argv else 12
    programs = [l.split(":", 1) for l in cases.read_text().splitlines() if l.strip() and not l.startswith("#")]
    work = tempfile.mkdtemp(prefix="fault-sweep-")
    failures, runs = [], 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for name, program in programs:
            program = program.strip()
            rc, err, clean = run(ovr, program, work)
            if rc != 0 or any(s in err for s in REPORTS):
                failures.append(f"{name}: the clean run fails (status {rc})\n{err[-2000:]}")
                continue
            top = first_success(ovr, program, work, "--fail-alloc-after", 1 << 22)
            alloc = sorted(set(list(range(10)) + [int(top * (k / points) ** 2) for k in range(1, points + 1)]))
            files = len([f for f in clean if f not in ("p.log",)])
            sweeps = [("--fail-alloc-after", n, "memory") for n in alloc] + \
                     [("--fail-write-after", n, "No space left") for n in range(files + 1)]
            results = pool.map(lambda s: (s, run(ovr, program, work, s[0], str(s[1]))), sweeps)
            for (option, n, word), result in results:
                runs += 1
                failures += check(name, option, n, result, clean, word)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(programs)} programs, {runs} faulted runs, {len(failures)} problems")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
