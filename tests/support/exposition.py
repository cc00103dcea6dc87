"""Reading the text exposition format, and writing numbers the way the exporter does."""

import decimal
import math
import re

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def format_value(value):
    """The shortest round-trip decimal; exponent form below 1e-4 and from 1e6 on."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    if value == 0:
        return "0"
    sign, digit_tuple, exp = decimal.Decimal(repr(value)).normalize().as_tuple()
    digits = "".join(map(str, digit_tuple))
    leading = len(digits) - 1 + exp  # decimal exponent of the first digit
    prefix = "-" if sign else ""
    if leading < -4 or leading >= 6:
        mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return "%s%se%s%02d" % (prefix, mantissa, "-" if leading < 0 else "+", abs(leading))
    if exp >= 0:
        return prefix + digits + "0" * exp
    point = len(digits) + exp
    if point > 0:
        return prefix + digits[:point] + "." + digits[point:]
    return prefix + "0." + "0" * -point + digits


def parse(text):
    """Families in order of appearance: {name: {"help", "type", "samples": [(labels, value)]}}."""
    families = {}
    order = []
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            families.setdefault(name, {"samples": []})["help"] = help_text
            order.append(name)
        elif line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            families.setdefault(name, {"samples": []})["type"] = kind
        elif line:
            match = SAMPLE.match(line)
            if not match:
                raise AssertionError("not a sample line: %r" % line)
            name, labels, value = match.groups()
            pairs = LABEL.findall(labels or "")
            families.setdefault(name, {"samples": []})["samples"].append((pairs, value, line))
    return order, families
