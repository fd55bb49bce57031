// The chat tool's prompt: libedit reads and edits the line; the bytes come through
// GetChar, which takes a bracketed paste whole (libedit knows nothing of it) and
// wakes on a byte from the signal thread.
#include "tools/line_input.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "tools/terminal_text.h"

namespace orvane::chat {
namespace {

constexpr std::string_view kPasteStart = "\033[200~";
constexpr std::string_view kPasteEnd = "\033[201~";
constexpr int kHistorySize = 1000;
// How long the rest of an escape sequence may take after its ESC: terminals send
// it in one write, a person pressing Esc sends nothing more.
constexpr int kEscapeWaitMs = 50;

constexpr int kWoken = -1;
constexpr int kTimedOut = -2;

// Set once before any signal may come; read by RestoreTerminal.
termios g_saved{};
int g_saved_fd = -1;
bool g_tty_out = false;
std::atomic<bool> g_resized{false};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// libedit converts between the line's wide characters and bytes with the locale's
// codeset; a C locale would turn every non-ASCII letter into an error.
void UseUTF8Locale() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

}  // namespace

void SaveTerminal(int fd) {
  g_tty_out = isatty(STDOUT_FILENO) == 1;
  if (g_saved_fd < 0 && isatty(fd) == 1 && tcgetattr(fd, &g_saved) == 0) g_saved_fd = fd;
}

void NoteResize() { g_resized = true; }

void RestoreTerminal() {
  if (g_tty_out) WriteAll(STDOUT_FILENO, "\033[0m\033[?2004l");
  if (g_saved_fd >= 0) tcsetattr(g_saved_fd, TCSANOW, &g_saved);
}

LineInput::LineInput(std::string history_file, int wake_fd, bool colour)
    : history_file_(std::move(history_file)), wake_fd_(wake_fd), colour_(colour) {
  UseUTF8Locale();
  hist_ = history_init();
  history(hist_, &ev_, H_SETSIZE, kHistorySize);
  history(hist_, &ev_, H_SETUNIQUE, 1);
  // A missing file is a first session; one that cannot be read is found when saving.
  if (!history_file_.empty()) history(hist_, &ev_, H_LOAD, history_file_.c_str());
  el_ = el_init("orvane-kimi-chat", stdin, stdout, stderr);
  el_set(el_, EL_CLIENTDATA, this);
  el_set(el_, EL_EDITOR, "emacs");
  el_set(el_, EL_HIST, history, hist_);
  el_set(el_, EL_PROMPT_ESC, &LineInput::PromptText, '\1');
  el_set(el_, EL_GETCFN, &LineInput::GetChar);
  el_source(el_, nullptr);  // the user's ~/.editrc, as other libedit programs read it
  if (g_tty_out) WriteAll(STDOUT_FILENO, "\033[?2004h");
}

LineInput::~LineInput() {
  if (el_ != nullptr) el_end(el_);
  if (hist_ != nullptr) history_end(hist_);
  std::fflush(stdout);
  if (g_tty_out) WriteAll(STDOUT_FILENO, "\033[?2004l");
}

const char* LineInput::PromptText(EditLine* el) {
  LineInput* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  if (!self->colour_) return self->continued_ ? "...> " : "you> ";
  return self->continued_ ? "\1\033[1m\1...>\1\033[0m\1 " : "\1\033[1m\1you>\1\033[0m\1 ";
}

int LineInput::NextByte(unsigned char* byte, int timeout_ms) {
  for (;;) {
    if (!buffered_.empty()) {
      *byte = static_cast<unsigned char>(buffered_.front());
      buffered_.erase(0, 1);
      return 1;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;
    if (n == 0) return kTimedOut;
    if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_fd_, drain, sizeof drain) > 0) {
      }
      return kWoken;
    }
    char buf[4096];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return 0;
    buffered_.assign(buf, static_cast<std::size_t>(got));
  }
}

int LineInput::ReadPaste() {
  std::string raw;
  for (;;) {
    unsigned char c = 0;
    int r = NextByte(&c);
    if (r == kWoken) return kWoken;
    if (r <= 0) break;  // the terminal went away mid-paste: keep what came
    raw += static_cast<char>(c);
    if (raw.ends_with(kPasteEnd)) {
      raw.resize(raw.size() - kPasteEnd.size());
      break;
    }
  }
  // Terminals send a pasted newline as CR.
  paste_.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      paste_ += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      paste_ += raw[i];
    }
  }
  return 1;
}

