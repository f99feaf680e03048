#pragma once
// Connections to the test servers (tests/peers sshd and ftp) for the file-backend tests, each on a fresh target
// folder that the test can also inspect on the local disk.
#include <filesystem>
#include <string>

#include "storage/direct/files/files.hpp"

namespace kw_storage::direct::files::testing {

enum class Kind { Sftp, Ftp, Ftps };
std::string name_of(Kind k);

struct Server {
  Address address;
  std::string user;      // as the target's user field (SFTP: "login|fingerprint")
  std::string password;
  std::filesystem::path home;  // the folder the server maps the target root to, on this machine
};
Server server(Kind k);

// A fresh, empty folder on the server and its local path; `folder` is what Files::open takes.
struct Folder {
  std::string folder;
  std::filesystem::path local;
};
Folder fresh_folder(Kind k, const std::string& tag);

// Files::open on a fresh folder; fails the test when the connection cannot be made.
struct Opened {
  Files files;
  Folder where;
};
Opened open_fresh(Kind k, const std::string& tag);

void write_text(const std::filesystem::path& p, const std::string& content);
std::string read_text(const std::filesystem::path& p);

}  // namespace kw_storage::direct::files::testing
