"""The web management pages of the real tkrbgw on TCP port 80, reached
over a veth from a peer namespace with two addresses (two peers): curl and
requests for exact bytes, field order, limits and uploads; a raw socket
for split, slow, long and idle requests; headless Chromium through
selenium for the pages as a browser uses them. Effects are read from the
store, the control socket's boot environment, the PHY, the exit status
after a restart and the console."""

import contextlib
import re
import subprocess
import tempfile
import time

import pytest

from conftest import DEFAULT_CONF, wait_until
from test_console import Console
from test_identity import stored_keys
from web_peer import (GW_IP, PEER_A, PEER_B, connect, copy_pages, exchange, inside, lan, redirect_page, session,
                      wait_web)

from conftest import needs_root

pytestmark = needs_root

BASE = "http://%s/" % GW_IP
HEAD = (b"HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
        b'Expires: "Mon, 06 Jan 1990 00:00:01 GMT"\r\nContent-length: ')


@pytest.fixture
def web(gateway, board_root):
    """start(extra=(), keys=None) -> gateway, with this thread in the peer
    namespace until the test ends."""
    stack = contextlib.ExitStack()

    def start(extra=()):
        gw, peer = stack.enter_context(lan())
        copy_pages(board_root)
        g = gateway(conf=DEFAULT_CONF, netns=False, extra_args=list(extra),
                    prefix=["ip", "netns", "exec", gw, "unshare", "--ipc"])
        stack.enter_context(inside(peer))
        assert wait_web(), "no web server; stderr: %r" % g.stderr()[-2000:]
        return g

    yield start
    stack.close()


def curl(*args):
    return subprocess.run(["curl", "-s", "--http1.0", "--max-time", "20"] + list(args), capture_output=True,
                          timeout=30)


def set_password(s, pw="first-pw1"):
    r = s.post(BASE + "password.htm", data=[("NEWPASSWORD", pw)])
    assert r.content == redirect_page("index.htm")


def login(s, pw="first-pw1"):
    r = s.post(BASE + "password.htm", data=[(".PASSWORD", pw), (".REDIRECT", "index.htm")])
    assert r.content == redirect_page("index.htm")


def test_exact_bytes_statuses_and_the_two_peers(web, board_root):
    g = web()
    out = curl("-i", BASE).stdout
    assert out.startswith(HEAD)
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.endswith(b"\r\nContent-type: text/html")
    length = int(re.search(rb"Content-length: (\d+)", head).group(1))
    assert len(body) == length and body.endswith(b"\r" * 100), "the page, then carriage returns"
    assert b"TKRB8" in body and b"6.0Be - 18 Dec 2012" in body
    gif = curl("-i", BASE + "logo.gif").stdout
    assert gif.startswith(HEAD + b"43\r\nContent-type: image/gif\r\n\r\nGIF89a")
    for path, status in (("x.txt", 404), ("missing.htm", 404), ("..%2f/x.htm", 404)):
        r = curl("-o", "/dev/null", "-w", "%{http_code}", BASE + path)
        assert r.stdout == str(status).encode(), path
    assert curl("-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE", BASE).stdout == b"501"

    a, b = session(PEER_A), session(PEER_B)
    # No password yet: changes wait for one.
    r = a.post(BASE + "index.htm", data=[("LOCATION", "x"), ("REDIRECT", "index.htm")])
    assert r.content == redirect_page("password.htm")
    set_password(a)
    assert b"Enter" not in a.get(BASE).content and b"Log in" in a.get(BASE).content
    login(a)
    assert b"Log in" not in a.get(BASE).content
    assert b"Log in" in b.get(BASE).content, "the other peer still sees the password page"
    r = b.post(BASE + "index.htm", data=[("LOCATION", "from-b"), ("REDIRECT", "index.htm")])
    assert r.content == redirect_page("password.htm")
    r = a.post(BASE + "index.htm", data=[("LOCATION", "from-a"), ("REDIRECT", "index.htm")],
               headers={"Origin": "http://elsewhere.example"})
    assert r.status_code == 403
    a.post(BASE + "index.htm", data=[("LOCATION", "<b>&'a\""), ("REDIRECT", "index.htm")])
    assert b"&lt;b&gt;&amp;&#39;a&quot;" in a.get(BASE).content
    keys = stored_keys(board_root)
    assert keys["LOCATION"] == "<b>&'a\""
    assert keys["$PWVAL"].startswith("$pbkdf2-sha256$")
    con = Console(g)
    text = g.read_console_until("DefaultWebPostCallback [LOCATION]", count=1, timeout=5).decode("latin-1")
    assert "first-pw1" not in text and "[NEWPASSWORD]=>(hidden)" in text


