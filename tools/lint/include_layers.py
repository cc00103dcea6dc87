#!/usr/bin/env python3
"""Fails when an include runs against the layers or closes a cycle.

src/ is built in layers, each folder one library that uses only the folders below it:
    commands -> service -> collect -> session -> panorama -> lib/
with src/main.cpp on top. lib/ never includes src/, and its folders are layered too, in the
order of the module map (docs/design.md), each using only those below it:
    metrics -> https -> xml -> webconfig -> targets -> http -> yamlfile -> dotenv -> log -> base
Across src/ and lib/ no folder includes, through any chain, a folder that includes it back,
and no file does either.

Usage: include_layers.py [REPO_ROOT]. Prints each problem; exit status 1 when there is any.
"""
import pathlib
import re
import sys

SRC_LAYERS = ["panorama", "session", "collect", "service", "commands"]
LIB_LAYERS = ["base", "log", "dotenv", "yamlfile", "http", "targets", "webconfig", "xml", "https",
              "metrics"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def component(path, root):
    """'src/<folder>', 'src' for main.cpp, or 'lib/<component>'."""
    parts = path.relative_to(root).parts
    if parts[0] == "src" and len(parts) > 2:
        return "src/" + parts[1]
    if parts[0] == "src":
        return "src"
    return "lib/" + parts[1]


def resolve(include, root):
    """The file an include names: src/ and lib/ are the include roots."""
    for base in ("src", "lib"):
        candidate = root / base / include
        if candidate.is_file():
            return candidate
    return None


def rank(name):
    """The layer of a folder, higher up the higher the number; None for a folder no list
    names. Every lib/ layer lies below every src/ layer."""
    if name == "src":
        return len(SRC_LAYERS)
    layers, offset = (SRC_LAYERS, 0) if name.startswith("src/") else (LIB_LAYERS, -len(LIB_LAYERS))
    folder = name.split("/", 1)[1]
    return layers.index(folder) + offset if folder in layers else None


def find_cycle(graph):
    """One cycle of the graph as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                return stack[stack.index(target):] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(arguments):
    root = pathlib.Path(arguments[0] if arguments else ".").resolve()
    sources = [p for base in ("src", "lib") for p in (root / base).rglob("*")
               if p.suffix in (".cpp", ".hpp") and "testing" not in p.parts]
    problems = []
    files = {}
    components = {}
    for path in sources:
        if path.stem.endswith("_test"):
            continue
        own = component(path, root)
        if rank(own) is None:
            problems.append(f"{path.relative_to(root)}: its folder {own} has no layer: add it to "
                            "the lists of tools/lint/include_layers.py and the module map")
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = resolve(include, root)
            if target is None:
                continue
            other = component(target, root)
            where = path.relative_to(root)
            if rank(other) is not None and rank(other) > rank(own):
                problems.append(f"{where}: includes {include}, a layer above its own ({own})")
            files.setdefault(path, set()).add(target)
            if other != own:
                components.setdefault(own, set()).add(other)
    for graph, what in ((components, "folders"), (files, "files")):
        cycle = find_cycle(graph)
        if cycle:
            names = [str(n.relative_to(root)) if isinstance(n, pathlib.Path) else n for n in cycle]
            problems.append(f"a cycle of {what}: " + " -> ".join(names))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
