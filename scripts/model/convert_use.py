#!/usr/bin/python3
"""Turns the Universal Sentence Encoder lite TF.js package into the files mnemora loads.

Input: the package's dist/ folder (model.json, its weight shards, vocab.json).
Output: model_quantized.onnx and tokenizer.json in the output folder, plus
check_cases.txt, the vectors the original graph computes for a few built-in
sentences (scripts/model/check_model.c runs the ONNX file on them).

How:
- The TF.js graph is read as it is and interpreted op by op with numpy
  (sparse indices/values input, exactly as the package's own runtime feeds it).
  That interpretation is the yardstick for everything we emit.
- The ONNX graph is written with onnx.helper from the weights and constants the
  TF graph names (layer count, heads, scales, epsilon, maximum length), and
  takes dense input_ids/attention_mask [batch, seq] instead of the sparse form.
  Its first output repeats the sentence vector at every position, so a mean
  pooling over the attention mask gives the vector back unchanged.
- tokenizer.json describes the SentencePiece Unigram vocabulary in the layout
  of the Hugging Face tokenizers library.

Only python3-numpy and python3-onnx (Debian) are needed.
"""
import argparse
import json
import math
import os
import re
import sys
import time
import unicodedata

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# --------------------------------------------------------------------------
# Reading the TF.js package

TF_DTYPES = {1: np.float32, 3: np.int32, 9: np.int64, 10: np.bool_}
MANIFEST_DTYPES = {"float32": np.float32, "int32": np.int32}


class TfjsModel:
    def __init__(self, src):
        with open(os.path.join(src, "model.json"), encoding="utf-8") as f:
            spec = json.load(f)
        self.nodes = {}
        self.order = []
        for n in spec["modelTopology"]["node"]:
            self.nodes[n["name"]] = n
            self.order.append(n["name"])
        self.weights = {}
        for group in spec["weightsManifest"]:
            blob = b"".join(open(os.path.join(src, p), "rb").read() for p in group["paths"])
            offset = 0
            for w in group["weights"]:
                if "quantization" in w:
                    raise ValueError("quantized weights are not supported: " + w["name"])
                dt = np.dtype(MANIFEST_DTYPES[w["dtype"]])
                count = int(np.prod(w["shape"])) if w["shape"] else 1
                arr = np.frombuffer(blob, dt, count, offset).reshape(w["shape"])
                self.weights[w["name"]] = arr.copy()
                offset += count * dt.itemsize
            if offset != len(blob):
                raise ValueError("weight shards hold %d bytes, manifest describes %d" % (len(blob), offset))
        for name, n in self.nodes.items():
            if n["op"] == "Const" and name not in self.weights:
                raise ValueError("constant without weights: " + name)

    def node(self, name):
        if name not in self.nodes:
            raise KeyError("graph has no node " + name)
        return self.nodes[name]

    def const(self, name):
        """Value of a constant feeding the graph (by node name, ':0' suffix allowed)."""
        name = name.split(":")[0]
        if self.node(name)["op"] != "Const":
            raise ValueError(name + " is not a constant")
        return self.weights[name]

    def const_input(self, node_name, index):
        return self.const(self.node(node_name)["input"][index])


# --------------------------------------------------------------------------
# numpy interpretation of the TF graph (the ops this graph uses)

def attr_i(node, key, default=0):
    a = node.get("attr", {}).get(key)
    return int(a["i"]) if a and "i" in a else default


def attr_b(node, key, default=False):
    a = node.get("attr", {}).get(key)
    return bool(a["b"]) if a and "b" in a else default


def attr_s(node, key):
    a = node.get("attr", {}).get(key)
    return bytes(a["s"]).decode() if a and "s" in a else None


def attr_list_i(node, key):
    a = node.get("attr", {}).get(key)
    return [int(v) for v in a["list"].get("i", [])] if a else []


def strided_slice(x, begin, end, strides, node):
    if attr_i(node, "ellipsis_mask") or attr_i(node, "new_axis_mask"):
        raise NotImplementedError("StridedSlice with ellipsis/new axis")
    bm, em, sm = attr_i(node, "begin_mask"), attr_i(node, "end_mask"), attr_i(node, "shrink_axis_mask")
    index = []
    for d in range(len(begin)):
        if sm & (1 << d):
            index.append(int(begin[d]))
            continue
        b = None if bm & (1 << d) else int(begin[d])
        e = None if em & (1 << d) else int(end[d])
        index.append(slice(b, e, int(strides[d])))
    return np.asarray(x[tuple(index)])


