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


def without_template_arguments(code):
    """The code with every template argument list emptied: `std::function<double()> f;` reads `std::function<> f;`."""
    while True:
        emptied = re.sub(r"<[^<>]*>", "<>", code)
        emptied = emptied.replace("<<>>", "<>")
        if emptied == code:
            return code
        code = emptied


ACCESS = re.compile(r"^(public|private|protected)\s*:$")


def record_fields_without_default(lines, start):
    """(line index, declaration) of each field of the record opened on lines[start] that has no default member
    initializer. A declaration may span lines; nested records and member function bodies are skipped."""
    found, depth, statement, first = [], 0, [], None
    for j in range(start, len(lines)):
        code = lines[j].split("//")[0]
        stripped = code.strip()
        if depth == 1 and j > start and stripped and not stripped.startswith("#") and not ACCESS.match(stripped):
            if first is None:
                first = j
            statement.append(stripped)
            if stripped.endswith((";", "{", "}")):
                text = " ".join(statement)
                plain = without_template_arguments(text)
                if (plain.endswith(";") and "(" not in plain and "=" not in plain and "{" not in plain and
                        not plain.startswith(("}", "using ", "static ", "friend ", "typedef ", "struct ", "class ",
                                              "enum ", "template"))):
                    found.append((first, text))
                statement, first = [], None
        depth += code.count("{") - code.count("}")
        if depth < 1:
            statement, first = [], None
        if depth <= 0 and j > start:
            break
    return found


def missing_defaults(source_dir):
    """Fields of the options records without a default member initializer, as 'path:line: record: field'."""
    found = []
    for root in ("include", "core/include"):
        for path in sorted((pathlib.Path(source_dir) / root).rglob("*.hpp")):
            lines = path.read_text().splitlines()
            for i, line in enumerate(lines):
                m = OPTIONS_RECORD.match(line)
                if m:
                    for j, field in record_fields_without_default(lines, i):
                        found.append(f"{path.relative_to(source_dir)}:{j + 1}: {m.group(2)}: {field}")
    return found


# Records and the fields the scan must report, so that a declaration form it misreads fails the check.
SCAN_CASES = [
    ("struct AOptions {\n  int a = 1;\n  std::string b{};\n  std::optional<int> c;\n};", ["std::optional<int> c;"]),
    ("struct BSettings {\n  std::function<double()> clock;\n  std::function<void(int)> f = {};\n};",
     ["std::function<double()> clock;"]),
    ("struct CConfig {\n  std::map<std::string,\n           std::vector<int>> table;\n  void reset();\n"
     "  int size() const { return 0; }\n  static constexpr int kMax = 3;\n};",
     ["std::map<std::string, std::vector<int>> table;"]),
    ("struct DArgs {\n public:\n  struct Inner {\n    int x;\n  };\n  Inner inner{};\n  void run(int a,\n"
     "           int b);\n  std::variant<int, std::function<int(int)>> v;\n};",
     ["std::variant<int, std::function<int(int)>> v;"]),
]


def scan_self_check():
    failed = 0
    for text, expected in SCAN_CASES:
        lines = text.splitlines()
        got = [field for _, field in record_fields_without_default(lines, 0)]
        if got != expected:
            failed += 1
            print(f"the options scan reads\n{text}\nas {got}, not {expected}", file=sys.stderr)
    return failed


# Fields whose type has no default value (string enumerations): required, and refused when left out.
NO_DEFAULT_TYPES = ("schema::InputTransformerType ", "schema::OutputTransformerType ")


def main(argv):
    if len(argv) >= 4 and argv[1] == "compile":
        return compile_all(argv[2], argv[3], argv[4:])
    if len(argv) == 3 and argv[1] == "defaults":
        if scan_self_check():
            return 1
        found = [f for f in missing_defaults(argv[2]) if not f.split(": ", 2)[2].startswith(NO_DEFAULT_TYPES)]
        for line in found:
            print(f"{line}  (no default member initializer)", file=sys.stderr)
        return 1 if found else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
