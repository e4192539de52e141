// The log-group schema as the protobuf runtime knows it. Linking the library registers
// "log.proto" and its seven messages in the runtime's generated pool under their full names
// ("ksv.LogContent", "ksv.Log", "ksv.LogTag", "ksv.LogGroup", "ksv.KsvLogPackage",
// "ksv.KsvLogPackageList", "ksv.LogGroupList"), for tools that find types by name. Encoding
// and decoding stay with the library's own codec (log_pb.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logservice-sdk/log_pb.h"

namespace logservicesdk {

// The schema file's serialized descriptor, gzip-compressed, and the path of the message in it
// (one element: its index among the file's messages).
using DescriptorInfo = std::pair<std::string, std::vector<int>>;

DescriptorInfo Descriptor(const LogContent&);
DescriptorInfo Descriptor(const Log&);
DescriptorInfo Descriptor(const LogTag&);
DescriptorInfo Descriptor(const LogGroup&);
DescriptorInfo Descriptor(const KsvLogPackage&);
DescriptorInfo Descriptor(const KsvLogPackageList&);
DescriptorInfo Descriptor(const LogGroupList&);

}  // namespace logservicesdk
