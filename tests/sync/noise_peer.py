"""An independent Noise peer for the transport tests.

Runs one side of Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s with dissononce over
127.0.0.1, then echoes each received message back as one message, and
prints what it saw as one JSON line: the handshake message sizes and the
ciphertext size of every chunk it received.

usage: noise_peer.py initiator|responder PSK_HEX PORT MESSAGES
(the responder listens on PORT, 0 for any, and prints the port first)
"""

import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

MAX_PLAIN = 65519


def exact(conn, n):
    out = b""
    while len(out) < n:
        part = conn.recv(n - len(out))
        if not part:
            raise EOFError("peer closed")
        out += part
    return out


def main():
    role, psk_hex, port, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    initiator = role == "initiator"
    if initiator:
        conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    else:
        server = socket.socket()
        server.bind(("127.0.0.1", port))
        server.listen(1)
        server.settimeout(30)
        print(server.getsockname()[1], flush=True)
        conn, _ = server.accept()
    conn.settimeout(30)
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    state.initialize(PSKPatternModifier(0).modify(NNHandshakePattern()), initiator, b"",
                     psks=(bytes.fromhex(psk_hex),))
    report = {"protocol": state.protocol_name, "chunks": []}

    def send_hs():
        buf = bytearray()
        result = state.write_message(b"", buf)
        report["hs_out"] = len(buf)
        conn.sendall(struct.pack("<H", len(buf)) + bytes(buf))
        return result

    def read_hs():
        (n,) = struct.unpack("<H", exact(conn, 2))
        report["hs_in"] = n
        return state.read_message(exact(conn, n), bytearray())

    if initiator:
        send_hs()
        send_cs, recv_cs = read_hs()
    else:
        read_hs()
        recv_cs, send_cs = send_hs()

    for _ in range(count):
        (total,) = struct.unpack("<I", exact(conn, 4))
        frame, sizes = b"", []
        while len(frame) < total:
            (n,) = struct.unpack("<H", exact(conn, 2))
            sizes.append(n)
            frame += recv_cs.decrypt_with_ad(b"", exact(conn, n))
        report["chunks"].append(sizes)
        out = struct.pack("<I", len(frame))
        for at in range(0, len(frame), MAX_PLAIN):
            sealed = send_cs.encrypt_with_ad(b"", frame[at:at + MAX_PLAIN])
            out += struct.pack("<H", len(sealed)) + sealed
        conn.sendall(out)
    print(json.dumps(report), flush=True)
    conn.close()


if __name__ == "__main__":
    main()
