"""The console's lldp command on the real gateway, lldpd on the far end of
eth0 with an LLDP-MED voice policy: lldp show gives the policy the gateway
took over, lldp set 0 0 stops the frames and set 1 1 starts them again,
both stored."""

import time

from conftest import needs_root, wait_until
from test_console import Console
from test_identity import stored_keys
from test_lldp import lan  # noqa: F401 (the fixture)

pytestmark = needs_root


def run(con, line):
    """What line prints; trace lines of other threads may come before its
    echo and are left out."""
    con.send(line + "\r")
    out = con.expect("main> ")
    head = line + "\n\r"
    assert head in out, (line, out)
    return out[out.index(head) + len(head):-len("\n\rmain> ")]


def test_lldp_show_and_set_against_lldpd(lan, board_root):  # noqa: F811
    l = lan()
    con = Console(l.g)
    con.expect("Maintenance Utility")
    con.expect("[TIME] ", timeout=15)
    time.sleep(0.2)
    con.quiet(0.1)
    con.login()
    d = l.start_lldpd()
    d.cli("configure", "med", "policy", "application", "voice", "vlan", "100", "priority", "voice", "dscp", "46")
    def show():
        # The policy's arrival is traced on the console too: no con.run.
        con.send("lldp show\r")
        o = con.expect("main> ")
        return o if "DSCP Value               : 46 \r\n" in o else None

    out = wait_until(show, 15, step=0.5)
    assert out, con.seen[-2000:]
    assert "LLDP                     : Enabled \r\nLLDP-MED                 : Enabled \r\n" in out
    assert ("Tagged Flag              : IEEE 802.1Q \r\nVLAN ID                  : 100 \r\n"
            "Layer 2 Priority         : 5 \r\nDSCP Value               : 46 \r\n") in out

    assert run(con, "lldp set 0 0") == "LLDP : Off, MED : Off \r\n"
    keys = stored_keys(board_root)
    assert keys["LLDP_CTRL_LAN1"] == "0" and keys["LLDP_MEDCTRL_LAN1"] == "0"
    time.sleep(1.5)  # the agent thread ends within about a second
    t0 = time.monotonic()
    assert l.frame(since=t0, timeout=2.5) is None, "frames after lldp set 0 0"

    run(con, "lldp set 1 1")
    keys = stored_keys(board_root)
    assert keys["LLDP_CTRL_LAN1"] == "1" and keys["LLDP_MEDCTRL_LAN1"] == "1"
    assert l.frame(since=t0, timeout=5) is not None, "no frame after lldp set 1 1"
    assert "Unknown command 'set21' " in run(con, "lldp set 2 1")
