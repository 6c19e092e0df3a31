// The permission policy of the method server: the package's policy text and the framework's
// reserved-route table, both guarded by digests fixed at build time, combined into the level
// of every route when the server is built. Used once at program start; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/api.h"

namespace api {

// The reserved-route table built into the program, and its expected digest ("" switches the
// check off).
const std::string& reservedRoutesText();
const std::string& reservedRoutesDigest();

// The reserved-route table matches its build digest; "SDK policy does not match package build
// policy" otherwise.
base::Error checkSDKPolicy();
base::Error checkDigest(const std::string& text, const std::string& expected, const char* mismatch);

// The level the reserved-route table gives `name`, if any.
std::optional<policy> sdkPolicy(const std::string& name);

// Reads a package policy token by token; every failure is "invalid API permissions JSON".
base::Result<std::map<std::string, policy>> parsePermissions(const std::string& text);

base::Result<Server> newServer(Authenticator* auth, const std::map<std::string, policy>& levels,
                               const std::vector<Route>& routes);
base::Result<Server> NewServerWithPermissions(Authenticator* auth, const std::string& policyText,
                                              const std::vector<Route>& routes);

}  // namespace api
