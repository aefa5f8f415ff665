"""The test peer's packet codec: checked against values worked by hand from
the packet layout, and byte for byte against the gateway's own sealing."""

import json
import os
import pathlib
import random
import subprocess

import pytest

from conftest import REPO, tkrb_bin
from ktspeer import codec
from ktspeer.keys import ADDR_NAMES, MASK_NAMES, load_keys, parse_addr, parse_mask, read_defaults

KEYS = load_keys()


def packet(hdr, payload=()):
    return bytes(hdr) + bytes(payload)


# Worked by hand from the layout (the same three the gateway's unit tests
# use): a header-only packet, an odd short-coverage one, a short ACK.
HAND1 = packet([0x12, 0x2C, 0x22, 0x04, 0, 0, 0, 1, 0xFF, 0xFF, 0xCB, 0xCE, 0, 0])
HAND2 = packet([0x12, 0x2C, 0x22, 0x84, 0, 11, 0x12, 0x34, 0xFF, 0xFF, 0xFC, 0x1C, 0, 0],
               [0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x02, 0x42, 0x00, 0x02, 0x59, 0xFF])
HAND3 = packet([0x12, 0x2C, 0x12, 0x81, 0, 0, 0, 5, 0x12, 0x34, 0xC9, 0x19, 0, 0])
HAND3_KEYS = load_keys({"PTAUTHMASKA": "0x1111", "PTAUTHMASKB": "514", "PTAUTHMASKC": "0xf0f0",
                        "PTAUTHMASKD": "0x7777"})


# --- by hand -------------------------------------------------------------------

def test_checksum_hand_values_and_coverage():
    assert [codec.checksum(p) for p in (HAND1, HAND2, HAND3)] == [0xCBCE, 0xFC1C, 0xC919]
    # Words 5 and 6 do not count; the odd last byte is added unshifted.
    p = bytearray(HAND2)
    p[10:14] = b"\x12\x34\x56\x78"
    assert codec.checksum(bytes(p)) == 0xFC1C
    p[-1] = 0x00
    assert codec.checksum(bytes(p)) == (0xFC1C + 0xFF) & 0xFFFF
    with pytest.raises(ValueError):
        codec.checksum(HAND2[:-1])


def test_auth_hand_vector_register_by_register():
    j, k = codec.key_pair(HAND1, "10.10.10.20")
    assert (j, k) == (0xD5FC, 0xCBE2)
    assert codec.prelude(j, k) == (0x898A, 0x190E, 0x72FB, 0xE98C, 0x0A3B, 0x9F7F)
    trace = []
    assert codec.auth_code(HAND1, "10.10.10.20", True, KEYS, trace) == 0x7AE0
    assert trace == [
        (0xCBCE, 0x51CA, 0x3852, 0xE5F6), (0xFFFF, 0x6F47, 0x9243, 0xCBED), (0x0001, 0x1B87, 0x17D0, 0x97DB),
        (0x0000, 0xCAE9, 0x1776, 0x2FB7), (0x2204, 0xB542, 0xC742, 0x5F6E), (0x122C, 0x0281, 0x4B2E, 0xBEDC),
        (0x0A3B, 0x23AC, 0xE8E7, 0x7DB9), (0x9F7F, 0xA644, 0xDCA4, 0xFB72),
    ]


def test_auth_hand_vectors_short_coverage_and_byt():
    assert codec.key_pair(HAND2, "192.168.1.7") == (0x3B2E, 0x55BB)
    assert codec.words(HAND2, False)[:5] == [0x02, 0x4200, 0x0002, 0xCCDD, 0xAABB]
    assert codec.auth_code(HAND2, "192.168.1.7", False, KEYS) == 0x53A4
    # A key pair with 0x00 and 0xFF bytes, under other masks.
    assert codec.key_pair(HAND3, "201.54.0.0") == (0x000B, 0xFFB4)
    assert codec.byt(0x000B, 0xFFB4) == (0x010B, 0xFAB4, 10)
    assert codec.prelude(0x000B, 0xFFB4) == (0x5716, 0xC02E, 0xC1C8, 0x9417, 0x1AFE, 0xBDF4)
    assert codec.auth_code(HAND3, "201.54.0.0", False, HAND3_KEYS) == 0xC96E


@pytest.mark.parametrize("j,k,want", [
    (0x1234, 0x5678, (0x1234, 0x5678, 0)),
    (0x0000, 0x0000, (0x0103, 0x070F, 15)),
    (0xFFFF, 0xFFFF, (0xFEFC, 0xF8F0, 15)),
    (0x00FF, 0x12FF, (0x01FC, 0x12F2, 13)),
    (0x0B00, 0xFFB4, (0x0B01, 0xFCB4, 6)),
])
def test_byt_table(j, k, want):
    assert codec.byt(j, k) == want


