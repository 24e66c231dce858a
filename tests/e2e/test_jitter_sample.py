"""jitter-sample run as an assessor would: its raw output, its tick traces,
its report, and the limit on a silent timer."""

import math
import os
import re
import unittest

from helpers import *


class JitterSample(ToolTest):
    def test_writes_exactly_count_raw_bytes_and_reports_the_source(self):
        r = run(["3000"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 3000)
        report = r.stderr.decode()
        self.assertRegex(report, r"tick period: [1-9][0-9]* us\n")
        self.assertRegex(report, r"ticks that found no turn: [0-9]+ of [0-9]+\n")
        self.assertRegex(report, r"min-entropy \(most common value\): [01]\.[0-9]{4} bits per tick")
        shares = re.search(r"share of ones by tick, first after arming \(bit 7\) to last \(bit 0\):"
                           r"((?: [01]\.[0-9]{4}){8})\n", report)
        self.assertTrue(shares, report)
        # Each position's share is that of its bit over the bytes written.
        for pos, share in enumerate(shares.group(1).split()):
            ones = sum(b >> (7 - pos) & 1 for b in r.stdout)
            self.assertAlmostEqual(float(share), ones / 3000, places=4)
        self.assertRegex(report, r"first byte after: [0-9]+\.[0-9] ms\n")
        self.assertRegex(report, r"each further byte: [0-9]+\.[0-9]{2} us\n")
        self.assertGreater(len(set(r.stdout)), 200)

    def test_ticks_one_a_byte_at_a_fixed_period(self):
        # 1001 ticks need 126 bytes; only the first 1001 ticks are written.
        r = run(["--period", "40", "--ticks", "1001"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 1001)
        self.assertEqual(set(r.stdout), {0, 1})
        report = r.stderr.decode()
        self.assertIn("tick period: 40 us (fixed)\n", report)
        # No search and no start-up test: only the 126 bytes' ticks were taken.
        taken = re.search(r"ticks that found no turn: ([0-9]+) of ([0-9]+)", report)
        self.assertEqual(int(taken.group(2)) - int(taken.group(1)), 126 * 8)
        self.assertIn("over 1008 ticks", report)

    def test_ticks_are_the_bits_of_the_bytes_oldest_first(self):
        # The same fixed-period source gives bytes or ticks; the tick layout
        # unpacks each byte from bit 7 down, so its shares by position agree.
        r = run(["--ticks", "--period", "30", "8000"], self.dir, program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        shares = re.search(r"\(bit 0\):((?: [01]\.[0-9]{4}){8})", r.stderr.decode()).group(1).split()
        for pos, share in enumerate(shares):
            ones = sum(r.stdout[pos::8])
            self.assertAlmostEqual(float(share), ones / 1000, places=4)

    def test_turns_trace_every_tick_and_the_bits_are_their_lowest_bits(self):
        # Fixed: every tick of the 126 harvests, whose bits are the output;
        # settling: the start-up search and test first (a storm may also
        # throw a harvest's bits away, so only the counts are compared).
        for args in [["--period", "40", "--ticks"], ["--ticks"]]:
            with self.subTest(args=args):
                trace = self.path("turns.txt")
                r = run(args + ["--turns", trace, "1001"], self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 0, r.stderr)
                ticks, periods, lines = [], set(), []
                with open(trace) as f:
                    for line in f:
                        m = re.fullmatch(r"([1-9][0-9]*):((?: [0-9]+){1,16})\n", line)
                        self.assertTrue(m, line)
                        periods.add(int(m.group(1)))
                        lines.append((int(m.group(1)), len(m.group(2).split())))
                        ticks += [int(t) for t in m.group(2).split()]
                # A line is cut short only where the period changes or the trace ends.
                for (period, count), (next_period, _) in zip(lines, lines[1:]):
                    if next_period == period:
                        self.assertEqual(count, 16, f"a short line, then more at {period} us")
                bits = [t & 1 for t in ticks if t != 0]
                taken = re.search(r"ticks that found no turn: ([0-9]+) of ([0-9]+)", r.stderr.decode())
                self.assertEqual(int(taken.group(1)), ticks.count(0))
                self.assertEqual(int(taken.group(2)), len(ticks))
                settled = int(re.search(r"tick period: ([0-9]+) us", r.stderr.decode()).group(1))
                if "--period" in args:
                    self.assertEqual(periods, {40})
                    self.assertEqual(bytes(bits[:1001]), r.stdout)
                    self.assertEqual(len(bits), 1008)
                else:
                    self.assertEqual(min(periods), 1, "the search starts at 1 us")
                    self.assertEqual(max(periods), settled)

    def test_bad_arguments_are_refused(self):
        for args in [[], ["0"], ["-5"], ["12x"], ["1", "2"], ["--period", "10"], ["--period", "0", "5"],
                     ["--period", "x", "5"], ["--period", "1000000", "5"], ["--bits", "5"], ["5", "--ticks"],
                     ["--turns", "5"]]:
            with self.subTest(args=args):
                r = run(args, self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertIn("Usage:", r.stderr.decode())


class TimerSilence(ToolTest):
    """The limit on a silent timer, with the fixture stretching the ticks."""

    @staticmethod
    def ticks_apart(us):
        return preloading(TIMER_FAULTS, TIMER_FAULT="slow", TIMER_PERIOD_US=str(us))

    def test_ticks_that_come_are_never_silence_however_long_the_byte_takes(self):
        # A fixed period, so no search: the start tick at once, then eight
        # ticks 0.6 s apart, 4.8 s in all with no gap of a second.
        r = run(["--period", "40", "1"], self.dir, env=self.ticks_apart(600_000),
                program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 1)

    def test_a_gap_of_one_and_a_half_seconds_is_silence(self):
        for program, args in [(JITTER_SAMPLE, ["--period", "40", "1"]), (RSA_KEYGEN, ["64"])]:
            with self.subTest(program=os.path.basename(program)):
                with self.fresh_dir() as d:
                    r = run(args, d, env=self.ticks_apart(1_500_000), program=program, timeout=30)
                    self.assertRefused(r, "get_random(): no timer tick for a second\n")


def most_common_value_entropy(ones, n):
    """The upper 99% bound of the commoner bit's probability, as bits."""
    p = max(ones, n - ones) / n
    upper = min(1.0, p + 2.576 * math.sqrt(p * (1 - p) / (n - 1)))
    return -math.log2(upper) if upper < 1 else 0.0


class JitterSampleReport(ToolTest):
    TAKEN = r"ticks that found no turn: ([0-9]+) of ([0-9]+)\n"
    MCV = r"min-entropy \(most common value\): ([01]\.[0-9]{4}) bits per tick over ([0-9]+) ticks\n"

    def test_the_most_common_value_figure_is_that_of_the_bytes_written(self):
        # Four bytes tell n - 1 from n in the bound; 3000 its factor.
        for count in [4, 3000]:
            with self.subTest(count=count):
                r = run([str(count)], self.dir, program=JITTER_SAMPLE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(r.stdout), count)
                m = re.search(self.MCV, r.stderr.decode())
                self.assertTrue(m, r.stderr)
                ones = sum(bin(b).count("1") for b in r.stdout)
                self.assertEqual(int(m.group(2)), 8 * count)
                self.assertAlmostEqual(float(m.group(1)), most_common_value_entropy(ones, 8 * count),
                                       delta=0.00006)

    def test_the_tick_total_counts_the_ticks_that_found_no_turn(self):
        # Every tick doubled: each byte has its eight ticks with a bit and
        # eight that find no turn (the start tick's twin and those of the
        # first seven bits; the eighth bit's twin comes after the byte).
        r = run(["--period", "200", "100"], self.dir, env=with_fault("double"), program=JITTER_SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), 100)
        report = r.stderr.decode()
        empty, total = map(int, re.search(self.TAKEN, report).groups())
        self.assertGreaterEqual(empty, 800)
        self.assertEqual(total - empty, 800, report)
        self.assertEqual(re.search(self.MCV, report).group(2), "800")


if __name__ == "__main__":
    unittest.main()
