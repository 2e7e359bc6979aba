#!/usr/bin/env bash
# Set-up, build, then the local central server and the client pointed at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
PROFILE=${TOLVANE_PROFILE:-$HOME/.local/share/tolvane}
mkdir -p "$PROFILE"
server_pid=""
if [ -x "$BUILD_DIR/server/tolvane-server" ]; then
  "$BUILD_DIR/server/tolvane-server" --address 127.0.0.1 --db "$PROFILE-server.db" \
    --config tools/demo-server.json &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
fi
args=(--profile "$PROFILE" --server 127.0.0.1)
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found, starting the client headless (control socket $PROFILE/control.sock)"
  args+=(--headless --control "$PROFILE/control.sock")
fi
"$BUILD_DIR/client/tolvane" "${args[@]}" "$@"
