/*
 * Puts the units of a backup into a home so that a failed restore can be taken back. The archive
 * is first checked without unpacking; then both locks of the home are taken, the plan is made, and
 * a second check unpacks the archive into a staging folder inside the home. Installing is then
 * only renames and the making or removal of folders, noted in an UndoLog that is rolled back while
 * the locks are held. A second log notes the home, folder and lock files made on the way, and is
 * rolled back after the locks are released.
 */
#include "kelvo/backup/restore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kelvo/backup/archive_check.h"
#include "kelvo/backup/file_steps.h"
#include "kelvo/backup/home_contents.h"
#include "kelvo/bridge/session_lock.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/files/process_lock.h"
#include "kelvo/core/storage/migrations.h"

namespace kelvo::backup {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;

// Whose the restored files are: root restoring a home of another user gives them to that user.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// Nothing is given away unless the process is root and the home belongs to someone else; otherwise
// the files stay with the user who runs the restore.
std::optional<Owner> owner_to_give(const fs::path& home) {
  struct stat info {};
  if (::geteuid() != 0 || ::stat(home.c_str(), &info) != 0 || info.st_uid == 0) return std::nullopt;
  return Owner{info.st_uid, info.st_gid};
}

// lchown changes a link itself and not what it points to. Without an owner this does nothing and
// succeeds.
Status give(const fs::path& path, const std::optional<Owner>& owner) {
  if (owner && ::lchown(path.c_str(), owner->uid, owner->gid) != 0) return io_failure(path.string() + " cannot be given to its owner");
  return {};
}

// lstat does not follow links, so a dangling link counts as present and is moved aside like a
// file. Any failure of lstat counts as absent.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// What was changed in the home, so that a failure can put it back, newest first.
class UndoLog {
 public:
  Status rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_failure(from.string() + " cannot be moved to " + to.string());
    // Noted only after the rename succeeded, so rollback reverses nothing that did not happen. The
    // other steps keep to the same order.
    steps_.push_back({Step::Renamed, from, to});
    return {};
  }
  Status make_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return io_failure(dir.string() + " cannot be made");
    steps_.push_back({Step::MadeDir, dir, {}});
    return {};
  }
  Status remove_empty_dir(const fs::path& dir) {
    struct stat info {};
    // The mode has to be read before the folder goes, since rollback makes it again with that
    // mode. rmdir refuses a folder that has been filled meanwhile, so its contents are not lost.
    if (::lstat(dir.c_str(), &info) != 0 || ::rmdir(dir.c_str()) != 0) return io_failure(dir.string() + " cannot be replaced");
    steps_.push_back({Step::RemovedDir, dir, {}, info.st_mode & 07777});
    return {};
  }
  // A file or folder that came into being through another's hands (a lock).
  void made(const fs::path& path, bool directory) { steps_.push_back({directory ? Step::MadeDir : Step::MadeFile, path, {}}); }

  // Undoes every step; the ones that could not be undone, in words ("" when none).
  std::string rollback() {
    std::string failed;
    // The order matters: files moved into a new folder must be moved out again before rmdir can
    // remove it. A step that fails does not stop the older ones from being undone.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      const bool undone = [&] {
        switch (step->kind) {
          case Step::Renamed: return ::rename(step->to.c_str(), step->from.c_str()) == 0;
          case Step::MadeDir: return ::rmdir(step->from.c_str()) == 0;
          // The umask can take bits away from mkdir's mode, so chmod sets the recorded one.
          case Step::RemovedDir: return ::mkdir(step->from.c_str(), 0700) == 0 && ::chmod(step->from.c_str(), step->mode) == 0;
          case Step::MadeFile: return ::unlink(step->from.c_str()) == 0;
        }
        return false;
      }();
      if (!undone) failed += (failed.empty() ? "" : ", ") + step->from.string();
    }
    steps_.clear();
    return failed;
  }

 private:
  struct Step {
    enum Kind { Renamed, MadeDir, RemovedDir, MadeFile } kind;
    fs::path from;
    fs::path to;
    mode_t mode = 0;  // of a removed folder
  };
  std::vector<Step> steps_;
};

