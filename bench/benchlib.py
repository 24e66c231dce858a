"""What bench/compare and bench/split share: the Release build with the
benchmark targets, fresh run directories, quartiles, and the facts about the
machine and the command that every results file records."""

import datetime
import os
import platform
import shlex
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(ROOT, "bench", "results")
BUILD = os.path.join(ROOT, "build-bench")
KEYGEN = os.path.join(BUILD, "rsa-keygen")


def setup_and_build(extra_packages):
    """Installs what is missing and builds rsa-keygen, the microbenchmarks and
    the timestamping shim in Release.  Build output goes to stderr, so that
    stdout carries only the results."""
    subprocess.run([os.path.join(ROOT, "scripts", "setup"), "libbenchmark-dev", *extra_packages],
                   check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DRSA_KEYGEN_BENCH=ON", "-DRSA_KEYGEN_TESTS=OFF"], check=True, stdout=sys.stderr)
    # A moderate -j: the machine is shared while benchmarks are prepared.
    subprocess.run(["cmake", "--build", BUILD, "-j", str(min(6, os.cpu_count() or 1))], check=True,
                   stdout=sys.stderr)


def fresh_dir():
    """A new empty directory for one run, removed afterwards.  It lies where
    tempfile puts it, so its file system is the one named in the facts."""
    return tempfile.TemporaryDirectory(prefix="bench-")


def fail_run(argv, cwd):
    """Ends the benchmark with the failing command and what it said."""
    said = ""
    err = os.path.join(cwd, "stderr")
    if os.path.exists(err):
        with open(err, errors="replace") as f:
            said = f.read().strip()
    sys.exit(f"failed: {shlex.join(argv)}\n{said}")


def quartiles(xs):
    """First quartile, median and third quartile, interpolated linearly between
    order statistics (the same as numpy's default)."""
    if len(xs) == 1:
        return xs[0], xs[0], xs[0]
    q1, q2, q3 = statistics.quantiles(xs, n=4, method="inclusive")
    return q1, q2, q3


def first_line(argv):
    try:
        p = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return "not found"
    out = (p.stdout or p.stderr).strip().splitlines()
    return out[0] if out else "unknown"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def temp_filesystem():
    d = tempfile.gettempdir()
    p = subprocess.run(["df", "--output=fstype", d], capture_output=True, text=True)
    kind = p.stdout.split()[-1] if p.returncode == 0 and p.stdout.split() else "unknown"
    return f"{kind} ({d})"


def revision():
    """The commit measured, and whether the tree differed from it."""
    head = first_line(["git", "-C", ROOT, "rev-parse", "--short=12", "HEAD"])
    # Results written by an earlier benchmark do not change what is measured.
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                            "--", ".", ":!bench/results"],
                           capture_output=True, text=True).stdout.strip()
    return head + (" with uncommitted changes" if dirty else "")


def facts(script, tools=()):
    """Markdown lines on where and how the figures were taken."""
    command = shlex.join([f"bench/{script}", *sys.argv[1:]])
    lines = [f"- Command: `{command}`",
             f"- rsa-keygen built from: {revision()}",
             f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
             f"- CPU: {cpu_model()}, {os.cpu_count()} cores, "
             f"{len(os.sched_getaffinity(0))} of them usable by this process",
             f"- Kernel: {platform.release()}",
             f"- Run directories on: {temp_filesystem()}",
             f"- Load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}"]
    for name, argv in tools:
        lines.append(f"- {name}: {first_line(argv)}")
    return lines


def trial_note(runs, needed):
    """A warning line for results taken with fewer runs than they need to count."""
    if runs >= needed:
        return []
    return [f"**Trial run: {runs} runs, fewer than the {needed} these figures need. "
            "Not a result.**", ""]


def write_result(name, lines):
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path
