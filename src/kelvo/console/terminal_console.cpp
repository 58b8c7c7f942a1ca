#include "kelvo/console/terminal_console.h"

#include <fmt/format.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string_view>

#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"

namespace kelvo::console {
namespace {

char PROMPT[] = "> ";
constexpr int PROMPT_COLUMNS = 2;
constexpr int HISTORY_LINES = 100;
// Text that arrived while a line is being typed, until the reading thread draws it.
constexpr std::size_t MOST_WAITING_BYTES = 8u << 20;

char* prompt(EditLine*) { return PROMPT; }

// libedit decodes the keys typed by the locale's character set; the chat's
// text is UTF-8 whatever the environment says.
void use_utf8_characters() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

void write_line(int fd, const std::string& text) {
  std::fflush(fd == STDERR_FILENO ? stderr : stdout);  // whatever the editor left in its buffer goes first
  core::files::write_all(fd, text + "\n");
}

// The columns the editor takes for `c`: control characters show as ^X.
int columns_of(wchar_t c) {
  if (c < 0x20 || c == 0x7f) return 2;
  const int width = ::wcwidth(c);
  return width < 0 ? 1 : width;
}

}  // namespace

struct TerminalConsole::Editor {
  struct Waiting {
    std::string text;
    bool problem;
  };

  EditLine* line = nullptr;
  History* history = nullptr;
  core::files::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mbstate_t decoding{};

  std::mutex mutex;  // guards what follows, and the terminal while no line is typed
  bool typing = false;
  std::deque<Waiting> waiting;
  std::size_t waiting_bytes = 0;
  std::size_t dropped = 0;

  // Takes the text waiting (and a note of any dropped), resetting the
  // wake-up. The caller holds `mutex`.
  std::deque<Waiting> take_waiting() {
    eventfd_t ignored = 0;
    ::eventfd_read(wake.get(), &ignored);
    std::deque<Waiting> taken;
    taken.swap(waiting);
    waiting_bytes = 0;
    if (dropped > 0) {
      taken.push_back({fmt::format("kelvo chat: {} more line(s) arrived faster than they could be shown", dropped), true});
      dropped = 0;
    }
    return taken;
  }

  // Clears the prompt and the line typed so far from the screen: from the
  // start of the row the cursor is on, up to the row the prompt starts on.
  void erase_typed_line() const {
    const LineInfoW* typed = el_wline(line);
    int columns = 0;
    if (el_get(line, EL_GETTC, "co", &columns) != 0 || columns <= 0) columns = 80;
    int before_cursor = PROMPT_COLUMNS;
    for (const wchar_t* c = typed->buffer; c < typed->cursor; ++c) before_cursor += columns_of(*c);
    const int rows_up = before_cursor / columns;
    std::fflush(stdout);
    core::files::write_all(STDOUT_FILENO, rows_up > 0 ? fmt::format("\r\x1b[{}A\x1b[J", rows_up) : "\r\x1b[J");
  }

  // On the reading thread, inside the editor: the text above, the line below.
  void draw_waiting() {
    std::deque<Waiting> texts;
    {
      std::lock_guard lock(mutex);
      texts = take_waiting();
    }
    if (texts.empty()) return;
    erase_typed_line();
    for (const Waiting& text : texts) write_line(text.problem ? STDERR_FILENO : STDOUT_FILENO, text.text);
    el_set(line, EL_REFRESH);
  }
};

namespace {

// The editor's way of reading a key: it waits for the keyboard and for text
// handed over by other threads, drawing that text while it waits.
int read_character(EditLine* line, wchar_t* character) {
  TerminalConsole::Editor* editor = nullptr;
  el_get(line, EL_CLIENTDATA, &editor);
  while (true) {
    pollfd ready[2] = {{STDIN_FILENO, POLLIN, 0}, {editor->wake.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((ready[1].revents & POLLIN) != 0) editor->draw_waiting();
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    wchar_t decoded = 0;
    const std::size_t used = std::mbrtowc(&decoded, &byte, 1, &editor->decoding);
    if (used == static_cast<std::size_t>(-2)) continue;  // the rest of a character follows
    if (used == static_cast<std::size_t>(-1)) {
      editor->decoding = {};
      decoded = L'\uFFFD';
    }
    *character = decoded;
    return 1;
  }
}

}  // namespace

bool at_a_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

TerminalConsole::TerminalConsole() : editor_(std::make_unique<Editor>()) {
  if (!editor_->wake.valid()) throw std::runtime_error(std::string("cannot make an eventfd: ") + std::strerror(errno));
  use_utf8_characters();
  editor_->line = el_init("kelvo", stdin, stdout, stderr);
  editor_->history = history_init();
  if (editor_->line == nullptr || editor_->history == nullptr) throw std::runtime_error("cannot set up the line editor");
  HistEvent event;
  history(editor_->history, &event, H_SETSIZE, HISTORY_LINES);
  history(editor_->history, &event, H_SETUNIQUE, 1);
  el_set(editor_->line, EL_EDITOR, "emacs");
  el_set(editor_->line, EL_PROMPT, prompt);
  el_set(editor_->line, EL_HIST, history, editor_->history);
  el_set(editor_->line, EL_SIGNAL, 1);  // a signal while typing restores the terminal first
  el_set(editor_->line, EL_CLIENTDATA, editor_.get());
  el_set(editor_->line, EL_GETCFN, read_character);
  el_source(editor_->line, nullptr);  // the user's ~/.editrc, if any
}

TerminalConsole::~TerminalConsole() {
  if (editor_->line != nullptr) el_end(editor_->line);
  if (editor_->history != nullptr) history_end(editor_->history);
}

std::optional<InputLine> TerminalConsole::read_line() {
  Editor& editor = *editor_;
  {
    std::lock_guard lock(editor.mutex);
    editor.typing = true;
  }
  int count = 0;
  const char* typed = el_gets(editor.line, &count);
  std::optional<InputLine> line;
  if (typed != nullptr && count > 0) {
    std::string_view text(typed, static_cast<std::size_t>(count));
    if (text.ends_with('\n')) text.remove_suffix(1);
    line = InputLine{std::string(text.substr(0, MAX_LINE_BYTES)), text.size() > MAX_LINE_BYTES};
    if (!text.empty() && !line->too_long) {
      HistEvent event;
      history(editor.history, &event, H_ENTER, line->text.c_str());
    }
  } else {
    editor.erase_typed_line();  // Ctrl-D leaves the prompt behind, where replies are about to go
  }
  std::lock_guard lock(editor.mutex);
  editor.typing = false;
  for (const auto& text : editor.take_waiting()) write_line(text.problem ? STDERR_FILENO : STDOUT_FILENO, text.text);
  return line;
}

void TerminalConsole::hand_over(const std::string& text, bool problem) {
  Editor& editor = *editor_;
  std::lock_guard lock(editor.mutex);
  if (!editor.typing) return write_line(problem ? STDERR_FILENO : STDOUT_FILENO, text);
  if (editor.waiting_bytes + text.size() > MOST_WAITING_BYTES) {
    ++editor.dropped;
  } else {
    editor.waiting_bytes += text.size();
    editor.waiting.push_back({text, problem});
  }
  ::eventfd_write(editor.wake.get(), 1);
}

}  // namespace kelvo::console