def reduce_axes(axes):
    return tuple(int(a) for a in np.atleast_1d(axes))


def run_tf_graph(model, feeds, outputs):
    """Evaluates the named outputs for the given placeholder values."""
    values = {}

    def get(ref):
        name, _, port = ref.partition(":")
        port = int(port) if port else 0
        if name not in values:
            values[name] = evaluate(model.node(name))
        v = values[name]
        return v[port] if isinstance(v, list) else v

    def evaluate(n):
        op = n["op"]
        ins = [get(r) for r in n.get("input", []) if not r.startswith("^")]
        if op == "Const":
            return model.weights[n["name"]]
        if op == "Placeholder":
            return feeds[n["name"]]
        if op == "StridedSlice":
            return strided_slice(ins[0], ins[1], ins[2], ins[3], n)
        if op == "Less":
            return np.less(ins[0], ins[1])
        if op == "Greater":
            return np.greater(ins[0], ins[1])
        if op == "LogicalNot":
            return np.logical_not(ins[0])
        if op == "Where":
            return np.argwhere(ins[0]).astype(np.int64)
        if op == "Reshape":
            return ins[0].reshape([int(s) for s in ins[1]])
        if op == "GatherV2":
            return np.take(ins[0], ins[1], axis=int(ins[2]))
        if op == "GatherNd":
            idx = ins[1]
            return ins[0][tuple(idx[..., k] for k in range(idx.shape[-1]))]
        if op == "ScatterNd":
            out = np.zeros([int(s) for s in ins[2]], dtype=ins[1].dtype)
            idx = ins[0]
            np.add.at(out, tuple(idx[..., k] for k in range(idx.shape[-1])), ins[1])
            return out
        if op == "SparseToDense":
            out = np.full([int(s) for s in ins[1]], ins[3], dtype=ins[2].dtype)
            out[tuple(ins[0][:, k] for k in range(ins[0].shape[1]))] = ins[2]
            return out
        if op in ("Max", "Sum", "Mean", "Prod"):
            fn = {"Max": np.max, "Sum": np.sum, "Mean": np.mean, "Prod": np.prod}[op]
            r = fn(ins[0], axis=reduce_axes(ins[1]), keepdims=attr_b(n, "keep_dims"))
            return np.asarray(r, dtype=ins[0].dtype)
        if op in ("Add", "BiasAdd"):
            if op == "BiasAdd" and attr_s(n, "data_format") not in (None, "NHWC"):
                raise NotImplementedError("BiasAdd data format")
            return np.add(ins[0], ins[1])
        if op == "Sub":
            return np.subtract(ins[0], ins[1])
        if op == "Mul":
            return np.multiply(ins[0], ins[1])
        if op == "RealDiv":
            return np.divide(ins[0], ins[1])
        if op == "Maximum":
            return np.maximum(ins[0], ins[1])
        if op == "Square":
            return np.square(ins[0])
        if op == "Rsqrt":
            return (1.0 / np.sqrt(ins[0])).astype(ins[0].dtype)
        if op == "Sin":
            return np.sin(ins[0])
        if op == "Cos":
            return np.cos(ins[0])
        if op == "Tanh":
            return np.tanh(ins[0])
        if op == "Relu":
            return np.maximum(ins[0], 0).astype(ins[0].dtype)
        if op == "Softmax":
            x = ins[0] - np.max(ins[0], axis=-1, keepdims=True)
            e = np.exp(x)
            return e / np.sum(e, axis=-1, keepdims=True)
        if op == "Shape":
            return np.array(ins[0].shape, dtype=TF_DTYPES[attr_type(n, "out_type", 3)])
        if op == "Cast":
            return ins[0].astype(TF_DTYPES[attr_type(n, "DstT", 1)])
        if op == "ConcatV2":
            return np.concatenate(ins[:-1], axis=int(ins[-1]))
        if op == "Pack":
            return np.stack(ins, axis=attr_i(n, "axis"))
        if op == "ExpandDims":
            return np.expand_dims(ins[0], int(ins[1]))
        if op == "Squeeze":
            return np.squeeze(ins[0], axis=tuple(attr_list_i(n, "squeeze_dims")))
        if op == "Transpose":
            return np.transpose(ins[0], [int(p) for p in ins[1]])
        if op == "SplitV":
            sizes = [int(s) for s in ins[1]]
            return np.split(ins[0], np.cumsum(sizes)[:-1], axis=int(ins[2]))
        if op == "Slice":
            b, s = ins[1], ins[2]
            return ins[0][tuple(slice(int(b[k]), None if s[k] == -1 else int(b[k] + s[k])) for k in range(len(b)))]
        if op == "MatMul":
            a = ins[0].T if attr_b(n, "transpose_a") else ins[0]
            b = ins[1].T if attr_b(n, "transpose_b") else ins[1]
            return np.matmul(a, b)
        if op == "BatchMatMul":
            a = np.swapaxes(ins[0], -1, -2) if attr_b(n, "adj_x") else ins[0]
            b = np.swapaxes(ins[1], -1, -2) if attr_b(n, "adj_y") else ins[1]
            return np.matmul(a, b)
        if op == "Conv2D":
            k = ins[1]
            if (k.shape[0], k.shape[1]) != (1, 1) or attr_list_i(n, "strides") != [1, 1, 1, 1] \
                    or attr_s(n, "data_format") != "NHWC":
                raise NotImplementedError("only 1x1 NHWC convolutions")
            return np.matmul(ins[0], k[0, 0])
        if op == "Range":
            return np.arange(int(ins[0]), int(ins[1]), int(ins[2]), dtype=ins[0].dtype)
        raise NotImplementedError("TF op " + op)

    return [get(o) for o in outputs]