// The failure, once `undo` was rolled back; `undone` turns false when
// something could not be put back (the words then say what).
Status failed_and_undone(const Status& failure, UndoLog& undo, bool& undone) {
  const std::string left = undo.rollback();
  if (left.empty()) return failure;
  // The flag is only ever lowered, so a failed rollback of the moves is still known after the log
  // of the locks was rolled back without trouble.
  undone = false;
  return Status(failure.code(), failure.message() + "; and these could not be put back as they were: " + left);
}

// The archive's files unpacked under a fresh folder: files of mode 0600,
// each synced, folders of mode 0700 until finish() gives every entry its mode.
class Staging final : public EntrySink {
 public:
  explicit Staging(fs::path root) : root_(std::move(root)) {}

  Status directory(const std::string& path) override {
    if (::mkdir((root_ / path).c_str(), 0700) != 0) return io_failure((root_ / path).string() + " cannot be made");
    return {};
  }
  Status begin_file(const std::string& path) override {
    file_ = root_ / path;
    // O_EXCL makes a path that comes twice fail instead of overwriting the first file.
    fd_.reset(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) return io_failure(file_.string() + " cannot be made");
    return {};
  }
  Status write(std::string_view bytes) override {
    if (const auto error = files::write_all(fd_.get(), bytes)) {
      // write_all hands back the error number, while io_failure takes its words from errno.
      errno = *error;
      return io_failure(file_.string() + " cannot be written");
    }
    return {};
  }
  Status end_file() override {
    // The descriptor is released and closed by hand, because an error can still come from close
    // and must fail the restore.
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) return io_failure(file_.string() + " cannot be written");
    return {};
  }

  // Every entry its mode's owner bits (and owner), children before their
  // folders; then every folder synced.
  Status finish(const Manifest& manifest, const std::optional<Owner>& owner) {
    // A folder may lose its write or search bit here, after which its children could no longer be
    // reached by an ordinary user. Going backwards puts children first as long as the manifest
    // lists a folder before what it holds.
    for (auto entry = manifest.entries.rbegin(); entry != manifest.entries.rend(); ++entry) {
      const fs::path path = root_ / entry->path;
      if (Status given = give(path, owner); !given.ok()) return given;
      // Group and other bits are dropped: 0644 becomes 0600, and 0755 becomes 0700.
      if (::chmod(path.c_str(), entry->mode & 0700) != 0) return io_failure(path.string() + " cannot be given its mode");
    }
    for (const ManifestEntry& entry : manifest.entries) {
      if (!entry.directory) continue;
      if (Status synced = sync_directory(root_ / entry.path); !synced.ok()) return synced;
    }
    return sync_directory(root_);
  }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  fs::path file_;
  files::UniqueFd fd_;
};

