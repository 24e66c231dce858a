"""Runs the built tools as a user would, each in a temporary directory of its
own, and checks messages, exit status, files and that the keys work.  Keys
are checked with Python's own integers, not with the library that made them.
Exported keys are checked with OpenSSL's own command line.  Paths come from
RSA_KEYGEN, JITTER_SAMPLE, RSA_KEYEXPORT, TIMER_FAULTS and FILE_FAULTS."""

import base64
import contextlib
import math
import os
import pwd
import random
import re
import resource
import secrets
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time
import unittest

RSA_KEYGEN = os.environ["RSA_KEYGEN"]
JITTER_SAMPLE = os.environ["JITTER_SAMPLE"]
TIMER_FAULTS = os.environ["TIMER_FAULTS"]
RSA_KEYEXPORT = os.environ["RSA_KEYEXPORT"]
FILE_FAULTS = os.environ["FILE_FAULTS"]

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

    @contextlib.contextmanager
    def fresh_dir(self):
        """A directory of its own for one subtest; self.dir points at it meanwhile."""
        with tempfile.TemporaryDirectory() as d:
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
        for name in ["seckey.rsa", "pubkey.rsa"]:
            with self.subTest(directory=name):
                with self.fresh_dir() as d:
                    other = "pubkey.rsa" if name == "seckey.rsa" else "seckey.rsa"
                    os.mkdir(self.path(name))
                    with open(self.path(other), "w") as f:
                        f.write("old\n")
                    r = run(["128"], d)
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
            ({"FSYNC_FAIL_DIR": "1"}, "seckey.rsa"),
            ({"FSYNC_FAIL_DIR": "1", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa"),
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
                         {"NO_TMPFILE": "1", "RENAME_NO_EXCHANGE": "1"}, {"NO_FLOCK": "1"}]:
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
        self.assertKeyWorks(run(["64"], self.dir))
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


def openssh_line(e, n):
    blob = ssh_string(b"ssh-rsa") + ssh_mpint(e) + ssh_mpint(n)
    return "ssh-rsa " + base64.b64encode(blob).decode() + "\n"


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
        self.assertEqual(lines[-3:], self.EXPORTED)
        self.assertEqual(lines[:-3], [warning] if warning else [])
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

    def test_a_small_valid_key_exports(self):
        write_files(self.dir, {"pubkey.rsa": self.PUB, "seckey.rsa": self.SEC})
        r = run([], self.dir, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(open(self.path("pubkey.pem")).read().startswith("-----BEGIN PUBLIC KEY-----"))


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

    def test_ssh_login_and_ssh_keygen_signatures(self):
        sshd, ssh, ssh_keygen = tool_or_skip(self, "sshd", "ssh", "ssh-keygen")
        user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation
        for bits, e in self.KEYS:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    self.make_key(d, bits, e)
                    self.assertEqual(self.client([ssh_keygen, "-q", "-t", "ed25519", "-N", "",
                                                  "-f", "host_key"], d).returncode, 0)
                    shutil.copy(self.path("seckey.pem.pub"), self.path("authorized_keys"))
                    port = free_port()
                    with open(self.path("sshd_config"), "w") as f:
                        f.write(f"ListenAddress 127.0.0.1:{port}\n"
                                f"HostKey {self.path('host_key')}\n"
                                f"AuthorizedKeysFile {self.path('authorized_keys')}\n"
                                f"PidFile none\n"
                                "StrictModes no\nUsePAM no\n"
                                "AuthenticationMethods publickey\nPubkeyAuthentication yes\n"
                                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n")
                    with server(self, [sshd, "-D", "-e", "-f", self.path("sshd_config")], port,
                                self.path("sshd.log")):
                        login = self.client(
                            [ssh, "-F", "none", "-i", "seckey.pem", "-o", "IdentitiesOnly=yes",
                             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                             "-o", f"UserKnownHostsFile={self.path('known_hosts')}",
                             "-o", "ConnectTimeout=10", "-p", str(port),
                             f"{user}@127.0.0.1", "echo ok"], d)
                    with open(self.path("sshd.log")) as f:
                        log = f.read()
                    self.assertEqual(login.returncode, 0, login.stderr.decode() + log)
                    self.assertEqual(login.stdout, b"ok\n")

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


if __name__ == "__main__":
    unittest.main()
