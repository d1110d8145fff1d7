// ServeValues: readings, events and metrics in the forms `serve` writes them.
#include "cli/ServeValues.h"

#include <charconv>
#include <cmath>

namespace kelt::cli {

using nlohmann::json;

namespace {

// A value rounded to thousandths, as the log stores it, so that every output shows the same.
double Rounded(float value) {
    // Converting to double before scaling keeps the float's exact value, and rounding then drops
    // its noise: 0.1f is 0.100000001490116 as a double, which gives 100.0000015 after scaling,
    // then 100, then 0.1.
    return std::round(static_cast<double>(value) * 1000.0) / 1000.0;
}

// The shortest text that reads back as `value`.
std::string NumberText(double value) {
    // std::to_chars with no format gives the shortest text that parses back to the same double.
    // Thirty-two characters hold any such text, so the result's error code is not read.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value);
    return {text, end.ptr};
}

// A reading's metric: its name, the factor from the channel's unit to the base unit, and the
// label that tells channels of one metric apart.
struct Metric {
    Channel channel;
    // Entries of one metric family share this name and follow one another in kMetrics.
    const char* name;
    // Set only on the first entry of a family; null on the others, so FormatMetrics writes the
    // HELP and TYPE lines once, above all of the family's samples.
    const char* help;
    // Multiplied in after rounding. 0.01 turns a percentage into a ratio, so a humidity of 47 is
    // written as 0.47; 1 leaves the value as it is.
    double factor;
    // Appended after the serial label inside the braces; null means the serial is the only label.
    const char* extra_label;  // "fan=\"1\"" or nullptr
};

// The order matters: FormatMetrics walks this table entry by entry and writes a header only where
// help is set. Moving a family's entries apart would split its samples from its header.
constexpr Metric kMetrics[] = {
    {Channel::LineVoltage, "kelt_mains_voltage_volts", "Mains voltage.", 1, nullptr},
    {Channel::LampCurrent, "kelt_load_current_amperes", "Load current.", 1, nullptr},
    {Channel::CircuitTemp, "kelt_temperature_celsius", "Temperature by sensor.", 1,
     "sensor=\"circuit\""},
    {Channel::OutsideTemp, "kelt_temperature_celsius", nullptr, 1, "sensor=\"outside\""},
    {Channel::InsideTemp, "kelt_temperature_celsius", nullptr, 1, "sensor=\"inside\""},
    {Channel::InsideAuxTemp, "kelt_temperature_celsius", nullptr, 1, "sensor=\"inside_aux\""},
    {Channel::Humidity, "kelt_humidity_ratio", "Relative humidity (0 to 1) by sensor.", 0.01,
     "sensor=\"main\""},
    {Channel::HumidityAux, "kelt_humidity_ratio", nullptr, 0.01, "sensor=\"aux\""},
    {Channel::Fan1, "kelt_fan_speed_rpm", "Fan speed in revolutions per minute.", 1, "fan=\"1\""},
    {Channel::Fan2, "kelt_fan_speed_rpm", nullptr, 1, "fan=\"2\""},
    {Channel::Fan3, "kelt_fan_speed_rpm", nullptr, 1, "fan=\"3\""},
    {Channel::Fan4, "kelt_fan_speed_rpm", nullptr, 1, "fan=\"4\""},
    {Channel::FanDrive, "kelt_fan_drive_ratio", "Fan drive (0 to 1).", 0.01, nullptr},
    {Channel::RelayEnabled, "kelt_relay_auto", "1 when the relay is in automatic mode.", 1,
     nullptr},
    {Channel::PowerOn, "kelt_power_on", "1 when the lamp power is on.", 1, nullptr},
    {Channel::LampOn, "kelt_lamp_on", "1 when the lamp is on.", 1, nullptr},
};

// Writes the two comment lines that open a family, such as "# HELP kelt_node_up 1 while ..." and
// then "# TYPE kelt_node_up gauge". The help text is written without escaping.
void Header(std::string& out, const char* name, const char* help, const char* type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

json ValueJson(float value) {
    return ReadingsSample::IsGap(value) ? json(nullptr) : json(Rounded(value));
}

json ReadingsJson(const ReadingsSample& sample) {
    json readings = json::object();
    for (std::size_t c = 0; c < kChannelCount; ++c) {
        // Each channel index from 0 to kChannelCount - 1 names its key through InfoOf and picks
        // its value from sample.values at the same index. A gap becomes null, not a missing key.
        readings[std::string(InfoOf(static_cast<Channel>(c)).name)] = ValueJson(sample.values[c]);
    }
    return readings;
}

json EventJson(const LogEvent& event, const LogNodeIdentity* node) {
    // With no node, serial and label are null while the other keys stay. "t" is the event time in
    // log milliseconds.
    return {{"id", event.id},
            {"t", LogMillisOf(event.time)},
            {"serial", node ? json(node->serial) : json(nullptr)},
            {"label", node ? json(node->label) : json(nullptr)},
            {"kind", NameOf(event.kind)},
            {"detail", event.detail}};
}

std::string MetricsLabel(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatMetrics(const std::vector<MetricsNode>& nodes,
                          const std::map<std::string, std::int64_t>& uploads,
                          const std::vector<MetricsAlert>& alerts) {
    std::string out;
    // Dereferences identity, so every MetricsNode passed in must carry a non-null identity.
    const auto serial_label = [](const MetricsNode& n) {
        return "serial=\"" + MetricsLabel(n.identity->serial) + "\"";
    };
    Header(out, "kelt_node_up", "1 while the node answers, 0 while it is absent.", "gauge");
    // Every node gets a line, absent ones included, so an absent node shows 0 rather than dropping
    // out of the series.
    for (const MetricsNode& n : nodes) {
        out += "kelt_node_up{" + serial_label(n) + "} " + (n.present ? "1" : "0") + "\n";
    }
    Header(out, "kelt_node_info", "The node's identity; always 1.", "gauge");
    for (const MetricsNode& n : nodes) {
        const LogNodeIdentity& id = *n.identity;
        out += "kelt_node_info{" + serial_label(n) + ",label=\"" + MetricsLabel(id.label) +
               "\",model=\"" + MetricsLabel(id.model) + "\",firmware=\"" +
               MetricsLabel(id.firmware) + "\",link=\"" + MetricsLabel(id.link) + "\"} 1\n";
    }
    for (const Metric& m : kMetrics) {
        if (m.help) {
            Header(out, m.name, m.help, "gauge");
        }
        for (const MetricsNode& n : nodes) {
            // Readings are left out for an absent node and for one with no sample yet. Gaps are
            // skipped one value at a time, so a node with every reading a gap shows none of these
            // lines.
            if (!n.present || !n.last) {
                continue;
            }
            const float value = (*n.last)[m.channel];
            if (ReadingsSample::IsGap(value)) {
                continue;
            }
            out += m.name;
            out += "{" + serial_label(n);
            if (m.extra_label) {
                out += ",";
                out += m.extra_label;
            }
            // The value is rounded first and scaled second, so the metric matches the logged
            // value. For example, a fan drive of 62.4 is written as 62.4 × 0.01, in its shortest
            // text.
            out += "} " + NumberText(Rounded(value) * m.factor) + "\n";
        }
    }
    Header(out, "kelt_sample_timestamp_seconds", "Time of the node's last sample.", "gauge");
    for (const MetricsNode& n : nodes) {
        // Unlike the readings, the timestamp is written for any node with a last sample, even an
        // absent one. Milliseconds are divided into seconds with a fraction: 1500 ms gives 1.5.
        if (n.last) {
            out += "kelt_sample_timestamp_seconds{" + serial_label(n) + "} " +
                   NumberText(static_cast<double>(LogMillisOf(n.last->time)) / 1000.0) + "\n";
        }
    }
    Header(out, "kelt_samples_total", "Samples taken of the node since the service started.",
           "counter");
    for (const MetricsNode& n : nodes) {
        out += "kelt_samples_total{" + serial_label(n) + "} " + std::to_string(n.samples) + "\n";
    }
    Header(out, "kelt_uploads_total", "Firmware uploads to a node by result.", "counter");
    // These four results are always written, as 0 when missing from the map, so each series exists
    // from the start. Entries in the map under any other key are not written.
    for (const char* result : {"complete", "unchanged", "failed", "skipped"}) {
        const auto it = uploads.find(result);
        out += std::string("kelt_uploads_total{result=\"") + result + "\"} " +
               std::to_string(it == uploads.end() ? 0 : it->second) + "\n";
    }
    Header(out, "kelt_alert_firing", "1 for each alert rule firing on a node.", "gauge");
    // One line per firing alert, labelled with the alert's own serial string rather than a node
    // identity. With no alerts, only the header is written.
    for (const MetricsAlert& a : alerts) {
        out += "kelt_alert_firing{rule=\"" + MetricsLabel(a.rule) + "\",serial=\"" +
               MetricsLabel(a.serial) + "\",severity=\"" + MetricsLabel(a.severity) + "\"} 1\n";
    }
    return out;
}

}  // namespace kelt::cli
