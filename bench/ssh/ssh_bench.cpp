// One SSH transport at a time, libssh2 or libssh, on the work the SFTP backend gives it (bench/ssh/run): bytes
// pushed into a channel (`cat > /dev/null`), bytes pulled out of one (`head -c`), and round trips of 4 KiB
// messages through an echoing channel (`cat`), the shape of a small file's requests. The SFTP requests
// themselves are our own codec over a channel, so the channel is what a switch of library would change.
//
//   kw_ssh_bench libssh2|libssh PORT USER PASSWORD_FILE FINGERPRINT up|down MIB
//   kw_ssh_bench libssh2|libssh PORT USER PASSWORD_FILE FINGERPRINT echo COUNT
// Prints "<library> <cipher> <work> <amount> <seconds> <cpu seconds>" (connection and login included). The host
// key is checked (SHA-256, OpenSSH's text form) before the password is sent, as the backend does. KW_SSH_CIPHER
// names the one cipher to offer (default: each library's own preference).
#include <arpa/inet.h>
#include <fmt/core.h>
#include <libssh/libssh.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Ends the process with status 1. No local destructor runs, so an open session or socket is left
// to the system, and callers need no path after a failure.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "kw_ssh_bench: {}\n", what);
  std::exit(1);
}

// User plus system time of the whole process since it started, so only the difference of two
// readings means anything. One second and 250,000 microseconds give 1.25.
double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Three bytes become four characters, and a tail of one or two bytes becomes two or three with no
// `=` added. The 32 bytes of a SHA-256 hash give 40 + 3 = 43 characters, which is how OpenSSH
// prints them, so the fingerprints can be compared as plain strings.
std::string base64_unpadded(const unsigned char* p, std::size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero, and the two checks below drop the characters that would
    // hold nothing else. A lone 0xFF gives v = 0xFF0000, indexes 63 and 48, and so "/w".
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    if (i + 1 < n) out += t[(v >> 6) & 63];
    if (i + 2 < n) out += t[v & 63];
  }
  return out;
}

// Connects to this machine only. A failed `socket` gives -1, on which `connect` fails as well, so
// the one check covers both.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int on = 1;
  // Small writes go out at once. Otherwise the kernel could hold back part of an echo message
  // until earlier data is acknowledged, and the round trips would measure that wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The three kinds of work over one channel, written once for both libraries.
struct Channel {
  virtual ~Channel() = default;
  virtual void write_all(const char* p, std::size_t n) = 0;
  virtual std::size_t read_some(char* p, std::size_t n) = 0;  // 0 at the end
  virtual void send_eof() = 0;
};

// `amount` is in MiB for "up" and "down" and a number of messages otherwise. Any other word runs
// as the echo, and `command_for` falls back the same way, so the two must change together.
void run(Channel& c, const std::string& work, long amount) {
  std::vector<char> buffer(256 * 1024, 'k');
  if (work == "up") {
    // MiB to bytes: 3 becomes 3,145,728, which the loop sends as twelve full buffers of 262,144.
    long left = amount << 20;
    while (left > 0) {
      auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(buffer.size())));
      c.write_all(buffer.data(), n);
      left -= static_cast<long>(n);
    }
    // The remote `cat` ends only when its input does, and the reading below waits for that end.
    // The measured time thus covers the delivery of the data, not just handing it to the library.
    c.send_eof();
    while (c.read_some(buffer.data(), buffer.size()) > 0) {
    }
  } else if (work == "down") {
    long got = 0;
    for (;;) {
      auto n = c.read_some(buffer.data(), buffer.size());
      if (n == 0) break;
      got += static_cast<long>(n);
    }
    // The remote command sends exactly this many bytes, so any other count means the channel ended
    // early.
    if (got != amount << 20) die("short download");
  } else {
    constexpr std::size_t kMessage = 4096;
    for (long i = 0; i < amount; ++i) {
      c.write_all(buffer.data(), kMessage);
      std::size_t got = 0;
      // A read may return part of a message, say 1,000 bytes and then 3,096. The next message
      // waits for the full 4,096, so only one is under way at a time.
      while (got < kMessage) {
        // Replies land in the second 4,096 bytes of the buffer, each part over the last, so the
        // message being sent stays unchanged. Only the count matters here.
        auto n = c.read_some(buffer.data() + kMessage, kMessage - got);
        if (n == 0) die("echo ended");
        got += n;
      }
    }
    c.send_eof();
  }
}

// The command must match the branch `run` takes. For "down" both sides shift the amount alike: 2
// asks for `head -c 2097152 /dev/zero`.
std::string command_for(const std::string& work, long amount) {
  if (work == "up") return "cat > /dev/null";
  if (work == "down") return fmt::format("head -c {} /dev/zero", amount << 20);
  return "cat";
}

