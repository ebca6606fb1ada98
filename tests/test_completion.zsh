#!/usr/bin/env zsh
# Drives the zsh completion as a user at a prompt does: an interactive zsh on a
# pseudo-terminal, a line typed, TAB, and the matches the completion system offers; then
# aliases set on virtual adapters, each completed and the line run. The descriptions are
# checked against the help texts of VQCLI.
#   tests/test_completion.zsh COMPLETION_FILE VQCLI VQSIM
zmodload zsh/zpty
emulate -L zsh
comp_file=${1:A} vqcli=${2:A} vqsim=${3:A} here=${0:A:h}
dir=$(mktemp -d)
trap 'zpty -d shell 2>/dev/null; rm -rf $dir' EXIT
mkdir -p $dir/fpath $dir/work/pkgs $dir/dev/serial/by-id
cp $comp_file $dir/fpath/_vqcli
cd $dir/work
touch fw.vup OTHER.VUP notes.txt
touch $dir/dev/ttyACM0 $dir/dev/ttyACM1 $dir/dev/ttyUSB0 $dir/dev/ttyS0 \
  $dir/dev/serial/by-id/usb-VQ_HUB_R3_VQ0001-if00

# A vqcli on PATH: completion_stub_vqcli.sh.
mkdir $dir/bin
print -r -- "#!/bin/sh
dir='$dir' vqcli='$vqcli'" >$dir/bin/vqcli
cat $here/completion_stub_vqcli.sh >>$dir/bin/vqcli
chmod +x $dir/bin/vqcli

