// The protocol files as peers see them: every message's fields with their numbers and types,
// and every service's operations with their streaming kinds, read back from the descriptors
// that the generated code registers.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/proto/auth.pb.h"
#include "engine/proto/configuration.pb.h"
#include "engine/proto/event_stream.pb.h"
#include "engine/proto/history.pb.h"
#include "engine/proto/transfer_task.pb.h"

namespace engine::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// "Name=number:type", with "repeated " before the type of a list; message types by name.
using Golden = std::map<std::string, std::vector<std::string>>;

// The expected wire contract: file name, then message name, then the fields in the order of their
// declaration. Numbers belong to one message and cannot be carried over to a similar one:
// AllowUploadFileExtRegex is 12 in UpdateConfigRequest, 14 in UpdateConfigResponse and 13 in
// GetConfigResponse. Gaps count too: both task request items go from field 1 to 3, and TaskReqItem
// starts at 7. Changing a number or type here means that peers built from the earlier protocol
// read the field differently.
const std::map<std::string, Golden>& golden() {
  // Built on the first call and kept until the process ends, so the reference handed out stays
  // valid while a test loops over it.
  static const std::map<std::string, Golden> g = {
      {"auth.proto",
       {{"TokenRequestStream",
         {"DomainID=1:string", "UserID=2:string", "AccessToken=3:string", "ApiEndPoint=4:string",
          "TokenExpiredTime=5:int64"}},
        {"TokenNotifyStream",
         {"DomainID=1:string", "UserID=2:string", "TokenStatus=3:string",
          "TokenExpiredTime=4:string", "Seq=5:int64", "ErrCode=6:string", "ErrMsg=7:string",
          "ApiEndPoint=8:string"}},
        {"LogOffRequest", {"DomainID=1:string", "UserID=2:string"}},
        {"LogOffResponse",
         {"DomainID=1:string", "UserID=2:string", "ErrCode=3:string", "ErrMsg=4:string"}}}},
      {"configuration.proto",
       {{"UpdateConfigRequest",
         {"UploadSystemMaxSpeed=1:uint32", "DownloadSystemMaxSpeed=2:uint32",
          "UploadSystemMaxCurrency=3:uint32", "DownloadSystemMaxCurrency=4:uint32",
          "IgnoreRapidUploadMinSize=5:uint32", "ElasticConcurrencyEnable=6:bool",
          "Loglevel=7:string", "DomainID=8:string", "UserID=9:string", "MaxHistoryCount=10:uint32",
          "SingleFileUploadMaxSizeLimit=11:int64", "AllowUploadFileExtRegex=12:string",
          "TLSInsecureSkipVerify=13:bool"}},
        {"UpdateConfigResponse",
         {"UploadSystemMaxSpeed=1:uint32", "DownloadSystemMaxSpeed=2:uint32",
          "UploadSystemMaxCurrency=3:uint32", "DownloadSystemMaxCurrency=4:uint32",
          "IgnoreRapidUploadMinSize=5:uint32", "ElasticConcurrencyEnable=6:bool",
          "Loglevel=7:string", "DomainID=8:string", "UserID=9:string", "Version=10:string",
          "MaxHistoryCount=11:uint32", "SingleFileUploadMaxSizeLimit=12:int64",
          "AllowUploadFileExtRegex=14:string", "TLSInsecureSkipVerify=15:bool"}},
        {"GetConfigRequest", {"DomainID=1:string", "UserID=2:string"}},
        {"GetConfigResponse",
         {"UploadSystemMaxSpeed=1:uint32", "DownloadSystemMaxSpeed=2:uint32",
          "UploadSystemMaxCurrency=3:uint32", "DownloadSystemMaxCurrency=4:uint32",
          "IgnoreRapidUploadMinSize=5:uint32", "ElasticConcurrencyEnable=6:bool",
          "Loglevel=7:string", "DomainID=8:string", "UserID=9:string", "Version=10:string",
          "MaxHistoryCount=11:uint32", "SingleFileUploadMaxSizeLimit=12:int64",
          "AllowUploadFileExtRegex=13:string"}}}},
      {"transfer_task.proto",
       {{"UploadTaskReqItem",
         {"LocalAbsPath=1:string", "CloudDriveID=3:string", "CloudShareID=4:string",
          "CloudParentFileID=5:string", "CloudFileID=6:string", "CheckNameMode=7:string",
          "MaxSpeed=8:int64", "MaxCurrency=9:int64", "Priority=10:int64",
          "IgnoreRapidUpload=11:bool", "UploadMode=12:string", "DomainMode=13:string"}},
        {"CreateUploadTransferTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated UploadTaskReqItem"}},
        {"CreateUploadTransferTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo"}},
        {"DownloadTaskReqItem",
         {"LocalPath=1:string", "CloudDriveID=3:string", "CloudShareID=4:string",
          "CloudFileID=5:string", "CheckNameMode=6:string", "MaxCurrency=7:uint32",
          "MaxSpeed=8:int64", "Priority=9:uint32", "DomainMode=10:string",
          "CloudRevisionID=11:string"}},
        {"CreateDownloadTransferTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated DownloadTaskReqItem"}},
        {"CreateDownloadTransferTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo"}},
        {"TaskReqItem", {"TaskID=7:string", "Action=8:string"}},
        {"PauseTransferTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskReqItem",
          "PauseAll=4:bool", "PauseAllAction=5:string"}},
        {"PauseTransferTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo", "PauseAll=4:bool",
          "PauseAllAction=5:string"}},
        {"ResumeTransferTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskReqItem",
          "ResumeAll=4:bool", "ResumeAllAction=5:string"}},
        {"ResumeTransferTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo",
          "ResumeAll=4:bool"}},
        {"CancelTransferTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskReqItem",
          "CancelAll=4:bool", "CancelAllAction=5:string"}},
        {"CancelTransferTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo",
          "CancelAll=4:bool", "CancelAllAction=5:string"}},
        {"ResolveFailedTaskRequest",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskReqItem",
          "ResolveAll=4:bool", "ResolveAllAction=5:string"}},
        {"ResolveFailedTaskResponse",
         {"DomainID=1:string", "UserID=2:string", "TaskList=3:repeated TaskInfo",
          "ResolveAll=4:bool", "ResolveAllAction=5:string"}},
        {"ListTransferTaskRequest",
         {"State=1:string", "Action=2:string", "Limit=3:int64", "Offset=4:int64",
          "OrderBy=5:string", "DomainID=6:string", "UserID=7:string", "Query=8:string"}},
        {"ListTransferTaskResponse",
         {"TaskList=1:repeated TaskInfo", "Limit=2:int64", "Offset=3:int64", "OrderBy=4:string",
          "TotalCount=5:int64", "TotalProgress=6:int64"}},
        {"TaskInfo",
         {"LocalPath=1:string",    "LocalFileName=2:string",    "Action=3:string",
          "ActionID=4:string",     "FileType=5:string",         "FileSize=6:int64",
          "CloudDriveID=7:string", "CloudShareID=8:string",     "CloudParentFileID=9:string",
          "CloudFileID=10:string", "CloudRevisionID=11:string", "CloudFileName=12:string",
          "StartTime=13:int64",    "EndTime=14:int64",          "TransmittedSize=15:int64",
          "TransSpeed=16:int64",   "State=17:string",           "Error=18:string",
          "RapidUpload=19:bool",   "TaskID=20:string",          "IsPaused=21:bool"}}}},
      {"history.proto",
       {{"ListHistoryRequest",
         {"DomainID=1:string", "UserID=2:string", "FromTime=3:int64", "ToTime=4:int64",
          "Limit=5:int32", "Offset=6:uint32", "OrderBy=7:string"}},
        {"ListHistoryResponse",
         {"HistoryList=1:repeated HistoryItem", "DomainID=2:string", "UserID=3:string",
          "Limit=4:uint32", "Offset=5:uint32", "OrderBy=6:string"}},
        {"HistoryItem",
         {"LocalAbsPath=1:string", "Action=2:string", "FileType=3:string", "DomainID=4:string",
          "DriveID=5:string", "ShareID=6:string", "IsRapidUpload=7:bool", "StartTime=8:int64",
          "CompleteTime=9:int64", "CloudFileID=10:string", "FileSize=11:int64",
          "TransmittedSize=12:int64", "TransSpeed=13:int64", "State=14:string", "Error=15:string",
          "FileName=16:string", "ID=17:uint32"}},
        {"ClearHistoryRequest",
         {"DomainID=1:string", "UserID=2:string", "FromTime=3:int64", "ToTime=4:int64"}},
        {"ClearHistoryResponse",
         {"DomainID=1:string", "UserID=2:string", "FromTime=3:int64", "ToTime=4:int64",
          "ClearSuccess=5:bool"}},
        {"DeleteHistoryRequest", {"DomainID=1:string", "UserID=2:string", "HistoryID=3:uint32"}},
        {"DeleteHistoryResponse", {"DomainID=1:string", "UserID=2:string", "HistoryID=3:uint32"}}}},
      {"event_stream.proto",
       {{"KeepAliveRequest", {"DomainID=1:string", "UserID=2:string", "Timeout=3:uint32"}},
        {"KeepAliveResponse", {"Status=1:string"}},
        {"TaskProgressRequest",
         {"DomainID=1:string", "UserID=2:string", "Action=3:string", "MaxAggCount=4:uint32",
          "MaxAggDuration=5:uint32"}},
        {"EventInfo",
         {"LocalAbsPath=1:string", "FileName=2:string", "Action=3:string", "FileType=4:string",
          "CloudFileID=5:string", "FileSize=6:int64", "StartTime=7:int64", "EndTime=8:int64",
          "TransmittedSize=9:int64", "TransSpeed=10:int64", "State=11:string", "Error=12:string",
          "CloudDriveID=13:string", "Progress=14:int64", "PartList=15:repeated PartInfo",
          "TaskID=16:string", "CloudParentFileID=17:string", "IsRapidUpload=18:bool"}},
        {"TaskProgressResponse",
         {"TotalCount=1:int64", "TotalProgress=2:int64", "TotalSpeed=3:int64", "Action=4:string",
          "EventList=5:repeated EventInfo"}},
        {"ErrorEventRequest", {"DomainID=1:string", "UserID=2:string", "NotifyDuration=3:uint32"}},
        {"ErrorEventInfo",
         {"ErrorPriority=1:int64", "ErrorCategory=2:string", "ErrorCode=3:string",
          "ErrorMessage=4:string"}},
        {"ErrorEventResponse", {"EventList=1:repeated ErrorEventInfo"}},
        {"PartInfo",
         {"PartNumber=1:int32", "FileOffset=2:int64", "PartSize=3:int64", "Transferred=4:bool",
          "TransferredSize=5:int64", "Speed=6:int64", "StartTime=7:int64", "EndTime=8:int64",
          "Error=9:string"}}}},
  };
  return g;
}

