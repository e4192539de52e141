"""Transfers end to end: the engine process against the fake drive service and object storage,
driven by the independent Python client."""

import hashlib
import os
import queue
import shutil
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

    def state(self, task_id):
        with self.lock:
            ev = self.latest.get(task_id)
            return ev.State if ev else None

    def close(self):
        self.call.cancel()


class TransferTest(unittest.TestCase):
    def setUp(self):
        self.root = h.temp_root("dt-e2e-tx-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.cloud = h.FakeCloud(FAKE)
        self.addCleanup(self.cloud.stop)
        self.engine = h.Engine(ENGINE, self.root, extra_env={"SSL_CERT_FILE": self.cloud.ca})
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
            DomainID="dom", UserID=self.user, AccessToken="tok", ApiEndPoint=self.cloud.endpoint,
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
        for f in self.cloud.files():
            if f["name"] == name and f["type"] == "file":
                return f
        return None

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


if __name__ == "__main__":
    unittest.main()
