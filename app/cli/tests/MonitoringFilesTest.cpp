// The Grafana dashboard and the Prometheus alert rules shipped for many rigs, against the metrics
// serve writes: every metric they select, every label they match on and every fixed label value
// is one that FormatMetrics writes (or that the scrape adds), so that a renamed metric or label
// fails here rather than as a blank panel or an alert that never fires.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ServeValues.h"

namespace kelt::cli {
namespace {

using nlohmann::json;

// Labels the scrape adds to every series: Prometheus' own and the site of the README's config.
const std::set<std::string> kTargetLabels{"job", "instance", "site"};

// Each metric FormatMetrics writes, with each of its labels and the values they take.
using Written = std::map<std::string, std::map<std::string, std::set<std::string>>>;

Written ParseMetrics(const std::string& text) {
    Written written;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t name_end = line.find_first_of("{ ");
        auto& labels = written[line.substr(0, name_end)];
        if (line[name_end] != '{') {
            continue;
        }
        // name="value",... with the values escaped as MetricsLabel escapes them.
        std::size_t at = name_end + 1;
        while (line[at] != '}') {
            const std::size_t eq = line.find('=', at);
            const std::string label = line.substr(at, eq - at);
            std::string value;
            for (at = eq + 2; line[at] != '"'; ++at) {
                value += line[at] == '\\' ? line[++at] : line[at];
            }
            labels[label].insert(value);
            at += line[at + 1] == ',' ? 2 : 1;
        }
    }
    return written;
}

// Every metric serve can write: one node with every reading, uploads and an alert.
const Written& AllMetrics() {
    static const Written written = [] {
        const LogNodeIdentity node{"01",    "TOR4", 1,     "400217", "Greenhouse 1",
                                   "2.3.7", 1,      "usb", "1"};
        ReadingsSample sample;
        sample.values.fill(1);
        return ParseMetrics(FormatMetrics({{&node, true, &sample, 1}}, {{"complete", 1}},
                                          {{"circuit-hot", "400217", "critical"}}));
    }();
    return written;
}

struct Matcher {
    std::string label;
    std::string op;
    std::string value;
};
struct Selector {
    std::string metric;  // empty for {__name__=...}
    std::vector<Matcher> matchers;
};

// The series selectors of a PromQL expression, which may hold Grafana's variables ($site,
// ${serial}, $__range). Function and aggregation names, keywords, the label lists of by, without,
// on, ignoring and group_*, strings, numbers and durations are not selectors.
std::vector<Selector> SelectorsOf(const std::string& e) {
    static const std::set<std::string> kAggregations{
        "sum",    "min",   "max",          "avg",     "group", "stddev",
        "stdvar", "count", "count_values", "bottomk", "topk",  "quantile"};
    static const std::set<std::string> kLabelLists{"by",       "without",    "on",
                                                   "ignoring", "group_left", "group_right"};
    static const std::set<std::string> kWords{"and",    "or",    "unless", "bool",
                                              "offset", "atan2", "inf",    "nan"};
    const auto ident_start = [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    };
    const auto ident_char = [&](char c) {
        return ident_start(c) || std::isdigit(static_cast<unsigned char>(c));
    };
    const auto skip_space = [&e](std::size_t i) {
        while (i < e.size() && std::isspace(static_cast<unsigned char>(e[i]))) {
            ++i;
        }
        return i;
    };
    const auto closing = [&e](std::size_t open, char close) {
        const std::size_t at = e.find(close, open);
        return at == std::string::npos ? e.size() : at + 1;
    };
    // The matchers of {...} starting at `open`; sets `i` after it.
    const auto matchers = [&](std::size_t open, std::size_t& i) {
        std::vector<Matcher> list;
        i = open + 1;
        while (true) {
            i = skip_space(i);
            if (i >= e.size() || e[i] == '}') {
                ++i;
                return list;
            }
            Matcher m;
            while (i < e.size() && ident_char(e[i])) {
                m.label += e[i++];
            }
            i = skip_space(i);
            while (i < e.size() && (e[i] == '=' || e[i] == '!' || e[i] == '~')) {
                m.op += e[i++];
            }
            i = skip_space(i);
            const char quote = i < e.size() ? e[i] : '"';
            for (++i; i < e.size() && e[i] != quote; ++i) {
                m.value += e[i] == '\\' ? e[++i] : e[i];
            }
            i = skip_space(i + 1);
            if (i < e.size() && e[i] == ',') {
                ++i;
            }
            list.push_back(m);
        }
    };

    std::vector<Selector> selectors;
    std::size_t i = 0;
    while (i < e.size()) {
        const char c = e[i];
        if (c == '"' || c == '\'' || c == '`') {
            for (++i; i < e.size() && e[i] != c; ++i) {
                i += e[i] == '\\' ? 1 : 0;
            }
            ++i;
        } else if (c == '[') {
            i = closing(i, ']');
        } else if (c == '$') {
            i = e[i + 1] == '{' ? closing(i, '}') : i + 1;
            while (i < e.size() && ident_char(e[i])) {
                ++i;
            }
        } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            while (i < e.size() && (ident_char(e[i]) || e[i] == '.')) {
                ++i;
            }
        } else if (c == '{') {
            const std::size_t open = i;
            selectors.push_back({"", matchers(open, i)});
        } else if (ident_start(c)) {
            std::string word;
            while (i < e.size() && ident_char(e[i])) {
                word += e[i++];
            }
            const std::size_t next = skip_space(i);
            const char after = next < e.size() ? e[next] : '\0';
            if (kLabelLists.count(word) != 0) {
                i = after == '(' ? closing(next, ')') : i;
            } else if (kWords.count(word) == 0 && kAggregations.count(word) == 0 && after != '(') {
                selectors.push_back(
                    {word, after == '{' ? matchers(next, i) : std::vector<Matcher>{}});
            }
        } else {
            ++i;
        }
    }
    return selectors;
}

