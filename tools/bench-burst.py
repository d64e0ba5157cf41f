#!/usr/bin/env python3
"""A host asked for many VMs at once, then for none: the built agent against
cpl-dev, with real QEMU under software emulation behind the service-manager
stand-ins (build/hostsim/bin first on PATH), one VM after the other and side
by side (vm.parallelStarts).

Each VM boots a disk whose boot sector only halts (cli; hlt), so QEMU's own
work is its start-up and the guest costs nothing afterwards. Per setting:

  up      from the agent's GET that lists all N VMs ("vm sync: got from cpl")
          to the end of the pass whose PUT holds all N ("vm sync tick ok")
  per VM  up / N
  start   median of one VM's "vm start" -> "vm created" within that pass
  down    from the GET that lists none to the pass's end, every VM stopped
          and its directory removed

Usage: bench-burst.py BUILD_DIR [--sizes 16,64] [--parallel 1,4]
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile

from benchlib import (idle_image, listening_port, set_desired, stop, stop_units, use_stand_ins,
                      wait_for)

TIME = re.compile(r"^time=(\S+) ")


def stamp(line):
    """The time of a log line, in seconds."""
    text = TIME.match(line).group(1).rstrip("Z")
    return datetime.datetime.fromisoformat(text).timestamp()


def desired_json(n):
    vms = ",".join(
        '{"spec":{"name":"idle-%d","memoryMb":64,"cpuCores":1,"login":"alice",'
        '"password":"secret-%d"},"status":{"id":"vm-%d"},"ownerId":"idle%d"}' % (i, i, i, i)
        for i in range(n))
    return '{"vms":[%s],"attachments":[]}' % vms


def lines(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()



def first_index(log, pattern, after=0):
    for i in range(after, len(log)):
        if pattern in log[i]:
            return i
    return None


def run_setting(build, n, parallel, tmp, base):
    work = os.path.join(tmp, f"n{n}-p{parallel}")
    os.makedirs(os.path.join(work, "work"))
    state = os.path.join(work, "systemd")
    os.environ["FAKE_SYSTEMD_STATE"] = state
    desired = os.path.join(work, "desired.json")
    set_desired(desired, '{"vms":[],"attachments":[]}')
    port_file = os.path.join(work, "port")
    cpl = subprocess.Popen(
        [os.path.join(build, "cpl-dev"), "-listen", "127.0.0.1:0", "-desired", desired,
         "-port-file", port_file],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "cpl.err"), "w"))
    agent = None
    log_path = os.path.join(work, "agent.log")
    try:
        port = listening_port(port_file)
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as f:
            f.write(f"vm:\n  baseImagePath: {base}\n  workDirRoot: {work}/work\n"
                    f"  accelerator: tcg\n  startTimeoutMs: 60000\n"
                    f"  parallelStarts: {parallel}\n"
                    f"cpl:\n  serviceUrl: http://127.0.0.1:{port}\n  syncIntervalMs: 100\n")
        agent = subprocess.Popen([os.path.join(build, "compute"), "-config", config],
                                 stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
        wait_for(lambda: first_index(lines(log_path), 'vm sync tick ok" sent=0') is not None, 60,
                 "the first empty pass")

        set_desired(desired, desired_json(n))
        budget = 120 + 5 * n
        got = f'msg="vm sync: got from cpl" n={n}'
        wait_for(lambda: first_index(lines(log_path), f'vm sync tick ok" sent={n} ') is not None,
                 budget, f"{n} VMs up")
        log = lines(log_path)
        start = first_index(log, got)
        end = first_index(log, f'vm sync tick ok" sent={n} ', start)
        up = stamp(log[end]) - stamp(log[start])
        starts = {}
        one = []
        for line in log[start:end]:
            owner = re.search(r" ownerId=(\S+)", line)
            if 'msg="vm start"' in line:
                starts[owner.group(1)] = stamp(line)
            elif 'msg="vm created"' in line and owner.group(1) in starts:
                one.append(stamp(line) - starts[owner.group(1)])
        if len(one) != n:
            raise RuntimeError(f"{len(one)} of {n} VMs started; see {log_path}")

        mark = len(log)
        set_desired(desired, '{"vms":[],"attachments":[]}')
        wait_for(lambda: first_index(lines(log_path), 'vm sync tick ok" sent=0 ', mark) is not None,
                 budget, f"{n} VMs down")
        log = lines(log_path)
        start = first_index(log, 'msg="vm sync: got from cpl" n=0', mark)
        end = first_index(log, 'vm sync tick ok" sent=0 ', start)
        down = stamp(log[end]) - stamp(log[start])
        deleted = sum('msg="vm deleted"' in line for line in log[start:end])
        if deleted != n:
            raise RuntimeError(f"{deleted} of {n} VMs deleted; see {log_path}")
        if any("level=ERROR" in line for line in log):
            raise RuntimeError(f"errors in {log_path}")
        return {"up": up, "start": statistics.median(one), "down": down}
    except RuntimeError:
        if os.path.exists(log_path):
            sys.stderr.write("".join(line + "\n" for line in lines(log_path)[-20:]))
        raise
    finally:
        stop((agent, cpl), grace=60)
        stop_units(state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sizes", default="16,64")
    parser.add_argument("--parallel", default="1,4")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    use_stand_ins(build)
    print("a burst of VMs (real QEMU, emulated, an idling guest): all desired at once, then none")
    print(f"{'VMs':>5}  {'at once':>7}  {'up':>8}  {'per VM':>8}  {'one start':>9}  {'down':>8}")
    with tempfile.TemporaryDirectory(prefix="compute-bench-burst-", dir="/var/tmp") as tmp:
        base = os.path.join(tmp, "idle.qcow2")
        idle_image(base)
        for n in (int(s) for s in args.sizes.split(",") if s):
            for parallel in (int(p) for p in args.parallel.split(",") if p):
                r = run_setting(build, n, parallel, tmp, base)
                print(f"{n:>5}  {parallel:>7}  {r['up']:>7.2f}s  {r['up'] / n * 1000:>6.0f}ms  "
                      f"{r['start'] * 1000:>7.0f}ms  {r['down']:>7.2f}s", flush=True)


if __name__ == "__main__":
    main()
