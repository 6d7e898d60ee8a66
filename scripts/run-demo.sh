#!/usr/bin/env bash
# The demo: installs what is missing (Debian 12), builds, writes a valid image file newer than
# the simulated device's firmware into demo/, starts the simulated bus and device, and opens the
# updater in demo/. The simulator stops when the updater ends.
#
#   scripts/run-demo.sh           run the demo (the device keeps what earlier runs flashed)
#   scripts/run-demo.sh --reset   start the device over at firmware 1.02 first
#   scripts/run-demo.sh --kernel  reach the simulated device through the updater's kernel
#                                 backend, as a real card is reached (may follow --reset)
#
# With --kernel the updater, unchanged, sees no IEEE1394_BUS_DIR (which would switch its kernel
# backend off): a fake kernel of FireWire device files is loaded beside it (LD_PRELOAD of
# build/lib/libfu_fake_firewire_preload.so, a test library the updater never links) and serves
# its /dev/fw* calls from the simulator, whose registry it alone is told of
# (IEEE1394_FAKE_KERNEL_REGISTRY). The machine's own FireWire cards stay out of sight.
#
# Without a display ($DISPLAY and $WAYLAND_DISPLAY unset) the window is shown on a virtual X
# display served over VNC on a loopback port it names (DEMO_VNC_PORT, default: the first free
# port from 5900); only this machine can connect to it.
set -euo pipefail

readonly IMAGE_VERSION=1.05
readonly IMAGE_SIZE=200000
readonly VNC_SIZE=1024x768
readonly READY_TIMEOUT_TENTHS=100  # 10 s for the simulator's "ready" line

cd "$(dirname "$0")/.."
readonly ROOT=$PWD
readonly DEMO=$ROOT/demo
readonly BIN=$ROOT/build/bin
readonly FAKE_KERNEL=$ROOT/build/lib/libfu_fake_firewire_preload.so

say() { printf 'run-demo: %s\n' "$*"; }
fail() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