// Fails on each selector of `expr` that names a metric serve does not write (or that is not in
// `others`), a label the metric does not carry, or a fixed value the label never takes.
void ExpectWrittenMetrics(const std::string& expr, const std::set<std::string>& others = {}) {
    const std::vector<Selector> selectors = SelectorsOf(expr);
    EXPECT_FALSE(selectors.empty()) << expr;
    for (const Selector& s : selectors) {
        const auto metric = AllMetrics().find(s.metric);
        if (metric == AllMetrics().end()) {
            EXPECT_EQ(others.count(s.metric), 1U) << "'" << s.metric << "' in " << expr;
            continue;
        }
        for (const Matcher& m : s.matchers) {
            const auto label = metric->second.find(m.label);
            if (label == metric->second.end()) {
                EXPECT_EQ(kTargetLabels.count(m.label), 1U)
                    << s.metric << " has no label " << m.label << ": " << expr;
            } else if (m.op == "=" && m.value.find('$') == std::string::npos) {
                EXPECT_EQ(label->second.count(m.value), 1U)
                    << s.metric << "{" << m.label << "} is never \"" << m.value << "\": " << expr;
            }
        }
    }
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every panel, those in rows too.
void CollectPanels(const json& list, std::vector<json>& panels) {
    for (const json& panel : list) {
        panels.push_back(panel);
        if (panel.contains("panels")) {
            CollectPanels(panel["panels"], panels);
        }
    }
}

TEST(app_cli_MonitoringFiles, SelectorsOfAnExpression) {
    const struct {
        std::string expr;
        std::vector<std::string> metrics;
    } cases[] = {
        {R"(sum by (result) (increase(kelt_uploads_total{site=~"$site"}[$__range])))",
         {"kelt_uploads_total"}},
        {"(a > 70) * ignoring(sensor, label) group_left(label) b", {"a", "b"}},
        {R"(count(x{l="a}b"}) or vector(0))", {"x"}},
        {"time() - t offset 5m > 60 and bool u == 1", {"t", "u"}},
        {"rate(kelt_samples_total[${__rate_interval}])", {"kelt_samples_total"}},
        {R"({__name__="x"})", {""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const Selector& s : SelectorsOf(c.expr)) {
            names.push_back(s.metric);
        }
        EXPECT_EQ(names, c.metrics) << c.expr;
    }
    const std::vector<Selector> one = SelectorsOf(R"(m{a="1", b =~ "x\"y" ,c!="$v"})");
    ASSERT_EQ(one.size(), 1U);
    ASSERT_EQ(one[0].matchers.size(), 3U);
    EXPECT_EQ(one[0].matchers[1].label, "b");
    EXPECT_EQ(one[0].matchers[1].op, "=~");
    EXPECT_EQ(one[0].matchers[1].value, "x\"y");
    EXPECT_EQ(one[0].matchers[2].value, "$v");
}

