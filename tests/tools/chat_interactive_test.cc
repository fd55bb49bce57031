// orvane-kimi-chat as people use it: in a real terminal (a pty from the test), with
// piped input and on the command line, the real chat and plugin binaries against
// the fake service on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "testing/fake_service.h"
#include "testing/plugin_process.h"
#include "testing/profile_fixture.h"
#include "tools/visible_stream.h"

namespace orvane::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The argument goes in as it stands, so it must already be a JSON string literal with its own
// quotes and escapes: "OK" with its quotes yields "text":"OK", while bare OK would make the event
// invalid JSON.
std::string Delta(const std::string& json_text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json_text + "}}";
}

// An answer whose text is the given deltas (JSON string literals).
std::vector<std::string> Answer(const std::vector<std::string>& deltas) {
  // The order is the stream's protocol: message start, block start, the deltas, block stop,
  // message delta, message stop. The first delta is therefore at index 2, and the tests that stall
  // an answer rely on that when they send just events 0 to 2.
  std::vector<std::string> events = {
      R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"kimi-for-coding","usage":{"input_tokens":5}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};
  for (const auto& d : deltas) events.push_back(Delta(d));
  events.push_back(R"({"type":"content_block_stop","index":0})");
  events.push_back(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":5,"output_tokens":2}})");
  events.push_back(R"({"type":"message_stop"})");
  return events;
}

// The program on the slave side of a pty, as in a terminal window. The test keeps
// the slave open too, so it can read the terminal's settings after the end.
class Terminal {
 public:
  ~Terminal() {
    // Wait sets pid_ to -1 once it has reaped the program, so this kills and reaps only a program
    // that is still running, for instance after a failed assertion, and never a process id that
    // may have been reused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  void Start(const std::vector<std::string>& argv, const Env& env) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 200;
    // A failed ASSERT only returns from Start, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // Taken before the fork, while the program cannot yet have changed anything; SettingsRestored
    // compares against this copy.
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child needs setsid first, because only a session leader without a controlling terminal
    // can take one with TIOCSCTTY. With the pty as its controlling terminal, a typed \x03 can
    // become SIGINT and a hangup can reach the program. The slave then becomes stdin, stdout and
    // stderr.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      // A nullopt value removes a variable inherited from the test's own environment, which is not
      // the same as setting it to something. TERM is set after the loop and so wins over an entry
      // in env.
      for (const auto& [k, v] : env) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      ::setenv("TERM", "xterm", 1);
      // execv wants a null-terminated array of pointers. They borrow the strings in argv, which
      // stay alive until the exec replaces the process. The first entry is used as a path, without
      // a PATH search, and a failed exec shows up as status 127.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  // Bytes written to the master arrive as keystrokes, so Enter is \r and not \n. A short write
  // counts as a failure instead of being continued.
  void Type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Reads until `needle` shows up after what an earlier WaitFor matched.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = 30s) {
    // One deadline covers the whole wait, so output that keeps trickling in without the needle
    // cannot extend it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The search starts at seen_, so a second WaitFor("you>") needs a second prompt and is not
      // satisfied by the first. Since out_ keeps everything, a needle split over two reads is
      // still found. On failure seen_ stays where it was.
      if (auto p = out_.find(needle, seen_); p != std::string::npos) {
        seen_ = p + needle.size();
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Waits for the program to end (reading all it writes meanwhile); its exit
  // status, or 128 + the signal.
  int Wait(std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // Reading has to go on during the wait: a pty buffers only so much, and a program blocked on
      // a full one would never reach its exit.
      ReadSome(20);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Collects what the program wrote just before it ended. The test's own open slave keeps
        // the master from reporting a hangup, so the loop ends when 20 ms pass without output.
        while (ReadSome(20)) {
        }
        // A normal exit gives its own code; death by SIGTERM (15) gives 128 + 15 = 143. A program
        // that itself exits with 143 looks the same here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // Timed out: pid_ is still set, so the destructor kills the program.
    return -1;
  }

  // Call this only between Start and a successful Wait. Afterwards pid_ is -1, and kill(-1)
  // addresses every process the caller may signal.
  void Signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }

  const std::string& Output() const { return out_; }
  // The terminal's settings now against those it had before the program started.
  bool SettingsRestored() const {
    // Settings belong to the terminal and not to a descriptor, so the test's slave_ sees what the
    // program changed, even after it has exited. The local, input and output flags are compared;
    // control flags and control characters are not.
    termios now{};
    if (tcgetattr(slave_, &now) != 0) return false;
    return now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag;
  }

 private:
  // One poll and at most one read. False means timeout, error or end of output alike, and WaitFor
  // gives up on any of them.
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  termios before_{};
  std::string out_;
  // Offset in out_ just past the last match of WaitFor.
  std::size_t seen_ = 0;
};

// Sets up a profile with the real plugin linked in and a config that points at the fake service.
// Tests then run the chat either in a Terminal or, through RunPiped, with pipes in place of a
// terminal.
class ChatInteractive : public ProfileFixture {
 public:
  ChatInteractive() : ProfileFixture("chat-interactive", kimi::kPluginName) {}