// The staging folder, removed with whatever it still holds.
class StagingFolder {
 public:
  static Result<StagingFolder> make(const fs::path& home) {
    // The folder lies in the home so that the later renames stay on one file system, where they
    // copy no data. mkdtemp writes the chosen letters over the X's in `name`, which therefore
    // holds the real path afterwards.
    std::string name = (home / ".restore-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return io_failure("a staging folder cannot be made in " + home.string());
    return StagingFolder(name);
  }
  // The source's path is emptied so that its destructor does not remove the folder the new object
  // now owns.
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// What the restore does in the home: the units it brings (in the archive's
// order), what it keeps aside first, and the empty folders it replaces.
struct Plan {
  std::vector<std::string> units{};
  std::vector<std::string> aside{};
  std::vector<std::string> empty_dirs{};
};

// Only looks and changes nothing, so it can run both before the locks and under them. A unit
// already in the home is either an empty folder, which is simply removed, or goes to `aside`; an
// empty `aside` means that nothing would be replaced and no --force is needed.
Plan plan_for(const fs::path& home, const Manifest& manifest) {
  Plan plan{.units = units_in(manifest)};
  const auto brought = [&](std::string_view unit) { return std::find(plan.units.begin(), plan.units.end(), unit) != plan.units.end(); };
  // symlink_status does not follow links, so a link to an empty folder is kept aside and not taken
  // for a folder that rmdir could remove.
  const auto empty_dir = [](const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
  };
  for (const std::string& unit : plan.units) {
    if (empty_dir(home / unit)) {
      plan.empty_dirs.push_back(unit);
    } else if (present(home / unit)) {
      plan.aside.push_back(unit);
    }
    if (unit != DATABASE_PATH) continue;
    // These go aside even when kelvo.db itself is missing: SQLite could otherwise take a left-over
    // -wal file as belonging to the restored database.
    for (const std::string_view companion : DATABASE_COMPANIONS) {
      if (present(home / companion)) plan.aside.emplace_back(companion);
    }
  }
  const bool brings_mode = std::any_of(std::begin(MODE_UNITS), std::end(MODE_UNITS), brought);
  for (const std::string_view unit : MODE_UNITS) {
    // An archive with bridge/cloud moves an existing bridge/session aside, though it brings no
    // replacement. An archive with neither leaves both alone, and an empty folder of the other
    // mode stays where it is.
    if (brings_mode && !brought(unit) && present(home / unit) && !empty_dir(home / unit)) plan.aside.emplace_back(unit);
  }
  return plan;
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Three names give "a, b and c", two give "a and b".
    text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

Status refuse_to_replace(const fs::path& home, const Plan& plan) {
  return Status::busy(fmt::format("KELVO_HOME {} already holds {}; with --force they are replaced, and kept in "
                                  "{}/replaced-by-restore-TIME/",
                                  home.string(), listed(plan.aside), home.string()));
}

// A name for the kept files that nothing uses yet.
fs::path kept_folder(const fs::path& home) {
  const std::string base = "replaced-by-restore-" + time_text(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S", true);
  fs::path folder = home / base;
  // A second restore within the same second gets "-2" after the time, the next "-3".
  for (int n = 2; present(folder); ++n) folder = home / fmt::format("{}-{}", base, n);
  return folder;
}

// A rename is sure to survive a crash only once the folders it left and entered are synced, so the
// home, the kept folder and the bridge/ in each are synced where they exist.
Status sync_where_changed(const fs::path& home, const std::optional<fs::path>& kept) {
  for (const fs::path& dir : {home, home / BRIDGE_PATH}) {
    if (!present(dir)) continue;
    if (Status synced = sync_directory(dir); !synced.ok()) return synced;
  }
  if (kept) {
    for (const fs::path& dir : {*kept, *kept / BRIDGE_PATH}) {
      if (!present(dir)) continue;
      if (Status synced = sync_directory(dir); !synced.ok()) return synced;
    }
  }
  return {};
}

// Keeps aside what the plan replaces, then renames the staged units into place.
Result<std::optional<fs::path>> install(const fs::path& home, const fs::path& staged, const Plan& plan,
                                        const std::optional<Owner>& owner, UndoLog& undo) {
  std::optional<fs::path> kept;
  if (!plan.aside.empty()) {
    kept = kept_folder(home);
    if (Status made = undo.make_dir(*kept); !made.ok()) return made;
    if (Status given = give(*kept, owner); !given.ok()) return given;
    for (const std::string& unit : plan.aside) {
      // Made at the first bridge unit only; with bridge/session and bridge/cloud both aside, the
      // second finds the folder there.
      if (unit.starts_with(std::string(BRIDGE_PATH) + "/") && !present(*kept / BRIDGE_PATH)) {
        if (Status made = undo.make_dir(*kept / BRIDGE_PATH); !made.ok()) return made;
        if (Status given = give(*kept / BRIDGE_PATH, owner); !given.ok()) return given;
      }
      if (Status moved = undo.rename(home / unit, *kept / unit); !moved.ok()) return moved;
    }
  }
  for (const std::string& dir : plan.empty_dirs) {
    if (Status removed = undo.remove_empty_dir(home / dir); !removed.ok()) return removed;
  }
  for (const std::string& unit : plan.units) {
    if (Status moved = undo.rename(staged / unit, home / unit); !moved.ok()) return moved;
  }
  // A failed sync fails the whole install, so even finished renames are then rolled back.
  if (Status synced = sync_where_changed(home, kept); !synced.ok()) return synced;
  return kept;
}

// With the home's locks held: unpacks the archive into a staging folder,
// checks it again, and installs it; a failure puts back what was moved
// before the staging folder goes.
Result<std::optional<fs::path>> stage_and_install(int fd, const fs::path& home, const CheckedArchive& checked,
                                                  const Plan& plan, const std::optional<Owner>& owner, bool& undone) {
  auto staging = StagingFolder::make(home);
  if (!staging.ok()) return staging.status();
  Staging sink(staging->path());
  // The first check ran without a sink and before the locks; this one checks the same descriptor
  // again while it unpacks, so what is staged has itself been checked.
  const auto again = check_archive(fd, &sink);
  if (!again.ok()) return again.status();
  // The plan and the modes come from the first manifest, so they fit the staged files only if both
  // readings gave the same text.
  if (again->manifest_text != checked.manifest_text) return Status::corrupt("it changed while it was restored");
  if (Status finished = sink.finish(checked.manifest, owner); !finished.ok()) return finished;
  UndoLog moves;
  auto kept = install(home, staging->path(), plan, owner, moves);
  if (!kept.ok()) return failed_and_undone(kept.status(), moves, undone);
  return kept;
}

// Takes the lock at `file` through `take`, noting in `made` the file (and
// folder) it made.
template <class Lock, class Take>
Lock locked(const fs::path& file, UndoLog& made, const std::optional<Owner>& owner, Take take) {
  // Both are looked at before `take` runs, since afterwards it could not be told what was there
  // already. The folder is noted before the file, so rollback removes the file first and rmdir
  // finds the folder empty.
  const bool folder_there = present(file.parent_path());
  const bool file_there = present(file);
  Lock lock = take();
  if (!folder_there && present(file.parent_path())) {
    made.made(file.parent_path(), true);
    give(file.parent_path(), owner);
  }
  if (!file_there && present(file)) {
    made.made(file, false);
    give(file, owner);
  }
  return lock;
}

std::string holder_words(const char* who, std::optional<pid_t> pid) {
  return pid ? fmt::format("{} (PID {})", who, *pid) : std::string(who);
}

// Takes the home's locks (making the home when it is not there, all of it
// noted in `made`), then stages and installs.
Result<RestoreSummary> restore_checked(int fd, const fs::path& home, const CheckedArchive& checked, bool force,
                                       UndoLog& made, bool& undone) {
  // Noted first in `made`, so the home is removed last, after the lock files and bridge/ in it.
  if (!present(home)) {
    if (Status prepared = files::prepare_private_directory(home); !prepared.ok()) {
      return Status::io_error("KELVO_HOME " + home.string() + " " + prepared.message());
    }
    made.made(home, true);
  }
  const auto owner = owner_to_give(home);
  const fs::path service_lock_file = home / "kelvo.lock";
  const auto service_lock = locked<files::ProcessLock>(service_lock_file, made, owner,
                                                       [&] { return files::ProcessLock(service_lock_file, false); });
  if (!service_lock.held()) {
    // A lock that is not held has two causes: it could not be taken at all, which is an I/O error,
    // or another process has it, which is Busy.
    if (!service_lock.taken()) return Status::io_error(service_lock.problem());
    return Status::busy(fmt::format("{} runs for KELVO_HOME {}; stop it first (`systemctl --user stop kelvo`, or "
                                    "Ctrl-C where it runs)",
                                    holder_words("a kelvo serve", service_lock.holder()), home.string()));
  }
  // Taken second, and released first when this function returns. The lock files are not units of a
  // backup, so the plan neither moves nor replaces them while they are held.
  const auto bridge_lock = locked<bridge::SessionLock>(home / BRIDGE_PATH / "lock", made, owner,
                                                       [&] { return bridge::SessionLock(home); });
  if (!bridge_lock.held()) {
    if (!bridge_lock.holder()) return Status::io_error(bridge_lock.problem());
    return Status::busy(fmt::format("{} runs for KELVO_HOME {}; stop it first",
                                    holder_words("a bridge", bridge_lock.holder()), home.string()));
  }
  // Looked at again under the locks: nothing can change it from here on.
  const Plan plan = plan_for(home, checked.manifest);
  if (!force && !plan.aside.empty()) return refuse_to_replace(home, plan);
  auto kept = stage_and_install(fd, home, checked, plan, owner, undone);
  if (!kept.ok()) return kept.status();
  return RestoreSummary{checked.manifest, plan.units, *kept, static_cast<int>(core::storage::schema_migrations().size())};
}

// restore_backup, but for the closing words of a failure.
Result<RestoreSummary> restore(const fs::path& archive, const fs::path& home, bool force, bool& undone) {
  const auto cannot = [&](const Status& why) { return Status(why.code(), archive.string() + " cannot be restored: " + why.message()); };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the check
  // for a regular file then refuses it.
  const files::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Status::not_found(archive.string() + " is not there");
    return io_failure(archive.string() + " cannot be opened");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_failure(archive.string() + " cannot be examined");
  if (!S_ISREG(info.st_mode)) {
    return Status::invalid_input(fmt::format("{} is {}, not a backup", archive.string(), files::file_type_name(info.st_mode)));
  }
  const auto checked = check_archive(fd.get(), nullptr);
  if (!checked.ok()) return cannot(checked.status());
  const int known = static_cast<int>(core::storage::schema_migrations().size());
  // The count of migrations serves as the newest known version: with 12 migrations, an archive of
  // version 13 is refused, while 12 or an older one goes on.
  if (checked->manifest.schema_version > known) {
    return cannot(Status::unsupported(fmt::format("its database has schema version {}, newer than the {} this kelvo "
                                                  "knows (it was written by kelvo {}); restore it with that kelvo or a newer one",
                                                  checked->manifest.schema_version, known, checked->manifest.kelvo_version)));
  }
  // An early look, so that a refusal comes before any folder or lock file is made. The home may
  // still change until the locks are held, which is why restore_checked plans again.
  if (!force) {
    const Plan plan = plan_for(home, checked->manifest);
    if (!plan.aside.empty()) return refuse_to_replace(home, plan);
  }
  UndoLog made;  // the home, its bridge folder, the lock files: undone once the locks are let go
  auto restored = restore_checked(fd.get(), home, *checked, force, made, undone);
  if (!restored.ok()) {
    // A Corrupt status speaks of the archive as "it", as in "it changed while it was restored", so
    // the archive's name is put before it; other failures pass unchanged.
    const Status failure = restored.status().code() == Code::Corrupt ? cannot(restored.status()) : restored.status();
    // restore_checked has returned by now, so its locks are released before their files are
    // unlinked. After a success `made` is dropped without a rollback, and the home and its lock
    // files stay.
    return failed_and_undone(failure, made, undone);
  }
  return restored;
}

}  // namespace

Result<RestoreSummary> restore_backup(const fs::path& archive, const fs::path& home, bool force) {
  bool undone = true;
  auto restored = restore(archive, home, force, undone);
  // The closing words are added only when every rollback succeeded, or nothing had been changed;
  // otherwise the message already lists what could not be put back.
  if (restored.ok() || !undone) return restored;
  return Status(restored.code(), restored.status().message() + "; KELVO_HOME was left as it was");
}

}  // namespace kelvo::backup
