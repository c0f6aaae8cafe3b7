"""The .deb and the .rpm as shipped: files, metadata, dependencies, the
hardened agent, the package kind it carries, and a removal that leaves
nothing behind. Nothing is installed into this machine's own system."""

import configparser
import os
import re
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from packages import (AGENT, APP_ID, KINDS, ON_PATH, SHIPPED, SIDECAR, VERSION, WEBVIEW, WINDOW, Unpacked,
                      build_dir, package, run)

XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def tearDownModule():
    Unpacked.remove_all()


def listed_files(kind):
    """Paths of the files and links a package lists, without the leading /."""
    if kind == "deb":
        lines = run("dpkg-deb", "-c", package(kind)).splitlines()
        return {line.split()[5][2:] for line in lines if not line.startswith("d")}
    dirs = set(run("rpm", "-qp", "--qf", "[%{FILENAMES} %{FILEMODES:perms}\n]",
                   package(kind)).splitlines())
    return {entry.split()[0][1:] for entry in dirs if not entry.split()[1].startswith("d")}


def build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path)).group(1)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


class Layout(unittest.TestCase):
    def test_each_package_lists_the_same_installed_layout(self):
        extras = {"deb": {"usr/share/lintian/overrides/pelmor-connect"}}
        for kind in KINDS:
            with self.subTest(kind=kind):
                files = listed_files(kind)
                if kind == "rpm":
                    # rpmbuild's links from each program's build id: the
                    # agent's and its window's (the page view is no program).
                    build_id_links = {f for f in files if f.startswith("usr/lib/.build-id/")}
                    ids = {build_id(Unpacked.path(kind, program)) for program in (AGENT, WINDOW)}
                    self.assertEqual(build_id_links, {f"usr/lib/.build-id/{i[:2]}/{i[2:]}" for i in ids})
                    files -= build_id_links
                self.assertEqual(files, SHIPPED | extras.get(kind, set()))

    def test_links_reach_the_agent_and_the_distributions_syncthing(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.assertEqual(os.readlink(Unpacked.path(kind, ON_PATH)),
                                 "../lib/pelmor-connect/pelmor-connect")
                self.assertEqual(os.path.realpath(Unpacked.path(kind, ON_PATH)),
                                 Unpacked.path(kind, AGENT))
                self.assertEqual(os.readlink(Unpacked.path(kind, SIDECAR)), "/usr/bin/syncthing")
                self.assertEqual(os.stat(Unpacked.path(kind, AGENT)).st_mode & 0o7777, 0o755)
                self.assertEqual(os.stat(Unpacked.path(kind, WINDOW)).st_mode & 0o7777, 0o755)
                self.assertEqual(os.stat(Unpacked.path(kind, WEBVIEW)).st_mode & 0o7777, 0o644)


class DesktopIntegration(unittest.TestCase):
    def entry(self, kind):
        parser = configparser.ConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        parser.read(Unpacked.path(kind, f"usr/share/applications/{APP_ID}.desktop"), encoding="utf-8")
        return parser["Desktop Entry"]

    def test_shipped_desktop_entry_and_metainfo_pass_their_validators(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                run("desktop-file-validate",
                    Unpacked.path(kind, f"usr/share/applications/{APP_ID}.desktop"))
                run("appstreamcli", "validate", "--no-net", "--no-color",
                    Unpacked.path(kind, f"usr/share/metainfo/{APP_ID}.metainfo.xml"))

    def test_desktop_entry_starts_the_program_on_path_with_an_installed_icon(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                entry = self.entry(kind)
                self.assertEqual(entry["Name"], "Pelmor Rododor")
                self.assertEqual(entry["Comment"], "Synchronisez un dossier avec votre compte Pelmor Cloud")
                self.assertEqual(entry["Categories"], "Network;FileTransfer;")
                self.assertEqual(entry["StartupNotify"], "true")
                self.assertEqual(entry["Exec"], "pelmor-connect")
                self.assertTrue(os.path.exists(Unpacked.path(kind, "usr/bin/" + entry["Exec"])))
                for size in (32, 128, 256):
                    icon = Unpacked.path(
                        kind, f"usr/share/icons/hicolor/{size}x{size}/apps/{entry['Icon']}.png")
                    self.assertEqual(png_size(icon), (size, size), icon)

    def test_metainfo_describes_this_release_in_french_and_english(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                root = ET.parse(Unpacked.path(kind, f"usr/share/metainfo/{APP_ID}.metainfo.xml")).getroot()
                self.assertEqual(root.findtext("id"), APP_ID)
                self.assertEqual(root.find("launchable").text, f"{APP_ID}.desktop")
                self.assertTrue(os.path.exists(
                    Unpacked.path(kind, f"usr/share/applications/{root.find('launchable').text}")))
                for tag in ("summary", "description/p"):
                    langs = {element.get(XML_LANG) for element in root.findall(tag)}
                    self.assertEqual(langs, {None, "fr"}, tag)
                self.assertEqual(root.find("releases/release").get("version"), VERSION)
                self.assertTrue(root.findtext("developer_name"))
                self.assertTrue(root.findtext("project_license"))
                image = root.findtext("screenshots/screenshot/image")
                self.assertTrue(image.startswith("https://"), image)


class Debian(unittest.TestCase):
    def test_lintian_reports_no_error_and_no_warning(self):
        # Kept deviations are overrides shipped in the package, with their reason.
        result = subprocess.run(["lintian", "--no-tag-display-limit", package("deb")],
                                capture_output=True, text=True, timeout=600)
        complaints = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(complaints, [], result.stdout + result.stderr)

    def test_control_depends_on_syncthing_and_the_computed_libraries(self):
        fields = dict(line.split(": ", 1) for line in
                      run("dpkg-deb", "-f", package("deb"), "Package", "Version", "Architecture",
                          "Depends", "Recommends").splitlines())
        self.assertEqual(fields["Package"], "pelmor-connect")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        depends = [d.split(" (")[0] for d in fields["Depends"].split(", ")]
        for name in ("syncthing", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsodium23", "libcurl4"):
            self.assertIn(name, depends)
        self.assertEqual(fields["Recommends"], "libayatana-appindicator3-1")


class Rpm(unittest.TestCase):
    def test_header_and_requires(self):
        info = run("rpm", "-qip", package("rpm"))
        self.assertRegex(info, r"(?m)^Name *: pelmor-connect$")
        self.assertRegex(info, rf"(?m)^Version *: {re.escape(VERSION)}$")
        self.assertRegex(info, r"(?m)^Architecture: x86_64$")
        self.assertRegex(info, r"(?m)^License *: LicenseRef-proprietary$")
        self.assertNotIn("Relocations", info)
        requires = set(run("rpm", "-qp", "--requires", package("rpm")).splitlines())
        for name in ("syncthing", "libgtk-3.so.0()(64bit)", "libwebkit2gtk-4.1.so.0()(64bit)",
                     "libsodium.so.23()(64bit)"):
            self.assertIn(name, requires)
        self.assertEqual(run("rpm", "-qp", "--recommends", package("rpm")).split(),
                         ["libayatana-appindicator-gtk3"])


class ReleaseBuild(unittest.TestCase):
    def test_agent_is_hardened_and_stripped(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                agent = Unpacked.path(kind, AGENT)
                report = run("hardening-check", agent)
                results = dict(line.strip().split(": ", 1) for line in report.splitlines()[1:])
                self.assertEqual(set(results), {
                    "Position Independent Executable", "Stack protected", "Fortify Source functions",
                    "Read-only relocations", "Immediate binding", "Stack clash protection",
                    "Control flow integrity"})
                for name, result in results.items():
                    if name == "Stack clash protection" and result.startswith("unknown"):
                        # The checker looks for the probing loop of frames over
                        # several pages; the agent has none, so look for the
                        # single-page probe instead.
                        disassembly = run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", agent)
                        self.assertRegex(disassembly,
                                         r"sub +rsp,0x1000\n.*or +QWORD PTR \[rsp\],0x0")
                    else:
                        self.assertTrue(result.startswith("yes"), f"{name}: {result}")
                self.assertNotIn(".symtab", run("readelf", "-S", "-W", agent))
                self.assertNotIn(".debug_info", run("readelf", "-S", "-W", agent))

    def test_agent_carries_the_kind_of_its_package(self):
        # The updater reads the compiled-in settings::package_kind. The packaged
        # agent is the one linked in its build directory (same build id, only
        # stripped), and that build's settings give the kind.
        for kind in KINDS:
            with self.subTest(kind=kind):
                build = build_dir(kind)
                self.assertEqual(build_id(Unpacked.path(kind, AGENT)),
                                 build_id(os.path.join(build, "pelmor-connect")))
                with tempfile.TemporaryDirectory() as scratch:
                    program = os.path.join(scratch, "kind")
                    source = os.path.join(scratch, "kind.cpp")
                    with open(source, "w") as f:
                        f.write("#include <settings/settings.h>\n#include <iostream>\n"
                                "int main() { std::cout << pelmor::settings::package_kind; }\n")
                    run("g++", "-std=c++23", "-I", os.path.join(build, "generated"), source, "-o", program)
                    self.assertEqual(run(program), kind)

    def test_cpack_refuses_a_package_of_another_kind(self):
        for kind, other in (("deb", "RPM"), ("rpm", "DEB")):
            with self.subTest(kind=kind):
                result = subprocess.run(["cpack", "-G", other], cwd=build_dir(kind),
                                        capture_output=True, text=True, timeout=120)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"needs a build configured with -DPELMOR_PACKAGE_KIND={other.lower()}",
                              " ".join((result.stdout + result.stderr).split()))


@unittest.skipUnless(os.geteuid() == 0, "installing into a scratch root needs root")
class Removal(unittest.TestCase):
    """Installed into an empty scratch root by the package tool, then removed."""

    @staticmethod
    def left(root, skip):
        found = set()
        for path, dirs, files in os.walk(root):
            relative = os.path.relpath(path, root)
            if relative.startswith(skip):
                dirs.clear()
                continue
            found.update(os.path.normpath(os.path.join(relative, name)) for name in files)
            found.update(os.path.normpath(os.path.join(relative, name))
                         for name in dirs if os.path.islink(os.path.join(path, name)))
            if relative != "." and not dirs and not files:
                found.add(relative + "/")
        return found

    def test_purged_deb_leaves_only_the_package_database(self):
        with tempfile.TemporaryDirectory() as root:
            admin = os.path.join(root, "var/lib/dpkg")
            for d in ("info", "updates", "triggers"):
                os.makedirs(os.path.join(admin, d))
            for f in ("status", "available"):
                open(os.path.join(admin, f), "w").close()
            # The dependencies live in the real system, not in the scratch root.
            run("dpkg", f"--root={root}", "--force-depends", "-i", package("deb"))
            self.assertIn(AGENT, self.left(root, "var/lib/dpkg"))
            run("dpkg", f"--root={root}", "--purge", "pelmor-connect")
            self.assertEqual(self.left(root, "var/lib/dpkg"), set())

    def test_erased_rpm_leaves_only_directories_it_does_not_own(self):
        with tempfile.TemporaryDirectory() as root:
            run("rpm", "--root", root, "--initdb")
            run("rpm", "--root", root, "-i", "--nodeps", package("rpm"))
            owned = set(run("rpm", "--root", root, "-ql", "pelmor-connect").splitlines())
            run("rpm", "--root", root, "-e", "pelmor-connect")
            database = os.path.relpath(run("rpm", "--root", root, "-E", "%{_dbpath}").strip(), "/")
            left = self.left(root, database)
            # The icon, menu, manual and metainfo directories belong to the
            # system's own packages; the scratch root has none to remove them.
            self.assertTrue(all(path.endswith("/") for path in left), left)
            self.assertFalse({"/" + path.rstrip("/") for path in left} & owned)


if __name__ == "__main__":
    unittest.main()
