#!/usr/bin/env python3
"""Checks that the docs name what the code has.

Usage: check-docs.py PROJECT_ROOT

Fails (status 1), printing each missing name, when
  - a configuration key that src/config/config.cc reads has no heading of its
    own under "## Configuration keys" in docs/operations.md (a level-3 heading
    naming it in backticks; one heading may name several keys);
  - a metric family that src/agent/metrics.cc registers is not named in the
    first column of the table under "## Metrics" in docs/operations.md;
  - a directory of src/ is not named (as src/NAME) in the "## Layout" section
    of README.md.

The keys are read from the decoder's chain of Fields(ev, "<prefix>", k)
.Field("<name>", ...) ... .Done() calls, nested through .Struct("<name>", ...),
so a key added the same way is found, however deep. The families are the
string literals given to .Name(...) and every literal of the form
compute_<name>; the name is taken as the code spells it, which is also the name
a scrape shows (prometheus-cpp adds no _total to a counter: ours carry it in
their name, and the guide lists them so). Finding no key or no family at all is
a failure too, so that a change the parsing misses cannot pass unnoticed.
"""

import os
import re
import sys


def code_tokens(text):
    """Returns text with comments blanked out, string literals kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            body = text[i + m.end():end - len(m.group(1)) - 2]
            out.append('"' + body.replace("\\", "\\\\").replace('"', '\\"') + '"')
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            # A ' after a digit or a name is a digit separator (3'600'000) or
            # ends a prefix we do not use; anything else opens a literal.
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


STRING = r'"((?:[^"\\]|\\.)*)"'


def unquote(s):
    return re.sub(r"\\(.)", r"\1", s)


def call_arguments(code, start):
    """The top-level arguments of the call whose "(" is at start, as written."""
    args, depth, begin, i = [], 0, start + 1, start
    while i < len(code):
        c = code[i]
        if c == '"':
            m = re.compile(STRING).match(code, i)
            i = m.end() if m else i + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[begin:i].strip())
                return args
        elif c == "," and depth == 1:
            args.append(code[begin:i].strip())
            begin = i + 1
        i += 1
    return args


def config_keys(root):
    """The dotted keys the configuration decoder reads, in the order it reads them.

    A key is the names of the .Struct calls it is nested in and its own
    .Field name, joined by dots. Each Fields chain names its prefix (used in
    error messages) as its second argument; when that is a string literal it
    is taken as written, otherwise the prefix comes from the .Struct the chain
    is nested in.
    """
    path = os.path.join(root, "src", "config", "config.cc")
    code = code_tokens(open(path, encoding="utf-8").read())
    event = re.compile(
        r"\bFields\s*(?=\()"                                      # a chain opens
        r"|\.\s*Struct\s*\(\s*" + STRING +                         # 1: a section
        r"|\.\s*Field\s*(?:<[^<>()]*>)?\s*\(\s*" + STRING +        # 2: a key
        r"|\.\s*Done\s*\(\s*\)"                                   # a chain ends
    )
    keys = []
    prefixes = []   # one per open Fields chain
    pending = []    # section names whose Fields chain has not opened yet
    for m in event.finditer(code):
        text = m.group(0)
        if text.startswith("Fields"):
            outer = prefixes[-1] if prefixes else ""
            nested = outer + pending.pop() + "." if pending else outer
            args = call_arguments(code, m.end())
            literal = re.fullmatch(STRING, args[1]) if len(args) == 3 else None
            prefixes.append(unquote(literal.group(1)) if literal else nested)
        elif m.group(1) is not None:
            pending.append(unquote(m.group(1)))
        elif m.group(2) is not None:
            if not prefixes:
                continue
            key = prefixes[-1] + unquote(m.group(2))
            if key not in keys:
                keys.append(key)
        elif prefixes:
            prefixes.pop()
    return keys


def metric_families(root):
    """The metric families metrics.cc registers, as a scrape names them."""
    path = os.path.join(root, "src", "agent", "metrics.cc")
    code = code_tokens(open(path, encoding="utf-8").read())
    names = []
    named = re.compile(r"\.\s*Name\s*\(\s*" + STRING + r"\s*\)")
    for m in named.finditer(code):
        names.append(unquote(m.group(1)))
    for m in re.finditer(STRING, code):
        value = unquote(m.group(1))
        if re.fullmatch(r"compute_[a-z0-9_]*[a-z0-9]", value):
            names.append(value)
    families = []
    for name in names:
        if name not in families:
            families.append(name)
    return families


def section(text, title, level=2):
    """The lines under the heading of that title and level, up to the next of that level or above."""
    lines = text.splitlines()
    start = None
    fence = False
    for i, line in enumerate(lines):
        if line.startswith("```"):
            fence = not fence
            continue
        if fence:
            continue
        m = re.match(r"(#+)\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        if start is None:
            if len(m.group(1)) == level and m.group(2).strip().lower() == title.lower():
                start = i + 1
        elif len(m.group(1)) <= level:
            return lines[start:i]
    return None if start is None else lines[start:]


def backticked(text):
    return re.findall(r"`([^`]+)`", text)


def documented_keys(lines):
    keys = set()
    fence = False
    for line in lines:
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"###\s", line):
            keys.update(b.strip() for b in backticked(line))
    return keys


def documented_families(lines):
    families = set()
    for line in lines:
        if not line.lstrip().startswith("|"):
            continue
        cells = line.strip().strip("|").split("|")
        for name in backticked(cells[0]):
            families.add(name.split("{", 1)[0].strip())
    return families


def src_directories(root):
    src = os.path.join(root, "src")
    return sorted(d for d in os.listdir(src)
                  if os.path.isdir(os.path.join(src, d)) and not d.startswith("."))


def main(argv):
    if len(argv) != 2:
        print("usage: check-docs.py PROJECT_ROOT", file=sys.stderr)
        return 2
    root = argv[1]
    guide_path = os.path.join(root, "docs", "operations.md")
    readme_path = os.path.join(root, "README.md")
    guide = open(guide_path, encoding="utf-8").read()
    readme = open(readme_path, encoding="utf-8").read()
    failures = []

    def found(names, where):
        if not names:
            failures.append(f"{where}: nothing found (has the code changed its form?)")
        return names

    def lines_of(text, doc, title):
        lines = section(text, title)
        if lines is None:
            failures.append(f"{doc}: no section \"## {title}\"")
        return lines or []

    keys = found(config_keys(root), "src/config/config.cc: configuration keys")
    have = documented_keys(lines_of(guide, "docs/operations.md", "Configuration keys"))
    for key in keys:
        if key not in have:
            failures.append(f"docs/operations.md: configuration key {key} has no heading "
                            "under \"## Configuration keys\"")

    families = found(metric_families(root), "src/agent/metrics.cc: metric families")
    have = documented_families(lines_of(guide, "docs/operations.md", "Metrics"))
    for family in families:
        if family in have:
            continue
        hint = ""
        for other in (family + "_total", family.removesuffix("_total")):
            if other != family and other in have:
                hint = f" (the guide has {other}, a scrape shows {family})"
        failures.append(f"docs/operations.md: metric family {family} is not in the "
                        f"\"## Metrics\" table{hint}")

    dirs = found(src_directories(root), "src/: directories")
    named = set(re.findall(r"\bsrc/([A-Za-z0-9_.-]+)",
                           "\n".join(lines_of(readme, "README.md", "Layout"))))
    for d in dirs:
        if d not in named:
            failures.append(f"README.md: directory src/{d} is not in the \"## Layout\" section")

    for f in failures:
        print(f"FAIL {f}")
    print(f"{'FAIL' if failures else 'ok'}: {len(keys)} configuration keys, {len(families)} metric "
          f"families, {len(dirs)} source directories checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
