// Manifest validation: each rule, its exact text, and which rule wins.
#include "sdk/plugin/manifest.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::plugin {
namespace {

// Passes every rule as it stands, with Activation left empty and no contracts set. Each case edits
// a fresh copy, so any error comes from that case's edit alone.
Manifest Valid() {
  Manifest m;
  m.Name = "demo";
  m.Version = "1.0.0";
  m.Executable = "bin/demo";
  return m;
}

TEST(Manifest, Validate) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    const char* err;  // "" for a valid manifest
    // Left out by the cases that expect an error, because the loop compares it only after a
    // successful Validate.
    const char* activation = "";  // the activation afterwards, when valid
  };
  const Case cases[] = {
      {"empty activation becomes lazy", [](Manifest&) {}, "", "lazy"},
      {"eager", [](Manifest& m) { m.Activation = "eager"; }, "", "eager"},
      {"sidecar", [](Manifest& m) { m.Activation = "sidecar"; }, "", "sidecar"},
      {"activation compared case-sensitively", [](Manifest& m) { m.Activation = "Lazy"; },
       R"(manifest.activation "Lazy" not one of lazy/eager/sidecar)"},
      {"name and version both empty report the name",
       [](Manifest& m) {
         // Breaks two rules at once, so the expected text shows that the name is checked before
         // the version.
         m.Name.clear();
         m.Version.clear();
       },
       "manifest.name is required"},
      {"version", [](Manifest& m) { m.Version.clear(); }, "manifest.version is required"},
      {"executable", [](Manifest& m) { m.Executable.clear(); }, "manifest.executable is required"},
      {"absolute executable", [](Manifest& m) { m.Executable = "/usr/bin/demo"; },
       R"(manifest.executable must be relative to plugin dir, got "/usr/bin/demo")"},
      {"backslash executable", [](Manifest& m) { m.Executable = "\\bin\\demo"; },
       R"(manifest.executable must be relative to plugin dir, got "\\bin\\demo")"},
      {"drive letter passes", [](Manifest& m) { m.Executable = "C:\\demo.exe"; }, "", "lazy"},
      {"dot-dot passes", [](Manifest& m) { m.Executable = "../demo"; }, "", "lazy"},
      {"executable checked before activation",
       [](Manifest& m) {
         // Both fields are wrong here; only the executable's message may come back, since the
         // first broken rule ends the check.
         m.Executable = "/x";
         m.Activation = "never";
       },
       R"(manifest.executable must be relative to plugin dir, got "/x")"},
      {"tool name at index 2",
       [](Manifest& m) { m.Contracts.Tools = {{"a", "", {}}, {"b", "", {}}, {"", "nameless", {}}, {"", "", {}}}; },
       "manifest.contracts.tools[2].name is required"},
      {"provider without models", [](Manifest& m) { m.Contracts.Provider = ProviderContract{}; },
       "manifest.contracts.provider.models cannot be empty when provider contract is set"},
      {"provider with models", [](Manifest& m) { m.Contracts.Provider = ProviderContract{{"k2"}}; }, "", "lazy"},
      {"channel with neither name nor tool reports the name",
       [](Manifest& m) { m.Contracts.Channels = {{"ok", "send"}, {"", ""}}; },
       "manifest.contracts.channels[1].name is required"},
      {"channel without outbound tool", [](Manifest& m) { m.Contracts.Channels = {{"chat", ""}}; },
       "manifest.contracts.channels[0].outboundTool is required"},
      {"tools before provider before channels",
       [](Manifest& m) {
         // One fault in each of the three contract groups. The tools message must win, which fixes
         // the order of the groups as well as the order of rules within one.
         m.Contracts.Tools = {{"", "", {}}};
         m.Contracts.Provider = ProviderContract{};
         m.Contracts.Channels = {{"", ""}};
       },
       "manifest.contracts.tools[0].name is required"},
      {"unchecked parts",
       [](Manifest& m) {
         // A schema that is not JSON and a repeated tool name are both accepted.
         m.Contracts.Tools = {{"t", "", json::Raw("not json")}, {"t", "", {}}};
         // The outbound tool only has to be non-empty; it is not looked up among the declared
         // tools, so a name that matches none of them passes.
         m.Contracts.Channels = {{"c", "no-such-tool"}};
         m.Contracts.PreservedKeywords = {""};
       },
       "", "lazy"},
  };
  // Every case runs even when an earlier one fails, because only EXPECT checks are used; the trace
  // then names the case at fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Valid();
    c.edit(m);
    // Validate also changes its manifest: an empty Activation becomes "lazy". That is why m is a
    // mutable copy and is inspected again afterwards.
    orvane::Error err = m.Validate();
    EXPECT_EQ(err.Message(), c.err);
    // The message check above already covers failures, and nothing is asserted about the
    // activation of a rejected manifest.
    if (err.ok()) {
      EXPECT_EQ(m.Activation, c.activation);
    }
  }
}

}  // namespace
}  // namespace orvane::plugin