// Renders one field in the notation of the table, so that a mismatch prints as readable text. The
// list of tasks in PauseTransferTaskResponse becomes "TaskList=3:repeated TaskInfo", and its
// PauseAll becomes "PauseAll=4:bool".
std::string describe(const FieldDescriptor& f) {
  // For a message field type_name() would give just "message", which would hide a swap of one
  // message type for another. The short name is used, without the package, so TaskInfo appears and
  // not proto.TaskInfo.
  std::string type = f.type() == FieldDescriptor::TYPE_MESSAGE ? f.message_type()->name()
                                                               : std::string(f.type_name());
  // The type of a repeated field is that of its elements, so without this prefix a list and a
  // single value would look alike.
  if (f.is_repeated()) type = "repeated " + type;
  return f.name() + "=" + std::to_string(f.number()) + ":" + type;
}

// Compares in both directions: the counts must agree and each registered message must be in the
// table, so an added, removed or renamed message fails, as does a field whose name, number, type
// or position changed.
TEST(ProtocolFiles, EveryMessageHasExactlyTheGoldenFields) {
  // The messages are linked in; touching one type of each file registers the file.
  (void)::proto::LogOffRequest::descriptor();
  (void)::proto::GetConfigRequest::descriptor();
  (void)::proto::TaskInfo::descriptor();
  (void)::proto::HistoryItem::descriptor();
  (void)::proto::EventInfo::descriptor();
  for (const auto& [fileName, messages] : golden()) {
    // Adds the file name to each failure below, since the assertions themselves do not say which
    // file they were looking at.
    SCOPED_TRACE(fileName);
    // The pool knows a file by the path it was given to protoc, so the keys of the table match
    // only while the files are compiled under their bare names, without a directory.
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(fileName);
    // Fatal, because the pointer is dereferenced from here on; it ends the whole test, so the
    // remaining files are not compared either.
    ASSERT_NE(file, nullptr);
    // The package is part of each operation's path on the wire, as in
    // "/proto.HistoryService/ListHistory", so another package would break existing peers.
    EXPECT_EQ(file->package(), "proto");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // No imports: each file can be compiled by itself, and its message fields can only refer to
    // types it declares.
    EXPECT_EQ(file->dependency_count(), 0);
    // Counts enums at file level. An enum used as a field's type would also fail the comparison of
    // fields, as type_name() gives "enum", which no entry of the table has.
    EXPECT_EQ(file->enum_type_count(), 0);
    // Catches messages missing from the file, which the loop below cannot see because it starts
    // from the registered ones. The descriptor's count is an int, hence the cast before comparing
    // it with a size_t.
    ASSERT_EQ(static_cast<size_t>(file->message_type_count()), messages.size());
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* m = file->message_type(i);
      SCOPED_TRACE(m->name());
      auto it = messages.find(m->name());
      // A renamed message leaves the count unchanged and is caught here. Fatal, because it->second
      // is read below.
      ASSERT_NE(it, messages.end());
      std::vector<std::string> fields;
      // field(j) follows the order of declaration, not of the numbers, so moving a field within
      // its message fails the test even though the wire format stays the same.
      for (int j = 0; j < m->field_count(); ++j) {
        const FieldDescriptor* f = m->field(j);
        fields.push_back(describe(*f));
        // The default JSON name drops underscores, so a field called Domain_ID would become
        // DomainID in JSON. Equality holds for names without underscores and with no differing
        // json_name option.
        EXPECT_EQ(f->json_name(), f->name());
        // Refuses single scalar fields that track whether they were set, such as those marked
        // `optional`. A receiver therefore cannot tell an unset number from 0 or an unset string
        // from an empty one. Single message fields always track presence in proto3, so they are
        // let through.
        EXPECT_FALSE(f->has_presence() && !f->is_repeated() &&
                     f->type() != FieldDescriptor::TYPE_MESSAGE);
      }
      // Compares whole lists, so one failure shows all the fields of the message on both sides.
      EXPECT_EQ(fields, it->second);
      // message_type_count() leaves out nested messages, so one would otherwise escape the table.
      // This also rules out map fields, for which protoc generates a nested entry type.
      EXPECT_EQ(m->nested_type_count(), 0);
      // Also covers `optional` scalars, since protoc puts each of them into a oneof of its own.
      EXPECT_EQ(m->oneof_decl_count(), 0);
    }
  }
}