// Borrows the channel; `with_libssh2` frees it after `run`. The session is blocking, so a call
// waits for the peer, and a timeout comes back as a negative result that ends the program.
struct Ssh2Channel : Channel {
  LIBSSH2_CHANNEL* ch;
  explicit Ssh2Channel(LIBSSH2_CHANNEL* c) : ch(c) {}
  void write_all(const char* p, std::size_t n) override {
    // The library may take fewer bytes than offered, so the rest is offered again until none is
    // left.
    while (n > 0) {
      auto w = libssh2_channel_write(ch, p, n);
      if (w < 0) die("libssh2 write");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  std::size_t read_some(char* p, std::size_t n) override {
    auto r = libssh2_channel_read(ch, p, n);
    if (r < 0) die("libssh2 read");
    return static_cast<std::size_t>(r);
  }
  void send_eof() override { libssh2_channel_send_eof(ch); }
};

struct LibsshChannel : Channel {
  ssh_channel ch;
  explicit LibsshChannel(ssh_channel c) : ch(c) {}
  void write_all(const char* p, std::size_t n) override {
    while (n > 0) {
      // The length parameter has 32 bits, so a larger size is cut to 1 MiB a call before the cast
      // and the loop sends the rest.
      auto w = ssh_channel_write(ch, p, static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 20)));
      if (w < 0) die("libssh write");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  std::size_t read_some(char* p, std::size_t n) override {
    // The last argument picks the stream: 0 is the command's standard output, not its error
    // output.
    auto r = ssh_channel_read(ch, p, static_cast<std::uint32_t>(n), 0);
    if (r < 0) die("libssh read");
    return static_cast<std::size_t>(r);
  }
  void send_eof() override { ssh_channel_send_eof(ch); }
};

std::string with_libssh2(int port, const std::string& user, const std::string& password,
                         const std::string& fingerprint, const std::string& command, const std::string& work,
                         long amount) {
  libssh2_init(0);
  int fd = connect_to(port);
  LIBSSH2_SESSION* s = libssh2_session_init();
  // The preference has to be set before the handshake, which is where the ciphers are agreed, and
  // separately for each direction.
  if (const char* c = std::getenv("KW_SSH_CIPHER")) {
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, c);
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, c);
  }
  libssh2_session_set_blocking(s, 1);
  // Milliseconds here, whereas libssh takes seconds, so both libraries give up after 30 seconds.
  libssh2_session_set_timeout(s, 30000);
  if (libssh2_session_handshake(s, fd) != 0) die("libssh2 handshake");
  // The result is the raw 32 bytes, held by the session and not to be freed, or null when there is
  // no hash. A mismatch ends the program before the password is sent.
  const char* hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash || "SHA256:" + base64_unpadded(reinterpret_cast<const unsigned char*>(hash), 32) != fingerprint) {
    die("libssh2 host key");
  }
  if (libssh2_userauth_password(s, user.c_str(), password.c_str()) != 0) die("libssh2 login");
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(s);
  if (!ch || libssh2_channel_exec(ch, command.c_str()) != 0) die("libssh2 exec");
  Ssh2Channel c(ch);
  run(c, work, amount);
  // Copied into a string while the session still exists, since the name belongs to it. This is the
  // cipher from client to server, also for "down".
  std::string cipher = libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_CS);
  // The channel belongs to the session and the session still writes its goodbye to the socket, so
  // they are released in this order.
  libssh2_channel_free(ch);
  libssh2_session_disconnect(s, "done");
  libssh2_session_free(s);
  close(fd);
  return cipher;
}

std::string with_libssh(int port, const std::string& user, const std::string& password,
                        const std::string& fingerprint, const std::string& command, const std::string& work,
                        long amount) {
  ssh_session s = ssh_new();
  int fd = connect_to(port);
  // Hands over the socket connected above, so both libraries run over a connection with the same
  // options.
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  if (const char* c = std::getenv("KW_SSH_CIPHER")) {
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, c);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, c);
  }
  long timeout = 30;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_connect(s) != SSH_OK) die("libssh connect");
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) die("libssh host key");
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  // The hash is read only if the first call succeeded. It is allocated by the library, hence the
  // release below.
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0 ||
      "SHA256:" + base64_unpadded(hash, hash_len) != fingerprint) {
    die("libssh host key");
  }
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(key);
  // A null user name means the one set in the options above.
  if (ssh_userauth_password(s, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) die("libssh login");
  ssh_channel ch = ssh_channel_new(s);
  if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
    die("libssh exec");
  }
  LibsshChannel c(ch);
  run(c, work, amount);
  // Copied before `ssh_free` releases the session that holds the name.
  std::string cipher = ssh_get_cipher_out(s);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
  return cipher;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) die("usage: see the head of bench/ssh/ssh_bench.cpp");
  const std::string library = argv[1], user = argv[3], fingerprint = argv[5], work = argv[6];
  const int port = std::stoi(argv[2]);
  const long amount = std::stol(argv[7]);
  std::string password;
  // Reads the first line without its line break, so a file ending in a newline still gives the
  // exact password.
  std::getline(std::ifstream(argv[4]), password);
  const std::string command = command_for(work, amount);
  // Both clocks start once the arguments and the password file are read, so that work is not
  // counted.
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_now();
  std::string cipher;
  if (library == "libssh2") {
    cipher = with_libssh2(port, user, password, fingerprint, command, work, amount);
  } else if (library == "libssh") {
    cipher = with_libssh(port, user, password, fingerprint, command, work, amount);
  } else {
    die("unknown library " + library);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} {} {} {} {:.3f} {:.3f}\n", library, cipher, work, amount, wall, cpu_now() - cpu_start);
  return 0;
}
