// The per-datagram record the UDP virtual interface hands to its receiver, and the result
// code receivers answer with.
//
// One `UdpDataForCb` per interface is reused for every datagram: its views point into the
// interface's message records and the reader's ring slot and are valid only until the
// callback returns. A receiver that keeps the address or the data copies them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"

namespace zel::fnf_veth {

// What a receiver made of a datagram. Only RCOk means success; the others name the
// decoding fault the receiver found.
enum class RC : uint8_t {
  RCOk = 0,
  RCErrBadBr = 1,
  RCErrBadFieldSize = 2,
  RCErrBadLength = 3,
  RCErrBadPen = 4,
  RCErrBadTc = 5,
  RCErrFlowSetId = 6,
  RCErrFnfVersion = 7,
  RCErrNotEnoughData = 8,
  RCErrShortHeader = 9,
  RCErrV9TemplateInvalid = 10,
  RCErrV9TemplateMissing = 11,
  RCErrZeroFields = 12,
  RCMax = 13,  // end of the table; its name is empty and receivers never return it
};

// The code's name ("RCOk", "RCErrBadBr", ...); "" for RCMax and for values beyond it.
std::string_view String(RC rc) noexcept;
// No error for RCOk; otherwise an error whose text is the code's name.
Result<void> ToError(RC rc);

struct UdpDataForCb {
  // The sender's address: 16 bytes from the dual-stack socket (IPv4 senders in
  // IPv4-mapped form); 4 bytes is allowed by the record.
  std::span<const uint8_t> ExpIp;
  uint16_t ExpPort = 0;  // the sender's UDP port, host order
  // The datagram inside its ring slot.
  std::span<const uint8_t> FnfData;
  // 0 for a datagram to handle. Otherwise the datagram was longer than the largest
  // datagram the interface takes and was dropped: this is its length as sent and FnfData is
  // empty. The receiver counts it against its sender; it never forwards it.
  uint32_t OversizeLen = 0;
};

}  // namespace zel::fnf_veth
