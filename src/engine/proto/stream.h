// The stream objects that the streaming operations of the control API work with, apart from
// the gRPC types that carry them. Each gives the call's context, cancelled when the call ends
// or the client goes away.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"

namespace engine::proto {

// What Recv gives once the client has closed its side of the stream.
inline const base::Error ErrEOF = base::NewError("EOF");
// What Recv gives, wrapped with the message type, for a message that arrived but cannot be
// read (malformed, or a text field that is not UTF-8) on a stream that reads on after it.
inline const base::Error ErrUnreadableMessage = base::NewError("unreadable message");

template <typename Out>
class ServerStreamWriter {
 public:
  virtual ~ServerStreamWriter() = default;
  // Sends one message; an error once the call has ended. Safe from several threads.
  virtual base::Error Send(const Out& message) = 0;
  virtual const base::Context& Context() const = 0;
};

template <typename Out, typename In>
class ServerStream : public ServerStreamWriter<Out> {
 public:
  // Waits for the next message; ErrEOF at the end of the client's side, ErrUnreadableMessage
  // for a message that cannot be read (the next Recv reads the one after it), another error
  // when the call broke. One reader at a time.
  virtual base::Result<In> Recv() = 0;
};

}  // namespace engine::proto
