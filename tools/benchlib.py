"""What the whole-agent benchmarks share: waiting for a condition, and
ending the processes they started."""

import os
import signal
import subprocess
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
