"""The engine process driven over loopback by an independent Python client."""

import os
import queue
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import grpc

import engine_harness as h

ENGINE = os.environ["DT_ENGINE"]
PROTOS = os.environ["DT_PROTO_DIR"]
pb = None


def setUpModule():
    global pb, stub_dir
    stub_dir = h.temp_root("dt-e2e-stubs-")
    pb = h.make_stubs(PROTOS, stub_dir)


def tearDownModule():
    shutil.rmtree(stub_dir, ignore_errors=True)


def millis_from_now(seconds):
    return int((time.time() + seconds) * 1000)


class TokenStream:
    """A Token stream: messages are queued, answers read with a deadline."""

    def __init__(self, channel):
        self.requests = queue.Queue()
        self.answers = queue.Queue()
        stub = pb["auth_grpc"].AuthServiceStub(channel)
        self.call = stub.Token(iter(self.requests.get, None))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            for answer in self.call:
                self.answers.put(answer)
        except grpc.RpcError:
            pass

    def send(self, domain, user, token, expiry_millis, endpoint="127.0.0.1:9"):
        self.requests.put(pb["auth"].TokenRequestStream(
            DomainID=domain, UserID=user, AccessToken=token, ApiEndPoint=endpoint,
            TokenExpiredTime=expiry_millis))

    def next(self, timeout=20):
        return self.answers.get(timeout=timeout)

    def close(self):
        self.call.cancel()
        self.requests.put(None)


class EngineTest(unittest.TestCase):
    """One engine for the class."""

    @classmethod
    def setUpClass(cls):
        cls.root = h.temp_root("dt-e2e-")
        cls.engine = h.Engine(ENGINE, cls.root).start()
        cls.channel = cls.engine.channel()

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.engine.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def token(self, domain, user):
        stream = TokenStream(self.channel)
        self.addCleanup(stream.close)
        stream.send(domain, user, "tok-" + user, millis_from_now(3600))
        answer = stream.next()
        self.assertEqual(answer.TokenStatus, "normal")
        return stream


class TestTokensAndValidation(EngineTest):
    def test_fresh_token_is_normal_and_expiring_one_expired(self):
        stream = TokenStream(self.channel)
        self.addCleanup(stream.close)
        stream.send("dom", "alice", "tok", millis_from_now(3600))
        answer = stream.next()
        self.assertEqual((answer.DomainID, answer.UserID, answer.TokenStatus),
                         ("dom", "alice", "normal"))
        # Only these three fields travel.
        self.assertEqual([f.name for f, _ in answer.ListFields()],
                         ["DomainID", "UserID", "TokenStatus"])

        stream.send("dom", "bob", "tok", millis_from_now(300))
        got = {(a.UserID, a.TokenStatus) for a in (stream.next(), stream.next())}
        self.assertEqual(got, {("bob", "expired")})

        stream.send("dom", "carol", "", millis_from_now(3600))
        self.assertEqual(stream.next().TokenStatus, "expired")

    def test_unary_calls_are_validated(self):
        self.token("dom", "valid")
        history = pb["history_grpc"].HistoryServiceStub(self.channel)
        config = pb["configuration_grpc"].ConfigurationServiceStub(self.channel)
        cases = [
            ("", "", "ErrDomainIDIsEmpty"),
            ("dom", "", "ErrUserIDIsEmpty"),
            ("dom", "nobody", "NoCredential"),
        ]
        for domain, user, want in cases:
            with self.subTest(domain=domain, user=user):
                with self.assertRaises(grpc.RpcError) as e:
                    history.ListHistory(pb["history"].ListHistoryRequest(
                        DomainID=domain, UserID=user), timeout=20)
                self.assertEqual(e.exception.code(), grpc.StatusCode.UNKNOWN)
                self.assertEqual(e.exception.details(), want)
        with self.assertRaises(grpc.RpcError) as e:
            config.GetConfig(pb["configuration"].GetConfigRequest(DomainID="dom",
                                                                   UserID="nobody"), timeout=20)
        self.assertEqual(e.exception.details(), "NoCredential")

    def test_get_config_of_a_new_user(self):
        self.token("dom", "fresh")
        config = pb["configuration_grpc"].ConfigurationServiceStub(self.channel)
        answer = config.GetConfig(pb["configuration"].GetConfigRequest(DomainID="dom",
                                                                        UserID="fresh"),
                                  timeout=20)
        self.assertEqual(answer.Version, "0.0.1")
        self.assertEqual((answer.UploadSystemMaxSpeed, answer.DownloadSystemMaxSpeed,
                          answer.UploadSystemMaxCurrency, answer.DownloadSystemMaxCurrency,
                          answer.MaxHistoryCount), (0, 0, 0, 0, 0))

    def test_a_token_message_that_cannot_be_read_is_answered_and_the_stream_goes_on(self):
        # A client that sends bytes as they are, as a faulty or hostile one may.
        token = self.channel.stream_stream(
            "/proto.AuthService/Token", request_serializer=lambda b: b,
            response_deserializer=pb["auth"].TokenNotifyStream.FromString)
        requests = queue.Queue()
        call = token(iter(requests.get, None), timeout=60)
        self.addCleanup(requests.put, None)
        self.addCleanup(call.cancel)
        good = pb["auth"].TokenRequestStream(
            DomainID="dom", UserID="raw", AccessToken="tok", ApiEndPoint="127.0.0.1:9",
            TokenExpiredTime=millis_from_now(3600)).SerializeToString()
        unreadable = [
            ("token not UTF-8", b"\x0a\x03dom\x12\x03raw\x1a\x03t\xffk"),
            ("truncated field", b"\x0a\x05do"),
            ("bad tag", b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"),
        ]
        for name, message in unreadable:
            with self.subTest(name):
                requests.put(message)
                answer = next(call)
                self.assertEqual((answer.DomainID, answer.UserID, answer.TokenStatus),
                                 ("", "", "expired"))
        requests.put(good)
        answer = next(call)
        self.assertEqual((answer.DomainID, answer.UserID, answer.TokenStatus),
                         ("dom", "raw", "normal"))

    def test_keep_alive_answers_normal_at_once(self):
        notify = pb["event_stream_grpc"].NotifyServiceStub(self.channel)
        requests = queue.Queue()
        call = notify.KeepAlive(iter(requests.get, None))
        requests.put(pb["event_stream"].KeepAliveRequest(Timeout=120))
        first = next(call)
        self.assertEqual(first.Status, "normal")
        call.cancel()
        requests.put(None)

    def test_only_loopback_is_served(self):
        addresses = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None,
                                                         socket.AF_INET)}
        for address in addresses - {"127.0.0.1", "127.0.1.1"}:
            with self.subTest(address=address):
                with self.assertRaises(OSError):
                    socket.create_connection((address, self.engine.port), timeout=2).close()


