#!/usr/bin/env python3
"""An allocation that fails in a named phase names that phase.

Usage: memory_phases.py OVR CASES

Each case runs its program once with --trace-memory-phases, which lists on
standard error each phase begun and the number of blocks asked for before
it. The case's phase gives N, and the program runs again with
--fail-alloc-after N, so that the first block asked for inside the phase is
refused. That run must fail (exit status 2) without a signal or a sanitizer
report, and its log must hold exactly one out-of-memory error, which says
"while" the case's text, gives the size asked for in bytes and names the
option that needs less memory when the case gives one.

A last case runs out of the C++ heap: a KORVEL fit of two crossed random
effects of thousands of levels under a limit of the address space. It must
end as the others do, its error naming the phase (the size is not known).
"""
import pathlib, random, re, resource, shutil, subprocess, sys, tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DATA = str(ROOT / "examples/data")
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")
TRACE = re.compile(r"memory phase (\d+)/(\d+) begins after (\d+) allocations")


HEAP_PROGRAM = "proc korvel data=crossed; class a b; model y = ; random a b; run;"
HEAP_LIMIT = 600 << 20  # bytes of address space


def run(ovr, program, work, *extra, data=DATA, limit=None):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    cap = (lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))) if limit else None
    r = subprocess.run([ovr, str(d / "p.ovr"), "--data", data, "--out", str(d / "out"), "--no-graphics",
                        "--fixed-clock", "0", *extra], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=120, preexec_fn=cap)
    log = (d / "out" / "p.log").read_text(errors="replace") if (d / "out" / "p.log").exists() else ""
    shutil.rmtree(d)
    return r.returncode, r.stderr.decode(errors="replace"), log


def check(ovr, work, name, phase, what, option, program):
    rc, err, _ = run(ovr, program, work, "--trace-memory-phases")
    if rc != 0:
        return [f"{name}: the clean run ends with status {rc}\n{err[-2000:]}"]
    begun = [int(m.group(3)) for m in TRACE.finditer(err) if f"{m.group(1)}/{m.group(2)}" == phase]
    if not begun:
        return [f"{name}: phase {phase} never begins"]
    n = begun[0]
    return [f"{name} (--fail-alloc-after {n}): {p}"
            for p in problems_of(run(ovr, program, work, "--fail-alloc-after", str(n)), what, option, True)]


def problems_of(result, what, option, sized):
    rc, err, log = result
    problems = []
    if any(s in err for s in REPORTS):
        problems.append("sanitizer report:\n" + err[-3000:])
    if rc != 2:
        problems.append(f"exit status {rc}, not 2")
    errors = [l for l in log.splitlines() if l.startswith("ERROR") and "out of memory" in l]
    if len(errors) != 1:
        problems.append(f"{len(errors)} out-of-memory errors:\n" + "\n".join(errors))
    else:
        line = errors[0]
        if f"while {what}" not in line:
            problems.append(f"the error does not name the phase: {line}")
        if sized and not re.search(r"a request for [\d,]+ bytes", line):
            problems.append(f"the error gives no size: {line}")
        named = re.search(r"The (\S+) option needs less memory", line)
        if option == "-" and named:
            problems.append(f"the error names an option: {line}")
        if option != "-" and (not named or named.group(1) != option):
            problems.append(f"the error does not name {option}: {line}")
    return problems


def heap_case(ovr, work):
    """The C++ heap exhausted under an address-space limit (not under a
    sanitizer, which reserves more address space than the limit)."""
    data = pathlib.Path(work) / "data"
    data.mkdir()
    rng = random.Random(1)
    rows = [f"{rng.gauss(0, 1):.4f},{rng.randrange(3000)},{rng.randrange(2000)}" for _ in range(6000)]
    (data / "crossed.csv").write_text("y,a,b\n" + "\n".join(rows) + "\n")
    # Without threads: the BLAS library's own threads do not end when
    # their buffers cannot be had under the limit.
    quick = run(ovr, "proc korvel data=crossed; model y = ; run;", work, "--option",
                "THREADS=0", data=str(data), limit=HEAP_LIMIT)
    if quick[0] != 0:
        print("the heap case is skipped: a small fit does not run under the address-space limit")
        return []
    result = run(ovr, HEAP_PROGRAM, work, "--option", "THREADS=0", data=str(data), limit=HEAP_LIMIT)
    return [f"heap: {p}" for p in problems_of(result, "", "-", False)]


def main():
    ovr, cases = sys.argv[1], pathlib.Path(sys.argv[2])
    rows = [[f.strip() for f in l.split("|", 4)] for l in cases.read_text().splitlines()
            if l.strip() and not l.startswith("#")]
    work = tempfile.mkdtemp(prefix="memory-phases-")
    failures = []
    for row in rows:
        failures += check(ovr, work, *row)
    failures += heap_case(ovr, work)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(rows)} phases, {len(failures)} problems")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
