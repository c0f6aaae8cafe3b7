#!/usr/bin/env python3
"""Fails when the modules' includes and declarations break the layers.

Each folder under src/ is one module, declared by one pelmor_module(...) call
in its CMakeLists.txt (cmake/pelmor_module.cmake) and listed, lowest first, in
src/CMakeLists.txt's foreach(module ...). It fails when:
- an include of "x/..." or <x/...> in module y, where x is a module (or the
  generated settings), does not name x among y's DEPENDS or PRIVATE_DEPENDS
  (a module's own folder needs no declaration);
- a module declares one listed after it: layers point downwards only;
- a module outside webview includes WebKit's headers;
- a program's modules (src/CMakeLists.txt: set(<program>_program_modules ...)
  beside the modules its target links) do not hold every module those reach
  through their declarations, or a module belongs to no program.
The test command runs this as the CTest test "include_layers".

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


PROGRAM_MODULES = re.compile(r"set\((\w+)_program_modules\s+([^)]*)\)")
PROGRAM_TARGETS = {"agent": "pelmor-connect", "window": "pelmor-connect-window",
                   "page_view": "pelmor-connect-webview"}


def program_faults(src, module_names):
    """Each program's list of modules against what its linked modules reach."""
    top = re.sub(r"#.*", "", (src / "CMakeLists.txt").read_text())
    programs = {name: set(words.split()) for name, words in PROGRAM_MODULES.findall(top)}
    faults = []
    if set(programs) != set(PROGRAM_TARGETS):
        return [f"src/CMakeLists.txt: the programs' module lists are {sorted(programs)}, "
                f"not {sorted(PROGRAM_TARGETS)}"]
    depends = {}
    for name in module_names:
        cmake = src / name / "CMakeLists.txt"
        depends[name] = declared(cmake.read_text())[1] if cmake.exists() else set()
    for program, target in PROGRAM_TARGETS.items():
        linked = re.search(r"target_link_libraries\(" + re.escape(target) + r"\s+PRIVATE([^)]*)\)", top)
        roots = {w[len("pelmor_"):] for w in linked.group(1).split()} & module_names if linked else set()
        if not roots:
            faults.append(f"src/CMakeLists.txt: {target} links none of the modules")
        reached, todo = set(), list(roots)
        while todo:
            module = todo.pop()
            if module in reached or module not in module_names:
                continue
            reached.add(module)
            todo.extend(depends.get(module, ()))
        for module in sorted(reached - programs[program]):
            faults.append(f"src/CMakeLists.txt: {target} reaches the module {module}, which is not among "
                          f"{program}_program_modules")
        for module in sorted(programs[program] - module_names):
            faults.append(f"src/CMakeLists.txt: {program}_program_modules names {module}, which is no module")
    for module in sorted(module_names - set().union(*programs.values())):
        faults.append(f"src/CMakeLists.txt: the module {module} belongs to no program")
    return faults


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
    faults += program_faults(src, {p.name for p in folders})
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) in the layers of the modules")
        return 1
    print(f"every include between the {len(folders)} modules is declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
