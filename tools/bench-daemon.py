#!/usr/bin/env python3
"""The whole agent in a steady state: the built binary against cpl-dev at
several numbers of VMs, with nothing to do.

For each setting the control plane serves N VMs (rendered once: -frozen-desired)
and the agent's vms.yml already holds the same N records, under
restartPolicy: never, so a pass gets the list, reads the state file, plans
nothing, and puts the same list back; no VM is started and no QEMU runs. The
idle setting has both lists empty. Per setting it prints, over K passes after
a warm-up:

  pass      median and largest "duration" of the agent's "vm sync tick ok"
  cpu/pass  user+system time of the agent process (/proc/PID/stat) over K
            passes of the VM loop, divided by K (the attachment loop's own
            passes, with empty lists, are included: see the idle row); the
            kernel counts it in ticks (10 ms), so the short passes of up to
            1,000 VMs run 3K times to keep that error small
  faults    minor page faults of the agent over the same passes, per pass
  peak RSS  VmHWM of the agent at the end
  anon      RssAnon of the agent at the end: its private memory, without the
            mapped program and libraries

cpl-dev serves without ETags (-etag=false), so every pass transfers and
decodes its list; the sizes of --etag-sizes run once more with ETags, where
each GET after the first is answered 304 and the client's kept list is used.

Under each row without ETags, the row "floor" is the same pass with nothing
but its irreducible work: once the agent is measured and stopped,
bench/pass_floor runs against the same cpl-dev and the same vms.yml, as many
passes after as many warm-up ones, paced at the same interval. Each of its
passes GETs the list on one kept HTTP handle, decodes it with the quick wire
scanner, reads and parses the state file once and then, as the agent does
with a settled file, only looks whether it is still the same file, encodes
the report and PUTs it; no observer,
no plan, no log, no thread, and no attachment pass. The rows with ETags have
no floor. Its columns:

  pass      median and largest wall time of its passes
  cpu/pass  its user+system time (getrusage) over the measured passes, / K
  agent/floor  the agent's pass median and cpu/pass over the floor's: what
            the agent spends beyond the least a pass must do

Usage: bench-daemon.py BUILD_DIR [--sizes 0,100,1000,10000] [--etag-sizes 1000] [--passes K]

The binaries are BUILD_DIR/compute, BUILD_DIR/cpl-dev and
BUILD_DIR/bench/pass_floor.
"""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from benchlib import listening_port, stop, wait_for

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TICK_OK = 'msg="vm sync tick ok"'


CRYPT_ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def vm(i):
    """The i-th VM, in the shape of a record the agent started and reports:
    UUIDs as the control plane makes its IDs and owner IDs, a SHA-512 crypt
    hash (106 characters) as the password, both timestamps. The same i gives
    the same record on every run."""
    rng = random.Random(i)
    salt = "".join(rng.choice(CRYPT_ALPHABET) for _ in range(16))
    digest = "".join(rng.choice(CRYPT_ALPHABET) for _ in range(86))
    return {
        "name": f"web-{i}",
        "memoryMb": 2048,
        "cpuCores": 2,
        "login": "alice",
        "password": f"$6${salt}${digest}",
        "id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
        "port": 10000 + i,
        "createdAt": f"2025-01-{1 + i % 28:02}T{i % 24:02}:{i % 60:02}:{7 * i % 60:02}Z",
        "updatedAt": f"2025-02-{1 + i % 28:02}T{5 * i % 24:02}:{3 * i % 60:02}:{11 * i % 60:02}"
                     f".{rng.randrange(1000000):06}Z",
        "ownerId": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
    }


def desired_json(n):
    parts = []
    for i in range(n):
        v = vm(i)
        parts.append(
            '{"spec":{"name":"%s","memoryMb":%d,"cpuCores":%d,"login":"%s","password":"%s"},'
            '"status":{"id":"%s","port":%d,"createdAt":"%s","updatedAt":"%s","phase":"DONE"},'
            '"ownerId":"%s"}'
            % (v["name"], v["memoryMb"], v["cpuCores"], v["login"], v["password"], v["id"],
               v["port"], v["createdAt"], v["updatedAt"], v["ownerId"]))
    return '{"vms":[%s],"attachments":[]}' % ",".join(parts)


