"""rsa-keygen run as a user would: its command line, the keys it makes, its
two key files and how they are replaced, and what a failing timer does."""

import itertools
import os
import random
import resource
import signal
import stat
import tempfile
import time
import unittest

from helpers import *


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
        # A limit of 256 bytes, less than the d line of a 1024-bit key: the
        # pair's first write that goes past it fails.
        for sigxfsz in [signal.SIG_DFL, signal.SIG_IGN]:
            for env in [None, with_file_faults(NO_TMPFILE="1")]:
                with self.subTest(sigxfsz=sigxfsz, named_temporaries=env is not None):
                    with self.fresh_dir() as d:
                        def limited(sigxfsz=sigxfsz):
                            signal.signal(signal.SIGXFSZ, sigxfsz)
                            resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))
                        self.put_old_pair()
                        r = run(["1024"], d, env=env, preexec=limited)
                        self.assertFailsCleanly(r, "seckey.rsa: writing its new file: File too large")
                        self.assertOldPairKept()
                        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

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
        p = start(["4096"], self.dir)
        # Wait until the files are being prepared, then interrupt.
        p.stderr.readline()
        p.stderr.readline()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=bound(60))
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
                    p.communicate(timeout=bound(60))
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
                    out, err = p.communicate(timeout=bound(60))
                    self.assertEqual(p.returncode, 255)
                    self.assertEqual(err.decode().split("\n")[-2:], [f"{name}: Is a directory", ""])
                    self.assertTrue(os.path.isdir(self.path(name)))
                    other = "pubkey.rsa" if name == "seckey.rsa" else "seckey.rsa"
                    with open(self.path(other)) as f:
                        self.assertEqual(f.read(), self.OLD_PAIR[other])
                    self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])


class KeyFileFaults(ToolTest):
    """File systems that fail or lack a feature, from the preloaded fixture."""

    def test_a_file_that_cannot_be_made_whole_leaves_the_old_pair(self):
        io = "Input/output error"
        placing, syncing = "putting it in place: ", "syncing its new file: "
        journal, directory = "syncing the commit journal: ", "syncing the directory for the commit journal: "
        rows = [  # fault switches, the message's file and step
            ({"RENAME_FAIL": "pubkey.rsa"}, "pubkey.rsa: " + placing),
            ({"RENAME_FAIL": "pubkey.rsa", "RENAME_NO_EXCHANGE": "1"}, "pubkey.rsa: " + placing),
            ({"RENAME_FAIL": "pubkey.rsa", "RENAME_NO_EXCHANGE": "1", "NO_TMPFILE": "1"},
             "pubkey.rsa: " + placing),
            ({"RENAME_FAIL": "seckey.rsa", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa: " + placing),
            ({"FSYNC_FAIL_FILE": "1"}, "seckey.rsa: " + syncing),
            ({"FSYNC_FAIL_FILE": "2"}, "pubkey.rsa: " + syncing),
            ({"FSYNC_FAIL_FILE": "3"}, "seckey.rsa: " + journal),
            ({"FSYNC_FAIL_DIR": "1"}, "seckey.rsa: " + directory),  # nothing has moved
            # The pair's: both moved and put back.
            ({"FSYNC_FAIL_DIR": "2"}, "seckey.rsa: syncing the directory: "),
            ({"FSYNC_FAIL_DIR": "1", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa: " + directory),
            ({"FSYNC_FAIL_DIR": "2", "RENAME_NO_EXCHANGE": "1"}, "seckey.rsa: syncing the directory: "),
            ({"FSYNC_FAIL_DIR": "2", "RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1"},
             "seckey.rsa: syncing the directory: "),
            # Taking a private name fails for a reason other than a name taken:
            # the file cannot be opened, in the plain form.
            ({"NO_TMPFILE": "1", "CREATE_FAIL": "1"}, "seckey.rsa: "),
        ]
        for switches, name in rows:
            for old_pair in [True, False]:
                with self.subTest(**switches, old_pair=old_pair):
                    with self.fresh_dir() as d:
                        if old_pair:
                            self.put_old_pair()
                        r = run(["256"], d, env=with_file_faults(**switches))
                        self.assertFailsCleanly(r, name + io)
                        if old_pair:
                            self.assertOldPairKept()
                        self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"] if old_pair else [])

    def test_an_old_pair_is_replaced_whole_and_the_secret_made_owner_only(self):
        # On a file system with everything (no switch: the fixture is not
        # loaded), and without anonymous files, swaps, hard links or locks.
        rows = [{}, {"NO_TMPFILE": "1"}, {"RENAME_NO_EXCHANGE": "1"},
                {"NO_TMPFILE": "1", "RENAME_NO_EXCHANGE": "1"}, {"NO_FLOCK": "1"},
                {"RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1"},
                {"RENAME_NO_EXCHANGE": "1", "LINK_FAIL": "1", "NO_TMPFILE": "1"}]
        if os.geteuid() == 0:  # an ordinary user meets it in Unprivileged
            rows.append({"PROC_LINK_FAIL": "1"})
        for switches in rows:
            with self.subTest(**switches):
                with self.fresh_dir() as d:
                    self.put_old_pair(secret_mode=0o644)
                    env = with_file_faults(**switches) if switches else None
                    self.assertKeyWorks(run(["256"], d, env=env))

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
            p.communicate(timeout=bound(30))
            left = max(left, len([n for n in self.entries() if ".tmp." in n]))
        self.assertGreater(left, 0, "no kill left anything: the test proves nothing")
        self.assertKeyWorks(run(["256"], self.dir))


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
                    self.assertEndedWith255(r, message)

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


if __name__ == "__main__":
    unittest.main()