// Calls are addressed by name, so the order checked here is stricter than the wire needs: an
// operation inserted in the middle shifts the later ones and makes them fail too.
TEST(ProtocolFiles, ServicesHaveTheirOperationsInOrder) {
  // The two flags give the kind of call: both false is one request and one response, only
  // serverStream is one request with many responses, and both true is a stream each way. They have
  // to agree with the service interfaces, where Token and KeepAlive take a two-way stream and
  // TaskProgress a writer.
  struct Op {
    std::string name;
    bool clientStream;
    bool serverStream;
  };
  // Keyed by full name, package included, as the pool's lookup needs it. A service is checked only
  // if it has an entry here, so a new one has to be added.
  const std::map<std::string, std::vector<Op>> services = {
      {"proto.AuthService", {{"Token", true, true}, {"LogOff", false, false}}},
      {"proto.ConfigurationService", {{"UpdateConfig", false, false}, {"GetConfig", false, false}}},
      {"proto.TransferTaskService",
       {{"CreateUploadTransferTask", false, false},
        {"CreateDownloadTransferTask", false, false},
        {"PauseTransferTask", false, false},
        {"ResumeTransferTask", false, false},
        {"CancelTransferTask", false, false},
        {"ListTransferTask", false, false},
        {"ResolveFailedTask", false, false}}},
      {"proto.HistoryService",
       {{"ListHistory", false, false},
        {"ClearHistory", false, false},
        {"DeleteHistory", false, false}}},
      {"proto.NotifyService",
       {{"KeepAlive", true, true}, {"TaskProgress", false, true}, {"ErrorNotify", false, true}}},
  };
  for (const auto& [name, ops] : services) {
    SCOPED_TRACE(name);
    const auto* s = DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(s, nullptr);
    // Fatal, because the loop uses the same index for both lists and would read past the end of
    // `ops` if the service had more operations.
    ASSERT_EQ(static_cast<size_t>(s->method_count()), ops.size());
    for (int i = 0; i < s->method_count(); ++i) {
      EXPECT_EQ(s->method(i)->name(), ops[i].name);
      // The name is appended because a failed comparison of two flags shows only true and false.
      EXPECT_EQ(s->method(i)->client_streaming(), ops[i].clientStream) << ops[i].name;
      EXPECT_EQ(s->method(i)->server_streaming(), ops[i].serverStream) << ops[i].name;
    }
  }
}

