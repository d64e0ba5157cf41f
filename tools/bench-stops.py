#!/usr/bin/env python3
"""Stops that take long beside the work that must not wait for them: the built
agent against cpl-dev, with real QEMU under software emulation behind the
service-manager stand-ins (build/hostsim/bin first on PATH).

Each VM boots a disk whose boot sector only halts (cli; hlt): the guest
ignores the power button, so each power-down wait of a dropped VM lasts the
whole vm.shutdownTimeoutMs. Three figures, each beside a reference taken in
the same run:

  new VM    16 VMs up (shutdownTimeoutMs 30000, parallelStarts 4), then one
            change drops all 16 and adds one: from the agent's GET that lists
            the new VM ("vm sync: got from cpl") to its "vm created"; beside
            the median of one VM's "vm start" -> "vm created" of the 16
  restart   a VM's QEMU killed (SIGKILL) by this script, to its VM's "vm
            created" again, under restartBackoffMaxMs 0 and syncIntervalMs
            10000 (so neither a back-off nor the next pass is measured); beside
            that restart's own "vm start" -> "vm created"
  exit      16 VMs dropped, their 16 "vm stopping" logged, then SIGTERM to the
            agent: until its process has exited; beside the median of one
            hard stop ("vm power-down cut short" -> that VM's "vm deleted")
            and shutdownTimeoutMs

Usage: bench-stops.py BUILD_DIR [--vms 16] [--kills 3] [--keep]
"""

import argparse
import datetime
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import (idle_image, listening_port, set_desired, stop, stop_units, use_stand_ins,
                      wait_for)

TIME = re.compile(r"^time=(\S+) ")
OWNER = re.compile(r" ownerId=(\S+)")
SHUTDOWN_MS = 30000


def stamp(line):
    """The time of a log line, in seconds since the epoch: the log writes UTC,
    and the kills are timed by time.time(), so both must read it as UTC."""
    text = TIME.match(line).group(1).rstrip("Z")
    return datetime.datetime.fromisoformat(text).replace(tzinfo=datetime.timezone.utc).timestamp()


def owner_of(line):
    m = OWNER.search(line)
    return m.group(1) if m else None


def desired_json(owners):
    vms = ",".join(
        '{"spec":{"name":"%s","memoryMb":64,"cpuCores":1,"login":"alice",'
        '"password":"secret-%s"},"status":{"id":"vm-%s"},"ownerId":"%s"}' % (o, o, o, o)
        for o in owners)
    return '{"vms":[%s],"attachments":[]}' % vms


def lines(path):
    """The whole lines of the log so far (a line being written is left out)."""
    with open(path, errors="replace") as f:
        text = f.read()
    return text[:text.rfind("\n") + 1].splitlines()


def first_index(log, pattern, after=0, owner=None):
    for i in range(after, len(log)):
        if pattern in log[i] and (owner is None or owner_of(log[i]) == owner):
            return i
    return None


def last_index(log, pattern, before):
    for i in range(before - 1, -1, -1):
        if pattern in log[i]:
            return i
    return None


def count(log, pattern, after=0):
    return sum(pattern in line for line in log[after:])


def start_times(log, begin, end):
    """Each VM's "vm start" -> "vm created" within log[begin:end], in seconds."""
    starts = {}
    took = {}
    for line in log[begin:end]:
        if 'msg="vm start"' in line:
            starts[owner_of(line)] = stamp(line)
        elif 'msg="vm created"' in line and owner_of(line) in starts:
            took[owner_of(line)] = stamp(line) - starts.pop(owner_of(line))
    return took


def qemu_pid(state, owner):
    """The main pid of the owner's unit, once it is that VM's QEMU."""
    try:
        with open(os.path.join(state, "units", f"vm-{owner}.service", "pid")) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except (OSError, ValueError):
        return None
    if b"-name" in argv and argv[argv.index(b"-name") + 1:][:1] == [f"vm-{owner}".encode()]:
        return pid
    return None