has_display() { [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; }

# The programs the demo runs, and with --kernel the fake kernel beside the updater: only these
# are built (the tests, benchmarks and fuzz targets are left to scripts/run-tests.sh), into the
# same build/ that scripts/run-tests.sh builds in full.
readonly PROGRAMS=(ieee1394-bus-sim ieee1394-fw-image ieee1394-fw-updater)

build() {
    if has_display; then
        bash scripts/install-deps.sh
    else
        FU_EXTRA_PACKAGES="xvfb x11vnc" bash scripts/install-deps.sh
    fi
    local targets=("${PROGRAMS[@]}")
    [[ $THROUGH_KERNEL == no ]] || targets+=(fu_fake_firewire_preload)
    say "building ${targets[*]}"
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target "${targets[@]}"
    for program in "${PROGRAMS[@]}"; do
        [[ -x $BIN/$program ]] || fail "the build made no $BIN/$program"
    done
    [[ $THROUGH_KERNEL == no || -f $FAKE_KERNEL ]] || fail "the build made no $FAKE_KERNEL"
}

# Qt wants a private runtime folder (XDG_RUNTIME_DIR) and says so at every start when a root
# shell on a console has none: the programs the demo starts get one in demo/.
use_runtime_folder() {
    if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
        mkdir -p "$DEMO/runtime"
        chmod 0700 "$DEMO/runtime"
        export XDG_RUNTIME_DIR=$DEMO/runtime
    fi
}

# The updater in demo/, against the simulator: through its socket, or with --kernel through the
# fake kernel's device files.
exec_updater() {
    cd "$DEMO"
    if [[ $THROUGH_KERNEL == yes ]]; then
        exec env -u IEEE1394_BUS_DIR IEEE1394_FAKE_KERNEL_REGISTRY="$DEMO/registry" \
            IEEE1394_FAKE_KERNEL_TIMING=linux \
            LD_PRELOAD="$FAKE_KERNEL" "$BIN/ieee1394-fw-updater"
    fi
    IEEE1394_BUS_DIR="$DEMO/registry" exec "$BIN/ieee1394-fw-updater"
}

# A simulator left running by an interrupted demo holds the socket; stop it by its pid file.
stop_stale_simulator() {
    local pid
    pid=$(cat "$DEMO/sim.pid" 2>/dev/null) || return 0
    if [[ $pid =~ ^[0-9]+$ ]] && grep -qs ieee1394-bus-sim "/proc/$pid/cmdline"; then
        say "stopping the simulator left from an earlier run (pid $pid)"
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
}

SIM_PID=
UPDATER_PID=
stop_simulator() {
    if [[ -n $UPDATER_PID ]] && kill -0 "$UPDATER_PID" 2>/dev/null; then
        kill "$UPDATER_PID" 2>/dev/null || true
        wait "$UPDATER_PID" 2>/dev/null || true
    fi
    if [[ -n $SIM_PID ]] && kill -0 "$SIM_PID" 2>/dev/null; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        say "simulator stopped"
    fi
}

start_simulator() {
    mkdir -p "$DEMO/registry"
    chmod 0700 "$DEMO/registry"  # the updater ignores a registry others can write to
    : >"$DEMO/sim.out"
    "$BIN/ieee1394-bus-sim" --state "$DEMO/sim-state.json" --registry "$DEMO/registry" \
        --log "$DEMO/sim.log" --pid-file "$DEMO/sim.pid" >"$DEMO/sim.out" 2>"$DEMO/sim.err" &
    SIM_PID=$!
    trap stop_simulator EXIT
    trap 'exit 130' INT TERM
    for _ in $(seq "$READY_TIMEOUT_TENTHS"); do
        if grep -q '^ready' "$DEMO/sim.out"; then
            say "simulated bus ready (registry $DEMO/registry, log demo/sim.log)"
            return
        fi
        kill -0 "$SIM_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$DEMO/sim.err" >&2
    fail "the simulator did not get ready"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

XVFB_PID=
VNC_PID=
stop_display() {
    [[ -n $VNC_PID ]] && kill "$VNC_PID" 2>/dev/null || true
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null || true
}

stop_all() {
    stop_simulator
    stop_display
}

wait_for_file() {
    for _ in $(seq "$READY_TIMEOUT_TENTHS"); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    return 1
}

# Xvfb for a screen and x11vnc to serve it, bound to loopback: the updater can flash a device,
# so its window is never offered to the network.
serve_virtual_display() {
    local display=99
    while [[ -e /tmp/.X11-unix/X$display ]] && ((display < 199)); do display=$((display + 1)); done
    # -noreset: a server left by its last client resets and refuses connections meanwhile.
    Xvfb ":$display" -screen 0 "${VNC_SIZE}x24" -nolisten tcp -noreset >"$DEMO/xvfb.log" 2>&1 &
    XVFB_PID=$!
    trap stop_all EXIT
    wait_for_file "/tmp/.X11-unix/X$display" || fail "the virtual display did not start"
    local port=${DEMO_VNC_PORT:-5900}
    if [[ -z ${DEMO_VNC_PORT:-} ]]; then
        while port_in_use "$port" && ((port < 5999)); do port=$((port + 1)); done
    fi
    # A fresh password each run, readable only by this user, so other local users cannot connect.
    (umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$DEMO/vnc-password")
    x11vnc -display ":$display" -localhost -rfbport "$port" -passwdfile "$DEMO/vnc-password" \
        -forever -shared -quiet >"$DEMO/vnc.log" 2>&1 &
    VNC_PID=$!
    export DISPLAY=":$display"
    say "no display: the updater's window is served over VNC on localhost:$port (loopback only)"
    say "connect a VNC viewer to localhost:$port (from elsewhere: 'ssh -L $port:localhost:$port')"
    say "the VNC password is in demo/vnc-password"
}

THROUGH_KERNEL=no

main() {
    local reset=no
    for option in "$@"; do
        case $option in
            --reset) reset=yes ;;
            --kernel) THROUGH_KERNEL=yes ;;
            *) fail "unknown option $option (use --reset, --kernel)" ;;
        esac
    done
    if [[ $reset == yes ]]; then
        rm -f "$DEMO/sim-state.json"
    fi
    build
    mkdir -p "$DEMO"
    use_runtime_folder
    "$BIN/ieee1394-fw-image" make "$DEMO/IEEE1394_Firmware.bin" --version "$IMAGE_VERSION" \
        --size "$IMAGE_SIZE"
    say "image file demo/IEEE1394_Firmware.bin, version $IMAGE_VERSION"
    stop_stale_simulator
    start_simulator
    has_display || serve_virtual_display
    say "opening the updater in demo/ (the device's state stays in demo/sim-state.json;" \
        "--reset starts it over)"
    [[ $THROUGH_KERNEL == no ]] || say "the updater reaches the device through its kernel backend"
    # In the background, so that a signal to this script is handled at once (the trap stops the
    # updater and the simulator) rather than after the updater has ended.
    exec_updater &
    UPDATER_PID=$!
    local status=0
    wait "$UPDATER_PID" || status=$?
    UPDATER_PID=
    return "$status"
}

main "$@"
