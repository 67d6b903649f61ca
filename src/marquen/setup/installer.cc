/*
 * Installs the client appended to this program's own executable, either directly or as an update
 * handed over by a running client. run picks the path: a direct install first stops a running
 * client, while a hand-over is agreed byte by byte over the client's pipe and then waits for that
 * process to end. Both paths meet in install_into, which copies and hashes the payload, then
 * writes a record marked pending. start_and_await_report reads that record back from disk, so it
 * has to follow install_into, and it clears the mark once the new client reports ready.
 */
#include "marquen/setup/installer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#include "base/base64.h"
#include "marquen/install/pipes.h"
#include "marquen/release/index.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/local_pipe.h"

namespace marquen::setup {

namespace {

namespace fs = std::filesystem;
using install::system_text;

// Bounds each single wait for bytes in read_message, not the whole message: the limit starts again
// whenever some bytes have arrived.
constexpr int kAnswerLimitMs = 30000;
// Serves both for a client to end and for a newly started one to connect with its report.
constexpr int kClientExitLimitMs = 60000;
// Checked before a buffer is allocated, because the length comes from the other end of the pipe.
constexpr std::uint32_t kLargestMessage = 65536;

base::Result<void, std::string> fail(std::string text) { return base::make_unexpected(std::move(text)); }

// Closes its descriptor on scope exit, which covers the many early returns below. Keep one Fd per
// descriptor: a copy would close the same number a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Uuid random_uuid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits
  // random: 0xFF in byte 6 becomes 0x4F, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return base::Uuid(b);
}

std::string hex_of(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Ignores letter case, so a declared digest in capitals still matches the lower-case output of
// hex_of.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Waits until process `pid` has ended, at most `limit_ms`.
base::Result<void, std::string> await_exit_of(pid_t pid, int limit_ms) {
  // A pidfd can be polled for a process that is not our child, which waitpid cannot do, and it
  // turns readable when the process ends. ESRCH means the process is already gone, which is the
  // result wanted here and so counts as success.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH ? base::Result<void, std::string>() : fail(system_text(errno));
  Fd held{fd};
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, limit_ms);
  if (n < 0) return fail(system_text(errno));
  if (n == 0) return fail("the client did not exit");
  return {};
}

// Loops because a stream may deliver fewer bytes than asked for. The other end closing before n
// bytes is an error, and n of 0 succeeds without touching the descriptor, which is how an empty
// message passes.
base::Result<void, std::string> read_exact(int fd, char* out, std::size_t n, int limit_ms) {
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, limit_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail(ready == 0 ? "no answer in time" : system_text(errno));
    ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_text(errno));
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

base::Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the installer. A partial send is continued with the bytes that remain.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A length-prefixed message of at most `kLargestMessage` bytes.
base::Result<std::string, std::string> read_message(int fd) {
  char len_bytes[4];
  if (auto r = read_exact(fd, len_bytes, 4, kAnswerLimitMs); !r) return base::make_unexpected(r.error());
  std::uint32_t len = 0;
  // The length is little-endian, so the loop starts at the last byte: 05 01 00 00 gives 0x0105,
  // which is 261.
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(len_bytes[i]);
  if (len > kLargestMessage) return base::make_unexpected(std::string("the message is too long"));
  std::string text(len, '\0');
  if (auto r = read_exact(fd, text.data(), len, kAnswerLimitMs); !r) return base::make_unexpected(r.error());
  return text;
}

// A file that cannot be read and one that cannot be parsed both come back as an error.
// install_into then begins a new record, while start_and_await_report gives up.
base::Result<install::Record, std::string> read_existing_record(const fs::path& root) {
  auto text = platform::read_file(root / install::kRecordName);
  if (!text) return base::make_unexpected(text.error().message());
  return install::read_record(*text);
}

base::Result<void, std::string> replace_with(const fs::path& path, std::string_view bytes) {
  // The temporary name is the target's own with ".new" added, so it lies in the same directory as
  // the target.
  auto done = platform::replace_file(path, path.string() + ".new", bytes);
  if (!done) return fail(path.string() + ": " + done.error().message());
  return {};
}

}  // namespace

