#pragma once
// Where `kelvo chat` reads what the owner types and shows what it has to say:
// a pair of streams (a pipe, a file, a test), or the terminal's line editor
// (terminal_console.h). show() and complain() may be called from any thread
// at any time; each call's text appears whole, never inside another's.
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo::console {

inline constexpr std::size_t MAX_LINE_BYTES = 256u << 10;

struct InputLine {
  std::string text;       // without its line break; at most MAX_LINE_BYTES
  bool too_long = false;  // bytes past MAX_LINE_BYTES were read and dropped
};

class ChatConsole {
 public:
  virtual ~ChatConsole() = default;
  // The next line; nothing at end of input. Called from one thread only.
  virtual std::optional<InputLine> read_line() = 0;
  // Normal output (replies, presence) and problems, each a line or a few.
  virtual void show(const std::string& text) = 0;
  virtual void complain(const std::string& text) = 0;
  // What the session itself is doing, for a person at a terminal (what the
  // end of input waits for, and how to stop waiting). A pair of streams
  // leaves it out, so a script reads only replies and problems.
  virtual void notice(const std::string& text) { (void)text; }
};

// Lines from `in` (a CR before the line break dropped), output to `out` and
// problems to `err`, each flushed at once.
class StreamConsole final : public ChatConsole {
 public:
  StreamConsole(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}

  std::optional<InputLine> read_line() override;
  void show(const std::string& text) override { write(out_, text); }
  void complain(const std::string& text) override { write(err_, text); }

 private:
  void write(std::ostream& stream, const std::string& text);

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex mutex_;  // guards both output streams
};

// A typed line as it is sent: control characters (but tabs) dropped, so a
// Ctrl-L or an escape sequence typed by mistake is not stored in the history.
std::string without_control_characters(const std::string& typed);

}  // namespace kelvo::console
