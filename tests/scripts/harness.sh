# Sourced by the script tests, with a name for their work folder:
#   source harness.sh NAME
# Sets `work`, a fresh folder removed at exit together with every process
# whose pid the test adds to `started`, and `fail`, which counts and reports
# a failed case; `finish` ends the test with the verdict.
work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")" || exit 1
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
finish() {
  [ "$failures" -eq 0 ] && echo "all cases passed"
  exit $((failures > 0))
}
