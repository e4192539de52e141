"""Transfers end to end: the engine process against the fake drive service and object storage,
driven by the independent Python client."""

import contextlib
import hashlib
import os
import sqlite3
import queue
import shutil
import subprocess
import threading
import time
import unittest

import grpc

import engine_harness as h

ENGINE = os.environ["DT_ENGINE"]
FAKE = os.environ["DT_FAKE_CLOUD"]
PROTOS = os.environ["DT_PROTO_DIR"]
pb = None


def setUpModule():
    global pb, stub_dir
    stub_dir = h.temp_root("dt-e2e-stubs-")
    pb = h.make_stubs(PROTOS, stub_dir)


def tearDownModule():
    shutil.rmtree(stub_dir, ignore_errors=True)


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


class Progress:
    """A TaskProgress stream whose events are kept, newest record per task."""

    def __init__(self, channel, domain, user):
        stub = pb["event_stream_grpc"].NotifyServiceStub(channel)
        self.call = stub.TaskProgress(pb["event_stream"].TaskProgressRequest(
            DomainID=domain, UserID=user, MaxAggDuration=100))
        self.lock = threading.Lock()
        self.latest = {}
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for msg in self.call:
                with self.lock:
                    for ev in msg.EventList:
                        self.latest[ev.TaskID] = ev
        except grpc.RpcError:
            pass

    def event(self, task_id):
        with self.lock:
            return self.latest.get(task_id)

    def state(self, task_id):
        with self.lock:
            ev = self.latest.get(task_id)
            return ev.State if ev else None

    def close(self):
        self.call.cancel()


