#!/usr/bin/env bash
# Source checks the build cannot make: no catch-all handlers (a step's exit is
# an exception that only the step runner may catch) and no command execution.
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
exit $status
