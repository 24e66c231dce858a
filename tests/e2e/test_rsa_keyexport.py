"""rsa-keyexport run as a user would: the exported files as OpenSSL and
OpenSSH read them, hand-made and crafted pairs, refusals, the passphrase and
the exponent warning."""

import base64
import math
import os
import pty
import re
import secrets
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import unittest

from helpers import *
import weak_keys


# OpenSSH refuses RSA keys below this many bits.
OPENSSH_MINIMUM_BITS = 1024


EXPONENT_WARNING = (
    "rsa-keyexport: OpenSSL refuses public-key operations when n has more than 3072 bits and e "
    "more than 64; this key is exported all the same. 65537 as the exponent gives a key that "
    "OpenSSL can use at any size.")


def small_exponent_warning(e):
    """The line rsa-keyexport writes before exporting a key whose e is below 65537."""
    return (f"rsa-keyexport: pubkey.rsa: e = {e}, small; this key is exported all the same: "
            "prefer a key with e = 65537: a small exponent fails first where padding is careless.")


# After every encrypted export.
CLEAR_NOTE = ("rsa-keyexport: seckey.rsa still holds the key in the clear; once seckey.pem opens "
              "with its passphrase, remove it: rm seckey.rsa")


class ExportChecks:
    def assertExported(self, r, d, before=()):
        """A successful export: status 0, nothing on standard output, and on
        standard error the lines `before`, the three files written and the
        fingerprint; seckey.pem is its owner's alone."""
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        self.assertEqual(r.stderr.decode().split("\n"),
                         list(before) + EXPORTED + [fingerprint(e, n), ""])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)


