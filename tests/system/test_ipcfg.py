"""The IP set-up menu ("nr set") and "factory" of the real tkrbgw on the
serial console's pty: what a saved dialogue leaves in the store (read with
the tests' own CRC), in the boot environment and in the reset record, and
the address the board comes back on, pinged from a peer namespace."""

import contextlib
import subprocess
import time

import pytest

from conftest import DEFAULT_CONF, needs_root, wait_until
from test_console import PROMPT, Console
from test_identity import make_store, stored_keys
from web_peer import lan

pytestmark = needs_root

MODE_Q = "\r\n     Mode(1:Local/2:LocalRemote/3:Remote) : "
SUMMARY_END = "\r\n     SAVE&RESET(S) or IGNORE&EXIT(I)? "


def boot_vars(g):
    lines = g.control("bootenv")
    return dict(l.split("=", 1) for l in lines[1:])


def restarted(g, timeout=15):
    return wait_until(lambda: "sim: board restart" in g.stderr().decode(errors="replace"), timeout)


def login(g):
    con = Console(g)
    con.expect("Maintenance Utility")
    time.sleep(1.2)
    con.quiet(0.1)
    con.login()
    return con


@pytest.fixture
def on_lan(gateway, board_root):
    """start(keys) -> (gateway, peer namespace): the gateway at 10.10.10.20 on
    a veth whose other end holds 10.10.10.2 and .3."""
    stack = contextlib.ExitStack()

    def start(keys=None):
        gw, peer = stack.enter_context(lan())
        if keys:
            (board_root / "home").mkdir(exist_ok=True)
            (board_root / "home" / "config1").write_bytes(make_store(keys, gen=7))
        g = gateway(conf=DEFAULT_CONF, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        return g, peer

    yield start
    stack.close()


def pings(peer, addr):
    return subprocess.run(["ip", "netns", "exec", peer, "ping", "-c", "1", "-W", "1", addr],
                          capture_output=True, timeout=5).returncode == 0


def test_fixed_address_saved_with_s_and_the_board_comes_back_on_it(on_lan, board_root):
    g, peer = on_lan()
    assert wait_until(lambda: pings(peer, "10.10.10.20"), 10)
    con = login(g)
    con.send("nr set\r")
    con.expect(MODE_Q)
    con.send("1n")
    con.expect("IP Address             : ")
    for answer, question in (("10.10.10.30", "GATEWAY                : "), ("10.10.10.1", "SUBNET MASK            : "),
                             ("255.255.255.0", "GUSK IP Address        : "), ("10.10.10.2", "(0~4094|del)  : "),
                             ("del", "(0~7|del) : ")):
        con.send(answer + "\r")
        con.expect(question)
    con.send("del\r")
    out = con.expect(SUMMARY_END)
    assert ("     REGISTRATION MODE  : LOCAL\r\n     IP MODE            : FIXED\r\n"
            "     IP Address         : 10.10.10.30\r\n     GATEWAY            : 10.10.10.1\r\n"
            "     SUBNET MASK        : 255.255.255.0\r\n     GUSK IP Address    : 10.10.10.2\r\n"
            "     VLAN TAG (0~4094)  : N/A\r\n     PRIORITY TAG (0~7) : N/A\r\n") in out, out
    con.send("S")
    con.expect(" S\r\n     Save IP Configuration and Reset.\r\n\r\n")
    assert restarted(g), "no restart; stderr: %r" % g.stderr()[-2000:]
    keys = stored_keys(board_root)
    want = {"IPMODE": "LOCAL", "SETDIRECTSENDING": "YES", "IF0DHCP": "FIXED", "IF0IPADDRESS": "10.10.10.30",
            "IF0IPGATEWAY": "10.10.10.1", "IF0IPNETMASK": "255.255.255.0", "GUSPIPADDRESS": "10.10.10.2"}
    assert {k: keys.get(k) for k in want} == want
    assert "IF0VLANTAG" not in keys and "IF0PRIORITYTAG" not in keys
    assert any(v.endswith("  IPCFG_SaveReset ipconfig changed") for k, v in keys.items() if k.startswith("RESET_0"))
    stored = (board_root / "sim" / "bootenv").read_text()
    assert "env ipaddr=10.10.10.30\n" in stored and "env gatewayip=10.10.10.1\n" in stored, stored
    assert "server 192.168.123.29" in stored or "server = 192.168.123.29" in stored, stored
    # The board starts again on the address saved.
    assert wait_until(lambda: pings(peer, "10.10.10.30"), 15), "the new address does not answer"
    assert not pings(peer, "10.10.10.20")


def test_dhcp_dialogue_and_control_c(gateway, board_root):
    g = gateway()
    con = login(g)
    before = stored_keys(board_root)
    # ^C at a question: the menu ends and the loop runs commands again.
    con.send("nr set\r3n10.1")
    con.expect("10.1")
    con.send("\x03")
    con.expect("^C\r\n\r\n")
    con.send("\r")
    con.expect(PROMPT)
    con.send("bd\r")
    assert " Board Issue   : " in con.expect(PROMPT)
    assert stored_keys(board_root) == before
    # DHCP: straight to the server's address; the driver forgets the
    # fixed identity.
    con.send("nr set\r")
    con.expect(MODE_Q)
    con.send("2y")
    con.expect(" 2\r\n     DHCP (Y/N)             :  Y\r\n     GUSK IP Address        : ")
    con.send("10.10.10.7\r\r\r")
    out = con.expect(SUMMARY_END)
    assert "     REGISTRATION MODE  : LOCAL REMOTE\r\n     IP MODE            : DHCP\r\n" \
           "     GUSK IP Address    : 10.10.10.7\r\n" in out, out
    con.send("s")
    assert restarted(g)
    keys = stored_keys(board_root)
    assert (keys["IPMODE"], keys["SETDIRECTSENDING"], keys["IF0DHCP"], keys["GUSPIPADDRESS"]) == \
        ("LOCAL", "NO", "DHCP", "10.10.10.7")
    stored = (board_root / "sim" / "bootenv").read_text()
    assert "env ipaddr=" not in stored, stored


def test_factory_answered_n_then_y(gateway, board_root):
    (board_root / "home").mkdir(exist_ok=True)
    (board_root / "home" / "config1").write_bytes(make_store({"IF0VLANTAG": "12", "$CONPWVAL": "kept-until-factory"},
                                                             gen=7))
    g = gateway()
    con = login(g)
    vars_before = boot_vars(g)
    con.send("factory\r")
    con.expect(" Proceed? (Y/N) : ")
    con.send("n")
    con.expect("n\r\n cancelled...\r\n\r\n")
    con.expect(PROMPT)
    assert boot_vars(g) == vars_before
    assert stored_keys(board_root)["IF0VLANTAG"] == "12"
    con.send("factory\r")
    con.expect(" Proceed? (Y/N) : ")
    con.send("Y")
    out = con.expect(" rebooting...\r\n\r\n")
    assert out.startswith("Y\r\n\r\n ==============================\r\n   Mode     : LOCAL\r\n"
                          "   DHCP     : DIABLED\r\n   IP       : 10.10.10.249\r\n   GATEWAY  : 10.10.10.254\r\n"), out
    assert restarted(g)
    bv = boot_vars(g)
    assert (bv["ipaddr"], bv["gatewayip"], bv["netmask"]) == ("10.10.10.249", "10.10.10.254", "255.255.255.0")
    # The whole store went, console words too; the reset record is new.
    keys = stored_keys(board_root)
    assert "IF0VLANTAG" not in keys and "$CONPWVAL" not in keys, keys
    assert keys["RESET_01"].endswith("  set_default_and_display"), keys
