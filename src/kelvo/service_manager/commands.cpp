/*
 * Carries out the install, uninstall and status commands on a systemd unit, using the paths and
 * settings that service_context gathers into one ServiceContext. Install and status build the
 * expected unit text the same way and compare it with the file on disk, so a changed binary, home
 * or PATH shows up as a difference. Install puts the file in place before systemd is asked to load
 * it; uninstall asks systemd to stop the unit before the file goes. The lock in the home tells,
 * apart from systemd, whether a serve process already runs.
 */
#include "kelvo/service_manager/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <tuple>

#include "kelvo/bridge/program.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/files/process_lock.h"
#include "kelvo/core/text/terminal_text.h"
#include "kelvo/service_manager/systemctl.h"

namespace kelvo::service_manager {
namespace {

namespace fs = std::filesystem;
namespace files = core::files;

constexpr int BAD_INPUT = 2;
constexpr int FAILED = 1;
// The size bound given to each read of a unit file: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t MAX_UNIT_BYTES = 1u << 20;

fs::path unit_file(const ServiceContext& context, Scope scope) {
  return (scope == Scope::User ? context.user_unit_dir : context.system_unit_dir) / UNIT_NAME;
}

// The leading space lets the flag be put straight after a command. User is the default scope in
// ServiceOptions, so it needs no flag.
const char* scope_flag(Scope scope) { return scope == Scope::System ? " --system" : ""; }
const char* manager_name(Scope scope) { return scope == Scope::System ? "system manager" : "user manager"; }

// For paths inside commands that the owner may paste into a shell. Paths inside the unit go
// through unit_word instead, since systemd has its own quoting rules.
std::string word(const fs::path& path) { return files::shell_word(path.string()); }

// Install and status both build their expected text from this, so a different PATH or
// KELVO_BRIDGE_DIR in the calling shell can make an installed unit compare as changed.
UnitSettings settings_for(const ServiceContext& context, Scope scope) {
  UnitSettings settings{scope, context.binary, context.home, {}};
  // The bridge's node where the manager would not look for it.
  if (const auto node = bridge::find_on_path("node", context.path_variable)) {
    const std::string dir = node->parent_path().string();
    // Colons at both ends make a folder match only as a whole entry: in
    // ":/usr/local/bin:/usr/bin:" the folder /usr/bin is found as ":/usr/bin:", but /usr, looked
    // for as ":/usr:", is not.
    const std::string searched = ":" + std::string(MANAGER_PATH) + ":";
    if (searched.find(":" + dir + ":") == std::string::npos) {
      // Node's folder goes first so that this node is the one found, and the manager's usual
      // folders stay behind it for other programs.
      settings.environment.emplace_back("PATH", dir + ":" + std::string(MANAGER_PATH));
    }
  }
  if (context.bridge_dir) settings.environment.emplace_back("KELVO_BRIDGE_DIR", *context.bridge_dir);
  return settings;
}

// Writes a temporary file and renames it over the target, so a reader finds either the old unit or
// the new one whole, and a failed write leaves the old one as it was.
Status write_unit(const fs::path& file, const std::string& text) {
  // Reads errno at the time it is called, so it has to follow the failing call directly.
  const auto failure = [&](const std::string& what) { return Status::io_error(fmt::format("{} {}: {}", file.string(), what, std::strerror(errno))); };
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return Status::io_error(fmt::format("{} cannot be made: {}", file.parent_path().string(), error.message()));
  // The temporary sits in the target's own folder because rename cannot cross file systems.
  // mkostemp fills in the six X's in place, so the string must be writable.
  std::string temporary = (file.parent_path() / ".kelvo.service.XXXXXX").string();
  files::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return failure("cannot be written");
  files::TempPath guard{fs::path(temporary)};
  if (const auto write_error = files::write_all(fd.get(), text)) {
    // write_all hands back the error number, which is put into errno for the lambda to describe.
    errno = *write_error;
    return failure("cannot be written");
  }
  // mkostemp creates the file with mode 0600, hence the fchmod. The fsync comes before the rename
  // so that a crash cannot leave the unit's name on contents that never reached the disk. close is
  // checked because it can report a late write error, and release() gives the descriptor up so
  // that it is not closed twice.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failure("cannot be written");
  if (::rename(temporary.c_str(), file.c_str()) != 0) return failure("cannot be replaced");
  // After the rename the temporary name is gone, so the guard has nothing left to look after.
  guard.keep();
  // Syncing the folder makes the rename itself last through a crash. When this fails the new unit
  // is already in place, though the caller gets an error.
  const files::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return failure("cannot be synced");
  return {};
}

// The kelvo serve that holds the home's lock, if one does: its PID when it wrote one.
struct Holder {
  bool runs = false;
  std::optional<pid_t> pid;
};

// With no lock file there is no holder, and the result has runs false and no PID. When the lock is
// taken the PID can still be absent, so callers test the two fields separately.
Holder serve_holder(const fs::path& home) {
  const fs::path lock_file = home / "kelvo.lock";
  std::error_code error;
  if (!fs::exists(lock_file, error)) return {};
  const files::ProcessLock probe(lock_file, false);
  return {probe.taken(), probe.holder()};
}

std::string holder_text(const Holder& holder) { return holder.pid ? fmt::format("PID {}", *holder.pid) : "its PID unknown"; }

// The manager's view of the unit, or why the manager did not give it.
Result<std::map<std::string, std::string>> unit_properties(const Systemctl& systemctl, Scope scope) {
  // Each property that take_unit or service_status looks up must be named here: systemctl prints
  // only those asked for, and the status text treats a missing one as empty.
  constexpr const char* PROPERTIES = "LoadState,ActiveState,SubState,MainPID,UnitFileState,NRestarts,ExecMainStartTimestamp,Result";
  const auto shown = systemctl.run(scope, {"show", std::string(UNIT_NAME), "--no-pager", "-p", PROPERTIES});
  if (!shown.ok() || shown->exit_code != 0) return Status::unavailable(failure_words(shown));
  return show_properties(shown->out);
}

// Whether the system unit's user can run the home; the steps when not.
bool system_user_ready(const ServiceContext& context, std::ostream& out) {
  const std::string user(SYSTEM_USER);
  const passwd* entry = ::getpwnam(user.c_str());
  struct stat info {};
  const bool home_there = ::stat(context.home.c_str(), &info) == 0;
  // Needs the account, the folder and a matching owner. st_uid means something only after a
  // successful stat, so home_there is tested first. Only the folder itself is looked at, not the
  // files in it.
  if (entry != nullptr && home_there && info.st_uid == entry->pw_uid) return true;
  out << fmt::format("The unit runs Kelvo as the system user {}, which must own KELVO_HOME. As root:\n", user);
  if (entry == nullptr) {
    out << fmt::format("    useradd --system --user-group --home-dir {} --shell /usr/sbin/nologin {}\n", word(context.home), user);
  }
  // The account's step is printed first because the commands here name that user. A missing home
  // is created with its owner and mode 700 at once; an existing one changes owner along with its
  // contents.
  if (!home_there) {
    out << fmt::format("    install -d -m 700 -o {} -g {} {}\n", user, user, word(context.home));
  } else {
    out << fmt::format("    chown -R {}:{} {}\n", user, user, word(context.home));
  }
  out << fmt::format("It must also be able to run {} and read the bridge's folder: a clone in a private home "
                     "folder is out of its reach (put it in /opt, for instance).\n",
                     word(context.binary));
  return false;
}

void linger_advice(const ServiceContext& context, std::ostream& out) {
  std::error_code error;
  // An error while looking counts as lingering being off, so the advice is still given.
  if (fs::exists(context.linger_dir / context.user_name, error)) {
    out << fmt::format("Lingering is on for {}: Kelvo starts at boot and keeps running after you log out.\n", context.user_name);
    return;
  }
  out << fmt::format("A user unit runs only while {} is logged in. To start Kelvo at boot and keep it running after "
                     "you log out:\n    sudo loginctl enable-linger {}\n",
                     context.user_name, context.user_name);
}

// Has systemd take the unit just written (or found unchanged); false when a step failed.
bool take_unit(const ServiceContext& context, Scope scope, bool changed, std::ostream& out, std::ostream& err) {
  const std::string unit(UNIT_NAME);
  const std::string steps = Systemctl::command(scope, "daemon-reload") + " && " + Systemctl::command(scope, "enable --now " + unit);
  // Asked before systemctl is looked for, so the steps for the system user are printed even where
  // systemd is missing. In the user scope the check is skipped altogether.
  const bool ready = scope == Scope::User || system_user_ready(context, out);
  const auto systemctl = Systemctl::find(context.path_variable);
  // The unit file is in place by now, so a missing systemctl or a silent manager counts as success
  // and the remaining commands are printed. Only a failed enable or try-restart makes this return
  // false.
  if (!systemctl) {
    out << "systemd is not available here (no systemctl on PATH). Where it runs: " << steps << "\n";
    return true;
  }
  // Reloading has to come before enable: until then the manager may still hold the previous text
  // of the unit.
  const auto reloaded = systemctl->run(scope, {"daemon-reload"});
  if (!reloaded.ok() || reloaded->exit_code != 0) {
    out << fmt::format("systemd's {} does not answer here ({}). Once it does: {}\n", manager_name(scope),
                       failure_words(reloaded), steps);
    return true;
  }
  out << "Ran: " << Systemctl::command(scope, "daemon-reload") << "\n";
  if (!ready) {
    out << "Then: " << Systemctl::command(scope, "enable --now " + unit) << "\n";
    return true;
  }
  const Holder holder = serve_holder(context.home);
  bool runs_under_unit = false;
  // The lock's holder is the unit's own process when the PIDs agree: holder 4242 and MainPID
  // "4242" give true. Without a PID, or without an answer from the manager, the holder is taken to
  // be outside the unit.
  if (holder.runs && holder.pid) {
    const auto properties = unit_properties(*systemctl, scope);
    runs_under_unit = properties.ok() && properties->contains("MainPID") && properties->at("MainPID") == std::to_string(*holder.pid);
  }
  // A kelvo serve started by hand keeps the home: the unit would only fail beside it.
  const bool start = !holder.runs || runs_under_unit;
  // The run takes separate arguments while the messages need one string, so the two forms must be
  // changed together.
  const std::vector<std::string> enable_words = start ? std::vector<std::string>{"enable", "--now", unit}
                                                     : std::vector<std::string>{"enable", unit};
  const std::string enable = start ? "enable --now " + unit : "enable " + unit;
  const auto enabled = systemctl->run(scope, enable_words);
  if (!enabled.ok() || enabled->exit_code != 0) {
    err << fmt::format("kelvo service install: {} failed: {}; `journalctl{} -u kelvo` says more\n",
                       Systemctl::command(scope, enable), failure_words(enabled), scope == Scope::User ? " --user" : "");
    return false;
  }
  out << "Ran: " << Systemctl::command(scope, enable) << "\n";
  if (!start) {
    out << fmt::format("A kelvo serve ({}) already runs for this home outside the unit: stop it, then {}\n",
                       holder_text(holder), Systemctl::command(scope, "start kelvo"));
  } else if (runs_under_unit && changed) {
    // `enable --now` leaves an already active unit running with its old settings, so a rewritten
    // unit needs a restart. try-restart does nothing if the unit has stopped in the meantime.
    const auto restarted = systemctl->run(scope, {"try-restart", unit});
    if (!restarted.ok() || restarted->exit_code != 0) {
      err << fmt::format("kelvo service install: {} failed: {}\n", Systemctl::command(scope, "try-restart " + unit),
                         failure_words(restarted));
      return false;
    }
    out << "Ran: " << Systemctl::command(scope, "try-restart " + unit) << " (to run the new unit)\n";
  } else {
    out << "Kelvo runs under systemd now; `kelvo service status` shows it.\n";
  }
  return true;
}

// Gives the first problem found, the binary's before the home's, or nothing when both paths fit.
std::optional<std::string> path_refusal(const ServiceContext& context) {
  for (const auto& [path, what, executable] :
       {std::tuple{context.binary, "this kelvo's path", true}, std::tuple{context.home, "KELVO_HOME", false}}) {
    // The flag holds the binary to a stricter rule: a quote in KELVO_HOME is accepted, one in the
    // binary's path is refused.
    if (auto problem = unit_path_problem(path.string(), executable)) {
      return fmt::format("{} {} {}, which a systemd unit cannot hold", what, core::text::terminal_line(path.string()), *problem);
    }
  }
  return std::nullopt;
}

}  // namespace

ServiceContext service_context(const core::config::Environment& env) {
  ServiceContext context;
  // Made absolute because the service will not start in this shell's folder. The normalising works
  // on the text alone, so symbolic links stay in the path.
  context.home = fs::absolute(core::config::home_directory(env)).lexically_normal();
  // The effective user counts, so under sudo this is root's entry. It is null when the user has no
  // entry, which the fallbacks below allow for.
  const passwd* me = ::getpwuid(::geteuid());
  const auto user_home = env("HOME");
  const fs::path home_dir = user_home && !user_home->empty() ? fs::path(*user_home) : fs::path(me != nullptr ? me->pw_dir : "/");
  const auto config_home = env("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored: with the value "conf" and HOME=/home/u the
  // folder is /home/u/.config/systemd/user.
  context.user_unit_dir = (config_home && fs::path(*config_home).is_absolute() ? fs::path(*config_home) : home_dir / ".config") /
                          "systemd" / "user";
  std::error_code error;
  // The link names the running binary however it was called, by a relative path or through PATH.
  context.binary = fs::read_symlink("/proc/self/exe", error);
  const auto user = env("USER");
  context.user_name = me != nullptr ? me->pw_name : user.value_or("");
  context.path_variable = env("PATH").value_or(std::string(MANAGER_PATH));
  if (const auto dir = env("KELVO_BRIDGE_DIR"); dir && !dir->empty()) context.bridge_dir = fs::absolute(*dir).string();
  // Only the names are kept, never the values, because install_service prints this list.
  for (const std::string_view name : core::config::SETTING_NAMES) {
    if (const auto value = env(std::string(name)); value && !value->empty()) context.settings_in_environment.emplace_back(name);
  }
  return context;
}

int install_service(const ServiceOptions& options, const ServiceContext& context, std::ostream& out, std::ostream& err) {
  // Comes before the text is built, so `--print` refuses the same paths. A newline in a path, for
  // example, would end its line in the unit early.
  if (auto refusal = path_refusal(context)) {
    err << "kelvo service install: " << *refusal << "\n";
    return BAD_INPUT;
  }
  const std::string text = unit_text(settings_for(context, options.scope));
  if (options.print) {
    out << text;
    return 0;
  }
  const fs::path file = unit_file(context, options.scope);
  // NotFound is the normal first install. Any other read error stops here, since what cannot be
  // compared must not be replaced, not even with `force`.
  const auto existing = files::read_whole_file(file, MAX_UNIT_BYTES);
  if (!existing.ok() && existing.code() != Code::NotFound) {
    err << "kelvo service install: " << existing.status().message() << "\n";
    return FAILED;
  }
  // Equal text skips the write but not take_unit, so running install again can finish a setup
  // whose systemd steps did not go through.
  const bool unchanged = existing.ok() && *existing == text;
  if (existing.ok() && !unchanged && !options.force) {
    err << fmt::format("kelvo service install: {} exists and is not the unit this kelvo would write (another binary or "
                       "KELVO_HOME?); `kelvo service install{} --force` replaces it, `--print` shows the new one\n",
                       file.string(), scope_flag(options.scope));
    return FAILED;
  }
  if (unchanged) {
    out << "The unit " << file.string() << " is installed already, as this kelvo writes it.\n";
  } else if (Status written = write_unit(file, text); !written.ok()) {
    err << "kelvo service install: " << written.message();
    if (options.scope == Scope::System && ::geteuid() != 0) {
      // KELVO_HOME is spelled out after sudo because sudo normally resets the environment, and
      // root's run could then settle on another home.
      err << fmt::format("; a system unit needs root: sudo KELVO_HOME={} {} service install --system", word(context.home),
                         word(context.binary));
    }
    err << "\n";
    return FAILED;
  } else {
    out << (existing.ok() ? "Replaced " : "Wrote ") << file.string() << ".\n";
  }
  if (!context.settings_in_environment.empty()) {
    std::string names;
    for (const std::string& name : context.settings_in_environment) names += (names.empty() ? "" : ", ") + name;
    out << fmt::format("Note: {} set in this shell's environment will not reach the service; keep them in {} "
                       "(kelvo onboard).\n",
                       names, core::config::settings_file(context.home).string());
  }
  // The third argument is true for a first write as well as for a replacement.
  if (!take_unit(context, options.scope, !unchanged, out, err)) return FAILED;
  if (options.scope == Scope::User) linger_advice(context, out);
  return 0;
}

int uninstall_service(const ServiceOptions& options, const ServiceContext& context, std::ostream& out, std::ostream& err) {
  const fs::path file = unit_file(context, options.scope);
  const auto existing = files::read_whole_file(file, MAX_UNIT_BYTES);
  // A missing file is success, so uninstalling twice returns 0 both times.
  if (existing.code() == Code::NotFound) {
    out << "No unit at " << file.string() << ": nothing to remove.\n";
    return 0;
  }
  if (!existing.ok()) {
    err << "kelvo service uninstall: " << existing.status().message() << "\n";
    return FAILED;
  }
  // Only the opening mark is compared, not the whole text as in install, so a unit written for
  // another binary or home can be removed without `force`.
  if (!existing->starts_with(UNIT_MARK) && !options.force) {
    err << fmt::format("kelvo service uninstall: {} was not written by kelvo service install; `kelvo service "
                       "uninstall{} --force` removes it anyway\n",
                       file.string(), scope_flag(options.scope));
    return FAILED;
  }
  const std::string unit(UNIT_NAME);
  const auto systemctl = Systemctl::find(context.path_variable);
  bool answered = false;
  if (systemctl) {
    // Runs while the file still exists, because systemctl reads its [Install] section to find the
    // links to remove. A failure is reported but does not keep the file.
    const auto disabled = systemctl->run(options.scope, {"disable", "--now", unit});
    answered = disabled.ok() && disabled->exit_code == 0;
    if (answered) {
      out << "Ran: " << Systemctl::command(options.scope, "disable --now " + unit) << " (stopped, and not started again)\n";
    } else {
      out << fmt::format("systemd's {} did not take `disable --now` ({}); the file goes anyway.\n",
                         manager_name(options.scope), failure_words(disabled));
    }
  }
  if (::unlink(file.c_str()) != 0) {
    err << fmt::format("kelvo service uninstall: {} cannot be removed: {}\n", file.string(), std::strerror(errno));
    return FAILED;
  }
  out << "Removed " << file.string() << ".\n";
  // The manager must reload to forget the removed file. `answered` is true only if systemctl was
  // found, so the dereference holds; a failed reload does not change the exit code.
  if (answered) {
    const auto reloaded = systemctl->run(options.scope, {"daemon-reload"});
    if (reloaded.ok() && reloaded->exit_code == 0) out << "Ran: " << Systemctl::command(options.scope, "daemon-reload") << "\n";
  }
  return 0;
}

int service_status(const ServiceContext& context, std::ostream& out) {
  const auto systemctl = Systemctl::find(context.path_variable);
  bool any = false;
  for (const Scope scope : {Scope::User, Scope::System}) {
    const char* label = scope == Scope::User ? "User unit" : "System unit";
    const fs::path file = unit_file(context, scope);
    const auto existing = files::read_whole_file(file, MAX_UNIT_BYTES);
    if (existing.code() == Code::NotFound) {
      out << label << ": not installed (" << file.string() << ")\n";
      continue;
    }
    // Set before the read error is looked at, so a unit that exists but cannot be read still
    // counts as installed.
    any = true;
    if (!existing.ok()) {
      out << label << ": " << existing.status().message() << "\n";
      continue;
    }
    const bool current = *existing == unit_text(settings_for(context, scope));
    out << label << ": " << file.string()
        << (current ? "" : fmt::format(" (not as this kelvo would write it now: `kelvo service install{} --force` "
                                       "rewrites it)",
                                       scope_flag(scope)))
        << "\n";
    if (!systemctl) {
      out << "  systemd: not available here (no systemctl on PATH)\n";
      continue;
    }
    const auto properties = unit_properties(*systemctl, scope);
    if (!properties.ok()) {
      out << fmt::format("  systemd: the {} does not answer ({})\n", manager_name(scope), properties.status().message());
      continue;
    }
    // A property the manager left out reads as an empty string, which the tests below rely on.
    const auto value = [&](const char* name) {
      const auto found = properties->find(name);
      return found != properties->end() ? core::text::terminal_line(found->second, 100) : std::string();
    };
    // The file is on disk, but the manager has not loaded it yet.
    if (value("LoadState") == "not-found") {
      out << fmt::format("  systemd: does not know {} yet ({})\n", UNIT_NAME, Systemctl::command(scope, "daemon-reload"));
      continue;
    }
    std::string state = fmt::format("  systemd: {} ({})", value("ActiveState"), value("SubState"));
    // systemd gives MainPID as 0 when no main process runs. With active, running and 4242 the line
    // begins "systemd: active (running), PID 4242".
    if (!value("MainPID").empty() && value("MainPID") != "0") state += ", PID " + value("MainPID");
    if (!value("ExecMainStartTimestamp").empty()) state += ", since " + value("ExecMainStartTimestamp");
    state += fmt::format("; {}; restarted {} times; last result: {}", value("UnitFileState"),
                         value("NRestarts").empty() ? "0" : value("NRestarts"), value("Result"));
    out << state << "\n";
  }
  if (!any) out << "No unit is installed: `kelvo service install` (or `--system`) writes one.\n";
  // Asked of the lock rather than of systemd, so a serve started by hand shows up too.
  const Holder holder = serve_holder(context.home);
  out << fmt::format("kelvo serve for KELVO_HOME {}: {}\n", context.home.string(),
                     holder.runs ? "runs (" + holder_text(holder) + ")" : std::string("does not run"));
  return 0;
}

}  // namespace kelvo::service_manager
