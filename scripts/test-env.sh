# Sourced by scripts/test (and usable by hand): starts a private X server and PulseAudio daemon
# for the tests and stops them when the shell exits.

cvl_start_test_env() {
  local state
  state=$(mktemp -d /tmp/cvl-test-env.XXXXXX)
  CVL_TEST_ENV_STATE=$state
  trap cvl_stop_test_env EXIT

  # A free display number: the first one without a lock file.
  local n=90
  while [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]]; do n=$((n + 1)); done
  # -noreset: the server would otherwise reset the pointer and lock state whenever its last client
  # (an xdotool run, say) disconnects.
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR +extension XInputExtension \
    >"$state/xvfb.log" 2>&1 &
  echo $! >"$state/xvfb.pid"
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start:"; cat "$state/xvfb.log"; return 1; }

  # PulseAudio as a plain user daemon with its own runtime folder and a null sink as default, so
  # "system sound" is the sink's monitor and the "microphone" is that monitor too.
  export XDG_RUNTIME_DIR="$state/runtime"
  export PULSE_RUNTIME_PATH="$state/pulse"
  mkdir -p "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  chmod 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$state/pulse.log" \
    -L "module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
    -L "module-null-sink sink_name=cvl_null sink_properties=device.description=CorvellaTest" \
    -L "module-always-sink" >/dev/null 2>&1 &
  echo $! >"$state/pulse.pid"
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if pactl info >/dev/null 2>&1; then
    pactl set-default-sink cvl_null >/dev/null
    pactl set-default-source cvl_null.monitor >/dev/null
  else
    echo "PulseAudio did not start; sound tests will be skipped:"; cat "$state/pulse.log" 2>/dev/null || true
    unset PULSE_SERVER
  fi
}

cvl_stop_test_env() {
  local state=${CVL_TEST_ENV_STATE:-}
  [[ -n "$state" && -d "$state" ]] || return 0
  local f
  for f in "$state"/*.pid; do
    [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  rm -rf "$state"
}
