#!/usr/bin/env python3
"""An output folder that cannot be written, or a full disk, through ovr.

Usage: output_faults.py OVR

Each case prepares the output folder, runs a KORVEL fit that writes tables,
an OUTP= data set, the listing and the log, and checks the exit status, that
an error names the file that could not be written, that no message is
without its text, and that no file is left in the folder but those the case
allows (never a half-written or temporary one). Run as root, the program
runs as the user nobody, for whom permissions hold; nobody may not reach the
checkout (a clone in root's home), so the host, its modules, its templates
and the data set are copied first into the test's own folder, which nobody
can read.
"""
import os, pathlib, shutil, subprocess, sys, tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DATA = str(ROOT / "examples/data")
PROGRAM = ("proc korvel data=orthodont; class Subject Sex; model distance = Sex age / outp=pr; "
           "random int / subject=Subject; run;\n")
NOBODY = 65534


def read_only(out):
    out.mkdir()
    out.chmod(0o555)


def read_only_but_log(out):
    out.mkdir()
    (out / "p.log").touch()
    if os.geteuid() == 0:
        os.chown(out / "p.log", NOBODY, -1)
    out.chmod(0o555)


def under_a_file(out):
    out.parent.joinpath("plain").write_text("not a folder\n")
    return out.parent / "plain" / "out"


def log_on_full_disk(out):
    out.mkdir()
    (out / "p.log").symlink_to("/dev/full")


def outputs_on_full_disk(out):
    out.mkdir()
    if os.geteuid() == 0:
        os.chown(out, NOBODY, -1)


# NAME: (prepare, extra arguments, exit status, where the error is, what it names, files left)
CASES = {
    "read-only folder": (read_only, [], 3, "stderr", "p.log", set()),
    "read-only folder, log writable": (read_only_but_log, ["--save-tables"], 2, "log", ".pr.csv.tmp", {"p.log"}),
    "folder under a file": (under_a_file, [], 3, "stderr", "p.log", None),
    "log on a full disk": (log_on_full_disk, [], 3, "stderr", "p.log could not be written completely", None),
    "outputs on a full disk": (outputs_on_full_disk, ["--fail-write-after", "0"], 2, "log", "No space left",
                               {"p.log"}),
}


def runnable_copy(ovr, work):
    """The host, its library, the modules and the templates, as a tree beside
    the build's (host/ and modules/ side by side, templates/ with them), and
    the data set: all that a run reads, in a folder every user can read."""
    build_host = pathlib.Path(ovr).resolve().parent
    (work / "host").mkdir(parents=True)
    for f in ("ovr", "libovrhost.so"):
        shutil.copy2(build_host / f, work / "host" / f)
    shutil.copytree(build_host.parent / "modules", work / "modules")
    shutil.copytree(ROOT / "host/templates", work / "templates")
    (work / "data").mkdir()
    shutil.copy2(pathlib.Path(DATA) / "orthodont.csv", work / "data")
    for d in [work, *work.rglob("*")]:
        d.chmod(0o755 if d.is_dir() or os.access(d, os.X_OK) else 0o644)
    return str(work / "host" / "ovr"), str(work / "data")


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="output-faults-"))
    work.chmod(0o755)
    ovr, data = runnable_copy(sys.argv[1], work / "tree")
    (work / "p.ovr").write_text(PROGRAM)
    failures = []
    for name, (prepare, extra, status, where, names, left) in CASES.items():
        case = work / name.replace(" ", "_").replace(",", "")
        case.mkdir()
        case.chmod(0o755)
        out = case / "out"
        out = prepare(out) or out
        become = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if os.geteuid() == 0 else []
        r = subprocess.run(become + [ovr, str(work / "p.ovr"), "--data", data, "--out", str(out), *extra],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        err = r.stderr.decode(errors="replace")
        log = ""
        if (out / "p.log").is_file() and not (out / "p.log").is_symlink():
            log = (out / "p.log").read_text(errors="replace")
        text = err if where == "stderr" else log
        if r.returncode != status:
            failures.append(f"{name}: exit status {r.returncode}, not {status}\n{err[-1500:]}")
        if not any(names in l for l in text.splitlines() if where == "stderr" or l.startswith("ERROR")):
            failures.append(f"{name}: no error names {names}\n{text[-1500:]}")
        if "(no text yet)" in log or "File , line" in log:
            failures.append(f"{name}: a message without its text")
        if left is not None and out.is_dir():
            found = {f.name for f in out.iterdir()}
            if found - left:
                failures.append(f"{name}: files left: {sorted(found - left)}")
        if out.is_dir():
            out.chmod(0o755)
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(CASES)} cases, {len(failures)} problems")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
