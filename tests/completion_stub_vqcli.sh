# shellcheck shell=sh disable=SC2154
# The vqcli the completion tests put on PATH, after two lines that set `dir` (the test's
# folder) and `vqcli` (the built program). "list --json": the listing in $dir/listing, or the
# adapter whose port and UID $dir/live names, asked for its alias by the real vqcli (discovery
# cannot find a pty), or else four adapters (one unnamed, one whose alias JSON escapes); it
# never answers while $dir/hang exists, and says on standard error what list says of a port
# it could not probe.
[ "$*" = "list --json" ] || exit 2
echo '提示：USB ID 为 0483:5740 的串口未能探测：/dev/ttyACM9（无响应，可能正处于 Bootloader 中）' >&2
[ -e "$dir/hang" ] && exec sleep 20
if [ -e "$dir/listing" ]; then
    read -r listing <"$dir/listing"
    printf '%s\n' "$listing"
    exit 0
fi
if [ -e "$dir/live" ]; then
    read -r port uid <"$dir/live"
    name=$("$vqcli" --port "$port" name) || exit 1
    name=${name#\"} name=${name%\"}
    printf '[{"port": "%s", "uid": "%s", "name": "%s", "model": "VQ HUB R3", "version": "1.1.0"}]\n' \
        "$port" "$uid" "$name"
    exit 0
fi
cat <<'JSON'
[{"port": "/dev/ttyACM0", "uid": "00112233445566778899AABB", "name": "STM32 测试台", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM1", "uid": "0011223344556677889900CC", "name": "bench", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM2", "uid": "001122334455667788990011", "name": "", "model": "VQ HUB R3", "version": "1.1.0"}, {"port": "/dev/ttyACM3", "uid": "0011223344556677889900DD", "name": "b\\"q", "model": "VQ HUB R3", "version": "1.1.0"}]
JSON
