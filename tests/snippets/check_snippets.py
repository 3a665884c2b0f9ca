#!/usr/bin/env python3
"""Checks what users copy from the documentation.

  check_snippets.py compile SOURCE_DIR CXX [FLAG...]
      Compiles every ```cpp block of README.md and the example comments of the public headers listed
      in HEADER_EXAMPLES with CXX -Wall -Wextra -Wpedantic -Werror and the given flags.
  check_snippets.py defaults SOURCE_DIR
      Fails when a field of an options record of the public headers (a struct whose name ends in
      Options, Settings, Config, Args, Params or Kwargs) has no default member initializer: leaving one
      out of a designated initializer then warns under -Wextra.
"""
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys
import tempfile

WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
# Statements that only show a value (`r == "user";  // true`) are compiled as written.
STATEMENT_WARNINGS = ["-Wno-unused-value", "-Wno-unused-comparison", "-Wno-unused-result", "-Wno-unused-variable"]

# Example comments of the public headers: the header, the text of the example's first line, the
# program around it (@EXAMPLE@ is the whole example, @PART0@, @PART1@, ... its blank-line-separated
# parts) and whether it holds statements that only show a value.
HEADER_EXAMPLES = [
    ("include/qorv_zavodizod/component/lm_component.hpp", "class Answerer", """
#include <utility>
#include "qorv_zavodizod/component/lm_component.hpp"
using namespace qorv_zavodizod::component;
@EXAMPLE@
int main() { return 0; }
""", False),
    ("include/qorv_zavodizod/request_processor/uses_lm_mixin.hpp", "class Summarizer", """
#include <utility>
#include "qorv_core/component.hpp"
#include "qorv_zavodizod/request_processor/uses_lm_mixin.hpp"
using namespace qorv_zavodizod::request_processor;
void example(PromptBuilderPtr builder, LMInvokerPtr invoker) {
@EXAMPLE@
}
int main() { return 0; }
""", False),
    ("core/include/qorv_core/str_enum.hpp", "QORV_STR_ENUM(MessageRole", """
#include "qorv_core/str_enum.hpp"
@PART0@
void example() {
@PART1@
}
int main() { return 0; }
""", True),
    ("include/qorv_zavodizod/utils/record.hpp", "RecordReader r(", """
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/utils/record.hpp"
using namespace qorv_zavodizod::utils;
void example(const AnyMap& data, qorv_zavodizod::schema::TruncationConfig& out) {
@EXAMPLE@
}
int main() { return 0; }
""", False),
]

OPTIONS_RECORD = re.compile(r"^(\s*)struct (\w*(?:Options|Settings|Config|Args|Params|Kwargs))\b[^;]*\{\s*$")


def header_example(text, first_line):
    """The code of the comment block that starts at `first_line`, split at its blank comment lines."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("//") and first_line in line)
    parts, part = [], []
    for line in lines[start:]:
        if not line.startswith("//"):
            break
        code = line[2:]
        if not code.strip():
            parts.append(part)
            part = []
            continue
        if not code.startswith("   "):
            break
        part.append(code[3:])
    parts.append(part)
    return [p for p in parts if p]


def readme_blocks(text):
    return re.findall(r"^```cpp\n(.*?)^```", text, re.S | re.M)


def compile_all(source_dir, cxx, flags):
    source_dir = pathlib.Path(source_dir)
    units = []
    for i, block in enumerate(readme_blocks((source_dir / "README.md").read_text())):
        units.append((f"README.md, C++ block {i + 1}", block, []))
    for header, first_line, program, statements in HEADER_EXAMPLES:
        parts = header_example((source_dir / header).read_text(), first_line)
        code = program.replace("@EXAMPLE@", "\n".join(line for part in parts for line in part))
        for n, part in enumerate(parts):
            code = code.replace(f"@PART{n}@", "\n".join(part))
        units.append((f"{header}, the example from {first_line!r}", code, STATEMENT_WARNINGS if statements else []))
    if len(units) < 1 + len(HEADER_EXAMPLES):
        print("README.md has no C++ block", file=sys.stderr)
        return 1
    includes = [f"-I{source_dir / d}" for d in ("include", "core/include", "examples")]

    def run(unit):
        name, code, extra = unit
        with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
            f.write(code)
        try:
            result = subprocess.run([cxx, "-std=c++20", "-fsyntax-only", *WARNINGS, *extra, *includes, *flags, f.name],
                                    capture_output=True, text=True)
        finally:
            os.unlink(f.name)
        return name, code, result

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for name, code, result in pool.map(run, units):
            if result.returncode != 0:
                failed += 1
                print(f"== {name} does not compile cleanly:\n{code}\n{result.stdout}{result.stderr}", file=sys.stderr)
            else:
                print(f"ok: {name}")
    return 1 if failed else 0


def missing_defaults(source_dir):
    """Fields of the options records without a default member initializer, as 'path:line: record: field'."""
    found = []
    for root in ("include", "core/include"):
        for path in sorted((pathlib.Path(source_dir) / root).rglob("*.hpp")):
            lines = path.read_text().splitlines()
            i = 0
            while i < len(lines):
                m = OPTIONS_RECORD.match(lines[i])
                if not m:
                    i += 1
                    continue
                depth, j = 0, i
                while j < len(lines):
                    code = lines[j].split("//")[0]
                    stripped = code.strip()
                    if (depth == 1 and stripped.endswith(";") and "(" not in code and "=" not in code and
                            "{" not in code and not stripped.startswith(("}", "using ", "static ", "friend ", "typedef "))):
                        found.append(f"{path.relative_to(source_dir)}:{j + 1}: {m.group(2)}: {stripped}")
                    depth += code.count("{") - code.count("}")
                    if depth <= 0 and j > i:
                        break
                    j += 1
                i = j + 1
    return found


# Fields whose type has no default value (string enumerations): required, and refused when left out.
NO_DEFAULT_TYPES = ("schema::InputTransformerType ", "schema::OutputTransformerType ")


def main(argv):
    if len(argv) >= 4 and argv[1] == "compile":
        return compile_all(argv[2], argv[3], argv[4:])
    if len(argv) == 3 and argv[1] == "defaults":
        found = [f for f in missing_defaults(argv[2]) if not f.split(": ", 2)[2].startswith(NO_DEFAULT_TYPES)]
        for line in found:
            print(f"{line}  (no default member initializer)", file=sys.stderr)
        return 1 if found else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
