#!/usr/bin/env python3
"""Reads sifta's --json output from standard input with Python's json module
and writes every object back, one per line, as that parser understood it.

    json_lines.py [--mask-time]

Strict on the way in: each line is one JSON object ended by a newline, in
well-formed UTF-8, without a raw U+2028 or U+2029, without a key twice, and
without NaN or Infinity. Each packet object is checked against itself: the
two times name the same instant, the payload is text exactly when its bytes
are valid UTF-8 (else base64), it holds max(payload_length, 0) bytes, and
the match spans lie in order inside it. The objects are written back with
json.dumps (keys in their order, no blanks), so that a test compares them
whole. --mask-time replaces both times, once checked, by "masked" (a live
capture's times are the clock's).

Exit status 0; 1 with the reason on standard error when a check fails.
"""

import base64
import datetime
import json
import re
import sys

TIME = re.compile(r"^(-?)(\d+)\.(\d{6}|\d{9})$")


class Failure(Exception):
    pass


def no_duplicate_keys(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise Failure(f"a key appears twice: {keys}")
    return dict(pairs)


def reject_constant(name):
    raise Failure(f"{name} is not JSON")


def check_time(obj):
    match = TIME.match(obj.get("time", ""))
    if not match:
        raise Failure(f"time is not SECONDS.FRACTION: {obj.get('time')!r}")
    sign, seconds, fraction = match.groups()
    scale = 10 ** len(fraction)
    ticks = int(seconds) * scale + int(fraction)
    if sign:
        ticks = -ticks
    whole, rest = divmod(ticks, scale)
    moment = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=whole)
    iso = moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{rest:0{len(fraction)}d}Z"
    if obj.get("time_iso") != iso:
        raise Failure(f"time_iso {obj.get('time_iso')!r} is not time {obj['time']!r} ({iso})")


def payload_bytes(payload):
    if not isinstance(payload, dict) or len(payload) != 1:
        raise Failure(f"payload is not one of text and base64: {payload!r}")
    if "text" in payload:
        return payload["text"].encode("utf-8"), True
    if "base64" in payload:
        data = base64.b64decode(payload["base64"], validate=True)
        if base64.b64encode(data).decode("ascii") != payload["base64"]:
            raise Failure(f"base64 is not in its canonical form: {payload['base64']!r}")
        return data, False
    raise Failure(f"payload is not one of text and base64: {payload!r}")


def check_packet(obj):
    check_time(obj)
    data, as_text = payload_bytes(obj["payload"])
    try:
        data.decode("utf-8")
        valid = True
    except UnicodeDecodeError:
        valid = False
    if as_text != valid:
        raise Failure(f"payload is {'text' if as_text else 'base64'} but its bytes are "
                      f"{'' if valid else 'not '}valid UTF-8")
    if len(data) != max(obj["payload_length"], 0):
        raise Failure(f"payload holds {len(data)} bytes, payload_length is {obj['payload_length']}")
    # One pattern's matches do not overlap; a pattern set's carry the id of
    # their pattern, each pattern's in order, all of them by start and id.
    ends = {}
    previous = (0, 0)
    for span in obj["matches"]:
        keys = list(span)
        pattern = span.get("pattern", 0)
        if keys not in (["start", "end"], ["start", "end", "pattern"]) or \
                (keys[-1] == "pattern" and (type(pattern) is not int or pattern < 1)) or \
                not ends.get(pattern, 0) <= span["start"] <= span["end"] <= len(data) or \
                (span["start"], pattern) < previous:
            raise Failure(f"match {span!r} is not in order inside the payload")
        ends[pattern] = span["end"]
        previous = (span["start"], pattern)


def main():
    mask_time = "--mask-time" in sys.argv[1:]
    data = sys.stdin.buffer.read()
    if data and not data.endswith(b"\n"):
        raise Failure("the output does not end with a newline")
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            text = raw.decode("utf-8")
            if "\u2028" in text or "\u2029" in text:
                raise Failure("a raw U+2028 or U+2029")
            obj = json.loads(text, object_pairs_hook=no_duplicate_keys,
                             parse_constant=reject_constant)
            if not isinstance(obj, dict):
                raise Failure("not an object")
            if obj.get("type") == "packet":
                check_packet(obj)
                if mask_time:
                    obj["time"] = obj["time_iso"] = "masked"
        except (Failure, ValueError, KeyError, TypeError) as error:
            sys.stderr.write(f"line {number}: {error}: {raw[:200]!r}\n")
            return 1
        sys.stdout.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