def test_multiplications_are_modular_products():
    rng = random.Random(5)
    pairs = [(0, 0), (0xFFFF, 0xFFFF), (0x8000, 2), (0x8001, 0xFFFF), (0xFFFE, 0xFFFE)]
    pairs += [(rng.randrange(65536), rng.randrange(65536)) for _ in range(5000)]
    for x, y in pairs:
        assert codec.mul1(x, y) % 0xFFFF == (x * y) % 0xFFFF
        assert codec.mul2(x, y) % 0xFFFE == (x * y) % 0xFFFE
        assert (codec.mul2a(x, y) == codec.mul2(x, y)) == ((x * y) >> 16 < 0x8000)
        assert 0 <= codec.mul1(x, y) <= 0xFFFF and 0 <= codec.mul2(x, y) <= 0xFFFF
    assert (codec.mul1(0xFFFF, 0xFFFF), codec.mul2(0xFFFF, 0xFFFF)) == (0xFFFF, 0xFFFF)
    assert (codec.mul2(0xFFFF, 0x8001), codec.mul2a(0xFFFF, 0x8001)) == (0x8001, 0x7FFF)


def test_short_coverage_and_key_dependence():
    rng = random.Random(11)
    payload = bytes(rng.randrange(256) for _ in range(40))
    p = codec.build(0x22, 0x04, 0x1020, payload, node=codec.NODE_BOARD)
    full = codec.auth_code(p, "10.1.2.3", True, KEYS)
    part = codec.auth_code(p, "10.1.2.3", False, KEYS)
    for i in range(14, len(p)):
        q = bytearray(p)
        q[i] ^= 1
        assert codec.auth_code(bytes(q), "10.1.2.3", True, KEYS) != full
        assert (codec.auth_code(bytes(q), "10.1.2.3", False, KEYS) != part) == (i < 14 + 9)
    q = bytearray(p)
    q[12:14] = b"\xAB\xCD"
    assert codec.auth_code(bytes(q), "10.1.2.3", True, KEYS) == full
    q[10] ^= 1
    assert codec.auth_code(bytes(q), "10.1.2.3", True, KEYS) != full
    assert codec.auth_code(p, "10.1.2.4", True, KEYS) != full


def test_sequence_counter_skips_all_ones():
    s = codec.SeqCounter()
    assert [s.next() for _ in range(2)] == [1, 2]
    s = codec.SeqCounter(0xFFFD)
    assert [s.next() for _ in range(3)] == [0xFFFE, 0, 1]


def test_ack_and_nak_of_a_packet():
    board = "10.10.10.20"
    peer = "10.10.10.2"
    msg = codec.seal(codec.build(0x22, 0x84, 0x0203, b"\0\0\0\0\0\x02\x1d\0\0", node=codec.NODE_BOARD), board, KEYS)
    assert codec.validate(msg, board, KEYS).ok
    ack = codec.ack_for(msg, 7, peer, KEYS)
    h = codec.Header.unpack(ack)
    assert (h.class_sub, h.flags, h.length, h.seq, h.ref, h.node) == (0x12, 0x81, 0, 7, 0x0203, 0x21)
    # Short ACKs are keyed by the first fixed key, so the board checks them
    # whatever address they come from.
    assert codec.auth_code(ack, KEYS.addr1, False, KEYS) == h.auth
    assert codec.validate(ack, "192.0.2.1", KEYS).ok
    plain = codec.seal(codec.build(0x22, 0x04, 9, b"abc", node=codec.NODE_BOARD), board, KEYS)
    nak = codec.nak_for(plain, 8, peer, KEYS)
    h = codec.Header.unpack(nak)
    assert (h.flags, h.ref) == (0x02, 9)
    assert codec.validate(nak, peer, KEYS).ok and not codec.validate(nak, board, KEYS).auth_ok


def test_validation_reports_each_check():
    board = "10.10.10.20"
    good = codec.seal(codec.build(0x22, 0x04, 9, b"hello", node=codec.NODE_BOARD), board, KEYS)
    assert codec.validate(good, board, KEYS).failed() == []
    assert codec.validate(good + b"\0", board, KEYS).failed() == ["length", "checksum", "auth"]
    assert codec.validate(good[:-1], board, KEYS).failed() == ["length", "checksum", "auth"]
    bad_sum = bytearray(good)
    bad_sum[10] ^= 1
    assert codec.validate(bytes(bad_sum), board, KEYS).failed() == ["checksum", "auth"]
    bad_auth = bytearray(good)
    bad_auth[13] ^= 1
    assert codec.validate(bytes(bad_auth), board, KEYS).failed() == ["auth"]
    assert codec.validate(good, "10.10.10.21", KEYS).failed() == ["auth"]
    assert codec.validate(good[:13], board, KEYS).failed() == ["length", "checksum", "auth"]


