#!/usr/bin/env python3
"""Same model, same answer: relations the results of the procedures must satisfy.

Usage: metamorphic.py OVR [--jobs N] [--only SUBSTRING] [--no-examples] [--show]
  --only SUBSTRING  the cases whose name holds it
  --no-examples     the base programs alone, not every example at its defaults
  --show            every case with what differs

Each case is a base program, a transformation of the program, its data or
the run, and the relation the saved tables of the two runs must satisfy:
another row order, other level names, another road to the same estimates,
another thread count, an equivalent way of writing the model, the response
on another scale, tighter convergence settings. The bases fit at default
settings. No outside reference is needed: the product is checked against
itself.

A case that fails because of a fault an open issue owns is listed in
known_failures.txt beside this script, with that issue. The run fails when
an unlisted case fails, and when a listed case passes (take it off the
list), so the list only shrinks.
"""
import concurrent.futures, csv, io, math, pathlib, random, re, shutil, subprocess, sys, tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DATA = ROOT / "examples/data"

# ---------------------------------------------------------------------------
# Bases. A program text holds {data} for the data set's name, {proc} after
# the PROC options and {tail} before RUN. Options of a base:
#   resp     the response, for the scale relation (normal models only)
#   classes  CLASS variables whose levels may be renamed
#   blocks   shuffle whole blocks of rows with this variable, each block's
#            rows kept in their order (a REPEATED statement without an effect)
#   scale    the relation of the scaled response holds (variances and
#            covariances only among the covariance parameters); "log" for
#            a log link, where the intercept moves by log 10 instead
BASES = {
    # KORVEL
    "k_un": dict(proc="korvel", data="sleepstudy", resp="Reaction", classes=["Subject"], scale=True,
                 text="proc korvel data={data}{proc}; class Subject; model Reaction = Days / solution;"
                      " random intercept Days / subject=Subject type=un;{tail} run;"),
    "k_rep_un": dict(proc="korvel", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                     text="proc korvel data={data}{proc}; class Subject Sex age; model distance = Sex / solution;"
                          " repeated age / subject=Subject type=un;{tail} run;"),
    "k_rep_ar1": dict(proc="korvel", data="orthodont_agec", classes=["Subject", "Sex"],
                      text="proc korvel data={data}{proc}; class Subject Sex agec; model distance = Sex age / solution;"
                           " repeated agec / subject=Subject type=ar(1);{tail} run;"),
    "k_rep_toep": dict(proc="korvel", data="orthodont_agec", classes=["Subject", "Sex"],
                       text="proc korvel data={data}{proc}; class Subject Sex agec; model distance = Sex age / solution;"
                            " repeated agec / subject=Subject type=toep;{tail} run;"),
    "k_rep_sppow": dict(proc="korvel", data="orthodont", classes=["Subject", "Sex"], blocks="Subject",
                        text="proc korvel data={data}{proc}; class Subject Sex; model distance = Sex age / solution;"
                             " repeated / subject=Subject type=sp(pow)(age);{tail} run;"),
    "k_crossed": dict(proc="korvel", data="crossed", resp="score", classes=["rater", "item", "trt"], scale=True,
                      text="proc korvel data={data}{proc}; class rater item trt; model score = trt / solution;"
                           " random rater item;{tail} run;"),
    "k_nested": dict(proc="korvel", data="nested", resp="y", classes=["block", "plot"], scale=True,
                     text="proc korvel data={data}{proc}; class block plot; model y = x / solution;"
                          " random block plot(block);{tail} run;"),
    "k_nested_rep": dict(proc="korvel", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                         text="proc korvel data={data}{proc}; class Subject Sex; model distance = age Sex / solution;"
                              " random intercept / subject=Sex; repeated / subject=Subject(Sex) type=cs;{tail} run;"),
    "k_gr": dict(proc="korvel", data="orthodont_agec", classes=["Subject", "Sex"],
                 text="proc korvel data={data}{proc}; class Subject Sex agec; model distance = Sex age / solution;"
                      " random intercept / subject=Subject; repeated agec / subject=Subject type=ar(1);{tail} run;"),
    "k_group": dict(proc="korvel", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                    text="proc korvel data={data}{proc}; class Subject Sex; model distance = age Sex / solution;"
                         " random intercept age / subject=Subject group=Sex solution;"
                         " estimate 'M01 at 10' intercept 1 age 10 Sex 0 1 | intercept 1 age 10 / subject 1 group 0 1;{tail} run;"),
    "k_split": dict(proc="korvel", data="splitplot", resp="y", classes=["wp", "A", "B"], scale=True,
                    text="proc korvel data={data}{proc}; class wp A B; model y = A B A*B / solution ddfm=kr;"
                         " random wp; lsmeans A*B / diff; lsmeans A;{tail} run;"),
    "k_lsm_cov": dict(proc="korvel", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                      text="proc korvel data={data} mmeq mmeqsol{proc}; class Subject Sex; model distance = Sex age / solution"
                           " outp=pr outpm=pm; random Subject; lsmeans Sex;{tail} run;"),
    # PELTRAX
    "p_bin_pl": dict(proc="peltrax", data="cbpp", classes=["herd", "period"],
                     text="proc peltrax data={data}{proc}; class herd period; model incidence/size = period / dist=binomial solution;"
                          " random intercept / subject=herd;{tail} run;"),
    "p_bin_lap": dict(proc="peltrax", data="cbpp", classes=["herd", "period"],
                      text="proc peltrax data={data} method=laplace{proc}; class herd period; model incidence/size = period / dist=binomial solution;"
                           " random intercept / subject=herd;{tail} run;"),
    "p_bin_quad": dict(proc="peltrax", data="cbpp", classes=["herd", "period"],
                       text="proc peltrax data={data} method=quad{proc}; class herd period; model incidence/size = period / dist=binomial solution;"
                            " random intercept / subject=herd;{tail} run;"),
    "p_pois_crossed": dict(proc="peltrax", data="crossed_counts", classes=["site", "year"],
                           text="proc peltrax data={data} method=laplace{proc}; class site year; model y = x / dist=poisson solution;"
                                " random site year;{tail} run;"),
    "p_negbin": dict(proc="peltrax", data="overdispersed", classes=["site"],
                     text="proc peltrax data={data}{proc}; class site; model yp = x / dist=negbin solution;"
                          " random intercept / subject=site;{tail} run;"),
    "p_verbagg": dict(proc="peltrax", data="verbagg", classes=["id", "item", "Gender"],
                      text="proc peltrax data={data} method=laplace{proc}; class id item Gender; model r2 = Anger Gender"
                           " / dist=binary solution; random id item;{tail} run;"),
    "p_normal_un": dict(proc="peltrax", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                        text="proc peltrax data={data}{proc}; class Subject Sex; model distance = age Sex / solution;"
                             " random intercept age / subject=Subject type=un;{tail} run;"),
    "p_normal_lap": dict(proc="peltrax", data="orthodont", resp="distance", classes=["Subject", "Sex"], scale=True,
                         text="proc peltrax data={data} method=laplace{proc}; class Subject Sex; model distance = age Sex / solution;"
                              " random intercept / subject=Subject;{tail} run;"),
    "p_rside_ar1": dict(proc="peltrax", data="orthodont_agec", classes=["Subject", "Sex"],
                        text="proc peltrax data={data}{proc}; class Subject Sex agec; model distance = age Sex / solution;"
                             " random agec / subject=Subject type=ar(1) residual;{tail} run;"),
    "p_clogit": dict(proc="peltrax", data="verbagg_want", classes=["id", "Gender", "btype"],
                     text="proc peltrax data={data}{proc}; class id resp Gender btype; model resp = Anger Gender btype / dist=multinomial solution;"
                          " random intercept / subject=id;{tail} run;"),
    "p_fixed_log": dict(proc="peltrax", data="sleepstudy", resp="Reaction", scale="log",
                        text="proc peltrax data={data}{proc}; model Reaction = Days / dist=normal link=log solution;{tail} run;"),
    "p_fixed_gamma": dict(proc="peltrax", data="gamma_times",
                          text="proc peltrax data={data}{proc}; model y = x / dist=gamma link=identity solution;{tail} run;"),
}

