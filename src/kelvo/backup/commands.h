#pragma once
// `kelvo backup [FILE]` and `kelvo restore FILE [--force]`, for the command
// line: the home from KELVO_HOME (or ~/.kelvo), what was done on standard
// output, one line naming what failed on standard error. Exit status 0,
// 2 for bad input (a backup file that exists, an archive that is not a
// backup, is damaged or is too new), 1 for everything else that failed.
// Never throws but for memory.
#include <iosfwd>
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"

namespace kelvo::backup {

int run_backup(const std::optional<std::string>& file, const core::config::Environment& env, std::ostream& out,
               std::ostream& err);

int run_restore(const std::string& file, bool force, const core::config::Environment& env, std::ostream& out,
                std::ostream& err);

}  // namespace kelvo::backup
