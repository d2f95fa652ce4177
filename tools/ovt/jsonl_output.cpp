#include <cmath>
#include <mutex>

#include "json_writer.h"
#include "record_json.h"
#include "scan_output.h"

namespace ovt::tool {
namespace {

class JsonLinesOutput final : public ScanOutput {
 public:
  JsonLinesOutput(std::FILE* out, bool flushEachLine) : out_(out), flushEachLine_(flushEachLine) {}

  void beacon(double t, const OVTBeaconDataModel& record) override { recordLine(t, "beacon", record); }
  void emergency(double t, const OVTBeaconDataModel& record) override { recordLine(t, "emergency", record); }

  void bytes(double t, const std::vector<std::string>& bytes) override {
    std::lock_guard lock(mutex_);
    JsonWriter json = begin(t, "bytes");
    json.key("bytes").beginArray();
    for (const auto& text : bytes) json.value(text);
    json.endArray();
    end(json);
  }

  void ranged(double t, const std::vector<BeaconRecord>& records) override {
    std::lock_guard lock(mutex_);
    JsonWriter json = begin(t, "ranged");
    json.key("records").beginArray();
    for (const auto& record : records) writeRecord(json, *record);
    json.endArray();
    end(json);
  }

  void finish() override { std::fflush(out_); }

 private:
  void recordLine(double t, const char* event, const OVTBeaconDataModel& record) {
    std::lock_guard lock(mutex_);
    JsonWriter json = begin(t, event);
    json.key("record");
    writeRecord(json, record);
    end(json);
  }

  JsonWriter begin(double t, const char* event) {
    line_.clear();
    JsonWriter json(line_);
    json.beginObject().key("t").value(std::round(t * 1000) / 1000).key("event").value(event);
    return json;
  }

  void end(JsonWriter& json) {
    json.endObject();
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), out_);
    if (flushEachLine_) std::fflush(out_);
  }

  std::FILE* out_;
  const bool flushEachLine_;
  std::mutex mutex_;
  std::string line_;
};

}  // namespace

std::unique_ptr<ScanOutput> makeJsonLinesOutput(std::FILE* out, bool flushEachLine) {
  return std::make_unique<JsonLinesOutput>(out, flushEachLine);
}

}  // namespace ovt::tool
