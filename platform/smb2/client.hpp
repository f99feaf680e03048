#pragma once
// Kelpwick's own SMB 2/3 client: blocking calls, errors as values.
//
// One Connection is one TCP connection to one server with at most one authenticated session. It is driven by one
// thread at a time (it is movable, not shareable). Files, folders and pipes are plain handle values (File) that the
// caller closes explicitly; a handle that is dropped without close stays open on the server until logoff.
//
// What it speaks: dialects 2.0.2, 2.1, 3.0, 3.0.2 (with negotiate validation) and 3.1.1 (pre-authentication
// integrity with SHA-512), NTLMv2 with MIC inside SPNEGO (mechListMIC both ways), signing of every request once the
// session is set up (HMAC-SHA256 for 2.x, AES-128-CMAC for 3.x, AES-128-GMAC when 3.1.1 negotiates it),
// verification of every reply that must be signed, encryption (AES-128-CCM / AES-128-GCM) when the session or the
// share asks for it, credits, multi-credit READ/WRITE split and pipelined up to the server's maximum sizes.
// Compounds of related requests (a CREATE and what follows on its handle) travel in one message and one round trip.
// What it never does: follow DFS referrals (the DFS flag is never set; STATUS_PATH_NOT_COVERED is just an error),
// oplocks or leases. Not built (yet): Kerberos, multichannel, re-authentication of an expired session.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kw_platform::smb2 {

// ---------------------------------------------------------------------------------------------------------------
// Errors

enum class ErrorKind {
  Status,       // the server answered with a failure NT status (Error::status holds it)
  Connect,      // the TCP connection could not be made (refused, unreachable, name not resolved)
  Timeout,      // connect or reply time limit passed; the connection is unusable afterwards
  Closed,       // the connection was closed (by the peer, or earlier failure made it unusable)
  Malformed,    // a reply broke the protocol (lengths, offsets, unexpected command); connection unusable
  Signature,    // a reply's signature or encryption tag did not verify; connection unusable
  Auth,         // authentication failed locally (bad challenge, no NTLM offered, ...); LOGON_FAILURE is Status
  Unsupported,  // the server offers nothing we can speak (dialect, cipher)
  Invalid,      // the caller passed something that cannot be sent (bad UTF-8 path, closed handle, wrong state)
  Crypto,       // OpenSSL failed
  Aborted,      // the caller's source or sink stopped a streamed transfer
};

struct Error {
  ErrorKind kind = ErrorKind::Invalid;
  std::uint32_t status = 0;  // the NT status when kind == Status, else 0
  std::string detail;        // human-readable context ("CREATE", "negotiate: no common dialect", ...)

  // "STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034) in CREATE" / "timeout: reply to READ" ...
  std::string message() const;
};

// True when the server answered exactly this NT status.
bool is_status(const Error& e, std::uint32_t status) noexcept;
// Name of a known NT status ("STATUS_ACCESS_DENIED"), or "" for an unknown one.
std::string_view status_name(std::uint32_t status) noexcept;

template <class T>
using Result = std::expected<T, Error>;

