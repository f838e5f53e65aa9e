#!/usr/bin/env python3
"""Worker threads that cannot be started.

Usage: thread_faults.py OVR

Each threaded fit runs once as is, then under --fail-thread-after N for a
few N (the threads after the first N cannot be started). A run must end
within its time limit, without a signal, a sanitizer report or an internal
error, and either do the work on fewer threads (status 0 and every saved
table and data set byte-identical to the unfaulted run) or end the step with
an error after the note that names the thread that could not be started
(status 2). At least one PELTRAX run must meet a refused start; KORVEL's
threads (the threaded sweep, the LS-means simulation) start only where the
machine has cores free and the work is large, and then fall back to fewer
threads without a note.
"""
import pathlib, shutil, subprocess, sys, tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DATA = str(ROOT / "examples/data")
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")
NOTE = "NOTE: A worker thread could not be started"

# NAME: PROGRAM. CPUCOUNT=4 lets each ask for several threads.
CASES = {
    "korvel_threaded": "proc korvel data=sleepstudy threadedsweep=1 threadedchol=1; class Subject; "
                       "model Reaction = Days / solution outp=pr; random int Days / subject=Subject type=un; "
                       "lsmeans / diff adjust=simulate(seed=1); run;",
    "korvel_simulate": "proc korvel data=orthodont; class Subject Sex; model distance = Sex age; "
                       "random int / subject=Subject; lsmeans Sex / diff adjust=simulate(seed=3 nsamp=200000); run;",
    "peltrax_pl": "proc peltrax data=cbpp thread; class herd period; model incidence/size = period / "
                  "dist=binomial solution; random intercept / subject=herd; output out=pred pred=p; run;",
    "peltrax_laplace": "proc peltrax data=cbpp thread method=laplace; class herd period; model incidence/size = "
                       "period / dist=binomial solution; random intercept / subject=herd; run;",
}
POINTS = (0, 1, 2, 3, 5, 8)


def run(ovr, program, work, *extra):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    try:
        r = subprocess.run([ovr, str(d / "p.ovr"), "--data", DATA, "--out", str(d / "out"), "--save-tables",
                            "--no-graphics", "--fixed-clock", "0", "--option", "CPUCOUNT=4", *extra],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        rc, err = r.returncode, r.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        rc, err = "timeout", ""
    out = {f.name: f.read_bytes() for f in (d / "out").iterdir()} if (d / "out").is_dir() else {}
    shutil.rmtree(d)
    return rc, err, out


def main():
    ovr = sys.argv[1]
    work = tempfile.mkdtemp(prefix="thread-faults-")
    failures, refused = [], {"peltrax": False}
    for name, program in CASES.items():
        rc, err, clean = run(ovr, program, work)
        if rc != 0:
            failures.append(f"{name}: the unfaulted run ends with status {rc}\n{err[-2000:]}")
            continue
        for n in POINTS:
            rc, err, out = run(ovr, program, work, "--fail-thread-after", str(n))
            log = out.get("p.log", b"").decode(errors="replace")
            where = f"{name} --fail-thread-after {n}"
            if NOTE in log and name.startswith("peltrax"):
                refused["peltrax"] = True
            if any(s in err for s in REPORTS):
                failures.append(f"{where}: sanitizer report\n{err[-3000:]}")
            if "ERROR: internal" in log or "(no text yet)" in log:
                failures.append(f"{where}: an internal error or a message without text")
            if rc == 0:
                differ = [f for f in clean if f not in ("p.log", "p.lst", "p.html") and out.get(f) != clean[f]]
                if differ:
                    failures.append(f"{where}: status 0 but {', '.join(differ)} differ from the unfaulted run")
            elif rc == 2:
                if NOTE not in log or "\nERROR" not in log:
                    failures.append(f"{where}: a failed step without the note on the thread and an error")
            else:
                failures.append(f"{where}: exit status {rc}")
    failures += [f"no run of {p} met a refused thread start" for p, seen in refused.items() if not seen]
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(CASES)} programs, {len(CASES) * len(POINTS)} faulted runs, {len(failures)} problems")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
