// SPDX-License-Identifier: Apache-2.0
#include "orvelant/capture/CaptureLines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "orvelant/platform/Uuid.h"
#include "capture/hex_bytes.h"

namespace ovt::detail {
namespace {

// Fills an event from the SAX events of one flat JSON object, without building a
// document: captures run to millions of lines.
class EventReader {
 public:
  using json = nlohmann::json;

  // The event's storage is kept, so that a line costs no allocation once warm.
  explicit EventReader(CaptureEvent& event) : event_(event) {
    // manufacturerData is left alone here so that its buffer can be reused; finish() drops it if
    // the line had no "mfg". The time, kind and RSSI are not cleared either, since finish()
    // refuses a line that lacks one its kind needs.
    Advertisement& adv = event_.advertisement;
    adv.serviceUuids.clear();
    adv.address.clear();
    adv.scanResponse = false;
    adv.serviceData.clear();
    adv.localName.reset();
    adv.addressType = AddressType::Unknown;
    adv.txPowerLevel.reset();
    adv.flags.reset();
    adv.appearance.reset();
  }

  // Returns nothing when the line is good, else the one problem to show. A refusal comes before a
  // missing member, because parsing stopped at the refusal and later members were not seen. "rssi"
  // is required only of advertisements and "state" only of power events.
  std::optional<std::string> finish() {
    if (!hasMfg_) event_.advertisement.manufacturerData.reset();
    if (!problem_.empty()) return problem_;
    if (!hasTime_) return std::string("missing \"t\"");
    if (!hasType_) return std::string("missing \"type\"");
    if (event_.kind == CaptureEvent::Kind::Advertisement && !hasRssi_) return std::string("missing \"rssi\"");
    if (event_.kind == CaptureEvent::Kind::Power && !hasState_) return std::string("missing \"state\"");
    return std::nullopt;
  }

  // For these members null means absent: "mfg":null leaves hasMfg_ false, so finish() clears any
  // data kept from the previous line. Under other known keys, such as "t", null is refused.
  bool null() { return member({Key::Mfg, Key::Addr, Key::Uuids, Key::Svc, Key::Name}) || unexpected(); }
  bool boolean(bool v) {
    if (!member({Key::ScanResponse})) return unexpected();
    event_.advertisement.scanResponse = v;
    return true;
  }
  bool binary(json::binary_t&) { return unexpected(); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v), v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The clamp keeps huge values positive. Converted directly, 18446744073709551615 would turn
    // into -1 and pass as a valid RSSI; clamped to INT64_MAX it fails the range test.
    return number(static_cast<double>(v), static_cast<std::int64_t>(std::min<json::number_unsigned_t>(v, INT64_MAX)));
  }
  // No integer is passed on, so 1.0 is refused where an integer is expected but is fine for "t".
  bool number_float(json::number_float_t v, const json::string_t&) { return number(v, std::nullopt); }

  bool string(json::string_t& v) {
    // Items of "uuids" and "svc" sit at depth 2, where member() is false, so they are handled
    // before the members of the top object.
    if (depth_ == 2 && key_ == Key::Uuids) {
      auto uuid = serviceUuidString(v);
      if (!uuid) return refuse(fmt::format("\"uuids\": not a UUID: \"{}\"", v));
      event_.advertisement.serviceUuids.push_back(std::move(*uuid));
      return true;
    }
    if (depth_ == 2 && key_ == Key::Svc) return serviceData(v);
    if (member({Key::Type})) {
      hasType_ = true;
      if (v == "adv") {
        event_.kind = CaptureEvent::Kind::Advertisement;
      } else if (v == "power") {
        event_.kind = CaptureEvent::Kind::Power;
      } else if (v == "end") {
        event_.kind = CaptureEvent::Kind::End;
      } else {
        return refuse(fmt::format("\"type\": expected \"adv\", \"power\" or \"end\", got \"{}\"", v));
      }
      return true;
    }
    if (member({Key::State})) {
      hasState_ = true;
      if (v != "on" && v != "off") return refuse(fmt::format("\"state\": expected \"on\" or \"off\", got \"{}\"", v));
      event_.poweredOn = v == "on";
      return true;
    }
    if (member({Key::Mfg})) {
      auto& data = event_.advertisement.manufacturerData;
      // An existing vector is reused, which saves an allocation per line; one is made only when
      // the last event had none.
      if (!data) data.emplace();
      hasMfg_ = true;
      if (!readHexBytes(v, *data)) return refuse("\"mfg\": not hexadecimal bytes");
      return true;
    }
    if (member({Key::Addr})) {
      event_.advertisement.address.assign(v);
      return true;
    }
    if (member({Key::Name})) {
      // The text is moved out, so a caller must not rely on the string after this call.
      // PlainLineReader assigns its buffer afresh before each use.
      event_.advertisement.localName.emplace(std::move(v));
      return true;
    }
    if (member({Key::AddrType})) {
      auto type = addressTypeNamed(v);
      if (!type) return refuse(fmt::format("\"addr_type\": not an address type: \"{}\"", v));
      event_.advertisement.addressType = *type;
      return true;
    }
    return unexpected();
  }

