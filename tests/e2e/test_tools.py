"""Runs the built tools as a user would, each in a temporary directory of its
own, and checks messages, exit status, files and that the keys work.  Keys
are checked with Python's own integers, not with the library that made them.
Exported keys are checked with OpenSSL's own command line.  Paths come from
RSA_KEYGEN, JITTER_SAMPLE, RSA_KEYEXPORT, TIMER_FAULTS and FILE_FAULTS; the
package version from RSA_KEYGEN_VERSION."""

import base64
import contextlib
import ctypes
import fcntl
import hashlib
import itertools
import math
import os
import pty
import pwd
import random
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import termios
import time
import unittest

RSA_KEYGEN = os.environ["RSA_KEYGEN"]
JITTER_SAMPLE = os.environ["JITTER_SAMPLE"]
TIMER_FAULTS = os.environ["TIMER_FAULTS"]
RSA_KEYEXPORT = os.environ["RSA_KEYEXPORT"]
FILE_FAULTS = os.environ["FILE_FAULTS"]
SECRET_WATCH = os.environ.get("SECRET_WATCH", "")  # empty in the sanitizer build
RSA_KEYGEN_VERSION = os.environ["RSA_KEYGEN_VERSION"]

CLOSING = ['written public key to "pubkey.rsa"', 'written secret key to "seckey.rsa"']
HEX = r"(0|[1-9a-f][0-9a-f]*)"


