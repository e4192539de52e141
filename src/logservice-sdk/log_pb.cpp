/*
 * Converts log records between their structs, the protobuf wire format and a readable text form.
 * Writing takes two passes: Size works out the exact length, then encode writes through a bare
 * pointer without bounds checks, so the two must agree field by field. Reading walks the tags in
 * decodeFields, which hands each field to a callback of the message and keeps the raw bytes of
 * unknown ones; encode writes those back after the known fields. Required fields are checked in
 * both directions, and a missing one gives ErrRequiredNotSet.
 */
#include "logservice-sdk/log_pb.h"

#include <fmt/format.h>

#include <cstring>

namespace logservicesdk {

namespace {

// The getters return references, so an unset field needs a string that outlives the call.
const std::string& emptyString() {
  static const std::string& empty = *new std::string;  // never destroyed: read at exit too
  return empty;
}
const std::string& valueOr(const std::optional<std::string>& s) { return s ? *s : emptyString(); }

// ---- encoding ----

size_t varintLen(uint64_t v) {
  // Each byte carries seven bits, and zero still takes one byte. 127 fits in one; 300 needs two,
  // since 300 >> 7 leaves 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the lowest seven bits first and sets the high bit on every byte but the last: 300 becomes
// 0xAC 0x02. The pointer is passed by reference and ends just past the last byte written.
void putVarint(char*& p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}

// The leading 1 is the tag, which fits in one byte only for field numbers up to 15. A higher
// number would need a longer tag here and in the writers.
size_t bytesFieldSize(size_t len) { return 1 + varintLen(len) + len; }

// The tag is the complete byte, field number << 3 | 2, where 2 is the length-delimited wire type.
void putBytes(char*& p, uint8_t tag, std::string_view s) {
  *p++ = static_cast<char>(tag);
  putVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  p += s.size();
}

size_t optSize(const std::optional<std::string>& s) { return s ? bytesFieldSize(s->size()) : 0; }

// Each message's encoder writes at p, which has room for its Size.
base::Error encode(const LogContent& m, char*& p);
base::Error encode(const Log& m, char*& p);
base::Error encode(const LogTag& m, char*& p);
base::Error encode(const LogGroup& m, char*& p);
base::Error encode(const KsvLogPackage& m, char*& p);
base::Error encode(const KsvLogPackageList& m, char*& p);
base::Error encode(const LogGroupList& m, char*& p);

// The length precedes the content, so it comes from Size before the element is written. If encode
// wrote a different number of bytes, a reader would lose its place in everything that follows.
// Each nesting level computes the sizes below it again.
template <typename M>
base::Error putMessages(char*& p, uint8_t tag, const std::vector<M>& list) {
  for (const M& e : list) {
    *p++ = static_cast<char>(tag);
    putVarint(p, Size(e));
    if (auto err = encode(e, p)) return err;
  }
  return {};
}

template <typename M>
size_t messagesSize(const std::vector<M>& list) {
  size_t n = 0;
  // An empty element still counts two bytes, its tag and a zero length, so the number of elements
  // survives.
  for (const M& e : list) n += bytesFieldSize(Size(e));
  return n;
}

// The kept bytes include their own tags and lengths, so they are copied as they are.
void putUnknown(char*& p, const std::string& u) {
  std::memcpy(p, u.data(), u.size());
  p += u.size();
}

// The tags are field 1 (0x0A = 1 << 3 | 2) and field 2 (0x12 = 2 << 3 | 2). A missing value is
// noticed only after the key has been written, so a failed call can leave partial output behind.
template <typename Pair>
base::Error encodePair(const Pair& m, char*& p) {
  if (!m.Key) return ErrRequiredNotSet;
  putBytes(p, 0x0A, *m.Key);
  if (!m.Value) return ErrRequiredNotSet;
  putBytes(p, 0x12, *m.Value);
  putUnknown(p, m.unknownFields);
  return {};
}

base::Error encode(const LogContent& m, char*& p) { return encodePair(m, p); }
base::Error encode(const LogTag& m, char*& p) { return encodePair(m, p); }

base::Error encode(const Log& m, char*& p) {
  // Time is field 1 as a varint, hence the tag 0x08 (1 << 3 | 0) below.
  if (!m.Time) return ErrRequiredNotSet;
  *p++ = 0x08;
  putVarint(p, *m.Time);
  if (auto err = putMessages(p, 0x12, m.Contents)) return err;
  putUnknown(p, m.unknownFields);
  return {};
}

// Tags 0x0A to 0x32 are fields 1 to 6, all length-delimited. An unset text writes nothing, while a
// set but empty one writes its tag and a zero length, so the difference survives a round trip.
base::Error encode(const LogGroup& m, char*& p) {
  if (auto err = putMessages(p, 0x0A, m.Logs)) return err;
  if (m.Category) putBytes(p, 0x12, *m.Category);
  if (m.Topic) putBytes(p, 0x1A, *m.Topic);
  if (m.Source) putBytes(p, 0x22, *m.Source);
  if (m.MachineUUID) putBytes(p, 0x2A, *m.MachineUUID);
  if (auto err = putMessages(p, 0x32, m.LogTags)) return err;
  putUnknown(p, m.unknownFields);
  return {};
}

base::Error encode(const KsvLogPackage& m, char*& p) {
  if (!m.Data) return ErrRequiredNotSet;
  putBytes(p, 0x0A, *m.Data);
  if (m.UncompressSize) {
    *p++ = 0x10;
    // Sign-extended: a negative size takes ten bytes.
    putVarint(p, static_cast<uint64_t>(static_cast<int64_t>(*m.UncompressSize)));
  }
  putUnknown(p, m.unknownFields);
  return {};
}

base::Error encode(const KsvLogPackageList& m, char*& p) {
  if (auto err = putMessages(p, 0x0A, m.Packages)) return err;
  putUnknown(p, m.unknownFields);
  return {};
}

base::Error encode(const LogGroupList& m, char*& p) {
  if (auto err = putMessages(p, 0x0A, m.LogGroups)) return err;
  putUnknown(p, m.unknownFields);
  return {};
}

template <typename M>
base::Result<size_t> marshalTo(const M& m, std::span<char> buf) {
  // The caller gives at least Size(m) bytes; a shorter buffer is refused rather than overrun.
  if (buf.size() < Size(m)) return base::Fail(base::NewError("proto: buffer too short"));
  char* p = buf.data();
  // On a failure the front of the buffer may already be overwritten.
  if (auto err = encode(m, p)) return base::Fail(err);
  // The bytes really written, which can be fewer than a larger buffer holds.
  return static_cast<size_t>(p - buf.data());
}

template <typename M>
base::Result<std::string> marshal(const M& m) {
  // Sized exactly, so on success the whole string is filled and the returned count needs no
  // trimming.
  std::string out(Size(m), '\0');
  auto n = MarshalTo(m, std::span<char>(out.data(), out.size()));
  if (!n) return base::Fail(n.error());
  return out;
}

// ---- decoding ----

struct Decoder {
  // A view of the caller's bytes, which must stay alive while decoding runs.
  std::string_view in;
  // The next unread byte. varint and payload never move it past the end, but skipLog adds to it
  // directly and can.
  size_t i = 0;

  base::Error varint(uint64_t& v) {
    v = 0;
    for (unsigned shift = 0;; shift += 7) {
      // Ten bytes, with shifts 0 to 63, are the most a 64-bit value takes. If the tenth still has
      // its high bit set, the number is refused.
      if (shift >= 64) return ErrIntOverflowLog;
      if (i >= in.size()) return ErrUnexpectedEOF;
      uint8_t b = static_cast<uint8_t>(in[i++]);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return {};
    }
  }

  // The payload of a length-delimited field.
  base::Error payload(std::string_view& out) {
    uint64_t len;
    if (auto err = varint(len)) return err;
    // Lengths of 2^63 and above count as negative and are refused.
    if (static_cast<int64_t>(len) < 0) return ErrInvalidLengthLog;
    // Compared with what is left rather than as i + len, which could wrap around. The subtraction
    // cannot, because a successful varint leaves i within the input.
    if (len > in.size() - i) return ErrUnexpectedEOF;
    out = in.substr(i, len);
    i += len;
    return {};
  }
};

// The length of the unknown field that starts at the beginning of `in`, its tag included. A
// group is skipped with the fields it holds, nested groups too, up to and including its end
// tag; the nesting is followed with a counter, not by recursion, and is refused past
// kMaxGroupDepth. Whether the length lies inside `in` is the caller's check.
base::Result<size_t> skipLog(std::string_view in) {
  Decoder d{in};
  // For the bytes 0x1B 0x08 0x05 0x1C the first tag opens a group (depth 1), the next two bytes
  // are a varint field inside it, and 0x1C closes it (depth 0), which gives the length 4.
  int depth = 0;  // groups started and not yet ended
  for (;;) {
    uint64_t wire;
    if (auto err = d.varint(wire)) return base::Fail(err);
    int wireType = static_cast<int>(wire & 7);
    switch (wireType) {
      case 0: {
        uint64_t ignored;
        if (auto err = d.varint(ignored)) return base::Fail(err);
        break;
      }
      case 1:
        // Not checked against the end here: within a group the check at the bottom of the loop
        // does it, otherwise the caller.
        d.i += 8;
        break;
      case 2: {
        uint64_t len;
        if (auto err = d.varint(len)) return base::Fail(err);
        if (static_cast<int64_t>(len) < 0) return base::Fail(ErrInvalidLengthLog);
        // Keeps the addition below from wrapping round to a small position.
        if (len > SIZE_MAX - d.i) return base::Fail(ErrInvalidLengthLog);
        d.i += len;
        break;
      }
      case 3:
        if (++depth > kMaxGroupDepth) return base::Fail(ErrGroupTooDeep);
        break;
      case 4:
        --depth;  // alone (depth 0) it is the tag by itself
        break;
      case 5:
        d.i += 4;
        break;
      default:
        return base::Fail(base::Errorf("proto: illegal wireType {}", wireType));
    }
    // A plain field ends after one round; a group goes on until its own end tag brings the depth
    // back to zero.
    if (depth <= 0) return d.i;
    // Inside a group every skipped field must lie inside the input.
    if (d.i > in.size()) return base::Fail(ErrUnexpectedEOF);
  }
}

base::Error wrongWire(int wireType, std::string_view field) {
  return base::Errorf("proto: wrong wireType = {} for field {}", wireType, field);
}

// Runs `field(number, wireType, decoder, known)` for every field of `in`; a field that sets
// `known` false is kept in `unknown`.
template <typename F>
base::Error decodeFields(std::string_view in, std::string_view name, std::string& unknown,
                         F&& field) {
  Decoder d{in};
  while (d.i < in.size()) {
    // Remembers where the tag starts, since an unknown field is measured and kept from there, tag
    // included.
    size_t pre = d.i;
    uint64_t wire;
    if (auto err = d.varint(wire)) return err;
    int wireType = static_cast<int>(wire & 7);
    // The tag 0x0A splits into field 1 and wire type 2. Zero, and numbers that turn negative in 32
    // bits, are refused below.
    auto number = static_cast<int32_t>(wire >> 3);
    // An end tag belonging to an unknown group never gets here, because skipLog consumes it
    // together with its group.
    if (wireType == 4) return base::Errorf("proto: {}: wiretype end group for non-group", name);
    if (number <= 0) {
      return base::Errorf("proto: {}: illegal tag {} (wire type {})", name, number, wireType);
    }
    bool known = true;
    // Fields read before an error stay in the message; nothing is rolled back.
    if (auto err = field(number, wireType, d, known)) return err;
    if (!known) {
      auto skippy = skipLog(in.substr(pre));
      if (!skippy) return skippy.error();
      // skipLog may report more than there is: an eight-byte field with only three bytes after its
      // tag gives 9 where 4 are left. Without this check the copy would be cut short and taken as
      // complete.
      if (*skippy > in.size() - pre) return ErrUnexpectedEOF;
      unknown.append(in.substr(pre, *skippy));
      // Set from the tag's position, since the decoder itself still stands just behind the tag.
      d.i = pre + *skippy;
    }
  }
  return {};
}

base::Error readString(Decoder& d, int wireType, std::string_view field,
                       std::optional<std::string>& out) {
  if (wireType != 2) return wrongWire(wireType, field);
  std::string_view s;
  if (auto err = d.payload(s)) return err;
  // A field that occurs again replaces the earlier text, so the last one wins. An empty payload
  // gives a set, empty string.
  out = std::string(s);
  return {};
}

template <typename M>
base::Error readMessage(Decoder& d, int wireType, std::string_view field, std::vector<M>& out) {
  if (wireType != 2) return wrongWire(wireType, field);
  std::string_view s;
  if (auto err = d.payload(s)) return err;
  // Added before it is decoded, so when decoding fails the partly filled element remains at the
  // end of the list.
  out.emplace_back();
  return Unmarshal(out.back(), s);
}

template <typename Pair>
base::Error unmarshalPair(Pair& m, std::string_view in, std::string_view name) {
  auto err = decodeFields(in, name, m.unknownFields,
                          [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                            if (n == 1) return readString(d, wt, "Key", m.Key);
                            if (n == 2) return readString(d, wt, "Value", m.Value);
                            known = false;
                            return {};
                          });
  if (err) return err;
  // Checked only after the last field, since the fields may arrive in any order.
  if (!m.Key || !m.Value) return ErrRequiredNotSet;
  return {};
}

// ---- text form ----

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Taken as unsigned, so that bytes from 0x80 up compare as large values and not as negative
  // ones.
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Always three octal digits, so a digit that follows in the text cannot be read as part
          // of the escape. The byte 0xC3 becomes \303.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Collects "name: value" parts with one space between them. Unset fields leave no trace, not even
// a separator.
struct TextOut {
  std::string out;
  void sep() {
    if (!out.empty()) out += ' ';
  }
  void str(std::string_view name, const std::optional<std::string>& v) {
    if (!v) return;
    sep();
    out += name;
    out += ": ";
    appendQuoted(out, *v);
  }
  template <typename N>
  void num(std::string_view name, const std::optional<N>& v) {
    if (!v) return;
    sep();
    out += fmt::format("{}: {}", name, *v);
  }
  template <typename M>
  void msgs(std::string_view name, const std::vector<M>& list) {
    for (const M& e : list) {
      sep();
      // String calls itself for nested messages, so a log reads like: Time: 5 Contents { Key: "a"
      // Value: "b" }.
      std::string inner = String(e);
      out += name;
      out += inner.empty() ? " { }" : " { " + inner + " }";
    }
  }
};

}  // namespace

// The getters give an empty string for an unset field; to tell unset from empty, test the optional
// itself.
const std::string& LogContent::GetKey() const { return valueOr(Key); }
const std::string& LogContent::GetValue() const { return valueOr(Value); }
const std::string& LogTag::GetKey() const { return valueOr(Key); }
const std::string& LogTag::GetValue() const { return valueOr(Value); }
const std::string& LogGroup::GetCategory() const { return valueOr(Category); }
const std::string& LogGroup::GetTopic() const { return valueOr(Topic); }
const std::string& LogGroup::GetSource() const { return valueOr(Source); }
const std::string& LogGroup::GetMachineUUID() const { return valueOr(MachineUUID); }
const std::string& KsvLogPackage::GetData() const { return valueOr(Data); }

// ---- sizes ----

size_t EncodedFieldSize(size_t payloadLen) { return bytesFieldSize(payloadLen); }

// A missing required field counts as zero bytes here and is no error; encode reports it later.
template <typename Pair>
size_t pairSize(const Pair& m) {
  return optSize(m.Key) + optSize(m.Value) + m.unknownFields.size();
}
size_t Size(const LogContent& m) { return pairSize(m); }
size_t Size(const LogTag& m) { return pairSize(m); }
// Must follow the same conditions as the matching encode: a new field has to be added in both
// places, or the buffer is too small.
size_t Size(const Log& m) {
  return (m.Time ? 1 + varintLen(*m.Time) : 0) + messagesSize(m.Contents) + m.unknownFields.size();
}
size_t Size(const LogGroup& m) {
  return messagesSize(m.Logs) + optSize(m.Category) + optSize(m.Topic) + optSize(m.Source) +
         optSize(m.MachineUUID) + messagesSize(m.LogTags) + m.unknownFields.size();
}
size_t Size(const KsvLogPackage& m) {
  // Uses the same widening as encode. A size of -1 takes one tag byte and ten value bytes, where a
  // 32-bit varint would count only five.
  return optSize(m.Data) +
         (m.UncompressSize
              ? 1 + varintLen(static_cast<uint64_t>(static_cast<int64_t>(*m.UncompressSize)))
              : 0) +
         m.unknownFields.size();
}
size_t Size(const KsvLogPackageList& m) {
  return messagesSize(m.Packages) + m.unknownFields.size();
}
size_t Size(const LogGroupList& m) { return messagesSize(m.LogGroups) + m.unknownFields.size(); }

// ---- marshal ----

#define LOGSERVICESDK_MARSHAL(T)                                                                \
  base::Result<size_t> MarshalTo(const T& m, std::span<char> buf) { return marshalTo(m, buf); } \
  base::Result<std::string> Marshal(const T& m) { return marshal(m); }                          \
  void Reset(T& m) { m = T{}; }

// Each line defines MarshalTo, Marshal and Reset for one message type. Reset assigns a fresh
// message, so the kept unknown fields go as well.
LOGSERVICESDK_MARSHAL(LogContent)
LOGSERVICESDK_MARSHAL(Log)
LOGSERVICESDK_MARSHAL(LogTag)
LOGSERVICESDK_MARSHAL(LogGroup)
LOGSERVICESDK_MARSHAL(KsvLogPackage)
LOGSERVICESDK_MARSHAL(KsvLogPackageList)
LOGSERVICESDK_MARSHAL(LogGroupList)
#undef LOGSERVICESDK_MARSHAL

// ---- unmarshal ----

base::Error Unmarshal(LogContent& m, std::string_view in) {
  return unmarshalPair(m, in, "LogContent");
}
base::Error Unmarshal(LogTag& m, std::string_view in) { return unmarshalPair(m, in, "LogTag"); }

base::Error Unmarshal(Log& m, std::string_view in) {
  // Unmarshal adds to what the message already holds: a reused one keeps its old contents and
  // unknown fields unless Reset is called first. The old Time would also satisfy the required
  // check below.
  auto err = decodeFields(in, "Log", m.unknownFields,
                          [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                            if (n == 1) {
                              if (wt != 0) return wrongWire(wt, "Time");
                              uint64_t v;
                              if (auto e = d.varint(v)) return e;
                              // Keeps the low 32 bits: 2^32 + 5 is read as 5.
                              m.Time = static_cast<uint32_t>(v);
                              return {};
                            }
                            if (n == 2) return readMessage(d, wt, "Contents", m.Contents);
                            known = false;
                            return {};
                          });
  if (err) return err;
  if (!m.Time) return ErrRequiredNotSet;
  return {};
}

base::Error Unmarshal(LogGroup& m, std::string_view in) {
  // No field of the group itself is required, so empty input succeeds; a log or tag inside it can
  // still fail for a missing field of its own.
  return decodeFields(in, "LogGroup", m.unknownFields,
                      [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                        switch (n) {
                          case 1:
                            return readMessage(d, wt, "Logs", m.Logs);
                          case 2:
                            return readString(d, wt, "Category", m.Category);
                          case 3:
                            return readString(d, wt, "Topic", m.Topic);
                          case 4:
                            return readString(d, wt, "Source", m.Source);
                          case 5:
                            return readString(d, wt, "MachineUUID", m.MachineUUID);
                          case 6:
                            return readMessage(d, wt, "LogTags", m.LogTags);
                          default:
                            known = false;
                            return {};
                        }
                      });
}

base::Error Unmarshal(KsvLogPackage& m, std::string_view in) {
  auto err = decodeFields(in, "KsvLogPackage", m.unknownFields,
                          [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                            if (n == 1) return readString(d, wt, "Data", m.Data);
                            if (n == 2) {
                              if (wt != 0) return wrongWire(wt, "UncompressSize");
                              uint64_t v;
                              if (auto e = d.varint(v)) return e;
                              // Takes the low 32 bits and reads them as signed, which undoes the
                              // sign extension of encode: ten bytes holding -1 come back as -1.
                              m.UncompressSize = static_cast<int32_t>(static_cast<uint32_t>(v));
                              return {};
                            }
                            known = false;
                            return {};
                          });
  if (err) return err;
  if (!m.Data) return ErrRequiredNotSet;
  return {};
}

base::Error Unmarshal(KsvLogPackageList& m, std::string_view in) {
  // Elements are appended in the order in which they arrive, and empty input leaves the list as it
  // was.
  return decodeFields(in, "KsvLogPackageList", m.unknownFields,
                      [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                        if (n == 1) return readMessage(d, wt, "Packages", m.Packages);
                        known = false;
                        return {};
                      });
}

base::Error Unmarshal(LogGroupList& m, std::string_view in) {
  return decodeFields(in, "LogGroupList", m.unknownFields,
                      [&](int32_t n, int wt, Decoder& d, bool& known) -> base::Error {
                        if (n == 1) return readMessage(d, wt, "LogGroups", m.LogGroups);
                        known = false;
                        return {};
                      });
}

// ---- text ----

template <typename Pair>
std::string pairString(const Pair& m) {
  TextOut t;
  t.str("Key", m.Key);
  t.str("Value", m.Value);
  return t.out;
}
std::string String(const LogContent& m) { return pairString(m); }
std::string String(const LogTag& m) { return pairString(m); }
// The text form leaves out unknown fields, so two messages with the same text can still encode
// differently.
std::string String(const Log& m) {
  TextOut t;
  t.num("Time", m.Time);
  t.msgs("Contents", m.Contents);
  return t.out;
}
std::string String(const LogGroup& m) {
  TextOut t;
  t.msgs("Logs", m.Logs);
  t.str("Category", m.Category);
  t.str("Topic", m.Topic);
  t.str("Source", m.Source);
  t.str("MachineUUID", m.MachineUUID);
  t.msgs("LogTags", m.LogTags);
  return t.out;
}
std::string String(const KsvLogPackage& m) {
  TextOut t;
  // The labels here are lower case, unlike the member names that decoding errors use.
  t.str("data", m.Data);
  t.num("uncompress_size", m.UncompressSize);
  return t.out;
}
std::string String(const KsvLogPackageList& m) {
  TextOut t;
  t.msgs("packages", m.Packages);
  return t.out;
}
std::string String(const LogGroupList& m) {
  TextOut t;
  t.msgs("LogGroups", m.LogGroups);
  return t.out;
}

}  // namespace logservicesdk