def attr_type(node, key, default):
    a = node.get("attr", {}).get(key)
    return int(a["type"]) if a and "type" in a else default


def tf_sentence_vectors(model, rows):
    """Sentence vectors of the original graph, fed the way its runtime feeds it."""
    indices = np.array([[r, c] for r, ids in enumerate(rows) for c in range(len(ids))], dtype=np.int64)
    values = np.array([i for ids in rows for i in ids], dtype=np.int64)
    (out,) = run_tf_graph(model, {"indices": indices.reshape(-1, 2), "values": values}, [OUTPUT_NODE])
    return out


OUTPUT_NODE = "module_apply_default/Encoder_en/hidden_layers/l2_normalize"

# --------------------------------------------------------------------------
# Architecture read from the graph

K = "module_apply_default/Encoder_en/KonaTransformer/"
STACK = K + "Encode/TransformerStack/"


def read_architecture(model):
    """Collects weights and constants for the dense ONNX graph, checking the
    graph is wired the way this converter expects."""
    g = model.node
    arch = {}
    lookup = g(K + "Encode/embedding_lookup")
    arch["embeddings"] = model.const(lookup["input"][0])
    arch["max_len"] = int(model.const_input(K + "ClipToMaxLength/Less", 1))
    arch["pad_value"] = int(model.const_input(K + "Encode/Greater", 1))
    arch["inv_timescales"] = model.const_input(STACK + "Layer_0/AddTimingSignal/TimingSignal/mul_2", 1)
    if g(STACK + "Layer_0/AddTimingSignal/TimingSignal/concat")["input"][:2] != [
            STACK + "Layer_0/AddTimingSignal/TimingSignal/Sin", STACK + "Layer_0/AddTimingSignal/TimingSignal/Cos"]:
        raise ValueError("unexpected timing signal layout")
    # The stack's input is the scattered embeddings plus the scattered
    # (embeddings + timing signal): the embeddings count twice.
    scattered = K + "Encode/Scatter/ScatterNd"
    timed = STACK + "Layer_0/AddTimingSignal/Scatter/ScatterNd"
    if sorted(g(STACK + "Layer_0/add")["input"]) != sorted([scattered, timed]) \
            or g(timed)["input"][1] != STACK + "Layer_0/AddTimingSignal/add" \
            or g(STACK + "Layer_0/AddTimingSignal/add")["input"] != [
                STACK + "Layer_0/AddTimingSignal/Gather/GatherNd", STACK + "Layer_0/AddTimingSignal/TimingSignal/concat"] \
            or g(STACK + "Layer_0/AddTimingSignal/Gather/GatherNd")["input"][0] != scattered:
        raise ValueError("unexpected stack input")

    layer_ids = sorted({int(m.group(1)) for name in model.nodes
                        for m in [re.match(re.escape(STACK) + r"Layer_(\d+)/TransformerLayer/", name)] if m})
    if layer_ids != list(range(len(layer_ids))) or not layer_ids:
        raise ValueError("unexpected layer numbering")
    layers = []
    prev_out = STACK + "Layer_0/add"  # embeddings + timing signal
    for i in layer_ids:
        p = STACK + "Layer_%d/TransformerLayer/" % i
        mha = p + "MultiheadAttention/"
        ln1_in = g(p + "layer_prepostprocess/layer_norm/Mean")["input"][0]
        if ln1_in != prev_out:
            raise ValueError("layer %d does not read the previous layer's output" % i)
        L = {}
        L["ln1"] = layer_norm(model, p + "layer_prepostprocess/layer_norm/")
        L["qkv_w"] = model.const_input(mha + "qkv_transform_single/Conv2D", 1)[0, 0]
        L["qkv_b"] = model.const_input(mha + "qkv_transform_single/BiasAdd", 1)
        L["split"] = [int(s) for s in model.const_input(mha + "split", 1)]
        shape_node = g(mha + "split_heads/split_last_dimension/Reshape/shape")
        L["heads"] = int(model.const(shape_node["input"][2]))
        L["depth"] = int(model.const(shape_node["input"][3]))
        L["q_scale"] = float(model.const_input(mha + "mul", 1))
        L["mask_bias"] = padding_bias(model, mha + "DotProductAttention/BaseDotProductAttention/add")
        L["out_w"] = model.const_input(mha + "output_transform_single/Conv2D", 1)[0, 0]
        L["out_b"] = model.const_input(mha + "output_transform_single/BiasAdd", 1)
        res = g(p + "layer_postprocess/add")["input"]
        if p + "AdjustResidualInput/dense/MatMul" in model.nodes:
            L["res_w"] = model.const_input(p + "AdjustResidualInput/dense/MatMul", 1)
            L["res_b"] = model.const_input(p + "AdjustResidualInput/dense/BiasAdd", 1)
            if g(p + "AdjustResidualInput/Gather/GatherNd")["input"][0] != prev_out:
                raise ValueError("unexpected residual projection input in layer %d" % i)
        elif prev_out not in res:
            raise ValueError("unexpected residual in layer %d" % i)
        L["ln2"] = layer_norm(model, p + "FFN/layer_prepostprocess/layer_norm/")
        L["ff1_w"] = model.const_input(p + "FFN/conv1/Tensordot/MatMul", 1)
        L["ff1_b"] = model.const_input(p + "FFN/conv1/BiasAdd", 1)
        L["ff2_w"] = model.const_input(p + "FFN/conv2/Tensordot/MatMul", 1)
        L["ff2_b"] = model.const_input(p + "FFN/conv2/BiasAdd", 1)
        if g(p + "FFN/conv1/Relu")["op"] != "Relu":
            raise ValueError("unexpected FFN activation")
        if L["split"] != [L["heads"] * L["depth"]] * 3:
            raise ValueError("unexpected attention split in layer %d" % i)
        layers.append(L)
        prev_out = p + "FFN/layer_postprocess/add"
    arch["layers"] = layers
    if g(K + "mul")["input"][0] != prev_out:
        raise ValueError("pooling does not read the last layer")
    tanh_in = g("module_apply_default/Encoder_en/hidden_layers/tanh_layer_0/MatMul")["input"][0]
    if g(tanh_in)["op"] != "RealDiv":
        raise ValueError("unexpected pooling")
    arch["head_w"] = model.const_input("module_apply_default/Encoder_en/hidden_layers/tanh_layer_0/MatMul", 1)
    arch["head_b"] = model.const_input("module_apply_default/Encoder_en/hidden_layers/tanh_layer_0/BiasAdd", 1)
    arch["l2_floor"] = float(model.const_input(
        "module_apply_default/Encoder_en/hidden_layers/l2_normalize/Maximum", 1))
    return arch


