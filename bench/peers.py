#!/usr/bin/env python3
"""Times vexo's CPU paths beside the tools users would pick instead, on the same data.

    python3 bench/peers.py --threads 1
    python3 bench/peers.py --threads 8 --build-dir build/sim --rounds 5

Each job runs ours and the peer in turns (ours, peer, ours, peer, ...) for --rounds rounds;
a round repeats a call until --min-time seconds have passed and keeps the mean per call.
The table shows the median round of each side and peer / ours (above 1: vexo is faster).
Functions with a C entry point are called through ctypes; the others are timed by their
benchmark program (Google Benchmark, JSON output) as a subprocess, so that side includes the
program's own warm-up but not its start-up. --threads sets OMP_NUM_THREADS for vexo and the
thread count of torch, of numpy's BLAS and of scikit-learn. A job whose peer is not installed
is skipped with one line; nothing is installed here. numpy itself is needed, as it makes the
data: a virtual environment with numpy, torch and scikit-learn runs every job:

    python3 -m venv peersenv && peersenv/bin/pip install numpy torch scikit-learn
    peersenv/bin/python bench/peers.py --threads 8

NUQ has no peer: with --threads above 1 its other side is vexo itself on one thread, so its
ratio is the scaling, taken in the same rounds. Each job names itself on standard error as it
starts; the table goes to standard output.

--load adds a background load for the whole run: as many busy processes as the machine has
cores (not threads of this process), each ending by itself after --load-limit seconds or when
this script is gone, and stopped with the run, also on Ctrl-C or an error. It shows how the
libraries fare on a shared machine: a job on 8 threads should not be slower than on 1. So with
--load and --threads above 1, vexo also runs on one thread in the same rounds (ours, one
thread, peer, ...), and the columns "1 thread" and "scaling" (its median over vexo's) compare
the two under the same load rather than across runs minutes apart. Under load a round's mean
can be several times another's, as the busy processes take the cores in turns: every figure is
the median of the rounds' means, each side's taken on its own, and the range after a ratio is
that of the rounds' own ratios. Each row ends with the 1-minute load average as the job ended.

Both sides get the same values: bench/bench_data.h's PortableNormalData, RoundedGridValues
and ChannelWeights are rebuilt here bit for bit, and each case timed reports the counter
input_mean (bench_data.h's InputMean of its input), checked here. The cases, with their data:

    bench_ifmr  BM_IfmrPercentile/percentile_ppm:999999, .../percentile_ppm:990000,
                BM_IfmrCalibration/withOffset:1/percentile_ppm:999999 (the whole call: the
                percentiles, then the 60 clip ratios 0.7 to 1.29 scored by squared error)
                PortableNormalData<float>(32*256*56*56, seed 3, mean 0.2, sigma 1.0)
    bench_hfmg  BM_HfmgCompute/withOffset:1 (search of the 2048 bins of the merged batch)
                BM_HfmgMergeAndCompute/withOffset:1 (merge into fresh bins, then search)
                PortableNormalData<float>(32*256*56*56, seed 5, mean 0.2, sigma 1.0)
    bench_cast  BM_CastToFloat16, BM_CastToFloat32 (the halves of the same floats)
                PortableNormalData<float>(32*256*56*56, seed 1, mean 0.0, sigma 100.0)
    bench_nuq   BM_Kmeans/k:16, BM_Kmeans/k:256 (weighted k-means of the grid values)
                RoundedGridValues(512*512*3*3, seed 11), ChannelWeights(512*512*3*3, 4608)
                BM_KmeansNuqCodes/k:16, .../k:256 and BM_KmeansNuqCodesFloat/... (weighted
                k-means of the unrounded codes NUQ clusters, double and float instances):
                PortableNormalData<T>(512*512*3*3, seed 7, mean 0, sigma 0.05) divided per
                channel of 4608 by its 8-bit symmetric ARQ scale and clamped to [-128, 127];
                each channel weighs (scale / smallest scale)^2 over the sum of those
"""
import argparse
import contextlib
import copy
import ctypes
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import warnings

N_ACTIVATION = 32 * 256 * 56 * 56
N_CONV = 512 * 512 * 3 * 3


# ---------------------------------------------------------------- data (see bench_data.h)

