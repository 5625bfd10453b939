#!/usr/bin/env python3
"""A pattern set against one sifta run per pattern.

    pattern_set_differential.py SIFTA GEN_CAPTURE CORPUS_FOLDER

For random pattern sets (literals taken from the payloads, classes,
alternations, anchors, back-references, word edges, patterns that match the
empty string; with -i, -w or -E over the whole set; of 1 to 1,000 patterns)
it runs `sifta --json --regexp=... --regexp=...` over a generated capture and
the public corpus, and one run per pattern with the pattern alone, and
requires that the set shows exactly the packets that some pattern alone shows,
and that every packet's matches, with their pattern ids, are each pattern's
own matches, ordered by start and then id. The generated capture is made by
GEN_CAPTURE (bench/gen_capture.cpp); the corpus part is skipped when the
folder is absent.

Exits 0 when every set agrees, 1 with the first difference otherwise.
"""

import json
import os
import random
import subprocess
import sys
import tempfile

SEED = 20270101


def run_json(sifta, inputs, arguments):
    command = [sifta, "--json", "-j", "1"]
    for path in inputs:
        command += ["-I", path]
    command += arguments
    done = subprocess.run(command, capture_output=True, env={**os.environ, "LC_ALL": "C"},
                          timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {command[:8]}... {done.stderr[:400]!r}")
    packets = {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        if record["type"] == "packet":
            key = (record.get("input", inputs[0]), record["frame"])
            packets[key] = record["matches"]
    return packets


def payload_words(sifta, inputs):
    """Words seen in the payloads, for literals that match."""
    packets = subprocess.run([sifta, "--json", "-j", "1", "-n", "3000"] +
                             [a for path in inputs for a in ("-I", path)],
                             capture_output=True, text=True, errors="replace").stdout
    words = set()
    for line in packets.splitlines():
        record = json.loads(line)
        if record["type"] != "packet" or "text" not in record["payload"]:
            continue
        for word in record["payload"]["text"].split():
            word = "".join(c for c in word if c.isalnum() or c in "-_/:")
            if 3 <= len(word) <= 20:
                words.add(word)
    return sorted(words)


def make_pattern(rng, words):
    word = rng.choice(words) if words else "GET"
    cut = word[:rng.randint(2, max(2, len(word)))]
    shape = rng.randrange(12)
    if shape < 4:
        return cut
    if shape == 4:
        return f"{cut[:1]}[a-z0-9]{cut[2:]}"
    if shape == 5:
        return f"{cut}|{rng.choice(words)[:4] if words else 'POST'}"
    if shape == 6:
        return f"^{cut}"
    if shape == 7:
        return f"{cut}$"
    if shape == 8:
        return f"({cut[:2]})\\1" if rng.random() < 0.5 else "(.)\\1\\1"
    if shape == 9:
        return f"\\<{cut}"
    if shape == 10:
        return f"{cut[:1]}x*" if rng.random() < 0.5 else "[0-9]+\\.[0-9]+"
    return f"{cut[:2]}.{cut[3:5]}"


def merged(single_runs, key):
    spans = []
    for pattern_id, packets in enumerate(single_runs, start=1):
        for span in packets.get(key, []):
            spans.append((span["start"], pattern_id, span["end"]))
    spans.sort(key=lambda s: (s[0], s[1]))
    return [{"start": s, "end": e, "pattern": p} for s, p, e in spans]


def compare(sifta, inputs, patterns, options, label):
    arguments = list(options) + [f"--regexp={p}" for p in patterns]
    together = run_json(sifta, inputs, arguments)
    alone = [run_json(sifta, inputs, list(options) + ["--", p]) for p in patterns]
    union = set()
    for packets in alone:
        union.update(packets)
    if set(together) != union:
        extra = sorted(set(together) - union)[:3]
        missing = sorted(union - set(together))[:3]
        raise SystemExit(f"{label}: {options} {patterns[:5]}...: the set shows {len(together)} "
                         f"packets, the patterns alone {len(union)}; only the set: {extra}; "
                         f"only alone: {missing}")
    for key, matches in together.items():
        if matches != merged(alone, key):
            raise SystemExit(f"{label}: {options} {patterns[:5]}...: packet {key}: the set's "
                             f"matches {matches[:6]} are not the patterns' own "
                             f"{merged(alone, key)[:6]}")
    return len(together)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.split("\n\n")[1])
    sifta, gen_capture, corpus = sys.argv[1:]
    rng = random.Random(SEED)
    with tempfile.TemporaryDirectory() as work:
        generated = os.path.join(work, "generated.pcap")
        subprocess.run([gen_capture, "--size", "2", generated], check=True,
                       stdout=subprocess.DEVNULL)
        inputs_sets = [("generated capture", [generated])]
        if os.path.isdir(corpus):
            files = sorted(os.path.join(corpus, name) for name in os.listdir(corpus)
                           if name.endswith((".pcap", ".pcapng", ".cap")))
            # The files sifta reads to their end (not those of a link type it
            # does not read, or cut short).
            readable = [f for f in files
                        if subprocess.run([sifta, "-q", "-c", "-I", f], capture_output=True,
                                          timeout=60).returncode == 0]
            inputs_sets.append(("public corpus", rng.sample(readable, min(80, len(readable)))))
        else:
            print(f"public corpus not found at {corpus}: that part is skipped")
        checked = 0
        for label, inputs in inputs_sets:
            words = payload_words(sifta, inputs)
            plans = [(1, []), (3, ["-i"]), (5, ["-w"]), (8, []), (12, ["-E"]), (30, ["-i"]),
                     (60, [])]
            if label == "generated capture":
                plans.append((1000, []))
            for size, options in plans:
                patterns = [make_pattern(rng, words) for _ in range(size)]
                if size == 1000:
                    # The patterns alone take one run each: compare on a
                    # tenth of them, with the whole set's ids kept.
                    shown = compare_sampled(sifta, inputs, patterns, options, label, rng)
                else:
                    shown = compare(sifta, inputs, patterns, options, label)
                checked += 1
                print(f"{label}: {size} patterns {options}: {shown} packets agree")
        print(f"{checked} sets agree")


def compare_sampled(sifta, inputs, patterns, options, label, rng):
    """A large set: every packet and span of a sample of its patterns."""
    together = run_json(sifta, inputs, list(options) + [f"--regexp={p}" for p in patterns])
    sample = sorted(rng.sample(range(len(patterns)), 60))
    for index in sample:
        alone = run_json(sifta, inputs, list(options) + ["--", patterns[index]])
        pattern_id = index + 1
        for key, matches in alone.items():
            if key not in together:
                raise SystemExit(f"{label}: pattern {pattern_id} {patterns[index]!r} alone "
                                 f"shows {key}, the set does not")
            own = [{"start": m["start"], "end": m["end"]} for m in together[key]
                   if m["pattern"] == pattern_id]
            if own != matches:
                raise SystemExit(f"{label}: pattern {pattern_id} {patterns[index]!r}, packet "
                                 f"{key}: in the set {own[:6]}, alone {matches[:6]}")
        for key, matches in together.items():
            if any(m["pattern"] == pattern_id for m in matches) and key not in alone:
                raise SystemExit(f"{label}: pattern {pattern_id} {patterns[index]!r} matches "
                                 f"{key} in the set but not alone")
    return len(together)


if __name__ == "__main__":
    main()
