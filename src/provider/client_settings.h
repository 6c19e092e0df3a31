// The settings file of a client runtime (Tailscale, NetBird): whether the provider is enabled
// and its settings, as strict JSON in the private file "settings.json" of the runtime's
// directory, never holding the token. Plain functions; the runtime's lock keeps its file to one
// writer.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/runtime.h"

namespace provider {

// The content of "settings.json".
struct clientSaved {
  bool Enabled = false;
  provider::Settings Settings;

  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("enabled", self.Enabled, base::json::kRequired);
    field("settings", self.Settings, base::json::kRequired);
  }
};

// The path of the settings file in `dir`.
std::string clientSettingsPath(const std::string& dir);

// What reading a settings file found: none, a file that cannot be read as a private file, one
// that is not valid (strict decoding fails, or it holds a token), or its content.
struct clientSavedRead {
  enum Outcome { kMissing, kUnreadable, kInvalid, kRead };
  Outcome outcome = kMissing;
  clientSaved saved;  // with kRead
};
clientSavedRead readClientSaved(const std::string& dir);

// Writes `saved` without its token into `dir` (made a private directory first): the content
// written, or `unavailable` when either step fails.
base::Result<clientSaved> writeClientSaved(const std::string& dir, const clientSaved& saved,
                                           const base::Error& unavailable);

}  // namespace provider
