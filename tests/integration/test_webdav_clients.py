"""WebDAV clients that the other files do not drive: the npm `webdav` client
(installed into a temporary folder at test time, over plain HTTP with
Digest) and `rclone mount` (FUSE, over TLS with Basic) with the saves that
editors make."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import qvtest
from qvtest import temp_dir, write_file
from test_webdav import PASSWORD, USER, DavCase, leftovers, tree_of
from test_webdav_sync import RcloneOwncloudCase

HERE = os.path.dirname(os.path.abspath(__file__))


def npm_webdav_folder():
    """A fresh folder holding the npm `webdav` client and this suite's driver
    for it, or the reason it cannot be had."""
    if not shutil.which("npm") or not shutil.which("node"):
        return None, "npm or node is not installed"
    folder = tempfile.mkdtemp(prefix="qvtest-npm-")
    try:
        out = subprocess.run(["npm", "install", "--no-save", "--no-audit", "--no-fund", "--prefix", folder,
                              "webdav@5"], capture_output=True, timeout=180)
    except subprocess.TimeoutExpired:
        out = None
    if out is None or out.returncode != 0:
        shutil.rmtree(folder, True)
        why = "timed out" if out is None else out.stderr.decode(errors="replace").strip()[-300:]
        return None, "npm cannot install webdav@5: " + why
    shutil.copy(os.path.join(HERE, "npm_webdav_client.mjs"), folder)
    return folder, None


def deep_tree(root):
    """119 files over five levels, with the names that listings get wrong:
    blanks, accents, dot-names and dots inside names."""
    files = {}
    for a in range(3):
        for b in range(3):
            for c in range(4):
                rel = "level %d/l\u00e9vel %d/.deep %d/f%d.txt" % (a, b, c, c)
                files[rel] = ("%d-%d-%d" % (a, b, c)).encode()
                for d in range(2):
                    files["level %d/l\u00e9vel %d/.deep %d/last/%d..x" % (a, b, c, d)] = os.urandom(7 + d)
    for a in range(3):
        files["level %d/.htaccess" % a] = b"deny"
        files["level %d/index #%d.html" % (a, a)] = b"<p>"
        files["level %d/e\u0301 %%41 \u4e2d.txt" % a] = b"nfd"
    for name in ("top.txt", ".nojekyll"):
        files[name] = b"top"
    for rel, data in files.items():
        write_file(os.path.join(root, *rel.split("/")), data)
    return files


class NpmWebdavTests(DavCase):
    """The npm `webdav` client with Digest credentials for the writes."""

    @classmethod
    def setUpClass(cls):
        cls.npm, reason = npm_webdav_folder()
        if cls.npm is None:
            raise unittest.SkipTest(reason)
        cls.addClassCleanup(shutil.rmtree, cls.npm, True)

    def client(self, *steps):
        out = subprocess.run(["node", os.path.join(self.npm, "npm_webdav_client.mjs"), self.url("/"), USER, PASSWORD,
                              json.dumps(steps)], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        return json.loads(out.stdout)

    def test_deep_listing_returns_every_file_of_the_tree(self):
        files = deep_tree(self.path("site"))
        self.assertEqual(len(files), 119)
        [listed] = self.client({"op": "list", "path": "/site", "deep": True})
        self.assertTrue(listed["ok"], listed)
        found = {e["name"]: e for e in listed["value"]}
        self.assertEqual(sorted(n for n, e in found.items() if e["type"] == "file"),
                         sorted("/site/" + rel for rel in files))
        for rel, data in files.items():
            self.assertEqual(found["/site/" + rel]["size"], len(data), rel)
        folders = {os.path.dirname(rel) for rel in files} - {""}
        folders |= {os.path.dirname(f) for f in folders} - {""}
        folders |= {os.path.dirname(f) for f in folders} - {""}
        self.assertEqual(sorted(n for n, e in found.items() if e["type"] == "directory"),
                         sorted("/site/" + f for f in folders))
        # Without deep the same client sees one level only.
        [shallow] = self.client({"op": "list", "path": "/site", "deep": False})
        self.assertEqual(sorted(e["name"] for e in shallow["value"]),
                         ["/site/.nojekyll", "/site/level 0", "/site/level 1", "/site/level 2", "/site/top.txt"])

    def test_put_without_overwrite_creates_but_never_replaces(self):
        write_file(self.path("d", "kept.txt"), b"the original")
        new = os.urandom(70000)

        def put(path, data, overwrite):
            return {"op": "put", "path": path, "data": base64.b64encode(data).decode(), "overwrite": overwrite}

        refused, created, read, again = self.client(
            put("/d/kept.txt", b"a replacement", False), put("/d/n\u00e9w file.bin", new, False),
            {"op": "get", "path": "/d/n\u00e9w file.bin"}, put("/d/n\u00e9w file.bin", b"second", False))
        self.assertEqual(refused, {"ok": True, "value": False})
        self.assertEqual(self.content("d", "kept.txt"), b"the original")
        self.assertEqual(created, {"ok": True, "value": True})
        self.assertEqual(base64.b64decode(read["value"]), new)
        self.assertEqual(again, {"ok": True, "value": False})
        self.assertEqual(self.content("d", "n\u00e9w file.bin"), new)
        # The client's ordinary PUT still replaces.
        [replaced] = self.client(put("/d/kept.txt", b"a replacement", True))
        self.assertEqual(replaced, {"ok": True, "value": True})
        self.assertEqual(self.content("d", "kept.txt"), b"a replacement")
        self.assertNoLeftovers()


def fuse_unmount_command():
    for name in ("fusermount3", "fusermount"):
        if shutil.which(name):
            return [name, "-u"]
    return None


@unittest.skipUnless(shutil.which("rclone"), "rclone is not installed")
@unittest.skipUnless(os.path.exists("/dev/fuse") and fuse_unmount_command(), "no FUSE here (/dev/fuse, fusermount3)")
class RcloneMountTests(RcloneOwncloudCase):
    """rclone mount (owncloud vendor, over TLS) with the ways editors save:
    writes in place, a temporary file renamed over the old one, the old one
    renamed to a backup first; the served folder is checked byte for byte."""

    def mount(self, remote):
        work = temp_dir(self)
        mountpoint = os.path.join(work, "mnt")
        os.mkdir(mountpoint)
        log = open(os.path.join(work, "mount.log"), "w+b")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            ["rclone", "mount", remote, mountpoint, "--no-check-certificate", "--vfs-cache-mode", "writes",
             "--vfs-write-back", "1s", "--dir-cache-time", "1s", "--attr-timeout", "0s", "--cache-dir",
             os.path.join(work, "cache"), "--retries", "1", "--low-level-retries", "1", "--timeout", "20s", "-v"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.unmount, proc, mountpoint)
        if not qvtest.wait_for(lambda: os.path.ismount(mountpoint) or proc.poll() is not None, 20):
            self.skipTest("rclone mount did not appear within 20 s")
        if proc.poll() is not None:
            log.seek(0)
            self.skipTest("rclone cannot mount here: %s" % log.read().decode(errors="replace").strip()[-300:])
        return mountpoint, proc, log

    def unmount(self, proc, mountpoint):
        """Ends the mount; True when it ended as asked."""
        if proc.poll() is not None:
            return proc.returncode == 0
        done = subprocess.run(fuse_unmount_command() + [mountpoint], capture_output=True, timeout=30)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
            return False
        return done.returncode == 0 and proc.returncode == 0

    def log_text(self, log):
        log.seek(0)
        return log.read().decode(errors="replace")

    def test_editor_saves_reach_the_server_byte_for_byte(self):
        page = os.urandom(150000)
        originals = {"page.bin": page, "css/site.css": b"a{color:#ff0000}", "css/.nojekyll": b"",
                     "notes.txt": b"first notes\n", ".htaccess": b"deny"}
        for rel, data in originals.items():
            write_file(self.path("site", *rel.split("/")), data)
        mnt, proc, log = self.mount("qv:site")
        # In place, keeping the size: the edit sync by size alone would miss.
        with open(os.path.join(mnt, "page.bin"), "r+b") as f:
            f.seek(70000)
            f.write(b"EDITED")
        # A temporary file renamed over the old one (Python's os.replace,
        # gedit, VS Code).
        tmp = os.path.join(mnt, "css", ".site.css.tmp")
        with open(tmp, "wb") as f:
            f.write(b"a{color:#00ff00}")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(mnt, "css", "site.css"))
        # vim's way: the old file renamed to a backup, a new one written,
        # the backup removed.
        notes = os.path.join(mnt, "notes.txt")
        os.rename(notes, notes + "~")
        with open(notes, "wb") as f:
            f.write(b"second notes, longer\n")
        os.remove(notes + "~")
        os.mkdir(os.path.join(mnt, "new \u00e9 dir"))
        write_file(os.path.join(mnt, "new \u00e9 dir", ".hidden #1.txt"), b"hidden")
        expected = dict(originals, **{"page.bin": page[:70000] + b"EDITED" + page[70006:],
                                      "css/site.css": b"a{color:#00ff00}", "notes.txt": b"second notes, longer\n",
                                      "new \u00e9 dir/.hidden #1.txt": b"hidden"})
        want = dict(expected)
        want.update({"css": None, "new \u00e9 dir": None})
        arrived = qvtest.wait_for(lambda: tree_of(self.path("site")) == want, 30)
        self.assertTrue(arrived, (tree_of(self.path("site")).keys(), self.log_text(log)[-2000:]))
        self.assertNotIn("ERROR", self.log_text(log))
        # A folder whose only file is hidden is not empty through the mount.
        with self.assertRaises(OSError):
            os.rmdir(os.path.join(mnt, "new \u00e9 dir"))
        with open(os.path.join(mnt, "page.bin"), "rb") as f:
            self.assertEqual(f.read(), expected["page.bin"])
        self.assertTrue(self.unmount(proc, mnt), self.log_text(log)[-2000:])
        self.assertEqual(tree_of(self.path("site")), want)
        self.assertEqual(leftovers(self.root), [])


# The clients again with their connections kept, as the launcher keeps them:
# listings come in chunks and each connection goes on.
class KeptNpmWebdavTests(NpmWebdavTests):
    extra_options = {"enable_keep_alive": "yes"}


class KeptRcloneMountTests(RcloneMountTests):
    extra_options = {"enable_keep_alive": "yes"}


if __name__ == "__main__":
    qvtest.main()