// NT statuses the callers look at.
inline constexpr std::uint32_t STATUS_SUCCESS = 0x00000000;
inline constexpr std::uint32_t STATUS_PENDING = 0x00000103;
inline constexpr std::uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr std::uint32_t STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr std::uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr std::uint32_t STATUS_END_OF_FILE = 0xC0000011;
inline constexpr std::uint32_t STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
inline constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr std::uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr std::uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr std::uint32_t STATUS_OBJECT_PATH_INVALID = 0xC0000039;
inline constexpr std::uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr std::uint32_t STATUS_OBJECT_PATH_SYNTAX_BAD = 0xC000003B;
inline constexpr std::uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr std::uint32_t STATUS_DELETE_PENDING = 0xC0000056;
inline constexpr std::uint32_t STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
inline constexpr std::uint32_t STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr std::uint32_t STATUS_ACCOUNT_RESTRICTION = 0xC000006E;
inline constexpr std::uint32_t STATUS_PASSWORD_EXPIRED = 0xC0000071;
inline constexpr std::uint32_t STATUS_ACCOUNT_DISABLED = 0xC0000072;
inline constexpr std::uint32_t STATUS_DISK_FULL = 0xC000007F;
inline constexpr std::uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr std::uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr std::uint32_t STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr std::uint32_t STATUS_NETWORK_NAME_DELETED = 0xC00000C9;
inline constexpr std::uint32_t STATUS_NETWORK_ACCESS_DENIED = 0xC00000CA;
inline constexpr std::uint32_t STATUS_BAD_NETWORK_NAME = 0xC00000CC;
inline constexpr std::uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr std::uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr std::uint32_t STATUS_CANCELLED = 0xC0000120;
inline constexpr std::uint32_t STATUS_FILE_CLOSED = 0xC0000128;
inline constexpr std::uint32_t STATUS_USER_SESSION_DELETED = 0xC0000203;
inline constexpr std::uint32_t STATUS_PATH_NOT_COVERED = 0xC0000257;
inline constexpr std::uint32_t STATUS_NETWORK_SESSION_EXPIRED = 0xC000035C;
inline constexpr std::uint32_t STATUS_FILE_NOT_AVAILABLE = 0xC0000467;

// ---------------------------------------------------------------------------------------------------------------
// Protocol constants for create requests (values as on the wire)

namespace access {  // desired access mask
inline constexpr std::uint32_t FILE_READ_DATA = 0x00000001;  // FILE_LIST_DIRECTORY on a folder
inline constexpr std::uint32_t FILE_LIST_DIRECTORY = 0x00000001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x00000002;  // FILE_ADD_FILE on a folder
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x00000004;
inline constexpr std::uint32_t FILE_READ_EA = 0x00000008;
inline constexpr std::uint32_t FILE_WRITE_EA = 0x00000010;
inline constexpr std::uint32_t FILE_EXECUTE = 0x00000020;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x00000080;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x00000100;
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
}  // namespace access

namespace share {  // share access
inline constexpr std::uint32_t READ = 0x1;
inline constexpr std::uint32_t WRITE = 0x2;
inline constexpr std::uint32_t DELETE = 0x4;
}  // namespace share

enum class Disposition : std::uint32_t {
  FILE_SUPERSEDE = 0,
  FILE_OPEN = 1,
  FILE_CREATE = 2,
  FILE_OPEN_IF = 3,
  FILE_OVERWRITE = 4,
  FILE_OVERWRITE_IF = 5,
};

namespace options {  // create options
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t FILE_WRITE_THROUGH = 0x00000002;
inline constexpr std::uint32_t FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr std::uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr std::uint32_t FILE_OPEN_REPARSE_POINT = 0x00200000;
}  // namespace options

namespace attr {  // file attributes
inline constexpr std::uint32_t READONLY = 0x0001;
inline constexpr std::uint32_t HIDDEN = 0x0002;
inline constexpr std::uint32_t SYSTEM = 0x0004;
inline constexpr std::uint32_t DIRECTORY = 0x0010;
inline constexpr std::uint32_t ARCHIVE = 0x0020;
inline constexpr std::uint32_t NORMAL = 0x0080;
inline constexpr std::uint32_t REPARSE_POINT = 0x0400;
}  // namespace attr

inline constexpr std::uint32_t FSCTL_PIPE_TRANSCEIVE = 0x0011C017;

// Dialect revision numbers as on the wire.
enum class Dialect : std::uint16_t { Smb202 = 0x0202, Smb210 = 0x0210, Smb300 = 0x0300, Smb302 = 0x0302, Smb311 = 0x0311 };

// ---------------------------------------------------------------------------------------------------------------
// Values

