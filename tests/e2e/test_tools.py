"""Runs the built tools as a user would, each in a temporary directory of its
own, and checks messages, exit status, files and that the keys work.  Keys
are checked with Python's own integers, not with the library that made them.
Exported keys are checked with OpenSSL's own command line.  Paths come from
RSA_KEYGEN, JITTER_SAMPLE, RSA_KEYEXPORT and TIMER_FAULTS."""

import contextlib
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
RSA_KEYEXPORT = os.environ["RSA_KEYEXPORT"]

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
                    # Nothing forces the top bits, so n may come out short (a zero
                    # leading byte costs each prime 4 to 8 bits) or a little long;
                    # a wrong digit count would be off by far more.
                    self.assertLess(abs(n.bit_length() - bits), 24)
                    if e is None:
                        self.assertGreater(got.bit_length(), n.bit_length() - 24)

    def test_public_file_takes_the_umask(self):
        for mask, mode in [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)]:
            with self.subTest(umask=oct(mask)):
                with self.fresh_dir() as d:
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
        self.assertEqual(p.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        self.assertOldPairKept()
        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])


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

    def test_bad_arguments_are_refused(self):
        for args in [[], ["0"], ["-5"], ["12x"], ["1", "2"], ["--period", "10"], ["--period", "0", "5"],
                     ["--period", "x", "5"], ["--period", "1000000", "5"], ["--bits", "5"], ["5", "--ticks"]]:
            with self.subTest(args=args):
                r = run(args, self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertIn("Usage:", r.stderr.decode())


def openssl(args, cwd, stdin=None):
    return subprocess.run(["openssl"] + args, cwd=cwd, input=stdin, capture_output=True, timeout=60)


def write_files(d, files):
    for name, text in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)


class KeyExport(ToolTest):
    EXPORTED = ['written public key to "pubkey.pem"', 'written secret key to "seckey.pem"']

    def export(self, d, warning=None):
        r = run([], d, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        lines = r.stderr.decode().split("\n")[:-1]
        self.assertEqual(lines[-2:], self.EXPORTED)
        self.assertEqual(lines[:-2], [warning] if warning else [])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(d)), ["pubkey.pem", "pubkey.rsa", "seckey.pem", "seckey.rsa"])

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

    def test_openssl_accepts_and_round_trips_exported_keys(self):
        for bits, e in [(512, None), (1024, None), (2048, None), (4096, 65537), (1024, 3)]:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    r = run([str(bits)] + ([str(e)] if e else []), d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.export(d)
                    self.assertOpensslUses(d)

    def test_a_large_key_with_a_large_exponent_is_exported_with_a_warning(self):
        r = run(["3100"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.export(self.dir, warning=(
            "rsa-keyexport: OpenSSL refuses public-key operations when n has more than 3072 bits "
            "and e more than 64; this key is exported all the same. "
            "65537 as the exponent gives a key that OpenSSL can use at any size."))
        check = openssl(["pkey", "-in", "seckey.pem", "-check", "-noout"], self.dir)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_an_old_pem_pair_is_replaced_whole(self):
        write_files(self.dir, {"seckey.pem": "old\n", "pubkey.pem": "old\n"})
        os.chmod(self.path("seckey.pem"), 0o644)
        self.assertEqual(run(["512"], self.dir).returncode, 0)
        self.export(self.dir)
        self.assertOpensslUses(self.dir)


class KeyExportErrors(ToolTest):
    # Two distinct primes: p = 61, q = 53, n = 3233, e = 17, d = 2753.
    PUB = "e = 11\nn = ca1\n"
    SEC = "d = ac1\nn = ca1\n"

    def test_malformed_or_inconsistent_key_files_are_refused(self):
        not_a_key = "{}: not a key file (expected the lines \"{} = <hex>\" and \"n = <hex>\")"
        no_key = "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes"
        # n = 3 * 5 * 7 * 11 = 1155 with e = 7, d = 103 (e d = 1 mod lcm = 60)
        three_primes = {"pubkey.rsa": "e = 7\nn = 483\n", "seckey.rsa": "d = 67\nn = 483\n"}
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
        ]
        for name, files, message in rows:
            with self.subTest(name):
                with self.fresh_dir() as d:
                    write_files(d, files)
                    write_files(d, {"seckey.pem": "old secret\n", "pubkey.pem": "old public\n"})
                    before = {f: open(os.path.join(d, f)).read() for f in os.listdir(d)}
                    r = run([], d, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 255)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode(), message + "\n")
                    after = {f: open(os.path.join(d, f)).read() for f in os.listdir(d)}
                    self.assertEqual(after, before)

    def test_a_small_valid_key_exports(self):
        write_files(self.dir, {"pubkey.rsa": self.PUB, "seckey.rsa": self.SEC})
        r = run([], self.dir, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(open(self.path("pubkey.pem")).read().startswith("-----BEGIN PUBLIC KEY-----"))


if __name__ == "__main__":
    unittest.main()
