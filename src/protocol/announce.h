// The announcement body: the JSON object a sender multicasts to make itself known, and its
// strict decoder. DecodeAnnounce is called by the discoverer's listening task for every
// datagram; EncodeAnnounce by announcing tools. Both are pure functions and keep no state.
//
// Body: exactly one JSON object (white space around it allowed), e.g.
//   {"Name":"Studio","Port":9756,"AudioAndVideo":true,"Version":"1.2","Address":"10.0.0.5"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::protocol {

struct AnnouncePayload {
  std::string name;
  int64_t port = 0;  // the range check (1..65535) is the discoverer's
  bool audio_and_video = false;
  std::string version;
  std::string address;  // empty: the datagram's source address is meant
};

// Decodes one datagram body. Keys match the field names regardless of letter case; unknown keys
// (with whatever value they carry) are skipped; null or a missing key leaves a field empty.
// The whole body is rejected when it is not one JSON object, or when a known key has a value of
// another JSON type: "Port" must be an integer literal within int64 (no fraction or exponent).
base::Result<AnnouncePayload> DecodeAnnounce(std::string_view body);

// The body a sender sends: the keys in field order, "Address" left out when it is empty.
std::string EncodeAnnounce(const AnnouncePayload& p);

}  // namespace corvane::protocol
