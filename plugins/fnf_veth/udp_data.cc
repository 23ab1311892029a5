#include "plugins/fnf_veth/udp_data.h"

#include <array>
#include <string>

namespace zel::fnf_veth {

namespace {

constexpr std::array<std::string_view, 14> kRCNames = {
    "RCOk",
    "RCErrBadBr",
    "RCErrBadFieldSize",
    "RCErrBadLength",
    "RCErrBadPen",
    "RCErrBadTc",
    "RCErrFlowSetId",
    "RCErrFnfVersion",
    "RCErrNotEnoughData",
    "RCErrShortHeader",
    "RCErrV9TemplateInvalid",
    "RCErrV9TemplateMissing",
    "RCErrZeroFields",
    "",
};

}  // namespace

std::string_view String(RC rc) noexcept {
  const auto i = static_cast<size_t>(rc);
  // A value outside the table (a receiver's bug) gets an empty name rather than a read
  // past the table.
  return i < kRCNames.size() ? kRCNames[i] : std::string_view{};
}

Result<void> ToError(RC rc) {
  if (rc == RC::RCOk) return {};
  return zel::unexpected(std::string(String(rc)));
}

}  // namespace zel::fnf_veth
