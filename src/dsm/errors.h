// The refusals and failures of DSM sign-in, as sentinels matched by identity through wrapping.
// The method server turns the first three into the page's sign-in codes. Immutable.
#pragma once

#include "base/error.h"

namespace dsm {

extern const base::Error ErrNoSession;                // "no valid DSM session"
extern const base::Error ErrAdministratorRequired;    // "app entry requires an administrator"
extern const base::Error ErrAppPrivilegeDenied;       // "DSM Application Privileges deny this app"
extern const base::Error ErrAdministratorUnverified;  // "DSM administrator verification unavailable"
extern const base::Error ErrAppPrivilegeUnverified;   // "DSM Application Privileges verification unavailable"
extern const base::Error ErrOutputLimit;              // "DSM authentication output limit exceeded"
extern const base::Error ErrBridgeDirectory;          // "bridge fallback directory must be a private absolute directory"

}  // namespace dsm
