// The Server Service exchange over the client: open "srvsvc" on IPC$, bind, enumerate, close, decode.
#include "storage/smb/shares.hpp"

namespace kw_storage::smb::shares {

namespace smb2 = kw_platform::smb2;

// Success means only that the framing held and the reply matched call_id. The packet type is not
// compared here, so the caller must still test the result with bind_accepted or response_stub.
smb2::Result<Packet> call(smb2::Connection& connection, const smb2::File& pipe, std::uint8_t ptype, View content,
                          std::uint32_t call_id) {
  Bytes packet = encode(ptype, content, call_id);
  auto answer = connection.pipe_transceive(pipe, packet, kMaxOutput);
  if (!answer) return std::unexpected(answer.error());
  if (answer->ctl_code != smb2::FSCTL_PIPE_TRANSCEIVE)
    return std::unexpected(smb2::Error{smb2::ErrorKind::Malformed, 0, "pipe answer with another control code"});
  auto reply = decode(answer->output);
  if (!reply) return std::unexpected(reply.error());
  return check_reply(std::move(*reply), call_id);
}

namespace {

// Bind and enumerate; the answer's stub.
smb2::Result<Bytes> exchange(smb2::Connection& connection, const smb2::File& pipe) {
  Bytes bind = bind_content();
  // The bind takes call id 1 and the request below takes 2, so a reply to the one cannot pass as
  // the answer to the other.
  auto ack = call(connection, pipe, kBind, bind, 1);
  if (!ack) return std::unexpected(ack.error());
  if (!bind_accepted(*ack)) return std::unexpected(invalid());
  Bytes request = request_content();
  auto response = call(connection, pipe, kRequest, request, 2);
  if (!response) return std::unexpected(response.error());
  auto stub = response_stub(*response);
  if (!stub) return std::unexpected(invalid());
  // A span owns nothing and response ends with this function, so the bytes are copied out.
  return Bytes(stub->begin(), stub->end());
}

}  // namespace

smb2::Result<std::vector<std::string>> list(smb2::Client& client) {
  auto pipe = client.connection.open_pipe(client.tree, "srvsvc");
  if (!pipe) return std::unexpected(pipe.error());
  if (pipe->info.kind != smb2::Kind::Pipe) {
    (void)client.connection.close(*pipe);
    return std::unexpected(smb2::Error{smb2::ErrorKind::Malformed, 0, "srvsvc opened as something else than a pipe"});
  }
  auto stub = exchange(client.connection, *pipe);
  // The pipe is closed before stub is examined, so a failed exchange closes it too. When both
  // fail, the exchange's error is the one returned.
  auto closed = client.connection.close(*pipe);
  if (!stub) return std::unexpected(stub.error());
  if (!closed) return std::unexpected(closed.error());
  auto names = parse(*stub);
  if (!names) return std::unexpected(invalid());
  return std::move(*names);
}

}  // namespace kw_storage::smb::shares
