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

#include <string>
#include <string_view>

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

}  // namespace zel::proxy
