"""README's recipes for the user, run as written: each section's code block
in a scratch copy of the repository root whose build/ holds the tools under
test, HOME a fresh folder, passphrases typed at a terminal of its own."""

import os
import pathlib
import pty
import pwd
import subprocess
import unittest

from helpers import (PASSPHRASE, RSA_KEYEXPORT, RSA_KEYGEN, ToolTest, bound, converse, openssl,
                     reap)


def readme():
    """README.md beside this file (where as_user copies it) or at the
    repository root."""
    here = pathlib.Path(__file__).resolve().parent
    for path in (here / "README.md", here.parent.parent / "README.md"):
        if path.exists():
            return path.read_text()
    raise unittest.SkipTest("README.md not found")


def recipe(title):
    """The lines of the first code block after the heading "## TITLE"."""
    text = readme()
    start = text.index(f"\n## {title}\n")
    block = text[text.index("```sh\n", start) + len("```sh\n"):]
    return block[:block.index("```\n")]


class Recipes(ToolTest):
    def root_with_tools(self):
        """A repository root as README's recipes expect it after the first
        command: the tools in build/."""
        os.mkdir(self.path("build"))
        for tool in (RSA_KEYGEN, RSA_KEYEXPORT):
            os.symlink(tool, self.path(os.path.join("build", os.path.basename(tool))))
        home = self.path("home")
        os.mkdir(home)
        return home

    def at_terminal(self, script, home):
        """Runs SCRIPT with bash -e on a terminal of its own from the root,
        typing PASSPHRASE at each prompt for one; returns (status, shown)."""
        env = dict(os.environ, HOME=home)
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.dir)
                os.execve("/bin/bash", ["bash", "-e", "-c", script], env)
            finally:
                os._exit(127)
        answered = 0

        def reply(shown):
            nonlocal answered
            if shown.count(b"passphrase") > answered and shown.endswith(b": "):
                answered += 1
                return PASSPHRASE.encode() + b"\n"
            return None
        shown = b""
        try:
            shown = converse(master, reply, 120)
        finally:
            status = reap(pid, 10)
            os.close(master)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")

    def assertKeysOutsideTheClone(self, home, folder):
        """The recipe left nothing in the repository root, and its keys are in
        `folder` of HOME, which only its owner may enter."""
        self.assertEqual(sorted(os.listdir(self.dir)), ["build", "home"])
        keys = os.path.join(home, folder)
        self.assertEqual(os.stat(keys).st_mode & 0o777, 0o700)
        self.assertIn("seckey.pem", os.listdir(keys))
        return keys

    def test_a_key_for_ssh(self):
        home = self.root_with_tools()
        status, shown = self.at_terminal(recipe("A key for ssh"), home)
        self.assertEqual(status, 0, shown)
        self.assertKeysOutsideTheClone(home, "ssh-key")
        ssh = os.path.join(home, ".ssh")
        self.assertEqual(os.stat(ssh).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(ssh, "id_rsa")).st_mode & 0o777, 0o600)
        with open(os.path.join(ssh, "id_rsa")) as f:
            self.assertEqual(f.readline(), "-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
        # The passphrase opens the key, and it is the one of id_rsa.pub.
        opened = subprocess.run(["ssh-keygen", "-y", "-P", PASSPHRASE, "-f", "id_rsa"], cwd=ssh,
                                capture_output=True, text=True, timeout=bound(60))
        self.assertEqual(opened.returncode, 0, opened.stderr)
        with open(os.path.join(ssh, "id_rsa.pub")) as f:
            line = f.read()
        self.assertEqual(line.split()[:2], opened.stdout.split()[:2])
        comment = f"{pwd.getpwuid(os.getuid()).pw_name}@{os.uname().nodename}"
        self.assertEqual(line.split()[2], comment)
        # ssh-keygen -l's line ends the output: 3072 bits and the comment.
        last = shown.strip().splitlines()[-1]
        self.assertRegex(last, rf"^3072 SHA256:\S+ {comment} \(RSA\)$")

    def test_a_key_for_tls(self):
        home = self.root_with_tools()
        status, shown = self.at_terminal(recipe("A key for TLS"), home)
        self.assertEqual(status, 0, shown)
        self.assertIn("verify OK", shown)
        d = self.assertKeysOutsideTheClone(home, "tls-key")
        # The request carries the exported key and the name asked for.
        request = openssl(["req", "-in", "request.csr", "-noout", "-pubkey", "-text"], d)
        self.assertEqual(request.returncode, 0, request.stderr)
        with open(os.path.join(d, "pubkey.pem"), "rb") as f:
            self.assertIn(f.read(), request.stdout)
        self.assertIn(b"DNS:www.example.org", request.stdout)