def splitmix64(np, seed, j):
    """Outputs j (a uint64 array) of the SplitMix64 sequence that starts at seed."""
    u = np.uint64
    z = u(seed) + (j + u(1)) * u(0x9E3779B97F4A7C15)
    z = (z ^ (z >> u(30))) * u(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> u(27))) * u(0x94D049BB133111EB)
    return z ^ (z >> u(31))


def portable_normal(np, n, seed, mean, sigma, dtype):
    out = np.empty(n, dtype=dtype)
    step = 1 << 20
    with np.errstate(over="ignore"):
        for start in range(0, n, step):
            i = np.arange(start, min(n, start + step), dtype=np.uint64)
            total = np.zeros(i.size, dtype=np.uint64)
            for j in range(6):
                r = splitmix64(np, seed, np.uint64(6) * i + np.uint64(j))
                total += (r >> np.uint64(32)) + (r & np.uint64(0xFFFFFFFF))
            centred = total.astype(np.int64) - 6 * 0xFFFFFFFF
            z = centred.astype(np.float64) * 2.0 ** -32
            out[start:start + i.size] = (sigma * z + mean).astype(dtype)
    return out


def rounded_grid_values(np, n, seed):
    v = portable_normal(np, n, seed, 0.0, 127.0 / 4.0, np.float32)
    return np.clip(np.rint(v), np.float32(-128), np.float32(127))


def channel_weights(np, n, channel_length):
    return (1.0 + ((np.arange(n) // channel_length) % 7).astype(np.float64)) / 1.0e6


def nuq_codes(np, dtype):
    """The codes and element weights NUQ hands k-means (NuqParam{16, false, 1}): per channel,
    the 8-bit symmetric ARQ scale (the extreme of larger magnitude, a tie taking min, over 127
    or -128 in float; below the float epsilon 1), 0 + x / scale in dtype clamped to [-128, 127],
    and each channel weighing (scale / smallest)^2 over the in-order sum of those."""
    channels = 512
    w = portable_normal(np, N_CONV, 7, 0.0, 0.05, dtype).reshape(channels, -1)
    high = w.max(axis=1)
    low = w.min(axis=1)
    extreme = np.where(np.abs(high) > np.abs(low), high, low).astype(np.float32)
    scale = np.where(extreme > 0, extreme / np.float32(127.0), extreme / np.float32(-128.0)).astype(np.float32)
    scale = np.where(scale < np.finfo(np.float32).eps, np.float32(1.0), scale)
    codes = np.clip(dtype(0) + w / scale.astype(dtype)[:, None], dtype(-128.0), dtype(127.0)).reshape(-1)
    s = scale.astype(np.float64)
    ratio = (s / s.min()) ** 2
    total = 0.0
    for r in ratio.tolist():
        total += r
    weights = np.repeat(ratio / total, w.shape[1])
    return codes, weights


# ---------------------------------------------------------------- timing

def mean_call(call, min_time, setup=None):
    """Calls call() (after setup(), untimed) until min_time seconds are spent; mean seconds."""
    spent = 0.0
    calls = 0
    while calls == 0 or spent < min_time:
        if setup is not None:
            setup()
        start = time.perf_counter()
        call()
        spent += time.perf_counter() - start
        calls += 1
    return spent / calls


class PythonSide:
    """A side timed in this process (ctypes or a peer library)."""

    def __init__(self, call, setup=None):
        self.call = call
        self.setup = setup
        self.warm = False

    def run(self, min_time):
        if not self.warm:
            # The first call pays for page faults and thread start-up; it is dropped unless it
            # is long enough for those to be noise.
            self.warm = True
            if self.setup is not None:
                self.setup()
            start = time.perf_counter()
            self.call()
            first = time.perf_counter() - start
            if first > 1.0:
                return first
        return mean_call(self.call, min_time, self.setup)


class BenchSide:
    """A case of a benchmark program, run as a subprocess. Its counter input_mean must be the
    mean of the values the peer gets."""

    UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

    def __init__(self, np, program, case, env, values):
        self.program = program
        self.case = case
        self.env = env
        self.mean = float(np.mean(values, dtype=np.float64))
        # Summation order moves the mean by about n * 2^-53 of the values' size; other
        # values of the same distribution move it by about n^-1/2 of it.
        self.tolerance = 1e-6 * float(np.sqrt(np.mean(np.square(values, dtype=np.float64))))

    def run(self, min_time):
        pattern = "^" + self.case + "(/real_time)?$"
        proc = subprocess.run(
            [self.program, "--benchmark_filter=" + pattern, "--benchmark_format=json",
             "--benchmark_min_time=%g" % min_time],
            env=self.env, capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (self.program, proc.returncode, proc.stderr.strip()[-500:]))
        try:
            runs = json.loads(proc.stdout)["benchmarks"]
        except (ValueError, KeyError):
            runs = []
        runs = [b for b in runs if b.get("run_type", "iteration") == "iteration"]
        if len(runs) != 1:
            raise Skip("%s has no case %s" % (os.path.basename(self.program), self.case))
        if runs[0].get("error_occurred"):
            raise RuntimeError("%s: %s" % (self.case, runs[0].get("error_message", "error")))
        mean = runs[0].get("input_mean")
        if mean is None:
            raise Skip("%s reports no input_mean: its data cannot be checked" % self.case)
        if not abs(mean - self.mean) <= self.tolerance:
            raise RuntimeError("%s ran on other data (input_mean %.9g, the peer's %.9g)"
                               % (self.case, mean, self.mean))
        return runs[0]["real_time"] * self.UNITS[runs[0]["time_unit"]]


# ---------------------------------------------------------------- the two sides of each job

class FloatData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_float))]


