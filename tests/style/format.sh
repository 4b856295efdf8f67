#!/usr/bin/env bash
# Checks that every C++ source and header of the project is as clang-format writes it by
# .clang-format, naming each file and line that it would change.
#
#   format.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tests/checks.sh
source "$here/../checks.sh"
# shellcheck source=tests/style/sources.sh
source "$here/sources.sh"

# One version of clang-format, Debian's: another writes some lines otherwise.
need clang-format-14 clang-format-14
mapfile -t sources < <(project_sources "$source_dir")
((${#sources[@]} > 0)) || fail "no C++ source found in $source_dir"
cd "$source_dir"
findings=$(clang-format-14 --dry-run --Werror "${sources[@]}" 2>&1) || true
if [ -n "$findings" ]; then
  # The first line of each finding names the file, line and column; the rest shows the line.
  grep -E '^[^ ].*: (error|warning):' <<<"$findings" | head -n 50 >&2
  fail "$(grep -cE '^[^ ].*: (error|warning):' <<<"$findings") lines are not as clang-format-14" \
    "writes them: clang-format-14 -i FILE mends a file"
fi
echo "all ${#sources[@]} C++ sources and headers are as clang-format-14 writes them"
