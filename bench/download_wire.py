"""The downloads over a veth from a peer namespace (run by scripts/bench;
never by the tests; needs root): TFTP blocks per second of the gateway's
client (tkrb-tftp) against the CRC-variant server and against tftpd-hpa,
beside tftp-hpa's own client; 4 MB FTP downloads of the real gateway in
active and passive mode beside curl; the gateway's CPU time while its FTP
client awaits a reply; and a 4 MB web upload with its installation.

Prints name<TAB>value lines."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

from conftest import Gateway  # noqa: E402
from ktspeer import ipkts  # noqa: E402
from ktspeer.callserver import CallServer  # noqa: E402
from ktspeer.ftp_peer import FtpPeer  # noqa: E402
from ktspeer.netns import server_lan  # noqa: E402
from ktspeer.tftp_crc import CrcTftpServer  # noqa: E402
from test_download import GW_IP, MAC_HEX, SERVER, conf  # noqa: E402
from test_server_identity import registered  # noqa: E402
from web_peer import copy_pages, inside, session  # noqa: E402

SIZE = 4 << 20
BIN = os.environ.get("TKRB_BIN", os.path.join(HERE, "..", "build", "release", "app", "tkrbgw"))
TFTP = os.path.join(os.path.dirname(BIN), "tkrb-tftp")


def blob(n):
    return bytes((i * 7 + i // 512) & 0xFF for i in range(n))


def out(name, value):
    print("%s\t%s" % (name, value), flush=True)


@contextlib.contextmanager
def lan():
    with server_lan("tkrbdlb", SERVER) as (gw, srv):
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", GW_IP + "/24", "dev", "eth0"],
                    ["ip", "link", "set", "eth0", "up"]):
            subprocess.run(["ip", "netns", "exec", gw] + cmd, check=True)
        yield gw, srv


def timed_run(argv, timeout=300):
    t = time.perf_counter()
    p = subprocess.run(argv, capture_output=True, timeout=timeout)
    return time.perf_counter() - t, p


def tftp_rates():
    data = blob(SIZE)
    blocks = SIZE // 512 + 1
    with lan() as (gw, srv):
        with tempfile.TemporaryDirectory() as d:
            with CrcTftpServer(SERVER, {"47W": data}, ns=srv):
                dt, p = timed_run(["ip", "netns", "exec", gw, TFTP, "--crc", SERVER, "47W", os.path.join(d, "a")])
                assert p.returncode == 0, p.stdout
                out("tftp crc server, tkrb-tftp (blocks/s)", "%.0f" % (blocks / dt))
            srvdir = tempfile.mkdtemp(prefix="tkrb-tftpd-")
            os.chmod(srvdir, 0o755)
            with open(os.path.join(srvdir, "img"), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(srvdir, "img"), 0o644)
            tftpd = subprocess.Popen(["ip", "netns", "exec", srv, "in.tftpd", "-L", "-s", srvdir, "-a",
                                      SERVER + ":69"])
            try:
                time.sleep(0.5)
                dt, p = timed_run(["ip", "netns", "exec", gw, TFTP, SERVER, "img", os.path.join(d, "b")])
                assert p.returncode == 0, p.stdout
                out("tftpd-hpa, tkrb-tftp (blocks/s)", "%.0f" % (blocks / dt))
                dt, p = timed_run(["ip", "netns", "exec", gw, "sh", "-c", "cd %s && tftp -m binary %s -c get img c"
                                   % (d, SERVER)])
                assert os.path.getsize(os.path.join(d, "c")) == SIZE, p.stderr
                out("tftpd-hpa, tftp-hpa client (blocks/s)", "%.0f" % (blocks / dt))
            finally:
                tftpd.terminate()
                tftpd.wait(5)
                shutil.rmtree(srvdir, ignore_errors=True)


def gateway(root, extra=""):
    os.makedirs(os.path.join(root, "sim"), exist_ok=True)
    with open(os.path.join(root, "sim", "board.conf"), "w") as f:
        f.write(conf(extra))
    return root


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ftp_rates():
    data = blob(SIZE)
    for passive in (False, True):
        mode = "passive" if passive else "active"
        with lan() as (gw, srv), tempfile.TemporaryDirectory(prefix="tkrb-") as root:
            gateway(root)
            with CallServer(SERVER, ns=srv) as cs:
                g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"],
                            extra_args=["--exit-on-reset"])
                try:
                    registered(g, cs)
                    with FtpPeer(SERVER, data, ns=srv) as f:
                        cs.send_upgrade(server=SERVER, method=ipkts.UPG_FTP, mode=1 if passive else 0)
                        assert f.wait(lambda: f.quits, 120), f.commands
                        start = next(t for t, c in f.commands if c.startswith("RETR"))
                        end = f.commands[-1][0]
                        out("ftp %s, gateway 4 MB (MB/s)" % mode, "%.2f" % (SIZE / (end - start) / 1e6))
                    with FtpPeer(SERVER, data, ns=srv):
                        with tempfile.TemporaryDirectory() as d:
                            argv = ["ip", "netns", "exec", gw, "curl", "-s", "-o", os.path.join(d, "x"), "-u",
                                    "user %s:vintoles" % MAC_HEX, "ftp://%s/47W" % SERVER]
                            if not passive:
                                argv[5:5] = ["-P", GW_IP]
                            dt, p = timed_run(argv)
                            assert os.path.getsize(os.path.join(d, "x")) == SIZE, p.stderr
                            out("ftp %s, curl 4 MB (MB/s)" % mode, "%.2f" % (SIZE / dt / 1e6))
                finally:
                    g.kill()
    # The client's CPU while the server holds a reply back 5 s.
    with lan() as (gw, srv), tempfile.TemporaryDirectory(prefix="tkrb-") as root:
        gateway(root)
        with CallServer(SERVER, ns=srv) as cs:
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"],
                        extra_args=["--exit-on-reset"])
            try:
                registered(g, cs)
                idle0 = cpu_seconds(g.pid)
                time.sleep(5)
                idle = cpu_seconds(g.pid) - idle0
                # A server that takes the connection and says nothing.
                import socket
                from ktspeer import netns
                subprocess.run(["ip", "netns", "exec", srv, "ip", "addr", "add", "10.10.10.9/24", "dev", "eth0p"],
                               check=True)
                with netns.entered(srv):
                    mute = socket.socket()
                    mute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    mute.bind(("10.10.10.9", 21))
                    mute.listen(1)
                cs.send_upgrade(server="10.10.10.9", method=ipkts.UPG_FTP, mode=1)
                time.sleep(1)
                c0 = cpu_seconds(g.pid)
                time.sleep(5)
                waiting = cpu_seconds(g.pid) - c0
                out("gateway CPU idle (s per 5 s)", "%.3f" % idle)
                out("gateway CPU, FTP client awaiting a reply (s per 5 s)", "%.3f" % waiting)
                mute.close()
            finally:
                g.kill()


def web_upload():
    try:
        import imagebuild as ib
        image = ib.image([ib.member(ib.APPLICATION, blob(SIZE - 100), "app")])
        what = "installed"
    except ImportError:
        image, what = blob(SIZE), "refused, no installer"
    with tempfile.TemporaryDirectory(prefix="tkrb-") as root:
        from web_peer import lan as web_lan
        from conftest import DEFAULT_CONF
        with web_lan() as (gw, peer):
            copy_pages(root)
            os.makedirs(os.path.join(root, "sim"), exist_ok=True)
            with open(os.path.join(root, "sim", "board.conf"), "w") as f:
                f.write(DEFAULT_CONF)
            g = Gateway(root, netns=False, prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
            try:
                with inside(peer):
                    time.sleep(2)
                    s = session("10.10.10.2")
                    base = "http://%s/" % GW_IP
                    s.post(base + "password.htm", data=[("NEWPASSWORD", "bench-pw1")])
                    s.post(base + "password.htm", data=[(".PASSWORD", "bench-pw1"), (".REDIRECT", "index.htm")])
                    with tempfile.NamedTemporaryFile() as f:
                        f.write(image)
                        f.flush()
                        dt, p = timed_run(["curl", "-s", "--http1.0", "--interface", "10.10.10.2", "-F",
                                           "IMAGE_UPLOAD=@%s;filename=QX47W_new.rom" % f.name,
                                           base + "upload.htm"])
                    out("web upload 4 MB, %s (s)" % what, "%.1f" % dt)
            finally:
                g.kill()


def main():
    parts = {"tftp": tftp_rates, "ftp": ftp_rates, "web": web_upload}
    for name in sys.argv[1:] or parts:
        parts[name]()


if __name__ == "__main__":
    main()
