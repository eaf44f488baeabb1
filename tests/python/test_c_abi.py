"""The exported C functions called the way a scripting front end calls them: ctypes,
records passed by value, results checked against values computed here."""
import ctypes
import math
import os
import random
import struct
import unittest

LIB_DIR = os.environ["VEXO_LIB_DIR"]
LIBRARIES = ["tfops", "quant", "wcal", "qgpu", "qonnx"]
BAD_PARAMETERS = -65530  # 0xFFFF0006 as a C int


class FloatData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_float))]


class IntData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_int))]


class ArqParam(ctypes.Structure):
    _fields_ = [("numBits", ctypes.c_uint), ("channelWise", ctypes.c_bool), ("withOffset", ctypes.c_bool)]


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def arq_reference(values, channels, bits, with_offset, to_elem):
    """Per-channel ARQ in layout CO_CI_KH_KW, float arithmetic emulated with f32()."""
    qmin, qmax = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    chunk = len(values) // channels
    scales, offsets, out = [], [], []
    for c in range(channels):
        part = values[c * chunk:(c + 1) * chunk]
        hi, lo = max(part), min(part)
        if with_offset:
            hi, lo = max(hi, 0.0), min(lo, 0.0)
            scale = f32(to_elem(hi - lo) / float(qmax - qmin))
            scale = 1.0 if scale < 1.1920929e-7 else scale
            offset = int(qmin + round_half_away(to_elem(-lo / scale)))
        else:
            e = f32(hi if abs(hi) > abs(lo) else lo)
            scale = f32(e / qmax) if e > 0 else f32(e / qmin)
            scale = 1.0 if scale < 1.1920929e-7 else scale
            offset = 0
        scales.append(scale)
        offsets.append(offset)
        for x in part:
            code = min(max(offset + round_half_away(to_elem(x / scale)), qmin), qmax)
            out.append(f32(f32(code - offset) * scale))
    return scales, offsets, out