base::Result<Options, std::string> parse_options(const std::vector<std::string_view>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Takes the following argument and moves i onto it, so the loop does not read it again as a
    // switch. With "--root", "/opt/m" at 0 and 1, i becomes 1 here and the loop goes on at 2. At
    // the end of the list it yields nothing and leaves i alone.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--root") {
      auto v = value();
      if (!v) return base::make_unexpected(std::string("--root needs a directory"));
      o.root = fs::path(*v);
    } else if (a == "--channel") {
      auto v = value();
      if (!v || (*v != "stable" && *v != "rc")) return base::make_unexpected(std::string("--channel is stable or rc"));
      o.channel = std::string(*v);
    } else if (a == "--no-start") {
      o.start = false;
    } else if (a == "--update") {
      auto id = value();
      auto pid = value();
      if (!id || !pid) return base::make_unexpected(std::string("--update needs a hand-over id and a process id"));
      auto uuid = base::Uuid::parse(*id);
      if (!uuid) return base::make_unexpected(uuid.error().message);
      auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), o.client_pid);
      // The number must use up the whole argument: "12x" stops at the x and is refused, as is a
      // number too large for 32 bits. Zero is refused because it is the default that stands for no
      // client.
      if (ec != std::errc() || end != pid->data() + pid->size() || o.client_pid == 0) {
        return base::make_unexpected(std::string("invalid client process id"));
      }
      o.hand_over_id = *uuid;
    } else if (a == "--test-exit-early") {
      o.misbehave = Misbehave::exit_early;
    } else if (a == "--test-never-connect") {
      o.misbehave = Misbehave::never_connect;
    } else if (a == "--test-answer-zero") {
      o.misbehave = Misbehave::answer_zero;
    } else if (a == "--test-exit-after-commit") {
      o.misbehave = Misbehave::exit_after_commit;
    } else {
      return base::make_unexpected("unknown argument " + std::string(a));
    }
  }
  return o;
}

base::Result<Carried, std::string> open_carried(const fs::path& self) {
  Carried c;
  c.fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (c.fd < 0) return base::make_unexpected(self.string() + ": " + system_text(errno));
  struct stat st {};
  // A file at least as long as the footer also keeps the offset of the read below from going
  // negative.
  if (::fstat(c.fd, &st) != 0 || st.st_size < static_cast<off_t>(install::kFooterSize)) {
    return base::make_unexpected(std::string("not a self-contained installation"));
  }
  std::string footer(install::kFooterSize, '\0');
  if (::pread(c.fd, footer.data(), footer.size(), st.st_size - static_cast<off_t>(footer.size())) !=
      static_cast<ssize_t>(footer.size())) {
    return base::make_unexpected(system_text(errno));
  }
  auto f = install::read_footer(footer);
  if (!f) return base::make_unexpected(f.error());
  const auto rest = static_cast<std::uint64_t>(st.st_size) - install::kFooterSize;
  // The file is laid out as program, payload, declaration, footer, and rest is the length without
  // the footer. The first test keeps the unsigned subtraction from wrapping. The >= demands at
  // least one byte of program in front: with rest 1000 and a declaration of 200, a payload of 799
  // passes and one of 800 does not.
  if (rest < f->declaration_size || f->payload_size >= rest - f->declaration_size) {
    return base::make_unexpected(std::string("installation sections exceed their file"));
  }
  std::string declaration(f->declaration_size, '\0');
  if (::pread(c.fd, declaration.data(), declaration.size(), static_cast<off_t>(rest - f->declaration_size)) !=
      static_cast<ssize_t>(declaration.size())) {
    return base::make_unexpected(system_text(errno));
  }
  // Whoever started this program checked the declaration's signature (the
  // client before a hand-over); here the payload is held to it.
  auto envelope = release::read_envelope(declaration);
  if (!envelope) return base::make_unexpected(envelope.error());
  auto payload_json = base::decode_base64(envelope->payload);
  if (!payload_json) return base::make_unexpected(std::string("the declaration is not Base64"));
  auto manifest = install::read_manifest(payload_json->as_string_view());
  if (!manifest) return base::make_unexpected(manifest.error());
  if (auto ok = install::check_manifest(*manifest, install::running_target()); !ok) {
    return base::make_unexpected(ok.error());
  }
  // The offset below is worked out from the footer's length, but install_into copies as many bytes
  // as the manifest says. The two must agree, or the copy would cover the wrong range.
  if (manifest->payload.size != f->payload_size) {
    return base::make_unexpected(std::string("the payload length is not the signed length"));
  }
  c.manifest = std::move(*manifest);
  // Counts back from the end: rest 1000, declaration 200 and payload 700 put the payload at offset
  // 100.
  c.payload_offset = rest - f->declaration_size - f->payload_size;
  return c;
}

