/*
 * Keeps a client runtime's settings on disk between runs, with the token barred both ways: writing
 * strips it and reading rejects a file that has one.
 */
#include "provider/client_settings.h"

#include "base/file.h"
#include "connector/private_file.h"

namespace provider {

std::string clientSettingsPath(const std::string& dir) { return base::JoinPath(dir, "settings.json"); }

clientSavedRead readClientSaved(const std::string& dir) {
  clientSavedRead read;
  base::Result<std::string> data = connector::ReadPrivate(clientSettingsPath(dir));
  if (!data.ok()) {
    read.outcome = base::IsNotExist(data.error()) ? clientSavedRead::kMissing : clientSavedRead::kUnreadable;
    return read;
  }
  if (base::json::Decode(*data, read.saved, base::json::Mode::kStrict) || !read.saved.Settings.Token.empty()) {
    read.outcome = clientSavedRead::kInvalid;
    // Drops the rejected token and whatever a failed decoding left, so the caller gets only
    // defaults.
    read.saved = clientSaved{};
    return read;
  }
  read.outcome = clientSavedRead::kRead;
  return read;
}

base::Result<clientSaved> writeClientSaved(const std::string& dir, const clientSaved& saved,
                                           const base::Error& unavailable) {
  // The caller's copy keeps its token; only this one loses it.
  clientSaved clean = saved;
  clean.Settings.Token.clear();
  // A failed directory step short-circuits, so the file is then not written.
  if (base::MakePrivateDir(dir) || connector::WritePrivate(clientSettingsPath(dir), base::json::Encode(clean))) {
    return unavailable;
  }
  return clean;
}

}  // namespace provider