// The dashboard's panels and variables name only what serve writes, and each panel follows the
// site and node chosen at its top.
TEST(app_cli_MonitoringFiles, DashboardNamesOnlyWrittenMetrics) {
    const json dashboard = json::parse(ReadFile(KELT_GRAFANA_DASHBOARD));
    std::map<std::string, json> variables;
    for (const json& v : dashboard["templating"]["list"]) {
        variables[v["name"]] = v;
    }
    // label_values(SELECTOR, LABEL): the values of the variable's own label.
    const std::regex label_values(R"(label_values\((.+), *(\w+)\))");
    for (const char* name : {"site", "serial"}) {
        ASSERT_EQ(variables.count(name), 1U) << name;
        const std::string query = variables[name]["query"];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(query, m, label_values)) << query;
        EXPECT_EQ(m[2], name) << query;
        ExpectWrittenMetrics(m[1]);
    }

    std::vector<json> panels;
    CollectPanels(dashboard["panels"], panels);
    std::set<int> ids;
    for (const json& panel : panels) {
        EXPECT_TRUE(ids.insert(panel["id"].get<int>()).second) << "panel id " << panel["id"];
        if (panel["type"] == "row") {
            continue;
        }
        ASSERT_TRUE(panel.contains("targets")) << panel["title"];
        for (const json& target : panel["targets"]) {
            const std::string expr = target["expr"];
            ExpectWrittenMetrics(expr);
            for (const Selector& s : SelectorsOf(expr)) {
                // Every selector of a node's metric follows the variables; the uploads (one
                // series of each serve) follow the site.
                std::set<std::string> follows;
                for (const Matcher& m : s.matchers) {
                    if (m.op == "=~" && m.value == "$" + m.label) {
                        follows.insert(m.label);
                    }
                }
                const auto metric = AllMetrics().find(s.metric);
                const bool per_node =
                    metric != AllMetrics().end() && metric->second.count("serial") != 0;
                const std::set<std::string> wanted = per_node
                                                         ? std::set<std::string>{"serial", "site"}
                                                         : std::set<std::string>{"site"};
                EXPECT_EQ(follows, wanted) << panel["title"] << ": " << expr;
            }
        }
    }
}

// The expressions of the alert rules (block scalars, as the file writes them, or on one line)
// name only what serve writes, and Prometheus' `up`.
TEST(app_cli_MonitoringFiles, AlertRulesNameOnlyWrittenMetrics) {
    std::istringstream lines(ReadFile(KELT_PROMETHEUS_RULES));
    std::vector<std::string> exprs;
    std::string line;
    std::size_t block_indent = std::string::npos;
    while (std::getline(lines, line)) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (block_indent != std::string::npos) {
            if (indent != std::string::npos && indent > block_indent) {
                exprs.back() += " " + line.substr(indent);
                continue;
            }
            block_indent = std::string::npos;
        }
        if (indent == std::string::npos || line.compare(indent, 6, "expr: ") != 0) {
            continue;
        }
        const std::string value = line.substr(indent + 6);
        if (value == "|" || value == ">") {
            block_indent = indent;
            exprs.emplace_back();
        } else {
            exprs.push_back(value);
        }
    }
    ASSERT_FALSE(exprs.empty());
    for (const std::string& expr : exprs) {
        ExpectWrittenMetrics(expr, {"up"});
    }
}

}  // namespace
}  // namespace kelt::cli
