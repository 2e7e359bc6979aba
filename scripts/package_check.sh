#!/usr/bin/env bash
# Shows the packages at work on a clean Debian 12: builds the .debs, checks them with lintian,
# installs them with apt into a fresh debootstrap chroot, starts the server there as its systemd
# unit would (no systemd runs in a chroot), and drives the client started from its menu entry's
# Exec line through the automation socket: the login window, in as a guest, the demo catalogue,
# a room. Server and client run in a private network namespace, so they share no port with the
# machine's own servers and tests. Needs root and Debian's package mirror.
#
#   sudo bash scripts/package_check.sh [--systemd]     (BUILD_DIR: the build, default build/)
#
# --systemd then boots that system under its own systemd (systemd-nspawn, private network) and
# runs the server as the service itself: started, reloaded, killed and restarted, its journal.
# A machine that cannot boot a container skips this step and says why.
#
# The clean base system is made once and kept as a tarball in $PACKAGE_CHECK_DIR
# (default /var/tmp/tolvane-package-check); every run unpacks a fresh copy of it.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD_DIR=$(realpath -m "${BUILD_DIR:-build}")
WORK=${PACKAGE_CHECK_DIR:-/var/tmp/tolvane-package-check}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
ROOT=$WORK/root
SYSTEMD=0
case "${1:-}" in
  --systemd) SYSTEMD=1 ;;
  "") ;;
  *) echo "usage: package_check.sh [--systemd]" >&2; exit 2 ;;
esac

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'package_check: FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "run as root (debootstrap, chroot, network namespace)"
for tool in lintian debootstrap; do
  command -v "$tool" >/dev/null || NEED="${NEED:-} $tool"
