// orvane-kimi-chat: a small host that starts the provider plugin, completes the
// handshake and streams turns to the terminal, keeping the conversation across turns.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kimi-provider/cmd/orvane-kimi-provider-plugin/identity.h"
#include "sdk/support/json.h"
#include "sdk/support/sys.h"
#include "tools/chat_session.h"
#include "tools/check.h"
#include "tools/hints.h"
#include "tools/line_input.h"
#include "tools/plugins.h"

namespace {

using namespace orvane;
using chat::Answer;
using chat::Session;
using chat::Style;

// Runs a conversation with a provider plugin, from the command line to the exit status. main picks
// the plugin and model, sets up the signal thread, connects a Session, then loops: a prompt goes
// into Conversation, the whole history is sent as one stream request, and the answer is added for
// the next turn. A turn that is stopped or fails takes its user message back out. The signal
// thread shares in_turn, the session pointer and the wake pipe with main, and they decide what
// Ctrl-C does. Signals have to be blocked before the thread and the session start.
constexpr char kUsage[] =
    "usage: orvane-kimi-chat [--plugin-name NAME] [--plugin PATH] [--model MODEL] [--] [PROMPT...]\n"
    "       orvane-kimi-chat --check [--plugin-name NAME] [--plugin PATH] [--model MODEL]\n"
    "       orvane-kimi-chat --help | --version\n"
    "\n"
    "Starts the provider plugin, sends PROMPT as one turn and prints the answer as it\n"
    "streams. Without a prompt and with standard input not a terminal, the whole of\n"
    "standard input is the one prompt. On a terminal it asks for turn after turn and\n"
    "keeps the conversation across them: a line ending in \\ goes on to the next line,\n"
    "a pasted block is taken whole (Enter sends it), the history is kept in\n"
    "<profile root>/orvane-kimi-chat_history; Ctrl-C stops the turn under way (or\n"
    "clears the line), Ctrl-D or /exit (or /quit) ends. Colour only on a terminal and\n"
    "never with NO_COLOR set.\n"
    "\n"
    "  --plugin-name NAME\n"
    "                 the provider plugin to use, by its name: orvane-kimi-provider\n"
    "                 (the default) or orvane-anthropic-provider; it names the folder\n"
    "                 under <profile root>/plugins whose config.json is read\n"
    "  --plugin PATH  the plugin executable (default: the installed one under\n"
    "                 $ORVANE_PROFILE_ROOT or ~/.orvane, else the packaged one in\n"
    "                 ../lib/<name>, else the one beside this program)\n"
    "  --model MODEL  the model to ask for (default: the plugin's first model,\n"
    "                 kimi-for-coding for orvane-kimi-provider)\n"
    "  --check        walk the whole path of a turn (profile, plugin, config, DNS, TCP,\n"
    "                 TLS, one minimal real turn), one line per step, and stop at the\n"
    "                 first failure with what to do about it; exit status 0 when the\n"
    "                 real turn succeeded\n"
    "                 (every wait is bounded: at most 3 minutes in all)\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "  --             the end of the options: what follows is the prompt\n"
    "\n"
    "Exit status: 0 when the last turn succeeded, 1 when it failed or the plugin could\n"
    "not be started, 2 for a wrong command line, 130 when Ctrl-C stopped a one-prompt\n"
    "turn.\n";

// Where the prompts are remembered between sessions: the profile root, beside the
// plugins folder.
std::string HistoryPath() {
  // The first parent_path drops the plugin's own folder and the second the plugins folder, so the
  // plugins share one history file.
  return (std::filesystem::path(compat::PluginDir(chat::CurrentPlugin())).parent_path().parent_path() /
          "orvane-kimi-chat_history")
      .string();
}

// Starts the plugin and completes the handshake; false when it failed, which is
// reported here, after `context` ("" or "restarting the plugin: ").
bool Connect(Session& s, const std::string& plugin, const std::string& context = "") {
  if (Error e = s.Start(plugin)) {
    std::fprintf(stderr, "orvane-kimi-chat: %s%s\n", context.c_str(), e.Message().c_str());
    return false;
  }
  // The session takes no turn before this answer and the "initialized" notice after it; on an
  // error it is finished here, so a caller that gets false has nothing to close.
  auto init = s.Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"orvane-kimi-chat"}})");
  if (!init) {
    chat::ShowFailure(context + "initialize failed", init.error().Message());
    s.Finish();
    return false;
  }
  (void)s.Notify("initialized");
  return true;
}