def padding_bias(model, add_name):
    """The value the attention scores get at padding keys: the bias input of
    the score addition is (not mask) * value, widened by ExpandDims."""
    n = model.node(model.node(add_name)["input"][1])
    while n["op"] == "ExpandDims":
        n = model.node(n["input"][0])
    if n["op"] != "Mul" or model.node(n["input"][0])["op"] != "Cast":
        raise ValueError("unexpected attention bias")
    return float(model.const(n["input"][1]))


def layer_norm(model, prefix):
    eps = float(model.const_input(prefix + "add", 1))
    scale = model.const_input(prefix + "mul", 0)
    bias = model.const_input(prefix + "add_1", 1)
    return scale, bias, eps


# --------------------------------------------------------------------------
# ONNX graph

class GraphBuilder:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def op(self, op_type, inputs, name, n_out=1, **attrs):
        self.count += 1
        outs = [name] if n_out == 1 else ["%s_%d" % (name, k) for k in range(n_out)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, name=name, **attrs))
        return outs[0] if n_out == 1 else outs


def build_onnx(arch, opset):
    b = GraphBuilder()
    i64 = lambda name, vals: b.const(name, np.array(vals, dtype=np.int64))
    f32 = lambda name, val: b.const(name, np.array(val, dtype=np.float32))

    # Inputs: rows of token ids, right-padded; the encoder reads the first max_len positions.
    in_shape = b.op("Shape", ["input_ids"], "input_shape")
    zero, one = i64("c_zero", [0]), i64("c_one", [1])
    max_len = i64("c_max_len", [arch["max_len"]])
    ids = b.op("Slice", ["input_ids", zero, max_len, one], "ids")
    mask_i = b.op("Slice", ["attention_mask", zero, max_len, one], "mask_in")
    mask_b = b.op("Greater", [mask_i, b.const("c_mask_zero", np.array(0, dtype=np.int64))], "mask_bool")
    mask = b.op("Cast", [mask_b], "mask", to=TensorProto.FLOAT)  # [B, T]

    # Token embeddings plus the sinusoid timing signal of each position.
    emb = b.op("Gather", [b.const("embeddings", arch["embeddings"]), ids], "embedded", axis=0)
    seq_len = b.op("Gather", [b.op("Shape", [ids], "ids_shape"), i64("c_idx1", 1)], "seq_len", axis=0)
    pos = b.op("Range", [i64("c_start", 0), seq_len, i64("c_step", 1)], "positions")
    pos_f = b.op("Cast", [b.op("Unsqueeze", [pos, one], "positions_col")], "positions_f", to=TensorProto.FLOAT)
    scaled = b.op("Mul", [pos_f, b.const("inv_timescales", arch["inv_timescales"])], "scaled_time")
    timing = b.op("Concat", [b.op("Sin", [scaled], "time_sin"), b.op("Cos", [scaled], "time_cos")],
                  "timing_signal", axis=1)
    x = b.op("Add", [emb, b.op("Add", [emb, timing], "timed")], "layer_input")

    # Keys at padding positions get a large negative bias: [B, 1, 1, T].
    not_mask = b.op("Sub", [f32("c_onef", 1.0), mask], "not_mask")

    for i, L in enumerate(arch["layers"]):
        p = "l%d_" % i
        attn_bias = b.op("Unsqueeze", [b.op("Mul", [not_mask, f32(p + "mask_bias", L["mask_bias"])], p + "bias_flat"),
                                       i64(p + "bias_axes", [1, 2])], p + "attn_bias")
        h = norm(b, x, L["ln1"], p + "ln1")
        qkv = b.op("Add", [b.op("MatMul", [h, b.const(p + "qkv_w", L["qkv_w"])], p + "qkv_mm"),
                           b.const(p + "qkv_b", L["qkv_b"])], p + "qkv")
        q, k, v = b.op("Split", [qkv, i64(p + "split", L["split"])], p + "qkv_split", n_out=3, axis=2)
        heads_shape = i64(p + "heads_shape", [0, 0, L["heads"], L["depth"]])
        q = b.op("Transpose", [b.op("Reshape", [q, heads_shape], p + "q_heads")], p + "q_t", perm=[0, 2, 1, 3])
        q = b.op("Mul", [q, f32(p + "q_scale", L["q_scale"])], p + "q_scaled")
        k = b.op("Transpose", [b.op("Reshape", [k, heads_shape], p + "k_heads")], p + "k_t", perm=[0, 2, 3, 1])
        v = b.op("Transpose", [b.op("Reshape", [v, heads_shape], p + "v_heads")], p + "v_t", perm=[0, 2, 1, 3])
        scores = b.op("Add", [b.op("MatMul", [q, k], p + "scores_raw"), attn_bias], p + "scores")
        weights = b.op("Softmax", [scores], p + "attn_weights", axis=-1)
        ctx = b.op("Transpose", [b.op("MatMul", [weights, v], p + "ctx_heads")], p + "ctx_t", perm=[0, 2, 1, 3])
        ctx = b.op("Reshape", [ctx, i64(p + "combine_shape", [0, 0, L["heads"] * L["depth"]])], p + "ctx")
        attn = b.op("Add", [b.op("MatMul", [ctx, b.const(p + "out_w", L["out_w"])], p + "out_mm"),
                            b.const(p + "out_b", L["out_b"])], p + "attn_out")
        if "res_w" in L:
            res = b.op("Add", [b.op("MatMul", [x, b.const(p + "res_w", L["res_w"])], p + "res_mm"),
                               b.const(p + "res_b", L["res_b"])], p + "residual")
        else:
            res = x
        x = b.op("Add", [attn, res], p + "attn_sum")
        h = norm(b, x, L["ln2"], p + "ln2")
        f = b.op("Relu", [b.op("Add", [b.op("MatMul", [h, b.const(p + "ff1_w", L["ff1_w"])], p + "ff1_mm"),
                                       b.const(p + "ff1_b", L["ff1_b"])], p + "ff1")], p + "ff1_relu")
        f = b.op("Add", [b.op("MatMul", [f, b.const(p + "ff2_w", L["ff2_w"])], p + "ff2_mm"),
                         b.const(p + "ff2_b", L["ff2_b"])], p + "ff2")
        x = b.op("Add", [f, x], p + "output")

    # Mean over the real tokens, dense tanh layer, unit length.
    mask3 = b.op("Unsqueeze", [mask, i64("c_axis2", [2])], "mask3")
    summed = b.op("ReduceSum", [b.op("Mul", [x, mask3], "masked"), one], "summed", keepdims=0)
    count = b.op("Max", [b.op("ReduceSum", [mask, one], "count_raw", keepdims=1), f32("c_count_floor", 1.0)], "count")
    pooled = b.op("Div", [summed, count], "pooled")
    hidden = b.op("Tanh", [b.op("Add", [b.op("MatMul", [pooled, b.const("head_w", arch["head_w"])], "head_mm"),
                                        b.const("head_b", arch["head_b"])], "head")], "head_tanh")
    sq = b.op("ReduceSum", [b.op("Mul", [hidden, hidden], "sq"), one], "sq_sum", keepdims=1)
    inv_norm = b.op("Reciprocal", [b.op("Sqrt", [b.op("Max", [sq, f32("c_l2_floor", arch["l2_floor"])],
                                                      "sq_floor")], "norm")], "inv_norm")
    sentence = b.op("Mul", [hidden, inv_norm], "sentence_embedding")

    dim = arch["head_w"].shape[1]
    out_shape = b.op("Concat", [in_shape, i64("c_dim", [dim])], "out_shape", axis=0)
    b.op("Expand", [b.op("Unsqueeze", [sentence, one], "sentence_col"), out_shape], "last_hidden_state")

    int_in = lambda n: helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
    graph = helper.make_graph(
        b.nodes, "use_lite_encoder",
        [int_in("input_ids"), int_in("attention_mask")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", dim]),
         helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, ["batch", dim])],
        b.inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                          producer_name="mnemora-convert-use", producer_version="1")
    m.ir_version = 8
    m.doc_string = ("Universal Sentence Encoder lite (Apache-2.0), converted from its TF.js graph. "
                    "last_hidden_state holds the unit sentence vector at every position.")
    onnx.checker.check_model(m)
    return m


