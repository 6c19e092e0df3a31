/*
 * Keeps a list of enrolled device ids in a JSON file that several processes can share. Enrol and
 * Unenrol go through update, which holds a lock file while it reads, edits and replaces the
 * registry; Enrolled just reads, without the lock. ScenarioFile separately picks which scenario
 * file a home directory uses.
 */
#include "standins/kit/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"

namespace standin_kit {

namespace json = base::json;

namespace {

struct registryFile {
  std::vector<std::string> Devices;
  template <typename Self, typename F>
  static void Fields(Self& self, F&& field) {
    field("devices", self.Devices, json::kAlways);
  }
};

// A missing file counts as an empty registry, so the first Enrol needs no setup; other open, read
// or decoding errors are passed on.
base::Result<registryFile> read(const std::string& path) {
  base::Result<base::UniqueFd> fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) {
    if (base::IsNotExist(fd.error())) return registryFile{};
    return fd.error();
  }
  base::Result<std::string> data = base::ReadLimited(fd->Get(), 1 << 20);
  if (!data.ok()) return data.error();
  registryFile file;
  if (base::Error err = json::Decode(*data, file, json::Mode::kStrict)) return err;
  return file;
}

// `change` edits the list in place and returns whether it altered anything; on false the file is
// not rewritten.
template <typename Change>
base::Result<bool> update(const std::string& path, Change change) {
  // Held from the read to the replacement; otherwise two processes could start from the same list
  // and one change would be lost. It is a separate file because the registry may not exist yet.
  base::Result<base::UniqueFd> lock = base::LockFileWait(base::Context::Background(), path + ".lock");
  if (!lock.ok()) return lock.error();
  base::Result<registryFile> file = read(path);
  if (!file.ok()) return file.error();
  if (!change(file->Devices)) return false;
  if (base::Error err = base::ReplaceFile(path, json::Encode(*file), ".registry-")) return err;
  return true;
}

}  // namespace

base::Error Enrol(const std::string& path, const std::string& id) {
  base::Result<bool> done = update(path, [&id](std::vector<std::string>& devices) {
    // Enrolling twice succeeds without a second entry, which is why Unenrol can stop after erasing
    // one.
    if (std::find(devices.begin(), devices.end(), id) != devices.end()) return false;
    devices.push_back(id);
    return true;
  });
  return done.ok() ? base::OK() : done.error();
}

// Gives false, not an error, when the id was not enrolled.
base::Result<bool> Unenrol(const std::string& path, const std::string& id) {
  return update(path, [&id](std::vector<std::string>& devices) {
    const auto it = std::find(devices.begin(), devices.end(), id);
    if (it == devices.end()) return false;
    devices.erase(it);
    return true;
  });
}

base::Result<std::vector<std::string>> Enrolled(const std::string& path) {
  base::Result<registryFile> file = read(path);
  if (!file.ok()) return file.error();
  return file->Devices;
}

std::string ScenarioFile(const std::string& home) {
  const std::string own = base::JoinPath(home, "scenario.json");
  if (::access(own.c_str(), F_OK) == 0) return own;
  const std::string parent = base::JoinPath(base::JoinPath(home, ".."), "scenario.json");
  // With neither file present, the path in `home` is returned even though nothing exists there.
  return ::access(parent.c_str(), F_OK) == 0 ? parent : own;
}

std::string NewDeviceID() { return base::RandomHex(8); }

}  // namespace standin_kit