class EngineTestCase(unittest.TestCase):
    """An engine process signed in against its own fake cloud."""

    def setUp(self):
        self.root = h.temp_root("dt-e2e-tx-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.fake_cloud = h.FakeCloud(FAKE)
        self.addCleanup(self.fake_cloud.stop)
        self.engine = h.Engine(ENGINE, self.root, extra_env={"SSL_CERT_FILE": self.fake_cloud.ca})
        self.engine.start()
        self.addCleanup(self.engine.stop)
        self.channel = self.engine.channel()
        self.addCleanup(self.channel.close)
        self.user = "u1"
        self.sign_in()
        self.tasks = pb["transfer_task_grpc"].TransferTaskServiceStub(self.channel)

    def sign_in(self):
        requests = queue.Queue()
        stub = pb["auth_grpc"].AuthServiceStub(self.channel)
        call = stub.Token(iter(requests.get, None))
        requests.put(pb["auth"].TokenRequestStream(
            DomainID="dom", UserID=self.user, AccessToken="tok", ApiEndPoint=self.fake_cloud.endpoint,
            TokenExpiredTime=int((time.time() + 3600) * 1000)))
        self.assertEqual(next(call).TokenStatus, "normal")
        self.addCleanup(lambda: (call.cancel(), requests.put(None)))

    def local(self, rel, data):
        path = os.path.join(self.root, "local", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, *paths):
        req = pb["transfer_task"].CreateUploadTransferTaskRequest(DomainID="dom", UserID=self.user)
        for p in paths:
            req.TaskList.add(LocalAbsPath=p, CloudDriveID="1", CloudParentFileID="root")
        return self.tasks.CreateUploadTransferTask(req, timeout=30)

    def cloud_file(self, name):
        for f in self.fake_cloud.files():
            if f["name"] == name and f["type"] == "file":
                return f
        return None

    def listed(self):
        return {t.TaskID: t for t in self.tasks.ListTransferTask(
            pb["transfer_task"].ListTransferTaskRequest(DomainID="dom", UserID=self.user,
                                                        Action="upload"), timeout=30).TaskList}


class TransferTest(EngineTestCase):
    def test_files_of_zero_and_four_mebibytes_plus_one_arrive_intact(self):
        progress = Progress(self.channel, "dom", self.user)
        self.addCleanup(progress.close)
        empty = self.local("empty.bin", b"")
        big_data = os.urandom(4194305)
        big = self.local("big.bin", big_data)
        answer = self.upload(empty, big, os.path.join(self.root, "local", "missing.bin"))
        self.assertEqual([i.Error for i in answer.TaskList[:2]], ["", ""])
        self.assertIn("missing.bin", answer.TaskList[2].Error)
        self.assertEqual(answer.TaskList[2].Action, "upload")

        for name, data in (("empty.bin", b""), ("big.bin", big_data)):
            with self.subTest(name=name):
                got = h.wait_until(lambda: self.cloud_file(name))
                self.assertIsNotNone(got, "the file never arrived")
                self.assertEqual(got["size"], len(data))
                self.assertEqual(got["sha1"], sha1(data))
        ids = [i.TaskID for i in answer.TaskList[:2]]
        self.assertTrue(h.wait_until(lambda: all(progress.state(i) == "Completed" for i in ids),
                                     timeout=60))

    def test_a_tree_of_three_levels_without_its_symbolic_link(self):
        self.local("tree/top.txt", b"top")
        self.local("tree/mid/mid.txt", b"mid" * 100)
        self.local("tree/mid/low/low.txt", b"low" * 1000)
        os.symlink(os.path.join(self.root, "local", "tree", "top.txt"),
                   os.path.join(self.root, "local", "tree", "mid", "link.txt"))
        answer = self.upload(os.path.join(self.root, "local", "tree"))
        self.assertEqual(answer.TaskList[0].FileType, "folder")
        self.assertEqual(answer.TaskList[0].Error, "")

        def arrived():
            names = {f["name"] for f in self.fake_cloud.files()}
            return {"top.txt", "mid.txt", "low.txt"} <= names and names
        names = h.wait_until(arrived)
        self.assertTrue(names, "the tree never arrived")
        self.assertNotIn("link.txt", names)
        by_name = {f["name"]: f for f in self.fake_cloud.files()}
        # Each level under its own cloud folder.
        self.assertEqual(by_name["tree"]["parent"], "root")
        self.assertEqual(by_name["mid"]["parent"], by_name["tree"]["id"])
        self.assertEqual(by_name["low"]["parent"], by_name["mid"]["id"])
        self.assertEqual(by_name["low.txt"]["parent"], by_name["low"]["id"])
        self.assertEqual(by_name["low.txt"]["sha1"], sha1(b"low" * 1000))

    def test_a_folder_of_250_files_downloads_in_three_pages(self):
        folder = self.fake_cloud.call("seed_tree", {"name": "big", "count": 250, "size": 1000})["file_id"]
        target = os.path.join(self.root, "dl", "big")
        started = time.monotonic()
        req = pb["transfer_task"].CreateDownloadTransferTaskRequest(DomainID="dom", UserID=self.user)
        req.TaskList.add(LocalPath=target + "/", CloudDriveID="1", CloudFileID=folder)
        answer = self.tasks.CreateDownloadTransferTask(req, timeout=30)
        self.assertEqual(answer.TaskList[0].Error, "")
        self.assertEqual(answer.TaskList[0].FileType, "folder")
        self.assertEqual(answer.TaskList[0].LocalPath, target)
        expected = {f["name"]: f for f in self.fake_cloud.files() if f["parent"] == folder}
        self.assertEqual(len(expected), 250)

        def done():
            if not os.path.isdir(target):
                return False
            names = [n for n in os.listdir(target) if not n.endswith(".download")]
            return len(names) == 250 and not any(n.endswith(".download") for n in os.listdir(target))
        self.assertTrue(h.wait_until(done, timeout=240), "not every file arrived")
        elapsed = time.monotonic() - started
        print("\nfolder download of 250 files: %.2f s" % elapsed)
        for name, f in expected.items():
            with open(os.path.join(target, name), "rb") as fh:
                self.assertEqual(sha1(fh.read()), f["sha1"], name)
        self.assertEqual(self.fake_cloud.call("stats")["list_pages"], 3)

    def test_history_and_configuration(self):
        path = self.local("h.txt", b"history")
        answer = self.upload(path)
        self.assertTrue(h.wait_until(lambda: self.cloud_file("h.txt")))
        history = pb["history_grpc"].HistoryServiceStub(self.channel)
        listed = h.wait_until(lambda: history.ListHistory(pb["history"].ListHistoryRequest(
            DomainID="dom", UserID=self.user), timeout=30).HistoryList)
        self.assertEqual(len(listed), 1)
        item = listed[0]
        self.assertEqual((item.LocalAbsPath, item.Action, item.FileType, item.FileSize,
                          item.TransmittedSize), (path, "upload", "file", 7, 7))
        self.assertEqual(item.FileName, "h.txt")
        self.assertEqual(answer.TaskList[0].Error, "")
        deleted = history.DeleteHistory(pb["history"].DeleteHistoryRequest(
            DomainID="dom", UserID=self.user, HistoryID=item.ID), timeout=30)
        self.assertEqual(deleted.HistoryID, item.ID)
        self.assertEqual(len(history.ListHistory(pb["history"].ListHistoryRequest(
            DomainID="dom", UserID=self.user), timeout=30).HistoryList), 0)
        cleared = history.ClearHistory(pb["history"].ClearHistoryRequest(
            DomainID="dom", UserID=self.user), timeout=30)
        self.assertTrue(cleared.ClearSuccess)

        config = pb["configuration_grpc"].ConfigurationServiceStub(self.channel)
        updated = config.UpdateConfig(pb["configuration"].UpdateConfigRequest(
            DomainID="dom", UserID=self.user, UploadSystemMaxCurrency=8, MaxHistoryCount=500,
            AllowUploadFileExtRegex=".*"), timeout=30)
        self.assertEqual((updated.UploadSystemMaxCurrency, updated.MaxHistoryCount,
                          updated.Version, updated.AllowUploadFileExtRegex), (8, 500, "0.0.1", ".*"))
        got = config.GetConfig(pb["configuration"].GetConfigRequest(DomainID="dom",
                                                                     UserID=self.user), timeout=30)
        self.assertEqual((got.UploadSystemMaxCurrency, got.MaxHistoryCount,
                          got.AllowUploadFileExtRegex), (8, 500, ""))
        with open(os.path.join(self.engine.data, "datatransfer.toml")) as f:
            self.assertIn("8", f.read())

    def test_a_quota_error_reaches_error_notify(self):
        notify = pb["event_stream_grpc"].NotifyServiceStub(self.channel)
        call = notify.ErrorNotify(pb["event_stream"].ErrorEventRequest(
            DomainID="dom", UserID=self.user, NotifyDuration=1))
        self.addCleanup(call.cancel)
        errors = queue.Queue()

        def read():
            try:
                for m in call:
                    errors.put(m)
            except grpc.RpcError:
                pass
        threading.Thread(target=read, daemon=True).start()
        self.fake_cloud.call("fail", {"path": "/v2/file/create", "status": 400,
                                 "code": "QuotaExhausted", "count": 1000})
        self.upload(self.local("q.txt", b"quota"))
        msg = errors.get(timeout=60)
        self.assertEqual(msg.EventList[0].ErrorCategory, "System")
        self.assertEqual(msg.EventList[0].ErrorCode, "QuotaExhausted")

    def test_pause_resume_and_cancel(self):
        pause = pb["transfer_task"].PauseTransferTaskRequest(DomainID="dom", UserID=self.user,
                                                              PauseAll=True, PauseAllAction="upload")
        self.assertTrue(self.tasks.PauseTransferTask(pause, timeout=30).PauseAll)
        keep = self.local("keep.txt", b"keep")
        drop = self.local("drop.txt", b"drop")
        answer = self.upload(keep, drop)
        keep_id, drop_id = (i.TaskID for i in answer.TaskList)

        def listed():
            return {t.TaskID: t for t in self.tasks.ListTransferTask(
                pb["transfer_task"].ListTransferTaskRequest(DomainID="dom", UserID=self.user,
                                                            Action="upload"), timeout=30).TaskList}
        tasks = listed()
        self.assertTrue(tasks[keep_id].IsPaused and tasks[drop_id].IsPaused)

        cancel = pb["transfer_task"].CancelTransferTaskRequest(DomainID="dom", UserID=self.user)
        cancel.TaskList.add(TaskID=drop_id, Action="upload")
        self.assertEqual(self.tasks.CancelTransferTask(cancel, timeout=30).TaskList[0].Error, "")
        self.assertNotIn(drop_id, listed())

        resume = pb["transfer_task"].ResumeTransferTaskRequest(DomainID="dom", UserID=self.user,
                                                                ResumeAll=True,
                                                                ResumeAllAction="upload")
        self.assertTrue(self.tasks.ResumeTransferTask(resume, timeout=30).ResumeAll)
        self.assertTrue(h.wait_until(lambda: self.cloud_file("keep.txt")))
        self.assertIsNone(self.cloud_file("drop.txt"))

    def test_repeated_server_errors_retry_then_fail_until_resolved(self):
        self.fake_cloud.call("fail", {"path": "/v2/file/create", "status": 503,
                                 "code": "ServiceUnavailable", "count": 100000})
        task_id = self.upload(self.local("r.txt", b"retry me")).TaskList[0].TaskID
        seen = set()

        def failed():
            t = self.listed().get(task_id)
            if t:
                seen.add(t.State)
            return t is not None and t.State == "Fail"
        self.assertTrue(h.wait_until(failed, timeout=240, interval=0.5), seen)
        self.assertIn("Retry", seen)
        self.assertIsNone(self.cloud_file("r.txt"))

        self.fake_cloud.call("fail", {"path": "/v2/file/create", "status": 503, "code": "x", "count": 0})
        resolve = pb["transfer_task"].ResolveFailedTaskRequest(DomainID="dom", UserID=self.user)
        resolve.TaskList.add(TaskID=task_id, Action="upload")
        self.assertEqual(self.tasks.ResolveFailedTask(resolve, timeout=30).TaskList[0].Error, "")
        self.assertTrue(h.wait_until(lambda: self.cloud_file("r.txt"), timeout=120))

    def test_a_killed_engine_resumes_its_upload_without_sending_a_part_twice(self):
        data = os.urandom(6 * 4194304 + 1234)
        path = self.local("resume.bin", data)
        progress = Progress(self.channel, "dom", self.user)
        # The second part request stalls: the engine dies with that part unfinished.
        self.fake_cloud.call("stall", {"after": 1})
        task_id = self.upload(path).TaskList[0].TaskID

        store = os.path.join(self.engine.data, "dom", self.user, "upload", "task")

        def stored_parts():
            if not os.path.exists(store):
                return 0
            with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % store, uri=True)) as db:
                try:
                    return db.execute("SELECT count(*) FROM part").fetchone()[0]
                except sqlite3.Error:
                    return 0

        def one_part_stored_one_stalled():
            return self.fake_cloud.call("stats")["stalled"] == 1 and stored_parts() >= 1
        self.assertTrue(h.wait_until(one_part_stored_one_stalled, timeout=60),
                        (self.fake_cloud.call("stats"), progress.event(task_id)))
        progress.close()
        self.engine.kill()
        self.channel.close()
        self.fake_cloud.call("release")

        self.engine.start()
        self.channel = self.engine.channel()
        self.tasks = pb["transfer_task_grpc"].TransferTaskServiceStub(self.channel)
        self.sign_in()
        got = h.wait_until(lambda: self.cloud_file("resume.bin"), timeout=180)
        self.assertIsNotNone(got, "the upload never completed after the restart")
        self.assertEqual(got["sha1"], sha1(data))
        puts = self.fake_cloud.call("stats")["puts"]
        twice = {k: n for k, n in puts.items() if n > 1}
        # Only the part that never finished goes again.
        self.assertLessEqual(len(twice), 1, twice)
        self.assertTrue(all(n == 2 for n in twice.values()), twice)


