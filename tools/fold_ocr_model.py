#!/usr/bin/python3
"""Writes a text detector or recogniser model as the program ships it: the packaged model with its
elementwise chains folded into fewer, cheaper operations, computing the same function.

The packaged models were converted from another framework, which spelt every activation and every
learnable scalar scale and shift as separate tensor operations: about half of the recogniser's time
went to these passes over the feature maps and to the layout changes around them. Four rewrites,
each exact in real arithmetic (the weights are computed in double precision and rounded once):

1. x * clip(x + 3, 0, 6) / 6 (four operations) becomes x * HardSigmoid(x) with alpha 1/6 and
   beta 1/2 (two).
2. A convolution followed by a scalar multiply and a scalar add takes them into its weights and
   bias: s * (W * x + b) + t = (s W) * x + (s b + t).
3. A scalar multiply and add whose result feeds only 1x1 convolutions without padding is taken into
   those convolutions: W * (s x + t) + b = (s W) * x + (b + t * sum(W)). With padding the border
   would see zeros instead of t, so those are left alone.
4. A scalar multiply and add left on a feature map becomes a 1x1 convolution of one input channel
   per output channel (weight s, bias t): the same arithmetic in one pass instead of two, and in the
   blocked layout ONNX Runtime keeps its convolutions in, which scalar elementwise operations force
   it to leave and re-enter around each of them.

Usage: fold_ocr_model.py SOURCE DEST
The output is the same bytes for the same input and library versions; the program checks it
against its built-in digest when it loads it.
"""
import collections
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


