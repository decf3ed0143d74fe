#pragma once

// The commands around firmware packages and the job history: tolvar package create, keygen,
// sign and check, and tolvar history. None of them changes a device; create reads a PD
// firmware file's version through the hub library when it is not given.

#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Console.h"
#include "package/Package.h"

namespace CLI {
class App;
}

namespace Tolvar::cli {

struct PackageCreateOptions {
    std::string folder;
    std::string name;
    std::string firmwareVersion;
    std::string description;
    std::string image;
    ChipOptions chip;  // its --device is not offered: no device is needed
    std::vector<std::string> match;
    std::string offset = "0";
    std::string pinShare;
    std::string gpoValue;
    std::string modeMark;
    bool protect = false;
    bool thorough = false;  // the manifest asks for the thorough proof
    std::string pd;
    std::string gpio;
    std::string pdVersion;  // empty: read from the file through the hub library
};

struct PackageSignOptions {
    std::string folder;
    std::string key;
};

struct PackageCheckOptions {
    std::string folder;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
};

struct HistoryOptions {
    std::string last;  // empty: every record
    std::string log;   // empty: history.jsonl in the user's state folder
};

struct InstallOptions {
    std::string folder;
    std::string device;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
    bool allowOlder = false;
    bool allowReinstall = false;
    bool dryRun = false;
};

/// The trust of --trust FILE... and --allow-unsigned.
package::TrustOptions trustOptions(const std::vector<std::string>& keyFiles, bool allowUnsigned);
/// Loads and checks the package in `folder`; a refusal is bad input naming the key or file.
package::Package loadPackage(const std::string& folder, const package::TrustOptions& trust);
/// What installing the package does, line by line.
std::vector<std::string> describePackage(const package::Package& package);

void runInstall(Console& console, const InstallOptions& options);
void runPackageCreate(Console& console, const PackageCreateOptions& options);
void runPackageKeygen(Console& console, const std::string& name);
void runPackageSign(Console& console, const PackageSignOptions& options);
void runPackageCheck(Console& console, const PackageCheckOptions& options);
void runHistory(Console& console, const HistoryOptions& options);

/// The package and history commands on the tool's command line: registers them, and runs the
/// one that was chosen.
class PackageCommands {
public:
    explicit PackageCommands(CLI::App& app);

    /// The name of the chosen command ("package create", "history"), empty when it is none of these.
    std::string chosen() const;
    /// Runs the chosen command.
    void run(Console& console) const;

private:
    CLI::App* package_ = nullptr;
    CLI::App* create_ = nullptr;
    CLI::App* keygen_ = nullptr;
    CLI::App* sign_ = nullptr;
    CLI::App* check_ = nullptr;
    CLI::App* history_ = nullptr;
    CLI::App* install_ = nullptr;
    InstallOptions installOptions_;
    PackageCreateOptions createOptions_;
    std::string keyName_;
    PackageSignOptions signOptions_;
    PackageCheckOptions checkOptions_;
    HistoryOptions historyOptions_;
};

}  // namespace Tolvar::cli
