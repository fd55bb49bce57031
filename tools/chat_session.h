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
#include <cstdlib>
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
#include "sdk/support/sys.h"
#include "tools/hints.h"
#include "tools/terminal_text.h"
#include "tools/visible_stream.h"

// Handed to posix_spawnp so that the plugin inherits this process's environment.
extern char** environ;

namespace orvane::chat {

// Colour, for one output stream: on only where that stream is a terminal and
// NO_COLOR is unset or empty.
struct Style {
  static Style For(int fd) {
    const char* no_color = std::getenv("NO_COLOR");
    return {isatty(fd) == 1 && (no_color == nullptr || *no_color == '\0')};
  }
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
  // What the conversation keeps of one answer's text, thinking and tool input:
  // past it the rest is still shown but not kept (said once on stderr).
  static constexpr std::size_t kKeptAnswer = std::size_t{8} << 20;
  std::size_t kept = 0;
  bool cut = false;
  bool failed = false;
  // What a quiet session collects instead of printing: the start of the text (at
  // most kKeptText bytes, however long the answer runs) and the error's start.
  static constexpr std::size_t kKeptText = 4096;
  // What a quiet session collects instead of printing.
  std::string text;
  std::string stop_reason;
  std::optional<canonical::Usage> usage;
  std::string error;  // of an "error" event: "code: message"
};

struct ChunkParams {
  std::string StreamID;
  canonical::TurnEvent Event;
};
// Maps the members to their names on the wire. It stands in the namespace of ChunkParams so that
// the json code can find it by argument-dependent lookup.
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
  explicit Session(Style style, bool quiet = false) : style_(style), err_style_(style), quiet_(quiet) {}
  // `out` for what goes to standard output, `err` for standard error.
  Session(Style out, Style err) : style_(out), err_style_(err) {}