class ErrorNotices:
    """An ErrorNotify stream whose events are kept."""

    def __init__(self, channel, domain, user):
        stub = pb["event_stream_grpc"].NotifyServiceStub(channel)
        self.call = stub.ErrorNotify(pb["event_stream"].ErrorEventRequest(
            DomainID=domain, UserID=user, NotifyDuration=1))
        self.lock = threading.Lock()
        self.codes = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for msg in self.call:
                with self.lock:
                    self.codes.extend(e.ErrorCode for e in msg.EventList)
        except grpc.RpcError:
            pass

    def seen(self):
        with self.lock:
            return list(self.codes)

    def close(self):
        self.call.cancel()


class HostileCloudTest(EngineTestCase):
    """What a hostile or broken cloud does to the engine process."""

    def restart(self, extra_env=None):
        """A new engine process on the same data, signed in again."""
        self.engine.kill()
        self.channel.close()
        self.engine.env.update(extra_env or {})
        self.engine.start()
        self.channel = self.engine.channel()
        self.addCleanup(self.channel.close)
        self.tasks = pb["transfer_task_grpc"].TransferTaskServiceStub(self.channel)
        self.sign_in()

    def store(self, side):
        return os.path.join(self.engine.data, "dom", self.user, side)

    def sql(self, path, statement):
        out = subprocess.run(["sqlite3", path, statement], check=True, capture_output=True,
                             text=True)
        return out.stdout.strip()

    def listed_downloads(self):
        return list(self.tasks.ListTransferTask(pb["transfer_task"].ListTransferTaskRequest(
            DomainID="dom", UserID=self.user, Action="download"), timeout=30).TaskList)

    def download_folder(self, folder, target, mode=""):
        req = pb["transfer_task"].CreateDownloadTransferTaskRequest(DomainID="dom",
                                                                   UserID=self.user)
        req.TaskList.add(LocalPath=target + "/", CloudDriveID="1", CloudFileID=folder,
                         CheckNameMode=mode)
        return self.tasks.CreateDownloadTransferTask(req, timeout=30)

    def scan_rows(self):
        return int(self.sql(os.path.join(self.store("download"), "dst"), "SELECT count(*) FROM dst"))

    def test_a_resumed_sequential_upload_takes_the_parts_the_store_lost_from_the_service(self):
        # Four parts of 16 MiB (the last 8 MiB), one after another.
        data = os.urandom(3 * 16 * 1048576 + 8 * 1048576)
        path = self.local("gap.bin", data)
        self.fake_cloud.call("stall", {"after": 2})  # parts 1 and 2 are stored, part 3 is held
        self.upload(path)
        parts = os.path.join(self.store("upload"), "task")

        def stored_parts():
            if not os.path.exists(parts):
                return ""
            with contextlib.suppress(subprocess.CalledProcessError):
                return self.sql(parts, "SELECT group_concat(part_number) FROM "
                                       "(SELECT part_number FROM part ORDER BY part_number)")
            return ""
        self.assertTrue(h.wait_until(lambda: self.fake_cloud.call("stats")["stalled"] == 1
                                     and stored_parts() == "1,2", timeout=120),
                        (self.fake_cloud.call("stats"), stored_parts()))
        # The engine dies after the service stored part 1 and before its row was written.
        self.engine.kill()
        self.sql(parts, "DELETE FROM part WHERE part_number=1")
        self.fake_cloud.call("release")

        self.fake_cloud.call("stall", {"after": 0})  # part 3 again: the run shows what it stored
        self.restart()
        self.assertTrue(h.wait_until(lambda: self.fake_cloud.call("stats")["stalled"] == 1,
                                     timeout=120), "the resumed upload never sent its next part")
        self.assertEqual(stored_parts(), "1,2")  # the part the service held is stored again
        self.fake_cloud.call("release")
        got = h.wait_until(lambda: self.cloud_file("gap.bin"), timeout=180)
        self.assertIsNotNone(got, "the upload never completed")
        self.assertEqual(got["sha1"], sha1(data))
        puts = self.fake_cloud.call("stats")["puts"]
        by_part = {int(target.rsplit("/", 1)[1]): n for target, n in puts.items()}
        self.assertEqual((by_part[1], by_part[2]), (1, 1), puts)  # neither was sent again

    def test_sizes_no_file_can_have_and_refused_names_fail_their_task_alone(self):
        # An engine that ran out of memory planning such a size dies at this limit instead of
        # taking the machine with it.
        options = os.environ.get("ASAN_OPTIONS", "")
        self.restart({"ASAN_OPTIONS": (options + ":" if options else "") + "hard_rss_limit_mb=3000"})
        notices = ErrorNotices(self.channel, "dom", self.user)
        self.addCleanup(notices.close)
        folder = self.fake_cloud.call("add", {"name": "hostile", "type": "folder"})["file_id"]
        self.fake_cloud.call("add", {"parent": folder, "name": "ok.txt", "size": 10})
        huge = self.fake_cloud.call("add", {"parent": folder, "name": "huge", "size": 10,
                                       "reported_size": 1 << 62})["file_id"]
        self.fake_cloud.call("add", {"parent": folder, "name": "negative", "size": 10,
                                "reported_size": -1})
        self.fake_cloud.call("add", {"parent": folder, "name": "..", "size": 10})
        self.fake_cloud.call("add", {"parent": folder, "name": "a/b", "size": 10})
        target = os.path.join(self.root, "dl", "hostile")
        answer = self.download_folder(folder, target)
        self.assertEqual(answer.TaskList[0].Error, "")

        self.assertTrue(h.wait_until(lambda: os.path.exists(os.path.join(target, "ok.txt")),
                                     timeout=120), self.engine.stderr_text()[-2000:])

        def failed():
            return {t.LocalPath: t.Error for t in self.listed_downloads() if t.State == "Fail"}
        self.assertTrue(h.wait_until(lambda: len(failed()) == 4, timeout=60), failed())
        reasons = failed()
        self.assertTrue(reasons[os.path.join(target, "huge")].startswith("ErrFileSizeOutOfRange"))
        self.assertIn("4611686018427387904", reasons[os.path.join(target, "huge")])
        self.assertTrue(reasons[os.path.join(target, "negative")].startswith(
            "ErrFileSizeOutOfRange"))
        self.assertTrue(reasons[os.path.join(target, '".."')].startswith("CloudFileNameRefused"))
        self.assertTrue(reasons[os.path.join(target, '"a\\x2fb"')].startswith(
            "CloudFileNameRefused"))
        # Nothing was made for the refused names, inside the folder or beside it.
        self.assertEqual(sorted(os.listdir(target)), ["ok.txt"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["hostile"])
        # The scan row ended, as for any child that failed: a restart does not scan again.
        self.assertEqual(self.sql(os.path.join(self.store("download"), "dst"),
                                  "SELECT count(*) FROM dst"), "0")
        self.assertTrue(h.wait_until(
            lambda: sum(c.startswith("CloudFileNameRefused") for c in notices.seen()) == 2,
            timeout=30), notices.seen())

        # A file of such a size is refused when its task is made; the engine goes on.
        req = pb["transfer_task"].CreateDownloadTransferTaskRequest(DomainID="dom",
                                                                   UserID=self.user)
        req.TaskList.add(LocalPath=os.path.join(self.root, "dl", "single"), CloudDriveID="1",
                         CloudFileID=huge)
        single = self.tasks.CreateDownloadTransferTask(req, timeout=30)
        self.assertTrue(single.TaskList[0].Error.startswith("ErrFileSizeOutOfRange"),
                        single.TaskList[0].Error)
        self.assertEqual(len(self.listed_downloads()), 4)
        self.assertIsNone(self.engine.proc.poll())

    def test_a_folder_listing_that_goes_round_fails_its_scan_once(self):
        folder = self.fake_cloud.call("seed_tree", {"name": "round", "count": 2, "size": 10})["file_id"]
        self.fake_cloud.call("loop_listing", {"folder": folder, "marker": "again"})
        target = os.path.join(self.root, "dl", "round")
        self.assertEqual(self.download_folder(folder, target).TaskList[0].Error, "")

        def failed():
            return [t for t in self.listed_downloads() if t.State == "Fail"]
        self.assertTrue(h.wait_until(failed, timeout=60),
                        "pages listed: %d" % self.fake_cloud.call("stats")["list_pages"])
        [task] = failed()
        self.assertEqual(task.LocalPath, target)
        self.assertTrue(task.Error.startswith("ErrFolderListingLoop"), task.Error)
        # The folder's own scan row says so too, and stays out of every later pull.
        self.assertEqual(self.sql(os.path.join(self.store("download"), "dst"),
                                  "SELECT state, error FROM dst"), "3|" + task.Error)
        # What the listing brought is downloaded all the same.
        self.assertTrue(h.wait_until(
            lambda: sorted(n for n in os.listdir(target) if not n.endswith(".download"))
            == ["f0000", "f0001"] and not any(n.endswith(".download") for n in os.listdir(target)),
            timeout=120))
        # The next pull (woken by another folder's download) passes the failed row by: the
        # looping folder was listed in one run of two pages, and each file fetched once.
        other = self.fake_cloud.call("seed_tree", {"name": "other", "count": 0, "size": 0})["file_id"]
        self.assertEqual(self.download_folder(other, os.path.join(self.root, "dl", "other"))
                         .TaskList[0].Error, "")
        self.assertTrue(h.wait_until(lambda: self.scan_rows() == 1, timeout=60))
        stats = self.fake_cloud.call("stats")
        self.assertEqual(stats["list_pages"], 3)
        self.assertEqual(stats["calls"].get("/v2/file/get_download_url"), 2, stats["calls"])

    def test_two_cloud_files_of_one_name_never_land_on_one_local_path(self):
        # Name modes and what lands: the first file of the name keeps it; the second is a
        # failed task of the folder, or takes the next free name.
        cases = (("", {"a.txt": 10}, True), ("auto_rename", {"a.txt": 10, "a(1).txt": 20}, False))
        for mode, want, fails in cases:
            with self.subTest(mode=mode):
                folder = self.fake_cloud.call("add", {"name": "twins-" + mode, "type": "folder"})[
                    "file_id"]
                for size in (10, 20):  # listed in this order
                    self.fake_cloud.call("add", {"parent": folder, "name": "a.txt", "size": size})
                target = os.path.join(self.root, "dl", "twins-" + mode)
                self.assertEqual(self.download_folder(folder, target, mode).TaskList[0].Error, "")

                def landed():
                    if not os.path.isdir(target) or any(n.endswith(".download")
                                                        for n in os.listdir(target)):
                        return None
                    got = {n: os.path.getsize(os.path.join(target, n)) for n in os.listdir(target)}
                    return got if len(got) == len(want) else None
                self.assertTrue(h.wait_until(landed, timeout=120), os.listdir(target))
                self.assertTrue(h.wait_until(lambda: self.scan_rows() == 0, timeout=60))
                self.assertEqual(landed(), want)
                failed = [t for t in self.listed_downloads()
                          if t.State == "Fail" and t.LocalPath.startswith(target + "/")]
                self.assertEqual(len(failed), 1 if fails else 0, failed)
                if fails:
                    self.assertEqual(failed[0].LocalPath, os.path.join(target, "a.txt"))
                    self.assertTrue(failed[0].Error.startswith("CloudFileNameTaken"),
                                    failed[0].Error)
                    self.assertEqual(failed[0].FileSize, 20)

if __name__ == "__main__":
    unittest.main()
