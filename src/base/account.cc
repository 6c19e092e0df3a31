/*
 * Looks up an account's user id by reading a passwd-format file itself, line by line, and taking
 * the third field of the first usable line with that name. The file is named by the caller, so any
 * file of this format will do.
 */
#include "base/account.h"

#include <fcntl.h>

#include <charconv>
#include <string_view>

#include "base/fd.h"
#include "base/file.h"

namespace base {

const Error ErrNoAccount = NewError("no such account");

namespace {

// 4 MiB, the limit handed to ReadLimited.
constexpr size_t kAccountFileLimit = 4 << 20;

}  // namespace

Result<uid_t> AccountUID(const std::string& name, const std::string& passwd_file) {
  // A colon or newline would end the field, so no line can hold such a name.
  if (name.empty() || name.find_first_of(":\n") != std::string::npos) return ErrNoAccount;
  Result<UniqueFd> fd = Open(passwd_file, O_RDONLY | O_NOCTTY);
  if (!fd.ok()) return fd.error();
  Result<std::string> text = ReadLimited(fd->Get(), kAccountFileLimit);
  if (!text.ok()) return text.error();
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // name:password:uid:...
    const size_t first = line.find(':');
    if (first == std::string_view::npos || line.substr(0, first) != name) continue;
    const size_t second = line.find(':', first + 1);
    // A line without a user id field is passed over, but one with a malformed id is an error.
    if (second == std::string_view::npos) continue;
    const size_t third = line.find(':', second + 1);
    const std::string_view field = line.substr(second + 1, third == std::string_view::npos ? line.npos : third - second - 1);
    uid_t uid = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), uid);
    // The whole field must be digits: "12x" parses as 12 but leaves "x", and is refused.
    if (ec != std::errc() || ptr != field.data() + field.size() || field.empty()) {
      return Errorf("{}: invalid user id for {}", passwd_file, name);
    }
    return uid;
  }
  return ErrNoAccount;
}

}  // namespace base
