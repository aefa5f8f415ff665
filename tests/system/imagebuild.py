"""Merged firmware images and html/prompt packs, built in Python from their
layouts alone (big-endian fields, zlib's crc32 from 0), for the tests of the
installer and as the oracle of the C++ builders.

Image: a 32-byte header ("KolvoROM", revision at 10, member count at 16,
body size at 24, body CRC-32 at 28), then members: "ALYH", type, gzip flag,
4-byte tag, 20-byte name (bytes 16-19: unpacked size of a gzip member, or a
type-7 member's device numbers), data size, data.
"""

import os
import struct
import zlib

BANK1 = b"/home/_main_app1.rom"
BANK2 = b"/home/http/_main_app2.rom"

BOOT_LOADER, BOOT_APP, MSP, CSP, HTML_PACK, APPLICATION = 0, 1, 2, 3, 4, 5
ETC_FILE, HOME_FILE, KERNEL, SCRIPT, TAR, EXTRA = 6, 7, 8, 9, 10, 11


def gzip_bytes(data):
    """A gzip stream of data (no name, no time), as `gzip -n` makes one."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def member(type_, data, name=b"", gzip=False, tag=b"", dev=None, magic=b"ALYH", unpacked=None):
    """One member. data: the unpacked bytes (compressed here when gzip)."""
    name = name.encode() if isinstance(name, str) else name
    field = bytearray(name[:20].ljust(20, b"\0"))
    stored = gzip_bytes(data) if gzip else data
    if gzip:
        field[16:20] = struct.pack(">I", len(data) if unpacked is None else unpacked)
    elif dev is not None:
        field[16:20] = bytes(dev)
    head = magic + struct.pack(">HH", type_, 1 if gzip else 0) + tag[:4].ljust(4, b"\0") + bytes(field)
    return head + struct.pack(">I", len(stored)) + stored


def image(members, revision=1, count=None, size_skew=0):
    """An image of member byte strings."""
    body = b"".join(members)
    head = b"KolvoROM" + bytes(2) + bytes([revision]) + bytes(5)
    head += struct.pack(">H", len(members) if count is None else count) + bytes(6)
    head += struct.pack(">II", len(body) + size_skew, zlib.crc32(body))
    return head + body


def pack_entries(entries, count=None):
    """A pack of (name, data) entries, with no end entry added."""
    out = struct.pack(">H", len(entries) if count is None else count)
    for name, data in entries:
        name = name.encode() if isinstance(name, str) else name
        out += struct.pack(">HI", len(name) + 4, len(data)) + name + data
    return out


def pack_dir(path, prompt=False):
    """The pack the builder makes of a folder: its files in directory order
    (names up to 127 characters), then an end entry outside the count unless
    a file bears its name."""
    end = "prompt.ver" if prompt else "zHtmlEnd.dat"
    names = [n for n in os.listdir(path) if len(n) <= 127 and not os.path.isdir(os.path.join(path, n))]
    entries = []
    for n in names:
        with open(os.path.join(path, n), "rb") as f:
            entries.append((n, f.read()))
    out = pack_entries(entries)
    if end not in names:
        word = b"QX48T ____" if prompt else b"QX47H ____"
        out += struct.pack(">HI", len(end) + 4, 100) + end.encode() + word.ljust(100, b"\0")
    return out


def image_of_files(specs, revision=1):
    """The image the builder makes of source files: specs of (type, path,
    options) where options may hold gzip (the file is a gzip stream whose
    unpacked size its trailer gives), tag, name and dev."""
    members = []
    for type_, path, opt in specs:
        with open(path, "rb") as f:
            data = f.read()
        field = bytearray(opt.get("name", b"").ljust(20, b"\0"))
        gz = opt.get("gzip", False)
        if gz:
            field[16:20] = data[-4:][::-1]  # the trailer's size, little-endian there
        elif "dev" in opt:
            field[16:20] = bytes(opt["dev"])
        if type_ in (ETC_FILE, HOME_FILE):
            base = os.path.basename(path).encode()
            field[: len(base)] = base
            if len(base) < 20:
                field[len(base)] = 0
        head = b"ALYH" + struct.pack(">HH", type_, 1 if gz else 0) + opt.get("tag", b"")[:4].ljust(4, b"\0")
        members.append(head + bytes(field) + struct.pack(">I", len(data)) + data)
    return image(members, revision)
