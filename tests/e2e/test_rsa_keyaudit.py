"""rsa-keyaudit run as an administrator would: a fleet generated here with
shared primes planted across every key form, a duplicate and each weak
kind, checked against a gcd of every pair; the forms themselves, skipped
lines, the report, exit statuses, --groups and a clean fleet made by
rsa-keygen."""

import base64
import itertools
import json
import math
import os
import shutil
import subprocess

from helpers import *

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def audit(args, cwd, stdin=None):
    return subprocess.run([RSA_KEYAUDIT] + list(args), cwd=cwd, input=stdin,
                          capture_output=True, timeout=300)


def json_lines(result):
    return [json.loads(line) for line in result.stdout.decode().splitlines()]


def by_kind(objects):
    """kind -> set of frozensets of places, the summary left out."""
    kinds = {}
    for o in objects:
        if o["kind"] != "summary":
            kinds.setdefault(o["kind"], set()).add(frozenset(o["keys"]))
    return kinds


def next_prime(x):
    r = openssl(["prime", "-hex", format(x, "x")], None)
    while b"is prime" not in r.stdout:
        x += 1
        r = openssl(["prime", "-hex", format(x, "x")], None)
    return x


def private_pem(p, q, e=65537):
    n = p * q
    d = pow(e, -1, (p - 1) * (q - 1))
    numbers = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                    rsa.RSAPublicNumbers(e, n))
    return numbers.private_key().private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption())


def public_pem(n, form, e=65537):
    return rsa.RSAPublicNumbers(e, n).public_key().public_bytes(
        serialization.Encoding.PEM, form).decode()


def other_type_line(kind, comment="x"):
    """A key line of another type: its blob names the type it stands under."""
    blob = ssh_string(kind.encode()) + ssh_string(os.urandom(32))
    return f"{kind} {base64.b64encode(blob).decode()} {comment}"