class IntData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint), ("data", ctypes.POINTER(ctypes.c_int))]


class ArqParam(ctypes.Structure):
    _fields_ = [("numBits", ctypes.c_uint), ("channelWise", ctypes.c_bool), ("withOffset", ctypes.c_bool)]


class NuqParam(ctypes.Structure):
    _fields_ = [("numSteps", ctypes.c_uint), ("withOffset", ctypes.c_bool), ("numIteration", ctypes.c_uint)]


class Context:
    def __init__(self, np, args):
        self.np = np
        self.args = args
        self.bin_dir = os.path.join(args.build_dir, "bin")
        self.env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
        self.lib = None
        self.lib_error = None
        self.peers = {}
        self.peer_errors = {}
        self.data = {}

    def cached(self, key, make):
        if key not in self.data:
            self.data[key] = make()
        return self.data[key]

    def library(self):
        if self.lib is None and self.lib_error is None:
            path = os.path.join(self.args.build_dir, "lib", "libvexo_tfops.so")
            try:
                self.lib = ctypes.CDLL(path)
            except OSError as e:
                self.lib_error = "cannot load %s (%s)" % (path, e)
        if self.lib is None:
            raise Skip(self.lib_error)
        return self.lib

    def bench(self, program, case, values):
        path = os.path.join(self.bin_dir, program)
        if not os.access(path, os.X_OK):
            raise Skip("%s is not built in %s" % (program, self.bin_dir))
        return BenchSide(self.np, path, case, self.env, values)

    def openmp(self):
        """The OpenMP runtime the library runs on, to set its thread count per call."""
        self.library()
        for name in ("libgomp.so.1", "libomp.so.5", "libomp.so"):
            try:
                omp = ctypes.CDLL(name)
                omp.omp_set_num_threads.argtypes = [ctypes.c_int]
                return omp
            except (OSError, AttributeError):
                continue
        raise Skip("no OpenMP runtime found to run vexo on 1 thread")

    def peer(self, name):
        if name not in self.peers and name not in self.peer_errors:
            try:
                self.peers[name] = PEER_IMPORTS[name](self.args.threads)
            except ImportError as e:
                self.peer_errors[name] = "%s is not installed (%s)" % (name, e)
        if name in self.peer_errors:
            raise PeerMissing(self.peer_errors[name])
        return self.peers[name]


class Skip(Exception):
    pass


class PeerMissing(Skip):
    """The peer library is not installed: the whole row is skipped."""


def import_torch(threads):
    import torch
    torch.set_num_threads(threads)
    return torch


def import_sklearn(threads):
    from sklearn.cluster import KMeans
    from threadpoolctl import threadpool_limits
    threadpool_limits(threads)
    return KMeans


def import_numpy(threads):
    import numpy
    return numpy


PEER_IMPORTS = {"torch": import_torch, "scikit-learn": import_sklearn, "numpy": import_numpy}