def test_lan_form_forces_the_link_in_field_order(web, board_root):
    g = web()
    s = session(PEER_A)
    set_password(s)
    login(s)
    fields = [("LAN1_AUTONEGO", "DISABLED"), ("LAN1_SPEED", "100MBPS"), ("LAN1_MODE", "FULL"),
              ("REDIRECT", "lanset.htm")]
    assert s.post(BASE + "lanset.htm", data=fields).content == redirect_page("lanset.htm")
    out = g.read_console_until("g_bAutoNegoWr : 0, g_bFullWr : 1, g_b100MBWr : 1", timeout=5).decode("latin-1")
    assert "g_bAutoNegoWr : 0, g_bFullWr : 1, g_b100MBWr : 1" in out
    assert wait_until(lambda: stored_keys(board_root).get("APPDB_LINKB_STATUS") == "6", 10)
    reg0 = int(re.search(r"reg0=([0-9a-fA-F]{4})", g.control("dsp phy 1")[0]).group(1), 16)
    assert reg0 & 0x3100 == 0x2100, "100 Mbit/s, full duplex, no auto-negotiation"


def test_ip_form_reaches_the_boot_environment_and_reset_restarts(web, board_root):
    g = web(extra=["--exit-on-reset"])
    s = session(PEER_A)
    set_password(s)
    login(s)
    s.post(BASE + "ipset.htm", data=[("IF0DHCP", "FIXED"), ("IF0IPADDRESS", "10.10.10.21"),
                                     ("IF0IPNETMASK", "255.255.255.0"), ("IF0IPGATEWAY", "not-an-address"),
                                     ("REDIRECT", "ipset.htm")])
    env = dict(l.split("=", 1) for l in g.control("bootenv")[1:])
    assert env["ipaddr"] == "10.10.10.21" and env["netmask"] == "255.255.255.0"
    assert env.get("gatewayip") != "not-an-address"
    keys = stored_keys(board_root)
    assert keys["IF0IPADDRESS"] == "10.10.10.21" and keys.get("IF0IPGATEWAY") != "not-an-address"
    # The board restarts before it answers.
    import requests
    with pytest.raises(requests.exceptions.ConnectionError):
        s.post(BASE + "index.htm", data=[("RESET", "1")], timeout=15)
    assert g.wait(15) == 3
    keys = stored_keys(board_root)
    assert keys["UPGRADE"] == "NO"
    assert keys["RESET_01"].endswith("  Web Reset Button")


def test_raw_requests_split_slow_long_and_idle(web):
    web()
    with connect() as c:
        c.sendall(b"GET /sty")
        time.sleep(0.3)
        c.sendall(b"le.css HTTP/1.0\r\n\r\n")
        assert c.makefile("rb").read().endswith(b"font-family: sans-serif; margin: 1em; }\ntd { padding: 0.2em 1em "
                                                b"0.2em 0; }\nh1 { font-size: 1.4em; }\n")
    with connect() as c:
        for ch in b"GET /logo.gif HTTP/1.0\r\n\r\n":
            c.send(bytes([ch]))
            time.sleep(0.01)
        assert c.makefile("rb").read().endswith(b"\x3b")
    assert exchange(b"GET /" + b"a" * 1900 + b".htm HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 413 ")
    assert exchange(b"BREW /pot HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 501 ")
    t0 = time.monotonic()
    assert exchange(b"", timeout=10).startswith(b"HTTP/1.0 408 ")
    assert 4.5 <= time.monotonic() - t0 <= 7.5


