# The plugin's identity, stated once. The build writes identity.h for the code and
# manifest.json for the host from it.
set(ORVANE_PLUGIN_NAME orvane-anthropic-provider)
set(ORVANE_PLUGIN_VERSION 0.1.0)
set(ORVANE_PLUGIN_EXECUTABLE orvane-anthropic-provider-plugin)
# The models the manifest lists, and Init's when the configuration names none
# (its "models" list replaces them). Sent to the service as named: no aliases.
set(ORVANE_PLUGIN_MODELS claude-sonnet-4-5)
# For the package's link command and its manual.
set(ORVANE_PLUGIN_SUMMARY "Anthropic-compatible provider plugin")
set(ORVANE_PLUGIN_CONFIG_EXAMPLE [[{\"api_key\": \"...\", \"base_url\": \"https://gateway.example/anthropic\"}]])
