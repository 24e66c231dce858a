"""Prints the end-to-end suites, "<module>.<class>;..." for every class with
test methods in each test_*.py beside this file, for CTest to run each one
as a test of its own.  Read, not imported: nothing needs the tools built."""

import ast
import pathlib

here = pathlib.Path(__file__).parent
suites = []
for path in sorted(here.glob("test_*.py")):
    for node in ast.parse(path.read_text(), str(path)).body:
        if isinstance(node, ast.ClassDef) and any(
                isinstance(f, ast.FunctionDef) and f.name.startswith("test") for f in node.body):
            suites.append(f"{path.stem}.{node.name}")
print(";".join(suites), end="")