// Signals are taken by one thread (blocked everywhere else): Ctrl-C stops the turn
// under way or wakes the prompt; SIGTERM and SIGHUP put the terminal back and end
// the program by the same signal; a new window size goes to the prompt.
struct Signals {
  // The same set is blocked in Block and waited for in Run; sigwait needs its signals blocked, or
  // their default action could strike first.
  sigset_t set{};
  // True just while main waits for a stream request: it tells Ctrl-C on a turn from Ctrl-C on the
  // prompt.
  std::atomic<bool> in_turn{false};
  std::atomic<Session*> session{nullptr};
  // Read end, then write end. Both stay -1 when the pipe cannot be made, and Ctrl-C at the prompt
  // then ends the program.
  int wake[2] = {-1, -1};
  bool interactive = false;

  // Acts on the calling thread, and threads created later inherit the mask, so this has to come
  // before any other thread starts.
  void Block() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (sys::PipeCloexec(wake, O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }

  void Run() {
    // The detached thread keeps using this object through the captured pointer, so the object must
    // live as long as the process.
    std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGWINCH) {
          chat::NoteResize();
          continue;
        }
        if (sig == SIGINT) {
          if (in_turn.load()) {
            // The signal is used up here even when no session is set, so during a turn Ctrl-C does
            // not fall through to ending the program.
            if (Session* s = session.load()) s->Cancel();
            continue;
          }
          if (interactive && wake[1] >= 0) {
            (void)!::write(wake[1], "c", 1);
            continue;
          }
        }
        // Reached by SIGTERM, SIGHUP, and a SIGINT outside a turn when there is no prompt to wake.
        chat::RestoreTerminal();
        // The default action is put back and the signal unblocked in this thread before it is
        // raised, so the parent process sees a death by that signal and not a plain exit.
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        // A fallback in case raise returns: SIGTERM, 15, would give status 143.
        std::_Exit(128 + sig);
      }
    }).detach();
  }
};

// The model asked for without --model: the first the configuration names, for a
// plugin whose file may name them, else the plugin's first.
std::string DefaultModel(const compat::VendorSpec& spec) {
  // A configuration that does not load or lists no models falls through silently to the built-in
  // list, which must not be empty.
  if (spec.configurable_models) {
    if (auto cfg = compat::LoadConfig(spec, compat::ConfigPath(spec)); cfg && !cfg->Models.empty())
      return cfg->Models.front();
  }
  return std::string(spec.models.front());
}

// The plugin as the build leaves it, under the build folder `build`: the folder
// whose last part is the executable's name, <vendor>-provider/cmd/<executable>/.
std::filesystem::path BuiltPlugin(const std::filesystem::path& build, const std::filesystem::path& exe) {
  std::error_code ec;
  // With the error code passed in, a build folder that cannot be opened gives an empty loop
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(build, ec)) {
    const std::filesystem::path cand = entry.path() / "cmd" / exe / exe;
    if (std::filesystem::exists(cand, ec)) return cand;
  }
  // This path may not exist either; DefaultPluginPath checks it like its other candidates.
  return build / "cmd" / exe / exe;
}

std::string DefaultPluginPath(const char* argv0) {
  namespace fs = std::filesystem;
  // Where the host looks first, then the packaged and built copies beside this program.
  const compat::VendorSpec& spec = chat::CurrentPlugin();
  const fs::path exe(spec.executable);
  if (fs::path p = fs::path(compat::PluginDir(spec)) / exe; fs::exists(p)) return p.string();
  std::error_code ec;
  fs::path self = sys::ExecutablePath(ec);
  // argv[0] stands in when the system cannot tell the program's path; its folder is then relative
  // if argv[0] is.
  if (ec) self = fs::path(argv0);
  const fs::path dir = self.parent_path();
  // For a program in /opt/x/bin the candidates are the plugin in /opt/x/bin, in /opt/x/lib/<name>,
  // and in a built tree under /opt/x.
  for (const fs::path& cand :
       {dir / exe, dir.parent_path() / "lib" / spec.name / exe, BuiltPlugin(dir.parent_path(), exe)}) {
    if (fs::exists(cand)) return cand.string();
  }
  // With no copy found the bare file name goes on to Connect, which reports it if the start fails.
  return exe.string();
}

