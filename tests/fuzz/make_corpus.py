#!/usr/bin/env python3
"""Writes the seed corpus: valid frames, edge frames and broken streams, for both targets."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def frame(tag, payload=b""):
    return struct.pack("<IQ", 8 + len(payload), tag) + payload


def header(length):
    return struct.pack("<I", length)


seeds = {
    "one-frame": frame(1, b"abc"),
    "empty-payload": frame(0),
    "tags-interleaved": frame(0, b"a") + frame(1, b"b") + frame(2, b"c") + frame(0, b"d") + frame(2, b"e") + frame(2, b"f"),
    "unregistered-tag": frame(99, b"lost") + frame(1, b"kept"),
    "all-ones-tag": frame(0xFFFFFFFFFFFFFFFF, b"x"),
    "empty-frame-between": frame(0, b"a") + header(0) + frame(1, b"b"),
    "short-frame": frame(1, b"a") + header(3) + b"\x01\x02\x03",
    "length-one": header(1) + b"\x00",
    "cut-header": frame(1, b"a") + b"\x05\x00",
    "cut-payload": frame(1, b"a") + header(40) + b"\x01" * 12,
    "huge-announced": frame(0, b"a") + b"\xff\xff\xff\xff" + b"\x00" * 8,
    "high-bit-length": b"\x00\x00\x00\x80" + b"\x00" * 16,
    "many-small": b"".join(frame(i % 3, bytes([i])) for i in range(200)),
    "one-larger": frame(1, bytes(range(256)) * 40),
}

for target in ("frames", "manager"):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
