"""rsa-keyaudit cut into its four steps, each run as its own process the way
an engine runs them (split, product, reduce, merge): the merged report equal
byte for byte to the single run's over the same paths, and every part that
is missing, doubled, damaged or of another run refused with no report."""

import hashlib
import os
import tempfile

from helpers import *
from test_rsa_keyaudit import Fleet, audit, openssl_prime, private_pem, public_pem

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def group_of(n, groups):
    """The tool's group of a modulus: its digest's first 60 bits mod K."""
    return int(hashlib.sha256(format(n, "x").encode()).hexdigest()[:15], 16) % groups


def encrypted_block():
    key = rsa.generate_private_key(65537, 1024)
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.BestAvailableEncryption(b"secret")).decode()


class ShardedFleet(ToolTest):
    """The audit's own fleet, and beside it what a cut into slices and groups
    can get wrong."""

    GROUPS = (1, 2, 3, 5)
    prime, write, build = Fleet.prime, Fleet.write, Fleet.build

    def setUp(self):
        super().setUp()
        self.primes = iter(openssl_prime(256) for _ in range(80))
        self.moduli = {}

    def build_sharded(self):
        self.build()
        # One key in four forms in one directory: a note, not a finding.
        n = self.prime() * self.prime()
        self.write("fleet/host9/pubkey.rsa", f"e = 10001\nn = {n:x}\n")
        self.write("fleet/host9/pubkey.pem",
                   public_pem(n, serialization.PublicFormat.SubjectPublicKeyInfo))
        self.write("fleet/host9/pubkey.pkcs1.pem", public_pem(n, serialization.PublicFormat.PKCS1))
        self.write("fleet/host9/pubkey.pub", openssh_line(65537, n, "pubkey"))
        # One host key copied to two hosts: a duplicate across directories.
        clone = self.prime() * self.prime()
        for host in ("clone-a", "clone-b"):
            self.write(f"fleet/{host}/ssh_host_rsa_key.pub", openssh_line(65537, clone, "root@x"))
        # A prime shared by two keys that fall in different groups for every K > 1.
        p = self.prime()
        first = p * self.prime()
        while True:
            second = p * openssl_prime(256)
            if all(group_of(first, k) != group_of(second, k) for k in self.GROUPS if k > 1):
                break
        self.write("fleet/zz-a/key.pub", openssh_line(65537, first, "a"))
        self.write("fleet/zz-b/key.pub", openssh_line(65537, second, "b"))
        # A modulus over --max-bits, skipped with its place by the split that reads it.
        long = 1
        for _ in range(16):
            long *= self.prime()
        self.write("fleet/mm-long/key.pub", openssh_line(65537, long, "long"))
        # A not-a-key line and an encrypted private block, far apart in the list.
        self.write("fleet/aa-junk/notes.txt", "hello\n")
        self.write("fleet/zz-private/key.pem", encrypted_block())

    def paths(self):
        """Every top directory of the fleet and the loose file, in name order:
        the arguments that the slices cut."""
        fleet = self.path("fleet")
        return [os.path.join("fleet", e) for e in sorted(os.listdir(fleet))]

    def sharded(self, args, slices, groups, work, merge_args=()):
        """The four steps run one after the other; the merge's result."""
        paths = self.paths()
        splits = [os.path.join(work, f"split-{i}") for i in range(slices)]
        for i, out in enumerate(splits):
            r = audit(["--split", f"{i}/{slices}", "--groups", str(groups), "-o", out] + args
                      + paths, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
        products = [os.path.join(work, f"product-{g}") for g in range(groups)]
        for g, out in enumerate(products):
            r = audit(["--product", str(g), "-o", out] + splits, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
        reductions = [os.path.join(work, f"reduce-{g}") for g in range(groups)]
        for g, out in enumerate(reductions):
            r = audit(["--reduce", str(g), "-o", out] + args + splits + products, self.dir)
            self.assertEqual(r.returncode, 0, r.stderr)
        return splits, products, reductions, audit(
            ["--merge"] + list(merge_args) + splits + reductions, self.dir)


class Identity(ShardedFleet):
    def test_merged_report_is_the_single_runs_for_every_cut(self):
        self.build_sharded()
        args = ["--min-bits", "500", "--max-bits", "3000"]
        single = {mode: audit(list(mode) + args + self.paths(), self.dir)
                  for mode in [(), ("--json",)]}
        self.assertEqual(single[()].returncode, 1, single[()].stderr)
        text = single[()].stdout.decode()
        # The fixture plants what the cut could lose.
        self.assertIn("note: fleet/host9/pubkey.pem:1", text)
        self.assertIn("duplicate: fleet/clone-a/ssh_host_rsa_key.pub:1", text)
        self.assertIn("shared-prime: fleet/zz-a/key.pub:1 fleet/zz-b/key.pub:1", text)
        self.assertIn("1 private keys left unread", text)
        self.assertIn("1 too long (over 3000 bits) (fleet/mm-long/key.pub:1)", text)
        for slices, groups in [(1, 1), (2, 2), (3, 3), (4, 5), (len(self.paths()), 2)]:
            for mode in [(), ("--json",)]:
                with self.subTest(slices=slices, groups=groups, mode=mode), self.fresh_work() as w:
                    *_, merged = self.sharded(args, slices, groups, w, mode)
                    self.assertEqual(merged.stderr, single[mode].stderr)
                    self.assertEqual((merged.returncode, merged.stdout.decode()),
                                     (single[mode].returncode, single[mode].stdout.decode()))

    def test_lists_reach_every_group_as_in_the_single_run(self):
        self.build_sharded()
        # A prime of an earlier audit and a compromised modulus, each in one
        # key of the fleet: every reduce must see both lists.
        known = self.prime()
        self.write("fleet/kk-known/key.pub", openssh_line(65537, known * self.prime(), "k"))
        listed = self.prime() * self.prime()
        self.write("fleet/kk-listed/key.pub", openssh_line(65537, listed, "l"))
        self.write("known.txt", f"{known:x}\n")
        self.write("blocked.txt", f"{listed:x}\n")
        args = ["--min-bits", "500", "--max-bits", "3000", "--known-primes", "known.txt",
                "--blocklist", "blocked.txt"]
        single = audit(args + self.paths(), self.dir)
        text = single.stdout.decode()
        self.assertIn("shared-prime: fleet/kk-known/key.pub:1", text)
        self.assertIn("blocklisted: fleet/kk-listed/key.pub:1", text)
        for slices, groups in [(1, 1), (3, 5)]:
            with self.subTest(slices=slices, groups=groups), self.fresh_work() as w:
                *_, merged = self.sharded(args, slices, groups, w)
                self.assertEqual((merged.returncode, merged.stdout.decode()),
                                 (single.returncode, text))

    def fresh_work(self):
        return tempfile.TemporaryDirectory(dir=self.dir)


class Refusals(ShardedFleet):
    """A merge or reduce given a wrong set of parts says what is wrong,
    prints no report and exits 255."""

    def setUp(self):
        super().setUp()
        self.build_sharded()
        self.work = self.path("work")
        os.mkdir(self.work)
        self.splits, self.products, self.reductions, merged = self.sharded([], 2, 3, self.work)
        self.assertIn(merged.returncode, (0, 1), merged.stderr)
        other = self.path("other")
        os.mkdir(other)
        # Another K over the same keys, and the same K over other keys.
        self.other_k = self.sharded([], 2, 2, other)
        os.remove(self.path("fleet/weak.pub"))
        os.mkdir(self.path("stale"))
        self.other_keys = self.sharded([], 2, 3, self.path("stale"))

    def damaged(self, path, how):
        out = os.path.join(self.work, "damaged-" + os.path.basename(path))
        data = open(path, "rb").read()
        if how == "truncated":
            data = data[:len(data) * 2 // 3]
        else:  # one bit flipped in the middle
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 1]) + data[middle + 1:]
        with open(out, "wb") as f:
            f.write(data)
        return out

    def assertRefused(self, args, message):
        r = audit(args, self.dir)
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertIn(message, r.stderr.decode())

    def test_bad_reduce_inputs(self):
        s, p = self.splits, self.products
        out = os.path.join(self.work, "r")
        cases = {
            "missing product": (s + p[:2], "the product of group 2 is missing"),
            "doubled product": (s + p + p[:1], "group 0 given twice"),
            "truncated product": (s + p[:1] + [self.damaged(p[1], "truncated")] + p[2:],
                                  "truncated or corrupt"),
            "corrupt product": (s + p[:1] + [self.damaged(p[1], "flipped")] + p[2:],
                                "truncated or corrupt"),
            "product of another K": (s + p[:2] + self.other_k[1][:1], "a product of 2 groups"),
            "product of other keys": (s + p[:2] + self.other_keys[1][2:],
                                      "a product of another key set"),
            "missing slice": (s[:1] + p, "slice 1 of 2 is missing"),
            "doubled slice": (s + s[:1] + p, "slice 0 given twice"),
            "truncated split": ([s[0], self.damaged(s[1], "truncated")] + p,
                                "truncated or corrupt"),
        }
        for name, (inputs, message) in cases.items():
            with self.subTest(name):
                self.assertRefused(["--reduce", "0", "-o", out] + inputs, message)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([e for e in os.listdir(self.work) if e.startswith(".")], [])

    def test_bad_merge_inputs(self):
        s, r = self.splits, self.reductions
        cases = {
            "K-1 reductions": (s + r[:2], "the reduction of group 2 is missing"),
            "doubled reduction": (s + r + r[1:2], "group 1 given twice"),
            "truncated reduction": (s + r[:2] + [self.damaged(r[2], "truncated")],
                                    "truncated or corrupt"),
            "corrupt reduction": (s + r[:2] + [self.damaged(r[2], "flipped")],
                                  "truncated or corrupt"),
            "reduction of another K": (s + r[:2] + self.other_k[2][:1], "a reduction of 2 groups"),
            "reduction of other keys": (s + r[:2] + self.other_keys[2][2:],
                                        "a reduction of another key set"),
            "stale split": (s[:1] + self.other_keys[0][1:] + r, "a reduction of another key set"),
            "a product for a reduction": (s + r[:2] + self.products[2:], "a product, where"),
            "not a part at all": (s + r + [self.path("fleet/host1/pubkey.rsa")], "not a file of a sharded audit"),
        }
        for name, (inputs, message) in cases.items():
            with self.subTest(name):
                self.assertRefused(["--merge"] + inputs, message)