  void SetUp() override {
    ProfileFixture::SetUp();
    fs::create_symlink(ORVANE_PLUGIN_BINARY, PluginDir() / "orvane-kimi-provider-plugin");
    fs::copy_file(ORVANE_MANIFEST, PluginDir() / "manifest.json");
    // The result tests true on an error, hence ASSERT_FALSE. The service has to be up before the
    // config is written, because the config takes its base URL.
    ASSERT_FALSE(service_.StartHttp());
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its mode is narrowed to 0600.
    std::ofstream(ConfigFile(), std::ios::binary)
        << R"({"api_key":"sk-interactive-4711","base_url":")" << service_.BaseURL() << "\"}";
    fs::permissions(ConfigFile(), fs::perms::owner_read | fs::perms::owner_write);
  }

  Env ChatEnv() const { return PluginProcess::ProfileEnv(profile_.string(), certs_->ca_cert.string()); }

  struct Piped {
    // Stays -1 if the program could not be started or gave no exit status, which matches none of
    // the statuses the tests expect.
    int status = -1;
    std::string out, err;
  };
  Piped RunPiped(const std::vector<std::string>& args, std::string_view input, Env more = {}) {
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = ORVANE_CHAT_BINARY;
    o.args = args;
    o.env = ChatEnv();
    for (auto& kv : more) o.env.push_back(std::move(kv));
    Piped r;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and the caller gets the default result.
    if (Error e = p.Start(o)) {
      ADD_FAILURE() << e.Message();
      return r;
    }
    if (!input.empty()) {
      EXPECT_FALSE(p.Write(input));
    }
    // Gives the program its end of input; one that reads stdin to the end would otherwise wait
    // forever.
    p.CloseStdin();
    r.status = p.Wait(60s).value_or(-1);
    r.out = p.StdoutBytes();
    r.err = p.Stderr();
    return r;
  }
};

TEST_F(ChatInteractive, PasteAndContinuedLinesAreOneTurnEachAndCtrlDEndsCleanly) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"}))));
  Terminal t;
  ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY}, ChatEnv()));
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  // Bracketed paste is on, then a three-line paste (newlines as the terminal sends
  // them, CR) and Enter.
  EXPECT_NE(t.Output().find("\033[?2004h"), std::string::npos);
  // The CRs between the paste markers must be taken as text and not as Enter. The continuation
  // prompt shows that the lines are held, and only the \r typed afterwards sends them.
  t.Type("\033[200~line one\rline two\rline three\033[201~");
  ASSERT_TRUE(t.WaitFor("...>")) << t.Output();
  t.Type("\r");
  ASSERT_TRUE(t.WaitFor("[done]")) << t.Output();
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  // A blank line neither ends the session nor makes a turn.
  t.Type("\r");
  // This matches a fresh prompt after the blank line; the count of two requests below shows that
  // no turn was made.
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  // The literal sends a backslash and then Enter. The backslash continues the prompt and is itself
  // dropped: the request holds "first half ", a newline and "second half".
  t.Type("first half \\\r");
  ASSERT_TRUE(t.WaitFor("...>")) << t.Output();
  t.Type("second half\r");
  ASSERT_TRUE(t.WaitFor("[done]")) << t.Output();
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0) << t.Output();

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In a raw string \n is a backslash and an n, which is how a newline is escaped inside the JSON
  // body.
  EXPECT_NE(reqs[0].body.find(R"({"text":"line one\nline two\nline three","type":"text"})"), std::string::npos)
      << reqs[0].body;
  // Searches again from just past the first user role, so any second user message, such as one per
  // pasted line, fails the test.
  EXPECT_EQ(reqs[0].body.find(R"("role":"user")", reqs[0].body.find(R"("role":"user")") + 1), std::string::npos)
      << "one user message: " << reqs[0].body;
  EXPECT_NE(reqs[1].body.find(R"({"text":"first half \nsecond half","type":"text"})"), std::string::npos)
      << reqs[1].body;
  // The second request must carry the first turn too, since the conversation is sent again with
  // each prompt.
  EXPECT_NE(reqs[1].body.find(R"({"text":"line one\nline two\nline three","type":"text"})"), std::string::npos)
      << reqs[1].body;

  // The terminal as it was: bracketed paste off, attributes reset, settings back.
  EXPECT_NE(t.Output().rfind("\033[?2004l"), std::string::npos);
  EXPECT_TRUE(t.SettingsRestored());
  // The history, for the owner only.
  const fs::path history = profile_ / "orvane-kimi-chat_history";
  ASSERT_TRUE(fs::exists(history));
  // Masking with perms::all leaves the nine rwx bits, so the comparison is with exactly 0600.
  EXPECT_EQ(fs::status(history).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(history);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("second"), std::string::npos) << saved;
}

