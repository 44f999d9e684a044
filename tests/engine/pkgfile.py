"""Upgrade packages for the engine tests, made at test time by the project's
package builder (pkgtool; conftest hands its path in)."""

import os
import subprocess
import tempfile

PKGTOOL = None  # set by conftest
SLOTS = 11  # slots 0-10: a board whose program slot is 4 looks at slot 10


def _images():
    # One small image per slot, together more than the 10240 bytes a download must reach.
    return {s: bytes([0x40 + s]) * (1000 + 100 * s) for s in range(SLOTS)}


def build(inner="INNER-NEW", pub="R1205", compat=("KTB-TEST-BOARD",), images=None, extra=(), slots=SLOTS):
    """The bytes of a package; `extra` are further pkgtool build options."""
    assert PKGTOOL, "pkgtool is not known: give --pkgtool"
    images = _images() if images is None else images
    with tempfile.TemporaryDirectory(prefix="engine-pkg.") as tmp:
        argv = [PKGTOOL, "build", "-o", os.path.join(tmp, "Program.bin"), "--inner", inner, "--pub", pub,
                "--slots", str(slots)]
        for name in compat:
            argv += ["--compat", name]
        for slot, data in sorted(images.items()):
            path = os.path.join(tmp, "image%d.bin" % slot)
            with open(path, "wb") as f:
                f.write(data)
            argv += ["--image", "%d=%s" % (slot, path)]
        subprocess.run(argv + list(extra), check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(tmp, "Program.bin"), "rb") as f:
            return f.read()


def corrupt_body(package):
    """The same package with its last body byte damaged."""
    data = bytearray(package)
    data[-1] ^= 0xFF
    return bytes(data)
