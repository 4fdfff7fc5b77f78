// Test helper: hostile JPEG frames that are hard to make with an encoder, written byte by byte.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::testing {

// Writes bits most significant first, as JPEG's entropy coding wants them; no FF is ever
// written here (the streams below are zero bits and short codes), so no stuffing is needed.
class BitWriter {
 public:
  void Put(uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = uint8_t(acc_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) Flush();
    }
  }
  // Pads the last byte with ones, as an encoder does at the end of a scan.
  std::vector<uint8_t> Take() {
    while (filled_ != 0) Put(1, 1);
    return std::move(out_);
  }

 private:
  void Flush() {
    out_.push_back(acc_);
    acc_ = 0;
    filled_ = 0;
  }
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int filled_ = 0;
};

inline void PutSegment(std::vector<uint8_t>* j, uint8_t marker, const std::vector<uint8_t>& body) {
  j->insert(j->end(), {0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)});
  j->insert(j->end(), body.begin(), body.end());
}

// A flat grey progressive frame of side x side pixels (side a multiple of 8) whose scans form a
// valid progression: one DC scan, then for each AC coefficient a first scan at Al = 7 (6 for
// the last six) and one refinement scan per bit down to 0: 1 + 57 * 8 + 6 * 7 = 499 scans. All
// coefficients are zero, so each block's DC costs one bit and each AC scan a few end-of-band
// runs; the library would walk every block once per scan.
inline std::vector<uint8_t> ValidProgression499(int side) {
  const uint64_t blocks = uint64_t(side / 8) * (side / 8);
  // The end-of-band runs: `runs` of 2^r blocks each.
  int r = 0;
  while (r < 14 && (blocks >> (r + 1)) << (r + 1) == blocks) ++r;
  const uint64_t runs = blocks >> r;

  std::vector<uint8_t> j = {0xFF, 0xD8};
  std::vector<uint8_t> dqt = {0x00};
  dqt.insert(dqt.end(), 64, 1);
  PutSegment(&j, 0xDB, dqt);
  PutSegment(&j, 0xC2,
             {0x08, uint8_t(side >> 8), uint8_t(side), uint8_t(side >> 8), uint8_t(side), 0x01,
              0x01, 0x11, 0x00});
  // DC table 0: category 0 only, code "0". AC table 0: EOBr only, code "0".
  std::vector<uint8_t> dht_dc = {0x00, 1};
  dht_dc.insert(dht_dc.end(), 15, 0);
  dht_dc.push_back(0x00);
  PutSegment(&j, 0xC4, dht_dc);
  std::vector<uint8_t> dht_ac = {0x10, 1};
  dht_ac.insert(dht_ac.end(), 15, 0);
  dht_ac.push_back(uint8_t(r << 4));
  PutSegment(&j, 0xC4, dht_ac);

  auto scan = [&](uint8_t ss, uint8_t se, uint8_t ah, uint8_t al) {
    PutSegment(&j, 0xDA, {0x01, 0x01, 0x00, ss, se, uint8_t(ah << 4 | al)});
    BitWriter bits;
    if (ss == 0) {
      for (uint64_t b = 0; b < blocks; ++b) bits.Put(0, 1);  // DC difference 0
    } else {
      for (uint64_t i = 0; i < runs; ++i) {
        bits.Put(0, 1);                // EOBr
        if (r > 0) bits.Put(0, r);     // run length 2^r exactly
      }
    }
    const std::vector<uint8_t> data = bits.Take();
    j.insert(j.end(), data.begin(), data.end());
  };
  scan(0, 0, 0, 0);
  for (int k = 1; k <= 63; ++k) {
    const int al = k <= 57 ? 7 : 6;
    scan(uint8_t(k), uint8_t(k), 0, uint8_t(al));
    for (int a = al; a > 0; --a) scan(uint8_t(k), uint8_t(k), uint8_t(a), uint8_t(a - 1));
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

}  // namespace corvane::testing
