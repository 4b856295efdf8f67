#!/usr/bin/env bash
# Runs clang-tidy-14 with the checks of .clang-tidy over every C++ source of a Linux build (its
# compile_commands.json), and fails on any finding, naming each by file and line.
#
#   tidy.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tests/checks.sh
source "$here/../checks.sh"

need clang-tidy-14 clang-tidy-14
database=$build_dir/compile_commands.json
[ -f "$database" ] || fail "no $database: the build writes it (CMAKE_EXPORT_COMPILE_COMMANDS)"

# The sources of the database inside the source folder.
mapfile -t sources < <(grep -oE '"file": *"[^"]+"' "$database" | sed -E 's/.*"([^"]+)"$/\1/' |
  grep -F "$source_dir/" | sort -u)
((${#sources[@]} > 0)) || fail "no source of $source_dir in $database"

work=$(mktemp -d "${TMPDIR:-/tmp}/tez-tidy.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'clang-tidy-14 -p "$1" --quiet "$2" >"$3/$(printf %s "$2" | tr / _).log" 2>&1 || true' \
  tidy "$build_dir" {} "$work"

# One line per finding, by its path in the source folder; a header's finding comes once.
cat "$work"/*.log | { grep -E '^/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\]$' || true; } |
  sed "s|^$source_dir/||" | sort -u >"$work/findings"
if [ -s "$work/findings" ]; then
  cat "$work/findings" >&2
  fail "clang-tidy-14 finds $(wc -l <"$work/findings") faults (the checks and why: .clang-tidy)"
fi
echo "clang-tidy-14 finds nothing in ${#sources[@]} sources"
