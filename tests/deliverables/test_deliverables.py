"""Each built deliverable against the list of what it holds: the families it must export,
the ones it must not, and no deliverable loading another."""
import os
import re
import subprocess
import unittest

LIB_DIR = os.environ["VEXO_LIB_DIR"]
ALGORITHM_LIBRARIES = ["tfops", "quant", "wcal", "qgpu", "qonnx"]
DELIVERABLES = ["libvexo_%s.so" % name for name in ALGORITHM_LIBRARIES + ["rqx"]]

CPU_C_FUNCTIONS = ["ArqQuantFloatPython", "ArqQuantDoublePython", "QuantRealDoublePython",
                   "NuqQuantPython", "NuqQuantRealPython"]
ARQ_GPU_C_FUNCTIONS = ["ArqQuantDoublePythonGPU", "QuantRealDoublePythonGPU"]
NUQ_GPU_C_FUNCTIONS = ["NuqQuantPythonGPU", "NuqQuantRealPythonGPU"]
RECORD_C_FUNCTIONS = ["RecordScaleOffset", "RecordScaleOffsetWeight"]

# Which C functions each library exports, and which it must not.
C_FUNCTIONS = {
    "tfops": CPU_C_FUNCTIONS + ARQ_GPU_C_FUNCTIONS + NUQ_GPU_C_FUNCTIONS,
    "wcal": CPU_C_FUNCTIONS + ARQ_GPU_C_FUNCTIONS + NUQ_GPU_C_FUNCTIONS,
    "qgpu": [f for f in CPU_C_FUNCTIONS if not f.startswith("Nuq")] + ARQ_GPU_C_FUNCTIONS,
    "quant": CPU_C_FUNCTIONS,
    "qonnx": CPU_C_FUNCTIONS,
}

# Functor templates of the operator layer: (qualified name, device tags it exists for).
BOTH = ("util::ThreadPoolDevice", "util::GpuDevice")
OPERATOR_FUNCTORS = [(name, BOTH) for name in [
    "VexoTfOp::QuantIfmrFunctor", "VexoTfOp::QuantHfmgFunctor", "VexoTfOp::ActArqFunctor",
    "VexoTfOp::FindMaxMin", "VexoTfOp::IdentityScaleOffset", "VexoTfOp::ArqQuantFunctor",
    "VexoTfOp::ScaleArqInit", "VexoTfOp::WtsFakeQuantFunctor", "VexoTfOp::ProcessScale",
    "VexoTfOp::UlqFunctor", "VexoTfOp::ClipCalculate", "VexoTfOp::ClipCheckFunctor", "VexoTfOp::ClipRecord",
    "VexoTfOp::GetBatchNum", "VexoTfOp::UpdateBatchNum", "VexoTfOp::CopyDataToHost",
    "VexoTfOp::LumeraQuantFunctor", "VexoTfOp::LumeraDequantFunctor", "VexoTfOp::LumeraAntiQuantFunctor",
    "VexoTfOp::LumeraWeightQuantFunctor",
    "VexoTfOp::FetchScaleFunctor", "VexoTfOp::SearchNFunctor", "VexoTfOp::SearchNV2Functor",
    "DMQBalancerKernel::DMQBalancer",
    "VexoTfOp::MaskOut", "VexoTfOp::GenerateMask", "VexoTfOp::IdentityMask",
    "SelectiveMaskGenKernel::ComputeMask", "SelectiveMaskGenKernel::IdentityMask",
    "VexoTfOp::FastSoftmaxFunctor", "vexo_tf::DumpFunctor", "vexo_tf::CopyDataFunctor",
    "VexoTfOp::NuqFunctor", "VexoTfOp::IdentityWeightNuq", "VexoTfOp::IdentityScaleOffsetNuq",
    "VexoTfOp::FakeQuantWithNuq",
]] + [("VexoTfOp::Restore", ("util::ThreadPoolDevice",)), ("VexoTfOp::TransparentFunctor", ("util::GpuDevice",))]

# Device-id functors of the standalone layer: only libvexo_quant has them.
STANDALONE_FUNCTORS = ["ArqQuantFunctor", "UlqFunctor", "FakeQuantFunctor",
                       "VexoCommon::IfmrQuantFunctor", "VexoCommon::HfmgQuantFunctor"]
STANDALONE_FUNCTIONS = ["SearchNKernel", "VexoCommon::SearchNV2Kernel"]

CPU_CASTS = ["util::DataCastToFloat32Functor<util::ThreadPoolDevice",
             "util::DataCastToFloat16Functor<util::ThreadPoolDevice"]


def exported(library):
    """Demangled names of the symbols the library defines in its dynamic table."""
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", os.path.join(LIB_DIR, library)],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def needed(library):
    out = subprocess.run(["readelf", "-d", os.path.join(LIB_DIR, library)],
                         check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def has_class(symbols, qualified, tag=None):
    """A symbol of the class template `qualified` (not of a namesake in another namespace)."""
    pattern = re.compile(r"(?<![\w:])%s<%s" % (re.escape(qualified), re.escape(tag) if tag else ""))
    return any(pattern.search(s) for s in symbols)


class Deliverables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.symbols = {name: exported("libvexo_%s.so" % name) for name in ALGORITHM_LIBRARIES + ["rqx"]}

    def test_c_functions(self):
        every = CPU_C_FUNCTIONS + ARQ_GPU_C_FUNCTIONS + NUQ_GPU_C_FUNCTIONS
        for lib, wanted in C_FUNCTIONS.items():
            names = set(self.symbols[lib])
            for fn in every:
                with self.subTest(library=lib, function=fn):
                    self.assertEqual(fn in names, fn in wanted)
            for fn in RECORD_C_FUNCTIONS:
                with self.subTest(library=lib, function=fn):
                    self.assertIn(fn, names)

    def test_operator_functors_only_in_tfops(self):
        for qualified, tags in OPERATOR_FUNCTORS:
            for tag in tags:
                with self.subTest(functor=qualified, tag=tag):
                    self.assertTrue(has_class(self.symbols["tfops"], qualified, tag))
            for lib in ["quant", "wcal", "qgpu", "qonnx"]:
                with self.subTest(functor=qualified, library=lib):
                    self.assertFalse(has_class(self.symbols[lib], qualified))

    def test_standalone_functors_only_in_quant(self):
        for qualified in STANDALONE_FUNCTORS:
            for lib in ALGORITHM_LIBRARIES:
                with self.subTest(functor=qualified, library=lib):
                    self.assertEqual(has_class(self.symbols[lib], qualified, "util::GpuDevice"), lib == "quant")

    def test_standalone_searches_only_in_quant(self):
        for qualified in STANDALONE_FUNCTIONS:
            pattern = re.compile(r"(?<![\w:])%s\(" % re.escape(qualified))
            for lib in ALGORITHM_LIBRARIES:
                with self.subTest(function=qualified, library=lib):
                    self.assertEqual(any(pattern.search(s) for s in self.symbols[lib]), lib == "quant")

    def test_cpu_casts_left_out_of_quant(self):
        for lib in ALGORITHM_LIBRARIES:
            for cast in CPU_CASTS:
                with self.subTest(library=lib, cast=cast):
                    present = any(cast in s for s in self.symbols[lib])
                    self.assertEqual(present, lib in ("tfops", "qonnx"))

    def test_no_deliverable_loads_another(self):
        for lib in DELIVERABLES:
            with self.subTest(library=lib):
                self.assertEqual([n for n in needed(lib) if n in DELIVERABLES], [])
        self.assertIn("librqa.so", needed("libvexo_rqx.so"))


if __name__ == "__main__":
    unittest.main()
