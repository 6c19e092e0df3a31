/*
 * Builds each sentinel once, at namespace scope, so that callers can tell the outcomes apart by
 * comparing errors instead of message texts.
 */
#include "dsm/errors.h"

namespace dsm {

const base::Error ErrNoSession = base::NewError("no valid DSM session");
const base::Error ErrAdministratorRequired = base::NewError("app entry requires an administrator");
const base::Error ErrAppPrivilegeDenied = base::NewError("DSM Application Privileges deny this app");
const base::Error ErrAdministratorUnverified = base::NewError("DSM administrator verification unavailable");
const base::Error ErrAppPrivilegeUnverified = base::NewError("DSM Application Privileges verification unavailable");
// commandOutput returns this for standard output past its bound, provided the child itself started
// and ended successfully.
const base::Error ErrOutputLimit = base::NewError("DSM authentication output limit exceeded");
const base::Error ErrBridgeDirectory = base::NewError("bridge fallback directory must be a private absolute directory");

}  // namespace dsm
