# Test services in a private folder: Xvfb, a session D-Bus with gnome-keyring's secret service
# unlocked, and a PulseAudio daemon with null sinks. Sourced by scripts/with-services.
# start_services exports DISPLAY, XDG_SESSION_TYPE, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
# PULSE_SERVER (and GSETTINGS_BACKEND, NO_AT_BRIDGE);
# stop_services ends what start_services started, by process id.

PARLIX_SERVICE_PIDS=()

# Every wait for a service has one bound, counted on the clock: long enough that only a fault
# reaches it on a loaded two-core machine. A wait that runs out says what it waited for.
PARLIX_WAIT_BOUND=${PARLIX_WAIT_BOUND:-120}
_wait_for() {  # _wait_for WHAT COMMAND...: until COMMAND succeeds
  local what=$1 start=$SECONDS; shift
  until "$@" >/dev/null 2>&1; do
    if (( SECONDS - start > PARLIX_WAIT_BOUND )); then
      echo "waited $PARLIX_WAIT_BOUND s for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

start_services() {
  export PARLIX_SERVICES_DIR=$(mktemp -d /tmp/parlix-services-XXXXXX)
  chmod 700 "$PARLIX_SERVICES_DIR"
  export XDG_RUNTIME_DIR="$PARLIX_SERVICES_DIR/run"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  local log="$PARLIX_SERVICES_DIR/log"
  mkdir -p "$log"

  # X11
  local fdfile="$PARLIX_SERVICES_DIR/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fdfile" >"$log/xvfb.log" 2>&1 &
  PARLIX_SERVICE_PIDS+=($!)
  _wait_for "Xvfb's display" test -s "$fdfile" || { echo "Xvfb did not start" >&2; cat "$log/xvfb.log" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$fdfile")"
  # The services are an X11 session, whatever desktop the tests were started from; a Wayland
  # rig sets its own variables for the processes it starts.
  export XDG_SESSION_TYPE=x11
  unset WAYLAND_DISPLAY XDG_CURRENT_DESKTOP SWAYSOCK

  # Session bus, with a configuration of its own: no service folders and no included files, so
  # nothing installed on the machine (a notification daemon, a tray watcher, a secret service, a
  # file manager) is started on it; what a test needs is started here by name.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  cat >"$PARLIX_SERVICES_DIR/session-bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$DBUS_SESSION_BUS_ADDRESS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
  dbus-daemon --config-file="$PARLIX_SERVICES_DIR/session-bus.conf" --nofork --nopidfile >"$log/dbus.log" 2>&1 &
  PARLIX_SERVICE_PIDS+=($!)
  _wait_for "the session bus" test -S "$XDG_RUNTIME_DIR/bus" || { echo "dbus-daemon did not start" >&2; return 1; }

  # Secret service: a login keyring with a throw-away password, in a private data folder.
  local khome="$PARLIX_SERVICES_DIR/keyring-home"
  mkdir -p "$khome/.local/share"
  env HOME="$khome" XDG_DATA_HOME="$khome/.local/share" \
    gnome-keyring-daemon --foreground --login --components=secrets < <(printf 'parlix-test') >"$log/keyring.log" 2>&1 &
  PARLIX_SERVICE_PIDS+=($!)
  _wait_for "the keyring's socket" test -S "$XDG_RUNTIME_DIR/keyring/control" || { echo "gnome-keyring did not start" >&2; cat "$log/keyring.log" >&2; return 1; }
  env HOME="$khome" XDG_DATA_HOME="$khome/.local/share" gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  _wait_for "the secret service on the bus" dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets \
    || { echo "gnome-keyring did not start" >&2; cat "$log/keyring.log" >&2; return 1; }

  # PulseAudio: "speakers" is the default sink (its monitor is the system sound); what is played
  # into "mic_feed" comes out of the source "parlix_mic", the default microphone.
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_STATE_PATH="$PARLIX_SERVICES_DIR/pulse-state"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  mkdir -m 700 -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  cat >"$PARLIX_SERVICES_DIR/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers rate=48000 channels=2
load-module module-null-sink sink_name=mic_feed sink_properties=device.description=MicFeed rate=48000 channels=1
load-module module-remap-source source_name=parlix_mic master=mic_feed.monitor source_properties=device.description=TestMicrophone
set-default-sink speakers
set-default-source parlix_mic
PA
  pulseaudio --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no -n \
    -F "$PARLIX_SERVICES_DIR/pulse.pa" >"$log/pulse.log" 2>&1 &
  PARLIX_SERVICE_PIDS+=($!)
  _wait_for "PulseAudio answering" pactl info || { echo "pulseaudio did not start" >&2; cat "$log/pulse.log" >&2; return 1; }

  # Nor do the machine's desktop settings (dconf) or its accessibility bus reach a test: GSettings
  # keeps its values in memory, and GTK does not look for an accessibility bus.
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1

  export PARLIX_REQUIRE_SERVICES=1
}

stop_services() {
  local pid
  for pid in "${PARLIX_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PARLIX_SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  PARLIX_SERVICE_PIDS=()
  [ -n "${PARLIX_SERVICES_DIR:-}" ] && rm -rf "$PARLIX_SERVICES_DIR"
}
