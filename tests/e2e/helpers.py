"""What every end-to-end test file shares: where the built tools are, how
they are run, how key files and exported files are written and read back,
and the ToolTest base with its checks.  Paths come from RSA_KEYGEN,
JITTER_SAMPLE, RSA_KEYEXPORT, RSA_KEYAUDIT, TIMER_FAULTS, FILE_FAULTS and
SECRET_WATCH; the package version from RSA_KEYGEN_VERSION.

Every time bound here guards against a hang and nothing else: each is set
at ten times or more what its step takes on a quiet machine, under the
sanitizers too, and RSA_KEYGEN_TEST_TIME_SCALE (a positive number, default 1)
multiplies them all, for a machine busier than that."""

import base64
import contextlib
import hashlib
import os
import re
import secrets
import select
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

RSA_KEYGEN = os.environ["RSA_KEYGEN"]
JITTER_SAMPLE = os.environ["JITTER_SAMPLE"]
TIMER_FAULTS = os.environ["TIMER_FAULTS"]
RSA_KEYEXPORT = os.environ["RSA_KEYEXPORT"]
RSA_KEYAUDIT = os.environ["RSA_KEYAUDIT"]
FILE_FAULTS = os.environ["FILE_FAULTS"]
SECRET_WATCH = os.environ.get("SECRET_WATCH", "")  # empty in the sanitizer build
RSA_KEYGEN_VERSION = os.environ["RSA_KEYGEN_VERSION"]


def _time_scale():
    text = os.environ.get("RSA_KEYGEN_TEST_TIME_SCALE", "1")
    try:
        scale = float(text)
    except ValueError:
        scale = 0
    if not scale > 0 or scale == float("inf"):
        raise SystemExit(f"RSA_KEYGEN_TEST_TIME_SCALE is {text!r}, not a positive number")
    return scale


TIME_SCALE = _time_scale()


def bound(seconds):
    """A time bound of `seconds` on a quiet machine, as this run scales them."""
    return seconds * TIME_SCALE

CLOSING = ['written public key to "pubkey.rsa"', 'written secret key to "seckey.rsa"']
EXPORTED = ['written public key to "pubkey.pem"', 'written secret key to "seckey.pem"',
            'written OpenSSH public key to "seckey.pem.pub"']
PEM_FILES = ["pubkey.pem", "seckey.pem", "seckey.pem.pub"]


def small_key_warning(bits):
    """The line rsa-keyexport writes before exporting a key of fewer than 2048 bits."""
    return (f"rsa-keyexport: n has only {bits} bits; TLS at OpenSSL's default security level "
            "refuses keys below 2048 bits, and OpenSSH below 1024; this key is exported all "
            "the same.")
HEX = r"(0|[1-9a-f][0-9a-f]*)"
PASSPHRASE = "correct horse battery staple"


def keygen_time_bound(args):
    """Seconds a run of rsa-keygen with `args` may take, scaled: a quiet
    machine makes a key of up to 1024 bits in under 0.5 s and one of 4096
    in under 3 s, also under the sanitizers, so that a search that never
    ends still fails its test within minutes."""
    try:
        bits = int(args[0])
    except (IndexError, ValueError):
        bits = 0
    return bound(30 if bits <= 1024 else 120)


