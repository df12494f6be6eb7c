#!/usr/bin/python3
"""Writes a Parakeet model folder (nemo128.onnx, encoder-model.int8.onnx, decoder_joint-model.int8.onnx,
vocab.txt) whose transcript is the same sentence for any recording of at least one frame (400 samples): the
decoder-joint scores depend only on the token emitted last, and each token leads to the next word of the
sentence until the last, after which only the blank wins. The application loads and runs it as it runs a
downloaded model, so a dictation's text is known in advance.

Uses Debian's python3-onnx and python3-numpy, and the graphs of tests/fixtures/make_onnx_models.py.
"""
import argparse
import os
import shutil
import sys

import numpy as np
from onnx import helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import make_onnx_models as onnx_models  # noqa: E402

SENTENCE = ["\u2581the", "\u2581cat", "\u2581sat", "\u2581on", "\u2581a", "\u2581mat"]
VOCAB = SENTENCE + ["\u2581spare"]
BLANK = len(VOCAB)
# The extra duration scores after the vocabulary are low, so a decoder that looked at them would still pick
# the sentence's tokens.
SCORES = BLANK + 1 + onnx_models.DURATIONS


def successor_table():
    # Row t: the scores after token t (the blank's row starts the sentence). Each row has one clear winner.
    table = np.full((BLANK + 1, 1, SCORES), -10.0, dtype=np.float32)
    table[BLANK, 0, 0] = 10.0
    for i in range(len(SENTENCE)):
        table[i, 0, i + 1 if i + 1 < len(SENTENCE) else BLANK] = 10.0
    table[VOCAB.index("\u2581spare"), 0, BLANK] = 10.0
    return table


def fixed_decoder_joint():
    nodes = [
        helper.make_node("Reshape", ["targets", "one_shape"], ["target"]),
        helper.make_node("Gather", ["table", "target"], ["row"], axis=0),
        # The frame takes part with weight zero, so the graph reads every input it declares.
        helper.make_node("Reshape", ["encoder_outputs", "one_shape"], ["frame"]),
        helper.make_node("Mul", ["frame", "zero"], ["nothing"]),
        helper.make_node("Add", ["row", "nothing"], ["summed"]),
        helper.make_node("Reshape", ["summed", "out_shape"], ["outputs"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits = [
        onnx_models.const("one_shape", np.array([1], dtype=np.int64)),
        onnx_models.const("out_shape", np.array([1, 1, 1, SCORES], dtype=np.int64)),
        onnx_models.const("table", successor_table()),
        onnx_models.const("zero", np.array([0.0], dtype=np.float32)),
    ]
    return onnx_models.decoder_joint_graph(nodes, inits, 1, SCORES)


def write_vocab(folder):
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, token in enumerate(VOCAB):
            f.write("%s %d\n" % (token, i))
        f.write("<blk> %d\n" % BLANK)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    args = parser.parse_args()
    # Built beside the target and moved in whole: the folder's presence means the model is complete.
    scratch = args.out_dir + ".partial"
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    onnx_models.save(onnx_models.scripted_nemo128(), os.path.join(scratch, "nemo128.onnx"))
    onnx_models.save(onnx_models.scripted_encoder(), os.path.join(scratch, "encoder-model.int8.onnx"))
    onnx_models.save(fixed_decoder_joint(), os.path.join(scratch, "decoder_joint-model.int8.onnx"))
    write_vocab(scratch)
    os.replace(scratch, args.out_dir)


if __name__ == "__main__":
    main()
