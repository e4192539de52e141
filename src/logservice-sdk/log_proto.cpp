/*
 * Pairs each codec message with the compressed descriptor of its schema file and its index there,
 * both taken from the protobuf-generated types. A Descriptor overload uses its argument only to
 * select the generated type. The first call compresses the file's descriptor; later calls copy the
 * kept bytes.
 */
#include "logservice-sdk/log_proto.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "logservice-sdk/proto/log.pb.h"

namespace logservicesdk {

namespace {

// Returns an empty string when deflate cannot be set up or does not reach the end of the stream.
std::string gzip(const std::string& raw) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip member rather than a bare zlib stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH has room to
  // complete.
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// The compressed descriptor of "log.proto", made once.
const std::string& compressedFile() {
  // C++ runs this initializer once, even if several threads arrive together.
  static const std::string bytes = [] {
    google::protobuf::FileDescriptorProto file;
    ksv::LogGroup::descriptor()->file()->CopyTo(&file);
    return gzip(file.SerializeAsString());
  }();
  return bytes;
}

template <class Generated>
DescriptorInfo descriptorOf() {
  return {compressedFile(), {Generated::descriptor()->index()}};
}

}  // namespace

DescriptorInfo Descriptor(const LogContent&) { return descriptorOf<ksv::LogContent>(); }
DescriptorInfo Descriptor(const Log&) { return descriptorOf<ksv::Log>(); }
DescriptorInfo Descriptor(const LogTag&) { return descriptorOf<ksv::LogTag>(); }
DescriptorInfo Descriptor(const LogGroup&) { return descriptorOf<ksv::LogGroup>(); }
DescriptorInfo Descriptor(const KsvLogPackage&) { return descriptorOf<ksv::KsvLogPackage>(); }
DescriptorInfo Descriptor(const KsvLogPackageList&) {
  return descriptorOf<ksv::KsvLogPackageList>();
}
DescriptorInfo Descriptor(const LogGroupList&) { return descriptorOf<ksv::LogGroupList>(); }

}  // namespace logservicesdk
