#!/usr/bin/env python3
"""Writes the tiny sample models of the main road: one per framework, each a single small
operator on a 1x3x2x2 input, plus 48 bytes of float32 calibration data (12 samples)."""
import os
import struct
import sys


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    if isinstance(payload, str):
        payload = payload.encode()
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def tensorflow_graphdef():
    placeholder = field(1, "input") + field(2, "Placeholder")
    identity = field(1, "output") + field(2, "Identity") + field(3, "input")
    return field(1, placeholder) + field(1, identity) + field(4, field(1, 1))


def onnx_model():
    node = field(1, "input") + field(2, "output") + field(3, "identity") + field(4, "Identity")
    graph = field(1, node) + field(2, "tiny") + field(11, field(1, "input")) + field(12, field(1, "output"))
    return field(1, 7) + field(2, "vexo-example") + field(7, graph) + field(8, field(2, 13))


CAFFE_PROTOTXT = """name: "tiny"
input: "input"
input_shape { dim: 1 dim: 3 dim: 2 dim: 2 }
layer {
  name: "conv1"
  type: "Convolution"
  bottom: "input"
  top: "conv1"
  convolution_param { num_output: 1 kernel_size: 1 }
}
"""


def caffe_weights():
    data = struct.pack("<3f", 0.5, -0.25, 1.0)
    shape = field(1, b"".join(varint(d) for d in (1, 3, 1, 1)))
    blob = field(5, data) + field(7, shape)
    layer = field(1, "conv1") + field(2, "Convolution") + field(7, blob)
    return field(1, "tiny") + field(100, layer)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    files = {
        "tiny.pb": tensorflow_graphdef(),
        "tiny.onnx": onnx_model(),
        "tiny.prototxt": CAFFE_PROTOTXT.encode(),
        "tiny.caffemodel": caffe_weights(),
        "calibration.bin": struct.pack("<12f", *[i / 8.0 - 0.75 for i in range(12)]),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))
