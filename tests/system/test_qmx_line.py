"""The QMX timeline decoder (qmx_line) on made-up timelines: what it calls a
seize, a pulse digit, a flash and a release, so that the trunk line tests
judge the gateway with a decoder that is right itself."""

import qmx_line

PORT = 1  # chip select 1, loop bit 0x04, mute bit 0x08


class Timeline:
    def __init__(self):
        self.lines, self.ms, self.tick = [], 0.0, 0

    def at(self, dt_ms, loop_open, muted, cs=1):
        self.ms += dt_ms
        self.tick += 1
        relay = 0xFF
        if not loop_open:
            relay &= ~0x04
        if muted:
            relay &= ~0x08
        self.lines.append("tick=%d us=%d cs=%d led=55 relay=%02x" % (self.tick, int(self.ms * 1000), cs, relay))
        return self

    def decode(self, end_ms=None):
        return qmx_line.decode(qmx_line.changes(qmx_line.parse(self.lines), PORT), end_ms)


def test_a_call_with_two_digits_a_flash_and_the_release():
    t = Timeline().at(100, False, False)  # seize
    for pulses, (brk, make) in ((3, (60, 40)), (2, (30, 20))):
        t.at(800, False, True)  # mute, then the breaks 25 ms later
        t.at(25, True, True)
        for i in range(pulses):
            if i:
                t.at(make, True, True)
            t.at(brk, False, True)
        t.at(make, False, False)
    t.at(900, False, True).at(20, True, True).at(500, False, True).at(25, False, False)
    t.at(3000, True, False)  # on hook
    t.at(0, True, True, cs=3)  # the board status frame is not the port's
    log = t.decode()
    assert log.seizes == [100]
    assert [d.pulses for d in log.digits] == [3, 2]
    assert log.digits[0].breaks == [60] * 3 and log.digits[0].makes == [40] * 3
    assert log.digits[1].breaks == [30] * 2 and log.digits[1].makes == [20] * 2
    assert [d.mute_lead_ms for d in log.digits] == [25, 25]
    assert len(log.flashes) == 1 and log.flashes[0][1:] == (500, True)
    assert len(log.releases) == 1


def test_an_open_loop_at_the_end_is_a_release_only_past_a_flash():
    t = Timeline().at(0, False, False).at(1000, True, True)
    assert t.decode(end_ms=t.ms + 400).releases == []
    assert t.decode(end_ms=t.ms + 2000).releases == [1000]
    assert t.decode().releases == [1000]


def test_breaks_far_apart_are_two_digits_and_long_breaks_are_no_pulses():
    t = Timeline().at(0, False, False).at(500, True, False).at(60, False, False).at(400, True, False)
    t.at(60, False, False).at(500, True, False).at(300, False, False)
    log = t.decode()
    assert [d.pulses for d in log.digits] == [1, 1]
    assert [f[1] for f in log.flashes] == [300]


def test_nominal_lengths_per_rate_and_tick():
    assert qmx_line.nominal(0) == (60, 40, 800)
    assert qmx_line.nominal(3) == (35, 15, 380)
    assert qmx_line.nominal(9) == (60, 40, 800)
    assert qmx_line.nominal(2, tick_us=1000) == (6, 4, 76)