base::Result<void, std::string> install_into(const fs::path& root, const Carried& carried, const std::string& channel,
                                             std::uint64_t sequence) {
  const std::string& version = carried.manifest.version;
  const fs::path version_dir = root / install::kVersionsName / version;
  std::error_code ec;
  fs::create_directories(version_dir, ec);
  if (ec) return fail(version_dir.string() + ": " + ec.message());

  // The client: copied out of the payload while its digest is checked.
  const fs::path client = version_dir / install::kClientName;
  // Written under another name, so the client's final name never refers to a half-copied or
  // unchecked file. O_TRUNC drops what an interrupted run left, and O_NOFOLLOW refuses a symbolic
  // link in that place.
  const fs::path partial = client.string() + ".partial";
  Fd out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755)};
  if (out.fd < 0) return fail(partial.string() + ": " + system_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(65536);
  std::uint64_t done = 0;
  while (done < carried.manifest.payload.size) {
    // The last block is cut to what remains, so the declaration after the payload is neither
    // hashed nor copied: 100000 bytes are read as at most 65536 and then 34464.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), carried.manifest.payload.size - done));
    ssize_t got = ::pread(carried.fd, block.data(), want, static_cast<off_t>(carried.payload_offset + done));
    if (got <= 0) return fail(got < 0 ? system_text(errno) : "unexpected end of file");
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got));
    if (::write(out.fd, block.data(), static_cast<std::size_t>(got)) != got) return fail(system_text(errno));
    done += static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  if (!same_hex(hex_of(digest, len), carried.manifest.payload.sha256)) {
    ::unlink(partial.c_str());
    return fail("the payload is not the declared one");
  }
  // The contents are flushed before the rename gives them their final name. Both names are in one
  // directory, so the rename replaces an earlier client in a single step.
  if (::fsync(out.fd) != 0 || ::rename(partial.c_str(), client.c_str()) != 0) return fail(system_text(errno));

  // The script finds the root from its own location and passes its arguments on unchanged. It
  // spells "versions" out, so that text and kVersionsName have to stay the same. It is replaced
  // only after the client is in place, so it does not point at a version that failed its digest
  // check.
  const std::string launcher = "#!/bin/sh\nroot=$(dirname \"$0\")\n"
                               "exec \"$root/versions/" + version + "/" + std::string(install::kClientName) +
                               "\" \"$@\"\n";
  if (auto ok = replace_with(root / install::kLauncherName, launcher); !ok) return ok;
  ::chmod((root / install::kLauncherName).c_str(), 0755);

  install::Record record;
  if (auto existing = read_existing_record(root)) {
    record = std::move(*existing);
    // Installing the current version again leaves previous as it was. Otherwise previous would
    // name the same version as current, and the one before it would be lost.
    if (record.current != version) record.previous = record.current;
  } else {
    record.installation_id = random_uuid().to_string();
  }
  record.product = std::string(release::kDesktopProduct);
  record.target = install::running_target();
  record.channel = channel;
  record.current = version;
  record.pending = true;
  record.failed.reset();
  // The sequence never goes down. A direct install passes 0, so a record at 7 stays at 7, while a
  // hand-over with 9 raises it to 9.
  record.sequence = std::max(record.sequence, sequence);
  return replace_with(root / install::kRecordName, install::write_record(record));
}

