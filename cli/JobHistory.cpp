#include "cli/JobHistory.h"

#include "capi/tolvar.h"
#include "capi/tolvar_version.h"
#include "cli/System.h"
#include "package/Digest.h"
#include "package/Error.h"

namespace Tolvar::cli {

void JobHistory::start(const std::string& command, const std::string& log) {
    active_ = true;
    log_ = log;
    record_ = {};
    summary_.clear();
    record_.start = std::chrono::system_clock::now();
    record_.command = command;
    record_.toolVersion = TOLVAR_VERSION_TEXT;
    record_.libraryVersion = tolvar_version_string();
}

void JobHistory::hub(const job::HubInfo& hub) {
    if (hub.instance) record_.hub = package::history::HubRef{hub.instance, hub.hwId, hub.path};
}

void JobHistory::package(const std::string& name, const std::string& version) {
    record_.package = package::history::PackageRef{name, version};
}

void JobHistory::file(const std::string& path, std::span<const uint8_t> bytes) {
    file(path, package::hexText(package::sha256(bytes)));
}

void JobHistory::file(const std::string& path, const std::string& sha256) {
    record_.files.push_back({path, sha256});
}

void JobHistory::banks(const nlohmann::json& banks) { record_.banks = banks; }

void JobHistory::flashed(const job::FlashReport& report) {
    record_.proof = report.proofName();
    record_.written = report.banksWritten();
    record_.leftAlone = report.banksLeftAlone();
}

void JobHistory::pd(std::optional<uint16_t> before, std::optional<uint16_t> after) {
    if (before) record_.pdBefore = before;
    if (after) record_.pdAfter = after;
}

std::optional<std::string> JobHistory::finish(int exitCode, const std::string& message) {
    if (!active_) return std::nullopt;
    active_ = false;
    record_.end = std::chrono::system_clock::now();
    record_.exitCode = exitCode;
    record_.message = exitCode == 0 && message.empty() ? summary_ : message;
    try {
        if (log_.empty()) {
            package::history::append(record_);
            return std::nullopt;
        }
        const auto path = sys::filePath(log_);
        if (!path) return "the path '" + log_ + "' is not valid UTF-8 text";
        package::history::append(record_, *path);
    } catch (const package::Error& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace Tolvar::cli
