/*
 * Runs the backup and restore commands: each finds the home, hands the work to take_backup or
 * restore_backup, and turns the result into text and an exit code. Errors go to `err` and reports
 * to `out`, and nothing is reported before the work has succeeded.
 */
#include "kelvo/backup/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "kelvo/backup/backup.h"
#include "kelvo/backup/restore.h"
#include "kelvo/core/files/private_directory.h"

namespace kelvo::backup {
namespace {

namespace fs = std::filesystem;

constexpr int BAD_INPUT = 2;
constexpr int FAILED = 1;

// Absolute and with "." and ".." folded away by text alone, without resolving links. On nullopt
// the reason is already printed under the name in `command`, so callers just return BAD_INPUT.
std::optional<fs::path> home_of(const core::config::Environment& env, const char* command, std::ostream& err) {
  try {
    return fs::absolute(core::config::home_directory(env)).lexically_normal();
  } catch (const core::config::SettingsError& e) {
    err << "kelvo " << command << ": " << e.what() << "\n";
  } catch (const fs::filesystem_error& e) {
    err << "kelvo " << command << ": KELVO_HOME cannot be found: " << e.code().message() << "\n";
  }
  return std::nullopt;
}

// 1536 gives "1.5 KiB". MiB is the largest unit, so 5 GiB reads "5120.0 MiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < (1u << 20)) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

}  // namespace

int run_backup(const std::optional<std::string>& file, const core::config::Environment& env, std::ostream& out,
               std::ostream& err) {
  const auto home = home_of(env, "backup", err);
  if (!home) return BAD_INPUT;
  // Without a file argument the path is empty, which archive_path turns into the default name in
  // the current directory.
  const fs::path archive = archive_path(file.value_or(""), std::chrono::system_clock::now());
  const auto summary = take_backup(*home, archive);
  if (!summary.ok()) {
    err << "kelvo backup: " << summary.status().message() << "\n";
    // Only InvalidInput, such as an archive that already exists, exits with 2. A home without a
    // database is NotFound and exits with 1, unlike NotFound in run_restore.
    return summary.code() == Code::InvalidInput ? BAD_INPUT : FAILED;
  }
  // Folders are listed in the manifest but not counted here, so the number matches the byte total,
  // which covers files only.
  const auto files = std::count_if(summary->manifest.entries.begin(), summary->manifest.entries.end(),
                                   [](const ManifestEntry& entry) { return !entry.directory; });
  out << fmt::format("Backed up KELVO_HOME {} to {}: {} (kelvo.db at schema version {}); {} files, {}.\n",
                     home->string(), summary->archive.string(), listed(units_in(summary->manifest)),
                     summary->manifest.schema_version, files, size_text(summary->bytes));
  out << "It holds the settings' keys and the WhatsApp session: keep it as private as the home (it has mode 0600).\n";
  out << fmt::format("To put it back: kelvo restore {}\n", core::files::shell_word(summary->archive.string()));
  return 0;
}

int run_restore(const std::string& file, bool force, const core::config::Environment& env, std::ostream& out,
                std::ostream& err) {
  const auto home = home_of(env, "restore", err);
  if (!home) return BAD_INPUT;
  std::error_code ignored;
  const auto summary = restore_backup(fs::absolute(file, ignored), *home, force);
  if (!summary.ok()) {
    err << "kelvo restore: " << summary.status().message() << "\n";
    // These four codes exit with 2, as a bad argument does; the rest, such as IoError or Busy,
    // exit with 1.
    switch (summary.code()) {
      case Code::NotFound:
      case Code::InvalidInput:
      case Code::Corrupt:
      case Code::Unsupported: return BAD_INPUT;
      default: return FAILED;
    }
  }
  const Manifest& manifest = summary->manifest;
  out << fmt::format("Restored the backup of {} taken {} (kelvo {}, schema version {}) into KELVO_HOME {}: {}.\n",
                     manifest.home, manifest.created_at, manifest.kelvo_version, manifest.schema_version,
                     home->string(), listed(summary->units));
  // `kept` is empty when there is no path of replaced files to report, and the line is then left
  // out.
  if (summary->kept) out << fmt::format("What it replaced is kept in {}/.\n", summary->kept->string());
  // A backup at schema version 7 restored by a program that knows 9 prints the line with 9; at
  // equal versions nothing is said.
  if (manifest.schema_version < summary->schema_known) {
    out << fmt::format("kelvo serve brings the database to schema version {} when it starts.\n", summary->schema_known);
  }
  out << "Start the service again: kelvo serve (or systemctl --user start kelvo).\n";
  return 0;
}

}  // namespace kelvo::backup
