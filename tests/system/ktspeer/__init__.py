"""A test call-server peer for the gateway's signalling transport, and the
call server on top of it (ipkts: the call-server messages; callserver:
CallServer).

The codecs here are written from the packet and message layouts alone
(header, checksum, keyed authentication code, sequence numbers, ACK and NAK;
message header and IEs) and never call the gateway's code, so that the two
can check each other.
"""

from .keys import Keys, load_keys
from .codec import (
    Header, HEADER_SIZE, MAX_PACKET, VERSION, NODE_BOARD, NODE_SERVER, NO_REF,
    F_ACK, F_NAK, F_REQ_ACK, F_MCAST, F_ECHO_REQ, F_ECHO_REP, F_OPTION, F_SHORT_AUTH,
    SeqCounter, checksum, auth_code, send_key, recv_key, seal, build, validate, ack_for, nak_for,
)
from .peer import Peer

__all__ = [
    "Keys", "load_keys", "Header", "HEADER_SIZE", "MAX_PACKET", "VERSION", "NODE_BOARD", "NODE_SERVER", "NO_REF",
    "F_ACK", "F_NAK", "F_REQ_ACK", "F_MCAST", "F_ECHO_REQ", "F_ECHO_REP", "F_OPTION", "F_SHORT_AUTH",
    "SeqCounter", "checksum", "auth_code", "send_key", "recv_key", "seal", "build", "validate", "ack_for",
    "nak_for", "Peer",
]
