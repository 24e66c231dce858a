"""What the tools share: one directory, its lock and its commits when both
run or one is killed midway, the files' modes, the options, and the secrets
kept inside the process."""

import contextlib
import ctypes
import fcntl
import itertools
import math
import os
import pty
import pwd
import resource
import secrets
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from helpers import *


def has_user(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


# An ordinary run of each tool in a directory holding a pair: rsa-keygen
# makes a small one, rsa-keyexport exports it.
TOOL_ARGS = {RSA_KEYGEN: ["64"], RSA_KEYEXPORT: []}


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
        out, err = process.communicate(timeout=bound(30))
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

    def test_a_set_killed_in_its_commit_is_made_whole_by_the_next_run_of_either_tool(self):
        # Each row: the set, the program that writes it, the file-system
        # variants, whether a set was there before, and how the killed run
        # is set up and the next one checked.
        def pair_before(d, with_old):
            if not with_old:
                return {name: None for name in old_pair()}
            put_made_pair(d)
            return old_pair()
        def pem_before(d, with_old):
            put_made_pair(d)
            if with_old:
                self.assertEqual(run([], d, program=RSA_KEYEXPORT).returncode, 0)
            old = texts(d, PEM_FILES)
            put_made_pair(d, 1)
            return old
        def pair_after(d, old, next_tool, r):
            if r.returncode != 0 and next_tool == RSA_KEYEXPORT and None in old.values():
                # Back to no pair at all; the dead run's temporaries are the
                # next commit's to sweep.
                self.assertEqual(r.stderr.decode().split("\n")[-2:],
                                 ["pubkey.rsa: No such file or directory", ""])
                self.assertEqual([n for n in self.entries() if ".tmp." not in n], [])
                return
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
        def pem_after(d, old, next_tool, r):
            self.assertEqual(r.returncode, 0, r.stderr)
            now = texts(d, PEM_FILES)
            self.assertTrue(now == old or all(now[n] != old[n] for n in PEM_FILES), now)
            if None in now.values():  # back to no export at all
                self.assertPairWorks()
                return
            self.assertPairWorks(others=PEM_FILES)
            exported_key(d)
        # Swaps that work where hard links do not: the old file is then kept
        # at the fresh name only.
        swaps_without_links = {"LINK_FAIL": "1"}
        rows = [("pair", RSA_KEYGEN, self.VARIANTS + [swaps_without_links], True, pair_before, pair_after),
                ("pair", RSA_KEYGEN, self.VARIANTS[:1], False, pair_before, pair_after),
                ("export", RSA_KEYEXPORT, self.VARIANTS[:3] + [swaps_without_links], True, pem_before,
                 pem_after),
                ("export", RSA_KEYEXPORT, self.VARIANTS[:1], False, pem_before, pem_after)]
        for what, program, variants, with_old, before, after in rows:
            mixed = 0
            for variant in variants:
                def attempt(env, point, next_tool):
                    nonlocal mixed
                    killed = False  # stays so when the subtest fails, which ends the series
                    with self.subTest(set=what, old_set=with_old, **variant, kill=point,
                                      next=os.path.basename(next_tool)):
                        with self.fresh_dir() as d:
                            old = before(d, with_old)
                            r = run(TOOL_ARGS[program], d, env=env, program=program)
                            if r.returncode == 0:
                                return False
                            self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                            killed = True
                            left = texts(d, old)
                            if len({left[name] == old[name] for name in old}) > 1:
                                mixed += 1
                            r = run(TOOL_ARGS[next_tool], d, program=next_tool)
                            after(d, old, next_tool, r)
                    return killed
                self.kill_points(variant, attempt)
            self.assertGreater(mixed, 0, f"no kill left a mixed {what}: the test proves nothing")

    def test_fatal_signals_in_the_commit_wait_until_the_set_is_whole(self):
        # Stopped after the first file changed hands, signalled, continued:
        # the commit ends whole, then the signal ends the run as it would have.
        for variant in [{}, {"RENAME_NO_EXCHANGE": "1"}]:
            for program in [RSA_KEYGEN, RSA_KEYEXPORT]:
                for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
                    with self.subTest(**variant, program=os.path.basename(program), signal=sig.name):
                        with self.fresh_dir() as d:
                            old = old_pair()
                            put_made_pair(d)
                            p = start(TOOL_ARGS[program], d,
                                      env=with_file_faults(STOP_AFTER="rename:1", **variant),
                                      program=program)
                            wait_until_stopped(p)
                            p.send_signal(sig)
                            p.send_signal(signal.SIGCONT)
                            out, err = p.communicate(timeout=bound(60))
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
                        put_made_pair(d)
                        p = start(TOOL_ARGS[program], d, env=with_file_faults(STOP_AFTER=moment), program=program,
                                  preexec=ignore)
                        wait_until_stopped(p)
                        for sig in sigs:
                            p.send_signal(sig)
                        p.send_signal(signal.SIGCONT)
                        _, err = p.communicate(timeout=bound(60))
                        self.assertEqual(p.returncode, 0, err)
                        self.assertPairWorks(others=PEM_FILES if program == RSA_KEYEXPORT else ())


class DeadRunsLeftovers(ToolTest):
    """What a killed run left, met by the next run of either tool after others
    have been at the directory: a file that is not provably the dead run's is
    left where it is and named, and the run refuses to replace a set."""

    # The file syncs of a commit of the pair: seckey.rsa's, pubkey.rsa's,
    # the journal's, then the directory's for the journal.
    JOURNAL_ON_DISK = "fsync:4"

    def journal(self, d):
        names = [n for n in os.listdir(d) if ".commit." in n]
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(d, names[0])) as f:
            return names[0], [line.split() for line in f.read().splitlines()[1:-1]]

    def assertRefusedLeaving(self, r, left):
        self.assertEqual(r.returncode, 255, r.stderr)
        lines = r.stderr.decode().split("\n")
        for name in left:
            self.assertTrue([l for l in lines if l.startswith(name + ": left as it is")], r.stderr)
        self.assertRegex(lines[-2], r"^\S+: not replaced while a dead run's files are left")
        self.assertNotIn("written", r.stderr.decode())

    def test_another_users_file_at_a_freed_temporary_name_is_not_taken_for_roots(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to be the victim and to make another user's files")
        os.chmod(self.dir, 0o1777)
        # Root's first pair, killed between its two moves (the first rename
        # call is the swap that finds no file to swap with).
        r = run(["64"], self.dir, env=with_file_faults(KILL_AFTER="rename:2"))
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
        _, entries = self.journal(self.dir)
        freed = entries[0][1]
        self.assertFalse(os.path.exists(self.path(freed)))
        for name in [freed, "pubkey.rsa"]:
            with open(self.path(name), "w") as f:
                f.write("the attacker's\n")
            os.chown(self.path(name), 65534, 65534)
        for program in [RSA_KEYEXPORT, RSA_KEYGEN]:
            with self.subTest(program=os.path.basename(program)):
                r = run(TOOL_ARGS[program], self.dir, program=program)
                self.assertRefusedLeaving(r, ["pubkey.rsa", freed])
                for name in [freed, "pubkey.rsa"]:
                    self.assertEqual(os.stat(self.path(name)).st_uid, 65534)
                self.assertFalse([n for n in self.entries() if n.endswith(".pem") or n.endswith(".pub")])

    def test_a_live_runs_temporary_at_a_name_a_dead_runs_journal_gives(self):
        # Every run has the same pid in a container of its own, and none has
        # anonymous files: the names of a live run's temporaries are those of
        # a dead one's.  (The shell stays pid 1: a namespace's first process
        # cannot be killed from inside, as the fixture does.)
        if os.geteuid() != 0 or subprocess.run(["unshare", "--pid", "--fork", "true"]).returncode != 0:
            self.skipTest("needs root and unshare --pid for runs of the same pid")
        pid_1 = ["unshare", "--pid", "--fork", "--kill-child", "sh", "-c", '"$0" "$@"; exit $?']
        no_tmpfile = dict(NO_TMPFILE="1")
        put_made_pair(self.dir)
        old = texts(self.dir, old_pair())
        r = subprocess.run(pid_1 + [RSA_KEYGEN, "64"], cwd=self.dir, capture_output=True,
                           timeout=bound(60),
                           env=with_file_faults(KILL_AFTER="rename:1", **no_tmpfile))
        self.assertNotEqual(r.returncode, 0, r.stderr)
        _, entries = self.journal(self.dir)
        # README names the temporaries as leftovers one may remove.
        for name in self.entries():
            if ".tmp." in name:
                os.unlink(self.path(name))
        live = subprocess.Popen(pid_1 + [RSA_KEYGEN, "64"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=with_file_faults(STOP_AFTER="fsync:1", **no_tmpfile))
        try:
            deadline = time.monotonic() + bound(30)
            # Stopped once its secret file is synced.
            while "\nn = " not in (texts(self.dir, {entries[0][1]: ""})[entries[0][1]] or ""):
                self.assertLess(time.monotonic(), deadline, "the live run made no temporary")
                time.sleep(0.01)
            before = texts(self.dir, {entries[0][1]: ""})
            r = run(["64"], self.dir, env=with_file_faults(**no_tmpfile))
            self.assertRefusedLeaving(r, [entries[0][1]])
            self.assertEqual(texts(self.dir, {entries[0][1]: ""}), before)
            self.assertEqual(texts(self.dir, old)["pubkey.rsa"], old["pubkey.rsa"])
        finally:
            live.kill()
            live.communicate(timeout=bound(30))

    def test_a_reused_inode_number_does_not_make_an_edited_key_file_the_dead_runs(self):
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            self.skipTest("needs root and mkfs.ext4 for an ext4 file system that reuses inode numbers")
        image, mount = self.path("ext4.img"), self.path("mnt")
        os.mkdir(mount)
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", image], check=True)
        if subprocess.run(["mount", "-o", "loop", image, mount], capture_output=True).returncode != 0:
            self.skipTest("cannot loop-mount an ext4 image here")
        try:
            put_made_pair(mount)
            r = run(["64"], mount, env=with_file_faults(KILL_AFTER=self.JOURNAL_ON_DISK))
            self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
            _, entries = self.journal(mount)
            identity = entries[0][2].split(":")  # device:inode:...
            fresh_inode = int(identity[1] if len(identity) > 1 else identity[0])
            for name in os.listdir(mount):
                if ".tmp." in name:
                    os.unlink(os.path.join(mount, name))
            subprocess.run(["sed", "-i", "s/^d = /d = /", "seckey.rsa"], cwd=mount, check=True)
            with open(os.path.join(mount, "seckey.rsa")) as f:
                edited = f.read()
            reused = os.stat(os.path.join(mount, "seckey.rsa")).st_ino == fresh_inode
            r = run(["64"], mount)
            self.assertRefusedLeaving(r, ["seckey.rsa"])
            with open(os.path.join(mount, "seckey.rsa")) as f:
                self.assertEqual(f.read(), edited, f"inode number reused: {reused}")
        finally:
            subprocess.run(["umount", mount], check=True)


def identity_text(path):
    """A file's identity as a commit journal writes it, from stat alone, as
    anyone who may list the directory can read it."""
    out = subprocess.run(["stat", "-c", "%i %s %.9W %.9Y", path], capture_output=True,
                         check=True, text=True).stdout.split()
    st = os.stat(path)
    def seconds_and_nanoseconds(text):
        whole, _, part = text.partition(".")
        return (whole, str(int(part or "0"))) if whole not in ("-", "?") else ("0", "0")
    born, modified = seconds_and_nanoseconds(out[2]), seconds_and_nanoseconds(out[3])
    device = (os.major(st.st_dev) << 32) | os.minor(st.st_dev)
    return ":".join([str(device), out[0], out[1], *born, *modified])


class ProvedBeforeMoved(ToolTest):
    """What the next run proves of a dead commit before it moves anything:
    that its journal and files are what a run of this tool makes, wherever
    the disk is attached now, and that an undoing cut short leaves a state
    it settles."""

    # A pid no kernel hands out by default, for a planted journal's names.
    PID = "2147483000"
    TEAM_GID = 64999  # a group of its own for the team directory; setpriv needs no entry

    def plant(self, d, attacker, victim_files):
        """As `attacker` (a setpriv prefix), hard-links two of the victim's
        files she may write as a dead run's journal and temporary, and writes
        into the journal a commit that would roll the pair back: seckey.rsa
        given as a new file without an old one, pubkey.rsa's commit not yet
        made, so that undoing it would remove seckey.rsa."""
        journal = f"seckey.rsa.commit.{self.PID}.0"
        fresh_public = f"pubkey.rsa.tmp.{self.PID}.0"
        as_her = lambda *command: subprocess.run(attacker + list(command), cwd=d, check=True,
                                                 capture_output=True)
        as_her("ln", victim_files[1], fresh_public)
        text = (f"rsa-keygen commit journal 2\n"
                f"seckey.rsa seckey.rsa.tmp.{self.PID}.0 {identity_text(os.path.join(d, 'seckey.rsa'))} - -\n"
                f"pubkey.rsa {fresh_public} {identity_text(os.path.join(d, fresh_public))} "
                f"pubkey.rsa.tmp.{self.PID}.1 {identity_text(os.path.join(d, 'pubkey.rsa'))}\n"
                "end\n")
        as_her("ln", victim_files[0], journal)
        subprocess.run(attacker + ["sh", "-c", 'cat > "$0"', journal], cwd=d, input=text.encode(),
                       check=True)
        return journal, fresh_public

    @staticmethod
    def state(d):
        """Every entry's text and its inode and owner, which a run must not change."""
        return snapshot(d), {name: (os.lstat(os.path.join(d, name)).st_ino,
                                    os.lstat(os.path.join(d, name)).st_uid) for name in os.listdir(d)}

    def assertNothingOfTheVictimsTouched(self, d, r, journal, before):
        self.assertEqual(r.returncode, 255, r.stderr)
        lines = r.stderr.decode().split("\n")
        self.assertIn(f"{journal}: left as it is: not a journal a run of this tool made", r.stderr.decode())
        self.assertRegex(lines[-2], r"^\S+: not replaced while a dead run's files are left")
        self.assertEqual(self.state(d), before)

    def test_a_users_writable_files_hard_linked_as_a_journal_are_not_a_commit(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to be the victim, and to run as two other users")
        tools = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tools)
        os.chmod(tools, 0o755)
        keygen = shutil.copy(RSA_KEYGEN, tools)
        os.chmod(keygen, 0o755)
        attacker = ["setpriv", "--reuid=65534", "--regid=65534", f"--groups={self.TEAM_GID}", "--"]
        victim_user = ["setpriv", "--reuid=rsa-keygen-test", f"--regid={self.TEAM_GID}",
                       f"--groups={self.TEAM_GID}", "--"]
        # Root with umask 000 in a 1777 directory; an ordinary user with
        # umask 002 in a setgid, sticky team directory.
        rows = [("root", 0o1777, 0o000, []), ("team", 0o3775, 0o002, victim_user)]
        for who, mode, mask, as_victim in rows:
            with self.subTest(victim=who):
                if as_victim and not has_user("rsa-keygen-test"):
                    self.skipTest("no user rsa-keygen-test: scripts/test makes it for the tests")
                d = tempfile.mkdtemp(dir=tools)
                os.chmod(d, mode)
                if as_victim:
                    os.chown(d, 0, self.TEAM_GID)
                def as_victim_run(command):
                    return subprocess.run(as_victim + command, cwd=d, capture_output=True,
                                          timeout=120, stdin=subprocess.DEVNULL,
                                          preexec_fn=lambda: os.umask(mask))
                self.assertEqual(as_victim_run([keygen, "64"]).returncode, 0)
                for name in ["shared.txt", "todo.txt"]:  # the victim's, writable by the team
                    self.assertEqual(as_victim_run(["sh", "-c", f"echo notes > {name}"]).returncode, 0)
                journal, _ = self.plant(d, attacker, ["shared.txt", "todo.txt"])
                before = self.state(d)
                for _ in range(2):  # and the next run no differently
                    self.assertNothingOfTheVictimsTouched(d, as_victim_run([keygen, "64"]), journal,
                                                          before)

    def test_a_dead_commit_is_settled_after_its_disk_comes_back_under_another_loop_device(self):
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4") or not shutil.which("losetup"):
            self.skipTest("needs root, losetup and mkfs.ext4 to attach an ext4 image twice")
        image, filler, mount = self.path("ext4.img"), self.path("filler.img"), self.path("mnt")
        os.mkdir(mount)
        for path in [image, filler]:
            with open(path, "wb") as f:
                f.truncate(8 << 20)
        subprocess.run(["mkfs.ext4", "-q", image], check=True)
        attached = []
        def attach(path):
            r = subprocess.run(["losetup", "--find", "--show", path], capture_output=True, text=True)
            if r.returncode != 0:
                self.skipTest(f"cannot attach a loop device here: {r.stderr.strip()}")
            attached.append(r.stdout.strip())
            self.addCleanup(subprocess.run, ["losetup", "-d", attached[-1]], capture_output=True)
            return attached[-1]
        first = attach(image)
        if subprocess.run(["mount", first, mount], capture_output=True).returncode != 0:
            self.skipTest("cannot mount an ext4 image here")
        mounted = True
        try:
            put_made_pair(mount)
            old_secret = old_pair()["seckey.rsa"]
            device = os.stat(mount).st_dev
            # Killed between its two exchanges: the new seckey.rsa beside the old pubkey.rsa.
            r = run(["64"], mount, env=with_file_faults(KILL_AFTER="rename:1"))
            self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
            subprocess.run(["umount", mount], check=True)
            mounted = False
            subprocess.run(["losetup", "-d", first], check=True)
            attach(filler)  # takes the number the image had
            second = attach(image)
            subprocess.run(["mount", second, mount], check=True)
            mounted = True
            if os.stat(mount).st_dev == device:
                self.skipTest("the image came back under the same device number")
            r = run(["64"], mount)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.dir = mount
            self.assertPairWorks(others=["lost+found"])
            for name in os.listdir(mount):
                path = os.path.join(mount, name)
                if os.path.isfile(path):
                    with open(path) as f:
                        self.assertNotEqual(f.read(), old_secret, name)
        finally:
            if mounted:
                subprocess.run(["umount", mount], check=True)

    def at_each_kill_point(self, dies):
        """For each rename and unlink a run can die at, with and without
        swaps, in a directory of its own over a made pair: dies(d, variant,
        kill) runs what dies there and gives its result, or None once its
        run gets past every such step; each run killed must leave what the
        next run settles into a working pair."""
        for variant in [{}, {"RENAME_NO_EXCHANGE": "1"}]:
            for kind in ["rename", "unlink"]:
                for n in itertools.count(1):
                    with self.subTest(**variant, kill=f"{kind}:{n}"):
                        with self.fresh_dir() as d:
                            put_made_pair(d)
                            r = dies(d, variant, f"{kind}:{n}")
                            if r is None:
                                break
                            self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                            self.assertKeyWorks(run(["64"], d))
                    self.assertLess(n, 30)

    def test_an_undoing_cut_short_at_any_step_is_finished_by_the_next_run(self):
        # The first run dies with the new seckey.rsa in place; the next one
        # dies at each rename and unlink of the undoing (and then of its own
        # commit); the one after must find a state it settles.
        def dies(d, variant, kill):
            r = run(["64"], d, env=with_file_faults(KILL_AFTER="rename:1", **variant))
            self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
            r = run(["64"], d, env=with_file_faults(KILL_AFTER=kill, **variant))
            return None if r.returncode == 0 else r
        self.at_each_kill_point(dies)

    def test_a_runs_own_undoing_cut_short_at_any_step_is_finished_by_the_next_run(self):
        # The directory's sync after both files are in place fails, so the
        # run puts the old pair back itself, and dies at each rename and
        # unlink on the way (the first ones its commit's own).
        def dies(d, variant, kill):
            r = run(["64"], d, env=with_file_faults(FSYNC_FAIL_DIR="2", KILL_AFTER=kill, **variant))
            if r.returncode != 255:
                return r
            self.assertIn("syncing the directory", r.stderr.decode())
            self.assertEqual(texts(d, old_pair()), old_pair())
            return None
        self.at_each_kill_point(dies)

    def test_without_links_or_swaps_the_old_file_is_moved_aside_or_the_commit_fails(self):
        # A file put at the free name the old seckey.rsa is to be renamed to,
        # once the journal is on disk: it is neither replaced nor skipped over
        # (which would have the new file replace the only name of the old one).
        put_made_pair(self.dir)
        p = start(["64"], self.dir, env=with_file_faults(STOP_AFTER="fsync:4", LINK_FAIL="1",
                                                          RENAME_NO_EXCHANGE="1"))
        wait_until_stopped(p)
        journal = [n for n in os.listdir(self.dir) if ".commit." in n]
        self.assertEqual(len(journal), 1, os.listdir(self.dir))
        with open(self.path(journal[0])) as f:
            aside = f.read().splitlines()[1].split()[3]
        with open(self.path(aside), "w") as f:
            f.write("put here meanwhile\n")
        p.send_signal(signal.SIGCONT)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 255, err)
        self.assertEqual(err.decode().split("\n")[-2],
                         "seckey.rsa: moving the old file aside: File exists")
        self.assertEqual(texts(self.dir, old_pair()), old_pair())
        with open(self.path(aside)) as f:
            self.assertEqual(f.read(), "put here meanwhile\n")
        self.assertEqual(self.entries(), sorted(["pubkey.rsa", "seckey.rsa", aside]))


class SweepRaces(ToolTest):
    """Another file put at a dead run's temporary while the sweep judges it
    (the fixture's SWAP_IN): the sweep removes only the file it judged, so
    the other one stays."""

    DEAD = "seckey.rsa.tmp.99999.0"

    def test_a_file_put_at_a_dead_runs_temporary_while_it_is_judged_stays(self):
        def fifo(path):  # a FIFO, which the sweep must never take for a file
            os.mkfifo(path)
            return lambda: stat.S_ISFIFO(os.lstat(self.path(self.DEAD)).st_mode)
        def live(path):  # a live run's temporary, held by this test
            with open(path, "w") as f:
                f.write("a live run's\n")
            holder = os.open(path, os.O_RDONLY)
            self.addCleanup(os.close, holder)
            fcntl.flock(holder, fcntl.LOCK_EX)
            return lambda: os.stat(self.path(self.DEAD)).st_ino == os.fstat(holder).st_ino
        # Each row: when the other file takes the name (None: never, so that
        # the sweep is seen to remove the dead run's file), and what it is.
        rows = [(None, None), ("open", fifo), ("flock", live)]
        for call, other in rows:
            with self.subTest(swapped_in_at=call):
                with self.fresh_dir() as d:
                    with open(self.path(self.DEAD), "w") as f:
                        f.write("a dead run's\n")
                    env = None
                    if call:
                        is_other = other(self.path("other"))
                        env = with_file_faults(SWAP_IN=f"{call}:{self.DEAD}:other")
                    r = run(["64"], d, env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertPairWorks(others=[self.DEAD] if call else [])
                    if call:
                        self.assertTrue(is_other(), f"{self.DEAD} no longer holds the other file")


class RecoveryEdges(ToolTest):
    """What the recovery meets at a dead run's names besides what it left:
    a journal it cannot tell from a live one's, files put at a name while it
    is judged (the fixture's SWAP_IN), and the order of its last steps."""

    def killed_between_the_two_moves(self, **switches):
        """A run killed once its first file is in place, over a pair: the new
        seckey.rsa beside the old pubkey.rsa.  The journal's name and text."""
        put_made_pair(self.dir)
        r = run(["64"], self.dir, env=with_file_faults(KILL_AFTER="rename:1", **switches))
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
        journals = [n for n in self.entries() if ".commit." in n]
        self.assertEqual(len(journals), 1, self.entries())
        return journals[0], texts(self.dir, journals)[journals[0]]

    def test_where_flock_does_not_work_a_journal_counts_as_a_live_runs(self):
        # Nothing can tell that its run is gone: it is never settled, and
        # the temporaries it names stay with it.
        journal, text = self.killed_between_the_two_moves(NO_FLOCK="1")
        named = [n for n in self.entries() if ".tmp." in n]
        self.assertTrue(named)
        r = run(["64"], self.dir, env=with_file_faults(NO_FLOCK="1"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(texts(self.dir, [journal]), {journal: text})
        self.assertPairWorks(others=[journal] + named)

    def test_a_journal_swapped_for_another_file_while_it_is_opened_is_not_read(self):
        # What is read is the file that was looked at: here an empty journal
        # of ours, which changes nothing, while the file swapped in says it
        # is ours but no journal we write, which would stop the run.
        journal = "seckey.rsa.commit.99999.0"
        damaged = "rsa-keygen commit journal 2\nnonsense\nend\n"
        write_files(self.dir, {journal: "", "other": damaged})
        r = run(["64"], self.dir, env=with_file_faults(SWAP_IN=f"open:{journal}:other"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertPairWorks(others=[journal])
        self.assertEqual(texts(self.dir, [journal]), {journal: damaged})

    def test_a_file_put_at_a_proved_name_before_it_is_moved_stays(self):
        # The new seckey.rsa is proved, then another file takes its name
        # just after the proof's lock: moving the old one back would replace
        # that file, so nothing is moved and the name is given.
        journal, _ = self.killed_between_the_two_moves()
        write_files(self.dir, {"other": "put here meanwhile\n"})
        before = snapshot(self.dir)
        r = run(["64"], self.dir, env=with_file_faults(SWAP_IN="flock:seckey.rsa:other"))
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertRegex(r.stderr.decode(), r"(^|\n)seckey.rsa: left as it is: ")
        before["seckey.rsa"] = before.pop("other")
        self.assertEqual(snapshot(self.dir), before)

    def test_the_directory_is_synced_before_a_settled_journal_is_removed(self):
        # Else a crash may keep the journal and lose the moves it led to.
        journal, _ = self.killed_between_the_two_moves()
        # Beside the directory, not through it: the cleanup runs after the
        # directory is gone.
        log = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + ".calls")
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        r = run(["64"], self.dir, env=with_file_faults(CALL_LOG=log))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertPairWorks()
        with open(log) as f:
            calls = f.read().splitlines()
        gone = calls.index(f"unlink {journal}")
        settling = [k for k in range(gone) if calls[k].split()[0] in ("rename", "unlink")]
        self.assertTrue(settling, calls)
        self.assertIn("fsync directory", calls[settling[-1]:gone], calls)


class SignalPolicy(ToolTest):
    """The one policy for signals that end a process, at the passphrase
    prompt: the terminal gets its echo back first, and a signal ignored at
    the start stays ignored."""

    def prompted(self, ignored, act):
        """rsa-keyexport --encrypt on a terminal of its own, with `ignored`
        ignored from the start; act(pid, master) once the prompt shows.
        Returns (status, whether echo was on at the end)."""
        put_made_pair(self.dir)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.dir)
                for sig in ignored:
                    signal.signal(sig, signal.SIG_IGN)
                os.execv(RSA_KEYEXPORT, [RSA_KEYEXPORT, "--encrypt"])
            finally:
                os._exit(127)
        try:
            shown = b""
            while not shown.endswith(b": "):
                ready, _, _ = select.select([master], [], [], 60)
                self.assertTrue(ready, f"no prompt within a minute: {shown!r}")
                shown += os.read(master, 4096)
            # Echo goes off before the prompt shows.
            act(pid, master)

            def drain():
                with contextlib.suppress(OSError):
                    if select.select([master], [], [], 0.01)[0]:
                        os.read(master, 4096)
            status = reap(pid, 30, drain)
            echo = bool(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            os.close(master)
        return os.waitstatus_to_exitcode(status), echo

    def test_every_ending_signal_at_the_prompt_gives_the_echo_back(self):
        for sig in [signal.SIGUSR1, signal.SIGALRM, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig.name):
                with self.fresh_dir():
                    status, echo = self.prompted([], lambda pid, master: os.kill(pid, sig))
                    self.assertEqual(status, -sig)
                    self.assertTrue(echo, "the terminal was left without echo")
                    self.assertEqual(self.entries(), ["pubkey.rsa", "seckey.rsa"])

    def test_a_signal_ignored_at_the_start_stays_ignored_at_the_prompt(self):
        # As under nohup.
        def hang_up_then_answer(pid, master):
            os.kill(pid, signal.SIGHUP)
            time.sleep(0.2)
            os.write(master, PASSPHRASE.encode() + b"\n")
            time.sleep(0.2)
            os.write(master, PASSPHRASE.encode() + b"\n")
        status, echo = self.prompted([signal.SIGHUP], hang_up_then_answer)
        self.assertEqual(status, 0)
        self.assertTrue(echo)
        self.assertIn("seckey.pem", self.entries())

    def test_a_key_file_that_is_a_terminal_is_never_opened(self):
        # A pseudo-terminal whose other side nobody has opened: opening it
        # once, even to find it is no regular file, would show on the master
        # as a hang-up after it was closed again.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptsname.restype = ctypes.c_char_p
        master = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.assertEqual(libc.grantpt(master), 0)
            self.assertEqual(libc.unlockpt(master), 0)
            terminal = libc.ptsname(master).decode()
            for link, other in [("pubkey.rsa", "seckey.rsa"), ("seckey.rsa", "pubkey.rsa")]:
                with self.subTest(link=link):
                    with self.fresh_dir() as d:
                        put_made_pair(d)
                        os.unlink(self.path(link))
                        os.symlink(terminal, self.path(link))
                        r = subprocess.run([RSA_KEYEXPORT], cwd=d, capture_output=True,
                                           timeout=bound(60),
                                           stdin=subprocess.DEVNULL, start_new_session=True)
                        self.assertEndedWith255(r, f"{link}: not a regular file\n")
                        with self.assertRaises(BlockingIOError):  # EIO once a side was opened
                            os.read(master, 1)
        finally:
            os.close(master)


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
        put_made_pair(self.dir)
        e, n = read_key(self.path("pubkey.rsa"), "e")
        exported = [small_key_warning(n.bit_length())] + EXPORTED + [fingerprint(e, n)]
        for program, expected in [(RSA_KEYEXPORT, [waiting] + exported),
                                  (RSA_KEYGEN, ["Got one prime.", "Got second prime.", waiting] + CLOSING)]:
            with self.subTest(program=os.path.basename(program)):
                put_made_pair(self.dir)
                holder = os.open(self.dir, os.O_RDONLY)
                try:
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    p = start(TOOL_ARGS[program], self.dir, program=program)
                    seen = []
                    while not seen or seen[-1] != waiting:
                        seen.append(self.line_of(p))
                    self.assertEqual(texts(self.dir, old_pair()), old_pair())
                finally:
                    os.close(holder)
                out = p.stdout.read()
                err = b"".join(iter(lambda: os.read(p.stderr.fileno(), 4096), b""))
                self.assertEqual(p.wait(timeout=bound(60)), 0, err)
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

    def test_a_named_temporary_is_born_with_its_files_access(self):
        # Without anonymous files: a secret's temporary is never open to others,
        # not even before it is made owner-only.
        with tempfile.TemporaryDirectory() as logs:
            log = os.path.join(logs, "created")
            umask = lambda: os.umask(0)
            for program, args in TOOL_ARGS.items():  # the export reads the pair made first
                r = run(args, self.dir, preexec=umask, program=program,
                        env=with_file_faults(NO_TMPFILE="1", CREATE_LOG=log))
                self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                born = {name.split(".tmp.")[0]: mode for name, mode in
                        (line.split() for line in f) if ".tmp." in name}
        self.assertEqual(born, {"seckey.rsa": "600", "pubkey.rsa": "666", "seckey.pem": "600",
                                "pubkey.pem": "666", "seckey.pem.pub": "666"})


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
                    put_made_pair(d)
                    os.chmod(d, mode)
                    r = run(TOOL_ARGS[program], d, program=program)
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
        put_made_pair(self.dir)
        r = run(["64"], self.dir, env=with_file_faults(PROC_LINK_FAIL="1"))
        if allowed:
            self.assertKeyWorks(r)
        else:
            self.assertFailsCleanly(r, "seckey.rsa: naming its new file: No such file or directory")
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
    """--help, --version and the usage errors of rsa-keyexport and jitter-sample,
    from one table of options each."""
    TOOLS = [("rsa-keyexport", RSA_KEYEXPORT,
              ["--encrypt", "--passphrase-file FILE", "--passphrase-fd N", "--unencrypted",
               "--comment TEXT",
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

    def test_help_and_version_fail_when_standard_output_cannot_be_written(self):
        for name, program, _ in self.TOOLS:
            for args in [["--help"], ["--version"]]:
                with self.subTest(tool=name, args=args):
                    with open("/dev/full", "wb") as full:
                        r = subprocess.run([program] + args, cwd=self.dir, stdout=full,
                                           stderr=subprocess.PIPE, timeout=bound(60))
                    self.assertEqual(r.returncode, 255, r.stderr)

    def test_wrong_options_and_stray_arguments_give_the_usage_and_255(self):
        rows = [
            (RSA_KEYEXPORT, ["seckey.rsa"], 'rsa-keyexport: unexpected argument "seckey.rsa"'),
            (RSA_KEYEXPORT, ["--bogus"], "unrecognized option '--bogus'"),
            (RSA_KEYEXPORT, ["--passphrase-fd"], "option '--passphrase-fd' requires an argument"),
            (RSA_KEYEXPORT, ["--passphrase-fd", "3x"],
             'rsa-keyexport: --passphrase-fd takes a descriptor number, not "3x"'),
            # strtol would take both as 3.
            (RSA_KEYEXPORT, ["--passphrase-fd", " 3"],
             'rsa-keyexport: --passphrase-fd takes a descriptor number, not " 3"'),
            (RSA_KEYEXPORT, ["--passphrase-fd", "+3"],
             'rsa-keyexport: --passphrase-fd takes a descriptor number, not "+3"'),
            (RSA_KEYEXPORT, ["--comment"], "option '--comment' requires an argument"),
            (RSA_KEYEXPORT, ["-C", "two\nlines"], "rsa-keyexport: a comment cannot hold a line break"),
            (RSA_KEYEXPORT, ["-C", "carriage\rreturn"],
             "rsa-keyexport: a comment cannot hold a line break"),
            (RSA_KEYEXPORT, ["--encrypt", "--passphrase-file", "pass"],
             "rsa-keyexport: give only one of --encrypt, --passphrase-file and --passphrase-fd"),
            (RSA_KEYEXPORT, ["--unencrypted", "--passphrase-fd", "0"],
             "rsa-keyexport: --unencrypted and a passphrase option contradict each other"),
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
                    p = start(args, d, env=env, program=program, preexec=allow_cores)
                    if program == RSA_KEYGEN:
                        self.assertEqual(p.stderr.readline().decode().strip(), moment)
                    else:
                        wait_for_change(self.path(moment), None, p)
                    p.send_signal(signal.SIGQUIT)
                    p.communicate(timeout=bound(60))
                    self.assertEqual(p.returncode, -signal.SIGQUIT)
                    cores = [n for n in self.entries() if n.startswith(prefix)]
                    self.assertEqual(cores, [])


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
                               capture_output=True, timeout=bound(60), stdin=subprocess.DEVNULL)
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
        put_pair(self.dir, pair_texts(n, e, d))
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
        for program, first in [(RSA_KEYGEN, "seckey.rsa"), (RSA_KEYEXPORT, "seckey.pem")]:
            with self.subTest(program=os.path.basename(program)):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.report)
                p = start(TOOL_ARGS[program], self.dir, env=env, program=program, preexec=allow_cores)
                wait_for_change(self.path(first), None, p)
                p.send_signal(signal.SIGUSR1)
                deadline = time.monotonic() + bound(10)
                while not os.path.exists(self.report) and time.monotonic() < deadline:
                    time.sleep(0.01)
                _, err = p.communicate(timeout=bound(60))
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

    def test_rsa_keyexport_frees_no_block_holding_the_passphrase(self):
        # The longest passphrase, so that its block is full to its last byte.
        passphrase = secrets.token_hex(512)[:1023]
        with open(self.path("pass"), "w") as f:
            f.write(passphrase + "\n")
        self.assertEqual(run(["512", "65537"], self.dir).returncode, 0)
        r = self.watched(["--passphrase-file", "pass"], RSA_KEYEXPORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNoneFreedHolds({"the passphrase": passphrase.encode(),
                                   "its last 16 bytes": passphrase[-16:].encode()})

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
