#!/usr/bin/env bash
# Installs the packages that scripts/build-packages.sh left in build-deb/ into this machine with
# apt-get, runs the installed programs, and purges the packages again, showing that none of their
# files is left. Runs as root (CI does); packages of these names installed before are purged too.
#   1. ieee1394-fw-image makes an image of version 1.05 and checks it.
#   2. The installed simulator serves a private registry directory, and the installed updater
#      runs offscreen in the image's folder. The updater prints nothing, so the simulator's log
#      tells how far its window got: once discovery has found the device, the window reads the
#      descriptor of the device's flash image, which carries the version it shows. The test waits
#      for that read to succeed and then for the updater to be still running a second later.
#   3. The updater and the simulator are ended and the packages purged. Every path the packages
#      listed must be gone, except a directory that another package owns or that holds other
#      files, and dpkg must know nothing of the packages any more.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly DEBS=$PWD/build-deb
readonly PACKAGES=(ieee1394-fw-updater ieee1394-bus-sim)
readonly FLASH_IMAGE=dice          # the device's flash image, whose descriptor holds its version
readonly IMAGE_VERSION=1.05
readonly WAIT_TENTHS=300           # 30 s for the simulator to listen, and for the window's read
readonly STILL_RUNNING_SECONDS=1

say() { printf 'test-package: %s\n' "$*"; }
fail() { printf 'test-package: FAILED: %s\n' "$*" >&2; exit 1; }

WORK=
SIM_PID=
UPDATER_PID=
INSTALLED=false

stop() {
    local pid=$1
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Whatever happens, nothing of the test stays behind: not the processes, not the packages.
clean_up() {
    stop "$UPDATER_PID"
    stop "$SIM_PID"
    if $INSTALLED; then
        apt-get purge -y -q "${PACKAGES[@]}" >/dev/null 2>&1 || true
    fi
    [[ -n $WORK ]] && rm -rf "$WORK"
}

package_file() {
    local files=("$DEBS/$1"_*.deb)
    [[ ${#files[@]} -eq 1 && -f ${files[0]} ]] ||
        fail "no single $1 package in build-deb/ (run scripts/build-packages.sh)"
    printf '%s\n' "${files[0]}"
}

install_packages() {
    local debs=() package
    for package in "${PACKAGES[@]}"; do
        debs+=("$(package_file "$package")")
    done
    say "installing ${debs[*]#"$PWD/"}"
    INSTALLED=true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$WORK/apt-install.log" ||
        { cat "$WORK/apt-install.log"; fail "apt-get install"; }
    for package in "${PACKAGES[@]}"; do
        dpkg-query -L "$package" >"$WORK/$package.list"
    done
    say "installed: $(dpkg-query -W -f '${Package} ${Version}  ' "${PACKAGES[@]}")"
}

# The installed programs, by their installed paths, never a build's.
check_image_tool() {
    local image=$WORK/image/IEEE1394_Firmware.bin output
    mkdir "$WORK/image"
    /usr/bin/ieee1394-fw-image make "$image" --version "$IMAGE_VERSION"
    output=$(/usr/bin/ieee1394-fw-image check "$image") || fail "ieee1394-fw-image check: $output"
    printf '%s\n' "$output"
    grep -q "version $IMAGE_VERSION" <<<"$output" || fail "the image does not carry $IMAGE_VERSION"
    for program in ieee1394-fw-image ieee1394-bus-sim ieee1394-fw-updater-launcher; do
        /usr/bin/$program --version
    done
}

wait_for() {
    local what=$1 pid=$2
    shift 2
    for _ in $(seq "$WAIT_TENTHS"); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

start_simulator() {
    mkdir -m 0700 "$WORK/registry"
    /usr/bin/ieee1394-bus-sim --registry "$WORK/registry" --log "$WORK/sim.log" \
        >"$WORK/sim.out" 2>"$WORK/sim.err" &
    SIM_PID=$!
    wait_for "the simulator" "$SIM_PID" grep -q '^ready' "$WORK/sim.out" ||
        { cat "$WORK/sim.err" >&2; fail "the simulator ended before it listened"; }
    say "simulator: $(cat "$WORK/sim.out")"
}

updater_failed() {
    cat "$WORK/updater.out" >&2
    fail "the updater $1"
}

# The simulator's log is JSON lines; the loader's events are "event" lines with a "text".
descriptor_read() {
    grep -E "\"text\":\"[^\"]*loader READ_DESCRIPTOR finished status=0x0 [^\"]*name=$FLASH_IMAGE\"" \
        "$WORK/sim.log"
}

check_updater_shows_the_device_version() {
    (cd "$WORK/image" && export QT_QPA_PLATFORM=offscreen IEEE1394_BUS_DIR="$WORK/registry" &&
        exec /usr/bin/ieee1394-fw-updater) >"$WORK/updater.out" 2>&1 &
    UPDATER_PID=$!
    wait_for "the updater to read the device's version" "$UPDATER_PID" descriptor_read >/dev/null ||
        updater_failed "ended before it read the device's version"
    say "simulator log: $(descriptor_read | tail -n 1)"
    sleep "$STILL_RUNNING_SECONDS"
    kill -0 "$UPDATER_PID" 2>/dev/null || updater_failed "ended after reading the device's version"
    say "the updater shows the device's version and is still running; ending it"
    stop "$UPDATER_PID"
    UPDATER_PID=
    stop "$SIM_PID"
    SIM_PID=
}

# Every path the packages listed is gone, but for directories that stay for another reason.
check_purged_without_trace() {
    local path gone=0 kept=0 left=()
    say "purging ${PACKAGES[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${PACKAGES[@]}" >"$WORK/apt-purge.log" ||
        { cat "$WORK/apt-purge.log"; fail "apt-get purge"; }
    INSTALLED=false
    while IFS= read -r path; do
        [[ $path == /. ]] && continue
        if [[ -d $path && ! -L $path ]]; then
            if dpkg-query -S "$path" >/dev/null 2>&1 || [[ -n $(ls -A "$path") ]]; then
                kept=$((kept + 1))
            else
                left+=("$path (an empty directory nobody owns)")
            fi
        elif [[ -e $path || -L $path ]]; then
            left+=("$path")
        else
            gone=$((gone + 1))
        fi
    done < <(cat "$WORK"/*.list | sort -u)
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W "$package" >/dev/null 2>&1 && left+=("dpkg still knows $package")
        if compgen -G "/var/lib/dpkg/info/$package.*" >/dev/null; then
            left+=("/var/lib/dpkg/info/$package.*")
        fi
    done
    if [[ ${#left[@]} -gt 0 ]]; then
        printf '  left: %s\n' "${left[@]}" >&2
        fail "the purge left files of the packages behind"
    fi
    say "purged: $gone of the packages' paths gone, $kept shared directories kept (owned by" \
        "other packages or holding other files); dpkg knows nothing of ${PACKAGES[*]}"
}

main() {
    [[ $(id -u) -eq 0 ]] || fail "run as root: the test installs and purges packages"
    WORK=$(mktemp -d /tmp/ieee1394-package-test.XXXXXX)
    trap clean_up EXIT
    install_packages
    check_image_tool
    start_simulator
    check_updater_shows_the_device_version
    check_purged_without_trace
    say "passed"
}

main "$@"