def state_yaml(n):
    """vms.yml as the agent writes it for the same records: the timestamps
    double-quoted (they would read as YAML timestamps), every other text plain."""
    if n == 0:
        return "[]\n"
    out = []
    for i in range(n):
        v = vm(i)
        out.append(
            "- spec:\n"
            f"    name: {v['name']}\n"
            f"    memorymb: {v['memoryMb']}\n"
            f"    cpucores: {v['cpuCores']}\n"
            f"    login: {v['login']}\n"
            f"    password: {v['password']}\n"
            "  status:\n"
            f"    id: {v['id']}\n"
            "    memorymb: null\n"
            "    cpucores: null\n"
            f"    port: {v['port']}\n"
            f"    createdat: \"{v['createdAt']}\"\n"
            f"    updatedat: \"{v['updatedAt']}\"\n"
            "    phase: DONE\n"
            f"  ownerid: {v['ownerId']}\n")
    return "".join(out)


UNITS = {"h": 3600.0, "m": 60.0, "s": 1.0, "ms": 1e-3, "\u00b5s": 1e-6, "us": 1e-6, "ns": 1e-9}


def seconds(text):
    """A logged duration (1h2m3.5s, 12.345ms, 850.5µs, 0s) in seconds."""
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(h|ms|m|s|\u00b5s|us|ns)", text):
        total += float(number) * UNITS[unit]
    return total


