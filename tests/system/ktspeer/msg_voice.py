"""The call server's voice-path messages (connect 0x42, disconnect 0x43,
codec 0x49, fax mode 0x4D, fax tone 0x60) with the encrypted key of IE 0x55,
and an IP peer that speaks SRTP through libsrtp2 (pylibsrtp)."""

import socket
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import ipkts
from .netns import entered

IP_SECURITY_KEY = b"QZ-HOLMBRAN-VEXITOP-WAD7"
SHARED_KEY = b"ZUP-MANTOVERG-PLOB-WIX93"

RX, TX = 1, 2
SEC_SRTP = 0x10
SEC_SPI = 0x01


def ie(tag, value):
    return bytes([tag, len(value)]) + bytes(value)


def encrypt_key(material, key=IP_SECURITY_KEY):
    """IE 0x55's value: material (whole 8-byte blocks) under triple DES-CBC
    with key, IV its first 8 bytes."""
    enc = Cipher(algorithms.TripleDES(key), modes.CBC(key[:8])).encryptor()
    return enc.update(bytes(material)) + enc.finalize()


def srtp_key_salt(material):
    """The master key and salt the gateway takes from a decrypted IE 0x55."""
    return bytes(material[0:16]), bytes(material[8:22])


def connect(call_id, ip, rtp_port, stream, direction, codec=0, ssrc=None, mac=None, gain=None, ptime=None,
            sec=None, spi=None, mode=None, key_ie=None, dtmf=None, slot=0):
    body = ie(0x02, socket.inet_aton(ip)) + ie(0x17, struct.pack(">H", rtp_port)) + \
        ie(0x18, struct.pack(">H", rtp_port + 1))
    if gain is not None:
        body += ie(0x19, [gain])
    body += ie(0x1A, [stream, direction])
    if mac is not None:
        body += ie(0x01, mac)
    body += ie(0x1B, [codec])
    if ptime is not None:
        body += ie(0x2C, [ptime])
    if ssrc is not None:
        body += ie(0x52, struct.pack(">I", ssrc))
    if sec is not None:
        body += ie(0x56, [sec])
    if spi is not None:
        body += ie(0x53, struct.pack(">I", spi))
    if mode is not None:
        body += ie(0x54, [mode])
    if key_ie is not None:
        body += ie(0x55, key_ie)
    if dtmf is not None:
        body += ie(0x0A, [dtmf])
    return ipkts.Message(call_id, 0x42, body, slot=slot).pack()


def disconnect(call_id, stream, direction, slot=0):
    return ipkts.Message(call_id, 0x43, ie(0x1A, [stream, direction]), slot=slot).pack()


def set_codec(call_id, stream, direction, codec, ptime=None, slot=0):
    body = ie(0x1A, [stream, direction]) + ie(0x1B, [codec])
    if ptime is not None:
        body += ie(0x2C, [ptime])
    return ipkts.Message(call_id, 0x49, body, slot=slot).pack()


def fax_mode(call_id, mode, value, slot=0):
    return ipkts.Message(call_id, 0x4D, bytes([mode, value]), slot=slot).pack()


def fax_tone(call_id, tone, slot=0):
    return ipkts.Message(call_id, 0x60, bytes([tone]), slot=slot).pack()


def host_rtp_port(port, stream):
    """The gateway's host-side RTP port of a port and stream 1..2."""
    return 8002 + 4 * port + 2 * (stream - 1)


def rtp(seq, ssrc, payload, pt=0, ts=None):
    ts = seq * 160 if ts is None else ts
    return struct.pack(">BBHII", 0x80, pt & 0x7F, seq, ts, ssrc) + bytes(payload)


class SrtpPeer:
    """A UDP socket at (ip, port) in namespace ns. protect_to sends RTP
    protected with libsrtp2 under (key, salt); receive unprotects with
    libsrtp2 and returns (header fields, payload, TOS byte)."""

    def __init__(self, ns, ip, port):
        with entered(ns):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.bind((ip, port))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
        self.sock.settimeout(3)
        self._tx = {}
        self._rx = None

    def close(self):
        self.sock.close()

    @staticmethod
    def _session(key, salt, outbound):
        import pylibsrtp
        p = pylibsrtp.Policy(key=key + salt, ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND if outbound
                             else pylibsrtp.Policy.SSRC_ANY_INBOUND,
                             srtp_profile=pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80)
        return pylibsrtp.Session(policy=p)

    def protect_to(self, dest, key, salt, packet):
        s = self._tx.get((key, salt))
        if s is None:
            s = self._tx[(key, salt)] = self._session(key, salt, True)
        data = s.protect(packet)
        self.sock.sendto(data, dest)
        return data

    def receive(self, key, salt):
        if self._rx is None:
            self._rx = self._session(key, salt, False)
        data, anc, _, src = self.sock.recvmsg(2048, socket.CMSG_SPACE(4))
        tos = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                tos = value[0]
        plain = self._rx.unprotect(data)
        v, pt, seq, ts, ssrc = struct.unpack(">BBHII", plain[:12])
        return {"pt": pt & 0x7F, "seq": seq, "ssrc": ssrc, "src": src, "srtp_len": len(data)}, plain[12:], tos
