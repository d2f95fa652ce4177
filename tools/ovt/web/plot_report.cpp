// SPDX-License-Identifier: Apache-2.0
#include "web/plot_report.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "web/web_assets.h"

namespace ovt::tool::web {
namespace {

bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// A file's text to put between <tag> and </tag>: it must not close the element itself.
std::string_view inlined(const char* name, std::string_view closing) {
  const std::string_view text = *embeddedFile(name);
  if (containsFolded(text, closing)) throw std::logic_error(std::string(name) + " cannot be inlined");
  return text;
}

// HTML's special characters as references, for text outside a script.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string plotReport(SeriesStore& series, const std::string& title, std::size_t columns) {
  std::string data = series.allSeriesJson(columns);
  // '<' stands only inside JSON strings, where \u003c means the same: nothing in the
  // data can close its script element.
  std::string safeData;
  safeData.reserve(data.size());
  for (const char c : data) {
    if (c == '<') {
      safeData += "\\u003c";
    } else {
      safeData += c;
    }
  }
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
          "style-src 'unsafe-inline'; img-src data:\">\n";
  html += "<title>" + escaped(title) + "</title>\n<style>\n";
  html += inlined("uPlot.css", "</style");
  html += inlined("style.css", "</style");
  html += "</style>\n</head>\n<body class=\"report\">\n<header><h1>" + escaped(title) +
          "</h1><p id=\"summary\"></p></header>\n<main id=\"plots\"></main>\n";
  html += "<script type=\"application/json\" id=\"ovt-log\">" + safeData + "</script>\n<script>\n";
  html += inlined("uPlot.js", "</script");
  html += "\n</script>\n<script>\n";
  html += inlined("plots.js", "</script");
  html += "\n</script>\n<script>\n";
  html += inlined("report.js", "</script");
  html += "\n</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace ovt::tool::web