  // Three cases: the line's own object, the "svc" object, and anything else, which nested() either
  // skips or refuses.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (member({Key::Svc})) {
      depth_ = 2;
      return true;
    }
    return nested();
  }
  // An array as the whole line also ends up in nested(), at depth 0, and is refused as not a JSON
  // object.
  bool start_array(std::size_t) {
    if (member({Key::Uuids})) {
      depth_ = 2;
      return true;
    }
    return nested();
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(json::string_t& k) {
    if (depth_ == 2 && key_ == Key::Svc) {
      serviceUuid_.assign(k);
      return true;
    }
    // Names inside a nested value must not change key_, which still names the top member that
    // holds it. In {"x":{"t":5}} the inner "t" is passed over here, key_ stays Other, and the 5 is
    // skipped instead of becoming the event's time.
    if (depth_ != 1) return true;
    key_ = Key::Other;
    // The position in kKeyNames is the enum value. A name not in the table leaves key_ at Other,
    // and its value is skipped.
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      if (k == kKeyNames[i]) key_ = static_cast<Key>(i);
    }
    return true;
  }

  // Returning false ends the parse; the text then reaches the caller through finish(). An earlier
  // refusal is kept, as it says more.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (problem_.empty()) problem_ = fmt::format("not valid JSON (at character {})", position);
    return false;
  }

 private:
  // The order must match kKeyNames and kExpected, which are indexed by these values. Other has no
  // entry in either table, so it must stay last and must not be used as an index.
  enum class Key {
    Time, Type, Mfg, Uuids, Rssi, Addr, State, ScanResponse, Svc, Name, AddrType, TxPower, Flags, Appearance, Other
  };
  static constexpr std::array<std::string_view, 14> kKeyNames = {
      "t", "type", "mfg", "uuids", "rssi", "addr", "state", "scan_rsp", "svc", "name", "addr_type", "tx_power",
      "flags", "appearance"};
  static constexpr std::array<std::string_view, 14> kExpected = {
      "seconds, 0 or more", "a text", "a text", "a list of texts", "an integer from -128 to 127", "a text", "a text",
      "true or false", "an object of UUID to hexadecimal bytes", "a text", "a text", "an integer from -128 to 127",
      "an integer from 0 to 255", "an integer from 0 to 65535"};

  // One member of "svc": the data of the service UUID just read as its key.
  bool serviceData(const std::string& hex) {
    auto uuid = serviceUuidString(serviceUuid_);
    if (!uuid) return refuse(fmt::format("\"svc\": not a UUID: \"{}\"", serviceUuid_));
    auto& list = event_.advertisement.serviceData;
    // Duplicates are looked for by the converted UUID, not by the text as written in the line.
    if (event_.advertisement.serviceDataFor(*uuid)) return refuse(fmt::format("\"svc\": {} given twice", *uuid));
    // The entry is added first so that the bytes are decoded straight into it. If they are bad the
    // entry stays, but the whole line is refused.
    list.push_back({std::move(*uuid), {}});
    if (!readHexBytes(hex, list.back().data)) return refuse("\"svc\": not hexadecimal bytes");
    return true;
  }
  // An integer within [low, high] under `key`, else a refusal naming the range.
  bool ranged(std::optional<std::int64_t> integer, std::int64_t low, std::int64_t high, std::int64_t& out) {
    // With no integer, as for 1.5, the message is the general "expected an integer" one. An RSSI
    // of -200 instead gives: "rssi": -200 is out of range (-128 to 127). Call this only after
    // member() has matched, since the message looks up the name of key_.
    if (!integer) return unexpected();
    if (*integer < low || *integer > high) {
      return refuse(fmt::format("\"{}\": {} is out of range ({} to {})", kKeyNames[static_cast<std::size_t>(key_)],
                                *integer, low, high));
    }
    out = *integer;
    return true;
  }

  // True when the value now read is a member of the top object under one of `keys`.
  bool member(std::initializer_list<Key> keys) const {
    // The depth test keeps a value inside a nested object or list from being taken for the top
    // member that holds it.
    return depth_ == 1 && std::find(keys.begin(), keys.end(), key_) != keys.end();
  }

  bool refuse(std::string why) {
    // The false is passed back up to the parser, which stops there, so the first refusal is the
    // one reported.
    problem_ = std::move(why);
    return false;
  }

  // A value of a kind its place does not take; values under unknown keys are skipped.
  bool unexpected() {
    // False means the line is refused and true means the value is ignored. Depth 0 is tested first
    // because no key has been read there and key_ still has its initial value.
    if (depth_ == 0) return refuse("not a JSON object");
    if (depth_ == 2 && key_ == Key::Uuids) return refuse("\"uuids\": expected a list of texts");
    if (depth_ == 1 && key_ != Key::Other) {
      const auto index = static_cast<std::size_t>(key_);
      return refuse(fmt::format("\"{}\": expected {}", kKeyNames[index], kExpected[index]));
    }
    return true;
  }

  bool number(double value, std::optional<std::int64_t> integer) {
    if (member({Key::Time})) {
      // A negative time gets the "expected seconds, 0 or more" message; one that is too late gets
      // its own message with the limit.
      if (!std::isfinite(value) || value < 0) return unexpected();
      if (value > kLatestCaptureTime) {
        return refuse(fmt::format("\"t\": {} is out of range (at most {} seconds)", value, kLatestCaptureTime));
      }
      event_.t = value;
      hasTime_ = true;
      return true;
    }
    std::int64_t v = 0;
    Advertisement& adv = event_.advertisement;
    // From here on only integers are accepted; ranged() refuses a fraction before v is used.
    if (member({Key::Rssi})) {
      // What a report's signed byte holds; more is no measurement.
      if (!ranged(integer, -128, 127, v)) return false;
      adv.rssi = static_cast<long>(v);
      hasRssi_ = true;
      return true;
    }
    if (member({Key::TxPower})) {
      if (!ranged(integer, -128, 127, v)) return false;
      adv.txPowerLevel = static_cast<std::int8_t>(v);
      return true;
    }
    if (member({Key::Flags})) {
      if (!ranged(integer, 0, 255, v)) return false;
      adv.flags = static_cast<std::uint8_t>(v);
      return true;
    }
    if (member({Key::Appearance})) {
      if (!ranged(integer, 0, 65535, v)) return false;
      adv.appearance = static_cast<std::uint16_t>(v);
      return true;
    }
    return unexpected();
  }

  bool nested() {
    // Depth is raised only for a value that is being skipped, and the matching end event lowers it
    // again. Without that count, the members of a skipped object would be read as the line's own.
    if (!unexpected()) return false;
    ++depth_;
    return true;
  }

  CaptureEvent& event_;
  std::string problem_;
  std::string serviceUuid_;  // the "svc" member being read
  Key key_ = Key::Other;
  // 0 before the line's object, 1 among its members, 2 or more inside a nested value.
  int depth_ = 0;
  bool hasTime_ = false;
  bool hasType_ = false;
  bool hasRssi_ = false;
  bool hasState_ = false;
  bool hasMfg_ = false;
};