def norm(b, x, ln, name):
    scale, bias, eps = ln
    return b.op("LayerNormalization", [x, b.const(name + "_scale", scale), b.const(name + "_bias", bias)],
                name, axis=-1, epsilon=eps)


# --------------------------------------------------------------------------
# Tokenizer description

RESERVED = 6  # <unk>-like, <s>, </s> and three extra ids that text never produces
UNK_ID = 0


def build_tokenizer(vocab):
    """Hugging Face tokenizers layout of the SentencePiece vocabulary.

    The source tokenizer never matches the reserved pieces, and for a piece
    listed more than once it uses the last entry.  Both are expressed in the
    file itself: such entries get a space in front, and no space survives the
    Metaspace step, so they keep their ids but can never match."""
    pieces = []
    last = {}
    for i, (piece, _) in enumerate(vocab):
        last[piece] = i
    for i, (piece, score) in enumerate(vocab):
        # A few scores are missing in the source; its tokenizer adds them as 0.
        score = 0.0 if score is None else float(score)
        if i < RESERVED or last[piece] != i:
            piece = " " + piece
        pieces.append([piece, score])
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [],
        "normalizer": {"type": "NFKC"},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                          "prepend_scheme": "always", "split": False},
        "post_processor": None,
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                    "prepend_scheme": "always", "split": False},
        "model": {"type": "Unigram", "unk_id": UNK_ID, "vocab": pieces, "byte_fallback": False},
    }


