"""Installs the build into temporary prefixes and checks what the desktop needs: the program, a
desktop entry that GLib loads and that names the installed program, listed in the install's
manifest, and the icon at the three sizes."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("TALVORA_BUILD", "")
PROGRAM = os.environ.get("TALVORA_PROGRAM", "")
ENTRY = os.path.join("share", "applications", "com.brasko.talvora.desktop")

# Loads an entry as the desktop does, with GLib, and tells what it would run.
LOAD_WITH_GLIB = """
import json, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
print(json.dumps(None if info is None else {
    "argv": GLib.shell_parse_argv(info.get_commandline())[1],
    "wmclass": info.get_startup_wm_class()}))
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvora-install-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def install(self, prefix):
        """Installs into `prefix`, taken from self.root when relative; gives the prefix's
        absolute path and the files that the install's manifest lists."""
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       cwd=self.root, stdout=subprocess.DEVNULL)
        with open(os.path.join(BUILD, "install_manifest.txt")) as f:
            listed = f.read().splitlines()
        return os.path.join(self.root, prefix), listed

    def test_program_desktop_entry_and_icons(self):
        prefix, listed = self.install(os.path.join(self.root, "usr"))
        program = os.path.join(prefix, "bin", "talvora")
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, "rb") as a, open(PROGRAM, "rb") as b:
            self.assertEqual(a.read(), b.read())

        entry = os.path.join(prefix, ENTRY)
        with open(entry) as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(fields["Name"], "Talvora")
        self.assertEqual(fields["Exec"], f'"{program}"')
        self.assertEqual(fields["Icon"], "com.brasko.talvora")
        self.assertIn("Chat", fields["Categories"].split(";"))

        icons = []
        for size in (32, 128, 256):
            icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                "com.brasko.talvora.png")
            # Eight bits a channel, RGBA.
            self.assertEqual(png_size(icon), (size, size, 8, 6), icon)
            icons.append(icon)
        # An uninstall from the manifest removes everything that was installed.
        self.assertEqual(sorted(listed), sorted([program, entry] + icons))

    def test_the_entry_runs_the_installed_program_from_any_prefix(self):
        cases = [
            ("a space", os.path.join(self.root, "pre fix")),
            ("relative", "relative pre fix"),
            ("quotes and a dollar", os.path.join(self.root, "it's \"$HOME\" `x` &|<>~*?#()")),
        ]
        for name, prefix in cases:
            with self.subTest(name):
                where, listed = self.install(prefix)
                program = os.path.join(where, "bin", "talvora")
                entry = os.path.join(where, ENTRY)
                self.assertTrue(os.access(program, os.X_OK), program)
                self.assertIn(entry, listed)
                check = subprocess.run(["desktop-file-validate", entry], capture_output=True,
                                       text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
                loaded = subprocess.run(["/usr/bin/python3", "-c", LOAD_WITH_GLIB, entry],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(loaded.returncode, 0, loaded.stderr)
                # What the window system reports as the window's class (see the e2e suite).
                self.assertEqual(json.loads(loaded.stdout),
                                 {"argv": [program], "wmclass": "Talvora"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