done
if [ "$SYSTEMD" = 1 ] && ! command -v systemd-nspawn >/dev/null; then NEED="${NEED:-} systemd-container"; fi
if [ -n "${NEED:-}" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $NEED
fi

# Drives the client whose profile is $ROOT/root/viewer over its automation socket: the login
# window, in as a guest, the demo catalogue, a room. Then the server reloads (shell command $1)
# and the session and the room stay, as the server's log (printed by command $2) tells. With a
# command $3 that kills the server hard, the server must come back and the client's session too.
drive_client() {
  python3 - "$ROOT/root/viewer/control.sock" "$SRC/tools/demo-server.json" "$ROOT/root/viewer" "$@" <<'EOF'
import json, os, socket, subprocess, sys, time

sock_path, demo_path, profile, reload_cmd, log_cmd = sys.argv[1:6]
crash_cmd = sys.argv[6] if len(sys.argv) > 6 else None
demo = json.load(open(demo_path, encoding="utf-8"))

def run(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout

def server_log():
    return run(log_cmd)

def wait(what, check, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            got = check()
            if got:
                return got
        except (OSError, ValueError, KeyError, subprocess.CalledProcessError):
            pass
        time.sleep(0.25)
    sys.exit("package_check: FAILED: " + what)

conn = wait("the control socket", lambda: os.path.exists(sock_path) and socket.socket(socket.AF_UNIX), 60)
wait("a connection to the control socket", lambda: conn.connect(sock_path) is None, 30)
lines = conn.makefile("r", encoding="utf-8")

def ask(**req):
    conn.sendall((json.dumps(req, ensure_ascii=False) + "\n").encode())
    return json.loads(lines.readline())

def window(cls):
    return any(w["class"] == cls for w in ask(cmd="windows")["windows"])

wait("the login window", lambda: window("CLoginDlg"), 60)
print("  login window CLoginDlg is up")
if not os.path.exists(os.path.join(profile, "face/face1.htm")):
    sys.exit("package_check: FAILED: the profile was not seeded from /usr/share/tolvane/assets")
print("  profile seeded from the installed assets")
assert ask(cmd="click", window="CLoginDlg", id="1")["ok"]
def rooms_folder():
    bar = ask(cmd="get", window="CTolvaneDlg", id="1000")
    return bar.get("folder") == "电影院" and bar
bar = wait("the main window's rooms folder", rooms_folder, 90)
state = wait("the demo catalogue", lambda: (lambda s: s["rooms"] == len(demo["rooms"]) and s)(ask(cmd="state")), 30)
print(f"  in as a guest: {state['rooms']} rooms and {state['catalog_groups']} groups of the demo catalogue")
if state["catalog_groups"] != len(demo["groups"]):
    sys.exit("package_check: FAILED: catalogue groups %d, demo has %d" % (state["catalog_groups"], len(demo["groups"])))
assert ask(cmd="activate", window="CTolvaneDlg", id="1000", folder="电影院", row=0)["ok"]
wait("a room window", lambda: window("CCinemaDlg"), 60)
print("  room window CCinemaDlg is up")
# What `systemctl reload` does: the catalogue is read again and the session stays.
reloads = server_log().count("configuration reloaded")
run(reload_cmd)
wait("the server's reload", lambda: server_log().count("configuration reloaded") > reloads, 30)
time.sleep(1)
state = ask(cmd="state")
if state["connection_state"] == 2 or not window("CCinemaDlg"):
    sys.exit("package_check: FAILED: the session or the room did not survive the reload")
print("  reload (SIGHUP): catalogue read again, the session and the room window kept")
if crash_cmd:
    starts = server_log().count("tolvane-server listening on")
    run(crash_cmd)
    wait("the server started again", lambda: server_log().count("tolvane-server listening on") > starts, 60)
    wait("the client's session back", lambda: ask(cmd="state")["connection_state"] == 1, 90)
    if not window("CCinemaDlg"):
        sys.exit("package_check: FAILED: the room window did not survive the server's restart")
    print("  killed hard: the server started again and the client's session came back")
ask(cmd="quit")
EOF
}

# The container's systemd, once booted: the first child of systemd-nspawn.
machine_init() { pgrep -P "$MACHINE_PID" | head -n 1; }

# Boots $ROOT under its own systemd and runs tolvane-server as the service: enabled by the
# package, restarted by its postinst, stopped and started, reloaded with a client in a room, its
# journal, and Restart=on-failure after a hard kill. The container has a private network, so its
# ports are its own.
systemd_step() {
  # The client's dependencies usually bring systemd along already.
  if ! chroot "$ROOT" dpkg-query -W systemd-sysv dbus >/dev/null 2>&1; then
    chroot "$ROOT" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends systemd systemd-sysv dbus' \
      | tail -n 1
  fi
  # systemd-nspawn mounts a fresh /tmp.
  mkdir -p "$ROOT/var/tmp/debs"
  cp "${DEBS[@]}" "$ROOT/var/tmp/debs/"
  cleanup
  if [ -n "${NETNS_PID:-}" ]; then wait "$NETNS_PID" 2>/dev/null || true; fi
  local why
  if ! why=$(systemd-nspawn -D "$ROOT" --register=no --keep-unit --private-network -q /bin/true 2>&1); then
    echo "package_check: --systemd skipped: this machine cannot run a container: $(grep -v propagate <<<"$why")"
    return 0
  fi
  systemd-nspawn -D "$ROOT" --register=no --keep-unit --private-network --boot --console=pipe \
    </dev/null >"$WORK/machine.log" 2>&1 &
  MACHINE_PID=$!
  local booted="" until=$((SECONDS + 180))
  while [ "$SECONDS" -lt "$until" ]; do
    kill -0 "$MACHINE_PID" 2>/dev/null || break
    if [ -n "$(machine_init)" ]; then
      IN_MACHINE="nsenter --target $(machine_init) --all --root --wd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8"
      booted=$(timeout 10 $IN_MACHINE systemctl is-system-running --wait 2>/dev/null) || true
      case "$booted" in running|degraded) break ;; esac
    fi
    sleep 1
  done
  case "$booted" in
    running|degraded) ;;
    *)
      echo "package_check: --systemd skipped: this machine cannot boot a container (state '${booted:-none}'):"
      tail -n 15 "$WORK/machine.log" | sed 's/^/  /'
      return 0 ;;
  esac
  IN() { $IN_MACHINE "$@"; }
  echo "  booted: systemd $(IN systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') is PID 1, system $booted"
  [ "$booted" = running ] || IN systemctl --failed --no-pager
  [ "$(IN systemctl is-enabled tolvane-server)" = enabled ] || fail "the package did not enable tolvane-server"
  service_active() {
    IN systemctl is-active --quiet tolvane-server || { IN systemctl status --no-pager tolvane-server; fail "$1"; }
  }
  main_pid() { IN systemctl show -p MainPID --value tolvane-server; }
  service_active "tolvane-server did not start at boot"
  echo "  enabled by the package and started at boot (MainPID $(main_pid))"
  local before; before=$(main_pid)
  IN sh -c 'dpkg -i /var/tmp/debs/tolvane-server_*.deb' >/dev/null
  service_active "tolvane-server is down after its package was installed again"
  [ "$(main_pid)" != "$before" ] || fail "installing the package again did not restart the service"
  echo "  installed again under systemd: its postinst restarted it (MainPID $(main_pid))"
  IN systemctl stop tolvane-server
  ! IN systemctl is-active --quiet tolvane-server || fail "systemctl stop left the service running"
  IN systemctl start tolvane-server
  service_active "systemctl start tolvane-server failed"
  echo "  systemctl stop, systemctl start tolvane-server: active"

  rm -rf "$ROOT/root/viewer"
  mkdir -p "$ROOT/root/viewer"
  IN systemd-run --quiet --unit=tolvane-viewer --working-directory=/root \
    --setenv=HOME=/root --setenv=QT_QPA_PLATFORM=offscreen \
    $CLIENT_EXEC --profile /root/viewer --control /root/viewer/control.sock
  drive_client "$IN_MACHINE systemctl reload tolvane-server" \
    "$IN_MACHINE journalctl -u tolvane-server --no-pager -o cat" \
    "$IN_MACHINE sh -c 'kill -9 \$(systemctl show -p MainPID --value tolvane-server)'" \
    || { IN journalctl -u tolvane-viewer --no-pager -n 20; fail "the client under systemd"; }
  local restarts; restarts=$(IN systemctl show -p NRestarts --value tolvane-server)
  [ "${restarts:-0}" -ge 1 ] || fail "systemd did not restart the killed server"
  service_active "tolvane-server is not active after its restart"
  echo "  Restart=on-failure: NRestarts=$restarts, active again (MainPID $(main_pid))"
  IN systemctl status --no-pager --lines=0 tolvane-server | sed 's/^/    /'
  echo "  journalctl -u tolvane-server (last lines):"
  IN journalctl -u tolvane-server --no-pager -n 10 | sed 's/^/    /'
  IN systemctl poweroff || true
  for _ in $(seq 60); do kill -0 "$MACHINE_PID" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$MACHINE_PID" 2>/dev/null; then kill "$MACHINE_PID"; fi
  wait "$MACHINE_PID" 2>/dev/null || true
  MACHINE_PID=""
}

