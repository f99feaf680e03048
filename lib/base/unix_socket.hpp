#pragma once
// Small pieces every local (Unix domain) stream socket of this program needs: the address of a path, the
// same-user check of the peer, and writes that neither stop early nor raise SIGPIPE.
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kw_base::unix_socket {

// Fails when the path does not fit a socket address.
std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path);

// The connected peer runs under this process's effective user id (SO_PEERCRED).
bool same_user(int fd);

// Writes everything; false on any failure (a closed peer, a send time-out).
bool send_all(int fd, std::string_view data);

// Read and send time-outs of a connection (SO_RCVTIMEO, SO_SNDTIMEO); zero leaves one unlimited.
bool set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);

}  // namespace kw_base::unix_socket
