"""rsa-keyaudit's checks of single keys and its lists, run as an
administrator would: a fleet that plants each weakness of a key on its own
in two forms beside clean keys in every form, a blocklist of moduli and
digests, primes from an earlier audit, and the lists' own errors."""

import base64
import hashlib
import json
import os
import subprocess

from helpers import *
import weak_keys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def audit(args, cwd):
    return subprocess.run([RSA_KEYAUDIT] + list(args), cwd=cwd, capture_output=True, timeout=300)


def pem_line(e, n):
    return rsa.RSAPublicNumbers(e, n).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


# Each form: the file name a key is kept under and its text.
FORMS = {
    "rsa": ("pubkey.rsa", lambda e, n: f"e = {e:x}\nn = {n:x}\n"),
    "ssh": ("authorized_keys", lambda e, n: openssh_line(e, n, "admin@host") + "\n"),
    "pem": ("pubkey.pem", pem_line),
}


def digest(n):
    return hashlib.sha256(n.to_bytes((n.bit_length() + 7) // 8, "big")).hexdigest()


class PlantedChecks(ToolTest):
    """One fleet: every weakness in two forms, clean keys in all three."""

    @classmethod
    def setUpClass(cls):
        planted = {  # kind: (two keys (p, q, e, d), whether broken)
            "roca": ([weak_keys.roca_key() for _ in range(2)], True),
            "wiener": ([weak_keys.wiener_key() for _ in range(2)], True),
            "polynomial": ([weak_keys.round_key() for _ in range(2)], True),
            "pattern": ([weak_keys.vanity_key(b"\xa5" * 20), weak_keys.vanity_key(b"\xde\xad" * 8)],
                        False),
            "unusual-exponent": ([weak_keys.key_with_e(3, 1024), weak_keys.key_with_e(17, 1024)],
                                 False),
            "blocklisted": ([weak_keys.key_with_e(65537, 1024) for _ in range(2)], True),
            "shared-prime": ([weak_keys.key_with_e(65537, 1024) for _ in range(2)], True),
        }
        cls.planted = planted
        cls.clean = {form: weak_keys.key_with_e(65537, 1024) for form in FORMS}

    def write_fleet(self):
        """The fleet's files; kind -> set of frozensets of its keys' places."""
        forms = list(FORMS)
        expected = {}
        for i, (kind, (keys, _)) in enumerate(self.planted.items()):
            for k, (p, q, e, d) in enumerate(keys):
                form = forms[(i + k) % len(forms)]
                name, text = FORMS[form]
                path = f"fleet/{kind}-{k}/{name}"
                os.makedirs(self.path(os.path.dirname(path)), exist_ok=True)
                write_files(self.dir, {path: text(e, p * q)})
                expected.setdefault(kind, set()).add(frozenset({path + ":1"}))
        for form, (p, q, e, d) in self.clean.items():
            name, text = FORMS[form]
            os.makedirs(self.path(f"fleet/clean-{form}"))
            write_files(self.dir, {f"fleet/clean-{form}/{name}": text(e, p * q)})
        blocked = [p * q for p, q, _, _ in self.planted["blocklisted"][0]]
        write_files(self.dir, {
            "blocklist": f"# from the vendor's advisory\n{blocked[0]:x}\n\n{digest(blocked[1])}\n",
            "primes": "".join(f"{p:x}\n" for p, _, _, _ in self.planted["shared-prime"][0])})
        return expected

    def test_each_planted_weakness_is_found_in_every_form_and_clean_keys_are_not(self):
        expected = self.write_fleet()
        r = audit(["--json", "--min-bits", "1024", "--blocklist", "blocklist", "--known-primes",
                   "primes", "fleet"], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        found = [json.loads(line) for line in r.stdout.decode().splitlines()]
        kinds = {}
        for o in found[:-1]:
            kinds.setdefault(o["kind"], set()).add(frozenset(o["keys"]))
            self.assertEqual(o["broken"], self.planted[o["kind"]][1], o)
            self.assertTrue(o["detail"], o)
        # Round primes leave hundreds of zero bits in n: a pattern as well.
        expected["pattern"] |= expected["polynomial"]
        self.assertEqual(kinds, expected)
        self.assertEqual(found[-1]["kind"], "summary")
        self.assertEqual(found[-1]["rsa_keys"], 17)
        # Each shared prime names the line of the file it came from.
        details = sorted(o["detail"] for o in found if o["kind"] == "shared-prime")
        self.assertEqual(details, [f"broken: factored by the 512-bit prime listed at primes:{k}"
                                   for k in (1, 2)])
        blocked = sorted(o["detail"] for o in found if o["kind"] == "blocklisted")
        self.assertEqual(blocked, [f"broken: a known compromised key, listed at blocklist:{k}"
                                   for k in (2, 4)])

    def test_the_lists_find_nothing_in_clean_keys(self):
        self.write_fleet()
        r = audit(["--min-bits", "1024", "--blocklist", "blocklist", "--known-primes", "primes",
                   "fleet/clean-rsa", "fleet/clean-ssh", "fleet/clean-pem"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"findings: none\n", r.stdout)


class ListErrors(ToolTest):
    def test_a_list_that_cannot_be_read_or_has_a_wrong_line_ends_the_run(self):
        p, q, e, _ = weak_keys.key_with_e(65537, 512)
        composite = weak_keys.random_prime(64) * weak_keys.random_prime(64)
        write_files(self.dir, {"key.pub": openssh_line(e, p * q) + "\n",
                               "bad-blocklist": "# moduli\nabc\nnot hex\n",
                               "bad-primes": f"{p:x}\n{composite:x}\n",
                               "words": "a prime\n"})
        rows = [(["--blocklist", "missing"], "rsa-keyaudit: missing: No such file or directory"),
                (["--blocklist", "bad-blocklist"],
                 "rsa-keyaudit: bad-blocklist:3: neither a modulus in hex nor a SHA-256 digest"),
                (["--known-primes", "bad-primes"], "rsa-keyaudit: bad-primes:2: not a prime"),
                (["--known-primes", "words"], "rsa-keyaudit: words:1: not a prime in hex")]
        for args, message in rows:
            with self.subTest(args):
                r = audit(args + ["key.pub"], self.dir)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), message + "\n")


if __name__ == "__main__":
    unittest.main()
