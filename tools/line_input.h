// The chat tool's prompt on a terminal: line editing and history (libedit), a
// pasted block taken whole, lines continued with a trailing backslash, and the
// terminal put back as it was on every way out.
#pragma once

#include <histedit.h>

#include <cstddef>
#include <string>

#include "sdk/support/error.h"

namespace orvane::chat {

// Remembers the terminal's settings on `fd` (once) so that RestoreTerminal can
// put them back. Call it before anything changes them.
void SaveTerminal(int fd);
// Attributes reset, bracketed paste off and the saved settings back. Safe from a
// signal handler or a thread that takes signals (only write and tcsetattr).
void RestoreTerminal();
// The terminal changed size: the prompt takes the new width at the next key.
// Safe from any thread.
void NoteResize();

// One prompt, as read from the terminal on standard input. Not thread-safe: one
// thread reads. A byte written to `wake_fd` (the read end of a pipe) from any
// thread interrupts a read: the line typed so far is dropped.
class LineInput {
 public:
  enum class Kind { kText, kEnd, kInterrupted };
  struct Prompt {
    Kind kind = Kind::kEnd;
    std::string text;
  };

  // `history_file` is read now and written after each Remember (mode 0600); empty
  // for none. `colour` sets whether the prompts are shown bold.
  LineInput(std::string history_file, int wake_fd, bool colour);
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // The next prompt: the lines typed (a line ending in "\" goes on to the next
  // one, a pasted block is taken with its newlines and goes on too) up to a line
  // that ends without "\". kEnd on Ctrl-D or the end of input; kInterrupted when
  // woken (Ctrl-C): what was typed is gone.
  Prompt Read();

  // Adds `text` to the history and saves it; the error names the file.
  Error Remember(const std::string& text);

 private:
  static int GetChar(EditLine* el, wchar_t* out);
  static const char* PromptText(EditLine* el);
  // The next byte of input: 1 read, 0 end of input, -1 woken.
  int NextByte(unsigned char* byte, int timeout_ms = -1);
  // The next byte of a sequence already begun (kEscapeWaitMs at most); a wake-up
  // is remembered for Read.
  int NextByteOrWake(unsigned char* byte);
  // After "\e[200~": the block up to "\e[201~", CR and CRLF as newlines.
  int ReadPaste();

  std::string history_file_;
  int wake_fd_;
  bool colour_;
  EditLine* el_ = nullptr;
  History* hist_ = nullptr;
  HistEvent ev_{};
  std::string buffered_;  // bytes read ahead while telling an escape sequence
  std::string paste_;
  bool pasted_ = false;
  bool woken_ = false;
  bool continued_ = false;  // the prompt shown is the one for a further line
};

}  // namespace orvane::chat
