"""Runs the built tools as a user would, each in a temporary directory of its
own, and checks messages, exit status, files and that the keys work.  Keys
are checked with Python's own integers, not with the library that made them.
Paths come from RSA_KEYGEN, JITTER_SAMPLE and TIMER_FAULTS."""

import os
import re
import resource
import secrets
import signal
import stat
import subprocess
import tempfile
import unittest

RSA_KEYGEN = os.environ["RSA_KEYGEN"]
JITTER_SAMPLE = os.environ["JITTER_SAMPLE"]
TIMER_FAULTS = os.environ["TIMER_FAULTS"]

CLOSING = ['written public key to "pubkey.rsa"', 'written secret key to "seckey.rsa"']
HEX = r"(0|[1-9a-f][0-9a-f]*)"


def run(args, cwd, argv0=None, env=None, preexec=None, timeout=120, program=RSA_KEYGEN):
    return subprocess.run([argv0 or program] + list(args), executable=program, cwd=cwd,
                          env=env, preexec_fn=preexec, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def with_fault(mode):
    env = dict(os.environ, TIMER_FAULT=mode, LD_PRELOAD=TIMER_FAULTS)
    # A sanitizer runtime would insist on being preloaded first.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    return env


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

    def path(self, name):
        return os.path.join(self.dir, name)

    def entries(self):
        return sorted(os.listdir(self.dir))

    def assertRefused(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), message)
        self.assertEqual(self.entries(), [])

    def assertKeyWorks(self, result, e_expected=None):
        """Checks a successful run and returns (e, d, n)."""
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        # 3k + 4 lines for k rejected attempts.
        self.assertEqual(len(lines) % 3, 1, lines)
        attempt = ["Got one prime.", "Got second prime."]
        rejected = attempt + ["failed to find d, starting again"]
        self.assertEqual(lines, rejected * ((len(lines) - 4) // 3) + attempt + CLOSING)
        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])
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
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
                    got, _, n = self.assertKeyWorks(run(args, d), e)
                    if e is None:
                        self.assertNotIn(got, (3, 17, 65537))


class KeysWork(ToolTest):
    def test_sizes_and_exponents(self):
        rows = [(32, None), (33, None), (40, None), (512, None), (1024, None), (2048, None),
                (32, 3), (512, 3), (1024, 3), (33, 65537), (1024, 65537), (2048, 65537)]
        for bits, e in rows:
            with self.subTest(bits=bits, e=e):
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
                    args = [str(bits)] + ([str(e)] if e else [])
                    got, d_, n = self.assertKeyWorks(run(args, d), e)
                    # Nothing forces the top bits, so n may be a little short or long.
                    self.assertLess(abs(n.bit_length() - bits), 12)
                    if e is None:
                        self.assertGreater(got.bit_length(), bits - 12)

    def test_public_file_takes_the_umask(self):
        for mask, mode in [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)]:
            with self.subTest(umask=oct(mask)):
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
                    self.assertKeyWorks(run(["64"], d, preexec=lambda m=mask: os.umask(m)))
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("pubkey.rsa")).st_mode), mode)


class KeyFiles(ToolTest):
    def assertFailsCleanly(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-2:], [message, ""], result.stderr)
        self.assertNotIn("written", result.stderr.decode())
        self.assertFalse([n for n in os.listdir(self.dir) if ".tmp." in n], os.listdir(self.dir))

    def test_a_directory_at_either_name_stops_the_run(self):
        for name in ["seckey.rsa", "pubkey.rsa"]:
            with self.subTest(directory=name):
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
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

    def test_failing_writes_leave_the_old_pair(self):
        def no_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
        self.put_old_pair()
        r = run(["256"], self.dir, preexec=no_file_size)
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
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(out, b"")
        self.assertOldPairKept()


class TimerFaults(ToolTest):
    def test_a_timer_that_cannot_serve_ends_the_run_without_a_key(self):
        rows = [  # fault, message
            ("fail", "get_random(): Invalid argument\n"),
            ("silent", "get_random(): no timer tick for a second\n"),
            ("fast", "get_random(): timer ticks outpace the busy loop at every period up to 4000 us\n"),
        ]
        for fault, message in rows:
            with self.subTest(fault=fault):
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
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
                with tempfile.TemporaryDirectory() as d:
                    self.dir = d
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
        self.assertGreater(len(set(r.stdout)), 200)

    def test_bad_counts_are_refused(self):
        for args in [[], ["0"], ["-5"], ["12x"], ["1", "2"]]:
            with self.subTest(args=args):
                r = run(args, self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertIn("Usage:", r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