def proc_stat(pid):
    """(cpu seconds, minor faults) of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command: state is field 3; minflt 10, utime 14, stime 15.
    minflt = int(fields[10 - 3])
    utime, stime = int(fields[14 - 3]), int(fields[15 - 3])
    return (utime + stime) / CLOCK_TICKS, minflt


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0



def tick_lines(path):
    with open(path, errors="replace") as f:
        return [line for line in f if TICK_OK in line]


def run_setting(build, n, passes, warmup, interval_ms, tmp, etag=False):
    work = os.path.join(tmp, f"n{n}{'-etag' if etag else ''}")
    os.makedirs(os.path.join(work, "work"))
    desired = os.path.join(work, "desired.json")
    with open(desired, "w") as f:
        f.write(desired_json(n))
    state = os.path.join(work, "work", "vms.yml")
    with open(os.open(state, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(state_yaml(n))
    # The agent keeps a read of a state file that had been unchanged for 2 s; a
    # host's file in a steady state is older than that, so the agent starts on
    # one that is.
    while time.time() - os.stat(state).st_ctime < 2.5:
        time.sleep(0.1)
    port_file = os.path.join(work, "port")
    cpl = subprocess.Popen(
        [os.path.join(build, "cpl-dev"), "-listen", "127.0.0.1:0", "-frozen-desired", desired,
         "-port-file", port_file, f"-etag={'true' if etag else 'false'}"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "cpl.err"), "w"))
    agent = None
    try:
        port = listening_port(port_file)
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as f:
            f.write(f"vm:\n  baseImagePath: {work}/base.qcow2\n  workDirRoot: {work}/work\n"
                    f"  restartPolicy: never\n"
                    f"cpl:\n  serviceUrl: http://127.0.0.1:{port}\n"
                    f"  syncIntervalMs: {interval_ms}\n")
        log = os.path.join(work, "agent.log")
        agent = subprocess.Popen(
            [os.path.join(build, "compute"), "-config", config],
            stdout=open(log, "w"), stderr=subprocess.STDOUT)
        budget = 60 + passes * (interval_ms / 1000 + n / 2000)
        wait_for(lambda: len(tick_lines(log)) >= warmup, budget, f"{warmup} passes at {n} VMs")
        cpu0, faults0 = proc_stat(agent.pid)
        wait_for(lambda: len(tick_lines(log)) >= warmup + passes, budget,
                 f"{passes} passes at {n} VMs")
        cpu1, faults1 = proc_stat(agent.pid)
        hwm = status_kib(agent.pid, "VmHWM")
        anon = status_kib(agent.pid, "RssAnon")
        lines = tick_lines(log)[warmup:warmup + passes]
        with open(log, errors="replace") as f:
            text = f.read()
        for unexpected in ('msg="vm created"', 'msg="vm stopped"', "level=ERROR", "level=WARN"):
            if unexpected in text:
                raise RuntimeError(f"the pass at {n} VMs had something to do ({unexpected}); see {log}")
        sent = {re.search(r" sent=(\d+)", line).group(1) for line in lines}
        if sent != {str(n)}:
            raise RuntimeError(f"the agent reported {sent} VMs, not {n}; see {log}")
        durations = [seconds(re.search(r" duration=(\S+)", line).group(1)) for line in lines]
        result = {
            "median": statistics.median(durations),
            "max": max(durations),
            "cpu": (cpu1 - cpu0) / passes,
            "faults": (faults1 - faults0) / passes,
            "hwm": hwm,
            "anon": anon,
        }
        if not etag:
            # The agent's own passes would take turns with the floor's.
            stop((agent,), grace=30)
            result["floor"] = run_floor(build, port, state, n, passes, warmup, interval_ms)
        return result
    finally:
        stop((agent, cpl), grace=30)


def run_floor(build, port, state, n, passes, warmup, interval_ms):
    """bench/pass_floor's passes against the running cpl-dev on port and the
    state file: its key=value line, times in seconds."""
    argv = [os.path.join(build, "bench", "pass_floor"), "-url", f"http://127.0.0.1:{port}",
            "-state", state, "-passes", str(passes), "-warmup", str(warmup),
            "-interval-ms", str(interval_ms)]
    budget = 60 + (warmup + passes) * (interval_ms / 1000 + n / 2000)
    run = subprocess.run(argv, capture_output=True, text=True, timeout=budget)
    if run.returncode != 0:
        raise RuntimeError(f"pass_floor at {n} VMs: exit status {run.returncode}: "
                           f"{run.stderr.strip()}")
    line = next((l for l in run.stdout.splitlines() if l.startswith("pass_floor ")), None)
    if line is None:
        raise RuntimeError(f"pass_floor at {n} VMs printed no result: {run.stdout!r}")
    fields = dict(field.split("=", 1) for field in line.split()[1:])
    if fields["desired"] != str(n) or fields["held"] != str(n):
        raise RuntimeError(f"pass_floor got {fields['desired']} desired and {fields['held']} "
                           f"stored VMs, not {n}")
    return {
        "median": float(fields["median"]),
        "max": float(fields["max"]),
        "cpu": float(fields["cpu"]),
    }


def ratio(agent, floor):
    return f"{agent / floor:.1f}x" if floor > 0 else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--sizes", default="0,100,1000,10000")
    parser.add_argument("--etag-sizes", default="1000",
                        help="sizes run again with ETags on (rows 'N 304'); empty: none")
    parser.add_argument("--passes", type=int, default=20, help="K, passes measured at 10,000")
    parser.add_argument("--warmup", type=int, default=3)
    args = parser.parse_args()
    print(f"whole agent, steady state, nothing to do: {3 * args.passes} passes per row up to "
          f"1,000 VMs, {args.passes} above, after {args.warmup}")
    print(f"{'VMs':>9}  {'pass median':>12}  {'pass max':>10}  {'cpu/pass':>10}  "
          f"{'faults/pass':>11}  {'peak RSS':>9}  {'anon':>9}  "
          f"{'agent/floor pass':>16}  {'cpu':>5}")
    settings = [(int(s), False) for s in args.sizes.split(",") if s]
    settings += [(int(s), True) for s in args.etag_sizes.split(",") if s]
    with tempfile.TemporaryDirectory(prefix="compute-bench-daemon-") as tmp:
        for n, etag in settings:
            # Passes must not run back to back, or the loops' own pause would vanish.
            interval = 100 if n <= 1000 else 500
            passes = 3 * args.passes if n <= 1000 else args.passes
            r = run_setting(args.build, n, passes, args.warmup, interval, tmp, etag)
            label = ("idle" if n == 0 else str(n)) + (" 304" if etag else "")
            print(f"{label:>9}  {r['median'] * 1e3:>9.2f} ms  {r['max'] * 1e3:>7.2f} ms  "
                  f"{r['cpu'] * 1e3:>7.2f} ms  {r['faults']:>11.1f}  {r['hwm'] / 1024:>6.1f} MiB  "
                  f"{r['anon'] / 1024:>6.1f} MiB",
                  flush=True)
            if "floor" in r:
                f = r["floor"]
                print(f"{'floor':>9}  {f['median'] * 1e3:>9.2f} ms  {f['max'] * 1e3:>7.2f} ms  "
                      f"{f['cpu'] * 1e3:>7.2f} ms  {'':>11}  {'':>9}  {'':>9}  "
                      f"{ratio(r['median'], f['median']):>16}  {ratio(r['cpu'], f['cpu']):>5}",
                      flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