def c_function_side(ctx, name, element, weight, param, channels):
    """An exported C function that calibrates and fake-quantizes a fresh copy of weight."""
    np = ctx.np
    fn = getattr(ctx.library(), name)
    fn.argtypes = [ctypes.POINTER(element), ctypes.c_uint, type(param), FloatData, IntData]
    fn.restype = ctypes.c_int
    data = np.empty_like(weight)
    ptr = data.ctypes.data_as(ctypes.POINTER(element))
    scale = (ctypes.c_float * channels)()
    offset = (ctypes.c_int * channels)()

    def call():
        status = fn(ptr, data.size, param, FloatData(channels, scale), IntData(channels, offset))
        if status != 0:
            raise RuntimeError("%s returned %#x" % (name, status & 0xFFFFFFFF))
    return PythonSide(call, lambda: np.copyto(data, weight))


def arq(ctx):
    np = ctx.np
    rows = cols = 4096
    weight = ctx.cached("arq", lambda: portable_normal(np, rows * cols, 7, 0.0, 0.05, np.float32))

    def ours():
        return c_function_side(ctx, "ArqQuantFloatPython", ctypes.c_float, weight, ArqParam(8, True, False), rows)

    def peer():
        torch = ctx.peer("torch")
        w = torch.from_numpy(weight).view(rows, cols)
        zero = torch.zeros(rows, dtype=torch.int32)

        def call():
            low, high = torch.aminmax(w, dim=1)
            scale = torch.maximum(low.abs(), high.abs()).div_(127.0).clamp_(min=torch.finfo(torch.float32).tiny)
            torch.fake_quantize_per_channel_affine(w, scale, zero, 0, -128, 127)
        return PythonSide(call)
    return ours, peer


def hfmg_batch(ctx):
    return ctx.cached("hfmg", lambda: portable_normal(ctx.np, N_ACTIVATION, 5, 0.2, 1.0, ctx.np.float32))


def hfmg_search(ctx):
    def peer():
        torch = ctx.peer("torch")
        from torch.ao.quantization.observer import HistogramObserver
        batch = hfmg_batch(ctx)
        observer = HistogramObserver(bins=2048)
        observer(torch.from_numpy(batch))
        return PythonSide(observer.calculate_qparams)
    return lambda: ctx.bench("bench_hfmg", "BM_HfmgCompute/withOffset:1", hfmg_batch(ctx)), peer


def hfmg_merge_search(ctx):
    def peer():
        torch = ctx.peer("torch")
        from torch.ao.quantization.observer import HistogramObserver
        batch = hfmg_batch(ctx)
        x = torch.from_numpy(batch)

        def call():
            observer = HistogramObserver(bins=2048)
            observer(x)
            observer.calculate_qparams()
        return PythonSide(call)
    return lambda: ctx.bench("bench_hfmg", "BM_HfmgMergeAndCompute/withOffset:1", hfmg_batch(ctx)), peer


def cast_floats(ctx):
    return ctx.cached("cast", lambda: portable_normal(ctx.np, N_ACTIVATION, 1, 0.0, 100.0, ctx.np.float32))


def cast_to_half(ctx):
    def peer():
        torch = ctx.peer("torch")
        src = torch.from_numpy(cast_floats(ctx))
        dst = torch.empty(src.numel(), dtype=torch.float16)
        return PythonSide(lambda: dst.copy_(src))
    return lambda: ctx.bench("bench_cast", "BM_CastToFloat16", cast_floats(ctx)), peer


def cast_to_float(ctx):
    def peer():
        torch = ctx.peer("torch")
        src = torch.from_numpy(cast_floats(ctx)).to(torch.float16)
        dst = torch.empty(src.numel(), dtype=torch.float32)
        return PythonSide(lambda: dst.copy_(src))
    return lambda: ctx.bench("bench_cast", "BM_CastToFloat32", cast_floats(ctx)), peer


def grid_values(ctx):
    return ctx.cached("grid", lambda: rounded_grid_values(ctx.np, N_CONV, 11))


def kmeans(k):
    def job(ctx):
        def peer():
            KMeans = ctx.peer("scikit-learn")
            values = grid_values(ctx).reshape(-1, 1)
            weights = ctx.cached("weights", lambda: channel_weights(ctx.np, N_CONV, 512 * 3 * 3))

            def call():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    KMeans(n_clusters=k, n_init=1, random_state=0).fit(values, sample_weight=weights)
            return PythonSide(call)
        return lambda: ctx.bench("bench_nuq", "BM_Kmeans/k:%d" % k, grid_values(ctx)), peer
    return job


