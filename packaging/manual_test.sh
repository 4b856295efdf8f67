#!/usr/bin/env bash
# Checks the manual page.
#
#   manual_test.sh CHECK SOURCE_DIR MANUAL VERSION [TEZ]
#
# checks the manual page MANUAL, man/tez.1.in as CMake writes it with the project's VERSION:
#   groff     groff's checks, every warning on, find nothing
#   mandoc    mandoc's checks, style included, find nothing
#   messages  the rendered page quotes every message of the command (the banner with VERSION)
#   limits    the lengths the page gives are the ones the built tez TEZ
#             takes, in bytes (runs tez on paths that do not exist)
set -euo pipefail

check=$1
source_dir=$2
manual=$3
version=$4
tez=${5:-}

# shellcheck source=tests/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/checks.sh"

# The message texts: every string literal of the command's entry and walk long enough to be one
# (shorter ones are paths and markers), a "%s" standing for whatever is put in, the version that
# the build puts before a literal (TEZ_VERSION "...") written into it; comments and preprocessor
# lines hold none.
command_messages() {
  grep -hv '^[[:space:]]*\(//\|#\)' "$source_dir/front/front.cpp" \
    "$source_dir/removal/removal.cpp" | sed "s/TEZ_VERSION \"/\"$version/g" |
    grep -o '"\([^"\\]\|\\.\)*"' | sed 's/^"//; s/"$//; s/\\\\/\\/g' | awk 'length($0) >= 12'
}

# Reads the message texts, then the rendered page, and names each text that no line of the page
# quotes whole: a line is the text with something in place of its "%s", or a text without one
# set in place of the "%s" of another (as the version is in the banner). Blanks at either end of
# a line do not count.
unquoted_messages() {
  awk '
    function ltrim(text) { sub(/^[ \t]+/, "", text); return text }
    function rtrim(text) { sub(/[ \t]+$/, "", text); return text }
    function quotes(line, head, tail) {
      head = ltrim(head)
      tail = rtrim(tail)
      return length(line) >= length(head) + length(tail) &&
             substr(line, 1, length(head)) == head &&
             substr(line, length(line) - length(tail) + 1) == tail
    }
    # Whether line is text set in place of the "%s" of another text.
    function fills(line, text, o, slot) {
      for (o = 1; o <= count; o++) {
        slot = index(texts[o], "%s")
        if (slot == 0) continue
        if (quotes(line, substr(texts[o], 1, slot - 1) text, substr(texts[o], slot + 2))) return 1
      }
      return 0
    }
    NR == FNR { texts[++count] = $0; next }
    { lines[++rendered] = rtrim(ltrim($0)) }
    END {
      for (t = 1; t <= count; t++) {
        text = texts[t]
        at = index(text, "%s")
        found = 0
        for (l = 1; l <= rendered && !found; l++) {
          if (at > 0) {
            found = quotes(lines[l], substr(text, 1, at - 1), substr(text, at + 2))
          } else {
            found = lines[l] == rtrim(ltrim(text)) || fills(lines[l], text)
          }
        }
        if (!found) print text
      }
    }' "$1" "$2"
}

# The number in the rendered page's text (lines joined) where pattern, with N for the number, stands.
stated() {
  local number
  number=$(tr -s ' \n' ' ' <"$work/rendered" | grep -oE "${1/N/[0-9]+}" | grep -oE '[0-9]+' |
    head -n 1)
  [ -n "$number" ] || fail "the manual page no longer says: ${1/N/...}"
  echo "$number"
}

bytes() { printf %s "$1" | LC_ALL=C wc -c; }

# A path below the test's folder of exactly length bytes, in its folder d or the one given: names
# of é (two bytes each), then one of plain letters, so that bytes and characters differ.
path_of_bytes() {
  local path=$work/${2:-d}
  while [ $(($1 - $(bytes "$path"))) -gt 110 ]; do
    path=$path/$(printf 'é%.0s' $(seq 50))
  done
  path=$path/
  while [ "$(bytes "$path")" -lt "$1" ]; do path=${path}x; done
  printf %s "$path"
}

# The exit code of tez on argument from the directory cwd, with no terminal.
exit_of() {
  run_tez "$1" /dev/null "$tez" "$2"
  echo "$rc"
}

expect_exit() {
  local code
  code=$(exit_of "$2" "$3")
  [ "$code" -eq "$1" ] || fail "$4: tez ended with $code, expected $1"
}

case $check in
  groff)
    need groff groff-base
    findings=$(groff -ww -z -man "$manual" 2>&1) || fail "groff failed: $findings"
    [ -z "$findings" ] || fail "groff -ww finds:"$'\n'"$findings"
    ;;
  mandoc)
    need mandoc mandoc
    findings=$(mandoc -T lint -W all "$manual" 2>&1) || fail "mandoc finds:"$'\n'"$findings"
    [ -z "$findings" ] || fail "mandoc finds:"$'\n'"$findings"
    ;;
  messages)
    need groff groff-base
    work=$(mktemp -d "${TMPDIR:-/tmp}/tez-manual.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # Wide lines keep each message on one line. UTF-8 output: where groff sets a typographic
    # quote or hyphen for a plain one of the page, the line no longer quotes the command.
    groff -man -Tutf8 -rLL=200n -P-cbou "$manual" >"$work/rendered" 2>/dev/null
    command_messages >"$work/messages"
    count=$(wc -l <"$work/messages")
    [ "$count" -ge 10 ] || fail "found only $count message texts in the sources"
    missing=$(unquoted_messages "$work/messages" "$work/rendered")
    [ -z "$missing" ] || fail "the manual page does not quote:"$'\n'"$missing"
    echo "the manual page quotes all $count message texts"
    ;;
  limits)
    need groff groff-base
    [ -x "$tez" ] || fail "no tez at '$tez'"
    work=$(mktemp -d "${TMPDIR:-/tmp}/tez-manual.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    groff -man -Tutf8 -rLL=200n -P-cbou "$manual" >"$work/rendered" 2>/dev/null
    target=$(stated 'has at most N bytes; so has')
    start=$(stated 'then has at most N bytes')
    joined=$(stated 'from a current directory of N bytes, a target of one character still fits')
    # The target, written C: and its Linux path, fits in $target bytes, and no more. None of these
    # paths exists: a path that fits is not found (19), a longer one is refused (17).
    long=$(path_of_bytes $((target - 2)) missing)
    expect_exit 19 / "$long" "a target of $target bytes"
    expect_exit 17 / "${long}x" "a target of $((target + 1)) bytes"
    # The current directory, as its Linux path, of $start bytes: a relative target is refused as
    # too long (17), not for the current directory (16); one byte more is 16.
    for length in "$joined" "$start" $((start + 1)); do
      mkdir -p "$(path_of_bytes "$length")"
    done
    expect_exit 19 "$(path_of_bytes "$joined")" x "a target of one character from $joined bytes"
    expect_exit 17 "$(path_of_bytes "$start")" x "a relative target from $start bytes"
    expect_exit 16 "$(path_of_bytes $((start + 1)))" x "a relative target from $((start + 1)) bytes"
    expect_exit 19 "$(path_of_bytes $((start + 1)))" "$long" "an absolute target from anywhere"
    echo "the manual page's limits hold: $target bytes of target, $start of current directory"
    ;;
  *)
    fail "unknown check $check"
    ;;
esac
