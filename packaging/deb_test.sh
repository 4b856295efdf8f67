#!/usr/bin/env bash
# Builds the Debian package from a scratch build of the source tree, unpacks it into a scratch
# root and runs the unpacked command the way an installed one runs.
#
#   deb_test.sh SOURCE_DIR GENERATOR CXX_COMPILER VERSION MANUAL_NAME
set -euo pipefail

source_dir=$1
generator=$2
compiler=$3
version=$4
manual_name=$5

for tool in dpkg-deb setsid; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (Debian packages dpkg and util-linux)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tez-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs a build step, showing what it wrote only when it fails.
step() {
  if ! "$@" >"$scratch/step.log" 2>&1; then
    cat "$scratch/step.log" >&2
    fail "$*"
  fi
}

step cmake -S "$source_dir" -B "$scratch/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$compiler" -DBUILD_TESTING=OFF
step cmake --build "$scratch/build" --target package --parallel

shopt -s nullglob
debs=("$scratch"/build/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb in the build, found ${#debs[@]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

# Control fields: name, then the pattern its value must match.
fields=(
  "Package|tez"
  "Version|$version"
  "Architecture|$(dpkg --print-architecture 2>/dev/null || echo '*')"
  "Section|utils"
  "Priority|optional"
  "Maintainer|?*<?*@?*>"
  "Depends|*libc6*"
  "Description|remove a whole directory tree without asking*"
)
for row in "${fields[@]}"; do
  field=${row%%|*}
  pattern=${row#*|}
  value=$(dpkg-deb -f "$deb" "$field")
  # shellcheck disable=SC2053  # the right side is a pattern on purpose
  [[ $value == $pattern ]] || fail "control field $field is '$value', expected '$pattern'"
done

root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# The command and its manual page, and nothing else: no library, header or test of the build.
expected=$(printf '%s\n' "./usr/bin/tez" "./usr/share/man/man1/$manual_name" | sort)
actual=$(cd "$root" && find . ! -type d | sort)
[ "$actual" = "$expected" ] || fail "package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[ -x "$root/usr/bin/tez" ] || fail "usr/bin/tez is not executable"

manual="$root/usr/share/man/man1/$manual_name"
case $manual_name in
  *.gz) gzip -dc "$manual" >"$scratch/tez.1" ;;
  *) cp "$manual" "$scratch/tez.1" ;;
esac
cmp -s "$scratch/tez.1" "$source_dir/man/tez.1" || fail "the packaged manual page is not man/tez.1"

# Runs the unpacked command in dir with the given arguments, without a controlling terminal, so
# that it has nowhere to write; anything on stdout or stderr is a fault. Sets rc.
run_installed() {
  local dir=$1
  shift
  rc=0
  (cd "$dir" && setsid -w "$root/usr/bin/tez" "$@" >"$scratch/output" 2>&1 </dev/null) || rc=$?
  [ ! -s "$scratch/output" ] || fail "tez $* wrote to stdout or stderr: $(cat "$scratch/output")"
}

# A tree with what a removal must get through: a read-only file, nested directories, and links
# that lead out of it to what must stay.
work="$scratch/work"
mkdir -p "$work/old/sub/deeper" "$work/outside"
echo keep >"$work/outside/keep"
echo data >"$work/old/sub/deeper/file"
chmod 0444 "$work/old/sub/deeper/file"
ln -s ../../outside "$work/old/sub/to-outside"
ln -s "$work/outside/keep" "$work/old/to-keep"

run_installed "$work" old
[ "$rc" -eq 20 ] || fail "tez old ended with $rc, expected 20"
if [ -e "$work/old" ] || [ -L "$work/old" ]; then fail "tez old left old behind"; fi
[ "$(cat "$work/outside/keep")" = keep ] || fail "tez old touched what a link led to"

run_installed "$work"
[ "$rc" -eq 1 ] || fail "tez without an argument ended with $rc, expected 1"

echo "package installs tez and its manual page; the installed tez removes a tree"
