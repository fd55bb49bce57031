// Conversation-shaped JSON for the micro benchmarks: long texts, unicode, escapes,
// tool results and nested tool input, as real turns carry.
#pragma once

#include <cstddef>
#include <string>

namespace orvane::bench {

// Appends user/assistant message pairs to `s` (inside a JSON array) until it holds
// at least `target` bytes.
inline void AppendMessages(std::string& s, std::size_t target) {
  for (int i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    s += R"({"role":"user","content":[{"type":"text","text":")";
    for (int k = 0; k < 20; ++k)
      s += "Please refactor the parser so it handles caf\xC3\xA9 \xE2\x9C\x93 and \\\"quotes\\\". ";
    s += R"("},{"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(i) +
         R"(","content":[{"type":"text","text":"line 1\nline 2\ttabbed"}],"is_error":false}]},)";
    s +=
        R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_)" + std::to_string(i) +
        R"(","name":"read_file","input":{"path":"/src/main.cc","range":[1,200],"opts":{"follow":true,"depth":3.5}}}]})";
  }
}

}  // namespace orvane::bench
