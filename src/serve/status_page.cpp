#include "status_page.h"

#include "reading.h"

#include <cstdio>

namespace tvm::serve {
namespace {

std::string OneDecimal(const std::optional<std::int16_t>& tenths, const char* unit) {
    if (!tenths) {
        return "&mdash;";
    }
    return device::TenthsText(*tenths) + " " + unit;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string FormatAge(std::int64_t ms) {
    const std::int64_t s = ms < 0 ? 0 : ms / 1000;
    char buf[64];
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else if (s < 86400) {
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    }
    return buf;
}

std::string RenderStatusPage(const std::vector<LineMetrics>& lines, std::int64_t nowMs) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"refresh\" content=\"10\">\n"
        "<title>tvm84h serve</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1em;color:#222;background:#fff}\n"
        "h1{font-size:1.3em;margin:0 0 .2em}\n"
        "p{margin:.3em 0 1em}\n"
        "table{border-collapse:collapse;width:100%;max-width:60em}\n"
        "th,td{text-align:left;padding:.35em .6em;border-bottom:1px solid #ddd}\n"
        "th{background:#f3f3f3}\n"
        "td.num{text-align:right;font-variant-numeric:tabular-nums}\n"
        ".ok{color:#176c2e;font-weight:bold}.bad{color:#b3261e;font-weight:bold}"
        ".none{color:#777}\n"
        "@media (max-width:40em){thead{display:none}table,tbody,tr,td{display:block;width:auto}"
        "tr{border:1px solid #ccc;border-radius:.4em;margin:0 0 .8em;padding:.3em}"
        "td{border:0;padding:.15em .3em}td.num{text-align:left}"
        "td::before{content:attr(data-label) \": \";color:#555;font-weight:normal}}\n"
        "</style>\n</head>\n<body>\n<h1>tvm84h serve</h1>\n"
        "<p>Version " TVM84H_VERSION
        ". The readings for Prometheus: <a href=\"/metrics\">/metrics</a>. This page "
        "reloads every 10 s.</p>\n"
        "<table>\n<thead><tr><th>Line</th><th>Module</th><th>Station</th><th>Temperature</th>"
        "<th>Humidity</th><th>Status</th><th>Age</th></tr></thead>\n<tbody>\n";
    for (const LineMetrics& l : lines) {
        for (const ModuleMetrics& m : l.modules) {
            const bool ok = m.last && m.last->value.status == device::ReadingStatus::Ok;
            const std::string status =
                m.last ? EscapeHtml(device::StatusWord(m.last->value)) : "no reading yet";
            const char* statusClass = !m.last ? "none" : ok ? "ok" : "bad";
            // The age of the values shown: those of the last good reading.
            const std::string age =
                m.lastGood ? FormatAge(nowMs - m.lastGood->unixMs) : std::string("&mdash;");
            const std::optional<std::int16_t> t =
                m.lastGood ? m.lastGood->value.temperature : std::nullopt;
            const std::optional<std::int16_t> h =
                m.lastGood ? m.lastGood->value.humidity : std::nullopt;
            out += "<tr><td data-label=\"Line\">" + EscapeHtml(l.line) +
                   "</td><td data-label=\"Module\">" + EscapeHtml(m.module) +
                   (m.place.empty() ? std::string()
                                    : " <span class=\"none\">(" + EscapeHtml(m.place) + ")</span>") +
                   "</td><td data-label=\"Station\" class=\"num\">" + std::to_string(m.station) +
                   "</td><td data-label=\"Temperature\" class=\"num\">" + OneDecimal(t, "&deg;C") +
                   "</td><td data-label=\"Humidity\" class=\"num\">" + OneDecimal(h, "%RH") +
                   "</td><td data-label=\"Status\" class=\"" + statusClass + "\">" + status +
                   "</td><td data-label=\"Age\" class=\"num\">" + age + "</td></tr>\n";
        }
    }
    out += "</tbody>\n</table>\n</body>\n</html>\n";
    return out;
}

}  // namespace tvm::serve