class Fleet(ToolTest):
    """One fleet, written once per test into its directory."""

    def setUp(self):
        super().setUp()
        self.primes = iter(openssl_prime(256) for _ in range(40))
        self.moduli = {}  # place -> n, every RSA key written

    def prime(self):
        return next(self.primes)

    def write(self, name, text, mode="w"):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)

    def build(self):
        P = [self.prime() for _ in range(4)]
        n = {k: P[i // 2] * self.prime() if i < 8 else None
             for i, k in enumerate(["rsa", "ak", "hashed", "pem", "ca", "cert", "pkcs1", "p8"])}
        # Pairs that share a prime: rsa/ak, hashed/pem, ca/cert, pkcs1/p8.
        self.write("fleet/host1/pubkey.rsa", f"e = 10001\nn = {n['rsa']:x}\n")
        ak = openssh_line(65537, n["ak"], "user@host").rstrip("\n")
        self.write("fleet/host2/authorized_keys",
                   "# keys allowed in\r\n"
                   f'command="echo a b",no-pty {ak}\r\n'
                   f"{other_type_line('ssh-ed25519')}\r\n"
                   "not a key at all\r\n", "w")
        hashed = openssh_line(65537, n["hashed"]).rstrip("\n")
        ca = openssh_line(65537, n["ca"]).rstrip("\n")
        self.write("fleet/host3/known_hosts",
                   f"|1|c2FsdHNhbHRzYWx0c2FsdA==|aGFzaGhhc2hoYXNoaGFzaGg= {hashed}\n"
                   f"@cert-authority *.example.com {ca}\n"
                   f"@revoked old.example.com {openssh_line(65537, n['rsa'])}"
                   f"plain.example.com,192.0.2.1 {other_type_line('ecdsa-sha2-nistp256', '')}\n")
        n["private"] = P[3] * self.prime()
        blocks = [public_pem(n["pem"], serialization.PublicFormat.SubjectPublicKeyInfo),
                  "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n",
                  public_pem(n["pkcs1"], serialization.PublicFormat.PKCS1),
                  private_pem(P[3], n["private"] // P[3]).decode()]
        self.write("fleet/host4/keys.pem", "".join(blocks))
        # The line each block begins on.
        self.block_lines = [1 + sum(b.count("\n") for b in blocks[:i]) for i in range(4)]
        p_cert, q_cert = P[2], self.prime()
        n["cert"] = p_cert * q_cert
        self.write("fleet/host5/key.pem", private_pem(p_cert, q_cert).decode())
        r = openssl(["req", "-x509", "-new", "-key", "key.pem", "-subj", "/CN=host5",
                     "-days", "1", "-out", "cert.pem"], self.path("fleet/host5"))
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(self.path("fleet/host5/key.pem"))
        n["p8"] = P[3] * self.prime()
        self.write("fleet/host6/pubkey.pem",
                   public_pem(n["p8"], serialization.PublicFormat.SubjectPublicKeyInfo))
        self.write("fleet/host7/binary", "\0\1\2ssh-rsa\n", "w")

        # Weak on their own: a seckey.rsa with a small factor, read for n only.
        small = 1048573 * self.prime() * self.prime()
        self.secret_d = 0xdead0000beef0000 * self.prime()
        self.write("fleet/host8/seckey.rsa", f"d = {self.secret_d:x}\nn = {small:x}\n")
        q = self.prime()
        close = next_prime(q + 2**40)
        root = self.prime()
        weak = {"even": (65537, 2 * self.prime() * self.prime()),
                "prime": (65537, openssl_prime(512)),
                "power": (65537, root * root),
                "fermat": (65537, q * close),
                "e1": (1, self.prime() * self.prime()),
                "e-even": (65536, self.prime() * self.prime()),
                "short": (65537, openssl_prime(160) * openssl_prime(160))}
        self.write("fleet/weak.pub", "".join(openssh_line(e, m, k) for k, (e, m) in weak.items()))

        self.moduli = {
            "fleet/host1/pubkey.rsa:1": n["rsa"], "fleet/host2/authorized_keys:2": n["ak"],
            # known_hosts:3 is @revoked: kept apart and audited for nothing.
            "fleet/host3/known_hosts:1": n["hashed"], "fleet/host3/known_hosts:2": n["ca"],
            "fleet/host4/keys.pem:1": n["pem"],
            f"fleet/host4/keys.pem:{self.block_lines[2]}": n["pkcs1"],
            f"fleet/host4/keys.pem:{self.block_lines[3]}": n["private"], "fleet/host5/cert.pem:1": n["cert"],
            "fleet/host6/pubkey.pem:1": n["p8"], "fleet/host8/seckey.rsa:1": small}
        for line, (_, m) in enumerate(weak.values(), 1):
            self.moduli[f"fleet/weak.pub:{line}"] = m
        return weak

    def test_finds_every_planted_weakness_in_every_form(self):
        weak = self.build()
        r = audit(["--json", "--min-bits", "500", "fleet"], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"")
        objects = json_lines(r)
        kinds = by_kind(objects)
        at = {k: f"fleet/weak.pub:{i}" for i, k in enumerate(weak, 1)}

        # Shared primes against a gcd of every pair of distinct moduli.
        sharing = {frozenset((a, b)) for (a, m), (b, k) in itertools.combinations(
            self.moduli.items(), 2) if m != k and math.gcd(m, k) > 2**20}
        named = {frozenset((a, b)) for group in kinds.pop("shared-prime")
                 for a, b in itertools.combinations(group, 2)
                 if self.moduli[a] != self.moduli[b]}
        self.assertEqual(named, sharing)
        self.assertEqual(len(sharing), 6)

        self.assertEqual(kinds, {
            "revoked-in-use": {frozenset({"fleet/host1/pubkey.rsa:1"})},
            "small-factor": {frozenset({"fleet/host8/seckey.rsa:1"})},
            "even": {frozenset({at["even"]})},
            "prime-modulus": {frozenset({at["prime"]})},
            "perfect-power": {frozenset({at["power"]})},
            "fermat": {frozenset({at["fermat"]})},
            "weak-exponent": {frozenset({at["e1"]}), frozenset({at["e-even"]})},
            "short": {frozenset({at["short"]})}})
        broken = {o["kind"] for o in objects if o.get("broken")}
        self.assertEqual(broken, {"shared-prime", "small-factor", "even", "prime-modulus",
                                  "perfect-power", "fermat"})

        summary = objects[-1]
        self.assertEqual(summary["kind"], "summary")
        self.assertEqual(summary["rsa_keys"], len(self.moduli))
        self.assertEqual(summary["revoked_keys"], 1)
        self.assertEqual(summary["other_types"], {"ssh-ed25519": 1, "ecdsa-sha2-nistp256": 1})
        self.assertEqual(summary["not_key_places"], ["fleet/host2/authorized_keys:4",
                                                     f"fleet/host4/keys.pem:{self.block_lines[1]}",
                                                     "fleet/host7/binary:1"])
        self.assertEqual(summary["not_keys"], 3)
        self.assertEqual(summary["private_keys_unread"], 0)  # read for its public part
        # The seckey.rsa's d is read by no one and printed nowhere.
        self.assertNotIn(format(self.secret_d, "x").encode(), r.stdout)

    def test_groups_find_what_the_single_tree_finds(self):
        self.build()
        one = audit(["--json", "--min-bits", "500", "fleet"], self.dir)
        for groups in ["2", "5"]:
            split = audit(["--json", "--min-bits", "500", "--groups", groups, "fleet"], self.dir)
            self.assertEqual((split.returncode, split.stdout), (one.returncode, one.stdout), groups)

    def test_human_report_names_places_as_reached_from_the_argument(self):
        self.build()
        r = audit(["--min-bits", "500", "fleet/"], self.dir)
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.decode().splitlines()
        self.assertIn("revoked-in-use: fleet/host1/pubkey.rsa:1 "
                      "(revoked at fleet/host3/known_hosts:3)", lines)
        self.assertIn("small-factor: fleet/host8/seckey.rsa:1 (broken: factor 1048573)", lines)
        self.assertIn("shared-prime: fleet/host1/pubkey.rsa:1 fleet/host2/authorized_keys:2 "
                      "(broken: 2 keys factored by a shared 256-bit prime)", lines)
        bits = {}
        for m in self.moduli.values():
            bits[m.bit_length()] = bits.get(m.bit_length(), 0) + 1
        self.assertEqual(lines[-3], f"keys: {len(self.moduli)} RSA (" + ", ".join(
            f"{b} bits: {c}" for b, c in sorted(bits.items(), reverse=True)) +
            "), 1 ecdsa-sha2-nistp256, 1 ssh-ed25519, 1 revoked")
        self.assertEqual(lines[-2], "skipped: 3 not keys (fleet/host2/authorized_keys:4, "
                                    f"fleet/host4/keys.pem:{self.block_lines[1]}, "
                                    "fleet/host7/binary:1), 0 private keys left unread, 0 unreadable")
        self.assertRegex(lines[-1], r"^findings: \d+ \(shared-prime 4, revoked-in-use 1, small-factor 1, "
                                    r"even 1, prime-modulus 1, perfect-power 1, fermat 1, "
                                    r"weak-exponent 2, short 1\); \d+ keys broken$")


class Inputs(ToolTest):
    def test_standard_input_and_a_link_given_are_read_a_link_inside_is_not(self):
        n = openssl_prime(256) * openssl_prime(256)
        line = openssh_line(65537, n).encode()
        r = audit(["--json", "--min-bits", "512", "-"], self.dir, stdin=line + line)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(by_kind(json_lines(r)),
                         {"duplicate": {frozenset({"(standard input):1", "(standard input):2"})}})

        os.mkdir(self.path("d"))
        with open(self.path("key.pub"), "wb") as f:
            f.write(line)
        os.symlink("../key.pub", self.path("d/link.pub"))
        os.symlink("key.pub", self.path("given.pub"))
        r = audit(["--json", "--min-bits", "512", "d", "given.pub"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json_lines(r)[-1]["rsa_keys"], 1)

    def test_a_key_with_an_overlong_comment_is_read(self):
        n = openssl_prime(256) * openssl_prime(256)
        with open(self.path("long"), "w") as f:
            f.write(openssh_line(65537, n, "c" * 3_000_000) + "x" * 3_000_000)
        r = audit(["--json", "--min-bits", "512", "long"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json_lines(r)[-1]
        self.assertEqual((summary["rsa_keys"], summary["not_key_places"]), (1, ["long:2"]))

    def test_exit_statuses(self):
        n = openssl_prime(256) * openssl_prime(256)
        with open(self.path("ok.pub"), "w") as f:
            f.write(openssh_line(65537, n))
        with open(self.path("junk"), "w") as f:
            f.write("no key\nhere\n")
        cases = [
            ([], 255, b"no PATH given"),
            (["--groups", "0", "ok.pub"], 255, b'--groups takes a number from 1 to 65536, not "0"'),
            (["--bogus", "ok.pub"], 255, b"unrecognized option"),
            (["missing"], 2, b"rsa-keyaudit: missing: No such file or directory\n"
                             b"rsa-keyaudit: no key found in the paths given\n"),
            (["junk"], 2, b"rsa-keyaudit: no key found in the paths given\n"),
            (["--min-bits", "512", "ok.pub"], 0, b""),
            (["ok.pub"], 1, b""),  # 512 bits is short of the default 2048
        ]
        for args, status, said in cases:
            with self.subTest(args=args):
                r = audit(args, self.dir)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)
                if status == 255:
                    self.assertEqual(r.stdout, b"")
        r = audit(["--help"], self.dir)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--groups K", r.stdout)
        r = audit(["--version"], self.dir)
        self.assertEqual(r.stdout.decode(), f"rsa-keyaudit (rsa-keygen) {RSA_KEYGEN_VERSION}\n")

    def test_a_clean_fleet_made_by_rsa_keygen_is_clean(self):
        for k in range(4):
            host = self.path(f"fleet/host{k}")
            os.makedirs(host)
            r = run(["512"], host)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = run([], host, program=RSA_KEYEXPORT)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = audit(["--min-bits", "512", "fleet"], self.dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Each host's five files, seckey.pem read for its public part, are
        # one key of one holder: a line of information, not a finding.
        files = ["pubkey.pem", "pubkey.rsa", "seckey.pem", "seckey.pem.pub", "seckey.rsa"]
        self.assertEqual(r.stdout.decode().splitlines(), [
            "note: " + " ".join(f"fleet/host{k}/{name}:1" for name in files) +
            " (one key in 5 places of one holder)" for k in range(4)] + [
            "keys: 20 RSA (512 bits: 20)",
            "skipped: 0 not keys, 0 private keys left unread, 0 unreadable",
            "findings: none"])


def key_pair_line(comment=""):
    """An OpenSSH line of a fresh 512-bit key, and its modulus."""
    n = openssl_prime(256) * openssl_prime(256)
    return openssh_line(65537, n, comment), n


class Forms(ToolTest):
    """Every form openssl and ssh-keygen write one key in, made here, read
    as that one key; the encrypted forms counted and left unread.  The files
    share one stem, as one key's forms do, so they are one holder's."""

    def test_every_form_of_one_key_is_that_key(self):
        d = self.path("forms")
        os.mkdir(d)

        def make(*args, out=None):
            r = subprocess.run(list(args), cwd=d, capture_output=True, stdin=subprocess.DEVNULL,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            if out is not None:
                with open(os.path.join(d, out), "wb") as f:
                    f.write(r.stdout)

        make("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
             "-out", "host.pem")
        make("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "host.pem", "-outform", "DER",
             "-out", "host.der")
        make("openssl", "rsa", "-in", "host.pem", "-traditional", "-out", "host.pkcs1.pem")
        make("openssl", "req", "-x509", "-new", "-key", "host.pem", "-subj", "/CN=host1",
             "-days", "1", "-outform", "DER", "-out", "host.crt")
        make("openssl", "req", "-new", "-key", "host.pem", "-subj", "/CN=host1", "-out", "host.csr")
        make("openssl", "req", "-new", "-key", "host.pem", "-subj", "/CN=host1", "-outform", "DER",
             "-out", "host.csr.der")
        make("openssl", "pkcs8", "-topk8", "-in", "host.pem", "-passout", "pass:x", "-out",
             "host.encrypted.pem")
        shutil.copy(os.path.join(d, "host.pkcs1.pem"), os.path.join(d, "host"))
        os.chmod(os.path.join(d, "host"), 0o600)
        make("ssh-keygen", "-p", "-N", "", "-f", "host")  # to OpenSSH's own format
        make("ssh-keygen", "-y", "-f", "host", out="host.pub")
        make("ssh-keygen", "-e", "-f", "host.pub", out="host.ssh2.pub")
        shutil.copy(os.path.join(d, "host"), os.path.join(d, "host.locked"))
        make("ssh-keygen", "-p", "-P", "", "-N", "passphrase", "-f", "host.locked")
        with open(os.path.join(d, "host")) as f:
            self.assertIn("OPENSSH PRIVATE KEY", f.read())
        with open(os.path.join(d, "host.ssh2.pub")) as f:
            self.assertIn("---- BEGIN SSH2 PUBLIC KEY ----", f.read())

        r = audit(["--json", "--min-bits", "1024", "forms"], self.dir)
        objects = json_lines(r)
        summary = objects[-1]
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        forms = ["host", "host.crt", "host.csr", "host.csr.der", "host.der", "host.pem",
                 "host.pkcs1.pem", "host.pub", "host.ssh2.pub"]
        self.assertEqual(summary["rsa_keys"], len(forms))
        self.assertEqual(summary["private_keys_unread"], 2)  # host.encrypted.pem, host.locked
        self.assertEqual(summary["not_keys"], 0, summary["not_key_places"])
        # One key, so one note naming every form, and nothing found.
        notes = [o for o in objects if o.get("note")]
        self.assertEqual(notes, [{"kind": "same-key", "note": True,
                                  "keys": [f"forms/{name}:1" for name in forms],
                                  "detail": f"one key in {len(forms)} places of one holder"}])


class Output(ToolTest):
    """What a name may hold never forges a line or reaches the terminal."""

    def test_a_name_with_a_line_feed_esc_and_bad_utf8_is_escaped_in_both_outputs(self):
        line, _ = key_pair_line()
        name = b"evil\nshared-prime: x (broken: y)\x1b]0;t\x07\xff\xfe\\.pub"
        os.mkdir(self.path("d"))
        with open(os.path.join(self.path("d").encode(), name), "w") as f:
            f.write(line + line)  # one key twice in one file: a duplicate
        plain = audit(["--min-bits", "512", "d"], self.dir)
        self.assertEqual(plain.returncode, 1, plain.stderr)
        lines = plain.stdout.split(b"\n")
        escaped = b"d/evil\\nshared-prime: x (broken: y)\\033]0;t\\a\\377\\376\\\\.pub"
        self.assertIn(b"duplicate: " + escaped + b":1 " + escaped + b":2 (", lines[0])
        self.assertFalse(any(line.startswith(b"shared-prime") for line in lines))
        self.assertNotIn(b"\x1b", plain.stdout)
        self.assertNotIn(b"\xff", plain.stdout)

        r = audit(["--json", "--min-bits", "512", "d"], self.dir)
        self.assertEqual(r.returncode, 1, r.stderr)
        text = r.stdout.decode("utf-8")  # valid UTF-8 throughout
        self.assertEqual(len(text.splitlines()), 2)  # the finding and the summary
        finding = json.loads(text.splitlines()[0])
        # The bytes come back as Python's surrogateescape gives them.
        self.assertEqual([os.fsencode(k) for k in finding["keys"]],
                         [b"d/" + name + b":1", b"d/" + name + b":2"])

    def test_a_modulus_over_max_bits_is_skipped_too_long_with_its_place(self):
        big = openssl_prime(1100) * openssl_prime(1100)
        line, _ = key_pair_line()
        with open(self.path("keys.pub"), "w") as f:
            f.write(line + openssh_line(65537, big))
        r = audit(["--min-bits", "512", "--max-bits", "2048", "keys.pub"], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines()[-2],
                         "skipped: 0 not keys, 1 too long (over 2048 bits) (keys.pub:2), "
                         "0 private keys left unread, 0 unreadable")
        r = audit(["--json", "--min-bits", "512", "keys.pub"], self.dir)  # 16384 by default
        summary = json_lines(r)[-1]
        self.assertEqual((summary["rsa_keys"], summary["too_long"]), (2, 0))


class ExitStatus(ToolTest):
    """1 on any finding; else 2 when anything named could not be read; 0 only
    when all was read and clean."""

    def test_a_missing_path_or_an_unreadable_file_is_never_clean(self):
        clean, _ = key_pair_line()
        with open(self.path("clean.pub"), "w") as f:
            f.write(clean)
        with open(self.path("weak.pub"), "w") as f:
            f.write(openssh_line(3, openssl_prime(100) * openssl_prime(100)))  # short
        # A file that opens and then fails to read, for root too.
        unreadable = "/proc/self/mem"
        cases = [
            (["clean.pub"], 0),
            (["clean.pub", "missing"], 2),
            (["clean.pub", unreadable], 2),
            (["missing"], 2),
            (["weak.pub", "missing"], 1),
            (["weak.pub", unreadable], 1),
        ]
        if os.geteuid() != 0:  # root reads a file of mode 0 all the same
            with open(self.path("locked.pub"), "w") as f:
                f.write(clean)
            os.chmod(self.path("locked.pub"), 0)
            cases += [(["clean.pub", "locked.pub"], 2), (["weak.pub", "locked.pub"], 1)]
        for args, status in cases:
            for json_flag in ([], ["--json"]):
                with self.subTest(args=args, json=json_flag):
                    r = audit(json_flag + ["--min-bits", "512"] + args, self.dir)
                    self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                    if status == 2:
                        self.assertRegex(r.stderr, rb"rsa-keyaudit: (missing|/proc/self/mem|"
                                                   rb"locked.pub): ")

    def test_a_fifo_named_on_the_command_line_is_read(self):
        clean, _ = key_pair_line()
        with open(self.path("clean.pub"), "w") as f:
            f.write(clean)
        r = subprocess.run(["bash", "-c", f'"$0" --json --min-bits 512 <(cat clean.pub)',
                            RSA_KEYAUDIT], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json_lines(r)[-1]["rsa_keys"], 1)


class Ownership(ToolTest):
    """One key in several places of one holder is a note; one key standing for
    several hosts or subjects is a duplicate; a revoked key is only revoked."""

    def write(self, name, text):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def kinds(self, *paths):
        r = audit(["--json", "--min-bits", "512"] + list(paths), self.dir)
        objects = json_lines(r)
        return r.returncode, by_kind(objects), objects

    def test_readmes_ssh_recipe_and_a_users_key_on_several_hosts_are_notes(self):
        os.makedirs(self.path("home/ssh-key"))
        self.assertEqual(run(["512", "65537"], self.path("home/ssh-key")).returncode, 0)
        r = run(["--comment", "admin@laptop"], self.path("home/ssh-key"), program=RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.makedirs(self.path("home/.ssh"))
        shutil.copy(self.path("home/ssh-key/seckey.pem.pub"), self.path("home/.ssh/id_rsa.pub"))
        with open(self.path("home/.ssh/id_rsa.pub")) as f:
            line = f.read()
        self.write("servers/a/authorized_keys", line)
        self.write("servers/b/authorized_keys", "no-pty " + line)
        status, kinds, objects = self.kinds("home", "servers")
        self.assertEqual(status, 0, objects)
        self.assertEqual(kinds, {"same-key": {frozenset(
            ["home/.ssh/id_rsa.pub:1", "home/ssh-key/pubkey.pem:1", "home/ssh-key/pubkey.rsa:1",
             "home/ssh-key/seckey.pem:1", "home/ssh-key/seckey.pem.pub:1",
             "home/ssh-key/seckey.rsa:1", "servers/a/authorized_keys:1",
             "servers/b/authorized_keys:1"])}})

    def test_one_host_under_several_names_in_known_hosts_is_a_note(self):
        line, _ = key_pair_line()
        self.write("known_hosts", f"gw1 {line}192.0.2.1 {line}")  # as ssh-keyscan writes it
        status, kinds, _ = self.kinds("known_hosts")
        self.assertEqual((status, kinds),
                         (0, {"same-key": {frozenset(["known_hosts:1", "known_hosts:2"])}}))

    def test_clones_are_duplicates_also_in_two_files_of_one_directory(self):
        line, _ = key_pair_line("root@template")
        other, _ = key_pair_line()
        self.write("collected/gw1.pub", line)
        self.write("collected/gw2.pub", line)
        self.write("hosts/gw3/ssh_host_rsa_key.pub", other)
        self.write("hosts/gw4/ssh_host_rsa_key.pub", other)
        self.write("hosts/gw4/known_hosts", f"gw3 {other}")
        status, kinds, _ = self.kinds("collected", "hosts")
        self.assertEqual((status, kinds), (1, {"duplicate": {
            frozenset(["collected/gw1.pub:1", "collected/gw2.pub:1"]),
            frozenset(["hosts/gw3/ssh_host_rsa_key.pub:1", "hosts/gw4/known_hosts:1",
                       "hosts/gw4/ssh_host_rsa_key.pub:1"])}}))

    def test_a_revoked_key_is_reported_as_revoked_only(self):
        weak = openssh_line(65537, openssl_prime(200) * openssl_prime(200))  # short, too
        self.write("known_hosts", f"@revoked old {weak}@revoked * {weak}")
        status, kinds, objects = self.kinds("known_hosts")
        self.assertEqual((status, kinds),
                         (0, {"revoked": {frozenset(["known_hosts:1", "known_hosts:2"])}}))
        self.assertEqual(objects[-1]["revoked_keys"], 2)
        # Still in use elsewhere, it is a finding naming where.
        self.write("host/pubkey.pub", weak)
        status, kinds, objects = self.kinds("known_hosts", "host")
        self.assertEqual(status, 1)
        self.assertEqual(set(kinds), {"revoked-in-use", "short"})
        self.assertEqual(kinds["revoked-in-use"], {frozenset(["host/pubkey.pub:1"])})
        self.assertEqual(kinds["short"], {frozenset(["host/pubkey.pub:1"])})
        finding = next(o for o in objects if o["kind"] == "revoked-in-use")
        self.assertEqual(finding["revoked_at"], ["known_hosts:1", "known_hosts:2"])
        self.assertTrue(finding["advice"])
