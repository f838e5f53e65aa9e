#!/usr/bin/env bash
# Source checks the build cannot make: no catch-all handlers (a step's exit is
# an exception that only the step runner may catch), no command execution, and
# no include that reaches up a floor of its tree.
set -uo pipefail
cd "$(dirname "$0")/.."
dirs=(common host peltrax korvel tools bench)
status=0
if grep -rn -E "catch \(\.\.\.\)" --include='*.cpp' --include='*.h' "${dirs[@]}"; then
  echo "check_rules: catch (...) is not allowed" >&2
  status=1
fi
# Calls of system, popen, exec* or fork; program texts quoted in tests do not count.
if grep -rn -E "(^|[^_.a-zA-Z])(system|popen|execv|execvp|execl|execlp|fork)[[:space:]]*\(" \
     --include='*.cpp' --include='*.h' "${dirs[@]}" | grep -v -E "\"[^\"]*(system|popen|exec|fork)\("; then
  echo "check_rules: command execution is not allowed" >&2
  status=1
fi
# Floors: each module's folders from the ground up. A folder may include its own
# files and those of folders below it, never one above it. A folder with code
# that is not on its module's list fails too, so that a new room is placed on
# purpose. Tests, fuzz targets and benchmarks below a room are exempt.
floors=(
  "common: host numeric effects levelize lsmeans"
  "peltrax: records rng sparse engine covariance data graphics estimation intapprox inference results driver"
  "korvel: records matrix covariance estimation inference influence prior driver"
  "host: bridges templates text messages core data formats out ext prog parser testkit cli"
)
for line in "${floors[@]}"; do
  mod=${line%%:*}
  grep -rn -E "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$mod/[^/\"]+/" --include='*.cpp' --include='*.h' \
       --exclude-dir=tests --exclude-dir=fuzz --exclude-dir=bench "$mod" /dev/null |
    awk -v mod="$mod" -v rooms="${line#*: }" '
      BEGIN { n = split(rooms, r, " "); for (i = 1; i <= n; i++) rank[r[i]] = i; bad = 0 }
      {
        split($0, loc, ":"); split(loc[1], from, "/")
        match($0, "\"" mod "/[^/\"]+/"); to = substr($0, RSTART + length(mod) + 2, RLENGTH - length(mod) - 3)
        if (!(from[2] in rank)) { if (!(from[2] in told)) print mod "/" from[2] ": not on any floor of " mod; told[from[2]] = 1; bad = 1 }
        else if ((to in rank) && rank[to] > rank[from[2]]) { print loc[1] ":" loc[2] ": " mod "/" from[2] " includes " mod "/" to ", a floor above it"; bad = 1 }
      }
      END { exit bad }' >&2 || { echo "check_rules: the includes break the floors listed in scripts/check_rules.sh" >&2; status=1; }
done
exit $status
