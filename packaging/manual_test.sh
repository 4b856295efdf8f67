#!/usr/bin/env bash
# Checks the manual page.
#
#   manual_test.sh groff SOURCE_DIR     groff's checks, every warning on, find nothing
#   manual_test.sh mandoc SOURCE_DIR    mandoc's checks, style included, find nothing
#   manual_test.sh messages SOURCE_DIR  the rendered page quotes every message of the command
set -euo pipefail

check=$1
source_dir=$2
manual="$source_dir/man/tez.1"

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

# The message texts: every string literal of the command's entry and walk long enough to be one
# (shorter ones are paths and markers), a "%s" standing for whatever is put in; comments and
# preprocessor lines hold none.
command_messages() {
  grep -hv '^[[:space:]]*\(//\|#\)' "$source_dir/front/front.cpp" \
    "$source_dir/removal/removal.cpp" |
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
  *)
    fail "unknown check $check"
    ;;
esac
