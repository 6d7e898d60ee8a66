#!/usr/bin/python3
"""The updater's window as a screen reader reads it: through the AT-SPI accessibility tree of
the running program, against the simulated device. Each value names its caption and holds the
value it shows; the status line and the progress bar are named. Every wait has a bound.

    accessibility_tree.py BIN_DIR

It starts a virtual display (Xvfb) and a session bus (dbus-run-session) of its own, on which
the AT-SPI registry starts as a screen reader's session starts it; without those programs or the
AT-SPI client library it prints "SKIP:" and ends with status 0."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INSIDE = "FU_ACCESSIBILITY_SESSION"
APP_BOUND_S = 30      # for the window to show in the tree with its values
READY_BOUND_S = 10    # for the simulator's "ready" line and the display's number
SCREEN = "1024x768x24"

# (accessible name, the value it holds, the caption it is labelled by)
VALUES = [
    ("Model Name", "Tessel 810 Audio Interface", "Model Name :"),
    ("Nickname", "Studio Rack A", "Nickname :"),
    ("Current Firmware Version", "1.02", "Current Firmware Version :"),
    ("Firmware Version", "1.05", "Firmware Version :"),
]


def skip(why):
    print("SKIP: " + why)
    sys.exit(0)


def start_display():
    """A virtual display on a number Xvfb finds free itself (-displayfd). The test starts and
    ends it, rather than xvfb-run, which leaves its server ending in the background: the next
    run could then take the same number and lose its socket to the old server's last clean-up."""
    read_end, write_end = os.pipe()
    # -noreset: an X server resets when its last client leaves (the AT-SPI launcher only sets a
    # property and goes), and refuses connections meanwhile: the updater could meet that moment.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + READY_BOUND_S
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.endswith(b"\n"):
        stop(server)
        print("FAIL: Xvfb gave no display number within %d s" % READY_BOUND_S)
        sys.exit(1)
    return server, ":" + number.decode().strip()


def stop(process):
    """Ends a process and waits for its end, bounded."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def enter_session():
    """Runs this script again on a virtual display and a session bus of its own."""
    missing = [p for p in ("Xvfb", "dbus-run-session") if shutil.which(p) is None]
    if missing:
        skip("not installed: " + ", ".join(missing) + " (scripts/install-deps.sh installs them)")
    env = dict(os.environ, **{INSIDE: "1"})
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
                 "AT_SPI_BUS_ADDRESS", "XAUTHORITY"):
        env.pop(name, None)
    server, env["DISPLAY"] = start_display()
    command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    try:
        sys.exit(subprocess.run(command, env=env, timeout=APP_BOUND_S * 3).returncode)
    except subprocess.TimeoutExpired:
        print("FAIL: the session did not end within %d s" % (APP_BOUND_S * 3))
        sys.exit(1)
    finally:
        stop(server)


def turn_screen_reader_on(Gio, GLib):
    """As a screen reader does: sets the accessibility bus's IsEnabled, which Qt watches."""
    proxy = Gio.DBusProxy.new_for_bus_sync(Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE, None,
                                           "org.a11y.Bus", "/org/a11y/bus",
                                           "org.freedesktop.DBus.Properties", None)
    proxy.call_sync("Set", GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled",
                                                  GLib.Variant("b", True))),
                    Gio.DBusCallFlags.NONE, 5000, None)


def start_simulator(bin_dir, folder):
    registry = os.path.join(folder, "registry")
    os.mkdir(registry, 0o700)
    out = open(os.path.join(folder, "sim.out"), "w+")
    sim = subprocess.Popen([os.path.join(bin_dir, "ieee1394-bus-sim"), "--registry", registry,
                            "--state", os.path.join(folder, "state.json")],
                           stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + READY_BOUND_S
    while time.monotonic() < deadline:
        out.seek(0)
        if out.read().startswith("ready"):
            return sim, registry
        if sim.poll() is not None:
            break
        time.sleep(0.05)
    sim.kill()
    raise AssertionError("the simulator did not say ready within %d s" % READY_BOUND_S)


def children(node):
    return [node.get_child_at_index(i) for i in range(node.get_child_count())]


def find_window(Atspi):
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app is not None and app.get_name() == "ieee1394-fw-updater":
            # The client library caches what it has read of a program; a look taken while the
            # window was still being filled must not stand for every later look.
            app.clear_cache()
            for window in children(app):
                if window.get_name() == "Ostrana IEEE1394 Firmware Updater":
                    return window
    return None


def relation_targets(node, kind):
    names = []
    for relation in node.get_relation_set():
        if relation.get_relation_type() == kind:
            names += [relation.get_target(i).get_name() for i in range(relation.get_n_targets())]
    return names


def read_tree(Atspi, window):
    """What a screen reader reads of each control: (role, name, description, labelled by)."""
    seen = []
    for node in children(window):
        seen.append((node.get_role_name(), node.get_name(), node.get_description(),
                     relation_targets(node, Atspi.RelationType.LABELLED_BY)))
    return seen


def check(Atspi, window):
    seen = read_tree(Atspi, window)
    failures = []
    for name, value, caption in VALUES:
        want = ("label", name, value, [caption])
        if want not in seen:
            failures.append("no %r among %r" % (want, seen))
    for want in (("label", "Status", "", []), ("push button", "Exit", "", []),
                 ("push button", "Refresh", "", []), ("push button", "Update", "", [])):
        if want not in seen:
            failures.append("no %r" % (want,))
    bars = [node for node in children(window) if node.get_role_name() == "progress bar"]
    if len(bars) != 1 or bars[0].get_name() != "Status":
        failures.append("the progress bar is not named Status: %r" %
                        [(b.get_role_name(), b.get_name()) for b in bars])
    return failures


def main():
    if os.environ.get(INSIDE) != "1":
        enter_session()
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, Gio, GLib
    except (ImportError, ValueError) as error:
        skip("the AT-SPI client library is missing (%s): python3-gi, gir1.2-atspi-2.0" % error)
    bin_dir = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="fu-a11y-")
    sim = updater = None
    try:
        turn_screen_reader_on(Gio, GLib)
        sim, registry = start_simulator(bin_dir, folder)
        subprocess.run([os.path.join(bin_dir, "ieee1394-fw-image"), "make",
                        os.path.join(folder, "IEEE1394_Firmware.bin"), "--version", "1.05"],
                       check=True, stdout=subprocess.DEVNULL, timeout=30)
        env = dict(os.environ, IEEE1394_BUS_DIR=registry, QT_QPA_PLATFORM="xcb",
                   XDG_RUNTIME_DIR=folder)
        updater = subprocess.Popen([os.path.join(bin_dir, "ieee1394-fw-updater")], cwd=folder,
                                   env=env)
        deadline = time.monotonic() + APP_BOUND_S
        failures = ["the window did not show in the accessibility tree"]
        while time.monotonic() < deadline and failures:
            window = find_window(Atspi)
            if window is not None:
                failures = check(Atspi, window)
            if failures:
                time.sleep(0.2)
        if failures:
            if updater.poll() is not None:
                failures.append("the updater had ended, with status %d" % updater.returncode)
            print("FAIL: within %d s:\n  %s" % (APP_BOUND_S, "\n  ".join(failures)))
            return 1
        print("PASS: every value is named by its caption and holds its value")
        return 0
    finally:
        for process in (updater, sim):
            if process is not None:
                stop(process)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