class CAbiTest(unittest.TestCase):
    def load(self, name):
        lib = ctypes.CDLL(os.path.join(LIB_DIR, f"libvexo_{name}.so"))
        lib.ArqQuantFloatPython.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_uint, ArqParam, FloatData, IntData]
        lib.ArqQuantDoublePython.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, ArqParam, FloatData, IntData]
        lib.QuantRealDoublePython.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, FloatData, IntData,
                                              ctypes.c_uint, ctypes.c_char_p]
        return lib

    def test_arq_in_every_library(self):
        rng = random.Random(5)
        channels, chunk = 6, 50
        values = [f32(rng.uniform(-2.0, 1.5) * (c + 1)) for c in range(channels) for _ in range(chunk)]
        for name in LIBRARIES:
            lib = self.load(name)
            for bits, with_offset in [(8, False), (8, True), (4, True), (6, False)]:
                with self.subTest(lib=name, bits=bits, with_offset=with_offset):
                    for ctype, fn, to_elem in [(ctypes.c_float, lib.ArqQuantFloatPython, f32),
                                               (ctypes.c_double, lib.ArqQuantDoublePython, float)]:
                        want_s, want_o, want_data = arq_reference(values, channels, bits, with_offset, to_elem)
                        data = (ctype * len(values))(*values)
                        scale = (ctypes.c_float * channels)()
                        offset = (ctypes.c_int * channels)()
                        status = fn(data, len(values), ArqParam(bits, True, with_offset),
                                    FloatData(channels, scale), IntData(channels, offset))
                        self.assertEqual(status, 0)
                        self.assertEqual(list(scale), want_s)
                        self.assertEqual(list(offset), want_o)
                        self.assertEqual(list(data), want_data)

    def test_quant_real_codes(self):
        values = [1.0, -100.0, 0.74, 300.0]
        for name in LIBRARIES:
            with self.subTest(lib=name):
                lib = self.load(name)
                data = (ctypes.c_double * 4)(*values)
                scale = (ctypes.c_float * 2)(0.5, 1.0)
                offset = (ctypes.c_int * 2)(3, -1)
                out = ctypes.create_string_buffer(4)
                status = lib.QuantRealDoublePython(data, 4, FloatData(2, scale), IntData(2, offset), 8, out)
                self.assertEqual(status, 0)
                self.assertEqual(list(struct.unpack("4b", out.raw)), [5, -128, 0, 127])

    def test_null_arrays_are_rejected(self):
        for name in LIBRARIES:
            with self.subTest(lib=name):
                lib = self.load(name)
                data = (ctypes.c_float * 2)(1.0, 2.0)
                offset = (ctypes.c_int * 1)()
                status = lib.ArqQuantFloatPython(data, 2, ArqParam(8, False, False), FloatData(1, None),
                                                 IntData(1, offset))
                self.assertEqual(status, BAD_PARAMETERS)
                self.assertEqual(list(data), [1.0, 2.0])
                status = lib.QuantRealDoublePython((ctypes.c_double * 1)(1.0), 1, FloatData(1, (ctypes.c_float * 1)(1.0)),
                                                   IntData(1, offset), 8, None)
                self.assertEqual(status, BAD_PARAMETERS)

    def test_gpu_twins(self):
        """The CUDA twins run on the current device (simulated here) with host arrays; only
        the libraries that carry ARQ on the GPU export them."""
        gpu_libraries = ["tfops", "wcal", "qgpu"]
        for name in LIBRARIES:
            lib = ctypes.CDLL(os.path.join(LIB_DIR, f"libvexo_{name}.so"))
            with self.subTest(lib=name):
                if name not in gpu_libraries:
                    self.assertFalse(hasattr(lib, "ArqQuantDoublePythonGPU"))
                    self.assertFalse(hasattr(lib, "QuantRealDoublePythonGPU"))
                    continue
                lib.ArqQuantDoublePythonGPU.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, ArqParam,
                                                        FloatData, IntData]
                lib.QuantRealDoublePythonGPU.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, FloatData,
                                                         IntData, ctypes.c_uint, ctypes.c_char_p]
                # Per channel the device is symmetric whatever withOffset says, and divides
                # the first element of largest magnitude by 2^(n-1) (negative) or 2^(n-1) - 1,
                # each plus 1e-6.
                data = (ctypes.c_double * 4)(-1.0, 0.5, 2.0, 1.0)
                scale = (ctypes.c_float * 2)()
                offset = (ctypes.c_int * 2)(5, 5)
                status = lib.ArqQuantDoublePythonGPU(data, 4, ArqParam(8, True, True), FloatData(2, scale),
                                                     IntData(2, offset))
                self.assertEqual(status, 0)
                s1 = f32(2.0 / (127.0 + 1e-6))
                self.assertEqual(list(scale), [2.0 ** -7, s1])
                self.assertEqual(list(offset), [0, 0])
                self.assertEqual(list(data), [-1.0, 0.5, f32(127.0 * s1), f32(64.0 * s1)])

                data = (ctypes.c_double * 4)(1.0, -100.0, 0.74, 3e9)
                scale = (ctypes.c_float * 2)(0.5, 0.0)
                offset = (ctypes.c_int * 2)(3, -1)
                out = ctypes.create_string_buffer(4)
                status = lib.QuantRealDoublePythonGPU(data, 4, FloatData(2, scale), IntData(2, offset), 8, out)
                self.assertEqual(status, 0)
                self.assertEqual(list(struct.unpack("4b", out.raw)), [5, -128, 0, 127])
                self.assertEqual(list(scale), [0.5, 1.0])  # repaired in the caller's array

                status = lib.ArqQuantDoublePythonGPU(data, 4, ArqParam(8, True, False), FloatData(2, None),
                                                     IntData(2, offset))
                self.assertEqual(status, BAD_PARAMETERS)


class NuqParam(ctypes.Structure):
    _fields_ = [("numSteps", ctypes.c_uint), ("withOffset", ctypes.c_bool), ("numIteration", ctypes.c_uint)]


NUQ_LIBRARIES = ["tfops", "quant", "wcal", "qonnx"]


