// ovt scan --formats: open-format frames of a replayed capture, decoded beside the engine's
// records, with distance where the format gives a power at 1 m.
#include <gtest/gtest.h>

#include <fstream>

#include "ovt_runner.h"

namespace ovt::testing {
namespace {

using nlohmann::json;

// One frame of each format (the vectors of beacon_formats_test.cpp), a BTHome repeat and
// an encrypted BTHome frame sent twice.
constexpr const char* kCapture = R"({"t":0.5,"type":"adv","rssi":-60,"addr":"A4:C1:38:8D:18:B2","svc":{"FCD2":"40003F015E02820803AC170C830B"}}
{"t":0.6,"type":"adv","rssi":-61,"addr":"A4:C1:38:8D:18:B2","svc":{"FCD2":"40003F015E02820803AC170C830B"}}
{"t":0.8,"type":"adv","rssi":-70,"addr":"C1:02:03:04:05:06","svc":{"FEAA":"10F803676F6F2E676C2F417131387A46"}}
{"t":1.0,"type":"adv","rssi":-75,"addr":"CB:B8:33:4C:88:4F","mfg":"99040512FC5394C37C0004FFFC040CAC364200CDCBB8334C884F"}
{"t":1.2,"type":"adv","rssi":-59,"addr":"D0:00:00:00:00:01","mfg":"1801BEAC2F234454CF6D4A0FADF2F4911BA9FFA600010002C500"}
{"t":1.4,"type":"adv","rssi":-58,"addr":"54:48:E6:8F:80:A5","svc":{"FCD2":"41A47266C95F730011223378237214"}}
{"t":1.5,"type":"adv","rssi":-58,"addr":"54:48:E6:8F:80:A5","svc":{"FCD2":"41A47266C95F730011223378237214"}}
{"t":1.6,"type":"adv","rssi":-66,"addr":"A4:C1:38:00:00:01","svc":{"181A":"B2188D38C1A4FC08A816540B5D1704"}}
)";

// Gives each test the same capture and key file in a home of its own, so the tests differ only in
// the options they hand to scan(). readings() turns the output into one string per decoded frame,
// which makes order, repeats and field values comparable in one step.
class ScanFormats : public ::testing::Test {
 protected:
  ScanFormats() {
    // `ovt` is declared further down but already built when the constructor's body runs. The
    // temporary stream closes at the end of the statement, so the file is complete before a scan
    // reads it.
    std::ofstream(ovt.home() / "formats.jsonl") << kCapture;
    // One device per line, its address and then its key. Only the sender of the encrypted frames
    // is listed.
    std::ofstream(ovt.home() / "keys.txt") << "54:48:E6:8F:80:A5 231d39c1d7cc1ab1aee224cd096db932\n";
  }
  OvtRun scan(const std::vector<std::string>& extra) {
    // --fast replays without waiting for the capture's times, and `readings` needs the JSON lines.
    std::vector<std::string> args{"scan", "--source", "replay:" + (ovt.home() / "formats.jsonl").string(), "--fast",
                                  "--format", "jsonl"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ovt(args);
  }
  // "format address status field=value..." per reading line.
  static std::vector<std::string> readings(const OvtRun& run) {
    std::vector<std::string> lines;
    for (const json& line : run.json()) {
      // Other events may stand between the readings in the same output.
      if (line["event"] != "reading") continue;
      std::string text = line["format"].get<std::string>() + " " + line["address"].get<std::string>() + " " +
                         line["status"].get<std::string>();
      // dump() keeps the JSON form: strings stay in quotes, and a whole number held as a float
      // shows its ".0", as in temperature=23.0.
      for (const json& field : line["fields"]) text += " " + field["name"].get<std::string>() + "=" + field["value"].dump();
      lines.push_back(text);
    }
    return lines;
  }

  Ovt ovt;
};

TEST_F(ScanFormats, DecodesEachFormatOnceAndOpensEncryptedFramesWithTheirKey) {
  const OvtRun run = scan({"--formats", "all", "--bthome-keys", (ovt.home() / "keys.txt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Eight frames give six readings, in the order of the capture and not of the formats. The keys
  // file is given here, so the encrypted frame shows its fields like a plain one.
  const std::vector<std::string> expected{
      "bthome A4:C1:38:8D:18:B2 ok packet_id=63 battery=94 temperature=21.78 humidity=60.6 voltage=2.947",
      "eddystone-url C1:02:03:04:05:06 ok tx_power_0m=-8 url=\"https://goo.gl/Aq18zF\"",
      "ruuvi CB:B8:33:4C:88:4F ok temperature=24.3 humidity=53.49 pressure=1000.44 acceleration_x=0.004 "
      "acceleration_y=-0.004 acceleration_z=1.036 voltage=2.977 tx_power=4 movement_counter=66 "
      "measurement_sequence=205 mac=\"CB:B8:33:4C:88:4F\"",
      "altbeacon D0:00:00:00:00:01 ok beacon_id=\"2F234454CF6D4A0FADF2F4911BA9FFA600010002\" reference_rssi=-59 "
      "manufacturer_reserved=0",
      "bthome 54:48:E6:8F:80:A5 ok temperature=25.06 humidity=50.55",
      "pvvx A4:C1:38:00:00:01 ok mac=\"A4:C1:38:8D:18:B2\" temperature=23.0 humidity=58.0 voltage=2.9 battery=93 "
      "measurement_count=23 flags=4",
  };
  EXPECT_EQ(readings(run), expected);  // the packet-id repeat and the encrypted repeat dropped

  // The AltBeacon is heard at its reference RSSI: 1 m, near; Eddystone's 0 m power less 41 dB, 11 m away.
  for (const json& line : run.json()) {
    if (line["event"] != "reading") continue;
    if (line["format"] == "altbeacon") {
      // Heard at -59 with a reference of -59, the difference is 0 dB, and 10^0 is 1 m.
      EXPECT_EQ(line["distance"], json::parse(R"({"metres":1.0,"proximity":"near"})"));
    } else if (line["format"] == "eddystone-url") {
      // -8 less 41 makes -49 at 1 m. Heard at -70, the frame is 21 dB weaker, and 10^(21/20) is
      // about 11.2 m.
      EXPECT_EQ(line["distance"]["proximity"], "far");
    } else if (line["format"] == "ruuvi") {
      // The frame's tx_power of 4 is not used as a power at 1 m. The distance object is still
      // present, with null for the metres.
      EXPECT_EQ(line["distance"], json::parse(R"({"metres":null,"proximity":"unknown"})"));
    }
  }
}

TEST_F(ScanFormats, AListKeepsTheOthersOutAndAFrameWithoutItsKeyIsSaidSo) {
  // The order of the list has no effect on the output: bthome comes first below because its frame
  // does in the capture.
  const OvtRun run = scan({"--formats", "ruuvi,bthome"});
  // A missing key is told in the reading's status and does not fail the scan.
  ASSERT_EQ(run.status, 0) << run.err;
  // Both encrypted frames are listed. Unlike in the test with the key, the second one is not
  // dropped as a repeat.
  const std::vector<std::string> expected{
      "bthome A4:C1:38:8D:18:B2 ok packet_id=63 battery=94 temperature=21.78 humidity=60.6 voltage=2.947",
      "ruuvi CB:B8:33:4C:88:4F ok temperature=24.3 humidity=53.49 pressure=1000.44 acceleration_x=0.004 "
      "acceleration_y=-0.004 acceleration_z=1.036 voltage=2.977 tx_power=4 movement_counter=66 "
      "measurement_sequence=205 mac=\"CB:B8:33:4C:88:4F\"",
      "bthome 54:48:E6:8F:80:A5 encrypted, no key for the device",
      "bthome 54:48:E6:8F:80:A5 encrypted, no key for the device",
  };
  EXPECT_EQ(readings(run), expected);
}

TEST_F(ScanFormats, BadOptionsFailWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Never created. The second case names it too but expects the complaint about --formats, which
  // shows that the options are checked against each other before the file is opened.
  const std::string missing = (ovt.home() / "none.txt").string();
  const Case cases[] = {
      {{"--formats", "ruuvi,uribeacon"}, 2,
       "ovt scan: --formats: unknown format \"uribeacon\"; known: all, bthome, eddystone, altbeacon, ruuvi, atc, "
       "ibeacon (see ovt scan --help)"},
      {{"--formats", "ruuvi", "--bthome-keys", missing}, 2,
       "ovt scan: --bthome-keys needs bthome in --formats (see ovt scan --help)"},
      {{"--formats", "bthome", "--bthome-keys", missing}, 1, "ovt scan: cannot read the keys file " + missing},
  };
  for (const Case& c : cases) {
    const OvtRun run = scan(c.args);
    // 2 stands for options that are wrong in themselves, 1 for a file that cannot be read.
    // args[1], the list of formats, tells the cases apart in a failure.
    EXPECT_EQ(run.status, c.status) << c.args[1];
    // Comparing the whole list of lines also rules out a second message.
    EXPECT_EQ(run.errLines(), std::vector<std::string>{c.error}) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(ScanDistance, EachRecordGetsTheDistanceOfItsSmoothedRssiAndItsTxPower) {
  Ovt ovt;
  // The exponent is given so that the expected metres do not depend on the default. With 2, every
  // 20 dB make a factor of 10.
  const OvtRun run = ovt({"scan", "--source", "replay:" + shippedCapture("sensors.jsonl").string(), "--fast", "--format",
                          "jsonl", "--distance", "--path-loss-exponent", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t records = 0;
  for (const json& line : run.json()) {
    if (!line.contains("record")) continue;
    ++records;
    // Has to stop the test, as reading a missing key from a const json object is undefined.
    ASSERT_TRUE(line.contains("distance")) << line.dump();
    // Only the first record is checked by its number: nothing has been smoothed yet, so its RSSI
    // is that of a single reading. Later ones depend on those before them.
    if (records == 1) {
      // Its first reading: RSSI -55 and txPower 197, the signed byte -59: 4 dB above the
      // power at 1 m is 10^(-4/20) m.
      EXPECT_EQ(line["record"]["rssi"], -55);
      EXPECT_EQ(line["distance"], json::parse(R"({"metres":0.63,"proximity":"near"})"));
    }
  }
  // Without this the test would pass on a scan that printed no records.
  EXPECT_GT(records, 0U);
}

TEST(ScanDistance, RangedBeaconsGetTheDistanceOfTheirMeasuredPower) {
  // The shipped iBeacons send measured power 0xC5, -59 dBm; ranging itself does not carry it.
  Ovt ovt;
  // In this mode the results come as "ranged" events holding a list of records, with the distances
  // in a list beside them.
  const OvtRun run = ovt({"scan", "--mode", "ibeacon", "--uuid", "7B3E5C2A-9D41-4F0B-8A6E-1C2D3E4F5A6B", "--source",
                          "replay:" + shippedCapture("ibeacons.jsonl").string(), "--fast", "--format", "jsonl",
                          "--distance"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t ranged = 0;
  for (const json& line : run.json()) {
    if (line["event"] != "ranged") continue;
    ++ranged;
    // The two lists belong together by position, so they must be equally long.
    ASSERT_EQ(line["distances"].size(), line["records"].size());
    for (const json& distance : line["distances"]) {
      // Metres are null when no power at 1 m is known, so a number shows that the measured power
      // was found.
      EXPECT_TRUE(distance["metres"].is_number()) << line.dump();
      EXPECT_NE(distance["proximity"], "unknown");
    }
  }
  // The checks above run only inside the loop, so at least one ranged event has to have come.
  EXPECT_GT(ranged, 0U);
}

}  // namespace
}  // namespace ovt::testing
