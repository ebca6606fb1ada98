#!/usr/bin/env zsh
# Drives the zsh completion as a user at a prompt does: an interactive zsh on a
# pseudo-terminal, a line typed, TAB, and the matches the completion system offers.
#   tests/test_completion.zsh COMPLETION_FILE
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

zpty shell zsh -f -i
send() { zpty -w shell "$1" }
send "PS1=''; PS2=''; unsetopt zle_bracketed_paste; fpath=($dir/fpath \$fpath)"
send "autoload -U compinit; compinit -u -D; _vqcli_dev=$dir/dev; cd $dir/work"
# Every match the completion system computes for the word is printed, then added as usual
# (the functions that called it look at what was added).
send 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; builtin compadd -O __hits "$@"
  (( $#__hits )) && print -rl -- ${__hits/#/"<M>"}
  builtin compadd "$@"
}'
send "zstyle ':completion:*' completer _complete"
# Reads what the shell writes until MARKER has come twice: once echoed as typed, once printed.
read_until() {
  local chunk
  REPLY=
  while [[ $REPLY != *$1*$1* ]] && zpty -r shell chunk; do REPLY+=$chunk; done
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

print "$passed passed, $failed failed"
(( failed == 0 ))
