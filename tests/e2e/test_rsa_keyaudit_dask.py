"""contrib/rsa-keyaudit-dask on a LocalCluster of two workers, run as an
operator would: its report equal to the single run's, also when a worker is
killed with SIGKILL while its reduce runs (the scheduler runs the task again
elsewhere), and no process of the run left alive afterwards."""

import os
import signal
import subprocess
import threading
import time
import unittest

from helpers import *
from test_rsa_keyaudit import audit
from test_rsa_keyaudit_shards import ShardedFleet

DRIVER = os.environ["RSA_KEYAUDIT_DASK"]
# The driver runs on Debian's Python, where Debian's Dask is.
HAVE_DASK = subprocess.run(["/usr/bin/python3", "-c", "import distributed"],
                           capture_output=True).returncode == 0

# Stands in for the tool: the first reduce to claim the marker waits, long
# enough to be killed, before it becomes the tool; every other step is the
# tool at once.
SLOW_TOOL = """#!/usr/bin/python3
import os, sys, time
if "--reduce" in sys.argv:
    try:
        os.rename({marker!r}, {marker!r} + ".claimed")
        time.sleep(120)
    except FileNotFoundError:
        pass
os.execv({tool!r}, [{tool!r}] + sys.argv[1:])
"""


def processes():
    """pid -> (ppid, state, argv) of every process now."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        found[int(entry)] = (int(fields[1]), fields[0], argv)
    return found


def alive(pid):
    p = processes().get(pid)
    return p is not None and p[1] != "Z"  # a zombie has ended; only its entry waits


@unittest.skipUnless(HAVE_DASK, "Debian's python3-distributed is not installed")
class DaskDriver(ShardedFleet):
    def driver(self, args, tool=RSA_KEYAUDIT):
        # A temporary folder of its own, which the driver must leave empty.
        scratch = self.path("tmp")
        os.makedirs(scratch, exist_ok=True)
        r = subprocess.run([DRIVER, "--tool", tool, "--workers", "2"] + args, cwd=self.dir,
                           capture_output=True, timeout=bound(600),
                           env=dict(os.environ, TMPDIR=scratch))
        self.assertEqual(os.listdir(scratch), [], r.stderr)
        return r

    def run_of_this_test(self, argv):
        return any(self.dir in a for a in argv)

    def left_running(self):
        return {pid: argv for pid, (_, state, argv) in processes().items()
                if state != "Z" and pid != os.getpid() and self.run_of_this_test(argv)}

    def tearDown(self):
        for pid in self.left_running():  # what a failed test left, so that it ends
            os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def test_report_is_the_single_runs(self):
        self.build_sharded()
        # A prime of an earlier audit, in one key: every reduce must see it.
        known = self.prime()
        self.write("fleet/kk-known/key.pub", openssh_line(65537, known * self.prime(), "k"))
        self.write("known.txt", f"{known:x}\n")
        args = ["--min-bits", "500"] + self.paths()
        for extra in [["--groups", "4"], ["--groups", "8", "--slices", "3", "--json"],
                      ["--groups", "3", "--through-engine"],
                      ["--groups", "4", "--known-primes", "known.txt"]]:
            with self.subTest(extra):
                passed = [a for a in extra if a == "--json"]
                if "--known-primes" in extra:  # the driver names it by its full path
                    passed += ["--known-primes", self.path("known.txt")]
                single = audit(passed + args, self.dir)
                r = self.driver(extra + args)
                self.assertEqual((r.returncode, r.stdout.decode()),
                                 (single.returncode, single.stdout.decode()), r.stderr)
        self.assertEqual([e for e in os.listdir(self.dir) if e.startswith("rsa-keyaudit-dask-")],
                         [])

    def test_worker_killed_during_a_reduce(self):
        self.build_sharded()
        marker = self.path("slow-once")
        open(marker, "w").close()
        tool = self.path("slow-tool")
        with open(tool, "w") as f:
            f.write(SLOW_TOOL.format(marker=marker, tool=RSA_KEYAUDIT))
        os.chmod(tool, 0o755)
        killed = {}

        def kill_the_slow_reducers_worker():
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and not killed:
                if os.path.exists(marker + ".claimed"):
                    for pid, (ppid, _, argv) in processes().items():
                        if tool in argv and "--reduce" in argv:
                            os.kill(ppid, signal.SIGKILL)  # the worker, not the step
                            killed.update(step=pid, worker=ppid)
                            return
                time.sleep(0.05)

        watcher = threading.Thread(target=kill_the_slow_reducers_worker)
        watcher.start()
        args = ["--min-bits", "500", "--groups", "4"] + self.paths()
        r = self.driver(args, tool)
        watcher.join()
        single = audit(["--min-bits", "500"] + self.paths(), self.dir)
        self.assertTrue(killed, "no reduce was seen running")
        self.assertEqual((r.returncode, r.stdout.decode()),
                         (single.returncode, single.stdout.decode()), r.stderr)
        # The killed worker's step died with it, not after its two minutes.
        self.assertFalse(alive(killed["step"]))
        self.assertEqual(self.left_running(), {})
