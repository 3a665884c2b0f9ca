#!/usr/bin/env python3
"""Flags coroutines in the public headers that take a reference or a view.

A `Task<...>` starts lazily, after the caller's temporaries are gone, so a public coroutine takes its
arguments by value. The check reads every header under the given folders, finds each declaration or
definition whose return type is `Task<...>` (declarations over several lines included) and reports the
ones with a `const T&`, `std::string_view` or `std::span` parameter, unless the allow-list names them:
reviewed internal coroutines that only their own caller awaits while the argument is alive.

Usage: check_coroutine_params.py ALLOW_LIST ROOT [ROOT...]
Run from the source root. Allow-list lines: `path/from/the/source/root.hpp function_name`; `#` starts a comment.
"""

import os
import re
import sys

REFERENCE = re.compile(r"\bconst\b[^,]*?(?<!&)&(?!&)|\bstring_view\b|\bspan\s*<")
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*::)*operator\s*\(\s*\)|(?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)\s*\(")


def strip_comments(text):
    # Keeps the line structure so that line numbers stay right.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def closing(text, start, open_char, close_char):
    depth = 1
    i = start
    while depth and i < len(text):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
        i += 1
    return i


def split_parameters(params):
    parts, depth, current = [], 0, ""
    for ch in params:
        if ch in "<([{":
            depth += 1
        elif ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current)
    return [" ".join(p.split()) for p in parts]


def coroutines(text):
    """Yields (line, name, offending parameters) for every Task-returning function in `text`."""
    for match in re.finditer(r"\bTask\s*<", text):
        after_type = closing(text, match.end(), "<", ">")
        name = NAME.match(text, after_type)
        if not name:
            continue  # a parameter, a variable or a function type such as std::function<Task<T>(...)>
        end = closing(text, name.end(), "(", ")")
        bad = [p for p in split_parameters(text[name.end():end - 1]) if REFERENCE.search(p)]
        if bad:
            line = text.count("\n", 0, match.start()) + 1
            yield line, re.sub(r"\s+", "", name.group(1).split("::")[-1]), bad


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    allowed = set()
    with open(argv[1], encoding="utf-8") as f:
        for raw in f:
            entry = raw.split("#", 1)[0].split()
            if entry:
                allowed.add((entry[0], entry[1]))
    seen, failures = set(), []
    for root in argv[2:]:
        for folder, _, files in os.walk(root):
            for file in sorted(files):
                if not file.endswith((".hpp", ".h")):
                    continue
                path = os.path.join(folder, file)
                relative = os.path.relpath(path).replace(os.sep, "/")
                with open(path, encoding="utf-8") as f:
                    text = strip_comments(f.read())
                for line, name, bad in coroutines(text):
                    seen.add((relative, name))
                    if (relative, name) not in allowed:
                        failures.append(f"{path}:{line}: coroutine `{name}` takes {'; '.join(bad)}")
    for entry in sorted(allowed - seen):
        failures.append(f"{argv[1]}: `{entry[0]} {entry[1]}` matches no coroutine any more; remove it")
    for failure in failures:
        print(failure)
    if failures:
        print("A coroutine starts after the caller's temporaries are gone: take these arguments by value "
              "(or copy them before the first suspension).", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