class UnigramTokenizer:
    """What tokenizer.json describes: NFKC, '▁' in front (of non-empty text) and for every space,
    best-scoring segmentation, uncovered characters as one merged unknown."""

    def __init__(self, desc):
        self.ids = {}
        self.scores = {}
        for i, (piece, score) in enumerate(desc["model"]["vocab"]):
            self.ids[piece] = i
            self.scores[piece] = score
        self.unk = desc["model"]["unk_id"]
        self.max_len = max(len(p) for p in self.ids)
        self.unk_score = min(self.scores.values()) - 10.0

    def encode(self, text):
        s = unicodedata.normalize("NFKC", text)
        if not s:
            return []
        s = "\u2581" + s.replace(" ", "\u2581")
        n = len(s)
        best = [-math.inf] * (n + 1)
        back = [None] * (n + 1)
        best[0] = 0.0
        for i in range(n):
            if best[i] == -math.inf:
                continue
            single = False
            for j in range(i + 1, min(n, i + self.max_len) + 1):
                piece = s[i:j]
                if piece in self.ids:
                    single |= j == i + 1
                    sc = best[i] + self.scores[piece]
                    if sc > best[j]:
                        best[j], back[j] = sc, (i, self.ids[piece])
            if not single and best[i] + self.unk_score > best[i + 1]:
                best[i + 1], back[i + 1] = best[i] + self.unk_score, (i, self.unk)
        out = []
        j = n
        while j > 0:
            i, tid = back[j]
            out.append(tid)
            j = i
        out.reverse()
        merged = []
        for t in out:
            if not (t == self.unk and merged and merged[-1] == self.unk):
                merged.append(t)
        return merged


