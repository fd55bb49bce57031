// orvane-kimi-chat: a small host that starts the provider plugin, completes the
// handshake and streams turns to the terminal, keeping the conversation across turns.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/provider.h"
#include "sdk/support/json.h"
#include "tools/chat_session.h"
#include "tools/check.h"
#include "tools/hints.h"

namespace {

using namespace orvane;
using chat::Answer;
using chat::Session;
using chat::Style;

constexpr char kUsage[] =
    "usage: orvane-kimi-chat [--plugin PATH] [--model MODEL] [PROMPT...]\n"
    "       orvane-kimi-chat --check [--plugin PATH] [--model MODEL]\n"
    "\n"
    "Starts the provider plugin, sends PROMPT as one turn and prints the answer as it\n"
    "streams. Without a prompt, reads turns from standard input (an empty line or\n"
    "end of input quits) and keeps the conversation across turns.\n"
    "\n"
    "  --plugin PATH  the plugin executable (default: the installed one under\n"
    "                 $ORVANE_PROFILE_ROOT or ~/.orvane, else the packaged one in\n"
    "                 ../lib/orvane-kimi-provider, else the one beside this program)\n"
    "  --model MODEL  the model to ask for (default: kimi-for-coding)\n"
    "  --check        walk the whole path of a turn (profile, plugin, config, DNS, TCP,\n"
    "                 TLS, one minimal real turn), one line per step, and stop at the\n"
    "                 first failure with what to do about it; exit status 0 when the\n"
    "                 real turn succeeded\n"
    "                 (every wait is bounded: at most 3 minutes in all)\n";

std::string DefaultPluginPath(const char* argv0) {
  namespace fs = std::filesystem;
  // Where the host looks first, then the packaged and built copies beside this program.
  if (fs::path p = fs::path(kimi::PluginDir()) / kimi::kExecutable; fs::exists(p)) return p.string();
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = fs::path(argv0);
  const fs::path dir = self.parent_path();
  for (const fs::path& cand :
       {dir / kimi::kExecutable, dir.parent_path() / "lib" / kimi::kPluginName / kimi::kExecutable,
        dir.parent_path() / "kimi-provider" / "cmd" / kimi::kExecutable / kimi::kExecutable}) {
    if (fs::exists(cand)) return cand.string();
  }
  return kimi::kExecutable;
}

// The conversation as canonical messages in JSON, oldest first.
class Conversation {
 public:
  void AddUser(const std::string& text) {
    std::string content = pending_results_;
    if (!content.empty()) content += ',';
    content += R"({"type":"text","text":)" + Quoted(text) + "}";
    pending_results_.clear();
    messages_.push_back(R"({"role":"user","content":[)" + content + "]}");
  }

  void AddAssistant(const Answer& a) {
    std::string content;
    for (const auto& b : a.blocks) {
      if (!content.empty()) content += ',';
      if (b.type == "text") {
        content += R"({"type":"text","text":)" + Quoted(b.text) + "}";
      } else if (b.type == "thinking") {
        content +=
            R"({"type":"thinking","thinking":)" + Quoted(b.text) + R"(,"signature":)" + Quoted(b.signature) + "}";
      } else {
        std::string input = b.text.empty() ? "{}" : b.text;
        if (!json::Document::Parse(input)) input = "{}";
        content += R"({"type":"tool_use","id":)" + Quoted(b.id) + R"(,"name":)" + Quoted(b.name) + R"(,"input":)" +
                   input + "}";
        // This host runs no tools: the next turn tells the model so.
        if (!pending_results_.empty()) pending_results_ += ',';
        pending_results_ +=
            R"({"type":"tool_result","tool_use_id":)" + Quoted(b.id) +
            R"(,"content":[{"type":"text","text":"tools are not available in orvane-kimi-chat"}],"is_error":true})";
      }
    }
    messages_.push_back(R"({"role":"assistant","content":[)" + content + "]}");
  }

  void DropLast() {
    if (!messages_.empty()) messages_.pop_back();
  }

  std::string Request(const std::string& model) const {
    std::string msgs;
    for (const auto& m : messages_) {
      if (!msgs.empty()) msgs += ',';
      msgs += m;
    }
    return R"({"model":)" + Quoted(model) + R"(,"messages":[)" + msgs + R"(],"max_tokens":0})";
  }

 private:
  static std::string Quoted(const std::string& s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }
  std::vector<std::string> messages_;
  std::string pending_results_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string plugin, model = "kimi-for-coding", prompt;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
    } else if (a == "--check") {
      check = true;
    } else if (a == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "orvane-kimi-chat: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      if (!prompt.empty()) prompt += ' ';
      prompt += a;
    }
  }
  if (check) {
    if (!prompt.empty()) {
      std::fprintf(stderr, "orvane-kimi-chat: --check takes no prompt\n%s", kUsage);
      return 2;
    }
    return chat::RunCheck({plugin, model, static_cast<bool>(isatty(1))});
  }
  if (plugin.empty()) plugin = DefaultPluginPath(argv[0]);

  Style style{static_cast<bool>(isatty(1))};
  Session s(style);
  if (Error e = s.Start(plugin)) {
    std::fprintf(stderr, "orvane-kimi-chat: %s\n", e.Message().c_str());
    return 1;
  }
  auto init = s.Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"orvane-kimi-chat"}})");
  if (!init) {
    chat::ShowFailure("initialize failed", init.error().Message());
    s.Finish();
    return 1;
  }
  (void)s.Notify("initialized");

  Conversation conv;
  int turn = 0;
  bool interactive = prompt.empty();
  int rc = 0;
  for (;;) {
    std::string text = prompt;
    if (interactive) {
      std::printf("%syou>%s ", style.bold(), style.reset());
      std::fflush(stdout);
      if (!std::getline(std::cin, text) || text.empty() || text == "/quit") break;
    }
    conv.AddUser(text);
    std::string params = R"({"stream_id":"chat-)" + std::to_string(++turn) + R"(","model":)";
    json::AppendQuoted(params, model);
    params += R"(,"request":)" + conv.Request(model) + "}";
    Answer answer;
    auto r = s.Call("orvane/provider/stream", params, &answer);
    if (!r) {
      chat::ShowFailure("stream failed", r.error().Message(), style.red(), style.reset());
      conv.DropLast();
      rc = 1;
    } else {
      conv.AddAssistant(answer);
      rc = answer.failed ? 1 : 0;
    }
    if (!interactive) break;
  }
  (void)s.Call("shutdown", "");
  s.Finish();
  return rc;
}
