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
    std::string format = "auto";  // how the image is read; auto: recognised by content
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
    std::string board;    // a part of the board's hardware identifier; empty: every board
    std::string station;  // a station's name; empty: every station
    std::string since;    // a time or an age ("2025-01-31T09:00", "12h"); empty: from the first
    bool send = false;    // send this machine's records the line's database lacks, then list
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
/// Loads and checks the package in `folder`, its image read as the job will take it; a refusal
/// is bad input naming the key or file (and the line of a bad image file).
package::Package loadPackage(const std::string& folder, const package::TrustOptions& trust);

/// A package's image as a job takes it: read as its manifest says (else recognised), at its
/// offset.
struct PackageImage {
    job::ImageFormat format = job::ImageFormat::Raw;
    /// Empty for a raw image, which is the package's bytes as they are.
    std::vector<job::ImageSegment> segments;
};
/// Throws a bad-input Failure for an image that is not in its format or does not fit the flash.
PackageImage packageImage(const package::Package& package, const std::string& folder);
/// What installing the package does, line by line.
std::vector<std::string> describePackage(const package::Package& package);

void runInstall(Console& console, const InstallOptions& options);
void runPackageCreate(Console& console, const PackageCreateOptions& options);
void runPackageKeygen(Console& console, const std::string& name, bool pem);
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
    bool keygenPem_ = false;
    PackageSignOptions signOptions_;
    PackageCheckOptions checkOptions_;
    HistoryOptions historyOptions_;
};

}  // namespace Tolvar::cli
