/*
 * Reads a file under a size cap, passing open errors on so LoadScenario can recognise a missing
 * file.
 */
#include "standins/kit/files.h"

#include <fcntl.h>

#include "base/fd.h"
#include "base/file.h"

namespace standin_kit {

base::Result<std::string> ReadSmallFile(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return base::ReadLimited(fd->Get(), kFileLimit);
}

}  // namespace standin_kit
