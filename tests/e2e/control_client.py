"""Every kind of call of the control API for one user, made by whatever OS user runs this.

    /usr/bin/python3 control_client.py <stub folder> <port> <arguments as JSON>

The arguments name the user ("domain", "user"), the drive service ("endpoint"), a cloud file
("file_id", with its folder "drive_id"), a history entry ("history_id"), local paths to
download to ("download_to", a list) and to upload ("upload"). Each call is made once, in an
order that leaves the user signed off at the end, on one channel (one connection). What came
back is printed as one JSON object: the call's name -> [status code name, details].
Streams that are served and send nothing until there is news end with DEADLINE_EXCEEDED.
"""

import json
import queue
import sys
import time


def main():
    stub_dir, port, args = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    sys.path.insert(0, stub_dir)
    import grpc
    import auth_pb2
    import auth_pb2_grpc
    import configuration_pb2
    import configuration_pb2_grpc
    import event_stream_pb2
    import event_stream_pb2_grpc
    import history_pb2
    import history_pb2_grpc
    import transfer_task_pb2 as tt
    import transfer_task_pb2_grpc as tt_grpc

    ids = {"DomainID": args["domain"], "UserID": args["user"]}
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    auth = auth_pb2_grpc.AuthServiceStub(channel)
    config = configuration_pb2_grpc.ConfigurationServiceStub(channel)
    notify = event_stream_pb2_grpc.NotifyServiceStub(channel)
    history = history_pb2_grpc.HistoryServiceStub(channel)
    tasks = tt_grpc.TransferTaskServiceStub(channel)
    results = {}

    def call(name, fn):
        try:
            fn()
            results[name] = ["OK", ""]
        except grpc.RpcError as e:
            results[name] = [e.code().name, e.details()]

    def first_answer(stream_call, requests=None):
        try:
            return next(stream_call)
        finally:
            stream_call.cancel()
            if requests is not None:
                requests.put(None)

    def bidi(method, message):
        requests = queue.Queue()
        requests.put(message)
        return first_answer(method(iter(requests.get, None), timeout=30), requests)

    def silent_stream(method, request):
        # A served stream with nothing to tell stays open: its deadline ends it.
        for _ in method(request, timeout=3):
            pass

    for action in ("upload", "download"):
        call("ListTransferTask " + action, lambda: tasks.ListTransferTask(
            tt.ListTransferTaskRequest(Action=action, **ids), timeout=30))
    call("ListHistory", lambda: history.ListHistory(
        history_pb2.ListHistoryRequest(**ids), timeout=30))
    call("GetConfig", lambda: config.GetConfig(
        configuration_pb2.GetConfigRequest(**ids), timeout=30))
    call("TaskProgress", lambda: silent_stream(notify.TaskProgress,
                                               event_stream_pb2.TaskProgressRequest(**ids)))
    call("ErrorNotify", lambda: silent_stream(notify.ErrorNotify,
                                              event_stream_pb2.ErrorEventRequest(**ids)))
    call("KeepAlive", lambda: bidi(notify.KeepAlive, event_stream_pb2.KeepAliveRequest(Timeout=120)))
    call("Token", lambda: bidi(auth.Token, auth_pb2.TokenRequestStream(
        AccessToken="tok-" + args["user"], ApiEndPoint=args["endpoint"],
        TokenExpiredTime=int((time.time() + 3600) * 1000), **ids)))
    for n, target in enumerate(args["download_to"]):
        req = tt.CreateDownloadTransferTaskRequest(**ids)
        req.TaskList.add(LocalPath=target, CloudDriveID=args["drive_id"],
                         CloudFileID=args["file_id"])
        call("CreateDownloadTransferTask %d" % n,
             lambda: tasks.CreateDownloadTransferTask(req, timeout=30))
    up = tt.CreateUploadTransferTaskRequest(**ids)
    up.TaskList.add(LocalAbsPath=args["upload"], CloudDriveID=args["drive_id"],
                    CloudParentFileID="root")
    call("CreateUploadTransferTask", lambda: tasks.CreateUploadTransferTask(up, timeout=30))
    call("UpdateConfig", lambda: config.UpdateConfig(configuration_pb2.UpdateConfigRequest(
        TLSInsecureSkipVerify=True, UploadSystemMaxSpeed=1, DownloadSystemMaxSpeed=1,
        UploadSystemMaxCurrency=64, **ids), timeout=30))
    call("PauseTransferTask", lambda: tasks.PauseTransferTask(tt.PauseTransferTaskRequest(
        PauseAll=True, PauseAllAction="download", **ids), timeout=30))
    call("ResumeTransferTask", lambda: tasks.ResumeTransferTask(tt.ResumeTransferTaskRequest(
        ResumeAll=True, ResumeAllAction="upload", **ids), timeout=30))
    call("ResolveFailedTask", lambda: tasks.ResolveFailedTask(tt.ResolveFailedTaskRequest(
        ResolveAll=True, ResolveAllAction="upload", **ids), timeout=30))
    call("CancelTransferTask", lambda: tasks.CancelTransferTask(tt.CancelTransferTaskRequest(
        CancelAll=True, CancelAllAction="upload", **ids), timeout=30))
    call("DeleteHistory", lambda: history.DeleteHistory(history_pb2.DeleteHistoryRequest(
        HistoryID=args["history_id"], **ids), timeout=30))
    call("ClearHistory", lambda: history.ClearHistory(
        history_pb2.ClearHistoryRequest(**ids), timeout=30))
    call("LogOff", lambda: auth.LogOff(auth_pb2.LogOffRequest(**ids), timeout=30))
    channel.close()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
