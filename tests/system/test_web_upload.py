"""Web uploads into the real tkrbgw's download front end: images and prompt
packs from curl and headless Chromium (logged in), a 4 MB upload, an upload
cut off half-way, and the fixed staging names. The uploads that install a
real image or pack need the image installer and its Python builder
(imagebuild) and are skipped where it is absent."""

import os
import subprocess
import tempfile
import time

import pytest

from conftest import needs_root, wait_until
from test_web import BASE, curl, login, set_password, web  # noqa: F401 - the fixture
from web_peer import PEER_A, redirect_page, session

pytestmark = needs_root

STAGED = ("home/QX47Wup.rom", "home/http/prompt_upload.pak")


def blob(n, seed=9):
    return bytes((i * 13 + seed + i // 4096) & 0xFF for i in range(n))


def upload(field, data, filename, extra=()):
    """curl's upload; the web server takes about 50 KB/s."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        limit = 20 + len(data) // 30000
        return subprocess.run(["curl", "-s", "--http1.0", "--max-time", str(limit), "--interface", PEER_A] +
                              list(extra) + ["-F", "%s=@%s;filename=%s" % (field, f.name, filename),
                                             BASE + "upload.htm"], capture_output=True, timeout=limit + 10)


def logged_in(web):
    g = web()
    s = session(PEER_A)
    set_password(s)
    login(s)
    return g


def test_a_4mb_upload_that_is_no_image_fails_and_leaves_nothing(web, board_root):
    g = logged_in(web)
    (board_root / "home" / "AB47Wold.rom").write_bytes(b"old image")
    for name, size in (("QX47W_new.rom", 4 << 20), ("config1", 5000), ("QX47W", 5000),
                       ("..\\..\\etc\\autoload", 5000)):
        up = upload("IMAGE_UPLOAD", blob(size), name)
        assert up.stdout == redirect_page("upfail.htm"), name
        for p in STAGED:
            assert not (board_root / p).exists(), (name, p)
    # The browser's name named no file: the store and /etc are untouched.
    assert (board_root / "home" / "config1").exists()
    assert not (board_root / "etc" / "autoload").exists()
    # Older images of the model went for the name that passed the check.
    assert not (board_root / "home" / "AB47Wold.rom").exists()
    out = g.read_console_until("Compared File Name [1][QX47W]", timeout=5).decode("latin-1")
    assert "Compared File Name [0][QX47W_new.rom][??47W*]" in out


def test_an_upload_cut_off_halfway_is_dropped_and_the_next_one_runs(web, board_root):
    g = logged_in(web)
    with tempfile.NamedTemporaryFile() as f:
        f.write(blob(4 << 20))
        f.flush()
        cut = curl("--interface", PEER_A, "--limit-rate", "20k", "--max-time", "3", "-F",
                   "IMAGE_UPLOAD=@%s;filename=QX47W_cut.rom" % f.name, BASE + "upload.htm")
    assert cut.returncode == 28  # curl's own time-out
    # The web server sees the end once the slot's 5 s have passed.
    out = g.read_console_until("aborted", timeout=20).decode("latin-1")
    assert "Upload of [QX47W_cut.rom] aborted" in out
    assert wait_until(lambda: not (board_root / STAGED[0]).exists(), 5)
    up = upload("IMAGE_UPLOAD", blob(70000), "QX47W_next.rom")
    assert up.stdout == redirect_page("upfail.htm")
    out = g.read_console_until("Download File [70000] Write[4464]", timeout=5).decode("latin-1")
    assert "Download File [65536] Write[65536]" in out


def test_a_4mb_image_from_curl_is_installed(web, board_root):
    ib = pytest.importorskip("imagebuild")
    g = logged_in(web)
    app = blob(1 << 20)
    image = ib.image([ib.member(ib.APPLICATION, app, "app")])
    t0 = time.monotonic()
    up = upload("IMAGE_UPLOAD", image, "C:\\images\\QX47W_new.rom")
    assert up.stdout == redirect_page("upsuccess.htm"), g.stderr()[-2000:]
    assert time.monotonic() - t0 < 50
    assert (board_root / "home" / "_main_app1.rom").read_bytes() == app
    assert (board_root / "etc" / "autoload").read_bytes() == ib.BANK1
    for p in STAGED:
        assert not (board_root / p).exists()


def test_a_prompt_pack_is_unpacked_into_its_set(web, board_root):
    ib = pytest.importorskip("imagebuild")
    logged_in(web)
    pack = ib.pack_entries([("hello.wav", b"RIFF hello"), ("bye.wav", b"RIFF bye")])
    with tempfile.NamedTemporaryFile() as f:
        f.write(pack)
        f.flush()
        up = curl("--interface", PEER_A, "-F", "QOFPT_UPLOAD=2", "-F", "PROMPT_FILE=@%s;filename=index.htm" % f.name,
                  BASE + "upload.htm")
    assert up.stdout == redirect_page("upsuccess.htm")
    assert (board_root / "nand1" / "ppt" / "2" / "hello.wav").read_bytes() == b"RIFF hello"
    # The browser's name is no target: the page it names is still served.
    assert (board_root / "home" / "http" / "index.htm").exists()
    for p in STAGED:
        assert not (board_root / p).exists()


def test_chromium_uploads_an_image(web, board_root):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    try:
        import imagebuild as ib
    except ImportError:
        ib = None
    logged = logged_in(web)
    profile = tempfile.mkdtemp(prefix="tkrb-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
              "--user-data-dir=" + profile):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)
    d = tempfile.mkdtemp(prefix="tkrb-upload-")
    try:
        wait = WebDriverWait(driver, 60)
        driver.get(BASE + "password.htm")
        driver.find_element(By.ID, "pw").send_keys("first-pw1")
        old = driver.find_element(By.TAG_NAME, "html")
        driver.find_element(By.ID, "login_go").click()
        wait.until(lambda dr: old != dr.find_element(By.TAG_NAME, "html"))
        app = blob(512 << 10, 3)
        data = ib.image([ib.member(ib.APPLICATION, app, "app")]) if ib else app
        path = os.path.join(d, "QX47W_browser.rom")
        with open(path, "wb") as f:
            f.write(data)
        driver.get(BASE + "upload.htm")
        driver.find_element(By.ID, "image_file").send_keys(path)
        old = driver.find_element(By.TAG_NAME, "html")
        driver.find_element(By.ID, "image_go").click()
        wait.until(lambda dr: old != dr.find_element(By.TAG_NAME, "html"))
        wait.until(lambda dr: dr.find_elements(By.ID, "result"))
        want = "Upload complete" if ib else "Upload failed"
        assert driver.find_element(By.ID, "result").text == want
        if ib:
            assert (board_root / "home" / "_main_app1.rom").read_bytes() == app
        for p in STAGED:
            assert not (board_root / p).exists()
        assert logged.proc.poll() is None
    finally:
        driver.quit()
        subprocess.run(["rm", "-rf", profile, d], check=False)
