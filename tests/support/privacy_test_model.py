#!/usr/bin/python3
"""Writes a small privacy model for the tests: the graph, its external weights and its tokenizer.

usage: privacy_test_model.py OUT_FOLDER SPEC_JSON

The graph looks each input id up in an int8 table of [vocabulary, labels] rows, dequantised with a
scale of 1/16, so the "logits" of a token are its row divided by 16 ([1, L, labels]). The other two
inputs are declared and unused. The tokenizer is a WordLevel vocabulary split on white space.

SPEC_JSON: {"labels": 21, "vocabulary": 40003, "end_id": 2,
            "tokens": [{"text": "alice@example.com", "label": 1, "level": 80}, ...]}
Every id's row is 0 except `level` at its `label`; specials and fillers are label 0 at level 100.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SCALE = 1.0 / 16.0
FILLER_LEVEL = 100


def main():
    out, recipe_path = sys.argv[1], sys.argv[2]
    with open(recipe_path, encoding="utf-8") as f:
        recipe = json.load(f)
    labels = int(recipe["labels"])
    vocabulary = int(recipe["vocabulary"])
    end_id = int(recipe["end_id"])
    if end_id not in (1, 2):
        raise SystemExit("end_id must be 1 or 2")
    pad_id = 3 - end_id
    specials = {"<s>": 0, "</s>": end_id, "<pad>": pad_id, "<unk>": 3}

    vocab = dict(specials)
    table = np.zeros((vocabulary, labels), dtype=np.int8)
    for token_id in specials.values():
        table[token_id, 0] = FILLER_LEVEL
    next_id = 4
    for token in recipe["tokens"]:
        text, label, level = token["text"], int(token["label"]), int(token["level"])
        if text in vocab or not text or any(c.isspace() for c in text):
            raise SystemExit(f"token {text!r} is repeated, empty or has white space")
        if not 0 <= label < labels or not -128 <= level <= 127:
            raise SystemExit(f"token {text!r}: label or level out of range")
        vocab[text] = next_id
        table[next_id, label] = level
        next_id += 1
    if next_id > vocabulary:
        raise SystemExit("more tokens than the vocabulary holds")
    for token_id in range(next_id, vocabulary):
        vocab[f"filler{token_id}"] = token_id
        table[token_id, 0] = FILLER_LEVEL

    weights = numpy_helper.from_array(table, name="label_table")
    scale = numpy_helper.from_array(np.array(SCALE, dtype=np.float32), name="label_scale")
    zero = numpy_helper.from_array(np.array(0, dtype=np.int8), name="label_zero")
    nodes = [
        helper.make_node("DequantizeLinear", ["label_table", "label_scale", "label_zero"], ["label_rows"]),
        helper.make_node("Gather", ["label_rows", "input_ids"], ["logits"], axis=0),
    ]
    inputs = [helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
              for name in ("input_ids", "attention_mask", "token_type_ids")]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "sequence", labels])]
    graph = helper.make_graph(nodes, "privacy_test_model", inputs, outputs, [weights, scale, zero])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save_model(model, os.path.join(out, "model_int8.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="model_int8.onnx_data", size_threshold=1024)

    added = [{"id": token_id, "content": text, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for text, token_id in sorted(specials.items(), key=lambda item: item[1])]
    tokenizer = {
        "version": "1.0",
        # Both are ignored by the worker's reader: a text of any length is encoded whole.
        "truncation": {"direction": "Right", "max_length": 8, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": {"Fixed": 8}, "direction": "Right", "pad_to_multiple_of": None,
                    "pad_id": pad_id, "pad_type_id": 0, "pad_token": "<pad>"},
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "post_processor": None,
        "decoder": None,
        "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
