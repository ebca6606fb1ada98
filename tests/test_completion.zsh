#!/usr/bin/env zsh
# Drives the zsh completion as a user at a prompt does: an interactive zsh on a
# pseudo-terminal, a line typed, TAB, and the matches the completion system offers.
#   tests/test_completion.zsh COMPLETION_FILE [VQCLI]
# With VQCLI, the descriptions are checked against its help texts.
zmodload zsh/zpty
emulate -L zsh
comp_file=${1:A}
dir=$(mktemp -d)
trap 'zpty -d shell 2>/dev/null; rm -rf $dir' EXIT
mkdir -p $dir/fpath $dir/work/pkgs $dir/dev/serial/by-id
cp $comp_file $dir/fpath/_vqcli
cd $dir/work
touch fw.vup OTHER.VUP notes.txt
touch $dir/dev/ttyACM0 $dir/dev/ttyACM1 $dir/dev/ttyUSB0 $dir/dev/ttyS0 \
  $dir/dev/serial/by-id/usb-VQ_HUB_R3_VQ0001-if00

# A vqcli on PATH that lists four adapters (one unnamed, one whose alias JSON escapes), or
# never answers while $dir/hang exists.
mkdir $dir/bin
cat >$dir/bin/vqcli <<EOF
#!/bin/sh
[ "\$*" = "list --json" ] || exit 2
[ -e "$dir/hang" ] && exec sleep 20
cat <<'JSON'
[{"port": "/dev/ttyACM0", "uid": "00112233445566778899AABB", "name": "STM32 测试台", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM1", "uid": "0011223344556677889900CC", "name": "bench", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM2", "uid": "001122334455667788990011", "name": "", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM3", "uid": "0011223344556677889900DD", "name": "b\\"q", "model": "VQ HUB R3", "version": "1.1.0"}]
JSON
EOF
chmod +x $dir/bin/vqcli

zpty shell zsh -f -i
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
# expect "LINE" "WANTED MATCHES (sorted, space-separated)"
expect() {
  local line=$1 want=$2 out got
  zpty -w -n shell "$line"$'\t'
  send $'\C-u echo __DONE__'
  read_until __DONE__
  out=$REPLY
  got=(${(f)"$(print -r -- $out | tr -d '\r' | sed -n 's/^.*<M>//p' | sort -u)"})
  if [[ ${(j: :)got} == $want ]]; then
    print -r -- "ok   '$line' -> $want"; (( passed++ ))
  else
    print -r -- "FAIL '$line' -> '${(j: :)got}', wanted '$want'"; (( failed++ ))
  fi
}

expect "vqcli --po" "--port"
expect "vqcli --j" "--json"
expect "vqcli li" "list"
expect "vqcli up" "upgrade"
expect "vqcli --port COM5 up" ""
expect "vqcli --port COM5 na" "name"
expect "vqcli upgrade " "OTHER.VUP fw.vup pkgs"
expect "vqcli upgrade f" "fw.vup"
expect "vqcli upgrade fw.vup --boot" "--bootloader"
expect "vqcli upgrade fw.vup --j" ""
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
  if [[ $got == $want ]]; then
    print -r -- "ok   '$line' -> $want"; (( passed++ ))
  else
    print -r -- "FAIL '$line' -> '$got', wanted '$want'"; (( failed++ ))
  fi
}

# Aliases and UIDs from the program's own list, quoted as the shell reads them back.
expect "vqcli --name " "STM32 测试台 bench"
expect "vqcli upgrade fw.vup --name b" "bench"
expect "vqcli --uid 0011223344556677889900" "001122334455667788990011 0011223344556677889900CC 0011223344556677889900DD"
expect_word "vqcli --name ST" "STM32 测试台"
expect_word "vqcli --name 'STM32 " "STM32 测试台"
expect_word "vqcli --name \"ST" "STM32 测试台"
expect_word "vqcli --uid 00112233445566778899A" "00112233445566778899AABB"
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

# Every help text of both commands describes its option or argument here too.
if [[ -n $2 ]]; then
  for cmd in "" upgrade; do
    for line in ${(f)"$($2 ${=cmd} --help)"}; do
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
