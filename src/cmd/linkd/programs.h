// The runtime adapter (the verified, installed client programs) as the provider runtimes'
// source of programs. As thread-safe as the adapter it wraps, which must outlive it.
#pragma once

#include <string>

#include "binaries/adapter.h"
#include "provider/runtime.h"

namespace linkd {

class AdapterBinaries final : public provider::BinaryManager {
 public:
  explicit AdapterBinaries(binaries::RuntimeAdapter& adapter) : adapter_(adapter) {}
  base::Result<provider::Binary> Resolve(const base::Context& ctx, const std::string& name) override {
    base::Result<binaries::ResolvedProgram> p = adapter_.Resolve(ctx, name);
    if (!p.ok()) return p.error();
    return provider::Binary{p->Path, p->Version};
  }
  base::Result<std::string> Version(const base::Context& ctx, const std::string& name) override {
    return adapter_.Version(ctx, name);
  }

 private:
  binaries::RuntimeAdapter& adapter_;
};

}  // namespace linkd
