# The system cases, sourced by the guest's init. Gadget n is on dummy_udc.n, its tty side
# is /dev/ttyGSn; the host side is whichever ttyACM the kernel gives it.
CFG=/sys/kernel/config/usb_gadget
passed=0
failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
now_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
check() { if [ "$2" = "$3" ]; then ok "$1"; else bad "$1" "got [$2] want [$3]"; fi; }
# Adapter 0 pulled half a second from now, while the command under test runs; after that
# command, unplug_took sets `took`: the milliseconds from the pull to the command's end.
unplug_soon() { (sleep 0.5; unbind 0; now_ms > /tmp/unplugged) & unplugger=$!; }
unplug_took() { end=$(now_ms); wait $unplugger; took=$(( end - $(cat /tmp/unplugged) )); }

gadget() {  # gadget N VID PID SERIAL
  g=$CFG/g$1
  mkdir -p $g/strings/0x409 $g/configs/c.1 $g/functions/acm.usb$1
  echo 0x$2 > $g/idVendor; echo 0x$3 > $g/idProduct
  echo $4 > $g/strings/0x409/serialnumber; echo "VQ HUB R3" > $g/strings/0x409/product
  [ -e $g/configs/c.1/acm.usb$1 ] || ln -s $g/functions/acm.usb$1 $g/configs/c.1/
}
bind() { echo dummy_udc.$1 > $CFG/g$1/UDC; }
unbind() { echo "" > $CFG/g$1/UDC 2>/dev/null; }
port_of() {  # the ttyACM of the USB device with this serial number, waiting up to 5 s
  for i in $(seq 50); do
    for d in /sys/class/tty/ttyACM*; do
      [ -e "$d/device" ] || continue
      [ "$(cat $d/device/../serial 2>/dev/null)" = "$1" ] && { echo /dev/${d##*/}; return 0; }
    done
    sleep 0.1
  done
  return 1
}
sim() {  # sim N [vqsim options]: a virtual adapter on gadget N's tty side
  n=$1; shift
  /vqsim --device /dev/ttyGS$n "$@" > /dev/null 2>&1 &
  eval "sim$n=$!"
}
stop_sims() {
  for pid in $sim0 $sim1 $sim2; do kill $pid 2>/dev/null; wait $pid 2>/dev/null; done
  sim0= sim1= sim2=
}

gadget 0 0483 5740 VQ0001
gadget 1 0483 5740 VQ0002
gadget 2 1234 0001 FOREIGN
bind 0; bind 1; bind 2
sleep 1
p0=$(port_of VQ0001) && p1=$(port_of VQ0002) && p2=$(port_of FOREIGN) || { echo "guest: udc $(ls /sys/class/udc) tty $(ls /sys/class/tty | grep -v "^tty[0-9]*$" | tr "\n" " ")"; dmesg | tail -15 | sed "s/^/guest: /"; }
echo "guest: adapters on $p0 $p1, foreign device on $p2"
sim 0 --uid 0011223344556677889900AA --alias bench-a
sim 1 --uid 0011223344556677889900BB --alias bench-b
stty -F /dev/ttyGS2 raw -echo 2>/dev/null
cat /dev/ttyGS2 > /tmp/foreign.bin &
foreign_reader=$!
sleep 0.5

first=$p0; second=$p1
[ "${p1#/dev/ttyACM}" -lt "${p0#/dev/ttyACM}" ] && { first=$p1; second=$p0; }
out=$(/vqcli list)
check "list shows exactly the two adapters" "$(echo "$out" | wc -l) $(echo "$out" | grep -c 'VQ HUB R3')" "3 2"
json=$(/vqcli list --json)
check "list --json shows exactly the two adapters" "$(echo "$json" | grep -o '"port"' | wc -l)" "2"
kill $foreign_reader 2>/dev/null
check "the foreign device was never opened" "$(wc -c < /tmp/foreign.bin)" "0"
check "--uid selects VQ0001" "$(/vqcli --uid 0011223344556677889900aa AT+UID?)" "0011223344556677889900AA"
check "--name selects VQ0002" "$(/vqcli --name bench-b AT+UID?)" "0011223344556677889900BB"
err=$(/vqcli AT 2>&1); status=$?
found() {  # the hint line for the adapter on port $1
  if [ "$1" = "$p0" ]; then set -- "$1" 0011223344556677889900AA bench-a
  else set -- "$1" 0011223344556677889900BB bench-b; fi
  echo "提示：找到的适配器：$1（VQ HUB R3），UID $2，别名 \"$3\""
}
check "no option names both ports, and the hint what tells them apart" "$status $err" "2 错误：发现多个 VQ，请用 --port、--uid 或 --name 选择：$first, $second
$(found $first)
$(found $second)"
check "AT over ttyACM" "$(/vqcli --port $p0 AT)" "OK"
/vqcli --port $p0 name "STM32测试台" > /dev/null
check "alias set and read over ttyACM" "$(/vqcli --port $p0 name)" '"STM32测试台"'

# A full upgrade through the application: on AT+BOOT=1 the adapter leaves the bus and comes
# back in its bootloader, on REBOOT the same again.
stop_sims
reenum='echo "" > /sys/kernel/config/usb_gadget/g0/UDC; sleep 0.3; echo dummy_udc.0 > /sys/kernel/config/usb_gadget/g0/UDC'
sim 0 --on-boot "$reenum" --on-reboot "$reenum"
/vqsim --make-package /tmp/fw.vup --package-version 2.0.0 --payload-size 2500
sleep 0.3
out=$(/vqcli upgrade /tmp/fw.vup --port $p0 2>&1); status=$?
check "upgrade across re-enumeration" "$status $(echo "$out" | tail -1)" "0 升级成功"
sleep 1.5  # the adapter restarts once more after acknowledging REBOOT
port_of VQ0001 > /dev/null
check "same port name, new version" "$(/vqcli --port $p0 AT+INFO? 2>&1)" "VQ HUB R3,2.0.0"

# Several adapters restarting at once: Linux gives ttyACM names lowest-free, so whichever
# bootloader enumerates first takes the lowest name. Each upgrade must follow its own adapter.
reenum() {  # reenum N SECONDS: the hook of an adapter that is away from the bus for SECONDS
  echo "echo '' > $CFG/g$1/UDC; sleep $2; echo dummy_udc.$1 > $CFG/g$1/UDC"
}
watch_ports() {  # watch_ports MS FILE: every 50 ms, the time and each ttyACM's serial number
  until=$(( $(now_ms) + $1 ))
  while [ "$(now_ms)" -lt $until ]; do
    line="$(now_ms)"
    for d in /sys/class/tty/ttyACM*; do
      [ -e "$d/device" ] && line="$line ${d##*/}=$(cat $d/device/../serial 2>/dev/null)"
    done
    echo "$line" >> "$2"
    sleep 0.05
  done
}
came_back() {  # came_back FILE START SERIAL: "TTY after N ms" once SERIAL reappeared
  awk -v s="=$3" -v t0="$2" '{ here = index($0, s) > 0 }
    !here { gone = 1 } here && gone { for (i = 2; i <= NF; i++) if (index($i, s)) { split($i, f, "=");
      print f[1] " after " $1 - t0 " ms"; exit } }' "$1"
}
order_adapters() {  # lo_*: the adapter on the lower ttyACM number, hi_*: the other
  p0=$(port_of VQ0001); p1=$(port_of VQ0002)
  lo_n=0; hi_n=1; lo_port=$p0; hi_port=$p1; lo_serial=VQ0001; hi_serial=VQ0002
  if [ "${p1#/dev/ttyACM}" -lt "${p0#/dev/ttyACM}" ]; then
    lo_n=1; hi_n=0; lo_port=$p1; hi_port=$p0; lo_serial=VQ0002; hi_serial=VQ0001
  fi
}
uid_of() { [ $1 = 0 ] && echo 0011223344556677889900AA || echo 0011223344556677889900BB; }

echo "guest: parallel upgrades"
stop_sims
sleep 1
order_adapters
# The adapter on the higher name comes back first, into the lower name.
# Enumeration takes about 0.5 s here: both are back well inside the 1.5 s pause.
sim $lo_n --uid $(uid_of $lo_n) --on-boot "$(reenum $lo_n 0.6)" --on-reboot "$(reenum $lo_n 0.3)"
sim $hi_n --uid $(uid_of $hi_n) --on-boot "$(reenum $hi_n 0.1)" --on-reboot "$(reenum $hi_n 0.3)"
/vqsim --make-package /tmp/lo.vup --package-version 3.1.0 --payload-size 3000
/vqsim --make-package /tmp/hi.vup --package-version 3.2.0 --payload-size 3000
sleep 0.5
rm -f /tmp/ports.txt
start=$(now_ms)
watch_ports 4000 /tmp/ports.txt &
watcher=$!
/vqcli upgrade /tmp/lo.vup --port $lo_port > /tmp/lo.out 2>&1 &
lo_job=$!
/vqcli upgrade /tmp/hi.vup --port $hi_port > /tmp/hi.out 2>&1 &
hi_job=$!
wait $lo_job; lo_status=$?
wait $hi_job; hi_status=$?
wait $watcher
echo "guest: $lo_serial's bootloader on $(came_back /tmp/ports.txt $start $lo_serial)," \
  "$hi_serial's on $(came_back /tmp/ports.txt $start $hi_serial) (trigger at 0 ms)"
if grep -q "${lo_port#/dev/}=$hi_serial" /tmp/ports.txt; then
  check "parallel upgrades: both succeed" "$lo_status $hi_status $(tail -1 /tmp/lo.out) $(tail -1 /tmp/hi.out)" \
    "0 0 升级成功 升级成功"
  check "parallel upgrades: each run followed its adapter" \
    "$(grep -c 'Bootloader 串口' /tmp/lo.out) $(grep -c 'Bootloader 串口' /tmp/hi.out)" "1 1"
  sleep 2  # both restart once more after REBOOT
  port_of $lo_serial > /dev/null; port_of $hi_serial > /dev/null
  check "parallel upgrades: each adapter has its own package" \
    "$(/vqcli --uid $(uid_of $lo_n) AT+INFO? 2>&1) $(/vqcli --uid $(uid_of $hi_n) AT+INFO? 2>&1)" \
    "VQ HUB R3,3.1.0 VQ HUB R3,3.2.0"
else
  bad "parallel upgrades" "the names did not swap: $(tail -3 /tmp/ports.txt | tr '\n' ' ')"
fi

# Another adapter unplugged and plugged back during the pause takes the triggered one's name:
# it must not receive a byte.
echo "guest: re-plug during the pause"
stop_sims
sleep 1
order_adapters
sim $lo_n --uid $(uid_of $lo_n) --on-boot "$(reenum $lo_n 0.6)" --on-reboot "$(reenum $lo_n 0.3)"
/vqsim --make-package /tmp/replug.vup --package-version 3.3.0 --payload-size 3000
rm -f /tmp/replugged.bin /tmp/replug_port
sleep 0.5
( for i in $(seq 100); do [ -e /sys/class/tty/${lo_port#/dev/} ] || break; sleep 0.02; done
  unbind $hi_n; sleep 0.1; bind $hi_n; port_of $hi_serial > /tmp/replug_port
  stty -F /dev/ttyGS$hi_n raw -echo; exec cat /dev/ttyGS$hi_n > /tmp/replugged.bin ) &
replugger=$!
rm -f /tmp/ports.txt
start=$(now_ms)
watch_ports 3000 /tmp/ports.txt &
watcher=$!
out=$(/vqcli upgrade /tmp/replug.vup --port $lo_port 2>&1); status=$?
wait $watcher
echo "guest: $lo_serial's bootloader on $(came_back /tmp/ports.txt $start $lo_serial)," \
  "$hi_serial re-plugged on $(came_back /tmp/ports.txt $start $hi_serial) (trigger at 0 ms)"
kill $replugger 2>/dev/null; pkill -f "cat /dev/ttyGS$hi_n" 2>/dev/null
if [ "$(cat /tmp/replug_port)" = "$lo_port" ]; then
  check "re-plugged adapter on the triggered name: upgrade succeeds elsewhere" \
    "$status $(echo "$out" | grep -c 'Bootloader 串口') $(echo "$out" | tail -1)" "0 1 升级成功"
  check "re-plugged adapter received no byte" "$(wc -c < /tmp/replugged.bin)" "0"
  sleep 2
  check "re-plug: the triggered adapter has the package" \
    "$(/vqcli --port $(port_of $lo_serial) AT+INFO? 2>&1)" "VQ HUB R3,3.3.0"
else
  bad "re-plug during the pause" "the re-plugged adapter took $(cat /tmp/replug_port), not $lo_port"
fi
stop_sims
sleep 1
p0=$(port_of VQ0001); p1=$(port_of VQ0002)

# Unplugged in the middle of the WRITE blocks.
echo "guest: stopping the adapters"
stop_sims
echo "guest: unplug case"
sim 0 --bootloader
/vqsim --make-package /tmp/big.vup --payload-size 2097152
sleep 0.3
unplug_soon
timeout 20 /vqcli upgrade /tmp/big.vup --bootloader --port $p0 > /tmp/out.txt 2> /tmp/err.txt; status=$?
echo "guest: upgrade ended with $status after $(grep -c WRITE /tmp/out.txt) blocks: $(cat /tmp/err.txt)"
unplug_took
if [ $status = 2 ] && grep -q "已断开" /tmp/err.txt && grep -q "WRITE" /tmp/out.txt && ! grep -q 升级成功 /tmp/out.txt && [ $took -lt 1000 ]; then
  ok "unplugged mid-upgrade: status 2 in ${took} ms, progress kept"
else
  bad "unplugged mid-upgrade" "status $status, ${took} ms, $(cat /tmp/err.txt)"
fi
bind 0; p0=$(port_of VQ0001)

# Unplugged while an AT reply is awaited.
stop_sims
sim 0 --at-fault silent
sleep 0.3
unplug_soon
err=$(/vqcli --port $p0 --timeout 10000 AT 2>&1); status=$?
unplug_took
if [ $status = 2 ] && echo "$err" | grep -q "已断开" && [ $took -lt 1000 ]; then
  ok "unplugged during an AT reply: status 2 in ${took} ms"
else
  bad "unplugged during an AT reply" "status $status, ${took} ms, $err"
fi
bind 0; p0=$(port_of VQ0001)

# A port held by one vqcli: a second one fails busy.
stop_sims
sim 0 --at-fault silent
sleep 0.3
/vqcli --port $p0 --timeout 3000 AT > /dev/null 2>&1 &
holder=$!
sleep 0.5
err=$(/vqcli --port $p0 AT 2>&1)
check "second vqcli on a held port is busy" "$(echo "$err" | head -1)" "错误：串口 $p0 正被其他程序占用"
check "the busy port's hint names the vqcli that holds it" "$(echo "$err" | sed -n 2p)" \
  "提示：串口 $p0 已被其他进程加锁；打开着它的其他进程：$holder (vqcli)"
wait $holder

# A foreign device on our USB ID that streams without LF: list still ends, with the adapters.
stop_sims
unbind 2; gadget 2 0483 5740 STREAMER; bind 2; port_of STREAMER > /dev/null
sim 0; sim 1; sim 2 --at-fault endless
sleep 0.5
start=$(now_ms)
out=$(/vqcli list)
took=$(( $(now_ms) - start ))
n=$(echo "$out" | grep -c 'VQ HUB R3')
if [ "$n" = 2 ] && [ $took -lt 5000 ]; then ok "streaming foreign device skipped, list in ${took} ms"; else bad "streaming foreign device" "$n adapters, ${took} ms"; fi
stop_sims

# Four adapters upgraded at once while `vqcli list` runs in a loop beside them, three rounds.
# In each round the bootloaders come back in the reverse order of their names, so that each
# takes a name another adapter had. Every run must succeed and every adapter end with its own
# package; a list run may see any mix of applications and bootloaders, but must end with 0.
echo "guest: four adapters under load"
unbind 2
gadget 3 0483 5740 VQ0003; gadget 4 0483 5740 VQ0004
bind 3; bind 4
load_adapters="0 1 3 4"
serial_of() { case $1 in 0) echo VQ0001 ;; 1) echo VQ0002 ;; 3) echo VQ0003 ;; 4) echo VQ0004 ;; esac; }
load_uid() { echo 0011223344556677889900C$1; }
# The bootloader hook of the load case: off the bus, then back only once all four are off
# (at most 1 s), so that the one on the highest name returns first and takes the lowest free
# name whatever the order the triggers came in.
load_reenum() {  # load_reenum N SECONDS ROUND
  echo "echo '' > $CFG/g$1/UDC; touch /tmp/away.$3.$1; for i in \$(seq 20); do [ \$(ls /tmp/away.$3.* | wc -l) -ge 4 ] && break; sleep 0.05; done; sleep $2; echo dummy_udc.$1 > $CFG/g$1/UDC"
}
rm -f /tmp/away.*
load_start=$(now_ms)
rm -f /tmp/list.status /tmp/list.stop
# A short breath between runs: on the guest's one emulated CPU a list run back to back with
# the next would slow the bootloaders' enumeration past the upgrade's fixed 1.5 s pause.
( while [ ! -e /tmp/list.stop ]; do /vqcli list > /dev/null 2>> /tmp/list.err; echo $? >> /tmp/list.status; sleep 0.2; done ) &
lister=$!
load_ok=1
for round in 1 2 3; do
  # Adapters sorted by their ttyACM number: the one on the highest name returns first.
  order=$(for n in $load_adapters; do p=$(port_of $(serial_of $n)); echo "${p#/dev/ttyACM} $n"; done | sort -n | awk '{print $2}')
  rank=0; pids=""
  for n in $order; do
    away=$(( (3 - rank) * 10 ))  # hundredths of a second: 0.30, 0.20, 0.10, 0.00
    /vqsim --device /dev/ttyGS$n --uid $(load_uid $n) --on-boot "$(load_reenum $n 0.$(printf %02d $away) $round)" \
      --on-reboot "$(reenum $n 0.3)" > /dev/null 2>&1 &
    pids="$pids $!"
    /vqsim --make-package /tmp/load$n.vup --package-version 5.$round.$n --payload-size 6000
    rank=$((rank + 1))
  done
  sleep 0.5
  jobs_=""
  for n in $order; do
    /vqcli upgrade /tmp/load$n.vup --port $(port_of $(serial_of $n)) > /tmp/load$n.out 2>&1 &
    jobs_="$jobs_ $!"
  done
  statuses=""; for j in $jobs_; do wait $j; statuses="$statuses $?"; done
  moved=$(cat /tmp/load[0-9].out | grep -c 'Bootloader 串口')
  sleep 2.5  # each restarts once more after REBOOT
  versions=""; want=""
  for n in $load_adapters; do
    p=$(port_of $(serial_of $n))
    # A list run may hold the port for a moment: ask again, a few times.
    for i in 1 2 3 4 5; do info=$(/vqcli --port $p AT+INFO? 2>&1) && break; sleep 0.3; done
    versions="$versions $info"
    want="$want VQ HUB R3,5.$round.$n"
  done
  for pid in $pids; do kill $pid 2>/dev/null; wait $pid 2>/dev/null; done
  echo "guest: round $round: statuses$statuses, $moved of 4 bootloaders on another name"
  [ "$statuses" = " 0 0 0 0" ] || { load_ok=0; for n in $load_adapters; do echo "guest: $n: $(grep -v '^\[BOOT\]' /tmp/load$n.out | tail -3 | tr '\n' ' ')"; done; }
  [ "$versions" = "$want" ] || { load_ok=0; echo "guest: versions$versions"; }
  [ "$moved" -gt 0 ] || { load_ok=0; echo "guest: the names did not swap"; }
done
touch /tmp/list.stop; wait $lister
runs=$(wc -l < /tmp/list.status); good=$(grep -cx 0 /tmp/list.status)
echo "guest: $runs list runs beside the upgrades, $good with status 0, $(( $(now_ms) - load_start )) ms"
[ "$runs" -ge 3 ] && [ "$good" = "$runs" ] || { load_ok=0; head -5 /tmp/list.err | sed "s/^/guest: /"; }
if [ $load_ok = 1 ]; then ok "four adapters, three rounds beside list: each its own package"; else bad "four adapters under load" "see the guest lines above"; fi
unbind 3; unbind 4

echo "$passed passed, $failed failed"
