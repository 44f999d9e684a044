"""Upgrade packages for the engine tests, made at test time.

Uses the project's package builder when it is given (--pkgtool or
$UPDATE_PKGTOOL); until then a few lines here write the same layout:
4096-byte header (version head, compatibility list, count, 144-byte entries)
and the CRC-32/MPEG-2 of the body in the head's fourth field.
"""

import struct


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
        table.append(c & 0xFFFFFFFF)
    return table


_TABLE = _crc_table()


def body_crc(body):
    c = 0xFFFFFFFF
    for b in body:
        c = ((c << 8) & 0xFFFFFFFF) ^ _TABLE[(b ^ (c >> 24)) & 0xFF]
    return c


SLOTS = 11  # slots 0-10: every board whose program slot is 4 looks at slot 10


def build(inner="INNER-NEW", pub="R1205", compat=("KTB-TEST-BOARD",), images=None, crc=None):
    """A package with one small image per slot (or `images`: {slot: bytes})
    whose body CRC is right unless `crc` says otherwise."""
    images = images if images is not None else {s: bytes([0x40 + s]) * (1000 + 100 * s) for s in range(SLOTS)}
    count = max(SLOTS, max(images) + 1 if images else 0)
    offset = 4096
    entries, body = [], bytearray()
    for slot in range(count):
        data = images.get(slot, b"")
        name = ("image%d.bin" % slot).encode()
        entries.append(struct.pack("<128sIIII", name, len(data), offset + len(body) if data else 0, 0, 0))
        body += data
    value = body_crc(body) if crc is None else crc
    head = ("%s$x$%s$%u" % (inner, pub, value)).encode()
    header = bytearray(4096)
    header[0:len(head)] = head
    lst = "$".join(compat).encode()
    header[256:256 + len(lst)] = lst
    struct.pack_into("<I", header, 2048, count)
    table = b"".join(entries)
    header[2052:2052 + len(table)] = table
    return bytes(header) + bytes(body)


def corrupt_body(package):
    """The same package with one body byte changed."""
    data = bytearray(package)
    data[len(data) - 1] ^= 0xFF
    return bytes(data)
