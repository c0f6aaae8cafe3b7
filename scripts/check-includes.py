#!/usr/bin/env python3
"""Fails when a module includes another module's header without declaring it.

Each folder under src/ is one module, declared by one pelmor_module(...) call
in its CMakeLists.txt (cmake/pelmor_module.cmake). An include of "x/..." or
<x/...> in module y, where x is a module (or the generated settings), must
name x among y's DEPENDS or PRIVATE_DEPENDS. A module's own folder needs no
declaration. The test command runs this as the CTest test "include_layers".

Usage: check-includes.py [SOURCE_ROOT]   (default: the checkout it lives in)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/', re.MULTILINE)
CALL = re.compile(r"pelmor_module\((.*?)\)", re.DOTALL)
# WebKit's headers, allowed in the page view's module only: the resident
# agent never maps WebKit, and the window process only once its window shows.
WEBKIT = re.compile(r'^\s*#\s*include\s*[<"](webkit2|jsc|libsoup)/', re.MULTILINE)
WEBKIT_MODULE = "webview"
KEYWORDS = {"SOURCES", "DEPENDS", "PRIVATE_DEPENDS", "LIBS", "PRIVATE_LIBS", "COROUTINES"}


def declared(cmake_text):
    """The module's name and its declared module dependencies."""
    found = CALL.search(re.sub(r"#.*", "", cmake_text))
    if not found:
        return None, set()
    words = found.group(1).split()
    name, deps, section = words[0], set(), None
    for word in words[1:]:
        if word in KEYWORDS:
            section = word
        elif section in ("DEPENDS", "PRIVATE_DEPENDS"):
            deps.add(word)
    return name, deps


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    folders = sorted(p for p in src.iterdir() if p.is_dir())
    modules = {p.name for p in folders} | {"settings"}
    faults = []
    listed = re.search(r"foreach\(module ([^)]*)\)", (src / "CMakeLists.txt").read_text())
    listed = listed.group(1).split() if listed else []
    for folder in folders:
        if folder.name not in listed:
            faults.append(f"src/CMakeLists.txt: the module {folder.name} is not in the list of modules")
        cmake = folder / "CMakeLists.txt"
        name, deps = declared(cmake.read_text()) if cmake.exists() else (None, set())
        if name != folder.name:
            faults.append(f"{folder.relative_to(root)}: no pelmor_module({folder.name} ...) in CMakeLists.txt")
            continue
        for dep in sorted(deps & set(listed)):
            if name in listed and listed.index(dep) > listed.index(name):
                faults.append(f"{cmake.relative_to(root)}: depends on {dep}, which src/CMakeLists.txt lists "
                              f"after {name}: layers point downwards only")
        unknown = deps - modules
        for dep in sorted(unknown):
            faults.append(f"{cmake.relative_to(root)}: depends on {dep}, which is no module")
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            text = source.read_text(errors="replace")
            if name != WEBKIT_MODULE and WEBKIT.search(text):
                faults.append(f"{source.relative_to(root)}: includes WebKit, which only the module "
                              f"{WEBKIT_MODULE} may")
            for included in INCLUDE.findall(text):
                if included in modules and included != name and included not in deps:
                    faults.append(f"{source.relative_to(root)}: includes {included}/ but {name} does not "
                                  f"declare {included} among its DEPENDS")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the layers of the modules")
        return 1
    print(f"every include between the {len(folders)} modules is declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