zpty shell zsh -f -i
shell_fd=$REPLY
send() { zpty -w shell "$1" }
send "PS1='<P>'\$'\\n'; PS2=''; unsetopt zle_bracketed_paste; fpath=($dir/fpath \$fpath)"
send "autoload -U compinit; compinit -u -D; _vqcli_dev=$dir/dev; cd $dir/work"
# Every match the completion system computes for the word is printed, then added as usual
# (the functions that called it look at what was added).
send 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -O __hits "$@"
  (( $#__hits )) && print -rl -- ${__hits/#/"<M>"}
  builtin compadd "$@"
}'
send "zstyle ':completion:*' completer _complete; PATH=$dir/bin:\$PATH"
send 'lastword() { print -r -- "<W>${argv[-1]}</W>" }'
# Reads what the shell writes until MARKER has come twice (once echoed as typed, once
# printed) and the next prompt after it. Only with the prompt shown is the line editor
# reading keys: before it the terminal is still line-buffered, and the Ctrl-U that ends each
# case would erase the keys typed ahead, TAB included.
read_until() {
  local chunk
  REPLY=
  while [[ $REPLY != *$1*$1*'<P>'* ]] && zpty -r shell chunk; do REPLY+=$chunk; done
}
send "echo __READY__"
read_until __READY__

passed=0
failed=0
# judge "LINE" "WANTED" "GOT": one line of the report, and its count.
judge() {
  if [[ $3 == $2 ]]; then
    print -r -- "ok   '$1' -> $2"; (( passed++ ))
  else
    print -r -- "FAIL '$1' -> '$3', wanted '$2'"; (( failed++ ))
  fi
}

# expect "LINE" "WANTED MATCHES (sorted, space-separated)"
expect() {
  local line=$1 want=$2 out got
  zpty -w -n shell "$line"$'\t'
  send $'\C-u echo __DONE__'
  read_until __DONE__
  out=$REPLY
  got=(${(f)"$(print -r -- $out | tr -d '\r' | sed -n 's/^.*<M>//p' | sort -u)"})
  judge "$line" "$want" "${(j: :)got}"
}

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
expect "vqcli upgrade " "OTHER.VUP fw.vup pkgs"
expect "vqcli upgrade f" "fw.vup"
expect "vqcli upgrade fw.vup --boot" "--bootloader"
expect "vqcli upgrade fw.vup --jo" "--jobs"
expect "vqcli upgrade fw.vup --js" "--jsonl"
expect "vqcli upgrade fw.vup --w" "--wait"
expect "vqcli upgrade fw.vup --dr" "--dry-run"
expect "vqcli --port " "$dir/dev/serial/by-id/usb-VQ_HUB_R3_VQ0001-if00 $dir/dev/ttyACM0 $dir/dev/ttyACM1 $dir/dev/ttyUSB0"
expect "vqcli --port $dir/dev/ttyA" "$dir/dev/ttyACM0 $dir/dev/ttyACM1"
expect "vqcli upgrade fw.vup --port $dir/dev/ttyU" "$dir/dev/ttyUSB0"
expect "vqcli --baudrate 1152" "115200"

# expect_word "LINE" "WORD": after TAB, the line's last word as the shell reads it back.
expect_word() {
  local line=$1 want=$2 got
  zpty -w -n shell "$line"$'\t'
  send $'\C-alastword '
  send 'echo __DONE__'
  read_until __DONE__
  got=$(print -r -- $REPLY | tr -d '\r' | sed -n 's/^<W>\(.*\)<\/W>$/\1/p')
  judge "$line" "$want" "$got"
}

# Aliases and UIDs from the program's own list, quoted as the shell reads them back.
expect "vqcli --name " "STM32 测试台 bench"
expect "vqcli upgrade fw.vup --name b" "bench"
expect "vqcli --uid 0011223344556677889900" "001122334455667788990011 0011223344556677889900CC 0011223344556677889900DD"
expect_word "vqcli --name ST" "STM32 测试台"
expect_word "vqcli --name 'STM32 " "STM32 测试台"
expect_word "vqcli --name \"ST" "STM32 测试台"
expect_word "vqcli --uid 00112233445566778899A" "00112233445566778899AABB"
# Control characters a terminal acts on (DEL, C1's CSI) never reach the line; the JSON
# leaves them as they are.
printf '[{"port": "p", "uid": "u1", "name": "a\x7fb"}, {"port": "q", "uid": "u2", "name": "a\xc2\x9b2J"}]\n' \
  >$dir/listing
expect "vqcli --name a" ""
rm $dir/listing
# An adapter that never answers holds the shell no longer than the bound (0.3 s here).
zmodload zsh/datetime
touch $dir/hang
send "_vqcli_list_seconds=0.3"
start=$EPOCHREALTIME
expect "vqcli --name " ""
(( elapsed_ms = (EPOCHREALTIME - start) * 1000 ))
if (( elapsed_ms >= 250 && elapsed_ms < 1800 )); then
  print -r -- "ok   a silent listing is cut off after ${elapsed_ms%.*} ms"; (( passed++ ))
else
  print -r -- "FAIL a silent listing took ${elapsed_ms%.*} ms, wanted about 300"; (( failed++ ))
fi

# ---- Aliases from virtual adapters, completed and the line run ----
# Aliases that any program can set (the adapter refuses only control characters, '"' and
# '\', and more than 48 bytes), one a line in completion_aliases.txt, each on a virtual
# adapter of its own. Completed after --name, each must reach the command as one argument,
# byte for byte, with nothing run: in the folder only a1 and b2 (for a glob to find) and
# never "pwned".
hostile=("${(@f)$(<$here/completion_aliases.txt)}")
rm $dir/hang
if [[ $(LC_ALL=C; print -r -- ${#hostile[-1]}) == 48 ]]; then
  print -r -- "ok   the longest alias has 48 bytes"; (( passed++ ))
else
  print -r -- "FAIL the longest alias does not have 48 bytes"; (( failed++ ))
fi
$vqsim -n $#hostile >$dir/ports 2>/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; zpty -d shell 2>/dev/null; rm -rf $dir' EXIT
local -a ports uids all
for (( i = 0; i < 100 && $#ports < $#hostile; i++ )); do
  sleep 0.02
  ports=(${(f)"$(<$dir/ports)"})
done
# Each alias set with vqcli and read back from its adapter, as its listing would show it:
# alone in listing.N, all together in listing.all; the adapters all at the same time.
local -a setters
for i in {1..$#hostile}; do
  {
    if [[ $($vqcli --port $ports[i] name $hostile[i]) != OK ]]; then
      print -r -- "FAIL vqcli could not set the alias $hostile[i]"
    fi
    name=$($vqcli --port $ports[i] name)
    uid=$($vqcli --port $ports[i] 'AT+UID?')
    print -r -- "{\"port\": \"$ports[i]\", \"uid\": \"$uid\", \"name\": \"${name[2,-2]}\", \"model\": \"VQ HUB R3\", \"version\": \"1.1.0\"}" >$dir/listing.$i
  } >>$dir/setup &
  setters+=($!)
done
wait $setters
[[ -s $dir/setup ]] && { cat $dir/setup; (( failed++ )) }
for i in {1..$#hostile}; do
  all+=("$(<$dir/listing.$i)")
  print -r -- "[$all[-1]]" >$dir/listing.$i
  [[ $all[-1] =~ '"uid": "([^"]*)"' ]] && uids[i]=$match[1]
done
print -r -- "[${(j:, :)all}]" >$dir/listing.all
mkdir $dir/run
touch $dir/run/a1 $dir/run/b2
# The completion as it is, in a UTF-8 locale; each prompt numbered, so that the one after a
# command is told from a redrawn one.
send "unfunction compadd; _vqcli_list_seconds=2; cd $dir/run; export LC_ALL=C.UTF-8; PS2='<C>'"
send 'precmd() { print -rn -- "<D$(( ++prompts ))>" }'
# The command the lines run: it writes its arguments to $dir/args, each ending in NUL.
send "vqcli() { printf '%s\\0' \"\$@\" >$dir/args }"
send "echo __READY__"
read_until __READY__
zmodload zsh/zselect
# Reads the screen into $screen until the next prompt (0), or the continuation prompt of a
# line still open (2); 1 when 5 s pass without either.
next_prompt() {
  local chunk
  (( prompt++ ))
  while zselect -t 500 -r $shell_fd && zpty -r -t shell chunk; do
    screen+=$chunk
    [[ $screen == *"<D$prompt>"*'<P>'* ]] && return 0
    [[ $screen == *'<C>'* ]] && return 2
  done
  return 1
}
# Keys typed at the prompt, then Enter; $screen: what the shell wrote from there. 0 when the
# line ran; a line left open is given up with Ctrl-C.
type_line() {
  local r
  screen=
  zpty -w -n shell "$1"$'\r'
  next_prompt
  r=$?
  if (( r == 2 )); then
    zpty -w -n shell $'\C-c'
    (( prompt-- ))
    screen=
    next_prompt
  fi
  return r
}
# Numbered from here on past those shown so far.
prompt=1000
type_line "prompts=$prompt" ||
  { print -r -- "FAIL the shell does not number its prompts"; (( failed++ )) }

# expect_line LISTING KEYS ARGUMENT...: KEYS and Enter, with the adapters listed as in
# $dir/listing.LISTING; the line must run the command with exactly these arguments.
expect_line() {
  local keys=$2
  local -a got files
  print -r -- "$(<$dir/listing.$1)" >$dir/listing
  shift 2
  : >$dir/args
  type_line $keys
  got=(${(0)"$(<$dir/args)"})
  files=($dir/run/*(DN:t))
  keys=${keys//$'\t'/<TAB>}
  if [[ ${(j:\0:)got} == ${(j:\0:)argv} && ${(j: :)files} == "a1 b2" ]]; then
    print -r -- "ok   $keys -> ${(j: :)${(@qq)argv}}"; (( passed++ ))
  else
    print -r -- "FAIL $keys ran vqcli ${(j: :)${(@qq)got}} (files: $files)," \
      "wanted ${(j: :)${(@qq)argv}}"
    (( failed++ ))
    rm -f $dir/run/pwned
  fi
}

for i in {1..$#hostile}; do
  for open in '' "'" '"'; do
    expect_line $i "vqcli --name $open"$'\t' --name $hostile[i]
  done
done
expect_line 1 $'vqcli --uid \'\t' --uid $uids[1]
# Part of it typed, matching one alias.
expect_line all $'vqcli --name \'it\t' --name "it's"
expect_line all $'vqcli --name "!\t' --name '!!'
expect_line all $'vqcli --name 二号\\ 测\t' --name $hostile[-1]
expect_line all $'vqcli --name a:\t' --name a:b=c
expect_line all $'vqcli upgrade fw.vup --name \'$(\t' upgrade fw.vup --name '$(touch pwned)'

# With the trace on, a TAB leaves the trace file as it was and prints nothing: no trace, no
# hint of the listing, which here asks the adapter with the real vqcli.
print -r -- "an earlier run" >$dir/trace.log
rm $dir/listing
print -r -- "$ports[1] $uids[1]" >$dir/live
type_line "export VQCLI_TRACE=$dir/trace.log"
: >$dir/args
type_line "vqcli --name '"$'\t'
got=(${(0)"$(<$dir/args)"})
if [[ $got != "--name $hostile[1]" ]]; then
  print -r -- "FAIL with VQCLI_TRACE set, TAB did not complete: ran vqcli ${(j: :)${(@qq)got}}"
  (( failed++ ))
elif [[ $(<$dir/trace.log) == "an earlier run" && $screen != *提示* ]]; then
  print -r -- "ok   with VQCLI_TRACE set, TAB traces nothing and prints nothing"; (( passed++ ))
else
  print -r -- "FAIL with VQCLI_TRACE set, TAB traced '$(tail -n +2 $dir/trace.log)', printed '$screen'"
  (( failed++ ))
fi

# Every help text of both commands describes its option or argument here too.
if [[ -n $2 ]]; then
  for cmd in "" upgrade; do
    for line in ${(f)"$($vqcli ${=cmd} --help)"}; do
      [[ $line =~ '^  ([^ ]+)(, [^ ]+)?( [A-Z]+)?  +(.+)$' ]] || continue
      if [[ $(<$comp_file) == *"[$match[4]]"* || $(<$comp_file) == *":$match[4]:"* ]]; then
        print -r -- "ok   $cmd $match[1]: $match[4]"; (( passed++ ))
      else
        print -r -- "FAIL $cmd $match[1]: no description '$match[4]'"; (( failed++ ))
      fi
    done
  done
fi

print "$passed passed, $failed failed"
(( failed == 0 ))
