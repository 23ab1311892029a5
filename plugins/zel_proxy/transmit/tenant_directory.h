// TenantDirectory: what the HTTP transmitter needs to know about a tenant, behind one
// narrow seam.
//
// The program backs it with the proxy configuration (the data target's URL template
// rendered over the tenant and the agent's device id) and the shared tenants map that
// the control plane replaces whole; tests back it with a fixed table.
//
// Thread rules: both operations are called from the transmitter worker threads,
// concurrently, while the main thread may swap what the directory reads. An
// implementation must be thread-safe; a reader may see the old or the new map, never a
// half-changed one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace zel::proxy {

// A tenant's entry in the tenants map, as requests need it.
struct TenantAuth {
  // The map has an entry for the tenant: requests carry "Authorization: Bearer <token>",
  // also when the token is empty. Unknown tenants are posted without the header.
  bool known = false;
  std::string token;  // a secret: never logged
};

class TenantDirectory {
 public:
  virtual ~TenantDirectory() = default;
  // The destination URL of the tenant's batches, or the error that kept it from being
  // built (a template that does not parse, a placeholder that cannot be filled). Asked
  // once when a worker first sees the tenant, and again after a failure.
  virtual Result<std::string> dstUrl(std::string_view tenant) const = 0;
  // The tenant's entry now; asked for every request.
  virtual TenantAuth tenantAuth(std::string_view tenant) const = 0;
};

// A TenantDirectory over a URL builder and a tenants map (tenant name -> jwt) that is
// replaced whole, never edited: SetTenants() swaps the pointer under a short lock and a
// reader keeps whichever map it took for the duration of its lookup.
//
// Thread-safe. The URL builder is called from the worker threads and must be safe to
// call concurrently (rendering a template over immutable values is).
class TenantsInfoDirectory final : public TenantDirectory {
 public:
  using UrlBuilder = std::function<Result<std::string>(std::string_view tenant)>;
  using TenantsMap = std::map<std::string, std::string, std::less<>>;

  explicit TenantsInfoDirectory(UrlBuilder build, std::shared_ptr<const TenantsMap> tenants = {})
      : build_(std::move(build)), tenants_(std::move(tenants)) {}

  // Installs a new map (null: no tenant is known).
  void SetTenants(std::shared_ptr<const TenantsMap> tenants) {
    std::lock_guard lk(mu_);
    tenants_ = std::move(tenants);
  }

  Result<std::string> dstUrl(std::string_view tenant) const override { return build_(tenant); }

  TenantAuth tenantAuth(std::string_view tenant) const override {
    std::shared_ptr<const TenantsMap> m;
    {
      std::lock_guard lk(mu_);
      m = tenants_;
    }
    if (!m) return {};
    auto it = m->find(tenant);
    if (it == m->end()) return {};
    return {true, it->second};
  }

 private:
  const UrlBuilder build_;
  mutable std::mutex mu_;
  std::shared_ptr<const TenantsMap> tenants_;
};

}  // namespace zel::proxy