// Reads the plain lines that writers produce (one flat object whose texts have no
// escapes, with numbers, nulls and lists of texts) into an EventReader, many times
// faster than a general JSON parser. Anything else it leaves to the general parser,
// which then reads the line from the start.
class PlainLineReader {
 public:
  // Read means that the reader's verdict stands, even if it refused a value. NotPlain decides
  // nothing: the line may be valid JSON in another form or no JSON at all.
  enum class Outcome { Read, NotPlain };

  // `scratch` holds the texts handed on; kept by the caller so that it stays warm.
  PlainLineReader(std::string_view line, EventReader& reader, std::string& scratch)
      : line_(line), reader_(reader), buffer_(scratch) {}

  Outcome run() {
    if (!take('{')) return Outcome::NotPlain;
    reader_.start_object(0);
    if (take('}')) return end();
    do {
      std::string_view name;
      if (!text(name) || !take(':')) return Outcome::NotPlain;
      buffer_.assign(name);
      reader_.key(buffer_);
      bool accepted = true;
      // A refused value also ends the run, with Read: the reader already holds the reason, and a
      // second parse would only find it again.
      if (const auto outcome = value(accepted); outcome != Outcome::Read || !accepted) return outcome;
    } while (take(','));
    if (!take('}')) return Outcome::NotPlain;
    return end();
  }

 private:
  Outcome end() {
    reader_.end_object();
    skipSpace();
    // Text after the closing brace gives NotPlain, so the general parser words the error.
    return at_ == line_.size() ? Outcome::Read : Outcome::NotPlain;
  }