def ifmr_percentile(ppm):
    def job(ctx):
        batch = ifmr_batch(ctx)

        def peer():
            np = ctx.peer("numpy")
            p = ppm / 1e4
            return PythonSide(lambda: np.percentile(batch, [p, 100.0 - p]))
        return lambda: ctx.bench("bench_ifmr", "BM_IfmrPercentile/percentile_ppm:%d" % ppm, batch), peer
    return job


def ifmr_batch(ctx):
    return ctx.cached("ifmr", lambda: portable_normal(ctx.np, N_ACTIVATION, 3, 0.2, 1.0, ctx.np.float32))


def ifmr_whole(ctx):
    """The whole IFMR call with offset at 0.999999: the peer is numpy's percentile pair and a
    plain numpy loop over the same 60 clip ratios (clip, divide, round, multiply, subtract,
    dot) on buffers made once."""
    batch = ifmr_batch(ctx)

    def peer():
        np = ctx.peer("numpy")
        p = 999999 / 1e4
        ratios = [np.float32(i) * np.float32(0.01) + np.float32(0.7) for i in range(60)]
        work = np.empty_like(batch)

        def call():
            high, low = np.percentile(batch, [p, 100.0 - p])
            high = max(float(high), 0.0)
            low = min(float(low), 0.0)
            errors = []
            for r in ratios:
                clip = float(r) * high
                scale = np.float32((clip - low) / 255.0)
                np.clip(batch, np.float32(low), np.float32(clip), out=work)
                np.divide(work, scale, out=work)
                np.rint(work, out=work)
                np.multiply(work, scale, out=work)
                np.subtract(work, batch, out=work)
                errors.append(float(np.dot(work, work)) / batch.size)
            return int(np.argmin(errors))
        return PythonSide(call)
    return lambda: ctx.bench("bench_ifmr", "BM_IfmrCalibration/withOffset:1/percentile_ppm:999999", batch), peer


def kmeans_nuq_codes(k, double):
    def job(ctx):
        np = ctx.np
        dtype = np.float64 if double else np.float32
        key = "nuq-codes-%s" % dtype.__name__

        def made():
            return ctx.cached(key, lambda: nuq_codes(np, dtype))

        def peer():
            KMeans = ctx.peer("scikit-learn")
            codes, weights = made()
            values = codes.reshape(-1, 1)

            def call():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    KMeans(n_clusters=k, n_init=1, random_state=0).fit(values, sample_weight=weights)
            return PythonSide(call)
        case = "BM_KmeansNuqCodes%s/k:%d" % ("" if double else "Float", k)
        return lambda: ctx.bench("bench_nuq", case, made()[0]), peer
    return job


def nuq(ctx):
    np = ctx.np
    channels = 512
    weight = ctx.cached("nuq", lambda: portable_normal(np, N_CONV, 7, 0.0, 0.05, np.float64))

    def ours():
        return c_function_side(ctx, "NuqQuantPython", ctypes.c_double, weight, NuqParam(16, False, 1), channels)

    def one_thread():
        # The same call on one thread, in the same rounds: the ratio is the scaling, free of
        # the drift between two separate runs.
        if ctx.args.threads == 1:
            raise Skip("vexo on 1 thread is the vexo side itself")
        return on_one_thread(ctx, ours())
    return ours, one_thread


