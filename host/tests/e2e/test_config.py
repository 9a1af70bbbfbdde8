"""The page's sign-in path through the configuration commands."""
import json
import os
import stat
import unittest

from harness import Run

DEFAULT_SERVER_URL = os.environ.get("TALVORA_DEFAULT_SERVER_URL", "https://api.pelmora.com")


class ConfigTest(unittest.TestCase):
    def test_sign_in_saves_the_token_and_reads_it_back(self):
        run = Run("signin").start()
        self.addCleanup(run.stop)
        self.assertTrue(run.wait_done(), "\n".join(run.lines))
        r = run.reports()
        self.assertEqual(r["first"], {"ok": True, "value": {"serverurl": DEFAULT_SERVER_URL, "loginToken": ""}})
        both = {"serverurl": DEFAULT_SERVER_URL, "loginToken": "tok-e2e-5b1f"}
        self.assertEqual(r["save"], {"ok": True, "value": both})
        self.assertEqual(r["again"], {"ok": True, "value": both})

        path = os.path.join(run.home, ".config", "Pelmora", "user-config.json")
        with open(path, "rb") as f:
            stored = f.read()
        self.assertNotIn(b"tok-e2e-5b1f", stored)
        self.assertEqual(json.loads(stored)["serverurl"], DEFAULT_SERVER_URL)
        # The web view keeps its storage in the key's folder and would create it open to all.
        data = os.path.join(run.home, ".local", "share", "com.brasko.talvora")
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(data, "token.key")).st_mode), 0o600)
        run.close_window()
        self.assertEqual(run.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
