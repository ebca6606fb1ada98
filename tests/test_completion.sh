#!/usr/bin/env bash
# Drives the bash completion as bash does: COMP_WORDS and COMP_CWORD, then the function.
#   tests/test_completion.sh COMPLETION_FILE
set -u
source "$1"
passed=0
failed=0

# expect "WORDS..." "WANTED REPLIES (sorted, space-separated)"
expect() {
    local line="$1" want="$2"
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$line"
    COMPREPLY=()
    _vqcli
    local got
    got="$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')"
    if [[ $got == "$want" ]]; then
        echo "ok   '$line' -> $got"
        passed=$((passed + 1))
    else
        echo "FAIL '$line' -> '$got', wanted '$want'"
        failed=$((failed + 1))
    fi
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

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