// The conversation as canonical messages in JSON, oldest first.
class Conversation {
 public:
  // Results owed to the last answer's tool calls go ahead of the text in the same user message,
  // since the Messages API wants them right after the calls.
  void AddUser(const std::string& text) {
    std::string content = pending_results_;
    if (!content.empty()) content += ',';
    content += R"({"type":"text","text":)" + Quoted(text) + "}";
    pending_results_.clear();
    messages_.push_back(R"({"role":"user","content":[)" + content + "]}");
  }

  // Rebuilds the answer block by block in its original order, with the signature kept beside its
  // thinking text, so the next request repeats what the model said.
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
        // The input is spliced in as raw JSON, so text that does not parse, such as a call cut off
        // midway, would break the whole request; an empty object takes its place.
        if (!json::Document::Parse(input)) input = "{}";
        content += R"({"type":"tool_use","id":)" + Quoted(b.id) + R"(,"name":)" + Quoted(b.name) + R"(,"input":)" +
                   input + "}";
        // This host runs no tools: the next turn tells the model so.
        if (!pending_results_.empty()) pending_results_ += ',';
        // The result carries the id of the call it answers, and waits here until the next AddUser.
        pending_results_ +=
            R"({"type":"tool_result","tool_use_id":)" + Quoted(b.id) +
            R"(,"content":[{"type":"text","text":"tools are not available in orvane-kimi-chat"}],"is_error":true})";
      }
    }
    messages_.push_back(R"({"role":"assistant","content":[)" + content + "]}");
  }

  // Takes back the user message of a turn that brought no answer, so the next one does not follow
  // it with two user messages in a row.
  void DropLast() {
    if (!messages_.empty()) messages_.pop_back();
  }

  // The stored messages are finished JSON objects and are joined as they are; quoting them again
  // would turn them into strings.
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
  // Finished tool_result objects separated by commas, without the enclosing brackets.
  std::string pending_results_;
};

}  // namespace