say "building the packages"
bash scripts/setup.sh
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD_DIR" -j 4
rm -rf "$BUILD_DIR/debs"
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEBS=("$BUILD_DIR"/debs/*.deb)
for d in "${DEBS[@]}"; do
  echo "$(basename "$d"):"
  dpkg-deb -f "$d" Depends | sed 's/^/  Depends: /'
done

say "lintian (errors fail)"
lintian --fail-on error --no-tag-display-limit "${DEBS[@]}"

say "a clean Debian 12 (debootstrap, minbase)"
mkdir -p "$WORK"
if [ ! -f "$WORK/bookworm-minbase.tar" ]; then
  rm -rf "$WORK/base"
  debootstrap --variant=minbase bookworm "$WORK/base" "$MIRROR"
  tar -C "$WORK/base" -cf "$WORK/bookworm-minbase.tar" .
  rm -rf "$WORK/base"
fi
cleanup() (
  set +e
  for f in client server; do
    [ -f "$ROOT/tmp/$f.pid" ] && kill "$(cat "$ROOT/tmp/$f.pid")" 2>/dev/null
    rm -f "$ROOT/tmp/$f.pid"
  done
  [ -n "${NETNS_PID:-}" ] && sleep 1 && kill "$NETNS_PID" 2>/dev/null
  if [ -n "${MACHINE_PID:-}" ] && kill -0 "$MACHINE_PID" 2>/dev/null; then
    # SIGRTMIN+4 asks the container's systemd to power off; then nspawn ends.
    kill -s RTMIN+4 "$(machine_init)" 2>/dev/null
    for _ in $(seq 60); do kill -0 "$MACHINE_PID" 2>/dev/null || break; sleep 0.5; done
    kill "$MACHINE_PID" 2>/dev/null
  fi
  for m in dev/pts dev proc sys; do
    mountpoint -q "$ROOT/$m" && umount -l "$ROOT/$m"
  done
  exit 0
)
trap cleanup EXIT
cleanup
rm -rf "$ROOT"
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$WORK/bookworm-minbase.tar"
mount -t proc proc "$ROOT/proc"
mount --bind /dev "$ROOT/dev"
mount --bind /dev/pts "$ROOT/dev/pts"
mount -t sysfs sys "$ROOT/sys"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
mkdir -p "$ROOT/tmp/debs"
cp "${DEBS[@]}" "$ROOT/tmp/debs/"

say "apt install ./tolvane_*.deb ./tolvane-server_*.deb"
chroot "$ROOT" apt-get update -qq
chroot "$ROOT" sh -c 'cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y ./tolvane_*.deb ./tolvane-server_*.deb' \
  | tail -n 5
chroot "$ROOT" sh -c 'cd /tmp/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y ./libquillet_*.deb' | tail -n 1
chroot "$ROOT" getent passwd tolvane-server >/dev/null || fail "no tolvane-server user"
[ "$(chroot "$ROOT" stat -c %U /var/lib/tolvane-server)" = tolvane-server ] || fail "state folder not the service's"
chroot "$ROOT" tolvane --version
chroot "$ROOT" tolvane-server --version
for program in tolvane plovern; do
  entry=$ROOT/usr/share/applications/$program.desktop
  [ -f "$entry" ] || continue
  desktop-file-validate "$entry" || fail "$program.desktop does not validate"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$ROOT/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no icon $icon"
  echo "menu entry $program.desktop valid, icon $icon installed"
done
# (the documentation check needs man, which the chroot lacks)
systemd-analyze verify --root="$ROOT" tolvane-server.service 2>&1 | grep -v "^$\|man tolvane-server" || true

say "the service's command, run by hand as its user (no systemd in a chroot)"
UNIT=$ROOT/lib/systemd/system/tolvane-server.service
. "$ROOT/etc/default/tolvane-server"
EXEC=$(sed -n 's/^ExecStart=//p' "$UNIT" | sed "s/\${TOLVANE_SERVER_ADDRESS}/$TOLVANE_SERVER_ADDRESS/")
USER_=$(sed -n 's/^User=//p' "$UNIT")
WORKDIR=$(sed -n 's/^WorkingDirectory=//p' "$UNIT")
echo "  as $USER_ in $WORKDIR: $EXEC"
CLIENT_EXEC=$(sed -n 's/^Exec=//p' "$ROOT/usr/share/applications/tolvane.desktop")
echo "  client from the menu entry: $CLIENT_EXEC"
mkdir -p "$ROOT/root/viewer"
cat > "$ROOT/tmp/run-both.sh" <<EOF
set -e
ip link set lo up 2>/dev/null || true
cd "$WORKDIR"
setpriv --reuid="$USER_" --regid="$USER_" --init-groups $EXEC 2>/var/log/tolvane-server.log &
echo \$! > /tmp/server.pid
sleep 1
cd /root
QT_QPA_PLATFORM=offscreen HOME=/root $CLIENT_EXEC --profile /root/viewer --control /root/viewer/control.sock \
  >/var/log/tolvane-client.log 2>&1 &
echo \$! > /tmp/client.pid
wait
EOF
# The loopback of a new network namespace starts down; the chroot has no ip command, so it is
# raised from outside the chroot before entering it.
unshare --net --fork sh -c "ip link set lo up && exec chroot '$ROOT' sh /tmp/run-both.sh" &
NETNS_PID=$!

say "the client over its automation socket"
drive_client "kill -HUP \$(cat '$ROOT/tmp/server.pid')" "cat '$ROOT/var/log/tolvane-server.log'"
sleep 1
echo "server log (last lines):"
tail -n 5 "$ROOT/var/log/tolvane-server.log"

if [ "$SYSTEMD" = 1 ]; then
  say "the service under systemd (the same system booted by systemd-nspawn, private network)"
  systemd_step
fi
say "package_check: passed"
