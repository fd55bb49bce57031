// orvane-kimi-chat: a small host that starts the provider plugin, completes the
// handshake and streams turns to the terminal, keeping the conversation across turns.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/canonical/turn.h"
#include "sdk/mcp/frame.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"

extern char** environ;

namespace {

using namespace orvane;

constexpr char kUsage[] =
    "usage: orvane-kimi-chat [--plugin PATH] [--model MODEL] [PROMPT...]\n"
    "\n"
    "Starts the provider plugin, sends PROMPT as one turn and prints the answer as it\n"
    "streams. Without a prompt, reads turns from standard input (an empty line or\n"
    "end of input quits) and keeps the conversation across turns.\n"
    "\n"
    "  --plugin PATH  the plugin executable (default: the installed one under\n"
    "                 $ORVANE_PROFILE_ROOT or ~/.orvane, else the one beside this program)\n"
    "  --model MODEL  the model to ask for (default: kimi-for-coding)\n";

struct Style {
  bool tty = false;
  const char* dim() const { return tty ? "\033[2m" : ""; }
  const char* bold() const { return tty ? "\033[1m" : ""; }
  const char* red() const { return tty ? "\033[31m" : ""; }
  const char* reset() const { return tty ? "\033[0m" : ""; }
};

std::string DefaultPluginPath(const char* argv0) {
  namespace fs = std::filesystem;
  std::string root;
  if (const char* r = std::getenv("ORVANE_PROFILE_ROOT"); r && *r) {
    root = r;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    root = (fs::path(h) / ".orvane").string();
  }
  if (!root.empty()) {
    fs::path p = fs::path(root) / "plugins" / "orvane-kimi-provider" / "orvane-kimi-provider-plugin";
    if (fs::exists(p)) return p.string();
  }
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) self = fs::path(argv0);
  for (fs::path cand : {self.parent_path() / "orvane-kimi-provider-plugin",
                        self.parent_path().parent_path() / "lib" / "orvane-kimi-provider" /
                            "orvane-kimi-provider-plugin",
                        self.parent_path().parent_path() / "kimi-provider" / "cmd" /
                            "orvane-kimi-provider-plugin" / "orvane-kimi-provider-plugin"}) {
    if (fs::exists(cand)) return cand.string();
  }
  return "orvane-kimi-provider-plugin";
}

// One assistant answer as it streams: what the terminal shows and what the
// conversation keeps for the next turn.
struct Answer {
  struct Block {
    std::string type;  // text, thinking, tool_use
    std::string text;  // text, thinking, or the tool input's JSON text
    std::string signature;
    std::string id, name;
  };
  std::vector<Block> blocks;
  bool failed = false;
};

struct ChunkParams {
  std::string StreamID;
  canonical::TurnEvent Event;
};
constexpr auto JsonFields(json::Type<ChunkParams>) {
  return std::tuple{json::Field("stream_id", &ChunkParams::StreamID),
                    json::Field("event", &ChunkParams::Event)};
}

struct LogParams {
  std::string Level, Msg;
  json::Any Attrs;
};
constexpr auto JsonFields(json::Type<LogParams>) {
  return std::tuple{json::Field("level", &LogParams::Level), json::Field("msg", &LogParams::Msg),
                    json::Field("attrs", &LogParams::Attrs)};
}

class Session {
 public:
  explicit Session(Style style) : style_(style) {}

  Error Start(const std::string& plugin) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* args[] = {const_cast<char*>(plugin.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, plugin.c_str(), &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return Errorf("cannot start {}: {}", plugin, std::strerror(rc));
    }
    to_plugin_ = in[1];
    from_plugin_ = out[0];
    reader_ = std::thread([this] { ReadLoop(); });
    return {};
  }

