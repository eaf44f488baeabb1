#!/usr/bin/env python3
"""A scripting front end on the main road: calibrate and fake-quantize a conv weight
per output channel with ARQ through the exported C function ArqQuantFloatPython."""
import ctypes
import math
import os
import random
import sys
from array import array


class FloatData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_float))]


class IntData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_int))]


class ArqParam(ctypes.Structure):
    _fields_ = [("numBits", ctypes.c_uint), ("channelWise", ctypes.c_bool), ("withOffset", ctypes.c_bool)]


def main():
    lib_dir = os.environ.get("VEXO_LIB_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "sim", "lib"))
    lib = ctypes.CDLL(os.path.join(lib_dir, "libvexo_tfops.so"))
    lib.ArqQuantFloatPython.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_uint, ArqParam, FloatData, IntData]
    lib.ArqQuantFloatPython.restype = ctypes.c_int

    co, ci, kh, kw = 256, 256, 3, 3
    chunk = ci * kh * kw
    rng = random.Random(20261214)
    # Channels of different spread, as trained conv weights have.
    spreads = [0.02 * (1.0 + 4.0 * rng.random()) for _ in range(co)]
    weights = array("f", (rng.gauss(0.0, spreads[c]) for c in range(co) for _ in range(chunk)))
    original = array("f", weights)

    scale = (ctypes.c_float * co)()
    offset = (ctypes.c_int * co)()
    data = (ctypes.c_float * len(weights)).from_buffer(weights)
    param = ArqParam(8, True, False)
    status = lib.ArqQuantFloatPython(data, len(weights), param, FloatData(co, scale), IntData(co, offset))
    if status != 0:
        print(f"ArqQuantFloatPython failed with status {status:#x}", file=sys.stderr)
        return 1

    print(f"weight {co}x{ci}x{kh}x{kw}, 8-bit symmetric ARQ per output channel")
    print(f"{'channel':>7} {'scale':>12} {'offset':>6} {'max |w|':>10} {'rmse':>10}")
    total_sq = 0.0
    for c in range(co):
        base = c * chunk
        sq = sum((weights[base + i] - original[base + i]) ** 2 for i in range(chunk))
        total_sq += sq
        if c < 4 or c >= co - 2:
            peak = max(abs(original[base + i]) for i in range(chunk))
            print(f"{c:>7} {scale[c]:>12.6g} {offset[c]:>6} {peak:>10.6f} {math.sqrt(sq / chunk):>10.3e}")
        elif c == 4:
            print(f"{'...':>7}")
    rmse = math.sqrt(total_sq / len(weights))
    signal = math.sqrt(sum(w * w for w in original) / len(original))
    print(f"quantization error: rmse {rmse:.4e}, signal-to-noise {20 * math.log10(signal / rmse):.1f} dB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