TEST_F(ChatInteractive, CtrlCStopsTheTurnOrClearsTheLineAndTheConversationGoesOn) {
  // Counts requests as they arrive: 1 is "first", 2 is "second" and 3 is "third".
  std::atomic<int> n{0};
  service_.SetHandler([&](const RecordedRequest&) -> std::optional<ScriptedResponse> {
    // The second turn shows some text and then hangs, as a slow answer does.
    if (++n == 2) {
      const auto events = Answer({R"("partial ")"});
      // Message start, block start and one delta, with no stop events, so the turn stays open
      // until Ctrl-C ends it.
      return ScriptedResponse::SseThenStall(SsePieces({events[0], events[1], events[2]}));
    }
    return ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"})));
  });
  Terminal t;
  ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY}, ChatEnv()));
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("first\r");
  ASSERT_TRUE(t.WaitFor("[done]")) << t.Output();
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("second\r");
  // Waiting for the partial text makes sure Ctrl-C lands in the middle of the answer and not
  // before it.
  ASSERT_TRUE(t.WaitFor("partial")) << t.Output();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("turn stopped")) << t.Output();
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  // At the prompt, Ctrl-C drops what was typed.
  t.Type("never sent");
  // The echo shows that the line editor has the text; only then does Ctrl-C test clearing it.
  ASSERT_TRUE(t.WaitFor("never sent")) << t.Output();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("third\r");
  ASSERT_TRUE(t.WaitFor("[done]")) << t.Output();
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("/exit\r");
  EXPECT_EQ(t.Wait(), 0) << t.Output();

  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string& last = reqs[2].body;
  // The adjacent literals join into one string, so "third" must follow the first turn directly.
  // That rules out both the stopped prompt and its partial answer in the conversation.
  EXPECT_NE(last.find(R"({"role":"user","content":[{"text":"first","type":"text"}]},)"
                      R"({"role":"assistant","content":[{"text":"OK","type":"text"}]},)"
                      R"({"role":"user","content":[{"text":"third","type":"text"}]})"),
            std::string::npos)
      << last;
  EXPECT_EQ(last.find("second"), std::string::npos) << last;
  EXPECT_EQ(last.find("never sent"), std::string::npos) << last;
  EXPECT_TRUE(t.SettingsRestored());
}

TEST_F(ChatInteractive, HistoryIsKeptAcrossSessions) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"}))));
  // Each pass is a new process on the same profile, so only what was saved there can link them.
  // The second pass types the up arrow and Enter, with no text of its own.
  for (const char* keys : {"remember me\r", "\033[A\r"}) {
    SCOPED_TRACE(keys);
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY}, ChatEnv()));
    ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
    t.Type(keys);
    ASSERT_TRUE(t.WaitFor("[done]")) << t.Output();
    ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
    t.Type("\x04");
    EXPECT_EQ(t.Wait(), 0) << t.Output();
  }
  // The second session's up arrow brought back the first session's prompt.
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find(R"({"text":"remember me","type":"text"})"), std::string::npos) << reqs[1].body;
}

TEST_F(ChatInteractive, CtrlCStopsAOnePromptTurnWith130) {
  const auto events = Answer({R"("partial ")"});
  service_.SetDefault(ScriptedResponse::SseThenStall(SsePieces({events[0], events[1], events[2]})));
  Terminal t;
  ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY, "hello"}, ChatEnv()));
  ASSERT_TRUE(t.WaitFor("partial")) << t.Output();
  t.Type("\x03");
  // 130 is 128 + 2, SIGINT. Wait returns it both for an exit with code 130 and for death by the
  // signal, so either satisfies this.
  EXPECT_EQ(t.Wait(), 130) << t.Output();
  EXPECT_NE(t.Output().find("turn stopped"), std::string::npos) << t.Output();
  EXPECT_TRUE(t.SettingsRestored());
}

