"""The built-in keys of the authentication code, read from the gateway's
data file of defaults (transport/pt_auth_defaults.inc), with the overrides a
deployment sets in the gateway's configuration store."""

import pathlib
import re
from dataclasses import dataclass

DEFAULTS_FILE = pathlib.Path(__file__).resolve().parents[3] / "transport" / "pt_auth_defaults.inc"
MASK_NAMES = ("PTAUTHMASKA", "PTAUTHMASKB", "PTAUTHMASKC", "PTAUTHMASKD")
ADDR_NAMES = ("PTAUTHKEYADDR1", "PTAUTHKEYADDR2", "PTAUTHKEYADDR3")

_ENTRY = re.compile(r'^\s*PT_AUTH_KEY\(\s*([A-Z0-9_]+)\s*,\s*"([^"]*)"')


def parse_mask(text):
    """A 16-bit mask from '0x' hex or decimal text (at most 5 digits), or None."""
    m = re.fullmatch(r"0[xX]([0-9A-Fa-f]{1,5})|([0-9]{1,5})", text)
    if not m:
        return None
    v = int(m.group(1), 16) if m.group(1) else int(m.group(2))
    return v if v <= 0xFFFF else None


def parse_addr(text):
    """Four address bytes (a1 first) from dotted text, or None."""
    m = re.fullmatch(r"([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})", text)
    if not m or any(int(g) > 255 for g in m.groups()):
        return None
    return bytes(int(g) for g in m.groups())


def read_defaults(path=DEFAULTS_FILE):
    """{store name: default text} from the data file."""
    out = {}
    for line in pathlib.Path(path).read_text().splitlines():
        m = _ENTRY.match(line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


@dataclass(frozen=True)
class Keys:
    a: int
    b: int
    c: int
    d: int
    addr1: bytes  # key address of short-coverage ACK/NAK (class 1)
    addr2: bytes  # class 3
    addr3: bytes  # class 4

    def fixed(self, n):
        return (self.addr1, self.addr2, self.addr3)[n - 1]


def load_keys(overrides=None, path=DEFAULTS_FILE):
    """The keys in force: the defaults, with each valid override in place
    (a bad override keeps the default, as on the gateway)."""
    texts = read_defaults(path)
    missing = [n for n in MASK_NAMES + ADDR_NAMES if n not in texts]
    if missing:
        raise ValueError("%s lacks %s" % (path, ", ".join(missing)))
    values = {}
    for name in MASK_NAMES:
        v = parse_mask((overrides or {}).get(name, ""))
        values[name] = v if v is not None else parse_mask(texts[name])
    for name in ADDR_NAMES:
        v = parse_addr((overrides or {}).get(name, ""))
        values[name] = v if v is not None else parse_addr(texts[name])
    if any(v is None for v in values.values()):
        raise ValueError("%s holds a bad default" % path)
    return Keys(*(values[n] for n in MASK_NAMES + ADDR_NAMES))
