#!/usr/bin/env bash
# The bash completion, first called as bash calls it (COMP_WORDS, COMP_LINE, COMP_POINT and
# the word readline completes), then in an interactive bash on a pseudo-terminal driven by
# keys, with aliases set on virtual adapters.
#   tests/test_completion.sh COMPLETION_FILE VQCLI VQSIM
set -u
completion=$(realpath "$1") vqcli=$(realpath "$2") vqsim=$(realpath "$3")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
source "$completion"
passed=0
failed=0

# expect_words "WANTED REPLIES (sorted, one per line)" WORD... (the last word is completed)
expect_words() {
    local want="$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    # Readline's word is the last one here: none has a quote or a break character.
    _vqcli vqcli "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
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
# A vqcli on PATH: completion_stub_vqcli.sh.
stubs="$(mktemp -d)"
trap 'rm -rf "$dir" "$stubs"' EXIT
cat >"$stubs/vqcli" <<EOF
#!/bin/sh
dir='$dir' vqcli='$vqcli'
EOF
cat "$here/completion_stub_vqcli.sh" >>"$stubs/vqcli"
chmod +x "$stubs/vqcli"
PATH="$stubs:$PATH"

expect "vqcli --po" "--port"
expect "vqcli --j" "--json --jsonl"
expect "vqcli --w" "--wait"
expect "vqcli --v" "--version"
expect "vqcli --wait 500 na" "name"
expect "vqcli upgrade --vers" "--version"
expect "vqcli upgrade --veri" "--verify"
expect "vqcli li" "list"
expect "vqcli up" "upgrade"
expect "vqcli --port COM5 up" ""
expect "vqcli --port COM5 na" "name"
expect "vqcli list " ""
expect "vqcli upgrade " "OTHER.VUP dev fw.vup pkgs"
expect "vqcli upgrade f" "fw.vup"
expect "vqcli upgrade fw.vup --boot" "--bootloader"
expect "vqcli upgrade fw.vup --js" "--jsonl"
expect "vqcli upgrade fw.vup --jo" "--jobs"
expect "vqcli upgrade fw.vup --w" "--wait"
expect "vqcli upgrade fw.vup --dr" "--dry-run"
expect "vqcli --timeout " ""
expect "vqcli --wait " ""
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
# Control characters a terminal acts on (DEL, C1's CSI) never reach the line; the JSON
# leaves them as they are.
printf '[{"port": "p", "uid": "u1", "name": "a\x7fb"}, {"port": "q", "uid": "u2", "name": "a\xc2\x9b2J"}]\n' \
    >"$dir/listing"
expect "vqcli --name a" ""
rm "$dir/listing"
# In each quoting, as readline puts it in the line: in place of the opening quote if it
# begins with it, with the closing quote unless it ends with it.
for awkward in 'a b'"'"'c"d$e`f!g&h;i|j<k>l(m)n*o?p[q]r#s~t{u}v\w 测' "'it'" '!wow!'; do
    for open in "" "'" '"'; do
        quoted=""
        _vqcli_quote "$awkward" "$open" quoted 2>/dev/null
        line=$open$quoted
        [[ $quoted == "$open"* ]] && line=$quoted
        [[ $line == *"$open" ]] || line+=$open
        eval "reread=($line)"
        if [[ ${#reread[@]} == 1 && ${reread[0]} == "$awkward" ]]; then
            echo "ok   $line reads back as itself"; passed=$((passed + 1))
        else
            echo "FAIL $line reads back as ${reread[*]}"; failed=$((failed + 1))
        fi
    done
done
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
rm "$dir/hang"

# ---- An interactive bash, driven by keys ----
# Aliases that any program can set (the adapter refuses only control characters, '"' and
# '\', and more than 48 bytes), one a line in completion_aliases.txt, each on a virtual
# adapter of its own. Completed after --name, each must reach the command as one argument,
# byte for byte, with nothing run: in the work folder only a1 and b2 (for a glob to find) and
# never "pwned".
mapfile -t hostile <"$here/completion_aliases.txt"
long=${hostile[-1]}
if [[ $(LC_ALL=C; echo ${#long}) == 48 ]]; then
    echo "ok   the longest alias has 48 bytes"; passed=$((passed + 1))
else
    echo "FAIL the longest alias does not have 48 bytes"; failed=$((failed + 1))
fi
"$vqsim" -n ${#hostile[@]} >"$dir/ports" 2>/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; rm -rf "$dir" "$stubs"' EXIT
ports=()
for ((i = 0; i < 100 && ${#ports[@]} < ${#hostile[@]}; i++)); do
    sleep 0.02
    [[ -e $dir/ports ]] && mapfile -t ports <"$dir/ports"
done
# Each alias set with vqcli and read back from its adapter, as its listing would show it:
# alone in listing.N, all together in listing.all; the adapters all at the same time.
setters=()
for i in "${!hostile[@]}"; do
    (
        if [[ $("$vqcli" --port "${ports[i]}" name "${hostile[i]}") != OK ]]; then
            echo "FAIL vqcli could not set the alias ${hostile[i]}"
        fi
        name=$("$vqcli" --port "${ports[i]}" name)
        uid=$("$vqcli" --port "${ports[i]}" AT+UID?)
        printf '{"port": "%s", "uid": "%s", "name": "%s", "model": "VQ HUB R3", "version": "1.1.0"}\n' \
            "${ports[i]}" "$uid" "${name:1:-1}" >"$dir/listing.$i"
    ) &
    setters+=($!)
done >"$dir/setup"
wait "${setters[@]}"
[[ -s $dir/setup ]] && { cat "$dir/setup"; failed=$((failed + 1)); }
all=() uids=()
for i in "${!hostile[@]}"; do
    IFS= read -r entry <"$dir/listing.$i"
    echo "[$entry]" >"$dir/listing.$i"
    all+=("$entry")
    [[ $entry =~ \"uid\":\ \"([^\"]*)\" ]] && uids[i]=${BASH_REMATCH[1]}
done
printf -v entry '%s, ' "${all[@]}"
echo "[${entry%, }]" >"$dir/listing.all"

mkdir "$dir/work"
touch "$dir/work/a1" "$dir/work/b2"
cat >"$dir/bashrc" <<EOF
PS1='<P>' PS2='<C>'
# Each prompt numbered, so that the one after a command is told from a redrawn one.
PROMPT_COMMAND='printf "<D%d>" \$((++prompts))'
unset HISTFILE
bind 'set enable-bracketed-paste off'
bind 'set bell-style none'
PATH=$(printf %q "$stubs"):\$PATH
# The command the lines run: it writes its arguments to \$dir/args, each ending in NUL.
vqcli() { printf '%s\\0' "\$@" >$(printf %q "$dir/args"); }
cd $(printf %q "$dir/work")
source $(printf %q "$completion")
EOF
# script(1) runs the shell on a pseudo-terminal, with the keys written into one FIFO and all
# that the shell writes to the terminal read from another.
mkfifo "$dir/keys" "$dir/screen"
SHELL=/bin/sh LC_ALL=C.UTF-8 TERM=xterm INPUTRC=/dev/null \
    script -q -E always -c "exec bash --noprofile --rcfile '$dir/bashrc' -i" /dev/null \
    <"$dir/keys" >"$dir/screen" 2>&1 &
term=$!
trap 'kill $sim $term 2>/dev/null; rm -rf "$dir" "$stubs"' EXIT
exec 9>"$dir/keys" 8<"$dir/screen"
export LC_ALL=C
prompt=0
# Reads the screen into $screen until the next prompt (0), or the continuation prompt of a
# line still open (2); 1 when 5 s pass without a prompt.
next_prompt() {
    local part
    ((prompt++))
    while IFS= read -r -d '>' -t 5 -u 8 part; do
        screen+=$part'>'
        [[ $screen == *"<D$prompt><P>" ]] && return 0
        [[ $part == *'<C' ]] && return 2
    done
    return 1
}
# Keys typed at the prompt, then Enter; $screen: what the shell wrote from there. 0 when the
# line ran; a line left open is given up with Ctrl-C.
type_line() {
    local r
    screen=""
    printf '%s\r' "$1" >&9
    next_prompt
    r=$?
    if ((r == 2)); then
        printf '\003' >&9
        ((prompt--))
        next_prompt
    fi
    return $r
}
screen=""
next_prompt || { echo "FAIL the shell did not start"; failed=$((failed + 1)); }

# expect_line LISTING KEYS ARGUMENT...: KEYS (TAB written \t) and Enter, with the adapters
# listed as in $dir/listing.LISTING; the line must run the command with exactly these
# arguments.
expect_line() {
    local keys=$2 listing got files
    IFS= read -r listing <"$dir/listing.$1"
    echo "$listing" >"$dir/listing"
    shift 2
    : >"$dir/args"
    type_line "$keys"
    mapfile -d '' got <"$dir/args"
    shopt -s dotglob
    files=("$dir"/work/*)
    shopt -u dotglob
    keys=${keys//$'\t'/<TAB>}
    if [[ ${got[*]@Q} == "${*@Q}" && ${#got[@]} == "$#" && ${files[*]##*/} == "a1 b2" ]]; then
        echo "ok   $keys -> ${*@Q}"; passed=$((passed + 1))
    else
        echo "FAIL $keys ran vqcli ${got[*]@Q} (files: ${files[*]##*/}), wanted ${*@Q}"
        failed=$((failed + 1))
        rm -f "$dir/work/pwned"
    fi
}

for i in "${!hostile[@]}"; do
    for open in "" "'" '"'; do
        expect_line "$i" "vqcli --name $open"$'\t' --name "${hostile[i]}"
    done
done
expect_line 0 $'vqcli --uid \'\t' --uid "${uids[0]}"
# Part of it typed, matching one alias: what is typed is quoted anew, the "!" in double
# quotes included; typed up to a ":" or "=", where readline's word begins, the rest follows.
expect_line all $'vqcli --name \'it\t' --name "it's"
expect_line all $'vqcli --name "!\t' --name '!!'
expect_line all $'vqcli --name 二号\\ 测\t' --name "${hostile[-1]}"
expect_line all $'vqcli --name a:\t' --name a:b=c
expect_line all $'vqcli --name a:b=\t' --name a:b=c
expect_line all $'vqcli --name=a:\t' --name=a:b=c
expect_line all $'vqcli upgrade fw.vup --name \'$(\t' upgrade fw.vup --name '$(touch pwned)'

# With the trace on, a TAB leaves the trace file as it was and prints nothing: no trace, no
# hint of the listing, which here asks the adapter with the real vqcli.
echo "an earlier run" >"$dir/trace.log"
rm "$dir/listing"
printf '%s %s\n' "${ports[0]}" "${uids[0]}" >"$dir/live"
type_line "export VQCLI_TRACE=$(printf %q "$dir/trace.log")"
: >"$dir/args"
type_line "vqcli --name '"$'\t'
mapfile -d '' got <"$dir/args"
if [[ ${got[*]} != "--name ${hostile[0]}" ]]; then
    echo "FAIL with VQCLI_TRACE set, TAB did not complete: ran vqcli ${got[*]@Q}"; failed=$((failed + 1))
elif [[ $(<"$dir/trace.log") == "an earlier run" && $screen != *提示* ]]; then
    echo "ok   with VQCLI_TRACE set, TAB traces nothing and prints nothing"; passed=$((passed + 1))
else
    echo "FAIL with VQCLI_TRACE set, TAB traced '$(tail -n +2 "$dir/trace.log")', printed '$screen'"
    failed=$((failed + 1))
fi

printf 'exit\r' >&9
exec 9>&-

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