  // Sends a request and waits for its answer; the error is the answer's error text.
  Result<std::string> Call(const std::string& method, const std::string& params,
                           Answer* answer = nullptr) {
    std::int64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      answer_ = answer;
    }
    mcp::Frame f;
    f.ID = json::Raw(std::to_string(id));
    f.Method = method;
    if (!params.empty()) f.Params = json::Raw(params);
    if (Error e = Send(std::move(f))) return Fail(e);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return responses_.count(id) || eof_; });
    answer_ = nullptr;
    auto it = responses_.find(id);
    if (it == responses_.end()) return Fail(Error("the plugin ended without answering"));
    mcp::Frame r = std::move(it->second);
    responses_.erase(it);
    if (r.Error) return Fail(Error(r.Error->Message));
    return std::string(r.Result.view());
  }

  Error Notify(const std::string& method) {
    mcp::Frame f;
    f.Method = method;
    return Send(std::move(f));
  }

  // Closes the plugin's input and waits for it to end; returns its exit status.
  int Finish() {
    if (to_plugin_ >= 0) ::close(to_plugin_);
    to_plugin_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    if (from_plugin_ >= 0) ::close(from_plugin_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  Error Send(mcp::Frame f) {
    FdWriter w(to_plugin_);
    return mcp::WriteFrame(w, std::move(f));
  }

  void ReadLoop() {
    FdReader fd(from_plugin_);
    BufReader br(fd, 1 << 16);
    for (;;) {
      auto f = mcp::ReadFrame(br);
      if (!f) {
        if (!Is(f.error(), ErrorKind::kEOF))
          std::fprintf(stderr, "orvane-kimi-chat: reading from the plugin: %s\n", f.error().Message().c_str());
        break;
      }
      if (f->IsResponse()) {
        std::int64_t id = 0;
        json::Decode(f->ID.view(), id).ok();
        std::lock_guard lock(mu_);
        responses_.emplace(id, std::move(*f));
        cv_.notify_all();
      } else if (f->Method == "orvane/provider/stream/chunk") {
        ChunkParams p;
        if (json::Decode(f->Params.view(), p)) continue;
        std::lock_guard lock(mu_);
        Render(p.Event);
      } else if (f->Method == "orvane/host/log") {
        LogParams p;
        if (json::Decode(f->Params.view(), p)) continue;
        std::string attrs = json::Marshal(p.Attrs).value_or("");
        std::fprintf(stderr, "%s[plugin %s] %s %s%s\n", style_.dim(), p.Level.c_str(), p.Msg.c_str(),
                     attrs.c_str(), style_.reset());
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  void Render(const canonical::TurnEvent& ev) {
    Answer* a = answer_;
    auto block = [&](const std::string& type) -> Answer::Block* {
      if (!a) return nullptr;
      if (a->blocks.empty() || a->blocks.back().type != type || type == "tool_use") {
        a->blocks.push_back({type, "", "", "", ""});
      }
      return &a->blocks.back();
    };
    const std::string& t = ev.Type;
    if (t == "text_delta") {
      if (in_thinking_) EndThinking();
      std::fputs(ev.Text.c_str(), stdout);
      if (auto* b = block("text")) b->text += ev.Text;
    } else if (t == "thinking_delta") {
      if (!in_thinking_) {
        std::printf("%s[thinking] ", style_.dim());
        in_thinking_ = true;
        block("thinking");
      }
      std::fputs(ev.Thinking.c_str(), stdout);
      if (a && !a->blocks.empty()) a->blocks.back().text += ev.Thinking;
    } else if (t == "thinking_end") {
      if (a && !a->blocks.empty() && a->blocks.back().type == "thinking")
        a->blocks.back().signature = ev.Signature;
      EndThinking();
    } else if (t == "tool_call_start") {
      if (in_thinking_) EndThinking();
      std::printf("\n%s[tool call] %s (%s)%s ", style_.bold(), ev.ToolName.c_str(), ev.ToolCallID.c_str(),
                  style_.reset());
      if (auto* b = block("tool_use")) {
        b->id = ev.ToolCallID;
        b->name = ev.ToolName;
      }
    } else if (t == "tool_call_delta") {
      std::fputs(ev.PartialJSON.c_str(), stdout);
      if (a && !a->blocks.empty() && a->blocks.back().type == "tool_use") a->blocks.back().text += ev.PartialJSON;
    } else if (t == "tool_call_end") {
      std::printf("\n");
    } else if (t == "message_end") {
      if (in_thinking_) EndThinking();
      std::string usage;
      if (ev.Usage) {
        usage = fmt::format("tokens in {}, out {}", ev.Usage->InputTokens, ev.Usage->OutputTokens);
        if (ev.Usage->CacheReadTokens) usage += fmt::format(", cache read {}", ev.Usage->CacheReadTokens);
        if (ev.Usage->CacheWriteTokens) usage += fmt::format(", cache write {}", ev.Usage->CacheWriteTokens);
      }
      std::printf("\n%s[done] stop: %s · %s%s\n", style_.dim(),
                  ev.StopReason.empty() ? "(none)" : ev.StopReason.c_str(), usage.c_str(), style_.reset());
    } else if (t == "error") {
      if (in_thinking_) EndThinking();
      std::fflush(stdout);
      std::fprintf(stderr, "\n%s[error] %s: %s%s\n", style_.red(), ev.Error ? ev.Error->Code.c_str() : "",
                   ev.Error ? ev.Error->Message.c_str() : "", style_.reset());
      if (a) a->failed = true;
    }
    std::fflush(stdout);
  }

  void EndThinking() {
    std::printf("%s\n", style_.reset());
    in_thinking_ = false;
  }

  Style style_;
  pid_t pid_ = -1;
  int to_plugin_ = -1;
  int from_plugin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, mcp::Frame> responses_;
  std::int64_t next_id_ = 1;
  Answer* answer_ = nullptr;
  bool eof_ = false;
  bool in_thinking_ = false;
};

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
        content += R"({"type":"thinking","thinking":)" + Quoted(b.text) + R"(,"signature":)" +
                   Quoted(b.signature) + "}";
      } else {
        std::string input = b.text.empty() ? "{}" : b.text;
        if (!json::Document::Parse(input)) input = "{}";
        content += R"({"type":"tool_use","id":)" + Quoted(b.id) + R"(,"name":)" + Quoted(b.name) +
                   R"(,"input":)" + input + "}";
        // This host runs no tools: the next turn tells the model so.
        if (!pending_results_.empty()) pending_results_ += ',';
        pending_results_ += R"({"type":"tool_result","tool_use_id":)" + Quoted(b.id) +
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--plugin" && i + 1 < argc) {
      plugin = argv[++i];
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
  if (plugin.empty()) plugin = DefaultPluginPath(argv[0]);

  Style style{static_cast<bool>(isatty(1))};
  Session s(style);
  if (Error e = s.Start(plugin)) {
    std::fprintf(stderr, "orvane-kimi-chat: %s\n", e.Message().c_str());
    return 1;
  }
  auto init = s.Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"orvane-kimi-chat"}})");
  if (!init) {
    std::fprintf(stderr, "orvane-kimi-chat: initialize failed: %s\n", init.error().Message().c_str());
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
      std::fprintf(stderr, "%sorvane-kimi-chat: stream failed: %s%s\n", style.red(), r.error().Message().c_str(),
                   style.reset());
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
