/*
 * Logs in to SMB servers and answers the folder picker: the shares of a server, the sub-folders of
 * a folder, or one newly created folder. browse() chooses between these by whether a path and a
 * name to create are given. Work inside a share goes through connect(), which checks the target
 * before any network traffic; listing shares logs in to the IPC share directly, since connect()
 * refuses that one. Each browse uses its own connection and closes it before returning.
 */
#include "storage/smb/connect.hpp"

#include "storage/smb/client_error.hpp"
#include "storage/smb/names.hpp"
#include "storage/smb/shares.hpp"
#include "storage/smb/transfer.hpp"
#include "storage/smb/wipe.hpp"

namespace kw_storage::smb {

namespace smb2 = kw_platform::smb2;
using Kind = ProbeError::Kind;

namespace {

// Share names are case-insensitive on the server: "ipc$" names the same share as "IPC$".
bool is_ipc(std::string_view share) {
  // Upper-cases ASCII letters by hand, so the result does not depend on the locale.
  constexpr std::string_view ipc = "IPC$";
  if (share.size() != ipc.size()) return false;
  for (std::size_t i = 0; i < ipc.size(); ++i) {
    char c = share[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != ipc[i]) return false;
  }
  return true;
}

std::string_view trim_separators(std::string_view folder) {
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  // The view still points into the caller's string, so it must not outlive it. A folder made only
  // of backslashes becomes empty, which stands for the share's root.
  return folder;
}

// Checks each component between backslashes: "a\b\" is trimmed to "a\b" and tested as "a" and "b".
// Only trailing separators are forgiven; a leading or doubled one hands an empty component to
// valid_component.
bool valid_folder(std::string_view folder) {
  folder = trim_separators(folder);
  if (folder.empty()) return true;
  for (std::size_t start = 0;;) {
    std::size_t end = folder.find('\\', start);
    // For the last component `end` is npos; the oversized length is fine because substr cuts it at
    // the end of the string.
    if (!valid_component(folder.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<std::vector<std::string>, ProbeError> list_shares(std::string_view server, std::uint16_t port,
                                                                std::string_view user, std::string password) {
  WipeOnExit wipe(password);
  auto ipc = smb2::Unc::ipc(server);
  if (!ipc) return std::unexpected(ProbeError::of(Kind::Invalid));
  // Qualified on purpose: an unqualified call would also find smb2::login through the type of its
  // argument.
  auto client = smb::login(*ipc, port, user, std::move(password));
  if (!client) return std::unexpected(client.error());
  auto names = shares::list(*client);
  (void)client->close();
  if (!names) return std::unexpected(probe_error(Kind::Directory, names.error()));
  return std::move(*names);
}

// Creates one folder and returns just its name, not a listing of the parent.
std::expected<std::vector<std::string>, ProbeError> make_folder(smb2::Client& client, std::string_view folder,
                                                                const std::string& name) {
  // The name must be a single component, so it cannot carry a separator that would place the
  // folder elsewhere.
  if (!valid_component(name)) return std::unexpected(ProbeError::of(Kind::Invalid));
  std::string path(trim_separators(folder));
  // Folder "a\b\" with name "c" gives "a\b\c"; at the share's root the path is "c" alone, without
  // a leading backslash.
  path = path.empty() ? name : path + "\\" + name;
  // FILE_CREATE fails when the name already exists, so an existing folder is reported as a write
  // error and not as newly made.
  auto dir = client.connection.create(client.tree, path, transfer::folder_request(smb2::Disposition::FILE_CREATE));
  if (!dir) return std::unexpected(probe_error(Kind::Write, dir.error()));
  if (!dir->info.is_directory()) {
    (void)client.connection.close(*dir);
    return std::unexpected(ProbeError::of(Kind::Invalid));
  }
  if (auto closed = client.connection.close(*dir); !closed)
    return std::unexpected(probe_error(Kind::Write, closed.error()));
  return std::vector<std::string>{name};
}

std::expected<std::vector<std::string>, ProbeError> list_folders(smb2::Client& client, std::string_view folder) {
  auto dir = client.connection.create(client.tree, trim_separators(folder),
                                      transfer::folder_request(smb2::Disposition::FILE_OPEN));
  if (!dir) return std::unexpected(probe_error(Kind::Directory, dir.error()));
  // A path that opens but is no directory is the caller's mistake, hence "invalid"; the handle is
  // still closed first.
  if (!dir->info.is_directory()) {
    (void)client.connection.close(*dir);
    return std::unexpected(ProbeError::of(Kind::Invalid));
  }
  std::vector<std::string> names;
  auto listed = client.connection.list_directory(*dir, "*", [&](const smb2::DirEntry& e) {
    // Reparse points, such as junctions and symbolic links, are left out even when they carry the
    // directory attribute.
    bool folder = (e.attributes & smb2::attr::DIRECTORY) != 0 && (e.attributes & smb2::attr::REPARSE_POINT) == 0;
    // A name that did not survive decoding is not the server's name and could not be opened again.
    if (folder && !e.lossy_name && valid_component(e.name)) names.push_back(e.name);
    // Turns false once kBrowseLimit names are collected, so a huge folder yields a shortened list
    // and no error.
    return names.size() < kBrowseLimit;
  });
  // Closed before the listing's result is looked at, so the handle is released on failure too; the
  // listing's error is reported ahead of the close's.
  auto closed = client.connection.close(*dir);
  if (!listed) return std::unexpected(probe_error(Kind::Directory, listed.error()));
  if (!closed) return std::unexpected(probe_error(Kind::Directory, closed.error()));
  return names;
}

}  // namespace

// Works on the text alone, without contacting the server. An empty folder is allowed and means the
// share's root, while IPC$ is refused in any letter case because it holds no files.
bool valid_target(const smb2::Unc& target) {
  if (target.server.empty() || target.server.find('@') != std::string::npos ||
      target.server.find('\0') != std::string::npos)
    return false;
  if (target.share.empty() || is_ipc(target.share) || !valid_component(target.share)) return false;
  return valid_folder(target.folder);
}

std::expected<smb2::Client, ProbeError> login(const smb2::Unc& share_root, std::uint16_t port, std::string_view user,
                                              std::string password) {
  WipeOnExit wipe(password);
  // Multichannel is not spoken: the one connection is the session, so there is no further channel to fail.
  auto client = smb2::login(share_root.share_root(), port, user, std::move(password));
  if (!client) return std::unexpected(probe_error(Kind::Connect, client.error()));
  return std::move(*client);
}

// A successful result says nothing about the folder: its form was checked, but whether it exists
// shows only when something opens it.
std::expected<smb2::Client, ProbeError> connect(const smb2::Unc& target, std::uint16_t port, std::string_view user,
                                                std::string password) {
  WipeOnExit wipe(password);
  if (!valid_target(target)) return std::unexpected(ProbeError::of(Kind::Invalid));
  return smb::login(target.share_root(), port, user, std::move(password));
}

std::expected<std::vector<std::string>, ProbeError> browse(std::string_view server, std::string_view path,
                                                           std::optional<std::string> create, std::uint16_t port,
                                                           std::string_view user, std::string password) {
  WipeOnExit wipe(password);
  if (path.empty()) {
    // A folder can be created only inside a share, so a name to create needs a path.
    if (create) return std::unexpected(ProbeError::of(Kind::Invalid));
    return list_shares(server, port, user, std::move(password));
  }
  // The first part of the path is the share: server "nas" with path "Backups/Mac" becomes
  // "//nas/Backups/Mac", that is share "Backups" and folder "Mac".
  auto target = smb2::Unc::parse("//" + std::string(server) + "/" + std::string(path));
  if (!target) return std::unexpected(ProbeError::of(Kind::Invalid));
  auto client = connect(*target, port, user, std::move(password));
  if (!client) return std::unexpected(client.error());
  auto result = create ? make_folder(*client, target->folder, *create) : list_folders(*client, target->folder);
  (void)client->close();
  return result;
}

}  // namespace kw_storage::smb
