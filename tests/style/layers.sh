#!/usr/bin/env bash
# Checks that the floors of the command run one way (CONTRIBUTING.md), naming each file and line
# where one reaches up. Of the project's own headers, a file in
#   front/    may include front/, removal/, console/, paths/ and platform/platform.h;
#   removal/  removal/, console/, paths/, platform/platform.h and front/front.h, of which it may
#             use only Terminate and the exit codes;
#   console/  console/, paths/ and platform/platform.h;
#   platform/ platform/ and paths/: each back end, Linux's and Windows's, and what they share;
#   paths/    paths/ alone.
# platform/'s other headers (shared.h, host_linux.h, ahead_linux.h, testing_linux.h) are its own.
# The tests, the benchmark and the fuzz targets stand outside the floors.
#
#   layers.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tests/checks.sh
source "$here/../checks.sh"
# shellcheck source=tests/style/sources.sh
source "$here/sources.sh"

# Whether a file of the folder $1 may include the project's header $2.
may_include() {
  case "$1:$2" in
    front:front/* | front:removal/* | front:console/* | front:paths/*) return 0 ;;
    removal:removal/* | removal:console/* | removal:paths/* | removal:front/front.h) return 0 ;;
    console:console/* | console:paths/*) return 0 ;;
    platform:platform/* | platform:paths/*) return 0 ;;
    paths:paths/*) return 0 ;;
    front:platform/platform.h | removal:platform/platform.h) return 0 ;;
    console:platform/platform.h) return 0 ;;
  esac
  return 1
}

# The names front/front.h declares that removal/ may not use: all but Terminate and EXIT_*.
front_names_above_removal() {
  sed 's|//.*||' "$source_dir/front/front.h" |
    grep -oE '(constexpr [a-z0-9_]+ [A-Za-z_][A-Za-z0-9_]*|[A-Za-z_][A-Za-z0-9_]*\()' |
    sed -E 's/^constexpr [a-z0-9_]+ //; s/\($//' | grep -vE '^(Terminate|EXIT_[A-Z]+)$' | sort -u
}

cd "$source_dir"
findings=()
checked=0
while read -r file; do
  folder=${file%%/*}
  case $folder in front | removal | console | platform | paths) ;; *) continue ;; esac
  checked=$((checked + 1))
  while IFS=: read -r line header; do
    may_include "$folder" "$header" ||
      findings+=("$file:$line: includes \"$header\", which $folder/ may not include")
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
  if [ "$folder" = removal ]; then
    while read -r name; do
      while IFS=: read -r line _; do
        findings+=("$file:$line: uses $name of front/front.h (only Terminate and EXIT_* may be)")
      done < <(sed 's|//.*||' "$file" | grep -nw -- "$name" || true)
    done < <(front_names_above_removal)
  fi
done < <(project_sources "$source_dir")

((checked > 0)) || fail "no source of front/, removal/, console/, platform/ or paths/ found"
if ((${#findings[@]} > 0)); then
  printf '%s\n' "${findings[@]}" >&2
  fail "${#findings[@]} includes or uses reach up the floors (the folders' rules: $0)"
fi
echo "the $checked sources of front/, removal/, console/, platform/ and paths/ reach no floor above"
