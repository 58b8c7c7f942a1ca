#pragma once
// The chat console at a terminal: lines are typed with editing and a history
// of this session (libedit, emacs keys unless ~/.editrc says otherwise; Ctrl-L
// clears the screen, Ctrl-D on an empty line ends the input). Text shown
// while a line is being typed appears above it, and the prompt with the line
// as typed so far is drawn again below, the cursor where it was. Only the
// thread that reads lines touches the editor; other threads hand their text
// over and wake it. The terminal's modes are restored when this goes away,
// and by the editor's signal handlers when the process is stopped by one.
// One at a time per process.
#include <deque>
#include <memory>
#include <mutex>

#include "kelvo/console/chat_console.h"

namespace kelvo::console {

// Whether standard input and output are both a terminal.
bool at_a_terminal();

class TerminalConsole final : public ChatConsole {
 public:
  TerminalConsole();
  ~TerminalConsole() override;
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  std::optional<InputLine> read_line() override;
  void show(const std::string& text) override { hand_over(text, false); }
  void complain(const std::string& text) override { hand_over(text, true); }
  void notice(const std::string& text) override { hand_over(text, false); }

  struct Editor;  // libedit's state, and what its callbacks need

 private:
  void hand_over(const std::string& text, bool problem);

  std::unique_ptr<Editor> editor_;
};

}  // namespace kelvo::console