def leftover_qemus(tmp):
    """QEMUs still running on a disk of this run."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read()
        except OSError:
            continue
        if b"qemu-system" in argv and tmp.encode() in argv:
            found.append(int(entry))
    return found


class Agent:
    """cpl-dev and the agent under one setting, in a directory of their own;
    on leaving, both stopped and every unit left stopped."""

    def __init__(self, build, tmp, name, base, vm_keys, sync_ms):
        self.build = build
        self.work = os.path.join(tmp, name)
        os.makedirs(os.path.join(self.work, "work"))
        self.state = os.path.join(self.work, "systemd")
        self.desired = os.path.join(self.work, "desired.json")
        self.log_path = os.path.join(self.work, "agent.log")
        self.base = base
        self.vm_keys = vm_keys
        self.sync_ms = sync_ms
        self.cpl = None
        self.proc = None

    def __enter__(self):
        os.environ["FAKE_SYSTEMD_STATE"] = self.state
        set_desired(self.desired, desired_json([]))
        port_file = os.path.join(self.work, "port")
        self.cpl = subprocess.Popen(
            [os.path.join(self.build, "cpl-dev"), "-listen", "127.0.0.1:0", "-desired",
             self.desired, "-port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "cpl.err"), "w"))
        try:
            port = listening_port(port_file)
            config = os.path.join(self.work, "config.yaml")
            keys = "".join(f"  {k}: {v}\n" for k, v in self.vm_keys.items())
            with open(config, "w") as f:
                f.write(f"vm:\n  baseImagePath: {self.base}\n  workDirRoot: {self.work}/work\n"
                        f"  accelerator: tcg\n  startTimeoutMs: 60000\n{keys}"
                        f"cpl:\n  serviceUrl: http://127.0.0.1:{port}\n"
                        f"  syncIntervalMs: {self.sync_ms}\n")
            self.proc = subprocess.Popen([os.path.join(self.build, "compute"), "-config", config],
                                         stdout=open(self.log_path, "w"),
                                         stderr=subprocess.STDOUT)
            self.wait('vm sync tick ok" sent=0', 60, "the first empty pass")
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None and os.path.exists(self.log_path):
            sys.stderr.write("".join(line + "\n" for line in lines(self.log_path)[-20:]))
        stop((self.proc, self.cpl), grace=60)
        stop_units(self.state)
        return False

    def log(self):
        return lines(self.log_path)

    def wait(self, pattern, timeout, what, after=0, times=1, owner=None):
        """Waits until pattern is logged times times after line after; the
        index of the last of them."""
        def seen():
            log = self.log()
            n = sum(pattern in line and (owner is None or owner_of(line) == owner)
                    for line in log[after:])
            return n >= times
        wait_for(seen, timeout, what)
        log = self.log()
        found = None
        i = after
        for _ in range(times):
            found = first_index(log, pattern, i, owner)
            i = found + 1
        return found

    def up(self, owners):
        """All owners desired and reported; each one's start time."""
        mark = len(self.log())
        set_desired(self.desired, desired_json(owners))
        n = len(owners)
        end = self.wait(f'vm sync tick ok" sent={n} ', 120 + 5 * n, f"{n} VMs up", mark)
        took = start_times(self.log(), mark, end)
        if len(took) != n:
            raise RuntimeError(f"{len(took)} of {n} VMs started; see {self.log_path}")
        return took

    def errors(self):
        return [line for line in self.log() if "level=ERROR" in line]


def new_vm_beside_drops(build, tmp, base, n):
    """Figure 1: the start of a new VM while n dropped ones wait on their guests."""
    keys = {"shutdownTimeoutMs": SHUTDOWN_MS, "parallelStarts": 4}
    olds = [f"idle{i}" for i in range(n)]
    with Agent(build, tmp, "new-vm", base, keys, 1000) as agent:
        took = agent.up(olds)
        mark = len(agent.log())
        set_desired(agent.desired, desired_json(["fresh"]))
        created = agent.wait('msg="vm created"', 120, "the new VM", mark, owner="fresh")
        log = agent.log()
        got = first_index(log, 'msg="vm sync: got from cpl" n=1', mark)
        planned = last_index(log, 'msg="vm sync: got from cpl"',
                             first_index(log, 'msg="vm start"', mark, "fresh"))
        figure = stamp(log[created]) - stamp(log[got])
        own = start_times(log, mark, created + 1)["fresh"]
        # The new VM, too, is dropped, so that SIGTERM cuts every wait short.
        mark = len(log)
        set_desired(agent.desired, desired_json([]))
        agent.wait('msg="vm stopping"', 30, "the new VM's stop", mark, owner="fresh")
        errors = agent.errors()
    return {"figure": figure, "start": statistics.median(took.values()), "own": own,
            "passes": planned != got, "errors": errors,
            "log": agent.log_path}


def restarts_after_kills(build, tmp, base, kills):
    """Figure 2: a QEMU killed, to its VM created again."""
    # A short power-down keeps the final stop of the unit short; no stop is measured here.
    keys = {"restartBackoffMaxMs": 0, "shutdownTimeoutMs": 1000}
    rows = []
    with Agent(build, tmp, "restart", base, keys, 10000) as agent:
        agent.up(["crash0"])
        for k in range(kills):
            # The agent watches a QEMU once the pass that started it has ended.
            time.sleep(1)
            pid = qemu_pid(agent.state, "crash0")
            if pid is None:
                raise RuntimeError(f"no QEMU found for crash0; see {agent.log_path}")
            mark = len(agent.log())
            killed = time.time()
            os.kill(pid, signal.SIGKILL)
            created = agent.wait('msg="vm created"', 120, "the restart", mark, owner="crash0")
            agent.wait('vm sync tick ok" sent=1 ', 60, "the restart's pass", created)
            log = agent.log()
            ended = first_index(log, 'msg="vm qemu ended"', mark, "crash0")
            rows.append({"figure": stamp(log[created]) - killed,
                         "noticed": stamp(log[ended]) - killed if ended is not None else None,
                         "start": start_times(log, mark, created + 1)["crash0"]})
        errors = agent.errors()
    return rows, errors, agent.log_path