# ---------------------------------------------------------------------------
# Running a program.

STEP_TABLE = re.compile(r"^s(\d+)_(.+)\.csv$")
# Tables that follow the path of the fit, not its result, and columns of
# numerical noise by nature (a gradient at the optimum).
PATH_TABLES = {"iterhistory", "timing", "optinfo"}
NOISE_COLUMNS = {"Gradient", "MaxGradient"}


def run(ovr, program, data_dir, work, args=()):
    d = pathlib.Path(tempfile.mkdtemp(dir=work))
    (d / "p.ovr").write_text(program + "\n")
    r = subprocess.run([ovr, str(d / "p.ovr"), "--data", str(data_dir), "--out", str(d / "out"), "--save-tables",
                        "--no-html", "--no-graphics", "--fixed-clock", "0", "--quiet", *args],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    out = {"status": r.returncode, "tables": {}, "log": ""}
    for f in sorted((d / "out").iterdir()) if (d / "out").is_dir() else []:
        if f.name == "p.log":
            out["log"] = f.read_text(errors="replace")
        elif f.suffix == ".csv":
            m = STEP_TABLE.match(f.name)
            # A table of a later step carries its step: name@2.
            name = (m.group(2) + ("" if m.group(1) == "1" else "@" + m.group(1))) if m else "data:" + f.stem
            with open(f, newline="") as fh:
                rows = list(csv.reader(fh))
            out["tables"][name] = rows
    shutil.rmtree(d, ignore_errors=True)
    return out


def errors(out):
    return [l for l in out["log"].splitlines() if l.startswith("ERROR")]


# ---------------------------------------------------------------------------
# Data sets. Rows are read keeping each raw field, so that a transformed copy
# keeps the quoting (and so the type) of every column.

def split_raw(line):
    fields, cur, quoted = [], "", False
    for c in line:
        if c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            fields.append(cur)
            cur = ""
        else:
            cur += c
    fields.append(cur)
    return fields


def unquote(f):
    return f[1:-1].replace('""', '"') if len(f) >= 2 and f[0] == '"' else f


def read_data(name):
    lines = (DATA / f"{name}.csv").read_text().splitlines()
    header = [unquote(h) for h in split_raw(lines[0])]
    return lines[0], header, [split_raw(l) for l in lines[1:] if l.strip()]


def write_data(folder, name, head, rows):
    (folder / f"{name}.csv").write_text(head + "\n" + "".join(",".join(r) + "\n" for r in rows))
    meta = DATA / f"{name}.csv.meta"
    if meta.exists():
        shutil.copy(meta, folder / f"{name}.csv.meta")


# ---------------------------------------------------------------------------
# Comparing saved tables.

def number(cell):
    try:
        v = float(cell)
        return v if math.isfinite(v) else cell
    except ValueError:
        return None if cell.strip() in ("", ".") else cell


def table_rows(rows):
    """Header and the rows with their cells as numbers where they are numbers."""
    if not rows:
        return [], []
    return rows[0], [[number(c) for c in r] for r in rows[1:]]


def close(a, b, rtol, atol):
    if isinstance(a, float) and isinstance(b, float):
        return abs(a - b) <= rtol * max(abs(a), abs(b)) + atol
    return a == b


def order_key(row):
    return tuple((0, "") if c is None else (1, c) if isinstance(c, str) else (2, f"{c:.6g}") for c in row)


def compare_table(name, ta, tb, rtol, ordered=True, columns=None, text_map=None, skip=()):
    """Differences between two saved tables: the same columns (or those given),
    the same rows (in order, or as multisets), numbers within rtol of each
    other or of the column's scale."""
    ha, ra = table_rows(ta)
    hb, rb = table_rows(tb)
    cols = [c for c in (columns or ha) if c in ha and c in hb and c not in NOISE_COLUMNS and c not in skip]
    if columns is None and set(ha) - set(skip) - NOISE_COLUMNS != set(hb) - set(skip) - NOISE_COLUMNS:
        return [f"{name}: columns {ha} against {hb}"]
    if len(ra) != len(rb):
        return [f"{name}: {len(ra)} rows against {len(rb)}"]
    ia = [ha.index(c) for c in cols]
    ib = [hb.index(c) for c in cols]
    pa = [[r[i] if i < len(r) else None for i in ia] for r in ra]
    pb = [[r[i] if i < len(r) else None for i in ib] for r in rb]
    if text_map:
        pb = [[number(text_map(c)) if isinstance(c, str) else c for c in r] for r in pb]
    if not ordered:
        # Rows as multisets: matched by their texts, then by their numbers.
        pa.sort(key=order_key)
        pb.sort(key=order_key)
    diffs = []
    for j, c in enumerate(cols):
        scale = max([abs(r[j]) for r in pa + pb if isinstance(r[j], float)] or [0.0])
        atol = rtol * scale
        if c.startswith("Prob"):
            # A p-value moves some ten times its statistic's relative change,
            # and a far tail magnifies that change further.
            atol = max(atol, 10 * rtol, 1e-12)
        for k, (x, y) in enumerate(zip(pa, pb)):
            if not close(x[j], y[j], rtol, atol):
                diffs.append(f"{name} row {k + 1} {c}: {x[j]!r} against {y[j]!r}")
                break
    return diffs


def compare_runs(a, b, rtol, ordered=True, text_map=None, tables=None):
    """Every table both runs print is equal, and a table only one prints is a
    difference. A second run that ends otherwise than the first counts when
    it refuses with an error (a refusal with a message), not when it is
    silent."""
    if a["status"] != 0 and not errors(a):
        return [f"first run: status {a['status']} without an error"]
    if b["status"] != 0 and b["status"] != a["status"]:
        return [] if errors(b) else [f"second run: status {b['status']} without an error"]
    diffs = []
    names = tables or sorted(set(a["tables"]) | set(b["tables"]))
    for n in names:
        if n in PATH_TABLES:
            continue
        if n not in a["tables"] and n not in b["tables"]:
            continue
        if n not in a["tables"] or n not in b["tables"]:
            diffs.append(f"{n}: printed by {'the first' if n in a['tables'] else 'the second'} run only")
            continue
        diffs += compare_table(n, a["tables"][n], b["tables"][n], rtol, ordered, text_map=text_map)
    return diffs


def cell(out, table, column, row_match=None):
    """The numbers of a column of a table, of the rows whose text cells hold row_match."""
    h, rows = table_rows(out["tables"].get(table, []))
    if column not in h:
        return []
    j = h.index(column)
    return [r[j] for r in rows if row_match is None or any(isinstance(c, str) and row_match in c for c in r)]


# ---------------------------------------------------------------------------
# Transformations: each returns (program, data folder, ovr arguments) for the
# second run, and the relation that compares the two runs.

def program(base, proc="", tail=""):
    """A base's program with further PROC options and statements before RUN."""
    b = BASES[base]
    return b["text"].format(data=b["data"], proc=proc and " " + proc, tail=tail and " " + tail)


class Case:
    def __init__(self, cid, first, second, relation):
        self.id, self.first, self.second, self.relation = cid, first, second, relation


def plain(base):
    """The base as it stands: (program, data folder, arguments)."""
    return (program(base), DATA, ())


def shuffled(base, folder):
    b = BASES[base]
    head, header, rows = read_data(b["data"])
    rng = random.Random(20261218)
    if b.get("blocks"):
        j = header.index(b["blocks"])
        groups = {}
        for r in rows:
            groups.setdefault(r[j], []).append(r)
        keys = list(groups)
        rng.shuffle(keys)
        rows = [r for k in keys for r in groups[k]]
    else:
        rng.shuffle(rows)
    write_data(folder, b["data"], head, rows)
    return (program(base), folder, ())


def renamed(base, folder, base_out):
    """Every CLASS level of the base's renamable variables renamed keeping
    their order (the order read off the base's ClassLevels table)."""
    b = BASES[base]
    head, header, rows = read_data(b["data"])
    order = {}
    h, lv = table_rows(base_out["tables"].get("classlevels", []))
    for r in lv:
        name = r[0]
        if name in b["classes"] and isinstance(r[-1], str):
            order[name] = r[-1].split()
    mapping, back = {}, {}
    for v, levels in order.items():
        for k, level in enumerate(levels):
            new = f"Q{len(mapping):03d}x"
            mapping[(v, level)] = new
            back[new] = level
    for r in rows:
        for v in order:
            j = header.index(v)
            old = unquote(r[j]).strip()
            if (v, old) in mapping:
                r[j] = f'"{mapping[(v, old)]}"'  # quoted: the new names are texts
    write_data(folder, b["data"], head, rows)
    pattern = re.compile(r"Q\d{3}x")
    return (program(base), folder, ()), lambda s: pattern.sub(lambda m: back[m.group(0)], s)


def scaled(base, folder):
    b = BASES[base]
    head, header, rows = read_data(b["data"])
    j = header.index(b["resp"])
    for r in rows:
        v = r[j].strip()
        if v not in ("", ".", "NA"):
            r[j] = repr(float(v) * 10)
    write_data(folder, b["data"], head, rows)
    return (program(base), folder, ())


# Relation of the response times 10 (normal models): fixed and random
# solutions, LS-means and estimates scale by 10, the covariance parameters by
# 100, -2 log L moves by 2 m log 10 (m the count of the likelihood's
# dimensions), the rest stays.
SCALE_10 = {"Estimate", "StdErr", "Lower", "Upper", "Mean", "StdErrMean", "LowerMean", "UpperMean", "Pred", "StdErrPred"}
SCALE_TABLES_10 = {"solutionf", "solutionr", "lsmeans", "diffs", "estimates", "parameterestimates"}


def scale_relation(resp, log_link=False):
    return lambda a, b: scaled_tables(a, b, resp, log_link)


def scaled_tables(a, b, resp, log_link):
    if a["status"] != 0 or b["status"] != 0:
        return [f"status {a['status']} and {b['status']}"]
    diffs = []
    for n in sorted(set(a["tables"]) & set(b["tables"])):
        if n in PATH_TABLES:
            continue
        ha, ra = table_rows(a["tables"][n])
        hb, rb = table_rows(b["tables"][n])
        if n in ("fitstatistics", "condfitstatistics"):
            # Likelihoods and information criteria move by 2 m log 10, m the
            # same whole number for all; chi-squares stay.
            shifts, rest_a, rest_b = set(), [ha], [hb]
            for x, y in zip(ra, rb):
                if "Chi" in x[0]:  # r'V*^-1 r with the scale profiled out of V*, and the Pearson sum
                    y = y[:-1] + [y[-1] / 100 if isinstance(y[-1], float) else y[-1]]
                if "log" in x[0].lower() or "IC" in x[0]:
                    if isinstance(x[-1], float) and isinstance(y[-1], float):
                        shifts.add(round((y[-1] - x[-1]) / (2 * math.log(10)), 6))
                else:
                    rest_a.append(["" if c is None else str(c) for c in x])
                    rest_b.append(["" if c is None else str(c) for c in y])
            if len(shifts) > 1 or any(abs(v - round(v)) > 1e-5 for v in shifts):
                diffs.append(f"{n}: shifts {sorted(shifts)} of 2 log 10")
            diffs += compare_table(n, rest_a, rest_b, 1e-6)
            continue
        if n in ("mmeq", "mmeqsol"):
            continue  # the equations are divided by the residual variance: their own relation
        if log_link and n in SCALE_TABLES_10:
            # log(10 mu) = log 10 + log mu: the intercept moves by log 10 (its
            # t value with it), a normal scale parameter by 100, the rest stays.
            j, k = hb.index("Estimate"), hb.index("StdErr")
            back = []
            for r in rb:
                r = list(r)
                if r[0] == "Intercept":
                    r[j] -= math.log(10)
                elif r[0] == "Scale":
                    r[j], r[k] = r[j] / 100, r[k] / 100
                back.append(r)
            diffs += compare_table(n, a["tables"][n], [hb] + [["" if c is None else str(c) for c in r] for r in back], 1e-6,
                                   skip=("tValue", "Probt") if n == "parameterestimates" else ())
            continue
        if n.startswith("data:"):
            factor = {c: 10.0 for c in (resp, "Pred", "StdErrPred", "Lower", "Upper", "Resid")}
        elif n == "covparms":
            factor = {c: 100.0 for c in ("Estimate", "StdErr", "Lower", "Upper")}
        elif n in SCALE_TABLES_10:
            factor = {c: 10.0 for c in SCALE_10}
        else:
            factor = {}
        scaled_b = [hb] + [[f"{x / factor[c]!r}" if c in factor and isinstance(x, float) else ("" if x is None else str(x))
                            for c, x in zip(hb, r)] for r in rb]
        diffs += compare_table(n, a["tables"][n], scaled_b, 1e-6)
    return diffs


SETTINGS_TABLE = re.compile(r"^(fitstatistics|solutionf|parameterestimates|covparms)(_g\d+)?(@\d+)?$")


def settings_relation(a, b):
    """Default settings against tight ones, in every step and BY group: -2 log
    L within 1e-6 relative, estimates within 1% of their standard error."""
    if a["status"] != b["status"]:
        return [f"status {a['status']} at the defaults, {b['status']} at tight settings"]
    diffs = []
    for t in sorted(set(a["tables"]) | set(b["tables"])):
        m = SETTINGS_TABLE.match(t)
        if not m:
            continue
        if (t in a["tables"]) != (t in b["tables"]):
            diffs.append(f"{t}: printed {'at the defaults' if t in a['tables'] else 'at tight settings'} only")
            continue
        if m.group(1) == "fitstatistics":
            fa, fb = cell(a, t, "Value"), cell(b, t, "Value")
            if fa and fb and not close(fa[0], fb[0], 1e-6, 0):
                diffs.append(f"{t}: {fa[0]!r} at the defaults, {fb[0]!r} at tight settings")
            continue
        ea, eb, sb = cell(a, t, "Estimate"), cell(b, t, "Estimate"), cell(b, t, "StdErr")
        if len(ea) != len(eb):
            diffs.append(f"{t}: {len(ea)} rows against {len(eb)}")
            continue
        for k, (x, y) in enumerate(zip(ea, eb)):
            s = sb[k] if k < len(sb) and isinstance(sb[k], float) else None
            if not isinstance(x, float) or not isinstance(y, float):
                continue
            # Without a standard error (KORVEL's covariance parameters without
            # COVTEST): 1e-3 of the estimate, 1% of the standard error of a
            # variance estimated from 20000 degrees of freedom; 1e-4 near 0
            # (a correlation's standard error is rarely below 0.01).
            tol = 0.01 * s if s else 1e-3 * max(abs(y), 0.1)
            if abs(x - y) > tol:
                diffs.append(f"{t} row {k + 1}: {x!r} at the defaults, {y!r} at tight settings")
                break
    return diffs


# Convergence criteria of the optimiser and of the procedures' own fits:
# removed to fit at the defaults. Other NLOPTIONS (TECHNIQUE=, MAXITER=) stay.
CRITERIA = re.compile(r"\s+(?:gconv|absgconv|fconv|absfconv|xconv|absxconv|convh|convf|convg|pconv)\s*=\s*[-+0-9.eE]+",
                      re.I)
NLOPTIONS = re.compile(r"\bnloptions\b([^;]*);", re.I)
PROC = re.compile(r"\bproc\s+(korvel|peltrax)\b([^;]*);", re.I)
STEP_END = re.compile(r"\b(run|quit)\s*;", re.I)


def at_defaults(text):
    """A program with its comments and convergence criteria removed (and an
    NLOPTIONS statement left empty by that, with them)."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = NLOPTIONS.sub(lambda m: "" if not CRITERIA.sub("", " " + m.group(1)).strip()
                         else "nloptions" + CRITERIA.sub("", m.group(1)) + ";", text)
    return PROC.sub(lambda m: "proc " + m.group(1) + CRITERIA.sub("", m.group(2)) + ";", text)


def converged_tightly(text):
    """A program at its defaults, then with every KORVEL step at CONVH=1e-12
    and every PELTRAX step at GCONV=0 ABSGCONV=1e-10."""
    text = at_defaults(text)
    out, pos = [], 0
    for m in PROC.finditer(text):
        end = STEP_END.search(text, m.end())
        stop = end.start() if end else len(text)
        out.append(text[pos:m.start()])
        if m.group(1).lower() == "korvel":
            out.append(f"proc {m.group(1)}{m.group(2)} convh=1e-12;" + text[m.end():stop])
        else:
            body = text[m.end():stop]
            if NLOPTIONS.search(body):
                body = NLOPTIONS.sub(lambda n: "nloptions" + n.group(1) + " gconv=0 absgconv=1e-10;", body)
            else:
                body += " nloptions gconv=0 absgconv=1e-10; "
            out.append(text[m.start():m.end()] + body)
        pos = stop
    out.append(text[pos:])
    return "".join(out)


def tight(base, proc=""):
    """The base converged tightly, with further PROC options."""
    return converged_tightly(program(base, proc=proc))


def equivalent(pairs, rtol=1e-6):
    """The tables of an equivalent model: each pair (table of the first run,
    table of the second, columns), rows in the same order."""
    def relation(a, b):
        if a["status"] != 0 or b["status"] != 0:
            return [f"status {a['status']} and {b['status']}"]
        diffs = []
        for ta, tb, cols, *first_rows in pairs:
            if ta not in a["tables"] or tb not in b["tables"]:
                diffs.append(f"{ta}/{tb}: missing from the {'first' if ta not in a['tables'] else 'second'} run")
                continue
            end = 1 + first_rows[0] if first_rows else None
            diffs += compare_table(f"{ta}/{tb}", a["tables"][ta][:end], b["tables"][tb][:end], rtol, columns=cols)
        return diffs
    return relation


def estimate_is_solution(estimate_label, solution_table, row_match):
    """An ESTIMATE of one coefficient equals that coefficient's row."""
    def relation(a, _b):
        if a["status"] != 0:
            return [f"status {a['status']}"]
        diffs = []
        for col in ("Estimate", "StdErr", "DF", "tValue", "Probt"):
            e = cell(a, "estimates", col, estimate_label)
            s = cell(a, solution_table, col, row_match)
            if len(e) != 1 or len(s) != 1 or not close(e[0], s[0], 1e-9, 1e-12):
                diffs.append(f"{col}: estimate {e} against the solution's {s}")
        return diffs
    return relation


def same(rtol, ordered=True):
    return lambda a, b, text_map=None: compare_runs(a, b, rtol, ordered, text_map=text_map)


SOLUTION = {"korvel": "solutionf", "peltrax": "parameterestimates"}
FIT = ("fitstatistics", "fitstatistics", ["Value"], 1)  # -2 (Res) log L
EST = ["Estimate", "StdErr"]


def with_column(base, folder, name, value):
    """The base's data with a constant CLASS column added."""
    b = BASES[base]
    head, header, rows = read_data(b["data"])
    write_data(folder, b["data"], head + f",{name}", [r + [value] for r in rows])


def binary_rows(folder):
    """cbpp's events out of trials as one row per trial, its event 1 or 0."""
    head, header, rows = read_data("cbpp")
    i, n = header.index("incidence"), header.index("size")
    lines = ["herd,period,event"]
    for r in rows:
        k, m = int(unquote(r[i])), int(unquote(r[n]))
        lines += [f"{r[header.index('herd')]},{r[header.index('period')]},{1 if t < k else 0}" for t in range(m)]
    (folder / "cbpp_binary.csv").write_text("\n".join(lines) + "\n")
    shutil.copy(DATA / "cbpp.csv", folder / "cbpp.csv")


def by_and_subset(folder):
    """orthodont sorted by Sex (stably) under BY Sex, and the first group's
    rows as a data set of their own."""
    head, header, rows = read_data("orthodont")
    j = header.index("Sex")
    rows = sorted(rows, key=lambda r: unquote(r[j]))
    write_data(folder, "orthodont", head, rows)
    first = unquote(rows[0][j])
    (folder / "orthodont_first.csv").write_text(head + "\n" + "".join(",".join(r) + "\n" for r in rows
                                                                       if unquote(r[j]) == first))


def cases(with_examples=True):
    """(id, first run, second run, relation) of every case. A run is
    (program, data folder or a function that fills one, ovr arguments)."""
    out = []
    for name, b in BASES.items():
        base = plain(name)
        out.append(Case(f"{name}:shuffle", base, ("shuffle", name), same(1e-8, ordered=False)))
        if b.get("classes"):
            out.append(Case(f"{name}:rename", base, ("rename", name), same(1e-10)))
        out.append(Case(f"{name}:threads", base, (program(name), DATA, ("--option", "THREADS=0")), same(1e-10)))
        out.append(Case(f"{name}:cpucount3", base, (program(name), DATA, ("--option", "CPUCOUNT=3")), same(1e-10)))
        out.append(Case(f"{name}:settings", base, (tight(name), DATA, ()), settings_relation))
        if b.get("scale"):
            out.append(Case(f"{name}:scale", base, ("scale", name), scale_relation(b["resp"], b["scale"] == "log")))
        # Two roads to one optimum, each converged tightly, so that what
        # differs is the road and not where each stopped (which still moves
        # a flat likelihood's estimates by some 1e-6 from road to road).
        if b["proc"] == "korvel" or b.get("resp"):
            # The residual variance profiled out of the criterion or a
            # parameter of its own: one optimum.
            out.append(Case(f"{name}:noprofile", (tight(name), DATA, ()), (tight(name, "noprofile"), DATA, ()),
                            # (the covariance parameters are listed otherwise, and the
                            # generalized chi-square is r'V^-1 r of V with or without the
                            # profiled scale: the likelihood and criteria rows alone)
                            lambda a, b: compare_runs(a, b, 1e-5, tables=["solutionf", "parameterestimates", "tests3",
                                                                          "lsmeans"])
                            + equivalent([("fitstatistics", "fitstatistics", ["Value"], 4)], 1e-5)(a, b)))
        if b["proc"] == "korvel":
            out.append(Case(f"{name}:sparse", (tight(name), DATA, ()), (tight(name, "sparse"), DATA, ()), same(1e-5)))
        elif "method=laplace" in b["text"] or "method=quad" in b["text"]:
            out.append(Case(f"{name}:dense", (tight(name), DATA, ()), (tight(name, "dense"), DATA, ()), same(1e-5)))

    k_un = "proc korvel data=sleepstudy; class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type={t};"
    for t in ("fa0(2)",):
        out.append(Case(f"equiv:k_un_{t.split('(')[0]}", plain("k_un"), (k_un.format(t=t) + " run;", DATA, ()),
                        equivalent([FIT, ("solutionf", "solutionf", EST + ["DF"])])))
    ortho = ("proc {p} data=orthodont; class Subject Sex; model distance = age Sex / solution{m};"
             " random intercept age / subject=Subject type=un; lsmeans Sex; run;")
    out.append(Case("equiv:korvel_peltrax", (ortho.format(p="korvel", m=""), DATA, ()),
                    (ortho.format(p="peltrax", m=""), DATA, ()),
                    equivalent([("covparms", "covparms", ["Estimate"]), FIT,
                                ("solutionf", "parameterestimates", EST + ["DF", "tValue"]),
                                ("tests3", "tests3", ["NumDF", "DenDF", "FValue"]),
                                ("lsmeans", "lsmeans", EST + ["DF"])])))
    out.append(Case("equiv:peltrax_normal_identity", (ortho.format(p="peltrax", m=""), DATA, ()),
                    (ortho.format(p="peltrax", m=" dist=normal link=identity"), DATA, ()), same(1e-12)))
    subj = "proc {p} data={d}{o}; class {s}{c}; model {m}; random {r};{t} run;"
    for p, d, o, s, c, m in (("korvel", "sleepstudy", "", "Subject", "", "Reaction = Days / solution"),
                             ("peltrax", "cbpp", "", "herd", " period", "incidence/size = period / dist=binomial solution"),
                             ("peltrax", "cbpp", " method=laplace", "herd", " period",
                              "incidence/size = period / dist=binomial solution")):
        sol = "solutionf" if p == "korvel" else "parameterestimates"
        out.append(Case(f"equiv:{p}{o.replace(' method=', '_')}_subject_or_effect",
                        (subj.format(p=p, d=d, o=o, s=s, c=c, m=m, r=f"intercept / subject={s}", t=""), DATA, ()),
                        (subj.format(p=p, d=d, o=o, s=s, c=c, m=m, r=s, t=""), DATA, ()),
                        equivalent([("covparms", "covparms", ["Estimate"]), FIT, (sol, sol, EST)])))
    grp = "proc korvel data=orthodont; class Subject Sex One; model distance = age Sex / solution; random intercept / subject=Subject{g}; run;"
    out.append(Case("equiv:korvel_one_group", (grp.format(g=""), ("column", "One", "g"), ()),
                    (grp.format(g=" group=One"), ("column", "One", "g"), ()),
                    equivalent([("covparms", "covparms", ["Estimate"]), FIT, ("solutionf", "solutionf", EST)])))
    by = "proc {p} data={d}; class Subject{c}; {by}model distance = age / solution; random intercept / subject=Subject; run;"
    for p in ("korvel", "peltrax"):
        out.append(Case(f"equiv:{p}_by_group", (by.format(p=p, d="orthodont", c=" Sex", by="by Sex; "), ("by",), ()),
                        (by.format(p=p, d="orthodont_first", c="", by=""), ("by",), ()),
                        equivalent([("covparms_g1", "covparms", ["Estimate"]), ("fitstatistics_g1", "fitstatistics", ["Value"]),
                                    (f"{SOLUTION[p]}_g1", SOLUTION[p], EST + ["DF"])])))
    # GROUP= with two random effects in one statement, or each in its own.
    two = ("proc korvel data=orthodont; class Subject Sex; model distance = age Sex / solution; {r}"
           " estimate 'F01 at 10' intercept 1 age 10 Sex 1 0 | intercept 1 age 10 / subject 1 group 1 0; run;")
    out.append(Case("equiv:korvel_group_vc_un1",
                    (two.format(r="random intercept age / subject=Subject group=Sex solution;"), DATA, ()),
                    (two.format(r="random intercept age / subject=Subject group=Sex solution type=un(1);"), DATA, ()),
                    lambda a, b: compare_runs(a, b, 1e-6, ordered=False,
                                              tables=["fitstatistics", "solutionf", "solutionr", "estimates"])))
    out.append(Case("equiv:korvel_group_two_statements",
                    (two.format(r="random intercept age / subject=Subject group=Sex solution;"), DATA, ()),
                    (two.format(r="random intercept / subject=Subject group=Sex solution;"
                                  " random age / subject=Subject group=Sex solution;"), DATA, ()),
                    lambda a, b: compare_runs(a, b, 1e-6, ordered=False,
                                              tables=["covparms", "fitstatistics", "solutionf", "solutionr", "estimates"])))
    est = ("proc {p} data=orthodont; class Subject Sex; model distance = age Sex / solution; random intercept / subject=Subject;"
           " estimate 'age' age 1; run;")
    for p in ("korvel", "peltrax"):
        out.append(Case(f"equiv:{p}_estimate_is_solution", (est.format(p=p), DATA, ()), None,
                        estimate_is_solution("age", SOLUTION[p], "age")))
    # Every example program, at its defaults against tightly converged.
    for f in sorted((ROOT / "examples").glob("*.ovr")) if with_examples else []:
        text = f.read_text()
        out.append(Case(f"example:{f.stem}:settings", (at_defaults(text), DATA, ()), (converged_tightly(text), DATA, ()),
                        settings_relation))
    # A random intercept per subject is compound symmetry of its rows (its
    # variance positive), on either side, in both procedures.
    for p, cs in (("korvel", "repeated / subject=Subject type=cs;"),
                  ("peltrax", "random _residual_ / subject=Subject type=cs;")):
        ri = ("proc {p} data=orthodont; class Subject Sex; model distance = age Sex / solution; {r} run;")
        out.append(Case(f"equiv:{p}_intercept_is_cs", (ri.format(p=p, r="random intercept / subject=Subject;"), DATA, ()),
                        (ri.format(p=p, r=cs), DATA, ()),
                        # (not their degrees of freedom: a REPEATED-only model takes
                        # between-within ones by default)
                        equivalent([FIT, (SOLUTION[p], SOLUTION[p], EST), ("tests3", "tests3", ["FValue"])])))
    # Nested effects written as effects or as subjects.
    nest = "proc korvel data=nested; class block plot; model y = x / solution; {r} run;"
    out.append(Case("equiv:korvel_nested_as_subjects", (nest.format(r="random block plot(block);"), DATA, ()),
                    (nest.format(r="random intercept / subject=block; random intercept / subject=plot(block);"), DATA, ()),
                    equivalent([("covparms", "covparms", ["Estimate"]), FIT, ("solutionf", "solutionf", EST + ["DF"]),
                                ("tests3", "tests3", ["NumDF", "DenDF", "FValue"])])))
    # Adaptive quadrature with one point is the Laplace approximation.
    q1 = ("proc peltrax data=cbpp method={m}; class herd period; model incidence/size = period / dist=binomial solution;"
          " random intercept / subject=herd; run;")
    out.append(Case("equiv:peltrax_quad1_is_laplace", (q1.format(m="laplace"), DATA, ()), (q1.format(m="quad(qpoints=1)"), DATA, ()),
                    equivalent([("covparms", "covparms", ["Estimate", "StdErr"]), FIT,
                                ("parameterestimates", "parameterestimates", EST)], rtol=1e-8)))
    # FREQ counts against the rows written out that many times (KORVEL has
    # no FREQ statement).
    fq = "proc {p} data={d}; class id trt; {f}model y = x trt / solution; random intercept / subject=id; run;"
    for p in ("peltrax",):
        out.append(Case(f"equiv:{p}_freq_is_rows", (fq.format(p=p, d="freqweights", f="freq f; "), DATA, ()),
                        (fq.format(p=p, d="freqweights_expanded", f=""), DATA, ()),
                        equivalent([("covparms", "covparms", ["Estimate"]), FIT, (SOLUTION[p], SOLUTION[p], EST + ["DF"])])))
    # Events out of trials against one binary row per trial: the same
    # estimates; the log likelihood differs by the binomial coefficients.
    bt = ("proc peltrax data={d} method=laplace; class herd period; model {y} = period / dist={dist} solution;"
          " random intercept / subject=herd; run;")
    out.append(Case("equiv:peltrax_trials_are_binary_rows", (bt.format(d="cbpp", y="incidence/size", dist="binomial"), DATA, ()),
                    (bt.format(d="cbpp_binary", y="event(event='1')", dist="binary"), ("binary",), ()),
                    equivalent([("covparms", "covparms", ["Estimate", "StdErr"]),
                                ("parameterestimates", "parameterestimates", EST)], rtol=1e-5)))
    # A normal response: the Laplace approximation and quadrature are exact.
    # Both converge tightly, so that what differs is the method and not
    # where each stopped.
    nq = ("proc peltrax data=orthodont method={m}; class Subject Sex; model distance = age Sex / solution;"
          " random intercept / subject=Subject; nloptions gconv=0 absgconv=1e-10; run;")
    out.append(Case("road:peltrax_normal_laplace_quad", (nq.format(m="laplace"), DATA, ()), (nq.format(m="quad"), DATA, ()),
                    equivalent([("covparms", "covparms", ["Estimate"]), FIT,
                                ("parameterestimates", "parameterestimates", EST)], rtol=1e-6)))
    lap = "proc peltrax data=orthodont method={m}; class Subject Sex; model distance = age Sex / solution; random intercept / subject=Subject; run;"
    out.append(Case("road:peltrax_laplace_normal_ml", (lap.format(m="mspl"), DATA, ()), (lap.format(m="laplace"), DATA, ()),
                    equivalent([("covparms", "covparms", ["Estimate"]), FIT,
                                ("parameterestimates", "parameterestimates", ["Estimate"])], rtol=1e-5)))
    return out


def materialise(side, work, base_out_of):
    """The program, data folder, arguments and text map of one run of a case:
    a (program, data, arguments) triple as given, or a transformation of a
    base ("shuffle", "rename" or "scale" and the base's name), whose data
    are written into a folder of their own."""
    if side[0] in ("shuffle", "rename", "scale"):
        kind, name = side
        folder = pathlib.Path(tempfile.mkdtemp(dir=work))
        if kind == "shuffle":
            return (*shuffled(name, folder), None)
        if kind == "scale":
            return (*scaled(name, folder), None)
        given, back = renamed(name, folder, base_out_of(name))
        return (*given, back)
    prog, data, args = side
    if isinstance(data, tuple):
        folder = pathlib.Path(tempfile.mkdtemp(dir=work))
        if data[0] == "column":
            with_column("k_rep_un", folder, data[1], data[2])
        elif data[0] == "binary":
            binary_rows(folder)
        else:
            by_and_subset(folder)
        data = folder
    return prog, data, args, None


def main():
    ovr = sys.argv[1]
    jobs = int(sys.argv[sys.argv.index("--jobs") + 1]) if "--jobs" in sys.argv else 4
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else ""
    show = "--show" in sys.argv
    with_examples = "--no-examples" not in sys.argv
    known = {}
    for line in (HERE / "known_failures.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            cid, why = line.split(None, 1)
            known[cid] = why
    work = pathlib.Path(tempfile.mkdtemp(prefix="metamorphic-"))
    base_runs = {}

    def base_out_of(name):
        return base_runs[name]

    every = cases(with_examples)
    table = [c for c in every if only in c.id]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        # The bases the chosen cases start from, each run once.
        names = [n for n in BASES if any(c.id.split(":")[0] == n for c in table)]
        for n, o in zip(names, pool.map(lambda n: run(ovr, program(n), DATA, work), names)):
            base_runs[n] = o

        def one(case):
            try:
                name = case.id.split(":")[0]
                if name in base_runs and case.first == plain(name):
                    a = base_runs[name]
                else:
                    prog, data, args, _ = materialise(case.first, work, base_out_of)
                    a = run(ovr, prog, data, work, args)
                if case.second is None:
                    return case.relation(a, None)
                prog, data, args, back = materialise(case.second, work, base_out_of)
                b = run(ovr, prog, data, work, args)
                if back is not None:
                    return case.relation(a, b, text_map=back)
                return case.relation(a, b)
            except Exception as e:  # a fault of the runner is a failure of the case, shown
                return [f"the case could not be run: {type(e).__name__}: {e}"]

        results = list(pool.map(one, table))
    # A base that does not fit checks nothing: that is a failure of its own.
    for n, o in base_runs.items():
        if o["status"] != 0:
            table.append(Case(f"{n}:fits", None, None, None))
            results.append([f"status {o['status']}"] + errors(o)[:3])
    shutil.rmtree(work, ignore_errors=True)
    failures, listed_fail, listed_pass = [], 0, []
    for case, diffs in zip(table, results):
        if show:
            print(f"{'FAILS' if diffs else 'holds'} {case.id}" + "".join(f"\n    {d}" for d in diffs[:4]))
        if diffs and case.id not in known:
            failures.append(f"{case.id}: the relation fails\n    " + "\n    ".join(diffs[:6]))
        elif diffs:
            listed_fail += 1
        elif case.id in known:
            listed_pass.append(f"{case.id}: holds now; take it off known_failures.txt ({known[case.id]})")
    ids = {c.id for c in every} | {f"{n}:fits" for n in BASES}
    unknown = [k for k in known if k not in ids and (with_examples or not k.startswith("example:"))]
    print(f"{len(table)} cases, {sum(1 for r in results if not r)} hold, {listed_fail} fail as listed,"
          f" {len(failures)} fail unlisted, {len(listed_pass)} listed now hold")
    for f in failures + listed_pass + [f"{k}: listed but no such case" for k in unknown if not only]:
        print("FAIL", f)
    return 1 if failures or listed_pass or (unknown and not only) else 0


if __name__ == "__main__":
    sys.exit(main())
