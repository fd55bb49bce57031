// The chat tool's side of the plugin's pipes: it starts the plugin, sends requests
// and renders (or, quietly, only collects) the chunks of a stream as they come.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/canonical/turn.h"
#include "sdk/mcp/frame.h"
#include "sdk/support/io.h"
#include "sdk/support/json.h"
#include "tools/hints.h"

extern char** environ;

namespace orvane::chat {

struct Style {
  bool tty = false;
  const char* dim() const { return tty ? "\033[2m" : ""; }
  const char* bold() const { return tty ? "\033[1m" : ""; }
  const char* red() const { return tty ? "\033[31m" : ""; }
  const char* reset() const { return tty ? "\033[0m" : ""; }
};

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
  // What a quiet session collects instead of printing: the start of the text (at
  // most kKeptText bytes, however long the answer runs) and the error's start.
  static constexpr std::size_t kKeptText = 4096;
  std::string text;
  std::string stop_reason;
  std::optional<canonical::Usage> usage;
  std::string error;  // of an "error" event: "code: message"
};

struct ChunkParams {
  std::string StreamID;
  canonical::TurnEvent Event;
};
constexpr auto JsonFields(json::Type<ChunkParams>) {
  return std::tuple{json::Field("stream_id", &ChunkParams::StreamID), json::Field("event", &ChunkParams::Event)};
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
  // A quiet session prints nothing: the answer and the plugin's log lines are kept.
  explicit Session(Style style, bool quiet = false) : style_(style), quiet_(quiet) {}

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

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
  // A `timeout` above zero bounds the wait: past it the call fails with
  // "no answer to <method> within <n> s" and a late answer is dropped.
  Result<std::string> Call(const std::string& method, const std::string& params, Answer* answer = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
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
    auto ready = [&] { return responses_.count(id) || eof_; };
    if (timeout > std::chrono::milliseconds::zero()) {
      if (!cv_.wait_for(lock, timeout, ready)) {
        answer_ = nullptr;
        abandoned_.insert(id);
        return Fail(Errorf("no answer to {} within {} s", method,
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      }
    } else {
      cv_.wait(lock, ready);
    }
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

  // Closes the plugin's input and waits at most `limit` for it to end; past that
  // the plugin is killed and nullopt returned. Else its exit status.
  std::optional<int> FinishWithin(std::chrono::milliseconds limit) {
    if (to_plugin_ >= 0) ::close(to_plugin_);
    to_plugin_ = -1;
    bool killed = false;
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(killed ? 1 : 20));
      }
      pid_ = -1;
      if (reader_.joinable()) reader_.join();
      if (from_plugin_ >= 0) ::close(from_plugin_);
      from_plugin_ = -1;
      if (killed) return std::nullopt;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return Finish();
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
        if (abandoned_.erase(id) != 0) continue;  // its caller stopped waiting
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
        if (quiet_) {
          std::lock_guard lock(mu_);
          logs_.push_back(p.Level + " " + p.Msg + " " + attrs);
          continue;
        }
        std::fprintf(stderr, "%s[plugin %s] %s %s%s\n", style_.dim(), p.Level.c_str(), p.Msg.c_str(), attrs.c_str(),
                     style_.reset());
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  void Collect(const canonical::TurnEvent& ev) {
    Answer* a = answer_;
    if (!a) return;
    if (ev.Type == "text_delta") {
      if (a->text.size() < Answer::kKeptText)
        a->text.append(ev.Text, 0, std::min(ev.Text.size(), Answer::kKeptText - a->text.size()));
    } else if (ev.Type == "message_end") {
      a->stop_reason = ev.StopReason;
      a->usage = ev.Usage;
    } else if (ev.Type == "error") {
      a->failed = true;
      a->error = ev.Error ? ev.Error->Code + ": " + ev.Error->Message : "error";
      if (a->error.size() > Answer::kKeptText) a->error.resize(Answer::kKeptText);
    }
  }

  void Render(const canonical::TurnEvent& ev) {
    if (quiet_) return Collect(ev);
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
      if (a && !a->blocks.empty() && a->blocks.back().type == "thinking") a->blocks.back().signature = ev.Signature;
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
      std::fprintf(stderr, "\n%s[error] %s%s\n", style_.red(),
                   ShownEventError(ev.Error ? ev.Error->Code : "", ev.Error ? ev.Error->Message : "").c_str(),
                   style_.reset());
      if (a) a->failed = true;
    }
    std::fflush(stdout);
  }

  void EndThinking() {
    std::printf("%s\n", style_.reset());
    in_thinking_ = false;
  }

  Style style_;
  bool quiet_ = false;
  std::vector<std::string> logs_;
  pid_t pid_ = -1;
  int to_plugin_ = -1;
  int from_plugin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::int64_t, mcp::Frame> responses_;
  std::set<std::int64_t> abandoned_;
  std::int64_t next_id_ = 1;
  Answer* answer_ = nullptr;
  bool eof_ = false;
  bool in_thinking_ = false;
};

}  // namespace orvane::chat
