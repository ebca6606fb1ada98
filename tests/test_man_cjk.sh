#!/usr/bin/env bash
# Renders man pages as a reader sees them and fails where a space stands between two
# Chinese characters (full-width punctuation included), since groff turns a line break
# inside a filled paragraph into a space, or where a line cannot be broken at a terminal's
# width (groff breaks only at spaces and at the page's own break points).
#   tests/test_man_cjk.sh PAGE...
set -euo pipefail
export LC_ALL=C.UTF-8
render() {  # render PAGE WIDTH: the text on stdout, groff's warnings on stderr
  if command -v man >/dev/null; then
    MANWIDTH="$2" man -l "$1"
  else
    preconv "$1" | groff -Tutf8 -mandoc -ww -rLL="$2n" -P-cbou
  fi
}
cjk='[\p{Han}\x{3000}-\x{303F}\x{FF00}-\x{FFEF}\x{201C}\x{201D}]'
failed=0
for page in "$@"; do
  bad=0
  # Wide enough that no paragraph is broken across output lines: every space is the source's.
  text="$(render "$page" 4000 2>/dev/null)"
  [ -n "$text" ] || { echo "FAIL $page renders nothing"; failed=1; continue; }
  if hits="$(grep -noP "$cjk {1,}$cjk" <<<"$text")"; then
    echo "FAIL $page: a space between Chinese characters:"
    sed 's/^/  line /' <<<"$hits"
    bad=1
  fi
  if warnings="$(render "$page" 80 2>&1 >/dev/null)" && [ -n "$warnings" ]; then
    echo "FAIL $page at 80 columns:"
    sed 's/^/  /' <<<"$warnings"
    bad=1
  fi
  if ((bad)); then failed=1; else echo "ok $page"; fi
done
exit "$failed"
