"""Exported keys in use by the real clients: ssh against a private sshd, and
TLS against openssl s_server."""

import contextlib
import math
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import time
import unittest

from helpers import *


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
        deadline = time.monotonic() + bound(15)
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
            proc.wait(timeout=bound(10))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=bound(10))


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
        return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True, timeout=bound(60))

    @contextlib.contextmanager
    def private_sshd(self, d):
        """A private sshd on loopback taking seckey.pem.pub as its only
        authorized key; yields the port and a function that logs in."""
        sshd, ssh, ssh_keygen = tool_or_skip(self, "sshd", "ssh", "ssh-keygen")
        user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation
        self.assertEqual(self.client([ssh_keygen, "-q", "-t", "ed25519", "-N", "",
                                      "-f", "host_key"], d).returncode, 0)
        shutil.copy(os.path.join(d, "seckey.pem.pub"), os.path.join(d, "authorized_keys"))
        port = free_port()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1:{port}\n"
                    f"HostKey {os.path.join(d, 'host_key')}\n"
                    f"AuthorizedKeysFile {os.path.join(d, 'authorized_keys')}\n"
                    f"PidFile none\n"
                    "StrictModes no\nUsePAM no\n"
                    "AuthenticationMethods publickey\nPubkeyAuthentication yes\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n")

        def login(options=("-o", "BatchMode=yes"), env=None):
            return subprocess.run(
                [ssh, "-F", "none", "-i", "seckey.pem", "-o", "IdentitiesOnly=yes", *options,
                 "-o", "StrictHostKeyChecking=no",
                 "-o", f"UserKnownHostsFile={os.path.join(d, 'known_hosts')}",
                 "-o", f"ConnectTimeout={math.ceil(bound(10))}", "-p", str(port),
                 f"{user}@127.0.0.1", "echo ok"],
                cwd=d, env=env, capture_output=True, timeout=bound(60), stdin=subprocess.DEVNULL)

        with server(self, [sshd, "-D", "-e", "-f", os.path.join(d, "sshd_config")], port,
                    os.path.join(d, "sshd.log")):
            yield login

    def sshd_log(self, d):
        with open(os.path.join(d, "sshd.log")) as f:
            return f.read()

    def test_ssh_login_and_ssh_keygen_signatures(self):
        ssh_keygen, = tool_or_skip(self, "ssh-keygen")
        for bits, e in self.KEYS:
            with self.subTest(bits=bits, e=e):
                with self.fresh_dir() as d:
                    self.make_key(d, bits, e)
                    with self.private_sshd(d) as login:
                        logged_in = login()
                    self.assertEqual(logged_in.returncode, 0,
                                     logged_in.stderr.decode() + self.sshd_log(d))
                    self.assertEqual(logged_in.stdout, b"ok\n")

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

    def test_an_encrypted_key_logs_in_with_its_passphrase_only(self):
        """ssh asks for the passphrase (here through SSH_ASKPASS, as a desktop
        would) and logs in with the right one only."""
        with self.fresh_dir() as d:
            r = run(["2048", "65537"], d)
            self.assertEqual(r.returncode, 0, r.stderr)
            write_files(d, {"pass": PASSPHRASE + "\n"})
            r = run(["--passphrase-file", "pass", "--comment", "encrypted@test"], d,
                    program=RSA_KEYEXPORT)
            self.assertEqual(r.returncode, 0, r.stderr)
            askpass = self.path("askpass")
            with open(askpass, "w") as f:
                f.write('#!/bin/sh\necho asked >> "$0.log"\ncat "$(dirname "$0")/answer"\n')
            os.chmod(askpass, 0o700)
            env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
            options = ("-o", "NumberOfPasswordPrompts=1", "-o", "PreferredAuthentications=publickey")
            with self.private_sshd(d) as login:
                write_files(d, {"answer": PASSPHRASE + "x\n"})
                refused = login(options, env)
                write_files(d, {"answer": PASSPHRASE + "\n"})
                logged_in = login(options, env)
                without = login()  # BatchMode: no passphrase, no login
            log = self.sshd_log(d)
            self.assertNotEqual(refused.returncode, 0, refused.stdout)
            self.assertIn(b"Permission denied", refused.stderr)
            self.assertEqual(logged_in.returncode, 0, logged_in.stderr.decode() + log)
            self.assertEqual(logged_in.stdout, b"ok\n")
            self.assertNotEqual(without.returncode, 0)
            with open(askpass + ".log") as f:
                self.assertEqual(f.read(), "asked\n" * 2)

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
