// Local accounts read straight from the account file, without the C library's name-service
// plug-ins (a static program cannot load them, and DSM's package accounts are local ones).
// Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace base {

extern const Error ErrNoAccount;  // "no such account"

// The user id of the account `name` in `passwd_file` ("name:password:uid:gid:..." lines; the
// first line naming it counts). ErrNoAccount when no line names it; the reading error when the
// file cannot be read; a file over 4 MiB is refused.
Result<uid_t> AccountUID(const std::string& name, const std::string& passwd_file = "/etc/passwd");

}  // namespace base
