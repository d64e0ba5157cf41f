"""What the whole-agent benchmarks share: waiting for a condition, ending the
processes they started, the control plane's desired file and the guests'
disk."""

import os
import signal
import subprocess
import sys
import time


def wait_for(predicate, timeout, what):
    """Polls predicate every 10 ms until it holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError(f"timed out waiting for {what}")


def stop(procs, grace=60):
    """SIGTERM to each process still running, then its end (killed after grace seconds)."""
    for proc in procs:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def listening_port(port_file, timeout=30):
    """The port cpl-dev wrote to port_file, once it has written the whole line."""
    wait_for(lambda: os.path.exists(port_file) and open(port_file).read().endswith("\n"), timeout,
             "cpl-dev to listen")
    return open(port_file).read().strip()


def set_desired(path, text):
    """Replaces cpl-dev's desired file whole, so that it never reads half a file."""
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def idle_image(path):
    """A qcow2 disk whose boot sector disables interrupts and halts: QEMU's own
    work is its start-up, and the guest never answers the power button."""
    raw = path + ".raw"
    sector = bytes([0xFA, 0xF4, 0xEB, 0xFD]) + bytes(506) + bytes([0x55, 0xAA])
    with open(raw, "wb") as f:
        f.write(sector)
    subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", raw, path],
                   check=True)


def stop_units(state):
    """Ends every unit the stand-in still holds under state. The kill first:
    a guest that ignores the power button would hold each stop for the whole
    power-down time, and QEMU quits at once on SIGTERM."""
    units = os.path.join(state, "units")
    if not os.path.isdir(units):
        return
    for unit in os.listdir(units):
        for verb in ("kill", "stop"):
            subprocess.run(["systemctl", "--user", verb, unit], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def use_stand_ins(build):
    """Puts the built service-manager stand-ins first on PATH, or ends the
    benchmark when the build has none."""
    hostsim = os.path.join(build, "hostsim", "bin")
    if not os.access(os.path.join(hostsim, "systemd-run"), os.X_OK):
        sys.exit(f"no service-manager stand-ins in {hostsim}: build first")
    os.environ["PATH"] = hostsim + os.pathsep + os.environ["PATH"]