// Windows FILETIME: 100 ns units since 1601-01-01 UTC, as the server sent it (0 = not given).
using FileTime = std::uint64_t;
// Seconds since 1970 (may be negative) of a FILETIME; 0 for a FILETIME of 0.
std::int64_t unix_seconds(FileTime t) noexcept;

struct FileId {
  std::uint64_t persistent = 0;
  std::uint64_t volatile_ = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class ShareType : std::uint8_t { Disk = 1, Pipe = 2, Print = 3 };

// One tree connection (a share) of a Connection.
struct Tree {
  std::uint32_t id = 0;
  ShareType type = ShareType::Disk;
  std::uint32_t share_flags = 0;   // SMB2_SHAREFLAG_* as the server sent them
  std::uint32_t capabilities = 0;  // SMB2_SHARE_CAP_*
  std::uint32_t maximal_access = 0;
  bool encrypted = false;          // every request on this tree is encrypted (share or session requires it)
};

enum class Kind : std::uint8_t { File, Directory, Pipe };

// What the server said about an opened object (CREATE response).
struct CreateInfo {
  std::uint32_t create_action = 0;  // 0 superseded, 1 opened, 2 created, 3 overwritten
  FileTime creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  std::uint64_t allocation_size = 0;
  std::uint64_t end_of_file = 0;    // the file's size at open
  std::uint32_t attributes = 0;
  Kind kind = Kind::File;           // Pipe on a pipe share, Directory when attributes has DIRECTORY
  bool is_directory() const noexcept { return kind == Kind::Directory; }
};

// An open file, folder or pipe: a value; valid on the Connection (and Tree) that opened it.
struct File {
  FileId id;
  std::uint32_t tree_id = 0;
  bool encrypted = false;  // copied from the tree
  CreateInfo info;
};

struct CreateRequest {
  std::uint32_t desired_access = access::GENERIC_READ;
  std::uint32_t file_attributes = 0;
  std::uint32_t share_access = share::READ;
  Disposition disposition = Disposition::FILE_OPEN;
  std::uint32_t create_options = 0;
};

// Attributes after close (SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB); valid == false when the server gave none.
struct CloseInfo {
  bool valid = false;
  FileTime creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  std::uint64_t allocation_size = 0, end_of_file = 0;
  std::uint32_t attributes = 0;
};

// One entry of a folder listing (FileDirectoryInformation).
struct DirEntry {
  std::string name;  // UTF-8; a lone surrogate in the server's UTF-16 becomes U+FFFD and sets lossy_name
  bool lossy_name = false;
  std::uint32_t attributes = 0;
  std::uint64_t end_of_file = 0, allocation_size = 0;
  FileTime creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  bool is_directory() const noexcept { return (attributes & attr::DIRECTORY) != 0; }
};

struct BasicInfo {  // FileBasicInformation
  FileTime creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
  std::uint32_t attributes = 0;
};
struct StandardInfo {  // FileStandardInformation
  std::uint64_t allocation_size = 0, end_of_file = 0;
  std::uint32_t number_of_links = 0;
  bool delete_pending = false, directory = false;
};
struct AllInfo {  // FileAllInformation (the parts worth having)
  BasicInfo basic;
  StandardInfo standard;
  std::uint64_t index_number = 0;  // FileInternalInformation
  std::uint32_t access_flags = 0;
  std::uint64_t current_byte_offset = 0;
  std::uint32_t mode = 0;
  std::string name;  // as the server reports it (may be empty)
};

struct IoctlResult {
  std::uint32_t ctl_code = 0;
  std::vector<std::uint8_t> output;  // complete: a STATUS_BUFFER_OVERFLOW answer is completed by READs of the rest
};

struct Timeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds reply{30'000};
};

struct Options {
  Timeouts timeouts;
  Dialect min_dialect = Dialect::Smb202;
  Dialect max_dialect = Dialect::Smb311;
  bool require_signing = true;     // sign every request and demand signed replies (off: only if the server requires)
  bool require_encryption = false; // encrypt every request of the session even when the server does not ask
  std::uint32_t max_io_size = 1024 * 1024;  // largest READ/WRITE per request (capped by the server's maximum)
  unsigned max_in_flight = 8;      // pipelined READ/WRITE requests for large buffers (bounded by credits)
  std::string client_name = "KELPWICK";  // workstation name sent in NTLM
};

// ---------------------------------------------------------------------------------------------------------------
// Compounds: several requests sent in one message and answered in one.

namespace step {
struct Create {  // opens the file that the steps after it act on
  std::string path;  // as for Connection::create
  CreateRequest request;
};
struct Read {  // at most the negotiated maximum read size
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
struct Write {  // at most the negotiated maximum write size; the bytes must outlive the call
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};
struct Flush {};
struct Rename {
  std::string new_path;
  bool replace_if_exists = false;
};
struct DeletePending {
  bool pending = true;
};
struct Close {};
}  // namespace step
using Step = std::variant<step::Create, step::Read, step::Write, step::Flush, step::Rename, step::DeletePending,
                          step::Close>;

// What the server answered to one step.
struct StepResult {
  std::optional<Error> error;       // the server refused the step (ErrorKind::Status), or its chain was not sent
                                    // because it cannot be (ErrorKind::Invalid)
  File file;                        // Create: the handle opened
  std::vector<std::uint8_t> data;   // Read: the bytes (none at or after the end of the file)
  std::uint32_t count = 0;          // Write: the bytes the server accepted
  CloseInfo closed;                 // Close
  bool ok() const noexcept { return !error; }
};

// Hooks for tests only: they see every message after it has been framed/decrypted (before it is verified and parsed)
// and may change it, to show that tampering is refused.
struct TestHooks {
  std::function<void(std::vector<std::uint8_t>& smb2_message)> on_receive;
  // The credits a verified reply grants as the client counts them: a server that grants fewer than it is asked for.
  std::function<std::uint16_t(std::uint16_t command, std::uint16_t granted)> on_grant;
};

// The answers to many compounds (Connection::compounds): one per chain, in order, for a leading part of the chains.
struct Compounds {
  std::vector<std::vector<StepResult>> chains;
  // Why the chain after the answered ones was not answered; set exactly when not all of them were.
  std::optional<Error> stopped;
};

// ---------------------------------------------------------------------------------------------------------------
// User names and UNC paths

struct UserName {
  std::string domain;  // "" when the user typed none
  std::string user;
};
// "user", "DOMAIN\user" or "user@domain" (kept whole as the NTLM user, domain empty). Empty parts, a second "\",
// control characters and NUL are refused (ErrorKind::Invalid).
Result<UserName> parse_user(std::string_view typed);

// \\server\share\folder\path. Parsing accepts "/" and "\" alike and keeps the folder path as typed (only "/" turned
// into "\"), so that callers can check it piece by piece.
struct Unc {
  std::string server;
  std::string share;   // may be empty (no share)
  std::string folder;  // may be empty (share root); "\" separated, no leading separator
  // "\\server", "\\server\share" or "\\server\share\folder"
  std::string to_string() const;
  // The same server and share without the folder.
  Unc share_root() const { return Unc{server, share, {}}; }
  // Empty server, a separator or NUL in it: ErrorKind::Invalid.
  static Result<Unc> ipc(std::string_view server);
  // Two leading separators, then the server (non-empty), then optionally share and folder.
  static Result<Unc> parse(std::string_view text);
};

// ---------------------------------------------------------------------------------------------------------------
// The connection

class Connection {
 public:
  // TCP connect (time limit options.timeouts.connect) and NEGOTIATE.
  static Result<Connection> connect(const std::string& host, std::uint16_t port, const Options& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the socket (no LOGOFF sent; call logoff() for a clean end)

  // NTLMv2 in SPNEGO. The password is taken by value (move it in) and wiped (its whole buffer) as soon as its NT hash
  // is made, before anything is sent; every key derived from it but the session key is wiped when the set-up ends,
  // successfully or not. A wrong password: Status STATUS_LOGON_FAILURE. A guest or anonymous session is refused.
  Result<void> session_setup(std::string_view user, std::string password, std::string_view domain = {});
  // As above with a typed user name (parse_user).
  Result<void> login(std::string_view typed_user, std::string password);

  // Share name as given (case kept); the client builds \\<host>\<share>.
  Result<Tree> tree_connect(std::string_view share);
  Result<void> tree_disconnect(const Tree& tree);
  Result<void> logoff();

  // path: relative to the share root, "/" or "\" separated, leading separators ignored, "" = the share root.
  // On a pipe share the path is the pipe name ("srvsvc").
  Result<File> create(const Tree& tree, std::string_view path, const CreateRequest& request);
  // Opens a named pipe on an IPC$ tree for reading and writing.
  Result<File> open_pipe(const Tree& ipc, std::string_view pipe_name);
  // Close with post-query attributes. The handle is invalid afterwards whatever the result.
  Result<CloseInfo> close(const File& file);

  // Reads up to buffer.size() bytes at offset; returns the count (0 at or after the end of the file; fewer when the
  // end is reached). Large buffers are split into requests of the negotiated size, several in flight.
  Result<std::size_t> read(const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer);
  // Writes the bytes at offset; returns the count the server accepted (split and pipelined like read).
  Result<std::size_t> write(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  Result<void> flush(const File& file);

  // Streamed transfers: the pipeline stays full across the whole file, so the caller's buffers can stay small.
  // upload: source fills the span it is given (at most one request's worth) and returns the count, 0 at the end,
  // or nullopt to stop (ErrorKind::Aborted). Returns the bytes the server accepted from offset on; fewer than the
  // source gave means a short write.
  Result<std::uint64_t> upload(const File& file, std::uint64_t offset,
                               const std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>& source);
  // download: up to length bytes from offset (stops at the end of the file), handed to sink in order; sink returns
  // false to stop (ErrorKind::Aborted). Returns the bytes delivered.
  Result<std::uint64_t> download(const File& file, std::uint64_t offset, std::uint64_t length,
                                 const std::function<bool(std::span<const std::uint8_t>)>& sink);

  // One QUERY_DIRECTORY round (FileDirectoryInformation, server order kept). restart: start from the beginning
  // (also on the first call). An empty vector means the listing is complete (STATUS_NO_MORE_FILES).
  Result<std::vector<DirEntry>> query_directory(const File& dir, std::string_view pattern = "*", bool restart = false);
  // The whole listing: calls on_entry for every entry (server order) until it returns false or the end is reached.
  // A pattern that matches nothing gives an empty listing.
  Result<void> list_directory(const File& dir, std::string_view pattern,
                              const std::function<bool(const DirEntry&)>& on_entry);

  Result<BasicInfo> query_basic(const File& file);
  Result<StandardInfo> query_standard(const File& file);
  Result<AllInfo> query_all(const File& file);

  // FileRenameInformation on the open handle (which needs DELETE access). new_path is relative to the share root
  // like create's. replace_if_exists false: an existing target gives STATUS_OBJECT_NAME_COLLISION and nothing moves.
  Result<void> rename(const File& file, std::string_view new_path, bool replace_if_exists);
  // FileDispositionInformation: the file goes when its last handle closes (needs DELETE access).
  Result<void> set_delete_pending(const File& file, bool delete_pending = true);
  Result<void> set_end_of_file(const File& file, std::uint64_t size);
  Result<void> set_basic(const File& file, const BasicInfo& info);  // 0 in a field = leave unchanged

  // The steps in one message, answered in one: every step gets its result, in order. A Create opens the file the
  // steps after it act on, up to the next Create; the steps before the first Create act on `file` (the second form).
  // A refused step does not stop the others, except that the server refuses whatever acts on a file whose Create
  // failed, with the Create's status. A file the chain opened whose Close step was refused (or was answered for a
  // failure before it) is closed again on its own, so an error in the middle leaves no handle open; a file the chain
  // opens without a Close stays open for the caller. The call fails only when nothing could be sent (Invalid) or the
  // connection failed.
  Result<std::vector<StepResult>> compound(const Tree& tree, std::span<const Step> steps);
  Result<std::vector<StepResult>> compound(const File& file, std::span<const Step> steps);
  // Many compounds on a tree in flight at once: each chain (beginning with a Create) is sent without waiting for the
  // answers to the chains before it, up to `window` chains unanswered (and as credits allow), and each is answered
  // as `compound` answers it, in order. A chain that cannot be sent (Invalid) is answered as refused, unsent: every
  // step gets that error, and the chains after it go on. The answers cover a leading part of the chains: they stop
  // before the first chain that could not be sent for want of credits (with nothing left to wait for) or whose
  // answers were lost with the connection (`stopped` says why); nothing after it was sent, or the connection is
  // gone. Every chain answered is returned, so each handle a chain opened and kept is the caller's.
  Compounds compounds(const Tree& tree, std::span<const std::vector<Step>> chains, std::size_t window = 16);
  // The same for chains that each act first on an open file (as the second form of `compound`), one file per chain.
  // A refused chain that would have closed its file closes it on its own, as the chain's Close would have.
  Compounds compounds(std::span<const File> files, std::span<const std::vector<Step>> chains,
                      std::size_t window = 16);

  // FSCTL_PIPE_TRANSCEIVE (SMB2_0_IOCTL_IS_FSCTL) on a pipe handle: writes input, returns the whole reply message.
  // max_output is the output size asked for in the IOCTL; a longer reply (STATUS_BUFFER_OVERFLOW) is completed by
  // READs of the rest, up to max_total bytes in all (more: ErrorKind::Malformed).
  Result<IoctlResult> pipe_transceive(const File& pipe, std::span<const std::uint8_t> input,
                                      std::uint32_t max_output = 65'535, std::size_t max_total = 16 * 1024 * 1024);
  // Any other IOCTL (flags = SMB2_0_IOCTL_IS_FSCTL when is_fsctl). STATUS_BUFFER_OVERFLOW is returned as an error.
  Result<IoctlResult> ioctl(const File& file, std::uint32_t ctl_code, std::span<const std::uint8_t> input,
                            std::uint32_t max_output, bool is_fsctl = true);

  // What was negotiated.
  Dialect dialect() const noexcept;
  std::uint32_t max_read_size() const noexcept;
  std::uint32_t max_write_size() const noexcept;
  bool signing_required() const noexcept;    // the server demanded signing
  bool session_encrypted() const noexcept;   // the session encrypts everything
  std::uint16_t cipher() const noexcept;     // 1 AES-128-CCM, 2 AES-128-GCM, 0 none
  const std::string& host() const noexcept;
  bool usable() const noexcept;              // false after a timeout, a malformed or unverified reply, a close

  TestHooks& test_hooks() noexcept;

  struct State;  // internal

 private:
  explicit Connection(std::unique_ptr<State> state);
  Result<void> setup(std::string_view user, std::optional<std::array<std::uint8_t, 16>> nt_key, std::string_view domain);
  std::unique_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------------------------
// Convenience: one connection logged in to one share.

struct Client {
  Connection connection;
  Tree tree;
  Unc unc;  // the share root that was connected

  // TREE_DISCONNECT, LOGOFF, then the socket closes. Returns the first failure (all steps run).
  Result<void> close();
};

// connect, login with the typed user name, tree connect to unc.share (which must not be empty). The password is
// wiped whatever the outcome. On failure nothing stays open.
Result<Client> login(const Unc& unc, std::uint16_t port, std::string_view typed_user, std::string password,
                     const Options& options = {});

}  // namespace kw_platform::smb2
