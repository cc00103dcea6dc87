#!/usr/bin/env python3
"""Fails on a lambda with captures that stands inside an awaited expression.

g++ 12 destroys such a lambda temporary twice when the co_await expression ends (see
tools/lint/co_await_lambda_repro.cpp): a capture with a destructor is then freed twice, and a
capture by reference is one edit away from it. The lambda must be named in a local before the
co_await. A lambda without captures ([]) has nothing to destroy and passes.

Usage: co_await_lambdas.py [FILE_OR_DIR...]   (default: src lib tools fuzz bench)
Prints file:line for each violation; exit status 1 when there is any.
"""
import pathlib
import re
import sys

SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
# After these, a "[" opens a lambda rather than a subscript.
EXPRESSION_START = set("(,=!&|?:{;+-*/<>%^~") | {"co_await", "return", "co_return", "co_yield"}


def strip_comments_and_literals(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    pattern = re.compile(
        r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
        re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def matching(text, i, open_char, close_char):
    """The index just past the bracket that closes the one at text[i]."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_char:
            depth += 1
        elif text[j] == close_char:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(text)


def previous_token(text, i):
    j = i - 1
    while j >= 0 and text[j].isspace():
        j -= 1
    if j < 0:
        return ";"
    if text[j].isalnum() or text[j] == "_":
        k = j
        while k >= 0 and (text[k].isalnum() or text[k] == "_"):
            k -= 1
        return text[k + 1:j + 1]
    return text[j]


def awaited_expression_end(text, start):
    """The end of the expression that a co_await at `start` awaits: the statement's end, or
    the bracket that closes one opened before the co_await."""
    depth = 0
    for j in range(start, len(text)):
        c = text[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return j
            depth -= 1
        elif c == ";" and depth == 0:
            return j
    return len(text)


def violations(text):
    code = strip_comments_and_literals(text)
    found = []
    for await_match in re.finditer(r"\bco_await\b", code):
        end = awaited_expression_end(code, await_match.end())
        i = await_match.end()
        while i < end:
            if code[i] == "[" and previous_token(code, i) in EXPRESSION_START:
                close = matching(code, i, "[", "]")
                captures = code[i + 1:close - 1].strip()
                after = code[close:close + 40].lstrip()
                is_lambda = after[:1] in ("(", "{", "<") or after.startswith(("mutable", "->"))
                if is_lambda and captures:
                    found.append(code.count("\n", 0, i) + 1)
                i = close
                continue
            i += 1
    return sorted(set(found))


def files(arguments):
    for argument in arguments:
        path = pathlib.Path(argument)
        if path.is_dir():
            yield from sorted(p for p in path.rglob("*") if p.suffix in SUFFIXES)
        elif path.suffix in SUFFIXES:
            yield path


def main(arguments):
    roots = arguments or ["src", "lib", "tools", "fuzz", "bench"]
    failed = False
    for path in files(roots):
        if path.name == "co_await_lambda_repro.cpp":
            continue
        for line in violations(path.read_text(encoding="utf-8", errors="replace")):
            print(f"{path}:{line}: a lambda with captures inside a co_await expression: "
                  "name it in a local first (g++ 12 destroys it twice)")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