class KeepAliveStream:
    """A KeepAlive stream whose requests the test sends one by one (or never)."""

    def __init__(self, channel):
        self.requests = queue.Queue()
        self.call = pb["event_stream_grpc"].NotifyServiceStub(channel).KeepAlive(
            iter(self.requests.get, None))

    def send(self, timeout):
        self.requests.put(pb["event_stream"].KeepAliveRequest(Timeout=timeout))

    def close(self):
        self.call.cancel()
        self.requests.put(None)


class TestKeepAliveAndFatalExit(unittest.TestCase):
    """The engine ends only when no open KeepAlive stream is kept; then at once, with status 1,
    even while the log service it ships its records to takes them and never answers."""

    def test_a_silent_stream_beside_a_kept_one_and_a_log_service_that_stalls(self):
        root = h.temp_root("dt-e2e-ka-")
        self.addCleanup(shutil.rmtree, root, True)
        cloud = h.FakeCloud(os.environ["DT_FAKE_CLOUD"])
        self.addCleanup(cloud.stop)
        logs = h.StalledService()
        self.addCleanup(logs.stop)
        expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        cloud.call("logging_info", {
            "endpoint": "http://127.0.0.1:%d" % logs.port, "log_project": "proj",
            "log_store": "app", "access_key_id": "AK", "access_key_secret": "SK",
            "security_token": "", "expiration": expiry, "trace_instance": "ti"})
        engine = h.Engine(ENGINE, root, extra_env={"SSL_CERT_FILE": cloud.ca}).start()
        self.addCleanup(engine.stop)
        channel = engine.channel()
        self.addCleanup(channel.close)
        tokens = TokenStream(channel)
        self.addCleanup(tokens.close)
        tokens.send("dom", "u1", "tok", millis_from_now(3600), endpoint=cloud.endpoint)
        self.assertEqual(tokens.next().TokenStatus, "normal")
        # The engine's records are being shipped: a send is in flight that will never end.
        self.assertTrue(h.wait_until(lambda: logs.taken() > 0, timeout=60))

        opened = time.monotonic()
        silent = KeepAliveStream(channel)  # opened and left so, as by an app that moved on
        self.addCleanup(silent.close)
        kept = KeepAliveStream(channel)
        self.addCleanup(kept.close)
        kept.send(75)  # the only request: the next is promised within 75 seconds
        self.assertEqual(next(silent.call).Status, "normal")
        self.assertEqual(next(kept.call).Status, "normal")

        # Past the silent stream's 60 seconds the engine still serves.
        with self.assertRaises(subprocess.TimeoutExpired):
            engine.wait(timeout=opened + 65 - time.monotonic())
        # Past the kept stream's promise it ends, at once and whatever the log service does.
        status = engine.wait(timeout=opened + 75 + 15 - time.monotonic())
        self.assertEqual(status, 1)
        log = engine.log_text()
        self.assertIn('"Level":"FATAL"', log)
        self.assertIn('"Message":"KeepAliveTimeout"', log)