  void skipSpace() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
  }

  bool take(char c) {
    // Space before the wanted character is consumed even if the character does not match. That
    // does no harm, as JSON allows space at the places where this is called.
    skipSpace();
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A text without escapes or control characters.
  bool text(std::string_view& out) {
    // On success `out` is a view into the line, without the quotes, so it is copied to the scratch
    // buffer before it goes to the reader.
    if (!take('"')) return false;
    const std::size_t start = at_;
    for (; at_ < line_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(line_[at_]);
      if (c == '"') {
        out = line_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      // A backslash is left to the general parser, which decodes escapes; here it would end up in
      // the text undecoded.
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }

  // One value, handed to the reader; `accepted` false when the reader refused it.
  Outcome value(bool& accepted) {
    skipSpace();
    if (at_ >= line_.size()) return Outcome::NotPlain;
    const char c = line_[at_];
    if (c == '"') {
      std::string_view v;
      if (!text(v)) return Outcome::NotPlain;
      buffer_.assign(v);
      accepted = reader_.string(buffer_);
      return Outcome::Read;
    }
    if (c == '[') return list(accepted);
    if (c == '{') return object(accepted);
    // Only the first letters are compared. If the reader accepts the value, leftovers as in
    // "nullx" make the take() that follows fail, and the line becomes NotPlain.
    if (line_.substr(at_, 4) == "null") {
      at_ += 4;
      accepted = reader_.null();
      return Outcome::Read;
    }
    for (bool truth : {true, false}) {
      const std::string_view word = truth ? "true" : "false";
      if (line_.substr(at_, word.size()) == word) {
        at_ += word.size();
        accepted = reader_.boolean(truth);
        return Outcome::Read;
      }
    }
    return number(accepted);
  }

  // Only lists of texts are read here. A line with [1] is NotPlain, and the general parser then
  // decides whether the number is refused or skipped.
  Outcome list(bool& accepted) {
    ++at_;
    if (!(accepted = reader_.start_array(0))) return Outcome::Read;
    if (!take(']')) {
      do {
        std::string_view item;
        if (!text(item)) return Outcome::NotPlain;
        buffer_.assign(item);
        if (!(accepted = reader_.string(buffer_))) return Outcome::Read;
      } while (take(','));
      if (!take(']')) return Outcome::NotPlain;
    }
    accepted = reader_.end_array();
    return Outcome::Read;
  }

  // An object of texts to texts (service data).
  Outcome object(bool& accepted) {
    ++at_;
    // The reader decides what the object is. Under an unknown key it is walked through in the same
    // way and its texts are ignored.
    if (!(accepted = reader_.start_object(0))) return Outcome::Read;
    if (!take('}')) {
      do {
        std::string_view name;
        std::string_view item;
        if (!text(name) || !take(':')) return Outcome::NotPlain;
        buffer_.assign(name);
        reader_.key(buffer_);
        skipSpace();
        if (!text(item)) return Outcome::NotPlain;
        buffer_.assign(item);
        if (!(accepted = reader_.string(buffer_))) return Outcome::Read;
      } while (take(','));
      if (!take('}')) return Outcome::NotPlain;
    }
    accepted = reader_.end_object();
    return Outcome::Read;
  }

  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  Outcome number(bool& accepted) {
    const std::size_t start = at_;
    // Steps over a run of digits and returns its length, so 0 means that a required digit is
    // missing.
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (at_ < line_.size() && line_[at_] == '-') ++at_;
    const std::size_t leading = at_;
    // "0" and "-0" pass with one digit. "012" has three digits after a leading zero, which JSON
    // does not allow, so it is NotPlain.
    if (digits() == 0 || (line_[leading] == '0' && at_ - leading > 1)) return Outcome::NotPlain;
    bool integral = true;
    if (at_ < line_.size() && line_[at_] == '.') {
      ++at_;
      if (digits() == 0) return Outcome::NotPlain;
      integral = false;
    }
    if (at_ < line_.size() && (line_[at_] == 'e' || line_[at_] == 'E')) {
      ++at_;
      if (at_ < line_.size() && (line_[at_] == '+' || line_[at_] == '-')) ++at_;
      if (digits() == 0) return Outcome::NotPlain;
      integral = false;
    }
    const char* first = line_.data() + start;
    const char* last = line_.data() + at_;
    if (integral) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec != std::errc()) return Outcome::NotPlain;  // too large: the general parser knows
      // The two calls follow the general parser's split by sign. "-0" parses to 0 and goes the
      // unsigned way, which gives the same result in the reader.
      accepted = v < 0 ? reader_.number_integer(v) : reader_.number_unsigned(static_cast<std::uint64_t>(v));
      return Outcome::Read;
    }
    double v = 0;
    // A number too large for a double, such as 1e999, also goes to the general parser.
    if (std::from_chars(first, last, v).ec != std::errc()) return Outcome::NotPlain;
    buffer_.assign(first, last);
    accepted = reader_.number_float(v, buffer_);
    return Outcome::Read;
  }

  std::string_view line_;
  EventReader& reader_;
  std::size_t at_ = 0;
  std::string& buffer_;
};

void appendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace
}  // namespace ovt::detail

namespace ovt {

using detail::appendJsonText;
using detail::EventReader;
using detail::PlainLineReader;

// Returns nothing on success, else the reason. After a failure `event` may hold part of the line
// and should not be used.
std::optional<std::string> parseCaptureLine(std::string_view line, CaptureEvent& event) {
  {
    // One buffer per thread keeps its capacity from line to line without any locking.
    thread_local std::string scratch;
    EventReader reader(event);
    if (PlainLineReader(line, reader, scratch).run() == PlainLineReader::Outcome::Read) return reader.finish();
  }
  // A new reader is needed, not the one above: its constructor clears what the first attempt put
  // in the event. Otherwise a UUID read before the line proved not plain would be listed twice.
  EventReader reader(event);
  // The returned bool is not needed, because finish() knows of both a refusal and a syntax error.
  nlohmann::json::sax_parse(line, &reader);
  return reader.finish();
}

// Writes a line that parseCaptureLine can read. Optional members are left out when they hold the
// value that the reader starts from, which keeps lines short and loses nothing.
std::string formatCaptureLine(const CaptureEvent& event) {
  std::string out;
  out.reserve(128);
  // Microseconds, written in the shortest form that reads back the same; a time that
  // rounds to -0 is written 0, as it reads back.
  double t = std::round(event.t * 1e6) / 1e6;
  if (t == 0) t = 0;
  // A time of 1.23456789 is rounded to 1.234568. The doubled brace is fmt's way of writing a
  // single one.
  fmt::format_to(std::back_inserter(out), "{{\"t\":{}", t);
  if (event.kind == CaptureEvent::Kind::End) {
    out += R"(,"type":"end"})";
    return out;
  }
  if (event.kind == CaptureEvent::Kind::Power) {
    out += event.poweredOn ? R"(,"type":"power","state":"on"})" : R"(,"type":"power","state":"off"})";
    return out;
  }
  const Advertisement& adv = event.advertisement;
  out += R"(,"type":"adv")";
  // The test is for presence, not size: empty data still writes the key, while absent data leaves
  // it out.
  if (adv.manufacturerData) {
    out += R"(,"mfg":")";
    out += hexBytes(*adv.manufacturerData);
    out += '"';
  }
  out += R"(,"uuids":[)";
  for (std::size_t i = 0; i < adv.serviceUuids.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonText(out, adv.serviceUuids[i]);
  }
  // Written even when it is 0, because the reader refuses an advertisement without "rssi".
  fmt::format_to(std::back_inserter(out), "],\"rssi\":{}", adv.rssi);
  if (!adv.address.empty()) {
    out += R"(,"addr":)";
    appendJsonText(out, adv.address);
  }
  // False is not written, as the reader starts from false; the same holds for an Unknown address
  // type below.
  if (adv.scanResponse) out += R"(,"scan_rsp":true)";
  if (!adv.serviceData.empty()) {
    out += R"(,"svc":{)";
    for (std::size_t i = 0; i < adv.serviceData.size(); ++i) {
      if (i > 0) out += ',';
      appendJsonText(out, adv.serviceData[i].uuid);
      // The hexadecimal digits need no escaping, so they are quoted directly, unlike the UUID
      // text.
      out += ":\"";
      out += hexBytes(adv.serviceData[i].data);
      out += '"';
    }
    out += '}';
  }
  if (adv.localName) {
    out += R"(,"name":)";
    appendJsonText(out, *adv.localName);
  }
  if (adv.addressType != AddressType::Unknown) fmt::format_to(std::back_inserter(out), R"(,"addr_type":"{}")", addressTypeName(adv.addressType));
  // fmt prints the 8-bit integer types as numbers, not as characters, so a power of -12 is written
  // as -12.
  if (adv.txPowerLevel) fmt::format_to(std::back_inserter(out), R"(,"tx_power":{})", *adv.txPowerLevel);
  if (adv.flags) fmt::format_to(std::back_inserter(out), R"(,"flags":{})", *adv.flags);
  if (adv.appearance) fmt::format_to(std::back_inserter(out), R"(,"appearance":{})", *adv.appearance);
  out += '}';
  return out;
}

}  // namespace ovt
