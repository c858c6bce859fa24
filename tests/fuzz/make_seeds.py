#!/usr/bin/env python3
"""Writes the seed corpus of the flat-call fuzz targets: a few host sessions spelled in the
byte language of flat_calls.cpp (and, for the adapter target, of the fake plugin configuration
in adapter_target.cpp). Run it again after changing either: python3 make_seeds.py"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Positions in flat_calls.cpp's table of weighted operations.
LOOKUP, INSTANTIATE, INSTANTIATE_OTHER, CLEANUP, INITIALISE = 0, 2, 5, 6, 8
RESET, GET_PARAMETER, SET_PARAMETER, GET_PROGRAM, SELECT_PROGRAM = 11, 12, 13, 15, 16
SIZES, OUTPUT_COUNT, OUTPUT_RECORD, RELEASE_RECORD, PROCESS = 17, 18, 19, 21, 22
REMAINING, RELEASE_SET, VERIFY, NOT_LIVE = 28, 30, 31, 32

# Positions in the harness's tables of values.
RATE = {48000: 0, 44100: 1, 0: 2, -44100: 3, "nan": 4, "inf": 5, 8000: 10}
CHANNELS = {1: 0, 2: 1, 0: 2, 3: 3, 10: 4, 11: 5, 4: 7}
STEP = {512: 0, 256: 1, 1024: 2, 0: 3, 1: 4, 64: 5, 4096: 6}
BLOCK = {512: 0, 1024: 1, 2048: 2, 0: 3, 1: 4, 2: 5, 3: 6, 64: 7, 100: 8, 4096: 9}
FLOAT = {0.0: 0, 1.0: 1, -1.0: 2, 0.5: 3, "nan": 6}


class Calls:
    def __init__(self):
        self.data = bytearray()

    def op(self, code, *args):
        self.data.append(code)
        self.data.extend(args)
        return self

    def lookup(self, index, version=0):
        # version: position in the version table (0 is the current version).
        return self.op(LOOKUP, version, index)

    def instantiate(self, descriptor, rate=48000):
        return self.op(INSTANTIATE, descriptor, RATE[rate])

    def initialise(self, instance, channels=1, step=512, block=512):
        return self.op(INITIALISE, instance, CHANNELS[channels], STEP[step], BLOCK[block])

    def process(self, instance, fill=b"\x04\x2a\x00\x00\x00", time=b"\x00"):
        # Default: a noise block (mode 4, seed 42) at the running timestamp.
        return self.op(PROCESS, instance, *fill, *time)

    def process_at(self, instance, sec, nsec):
        return self.process(instance, b"\x01", b"\x03" + struct.pack("<ii", sec, nsec))

    def remaining(self, instance):
        return self.op(REMAINING, instance)

    def outputs(self, instance):
        return self.op(OUTPUT_COUNT, instance)

    def set_parameter(self, instance, index, value):
        return self.op(SET_PARAMETER, instance, index, FLOAT[value])

    def cleanup(self, instance):
        return self.op(CLEANUP, instance)


def host_run(descriptor, channels, block, blocks, rate=48000):
    c = Calls().lookup(descriptor).instantiate(0, rate).initialise(0, channels, block, block)
    c.outputs(0)
    for _ in range(blocks):
        c.process(0)
    return c.remaining(0).cleanup(0)


def testplugin_seeds():
    seeds = {}
    seeds["time-domain-run"] = host_run(0, 1, 512, 40)
    seeds["frequency-domain-run"] = host_run(1, 2, 1024, 30, rate=44100)
    two = Calls().lookup(0).lookup(1).instantiate(0).instantiate(1, 8000)
    two.initialise(0, 2, 256, 512).initialise(1, 3, 1024, 2048)
    for i in range(12):
        two.process(i % 2)
        if i == 4:
            two.set_parameter(0, 0, 0.0).op(OUTPUT_RECORD, 1, 3, 1)
        if i == 8:
            two.set_parameter(0, 0, 1.0).op(VERIFY)
    two.remaining(0).op(RELEASE_SET, 0).cleanup(0).op(GET_PARAMETER, 0, 0).remaining(0)
    two.op(RELEASE_RECORD, 0).cleanup(0)
    seeds["two-instances"] = two
    odd = Calls().lookup(0).instantiate(0, "nan").process(0).process(0)
    odd.initialise(0, 11, 0, 3).initialise(0, 10, 1, 1).op(SIZES, 0).op(GET_PROGRAM, 0)
    odd.process_at(0, 2147483647, 999999999).process_at(0, -2147483648, -999999999)
    odd.process_at(0, 1, -1500000000).op(RESET, 0).remaining(0).remaining(0)
    odd.instantiate(0, 0).op(INSTANTIATE_OTHER, 0, 0).op(NOT_LIVE, 0, 0, 5).op(NOT_LIVE, 0, 1, 7)
    odd.op(SELECT_PROGRAM, 1, 0).initialise(1, 4, 4096, 4096).process(1).cleanup(0).cleanup(0)
    odd.lookup(2).lookup(0, version=2)
    seeds["edges"] = odd
    return seeds


def fake(flags=0x00, parameters=(), programs=(), min_channels=1, more_channels=2,
         outputs=(), sets=(), remaining=b"\x00", throwing=0):
    """One fake plugin's configuration; parameters, outputs and sets are ready bytes; throwing
    has a bit for each call that throws every third time (adapter_target.cpp's Call)."""
    b = bytearray([flags]) + struct.pack("<i", 7)
    b.append(len(parameters))
    for p in parameters:
        b += p
    b.append(len(programs))
    b.extend(programs)
    b += bytes([min_channels, more_channels, 1, 1])
    b.append(len(outputs))
    for o in outputs:
        b += o
    b.append(len(sets))
    for s in sets:
        b += s
    b += remaining
    b += struct.pack("<H", throwing)
    return bytes(b)


def fake_output(flags=0x04, bins=1, names=1, sample_type=0):
    # flags: bit 2 fixed bin count, bit 5 duration; bins: position in (0, 1, 2, 3, 10).
    return bytes([flags, bins, names, 0, 1, 0, sample_type, 0])


def feature(flags=0x01, values=(1.5,), label=3):
    b = bytearray([flags, 1, 1, 0, 0])  # timestamp (1 s, 0.5 s), duration (0, 0)
    b.append(len(values))
    for v in values:
        b += struct.pack("<f", v)
    b.append(label)
    return bytes(b)


def feature_set(entries):
    # entries: (position in the index table, [feature bytes...])
    b = bytearray([len(entries)])
    for index, features in entries:
        b += bytes([index, len(features)])
        for f in features:
            b += f
    return bytes(b)


def adapter_seeds():
    seeds = {}
    param = bytes([2, 0, 1, 1, 1, 2])  # quantized, two value names
    outputs = (fake_output(), fake_output(0x24, 4, 3, 2), fake_output(0x00, 0, 0, 1))
    sets = (feature_set([(0, [feature()]), (1, [feature(0x03, (1, 2, 3)), feature(0x00, ())])]),
            feature_set([]),
            feature_set([(7, [feature()]), (3, [feature()])]),
            feature_set([(0, [feature(label=0)] * 5), (2, [])]),
            feature_set([(0, [feature(label=4)] * 2)]))
    config = fake(0x00, (param,), (0, 1, 3), 1, 2, outputs, sets,
                  feature_set([(1, [feature(0x02)])]))
    run = Calls().lookup(0).instantiate(0).initialise(0, 1, 512, 512).outputs(0)
    for _ in range(6):
        run.process(0)
    run.remaining(0).op(GET_PROGRAM, 0).op(SELECT_PROGRAM, 0, 3).op(GET_PROGRAM, 0)
    run.cleanup(0)
    seeds["scripted-run"] = config + fake(0x0f) + run.data
    # Outputs that follow parameter 0, and a plugin whose outputs refuse.
    follow = fake(0x20, (param,), (), 0, 3, outputs[:1], sets)
    refusing = fake(0x70, (param,), (), 1, 1, outputs, sets)
    run = Calls().lookup(0).lookup(1).instantiate(0).instantiate(1)
    run.set_parameter(0, 0, 1.0).process(0).outputs(0).set_parameter(1, 0, 1.0).process(1)
    run.set_parameter(1, 0, 0.0).process(1).op(VERIFY).set_parameter(0, 0, 0.0).process(0)
    run.initialise(0, 0, 512, 512).initialise(1, 3, 1, 1).op(SIZES, 0).op(RESET, 1)
    run.cleanup(1).cleanup(0)
    seeds["changing-outputs"] = follow + refusing + run.data
    # Every call of the plugin throws now and then.
    throwing = fake(0x00, (param,), (0, 1), 1, 2, outputs, sets, throwing=0x0fff)
    run = Calls().lookup(0).instantiate(0)
    for _ in range(3):
        run.initialise(0).op(RESET, 0).op(GET_PARAMETER, 0, 0).set_parameter(0, 0, 1.0)
        run.op(GET_PROGRAM, 0).op(SELECT_PROGRAM, 0, 1).op(SIZES, 0)
        run.process(0).process(0).remaining(0)
    run.cleanup(0)
    seeds["throwing-plugin"] = throwing + fake(0x0e) + run.data
    return seeds


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        data = data.data if isinstance(data, Calls) else data
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    write(os.path.join(HERE, "corpus", "testplugin"), testplugin_seeds())
    write(os.path.join(HERE, "corpus", "adapter"), adapter_seeds())
