# The plugin's identity, stated once. The project takes its version from here, and
# the build writes identity.h for the code and manifest.json for the host from it.
set(ORVANE_PLUGIN_NAME orvane-kimi-provider)
set(ORVANE_PLUGIN_VERSION 0.1.0)
set(ORVANE_PLUGIN_EXECUTABLE orvane-kimi-provider-plugin)
# The model served first; every other one is an alias that resolves to it.
set(ORVANE_PLUGIN_MODELS kimi-for-coding kimi-code k2p5)
# For the package's link command and its manual.
set(ORVANE_PLUGIN_SUMMARY "Kimi provider plugin")
set(ORVANE_PLUGIN_CONFIG_EXAMPLE [[{\"api_key\": \"sk-...\"}]])