base::Result<void, std::string> start_and_await_report(const fs::path& root, const fs::path& user_dir) {
  auto record = read_existing_record(root);
  if (!record) return fail(record.error());
  // A new id for each start gives the pipe a path of its own. The same id goes to the client as an
  // argument.
  const base::Uuid id = random_uuid();
  const fs::path pipe = install::startup_pipe_path(user_dir, id);
  if (auto ok = install::secure_pipe_folder(pipe); !ok) return ok;

  Fd server{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes. With the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (pipe.native().size() >= sizeof addr.sun_path) return fail("the pipe's path is too long");
  std::memcpy(addr.sun_path, pipe.c_str(), pipe.native().size() + 1);
  if (server.fd < 0 || ::bind(server.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(pipe.c_str(), 0600) != 0 || ::listen(server.fd, 4) != 0) {
    return fail(pipe.string() + ": " + system_text(errno));
  }
  // Removes the socket's file on each return from here on. The forked child leaves through execv
  // or _exit, which run no destructors, so it does not remove the pipe its parent is waiting on.
  struct Unlink {
    const fs::path& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_pipe{pipe};

  // Uses the record's current version, which install_into has just set, and not the launcher
  // script.
  const fs::path client = root / install::kVersionsName / record->current / install::kClientName;
  const std::string token = id.to_string();
  const std::string parent = std::to_string(::getpid());
  pid_t pid = ::fork();
  if (pid < 0) return fail(system_text(errno));
  if (pid == 0) {
    ::setsid();
    if (::chdir(root.c_str()) != 0) ::_exit(127);
    const char* argv[] = {client.c_str(), "--startup-report", token.c_str(), "--startup-parent", parent.c_str(), nullptr};
    ::execv(client.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }

  // The first connection of this user from the started client carries the report.
  while (true) {
    pollfd p{server.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kClientExitLimitMs);
    // A child that could not change directory or run the client also ends up here, since its exit
    // status is not collected.
    if (ready <= 0) return fail("the client did not report its start");
    Fd conn{::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id. A connection from another user is closed by conn's
    // destructor and the wait starts over, so it does not use up the one report.
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
    auto report = read_message(conn.fd);
    if (!report) return fail(report.error());
    // The report is acknowledged before it is judged, so a client that reports a failure gets its
    // answer too.
    if (auto w = write_all(conn.fd, std::string_view("\x01", 1)); !w) return w;
    // Matched as plain text, so the client has to write this pair without spaces. With another
    // report the record on disk stays pending.
    if (report->find("\"state\":\"ready\"") != std::string::npos) {
      record->pending = false;
      return replace_with(root / install::kRecordName, install::write_record(*record));
    }
    return fail("the client reports: " + *report);
  }
}

base::Result<void, std::string> stop_running_client(const fs::path& user_dir) {
  auto pipe = platform::LocalPipeClient::connect(install::maintenance_pipe_path(user_dir));
  if (!pipe) return {};  // no client runs
  // Taken before the exchange, because the process to wait for is the one that serves this
  // connection.
  const pid_t client = pipe->server().pid;
  char byte = 0;
  // The exchange has a fixed order: the client sends 1, we confirm with 1, and it answers 2. Only
  // then does the wait for its exit begin.
  if (auto r = pipe->read_exact(std::span(&byte, 1)); !r || byte != 1) return fail("the client did not stop");
  if (auto w = pipe->write_all(std::string_view("\x01", 1)); !w) return w;
  if (auto r = pipe->read_exact(std::span(&byte, 1)); !r || byte != 2) return fail("the client did not stop");
  return await_exit_of(client, kClientExitLimitMs);
}

base::Result<void, std::string> run(const Options& options) {
  if (options.misbehave == Misbehave::exit_early) return fail("exiting early as asked");
  auto user_dir = install::user_directory();
  if (!user_dir) return fail(user_dir.error());
  std::error_code ec;
  fs::create_directories(*user_dir, ec);
  // This link leads to the running executable whatever the working directory or the name it was
  // started by, and the payload is appended to that file.
  auto carried = open_carried("/proc/self/exe");
  if (!carried) return fail(carried.error());
  // Carried does not close its descriptor, so this takes ownership. It must stay open until
  // install_into has copied the payload.
  Fd self{carried->fd};

  // A hand-over takes root, channel and sequence from the client's request, so --root, --channel
  // and --no-start affect only the direct path.
  if (!options.hand_over_id) {
    fs::path root;
    if (options.root) {
      root = fs::absolute(*options.root);
    } else {
      auto folders = platform::known_folders();
      if (!folders) return fail(folders.error());
      root = folders->local_app_data / "marquen-norla";
    }
    if (auto ok = stop_running_client(*user_dir); !ok) return ok;
    if (auto ok = install_into(root, *carried, options.channel, 0); !ok) return ok;
    return options.start ? start_and_await_report(root, *user_dir) : base::Result<void, std::string>();
  }

  if (options.misbehave == Misbehave::never_connect) {
    ::pause();
    return {};
  }
  auto pipe = platform::LocalPipeClient::connect(install::update_pipe_path(*user_dir, *options.hand_over_id));
  if (!pipe) return fail(pipe.error());
  // Ties the pipe to the process named on the command line, which is also the one waited for
  // before installing.
  if (static_cast<std::uint32_t>(pipe->server().pid) != options.client_pid) {
    return fail("the update pipe is not served by the client");
  }
  char len_bytes[4];
  if (auto r = pipe->read_exact(len_bytes); !r) return r;
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(len_bytes[i]);
  if (len > kLargestMessage) return fail("the hand-over request is too long");
  std::string json(len, '\0');
  if (auto r = pipe->read_exact(json); !r) return r;
  auto request = install::read_hand_over_request(json);
  if (!request) return fail(request.error());
  // Checked before the ready byte, so a mismatch ends the hand-over while the client is still
  // running.
  if (request->version != carried->manifest.version) return fail("the hand-over names another version");

  // From here we send 1 for ready, the client sends 1 to commit, and we send 2 for taken. Nothing
  // under the root has been written yet, so a failure up to this point leaves the installation as
  // it was.
  const char ready = options.misbehave == Misbehave::answer_zero ? 0 : 1;
  if (auto w = pipe->write_all(std::span(&ready, 1)); !w) return w;
  if (ready != 1) return {};
  char commit = 0;
  if (auto r = pipe->read_exact(std::span(&commit, 1)); !r) return r;
  if (commit != 1) return fail("the client did not commit");
  if (options.misbehave == Misbehave::exit_after_commit) return {};
  const char taken = 2;
  if (auto w = pipe->write_all(std::span(&taken, 1)); !w) return w;

  // The old client must have ended before its installation is changed and its successor started.
  if (auto gone = await_exit_of(static_cast<pid_t>(options.client_pid), kClientExitLimitMs); !gone) return gone;
  if (auto ok = install_into(request->root, *carried, request->channel, request->sequence); !ok) return ok;
  return start_and_await_report(request->root, *user_dir);
}

}  // namespace marquen::setup
