"""Network management messages both ways: statistics (0x90), line control
(0x91), alerts (0x92), the service byte (0x07) and the link-up
announcement (0x1D), built and read as the call server's network
management does."""

import struct
from dataclasses import dataclass

from . import ipkts

C_SERVICE = 0x07
C_STAT = 0x90
C_LINE_CONTROL = 0x91
C_ALERT = 0x92

PACKET, VOICE, FAX = 1, 2, 3
STATUS, UNBLOCK, BLOCK, UNBLOCK_ALL, BLOCK_ALL, RELEASE, NOTHING = 1, 2, 3, 4, 5, 6, 7

# The eth0 counters of a packet report, in /proc/net/dev's column order.
PACKET_FIELDS = ("rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed",
                 "rx_multicast", "tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls",
                 "tx_carrier", "tx_compressed")
PACKET_FORMAT = ">QQIIIIIIQQIIIIII"


def _body(*ies):
    return b"".join(ipkts.ie(t, v).pack() for t, v in ies if v is not None)


def stat_start(msid, item, period, count, target=None, ports=None, call_id=ipkts.BOARD_CALL_ID):
    """A 0x90 start: msid 4 bytes, item 1/2/3, period in 10 s, count of
    reports; target 1 all ports, 2 the listed ports."""
    body = _body((1, msid), (2, 1), (3, item), (4, period), (5, struct.pack(">H", count)),
                 (0x30, target), (0x31, bytes(ports) if ports is not None else None))
    return ipkts.Message(call_id, C_STAT, body).pack()


def stat_stop(msid, call_id=ipkts.BOARD_CALL_ID):
    return ipkts.Message(call_id, C_STAT, _body((1, msid), (2, 0))).pack()


def line_control(item, ports=None, call_id=ipkts.BOARD_CALL_ID):
    body = _body((1, item), (2, bytes(ports) if ports is not None else None))
    return ipkts.Message(call_id, C_LINE_CONTROL, body).pack()


def _ies(body):
    """{tag: value} of a flat body, in order; refuses one that runs over."""
    out, i = {}, 0
    while i < len(body):
        tag = body[i]
        if tag >= 0x80:
            out[tag] = None
            i += 1
            continue
        if i + 2 > len(body) or i + 2 + body[i + 1] > len(body):
            raise ipkts.IpktsError("IE %#x runs past the body" % tag)
        out[tag] = body[i + 2:i + 2 + body[i + 1]]
        i += 2 + body[i + 1]
    return out


@dataclass
class StatReport:
    msid: bytes
    type: int
    period: int
    report: int  # reports sent before this one
    counters: object  # dict for packets, a list for voice and fax


def decode_stat(body):
    ies = _ies(body)
    t = ies[3][0]
    data = ies[6]
    if t == PACKET:
        if len(data) != 80:
            raise ipkts.IpktsError("packet counters of %d bytes" % len(data))
        counters = dict(zip(PACKET_FIELDS, struct.unpack(PACKET_FORMAT, data)))
    else:
        want = 32 if t == VOICE else 48
        if len(data) != want:
            raise ipkts.IpktsError("counters of %d bytes" % len(data))
        counters = list(struct.unpack(">%dI" % (want // 4), data))
    return StatReport(ies[1], t, ies[4][0], struct.unpack(">H", ies[5])[0], counters)


def decode_block_status(body):
    """The eight status bytes (1 connection, 2 blocked and idle, 0 other)
    of a 0x91 status report."""
    if len(body) != 23:
        raise ipkts.IpktsError("block status of %d bytes" % len(body))
    ies = _ies(body[:22])
    if ies.get(1) != b"\x01" or ies.get(2) != b"\xff" * 4 or ies.get(3) != b"\x01" or body[22] != 0:
        raise ipkts.IpktsError("block status %s" % body.hex())
    return list(ies[4])


def decode_alert(body):
    """(class, detail, value) of a 0x92 alert."""
    ies = _ies(body)
    return ies[1][0], ies[2][0], struct.unpack(">H", ies[3])[0]


def read_netdev(text):
    """{name: [16 counters]} of a /proc/net/dev text."""
    out = {}
    for line in text.splitlines()[2:]:
        name, _, rest = line.partition(":")
        out[name.strip()] = [int(x) for x in rest.split()]
    return out