def run(args, cwd, argv0=None, env=None, preexec=None, timeout=120, program=RSA_KEYGEN):
    return subprocess.run([argv0 or program] + list(args), executable=program, cwd=cwd,
                          env=env, preexec_fn=preexec, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def preloading(library, **switches):
    env = dict(os.environ, LD_PRELOAD=library, **switches)
    # A sanitizer runtime would insist on being preloaded first.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    return env


def with_fault(mode):
    return preloading(TIMER_FAULTS, TIMER_FAULT=mode)


def with_file_faults(**switches):
    """The file system misbehaving as tests/fixtures/file_faults.c describes."""
    return preloading(FILE_FAULTS, **switches)


def start(args, cwd, env=None, program=RSA_KEYGEN):
    return subprocess.Popen([program] + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for_change(path, before, process, timeout=30):
    """Waits until the inode at `path` is no longer `before` (None: until
    there is one): a rename has landed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.suppress(FileNotFoundError):
            if os.stat(path).st_ino != before:
                return
        time.sleep(0.002)
    raise AssertionError(f"{path} never changed")


def read_key(path, first):
    with open(path) as f:
        text = f.read()
    m = re.fullmatch(rf"{first} = {HEX}\nn = {HEX}\n", text)
    assert m, f"{path} is not two key lines: {text!r}"
    return int(m.group(1), 16), int(m.group(2), 16)


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    scratch = None  # where fresh directories are made; None: the default

    @contextlib.contextmanager
    def fresh_dir(self):
        """A directory of its own for one subtest; self.dir points at it meanwhile."""
        with tempfile.TemporaryDirectory(dir=self.scratch) as d:
            self.dir = d
            yield d

    def path(self, name):
        return os.path.join(self.dir, name)

    def entries(self):
        return sorted(os.listdir(self.dir))

    def assertRefused(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), message)
        self.assertEqual(self.entries(), [])

    def assertKeyWorks(self, result, e_expected=None, others=()):
        """Checks a successful run and returns (e, d, n); `others` are files
        expected beside the pair."""
        self.assertSucceeded(result.returncode, result.stdout, result.stderr)
        return self.assertPairWorks(e_expected, others)

    def assertSucceeded(self, returncode, stdout, stderr):
        self.assertEqual(returncode, 0, stderr)
        self.assertEqual(stdout, b"")
        lines = stderr.decode().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        # 3k + 4 lines for k rejected attempts.
        self.assertEqual(len(lines) % 3, 1, lines)
        attempt = ["Got one prime.", "Got second prime."]
        rejected = attempt + ["failed to find d, starting again"]
        self.assertEqual(lines, rejected * ((len(lines) - 4) // 3) + attempt + CLOSING)

    def assertPairWorks(self, e_expected=None, others=()):
        self.assertEqual(self.entries(), sorted(["pubkey.rsa", "seckey.rsa", *others]))
        e, n = read_key(self.path("pubkey.rsa"), "e")
        d, n2 = read_key(self.path("seckey.rsa"), "d")
        self.assertEqual(n, n2)
        if e_expected is not None:
            self.assertEqual(e, e_expected)
        self.assertGreater(d, 0)
        for m in {2, 3, 0x1234 % n, n - 2, n - 1, secrets.randbelow(n)}:
            self.assertEqual(pow(pow(m, e, n), d, n), m, f"m = {m}")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("seckey.rsa")).st_mode), 0o600)
        return e, d, n

    def assertFailsCleanly(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-2:], [message, ""], result.stderr)
        self.assertNotIn("written", result.stderr.decode())
        self.assertFalse([n for n in os.listdir(self.dir) if ".tmp." in n], os.listdir(self.dir))

    OLD_PUBLIC = "e = 3\nn = 5\n"
    OLD_SECRET = "d = 7\nn = 5\n"

    def put_old_pair(self, secret_mode=0o600):
        with open(self.path("pubkey.rsa"), "w") as f:
            f.write(self.OLD_PUBLIC)
        with open(self.path("seckey.rsa"), "w") as f:
            f.write(self.OLD_SECRET)
        os.chmod(self.path("seckey.rsa"), secret_mode)

    def assertOldPairKept(self):
        with open(self.path("pubkey.rsa")) as f:
            self.assertEqual(f.read(), self.OLD_PUBLIC)
        with open(self.path("seckey.rsa")) as f:
            self.assertEqual(f.read(), self.OLD_SECRET)


class CommandLine(ToolTest):
    def test_no_argument_prints_usage_with_the_name_as_invoked(self):
        for name in ["rsa-keygen", "./some/other-name"]:
            r = run([], self.dir, argv0=name)
            self.assertRefused(r, f"Usage: {name} <modulus> [<public exponent>]\n"
                                  "\tgive modulus size in bits\n"
                                  "\toptionally give your choice of public exponent\n")

    def test_bad_sizes_are_refused(self):
        for size in ["31", "0", "abc", "", "-2048", "4294967328", "2147483645",
                     "99999999999999999999"]:
            with self.subTest(size=size):
                self.assertRefused(run([size], self.dir), "Invalid keysize.\n")

    def test_exponents_that_can_never_give_a_key_are_refused_before_any_prime(self):
        for e in ["1", "2", "4", "-2", "12abc", "4294967296", "4294967297", "-2147483649"]:
            with self.subTest(exponent=e):
                self.assertRefused(run(["1024", e], self.dir), "Invalid public exponent.\n")

    def test_argument_readings(self):
        rows = [  # size, exponent arguments, expected e (None: drawn)
            (["32abc"], None),
            (["32", "0"], None),
            (["32", "abc"], None),
            (["33", "-1"], 0xFFFFFFFF),
            (["33", "4294967295"], 0xFFFFFFFF),
            (["40", "17"], 17),
            (["40", " +65537", "extra", "args"], 65537),
        ]
        for args, e in rows:
            with self.subTest(args=args):
                with self.fresh_dir() as d:
                    got, _, n = self.assertKeyWorks(run(args, d), e)
                    if e is None:
                        self.assertNotIn(got, (3, 17, 65537))


class KeysWork(ToolTest):
    def test_sizes_and_exponents(self):
        rows = [(32, None), (33, None), (40, None), (512, None), (1024, None), (2048, None),
                (32, 3), (512, 3), (1024, 3), (33, 65537), (1024, 65537), (2048, 65537)]
        for bits, e in rows:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    args = [str(bits)] + ([str(e)] if e else [])
                    got, d_, n = self.assertKeyWorks(run(args, d), e)
                    self.assertEqual(n.bit_length(), bits)
                    if e is None:
                        self.assertGreater(got.bit_length(), n.bit_length() - 24)

    def test_public_file_takes_the_umask(self):
        for mask, mode in [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)]:
            with self.subTest(umask=oct(mask)):
                with self.fresh_dir() as d:
                    self.assertKeyWorks(run(["64"], d, preexec=lambda m=mask: os.umask(m)))
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("pubkey.rsa")).st_mode), mode)


class KeyFiles(ToolTest):
    def test_a_directory_at_either_name_stops_the_run(self):
        # Named temporaries too: the secret's is made before the public one
        # fails, and must not stay.
        for name, env in itertools.product(["seckey.rsa", "pubkey.rsa"],
                                           [None, with_file_faults(NO_TMPFILE="1")]):
            with self.subTest(directory=name, named_temporaries=env is not None):
                with self.fresh_dir() as d:
                    other = "pubkey.rsa" if name == "seckey.rsa" else "seckey.rsa"
                    os.mkdir(self.path(name))
                    with open(self.path(other), "w") as f:
                        f.write("old\n")
                    r = run(["128"], d, env=env)
                    self.assertFailsCleanly(r, f"{name}: Is a directory")
                    self.assertEqual(r.stderr.decode().split("\n")[:2],
                                     ["Got one prime.", "Got second prime."])
                    self.assertTrue(os.path.isdir(self.path(name)))
                    with open(self.path(other)) as f:
                        self.assertEqual(f.read(), "old\n")
                    self.assertEqual(self.entries(), sorted([name, other]))

    def test_a_file_size_limit_is_a_write_error_that_leaves_the_old_pair(self):
        # As `ulimit -f 1`: 1024 bytes, less than the d line of a 4096-bit key.
        for sigxfsz in [signal.SIG_DFL, signal.SIG_IGN]:
            for env in [None, with_file_faults(NO_TMPFILE="1")]:
                with self.subTest(sigxfsz=sigxfsz, named_temporaries=env is not None):
                    with self.fresh_dir() as d:
                        def limited(sigxfsz=sigxfsz):
                            signal.signal(signal.SIGXFSZ, sigxfsz)
                            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
                        self.put_old_pair()
                        r = run(["4096"], d, env=env, preexec=limited)
                        self.assertFailsCleanly(r, "seckey.rsa: File too large")
                        self.assertOldPairKept()
                        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_an_old_pair_is_replaced_whole_and_the_secret_made_owner_only(self):
        self.put_old_pair(secret_mode=0o644)
        self.assertKeyWorks(run(["256"], self.dir))

    def test_planted_symlinks_are_replaced_not_written_through(self):
        with tempfile.TemporaryDirectory() as elsewhere:
            for name in ["seckey.rsa", "pubkey.rsa"]:
                target = os.path.join(elsewhere, name)
                with open(target, "w") as f:
                    f.write("victim\n")
                os.symlink(target, self.path(name))
            self.assertKeyWorks(run(["256"], self.dir))
            for name in ["seckey.rsa", "pubkey.rsa"]:
                self.assertFalse(os.path.islink(self.path(name)))
                with open(os.path.join(elsewhere, name)) as f:
                    self.assertEqual(f.read(), "victim\n")

    def test_an_interrupted_run_leaves_the_old_pair(self):
        self.put_old_pair()
        p = subprocess.Popen([RSA_KEYGEN, "4096"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Wait until the files are being prepared, then interrupt.
        p.stderr.readline()
        p.stderr.readline()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(p.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assertOldPairKept()
        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])


    def test_an_interrupt_before_the_commit_leaves_no_named_temporary(self):
        # Stopped at the first sync, with d written to the named temporary.
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                with self.fresh_dir() as d:
                    self.put_old_pair()
                    p = start(["256"], d, env=with_file_faults(NO_TMPFILE="1", STOP_AFTER="fsync:1"))
                    wait_until_stopped(p)
                    self.assertEqual(len([n for n in self.entries() if ".tmp." in n]), 2)
                    p.send_signal(sig)
                    p.send_signal(signal.SIGCONT)
                    p.communicate(timeout=60)
                    self.assertEqual(p.returncode, -sig)
                    self.assertOldPairKept()
                    self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_a_directory_that_appears_before_the_commit_stops_it(self):
        for name, variant in itertools.product(["seckey.rsa", "pubkey.rsa"],
                                               [{}, {"RENAME_NO_EXCHANGE": "1"}]):
            with self.subTest(directory=name, **variant):
                with self.fresh_dir() as d:
                    self.put_old_pair()
                    p = start(["256"], d, env=with_file_faults(STOP_AFTER="fsync:1", **variant))
                    wait_until_stopped(p)
                    os.unlink(self.path(name))
                    os.mkdir(self.path(name))
                    p.send_signal(signal.SIGCONT)
                    out, err = p.communicate(timeout=60)
                    self.assertEqual(p.returncode, 255)
                    self.assertEqual(err.decode().split("\n")[-2:], [f"{name}: Is a directory", ""])
                    self.assertTrue(os.path.isdir(self.path(name)))
                    other = "pubkey.rsa" if name == "seckey.rsa" else "seckey.rsa"
                    with open(self.path(other)) as f:
                        self.assertEqual(f.read(), self.OLD_PUBLIC if other == "pubkey.rsa" else self.OLD_SECRET)
                    self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])


class KeyFileFaults(ToolTest):
    """File systems that fail or lack a feature, from the preloaded fixture."""

    def test_a_file_that_cannot_be_made_whole_leaves_the_old_pair(self):
        io = "Input/output error"
        rows = [  # fault switches, the message's file
            ({"RENAME_FAIL": "pubkey.rsa"}, "pubkey.rsa"),
            ({"RENAME_FAIL": "pubkey.rsa", "RENAME_NO_EXCHANGE": "1"}, "pubkey.rsa"),
            ({"RENAME_FAIL": "pubkey.rsa", "RENAME_NO_EXCHANGE": "1", "NO_TMPFILE": "1"}, "pubkey.rsa"),
            ({"RENAME_FAIL": "seckey.rsa", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa"),
            ({"FSYNC_FAIL_FILE": "1"}, "seckey.rsa"),
            ({"FSYNC_FAIL_FILE": "2"}, "pubkey.rsa"),
            ({"FSYNC_FAIL_FILE": "3"}, "seckey.rsa"),  # the journal's
            ({"FSYNC_FAIL_DIR": "1"}, "seckey.rsa"),  # the journal's: nothing has moved
            ({"FSYNC_FAIL_DIR": "2"}, "seckey.rsa"),  # the pair's: both moved and put back
            ({"FSYNC_FAIL_DIR": "1", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa"),
            ({"FSYNC_FAIL_DIR": "2", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa"),
            ({"FSYNC_FAIL_DIR": "2", "RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1"}, "seckey.rsa"),
            # Taking a private name fails for a reason other than a name taken.
            ({"NO_TMPFILE": "1", "CREATE_FAIL": "1"}, "seckey.rsa"),
        ]
        for switches, name in rows:
            for old_pair in [True, False]:
                with self.subTest(**switches, old_pair=old_pair):
                    with self.fresh_dir() as d:
                        if old_pair:
                            self.put_old_pair()
                        r = run(["256"], d, env=with_file_faults(**switches))
                        self.assertFailsCleanly(r, f"{name}: {io}")
                        if old_pair:
                            self.assertOldPairKept()
                        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"] if old_pair else [])

    def test_without_anonymous_files_swaps_or_locks_the_pair_is_still_replaced_whole(self):
        for switches in [{"NO_TMPFILE": "1"}, {"RENAME_NO_EXCHANGE": "1"},
                         {"NO_TMPFILE": "1", "RENAME_NO_EXCHANGE": "1"}, {"NO_FLOCK": "1"},
                         {"RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1"},
                         {"RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1", "NO_TMPFILE": "1"},
                         {"PROC_LINK_FAIL": "1"} if os.geteuid() == 0 else {}]:
            with self.subTest(**switches):
                with self.fresh_dir() as d:
                    self.put_old_pair(secret_mode=0o644)
                    self.assertKeyWorks(run(["256"], d, env=with_file_faults(**switches)))

    def test_taken_temporary_names_are_never_written_through(self):
        # The child plants at the names its own pid gives, then becomes the tool.
        with tempfile.TemporaryDirectory() as elsewhere:
            victim = os.path.join(elsewhere, "victim")
            def plant():
                for k in range(3):
                    for name in ["seckey.rsa", "pubkey.rsa"]:
                        planted = f"{name}.tmp.{os.getpid()}.{k}"
                        if k == 1:
                            with open(planted, "w") as f:
                                f.write("planted\n")
                        else:
                            os.symlink(victim, planted)
            for switches in [{"NO_TMPFILE": "1"}, {"RENAME_NO_EXCHANGE": "1"}]:
                with self.subTest(**switches):
                    with self.fresh_dir() as d:
                        with open(victim, "w") as f:
                            f.write("victim\n")
                        self.put_old_pair()
                        r = run(["256"], d, env=with_file_faults(**switches), preexec=plant)
                        planted = [n for n in self.entries() if ".tmp." in n]
                        self.assertKeyWorks(r, others=planted)
                        self.assertEqual(len(planted), 6)
                        for n in planted:
                            if os.path.islink(self.path(n)):
                                self.assertEqual(os.readlink(self.path(n)), victim)
                            else:
                                with open(self.path(n)) as f:
                                    self.assertEqual(f.read(), "planted\n")
                        with open(victim) as f:
                            self.assertEqual(f.read(), "victim\n")

    def test_what_killed_runs_leave_the_next_run_removes(self):
        # Named temporaries, and renames slowed so that kills land inside the
        # commit too.  Half the kills come at random moments; the other half
        # wait for the moment that leaves something (named temporaries open,
        # or a commit under way), so that the test never passes for want of
        # a kill that mattered, however fast or slow the build.
        named, slow = with_file_faults(NO_TMPFILE="1"), with_file_faults(RENAME_DELAY_MS="20")
        rng = random.Random(8)
        left = 0
        for kill in range(40):
            env = named if kill % 2 == 0 else slow
            p = start(["1024"], self.dir, env=env)
            if kill % 4 < 2:
                time.sleep(rng.uniform(0, 0.15))
            elif env is named:
                p.stderr.readline()
                p.stderr.readline()  # "Got second prime.": the files are opened next
                time.sleep(rng.uniform(0.001, 0.02))
            else:
                while p.poll() is None and not [n for n in self.entries() if ".tmp." in n]:
                    time.sleep(0.001)
            p.kill()
            p.communicate(timeout=30)
            left = max(left, len([n for n in self.entries() if ".tmp." in n]))
        self.assertGreater(left, 0, "no kill left anything: the test proves nothing")
        self.assertKeyWorks(run(["256"], self.dir))


class Concurrency(ToolTest):
    """Runs in one directory at once.  The first one's renames are slowed to a
    second each, and the other starts once the first rename has landed, so
    that it would commit between the two."""

    SLOW = with_file_faults(RENAME_DELAY_MS="1000")

    def start_slow_commit(self):
        self.assertEqual(run(["64"], self.dir).returncode, 0)
        before = os.stat(self.path("seckey.rsa")).st_ino
        slow = start(["256"], self.dir, env=self.SLOW)
        wait_for_change(self.path("seckey.rsa"), before, slow)
        return slow

    @staticmethod
    def finished(process):
        out, err = process.communicate(timeout=30)
        return process.returncode, out, err

    def test_two_writers_take_turns_and_the_last_leaves_its_whole_pair(self):
        slow = self.start_slow_commit()
        r = run(["64"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.decode().split("\n"),
                         ["Got one prime.", "Got second prime.",
                          f'waiting for the lock on "{os.path.realpath(self.dir)}"'] + CLOSING + [""])
        self.assertPairWorks()
        self.assertSucceeded(*self.finished(slow))
        self.assertPairWorks()

    def test_an_export_never_reads_halves_of_two_pairs(self):
        slow = self.start_slow_commit()
        r = run([], self.dir, program=RSA_KEYEXPORT)
        self.assertSucceeded(*self.finished(slow))
        self.assertEqual(r.returncode, 0, r.stderr)
        _, n = read_key(self.path("pubkey.rsa"), "e")
        modulus = openssl(["rsa", "-pubin", "-in", "pubkey.pem", "-modulus", "-noout"], self.dir)
        self.assertEqual(modulus.stdout.decode().strip(), f"Modulus={n:X}")


class Secrets(ToolTest):
    def test_a_core_dump_signal_writes_no_core_file(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        prefix = pattern.split("%")[0]
        if pattern.startswith("|") or "/" in pattern or not prefix:
            self.skipTest(f"core files cannot be told apart here: {pattern}")
        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        # The export is caught committing, with the signal held until it is done.
        slow = with_file_faults(RENAME_DELAY_MS="300")
        rows = [(RSA_KEYGEN, ["4096"], None, "Got one prime."),
                (RSA_KEYEXPORT, [], slow, "seckey.pem")]
        for program, args, env, moment in rows:
            with self.subTest(program=os.path.basename(program)):
                with self.fresh_dir() as d:
                    self.assertEqual(run(["512"], d).returncode, 0)
                    p = subprocess.Popen([program] + args, cwd=d, env=env, preexec_fn=allow_cores,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                    if program == RSA_KEYGEN:
                        self.assertEqual(p.stderr.readline().decode().strip(), moment)
                    else:
                        wait_for_change(self.path(moment), None, p)
                    p.send_signal(signal.SIGQUIT)
                    p.communicate(timeout=60)
                    self.assertEqual(p.returncode, -signal.SIGQUIT)
                    cores = [n for n in self.entries() if n.startswith(prefix)]
                    self.assertEqual(cores, [])


class TimerFaults(ToolTest):
    def test_a_timer_that_cannot_serve_ends_the_run_without_a_key(self):
        rows = [  # fault, message
            ("fail", "get_random(): Invalid argument\n"),
            ("silent", "get_random(): no timer tick for a second\n"),
            ("fast", "get_random(): timer ticks outpace the busy loop at every period up to 4000 us\n"),
        ]
        for fault, message in rows:
            with self.subTest(fault=fault):
                with self.fresh_dir() as d:
                    self.assertRefused(run(["1024"], d, env=with_fault(fault), timeout=30), message)
                    r = run(["100"], d, env=with_fault(fault), timeout=30, program=JITTER_SAMPLE)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), message)

    def test_a_timer_fault_leaves_the_old_pair(self):
        self.put_old_pair()
        r = run(["1024"], self.dir, env=with_fault("fail"), timeout=30)
        self.assertEqual(r.returncode, 255)
        self.assertOldPairKept()
        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_a_timer_that_cannot_be_restored_is_reported_and_the_key_still_made(self):
        r = run(["64"], self.dir, env=with_fault("norestore"))
        reports = [l for l in r.stderr.decode().split("\n") if l.startswith("get_random():")]
        self.assertTrue(reports)
        self.assertEqual(set(reports), {"get_random(): Invalid argument"})
        self.assertEqual(r.returncode, 0)
        e, n = read_key(self.path("pubkey.rsa"), "e")
        d, _ = read_key(self.path("seckey.rsa"), "d")
        self.assertEqual(pow(pow(5, e, n), d, n), 5)

    def test_blocked_or_ignored_sigalrm_still_gives_ticks(self):
        def block():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        def ignore():
            signal.signal(signal.SIGALRM, signal.SIG_IGN)
        for name, preexec in [("blocked", block), ("ignored", ignore)]:
            with self.subTest(sigalrm=name):
                with self.fresh_dir() as d:
                    self.assertKeyWorks(run(["128"], d, preexec=preexec, timeout=30))


class JitterSample(ToolTest):
    def test_writes_exactly_count_raw_bytes_and_reports_the_source(self):
        r = run(["3000"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 3000)
        report = r.stderr.decode()
        self.assertRegex(report, r"tick period: [1-9][0-9]* us\n")
        self.assertRegex(report, r"ticks that found no turn: [0-9]+ of [0-9]+\n")
        self.assertRegex(report, r"min-entropy \(most common value\): [01]\.[0-9]{4} bits per tick")
        shares = re.search(r"share of ones by tick, first after arming \(bit 7\) to last \(bit 0\):"
                           r"((?: [01]\.[0-9]{4}){8})\n", report)
        self.assertTrue(shares, report)
        # Each position's share is that of its bit over the bytes written.
        for pos, share in enumerate(shares.group(1).split()):
            ones = sum(b >> (7 - pos) & 1 for b in r.stdout)
            self.assertAlmostEqual(float(share), ones / 3000, places=4)
        self.assertRegex(report, r"first byte after: [0-9]+\.[0-9] ms\n")
        self.assertRegex(report, r"each further byte: [0-9]+\.[0-9]{2} us\n")
        self.assertGreater(len(set(r.stdout)), 200)

    def test_ticks_one_a_byte_at_a_fixed_period(self):
        # 1001 ticks need 126 bytes; only the first 1001 ticks are written.
        r = run(["--period", "40", "--ticks", "1001"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 1001)
        self.assertEqual(set(r.stdout), {0, 1})
        report = r.stderr.decode()
        self.assertIn("tick period: 40 us (fixed)\n", report)
        # No search and no start-up test: only the 126 bytes' ticks were taken.
        taken = re.search(r"ticks that found no turn: ([0-9]+) of ([0-9]+)", report)
        self.assertEqual(int(taken.group(2)) - int(taken.group(1)), 126 * 8)
        self.assertIn("over 1008 ticks", report)

    def test_ticks_are_the_bits_of_the_bytes_oldest_first(self):
        # The same fixed-period source gives bytes or ticks; the tick layout
        # unpacks each byte from bit 7 down, so its shares by position agree.
        r = run(["--ticks", "--period", "30", "8000"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        shares = re.search(r"\(bit 0\):((?: [01]\.[0-9]{4}){8})", r.stderr.decode()).group(1).split()
        for pos, share in enumerate(shares):
            ones = sum(r.stdout[pos::8])
            self.assertAlmostEqual(float(share), ones / 1000, places=4)

    def test_turns_trace_every_tick_and_the_bits_are_their_lowest_bits(self):
        # Fixed: every tick of the 126 harvests, whose bits are the output;
        # settling: the start-up search and test first (a storm may also
        # throw a harvest's bits away, so only the counts are compared).
        for args in [["--period", "40", "--ticks"], ["--ticks"]]:
            with self.subTest(args=args):
                trace = self.path("turns.txt")
                r = run(args + ["--turns", trace, "1001"], self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 0, r.stderr)
                ticks, periods = [], set()
                with open(trace) as f:
                    for line in f:
                        m = re.fullmatch(r"([1-9][0-9]*):((?: [0-9]+){1,16})\n", line)
                        self.assertTrue(m, line)
                        periods.add(int(m.group(1)))
                        ticks += [int(t) for t in m.group(2).split()]
                bits = [t & 1 for t in ticks if t != 0]
                taken = re.search(r"ticks that found no turn: ([0-9]+) of ([0-9]+)", r.stderr.decode())
                self.assertEqual(int(taken.group(1)), ticks.count(0))
                self.assertEqual(int(taken.group(2)), len(ticks))
                settled = int(re.search(r"tick period: ([0-9]+) us", r.stderr.decode()).group(1))
                if "--period" in args:
                    self.assertEqual(periods, {40})
                    self.assertEqual(bytes(bits[:1001]), r.stdout)
                    self.assertEqual(len(bits), 1008)
                else:
                    self.assertEqual(min(periods), 1, "the search starts at 1 us")
                    self.assertEqual(max(periods), settled)

    def test_bad_arguments_are_refused(self):
        for args in [[], ["0"], ["-5"], ["12x"], ["1", "2"], ["--period", "10"], ["--period", "0", "5"],
                     ["--period", "x", "5"], ["--period", "1000000", "5"], ["--bits", "5"], ["5", "--ticks"],
                     ["--turns", "5"]]:
            with self.subTest(args=args):
                r = run(args, self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertIn("Usage:", r.stderr.decode())


def openssl(args, cwd, stdin=None):
    return subprocess.run(["openssl"] + args, cwd=cwd, input=stdin, capture_output=True, timeout=60)


FIFO, DIRECTORY, LINK_TO_DEVICE = "<fifo>", "<directory>", "<link to /dev/zero>"


def write_files(d, files):
    for name, text in files.items():
        path = os.path.join(d, name)
        if text is FIFO:
            os.mkfifo(path)
        elif text is DIRECTORY:
            os.mkdir(path)
        elif text is LINK_TO_DEVICE:
            os.symlink("/dev/zero", path)
        else:
            with open(path, "w") as f:
                f.write(text)


def snapshot(d):
    """Every entry of d: the text of a regular file, the type of anything else."""
    def entry(path):
        if os.path.islink(path):
            return "link to " + os.readlink(path)
        if not stat.S_ISREG(os.stat(path).st_mode):
            return stat.filemode(os.stat(path).st_mode)
        with open(path) as f:
            return f.read()
    return {name: entry(os.path.join(d, name)) for name in os.listdir(d)}


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def ssh_mpint(x):
    # Big-endian two's complement, shortest form: a zero byte before a set top bit.
    return ssh_string(x.to_bytes((x.bit_length() + 8) // 8, "big") if x else b"")


def openssh_blob(e, n):
    return ssh_string(b"ssh-rsa") + ssh_mpint(e) + ssh_mpint(n)


def openssh_line(e, n, comment=""):
    return "ssh-rsa " + base64.b64encode(openssh_blob(e, n)).decode() + (
        " " + comment if comment else "") + "\n"


def fingerprint(e, n, comment=""):
    """The line ssh-keygen -l prints for the key."""
    digest = base64.b64encode(hashlib.sha256(openssh_blob(e, n)).digest()).decode().rstrip("=")
    return f"{n.bit_length()} SHA256:{digest} {comment or 'no comment'} (RSA)"


# OpenSSH refuses RSA keys below this many bits.
OPENSSH_MINIMUM_BITS = 1024


class KeyExport(ToolTest):
    EXPORTED = ['written public key to "pubkey.pem"', 'written secret key to "seckey.pem"',
                'written OpenSSH public key to "seckey.pem.pub"']
    FILES = ["pubkey.pem", "pubkey.rsa", "seckey.pem", "seckey.pem.pub", "seckey.rsa"]

    def export(self, d, warning=None):
        r = run([], d, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().split("\n")[:-1]
        self.assertEqual(lines[-4:-1], self.EXPORTED)
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        self.assertEqual(lines[-1], fingerprint(e, n))
        self.assertEqual(lines[:-4], [warning] if warning else [])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(d)), self.FILES)

    def assertOpensslUses(self, d):
        check = openssl(["pkey", "-in", "seckey.pem", "-check", "-noout"], d)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn(b"valid", check.stdout + check.stderr)
        with open(os.path.join(d, "seckey.pem")) as f:
            self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))
        pub = openssl(["pkey", "-in", "seckey.pem", "-pubout"], d)
        with open(os.path.join(d, "pubkey.pem"), "rb") as f:
            self.assertEqual(pub.stdout, f.read())
        message = secrets.token_bytes(16)
        ct = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", "pubkey.pem"], d, message)
        self.assertEqual(ct.returncode, 0, ct.stderr)
        pt = openssl(["pkeyutl", "-decrypt", "-inkey", "seckey.pem"], d, ct.stdout)
        self.assertEqual(pt.returncode, 0, pt.stderr)
        self.assertEqual(pt.stdout, message)
        # The PEM key is the same key as the tool's own files.
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        text = openssl(["pkey", "-pubin", "-in", "pubkey.pem", "-text", "-noout"], d).stdout.decode()
        self.assertIn(f"Public-Key: ({n.bit_length()} bit)", text)

    def assertOpensshLine(self, d):
        """seckey.pem.pub is e and n in OpenSSH's encoding, as ssh-keygen derives it."""
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        with open(os.path.join(d, "seckey.pem.pub")) as f:
            line = f.read()
        self.assertEqual(line, openssh_line(e, n))
        if n.bit_length() >= OPENSSH_MINIMUM_BITS and shutil.which("ssh-keygen"):
            derived = subprocess.run(["ssh-keygen", "-y", "-f", "seckey.pem"], cwd=d,
                                     capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(derived.returncode, 0, derived.stderr)
            self.assertEqual(derived.stdout.decode(), line)

    def test_openssl_accepts_and_round_trips_exported_keys(self):
        for bits, e in [(512, None), (1024, None), (2048, None), (4096, 65537), (1024, 3)]:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    r = run([str(bits)] + ([str(e)] if e else []), d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.export(d)
                    self.assertOpensslUses(d)
                    self.assertOpensshLine(d)

    def test_a_large_key_with_a_large_exponent_is_exported_with_a_warning(self):
        r = run(["3100"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.export(self.dir, warning=(
            "rsa-keyexport: OpenSSL refuses public-key operations when n has more than 3072 bits "
            "and e more than 64; this key is exported all the same. "
            "65537 as the exponent gives a key that OpenSSL can use at any size."))
        check = openssl(["pkey", "-in", "seckey.pem", "-check", "-noout"], self.dir)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_an_old_set_is_replaced_whole(self):
        write_files(self.dir, {"seckey.pem": "old\n", "pubkey.pem": "old\n", "seckey.pem.pub": "old\n"})
        os.chmod(self.path("seckey.pem"), 0o644)
        self.assertEqual(run(["512"], self.dir).returncode, 0)
        self.export(self.dir)
        self.assertOpensslUses(self.dir)
        self.assertOpensshLine(self.dir)

    def test_key_files_reached_through_symlinks_are_read(self):
        with tempfile.TemporaryDirectory() as keys:
            self.assertEqual(run(["512"], keys).returncode, 0)
            for name in ["pubkey.rsa", "seckey.rsa"]:
                os.symlink(os.path.join(keys, name), self.path(name))
            r = run([], self.dir, program=RSA_KEYEXPORT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertOpensslUses(self.dir)


# Hand-made keys: (what, n, e, d, p, q), p > q.
HAND_MADE = [
    ("inverse modulo phi", 3233, 17, 2753, 61, 53),
    ("inverse modulo lambda only", 143, 7, 43, 13, 11),
    ("root only at the last squaring", 47053, 19, 409, 223, 211),
    ("top bit of e set", 253, 131, 21, 23, 11),
]


class KeyExportHandMade(ToolTest):
    def test_valid_hand_made_keys_export_with_the_primes_in_order(self):
        from cryptography.hazmat.primitives import serialization
        for what, n, e, d, p, q in HAND_MADE:
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    write_files(dr, {"pubkey.rsa": f"e = {e:x}\nn = {n:x}\n",
                                     "seckey.rsa": f"d = {d:x}\nn = {n:x}\n"})
                    r = run([], dr, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    check = openssl(["pkey", "-in", "seckey.pem", "-check", "-noout"], dr)
                    self.assertEqual(check.returncode, 0, check.stderr)
                    with open(self.path("seckey.pem"), "rb") as f:
                        key = serialization.load_pem_private_key(f.read(), None)
                    got = key.private_numbers()
                    self.assertEqual((got.public_numbers.n, got.public_numbers.e, got.d),
                                     (n, e, d))
                    self.assertEqual((got.p, got.q), (p, q))
                    self.assertEqual((got.dmp1, got.dmq1), (d % (p - 1), d % (q - 1)))
                    self.assertEqual(got.iqmp * q % p, 1)
                    with open(self.path("seckey.pem.pub")) as f:
                        self.assertEqual(f.read(), openssh_line(e, n))


class KeyExportErrors(ToolTest):
    # Two distinct primes: p = 61, q = 53, n = 3233, e = 17, d = 2753.
    PUB = "e = 11\nn = ca1\n"
    SEC = "d = ac1\nn = ca1\n"

    def test_malformed_or_inconsistent_key_files_are_refused(self):
        not_a_key = "{}: not a key file (expected the lines \"{} = <hex>\" and \"n = <hex>\")"
        no_key = "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes"
        too_long = "{}: longer than the key file of a 16384-bit modulus"
        identity = ("seckey.rsa: with pubkey.rsa it makes a key whose encryption and decryption "
                    "change nothing (e = d = 1 modulo lcm(p - 1, q - 1))")
        # n = 3 * 5 * 7 * 11 = 1155 with e = 7, d = 103 (e d = 1 mod lcm = 60)
        three_primes = {"pubkey.rsa": "e = 7\nn = 483\n", "seckey.rsa": "d = 67\nn = 483\n"}
        # 3 * 11 * 17 splits as 33 * 17, and e d = 1 mod lcm(32, 16) as well.
        composite_factor = {"pubkey.rsa": "e = 7\nn = 231\n", "seckey.rsa": "d = 17\nn = 231\n"}
        rows = [
            ("no public file", {"seckey.rsa": self.SEC}, "pubkey.rsa: No such file or directory"),
            ("no secret file", {"pubkey.rsa": self.PUB}, "seckey.rsa: No such file or directory"),
            ("one line", {"pubkey.rsa": "e = 11\n", "seckey.rsa": self.SEC},
             not_a_key.format("pubkey.rsa", "e")),
            ("no final line feed", {"pubkey.rsa": self.PUB, "seckey.rsa": self.SEC[:-1]},
             not_a_key.format("seckey.rsa", "d")),
            ("a third line", {"pubkey.rsa": self.PUB + "x\n", "seckey.rsa": self.SEC},
             not_a_key.format("pubkey.rsa", "e")),
            ("uppercase hex", {"pubkey.rsa": self.PUB, "seckey.rsa": "d = AC1\nn = ca1\n"},
             not_a_key.format("seckey.rsa", "d")),
            ("leading zero", {"pubkey.rsa": "e = 011\nn = ca1\n", "seckey.rsa": self.SEC},
             not_a_key.format("pubkey.rsa", "e")),
            ("lines swapped", {"pubkey.rsa": "n = ca1\ne = 11\n", "seckey.rsa": self.SEC},
             not_a_key.format("pubkey.rsa", "e")),
            ("files swapped", {"pubkey.rsa": self.SEC, "seckey.rsa": self.PUB},
             not_a_key.format("pubkey.rsa", "e")),
            ("moduli differ", {"pubkey.rsa": self.PUB, "seckey.rsa": "d = ac1\nn = ca3\n"},
             "seckey.rsa: its modulus differs from pubkey.rsa's"),
            ("d no inverse", {"pubkey.rsa": self.PUB, "seckey.rsa": "d = ac3\nn = ca1\n"}, no_key),
            ("three primes", three_primes, no_key),
            ("a composite factor", composite_factor, no_key),
            ("FIFO at the public name", {"pubkey.rsa": FIFO, "seckey.rsa": self.SEC},
             "pubkey.rsa: not a regular file"),
            ("FIFO at the secret name", {"pubkey.rsa": self.PUB, "seckey.rsa": FIFO},
             "seckey.rsa: not a regular file"),
            ("directory at the secret name", {"pubkey.rsa": self.PUB, "seckey.rsa": DIRECTORY},
             "seckey.rsa: not a regular file"),
            ("link to a device at the public name",
             {"pubkey.rsa": LINK_TO_DEVICE, "seckey.rsa": self.SEC}, "pubkey.rsa: not a regular file"),
            ("a d of 20,000 digits", {"pubkey.rsa": self.PUB,
                                      "seckey.rsa": "d = " + "f" * 20000 + "\nn = ca1\n"},
             too_long.format("seckey.rsa")),
            ("a d longer than n", {"pubkey.rsa": self.PUB, "seckey.rsa": "d = 10d9\nn = ca1\n"},
             no_key),
            # lambda(3233) = 780: each of these leaves every message as it is.
            ("e = 1", {"pubkey.rsa": "e = 1\nn = ca1\n", "seckey.rsa": "d = 30d\nn = ca1\n"}, identity),
            ("d = 1", {"pubkey.rsa": "e = 30d\nn = ca1\n", "seckey.rsa": "d = 1\nn = ca1\n"}, identity),
            ("e = d = 1 mod lambda", {"pubkey.rsa": "e = 30d\nn = ca1\n",
                                      "seckey.rsa": "d = 30d\nn = ca1\n"}, identity),
            # 2 * 61, 7 * 43 = 1 mod 60.
            ("even n", {"pubkey.rsa": "e = 7\nn = 7a\n", "seckey.rsa": "d = 2b\nn = 7a\n"},
             "pubkey.rsa: its modulus is even"),
        ]
        for name, files, message in rows:
            with self.subTest(name):
                with self.fresh_dir() as d:
                    write_files(d, files)
                    write_files(d, {"seckey.pem": "old secret\n", "pubkey.pem": "old public\n",
                                    "seckey.pem.pub": "old ssh\n"})
                    before = snapshot(d)
                    r = run([], d, program=RSA_KEYEXPORT, timeout=10)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), message + "\n")
                    self.assertEqual(snapshot(d), before)

    def test_a_crafted_8192_bit_pair_is_refused_at_once(self):
        # Random n and d of full length, n prime to every base, so that no
        # gcd splits it: nothing but the check of 2^(e d - 1) mod n stops
        # factor recovery from trying all bases (over 20 s).  The time limit
        # guards against that, it is not a measurement.
        while True:
            n = secrets.randbits(8192) | (1 << 8191) | 1
            if math.gcd(n, math.factorial(200)) == 1:
                break
        d = secrets.randbits(8192) | (1 << 8191)
        write_files(self.dir, {"pubkey.rsa": f"e = 10001\nn = {n:x}\n",
                               "seckey.rsa": f"d = {d:x}\nn = {n:x}\n"})
        r = run([], self.dir, program=RSA_KEYEXPORT, timeout=10)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr.decode(),
                         "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes\n")

    def test_crafted_pairs_that_pass_the_cheap_check_are_refused_at_once(self):
        # Each passes 2^(e d - 1) = 1 (mod n), so that only the factor
        # search could tell, and took it 23 s to minutes over every base.
        # The time limit guards against that, it is not a measurement.
        def longest(n, e, m):
            """(n, e, d) with e d = 1 mod m and d as long as n allows: every power costs most."""
            d = pow(e, -1, m)
            return n, e, d + m * ((n - d) // m)
        prime = (1 << 11213) - 1  # a Mersenne prime
        square = (1 << 4423) - 1  # so is this; its square has 8846 bits
        rows = [  # 2 has order p modulo 2^p - 1
            ("2^16381 - 1, 16381 dividing e d - 1", *longest((1 << 16381) - 1, 65537, 16381)),
            ("2^8191 - 1, 8191 dividing e d - 1", *longest((1 << 8191) - 1, 65537, 8191)),
            ("a prime of 11213 bits, n - 1 dividing e d - 1", *longest(prime, 65537, prime - 1)),
            ("the square of a prime, e d = 1 mod lambda",
             *longest(square ** 2, 65537, square * (square - 1))),
        ]
        for what, n, e, d in rows:
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    self.assertEqual(pow(2, e * d - 1, n), 1)
                    write_files(dr, {"pubkey.rsa": f"e = {e:x}\nn = {n:x}\n",
                                     "seckey.rsa": f"d = {d:x}\nn = {n:x}\n"})
                    r = run([], dr, program=RSA_KEYEXPORT, timeout=10)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stderr.decode(), "seckey.rsa: with pubkey.rsa it does not make "
                                                        "an RSA key of two primes\n")
                    self.assertEqual(sorted(os.listdir(dr)), ["pubkey.rsa", "seckey.rsa"])

    def test_a_small_valid_key_exports(self):
        write_files(self.dir, {"pubkey.rsa": self.PUB, "seckey.rsa": self.SEC})
        r = run([], self.dir, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(open(self.path("pubkey.pem")).read().startswith("-----BEGIN PUBLIC KEY-----"))


def wait_until_stopped(process, timeout=60):
    """Waits until `process` has stopped itself (STOP_AFTER of the fixture)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"ended with {process.returncode} before it stopped")
        with open(f"/proc/{process.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.002)
    raise AssertionError("never stopped")


# Pairs made once, put in place where a test needs one.
_PAIRS = []


def made_pair(k):
    while len(_PAIRS) <= k:
        with tempfile.TemporaryDirectory() as d:
            assert run(["64"], d).returncode == 0
            _PAIRS.append(texts(d, ["pubkey.rsa", "seckey.rsa"]))
    return dict(_PAIRS[k])


def old_pair():
    return made_pair(0)


def put_old_pair(d, k=0):
    write_files(d, made_pair(k))
    os.chmod(os.path.join(d, "seckey.rsa"), 0o600)


PEM_FILES = ["pubkey.pem", "seckey.pem", "seckey.pem.pub"]


def exported_key(d):
    """(e, n) of the three exported files, which must all be of one key."""
    from cryptography.hazmat.primitives import serialization
    with open(os.path.join(d, "seckey.pem"), "rb") as f:
        numbers = serialization.load_pem_private_key(f.read(), None).private_numbers()
    e, n = numbers.public_numbers.e, numbers.public_numbers.n
    assert pow(pow(2, e, n), numbers.d, n) == 2
    with open(os.path.join(d, "pubkey.pem"), "rb") as f:
        public = serialization.load_pem_public_key(f.read()).public_numbers()
    assert (public.e, public.n) == (e, n), "pubkey.pem is of another key than seckey.pem"
    with open(os.path.join(d, "seckey.pem.pub")) as f:
        assert f.read() == openssh_line(e, n), "seckey.pem.pub is of another key than seckey.pem"
    return e, n


def texts(d, names):
    got = {}
    for name in names:
        try:
            with open(os.path.join(d, name)) as f:
                got[name] = f.read()
        except (FileNotFoundError, IsADirectoryError):
            got[name] = None
    return got


class CommitDeaths(ToolTest):
    """A run killed at each rename, link and fsync of its commit (the
    fixture's KILL_AFTER), then the next run of either tool: the set is
    whole again, the old one unless the new one was complete, and nothing
    else is left."""

    # Hundreds of short runs: in memory where there is a tmpfs, so that the
    # disk's syncs do not make up most of the time.
    scratch = "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else None

    VARIANTS = [{}, {"RENAME_NO_EXCHANGE": "1"}, {"RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1"},
                {"NO_TMPFILE": "1"}]

    def kill_points(self, variant, attempt):
        """Calls attempt(kill_switches, point, next_tool) at every step until
        a run is not killed.  The first two variants have each kill point
        followed by each tool, the others by the two in turn."""
        both = variant in self.VARIANTS[:2]
        turn = itertools.cycle([RSA_KEYGEN, RSA_KEYEXPORT])
        for kind in ["rename", "link", "fsync"]:
            for n in itertools.count(1):
                env = with_file_faults(KILL_AFTER=f"{kind}:{n}", **variant)
                tools = [RSA_KEYGEN, RSA_KEYEXPORT] if both else [next(turn)]
                if not all([attempt(env, f"{kind}:{n}", tool) for tool in tools]):
                    break
                self.assertLess(n, 30)

    def test_a_key_pair_killed_in_its_commit_is_made_whole_by_the_next_run_of_either_tool(self):
        mixed = 0
        for variant in self.VARIANTS:
            def attempt(env, point, next_tool):
                nonlocal mixed
                killed = False  # stays so when the subtest fails, which ends the series
                with self.subTest(**variant, kill=point, next=os.path.basename(next_tool)):
                    with self.fresh_dir() as d:
                        old = old_pair()
                        put_old_pair(d)
                        r = run(["64"], d, env=env)
                        if r.returncode == 0:
                            return False
                        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                        killed = True
                        left = texts(d, old)
                        if (left["pubkey.rsa"] == old["pubkey.rsa"]) != (left["seckey.rsa"] == old["seckey.rsa"]):
                            mixed += 1
                        r = run([], d, program=next_tool) if next_tool == RSA_KEYEXPORT else run(["64"], d)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        now = texts(d, old)
                        if next_tool == RSA_KEYEXPORT:
                            # The export changes no .rsa file: what it found is what recovery left.
                            self.assertTrue(now == old or (now["pubkey.rsa"] != old["pubkey.rsa"] and
                                                           now["seckey.rsa"] != old["seckey.rsa"]), now)
                            _, n = self.assertPairWorks(others=PEM_FILES)[1:]
                            self.assertEqual(exported_key(d)[1], n)
                        else:
                            self.assertPairWorks()
                return killed
            self.kill_points(variant, attempt)
        self.assertGreater(mixed, 0, "no kill left a mixed pair: the test proves nothing")

    def test_an_export_killed_in_its_commit_is_made_whole_by_the_next_run_of_either_tool(self):
        mixed = 0
        for variant in self.VARIANTS[:3]:
            def attempt(env, point, next_tool):
                nonlocal mixed
                killed = False  # stays so when the subtest fails, which ends the series
                with self.subTest(**variant, kill=point, next=os.path.basename(next_tool)):
                    with self.fresh_dir() as d:
                        put_old_pair(d)
                        self.assertEqual(run([], d, program=RSA_KEYEXPORT).returncode, 0)
                        old = texts(d, PEM_FILES)
                        put_old_pair(d, 1)
                        r = run([], d, env=env, program=RSA_KEYEXPORT)
                        if r.returncode == 0:
                            return False
                        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                        killed = True
                        left = texts(d, PEM_FILES)
                        if len({left[name] == old[name] for name in PEM_FILES}) > 1:
                            mixed += 1
                        r = run([], d, program=next_tool) if next_tool == RSA_KEYEXPORT else run(["64"], d)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        now = texts(d, PEM_FILES)
                        self.assertTrue(now == old or all(now[n] != old[n] for n in PEM_FILES), now)
                        self.assertPairWorks(others=PEM_FILES)
                        exported_key(d)
                return killed
            self.kill_points(variant, attempt)
        self.assertGreater(mixed, 0, "no kill left a mixed set: the test proves nothing")

    def test_fatal_signals_in_the_commit_wait_until_the_set_is_whole(self):
        # Stopped after the first file changed hands, signalled, continued:
        # the commit ends whole, then the signal ends the run as it would have.
        for variant in [{}, {"RENAME_NO_EXCHANGE": "1"}]:
            for program in [RSA_KEYGEN, RSA_KEYEXPORT]:
                for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
                    with self.subTest(**variant, program=os.path.basename(program), signal=sig.name):
                        with self.fresh_dir() as d:
                            old = old_pair()
                            put_old_pair(d)
                            args = ["64"] if program == RSA_KEYGEN else []
                            p = start(args, d, env=with_file_faults(STOP_AFTER="rename:1", **variant),
                                      program=program)
                            wait_until_stopped(p)
                            p.send_signal(sig)
                            p.send_signal(signal.SIGCONT)
                            out, err = p.communicate(timeout=60)
                            self.assertEqual(p.returncode, -sig, err)
                            self.assertEqual(out, b"")
                            if program == RSA_KEYGEN:
                                self.assertNotEqual(texts(d, old)["pubkey.rsa"], old["pubkey.rsa"])
                                self.assertPairWorks()
                            else:
                                self.assertPairWorks(others=PEM_FILES)
                                self.assertEqual(exported_key(d)[1], read_key(self.path("pubkey.rsa"), "e")[1])

    def test_fatal_signals_ignored_at_the_start_stay_ignored(self):
        # As under nohup; the signals come while the run is stopped in the
        # middle of its commit and at the fsync before it.
        sigs = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
        def ignore():
            for sig in sigs:
                signal.signal(sig, signal.SIG_IGN)
        for moment in ["fsync:1", "rename:1"]:
            for program in [RSA_KEYGEN, RSA_KEYEXPORT]:
                with self.subTest(moment=moment, program=os.path.basename(program)):
                    with self.fresh_dir() as d:
                        put_old_pair(d)
                        args = ["64"] if program == RSA_KEYGEN else []
                        p = subprocess.Popen([program] + args, cwd=d, preexec_fn=ignore,
                                             env=with_file_faults(STOP_AFTER=moment),
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
                        wait_until_stopped(p)
                        for sig in sigs:
                            p.send_signal(sig)
                        p.send_signal(signal.SIGCONT)
                        _, err = p.communicate(timeout=60)
                        self.assertEqual(p.returncode, 0, err)
                        self.assertPairWorks(others=PEM_FILES if program == RSA_KEYEXPORT else ())


class LockWait(ToolTest):
    """Another process holds the directory's lock, then lets it go."""

    def line_of(self, process, guard=30):
        """The next line `process` writes to standard error.  A run that
        waits without a word would hang the test: the guard fails it."""
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([process.stderr.fileno()], [], [], guard)
            self.assertTrue(ready, f"nothing more on standard error after {line!r}")
            byte = os.read(process.stderr.fileno(), 1)
            self.assertTrue(byte, f"standard error ended after {line!r}")
            line += byte
        return line.decode().rstrip("\n")

    def test_a_run_says_it_waits_for_the_lock_and_goes_on_once_it_is_free(self):
        waiting = f'waiting for the lock on "{os.path.realpath(self.dir)}"'
        put_old_pair(self.dir)
        exported = KeyExport.EXPORTED + [fingerprint(*read_key(self.path("pubkey.rsa"), "e"))]
        for program, expected in [(RSA_KEYEXPORT, [waiting] + exported),
                                  (RSA_KEYGEN, ["Got one prime.", "Got second prime.", waiting] + CLOSING)]:
            with self.subTest(program=os.path.basename(program)):
                put_old_pair(self.dir)
                holder = os.open(self.dir, os.O_RDONLY)
                try:
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    p = start(["64"] if program == RSA_KEYGEN else [], self.dir, program=program)
                    seen = []
                    while not seen or seen[-1] != waiting:
                        seen.append(self.line_of(p))
                    self.assertEqual(texts(self.dir, old_pair()), old_pair())
                finally:
                    os.close(holder)
                out = p.stdout.read()
                err = b"".join(iter(lambda: os.read(p.stderr.fileno(), 4096), b""))
                self.assertEqual(p.wait(timeout=60), 0, err)
                self.assertEqual(out, b"")
                self.assertEqual(seen + err.decode().split("\n")[:-1], expected)


class FileModes(ToolTest):
    def test_secret_files_are_owner_only_and_the_rest_take_the_umask(self):
        for mask in [0o022, 0o077, 0o277, 0o777, 0o000]:
            with self.subTest(umask=oct(mask)):
                with self.fresh_dir() as d:
                    umask = lambda m=mask: os.umask(m)
                    r = run(["64"], d, preexec=umask)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    modes = {n: stat.S_IMODE(os.stat(self.path(n)).st_mode) for n in self.entries()}
                    self.assertEqual(modes, {"seckey.rsa": 0o600, "pubkey.rsa": 0o666 & ~mask})
                    # Readable again for the export and the checks, as its owner would make it.
                    os.chmod(self.path("pubkey.rsa"), 0o644)
                    r = run([], d, preexec=umask, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    modes = {n: stat.S_IMODE(os.stat(self.path(n)).st_mode) for n in PEM_FILES}
                    self.assertEqual(modes, {"seckey.pem": 0o600, "pubkey.pem": 0o666 & ~mask,
                                             "seckey.pem.pub": 0o666 & ~mask})
                    for n in ["pubkey.pem", "seckey.pem.pub"]:
                        os.chmod(self.path(n), 0o644)
                    self.assertPairWorks(others=PEM_FILES)
                    exported_key(d)


class Unprivileged(ToolTest):
    """What only an ordinary user meets; as root (CI) this suite runs through
    tests/e2e/as_user."""

    def setUp(self):
        if os.geteuid() == 0:
            self.skipTest("root passes every permission check")
        super().setUp()

    def test_a_directory_it_may_not_read_or_write_leaves_the_old_pair(self):
        rows = [  # mode of the directory, program, message
            (0o300, RSA_KEYGEN, "seckey.rsa: Permission denied"),  # no lock without reading it
            (0o300, RSA_KEYEXPORT, "pubkey.rsa: Permission denied"),
            (0o500, RSA_KEYGEN, "seckey.rsa: Permission denied"),  # no file can be made
        ]
        for mode, program, message in rows:
            with self.subTest(mode=oct(mode), program=os.path.basename(program)):
                with self.fresh_dir() as d:
                    put_old_pair(d)
                    os.chmod(d, mode)
                    r = run(["64"] if program == RSA_KEYGEN else [], d, program=program)
                    os.chmod(d, 0o700)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stderr.decode().split("\n")[-2:], [message, ""])
                    self.assertEqual(texts(d, old_pair()), old_pair())
                    self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_an_anonymous_file_that_cannot_be_linked_leaves_the_old_pair(self):
        # Without /proc, linkat(AT_EMPTY_PATH) is the only way, which older
        # kernels refuse to a user without CAP_DAC_READ_SEARCH; the test asks
        # this kernel which it does.
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(self.dir, os.O_TMPFILE | os.O_WRONLY, 0o600)
        try:
            allowed = libc.linkat(fd, b"", -100, self.path("probe").encode(), 0x1000) == 0
        finally:
            os.close(fd)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path("probe"))
        put_old_pair(self.dir)
        r = run(["64"], self.dir, env=with_file_faults(PROC_LINK_FAIL="1"))
        if allowed:
            self.assertKeyWorks(r)
        else:
            self.assertFailsCleanly(r, "seckey.rsa: No such file or directory")
            self.assertEqual(texts(self.dir, old_pair()), old_pair())
            self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_a_live_pid_of_another_user_does_not_keep_a_temporary_its_lock_does(self):
        # kill(1, 0) answers EPERM here, which once counted as alive; only
        # the lock that a live run holds on its temporary counts now.
        stale, held = self.path("seckey.rsa.tmp.1.0"), self.path("pubkey.rsa.tmp.1.0")
        for name in [stale, held]:
            with open(name, "w") as f:
                f.write("left\n")
        holder = os.open(held, os.O_RDONLY)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX)
            self.assertKeyWorks(run(["64"], self.dir), others=["pubkey.rsa.tmp.1.0"])
        finally:
            os.close(holder)
class ToolOptions(ToolTest):
    """--help, --version and the usage errors of rsa-keyexport and jitter-sample."""
    TOOLS = [("rsa-keyexport", RSA_KEYEXPORT,
              ["--encrypt", "--passphrase-file FILE", "--passphrase-fd N", "--comment TEXT",
               "--help", "--version"]),
             ("jitter-sample", JITTER_SAMPLE, ["--period US", "--ticks", "--help", "--version"])]

    def test_help_and_version_go_to_standard_output_with_status_0(self):
        for name, program, documented in self.TOOLS:
            for args in [["--help"], ["-h"], ["--version"], ["-V"]]:
                with self.subTest(tool=name, args=args):
                    r = run(args, self.dir, program=program, argv0=name)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, b"")
                    out = r.stdout.decode()
                    if args[0] in ("--version", "-V"):
                        self.assertEqual(out, f"{name} (rsa-keygen) {RSA_KEYGEN_VERSION}\n")
                    else:
                        self.assertTrue(out.startswith(f"Usage: {name} "), out)
                        for option in documented:
                            self.assertIn(option, out)
                    self.assertEqual(self.entries(), [])

    def test_wrong_options_and_stray_arguments_give_the_usage_and_255(self):
        rows = [
            (RSA_KEYEXPORT, ["seckey.rsa"], 'rsa-keyexport: unexpected argument "seckey.rsa"'),
            (RSA_KEYEXPORT, ["--bogus"], "unrecognized option '--bogus'"),
            (RSA_KEYEXPORT, ["--passphrase-fd"], "option '--passphrase-fd' requires an argument"),
            (RSA_KEYEXPORT, ["--passphrase-fd", "3x"],
             'rsa-keyexport: --passphrase-fd takes a descriptor number, not "3x"'),
            (RSA_KEYEXPORT, ["--comment"], "option '--comment' requires an argument"),
            (RSA_KEYEXPORT, ["-C", "two\nlines"], "rsa-keyexport: a comment cannot hold a line break"),
            (RSA_KEYEXPORT, ["--encrypt", "--passphrase-file", "pass"],
             "rsa-keyexport: give only one of --encrypt, --passphrase-file and --passphrase-fd"),
            (JITTER_SAMPLE, ["--period"], "option '--period' requires an argument"),
            (JITTER_SAMPLE, ["100", "--period"], None),
            (JITTER_SAMPLE, ["5", "--help"], None),
            (JITTER_SAMPLE, ["-x", "5"], "invalid option -- 'x'"),
        ]
        for program, args, message in rows:
            with self.subTest(args=args):
                with self.fresh_dir() as d:
                    run(["512"], d)
                    before = snapshot(d)
                    r = run(args, d, program=program)
                    self.assertEqual(r.returncode, 255, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    err = r.stderr.decode()
                    if message:
                        self.assertIn(message + "\n", err)
                    self.assertRegex(err, r"(^|\n)Usage: \S+ \[--")
                    self.assertEqual(snapshot(d), before)

    def test_a_comment_ends_the_openssh_line_and_the_fingerprint_is_ssh_keygens(self):
        for comment in ["", "alice@example.org", "two words  and\ttab"]:
            with self.subTest(comment=comment):
                with self.fresh_dir() as d:
                    self.assertEqual(run(["1024", "65537"], d).returncode, 0)
                    r = run(["--comment", comment] if comment else [], d, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    e, n = read_key(self.path("pubkey.rsa"), "e")
                    with open(self.path("seckey.pem.pub")) as f:
                        self.assertEqual(f.read(), openssh_line(e, n, comment))
                    last = r.stderr.decode().split("\n")[-2]
                    self.assertEqual(last, fingerprint(e, n, comment))
                    if shutil.which("ssh-keygen"):
                        listed = subprocess.run(["ssh-keygen", "-l", "-f", "seckey.pem.pub"], cwd=d,
                                                capture_output=True, timeout=60)
                        self.assertEqual(listed.returncode, 0, listed.stderr)
                        self.assertEqual(listed.stdout.decode(), last + "\n")


PASSPHRASE = "correct horse battery staple"


class KeyExportPassphrase(ToolTest):
    """An encrypted seckey.pem, its passphrase from a file, a descriptor or the terminal."""

    def make_pair(self, d, bits=1024):
        r = run([str(bits), "65537"], d)
        self.assertEqual(r.returncode, 0, r.stderr)

    def assertEncryptedFor(self, d, passphrase):
        """seckey.pem is PBES2 (PBKDF2-HMAC-SHA256, 2048 iterations, AES-256-CBC)
        and opens with `passphrase` alone, as the key of the .rsa files."""
        with open(os.path.join(d, "seckey.pem"), "rb") as f:
            pem = f.read()
        self.assertTrue(pem.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----\n"), pem[:40])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)
        parsed = openssl(["asn1parse", "-in", "seckey.pem"], d).stdout.decode()
        objects = re.findall(r"OBJECT\s+:(\S+)", parsed)
        self.assertEqual(objects, ["PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"])
        self.assertRegex(parsed, r"OCTET STRING\s+\[HEX DUMP\]:[0-9A-F]{16}\n.*INTEGER\s+:0800\n")
        with open(os.path.join(d, "pass.right"), "w") as f:
            f.write(passphrase + "\n")
        # Wrong in its last byte: OpenSSL's tools read no more than 1023 bytes.
        wrong = passphrase[:-1] + ("y" if passphrase.endswith("x") else "x")
        with open(os.path.join(d, "pass.wrong"), "w") as f:
            f.write(wrong + "\n")
        good = openssl(["pkey", "-in", "seckey.pem", "-passin", "file:pass.right", "-check", "-noout"], d)
        self.assertEqual(good.returncode, 0, good.stderr)
        bad = openssl(["pkey", "-in", "seckey.pem", "-passin", "file:pass.wrong", "-noout"], d)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn(b"bad decrypt", bad.stderr)
        none = openssl(["pkey", "-in", "seckey.pem", "-passin", "pass:", "-noout"], d)
        self.assertNotEqual(none.returncode, 0)

        from cryptography.hazmat.primitives import serialization
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        dd, _ = read_key(os.path.join(d, "seckey.rsa"), "d")
        key = serialization.load_pem_private_key(pem, passphrase.encode())
        numbers = key.private_numbers()
        self.assertEqual((numbers.public_numbers.n, numbers.public_numbers.e, numbers.d), (n, e, dd))
        with self.assertRaises(ValueError):
            serialization.load_pem_private_key(pem, wrong.encode())
        with self.assertRaises(TypeError):
            serialization.load_pem_private_key(pem, None)

        if shutil.which("ssh-keygen"):
            derived = subprocess.run(["ssh-keygen", "-y", "-P", passphrase, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(derived.returncode, 0, derived.stderr)
            with open(os.path.join(d, "seckey.pem.pub")) as f:
                self.assertEqual(derived.stdout.decode(), f.read())
            refused = subprocess.run(["ssh-keygen", "-y", "-P", wrong, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn(b"incorrect passphrase", refused.stderr)

    def assertExported(self, r, d):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        self.assertEqual(r.stderr.decode().split("\n")[-5:],
                         KeyExport.EXPORTED + [fingerprint(e, n), ""])

    def test_a_passphrase_file_gives_its_first_line(self):
        # The longest passphrase OpenSSL's own -passin reads back is 1023 bytes.
        for text, passphrase in [(PASSPHRASE + "\nsecond line\n", PASSPHRASE),
                                 (PASSPHRASE, PASSPHRASE),
                                 (" spaces around \n", " spaces around "),
                                 ("p" * 1023 + "\n", "p" * 1023)]:
            with self.subTest(passphrase=passphrase[:40]):
                with self.fresh_dir() as d:
                    self.make_pair(d)
                    with open(self.path("the passphrase"), "w") as f:
                        f.write(text)
                    r = run(["--passphrase-file", "the passphrase"], d, program=RSA_KEYEXPORT)
                    self.assertExported(r, d)
                    self.assertEncryptedFor(d, passphrase)

    def test_a_passphrase_descriptor_gives_its_first_line_and_leaves_the_rest(self):
        self.make_pair(self.dir, 2048)
        read_end, write_end = os.pipe()
        os.write(write_end, (PASSPHRASE + "\nfor the next reader\n").encode())
        os.close(write_end)
        try:
            r = subprocess.run([RSA_KEYEXPORT, "--passphrase-fd", str(read_end)], cwd=self.dir,
                               pass_fds=[read_end], capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            rest = os.read(read_end, 100)
        finally:
            os.close(read_end)
        self.assertExported(r, self.dir)
        self.assertEqual(rest, b"for the next reader\n")
        self.assertEncryptedFor(self.dir, PASSPHRASE)

    def test_an_unusable_passphrase_is_refused_and_nothing_written(self):
        empty = "{}: an empty passphrase protects nothing; without a passphrase option " \
                "seckey.pem is written unencrypted"
        rows = [
            ("empty file", ["--passphrase-file", "pass"], "", empty.format("pass")),
            ("empty first line", ["--passphrase-file", "pass"], "\nsecond\n", empty.format("pass")),
            ("too long", ["--passphrase-file", "pass"], "p" * 1024 + "\n",
             "pass: the passphrase is longer than 1023 bytes"),
            ("missing file", ["--passphrase-file", "nowhere"], None,
             "nowhere: No such file or directory"),
            ("closed descriptor", ["--passphrase-fd", "97"], None,
             "passphrase descriptor 97: Bad file descriptor"),
            ("descriptor at its end", ["--passphrase-fd", "0"], None,
             empty.format("passphrase descriptor 0")),
            ("no terminal", ["--encrypt"], None,
             "rsa-keyexport: no terminal to ask for the passphrase (No such device or address); "
             "give it with --passphrase-file or --passphrase-fd"),
        ]
        for what, args, text, message in rows:
            with self.subTest(what):
                with self.fresh_dir() as d:
                    self.make_pair(d, 512)
                    if text is not None:
                        write_files(d, {"pass": text})
                    before = snapshot(d)
                    # A session of its own: no controlling terminal to fall back on.
                    r = subprocess.run([RSA_KEYEXPORT] + args, cwd=d, capture_output=True,
                                       timeout=60, stdin=subprocess.DEVNULL, start_new_session=True)
                    self.assertEqual(r.returncode, 255, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), message + "\n")
                    self.assertEqual(snapshot(d), before)

    def at_terminal(self, d, answers):
        """Runs rsa-keyexport --encrypt on a pseudo-terminal of its own, typing
        each answer after a prompt; returns (status, what the terminal showed,
        whether echo was back on at the end)."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(d)
                os.execv(RSA_KEYEXPORT, [RSA_KEYEXPORT, "--encrypt"])
            finally:
                os._exit(127)
        shown = b""
        pending = list(answers)
        prompts = (b'Enter passphrase for "seckey.pem": ', b"Enter the same passphrase again: ")
        try:
            while True:
                ready, _, _ = select.select([master], [], [], 60)
                if not ready:
                    self.fail(f"no prompt within a minute; the terminal showed {shown!r}")
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the child has closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
                asked = sum(shown.count(p) for p in prompts)
                if pending and asked > len(answers) - len(pending) and shown.endswith(b": "):
                    os.write(master, pending.pop(0).encode() + b"\n")
            echo_back = bool(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            deadline = time.monotonic() + 10
            while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)  # a failing test must not hang
                    ended = os.waitpid(pid, 0)
                    break
                time.sleep(0.01)
            status = ended[1]
            os.close(master)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace"), echo_back

    def test_the_terminal_is_asked_twice_without_echo(self):
        self.make_pair(self.dir)
        status, shown, echo_back = self.at_terminal(self.dir, [PASSPHRASE, PASSPHRASE])
        self.assertEqual(status, 0, shown)
        self.assertIn('Enter passphrase for "seckey.pem": \r\n', shown)
        self.assertIn("Enter the same passphrase again: \r\n", shown)
        self.assertNotIn(PASSPHRASE, shown)
        self.assertIn('written secret key to "seckey.pem"', shown)
        self.assertTrue(echo_back)
        self.assertEncryptedFor(self.dir, PASSPHRASE)

    def test_answers_that_differ_or_are_empty_are_refused_at_the_terminal(self):
        # Ctrl-C at the prompt ends the run by SIGINT, with echo given back.
        for what, answers, status_expected, message in [
                ("differ", [PASSPHRASE, PASSPHRASE + "!"], 255,
                 "rsa-keyexport: the two passphrases differ; nothing was written"),
                ("empty", [""], 255, "rsa-keyexport: an empty passphrase protects nothing; "
                                     "without a passphrase option seckey.pem is written unencrypted"),
                ("interrupted", [PASSPHRASE[:5] + "\x03"], -signal.SIGINT, None)]:
            with self.subTest(what):
                with self.fresh_dir() as d:
                    self.make_pair(d, 512)
                    before = snapshot(d)
                    status, shown, echo_back = self.at_terminal(d, answers)
                    self.assertEqual(status, status_expected, shown)
                    if message:
                        self.assertTrue(shown.endswith(message + "\r\n"), shown)
                    self.assertNotIn(PASSPHRASE[:5], shown)
                    self.assertTrue(echo_back)
                    self.assertEqual(snapshot(d), before)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool_or_skip(test, *names):
    found = [shutil.which(n) or shutil.which(n, path="/usr/sbin:/usr/local/sbin") for n in names]
    missing = [n for n, f in zip(names, found) if not f]
    if missing:
        test.skipTest("not installed: " + ", ".join(missing))
    return found


@contextlib.contextmanager
def server(test, args, port, log):
    """Runs a server until the block ends, once it accepts on 127.0.0.1:port."""
    with open(log, "wb") as out:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        deadline = time.monotonic() + 15
        while True:
            if proc.poll() is not None:
                with open(log) as f:
                    test.fail(f"{args[0]} ended with {proc.returncode}: {f.read()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    test.fail(f"{args[0]} does not accept on port {port}")
                time.sleep(0.05)
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class RealClients(ToolTest):
    """Exported keys in use by OpenSSH and by TLS, each against a private
    server on loopback that the test starts and stops itself."""
    KEYS = [(2048, 65537), (2048, None)]

    def make_key(self, d, bits, e):
        r = run([str(bits)] + ([str(e)] if e else []), d)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run([], d, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def client(self, args, cwd, stdin=None):
        return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True, timeout=60)

    @contextlib.contextmanager
    def private_sshd(self, d):
        """A private sshd on loopback taking seckey.pem.pub as its only
        authorized key; yields the port and a function that logs in."""
        sshd, ssh, ssh_keygen = tool_or_skip(self, "sshd", "ssh", "ssh-keygen")
        user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation
        self.assertEqual(self.client([ssh_keygen, "-q", "-t", "ed25519", "-N", "",
                                      "-f", "host_key"], d).returncode, 0)
        shutil.copy(os.path.join(d, "seckey.pem.pub"), os.path.join(d, "authorized_keys"))
        port = free_port()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{port}\n"
                    f"HostKey {os.path.join(d, 'host_key')}\n"
                    f"AuthorizedKeysFile {os.path.join(d, 'authorized_keys')}\n"
                    f"PidFile none\n"
                    "StrictModes no\nUsePAM no\n"
                    "AuthenticationMethods publickey\nPubkeyAuthentication yes\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n")

        def login(options=("-o", "BatchMode=yes"), env=None):
            return subprocess.run(
                [ssh, "-F", "none", "-i", "seckey.pem", "-o", "IdentitiesOnly=yes", *options,
                 "-o", "StrictHostKeyChecking=no",
                 "-o", f"UserKnownHostsFile={os.path.join(d, 'known_hosts')}",
                 "-o", "ConnectTimeout=10", "-p", str(port), f"{user}@127.0.0.1", "echo ok"],
                cwd=d, env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

        with server(self, [sshd, "-D", "-e", "-f", os.path.join(d, "sshd_config")], port,
                    os.path.join(d, "sshd.log")):
            yield login

    def sshd_log(self, d):
        with open(os.path.join(d, "sshd.log")) as f:
            return f.read()

    def test_ssh_login_and_ssh_keygen_signatures(self):
        ssh_keygen, = tool_or_skip(self, "ssh-keygen")
        for bits, e in self.KEYS:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    self.make_key(d, bits, e)
                    with self.private_sshd(d) as login:
                        logged_in = login()
                    self.assertEqual(logged_in.returncode, 0,
                                     logged_in.stderr.decode() + self.sshd_log(d))
                    self.assertEqual(logged_in.stdout, b"ok\n")

                    with open(self.path("message"), "wb") as f:
                        f.write(secrets.token_bytes(64))
                    sign = self.client([ssh_keygen, "-Y", "sign", "-f", "seckey.pem", "-n", "file",
                                        "message"], d)
                    self.assertEqual(sign.returncode, 0, sign.stderr)
                    with open(self.path("seckey.pem.pub")) as f:
                        signer = f.read()
                    with open(self.path("allowed_signers"), "w") as f:
                        f.write("signer@example " + signer)
                    with open(self.path("message"), "rb") as f:
                        message = f.read()
                    verify = [ssh_keygen, "-Y", "verify", "-f", "allowed_signers",
                              "-I", "signer@example", "-n", "file", "-s", "message.sig"]
                    good = self.client(verify, d, message)
                    self.assertEqual(good.returncode, 0, good.stderr)
                    bad = self.client(verify, d, message + b"x")
                    self.assertNotEqual(bad.returncode, 0)

    def test_an_encrypted_key_logs_in_with_its_passphrase_only(self):
        """ssh asks for the passphrase (here through SSH_ASKPASS, as a desktop
        would) and logs in with the right one only."""
        with self.fresh_dir() as d:
            r = run(["2048", "65537"], d)
            self.assertEqual(r.returncode, 0, r.stderr)
            write_files(d, {"pass": PASSPHRASE + "\n"})
            r = run(["--passphrase-file", "pass", "--comment", "encrypted@test"], d,
                    program=RSA_KEYEXPORT)
            self.assertEqual(r.returncode, 0, r.stderr)
            askpass = self.path("askpass")
            with open(askpass, "w") as f:
                f.write('#!/bin/sh\necho asked >> "$0.log"\ncat "$(dirname "$0")/answer"\n')
            os.chmod(askpass, 0o700)
            env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
            options = ("-o", "NumberOfPasswordPrompts=1", "-o", "PreferredAuthentications=publickey")
            with self.private_sshd(d) as login:
                write_files(d, {"answer": PASSPHRASE + "x\n"})
                refused = login(options, env)
                write_files(d, {"answer": PASSPHRASE + "\n"})
                logged_in = login(options, env)
                without = login()  # BatchMode: no passphrase, no login
            log = self.sshd_log(d)
            self.assertNotEqual(refused.returncode, 0, refused.stdout)
            self.assertIn(b"Permission denied", refused.stderr)
            self.assertEqual(logged_in.returncode, 0, logged_in.stderr.decode() + log)
            self.assertEqual(logged_in.stdout, b"ok\n")
            self.assertNotEqual(without.returncode, 0)
            with open(askpass + ".log") as f:
                self.assertEqual(f.read(), "asked\n" * 2)

    def test_tls_with_a_self_signed_certificate(self):
        openssl_bin, = tool_or_skip(self, "openssl")
        curl = shutil.which("curl")
        for bits, e in self.KEYS:
            for version in ["1.2", "1.3"]:
                with self.subTest(bits=bits, e=e, tls=version):
                    with self.fresh_dir() as d:
                        self.make_key(d, bits, e)
                        cert = openssl(["req", "-x509", "-key", "seckey.pem", "-subj", "/CN=localhost",
                                        "-addext", "subjectAltName=DNS:localhost", "-days", "1",
                                        "-sha256", "-out", "cert.pem"], d)
                        self.assertEqual(cert.returncode, 0, cert.stderr)
                        port = free_port()
                        flag = "-tls1_" + version[-1]
                        with server(self, [openssl_bin, "s_server", "-accept", f"127.0.0.1:{port}",
                                           "-cert", self.path("cert.pem"),
                                           "-key", self.path("seckey.pem"), flag, "-www"],
                                    port, self.path("s_server.log")):
                            if curl:
                                page = self.client(
                                    [curl, "-sS", "--max-time", "20", "--cacert", "cert.pem",
                                     f"--tlsv{version}", "--tls-max", version,
                                     "--resolve", f"localhost:{port}:127.0.0.1",
                                     f"https://localhost:{port}/"], d)
                            else:
                                page = self.client(
                                    [openssl_bin, "s_client", "-connect", f"127.0.0.1:{port}",
                                     "-servername", "localhost", "-CAfile", "cert.pem",
                                     "-verify_return_error", "-quiet", flag], d,
                                    b"GET / HTTP/1.0\r\n\r\n")
                        self.assertEqual(page.returncode, 0, page.stderr)
                        text = page.stdout.decode(errors="replace")
                        self.assertIn(f"Protocol  : TLSv{version}", text)


class TimerSilence(ToolTest):
    """The limit on a silent timer, with the fixture stretching the ticks."""

    @staticmethod
    def ticks_apart(us):
        return preloading(TIMER_FAULTS, TIMER_FAULT="slow", TIMER_PERIOD_US=str(us))

    def test_ticks_that_come_are_never_silence_however_long_the_byte_takes(self):
        # A fixed period, so no search: the start tick at once, then eight
        # ticks 0.6 s apart, 4.8 s in all with no gap of a second.
        r = run(["--period", "40", "1"], self.dir, env=self.ticks_apart(600_000),
                program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 1)

    def test_a_gap_of_one_and_a_half_seconds_is_silence(self):
        for program, args in [(JITTER_SAMPLE, ["--period", "40", "1"]), (RSA_KEYGEN, ["64"])]:
            with self.subTest(program=os.path.basename(program)):
                with self.fresh_dir() as d:
                    r = run(args, d, env=self.ticks_apart(1_500_000), program=program, timeout=30)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), "get_random(): no timer tick for a second\n")
                    self.assertEqual(self.entries(), [])


def most_common_value_entropy(ones, n):
    """The upper 99% bound of the commoner bit's probability, as bits."""
    p = max(ones, n - ones) / n
    upper = min(1.0, p + 2.576 * math.sqrt(p * (1 - p) / (n - 1)))
    return -math.log2(upper) if upper < 1 else 0.0


class JitterSampleReport(ToolTest):
    TAKEN = r"ticks that found no turn: ([0-9]+) of ([0-9]+)\n"
    MCV = r"min-entropy \(most common value\): ([01]\.[0-9]{4}) bits per tick over ([0-9]+) ticks\n"

    def test_the_most_common_value_figure_is_that_of_the_bytes_written(self):
        # Four bytes tell n - 1 from n in the bound; 3000 its factor.
        for count in [4, 3000]:
            with self.subTest(count=count):
                r = run([str(count)], self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout), count)
                m = re.search(self.MCV, r.stderr.decode())
                self.assertTrue(m, r.stderr)
                ones = sum(bin(b).count("1") for b in r.stdout)
                self.assertEqual(int(m.group(2)), 8 * count)
                self.assertAlmostEqual(float(m.group(1)), most_common_value_entropy(ones, 8 * count),
                                       delta=0.00006)

    def test_the_tick_total_counts_the_ticks_that_found_no_turn(self):
        # Every tick doubled: each byte has its eight ticks with a bit and
        # eight that find no turn (the start tick's twin and those of the
        # first seven bits; the eighth bit's twin comes after the byte).
        r = run(["--period", "200", "100"], self.dir, env=with_fault("double"), program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 100)
        report = r.stderr.decode()
        empty, total = map(int, re.search(self.TAKEN, report).groups())
        self.assertGreaterEqual(empty, 800)
        self.assertEqual(total - empty, 800, report)
        self.assertEqual(re.search(self.MCV, report).group(2), "800")


def openssl_prime(bits):
    r = openssl(["prime", "-generate", "-bits", str(bits), "-hex"], None)
    assert r.returncode == 0, r.stderr
    return int(r.stdout, 16)


class KeyExportWarning(ToolTest):
    """The exponent warning, on hand-made keys at the edge of what OpenSSL takes."""
    WARNING = ("rsa-keyexport: OpenSSL refuses public-key operations when n has more than 3072 bits "
               "and e more than 64; this key is exported all the same. "
               "65537 as the exponent gives a key that OpenSSL can use at any size.\n")

    def hand_made(self, bits, e_bits):
        """Files of a key with an n of `bits` bits and an e of `e_bits` bits."""
        while True:
            p, q = openssl_prime(bits - bits // 2), openssl_prime(bits // 2)
            n, phi = p * q, (p - 1) * (q - 1)
            if p != q and n.bit_length() == bits:
                break
        while True:
            e = secrets.randbits(e_bits) | 1 << (e_bits - 1) | 1
            if math.gcd(e, phi) == 1:
                break
        write_files(self.dir, {"pubkey.rsa": f"e = {e:x}\nn = {n:x}\n",
                               "seckey.rsa": f"d = {pow(e, -1, phi):x}\nn = {n:x}\n"})

    def test_the_warning_comes_where_openssl_starts_refusing(self):
        rows = [(3072, 3070, False),  # a drawn exponent at 3072 bits works
                (3073, 64, False),
                (3073, 65, True)]
        for bits, e_bits, warned in rows:
            with self.subTest(bits=bits, e_bits=e_bits):
                with self.fresh_dir():
                    self.hand_made(bits, e_bits)
                    r = run([], self.dir, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr.decode().startswith(self.WARNING), warned, r.stderr)
                    self.assertEqual(r.stderr.decode().count("OpenSSL refuses"), int(warned))
                    # and OpenSSL itself draws the line there
                    ct = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", "pubkey.pem"], self.dir,
                                 b"message")
                    self.assertEqual(ct.returncode != 0, warned, ct.stderr)


def freed_blocks(log):
    """What tests/fixtures/secret_watch.c logged: each block an 8-byte length, then its bytes."""
    blocks, at = [], 0
    while at < len(log):
        size, = struct.unpack_from("<Q", log, at)
        blocks.append(log[at + 8:at + 8 + size])
        at += 8 + size
    return blocks


def factors(n, e, d):
    """p > q from n, e and d: a square root of 1 other than +-1 splits n."""
    k = d * e - 1
    t = (k & -k).bit_length() - 1
    for g in range(2, 1000):
        y = pow(g, k >> t, n)
        for _ in range(t):
            x = y * y % n
            if x == 1 and y not in (1, n - 1):
                p = math.gcd(y - 1, n)
                return max(p, n // p), min(p, n // p)
            y = x
    raise AssertionError("n does not split")


def as_limbs(x):
    """x as GMP's limbs, and OpenSSL's words, hold it on a 64-bit little-endian machine."""
    return x.to_bytes((x.bit_length() + 63) // 64 * 8, "little")


def as_big_endian(x):
    return x.to_bytes((x.bit_length() + 7) // 8, "big")


class SecretsInMemory(ToolTest):
    """What the tools keep to themselves, seen from inside them by the
    preloaded secret_watch fixture: the process state at exit, and every
    block of memory given back to the allocator."""

    def setUp(self):
        if not SECRET_WATCH:
            self.skipTest("the sanitizer runtime owns free(): normal build only")
        super().setUp()
        self._logs = tempfile.TemporaryDirectory()
        self.report = os.path.join(self._logs.name, "report")

    def tearDown(self):
        self._logs.cleanup()
        super().tearDown()

    def watched(self, args, program=RSA_KEYGEN, preexec=None):
        """Runs the tool with every block it frees logged into a pipe, which
        no file size limit of the tool's applies to; the blocks are kept in
        self.freed."""
        into, out = os.pipe()
        log = []
        def drain():
            while chunk := os.read(into, 1 << 16):
                log.append(chunk)
        reader = threading.Thread(target=drain)
        reader.start()
        try:
            r = subprocess.run([program] + args, cwd=self.dir, preexec_fn=preexec, pass_fds=(out,),
                               env=preloading(SECRET_WATCH, FREED_LOG=f"/dev/fd/{out}"),
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        finally:
            os.close(out)
            reader.join()
            os.close(into)
        self.freed = freed_blocks(b"".join(log))
        return r

    def assertNoneFreedHolds(self, needles):
        self.assertGreater(len(self.freed), 10, "the fixture saw nothing: the test proves nothing")
        for what, needle in needles.items():
            holding = [len(b) for b in self.freed if needle in b]
            self.assertEqual(holding, [], f"freed blocks (their sizes) holding {what}")

    def hand_made(self, bits, e=65537):
        """Key files of a key with primes of `bits` bits, and its numbers as needles."""
        while True:
            p, q = openssl_prime(bits), openssl_prime(bits)
            phi = (p - 1) * (q - 1)
            if p != q and (e is None or math.gcd(e, phi) == 1):
                break
        p, q, n = max(p, q), min(p, q), p * q
        while e is None or math.gcd(e, phi) != 1:  # None: about as long as n, as drawn
            e = secrets.randbits(2 * bits - 2) | 1
        d = pow(e, -1, phi)
        write_files(self.dir, {"pubkey.rsa": f"e = {e:x}\nn = {n:x}\n",
                               "seckey.rsa": f"d = {d:x}\nn = {n:x}\n"})
        needles = {}
        for name, x in [("d", d), ("p", p), ("q", q), ("d mod (p - 1)", d % (p - 1)),
                        ("d mod (q - 1)", d % (q - 1)), ("q^-1 mod p", pow(q, -1, p))]:
            needles[name] = as_limbs(x)
            needles[name + " big-endian"] = as_big_endian(x)
        return needles

    def test_both_tools_run_undumpable_with_no_core_size_limit(self):
        # Each is asked while it commits, held there by slowed renames, with
        # cores allowed where it started.
        def allow_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        env = preloading(SECRET_WATCH + " " + FILE_FAULTS, SECRETS_REPORT=self.report,
                         RENAME_DELAY_MS="300")
        # The export reads the pair the first row leaves.
        for program, args, first in [(RSA_KEYGEN, ["64"], "seckey.rsa"),
                                     (RSA_KEYEXPORT, [], "seckey.pem")]:
            with self.subTest(program=os.path.basename(program)):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.report)
                p = subprocess.Popen([program] + args, cwd=self.dir, env=env, preexec_fn=allow_cores,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                wait_for_change(self.path(first), None, p)
                p.send_signal(signal.SIGUSR1)
                deadline = time.monotonic() + 10
                while not os.path.exists(self.report) and time.monotonic() < deadline:
                    time.sleep(0.01)
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                with open(self.report) as f:
                    state = dict(line.split(" ", 1) for line in f.read().splitlines())
                self.assertEqual(state["dumpable"], "0")
                self.assertEqual(state["core"], "0 0")

    def test_rsa_keygen_frees_no_block_holding_its_secrets(self):
        # The secret file's stdio buffer and the text of d written hold d in
        # hex; GMP's blocks hold d, p and q as limbs.
        for args in [["256"], ["256", "65537"]]:
            with self.subTest(args=args):
                with self.fresh_dir():
                    r = self.watched(args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    e, n = read_key(self.path("pubkey.rsa"), "e")
                    d, _ = read_key(self.path("seckey.rsa"), "d")
                    p, q = factors(n, e, d)
                    self.assertNoneFreedHolds({"d in hex": f"{d:x}".encode(), "d": as_limbs(d),
                                               "p": as_limbs(p), "q": as_limbs(q)})

    def test_rsa_keyexport_frees_no_block_holding_the_secret_key(self):
        # The bytes of each number handed to OpenSSL, its parameters built
        # from them, GMP's blocks of the recovered key, and seckey.pem's
        # stdio buffer.
        needles = self.hand_made(1024)
        r = self.watched([], RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("seckey.pem")) as f:
            pem = f.read().splitlines()
        needles["seckey.pem's text"] = pem[len(pem) // 2].encode()
        self.assertNoneFreedHolds(needles)

    def test_an_export_that_cannot_write_seckey_pem_frees_no_block_holding_it(self):
        # seckey.pem of 2200-bit primes and an e as long as n outgrows its
        # 4096-byte stdio buffer, and 1024 bytes is all the file may take:
        # the buffer is given back while the stream is still open.
        needles = self.hand_made(2200, e=None)
        needles["seckey.pem's text"] = b"-----BEGIN PRIVATE KEY-----"
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))
        r = self.watched([], RSA_KEYEXPORT, preexec=limited)
        self.assertEqual(r.returncode, 255)
        self.assertRegex(r.stderr.decode(), r"\nseckey\.pem: [^\n]+\n$")
        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])
        self.assertNoneFreedHolds(needles)

if __name__ == "__main__":
    unittest.main()
