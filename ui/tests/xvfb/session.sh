# Shared start-up of the real-window sessions, sourced by ui/tests/xvfb-*:
#   xvfb_session NAME OUTPUT_AREA "$@"  on the first call starts Xvfb and
#       re-runs the calling script in a private D-Bus session; inside it, sets
#       $work, $out, the cleanup trap and the helpers below.
# Then: start_keyring, start_tray_watcher, start_notices, start_simulator,
# use_daemon_config, export_window_env, daemon_call, start_program.
# shellcheck shell=bash
py=/usr/bin/python3  # Debian's, which carries the GObject bindings
xvfb_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

xvfb_session() {  # NAME AREA SCRIPT BUILD
  session_name=$1
  local area=$2 script=$3
  build=$4
  if [ -z "${ORMAVEL_XVFB_INNER:-}" ]; then
    out="$build/test-output/$area"
    mkdir -p "$out"
    rm -f "$out/failure.png"  # an earlier run's
    work=$(mktemp -d "/tmp/ormavel-$session_name-XXXXXX")
    # Xvfb picks a free display and tells us its number.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 1280x900x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
    local xvfb_pid=$!
    # shellcheck disable=SC2064
    trap "kill $xvfb_pid 2>/dev/null || true" EXIT
    local display_number
    read -r -t 20 display_number <&"$display_fd" || {
      echo "$session_name: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$display_number"
    export ORMAVEL_XVFB_INNER=1 ORMAVEL_XVFB_WORK="$work" ORMAVEL_XVFB_OUT="$out"
    local status=0
    dbus-run-session -- "$script" "$build" || status=$?
    if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "$session_name: files kept in $work" >&2; fi
    exit "$status"
  fi
  # Inside the private session bus from here on.
  work=$ORMAVEL_XVFB_WORK
  out=$ORMAVEL_XVFB_OUT
  pids=()
  trap xvfb_cleanup EXIT
  # Every file the session makes stays in the work folder.
  export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
  mkdir -p "$HOME" "$work/bin" "$work/run" "$work/config" "$work/data"
}

xvfb_cleanup() {
  # Only this shell's own children: a recorded pid that has ended may belong to
  # another process by now (pids are reused quickly on a busy machine).
  for pid in "${pids[@]}"; do
    { [ "$(ps -o ppid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$$" ] && kill -KILL "$pid" 2>/dev/null; } || true
  done
  true
}

fail() {
  echo "$session_name: FAILED: $*" >&2
  # A script may leave more for a person: a screenshot, what its page showed.
  if declare -F on_failure > /dev/null; then on_failure || true; fi
  for f in "$work"/*.log "$work"/*.out "$work"/run/ormavel-ui.log "$work"/data/ormavel-daemon.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}

# Waits until command "$@" succeeds, polling every 0.1 s: at most $wait_limit
# seconds (default 20).
wait_until() {
  local tries=$(( ${wait_limit:-20} * 10 ))
  for _ in $(seq "$tries"); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
has_line() { grep -qF -- "$2" "$1" 2>/dev/null; }
# A killed process whose new parent has not reaped it yet is a zombie: gone all the same.
alive() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]; }
gone() { ! alive "$1"; }
find_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
shot() { import -window "$1" "$out/$2.png"; echo "screenshot: $out/$2.png"; }
free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_keyring() {  # a keyring, as the desktop has one
  printf 'ormavel-session' | gnome-keyring-daemon --foreground --unlock --components=secrets > "$work/keyring.log" 2>&1 &
  pids+=($!)
}

start_tray_watcher() {  # the stand-in tray; its report is $work/watcher.log
  "$py" "$xvfb_here/sni_watcher.py" "$work/watcher.log" > "$work/watcher.out" 2>&1 &
  pids+=($!)
  wait_until has_line "$work/watcher.log" ready || fail "the stand-in tray did not start"
}

start_notices() {  # python3-dbusmock's notification server; every notice sent goes to $work/notices.log
  "$py" -m dbusmock --template notification_daemon > "$work/dbusmock.out" 2>&1 &
  pids+=($!)
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    > "$work/notices.log" 2>&1 &
  pids+=($!)
}

start_simulator() {  # sets $sim_pid, $api_url and $sim_root
  "$build/tests/cloudsim/ormavel-cloudsim" --port 0 > "$work/sim.out" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_until has_line "$work/sim.out" "API URL: " || fail "the simulator did not start"
  api_url=$(sed -n 's/^API URL: //p' "$work/sim.out" | head -n 1)
  sim_root=${api_url%%/api/v1*}
}

sim_control() {  # METHOD PATH [BODY]: the simulator's control API
  curl -sS --max-time 10 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$sim_root$2"
}

use_daemon_config() {  # the configuration of the daemon and the window program: $api_url, a free $port
  port=$(free_port)
  {
    if [ -n "${api_url:-}" ]; then printf '[server]\napi_url = "%s"\n' "$api_url"; fi
    printf '[daemon]\nport = %s\n' "$port"
  } > "$work/config.toml"
}

export_window_env() {
  export ORMAVEL_CONFIG="$work/config.toml" ORMAVEL_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config"
  export ORMAVEL_KEYRING_SERVICE="ormavel.$session_name.$$" GTK_THEME=Adwaita NO_AT_BRIDGE=1
  export LANG=C.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=
  # No GPU here; the software path paints the same page.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
}

daemon_call() {  # METHOD PATH [BODY]: the local API with the token, as the window's commands send it
  local token
  token=$(cat "$work/data/local-api-token")
  curl -sS --max-time 10 -X "$1" -H "x-ormavel-ui-token: $token" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "http://127.0.0.1:$port$2"
}

start_program() {  # the window program $work/bin/ormavel-ui from $work/run; sets $ui_pid
  (cd "$work/run" && exec "$work/bin/ormavel-ui") >> "$work/ui.out" 2>&1 &
  ui_pid=$!
  pids+=("$ui_pid")
}
