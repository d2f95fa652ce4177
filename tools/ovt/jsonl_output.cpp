// SPDX-License-Identifier: Apache-2.0
#include <cmath>
#include <mutex>
#include <optional>

#include "background_writer.h"
#include "command.h"
#include "json_writer.h"
#include "record_json.h"
#include "scan_output.h"

namespace ovt::tool {
namespace {

// Writes scan events as JSON lines. Each event method takes mutex_, builds its line in line_ with
// a JsonWriter that lives in an inner block, and calls emit after that block. emit adds the
// newline and either hands the line to the background writer or writes and flushes it on the
// calling thread. The lookups given at construction may be empty, and then their keys are left
// out. finish comes last and is where a failed write is reported.
class JsonLinesOutput final : public ScanOutput {
 public:
  // Nobody follows a virtual-time run line by line: it is written in large pieces by a
  // thread of its own.
  JsonLinesOutput(std::FILE* out, bool flushEachLine, GatewayLookup gateway, RecordDistances distances)
      : out_(out), gateway_(std::move(gateway)), distance_(std::move(distances.record)), fleetDistances_(std::move(distances.fleet)) {
    if (!flushEachLine) background_.emplace(out);
  }

  void beacon(double t, const OVTBeaconDataModel& record) override { recordLine(t, "beacon", record); }
  void emergency(double t, const OVTBeaconDataModel& record) override { recordLine(t, "emergency", record); }

  void bytes(double t, const std::vector<std::string>& bytes) override {
    std::lock_guard lock(mutex_);
    // Empties the last event's line; the string's storage can be used again.
    line_.clear();
    {
      // Must be gone before emit: until its destructor runs, line_ may be longer than the text,
      // and the newline would land after the surplus.
      JsonWriter json(line_);
      begin(json, t, "bytes");
      json.key("bytes").beginArray();
      for (const auto& text : bytes) json.value(text);
      json.endArray().endObject();
    }
    emit();
  }

  void ranged(double t, const std::vector<BeaconRecord>& records) override {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      JsonWriter json(line_);
      begin(json, t, "ranged");
      json.key("records").beginArray();
      for (const auto& record : records) writeRecord(json, *record);
      json.endArray();
      // One distance per record, in the order of "records", so that a reader can match them by
      // index.
      if (distance_) {
        json.key("distances").beginArray();
        for (const auto& record : records) writeDistanceObject(json, distance_(*record));
        json.endArray();
      }
      json.endObject();
    }
    emit();
  }

  void formatReading(double t, const FormatSighting& sighting) override {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      JsonWriter json(line_);
      const FormatReading& reading = sighting.reading;
      begin(json, t, "reading");
      json.key("address").value(sighting.address).key("rssi").value(static_cast<std::int64_t>(sighting.rssi));
      json.key("format").value(formatName(reading.format)).key("status").value(statusText(sighting.status));
      json.key("fields").beginArray();
      for (const ReadingField& field : reading.fieldList()) {
        json.beginObject().key("name").value(field.name).key("value");
        const std::string text = fieldText(reading, field);
        // These kinds go out unquoted, so fieldText must give valid JSON for them; text of other
        // kinds is quoted and escaped by value.
        const bool number = field.kind == FieldKind::kNumber || field.kind == FieldKind::kBinary || field.kind == FieldKind::kEvent;
        if (number) {
          json.raw(text);
        } else {
          json.value(text);
        }
        json.key("unit").value(field.unit).endObject();
      }
      json.endArray();
      writeDistance(json, sighting.distance);
      json.endObject();
    }
    emit();
  }

  void finish() override {
    // emit does not look at what fwrite and fflush return. The stream's error flag stays set after
    // a failure, so ferror still finds one from an earlier line that a last successful fflush
    // would hide.
    const bool written = background_ ? background_->finish() : std::fflush(out_) == 0 && !std::ferror(out_);
    if (!written) throw Failure("cannot write the output");
  }

 private:
  // The line of a single record, for beacons and emergencies alike; only the event name differs.
  void recordLine(double t, const char* event, const OVTBeaconDataModel& record) {
    std::lock_guard lock(mutex_);
    line_.clear();
    {
      JsonWriter json(line_);
      begin(json, t, event);
      json.key("record");
      writeRecord(json, record);
      if (gateway_) {
        json.key("gateway");
        // A lookup that finds no gateway writes null, while no lookup at all leaves the key out.
        if (auto best = gateway_(record)) {
          json.value(*best);
        } else {
          json.null();
        }
      }
      // The fleet lookup wins over the plain one, so "distance" is written once: here it is the
      // best of the gateways' estimates, followed by the estimate of each.
      if (fleetDistances_) {
        // One look, so that each gateway's smoother takes this report once.
        const FleetDistances distances = fleetDistances_(record);
        writeDistance(json, distances.best);
        json.key("gateway_distances").beginObject();
        for (const auto& [gateway, estimate] : distances.byGateway) {
          json.key(gateway);
          writeDistanceObject(json, estimate);
        }
        json.endObject();
      } else if (distance_) {
        writeDistance(json, distance_(record));
      }
      json.endObject();
    }
    emit();
  }

  static void writeDistance(JsonWriter& json, const DistanceEstimate& distance) {
    json.key("distance");
    writeDistanceObject(json, distance);
  }
  static void writeDistanceObject(JsonWriter& json, const DistanceEstimate& distance) {
    json.beginObject().key("metres");
    if (distance.metres) {
      // To the centimetre: 1.2345 becomes 123.45, rounds to 123 and is written as 1.23.
      json.value(std::round(*distance.metres * 100) / 100);
    } else {
      json.null();
    }
    json.key("proximity").value(proximityName(distance.proximity)).endObject();
  }

  // Leaves the object open, so that the caller adds its own keys and then calls endObject.
  static void begin(JsonWriter& json, double t, const char* event) {
    json.beginObject().key("t").milliseconds(t).key("event").value(event);
  }

  // Call with mutex_ held and the line's JsonWriter gone.
  void emit() {
    line_ += '\n';
    if (background_) {
      background_->write(line_);
    } else {
      std::fwrite(line_.data(), 1, line_.size(), out_);
      // Flushed line by line, so that a reader at the other end of a pipe sees an event when it
      // happens.
      std::fflush(out_);
    }
  }

  // Borrowed: it is flushed here but not closed, and must outlive this object.
  std::FILE* out_;
  GatewayLookup gateway_;
  DistanceLookup distance_;
  FleetDistanceLookup fleetDistances_;
  // Empty when lines are flushed one by one; emit and finish choose their path by it.
  std::optional<BackgroundWriter> background_;
  // Held from clearing line_ until emit is done, so that events from different threads neither
  // share a half-built line nor mix in the output.
  std::mutex mutex_;
  std::string line_;
};

}  // namespace

std::unique_ptr<ScanOutput> makeJsonLinesOutput(std::FILE* out, bool flushEachLine, GatewayLookup gateway,
                                                RecordDistances distances) {
  return std::make_unique<JsonLinesOutput>(out, flushEachLine, std::move(gateway), std::move(distances));
}

}  // namespace ovt::tool