def test_key_rules():
    own, mapped, resp = "10.10.10.20", "203.0.113.5", "198.51.100.7"
    probe = bytes([1, 2, 2, 8, 0, 1, 0x15, 0xD4, 10, 10, 10, 20, 1, 8, 0, 1, 0x15, 0xD4, 198, 18, 0, 9])

    def pkt(cs, flags, payload=b""):
        return codec.build(cs, flags, 7, payload)

    a = codec.addr_bytes
    assert codec.send_key(pkt(0x22, 4), own, KEYS) == a(own)
    assert codec.send_key(pkt(0x22, 4), own, KEYS, True, mapped, resp) == a(mapped)
    assert codec.send_key(pkt(0x22, 4), own, KEYS, True, mapped, resp, options=8) == a(resp)
    assert codec.send_key(pkt(0x53, 0x44, probe), own, KEYS, True, mapped) == a(own)
    assert codec.send_key(pkt(0x54, 0x44, b"\x02"), own, KEYS, True, mapped, resp, options=8) == a(mapped)
    assert codec.send_key(pkt(0x12, 0x81), own, KEYS, True, mapped) == KEYS.addr1
    assert codec.send_key(pkt(0x31, 0), own, KEYS) == KEYS.addr2
    assert codec.send_key(pkt(0x41, 0), own, KEYS) == KEYS.addr3
    src = "10.10.10.2"
    assert codec.recv_key(pkt(0x21, 4, b"x"), src, KEYS) == a(src)
    assert codec.recv_key(pkt(0x12, 0x01), src, KEYS) == a(src)
    assert codec.recv_key(pkt(0x12, 0x82), src, KEYS) == KEYS.addr1
    assert codec.recv_key(pkt(0x54, 0x44, probe), src, KEYS) == a("198.18.0.9")
    assert codec.recv_key(pkt(0x54, 0x44, probe[:12]), src, KEYS) == a(src)
    assert codec.recv_key(pkt(0x54, 0x44, probe[:-1]), src, KEYS) == a(src)
    assert codec.recv_key(pkt(0x54, 0x04, probe), src, KEYS) == a(src)


def test_keys_file_and_overrides():
    texts = read_defaults()
    assert set(texts) == set(MASK_NAMES + ADDR_NAMES)
    assert KEYS.a == parse_mask(texts["PTAUTHMASKA"]) and KEYS.addr3 == parse_addr(texts["PTAUTHKEYADDR3"])
    k = load_keys({"PTAUTHMASKD": "0x0FFFF", "PTAUTHKEYADDR1": "9.8.7.6", "PTAUTHKEYADDR2": "1.2.3",
                   "PTAUTHMASKB": "65536"})
    assert (k.d, k.addr1) == (0xFFFF, bytes([9, 8, 7, 6]))
    assert (k.addr2, k.b) == (KEYS.addr2, KEYS.b)  # bad texts keep the defaults


# --- against the gateway's own sealing -----------------------------------------

def packet_test_binary():
    build = os.environ.get("TKRB_BUILD_DIR")
    base = pathlib.Path(build) if build else tkrb_bin().parent.parent
    return base / "transport_pt_packet_test"


@pytest.mark.parametrize("seed,overrides", [
    (1, {}),
    (2, {"PTAUTHMASKA": "0x1234", "PTAUTHMASKC": "0xBEEF", "PTAUTHKEYADDR1": "9.8.7.6",
         "PTAUTHKEYADDR2": "not an address", "PTAUTHMASKD": "0x0FFFF"}),
])
def test_sealing_matches_the_gateway_byte_for_byte(tmp_path, seed, overrides):
    binary = packet_test_binary()
    if not binary.exists():
        pytest.skip("%s not built" % binary)
    out = tmp_path / "vectors.jsonl"
    env = dict(os.environ, TKRB_PT_VECTORS=str(out), TKRB_PT_VECTOR_SEED=str(seed),
               TKRB_PT_VECTOR_KEYS=";".join("%s=%s" % kv for kv in overrides.items()))
    r = subprocess.run([str(REPO / "tests" / "launcher"), str(binary), "--gtest_filter=SealVectors.Dump"],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    keys = load_keys(overrides)
    lines = out.read_text().splitlines()
    assert len(lines) == 600
    kinds = set()
    for line in lines:
        v = json.loads(line)
        theirs = bytes.fromhex(v["pkt"])
        h = codec.Header.unpack(theirs)
        kinds.add((h.cls, bool(h.flags & codec.F_SHORT_AUTH), h.length % 2))
        bare = codec.with_fields(theirs, checksum=0, auth=0)
        ours = codec.seal(bare, codec.send_key(bare, v["own"], keys), keys)
        assert ours == theirs, line
        assert codec.auth_code(theirs, v["key"], True, keys) == v["full"], line
        assert codec.auth_code(theirs, v["key"], False, keys) == v["part"], line
        assert codec.recv_key(theirs, v["src"], keys) == codec.addr_bytes(v["recv_key"]), line
    # The random packets reached every class, both coverages and both
    # parities of length.
    assert {c for c, _, _ in kinds} >= {1, 2, 3, 4, 5, 6} and len(kinds) >= 20
