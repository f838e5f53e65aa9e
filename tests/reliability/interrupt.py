#!/usr/bin/env python3
"""Ctrl-C through ovr.

Usage: interrupt.py OVR

Each case runs a program whose first step is quick and writes a data set,
whose second step runs long, and whose third step would be quick; SIGINT
comes while the second step runs. The run must end within a few seconds of
the signal with exit status 130, no signal and no sanitizer report; the log
says the step was interrupted and that the run stops; the first step's data
set is whole (byte-identical to an uninterrupted run of that step alone),
the second step leaves no output data set and no half-written file (the
tables it finished before the signal are whole), and the third step does
not run.
"""
import pathlib, random, shutil, signal, subprocess, sys, tempfile, time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")

FIRST = "proc korvel data=orthodont; class Subject; model distance = age / outp=kept; random int / subject=Subject; run;"
THIRD = "proc korvel data=orthodont; class Subject; model distance = age / outp=after; random int / subject=Subject; run;"

# NAME: the long step. Each runs for minutes when left alone.
CASES = {
    "korvel_prior": "proc korvel data=oneway; class g; model y = / solution; random intercept / subject=g; "
                    "prior flat / nsample=100000000 seed=1 alg=rs out=post; run;",
    "peltrax_laplace": "proc peltrax data=big method=laplace; class s; model y(event='1') = x / dist=binary; "
                       "random int x / subject=s; output out=pred pred=p; run;",
}


def data_folder(work):
    """The example data the programs read, and a binary response of 300,000
    rows over 3,000 subjects."""
    d = pathlib.Path(work) / "data"
    d.mkdir()
    for name in ("orthodont.csv", "oneway.csv"):
        shutil.copy(ROOT / "examples/data" / name, d / name)
    rng = random.Random(1)
    rows = ["s,x,y"]
    for i in range(300000):
        x = rng.random()
        rows.append(f"{i % 3000},{x:.4f},{int(rng.random() < 0.3 + 0.2 * x)}")
    (d / "big.csv").write_text("\n".join(rows) + "\n")
    return str(d)

WAIT = 1.5      # seconds into the long step before the signal
GRACE = 20.0    # seconds the run may take to stop after it


def run(program, work, interrupt):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    p = subprocess.Popen([OVR, str(d / "p.ovr"), "--data", DATA, "--out", str(d / "out"), "--save-tables",
                          "--no-graphics", "--fixed-clock", "0"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stopped_in = None
    if interrupt:
        # The first step has kept its data set: the long step is under way.
        t0 = time.monotonic()
        while not (d / "out" / "kept.csv").exists() and p.poll() is None and time.monotonic() - t0 < 300:
            time.sleep(0.05)
        time.sleep(WAIT)
        if p.poll() is None:
            t0 = time.monotonic()
            p.send_signal(signal.SIGINT)
            try:
                p.wait(timeout=GRACE)
            except subprocess.TimeoutExpired:
                p.kill()
            stopped_in = time.monotonic() - t0
    _, err = p.communicate(timeout=600)
    out = {}
    if (d / "out").is_dir():
        out = {f.name: f.read_bytes() for f in (d / "out").iterdir()}
    return p.returncode, err.decode(errors="replace"), out, stopped_in


def check(name, long_step, work, clean):
    rc, err, out, stopped_in = run("\n".join([FIRST, long_step, THIRD]), work, True)
    log = out.get("p.log", b"").decode(errors="replace")
    problems = []
    if stopped_in is None:
        problems.append(f"the run ended before the signal (status {rc})")
    elif stopped_in >= GRACE:
        problems.append(f"the run did not stop within {GRACE:.0f} s of the signal")
    if any(s in err for s in REPORTS):
        problems.append("sanitizer report:\n" + err[-3000:])
    if rc != 130:
        problems.append(f"exit status {rc}, not 130")
    if "The step was interrupted (Ctrl-C)" not in log:
        problems.append("no log line saying the step was interrupted")
    # The step stopped at its next host call, or the host ended the run.
    if "The run stops after the interrupted step" not in log and "did not stop within" not in log:
        problems.append("no log line saying the run stops")
    if "(no text yet)" in log:
        problems.append("a message without text")
    if out.get("kept.csv") is None or out.get("kept.csv") != clean.get("kept.csv"):
        problems.append("the first step's data set is not whole")
    for f in out:
        if f.startswith(".") or ".tmp" in f:
            problems.append(f"a half-written file {f} is left")
        elif f.startswith(("post.", "pred.", "after.", "s3_")):
            # Tables the step wrote before the signal are whole; its data
            # sets are not kept, and the step after it never runs.
            problems.append(f"{f} of the interrupted or a later step is left")
    return [f"{name}: {p}" for p in problems]


def main():
    global OVR
    OVR = sys.argv[1]
    work = tempfile.mkdtemp(prefix="interrupt-")
    global DATA
    DATA = data_folder(work)
    rc, err, clean, _ = run(FIRST, work, False)
    failures = [] if rc == 0 and "kept.csv" in clean else [f"the first step alone fails (status {rc})\n{err[-2000:]}"]
    if not failures:
        for name, long_step in CASES.items():
            failures += check(name, long_step, work, clean)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(CASES)} interrupted runs, {len(failures)} problems")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
