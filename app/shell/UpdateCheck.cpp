// UpdateCheck: version comparison, the weekly bookkeeping and the short https fetch.
#include "UpdateCheck.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <charconv>
#include <vector>

#include "WindowSettings.h"
#include "core/build_settings.h"
#include "core/platform.h"

namespace kelt {
namespace {

// The whole text must be one number. "5a" fails because from_chars stops before the end, an
// overflowing value fails with result_out_of_range, and a leading '+' or space fails.
bool ParsePart(const std::string& text, long long& value) {
    if (text.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// There is always at least one part. "1..2" gives "1", "" and "2", and empty text gives a single
// empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

// Only digits and dots, not empty; a lone "." also passes.
bool IsVersionText(const QByteArray& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsNewerRelease(const std::string& latest, int major, int minor, int revision) {
    if (latest.empty()) {
        return false;
    }
    const std::vector<std::string> parts = Split(latest, '.');
    if (parts.size() < 3) {
        return false;
    }
    const long long mine[3] = {major, minor, revision};
    for (int i = 0; i < 3; ++i) {
        long long theirs = 0;
        if (!ParsePart(parts[static_cast<std::size_t>(i)], theirs)) {
            return false;
        }
        if (theirs != mine[i]) {
            return mine[i] < theirs;
        }
    }
    return false;
}

bool WeeklyUpdateCheck(const LatestVersionFetcher& fetch) {
    long long checked = 0;
    // An unreadable date counts as day 0, which makes a fetch due.
    if (!ParsePart(ReadTextSettingOf("Update_Checked", "0"), checked)) {
        checked = 0;
    }
    const std::int32_t today = DayNumber(Now());
    std::string latest;
    // A check stored for day 100 fetches again from day 108, not 107.
    if (checked + 7 < today) {
        latest = fetch ? fetch() : std::string();
        if (!latest.empty()) {
            WriteTextSettingOf("Update_Latest", latest);
        }
        // Today is written even when the fetch came back empty, so a failed fetch is not retried
        // for a week.
        WriteTextSettingOf("Update_Checked", std::to_string(today));
    } else {
        latest = ReadTextSettingOf("Update_Latest", "");
    }
    return IsNewerRelease(latest, build::kVersionMajor, build::kVersionMinor,
                          build::kVersionRevision);
}

std::string FetchLatestVersion(const std::string& address, std::chrono::milliseconds timeout,
                               int max_bytes) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        return {};
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // The transfer timeout fires only after that long with no data moving. The deadline timer
    // below caps the whole request, however slowly it trickles. The redirect policy refuses a move
    // from https to http.
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = manager.get(request);  // owned by the manager
    QByteArray body;
    bool too_long = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { reply->abort(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // At most one byte past the limit is read, so an oversized answer is detected. With
        // max_bytes 256 and 200 bytes held, up to 57 are read, and reaching 257 aborts.
        body += reply->read(max_bytes + 1 - body.size());
        if (body.size() > max_bytes) {
            too_long = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(timeout);
    // A reply that finished already skips the loop. User input is excluded while waiting, so the
    // windows cannot be used mid-fetch.
    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    const bool ok = reply->error() == QNetworkReply::NoError && !too_long;
    if (ok && body.size() <= max_bytes) {
        // Reads whatever data readyRead had not yet taken when the reply finished.
        body += reply->read(max_bytes + 1 - body.size());
    }
    reply->deleteLater();
    // Trimming lets an answer end with a line break.
    const QByteArray text = body.trimmed();
    if (!ok || body.size() > max_bytes || !IsVersionText(text)) {
        return {};
    }
    return text.toStdString();
}

}  // namespace kelt
