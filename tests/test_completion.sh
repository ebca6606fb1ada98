#!/usr/bin/env bash
# Drives the bash completion as bash does: COMP_WORDS and COMP_CWORD, then the function.
#   tests/test_completion.sh COMPLETION_FILE
set -u
source "$1"
passed=0
failed=0

# expect_words "WANTED REPLIES (sorted, one per line)" WORD... (the last word is completed)
expect_words() {
    local want="$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMPREPLY=()
    _vqcli vqcli
    local got
    got="$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort)"
    if [[ $got == "$want" ]]; then
        echo "ok   '$COMP_LINE' -> ${got//$'\n'/ | }"
        passed=$((passed + 1))
    else
        echo "FAIL '$COMP_LINE' -> '${got//$'\n'/ | }', wanted '${want//$'\n'/ | }'"
        failed=$((failed + 1))
    fi
}

# expect "WORDS..." "WANTED REPLIES (sorted, space-separated)"
expect() {
    local line="$1" words
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    expect_words "${2// /$'\n'}" "${words[@]}"
}

if complete -p vqcli | grep -q -- "-F _vqcli"; then
    echo "ok   registered for vqcli"; passed=$((passed + 1))
else
    echo "FAIL not registered"; failed=$((failed + 1))
fi

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch fw.vup OTHER.VUP notes.txt
mkdir pkgs
mkdir -p dev/serial/by-id
touch dev/ttyACM0 dev/ttyACM1 dev/ttyUSB0 dev/ttyS0 dev/serial/by-id/usb-VQ_HUB_R3_VQ0001-if00
_vqcli_dev="$dir/dev"
# A vqcli on PATH that lists four adapters (one unnamed, one whose alias JSON escapes), or
# never answers while $dir/hang exists.
stubs="$(mktemp -d)"
trap 'rm -rf "$dir" "$stubs"' EXIT
cat >"$stubs/vqcli" <<EOF
#!/bin/sh
[ "\$*" = "list --json" ] || exit 2
[ -e "$dir/hang" ] && exec sleep 20
cat <<'JSON'
[{"port": "/dev/ttyACM0", "uid": "00112233445566778899AABB", "name": "STM32 测试台", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM1", "uid": "0011223344556677889900CC", "name": "bench", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM2", "uid": "001122334455667788990011", "name": "", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM3", "uid": "0011223344556677889900DD", "name": "b\\"q", "model": "VQ HUB R3", "version": "1.1.0"}]
JSON
EOF
chmod +x "$stubs/vqcli"
PATH="$stubs:$PATH"

expect "vqcli --po" "--port"
expect "vqcli --j" "--json"
expect "vqcli li" "list"
expect "vqcli up" "upgrade"
expect "vqcli --port COM5 up" ""
expect "vqcli --port COM5 na" "name"
expect "vqcli list " ""
expect "vqcli upgrade " "OTHER.VUP dev fw.vup pkgs"
expect "vqcli upgrade f" "fw.vup"
expect "vqcli upgrade fw.vup --boot" "--bootloader"
expect "vqcli --timeout " ""
expect "vqcli --port " "$dir/dev/serial/by-id/usb-VQ_HUB_R3_VQ0001-if00 $dir/dev/ttyACM0 $dir/dev/ttyACM1 $dir/dev/ttyUSB0"
expect "vqcli --port $dir/dev/ttyA" "$dir/dev/ttyACM0 $dir/dev/ttyACM1"
expect "vqcli upgrade fw.vup --port $dir/dev/ttyU" "$dir/dev/ttyUSB0"

# Aliases and UIDs from the program's own list, quoted as the shell reads them back.
expect_words 'STM32\ 测试台'$'\n''bench' vqcli --name ""
expect_words 'STM32\ 测试台' vqcli --name ST
expect_words 'STM32\ 测试台' vqcli --name 'STM32\ 测'
expect_words 'STM32 测试台' vqcli --name "'STM32 "
expect_words 'STM32 测试台' vqcli --name '"ST'
expect "vqcli upgrade fw.vup --name b" "bench"
expect "vqcli --uid 0011223344556677889900" "001122334455667788990011 0011223344556677889900CC 0011223344556677889900DD"
expect "vqcli --uid 00112233445566778899A" "00112233445566778899AABB"
awkward='a b'"'"'c"d$e`f!g&h;i|j<k>l(m)n*o?p[q]r#s~t{u}v\w 测'
_vqcli_quote "$awkward" quoted
eval "reread=($quoted)"
if [[ ${#reread[@]} == 1 && ${reread[0]} == "$awkward" ]]; then
    echo "ok   a quoted alias reads back as itself"; passed=$((passed + 1))
else
    echo "FAIL $quoted reads back as ${reread[*]}"; failed=$((failed + 1))
fi
# An adapter that never answers holds the shell no longer than the bound (0.3 s here).
touch "$dir/hang"
_vqcli_list_seconds=0.3
start=${EPOCHREALTIME/./}
expect "vqcli --name " ""
elapsed_ms=$(((${EPOCHREALTIME/./} - start) / 1000))
if ((elapsed_ms >= 250 && elapsed_ms < 1800)); then
    echo "ok   a silent listing is cut off after $elapsed_ms ms"; passed=$((passed + 1))
else
    echo "FAIL a silent listing took $elapsed_ms ms, wanted about 300"; failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
