#!/usr/bin/env python3
"""Checks the source tree's layers: a folder of src/ includes only the folders its row
below allows (and itself), so no include runs up the layers and no front end includes
another; and every namespace a file opens is lorvane::<its folder>[::...].

Usage: check_layers.py [SRC_DIR]   (default: the repository's src/)
       check_layers.py --self-test  (plants a wrong include and a wrong namespace)
"""
import re
import sys
import tempfile
from pathlib import Path

CORE = "domain runtime log secret config_store"
BELOW_FRONT_ENDS = (f"{CORE} storage providers ingestion retrieval prompt services engine "
                    "report doctor eval guide")

# folder: the folders it may include, lowest layer first.
LAYERS = {
    # the bottom: vocabulary types and small shared helpers
    "domain":       "",
    "runtime":      "domain",
    "log":          "domain runtime",
    "secret":       "domain runtime log",
    "config_store": "domain runtime log secret",
    "guide":        "domain runtime",
    # stores and models
    "storage":      "domain runtime log",
    "providers":    CORE,
    # the pipelines
    "ingestion":    f"{CORE} storage providers",
    "retrieval":    f"{CORE} storage providers",
    # answering and the engine: above retrieval, below the front ends
    "prompt":       f"{CORE} storage providers retrieval",
    "services":     f"{CORE} storage providers retrieval prompt",
    "engine":       f"{CORE} storage providers ingestion retrieval prompt services",
    # the document readers: built into the converter executable only, beside the base
    # helpers it links (domain/error, domain/utf8, runtime/unique_fd)
    "convert":      "domain runtime",
    # the command line's level: diagnostics, evaluation and the printed reports
    "doctor":       f"{CORE} storage providers ingestion retrieval engine guide",
    "report":       f"{CORE} storage providers ingestion retrieval prompt services engine doctor",
    "eval":         f"{CORE} storage providers ingestion retrieval prompt services engine report",
    # the front ends: never each other
    "mcp":          BELOW_FRONT_ENDS,
    "api":          BELOW_FRONT_ENDS,
    "inbox":        BELOW_FRONT_ENDS,
    "notify":       BELOW_FRONT_ENDS,
    # the dispatcher starts every front end
    "main":         f"{BELOW_FRONT_ENDS} mcp api inbox notify",
}

# Single headers a lower folder may include from a higher one.
EXCEPTIONS = {
    # the record that the configuration's BM25 options fill; it includes nothing
    "config_store": {"storage/bm25/query_options.hpp"},
    # the converter's reply format and line splitter, both header-only: the core never
    # links the converter's readers
    "inbox": {"convert/reply.hpp", "convert/text_shape.hpp"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"')
NAMESPACE = re.compile(r'^\s*namespace\s+(lorvane(?:::\w+)*)\s*\{')


def check(src: Path) -> list[str]:
    problems = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp", ".h")):
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            continue  # src/main.cpp, the process entry
        folder = rel.parts[0]
        if folder not in LAYERS:
            problems.append(f"{rel}: the folder {folder} has no row in the layer table")
            continue
        allowed = set(LAYERS[folder].split()) | {folder}
        own_namespace = False
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if m := INCLUDE.match(line):
                header, included = m.group(1), m.group(2)
                if (included in LAYERS and included not in allowed
                        and header not in EXCEPTIONS.get(folder, ())):
                    problems.append(f"{rel}:{number}: {folder} may not include {included}/")
            elif m := NAMESPACE.match(line):
                parts = m.group(1).split("::")
                if len(parts) < 2 or parts[1] not in LAYERS:
                    problems.append(f"{rel}:{number}: namespace {m.group(1)} names no folder "
                                    f"(lorvane::{folder}[::...])")
                own_namespace |= len(parts) > 1 and parts[1] == folder
        if not own_namespace and re.search(r"^\s*namespace\s+lorvane", path.read_text(
                encoding="utf-8"), re.M):
            problems.append(f"{rel}: opens no namespace lorvane::{folder}")
    return problems


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp)
        (src / "storage").mkdir()
        (src / "main").mkdir()
        good = '#include "domain/error.hpp"\nnamespace lorvane::storage {\n}\n'
        (src / "storage" / "a.hpp").write_text(good)
        (src / "main" / "b.cpp").write_text('#include "storage/a.hpp"\nnamespace lorvane::main {\n}\n')
        if check(src):
            print("self-test: a clean tree was refused:", *check(src), sep="\n  ")
            return 1
        (src / "storage" / "a.hpp").write_text('#include "main/cli.hpp"\n' + good)
        (src / "main" / "b.cpp").write_text('namespace lorvane {\n}\n')
        found = check(src)
        expected = ["storage/a.hpp:1: storage may not include main/",
                    "main/b.cpp:1: namespace lorvane names no folder (lorvane::main[::...])"]
        if not all(any(e in p for p in found) for e in expected):
            print("self-test: planted faults were not all found:", *found, sep="\n  ")
            return 1
    print("layers self-test: ok")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