# (key, job, peer's call in the table)
JOBS = [
    ("arq", "ARQ 4096x4096 float, 8-bit symmetric, per channel", arq,
     "torch aminmax + fake_quantize_per_channel_affine"),
    ("hfmg-search", "HFMG search, 2048 bins of 25.7M values, with offset", hfmg_search,
     "torch HistogramObserver.calculate_qparams"),
    ("hfmg-merge-search", "HFMG merge + search of one 25.7M batch", hfmg_merge_search,
     "torch HistogramObserver forward + calculate_qparams"),
    ("cast16", "float32 to float16, 25.7M", cast_to_half, "torch copy_"),
    ("cast32", "float16 to float32, 25.7M", cast_to_float, "torch copy_"),
    ("kmeans16", "weighted k-means, 2.36M grid values, k=16", kmeans(16), "scikit-learn KMeans n_init=1"),
    ("kmeans256", "weighted k-means, 2.36M grid values, k=256", kmeans(256), "scikit-learn KMeans n_init=1"),
    ("ifmr-999999", "IFMR percentile pair 0.999999, 25.7M", ifmr_percentile(999999), "numpy.percentile"),
    ("ifmr-990000", "IFMR percentile pair 0.99, 25.7M", ifmr_percentile(990000), "numpy.percentile"),
    ("ifmr-whole", "IFMR whole, 25.7M, with offset, 0.999999, 60 ratios", ifmr_whole,
     "numpy.percentile + numpy loop over the ratios"),
    ("kmeans-nuq16", "weighted k-means, NUQ's 2.36M codes, double, k=16", kmeans_nuq_codes(16, True),
     "scikit-learn KMeans n_init=1"),
    ("kmeans-nuq256", "weighted k-means, NUQ's 2.36M codes, double, k=256", kmeans_nuq_codes(256, True),
     "scikit-learn KMeans n_init=1"),
    ("kmeans-nuq16-float", "weighted k-means, NUQ's 2.36M codes, float, k=16", kmeans_nuq_codes(16, False),
     "scikit-learn KMeans n_init=1"),
    ("kmeans-nuq256-float", "weighted k-means, NUQ's 2.36M codes, float, k=256", kmeans_nuq_codes(256, False),
     "scikit-learn KMeans n_init=1"),
    ("nuq", "NUQ 512x512x3x3 double, 16 steps, 1 pass", nuq, "vexo on 1 thread (ratio: the scaling)"),
]


# ---------------------------------------------------------------- background load

# One busy process: spins until its deadline passes or the script that started it is gone
# (its parent changes), so a load can outlive neither.
BUSY_LOOP = """
import os, sys, time
deadline, parent = float(sys.argv[1]), int(sys.argv[2])
spin = 0
while True:
    spin += 1
    if spin % 200000 == 0 and (time.time() > deadline or os.getppid() != parent):
        break
"""


