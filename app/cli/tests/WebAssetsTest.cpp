// The dashboard's files built into kelt-cli: everything the page loads is there, with its type,
// and the bytes are the files' own.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "cli/WebAssets.h"

namespace kelt::cli {
namespace {

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes exact for the comparison in BodiesAreTheFilesBytes; a file that
    // fails to open is reported and yields an empty string.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content type the server is expected to give each extension; any other extension yields "?"
// and so fails the type check.
std::string TypeFor(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    if (ext == ".html") {
        return "text/html; charset=utf-8";
    }
    if (ext == ".js") {
        return "text/javascript; charset=utf-8";
    }
    if (ext == ".css") {
        return "text/css; charset=utf-8";
    }
    return "?";
}

// "./x.js" beside "/a/b.js" is "/a/x.js"; "vendor/u.js" from "/index.html" is "/vendor/u.js".
std::string Resolve(const std::string& from, std::string ref) {
    // Drop a leading "./" so the reference is resolved like a plain relative one.
    if (ref.rfind("./", 0) == 0) {
        ref = ref.substr(2);
    }
    if (!ref.empty() && ref[0] == '/') {
        return ref;
    }
    // Keep the referring path up to its last slash; with no slash rfind gives npos, npos + 1 wraps
    // to 0 and the bare reference is returned.
    return from.substr(0, from.rfind('/') + 1) + ref;
}

// The files a page or module refers to: src and href attributes, and module imports.
std::vector<std::string> References(const WebAsset& asset) {
    // Only double-quoted src and href values are found.
    static const std::regex html_ref(R"re((?:src|href)="([^"]+)")re");
    // Matches from '...', import '...' and import('...') with either quote.
    static const std::regex js_ref(R"re((?:\bfrom\s*|\bimport\s*\(?\s*)['"]([^'"]+)['"])re");
    const std::string body(asset.body);
    const bool html = asset.type.rfind("text/html", 0) == 0;
    // Vendor scripts are not scanned, so nothing inside the chart library is followed.
    const bool js =
        asset.type.rfind("text/javascript", 0) == 0 && asset.path.rfind("/vendor/", 0) != 0;
    std::vector<std::string> refs;
    // Style sheets and other types are not scanned, so their own references are never checked.
    if (!html && !js) {
        return refs;
    }
    const std::regex& pattern = html ? html_ref : js_ref;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        const std::string ref = (*it)[1];
        // Links within the page (#/...) and inline data are no files.
        if (ref.empty() || ref[0] == '#' || ref.rfind("data:", 0) == 0) {
            continue;
        }
        refs.push_back(Resolve(std::string(asset.path), ref));
    }
    return refs;
}

// A breadth-first walk from the page: every file reached must exist, have the type for its
// extension and be non-empty.
TEST(app_cli_WebAssets, EveryFileThePageLoadsIsThereWithItsType) {
    const WebAsset* index = FindWebAsset("/");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index, FindWebAsset("/index.html"));
    EXPECT_EQ(index->type, "text/html; charset=utf-8");

    // Seeding with "/index.html" keeps the page from being looked up again when a module links
    // back to it.
    std::set<std::string> seen{"/index.html"};
    std::deque<const WebAsset*> open{index};
    while (!open.empty()) {
        const WebAsset* asset = open.front();
        open.pop_front();
        for (const std::string& ref : References(*asset)) {
            // Each path is checked and scanned once, however many files refer to it, which also
            // ends the walk on cycles.
            if (!seen.insert(ref).second) {
                continue;
            }
            const WebAsset* found = FindWebAsset(ref);
            ASSERT_NE(found, nullptr) << ref << ", referred to by " << asset->path;
            EXPECT_EQ(found->type, TypeFor(ref)) << ref;
            EXPECT_FALSE(found->body.empty()) << ref;
            open.push_back(found);
        }
    }
    // The page, its script modules, its style sheet and the chart library were all reached.
    for (const char* path : {"/app.js", "/style.css", "/vendor/uPlot.iife.min.js",
                             "/vendor/uPlot.min.css", "/charts.js", "/stream.js"}) {
        // Makes sure the walk really reached the expected files rather than passing on an empty
        // reference list.
        EXPECT_TRUE(seen.count(path)) << path << " is not loaded by the page";
    }
}

TEST(app_cli_WebAssets, BodiesAreTheFilesBytes) {
    // KELT_WEB_DIR is a build-time macro naming the web sources, including node_modules.
    const std::string web = KELT_WEB_DIR;
    const struct {
        const char* path;
        std::string file;
    } cases[] = {
        {"/index.html", web + "/src/index.html"},
        {"/app.js", web + "/src/app.js"},
        {"/vendor/uPlot.iife.min.js", web + "/node_modules/uplot/dist/uPlot.iife.min.js"},
        {"/vendor/uPlot.min.css", web + "/node_modules/uplot/dist/uPlot.min.css"},
    };
    for (const auto& c : cases) {
        const WebAsset* asset = FindWebAsset(c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        EXPECT_EQ(asset->body, ReadFile(c.file)) << c.path;
    }
}

TEST(app_cli_WebAssets, OtherPathsFindNothing) {
    // Lookup is by exact path: no relative form, query string, bare directory, other route, ".."
    // or doubled slash matches.
    for (const char* path : {"", "index.html", "/index.htm", "/index.html?x=1", "/vendor/",
                             "/api/v1/nodes", "/../web/src/index.html", "//index.html"}) {
        EXPECT_EQ(FindWebAsset(path), nullptr) << path;
    }
}

}  // namespace
}  // namespace kelt::cli
