// The distance estimate's error in a simulation with known positions: a receiver at a
// known distance from a beacon hears RSSI from a log-distance path-loss model with
// log-normal shadowing (sigma 4 dB) and, one reading in ten, a 15 dB fade (a body or a
// multipath null). For 2,000 positions per band and 5 readings per position it prints
// the median and 90th-percentile absolute error per distance band, for one reading,
// for the mean of five, for the running median of five (what the library does), and for
// AltBeacon's curve-fitted model on the same median RSSI. Not a timing: a table.
//   build/bench/distance_error_bench [exponent]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "orvelant/formats/Distance.h"

namespace {

constexpr int kRssiAtOneMetre = -59;
constexpr double kShadowingDb = 4.0;
constexpr double kFadeChance = 0.1;
constexpr double kFadeDb = 15.0;
constexpr int kPositionsPerBand = 2000;

struct Band {
  double from, to;
};
constexpr std::array<Band, 5> kBands{{{0.5, 1}, {1, 2}, {2, 4}, {4, 8}, {8, 16}}};

// The Android Beacon Library's curve with its default (Nexus 4) coefficients.
double altBeaconCurve(double rssi) {
  const double ratio = rssi / kRssiAtOneMetre;
  return ratio < 1.0 ? std::pow(ratio, 10) : 0.42093 * std::pow(ratio, 6.9476) + 0.54992;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const double exponent = argc > 1 ? std::atof(argv[1]) : 2.5;
  if (!(exponent > 0)) {
    std::fprintf(stderr, "distance_error_bench: the exponent must be a positive number\n");
    return 1;
  }
  const ovt::PathLossModel model{exponent, 0.0};
  std::mt19937 random(21);
  std::normal_distribution<double> shadowing(0.0, kShadowingDb);
  std::bernoulli_distribution fade(kFadeChance);

  std::printf("path-loss exponent %.1f (the same in the model and the estimate), shadowing %.0f dB, "
              "%.0f%% fades of %.0f dB, %d positions per band, 5 readings each\n",
              exponent, kShadowingDb, kFadeChance * 100, kFadeDb, kPositionsPerBand);
  std::printf("absolute error in metres, median / 90th percentile (and as a share of the true distance)\n");
  std::printf("%-10s %-22s %-22s %-22s %-22s %s\n", "band (m)", "one reading", "mean of 5", "median of 5 (ovt)",
              "AltBeacon curve", "proximity right");
  for (const Band& band : kBands) {
    std::uniform_real_distribution<double> where(band.from, band.to);
    std::array<std::vector<double>, 4> errors;
    std::array<std::vector<double>, 4> relative;
    int proximityRight = 0;
    for (int position = 0; position < kPositionsPerBand; ++position) {
      const double truth = where(random);
      const double expected = kRssiAtOneMetre - 10 * exponent * std::log10(truth);
      std::array<double, 5> readings{};
      for (double& rssi : readings) rssi = std::round(expected + shadowing(random) - (fade(random) ? kFadeDb : 0));
      double mean = 0;
      for (const double rssi : readings) mean += rssi / readings.size();
      std::array<double, 5> sorted = readings;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted[2];
      const std::array<double, 4> estimates{*ovt::estimateDistance(readings[0], kRssiAtOneMetre, model),
                                            *ovt::estimateDistance(mean, kRssiAtOneMetre, model),
                                            *ovt::estimateDistance(median, kRssiAtOneMetre, model),
                                            altBeaconCurve(median)};
      for (std::size_t i = 0; i < estimates.size(); ++i) {
        errors[i].push_back(std::abs(estimates[i] - truth));
        relative[i].push_back(std::abs(estimates[i] - truth) / truth);
      }
      proximityRight += ovt::classifyProximity(estimates[2]) == ovt::classifyProximity(truth);
    }
    std::printf("%4.1f-%-5.1f", band.from, band.to);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      std::printf(" %4.2f / %5.2f (%2.0f%%/%3.0f%%)", percentile(errors[i], 0.5), percentile(errors[i], 0.9),
                  100 * percentile(relative[i], 0.5), 100 * percentile(relative[i], 0.9));
    }
    std::printf("  %.0f%%\n", 100.0 * proximityRight / kPositionsPerBand);
  }
  return 0;
}
