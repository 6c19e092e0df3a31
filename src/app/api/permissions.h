// The app's own permission policy text, built into the program and checked against the digest
// it had when the package was built. Immutable; safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace appapi {

// The policy text after its digest check ("API permissions do not match package build policy").
base::Result<std::string> Permissions();

// The embedded text and its build digest.
const std::string& permissionsText();
const std::string& permissionsDigest();

}  // namespace appapi
