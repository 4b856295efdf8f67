# What the project's shell checks share, sourced by them (packaging/deb_test.sh and manual_test.sh,
# tests/style/): a check skipped where its tool is missing, a failure, and runs of tez that end in
# time.

# The longest a run of tez may take here: every run is of a small tree or of a path that does not
# exist, which takes milliseconds. One still going then is taken as hung.
RUN_LIMIT=20

# Skips the check (exit 77, which CTest reports as skipped) where the program $1 is missing,
# naming the Debian package $2 that brings it.
need() {
  if ! command -v "$1" >/dev/null; then
    echo "SKIPPED: $1 is not installed (Debian package $2)"
    exit 77
  fi
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs the program $3 with the arguments after it in the directory $1, in a session of its own
# with no controlling terminal and standard input from /dev/null, its standard output and error
# into the file $2. Sets rc to its exit code; fails when it has not ended within RUN_LIMIT
# seconds, killing it.
run_tez() {
  local dir=$1 output=$2
  shift 2
  rc=0
  (cd "$dir" && exec timeout --kill-after=5 "$RUN_LIMIT" setsid -w "$@" \
    </dev/null >"$output" 2>&1) || rc=$?
  if ((rc == 124 || rc == 137)); then fail "$* did not end within $RUN_LIMIT seconds"; fi
}