# --------------------------------------------------------------------------
# Checks

SELF_CHECK_TEXTS = [
    "Where did I put the keys to the storage room?",
    "The build server moved to /srv/ci on port 8080.",
    "Remember: the customer prefers e-mail over phone calls.",
    "short",
    "Ünïcödé ｆｕｌｌｗｉｄｔｈ text — with a dash… and 😀 emoji",
    " ".join(["long"] * 140),  # longer than the encoder reads
]


def cosine(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def dense_reference(arch, rows):
    """The ONNX graph's computation in numpy, on right-padded rows."""
    T = min(max(len(r) for r in rows), arch["max_len"])
    ids = np.zeros((len(rows), T), dtype=np.int64)
    mask = np.zeros((len(rows), T), dtype=np.float32)
    for r, row in enumerate(rows):
        row = row[:T]
        ids[r, :len(row)] = row
        mask[r, :len(row)] = 1
    x = arch["embeddings"][ids]
    scaled = np.arange(T, dtype=np.float32)[:, None] * arch["inv_timescales"]
    x = x + (x + np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1))
    for L in arch["layers"]:
        def ln(v, p):
            mu = v.mean(-1, keepdims=True)
            var = ((v - mu) ** 2).mean(-1, keepdims=True)
            return (v - mu) / np.sqrt(var + p[2]) * p[0] + p[1]
        h = ln(x, L["ln1"])
        qkv = h @ L["qkv_w"] + L["qkv_b"]
        B, H, D = len(rows), L["heads"], L["depth"]
        q, k, v = [t.reshape(B, T, H, D).transpose(0, 2, 1, 3) for t in np.split(qkv, 3, axis=-1)]
        s = (q * L["q_scale"]) @ k.transpose(0, 1, 3, 2) + ((1 - mask) * L["mask_bias"])[:, None, None, :]
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        ctx = (s @ v).transpose(0, 2, 1, 3).reshape(B, T, H * D)
        res = x @ L["res_w"] + L["res_b"] if "res_w" in L else x
        x = ctx @ L["out_w"] + L["out_b"] + res
        f = np.maximum(ln(x, L["ln2"]) @ L["ff1_w"] + L["ff1_b"], 0) @ L["ff2_w"] + L["ff2_b"]
        x = x + f
    pooled = (x * mask[:, :, None]).sum(1) / np.maximum(mask.sum(1, keepdims=True), 1)
    hidden = np.tanh(pooled @ arch["head_w"] + arch["head_b"])
    return hidden / np.sqrt(np.maximum((hidden ** 2).sum(1, keepdims=True), arch["l2_floor"]))