class BackgroundLoad:
    """As many busy processes as cores, for at most limit seconds; a context manager that
    stops them on the way out, whatever the way."""

    def __init__(self, count, limit):
        self.count = count
        self.limit = limit
        self.procs = []

    def __enter__(self):
        deadline = time.time() + self.limit
        try:
            for _ in range(self.count):
                self.procs.append(subprocess.Popen(
                    [sys.executable, "-c", BUSY_LOOP, repr(deadline), str(os.getpid())],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        except BaseException:
            self.stop()
            raise
        # Lets the load reach every core before the first job.
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs = []


def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1.0:
        return "%.2f s" % seconds
    if seconds >= 1e-3:
        return "%.1f ms" % (seconds * 1e3)
    return "%.1f us" % (seconds * 1e6)


def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


def on_one_thread(ctx, side):
    """The same side with vexo on one thread: the benchmark program with OMP_NUM_THREADS=1, or
    a call made with OpenMP's thread count set to 1 around it."""
    if isinstance(side, BenchSide):
        one = copy.copy(side)
        one.env = dict(side.env, OMP_NUM_THREADS="1")
        return one
    omp = ctx.openmp()

    def call():
        omp.omp_set_num_threads(1)
        try:
            side.call()
        finally:
            omp.omp_set_num_threads(ctx.args.threads)
    return PythonSide(call, side.setup)


def run_job(ctx, job, rounds, min_time, one_thread_too):
    make_ours, make_peer = job(ctx)
    peer = None
    note = ""
    if make_peer is None:
        note = "no peer"
    else:
        try:
            peer = make_peer()
        except PeerMissing:
            raise
        except Skip as e:
            note = "peer skipped: %s" % e
    ours = make_ours()
    one = on_one_thread(ctx, ours) if one_thread_too else None
    ours_times, one_times, peer_times = [], [], []
    for _ in range(rounds):
        ours_times.append(ours.run(min_time))
        if one is not None:
            time.sleep(0.05)
            one_times.append(one.run(min_time))
        if peer is not None:
            # Lets the other OpenMP runtime's idle threads stop spinning first.
            time.sleep(0.05)
            peer_times.append(peer.run(min_time))
        time.sleep(0.05)
    return ours_times, one_times, peer_times, note


def ratio_text(ours_times, peer_times):
    """Ratio of the medians, and the range of the rounds' own ratios (a measure of the noise)."""
    if not peer_times:
        return "-"
    rounds = [p / o for o, p in zip(ours_times, peer_times)]
    text = "%.2f" % (statistics.median(peer_times) / statistics.median(ours_times))
    if len(rounds) > 1:
        text += " (%.2f-%.2f)" % (min(rounds), max(rounds))
    return text


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=1, help="threads for both sides (default 1)")
    parser.add_argument("--build-dir", default=os.path.join(root, "build", "sim"),
                        help="build with bin/ and lib/ (default: build/sim of this tree)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per job (default 5)")
    parser.add_argument("--min-time", type=float, default=1.0,
                        help="seconds each side spends per round at least (default 1)")
    parser.add_argument("--jobs", nargs="*", metavar="KEY",
                        help="only these jobs: " + ", ".join(key for key, _, _, _ in JOBS))
    parser.add_argument("--load", action="store_true",
                        help="run everything beside as many busy processes as cores")
    parser.add_argument("--load-limit", type=float, default=3600.0, metavar="SECONDS",
                        help="the busy processes end by themselves after this long (default 3600)")
    args = parser.parse_args()
    if args.threads < 1 or args.rounds < 1 or not args.min_time > 0 or not args.load_limit > 0:
        parser.error("--threads and --rounds must be at least 1, --min-time and --load-limit above 0")
    unknown = set(args.jobs or []) - {key for key, _, _, _ in JOBS}
    if unknown:
        parser.error("unknown job %s" % ", ".join(sorted(unknown)))
    # Before any OpenMP runtime (ours, torch's, numpy's BLAS) starts.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    try:
        import numpy as np
    except ImportError:
        print("peers.py needs numpy to make the data. Run it with a Python that has numpy (and, for\n"
              "every peer, torch and scikit-learn), for instance a virtual environment:\n"
              "    python3 -m venv peersenv && peersenv/bin/pip install numpy torch scikit-learn\n"
              "    peersenv/bin/python bench/peers.py", file=sys.stderr)
        return 1
    ctx = Context(np, args)
    # A terminating signal unwinds like Ctrl-C, so that the load is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    cores = os.cpu_count() or 1
    load = BackgroundLoad(cores, args.load_limit) if args.load else contextlib.nullcontext()
    with load:
        return run_jobs(ctx, args, cores)


def run_jobs(ctx, args, cores):
    print("vexo vs peers: %d thread(s), %d rounds of at least %g s per side, medians; build %s"
          % (args.threads, args.rounds, args.min_time, os.path.abspath(args.build_dir)))
    if args.load:
        print("background load: %d busy processes (one per core) for the whole run" % cores)
    # Under load, vexo on one thread in the same rounds: the scaling under the same load.
    scaling = args.load and args.threads > 1
    if scaling:
        row = "%-52s %10s %10s  %-20s %10s %7s %6s  %s"
        header = row % ("job", "vexo", "peer", "ratio (rounds)", "1 thread", "scaling", "load", "peer call")
    else:
        row = "%-52s %10s %10s  %-20s %6s  %s"
        header = row % ("job", "vexo", "peer", "ratio (rounds)", "load", "peer call")
    print("load average at start: %s" % load_average())
    print(header, flush=True)
    lines = []
    chosen = [j for j in JOBS if not args.jobs or j[0] in args.jobs]
    for n, (key, title, job, peer_title) in enumerate(chosen, 1):
        print("[%d/%d] %s: %s" % (n, len(chosen), key, title), file=sys.stderr, flush=True)
        try:
            # NUQ's peer is already vexo on one thread.
            ours, one, peer, note = run_job(ctx, job, args.rounds, args.min_time, scaling and key != "nuq")
            median = statistics.median(peer) if peer else None
            cells = [title, fmt_time(statistics.median(ours)), fmt_time(median), ratio_text(ours, peer)]
            if scaling:
                cells += [fmt_time(statistics.median(one)) if one else "-",
                          "%.2f" % (statistics.median(one) / statistics.median(ours)) if one else "-"]
            cells += ["%.1f" % os.getloadavg()[0], note or peer_title]
            lines.append(row % tuple(cells))
        except Skip as e:
            lines.append("%-52s skipped: %s" % (title, e))
        except Exception as e:  # a peer's API may change under us; the other jobs still run
            lines.append("%-52s failed: %s: %s" % (title, type(e).__name__, e))
        print(lines[-1], flush=True)
    print()
    print("threads %d%s, load average at end: %s (ratio = peer / vexo, above 1: vexo is faster)"
          % (args.threads, ", with --load" if args.load else "", load_average()))
    print(header)
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
