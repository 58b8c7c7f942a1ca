/*
 * Builds a populated home on disk, reduces a directory tree to a map that can be compared, and
 * turns archives into plain entry lists and back. The home is made with the real stores for the
 * database and with fixed bytes for everything else. Archives are read through the project's own
 * TarReader but written with libarchive directly, so a test can put in entries of types that
 * read_entries never returns.
 */
#include "support/backup_home.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kelvo/backup/tar_archive.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/memory/memory_store.h"
#include "kelvo/core/storage/database.h"
#include "support/file_bytes.h"

namespace kelvo::backup::testing {

namespace fs = std::filesystem;
using kelvo::testing::write_bytes;

namespace {

// The mode is set by chmod after the write because chmod is not subject to the umask. Parent
// folders made here get the default mode, which make_home tightens afterwards for some of them.
void file(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  write_bytes(path, bytes);
  ::chmod(path.c_str(), mode);
}

// A socket file, as a listening server leaves one.
void socket_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The address starts zeroed and at most one byte less than sun_path is copied, so the path stays
  // terminated; it has to fit in that space.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind is what creates the socket file, and closing the descriptor does not remove it, so no
  // listen call is needed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind failed");
  ::close(fd);
}

}  // namespace

void make_home(const fs::path& home, const std::string& bot_name, bool cloud) {
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  {
    // The inner block destroys the stores and then the database, so this function holds no
    // connection to it once the home is handed to the test.
    core::storage::Database database(core::storage::database_file(home));
    core::identity::IdentityStore identity(database);
    identity.update_identity({{"bot_name", bot_name}});
    core::memory::MemoryStore(database, 20).add_message("123", "user", "hello " + bot_name);
  }
  file(home / "config.json", R"({"MASTER_NUMBER": "+1 2345678"})");
  file(home / "local.token", std::string(64, 'a'));
  const fs::path bridge = home / "bridge";
  file(bridge / "session" / "creds.json", R"({"me": {"id": "447700900123:1@s.whatsapp.net"}})");
  file(bridge / "session" / "pre-key-1.json", R"({"private": "key"})");
  file(bridge / "session" / ".creds.json.4242.1.tmp", "half written");
  // The target is relative to the link's own folder, so it still resolves if the home is moved.
  fs::create_symlink("creds.json", bridge / "session" / "link");
  file(bridge / "session.linking" / "creds.json", "a link under way");
  file(bridge / "spool" / "0000000000000001.audio", "OggS voice");
  file(bridge / "spool" / "0000000000000001.json", R"({"seq": 1, "kind": "audio"})");
  file(bridge / "spool" / "rejected" / "0000000000000000.json", R"({"seq": 0})");
  if (cloud) file(bridge / "cloud" / "seen.log", "wamid.1\n");
  file(bridge / "lock", "4242\n");
  file(bridge / "status.json", R"({"pid": 4242, "state": "connected"})");
  socket_at(bridge / "kelvo.sock");
  socket_at(home / "run" / "kelvo.sock");
  // These folders were made as parents of files, with modes that depend on the umask. Without
  // `cloud` the last one does not exist, and the failed chmod is ignored.
  for (const fs::path& dir : {bridge, bridge / "session", bridge / "spool", bridge / "spool" / "rejected", bridge / "cloud"}) {
    ::chmod(dir.c_str(), 0700);
  }
}

Tree tree_of(const fs::path& root) {
  Tree tree;
  // A root that does not exist gives an empty tree, where the iterator below would throw.
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself; stat would report its target and 'l' could never be chosen.
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    const char kind = S_ISREG(info.st_mode) ? 'f' : S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : S_ISSOCK(info.st_mode) ? 's' : '?';
    // The mask drops the file type bits, so 0100600 is stored as 0600. Only regular files are
    // opened for their bytes.
    tree[fs::relative(it->path(), root).string()] = {kind, info.st_mode & 07777, kind == 'f' ? kelvo::testing::read_bytes(it->path()) : ""};
  }
  return tree;
}

std::vector<RawEntry> read_entries(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<RawEntry> entries;
  {
    // The reader lives in its own block so that it is destroyed before the descriptor it reads
    // from is closed.
    TarReader reader(fd);
    while (true) {
      auto entry = reader.next();
      if (!entry.ok()) throw std::runtime_error(entry.status().message());
      // A successful result that holds no entry marks the end of the archive, whereas a failed one
      // throws above.
      if (!*entry) break;
      RawEntry raw{(*entry)->path, (*entry)->kind == TarEntry::Kind::Directory ? mode_t(AE_IFDIR) : mode_t(AE_IFREG), (*entry)->mode};
      while (true) {
        auto piece = reader.read();
        if (!piece.ok() || piece->empty()) break;
        raw.bytes.append(*piece);
      }
      entries.push_back(std::move(raw));
    }
  }
  ::close(fd);
  return entries;
}

void write_entries(const fs::path& archive, const std::vector<RawEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, archive.c_str());
  for (const RawEntry& raw : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, raw.path.c_str());
    archive_entry_set_filetype(entry, raw.type);
    archive_entry_set_perm(entry, raw.mode);
    if (!raw.link.empty()) archive_entry_copy_symlink(entry, raw.link.c_str());
    if (!raw.hardlink.empty()) archive_entry_copy_hardlink(entry, raw.hardlink.c_str());
    // The size goes into the header, which is written before the data, so it must be known here. A
    // hard link carries no data of its own and gets no size.
    if (raw.type == AE_IFREG && raw.hardlink.empty()) archive_entry_set_size(entry, static_cast<la_int64_t>(raw.bytes.size()));
    archive_write_header(a, entry);
    if (!raw.bytes.empty()) archive_write_data(a, raw.bytes.data(), raw.bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace kelvo::backup::testing