// MaxCurrency is int64 in the upload item but uint32 in the download item, and Priority differs in
// the same way, so code shared by both has to mind the narrower range.
TEST(ProtocolFiles, WidthsDifferBetweenTheUploadAndDownloadItems) {
  // A concurrency beyond 32 bits survives only in the upload item.
  ::proto::UploadTaskReqItem up;
  // 2^40 is 1099511627776, far above the uint32 maximum of 4294967295; its low 32 bits are all
  // zero, so a field cut to 32 bits would come back as 0. The shift starts from an int64_t because
  // shifting a plain int by 40 is undefined.
  up.set_maxcurrency(int64_t{1} << 40);
  ::proto::UploadTaskReqItem upBack;
  // Goes through the serialized bytes into a second message, so the value is proved on the wire
  // and not just in the setter's memory.
  ASSERT_TRUE(upBack.ParseFromString(up.SerializeAsString()));
  EXPECT_EQ(upBack.maxcurrency(), int64_t{1} << 40);

  // A task ID under field number 1 is not read as TaskID (field 7).
  ::proto::TaskReqItem item;
  // A tag byte holds the field number times 8 plus the wire type: 0x0a is 10, so field 1 with type
  // 2, length-delimited. 0x03 is the length of "abc". TaskID as field 7 would start with 7 * 8 + 2
  // = 58, or 0x3a. The literal is split because a, b and c are hex digits and would be read as
  // part of the \x03 escape. The 5 counts the tag, the length and three letters.
  const std::string wrongNumber = std::string(
      "\x0a\x03"
      "abc",
      5);
  // Parsing succeeds because protobuf accepts fields it does not know; a peer using a wrong number
  // thus gets no parse error.
  ASSERT_TRUE(item.ParseFromString(wrongNumber));
  // The field keeps its proto3 default, the empty string, so the mismatch shows only as a missing
  // ID.
  EXPECT_EQ(item.taskid(), "");
}

}  // namespace
}  // namespace engine::proto
