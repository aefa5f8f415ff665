"""Merged images installed with tkrb-image on the simulated board of a
fresh root, judged from outside: sim/flash, sim/bootenv, /etc/autoload,
the files, the board's nodes, commands and flash log, the result and the
messages. Images come from the Python builder (imagebuild.py), which is
also the oracle of the tool's own builders."""

import dataclasses
import os
import pathlib
import shutil
import subprocess
import io
import tarfile
import tempfile

import pytest

from conftest import tkrb_bin
import imagebuild as ib

FLASH_SIZE = 0x400000


def tool():
    return tkrb_bin().parent / "tkrb-image"


@pytest.fixture
def root():
    d = pathlib.Path(tempfile.mkdtemp(prefix="tkrb-"))
    for sub in ("home/http", "etc", "sim", "nand1/ppt"):
        (d / sub).mkdir(parents=True, exist_ok=True)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def pattern(n, seed):
    x = seed * 2654435761 + 1
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


@dataclasses.dataclass
class Outcome:
    result: int
    messages: list
    shows: dict


SHOWS = ("nodes", "commands", "flash log", "bootenv")


def install(root, img, board=(), delete=True):
    path = root / "home" / "img.rom"
    path.write_bytes(img)
    argv = [str(tool()), "install", "--root", str(root)] + (["--delete"] if delete else [])
    for b in board:
        argv += ["--board", b]
    for s in SHOWS:
        argv += ["--show", s]
    argv.append(str(path))
    p = subprocess.run(argv, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    lines = [line.strip("\r") for line in p.stdout.decode(errors="replace").split("\n")]
    while lines and lines[-1] == "":
        lines.pop()
    assert lines[-1].startswith("result="), lines[-5:]
    shows, messages, current = {}, [], None
    for line in lines[:-1]:
        if line.startswith("== "):
            current = line[3:]
            shows[current] = []
        elif current is None:
            messages.append(line)
        elif not line.startswith("ok count="):
            shows[current].append(line)
    return Outcome(int(lines[-1][7:]), messages, shows)


def flash(root):
    return (root / "sim" / "flash").read_bytes()


def bootenv(out):
    return dict(line.split("=", 1) for line in out.shows["bootenv"])


def tar_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.uid = info.gid = 4321
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


APP = pattern(150000, 1)
KERNEL = pattern(0x12345, 2)
LOADER = pattern(0x11000, 3)
ETC = ib.member(ib.ETC_FILE, b"nameserver 10.10.10.53\n", "resolv.conf")

# name, board.conf, files before, board commands, image, and the effects:
# result, /etc/autoload, files (None: absent), nodes, commands, flash
# (address: bytes), boot variables, flash log (None: not looked at),
# messages that must and must not be there.
CASES = [
    dict(name="bank 1 runs", before={"etc/autoload": ib.BANK1, "home/_main_app1.rom": b"old"},
         image=ib.image([ib.member(ib.APPLICATION, APP, "app")]),
         result=1, autoload=ib.BANK2, files={"home/http/_main_app2.rom": APP, "home/_main_app1.rom": b"old"},
         flash_log=[], messages=["DeMerge:: new executable rom is the /home/http/_main_app2.rom "]),
    dict(name="bank 2 runs, gzip application", before={"etc/autoload": ib.BANK2},
         image=ib.image([ib.member(ib.APPLICATION, APP, "app", gzip=True)]),
         result=1, autoload=ib.BANK1, files={"home/_main_app1.rom": APP, "home/http/_main_app2.rom": None}),
    dict(name="no autoload", image=ib.image([ib.member(ib.APPLICATION, APP, "app")]),
         result=1, autoload=ib.BANK1, files={"home/_main_app1.rom": APP}),
    dict(name="every member kind",
         before={"etc/autoload": ib.BANK1, "etc/resolv.conf": b"old"},
         image=ib.image([
             ib.member(ib.BOOT_LOADER, LOADER),
             ib.member(ib.KERNEL, KERNEL),
             ETC,
             ib.member(ib.HOME_FILE, b"\x7fELF module", "drv.ko", dev=(10, 3, 200, 1)),
             ib.member(ib.HTML_PACK, ib.pack_entries([("index.htm", b"<html>"), ("zHtmlEnd.dat", bytes(200))]),
                       tag=b"v1.0"),
             ib.member(ib.SCRIPT, b"#!/bin/sh\necho hi\n"),
             ib.member(ib.TAR, tar_of({"opt/tool/readme": b"from the archive", "/abs/x": b"abs",
                                       "../tkrb-escaped": b"out"})),
             ib.member(ib.EXTRA, b"third party"),
             ib.member(ib.BOOT_APP, b"boot application"),
         ]),
         result=1, autoload=ib.BANK1,
         files={"etc/resolv.conf": b"nameserver 10.10.10.53\n", "home/drv.ko": b"\x7fELF module",
                "home/http/index.htm": b"<html>", "home/http/zHtmlEnd.dat": bytes(200),
                "home/http/QX47Hv1_0.rom": None, "home/http/execute.sh": None, "execute.tar": None,
                "opt/tool/readme": b"from the archive", "abs/x": b"abs", "home/http/thirdparty.rom": None,
                "home/http/bootapp.rom": b"boot application", "home/img.rom": None},
         nodes=["path=/dev/drvb kind=b dev=10:3 mode=0600", "path=/dev/drvc kind=c dev=200:1 mode=0600"],
         commands=["shell: /home/http/execute.sh"],
         flash={0: LOADER, 0x80000: KERNEL},
         vars={"CSP_sdram_base": "16", "CSP_sdram_size": "16", "bootcmd": "bootmsp i"},
         flash_log=["addr=000000 len=65536 result=65536", "addr=010000 len=4096 result=4096",
                    "addr=080000 len=65536 result=65536", "addr=090000 len=9029 result=9029"],
         messages=["DeMerge:: Armboot Get Env Addr [0x003f2000] ", "DeMerge:: ARM Boot Update Success!! ",
                   "DeMerge:: Kernel Flash Update Success!! ", "DeMergeFile: update, boot=1, kernel=1",
                   "DeMerge:: Make Block Device [/dev/drvb] success", "DeMerge:: TAR [/execute.tar] Write success  ",
                   "DeMerge:: Shell Script [/home/http/execute.sh] Write success  "]),
    dict(name="count 0", image=ib.image([]), result=1, autoload=None, flash_log=[],
         vars={"CSP_sdram_base": None}),
    dict(name="a type-3 member after others applies nothing", before={"etc/resolv.conf": b"old"},
         image=ib.image([ETC, ib.member(ib.KERNEL, KERNEL), ib.member(ib.CSP, b"csp")]),
         result=0, files={"etc/resolv.conf": b"old", "home/img.rom": None}, flash={0x80000: b"\xff" * 16},
         flash_log=[], messages=["DeMerge:: Merged File member [2] type 3 is not installed "]),
    dict(name="a changed byte", before={"etc/resolv.conf": b"old"},
         image=ib.image([ETC])[:-1] + b"X", result=0, files={"etc/resolv.conf": b"old"}, flash_log=[],
         messages=["DeMerge:: Merged File CRC error"]),
    dict(name="size one byte off", image=ib.image([ETC], size_skew=1), result=0, files={"etc/resolv.conf": None},
         messages=["DeMerge:: Merged File CRC error"]),
    dict(name="gzip size above what the stream gives", before={"etc/resolv.conf": b"old"},
         image=ib.image([ETC, ib.member(ib.HOME_FILE, b"abc", "m", gzip=True, unpacked=4)]),
         result=0, files={"etc/resolv.conf": b"old", "home/m": None},
         messages=["DeMerge:: Merged File member [1] zip data error "]),
    dict(name="revision 0 on issue 3", conf="straps = 00 00 00 00 00 03 0c 00\n",
         image=ib.image([ETC, ib.member(ib.KERNEL, KERNEL)], revision=0),
         result=-2, files={"etc/resolv.conf": None, "home/img.rom": None}, flash_log=[],
         messages=["DeMerge:: mismatch g_oBoardIssue(3) with Revision(0)"], absent=["CRC"]),
    dict(name="revision 1 on issue 3", conf="straps = 00 00 00 00 00 03 0c 00\n",
         image=ib.image([ETC], revision=1), result=1, files={"etc/resolv.conf": b"nameserver 10.10.10.53\n"}),
    dict(name="no free space", conf="free_bytes = 4096\n", before={"etc/autoload": ib.BANK1},
         image=ib.image([ETC, ib.member(ib.APPLICATION, APP, "app")]),
         result=0, autoload=ib.BANK1, files={"home/http/_main_app2.rom": None,
                                              "etc/resolv.conf": b"nameserver 10.10.10.53\n"},
         messages=["DeMerge:: [APPROM] Not enought free size [150000 <==> 4096] "]),
    dict(name="free space from the control socket", board=["free 150001"], before={"etc/autoload": ib.BANK1},
         image=ib.image([ib.member(ib.APPLICATION, APP, "app")]), result=1, autoload=ib.BANK2),
    dict(name="a kernel write refused", board=["fail bootenv 103 -5 after 1"],
         image=ib.image([ib.member(ib.KERNEL, KERNEL), ETC]), result=0, files={"etc/resolv.conf": None},
         flash={0x80000: KERNEL[:0x10000], 0x90000: b"\xff" * 16},
         flash_log=["addr=080000 len=65536 result=65536", "addr=090000 len=9029 result=-5"],
         messages=["DeMerge::Kernel Flash Update Fail!! [65536 <==> 74565] "], absent=["DeMergeFile: update"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_installs(root, case):
    (root / "sim" / "board.conf").write_text(case.get("conf", ""))
    for p, data in case.get("before", {}).items():
        (root / p).write_bytes(data)
    out = install(root, case["image"], case.get("board", ()))
    text = "\n".join(out.messages)
    assert out.result == case["result"], text
    autoload = root / "etc" / "autoload"
    if "autoload" in case:
        assert (autoload.read_bytes() if autoload.exists() else None) == case["autoload"]
    for p, data in case.get("files", {}).items():
        f = root / p
        assert (f.read_bytes() if f.exists() else None) == data, p
        # Archive members keep no owner of their own.
        assert data is None or f.stat().st_uid == os.getuid(), p
    assert out.shows["nodes"] == case.get("nodes", [])
    assert out.shows["commands"] == case.get("commands", [])
    fl = flash(root)
    for addr, data in case.get("flash", {}).items():
        assert fl[addr:addr + len(data)] == data, hex(addr)
    if not case.get("flash") and not case.get("flash_log"):
        assert fl == b"\xff" * FLASH_SIZE
    for name, value in case.get("vars", {}).items():
        assert bootenv(out).get(name) == value, name
    if case.get("flash_log") is not None:
        assert out.shows["flash log"] == case["flash_log"]
    for m in case.get("messages", []):
        assert any(line.startswith(m) for line in out.messages), (m, text)
    for m in case.get("absent", []):
        assert m not in text
    # Nothing of an archive lands beside the root.
    assert not (root.parent / "tkrb-escaped").exists()


def test_rescue_with_the_environment_moved(root):
    """The boot environment at 0x3C0000: copied to the addresses the new
    loader expects, the old backup's start erased, then the loader written."""
    (root / "sim" / "board.conf").write_text("env_addr = 3c0000\n")
    fl = bytearray(b"\xff" * FLASH_SIZE)
    mac, env, backup = pattern(8192, 4), pattern(8192, 5), pattern(16384, 6)
    fl[0x3B0000:0x3B2000] = mac
    fl[0x3C0000:0x3C2000] = env
    fl[0x3D0000:0x3D4000] = backup
    (root / "sim" / "flash").write_bytes(bytes(fl))
    out = install(root, ib.image([ib.member(ib.BOOT_LOADER, LOADER)]))
    assert out.result == 1, out.messages
    fl = flash(root)
    assert fl[0x3F0000:0x3F2000] == mac
    assert fl[0x3F2000:0x3F4000] == env
    assert fl[0x3F4000:0x3F8000] == backup
    assert fl[0x3D0000:0x3D0010] == b"\xff" * 16 and fl[0x3D0010:0x3D4000] == backup[16:]
    assert fl[:len(LOADER)] == LOADER
    assert bootenv(out)["bootcmd"] == "bootmsp i"
    assert out.shows["flash log"][:6] == [
        "addr=3f0000 len=8192 result=8192", "addr=3f2000 len=8192 result=8192",
        "addr=3f4000 len=8192 result=8192", "addr=3f6000 len=8192 result=8192",
        "addr=3d0000 len=16 result=16", "addr=000000 len=65536 result=65536"]
    for m in ("DeMerge:: Armboot Get Env Addr [0x003c0000] ", "DeMerge:: Armboot Update MAC Write success [8192]!! ",
              "DeMerge:: Armboot Update Config Write success [8192]!! ",
              "DeMerge:: Erase old env backup sector [0x003d0000:16]!! "):
        assert m in out.messages, out.messages


def test_builders_match_the_layouts(root):
    """tkrb-image build and pack against the Python builder, byte for byte."""
    src = root / "src"
    (src / "html" / "sub").mkdir(parents=True)
    (src / "html" / "index.htm").write_bytes(b"<html>" * 100)
    (src / "html" / "logo.gif").write_bytes(pattern(50000, 7))
    (src / "hosts").write_bytes(b"127.0.0.1 localhost\n")
    (src / "x.ko").write_bytes(pattern(3000, 8))
    (src / "app.gz").write_bytes(ib.gzip_bytes(APP))
    (src / "kernel").write_bytes(KERNEL)
    for prompt in (False, True):
        out = root / "pack.bin"
        argv = [str(tool()), "pack"] + (["--prompt"] if prompt else []) + [str(src / "html"), str(out)]
        subprocess.run(argv, check=True, timeout=30)
        assert out.read_bytes() == ib.pack_dir(src / "html", prompt)
    subprocess.run([str(tool()), "pack", str(src / "html"), str(src / "pack.bin")], check=True, timeout=30)
    specs = [(ib.KERNEL, src / "kernel", {}),
             (ib.ETC_FILE, src / "hosts", {"name": b"seed"}),
             (ib.HOME_FILE, src / "x.ko", {"dev": (0, 0, 200, 1)}),
             (ib.APPLICATION, src / "app.gz", {"gzip": True, "name": b"app"}),
             (ib.HTML_PACK, src / "pack.bin", {"tag": b"web1"})]
    img = root / "built.rom"
    argv = [str(tool()), "build", "--revision", "3", "--work", str(root), str(img),
            f"8:{src / 'kernel'}", f"6:{src / 'hosts'}:name=seed", f"7:{src / 'x.ko'}:dev=0,0,200,1",
            f"5:{src / 'app.gz'}:gzip:name=app", f"4:{src / 'pack.bin'}:tag=web1"]
    subprocess.run(argv, check=True, timeout=30)
    assert img.read_bytes() == ib.image_of_files(specs, revision=3)
    assert not (root / "MergeTemp.dat").exists()
    # The built image installs.
    (root / "etc" / "autoload").write_bytes(ib.BANK1)
    out = install(root, img.read_bytes())
    assert out.result == 1, out.messages
    assert (root / "home" / "http" / "_main_app2.rom").read_bytes() == APP
    assert out.shows["nodes"] == ["path=/dev/xc kind=c dev=200:1 mode=0600"]
    # A gzip member's name must leave bytes 16-19 to the size.
    bad = subprocess.run([str(tool()), "build", str(root / "bad.rom"), f"5:{src / 'app.gz'}:gzip:name=a-sixteen-chars."],
                         capture_output=True, timeout=30)
    assert bad.returncode != 0 and not (root / "bad.rom").exists()


def test_help():
    p = subprocess.run([str(tool()), "--help"], capture_output=True, text=True, timeout=10)
    assert p.returncode == 0 and "install --root DIR" in p.stdout
    assert subprocess.run([str(tool()), "frobnicate"], capture_output=True, timeout=10).returncode == 2
