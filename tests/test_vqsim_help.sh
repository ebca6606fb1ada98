#!/usr/bin/env bash
# vqsim's help is Chinese like the rest of the tool: none of CLI11's own English headings,
# value names or help texts may show through.
#   tests/test_vqsim_help.sh VQSIM
set -euo pipefail
help="$("$1" --help)"
grep -q '^用法: vqsim ' <<<"$help" || { echo "FAIL no Chinese usage line:"; echo "$help"; exit 1; }
if english="$(grep -nwE 'Usage|OPTIONS|Options|Positionals|TEXT|INT|UINT|FLOAT|REQUIRED|Print this help message and exit' <<<"$help")"; then
  echo "FAIL CLI11's English texts in vqsim --help:"
  echo "$english"
  exit 1
fi
echo "ok"