  // Returns a copy made under the lock, because the reader thread may be appending at the same
  // time.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  Error Start(const std::string& plugin) {
    int in[2], out[2];
    if (sys::PipeCloexec(in) != 0 || sys::PipeCloexec(out) != 0) return Error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Its own process group: a Ctrl-C on the terminal is the chat's to handle, and
    // the plugin starts with no signal blocked whatever this thread blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    char* args[] = {const_cast<char*>(plugin.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, plugin.c_str(), &fa, &attr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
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
    auto ready = [&] { return responses_.count(id) || eof_ || cancelled_; };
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
    if (cancelled_ && !responses_.count(id)) {
      // Whatever the plugin still sends for it is neither shown nor kept.
      muted_ = true;
      abandoned_.insert(id);
      return Fail(Error(kStopped));
    }
    auto it = responses_.find(id);
    if (it == responses_.end()) return Fail(Error("the plugin ended without answering"));
    mcp::Frame r = std::move(it->second);
    responses_.erase(it);
    if (r.Error) return Fail(Error(r.Error->Message));
    return std::string(r.Result.view());
  }

  Error Notify(const std::string& method) {
    // The frame carries no ID, so no response is expected and nothing waits.
    mcp::Frame f;
    f.Method = method;
    return Send(std::move(f));
  }

  // The error of a Call that Cancel ended.
  static constexpr char kStopped[] = "stopped";

  // Ends the Call waiting now (or the next one) with kStopped. Safe from any thread.
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // The protocol cannot stop one stream, so a stopped turn ends the plugin: its
  // input closed, `grace` to end, then killed. Start may follow.
  int Stop(std::chrono::milliseconds grace) {
    if (to_plugin_ >= 0) ::close(to_plugin_);
    to_plugin_ = -1;
    int status = 0;
    if (pid_ > 0) {
      const auto until = std::chrono::steady_clock::now() + grace;
      pid_t done = 0;
      while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (done == 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (from_plugin_ >= 0) ::close(from_plugin_);
    from_plugin_ = -1;
    std::lock_guard lock(mu_);
    responses_.clear();
    abandoned_.clear();
    eof_ = cancelled_ = muted_ = in_thinking_ = false;
    shown_.Clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    // The order matters. Closing stdin tells the plugin to end, the reader keeps draining its
    // output during waitpid so it cannot block on a full pipe, and from_plugin_ is closed only
    // once the reader has stopped using it.
    if (to_plugin_ >= 0) ::close(to_plugin_);
    to_plugin_ = -1;
    int status = 0;
    // Without a started plugin pid_ is -1, which would make waitpid wait for any child.
    if (pid_ > 0) waitpid(pid_, &status, 0);
    if (reader_.joinable()) reader_.join();
    if (from_plugin_ >= 0) ::close(from_plugin_);
    // Follows the shell's convention for signals: a plugin killed by signal 9 gives 137.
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
        bool stopping = false;
        {
          std::lock_guard lock(mu_);
          stopping = muted_;  // killed on purpose: a cut frame is expected
        }
        if (!stopping && !Is(f.error(), ErrorKind::kEOF))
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
        if (!muted_) Render(p.Event);
      } else if (f->Method == "orvane/host/log") {
        LogParams p;
        if (json::Decode(f->Params.view(), p)) continue;
        std::string attrs = json::Marshal(p.Attrs).value_or("");
        if (quiet_) {
          std::lock_guard lock(mu_);
          logs_.push_back(p.Level + " " + p.Msg + " " + attrs);
          continue;
        }
        std::fprintf(stderr, "%s[plugin %s] %s %s%s\n", err_style_.dim(), Visible(p.Level, false).c_str(),
                     Visible(p.Msg, false).c_str(), Visible(attrs, false).c_str(), err_style_.reset());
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

  // Model text on the terminal: its control bytes shown, not obeyed.
  void Show(const std::string& delta) { std::fputs(shown_.Take(delta).c_str(), stdout); }
  void FlushCarry() { std::fputs(shown_.Flush().c_str(), stdout); }

  // Adds `delta` to what the conversation keeps of the answer, up to kKeptAnswer.
  void Keep(Answer* a, std::string& into, const std::string& delta) {
    if (a->cut) return;
    std::size_t room = Answer::kKeptAnswer - a->kept;
    if (delta.size() <= room) {
      into += delta;
      a->kept += delta.size();
      return;
    }
    // Cut on a character's start, so that what is kept stays UTF-8.
    while (room > 0 && (static_cast<unsigned char>(delta[room]) & 0xc0) == 0x80) --room;
    into.append(delta, 0, room);
    a->kept += room;
    a->cut = true;
    std::fflush(stdout);
    std::fprintf(
        stderr,
        "\n%sorvane-kimi-chat: the answer is longer than %zu MiB: the rest is shown but not kept for the conversation%s\n",
        err_style_.dim(), Answer::kKeptAnswer >> 20, err_style_.reset());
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
    if (t != last_delta_) FlushCarry();
    last_delta_ = t;
    if (t == "text_delta") {
      if (in_thinking_) EndThinking();
      Show(ev.Text);
      if (auto* b = block("text")) Keep(a, b->text, ev.Text);
    } else if (t == "thinking_delta") {
      if (!in_thinking_) {
        std::printf("%s[thinking] ", style_.dim());
        in_thinking_ = true;
        block("thinking");
      }
      Show(ev.Thinking);
      if (a && !a->blocks.empty()) Keep(a, a->blocks.back().text, ev.Thinking);
    } else if (t == "thinking_end") {
      if (a && !a->blocks.empty() && a->blocks.back().type == "thinking") a->blocks.back().signature = ev.Signature;
      EndThinking();
    } else if (t == "tool_call_start") {
      if (in_thinking_) EndThinking();
      std::printf("\n%s[tool call] %s (%s)%s ", style_.bold(), Visible(ev.ToolName, false).c_str(),
                  Visible(ev.ToolCallID, false).c_str(), style_.reset());
      if (auto* b = block("tool_use")) {
        b->id = ev.ToolCallID;
        b->name = ev.ToolName;
      }
    } else if (t == "tool_call_delta") {
      Show(ev.PartialJSON);
      if (a && !a->blocks.empty() && a->blocks.back().type == "tool_use")
        Keep(a, a->blocks.back().text, ev.PartialJSON);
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
      std::fprintf(stderr, "\n%s[error] %s%s\n", err_style_.red(),
                   ShownEventError(ev.Error ? ev.Error->Code : "", ev.Error ? ev.Error->Message : "").c_str(),
                   err_style_.reset());
      if (a) a->failed = true;
    }
    std::fflush(stdout);
  }

  void EndThinking() {
    std::printf("%s\n", style_.reset());
    in_thinking_ = false;
  }

  Style style_;      // standard output's
  Style err_style_;  // standard error's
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
  bool cancelled_ = false;
  bool muted_ = false;  // after a stopped Call, until Stop
  bool in_thinking_ = false;
  VisibleStream shown_;
  std::string last_delta_;  // the type of the event shown last
};

}  // namespace orvane::chat
