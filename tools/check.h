// orvane-kimi-chat --check: walks the path of one turn, step by step, and stops at
// the first step that fails, saying what to do about it.
#pragma once

#include <string>

namespace orvane::chat {

struct CheckOptions {
  std::string plugin;  // empty: the installed one
  std::string model = "kimi-for-coding";
  bool tty = false;
};

// Prints one line per step on standard output. 0 when a real turn through the
// plugin succeeded, 1 otherwise.
int RunCheck(const CheckOptions& opt);

}  // namespace orvane::chat
