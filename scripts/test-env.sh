# Sourced by scripts/test (and usable by hand): starts a private X server and PulseAudio daemon
# for the tests and stops them when the shell exits. scripts/in-test-env starts the pair of each
# layer that records the same way.

# Starts Xvfb and PulseAudio side by side in `state` and waits for both; exports DISPLAY and the
# PulseAudio variables. Xvfb picks a free display number itself (-displayfd) and reports it once
# it accepts connections, so many of these can start at the same moment without racing for one.
cvl_start_servers() {
  local state=$1
  # -noreset: the server would otherwise reset the pointer and lock state whenever its last client
  # (an xdotool run, say) disconnects.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR +extension XInputExtension \
    3>"$state/display" >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"

  # PulseAudio as a plain user daemon with its own runtime folder and a null sink as default, so
  # "system sound" is the sink's monitor and the "microphone" is that monitor too. The socket is
  # loaded last: once it exists, the sink and the defaults are in place.
  export XDG_RUNTIME_DIR="$state/runtime"
  export PULSE_RUNTIME_PATH="$state/pulse"
  mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  chmod 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  cat >"$state/pulse.pa" <<PA
load-module module-null-sink sink_name=cvl_null sink_properties=device.description=CorvellaTest
load-module module-always-sink
set-default-sink cvl_null
set-default-source cvl_null.monitor
load-module module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1
PA
  # No session bus: daemons started side by side would otherwise all claim one D-Bus name there
  # (on a bus autolaunched for whatever DISPLAY they inherit), and all but the first would quit.
  DBUS_SESSION_BUS_ADDRESS=disabled: pulseaudio -n -F "$state/pulse.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$state/pulse.log" >/dev/null 2>&1 &
  echo $! >"$state/pulse.pid"

  local i
  for i in $(seq 1 1000); do
    [[ -s "$state/display" ]] && break
    kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null || break
    sleep 0.01
  done
  [[ -s "$state/display" ]] || { echo "Xvfb did not start:"; cat "$state/xvfb.log"; return 1; }
  export DISPLAY=":$(head -n1 "$state/display")"

  for i in $(seq 1 1000); do
    [[ -S "$PULSE_RUNTIME_PATH/native" ]] && break
    kill -0 "$(cat "$state/pulse.pid")" 2>/dev/null || break
    sleep 0.01
  done
  if [[ -S "$PULSE_RUNTIME_PATH/native" ]]; then
    export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  else
    echo "PulseAudio did not start; sound tests will be skipped:"; cat "$state/pulse.log" 2>/dev/null || true
    unset PULSE_SERVER
  fi
}

cvl_stop_servers() {
  local state=$1
  [[ -n "$state" && -d "$state" ]] || return 0
  local f pids=()
  for f in "$state"/*.pid; do
    [[ -f "$f" ]] && pids+=("$(cat "$f")")
  done
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  # Gone before the folder that holds their sockets and logs.
  for f in "${pids[@]}"; do
    while kill -0 "$f" 2>/dev/null; do sleep 0.01; done
  done
  rm -rf "$state"
}

cvl_start_test_env() {
  local state
  state=$(mktemp -d /tmp/cvl-test-env.XXXXXX)
  CVL_TEST_ENV_STATE=$state
  trap cvl_stop_test_env EXIT
  cvl_start_servers "$state"
}

cvl_stop_test_env() {
  cvl_stop_servers "${CVL_TEST_ENV_STATE:-}"
}
