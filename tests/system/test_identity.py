"""The gateway's network identity on the simulated board, seen from outside:
the identity keys it writes back into its configuration files (read here
with a parser of our own) against the boot environment, and eth0, its
default route, the default TTL and the VLAN tag in the gateway's own
network namespace."""

import json
import struct

from conftest import DEFAULT_CONF, needs_root, wait_until

FILE_SIZE = 8192


def crc16_kermit(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def parse_store(blob):
    """(generation, {key: value}) of a valid store file, else None."""
    if len(blob) != FILE_SIZE:
        return None
    crc, gen = struct.unpack_from("<HH", blob, 0)
    if crc != crc16_kermit(blob[2:]) or not 4 <= gen <= 65278:
        return None
    keys, pos = {}, 4
    while pos + 4 <= FILE_SIZE and blob[pos] != 0:
        nl, vl = blob[pos], blob[pos + 1]
        assert blob[pos + 2:pos + 4] == b"\0\0", "record header at %d" % pos
        name = blob[pos + 4:pos + 4 + nl]
        value = blob[pos + 4 + nl:pos + 4 + nl + vl]
        assert name.endswith(b"\0") and value.endswith(b"\0"), "record at %d" % pos
        keys[name[:-1].decode()] = value[:-1].decode()
        pos += 4 + nl + vl
    return gen, keys


def make_store(keys, gen=4):
    body = bytearray(struct.pack("<HH", 0, gen))
    for k, v in keys.items():
        n, val = k.encode() + b"\0", v.encode() + b"\0"
        body += bytes([len(n), len(val), 0, 0]) + n + val
    body += b"\0" * 4
    body += b"\xff" * (FILE_SIZE - len(body))
    struct.pack_into("<H", body, 0, crc16_kermit(body[2:]))
    return bytes(body)


def stored_keys(root):
    """The keys of the newer valid configuration file, or None."""
    best = None
    for name in ("config1", "config2"):
        p = root / "home" / name
        try:
            parsed = parse_store(p.read_bytes())
        except OSError:
            continue
        if parsed and (best is None or parsed[0] > best[0]):
            best = parsed
    return best[1] if best else None


def committed(g, key):
    """The stored keys once key is among them."""
    return wait_until(lambda: (lambda k: k if k and key in k else None)(stored_keys(g.root)), 15)


def test_own_store_codec_reads_what_it_writes():
    keys = {"IF0IPADDRESS": "1.2.3.4", "IPMODE": "LOCAL"}
    blob = make_store(keys, gen=9)
    assert parse_store(blob) == (9, keys)
    assert parse_store(blob[:100] + b"\0" + blob[101:]) is None, "a flipped byte fails the CRC"


@needs_root
def test_fixed_identity_is_written_back_and_matches_eth0(gateway):
    g = gateway()
    keys = committed(g, "IF0IPADDRESS_A")
    assert keys, "no identity committed; stderr: %r" % g.stderr()
    want = {
        "IF0IPADDRESS": "10.10.10.20", "IF0IPADDRESS_A": "10.10.10.20",
        "IF0IPNETMASK": "255.255.255.0", "IF0IPNETMASK_A": "255.255.255.0",
        "IF0IPGATEWAY": "10.10.10.1", "IF0IPGATEWAY_A": "10.10.10.1",
        "IF0MAC": "02:00:00:10:10:14", "IF0DHCP": "FIXED", "IF0DHCP_A": "Static",
        "IPMODE": "LOCAL", "SETDIRECTSENDING": "YES", "GUSPIPADDRESS": "10.10.10.2",
        "BTENABLE": "NO", "NETWORK_JITTER": "20", "IF0ENABLED": "YES",
    }
    assert {k: keys.get(k) for k in want} == want
    assert not any("-" in v and len(v) == 24 for v in keys.values()), "no voice key is written back"

    # The kernel of the gateway's namespace agrees with the keys.
    link = json.loads(g.in_netns("ip", "-j", "addr", "show", "dev", "eth0"))[0]
    assert link["address"] == keys["IF0MAC"]
    addrs = [(a["local"], a["prefixlen"]) for a in link["addr_info"] if a["family"] == "inet"]
    assert addrs == [("10.10.10.20", 24)]
    routes = json.loads(g.in_netns("ip", "-j", "-4", "route", "show", "default"))
    assert [(r["gateway"], r["dev"]) for r in routes] == [(keys["IF0IPGATEWAY_A"], "eth0")]
    # DiffServ off: the gateway set the default TTL of its namespace to 128.
    assert g.in_netns("cat", "/proc/sys/net/ipv4/ip_default_ttl").strip() == "128"
    assert g.control("vlan") == ["ok eth0=none wan0=none"]


@needs_root
def test_stored_settings_tag_eth0_and_a_stale_address_is_rewritten(gateway, board_root):
    home = board_root / "home"
    home.mkdir()
    stale = {"IF0IPADDRESS": "192.168.9.9", "IF0VLANTAG": "100", "IF0PRIORITYTAG": "5",
             "IPMODE": "remote", "DIFFSERV_RTP": "ENABLED", "PHBCLASS_RTP": "PHB_EF"}
    (home / "config1").write_bytes(make_store(stale, gen=7))
    (home / "config2").write_bytes(make_store({}, gen=6))
    g = gateway()

    def rewritten():
        k = stored_keys(g.root)
        return k if k and k.get("IF0IPADDRESS") == "10.10.10.20" else None

    keys = wait_until(rewritten, 15)
    assert keys, "stored: %r; stderr: %r" % (stored_keys(g.root), g.stderr())
    assert keys["IPMODE"] == "LOCAL", "lower-case remote is local"
    assert keys["IF0VLANTAG"] == "100" and keys["IF0IPADDRESS_A"] == "10.10.10.20"
    assert g.control("vlan") == ["ok eth0=100/5 wan0=none"]
    assert g.in_netns("cat", "/proc/sys/net/ipv4/ip_default_ttl").strip() == "128"
