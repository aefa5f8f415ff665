import time
import pytest
from test_sms_p1 import sms_gateway, gw, start_receive, P, TPDU, PORT, gateway_dll  # noqa
from ktspeer import smsc, msg_sms

def test_flood(gw):
    g, cs = gw
    assert g.control("dsp sms on 300") == ["ok"]
    c, mark, order = start_receive(g, cs)
    seen = c.run(P.expect(P.EST, listening=False))
    assert g.control("dsp fail delay 2000 1") == ["ok"]
    t0 = time.monotonic()
    cmd = "dsp ind %d 8805 %s" % (PORT, " ".join("%x" % w for w in smsc.data_words(P.est(), 1)))
    time.sleep(0.35)
    for i in range(40):
        assert g.control(cmd) == ["ok"]
    t1 = time.monotonic()
    print("flood took", t1 - t0)
    b9 = smsc.msg_calls.wait_port_code(cs, msg_sms.C_DATA, port=PORT, timeout=20, since=mark)
    print("b9 after", b9 and b9.mono - t0, b9 and msg_sms.decode_data(b9.body))
    print([str(r) for r in c.poll() if r.kind == "dll"])
    print(g.control("dsp fail"))
    out = g.stdout().decode(errors="replace") + g.stderr().decode(errors="replace")
    print([l for l in out.splitlines() if "drop" in l or "full" in l or "msgsnd" in l][:10])