TEST_F(ChatInteractive, TerminalIsRestoredWhenEndedBySignal) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"}))));
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY}, ChatEnv()));
    ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
    t.Type("half typed");
    // Once the echo is there the line editor is active, so the settings check that follows does
    // not race with the program's start.
    ASSERT_TRUE(t.WaitFor("half typed")) << t.Output();
    // The prompt has the terminal in its raw mode now.
    EXPECT_FALSE(t.SettingsRestored());
    // The chat is the session leader of its pty: signal it by its process group.
    ASSERT_NO_FATAL_FAILURE(t.Signal(sig));
    // 143 for SIGTERM (15) and 129 for SIGHUP (1).
    EXPECT_EQ(t.Wait(), 128 + sig) << t.Output();
    EXPECT_TRUE(t.SettingsRestored());
    EXPECT_NE(t.Output().rfind("\033[0m\033[?2004l"), std::string::npos);
  }
}

TEST_F(ChatInteractive, PipedInputIsOnePromptAndShowsNoEscapes) {
  // Model text that would colour the terminal.
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("\u001b[31mred \u00e9")", R"(" done")"}))));
  Piped r = RunPiped({}, "line one\nline two\n\nThanks\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The blank line in the middle is kept and only the final newline goes. Four input lines make
  // one request, where a terminal would have sent a prompt at each Enter.
  EXPECT_NE(reqs[0].body.find(R"({"text":"line one\nline two\n\nThanks","type":"text"})"), std::string::npos)
      << reqs[0].body;
  // The escape character from the model comes out as the two visible characters \e, while é passes
  // through unchanged, and the two deltas join without a break.
  EXPECT_NE(r.out.find("\\e[31mred é done"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
}

TEST_F(ChatInteractive, ColourOnlyOnATerminalAndNeverWithNoColor) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"}))));
  struct Case {
    const char* no_color;
    bool want_escapes;
  } cases[] = {{nullptr, true}, {"1", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    Env env = ChatEnv();
    // The nullopt case actively unsets NO_COLOR, so a value in the environment of the test run
    // cannot change the result.
    env.emplace_back("NO_COLOR", c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt);
    Terminal t;
    ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY, "hello"}, env));
    EXPECT_EQ(t.Wait(), 0) << t.Output();
    EXPECT_NE(t.Output().find("[done]"), std::string::npos) << t.Output();
    EXPECT_EQ(t.Output().find('\033') != std::string::npos, c.want_escapes) << t.Output();
  }
}

TEST_F(ChatInteractive, AnAnswerIsKeptForTheConversationUpToItsBound) {
  // 9 MiB of text in 1 KiB deltas: shown whole, kept up to 8 MiB.
  const std::string kib(1024, 'x');
  // 9 * 1024 = 9216 deltas of 1024 bytes each are 9,437,184 bytes, 1 MiB over what is kept.
  std::vector<std::string> deltas(9 * 1024, "\"" + kib + "\"");
  std::atomic<int> n{0};
  service_.SetHandler([&](const RecordedRequest&) -> std::optional<ScriptedResponse> {
    if (++n == 1) return ScriptedResponse::Sse(SsePieces(Answer(deltas)));
    return ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"})));
  });
  Terminal t;
  ASSERT_NO_FATAL_FAILURE(t.Start({ORVANE_CHAT_BINARY}, ChatEnv()));
  ASSERT_TRUE(t.WaitFor("you>")) << t.Output();
  t.Type("long\r");
  ASSERT_TRUE(t.WaitFor("[done]", 120s));
  ASSERT_TRUE(t.WaitFor("you>"));
  t.Type("next\r");
  ASSERT_TRUE(t.WaitFor("[done]"));
  ASSERT_TRUE(t.WaitFor("you>"));
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0);

  std::size_t shown = 0;
  // Steps by a whole KiB after each match, so matches do not overlap and an unbroken run of 9 MiB
  // counts as 9216. Text lost or interrupted on the way would lower the count.
  for (std::size_t p = 0; (p = t.Output().find(kib, p)) != std::string::npos; p += kib.size()) ++shown;
  EXPECT_EQ(shown, deltas.size());
  const std::string notice = "the rest is shown but not kept for the conversation";
  const auto first = t.Output().find(notice);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(t.Output().find(notice, first + 1), std::string::npos) << "said once";
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::size_t from = reqs[1].body.find(kib);
  ASSERT_NE(from, std::string::npos);
  // The kept answer is one run of x in the JSON body, so its length is the distance to the first
  // other character. It must be exactly 8 << 20 = 8,388,608 bytes.
  const std::size_t kept = reqs[1].body.find_first_not_of('x', from) - from;
  EXPECT_EQ(kept, std::size_t{8} << 20);
}

