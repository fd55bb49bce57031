// orvane-e2e-startup-floor: the least a plugin process can do to answer initialize: read
// one frame, write a log line and the answer. Its spawn-to-answer time is this machine's
// floor for the start-up figure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteAll(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main() {
  std::string in;
  char buf[4096];
  std::size_t need = std::string::npos;
  for (;;) {
    auto he = in.find("\r\n\r\n");
    if (he != std::string::npos && need == std::string::npos) {
      need = he + 4 + std::strtoul(in.c_str() + in.find(':') + 1, nullptr, 10);
    }
    if (need != std::string::npos && in.size() >= need) break;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 1;
    in.append(buf, static_cast<std::size_t>(n));
  }
  WriteAll(
      Frame(R"({"jsonrpc":"2.0","method":"orvane/host/log","params":{"level":"info","msg":"floor"}})") +
      Frame(
          R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"orvane-kimi-provider","version":"0.1.0"}}})"));
  // Stay until the host closes stdin, as a plugin does.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
