"""Folders of a hosting domain end to end: files named by their paths, moved through the
hosting service's operations of the fake cloud, by the engine process."""

import hashlib
import json
import os
import unittest

import engine_harness as h
import test_transfers as tx

ENGINE, FAKE = tx.ENGINE, tx.FAKE


def setUpModule():
    tx.setUpModule()


def tearDownModule():
    tx.tearDownModule()


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


def log_messages(path):
    """The messages of a JSON-lines log file, with their records."""
    out = []
    if os.path.exists(path):
        with open(path, "rb") as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    return out


class HostingFolderTest(unittest.TestCase):
    # The engine, the fake cloud and the signed-in user of the transfer tests.
    setUp = tx.TransferTest.setUp
    sign_in = tx.TransferTest.sign_in
    local = tx.TransferTest.local

    def calls(self):
        """The fake's count of calls by path, and those of the drive's file operations."""
        calls = self.fake_cloud.call("stats")["calls"]
        return calls, {k: n for k, n in calls.items() if k.startswith("/v2/file/")}

    def test_an_upload_scan_makes_each_folder_and_file_under_its_path(self):
        sizes = {"a.txt": 3, "big.bin": 4194304 * 2 + 5, "sub/b.txt": 700,
                 "sub/low/c.txt": 0, "sub/low/d.txt": 9000}
        data = {rel: os.urandom(n) for rel, n in sizes.items()}
        for rel, content in data.items():
            self.local("hup/" + rel, content)
        os.makedirs(os.path.join(self.root, "local", "hup", "empty"))
        req = tx.pb["transfer_task"].CreateUploadTransferTaskRequest(DomainID="dom",
                                                                     UserID=self.user)
        req.TaskList.add(LocalAbsPath=os.path.join(self.root, "local", "hup"), CloudDriveID="1",
                         CloudParentFileID="/", DomainMode="hosting")
        answer = self.tasks.CreateUploadTransferTask(req, timeout=30)
        self.assertEqual((answer.TaskList[0].FileType, answer.TaskList[0].Error), ("folder", ""))

        def arrived():
            files = {f["id"]: f for f in self.fake_cloud.files()}
            return all("/hup/" + rel in files for rel in data) and files
        files = h.wait_until(arrived, timeout=180)
        self.assertTrue(files, "the folder never arrived: %s" % self.fake_cloud.files())
        for rel, content in data.items():
            with self.subTest(file=rel):
                got = files["/hup/" + rel]
                self.assertEqual((got["type"], got["size"], got["sha1"]),
                                 ("file", len(content), sha1(content)))
                self.assertEqual(got["parent"], os.path.dirname("/hup/" + rel))
        for folder, parent in (("/hup", "/"), ("/hup/sub", "/hup"), ("/hup/sub/low", "/hup/sub"),
                               ("/hup/empty", "/hup")):
            with self.subTest(folder=folder):
                self.assertEqual((files[folder]["type"], files[folder]["parent"]),
                                 ("folder", parent))
        calls, drive = self.calls()
        self.assertEqual(drive, {}, "a hosting upload asked the drive API")
        self.assertGreaterEqual(calls.get("/v2/hosting/file/complete", 0), len(data))

        # The upload callbacks log to the task managers' own file, not to the main log.
        managers = os.path.join(self.engine.logs, "datatransfer_.log")

        def completed():
            records = [r for r in log_messages(managers) if r.get("Message") == "OnFileComplete"]
            return records if len(records) >= len(data) else None
        records = h.wait_until(completed, timeout=60)
        self.assertTrue(records, "datatransfer_.log: %s" % log_messages(managers))
        self.assertEqual({r["Task"]["LocalPath"] for r in records},
                         {os.path.join(self.root, "local", "hup", rel) for rel in data})
        main = log_messages(os.path.join(self.engine.logs, "datatransfer.log"))
        self.assertFalse([r for r in main if r.get("Message") in ("OnFileComplete",
                                                                  "OnUploadBegin")])

    def test_a_download_scan_lists_each_folder_by_its_path(self):
        sizes = {"x.txt": 1000, "big.bin": 4194304 + 7, "sub/y.txt": 1, "sub/deeper/z.txt": 0,
                 "sub/deeper/w.txt": 33333}
        for rel, n in sizes.items():
            self.fake_cloud.call("hosting/add", {"path": "/hdl/" + rel, "size": n})
        self.fake_cloud.call("hosting/add", {"path": "/hdl/none", "type": "folder"})
        expected = {f["id"]: f for f in self.fake_cloud.files() if f["id"].startswith("/hdl/")}
        target = os.path.join(self.root, "dl", "hdl")
        req = tx.pb["transfer_task"].CreateDownloadTransferTaskRequest(DomainID="dom",
                                                                       UserID=self.user)
        req.TaskList.add(LocalPath=target, CloudDriveID="1", CloudFileID="/hdl",
                         DomainMode="hosting")
        answer = self.tasks.CreateDownloadTransferTask(req, timeout=30)
        self.assertEqual((answer.TaskList[0].FileType, answer.TaskList[0].Error), ("folder", ""))
        self.assertEqual(answer.TaskList[0].CloudFileName, "hdl")

        def done():
            for rel in sizes:
                path = os.path.join(target, rel)
                if not os.path.isfile(path) or os.path.exists(path + ".download"):
                    return False
            return not any(n.endswith(".download") for _, _, names in os.walk(target)
                           for n in names)
        self.assertTrue(h.wait_until(done, timeout=180),
                        "not every file arrived: %s" % list(os.walk(target)))
        for rel, n in sizes.items():
            with self.subTest(file=rel):
                with open(os.path.join(target, rel), "rb") as f:
                    content = f.read()
                self.assertEqual(len(content), n)
                self.assertEqual(sha1(content), expected["/hdl/" + rel]["sha1"])
        self.assertTrue(os.path.isdir(os.path.join(target, "none")))
        calls, drive = self.calls()
        self.assertEqual(drive, {}, "a hosting download asked the drive API")
        # One page for each of the four folders.
        self.assertEqual(calls.get("/v2/hosting/file/list"), 4, calls)


if __name__ == "__main__":
    unittest.main()
