/*
 * Shows a scan as a text table: one row per sensor record, then one per sender and format. The
 * callbacks only store what they hear, under one mutex, and draw() turns that state into a frame.
 * A live table has a thread that redraws it about four times a second; otherwise the table is
 * written once, by finish(). stopping() freezes the time and the contents, and finish() ends the
 * thread before it draws the last frame.
 */
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "device_row.h"
#include "scan_output.h"

namespace ovt::tool {
namespace {

std::string textOr(const std::string& text) { return text.empty() ? "-" : text; }

// The size is taken only above 4 rows, and 24 stands in when `out` is no terminal, so the result
// is at least 5 and draw() can subtract its 3 fixed lines without wrapping below zero.
std::size_t terminalRows(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_row > 4) return size.ws_row;
  return 24;
}

class TableOutput final : public ScanOutput {
 public:
  TableOutput(std::FILE* out, bool live, std::string title, std::function<Date()> now, Date start,
              GatewayLookup gateway, DistanceLookup distance)
      : out_(out),
        live_(live),
        title_(std::move(title)),
        now_(std::move(now)),
        start_(start),
        gateway_(std::move(gateway)),
        distance_(std::move(distance)) {
    // Without a thread, nothing is written before finish().
    if (!live_) return;
    drawer_ = std::thread([this] {
      // wait_for() gives the mutex up while it sleeps, so callbacks get in between frames, and
      // holds it again while draw() reads the rows.
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return finished_; })) draw(lock);
    });
  }

  // Needed when finish() was never called: destroying a thread that is still joinable ends the
  // program.
  ~TableOutput() override { stopDrawing(); }

  void beacon(double, const OVTBeaconDataModel& record) override {
    std::lock_guard lock(mutex_);
    update(record);
  }
  void emergency(double, const OVTBeaconDataModel& record) override {
    std::lock_guard lock(mutex_);
    update(record);
  }
  void bytes(double, const std::vector<std::string>&) override {}
  void ranged(double, const std::vector<BeaconRecord>& records) override {
    std::lock_guard lock(mutex_);
    for (const auto& record : records) update(*record);
  }
  void formatReading(double, const FormatSighting& sighting) override {
    std::lock_guard lock(mutex_);
    // Readings that arrive after stopping() would alter the frozen table.
    if (stoppedAt_) return;
    std::string fields;
    for (const ReadingField& field : sighting.reading.fieldList()) {
      fields += fmt::format("{}{}={}{}", fields.empty() ? "" : " ", field.name, fieldText(sighting.reading, field), field.unit);
    }
    if (sighting.status != DecodeStatus::kOk) fields += fmt::format("{}({})", fields.empty() ? "" : " ", statusText(sighting.status));
    // A later reading of the same sender and format replaces the row; another format from that
    // sender gets a row of its own.
    FormatRow& row = formatRows_[{sighting.address, formatName(sighting.reading.format)}];
    row.rssi = sighting.rssi;
    row.fields = std::move(fields);
    row.distance = distanceText(sighting.distance);
    row.heardAt = now_();
  }
  // What the stop itself reports (every present sensor lost) is left out of the table.
  void stopping() override {
    std::lock_guard lock(mutex_);
    stoppedAt_ = now_();
  }

  void finish() override {
    // The thread has to be gone first, or it could draw once more after the last frame.
    stopDrawing();
    std::unique_lock lock(mutex_);
    draw(lock);
  }

 private:
  void stopDrawing() {
    // True for a table that is not live and after an earlier join, so finish() followed by the
    // destructor is fine.
    if (!drawer_.joinable()) return;
    {
      // Set under the mutex so the thread cannot miss it between its test and its sleep. The block
      // releases the mutex before join(), because the thread needs it to wake up and end; joining
      // with it held would deadlock.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_one();
    drawer_.join();
  }

  struct FormatRow {
    long rssi = 0;
    std::string fields;
    std::string distance;
    Date heardAt;
  };

  static std::string distanceText(const DistanceEstimate& distance) {
    if (!distance.metres) return "-";
    return fmt::format("{:.1f}m {}", *distance.metres, proximityName(distance.proximity));
  }

  // Called with the lock held. A row belongs to the address of the record object, so a sensor must
  // keep the same object through the run to keep its row.
  void update(const OVTBeaconDataModel& record) {
    if (stoppedAt_) return;
    // The size before growing is the new row's index: with two rows known, a third record gets 2.
    // The three vectors grow together so that one index fits them all.
    auto [at, added] = index_.try_emplace(&record, rows_.size());
    if (added) {
      rows_.emplace_back();
      gateways_.emplace_back();
      distances_.emplace_back();
    }
    rows_[at->second].copy(record);
    if (gateway_) gateways_[at->second] = gateway_(record).value_or("-");
    if (distance_) distances_[at->second] = distanceText(distance_(record));
  }

  // One line per sender and format, below the records.
  void drawFormatRows(const Date now, const std::function<void(std::string)>& line) {
    if (formatRows_.empty()) return;
    line(fmt::format("{:<17}  {:<13}  {:>4}  {:<14}  {:>6}  {}", "ADDRESS", "FORMAT", "RSSI", "DISTANCE", "HEARD", "READING"));
    for (const auto& [key, row] : formatRows_) {
      // Held at 0 so that a clock reading slightly before heardAt does not show a negative age.
      const double heard = std::max(0.0, std::chrono::duration<double>(now - row.heardAt).count());
      line(fmt::format("{:<17}  {:<13}  {:>4}  {:<14}  {:>5.1f}s  {}", key.first, key.second, row.rssi, row.distance, heard,
                       row.fields));
    }
  }

  // Called with the lock held; writes the whole frame at once.
  void draw(std::unique_lock<std::mutex>&) {
    // After stopping() the ages are counted to that moment and grow no further.
    const Date now = stoppedAt_.value_or(now_());
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    std::size_t present = 0;
    std::size_t keyWidth = 4;
    for (const DeviceRow& row : rows_) {
      present += row.status == 1;
      keyWidth = std::max(keyWidth, row.key.size());
    }
    std::string frame;
    auto line = [&](std::string text) {
      frame += text;
      // Erases the rest of the line, since a live frame is written over the last one and a shorter
      // text would leave the old tail.
      if (live_) frame += "\x1b[K";
      frame += '\n';
    };
    line(fmt::format("{} · {:.1f} s · {} known, {} present", title_, elapsed, rows_.size(), present));
    line(fmt::format("{:<{}}  {:<17}  {:>8}  {:>8}  {:>7}  {:>4}  {:<7}  {:>6}", "KEY", keyWidth, "UNIQUE ID", "TEMP",
                     "HUMIDITY", "BATTERY", "RSSI", "STATUS", "HEARD") +
         (distance_ ? "  DISTANCE      " : "") + (gateway_ ? "  GATEWAY" : ""));
    // The 3 lines are the title, the heading and the "... more" line: 24 terminal rows leave room
    // for 21 sensors. Output that is not live lists them all.
    const std::size_t room = live_ ? terminalRows(out_) - 3 : rows_.size();
    for (std::size_t i = 0; i < rows_.size() && i < room; ++i) {
      const DeviceRow& row = rows_[i];
      const char* status = row.status == 1 ? "present" : row.status == 2 ? "lost" : "-";
      const std::string heard =
          row.heardAt ? fmt::format("{:.1f}s", std::max(0.0, std::chrono::duration<double>(now - *row.heardAt).count()))
                      : "-";
      std::string text = fmt::format("{:<{}}  {:<17}  {:>8}  {:>8}  {:>7}  {:>4}  {:<7}  {:>6}", textOr(row.key), keyWidth,
                                     textOr(row.uniqueId), textOr(row.temperature), textOr(row.humidity), row.battery,
                                     row.rssi, status, heard);
      if (distance_) text += fmt::format("  {:<14}", distances_[i]);
      if (gateway_) text += "  " + gateways_[i];
      if (row.emergency >= 1) text += "  EMERGENCY";
      // Colours go on after the padding, as format() would count the escape characters as width
      // and push the columns out of line.
      if (live_ && row.emergency >= 1) text = "\x1b[31m" + text + "\x1b[0m";
      if (live_ && row.status == 2) text = "\x1b[2m" + text + "\x1b[0m";
      line(std::move(text));
    }
    if (rows_.size() > room) line(fmt::format("... and {} more", rows_.size() - room));
    drawFormatRows(now, line);
    if (live_) {
      // Back to the top of the previous frame, then over it; clear what it left below.
      if (drawnLines_ > 0) frame.insert(0, fmt::format("\x1b[{}A\r", drawnLines_));
      frame += "\x1b[J";
      // The next frame moves up by this count: 8 sensors with title and heading make 10 lines. The
      // escapes added above hold no newline and do not disturb it.
      drawnLines_ = static_cast<std::size_t>(std::count(frame.begin(), frame.end(), '\n'));
    }
    std::fwrite(frame.data(), 1, frame.size(), out_);
    std::fflush(out_);
  }

  std::FILE* out_;
  const bool live_;
  const std::string title_;
  const std::function<Date()> now_;
  const Date start_;
  const GatewayLookup gateway_;
  const DistanceLookup distance_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::optional<Date> stoppedAt_;
  // The keys are only compared, never followed; draw() works from the copies in rows_.
  std::map<const OVTBeaconDataModel*, std::size_t> index_;
  std::vector<DeviceRow> rows_;
  std::vector<std::string> gateways_;   // beside rows_, with a GATEWAY column
  std::vector<std::string> distances_;  // beside rows_, with a DISTANCE column
  // The key holds just a view of the format's name, whose text must outlive this map.
  std::map<std::pair<std::string, std::string_view>, FormatRow> formatRows_;  // by address and format
  std::size_t drawnLines_ = 0;
  std::thread drawer_;
};

}  // namespace

// The stream is not closed here and must stay open as long as the returned object. An empty
// `gateway` or `distance` leaves out its column.
std::unique_ptr<ScanOutput> makeTableOutput(std::FILE* out, bool live, std::string title, std::function<Date()> now,
                                            Date start, GatewayLookup gateway, DistanceLookup distance) {
  return std::make_unique<TableOutput>(out, live, std::move(title), std::move(now), start, std::move(gateway),
                                       std::move(distance));
}

}  // namespace ovt::tool