def test_uploads_by_curl_and_clearpw_on_the_console(web, board_root):
    g = web()
    s = session(PEER_A)
    set_password(s)
    login(s)
    with tempfile.NamedTemporaryFile(suffix=".rom") as f:
        f.write(bytes(range(256)) * 40)
        f.flush()
        # Bytes that are no merged image are refused.
        up = curl("--interface", PEER_A, "-F", "IMAGE_UPLOAD=@%s;filename=C:\\dir\\QX47W_new.rom" % f.name,
                  BASE + "upload.htm")
        assert up.stdout == redirect_page("upfail.htm")
        other = curl("--interface", PEER_B, "-F", ".x=@%s" % f.name, BASE + "upload.htm")
        assert other.stdout == redirect_page("password.htm")
    out = g.read_console_until("File Upload Fail", timeout=5).decode("latin-1")
    assert out.count("File Upload Fail") == 1
    # The console's clearpw ends web authentication at once.
    con = Console(g)
    con.login()
    con.send("clearpw\r")
    con.expect("(y/n) : ")
    con.send("y")
    con.expect("Web password cleared successfully")
    b = session(PEER_B)
    assert b"Log in" not in b.get(BASE).content
    assert "$PWVAL" not in stored_keys(board_root)


def test_chromium_logs_in_submits_forms_views_the_log_and_uploads(web, board_root):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    (board_root / "fault_log.txt").write_text("=== Fault Time : 1\nPC is at 00001000\n<script>document.title="
                                              "'pwned'</script>\n")
    g = web()
    profile = tempfile.mkdtemp(prefix="tkrb-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
              "--user-data-dir=" + profile):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)
    try:
        wait = WebDriverWait(driver, 15)

        def page(name):
            wait.until(lambda d: d.current_url.endswith(name) or d.execute_script("return document.readyState")
                       == "complete")

        def submit(button):
            old = driver.find_element(By.TAG_NAME, "html")
            driver.find_element(By.ID, button).click()
            wait.until(lambda d: old != d.find_element(By.TAG_NAME, "html"))
            wait.until(lambda d: "refresh" not in d.page_source)

        driver.get(BASE + "password.htm")
        assert driver.find_element(By.ID, "state").text == "Password set:"
        driver.find_element(By.ID, "newpw_in").send_keys("browser-pw")
        submit("newpw_go")
        driver.find_element(By.ID, "pw").send_keys("browser-pw")
        submit("login_go")
        assert driver.find_element(By.ID, "model").text == "TKRB8"
        # A stored value with a script in it is shown, never run.
        driver.find_element(By.ID, "location_in").send_keys("\"><script>document.title='pwned'</script>")
        submit("location_set")
        assert driver.title == "TKRB8 gateway"
        assert "<script>document.title" in driver.find_element(By.ID, "location").text
        driver.get(BASE + "lanset.htm")
        for sel, value in (("auto", "DISABLED"), ("speed", "10MBPS"), ("mode", "HALF")):
            driver.execute_script("document.getElementById(arguments[0]).value = arguments[1]", sel, value)
        submit("apply")
        out = g.read_console_until("g_bAutoNegoWr : 0, g_bFullWr : 0, g_b100MBWr : 0", timeout=5)
        assert b"g_bAutoNegoWr : 0, g_bFullWr : 0, g_b100MBWr : 0" in out
        driver.get(BASE + "log.htm")
        assert driver.find_element(By.ID, "count").text == "Records: 1"
        driver.find_element(By.ID, "dump").click()
        submit("view")
        assert "<script>document.title='pwned'</script>" in driver.find_element(By.TAG_NAME, "body").text
        assert "pwned" not in driver.title
        driver.get(BASE + "upload.htm")
        with tempfile.NamedTemporaryFile(suffix=".rom") as f:
            f.write(b"\x00" * 3000)
            f.flush()
            driver.find_element(By.ID, "image_file").send_keys(f.name)
            submit("image_go")
        assert driver.find_element(By.ID, "result").text == "Upload failed"
        assert stored_keys(board_root)["LOCATION"].startswith("\"><script>")
    finally:
        driver.quit()
        subprocess.run(["rm", "-rf", profile], check=False)