def run(args, cwd, argv0=None, env=None, preexec=None, timeout=None, program=RSA_KEYGEN):
    """The tool run to its end; `timeout` is in seconds of a quiet machine."""
    if timeout is not None:
        timeout = bound(timeout)
    elif program == RSA_KEYGEN:
        timeout = keygen_time_bound(args)
    else:
        timeout = bound(120)
    return subprocess.run([argv0 or program] + list(args), executable=program, cwd=cwd,
                          env=env, preexec_fn=preexec, capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def start(args, cwd, env=None, program=RSA_KEYGEN, preexec=None):
    """The tool running, its standard output and error on pipes.  A run of
    rsa-keygen is killed once it has lived twice its keygen_time_bound (time
    for what the test does beside it), so that a search that never ends makes
    the test's waits end in a failure and leaves no process behind."""
    p = subprocess.Popen([program] + list(args), cwd=cwd, env=env, preexec_fn=preexec,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    if program == RSA_KEYGEN:
        # Popen sends nothing once the process has been waited for.
        watchdog = threading.Timer(2 * keygen_time_bound(args), p.kill)
        watchdog.daemon = True
        watchdog.start()
    return p


def preloading(library, **switches):
    env = dict(os.environ, LD_PRELOAD=library, **switches)
    # A sanitizer runtime would insist on being preloaded first.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
    return env


def with_fault(mode):
    return preloading(TIMER_FAULTS, TIMER_FAULT=mode)


def with_file_faults(**switches):
    """The file system misbehaving as tests/fixtures/file_faults.c describes."""
    return preloading(FILE_FAULTS, **switches)


def wait_for_change(path, before, process, timeout=30):
    """Waits until the inode at `path` is no longer `before` (None: until
    there is one): a rename has landed."""
    deadline = time.monotonic() + bound(timeout)
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.suppress(FileNotFoundError):
            if os.stat(path).st_ino != before:
                return
        time.sleep(0.002)
    raise AssertionError(f"{path} never changed")


def converse(master, reply, timeout):
    """Reads the terminal at `master` until the child closes it, writing
    reply(shown) after each read where that is not None; returns all it
    showed.  Fails when nothing shows for `timeout` seconds (scaled)."""
    shown = b""
    while True:
        ready, _, _ = select.select([master], [], [], bound(timeout))
        if not ready:
            raise AssertionError(f"stuck for {bound(timeout)} s; the terminal showed {shown!r}")
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the child has ended and closed the terminal
            return shown
        if not chunk:
            return shown
        shown += chunk
        answer = reply(shown)
        if answer is not None:
            os.write(master, answer)


def reap(pid, timeout, meanwhile=lambda: time.sleep(0.01)):
    """The wait status of the child `pid`, killed if it has not ended within
    `timeout` seconds (scaled), so that a failing test does not hang;
    `meanwhile` runs between looks (draining a terminal, say)."""
    deadline = time.monotonic() + bound(timeout)
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            return os.waitpid(pid, 0)[1]
        meanwhile()
    return ended[1]


def wait_until_stopped(process, timeout=60):
    """Waits until `process` has stopped itself (STOP_AFTER of the fixture)."""
    deadline = time.monotonic() + bound(timeout)
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"ended with {process.returncode} before it stopped")
        with open(f"/proc/{process.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.002)
    raise AssertionError("never stopped")


def read_key(path, first):
    with open(path) as f:
        text = f.read()
    m = re.fullmatch(rf"{first} = {HEX}\nn = {HEX}\n", text)
    assert m, f"{path} is not two key lines: {text!r}"
    return int(m.group(1), 16), int(m.group(2), 16)


def openssl(args, cwd, stdin=None):
    return subprocess.run(["openssl"] + args, cwd=cwd, input=stdin, capture_output=True,
                          timeout=bound(60))


def openssl_prime(bits):
    r = openssl(["prime", "-generate", "-bits", str(bits), "-hex"], None)
    assert r.returncode == 0, r.stderr
    return int(r.stdout, 16)


FIFO, DIRECTORY, LINK_TO_DEVICE = "<fifo>", "<directory>", "<link to /dev/zero>"


def write_files(d, files):
    for name, text in files.items():
        path = os.path.join(d, name)
        if text is FIFO:
            os.mkfifo(path)
        elif text is DIRECTORY:
            os.mkdir(path)
        elif text is LINK_TO_DEVICE:
            os.symlink("/dev/zero", path)
        else:
            with open(path, "w") as f:
                f.write(text)


def snapshot(d):
    """Every entry of d: the text of a regular file, the type of anything else."""
    def entry(path):
        if os.path.islink(path):
            return "link to " + os.readlink(path)
        if not stat.S_ISREG(os.stat(path).st_mode):
            return stat.filemode(os.stat(path).st_mode)
        with open(path) as f:
            return f.read()
    return {name: entry(os.path.join(d, name)) for name in os.listdir(d)}


def texts(d, names):
    got = {}
    for name in names:
        try:
            with open(os.path.join(d, name)) as f:
                got[name] = f.read()
        except (FileNotFoundError, IsADirectoryError):
            got[name] = None
    return got


def pair_texts(n, e, d):
    """The texts of the two key files of (n, e, d), as rsa-keygen writes them."""
    return {"pubkey.rsa": f"e = {e:x}\nn = {n:x}\n", "seckey.rsa": f"d = {d:x}\nn = {n:x}\n"}


def put_pair(d, pair, secret_mode=0o600):
    """The one way a pair is put into a directory: `pair` maps each key file
    to its text."""
    write_files(d, pair)
    os.chmod(os.path.join(d, "seckey.rsa"), secret_mode)


# Pairs made once, put in place where a test needs one.
_PAIRS = []


def made_pair(k):
    while len(_PAIRS) <= k:
        with tempfile.TemporaryDirectory() as d:
            assert run(["64"], d).returncode == 0
            _PAIRS.append(texts(d, ["pubkey.rsa", "seckey.rsa"]))
    return dict(_PAIRS[k])


def old_pair():
    """The texts of the first pair made."""
    return made_pair(0)


def put_made_pair(d, k=0):
    put_pair(d, made_pair(k))


def exported_key(d):
    """(e, n) of the three exported files, which must all be of one key."""
    from cryptography.hazmat.primitives import serialization
    with open(os.path.join(d, "seckey.pem"), "rb") as f:
        numbers = serialization.load_pem_private_key(f.read(), None).private_numbers()
    e, n = numbers.public_numbers.e, numbers.public_numbers.n
    assert pow(pow(2, e, n), numbers.d, n) == 2
    with open(os.path.join(d, "pubkey.pem"), "rb") as f:
        public = serialization.load_pem_public_key(f.read()).public_numbers()
    assert (public.e, public.n) == (e, n), "pubkey.pem is of another key than seckey.pem"
    with open(os.path.join(d, "seckey.pem.pub")) as f:
        assert f.read() == openssh_line(e, n), "seckey.pem.pub is of another key than seckey.pem"
    return e, n


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def ssh_mpint(x):
    # Big-endian two's complement, shortest form: a zero byte before a set top bit.
    return ssh_string(x.to_bytes((x.bit_length() + 8) // 8, "big") if x else b"")


def openssh_blob(e, n):
    return ssh_string(b"ssh-rsa") + ssh_mpint(e) + ssh_mpint(n)


def openssh_line(e, n, comment=""):
    return "ssh-rsa " + base64.b64encode(openssh_blob(e, n)).decode() + (
        " " + comment if comment else "") + "\n"


def fingerprint(e, n, comment=""):
    """The line ssh-keygen -l prints for the key."""
    digest = base64.b64encode(hashlib.sha256(openssh_blob(e, n)).digest()).decode().rstrip("=")
    return f"{n.bit_length()} SHA256:{digest} {comment or 'no comment'} (RSA)"


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    scratch = None  # where fresh directories are made; None: the default

    @contextlib.contextmanager
    def fresh_dir(self):
        """A directory of its own for one subtest; self.dir points at it meanwhile."""
        with tempfile.TemporaryDirectory(dir=self.scratch) as d:
            self.dir = d
            yield d

    def path(self, name):
        return os.path.join(self.dir, name)

    def entries(self):
        return sorted(os.listdir(self.dir))

    def assertEndedWith255(self, result, message):
        """A failed run: status 255, nothing on standard output and exactly
        `message` on standard error."""
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), message)

    def assertRefused(self, result, message):
        """A failed run that left the directory empty."""
        self.assertEndedWith255(result, message)
        self.assertEqual(self.entries(), [])

    def assertKeyWorks(self, result, e_expected=None, others=()):
        """Checks a successful run and returns (e, d, n); `others` are files
        expected beside the pair."""
        self.assertSucceeded(result.returncode, result.stdout, result.stderr)
        return self.assertPairWorks(e_expected, others)

    def assertSucceeded(self, returncode, stdout, stderr):
        self.assertEqual(returncode, 0, stderr)
        self.assertEqual(stdout, b"")
        lines = stderr.decode().split("\n")
        self.assertEqual(lines[-1], "")
        lines = lines[:-1]
        # 3k + 4 lines for k rejected attempts.
        self.assertEqual(len(lines) % 3, 1, lines)
        attempt = ["Got one prime.", "Got second prime."]
        rejected = attempt + ["failed to find d, starting again"]
        self.assertEqual(lines, rejected * ((len(lines) - 4) // 3) + attempt + CLOSING)

    def assertPairWorks(self, e_expected=None, others=()):
        self.assertEqual(self.entries(), sorted(["pubkey.rsa", "seckey.rsa", *others]))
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

    def assertFailsCleanly(self, result, message):
        self.assertEqual(result.returncode, 255)
        self.assertEqual(result.stdout, b"")
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-2:], [message, ""], result.stderr)
        self.assertNotIn("written", result.stderr.decode())
        self.assertFalse([n for n in os.listdir(self.dir) if ".tmp." in n], os.listdir(self.dir))

    # A pair that a run of rsa-keygen finds in its way: it never reads it,
    # so it need not be a key.
    OLD_PAIR = pair_texts(5, 3, 7)

    def put_old_pair(self, secret_mode=0o600):
        put_pair(self.dir, self.OLD_PAIR, secret_mode)

    def assertOldPairKept(self):
        self.assertEqual(texts(self.dir, self.OLD_PAIR), self.OLD_PAIR)