class TestIDLimit(EngineTest):
    def test_a_long_user_id_is_refused_and_the_channel_keeps_serving(self):
        long_user = "x" * 100000
        stream = TokenStream(self.channel)
        self.addCleanup(stream.close)
        stream.send("dom", long_user, "tok", millis_from_now(3600))
        history = pb["history_grpc"].HistoryServiceStub(self.channel)
        with self.assertRaises(grpc.RpcError) as e:
            history.ListHistory(pb["history"].ListHistoryRequest(DomainID="dom",
                                                                 UserID=long_user), timeout=20)
        self.assertEqual(e.exception.details(), "ErrUserIDTooLong")
        # The token stream on the same channel still serves.
        stream.send("dom", "after-long", "tok", millis_from_now(3600))
        answers = {(a.UserID, a.TokenStatus) for a in (stream.next(), stream.next())}
        self.assertEqual(answers, {(long_user, "expired"), ("after-long", "normal")})


class TestProcess(unittest.TestCase):
    def setUp(self):
        self.root = h.temp_root("dt-e2e-proc-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def engine(self, name, port=None):
        os.makedirs(os.path.join(self.root, name))
        e = h.Engine(ENGINE, os.path.join(self.root, name), port=port)
        self.addCleanup(e.stop)
        return e

    def test_a_port_in_use_gives_status_two(self):
        first = self.engine("first").start()
        second = self.engine("second", port=first.port).start(wait=False)
        self.assertEqual(second.wait(), 2)
        log = second.log_text()
        self.assertIn('"Message":"BeginToStartEngine"', log)
        self.assertIn('"Message":"StopEngine"', log)
        self.assertLess(log.index("BeginToStartEngine"), log.index("StopEngine"))
        # The first engine still serves.
        with first.channel() as channel:
            config = pb["configuration_grpc"].ConfigurationServiceStub(channel)
            with self.assertRaises(grpc.RpcError) as e:
                config.GetConfig(pb["configuration"].GetConfigRequest(DomainID="d", UserID="u"),
                                 timeout=20)
            self.assertEqual(e.exception.details(), "NoCredential")

    def test_a_bad_option_gives_status_two(self):
        e = self.engine("bad")
        import subprocess
        status = subprocess.run([ENGINE, "--port=notanumber"], cwd=e.root,
                                capture_output=True).returncode
        self.assertEqual(status, 2)

    def test_a_port_that_is_no_port_ends_start_up_with_status_two(self):
        # (command-line value, settings-file value): what the message must quote.
        cases = [
            ("70000", None, '"70000"'), ("99999999999", None, '"99999999999"'),
            ("-1", None, '"-1"'), ("0", None, '"0"'),
            (None, '"not-a-port"', '"not-a-port"'), (None, "2.5", "2.5"),
            (None, "true", "true"), (None, "70000", "70000"),
        ]
        for i, (option, in_file, quoted) in enumerate(cases):
            with self.subTest(option=option, in_file=in_file):
                root = os.path.join(self.root, "port%d" % i)
                data = os.path.join(root, "data")
                os.makedirs(data)
                args = [ENGINE, "--dataPath=" + data, "--logPath=" + os.path.join(root, "log")]
                if option is not None:
                    args.append("--port=" + option)
                if in_file is not None:
                    with open(os.path.join(data, "datatransfer.toml"), "w") as f:
                        f.write("port = %s\n" % in_file)
                # An engine that takes the value serves on some port and never ends by itself.
                done = subprocess.run(args, cwd=root, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 2)
                err = done.stderr.decode(errors="replace")
                self.assertIn("port", err)
                self.assertIn(quoted, err)
                self.assertIn("from 1 to 65535", err)

    def test_an_interrupt_ends_the_engine_without_stop_record(self):
        e = self.engine("int").start()
        e.kill(signal.SIGINT)
        self.assertIn("BeginToStartEngine", e.log_text())
        self.assertNotIn("StopEngine", e.log_text())

    def test_data_and_log_folders_are_private(self):
        e = self.engine("private").start()
        for path, mode in ((e.data, 0o700), (e.logs, 0o700),
                           (os.path.join(e.data, "datatransfer.toml"), 0o600),
                           (os.path.join(e.logs, "datatransfer.log"), 0o600)):
            with self.subTest(path=path):
                self.assertEqual(os.stat(path).st_mode & 0o777, mode)


if __name__ == "__main__":
    unittest.main()