TEST(VisibleStream, HoldsBackACharacterCutBetweenPiecesAndShowsEscapes) {
  struct Case {
    // Each entry is one Take call, so the cuts fall inside characters: \xc3 and \xa9 together are
    // é. In the last case x cannot continue \xc3, so the lone byte is shown as \xc3 and the x
    // follows.
    std::vector<std::string> pieces;
    std::string want;  // all Take()s then Flush()
  } cases[] = {
      {{"caf\xc3", "\xa9!"}, "caf\xc3\xa9!"},
      {{"\xe2", "\x82", "\xac"}, "\xe2\x82\xac"},
      {{"\xf0\x9f", "\x98\x80 ok"}, "\xf0\x9f\x98\x80 ok"},
      {{"a\033[2Jb\n\tc"}, "a\\e[2Jb\n\tc"},
      // Cut and never finished: shown as the bytes they are at the end.
      {{"end \xc3"}, "end \\xc3"},
      {{"\xc3", "x"}, "\\xc3x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    chat::VisibleStream v;
    std::string got;
    for (const auto& p : c.pieces) got += v.Take(p);
    // Without Flush a character cut at the very end would stay held back and go missing from the
    // result.
    got += v.Flush();
    EXPECT_EQ(got, c.want);
  }
}

TEST(ChatCommandLine, OptionsAreCheckedAndEveryToolHasAVersion) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;  // expected to be found
  } cases[] = {
      {{ORVANE_CHAT_BINARY, "-x"}, 2, "", "orvane-kimi-chat: unknown option -x\nusage: orvane-kimi-chat"},
      {{ORVANE_CHAT_BINARY, "--nope"}, 2, "", "orvane-kimi-chat: unknown option --nope\nusage:"},
      {{ORVANE_CHAT_BINARY, "--model"}, 2, "", "orvane-kimi-chat: option --model needs a value\nusage:"},
      {{ORVANE_CHAT_BINARY, "--check", "hi"}, 2, "", "orvane-kimi-chat: --check takes no prompt\n"},
      {{ORVANE_CHAT_BINARY, "--help"}, 0, "--version", ""},
      {{ORVANE_CHAT_BINARY, "--version"}, 0, "orvane-kimi-chat 0.1.0\n", ""},
      {{FAKE_SERVICE_BIN, "--version"}, 0, "orvane-fake-messages-service 0.1.0\n", ""},
      {{FAKE_SERVICE_BIN, "--help"}, 0, "--version", ""},
      {{ORVANE_LINK_SCRIPT, "--version"}, 0, "orvane-kimi-provider-link 0.1.0\n", ""},
      {{ORVANE_LINK_SCRIPT, "--help"}, 0, "--version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    PluginProcess p;
    PluginProcess::Options o;
    o.binary = c.argv[0];
    // The binary is given separately in o.binary, so the arguments start at the second element.
    o.args.assign(c.argv.begin() + 1, c.argv.end());
    ASSERT_FALSE(p.Start(o));
    p.CloseStdin();
    EXPECT_EQ(p.Wait(30s).value_or(-1), c.status);
    EXPECT_NE(p.StdoutBytes().find(c.out), std::string::npos) << p.StdoutBytes();
    EXPECT_NE(p.Stderr().find(c.err), std::string::npos) << p.Stderr();
  }
}

TEST_F(ChatInteractive, DoubleDashEndsTheOptions) {
  service_.SetDefault(ScriptedResponse::Sse(SsePieces(Answer({R"("OK")"}))));
  // Without the leading "--" the chat would refuse -x as an unknown option with status 2. After
  // it, all the words are joined with single spaces into one prompt.
  Piped r = RunPiped({"--", "-x", "marks", "the", "spot"}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"({"text":"-x marks the spot","type":"text"})"), std::string::npos) << reqs[0].body;
}

}  // namespace
}  // namespace orvane::testkit
