"""Installs the build into a temporary prefix and checks what the desktop needs: the program, a
valid desktop entry that names it and its icon, and the icon at the three sizes."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("TALVORA_BUILD", "")
PROGRAM = os.environ.get("TALVORA_PROGRAM", "")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="talvora-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True,
                       stdout=subprocess.DEVNULL)

    def test_program_desktop_entry_and_icons(self):
        program = os.path.join(self.prefix, "bin", "talvora")
        self.assertTrue(os.access(program, os.X_OK))
        with open(program, "rb") as a, open(PROGRAM, "rb") as b:
            self.assertEqual(a.read(), b.read())

        entry = os.path.join(self.prefix, "share", "applications", "com.brasko.talvora.desktop")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        with open(entry) as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(fields["Name"], "Talvora")
        self.assertEqual(fields["Exec"], program)
        self.assertEqual(fields["Icon"], "com.brasko.talvora")
        self.assertIn("Chat", fields["Categories"].split(";"))

        for size in (32, 128, 256):
            icon = os.path.join(self.prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                "com.brasko.talvora.png")
            # Eight bits a channel, RGBA.
            self.assertEqual(png_size(icon), (size, size, 8, 6), icon)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
