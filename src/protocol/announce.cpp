#include "protocol/announce.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace corvane::protocol {
namespace {

using Json = nlohmann::json;

enum class Field { kNone, kName, kPort, kAudioAndVideo, kVersion, kAddress };

struct KnownKey {
  std::string_view name;
  Field field;
};
constexpr std::array<KnownKey, 5> kKeys = {{{"Name", Field::kName},
                                            {"Port", Field::kPort},
                                            {"AudioAndVideo", Field::kAudioAndVideo},
                                            {"Version", Field::kVersion},
                                            {"Address", Field::kAddress}}};

Field FieldFor(std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.name == key) return k.field;
  }
  for (const auto& k : kKeys) {
    if (base::EqualFoldAscii(k.name, key)) return k.field;
  }
  return Field::kNone;
}

// Fills an AnnouncePayload from SAX events. Working on events rather than a parsed tree keeps
// the number kind as written: 9756 arrives as an integer, 9756.0 and 1e3 as floats, so "Port"
// can insist on an integer literal. Containers under unknown keys are only counted, never
// built. Returning false from any event ends the parse.
class PayloadSax : public Json::json_sax_t {
 public:
  explicit PayloadSax(AnnouncePayload* out) : out_(out) {}

  const std::string& error() const { return error_; }

  // null suits every field and leaves it as it is.
  bool null() override { return where() != Slot::kTop || NotObject(); }

  bool boolean(bool v) override {
    return scalar([&] {
      if (field_ != Field::kAudioAndVideo) return false;
      out_->audio_and_video = v;
      return true;
    });
  }

  bool number_integer(number_integer_t v) override {
    return scalar([&] {
      if (field_ != Field::kPort) return false;
      out_->port = v;
      return true;
    });
  }

  bool number_unsigned(number_unsigned_t v) override {
    return scalar([&] {
      if (field_ != Field::kPort) return false;
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return false;
      out_->port = static_cast<int64_t>(v);
      return true;
    });
  }

  // No field takes a float; an integer literal beyond the 64-bit range also arrives here.
  bool number_float(number_float_t, const string_t&) override {
    return scalar([] { return false; });
  }

  bool string(string_t& v) override {
    return scalar([&] {
      switch (field_) {
        case Field::kName:
          out_->name = std::move(v);
          return true;
        case Field::kVersion:
          out_->version = std::move(v);
          return true;
        case Field::kAddress:
          out_->address = std::move(v);
          return true;
        default:
          return false;
      }
    });
  }

  bool binary(binary_t&) override { return fail("protocol: announcement is not valid JSON"); }

  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return depth_ == 0 ? NotObject() : open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) field_ = FieldFor(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail("protocol: announcement is not valid JSON");
  }

 private:
  // Where a value seen now belongs: the top level (only an object may stand there), somewhere
  // to skip (under an unknown key or nested deeper), or the known field of the current key.
  enum class Slot { kTop, kSkip, kField };
  Slot where() const {
    if (depth_ == 0) return Slot::kTop;
    if (depth_ > 1 || field_ == Field::kNone) return Slot::kSkip;
    return Slot::kField;
  }

  // A scalar value: refused at the top level (only an object may stand there), ignored where
  // it is skipped, and otherwise stored by `assign`, which returns false for a wrong type.
  template <typename Assign>
  bool scalar(Assign assign) {
    switch (where()) {
      case Slot::kTop:
        return NotObject();
      case Slot::kSkip:
        return true;
      case Slot::kField:
        break;
    }
    return assign() || WrongType();
  }

  bool open() {
    if (where() == Slot::kField) return WrongType();
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool NotObject() { return fail("protocol: announcement is not a JSON object"); }
  bool WrongType() { return fail("protocol: announcement field has the wrong type"); }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  AnnouncePayload* out_;
  int depth_ = 0;               // containers open now; the announcement object itself is depth 1
  Field field_ = Field::kNone;  // the field of the last key seen at depth 1
  std::string error_;
};

}  // namespace

base::Result<AnnouncePayload> DecodeAnnounce(std::string_view body) {
  // The JSON library skips a byte-order mark and takes a NUL byte for the end of its input,
  // which would let trailing bytes through. Neither can appear in valid JSON text.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    return base::Error("protocol: announcement is not valid JSON");
  }
  AnnouncePayload p;
  PayloadSax sax(&p);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return base::Error("protocol: announcement is not valid JSON");
  }
  if (!ok) {
    return base::Error(sax.error().empty() ? "protocol: announcement is not valid JSON"
                                           : sax.error());
  }
  return p;
}

std::string EncodeAnnounce(const AnnouncePayload& p) {
  nlohmann::ordered_json j;
  j["Name"] = p.name;
  j["Port"] = p.port;
  j["AudioAndVideo"] = p.audio_and_video;
  j["Version"] = p.version;
  if (!p.address.empty()) j["Address"] = p.address;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::protocol