def self_check(model, arch, tok, say):
    """The dense computation the ONNX graph performs must agree with the
    original graph, alone and in a padded batch."""
    rows = [tok.encode(t) for t in SELF_CHECK_TEXTS]
    expected = tf_sentence_vectors(model, rows)
    batch = dense_reference(arch, rows)
    worst = 1.0
    for r, row in enumerate(rows):
        single = dense_reference(arch, [row])[0]
        worst = min(worst, cosine(expected[r], batch[r]), cosine(expected[r], single))
    say("self-check: dense form vs original graph on %d sentences, min cosine %.10f" % (len(rows), worst))
    if worst < 0.99999:
        raise SystemExit("convert_use: dense form disagrees with the original graph")
    return rows, expected


def check_reference(model, tok, path, say):
    """Compares our tokenizer and the original graph with a file of expected
    ids and unit vectors: [{"text", "ids", "vector"}, ...]."""
    with open(path, encoding="utf-8") as f:
        cases = json.load(f)
    bad_ids = [c["text"] for c in cases if tok.encode(c["text"]) != c["ids"]]
    vectors = tf_sentence_vectors(model, [c["ids"] for c in cases])
    worst = min(cosine(v, c["vector"]) for v, c in zip(vectors, cases))
    say("reference: %d sentences, ids %s, min cosine %.10f" %
        (len(cases), "all equal" if not bad_ids else "differ for %r" % bad_ids, worst))
    return not bad_ids and worst >= 0.9999, cases, vectors


def write_cases(path, rows, vectors):
    """One line per case: the id count, the ids, then the expected vector."""
    with open(path, "w", encoding="utf-8") as f:
        for row, vec in zip(rows, vectors):
            f.write(" ".join([str(len(row))] + [str(i) for i in row] + ["%.9g" % v for v in vec]) + "\n")


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src", help="the package's dist/ folder")
    ap.add_argument("out", help="folder for model_quantized.onnx, tokenizer.json, check_cases.txt")
    ap.add_argument("--reference", help="optional JSON file of texts, expected ids and vectors")
    ap.add_argument("--opset", type=int, default=17)
    args = ap.parse_args()
    say = lambda msg: print("[model] " + msg, flush=True)
    t0 = time.time()

    model = TfjsModel(args.src)
    with open(os.path.join(args.src, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    arch = read_architecture(model)
    if len(vocab) > arch["embeddings"].shape[0]:
        raise SystemExit("convert_use: vocabulary larger than the embedding table")
    say("read %d graph nodes, %d weights, %d pieces; %d layers, %d-dim output" %
        (len(model.nodes), len(model.weights), len(vocab), len(arch["layers"]), arch["head_w"].shape[1]))

    tok_desc = build_tokenizer(vocab)
    tok = UnigramTokenizer(tok_desc)
    rows, expected = self_check(model, arch, tok, say)
    ok = True
    if args.reference:
        ok, cases, vectors = check_reference(model, tok, args.reference, say)
        rows = rows + [c["ids"] for c in cases]
        expected = np.concatenate([expected, np.array([c["vector"] for c in cases], dtype=np.float32)])

    os.makedirs(args.out, exist_ok=True)
    onnx_model = build_onnx(arch, args.opset)
    with open(os.path.join(args.out, "model_quantized.onnx"), "wb") as f:
        f.write(onnx_model.SerializeToString())
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8", newline="\n") as f:
        json.dump(tok_desc, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    write_cases(os.path.join(args.out, "check_cases.txt"), rows, expected)
    say("wrote model_quantized.onnx (%d nodes, opset %d) and tokenizer.json in %.1f s" %
        (len(onnx_model.graph.node), args.opset, time.time() - t0))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
