#!/usr/bin/env bash
# Builds the Debian package from a scratch build of the source tree, then checks it:
#
#   deb_test.sh installs SOURCE_DIR GENERATOR CXX_COMPILER VERSION MANUAL_NAME CHANGELOG_NAME
#       what the package holds and says of itself; unpacked into a scratch root, its tez runs the
#       way an installed one runs
#   deb_test.sh lintian SOURCE_DIR GENERATOR CXX_COMPILER
#       lintian finds no error and no warning in it
set -euo pipefail

check=$1
source_dir=$2
generator=$3
compiler=$4

# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/checks.sh"

case $check in
  installs)
    version=$5
    manual_name=$6
    changelog_name=$7
    need dpkg-deb dpkg
    need setsid util-linux
    ;;
  lintian) need lintian lintian ;;
  *)
    echo "FAILED: unknown check $check" >&2
    exit 1
    ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tez-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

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

if [ "$check" = lintian ]; then
  # Every tag lintian shows, information included, is printed; an error or a warning fails the test.
  lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" ||
    fail "lintian finds faults in the package"
  echo "lintian finds no error and no warning"
  exit 0
fi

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

# The command, its manual page, its copyright file and changelog, and nothing else: no library,
# header or test of the build.
doc=./usr/share/doc/tez
expected=$(printf '%s\n' ./usr/bin/tez "./usr/share/man/man1/$manual_name" "$doc/copyright" \
  "$doc/$changelog_name" | sort)
actual=$(cd "$root" && find . ! -type d | sort)
[ "$actual" = "$expected" ] || fail "package holds:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
[ -x "$root/usr/bin/tez" ] || fail "usr/bin/tez is not executable"

# Writes the text of a packaged file, uncompressed where its name ends in .gz. A compressed file
# must hold neither a file name nor a time (gzip -n), so that every build gives the same bytes.
text_of() {
  case $1 in
    *.gz)
      local -a head
      read -r -a head < <(od -An -tu1 -N8 "$1")
      ((head[0] == 31 && head[1] == 139 && (head[3] & 8) == 0)) ||
        fail "$1: not gzip, or names a file"
      ((head[4] + head[5] + head[6] + head[7] == 0)) || fail "$1: carries a time"
      gzip -dc "$1"
      ;;
    *) cat "$1" ;;
  esac
}

# The page is man/tez.1.in with the package's version in place of @PROJECT_VERSION@.
text_of "$root/usr/share/man/man1/$manual_name" >"$scratch/tez.1"
sed "s/@PROJECT_VERSION@/$version/g" "$source_dir/man/tez.1.in" >"$scratch/expected.1"
cmp -s "$scratch/tez.1" "$scratch/expected.1" ||
  fail "the packaged manual page is not man/tez.1.in with version $version"

# The changelog's latest entry is this version's.
text_of "$root/$doc/$changelog_name" >"$scratch/changelog"
read -r latest <"$scratch/changelog"
[[ $latest == "tez ($version) "* ]] ||
  fail "the changelog's latest entry is '$latest', not $version's"

# The copyright file is Debian's machine-readable one, with LICENSE's holders and terms: those
# follow the License line, each line indented by a blank and each empty line written as " .".
copyright=$(text_of "$root/$doc/copyright")
holders=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
terms=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./; s/^/ /')
for line in "Upstream-Name: tez" "Files: *" "Copyright: $holders" "License: Expat"; do
  grep -qxF "$line" <<<"$copyright" || fail "the copyright file has no line '$line'"
done
format="Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
[ "$(head -n 1 <<<"$copyright")" = "$format" ] ||
  fail "the copyright file does not begin with '$format'"
packaged_terms=$(sed -n '/^License: Expat$/,$p' <<<"$copyright" | tail -n +2)
[ "$packaged_terms" = "$terms" ] ||
  fail "the copyright file's terms are not LICENSE's:"$'\n'"$packaged_terms"

# Runs the unpacked command in dir with the given arguments, without a controlling terminal, so
# that it has nowhere to write; anything on stdout or stderr is a fault. Sets rc.
run_installed() {
  local dir=$1
  shift
  run_tez "$dir" "$scratch/output" "$root/usr/bin/tez" "$@"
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

echo "package installs tez, its manual page, copyright and changelog; the installed tez removes" \
  "a tree"
