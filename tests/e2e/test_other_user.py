"""Only the OS user that runs the engine, and root, reach its control API and diagnostics pages.

The engine runs as root, as these tests do. The client of another user is a child process
that takes on that user before it starts (subprocess drops the user between fork and exec) and
makes every kind of call for a user signed in by root; the same client run as root passes.
"""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import grpc

import engine_harness as h
import test_transfers as tx

PYTHON = "/usr/bin/python3"
OTHER_USER = 65534
NEEDS_ROOT = "needs root, to run a client as another OS user (uid 65534)"
REFUSAL = ("permission denied: only the user this program runs as (uid 0) and root may "
           "connect; this connection belongs to uid 65534")
DIAGNOSTICS_PORT = 6060
pb = None
# What the other user's client runs: copies of the client and the stubs in a folder of this
# module's own that the other user may read. The checkout and the temporary folder may lie
# below folders that only their owner may enter.
shared = None
CLIENT = None
STUBS = None


def searchable_by_all(path):
    """Whether every user may pass through `path` and each folder above it."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def setUpModule():
    global pb, shared, CLIENT, STUBS
    tx.setUpModule()
    pb = tx.pb
    bases = [tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"]
    base = next((b for b in bases if os.path.isdir(b) and searchable_by_all(b)), None)
    if base is None:
        raise unittest.SkipTest("no folder that another user may enter: " + ", ".join(bases))
    shared = tempfile.mkdtemp(prefix="dt-e2e-other-user-", dir=base)
    os.chmod(shared, 0o755)
    CLIENT = os.path.join(shared, "control_client.py")
    STUBS = os.path.join(shared, "stubs")
    os.mkdir(STUBS, 0o755)
    here = os.path.dirname(os.path.abspath(__file__))
    copies = [(os.path.join(here, "control_client.py"), CLIENT)]
    copies += [(os.path.join(tx.stub_dir, n), os.path.join(STUBS, n))
               for n in os.listdir(tx.stub_dir) if n.endswith(".py")]
    for source, copy in copies:
        shutil.copyfile(source, copy)
        os.chmod(copy, 0o644)


def tearDownModule():
    if shared:
        shutil.rmtree(shared, ignore_errors=True)
    tx.tearDownModule()


def run_as(user, argv):
    """Runs argv as `user` (None: this test's user) and returns its standard output."""
    drop = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    out = subprocess.run(argv, cwd="/", capture_output=True, text=True, timeout=300,
                         env={"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"}, **drop)
    if out.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (argv[1], out.returncode, out.stderr))
    return out.stdout


def socket_inodes_listening(port):
    """The inodes of the sockets listening on `port` of 127.0.0.1."""
    want = "0100007F:%04X" % port
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def holds_socket(pid, inodes):
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


GET_PAGE = """
import sys, urllib.error, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=30) as r:
        print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
"""


