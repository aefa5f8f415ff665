"""The transport's named queues in the running gateway, seen through the
kernel of its IPC namespace: which keys start-up creates and the room each
queue is left with."""

import re
import subprocess

from conftest import needs_root, wait_until

APPMAIN, APPSUB1, APPSUB2, PROTTX, PROTTMR, PROTRX = range(100, 106)


def queues(g):
    """{key: (msqid, qbytes, qnum)} of the gateway's IPC namespace; a queue
    removed while it is looked at (a restart) is left out."""
    out = {}
    try:
        listing = g.in_netns("ipcs", "-q", ipc=True)
    except subprocess.CalledProcessError:
        return out
    for line in listing.splitlines():
        m = re.match(r"0x([0-9a-f]{8})\s+(\d+)\s", line)
        if m:
            qid = m.group(2)
            try:
                info = g.in_netns("ipcs", "-q", "-i", qid, ipc=True)
            except subprocess.CalledProcessError:
                continue
            qbytes = int(re.search(r"qbytes=(\d+)", info).group(1))
            qnum = int(re.search(r"qnum=(\d+)", info).group(1))
            out[int(m.group(1), 16)] = (int(qid), qbytes, qnum)
    return out


@needs_root
def test_start_up_creates_the_transport_queues(gateway):
    g = gateway()
    q = wait_until(lambda: (lambda q: q if APPMAIN in q and PROTTX in q else None)(queues(g)), 20)
    assert q, "no transport queues; stderr: %r" % g.stderr()
    # The timer service's write handles create these four; the two others
    # are never opened.
    assert {APPMAIN, APPSUB1, PROTTX, PROTRX} <= set(q)
    assert APPSUB2 not in q and PROTTMR not in q
    # The application's reader open of "/msg/appmain" leaves it 16384 bytes
    # and nothing waits in it.
    assert q[APPMAIN][1:] == (16384, 0)

    # A board restart removes them with the process's other queues; the
    # next start makes new ones.
    assert g.control("reset") == ["ok"]
    before = q[APPMAIN][0]
    again = wait_until(lambda: (lambda q: q if q.get(APPMAIN, (before,))[0] != before else None)(queues(g)), 20)
    assert again, "the queues were not made anew after the restart"
    assert {APPMAIN, APPSUB1, PROTTX, PROTRX} <= set(again)
