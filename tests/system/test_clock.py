"""The gateway's calendar and percentage rule against Python's own.

The cases are chosen here, the unit-test binary platform_clock_test
computes them (its CaseFileForTheDateOracle test), and every answer is
checked against datetime and calendar, with IEEE single precision from
struct for the percentage rule. The calendar counts seconds from
1990-01-01 00:00:00, a Monday (weekday 0).
"""

import calendar
import os
import pathlib
import random
import struct
import subprocess
from datetime import datetime, timedelta

import pytest

from conftest import tkrb_bin

EPOCH = datetime(1990, 1, 1)
DAY = 86400


def clock_test_bin():
    p = os.environ.get("TKRB_CLOCK_TEST")
    if p:
        return pathlib.Path(p)
    # Beside the executable's folder in the same build tree.
    return tkrb_bin().parent.parent / "platform_clock_test"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def cases():
    rows = []
    # Every year of the 32-bit range: its first second and the one before,
    # the end of February, the first of March and 31 December.
    for year in range(1990, 2127):
        for d in (datetime(year, 1, 1), datetime(year, 2, 28), datetime(year, 3, 1), datetime(year, 12, 31)):
            s = int((d - EPOCH).total_seconds())
            for x in (s - 1, s, s + DAY - 1):
                if 0 <= x <= 0xFFFFFFFF:
                    rows.append("split %d" % x)
        if calendar.isleap(year):
            rows.append("split %d" % int((datetime(year, 2, 29, 12) - EPOCH).total_seconds()))
        rows.append("leap %d" % (year - 1990))
    rnd = random.Random(1990)
    rows += ["split %d" % rnd.randrange(0, 1 << 32) for _ in range(2000)]
    rows.append("split %d" % 0xFFFFFFFF)

    # Spans up to 255:255:255 from dates across the range, across month and
    # year ends.
    for _ in range(400):
        d = EPOCH + timedelta(seconds=rnd.randrange(0, 130 * 365 * DAY))
        rows.append("add %d %d %d %d %d %d %d %d %d %d" % (
            d.day, d.month, d.year - 1990, rnd.randrange(7), d.hour, d.minute, d.second,
            rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
    for d in (datetime(1992, 12, 31, 22, 30), datetime(2000, 2, 28, 23), datetime(2100, 2, 28, 23, 59, 59)):
        rows.append("add %d %d %d 0 %d %d %d 1 0 1" % (d.day, d.month, d.year - 1990, d.hour, d.minute, d.second))

    # Dates set on the clock, with their true weekday.
    for _ in range(200):
        d = EPOCH + timedelta(seconds=rnd.randrange(0, 130 * 365 * DAY))
        rows.append("set %d %d %d %d %d %d %d" % (
            d.day, d.month, d.year - 1990, d.weekday(), d.hour, d.minute, d.second))

    pct = [(1000, 10), (7, 50), (50, 106), (16777217, 100), (250, 60), (0xFFFFFFFF, 100)]
    pct += [(rnd.randrange(0, 1 << 24), rnd.randrange(1, 256)) for _ in range(500)]
    pct += [(v, 0) for v in (0, 1, 123456)]
    rows += ["pct %d %d" % vp for vp in pct]
    return rows


def split_expect(seconds):
    d = EPOCH + timedelta(seconds=seconds)
    return [d.day, d.month, d.year - 1990, d.weekday(), d.hour, d.minute, d.second]


def pct_expect(value, percent):
    if percent == 0:
        return 50
    r = f32(f32(value) * f32(f32(percent) / f32(100.0)))
    return min(int(r), 0xFFFFFFFF)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    binary = clock_test_bin()
    if not binary.exists():
        pytest.skip("no %s (build the unit tests first)" % binary)
    tmp = tmp_path_factory.mktemp("clock")
    cases_file, results_file = tmp / "cases", tmp / "results"
    rows = cases()
    cases_file.write_text("\n".join(rows) + "\n")
    env = dict(os.environ, TKRB_CLOCK_CASES=str(cases_file), TKRB_CLOCK_RESULTS=str(results_file))
    run = subprocess.run([str(binary), "--gtest_filter=ClockTest.CaseFileForTheDateOracle"],
                         env=env, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    out = results_file.read_text().splitlines()
    assert len(out) == len(rows)
    answers = {}
    for line in out:
        case, _, got = line.partition(" -> ")
        answers.setdefault(case.split()[0], []).append((case, [int(x) for x in got.split()]))
    return answers


def test_split_date_matches_datetime(results):
    bad = [(c, got, split_expect(int(c.split()[1]))) for c, got in results["split"]
           if got != split_expect(int(c.split()[1]))]
    assert not bad[:10], "%d of %d wrong" % (len(bad), len(results["split"]))


def test_leap_years_match_calendar(results):
    bad = [(c, got) for c, got in results["leap"] if got != [int(calendar.isleap(1990 + int(c.split()[1])))]]
    assert not bad


def test_add_span_matches_datetime(results):
    bad = []
    for c, got in results["add"]:
        day, month, year, wd, h, m, s, dh, dm, ds = (int(x) for x in c.split()[1:])
        d = datetime(1990 + year, month, day, h, m, s) + timedelta(hours=dh, minutes=dm, seconds=ds)
        want = [d.day, d.month, d.year - 1990, wd, d.hour, d.minute, d.second, d.hour]
        if got != want:
            bad.append((c, got, want))
    assert not bad[:10], "%d of %d wrong" % (len(bad), len(results["add"]))


def test_set_date_counts_seconds_and_keeps_the_weekday(results):
    bad = []
    for c, got in results["set"]:
        day, month, year, wd, h, m, s = (int(x) for x in c.split()[1:])
        d = datetime(1990 + year, month, day, h, m, s)
        seconds = int((d - EPOCH).total_seconds())
        want = split_expect(seconds + DAY + 1) + [seconds]
        if got != want:
            bad.append((c, got, want))
    assert not bad[:10], "%d of %d wrong" % (len(bad), len(results["set"]))


def test_percent_rule_in_single_precision(results):
    bad = [(c, got) for c, got in results["pct"]
           if got != [pct_expect(int(c.split()[1]), int(c.split()[2]))]]
    assert not bad[:10], "%d of %d wrong" % (len(bad), len(results["pct"]))