@unittest.skipUnless(os.geteuid() == 0, NEEDS_ROOT)
class OtherUserTest(tx.EngineTestCase):
    """The engine, the fake cloud and the user u1 signed in by root, as in the transfer tests."""

    def setUp(self):
        super().setUp()
        self.ids = {"DomainID": "dom", "UserID": self.user}
        self.history = pb["history_grpc"].HistoryServiceStub(self.channel)
        self.config = pb["configuration_grpc"].ConfigurationServiceStub(self.channel)

    def write(self, path, data, mode):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def listed_history(self):
        return self.history.ListHistory(pb["history"].ListHistoryRequest(**self.ids),
                                        timeout=30).HistoryList

    def state(self, folders):
        """What another user's calls could change: tasks, history, settings, cloud files, files."""
        tasks = {}
        for action in ("upload", "download"):
            tasks[action] = sorted((t.TaskID, t.State, t.IsPaused) for t in
                                   self.tasks.ListTransferTask(
                                       pb["transfer_task"].ListTransferTaskRequest(
                                           Action=action, **self.ids), timeout=30).TaskList)
        history = sorted((i.ID, i.LocalAbsPath) for i in self.listed_history())
        config = str(self.config.GetConfig(pb["configuration"].GetConfigRequest(**self.ids),
                                           timeout=30))
        with open(os.path.join(self.engine.data, "datatransfer.toml"), "rb") as f:
            settings = f.read()
        cloud = sorted((f["id"], f["name"]) for f in self.fake_cloud.files())
        files = {p: sorted(os.listdir(p)) for p in folders}
        return {"tasks": tasks, "history": history, "config": config, "settings": settings,
                "cloud": cloud, "files": files}

    def test_a_client_of_another_user_is_refused_every_call_and_changes_nothing(self):
        # The user's state: a finished upload (in the cloud and the history), an upload that
        # waits paused, settings of its own.
        kept = self.write(os.path.join(self.root, "kept.txt"), b"kept", 0o600)
        self.assertEqual(self.upload(kept).TaskList[0].Error, "")
        cloud_kept = h.wait_until(lambda: self.cloud_file("kept.txt"))
        self.assertIsNotNone(cloud_kept)
        entry = h.wait_until(self.listed_history)[0]
        self.assertTrue(self.tasks.PauseTransferTask(pb["transfer_task"].PauseTransferTaskRequest(
            PauseAll=True, PauseAllAction="upload", **self.ids), timeout=30).PauseAll)
        waiting = self.write(os.path.join(self.root, "waiting.txt"), b"waiting", 0o600)
        self.assertEqual(self.upload(waiting).TaskList[0].Error, "")
        self.config.UpdateConfig(pb["configuration"].UpdateConfigRequest(
            UploadSystemMaxCurrency=3, **self.ids), timeout=30)

        # What only root may read or write: a 0700 folder with a 0600 file in it. And a folder
        # of the other user's own.
        private = os.path.join(self.root, "private")
        os.mkdir(private, 0o700)
        secret = self.write(os.path.join(private, "secret.txt"), b"root only", 0o600)
        theirs = tempfile.mkdtemp(prefix="dt-e2e-theirs-")
        self.addCleanup(shutil.rmtree, theirs, True)
        os.chown(theirs, OTHER_USER, OTHER_USER)
        folders = [theirs, private]
        args = {"domain": "dom", "user": self.user, "endpoint": "127.0.0.1:9", "drive_id": "1",
                "file_id": cloud_kept["id"], "history_id": entry.ID,
                "download_to": [theirs + "/", private + "/"], "upload": secret}
        before = self.state(folders)

        got = json.loads(run_as(OTHER_USER, [PYTHON, CLIENT, STUBS, str(self.engine.port),
                                             json.dumps(args)]))
        self.assertEqual(len(got), 19, sorted(got))
        for name, (code, details) in sorted(got.items()):
            with self.subTest(call=name):
                self.assertEqual((code, details), ("PERMISSION_DENIED", REFUSAL))
        self.assertEqual(self.state(folders), before)
        self.assertEqual(sorted(os.listdir(private)), ["secret.txt"])
        # One connection, one warning that names the user.
        refusals = [line for line in self.engine.log_text().splitlines()
                    if '"Message":"GRPCPeerRefused"' in line]
        self.assertEqual(len(refusals), 1, refusals)
        self.assertIn('"PeerUID":65534', refusals[0])

        # The same client run by the engine's own user is served, and does what it asks.
        args["endpoint"] = self.fake_cloud.endpoint
        got = json.loads(run_as(None, [PYTHON, CLIENT, STUBS, str(self.engine.port),
                                       json.dumps(args)]))
        for name, (code, details) in sorted(got.items()):
            with self.subTest(call=name):
                silent = name in ("TaskProgress", "ErrorNotify")
                self.assertEqual(code, "DEADLINE_EXCEEDED" if silent else "OK", details)
        with self.assertRaises(grpc.RpcError) as e:
            self.config.GetConfig(pb["configuration"].GetConfigRequest(**self.ids), timeout=30)
        self.assertEqual(e.exception.details(), "NoCredential")

    def test_the_diagnostics_pages_refuse_a_client_of_another_user(self):
        # The diagnostics port is fixed: an engine of a test running beside may hold it.
        if not holds_socket(self.engine.proc.pid, socket_inodes_listening(DIAGNOSTICS_PORT)):
            self.skipTest("another process holds port %d" % DIAGNOSTICS_PORT)
        for page in ("", "threads", "memory", "build"):
            url = "http://127.0.0.1:%d/debug/pprof/%s" % (DIAGNOSTICS_PORT, page)
            with self.subTest(page=page):
                theirs = run_as(OTHER_USER, [PYTHON, "-c", GET_PAGE, url])
                self.assertTrue(theirs.startswith("403 " + REFUSAL), theirs)
                self.assertTrue(run_as(None, [PYTHON, "-c", GET_PAGE, url]).startswith("200 "))


if __name__ == "__main__":
    unittest.main()