int LineInput::NextByteOrWake(unsigned char* byte) {
  const int r = NextByte(byte, kEscapeWaitMs);
  if (r == kWoken) woken_ = true;
  return r;
}

int LineInput::GetChar(EditLine* el, wchar_t* out) {
  LineInput* self = nullptr;
  el_get(el, EL_CLIENTDATA, &self);
  if (g_resized.exchange(false)) el_resize(el);
  unsigned char c = 0;
  int r = self->NextByte(&c);
  if (r == kWoken) self->woken_ = true;
  if (r <= 0) return r == kWoken ? -1 : 0;
  if (c == 0x1b) {
    std::string seen(1, static_cast<char>(c));
    while (seen.size() < kPasteStart.size() && kPasteStart.starts_with(seen)) {
      unsigned char d = 0;
      int k = self->NextByteOrWake(&d);
      if (k == kWoken) return -1;
      if (k <= 0) break;
      seen += static_cast<char>(d);
    }
    if (seen == kPasteStart) {
      if (self->ReadPaste() == kWoken) {
        self->woken_ = true;
        return -1;
      }
      // The line ends here; Read takes the paste and asks for a further line.
      self->pasted_ = true;
      *out = L'\n';
      return 1;
    }
    self->buffered_.insert(0, seen.substr(1));
    *out = static_cast<wchar_t>(c);
    return 1;
  }
  std::string bytes(1, static_cast<char>(c));
  const std::size_t want = Utf8Length(c);
  while (bytes.size() < want) {
    unsigned char d = 0;
    int k = self->NextByteOrWake(&d);
    if (k == kWoken) return -1;
    if (k <= 0) break;
    if ((d & 0xc0) != 0x80) {
      self->buffered_.insert(0, 1, static_cast<char>(d));
      break;
    }
    bytes += static_cast<char>(d);
  }
  std::mbstate_t st{};
  wchar_t wc = 0;
  std::size_t n = std::mbrtowc(&wc, bytes.data(), bytes.size(), &st);
  *out = n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) ? static_cast<wchar_t>(0xfffd) : wc;
  return 1;
}

LineInput::Prompt LineInput::Read() {
  std::string text;
  continued_ = false;
  for (;;) {
    int count = 0;
    // The terminal goes raw before the prompt shows: keys typed the moment it
    // appears would otherwise meet the line discipline's cooked mode (a Ctrl-D
    // there reaches the editor as a NUL, not as the end).
    el_set(el_, EL_PREP_TERM, 1);
    const char* line = el_gets(el_, &count);
    if (woken_) {
      woken_ = false;
      pasted_ = false;
      paste_.clear();
      continued_ = false;
      el_reset(el_);
      std::fputs("^C\n", stdout);
      std::fflush(stdout);
      return {Kind::kInterrupted, ""};
    }
    if (line == nullptr || count <= 0) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return {Kind::kEnd, ""};
    }
    std::string l(line, static_cast<std::size_t>(count));
    if (l.ends_with('\n')) l.pop_back();
    if (pasted_) {
      pasted_ = false;
      text += l;
      text += paste_;
      // What was pasted is shown as it will be sent (escapes made visible).
      std::string shown = Visible(paste_, true);
      if (!shown.empty() && !shown.ends_with('\n')) shown += '\n';
      std::fputs(shown.c_str(), stdout);
      std::fflush(stdout);
      if (!text.ends_with('\n')) text += '\n';
      paste_.clear();
      continued_ = true;
      continue;
    }
    if (l.ends_with('\\')) {
      l.pop_back();
      text += l;
      text += '\n';
      continued_ = true;
      continue;
    }
    text += l;
    // A paste followed by an empty line: the block as pasted, without the last newline.
    if (continued_ && l.empty() && text.ends_with('\n')) text.pop_back();
    continued_ = false;
    return {Kind::kText, text};
  }
}

Error LineInput::Remember(const std::string& text) {
  if (text.empty()) return {};
  history(hist_, &ev_, H_ENTER, text.c_str());
  if (history_file_.empty()) return {};
  int fd = ::open(history_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("cannot save the history to {}: {}", history_file_, std::strerror(errno));
  // An older file may have been made with wider permissions: prompts can hold secrets.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("cannot save the history to {}: {}", history_file_, std::strerror(err));
  }
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Errorf("cannot save the history to {}: {}", history_file_, std::strerror(err));
  }
  const int saved = history(hist_, &ev_, H_SAVE_FP, f);
  const bool closed = std::fclose(f) == 0;
  if (saved < 0 || !closed) return Errorf("cannot save the history to {}: write failed", history_file_);
  return {};
}

}  // namespace orvane::chat
