"""The discovery exchange of the real tkrbgw, from two other nodes on its LAN:
its eth0 is a veth whose far end sits in a peer namespace holding the nodes
X (10.10.10.3) and Y (10.10.10.4). Searches go to the group 239.20.19.50 or
by unicast; the board answers to the group, or by reliable unicast when
the request asks for it, and keeps the owner between requests."""

import os
import subprocess
import sys
import uuid

import pytest

from conftest import needs_root, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD = ("10.10.10.20", 5588)
BOARD_MAC = bytes.fromhex("020000101014")
X_IP, Y_IP = "10.10.10.3", "10.10.10.4"


@pytest.fixture
def lan(gateway):
    """run(scenario): runs a scenario of this file in the nodes' namespace."""
    g = gateway()
    assert wait_until(lambda: "10.10.10.20:5588" in g.in_netns("ss", "-uln"), 15), g.stderr()
    if "eth0p" not in g.in_netns("ip", "-o", "link"):
        pytest.skip("eth0 is a dummy here: no far end to move")
    ns = "tkrbdisc-" + uuid.uuid4().hex[:8]
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        g.in_netns("ip", "link", "set", "eth0p", "netns", ns)
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", X_IP + "/24", "dev", "eth0p"],
                    ["ip", "addr", "add", Y_IP + "/24", "dev", "eth0p"], ["ip", "link", "set", "eth0p", "up"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)

        def run(scenario):
            r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), scenario],
                               capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=HERE))
            assert r.returncode == 0, r.stdout + r.stderr + "\ngateway: " + g.stderr().decode(errors="replace")
            print(r.stdout)

        yield run
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)


@needs_root
@pytest.mark.parametrize("scenario", ["group_and_unicast_search", "claim_release_configure"])
def test_discovery(scenario, lan):
    lan(scenario)


# --- the scenarios, run in the nodes' namespace ---------------------------------

def nodes():
    from ktspeer import disc
    x = disc.Node(X_IP, "02:00:00:00:00:0a", 0x1111, code=0x0841)
    y = disc.Node(Y_IP, "02:00:00:00:00:0b", 0x2222, code=0x0842)
    return x, y


def board_ident():
    from ktspeer import disc
    return disc.Ident(0, disc.BOARD_CODE, BOARD_MAC, BOARD[0])


def group_and_unicast_search():
    from ktspeer import codec, disc
    x, y = nodes()
    group = disc.GroupListener(X_IP, x.keys)
    try:
        anyone = disc.Ident(0, 0, disc.ZERO_MAC, "0.0.0.0")
        cases = [
            # (name, pattern, answered)
            ("any board", anyone, True),
            ("node type 44", disc.Ident(0, 0x002C, disc.ZERO_MAC, "0.0.0.0"), True),
            ("field A bit 0", disc.Ident(0, 0x0400, disc.ZERO_MAC, "0.0.0.0"), True),
            ("node type 45", disc.Ident(0, 0x002D, disc.ZERO_MAC, "0.0.0.0"), False),
            ("field A bit 1", disc.Ident(0, 0x0800, disc.ZERO_MAC, "0.0.0.0"), False),
            ("another address", disc.Ident(0, 0, disc.ZERO_MAC, "10.10.10.99"), False),
            ("exactly this board", board_ident(), True),
        ]
        for name, pattern, answered in cases:
            x.ask(disc.SEARCH, pattern, reply=None)
            got = group.receive(0.6 if answered else 0.3)
            if not answered:
                assert got is None, name
                continue
            assert got is not None, name
            data, src, check = got
            assert check.ok and src == BOARD, (name, src, check.failed())
            h = check.header
            assert (h.class_sub, h.flags) == (0x54, codec.F_OPTION), (name, h)
            a = disc.parse(data[codec.HEADER_SIZE:])
            assert (a.code, a.id, a.result) == (disc.SEARCH_ANS, 0, 1), (name, a)
            assert a.addressee == disc.Ident(0, x.ident.code, x.ident.mac, X_IP), name
            assert a.sender == disc.Ident(0, disc.BOARD_CODE, BOARD_MAC, BOARD[0]), name
        # Asked for unicast: a reliable answer to the searcher at 5588.
        x.ask(disc.SEARCH, anyone, reply=1)
        d = x.answer(disc.SEARCH_ANS)
        assert d is not None and d.check.ok and d.peer == BOARD
        assert d.header.flags == codec.F_OPTION | codec.F_REQ_ACK and d.answer is not None, "acknowledged"
        assert group.receive(0.2) is None, "nothing to the group"
        print("group and unicast searches answered")
    finally:
        group.close()
        x.close()
        y.close()


def claim_release_configure():
    from ktspeer import codec, disc
    x, y = nodes()
    group = disc.GroupListener(X_IP, x.keys)
    b = board_ident()
    nobody = disc.Ident()
    X = disc.Ident(x.ident.id, x.ident.code, x.ident.mac, X_IP)
    Y = disc.Ident(y.ident.id, y.ident.code, y.ident.mac, Y_IP)
    try:
        steps = [
            # (name, node, request, answer code or None, result, addressee named)
            ("owner query, unclaimed", y, disc.OWNER_QUERY, disc.OWNER_QUERY_ANS, 0, nobody),
            ("X claims", x, disc.CLAIM, disc.CLAIM_ANS, 0, X),
            ("Y claims: refused", y, disc.CLAIM, disc.CLAIM_ANS, 1, Y),
            ("X claims again", x, disc.CLAIM, disc.CLAIM_ANS, 0, X),
            ("Y asks for the owner", y, disc.OWNER_QUERY, disc.OWNER_QUERY_ANS, 0, X),
            ("the owner asks: no answer", x, disc.OWNER_QUERY, None, None, None),
            ("Y releases: refused", y, disc.RELEASE, disc.RELEASE_ANS, 1, Y),
            ("Y configures: no answer", y, disc.CONFIGURE, None, None, None),
            ("X releases", x, disc.RELEASE, disc.RELEASE_ANS, 0, X),
            ("Y claims", y, disc.CLAIM, disc.CLAIM_ANS, 0, Y),
            ("Y configures: refused, and the board is free", y, disc.CONFIGURE, disc.CONFIGURE_ANS, 1, Y),
            ("X asks for the owner: none", x, disc.OWNER_QUERY, disc.OWNER_QUERY_ANS, 0, nobody),
        ]
        for name, node, req, code, result, named in steps:
            node.ask(req, b, reply=1, dest=BOARD, extra=b"A\x01\x05" if req == disc.CONFIGURE else b"")
            d = node.answer(code, 0.6 if code else 0.3)  # code None: any answer
            if code is None:
                assert d is None, name
                continue
            assert d is not None and d.check.ok, name
            a = disc.parse(d.data[codec.HEADER_SIZE:])
            assert (a.code, a.result) == (code, result), (name, a)
            assert a.addressee == named, (name, a.addressee)
        # A claim through the group without a unicast reply: answered to
        # the group.
        x.ask(disc.CLAIM, b, reply=0)
        got = group.receive(0.6)
        assert got is not None and got[2].ok
        a = disc.parse(got[0][codec.HEADER_SIZE:])
        assert (a.code, a.result, a.addressee) == (disc.CLAIM_ANS, 0, X), a
        print("owner kept and handed over as asked")
    finally:
        group.close()
        x.close()
        y.close()


if __name__ == "__main__":
    globals()[sys.argv[1]]()