def exit_during_drops(build, tmp, base, n):
    """Figure 3: SIGTERM while n power-down waits run, to the agent's exit."""
    keys = {"shutdownTimeoutMs": SHUTDOWN_MS, "parallelStarts": 4}
    with Agent(build, tmp, "exit", base, keys, 1000) as agent:
        agent.up([f"idle{i}" for i in range(n)])
        mark = len(agent.log())
        set_desired(agent.desired, desired_json([]))
        agent.wait('msg="vm stopping"', 60, f"{n} stops", mark, times=n)
        begin = time.monotonic()
        agent.proc.send_signal(signal.SIGTERM)
        agent.proc.wait(timeout=120)
        took = time.monotonic() - begin
        log = agent.log()
        cut = {}
        hard = []
        for line in log[mark:]:
            if 'msg="vm power-down cut short' in line:
                cut[owner_of(line)] = stamp(line)
            elif 'msg="vm deleted"' in line and owner_of(line) in cut:
                hard.append(stamp(line) - cut.pop(owner_of(line)))
        deleted = count(log, 'msg="vm deleted"', mark)
        if deleted != n or first_index(log, 'msg="compute stopped"', mark) is None:
            raise RuntimeError(f"{deleted} of {n} VMs deleted before the exit; see {agent.log_path}")
        errors = agent.errors()
    return {"figure": took, "hard": statistics.median(hard) if hard else None, "cut": len(hard),
            "errors": errors, "log": agent.log_path}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--vms", type=int, default=16)
    parser.add_argument("--kills", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the logs; prints where")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    use_stand_ins(build)
    n = args.vms
    tmp = tempfile.mkdtemp(prefix="compute-bench-stops-", dir="/var/tmp")
    notes = []
    try:
        base = os.path.join(tmp, "idle.qcow2")
        idle_image(base)
        print("stops beside the VM loop (real QEMU, emulated, guests that ignore the power button)")

        r = new_vm_beside_drops(build, tmp, base, n)
        print(f"{n} dropped and 1 added at once (shutdownTimeoutMs {SHUTDOWN_MS}, 4 at once)")
        print(f"  new VM: GET -> created  {r['figure']:>6.2f}s   one start (median of {n}) "
              f"{r['start']:>6.2f}s   its own start {r['own']:>6.2f}s", flush=True)
        if r["passes"]:
            notes.append(f"the new VM was started by a later pass than the first GET listing it"
                         f" ({r['log']})")
        notes += [f"new VM: {e}" for e in r["errors"]]

        rows, errors, log_path = restarts_after_kills(build, tmp, base, args.kills)
        print("a QEMU killed -> its VM created again (restartBackoffMaxMs 0, syncIntervalMs 10000)")
        for k, row in enumerate(rows, 1):
            noticed = f"{row['noticed']:>6.2f}s" if row["noticed"] is not None else "   none"
            print(f"  kill {k}: kill -> created  {row['figure']:>6.2f}s   its start "
                  f"{row['start']:>6.2f}s   kill -> \"vm qemu ended\" {noticed}")
        print(f"  median:  kill -> created  {statistics.median(x['figure'] for x in rows):>6.2f}s"
              f"   its start {statistics.median(x['start'] for x in rows):>6.2f}s", flush=True)
        notes += [f"restart: {e}" for e in errors]

        r = exit_during_drops(build, tmp, base, n)
        hard = f"{r['hard']:>6.2f}s" if r["hard"] is not None else "   none"
        print(f"SIGTERM while {n} power-down waits run -> the agent's exit")
        print(f"  exit  {r['figure']:>6.2f}s   one hard stop (median of {r['cut']}) {hard}   "
              f"shutdownTimeoutMs {SHUTDOWN_MS / 1000:.2f}s", flush=True)
        notes += [f"exit: {e}" for e in r["errors"]]
    finally:
        left = leftover_qemus(tmp)
        if left:
            notes.append(f"QEMUs left running: {left}")
        if args.keep:
            print(f"logs kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
        for note in notes:
            print(f"note: {note}")


if __name__ == "__main__":
    main()