class Graph:
    def __init__(self, model):
        self.g = model.graph
        # Nodes are known by name: the library's node objects are views whose identity is not kept.
        seen = set()
        for i, n in enumerate(self.g.node):
            if not n.name or n.name in seen:
                n.name = f'folded_node_{i}'
            seen.add(n.name)
        self.values = {}
        for n in self.g.node:
            if n.op_type == 'Constant':
                self.values[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
        for i in self.g.initializer:
            self.values[i.name] = numpy_helper.to_array(i)
        self.removed = set()
        self.added = []
        self.replacements = {}
        self.index()

    def index(self):
        self.users = collections.defaultdict(list)
        self.producer = {}
        for n in self.g.node:
            if n.name in self.removed:
                continue
            for o in n.output:
                self.producer[o] = n
            for i in n.input:
                self.users[i].append(n)

    def only_user(self, name):
        users = self.users[name]
        return users[0] if len(users) == 1 else None

    def scalar(self, name):
        v = self.values.get(name)
        return float(v.reshape(-1)[0]) if v is not None and v.size == 1 else None

    def scalar_operand(self, node, op):
        """(tensor input, scalar) of a binary `op` node with exactly one scalar constant input."""
        if node is None or node.op_type != op or len(node.input) != 2:
            return None
        a, b = node.input
        if self.scalar(a) is not None and b not in self.values:
            return b, self.scalar(a)
        if self.scalar(b) is not None and a not in self.values:
            return a, self.scalar(b)
        return None

    def constant(self, name, array):
        array = np.asarray(array, dtype=np.float32)
        self.added.append(helper.make_node('Constant', [], [name], value=numpy_helper.from_array(array, name)))
        self.values[name] = array
        return name

    def clip_bounds(self, clip):
        # Attributes up to opset 10, optional inputs from 11 on.
        if len(clip.input) == 1:
            return attribute(clip, 'min'), attribute(clip, 'max')
        if len(clip.input) == 3:
            return self.scalar(clip.input[1]), self.scalar(clip.input[2])
        return None

    def conv_weights(self, conv):
        w = self.values[conv.input[1]].astype(np.float64)
        b = self.values[conv.input[2]].astype(np.float64) if len(conv.input) > 2 else np.zeros(w.shape[0])
        return w, b

    def commit(self):
        """Puts a pass's new, replaced and removed nodes into the graph, constants first."""
        nodes = list(self.added)
        for n in self.g.node:
            if n.name in self.replacements:
                nodes.extend(self.replacements[n.name])
            elif n.name not in self.removed:
                nodes.append(n)
        del self.g.node[:]
        self.g.node.extend(nodes)
        self.added, self.replacements, self.removed = [], {}, set()
        self.index()

    def write(self):
        self.commit()
        # Constants the folds left without a user (the weights they replaced) go too.
        used = {i for n in self.g.node for i in n.input} | {o.name for o in self.g.output}
        nodes = [n for n in self.g.node if n.op_type != 'Constant' or n.output[0] in used]
        for i in [i for i in self.g.initializer if i.name not in used]:
            self.g.initializer.remove(i)
        del self.g.node[:]
        self.g.node.extend(nodes)


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def hard_swish_to_hard_sigmoid(graph):
    count = 0
    for clip in list(graph.g.node):
        if clip.op_type != 'Clip' or graph.clip_bounds(clip) != (0.0, 6.0):
            continue
        add = graph.producer.get(clip.input[0])
        shifted = graph.scalar_operand(add, 'Add')
        if shifted is None or shifted[1] != 3.0 or graph.only_user(add.output[0]) is not clip:
            continue
        x = shifted[0]
        mul = graph.only_user(clip.output[0])
        if mul is None or mul.op_type != 'Mul' or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = graph.only_user(mul.output[0])
        scaled = graph.scalar_operand(div, 'Div')
        if scaled is None or scaled[1] != 6.0 or div.input[0] != mul.output[0]:
            continue
        gate = div.output[0] + '_gate'
        graph.replacements[div.name] = [
            helper.make_node('HardSigmoid', [x], [gate], name=div.name + '_gate', alpha=1.0 / 6.0, beta=0.5),
            helper.make_node('Mul', [x, gate], [div.output[0]], name=div.name + '_swish'),
        ]
        graph.removed.update({add.name, clip.name, mul.name})
        count += 1
    graph.commit()
    return count


def affine_from(graph, mul):
    """A scalar multiply followed alone by a scalar add: (add, source, s, t), or None."""
    scaled = graph.scalar_operand(mul, 'Mul')
    if scaled is None:
        return None
    add = graph.only_user(mul.output[0])
    shifted = graph.scalar_operand(add, 'Add')
    if shifted is None or shifted[0] != mul.output[0]:
        return None
    return add, scaled[0], scaled[1], shifted[1]


def scalar_affines(graph):
    """Every scalar multiply and add still in the graph: (mul, add, source, s, t)."""
    for mul in list(graph.g.node):
        if mul.op_type == 'Mul' and mul.name not in graph.removed:
            affine = affine_from(graph, mul)
            if affine is not None:
                yield (mul, *affine)


def affine_after(graph, name):
    """The scalar multiply and add that alone follow `name`: (mul, add, s, t), or None."""
    mul = graph.only_user(name)
    affine = affine_from(graph, mul) if mul is not None else None
    if affine is None or affine[1] != name:
        return None
    return mul, affine[0], affine[2], affine[3]


def fold_affine_into_producing_convs(graph):
    count = 0
    for conv in list(graph.g.node):
        if conv.op_type != 'Conv' or conv.name in graph.removed:
            continue
        affine = affine_after(graph, conv.output[0])
        if affine is None:
            continue
        mul, add, s, t = affine
        w, b = graph.conv_weights(conv)
        x = conv.input[0]
        weights = graph.constant(conv.name + '_folded_w', w * s)
        bias = graph.constant(conv.name + '_folded_b', b * s + t)
        del conv.input[:]
        conv.input.extend([x, weights, bias])
        conv.output[0] = add.output[0]
        graph.removed.update({mul.name, add.name})
        count += 1
    graph.commit()
    return count


def plain_pointwise_conv(graph, conv, source):
    if conv.op_type != 'Conv' or conv.input[0] != source or len(conv.input) < 2:
        return False
    w = graph.values.get(conv.input[1])
    if w is None or tuple(w.shape[2:]) != (1, 1) or attribute(conv, 'group', 1) != 1:
        return False
    return not any(attribute(conv, 'pads', [])) and attribute(conv, 'auto_pad', b'NOTSET') in (b'NOTSET', b'VALID')


def fold_affine_into_consuming_convs(graph):
    count = 0
    for mul, add, source, s, t in scalar_affines(graph):
        convs = graph.users[add.output[0]]
        if not convs or add.output[0] in {o.name for o in graph.g.output}:
            continue
        if not all(plain_pointwise_conv(graph, c, add.output[0]) for c in convs):
            continue
        for conv in convs:
            w, b = graph.conv_weights(conv)
            weights = graph.constant(conv.name + '_input_folded_w', w * s)
            bias = graph.constant(conv.name + '_input_folded_b', b + t * w.sum(axis=(1, 2, 3)))
            del conv.input[:]
            conv.input.extend([source, weights, bias])
        graph.removed.update({mul.name, add.name})
        count += 1
    graph.commit()
    return count


def channels_of(graph, name):
    """The channel count of a feature map made by a convolution, directly or through its activation."""
    node = graph.producer.get(name)
    if node is None:
        return None
    if node.op_type == 'Conv' and node.input[1] in graph.values:
        return graph.values[node.input[1]].shape[0]
    if node.op_type == 'HardSigmoid' or (node.op_type == 'Mul' and not any(i in graph.values for i in node.input)):
        return channels_of(graph, node.input[0])
    return None


def affine_to_channelwise_convs(graph):
    count = 0
    for mul, add, source, s, t in scalar_affines(graph):
        channels = channels_of(graph, source)
        if channels is None:
            continue
        weights = graph.constant(add.name + '_channelwise_w', np.full((channels, 1, 1, 1), s))
        bias = graph.constant(add.name + '_channelwise_b', np.full((channels,), t))
        graph.replacements[add.name] = [helper.make_node('Conv', [source, weights, bias], [add.output[0]],
                                                         name=add.name + '_channelwise', group=int(channels),
                                                         kernel_shape=[1, 1])]
        graph.removed.add(mul.name)
        count += 1
    graph.commit()
    return count


def main(argv):
    if len(argv) != 3:
        print('usage: fold_ocr_model.py SOURCE DEST', file=sys.stderr)
        return 2
    model = onnx.load(argv[1])
    graph = Graph(model)
    counts = (hard_swish_to_hard_sigmoid(graph), fold_affine_into_producing_convs(graph),
              fold_affine_into_consuming_convs(graph), affine_to_channelwise_convs(graph))
    if not all(counts):
        print(f'{argv[1]}: not a model of the expected form (rewrites found: {counts})', file=sys.stderr)
        return 1
    graph.write()
    onnx.checker.check_model(model)
    onnx.save(model, argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