class NuqCAbiTest(unittest.TestCase):
    def load(self, name):
        lib = ctypes.CDLL(os.path.join(LIB_DIR, f"libvexo_{name}.so"))
        lib.NuqQuantPython.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, NuqParam, FloatData, IntData]
        lib.NuqQuantRealPython.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, FloatData, IntData,
                                           ctypes.c_char_p]
        return lib

    def run_nuq(self, lib, values, channels, param):
        data = (ctypes.c_double * len(values))(*values)
        scale = (ctypes.c_float * channels)()
        offset = (ctypes.c_int * channels)()
        status = lib.NuqQuantPython(data, len(values), param, FloatData(channels, scale), IntData(channels, offset))
        return status, list(data), list(scale), list(offset)

    def test_symmetric_two_codes_come_back_exactly(self):
        # Codes -128 and 64 at scale 1/128; two centres keep them apart, and the refit
        # sum(q x) / sum(q^2) = 320 / 40960 is 1/128 again.
        values = [-1.0, -1.0, 0.5, 0.5]
        for name in NUQ_LIBRARIES:
            lib = self.load(name)
            for iterations in (0, 1):
                with self.subTest(lib=name, iterations=iterations):
                    status, data, scale, offset = self.run_nuq(lib, values, 1, NuqParam(2, False, iterations))
                    self.assertEqual(status, 0)
                    self.assertEqual(data, values)
                    self.assertEqual(scale, [1.0 / 128])
                    self.assertEqual(offset, [0])

    def test_offset_round_trip_stays_positive_and_close(self):
        # [0.25, 1] is not centred on 0: the offset (-128) must be undone with the sign it was applied.
        values = [0.25, 0.25, 1.0, 1.0, 0.5, 0.5, 2.0, 2.0]
        for name in NUQ_LIBRARIES:
            lib = self.load(name)
            with self.subTest(lib=name):
                status, data, scale, offset = self.run_nuq(lib, values, 2, NuqParam(2, True, 0))
                self.assertEqual(status, 0)
                self.assertEqual(offset, [-128, -128])
                self.assertEqual(scale, [f32(1.0 / 255), f32(2.0 / 255)])
                for i, (got, want) in enumerate(zip(data, values)):
                    self.assertLessEqual(abs(got - want), scale[i // 4])

    def test_bad_steps_and_nan_are_rejected(self):
        for name in NUQ_LIBRARIES:
            lib = self.load(name)
            for values, steps in [([1.0, 2.0], 0), ([1.0, 2.0], 257), ([1.0, float("nan")], 4)]:
                with self.subTest(lib=name, steps=steps):
                    status, data, scale, _ = self.run_nuq(lib, values, 1, NuqParam(steps, False, 1))
                    self.assertEqual(status, BAD_PARAMETERS)
                    self.assertEqual(scale, [0.0])
                    self.assertEqual(data[0], values[0])

    def test_real_codes_are_clamped(self):
        values = [1.0, -1.0, 200.0, -3.0]
        for name in NUQ_LIBRARIES:
            with self.subTest(lib=name):
                lib = self.load(name)
                data = (ctypes.c_double * 4)(*values)
                scale = (ctypes.c_float * 2)(0.0078125, 0.0)
                offset = (ctypes.c_int * 2)(0, 2)
                out = ctypes.create_string_buffer(4)
                status = lib.NuqQuantRealPython(data, 4, FloatData(2, scale), IntData(2, offset), out)
                self.assertEqual(status, 0)
                # 128 clamps to 127; the zero scale of channel 1 is used as 1.
                self.assertEqual(list(struct.unpack("4b", out.raw)), [127, -128, 127, -1])
                self.assertEqual(list(scale), [0.0078125, 0.0])

    def test_gpu_library_has_no_nuq(self):
        lib = ctypes.CDLL(os.path.join(LIB_DIR, "libvexo_qgpu.so"))
        self.assertFalse(hasattr(lib, "NuqQuantPython"))
        self.assertFalse(hasattr(lib, "NuqQuantRealPython"))

    def test_nuq_gpu_twins(self):
        """The CUDA twins of the NUQ C functions run on the current device (simulated here);
        only tfops and wcal export them."""
        gpu_libraries = ["tfops", "wcal"]
        for name in LIBRARIES:
            lib = ctypes.CDLL(os.path.join(LIB_DIR, f"libvexo_{name}.so"))
            with self.subTest(lib=name):
                if name not in gpu_libraries:
                    self.assertFalse(hasattr(lib, "NuqQuantPythonGPU"))
                    self.assertFalse(hasattr(lib, "NuqQuantRealPythonGPU"))
                    continue
                lib.NuqQuantPythonGPU.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, NuqParam,
                                                  FloatData, IntData]
                lib.NuqQuantRealPythonGPU.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, FloatData,
                                                      IntData, ctypes.c_char_p]
                # Symmetric: scale |min| / 128 + 1e-6; the two values are their own centres.
                data = (ctypes.c_double * 2)(-1.0, 0.5)
                scale = (ctypes.c_float * 1)()
                offset = (ctypes.c_int * 1)(5)
                status = lib.NuqQuantPythonGPU(data, 2, NuqParam(2, False, 0), FloatData(1, scale),
                                               IntData(1, offset))
                self.assertEqual(status, 0)
                s = f32(1.0 / 128 + 1e-6)
                self.assertEqual(list(scale), [s])
                self.assertEqual(list(offset), [0])
                self.assertEqual(list(data), [s * -128.0, s * 64.0])
                # The device grids reach 255: codes saturate to [-128, 255], bytes keep the low 8 bits.
                data = (ctypes.c_double * 3)(1.0, 300.0, -300.0)
                out = ctypes.create_string_buffer(3)
                status = lib.NuqQuantRealPythonGPU(data, 3, FloatData(1, (ctypes.c_float * 1)(0.0078125)),
                                                   IntData(1, (ctypes.c_int * 1)(0)), out)
                self.assertEqual(status, 0)
                self.assertEqual(list(struct.unpack("3B", out.raw)), [128, 255, 128])
                status = lib.NuqQuantPythonGPU(data, 0, NuqParam(2, False, 0), FloatData(1, scale),
                                               IntData(1, offset))
                self.assertEqual(status, BAD_PARAMETERS)