class KeyExport(ExportChecks, ToolTest):
    FILES = ["pubkey.pem", "pubkey.rsa", "seckey.pem", "seckey.pem.pub", "seckey.rsa"]

    def export(self, d, before=()):
        self.assertExported(run([], d, program=RSA_KEYEXPORT), d, before)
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
                                     capture_output=True, timeout=bound(60),
                                     stdin=subprocess.DEVNULL)
            self.assertEqual(derived.returncode, 0, derived.stderr)
            self.assertEqual(derived.stdout.decode(), line)

    def test_openssl_accepts_and_round_trips_exported_keys(self):
        for bits, e in [(512, None), (1024, None), (2048, None), (4096, 65537), (1024, 3)]:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    r = run([str(bits)] + ([str(e)] if e else []), d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.export(d, ([small_exponent_warning(e)] if e == 3 else []) +
                                ([small_key_warning(bits)] if bits < 2048 else []))
                    self.assertOpensslUses(d)
                    self.assertOpensshLine(d)

    def test_an_old_set_is_replaced_whole(self):
        write_files(self.dir, {"seckey.pem": "old\n", "pubkey.pem": "old\n", "seckey.pem.pub": "old\n"})
        os.chmod(self.path("seckey.pem"), 0o644)
        self.assertEqual(run(["512"], self.dir).returncode, 0)
        self.export(self.dir, [small_key_warning(512)])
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


    def test_a_comment_ends_the_openssh_line_and_the_fingerprint_is_ssh_keygens(self):
        # (comment, as the fingerprint line shows it in a UTF-8 locale and in
        # C): a control byte, and any byte of no printable character, as
        # ssh-keygen -l escapes it, so that ESC reaches no terminal.
        plain = ["alice@example.org", "two words  and\ttab"]
        rows = [(b"", "", "")] + [(c.encode(), c, c) for c in plain] + [
            (b"a\x1b[31mred\x7f\x01\xc3\xa9\x80\xe2\x80\xa8z",
             "a\\033[31mred\\177\\001\u00e9\\200\\342\\200\\250z",
             "a\\033[31mred\\177\\001\\303\\251\\200\\342\\200\\250z")]
        with self.fresh_dir() as d:
            self.assertEqual(run(["1024", "65537"], d).returncode, 0)
            e, n = read_key(self.path("pubkey.rsa"), "e")
            for comment, *shown in rows:
                for locale, expected in zip(["C.UTF-8", "C"], shown):
                    with self.subTest(comment=comment, locale=locale):
                        env = dict(os.environ, LC_ALL=locale)
                        r = run([b"--comment", comment] if comment else [], d, env=env,
                                program=RSA_KEYEXPORT)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        with open(self.path("seckey.pem.pub"), "rb") as f:
                            self.assertEqual(f.read(), openssh_line(e, n).encode()[:-1] + (
                                b" " + comment if comment else b"") + b"\n")
                        last = r.stderr.decode(errors="surrogateescape").split("\n")[-2]
                        self.assertEqual(last, fingerprint(e, n, expected))
                        if shutil.which("ssh-keygen"):
                            listed = subprocess.run(["ssh-keygen", "-l", "-f", "seckey.pem.pub"],
                                                    cwd=d, capture_output=True, timeout=bound(60),
                                                    env=env)
                            self.assertEqual(listed.returncode, 0, listed.stderr)
                            self.assertEqual(listed.stdout.decode(errors="surrogateescape"),
                                             last + "\n")


# Two primes above 2^20, below which the export refuses a factor, with
# Q - 1 = 3 (P - 1): a third of all bases pass Fermat's test for P Q, which
# once made a prime test refuse one such key in six.  Both are 3 mod 4, so
# lambda = lcm(P - 1, Q - 1) is twice an odd number.
P, Q = 3221225479, 1073741827
PHI, LAMBDA = (P - 1) * (Q - 1), math.lcm(P - 1, Q - 1)


def last_squaring(e):
    """d for e with e d - 1 twice an odd number: the only squaring is the last."""
    d = pow(e, -1, LAMBDA)
    return d if (e * d - 1) // LAMBDA % 2 else d + LAMBDA


# Hand-made keys: (what, n, e, d, p, q), p > q.
HAND_MADE = [
    ("inverse modulo phi", P * Q, 17, pow(17, -1, PHI), P, Q),
    ("inverse modulo lambda only", P * Q, 7, pow(7, -1, LAMBDA), P, Q),
    ("root only at the last squaring", P * Q, 19, last_squaring(19), P, Q),
    ("top bit of e set", P * Q, 131, pow(131, -1, LAMBDA), P, Q),
]
assert 7 * HAND_MADE[1][3] % PHI != 1
# The first, in the files the refusals start from.
SMALL_PAIR = pair_texts(*HAND_MADE[0][1:4])


class KeyExportHandMade(ToolTest):
    def test_valid_hand_made_keys_export_with_the_primes_in_order(self):
        from cryptography.hazmat.primitives import serialization
        for what, n, e, d, p, q in HAND_MADE:
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    put_pair(dr, pair_texts(n, e, d))
                    # Each run draws new bases: none may refuse the key.
                    for _ in range(10):
                        r = run([], dr, program=RSA_KEYEXPORT)
                        self.assertEqual(r.returncode, 0, r.stderr)
                    with open(self.path("pubkey.pem")) as f:
                        self.assertTrue(f.read().startswith("-----BEGIN PUBLIC KEY-----\n"))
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
    PUB, SEC = SMALL_PAIR["pubkey.rsa"], SMALL_PAIR["seckey.rsa"]

    def test_malformed_or_inconsistent_key_files_are_refused(self):
        not_a_key = "{}: not a key file (expected the lines \"{} = <hex>\" and \"n = <hex>\")"
        no_key = "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes"
        too_long = "{}: longer than the key file of a 16384-bit modulus"
        identity = ("seckey.rsa: with pubkey.rsa it makes a key whose encryption and decryption "
                    "change nothing (e = d = 1 modulo lcm(p - 1, q - 1))")
        small_factor = "pubkey.rsa: its modulus has a prime factor below 2^20, which anyone can find"
        n, e, d = HAND_MADE[0][1:4]
        # The smallest prime above 2^20 as a third: e d = 1 mod the lcm of all three.
        r = 1048583
        three_primes = pair_texts(n * r, 17, pow(17, -1, math.lcm(LAMBDA, r - 1)))
        # 3 (2^61 - 1): two primes, but anyone factors it.
        m61 = (1 << 61) - 1
        three_p = pair_texts(3 * m61, 65537, pow(65537, -1, math.lcm(2, m61 - 1)))
        # A prime with e d = 1 mod n - 1: no base ever splits it.
        prime = pair_texts(m61, 65537, pow(65537, -1, m61 - 1))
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
            ("d no inverse", pair_texts(n, e, d + 2), no_key),
            ("three primes", three_primes, no_key),
            ("n = 3 P", three_p, small_factor),
            ("a prime n", prime, no_key),
            # e + lambda is as true an inverse, but OpenSSL cannot verify with it.
            ("e above n", pair_texts(n, e + LAMBDA * (n // LAMBDA + 1), d),
             "pubkey.rsa: its exponent is not below its modulus"),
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
            ("a d longer than n",
             pair_texts(n, e, d + LAMBDA * ((1 << n.bit_length()) // LAMBDA + 1)), no_key),
            # Each of these leaves every message as it is.
            ("e = 1", pair_texts(n, 1, 1 + LAMBDA), identity),
            ("d = 1", pair_texts(n, 1 + LAMBDA, 1), identity),
            ("e = d = 1 mod lambda", pair_texts(n, 1 + LAMBDA, 1 + LAMBDA), identity),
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
                    r = run([], d, program=RSA_KEYEXPORT, timeout=30)
                    self.assertEndedWith255(r, message + "\n")
                    self.assertEqual(snapshot(d), before)

    def test_a_crafted_8192_bit_pair_is_refused_at_once(self):
        # Random n and d of full length, n without a factor that trial
        # division finds and prime to every base, so that no gcd splits it:
        # nothing but the check of 2^(e d - 1) mod n stops factor recovery
        # from trying all bases (over 20 s; the refusal takes 0.2 s on a
        # quiet machine).  The time limit only guards against a hang;
        # bench/export-times measures the speed.
        sieve = bytearray([1]) * (1 << 20)
        sieve[:2] = b"\0\0"
        for k in range(2, 1 << 10):
            if sieve[k]:
                sieve[k * k::k] = bytes(len(range(k * k, 1 << 20, k)))
        primes = [k for k in range(1 << 20) if sieve[k]]
        products = [math.prod(primes[k:k + 1000]) for k in range(0, len(primes), 1000)]
        while True:
            n = secrets.randbits(8192) | (1 << 8191) | 1
            if all(math.gcd(n, m) == 1 for m in products):
                break
        d = secrets.randbits(8192) | (1 << 8191)
        put_pair(self.dir, pair_texts(n, 0x10001, d))
        r = run([], self.dir, program=RSA_KEYEXPORT, timeout=30)
        self.assertEndedWith255(
            r, "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes\n")

    def test_crafted_pairs_that_pass_the_cheap_check_are_refused_at_once(self):
        # Each passes 2^(e d - 1) = 1 (mod n), so that only the factor
        # search could tell, and took it 23 s to minutes over every base.
        # The time limit only guards against a hang; bench/export-times
        # measures the speed.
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
                    put_pair(dr, pair_texts(n, e, d))
                    r = run([], dr, program=RSA_KEYEXPORT, timeout=30)
                    self.assertEndedWith255(r, "seckey.rsa: with pubkey.rsa it does not make "
                                               "an RSA key of two primes\n")
                    self.assertEqual(sorted(os.listdir(dr)), ["pubkey.rsa", "seckey.rsa"])


class KeyExportPassphrase(ExportChecks, ToolTest):
    """An encrypted seckey.pem, its passphrase from a file, a descriptor or the terminal."""

    def make_pair(self, d, bits=1024):
        r = run([str(bits), "65537"], d)
        self.assertEqual(r.returncode, 0, r.stderr)

    def assertEncryptedFor(self, d, passphrase):
        """seckey.pem is PBES2 (PBKDF2-HMAC-SHA256, 600,000 iterations, a 16-byte
        salt, AES-256-CBC) and opens with `passphrase` alone, as the key of the
        .rsa files, in OpenSSL, Python's cryptography, ssh-keygen and certtool."""
        with open(os.path.join(d, "seckey.pem"), "rb") as f:
            pem = f.read()
        self.assertTrue(pem.startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----\n"), pem[:40])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)
        parsed = openssl(["asn1parse", "-in", "seckey.pem"], d).stdout.decode()
        objects = re.findall(r"OBJECT\s+:(\S+)", parsed)
        self.assertEqual(objects, ["PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"])
        self.assertRegex(parsed, r"OCTET STRING\s+\[HEX DUMP\]:[0-9A-F]{32}\n.*INTEGER\s+:0927C0\n")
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
        # Almost always the padding check; about 1 wrong passphrase in 300
        # leaves padding that looks valid, and then the decoding fails.
        self.assertIn(b"Could not read key", bad.stderr)
        self.assertRegex(bad.stderr, rb"bad decrypt|No supported data to decode")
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

        def certtool(given):
            return subprocess.run(["certtool", "--key-info", "--infile", "seckey.pem",
                                   "--password", given], cwd=d, capture_output=True,
                                   timeout=bound(60),
                                  stdin=subprocess.DEVNULL)
        opened = certtool(passphrase)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        info = opened.stdout.decode()
        self.assertIn("Iteration count: 600000\n", info)
        self.assertIn("Salt size: 16\n", info)
        modulus = re.search(r"\nmodulus:\n((?:\t[0-9a-f:]+\n)+)", info).group(1)
        self.assertEqual(int(re.sub(r"[\s:]", "", modulus), 16), n)
        refused = certtool(wrong)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"Decryption has failed", refused.stderr)

        if shutil.which("ssh-keygen"):
            derived = subprocess.run(["ssh-keygen", "-y", "-P", passphrase, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=bound(60),
                                     stdin=subprocess.DEVNULL)
            self.assertEqual(derived.returncode, 0, derived.stderr)
            with open(os.path.join(d, "seckey.pem.pub")) as f:
                self.assertEqual(derived.stdout.decode(), f.read())
            refused = subprocess.run(["ssh-keygen", "-y", "-P", wrong, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=bound(60),
                                     stdin=subprocess.DEVNULL)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn(b"incorrect passphrase", refused.stderr)

    def assertEncryptedExport(self, r, d, bits):
        before = [small_key_warning(bits)] if bits < 2048 else []
        self.assertExported(r, d, before + [CLEAR_NOTE])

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
                    self.assertEncryptedExport(r, d, 1024)
                    self.assertEncryptedFor(d, passphrase)

    def test_a_passphrase_descriptor_gives_its_first_line_and_leaves_the_rest(self):
        self.make_pair(self.dir, 2048)
        read_end, write_end = os.pipe()
        os.write(write_end, (PASSPHRASE + "\nfor the next reader\n").encode())
        os.close(write_end)
        try:
            r = subprocess.run([RSA_KEYEXPORT, "--passphrase-fd", str(read_end)], cwd=self.dir,
                               pass_fds=[read_end], capture_output=True, timeout=bound(60),
                               stdin=subprocess.DEVNULL)
            rest = os.read(read_end, 100)
        finally:
            os.close(read_end)
        self.assertEncryptedExport(r, self.dir, 2048)
        self.assertEqual(rest, b"for the next reader\n")
        self.assertEncryptedFor(self.dir, PASSPHRASE)

    def test_an_encrypted_key_is_replaced_in_the_clear_only_on_request(self):
        self.make_pair(self.dir, 512)
        write_files(self.dir, {"pass": PASSPHRASE + "\n"})
        encrypt = ["--passphrase-file", "pass"]
        self.assertEncryptedExport(run(encrypt, self.dir, program=RSA_KEYEXPORT), self.dir, 512)
        before = snapshot(self.dir)
        self.assertEndedWith255(run([], self.dir, program=RSA_KEYEXPORT),
                                "seckey.pem: it is encrypted; give a passphrase option to keep it "
                                "so, or --unencrypted to replace it with the key in the clear\n")
        self.assertEqual(snapshot(self.dir), before)
        # Encrypted over encrypted, then in the clear when asked for.
        self.assertEncryptedExport(run(encrypt, self.dir, program=RSA_KEYEXPORT), self.dir, 512)
        self.assertNotEqual(snapshot(self.dir), before)  # a fresh salt
        r = run(["--unencrypted"], self.dir, program=RSA_KEYEXPORT)
        self.assertExported(r, self.dir, [small_key_warning(512)])
        with open(self.path("seckey.pem")) as f:
            self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))

    def test_an_unusable_passphrase_is_refused_and_nothing_written(self):
        empty = "{}: an empty passphrase protects nothing; without a passphrase option " \
                "seckey.pem is written unencrypted"
        rows = [
            ("empty file", ["--passphrase-file", "pass"], "", empty.format("pass")),
            ("empty first line", ["--passphrase-file", "pass"], "\nsecond\n", empty.format("pass")),
            ("too long", ["--passphrase-file", "pass"], "p" * 1024 + "\n",
             "pass: the passphrase is longer than 1023 bytes"),
            # openssl -passin and ssh-keygen -P would take it as ending at the zero.
            ("a zero byte", ["--passphrase-file", "pass"], "pass\0word\n",
             "pass: the passphrase holds a zero byte, which openssl's -passin and ssh-keygen "
             "cannot be given"),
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
                                       timeout=bound(60), stdin=subprocess.DEVNULL,
                                       start_new_session=True)
                    self.assertEndedWith255(r, message + "\n")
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
        pending = list(answers)
        prompts = (b'Enter passphrase for "seckey.pem": ', b"Enter the same passphrase again: ")

        def reply(shown):
            asked = sum(shown.count(p) for p in prompts)
            if pending and asked > len(answers) - len(pending) and shown.endswith(b": "):
                return pending.pop(0).encode() + b"\n"
            return None
        try:
            shown = converse(master, reply, 60)
            echo_back = bool(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            status = reap(pid, 10)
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


def der(tag, body):
    """One DER element: tag, definite length, body."""
    n = len(body)
    length = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes(
        (n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + body


def der_integer(x):
    return der(0x02, x.to_bytes(x.bit_length() // 8 + 1, "big"))


def pkcs8_pem(n, e, d, p=3, q=5):
    """A PKCS#8 "PRIVATE KEY" of whatever numbers, as no writer that checks
    would make it; dp, dq and qinv of 1."""
    rsa_key = der(0x30, b"".join(der_integer(x) for x in (0, n, e, d, p, q, 1, 1, 1)))
    rsa_encryption = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + der(0x05, b""))
    body = base64.encodebytes(der(0x30, der_integer(0) + rsa_encryption + der(0x04, rsa_key)))
    return "-----BEGIN PRIVATE KEY-----\n" + body.decode() + "-----END PRIVATE KEY-----\n"


class KeyExportChangePassphrase(ExportChecks, ToolTest):
    """--change-passphrase: seckey.pem written again from itself, seckey.rsa
    gone, with a new passphrase or none, its old one from a file, a
    descriptor or the terminal."""

    OLD, NEW = PASSPHRASE, "a new one, longer than the old"
    COMMENT = "alice@laptop"

    def encrypted_export(self, d, bits=1024):
        """A pair exported with OLD and COMMENT, then seckey.rsa removed, as
        README advises; returns the key (n, e, d) and the exported files."""
        r = run([str(bits), "65537"], d)
        self.assertEqual(r.returncode, 0, r.stderr)
        e, n = read_key(os.path.join(d, "pubkey.rsa"), "e")
        dd, _ = read_key(os.path.join(d, "seckey.rsa"), "d")
        write_files(d, {"old": self.OLD + "\n", "new": self.NEW + "\n"})
        r = run(["--passphrase-file", "old", "--comment", self.COMMENT], d, program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(os.path.join(d, "seckey.rsa"))
        return (n, e, dd), texts(d, ["pubkey.pem", "seckey.pem.pub", "seckey.pem"])

    def assertRewritten(self, r, d, key, before, passphrase, notes=()):
        """The three files written again: the same key and comment, seckey.pem
        encrypted with `passphrase` (PBES2 as any export) or, for None, in
        the clear; pubkey.pem and seckey.pem.pub as they were."""
        n, e, dd = key
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode().split("\n"), [small_key_warning(n.bit_length())] + list(
            notes) + EXPORTED + [fingerprint(e, n, self.COMMENT), ""])
        self.assertEqual(texts(d, ["pubkey.pem", "seckey.pem.pub"]),
                         {k: before[k] for k in ["pubkey.pem", "seckey.pem.pub"]})
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, "seckey.pem")).st_mode), 0o600)
        from cryptography.hazmat.primitives import serialization
        with open(os.path.join(d, "seckey.pem"), "rb") as f:
            pem = f.read()
        opened = serialization.load_pem_private_key(
            pem, passphrase.encode() if passphrase else None).private_numbers()
        self.assertEqual((opened.public_numbers.n, opened.public_numbers.e, opened.d), (n, e, dd))
        if passphrase is None:
            self.assertTrue(pem.startswith(b"-----BEGIN PRIVATE KEY-----\n"))
            return
        parsed = openssl(["asn1parse", "-in", "seckey.pem"], d).stdout.decode()
        self.assertEqual(re.findall(r"OBJECT\s+:(\S+)", parsed),
                         ["PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"])
        self.assertRegex(parsed, r"OCTET STRING\s+\[HEX DUMP\]:[0-9A-F]{32}\n.*INTEGER\s+:0927C0\n")
        self.assertNotEqual(pem.decode(), before["seckey.pem"])  # a fresh salt
        write_files(d, {"given": passphrase + "\n"})
        check = openssl(["pkey", "-in", "seckey.pem", "-passin", "file:given", "-check", "-noout"], d)
        self.assertEqual(check.returncode, 0, check.stderr)
        refused = openssl(["pkey", "-in", "seckey.pem", "-passin", "file:old", "-noout"], d)
        self.assertNotEqual(refused.returncode, 0)
        if shutil.which("ssh-keygen"):
            derived = subprocess.run(["ssh-keygen", "-y", "-P", passphrase, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=bound(60),
                                     stdin=subprocess.DEVNULL)
            self.assertEqual(derived.returncode, 0, derived.stderr)
            self.assertEqual(derived.stdout.decode(), openssh_line(e, n))
            refused = subprocess.run(["ssh-keygen", "-y", "-P", self.OLD, "-f", "seckey.pem"],
                                     cwd=d, capture_output=True, timeout=bound(60),
                                     stdin=subprocess.DEVNULL)
            self.assertNotEqual(refused.returncode, 0)

    def test_a_new_passphrase_or_none_from_a_file_or_a_descriptor(self):
        # (what, arguments, standard input, the new passphrase or None)
        rows = [
            ("files", ["--old-passphrase-file", "old", "--passphrase-file", "new"], None, self.NEW),
            ("one descriptor, the old line first",
             ["--old-passphrase-fd", "0", "--passphrase-fd", "0"],
             f"{self.OLD}\n{self.NEW}\n", self.NEW),
            ("removed", ["--old-passphrase-file", "old", "--unencrypted"], None, None),
        ]
        for what, args, given, passphrase in rows:
            with self.subTest(what):
                with self.fresh_dir() as d:
                    key, before = self.encrypted_export(d)
                    r = subprocess.run([RSA_KEYEXPORT, "--change-passphrase"] + args, cwd=d,
                                       input=given.encode() if given else b"",
                                       capture_output=True, timeout=bound(60))
                    self.assertRewritten(r, d, key, before, passphrase)
                    # Nothing else is left: no journal, no temporary.
                    left = {"new", "old", "pubkey.pem", "pubkey.rsa", "seckey.pem", "seckey.pem.pub"}
                    self.assertEqual(set(os.listdir(d)), left | ({"given"} if passphrase else set()))

    def test_a_key_in_the_clear_is_encrypted_and_seckey_rsa_still_named(self):
        with self.fresh_dir() as d:
            key, before = self.encrypted_export(d)
            r = run(["--change-passphrase", "--old-passphrase-file", "old", "--unencrypted"], d,
                    program=RSA_KEYEXPORT)
            self.assertEqual(r.returncode, 0, r.stderr)
            before["seckey.pem"] = texts(d, ["seckey.pem"])["seckey.pem"]
            # No old passphrase needed now; seckey.rsa back beside it is named.
            write_files(d, {"seckey.rsa": f"d = {key[2]:x}\nn = {key[0]:x}\n"})
            r = run(["--change-passphrase", "--passphrase-file", "new"], d, program=RSA_KEYEXPORT)
            self.assertRewritten(r, d, key, before, self.NEW, [CLEAR_NOTE])

    def test_the_terminal_asks_the_old_passphrase_once_and_the_new_twice(self):
        with self.fresh_dir() as d:
            key, before = self.encrypted_export(d)
            pid, master = pty.fork()
            if pid == 0:
                try:
                    os.chdir(d)
                    os.execv(RSA_KEYEXPORT, [RSA_KEYEXPORT, "--change-passphrase"])
                finally:
                    os._exit(127)
            prompts = [(b'Enter the old passphrase for "seckey.pem": ', self.OLD),
                       (b'Enter the new passphrase for "seckey.pem": ', self.NEW),
                       (b"Enter the same passphrase again: ", self.NEW)]
            answered = 0

            def reply(shown):
                nonlocal answered
                if answered < len(prompts) and shown.endswith(prompts[answered][0]):
                    answered += 1
                    return prompts[answered - 1][1].encode() + b"\n"
                return None
            try:
                shown = converse(master, reply, 60)
            finally:
                status = reap(pid, 10)
                os.close(master)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0, shown)
            self.assertEqual(answered, 3, shown)
            self.assertNotIn(self.OLD.encode(), shown)
            self.assertNotIn(self.NEW.encode(), shown)
            written = "\n".join(shown.decode().replace("\r\n", "\n").split("\n")[3:])
            self.assertEqual(written, "\n".join([small_key_warning(key[0].bit_length())] + EXPORTED + [
                fingerprint(key[1], key[0], self.COMMENT), ""]))
            self.assertRewritten(subprocess.CompletedProcess([], 0, b"", written.encode()), d, key,
                                 before, self.NEW)

    def test_what_cannot_be_opened_or_is_no_key_is_refused_and_nothing_changed(self):
        n, e, d = HAND_MADE[0][1:4]
        r = 1048583  # the smallest prime above 2^20: a third factor
        three_primes = pkcs8_pem(n * r, 17, pow(17, -1, math.lcm(LAMBDA, r - 1)))
        change = ["--change-passphrase", "--passphrase-file", "new"]
        rows = [
            ("a wrong old passphrase", ["--old-passphrase-file", "new"], None,
             "seckey.pem: the old passphrase does not open it (or it is damaged)"),
            ("an empty old passphrase", ["--old-passphrase-file", "empty"], None,
             "empty: an empty passphrase opens no key this tool wrote"),
            ("no seckey.pem", ["--old-passphrase-file", "old"], {"seckey.pem": None},
             "seckey.pem: No such file or directory"),
            ("a FIFO at seckey.pem", [], {"seckey.pem": FIFO}, "seckey.pem: not a regular file"),
            ("not PKCS#8", [], {"seckey.pem": "-----BEGIN RSA PRIVATE KEY-----\n"},
             "seckey.pem: not a PKCS#8 private key (\"PRIVATE KEY\" or \"ENCRYPTED PRIVATE KEY\") "
             "as this tool writes it"),
            ("three primes", [], {"seckey.pem": three_primes},
             "seckey.pem: it does not hold an RSA key of two primes"),
            ("e = d = 1", [], {"seckey.pem": pkcs8_pem(n, 1 + LAMBDA, 1)},
             "seckey.pem: it holds a key whose encryption and decryption change nothing "
             "(e = d = 1 modulo lcm(p - 1, q - 1))"),
            ("a factor below 2^20", [], {"seckey.pem": pkcs8_pem(3 * n, 17, d)},
             "seckey.pem: its modulus has a prime factor below 2^20, which anyone can find"),
        ]
        for what, args, files, message in rows:
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    self.encrypted_export(dr, 512)
                    write_files(dr, {"empty": ""})
                    for name, text in (files or {}).items():
                        os.remove(os.path.join(dr, name))
                        if text is not None:
                            write_files(dr, {name: text})
                    before = snapshot(dr)
                    r = run(change + args, dr, program=RSA_KEYEXPORT, timeout=30)
                    self.assertEndedWith255(r, message + "\n")
                    self.assertEqual(snapshot(dr), before)

    def test_old_passphrase_options_need_the_change(self):
        for args in [["--old-passphrase-file", "old"],
                     ["--change-passphrase", "--old-passphrase-fd", "0",
                      "--old-passphrase-file", "old"]]:
            with self.subTest(args=args):
                r = run(args, self.dir, program=RSA_KEYEXPORT)
                self.assertEqual(r.returncode, 255)
                self.assertIn(b"Usage:", r.stderr)
                self.assertEqual(self.entries(), [])


class KeyExportWarning(ExportChecks, ToolTest):
    """The warnings, on hand-made keys at the edges of what clients take."""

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
        put_pair(self.dir, pair_texts(n, e, pow(e, -1, phi)))

    def test_each_warning_comes_where_clients_start_refusing(self):
        rows = [(2047, 17, [small_key_warning(2047)]),
                (2048, 17, []),
                (3072, 3070, []),  # a drawn exponent at 3072 bits works
                (3073, 64, []),
                (3073, 65, [EXPONENT_WARNING])]
        for bits, e_bits, warnings in rows:
            with self.subTest(bits=bits, e_bits=e_bits):
                with self.fresh_dir():
                    self.hand_made(bits, e_bits)
                    r = run([], self.dir, program=RSA_KEYEXPORT)
                    self.assertExported(r, self.dir, warnings)
                    check = openssl(["pkey", "-in", "seckey.pem", "-check", "-noout"], self.dir)
                    self.assertEqual(check.returncode, 0, check.stderr)
                    # and OpenSSL itself draws the exponent's line there
                    ct = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", "pubkey.pem"], self.dir,
                                 b"message")
                    self.assertEqual(ct.returncode != 0, EXPONENT_WARNING in warnings, ct.stderr)


REPLACE = ("make a new key and retire this one: whoever has the public key can work out the "
           "private one")


class KeyExportJudged(ExportChecks, ToolTest):
    """The key judged as rsa-keyaudit judges it before anything is written:
    true keys, each with one weakness, refused when it is broken and
    exported with one line for each warning."""

    def broken_rows(self):
        p, q, e, d = weak_keys.close_key(918)
        yield ("primes about 918 apart", (p, q, e, d),
               re.escape(f"pubkey.rsa: broken: factored by Fermat's method, its primes {q - p} "
                         f"apart; {REPLACE}"))
        big = weak_keys.random_prime(1003)
        yield ("the first prime above 2^20", weak_keys.key(big, 1048583),
               re.escape("pubkey.rsa: broken: a prime factor of 21 bits, which the elliptic-curve "
                         f"method finds; {REPLACE}"))
        yield ("a 64-bit factor", weak_keys.key(weak_keys.random_prime(960),
                                                weak_keys.random_prime(64)),
               re.escape("pubkey.rsa: broken: a prime factor of 64 bits, which the elliptic-curve "
                         f"method finds; {REPLACE}"))
        yield ("ROCA", weak_keys.roca_key(),
               re.escape("pubkey.rsa: broken: made by the generator whose keys Coppersmith's "
                         "method factors (ROCA); make a new key with other software and retire "
                         "this one; update the firmware of the smart card or TPM that made it"))
        yield ("a 200-bit d", weak_keys.wiener_key(),
               re.escape("pubkey.rsa: broken: its private exponent, a 200-bit number, found from "
                         "the public key by Wiener's method; make a new key with a full-size "
                         "private exponent and retire this one"))
        yield ("primes 2^500 + a and 2^524 + b", weak_keys.round_key(),
               r"pubkey\.rsa: broken: n = f\(2\^\d+\) for f of degree 2 with small "
               r"coefficients, which splits into two factors; make a new key and retire this "
               r"one: its primes are of a form anyone can guess")

    def test_a_broken_key_is_refused_and_nothing_written(self):
        for what, (p, q, e, d), message in self.broken_rows():
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    put_pair(dr, pair_texts(p * q, e, d))
                    before = snapshot(dr)
                    r = run([], dr, program=RSA_KEYEXPORT)
                    self.assertEqual(r.returncode, 255, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertRegex(r.stderr.decode(), f"^{message}\n$")
                    self.assertEqual(snapshot(dr), before)

    def test_a_weak_key_is_exported_with_one_line_for_each_warning(self):
        pattern = ("rsa-keyexport: pubkey.rsa: a patterned modulus: {} bytes repeating every 1, "
                   "which chance never makes; this key is exported all the same: find out what "
                   "made this key: no generator of random primes makes such a modulus; if it was "
                   "chosen, make a new key the ordinary way.")
        rows = [("e = 17", weak_keys.key_with_e(17), [small_exponent_warning(17)]),
                ("20 bytes 0xa5 on top", weak_keys.vanity_key(b"\xa5" * 20, 2048), [pattern]),
                ("e = 3 and 20 bytes 0xa5 on top", weak_keys.vanity_key(b"\xa5" * 20, 2048, 3),
                 [pattern, small_exponent_warning(3)])]
        for what, (p, q, e, d), warnings in rows:
            with self.subTest(what):
                with self.fresh_dir() as dr:
                    put_pair(dr, pair_texts(p * q, e, d))
                    r = run([], dr, program=RSA_KEYEXPORT)
                    repeated = (p * q).to_bytes(256, "big")
                    run_of = next(i for i, b in enumerate(repeated) if b != 0xa5)
                    expected = [w.format(run_of) for w in warnings]
                    self.assertExported(r, dr, expected)


if __name__ == "__main__":
    unittest.main()