int main(int argc, char** argv) {
  sys::RecordArgv0(argc > 0 ? argv[0] : nullptr);
  // Writing to a plugin that has died then fails with EPIPE, which can be reported, instead of
  // killing this program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string plugin, model, prompt;
  bool check = false;
  enum { kPlugin = 1, kPluginName, kModel, kCheck, kVersion };
  static const option kOptions[] = {{"plugin", required_argument, nullptr, kPlugin},
                                    {"plugin-name", required_argument, nullptr, kPluginName},
                                    {"model", required_argument, nullptr, kModel},
                                    {"check", no_argument, nullptr, kCheck},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, kVersion},
                                    {nullptr, 0, nullptr, 0}};
  // getopt_long stays quiet, and the leading colon in ":h" makes it return ':' for a missing
  // value, so both messages below are this program's own.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); return 0;
      case kVersion: std::printf("orvane-kimi-chat %s\n", kimi::kPluginVersion); return 0;
      case kPlugin: plugin = optarg; break;
      case kPluginName:
        if (const compat::VendorSpec* spec = chat::FindPlugin(optarg)) {
          chat::SetCurrentPlugin(*spec);
        } else {
          std::fprintf(stderr, "orvane-kimi-chat: no plugin named %s (known: %s)\n%s", optarg,
                       chat::KnownPluginNames().c_str(), kUsage);
          return 2;
        }
        break;
      case kModel: model = optarg; break;
      case kCheck: check = true; break;
      case ':':
        std::fprintf(stderr, "orvane-kimi-chat: option %s needs a value\n%s", argv[optind - 1], kUsage);
        return 2;
      default: {
        // For an unknown short option optopt holds its letter; for an unknown long one it is 0,
        // and the word just passed is shown instead.
        const std::string bad = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        std::fprintf(stderr, "orvane-kimi-chat: unknown option %s\n%s", bad.c_str(), kUsage);
        return 2;
      }
    }
  }
  // Waits until all options are read, because --plugin-name may come after others and changes
  // which plugin's default applies.
  if (model.empty()) model = DefaultModel(chat::CurrentPlugin());
  for (int i = optind; i < argc; ++i) {
    if (!prompt.empty()) prompt += ' ';
    prompt += argv[i];
  }
  const Style out_style = Style::For(STDOUT_FILENO);
  const Style err_style = Style::For(STDERR_FILENO);
  if (check) {
    if (!prompt.empty()) {
      std::fprintf(stderr, "orvane-kimi-chat: --check takes no prompt\n%s", kUsage);
      return 2;
    }
    return chat::RunCheck({plugin, model, out_style.tty});
  }
  if (plugin.empty()) plugin = DefaultPluginPath(argv[0]);

  // Settled before standard input is read: the prompt filled in below must not alter it.
  const bool interactive = prompt.empty() && isatty(STDIN_FILENO) == 1;
  if (prompt.empty() && !interactive) {
    // Piped or redirected: the whole input is the one prompt.
    prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    while (prompt.ends_with('\n') || prompt.ends_with('\r')) prompt.pop_back();
    // Empty input is no turn: the program ends with status 0 before a plugin is started.
    if (prompt.empty()) return 0;
  }

  // Comes before the signal thread, which may call RestoreTerminal as soon as it runs, and before
  // the line editor changes the settings.
  chat::SaveTerminal(STDIN_FILENO);
  static Signals signals;  // its thread outlives main
  signals.interactive = interactive;
  signals.Block();
  signals.Run();

  const Style style = out_style;
  Session s(out_style, err_style);
  signals.session = &s;
  if (!Connect(s, plugin)) return 1;

  // Made after the handshake, so a plugin that does not start leaves the terminal untouched;
  // optional, so that it can be closed before the terminal is restored.
  std::optional<chat::LineInput> input;
  if (interactive) input.emplace(HistoryPath(), signals.wake[0], out_style.tty);
  bool history_warned = false;

  Conversation conv;
  int turn = 0;
  int rc = 0;
  for (;;) {
    std::string text = prompt;
    if (interactive) {
      chat::LineInput::Prompt p = input->Read();
      if (p.kind == chat::LineInput::Kind::kEnd) break;
      if (p.kind == chat::LineInput::Kind::kInterrupted) continue;
      text = std::move(p.text);
      if (text == "/exit" || text == "/quit") break;
      // An empty line asks again: it is no turn and no way out.
      if (text.find_first_not_of(" \t\n") == std::string::npos) continue;
      if (Error e = input->Remember(text); e && !history_warned) {
        std::fprintf(stderr, "orvane-kimi-chat: %s\n", e.Message().c_str());
        history_warned = true;
      }
    }
    conv.AddUser(text);
    // The number also rises for stopped and failed turns, so a stream id (chat-1, chat-2) is not
    // used twice in a run.
    std::string params = R"({"stream_id":"chat-)" + std::to_string(++turn) + R"(","model":)";
    json::AppendQuoted(params, model);
    params += R"(,"request":)" + conv.Request(model) + "}";
    Answer answer;
    signals.in_turn = true;
    auto r = s.Call("orvane/provider/stream", params, &answer);
    signals.in_turn = false;
    // A stop is told from a real failure by the error's text, so kStopped must stay distinct from
    // other messages.
    if (!r && r.error().Message() == Session::kStopped) {
      // Ctrl-C: the turn is dropped, the turns before it stay.
      conv.DropLast();
      std::fprintf(stdout, "%s\n", style.reset());
      std::fflush(stdout);
      std::fprintf(stderr, "%sorvane-kimi-chat: turn stopped%s\n", err_style.dim(), err_style.reset());
      // The plugin is ended and started afresh after a stop; the history survives because it is
      // held in conv and sent whole with the next request.
      s.Stop(std::chrono::seconds(2));
      if (!interactive) {
        chat::RestoreTerminal();
        // 128 plus 2, the number of SIGINT, as shells report it.
        return 130;
      }
      if (!Connect(s, plugin, "restarting the plugin: ")) {
        input.reset();
        return 1;
      }
      // rc is left alone, so a stopped turn keeps the exit status of the turn before it.
      continue;
    }
    if (!r) {
      chat::ShowFailure("stream failed", r.error().Message(), err_style.red(), err_style.reset());
      conv.DropLast();
      rc = 1;
    } else {
      conv.AddAssistant(answer);
      // A call can succeed and still bring an answer marked failed; that answer stays in the
      // conversation, but the status is 1.
      rc = answer.failed ? 1 : 0;
    }
    if (!interactive) break;
  }
  // The editor goes first, as its destructor also touches the terminal; the saved settings then
  // have the last word.
  input.reset();
  if (interactive) chat::RestoreTerminal();
  signals.session = nullptr;
  // Bounded: a plugin that hangs on its way out must not hold the terminal.
  (void)s.Call("shutdown", "", nullptr, std::chrono::seconds(5));
  s.Stop(std::chrono::seconds(5));
  return rc;
}
