"""The engine as a process, and an independent client of its control API.

The client's stubs are made here, at test time, by protoc and grpc_python_plugin from the
project's own protocol files, so the messages are decoded by code that shares nothing with the
engine's C++.
"""

import contextlib
import importlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import grpc

PROTO_FILES = ["auth", "configuration", "transfer_task", "history", "event_stream"]


def make_stubs(proto_dir, out_dir):
    """Compiles the protocol files into Python modules in out_dir and imports them."""
    subprocess.run(
        ["protoc", "-I", proto_dir, "--python_out", out_dir, "--grpc_python_out", out_dir,
         "--plugin=protoc-gen-grpc_python=" + shutil.which("grpc_python_plugin")]
        + [os.path.join(proto_dir, name + ".proto") for name in PROTO_FILES],
        check=True)
    sys.path.insert(0, out_dir)
    modules = {}
    for name in PROTO_FILES:
        modules[name] = importlib.import_module(name + "_pb2")
        modules[name + "_grpc"] = importlib.import_module(name + "_pb2_grpc")
    return modules


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline_seconds=30):
    end = time.monotonic() + deadline_seconds
    while time.monotonic() < end:
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        time.sleep(0.05)
    return False


class Engine:
    """One engine process with its own data and log folders."""

    def __init__(self, binary, root, port=None, extra_env=None):
        self.binary = binary
        self.root = root
        self.data = os.path.join(root, "data")
        self.logs = os.path.join(root, "log")
        self.port = port or free_port()
        self.env = dict(os.environ)
        self.env.update(extra_env or {})
        self.proc = None

    def start(self, wait=True):
        self._close_outputs()
        self.stdout = open(os.path.join(self.root, "stdout.txt"), "ab")
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "ab")
        self.proc = subprocess.Popen(
            [self.binary, "--dataPath=" + self.data, "--logPath=" + self.logs,
             "--port=%d" % self.port],
            stdout=self.stdout, stderr=self.stderr, env=self.env)
        if wait and not wait_for_port(self.port):
            raise RuntimeError("the engine did not open its port: " + self.stderr_text())
        return self

    def stderr_text(self):
        with open(os.path.join(self.root, "stderr.txt"), "rb") as f:
            return f.read().decode(errors="replace")

    def log_text(self):
        path = os.path.join(self.logs, "datatransfer.log")
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=30)

    def channel(self):
        return grpc.insecure_channel("127.0.0.1:%d" % self.port)

    def _close_outputs(self):
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        self.stdout = self.stderr = None

    def stop(self):
        self.kill()
        self._close_outputs()
        # A sanitizer build writes what it finds to standard error: a finding fails the test.
        path = os.path.join(self.root, "stderr.txt")
        if os.path.exists(path):
            text = self.stderr_text()
            for marker in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer"):
                at = text.find(marker)
                if at >= 0:
                    raise AssertionError("the engine's sanitizer reported:\n" + text[at:at + 8000])


def temp_root(prefix):
    return tempfile.mkdtemp(prefix=prefix)


class FakeCloud:
    """The fake drive service and object storage (tests/e2e/fake_cloud.cpp) as a process."""

    def __init__(self, binary):
        import json
        import ssl
        self.proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        info = json.loads(line)
        self.port = info["port"]
        self.ca = info["ca"]
        self.endpoint = "127.0.0.1:%d" % self.port
        self._ssl = ssl.create_default_context(cafile=self.ca)

    def call(self, path, body=None):
        import json
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("https://%s/_fake/%s" % (self.endpoint, path), data=data,
                                     method="POST" if data is not None else "GET")
        with urllib.request.urlopen(req, context=self._ssl, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def files(self):
        return self.call("files")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()


def wait_until(predicate, timeout=120, interval=0.1):
    """Polls `predicate` until it gives a true value or `timeout` passes; returns its value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


class StalledService:
    """A peer on loopback that takes connections and reads what is sent, but never answers."""

    def __init__(self):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.conns = []
        self.requests = 0  # connections on which bytes arrived
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import threading
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        counted = False
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            if not counted:
                counted = True
                with self.lock:
                    self.requests += 1

    def taken(self):
        with self.lock:
            return self.requests

    def stop(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                with contextlib.suppress(OSError):
                    c.close()