FORKING_FRONT_END = r"""
import ctypes, os, random, sys, time
sys.path.insert(0, os.environ["TEST_DIR"])
from test_c_abi import ArqParam, FloatData, IntData, NuqParam, LIB_DIR

lib = ctypes.CDLL(os.path.join(LIB_DIR, "libvexo_tfops.so"))
lib.ArqQuantFloatPython.argtypes = [ctypes.POINTER(ctypes.c_float), ctypes.c_uint, ArqParam, FloatData, IntData]
lib.NuqQuantPython.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_uint, NuqParam, FloatData, IntData]
rng = random.Random(9)
channels = 64
values = [rng.uniform(-3.0, 3.0) for _ in range(channels * 64 * 9)]  # big enough for a team

def calibrate():
    out = []
    for ctype, fn, param in [(ctypes.c_float, lib.ArqQuantFloatPython, ArqParam(8, True, False)),
                             (ctypes.c_double, lib.NuqQuantPython, NuqParam(16, False, 4))]:
        data = (ctype * len(values))(*values)
        scale = (ctypes.c_float * channels)()
        offset = (ctypes.c_int * channels)()
        status = fn(data, len(values), param, FloatData(channels, scale), IntData(channels, offset))
        out.append((status, bytes(data), bytes(scale), bytes(offset)))
    return out

want = calibrate()
children = []
for _ in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        # Leaves the way a script does: exit handlers and the libraries' destructors run.
        sys.exit(0 if calibrate() == want else 3)
    children.append(pid)
deadline = time.monotonic() + float(sys.argv[2])
outcomes = []
while children:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            children.remove(pid)
            outcomes.append("exited %d" % os.waitstatus_to_exitcode(status))
    if children and time.monotonic() > deadline:
        for pid in children:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
        break
    time.sleep(0.01)
print(" ".join(sorted(outcomes)))
sys.exit(0 if calibrate() == want else 4)
"""


class ForkTest(unittest.TestCase):
    def test_children_of_a_calibrating_front_end_calibrate_and_exit(self):
        """A front end that forks after calling the library (os.fork, pre-forked workers,
        test runners): each child calls it again, gets the parent's results and leaves
        by sys.exit; the parent goes on as before."""
        import subprocess
        import sys
        children = 5
        run = subprocess.run([sys.executable, "-c", FORKING_FRONT_END, str(children), "120"],
                             env=dict(os.environ, TEST_DIR=os.path.dirname(os.path.abspath(__file__))),
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.split(), ["exited", "0"] * children, run.stderr)


if __name__ == "__main__":
    unittest.main()
